// Fault cases end to end: the real controller on the simulated board against a
// private mosquitto, while the broker is killed, stopped, frozen or restarted,
// the GNSS line hangs up, a flood of malformed and oversized messages comes in,
// or the serial device cannot be opened. Each test has a broker, port and temp
// dir of its own, so they run in parallel.
#include "support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <arpa/inet.h>
#include <fcntl.h>
#include <functional>
#include <iostream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// Sanitizer allocators keep freed memory back (quarantine, shadow), so the
// resident size of a sanitized controller says nothing about what it holds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BOAT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BOAT_SANITIZED 1
#endif
#endif

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kTopic = "marvoskelta/02";
constexpr int kLeftPwm = 21;
constexpr int kRightPwm = 2;

std::string drive(int left, int right) {
    return R"({"head":{"message_type":3},"body":{"p_ctrl_req":{"data":[{"mode":1,"val":)" +
           std::to_string(left) + R"(},{"mode":2,"val":)" + std::to_string(right) + "}]}}}";
}

bool is_report(const MqttMessage &m) {
    return m.payload.find("\"ID\":\"marvoskelta/02\"") != std::string::npos;
}

// A whole NMEA sentence with its checksum and line end.
std::string nmea(std::string_view body) {
    return nmea_sentence(body);
}

size_t occurrences(const std::string &text, std::string_view needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        n++;
    }
    return n;
}

auto both_at(int64_t duty) {
    return [duty](const std::vector<TraceLine> &lines) {
        return trace_last(lines, kLeftPwm, "pwm") == duty &&
               trace_last(lines, kRightPwm, "pwm") == duty;
    };
}

// Publishes drive(value, value) every 100 ms until both PWM pins carry value x 9.
// Covers the stale window after start and a client still reconnecting.
bool drive_until_obeyed(MqttClient &op, const std::string &trace, int value, Millis timeout) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        op.publish(kTopic, drive(value, value), 0, false, 1000ms);
        if (wait_trace(trace, both_at(value * 9), 100ms)) {
            return true;
        }
    }
    return false;
}

// An operator's app holding the stick: a drive command every 100 ms from a
// thread of its own, whether or not the broker is there.
class Driver {
  public:
    Driver(MqttClient &op, int value) : op_(op), value_(value) {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                int v = value_.load();
                op_.publish(kTopic, drive(v, v), 0, false, 200ms);
                std::this_thread::sleep_for(100ms);
            }
        });
    }
    ~Driver() { stop(); }
    Driver(const Driver &) = delete;
    Driver &operator=(const Driver &) = delete;

    void set(int value) { value_.store(value); }
    void stop() {
        stop_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
    }

  private:
    MqttClient &op_;
    std::atomic<int> value_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// CPU time (user + system, all threads) the process has used so far, in seconds.
double cpu_seconds(pid_t pid) {
    std::optional<std::string> stat = read_text_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) {
        return -1;
    }
    // Fields after the command name, which is in parentheses and may hold spaces.
    size_t close = stat->rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime stime
    if (sscanf(stat->c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
               &utime, &stime) != 2) {
        return -1;
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Resident size in KiB, -1 when it cannot be read.
long vm_rss_kib(pid_t pid) {
    std::optional<std::string> status = read_text_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status ? status->find("\nVmRSS:") : std::string::npos;
    if (at == std::string::npos) {
        return -1;
    }
    return strtol(status->c_str() + at + 7, nullptr, 10);
}

// The controller with its pin trace, a private broker and an operator's client.
struct Boat {
    Broker broker;
    TempDir dir;
    Process controller;
    MqttClient op;
    std::string trace = dir.file("trace");

    // serial: BOAT_SERIAL_DEVICE; empty for a path that does not exist.
    void start(const std::string &serial = "") {
        ASSERT_TRUE(broker_available()) << "needs /usr/sbin/mosquitto";
        ASSERT_TRUE(broker.start()) << broker.error();
        ProcessOptions options;
        options.env =
            make_env(broker.port(),
                     {{"BOAT_SIM_TRACE", trace},
                      {"BOAT_SERIAL_DEVICE", serial.empty() ? dir.file("no-such-tty") : serial}});
        ASSERT_TRUE(controller.start(options)) << controller.error();
        ASSERT_TRUE(controller.wait_output("Connected to broker\n")) << controller.output();
        ASSERT_TRUE(op.connect(broker.port())) << "operator client: CONNACK " << op.connack();
    }
};

// ---- The broker goes away and comes back ---------------------------------------

enum class Loss { killed, stopped };

void PrintTo(Loss loss, std::ostream *out) {
    *out << (loss == Loss::killed ? "SIGKILL" : "SIGTERM");
}

struct BrokerLoss : testing::TestWithParam<Loss> {};

// Motors driven every 100 ms when the broker dies (SIGKILL) or shuts down
// (SIGTERM): both stop by the dead-man window, as no command gets through.
// When it is back on its port, the controller reconnects by itself,
// subscribes again and obeys commands.
TEST_P(BrokerLoss, MotorsStopThenTheLinkComesBack) {
    Boat boat;
    ASSERT_NO_FATAL_FAILURE(boat.start());
    Driver driver(boat.op, 50);
    ASSERT_TRUE(wait_trace(boat.trace, both_at(450), 20s)) << boat.controller.output();
    std::this_thread::sleep_for(300ms);

    if (GetParam() == Loss::killed) {
        boat.broker.kill();
    } else {
        ASSERT_TRUE(boat.broker.stop());
    }
    // The window is 200 ms; the bound only keeps a slow machine from failing.
    std::vector<TraceLine> seen;
    EXPECT_TRUE(wait_trace(boat.trace, both_at(0), 2s, &seen))
        << "duty left " << trace_last(seen, kLeftPwm, "pwm").value_or(-1) << ", right "
        << trace_last(seen, kRightPwm, "pwm").value_or(-1) << " with no broker";
    driver.stop();

    ASSERT_TRUE(boat.broker.restart()) << boat.broker.error();
    EXPECT_TRUE(boat.controller.wait_until(
        [](const std::string &out, const std::string &) {
            return occurrences(out, "Connected to broker\n") >= 2;
        },
        15s))
        << boat.controller.output();
    EXPECT_TRUE(drive_until_obeyed(boat.op, boat.trace, 70, 15s))
        << "commands not obeyed after the broker came back";
    EXPECT_EQ(boat.controller.status(), ExitStatus{});
}

INSTANTIATE_TEST_SUITE_P(Broker, BrokerLoss, testing::Values(Loss::killed, Loss::stopped),
                         [](const auto &info) {
                             return std::string(info.param == Loss::killed ? "Killed" : "Stopped");
                         });

// A broker that freezes (SIGSTOP) keeps the connection open but passes nothing
// on: the motors stop by the dead-man window, long before any keepalive could
// notice. Once it runs again (SIGCONT) commands get through again.
TEST(BrokerFrozen, MotorsStopAndCommandsGetThroughAfterwards) {
    Boat boat;
    ASSERT_NO_FATAL_FAILURE(boat.start());
    Driver driver(boat.op, 50);
    ASSERT_TRUE(wait_trace(boat.trace, both_at(450), 20s)) << boat.controller.output();

    boat.broker.pause();
    auto paused = Clock::now();
    EXPECT_TRUE(wait_trace(boat.trace, both_at(0), 2s)) << "motors still driven, broker frozen";
    std::this_thread::sleep_until(paused + 3s);
    boat.broker.resume();

    driver.set(70);
    EXPECT_TRUE(wait_trace(boat.trace, both_at(630), 15s))
        << "commands not obeyed after the broker thawed";
    EXPECT_EQ(boat.controller.status(), ExitStatus{});
}

// ---- Retained commands -----------------------------------------------------------

// A drive command left retained on the device topic (an app's "retain" box) is
// handed to the controller with every subscription: when a broker that was
// down at boot comes up, and again after each restart (the broker keeps it on
// disk). It is never obeyed; live commands are.
TEST(Retained, NeverObeyedWhileLiveCommandsAre) {
    ASSERT_TRUE(broker_available()) << "needs /usr/sbin/mosquitto";
    Broker broker;
    ASSERT_TRUE(broker.start({.persistence = true})) << broker.error();
    {
        MqttClient app;
        ASSERT_TRUE(app.connect(broker.port()));
        ASSERT_TRUE(app.publish(kTopic, drive(60, 60), 1, true));
    }
    ASSERT_TRUE(broker.stop());

    TempDir dir;
    std::string trace = dir.file("trace");
    Process controller;
    ProcessOptions options;
    options.env = make_env(broker.port(), {{"BOAT_SIM_TRACE", trace},
                                           {"BOAT_SERIAL_DEVICE", dir.file("no-such-tty")}});
    auto started = Clock::now();
    ASSERT_TRUE(controller.start(options)) << controller.error();
    ASSERT_TRUE(controller.wait_output("Failed to connect to broker: ")) << controller.output();
    std::this_thread::sleep_until(started + 6s);

    MqttClient op;
    for (int round = 1; round <= 3; round++) {
        SCOPED_TRACE("broker run " + std::to_string(round));
        ASSERT_TRUE(broker.restart()) << broker.error();
        ASSERT_TRUE(controller.wait_until(
            [&](const std::string &out, const std::string &) {
                return occurrences(out, "Connected to broker\n") >= static_cast<size_t>(round);
            },
            20s))
            << controller.output();
        if (round == 1) {
            ASSERT_TRUE(op.connect(broker.port()));
        }
        // The retained copy comes with the subscription's answer, before any live one.
        EXPECT_TRUE(drive_until_obeyed(op, trace, 10 + round, 20s)) << controller.output();
        EXPECT_TRUE(controller.wait_until(
            [&](const std::string &out, const std::string &) {
                return occurrences(out, "正在处理过期消息") >= static_cast<size_t>(round);
            },
            10s))
            << controller.output();
    }
    for (const TraceLine &line : read_trace(trace)) {
        EXPECT_FALSE(line.kind == "pwm" && line.value == 540) << "retained drive obeyed";
    }
    EXPECT_EQ(controller.output().find("val:60"), std::string::npos) << controller.output();
    EXPECT_EQ(controller.status(), ExitStatus{});
}

// ---- A broker reply the library cannot take ----------------------------------------

// Something on the broker's port that answers the first connection with reply
// and then lets go of the port.
class FakeBroker {
  public:
    ~FakeBroker() {
        if (thread_.joinable()) {
            thread_.join();
        }
        close_fd(conn_);
        close_fd(listener_);
    }

    // Listens on 127.0.0.1:port, retrying while the port is still taken.
    bool listen(int port) {
        for (int attempt = 0; attempt < 100; attempt++) {
            listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int on = 1;
            setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
                ::listen(listener_, 4) == 0) {
                return true;
            }
            close_fd(listener_);
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // On a thread: takes one connection, reads its CONNECT packet, sends reply,
    // closes the port, and a moment later the connection.
    void serve(std::string reply) {
        thread_ = std::thread([this, reply] {
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, 20000) != 1) {
                return;
            }
            conn_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            close_fd(listener_);
            if (conn_ < 0 || !read_packet()) {
                return;
            }
            connect_seen_ = true;
            if (::write(conn_, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) {
                return;
            }
            std::this_thread::sleep_for(500ms);
            close_fd(conn_);
        });
    }

    void wait() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    bool connect_seen() const { return connect_seen_; }

  private:
    static void close_fd(int &f) {
        if (f >= 0) {
            close(f);
            f = -1;
        }
    }

    bool read_byte(unsigned char &b) {
        pollfd p{conn_, POLLIN, 0};
        return poll(&p, 1, 10000) == 1 && read(conn_, &b, 1) == 1;
    }

    // One MQTT packet: type byte, remaining length (variable length), body.
    bool read_packet() {
        unsigned char b = 0;
        if (!read_byte(b)) {
            return false;
        }
        size_t length = 0;
        for (int shift = 0; shift < 28; shift += 7) {
            if (!read_byte(b)) {
                return false;
            }
            length |= static_cast<size_t>(b & 0x7f) << shift;
            if ((b & 0x80) == 0) {
                break;
            }
        }
        for (size_t i = 0; i < length; i++) {
            if (!read_byte(b)) {
                return false;
            }
        }
        return true;
    }

    int listener_ = -1;
    int conn_ = -1;
    std::thread thread_;
    std::atomic<bool> connect_seen_{false};
};

struct BadReply {
    const char *name;
    std::string bytes;
};

void PrintTo(const BadReply &c, std::ostream *out) {
    *out << c.name;
}

struct BadBrokerReply : testing::TestWithParam<BadReply> {};

// One reply the client library gives up on ends its network loop. The
// controller starts the loop again, and once a real broker answers on the same
// port it is reached again: commands are carried out, reports come.
TEST_P(BadBrokerReply, TheLinkComesBackWhenABrokerAnswers) {
    ASSERT_TRUE(broker_available()) << "needs /usr/sbin/mosquitto";
    Broker broker;
    ASSERT_TRUE(broker.start()) << broker.error();
    ASSERT_TRUE(broker.stop());
    FakeBroker fake;
    ASSERT_TRUE(fake.listen(broker.port()));
    fake.serve(GetParam().bytes);

    TempDir dir;
    std::string trace = dir.file("trace");
    Process controller;
    ProcessOptions options;
    options.env = make_env(broker.port(), {{"BOAT_SIM_TRACE", trace},
                                           {"BOAT_SERIAL_DEVICE", dir.file("no-such-tty")}});
    ASSERT_TRUE(controller.start(options)) << controller.error();
    fake.wait();
    ASSERT_TRUE(fake.connect_seen()) << controller.output();
    // Said naming the broker.
    EXPECT_TRUE(controller.wait_output("Broker 127.0.0.1:" + std::to_string(broker.port()) + " "))
        << controller.output();

    ASSERT_TRUE(broker.restart()) << broker.error();
    MqttClient op;
    ASSERT_TRUE(op.connect(broker.port()));
    ASSERT_TRUE(op.subscribe(kTopic));
    EXPECT_TRUE(drive_until_obeyed(op, trace, 30, 20s)) << controller.output();
    EXPECT_TRUE(op.wait_message(is_report, 0, 10s)) << "no report";
    EXPECT_EQ(controller.status(), ExitStatus{});
}

INSTANTIATE_TEST_SUITE_P(
    Replies, BadBrokerReply,
    testing::Values(BadReply{"ConnackCode6", std::string("\x20\x02\x00\x06", 4)},
                    BadReply{"TlsAlert", std::string("\x15\x03\x03\x00\x02\x02\x28", 7)},
                    BadReply{"FourZeroBytes", std::string(4, '\0')}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- The GNSS line -------------------------------------------------------------

// The receiver's side of the line goes away (pty master closed) while the
// controller reads it: reports go on, no crash, and no spinning on the dead line.
TEST(SerialLine, HangUpLeavesReportsGoingWithoutBusyLoop) {
    PtyPair pty;
    ASSERT_TRUE(pty.open()) << pty.error();
    Boat boat;
    ASSERT_NO_FATAL_FAILURE(boat.start(pty.slave_path()));
    ASSERT_TRUE(boat.op.subscribe(kTopic));
    ASSERT_TRUE(pty.write(nmea("GNRMC,123519.00,A,4717.61400,N,00832.50200,E,0.1,,230394,,,A")))
        << pty.error();
    ASSERT_TRUE(boat.op.wait_message(
        [](const MqttMessage &m) {
            return m.payload.find("\"N\":\"4717.61400\"") != m.payload.npos;
        },
        0, 15s))
        << "the line never worked:\n"
        << boat.controller.output();

    // Closes the master; its descriptor number now holds /dev/null, which the
    // pair's destructor closes in its place.
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(null, 0);
    ASSERT_GE(dup2(null, pty.master()), 0) << strerror(errno);
    close(null);

    size_t from = boat.op.count();
    EXPECT_TRUE(boat.op.wait_message(is_report, from, 10s)) << "no report after the hang-up";

    pid_t pid = boat.controller.pid();
    double cpu_before = cpu_seconds(pid);
    auto wall_before = Clock::now();
    std::this_thread::sleep_for(6s);
    double cpu = cpu_seconds(pid) - cpu_before;
    double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
    ASSERT_GE(cpu_before, 0);
    std::cout << cpu << " s of CPU in " << wall << " s after the hang-up\n";
    // A sanity bound, not a benchmark: the keepers' 1 ms ticks cost a few per cent.
    EXPECT_LT(cpu / wall, 0.30) << cpu << " s of CPU in " << wall << " s on a hung-up line";

    from = boat.op.count();
    EXPECT_TRUE(boat.op.wait_message(is_report, from, 10s)) << "reports stopped";
    EXPECT_EQ(boat.controller.status(), ExitStatus{}) << boat.controller.output();
}

// A serial device that cannot be opened: the reason is printed and the
// controller runs on without position; reports still arrive.
struct BadSerialDevice {
    const char *name;
    const char *reason; // the system's text after "open serial port: "
    bool needs_non_root;
    std::function<std::string(const TempDir &)> make; // returns the path
};

void PrintTo(const BadSerialDevice &c, std::ostream *out) {
    *out << c.name;
}

struct SerialOpenFails : testing::TestWithParam<BadSerialDevice> {};

TEST_P(SerialOpenFails, ControllerRunsOnAndReports) {
    const BadSerialDevice &c = GetParam();
    if (c.needs_non_root && geteuid() == 0) {
        GTEST_SKIP() << "root opens any file";
    }
    TempDir devices;
    std::string path = c.make(devices);
    ASSERT_FALSE(path.empty());
    Boat boat;
    ASSERT_NO_FATAL_FAILURE(boat.start(path));
    ASSERT_TRUE(boat.op.subscribe(kTopic));
    std::string line = std::string("open serial port: ") + c.reason + "\n";
    EXPECT_TRUE(boat.controller.wait_output(line)) << boat.controller.output();
    EXPECT_TRUE(boat.op.wait_message(is_report, 0, 15s)) << boat.controller.output();
    EXPECT_EQ(boat.controller.output().find("Serial communication started..."), std::string::npos);
    EXPECT_EQ(boat.controller.status(), ExitStatus{});
}

INSTANTIATE_TEST_SUITE_P(
    Device, SerialOpenFails,
    testing::Values(BadSerialDevice{"Missing", "No such file or directory", false,
                                    [](const TempDir &d) { return d.file("ttyNONE"); }},
                    BadSerialDevice{"Directory", "Is a directory", false,
                                    [](const TempDir &d) { return d.path(); }},
                    BadSerialDevice{"NoPermission", "Permission denied", true,
                                    [](const TempDir &d) {
                                        std::string p = d.file("tty-locked");
                                        if (!write_text_file(p, "") || chmod(p.c_str(), 0) != 0) {
                                            return std::string();
                                        }
                                        return p;
                                    }}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- A flood of garbage ----------------------------------------------------------

// Messages that are not commands, or commands that must move nothing.
std::vector<std::string> junk() {
    std::vector<std::string> j = {
        "{",
        "}",
        "not json at all",
        std::string("\0\0\0{", 4),
        "\xff\xfe\xfd",
        "[1,2,",
        R"({"head":{"message_type":3},"body":{"p_ctrl_req":{"data":[{"mode":1,"val":50})",
        R"({"head":{"message_type":"3"},"body":{"p_ctrl_req":{"data":[{"mode":1,"val":50}]}}})",
        R"({"head":[3],"body":{"p_ctrl_req":{"data":[{"mode":1,"val":50}]}}})",
        R"({"head":{"message_type":3},"body":[{"p_ctrl_req":{"data":[{"mode":1,"val":50}]}}]})",
        R"({"head":{"message_type":null},"body":{}})",
        R"({"head":{"message_type":3},"body":{"p_ctrl_req":{"data":{"mode":1,"val":50}}}})",
        R"({"head":{"message_type":3},"body":{"p_ctrl_req":[{"data":[{"mode":1,"val":50}]}]}})",
        R"({"head":{"message_type":3},"body":{"p_ctrl_req":{"data":[1,"a",null,[],{"mode":7,"val":5},{"mode":"1","val":5},{"val":5},{"mode":1}]}}})",
        R"({"head":{"message_type":9},"body":{"p_ctrl_req":{"data":[{"mode":1,"val":50}]}}})",
        R"({"body":{"data":[{"ip":"","ID":"marvoskelta/02","N":"","E":""}]}})",
    };
    std::string deep(10000, '[');
    j.push_back(deep);
    j.push_back(R"({"head":{"message_type":3},"body":{"x":)" + deep + std::string(10000, ']') +
                "}}");
    return j;
}

// About 1 MiB each: a well-formed command whose one member is huge, garbage,
// and an array of half a million entries that are not objects.
std::vector<std::string> huge() {
    const size_t mib = 1 << 20;
    std::string bulk(mib, 'x');
    std::string entries;
    entries.reserve(mib);
    while (entries.size() < mib) {
        entries += "0,";
    }
    entries += "0";
    return {
        R"({"head":{"message_type":3},"body":{"pad":")" + bulk + "\"}}",
        bulk,
        R"({"head":{"message_type":3},"body":{"p_ctrl_req":{"data":[)" + entries + "]}}}",
    };
}

// Malformed and oversized messages, 100000 in all, with a valid drive command
// among every 500: each valid one is obeyed, nothing else ever moves a motor,
// and the controller's memory comes back to where it was.
TEST(Flood, MalformedAndOversizedMessages) {
    constexpr int kMessages = 100000;
    constexpr int kBatch = 500;      // messages per valid command
    constexpr int kHugeEvery = 5000; // one 1 MiB message this often
    Boat boat;
    ASSERT_NO_FATAL_FAILURE(boat.start());
    ASSERT_TRUE(drive_until_obeyed(boat.op, boat.trace, 1, 20s)) << boat.controller.output();
    std::this_thread::sleep_for(1s);
    pid_t pid = boat.controller.pid();
    long rss_before = vm_rss_kib(pid);
    ASSERT_GT(rss_before, 0);

    std::vector<std::string> small = junk();
    std::vector<std::string> big = huge();
    std::vector<int64_t> duties = {0, 9};
    size_t trace_from = read_trace(boat.trace).size();
    auto started = Clock::now();
    for (int i = 1; i <= kMessages; i++) {
        if (i % kBatch == 0) {
            int value = 2 + (i / kBatch) % 100;
            duties.push_back(value * 9);
            ASSERT_TRUE(boat.op.publish(kTopic, drive(value, value)));
            ASSERT_TRUE(wait_trace(
                boat.trace,
                [&](const std::vector<TraceLine> &lines) {
                    for (size_t k = trace_from; k < lines.size(); k++) {
                        if (lines[k].pin == kLeftPwm && lines[k].kind == "pwm" &&
                            lines[k].value == value * 9) {
                            return true;
                        }
                    }
                    return false;
                },
                10s))
                << "valid command " << i / kBatch << " (" << value << ") not obeyed";
            trace_from = read_trace(boat.trace).size();
        } else if (i % kHugeEvery == 1) {
            ASSERT_TRUE(boat.op.publish(kTopic, big[(i / kHugeEvery) % big.size()]));
        } else {
            ASSERT_TRUE(boat.op.publish(kTopic, small[i % small.size()])) << i;
        }
    }
    double took = std::chrono::duration<double>(Clock::now() - started).count();
    std::cout << kMessages << " messages in " << took << " s\n";

    // Nothing but the valid commands ever gave a motor a duty.
    for (const TraceLine &line : read_trace(boat.trace)) {
        if (line.kind == "pwm") {
            EXPECT_NE(std::find(duties.begin(), duties.end(), line.value), duties.end())
                << "pin " << line.pin << " got duty " << line.value;
        }
        EXPECT_FALSE(line.kind == "mode" && line.pin == kLeftPwm && line.value != 2)
            << "a PWM pin left PWM mode";
    }
    EXPECT_EQ(boat.controller.status(), ExitStatus{});

    std::this_thread::sleep_for(3s);
    long rss_after = vm_rss_kib(pid);
    std::cout << "VmRSS " << rss_before << " KiB before, " << rss_after << " KiB after\n";
#if defined(BOAT_UNDER_EMULATOR)
    std::cout << "resident memory not checked: under an emulator it counts the emulator's own\n";
#elif !defined(BOAT_SANITIZED)
    EXPECT_LT(rss_after, rss_before + 8 * 1024) << "resident memory grew by the flood";
#endif
    EXPECT_TRUE(drive_until_obeyed(boat.op, boat.trace, 33, 10s));
}

// Messages of many megabytes, each a valid drive command: dropped unread, and
// the library's buffer for each goes back to the system, so memory stays
// where it was however many come.
TEST(Flood, HugeMessagesLeaveNoMemoryBehind) {
    Boat boat;
    ASSERT_NO_FATAL_FAILURE(boat.start());
    ASSERT_TRUE(drive_until_obeyed(boat.op, boat.trace, 1, 20s)) << boat.controller.output();
    std::this_thread::sleep_for(1s);
    pid_t pid = boat.controller.pid();
    long rss_before = vm_rss_kib(pid);
    ASSERT_GT(rss_before, 0);

    std::string entries = R"({"mode":1,"val":80})";
    for (int i = 0; i < 20; i++) {
        entries += "," + entries;
    }
    std::string huge =
        R"({"head":{"message_type":3},"body":{"p_ctrl_req":{"data":[)" + entries + "]}}}";
    ASSERT_GT(huge.size(), 16u << 20);
    for (size_t size : {huge.size(), huge.size(), huge.size() / 2, huge.size() / 2}) {
        ASSERT_TRUE(boat.op.publish(kTopic, std::string_view(huge).substr(0, size), 1, false, 20s));
    }
    ASSERT_TRUE(boat.controller.wait_until(
        [](const std::string &out, const std::string &) {
            return occurrences(out, "bytes dropped: larger than 65536\n") == 4;
        },
        20s))
        << boat.controller.output().substr(0, 4000);
    // The last buffer is freed once the message callback has returned.
    std::this_thread::sleep_for(1s);
    long rss_after = vm_rss_kib(pid);
    std::cout << "VmRSS " << rss_before << " KiB before, " << rss_after << " KiB after\n";
#ifndef BOAT_SANITIZED
    EXPECT_LT(rss_after, rss_before + 4 * 1024) << "resident memory kept by huge messages";
#endif
    EXPECT_FALSE(wait_trace(
        boat.trace,
        [](const std::vector<TraceLine> &lines) {
            return trace_last(lines, kLeftPwm, "pwm") == 720;
        },
        100ms));
    EXPECT_TRUE(drive_until_obeyed(boat.op, boat.trace, 33, 10s));
}

} // namespace
