// scripts/run on a shared machine: the broker and the console on the ports
// one gives it, the programs' output in logs it names, the banner last on the
// terminal, and Ctrl-C that leaves nothing running.
#include "support/support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

const std::string kScript = std::string(BOAT_SOURCE_DIR) + "/scripts/run";

// This build's programs where scripts/run looks for them (BUILD/, BUILD/tools/),
// in a directory of the test's own, so that the logs it keeps in BUILD/run/
// are the test's alone.
struct Build {
    TempDir dir;
    bool make() {
        std::filesystem::create_directories(dir.file("tools"));
        std::error_code error;
        std::filesystem::create_symlink(kControllerPath, dir.file("boat-controller"), error);
        for (const char *tool : {"boat-sim", "boat-operator", "boat-console"}) {
            std::string built = std::string(BOAT_BINARY_DIR) + "/tools/" + tool;
            if (!error && access(built.c_str(), X_OK) == 0) {
                std::filesystem::create_symlink(built, dir.file(std::string("tools/") + tool),
                                                error);
            }
        }
        return !error;
    }
};

// boat-console is built only where libwebsockets is (not in the arm64 cross build).
bool console_built() {
    return access((std::string(BOAT_BINARY_DIR) + "/tools/boat-console").c_str(), X_OK) == 0;
}

// A port something listens on, for as long as it lives.
struct Taken {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    Taken() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), size) == 0 && listen(fd, 1) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &size) == 0) {
            port = ntohs(a.sin_port);
        }
    }
    ~Taken() { close(fd); }
    Taken(const Taken &) = delete;
    Taken &operator=(const Taken &) = delete;
};

ProcessOptions run_options(const Build &build, int broker_port, int console_port) {
    ProcessOptions options;
    options.program = kScript;
    options.args = {"--no-build"};
    // A terminal, as a user's; no broker given: the script starts its own.
    options.env = make_env(broker_port, {{"BOAT_BROKER_HOST", std::nullopt},
                                         {"BOAT_BOARD", std::nullopt},
                                         {"BOAT_BUILD_DIR", build.dir.path()},
                                         {"BOAT_CONSOLE_PORT", std::to_string(console_port)}});
    return options;
}

TEST(ScriptsRun, TheGivenPortsTheLogsItNamesAndTheBannerLast) {
    ASSERT_TRUE(broker_available()) << "mosquitto is not installed";
    if (!console_built()) {
        GTEST_SKIP() << "boat-console is not built in this build";
    }
    Build build;
    ASSERT_TRUE(build.make());
    int broker_port = free_port();
    int console_port = free_port();
    Process run;
    ASSERT_TRUE(run.start(run_options(build, broker_port, console_port))) << run.error();
    const std::string last = "Ctrl-C stops the boat.\n\n";
    ASSERT_TRUE(run.wait_output(last, 60000ms)) << run.output();

    std::string logs = build.dir.path() + "/run";
    std::string banner = run.output();
    EXPECT_NE(banner.find("  broker        localhost:" + std::to_string(broker_port) +
                          " (a mosquitto of its own)\n"),
              std::string::npos)
        << banner;
    EXPECT_NE(
        banner.find("  web console   http://127.0.0.1:" + std::to_string(console_port) + "/\n"),
        std::string::npos)
        << banner;
    EXPECT_NE(banner.find("  logs          " + logs + "/: controller.log"), std::string::npos)
        << banner;
    EXPECT_NE(banner.find("BOAT_BROKER_PORT=" + std::to_string(broker_port) + " "),
              std::string::npos)
        << "the commands to try name the port:\n"
        << banner;

    // The controller drives its board and reports through that broker, and
    // what it says goes to its log, not under the banner.
    MqttClient observer;
    ASSERT_TRUE(observer.connect(broker_port));
    ASSERT_TRUE(observer.subscribe("marvoskelta/02"));
    EXPECT_TRUE(observer.wait_message(
        [](const MqttMessage &m) { return m.payload.find("\"ID\":") != std::string::npos; }, 0,
        10000ms));
    std::optional<std::string> log = read_text_file(logs + "/controller.log");
    ASSERT_TRUE(log);
    EXPECT_NE(log->find("INIT OK!!\n"), std::string::npos) << *log;
    EXPECT_TRUE(run.output().ends_with(last)) << run.output();

    // Ctrl-C: everything stops, the logs stay.
    ASSERT_TRUE(run.signal(SIGINT));
    EXPECT_EQ(run.wait_exit(20000ms), ExitStatus::exited(130)) << run.output();
    EXPECT_TRUE(std::filesystem::exists(logs + "/controller.log"));
    MqttClient after;
    EXPECT_FALSE(after.connect(broker_port)) << "the broker still runs";
}

// A port given that another program has: said, naming the setting, and
// nothing left running; never a broker or console on some other port.
TEST(ScriptsRun, AGivenPortThatIsTakenIsSaid) {
    Build build;
    ASSERT_TRUE(build.make());
    Taken taken;
    ASSERT_GT(taken.port, 0);
    int free = free_port();
    struct Case {
        const char *setting;
        int broker_port;
        int console_port;
    } cases[] = {
        {"BOAT_BROKER_PORT", taken.port, free_port()},
        {"BOAT_CONSOLE_PORT", free, taken.port},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setting);
        if (c.console_port == taken.port && !console_built()) {
            continue; // no console here to refuse its port
        }
        Process run;
        ASSERT_TRUE(run.start(run_options(build, c.broker_port, c.console_port))) << run.error();
        EXPECT_EQ(run.wait_exit(60000ms), ExitStatus::exited(1)) << run.output();
        EXPECT_NE(run.output().find(std::string("run: ") + c.setting +
                                    ": 127.0.0.1:" + std::to_string(taken.port) +
                                    " is taken; give a free port, or none for any free one"),
                  std::string::npos)
            << run.output();
        EXPECT_EQ(run.output().find("=== boat running ==="), std::string::npos) << run.output();
    }
    MqttClient after;
    EXPECT_FALSE(after.connect(free)) << "a broker was left running";
}

} // namespace
