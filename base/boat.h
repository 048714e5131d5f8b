// What the controller and every tool that speaks to the boat must agree on.
#pragma once

constexpr int kPwmRange = 1000;    // PWM steps per period
constexpr int kDutyMultiplier = 9; // duty written = commanded value x 9
// The largest drive value a tool sends: nine times it, 999, stays within the range.
constexpr int kMaxDuty = kPwmRange / kDutyMultiplier;

// The motors' PWM pins (board numbering), which belong to the controller's
// keepers alone: a pin command naming one is refused.
constexpr int kLeftPwmPin = 21;
constexpr int kRightPwmPin = 2;

// The motors' direction pins (board numbering): two a motor, set by the
// controller with its PWM pin, so a pin command naming one is refused too.
constexpr int kLeftDirPin1 = 26;
constexpr int kLeftDirPin2 = 24;
constexpr int kRightDirPin1 = 5;
constexpr int kRightDirPin2 = 7;
