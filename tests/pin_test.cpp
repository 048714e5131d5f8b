// Direction pins and the pin command, on the simulated board.
#include "device.h"
#include "pin.h"
#include "sim.h"
#include "wiringPi.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

struct Pins : ::testing::Test {
    void SetUp() override {
        sim_reset();
        ASSERT_NE(wiringPiSetup(), -1);
    }
    void TearDown() override { sim_reset(); }
};

std::string captured(void (*action)()) {
    ::testing::internal::CaptureStdout();
    action();
    fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

TEST_F(Pins, SetinitDrivesTheDirectionPinsAndPinZeroLow) {
    EXPECT_EQ(captured(setinit), "INIT OK!!\n");
    for (int pin : {24, 26, 5, 7, 0}) {
        EXPECT_EQ(sim_pin_mode(pin), OUTPUT) << "pin " << pin;
        EXPECT_EQ(sim_pin_level(pin), LOW) << "pin " << pin;
    }
    EXPECT_EQ(sim_pin_mode(21), INPUT) << "PWM pins are set up separately";
}

// The two sides have opposite polarity; the table is the truth for each.
TEST_F(Pins, DirectionTable) {
    struct Case {
        const char *name;
        void (*set)();
        int pin1, level1, pin2, level2;
    } cases[] = {
        {"leftFront", leftFront, 26, LOW, 24, HIGH},
        {"leftBack", leftBack, 26, HIGH, 24, LOW},
        {"rightFront", rightFront, 5, HIGH, 7, LOW},
        {"rightBack", rightBack, 5, LOW, 7, HIGH},
    };
    setinit();
    for (const Case &c : cases) {
        c.set();
        EXPECT_EQ(sim_pin_level(c.pin1), c.level1) << c.name;
        EXPECT_EQ(sim_pin_level(c.pin2), c.level2) << c.name;
    }
    // The other motor's pins are left alone.
    leftFront();
    rightBack();
    leftBack();
    EXPECT_EQ(sim_pin_level(26), HIGH);
    EXPECT_EQ(sim_pin_level(24), LOW);
    EXPECT_EQ(sim_pin_level(5), LOW);
    EXPECT_EQ(sim_pin_level(7), HIGH);
}

TEST_F(Pins, PinvalueMakesAnOutputAndSetsOnlyZeroOrOne) {
    struct Case {
        int value;
        const char *message;
        int64_t level;
    } cases[] = {
        {1, "pin:13 为高电平\n", HIGH},
        {0, "pin:13 为低电平\n", LOW},
        {2, "", LOW}, // level stays from the case before
        {-1, "", LOW},
    };
    for (const Case &c : cases) {
        ::testing::internal::CaptureStdout();
        pinvalue(13, c.value);
        fflush(stdout);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.message) << "value " << c.value;
        EXPECT_EQ(sim_pin_mode(13), OUTPUT);
        EXPECT_EQ(sim_pin_level(13), c.level) << "value " << c.value;
    }
}

TEST_F(Pins, PinvalueWithTwoLeavesANewPinAnOutputWithNoLevel) {
    pinvalue(13, 2);
    EXPECT_EQ(sim_pin_mode(13), OUTPUT);
    EXPECT_EQ(sim_pin_level(13), kSimNone);
}

// pinvalue does what it is told, also to a PWM pin: the pin becomes a plain
// output and the keeper's later duty writes no longer reach it. That is why the
// pin command never hands it one of the two (see the message tests).
TEST_F(Pins, PinCommandOnAPwmPinMakesItADigitalOutput) {
    pinMode(gLeftPwmPin, PWM_OUTPUT);
    pwmWrite(gLeftPwmPin, 450);
    pinvalue(gLeftPwmPin, 1);
    EXPECT_EQ(sim_pin_mode(21), OUTPUT);
    EXPECT_EQ(sim_pin_level(21), HIGH);
    pwmWrite(gLeftPwmPin, 0);
    EXPECT_EQ(sim_pin_duty(21), 450);
}

} // namespace
