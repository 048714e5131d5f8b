// The Linux board in the test process: GPIO lines through libgpiod, PWM
// through a sysfs tree of files the test builds.
//
// The GPIO side runs against a stand-in of the libgpiod functions the backend
// uses (board/gpiod_standin.cpp), linked into this test only: the kernel of
// the machines these tests run on has no GPIO support (no gpio-sim, no
// configfs), so no /dev/gpiochipN exists for the real library to open. The
// stand-in logs what the backend asks for, and refuses a line taken twice.
#include "board.h"
#include "device.h"
#include "pin.h"
#include "support/linux_board.h"
#include "wiringPi.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

struct LinuxBoard : ::testing::Test {
    FakeBoard board;

    void SetUp() override { ASSERT_TRUE(board.create()); }
    void TearDown() override {
        board_close();
        const char *why = nullptr;
        board_choose("sim", "", &why);
    }

    // What main does before wiringPiSetup.
    int setup() {
        setenv("GPIOD_STANDIN_LOG", board.log_path().c_str(), 1);
        const char *why = nullptr;
        EXPECT_TRUE(board_choose("linux", board.map_path().c_str(), &why)) << why;
        board_expect(gLeftPwmPin, PWM_OUTPUT, "left motor PWM");
        board_expect(gRightPwmPin, PWM_OUTPUT, "right motor PWM");
        for (int pin : {Pin_left1, Pin_left2, Pin_right1, Pin_right2}) {
            board_expect(pin, OUTPUT, "direction");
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

TEST_F(LinuxBoard, LinesAreTakenWhenFirstMadeOutputsAndGivenBackOnClose) {
    ASSERT_EQ(setup(), 0);
    EXPECT_EQ(board.gpio_log(), (std::vector<std::string>{"open gpiochip0", "open gpiochip1"}))
        << "set-up opens the chips but takes no line yet";
    EXPECT_STREQ(board_name(), "linux");

    EXPECT_EQ(printed(setinit), "INIT OK!!\n");
    EXPECT_EQ(log_since(2), (std::vector<std::string>{
                                "request gpiochip0 19 output 0 boat-controller", // pin 24
                                "set gpiochip0 19 0",
                                "request gpiochip0 12 output 0 boat-controller", // pin 26
                                "set gpiochip0 12 0",
                                "request gpiochip0 24 output 0 boat-controller", // pin 5
                                "set gpiochip0 24 0",
                                "request gpiochip0 4 output 0 boat-controller", // pin 7
                                "set gpiochip0 4 0",
                                "request gpiochip0 17 output 0 boat-controller", // pin 0
                                "set gpiochip0 17 0",
                            }));

    // Held while the process runs: making it an output again takes nothing new.
    size_t mark = board.gpio_log().size();
    pinMode(Pin_left1, OUTPUT);
    leftFront();
    rightBack();
    EXPECT_EQ(log_since(mark), (std::vector<std::string>{
                                   "set gpiochip0 12 0", "set gpiochip0 19 1", // leftFront
                                   "set gpiochip0 24 0", "set gpiochip0 4 1",  // rightBack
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

    mark = board.gpio_log().size();
    board_close();
    std::vector<std::string> closing = log_since(mark);
    for (const char *line : {"release gpiochip0 19", "release gpiochip0 12", "release gpiochip0 24",
                             "release gpiochip0 4", "release gpiochip0 17", "release gpiochip1 2",
                             "close gpiochip0", "close gpiochip1"}) {
        EXPECT_EQ(std::count(closing.begin(), closing.end(), line), 1) << line;
    }
    EXPECT_EQ(closing.size(), 8u);
    int pin = 0;
    int err = 0;
    EXPECT_EQ(board_write_errors(&pin, &err), 0);
}

// The period follows from the divisor, the range and the map's base clock;
// a duty of n steps is n x period / range nanoseconds.
TEST_F(LinuxBoard, PwmSetUpWritesPeriodAndEnablesWithTheDutyAtZero) {
    struct Case {
        const char *clock_line; // added to the map, nullptr for the default 24 MHz
        const char *period;
        const char *duty_450;
    } cases[] = {
        {nullptr, "13666000", "6149700"},
        {"pwm-clock 19200000", "17083000", "7687350"},
        {"pwm-clock 1000000", "328000000", "147600000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.clock_line != nullptr ? c.clock_line : "default clock");
        std::vector<std::string> lines = board.map_lines();
        if (c.clock_line != nullptr) {
            lines.emplace_back(c.clock_line);
        }
        ASSERT_TRUE(board.write_map(lines));
        for (int channel : {0, 1}) {
            ASSERT_TRUE(write_text_file(board.channel_file(channel, "duty_cycle"), "x\n"));
            ASSERT_TRUE(write_text_file(board.channel_file(channel, "enable"), "0\n"));
        }
        ASSERT_EQ(setup(), 0);
        EXPECT_EQ(board.channel_value(0, "duty_cycle"), "x") << "nothing written before set-up";
        setup_pwm();
        for (int channel : {0, 1}) {
            EXPECT_EQ(board.channel_value(channel, "period"), c.period) << channel;
            EXPECT_EQ(board.channel_value(channel, "duty_cycle"), "0") << channel;
            EXPECT_EQ(board.channel_value(channel, "enable"), "1") << channel;
        }
        pwmWrite(gLeftPwmPin, 450);
        EXPECT_EQ(board.channel_value(0, "duty_cycle"), c.duty_450);
        EXPECT_EQ(board.channel_value(1, "duty_cycle"), "0") << "the other channel is untouched";
        board_close();
    }
}

TEST_F(LinuxBoard, DutyInNanosecondsStaysWithinTheRange) {
    ASSERT_EQ(setup(), 0);
    setup_pwm();
    struct Case {
        int value;
        const char *ns;
    } cases[] = {
        {450, "6149700"},   {999, "13652334"}, {0, "0"}, {1000, "13666000"}, // the whole period
        {5000, "13666000"}, // beyond the range: the whole period, not a refused write
        {-9, "0"},          // a negative duty drives nothing
        {1, "13666"},
    };
    for (const Case &c : cases) {
        pwmWrite(gRightPwmPin, c.value);
        EXPECT_EQ(board.channel_value(1, "duty_cycle"), c.ns) << c.value;
    }
    int pin = 0;
    int err = 0;
    EXPECT_EQ(board_write_errors(&pin, &err), 0);
}

// The keepers write every millisecond, mostly the duty already in force.
TEST_F(LinuxBoard, TheDutyAlreadySetIsNotWrittenAgain) {
    ASSERT_EQ(setup(), 0);
    setup_pwm();
    pwmWrite(gLeftPwmPin, 450);
    ASSERT_EQ(board.channel_value(0, "duty_cycle"), "6149700");
    ASSERT_TRUE(write_text_file(board.channel_file(0, "duty_cycle"), "untouched\n"));
    pwmWrite(gLeftPwmPin, 450);
    EXPECT_EQ(board.channel_value(0, "duty_cycle"), "untouched");
    pwmWrite(gLeftPwmPin, 0);
    EXPECT_EQ(board.channel_value(0, "duty_cycle"), "0");
}

// On a real kernel the channel directory appears only after the export.
TEST_F(LinuxBoard, ExportsAChannelThatIsNotExportedYet) {
    std::string channel_dir = board.pwm_root() + "/pwmchip0/pwm1";
    for (const char *name : {"period", "duty_cycle", "enable"}) {
        ASSERT_EQ(unlink((channel_dir + "/" + name).c_str()), 0);
    }
    ASSERT_EQ(rmdir(channel_dir.c_str()), 0);
    std::string exported = board.pwm_root() + "/pwmchip0/export";
    // Plays the kernel: makes the channel once its number is written to export.
    std::thread kernel([&] {
        for (int i = 0; i < 500; i++) {
            std::optional<std::string> text = read_text_file(exported);
            if (text && *text == "1") {
                mkdir(channel_dir.c_str(), 0755);
                for (const char *name : {"period", "duty_cycle", "enable"}) {
                    write_text_file(channel_dir + "/" + name, "0\n");
                }
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
    });
    int status = setup();
    kernel.join();
    ASSERT_EQ(status, 0);
    EXPECT_EQ(read_text_file(exported), "1") << "only the channel that was missing";
    setup_pwm();
    pwmWrite(gRightPwmPin, 450);
    EXPECT_EQ(board.channel_value(1, "period"), "13666000");
    EXPECT_EQ(board.channel_value(1, "duty_cycle"), "6149700");
}

// A PWM file the kernel refuses at set-up counts as a failed write, so
// --motors-off can tell; the duty still goes to 0 first.
TEST_F(LinuxBoard, ARefusedSetUpWriteIsCounted) {
    ASSERT_EQ(unlink(board.channel_file(0, "period").c_str()), 0);
    ASSERT_TRUE(write_text_file(board.channel_file(0, "duty_cycle"), "x\n"));
    ASSERT_EQ(setup(), 0);
    std::string err = printed_both([&] { setup_pwm(); }).err;
    EXPECT_NE(err.find("pwm0/period: cannot set up pin 21: No such file or directory"),
              std::string::npos)
        << err;
    int pin = 0;
    int e = 0;
    EXPECT_EQ(board_write_errors(&pin, &e), 1);
    EXPECT_EQ(pin, 21);
    EXPECT_EQ(e, ENOENT);
    EXPECT_EQ(board.channel_value(0, "duty_cycle"), "0");
    pwmWrite(gLeftPwmPin, 450);
    EXPECT_EQ(board.channel_value(0, "duty_cycle"), "0") << "no duty without a period";
}

} // namespace
