// The order and age of drive commands.
#include "command_order.h"

#include "clock.h"
#include "console.h"
#include "datagram_wire.h"
#include "wire.h"

#include <cJSON.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sys/timex.h>

int gCommandMaxAgeMs = 500;
CommandClock gCommandClock = kClockSynced;

namespace {

constexpr int64_t kWindowNs = 200 * kNsPerMs; // the keeper's 200 ticks
// A drop of the same kind from the same sender within this of the last one
// belongs to the same episode, which has had its line.
constexpr int64_t kEpisodeQuietNs = kNsPerSec;
// How fast the fastest delivery seen from a sender is let go of: its clock
// and ours may drift apart by this much (500 ppm, the most NTP slews by), and
// a bound that never rose would make its commands look later and later.
constexpr int64_t kDriftDivisor = 2000;
// Lines of drops a second at most, so that a flood of invented senders does
// not flood the console; the rest are counted in the next line.
constexpr int kLinesPerSecond = 5;
// With two paths (a second session, or datagrams), how far behind the last
// obeyed command the slower path's copy may be and still be taken for one
// (5 s of commands at 20 a second).
constexpr int64_t kLateCopies = 100;
// Of a sender's name, what a line shows.
constexpr size_t kSrcShown = 64;
// A whole number a double holds exactly.
constexpr double kLargestWhole = 9007199254740992.0; // 2^53
// The latest ts taken as it is (the year 2255): a later one is taken as this,
// far in the future, so that its nanoseconds still fit in 63 bits.
constexpr int64_t kLatestTsMs = 9000000000000;

// Of a member that is no number, what a line shows.
constexpr size_t kBadShown = 40;

enum DropReason {
    kKept,
    kOutOfOrder,
    kSeqAhead,
    kLate,
    kAhead,
    kLateAgainstFastest,
    kAheadOfFastest,
    kBadTs,
    kBadSeq,
};

struct Sender {
    bool used = false;
    std::string src;
    int64_t heard_ns = 0;  // the newest command's arrival (monotonic), for making room
    int64_t obeyed_ns = 0; // the last obeyed one's, for forgetting
    bool has_seq = false;
    int64_t last_seq = 0; // of the last command obeyed
    bool has_fastest = false;
    int64_t fastest_ns = 0; // the smallest arrival (monotonic) minus ts seen, as stepped down
    int64_t fastest_at = 0; // when that was seen
    DropReason episode = kKept;
    int64_t episode_ns = 0; // the episode's latest drop
};

Sender senders[kOrderSenders];

bool trust_said = false;
ClockTrust trust_shown = kTrustNone;
int said_errno = 0;
// The kernel's word on the clock, read at most once a second: it changes over
// minutes, and a drive command comes twenty times a second.
constexpr int64_t kSyncReadNs = 1000000000;
int64_t sync_read_at = 0; // CLOCK_MONOTONIC ns; 0: never read
bool sync_known_synced = false;
int sync_errno = 0;

int64_t line_second = -1;
int lines_in_second = 0;
long lines_left_out = 0;

// What a row has from obeyed commands, gone a while after the last of them.
void forget_if_quiet(Sender &s, int64_t now_mono) {
    if ((s.has_seq || s.has_fastest) && now_mono - s.obeyed_ns >= kSenderForgetNs) {
        s.has_seq = false;
        s.has_fastest = false;
    }
}

Sender *find_sender(const std::string &src) {
    for (Sender &s : senders) {
        if (s.used && s.src == src) {
            return &s;
        }
    }
    return nullptr;
}

// Finds the sender's row, or gives it the empty one or that of the sender
// heard from longest ago.
Sender &sender_of(const std::string &src, int64_t now_mono) {
    if (Sender *found = find_sender(src)) {
        forget_if_quiet(*found, now_mono);
        return *found;
    }
    Sender *room = &senders[0];
    for (Sender &s : senders) {
        if (!s.used) {
            if (room->used) {
                room = &s;
            }
        } else if (room->used && s.heard_ns < room->heard_ns) {
            room = &s;
        }
    }
    *room = Sender{};
    room->used = true;
    room->src = src;
    return *room;
}

// A number from 0 to 2^53, whole unless fraction allows one.
bool plain_number(const cJSON *item, bool fraction, double &value) {
    if (!cJSON_IsNumber(item)) {
        return false;
    }
    double d = item->valuedouble;
    if (!std::isfinite(d) || d < 0 || d > kLargestWhole || (!fraction && std::trunc(d) != d)) {
        return false;
    }
    value = d;
    return true;
}

// Milliseconds with their fraction as nanoseconds; the whole part apart, so
// that the fraction keeps what a double holds of it.
int64_t ms_to_ns(double ms) {
    if (ms > static_cast<double>(kLatestTsMs)) {
        return kLatestTsMs * kNsPerMs;
    }
    double whole = std::trunc(ms);
    return static_cast<int64_t>(whole) * kNsPerMs + std::llround((ms - whole) * kNsPerMs);
}

// A member as the command has it, short enough for a line.
std::string member_text(const cJSON *item) {
    char *text = cJSON_PrintUnformatted(item);
    std::string out = text != nullptr ? text : "?";
    cJSON_free(text);
    if (out.size() > kBadShown) {
        out.replace(kBadShown, std::string::npos, "...");
    }
    for (char &c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = '?';
        }
    }
    return out;
}

void say_drop(Sender &s, DropReason why, int64_t number, int64_t other, const Arrival &now,
              const char *what, const std::string &bad) {
    bool same_episode = s.episode == why && now.mono_ns - s.episode_ns <= kEpisodeQuietNs;
    s.episode = why;
    s.episode_ns = now.mono_ns;
    if (same_episode) {
        return;
    }
    int64_t second = now.mono_ns / kNsPerSec;
    if (second != line_second) {
        line_second = second;
        lines_in_second = 0;
    }
    if (++lines_in_second > kLinesPerSecond) {
        lines_left_out++;
        return;
    }
    std::string who = order_Shown(s.src);
    char more[64] = "";
    if (lines_left_out > 0) {
        snprintf(more, sizeof more, " (%ld more such lines left out)", lines_left_out);
        lines_left_out = 0;
    }
    long long n = static_cast<long long>(number);
    long long o = static_cast<long long>(other);
    switch (why) {
    case kOutOfOrder:
        console_Warning("%s from %s dropped: seq %lld is not newer than %lld, the last "
                        "obeyed (a late copy or a replay)%s\n",
                        what, who.c_str(), n, o, more);
        break;
    case kSeqAhead:
        console_Warning(
            "%s from %s dropped: seq %lld is %lld ahead of the last obeyed, more than the "
            "%lld the time since allows (a forged or corrupted seq)%s\n",
            what, who.c_str(), n, n - static_cast<long long>(s.last_seq), o, more);
        break;
    case kLate:
        console_Warning("%s from %s dropped: sent %lld ms ago, more than %d%s\n", what, who.c_str(),
                        n, gCommandMaxAgeMs, more);
        break;
    case kAhead:
        console_Warning("%s from %s dropped: sent %lld ms ahead of this clock, more than %d%s\n",
                        what, who.c_str(), n, gCommandMaxAgeMs, more);
        break;
    case kLateAgainstFastest:
        console_Warning("%s from %s dropped: %lld ms later than its fastest delivery, more "
                        "than %d%s\n",
                        what, who.c_str(), n, gCommandMaxAgeMs, more);
        break;
    case kAheadOfFastest:
        console_Warning(
            "%s from %s dropped: sent %lld ms ahead of what its fastest delivery allows, "
            "more than %d%s\n",
            what, who.c_str(), n, gCommandMaxAgeMs, more);
        break;
    case kBadTs:
        console_Warning(
            "%s from %s dropped: ts %s is no time in milliseconds since the Unix epoch%s\n", what,
            who.c_str(), bad.c_str(), more);
        break;
    case kBadSeq:
        console_Warning("%s from %s dropped: seq %s is no whole number from 0 to 2^53%s\n", what,
                        who.c_str(), bad.c_str(), more);
        break;
    case kKept:
        break;
    }
}

// Whether every command comes more than once: over a second broker session,
// or as a datagram beside the broker's, whose copy is the later one as a rule.
bool several_paths() {
    return gCommandPaths == 2 || gCommandUdp.length != 0;
}

int64_t smaller(int64_t a, int64_t b) {
    return a < b ? a : b;
}

int64_t larger(int64_t a, int64_t b) {
    return a > b ? a : b;
}

} // namespace

CommandStamp order_Stamp(const cJSON *head) {
    CommandStamp stamp;
    if (!cJSON_IsObject(head)) {
        return stamp;
    }
    double number = 0;
    if (const cJSON *ts = cJSON_GetObjectItem(head, kHeadTs)) {
        stamp.has_ts = plain_number(ts, true, number);
        stamp.ts_bad = !stamp.has_ts;
        stamp.ts_ns = stamp.has_ts ? ms_to_ns(number) : 0;
        if (stamp.ts_bad) {
            stamp.bad = member_text(ts);
        }
    }
    if (const cJSON *seq = cJSON_GetObjectItem(head, kHeadSeq)) {
        stamp.has_seq = plain_number(seq, false, number);
        stamp.seq_bad = !stamp.has_seq;
        stamp.seq = stamp.has_seq ? static_cast<int64_t>(number) : 0;
        if (stamp.seq_bad && !stamp.ts_bad) {
            stamp.bad = member_text(seq);
        }
    }
    const cJSON *src = cJSON_GetObjectItem(head, kHeadSrc);
    if (cJSON_IsString(src)) {
        stamp.src = src->valuestring;
    }
    return stamp;
}

bool order_StopsOnly(const cJSON *entries) {
    const cJSON *entry;
    // The same entries drive() carries out, read the same way: valueint, cut
    // toward zero, saturated; a value of 0 or less is duty 0, and a mode that
    // names no motor drives nothing.
    cJSON_ArrayForEach(entry, entries) {
        if (!cJSON_IsObject(entry)) {
            continue;
        }
        const cJSON *mode = cJSON_GetObjectItem(entry, "mode");
        const cJSON *val = cJSON_GetObjectItem(entry, "val");
        if (mode != nullptr && val != nullptr && val->valueint > 0 &&
            mode->valueint >= kModeLeftAhead && mode->valueint <= kModeRightAstern) {
            return false;
        }
    }
    return true;
}

Arrival order_Now() {
    return {now_ns(CLOCK_REALTIME), now_ns(CLOCK_MONOTONIC)};
}

OrderVerdict order_Judge(const CommandStamp &stamp, bool stops_only, const Arrival &now,
                         ClockTrust trust, const char *what) {
    // A command that only stops can never drive a motor: no rule may keep it
    // from stopping one. It opens no window that a bound would need to close,
    // and whatever it carries, it sets nothing the sender's next commands meet.
    if (stops_only) {
        return {true, 0};
    }
    if (!stamp.has_seq && !stamp.has_ts && !stamp.ts_bad && !stamp.seq_bad) {
        return {true, 0};
    }
    Sender &s = sender_of(stamp.src, now.mono_ns);
    s.heard_ns = now.mono_ns;
    if (stamp.ts_bad || stamp.seq_bad) {
        say_drop(s, stamp.ts_bad ? kBadTs : kBadSeq, 0, 0, now, what, stamp.bad);
        return {false, 0};
    }
    bool newer = !stamp.has_seq || !s.has_seq || stamp.seq > s.last_seq;
    // The same command once more, as the second path delivers it, or with two
    // paths one a few commands behind, the slower path's copy: expected, not
    // worth a line.
    bool copy = stamp.has_seq && s.has_seq &&
                (stamp.seq == s.last_seq || (several_paths() && stamp.seq < s.last_seq &&
                                             s.last_seq - stamp.seq <= kLateCopies));
    DropReason why = newer ? kKept : kOutOfOrder;
    int64_t number = stamp.seq;
    int64_t other = s.last_seq;
    if (why == kKept && stamp.has_seq && s.has_seq) {
        // The last obeyed may have come up to the age limit late, this one early.
        int64_t allowed = (now.mono_ns - s.obeyed_ns) / kNsPerMs + kSeqLeewayMs + gCommandMaxAgeMs;
        if (stamp.seq - s.last_seq > allowed) {
            why = kSeqAhead;
            other = allowed;
        }
    }
    int64_t until = 0;
    int64_t max_age_ns = static_cast<int64_t>(gCommandMaxAgeMs) * kNsPerMs;
    if (why == kKept && stamp.has_ts && trust == kTrustClock) {
        int64_t age = now.wall_ns - stamp.ts_ns;
        if (age > max_age_ns) {
            why = kLate;
            number = age / kNsPerMs;
        } else if (age < -max_age_ns) {
            why = kAhead;
            number = -age / kNsPerMs;
        } else {
            until = now.mono_ns + smaller(kWindowNs, kWindowNs + kClockToleranceNs - age);
        }
    } else if (why == kKept && stamp.has_ts && trust == kTrustFastest) {
        // Arrival minus ts is the clocks' offset plus this command's trip; its
        // smallest is the offset plus the fastest trip, so what exceeds it is
        // how much later than the fastest this one came, whatever the clocks say.
        int64_t sample = now.mono_ns - stamp.ts_ns;
        int64_t drifted = s.fastest_ns + (now.mono_ns - s.fastest_at) / kDriftDivisor;
        int64_t allowed = s.has_fastest ? drifted : sample;
        bool lowered = !s.has_fastest;
        if (s.has_fastest && sample < drifted - max_age_ns) {
            why = kAheadOfFastest;
            number = (drifted - sample) / kNsPerMs;
        } else if (s.has_fastest && sample < drifted) {
            // Faster than any before: the bound comes down, by a step at most.
            allowed = larger(sample, drifted - kFastestStepNs);
            lowered = true;
        }
        int64_t lateness = larger(sample - allowed, 0);
        if (why == kKept && lateness > max_age_ns) {
            why = kLateAgainstFastest;
            number = lateness / kNsPerMs;
        } else if (why == kKept) {
            if (lowered) {
                s.has_fastest = true;
                s.fastest_ns = allowed;
                s.fastest_at = now.mono_ns;
            }
            until = now.mono_ns + kWindowNs - lateness;
        }
    }
    if (why != kKept) {
        if (!copy) {
            say_drop(s, why, number, other, now, what, stamp.bad);
        }
        return {false, 0};
    }
    if (stamp.has_seq) {
        s.has_seq = true;
        s.last_seq = stamp.seq;
    }
    s.obeyed_ns = now.mono_ns;
    return {true, until};
}

bool order_SentAt(const CommandStamp &stamp, const Arrival &now, ClockTrust trust,
                  int64_t &mono_ns) {
    if (!stamp.has_ts || trust == kTrustNone) {
        return false;
    }
    if (trust == kTrustClock) {
        mono_ns = now.mono_ns - (now.wall_ns - stamp.ts_ns);
        return true;
    }
    Sender *s = find_sender(stamp.src);
    if (s == nullptr || !s->has_fastest) {
        return false;
    }
    mono_ns = stamp.ts_ns + s->fastest_ns;
    return true;
}

std::string order_Shown(const std::string &src) {
    if (src.empty()) {
        return "(no src)";
    }
    std::string out = src.substr(0, kSrcShown);
    for (char &c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = '?';
        }
    }
    return src.size() > kSrcShown ? out + "..." : out;
}

ClockTrust order_Trust() {
    ClockTrust trust = kTrustNone;
    int err = 0;
    if (gCommandClock == kClockAlways) {
        trust = kTrustClock;
    } else if (gCommandClock == kClockSynced) {
        int64_t now = now_ns();
        if (sync_read_at == 0 || now - sync_read_at >= kSyncReadNs) {
            // modes 0 only reads: no privilege needed.
            struct timex tx = {};
            int state = adjtimex(&tx);
            sync_errno = state == -1 ? errno : 0;
            sync_known_synced = state != -1 && state != TIME_ERROR && (tx.status & STA_UNSYNC) == 0;
            sync_read_at = now;
        }
        err = sync_errno;
        trust = sync_known_synced ? kTrustClock : kTrustFastest;
    }
    if (trust_said && trust == trust_shown && err == said_errno) {
        return trust;
    }
    trust_said = true;
    trust_shown = trust;
    said_errno = err;
    if (gCommandClock == kClockOff) {
        puts("Command clock: off (BOAT_COMMAND_CLOCK=off): ts is not looked at, seq is");
    } else if (gCommandClock == kClockAlways) {
        puts("Command clock: trusted (BOAT_COMMAND_CLOCK=always): a drive command's window "
             "closes 200 ms after its ts at the latest");
    } else if (trust == kTrustClock) {
        puts("Command clock: synchronised: a drive command's window closes 200 ms after its ts "
             "at the latest");
    } else if (err != 0) {
        char reason[128];
        printf("Command clock: its state cannot be read (adjtimex: %s): a drive command's window "
               "is bounded by its sender's fastest delivery\n",
               strerror_r(err, reason, sizeof reason));
    } else {
        puts("Command clock: not synchronised: a drive command's window is bounded by its "
             "sender's fastest delivery");
    }
    return trust;
}

void order_Start() {
    order_Trust();
}

void order_Reset() {
    for (Sender &s : senders) {
        s = Sender{};
    }
    trust_said = false;
    sync_read_at = 0;
    line_second = -1;
    lines_in_second = 0;
    lines_left_out = 0;
}
