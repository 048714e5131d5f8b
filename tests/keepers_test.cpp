// Motor keepers, in-process on the simulated board.
#include "device.h"
#include "harness.h"
#include "keepers.h"
#include "mqttjson.h"
#include "sim.h"
#include "wiringPi.h"

#include <gtest/gtest.h>
#include <mosquitto.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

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

TEST(MotorDuty, NineTimesTheValueWithinTheRange) {
    struct Case {
        int value;
        int duty;
    } cases[] = {
        {0, 0},
        {1, 9},
        {50, 450},
        {111, 999},
        {112, 1000},             // would pass the range
        {INT_MAX / 9 + 1, 1000}, // would wrap in 32 bits
        {INT_MAX, 1000},
        {-1, 0},
        {INT_MIN, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(motor_duty(c.value), c.duty) << c.value;
    }
}

// Every pwmWrite of the keepers, in order, as the board sees them.
struct Write {
    int pin;
    int value;
    std::chrono::steady_clock::time_point at;
};
std::mutex writes_mu;
std::vector<Write> writes;

void record_write(int pin, int value) {
    std::lock_guard lock(writes_mu);
    writes.push_back({pin, value, std::chrono::steady_clock::now()});
}

// The values written to pin since mark (an index into writes).
std::vector<int> written(int pin, size_t mark = 0) {
    std::lock_guard lock(writes_mu);
    std::vector<int> out;
    for (size_t i = mark; i < writes.size(); i++) {
        if (writes[i].pin == pin) {
            out.push_back(writes[i].value);
        }
    }
    return out;
}

// When value was first written to pin since mark; nullopt when it was not.
std::optional<std::chrono::steady_clock::time_point> first_write(int pin, int value, size_t mark) {
    std::lock_guard lock(writes_mu);
    for (size_t i = mark; i < writes.size(); i++) {
        if (writes[i].pin == pin && writes[i].value == value) {
            return writes[i].at;
        }
    }
    return std::nullopt;
}

size_t write_mark() {
    std::lock_guard lock(writes_mu);
    return writes.size();
}

// A whole window of duty: its 200 ticks, then tick 201's 0.
std::vector<int> window_of(int duty) {
    std::vector<int> w(kDeadManTicks, duty);
    w.push_back(0);
    return w;
}

// What a drive command does to the keeper's state.
void command(std::atomic<int> &count, std::atomic<int> &value, int v) {
    count = 0;
    value = v;
    keeper_wake(count);
}
void command_left(int value) {
    command(gLeftPwmCount, gLeftPwm, value);
}
void command_right(int value) {
    command(gRightPwmCount, gRightPwm, value);
}

struct Keepers : ::testing::Test {
    std::thread left;
    std::thread right;
    std::atomic<bool> left_ended{false};
    std::atomic<bool> right_ended{false};

    void SetUp() override {
        sim_reset();
        ASSERT_NE(wiringPiSetup(), -1);
        for (int pin : {gLeftPwmPin, gRightPwmPin}) {
            pinMode(pin, PWM_OUTPUT);
        }
        {
            std::lock_guard lock(writes_mu);
            writes.clear();
        }
        sim_set_pwm_hook(record_write);
        gLeftPwm = 0;
        gRightPwm = 0;
        gLeftPwmCount = 0;
        gRightPwmCount = 0;
        keepRunning = 1;
        left = std::thread([this] {
            left_function(nullptr);
            left_ended = true;
        });
        right = std::thread([this] {
            right_function(nullptr);
            right_ended = true;
        });
        // Both windows of the start-up have run out.
        ASSERT_TRUE(eventually([] { return gLeftPwmCount == kKeeperHold; }));
        ASSERT_TRUE(eventually([] { return gRightPwmCount == kKeeperHold; }));
    }

    // As the stop thread does: keepRunning cleared, then the keepers woken
    // until both have ended.
    void stop_keepers() {
        keepRunning = 0;
        while (!left_ended || !right_ended) {
            keeper_wake(gLeftPwmCount);
            keeper_wake(gRightPwmCount);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        left.join();
        right.join();
    }

    void TearDown() override {
        if (left.joinable()) {
            stop_keepers();
        }
        keeper_sleep_hook = nullptr;
        sim_set_pwm_hook(nullptr);
        sim_reset();
    }

    // Waits until the left window opened after mark has closed again.
    static bool left_window_closed(size_t mark) {
        return eventually([mark] {
            // The count reaches the hold just before tick 201 writes its 0,
            // so a window of 0s is closed only once that 0 is there too.
            std::vector<int> w = written(gLeftPwmPin, mark);
            return w.size() > static_cast<size_t>(kDeadManTicks) && w.back() == 0 &&
                   gLeftPwmCount == kKeeperHold;
        });
    }
};

TEST_F(Keepers, EachCommandWritesItsDutyForAWholeWindow) {
    struct Case {
        int value;
        int duty;
    } cases[] = {
        {50, 450},       {111, 999},
        {112, 1000}, // beyond the range: the whole range, no more
        {-1, 0},     // a negative duty would read as a huge unsigned one
        {INT_MIN, 0},    {INT_MAX / 9 + 1, 1000}, // would wrap in a 32-bit product
        {INT_MAX, 1000},
    };
    for (const Case &c : cases) {
        size_t mark = write_mark();
        command_left(c.value);
        ASSERT_TRUE(left_window_closed(mark)) << c.value;
        EXPECT_EQ(written(gLeftPwmPin, mark), window_of(c.duty)) << c.value;
        EXPECT_EQ(sim_pin_duty(gLeftPwmPin), 0) << c.value;
    }
}

TEST_F(Keepers, ValueZeroWritesZeroWhileTheWindowIsOpen) {
    command_left(50);
    ASSERT_TRUE(eventually([] { return sim_pin_duty(gLeftPwmPin) == 450; }));
    command_left(0);
    EXPECT_TRUE(eventually([] { return sim_pin_duty(gLeftPwmPin) == 0; }));
}

TEST_F(Keepers, AnIdleKeeperWritesNothingAndAfterALongIdleACommandGetsAWholeWindow) {
    size_t mark = write_mark();
    // Two beats: the held keepers have slept through at least a second.
    unsigned beat = gLeftKeeperBeat;
    ASSERT_TRUE(eventually([beat] { return gLeftKeeperBeat - beat >= 2; }));
    EXPECT_TRUE(written(gLeftPwmPin, mark).empty());
    EXPECT_TRUE(written(gRightPwmPin, mark).empty());
    EXPECT_EQ(gLeftPwmCount, kKeeperHold);

    command_left(50);
    ASSERT_TRUE(left_window_closed(mark));
    EXPECT_EQ(written(gLeftPwmPin, mark), window_of(450));
}

TEST_F(Keepers, CommandsEveryHundredTicksKeepTheDutySteady) {
    size_t mark = write_mark();
    for (int i = 0; i < 10; i++) {
        command_left(50);
        ASSERT_TRUE(eventually([] { return gLeftPwmCount >= 100; })) << i;
    }
    ASSERT_TRUE(left_window_closed(mark));
    std::vector<int> w = written(gLeftPwmPin, mark);
    // Nothing but the duty until the last window's end.
    w.pop_back();
    EXPECT_EQ(w, std::vector<int>(w.size(), 450));
    EXPECT_GE(w.size(), 9u * 100 + kDeadManTicks);
}

TEST_F(Keepers, MotorsAreIndependent) {
    size_t mark = write_mark();
    command_right(30);
    ASSERT_TRUE(eventually([] { return sim_pin_duty(gRightPwmPin) == 270; }));
    EXPECT_EQ(gLeftPwmCount, kKeeperHold);
    ASSERT_TRUE(eventually([] { return gRightPwmCount == kKeeperHold; }));
    EXPECT_EQ(written(gRightPwmPin, mark), window_of(270));
    EXPECT_TRUE(written(gLeftPwmPin, mark).empty()) << "the left keeper slept on";
    EXPECT_EQ(gLeftPwm, 0);
}

// The keeper increments, writes 0, then holds the count at 201. A command that
// lands between the increment and the hold must still get its whole window.
std::atomic<bool> reset_armed;
void reset_during_hold(int pin, int value) {
    record_write(pin, value);
    if (pin == gLeftPwmPin && value == 0 && gLeftPwmCount > kDeadManTicks &&
        reset_armed.exchange(false)) {
        command_left(7);
    }
}

TEST_F(Keepers, AResetBetweenIncrementAndHoldIsNotLost) {
    size_t mark = write_mark();
    reset_armed = true;
    sim_set_pwm_hook(reset_during_hold);
    command_left(50);
    ASSERT_TRUE(eventually([] { return !reset_armed; }));
    ASSERT_TRUE(eventually([] { return sim_pin_duty(gLeftPwmPin) == 63; }));
    ASSERT_TRUE(left_window_closed(mark));
    std::vector<int> expected = window_of(450);
    for (int duty : window_of(63)) {
        expected.push_back(duty);
    }
    EXPECT_EQ(written(gLeftPwmPin, mark), expected);
}

// A command that lands after the keeper last looked at its count but before it
// sleeps must not be slept through: the hook runs at that very moment.
struct SleepRace {
    int seen; // the count the keeper is about to sleep on
    const char *what;
};
std::atomic<int> race_seen{-1};
std::atomic<bool> race_fired{false};
std::chrono::steady_clock::time_point race_at;

void command_as_keeper_sleeps(std::atomic<int> &count, int seen) {
    if (&count == &gLeftPwmCount && seen == race_seen && !race_fired) {
        race_at = std::chrono::steady_clock::now();
        race_fired = true;
        command_left(7);
    }
}

TEST_F(Keepers, ACommandAsTheKeeperGoesToSleepIsNotSleptThrough) {
    const SleepRace cases[] = {
        {kKeeperHold, "motor stopped: the keeper would sleep a second"},
        {100, "window open: the keeper would sleep to its next tick"},
    };
    for (const SleepRace &c : cases) {
        race_fired = false;
        race_seen = c.seen;
        size_t mark = write_mark();
        keeper_sleep_hook = command_as_keeper_sleeps;
        if (c.seen <= kDeadManTicks) {
            command_left(50);
        }
        ASSERT_TRUE(eventually([] { return race_fired.load(); })) << c.what;
        keeper_sleep_hook = nullptr;
        ASSERT_TRUE(left_window_closed(mark)) << c.what;
        // The first window up to the hook, if one was open, then the new one whole.
        std::vector<int> expected(c.seen <= kDeadManTicks ? c.seen : 0, 450);
        for (int duty : window_of(63)) {
            expected.push_back(duty);
        }
        EXPECT_EQ(written(gLeftPwmPin, mark), expected) << c.what;
        if (c.seen > kDeadManTicks) {
            // Slept through, the command would wait out the held keeper's one-second
            // sleep; not slept through, it shows within microseconds.
            auto shown = first_write(gLeftPwmPin, 63, mark);
            ASSERT_TRUE(shown.has_value()) << c.what;
            EXPECT_LT(*shown - race_at, std::chrono::milliseconds(500)) << c.what;
        }
    }
}

// The network thread's side: a drive command through on_message wakes a keeper
// that has just gone to sleep for a second with its motor stopped.
std::atomic<bool> left_asleep{false};
void note_left_asleep(std::atomic<int> &count, int seen) {
    if (&count == &gLeftPwmCount && seen == kKeeperHold) {
        left_asleep = true;
    }
}

TEST_F(Keepers, ADriveCommandThroughOnMessageWakesTheSleepingKeepers) {
    char drive[] = R"({"head":{"message_type":3},"body":{"p_ctrl_req":{"data":[)"
                   R"({"mode":1,"val":20},{"mode":4,"val":30}]}}})";
    struct mosquitto_message message = {};
    message.payload = drive;
    message.payloadlen = static_cast<int>(strlen(drive));
    gStart = monotonic_seconds() - 60; // past the stale window
    size_t mark = write_mark();
    left_asleep = false;
    keeper_sleep_hook = note_left_asleep;
    ASSERT_TRUE(eventually([] { return left_asleep.load(); }));
    keeper_sleep_hook = nullptr;
    auto sent = std::chrono::steady_clock::now();
    on_message(nullptr, nullptr, &message);
    ASSERT_TRUE(left_window_closed(mark));
    ASSERT_TRUE(eventually([] { return gRightPwmCount == kKeeperHold; }));
    // The left keeper had just gone to sleep for a second: not woken, its duty
    // would show only at its next beat.
    auto shown = first_write(gLeftPwmPin, 180, mark);
    ASSERT_TRUE(shown.has_value());
    EXPECT_LT(*shown - sent, std::chrono::milliseconds(500));
    EXPECT_EQ(written(gLeftPwmPin, mark), window_of(180));
    EXPECT_EQ(written(gRightPwmPin, mark), window_of(270));
}

TEST_F(Keepers, AStoppedKeeperLeavesItsMotorAtZero) {
    struct Case {
        bool driven;
        const char *what;
    } cases[] = {
        {true, "both motors driven: keepers sleeping between ticks"},
        {false, "both motors stopped: keepers sleeping without a deadline"},
    };
    for (const Case &c : cases) {
        if (c.driven) {
            command_left(50);
            command_right(50);
            ASSERT_TRUE(eventually([] {
                return sim_pin_duty(gLeftPwmPin) == 450 && sim_pin_duty(gRightPwmPin) == 450;
            })) << c.what;
        }
        stop_keepers();
        EXPECT_EQ(sim_pin_duty(gLeftPwmPin), 0) << c.what;
        EXPECT_EQ(sim_pin_duty(gRightPwmPin), 0) << c.what;
        // Started again for the next case.
        left_ended = false;
        right_ended = false;
        keepRunning = 1;
        gLeftPwmCount = kKeeperHold;
        gRightPwmCount = kKeeperHold;
        left = std::thread([this] {
            left_function(nullptr);
            left_ended = true;
        });
        right = std::thread([this] {
            right_function(nullptr);
            right_ended = true;
        });
    }
}

} // namespace
