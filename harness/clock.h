// The one clock of the tests, the benchmark and the tools: the simulated
// board stamps its trace with CLOCK_MONOTONIC, so anything compared with the
// trace reads that clock too.
#pragma once

#include <cstdint>
#include <ctime>

constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNsPerSec = 1000000000;

// Nanoseconds of clock (CLOCK_MONOTONIC unless asked for another).
inline int64_t now_ns(clockid_t clock = CLOCK_MONOTONIC) {
    struct timespec t;
    clock_gettime(clock, &t);
    return static_cast<int64_t>(t.tv_sec) * kNsPerSec + t.tv_nsec;
}
