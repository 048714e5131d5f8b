// boat-console's drive arbiter: which page drives, which pages must let go
// after a STOP, and the hand-off of the boat from one operator to another.
// Pure logic on the time it is given (CLOCK_MONOTONIC nanoseconds in the
// console), so that every rule can be walked through with a clock of a test's
// own; the pages room says what it decides to the pages and the broker.
//
// The rules:
// - A page drives from its first wish while nobody drives until it lets go or
//   its last wish is kArbiterWishLifeNs old; the others are refused meanwhile.
// - STOP, from any page: nobody drives, and every page whose wish was fresh
//   is held off until it lets go, so an old wish still on its way does not
//   start the motors again.
// - A page that does not drive may ask for the boat. The driver's page is
//   asked and may give it; if the driver stops driving first (lets go or goes
//   quiet) the request is granted then. A granted page has the boat to itself
//   for kArbiterHandOffNs: anyone else's wish, the old driver's too, is refused
//   until it has driven or the time is up.
//
// Everything here runs on the service thread.
#pragma once

#include <cstdint>

// A page as the arbiter knows it: a number of the pages room's, never 0.
using PageId = uint64_t;

constexpr int64_t kArbiterWishLifeNs = 250000000; // a wish older than this is not obeyed
constexpr int64_t kArbiterHandOffNs = 5000000000; // a granted page's time to take the boat

enum class WishVerdict {
    drive,       // obey it: this page drives
    heldOff,     // a STOP came while it held: it must let go first
    otherDrives, // another page drives
    handedOff,   // the boat was handed to another page that has not taken it yet
};

enum class RequestVerdict {
    asked,   // the driver is asked; granted when it agrees or stops driving
    nobody,  // nobody drives: the page may simply drive
    driving, // the page drives already
};

// A page's wish to drive at now.
WishVerdict arbiter_Wish(PageId page, int64_t now);

// A page's wish at now while nothing may drive (no broker): it counts only
// for the hold-off of a STOP.
void arbiter_Heard(PageId page, int64_t now);

// The page let go: its next wish is a new press. true when it was driving.
bool arbiter_Release(PageId page, int64_t now);

// STOP from any page. true when a page was driving.
bool arbiter_Stop(int64_t now);

// The page asks for the boat.
RequestVerdict arbiter_Request(PageId page, int64_t now);

// The driver gives the boat to the page that asked; the giver is held off
// until it lets go. true when there was a request to grant.
bool arbiter_Grant(PageId page, int64_t now);

// Ends the drive of a driver whose last wish is too old. true when it did.
bool arbiter_Tick(int64_t now);

// A page is gone. true when it was driving.
bool arbiter_Closed(PageId page, int64_t now);

// Nobody drives any more (the broker went away); a request is granted as at a let-go.
void arbiter_End(int64_t now);

// Who drives (0: nobody), who asks for the boat (0: nobody), and who was
// handed the boat and may still take it at now (0: nobody).
PageId arbiter_Driver();
PageId arbiter_Requester();
PageId arbiter_HandedTo(int64_t now);

// Whether a page is held off after a STOP.
bool arbiter_HeldOff(PageId page);

// Forgets every page.
void arbiter_Reset();
