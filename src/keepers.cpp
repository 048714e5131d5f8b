// The motor keepers: one thread per motor, the dead-man window and the wake
// of a keeper by a drive command.
#include "keepers.h"

#include "board.h"
#include "crash.h"
#include "device.h"
#include "wiringPi.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <linux/futex.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

std::atomic<int> keepRunning{1};
std::atomic<int> gLeftPwm{0};
std::atomic<int> gLeftPwmCount{0};
std::atomic<int> gRightPwm{0};
std::atomic<int> gRightPwmCount{0};
std::atomic<unsigned> gLeftKeeperBeat{0};
std::atomic<unsigned> gRightKeeperBeat{0};
std::atomic<KeeperSleepHook> keeper_sleep_hook{nullptr};

namespace {

// Keepers still inside their loop. Raised before the keepers start (keepers_Starting),
// lowered by each keeper after its last write; the stop waits for 0 (keepers_WaitEnd).
std::atomic<int> live_keepers{0};

constexpr long kTickNs = 1000000;

// How long a keeper whose motor is stopped sleeps when no command comes: its
// beat must show it alive at least once a second.
constexpr long kHeldWakeNs = 1000000000L;

// What a keeper has on its pin while its window is open, or kNoWindow when it
// has closed or is closing: the network thread leaves a keeper asleep only
// when the command's duty is on the pin already and the window is open.
constexpr int kNoWindow = -1;
std::atomic<int> left_shown{kNoWindow};
std::atomic<int> right_shown{kNoWindow};

void add_ns(struct timespec &t, long ns) {
    t.tv_nsec += ns;
    while (t.tv_nsec >= 1000000000L) {
        t.tv_nsec -= 1000000000L;
        t.tv_sec++;
    }
}

bool reached(const struct timespec &now, const struct timespec &deadline) {
    return now.tv_sec != deadline.tv_sec ? now.tv_sec > deadline.tv_sec
                                         : now.tv_nsec >= deadline.tv_nsec;
}

// The kernel compares the count with what the keeper saw and queues the keeper
// in one step, so a command that lands after the keeper last looked makes the
// wait return at once instead of being slept through.
static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);
int *futex_word(std::atomic<int> &count) {
    return reinterpret_cast<int *>(&count);
}

// Until deadline (CLOCK_MONOTONIC), a wake, or the count differing from seen.
void sleep_on_count(std::atomic<int> &count, int seen, const struct timespec &deadline) {
    syscall(SYS_futex, futex_word(count), FUTEX_WAIT_BITSET_PRIVATE, seen, &deadline, nullptr,
            FUTEX_BITSET_MATCH_ANY);
}

void wake_count(std::atomic<int> &count) {
    syscall(SYS_futex, futex_word(count), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// One tick: advances the count, writes the duty while the window is open and 0
// once it has passed, then holds. Returns the count the keeper may sleep on.
int tick(std::atomic<int> &value, std::atomic<int> &count, std::atomic<int> &shown, int pin,
         struct timespec &next) {
    int ticks = count.fetch_add(1, std::memory_order_relaxed) + 1;
    if (ticks <= kDeadManTicks) {
        int duty = motor_duty(value.load(std::memory_order_relaxed));
        shown.store(duty, std::memory_order_relaxed);
        pwmWrite(pin, duty);
        if (ticks == 1) {
            // The window's deadlines count from its first write, which comes
            // after the command: the cut-off can come late, never early.
            clock_gettime(CLOCK_MONOTONIC, &next);
        }
        // From the deadline, not from now: a late tick is caught up rather
        // than pushing the rest of the window back.
        add_ns(next, kTickNs);
        return ticks;
    }
    shown.store(kNoWindow, std::memory_order_relaxed);
    // Pairs with the fence in keeper_wake: either that command's thread sees
    // kNoWindow and wakes us, or the hold below sees its reset.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    pwmWrite(pin, 0);
    // From the count just seen, so a command's reset in between stays.
    count.compare_exchange_strong(ticks, kKeeperHold, std::memory_order_relaxed);
    return kKeeperHold;
}

// One motor's keeper. It sleeps on its motor's count: to the window's next
// 1 ms deadline while the window is open, and for up to a second (its beat)
// once the motor is stopped, when it writes nothing. A drive command wakes it
// and its duty is written at once. The deadlines are absolute and the timer
// slack is lowered, so 200 ticks last 200 ms rather than the 210-odd that
// back-to-back relative sleeps add up to.
void keep_motor(std::atomic<int> &value, std::atomic<int> &count, std::atomic<int> &shown,
                std::atomic<unsigned> &beat, int pin) {
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (keepRunning.load(std::memory_order_relaxed) != 0) {
        beat.fetch_add(1, std::memory_order_relaxed);
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        int seen = count.load(std::memory_order_relaxed);
        if (seen == 0 || (seen <= kDeadManTicks && reached(now, next))) {
            seen = tick(value, count, shown, pin, next);
        } else if (seen <= kDeadManTicks) {
            // Woken between ticks: a new value whose count reset was taken by
            // the last tick shows now rather than at the next one.
            int duty = motor_duty(value.load(std::memory_order_relaxed));
            if (duty != shown.load(std::memory_order_relaxed)) {
                shown.store(duty, std::memory_order_relaxed);
                pwmWrite(pin, duty);
            }
        } else {
            // The beat of a stopped motor: a duty something else wrote meanwhile goes.
            board_pwm_hold(pin);
        }
        struct timespec until = next;
        if (seen > kDeadManTicks) {
            until = now;
            add_ns(until, kHeldWakeNs);
        }
        if (KeeperSleepHook hook = keeper_sleep_hook.load(std::memory_order_relaxed)) {
            hook(count, seen);
        }
        sleep_on_count(count, seen, until);
    }
    shown.store(kNoWindow, std::memory_order_relaxed);
    // Nothing may drive the motor once the keeper is gone.
    board_pwm_off(pin);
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

void keeper_wake(std::atomic<int> &count) {
    bool left = &count == &gLeftPwmCount;
    std::atomic<int> &shown = left ? left_shown : right_shown;
    const std::atomic<int> &value = left ? gLeftPwm : gRightPwm;
    // Pairs with the keeper's fence before its hold: either we see that its
    // window is closing, or it sees the count reset.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    int on_pin = shown.load(std::memory_order_relaxed);
    if (on_pin == kNoWindow || on_pin != motor_duty(value.load(std::memory_order_relaxed))) {
        wake_count(count);
    }
}

void keepers_Starting() {
    live_keepers.store(2, std::memory_order_relaxed);
}

void keepers_WaitEnd(int most_ms) {
    for (int i = 0; i < most_ms && live_keepers.load(std::memory_order_relaxed) > 0; i++) {
        // Again each round: a keeper that looked at keepRunning just before
        // it changed was not asleep yet for the first wake. A futex wake is one
        // system call, safe in a signal handler, and a sleeping keeper would
        // otherwise see keepRunning only at its next deadline.
        wake_count(gLeftPwmCount);
        wake_count(gRightPwmCount);
        sleepmsv2(1);
    }
}

void sleepmsv2(int ms) {
    struct timespec wait;
    wait.tv_sec = 0;
    wait.tv_nsec = static_cast<int32_t>(static_cast<uint32_t>(ms) * 1000000u);
    nanosleep(&wait, nullptr);
}

void *left_function(void *) {
    install_crash_stack();
    puts("Thread speed is runing");
    keep_motor(gLeftPwm, gLeftPwmCount, left_shown, gLeftKeeperBeat, gLeftPwmPin);
    return nullptr;
}

void *right_function(void *) {
    install_crash_stack();
    keep_motor(gRightPwm, gRightPwmCount, right_shown, gRightKeeperBeat, gRightPwmPin);
    return nullptr;
}
