// The motor keepers: one thread per motor, the dead-man window and the wake
// of a keeper by a drive command.
#include "keepers.h"

#include "board.h"
#include "clock.h"
#include "device.h"
#include "wiringPi.h"
#include "word.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <linux/futex.h>
#include <mutex>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

std::atomic<int> keepRunning{1};
std::atomic<KeeperSleepHook> keeper_sleep_hook{nullptr};

// How a command and its keeper meet, without a lock between them.
//
// A command (keeper_drive, on a network thread) stores, in this order: the
// deadline and the value for whoever reads them, the order word (the duty and
// the window's end in one word), the count reset to 0 (release); then a full
// fence, then it reads what the keeper has on its pin (shown) and the end it
// sleeps to (sleeps_to), and wakes it unless that sleep is still right for the
// new order: the same duty, an end no earlier than its own.
//
// The keeper, before every sleep, stores shown and sleeps_to for that sleep
// (or kNoWindow when it closes), then a full fence, then reads the count; the
// kernel reads it once more as it queues the keeper (FUTEX_WAIT compares and
// queues in one step) and a command's FUTEX_WAKE after its reset finds the
// keeper queued or makes the compare fail.
//
// Two stores each followed by a fence and a load of the other's word: at least
// one side sees the other. So for a command C and the keeper's last look at
// the count before a sleep S:
//   - the look sees C's 0: the keeper takes C (below) instead of sleeping;
//   - the look misses it: then C's read after its fence sees S's shown and
//     sleeps_to (or the keeper's later ones, stored after S ended), so C wakes
//     the keeper whenever S would keep another duty or outlast C's window; when
//     S is right for C, nobody wakes and S's end comes no later than C's, where
//     the keeper looks again and finds C's 0.
// The keeper takes a reset with an exchange, never a store, so a reset that
// lands meanwhile is read there rather than overwritten; the acquire pairs with
// the command's release, so the order word read after it is C's or a newer
// command's, never an older one. The order word is written whole, so the duty
// read is always the one its end belongs to. Closing, the keeper writes 0 and
// holds the count with a compare-and-set from kWindowOpen: a reset in between
// makes it fail, and the keeper takes that command on its next pass.
//
// Commands for one motor take command_lock (keepers never do), so that two
// network threads cannot leave the word of one command beside the reset and
// wake decision of the other.
//
// A change of direction needs the duty at 0 on the pin before the direction
// pins turn (keeper_zero). After every write the keeper stores wrote, the
// order word whose duty it wrote (release), or, closing a window, that word
// with duty 0. A command Z for 0 is ordered as above, but always wakes the
// keeper; then, under the same command_lock, its thread waits until wrote
// reads Z's word (acquire). The
// keeper's passes run one after the other, each taking the order word afresh
// after the count: a pass that took an older order has finished its write
// before the pass that writes Z's 0 stores wrote = Z, and every later pass
// takes Z (no other command comes while the turning thread holds the commands
// back), so from then on the pin holds 0 until the next command. A keeper
// holding its count at kKeeperHold has written its closing 0 before the
// compare-and-set that holds it, and only a command moves it from there: the
// pin is at 0 without a wait. With no keeper in its loop (before the start,
// after the stop) nothing else writes the pin, and the command writes the 0.

namespace {

// Keepers still inside their loop. Raised before the keepers start (keepers_Starting),
// lowered by each keeper after its last write; the stop waits for 0 (keepers_WaitEnd).
std::atomic<int> live_keepers{0};

constexpr int64_t kWindowNs = int64_t{kDeadManMs} * kNsPerMs;

// How long a keeper whose motor is stopped sleeps when no command comes: its
// beat must show it alive at least once a second.
constexpr int64_t kHeldWakeNs = kNsPerSec;

// The order word: the window's end in whole microseconds of CLOCK_MONOTONIC
// above the duty's bits. One word, so a keeper never reads one command's duty
// with another's end; microseconds, so the clock fits for centuries.
constexpr int kDutyBits = 11;
static_assert(kPwmRange < (1 << kDutyBits), "a duty must fit its bits");
constexpr uint64_t kDutyMask = (uint64_t{1} << kDutyBits) - 1;
constexpr int64_t kNsPerUs = 1000;

// The end of the window a command at `at` opens: its 200 ms rounded up (the
// cut-off may come late, never early), its deadline rounded down (it is a
// latest), the earlier of the two.
int64_t window_end_us(int64_t at, int64_t until) {
    int64_t end = (at + kWindowNs + kNsPerUs - 1) / kNsPerUs;
    if (until != 0) {
        int64_t bound = until / kNsPerUs;
        end = bound < end ? bound : end;
    }
    return end > 0 ? end : 0;
}

uint64_t order_word(int64_t end_us, int duty) {
    return (static_cast<uint64_t>(end_us) << kDutyBits) | static_cast<uint64_t>(duty);
}

int64_t order_end_ns(uint64_t word) {
    return static_cast<int64_t>(word >> kDutyBits) * kNsPerUs;
}

int order_duty(uint64_t word) {
    return static_cast<int>(word & kDutyMask);
}

// The kernel compares the count with what the keeper saw and queues the keeper
// in one step, so a command that lands after the keeper last looked makes the
// wait return at once instead of being slept through.
static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);
int *futex_word(std::atomic<int> &count) {
    return reinterpret_cast<int *>(&count);
}

// Until deadline_ns (CLOCK_MONOTONIC), a wake, or the count differing from seen.
void sleep_on_count(std::atomic<int> &count, int seen, int64_t deadline_ns) {
    struct timespec deadline = {static_cast<time_t>(deadline_ns / kNsPerSec),
                                static_cast<long>(deadline_ns % kNsPerSec)};
    if (KeeperSleepHook hook = keeper_sleep_hook.load(std::memory_order_relaxed)) {
        hook(count, seen);
    }
    syscall(SYS_futex, futex_word(count), FUTEX_WAIT_BITSET_PRIVATE, seen, &deadline, nullptr,
            FUTEX_BITSET_MATCH_ANY);
}

void wake_count(std::atomic<int> &count) {
    syscall(SYS_futex, futex_word(count), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// What the keeper applies, for the boat's word: stored and told only when it
// changes, so a window that keeps its duty costs nothing more.
void note_applied(Motor &m, int duty) {
    if (m.applied.load(std::memory_order_relaxed) != duty) {
        m.applied.store(duty, std::memory_order_relaxed);
        word_Changed();
    }
}

// Whether a command came since the keeper last took one; after the fence that
// follows the keeper's note of its next sleep.
bool command_waiting(const Motor &m) {
    return m.count.load(std::memory_order_relaxed) == 0;
}

// One motor's keeper. With its window open it writes the order's duty and
// sleeps to the window's end (or a wake); there it looks again, and either a
// later command has moved the end (it sleeps on) or it writes 0 and holds.
// Stopped, it writes nothing and sleeps for up to a second (its beat). The
// deadlines are absolute and the timer slack is lowered, so the cut-off comes
// within a timer wake-up of the window's end.
void keep_motor(Motor &m) {
    Keeper &k = m.keeper;
    const int pin = m.pins.pwm;
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    while (keepRunning.load(std::memory_order_relaxed) != 0) {
        m.beat.fetch_add(1, std::memory_order_relaxed);
        int seen = m.count.load(std::memory_order_acquire);
        if (seen == 0) {
            m.count.exchange(kWindowOpen, std::memory_order_acquire);
            seen = kWindowOpen;
        }
        int64_t now = now_ns();
        if (seen == kWindowOpen) {
            uint64_t order = k.order.load(std::memory_order_relaxed);
            int64_t end = order_end_ns(order);
            if (now < end) {
                int duty = order_duty(order);
                k.shown.store(duty, std::memory_order_relaxed);
                k.sleeps_to.store(end, std::memory_order_relaxed);
                // Again at each look, not only when it changes: the Linux board
                // takes it from its cache and reads the polarity back.
                pwmWrite(pin, duty);
                k.wrote.store(order, std::memory_order_release);
                note_applied(m, duty);
                std::atomic_thread_fence(std::memory_order_seq_cst);
                if (!command_waiting(m)) {
                    sleep_on_count(m.count, kWindowOpen, end);
                }
                continue;
            }
            k.shown.store(kNoWindow, std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_seq_cst);
            // A command that came meanwhile is taken first: when it keeps the
            // duty, the motor runs on without a 0 in between.
            if (command_waiting(m)) {
                continue;
            }
            pwmWrite(pin, 0);
            k.wrote.store(order & ~kDutyMask, std::memory_order_release);
            note_applied(m, 0);
            int open = kWindowOpen;
            if (!m.count.compare_exchange_strong(open, kKeeperHold, std::memory_order_relaxed)) {
                continue;
            }
            seen = kKeeperHold;
        } else {
            // The beat of a stopped motor: a duty something else wrote meanwhile goes.
            board_pwm_hold(pin);
        }
        // On the count as seen, whatever it holds, so the kernel's compare never
        // fails for good and turns the sleep into a spin.
        sleep_on_count(m.count, seen, now + kHeldWakeNs);
    }
    k.shown.store(kNoWindow, std::memory_order_relaxed);
    // Nothing may drive the motor once the keeper is gone.
    board_pwm_off(pin);
    note_applied(m, 0);
    live_keepers.fetch_sub(1, std::memory_order_relaxed);
}

} // namespace

int motor_duty(int value) {
    if (value <= 0) {
        return 0;
    }
    // Compared before multiplying, so no value overflows on the way.
    if (value > kPwmRange / kDutyMultiplier) {
        return kPwmRange;
    }
    return value * kDutyMultiplier;
}

namespace {

// keeper_drive's stores and wake, under command_lock; the order word stored.
uint64_t order_locked(Motor &m, int value, int64_t until_ns, bool wake = false) {
    Keeper &k = m.keeper;
    // When the command came: its window counts from here, not from the
    // keeper's first write, so a command that only moves the end needs no wake.
    int64_t at = now_ns();
    int64_t end_us = window_end_us(at, until_ns);
    // A window that ends before it opens never shows the value's duty.
    int duty = end_us * kNsPerUs > at ? motor_duty(value) : 0;
    m.until.store(until_ns, std::memory_order_relaxed);
    m.value.store(value, std::memory_order_relaxed);
    k.order.store(order_word(end_us, duty), std::memory_order_relaxed);
    m.count.store(0, std::memory_order_release);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    int on_pin = k.shown.load(std::memory_order_relaxed);
    int64_t sleeps_to = k.sleeps_to.load(std::memory_order_relaxed);
    if (wake || on_pin == kNoWindow || on_pin != duty || end_us * kNsPerUs < sleeps_to) {
        wake_count(m.count);
    }
    return order_word(end_us, duty);
}

} // namespace

void keeper_drive(Motor &m, int value, int64_t until_ns) {
    std::lock_guard lock(m.keeper.command_lock);
    order_locked(m, value, until_ns);
}

bool keeper_zero(Motor &m) {
    Keeper &k = m.keeper;
    std::lock_guard lock(k.command_lock);
    if (m.count.load(std::memory_order_acquire) == kKeeperHold) {
        return true;
    }
    // Woken even when its pin shows 0 already: it is its store of this
    // order's word that says no older order's write is still on its way.
    uint64_t zero = order_locked(m, 0, 0, true);
    if (live_keepers.load(std::memory_order_relaxed) == 0) {
        board_pwm_off(m.pins.pwm);
        return true;
    }
    for (int i = 0; i < kZeroWaitMs * 20; i++) {
        if (k.wrote.load(std::memory_order_acquire) == zero) {
            return true;
        }
        struct timespec pause = {0, 50000};
        nanosleep(&pause, nullptr);
    }
    return k.wrote.load(std::memory_order_acquire) == zero;
}

void keepers_Starting() {
    live_keepers.store(kMotorCount, std::memory_order_relaxed);
}

void keepers_WaitEnd(int most_ms) {
    for (int i = 0; i < most_ms && live_keepers.load(std::memory_order_relaxed) > 0; i++) {
        // Again each round: a keeper that looked at keepRunning just before
        // it changed was not asleep yet for the first wake. A futex wake is one
        // system call, safe in a signal handler, and a sleeping keeper would
        // otherwise see keepRunning only at the end of its sleep.
        for (Motor &m : motors) {
            wake_count(m.count);
        }
        sleepmsv2(1);
    }
}

void sleepmsv2(int ms) {
    struct timespec wait;
    wait.tv_sec = 0;
    wait.tv_nsec = static_cast<int32_t>(static_cast<uint32_t>(ms) * 1000000u);
    nanosleep(&wait, nullptr);
}

void *keeper_function(void *motor) {
    Motor &m = *static_cast<Motor *>(motor);
    if (m.banner != nullptr) {
        puts(m.banner);
    }
    keep_motor(m);
    return nullptr;
}

void *left_function(void *) {
    return keeper_function(&motors[kLeftMotor]);
}

void *right_function(void *) {
    return keeper_function(&motors[kRightMotor]);
}
