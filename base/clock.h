// The one clock of the controller, the tools, the tests and the benchmark:
// CLOCK_MONOTONIC, so that a wall-clock step neither opens nor closes any
// window measured with it; the simulated board stamps its trace with the same
// clock, so anything compared with the trace reads this one.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>

constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNsPerSec = 1000000000;

// Nanoseconds of clock (CLOCK_MONOTONIC unless asked for another).
int64_t now_ns(clockid_t clock = CLOCK_MONOTONIC);

// Seconds of CLOCK_MONOTONIC, with their fraction.
double monotonic_now();

// Whole seconds of CLOCK_MONOTONIC.
long monotonic_seconds();

// A steady_clock time (an MqttMessage's arrival) as now_ns() reads it: on
// Linux steady_clock is CLOCK_MONOTONIC.
inline int64_t steady_ns(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Sleeps until now_ns() reads at: an absolute deadline, so a schedule of them
// does not drift by each wake-up's lateness.
inline void sleep_until_ns(int64_t at) {
    struct timespec t = {static_cast<time_t>(at / kNsPerSec), static_cast<long>(at % kNsPerSec)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

inline void sleep_for_ns(int64_t ns) {
    sleep_until_ns(now_ns() + ns);
}
