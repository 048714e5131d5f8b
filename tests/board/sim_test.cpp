// The simulated board stands in for the board in every other test, so what it
// records and traces must be what the controller wrote, change by change.
#include "board.h"
#include "sim.h"
#include "wiringPi.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct SimBoard : ::testing::Test {
    std::string trace_path;

    void SetUp() override {
        char name[] = "/tmp/boat-sim-trace-XXXXXX";
        int tfd = mkstemp(name);
        ASSERT_GE(tfd, 0);
        close(tfd);
        trace_path = name;
        sim_reset();
        setenv("BOAT_SIM_TRACE", trace_path.c_str(), 1);
        unsetenv("BOAT_SIM_SETUP_FAIL");
        ASSERT_NE(wiringPiSetup(), -1);
    }
    void TearDown() override {
        sim_reset();
        unsetenv("BOAT_SIM_TRACE");
        unlink(trace_path.c_str());
    }

    // The trace without its time stamps, after checking that each has one.
    std::vector<std::string> trace() {
        std::ifstream in(trace_path);
        std::vector<std::string> lines;
        std::string line;
        long long last = 0;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            long long ns = 0;
            std::string rest;
            fields >> ns;
            std::getline(fields, rest);
            EXPECT_GT(ns, 0) << line;
            EXPECT_GE(ns, last) << "time stamps of one thread go forward: " << line;
            last = ns;
            lines.push_back(rest.substr(1));
        }
        return lines;
    }
};

TEST_F(SimBoard, TracesEachChangeOnceInItsOwnFormat) {
    pinMode(21, PWM_OUTPUT);
    pwmSetClock(21, 328);
    pwmSetRange(21, 1000);
    pwmWrite(21, 450);
    pwmWrite(21, 450);
    pwmWrite(21, -9);
    pinMode(5, OUTPUT);
    pinMode(5, OUTPUT);
    digitalWrite(5, HIGH);
    digitalWrite(5, HIGH);
    digitalWrite(5, LOW);
    pwmSetClock(21, 328);
    pwmSetRange(21, 1000);

    std::vector<std::string> expected = {
        "pin=21 mode=pwm", "pin=21 clock=328",  "pin=21 range=1000", "pin=21 pwm=450",
        "pin=21 pwm=-9",   "pin=5 mode=output", "pin=5 level=1",     "pin=5 level=0",
    };
    EXPECT_EQ(trace(), expected);
    EXPECT_EQ(sim_pin_duty(21), -9);
    EXPECT_EQ(sim_pin_clock(21), 328);
    EXPECT_EQ(sim_pin_range(21), 1000);
    EXPECT_EQ(sim_pin_level(5), 0);
}

// The board's own calls, as the simulated board answers them: a motor's
// direction pins as two writes, pin1 first; a stop as a duty of 0; the beat
// and the questions of a real board change nothing.
TEST_F(SimBoard, TheBoardsCallsAreItsOwnWrites) {
    pinMode(21, PWM_OUTPUT);
    pinMode(26, OUTPUT);
    pinMode(24, OUTPUT);
    pwmWrite(21, 450);
    board_write_pair(26, HIGH, 24, LOW);
    board_write_pair(26, LOW, 24, HIGH);
    board_pwm_hold(21);
    board_pwm_off(21);
    std::vector<std::string> expected = {
        "pin=21 mode=pwm", "pin=26 mode=output", "pin=24 mode=output",
        "pin=21 pwm=450",  "pin=26 level=1",     "pin=24 level=0",
        "pin=26 level=0",  "pin=24 level=1",     "pin=21 pwm=0",
    };
    EXPECT_EQ(trace(), expected);
    EXPECT_STREQ(board_name(), "sim");
    EXPECT_TRUE(board_ready("test"));
    EXPECT_TRUE(board_has_pin(kSimPins - 1));
    EXPECT_FALSE(board_has_pin(kSimPins));
    int pin = 7;
    int err = 7;
    EXPECT_EQ(board_write_errors(&pin, &err), 0);
    EXPECT_EQ(pin, -1);
    EXPECT_EQ(err, 0);
}

TEST_F(SimBoard, PinsStartEmptySoTheFirstWriteOfEachKindIsAChange) {
    EXPECT_EQ(sim_pin_mode(3), INPUT);
    EXPECT_EQ(sim_pin_level(3), kSimNone);
    EXPECT_EQ(sim_pin_duty(3), kSimNone);
    pinMode(3, OUTPUT);
    digitalWrite(3, LOW);
    pinMode(3, PWM_OUTPUT);
    pwmWrite(3, 0);
    std::vector<std::string> expected = {"pin=3 mode=output", "pin=3 level=0", "pin=3 mode=pwm",
                                         "pin=3 pwm=0"};
    EXPECT_EQ(trace(), expected);
}

TEST_F(SimBoard, PwmWriteOnAPinNotInPwmModeChangesNothing) {
    pwmWrite(13, 100); // still an input
    pinMode(13, OUTPUT);
    pwmWrite(13, 100);
    EXPECT_EQ(sim_pin_duty(13), kSimNone);
    std::vector<std::string> expected = {"pin=13 mode=output"};
    EXPECT_EQ(trace(), expected);
}

TEST_F(SimBoard, PinsTheBoardLacksAreIgnored) {
    for (int pin : {-1, kSimPins, 1000000}) {
        pinMode(pin, PWM_OUTPUT);
        pwmWrite(pin, 5);
        digitalWrite(pin, HIGH);
        EXPECT_EQ(sim_pin_duty(pin), kSimNone);
    }
    EXPECT_TRUE(trace().empty());
}

TEST_F(SimBoard, SetupFailsWhenAskedTo) {
    setenv("BOAT_SIM_SETUP_FAIL", "1", 1);
    EXPECT_EQ(wiringPiSetup(), -1);
    setenv("BOAT_SIM_SETUP_FAIL", "0", 1);
    EXPECT_NE(wiringPiSetup(), -1);
}

// Two keepers and the network thread write different pins at once; every
// change must reach the trace as a whole line (ThreadSanitizer checks the rest).
TEST_F(SimBoard, ConcurrentWritersOnDifferentPinsKeepWholeLines) {
    pinMode(21, PWM_OUTPUT);
    pinMode(2, PWM_OUTPUT);
    pinMode(7, OUTPUT);
    constexpr int kWrites = 2000;
    auto pwm = [](int pin) {
        for (int i = 0; i < kWrites; i++) {
            pwmWrite(pin, i % 2 == 0 ? 450 : 0);
        }
    };
    std::thread left(pwm, 21);
    std::thread right(pwm, 2);
    for (int i = 0; i < kWrites; i++) {
        digitalWrite(7, i % 2);
    }
    left.join();
    right.join();

    int changes[64] = {};
    std::ifstream in(trace_path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(" mode=") != std::string::npos) {
            continue;
        }
        int pin = -1;
        long long ns = 0;
        char kind[16] = {};
        long long value = 0;
        ASSERT_EQ(sscanf(line.c_str(), "%lld pin=%d %15[a-z]=%lld", &ns, &pin, kind, &value), 4)
            << line;
        ASSERT_TRUE(pin == 21 || pin == 2 || pin == 7) << line;
        changes[pin]++;
    }
    EXPECT_EQ(changes[21], kWrites);
    EXPECT_EQ(changes[2], kWrites);
    EXPECT_EQ(changes[7], kWrites);
}

} // namespace
