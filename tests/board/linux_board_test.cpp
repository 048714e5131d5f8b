// The Linux board in the test process: GPIO lines through libgpiod, PWM
// through a PWM class tree that keeps the kernel's rules (boat-pwmfs).
//
// The GPIO side runs against a stand-in of the libgpiod functions the backend
// uses (board/gpiod_standin.cpp), linked into this test only: the kernel of
// the machines these tests run on has no GPIO support (no gpio-sim, no
// configfs), so no /dev/gpiochipN exists for the real library to open. The
// stand-in logs what the backend asks for, and refuses what 1.6 refuses.
#include "board.h"
#include "device.h"
#include "pin.h"
#include "support/linux_board.h"
#include "wiringPi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kPeriod = 13666000;

// The board's fault hook, as the controller's stop would take it.
std::atomic<int> faulted_pin{-1};
void record_fault(int pin) {
    faulted_pin.store(pin);
}

struct LinuxBoard : ::testing::Test {
    FakeBoard board;

    void SetUp() override {
        faulted_pin = -1;
        board_on_fault(record_fault);
        start({});
    }
    void TearDown() override {
        board_on_fault(nullptr);
        board_close();
        const char *why = nullptr;
        board_choose("sim", "", &why);
    }

    void start(const std::vector<std::string> &table) {
        ASSERT_TRUE(board.create(table) || board.unavailable()) << board.why;
        if (board.unavailable()) {
            GTEST_SKIP() << board.why;
        }
    }

    // What main does before wiringPiSetup.
    int setup() {
        setenv("GPIOD_STANDIN_LOG", board.log_path().c_str(), 1);
        const char *why = nullptr;
        EXPECT_TRUE(board_choose("linux", board.map_path().c_str(), &why)) << why;
        for (const Motor &m : motors) {
            board_expect_motor(m.role, m.pins.pwm, m.pins.dir1, m.pins.dir2);
        }
        return wiringPiSetup();
    }

    void setup_pwm() {
        for (int pin : {gLeftPwmPin, gRightPwmPin}) {
            pinMode(pin, PWM_OUTPUT);
            pwmSetClock(pin, kPwmClock);
            pwmSetRange(pin, kPwmRange);
        }
    }

    // The log from line `from` on.
    std::vector<std::string> log_since(size_t from) {
        std::vector<std::string> all = board.gpio_log();
        return {all.begin() + static_cast<long>(std::min(from, all.size())), all.end()};
    }
};

TEST_F(LinuxBoard, LinesAreTakenWhenFirstMadeOutputsBothDirectionPinsOfAMotorTogether) {
    ASSERT_EQ(setup(), 0);
    EXPECT_EQ(board.gpio_log(), (std::vector<std::string>{"open gpiochip0", "open gpiochip1"}))
        << "set-up opens the chips but takes no line yet";
    EXPECT_STREQ(board_name(), "linux");

    EXPECT_EQ(printed(setinit), "INIT OK!!\n");
    EXPECT_EQ(log_since(2), (std::vector<std::string>{
                                // pin 24 first, with its motor's other pin, 26
                                "request gpiochip0 19,12 output 0,0 boat-controller",
                                "set gpiochip0 19,12 0,0",                           // 24 low
                                "set gpiochip0 19,12 0,0",                           // 26 low
                                "request gpiochip0 24,4 output 0,0 boat-controller", // 5 and 7
                                "set gpiochip0 24,4 0,0",
                                "set gpiochip0 24,4 0,0",
                                "request gpiochip0 17 output 0 boat-controller", // pin 0
                                "set gpiochip0 17 0",
                            }));

    // Held while the process runs: making it an output again takes nothing
    // new, and each change of direction is one call.
    size_t mark = board.gpio_log().size();
    pinMode(Pin_left1, OUTPUT);
    leftFront();
    rightBack();
    EXPECT_EQ(log_since(mark), (std::vector<std::string>{
                                   "set gpiochip0 19,12 1,0", // leftFront: 24 high, 26 low
                                   "set gpiochip0 24,4 0,1",  // rightBack: 5 low, 7 high
                               }));

    // A pin command: a mapped pin on the second chip, then one not in the map.
    mark = board.gpio_log().size();
    Console con = printed_both([] {
        pinvalue(3, 1);
        pinvalue(40, 1);
    });
    EXPECT_EQ(con.out, "pin:3 为高电平\n");
    EXPECT_EQ(con.err, "pin:40 is not in the pin map, skipped\n");
    EXPECT_EQ(log_since(mark), (std::vector<std::string>{
                                   "request gpiochip1 2 output 0 boat-controller",
                                   "set gpiochip1 2 1",
                               }));
    EXPECT_FALSE(board_has_pin(40));
    EXPECT_TRUE(board_has_pin(21)) << "PWM pins are in the map too";

    // A pin command on a direction pin keeps its partner's level.
    mark = board.gpio_log().size();
    printed([] { pinvalue(Pin_right1, 1); });
    EXPECT_EQ(log_since(mark), (std::vector<std::string>{"set gpiochip0 24,4 1,1"}));

    mark = board.gpio_log().size();
    board_close();
    std::vector<std::string> closing = log_since(mark);
    for (const char *line :
         {"release gpiochip0 19,12", "release gpiochip0 24,4", "release gpiochip0 17",
          "release gpiochip1 2", "close gpiochip0", "close gpiochip1"}) {
        EXPECT_EQ(std::count(closing.begin(), closing.end(), line), 1) << line;
    }
    EXPECT_EQ(closing.size(), 6u);
    int pin = 0;
    int err = 0;
    EXPECT_EQ(board_write_errors(&pin, &err), 0);
}

// Every change between directions, from every direction, as the operator may
// send them: on an L298N or a TB6612 both inputs high brakes, on a bridge of
// discrete transistors it shorts the supply.
TEST_F(LinuxBoard, AChangeOfDirectionNeverHasBothPinsHigh) {
    ASSERT_EQ(setup(), 0);
    setinit();
    void (*const moves[])() = {leftFront,  leftBack, leftFront, rightFront, rightBack,
                               rightFront, leftBack, rightBack, leftBack,   leftFront};
    size_t mark = board.gpio_log().size();
    for (auto move : moves) {
        move();
    }
    std::vector<std::string> log = board.gpio_log();
    GpioLevels left = replay_levels(log, "gpiochip0 12", "gpiochip0 19");
    GpioLevels right = replay_levels(log, "gpiochip0 24", "gpiochip0 4");
    EXPECT_FALSE(left.both_high) << left.when;
    EXPECT_FALSE(right.both_high) << right.when;
    EXPECT_EQ(log_since(mark).size(), std::size(moves)) << "one set per move";
    for (const std::string &line : log) {
        EXPECT_FALSE(line.starts_with("refused")) << line;
    }
}

// A direction line behind an inverting driver is active-low in the map: it is
// requested so, and the line's level is the inverse of what the controller
// writes, as the stand-in (and the kernel) has it. Both lines of a motor
// active-low are still one request; one of each is one request with 2.x,
// which takes settings line by line, and two with 1.6, which takes one set
// of flags a request.
TEST_F(LinuxBoard, AnActiveLowLineIsRequestedSoAndDrivesTheInverse){struct Case{const char * name;
std::vector<const char *> low; // the map's pins with active-low
std::vector<std::string> log;  // from setinit on, then leftFront
} // namespace
cases[] = {
    // setinit takes pin 24 first: line 19, then 12.
    {"both of the left motor",
     {"pin 26 main 12", "pin 24 main 19"},
     {"request gpiochip0 19,12 output 1,1 boat-controller active-low 19,12",
      "set gpiochip0 19,12 1,1", "set gpiochip0 19,12 1,1",
      "set gpiochip0 19,12 0,1"}}, // leftFront: 24 high, 26 low, each inverted
    {"one of them",
     {"pin 26 main 12"},
#if BOAT_GPIOD_V2
     {"request gpiochip0 19,12 output 0,1 boat-controller active-low 12", "set gpiochip0 19,12 0,1",
      "set gpiochip0 19,12 0,1", "set gpiochip0 19,12 1,1"}},
#else
     {"request gpiochip0 19 output 0 boat-controller", "set gpiochip0 19 0",
      "request gpiochip0 12 output 1 boat-controller active-low 12", "set gpiochip0 12 1",
      "set gpiochip0 12 1", "set gpiochip0 19 1"}},
#endif
};
for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    for (const std::string &line : board.map_lines()) {
        bool flagged = false;
        for (const char *low : c.low) {
            flagged = flagged || line == low;
        }
        lines.push_back(flagged ? line + " active-low" : line);
    }
    ASSERT_TRUE(board.write_map(lines));
    ASSERT_EQ(setup(), 0);
    size_t mark = board.gpio_log().size();
    printed(setinit);
    leftFront();
    // The left motor's lines alone.
    std::vector<std::string> log;
    for (const std::string &line : log_since(mark)) {
        if (line.find(" 12") != std::string::npos || line.find(" 19") != std::string::npos) {
            log.push_back(line);
        }
    }
    EXPECT_EQ(log, c.log);
    board_close();
}
}

// The period follows from the divisor, the range and the map's base clock;
// a duty of n steps is n x period / range nanoseconds.
TEST_F(LinuxBoard, PwmPeriodFollowsTheClockAndTheDutyIsInNanoseconds) {
    struct Case {
        const char *clock_line; // added to the map, nullptr for the default 24 MHz
        uint64_t period;
        uint64_t duty_450;
    } cases[] = {
        {nullptr, 13666000, 6149700},
        {"pwm-clock 19200000", 17083000, 7687350},
        {"pwm-clock 1000000", 328000000, 147600000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.clock_line != nullptr ? c.clock_line : "default clock");
        std::vector<std::string> lines = board.map_lines();
        if (c.clock_line != nullptr) {
            lines.emplace_back(c.clock_line);
        }
        ASSERT_TRUE(board.write_map(lines));
        ASSERT_EQ(setup(), 0);
        printed(setinit);
        setup_pwm();
        ASSERT_TRUE(board_ready("test"));
        for (int channel : {0, 1}) {
            PwmChannelState s = board.channel(channel);
            EXPECT_EQ(s.period, c.period) << channel;
            EXPECT_EQ(s.duty_cycle, 0u) << channel;
            EXPECT_TRUE(s.enabled) << channel;
        }
        pwmWrite(gLeftPwmPin, 450);
        EXPECT_EQ(board.channel(0).duty_cycle, c.duty_450);
        EXPECT_EQ(board.channel(1).duty_cycle, 0u) << "the other channel is untouched";
        pwmWrite(gLeftPwmPin, 0);
        board_close();
    }
}

TEST_F(LinuxBoard, DutyInNanosecondsStaysWithinTheRange) {
    ASSERT_EQ(setup(), 0);
    setup_pwm();
    struct Case {
        int value;
        uint64_t ns;
    } cases[] = {
        {450, 6149700},   {999, 13652334}, {0, 0}, {1000, 13666000}, // the whole period
        {5000, 13666000}, // beyond the range: the whole period, not a refused write
        {-9, 0},          // a negative duty drives nothing
        {1, 13666},
    };
    for (const Case &c : cases) {
        pwmWrite(gRightPwmPin, c.value);
        EXPECT_EQ(board.channel(1).duty_cycle, c.ns) << c.value;
    }
    int pin = 0;
    int err = 0;
    EXPECT_EQ(board_write_errors(&pin, &err), 0);
}

// What the channel's output is in a state: the share of the period at power,
// or -1 for a disabled inversed channel, whose idle level may be high.
double power(const PwmChannelState &s) {
    if (!s.enabled) {
        return s.inversed ? -1 : 0;
    }
    double share = s.period == 0 ? 0 : static_cast<double>(s.duty_cycle) / s.period;
    return s.inversed ? 1 - share : share;
}

// Applies one write of the tree's log to a channel, as the tree did.
void apply(PwmChannelState &s, const std::string &write) {
    std::istringstream in(write);
    std::string path, text, result;
    in >> path >> text >> result;
    if (result != "OK") {
        return;
    }
    if (path.ends_with("/period")) {
        s.period = std::stoull(text);
    } else if (path.ends_with("/duty_cycle")) {
        s.duty_cycle = std::stoull(text);
    } else if (path.ends_with("/polarity")) {
        s.inversed = text == "inversed";
    } else if (path.ends_with("/enable")) {
        s.enabled = text == "1";
    }
}

// Each state a channel may be found in at start: it comes up at duty 0 with
// normal polarity, or is refused, and no write on the way gives power.
TEST(LinuxBoardPwm, BringUpFromEveryStateNeverGivesPowerAndEndsAtNormalDutyZeroOrIsRefused) {
    struct Case {
        const char *name;
        const char *table; // channel 0's line
        PwmChannelState before;
        bool up;
        const char *says; // in the refusal
    } cases[] = {
        {"fresh, period 0 (a Pi after boot)", "channel 0 0 fresh", {}, true, nullptr},
        {"a previous good run",
         "channel 0 0 good",
         {true, false, kPeriod, 0, false, true},
         true,
         nullptr},
        {"inversed, disabled (a Pi's state kept across export)",
         "channel 0 0 inversed",
         {false, false, kPeriod, 0, true, false},
         true,
         nullptr},
        {"another user's running channel",
         "channel 0 0 running",
         {true, false, kPeriod, 6833000, false, true},
         true,
         nullptr},
        {"inversed and enabled at duty 0: full power as found",
         "channel 0 0 inversed enable=1 duty=0",
         {false, false, kPeriod, 0, true, true},
         false,
         "enabled with inversed polarity"},
        {"inversed and enabled at half",
         "channel 0 0 inversed enable=1 duty=6833000",
         {false, false, kPeriod, 6833000, true, true},
         false,
         "enabled with inversed polarity"},
        {"a period of its own",
         "channel 0 0 good period=20000000",
         {true, false, 20000000, 0, false, true},
         true,
         nullptr},
        // Its duty is above the controller's period: written first, that
        // period is refused and the motor stays at 75 %.
        {"another user's channel at 20 ms and 75 %",
         "channel 0 0 running period=20000000 duty=15000000",
         {true, false, 20000000, 15000000, false, true},
         true,
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeBoard board;
        ASSERT_TRUE(board.create({c.table}) || board.unavailable()) << board.why;
        if (board.unavailable()) {
            GTEST_SKIP() << board.why;
        }
        const char *why = nullptr;
        ASSERT_TRUE(board_choose("linux", board.map_path().c_str(), &why));
        for (const Motor &m : motors) {
            board_expect_motor(m.role, m.pins.pwm, m.pins.dir1, m.pins.dir2);
        }
        ASSERT_EQ(wiringPiSetup(), 0);
        Console con = printed_both([] {
            pinMode(gLeftPwmPin, PWM_OUTPUT);
            pwmSetClock(gLeftPwmPin, kPwmClock);
            pwmSetRange(gLeftPwmPin, kPwmRange);
            pwmWrite(gLeftPwmPin, 0);
            board_pwm_off(gLeftPwmPin);
        });
        PwmChannelState after = board.channel(0);
        if (c.up) {
            EXPECT_EQ(con.err, "");
            EXPECT_EQ(after.period, kPeriod);
            EXPECT_EQ(after.duty_cycle, 0u);
            EXPECT_FALSE(after.inversed);
            EXPECT_TRUE(after.enabled);
        } else {
            // One line naming the map's entry and what the channel said.
            EXPECT_EQ(std::count(con.err.begin(), con.err.end(), '\n'), 1) << con.err;
            EXPECT_TRUE(con.err.starts_with(board.map_path() + ":5: pin 21 ")) << con.err;
            EXPECT_NE(con.err.find(c.says), std::string::npos) << con.err;
            EXPECT_EQ(power(after), 0) << "left at duty = period";
        }
        EXPECT_FALSE(board_ready("test")) << "no direction pin was taken";
        pwmWrite(gLeftPwmPin, 450);
        if (!c.up) {
            EXPECT_EQ(power(board.channel(0)), 0) << "a refused channel is never driven";
        }
        // Replayed write by write: no state on the way gives power, and the
        // idle level of an inversed channel is never reached by disabling it.
        PwmChannelState s = c.before;
        for (const std::string &w : board.pwm_writes()) {
            if (!w.starts_with("pwmchip0/pwm0/")) {
                continue;
            }
            double was = power(s);
            apply(s, w);
            if (w.starts_with("pwmchip0/pwm0/duty_cycle 450") ||
                w.starts_with("pwmchip0/pwm0/duty_cycle 6149700")) {
                break; // the drive itself
            }
            double now = power(s);
            EXPECT_TRUE(now == 0 || (now == was && now != -1) || (now == -1 && was == -1))
                << w << " gives power " << now;
        }
        board_close();
    }
    const char *why = nullptr;
    board_choose("sim", "", &why);
}

// Something flips a running channel's polarity (disabled, inversed, maybe
// enabled again): the controller's 0 would now be full power. The next look
// (the idle beat, a stop, or a driving write a second on) puts it at no
// output, says so once naming the entry, and the keepers' writes do nothing
// to it from then on; the other channel goes on as before.
TEST(LinuxBoardPwm, APolarityInversedWhileRunningIsPutAtNoOutputAndNeverDrivenAgain) {
    enum Look { beat, stop, drive };
    struct Case {
        const char *name;
        std::vector<std::pair<const char *, const char *>> flip; // channel 0's writes
        Look look;
        uint64_t period; // the channel's, after the flip
    } cases[] = {
        {"inversed and enabled again, at the idle beat",
         {{"enable", "0"}, {"polarity", "inversed"}, {"enable", "1"}},
         beat,
         kPeriod},
        {"inversed and left disabled, at the idle beat",
         {{"enable", "0"}, {"polarity", "inversed"}},
         beat,
         kPeriod},
        {"inversed, at a stop",
         {{"enable", "0"}, {"polarity", "inversed"}, {"enable", "1"}},
         stop,
         kPeriod},
        {"inversed with a period of its own, at a driving write",
         {{"enable", "0"}, {"polarity", "inversed"}, {"period", "20000000"}, {"enable", "1"}},
         drive,
         20000000},
        // 6.1's core takes it on an enabled channel: full power at once for a 0.
        {"inversed while enabled, at the next driving write",
         {{"polarity", "inversed"}},
         drive,
         kPeriod},
        {"inversed while enabled, at the idle beat", {{"polarity", "inversed"}}, beat, kPeriod},
    };
    board_on_fault(record_fault);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        faulted_pin = -1;
        FakeBoard board;
        ASSERT_TRUE(board.create() || board.unavailable()) << board.why;
        if (board.unavailable()) {
            GTEST_SKIP() << board.why;
        }
        const char *why = nullptr;
        ASSERT_TRUE(board_choose("linux", board.map_path().c_str(), &why));
        for (const Motor &m : motors) {
            board_expect_motor(m.role, m.pins.pwm, m.pins.dir1, m.pins.dir2);
        }
        ASSERT_EQ(wiringPiSetup(), 0);
        for (int pin : {gLeftPwmPin, gRightPwmPin}) {
            pinMode(pin, PWM_OUTPUT);
            pwmSetClock(pin, kPwmClock);
            pwmSetRange(pin, kPwmRange);
        }
        pwmWrite(gLeftPwmPin, 450);
        pwmWrite(gRightPwmPin, 450);
        for (const auto &[file, text] : c.flip) {
            ASSERT_EQ(board.write_channel(0, file, text), 0) << file << " " << text;
        }
        Console con = printed_both([&] {
            switch (c.look) {
            case beat:
                pwmWrite(gLeftPwmPin, 0);
                board_pwm_hold(gLeftPwmPin);
                break;
            case stop:
                board_pwm_off(gLeftPwmPin);
                break;
            case drive:
                // The very next write looks: a driving keeper writes once a
                // window at least, so the inversion is caught within one.
                pwmWrite(gLeftPwmPin, 450);
                break;
            }
        });
        PwmChannelState off{true, false, c.period, c.period, true, true};
        EXPECT_EQ(board.channel(0), off) << "duty = period on an inversed channel: no output";
        EXPECT_EQ(std::count(con.err.begin(), con.err.end(), '\n'), 1) << con.err;
        EXPECT_TRUE(con.err.starts_with(board.map_path() + ":5: pin 21 (channel 0 of ")) << con.err;
        EXPECT_NE(con.err.find("polarity reads 'inversed'"), std::string::npos) << con.err;
        EXPECT_TRUE(con.err.ends_with("; the controller stops\n")) << con.err;
        EXPECT_EQ(faulted_pin, gLeftPwmPin) << "the controller is told to stop";
        faulted_pin = -1;

        // From now on the keepers' writes leave it there, and nothing more is said.
        con = printed_both([&] {
            pwmWrite(gLeftPwmPin, 450);
            board_pwm_hold(gLeftPwmPin);
            pwmWrite(gLeftPwmPin, 999);
            board_pwm_off(gLeftPwmPin);
        });
        EXPECT_EQ(board.channel(0), off);
        EXPECT_EQ(con.err, "");
        // Written by something else, at full power: the beat leaves a refused
        // channel as it is, a stop puts it at no output again.
        ASSERT_EQ(board.write_channel(0, "duty_cycle", "0"), 0);
        PwmChannelState written = board.channel(0);
        ASSERT_NE(written, off);
        board_pwm_hold(gLeftPwmPin);
        EXPECT_EQ(board.channel(0), written);
        board_pwm_off(gLeftPwmPin);
        EXPECT_EQ(board.channel(0), off) << "a stop puts a refused channel at no output again";
        pwmWrite(gRightPwmPin, 999);
        EXPECT_EQ(board.channel(1).duty_cycle, 13652334u) << "the other channel is driven";
        board_pwm_off(gRightPwmPin);
        EXPECT_EQ(board.channel(1).duty_cycle, 0u);
        EXPECT_EQ(faulted_pin, -1) << "said once";
        board_close();
    }
    board_on_fault(nullptr);
    const char *why = nullptr;
    board_choose("sim", "", &why);
}

// Unexported by another program, a channel keeps its state in 6.1 (its motor
// at the last duty) and the open files answer ENODEV. Whichever look comes
// first (the idle beat, a stop, a driving write) exports it again, takes its
// new files and puts it at duty 0, with one line; the drive goes on on it. A
// channel that cannot be exported again is out of reach: said, and the
// controller is told to stop.
TEST(LinuxBoardPwm, AChannelUnexportedWhileRunningIsExportedAgainAtDutyZero) {
    enum Look { beat, stop, drive };
    struct Case {
        const char *name;
        const char *table;
        Look look;
        bool reached;
        uint64_t duty_after; // channel 0's, after the look
    } cases[] = {
        {"at the idle beat", "channel 0 0 fresh", beat, true, 0},
        {"at a stop", "channel 0 0 fresh", stop, true, 0},
        {"at a driving write, driven again", "channel 0 0 fresh", drive, true, 6149700},
        {"a driver that refuses the export again", "channel 0 0 good fail=export:EIO", beat, false,
         6149700},
    };
    board_on_fault(record_fault);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        faulted_pin = -1;
        FakeBoard board;
        ASSERT_TRUE(board.create({c.table}) || board.unavailable()) << board.why;
        if (board.unavailable()) {
            GTEST_SKIP() << board.why;
        }
        const char *why = nullptr;
        ASSERT_TRUE(board_choose("linux", board.map_path().c_str(), &why));
        for (const Motor &m : motors) {
            board_expect_motor(m.role, m.pins.pwm, m.pins.dir1, m.pins.dir2);
        }
        ASSERT_EQ(wiringPiSetup(), 0);
        for (int pin : {gLeftPwmPin, gRightPwmPin}) {
            pinMode(pin, PWM_OUTPUT);
            pwmSetClock(pin, kPwmClock);
            pwmSetRange(pin, kPwmRange);
        }
        pwmWrite(gLeftPwmPin, 450);
        pwmWrite(gRightPwmPin, 450);
        ASSERT_EQ(board.pwm.write("pwmchip0/unexport", "0"), 0);
        ASSERT_EQ(board.channel(0), (PwmChannelState{false, false, kPeriod, 6149700, false, true}))
            << "the kernel keeps it driving";
        std::string err = printed_both([&] {
                              switch (c.look) {
                              case beat:
                                  board_pwm_hold(gLeftPwmPin);
                                  break;
                              case stop:
                                  board_pwm_off(gLeftPwmPin);
                                  break;
                              case drive:
                                  pwmWrite(gLeftPwmPin, 450);
                                  break;
                              }
                          }).err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_TRUE(err.starts_with(board.map_path() + ":5: pin 21 (channel 0 of ")) << err;
        EXPECT_NE(err.find("unexported by another program (No such device)"), std::string::npos)
            << err;
        PwmChannelState s = board.channel(0);
        if (c.reached) {
            EXPECT_NE(err.find(": exported again and set to duty_cycle 0\n"), std::string::npos)
                << err;
            EXPECT_EQ(s, (PwmChannelState{true, false, kPeriod, c.duty_after, false, true}));
            EXPECT_EQ(faulted_pin, -1);
            std::vector<std::string> writes = board.pwm_writes();
            EXPECT_NE(std::find(writes.begin(), writes.end(), "pwmchip0/export 0 OK"),
                      writes.end());
            // Through the new files: the beat and the drive go on, with nothing more to say.
            err = printed_both([] {
                      board_pwm_hold(gLeftPwmPin);
                      pwmWrite(gLeftPwmPin, 999);
                  }).err;
            EXPECT_EQ(err, "");
            EXPECT_EQ(board.channel(0).duty_cycle, 13652334u);
        } else {
            EXPECT_NE(err.find("(No such device), and cannot be exported again (Input/output "
                               "error): "),
                      std::string::npos)
                << err;
            EXPECT_NE(err.find("its motor may still be driven; the controller stops"),
                      std::string::npos)
                << err;
            EXPECT_EQ(s.duty_cycle, c.duty_after) << "out of reach, as on the kernel";
            EXPECT_EQ(faulted_pin, gLeftPwmPin);
        }
        EXPECT_EQ(board.channel(1).duty_cycle, 6149700u) << "the other channel drives on";
        board_close();
    }
    board_on_fault(nullptr);
    const char *why = nullptr;
    board_choose("sim", "", &why);
}

// Another program's period: doubled it halves the thrust, below the drive's
// duty it makes every duty write fail. The look puts it back (at the beat, at
// a driving write once a second, at once on a write it made fail), through
// duty 0 when the duty the channel holds is above the controller's period,
// with one line.
TEST_F(LinuxBoard, APeriodChangedFromOutsideIsPutBackWithOneLine) {
    enum Look { beat, drive_a_second_on, drive };
    struct Case {
        const char *name;
        bool driven; // the motor's duty when the period is changed: 450, or 0
        std::vector<std::pair<const char *, const char *>> outside;
        Look look;
        uint64_t found;
        uint64_t duty_after;
    } cases[] = {
        {"doubled while idle, at the beat", false, {{"period", "27332000"}}, beat, 27332000, 0},
        {"doubled while driven, at a driving write a second on",
         true,
         {{"period", "27332000"}},
         drive_a_second_on,
         27332000,
         13652334},
        {"below the drive's duty, at the write it refuses",
         true,
         {{"duty_cycle", "0"}, {"period", "1000000"}},
         drive,
         1000000,
         13652334},
        {"20 ms at 75 % on an idle motor, at the beat",
         false,
         {{"period", "20000000"}, {"duty_cycle", "15000000"}},
         beat,
         20000000,
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(setup(), 0);
        setup_pwm();
        pwmWrite(gLeftPwmPin, c.driven ? 450 : 0);
        for (const auto &[file, text] : c.outside) {
            ASSERT_EQ(board.write_channel(0, file, text), 0) << file << " " << text;
        }
        std::string err = printed_both([&] {
                              switch (c.look) {
                              case beat:
                                  board_pwm_hold(gLeftPwmPin);
                                  break;
                              case drive_a_second_on:
                                  // Within the second a driving write reads only the polarity.
                                  std::this_thread::sleep_for(1100ms);
                                  [[fallthrough]];
                              case drive:
                                  pwmWrite(gLeftPwmPin, 999);
                                  break;
                              }
                          }).err;
        EXPECT_EQ(err, board.map_path() + ":5: pin 21 (channel 0 of " + board.pwm_root() +
                           "/pwmchip0): period reads " + std::to_string(c.found) +
                           " ns, not 13666000 (another program?): set back\n");
        EXPECT_EQ(board.channel(0),
                  (PwmChannelState{true, false, kPeriod, c.duty_after, false, true}));
        EXPECT_EQ(faulted_pin, -1);
        board_close();
    }
}

// A driver that starts refusing duty writes while the motor runs: said once
// an episode, not once a write; a 0 it refuses too leaves the channel
// disabled (at normal polarity the pin then rests low) and stops the controller.
TEST_F(LinuxBoard, WriteErrorsWhileRunningAreSaidOnceAndARefusedZeroStops) {
    ASSERT_EQ(setup(), 0);
    setup_pwm();
    pwmWrite(gLeftPwmPin, 450);
    std::string said = board.map_path() + ":5: pin 21 (channel 0 of " + board.pwm_root() +
                       "/pwmchip0): duty_cycle ";
    ASSERT_EQ(board.pwm.control("channel 0 0 fail=duty_cycle:EIO"), 0);
    std::string err = printed_both([] {
                          pwmWrite(gLeftPwmPin, 999);
                          pwmWrite(gLeftPwmPin, 900);
                          pwmWrite(gLeftPwmPin, 999);
                      }).err;
    EXPECT_EQ(err, said + "13652334 refused while running: Input/output error\n");
    EXPECT_EQ(board.channel(0).duty_cycle, 6149700u);
    ASSERT_EQ(board.pwm.control("channel 0 0 fail=duty_cycle:0"), 0);
    err = printed_both([] { pwmWrite(gLeftPwmPin, 999); }).err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(board.channel(0).duty_cycle, 13652334u);
    ASSERT_EQ(board.pwm.control("channel 0 0 fail=duty_cycle:ETIMEDOUT"), 0);
    err = printed_both([] { pwmWrite(gLeftPwmPin, 450); }).err;
    EXPECT_EQ(err, said + "6149700 refused while running: Connection timed out\n")
        << "a new episode";
    EXPECT_EQ(faulted_pin, -1) << "a duty it could not write is no fault yet";

    err = printed_both([] {
              pwmWrite(gLeftPwmPin, 0);
              board_pwm_off(gLeftPwmPin);
              pwmWrite(gLeftPwmPin, 450);
          }).err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("duty_cycle 0 refused while running: Connection timed out: disabled; the "
                       "controller stops\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(board.channel(0), (PwmChannelState{true, false, kPeriod, 13652334, false, false}));
    EXPECT_EQ(faulted_pin, gLeftPwmPin);
    int pin = 0;
    int errno_seen = 0;
    EXPECT_GT(board_write_errors(&pin, &errno_seen), 0);
    EXPECT_EQ(pin, gLeftPwmPin);
}

// The start's lease: every direction line taken before any channel file is
// written, and when one is held by another program, nothing written at all.
TEST_F(LinuxBoard, TheStartTakesEveryDirectionLineBeforeAnyWrite) {
    ASSERT_EQ(setup(), 0);
    EXPECT_TRUE(board_take());
    EXPECT_EQ(log_since(2), (std::vector<std::string>{
                                "request gpiochip0 12,19 output 0,0 boat-controller",
                                "request gpiochip0 24,4 output 0,0 boat-controller",
                            }))
        << "the motors' lines, pin 0 not among them";
    board_close();

    ASSERT_TRUE(
        board.write_chip(0, standin_chip(32, "pinctrl-test", "GPIO", "used 4 other-app\n")));
    ASSERT_EQ(setup(), 0);
    std::string err = printed_both([] { EXPECT_FALSE(board_take()); }).err;
    EXPECT_EQ(err, board.map_path() + ":11: pin 7 (right motor direction): cannot take line 4 of " +
                       board.dir.file("gpiochip0") +
                       " as an output (held by \"other-app\"): Device or resource busy\n");
    for (const std::string &w : board.pwm_writes()) {
        EXPECT_TRUE(w.starts_with("pwmchip0/export ")) << "a channel written: " << w;
    }
    EXPECT_FALSE(board.channel(0).enabled);
}

// A map that takes a preset may add pins and replace the preset's entries;
// within one file an entry given twice is still a mistake.
TEST_F(LinuxBoard, APresetsEntriesGiveWayToTheMapsOwn) {
    std::string preset = board.dir.file("myboard.conf");
    ASSERT_TRUE(write_text_file(preset, "chip main nowhere-label\n"
                                        "pwm 21 fe20c000.pwm 0\n"
                                        "pwm 2 fe20c000.pwm 1\n"
                                        "pin 26 main GPIO12\n"
                                        "pin 24 main GPIO19\n"
                                        "pin 5 main GPIO24\n"
                                        "pin 7 main GPIO4\n"));
    ASSERT_TRUE(board.write_map({"board " + preset, "pwm-root " + board.pwm_root(),
                                 "chip main " + board.dir.file("gpiochip0"), "pin 24 main GPIO20",
                                 "pin 3 main 30"}));
    ASSERT_EQ(setup(), 0);
    printed(setinit);
    std::vector<std::string> log = board.gpio_log();
    EXPECT_NE(
        std::find(log.begin(), log.end(), "request gpiochip0 20,12 output 0,0 boat-controller"),
        log.end());
    EXPECT_TRUE(board_has_pin(3));
    board_close();

    ASSERT_TRUE(board.write_map({"board " + preset, "pin 3 main 30", "pin 3 main 31"}));
    std::string err = printed_both([&] { EXPECT_EQ(setup(), -1); }).err;
    EXPECT_EQ(err, board.map_path() + ":3: pin 3 is already mapped on line 2\n");
}

// Something else writes a duty on the channel: the board trusts what it
// wrote for a moment only, and the stops write 0 past it at once.
TEST_F(LinuxBoard, AnOutsideDutyIsWrittenOverPastTheCache) {
    ASSERT_EQ(setup(), 0);
    setup_pwm();
    pwmWrite(gLeftPwmPin, 450);
    ASSERT_EQ(board.channel(0).duty_cycle, 6149700u);
    ASSERT_EQ(board.write_channel(0, "duty_cycle", "9000000\n"), 0);
    pwmWrite(gLeftPwmPin, 450);
    EXPECT_EQ(board.channel(0).duty_cycle, 9000000u) << "the keepers' writes stay cheap";
    std::this_thread::sleep_for(700ms);
    pwmWrite(gLeftPwmPin, 450);
    EXPECT_EQ(board.channel(0).duty_cycle, 6149700u) << "not trusted for long";

    pwmWrite(gLeftPwmPin, 0);
    ASSERT_EQ(board.write_channel(0, "duty_cycle", "9000000\n"), 0);
    board_pwm_off(gLeftPwmPin);
    EXPECT_EQ(board.channel(0).duty_cycle, 0u) << "the stops' 0 goes past the cache";
}

// A kernel update renumbers the chips (gpiochip4 becomes gpiochip0, the PWM
// chip's base moves): a map that names them by label, line name and device
// still finds the same lines.
TEST(LinuxBoardNames, ChipsByLabelLinesByNameAndPwmChipsByDeviceSurviveRenumbering) {
    struct Case {
        const char *name;
        int gpio_number; // where the chip labelled pinctrl-test is
        int pwm_number;  // where fe20c000.pwm is
        const char *pwm_spec;
    } cases[] = {
        {"before the update", 4, 0, "fe20c000.pwm"},
        {"after it", 0, 2, "fe20c000.pwm"},
        {"by device-tree path", 0, 2, "/soc/pwm@7e20c000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeBoard board;
        std::string n = std::to_string(c.pwm_number);
        ASSERT_TRUE(board.create({"chip " + n + " fe20c000.pwm npwm=2 of=/soc/pwm@7e20c000",
                                  "chip " + std::to_string(c.pwm_number + 1) + " other.pwm"}) ||
                    board.unavailable())
            << board.why;
        if (board.unavailable()) {
            GTEST_SKIP() << board.why;
        }
        // The labelled chip at gpiochipN, another one where it used to be.
        ASSERT_TRUE(board.write_chip(0, standin_chip(8, "other-chip", "X")));
        ASSERT_TRUE(board.write_chip(c.gpio_number, standin_chip(32, "pinctrl-test", "GPIO")));
        std::string pwm = c.pwm_spec;
        ASSERT_TRUE(board.write_map({
            "pwm-root " + board.pwm_root(),
            "gpio-dir " + board.dir.path(),
            "chip main pinctrl-test",
            "pwm 21 " + pwm + " 0",
            "pwm 2 " + pwm + " 1",
            "pin 26 main GPIO12",
            "pin 24 main GPIO19",
            "pin 5 main GPIO24",
            "pin 7 main 4",
        }));
        setenv("GPIOD_STANDIN_LOG", board.log_path().c_str(), 1);
        const char *why = nullptr;
        ASSERT_TRUE(board_choose("linux", board.map_path().c_str(), &why));
        for (const Motor &m : motors) {
            board_expect_motor(m.role, m.pins.pwm, m.pins.dir1, m.pins.dir2);
        }
        ASSERT_EQ(wiringPiSetup(), 0);
        setinit();
        for (int pin : {gLeftPwmPin, gRightPwmPin}) {
            pinMode(pin, PWM_OUTPUT);
            pwmSetClock(pin, kPwmClock);
            pwmSetRange(pin, kPwmRange);
        }
        EXPECT_TRUE(board_ready("test"));
        std::vector<std::string> log = board.gpio_log();
        std::string chip = "gpiochip" + std::to_string(c.gpio_number);
        EXPECT_NE(std::find(log.begin(), log.end(),
                            "request " + chip + " 19,12 output 0,0 boat-controller"),
                  log.end());
        EXPECT_NE(std::find(log.begin(), log.end(),
                            "request " + chip + " 24,4 output 0,0 boat-controller"),
                  log.end());
        pwmWrite(gRightPwmPin, 450);
        EXPECT_EQ(board.pwm.state(c.pwm_number, 1).value_or(PwmChannelState{}).duty_cycle,
                  6149700u);
        board_close();
    }
    const char *why = nullptr;
    board_choose("sim", "", &why);
}

} // namespace
