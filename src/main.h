// Start-up sequence, thread entries and the motor keepers.
#pragma once

#include <atomic>

// The whole controller: reads the settings, brings every subsystem up in its
// fixed order, starts the worker threads and runs the MQTT network loop.
// Returns 1 when the board or a thread cannot be set up, 2 for a bad setting,
// 0 after --help or --version. The executable's main() is just this.
int boat_main(int argc, char **argv);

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

// For tests: called by a keeper just before it sleeps on its count, with the
// count it saw, so a test can act at that moment; nullptr for none.
using KeeperSleepHook = void (*)(std::atomic<int> &count, int seen);
extern std::atomic<KeeperSleepHook> keeper_sleep_hook;

// The crash signals (SEGV, BUS, FPE, ILL, ABRT, SYS, TRAP) cut both motors, then
// take their default action, on the faulting thread's spare stack when it has one.
void install_crash_handler();
// Gives the calling thread its spare stack for that handler, so that a thread
// that overflows its own still cuts the motors. Each thread of the controller
// calls it first.
void install_crash_stack();

// Serial thread entry: prints its banner, then runs serial_Receive forever.
void *usar_Receive(void *arg);
