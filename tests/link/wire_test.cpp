// The messages on the device topic: the commands as the controller reads them,
// and what of the traffic on the topic counts as a status report.
#include "wire.h"

#include "broker_settings.h"
#include "clock.h"
#include "support/support.h"

#include <algorithm>
#include <chrono>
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
    EXPECT_EQ(without_stamp(wire_Hold()), R"({"head":{"message_type":6},"body":{}})");
    EXPECT_EQ(without_stamp(wire_Release()), R"({"head":{"message_type":7},"body":{}})");
}

// The head's members come before the body and after message_type, and a
// reader that knows nothing of them finds the command it always did.
TEST(Wire, EveryCommandCarriesWhenItWasSentInWhatOrderAndByWhom) {
    gClientId = "operator-4711";
    int64_t before = now_ns(CLOCK_REALTIME) / kNsPerMs;
    std::vector<std::string> texts = {wire_Drive(1, 1),
                                      wire_Pin(3, 0),
                                      wire_Command(kMessageReport),
                                      wire_Command(kMessageSilence),
                                      wire_Hold(),
                                      wire_Release(),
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
        EXPECT_GE(stamp->seq, stamp->ts);
        if (last) {
            EXPECT_GT(stamp->seq, last->seq);
        }
        last = stamp;
    }
    gClientId = "device/quendrova2";
}

// The controller bounds a seq's jump by the time since the last one: the seq
// keeps up with the wall clock, and a burst faster than a millisecond a
// command still counts one a command.
TEST(Wire, SeqAdvancesWithTheWallClockAndByOneInABurst) {
    // A burst before may have left the seq a few ahead of the clock.
    std::optional<Stamp> first = stamp_of(wire_Drive(1, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::optional<Stamp> later = stamp_of(wire_Drive(1, 1));
    EXPECT_GE(later->seq, later->ts);
    EXPECT_GE(later->ts - first->ts, 30);
    int64_t previous = later->seq;
    int64_t start_ms = now_ns(CLOCK_REALTIME) / kNsPerMs;
    constexpr int kBurst = 3000;
    for (int i = 0; i < kBurst; i++) {
        int64_t seq = stamp_of(wire_Drive(1, 1))->seq;
        ASSERT_GT(seq, previous);
        previous = seq;
    }
    int64_t end_ms = now_ns(CLOCK_REALTIME) / kNsPerMs;
    // No more than one a command beyond the time the burst took.
    EXPECT_LE(previous - later->seq, kBurst + (end_ms - start_ms) + 1);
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

TEST(Wire, TheBoatsWordIsWrittenInItsOrderAndReadBack) {
    BoatWord word;
    word.motors[kLeftMotor] = {450, false};
    word.motors[kRightMotor] = {999, true};
    word.held = false;
    word.driver = "operator-812";
    word.ts_ms = 1766650000123;
    const std::string text = wire_Word(word);
    EXPECT_EQ(text, R"({"left":{"duty":450,"dir":"ahead"},"right":{"duty":999,"dir":"astern"},)"
                    R"("held":false,"held_by":null,"driver":"operator-812","ts":1766650000123})");
    BoatWord read;
    read.held = true;
    ASSERT_TRUE(wire_ReadWord(text.data(), text.size(), read));
    EXPECT_EQ(read.motors[kLeftMotor].duty, 450);
    EXPECT_FALSE(read.motors[kLeftMotor].astern);
    EXPECT_EQ(read.motors[kRightMotor].duty, 999);
    EXPECT_TRUE(read.motors[kRightMotor].astern);
    EXPECT_FALSE(read.held);
    EXPECT_FALSE(read.held_by.has_value());
    EXPECT_EQ(read.driver, "operator-812");
    EXPECT_EQ(read.ts_ms, 1766650000123);

    // Held by the anonymous sender (no src), nobody driving.
    word = BoatWord{};
    word.held = true;
    word.held_by = "";
    word.ts_ms = 1;
    EXPECT_EQ(wire_Word(word),
              R"({"left":{"duty":0,"dir":"ahead"},"right":{"duty":0,"dir":"ahead"},)"
              R"("held":true,"held_by":"","driver":null,"ts":1})");
}

struct WordCase {
    const char *name;
    const char *text;
    bool word;
};

TEST(Wire, OnlyAWholeWordOfTheBoatReadsAsOne) {
    const WordCase cases[] = {
        {"every_member",
         R"({"left":{"duty":0,"dir":"ahead"},"right":{"duty":1000,"dir":"astern"},"held":true,)"
         R"("held_by":"deck","driver":null,"ts":1766650000123})",
         true},
        {"members_it_does_not_know",
         R"({"v":2,"left":{"duty":0,"dir":"ahead","amps":1.5},"right":{"duty":0,"dir":"ahead"},)"
         R"("held":false,"held_by":null,"driver":null,"ts":0,"extra":[1]})",
         true},
        {"duty_above_the_range",
         R"({"left":{"duty":1001,"dir":"ahead"},"right":{"duty":0,"dir":"ahead"},"held":false,)"
         R"("held_by":null,"driver":null,"ts":1})",
         false},
        {"duty_below_0",
         R"({"left":{"duty":-1,"dir":"ahead"},"right":{"duty":0,"dir":"ahead"},"held":false,)"
         R"("held_by":null,"driver":null,"ts":1})",
         false},
        {"duty_fractional",
         R"({"left":{"duty":4.5,"dir":"ahead"},"right":{"duty":0,"dir":"ahead"},"held":false,)"
         R"("held_by":null,"driver":null,"ts":1})",
         false},
        {"duty_a_string",
         R"({"left":{"duty":"450","dir":"ahead"},"right":{"duty":0,"dir":"ahead"},"held":false,)"
         R"("held_by":null,"driver":null,"ts":1})",
         false},
        {"dir_unknown",
         R"({"left":{"duty":0,"dir":"back"},"right":{"duty":0,"dir":"ahead"},"held":false,)"
         R"("held_by":null,"driver":null,"ts":1})",
         false},
        {"dir_in_capitals",
         R"({"left":{"duty":0,"dir":"AHEAD"},"right":{"duty":0,"dir":"ahead"},"held":false,)"
         R"("held_by":null,"driver":null,"ts":1})",
         false},
        {"no_right_motor",
         R"({"left":{"duty":0,"dir":"ahead"},"held":false,"held_by":null,"driver":null,"ts":1})",
         false},
        {"held_a_number",
         R"({"left":{"duty":0,"dir":"ahead"},"right":{"duty":0,"dir":"ahead"},"held":1,)"
         R"("held_by":null,"driver":null,"ts":1})",
         false},
        {"held_by_missing",
         R"({"left":{"duty":0,"dir":"ahead"},"right":{"duty":0,"dir":"ahead"},"held":false,)"
         R"("driver":null,"ts":1})",
         false},
        {"driver_a_number",
         R"({"left":{"duty":0,"dir":"ahead"},"right":{"duty":0,"dir":"ahead"},"held":false,)"
         R"("held_by":null,"driver":7,"ts":1})",
         false},
        {"ts_missing",
         R"({"left":{"duty":0,"dir":"ahead"},"right":{"duty":0,"dir":"ahead"},"held":false,)"
         R"("held_by":null,"driver":null})",
         false},
        {"ts_a_string",
         R"({"left":{"duty":0,"dir":"ahead"},"right":{"duty":0,"dir":"ahead"},"held":false,)"
         R"("held_by":null,"driver":null,"ts":"1"})",
         false},
        {"member_names_in_capitals",
         R"({"LEFT":{"duty":0,"dir":"ahead"},"right":{"duty":0,"dir":"ahead"},"held":false,)"
         R"("held_by":null,"driver":null,"ts":1})",
         false},
        {"a_report", R"({"body":{"data":[{"ip":"","ID":"b","N":"","E":""}]}})", false},
        {"offline", "offline", false},
        {"empty", "", false},
        {"an_array", "[]", false},
    };
    for (const WordCase &c : cases) {
        SCOPED_TRACE(c.name);
        BoatWord word;
        word.driver = "untouched";
        EXPECT_EQ(wire_ReadWord(c.text, strlen(c.text), word), c.word);
        if (!c.word) {
            EXPECT_EQ(word.driver, "untouched") << "a refused text leaves the word as it was";
        }
    }
    // Within its length only: a text of whose length the last byte is missing is cut short.
    const std::string text = wire_Word(BoatWord{});
    BoatWord word;
    EXPECT_FALSE(wire_ReadWord(text.data(), text.size() - 1, word));
    EXPECT_TRUE(wire_ReadWord(text.data(), text.size(), word));
}

} // namespace
