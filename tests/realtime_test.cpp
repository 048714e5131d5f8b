// Real-time priority as the controller takes it itself: the real executable,
// its threads' scheduling read from /proc, and the kernel's own refusals (a
// missing CAP_SYS_NICE with RLIMIT_RTPRIO, a cgroup without real-time time
// under real-time group scheduling).
#include "support/support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct ThreadSched {
    pid_t tid;
    int policy;
    int priority;
};

// Every thread of pid, from the policy and rt_priority of its stat line.
std::vector<ThreadSched> threads_of(pid_t pid) {
    std::vector<ThreadSched> threads;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        return threads;
    }
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        std::optional<std::string> stat = read_text_file(dir + "/" + e->d_name + "/stat");
        if (!stat) {
            continue;
        }
        // Fields after the command's closing parenthesis, from the third (state) on.
        std::istringstream rest(stat->substr(stat->rfind(')') + 2));
        std::vector<std::string> fields;
        for (std::string f; rest >> f;) {
            fields.push_back(f);
        }
        if (fields.size() >= 39) {
            threads.push_back({static_cast<pid_t>(atoi(e->d_name)), std::stoi(fields[38]),
                               std::stoi(fields[37])});
        }
    }
    closedir(d);
    return threads;
}

// A cgroup of the v1 cpu controller with no real-time time, as a service's
// cgroup is on a kernel with real-time group scheduling; removed afterwards.
struct NoRealtimeCgroup {
    std::string path;
    bool make(std::string &why) {
        const char *root = "/sys/fs/cgroup/cpu";
        if (access((std::string(root) + "/cpu.rt_runtime_us").c_str(), F_OK) != 0) {
            why = "no real-time group scheduling here";
            return false;
        }
        path = std::string(root) + "/boat-realtime-test-" + std::to_string(getpid());
        if (mkdir(path.c_str(), 0755) != 0) {
            why = "mkdir " + path + ": " + strerror(errno);
            path.clear();
            return false;
        }
        return true;
    }
    ~NoRealtimeCgroup() {
        if (!path.empty()) {
            rmdir(path.c_str());
        }
    }
};

// Whether a child of ours may set RLIMIT_RTPRIO to limit: not above the hard
// limit without CAP_SYS_RESOURCE, which a container may lack even for root.
bool limit_settable(int limit) {
    pid_t child = fork();
    if (child == 0) {
        struct rlimit r = {static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
        _exit(setrlimit(RLIMIT_RTPRIO, &r) == 0 ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

struct RealtimeCase {
    const char *name;
    const char *priority; // BOAT_RT_PRIORITY, nullptr: the default
    // >= 0: RLIMIT_RTPRIO set to it, and the controller without CAP_SYS_NICE,
    // as the service's user boat runs; -1: neither.
    int limit;
    bool cgroup;      // the controller in a cgroup without real-time time
    int fifo;         // the priority the network thread and keepers have, 0: none
    const char *line; // the one line about it, nullptr: none
};

void PrintTo(const RealtimeCase &c, std::ostream *out) {
    *out << c.name;
}

struct Realtime : ::testing::TestWithParam<RealtimeCase> {};

// Taken or refused, the controller comes up, connects and runs; the keepers
// and the network thread have the priority, and every refusal is one line.
TEST_P(Realtime, KeepersAndNetworkThreadTakeItOrRunOnWithOneLine) {
    const RealtimeCase &c = GetParam();
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: the cases drop CAP_SYS_NICE or use a cgroup";
    }
    NoRealtimeCgroup cgroup;
    std::string why;
    if (c.cgroup && !cgroup.make(why)) {
        GTEST_SKIP() << why;
    }
    if (c.limit >= 0 && !limit_settable(c.limit)) {
        GTEST_SKIP() << "RLIMIT_RTPRIO cannot be raised to " << c.limit << " here";
    }
    ASSERT_TRUE(broker_available());
    Broker broker;
    ASSERT_TRUE(broker.start()) << broker.error();
    TempDir dir;
    Env extra = {{"BOAT_SERIAL_DEVICE", dir.file("no-such-tty")}};
    if (c.priority != nullptr) {
        extra.push_back({"BOAT_RT_PRIORITY", c.priority});
    }
    std::string script = "exec ";
    if (c.cgroup) {
        script = "echo $$ > " + cgroup.path + "/cgroup.procs && exec ";
    }
    if (c.limit >= 0) {
        std::string limit = std::to_string(c.limit);
        script += "prlimit --rtprio=" + limit + ":" + limit +
                  " setpriv --bounding-set=-sys_nice --inh-caps=-sys_nice ";
    }
    script += "\"$0\"";
    Process controller;
    ProcessOptions options;
    options.mode = ProcessOptions::Mode::pipes;
    options.program = "/bin/sh";
    options.args = {"-c", script, kControllerPath};
    options.env = make_env(broker.port(), extra);
    ASSERT_TRUE(controller.start(options)) << controller.error();
    ASSERT_TRUE(controller.wait_output("Connected to broker"))
        << controller.output() << controller.error_output();

    std::vector<ThreadSched> threads = threads_of(controller.pid());
    int expected = c.fifo > 0 ? SCHED_FIFO : SCHED_OTHER;
    int at_expected = 0;
    for (const ThreadSched &t : threads) {
        if (t.tid == controller.pid()) {
            EXPECT_EQ(t.policy, expected) << "the network thread";
            EXPECT_EQ(t.priority, c.fifo) << "the network thread";
        }
        if (c.fifo == 0) {
            EXPECT_EQ(t.policy, SCHED_OTHER) << "thread " << t.tid;
        }
        at_expected += t.policy == expected && t.priority == c.fifo ? 1 : 0;
    }
    // The network thread, both keepers, the receiver's and the stop thread.
    EXPECT_GE(at_expected, 5) << threads.size() << " threads";

    std::string err = controller.error_output();
    size_t first = err.find("Real-time priority");
    if (c.line == nullptr) {
        EXPECT_EQ(first, std::string::npos) << err;
    } else {
        EXPECT_NE(err.find(std::string(c.line) + "\n"), std::string::npos) << err;
        EXPECT_EQ(err.find("Real-time priority", first + 1), std::string::npos) << err;
    }
    ASSERT_TRUE(controller.signal(SIGTERM));
    EXPECT_EQ(controller.wait_exit(), ExitStatus::killed(SIGTERM));
}

INSTANTIATE_TEST_SUITE_P(
    Priority, Realtime,
    ::testing::Values(
        RealtimeCase{"Default", nullptr, -1, false, 10, nullptr},
        RealtimeCase{"Setting", "3", -1, false, 3, nullptr},
        RealtimeCase{"Off", "0", -1, false, 0, nullptr},
        RealtimeCase{"WithinTheLimit", nullptr, 10, false, 10, nullptr},
        RealtimeCase{"AboveTheLimit", "20", 5, false, 5,
                     "Real-time priority 20 is above the limit of 5 (LimitRTPRIO=): running at 5"},
        RealtimeCase{"NoLimit", nullptr, 0, false, 0,
                     "Real-time priority 10 refused (Operation not permitted): running at normal "
                     "priority"},
        RealtimeCase{"CgroupWithoutRealtimeTime", nullptr, -1, true, 0,
                     "Real-time priority 10 refused (Operation not permitted): running at normal "
                     "priority"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
