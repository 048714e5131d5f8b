// boat-console's page side. See webconsole_pages.h.
#include "webconsole_pages.h"

#include "boat.h"
#include "broker_settings.h"
#include "clock.h"
#include "nmea.h"
#include "webconsole_arbiter.h"
#include "webconsole_broker.h"
#include "webconsole_login.h"
#include "webconsole_settings.h"
#include "wire.h"

#include <algorithm>
#include <cJSON.h>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <libwebsockets.h>
#include <map>
#include <string>
#include <vector>

#ifndef BOAT_VERSION
#define BOAT_VERSION "unknown"
#endif

namespace {

// Every 50 ms, four commands to a dead-man window of 200 ms: one lost on the
// way, or two, still leaves the motor running.
constexpr int64_t kDrivePeriodUs = 50000;
constexpr size_t kMaxQueuedBytes = 1 << 20;
constexpr size_t kMaxQueued = 512;       // answers waiting for a page that does not read
constexpr size_t kPointsQueued = 64;     // past this many waiting, a page is sent the track instead
constexpr int64_t kStallNs = 5000000000; // a page that takes nothing this long is dropped
constexpr int64_t kSweepUs = 1000000;
constexpr size_t kMaxTrack = 5000; // points kept for pages that open later
// Two report cycles of 3 s and a second's grace without a report: the boat is
// silent, whatever its retained status still says.
constexpr int64_t kSilentNs = 7000000000;
// The events kept for the pages: those of who drives and stops the boat
// (drive, stop, hold, release, hand-off) apart from the rest (pins, reports,
// the links), so that a flood of the rest never pushes them out.
constexpr size_t kHistoryMax = 40;       // pins, reports, the links
constexpr size_t kDriveHistoryMax = 100; // who drove, stopped, held, released, handed over
constexpr size_t kNameMax = 24;          // bytes of an operator's name
// What one page may ask for, on average and at once; the rest is dropped and
// counted. A held stick sends its wish every 50 ms: 20 a second.
constexpr double kWishesPerSecond = 20;
constexpr double kWishesAtOnce = 6;
constexpr double kCommandsPerSecond = 2; // pins, reports, silences: each
constexpr double kCommandsAtOnce = 2;
// A STOP always acts; its line in the history comes once in this time for a page.
constexpr int64_t kStopLineNs = 2000000000;
// A fix that implies more than this from the one before is a jump of the
// receiver's, not a way the boat went: drawn as a gap, left out of the length.
constexpr double kTrackMaxKnots = 60;
constexpr double kMetresPerSecondPerKnot = 1852.0 / 3600.0;
// While driving the boat speaks at least once a second: this long without a
// word, and the operator must know the boat may not be obeying.
constexpr int64_t kNoWordNs = 1500000000;
// A release of the hold, a page's at most once in this time.
constexpr double kReleasesPerSecond = 0.5;

// What a page is sent: the boat's state, of which only the newest of each kind
// matters, or an answer and a change of who drives, each of which it must see.
struct Queued {
    std::string kind; // the state's "type"; empty: an answer, never replaced
    std::string text;
};

// One kind of a page's commands, at most perSecond on average and atOnce
// together: what is over is dropped and counted for the history.
struct Rate {
    double tokens = 0;
    int64_t atNs = 0;
    bool used = false;
    long dropped = 0; // since the history last said so
};

struct Conn {
    bool ws = false;
    bool authed = false;
    PageId id = 0;          // the arbiter's number for this page
    std::string name;       // the operator's name as the page gave it; empty: none
    std::string address;    // the peer's address, shown beside the name
    std::string rx;         // the message being assembled from fragments
    std::deque<Queued> out; // texts waiting for the socket to take them
    size_t outBytes = 0;
    bool trackDue = false; // points were left out: the whole track goes instead
    int64_t takenNs = 0;   // CLOCK_MONOTONIC of the socket's last take, or of the first wait
    bool dropping = false; // told to close; nothing more is queued
    Rate wishes;
    Rate pins;
    Rate reports;
    Rate silences;
    Rate releases;
    int64_t stopLineNs = 0; // its last STOP's line in the history
    bool stopLined = false;
    long stopsUnlined = 0; // STOPs since that line
};

// The track: each point, whether the way to it was a jump (drawn as a gap),
// and when the receiver read it.
struct TrackPoint {
    double latitude;
    double longitude;
    bool gap;
    double atS;  // CLOCK_MONOTONIC seconds, less the reading's age
    double isoS; // the receiver's UTC seconds; NaN: it said none
};

// The last events, oldest first: who drove and stopped, pins, reports,
// hand-offs, the broker's and a driver's link. Page loads are none: a flood
// of them must not push out what an operator needs to read; nor must pins or
// reports push out who drove and stopped, which are kept apart.
struct Event {
    int64_t atMs; // wall clock, for the page's time of day
    std::string text;
    uint64_t order; // across both kinds, for the page's one list
};

// The drive as the pages have it.
struct Drive {
    int wishLeft = 0; // the driver's last wish
    int wishRight = 0;
    bool publishing = false; // drive commands going out every 50 ms
    int64_t commandNs = 0;   // CLOCK_MONOTONIC of the last drive command published
    bool commanded = false;  // commandNs holds one
    bool startDue = false;   // a start waits for the cadence on the drive timer
    int64_t fromNs = 0;      // when drive commands began to go out, for the word's silence
    // Who drives, has, asks and was handed the boat as the pages were last told.
    PageId toldDriver = 0;
    PageId toldHolder = 0;
    PageId toldRequester = 0;
    PageId toldHanded = 0;
    // Why the holder's drive last ended, said in the history once the boat is no
    // longer its: a lift within its second is no let-go of the boat.
    PageId endedBy = 0;
    std::string endedWhy;
};

// The last things heard of the boat and its broker, for pages that open later.
struct Boat {
    std::string lastReport;   // the report's JSON for the page, without its age
    int64_t lastReportNs = 0; // CLOCK_MONOTONIC of its arrival
    std::string lastStatus;   // "online", "offline" or empty
    std::string lastPosition;
    int64_t lastPositionNs = 0;
    bool positionSeen = false; // the position topic spoke: N/E no longer feed the track
    std::vector<TrackPoint> track;
    bool brokerUp = false;
    int64_t brokerUpNs = 0; // CLOCK_MONOTONIC of the broker's last connect
    bool silent = false;    // no report for kSilentNs while the broker is there
    bool silenced = false;  // a silence went out from here and no report came since
    // The boat's word on its motors topic: what its motors do, whether it is
    // held and by whom, whose drive commands it takes. What the pages show of
    // the boat comes from here, never from what this console sent.
    BoatWord word;
    bool wordKnown = false; // word is the boat's last word since the broker came
    int64_t wordNs = 0;     // CLOCK_MONOTONIC of its arrival
    bool noWord = false;    // driving, and no word for kNoWordNs
};

// The hold as this console knows it: who of its pages pressed STOP last and
// released last, and when the boat was held as shown.
struct Hold {
    std::string stopWho;
    int64_t stopMs = 0;
    bool stopped = false; // a page of this console pressed STOP since the boat was last held
    std::string releaseWho;
    bool released = false;
    std::string heldWho;  // who the pages are told held the boat
    int64_t heldAtMs = 0; // and when
};

// The console's pages, on the service thread.
struct Pages {
    struct lws_context *context = nullptr; // whose service runs the timers
    std::map<struct lws *, Conn> conns;
    std::map<PageId, struct lws *> byId;
    PageId lastId = 0;
    Drive drive;
    Boat boat;
    Hold hold;
    std::deque<Event> history;      // pins, reports, the links
    std::deque<Event> driveHistory; // drive, stop, hold, release, hand-off
    uint64_t eventCount = 0;
    lws_sorted_usec_list_t driveTimer{};
    lws_sorted_usec_list_t sweepTimer{};
    lws_sorted_usec_list_t leaseTimer{}; // the end of a quiet holder's second
};

// The one set of pages, for libwebsockets' timers and the entry points below,
// which hand it to everything else.
Pages gPages;

// ---- Messages to the page ------------------------------------------------------

std::string print_json(cJSON *doc) {
    char *text = cJSON_PrintUnformatted(doc);
    std::string out = text != nullptr ? text : "";
    cJSON_free(text);
    cJSON_Delete(doc);
    return out;
}

cJSON *typed(const char *type) {
    cJSON *doc = cJSON_CreateObject();
    cJSON_AddStringToObject(doc, "type", type);
    return doc;
}

std::string error_text(const std::string &message) {
    cJSON *doc = typed("error");
    cJSON_AddStringToObject(doc, "error", message.c_str());
    return print_json(doc);
}

// A text that was printed as JSON, with "age_ms" added for the page's ticking clock.
std::string with_age(const std::string &text, int64_t sinceNs) {
    cJSON *doc = cJSON_Parse(text.c_str());
    if (doc == nullptr) {
        return text;
    }
    const int64_t ageMs = (now_ns() - sinceNs) / 1000000; // whole milliseconds
    cJSON_AddNumberToObject(doc, "age_ms", static_cast<double>(ageMs));
    return print_json(doc);
}

void stop_driver(Pages &p, const char *why);

void close_conn(Pages &p, struct lws *wsi) {
    Conn &c = p.conns[wsi];
    c.dropping = true;
    c.out.clear();
    c.outBytes = 0;
    c.trackDue = false;
    lws_set_timeout(wsi, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_ASYNC);
}

void drop_conn(Pages &p, struct lws *wsi, const char *why) {
    lwsl_warn("boat-console: dropping a page that %s\n", why);
    close_conn(p, wsi);
    if (p.conns[wsi].id == arbiter_Driver()) {
        stop_driver(p, "'s page was dropped: it does not read");
    }
}

// The boat's state (kind not empty) replaces what of that kind still waits, so
// a burst from the broker costs a slow page nothing but the states it had no
// time to see; a point that would wait behind many is left out, and the page
// gets the whole track once it has caught up. Answers are never left out: a
// page that lets them pile up does not read, and is dropped.
void queue_to(Pages &p, struct lws *wsi, const std::string &kind, const std::string &text) {
    auto it = p.conns.find(wsi);
    if (it == p.conns.end() || !it->second.ws || it->second.dropping) {
        return;
    }
    Conn &c = it->second;
    if (c.out.empty() && !c.trackDue) {
        c.takenNs = now_ns(); // the wait starts
    }
    if (kind == "point" && (c.trackDue || c.out.size() >= kPointsQueued)) {
        c.trackDue = true;
        lws_callback_on_writable(wsi);
        return;
    }
    if (!kind.empty() && kind != "point") {
        for (Queued &q : c.out) {
            if (q.kind == kind) {
                c.outBytes = c.outBytes - q.text.size() + text.size();
                q.text = text;
                return;
            }
        }
    }
    if (c.out.size() >= kMaxQueued || c.outBytes + text.size() > kMaxQueuedBytes) {
        drop_conn(p, wsi, "does not read");
        return;
    }
    c.out.push_back({kind, text});
    c.outBytes += text.size();
    lws_callback_on_writable(wsi);
}

void send_to(Pages &p, struct lws *wsi, const std::string &text) {
    queue_to(p, wsi, "", text);
}

// The pages that are shown the boat: open and logged in.
std::vector<struct lws *> pages(Pages &p) {
    std::vector<struct lws *> to;
    for (auto &[wsi, c] : p.conns) {
        if (c.ws && c.authed && !c.dropping) {
            to.push_back(wsi);
        }
    }
    return to;
}

// The boat's state of that kind, to every page.
void broadcast(Pages &p, const std::string &kind, const std::string &text) {
    for (struct lws *wsi : pages(p)) {
        queue_to(p, wsi, kind, text);
    }
}

struct lws *wsi_of(Pages &p, PageId id) {
    auto it = p.byId.find(id);
    return it != p.byId.end() ? it->second : nullptr;
}

// How the other operators know a page: the name its operator gave with the
// page's address, or its address alone. Names are unique within the console,
// and the address tells a stranger's page from a crew's.
std::string who_of(Pages &p, PageId id) {
    struct lws *wsi = wsi_of(p, id);
    if (wsi == nullptr) {
        return "a page gone";
    }
    const Conn &c = p.conns[wsi];
    return c.name.empty() ? c.address : c.name + " (" + c.address + ")";
}

// "you", "other" or "none" for the page of self, with the other's name.
void add_whose(Pages &p, cJSON *doc, const char *member, PageId id, PageId self) {
    cJSON_AddStringToObject(doc, member, id == 0 ? "none" : id == self ? "you" : "other");
    if (id != 0) {
        cJSON_AddStringToObject(doc, (std::string(member) + "_name").c_str(),
                                who_of(p, id).c_str());
    }
}

std::string driving_text(Pages &p, struct lws *wsi) {
    const PageId self = p.conns[wsi].id;
    const int64_t now = now_ns();
    cJSON *doc = typed("driving");
    add_whose(p, doc, "who", arbiter_Driver(), self);
    add_whose(p, doc, "holder", arbiter_Holder(now), self);
    add_whose(p, doc, "request", arbiter_Requester(), self);
    add_whose(p, doc, "handed", arbiter_HandedTo(now), self);
    cJSON_AddBoolToObject(doc, "asking", arbiter_Asking(self));
    return print_json(doc);
}

void broadcast_driving(Pages &p) {
    const int64_t now = now_ns();
    p.drive.toldDriver = arbiter_Driver();
    p.drive.toldHolder = arbiter_Holder(now);
    p.drive.toldRequester = arbiter_Requester();
    p.drive.toldHanded = arbiter_HandedTo(now);
    for (struct lws *wsi : pages(p)) {
        send_to(p, wsi, driving_text(p, wsi));
    }
}

std::string history_text(Pages &p) {
    cJSON *doc = typed("history");
    cJSON *events = cJSON_AddArrayToObject(doc, "events");
    auto a = p.history.begin();
    auto b = p.driveHistory.begin();
    while (a != p.history.end() || b != p.driveHistory.end()) {
        const bool drive =
            a == p.history.end() || (b != p.driveHistory.end() && b->order < a->order);
        const Event &e = drive ? *b++ : *a++;
        cJSON *item = cJSON_CreateObject();
        cJSON_AddNumberToObject(item, "at", static_cast<double>(e.atMs));
        cJSON_AddStringToObject(item, "text", e.text.c_str());
        cJSON_AddItemToArray(events, item);
    }
    return print_json(doc);
}

// An event for every page's history; past kHistoryMax (kDriveHistoryMax for
// who drove and stopped) the oldest of its kind goes. The whole history goes
// each time, as a state: a burst of events costs a slow page nothing but the
// histories it had no time to see.
void add_event(Pages &p, std::deque<Event> &kind, size_t most, const std::string &text) {
    if (kind.size() >= most) {
        kind.pop_front();
    }
    kind.push_back({now_ns(CLOCK_REALTIME) / 1000000, text, ++p.eventCount});
    broadcast(p, "history", history_text(p));
}

// Pins, reports, the links.
void event(Pages &p, const std::string &text) {
    add_event(p, p.history, kHistoryMax, text);
}

// Who drove, stopped, held, released, handed over.
void drive_event(Pages &p, const std::string &text) {
    add_event(p, p.driveHistory, kDriveHistoryMax, text);
}

// Tells the pages who drives, has, asks and was handed the boat when that
// changed; a holder whose drive had ended and who has the boat no more has
// let go of it, said now.
void tell_changes(Pages &p) {
    const int64_t now = now_ns();
    const PageId holder = arbiter_Holder(now);
    if (p.drive.endedBy != 0 && holder != p.drive.endedBy) {
        std::string text = who_of(p, p.drive.endedBy) + p.drive.endedWhy;
        const PageId handed = arbiter_HandedTo(now);
        if (handed != 0 && handed != p.drive.toldHanded) {
            text += "; the boat is handed to " + who_of(p, handed);
        }
        p.drive.endedBy = 0;
        drive_event(p, text);
    }
    if (p.drive.toldDriver != arbiter_Driver() || p.drive.toldHolder != holder ||
        p.drive.toldRequester != arbiter_Requester() ||
        p.drive.toldHanded != arbiter_HandedTo(now)) {
        broadcast_driving(p);
    }
}

std::string broker_text(Pages &p) {
    cJSON *doc = typed("broker");
    cJSON_AddBoolToObject(doc, "connected", p.boat.brokerUp);
    cJSON_AddStringToObject(doc, "host", gBrokerHost.c_str());
    cJSON_AddNumberToObject(doc, "port", gBrokerPort);
    return print_json(doc);
}

std::string status_text(Pages &p) {
    cJSON *doc = typed("status");
    if (p.boat.lastStatus.empty() || !p.boat.brokerUp) {
        cJSON_AddNullToObject(doc, "status");
    } else {
        cJSON_AddStringToObject(doc, "status", p.boat.lastStatus.c_str());
    }
    cJSON_AddBoolToObject(doc, "silent", p.boat.silent);
    cJSON_AddBoolToObject(doc, "silenced", p.boat.silenced);
    cJSON_AddBoolToObject(doc, "no_word", p.boat.noWord);
    return print_json(doc);
}

std::string track_text(Pages &p) {
    cJSON *doc = typed("track");
    cJSON *points = cJSON_AddArrayToObject(doc, "points");
    for (const TrackPoint &t : p.boat.track) {
        cJSON *point = cJSON_CreateArray();
        cJSON_AddItemToArray(point, cJSON_CreateNumber(t.latitude));
        cJSON_AddItemToArray(point, cJSON_CreateNumber(t.longitude));
        if (t.gap) {
            cJSON_AddItemToArray(point, cJSON_CreateTrue()); // the way to it was a jump
        }
        cJSON_AddItemToArray(points, point);
    }
    return print_json(doc);
}

// A sender the boat names, in the pages' words: its src, or what it is
// without one.
std::string sender_text(const std::string &src) {
    return src.empty() ? "a sender without src" : src;
}

// The boat's word for a page: each motor's duty and direction, the hold and
// who holds it, and who drives: the page itself, another page of this console
// (the console's own sender), or another sender (its src).
std::string motors_text(Pages &p, struct lws *wsi) {
    const PageId self = p.conns[wsi].id;
    cJSON *doc = typed("motors");
    cJSON_AddBoolToObject(doc, "known", p.boat.wordKnown);
    if (!p.boat.wordKnown) {
        return print_json(doc);
    }
    for (size_t m = 0; m < kMotorCount; m++) {
        cJSON *motor = cJSON_AddObjectToObject(doc, kWordMotorNames[m]);
        cJSON_AddNumberToObject(motor, "duty", p.boat.word.motors[m].duty);
        cJSON_AddStringToObject(motor, "dir", p.boat.word.motors[m].astern ? "astern" : "ahead");
    }
    cJSON_AddBoolToObject(doc, "held", p.boat.word.held);
    if (p.boat.word.held) {
        cJSON_AddStringToObject(doc, "held_by", p.hold.heldWho.c_str());
        cJSON_AddNumberToObject(doc, "held_at", static_cast<double>(p.hold.heldAtMs));
    }
    std::string driver = "none";
    std::string name;
    if (p.boat.word.driver && *p.boat.word.driver == gClientId) {
        const PageId holder = arbiter_Holder(now_ns());
        driver = holder == self ? "you" : "console";
        name = holder != 0 ? who_of(p, holder) : "this console";
    } else if (p.boat.word.driver) {
        driver = "other";
        name = sender_text(*p.boat.word.driver);
    }
    cJSON_AddStringToObject(doc, "driver", driver.c_str());
    if (!name.empty()) {
        cJSON_AddStringToObject(doc, "driver_name", name.c_str());
    }
    const int64_t ageMs = (now_ns() - p.boat.wordNs) / 1000000; // whole milliseconds
    cJSON_AddNumberToObject(doc, "age_ms", static_cast<double>(ageMs));
    return print_json(doc);
}

void broadcast_motors(Pages &p) {
    for (struct lws *wsi : pages(p)) {
        queue_to(p, wsi, "motors", motors_text(p, wsi));
    }
}

// Everything a page needs to show the boat as it is now.
void welcome(Pages &p, struct lws *wsi) {
    queue_to(p, wsi, "motors", motors_text(p, wsi));
    queue_to(p, wsi, "broker", broker_text(p));
    queue_to(p, wsi, "status", status_text(p));
    queue_to(p, wsi, "track", track_text(p));
    queue_to(p, wsi, "history", history_text(p));
    if (!p.boat.lastReport.empty()) {
        queue_to(p, wsi, "report", with_age(p.boat.lastReport, p.boat.lastReportNs));
    }
    if (!p.boat.lastPosition.empty()) {
        queue_to(p, wsi, "position", with_age(p.boat.lastPosition, p.boat.lastPositionNs));
    }
    send_to(p, wsi, driving_text(p, wsi));
}

std::string hello_text(bool authed) {
    cJSON *doc = typed("hello");
    cJSON_AddStringToObject(doc, "version", BOAT_VERSION);
    cJSON_AddBoolToObject(doc, "login", !authed);
    if (authed) {
        cJSON_AddStringToObject(doc, "topic", gDeviceTopic.c_str());
        cJSON_AddStringToObject(doc, "tile_url", gWebConsoleTileUrl.c_str());
        cJSON_AddStringToObject(doc, "tile_attribution", gWebConsoleTileAttribution.c_str());
        cJSON_AddNumberToObject(doc, "max", kMaxDuty);
    }
    return print_json(doc);
}

void refuse(Pages &p, struct lws *wsi, const std::string &reason) {
    cJSON *reply = typed("refused");
    cJSON_AddStringToObject(reply, "reason", reason.c_str());
    send_to(p, wsi, print_json(reply));
}

// What became of a command the page caused: "sent", "no broker", "refused: ...".
void tell_published(Pages &p, struct lws *wsi, const std::string &what, const std::string &result) {
    if (wsi == nullptr) {
        return;
    }
    cJSON *doc = typed("published");
    cJSON_AddStringToObject(doc, "what", what.c_str());
    cJSON_AddStringToObject(doc, "result", result.c_str());
    send_to(p, wsi, print_json(doc));
}

// One more of a kind of command from a page at now, when its rate allows.
bool rate_take(Rate &r, int64_t now, double perSecond, double atOnce) {
    if (!r.used) {
        r.used = true;
        r.tokens = atOnce;
    } else {
        r.tokens = std::min(atOnce, r.tokens + static_cast<double>(now - r.atNs) * perSecond / 1e9);
    }
    r.atNs = now;
    if (r.tokens >= 1) {
        r.tokens -= 1;
        return true;
    }
    r.dropped++;
    return false;
}

// A drive command out, and when, for the cadence of the next start.
bool publish_drive(Pages &p, int left, int right, std::string &result) {
    p.drive.commandNs = now_ns();
    p.drive.commanded = true;
    return webconsole_BrokerPublish(wire_Drive(left, right), &result);
}

// Drive commands stop going out. With always, or while they were going out,
// one stop command cuts the motors now instead of at the end of the dead-man
// window; what became of it, or empty when none was needed.
std::string stop_motors(Pages &p, bool always) {
    std::string result;
    if (always || p.drive.publishing) {
        publish_drive(p, 0, 0, result);
    }
    p.drive.publishing = false;
    p.drive.startDue = false;
    lws_sul_cancel(&p.driveTimer);
    if (p.boat.noWord) {
        p.boat.noWord = false; // said while driving only
        broadcast(p, "status", status_text(p));
    }
    return result;
}

void on_lease_timer(lws_sorted_usec_list_t *);

// The quiet holder's second ends then: the pages are told, and a request granted.
void schedule_lease(Pages &p) {
    const int64_t ends = arbiter_LeaseEnds();
    if (ends == 0) {
        lws_sul_cancel(&p.leaseTimer);
        return;
    }
    const int64_t waitUs = std::max<int64_t>((ends - now_ns()) / 1000 + 1, 1);
    lws_sul_schedule(p.context, 0, &p.leaseTimer, on_lease_timer, waitUs);
}

void on_lease_timer(lws_sorted_usec_list_t *) {
    Pages &p = gPages;
    arbiter_Tick(now_ns());
    tell_changes(p);
    schedule_lease(p);
}

// The arbiter has ended the drive of was: the motors are stopped, the driver's
// page told what became of that and the pages told. The history says why once
// the boat is no longer was's: at once when it went to nobody or another, after
// its second of quiet otherwise.
void drive_ended(Pages &p, PageId was, const std::string &why) {
    const std::string result = stop_motors(p, false);
    if (!result.empty()) {
        tell_published(p, wsi_of(p, was), "drive stop", result);
    }
    p.drive.endedBy = was;
    p.drive.endedWhy = why;
    tell_changes(p);
    schedule_lease(p);
}

// Whoever drives stops driving, for a reason of the console's own.
void stop_driver(Pages &p, const char *why) {
    const PageId was = arbiter_Driver();
    if (was == 0) {
        stop_motors(p, false);
        return;
    }
    arbiter_End(now_ns());
    drive_ended(p, was, why);
}

// The boat says it is held: the page of this console that drives stops, told
// why, rather than believe the boat obeys drive commands it refuses. A page's
// drive can come between its console's STOP and the boat's word of the hold.
void end_held_drive(Pages &p) {
    const PageId driver = arbiter_Driver();
    if (driver == 0) {
        return;
    }
    refuse(p, wsi_of(p, driver), std::string(kHeldBy) + p.hold.heldWho + ": release it first");
    stop_driver(p, " stopped driving: the boat is held");
}

void on_drive_timer(lws_sorted_usec_list_t *);

void drive_tick(Pages &p) {
    p.drive.startDue = false;
    const PageId driver = arbiter_Driver();
    if (driver == 0) {
        p.drive.publishing = false;
        return;
    }
    if (p.boat.wordKnown && p.boat.word.held) {
        end_held_drive(p);
        return;
    }
    if (arbiter_Tick(now_ns())) {
        lwsl_notice("boat-console: the driver's page went quiet; not driving\n");
        drive_ended(p, driver, "'s page went quiet");
        return;
    }
    std::string result;
    if (!publish_drive(p, p.drive.wishLeft, p.drive.wishRight, result)) {
        // The driver must not believe the boat obeys.
        struct lws *wsi = wsi_of(p, driver);
        tell_published(p, wsi, "drive", result);
        refuse(p, wsi, result == kNoBroker ? std::string(kNoBroker) : result);
        arbiter_End(now_ns());
        drive_ended(p, driver, " stopped driving: the drive command was not sent (" + result + ")");
        return;
    }
    const int64_t now = now_ns();
    if (!p.drive.publishing) {
        tell_published(p, wsi_of(p, driver), "drive start", result);
        p.drive.fromNs = now;
    }
    p.drive.publishing = true;
    // The boat says what its motors do at least once a second while one runs.
    if (!gMotorsTopic.empty() && !p.boat.noWord &&
        now - std::max(p.drive.fromNs, p.boat.wordKnown ? p.boat.wordNs : 0) >= kNoWordNs) {
        p.boat.noWord = true;
        broadcast(p, "status", status_text(p));
        event(p, "no word from the boat for 1.5 s while " + who_of(p, driver) + " drives");
    }
    lws_sul_schedule(p.context, 0, &p.driveTimer, on_drive_timer, kDrivePeriodUs);
}

// The driver's wish goes out on the cadence of the commands before it: a
// start at once when the last command is 50 ms old, else when it is, so that
// pressing and letting go at any speed changes the command 20 times a second
// at most.
void start_drive(Pages &p) {
    if (p.drive.publishing || p.drive.startDue) {
        return; // going out, or about to
    }
    const int64_t waitUs =
        p.drive.commanded ? (p.drive.commandNs - now_ns()) / 1000 + kDrivePeriodUs : 0;
    if (waitUs <= 0) {
        drive_tick(p);
    } else {
        p.drive.startDue = true;
        lws_sul_schedule(p.context, 0, &p.driveTimer, on_drive_timer, waitUs);
    }
}

// A STOP's line in the history, once in kStopLineNs for a page: a page that
// presses STOP a hundred times a second must not push out who drove.
void stop_event(Pages &p, Conn &c, const std::string &text) {
    const int64_t now = now_ns();
    if (c.stopLined && now - c.stopLineNs < kStopLineNs) {
        c.stopsUnlined++;
        return;
    }
    std::string line = text;
    if (c.stopsUnlined > 0) {
        line += " (and " + std::to_string(c.stopsUnlined) + " STOP" +
                (c.stopsUnlined == 1 ? "" : "s") + " before it)";
    }
    c.stopLined = true;
    c.stopLineNs = now;
    c.stopsUnlined = 0;
    drive_event(p, line);
}

// STOP, from any page: the boat stops whoever drives it, and every page that
// was holding a control (its wish still fresh) is held off until it lets go,
// so an old wish still coming does not start the motors again.
void handle_stop(Pages &p, struct lws *wsi) {
    Conn &c = p.conns[wsi];
    const PageId self = c.id;
    const PageId was = arbiter_Driver();
    arbiter_Stop(now_ns());
    p.drive.endedBy = 0; // the STOP's line says it
    for (struct lws *other : pages(p)) {
        cJSON *doc = typed("stopped");
        cJSON_AddStringToObject(doc, "by", other == wsi ? "you" : "other");
        cJSON_AddStringToObject(doc, "by_name", who_of(p, self).c_str());
        send_to(p, other, print_json(doc));
    }
    // The stop command for a boat that knows no hold, then the hold, which
    // keeps the motors at 0 whatever drive command comes from whom.
    const std::string stopped = stop_motors(p, true);
    std::string result;
    webconsole_BrokerPublish(wire_Hold(), &result);
    if (result == "sent" && stopped != "sent") {
        result = stopped;
    }
    p.hold.stopWho = who_of(p, self);
    p.hold.stopMs = now_ns(CLOCK_REALTIME) / 1000000;
    p.hold.stopped = true;
    tell_published(p, wsi, "stop", result);
    cJSON *reply = typed("done");
    cJSON_AddStringToObject(reply, "what",
                            result == "sent" ? "stop sent" : ("not sent: " + result).c_str());
    send_to(p, wsi, print_json(reply));
    stop_event(
        p, c,
        "STOP by " + who_of(p, self) +
            (was != 0 && was != self ? " while " + who_of(p, was) + " drove" : std::string()) +
            (result == "sent" ? "" : " (not sent: " + result + ")"));
    tell_changes(p);
    schedule_lease(p);
}

// The hold's release, asked for on purpose (the page's button, held for a
// second): the boat says when it is released, and the history then.
void handle_unhold(Pages &p, struct lws *wsi) {
    Conn &c = p.conns[wsi];
    if (!rate_take(c.releases, now_ns(), kReleasesPerSecond, 1)) {
        tell_published(p, wsi, "release", "dropped: one release every 2 s");
        return;
    }
    std::string result;
    const bool sent = webconsole_BrokerPublish(wire_Release(), &result);
    tell_published(p, wsi, "release", result);
    if (sent) {
        p.hold.releaseWho = who_of(p, c.id);
        p.hold.released = true;
    }
    cJSON *reply = typed("done");
    cJSON_AddStringToObject(reply, "what", sent ? "release sent" : ("not sent: " + result).c_str());
    send_to(p, wsi, print_json(reply));
}

// ---- Messages from the page -------------------------------------------------------

// A JSON number that is a whole number in [lo, hi].
bool whole_in(const cJSON *item, double lo, double hi, int &out) {
    if (!cJSON_IsNumber(item)) {
        return false;
    }
    double v = item->valuedouble;
    if (!std::isfinite(v) || v != std::floor(v) || v < lo || v > hi) {
        return false;
    }
    out = static_cast<int>(v);
    return true;
}

void handle_drive(Pages &p, struct lws *wsi, const cJSON *doc) {
    Conn &c = p.conns[wsi];
    const PageId self = c.id;
    int left = 0;
    int right = 0;
    if (!whole_in(cJSON_GetObjectItemCaseSensitive(doc, "left"), -kMaxDuty, kMaxDuty, left) ||
        !whole_in(cJSON_GetObjectItemCaseSensitive(doc, "right"), -kMaxDuty, kMaxDuty, right)) {
        send_to(p, wsi, error_text("drive: left and right must be whole numbers from -111 to 111"));
        if (self == arbiter_Driver()) {
            stop_driver(p, " stopped driving: a wish out of range");
        }
        return;
    }
    const int64_t now = now_ns();
    // Dropped and counted: the page's next wish, 50 ms on, carries the same.
    if (!rate_take(c.wishes, now, kWishesPerSecond, kWishesAtOnce)) {
        return;
    }
    if (!p.boat.brokerUp) {
        arbiter_Heard(self, now);
        refuse(p, wsi, arbiter_HeldOff(self) ? kLetGoFirst : kNoBroker);
        return;
    }
    // The boat's word decides: held, nothing drives; another sender driving,
    // nothing of this console's does.
    if (p.boat.wordKnown && p.boat.word.held) {
        arbiter_Heard(self, now);
        refuse(p, wsi, std::string(kHeldBy) + p.hold.heldWho + ": release it first");
        return;
    }
    if (p.boat.wordKnown && p.boat.word.driver && *p.boat.word.driver != gClientId) {
        arbiter_Heard(self, now);
        refuse(p, wsi, std::string(kDrivenBy) + sender_text(*p.boat.word.driver));
        return;
    }
    const bool taking = arbiter_Holder(now) != self;
    switch (arbiter_Wish(self, now)) {
    case WishVerdict::heldOff:
        refuse(p, wsi, kLetGoFirst);
        return;
    case WishVerdict::otherDrives:
        refuse(p, wsi, kSomeoneElseDriving);
        return;
    case WishVerdict::handedOff:
        refuse(p, wsi, std::string(kHandedOff) + who_of(p, arbiter_HandedTo(now)));
        return;
    case WishVerdict::drive:
        break;
    }
    p.drive.wishLeft = left;
    p.drive.wishRight = right;
    if (p.drive.endedBy == self) {
        p.drive.endedBy = 0; // pressed again within its second: it never let go of the boat
    }
    if (taking) {
        drive_event(p, who_of(p, self) + " drives");
    }
    tell_changes(p);
    start_drive(p);
}

void handle_release(Pages &p, struct lws *wsi) {
    const PageId self = p.conns[wsi].id;
    const bool asked = arbiter_Asking(self);
    const bool heldOff = arbiter_HeldOff(self);
    if (arbiter_Release(self, now_ns())) {
        drive_ended(p, self, " let go");
        return;
    }
    if (asked) {
        tell_changes(p); // its request ends with it
    }
    // A page let go after a STOP: a wish it sent before it heard of the STOP
    // was refused as it came, and that refusal must not be its last word.
    if (heldOff) {
        send_to(p, wsi, driving_text(p, wsi));
    }
}

// A page that does not have the boat asks for it; the driver's page is told
// by the change of who asks.
void handle_request(Pages &p, struct lws *wsi) {
    const PageId self = p.conns[wsi].id;
    const PageId holder = arbiter_Holder(now_ns());
    const bool already = arbiter_Asking(self);
    cJSON *reply = typed("done");
    switch (arbiter_Request(self, now_ns())) {
    case RequestVerdict::asked:
        cJSON_AddStringToObject(reply, "what",
                                ("asked " + who_of(p, holder) + " for the boat").c_str());
        if (!already) {
            drive_event(p, who_of(p, self) + " asks " + who_of(p, holder) + " for the boat");
        }
        break;
    case RequestVerdict::nobody:
        cJSON_AddStringToObject(reply, "what", "nobody drives: press to drive");
        break;
    case RequestVerdict::driving:
        cJSON_AddStringToObject(reply, "what", "you drive already");
        break;
    case RequestVerdict::tooSoon:
        cJSON_AddStringToObject(reply, "what", "one request every 2 s: asked already");
        break;
    }
    send_to(p, wsi, print_json(reply));
    tell_changes(p);
}

void handle_grant(Pages &p, struct lws *wsi) {
    const PageId self = p.conns[wsi].id;
    const PageId to = arbiter_Requester();
    if (!arbiter_Grant(self, now_ns())) {
        send_to(p, wsi, error_text("nothing to give: you do not drive or nobody asked"));
        return;
    }
    drive_ended(p, self, " gave the boat to " + who_of(p, to));
}

std::string lower(std::string text) {
    for (char &ch : text) {
        ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    }
    return text;
}

// An operator's name: short and printable, so that it can stand in a line of
// every page; outer spaces are left out. Not a word the page says of itself
// ("nobody is driving", "you are driving"), whatever its letters' case.
bool good_name(const cJSON *item, std::string &name) {
    if (!cJSON_IsString(item)) {
        return false;
    }
    std::string text = item->valuestring;
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) {
        return false;
    }
    text = text.substr(first, text.find_last_not_of(' ') - first + 1);
    if (text.size() > kNameMax) {
        return false;
    }
    for (char ch : text) {
        if (ch < 0x20 || ch > 0x7e) {
            return false;
        }
    }
    name = text;
    return true;
}

// Words of the page's own: a page named so would be read as the page speaking.
bool page_word(const std::string &name) {
    const std::string l = lower(name);
    return l == "nobody" || l == "you" || l == "none" || l == "other";
}

// Whether another page of this console goes by name, whatever the letters' case.
bool name_taken(Pages &p, struct lws *self, const std::string &name) {
    const std::string l = lower(name);
    for (const auto &[wsi, c] : p.conns) {
        if (wsi != self && !c.dropping && lower(c.name) == l) {
            return true;
        }
    }
    return false;
}

void handle_name(Pages &p, struct lws *wsi, const cJSON *doc) {
    Conn &c = p.conns[wsi];
    std::string name;
    if (!good_name(cJSON_GetObjectItemCaseSensitive(doc, "name"), name)) {
        send_to(p, wsi,
                error_text("name: 1 to 24 printable characters (letters, digits, "
                           "punctuation, spaces)"));
        return;
    }
    if (page_word(name)) {
        send_to(p, wsi,
                error_text("name: '" + name + "' is a word of the page's own: choose another"));
        return;
    }
    if (name_taken(p, wsi, name)) {
        send_to(p, wsi,
                error_text("name: '" + name + "' is taken by another page: choose another"));
        return;
    }
    c.name = name;
    cJSON *reply = typed("name");
    cJSON_AddStringToObject(reply, "name", name.c_str());
    send_to(p, wsi, print_json(reply));
    const int64_t now = now_ns();
    if (c.id == arbiter_Holder(now) || arbiter_Asking(c.id) || c.id == arbiter_HandedTo(now)) {
        broadcast_driving(p); // the others see the new name
    }
}

// A command of a kind a page may send kCommandsPerSecond of: what is over is
// dropped, the page told, and the history says how many once a second.
bool within_rate(Pages &p, struct lws *wsi, Rate &rate, const std::string &what) {
    if (rate_take(rate, now_ns(), kCommandsPerSecond, kCommandsAtOnce)) {
        return true;
    }
    tell_published(p, wsi, what, "dropped: more than 2 a second");
    return false;
}

void handle_pin(Pages &p, struct lws *wsi, const cJSON *doc) {
    int pin = 0;
    int level = 0;
    if (!whole_in(cJSON_GetObjectItemCaseSensitive(doc, "pin"), 0, 1e9, pin) ||
        !whole_in(cJSON_GetObjectItemCaseSensitive(doc, "level"), 0, 1, level)) {
        send_to(p, wsi,
                error_text("pin: the pin must be a whole number from 0 and the level 0 or 1"));
        return;
    }
    const std::string what = "pin " + std::to_string(pin) + (level ? " high" : " low");
    std::string refusal;
    if (pin == kLeftPwmPin || pin == kRightPwmPin) {
        refusal =
            "pin " + std::to_string(pin) + " is a motor PWM pin: only the controller drives it";
    }
    // Set from here while a motor runs, a direction pin brakes it or, with its
    // pair, shorts the bridge.
    if (pin == kLeftDirPin1 || pin == kLeftDirPin2 || pin == kRightDirPin1 ||
        pin == kRightDirPin2) {
        refusal = "pin " + std::to_string(pin) +
                  " is a motor direction pin: only the controller drives it";
    }
    if (!refusal.empty()) {
        tell_published(p, wsi, what, "refused: " + refusal);
        send_to(p, wsi, error_text(refusal));
        return;
    }
    if (!within_rate(p, wsi, p.conns[wsi].pins, what)) {
        return;
    }
    std::string result;
    bool sent = webconsole_BrokerPublish(wire_Pin(pin, level), &result);
    tell_published(p, wsi, what, result);
    cJSON *reply = typed("done");
    cJSON_AddStringToObject(reply, "what", (sent ? what : "not sent: " + result).c_str());
    send_to(p, wsi, print_json(reply));
    event(p,
          what + " by " + who_of(p, p.conns[wsi].id) + (sent ? "" : " (not sent: " + result + ")"));
}

void handle_report(Pages &p, struct lws *wsi, bool report) {
    Conn &c = p.conns[wsi];
    if (!within_rate(p, wsi, report ? c.reports : c.silences, report ? "report" : "silence")) {
        return;
    }
    std::string result;
    bool sent =
        webconsole_BrokerPublish(wire_Command(report ? kMessageReport : kMessageSilence), &result);
    tell_published(p, wsi, report ? "report" : "silence", result);
    cJSON *reply = typed("done");
    cJSON_AddStringToObject(reply, "what",
                            sent ? (report ? "report asked for" : "reports silenced")
                                 : ("not sent: " + result).c_str());
    send_to(p, wsi, print_json(reply));
    event(p, std::string(report ? "report asked for" : "reports silenced") + " by " +
                 who_of(p, p.conns[wsi].id) + (sent ? "" : " (not sent: " + result + ")"));
    if (sent && p.boat.silenced != !report) {
        p.boat.silenced = !report;
        broadcast(p, "status", status_text(p));
    }
}

// The page's ping, answered at once with what it carried: the page times the
// round trip itself and sees a dead link when no answer comes.
void handle_ping(Pages &p, struct lws *wsi, const cJSON *doc) {
    const cJSON *t = cJSON_GetObjectItemCaseSensitive(doc, "t");
    cJSON *reply = typed("pong");
    if (cJSON_IsNumber(t) && std::isfinite(t->valuedouble)) {
        cJSON_AddNumberToObject(reply, "t", t->valuedouble);
    }
    send_to(p, wsi, print_json(reply));
}

// Whether a JSON text carries a NUL, as it is or in a string (\u0000): the JSON library
// would end the string there, and a name, a password or a type cut short is
// not what the page sent.
bool has_nul(const std::string &text) {
    if (text.find('\0') != std::string::npos) {
        return true;
    }
    bool inString = false;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '"') {
            inString = !inString;
        } else if (inString && text[i] == '\\' && i + 1 < text.size()) {
            if (text.compare(i + 1, 5, "u0000") == 0) {
                return true;
            }
            i++; // the escaped character, a quote among them
        }
    }
    return false;
}

void handle_message(Pages &p, struct lws *wsi, const std::string &text) {
    Conn &c = p.conns[wsi];
    if (has_nul(text)) {
        send_to(p, wsi, error_text("refused: a NUL (\\u0000) in a message"));
        return;
    }
    cJSON *doc = cJSON_ParseWithLength(text.data(), text.size());
    const cJSON *type = cJSON_GetObjectItemCaseSensitive(doc, "type");
    if (!cJSON_IsObject(doc) || !cJSON_IsString(type)) {
        send_to(p, wsi, error_text("not a message: a JSON object with a \"type\" is expected"));
        cJSON_Delete(doc);
        return;
    }
    std::string kind = type->valuestring;
    if (kind == "ping") {
        handle_ping(p, wsi, doc);
    } else if (kind == "login") {
        int waitS = 0;
        LoginVerdict verdict =
            webconsole_Login(wsi, cJSON_GetObjectItemCaseSensitive(doc, "password"), waitS);
        bool ok = verdict == LoginVerdict::ok;
        if (verdict == LoginVerdict::wait) {
            send_to(p, wsi,
                    error_text("too many wrong passwords from here: try again in " +
                               std::to_string(waitS) + " s"));
        } else if (verdict == LoginVerdict::busy) {
            send_to(p, wsi,
                    error_text("too many passwords tried at once: try again in " +
                               std::to_string(waitS) + " s"));
        }
        cJSON *reply = typed("login");
        cJSON_AddBoolToObject(reply, "ok", ok);
        send_to(p, wsi, print_json(reply));
        if (ok && !c.authed) {
            c.authed = true;
            send_to(p, wsi, hello_text(true));
            welcome(p, wsi);
        } else if (!ok) {
            // One guess a connection.
            p.conns[wsi].dropping = true;
            lws_set_timeout(wsi, PENDING_TIMEOUT_USER_OK, 1);
        }
    } else if (!c.authed) {
        send_to(p, wsi, error_text("log in first"));
    } else if (kind == "drive") {
        handle_drive(p, wsi, doc);
    } else if (kind == "stop") {
        handle_stop(p, wsi);
    } else if (kind == "unhold") {
        handle_unhold(p, wsi);
    } else if (kind == "release") {
        handle_release(p, wsi);
    } else if (kind == "request") {
        handle_request(p, wsi);
    } else if (kind == "grant") {
        handle_grant(p, wsi);
    } else if (kind == "name") {
        handle_name(p, wsi, doc);
    } else if (kind == "pin") {
        handle_pin(p, wsi, doc);
    } else if (kind == "report" || kind == "silence") {
        handle_report(p, wsi, kind == "report");
    } else {
        send_to(p, wsi, error_text("unknown message type"));
    }
    cJSON_Delete(doc);
}
// ---- What the broker brings ----------------------------------------------------------

// When a fix was read, as the receiver's UTC time says ("2027-01-03T10:15:30.25Z");
// NaN when it says none.
double fix_time(const cJSON *time) {
    if (!cJSON_IsString(time)) {
        return NAN;
    }
    struct tm t = {};
    const char *rest = strptime(time->valuestring, "%Y-%m-%dT%H:%M:%S", &t);
    if (rest == nullptr) {
        return NAN;
    }
    double fraction = 0;
    if (*rest == '.') {
        fraction = strtod(rest, nullptr);
    }
    return static_cast<double>(timegm(&t)) + fraction;
}

// Metres between two points on the mean Earth sphere (haversine).
double metres_between(double lat1, double lon1, double lat2, double lon2) {
    constexpr double kRadius = 6371008.8;
    constexpr double kRad = M_PI / 180;
    const double dLat = (lat2 - lat1) * kRad;
    const double dLon = (lon2 - lon1) * kRad;
    const double h =
        std::sin(dLat / 2) * std::sin(dLat / 2) +
        std::cos(lat1 * kRad) * std::cos(lat2 * kRad) * std::sin(dLon / 2) * std::sin(dLon / 2);
    return 2 * kRadius * std::asin(std::min(1.0, std::sqrt(h)));
}

// Fixes a moment apart are judged as if this far apart: a burst from the
// broker brings readings of several seconds at once.
constexpr double kShortestLegS = 0.2;

// A point of the track, read at readS (the receiver's UTC seconds when isoS
// is not NaN, else CLOCK_MONOTONIC seconds less the reading's age). A way
// to it faster than kTrackMaxKnots from the point before is a jump.
void add_point(Pages &p, double latitude, double longitude, double isoS, double readS) {
    if (!p.boat.track.empty() && p.boat.track.back().latitude == latitude &&
        p.boat.track.back().longitude == longitude) {
        return;
    }
    if (p.boat.track.size() >= kMaxTrack) {
        p.boat.track.erase(p.boat.track.begin(), p.boat.track.begin() + kMaxTrack / 10);
    }
    bool gap = false;
    if (!p.boat.track.empty()) {
        const TrackPoint &before = p.boat.track.back();
        const bool iso = !std::isnan(isoS) && !std::isnan(before.isoS);
        const double legS = std::max(kShortestLegS, iso ? isoS - before.isoS : readS - before.atS);
        const double metres =
            metres_between(before.latitude, before.longitude, latitude, longitude);
        gap = metres / legS > kTrackMaxKnots * kMetresPerSecondPerKnot;
    }
    p.boat.track.push_back({latitude, longitude, gap, readS, isoS});
    cJSON *doc = typed("point");
    cJSON_AddNumberToObject(doc, "latitude", latitude);
    cJSON_AddNumberToObject(doc, "longitude", longitude);
    if (gap) {
        cJSON_AddBoolToObject(doc, "gap", true);
    }
    broadcast(p, "point", print_json(doc));
}

void heard_report(Pages &p, const Report &report, int64_t ns) {
    cJSON *out = typed("report");
    cJSON_AddStringToObject(out, "ip", report.ip.c_str());
    cJSON_AddStringToObject(out, "ID", report.id.c_str());
    cJSON_AddStringToObject(out, "N", report.north.c_str());
    cJSON_AddStringToObject(out, "E", report.east.c_str());
    cJSON_AddBoolToObject(out, "connectfail", report.connectfail);
    p.boat.lastReport = print_json(out);
    p.boat.lastReportNs = ns;
    broadcast(p, "report", with_age(p.boat.lastReport, ns));
    if (p.boat.silent || p.boat.silenced) {
        const bool was = p.boat.silent;
        p.boat.silent = false;
        p.boat.silenced = false;
        broadcast(p, "status", status_text(p));
        if (was) {
            event(p, "the boat reports again");
        }
    }
    double latitude = 0;
    double longitude = 0;
    if (!p.boat.positionSeen && nmea_Degrees(report.north.c_str(), 90, latitude) &&
        nmea_Degrees(report.east.c_str(), 180, longitude)) {
        add_point(p, latitude, longitude, NAN, static_cast<double>(ns) / 1e9);
    }
}

// A retained position may be days old and its "age_s" says how old it was when
// published, not now: the page is told so. One without a fix is shown, not drawn.
void heard_position(Pages &p, const std::string &payload, bool retained, int64_t ns) {
    cJSON *doc = cJSON_ParseWithLength(payload.data(), payload.size());
    const cJSON *lat = cJSON_GetObjectItemCaseSensitive(doc, "latitude");
    const cJSON *lon = cJSON_GetObjectItemCaseSensitive(doc, "longitude");
    if (!cJSON_IsObject(doc) || !cJSON_IsNumber(lat) || !cJSON_IsNumber(lon) ||
        std::fabs(lat->valuedouble) > 90 || std::fabs(lon->valuedouble) > 180) {
        cJSON_Delete(doc);
        return;
    }
    cJSON *out = typed("position");
    for (const char *name :
         {"latitude", "longitude", "fix", "time", "speed_knots", "course_deg", "age_s"}) {
        const cJSON *item = cJSON_GetObjectItemCaseSensitive(doc, name);
        if (item != nullptr) {
            cJSON_AddItemToObject(out, name, cJSON_Duplicate(item, true));
        }
    }
    if (retained) {
        cJSON_AddBoolToObject(out, "retained", true);
    }
    double latitude = lat->valuedouble;
    double longitude = lon->valuedouble;
    const bool fix = !cJSON_IsFalse(cJSON_GetObjectItemCaseSensitive(doc, "fix"));
    const double isoS = fix_time(cJSON_GetObjectItemCaseSensitive(doc, "time"));
    const cJSON *age = cJSON_GetObjectItemCaseSensitive(doc, "age_s");
    const double readS =
        static_cast<double>(ns) / 1e9 -
        (cJSON_IsNumber(age) && std::isfinite(age->valuedouble) && age->valuedouble > 0
             ? age->valuedouble
             : 0);
    cJSON_Delete(doc);
    p.boat.lastPosition = print_json(out);
    p.boat.lastPositionNs = ns;
    p.boat.positionSeen = true;
    broadcast(p, "position", with_age(p.boat.lastPosition, ns));
    if (fix) {
        add_point(p, latitude, longitude, isoS, readS);
    }
}

// The boat's word. Not retained by the boat: one the broker kept is not the
// boat speaking now. A hold from anyone is a STOP for every page here.
void heard_word(Pages &p, const std::string &payload, bool retained, int64_t ns) {
    BoatWord word;
    if (retained || !wire_ReadWord(payload.data(), payload.size(), word)) {
        return;
    }
    const bool wasHeld = p.boat.wordKnown && p.boat.word.held;
    const std::optional<std::string> wasBy = p.boat.wordKnown ? p.boat.word.held_by : std::nullopt;
    p.boat.word = word;
    p.boat.wordKnown = true;
    p.boat.wordNs = ns;
    if (p.boat.noWord) {
        p.boat.noWord = false;
        broadcast(p, "status", status_text(p));
    }
    const int64_t wallMs = now_ns(CLOCK_REALTIME) / 1000000;
    if (word.held && (!wasHeld || word.held_by != wasBy)) {
        const bool ours = word.held_by && *word.held_by == gClientId;
        p.hold.heldAtMs = ours && p.hold.stopped ? p.hold.stopMs : wallMs;
        p.hold.heldWho = ours && p.hold.stopped ? p.hold.stopWho
                         : ours                 ? std::string("this console")
                         : word.held_by         ? sender_text(*word.held_by)
                                                : std::string("the boat at its start");
        p.hold.stopped = false;
        if (!ours) {
            // Every page that held a control lets go before it counts again.
            arbiter_Stop(now_ns());
            p.drive.endedBy = 0;
            stop_motors(p, false);
        }
        drive_event(p, "STOPPED by " + p.hold.heldWho + ": the boat holds its motors at 0");
        end_held_drive(p);
        tell_changes(p);
    } else if (!word.held && wasHeld) {
        drive_event(p, "released by " +
                           (p.hold.released ? p.hold.releaseWho : std::string("another sender")) +
                           ": the boat obeys drive commands again");
        p.hold.released = false;
    }
    const PageId driver = arbiter_Driver();
    if (driver != 0 && word.driver && *word.driver != gClientId) {
        refuse(p, wsi_of(p, driver), std::string(kDrivenBy) + sender_text(*word.driver));
        stop_driver(p, (" stopped driving: the boat takes " + sender_text(*word.driver) +
                        "'s drive commands")
                           .c_str());
    }
    broadcast_motors(p);
}

} // namespace

void webconsole_PagesHeard() {
    Pages &p = gPages;
    for (const Heard &h : webconsole_BrokerHeard()) {
        Report report;
        if (h.kind != Heard::message) {
            const bool up = h.kind == Heard::connected;
            if (up == p.boat.brokerUp) {
                continue;
            }
            p.boat.brokerUp = up;
            if (up) {
                // The boat has a report cycle and its grace from now to be heard.
                p.boat.brokerUpNs = h.ns;
            } else if (arbiter_Driver() != 0) {
                refuse(p, wsi_of(p, arbiter_Driver()), kNoBroker);
                stop_driver(p, " stopped driving: the broker went away");
            }
            // Not known without the broker: what the boat said before the
            // loss is no word of now, and the retained one comes again with
            // the subscription.
            p.boat.silent = false;
            p.boat.lastStatus.clear();
            p.boat.wordKnown = false;
            broadcast(p, "status", status_text(p));
            broadcast_motors(p);
            event(p, up ? "broker connected" : "broker lost");
            broadcast(p, "broker", broker_text(p));
        } else if (!gMotorsTopic.empty() && h.topic == gMotorsTopic) {
            heard_word(p, h.payload, h.retained, h.ns);
        } else if (!gStatusTopic.empty() && h.topic == gStatusTopic) {
            if (h.payload == "online" || h.payload == "offline") {
                p.boat.lastStatus = h.payload;
                broadcast(p, "status", status_text(p));
            }
        } else if (!gPositionTopic.empty() && h.topic == gPositionTopic) {
            heard_position(p, h.payload, h.retained, h.ns);
        } else if (h.topic == gReportTopic && !h.retained &&
                   // Anything else is a command, ours or another operator's.
                   wire_ReadReport(h.payload.data(), h.payload.size(), report)) {
            heard_report(p, report, h.ns);
        }
    }
}

namespace {

// What each page sent beyond its rates in the last second, one line a kind.
void note_dropped(Pages &p) {
    struct Kind {
        Rate Conn::*rate;
        const char *one;
        const char *many;
        const char *most;
    };
    static const Kind kKinds[] = {
        {&Conn::wishes, "drive wish", "drive wishes", "20"},
        {&Conn::pins, "pin command", "pin commands", "2"},
        {&Conn::reports, "report request", "report requests", "2"},
        {&Conn::silences, "silence", "silences", "2"},
    };
    for (auto &[wsi, c] : p.conns) {
        for (const Kind &k : kKinds) {
            Rate &r = c.*k.rate;
            if (r.dropped > 0 && c.ws && c.authed) {
                event(p, std::to_string(r.dropped) + " " + (r.dropped == 1 ? k.one : k.many) +
                             " from " + who_of(p, c.id) + " dropped: more than " + k.most +
                             " a second");
                r.dropped = 0;
            }
        }
    }
}

// Once a second: a page whose socket has taken nothing for kStallNs while
// messages wait for it is gone or stuck, and holds its queue for nothing. The
// rest of a message the socket took only in part waits in the library, which
// asks for nothing more until the socket has taken it: that is waiting too.
void on_sweep_timer(lws_sorted_usec_list_t *);

void sweep(Pages &p) {
    const int64_t now = now_ns();
    std::vector<struct lws *> stalled;
    for (auto &[wsi, c] : p.conns) {
        const bool waiting = !c.out.empty() || c.trackDue || lws_partial_buffered(wsi) != 0;
        if (c.ws && !c.dropping && waiting && now - c.takenNs > kStallNs) {
            stalled.push_back(wsi);
        }
    }
    for (struct lws *wsi : stalled) {
        drop_conn(p, wsi, "has taken nothing for 5 s");
    }
    note_dropped(p);
    const bool silent =
        p.boat.brokerUp && now - std::max(p.boat.lastReportNs, p.boat.brokerUpNs) >= kSilentNs;
    if (silent != p.boat.silent) {
        p.boat.silent = silent;
        if (silent) {
            event(p, p.boat.silenced ? "the boat is silent: its reports were silenced"
                                     : "the boat is silent: no report for 7 s");
        }
        broadcast(p, "status", status_text(p));
    }
    // A hand-off that was not taken in time ends.
    tell_changes(p);
    lws_sul_schedule(p.context, 0, &p.sweepTimer, on_sweep_timer, kSweepUs);
}

void on_sweep_timer(lws_sorted_usec_list_t *) {
    sweep(gPages);
}

void on_drive_timer(lws_sorted_usec_list_t *) {
    drive_tick(gPages);
}

} // namespace

void webconsole_PagesStart(struct lws_context *context) {
    Pages &p = gPages;
    p.context = context;
    lws_sul_schedule(p.context, 0, &p.sweepTimer, on_sweep_timer, kSweepUs);
}

void webconsole_PageOpened(struct lws *wsi) {
    Pages &p = gPages;
    Conn &c = p.conns[wsi];
    c.ws = true;
    c.authed = gWebConsolePassword.empty();
    c.id = ++p.lastId;
    p.byId[c.id] = wsi;
    char address[64] = "";
    lws_get_peer_simple(wsi, address, sizeof address);
    c.address = address[0] != '\0' ? address : "a page";
    send_to(p, wsi, hello_text(c.authed));
    if (c.authed) {
        welcome(p, wsi);
    }
}

bool webconsole_PageListens(struct lws *wsi) {
    Pages &p = gPages;
    auto it = p.conns.find(wsi);
    return it != p.conns.end() && !it->second.dropping;
}

bool webconsole_PageTake(struct lws *wsi, const char *in, size_t len, bool last) {
    Pages &p = gPages;
    auto it = p.conns.find(wsi);
    if (it == p.conns.end()) {
        return true; // no page of ours: nothing it says is taken
    }
    Conn &c = it->second;
    if (c.rx.size() + len > kPageMessageMax) {
        return false;
    }
    c.rx.append(in, len);
    if (last) {
        std::string text;
        text.swap(c.rx);
        handle_message(p, wsi, text);
    }
    return true;
}

bool webconsole_PageNext(struct lws *wsi, std::string &text, bool &more) {
    Pages &p = gPages;
    auto it = p.conns.find(wsi);
    if (it == p.conns.end()) {
        return false;
    }
    Conn &c = it->second;
    c.takenNs = now_ns();
    if (c.out.empty() && c.trackDue) {
        // The page has caught up: the points it missed, as the whole track.
        c.trackDue = false;
        text = track_text(p);
        more = false;
        return true;
    }
    if (c.out.empty()) {
        return false;
    }
    text = std::move(c.out.front().text);
    c.out.pop_front();
    c.outBytes -= text.size();
    more = !c.out.empty() || c.trackDue;
    return true;
}

void webconsole_PageClosed(struct lws *wsi) {
    Pages &p = gPages;
    auto it = p.conns.find(wsi);
    if (it == p.conns.end()) {
        return;
    }
    Conn &c = it->second;
    c.dropping = true; // nothing more for it
    const PageId id = c.id;
    if (id != 0 && arbiter_Closed(id, now_ns())) {
        drive_ended(p, id, "'s page closed or lost its link");
    }
    tell_changes(p);
    p.byId.erase(id);
    p.conns.erase(wsi);
}

void webconsole_PagesStop() {
    Pages &p = gPages;
    lws_sul_cancel(&p.sweepTimer);
    lws_sul_cancel(&p.leaseTimer);
    stop_driver(p, " stopped driving: the console stops");
}

void webconsole_PagesFinish() {
    Pages &p = gPages;
    p.conns.clear();
    p.byId.clear();
    arbiter_Reset();
    p.drive = Drive{};
    p.boat = Boat{};
    p.hold = Hold{};
    p.history.clear();
    p.driveHistory.clear();
    p.eventCount = 0;
}
