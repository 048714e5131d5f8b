// The order and age rules of drive commands, on arrivals the test sets: which
// command is obeyed, by when its window must close, and what is said.
#include "command_order.h"

#include "clock.h"
#include "support/support.h"
#include "wire.h"

#include <cJSON.h>
#include <climits>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <sys/timex.h>
#include <vector>

namespace {

constexpr int64_t kMs = kNsPerMs;
constexpr int64_t kWall0 = 1800000000000 * kMs; // the controller's wall clock at the first step
constexpr int64_t kMono0 = 5000 * kNsPerSec;    // and its monotonic clock

// One command: its head, when it arrives (ms after the first step), and what must happen.
struct Step {
    std::string src;
    int64_t seq;    // -1: no seq
    int64_t ts_off; // ts in ms from the wall clock at the first step; kNoTs: none
    int64_t at_ms;
    bool stops_only;
    bool obey;
    int64_t window_ms; // until - arrival, in ms; kNoBound: until 0
};
constexpr int64_t kNoTs = INT64_MIN;
constexpr int64_t kTwoTo53 = 9007199254740992;
constexpr int64_t kNoBound = INT64_MIN;

struct Case {
    const char *name;
    ClockTrust trust;
    std::vector<Step> steps;
    std::vector<std::string> lines; // what standard error must hold, each once, in order
    size_t line_count;
    int paths = 1;
};

CommandStamp stamp(const Step &s) {
    CommandStamp st;
    st.src = s.src;
    st.has_seq = s.seq >= 0;
    st.seq = s.seq;
    st.has_ts = s.ts_off != kNoTs;
    st.ts_ns = kWall0 + (s.ts_off != kNoTs ? s.ts_off : 0) * kMs;
    return st;
}

size_t lines_of(const std::string &text) {
    size_t n = 0;
    for (char c : text) {
        n += c == '\n' ? 1 : 0;
    }
    return n;
}

TEST(CommandOrder, WhichCommandsAreObeyedAndTheirWindows) {
    const std::string op = "operator-7";
    // The sender's clock an hour behind ours: what its fastest delivery says.
    const int64_t hour = -3600000;
    const Case cases[] = {
        {"without the members every command is obeyed as it always was",
         kTrustClock,
         {{"", -1, kNoTs, 0, false, true, kNoBound}, {"", -1, kNoTs, 0, false, true, kNoBound}},
         {},
         0},
        {"a replayed or reordered seq is dropped, one line an episode; a copy says nothing",
         kTrustNone,
         {{op, 10, kNoTs, 0, false, true, kNoBound},
          {op, 11, kNoTs, 50, false, true, kNoBound},
          {op, 11, kNoTs, 60, false, false, 0}, // the second path's copy
          {op, 10, kNoTs, 70, false, false, 0}, // a late copy: the episode's line
          {op, 9, kNoTs, 80, false, false, 0},
          {op, 12, kNoTs, 100, false, true, kNoBound},
          {op, 5, kNoTs, 200, false, false, 0},
          // A second without such a drop ends the episode; the next one is told again.
          {op, 6, kNoTs, 1300, false, false, 0}},
         {"Drive command from operator-7 dropped: seq 10 is not newer than 11",
          "Drive command from operator-7 dropped: seq 6 is not newer than 12"},
         2},
        {"with two paths the slower path's copies say nothing; a replay from long ago does",
         kTrustNone,
         {{op, 500, kNoTs, 0, false, true, kNoBound},
          {op, 501, kNoTs, 50, false, true, kNoBound},
          {op, 502, kNoTs, 100, false, true, kNoBound},
          {op, 500, kNoTs, 110, false, false, 0},
          {op, 501, kNoTs, 120, false, false, 0},
          {op, 300, kNoTs, 130, false, false, 0}},
         {"seq 300 is not newer than 502"},
         1,
         2},
        {"senders count apart",
         kTrustNone,
         {{"a", 10, kNoTs, 0, false, true, kNoBound},
          {"b", 3, kNoTs, 10, false, true, kNoBound},
          {"a", 11, kNoTs, 20, false, true, kNoBound}},
         {},
         0},
        {"on a trusted clock: too old, too far ahead, and the window from ts",
         kTrustClock,
         {{op, 1, -100, 0, false, true, 125}, // 200 + 25 tolerance - 100 on the way
          {op, 2, 400, 0, false, true, 200},  // ahead within the limit: the full window
          {op, 3, -501, 0, false, false, 0},
          {op, 4, 501, 0, false, false, 0},
          {op, 5, -300, 0, false, true, -75}, // past already: writes nothing but 0
          {op, 6, 0, 500, false, true, -275},
          {op, 7, 0, 501, false, false, 0}},
         {"Drive command from operator-7 dropped: sent 501 ms ago, more than 500",
          "Drive command from operator-7 dropped: sent 501 ms ahead of this clock, more than 500",
          "Drive command from operator-7 dropped: sent 501 ms ago, more than 500"},
         3},
        {"a command that only stops is obeyed whatever its seq and ts, and moves nothing",
         kTrustClock,
         {{op, 10, 0, 0, false, true, 200},
          {op, 9, 0, 10, true, true, kNoBound},
          {op, 10, -5000, 20, true, true, kNoBound},
          {op, 11, 5000, 30, true, true, kNoBound},
          {op, kTwoTo53, 3600000, 35, true, true, kNoBound}, // 2^53, an hour ahead
          // None of them is taken as the sender's last: its own next drive is
          // judged against its own last drive, and obeyed.
          {op, 11, 30, 40, false, true, 200},
          {op, 12, 40, 50, false, true, 200}},
         {},
         0},
        {"a seq that leaps further ahead than the time since allows is dropped, never taken",
         kTrustNone,
         {{op, 5000, kNoTs, 0, false, true, kNoBound},
          {op, 5000 + 1000000000, kNoTs, 50, false, false, 0},
          {op, 5001, kNoTs, 100, false, true, kNoBound},
          {op, kTwoTo53, kNoTs, 150, false, false, 0}, // the same episode: no line
          {op, 5002, kNoTs, 200, false, true, kNoBound},
          // 10 s later a seq 12.5 s ahead is what the time and the leeway allow.
          {op, 5002 + 12500, kNoTs, 10200, false, true, kNoBound},
          {op, 5002 + 12500 + 2501, kNoTs, 10200, false, false, 0}},
         {"Drive command from operator-7 dropped: seq 1000005000 is 1000000000 ahead of the last "
          "obeyed, more than the 2550 the time since allows",
          "Drive command from operator-7 dropped: seq 20003 is 2501 ahead of the last obeyed, "
          "more than the 2500 the time since allows"},
         2},
        {"a row forgets its seq a minute after the last command obeyed from it, not before",
         kTrustNone,
         {{op, 5000, kNoTs, 0, false, true, kNoBound},
          {op, 1000000000000, kNoTs, 30000, false, false, 0},
          {op, 1000000000001, kNoTs, 59999, false, false, 0}, // a drop keeps nothing alive
          {op, 1000000000002, kNoTs, 60000, false, true, kNoBound},
          {op, 1000000000001, kNoTs, 60010, false, false, 0}},
         {"seq 1000000000000 is 999999995000 ahead", "seq 1000000000001 is 999999995001 ahead",
          "seq 1000000000001 is not newer than 1000000000002"},
         3},
        {"on an untrusted clock a ts far ahead of the fastest delivery is dropped; a little ahead "
         "moves the bound down by a step",
         kTrustFastest,
         {{op, 1, hour, 0, false, true, 200},
          {op, 2, hour + 3600000, 50, false, false, 0},
          {op, 3, hour + 100, 100, false, true, 200},
          {op, 4, hour + 550, 150, false, true, 200}, // 400 ms ahead: down by 25 ms only
          {op, 5, hour + 300, 300, false, true, 175},
          {op, 6, hour + 1000, 1000, false, true, 175}},
         {"Drive command from operator-7 dropped: sent 3599950 ms ahead of what its fastest "
          "delivery allows, more than 500"},
         1},
        {"on an untrusted clock: against the fastest delivery, whatever the clocks' offset",
         kTrustFastest,
         {{op, 1, hour, 0, false, true, 200},
          {op, 2, hour + 50, 130, false, true, 120},  // 80 ms slower than the fastest
          {op, 3, hour + 130, 120, false, true, 200}, // faster still: the new bound
          {op, 4, hour + 200, 801, false, false, 0},  // 611 ms behind it
          // 10 ms behind the fastest, less what 500 ppm of drift allows over 4.9 s.
          {op, 5, hour + 5000, 5000, false, true, 192}},
         {"Drive command from operator-7 dropped: 610 ms later than its fastest delivery, more "
          "than 500"},
         1},
        {"with the clock off ts is not looked at, seq is",
         kTrustNone,
         {{op, 1, -60000, 0, false, true, kNoBound},
          {op, 2, 60000, 0, false, true, kNoBound},
          {op, 2, 0, 0, false, false, 0}},
         {},
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        order_Reset();
        gCommandMaxAgeMs = 500;
        gCommandPaths = c.paths;
        Console out = printed_both([&] {
            for (const Step &s : c.steps) {
                SCOPED_TRACE("seq " + std::to_string(s.seq) + " at " + std::to_string(s.at_ms));
                Arrival now = {kWall0 + s.at_ms * kMs, kMono0 + s.at_ms * kMs};
                OrderVerdict v = order_Judge(stamp(s), s.stops_only, now, c.trust);
                EXPECT_EQ(v.obey, s.obey);
                if (s.obey && s.window_ms == kNoBound) {
                    EXPECT_EQ(v.until_ns, 0);
                } else if (s.obey) {
                    // Within a millisecond: the drift allowance is a fraction of one.
                    EXPECT_NEAR(static_cast<double>(v.until_ns - now.mono_ns),
                                static_cast<double>(s.window_ms * kMs), 1e6);
                }
            }
        });
        gCommandPaths = 1;
        EXPECT_EQ(out.out, "");
        EXPECT_EQ(lines_of(out.err), c.line_count) << out.err;
        size_t at = 0;
        for (const std::string &line : c.lines) {
            size_t found = out.err.find(line, at);
            EXPECT_NE(found, std::string::npos) << line << "\nin\n" << out.err;
            at = found == std::string::npos ? at : found + line.size();
        }
    }
}

// A flood of invented senders costs a bounded table and a few lines a second,
// and a real sender after it is judged as before.
TEST(CommandOrder, AFloodOfInventedSendersCostsNothing) {
    order_Reset();
    gCommandMaxAgeMs = 500;
    Console out = printed_both([] {
        for (int i = 0; i < 100000; i++) {
            CommandStamp st;
            // Appended in two steps: GCC 12's optimiser warns of a false
            // overlap in "x" + std::to_string(i) (-Wrestrict).
            st.src = "x";
            st.src += std::to_string(i);
            st.has_seq = true;
            st.seq = 1;
            st.has_ts = true;
            st.ts_ns = kWall0 + 10000 * kMs; // ahead: dropped, each a new episode
            Arrival now = {kWall0 + i * 10000, kMono0 + i * 10000}; // 1 s over all of them
            EXPECT_FALSE(order_Judge(st, false, now, kTrustClock).obey);
        }
        CommandStamp op;
        op.src = "operator-1";
        op.has_seq = true;
        op.seq = 5;
        op.has_ts = true;
        op.ts_ns = kWall0 + 1000 * kMs;
        Arrival later = {kWall0 + 1000 * kMs, kMono0 + 1000 * kMs};
        EXPECT_TRUE(order_Judge(op, false, later, kTrustClock).obey);
        op.seq = 4;
        EXPECT_FALSE(order_Judge(op, false, later, kTrustClock).obey);
    });
    EXPECT_LE(lines_of(out.err), 12u) << out.err.substr(0, 2000);
    EXPECT_NE(out.err.find("more such lines left out"), std::string::npos);
    EXPECT_NE(out.err.find("seq 4 is not newer than 5"), std::string::npos);
}

TEST(CommandOrder, StampAndStopAreReadAsTheControllerReadsCommands) {
    struct {
        const char *head;
        bool ts, seq;
        std::string src;
    } heads[] = {
        {R"({"message_type":3,"ts":1766650000123,"seq":7,"src":"operator-1"})", true, true,
         "operator-1"},
        {R"({"message_type":3,"TS":1,"Seq":2,"SRC":"a"})", true, true, "a"}, // names in any case
        {R"({"message_type":3})", false, false, ""},
        {R"({"message_type":3,"ts":-1,"seq":1.5,"src":7})", false, false, ""},
        {R"({"message_type":3,"ts":"1","seq":1e300})", false, false, ""},
        {R"({"message_type":3,"ts":9007199254740992,"seq":9007199254740992})", true, true, ""},
    };
    for (const auto &h : heads) {
        SCOPED_TRACE(h.head);
        cJSON *doc = cJSON_Parse(h.head);
        CommandStamp st = order_Stamp(doc);
        EXPECT_EQ(st.has_ts, h.ts);
        EXPECT_EQ(st.has_seq, h.seq);
        EXPECT_EQ(st.src, h.src);
        // Whatever ts says, a trusted clock finds it in the future, never overflowing.
        if (st.has_ts && st.ts_ns > 1800000000000 * kMs) {
            Arrival now = order_Now();
            EXPECT_FALSE(order_Judge(st, false, now, kTrustClock).obey);
            EXPECT_LE(order_Judge(st, false, now, kTrustFastest).until_ns, now.mono_ns + 200 * kMs);
        }
        cJSON_Delete(doc);
    }
    struct {
        const char *entries;
        bool stops;
    } drives[] = {
        {R"([{"mode":1,"val":0},{"mode":2,"val":0}])", true},
        {R"([{"mode":3,"val":-5},{"mode":4,"val":0.9}])", true},
        {R"([{"mode":1,"val":0},{"mode":2,"val":1}])", false},
        {R"([{"mode":1,"val":1e300}])", false},
        {R"([{"mode":1,"val":true}])", false},
        {R"([{"mode":1},{"val":50},7,[]])", true}, // skipped entries drive nothing
        {R"([{"mode":9,"val":50},{"mode":0,"val":1},{"mode":-1,"val":1}])",
         true}, // nor do no motor's
        {R"([{"mode":9,"val":50},{"mode":4,"val":1}])", false},
        {R"([])", true},
    };
    for (const auto &d : drives) {
        SCOPED_TRACE(d.entries);
        cJSON *doc = cJSON_Parse(d.entries);
        EXPECT_EQ(order_StopsOnly(doc), d.stops);
        cJSON_Delete(doc);
    }
}

// A ts or a seq that is there but of another type is no unstamped command: the
// drive is dropped with a line, a stop is still obeyed. A ts with a fraction of
// a millisecond is a time like any other, read with its fraction.
TEST(CommandOrder, AStampOfAnotherTypeDropsTheDriveWithALine) {
    const int64_t now_ms = kWall0 / kMs;
    const std::string ms = std::to_string(now_ms);
    struct {
        std::string head;
        bool ts_bad, seq_bad;
        std::string line; // "": obeyed
    } heads[] = {
        {R"({"ts":")" + ms + R"(","seq":1,"src":"op"})", true, false,
         "Drive command from op dropped: ts \"" + ms +
             "\" is no time in milliseconds since the Unix epoch\n"},
        {R"({"ts":-1,"seq":1,"src":"op"})", true, false, "ts -1 is no time"},
        {R"({"ts":true,"seq":1,"src":"op"})", true, false, "ts true is no time"},
        {R"({"ts":null,"seq":1,"src":"op"})", true, false, "ts null is no time"},
        {R"({"ts":{"ms":1},"seq":1,"src":"op"})", true, false, R"(ts {"ms":1} is no time)"},
        {R"({"ts":1e300,"seq":1,"src":"op"})", true, false, "ts 1e+300 is no time"},
        {R"({"ts":)" + ms + R"(,"seq":1.5,"src":"op"})", false, true,
         "Drive command from op dropped: seq 1.5 is no whole number from 0 to 2^53\n"},
        {R"({"ts":)" + ms + R"(,"seq":"7","src":"op"})", false, true, R"(seq "7" is no whole)"},
        {R"({"ts":)" + ms + R"(,"seq":-3,"src":"op"})", false, true, "seq -3 is no whole"},
        {R"({"ts":)" + ms + R"(.75,"seq":1,"src":"op"})", false, false, ""},
    };
    for (const auto &h : heads) {
        SCOPED_TRACE(h.head);
        gCommandMaxAgeMs = 500;
        cJSON *doc = cJSON_Parse(h.head.c_str());
        CommandStamp st = order_Stamp(doc);
        cJSON_Delete(doc);
        EXPECT_EQ(st.ts_bad, h.ts_bad);
        EXPECT_EQ(st.seq_bad, h.seq_bad);
        Arrival now = {kWall0, kMono0};
        for (ClockTrust trust : {kTrustClock, kTrustFastest, kTrustNone}) {
            order_Reset();
            Console out = printed_both([&] {
                EXPECT_EQ(order_Judge(st, false, now, trust).obey, h.line.empty());
                EXPECT_TRUE(order_Judge(st, true, now, trust).obey) << "a stop is obeyed";
            });
            EXPECT_EQ(out.out, "");
            if (!h.line.empty()) {
                EXPECT_NE(out.err.find(h.line), std::string::npos) << out.err;
                EXPECT_EQ(lines_of(out.err), 1u) << out.err;
            } else {
                EXPECT_EQ(out.err, "");
            }
        }
    }
    // The fraction is kept: 0.75 ms on the way is 0.75 ms less of the window.
    order_Reset();
    cJSON *doc = cJSON_Parse((R"({"ts":)" + ms + R"(.25,"seq":1,"src":"op"})").c_str());
    CommandStamp st = order_Stamp(doc);
    cJSON_Delete(doc);
    EXPECT_EQ(st.ts_ns, kWall0 + 250000);
    Arrival now = {kWall0 + 200 * kMs + 1000000, kMono0};
    OrderVerdict v = order_Judge(st, false, now, kTrustClock);
    ASSERT_TRUE(v.obey);
    EXPECT_EQ(v.until_ns - now.mono_ns, 200 * kMs + 25 * kMs - (200 * kMs + 750000));
}

// What the clock is worth, as each mode says it once, and again only on a change.
TEST(CommandOrder, TheClockModes) {
    struct timex tx = {};
    int state = adjtimex(&tx);
    bool synced = state != -1 && state != TIME_ERROR && (tx.status & STA_UNSYNC) == 0;
    struct {
        CommandClock mode;
        ClockTrust trust;
        const char *line;
    } cases[] = {
        {kClockAlways, kTrustClock, "Command clock: trusted (BOAT_COMMAND_CLOCK=always)"},
        {kClockOff, kTrustNone, "Command clock: off (BOAT_COMMAND_CLOCK=off)"},
        {kClockSynced, synced ? kTrustClock : kTrustFastest,
         synced ? "Command clock: synchronised" : "Command clock: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        order_Reset();
        gCommandClock = c.mode;
        ClockTrust first = kTrustNone;
        std::string out = printed([&] {
            first = order_Trust();
            EXPECT_EQ(order_Trust(), c.trust);
        });
        EXPECT_EQ(first, c.trust);
        EXPECT_TRUE(out.starts_with(c.line)) << out;
        EXPECT_EQ(lines_of(out), 1u) << out;
    }
    gCommandClock = kClockSynced;
}

} // namespace
