// The hold, the lease and the judge, on arrivals the test sets: which command
// is obeyed, who drives, whether the boat is held, and what is said.
#include "helm.h"

#include "clock.h"
#include "support/support.h"
#include "wire.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Feeds commands to the judge with arrival times chosen by the test, then compares the verdict,
// the hold, the driver and the console text with what is expected. The first test replays a table
// of scenarios step by step, and the later ones cover a hold made at start, the two command paths
// and a flood of refusals. Hold, lease and refusal records live in the program's global state, so
// a scenario begins with a reset and its steps must run in order. Time passes mainly through the
// numbers handed in, so a one-second lease is tested without waiting.
constexpr int64_t kMs = kNsPerMs;
constexpr int64_t kWall0 = 1800000000000 * kMs;
// The monotonic base is far from the wall-clock base, so a lease end computed from the wrong clock
// would fall outside the one-second window that the table test checks.
constexpr int64_t kMono0 = 5000 * kNsPerSec;
// Serves as "absent" for both seq and ts_off, so a row cannot express a real seq of -1 or a ts
// exactly 1 ms before the start.
constexpr int64_t kNone = -1;

// One command: who sends what when (ms after the first step), and what must follow.
struct Step {
    std::string src;
    int type;
    bool stops_only; // a drive that only stops
    int64_t at_ms;
    // The verdict on this command alone; a stop from a sender who is not driving can be obeyed and
    // still leave the driver unchanged.
    bool obey;
    bool held_after;
    // An empty string is not the same as nullptr: it means that a sender without src holds the
    // lease.
    const char *driver_after; // nullptr: nobody
    // The last two fields have defaults, so rows for unstamped commands can leave them out.
    int64_t seq = kNone;      // kNone: no seq
    int64_t ts_off = kNone;   // ts in ms from the first step's wall clock; kNone: no ts
};

// One scenario, started from a reset state. The line counts complement the text lists: the lists
// prove that the expected words appear in order, the counts that nothing else was printed.
struct Case {
    const char *name;
    // Rows in kTrustClock scenarios carry a ts on each step; those in kTrustNone scenarios carry
    // none.
    ClockTrust trust;
    std::vector<Step> steps;
    std::vector<std::string> out; // what standard output must hold, in order
    std::vector<std::string> err; // and standard error
    size_t out_lines;
    size_t err_lines;
};

constexpr int D = kMessageDrive;
constexpr int H = kMessageHold;
constexpr int R = kMessageRelease;

size_t lines_of(const std::string &text) {
    size_t n = 0;
    for (char c : text) {
        // Counts newlines, so trailing text without one would not count as a line.
        n += c == '\n' ? 1 : 0;
    }
    return n;
}

// Looks for each entry as a substring, so a row may give only the start of a message. Other text
// between matches is accepted here; the line counts catch it.
void expect_in_order(const std::string &text, const std::vector<std::string> &lines) {
    size_t at = 0;
    for (const std::string &line : lines) {
        size_t found = text.find(line, at);
        EXPECT_NE(found, std::string::npos) << line << "\nin\n" << text;
        // Continues after the match, so two equal entries need two occurrences. After a miss the
        // position stays put, and the remaining entries are still checked.
        at = found == std::string::npos ? at : found + line.size();
    }
}

TEST(Helm, TheHoldTheLeaseAndWhatTheySay) {
    // Times are offsets from the first step, so leases can be worked out by hand. In the lease
    // scenario op drives at 0 and deck is refused at 500 and 999, then takes over at 1000. That
    // drive keeps deck in place until 2000, so op is refused at 1999 and obeyed at 2000. Had
    // refused drives renewed anything, these handovers would come later.
    const Case cases[] = {
        {"a lone sender without src drives, stops and drives again as it always did",
         kTrustNone,
         {{"", D, false, 0, true, false, ""},
          {"", D, false, 50, true, false, ""},
          {"", D, true, 100, true, false, nullptr},
          {"", D, false, 120, true, false, ""}},
         {},
         {},
         0,
         0},
        {"one driver: another's drives are refused, one line an episode, until the holder stops",
         kTrustNone,
         {{"op", D, false, 0, true, false, "op"},
          {"deck", D, false, 5, false, false, "op"},
          {"op", D, false, 50, true, false, "op"},
          {"deck", D, false, 55, false, false, "op"},
          // A stop from anyone acts and takes nothing.
          {"deck", D, true, 100, true, false, "op"},
          {"deck", D, false, 105, false, false, "op"},
          {"op", D, true, 150, true, false, nullptr},
          {"deck", D, false, 160, true, false, "deck"},
          {"op", D, false, 170, false, false, "deck"}},
         {},
         {"Drive command from deck refused: op drives, until it stops or is quiet for 1 s\n",
          "Drive command from op refused: deck drives, until it stops or is quiet for 1 s\n"},
         0,
         2},
        {"the lease passes at 1 s of quiet, not before, and a refusal keeps nothing alive",
         kTrustNone,
         {{"op", D, false, 0, true, false, "op"},
          {"deck", D, false, 500, false, false, "op"},
          {"deck", D, false, 999, false, false, "op"},
          {"deck", D, false, 1000, true, false, "deck"},
          {"op", D, false, 1500, false, false, "deck"},
          {"op", D, false, 1999, false, false, "deck"}, // deck quiet since 1000: not yet
          {"op", D, false, 2000, true, false, "op"}},
         {},
         {"Drive command from deck refused: op drives",
          "Drive command from op refused: deck drives"},
         0,
         2},
        {"a hold stops every drive, whoever sends it, until a release; said once each",
         kTrustNone,
         {{"op", D, false, 0, true, false, "op"},
          {"deck", H, false, 5, true, true, "op"},
          {"deck", D, false, 10, false, true, "op"}, // the onlooker's drive 5 ms after
          {"op", D, false, 50, false, true, "op"},
          {"op", D, false, 100, false, true, "op"},
          {"op", H, false, 120, true, true, "op"}, // held already: nothing said
          {"op", D, true, 150, true, true, nullptr},
          {"rogue", D, false, 2000, false, true, nullptr},
          {"op", R, false, 2500, true, false, nullptr},
          {"op", R, false, 2510, true, false, nullptr}, // nothing held: nothing said
          {"rogue", D, false, 2600, true, false, "rogue"}},
         {"Held by deck: both motors at 0 until a release\n", "Released by op\n"},
         {"Drive command from deck refused: held by deck until a release\n",
          "Drive command from op refused: held by deck until a release\n",
          "Drive command from rogue refused: held by deck until a release\n"},
         2,
         3},
        {"the hold of a sender without src, and types 0, 4 and 5 as before while held",
         kTrustNone,
         {{"", H, false, 0, true, true, nullptr},
          {"", kMessageSilence, false, 1, true, true, nullptr},
          {"", kMessagePins, false, 2, true, true, nullptr},
          {"", kMessageReport, false, 3, true, true, nullptr},
          {"", 9, false, 4, true, true, nullptr},
          {"", D, false, 5, false, true, nullptr},
          {"", R, false, 6, true, false, nullptr}},
         {"Held by (no src): both motors at 0 until a release\n", "Released by (no src)\n"},
         {"Drive command from (no src) refused: held by (no src) until a release\n"},
         2,
         1},
        {"a release sent before the hold came is dropped; a replayed one too",
         kTrustClock,
         {{"op", D, false, 0, true, false, "op", 100, 0},
          {"deck", H, false, 500, true, true, "op", 500, 500},
          // Sent 200 ms before the hold came, delayed on the way.
          {"op", R, false, 550, false, true, "op", 101, 300},
          // The holder's own, sent after: it ends it.
          {"deck", R, false, 2000, true, false, nullptr, 501, 2000},
          {"op", H, false, 3000, true, true, nullptr, 102, 3000},
          // deck's release replayed, a second late.
          {"deck", R, false, 3100, false, true, nullptr, 501, 2000}},
         {"Held by deck", "Released by deck", "Held by op"},
         {"Release from op dropped: sent before the hold by deck came\n",
          "Release from deck dropped: sent before the hold by op came\n"},
         3,
         2},
        {"without a clock, the holder's own release must come after its hold by seq",
         kTrustNone,
         {{"op", H, false, 0, true, true, nullptr, 200},
          {"op", R, false, 10, false, true, nullptr, 199},
          {"op", R, false, 20, false, true, nullptr, 200},
          {"op", R, false, 30, true, false, nullptr, 201}},
         {"Held by op", "Released by op"},
         {"Release from op dropped: sent before the hold by op came\n"},
         2,
         1},
        {"a stamped stop far ahead takes nothing: the driver drives on",
         kTrustClock,
         {{"op", D, false, 0, true, false, "op", 1000, 0},
          {"op", D, true, 10, true, false, nullptr, 9007199254740992, 3600000},
          {"op", D, false, 50, true, false, "op", 1050, 50}},
         {},
         {},
         0,
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both resets are needed between scenarios, which reuse names such as op and deck: a
        // leftover lease, hold or seq could change the next verdicts.
        helm_Reset();
        order_Reset();
        // With 500 ms here, op's delayed release is only 250 ms old on arrival (550 - 300), so its
        // age does not explain the drop; the hold that came at 500 does.
        gCommandMaxAgeMs = 500;
        Console out = printed_both([&] {
            for (const Step &s : c.steps) {
                SCOPED_TRACE(s.src + " type " + std::to_string(s.type) + " at " +
                             std::to_string(s.at_ms));
                HelmCommand command;
                command.type = s.type;
                command.stops_only = s.stops_only;
                command.stamp.src = s.src;
                // The flags carry the absence. When a row has no seq or ts, the value fields still
                // receive numbers derived from -1, which mean nothing.
                command.stamp.has_seq = s.seq != kNone;
                command.stamp.seq = s.seq;
                command.stamp.has_ts = s.ts_off != kNone;
                command.stamp.ts_ns = kWall0 + s.ts_off * kMs;
                // Both clocks advance by the same amount, so no scenario includes a wall-clock
                // jump.
                Arrival now = {kWall0 + s.at_ms * kMs, kMono0 + s.at_ms * kMs};
                EXPECT_EQ(helm_JudgeAt(command, kPathBroker, now, c.trust).obey, s.obey);
                // Asks for the state at the arrival instant, after the verdict, so a lease is
                // judged by the scenario's time and not by how long the test takes.
                HelmState state = helm_State(now.mono_ns);
                EXPECT_EQ(state.held, s.held_after);
                if (s.driver_after == nullptr) {
                    // The dereference is evaluated only when the check fails, which is when a
                    // driver is present.
                    EXPECT_FALSE(state.driver.has_value()) << *state.driver;
                } else {
                    // The fallback text keeps a missing driver from comparing equal to the empty
                    // name of a sender without src.
                    EXPECT_EQ(state.driver.value_or("(nobody)"), s.driver_after);
                    EXPECT_GT(state.driver_until_ns, now.mono_ns);
                    // An upper bound rather than an equality, because a refused drive leaves the
                    // lease shorter: when deck is refused at 999, op has 1 ms left.
                    EXPECT_LE(state.driver_until_ns, now.mono_ns + kNsPerSec);
                }
            }
        });
        EXPECT_EQ(lines_of(out.out), c.out_lines) << out.out;
        EXPECT_EQ(lines_of(out.err), c.err_lines) << out.err;
        expect_in_order(out.out, c.out);
        expect_in_order(out.err, c.err);
    }
}

// Who held the boat, as the word shows it; a boat started held names nobody.
TEST(Helm, TheStateNamesWhoHeldAndTheStartHoldNobody) {
    helm_Reset();
    order_Reset();
    HelmCommand hold;
    hold.type = kMessageHold;
    hold.stamp.src = "deck-2";
    Arrival now = {kWall0, kMono0};
    std::string said =
        printed([&] { EXPECT_TRUE(helm_JudgeAt(hold, kPathBroker, now, kTrustNone).obey); });
    HelmState state = helm_State(kMono0);
    EXPECT_TRUE(state.held);
    EXPECT_EQ(state.held_by, "deck-2");

    helm_Reset();
    // Set only around the start call and cleared at once, so later tests do not inherit a held
    // start.
    gStartHeld = true;
    said = printed([] { helm_Start(); });
    gStartHeld = false;
    EXPECT_EQ(said, "Held at start (BOAT_START_HELD=1): both motors at 0 until a release\n");
    // This hold was not given a test arrival time, so the checks from here on use now_ns() instead
    // of the fixed base.
    state = helm_State(now_ns());
    EXPECT_TRUE(state.held);
    EXPECT_FALSE(state.held_by.has_value());
    HelmCommand drive;
    drive.type = kMessageDrive;
    Console refused = printed_both([&] {
        EXPECT_FALSE(helm_JudgeAt(drive, kPathBroker, {kWall0, now_ns()}, kTrustNone).obey);
    });
    EXPECT_EQ(refused.err,
              "Drive command from (no src) refused: held since the start until a release\n");
    helm_Reset();
}

// The second path carries drive commands alone; the first every command.
TEST(Helm, TheSecondPathCarriesDriveCommandsAlone) {
    for (int type :
         {kMessageSilence, kMessagePins, kMessageReport, kMessageHold, kMessageRelease}) {
        EXPECT_TRUE(helm_PathCarries(kPathBroker, type)) << type;
        EXPECT_FALSE(helm_PathCarries(kPathSecond, type)) << type;
    }
    EXPECT_TRUE(helm_PathCarries(kPathSecond, kMessageDrive));
    helm_Reset();
    HelmCommand hold;
    hold.type = kMessageHold;
    // The judge itself must refuse the hold on the second path, not just the lookup above, and the
    // refusal must leave the boat unheld.
    EXPECT_FALSE(helm_JudgeAt(hold, kPathSecond, {kWall0, kMono0}, kTrustNone).obey);
    EXPECT_FALSE(helm_State(kMono0).held);
}

// A flood of refused senders costs a few lines a second, and the lines say how many were left out.
TEST(Helm, AFloodOfRefusedSendersCostsAFewLines) {
    helm_Reset();
    order_Reset();
    HelmCommand drive;
    drive.type = kMessageDrive;
    drive.stamp.src = "op";
    Console out = printed_both([&] {
        EXPECT_TRUE(helm_JudgeAt(drive, kPathBroker, {kWall0, kMono0}, kTrustNone).obey);
        for (int i = 0; i < 1000; i++) {
            // Each refusal comes from a new name, x0 to x999, so the rule of one line per sender's
            // episode cannot keep the output short; only a limit across senders can.
            drive.stamp.src = "x";
            drive.stamp.src += std::to_string(i);
            // Arrivals are 0.9 ms apart and the last, at i = 999, comes 899.1 ms after op's drive,
            // so op's lease covers them all.
            int64_t at = kMono0 + i * 900 * kNsPerMs / 1000; // within the lease, over 0.9 s
            EXPECT_FALSE(helm_JudgeAt(drive, kPathBroker, {kWall0, at}, kTrustNone).obey);
        }
        // In the next second, with op's lease renewed: the next line says how many were left out.
        drive.stamp.src = "op";
        // Without this renewal op's lease would end at 1000 ms and the drive from late at 1100 ms
        // would be obeyed instead of refused.
        EXPECT_TRUE(
            helm_JudgeAt(drive, kPathBroker, {kWall0, kMono0 + 950 * kNsPerMs}, kTrustNone).obey);
        drive.stamp.src = "late";
        EXPECT_FALSE(
            helm_JudgeAt(drive, kPathBroker, {kWall0, kMono0 + 1100 * kNsPerMs}, kTrustNone).obey);
    });
    // Five lines from the flood plus the one for late. The other 995 of the 1000 refusals are the
    // number the last line must report.
    EXPECT_EQ(lines_of(out.err), 6u) << out.err.substr(0, 2000);
    EXPECT_NE(out.err.find("Drive command from late refused: op drives, until it stops or is "
                           "quiet for 1 s (995 more such lines left out)"),
              std::string::npos)
        << out.err;
    helm_Reset();
}

} // namespace
