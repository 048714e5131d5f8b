// The one clock of the controller and the tools.
#include "clock.h"

int64_t now_ns(clockid_t clock) {
    struct timespec t;
    clock_gettime(clock, &t);
    // Widened before multiplying, so a 32-bit time_t cannot overflow the product: 3 s and 5 ns
    // give 3000000005.
    return static_cast<int64_t>(t.tv_sec) * kNsPerSec + t.tv_nsec;
}

double monotonic_now() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

long monotonic_seconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The fraction is dropped, not rounded: 7.9 s reads as 7.
    return static_cast<long>(now.tv_sec);
}
