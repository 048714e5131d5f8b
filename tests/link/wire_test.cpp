// The messages on the device topic: the commands as the controller reads them,
// and what of the traffic on the topic counts as a status report.
#include "wire.h"

#include "broker_settings.h"
#include "clock.h"
#include "support/support.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(Wire, CommandsAreTheControllersFormat) {
    auto wire_Drive = [](int l, int r) { return without_stamp(::wire_Drive(l, r)); };
    auto wire_Pin = [](int p, int v) { return without_stamp(::wire_Pin(p, v)); };
    auto wire_Command = [](MessageType t) { return without_stamp(::wire_Command(t)); };
    EXPECT_EQ(wire_Drive(10, -20), R"({"head":{"message_type":3},"body":{"p_ctrl_req":{"data":)"
                                   R"([{"mode":1,"val":10},{"mode":4,"val":20}]}}})");
    EXPECT_EQ(wire_Drive(-111, 0), R"({"head":{"message_type":3},"body":{"p_ctrl_req":{"data":)"
                                   R"([{"mode":3,"val":111},{"mode":2,"val":0}]}}})");
    EXPECT_EQ(wire_Pin(13, 1), R"({"head":{"message_type":4},"body":{"p_ctrl_req":{"data":)"
                               R"([{"pin":13,"val":1}]}}})");
    EXPECT_EQ(wire_Command(kMessageReport), R"({"head":{"message_type":5},"body":{}})");
    EXPECT_EQ(wire_Command(kMessageSilence), R"({"head":{"message_type":0},"body":{}})");
}

// The head's members come before the body and after message_type, and a
// reader that knows nothing of them finds the command it always did.
TEST(Wire, EveryCommandCarriesWhenItWasSentInWhatOrderAndByWhom) {
    gClientId = "operator-4711";
    int64_t before = now_ns(CLOCK_REALTIME) / kNsPerMs;
    std::vector<std::string> texts = {wire_Drive(1, 1), wire_Pin(3, 0),
                                      wire_Command(kMessageReport), wire_Command(kMessageSilence),
                                      wire_Drive(0, 0)};
    int64_t after = now_ns(CLOCK_REALTIME) / kNsPerMs;
    std::optional<Stamp> last;
    for (const std::string &text : texts) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(text.starts_with(R"({"head":{"message_type":)")) << text;
        std::optional<Stamp> stamp = stamp_of(text);
        ASSERT_TRUE(stamp.has_value());
        EXPECT_GE(stamp->ts, before);
        EXPECT_LE(stamp->ts, after);
        EXPECT_EQ(stamp->src, "operator-4711");
        // A sender started again under the same name counts on from the
        // wall clock's milliseconds, above what it sent before.
        EXPECT_GE(stamp->seq, 1700000000000);
        if (last) {
            EXPECT_EQ(stamp->seq, last->seq + 1);
        }
        last = stamp;
    }
    gClientId = "device/quendrova2";
}

TEST(Wire, SeqIsNeverHandedOutTwiceAcrossThreads) {
    std::vector<int64_t> seqs[4];
    std::vector<std::thread> threads;
    for (auto &mine : seqs) {
        threads.emplace_back([&mine] {
            for (int i = 0; i < 500; i++) {
                mine.push_back(stamp_of(wire_Drive(i % 100, 0))->seq);
            }
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    std::set<int64_t> all;
    for (const auto &mine : seqs) {
        EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
        all.insert(mine.begin(), mine.end());
    }
    EXPECT_EQ(all.size(), 2000u);
}

struct ReportCase {
    const char *text;
    bool report;
    Report expected;
};

TEST(Wire, OnlyAReportReadsAsOne) {
    const ReportCase cases[] = {
        {R"({"body":{"data":[{"ip":"192.0.2.7","ID":"marvoskelta/02","N":"4717.11399","E":"00833.91590"}]}})",
         true,
         {"192.0.2.7", "marvoskelta/02", "4717.11399", "00833.91590", false}},
        {R"({"body":{"data":[{"ip":"","ID":"b","N":"","E":"","connectfail":"-1"}]}})",
         true,
         {"", "b", "", "", true}},
        // Members missing or of another type read as "".
        {R"({"body":{"data":[{"ID":"b","N":4717}]}})", true, {"", "b", "", "", false}},
        // The commands that come back on the same topic.
        {R"({"head":{"message_type":5},"body":{}})", false, {}},
        {R"({"head":{"message_type":3},"body":{"p_ctrl_req":{"data":[{"mode":1,"val":1}]}}})",
         false,
         {}},
        {R"({"body":{"data":[{"ip":"x"}]}})", false, {}},   // no ID
        {R"({"body":{"data":[{"ID":7}]}})", false, {}},     // an ID that is no string
        {R"({"body":{"data":["ID"]}})", false, {}},         // an entry that is no object
        {R"([{"body":{"data":[{"ID":"b"}]}}])", false, {}}, // not an object at the top
        {R"({"body":{"data":[{"ID":"b"}]})", false, {}},    // cut short
        {"online", false, {}},
        {"", false, {}},
    };
    for (const ReportCase &c : cases) {
        Report r = {"?", "?", "?", "?", false};
        ASSERT_EQ(wire_ReadReport(c.text, strlen(c.text), r), c.report) << c.text;
        if (c.report) {
            EXPECT_EQ(r.ip, c.expected.ip) << c.text;
            EXPECT_EQ(r.id, c.expected.id) << c.text;
            EXPECT_EQ(r.north, c.expected.north) << c.text;
            EXPECT_EQ(r.east, c.expected.east) << c.text;
            EXPECT_EQ(r.connectfail, c.expected.connectfail) << c.text;
        }
    }
}

TEST(Wire, AReportIsReadWithinItsLengthOnly) {
    const std::string text = R"({"body":{"data":[{"ID":"b"}]}} and what follows)";
    Report r;
    EXPECT_FALSE(wire_ReadReport(text.data(), 10, r)) << "cut at 10 bytes it is no JSON";
}

} // namespace
