// Motor keepers, in-process on the simulated board.
#include "device.h"
#include "main.h"
#include "sim.h"
#include "wiringPi.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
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

TEST_F(Keepers, DutyIsNineTimesTheValueUntilTheWindowCloses) {
    struct Case {
        int value;
        int64_t duty;
    } cases[] = {
        {50, 450},
        {111, 999},
        {-1, -9},                       // passed on unchecked
        {INT_MAX / 9 + 1, -2147483641}, // a 32-bit product that wraps
    };
    for (const Case &c : cases) {
        command_left(c.value);
        EXPECT_TRUE(eventually([&] { return sim_pin_duty(gLeftPwmPin) == c.duty; })) << c.value;
        EXPECT_TRUE(eventually([] { return sim_pin_duty(gLeftPwmPin) == 0; })) << c.value;
        EXPECT_EQ(gLeftPwmCount, kKeeperHold);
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
