// boat-console's drive arbiter on a clock of the test's own: each case is a
// walk of pages wishing, letting go, stopping, asking and giving, with who
// drives, who asks and who was handed the boat after every step.
#include "webconsole_arbiter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The table in kCases is played step by step against the arbiter's free functions: run turns an Op
// into one call, and the test then compares its result and the arbiter's driver, asker and handed
// page with the row. The arbiter keeps its state between calls, so a row only makes sense after
// the rows above it, and each walk starts from arbiter_Reset. Time comes only from the rows, so
// limits such as 249 against 250 ms are exact and nothing sleeps. A second test covers
// arbiter_Heard, which the table has no Op for.
enum class Op { wish, release, stop, request, grant, tick, closed, end };

struct Step {
    Op op;
    // Passed on for wish, release, request, grant and closed only. A stop row names the page that
    // pressed it for the reader, as arbiter_Stop takes no page; tick and end rows carry 0.
    PageId page;
    // Milliseconds from the start of the case; run multiplies by 1000000 because the arbiter is
    // given nanoseconds.
    int64_t ms;    // the fake clock
    // What the number means depends on op: a bool compares as 0 or 1, so a verdict may share its
    // value. For release, closed, stop and tick, true means that a driver lost the boat in that
    // step; ending a hold-off or a hand-off alone gives false.
    int expect;    // the verdict (a WishVerdict or RequestVerdict) or the bool returned
    // 0 stands for nobody, here and in the two columns below, so no page in the table is numbered
    // 0.
    PageId driver; // after the step
    PageId asker;  // arbiter_Requester()
    // Asked at the step's own time because a hand-off expires: granted at 1000 ms, it still stands
    // at 5999 and is gone at 6000.
    PageId handed; // arbiter_HandedTo(now)
};

// Scoped enums do not convert to int by themselves; the casts let verdicts of both types and bools
// share the one expect column.
constexpr int kDrive = static_cast<int>(WishVerdict::drive);
constexpr int kHeldOff = static_cast<int>(WishVerdict::heldOff);
constexpr int kOther = static_cast<int>(WishVerdict::otherDrives);
constexpr int kHanded = static_cast<int>(WishVerdict::handedOff);
constexpr int kAsked = static_cast<int>(RequestVerdict::asked);
constexpr int kNobody = static_cast<int>(RequestVerdict::nobody);
constexpr int kDriving = static_cast<int>(RequestVerdict::driving);

struct Case {
    const char *name;
    std::vector<Step> steps;
};

// Pages 1, 2 and 3; times in ms.
const Case kCases[] = {
    {"one driver at a time, the next once the first lets go",
     {{Op::wish, 1, 0, kDrive, 1, 0, 0},
      {Op::wish, 2, 10, kOther, 1, 0, 0},
      {Op::wish, 1, 50, kDrive, 1, 0, 0},
      {Op::release, 2, 60, false, 1, 0, 0},
      {Op::release, 1, 100, true, 0, 0, 0},
      {Op::wish, 2, 110, kDrive, 2, 0, 0}}},
    {"a driver whose last wish is 250 ms old is let go, not one of 249 ms",
     {{Op::wish, 1, 0, kDrive, 1, 0, 0},
      {Op::tick, 0, 249, false, 1, 0, 0},
      {Op::tick, 0, 250, true, 0, 0, 0},
      {Op::wish, 2, 251, kDrive, 2, 0, 0}}},
    {"STOP from a bystander holds off every page that held, until it lets go",
     {{Op::wish, 1, 0, kDrive, 1, 0, 0},
      {Op::wish, 2, 100, kOther, 1, 0, 0},
      {Op::stop, 3, 200, true, 0, 0, 0},
      {Op::wish, 1, 250, kHeldOff, 0, 0, 0},
      {Op::wish, 2, 260, kHeldOff, 0, 0, 0},
      // The bystander held nothing: it may drive.
      {Op::wish, 3, 270, kDrive, 3, 0, 0},
      {Op::release, 3, 280, true, 0, 0, 0},
      {Op::release, 1, 300, false, 0, 0, 0},
      {Op::wish, 1, 310, kDrive, 1, 0, 0},
      // Still held off long after: only a let-go ends it.
      {Op::wish, 2, 5000, kHeldOff, 1, 0, 0}}},
    {"STOP holds off no page whose wish is old, nor one that let go",
     {{Op::wish, 1, 0, kDrive, 1, 0, 0},
      {Op::wish, 2, 0, kOther, 1, 0, 0},
      {Op::release, 1, 100, true, 0, 0, 0},
      {Op::stop, 1, 300, false, 0, 0, 0},
      {Op::wish, 1, 310, kDrive, 1, 0, 0},
      {Op::wish, 2, 320, kOther, 1, 0, 0}}},
    {"the driver agrees: the asker is handed the boat, the giver held off",
     {{Op::wish, 1, 0, kDrive, 1, 0, 0},
      {Op::request, 2, 100, kAsked, 1, 2, 0},
      {Op::wish, 1, 150, kDrive, 1, 2, 0},
      {Op::grant, 1, 200, true, 0, 0, 2},
      {Op::wish, 1, 210, kHeldOff, 0, 0, 2},
      {Op::release, 1, 220, false, 0, 0, 2},
      {Op::wish, 1, 230, kHanded, 0, 0, 2},
      {Op::wish, 3, 240, kHanded, 0, 0, 2},
      {Op::wish, 2, 300, kDrive, 2, 0, 0}}},
    {"a hand-off not taken within 5 s ends",
     {{Op::wish, 1, 0, kDrive, 1, 0, 0},
      {Op::request, 2, 0, kAsked, 1, 2, 0},
      {Op::grant, 1, 1000, true, 0, 0, 2},
      {Op::release, 1, 1000, false, 0, 0, 2},
      {Op::wish, 3, 5999, kHanded, 0, 0, 2},
      {Op::wish, 3, 6000, kDrive, 3, 0, 0}}},
    {"the driver stops sending: the request is granted then",
     {{Op::wish, 1, 0, kDrive, 1, 0, 0},
      {Op::request, 2, 100, kAsked, 1, 2, 0},
      {Op::tick, 0, 240, false, 1, 2, 0},
      {Op::tick, 0, 250, true, 0, 0, 2},
      // The quiet driver is not held off, but the boat is the asker's now.
      {Op::wish, 1, 300, kHanded, 0, 0, 2},
      {Op::wish, 2, 400, kDrive, 2, 0, 0}}},
    {"the driver lets go: the request is granted then",
     {{Op::wish, 1, 0, kDrive, 1, 0, 0},
      {Op::request, 3, 10, kAsked, 1, 3, 0},
      {Op::release, 1, 20, true, 0, 0, 3},
      {Op::wish, 2, 30, kHanded, 0, 0, 3}}},
    {"asking with nobody driving, or while driving, asks nobody",
     {{Op::request, 2, 0, kNobody, 0, 0, 0},
      {Op::wish, 1, 10, kDrive, 1, 0, 0},
      {Op::request, 1, 20, kDriving, 1, 0, 0},
      {Op::grant, 1, 30, false, 1, 0, 0},
      // Only the driver gives.
      {Op::request, 2, 40, kAsked, 1, 2, 0},
      {Op::grant, 3, 50, false, 1, 2, 0},
      {Op::grant, 2, 60, false, 1, 2, 0},
      // The last asker waits.
      {Op::request, 3, 70, kAsked, 1, 3, 0}}},
    {"STOP ends a request and a hand-off: nothing is owed once the boat stopped",
     {{Op::wish, 1, 0, kDrive, 1, 0, 0},
      {Op::request, 2, 10, kAsked, 1, 2, 0},
      {Op::stop, 3, 20, true, 0, 0, 0},
      {Op::wish, 3, 30, kDrive, 3, 0, 0},
      {Op::request, 2, 40, kAsked, 3, 2, 0},
      {Op::grant, 3, 50, true, 0, 0, 2},
      {Op::stop, 1, 60, false, 0, 0, 0},
      {Op::release, 3, 70, false, 0, 0, 0},
      {Op::wish, 3, 80, kDrive, 3, 0, 0}}},
    {"a page that closes lets go of what it drove, asked or was handed",
     {{Op::wish, 1, 0, kDrive, 1, 0, 0},
      {Op::request, 2, 10, kAsked, 1, 2, 0},
      {Op::closed, 2, 20, false, 1, 0, 0},
      {Op::request, 3, 30, kAsked, 1, 3, 0},
      {Op::closed, 1, 40, true, 0, 0, 3},
      {Op::closed, 3, 50, false, 0, 0, 0},
      {Op::wish, 2, 60, kDrive, 2, 0, 0}}},
    {"the broker goes: nobody drives, a request is granted as at a let-go",
     {{Op::wish, 1, 0, kDrive, 1, 0, 0},
      {Op::request, 2, 10, kAsked, 1, 2, 0},
      {Op::end, 0, 20, false, 0, 0, 2},
      {Op::wish, 2, 30, kDrive, 2, 0, 0},
      {Op::end, 0, 40, false, 0, 0, 0},
      {Op::wish, 1, 50, kDrive, 1, 0, 0}}},
};

// Makes the one arbiter call a step stands for and flattens its result to int. It checks nothing
// itself, so the caller can read the state left behind.
int run(const Step &s) {
    const int64_t now = s.ms * 1000000;
    switch (s.op) {
    case Op::wish:
        return static_cast<int>(arbiter_Wish(s.page, now));
    case Op::release:
        return arbiter_Release(s.page, now);
    case Op::stop:
        return arbiter_Stop(now);
    case Op::request:
        return static_cast<int>(arbiter_Request(s.page, now));
    case Op::grant:
        return arbiter_Grant(s.page, now);
    case Op::tick:
        return arbiter_Tick(now);
    case Op::closed:
        return arbiter_Closed(s.page, now);
    case Op::end:
        arbiter_End(now);
        // arbiter_End's effect shows only in the state columns, so its rows expect a fixed false.
        return false;
    }
    // Reached only if op is none of the enumerators; -1 is neither true nor false, so a bool row
    // cannot match it.
    return -1;
}

TEST(ConsoleArbiter, WalksEveryRule) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        // Without this a case would inherit the last one's state: the first case ends with page 2
        // driving, so page 1's opening wish in the second would not find the boat free.
        arbiter_Reset();
        for (size_t i = 0; i < c.steps.size(); i++) {
            const Step &s = c.steps[i];
            // Counted from 1, like the rows of the case, so a failure names its row.
            SCOPED_TRACE("step " + std::to_string(i + 1));
            // The step has to run before the three reads below, which describe the state after it.
            // EXPECT lets the walk go on after a mismatch, so read the first failing step first:
            // later ones build on it.
            EXPECT_EQ(run(s), s.expect);
            EXPECT_EQ(arbiter_Driver(), s.driver);
            EXPECT_EQ(arbiter_Requester(), s.asker);
            EXPECT_EQ(arbiter_HandedTo(s.ms * 1000000), s.handed);
        }
    }
}

// A wish while nothing may drive counts for a STOP's hold-off, and takes nothing.
TEST(ConsoleArbiter, AWishHeardWithoutTheBrokerStillCountsForAStop) {
    arbiter_Reset();
    // Heard at 0 ms; the next line checks that this left the boat without a driver.
    arbiter_Heard(1, 0);
    EXPECT_EQ(arbiter_Driver(), 0u);
    // At 100 ms the heard wish is younger than the 250 ms after which a wish counts as old, so
    // page 1 is held off although it never drove.
    arbiter_Stop(100000000);
    EXPECT_TRUE(arbiter_HeldOff(1));
    EXPECT_EQ(arbiter_Wish(1, 200000000), WishVerdict::heldOff);
    // Letting go ends the hold-off even for a page that drives nothing; the wish 100 ms later then
    // gets the boat.
    arbiter_Release(1, 300000000);
    EXPECT_FALSE(arbiter_HeldOff(1));
    EXPECT_EQ(arbiter_Wish(1, 400000000), WishVerdict::drive);
}

} // namespace
