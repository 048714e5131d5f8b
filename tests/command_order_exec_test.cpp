// The order and age of drive commands, end to end: the controller on the
// simulated board behind a real mosquitto, commands stamped as the tools stamp
// them, the duty read from the board's trace.
#include "clock.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <chrono>
#include <csignal>
#include <string>
#include <sys/timex.h>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kTopic = "marvoskelta/02";
constexpr int kLeftPwm = 21;

int64_t wall_ms() {
    return now_ns(CLOCK_REALTIME) / kNsPerMs;
}

// A drive command for the left motor at val, with the head members given
// (ts < 0 or seq < 0: left out).
std::string drive(int val, int64_t ts, int64_t seq, const std::string &src = "operator-test") {
    std::string head = R"({"message_type":3)";
    if (ts >= 0) {
        head += ",\"ts\":" + std::to_string(ts);
    }
    if (seq >= 0) {
        head += ",\"seq\":" + std::to_string(seq) + ",\"src\":\"" + src + "\"";
    }
    return R"({"head":)" + head + R"(},"body":{"p_ctrl_req":{"data":[{"mode":1,"val":)" +
           std::to_string(val) + "}]}}}";
}

class CommandOrderExec : public testing::Test {
  protected:
    void SetUp() override {
        if (!broker_available()) {
            GTEST_SKIP() << "no mosquitto broker";
        }
        trace_ = dir_.file("trace");
        // As the deployment runs it: the broker's Nagle off.
        ASSERT_TRUE(broker_.start({.tcp_nodelay = true})) << broker_.error();
        ASSERT_TRUE(sender_.set_tcp_nodelay(true));
        ASSERT_TRUE(sender_.connect(broker_.port())) << sender_.connack();
    }
    void TearDown() override {
        std::string out = controller_.output();
        EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
        EXPECT_EQ(out.find("runtime error:"), std::string::npos) << out;
    }

    // The controller, its clock taken as agreeing with ours (the same machine's).
    void start_controller(const Env &extra = {}) {
        Env env = {{"BOAT_SIM_TRACE", trace_},
                   {"BOAT_SERIAL_DEVICE", dir_.file("no-tty")},
                   {"BOAT_COMMAND_CLOCK", "always"}};
        env.insert(env.end(), extra.begin(), extra.end());
        ASSERT_TRUE(controller_.start(
            {.program = kControllerPath, .args = {}, .env = make_env(broker_.port(), env)}))
            << controller_.error();
        ASSERT_TRUE(broker_.wait_log("Sending SUBACK to device/quendrova2")) << broker_.log();
        // The stale window ends at most 5 s after the controller's start.
        std::this_thread::sleep_for(5500ms);
    }

    // Sends text until the left motor shows duty (anew), once a second, a few times:
    // the first commands after the window may still fall in it under a wrapper.
    bool drives(const std::function<std::string()> &text, int64_t duty) {
        int64_t from = now_ns();
        for (int i = 0; i < 10; i++) {
            EXPECT_TRUE(sender_.publish(kTopic, text()));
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

    // Waits until the left motor has been at 0 for a while (its window closed).
    void wait_stopped() {
        ASSERT_TRUE(wait_trace(trace_, [](const std::vector<TraceLine> &lines) {
            std::vector<TraceLine> pwm = trace_lines(lines, kLeftPwm, "pwm");
            return !pwm.empty() && pwm.back().value == 0 &&
                   now_ns() - pwm.back().ns > 300 * kNsPerMs;
        }));
    }

    TempDir dir_;
    std::string trace_;
    Broker broker_;
    MqttClient sender_;
    Process controller_;
};

// A command without the members drives as always; one whose seq is not newer
// than the last obeyed, or whose ts is too far ahead or behind, never drives,
// with one line for each episode.
TEST_F(CommandOrderExec, StaleReplayedAndFutureCommandsNeverDrive) {
    start_controller();
    ASSERT_TRUE(drives([] { return drive(11, -1, -1); }, 99)) << controller_.output();
    wait_stopped();

    int64_t seq = 1000;
    ASSERT_TRUE(drives([&] { return drive(12, wall_ms(), ++seq); }, 108)) << controller_.output();
    const int64_t obeyed = seq;
    wait_stopped();
    int64_t mark = now_ns();
    struct Case {
        const char *what;
        int val;
        std::function<std::string()> text;
        std::string line; // "": none
    };
    const Case cases[] = {
        {"replayed", 13, [&] { return drive(13, wall_ms(), obeyed); }, ""},
        {"reordered", 14, [&] { return drive(14, wall_ms(), obeyed - 1); },
         "dropped: seq " + std::to_string(obeyed - 1) + " is not newer than " +
             std::to_string(obeyed)},
        {"from the future", 15, [&] { return drive(15, wall_ms() + 2000, obeyed + 10); },
         "ms ahead of this clock, more than 500"},
        {"too old", 16, [&] { return drive(16, wall_ms() - 2000, obeyed + 20); },
         "ms ago, more than 500"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Five of each: one line for all of them.
        for (int i = 0; i < 5; i++) {
            ASSERT_TRUE(sender_.publish(kTopic, c.text()));
        }
        if (!c.line.empty()) {
            EXPECT_TRUE(controller_.wait_output(c.line)) << controller_.output();
            std::string out = controller_.output();
            size_t first = out.find(c.line);
            EXPECT_EQ(out.find(c.line, first + 1), std::string::npos) << out;
        }
    }
    // A fresh one behind them: everything before it has been handled.
    ASSERT_TRUE(drives([&] { return drive(17, wall_ms(), obeyed + 100); }, 153));
    for (int val : {13, 14, 15, 16}) {
        EXPECT_FALSE(has_duty(read_trace(trace_), 9 * val, mark)) << val;
    }
    std::string out = controller_.output();
    EXPECT_EQ(out.find("dropped: seq " + std::to_string(obeyed) + " is not newer"),
              std::string::npos)
        << "an exact copy, as the second path delivers it, is no episode\n"
        << out;
    EXPECT_NE(out.find("Command clock: trusted (BOAT_COMMAND_CLOCK=always)"), std::string::npos);
}

// A broker frozen while the operator drives at 10 Hz and then stops: when it
// thaws, the commands queued in it come at once, and none of them may drive
// after the operator's stop. Today's controller ran the motor again for 200 ms.
TEST_F(CommandOrderExec, CommandsQueuedInAFrozenBrokerDoNotDriveAfterTheStop) {
    start_controller();
    int64_t seq = 5000;
    ASSERT_TRUE(drives([&] { return drive(20, wall_ms(), ++seq); }, 180)) << controller_.output();
    wait_stopped();
    struct Freeze {
        const char *what;
        bool stop;         // whether the operator ends with a stop command
        Millis after_last; // how long the broker stays frozen after the last command
    };
    const Freeze freezes[] = {
        // Every queued command older than the 500 ms limit when it comes: dropped.
        {"a stop, thawed 1.5 s later", true, 1500ms},
        // The last ones within it: obeyed, but their windows closed 200 ms
        // (and the clocks' 25 ms) after they were sent, before they came, so
        // they write nothing but 0, stop command or not.
        {"a stop, thawed 0.3 s later", true, 300ms},
        {"no stop, thawed 0.3 s later", false, 300ms},
    };
    for (const Freeze &f : freezes) {
        SCOPED_TRACE(f.what);
        broker_.pause();
        int64_t last_sent = 0;
        for (int i = 0; i < 10; i++) {
            std::this_thread::sleep_until(Clock::now() + (i == 0 ? 0ms : 100ms));
            ASSERT_TRUE(sender_.send(kTopic, drive(40 + i, wall_ms(), ++seq)));
            last_sent = now_ns();
        }
        // The operator's stop: its stop command, or the end of the last
        // command's window (200 ms, the clocks' 25 ms and a little more).
        int64_t stop = last_sent + 250 * kNsPerMs;
        if (f.stop) {
            std::this_thread::sleep_for(100ms);
            ASSERT_TRUE(sender_.send(kTopic, drive(0, wall_ms(), ++seq)));
            stop = now_ns();
        }
        std::this_thread::sleep_until(Clock::now() + f.after_last);
        broker_.resume();
        // Time for the backlog to show, then a fresh command behind it shows
        // it has all been handled.
        std::this_thread::sleep_for(150ms);
        ASSERT_TRUE(drives([&] { return drive(21, wall_ms(), ++seq); }, 189))
            << controller_.output();
        std::vector<TraceLine> lines = read_trace(trace_);
        for (const TraceLine &l : trace_lines(lines, kLeftPwm, "pwm")) {
            if (l.ns > stop && l.value != 0 && l.value != 189) {
                ADD_FAILURE() << "duty " << l.value << " " << static_cast<double>(l.ns - stop) / 1e6
                              << " ms after the operator's stop";
            }
        }
        wait_stopped();
    }
}

// The start and length of the first run of duty on the left motor after the
// monotonic time after: {-1, 0} when there is none.
std::pair<int64_t, int64_t> duty_run(const std::vector<TraceLine> &lines, int64_t duty,
                                     int64_t after) {
    std::vector<TraceLine> pwm = trace_lines(lines, kLeftPwm, "pwm");
    for (size_t i = 0; i < pwm.size(); i++) {
        if (pwm[i].ns > after && pwm[i].value == duty) {
            for (size_t j = i + 1; j < pwm.size(); j++) {
                if (pwm[j].value != duty) {
                    return {pwm[i].ns, pwm[j].ns - pwm[i].ns};
                }
            }
            return {pwm[i].ns, 0};
        }
    }
    return {-1, 0};
}

// An MQTT 5 sender that sends one command with a message expiry.
bool send_expiring(int port, const std::string &text, int expiry_s) {
    struct mosquitto *client = mosquitto_new("operator-expiry", true, nullptr);
    if (client == nullptr) {
        return false;
    }
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_property *expiry = nullptr;
    bool sent = mosquitto_property_add_int32(&expiry, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL,
                                             static_cast<uint32_t>(expiry_s)) == MOSQ_ERR_SUCCESS &&
                mosquitto_connect(client, "127.0.0.1", port, 60) == MOSQ_ERR_SUCCESS;
    // The CONNECT and the PUBLISH behind it go into the socket at once; the
    // frozen broker reads both when it thaws.
    sent = sent &&
           mosquitto_publish_v5(client, nullptr, kTopic.c_str(), static_cast<int>(text.size()),
                                text.data(), 0, false, expiry) == MOSQ_ERR_SUCCESS &&
           mosquitto_loop_write(client, 1) == MOSQ_ERR_SUCCESS;
    mosquitto_property_free_all(&expiry);
    // Closed without a DISCONNECT, as a sender that is gone; the kernel still
    // holds what was written for the broker.
    mosquitto_destroy(client);
    return sent;
}

// What a frozen broker does to a command in the plain format, without ts (a
// sender of the fleet's own that does not stamp its commands): held while the
// broker is frozen, delivered when it thaws long after its sender stopped,
// and it drives its whole window then. MQTT 5's message expiry does not help:
// mosquitto starts its clock when it reads the message, after the thaw. Only
// ts (with seq and src) lets the controller tell it is late (the test above).
TEST_F(CommandOrderExec, CommandsWithoutTsHeldByAFrozenBrokerStillDrive) {
    start_controller();
    ASSERT_TRUE(drives([] { return drive(20, -1, -1); }, 180)) << controller_.output();
    wait_stopped();
    struct Held {
        const char *what;
        Millis frozen; // after the sender's last command
        int expiry_s;  // MQTT 5 message expiry, 0: none (MQTT 3.1.1)
    };
    const Held cases[] = {
        {"plain, thawed 0.55 s later", 550ms, 0},
        {"MQTT 5 expiry 1 s, thawed 3 s later", 3000ms, 1},
    };
    for (const Held &c : cases) {
        SCOPED_TRACE(c.what);
        // The operator holds the stick at 60 (duty 540), the broker freezes
        // under the last command, and the operator stops sending.
        for (int i = 0; i < 10; i++) {
            ASSERT_TRUE(sender_.send(kTopic, drive(60, -1, -1)));
            std::this_thread::sleep_for(100ms);
        }
        wait_stopped();
        broker_.pause();
        int64_t last_sent = now_ns();
        if (c.expiry_s == 0) {
            ASSERT_TRUE(sender_.send(kTopic, drive(60, -1, -1)));
        } else {
            ASSERT_TRUE(send_expiring(broker_.port(), drive(60, -1, -1), c.expiry_s));
        }
        std::this_thread::sleep_until(Clock::now() + c.frozen);
        broker_.resume();
        ASSERT_TRUE(wait_trace(trace_, [&](const std::vector<TraceLine> &lines) {
            auto [start, length] = duty_run(lines, 540, last_sent);
            return start >= 0 && length > 0;
        })) << "the held command never drove";
        auto [start, length] = duty_run(read_trace(trace_), 540, last_sent);
        double after_ms = static_cast<double>(start - last_sent) / 1e6;
        std::cerr << c.what << ": duty 540 for " << static_cast<double>(length) / 1e6
                  << " ms, starting " << after_ms << " ms after the sender's last command\n";
        EXPECT_GE(after_ms, static_cast<double>(c.frozen.count())) << "before the thaw";
        wait_stopped();
    }
}

} // namespace

// The second path on the same broker: both sessions hear every command; the
// drive is obeyed once and its copy dropped without a word, and every other
// command is carried out once, by the first path.
TEST_F(CommandOrderExec, ASecondPathOnOneBrokerObeysEachCommandOnce) {
    start_controller({{"BOAT_COMMAND_PATHS", "2"}});
    ASSERT_TRUE(broker_.wait_log("Sending SUBACK to device/quendrova2/2")) << broker_.log();
    EXPECT_TRUE(controller_.wait_output("Second path connected to broker"));
    int64_t seq = 100;
    ASSERT_TRUE(drives([&] { return drive(30, wall_ms(), ++seq); }, 270)) << controller_.output();
    ASSERT_TRUE(sender_.publish(
        kTopic,
        R"({"head":{"message_type":4},"body":{"p_ctrl_req":{"data":[{"pin":21,"val":1}]}}})"));
    ASSERT_TRUE(controller_.wait_output("pin:21 is a motor PWM pin, skipped"));
    // A fresh drive behind it: both paths have handled the pin command by then.
    ASSERT_TRUE(drives([&] { return drive(31, wall_ms(), ++seq); }, 279)) << controller_.output();
    std::string out = controller_.output();
    size_t first = out.find("pin:21 is a motor PWM pin");
    EXPECT_EQ(out.find("pin:21 is a motor PWM pin", first + 1), std::string::npos) << out;
    EXPECT_EQ(out.find("dropped"), std::string::npos) << out;
    // Reports and the status are the first path's alone: the second never publishes.
    EXPECT_EQ(broker_.log().find("Received PUBLISH from device/quendrova2/2"), std::string::npos);
    EXPECT_NE(broker_.log().find("Received PUBLISH from device/quendrova2 "), std::string::npos)
        << broker_.log();
}

// Two paths over two brokers, each losing five commands in a row (250 ms, more
// than the window) at another time: together they drive without a gap, where
// one path alone cuts the motor out.
TEST_F(CommandOrderExec, TwoPathsEachMissingCommandsDriveWithoutAGap) {
    Broker second;
    ASSERT_TRUE(second.start()) << second.error();
    MqttClient sender2;
    ASSERT_TRUE(sender2.set_tcp_nodelay(true));
    ASSERT_TRUE(sender2.connect(second.port())) << sender2.connack();
    const std::string hosts = "127.0.0.1:" + std::to_string(broker_.port()) +
                              ",127.0.0.1:" + std::to_string(second.port());
    struct Case {
        int paths;
        bool gap;
    };
    int64_t seq = 1;
    for (const Case c : {Case{2, false}, Case{1, true}}) {
        SCOPED_TRACE(std::to_string(c.paths) + " path(s)");
        Process controller;
        std::string trace = dir_.file("trace-" + std::to_string(c.paths));
        Env env = {{"BOAT_SIM_TRACE", trace},
                   {"BOAT_SERIAL_DEVICE", dir_.file("no-tty")},
                   {"BOAT_COMMAND_CLOCK", "always"},
                   {"BOAT_BROKER_HOST", hosts},
                   {"BOAT_COMMAND_PATHS", std::to_string(c.paths)}};
        ASSERT_TRUE(controller.start(
            {.program = kControllerPath, .args = {}, .env = make_env(broker_.port(), env)}))
            << controller.error();
        ASSERT_TRUE(controller.wait_output("Connected to broker")) << controller.output();
        if (c.paths == 2) {
            ASSERT_TRUE(second.wait_log("Sending SUBACK to device/quendrova2/2")) << second.log();
        }
        std::this_thread::sleep_for(5500ms);
        // Until the controller obeys: the stale window may still be on.
        std::string first_text;
        for (int i = 0; i < 10; i++) {
            first_text = drive(25, wall_ms(), ++seq);
            sender_.send(kTopic, first_text);
            sender2.send(kTopic, first_text);
            if (wait_trace(
                    trace, [](const auto &l) { return has_duty(l, 225); }, 500ms)) {
                break;
            }
        }
        int64_t from = now_ns();
        auto start = Clock::now();
        for (int i = 1; i <= 30; i++) {
            std::this_thread::sleep_until(start + i * 50ms);
            std::string text = drive(25, wall_ms(), ++seq);
            if (i < 6 || i > 10) {
                ASSERT_TRUE(sender_.send(kTopic, text));
            }
            if (c.paths == 1 || i < 14 || i > 18) {
                ASSERT_TRUE(sender2.send(kTopic, text));
            }
        }
        int64_t until = now_ns();
        std::this_thread::sleep_for(400ms);
        bool cut = false;
        for (const TraceLine &l : trace_lines(read_trace(trace), kLeftPwm, "pwm")) {
            cut = cut || (l.ns > from && l.ns < until && l.value == 0);
        }
        EXPECT_EQ(cut, c.gap) << controller.output();
        ASSERT_TRUE(controller.signal(SIGTERM));
        controller.wait_exit();
        EXPECT_EQ(controller.output().find("Sanitizer"), std::string::npos) << controller.output();
    }
}

// What each clock mode says at start and does with a command sent 10 s ago
// (a backlog's) and one sent now: adjtimex is read as it is, so synced
// expects what it says on this machine.
struct ClockCase {
    const char *name;
    const char *mode;
    bool old_drives;
};

void PrintTo(const ClockCase &c, std::ostream *out) {
    *out << c.name;
}

class CommandClockExec : public CommandOrderExec, public testing::WithParamInterface<ClockCase> {};

TEST_P(CommandClockExec, SaysWhatTheClockIsWorthAndHoldsTsAgainstIt) {
    const ClockCase &c = GetParam();
    struct timex tx = {};
    int state = adjtimex(&tx);
    bool synced = state != -1 && state != TIME_ERROR && (tx.status & STA_UNSYNC) == 0;
    start_controller({{"BOAT_COMMAND_CLOCK", c.mode}});
    std::string line = std::string(c.mode) == "always" ? "Command clock: trusted"
                       : std::string(c.mode) == "off"  ? "Command clock: off"
                       : synced                        ? "Command clock: synchronised"
                       : state == -1                   ? "Command clock: its state cannot be read"
                                                       : "Command clock: not synchronised";
    EXPECT_NE(controller_.output().find(line), std::string::npos) << controller_.output();
    int64_t seq = 10;
    // Against the fastest delivery the first command sets the bound: a fresh one first.
    ASSERT_TRUE(drives([&] { return drive(33, wall_ms(), ++seq); }, 297)) << controller_.output();
    wait_stopped();
    int64_t mark = now_ns();
    ASSERT_TRUE(sender_.publish(kTopic, drive(34, wall_ms() - 10000, ++seq)));
    // Behind it, on the same connection, a command that only prints: once its
    // line is out, the old one has been judged (and its duty, if any, written at once).
    ASSERT_TRUE(sender_.publish(
        kTopic,
        R"({"head":{"message_type":3},"body":{"p_ctrl_req":{"data":[{"mode":9,"val":7}]}}})"));
    ASSERT_TRUE(controller_.wait_output("mode:9,val:7")) << controller_.output();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(has_duty(read_trace(trace_), 306, mark), c.old_drives) << controller_.output();
}

INSTANTIATE_TEST_SUITE_P(Modes, CommandClockExec,
                         testing::Values(ClockCase{"synced", "synced", false},
                                         ClockCase{"always", "always", false},
                                         ClockCase{"off", "off", true}),
                         [](const auto &info) { return std::string(info.param.name); });
