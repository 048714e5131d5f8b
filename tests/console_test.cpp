// The controller's console on pipes, as a service manager's journal or a pager
// takes it: lines leave when they end, both streams keep their order, and a
// console that nobody reads holds back neither the motors, nor the reports,
// nor the orderly stop.
#include "support/support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>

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
