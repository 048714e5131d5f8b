// The controller on the Linux board, as a process: pin map errors, the choice
// of board, the duty in a sysfs tree through the real broker, the stop
// signals and --motors-off.
//
// The PWM side is the real backend writing into a PWM class tree that keeps
// the kernel's rules (boat-pwmfs). The GPIO side is the real backend calling a stand-in of the
// libgpiod functions it uses (board/gpiod_standin.cpp), linked into a build of
// the controller for these tests: the kernel of the machines these tests run
// on has no GPIO support (no gpio-sim, no configfs), so no /dev/gpiochipN
// exists for the real library to open.
#include "support/linux_board.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <pwd.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr const char *kStandinController = BOAT_STANDIN_CONTROLLER_PATH;
constexpr const char *kTopic = "marvoskelta/02";
const char kDrive[] =
    R"({"head":{"message_type":3},"body":{"p_ctrl_req":{"data":[{"mode":1,"val":50},{"mode":2,"val":50}]}}})";
// 450 steps of 13 666 ns.
constexpr uint64_t kDrivenNs = 6149700;
constexpr uint64_t kPeriod = 13666000;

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

// What a start that a pin map stops says beside the map's own line, and its
// exit status: a mistake in the map, which only an edit mends (2, which the
// service does not restart), or a board that does not have what the map
// names (1, tried again a few times).
constexpr const char *kMapMistake =
    "board: the pin map has a mistake (above); mend it and start again\n";
void expect_map_mistake(const Process &controller, bool mistake) {
    EXPECT_EQ(controller.error_output().find(kMapMistake) != std::string::npos, mistake)
        << controller.error_output();
    EXPECT_EQ(controller.output().find("pin set fail\n") != std::string::npos, !mistake)
        << controller.output();
}

// Line numbers of FakeBoard's standard map: 2 pwm-root, 3 chip main, 4 chip
// aux, 5 pwm 21, 6 pwm 2, 7 pin 26, 8 pin 24, 10 pin 5, 11 pin 7, 12 pin 0,
// 13 pin 3.
TEST(PinMap, EachMistakeIsOneLineNamingFileAndLineAndItsExitStatus) {
    // A mistake in the map itself, or a chip or channel that is not there.
    constexpr int kMistake = 2;
    constexpr int kMissing = 1;
    struct Case {
        const char *name;
        const char *drop; // first map line starting with this is removed
        const char *add;  // appended to the map
        int line;         // of the error: -1 the added line, 0 none
        const char *says;
        int status = kMistake;
    } cases[] = {
        {"unknown chip", nullptr, "pin 9 side 1", -1, "unknown chip 'side'"},
        {"duplicate pin", nullptr, "pin 26 aux 1", -1, "pin 26 is already mapped on line 7"},
        {"duplicate PWM pin", nullptr, "pwm 2 pwmchip0 0", -1, "pin 2 is already mapped on line 6"},
        {"line out of range", nullptr, "pin 9 aux 8", -1, "gpiochip1 has 8 lines (0 to 7)"},
        {"missing PWM pin", "pwm 2 ", nullptr, 0, "pin 2 (right motor PWM) is missing"},
        {"missing direction pin", "pin 5 ", nullptr, 0, "pin 5 (right motor direction) is missing"},
        {"PWM pin as digital", "pwm 21 ", "pin 21 main 3", -1, "it needs a 'pwm' line, not 'pin'"},
        {"direction pin on a PWM channel", "pin 7 ", "pwm 7 pwmchip0 1", -1,
         "channel 1 of pwmchip0 is already pin 2's ("},
        {"two pins on one line", nullptr, "pin 9 main 12", -1,
         "line 12 of chip main is already pin 26's ("},
        {"one line by name and by number", nullptr, "pin 9 main GPIO12", -1,
         "line 12 of chip main is already pin 26's ("},
        {"a line name the chip lacks", nullptr, "pin 9 main GPIO99", -1,
         "no line named 'GPIO99' on "},
        {"a chip label no chip has", nullptr, "chip side pinctrl-nowhere", -1,
         "no GPIO chip labelled 'pinctrl-nowhere' in /dev", kMissing},
        {"one channel by device and by number", "pwm 2 ", "pwm 2 fe20c000.pwm 0", -1,
         "/pwmchip0/pwm0 is already pin 21's ("},
        {"a PWM device no chip has", "pwm 2 ", "pwm 2 1f00098000.pwm 1", -1,
         "no PWM chip of device '1f00098000.pwm'", kMissing},
        {"a preset that is not there", nullptr, "board no-such-board", -1,
         "no board preset 'no-such-board'"},
        {"bad pin number", nullptr, "pin 9x main 1", -1, "'9x' is not a pin number"},
        {"a signed pin number", nullptr, "pin -0 main 1", -1, "'-0' is not a pin number"},
        {"a plus before a pin number", nullptr, "pin +9 main 1", -1, "'+9' is not a pin number"},
        {"a pin number of nineteen digits", nullptr, "pin 0000000000000000009 main 1", -1,
         "'0000000000000000009' is not a pin number"},
        {"negative line", nullptr, "pin 9 main -1", -1, "'-1' is not a line number"},
        {"bad channel", nullptr, "pwm 9 pwmchip0 one", -1, "'one' is not a channel number"},
        {"bad line name", nullptr, "pin 9 main -GPIO1", -1, "is not a line number or a line name"},
        {"bad clock", nullptr, "pwm-clock 24MHz", -1, "'24MHz' is not a clock in Hz"},
        {"unknown entry", nullptr, "gpio 9 main 1", -1, "unknown entry 'gpio'"},
        {"missing field", nullptr, "pin 9 main", -1, "'pin' takes a pin number, a chip name"},
        {"a flag a pin does not have", nullptr, "pin 9 main 1 active-high", -1,
         "'active-high' is not a flag of a pin: after the line only active-low"},
        {"a flag on a PWM pin", "pwm 2 ", "pwm 2 pwmchip0 1 active-low", -1,
         "'pwm' takes a pin number, a PWM chip and a channel"},
        {"a word after the flag", nullptr, "pin 9 main 1 active-low x", -1, "too many fields"},
        {"chip that is not there", nullptr, "chip gone /nonexistent/gpiochip9", -1,
         "cannot open GPIO chip /nonexistent/gpiochip9: No such file or directory", kMissing},
        {"duplicate chip", nullptr, "chip main /dev/null", -1,
         "chip 'main' is already defined on line 3"},
        {"PWM channel out of range", "pwm 2 ", "pwm 2 pwmchip0 2", -1, "channel 2 is out of range"},
        {"missing PWM chip", "pwm 2 ", "pwm 2 pwmchip7 0", -1, "no PWM chip ", kMissing},
        {"no map at all", "", nullptr, 0, "cannot read the pin map: No such file or directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeBoard board;
        ASSERT_TRUE(board.create() || board.unavailable()) << board.why;
        if (board.unavailable()) {
            GTEST_SKIP() << board.why;
        }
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
        EXPECT_EQ(controller.wait_exit(), ExitStatus::exited(c.status));
        expect_map_mistake(controller, c.status == kMistake);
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
        EXPECT_FALSE(board.channel(0).enabled);
    }
}

// The parser takes up to 136 entries, more than the board keeps of either
// kind (128 digital pins, 8 PWM ones): the entry past that is one mistake,
// said in one line, not a write past the end of the board's table. The chips
// have room for every pin, so nothing else stops the set-up first.
TEST(PinMap, MorePinsOfAKindThanTheBoardKeepsAreOneMistake) {
    struct Case {
        const char *kind;
        const char *chip;
        int added; // to the standard map's 6 digital pins and 2 PWM ones
        int first; // their first line or channel, past the standard map's
        const char *says;
    } cases[] = {
        {"pin", "main", 123, 32, "more than 128 pins"},
        {"pwm", "pwmchip0", 7, 2, "more than 8 PWM pins"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.says);
        FakeBoard board;
        ASSERT_TRUE(board.create({"chip 0 fe20c000.pwm npwm=16 of=/soc/pwm@7e20c000"}) ||
                    board.unavailable())
            << board.why;
        if (board.unavailable()) {
            GTEST_SKIP() << board.why;
        }
        ASSERT_TRUE(board.write_chip(0, standin_chip(256, "pinctrl-test", "GPIO")));
        std::vector<std::string> lines = board.map_lines();
        for (int i = 0; i < c.added; i++) {
            lines.push_back(std::string(c.kind) + " " + std::to_string(1000 + i) + " " + c.chip +
                            " " + std::to_string(c.first + i));
        }
        ASSERT_TRUE(board.write_map(lines));
        for (std::vector<std::string> args : {std::vector<std::string>{}, {"--check-board"}}) {
            Process controller;
            ASSERT_TRUE(controller.start(standin_options(board, 1, args))) << controller.error();
            EXPECT_EQ(controller.wait_exit(), ExitStatus::exited(2));
            std::vector<std::string> errors =
                lines_starting(controller.error_output(), board.map_path());
            ASSERT_EQ(errors.size(), 1u) << controller.error_output();
            EXPECT_EQ(errors[0],
                      board.map_path() + ":" + std::to_string(lines.size()) + ": " + c.says);
        }
        for (const std::string &line : board.gpio_log()) {
            EXPECT_FALSE(line.starts_with("request")) << line;
        }
    }
}

// A GPIO chip or a PWM file that the service's user may not open: the line
// names the group that may (gpio) and how the package's udev rule makes the
// file that group's. The controller runs as nobody when this runs as root,
// which no file mode stops. Refused hardware may be granted a moment later:
// exit status 1, which the service tries again.
TEST(BoardAccess, AChipOrChannelRefusedNamesTheGroupAndTheUdevRule) {
    bool as_nobody = geteuid() == 0;
    struct passwd *self = getpwuid(as_nobody ? 65534 : geteuid());
    ASSERT_NE(self, nullptr);
    std::string user = self->pw_name;
    struct Case {
        const char *name;
        bool chip_refused; // gpiochip0 for root alone
        bool exported;     // channel 0 exported before, its files root's
        const char *says;  // after "Permission denied; it is the group G's: "
    } cases[] = {
        {"GPIO chip", true, false,
         "the package's udev rule (60-boat-controller.rules) gives the GPIO chips to the group "
         "gpio: sudo udevadm trigger --subsystem-match=gpio, or a reboot"},
        {"PWM export", false, false,
         "the package's udev rule (60-boat-controller.rules) gives the PWM chips' export to the "
         "group gpio: sudo udevadm trigger --subsystem-match=pwm --action=add, or a reboot"},
        {"PWM channel exported before", false, true,
         "the package's udev rule (60-boat-controller.rules) gives a channel's files to the group "
         "gpio as it is exported, and this one was exported before: echo 0 | sudo tee "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeBoard board;
        ASSERT_TRUE(board.create({}, true) || board.unavailable()) << board.why;
        if (board.unavailable()) {
            GTEST_SKIP() << board.why;
        }
        std::string chip = board.dir.file("gpiochip0");
        ASSERT_EQ(chmod(chip.c_str(), c.chip_refused ? (as_nobody ? 0600 : 0) : 0644), 0);
        if (c.exported) {
            ASSERT_EQ(board.pwm.write("pwmchip0/export", "0"), 0);
            ASSERT_TRUE(wait_for([&] { return board.channel(0).exported; }));
            // As udev shows it a moment after the export.
            std::this_thread::sleep_for(200ms);
        }
        ProcessOptions options = standin_options(board, 1);
        if (as_nobody) {
            options.args = {"--reuid=65534", "--regid=65534", "--clear-groups", options.program};
            options.program = "/usr/bin/setpriv";
        }
        Process controller;
        ASSERT_TRUE(controller.start(options)) << controller.error();
        EXPECT_EQ(controller.wait_exit(), ExitStatus::exited(1)) << controller.error_output();
        std::string err = controller.error_output();
        EXPECT_NE(err.find(": Permission denied; it is the group "), std::string::npos) << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        if (c.chip_refused) {
            EXPECT_NE(err.find("cannot open GPIO chip " + chip + ": Permission denied"),
                      std::string::npos)
                << err;
        }
        // Not in the group: how to join it too.
        EXPECT_NE(err.find("; and " + user + " is not in the group gpio: sudo usermod -aG gpio " +
                           user + ", then log in again"),
                  std::string::npos)
            << err;
        EXPECT_FALSE(board.channel(1).enabled);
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
        {"unset", std::nullopt, ExitStatus::exited(2), "", "no-such-map: cannot read the pin map"},
        {"linux", "linux", ExitStatus::exited(2), "", "no-such-map: cannot read the pin map"},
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

// A pin map that is no regular file, or too big for one, is refused at once:
// a FIFO would hold the start for good, /dev/zero never end.
TEST(PinMap, NoRegularFileOrAHugeOneIsRefusedAtOnce) {
    TempDir dir;
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    std::string huge = dir.file("huge");
    ASSERT_TRUE(write_text_file(huge, std::string(200000, '#')));
    struct Case {
        const char *name;
        std::string path;
        const char *says;
    } cases[] = {
        {"a FIFO", fifo, "must be a regular file, not a FIFO"},
        {"/dev/zero", "/dev/zero", "must be a regular file, not a character device"},
        {"a directory", dir.path(), "must be a regular file, not a directory"},
        {"a huge file", huge, "is larger than 65536 bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Process controller;
        ProcessOptions options;
        options.program = kStandinController;
        options.mode = ProcessOptions::Mode::pipes;
        options.env = make_env(1, {{"BOAT_BOARD", "linux"},
                                   {"BOAT_PIN_MAP", c.path},
                                   {"BOAT_SERIAL_DEVICE", dir.file("no-such-tty")}});
        ASSERT_TRUE(controller.start(options)) << controller.error();
        EXPECT_EQ(controller.wait_exit(), ExitStatus::exited(2));
        expect_map_mistake(controller, true);
        std::vector<std::string> errors = lines_starting(controller.error_output(), c.path + ":");
        ASSERT_EQ(errors.size(), 1u) << controller.error_output();
        EXPECT_NE(errors[0].find(c.says), std::string::npos) << errors[0];
    }
}

// The packaged pin map names no board: a fresh install says which file to
// edit and drives nothing; a board line picks a preset.
TEST(PinMap, TheShippedMapNamesNoBoardAndAPresetIsChosenByName) {
    TempDir dir;
    Process controller;
    ProcessOptions options;
    options.program = kStandinController;
    options.mode = ProcessOptions::Mode::pipes;
    std::string shipped = std::string(BOAT_SOURCE_DIR) + "/board/pins.conf.example";
    options.env = make_env(1, {{"BOAT_BOARD", "linux"},
                               {"BOAT_PIN_MAP", shipped},
                               {"BOAT_SERIAL_DEVICE", dir.file("no-such-tty")}});
    ASSERT_TRUE(controller.start(options)) << controller.error();
    // As installed: a mistake that no restart mends.
    EXPECT_EQ(controller.wait_exit(), ExitStatus::exited(2));
    expect_map_mistake(controller, true);
    std::vector<std::string> errors = lines_starting(controller.error_output(), shipped + ": ");
    ASSERT_EQ(errors.size(), 1u) << controller.error_output();
    EXPECT_NE(errors[0].find("names no board"), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("board rpi5"), std::string::npos) << errors[0];

    // Each preset on a tree of its board (its chips' labels and lines' names,
    // its PWM chips' devices): every pin can be taken, and --motors-off brings
    // its channels up. The map takes the preset and points it at the tree.
    struct Preset {
        const char *name;
        std::vector<std::string> pwm_table;
        std::vector<std::pair<int, std::string>> chips; // gpiochipN: its label
        std::vector<std::pair<int, int>> channels;      // the motors' (pwmchip, channel)
    } presets[] = {
        {"rpi4",
         {"chip 0 fe20c000.pwm npwm=2 of=/soc/pwm@7e20c000"},
         {{0, "pinctrl-bcm2711"}},
         {{0, 0}, {0, 1}}},
        {"rpi5",
         {"chip 0 1f00098000.pwm npwm=4 of=/axi/pcie@120000/rp1/pwm@98000",
          "chip 2 1f0009c000.pwm npwm=4"},
         {{4, "pinctrl-rp1"}, {0, "gpio-brcmstb@107d508500"}},
         {{0, 2}, {0, 3}}},
        {"rock5b",
         {"chip 0 fd8b0010.pwm npwm=1", "chip 1 fd8b0020.pwm npwm=1", "chip 2 fd8b0030.pwm npwm=1"},
         {{3, "gpio3"}, {4, "gpio4"}, {0, "gpio0"}},
         {{1, 0}, {2, 0}}},
    };
    for (const Preset &preset : presets) {
        SCOPED_TRACE(preset.name);
        FakeBoard board;
        ASSERT_TRUE(board.create(preset.pwm_table) || board.unavailable()) << board.why;
        if (board.unavailable()) {
            GTEST_SKIP() << board.why;
        }
        for (const auto &[n, label] : preset.chips) {
            ASSERT_TRUE(board.write_chip(n, standin_chip(32, label, "GPIO")));
        }
        std::string path = std::string(BOAT_SOURCE_DIR) + "/board/boards/" + preset.name + ".conf";
        ASSERT_TRUE(board.write_map(
            {"board " + path, "gpio-dir " + board.dir.path(), "pwm-root " + board.pwm_root()}));
        Process check;
        ASSERT_TRUE(check.start(standin_options(board, 1, {"--check-board"}))) << check.error();
        EXPECT_EQ(check.wait_exit(), ExitStatus::exited(0))
            << check.output() << check.error_output();
        EXPECT_NE(check.output().find("board: every pin can be taken\n"), std::string::npos)
            << check.output();
        Process off;
        ASSERT_TRUE(off.start(standin_options(board, 1, {"--motors-off"}))) << off.error();
        EXPECT_EQ(off.wait_exit(), ExitStatus::exited(0)) << off.error_output();
        for (const auto &[chip, channel] : preset.channels) {
            PwmChannelState s = board.pwm.state(chip, channel).value_or(PwmChannelState{});
            EXPECT_TRUE(s.exported && s.enabled && !s.inversed && s.duty_cycle == 0 &&
                        s.period == kPeriod)
                << "pwmchip" << chip << " channel " << channel;
        }
        // A start says which board, preset and map it runs on.
        Process start;
        ASSERT_TRUE(start.start(standin_options(board, 1))) << start.error();
        std::string says = ": board linux (preset " + path + ", pin map " + board.map_path() + ");";
        EXPECT_TRUE(start.wait_output(says)) << start.output() << start.error_output();
        EXPECT_EQ(start.stop(), ExitStatus::killed(SIGTERM));
    }
}

// One controller on the fake board with a broker, for the cases below.
struct Driven : ::testing::Test {
    Broker broker;
    FakeBoard board;
    std::vector<std::string> table; // boat-pwmfs's, before SetUp
    Process controller;
    std::unique_ptr<MqttClient> operator_app;

    void SetUp() override {
        ASSERT_TRUE(broker_available());
        ASSERT_TRUE(broker.start()) << broker.error();
        ASSERT_TRUE(board.create(table) || board.unavailable()) << board.why;
        if (board.unavailable()) {
            GTEST_SKIP() << board.why;
        }
        ProcessOptions options = standin_options(board, broker.port());
        options.mode = ProcessOptions::Mode::pty;
        ASSERT_TRUE(controller.start(options)) << controller.error();
        ASSERT_TRUE(controller.wait_output("Connected to broker")) << controller.output();
        operator_app = std::make_unique<MqttClient>();
        ASSERT_TRUE(operator_app->connect(broker.port()));
    }

    bool both_duty(uint64_t ns) {
        return board.channel(0).duty_cycle == ns && board.channel(1).duty_cycle == ns;
    }

    void TestBody() override {}

    // Commands within 4 s of start are dropped: drive until both duties show.
    bool drive() {
        for (int i = 0; i < 300; i++) {
            if (!operator_app->publish(kTopic, kDrive)) {
                return false;
            }
            if (wait_for([&] { return both_duty(kDrivenNs); }, 50ms)) {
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
    for (int channel : {0, 1}) {
        PwmChannelState s = board.channel(channel);
        EXPECT_EQ(s.period, kPeriod);
        EXPECT_TRUE(s.enabled);
        EXPECT_FALSE(s.inversed);
        EXPECT_EQ(s.duty_cycle, 0u);
    }
    for (const char *line : {"request gpiochip0 12,19 output 0,0 boat-controller",
                             "request gpiochip0 24,4 output 0,0 boat-controller",
                             "request gpiochip0 17 output 0 boat-controller"}) {
        EXPECT_TRUE(log_has(line)) << line;
    }

    ASSERT_TRUE(drive()) << controller.output();
    // leftFront and rightFront: 26 low, 24 high; 5 high, 7 low; each motor in one call.
    for (const char *line : {"set gpiochip0 12,19 0,1", "set gpiochip0 24,4 1,0"}) {
        EXPECT_TRUE(log_has(line)) << line;
    }
    // The dead-man window: no more commands, the duty drops to 0.
    EXPECT_TRUE(wait_for([&] { return both_duty(0); }));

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
    EXPECT_TRUE(both_duty(0));
}

// A duty something else writes on a stopped motor's channel goes again: at
// the idle keeper's next beat, and at the stop even when the keeper's last
// write was 0.
TEST_F(Driven, AnOutsideDutyOnAStoppedMotorIsBackToZeroWhileIdleAndAtSigterm) {
    ASSERT_EQ(board.write_channel(0, "duty_cycle", "9000000\n"), 0);
    EXPECT_TRUE(wait_for([&] { return board.channel(0).duty_cycle == 0; }, 5000ms))
        << "still " << board.channel(0).duty_cycle;
    ASSERT_EQ(board.write_channel(1, "duty_cycle", "9000000\n"), 0);
    ASSERT_TRUE(controller.signal(SIGTERM));
    EXPECT_EQ(controller.wait_exit(), ExitStatus::killed(SIGTERM));
    EXPECT_TRUE(both_duty(0)) << board.channel(1).duty_cycle;
}

// Something inverses a channel's polarity under the running controller (6.1
// takes it on an enabled channel: the keeper's 0 is then full power). Driven,
// the keeper's next write finds it, within one window; idle, the beat, within
// about a second. It is put at no output, said in one line, and the
// controller stops with exit 1 rather than run on with one motor, the other
// one at 0.
TEST(DrivenFault, AChannelInversedWhileRunningStopsTheControllerWithExitOne) {
    struct Case {
        const char *name;
        int channel;
        bool driven;
        std::vector<std::pair<const char *, const char *>> flip;
    } cases[] = {
        {"left, driven, inversed as it runs", 0, true, {{"polarity", "inversed"}}},
        {"right, idle, disabled, inversed and enabled again",
         1,
         false,
         {{"enable", "0"}, {"polarity", "inversed"}, {"enable", "1"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Driven run;
        run.SetUp();
        if (run.board.unavailable() || ::testing::Test::HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(run.drive()) << run.controller.output();
        if (!c.driven) {
            ASSERT_TRUE(wait_for([&] { return run.both_duty(0); }));
        }
        for (const auto &[file, text] : c.flip) {
            ASSERT_EQ(run.board.write_channel(c.channel, file, text), 0) << file << " " << text;
        }
        const PwmChannelState off{true, false, kPeriod, kPeriod, true, true};
        // Commands every 50 ms keep the driven window open while it is looked at.
        EXPECT_TRUE(wait_for(
            [&] {
                if (c.driven) {
                    EXPECT_TRUE(run.operator_app->publish(kTopic, kDrive));
                }
                return run.controller.status() != ExitStatus{};
            },
            5000ms));
        EXPECT_EQ(run.controller.wait_exit(), ExitStatus::exited(1)) << run.controller.output();
        EXPECT_EQ(run.board.channel(c.channel), off);
        EXPECT_EQ(run.board.channel(1 - c.channel),
                  (PwmChannelState{true, false, kPeriod, 0, false, true}));
        std::vector<std::string> said =
            lines_starting(run.controller.output(), run.board.map_path() + ":");
        ASSERT_EQ(said.size(), 1u) << run.controller.output();
        EXPECT_TRUE(said[0].starts_with(run.board.map_path() +
                                        (c.channel == 0 ? ":5: pin 21" : ":6: pin 2") +
                                        " (channel " + std::to_string(c.channel) + " of "))
            << said[0];
        EXPECT_NE(said[0].find("polarity reads 'inversed' while running"), std::string::npos)
            << said[0];
        EXPECT_TRUE(said[0].ends_with("; the controller stops")) << said[0];
    }
}

// Another program unexports a channel while its motor is driven (6.1 keeps
// it at the last duty): the keeper's next write exports it again and puts it
// at 0, with one line, and the boat drives on on it. One that cannot be
// exported again stops the controller (exit 1); --motors-off, which the
// service's stop hook runs then, says so too.
TEST(DrivenFault, AChannelUnexportedWhileDrivenIsExportedAgainOrTheControllerStops) {
    struct Case {
        const char *name;
        const char *table;
        bool reached;
    } cases[] = {
        {"exported again", "channel 0 0 fresh", true},
        {"its driver refuses the export", "channel 0 0 good fail=export:EIO", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Driven run;
        run.table = {c.table};
        run.SetUp();
        if (run.board.unavailable() || ::testing::Test::HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(run.drive()) << run.controller.output();
        ASSERT_EQ(run.board.pwm.write("pwmchip0/unexport", "0"), 0);
        if (c.reached) {
            EXPECT_TRUE(wait_for([&] { return run.board.channel(0).exported; }, 5000ms));
            ASSERT_TRUE(run.drive()) << "driven again: " << run.board.channel(0);
            EXPECT_TRUE(wait_for([&] { return run.both_duty(0); })) << "the window still ends";
            ASSERT_TRUE(run.controller.signal(SIGTERM));
            EXPECT_EQ(run.controller.wait_exit(), ExitStatus::killed(SIGTERM));
        } else {
            EXPECT_TRUE(wait_for([&] { return run.controller.status() != ExitStatus{}; }, 5000ms));
            EXPECT_EQ(run.controller.wait_exit(), ExitStatus::exited(1));
            EXPECT_EQ(run.board.channel(0).duty_cycle, kDrivenNs) << "out of reach, as on 6.1";
            Process off;
            ASSERT_TRUE(off.start(standin_options(run.board, 1, {"--motors-off"}))) << off.error();
            EXPECT_EQ(off.wait_exit(), ExitStatus::exited(1)) << off.error_output();
            EXPECT_NE(off.error_output().find("cannot export it: Input/output error"),
                      std::string::npos)
                << off.error_output();
        }
        EXPECT_EQ(run.board.channel(1).duty_cycle, 0u);
        std::vector<std::string> said =
            lines_starting(run.controller.output(), run.board.map_path() + ":");
        ASSERT_EQ(said.size(), 1u) << run.controller.output();
        EXPECT_TRUE(said[0].starts_with(run.board.map_path() + ":5: pin 21 (channel 0 of "))
            << said[0];
        EXPECT_NE(said[0].find(c.reached ? ": unexported by another program (No such device): "
                                           "exported again and set to duty_cycle 0"
                                         : ", and cannot be exported again (Input/output error)"),
                  std::string::npos)
            << said[0];
    }
}

// Another program doubles a driven channel's period (half the thrust): put
// back within about a second, with one line, at the driven duty again.
TEST_F(Driven, APeriodChangedWhileDrivenIsPutBack) {
    ASSERT_TRUE(drive()) << controller.output();
    ASSERT_EQ(board.write_channel(0, "period", "27332000"), 0);
    EXPECT_TRUE(wait_for(
        [&] {
            EXPECT_TRUE(operator_app->publish(kTopic, kDrive));
            return board.channel(0).period == kPeriod;
        },
        5000ms))
        << board.channel(0);
    EXPECT_TRUE(drive());
    ASSERT_TRUE(controller.signal(SIGTERM));
    EXPECT_EQ(controller.wait_exit(), ExitStatus::killed(SIGTERM));
    std::vector<std::string> said = lines_starting(controller.output(), board.map_path() + ":");
    ASSERT_EQ(said.size(), 1u) << controller.output();
    EXPECT_TRUE(
        said[0].ends_with(": period reads 27332000 ns, not 13666000 (another program?): set back"))
        << said[0];
}

// A driver that starts refusing duty writes while a motor is driven: said
// once; when the window ends and its 0 is refused too, the channel is
// disabled and the controller stops with exit 1, the other motor at 0.
TEST_F(Driven, AMotorThatCannotBeDrivenToZeroStopsTheController) {
    ASSERT_TRUE(drive()) << controller.output();
    ASSERT_EQ(board.pwm.control("channel 0 0 fail=duty_cycle:EIO"), 0);
    const char kFaster[] =
        R"({"head":{"message_type":3},"body":{"p_ctrl_req":{"data":[{"mode":1,"val":60},{"mode":2,"val":60}]}}})";
    for (int i = 0; i < 5; i++) {
        ASSERT_TRUE(operator_app->publish(kTopic, kFaster));
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(wait_for([&] { return controller.status() != ExitStatus{}; }, 5000ms));
    EXPECT_EQ(controller.wait_exit(), ExitStatus::exited(1)) << controller.output();
    EXPECT_FALSE(board.channel(0).enabled) << "disabled at normal polarity: no output";
    EXPECT_EQ(board.channel(1).duty_cycle, 0u);
    std::vector<std::string> said = lines_starting(controller.output(), board.map_path() + ":");
    ASSERT_EQ(said.size(), 2u) << controller.output();
    EXPECT_TRUE(said[0].ends_with(": duty_cycle 7379640 refused while running: Input/output error"))
        << said[0];
    EXPECT_TRUE(said[1].ends_with(": duty_cycle 0 refused while running: Input/output error: "
                                  "disabled; the controller stops"))
        << said[1];
}

// Inversed while driven and stopped at once, by a stop signal or a crash,
// before any keeper has looked: the stop's own look leaves it at no output.
struct DrivenStop : Driven, ::testing::WithParamInterface<int> {
    void SetUp() override {
        // The crash signals dump core by default: not from a test.
        struct rlimit no_core = {0, 0};
        ASSERT_EQ(setrlimit(RLIMIT_CORE, &no_core), 0);
        Driven::SetUp();
    }
};

TEST_P(DrivenStop, AChannelInversedJustBeforeTheEndIsLeftAtNoOutput) {
    int sig = GetParam();
    ASSERT_TRUE(drive()) << controller.output();
    for (auto [file, text] :
         {std::pair{"enable", "0"}, {"polarity", "inversed"}, {"enable", "1"}}) {
        ASSERT_EQ(board.write_channel(0, file, text), 0) << file << " " << text;
    }
    ASSERT_TRUE(controller.signal(sig));
    // Found by the stop (or by a keeper just before it): a fault of the
    // board, exit 1; a crash still ends by its signal, unless the keeper's
    // stop came first.
    ExitStatus status = controller.wait_exit();
    if (sig == SIGTERM) {
        EXPECT_EQ(status, ExitStatus::exited(1)) << controller.output();
    } else {
        EXPECT_TRUE(status == ExitStatus::killed(sig) || status == ExitStatus::exited(1))
            << status << controller.output();
    }
    EXPECT_EQ(board.channel(0), (PwmChannelState{true, false, kPeriod, kPeriod, true, true}));
    EXPECT_EQ(board.channel(1), (PwmChannelState{true, false, kPeriod, 0, false, true}));
    std::vector<std::string> said = lines_starting(controller.output(), board.map_path() + ":");
    ASSERT_EQ(said.size(), 1u) << controller.output();
    EXPECT_TRUE(said[0].starts_with(board.map_path() + ":5: pin 21 (channel 0 of ")) << said[0];
    EXPECT_NE(said[0].find("polarity reads 'inversed'"), std::string::npos) << said[0];
}

INSTANTIATE_TEST_SUITE_P(Signals, DrivenStop, ::testing::Values(SIGTERM, SIGSEGV),
                         [](const auto &info) { return std::string(sigabbrev_np(info.param)); });

// The PWM state belongs to the kernel: after a SIGKILL it goes on driving the
// last duty until --motors-off writes 0, also on a channel another program
// unexported meanwhile (6.1 keeps it driving).
TEST_F(Driven, SigkillLeavesTheDutyAndMotorsOffClearsIt) {
    ASSERT_TRUE(drive()) << controller.output();
    ASSERT_TRUE(controller.signal(SIGKILL));
    EXPECT_EQ(controller.wait_exit(), ExitStatus::killed(SIGKILL));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(both_duty(kDrivenNs)) << "nothing in the process can stop it";
    ASSERT_EQ(board.pwm.write("pwmchip0/unexport", "1"), 0);
    ASSERT_EQ(board.channel(1).duty_cycle, kDrivenNs);

    size_t mark = board.gpio_log().size();
    Process off;
    ASSERT_TRUE(off.start(standin_options(board, broker.port(), {"--motors-off"}))) << off.error();
    EXPECT_EQ(off.wait_exit(), ExitStatus::exited(0)) << off.error_output();
    EXPECT_EQ(off.output(), "motors off\n");
    EXPECT_TRUE(both_duty(0));
    EXPECT_TRUE(board.channel(0).enabled && board.channel(1).enabled);

    std::vector<std::string> log = board.gpio_log();
    std::vector<std::string> since(log.begin() + static_cast<long>(mark), log.end());
    for (const char *want :
         {"request gpiochip0 12,19 output 0,0 boat-controller", "release gpiochip0 12,19",
          "request gpiochip0 24,4 output 0,0 boat-controller", "release gpiochip0 24,4"}) {
        EXPECT_EQ(std::count(since.begin(), since.end(), want), 1) << want;
    }
    EXPECT_EQ(
        std::count(since.begin(), since.end(), "request gpiochip0 17 output 0 boat-controller"), 0)
        << "only the motors' pins";
    EXPECT_EQ(since.back(), "close gpiochip1");
}

// Every motor pin or none: the start ends, before any thread or READY=1, when
// a motor pin cannot be had, naming the entry; a channel in a state that
// would run the motor at duty 0 is never enabled that way.
TEST(StartAndMotorsOff, EveryMotorPinOrNothingAndDutyZeroMeansNoPower) {
    struct Case {
        const char *name;
        const char *table;      // channel line of pwmchip0, nullptr for fresh ones
        const char *chip0_used; // a line of gpiochip0 another program holds
        bool starts;
        int motors_off; // its exit status
        const char *says;
        uint64_t duty0_after; // channel 0's duty after --motors-off
    } cases[] = {
        {"fresh channels come up", nullptr, nullptr, true, 0, nullptr, 0},
        {"a previous run's channels", "channel 0 0 good", nullptr, true, 0, nullptr, 0},
        {"another user's running channel is stopped", "channel 0 0 running", nullptr, true, 0,
         nullptr, 0},
        {"inversed but disabled: set normal", "channel 0 0 inversed", nullptr, true, 0, nullptr, 0},
        {"inversed and enabled: refused at duty = period", "channel 0 0 inversed enable=1 duty=0",
         nullptr, false, 1, ":5: pin 21 (channel 0 of ", kPeriod},
        {"a kernel driver holds a channel", "channel 0 1 claimed", nullptr, false, 1,
         "a kernel driver holds the channel", 0},
        {"a direction line is held", nullptr, "used 19 other-app\n", false, 1,
         ":8: pin 24 (left motor direction): cannot take line 19", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeBoard board;
        std::vector<std::string> table;
        if (c.table != nullptr) {
            table.emplace_back(c.table);
        }
        ASSERT_TRUE(board.create(table) || board.unavailable()) << board.why;
        if (board.unavailable()) {
            GTEST_SKIP() << board.why;
        }
        if (c.chip0_used != nullptr) {
            ASSERT_TRUE(
                board.write_chip(0, standin_chip(32, "pinctrl-test", "GPIO", c.chip0_used)));
        }
        Process controller;
        ASSERT_TRUE(controller.start(standin_options(board, 1))) << controller.error();
        if (c.starts) {
            EXPECT_TRUE(controller.wait_output("Thread speed is runing")) << controller.output();
            EXPECT_EQ(controller.error_output().find(board.map_path()), std::string::npos)
                << controller.error_output();
            ASSERT_TRUE(controller.signal(SIGTERM));
            EXPECT_EQ(controller.wait_exit(), ExitStatus::killed(SIGTERM));
        } else {
            EXPECT_EQ(controller.wait_exit(), ExitStatus::exited(1)) << controller.output();
            EXPECT_NE(controller.output().find("pin set fail\n"), std::string::npos);
            EXPECT_EQ(controller.output().find("Thread speed is runing"), std::string::npos)
                << "no thread, so no READY=1";
            std::vector<std::string> errors =
                lines_starting(controller.error_output(), board.map_path() + ":");
            ASSERT_EQ(errors.size(), 1u) << controller.error_output();
            EXPECT_NE(errors[0].find(c.says), std::string::npos) << errors[0];
        }
        for (int channel : {0, 1}) {
            PwmChannelState s = board.channel(channel);
            bool powered = s.enabled && (s.inversed ? s.duty_cycle < s.period : s.duty_cycle > 0);
            EXPECT_FALSE(powered) << channel << " after the start";
        }
        if (c.chip0_used != nullptr) {
            // The lines first: a start that cannot have them writes no channel
            // (it might be another controller's, driving).
            for (const std::string &w : board.pwm_writes()) {
                EXPECT_TRUE(w.starts_with("pwmchip0/export ")) << "a channel written: " << w;
            }
        }

        Process off;
        ASSERT_TRUE(off.start(standin_options(board, 1, {"--motors-off"}))) << off.error();
        EXPECT_EQ(off.wait_exit(), ExitStatus::exited(c.motors_off)) << off.error_output();
        if (c.motors_off == 0) {
            EXPECT_EQ(off.output(), "motors off\n");
            for (int channel : {0, 1}) {
                PwmChannelState s = board.channel(channel);
                EXPECT_EQ(s.duty_cycle, 0u) << channel;
                EXPECT_FALSE(s.inversed) << channel;
            }
        } else {
            EXPECT_NE(off.error_output().find(c.says), std::string::npos) << off.error_output();
            EXPECT_EQ(board.channel(0).duty_cycle, c.duty0_after);
        }
    }
}

// --motors-off after a SIGKILL, on a channel still driven whose driver
// refuses duty 0: disabled instead (at normal polarity the pin then rests
// low), and the run fails with one line naming the entry; the other channel
// comes up at 0 all the same.
TEST(StartAndMotorsOff, AChannelThatRefusesDutyZeroIsDisabledAndTheRunFailsNamingIt) {
    struct Case {
        const char *name;
        const char *table;
        const char *says;
        bool enabled_after;
    } cases[] = {
        {"duty 0 refused", "channel 0 0 running fail=duty_cycle:EIO",
         "duty_cycle 0 refused: Input/output error; disabled instead", false},
        {"duty 0 and disabling refused", "channel 0 0 running fail=duty_cycle:EIO fail=enable:EIO",
         "duty_cycle 0 refused: Input/output error; disabling it failed too", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeBoard board;
        ASSERT_TRUE(board.create({c.table}) || board.unavailable()) << board.why;
        if (board.unavailable()) {
            GTEST_SKIP() << board.why;
        }
        Process off;
        ASSERT_TRUE(off.start(standin_options(board, 1, {"--motors-off"}))) << off.error();
        EXPECT_EQ(off.wait_exit(), ExitStatus::exited(1)) << off.error_output();
        EXPECT_EQ(off.output(), "");
        // The entry's line, then --motors-off's own summary.
        std::vector<std::string> said = lines_of(off.error_output());
        ASSERT_EQ(said.size(), 2u) << off.error_output();
        EXPECT_TRUE(said[0].starts_with(board.map_path() + ":5: pin 21 (channel 0 of ")) << said[0];
        EXPECT_NE(said[0].find(c.says), std::string::npos) << said[0];
        EXPECT_EQ(said[1], "--motors-off: pin 21: Input/output error");
        PwmChannelState s = board.channel(0);
        EXPECT_EQ(s.enabled, c.enabled_after) << s;
        EXPECT_FALSE(s.inversed);
        EXPECT_EQ(board.channel(1), (PwmChannelState{true, false, kPeriod, 0, false, true}));
    }
}

TEST(CheckBoard, SaysWhatEachPinIsAndWhetherItCanBeTakenChangingNothing) {
    FakeBoard board;
    ASSERT_TRUE(board.create({"channel 0 1 good"}) || board.unavailable()) << board.why;
    if (board.unavailable()) {
        GTEST_SKIP() << board.why;
    }
    ASSERT_TRUE(
        board.write_chip(0, standin_chip(32, "pinctrl-test", "GPIO", "used 4 other-app\n")));
    std::vector<std::string> lines = board.map_lines();
    std::replace(lines.begin(), lines.end(), std::string("pin 26 main 12"),
                 std::string("pin 26 main 12 active-low"));
    ASSERT_TRUE(board.write_map(lines));
    Process check;
    ASSERT_TRUE(check.start(standin_options(board, 1, {"--check-board"}))) << check.error();
    EXPECT_EQ(check.wait_exit(), ExitStatus::exited(1)) << check.error_output();
    std::string out = check.output();
    std::string at = board.map_path() + ":";
    for (const std::string &want : {
             "pin 26 (left motor direction, " + at + "7): " + board.dir.file("gpiochip0") +
                 " [pinctrl-test] line 12 \"GPIO12\", consumer none, active-low: can be taken\n",
             "pin 7 (right motor direction, " + at + "11): " + board.dir.file("gpiochip0") +
                 " [pinctrl-test] line 4 \"GPIO4\", consumer \"other-app\": cannot be taken: in "
                 "use\n",
             "pin 3 (pin command, " + at + "13): " + board.dir.file("gpiochip1") +
                 " [aux-expander] line 2 \"\", consumer none: can be taken\n",
             "pwm 21 (left motor PWM, " + at + "5): " + board.pwm_root() +
                 "/pwmchip0 [fe20c000.pwm /soc/pwm@7e20c000] npwm 2 channel 0, not exported",
             "pwm 2 (right motor PWM, " + at + "6): " + board.pwm_root() +
                 "/pwmchip0 [fe20c000.pwm /soc/pwm@7e20c000] npwm 2 channel 1, exported: period "
                 "13666000, duty_cycle 0, polarity normal, enable 1: can be taken\n",
             std::string("board: 1 pin cannot be taken\n"),
         }) {
        EXPECT_NE(out.find(want), std::string::npos) << want << "\nin:\n" << out;
    }
    EXPECT_TRUE(board.pwm_writes().empty()) << "nothing written";
    for (const std::string &line : board.gpio_log()) {
        EXPECT_FALSE(line.starts_with("request")) << line;
    }
    EXPECT_FALSE(board.channel(0).exported);
}

} // namespace
