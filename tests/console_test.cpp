// The controller's console on pipes, as a service manager's journal or a pager
// takes it: lines leave when they end, both streams keep their order, and a
// console that nobody reads holds back neither the motors, nor the reports,
// nor the orderly stop.
#include "support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kTopic = "marvoskelta/02";

std::string drive(int val) {
    std::string v = std::to_string(val);
    return R"({"head":{"message_type":3},"body":{"p_ctrl_req":{"data":[{"mode":1,"val":)" + v +
           R"(},{"mode":2,"val":)" + v + "}]}}}";
}

bool is_report(const MqttMessage &m) {
    return m.payload.find("\"ID\":") != std::string::npos;
}

size_t occurrences(const std::string &text, std::string_view needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        n++;
    }
    return n;
}

// Pipes as the program's only console, without stdbuf: each line is there
// while the program runs, not when its buffer fills or it ends.
TEST(Console, LinesReachAPipeAtOnce) {
    TempDir dir;
    Process controller;
    ProcessOptions options;
    options.mode = ProcessOptions::Mode::pipes;
    options.env = make_env(1, {{"BOAT_SIM_TRACE", dir.file("trace")},
                               {"BOAT_SERIAL_DEVICE", dir.file("no-such-tty")}});
    ASSERT_TRUE(controller.start(options)) << controller.error();
    EXPECT_TRUE(controller.wait_output("INIT OK!!\n", 1000ms)) << controller.output();
}

// Both streams into one pipe keep the order in which they were written, as on
// a terminal: the serial port's error comes before the address, the broker's
// after the board is up.
TEST(Console, OnePipeKeepsTheOrderOfBothStreams) {
    TempDir dir;
    Process controller;
    ProcessOptions options;
    options.mode = ProcessOptions::Mode::journal;
    options.env = make_env(1, {{"BOAT_SIM_TRACE", dir.file("trace")},
                               {"BOAT_SERIAL_DEVICE", dir.file("no-such-tty")}});
    ASSERT_TRUE(controller.start(options)) << controller.error();
    ASSERT_TRUE(controller.wait_output("Failed to connect to broker: ")) << controller.output();
    ASSERT_TRUE(controller.wait_output("Thread speed is runing\n")) << controller.output();
    std::string out = controller.output();
    size_t serial = out.find("open serial port: No such file or directory\n");
    size_t ip = out.find("\nip:");
    size_t init = out.find("INIT OK!!\n");
    size_t broker = out.find("Failed to connect to broker: ");
    ASSERT_NE(serial, std::string::npos) << out;
    EXPECT_LT(serial, ip) << out;
    EXPECT_LT(ip, init) << out;
    EXPECT_LT(init, broker) << out;
    EXPECT_EQ(out.rfind('\n', broker) + 1, broker) << "a line of its own:\n" << out;
}

// A console that is read while a flood of commands writes to both streams: the
// queue goes round many times, and every line still comes out whole and in its
// stream's order.
TEST(Console, EveryLineWholeThroughAFlood) {
    ASSERT_TRUE(broker_available()) << "mosquitto is not installed";
    Broker broker;
    ASSERT_TRUE(broker.start()) << broker.error();
    MqttClient observer;
    ASSERT_TRUE(observer.connect(broker.port()));
    TempDir dir;
    Process controller;
    ProcessOptions options;
    options.mode = ProcessOptions::Mode::journal;
    options.env = make_env(broker.port(), {{"BOAT_SIM_TRACE", dir.file("trace")},
                                           {"BOAT_SERIAL_DEVICE", dir.file("no-such-tty")}});
    auto started = Clock::now();
    ASSERT_TRUE(controller.start(options)) << controller.error();
    ASSERT_TRUE(broker.wait_log("Sending SUBACK to device/quendrova2")) << broker.log();
    std::this_thread::sleep_until(started + 5500ms);
    for (int i = 0; i < 2000; i++) {
        ASSERT_TRUE(
            observer.publish(kTopic, i % 10 == 9 ? std::string("{\"head\":") : drive(i % 100)));
    }
    const std::string note = " bytes of output dropped while the console was not read\n";
    // Everything is out, or the console said it dropped some.
    ASSERT_TRUE(controller.wait_until(
        [&](const std::string &out, const std::string &) {
            return (occurrences(out, "gRightPwm:98\n") >= 20 &&
                    occurrences(out, "Error before: [") >= 200) ||
                   out.find(note) != std::string::npos;
        },
        20000ms))
        << controller.output().substr(0, 2000);
    std::string out = controller.output();
    if (out.find(note) != std::string::npos) {
        GTEST_SKIP() << "this machine read the console too slowly to keep up with the flood";
    }
    // The network thread writes both streams, so their order is fixed. The first
    // line may carry a text without a line end from before; compare from the second.
    std::string expected;
    for (int i = 0; i < 2000; i++) {
        if (i % 10 == 9) {
            expected += "Error before: []\n";
            continue;
        }
        std::string v = std::to_string(i % 100);
        expected += "message_type: 3\nmode:1,val:" + v + "\ngLeftPwmPin pin:21 ,gLeftPwm:" + v +
                    "\nmode:2,val:" + v + "\ngRightPwmPin pin:2 ,gRightPwm:" + v + "\n";
    }
    expected = expected.substr(expected.find('\n') + 1);
    size_t from = out.find("mode:1,val:0\n");
    ASSERT_NE(from, std::string::npos) << out.substr(0, 2000);
    std::string got = out.substr(from, expected.size());
    size_t differ = 0;
    while (differ < got.size() && differ < expected.size() && got[differ] == expected[differ]) {
        differ++;
    }
    EXPECT_EQ(differ, expected.size())
        << "first difference at byte " << differ << " of the flood:\n got: \""
        << got.substr(differ > 80 ? differ - 80 : 0, 160) << "\"\nwant: \""
        << expected.substr(differ > 80 ? differ - 80 : 0, 160) << "\"";
}

// ---- A console that nobody reads ----------------------------------------------

class StuckConsole : public testing::TestWithParam<ProcessOptions::Mode> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(broker_available()) << "mosquitto is not installed";
        ASSERT_TRUE(broker.start()) << broker.error();
        ASSERT_TRUE(observer.connect(broker.port()));
        ASSERT_TRUE(observer.subscribe(kTopic));
        ProcessOptions options;
        options.mode = GetParam();
        options.hold_output = true;
        options.env = make_env(broker.port(), {{"BOAT_SIM_TRACE", trace},
                                               {"BOAT_SERIAL_DEVICE", dir.file("no-such-tty")}});
        started = Clock::now();
        ASSERT_TRUE(controller.start(options)) << controller.error();
        ASSERT_TRUE(broker.wait_log("Sending SUBACK to device/quendrova2")) << broker.log();
        // Past the stale window, which ends at most 5 s after start.
        std::this_thread::sleep_until(started + 5500ms);
    }

    // Far more console text (about 100 bytes a command) than the pipe and the
    // controller's queue hold together; every tenth message is no JSON, which
    // the network thread reports on standard error.
    void flood() {
        for (int i = 0; i < 2000; i++) {
            ASSERT_TRUE(
                observer.publish(kTopic, i % 10 == 9 ? std::string("{\"head\":") : drive(50)));
        }
    }

    // A command after the flood still moves the motors, and reports still come.
    void still_in_control() {
        bool moved = false;
        for (int i = 0; i < 100 && !moved; i++) {
            ASSERT_TRUE(observer.publish(kTopic, drive(77)));
            moved = wait_trace(
                trace,
                [](const std::vector<TraceLine> &lines) {
                    return trace_last(lines, 21, "pwm") == 693 &&
                           trace_last(lines, 2, "pwm") == 693;
                },
                100ms);
        }
        EXPECT_TRUE(moved) << "a drive command after the flood was not carried out";
        size_t from = observer.count();
        EXPECT_TRUE(observer.wait_message(is_report, from, 10000ms)) << "no report after the flood";
    }

    TempDir dir;
    std::string trace = dir.file("trace");
    Broker broker;
    MqttClient observer;
    Process controller;
    Clock::time_point started;
};

TEST_P(StuckConsole, CommandsReportsAndTheStopGoOn) {
    flood();
    still_in_control();
    ASSERT_TRUE(controller.signal(SIGTERM));
    EXPECT_EQ(controller.wait_exit(2000ms), ExitStatus::killed(SIGTERM));
    std::vector<TraceLine> lines = read_trace(trace);
    EXPECT_EQ(trace_last(lines, 21, "pwm"), 0);
    EXPECT_EQ(trace_last(lines, 2, "pwm"), 0);
}

// Once the console is read again, one line on standard error tells what was
// lost, and the console goes on from there.
TEST_P(StuckConsole, ConsoleReadAgainSaysWhatWasDropped) {
    flood();
    still_in_control();
    controller.hold_output(false);
    const std::string note = "console: ";
    const std::string tail = " bytes of output dropped while the console was not read\n";
    auto stream = [&] {
        return GetParam() == ProcessOptions::Mode::journal ? controller.output()
                                                           : controller.error_output();
    };
    ASSERT_TRUE(controller.wait_until(
        [&](const std::string &out, const std::string &err) {
            return (GetParam() == ProcessOptions::Mode::journal ? out : err).find(tail) !=
                   std::string::npos;
        },
        10000ms))
        << stream();
    std::string text = stream();
    EXPECT_EQ(occurrences(text, tail), 1u) << text;
    size_t at = text.find(tail);
    size_t start = text.rfind(note, at);
    ASSERT_NE(start, std::string::npos) << text;
    EXPECT_TRUE(start == 0 || text[start - 1] == '\n') << "a line of its own";
    long dropped = std::stol(text.substr(start + note.size(), at - start - note.size()));
    EXPECT_GT(dropped, 0);

    // Later lines come again.
    size_t before = controller.output().size();
    ASSERT_TRUE(observer.publish(kTopic, drive(33)));
    EXPECT_TRUE(controller.wait_until(
        [&](const std::string &out, const std::string &) {
            return out.find("gLeftPwm:33\n", before) != std::string::npos;
        },
        10000ms))
        << controller.output().substr(before);
}

INSTANTIATE_TEST_SUITE_P(Pipes, StuckConsole,
                         testing::Values(ProcessOptions::Mode::pipes,
                                         ProcessOptions::Mode::journal),
                         [](const auto &info) {
                             return info.param == ProcessOptions::Mode::pipes ? "StdoutOnly"
                                                                              : "BothStreams";
                         });

} // namespace

// ---- The journal's priorities ---------------------------------------------------

// Each line's priority, as "<N>" in front of it, where the controller's streams
// are the journal (JOURNAL_STREAM names the pipe), and BOAT_LOG=quiet.
struct JournalCase {
    const char *name;
    bool journal_stream; // JOURNAL_STREAM names the journal pipe
    Env extra;           // more settings, JOURNAL_STREAM of another file
    // Texts and the priority of the line each is on; 0: the line has none.
    std::vector<std::pair<std::string, int>> has;
    std::vector<std::string> lacks; // texts nowhere in the output
};

const std::string kFix = // the last $GNRMC of ublox-neo-m9n_1hz
    "$GNRMC,223845.00,A,3806.63006,N,12237.61538,W,0.018,,110720,,,D,V*07\r\n";
const std::string kPins =
    R"({"head":{"message_type":4},"body":{"p_ctrl_req":{"data":[{"pin":21,"val":1},{"pin":0,"val":1}]}}})";

// What every run below writes, by the priority its line has in the journal.
const std::vector<std::pair<std::string, int>> kEveryRun = {
    {"INIT OK!!\n", 5},
    {"board: simulated (BOAT_BOARD=sim); no pin of a real board is driven\n", 4},
    {"Connected to broker\n", 5},
    {"boat-controller ", 5},
    {"pin:21 is a motor PWM pin, skipped\n", 4},
    {"pin:0 为高电平\n", 5},
};
// What a drive command and a GNSS sentence write, unless quiet.
const std::vector<std::pair<std::string, int>> kEveryCommand = {
    {"mode:1,val:50\n", 6},
    {"gLeftPwmPin pin:21 ,gLeftPwm:50\n", 6},
    {"Latitude: 3806.63006\n", 6},
};

std::vector<std::pair<std::string, int>>
lines_of(std::initializer_list<std::vector<std::pair<std::string, int>>> parts, bool journal) {
    std::vector<std::pair<std::string, int>> all;
    for (const auto &part : parts) {
        for (const auto &[text, priority] : part) {
            all.emplace_back(text, journal ? priority : 0);
        }
    }
    return all;
}

const JournalCase kJournalCases[] = {
    {"Journal", true, {}, lines_of({kEveryRun, kEveryCommand}, true), {}},
    // The priority is left out where the stream is not the journal's, as where
    // a script of the service redirects the controller: the text as written.
    {"AnotherStream",
     false,
     {{"JOURNAL_STREAM", "1:1"}},
     lines_of({kEveryRun, kEveryCommand}, false),
     {"<"}},
    {"NoJournal", false, {}, lines_of({kEveryRun, kEveryCommand}, false), {"<"}},
    // Quiet: the drive commands' and the receiver's lines go; the warnings, the
    // start and the pin that changed stay.
    {"Quiet",
     true,
     {{"BOAT_LOG", "quiet"}},
     lines_of({kEveryRun}, true),
     {"<6>", "message_type", "gLeftPwm", "Latitude", "Time (UTC)", "正在处理过期消息"}},
    {"QuietWithoutJournal",
     false,
     {{"BOAT_LOG", "quiet"}},
     lines_of({kEveryRun}, false),
     {"<", "message_type", "gLeftPwm", "Latitude"}},
};

// In the tests' names: the case's.
void PrintTo(const JournalCase &c, std::ostream *out) {
    *out << c.name;
}

class JournalLines : public testing::TestWithParam<JournalCase> {};

TEST_P(JournalLines, EachLineWithItsPriorityWhereTheStreamIsTheJournal) {
    const JournalCase &c = GetParam();
    ASSERT_TRUE(broker_available()) << "mosquitto is not installed";
    Broker broker;
    ASSERT_TRUE(broker.start()) << broker.error();
    MqttClient observer;
    ASSERT_TRUE(observer.connect(broker.port()));
    PtyPair receiver;
    ASSERT_TRUE(receiver.open()) << receiver.error();
    TempDir dir;
    std::string trace = dir.file("trace");
    Env extra = {{"BOAT_SIM_TRACE", trace}, {"BOAT_SERIAL_DEVICE", receiver.slave_path()}};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    Process controller;
    ProcessOptions options;
    options.mode = ProcessOptions::Mode::journal;
    options.journal_stream = c.journal_stream;
    options.env = make_env(broker.port(), extra);
    ASSERT_TRUE(controller.start(options)) << controller.error();
    ASSERT_TRUE(broker.wait_log("Sending SUBACK to device/quendrova2")) << broker.log();
    ASSERT_TRUE(receiver.write(kFix));
    // Past the stale window: drive until the left motor runs, then the pins.
    bool driven = false;
    for (int i = 0; i < 300 && !driven; i++) {
        ASSERT_TRUE(observer.publish(kTopic, drive(50)));
        driven = wait_trace(
            trace,
            [](const std::vector<TraceLine> &lines) { return trace_last(lines, 21, "pwm") == 450; },
            50ms);
    }
    ASSERT_TRUE(driven) << controller.output();
    // The receiver's sentence is read within a report cycle of 3 s.
    std::this_thread::sleep_for(3500ms);
    ASSERT_TRUE(observer.publish(kTopic, kPins));
    ASSERT_TRUE(wait_trace(trace, [](const std::vector<TraceLine> &lines) {
        return trace_last(lines, 0, "level") == 1;
    })) << controller.output();
    ASSERT_TRUE(controller.wait_output("pin:0 ")) << controller.output();
    ASSERT_TRUE(controller.signal(SIGTERM));
    EXPECT_EQ(controller.wait_exit(), ExitStatus::killed(SIGTERM));

    std::string out = controller.output();
    for (const auto &[text, priority] : c.has) {
        size_t at = out.find(text);
        ASSERT_NE(at, std::string::npos) << "no \"" << text << "\" in:\n" << out;
        // A text without a line end before it (the stale-message note, the
        // serial thread's banner) shares its line, and the priority in front.
        size_t line = out.rfind('\n', at);
        line = line == std::string::npos ? 0 : line + 1;
        std::string head = out.substr(line, 3);
        if (priority == 0) {
            EXPECT_NE(head[0], '<') << out.substr(line, at - line + text.size());
        } else {
            EXPECT_EQ(head, "<" + std::to_string(priority) + ">")
                << out.substr(line, at - line + text.size());
        }
    }
    for (const std::string &text : c.lacks) {
        EXPECT_EQ(out.find(text), std::string::npos) << "\"" << text << "\" in:\n" << out;
    }
    if (c.journal_stream) {
        for (size_t line = 0; line < out.size(); line = out.find('\n', line) + 1) {
            EXPECT_TRUE(out.compare(line, 1, "<") == 0 && out[line + 1] >= '3' &&
                        out[line + 1] <= '7' && out[line + 2] == '>')
                << "a line without its priority: \""
                << out.substr(line, out.find('\n', line) - line) << "\"";
            if (out.find('\n', line) == std::string::npos) {
                break;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, JournalLines, testing::ValuesIn(kJournalCases),
                         [](const auto &info) { return std::string(info.param.name); });

// What stops a start is an error in the journal, wherever it is written: it
// is the line journalctl -p err shows for a service that failed.
TEST(JournalLines, WhatStopsTheStartIsAnError) {
    TempDir dir;
    struct Case {
        Env env;
        ExitStatus status;
        const char *line;
    } cases[] = {
        {{{"BOAT_BROKER_HOTS", "fleet.example"}},
         ExitStatus::exited(2),
         "<3>BOAT_BROKER_HOTS: no such setting; did you mean BOAT_BROKER_HOST?\n"},
        {{{"BOAT_SIM_SETUP_FAIL", "1"}, {"BOAT_SERIAL_DEVICE", dir.file("no-such-tty")}},
         ExitStatus::exited(1),
         "<3>pin set fail\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        Process controller;
        ProcessOptions options;
        options.mode = ProcessOptions::Mode::journal;
        options.journal_stream = true;
        options.env = make_env(1, c.env);
        ASSERT_TRUE(controller.start(options)) << controller.error();
        EXPECT_EQ(controller.wait_exit(), c.status);
        std::string out = controller.output();
        size_t at = out.find(c.line);
        EXPECT_TRUE(at != std::string::npos && (at == 0 || out[at - 1] == '\n')) << out;
    }
}

// One write of several lines (the help is one printf) has a priority in front
// of each of them, not only of the first.
TEST(JournalLines, EachLineOfOneWriteHasItsPriority) {
    Process controller;
    ProcessOptions options;
    options.mode = ProcessOptions::Mode::journal;
    options.journal_stream = true;
    options.args = {"--help"};
    options.env = make_env(1);
    ASSERT_TRUE(controller.start(options)) << controller.error();
    EXPECT_EQ(controller.wait_exit(), ExitStatus::exited(0));
    std::string out = controller.output();
    EXPECT_GT(occurrences(out, "\n"), 20u) << out;
    for (size_t line = 0; line < out.size(); line = out.find('\n', line) + 1) {
        EXPECT_EQ(out.compare(line, 3, "<5>"), 0)
            << "\"" << out.substr(line, out.find('\n', line) - line) << "\"";
    }
}
