// boat-console's drive arbiter on a clock of the test's own: each case is a
// walk of pages wishing, letting go, stopping, asking and giving, with who
// drives, who asks and who was handed the boat after every step.
#include "webconsole_arbiter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Replays tables of timed steps against the arbiter's free functions, comparing the result and
// four observers after every step; further tests call the same functions directly or in loops. The
// arbiter keeps its state between calls, so each test starts with arbiter_Reset. Time is an
// argument in nanoseconds, so nothing here sleeps; the tables count in milliseconds and run
// converts.
enum class Op { wish, release, stop, request, grant, tick, closed, end };

// One call and the state expected after it. The steps of a case build on each other, so inserting
// or moving one can change what the later rows must expect.
struct Step {
    Op op;
    // Not passed on for stop, tick and end: in a stop row it only tells the reader who pressed.
    PageId page;
    int64_t ms;    // the fake clock
    int expect;    // the verdict (a WishVerdict or RequestVerdict) or the bool returned
    // In this and the next three columns 0 means no page.
    PageId driver; // after the step
    // Outlasts the driver: in the first case page 1 lets go at 100, so the driver is 0 at once but
    // the holder stays 1 until 1100.
    PageId holder; // arbiter_Holder(now)
    // The first page that asked; when 3 asks after 2, this stays 2.
    PageId asker;  // arbiter_Requester()
    // Set until that page drives or 5 s pass: granted at 1000, it still stands at 5999 and is gone
    // at 6000.
    PageId handed; // arbiter_HandedTo(now)
};

// The verdicts as ints, so that one expect column can hold both enums and the bools. The row's op
// tells which of them a number belongs to.
constexpr int kDrive = static_cast<int>(WishVerdict::drive);
constexpr int kHeldOff = static_cast<int>(WishVerdict::heldOff);
constexpr int kOther = static_cast<int>(WishVerdict::otherDrives);
constexpr int kHanded = static_cast<int>(WishVerdict::handedOff);
constexpr int kAsked = static_cast<int>(RequestVerdict::asked);
constexpr int kNobody = static_cast<int>(RequestVerdict::nobody);
constexpr int kDriving = static_cast<int>(RequestVerdict::driving);
constexpr int kTooSoon = static_cast<int>(RequestVerdict::tooSoon);

struct Case {
    const char *name;
    std::vector<Step> steps;
};

// Pages 1, 2 and 3; times in ms.
const Case kCases[] = {
    {"one driver at a time; the boat is free once the first has been quiet for 1 s",
     {{Op::wish, 1, 0, kDrive, 1, 1, 0, 0},
      {Op::wish, 2, 10, kOther, 1, 1, 0, 0},
      {Op::wish, 1, 50, kDrive, 1, 1, 0, 0},
      {Op::release, 2, 60, false, 1, 1, 0, 0},
      {Op::release, 1, 100, true, 0, 1, 0, 0},
      {Op::wish, 2, 110, kOther, 0, 1, 0, 0},
      {Op::tick, 0, 1099, false, 0, 1, 0, 0},
      {Op::tick, 0, 1100, false, 0, 0, 0, 0},
      {Op::wish, 2, 1110, kDrive, 2, 2, 0, 0}}},
    {"a driver whose last wish is 250 ms old stops, not one of 249 ms; free 1 s after that wish",
     {{Op::wish, 1, 0, kDrive, 1, 1, 0, 0},
      {Op::tick, 0, 249, false, 1, 1, 0, 0},
      {Op::tick, 0, 250, true, 0, 1, 0, 0},
      {Op::wish, 2, 251, kOther, 0, 1, 0, 0},
      {Op::tick, 0, 999, false, 0, 1, 0, 0},
      {Op::tick, 0, 1000, false, 0, 0, 0, 0},
      {Op::wish, 2, 1001, kDrive, 2, 2, 0, 0}}},
    {"a lift of 60 ms (W to D) with a request waiting hands nothing over; 1 s of quiet does",
     {{Op::wish, 1, 0, kDrive, 1, 1, 0, 0},
      {Op::request, 2, 10, kAsked, 1, 1, 2, 0},
      {Op::release, 1, 100, true, 0, 1, 2, 0},
      {Op::wish, 2, 130, kOther, 0, 1, 2, 0},
      {Op::wish, 1, 160, kDrive, 1, 1, 2, 0},
      {Op::release, 1, 900, true, 0, 1, 2, 0},
      {Op::wish, 1, 950, kDrive, 1, 1, 2, 0},
      {Op::tick, 0, 1300, true, 0, 1, 2, 0},
      {Op::tick, 0, 1949, false, 0, 1, 2, 0},
      {Op::tick, 0, 1950, false, 0, 0, 0, 2},
      {Op::wish, 1, 1960, kHanded, 0, 0, 0, 2},
      {Op::wish, 2, 2000, kDrive, 2, 2, 0, 0}}},
    {"STOP from a bystander holds off every page that held, until it lets go",
     {{Op::wish, 1, 0, kDrive, 1, 1, 0, 0},
      {Op::wish, 2, 100, kOther, 1, 1, 0, 0},
      {Op::stop, 3, 200, true, 0, 0, 0, 0},
      {Op::wish, 1, 250, kHeldOff, 0, 0, 0, 0},
      {Op::wish, 2, 260, kHeldOff, 0, 0, 0, 0},
      // The bystander held nothing: it may drive.
      {Op::wish, 3, 270, kDrive, 3, 3, 0, 0},
      {Op::release, 3, 280, true, 0, 3, 0, 0},
      {Op::release, 1, 300, false, 0, 3, 0, 0},
      {Op::wish, 1, 310, kOther, 0, 3, 0, 0},
      {Op::wish, 1, 1280, kDrive, 1, 1, 0, 0},
      // Still held off long after: only a let-go ends it.
      {Op::wish, 2, 5000, kHeldOff, 1, 1, 0, 0}}},
    {"STOP holds off no page whose wish is old, nor one that let go, and frees a quiet holder",
     {{Op::wish, 1, 0, kDrive, 1, 1, 0, 0},
      {Op::wish, 2, 0, kOther, 1, 1, 0, 0},
      {Op::release, 1, 100, true, 0, 1, 0, 0},
      {Op::stop, 1, 300, false, 0, 0, 0, 0},
      {Op::wish, 1, 310, kDrive, 1, 1, 0, 0},
      {Op::wish, 2, 320, kOther, 1, 1, 0, 0}}},
    {"the driver agrees: the first asker is handed the boat, the giver held off",
     {{Op::wish, 1, 0, kDrive, 1, 1, 0, 0},
      {Op::request, 2, 100, kAsked, 1, 1, 2, 0},
      {Op::request, 3, 120, kAsked, 1, 1, 2, 0},
      {Op::wish, 1, 150, kDrive, 1, 1, 2, 0},
      {Op::grant, 1, 200, true, 0, 0, 3, 2},
      {Op::wish, 1, 210, kHeldOff, 0, 0, 3, 2},
      {Op::release, 1, 220, false, 0, 0, 3, 2},
      {Op::wish, 1, 230, kHanded, 0, 0, 3, 2},
      {Op::wish, 3, 240, kHanded, 0, 0, 3, 2},
      {Op::wish, 2, 300, kDrive, 2, 2, 3, 0}}},
    {"a hand-off not taken within 5 s ends",
     {{Op::wish, 1, 0, kDrive, 1, 1, 0, 0},
      {Op::request, 2, 0, kAsked, 1, 1, 2, 0},
      {Op::grant, 1, 1000, true, 0, 0, 0, 2},
      {Op::release, 1, 1000, false, 0, 0, 0, 2},
      {Op::wish, 3, 5999, kHanded, 0, 0, 0, 2},
      {Op::wish, 3, 6000, kDrive, 3, 3, 0, 0}}},
    {"the driver goes quiet: the first asker is handed the boat 1 s after its last wish",
     {{Op::wish, 1, 0, kDrive, 1, 1, 0, 0},
      {Op::request, 2, 100, kAsked, 1, 1, 2, 0},
      {Op::tick, 0, 250, true, 0, 1, 2, 0},
      {Op::wish, 3, 300, kOther, 0, 1, 2, 0},
      {Op::tick, 0, 999, false, 0, 1, 2, 0},
      {Op::tick, 0, 1000, false, 0, 0, 0, 2},
      {Op::wish, 1, 1100, kHanded, 0, 0, 0, 2},
      {Op::wish, 2, 1200, kDrive, 2, 2, 0, 0}}},
    {"a request ends when its page lets go",
     {{Op::wish, 1, 0, kDrive, 1, 1, 0, 0},
      {Op::request, 3, 10, kAsked, 1, 1, 3, 0},
      {Op::release, 3, 20, false, 1, 1, 0, 0},
      {Op::release, 1, 30, true, 0, 1, 0, 0},
      {Op::tick, 0, 1030, false, 0, 0, 0, 0},
      {Op::wish, 2, 1040, kDrive, 2, 2, 0, 0}}},
    {"asking with nobody driving, or while driving, asks nobody; once every 2 s at most",
     {{Op::request, 2, 0, kNobody, 0, 0, 0, 0},
      {Op::wish, 1, 10, kDrive, 1, 1, 0, 0},
      {Op::request, 1, 20, kDriving, 1, 1, 0, 0},
      {Op::grant, 1, 30, false, 1, 1, 0, 0},
      // Only the driver gives.
      {Op::request, 2, 40, kAsked, 1, 1, 2, 0},
      {Op::grant, 3, 50, false, 1, 1, 2, 0},
      {Op::grant, 2, 60, false, 1, 1, 2, 0},
      {Op::request, 2, 2039, kTooSoon, 1, 1, 2, 0},
      {Op::request, 2, 2040, kAsked, 1, 1, 2, 0},
      // The first asker stays first.
      {Op::request, 3, 2050, kAsked, 1, 1, 2, 0}}},
    {"STOP ends the requests and a hand-off: nothing is owed once the boat stopped",
     {{Op::wish, 1, 0, kDrive, 1, 1, 0, 0},
      {Op::request, 2, 10, kAsked, 1, 1, 2, 0},
      {Op::stop, 3, 20, true, 0, 0, 0, 0},
      {Op::wish, 3, 30, kDrive, 3, 3, 0, 0},
      {Op::request, 2, 2040, kAsked, 3, 3, 2, 0},
      {Op::grant, 3, 2050, true, 0, 0, 0, 2},
      {Op::stop, 1, 2060, false, 0, 0, 0, 0},
      {Op::release, 3, 2070, false, 0, 0, 0, 0},
      {Op::wish, 3, 2080, kDrive, 3, 3, 0, 0}}},
    {"a page that closes lets go of what it had, asked or was handed",
     {{Op::wish, 1, 0, kDrive, 1, 1, 0, 0},
      {Op::request, 2, 10, kAsked, 1, 1, 2, 0},
      {Op::closed, 2, 20, false, 1, 1, 0, 0},
      {Op::request, 3, 30, kAsked, 1, 1, 3, 0},
      {Op::closed, 1, 40, true, 0, 0, 0, 3},
      {Op::closed, 3, 50, false, 0, 0, 0, 0},
      {Op::wish, 2, 60, kDrive, 2, 2, 0, 0}}},
    {"the broker goes: as a let-go of the driver",
     {{Op::wish, 1, 0, kDrive, 1, 1, 0, 0},
      {Op::request, 2, 10, kAsked, 1, 1, 2, 0},
      {Op::end, 0, 20, false, 0, 1, 2, 0},
      {Op::wish, 1, 30, kDrive, 1, 1, 2, 0},
      {Op::end, 0, 40, false, 0, 1, 2, 0},
      {Op::tick, 0, 1040, false, 0, 0, 0, 2},
      {Op::wish, 2, 1050, kDrive, 2, 2, 0, 0}}},
};

// Makes the step's one call and turns its verdict or bool into an int for comparison with expect.
int run(const Step &s) {
    const int64_t now = s.ms * 1000000;
    switch (s.op) {
    case Op::wish:
        return static_cast<int>(arbiter_Wish(s.page, now));
    // True only when the page was driving: page 2's let-go at 60 in the first case gives false,
    // page 1's at 100 gives true.
    case Op::release:
        return arbiter_Release(s.page, now);
    // True when a drive was cut short. A STOP with nobody driving gives false, yet still frees a
    // quiet holder and ends a hand-off.
    case Op::stop:
        return arbiter_Stop(now);
    case Op::request:
        return static_cast<int>(arbiter_Request(s.page, now));
    // True needs both the driver as giver and a page that asked: the driver's grant at 30 with no
    // request gives false, and so does one from a bystander or from the asker itself.
    case Op::grant:
        return arbiter_Grant(s.page, now);
    // True on the tick that ends a drive for want of wishes: after a wish at 0, false at 249 and
    // true at 250. The tick that later frees or hands over the boat gives false.
    case Op::tick:
        return arbiter_Tick(now);
    // True when the closing page was driving. Unlike a let-go, this hands the boat to the asker at
    // once, without the second of quiet.
    case Op::closed:
        return arbiter_Closed(s.page, now);
    case Op::end:
        // There is no result to pass on, so the rows of end expect false.
        arbiter_End(now);
        return false;
    }
    return -1;
}

TEST(ConsoleArbiter, WalksEveryRule) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        // Without this a case would inherit the driver, requests and hold-offs of the one before,
        // while its clock starts again at 0.
        arbiter_Reset();
        for (size_t i = 0; i < c.steps.size(); i++) {
            const Step &s = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i + 1));
            // The step has to run before the observers are read, as they describe the state after
            // it. A wrong step does not stop the case, so later failures may only follow from the
            // first.
            EXPECT_EQ(run(s), s.expect);
            EXPECT_EQ(arbiter_Driver(), s.driver);
            // The holder and the hand-off lapse with time, so both are asked at the step's own
            // moment.
            EXPECT_EQ(arbiter_Holder(s.ms * 1000000), s.holder);
            EXPECT_EQ(arbiter_Requester(), s.asker);
            EXPECT_EQ(arbiter_HandedTo(s.ms * 1000000), s.handed);
        }
    }
}

// A wish while nothing may drive counts for a STOP's hold-off, and takes nothing.
TEST(ConsoleArbiter, AWishHeardWithoutTheBrokerStillCountsForAStop) {
    arbiter_Reset();
    arbiter_Heard(1, 0);
    EXPECT_EQ(arbiter_Driver(), 0u);
    // The wish is 100 ms old here and still counts. In the table one of 300 ms no longer does, so
    // these times cannot be moved apart freely.
    arbiter_Stop(100000000);
    EXPECT_TRUE(arbiter_HeldOff(1));
    EXPECT_EQ(arbiter_Wish(1, 200000000), WishVerdict::heldOff);
    // Time alone does not end the hold-off; this let-go does, and the same wish then drives.
    arbiter_Release(1, 300000000);
    EXPECT_FALSE(arbiter_HeldOff(1));
    EXPECT_EQ(arbiter_Wish(1, 400000000), WishVerdict::drive);
}

constexpr int64_t kMsNs = 1000000;

// A page that asks whenever the driver drives, and presses whenever it may,
// for 12 s: the driver, lifting for 60 ms every half second (W to D), is never
// refused and never loses the boat.
TEST(ConsoleArbiter, APageAskingWheneverTheDriverDrivesTakesNothing) {
    arbiter_Reset();
    int refused = 0;
    int driven = 0;
    int stolen = 0;
    bool lifted = false;
    for (int64_t ms = 0; ms < 12000; ms += 10) {
        const int64_t now = ms * kMsNs;
        // Page 1's last wish before a lift is at 400, its let-go at 440 and its next wish at 500.
        // That gap stays below both the 250 ms that end a drive and the 1 s that frees the boat.
        const bool lift = ms % 500 >= 440; // 60 ms of every 500 without a key down
        // Lets go once a lift, at the first of its six rounds.
        if (lift && !lifted) {
            arbiter_Release(1, now);
        }
        lifted = lift;
        // Page 1 wishes before page 2 in each round, so at 0 ms it is the one to get the free
        // boat. It wishes at 0, 50 and so on to 400 of each 500 ms, nine times, which makes 216
        // wishes in 12 s.
        if (!lift && ms % 50 == 0) {
            (arbiter_Wish(1, now) == WishVerdict::drive ? driven : refused)++;
        }
        // The holder is tested too, so page 2 also asks during the lifts, when nobody drives.
        if (arbiter_Driver() == 1 || arbiter_Holder(now) == 1) {
            arbiter_Request(2, now);
        }
        if (arbiter_Wish(2, now) == WishVerdict::drive) {
            stolen++;
        }
        // The let-go also ends page 2's request, and makes its wish in the next round a fresh
        // press.
        arbiter_Release(2, now + 1);
        arbiter_Tick(now);
        // Ends the test at the first hand-off, which would otherwise fail again in later rounds.
        ASSERT_NE(arbiter_HandedTo(now), 2u) << "at " << ms << " ms";
    }
    EXPECT_EQ(refused, 0) << "of " << driven + refused;
    EXPECT_EQ(stolen, 0);
}

// Two pages racing requests every 10 ms for a second: the first stays the
// asker, and what the pages are shown changes once, not with every request.
TEST(ConsoleArbiter, TwoPagesRacingRequestsChangeWhatIsShownOnce) {
    arbiter_Reset();
    arbiter_Wish(1, 0);
    // The defaulted comparison covers each field, so one added here counts as a change too.
    struct Shown {
        PageId driver, holder, asker, handed;
        bool operator==(const Shown &) const = default;
    };
    // What is shown after page 1's wish at 0, so that taking the boat is not counted as a change.
    Shown last{1, 1, 0, 0};
    int changes = 0;
    int asked = 0;
    for (int64_t ms = 10; ms <= 1000; ms += 10) {
        const int64_t now = ms * kMsNs;
        // Page 1 keeps wishing well within 250 ms, so the drive does not end and no hand-off adds
        // a change.
        if (ms % 50 == 0) {
            arbiter_Wish(1, now);
        }
        // Page 2 asks before page 3 in every round, which is why it must end up as the asker.
        for (PageId racer : {PageId{2}, PageId{3}}) {
            // Each page's request at 10 ms is taken; the last, at 1000, comes 990 ms later and is
            // still too soon.
            asked += arbiter_Request(racer, now) == RequestVerdict::asked ? 1 : 0;
        }
        arbiter_Tick(now);
        const Shown shown{arbiter_Driver(), arbiter_Holder(now), arbiter_Requester(),
                          arbiter_HandedTo(now)};
        if (!(shown == last)) {
            changes++;
            last = shown;
        }
    }
    EXPECT_EQ(asked, 2) << "one request a page in 2 s";
    // The one change is the asker going from 0 to 2 at 10 ms; page 3's request, though taken,
    // alters nothing shown.
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(arbiter_Requester(), 2u);
    EXPECT_EQ(arbiter_Driver(), 1u);
}

} // namespace
