// boat-operator against a real broker: what it publishes, what it shows of the
// traffic on the device topic, and how it fails.
#include "datagram_wire.h"
#include "nmea.h"
#include "support/bad_brokers.h"
#include "support/certificates.h"
#include "support/support.h"
#include "support/udp_sink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <cstring>
#include <optional>
#include <regex>
#include <sys/stat.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Starts the boat-operator program as a child process with chosen arguments and environment, then
// compares its messages, exit status and two output streams with what each case expects. The
// fixture brings up a broker and subscribes a listener to the device topic before an operator
// runs, so that its publishes are seen from outside. A fixture test clears the listener between
// runs, starts the operator, waits for its exit and collects its messages through the broker's log
// and a marker. Tests outside the fixture set up a broker with a password or TLS, or point the
// operator at a port where connecting fails, which tells exit status 2 (bad input) from 1 (broker
// trouble).
constexpr const char *kTopic = "marvoskelta/02";

// A new fixture object is built for each test, so the broker, its log and the listener's messages
// start afresh. The listener is declared after the broker and is therefore destroyed before it.
struct Operator : ::testing::Test {
    Broker broker;
    MqttClient listener;

    // A skip or a failed ASSERT here keeps the test body from running, so the bodies can take a
    // running broker and a subscribed listener for granted. The subscription has to come before
    // the first operator starts, since messages published earlier would not reach the listener.
    void SetUp() override {
        if (!broker_available()) {
            GTEST_SKIP() << "mosquitto is not installed";
        }
        ASSERT_TRUE(broker.start()) << broker.error();
        ASSERT_TRUE(listener.connect(broker.port()));
        ASSERT_TRUE(listener.subscribe(kTopic));
    }

    // Returns once the process has been started, not when it has ended; the caller still has to
    // call wait_exit(). The caller owns the Process because it is needed afterwards for the pid,
    // the signal and the output. Settings for one test, such as BOAT_COMMAND_PATHS, come in
    // through extra.
    bool run(Process &op, const std::vector<std::string> &args, const Env &extra = {}) {
        ProcessOptions options;
        options.program = kOperatorPath;
        options.args = args;
        options.env = make_env(broker.port(), extra);
        options.mode = ProcessOptions::Mode::pipes;
        return op.start(options);
    }

    // The operator's default client identifier, never the controller's.
    static std::string client_id(const Process &op) {
        // The pid exists only after a successful start, so call this after run(). For pid 4321 the
        // result is "operator-4321", which the tests look for both in the broker's log and as the
        // src of the stamps.
        return "operator-" + std::to_string(op.pid());
    }

    // Every payload the operator published, once it has gone: the broker reads a
    // client's packets in order, so after its DISCONNECT all its publishes have
    // been forwarded, and a marker sent now arrives behind them. An operator that
    // exits without flushing never gets its DISCONNECT logged.
    std::vector<std::string> published_by(const Process &op) {
        // The result covers what the listener has received since its last clear(). A test that
        // runs several operators must clear it before each one, or the earlier payloads are
        // counted again.
        std::vector<std::string> payloads;
        // EXPECT is needed here: the ASSERT macros return without a value, which does not compile
        // in a function returning a vector. After a failed wait the function carries on and
        // returns what did arrive.
        EXPECT_TRUE(broker.wait_log("Received DISCONNECT from " + client_id(op))) << broker.log();
        // The client identifier makes the marker differ from one operator process to the next, so
        // a marker left from an earlier run is not mistaken for this one.
        const std::string marker = "end of " + client_id(op);
        EXPECT_TRUE(listener.publish(kTopic, marker));
        // The listener is subscribed to the topic it publishes on, so its own marker comes back to
        // it through the broker, in line with the operator's messages.
        EXPECT_TRUE(listener.wait_for([&](const std::vector<MqttMessage> &all) {
            return !all.empty() && all.back().payload == marker;
        }));
        for (const MqttMessage &m : listener.messages()) {
            if (m.payload == marker) {
                break;
            }
            payloads.push_back(m.payload);
        }
        return payloads;
    }
};

// The payload is the expected text with the stamp taken out, and each message of the case must
// equal it. The bounds are inclusive and do not count the stop that ends a drive, which the test
// removes first.
struct SentCase {
    std::vector<std::string> args;
    std::string payload;
    size_t least, most; // messages; a drive repeats on 50 ms slots, then stops
};

// Both sides at zero, in the modes that a zero value gets (1 and 2). It is compared as a whole
// string, so the order of the keys and the spacing matter.
const std::string kStop = R"({"head":{"message_type":3},"body":{"p_ctrl_req":{"data":)"
                          R"([{"mode":1,"val":0},{"mode":2,"val":0}]}}})";

// Every command carries its own ts and seq, in the order sent, and the operator's name.
void expect_stamped_in_order(const std::vector<std::string> &sent, const std::string &src) {
    // Empty until the first payload has been read, so that one is checked for its stamp and sender
    // but not for order.
    std::optional<Stamp> last;
    for (const std::string &payload : sent) {
        std::optional<Stamp> stamp = stamp_of(payload);
        // A failed ASSERT leaves this helper only; the calling test goes on after it.
        ASSERT_TRUE(stamp.has_value()) << payload;
        EXPECT_EQ(stamp->src, src);
        if (last) {
            // seq must grow strictly, while ts may repeat, since two commands can fall on the same
            // clock reading. A command sent on two paths carries the same seq twice and would fail
            // here, so the two-path test counts copies instead.
            EXPECT_GT(stamp->seq, last->seq) << payload;
            EXPECT_GE(stamp->ts, last->ts) << payload;
        }
        last = stamp;
    }
}

TEST_F(Operator, PublishesEachCommandAsTheControllerReadsIt) {
    // The sign of a speed goes into the mode and its size into val: 10 gives mode 1 with 10, and
    // -20 gives mode 4 with 20. In the second case -111 gives mode 3 with 111, and 0 gives mode 2
    // with 0. The first value thus uses modes 1 and 3, the second 2 and 4.
    const std::string drive10m20 = R"({"head":{"message_type":3},"body":{"p_ctrl_req":{"data":)"
                                   R"([{"mode":1,"val":10},{"mode":4,"val":20}]}}})";
    // Half a second holds ten slots of 50 ms, so 5 to 11 messages allows for late slots on a busy
    // machine and for one more at the edge. A tenth of a second holds two. The cases also cover
    // both spellings, "--for 0.5" and "--for=0.1".
    const SentCase cases[] = {
        {{"drive", "10", "-20", "--for", "0.5"}, drive10m20, 5, 11},
        {{"--verbose", "drive", "-111", "0", "--for=0.1"},
         R"({"head":{"message_type":3},"body":{"p_ctrl_req":{"data":)"
         R"([{"mode":3,"val":111},{"mode":2,"val":0}]}}})",
         1,
         2},
        {{"pin", "7", "1"},
         R"({"head":{"message_type":4},"body":{"p_ctrl_req":{"data":)"
         R"([{"pin":7,"val":1}]}}})",
         1,
         1},
        {{"silence"}, R"({"head":{"message_type":0},"body":{}})", 1, 1},
        {{"report", "--no-wait"}, R"({"head":{"message_type":5},"body":{}})", 1, 1},
    };
    for (const SentCase &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.payload);
        // The listener outlives the loop, so without this the counts below would include the
        // messages of the previous case.
        listener.clear();
        Process op;
        ASSERT_TRUE(run(op, c.args)) << op.error();
        EXPECT_EQ(op.wait_exit(), ExitStatus::exited(0)) << op.error_output();
        const std::vector<std::string> all = published_by(op);
        std::vector<std::string> sent = all;
        // Searches the whole argument list because "--verbose" may stand before the command, as in
        // the second case.
        bool drive = std::find(c.args.begin(), c.args.end(), "drive") != c.args.end();
        // A drive ends with a stop, at once rather than 200 ms after the last command.
        if (drive) {
            // Guards back() and pop_back(), which are undefined on an empty vector.
            ASSERT_FALSE(sent.empty());
            EXPECT_EQ(without_stamp(sent.back()), kStop);
            sent.pop_back();
        }
        EXPECT_GE(sent.size(), c.least);
        EXPECT_LE(sent.size(), c.most);
        for (const std::string &payload : sent) {
            EXPECT_EQ(without_stamp(payload), c.payload);
        }
        // Uses the full list, stop included, so the stop must have a later seq than the last drive
        // command.
        expect_stamped_in_order(all, client_id(op));
        bool verbose = c.args[0] == "--verbose";
        // Compares two truth values: with --verbose the body must appear on standard error, and
        // without it the body must be absent. The search starts at "body", which leaves the head
        // of the message out of the comparison.
        EXPECT_EQ(op.error_output().find(c.payload.substr(c.payload.find("\"body\""))) !=
                      std::string::npos,
                  verbose)
            << op.error_output();
        EXPECT_EQ(op.output(), "");
    }
}

// Ctrl-C and SIGTERM end a drive with a stop, written out before the process ends.
TEST_F(Operator, CtrlCStopsADriveAtOnce) {
    // The drive is asked to last 60 s, so that it cannot come to its own end before the signal
    // arrives.
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        listener.clear();
        Process op;
        ASSERT_TRUE(run(op, {"drive", "50", "50", "--for", "60"})) << op.error();
        // Three messages prove that the drive is under way, so the signal interrupts running work
        // and not the start-up.
        ASSERT_TRUE(listener.wait_count(3));
        ASSERT_TRUE(op.signal(sig));
        // A normal exit with 130, not death by the signal, so the program has handled it. The
        // status is the same for both signals: 130 is 128 + 2, the shell's number for SIGINT, and
        // SIGTERM does not get a number of its own.
        EXPECT_EQ(op.wait_exit(), ExitStatus::exited(130));
        std::vector<std::string> sent = published_by(op);
        // Sent every 50 ms: a minute of it would be a thousand.
        EXPECT_LT(sent.size(), 200u);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(without_stamp(sent.back()), kStop);
        expect_stamped_in_order(sent, client_id(op));
    }
}

// With two paths every drive command, the stop too, goes out on a second
// session as well, seq and all; nothing else does.
TEST_F(Operator, TwoPathsCarryEachDriveCommandTwice) {
    Process op;
    ASSERT_TRUE(run(op, {"drive", "30", "30", "--for", "1"}, {{"BOAT_COMMAND_PATHS", "2"}}))
        << op.error();
    EXPECT_EQ(op.wait_exit(), ExitStatus::exited(0)) << op.error_output();
    // The second session has its own client identifier, the first one with "/2" added.
    // published_by() waits for the first session only, and the broker promises no order between
    // two clients, so the marker proves that both sets of copies are in only if this wait comes
    // first.
    EXPECT_TRUE(broker.wait_log("Received DISCONNECT from " + client_id(op) + "/2"))
        << broker.log();
    std::vector<std::string> sent = published_by(op);
    // Counts messages by seq, which both copies of a command share. The map is ordered, so its
    // last entry is the highest seq, the stop.
    std::map<int64_t, int> copies;
    for (const std::string &payload : sent) {
        std::optional<Stamp> stamp = stamp_of(payload);
        ASSERT_TRUE(stamp.has_value()) << payload;
        EXPECT_EQ(stamp->src, client_id(op)) << "the command's sender, whichever path";
        copies[stamp->seq]++;
    }
    ASSERT_FALSE(copies.empty());
    EXPECT_EQ(copies.rbegin()->second, 2) << "the stop on both paths";
    size_t twice = 0;
    for (const auto &[seq, n] : copies) {
        EXPECT_LE(n, 2);
        // Counts the commands that arrived on both paths. The check below lets up to three be
        // single: with 21 different seqs, at least 18 must have come twice.
        twice += n == 2 ? 1 : 0;
    }
    // The second session may come up a command or two after the first.
    EXPECT_GE(twice + 3, copies.size());

    // A pin command goes on the first path only.
    listener.clear();
    // Two paths are configured here too, so a single message shows that the kind of command, not
    // the setting, decides whether it is doubled.
    Process pin;
    ASSERT_TRUE(run(pin, {"pin", "7", "1"}, {{"BOAT_COMMAND_PATHS", "2"}})) << pin.error();
    EXPECT_EQ(pin.wait_exit(), ExitStatus::exited(0)) << pin.error_output();
    EXPECT_EQ(published_by(pin).size(), 1u);
}

// With the boat's datagram address and key every drive command, the stop
// too, goes to the boat as a datagram as well, seq and all, sealed with the
// key; the stop three times; nothing else does.
TEST_F(Operator, DatagramsCarryEachDriveCommandAndTheStopThrice) {
    UdpSink boat;
    ASSERT_FALSE(boat.address().empty());
    TempDir dir;
    const std::string key(64, 'q');
    const std::string key_file = dir.file("command-key");
    ASSERT_TRUE(write_text_file(key_file, key + "\n"));
    ASSERT_EQ(chmod(key_file.c_str(), 0600), 0);
    const Env datagrams = {{"BOAT_COMMAND_UDP", boat.address()},
                           {"BOAT_COMMAND_KEY_FILE", key_file}};
    Process op;
    ASSERT_TRUE(run(op, {"drive", "30", "-30", "--for", "0.5"}, datagrams)) << op.error();
    EXPECT_EQ(op.wait_exit(), ExitStatus::exited(0)) << op.error_output();
    std::vector<std::string> sent = published_by(op);
    std::vector<std::string> came;
    for (const std::string &d : boat.take()) {
        ASSERT_EQ(datagram_Verify(key, reinterpret_cast<const unsigned char *>(d.data()), d.size()),
                  DatagramCheck::good);
        came.push_back(d.substr(0, d.size() - kDatagramMacBytes));
    }
    ASSERT_GE(sent.size(), 3u);
    ASSERT_EQ(came.size(), sent.size() + 2) << "each command once, and the stop twice more";
    for (size_t i = 0; i < sent.size(); i++) {
        EXPECT_EQ(came[i], sent[i]) << i;
    }
    EXPECT_EQ(without_stamp(came.back()), kStop);
    EXPECT_EQ(came[came.size() - 1], sent.back());
    EXPECT_EQ(came[came.size() - 2], sent.back());

    // A pin command stays on the broker; and a tool without the key is stopped at once.
    Process pin;
    ASSERT_TRUE(run(pin, {"pin", "7", "1"}, datagrams)) << pin.error();
    EXPECT_EQ(pin.wait_exit(), ExitStatus::exited(0)) << pin.error_output();
    EXPECT_TRUE(boat.take(300).empty());
    Process keyless;
    ASSERT_TRUE(run(keyless, {"drive", "1", "1"}, {{"BOAT_COMMAND_UDP", boat.address()}}));
    EXPECT_EQ(keyless.wait_exit(), ExitStatus::exited(2));
    EXPECT_EQ(keyless.error_output(), "boat-operator: BOAT_COMMAND_UDP: the datagrams need the "
                                      "boat's key (BOAT_COMMAND_KEY_FILE)\n");
}

// The values are strings, and the operator is expected to print them as they stand, leading zeros
// included.
const std::string kReport = R"({"body":{"data":[{"ip":"10.0.0.5","ID":"marvoskelta/02",)"
                            R"("N":"4717.61400","E":"00832.50200","connectfail":"-1"}]}})";
// The line starts with the time of day to the millisecond. The connectfail field of "-1" is
// expected as the bare name, without "=" or a value. The dots are escaped because this is used as
// a regular expression that has to match the entire output.
const std::string kReportLine =
    R"(\d\d:\d\d:\d\d\.\d{3} ip=10\.0\.0\.5 ID=marvoskelta/02 N=4717\.61400 E=00832\.50200 connectfail)";

// The test plays the controller: it answers the request, after a command that
// must not be taken for the answer.
TEST_F(Operator, ReportShowsTheAnswerNotTheEchoedCommands) {
    struct {
        std::vector<std::string> args;
        bool raw;
    } cases[] = {{{"report"}, false}, {{"report", "--raw"}, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.back());
        listener.clear();
        Process op;
        ASSERT_TRUE(run(op, c.args)) << op.error();
        // The answers go out only after the request has been seen. Sent sooner, they could pass
        // through the broker before the operator was there to receive them.
        ASSERT_TRUE(listener.wait_message([](const MqttMessage &m) {
            return m.payload.find("\"message_type\":5") != std::string::npos;
        }));
        ASSERT_TRUE(listener.publish(kTopic, R"({"head":{"message_type":3},"body":{}})"));
        ASSERT_TRUE(listener.publish(kTopic, kReport));
        ASSERT_TRUE(listener.publish(kTopic, kReport)); // the controller may answer twice
        EXPECT_EQ(op.wait_exit(), ExitStatus::exited(0)) << op.error_output();
        if (c.raw) {
            // With --raw the payload is printed unchanged, without a time. The exact comparison
            // also shows that the second report adds no line.
            EXPECT_EQ(op.output(), kReport + "\n");
        } else {
            EXPECT_TRUE(std::regex_match(op.output(), std::regex(kReportLine + "\n")))
                << op.output();
        }
    }
}

TEST_F(Operator, WatchPrintsOnlyReports) {
    Process op;
    ASSERT_TRUE(run(op, {"watch", "--count", "2"})) << op.error();
    // The messages below are not kept by the broker for later subscribers, so they must wait until
    // the operator has subscribed.
    ASSERT_TRUE(broker.wait_log("Received SUBSCRIBE from " + client_id(op))) << broker.log();
    // A report with empty values still counts and prints "ip=", "N=" and "E=" with nothing behind
    // them. It has no connectfail field, so that word must be missing from its line.
    const std::string plain =
        R"({"body":{"data":[{"ip":"","ID":"marvoskelta/02","N":"","E":""}]}})";
    // Of these five, only plain and kReport are reports. The request, the text that is not JSON
    // and the empty data list must neither print nor count: if one counted, the watch would reach
    // 2 and end before kReport.
    for (const std::string &payload :
         {std::string(R"({"head":{"message_type":5},"body":{}})"), plain, std::string("not json"),
          std::string(R"({"body":{"data":[]}})"), kReport}) {
        ASSERT_TRUE(listener.publish(kTopic, payload));
    }
    EXPECT_EQ(op.wait_exit(), ExitStatus::exited(0)) << op.error_output();
    std::regex want(R"(\d\d:\d\d:\d\d\.\d{3} ip= ID=marvoskelta/02 N= E=\n)" + kReportLine + "\n");
    EXPECT_TRUE(std::regex_match(op.output(), want)) << op.output();
}

// The list of brokers, as the controller takes it: the first that answers.
TEST_F(Operator, TakesTheFirstBrokerOfTheListThatAnswers) {
    int dead = free_port();
    // free_port() gives 0 when it finds no port, and the list below would then not hold a usable
    // first entry.
    ASSERT_NE(dead, 0);
    Process op;
    std::string list =
        "127.0.0.1:" + std::to_string(dead) + ",127.0.0.1:" + std::to_string(broker.port());
    ASSERT_TRUE(run(op, {"pin", "7", "1"}, {{"BOAT_BROKER_HOST", list}})) << op.error();
    EXPECT_EQ(op.wait_exit(), ExitStatus::exited(0)) << op.error_output();
    // This also proves which broker was used, because the DISCONNECT is looked for in the log of
    // the fixture's broker.
    std::vector<std::string> sent = published_by(op);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find(R"("pin":7)"), std::string::npos) << sent[0];
}

// A first broker that answers badly is said once, naming it, and the watch
// is up on the second of the list, subscribed there, having asked the bad one once.
struct OperatorPastABadBroker : Operator, ::testing::WithParamInterface<BadBroker> {};

TEST_P(OperatorPastABadBroker, WatchesThroughTheSecond) {
    const BadBroker &bad = GetParam();
    FakeBroker fake;
    ASSERT_TRUE(fake.start(bad.script)) << fake.error();
    Process op;
    const std::string at = "127.0.0.1:" + std::to_string(fake.port());
    ASSERT_TRUE(run(op, {"watch", "--count", "1"},
                    {{"BOAT_BROKER_HOST", at + ",127.0.0.1:" + std::to_string(broker.port())}}))
        << op.error();
    ASSERT_TRUE(broker.wait_log("Received SUBSCRIBE from " + client_id(op), Millis(30000)))
        << op.error_output();
    ASSERT_TRUE(listener.publish(kTopic, kReport));
    EXPECT_EQ(op.wait_exit(), ExitStatus::exited(0)) << op.error_output();
    std::string err = op.error_output();
    std::string line = "boat-operator: " + bad_broker_line(bad, at, kTopic) + "\n";
    EXPECT_TRUE(bad_broker_said(err, line)) << err << "----\n" << line;
    EXPECT_EQ(fake.connects(), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, OperatorPastABadBroker, ::testing::ValuesIn(kBadBrokers),
                         [](const auto &info) { return std::string(info.param.name); });

// Reports on a topic of their own are watched there; a boat that sends none
// for two report cycles is said silent once, whatever its retained status
// says, and its return is said too.
TEST_F(Operator, WatchFollowsTheReportTopicAndSaysSilence) {
    const std::string reports = "fleet/reports/02";
    Process op;
    ASSERT_TRUE(run(op, {"watch", "--count", "2"}, {{"BOAT_REPORT_TOPIC", reports}})) << op.error();
    ASSERT_TRUE(broker.wait_log("Received SUBSCRIBE from " + client_id(op))) << broker.log();
    // The broker's log names the topic on a line of its own, with a leading tab. Waiting for it
    // makes sure that the operator listens on the report topic before a report is sent there.
    ASSERT_TRUE(broker.wait_log("\t" + reports + " (QoS 0)")) << broker.log();
    // On the device topic: a command's echo, no report of the boat's.
    ASSERT_TRUE(listener.publish(kTopic, kReport));
    ASSERT_TRUE(listener.publish(reports, kReport));
    // The limit of 20 s leaves ample room for the 7 s of silence on a slow machine.
    ASSERT_TRUE(op.wait_output("silent: no report for 7 s\n", Millis(20000))) << op.output();
    // Once an episode, however long it lasts.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // The second report fulfils --count 2, so the watch ends after it. The kReport sent on the
    // device topic must not have counted, or the watch would have ended at the first report here.
    ASSERT_TRUE(listener.publish(reports, kReport));
    EXPECT_EQ(op.wait_exit(), ExitStatus::exited(0)) << op.error_output();
    // The whole output in order: report, silence, report, return. A second notice of silence would
    // break the match. The pause is about 7 s until the notice plus the 1.5 s of sleep, 8.5 s, so
    // the whole seconds shown may be 8 or 9.
    std::regex want(kReportLine + "\n" + R"(\d\d:\d\d:\d\d\.\d{3} silent: no report for 7 s\n)" +
                    kReportLine + "\n" +
                    R"(\d\d:\d\d:\d\d\.\d{3} reports again after (8|9) s of silence\n)");
    EXPECT_TRUE(std::regex_match(op.output(), want)) << op.output();
}

// boat-operator beside a real controller on the simulated board, a receiver
// on its serial pty: what the boat says, as the tool shows it.
struct OperatorWithBoat : Operator {
    TempDir dir;
    PtyPair gnss;
    Process controller;
    std::string trace;

    void SetUp() override {
        Operator::SetUp();
        if (IsSkipped()) {
            return;
        }
        trace = dir.file("trace");
        ASSERT_TRUE(gnss.open()) << gnss.error();
        start_controller();
    }

    void start_controller() {
        Env env = {{"BOAT_SIM_TRACE", trace},
                   {"BOAT_SERIAL_DEVICE", gnss.slave_path()},
                   {"BOAT_COMMAND_CLOCK", "always"}};
        ASSERT_TRUE(controller.start(
            {.program = kControllerPath, .args = {}, .env = make_env(broker.port(), env)}))
            << controller.error();
        ASSERT_TRUE(broker.wait_log("Sending SUBACK to device/quendrova2")) << broker.log();
        // South and west, with speed and course: the hemispheres and the rest shown.
        ASSERT_TRUE(gnss.write(
            nmea_sentence("GNRMC,004024.00,A,3351.40800,S,15112.91800,W,1.5,90.0,120419,,,A")));
        // The stale window ends at most 5 s after the controller's start.
        std::this_thread::sleep_for(std::chrono::milliseconds(5500));
    }

    // Runs the operator to its end; its exit status, output in op.
    ExitStatus run_to_end(Process &op, const std::vector<std::string> &args,
                          ProcessOptions::Mode mode = ProcessOptions::Mode::pipes,
                          const Env &extra = {}) {
        ProcessOptions options;
        options.program = kOperatorPath;
        options.args = args;
        options.env = make_env(broker.port(), extra);
        options.mode = mode;
        EXPECT_TRUE(op.start(options)) << op.error();
        return op.wait_exit(Millis(20000));
    }
};

// status asks the boat and shows its own word: online, the report's age, the
// position in decimal degrees with the hemispheres, fix, speed and course,
// what the motors do, who holds it and who drives; a boat that is gone says
// offline and no report, and the status fails.
TEST_F(OperatorWithBoat, StatusShowsTheBoatInItsOwnWords) {
    Process op;
    ASSERT_EQ(run_to_end(op, {"status"}), ExitStatus::exited(0)) << op.error_output();
    std::regex want(
        R"(boat marvoskelta/02: online\n)"
        R"(report: 0\.\d s old, ip [0-9.]*, N 3351\.40800, E 15112\.91800\n)"
        R"(position: 33\.856800 S, 151\.215300 W, fix, 1\.5 kn, course 90 deg, \d+\.\d s old when sent\n)"
        R"(motors: left 0 ahead, right 0 ahead, not held, nobody driving \(the boat's word, 0\.\d s old\)\n)");
    EXPECT_TRUE(std::regex_match(op.output(), want)) << op.output();
    EXPECT_EQ(op.error_output(), "");

    // Held by someone else, and driven before: the boat's word says by whom.
    Process hold;
    ASSERT_EQ(run_to_end(hold, {"hold"}, ProcessOptions::Mode::pipes,
                         {{"BOAT_OPERATOR_CLIENT_ID", "deck-1"}}),
              ExitStatus::exited(0))
        << hold.error_output();
    Process held;
    ASSERT_EQ(run_to_end(held, {"status"}), ExitStatus::exited(0)) << held.error_output();
    EXPECT_NE(held.output().find("motors: left 0 ahead, right 0 ahead, held by deck-1, nobody "
                                 "driving (the boat's word, "),
              std::string::npos)
        << held.output();

    // Gone: the will says offline, and nothing answers.
    ASSERT_TRUE(controller.signal(SIGKILL));
    controller.wait_exit();
    Process gone;
    ASSERT_EQ(run_to_end(gone, {"status", "--timeout", "1"}), ExitStatus::exited(1));
    EXPECT_TRUE(std::regex_match(
        gone.output(),
        std::regex(R"(boat marvoskelta/02: offline\n)"
                   R"(report: none within 1\.0 s of asking\n)"
                   R"(position: 33\.856800 S, .*\n)"
                   R"(motors: no word on marvoskelta/02/motors within 1\.0 s of asking\n)")))
        << gone.output();
    EXPECT_EQ(gone.error_output(),
              "boat-operator: no report from marvoskelta/02 within 1.0 s (is the controller "
              "running?)\n");
}

// hold and release wait for the boat to say so, and print its word; while
// held, the operator's own drive moves nothing. Without a boat to say it,
// they fail with the reason.
TEST_F(OperatorWithBoat, HoldAndReleaseWaitForTheBoatsWord) {
    Process hold;
    ASSERT_EQ(run_to_end(hold, {"hold"}), ExitStatus::exited(0)) << hold.error_output();
    EXPECT_EQ(hold.output(), "boat: left 0 ahead, right 0 ahead, held by you, nobody driving\n");
    EXPECT_TRUE(controller.wait_output("Held by " + client_id(hold) + ": both motors at 0"));
    const int64_t held_at = now_ns();
    Process drive;
    ASSERT_EQ(run_to_end(drive, {"drive", "40", "40", "--for", "1"}), ExitStatus::exited(0));
    for (const TraceLine &l : trace_lines(read_trace(trace), 21, "pwm")) {
        EXPECT_FALSE(l.ns > held_at && l.value != 0) << "duty " << l.value << " while held";
    }
    // A held boat says so every second: the drive shows it.
    EXPECT_NE(drive.output().find("boat: left 0 ahead, right 0 ahead, held by operator-"),
              std::string::npos)
        << drive.output();

    Process release;
    ASSERT_EQ(run_to_end(release, {"release"}), ExitStatus::exited(0)) << release.error_output();
    EXPECT_EQ(release.output(), "boat: left 0 ahead, right 0 ahead, not held, nobody driving\n");
    EXPECT_TRUE(controller.wait_output("Released by " + client_id(release) + "\n"));

    ASSERT_TRUE(controller.signal(SIGTERM));
    controller.wait_exit();
    Process unheard;
    ASSERT_EQ(run_to_end(unheard, {"hold", "--timeout", "1"}), ExitStatus::exited(1));
    EXPECT_EQ(unheard.output(), "");
    EXPECT_EQ(unheard.error_output(),
              "boat-operator: no word from the boat on marvoskelta/02/motors within 1.0 s (is the "
              "controller running, with the same BOAT_MOTORS_TOPIC?)\n");
    Process blind;
    ASSERT_EQ(run_to_end(blind, {"hold", "--no-wait"}), ExitStatus::exited(0));
    EXPECT_EQ(blind.output(), "");
}

// drive shows the boat's word as it comes: on a terminal on one line written
// over, ending with the boat at 0; into a pipe a line each, with the time. The
// stop turns no direction pin, so the right motor rests astern.
TEST_F(OperatorWithBoat, DriveShowsTheBoatsWordLiveOnOneLine) {
    Process tty;
    ASSERT_EQ(run_to_end(tty, {"drive", "30", "-30", "--for", "1.5"}, ProcessOptions::Mode::pty),
              ExitStatus::exited(0));
    const std::string driving = "boat: left 270 ahead, right 270 astern, not held, driven by you";
    std::string out = tty.output();
    EXPECT_NE(out.find("\r\033[K" + driving), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("\r\033[Kboat: left 0 ahead, right 0 astern, not held, nobody "
                              "driving\n"))
        << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;

    Process pipe;
    ASSERT_EQ(run_to_end(pipe, {"drive", "30", "-30", "--for", "1.5"}), ExitStatus::exited(0));
    out = pipe.output();
    EXPECT_EQ(out.find('\r'), std::string::npos) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(^\d\d:\d\d:\d\d\.\d{3} )" + driving + "\n")))
        << out;
    EXPECT_TRUE(std::regex_search(
        out, std::regex(R"(\d\d:\d\d:\d\d\.\d{3} boat: left 0 ahead, right 0 astern, not held, )"
                        R"(nobody driving\n$)")))
        << out;
}

TEST(OperatorFailure, BrokerProblemsExitOneWithTheReason) {
    if (!broker_available()) {
        GTEST_SKIP() << "mosquitto is not installed";
    }
    TempDir dir;
    ASSERT_TRUE(write_text_file(dir.file("right"), "s3cret\n"));
    ASSERT_TRUE(write_text_file(dir.file("wrong"), "guess\n"));
    Broker broker;
    ASSERT_TRUE(broker.start({"alice", "s3cret"})) << broker.error();
    Broker gone;
    ASSERT_TRUE(gone.start()) << gone.error();
    int deadPort = gone.port();
    gone.kill();

    struct {
        int port;
        std::string passwordFile;
        int status;
        std::string message;
    } cases[] = {
        {deadPort, dir.file("right"), 1,
         "boat-operator: nothing listens at 127.0.0.1:" + std::to_string(deadPort) +
             " (connection refused): check BOAT_BROKER_HOST and BOAT_BROKER_PORT"},
        {broker.port(), dir.file("wrong"), 1,
         "boat-operator: broker 127.0.0.1:" + std::to_string(broker.port()) +
             " refused the connection: not authorised (code 5); check BOAT_BROKER_USER and "
             "BOAT_BROKER_PASSWORD_FILE\n"},
        {broker.port(), dir.file("right"), 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        Process op;
        ProcessOptions options;
        options.program = kOperatorPath;
        options.args = {"report", "--no-wait"};
        options.env = make_env(
            c.port, {{"BOAT_BROKER_USER", "alice"}, {"BOAT_BROKER_PASSWORD_FILE", c.passwordFile}});
        options.mode = ProcessOptions::Mode::pipes;
        ASSERT_TRUE(op.start(options)) << op.error();
        EXPECT_EQ(op.wait_exit(), ExitStatus::exited(c.status));
        std::string err = op.error_output();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), c.status == 0 ? 0 : 1) << err;
        EXPECT_EQ(err.find("s3cret"), std::string::npos);
    }
}

TEST(OperatorFailure, BadUsageExitsTwoBeforeConnecting) {
    const std::vector<std::string> cases[] = {
        {"drive", "112", "0"},
        {"drive", "0", "-112"},
        {"drive", "1.5", "0"},
        {"drive", "10"},
        {"drive", "1", "1", "--for", "0"},
        {"drive", "1", "1", "--for", "x"},
        {"pin", "3", "2"},
        {"pin", "-1", "1"},
        {"pin", "3", "1", "--for", "2"},
        {"report", "--count", "3"},
        {"watch", "--count", "0"},
        {"status", "now"},
        {"status", "--raw"},
        {"hold", "--for", "1"},
        {"release", "--timeout", "0"},
        {"frob"},
        {},
        {"silence", "--broker-password=x"},
        {"silence", "--broker-port", "0"},
    };
    for (const std::vector<std::string> &args : cases) {
        std::string shown;
        for (const std::string &a : args) {
            shown += a + " ";
        }
        SCOPED_TRACE(shown);
        Process op;
        ProcessOptions options;
        options.program = kOperatorPath;
        options.args = args;
        options.env = make_env(1); // nothing listens there: a connect would exit 1
        options.mode = ProcessOptions::Mode::pipes;
        ASSERT_TRUE(op.start(options)) << op.error();
        EXPECT_EQ(op.wait_exit(), ExitStatus::exited(2)) << op.error_output();
        std::string err = op.error_output();
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(op.output(), "");
    }
}

// Against a broker's TLS listener, with the controller's TLS settings: a
// command goes through, and a broker it must not trust gets nothing, with the
// reason in one line.
TEST(OperatorTls, SendsOverTlsAndNothingToABrokerItDoesNotTrust) {
    if (!broker_available() || access(kOpenssl, X_OK) != 0) {
        GTEST_SKIP() << "no mosquitto or no openssl";
    }
    Certificates certs;
    ASSERT_TRUE(certs.make()) << certs.error;
    Broker broker;
    ASSERT_TRUE(broker.start({.tls_cert = certs.file("server.crt"),
                              .tls_key = certs.file("server.key"),
                              .tls_ca = certs.file("ca.crt")}))
        << broker.error();
    MqttClient listener; // on the broker's plain listener
    ASSERT_TRUE(listener.connect(broker.port()));
    ASSERT_TRUE(listener.subscribe(kTopic));
    const std::string pin = R"({"head":{"message_type":4},"body":{"p_ctrl_req":{"data":)"
                            R"([{"pin":7,"val":1}]}}})";
    const std::string tlsPort = std::to_string(broker.tls_port());
    struct {
        const char *ca;
        int status;
        std::string line; // the start of the line on standard error; empty: none
    } cases[] = {
        {"ca", 0, ""},
        {"other-ca", 1,
         "TLS with broker 127.0.0.1:" + tlsPort +
             " failed: the broker's certificate is not trusted: self-signed certificate in "
             "certificate chain\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ca);
        listener.clear();
        Process op;
        ASSERT_TRUE(op.start(
            {.program = kOperatorPath,
             .args = {"pin", "7", "1"},
             .env = make_env(broker.tls_port(),
                             {{"BOAT_BROKER_CA_FILE", certs.file(std::string(c.ca) + ".crt")}}),
             .mode = ProcessOptions::Mode::pipes}))
            << op.error();
        EXPECT_EQ(op.wait_exit(), ExitStatus::exited(c.status)) << op.error_output();
        std::string err = op.error_output();
        if (c.status == 0) {
            EXPECT_EQ(err, "");
            // The broker may forward the command a moment after the operator has ended, so the
            // test waits for it instead of looking once.
            EXPECT_TRUE(listener.wait_message([&](const MqttMessage &m) {
                return m.topic == kTopic && without_stamp(m.payload) == pin;
            }));
            continue;
        }
        // rfind() with position 0 can match only at the start of the string, so this tests for a
        // prefix and leaves room for text after it.
        EXPECT_EQ(err.rfind(c.line, 0), 0u) << err;
        EXPECT_EQ(err.find("OpenSSL"), std::string::npos) << err;
    }
}

TEST(OperatorHelp, ListsEverySettingAndNoPassword) {
    Process op;
    // A user and a password are set in the environment, so help text that showed the current
    // values would give the password away and fail the last check.
    ASSERT_TRUE(op.start(
        {.program = kOperatorPath,
         .args = {"--help"},
         .env = make_env(1, {{"BOAT_BROKER_USER", "boat"}, {"BOAT_BROKER_PASSWORD", "s3cret"}}),
         .mode = ProcessOptions::Mode::pipes}))
        << op.error();
    EXPECT_EQ(op.wait_exit(), ExitStatus::exited(0));
    // Each option must stand next to its environment variable in exactly this spelling.
    // BOAT_BROKER_PASSWORD has no option beside it, since the program refuses passwords on the
    // command line.
    for (const char *name :
         {"--broker-host HOST, BOAT_BROKER_HOST", "--broker-port PORT, BOAT_BROKER_PORT",
          "--broker-user USER, BOAT_BROKER_USER",
          "--broker-password-file FILE, BOAT_BROKER_PASSWORD_FILE", "BOAT_BROKER_PASSWORD",
          "--broker-ca-file FILE, BOAT_BROKER_CA_FILE", "--broker-ca-dir DIR, BOAT_BROKER_CA_DIR",
          "--broker-cert-file FILE, BOAT_BROKER_CERT_FILE",
          "--broker-key-file FILE, BOAT_BROKER_KEY_FILE",
          "--broker-key-password-file FILE, BOAT_BROKER_KEY_PASSWORD_FILE",
          "--device-topic TOPIC, BOAT_DEVICE_TOPIC", "--client-id ID, BOAT_OPERATOR_CLIENT_ID"}) {
        EXPECT_NE(op.output().find(name), std::string::npos) << name << "\n" << op.output();
    }
    EXPECT_EQ(op.output().find("s3cret"), std::string::npos);
}

// The controller's settings code checks the operator's settings; the messages
// are the operator's, and name its own client identifier, never the controller's.
TEST(OperatorFailure, BadSettingsSayWhichAndShowNoPassword) {
    TempDir dir;
    // The file has to exist, so that in its case the missing key is the one thing left to complain
    // about.
    ASSERT_TRUE(write_text_file(dir.file("key.pw"), "s3cret\n"));
    // A message names the environment variable even when the value came from an option:
    // "--broker-port=70000" is reported as BOAT_BROKER_PORT. The cases with dir.file("none") and
    // dir.file("none.crt") use paths that are never created, which gives the system's "No such
    // file or directory".
    struct {
        Env env;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{{"BOAT_BROKER_PORT", "0"}},
         {"silence"},
         "boat-operator: BOAT_BROKER_PORT: '0' is not a port number from 1 to 65535\n"},
        {{},
         {"silence", "--broker-port=70000"},
         "boat-operator: BOAT_BROKER_PORT: '70000' is not a port number from 1 to 65535\n"},
        {{{"BOAT_OPERATOR_CLIENT_ID", ""}},
         {"silence"},
         "boat-operator: BOAT_OPERATOR_CLIENT_ID: the client identifier must be 1 to 65535 "
         "bytes of UTF-8\n"},
        {{},
         {"silence", "--client-id="},
         "boat-operator: BOAT_OPERATOR_CLIENT_ID: the client identifier must be 1 to 65535 "
         "bytes of UTF-8\n"},
        {{{"BOAT_BROKER_PASSWORD", "s3cret"}},
         {"silence"},
         "boat-operator: BOAT_BROKER_PASSWORD: a password needs a user name "
         "(BOAT_BROKER_USER)\n"},
        {{},
         {"silence", "--broker-key-password=s3cret"},
         "boat-operator: the password is never taken from the command line; use "
         "BOAT_BROKER_PASSWORD_FILE or BOAT_BROKER_PASSWORD\n"},
        {{},
         {"silence", "--broker-host"},
         "boat-operator: --broker-host needs a value (see --help)\n"},
        {{{"BOAT_BROKER_CERT_FILE", "/etc/hostname"}},
         {"silence"},
         "boat-operator: BOAT_BROKER_CERT_FILE: a certificate needs its key "
         "(BOAT_BROKER_KEY_FILE)\n"},
        {{},
         {"silence", "--broker-key-file=/etc/hostname"},
         "boat-operator: BOAT_BROKER_KEY_FILE: a key needs its certificate "
         "(BOAT_BROKER_CERT_FILE)\n"},
        {{{"BOAT_BROKER_KEY_PASSWORD_FILE", dir.file("key.pw")}},
         {"silence"},
         "boat-operator: BOAT_BROKER_KEY_PASSWORD_FILE: a key password needs a key "
         "(BOAT_BROKER_KEY_FILE)\n"},
        {{},
         {"silence", "--broker-ca-file", dir.file("none.crt")},
         "boat-operator: BOAT_BROKER_CA_FILE: cannot read '" + dir.file("none.crt") +
             "': No such file or directory\n"},
        {{{"BOAT_BROKER_CA_DIR", dir.file("none")}},
         {"silence"},
         "boat-operator: BOAT_BROKER_CA_DIR: '" + dir.file("none") +
             "' is not a directory one can read: No such file or directory\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        Process op;
        ProcessOptions options;
        options.program = kOperatorPath;
        options.args = c.args;
        options.env = make_env(1, c.env); // nothing listens there: a connect would exit 1
        options.mode = ProcessOptions::Mode::pipes;
        ASSERT_TRUE(op.start(options)) << op.error();
        EXPECT_EQ(op.wait_exit(), ExitStatus::exited(2));
        // Compares all of standard error, so an additional line fails the test. As none of the
        // expected texts contains the password, equality also shows that it was not printed.
        EXPECT_EQ(op.error_output(), c.message);
        EXPECT_EQ(op.output(), "");
    }
}

} // namespace
