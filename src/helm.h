// Who may drive the boat: the hold, the lease, and the one judge of every
// command before it is carried out.
//
// The hold (message type 6) puts both motors at 0 at once and keeps them
// there, whatever drive command comes and from whom, until a release (type 7).
// It is the boat's state, not a session's: a reconnect leaves it as it is.
// "Held by SRC" and "Released by SRC" are said once each, on standard output.
//
// The lease: a drive command that drives (a value above 0) takes the boat for
// its sender ("src"; the commands without one are one anonymous sender) while
// its drives keep coming. Another sender's drives are refused until the holder
// sends a stop or has been quiet for kLeaseQuietNs. A stop from anyone is
// obeyed at once and takes nothing: it makes nobody the driver, and ends the
// lease only when it is the holder's own. A drive refused by the hold or the
// lease starts an episode with one line on standard error, as the order's
// drops do.
//
// A release must be a fresh one, meant for the hold it ends: it is judged by
// the order rules as a drive is, and one that was sent before the hold came
// (as far as the clock can tell; by seq for the holder's own without one) is
// dropped.
//
// A sender of the types 0, 3, 4 and 5 alone, without src, sees what it always
// saw: it is the one sender, never held, and its drives always take the lease.
#pragma once

#include "clock.h"
#include "command_order.h"

#include <cstdint>
#include <optional>
#include <string>

// Where a command came from.
enum CommandPath {
    kPathBroker,   // the device topic on the first broker session: every command
    kPathSecond,   // the second session (BOAT_COMMAND_PATHS=2): drive commands alone
    kPathDatagram, // a datagram (BOAT_COMMAND_UDP, datagram.h): drive, hold and release
};

// A command as the judge sees it: its type, its head's stamp and, for a drive,
// whether it only stops (order_StopsOnly of its entries).
struct HelmCommand {
    int type = 0;
    CommandStamp stamp;
    bool stops_only = false;
};

// What is to be done with one: carried out or not, and for a drive the end
// of the window it opens at the latest (OrderVerdict's until_ns).
struct HelmVerdict {
    bool obey = false;
    int64_t until_ns = 0;
};

// How long the lease holder may be quiet before another sender may drive.
constexpr int64_t kLeaseQuietNs = kNsPerSec;

// BOAT_START_HELD: start held, as after a hold nobody sent. Written by
// settings_Read before any thread; read by helm_Start.
extern bool gStartHeld;

// Whether a command of type is taken from path at all: the second path carries
// drive commands alone (the first has every other command, once); a datagram
// a drive (a stop too), a hold or a release, the commands that a late or
// lost one of would leave a motor running or a boat not held.
bool helm_PathCarries(CommandPath path, int type);

// The verdict on one command from path, and the hold, the lease and the
// sender's order row brought up to date (the boat's word told of a change):
//   - a drive: refused while held, refused while another sender's lease
//     runs, then judged by the order rules; a stop is always obeyed;
//   - a hold: always obeyed; the caller puts every motor at 0;
//   - a release: obeyed when it ends the hold by the rules above, or when
//     nothing is held;
//   - every other type: obeyed, as before.
// Not thread-safe against itself: the caller holds its lock across this and
// carrying the command out, so that a command judged later is carried out later.
HelmVerdict helm_Judge(const HelmCommand &command, CommandPath path);

// helm_Judge with the arrival and what the clock is worth given (tests).
HelmVerdict helm_JudgeAt(const HelmCommand &command, CommandPath path, const Arrival &now,
                         ClockTrust trust);

// The hold and the driver as the boat's word shows them at now_mono (CLOCK_MONOTONIC ns).
struct HelmState {
    bool held = false;
    std::optional<std::string> held_by; // nullopt when not held, or held since the start
    std::optional<std::string> driver;  // nullopt when nobody's lease runs
    int64_t driver_until_ns = 0;        // when that lease lapses unless renewed
};
HelmState helm_State(int64_t now_mono);

// At start: held when BOAT_START_HELD asks for it, which it says.
void helm_Start();

// Released, nobody driving, nothing said (tests).
void helm_Reset();
