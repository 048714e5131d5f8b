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

// The duties pin went through since mark (an index into writes): a write of
// the duty already there is no change, as the board's trace has it.
std::vector<int> written(int pin, size_t mark = 0) {
    std::lock_guard lock(writes_mu);
    std::vector<int> out;
    for (size_t i = mark; i < writes.size(); i++) {
        if (writes[i].pin == pin && (out.empty() || out.back() != writes[i].value)) {
            out.push_back(writes[i].value);
        }
    }
    return out;
}

// Every pwmWrite call to pin since mark, repeats included.
size_t write_calls(int pin, size_t mark) {
    std::lock_guard lock(writes_mu);
    size_t n = 0;
    for (size_t i = mark; i < writes.size(); i++) {
        n += writes[i].pin == pin ? 1 : 0;
    }
    return n;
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

// A whole window of duty from a stopped motor: the duty, then the 0 at its end.
std::vector<int> window_of(int duty) {
    return duty == 0 ? std::vector<int>{0} : std::vector<int>{duty, 0};
}

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A deadline as keeper_drive takes it: d from now on the monotonic clock.
int64_t deadline_in(milliseconds d) {
    return now_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

void command_left(int value, int64_t until = 0) {
    keeper_drive(motors[kLeftMotor], value, until);
}
void command_right(int value, int64_t until = 0) {
    keeper_drive(motors[kRightMotor], value, until);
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
        {
            std::lock_guard lock(writes_mu);
            writes.clear();
        }
        sim_set_pwm_hook(record_write);
        gLeftPwm = 0;
        gRightPwm = 0;
        gLeftPwmCount = 0;
        gRightPwmCount = 0;
        start_keepers();
        // Both start-up windows have closed.
        ASSERT_TRUE(eventually([] { return gLeftPwmCount == kKeeperHold; }));
        ASSERT_TRUE(eventually([] { return gRightPwmCount == kKeeperHold; }));
    }

    void start_keepers() {
        keepRunning = 1;
        keepers_Starting();
        left = std::thread([] { left_function(nullptr); });
        right = std::thread([] { right_function(nullptr); });
    }

    // As the stop thread does.
    void stop_keepers() {
        keepRunning = 0;
        keepers_WaitEnd(10000);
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

    // Waits until the left motor is stopped again, its last 0 written since mark.
    static bool left_window_closed(size_t mark) {
        return eventually([mark] {
            // The keeper writes its 0 just before it holds the count.
            std::vector<int> w = written(gLeftPwmPin, mark);
            return !w.empty() && w.back() == 0 && gLeftPwmCount == kKeeperHold;
        });
    }

    // When the left motor's last 0 since mark came (after left_window_closed).
    static Clock::time_point left_cut_at(size_t mark) {
        std::lock_guard lock(writes_mu);
        for (size_t i = writes.size(); i-- > mark;) {
            if (writes[i].pin == gLeftPwmPin && writes[i].value != 0) {
                break;
            }
            if (writes[i].pin == gLeftPwmPin) {
                mark = i; // the earliest 0 of the final run of zeros
            }
        }
        return writes[mark].at;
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
        Clock::time_point sent = Clock::now();
        command_left(c.value);
        ASSERT_TRUE(left_window_closed(mark)) << c.value;
        EXPECT_EQ(written(gLeftPwmPin, mark), window_of(c.duty)) << c.value;
        EXPECT_EQ(sim_pin_duty(gLeftPwmPin), 0) << c.value;
        if (c.duty != 0) {
            // Never early: the window counts from the command's arrival.
            EXPECT_GE(left_cut_at(mark) - sent, milliseconds(kDeadManMs)) << c.value;
        }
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
    EXPECT_EQ(write_calls(gLeftPwmPin, mark), 0u);
    EXPECT_EQ(write_calls(gRightPwmPin, mark), 0u);
    EXPECT_EQ(gLeftPwmCount, kKeeperHold);

    command_left(50);
    ASSERT_TRUE(left_window_closed(mark));
    EXPECT_EQ(written(gLeftPwmPin, mark), window_of(450));
}

// A test thread held up by a loaded machine can send its second command after
// the first window has ended by itself, which proves nothing: the case runs again.
constexpr int kLateRetries = 5;

// An operator holding the stick: the same duty ten times a second. The keeper
// sleeps through the window, each command moving its end, and looks at the
// pin a few times a second instead of a thousand.
TEST_F(Keepers, SameDutyCommandsKeepTheDutySteadyWhileTheKeeperSleeps) {
    for (int attempt = 0;; attempt++) {
        size_t mark = write_mark();
        unsigned beat = gLeftKeeperBeat;
        Clock::time_point last = Clock::now();
        Clock::duration longest_gap{};
        for (int i = 0; i < 10; i++) {
            Clock::time_point now = Clock::now();
            if (i > 0) {
                longest_gap = std::max(longest_gap, now - last);
            }
            last = now;
            command_left(50);
            std::this_thread::sleep_until(last + milliseconds(100));
        }
        unsigned passes = gLeftKeeperBeat - beat;
        ASSERT_TRUE(left_window_closed(mark));
        // A test thread held up past a window (a loaded machine, an emulated
        // one) sees the motor stop in between, rightly: that proves nothing.
        if (longest_gap > milliseconds(kDeadManMs * 3 / 4) && attempt < kLateRetries) {
            continue;
        }
        // Nothing but the duty until the last window's end.
        EXPECT_EQ(written(gLeftPwmPin, mark), window_of(450));
        EXPECT_GE(left_cut_at(mark) - last, milliseconds(kDeadManMs));
        // About one look per window end it passed; ticking, it would be a thousand.
        EXPECT_LT(passes, 40u);
        EXPECT_LT(write_calls(gLeftPwmPin, mark), 40u);
        break;
    }
}

// The keeper asleep to its window's end: another duty must not wait for it.
bool too_late(Clock::time_point opened, Clock::time_point sent) {
    return sent - opened > milliseconds(kDeadManMs / 2);
}

// The keeper asleep to its window's end: another duty must not wait for it.
TEST_F(Keepers, ANewDutyWakesAKeeperAsleepInItsWindow) {
    for (int attempt = 0;; attempt++) {
        size_t mark = write_mark();
        Clock::time_point first = Clock::now();
        command_left(50);
        ASSERT_TRUE(eventually([] { return sim_pin_duty(gLeftPwmPin) == 450; }));
        std::this_thread::sleep_for(milliseconds(20));
        Clock::time_point sent = Clock::now();
        command_left(7);
        ASSERT_TRUE(left_window_closed(mark));
        if (too_late(first, sent) && attempt < kLateRetries) {
            continue;
        }
        EXPECT_EQ(written(gLeftPwmPin, mark), (std::vector<int>{450, 63, 0}));
        auto shown = first_write(gLeftPwmPin, 63, mark);
        ASSERT_TRUE(shown.has_value());
        // Slept through, 63 would show only where the first window ends.
        EXPECT_LT(*shown - first, milliseconds(kDeadManMs));
        break;
    }
}

// The bound a command may carry: its window closes at the earlier of its
// 200 ms and that deadline, and a deadline already past never drives.
TEST_F(Keepers, ADeadlineClosesTheWindowEarlierAndAPastOneNeverDrives) {
    struct Case {
        const char *what;
        bool driving_before; // a window of 450 open when the command comes
        int value;
        int64_t until_ms; // from the command; INT64_MIN: none
        std::vector<int> changes;
        // The 0 at least this long after the command, and before this long after the
        // window first opened (where the 200 ms alone would have cut it); -1: not looked at.
        int64_t cut_at_least_ms, cut_before_ms;
    } cases[] = {
        {"no deadline", false, 20, INT64_MIN, {180, 0}, kDeadManMs, -1},
        {"50 ms ahead", false, 20, 50, {180, 0}, 50, kDeadManMs},
        {"past", false, 20, -1, {0}, -1, -1},
        {"at the command", false, 20, 0, {0}, -1, -1},
        {"past, while driving", true, 20, -1, {450, 0}, 0, kDeadManMs},
        {"50 ms ahead, same duty while driving", true, 50, 50, {450, 0}, 50, kDeadManMs},
    };
    for (int i = 0, attempt = 0; i < static_cast<int>(std::size(cases)); i++) {
        const Case &c = cases[i];
        size_t mark = write_mark();
        Clock::time_point opened = Clock::now();
        if (c.driving_before) {
            command_left(50);
            ASSERT_TRUE(eventually([] { return sim_pin_duty(gLeftPwmPin) == 450; })) << c.what;
        }
        Clock::time_point sent = Clock::now();
        int64_t until = c.until_ms == INT64_MIN ? 0 : deadline_in(milliseconds(c.until_ms));
        command_left(c.value, until);
        EXPECT_EQ(gLeftPwmUntil, until) << c.what;
        ASSERT_TRUE(left_window_closed(mark)) << c.what;
        if (c.driving_before && too_late(opened, sent) && attempt++ < kLateRetries) {
            i--;
            continue;
        }
        EXPECT_EQ(written(gLeftPwmPin, mark), c.changes) << c.what;
        if (c.cut_at_least_ms >= 0) {
            EXPECT_GE(left_cut_at(mark) - sent, milliseconds(c.cut_at_least_ms)) << c.what;
        }
        if (c.cut_before_ms >= 0) {
            EXPECT_LT(left_cut_at(mark) - opened, milliseconds(c.cut_before_ms)) << c.what;
        }
    }
}

TEST_F(Keepers, MotorsAreIndependent) {
    size_t mark = write_mark();
    command_right(30);
    ASSERT_TRUE(eventually([] { return sim_pin_duty(gRightPwmPin) == 270; }));
    EXPECT_EQ(gLeftPwmCount, kKeeperHold);
    ASSERT_TRUE(eventually([] { return gRightPwmCount == kKeeperHold; }));
    EXPECT_EQ(written(gRightPwmPin, mark), window_of(270));
    EXPECT_EQ(write_calls(gLeftPwmPin, mark), 0u) << "the left keeper slept on";
    EXPECT_EQ(gLeftPwm, 0);
}

// The keeper writes 0 at its window's end, then holds the count. A command
// that lands between the two must still get its whole window.
std::atomic<bool> reset_armed;
void reset_during_hold(int pin, int value) {
    record_write(pin, value);
    if (pin == gLeftPwmPin && value == 0 && gLeftPwmCount == kWindowOpen &&
        reset_armed.exchange(false)) {
        command_left(7);
    }
}

TEST_F(Keepers, AResetBetweenTheLastZeroAndTheHoldIsNotLost) {
    size_t mark = write_mark();
    reset_armed = true;
    sim_set_pwm_hook(reset_during_hold);
    command_left(50);
    ASSERT_TRUE(eventually([] { return !reset_armed; }));
    ASSERT_TRUE(eventually([] { return sim_pin_duty(gLeftPwmPin) == 63; }));
    ASSERT_TRUE(left_window_closed(mark));
    EXPECT_EQ(written(gLeftPwmPin, mark), (std::vector<int>{450, 0, 63, 0}));
}

// A command that lands after the keeper last looked at its count but before it
// sleeps must not be slept through: the hook runs at that very moment.
struct SleepRace {
    int seen; // the count the keeper is about to sleep on
    int value;
    milliseconds until; // the command's deadline from now; 0: none
    std::vector<int> changes;
    const char *what;
};
std::atomic<int> race_seen{-1};
std::atomic<int> race_value{0};
std::atomic<int64_t> race_until{0};
std::atomic<bool> race_fired{false};
Clock::time_point race_at;

void command_as_keeper_sleeps(std::atomic<int> &count, int seen) {
    if (&count == &gLeftPwmCount && seen == race_seen && !race_fired) {
        race_at = Clock::now();
        race_fired = true;
        int64_t until = race_until.load();
        command_left(race_value, until != 0 ? now_ns() + until : 0);
    }
}

TEST_F(Keepers, ACommandAsTheKeeperGoesToSleepIsNotSleptThrough) {
    const SleepRace cases[] = {
        {kKeeperHold,
         7,
         milliseconds(0),
         {63, 0},
         "motor stopped: the keeper would sleep a second"},
        {kWindowOpen,
         7,
         milliseconds(0),
         {450, 63, 0},
         "another duty: the keeper would sleep to its window's end"},
        {kWindowOpen,
         50,
         milliseconds(20),
         {450, 0},
         "the same duty, an earlier end: the keeper would sleep past it"},
    };
    for (const SleepRace &c : cases) {
        race_fired = false;
        race_seen = c.seen;
        race_value = c.value;
        race_until = std::chrono::duration_cast<std::chrono::nanoseconds>(c.until).count();
        size_t mark = write_mark();
        keeper_sleep_hook = command_as_keeper_sleeps;
        if (c.seen == kWindowOpen) {
            command_left(50);
        }
        ASSERT_TRUE(eventually([] { return race_fired.load(); })) << c.what;
        keeper_sleep_hook = nullptr;
        ASSERT_TRUE(left_window_closed(mark)) << c.what;
        EXPECT_EQ(written(gLeftPwmPin, mark), c.changes) << c.what;
        // Slept through, the command would wait out the sleep the keeper was
        // going into: a second held, the rest of a 200 ms window open.
        int change = c.until.count() != 0 ? 0 : 63;
        std::optional<Clock::time_point> shown;
        {
            std::lock_guard lock(writes_mu);
            for (size_t i = mark; i < writes.size() && !shown; i++) {
                if (writes[i].pin == gLeftPwmPin && writes[i].value == change &&
                    writes[i].at >= race_at) {
                    shown = writes[i].at;
                }
            }
        }
        ASSERT_TRUE(shown.has_value()) << c.what;
        EXPECT_LT(*shown - race_at, milliseconds(c.until.count() + kDeadManMs / 2)) << c.what;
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
    auto sent = Clock::now();
    on_message(nullptr, nullptr, &message);
    // A command without a deadline leaves none.
    EXPECT_EQ(gLeftPwmUntil, 0);
    EXPECT_EQ(gRightPwmUntil, 0);
    ASSERT_TRUE(left_window_closed(mark));
    ASSERT_TRUE(eventually([] { return gRightPwmCount == kKeeperHold; }));
    // The left keeper had just gone to sleep for a second: not woken, its duty
    // would show only at its next beat.
    auto shown = first_write(gLeftPwmPin, 180, mark);
    ASSERT_TRUE(shown.has_value());
    EXPECT_LT(*shown - sent, milliseconds(500));
    EXPECT_EQ(written(gLeftPwmPin, mark), window_of(180));
    EXPECT_EQ(written(gRightPwmPin, mark), window_of(270));
}

TEST_F(Keepers, AStoppedKeeperLeavesItsMotorAtZero) {
    struct Case {
        bool driven;
        const char *what;
    } cases[] = {
        {true, "both motors driven: keepers asleep in their windows"},
        {false, "both motors stopped: keepers asleep for their beat"},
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
        gLeftPwmCount = kKeeperHold;
        gRightPwmCount = kKeeperHold;
        start_keepers();
    }
}

} // namespace
