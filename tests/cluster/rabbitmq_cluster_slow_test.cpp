// The controller on a 3-node RabbitMQ cluster (Debian's rabbitmq-server and its
// MQTT plugin: 3.10 in Debian 12, 4.0 in Debian 13, whose MQTT is native and
// speaks MQTT 5; both behave as below), started by each test on loopback
// ports: what a fleet on a broker cluster can count on and what it cannot.
// Commands and live messages cross the nodes; a retained message and a
// client's will stay with the node that holds them, which these tests show as
// RabbitMQ does it rather than hide.
#include "support/support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <csignal>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kTopic = "fleet/07";
const std::string kStatus = kTopic + "/status";
constexpr int kLeftPwm = 21;

std::string drive(int value) {
    return R"({"head":{"message_type":3},"body":{"p_ctrl_req":{"data":[{"mode":1,"val":)" +
           std::to_string(value) + R"(},{"mode":2,"val":)" + std::to_string(value) + "}]}}}";
}

size_t occurrences(const std::string &text, std::string_view needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        n++;
    }
    return n;
}

bool has_status(const std::vector<MqttMessage> &ms, std::string_view payload, size_t from = 0) {
    for (size_t i = from; i < ms.size(); i++) {
        if (ms[i].topic == kStatus && ms[i].payload == payload) {
            return true;
        }
    }
    return false;
}

class Cluster : public testing::Test {
  protected:
    void SetUp() override {
        if (!rabbitmq_available()) {
            GTEST_SKIP() << "no rabbitmq-server with its MQTT plugin";
        }
        ASSERT_TRUE(cluster_.start()) << cluster_.error();
        // Start-up is most of these tests' time; the figure goes with the results.
        RecordProperty("cluster_start_s", std::to_string(cluster_.start_seconds()));
        std::cerr << "cluster up in " << cluster_.start_seconds() << " s (boot "
                  << cluster_.boot_seconds() << " s, joins " << cluster_.join_seconds() << " s)\n";
        std::string status;
        ASSERT_TRUE(cluster_.ctl(1, {"cluster_status"}, &status)) << status;
        for (int n = 1; n <= 3; n++) {
            EXPECT_NE(status.find(cluster_.node_name(n)), std::string::npos) << status;
        }
    }

    void TearDown() override {
        if (HasFailure() && !cluster_.dir().empty()) {
            for (int n = 1; n <= cluster_.size(); n++) {
                std::cerr << "---- " << cluster_.node_name(n) << " log tail\n"
                          << tail(cluster_.log(n)) << "\n";
            }
            std::cerr << "---- controller\n" << controller_.output() << "\n";
        }
    }

    static std::string tail(const std::string &s) {
        return s.size() > 4000 ? s.substr(s.size() - 4000) : s;
    }

    // A client of ours on node, logged in as the cluster's MQTT user.
    void connect(MqttClient &c, int node, const std::vector<std::string> &topics = {}) {
        ASSERT_TRUE(c.connect(cluster_.mqtt_port(node), cluster_.user(), cluster_.password()))
            << "node " << node << ": CONNACK " << c.connack();
        for (const std::string &t : topics) {
            ASSERT_TRUE(c.subscribe(t)) << t;
        }
    }

    // The controller on the simulated board; hosts is BOAT_BROKER_HOST.
    void start_controller(const std::string &hosts) {
        Env env = {{"BOAT_BROKER_HOST", hosts},
                   {"BOAT_BROKER_USER", cluster_.user()},
                   {"BOAT_BROKER_PASSWORD", cluster_.password()},
                   {"BOAT_DEVICE_TOPIC", kTopic},
                   {"BOAT_CLIENT_ID", "boat-cluster-test"},
                   {"BOAT_SIM_TRACE", trace_},
                   {"BOAT_SERIAL_DEVICE", dir_.file("no-tty")}};
        ASSERT_TRUE(controller_.start({.env = make_env(cluster_.mqtt_port(1), env)}))
            << controller_.error();
        controller_.wait_until([](const std::string &out, const std::string &err) {
            return !out.empty() || !err.empty();
        });
        first_line_ = Clock::now();
    }

    // Commands are dropped until the controller's start second plus 4 has passed.
    void wait_window() { std::this_thread::sleep_until(first_line_ + 5500ms); }

    // The duty of value on the left motor, in the trace after line from.
    std::function<bool(const std::vector<TraceLine> &)> duty_after(size_t from, int value) {
        return [from, value](const std::vector<TraceLine> &lines) {
            for (size_t i = from; i < lines.size(); i++) {
                if (lines[i].pin == kLeftPwm && lines[i].kind == "pwm" &&
                    lines[i].value == 9L * value) {
                    return true;
                }
            }
            return false;
        };
    }

    // Publishes through sender until the duty shows: a command sent while the
    // controller (re)subscribes may go nowhere.
    bool drive_until_duty(MqttClient &sender, int value, Millis timeout = 20000ms) {
        size_t from = read_trace(trace_).size();
        auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            if (!sender.publish(kTopic, drive(value))) {
                return false;
            }
            if (wait_trace(trace_, duty_after(from, value), 1000ms)) {
                return true;
            }
        }
        return false;
    }

    RabbitCluster cluster_;
    TempDir dir_;
    std::string trace_ = dir_.file("trace");
    Process controller_;
    Clock::time_point first_line_;
};

// The boat on node 1, its operator on node 2, a watcher on node 3: the drive
// and the reports cross the cluster, and the will of a controller that dies
// reaches the watcher. What is retained stays on the node it was published through.
TEST_F(Cluster, CommandsAndWillCrossNodesRetainedStaysPerNode) {
    MqttClient op, watcher;
    connect(op, 2);
    connect(watcher, 3, {kStatus, kTopic});
    start_controller("127.0.0.1");
    ASSERT_TRUE(controller_.wait_output("Connected to broker\n", 30s)) << controller_.output();
    ASSERT_TRUE(watcher.wait_for([](const auto &ms) { return has_status(ms, "online"); }))
        << "the boat's online, published through node 1, did not reach node 3";
    EXPECT_TRUE(watcher.wait_message([](const MqttMessage &m) {
        return m.topic == kTopic && m.payload.find("\"ID\":") != std::string::npos;
    })) << "no report of the boat's reached node 3";
    wait_window();

    ASSERT_TRUE(drive_until_duty(op, 40)) << "a drive through node 2 never reached the motors";
    // The dead-man window still ends it: the cut shows after the last command.
    EXPECT_TRUE(wait_trace(trace_, [](const std::vector<TraceLine> &lines) {
        return trace_last(lines, kLeftPwm, "pwm") == 0;
    }));

    // RabbitMQ 3.10 and 4.0 keep retained messages in a store per node: a new
    // subscriber on node 1 is handed "online", one on node 2 nothing at all.
    {
        MqttClient fresh1, fresh2;
        connect(fresh1, 1, {kStatus});
        connect(fresh2, 2, {kStatus});
        EXPECT_TRUE(fresh1.wait_for([](const auto &ms) { return has_status(ms, "online"); }));
        std::this_thread::sleep_for(2s);
        EXPECT_EQ(fresh2.count(), 0u)
            << "node 2 handed out a retained status: " << fresh2.messages().front().payload
            << " (retained messages now cross the cluster; "
               "the README's caveat is out of date)";
    }

    // The controller dies without a word: node 1 publishes its will, which
    // crosses to the watcher on node 3 as any live message does.
    size_t seen = watcher.count();
    ASSERT_TRUE(controller_.signal(SIGKILL));
    controller_.wait_exit();
    EXPECT_TRUE(
        watcher.wait_for([seen](const auto &ms) { return has_status(ms, "offline", seen); }, 20s))
        << "the will did not reach another node";
    // ...and is retained where the boat was connected only.
    MqttClient late1, late3;
    connect(late1, 1, {kStatus});
    connect(late3, 3, {kStatus});
    EXPECT_TRUE(late1.wait_for([](const auto &ms) { return has_status(ms, "offline"); }));
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(late3.count(), 0u);
}

// The node the boat is connected to dies. Its will dies with it: a watcher on
// another node is never told "offline". With the broker list the boat comes
// back through another node by itself and is driven there; the node that died
// still holds the boat's old retained status when it is back.
TEST_F(Cluster, TheBoatsNodeDies) {
    MqttClient watcher, op;
    connect(watcher, 2, {kStatus});
    connect(op, 3);
    start_controller(cluster_.broker_list(1));
    ASSERT_TRUE(controller_.wait_output("Connected to broker\n", 30s)) << controller_.output();
    ASSERT_TRUE(watcher.wait_for([](const auto &ms) { return has_status(ms, "online"); }));
    wait_window();
    ASSERT_TRUE(drive_until_duty(op, 30));

    size_t seen = watcher.count();
    auto killed = Clock::now();
    cluster_.kill(1);
    // Back within a few seconds through node 2 or 3, and "online" said there.
    ASSERT_TRUE(controller_.wait_until(
        [](const std::string &out, const std::string &) {
            return occurrences(out, "Connected to broker\n") >= 2;
        },
        60s))
        << controller_.output();
    std::cerr << "boat back on the cluster " +
                     std::to_string(std::chrono::duration<double>(Clock::now() - killed).count()) +
                     " s after its node was killed\n";
    ASSERT_TRUE(
        watcher.wait_for([seen](const auto &ms) { return has_status(ms, "online", seen); }, 20s));
    // The caveat, as RabbitMQ 3.10 and 4.0 behave: between the node's death and the
    // boat's return nobody said "offline" for it.
    EXPECT_FALSE(has_status(watcher.messages(), "offline", seen))
        << "a will survived its node (the README's caveat is out of date)";
    ASSERT_TRUE(drive_until_duty(op, 50)) << "the boat is deaf after moving nodes";

    // The dead node comes back with what it had retained on disk: the "online"
    // of a boat that has left it. Once the boat dies where it is now, its
    // "offline" goes to that node's store, and node 1 goes on handing new
    // subscribers "online" for a boat that is gone.
    ASSERT_TRUE(cluster_.restart(1)) << cluster_.error();
    seen = watcher.count();
    ASSERT_TRUE(controller_.signal(SIGKILL));
    controller_.wait_exit();
    ASSERT_TRUE(
        watcher.wait_for([seen](const auto &ms) { return has_status(ms, "offline", seen); }, 20s));
    MqttClient late1;
    connect(late1, 1, {kStatus});
    ASSERT_TRUE(late1.wait_count(1)) << "node 1 kept no retained status over its restart";
    EXPECT_EQ(late1.messages().front().payload, "online");
}

// The boats' node hangs (SIGSTOP: its kernel still takes connections and
// acknowledges data, nothing answers). Each boat sees its link go silent after
// its keepalive, says so, and goes on to node 2 or 3: it never goes back to
// node 1, whose listener would take the connection and never answer it. The
// cluster answers their subscriptions there once it has declared node 1 down
// (the Erlang distribution's net_ticktime, 60 s by default), and a watcher
// elsewhere hears every boat "online" again.
TEST_F(Cluster, TheBoatsNodeHangs) {
    constexpr int kBoats = 10;
    MqttClient watcher;
    connect(watcher, 3, {"fleet/+/status"});
    struct Boat {
        Process controller;
        std::string topic;
    };
    std::vector<Boat> boats(kBoats);
    for (int i = 0; i < kBoats; i++) {
        Boat &b = boats[static_cast<size_t>(i)];
        b.topic = "fleet/hang-" + std::to_string(i);
        Env env = {{"BOAT_BROKER_HOST", cluster_.broker_list(1)},
                   {"BOAT_BROKER_USER", cluster_.user()},
                   {"BOAT_BROKER_PASSWORD", cluster_.password()},
                   {"BOAT_DEVICE_TOPIC", b.topic},
                   {"BOAT_CLIENT_ID", "boat-hang-" + std::to_string(i)},
                   {"BOAT_KEEPALIVE", "10"},
                   {"BOAT_SIM_TRACE", dir_.file("trace-" + std::to_string(i))},
                   {"BOAT_SERIAL_DEVICE", dir_.file("no-tty")}};
        ASSERT_TRUE(b.controller.start({.env = make_env(cluster_.mqtt_port(1), env)}))
            << b.controller.error();
    }
    // How many boats said "online" in what the watcher heard from index from on.
    auto online = [](const std::vector<MqttMessage> &ms, size_t from) {
        std::set<std::string> topics;
        for (size_t i = from; i < ms.size(); i++) {
            if (ms[i].payload == "online") {
                topics.insert(ms[i].topic);
            }
        }
        return topics.size();
    };
    ASSERT_TRUE(watcher.wait_for([&](const auto &ms) { return online(ms, 0) == kBoats; }, 60s))
        << online(watcher.messages(), 0) << " of " << kBoats << " online";
    size_t seen = watcher.count();
    auto hung = Clock::now();
    cluster_.pause(1);
    const std::string node1 = "127.0.0.1:" + std::to_string(cluster_.mqtt_port(1));
    bool all_back =
        watcher.wait_for([&](const auto &ms) { return online(ms, seen) == kBoats; }, 150s);
    double seconds = std::chrono::duration<double>(Clock::now() - hung).count();
    size_t back = online(watcher.messages(), seen);
    std::cerr << back << " of " << kBoats << " boats back on the cluster " << seconds
              << " s after their node hung\n";
    RecordProperty("boats_back_after_hang_s", std::to_string(seconds));
    EXPECT_TRUE(all_back) << back << " of " << kBoats << " back";
    for (Boat &b : boats) {
        SCOPED_TRACE(b.topic);
        std::string out = b.controller.output();
        EXPECT_NE(out.find("Lost the link to broker " + node1 + ": no answer for "),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("Link to broker "), std::string::npos) << out;
        EXPECT_EQ(out.find("Link to broker " + node1), std::string::npos)
            << "back on the node that hangs\n"
            << out;
        EXPECT_EQ(out.find("Unknown error"), std::string::npos) << out;
    }
}

} // namespace
