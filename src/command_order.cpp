// The order and age of drive commands.
#include "command_order.h"

#include "clock.h"
#include "console.h"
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
// With two paths, how far behind the last obeyed command the slower path's
// copy may be and still be taken for one (5 s of commands at 20 a second).
constexpr int64_t kLateCopies = 100;
// Of a sender's name, what a line shows.
constexpr size_t kSrcShown = 64;
// A whole number a double holds exactly.
constexpr double kLargestWhole = 9007199254740992.0; // 2^53
// The latest ts taken as it is (the year 2255): a later one is taken as this,
// far in the future, so that its nanoseconds still fit in 63 bits.
constexpr int64_t kLatestTsMs = 9000000000000;

enum DropReason { kKept, kOutOfOrder, kLate, kAhead, kLateAgainstFastest };

struct Sender {
    bool used = false;
    std::string src;
    int64_t heard_ns = 0; // the newest command's arrival (monotonic), for making room
    bool has_seq = false;
    int64_t last_seq = 0; // of the last command obeyed
    bool has_fastest = false;
    int64_t fastest_ns = 0; // the smallest arrival (monotonic) minus ts seen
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

// Finds the sender's row, or gives it the empty one or that of the sender
// heard from longest ago.
Sender &sender_of(const std::string &src) {
    Sender *room = &senders[0];
    for (Sender &s : senders) {
        if (s.used && s.src == src) {
            return s;
        }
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

bool whole_number(const cJSON *item, int64_t &value) {
    if (!cJSON_IsNumber(item)) {
        return false;
    }
    double d = item->valuedouble;
    if (!std::isfinite(d) || d < 0 || d > kLargestWhole || std::trunc(d) != d) {
        return false;
    }
    value = static_cast<int64_t>(d);
    return true;
}

// The name as a line may show it: no control characters, at most kSrcShown bytes.
std::string shown(const std::string &src) {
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

void say_drop(Sender &s, DropReason why, int64_t number, int64_t other, const Arrival &now) {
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
    std::string who = shown(s.src);
    char more[64] = "";
    if (lines_left_out > 0) {
        snprintf(more, sizeof more, " (%ld more such lines left out)", lines_left_out);
        lines_left_out = 0;
    }
    long long n = static_cast<long long>(number);
    long long o = static_cast<long long>(other);
    switch (why) {
    case kOutOfOrder:
        console_Warning("Drive command from %s dropped: seq %lld is not newer than %lld, the last "
                        "obeyed (a late copy or a replay)%s\n",
                        who.c_str(), n, o, more);
        break;
    case kLate:
        console_Warning("Drive command from %s dropped: sent %lld ms ago, more than %d%s\n",
                        who.c_str(), n, gCommandMaxAgeMs, more);
        break;
    case kAhead:
        console_Warning(
            "Drive command from %s dropped: sent %lld ms ahead of this clock, more than %d%s\n",
            who.c_str(), n, gCommandMaxAgeMs, more);
        break;
    case kLateAgainstFastest:
        console_Warning(
            "Drive command from %s dropped: %lld ms later than its fastest delivery, more "
            "than %d%s\n",
            who.c_str(), n, gCommandMaxAgeMs, more);
        break;
    case kKept:
        break;
    }
}

int64_t smaller(int64_t a, int64_t b) {
    return a < b ? a : b;
}

} // namespace

CommandStamp order_Stamp(const cJSON *head) {
    CommandStamp stamp;
    if (!cJSON_IsObject(head)) {
        return stamp;
    }
    stamp.has_ts = whole_number(cJSON_GetObjectItem(head, kHeadTs), stamp.ts_ms);
    if (stamp.ts_ms > kLatestTsMs) {
        stamp.ts_ms = kLatestTsMs;
    }
    stamp.has_seq = whole_number(cJSON_GetObjectItem(head, kHeadSeq), stamp.seq);
    const cJSON *src = cJSON_GetObjectItem(head, kHeadSrc);
    if (cJSON_IsString(src)) {
        stamp.src = src->valuestring;
    }
    return stamp;
}

bool order_StopsOnly(const cJSON *entries) {
    const cJSON *entry;
    // The same entries drive() carries out, read the same way: valueint, cut
    // toward zero, saturated; a value of 0 or less is duty 0.
    cJSON_ArrayForEach(entry, entries) {
        if (!cJSON_IsObject(entry)) {
            continue;
        }
        const cJSON *mode = cJSON_GetObjectItem(entry, "mode");
        const cJSON *val = cJSON_GetObjectItem(entry, "val");
        if (mode != nullptr && val != nullptr && val->valueint > 0) {
            return false;
        }
    }
    return true;
}

Arrival order_Now() {
    return {now_ns(CLOCK_REALTIME), now_ns(CLOCK_MONOTONIC)};
}

OrderVerdict order_Judge(const CommandStamp &stamp, bool stops_only, const Arrival &now,
                         ClockTrust trust) {
    if (!stamp.has_seq && !stamp.has_ts) {
        return {true, 0};
    }
    Sender &s = sender_of(stamp.src);
    s.heard_ns = now.mono_ns;
    bool newer = !stamp.has_seq || !s.has_seq || stamp.seq > s.last_seq;
    // The same command once more, as the second path delivers it, or with two
    // paths one a few commands behind, the slower path's copy: expected, not
    // worth a line.
    bool copy = stamp.has_seq && s.has_seq &&
                (stamp.seq == s.last_seq || (gCommandPaths == 2 && stamp.seq < s.last_seq &&
                                             s.last_seq - stamp.seq <= kLateCopies));
    DropReason why = newer ? kKept : kOutOfOrder;
    int64_t number = stamp.seq;
    int64_t other = s.last_seq;
    int64_t until = 0;
    int64_t max_age_ns = static_cast<int64_t>(gCommandMaxAgeMs) * kNsPerMs;
    int64_t ts_ns = stamp.ts_ms * kNsPerMs;
    if (why == kKept && stamp.has_ts && trust == kTrustClock) {
        int64_t age = now.wall_ns - ts_ns;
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
        int64_t sample = now.mono_ns - ts_ns;
        int64_t allowed = s.fastest_ns + (now.mono_ns - s.fastest_at) / kDriftDivisor;
        if (!s.has_fastest || sample < allowed) {
            s.has_fastest = true;
            s.fastest_ns = sample;
            s.fastest_at = now.mono_ns;
            allowed = sample;
        }
        int64_t lateness = sample - allowed;
        if (lateness > max_age_ns) {
            why = kLateAgainstFastest;
            number = lateness / kNsPerMs;
        } else {
            until = now.mono_ns + kWindowNs - lateness;
        }
    }
    // A command that only stops can never drive a motor: neither rule may keep
    // it from stopping one. It opens no window that a bound would need to close.
    if (stops_only) {
        if (newer && stamp.has_seq) {
            s.has_seq = true;
            s.last_seq = stamp.seq;
        }
        return {true, 0};
    }
    if (why != kKept) {
        if (!copy) {
            say_drop(s, why, number, other, now);
        }
        return {false, 0};
    }
    if (stamp.has_seq) {
        s.has_seq = true;
        s.last_seq = stamp.seq;
    }
    return {true, until};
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
