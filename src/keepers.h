// The motor keepers: one thread per motor, the only writers of the PWM pins,
// and the dead-man window that cuts a motor 200 ms after its last command.
#pragma once

#include <atomic>

// Sleeps ms milliseconds (0..999) in one nanosleep; an interrupted sleep is not resumed.
void sleepmsv2(int ms);

// The PWM duty for a commanded value: value x 9, 0 for a value of 0 or less,
// the whole range for a value whose duty would pass it.
int motor_duty(int value);

// Keeper thread bodies: a drive command wakes the keeper, which writes the
// motor's duty (motor_duty of the value) at once and again on each 1 ms tick,
// 200 writes in all, then 0 on the tick after; then it sleeps, writing nothing,
// until the next command, waking once a second to beat. Return when
// keepRunning is 0, after writing a last 0.
void *left_function(void *arg);
void *right_function(void *arg);

// Called by a drive command after it has stored its motor's count and value
// (gLeftPwmCount or gRightPwmCount): wakes that motor's keeper unless its
// window is open with this duty on the pin already. Takes no lock.
void keeper_wake(std::atomic<int> &count);

// Called just before the two keeper threads are started, so that a stop that
// comes before they run still waits for their last write.
void keepers_Starting();

// Once keepRunning is 0: wakes the keepers each millisecond until both have
// written their last 0 and left their loop, for at most most_ms. Makes only
// async-signal-safe calls, for the crash handler.
void keepers_WaitEnd(int most_ms);

// For tests: called by a keeper just before it sleeps on its count, with the
// count it saw, so a test can act at that moment; nullptr for none.
using KeeperSleepHook = void (*)(std::atomic<int> &count, int seen);
extern std::atomic<KeeperSleepHook> keeper_sleep_hook;
