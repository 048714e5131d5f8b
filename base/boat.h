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

// How one motor is wired. Going ahead, direction pin 1 is at dir1_ahead (0
// low, 1 high) and pin 2 at the other level; astern, the two swap. The sides
// are wired with opposite polarity: ahead is pin 1 low on the left motor and
// pin 1 high on the right one.
struct MotorPins {
    int pwm;
    int dir1;
    int dir2;
    int dir1_ahead;
};

// Every motor, in the order that each table of motors keeps: a motor is one
// row here and one in the controller's table (src/motors.cpp). Inline: one
// object in the whole program, which the controller's rows refer to.
inline constexpr MotorPins kMotorPins[] = {
    {kLeftPwmPin, kLeftDirPin1, kLeftDirPin2, 0},
    {kRightPwmPin, kRightDirPin1, kRightDirPin2, 1},
};
constexpr int kMotorCount = sizeof kMotorPins / sizeof kMotorPins[0];

// Where the left and the right motor stand in those tables.
constexpr int kLeftMotor = 0;
constexpr int kRightMotor = 1;
