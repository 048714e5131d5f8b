// The motor keepers: one thread per motor, the only writers of the PWM pins,
// and the dead-man window that cuts a motor 200 ms after its last command.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

struct Motor;

// What a keeper has on its pin while no window of it is open.
constexpr int kNoWindow = -1;

// What the drive commands for one motor and its keeper hand each other, one
// in each row of the motor table (device.h). How they meet without a lock
// between them is said at the top of keepers.cpp.
struct Keeper {
    // The order word: the window's end above its duty. Written by commands
    // under command_lock; read by the keeper.
    std::atomic<uint64_t> order{0};
    // The duty on the pin while the window is open, kNoWindow when it has
    // closed or is closing, and the end the keeper sleeps to. Written by the
    // keeper; read by commands.
    std::atomic<int> shown{kNoWindow};
    std::atomic<int64_t> sleeps_to{0};
    // The order whose duty the keeper last wrote, stored after the write
    // returned; a window it closed, as that order with duty 0. Written by the
    // keeper; read by a command that waits for its 0 (keeper_zero).
    std::atomic<uint64_t> wrote{~uint64_t{0}};
    // Taken by the commands for this motor, one at a time; never by the keeper.
    std::mutex command_lock{};
};

// Sleeps ms milliseconds (0..999) in one nanosleep; an interrupted sleep is not resumed.
void sleepmsv2(int ms);

// The PWM duty for a commanded value: value x 9, 0 for a value of 0 or less,
// the whole range for a value whose duty would pass it.
int motor_duty(int value);

// The one keeper body, started once per row of the motor table with that row
// as its argument. It prints the row's banner, if any; then a drive command
// opens the motor's window: the keeper writes motor_duty of the value at once
// and 0 when the window closes, 200 ms after the command came or at the
// command's deadline, whichever is earlier. While the duty stays, it sleeps
// through the window: a command with the same duty moves the window's end
// without waking it, one with another duty (or an earlier end) wakes it at
// once. A stopped keeper writes nothing and wakes once a second to beat.
// Returns when keepRunning is 0, after writing a last 0.
void *keeper_function(void *motor);

// keeper_function on the left motor's row and on the right one's.
void *left_function(void *arg);
void *right_function(void *arg);

// A drive command for one motor: stores the value, the deadline (0 for none)
// and the window it opens, resets the count to 0 and wakes the keeper unless
// its window is open with this duty on the pin already and does not end
// earlier. A deadline already past when the command comes makes it a command
// for 0: it never drives. Takes no lock the keepers take; commands from
// several threads are taken one at a time.
void keeper_drive(Motor &motor, int value, int64_t until_ns);

// Before a change of the motor's direction pins: orders duty 0 and returns
// once the pin is known to hold it, so that the pins never turn under power.
// Known when the keeper is holding a stopped motor, when it has written this
// order's 0, or, with no keeper running, once this call wrote the 0 itself.
// Waits up to kZeroWaitMs for the keeper; false when its 0 did not come (a
// keeper stuck in a write): the motor is ordered to 0 and the pins must stay.
// The caller holds off every other command for this motor until it has turned
// the pins and ordered the new duty (drive_lock).
constexpr int kZeroWaitMs = 100;
bool keeper_zero(Motor &motor);

// Called just before the keeper threads are started, one a row of the motor
// table, so that a stop that comes before they run still waits for their last write.
void keepers_Starting();

// Once keepRunning is 0: wakes the keepers each millisecond until all have
// written their last 0 and left their loop, for at most most_ms. Makes only
// async-signal-safe calls, for the crash handler.
void keepers_WaitEnd(int most_ms);

// For tests: called by a keeper just before it sleeps on its count, with the
// count it saw (kWindowOpen or kKeeperHold), so a test can act at that moment;
// nullptr for none.
using KeeperSleepHook = void (*)(std::atomic<int> &count, int seen);
extern std::atomic<KeeperSleepHook> keeper_sleep_hook;
