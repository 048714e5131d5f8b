// boat-console's drive arbiter: which page drives, which pages must let go
// after a STOP, and the hand-off of the boat from one operator to another.
// Pure logic on the time it is given (CLOCK_MONOTONIC nanoseconds in the
// console), so that every rule can be walked through with a clock of a test's
// own; the pages room says what it decides to the pages and the broker.
//
// The rules:
// - A page takes the boat with its first wish while nobody has it, and drives
//   until it lets go or its last wish is kArbiterWishLifeNs old. It keeps the
//   boat until it has been quiet for kArbiterLeaseNs (the boat's own rule for
//   a sender): a short lift, W to D, passes it to nobody, and a page that
//   presses whenever the driver lifts takes nothing.
// - STOP, from any page: nobody drives or has the boat, nothing is owed to a
//   page that asked, and every page whose wish was fresh is held off until it
//   lets go, so an old wish still on its way does not start the motors again.
// - A page that does not have the boat may ask for it: one request a page,
//   at most one every kArbiterAskGapNs, standing until it is granted, STOP, or
//   its page lets go of a control or closes. The driver's page is shown the
//   first asker and may give it the boat; when the driver has been quiet for
//   kArbiterLeaseNs the first asker is handed the boat then. A granted page
//   has the boat to itself for kArbiterHandOffNs: anyone else's wish, the old
//   driver's too, is refused until it has driven or the time is up.
//
// Everything here runs on the service thread.
#pragma once

#include <cstdint>

// A page as the arbiter knows it: a number of the pages room's, never 0.
using PageId = uint64_t;

constexpr int64_t kArbiterWishLifeNs = 250000000; // a wish older than this is not obeyed
constexpr int64_t kArbiterLeaseNs = 1000000000;   // the driver's quiet before the boat is free
constexpr int64_t kArbiterHandOffNs = 5000000000; // a granted page's time to take the boat
constexpr int64_t kArbiterAskGapNs = 2000000000;  // a page's requests at most this often

enum class WishVerdict {
    drive,       // obey it: this page drives
    heldOff,     // a STOP came while it held: it must let go first
    otherDrives, // another page has the boat
    handedOff,   // the boat was handed to another page that has not taken it yet
};

enum class RequestVerdict {
    asked,   // the request stands; the driver is shown the first asker
    nobody,  // nobody has the boat: the page may simply drive
    driving, // the page has the boat already
    tooSoon, // this page asked less than kArbiterAskGapNs ago
};

// A page's wish to drive at now.
WishVerdict arbiter_Wish(PageId page, int64_t now);

// A page's wish at now while nothing may drive (no broker, the boat held): it
// counts only for the hold-off of a STOP.
void arbiter_Heard(PageId page, int64_t now);

// The page let go: its next wish is a new press, and its request ends. true
// when it was driving (it keeps the boat for kArbiterLeaseNs).
bool arbiter_Release(PageId page, int64_t now);

// STOP from any page. true when a page was driving.
bool arbiter_Stop(int64_t now);

// The page asks for the boat.
RequestVerdict arbiter_Request(PageId page, int64_t now);

// The driver gives the boat to the first page that asked; the giver is held
// off until it lets go. true when there was a request to grant.
bool arbiter_Grant(PageId page, int64_t now);

// Ends the drive of a driver whose last wish is too old (true when it did),
// and the hold of one quiet for kArbiterLeaseNs, handing the boat to the
// first asker.
bool arbiter_Tick(int64_t now);

// A page is gone. true when it was driving. What it had is free at once.
bool arbiter_Closed(PageId page, int64_t now);

// Nobody drives any more (the broker went away): as a let-go of the driver.
void arbiter_End(int64_t now);

// Who drives (0: nobody); who has the boat at now, driving or within its
// quiet (0: nobody); the first page that asks (0: nobody); who was handed the
// boat and may still take it at now (0: nobody).
PageId arbiter_Driver();
PageId arbiter_Holder(int64_t now);
PageId arbiter_Requester();
PageId arbiter_HandedTo(int64_t now);

// When the quiet holder's hold ends (0: nobody holds without driving), for a
// timer of the caller's.
int64_t arbiter_LeaseEnds();

// Whether a page is held off after a STOP; whether it has a request standing.
bool arbiter_HeldOff(PageId page);
bool arbiter_Asking(PageId page);

// Forgets every page.
void arbiter_Reset();
