// The datagram path end to end: the controller on the simulated board behind
// a real mosquitto, taking drive commands as UDP datagrams on loopback beside
// the broker's, the duty read from the board's trace. What a datagram with a
// wrong MAC, a replay, a late one, a copy of a broker command and one the path
// does not carry do, and what the controller says of its socket.
#include "clock.h"
#include "datagram_wire.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

const std::string kTopic = "marvoskelta/02";
constexpr int kLeftPwm = 21;
const std::string kKey(64, 'k');

int64_t wall_ms() {
    return now_ns(CLOCK_REALTIME) / kNsPerMs;
}

// A drive command for the left motor at val, as the tools stamp it (ts < 0 or
// seq < 0: that member left out).
std::string drive(int val, int64_t ts, int64_t seq, const std::string &src = "operator-test") {
    std::string head = R"({"message_type":3)";
    if (ts >= 0) {
        head += ",\"ts\":" + std::to_string(ts);
    }
    if (seq >= 0) {
        head += ",\"seq\":" + std::to_string(seq);
    }
    head += ",\"src\":\"" + src + "\"";
    return R"({"head":)" + head + R"(},"body":{"p_ctrl_req":{"data":[{"mode":1,"val":)" +
           std::to_string(val) + "}]}}}";
}

// A UDP port on loopback that nobody holds now.
int free_udp_port() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &length) == 0) {
        port = ntohs(a.sin_port);
    }
    if (fd >= 0) {
        close(fd);
    }
    return port;
}

class DatagramExec : public testing::Test {
  protected:
    void SetUp() override {
        if (!broker_available()) {
            GTEST_SKIP() << "no mosquitto broker";
        }
        trace_ = dir_.file("trace");
        key_file_ = dir_.file("command-key");
        ASSERT_TRUE(write_text_file(key_file_, kKey + "\n"));
        ASSERT_EQ(chmod(key_file_.c_str(), 0600), 0);
        ASSERT_TRUE(broker_.start({.tcp_nodelay = true})) << broker_.error();
        ASSERT_TRUE(sender_.set_tcp_nodelay(true));
        ASSERT_TRUE(sender_.connect(broker_.port())) << sender_.connack();
        port_ = free_udp_port();
        ASSERT_NE(port_, 0);
        udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(udp_, 0);
        struct sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port_));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(udp_, reinterpret_cast<struct sockaddr *>(&to), sizeof to), 0);
    }
    void TearDown() override {
        if (udp_ >= 0) {
            close(udp_);
        }
        std::string out = controller_.output();
        EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
        EXPECT_EQ(out.find("runtime error:"), std::string::npos) << out;
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // The controller with the datagram path on, its clock taken as ours;
    // during_window runs once it listens, within its first seconds.
    void start_controller(const Env &extra = {},
                          const std::function<void()> &during_window = nullptr) {
        Env env = {{"BOAT_SIM_TRACE", trace_},
                   {"BOAT_SERIAL_DEVICE", dir_.file("no-tty")},
                   {"BOAT_COMMAND_CLOCK", "always"},
                   {"BOAT_COMMAND_UDP", address()},
                   {"BOAT_COMMAND_KEY_FILE", key_file_}};
        env.insert(env.end(), extra.begin(), extra.end());
        ASSERT_TRUE(controller_.start(
            {.program = kControllerPath, .args = {}, .env = make_env(broker_.port(), env)}))
            << controller_.error();
        ASSERT_TRUE(controller_.wait_output("Datagram commands on " + address()))
            << controller_.output();
        if (during_window) {
            during_window();
        }
        ASSERT_TRUE(broker_.wait_log("Sending SUBACK to device/quendrova2")) << broker_.log();
        // The stale window ends at most 5 s after the controller's start.
        std::this_thread::sleep_for(5500ms);
    }

    void send_datagram(const std::string &bytes) {
        ASSERT_EQ(send(udp_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }

    // Sends the datagram text() makes until the left motor shows duty anew,
    // a few times: the first after the window may still fall in it.
    bool drives(const std::function<std::string()> &datagram, int64_t duty) {
        int64_t from = now_ns();
        for (int i = 0; i < 10; i++) {
            send_datagram(datagram());
            auto shown = [&](const std::vector<TraceLine> &l) { return has_duty(l, duty, from); };
            if (wait_trace(trace_, shown, 1000ms)) {
                return true;
            }
        }
        return false;
    }

    static bool has_duty(const std::vector<TraceLine> &lines, int64_t duty, int64_t after = 0) {
        for (const TraceLine &l : trace_lines(lines, kLeftPwm, "pwm")) {
            if (l.value == duty && l.ns > after) {
                return true;
            }
        }
        return false;
    }

    void wait_stopped() {
        ASSERT_TRUE(wait_trace(trace_, [](const std::vector<TraceLine> &lines) {
            std::vector<TraceLine> pwm = trace_lines(lines, kLeftPwm, "pwm");
            return !pwm.empty() && pwm.back().value == 0 &&
                   now_ns() - pwm.back().ns > 300 * kNsPerMs;
        }));
    }

    static size_t count(const std::string &text, const std::string &needle) {
        size_t n = 0;
        for (size_t at = text.find(needle); at != std::string::npos;
             at = text.find(needle, at + 1)) {
            n++;
        }
        return n;
    }

    TempDir dir_;
    std::string trace_;
    std::string key_file_;
    Broker broker_;
    MqttClient sender_;
    int port_ = 0;
    int udp_ = -1;
    Process controller_;
};

// Each rule of the path, one after the other on one controller: a datagram
// that is not the key holder's, one that is not new (a replay, a late one,
// the broker's copy) and one the path does not carry never drive, and each
// kind of drop is said once for many.
TEST_F(DatagramExec, OnlyFreshCommandsOfTheKeyHolderDrive) {
    int64_t seq = 7000;
    // As on the broker, a boat that has just started takes no command yet.
    start_controller({}, [&] { send_datagram(datagram_Seal(kKey, drive(11, wall_ms(), ++seq))); });
    EXPECT_FALSE(has_duty(read_trace(trace_), 99)) << "a drive within the stale window";
    std::string obeyed_datagram;
    ASSERT_TRUE(drives(
        [&] { return obeyed_datagram = datagram_Seal(kKey, drive(12, wall_ms(), ++seq)); }, 108))
        << controller_.output();
    const int64_t obeyed = seq;
    wait_stopped();
    const int64_t mark = now_ns();
    const std::string wrong_mac = "dropped: no MAC, or one not made with this boat's key";
    struct Case {
        const char *what;
        int val; // never to drive
        std::function<std::vector<std::string>()> datagrams;
        std::string line; // said once for all of them; "": nothing
    };
    const Case cases[] = {
        {"under another key", 13,
         [&] {
             return std::vector<std::string>(
                 5, datagram_Seal(std::string(64, 'x'), drive(13, wall_ms(), obeyed + 1)));
         },
         wrong_mac},
        {"without a MAC", 13,
         [&] { return std::vector<std::string>(5, drive(13, wall_ms(), obeyed + 2)); }, ""},
        {"its MAC cut short", 13,
         [&] {
             std::string d = datagram_Seal(kKey, drive(13, wall_ms(), obeyed + 3));
             return std::vector<std::string>(5, d.substr(0, d.size() - 1));
         },
         ""},
        {"the obeyed one replayed", 12,
         [&] { return std::vector<std::string>(5, obeyed_datagram); }, ""},
        {"an older one after a newer", 15,
         [&] {
             return std::vector<std::string>{datagram_Seal(kKey, drive(14, wall_ms(), obeyed + 10)),
                                             datagram_Seal(kKey, drive(15, wall_ms(), obeyed + 5))};
         },
         ""},
        {"sent 2 s ago", 16,
         [&] {
             return std::vector<std::string>(
                 5, datagram_Seal(kKey, drive(16, wall_ms() - 2000, obeyed + 20)));
         },
         "ms ago, more than 500"},
        {"no seq and ts", 17,
         [&] { return std::vector<std::string>(5, datagram_Seal(kKey, drive(17, -1, -1))); },
         "dropped: no seq and ts in its head: a datagram without them could be replayed"},
        {"only a ts", 17,
         [&] { return std::vector<std::string>(5, datagram_Seal(kKey, drive(17, wall_ms(), -1))); },
         ""},
        {"a pin command", 0,
         [&] {
             std::string pin = R"({"head":{"message_type":4,"ts":)" + std::to_string(wall_ms()) +
                               R"(,"seq":)" + std::to_string(obeyed + 30) +
                               R"(,"src":"operator-test"},"body":{"p_ctrl_req":{"data":)"
                               R"([{"pin":13,"val":1}]}}})";
             return std::vector<std::string>(5, datagram_Seal(kKey, pin));
         },
         "dropped: not a drive, hold or release: pins, reports and silence go by the broker alone"},
        {"longer than 1024 bytes", 18,
         [&] {
             return std::vector<std::string>(
                 5,
                 datagram_Seal(kKey, drive(18, wall_ms(), obeyed + 40)) + std::string(1000, ' '));
         },
         "dropped: longer than 1024 bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string &d : c.datagrams()) {
            send_datagram(d);
        }
        if (!c.line.empty()) {
            EXPECT_TRUE(controller_.wait_output(c.line)) << controller_.output();
        }
    }
    // A fresh one behind them: everything before it has been handled.
    ASSERT_TRUE(
        drives([&] { return datagram_Seal(kKey, drive(19, wall_ms(), obeyed + 100)); }, 171))
        << controller_.output();
    std::vector<TraceLine> lines = read_trace(trace_);
    EXPECT_TRUE(has_duty(lines, 9 * 14, mark)) << "the newer of the two reordered";
    for (const Case &c : cases) {
        EXPECT_FALSE(c.val > 0 && has_duty(lines, 9 * c.val, mark)) << c.what;
    }
    EXPECT_TRUE(trace_lines(lines, 13, "level").empty()) << "the pin command was carried out";
    std::string out = controller_.output();
    for (const Case &c : cases) {
        if (!c.line.empty()) {
            EXPECT_EQ(count(out, c.line), 1U) << c.what << "\n" << out;
        }
    }
    // The first line of each kind counts one; the rest wait for the next minute's.
    EXPECT_NE(out.find(wrong_mac), std::string::npos);
    EXPECT_NE(out.find("Datagram from 127.0.0.1:"), std::string::npos) << out;
    EXPECT_NE(out.find("(1 since the last such line; one a minute)"), std::string::npos) << out;
    // A replay or a late copy is no episode: nothing said of seq.
    EXPECT_EQ(out.find("is not newer than"), std::string::npos) << out;
}

// The same command over the broker and as a datagram, whichever comes first:
// obeyed once, the other copy dropped without a word; and the broker's
// commands still drive beside the datagrams.
TEST_F(DatagramExec, ACommandAndItsBrokerCopyAreObeyedOnce) {
    start_controller();
    int64_t seq = 100;
    ASSERT_TRUE(drives([&] { return datagram_Seal(kKey, drive(20, wall_ms(), ++seq)); }, 180))
        << controller_.output();
    wait_stopped();
    for (int val : {21, 22, 23, 24}) {
        SCOPED_TRACE(val);
        std::string text = drive(val, wall_ms(), ++seq);
        if (val % 2 == 0) {
            ASSERT_TRUE(sender_.publish(kTopic, text));
            send_datagram(datagram_Seal(kKey, text));
        } else {
            send_datagram(datagram_Seal(kKey, text));
            ASSERT_TRUE(sender_.publish(kTopic, text));
        }
        ASSERT_TRUE(wait_trace(trace_, [&](const auto &l) { return has_duty(l, 9 * val); }))
            << controller_.output();
        // Both copies in, then the next: the line of the copy would come by now.
        std::this_thread::sleep_for(200ms);
    }
    // A broker command alone, and a datagram alone, each drive.
    ASSERT_TRUE(sender_.publish(kTopic, drive(25, wall_ms(), ++seq)));
    ASSERT_TRUE(wait_trace(trace_, [&](const auto &l) { return has_duty(l, 225); }));
    send_datagram(datagram_Seal(kKey, drive(26, wall_ms(), ++seq)));
    ASSERT_TRUE(wait_trace(trace_, [&](const auto &l) { return has_duty(l, 234); }));
    // The board may be written before the line that says so is read from the pipe.
    ASSERT_TRUE(controller_.wait_output("mode:1,val:26\n")) << controller_.output();
    std::string out = controller_.output();
    for (int val : {21, 22, 23, 24, 25, 26}) {
        EXPECT_EQ(count(out, "mode:1,val:" + std::to_string(val) + "\n"), 1U) << val << "\n" << out;
    }
    EXPECT_EQ(out.find("dropped"), std::string::npos) << out;
}

// A command with no entries of type (6 hold, 7 release), stamped as the tools stamp it.
std::string command(int type, int64_t ts, int64_t seq, const std::string &src) {
    return R"({"head":{"message_type":)" + std::to_string(type) + ",\"ts\":" + std::to_string(ts) +
           ",\"seq\":" + std::to_string(seq) + ",\"src\":\"" + src + "\"},\"body\":{}}";
}

// The boat's own decisions hold for datagrams as for the broker's commands: a
// hold sent as a datagram holds the boat, a drive as a datagram is refused
// while it is held and while another sender drives, and a release as a
// datagram ends the hold.
TEST_F(DatagramExec, HoldReleaseAndTheLeaseHoldForDatagramsToo) {
    start_controller();
    int64_t seq = 500;
    ASSERT_TRUE(drives([&] { return datagram_Seal(kKey, drive(30, wall_ms(), ++seq)); }, 270))
        << controller_.output();
    // The hold, by datagram, while its sender still drives: the motor at 0 at once.
    send_datagram(datagram_Seal(kKey, command(6, wall_ms(), ++seq, "operator-test")));
    ASSERT_TRUE(controller_.wait_output("Held by operator-test: both motors at 0 until a release"))
        << controller_.output();
    const int64_t held = now_ns();
    for (int i = 0; i < 5; i++) {
        send_datagram(datagram_Seal(kKey, drive(31, wall_ms(), ++seq)));
        ASSERT_TRUE(sender_.publish(kTopic, drive(32, wall_ms(), ++seq, "deck-3")));
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(controller_.wait_output(
        "Drive command from operator-test refused: held by operator-test until a release"))
        << controller_.output();
    EXPECT_TRUE(controller_.wait_output("Drive command from deck-3 refused: held by operator-test"))
        << controller_.output();
    // The release, by datagram: the next drive drives.
    send_datagram(datagram_Seal(kKey, command(7, wall_ms(), ++seq, "operator-test")));
    ASSERT_TRUE(controller_.wait_output("Released by operator-test")) << controller_.output();
    ASSERT_TRUE(drives([&] { return datagram_Seal(kKey, drive(33, wall_ms(), ++seq)); }, 297))
        << controller_.output();
    std::vector<TraceLine> lines = read_trace(trace_);
    EXPECT_FALSE(has_duty(lines, 279, held) || has_duty(lines, 288, held)) << "driven while held";
    // Its stop, by datagram, ends its lease at once.
    send_datagram(datagram_Seal(kKey, drive(0, wall_ms(), ++seq)));
    wait_stopped();

    // deck-3 drives over the broker and has the boat; operator-test's datagrams are refused.
    const int64_t leased = now_ns();
    int64_t deck = 90000;
    // deck-3's first command over the broker is in before any datagram: a
    // datagram takes the shorter way, and whoever comes first takes the boat.
    ASSERT_TRUE(sender_.publish(kTopic, drive(34, wall_ms(), ++deck, "deck-3")));
    ASSERT_TRUE(wait_trace(trace_, [&](const auto &l) { return has_duty(l, 306); }))
        << controller_.output();
    for (int i = 0; i < 10; i++) {
        ASSERT_TRUE(sender_.publish(kTopic, drive(34, wall_ms(), ++deck, "deck-3")));
        send_datagram(datagram_Seal(kKey, drive(35, wall_ms(), ++seq)));
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(controller_.wait_output(
        "Drive command from operator-test refused: deck-3 drives, until it stops or is quiet "
        "for 1 s"))
        << controller_.output();
    lines = read_trace(trace_);
    EXPECT_TRUE(has_duty(lines, 306, leased)) << controller_.output();
    EXPECT_FALSE(has_duty(lines, 315, leased)) << "a datagram drove past the lease";
}

// What the controller says of its socket: bound, bound before its address
// exists (a tunnel not up yet), or not at all, when the broker still drives.
TEST_F(DatagramExec, SaysWhereItListensAndRunsOnWithoutIt) {
    // Held by us, so that the controller cannot have it.
    int holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ASSERT_EQ(bind(holder, reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(holder, reinterpret_cast<struct sockaddr *>(&a), &length), 0);
    const std::string held = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    const std::string absent = "192.0.2.1:" + std::to_string(free_port());
    struct Case {
        std::string address;
        std::string line;
    };
    const Case cases[] = {
        {held, "Datagram commands: cannot listen on " + held +
                   ": Address already in use; only the broker's commands are taken "
                   "(BOAT_COMMAND_UDP must be an address of this host and a free port)"},
        // TEST-NET-1, an address no host of ours has; nothing is ever sent to it.
        // A port of its own, for another run of this test binds it too.
        {absent,
         "Datagram commands on " + absent +
             ", which is no address of this host yet (its tunnel not up?): taken once it is"},
        {"[::1]:" + std::to_string(port_), "Datagram commands on [::1]:" + std::to_string(port_)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        Process controller;
        Env env = {{"BOAT_SIM_TRACE", dir_.file("trace-" + std::to_string(&c - cases))},
                   {"BOAT_SERIAL_DEVICE", dir_.file("no-tty")},
                   {"BOAT_COMMAND_UDP", c.address},
                   {"BOAT_COMMAND_KEY_FILE", key_file_}};
        ASSERT_TRUE(controller.start(
            {.program = kControllerPath, .args = {}, .env = make_env(broker_.port(), env)}))
            << controller.error();
        EXPECT_TRUE(controller.wait_output(c.line)) << controller.output();
        EXPECT_TRUE(controller.wait_output("Connected to broker")) << controller.output();
        ASSERT_TRUE(controller.signal(SIGTERM));
        EXPECT_EQ(controller.wait_exit(), ExitStatus::killed(SIGTERM)) << controller.output();
    }
    close(holder);
}

// Settings that cannot work stop the controller at once, in one line that
// names the setting and the fix, and never show the key.
TEST_F(DatagramExec, SettingsThatCannotWorkStopItAtStart) {
    const std::string open_key = dir_.file("open-key");
    ASSERT_TRUE(write_text_file(open_key, kKey));
    ASSERT_EQ(chmod(open_key.c_str(), 0644), 0);
    const std::string short_key = dir_.file("short-key");
    ASSERT_TRUE(write_text_file(short_key, "0123456789"));
    ASSERT_EQ(chmod(short_key.c_str(), 0600), 0);
    struct Case {
        Env env;
        std::string line;
    };
    const Case cases[] = {
        {{{"BOAT_COMMAND_UDP", address()}},
         "BOAT_COMMAND_UDP: the datagrams need the boat's key (BOAT_COMMAND_KEY_FILE)"},
        {{{"BOAT_COMMAND_KEY_FILE", key_file_}},
         "BOAT_COMMAND_KEY_FILE: a key needs the boat's datagram address (BOAT_COMMAND_UDP)"},
        {{{"BOAT_COMMAND_UDP", address()}, {"BOAT_COMMAND_KEY_FILE", open_key}},
         "BOAT_COMMAND_KEY_FILE: " + open_key +
             " may be read or written by other users (mode 0644): chmod 600 " + open_key},
        {{{"BOAT_COMMAND_UDP", address()}, {"BOAT_COMMAND_KEY_FILE", short_key}},
         "BOAT_COMMAND_KEY_FILE: " + short_key + " holds 10 bytes, less than the 32 of a key"},
        {{{"BOAT_COMMAND_UDP", "localhost:4711"}, {"BOAT_COMMAND_KEY_FILE", key_file_}},
         "BOAT_COMMAND_UDP: 'localhost:4711' is not ADDRESS:PORT with a numeric address"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        Process controller;
        Env env = c.env;
        env.push_back({"BOAT_SERIAL_DEVICE", dir_.file("no-tty")});
        ASSERT_TRUE(controller.start(
            {.program = kControllerPath, .args = {}, .env = make_env(broker_.port(), env)}))
            << controller.error();
        EXPECT_EQ(controller.wait_exit(), ExitStatus::exited(2)) << controller.output();
        EXPECT_NE(controller.output().find(c.line), std::string::npos) << controller.output();
        EXPECT_EQ(controller.output().find(kKey), std::string::npos);
    }
    // --motors-off, a stop hook's run, is not stopped by them: only the board matters there.
    Process off;
    ASSERT_TRUE(
        off.start({.program = kControllerPath,
                   .args = {"--motors-off"},
                   .env = make_env(broker_.port(), {{"BOAT_COMMAND_UDP", address()},
                                                    {"BOAT_COMMAND_KEY_FILE", open_key}})}));
    EXPECT_EQ(off.wait_exit(), ExitStatus::exited(0)) << off.output();
}

} // namespace
