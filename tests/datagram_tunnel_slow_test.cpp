// The datagram path through a real WireGuard tunnel: a boat's and a shore's
// network namespace joined by vde_switch and wirefilter's delayed, jittered
// and lossy link (bench/link-net, the link benchmark's own), Debian's
// wireguard-go on each side, the controller on the simulated board in the
// boat's listening on its tunnel address, boat-operator in the shore's.
// The operator's broker is not the boat's, so only the tunnel can carry its
// commands. Root, wireguard-go, wg, vde2 and /dev/net/tun, or it is skipped.
#include "clock.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr int kLeftPwm = 21;
const std::string kLinkNet = std::string(BOAT_SOURCE_DIR) + "/bench/link-net";

// Why the tunnel cannot be built here; empty when it can.
std::string missing() {
    if (geteuid() != 0) {
        return "network namespaces need root";
    }
    if (access("/dev/net/tun", R_OK | W_OK) != 0) {
        return "no /dev/net/tun";
    }
    for (const char *program : {"ip", "wireguard-go", "wg", "vde_switch", "wirefilter"}) {
        bool found = false;
        for (const char *dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"}) {
            found = found || access((std::string(dir) + program).c_str(), X_OK) == 0;
        }
        if (!found) {
            return std::string(program) + " is not installed";
        }
    }
    if (!broker_available()) {
        return "no mosquitto broker";
    }
    return "";
}

class DatagramTunnel : public testing::Test {
  protected:
    void SetUp() override {
        if (std::string why = missing(); !why.empty()) {
            GTEST_SKIP() << "no WireGuard tunnel between namespaces: " << why;
        }
        key_file_ = dir_.file("command-key");
        ASSERT_TRUE(write_text_file(key_file_, std::string(64, 'w') + "\n"));
        ASSERT_EQ(chmod(key_file_.c_str(), 0600), 0);
        // The network, held up by a program that shows what link-net hands it and waits.
        const std::string hold = dir_.file("hold");
        ASSERT_TRUE(write_text_file(hold, "#!/bin/sh\necho \"$@\"\nexec sleep 600\n"));
        ASSERT_EQ(chmod(hold.c_str(), 0755), 0);
        // 50 +/- 20 ms each way, 2 % loss: the handshake and every datagram cross it.
        ASSERT_TRUE(net_.start({.program = kLinkNet,
                                .args = {"--tunnel", "--link", "50:20:2", hold},
                                .mode = ProcessOptions::Mode::pipes}))
            << net_.error();
        ASSERT_TRUE(net_.wait_output("--shore-tunnel-addr", 30000ms))
            << net_.output() << net_.error_output();
        std::istringstream words(net_.output());
        for (std::string flag, value; words >> flag >> value;) {
            given_[flag] = value;
        }
        for (const char *flag :
             {"--netns", "--shore-netns", "--broker-addr", "--boat-tunnel-addr"}) {
            ASSERT_FALSE(given_[flag].empty()) << flag << ": " << net_.output();
        }
    }
    void TearDown() override {
        for (Process *p : {&op_, &controller_, &boat_broker_, &operator_broker_}) {
            p->stop();
        }
        net_.stop();
        EXPECT_EQ(controller_.output().find("Sanitizer"), std::string::npos)
            << controller_.output();
    }

    // program in the namespace ns, with env.
    bool start_in(Process &p, const std::string &ns, const std::string &program,
                  std::vector<std::string> args, const Env &env = {}) {
        args.insert(args.begin(), {"netns", "exec", ns, program});
        return p.start({.program = "/usr/sbin/ip", .args = args, .env = env});
    }

    // A mosquitto of the shore's on port.
    void start_broker(Process &broker, int port) {
        const std::string conf = dir_.file("broker-" + std::to_string(port) + ".conf");
        ASSERT_TRUE(write_text_file(conf, "listener " + std::to_string(port) +
                                              "\nallow_anonymous true\nset_tcp_nodelay true\n"
                                              "persistence false\n"));
        ASSERT_TRUE(
            start_in(broker, given_["--shore-netns"], BrokerOptions{}.program, {"-c", conf, "-v"}))
            << broker.error();
        ASSERT_TRUE(broker.wait_output("Opening ipv4 listen socket on port")) << broker.output();
    }

    std::string boat_udp() const { return given_.at("--boat-tunnel-addr") + ":4711"; }

    TempDir dir_;
    std::string key_file_;
    std::map<std::string, std::string> given_;
    Process net_;
    Process boat_broker_;
    Process operator_broker_;
    Process controller_;
    Process op_;
};

TEST_F(DatagramTunnel, DrivesAcrossTheTunnelAndStops) {
    start_broker(boat_broker_, 1883);
    start_broker(operator_broker_, 1884);
    const std::string trace = dir_.file("trace");
    ASSERT_TRUE(start_in(controller_, given_["--netns"], kControllerPath, {},
                         make_env(1883, {{"BOAT_BROKER_HOST", given_["--broker-addr"]},
                                         {"BOAT_SIM_TRACE", trace},
                                         {"BOAT_SERIAL_DEVICE", dir_.file("no-tty")},
                                         {"BOAT_RT_PRIORITY", "0"},
                                         {"BOAT_COMMAND_CLOCK", "always"},
                                         {"BOAT_COMMAND_UDP", boat_udp()},
                                         {"BOAT_COMMAND_KEY_FILE", key_file_}})))
        << controller_.error();
    ASSERT_TRUE(controller_.wait_output("Datagram commands on " + boat_udp() + "\n"))
        << controller_.output();
    ASSERT_TRUE(controller_.wait_output("Connected to broker", 20000ms)) << controller_.output();
    std::this_thread::sleep_for(5500ms); // the stale window

    // First a sender without the boat's key: its datagrams cross the tunnel and are dropped.
    const std::string other_key = dir_.file("other-key");
    ASSERT_TRUE(write_text_file(other_key, std::string(64, 'x')));
    ASSERT_EQ(chmod(other_key.c_str(), 0600), 0);
    struct Run {
        const char *what;
        std::string key_file;
        bool drives;
    };
    for (const Run &r :
         {Run{"another key", other_key, false}, Run{"the boat's key", key_file_, true}}) {
        SCOPED_TRACE(r.what);
        const int64_t from = now_ns();
        Process op;
        ASSERT_TRUE(start_in(op, given_["--shore-netns"], kOperatorPath,
                             {"drive", "40", "40", "--for", "2"},
                             make_env(1884, {{"BOAT_COMMAND_UDP", boat_udp()},
                                             {"BOAT_COMMAND_KEY_FILE", r.key_file}})))
            << op.error();
        EXPECT_EQ(op.wait_exit(20000ms), ExitStatus::exited(0)) << op.output();
        // The stop's last copy across the link, and the window after it.
        std::this_thread::sleep_for(500ms);
        std::vector<TraceLine> pwm = trace_lines(read_trace(trace), kLeftPwm, "pwm");
        bool ran = false;
        for (const TraceLine &l : pwm) {
            ran = ran || (l.ns > from && l.value == 360);
        }
        EXPECT_EQ(ran, r.drives) << controller_.output();
        ASSERT_FALSE(pwm.empty());
        EXPECT_EQ(pwm.back().value, 0) << "the motor stopped";
    }
    std::string out = controller_.output();
    EXPECT_NE(out.find("dropped: no MAC, or one not made with this boat's key"), std::string::npos)
        << out;
    // 2 s at 20 a second, a few lost on the way: each taken once.
    size_t taken = 0;
    for (size_t at = out.find("mode:1,val:40\n"); at != std::string::npos;
         at = out.find("mode:1,val:40\n", at + 1)) {
        taken++;
    }
    EXPECT_GE(taken, 30U) << out;
    EXPECT_LE(taken, 41U) << out;
}

} // namespace
