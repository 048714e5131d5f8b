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
//
// What a sender's row holds comes only from the commands obeyed from it, and
// none of them may set it where the sender's own next commands could not
// follow: whoever else sends under that "src" must not lock it out.
//   - A seq may run ahead of the last obeyed one by no more than the time
//     since that one came, plus kSeqLeewayMs and gCommandMaxAgeMs: the tools'
//     seq is never behind their wall clock's milliseconds and grows by one a
//     command, so theirs keeps within that; one further ahead (2^53, or 10^9
//     past the last) is dropped, never taken as the last.
//   - Against the fastest delivery, a ts more than gCommandMaxAgeMs ahead of
//     what the sender's fastest delivery so far allows is dropped; one less
//     far ahead lowers that bound by kFastestStepNs a command at most, so that
//     one command cannot make all the sender's later ones look late.
//   - A command that only stops is obeyed whatever it carries and moves
//     nothing: neither the seq nor the fastest delivery.
//   - A "ts" or "seq" that is there but no number of milliseconds from 0 to
//     2^53 (a string, -1, true, an object) drops the command with a line: it is
//     no unstamped command. A ts with a fraction (JavaScript's
//     performance.now(), Python's time.time() * 1000) is read with it.
//   - A row forgets the seq and the fastest delivery a minute (kSenderForgetNs)
//     after the last command obeyed from it, so what is there ends then at the latest.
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

// How far a seq may run ahead of the time since the last obeyed one, beyond
// gCommandMaxAgeMs (how much later than this one that one may have come): a
// sender's clock that NTP slews or steps by a little, a burst of commands
// faster than one a millisecond.
constexpr int64_t kSeqLeewayMs = 2000;

// The most one command may lower the fastest delivery seen from its sender.
constexpr int64_t kFastestStepNs = 25000000;

// A sender's row forgets its seq and fastest delivery this long after the
// last command obeyed from it.
constexpr int64_t kSenderForgetNs = 60000000000;

// What the clock is worth for one command.
enum ClockTrust {
    kTrustClock,   // ts against our wall clock
    kTrustFastest, // ts against the fastest delivery from that sender
    kTrustNone,    // ts not looked at
};

// A command's head members. has_* false for one missing; *_bad true for one
// there but not a number of milliseconds (ts) or a whole number (seq) from 0 to 2^53.
struct CommandStamp {
    bool has_ts = false;
    bool has_seq = false;
    bool ts_bad = false;
    bool seq_bad = false;
    int64_t ts_ns = 0; // ts in ns, its fraction of a millisecond kept
    int64_t seq = 0;
    std::string src; // "" when missing
    std::string bad; // a member that is *_bad as the command has it, for the line
};

// The members of head (an object, or nullptr).
CommandStamp order_Stamp(const cJSON *head);

// Whether every entry of a drive command asks for a duty of 0 (a value of 0 or
// less) or names no motor: such a command can only stop a motor, never drive one.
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
// with two paths, or datagrams beside the broker, one at most 100 behind).
// what names the command in those lines ("Drive command", "Release"). Not
// thread-safe: the caller holds its lock across this and the drive itself.
OrderVerdict order_Judge(const CommandStamp &stamp, bool stops_only, const Arrival &now,
                         ClockTrust trust, const char *what = "Drive command");

// When, on the monotonic clock, the command was sent as far as this clock can
// tell: from ts on a trusted clock, from ts and the fastest delivery seen from
// its sender otherwise (the arrival it would have had by that trip). false
// when it cannot tell: no ts, the clock not looked at, a sender not heard yet.
bool order_SentAt(const CommandStamp &stamp, const Arrival &now, ClockTrust trust,
                  int64_t &mono_ns);

// A sender as a line shows it: "(no src)" for none, control characters as
// '?', at most 64 bytes and "..." after.
std::string order_Shown(const std::string &src);

// What the clock is worth now: from gCommandClock, and for kClockSynced from
// adjtimex. Says on standard output when that changes (and the first time).
ClockTrust order_Trust();

// At start: says what the clock is worth (order_Trust's line).
void order_Start();

// Forgets every sender and what was said (tests).
void order_Reset();
