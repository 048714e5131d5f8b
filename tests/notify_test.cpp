// The service manager's side of the controller: the real executable against a
// datagram socket of the test's own given as NOTIFY_SOCKET, as systemd gives
// one to a Type=notify service, with and without a watchdog (WATCHDOG_USEC).
#include "support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kTopic = "marvoskelta/02";

struct Notice {
    std::string text;
    Clock::time_point at;
};

// A bound AF_UNIX datagram socket and a thread that records every datagram.
class NotifySocket {
  public:
    // address: a path, or "@name" for the abstract namespace, as in NOTIFY_SOCKET.
    bool open(const std::string &address) {
        address_ = address;
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            return false;
        }
        struct sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        if (address.size() >= sizeof addr.sun_path) {
            return false;
        }
        memcpy(addr.sun_path, address.data(), address.size());
        socklen_t len = offsetof(struct sockaddr_un, sun_path) + address.size() + 1;
        if (address[0] == '@') {
            addr.sun_path[0] = '\0';
            len--;
        }
        if (bind(fd_, reinterpret_cast<struct sockaddr *>(&addr), len) != 0) {
            return false;
        }
        reader_ = std::thread([this] { read_loop(); });
        return true;
    }

    ~NotifySocket() {
        stop_ = true;
        if (reader_.joinable()) {
            reader_.join();
        }
        if (fd_ >= 0) {
            close(fd_);
        }
        if (!address_.empty() && address_[0] == '/') {
            unlink(address_.c_str());
        }
    }

    std::vector<Notice> notices() const {
        std::lock_guard lock(mutex_);
        return notices_;
    }

    // Waits until a datagram equal to text has arrived at index from or later.
    std::optional<Notice> wait(const std::string &text, size_t from = 0,
                               Millis timeout = kDefaultWait) {
        std::unique_lock lock(mutex_);
        std::optional<Notice> found;
        changed_.wait_for(lock, timeout, [&] {
            for (size_t i = from; i < notices_.size(); i++) {
                if (notices_[i].text == text) {
                    found = notices_[i];
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    size_t count(const std::string &text) const {
        std::lock_guard lock(mutex_);
        size_t n = 0;
        for (const Notice &notice : notices_) {
            n += notice.text == text ? 1 : 0;
        }
        return n;
    }

  private:
    void read_loop() {
        while (!stop_) {
            struct pollfd p {
                fd_, POLLIN, 0
            };
            if (poll(&p, 1, 50) <= 0) {
                continue;
            }
            char buf[4096];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n >= 0) {
                std::lock_guard lock(mutex_);
                notices_.push_back({std::string(buf, static_cast<size_t>(n)), Clock::now()});
                changed_.notify_all();
            }
        }
    }

    int fd_ = -1;
    std::string address_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Notice> notices_;
};

std::string abstract_name() {
    static int n = 0;
    return "@boat-notify-test-" + std::to_string(getpid()) + "-" + std::to_string(n++);
}

// The last start-up writes of the board: the right PWM channel's range.
bool pins_set_up(const std::vector<TraceLine> &lines) {
    return trace_last(lines, 21, "range") == 1000 && trace_last(lines, 2, "range") == 1000;
}

// ---- Readiness and the orderly stop ------------------------------------------

struct ReadyCase {
    const char *name;
    bool abstract;
    Env extra; // the watchdog's variables, where the case has them
};

void PrintTo(const ReadyCase &c, std::ostream *out) {
    *out << c.name;
}

struct Ready : ::testing::TestWithParam<ReadyCase> {};

TEST_P(Ready, AfterThePinsAreSetUpThenStoppingOnSigterm) {
    const ReadyCase &c = GetParam();
    ASSERT_TRUE(broker_available());
    Broker broker;
    ASSERT_TRUE(broker.start()) << broker.error();
    TempDir dir;
    NotifySocket manager;
    std::string address = c.abstract ? abstract_name() : dir.file("notify");
    ASSERT_TRUE(manager.open(address)) << address << ": " << strerror(errno);

    std::string trace = dir.file("trace");
    Env extra = {{"BOAT_SIM_TRACE", trace},
                 {"BOAT_SERIAL_DEVICE", dir.file("no-such-tty")},
                 {"NOTIFY_SOCKET", address}};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    Process controller;
    ProcessOptions options;
    options.env = make_env(broker.port(), extra);
    ASSERT_TRUE(controller.start(options)) << controller.error();

    ASSERT_TRUE(manager.wait("READY=1")) << controller.output();
    EXPECT_TRUE(pins_set_up(read_trace(trace))) << "READY=1 before the PWM channels were set up";
    ASSERT_TRUE(controller.wait_output("Connected to broker")) << controller.output();
    // A watchdog wrongly started would have sent several by now (0.2 s periods).
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(manager.count("WATCHDOG=1"), 0u);

    ASSERT_TRUE(controller.signal(SIGTERM));
    EXPECT_EQ(controller.wait_exit(), ExitStatus::killed(SIGTERM));
    EXPECT_TRUE(manager.wait("STOPPING=1", 0, 2000ms));
    std::vector<Notice> notices = manager.notices();
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.front().text, "READY=1");
    EXPECT_EQ(notices.back().text, "STOPPING=1");
    EXPECT_EQ(manager.count("READY=1"), 1u);
    EXPECT_EQ(controller.output().find("NOTIFY_SOCKET"), std::string::npos) << controller.output();
}

INSTANTIATE_TEST_SUITE_P(
    Notify, Ready,
    ::testing::Values(ReadyCase{"PathSocket", false, {}}, ReadyCase{"AbstractSocket", true, {}},
                      ReadyCase{"WatchdogOfAnotherProcess",
                                false,
                                {{"WATCHDOG_USEC", "600000"}, {"WATCHDOG_PID", "1"}}},
                      ReadyCase{"WatchdogPeriodNotANumber", false, {{"WATCHDOG_USEC", "0.6s"}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Notify, UnreachableSocketIsReportedOnceAndChangesNothingElse) {
    ASSERT_TRUE(broker_available());
    Broker broker;
    ASSERT_TRUE(broker.start()) << broker.error();
    TempDir dir;
    Process controller;
    ProcessOptions options;
    options.mode = ProcessOptions::Mode::pipes;
    options.env = make_env(broker.port(), {{"BOAT_SERIAL_DEVICE", dir.file("no-such-tty")},
                                           {"NOTIFY_SOCKET", dir.file("nobody-listens")},
                                           {"WATCHDOG_USEC", "300000"}});
    ASSERT_TRUE(controller.start(options)) << controller.error();
    ASSERT_TRUE(controller.wait_error("NOTIFY_SOCKET: cannot send READY=1: "))
        << controller.error_output();
    MqttClient watcher;
    ASSERT_TRUE(watcher.connect(broker.port()));
    ASSERT_TRUE(watcher.subscribe(kTopic));
    ASSERT_TRUE(watcher.publish(kTopic, R"({"head":{"message_type":5},"body":{}})"));
    // Reports go on, on their 3 s cycle, while the watchdog keeps failing to send.
    EXPECT_TRUE(watcher.wait_for(
        [](const std::vector<MqttMessage> &m) {
            return std::count_if(m.begin(), m.end(), [](const MqttMessage &x) {
                       return x.payload.find("\"ID\":") != std::string::npos;
                   }) >= 1;
        },
        10s));
    ASSERT_TRUE(controller.signal(SIGTERM));
    EXPECT_EQ(controller.wait_exit(), ExitStatus::killed(SIGTERM));
    std::string err = controller.error_output();
    size_t first = err.find("NOTIFY_SOCKET");
    EXPECT_EQ(err.find("NOTIFY_SOCKET", first + 1), std::string::npos) << err;
}

// ---- The watchdog ------------------------------------------------------------

// A period well above the second in which an idle keeper must beat, so the
// watchdog looks every 1.5 s.
constexpr auto kPeriod = 4500ms;

struct HoldCase {
    const char *name;
    int pin;             // BOAT_SIM_STALL_PIN: its first non-zero write never returns
    const char *kind;    // the trace line that shows the thread has reached it
    int64_t value;       // and its value
    std::string command; // what makes the thread write to that pin
};

void PrintTo(const HoldCase &c, std::ostream *out) {
    *out << c.name;
}

struct Watchdog : ::testing::TestWithParam<HoldCase> {};

// While every thread turns, WATCHDOG=1 comes at least twice a period; once one
// is held, WATCHDOG=1 stops for good, so the service manager restarts the
// controller; SIGTERM still gives STOPPING=1.
TEST_P(Watchdog, PingsOnlyWhileBothKeepersAndTheNetworkThreadTurn) {
    const HoldCase &c = GetParam();
    ASSERT_TRUE(broker_available());
    Broker broker;
    ASSERT_TRUE(broker.start()) << broker.error();
    TempDir dir;
    NotifySocket manager;
    ASSERT_TRUE(manager.open(dir.file("notify")));
    std::string trace = dir.file("trace");
    Process controller;
    ProcessOptions options;
    options.env = make_env(
        broker.port(),
        {{"BOAT_SIM_TRACE", trace},
         {"BOAT_SERIAL_DEVICE", dir.file("no-such-tty")},
         {"BOAT_SIM_STALL_PIN", std::to_string(c.pin)},
         {"NOTIFY_SOCKET", dir.file("notify")},
         {"WATCHDOG_USEC",
          std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(kPeriod).count())}});
    ASSERT_TRUE(controller.start(options)) << controller.error();
    ASSERT_TRUE(manager.wait("READY=1")) << controller.output();
    ASSERT_TRUE(controller.wait_output("Connected to broker")) << controller.output();

    // Three in a row, none further apart than half a period.
    size_t from = 0;
    std::vector<Clock::time_point> pings;
    for (int i = 0; i < 3; i++) {
        std::optional<Notice> ping = manager.wait("WATCHDOG=1", from, 3 * kPeriod);
        ASSERT_TRUE(ping) << "WATCHDOG=1 number " << i + 1 << " missing\n" << controller.output();
        pings.push_back(ping->at);
        from = manager.notices().size();
    }
    for (size_t i = 1; i < pings.size(); i++) {
        EXPECT_LE(pings[i] - pings[i - 1], kPeriod / 2) << "fewer than two a period";
    }

    // Hold the thread: repeat the command (those in the first 4 s are dropped)
    // until the trace shows the write that never returns.
    MqttClient operator_app;
    ASSERT_TRUE(operator_app.connect(broker.port()));
    auto reached = [&](const std::vector<TraceLine> &lines) {
        return trace_last(lines, c.pin, c.kind) == c.value;
    };
    bool held = false;
    for (int i = 0; i < 200 && !held; i++) {
        ASSERT_TRUE(operator_app.publish(kTopic, c.command));
        held = wait_trace(trace, reached, 100ms);
    }
    ASSERT_TRUE(held) << controller.output();
    size_t pings_before_hold = manager.count("WATCHDOG=1");

    // The look after the hold may still see the last beat before it; after
    // that nothing, for as long as we care to wait.
    auto deadline = Clock::now() + 4 * kPeriod;
    bool silent = false;
    while (!silent && Clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        std::vector<Notice> notices = manager.notices();
        Clock::time_point last = notices.back().at;
        silent = Clock::now() - last >= kPeriod + kPeriod / 3;
    }
    EXPECT_TRUE(silent) << "WATCHDOG=1 goes on with the " << c.name << " held";
    EXPECT_LE(manager.count("WATCHDOG=1"), pings_before_hold + 2);

    ASSERT_TRUE(controller.signal(SIGTERM));
    EXPECT_EQ(controller.wait_exit(), ExitStatus::killed(SIGTERM));
    EXPECT_TRUE(manager.wait("STOPPING=1", 0, 2000ms));
}

const char kDriveLeft[] =
    R"({"head":{"message_type":3},"body":{"p_ctrl_req":{"data":[{"mode":1,"val":50}]}}})";
const char kDriveRight[] =
    R"({"head":{"message_type":3},"body":{"p_ctrl_req":{"data":[{"mode":2,"val":50}]}}})";
const char kPin13High[] =
    R"({"head":{"message_type":4},"body":{"p_ctrl_req":{"data":[{"pin":13,"val":1}]}}})";

INSTANTIATE_TEST_SUITE_P(Held, Watchdog,
                         ::testing::Values(HoldCase{"LeftKeeper", 21, "pwm", 450, kDriveLeft},
                                           HoldCase{"RightKeeper", 2, "pwm", 450, kDriveRight},
                                           HoldCase{"NetworkThread", 13, "level", 1, kPin13High}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- A broker that never answers ---------------------------------------------

// A loopback port whose SYNs the kernel drops, as a firewall or a dead route
// does: a listener whose accept queue is full and never accepted from. Every
// connect to it hangs until the kernel gives up on its retransmissions.
class SynBlackhole {
  public:
    bool open() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
            listen(listener_, 0) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
            return false;
        }
        port_ = ntohs(addr.sin_port);
        // Fill the queue until a further connect stays unanswered.
        for (int i = 0; i < 16; i++) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0) {
                return false;
            }
            int rc = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
            struct pollfd p {
                fd, POLLOUT, 0
            };
            if (rc != 0 && errno == EINPROGRESS && poll(&p, 1, 300) == 0) {
                close(fd);
                return true;
            }
            fillers_.push_back(fd);
        }
        return false;
    }
    ~SynBlackhole() {
        for (int fd : fillers_) {
            close(fd);
        }
        if (listener_ >= 0) {
            close(listener_);
        }
    }
    int port() const { return port_; }

  private:
    int listener_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

// A name server that never answers, on 127.0.0.1:53 of a network namespace of
// the test's own, made the resolver's only one by a private mount namespace.
// Needs root; false with the reason otherwise.
class SilentNameServer {
  public:
    bool open(TempDir &dir, std::string &why) {
        if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
            why = std::string("unshare: ") + strerror(errno);
            return false;
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why = std::string("mount: ") + strerror(errno);
            return false;
        }
        int ctl = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct ifreq ifr {};
        strcpy(ifr.ifr_name, "lo");
        bool up = ctl >= 0 && ioctl(ctl, SIOCGIFFLAGS, &ifr) == 0 &&
                  (ifr.ifr_flags |= IFF_UP, ioctl(ctl, SIOCSIFFLAGS, &ifr) == 0);
        if (ctl >= 0) {
            close(ctl);
        }
        if (!up) {
            why = std::string("lo up: ") + strerror(errno);
            return false;
        }
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(53);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            why = std::string("bind 127.0.0.1:53: ") + strerror(errno);
            return false;
        }
        std::string conf = dir.file("resolv.conf");
        if (!write_text_file(conf, "nameserver 127.0.0.1\noptions timeout:20 attempts:1\n") ||
            mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
            why = std::string("resolv.conf: ") + strerror(errno);
            return false;
        }
        return true;
    }
    ~SilentNameServer() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }

  private:
    int fd_ = -1;
};

struct NoAnswerCase {
    const char *name;
    bool lookup; // the broker's name cannot be looked up, rather than its address reached
};

void PrintTo(const NoAnswerCase &c, std::ostream *out) {
    *out << c.name;
}

struct NoAnswer : ::testing::TestWithParam<NoAnswerCase> {};

// A connect or a name lookup that hangs for far longer than the period is the
// link waiting, not the controller stuck: WATCHDOG=1 goes on throughout, so
// the service manager does not restart the controller for a broker outage.
TEST_P(NoAnswer, WatchdogGoesOnWhileTheConnectHangs) {
    const NoAnswerCase &c = GetParam();
    TempDir dir;
    SynBlackhole blackhole;
    SilentNameServer names;
    std::string why;
    if (c.lookup && !names.open(dir, why)) {
        GTEST_SKIP() << "no namespaces of the test's own here (" << why << ")";
    }
    ASSERT_TRUE(c.lookup || blackhole.open()) << strerror(errno);
    NotifySocket manager;
    ASSERT_TRUE(manager.open(dir.file("notify")));
    Process controller;
    ProcessOptions options;
    options.env = make_env(
        c.lookup ? 1883 : blackhole.port(),
        {{"BOAT_SERIAL_DEVICE", dir.file("no-such-tty")},
         {"BOAT_BROKER_HOST", c.lookup ? "broker.boat.test" : "127.0.0.1"},
         {"NOTIFY_SOCKET", dir.file("notify")},
         {"WATCHDOG_USEC",
          std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(kPeriod).count())}});
    ASSERT_TRUE(controller.start(options)) << controller.error();
    ASSERT_TRUE(manager.wait("READY=1")) << controller.output();

    // Three periods, each with its pings, while the first connect has not returned.
    auto until = Clock::now() + 3 * kPeriod;
    size_t from = 0;
    Clock::time_point last = Clock::now();
    while (Clock::now() < until) {
        std::optional<Notice> ping = manager.wait("WATCHDOG=1", from, kPeriod);
        ASSERT_TRUE(ping) << "no WATCHDOG=1 for a whole period\n" << controller.output();
        EXPECT_LT(ping->at - last, kPeriod) << "WATCHDOG=1 too late for the service manager";
        last = ping->at;
        from = manager.notices().size();
    }
    EXPECT_EQ(controller.output().find("Connected to broker"), std::string::npos)
        << controller.output();

    ASSERT_TRUE(controller.signal(SIGTERM));
    EXPECT_EQ(controller.wait_exit(), ExitStatus::killed(SIGTERM));
}

INSTANTIATE_TEST_SUITE_P(Broker, NoAnswer,
                         ::testing::Values(NoAnswerCase{"SynsDropped", false},
                                           NoAnswerCase{"NameLookupHangs", true}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
