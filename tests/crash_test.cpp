// The crash handler and its spare stack, in a forked child on the simulated board.
#include "crash.h"
#include "device.h"
#include "harness.h"
#include "sim.h"
#include "wiringPi.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Deep enough never to return: the limit is read at run time, so the compiler
// can neither see the recursion as endless nor turn it into a loop.
volatile int recursion_limit = INT_MAX;
int recurse(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (depth == recursion_limit) {
        return frame[0];
    }
    return recurse(depth + 1) + frame[0];
}

// Takes no spare stack itself: crash_StartThread gives it one.
void *overflow_stack(void *) {
    recurse(0);
    return nullptr;
}

// A thread that runs out of stack has none left for the crash handler but its
// spare one: without it the process dies with every motor still driven.
TEST(CrashStack, AThreadThatOverflowsItsStackStillCutsEveryMotor) {
    // Forked as it is (no thread runs here), so the child writes the trace named here.
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string trace = dir.file("trace");
    EXPECT_EXIT(
        {
            setenv("BOAT_SIM_TRACE", trace.c_str(), 1);
            sim_reset();
            if (wiringPiSetup() == -1) {
                _exit(3);
            }
            for (const Motor &m : motors) {
                pinMode(m.pins.pwm, PWM_OUTPUT);
                pwmWrite(m.pins.pwm, 450);
            }
            install_crash_handler();
            // A small stack, quick to overflow, for the threads started with default attributes.
            pthread_attr_t small;
            pthread_attr_init(&small);
            pthread_attr_setstacksize(&small, 256 * 1024);
            if (pthread_setattr_default_np(&small) != 0) {
                _exit(5);
            }
            pthread_t thread;
            if (crash_StartThread(&thread, overflow_stack, nullptr) != 0) {
                _exit(4);
            }
            pthread_join(thread, nullptr);
            _exit(0);
        },
        testing::KilledBySignal(SIGSEGV), "");
    std::vector<TraceLine> lines = read_trace(trace);
    for (const Motor &m : motors) {
        std::vector<TraceLine> pwm = trace_lines(lines, m.pins.pwm, "pwm");
        ASSERT_FALSE(pwm.empty()) << m.role;
        EXPECT_EQ(pwm.front().value, 450) << m.role;
        EXPECT_EQ(pwm.back().value, 0) << m.role << ": the motor was left running";
    }
}

} // namespace
