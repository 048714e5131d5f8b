// The motor keepers: one thread per motor, the only writers of the PWM pins,
// and the dead-man window that cuts a motor 200 ms after its last command.
#pragma once

#include <atomic>
#include <cstdint>

// Monotonic nanoseconds (base/clock.h now_ns()) by which the window opened by the
// last drive command of that motor must close at the latest; 0: no bound beyond
// the 200 ms. Stored by the command's thread (keeper_drive) BEFORE it resets the count.
extern std::atomic<int64_t> gLeftPwmUntil;
extern std::atomic<int64_t> gRightPwmUntil;

// Sleeps ms milliseconds (0..999) in one nanosleep; an interrupted sleep is not resumed.
void sleepmsv2(int ms);

// The PWM duty for a commanded value: value x 9, 0 for a value of 0 or less,
// the whole range for a value whose duty would pass it.
int motor_duty(int value);

// Keeper thread bodies. A drive command opens its motor's window: the keeper
// writes motor_duty of the value at once and 0 when the window closes, 200 ms
// after the command came or at the command's deadline, whichever is earlier.
// While the duty stays, it sleeps through the window: a command with the same
// duty moves the window's end without waking it, one with another duty (or an
// earlier end) wakes it at once. A stopped keeper writes nothing and wakes once
// a second to beat. Return when keepRunning is 0, after writing a last 0.
void *left_function(void *arg);
void *right_function(void *arg);

// A drive command for the motor whose count is given (gLeftPwmCount or
// gRightPwmCount): stores the value (gLeftPwm or gRightPwm), the deadline
// (gLeftPwmUntil or gRightPwmUntil; 0 for none) and the window it opens, resets
// the count to 0 and wakes the keeper unless its window is open with this duty
// on the pin already and does not end earlier. A deadline already past when the
// command comes makes it a command for 0: it never drives. Takes no lock the
// keepers take; commands from several threads are taken one at a time.
void keeper_drive(std::atomic<int> &count, int value, int64_t until_ns);

// Called just before the two keeper threads are started, so that a stop that
// comes before they run still waits for their last write.
void keepers_Starting();

// Once keepRunning is 0: wakes the keepers each millisecond until both have
// written their last 0 and left their loop, for at most most_ms. Makes only
// async-signal-safe calls, for the crash handler.
void keepers_WaitEnd(int most_ms);

// For tests: called by a keeper just before it sleeps on its count, with the
// count it saw (kWindowOpen or kKeeperHold), so a test can act at that moment;
// nullptr for none.
using KeeperSleepHook = void (*)(std::atomic<int> &count, int seen);
extern std::atomic<KeeperSleepHook> keeper_sleep_hook;
