// The controller on the Linux board, as a process: pin map errors, the choice
// of board, the duty in a sysfs tree through the real broker, the stop
// signals and --motors-off.
//
// The PWM side is the real backend writing into a tree of files built like
// /sys/class/pwm. The GPIO side is the real backend calling a stand-in of the
// libgpiod functions it uses (board/gpiod_standin.cpp), linked into a build of
// the controller for these tests: the kernel of the machines these tests run
// on has no GPIO support (no gpio-sim, no configfs), so no /dev/gpiochipN
// exists for the real library to open.
#include "support/linux_board.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr const char *kStandinController = BOAT_STANDIN_CONTROLLER_PATH;
constexpr const char *kTopic = "marvoskelta/02";
const char kDrive[] =
    R"({"head":{"message_type":3},"body":{"p_ctrl_req":{"data":[{"mode":1,"val":50},{"mode":2,"val":50}]}}})";
// 450 steps of 13 666 ns.
const char kDrivenNs[] = "6149700";

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> lines_starting(const std::string &text, const std::string &prefix) {
    std::vector<std::string> out;
    for (const std::string &line : lines_of(text)) {
        if (line.starts_with(prefix)) {
            out.push_back(line);
        }
    }
    return out;
}

bool wait_for(const std::function<bool()> &done, Millis timeout = kDefaultWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

ProcessOptions standin_options(const FakeBoard &board, int broker_port,
                               std::vector<std::string> args = {}) {
    Env extra = board.env();
    extra.push_back({"BOAT_SERIAL_DEVICE", board.dir.file("no-such-tty")});
    return {.program = kStandinController,
            .args = std::move(args),
            .env = make_env(broker_port, extra),
            .mode = ProcessOptions::Mode::pipes};
}

// Line numbers of FakeBoard's standard map: 2 pwm-root, 3 chip main, 4 chip
// aux, 5 pwm 21, 6 pwm 2, 7 pin 26, 8 pin 24, 10 pin 5, 11 pin 7, 12 pin 0,
// 13 pin 3.
TEST(PinMap, EachMistakeIsOneLineNamingFileAndLineAndTheControllerExitsOne) {
    struct Case {
        const char *name;
        const char *drop; // first map line starting with this is removed
        const char *add;  // appended to the map
        int line;         // of the error: -1 the added line, 0 none
        const char *says;
    } cases[] = {
        {"unknown chip", nullptr, "pin 9 side 1", -1, "unknown chip 'side'"},
        {"duplicate pin", nullptr, "pin 26 aux 1", -1, "pin 26 is already mapped on line 7"},
        {"duplicate PWM pin", nullptr, "pwm 2 pwmchip0 0", -1, "pin 2 is already mapped on line 6"},
        {"line out of range", nullptr, "pin 9 aux 8", -1, "gpiochip1 has 8 lines (0 to 7)"},
        {"missing PWM pin", "pwm 2 ", nullptr, 0, "pin 2 (right motor PWM) is missing"},
        {"missing direction pin", "pin 5 ", nullptr, 0, "pin 5 (right motor direction) is missing"},
        {"PWM pin as digital", "pwm 21 ", "pin 21 main 3", -1, "it needs a 'pwm' line, not 'pin'"},
        {"direction pin on a PWM channel", "pin 7 ", "pwm 7 pwmchip0 1", -1,
         "channel 1 of pwmchip0 is already pin 2's (line 6)"},
        {"two pins on one line", nullptr, "pin 9 main 12", -1,
         "line 12 of chip main is already pin 26's (line 7)"},
        {"bad pin number", nullptr, "pin 9x main 1", -1, "'9x' is not a pin number"},
        {"negative line", nullptr, "pin 9 main -1", -1, "'-1' is not a line number"},
        {"bad channel", nullptr, "pwm 9 pwmchip0 one", -1, "'one' is not a channel number"},
        {"bad clock", nullptr, "pwm-clock 24MHz", -1, "'24MHz' is not a clock in Hz"},
        {"unknown entry", nullptr, "gpio 9 main 1", -1, "unknown entry 'gpio'"},
        {"missing field", nullptr, "pin 9 main", -1, "'pin' takes a pin number, a chip name"},
        {"chip that is not there", nullptr, "chip gone /nonexistent/gpiochip9", -1,
         "cannot open GPIO chip /nonexistent/gpiochip9: No such file or directory"},
        {"duplicate chip", nullptr, "chip main /dev/null", -1,
         "chip 'main' is already defined on line 3"},
        {"PWM channel out of range", "pwm 2 ", "pwm 2 pwmchip0 2", -1, "channel 2 is out of range"},
        {"missing PWM chip", "pwm 2 ", "pwm 2 pwmchip7 0", -1, "no PWM chip "},
        {"no map at all", "", nullptr, 0, "cannot read the pin map: No such file or directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeBoard board;
        ASSERT_TRUE(board.create());
        std::vector<std::string> lines = board.map_lines();
        if (c.drop != nullptr && *c.drop == '\0') {
            ASSERT_EQ(unlink(board.map_path().c_str()), 0);
        } else {
            if (c.drop != nullptr) {
                auto it = std::find_if(lines.begin(), lines.end(),
                                       [&](const std::string &l) { return l.starts_with(c.drop); });
                ASSERT_NE(it, lines.end());
                lines.erase(it);
            }
            if (c.add != nullptr) {
                lines.emplace_back(c.add);
            }
            ASSERT_TRUE(board.write_map(lines));
        }
        Process controller;
        ASSERT_TRUE(controller.start(standin_options(board, 1))) << controller.error();
        EXPECT_EQ(controller.wait_exit(), ExitStatus::exited(1));
        EXPECT_NE(controller.output().find("pin set fail\n"), std::string::npos)
            << controller.output();
        EXPECT_EQ(controller.output().find("INIT OK!!"), std::string::npos);

        std::vector<std::string> errors =
            lines_starting(controller.error_output(), board.map_path());
        ASSERT_EQ(errors.size(), 1u) << controller.error_output();
        std::string where = board.map_path() + ":";
        if (c.line != 0) {
            int line = c.line < 0 ? static_cast<int>(lines.size()) : c.line;
            where += std::to_string(line) + ":";
        }
        EXPECT_TRUE(errors[0].starts_with(where + " ")) << errors[0];
        EXPECT_NE(errors[0].find(c.says), std::string::npos) << errors[0];
        // Nothing was taken or driven.
        for (const std::string &line : board.gpio_log()) {
            EXPECT_FALSE(line.starts_with("request")) << line;
        }
        EXPECT_EQ(board.channel_value(0, "enable"), "0");
    }
}

// The controller's default is the real board: one that finds no pin map
// fails rather than driving the simulated board unnoticed. The simulated
// board, when chosen, says so.
TEST(BoardChoice, DefaultIsTheRealBoardAndTheSimulatedOneSaysSo) {
    struct Case {
        const char *name;
        std::optional<std::string> board;
        ExitStatus status;
        const char *stdout_has;
        const char *stderr_has;
    } cases[] = {
        {"unset", std::nullopt, ExitStatus::exited(1), "pin set fail\n",
         "no-such-map: cannot read the pin map"},
        {"linux", "linux", ExitStatus::exited(1), "pin set fail\n",
         "no-such-map: cannot read the pin map"},
        {"sim", "sim", ExitStatus::exited(0), "motors off\n",
         "board: simulated (BOAT_BOARD=sim); no pin of a real board is driven\n"},
        {"other", "gpio", ExitStatus::exited(2), "", "BOAT_BOARD: 'gpio' is not a board"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Process controller;
        ProcessOptions options;
        options.mode = ProcessOptions::Mode::pipes;
        // --motors-off ends the run on the simulated board at once.
        if (c.board == "sim") {
            options.args = {"--motors-off"};
        }
        options.env = make_env(1, {{"BOAT_BOARD", c.board},
                                   {"BOAT_PIN_MAP", dir.file("no-such-map")},
                                   {"BOAT_SERIAL_DEVICE", dir.file("no-such-tty")}});
        ASSERT_TRUE(controller.start(options)) << controller.error();
        EXPECT_EQ(controller.wait_exit(), c.status);
        EXPECT_NE(controller.output().find(c.stdout_has), std::string::npos) << controller.output();
        EXPECT_NE(controller.error_output().find(c.stderr_has), std::string::npos)
            << controller.error_output();
        if (c.board != "sim") {
            EXPECT_EQ(controller.error_output().find("board: simulated"), std::string::npos);
        }
    }
}

// One controller on the fake board with a broker, for the cases below.
struct Driven : ::testing::Test {
    Broker broker;
    FakeBoard board;
    Process controller;
    std::unique_ptr<MqttClient> operator_app;

    void SetUp() override {
        ASSERT_TRUE(broker_available());
        ASSERT_TRUE(broker.start()) << broker.error();
        ASSERT_TRUE(board.create());
        ProcessOptions options = standin_options(board, broker.port());
        options.mode = ProcessOptions::Mode::pty;
        ASSERT_TRUE(controller.start(options)) << controller.error();
        ASSERT_TRUE(controller.wait_output("Connected to broker")) << controller.output();
        operator_app = std::make_unique<MqttClient>();
        ASSERT_TRUE(operator_app->connect(broker.port()));
    }

    bool both(const char *file, const std::string &value) {
        return board.channel_value(0, file) == value && board.channel_value(1, file) == value;
    }

    // Commands within 4 s of start are dropped: drive until both duties show.
    bool drive() {
        for (int i = 0; i < 300; i++) {
            if (!operator_app->publish(kTopic, kDrive)) {
                return false;
            }
            if (wait_for([&] { return both("duty_cycle", kDrivenNs); }, 50ms)) {
                return true;
            }
        }
        return false;
    }

    bool log_has(const std::string &line) {
        std::vector<std::string> log = board.gpio_log();
        return std::find(log.begin(), log.end(), line) != log.end();
    }
};

TEST_F(Driven, DutyInNanosecondsThenZeroAfterTheWindowAndAtSigterm) {
    // Set-up: the period of divisor 328 and range 1000 at 24 MHz, enabled at duty 0.
    EXPECT_TRUE(both("period", "13666000"));
    EXPECT_TRUE(both("enable", "1"));
    EXPECT_TRUE(both("duty_cycle", "0"));
    for (const char *line : {"request gpiochip0 19 output 0 boat-controller",
                             "request gpiochip0 12 output 0 boat-controller",
                             "request gpiochip0 24 output 0 boat-controller",
                             "request gpiochip0 4 output 0 boat-controller",
                             "request gpiochip0 17 output 0 boat-controller"}) {
        EXPECT_TRUE(log_has(line)) << line;
    }

    ASSERT_TRUE(drive()) << controller.output();
    // leftFront and rightFront: 26 low, 24 high; 5 high, 7 low.
    for (const char *line : {"set gpiochip0 19 1", "set gpiochip0 24 1"}) {
        EXPECT_TRUE(log_has(line)) << line;
    }
    // The dead-man window: no more commands, the duty drops to 0.
    EXPECT_TRUE(wait_for([&] { return both("duty_cycle", "0"); }));

    // Pin commands: a pin in the map is driven, one that is not is skipped.
    ASSERT_TRUE(operator_app->publish(
        kTopic,
        R"({"head":{"message_type":4},"body":{"p_ctrl_req":{"data":[{"pin":40,"val":1},{"pin":3,"val":1}]}}})"));
    EXPECT_TRUE(wait_for([&] { return log_has("set gpiochip1 2 1"); })) << controller.output();
    // The skip line was written before pin 3 was set, but the reader may not have it yet.
    EXPECT_TRUE(controller.wait_output("pin:40 is not in the pin map, skipped\n"))
        << controller.output();

    ASSERT_TRUE(drive()) << controller.output();
    ASSERT_TRUE(controller.signal(SIGTERM));
    EXPECT_EQ(controller.wait_exit(), ExitStatus::killed(SIGTERM));
    EXPECT_TRUE(both("duty_cycle", "0"));
}

// The PWM state belongs to the kernel: after a SIGKILL it goes on driving the
// last duty until --motors-off writes 0.
TEST_F(Driven, SigkillLeavesTheDutyAndMotorsOffClearsIt) {
    ASSERT_TRUE(drive()) << controller.output();
    ASSERT_TRUE(controller.signal(SIGKILL));
    EXPECT_EQ(controller.wait_exit(), ExitStatus::killed(SIGKILL));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(both("duty_cycle", kDrivenNs)) << "nothing in the process can stop it";

    size_t mark = board.gpio_log().size();
    Process off;
    ASSERT_TRUE(off.start(standin_options(board, broker.port(), {"--motors-off"}))) << off.error();
    EXPECT_EQ(off.wait_exit(), ExitStatus::exited(0)) << off.error_output();
    EXPECT_EQ(off.output(), "motors off\n");
    EXPECT_TRUE(both("duty_cycle", "0"));
    EXPECT_TRUE(both("enable", "1"));

    std::vector<std::string> log = board.gpio_log();
    std::vector<std::string> since(log.begin() + static_cast<long>(mark), log.end());
    for (int line : {12, 19, 24, 4}) {
        std::string l = std::to_string(line);
        for (const std::string &want : {"request gpiochip0 " + l + " output 0 boat-controller",
                                        "set gpiochip0 " + l + " 0", "release gpiochip0 " + l}) {
            EXPECT_EQ(std::count(since.begin(), since.end(), want), 1) << want;
        }
    }
    EXPECT_EQ(
        std::count(since.begin(), since.end(), "request gpiochip0 17 output 0 boat-controller"), 0)
        << "only the motors' pins";
    EXPECT_EQ(since.back(), "close gpiochip1");
}

TEST(MotorsOff, SaysWhyWhenItCannot) {
    struct Case {
        const char *name;
        const char *remove; // file of the tree removed before
        bool broken_map;
        const char *says;
    } cases[] = {
        {"period refused", "pwm/pwmchip0/pwm1/period", false, "--motors-off: pin 2: No such file"},
        {"map broken", nullptr, true, "--motors-off: the board cannot be set up"},
        // Line 19 is pin 24's, a direction pin, held by some other process.
        {"direction line held elsewhere", nullptr, false,
         "--motors-off: pin 24: Device or resource busy"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeBoard board;
        ASSERT_TRUE(board.create());
        if (c.remove != nullptr) {
            ASSERT_EQ(unlink(board.dir.file(c.remove).c_str()), 0);
        }
        if (c.broken_map) {
            ASSERT_TRUE(board.write_map({"pin 1 nowhere 1"}));
        }
        if (c.remove == nullptr && !c.broken_map) {
            ASSERT_TRUE(write_text_file(board.dir.file("gpiochip0"), "32 busy 19\n"));
        }
        ASSERT_TRUE(write_text_file(board.channel_file(1, "duty_cycle"), "6149700\n"));
        Process off;
        ASSERT_TRUE(off.start(standin_options(board, 1, {"--motors-off"}))) << off.error();
        EXPECT_EQ(off.wait_exit(), ExitStatus::exited(1));
        EXPECT_NE(off.error_output().find(c.says), std::string::npos) << off.error_output();
        if (!c.broken_map) {
            EXPECT_EQ(board.channel_value(1, "duty_cycle"), "0") << "the duty goes first";
        }
    }
}

} // namespace
