// The broker link through a real mosquitto: first the report publication of
// this process's own client (fast, no stale window), then the controller
// executable end to end. Each test has a broker and port of its own.
#include "device.h"
#include "mqttjson.h"
#include "settings.h"
#include "support/bad_brokers.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cJSON.h>
#include <csignal>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kTopic = "marvoskelta/02";

bool is_report(const MqttMessage &m) {
    return m.payload.find("\"ID\":") != std::string::npos;
}

std::vector<MqttMessage> reports_from(const MqttClient &client, size_t from) {
    std::vector<MqttMessage> all = client.messages();
    std::vector<MqttMessage> out;
    for (size_t i = from; i < all.size(); i++) {
        if (is_report(all[i])) {
            out.push_back(all[i]);
        }
    }
    return out;
}

size_t occurrences(const std::string &text, std::string_view needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        n++;
    }
    return n;
}

std::string command(int type, std::string_view data = "") {
    std::string body =
        data.empty() ? "{}" : R"({"p_ctrl_req":{"data":[)" + std::string(data) + "]}}";
    return R"({"head":{"message_type":)" + std::to_string(type) + R"(},"body":)" + body + "}";
}

// ---- This process's client against a broker ------------------------------------

// mqtt_Init's client in this process, with its network loop on a thread as
// main runs it. Incoming messages are not handled, so on_message only ever
// runs on the test's thread.
class LinkInProcess : public testing::Test {
  protected:
    void SetUp() override {
        if (!broker_available()) {
            GTEST_SKIP() << "no mosquitto broker";
        }
        mosquitto_lib_init();
        settings_Defaults();
        ASSERT_TRUE(broker_.start()) << broker_.error();
        gBrokers = {{"127.0.0.1", broker_.port()}};
        gBrokerHost = "127.0.0.1";
        gBrokerPort = broker_.port();
        gStart = monotonic_seconds() - 100;
        gmqttcount = 0;
        {
            std::lock_guard lock(report_lock);
            cJSON_free(payload);
            payload = nullptr;
            lat[0] = '\0';
            lon[0] = '\0';
        }
        ASSERT_TRUE(observer_.connect(broker_.port())) << observer_.connack();
        ASSERT_TRUE(observer_.subscribe(kTopic));
    }
    void TearDown() override {
        if (mosq != nullptr) {
            // The loop returns once the client is disconnecting and the
            // controller is stopping.
            keepRunning = 0;
            mosquitto_disconnect(mosq);
            if (loop_.joinable()) {
                loop_.join();
            }
            keepRunning = 1;
            mosquitto_destroy(mosq);
            mosq = nullptr;
        }
        std::lock_guard lock(report_lock);
        cJSON_free(payload);
        payload = nullptr;
    }

    // Runs mqtt_Init, mqtt_Connect and the client's loop; true once on_connect
    // has turned reports back on.
    bool connect_client() {
        gmqttindex = 1;
        mqtt_Init();
        if (mosq == nullptr || mqtt_Connect() != 0) {
            return false;
        }
        mosquitto_message_callback_set(mosq, nullptr);
        start_loop();
        auto deadline = Clock::now() + kDefaultWait;
        while (gmqttindex != 0 && Clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        return gmqttindex == 0;
    }

    // The network loop as main runs it; a threaded client has no library thread.
    void start_loop() {
        loop_ = std::thread([] { mqtt_Loop(); });
    }

    // What the client published while fn ran: a marker published after fn
    // through the same client arrives after all of it.
    std::vector<std::string> published_by(const std::function<void()> &fn) {
        size_t from = observer_.count();
        fn();
        std::string marker = "marker-" + std::to_string(++markers_);
        EXPECT_EQ(mosquitto_publish(mosq, nullptr, kTopic.c_str(), static_cast<int>(marker.size()),
                                    marker.data(), 0, false),
                  MOSQ_ERR_SUCCESS);
        EXPECT_TRUE(
            observer_.wait_message([&](const MqttMessage &m) { return m.payload == marker; }, from))
            << marker;
        std::vector<std::string> out;
        for (const MqttMessage &m : reports_from(observer_, from)) {
            out.push_back(m.payload);
        }
        return out;
    }

    Broker broker_;
    MqttClient observer_;
    std::thread loop_;
    int markers_ = 0;
};

void deliver_command(const std::string &text) {
    struct mosquitto_message m = {};
    m.topic = const_cast<char *>(kTopic.c_str());
    m.payload = const_cast<char *>(text.data());
    m.payloadlen = static_cast<int>(text.size());
    on_message(mosq, nullptr, &m);
}

TEST_F(LinkInProcess, ReportPublication) {
    ASSERT_TRUE(connect_client());
    const std::string plain = R"(","ID":"marvoskelta/02","N":"","E":""}]}})";
    const std::string marked = R"(","ID":"marvoskelta/02","N":"","E":"","connectfail":"-1"}]}})";
    struct Case {
        const char *name;
        int index, count;
        std::function<void()> action;
        std::vector<std::string> expected; // endings of the reports published
        int index_after;
    };
    auto build = [] { mqtt_wirte(); };
    auto request = [] { deliver_command(command(5)); };
    auto silence_then_build = [] {
        deliver_command(command(0));
        mqtt_wirte();
    };
    const Case cases[] = {
        {"periodic", 0, 0, build, {plain}, 0},
        {"silenced", 1, 9, build, {}, 1},
        {"watchdog_lifts_silence", 1, 10, build, {marked}, 0},
        {"watchdog_while_on", 0, 12, build, {marked}, 0},
        {"request_while_on", 0, 12, request, {plain, plain}, 0},
        {"request_while_silenced", 1, 12, request, {plain}, 1},
        {"silence_command", 0, 0, silence_then_build, {}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        gmqttindex = c.index;
        gmqttcount = c.count;
        std::vector<std::string> got = published_by(c.action);
        ASSERT_EQ(got.size(), c.expected.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_TRUE(got[i].starts_with(R"({"body":{"data":[{"ip":")")) << got[i];
            EXPECT_TRUE(got[i].ends_with(c.expected[i])) << got[i];
        }
        EXPECT_EQ(gmqttindex, c.index_after);
    }
}

TEST_F(LinkInProcess, FirstConnectFailureKeepsTheClient) {
    ASSERT_TRUE(broker_.stop());
    gmqttindex = 1;
    int rc = 0;
    std::string err = printed_both([&] {
                          EXPECT_EQ(mqtt_Init(), 0) << "the client is made without the network";
                          rc = mqtt_Connect();
                      }).err;
    EXPECT_EQ(rc, 1);
    EXPECT_TRUE(err.starts_with("Failed to connect to broker: ")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    ASSERT_NE(mosq, nullptr);
    mosquitto_message_callback_set(mosq, nullptr);
    start_loop();
    ASSERT_TRUE(broker_.restart()) << broker_.error();
    ASSERT_TRUE(observer_.wait_connections(2, 20s));
    auto deadline = Clock::now() + 20s;
    while (gmqttindex != 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(gmqttindex, 0) << "no connection after the broker came up";
    // The observer subscribes again a little after its own reconnection.
    bool subscribed = false;
    for (int i = 0; i < 40 && !subscribed; i++) {
        size_t from = observer_.count();
        std::string probe = "probe-" + std::to_string(i);
        mosquitto_publish(mosq, nullptr, kTopic.c_str(), static_cast<int>(probe.size()),
                          probe.data(), 0, false);
        subscribed =
            observer_
                .wait_message([&](const MqttMessage &m) { return m.payload == probe; }, from, 500ms)
                .has_value();
    }
    ASSERT_TRUE(subscribed);
    EXPECT_EQ(published_by([] { mqtt_wirte(); }).size(), 1u);
}

// A report built while the broker has not answered the connection yet is
// not let through (it would go out ahead of the CONNECT on a new socket) and
// not lost: the newest report goes out once the link is up.
TEST_F(LinkInProcess, AReportRefusedWhileTheBrokerAnswersGoesOutOnceUp) {
    FakeBroker fake;
    FakeBrokerScript script;
    script.connack_delay = 1500ms;
    ASSERT_TRUE(fake.start(script)) << fake.error();
    gBrokers = {{"127.0.0.1", fake.port()}};
    gBrokerPort = fake.port();
    gmqttindex = 0;
    mqtt_Init();
    ASSERT_NE(mosq, nullptr);
    ASSERT_EQ(mqtt_Connect(), 0);
    mosquitto_message_callback_set(mosq, nullptr);
    start_loop();
    ASSERT_TRUE(fake.wait_connects(1));
    mqtt_wirte(); // the CONNACK is still on its way
    auto reported = [&] {
        for (const FakePublish &p : fake.published()) {
            if (p.topic == kTopic) {
                return true;
            }
        }
        return false;
    };
    auto deadline = Clock::now() + kDefaultWait;
    while (!reported() && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(reported()) << "the report was lost";
    for (const FakePublish &p : fake.published()) {
        EXPECT_FALSE(p.before_connack) << p.topic << " ahead of the CONNACK";
    }
}

// ---- The controller executable --------------------------------------------------

// One broker, one observer subscribed to what the controller uses, one controller.
class Controller : public testing::Test {
  protected:
    void SetUp() override {
        if (!broker_available()) {
            GTEST_SKIP() << "no mosquitto broker";
        }
        trace_ = dir_.file("trace");
    }
    void TearDown() override {
        // Sanitizer builds report into the console rather than failing the child.
        std::string out = controller_.output();
        EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
        EXPECT_EQ(out.find("runtime error:"), std::string::npos) << out;
    }

    void start_broker(const BrokerOptions &options = {}) {
        ASSERT_TRUE(broker_.start(options)) << broker_.error();
    }

    void start_observer(const std::string &topic = kTopic, const std::string &user = "",
                        const std::string &password = "") {
        ASSERT_TRUE(observer_.connect(broker_.port(), user, password)) << observer_.connack();
        ASSERT_TRUE(observer_.subscribe(topic));
    }

    void start_controller(const Env &extra = {}) {
        Env env = {{"BOAT_SIM_TRACE", trace_}, {"BOAT_SERIAL_DEVICE", dir_.file("no-tty")}};
        env.insert(env.end(), extra.begin(), extra.end());
        started_ = Clock::now();
        ASSERT_TRUE(controller_.start(
            {.program = kControllerPath, .args = {}, .env = make_env(broker_.port(), env)}))
            << controller_.error();
        // The window counts from the controller's own start, which its first line
        // follows; under a wrapper such as valgrind that comes seconds after ours.
        controller_.wait_until([](const std::string &out, const std::string &err) {
            return !out.empty() || !err.empty();
        });
        first_line_ = Clock::now();
    }

    // Until the stale window has surely passed: it ends at most 5 s after start.
    void wait_window() { std::this_thread::sleep_until(first_line_ + 5500ms); }

    // Publishes until done() holds: a command sent just after a (re)connection
    // may beat the controller's subscription.
    bool send_until(const std::string &text, const std::function<bool()> &done,
                    const std::string &topic = kTopic, Millis timeout = 20000ms) {
        auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            if (!observer_.publish(topic, text)) {
                return false;
            }
            auto until = Clock::now() + 1000ms;
            while (Clock::now() < until) {
                if (done()) {
                    return true;
                }
                std::this_thread::sleep_for(20ms);
            }
        }
        return done();
    }

    std::function<bool()> output_has(const std::string &needle) {
        return [this, needle] { return controller_.output().find(needle) != std::string::npos; };
    }

    std::function<bool()> trace_has(int pin, const std::string &kind, int64_t value) {
        return [this, pin, kind, value] {
            for (const TraceLine &l : trace_lines(read_trace(trace_), pin, kind)) {
                if (l.value == value) {
                    return true;
                }
            }
            return false;
        };
    }

    TempDir dir_;
    std::string trace_;
    Broker broker_;
    MqttClient observer_;
    Process controller_;
    Clock::time_point started_;
    Clock::time_point first_line_;
};

TEST_F(Controller, CommandsAndReports) {
    start_broker();
    start_observer();
    start_controller();
    ASSERT_TRUE(broker_.wait_log("Sending SUBACK to device/quendrova2")) << broker_.log();
    EXPECT_TRUE(controller_.wait_output("Connected to broker\n"));

    // Within the stale window: dropped.
    const std::string drive = command(3, R"({"mode":2,"val":50})");
    bool early = Clock::now() - started_ < 3s;
    ASSERT_TRUE(observer_.publish(kTopic, drive));

    auto report = observer_.wait_message(is_report, 0);
    ASSERT_TRUE(report) << "no report";
    EXPECT_EQ(report->topic, kTopic);
    EXPECT_TRUE(report->payload.starts_with(R"({"body":{"data":[{"ip":")")) << report->payload;
    EXPECT_TRUE(report->payload.ends_with(R"(","ID":"marvoskelta/02","N":"","E":""}]}})"))
        << report->payload;

    wait_window();
    if (early) {
        EXPECT_FALSE(trace_has(5, "level", 1)()) << "stale command carried out";
        EXPECT_EQ(controller_.output().find("mode:2"), std::string::npos);
    } else {
        std::cerr << "controller subscribed late; stale drop not checked\n";
    }

    // After it: carried out. The right motor's direction, then 9 x 50, then 0 at the cut-off.
    ASSERT_TRUE(send_until(drive, trace_has(2, "pwm", 450))) << controller_.output();
    ASSERT_TRUE(wait_trace(trace_, [](const std::vector<TraceLine> &lines) {
        std::vector<TraceLine> pwm = trace_lines(lines, 2, "pwm");
        auto on = std::find_if(pwm.begin(), pwm.end(), [](auto &l) { return l.value == 450; });
        return on != pwm.end() && std::any_of(on, pwm.end(), [](auto &l) { return l.value == 0; });
    })) << "the duty was not cut";
    std::vector<TraceLine> lines = read_trace(trace_);
    EXPECT_EQ(trace_last(lines, 5, "level"), 1);
    EXPECT_EQ(trace_last(lines, 7, "level"), 0);
    // The line follows the keeper's wake, so the trace may show the duty first.
    EXPECT_TRUE(controller_.wait_output("mode:2,val:50\ngRightPwmPin pin:2 ,gRightPwm:50\n"))
        << controller_.output();
    std::string out = controller_.output();
    if (early) {
        size_t stale = out.find("正在处理过期消息");
        EXPECT_NE(stale, std::string::npos) << out;
        EXPECT_LT(stale, out.find("message_type: 3\n")) << out;
    }

    // A pin command.
    EXPECT_TRUE(send_until(command(4, R"({"pin":3,"val":1})"), trace_has(3, "level", 1)));
    EXPECT_TRUE(controller_.wait_output("pin:3 为高电平\n"));

    // A report request while periodic reports are on: two reports at once. Sent
    // just after a periodic one, so the next periodic one is 3 s away.
    size_t from = observer_.count();
    ASSERT_TRUE(observer_.wait_message(is_report, from));
    from = observer_.count();
    auto asked = Clock::now();
    ASSERT_TRUE(observer_.publish(kTopic, command(5)));
    std::this_thread::sleep_until(asked + 2s);
    EXPECT_EQ(reports_from(observer_, from).size(), 2u);

    // Silenced: no periodic report for more than a cycle, and one for a request.
    ASSERT_TRUE(send_until(command(0), output_has("message_type: 0\n")));
    from = observer_.count();
    std::this_thread::sleep_for(3500ms);
    EXPECT_EQ(reports_from(observer_, from).size(), 0u);
    ASSERT_TRUE(observer_.publish(kTopic, command(5)));
    EXPECT_TRUE(observer_.wait_message(is_report, from));
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(reports_from(observer_, from).size(), 1u);

    // The report came back to the controller too, after the window: dropped
    // without a word.
    std::string out_now = controller_.output();
    EXPECT_TRUE(out_now.ends_with("message_type: 0\nmessage_type: 5\n")) << out_now;
    EXPECT_EQ(controller_.status(), ExitStatus{});
}

// Left PWM duties in the trace from line `from` on.
std::vector<int64_t> left_duties(const std::vector<TraceLine> &lines, size_t from) {
    std::vector<int64_t> out;
    for (size_t i = from; i < lines.size(); i++) {
        if (lines[i].pin == 21 && lines[i].kind == "pwm") {
            out.push_back(lines[i].value);
        }
    }
    return out;
}

// A pin command never touches the motors' PWM pins, and the duty a keeper
// writes stays within 0..1000 whatever value a drive command carries.
TEST_F(Controller, PwmPinsAndDutiesStaySafe) {
    start_broker();
    start_observer();
    start_controller();
    ASSERT_TRUE(controller_.wait_output("Connected to broker\n"));
    wait_window();

    // While both motors run: the entries for 21 and 2 are skipped, the others
    // carried out, and the dead-man window still ends the drive.
    ASSERT_TRUE(send_until(command(3, R"({"mode":1,"val":50},{"mode":2,"val":50})"),
                           trace_has(2, "pwm", 450)))
        << controller_.output();
    ASSERT_TRUE(observer_.publish(kTopic, command(4, R"({"pin":21,"val":1},{"pin":3,"val":1},)"
                                                     R"({"pin":2,"val":1},{"pin":4,"val":1})")));
    ASSERT_TRUE(controller_.wait_output("pin:4 为高电平\n")) << controller_.output();
    ASSERT_TRUE(wait_trace(trace_, [](const std::vector<TraceLine> &lines) {
        return trace_last(lines, 21, "pwm") == 0 && trace_last(lines, 2, "pwm") == 0;
    })) << "the motors were not cut";
    std::vector<TraceLine> lines = read_trace(trace_);
    EXPECT_EQ(trace_last(lines, 3, "level"), 1);
    EXPECT_EQ(trace_last(lines, 4, "level"), 1);
    for (int pin : {21, 2}) {
        EXPECT_EQ(trace_lines(lines, pin, "level").size(), 0u) << pin;
        EXPECT_EQ(trace_lines(lines, pin, "mode").size(), 1u) << pin << ": left PWM mode";
    }
    std::string out = controller_.output();
    size_t skipped21 = out.find("pin:21 is a motor PWM pin, skipped\n");
    size_t skipped2 = out.find("pin:2 is a motor PWM pin, skipped\n");
    EXPECT_NE(skipped21, std::string::npos) << out;
    EXPECT_NE(skipped2, std::string::npos) << out;
    EXPECT_EQ(occurrences(out, "is a motor PWM pin"), 2u) << out;

    // Values against the duty in the trace, one command each, with a marker
    // value for the right motor that tells the commands apart.
    struct Case {
        const char *val;
        int64_t duty;
    };
    const Case cases[] = {
        {"-1", 0},       {"-2147483648", 0}, {"0", 0},       {"50", 450},
        {"111", 999},    {"112", 1000},      {"1000", 1000}, {"2147483647", 1000},
        {"1e300", 1000}, {"3.9", 27},        {"true", 9},
    };
    int marker = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("val ") + c.val);
        size_t from = read_trace(trace_).size();
        int right = 9 * ++marker;
        auto marker_seen = [&](const std::vector<TraceLine> &l) {
            for (size_t i = from; i < l.size(); i++) {
                if (l[i].pin == 2 && l[i].kind == "pwm" && l[i].value == right) {
                    return true;
                }
            }
            return false;
        };
        std::string entries = std::string(R"({"mode":1,"val":)") + c.val + R"(},{"mode":2,"val":)" +
                              std::to_string(marker) + "}";
        ASSERT_TRUE(
            send_until(command(3, entries), [&] { return marker_seen(read_trace(trace_)); }));
        // Both windows closed: the right one, and the left one's last write 0.
        ASSERT_TRUE(wait_trace(trace_, [](const std::vector<TraceLine> &l) {
            return trace_last(l, 2, "pwm") == 0 && trace_last(l, 21, "pwm") == 0;
        }));
        std::this_thread::sleep_for(50ms);
        std::vector<int64_t> expected;
        if (c.duty != 0) {
            expected = {c.duty, 0};
        }
        EXPECT_EQ(left_duties(read_trace(trace_), from), expected);
    }
    EXPECT_EQ(controller_.status(), ExitStatus{});
}

// The direction pins turn only while the motor's duty is 0: turned under the
// old duty, a reversal drives the motor the other way until the keeper wakes
// (a shoot-through current on an H-bridge). On the board's trace, for both
// motors and both directions: every change of a direction pin finds its
// motor's duty at 0, a stop in either direction's form writes only the 0, and
// a command in the direction the pins hold turns nothing.
TEST_F(Controller, DirectionPinsTurnOnlyWhileTheDutyIsZero) {
    start_broker();
    start_observer();
    start_controller();
    wait_window();
    struct Side {
        int pwm;
        int dir1, dir2;
        int ahead, astern; // the drive entry's modes
    } sides[] = {{21, 26, 24, 1, 3}, {2, 5, 7, 2, 4}};
    struct Step {
        const char *name;
        bool ahead;
        int val;
        bool turns;
    } steps[] = {
        {"ahead from standstill", true, 100, true},
        {"ahead again", true, 100, false},
        {"astern under power", false, 100, true},
        {"a stop in the ahead form", true, 0, false},
        {"a stop in the astern form", false, 0, false},
        {"ahead from a stop whose window is open", true, 100, true},
        {"astern under power again", false, 100, true},
    };
    bool pins_ahead = false; // after a stop, the last driven direction
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        if (step.val != 0) {
            pins_ahead = step.ahead;
        }
        size_t mark = read_trace(trace_).size();
        std::string entries;
        for (const Side &side : sides) {
            entries += std::string(entries.empty() ? "" : ",") + R"({"mode":)" +
                       std::to_string(step.ahead ? side.ahead : side.astern) + R"(,"val":)" +
                       std::to_string(step.val) + "}";
        }
        ASSERT_TRUE(observer_.publish(kTopic, command(3, entries)));
        // Carried out: each motor's duty, and for a turn its direction pins.
        int64_t duty = step.val * 9;
        auto done = [&](const std::vector<TraceLine> &lines) {
            for (const Side &side : sides) {
                bool turned = false;
                bool driven = false;
                for (size_t i = mark; i < lines.size(); i++) {
                    turned = turned || ((lines[i].pin == side.dir1 || lines[i].pin == side.dir2) &&
                                        lines[i].kind == "level");
                    driven = driven || (turned == step.turns && lines[i].pin == side.pwm &&
                                        lines[i].kind == "pwm" && lines[i].value == duty);
                }
                if (!driven && !(trace_last(lines, side.pwm, "pwm") == duty && !step.turns)) {
                    return false;
                }
            }
            return true;
        };
        ASSERT_TRUE(wait_trace(trace_, done)) << controller_.output();
        // Long enough for a wrong turn to show, well within the window.
        std::this_thread::sleep_for(30ms);
        std::vector<TraceLine> lines = read_trace(trace_);
        for (const Side &side : sides) {
            SCOPED_TRACE("pwm pin " + std::to_string(side.pwm));
            int64_t on_pin = trace_last(std::vector<TraceLine>(lines.begin(), lines.begin() + mark),
                                        side.pwm, "pwm")
                                 .value_or(0);
            size_t turns = 0;
            for (size_t i = mark; i < lines.size(); i++) {
                const TraceLine &l = lines[i];
                if (l.pin == side.pwm && l.kind == "pwm") {
                    on_pin = l.value;
                } else if ((l.pin == side.dir1 || l.pin == side.dir2) && l.kind == "level") {
                    turns++;
                    EXPECT_EQ(on_pin, 0) << "pin " << l.pin << " turned under duty " << on_pin;
                }
            }
            EXPECT_EQ(turns > 0, step.turns) << turns << " direction pin changes";
            bool ahead_levels = trace_last(lines, side.dir1, "level") ==
                                (side.pwm == 21 ? 0 : 1); // left ahead is pin 1 low, right high
            EXPECT_EQ(ahead_levels, pins_ahead) << "the direction the pins hold";
        }
    }
    EXPECT_EQ(controller_.status(), ExitStatus{});
}

// A command is well under 1 KiB: a payload over 64 KiB is dropped unread, one
// of 60 KiB is still carried out.
TEST_F(Controller, OversizedMessagesAreDropped) {
    start_broker();
    start_observer();
    start_controller();
    ASSERT_TRUE(controller_.wait_output("Connected to broker\n"));
    wait_window();
    auto padded = [](std::string text, size_t size) {
        text.insert(text.size() - 1, size - text.size(), ' ');
        return text;
    };
    ASSERT_TRUE(
        observer_.publish(kTopic, padded(command(3, R"({"mode":1,"val":70})"), 100 * 1024)));
    ASSERT_TRUE(controller_.wait_output("Message of 102400 bytes dropped: larger than 65536\n"))
        << controller_.output();
    ASSERT_TRUE(send_until(padded(command(3, R"({"mode":1,"val":40})"), 60 * 1024),
                           trace_has(21, "pwm", 360)))
        << controller_.output();
    EXPECT_FALSE(trace_has(21, "pwm", 630)());
    std::string out = controller_.output();
    EXPECT_EQ(out.find("mode:1,val:70"), std::string::npos) << out;
    EXPECT_EQ(occurrences(out, "bytes dropped"), 1u) << out;
}

// A refused login is said once, naming the broker and the settings that
// mend it, and tried again without a word while the program runs on.
TEST_F(Controller, RefusedCredentials) {
    start_broker({.user = "boat", .password = "right"});
    start_controller({{"BOAT_BROKER_USER", "boat"}, {"BOAT_BROKER_PASSWORD", "wr0ng-pw"}});
    ASSERT_TRUE(controller_.wait_until(
        [&](const std::string &, const std::string &) {
            return occurrences(broker_.log(), "disconnected, not authorised") >= 3;
        },
        30s))
        << broker_.log();
    std::string out = controller_.output();
    const std::string named = "Broker 127.0.0.1:" + std::to_string(broker_.port()) +
                              " refused the connection: not authorised (code 5); check "
                              "BOAT_BROKER_USER and BOAT_BROKER_PASSWORD_FILE\n";
    EXPECT_EQ(occurrences(out, "Connection failed with code 5\n" + named), 1u) << out;
    EXPECT_EQ(occurrences(out, "code 5"), 2u) << out;
    EXPECT_EQ(occurrences(out, "Network loop stopped"), 0u) << out;
    EXPECT_EQ(controller_.status(), ExitStatus{});
    EXPECT_EQ(out.find("Connected to broker"), std::string::npos);
    EXPECT_EQ(out.find("wr0ng-pw"), std::string::npos) << "the password";
}

TEST_F(Controller, BrokerRestart) {
    start_broker();
    start_observer();
    start_controller();
    ASSERT_TRUE(controller_.wait_output("Connected to broker\n"));
    wait_window();
    ASSERT_TRUE(send_until(command(0), output_has("message_type: 0\n")));
    size_t from = observer_.count();
    std::this_thread::sleep_for(3500ms);
    ASSERT_EQ(reports_from(observer_, from).size(), 0u) << "reports not silenced";

    ASSERT_TRUE(broker_.restart()) << broker_.error();
    ASSERT_TRUE(controller_.wait_until(
        [](const std::string &out, const std::string &) {
            return occurrences(out, "Connected to broker\n") >= 2;
        },
        20s))
        << controller_.output();
    ASSERT_TRUE(observer_.wait_connections(2, 20s));
    // Reports again, and long before the link watchdog would have lifted the silence.
    auto report = observer_.wait_message(is_report, from, 20s);
    ASSERT_TRUE(report) << "no report after the reconnection";
    EXPECT_EQ(report->payload.find("connectfail"), std::string::npos) << report->payload;
    // Commands again.
    EXPECT_TRUE(send_until(command(4, R"({"pin":3,"val":1})"), trace_has(3, "level", 1)));
}

TEST_F(Controller, BrokerComesUpLater) {
    start_broker();
    ASSERT_TRUE(broker_.stop());
    start_controller();
    ASSERT_TRUE(controller_.wait_output("Failed to connect to broker: ")) << controller_.output();
    // Keeps running without a broker: the board is set up and the keepers are there.
    ASSERT_TRUE(controller_.wait_output("INIT OK!!\n"));
    // A few rounds of the backoff, each refused.
    std::this_thread::sleep_for(4s);
    ASSERT_TRUE(broker_.restart()) << broker_.error();
    ASSERT_TRUE(controller_.wait_output("Connected to broker\n", 20s)) << controller_.output();
    // Said once ("Failed to connect to broker: nothing listens at ..."),
    // however many rounds found nobody there.
    EXPECT_EQ(occurrences(controller_.output(),
                          "othing listens at 127.0.0.1:" + std::to_string(broker_.port())),
              1u)
        << controller_.output();
    start_observer();
    wait_window();
    EXPECT_TRUE(send_until(command(3, R"({"mode":1,"val":20})"), trace_has(21, "pwm", 180)));
    EXPECT_TRUE(observer_.wait_message(is_report, 0));
    EXPECT_EQ(controller_.status(), ExitStatus{});
}

TEST_F(Controller, OwnTopicAndClientId) {
    start_broker();
    start_observer("#");
    start_controller({{"BOAT_DEVICE_TOPIC", "fleet/boat-7"}, {"BOAT_CLIENT_ID", "device/boat-7"}});
    ASSERT_TRUE(broker_.wait_log("Sending SUBACK to device/boat-7")) << broker_.log();
    auto report = observer_.wait_message(is_report, 0);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->topic, "fleet/boat-7");
    EXPECT_NE(report->payload.find(R"("ID":"fleet/boat-7")"), std::string::npos) << report->payload;
    wait_window();
    // Not subscribed to the usual topic: a command there is never seen.
    ASSERT_TRUE(observer_.publish(kTopic, command(4, R"({"pin":4,"val":1})")));
    EXPECT_TRUE(
        send_until(command(4, R"({"pin":3,"val":1})"), trace_has(3, "level", 1), "fleet/boat-7"));
    EXPECT_FALSE(trace_has(4, "level", 1)());
    for (const MqttMessage &m : observer_.messages()) {
        if (is_report(m)) {
            EXPECT_EQ(m.topic, "fleet/boat-7");
        }
    }
}

// ---- Availability on the status topic ---------------------------------------------

TEST_F(Controller, StatusOnlineOfflineAndTheWill) {
    const std::string status = kTopic + "/status";
    start_broker();
    start_observer(status);
    auto heard = [this](const std::string &text, size_t from) {
        return observer_.wait_message([&](const MqttMessage &m) { return m.payload == text; }, from,
                                      20000ms);
    };

    // Orderly stop: "online" on connecting, "offline" before the controller goes.
    start_controller();
    auto online = heard("online", 0);
    ASSERT_TRUE(online) << controller_.output();
    EXPECT_EQ(online->topic, status);
    // A broker that forgot everything hears it again on the next connection.
    size_t from = observer_.count();
    ASSERT_TRUE(broker_.restart()) << broker_.error();
    ASSERT_TRUE(heard("online", from)) << controller_.output();
    from = observer_.count();
    ASSERT_TRUE(controller_.signal(SIGTERM));
    EXPECT_EQ(controller_.wait_exit(20000ms), ExitStatus::killed(SIGTERM));
    EXPECT_TRUE(heard("offline", from)) << controller_.output();
    // It said goodbye itself, so the broker had no will to send.
    EXPECT_TRUE(broker_.wait_log("Received DISCONNECT from device/quendrova2")) << broker_.log();

    // Both are retained: a map that connects later knows at once.
    {
        MqttClient late;
        ASSERT_TRUE(late.connect(broker_.port()));
        ASSERT_TRUE(late.subscribe(status, 1));
        EXPECT_TRUE(late.wait_message([](const MqttMessage &m) { return m.payload == "offline"; }));
    }

    // Killed outright: the broker's will says it.
    Process killed;
    ASSERT_TRUE(killed.start(
        {.program = kControllerPath,
         .args = {},
         .env = make_env(broker_.port(), {{"BOAT_SIM_TRACE", dir_.file("trace2")},
                                          {"BOAT_SERIAL_DEVICE", dir_.file("no-tty")}})}))
        << killed.error();
    from = observer_.count();
    ASSERT_TRUE(heard("online", from)) << killed.output();
    from = observer_.count();
    ASSERT_TRUE(killed.signal(SIGKILL));
    EXPECT_EQ(killed.wait_exit(), ExitStatus::killed(SIGKILL));
    EXPECT_TRUE(heard("offline", from)) << broker_.log();
}

// A broker that takes the connection but answers nothing must not hold the stop:
// the motors are cut first, and the process still ends by its signal.
TEST_F(Controller, StopWithABrokerThatDoesNotAnswer) {
    start_broker();
    start_observer(kTopic + "/status");
    start_controller();
    ASSERT_TRUE(observer_.wait_message([](const MqttMessage &m) { return m.payload == "online"; }))
        << controller_.output();
    broker_.pause();
    ASSERT_TRUE(controller_.signal(SIGTERM));
    ExitStatus st = controller_.wait_exit(20000ms);
    broker_.resume();
    EXPECT_EQ(st, ExitStatus::killed(SIGTERM)) << controller_.output();
    std::vector<TraceLine> lines = read_trace(trace_);
    EXPECT_EQ(trace_last(lines, 21, "pwm"), 0);
    EXPECT_EQ(trace_last(lines, 2, "pwm"), 0);
}

TEST_F(Controller, OwnStatusTopicAndNone) {
    start_broker();
    start_observer("#");
    start_controller({{"BOAT_STATUS_TOPIC", "fleet/boats/7/availability"}});
    auto online =
        observer_.wait_message([](const MqttMessage &m) { return m.payload == "online"; });
    ASSERT_TRUE(online) << controller_.output();
    EXPECT_EQ(online->topic, "fleet/boats/7/availability");
    ASSERT_TRUE(controller_.signal(SIGTERM));
    EXPECT_EQ(controller_.wait_exit(20000ms), ExitStatus::killed(SIGTERM));

    // Every topic of its own turned off: no will is left with the broker, nothing
    // but the reports is said on connecting.
    Process quiet;
    ASSERT_TRUE(quiet.start(
        {.program = kControllerPath,
         .args = {},
         .env = make_env(broker_.port(), {{"BOAT_STATUS_TOPIC", ""},
                                          {"BOAT_POSITION_TOPIC", ""},
                                          {"BOAT_MOTORS_TOPIC", ""},
                                          {"BOAT_SIM_TRACE", dir_.file("trace2")},
                                          {"BOAT_SERIAL_DEVICE", dir_.file("no-tty")}})}))
        << quiet.error();
    size_t from = observer_.count();
    ASSERT_TRUE(observer_.wait_message(is_report, from)) << quiet.output();
    ASSERT_TRUE(quiet.signal(SIGKILL));
    quiet.wait_exit();
    // A marker through the broker after the kill: anything the broker sent for the
    // killed client came before it.
    MqttClient marker;
    ASSERT_TRUE(marker.connect(broker_.port()));
    ASSERT_TRUE(marker.publish("marker", "end"));
    ASSERT_TRUE(observer_.wait_message([](const MqttMessage &m) { return m.topic == "marker"; }));
    std::vector<MqttMessage> all = observer_.messages();
    for (size_t i = from; i < all.size(); i++) {
        EXPECT_TRUE(is_report(all[i]) || all[i].topic == "marker")
            << all[i].topic << " " << all[i].payload;
    }
}

// Nagle's algorithm on the controller's socket would hold a subscription or a
// report back behind the broker's delayed acknowledgement of the packet before
// it. Looked at on the controller's own socket, taken over with pidfd_getfd.
// So is the keepalive: the broker hears it in the CONNECT, and the socket gives
// up on data never acknowledged after 1.5 times it (TCP_USER_TIMEOUT).
TEST_F(Controller, BrokerSocketSendsWithoutDelay) {
    start_broker();
    start_controller({{"BOAT_KEEPALIVE", "10"}});
    ASSERT_TRUE(controller_.wait_output("Connected to broker\n")) << controller_.output();
    EXPECT_TRUE(broker_.wait_log("as device/quendrova2 (p2, c1, k10)")) << broker_.log();
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, controller_.pid(), 0));
    if (pidfd < 0) {
        GTEST_SKIP() << "pidfd_open: " << strerror(errno);
    }
    std::string fds = "/proc/" + std::to_string(controller_.pid()) + "/fd";
    DIR *dir = opendir(fds.c_str());
    ASSERT_NE(dir, nullptr) << fds;
    int found = 0;
    while (struct dirent *entry = readdir(dir)) {
        int target = atoi(entry->d_name);
        if (entry->d_name[0] == '.' || target < 0) {
            continue;
        }
        int copy = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, target, 0));
        if (copy < 0) {
            if (errno == EPERM || errno == ENOSYS) {
                closedir(dir);
                close(pidfd);
                GTEST_SKIP() << "pidfd_getfd: " << strerror(errno);
            }
            continue;
        }
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        if (getpeername(copy, reinterpret_cast<sockaddr *>(&peer), &len) == 0 &&
            peer.sin_family == AF_INET && ntohs(peer.sin_port) == broker_.port()) {
            int nodelay = 0;
            socklen_t size = sizeof nodelay;
            EXPECT_EQ(getsockopt(copy, IPPROTO_TCP, TCP_NODELAY, &nodelay, &size), 0);
            EXPECT_NE(nodelay, 0) << "Nagle's algorithm is on";
            unsigned int user_timeout = 0;
            size = sizeof user_timeout;
            EXPECT_EQ(getsockopt(copy, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, &size), 0);
            EXPECT_EQ(user_timeout, 15000u);
            found++;
        }
        close(copy);
    }
    closedir(dir);
    close(pidfd);
    EXPECT_EQ(found, 1) << "the controller's connection to the broker";
}

// ---- A fleet's broker: access rules, several nodes, shared identifiers ----------

// A broker whose access rules deny the device topic answers the subscription
// with 0x80 (mosquitto's dynamic security, as EMQX and HiveMQ do for an access
// rule). The boat is deaf then: it says so once, never claims "online", and
// asks again every few seconds, so that the rule fixed at the broker is enough
// to bring it back.
TEST_F(Controller, RefusedSubscriptionIsSaidAndAskedAgain) {
    if (dynamic_security_plugin().empty()) {
        GTEST_SKIP() << "no mosquitto_dynamic_security.so";
    }
    const std::string status = kTopic + "/status";
    start_broker({.dynamic_security = R"({
      "defaultACLAccess": {"publishClientSend": true, "publishClientReceive": true,
                           "subscribe": true, "unsubscribe": true},
      "clients": [],
      "groups": [{"groupname": "anonymous", "roles": [{"rolename": "boat"}]}],
      "roles": [{"rolename": "boat", "acls": [
        {"acltype": "publishClientSend", "topic": "$CONTROL/dynamic-security/#", "allow": true},
        {"acltype": "subscribeLiteral", "topic": "marvoskelta/02", "allow": false}]}],
      "anonymousGroup": "anonymous"})"});
    start_observer(status);
    start_controller();
    ASSERT_TRUE(controller_.wait_output("refused the subscription to marvoskelta/02"))
        << controller_.output();
    // Two more refusals of the subscription asked again.
    ASSERT_TRUE(controller_.wait_until(
        [&](const std::string &, const std::string &) {
            return occurrences(broker_.log(), "Received SUBSCRIBE from device/quendrova2") >= 3;
        },
        30s))
        << broker_.log();
    std::string out = controller_.output();
    EXPECT_EQ(occurrences(out, "refused the subscription"), 1u) << out;
    for (const MqttMessage &m : observer_.messages()) {
        EXPECT_NE(m.payload, "online") << "online while deaf";
    }

    ASSERT_TRUE(observer_.publish("$CONTROL/dynamic-security/v1",
                                  R"({"commands":[{"command":"removeRoleACL","rolename":"boat",)"
                                  R"("acltype":"subscribeLiteral","topic":"marvoskelta/02"}]})"));
    EXPECT_TRUE(controller_.wait_output("granted the subscription to marvoskelta/02", 30s))
        << controller_.output();
    EXPECT_TRUE(
        observer_.wait_message([](const MqttMessage &m) { return m.payload == "online"; }, 0, 20s));
    wait_window();
    ASSERT_TRUE(observer_.subscribe(kTopic));
    EXPECT_TRUE(send_until(command(4, R"({"pin":3,"val":1})"), trace_has(3, "level", 1)));
}

// Two nodes in the list; the one the boat is on is killed. The boat is on the
// other within seconds, "online" there, and driven from there.
TEST_F(Controller, SecondBrokerOfTheListTakesOver) {
    const std::string status = kTopic + "/status";
    start_broker();
    Broker second;
    ASSERT_TRUE(second.start()) << second.error();
    MqttClient there;
    ASSERT_TRUE(there.connect(second.port()));
    ASSERT_TRUE(there.subscribe(status));
    std::string list = "127.0.0.1:" + std::to_string(broker_.port()) +
                       ", 127.0.0.1:" + std::to_string(second.port());
    start_controller({{"BOAT_BROKER_HOST", list}});
    ASSERT_TRUE(broker_.wait_log("Sending SUBACK to device/quendrova2")) << broker_.log();
    wait_window();

    broker_.kill();
    auto killed = Clock::now();
    EXPECT_TRUE(
        there.wait_message([](const MqttMessage &m) { return m.payload == "online"; }, 0, 20s))
        << controller_.output();
    std::string drive = command(3, R"({"mode":1,"val":30})");
    auto driving = [this] {
        for (const TraceLine &l : trace_lines(read_trace(trace_), 21, "pwm")) {
            if (l.value == 270) {
                return true;
            }
        }
        return false;
    };
    while (!driving() && Clock::now() - killed < 20s) {
        ASSERT_TRUE(there.publish(kTopic, drive));
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(driving()) << controller_.output();
    // Generous: a connect refused at once, a backoff of at most a second.
    EXPECT_LT(Clock::now() - killed, 5s) << controller_.output();
    std::string out = controller_.output();
    EXPECT_EQ(
        occurrences(out, "Lost the link to broker 127.0.0.1:" + std::to_string(broker_.port())), 1u)
        << out;
    EXPECT_NE(out.find("Link to broker 127.0.0.1:" + std::to_string(second.port()) + " back after"),
              std::string::npos)
        << out;
}

// An entry that takes the TCP connect and never answers it (a listener whose
// queue is full drops every further SYN, as a black-holed route does) holds
// the boat for its bound, not for TCP's minutes of retries.
TEST_F(Controller, SilentBrokerHoldsTheConnectForItsBoundOnly) {
    start_broker();
    int hole = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(hole, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(hole, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    ASSERT_EQ(listen(hole, 0), 0);
    socklen_t len = sizeof at;
    ASSERT_EQ(getsockname(hole, reinterpret_cast<sockaddr *>(&at), &len), 0);
    int filler = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    std::string list = "127.0.0.1:" + std::to_string(ntohs(at.sin_port)) +
                       ",127.0.0.1:" + std::to_string(broker_.port());
    start_controller({{"BOAT_BROKER_HOST", list}});
    EXPECT_TRUE(controller_.wait_output("Connected to broker\n", 20s)) << controller_.output();
    // The first connect went past the silent entry: nothing to report at start.
    EXPECT_EQ(controller_.output().find("Failed to connect"), std::string::npos)
        << controller_.output();
    close(filler);
    close(hole);
}

// A first broker that answers badly never captures the boat: it is said once,
// naming it, and the boat is "online" through the second one of the list and
// obeys a drive there, having asked the bad one once (a round of asking when
// it refused the subscription). Never a hint of another client.
class ControllerPastABadBroker : public Controller,
                                 public testing::WithParamInterface<BadBroker> {};

TEST_P(ControllerPastABadBroker, IsOnlineThroughTheSecond) {
    const BadBroker &bad = GetParam();
    FakeBroker fake;
    ASSERT_TRUE(fake.start(bad.script)) << fake.error();
    start_broker();
    start_observer(kTopic + "/status");
    const std::string at = "127.0.0.1:" + std::to_string(fake.port());
    start_controller({{"BOAT_BROKER_HOST", at + ",127.0.0.1:" + std::to_string(broker_.port())}});
    ASSERT_TRUE(
        observer_.wait_message([](const MqttMessage &m) { return m.payload == "online"; }, 0, 30s))
        << controller_.output();
    ASSERT_TRUE(observer_.subscribe(kTopic));
    wait_window();
    EXPECT_TRUE(send_until(command(3, R"({"mode":1,"val":20})"), trace_has(21, "pwm", 180)))
        << controller_.output();
    std::string out = controller_.output();
    std::string line = bad_broker_line(bad, at, kTopic);
    line[0] = 'B';
    size_t said = 0;
    for (size_t from = 0, end = 0; (end = out.find('\n', from)) != std::string::npos;
         from = end + 1) {
        said += bad_broker_said(out.substr(from, end - from), line) ? 1 : 0;
    }
    EXPECT_EQ(said, 1u) << line << "\n----\n" << out;
    // Followed by a blank: the start's line lists the brokers with commas.
    EXPECT_EQ(occurrences(out, at + " "), 1u) << out;
    EXPECT_EQ(fake.connects(), 1) << out << "\n----\n" << broker_.log();
    for (const char *never : {"another client may use", "Network loop stopped", "Unknown error"}) {
        EXPECT_EQ(out.find(never), std::string::npos) << never << "\n" << out;
    }
    if (bad.script.connect == FakeBrokerScript::Connect::refuse) {
        EXPECT_EQ(occurrences(out, "Connection failed with code 3\n"), 1u) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ControllerPastABadBroker, testing::ValuesIn(kBadBrokers),
                         [](const auto &info) { return std::string(info.param.name); });

// MQTT 3.1.1 gives no reason when a broker ends a connection, and a session
// taken over by another client with the same identifier is one the broker
// closes right after it was up, again and again: that alone gives the hint. A
// connection closed before it was up, a SUBACK the library refuses, or a link
// that was up and then broke the protocol, however often, is no takeover; the
// lines of a link never up say its broker once.
TEST_F(Controller, TakeoverHintOnlyForLinksTheBrokerEnds) {
    using Script = FakeBrokerScript;
    struct {
        const char *name;
        FakeBrokerScript script;
        bool hint;
    } const cases[] = {
        {"closes after its CONNECT", {Script::Connect::close}, false},
        {"SUBACK without return codes",
         {Script::Connect::accept, 0, Script::Subscribe::no_codes},
         false},
        {"garbage once up",
         {Script::Connect::accept, 0, Script::Subscribe::grant, Script::AfterGrant::garbage},
         false},
        {"closes once up",
         {Script::Connect::accept, 0, Script::Subscribe::grant, Script::AfterGrant::close},
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeBroker fake;
        ASSERT_TRUE(fake.start(c.script)) << fake.error();
        Process controller;
        ASSERT_TRUE(controller.start(
            {.program = kControllerPath,
             .env = make_env(fake.port(), {{"BOAT_SIM_TRACE", dir_.file("trace-breach")},
                                           {"BOAT_SERIAL_DEVICE", dir_.file("no-tty")}})}))
            << controller.error();
        ASSERT_TRUE(fake.wait_connects(4, 30s)) << controller.output();
        const std::string hint = "The link to broker 127.0.0.1:" + std::to_string(fake.port()) +
                                 " ended within seconds of connecting 2 times in a row: another "
                                 "client may use the client identifier device/quendrova2";
        if (c.hint) {
            EXPECT_TRUE(controller.wait_output(hint)) << controller.output();
        }
        std::string out = controller.output();
        EXPECT_EQ(occurrences(out, "another client may use"), c.hint ? 1u : 0u) << out;
        if (c.script.subscribe != Script::Subscribe::grant) {
            EXPECT_EQ(occurrences(out, "127.0.0.1:" + std::to_string(fake.port()) + " "), 1u)
                << out;
        }
        controller.stop();
    }
}

// The second session (BOAT_COMMAND_PATHS=2) checks its SUBACK as the first
// does: a broker that answers another request is said, with the path's
// name, and left for the next, where the session subscribes.
TEST_F(Controller, SecondPathChecksItsSuback) {
    FakeBroker fake;
    ASSERT_TRUE(
        fake.start({FakeBrokerScript::Connect::accept, 0, FakeBrokerScript::Subscribe::wrong_id}))
        << fake.error();
    start_broker();
    const std::string at = "127.0.0.1:" + std::to_string(fake.port());
    start_controller(
        {{"BOAT_COMMAND_PATHS", "2"},
         {"BOAT_BROKER_HOST", "127.0.0.1:" + std::to_string(broker_.port()) + "," + at}});
    ASSERT_TRUE(broker_.wait_log("Sending SUBACK to device/quendrova2/2", 30s)) << broker_.log();
    ASSERT_TRUE(controller_.wait_output("Second path: broker " + at +
                                        " answered the subscription to marvoskelta/02 with packet "
                                        "identifier "))
        << controller_.output();
    EXPECT_EQ(fake.client_ids(), std::vector<std::string>{"device/quendrova2/2"});
    EXPECT_EQ(occurrences(controller_.output(), at + " "), 1u) << controller_.output();
}

// One line when the link goes, with the reason, one when it is back, however
// many connects fail in between.
TEST_F(Controller, LostAndBackOncePerOutage) {
    start_broker();
    start_controller();
    ASSERT_TRUE(controller_.wait_output("Connected to broker\n")) << controller_.output();
    for (size_t outage = 1; outage <= 2; outage++) {
        SCOPED_TRACE(outage);
        ASSERT_TRUE(broker_.stop());
        ASSERT_TRUE(controller_.wait_until(
            [&](const std::string &out, const std::string &) {
                return occurrences(out, "Lost the link to broker 127.0.0.1:") == outage;
            },
            20s))
            << controller_.output();
        // Several rounds of the backoff, each refused.
        std::this_thread::sleep_for(6s);
        ASSERT_TRUE(broker_.restart()) << broker_.error();
        ASSERT_TRUE(controller_.wait_until(
            [&](const std::string &out, const std::string &) {
                return occurrences(out, "Link to broker 127.0.0.1:") == outage;
            },
            20s))
            << controller_.output();
        std::string out = controller_.output();
        EXPECT_EQ(occurrences(out, "Lost the link"), outage) << out;
        EXPECT_EQ(occurrences(out, "Failed to connect"), 0u) << out;
    }
}

// Two boats left with one identifier throw each other off the broker; the
// controller says what that looks like.
TEST_F(Controller, SharedIdentifierGivesTheHint) {
    start_broker();
    start_controller();
    Process twin;
    ASSERT_TRUE(twin.start(
        {.program = kControllerPath,
         .env = make_env(broker_.port(), {{"BOAT_SERIAL_DEVICE", dir_.file("no-tty-2")}})}))
        << twin.error();
    const std::string hint = "another client may use the client identifier device/quendrova2";
    auto hinted = [&] {
        return controller_.output().find(hint) != std::string::npos ||
               twin.output().find(hint) != std::string::npos;
    };
    auto deadline = Clock::now() + 40s;
    while (!hinted() && Clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(hinted()) << controller_.output() << "\n----\n" << twin.output();
    twin.stop();
}

// Reports on a topic of their own; commands stay on the device topic.
TEST_F(Controller, ReportsOnTheReportTopic) {
    start_broker();
    start_observer("#");
    start_controller({{"BOAT_REPORT_TOPIC", "fleet/reports/02"}});
    auto report = observer_.wait_message(is_report, 0);
    ASSERT_TRUE(report) << controller_.output();
    EXPECT_EQ(report->topic, "fleet/reports/02");
    EXPECT_NE(report->payload.find(R"("ID":"marvoskelta/02")"), std::string::npos);
    wait_window();
    EXPECT_TRUE(send_until(command(4, R"({"pin":3,"val":1})"), trace_has(3, "level", 1)));
    for (const MqttMessage &m : observer_.messages()) {
        if (is_report(m)) {
            EXPECT_EQ(m.topic, "fleet/reports/02");
        }
    }
}

} // namespace
