// Who may drive the boat: the hold, the lease and the judge of every command.
#include "helm.h"

#include "console.h"
#include "word.h"
#include "wire.h"

#include <cstdio>
#include <mutex>

bool gStartHeld = false;

namespace {

// Guards everything below: written by the judge (network threads, one at a
// time under the caller's lock), read by the word's thread (helm_State).
std::mutex helm_lock;

// The hold.
bool held = false;
std::optional<std::string> held_by; // nullopt: held since the start
int64_t held_at_mono = 0;           // when the hold came
CommandStamp hold_stamp;            // what the hold carried

// The lease: whose drives the boat takes, and when the last of them came.
std::optional<std::string> driver;
int64_t driver_at_mono = 0;

// Refused drives, by sender: the lines of an episode, as the order's drops.
enum Refusal { kRefusedHeld, kRefusedLease, kRefusedEarlyRelease };
struct Episode {
    bool used = false;
    std::string src;
    Refusal why = kRefusedHeld;
    int64_t at = 0; // the episode's latest refusal
};
constexpr int kEpisodes = 8;
Episode episodes[kEpisodes];
// A refusal of the same kind from the same sender within this of the last
// one belongs to its episode.
constexpr int64_t kEpisodeQuietNs = kNsPerSec;
// Lines a second at most, whatever the senders; the rest are counted in the next.
constexpr int kLinesPerSecond = 5;
int64_t line_second = -1;
int lines_in_second = 0;
long lines_left_out = 0;

bool lease_runs(int64_t now_mono) {
    return driver.has_value() && now_mono - driver_at_mono < kLeaseQuietNs;
}

// Whether a refusal starts an episode (and so has its line), and notes it.
bool new_episode(const std::string &src, Refusal why, int64_t now_mono) {
    Episode *room = &episodes[0];
    for (Episode &e : episodes) {
        if (e.used && e.src == src) {
            room = &e;
            break;
        }
        if (!e.used || (room->used && e.at < room->at)) {
            room = &e;
        }
    }
    bool same = room->used && room->src == src && room->why == why &&
                now_mono - room->at <= kEpisodeQuietNs;
    *room = {true, src, why, now_mono};
    return !same;
}

// The line of a refusal that starts an episode, within the lines a second.
void say_refused(const std::string &src, Refusal why, int64_t now_mono) {
    if (!new_episode(src, why, now_mono)) {
        return;
    }
    int64_t second = now_mono / kNsPerSec;
    if (second != line_second) {
        line_second = second;
        lines_in_second = 0;
    }
    if (++lines_in_second > kLinesPerSecond) {
        lines_left_out++;
        return;
    }
    char more[64] = "";
    if (lines_left_out > 0) {
        snprintf(more, sizeof more, " (%ld more such lines left out)", lines_left_out);
        lines_left_out = 0;
    }
    std::string who = order_Shown(src);
    switch (why) {
    case kRefusedHeld: {
        std::string by = held_by.has_value() ? "held by " + order_Shown(*held_by)
                                             : std::string("held since the start");
        console_Warning("Drive command from %s refused: %s until a release%s\n", who.c_str(),
                        by.c_str(), more);
        break;
    }
    case kRefusedLease:
        console_Warning(
            "Drive command from %s refused: %s drives, until it stops or is quiet for 1 s%s\n",
            who.c_str(), order_Shown(driver.value_or("")).c_str(), more);
        break;
    case kRefusedEarlyRelease: {
        std::string by =
            held_by.has_value() ? "by " + order_Shown(*held_by) : std::string("since the start");
        console_Warning("Release from %s dropped: sent before the hold %s came%s\n", who.c_str(),
                        by.c_str(), more);
        break;
    }
    }
}

HelmVerdict judge_drive(const HelmCommand &c, const Arrival &now, ClockTrust trust) {
    const std::string &src = c.stamp.src;
    if (c.stops_only) {
        // Anyone's stop is obeyed; the holder's own ends its lease.
        if (driver.has_value() && *driver == src) {
            driver.reset();
            word_Changed();
        }
        OrderVerdict v = order_Judge(c.stamp, true, now, trust);
        return {v.obey, v.until_ns};
    }
    if (held) {
        say_refused(src, kRefusedHeld, now.mono_ns);
        return {false, 0};
    }
    if (lease_runs(now.mono_ns) && *driver != src) {
        say_refused(src, kRefusedLease, now.mono_ns);
        return {false, 0};
    }
    OrderVerdict v = order_Judge(c.stamp, false, now, trust);
    if (!v.obey) {
        return {false, 0};
    }
    bool changed = !lease_runs(now.mono_ns) || *driver != src;
    driver = src;
    driver_at_mono = now.mono_ns;
    if (changed) {
        word_Changed();
    }
    return {true, v.until_ns};
}

// Whether a release was sent before the hold came, as far as one can tell:
// by the clock where it can tell, else for the holder's own release by seq.
bool sent_before_hold(const CommandStamp &stamp, const Arrival &now, ClockTrust trust) {
    int64_t sent = 0;
    if (order_SentAt(stamp, now, trust, sent)) {
        return sent < held_at_mono - kClockToleranceNs;
    }
    return held_by.has_value() && *held_by == stamp.src && stamp.has_seq && hold_stamp.has_seq &&
           stamp.seq <= hold_stamp.seq;
}

HelmVerdict judge_release(const HelmCommand &c, const Arrival &now, ClockTrust trust) {
    if (!held) {
        return {true, 0};
    }
    if (sent_before_hold(c.stamp, now, trust)) {
        say_refused(c.stamp.src, kRefusedEarlyRelease, now.mono_ns);
        return {false, 0};
    }
    if (!order_Judge(c.stamp, false, now, trust, "Release").obey) {
        return {false, 0};
    }
    held = false;
    held_by.reset();
    printf("Released by %s\n", order_Shown(c.stamp.src).c_str());
    word_Changed();
    return {true, 0};
}

HelmVerdict judge_hold(const HelmCommand &c, const Arrival &now) {
    if (!held) {
        held = true;
        held_by = c.stamp.src;
        held_at_mono = now.mono_ns;
        hold_stamp = c.stamp;
        printf("Held by %s: both motors at 0 until a release\n", order_Shown(c.stamp.src).c_str());
        word_Changed();
    }
    return {true, 0};
}

} // namespace

bool helm_PathCarries(CommandPath path, int type) {
    if (path == kPathDatagram) {
        return type == kMessageDrive || type == kMessageHold || type == kMessageRelease;
    }
    return path == kPathBroker || type == kMessageDrive;
}

HelmVerdict helm_JudgeAt(const HelmCommand &command, CommandPath path, const Arrival &now,
                         ClockTrust trust) {
    if (!helm_PathCarries(path, command.type)) {
        return {false, 0};
    }
    std::lock_guard lock(helm_lock);
    switch (command.type) {
    case kMessageDrive:
        return judge_drive(command, now, trust);
    case kMessageHold:
        return judge_hold(command, now);
    case kMessageRelease:
        return judge_release(command, now, trust);
    default:
        return {true, 0};
    }
}

HelmVerdict helm_Judge(const HelmCommand &command, CommandPath path) {
    // Only a command with a ts asks what the clock is worth.
    ClockTrust trust = command.stamp.has_ts ? order_Trust() : kTrustNone;
    return helm_JudgeAt(command, path, order_Now(), trust);
}

HelmState helm_State(int64_t now_mono) {
    std::lock_guard lock(helm_lock);
    HelmState state;
    state.held = held;
    state.held_by = held_by;
    if (lease_runs(now_mono)) {
        state.driver = driver;
        state.driver_until_ns = driver_at_mono + kLeaseQuietNs;
    }
    return state;
}

void helm_Start() {
    if (!gStartHeld) {
        return;
    }
    std::lock_guard lock(helm_lock);
    held = true;
    held_by.reset();
    held_at_mono = now_ns();
    hold_stamp = CommandStamp{};
    puts("Held at start (BOAT_START_HELD=1): both motors at 0 until a release");
}

void helm_Reset() {
    std::lock_guard lock(helm_lock);
    held = false;
    held_by.reset();
    held_at_mono = 0;
    hold_stamp = CommandStamp{};
    driver.reset();
    driver_at_mono = 0;
    for (Episode &e : episodes) {
        e = Episode{};
    }
    line_second = -1;
    lines_in_second = 0;
    lines_left_out = 0;
}
