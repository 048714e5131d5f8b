// The order and age of drive commands: which one a motor may obey, and by
// when the window it opens must close.
//
// A drive command whose head carries "seq" is dropped when that number is not
// newer than the last one obeyed from the same "src"; one whose "ts" lies more
// than gCommandMaxAgeMs before or after the controller's clock is dropped too.
// Queued behind a frozen broker, held back by a lost segment, or come twice
// over two paths, a command would otherwise drive the motor again long after
// the operator let go. On a clock that can be trusted the window also closes
// at ts + 200 ms (+ kClockToleranceNs); otherwise at the command's lateness
// against the fastest delivery seen from that sender. A command without these
// members is obeyed as it always was.
#pragma once

#include <cstdint>
#include <string>

struct cJSON;

// BOAT_COMMAND_CLOCK: when the controller's wall clock counts as agreeing with
// the senders'.
enum CommandClock {
    kClockSynced, // while adjtimex(2) says the kernel's clock is synchronised (default)
    kClockAlways, // always: tests, or clocks known to agree
    kClockOff,    // never look at ts; seq still counts
};

// Written by settings_Read before any thread; read-only after.
extern int gCommandMaxAgeMs;       // BOAT_COMMAND_MAX_AGE_MS, 500
extern CommandClock gCommandClock; // BOAT_COMMAND_CLOCK, kClockSynced

// How far the operator's clock and ours may disagree while both are
// synchronised (NTP over a mobile link, or chrony on the receiver's PPS, keeps
// them within a few ms): added to ts + 200 ms so that a good command is not
// cut short by the clocks' error alone.
constexpr int64_t kClockToleranceNs = 25000000;

// Senders remembered at once; the one heard from longest ago makes room.
constexpr int kOrderSenders = 8;

// What the clock is worth for one command.
enum ClockTrust {
    kTrustClock,   // ts against our wall clock
    kTrustFastest, // ts against the fastest delivery from that sender
    kTrustNone,    // ts not looked at
};

// A drive command's head members: has_* false for one missing or not a whole number.
struct CommandStamp {
    bool has_ts = false;
    bool has_seq = false;
    int64_t ts_ms = 0;
    int64_t seq = 0;
    std::string src; // "" when missing
};

// The members of head (an object, or nullptr).
CommandStamp order_Stamp(const cJSON *head);

// Whether every entry of a drive command asks for a duty of 0 (a value of 0 or
// less): such a command can only stop a motor, never drive one.
bool order_StopsOnly(const cJSON *entries);

// Both clocks read at one moment.
struct Arrival {
    int64_t wall_ns; // CLOCK_REALTIME
    int64_t mono_ns; // CLOCK_MONOTONIC, the keepers' clock
};
Arrival order_Now();

struct OrderVerdict {
    bool obey;
    // Monotonic ns by which the window this command opens must close; 0: no
    // bound beyond the keeper's 200 ticks.
    int64_t until_ns;
};

// The verdict on one drive command, and the sender's row brought up to date.
// A command that only stops is always obeyed: dropping it could only keep a
// motor running. A drop starts an episode with one line on standard error
// saying why, unless one for that sender and reason is going on (it ends after
// a second without such a drop); a copy says nothing (the same seq again, or
// with two paths, or datagrams beside the broker, one at most 100 behind). Not thread-safe: the
// caller holds its lock across this and the drive itself.
OrderVerdict order_Judge(const CommandStamp &stamp, bool stops_only, const Arrival &now,
                         ClockTrust trust);

// What the clock is worth now: from gCommandClock, and for kClockSynced from
// adjtimex. Says on standard output when that changes (and the first time).
ClockTrust order_Trust();

// At start: says what the clock is worth (order_Trust's line).
void order_Start();

// Forgets every sender and what was said (tests).
void order_Reset();
