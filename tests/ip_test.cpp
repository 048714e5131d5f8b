// The local IPv4 address: ipaddr on real interface lists (the host's own, and
// lists built in network namespaces of the test's own, where it runs as root),
// and the address in the status report.
#include "device.h"
#include "ip.h"
#include "mqttjson.h"
#include "settings.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <cJSON.h>
#include <cstdio>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Output of a shell command and whether it exited with 0.
bool run(const std::string &command, std::string &output) {
    output.clear();
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        return false;
    }
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        output.append(buf, n);
    }
    return pclose(p) == 0;
}

bool have_ip_tool() {
    std::string out;
    return run("ip -V", out);
}

// Address on the last line of `ip -4 -o addr`, which lists from the same kernel
// dump as getifaddrs and in the same order; "" when there is none.
std::string last_listed_ipv4(const std::string &listing) {
    std::string last;
    size_t at = 0;
    while ((at = listing.find(" inet ", at)) != std::string::npos) {
        at += 6;
        last = listing.substr(at, listing.find('/', at) - at);
    }
    return last;
}

TEST(Ipaddr, HostListGivesTheLastIpv4Entry) {
    memset(ip_address, 0, sizeof ip_address);
    int result = 0;
    std::string out = printed([&] { result = ipaddr(); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out, "ip:" + std::string(ip_address) + "\n");
    std::string listing;
    if (!have_ip_tool() || !run("ip -4 -o addr", listing)) {
        GTEST_SKIP() << "no ip tool to list the host's addresses";
    }
    EXPECT_EQ(std::string(ip_address), last_listed_ipv4(listing)) << listing;
}

// ---- Interface lists in a network namespace of the test's own -----------------

struct NetnsCase {
    const char *name;
    std::vector<std::string> setup; // ip commands run in the fresh namespace
    std::string ip;                 // expected ip_address
};

// What the child saw: ipaddr's console text and ip_address, or why it could not run.
struct NetnsRun {
    enum class How { ran, no_namespace, setup_failed } how = How::setup_failed;
    std::string printed;
    std::string ip;
    std::string detail; // failed command and its output, or the namespace's address listing
};

void write_all(int f, const std::string &text) {
    const char *p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(f, p, left);
        if (n <= 0) {
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

std::string read_all(int f) {
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(f, buf, sizeof buf)) > 0) {
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

constexpr int kNoNamespace = 77;
constexpr int kSetupFailed = 78;

// Forks a child that moves into a new network namespace, builds the interface
// list there, and calls ipaddr with its standard output on a pipe.
NetnsRun run_in_new_netns(const std::vector<std::string> &setup) {
    NetnsRun result;
    int printed_pipe[2];
    int report_pipe[2];
    if (pipe(printed_pipe) != 0 || pipe(report_pipe) != 0) {
        result.detail = "pipe failed";
        return result;
    }
    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    if (child == 0) {
        close(printed_pipe[0]);
        close(report_pipe[0]);
        if (unshare(CLONE_NEWNET) != 0) {
            write_all(report_pipe[1], std::string("unshare: ") + strerror(errno));
            _exit(kNoNamespace);
        }
        for (const std::string &command : setup) {
            std::string output;
            if (!run(command, output)) {
                write_all(report_pipe[1], command + ": " + output);
                _exit(kSetupFailed);
            }
        }
        memset(ip_address, 0, sizeof ip_address);
        dup2(printed_pipe[1], STDOUT_FILENO);
        ipaddr();
        fflush(stdout);
        std::string listing;
        run("ip -o addr", listing);
        write_all(report_pipe[1], std::string(ip_address) + "\n" + listing);
        _exit(0);
    }
    close(printed_pipe[1]);
    close(report_pipe[1]);
    if (child < 0) {
        close(printed_pipe[0]);
        close(report_pipe[0]);
        result.detail = std::string("fork: ") + strerror(errno);
        return result;
    }
    std::string printed = read_all(printed_pipe[0]);
    std::string report = read_all(report_pipe[0]);
    close(printed_pipe[0]);
    close(report_pipe[0]);
    int status = 0;
    waitpid(child, &status, 0);
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code == kNoNamespace) {
        result.how = NetnsRun::How::no_namespace;
        result.detail = report;
    } else if (code != 0) {
        result.detail = "child ended with status " + std::to_string(status) + ": " + report;
    } else {
        result.how = NetnsRun::How::ran;
        result.printed = printed;
        size_t eol = report.find('\n');
        result.ip = report.substr(0, eol);
        result.detail = report.substr(eol + 1);
    }
    return result;
}

void PrintTo(const NetnsCase &c, std::ostream *out) {
    *out << c.name;
}

class IpaddrNetns : public testing::TestWithParam<NetnsCase> {};

TEST_P(IpaddrNetns, LastIpv4EntryWins) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "building interface lists in a network namespace needs root";
    }
    if (!have_ip_tool()) {
        GTEST_SKIP() << "the ip tool (iproute2) is not installed";
    }
    const NetnsCase &c = GetParam();
    NetnsRun r = run_in_new_netns(c.setup);
    if (r.how == NetnsRun::How::no_namespace) {
        GTEST_SKIP() << "cannot make a network namespace: " << r.detail;
    }
    ASSERT_EQ(r.how, NetnsRun::How::ran) << r.detail;
    EXPECT_EQ(r.ip, c.ip) << "interface list:\n" << r.detail;
    EXPECT_EQ(r.printed, "ip:" + c.ip + "\n");
    EXPECT_EQ(last_listed_ipv4(r.detail), c.ip) << "the kernel lists another order:\n" << r.detail;
}

// Interfaces are listed by index, all links first, then every IPv4 address,
// then every IPv6 one; the indexes are given so that the order is fixed. No
// traffic is sent: the veth pairs stay down and carry documentation addresses.
const std::string kLoUp = "ip link set lo up";
const std::string kPair = "ip link add bt0 index 20 type veth peer name bt1 index 30";

INSTANTIATE_TEST_SUITE_P(
    Lists, IpaddrNetns,
    testing::Values(
        // Fresh namespace: lo down and without addresses.
        NetnsCase{"NoIpv4AtAll", {}, ""}, NetnsCase{"OnlyLoopback", {kLoUp}, "127.0.0.1"},
        NetnsCase{"LoopbackThenOneInterface",
                  {kLoUp, kPair, "ip addr add 192.0.2.5/24 dev bt0"},
                  "192.0.2.5"},
        // The address added first is on the interface listed last.
        NetnsCase{"LastListedNotLastAdded",
                  {kLoUp, kPair, "ip addr add 198.51.100.7/24 dev bt1",
                   "ip addr add 192.0.2.5/24 dev bt0"},
                  "198.51.100.7"},
        NetnsCase{"SecondAddressOfOneInterface",
                  {kPair, "ip addr add 192.0.2.5/24 dev bt0", "ip addr add 192.0.2.9/24 dev bt0"},
                  "192.0.2.9"},
        // A loopback with ::1, an interface with an IPv6 address only, and a tun
        // device, whose link entry has no address at all.
        NetnsCase{"Ipv6OnlyAndAddresslessEntriesSkipped",
                  {kLoUp, kPair, "ip tuntap add dev bt2 mode tun",
                   "ip addr add 192.0.2.5/24 dev bt0", "ip link set bt1 up",
                   "ip -6 addr add 2001:db8::7/64 dev bt1 nodad"},
                  "192.0.2.5"},
        NetnsCase{"Ipv6Only",
                  {kPair, "ip link set bt1 up", "ip -6 addr add 2001:db8::7/64 dev bt1 nodad"},
                  ""}),
    [](const testing::TestParamInfo<NetnsCase> &info) { return std::string(info.param.name); });

// ---- The address in the report ------------------------------------------------

TEST(IpInReport, ReportCarriesTheAddress) {
    settings_Defaults();
    for (const char *address : {"192.0.2.44", "255.255.255.255", ""}) {
        SCOPED_TRACE(address);
        snprintf(ip_address, sizeof ip_address, "%s", address);
        {
            std::lock_guard lock(report_lock);
            lat[0] = '\0';
            lon[0] = '\0';
        }
        gmqttcount = 0;
        gmqttindex = 0;
        mqtt_wirte();
        std::lock_guard lock(report_lock);
        ASSERT_NE(payload, nullptr);
        EXPECT_EQ(std::string(payload), std::string(R"({"body":{"data":[{"ip":")") + address +
                                            R"(","ID":"marvoskelta/02","N":"","E":""}]}})");
    }
    memset(ip_address, 0, sizeof ip_address);
}

// ---- The controller in a network namespace of the test's own ---------------------

// The "ip" member of a report; nullopt for any other message.
std::optional<std::string> report_ip(const MqttMessage &m) {
    cJSON *doc = cJSON_ParseWithLength(m.payload.data(), m.payload.size());
    cJSON *entry = cJSON_GetArrayItem(
        cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(doc, "body"), "data"), 0);
    const char *ip = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(entry, "ip"));
    std::optional<std::string> out;
    if (ip != nullptr && cJSON_GetObjectItemCaseSensitive(entry, "ID") != nullptr) {
        out = ip;
    }
    cJSON_Delete(doc);
    return out;
}

// A board that boots before its DHCP lease: the address that comes later is in
// the next report, one that goes is gone from it, and "ip:" is printed once, at
// start. Broker, observer and
// controller all run in the namespace, which only this test's thread enters.
TEST(IpInReport, AddressAddedAfterStartIsInTheNextReport) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "building interface lists in a network namespace needs root";
    }
    if (!have_ip_tool()) {
        GTEST_SKIP() << "the ip tool (iproute2) is not installed";
    }
    ASSERT_TRUE(broker_available());
    std::string skipped;
    std::thread inside([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            skipped = std::string("unshare: ") + strerror(errno);
            return;
        }
        std::string out;
        for (const std::string &command : {kLoUp, kPair}) {
            ASSERT_TRUE(run(command, out)) << command << ": " << out;
        }
        Broker broker;
        ASSERT_TRUE(broker.start()) << broker.error();
        MqttClient observer;
        ASSERT_TRUE(observer.connect(broker.port()));
        ASSERT_TRUE(observer.subscribe("marvoskelta/02"));
        TempDir dir;
        Process controller;
        ProcessOptions options;
        options.env = make_env(broker.port(), {{"BOAT_SIM_TRACE", dir.file("trace")},
                                               {"BOAT_SERIAL_DEVICE", dir.file("no-such-tty")}});
        ASSERT_TRUE(controller.start(options)) << controller.error();
        auto first =
            observer.wait_message([](const MqttMessage &m) { return report_ip(m) ? true : false; });
        ASSERT_TRUE(first) << controller.output();
        EXPECT_EQ(*report_ip(*first), "127.0.0.1");

        size_t from = observer.count();
        ASSERT_TRUE(run("ip addr add 192.0.2.5/24 dev bt0", out)) << out;
        // The report that arrives first may have been built just before.
        auto later = observer.wait_message(
            [](const MqttMessage &m) {
                return report_ip(m) == std::optional<std::string>("192.0.2.5");
            },
            from, Millis(10000));
        EXPECT_TRUE(later) << controller.output();
        // Moved off that network: the address is gone from the reports too.
        from = observer.count();
        ASSERT_TRUE(run("ip addr flush dev bt0", out)) << out;
        EXPECT_TRUE(observer.wait_message(
            [](const MqttMessage &m) {
                return report_ip(m) == std::optional<std::string>("127.0.0.1");
            },
            from, Millis(10000)))
            << controller.output();
        std::string printed = controller.output();
        size_t ip_lines = 0;
        for (size_t at = printed.find("ip:"); at != std::string::npos;
             at = printed.find("ip:", at + 1)) {
            ip_lines++;
        }
        EXPECT_EQ(ip_lines, 1u) << printed;
        EXPECT_NE(printed.find("ip:127.0.0.1\n"), std::string::npos) << printed;
    });
    inside.join();
    if (!skipped.empty()) {
        GTEST_SKIP() << "cannot make a network namespace: " << skipped;
    }
}

} // namespace
