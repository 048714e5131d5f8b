// Motor keepers, in-process on the simulated board.
#include "device.h"
#include "main.h"
#include "sim.h"
#include "wiringPi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <thread>

namespace {

bool eventually(const std::function<bool()> &pred) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return pred();
}

struct Keepers : ::testing::Test {
    std::thread left;
    std::thread right;

    void SetUp() override {
        sim_reset();
        ASSERT_NE(wiringPiSetup(), -1);
        for (int pin : {gLeftPwmPin, gRightPwmPin}) {
            pinMode(pin, PWM_OUTPUT);
        }
        gLeftPwm = 0;
        gRightPwm = 0;
        gLeftPwmCount = 0;
        gRightPwmCount = 0;
        keepRunning = 1;
        left = std::thread(left_function, nullptr);
        right = std::thread(right_function, nullptr);
        // Both windows of the start-up have run out.
        ASSERT_TRUE(eventually([] { return gLeftPwmCount == kKeeperHold; }));
        ASSERT_TRUE(eventually([] { return gRightPwmCount == kKeeperHold; }));
    }
    void TearDown() override {
        keepRunning = 0;
        left.join();
        right.join();
        sim_set_pwm_hook(nullptr);
        sim_reset();
    }
};

// What a drive command does to the keeper's state.
void command_left(int value) {
    gLeftPwmCount = 0;
    gLeftPwm = value;
}

// Largest duty written to the left PWM pin since the last reset.
std::atomic<int64_t> left_peak;
void record_left_peak(int pin, int value) {
    int64_t seen = left_peak.load();
    while (pin == gLeftPwmPin && value > seen && !left_peak.compare_exchange_weak(seen, value)) {
    }
}

TEST_F(Keepers, DutyIsNineTimesTheValueUntilTheWindowCloses) {
    struct Case {
        int value;
        int64_t duty;
    } cases[] = {
        {50, 450},       {111, 999},
        {112, 1000}, // past the range: the whole range, no more
        {-1, 0},     // a negative duty would read as a huge unsigned one
        {INT_MIN, 0},    {INT_MAX / 9 + 1, 1000}, // would wrap in a 32-bit product
        {INT_MAX, 1000},
    };
    sim_set_pwm_hook(record_left_peak);
    for (const Case &c : cases) {
        left_peak = INT64_MIN;
        command_left(c.value);
        EXPECT_TRUE(eventually([&] { return sim_pin_duty(gLeftPwmPin) == c.duty; })) << c.value;
        // The window has closed: nothing but that duty was written in it.
        EXPECT_TRUE(eventually([] { return gLeftPwmCount == kKeeperHold; })) << c.value;
        EXPECT_EQ(sim_pin_duty(gLeftPwmPin), 0) << c.value;
        EXPECT_EQ(left_peak, c.duty) << c.value;
    }
}

TEST_F(Keepers, ValueZeroWritesZeroWhileTheWindowIsOpen) {
    command_left(50);
    ASSERT_TRUE(eventually([] { return sim_pin_duty(gLeftPwmPin) == 450; }));
    command_left(0);
    EXPECT_TRUE(eventually([] { return sim_pin_duty(gLeftPwmPin) == 0; }));
}

TEST_F(Keepers, MotorsAreIndependent) {
    gRightPwmCount = 0;
    gRightPwm = 30;
    ASSERT_TRUE(eventually([] { return sim_pin_duty(gRightPwmPin) == 270; }));
    EXPECT_EQ(sim_pin_duty(gLeftPwmPin), 0);
    EXPECT_EQ(gLeftPwmCount, kKeeperHold);
    EXPECT_TRUE(eventually([] { return sim_pin_duty(gRightPwmPin) == 0; }));
    EXPECT_EQ(gLeftPwm, 0);
}

// The keeper increments, writes 0, then holds the count at 201. A command that
// lands between the increment and the hold must still get its whole window.
std::atomic<bool> reset_armed;
void reset_during_hold(int pin, int value) {
    if (pin == gLeftPwmPin && value == 0 && gLeftPwmCount > kDeadManTicks &&
        reset_armed.exchange(false)) {
        command_left(7);
    }
}

TEST_F(Keepers, AResetBetweenIncrementAndHoldIsNotLost) {
    reset_armed = true;
    sim_set_pwm_hook(reset_during_hold);
    ASSERT_TRUE(eventually([] { return !reset_armed; }));
    EXPECT_TRUE(eventually([] { return sim_pin_duty(gLeftPwmPin) == 63; }));
    EXPECT_TRUE(eventually([] { return sim_pin_duty(gLeftPwmPin) == 0; }));
}

TEST_F(Keepers, AStoppedKeeperLeavesItsMotorAtZero) {
    command_left(50);
    gRightPwmCount = 0;
    gRightPwm = 50;
    ASSERT_TRUE(eventually(
        [] { return sim_pin_duty(gLeftPwmPin) == 450 && sim_pin_duty(gRightPwmPin) == 450; }));
    keepRunning = 0;
    left.join();
    right.join();
    EXPECT_EQ(sim_pin_duty(gLeftPwmPin), 0);
    EXPECT_EQ(sim_pin_duty(gRightPwmPin), 0);
    keepRunning = 1; // for TearDown's joins
    left = std::thread([] {});
    right = std::thread([] {});
}

} // namespace
