// The real executable: start-up order, exit statuses, and the orderly stop.
#include "support/support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <thread>

namespace {

const char kDrive[] =
    R"({"head":{"message_type":3},"body":{"p_ctrl_req":{"data":[{"mode":1,"val":50},{"mode":2,"val":50}]}}})";

// Position of needle in text, failing the test when it is missing.
size_t at(const std::string &text, const char *needle) {
    size_t pos = text.find(needle);
    EXPECT_NE(pos, std::string::npos) << "missing \"" << needle << "\" in:\n" << text;
    return pos;
}

TEST(Startup, BringsTheSubsystemsUpInOrder) {
    ASSERT_TRUE(broker_available());
    Broker broker;
    ASSERT_TRUE(broker.start()) << broker.error();
    TempDir dir;
    Process controller;
    ProcessOptions options;
    options.env = make_env(broker.port(), {{"BOAT_SIM_TRACE", dir.file("trace")},
                                           {"BOAT_SERIAL_DEVICE", dir.file("no-such-tty")}});
    ASSERT_TRUE(controller.start(options)) << controller.error();
    ASSERT_TRUE(controller.wait_output("Connected to broker")) << controller.output();
    ASSERT_TRUE(controller.wait_output("Thread speed is runing\n")) << controller.output();

    std::string out = controller.output();
    size_t serial = at(out, "open serial port: No such file or directory\n");
    size_t ip = at(out, "ip:");
    size_t init = at(out, "INIT OK!!\n");
    size_t keeper = at(out, "Thread speed is runing\n");
    size_t connected = at(out, "Connected to broker\n");
    EXPECT_LT(serial, ip);
    EXPECT_LT(ip, init);
    EXPECT_LT(init, keeper);
    EXPECT_LT(init, connected) << "no command is handled before the threads exist";
    EXPECT_EQ(out.find("INIT OK!!", init + 1), std::string::npos) << "printed once";
    EXPECT_EQ(out.find("Serial communication started..."), std::string::npos);

    // Direction pins low first, then both PWM channels with clock and range.
    std::vector<std::string> expected = {
        "24 mode output", "24 level 0", "26 mode output", "26 level 0",
        "5 mode output",  "5 level 0",  "7 mode output",  "7 level 0",
        "0 mode output",  "0 level 0",  "21 mode pwm",    "21 clock 328",
        "21 range 1000",  "2 mode pwm", "2 clock 328",    "2 range 1000",
    };
    std::vector<std::string> seen;
    for (const TraceLine &line : read_trace(dir.file("trace"))) {
        if (seen.size() < expected.size()) {
            seen.push_back(std::to_string(line.pin) + " " + line.kind + " " + line.text);
        }
    }
    EXPECT_EQ(seen, expected);
}

TEST(Startup, BoardThatCannotBeSetUpExitsWithStatusOne) {
    TempDir dir;
    Process controller;
    ProcessOptions options;
    options.mode = ProcessOptions::Mode::pipes;
    // No broker on that port: start-up goes on without one and reaches the board.
    options.env = make_env(1, {{"BOAT_SIM_SETUP_FAIL", "1"},
                               {"BOAT_SIM_TRACE", dir.file("trace")},
                               {"BOAT_SERIAL_DEVICE", dir.file("no-such-tty")}});
    ASSERT_TRUE(controller.start(options)) << controller.error();
    EXPECT_EQ(controller.wait_exit(), ExitStatus::exited(1));
    std::string out = controller.output();
    EXPECT_NE(out.find("pin set fail\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("INIT OK!!"), std::string::npos) << out;
    EXPECT_EQ(out.find("Thread speed is runing"), std::string::npos) << "no thread started";
    EXPECT_EQ(out.find("serial receive runing"), std::string::npos) << "no thread started";
    EXPECT_TRUE(read_trace(dir.file("trace")).empty());
    EXPECT_NE(controller.error_output().find("Failed to connect to broker: "), std::string::npos);
}

TEST(Startup, VersionAndHelp) {
    for (const char *flag : {"--version", "--help"}) {
        Process controller;
        ProcessOptions options;
        options.mode = ProcessOptions::Mode::pipes;
        options.args = {flag};
        options.env = make_env(1);
        ASSERT_TRUE(controller.start(options)) << controller.error();
        EXPECT_EQ(controller.wait_exit(), ExitStatus::exited(0)) << flag;
        EXPECT_NE(controller.output().find("boat-controller"), std::string::npos) << flag;
        EXPECT_EQ(controller.output().find("INIT OK!!"), std::string::npos) << flag;
    }
}

// A service stop, Ctrl-C or a hang-up while both motors are driven: the duty
// of both PWM pins goes to 0 and the process ends as killed by that signal.
struct Stop : ::testing::TestWithParam<int> {};

TEST_P(Stop, CutsBothMotorsAndEndsByTheSignal) {
    int sig = GetParam();
    ASSERT_TRUE(broker_available());
    Broker broker;
    ASSERT_TRUE(broker.start()) << broker.error();
    TempDir dir;
    std::string trace = dir.file("trace");
    Process controller;
    ProcessOptions options;
    options.env = make_env(broker.port(), {{"BOAT_SIM_TRACE", trace},
                                           {"BOAT_SERIAL_DEVICE", dir.file("no-such-tty")}});
    ASSERT_TRUE(controller.start(options)) << controller.error();
    ASSERT_TRUE(controller.wait_output("Connected to broker")) << controller.output();

    MqttClient operator_app;
    ASSERT_TRUE(operator_app.connect(broker.port()));
    auto driven = [](const std::vector<TraceLine> &lines) {
        return trace_last(lines, 21, "pwm") == 450 && trace_last(lines, 2, "pwm") == 450;
    };
    // Commands within 4 s of start are dropped: repeat until both motors run.
    bool running = false;
    for (int i = 0; i < 300 && !running; i++) {
        ASSERT_TRUE(operator_app.publish("marvoskelta/02", kDrive));
        running = wait_trace(trace, driven, Millis(50));
    }
    ASSERT_TRUE(running) << controller.output();

    ASSERT_TRUE(controller.signal(sig));
    EXPECT_EQ(controller.wait_exit(), ExitStatus::killed(sig));
    std::vector<TraceLine> lines = read_trace(trace);
    EXPECT_EQ(trace_last(lines, 21, "pwm"), 0);
    EXPECT_EQ(trace_last(lines, 2, "pwm"), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, Stop, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto &info) { return std::string(sigabbrev_np(info.param)); });

// "QUIT", "RTMIN_1", "RTMAX": a test name for a signal.
std::string signal_name(int sig) {
    if (sig >= SIGRTMIN && sig <= SIGRTMAX) {
        int above = sig - SIGRTMIN;
        int below = SIGRTMAX - sig;
        return below < above ? "RTMAX" + (below > 0 ? "_" + std::to_string(below) : "")
                             : "RTMIN" + (above > 0 ? "_" + std::to_string(above) : "");
    }
    return sigabbrev_np(sig);
}

// Any other signal that would end the process, and the crash signals sent with
// kill, while the operator holds the stick (a drive command every 50 ms, so the
// dead-man window never closes by itself): both duties end at 0, and the
// process ends as killed by that very signal.
struct FatalSignal : ::testing::TestWithParam<int> {};

TEST_P(FatalSignal, CutsBothMotorsWhileDrivenAndEndsByTheSignal) {
    int sig = GetParam();
    ASSERT_TRUE(broker_available());
    // SIGQUIT and the crash signals dump core by default: not from a test.
    struct rlimit no_core = {0, 0};
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &no_core), 0);
    Broker broker;
    ASSERT_TRUE(broker.start()) << broker.error();
    TempDir dir;
    std::string trace = dir.file("trace");
    Process controller;
    ProcessOptions options;
    options.env = make_env(broker.port(), {{"BOAT_SIM_TRACE", trace},
                                           {"BOAT_SERIAL_DEVICE", dir.file("no-such-tty")}});
    ASSERT_TRUE(controller.start(options)) << controller.error();
    ASSERT_TRUE(controller.wait_output("Connected to broker")) << controller.output();

    MqttClient operator_app;
    ASSERT_TRUE(operator_app.connect(broker.port()));
    auto driven = [](const std::vector<TraceLine> &lines) {
        return trace_last(lines, 21, "pwm") == 450 && trace_last(lines, 2, "pwm") == 450;
    };
    bool running = false;
    for (int i = 0; i < 300 && !running; i++) {
        ASSERT_TRUE(operator_app.publish("marvoskelta/02", kDrive));
        running = wait_trace(trace, driven, Millis(50));
    }
    ASSERT_TRUE(running) << controller.output();

    std::atomic<bool> holding{true};
    std::thread stick([&] {
        while (holding.load()) {
            operator_app.publish("marvoskelta/02", kDrive, 0, false, Millis(200));
            std::this_thread::sleep_for(Millis(50));
        }
    });
    std::this_thread::sleep_for(Millis(50));
    EXPECT_TRUE(controller.signal(sig));
    ExitStatus status = controller.wait_exit();
    holding.store(false);
    stick.join();
    EXPECT_EQ(status, ExitStatus::killed(sig)) << controller.output();
    std::vector<TraceLine> lines = read_trace(trace);
    EXPECT_EQ(trace_last(lines, 21, "pwm"), 0);
    EXPECT_EQ(trace_last(lines, 2, "pwm"), 0);
    EXPECT_EQ(controller.output().find("Sanitizer"), std::string::npos) << controller.output();
}

INSTANTIATE_TEST_SUITE_P(Terminating, FatalSignal,
                         ::testing::Values(SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPWR, SIGVTALRM,
                                           SIGPROF, SIGXCPU, SIGXFSZ, SIGIO, SIGSTKFLT, SIGRTMIN,
                                           SIGRTMIN + 1, SIGRTMAX - 1, SIGRTMAX),
                         [](const auto &info) { return signal_name(info.param); });
INSTANTIATE_TEST_SUITE_P(Crash, FatalSignal,
                         ::testing::Values(SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSYS,
                                           SIGTRAP),
                         [](const auto &info) { return signal_name(info.param); });

// A stop while both motors have been stopped for a moment: both keepers sleep
// then, for up to a second. The stop wakes them, so the process ends at once,
// not when the keepers would next have woken by themselves.
TEST(OrderlyStop, WithBothKeepersAsleepEndsAtOnce) {
    ASSERT_TRUE(broker_available());
    Broker broker;
    ASSERT_TRUE(broker.start()) << broker.error();
    TempDir dir;
    std::string trace = dir.file("trace");
    Process controller;
    ProcessOptions options;
    options.env = make_env(broker.port(), {{"BOAT_SIM_TRACE", trace},
                                           {"BOAT_SERIAL_DEVICE", dir.file("no-such-tty")}});
    ASSERT_TRUE(controller.start(options)) << controller.error();
    ASSERT_TRUE(controller.wait_output("Connected to broker")) << controller.output();

    MqttClient operator_app;
    ASSERT_TRUE(operator_app.connect(broker.port()));
    auto last_both = [](const std::vector<TraceLine> &lines, int64_t duty) {
        return trace_last(lines, 21, "pwm") == duty && trace_last(lines, 2, "pwm") == duty;
    };
    bool running = false;
    for (int i = 0; i < 300 && !running; i++) {
        ASSERT_TRUE(operator_app.publish("marvoskelta/02", kDrive));
        running = wait_trace(
            trace, [&](const std::vector<TraceLine> &lines) { return last_both(lines, 450); },
            Millis(50));
    }
    ASSERT_TRUE(running) << controller.output();
    // The dead-man cut-off: from here both keepers sleep for a second.
    ASSERT_TRUE(wait_trace(
        trace, [&](const std::vector<TraceLine> &lines) { return last_both(lines, 0); }));

    auto signalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(controller.signal(SIGTERM));
    EXPECT_EQ(controller.wait_exit(), ExitStatus::killed(SIGTERM));
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, Millis(500));
    std::vector<TraceLine> lines = read_trace(trace);
    EXPECT_TRUE(last_both(lines, 0));
}

} // namespace
