// The real executable: start-up order, exit statuses, and the orderly stop.
#include "support/support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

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
    // The broker is tried only once the threads run.
    EXPECT_EQ(controller.error_output().find("Failed to connect to broker: "), std::string::npos);
}

// Sanitizers reserve far more address space than the limit below leaves.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BOAT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BOAT_SANITIZED 1
#endif
#endif

// A worker thread that cannot be started ends the controller with one line
// naming the reason and status 1, before any motor is driven.
TEST(Startup, AThreadThatCannotBeStartedExitsWithStatusOne) {
#if defined(BOAT_SANITIZED) || defined(BOAT_UNDER_EMULATOR)
    GTEST_SKIP() << "an address-space limit says nothing under a sanitizer or an emulator";
#endif
    TempDir dir;
    Process controller;
    ProcessOptions options;
    options.mode = ProcessOptions::Mode::pipes;
    // Each new thread asks for a stack of RLIMIT_STACK, 1 GiB, which an address
    // space of 400 MB cannot hold: pthread_create fails with EAGAIN.
    options.program = "/bin/sh";
    options.args = {"-c", "ulimit -s 1048576 && ulimit -v 400000 && exec \"$0\"", kControllerPath};
    options.env = make_env(1, {{"BOAT_SIM_TRACE", dir.file("trace")},
                               {"BOAT_SERIAL_DEVICE", dir.file("no-such-tty")}});
    ASSERT_TRUE(controller.start(options)) << controller.error();
    EXPECT_EQ(controller.wait_exit(), ExitStatus::exited(1)) << controller.error_output();
    std::string err = controller.error_output();
    EXPECT_NE(err.find("\nFailed to create thread 1: " + std::string(strerror(EAGAIN)) + "\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(controller.output().find("Thread speed is runing"), std::string::npos);
    for (const TraceLine &line : read_trace(dir.file("trace"))) {
        EXPECT_TRUE(line.kind != "pwm" || line.value == 0) << "pin " << line.pin << " driven";
    }
}

// One line sums up what a start runs on, once the board is up: the journal's
// reader sees the board, the brokers, the topic, the identifier, the GNSS
// source and the command clock without reading the settings.
TEST(Startup, OneLineSumsUpTheStart) {
    struct Case {
        const char *name;
        Env env;
        const char *line; // after "boat-controller VERSION: "
    } cases[] = {
        {"defaults",
         {},
         "board sim; broker 127.0.0.1:1; device topic marvoskelta/02; client device/quendrova2; "
         "GNSS serial NO-SUCH-TTY; command clock synced"},
        {"a fleet's boat",
         {{"BOAT_BROKER_HOST", "127.0.0.1,[::1]:1884"},
          {"BOAT_DEVICE_TOPIC", "fleet/7"},
          {"BOAT_GNSS_SOURCE", "gpsd:127.0.0.1:1"},
          {"BOAT_COMMAND_CLOCK", "off"},
          {"BOAT_LOG", "quiet"}},
         "board sim; broker 127.0.0.1:1, [::1]:1884; device topic fleet/7; client boat/fleet/7; "
         "GNSS gpsd at 127.0.0.1:1; command clock off; log quiet"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string tty = dir.file("no-such-tty");
        Env env = {{"BOAT_SIM_TRACE", dir.file("trace")}, {"BOAT_SERIAL_DEVICE", tty}};
        env.insert(env.end(), c.env.begin(), c.env.end());
        Process controller;
        ProcessOptions options;
        options.mode = ProcessOptions::Mode::pipes;
        options.env = make_env(1, env);
        ASSERT_TRUE(controller.start(options)) << controller.error();
        ASSERT_TRUE(controller.wait_output("Thread speed is runing\n")) << controller.output();
        std::string out = controller.output();
        std::string line = c.line;
        if (size_t tty_at = line.find("NO-SUCH-TTY"); tty_at != std::string::npos) {
            line.replace(tty_at, strlen("NO-SUCH-TTY"), tty);
        }
        size_t at = out.find("\nboat-controller ");
        ASSERT_NE(at, std::string::npos) << out;
        size_t colon = out.find(": ", at);
        EXPECT_EQ(out.substr(colon + 2, out.find('\n', colon) - colon - 2), line);
        EXPECT_LT(out.find("INIT OK!!\n"), at) << "said once the board is up";
        EXPECT_EQ(out.find("\nboat-controller ", at + 1), std::string::npos) << "said once";
    }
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

// Whether both PWM pins last took duty.
bool last_both(const std::vector<TraceLine> &lines, int64_t duty) {
    return trace_last(lines, 21, "pwm") == duty && trace_last(lines, 2, "pwm") == duty;
}

// A controller on a broker of its own with both motors driven at 50 (duty 450).
struct DrivenBoat {
    Broker broker;
    TempDir dir;
    std::string trace = dir.file("trace");
    Process controller;
    MqttClient operator_app;
};

void start_driven(DrivenBoat &b) {
    ASSERT_TRUE(b.broker.start()) << b.broker.error();
    ProcessOptions options;
    options.env = make_env(b.broker.port(), {{"BOAT_SIM_TRACE", b.trace},
                                             {"BOAT_SERIAL_DEVICE", b.dir.file("no-such-tty")}});
    ASSERT_TRUE(b.controller.start(options)) << b.controller.error();
    ASSERT_TRUE(b.controller.wait_output("Connected to broker")) << b.controller.output();
    ASSERT_TRUE(b.operator_app.connect(b.broker.port()));
    // Commands within 4 s of start are dropped: repeat until both motors run.
    bool running = false;
    for (int i = 0; i < 300 && !running; i++) {
        ASSERT_TRUE(b.operator_app.publish("marvoskelta/02", kDrive));
        running = wait_trace(
            b.trace, [](const std::vector<TraceLine> &lines) { return last_both(lines, 450); },
            Millis(50));
    }
    ASSERT_TRUE(running) << b.controller.output();
}

// A service stop, Ctrl-C or a hang-up while both motors are driven: the duty
// of both PWM pins goes to 0 and the process ends as killed by that signal.
struct Stop : ::testing::TestWithParam<int> {};

TEST_P(Stop, CutsBothMotorsAndEndsByTheSignal) {
    int sig = GetParam();
    ASSERT_TRUE(broker_available());
    DrivenBoat boat;
    ASSERT_NO_FATAL_FAILURE(start_driven(boat));

    ASSERT_TRUE(boat.controller.signal(sig));
    EXPECT_EQ(boat.controller.wait_exit(), ExitStatus::killed(sig));
    EXPECT_TRUE(last_both(read_trace(boat.trace), 0));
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
#if defined(BOAT_UNDER_EMULATOR)
    if (sig >= SIGRTMAX - 1) {
        GTEST_SKIP() << "qemu-user keeps the two highest real-time signals for itself";
    }
#endif
    ASSERT_TRUE(broker_available());
    // SIGQUIT and the crash signals dump core by default: not from a test.
    struct rlimit no_core = {0, 0};
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &no_core), 0);
    DrivenBoat boat;
    ASSERT_NO_FATAL_FAILURE(start_driven(boat));

    std::atomic<bool> holding{true};
    std::thread stick([&] {
        while (holding.load()) {
            boat.operator_app.publish("marvoskelta/02", kDrive, 0, false, Millis(200));
            std::this_thread::sleep_for(Millis(50));
        }
    });
    std::this_thread::sleep_for(Millis(50));
    EXPECT_TRUE(boat.controller.signal(sig));
    ExitStatus status = boat.controller.wait_exit();
    holding.store(false);
    stick.join();
    EXPECT_EQ(status, ExitStatus::killed(sig)) << boat.controller.output();
    EXPECT_TRUE(last_both(read_trace(boat.trace), 0));
    EXPECT_EQ(boat.controller.output().find("Sanitizer"), std::string::npos)
        << boat.controller.output();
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

// A loopback port that takes no connection: its listener's queue is full, so
// every further SYN goes unanswered, as on a black-holed route. Closed with it.
struct Blackhole {
    int listener = -1;
    int filler = -1;
    int port = 0;
    Blackhole() {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof at;
        if (bind(listener, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0 &&
            listen(listener, 0) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr *>(&at), &len) == 0) {
            filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (connect(filler, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0) {
                port = ntohs(at.sin_port);
            }
        }
    }
    ~Blackhole() {
        for (int fd : {filler, listener}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
};

// Whether the process's main thread (the network thread) is inside connect(2).
bool main_thread_in_connect(pid_t pid) {
    std::optional<std::string> line = read_text_file("/proc/" + std::to_string(pid) + "/syscall");
    return line && line->starts_with(std::to_string(SYS_connect) + " ");
}

// The link's connect is cut short by its own timer's SIGRTMIN+6, let through
// on the network thread while it connects, the one thread the kernel hands a
// signal sent to the process to first. One sent from outside then, while the
// operator holds the stick through the second path, stops the boat as every
// other real-time signal does: both duties at 0, the process killed by it.
TEST(OutsideSignal, RealTimeSixDuringAHangingConnectStopsTheBoat) {
#if defined(BOAT_UNDER_EMULATOR)
    GTEST_SKIP() << "/proc/PID/syscall shows the emulator's calls";
#endif
    ASSERT_TRUE(broker_available());
    Broker first;
    Broker third;
    ASSERT_TRUE(first.start()) << first.error();
    ASSERT_TRUE(third.start()) << third.error();
    Blackhole hole;
    ASSERT_NE(hole.port, 0) << errno_text(errno);
    TempDir dir;
    std::string trace = dir.file("trace");
    // The first path on the first, the second path past the hole onto the third.
    std::string list = "127.0.0.1:" + std::to_string(first.port()) +
                       ",127.0.0.1:" + std::to_string(hole.port) +
                       ",127.0.0.1:" + std::to_string(third.port());
    Process controller;
    ProcessOptions options;
    options.env = make_env(first.port(), {{"BOAT_SIM_TRACE", trace},
                                          {"BOAT_SERIAL_DEVICE", dir.file("no-such-tty")},
                                          {"BOAT_BROKER_HOST", list},
                                          {"BOAT_COMMAND_PATHS", "2"}});
    ASSERT_TRUE(controller.start(options)) << controller.error();
    ASSERT_TRUE(third.wait_log("Sending SUBACK to device/quendrova2/2", Millis(30000)))
        << controller.output();
    MqttClient stick;
    ASSERT_TRUE(stick.connect(third.port()));
    std::atomic<bool> holding{true};
    std::thread hold([&] {
        while (holding.load()) {
            stick.publish("marvoskelta/02", kDrive, 0, false, Millis(200));
            std::this_thread::sleep_for(Millis(50));
        }
    });
    bool driven = wait_trace(
        trace, [](const std::vector<TraceLine> &lines) { return last_both(lines, 450); },
        Millis(20000));
    // The first path's node dies: its next attempt is the hole's, for 5 s.
    first.kill();
    bool in_connect = false;
    for (int i = 0; driven && i < 400 && !in_connect; i++) {
        in_connect = main_thread_in_connect(controller.pid());
        std::this_thread::sleep_for(Millis(10));
    }
    if (in_connect) {
        EXPECT_TRUE(controller.signal(SIGRTMIN + 6));
    }
    ExitStatus status = controller.wait_exit(Millis(20000));
    holding.store(false);
    hold.join();
    ASSERT_TRUE(driven) << controller.output();
    ASSERT_TRUE(in_connect) << "the network thread never connected to the hole\n"
                            << controller.output();
    EXPECT_EQ(status, ExitStatus::killed(SIGRTMIN + 6)) << controller.output();
    EXPECT_TRUE(last_both(read_trace(trace), 0));
}

// A stop while both motors have been stopped for a moment: both keepers sleep
// then, for up to a second. The stop wakes them, so the process ends at once,
// not when the keepers would next have woken by themselves.
TEST(OrderlyStop, WithBothKeepersAsleepEndsAtOnce) {
    ASSERT_TRUE(broker_available());
    DrivenBoat boat;
    ASSERT_NO_FATAL_FAILURE(start_driven(boat));
    // The dead-man cut-off: from here both keepers sleep for a second.
    ASSERT_TRUE(wait_trace(
        boat.trace, [](const std::vector<TraceLine> &lines) { return last_both(lines, 0); }));

    auto signalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(boat.controller.signal(SIGTERM));
    EXPECT_EQ(boat.controller.wait_exit(), ExitStatus::killed(SIGTERM));
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, Millis(500));
    EXPECT_TRUE(last_both(read_trace(boat.trace), 0));
}

// ---- Start-up does not wait on the network ------------------------------------

// A listening socket on a free loopback port whose accept queue is full: with a
// backlog of 0 one connection that is never accepted fills it, and the kernel
// drops every further connection attempt, as at an overloaded broker host or
// behind a firewall that drops.
struct FullListener {
    int listener = -1;
    int queued = -1;
    int port = 0;
    ~FullListener() {
        for (int f : {listener, queued}) {
            if (f >= 0) {
                close(f);
            }
        }
    }
};

int64_t monotonic_ns() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Whether a connection attempt to port is still unanswered after wait.
bool attempt_hangs(int port, Millis wait) {
    int probe = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool hangs = false;
    if (connect(probe, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 && errno == EINPROGRESS) {
        pollfd p = {probe, POLLOUT, 0};
        hangs = poll(&p, 1, static_cast<int>(wait.count())) == 0;
    }
    close(probe);
    return hangs;
}

bool open_full_listener(FullListener &l) {
    l.listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (l.listener < 0 || bind(l.listener, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 ||
        listen(l.listener, 0) != 0 ||
        getsockname(l.listener, reinterpret_cast<sockaddr *>(&at), &len) != 0) {
        return false;
    }
    l.port = ntohs(at.sin_port);
    l.queued = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return l.queued >= 0 && connect(l.queued, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0 &&
           attempt_hangs(l.port, Millis(300));
}

struct BrokerCase {
    const char *name;
    enum Kind {
        answers,         // a real broker
        full_queue,      // a listener whose accept queue is full
        name_unanswered, // the broker given by name, and a name server that never answers
    } kind;
};

// A UDP socket on a loopback address of its own that takes queries and never answers.
struct SilentNameServer {
    int sock = -1;
    std::string address;
    ~SilentNameServer() {
        if (sock >= 0) {
            close(sock);
        }
    }
    bool open() {
        sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        address = "127.53." + std::to_string(getpid() % 250 + 1) + ".1";
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(53);
        inet_pton(AF_INET, address.c_str(), &at.sin_addr);
        return sock >= 0 && bind(sock, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0;
    }
};

void PrintTo(const BrokerCase &c, std::ostream *out) {
    *out << c.name;
}

class StartupAndBroker : public testing::TestWithParam<BrokerCase> {};

// The pins are driven low and both PWM channels set up at once, whether the
// broker answers or not; the rest of start-up is the same either way.
TEST_P(StartupAndBroker, PinsAreSetUpWithoutWaitingOnTheBroker) {
    const BrokerCase &c = GetParam();
    Broker broker;
    FullListener listener;
    SilentNameServer name_server;
    TempDir dir;
    std::string trace = dir.file("trace");
    Process controller;
    ProcessOptions options;
    Env env = {{"BOAT_SIM_TRACE", trace}, {"BOAT_SERIAL_DEVICE", dir.file("no-such-tty")}};
    int port = 1883;
    if (c.kind == BrokerCase::answers) {
        ASSERT_TRUE(broker_available());
        ASSERT_TRUE(broker.start()) << broker.error();
        port = broker.port();
    } else if (c.kind == BrokerCase::full_queue) {
        ASSERT_TRUE(open_full_listener(listener)) << strerror(errno);
        port = listener.port;
    } else {
        if (geteuid() != 0 ||
            system("unshare --mount --propagation private mount --bind /dev/null /dev/null "
                   ">/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "a name server of the test's own needs a mount namespace (root)";
        }
        ASSERT_TRUE(name_server.open()) << strerror(errno);
        std::string resolv = dir.file("resolv.conf");
        ASSERT_TRUE(write_text_file(resolv, "nameserver " + name_server.address + "\n"));
        // The controller alone sees that name server, in a mount namespace of its own.
        options.program = "/usr/bin/unshare";
        options.args = {"--mount", "--propagation",
                        "private", "/bin/sh",
                        "-c",      "mount --bind \"$0\" /etc/resolv.conf && exec \"$1\"",
                        resolv,    kControllerPath};
        env.push_back({"BOAT_BROKER_HOST", "broker.boat-test.example"});
    }
    options.env = make_env(port, env);
    int64_t started = monotonic_ns();
    ASSERT_TRUE(controller.start(options)) << controller.error();

    std::vector<TraceLine> lines;
    auto set_up = [](const std::vector<TraceLine> &l) { return trace_last(l, 2, "range") == 1000; };
    ASSERT_TRUE(wait_trace(trace, set_up, kDefaultWait, &lines)) << controller.output();
    std::vector<TraceLine> range = trace_lines(lines, 2, "range");
    ASSERT_FALSE(range.empty());
    EXPECT_LT(range.front().ns - started, 1000000000) << "pins set up only after the broker";
    for (int pin : {24, 26, 5, 7, 0}) {
        EXPECT_EQ(trace_last(lines, pin, "level"), 0) << pin;
    }
    EXPECT_EQ(trace_last(lines, 21, "range"), 1000);

    ASSERT_TRUE(controller.wait_output("Thread speed is runing\n")) << controller.output();
    if (c.kind == BrokerCase::answers) {
        EXPECT_TRUE(controller.wait_output("Connected to broker\n")) << controller.output();
    } else {
        EXPECT_EQ(controller.output().find("Connected to broker"), std::string::npos);
    }
    // The orderly stop is not held back by a connect under way either.
    ASSERT_TRUE(controller.signal(SIGTERM));
    EXPECT_EQ(controller.wait_exit(), ExitStatus::killed(SIGTERM));
}

INSTANTIATE_TEST_SUITE_P(Brokers, StartupAndBroker,
                         testing::Values(BrokerCase{"AcceptQueueFull", BrokerCase::full_queue},
                                         BrokerCase{"NameServerSilent",
                                                    BrokerCase::name_unanswered},
                                         BrokerCase{"RealBroker", BrokerCase::answers}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
