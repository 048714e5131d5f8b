// The test helpers themselves: if these fail, every other test's verdict is suspect.
#include "support/support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Gone for good, or a zombie nobody has reaped yet: either way not running.
bool not_running(pid_t pid) {
    // No stat file means that the process has been reaped.
    std::optional<std::string> stat = read_text_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) {
        return true;
    }
    // The state letter follows the command name, which may itself contain ')', so the last one is
    // sought. In "123 (sh) Z 1" it stands at 7, and 7 + 2 is the Z.
    size_t paren = stat->rfind(')');
    return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] == 'Z';
}

// A macro, because GTEST_SKIP returns from the function it stands in: inside a helper it would
// leave only the helper and the test would go on.
#define SKIP_WITHOUT_BROKER()                                                                      \
    do {                                                                                           \
        if (!broker_available()) {                                                                 \
            GTEST_SKIP() << "mosquitto is not installed";                                          \
        }                                                                                          \
    } while (0)

} // namespace

TEST(TempDirTest, IsRemovedWithItsContents) {
    std::string path;
    {
        // The inner block ends dir's life before the check below; path is a copy that outlives it.
        TempDir dir;
        path = dir.path();
        ASSERT_FALSE(path.empty());
        ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
        ASSERT_TRUE(write_text_file(dir.file("sub/f"), "x"));
        EXPECT_EQ(read_text_file(dir.file("sub/f")), "x");
    }
    struct stat st;
    EXPECT_NE(stat(path.c_str(), &st), 0);
}

TEST(TempDirTest, KeptUnderItsPrefixWhenAsked) {
    std::string path;
    {
        TempDir dir("/tmp/boat-selftest-kept.");
        path = dir.path();
        // rfind with position 0 can match only at the start, so this tests for the prefix.
        ASSERT_EQ(path.rfind("/tmp/boat-selftest-kept.", 0), 0u) << path;
        ASSERT_TRUE(write_text_file(dir.file("f"), "x"));
        dir.keep();
    }
    EXPECT_EQ(read_text_file(path + "/f"), "x");
    // keep() has left the directory to the test, which must remove it itself.
    std::filesystem::remove_all(path);
}

TEST(NmeaDataTest, ReadsACapture) {
    std::string text = read_nmea("ublox-neo-m9n_1hz.nmea");
    // Also fails for an unreadable capture, since read_nmea then returns an empty text.
    EXPECT_NE(text.find("$G"), std::string::npos);
}

TEST(EnvTest, MakeEnvUnsetsInheritedBoatVariablesAndAppliesExtrasLast) {
    setenv("BOAT_SELFTEST_STRAY", "1", 1);
    // The extra's port 17 competes with the argument 4242, so the output shows which one was
    // applied last.
    Env env = make_env(4242, {{"BOAT_BROKER_PORT", "17"}, {"BOAT_SIM_TRACE", "/tmp/t"}});
    unsetenv("BOAT_SELFTEST_STRAY");
    Process p;
    ASSERT_TRUE(p.start({.program = "/bin/sh",
                         .args = {"-c", "env | grep ^BOAT_ | sort"},
                         .env = env,
                         .mode = ProcessOptions::Mode::pipes}))
        << p.error();
    EXPECT_EQ(p.wait_exit(), ExitStatus::exited(0));
    // The whole output is compared, so one more BOAT_ variable in the child would fail the test;
    // sort fixes the order.
    EXPECT_EQ(
        p.output(),
        "BOAT_BOARD=sim\nBOAT_BROKER_HOST=127.0.0.1\nBOAT_BROKER_PORT=17\nBOAT_SIM_TRACE=/tmp/t\n");
}

TEST(ProcessTest, PtyKeepsTheProgramsBytesAndInterleavesStreams) {
    Process p;
    // No mode is given, and "tty" in the output shows that the default is a pseudo-terminal.
    // ${HOME-nohome} falls back only when HOME is unset, not when it is empty, so std::nullopt has
    // to remove the variable.
    ASSERT_TRUE(p.start({.program = "/bin/sh",
                         .args = {"-c", "test -t 1 && echo tty; printf 'a\\n'; printf 'b' >&2; "
                                        "echo \"$SELFTEST_VAR\"; echo ${HOME-nohome}; exit 3"},
                         .env = {{"SELFTEST_VAR", "v 1"}, {"HOME", std::nullopt}}}))
        << p.error();
    EXPECT_EQ(p.wait_exit(), ExitStatus::exited(3));
    // Each newline arrives as "\n" and not "\r\n", so the terminal must not translate output. The
    // "b" from standard error stands in its place among the rest.
    EXPECT_EQ(p.output(), "tty\na\nbv 1\nnohome\n");
    // Both streams share the one terminal, so nothing is collected separately as error output.
    EXPECT_EQ(p.error_output(), "");
}

TEST(ProcessTest, PipesSeparateTheStreams) {
    Process p;
    ASSERT_TRUE(p.start({.program = "/bin/sh",
                         .args = {"-c", "test -t 1 || echo notty; echo err >&2"},
                         .mode = ProcessOptions::Mode::pipes}))
        << p.error();
    EXPECT_TRUE(p.wait_error("err\n"));
    EXPECT_EQ(p.wait_exit(), ExitStatus::exited(0));
    EXPECT_EQ(p.output(), "notty\n");
    EXPECT_EQ(p.error_output(), "err\n");
}

TEST(ProcessTest, FilesAndACallbackTakeThePipesPlace) {
    TempDir dir;
    Process both;
    ASSERT_TRUE(both.start({.program = "/bin/sh",
                            .args = {"-c", "echo out; echo err >&2; echo out2"},
                            .mode = ProcessOptions::Mode::pipes,
                            .stdout_file = dir.file("all"),
                            .stderr_file = dir.file("all")}))
        << both.error();
    EXPECT_EQ(both.wait_exit(), ExitStatus::exited(0));
    // With both streams sent to one path, neither may overwrite the other: two separate file
    // positions starting at 0 would put "err" on top of "out".
    EXPECT_EQ(read_text_file(dir.file("all")), "out\nerr\nout2\n");
    EXPECT_EQ(both.output(), "");

    // mutex and seen are declared before watched, so they are destroyed after it and outlive the
    // callback that refers to them.
    std::mutex mutex;
    std::string seen;
    Process watched;
    ASSERT_TRUE(watched.start({.program = "/bin/sh",
                               .args = {"-c", "echo one; echo err >&2; echo two"},
                               .mode = ProcessOptions::Mode::pipes,
                               .stderr_file = dir.file("err"),
                               .on_output =
                                   [&](std::string_view bytes) {
                                       // The callback may run on another thread than the test, so
                                       // seen is touched only under the lock.
                                       std::lock_guard<std::mutex> lock(mutex);
                                       seen += bytes;
                                   }}))
        << watched.error();
    EXPECT_EQ(watched.wait_exit(), ExitStatus::exited(0));
    // Bytes given to the callback are not collected in output() as well.
    EXPECT_EQ(watched.output(), "");
    EXPECT_EQ(read_text_file(dir.file("err")), "err\n");
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(seen, "one\ntwo\n");
}

TEST(ProcessTest, FilesAndCallbacksGoWithPipesModeOnly) {
    Process p;
    // The mode is left at its default, the pseudo-terminal, so start() must refuse the file
    // instead of ignoring it.
    EXPECT_FALSE(p.start({.program = "/bin/true", .stdout_file = "/dev/null"}));
    EXPECT_NE(p.error().find("pipes mode"), std::string::npos) << p.error();
}

TEST(ProcessTest, FifoPriorityOrTheReasonWhyNot) {
    Process p;
    // awk is started directly, so /proc/self is awk itself and shows the policy the child was
    // given. In a line such as "policy : 1" the colon is the second field and the number the
    // third.
    if (!p.start({.program = "/usr/bin/awk",
                  .args = {"/^policy/ { print $3 }", "/proc/self/sched"},
                  .mode = ProcessOptions::Mode::pipes,
                  .fifo_priority = 10})) {
        // Without CAP_SYS_NICE: the child says so instead of running as ordinary work.
        EXPECT_NE(p.error().find("SCHED_FIFO 10"), std::string::npos) << p.error();
        // Without the privilege the test still passes, provided that the error names the policy
        // and the priority asked for.
        return;
    }
    EXPECT_EQ(p.wait_exit(), ExitStatus::exited(0));
    EXPECT_EQ(p.output(), std::to_string(SCHED_FIFO) + "\n");
}

TEST(ProcessTest, SessionOfItsOwnOrOurs) {
    for (bool new_session : {true, false}) {
        Process p;
        // Fields 5 and 6 of its stat: process group and session.
        ASSERT_TRUE(p.start({.program = "/usr/bin/awk",
                             .args = {"{ print $5, $6 }", "/proc/self/stat"},
                             .mode = ProcessOptions::Mode::pipes,
                             .new_session = new_session}))
            << p.error();
        EXPECT_EQ(p.wait_exit(), ExitStatus::exited(0));
        std::string pid = std::to_string(p.pid());
        // Only the session differs between the two rounds. The expected process group is the
        // child's own pid in both, so the child leads a group even inside the test's session.
        std::string session = new_session ? pid : std::to_string(getsid(0));
        EXPECT_EQ(p.output(), pid + " " + session + "\n") << "new_session " << new_session;
    }
}

TEST(ProcessTest, StopTermsThenKills) {
    Process polite, stubborn;
    // exec puts sleep in the shell's place, so SIGTERM hits the process that is being watched and
    // its status shows that signal.
    ASSERT_TRUE(polite.start({.program = "/bin/sh", .args = {"-c", "echo ready; exec sleep 100"}}));
    // An ignored signal stays ignored in the sleep children too, so SIGTERM ends neither the shell
    // nor its loop.
    ASSERT_TRUE(
        stubborn.start({.program = "/bin/sh",
                        .args = {"-c", "trap '' TERM; echo ready; while :; do sleep 1; done"}}));
    ASSERT_TRUE(polite.wait_output("ready\n"));
    // Waiting for "ready" makes sure that the trap is set; a SIGTERM sent earlier would end the
    // shell.
    ASSERT_TRUE(stubborn.wait_output("ready\n"));
    EXPECT_EQ(polite.stop(), ExitStatus::killed(SIGTERM));
    // SIGTERM has no effect here, so stop() has to go on to SIGKILL after the 300 ms.
    EXPECT_EQ(stubborn.stop(300ms), ExitStatus::killed(SIGKILL));
}

TEST(ProcessTest, SignalsAndTimeouts) {
    Process p;
    ASSERT_TRUE(p.start({.program = "/bin/sh", .args = {"-c", "echo ready; exec sleep 100"}}));
    ASSERT_TRUE(p.wait_output("ready\n"));
    // A timeout gives the empty status and leaves the process running, so it can still be waited
    // for and signalled below.
    EXPECT_EQ(p.wait_exit(50ms), ExitStatus{});
    EXPECT_FALSE(p.wait_output("never", 50ms));
    EXPECT_TRUE(p.signal(SIGTERM));
    EXPECT_EQ(p.wait_exit(), ExitStatus::killed(SIGTERM));
    // Once the exit has been collected, the pid may belong to another process, so signal() must
    // refuse.
    EXPECT_FALSE(p.signal(SIGTERM));
    EXPECT_EQ(describe(ExitStatus::killed(SIGTERM)), "killed(SIGTERM)");
}

TEST(ProcessTest, WaitOutputGivesUpWhenTheStreamCloses) {
    Process p;
    ASSERT_TRUE(p.start({.program = "/bin/true"}));
    auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(p.wait_output("never", 20s));
    // The limit is below the 20 s timeout, so passing means that the closed stream ended the wait;
    // the wide margin allows for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 15s);
}

TEST(ProcessTest, MissingProgramIsReported) {
    Process p;
    // A program that cannot be executed makes start() itself fail, so the caller need not tell
    // this from an ordinary exit status.
    EXPECT_FALSE(p.start({.program = "/nonexistent/program"}));
    EXPECT_NE(p.error().find("No such file"), std::string::npos) << p.error();
}

TEST(ProcessTest, DestructionTakesTheWholeGroup) {
    pid_t grandchild = 0;
    {
        Process p;
        // The shell prints the pid of its background sleep and then waits, so both are alive when
        // p is destroyed.
        ASSERT_TRUE(p.start({.program = "/bin/sh",
                             .args = {"-c", "sleep 100 & echo pid=$!; wait"},
                             .mode = ProcessOptions::Mode::pty}));
        // Waits for the newline, since a pid read before it could be cut short.
        ASSERT_TRUE(p.wait_until([](const std::string &out, const std::string &) {
            return out.find('\n') != std::string::npos;
        }));
        std::string out = p.output();
        ASSERT_EQ(out.rfind("pid=", 0), 0u) << out;
        // Skips the four characters of "pid="; stoi stops at the newline.
        grandchild = std::stoi(out.substr(4));
    }
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // The grandchild is not this process's child, so it cannot be waited for here; its end is
    // polled in /proc for at most 10 s.
    while (!not_running(grandchild) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(not_running(grandchild));
}

TEST(PtyPairTest, BytesReachTheSlaveUntranslatedUnlessAsked) {
    PtyPair pty;
    ASSERT_TRUE(pty.open()) << pty.error();
    ASSERT_FALSE(pty.slave_path().empty());
    // Opened the way the controller opens its serial port.
    int f = open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(f, 0);
    // The descriptor is non-blocking, so read() returns at once when nothing has come; the loop
    // sleeps and tries again until a newline or the deadline.
    auto read_all = [f] {
        std::string got;
        char buf[256];
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            ssize_t n = read(f, buf, sizeof buf);
            if (n > 0) {
                got.append(buf, static_cast<size_t>(n));
            } else {
                std::this_thread::sleep_for(5ms);
            }
        }
        // The first newline need not be the last byte: when "\r\n" is translated to "\n\n" the
        // second may still be on its way. The pause and the extra read pick it up.
        std::this_thread::sleep_for(50ms);
        ssize_t n = read(f, buf, sizeof buf);
        if (n > 0) {
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    };
    ASSERT_TRUE(pty.write("$GNRMC\r\n"));
    EXPECT_EQ(read_all(), "$GNRMC\r\n");
    // ICRNL turns each carriage return into a newline on input. The setting belongs to the
    // terminal, not to a descriptor, so it also holds for f, which is already open.
    ASSERT_TRUE(pty.set_slave_termios([](termios &t) { t.c_iflag |= ICRNL; }));
    EXPECT_TRUE(pty.slave_termios().c_iflag & ICRNL);
    ASSERT_TRUE(pty.write("$GNRMC\r\n"));
    EXPECT_EQ(read_all(), "$GNRMC\n\n");
    close(f);
}

TEST(TraceTest, ParsesLinesAndWaitsForNewOnes) {
    TempDir dir;
    std::string path = dir.file("trace");
    // Seven lines: five that parse, one that is garbage, and a last one without its newline, as
    // when a writer has been caught halfway.
    ASSERT_TRUE(write_text_file(path, "10 pin=21 mode=pwm\n"
                                      "11 pin=21 clock=328\n"
                                      "12 pin=26 level=1\n"
                                      "garbage\n"
                                      "13 pin=21 pwm=900\n"
                                      "14 pin=21 pwm=0\n"
                                      "15 pin=21 pwm=4"));
    int bad = -1;
    std::vector<TraceLine> lines = read_trace(path, &bad);
    ASSERT_EQ(lines.size(), 5u);
    // Only "garbage" counts as bad; the unfinished last line is neither parsed nor counted.
    EXPECT_EQ(bad, 1);
    EXPECT_EQ(lines[0].kind, "mode");
    EXPECT_EQ(lines[0].text, "pwm");
    EXPECT_EQ(lines[0].value, 2);
    EXPECT_EQ(lines[1].ns, 11);
    // The last complete pwm line says 0; taking the unfinished "pwm=4" would give a value that
    // nobody wrote.
    EXPECT_EQ(trace_last(lines, 21, "pwm"), 0);
    EXPECT_EQ(trace_last(lines, 26, "pwm"), std::nullopt);
    EXPECT_EQ(trace_lines(lines, 21, "pwm").size(), 2u);

    Process writer;
    // The appended "000" and its newline complete "pwm=4" to "pwm=4000". The argument "sh" becomes
    // $0, so that path is $1.
    ASSERT_TRUE(writer.start(
        {.program = "/bin/sh", .args = {"-c", "sleep 0.2; echo 000 >> \"$1\"", "sh", path}}));
    std::vector<TraceLine> seen;
    EXPECT_TRUE(wait_trace(
        path, [](const auto &l) { return trace_last(l, 21, "pwm") == 4000; }, kDefaultWait, &seen));
    // The five earlier lines and the completed one; the garbage is still left out.
    EXPECT_EQ(seen.size(), 6u);
}

TEST(BrokerTest, RoundTripBetweenTwoClients) {
    SKIP_WITHOUT_BROKER();
    Broker broker;
    ASSERT_TRUE(broker.start()) << broker.error();
    EXPECT_GT(broker.port(), 0);
    // Declared after the broker, so the clients are destroyed before it.
    MqttClient sub, pub;
    ASSERT_TRUE(sub.connect(broker.port()));
    ASSERT_TRUE(sub.subscribe("selftest/#"));
    ASSERT_TRUE(pub.connect(broker.port()));
    ASSERT_TRUE(pub.publish("selftest/a", "one"));
    // The explicit length keeps the NUL byte in the string; the literal alone would end at "t".
    // The payload has to arrive with all three bytes.
    ASSERT_TRUE(pub.publish("selftest/b", std::string("t\0o", 3)));
    // publish() reports to the sender only, so the subscriber has to wait for its own two
    // messages.
    ASSERT_TRUE(sub.wait_count(2));
    std::vector<MqttMessage> got = sub.messages();
    EXPECT_EQ(got[0].topic, "selftest/a");
    EXPECT_EQ(got[0].payload, "one");
    EXPECT_EQ(got[1].payload, std::string("t\0o", 3));
    EXPECT_LE(got[0].at, got[1].at);
    // Needs the broker's full log, which start() gives by default; the next test turns it off.
    EXPECT_TRUE(broker.wait_log("Received SUBSCRIBE from " + sub.id()));
}

TEST(BrokerTest, SentMessagesUnsubscribeAndAQuietLog) {
    SKIP_WITHOUT_BROKER();
    Broker broker;
    ASSERT_TRUE(broker.start({.tcp_nodelay = true, .log_all = false})) << broker.error();
    MqttClient sub, pub;
    ASSERT_TRUE(sub.connect(broker.port()));
    ASSERT_TRUE(sub.subscribe("selftest/a"));
    ASSERT_TRUE(sub.subscribe("selftest/b"));
    ASSERT_TRUE(pub.set_tcp_nodelay(true));
    ASSERT_TRUE(pub.connect(broker.port()));
    constexpr int kSent = 300;
    for (int i = 0; i < kSent; i++) {
        // send() does not wait for each message, so up to 300 can be under way when publish() is
        // called.
        ASSERT_TRUE(pub.send("selftest/a", std::to_string(i)));
    }
    // Its own completion, not one of the sent ones', ends the wait.
    ASSERT_TRUE(pub.publish("selftest/b", "awaited"));
    ASSERT_TRUE(sub.wait_count(kSent + 1));
    std::vector<MqttMessage> got = sub.messages();
    for (int i = 0; i < kSent; i++) {
        // The numbers must arrive in the order sent, with none lost or repeated.
        EXPECT_EQ(got[i].payload, std::to_string(i));
    }
    EXPECT_EQ(got[kSent].payload, "awaited");

    ASSERT_TRUE(sub.unsubscribe("selftest/a"));
    ASSERT_TRUE(pub.publish("selftest/a", "unheard"));
    ASSERT_TRUE(pub.publish("selftest/b", "heard"));
    // "unheard" was published first on the same connection, so had it been delivered it would have
    // come before "heard". Only after this wait does the count below prove anything: 301 earlier
    // messages and "heard" make 302. m is not empty here, so back() is valid.
    ASSERT_TRUE(sub.wait_for([](const auto &m) { return m.back().payload == "heard"; }));
    EXPECT_EQ(sub.count(), static_cast<size_t>(kSent + 2));
    EXPECT_TRUE(broker.wait_log("New client connected"));
    EXPECT_EQ(broker.log().find("Received PUBLISH"), std::string::npos);
}

TEST(BrokerTest, PasswordFileRefusesStrangers) {
    SKIP_WITHOUT_BROKER();
    Broker broker;
    ASSERT_TRUE(broker.start({.user = "boat", .password = "s3cret"})) << broker.error();
    MqttClient anonymous, wrong, right;
    EXPECT_FALSE(anonymous.connect(broker.port()));
    // In MQTT 3.1.1, return code 5 means "not authorized"; checking it tells a refusal from a
    // connection that never reached the broker.
    EXPECT_EQ(anonymous.connack(), 5);
    EXPECT_FALSE(wrong.connect(broker.port(), "boat", "nope"));
    EXPECT_EQ(wrong.connack(), 5);
    EXPECT_TRUE(right.connect(broker.port(), "boat", "s3cret"));
}

TEST(BrokerTest, RestartOnTheSamePortAndClientsComeBack) {
    SKIP_WITHOUT_BROKER();
    Broker broker;
    ASSERT_TRUE(broker.start()) << broker.error();
    int port = broker.port();
    MqttClient sub, pub;
    ASSERT_TRUE(sub.connect(port));
    ASSERT_TRUE(sub.subscribe("selftest"));
    ASSERT_TRUE(pub.connect(port));

    EXPECT_TRUE(broker.stop());
    EXPECT_FALSE(broker.running());
    ASSERT_TRUE(broker.restart()) << broker.error();
    EXPECT_EQ(broker.port(), port);
    // The count includes the first connection, so 2 means one reconnection. The test does not call
    // connect() again: the clients come back by themselves.
    ASSERT_TRUE(sub.wait_connections(2, 20s));
    ASSERT_TRUE(pub.wait_connections(2, 20s));
    // The resubscription follows the connection a little later (the broker's
    // log still holds the first one), so publish until it has taken effect.
    bool delivered = false;
    // At most 40 rounds of 500 ms, about 20 s. A message published before the subscription is back
    // is not delivered, so one publish would not do.
    for (int i = 0; i < 40 && !delivered; i++) {
        ASSERT_TRUE(pub.publish("selftest", "after restart"));
        delivered = sub.wait_for([](const auto &m) { return !m.empty(); }, 500ms);
    }
    EXPECT_TRUE(delivered);

    broker.kill();
    EXPECT_FALSE(broker.running());
    ASSERT_TRUE(broker.restart()) << broker.error();
    // The third connection of sub: the first one, one after stop() and one after kill().
    EXPECT_TRUE(sub.wait_connections(3, 20s));
}

TEST(BrokerTest, PausedBrokerDeliversAfterResume) {
    SKIP_WITHOUT_BROKER();
    Broker broker;
    ASSERT_TRUE(broker.start()) << broker.error();
    MqttClient sub, pub;
    ASSERT_TRUE(sub.connect(broker.port()));
    ASSERT_TRUE(sub.subscribe("selftest"));
    ASSERT_TRUE(pub.connect(broker.port()));
    broker.pause();
    // Succeeds while the broker is stopped, so true here means that the message was handed over,
    // not that it was delivered.
    ASSERT_TRUE(pub.publish("selftest", "late"));
    // Silence during the pause shows that the delivery below is due to resume().
    EXPECT_FALSE(sub.wait_count(1, 300ms));
    broker.resume();
    EXPECT_TRUE(sub.wait_count(1));
    broker.pause(); // destruction must cope with a stopped broker and clients still on it
}
