// Direction pins and the pin command, on the simulated board.
#include "device.h"
#include "pin.h"
#include "sim.h"
#include "wiringPi.h"
#include "support/support.h"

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

TEST_F(Pins, SetinitDrivesTheDirectionPinsAndPinZeroLow) {
    EXPECT_EQ(printed(setinit), "INIT OK!!\n");
    for (int pin : {24, 26, 5, 7, 0}) {
        EXPECT_EQ(sim_pin_mode(pin), OUTPUT) << "pin " << pin;
        EXPECT_EQ(sim_pin_level(pin), LOW) << "pin " << pin;
    }
    EXPECT_EQ(sim_pin_mode(21), INPUT) << "PWM pins are set up separately";
}

// The two sides have opposite polarity; the table is the truth for each.
struct DirectionRow {
    const char *name;
    void (*set)();
    int pin1, level1, pin2, level2;
    int other1, other2; // the other motor's direction pins
};

const DirectionRow kDirectionRows[] = {
    {"leftFront", leftFront, 26, LOW, 24, HIGH, 5, 7},
    {"leftBack", leftBack, 26, HIGH, 24, LOW, 5, 7},
    {"rightFront", rightFront, 5, HIGH, 7, LOW, 26, 24},
    {"rightBack", rightBack, 5, LOW, 7, HIGH, 26, 24},
};

struct Direction : Pins, ::testing::WithParamInterface<DirectionRow> {};

TEST_P(Direction, SetsItsMotorsPinsAndLeavesTheOthers) {
    const DirectionRow &c = GetParam();
    setinit();
    c.set();
    EXPECT_EQ(sim_pin_level(c.pin1), c.level1);
    EXPECT_EQ(sim_pin_level(c.pin2), c.level2);
    EXPECT_EQ(sim_pin_level(c.other1), LOW);
    EXPECT_EQ(sim_pin_level(c.other2), LOW);
}

INSTANTIATE_TEST_SUITE_P(Pins, Direction, ::testing::ValuesIn(kDirectionRows),
                         [](const auto &info) { return std::string(info.param.name); });

// A later command for one motor keeps what an earlier one set on the other.
TEST_F(Pins, EachMotorKeepsItsDirectionThroughTheOthersCommands) {
    setinit();
    leftFront();
    rightBack();
    leftBack();
    EXPECT_EQ(sim_pin_level(26), HIGH);
    EXPECT_EQ(sim_pin_level(24), LOW);
    EXPECT_EQ(sim_pin_level(5), LOW);
    EXPECT_EQ(sim_pin_level(7), HIGH);
}

struct PinvalueRow {
    const char *name;
    int before; // value of an earlier pinvalue on the pin, -1 for none
    int value;
    const char *message;
    int64_t level;
};

const PinvalueRow kPinvalueRows[] = {
    {"One", -1, 1, "pin:13 为高电平\n", HIGH},
    {"Zero", -1, 0, "pin:13 为低电平\n", LOW},
    // Any other value leaves the level as it was.
    {"TwoAfterZero", 0, 2, "", LOW},
    {"TwoAfterOne", 1, 2, "", HIGH},
    {"MinusOneAfterZero", 0, -1, "", LOW},
    {"MinusOneAfterOne", 1, -1, "", HIGH},
};

struct Pinvalue : Pins, ::testing::WithParamInterface<PinvalueRow> {};

TEST_P(Pinvalue, MakesAnOutputAndSetsOnlyZeroOrOne) {
    const PinvalueRow &c = GetParam();
    if (c.before >= 0) {
        printed([&] { pinvalue(13, c.before); });
    }
    EXPECT_EQ(printed([&] { pinvalue(13, c.value); }), c.message);
    EXPECT_EQ(sim_pin_mode(13), OUTPUT);
    EXPECT_EQ(sim_pin_level(13), c.level);
}

INSTANTIATE_TEST_SUITE_P(Pins, Pinvalue, ::testing::ValuesIn(kPinvalueRows),
                         [](const auto &info) { return std::string(info.param.name); });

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
