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
constexpr size_t kHistoryMax = 40; // events kept for the pages
constexpr size_t kNameMax = 24;    // bytes of an operator's name

// What a page is sent: the boat's state, of which only the newest of each kind
// matters, or an answer and a change of who drives, each of which it must see.
struct Queued {
    std::string kind; // the state's "type"; empty: an answer, never replaced
    std::string text;
};

struct Conn {
    bool ws = false;
    bool authed = false;
    PageId id = 0;          // the arbiter's number for this page
    std::string name;       // the operator's name as the page gave it; empty: none
    std::string address;    // the peer's address, shown when there is no name
    std::string rx;         // the message being assembled from fragments
    std::deque<Queued> out; // texts waiting for the socket to take them
    size_t outBytes = 0;
    bool trackDue = false; // points were left out: the whole track goes instead
    int64_t takenNs = 0;   // CLOCK_MONOTONIC of the socket's last take, or of the first wait
    bool dropping = false; // told to close; nothing more is queued
};

// The last events, oldest first: who drove and stopped, pins, reports,
// hand-offs, the broker's and a driver's link. Page loads are none: a flood
// of them must not push out what an operator needs to read.
struct Event {
    int64_t atMs; // wall clock, for the page's time of day
    std::string text;
};

// The drive as the pages have it.
struct Drive {
    int wishLeft = 0; // the driver's last wish
    int wishRight = 0;
    bool publishing = false; // drive commands going out every 50 ms
    // Who drives, asks and was handed the boat as the pages were last told.
    PageId toldDriver = 0;
    PageId toldRequester = 0;
    PageId toldHanded = 0;
};

// The last things heard of the boat and its broker, for pages that open later.
struct Boat {
    std::string lastReport;   // the report's JSON for the page, without its age
    int64_t lastReportNs = 0; // CLOCK_MONOTONIC of its arrival
    std::string lastStatus;   // "online", "offline" or empty
    std::string lastPosition;
    int64_t lastPositionNs = 0;
    bool positionSeen = false; // the position topic spoke: N/E no longer feed the track
    std::vector<std::pair<double, double>> track;
    bool brokerUp = false;
    int64_t brokerUpNs = 0; // CLOCK_MONOTONIC of the broker's last connect
    bool silent = false;    // no report for kSilentNs while the broker is there
    bool silenced = false;  // a silence went out from here and no report came since
};

// The console's pages, on the service thread.
struct Pages {
    struct lws_context *context = nullptr; // whose service runs the timers
    std::map<struct lws *, Conn> conns;
    std::map<PageId, struct lws *> byId;
    PageId lastId = 0;
    Drive drive;
    Boat boat;
    std::deque<Event> history;
    lws_sorted_usec_list_t driveTimer{};
    lws_sorted_usec_list_t sweepTimer{};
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

// How the other operators know a page: the name its operator gave, or else its address.
std::string who_of(Pages &p, PageId id) {
    struct lws *wsi = wsi_of(p, id);
    if (wsi == nullptr) {
        return "a page gone";
    }
    const Conn &c = p.conns[wsi];
    return c.name.empty() ? c.address : c.name;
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
    cJSON *doc = typed("driving");
    add_whose(p, doc, "who", arbiter_Driver(), self);
    add_whose(p, doc, "request", arbiter_Requester(), self);
    add_whose(p, doc, "handed", arbiter_HandedTo(now_ns()), self);
    return print_json(doc);
}

void broadcast_driving(Pages &p) {
    p.drive.toldDriver = arbiter_Driver();
    p.drive.toldRequester = arbiter_Requester();
    p.drive.toldHanded = arbiter_HandedTo(now_ns());
    for (struct lws *wsi : pages(p)) {
        send_to(p, wsi, driving_text(p, wsi));
    }
}

// Tells the pages who drives, asks and was handed the boat when that changed.
void tell_changes(Pages &p) {
    if (p.drive.toldDriver != arbiter_Driver() || p.drive.toldRequester != arbiter_Requester() ||
        p.drive.toldHanded != arbiter_HandedTo(now_ns())) {
        broadcast_driving(p);
    }
}

std::string history_text(Pages &p) {
    cJSON *doc = typed("history");
    cJSON *events = cJSON_AddArrayToObject(doc, "events");
    for (const Event &e : p.history) {
        cJSON *item = cJSON_CreateObject();
        cJSON_AddNumberToObject(item, "at", static_cast<double>(e.atMs));
        cJSON_AddStringToObject(item, "text", e.text.c_str());
        cJSON_AddItemToArray(events, item);
    }
    return print_json(doc);
}

// An event for every page's history; past kHistoryMax the oldest goes. The
// whole history goes each time, as a state: a burst of events costs a slow
// page nothing but the histories it had no time to see.
void event(Pages &p, const std::string &text) {
    if (p.history.size() >= kHistoryMax) {
        p.history.pop_front();
    }
    p.history.push_back({now_ns(CLOCK_REALTIME) / 1000000, text});
    broadcast(p, "history", history_text(p));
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
    if (p.boat.lastStatus.empty()) {
        cJSON_AddNullToObject(doc, "status");
    } else {
        cJSON_AddStringToObject(doc, "status", p.boat.lastStatus.c_str());
    }
    cJSON_AddBoolToObject(doc, "silent", p.boat.silent);
    cJSON_AddBoolToObject(doc, "silenced", p.boat.silenced);
    return print_json(doc);
}

std::string track_text(Pages &p) {
    cJSON *doc = typed("track");
    cJSON *points = cJSON_AddArrayToObject(doc, "points");
    for (const auto &[latitude, longitude] : p.boat.track) {
        cJSON *p = cJSON_CreateArray();
        cJSON_AddItemToArray(p, cJSON_CreateNumber(latitude));
        cJSON_AddItemToArray(p, cJSON_CreateNumber(longitude));
        cJSON_AddItemToArray(points, p);
    }
    return print_json(doc);
}

// Everything a page needs to show the boat as it is now.
void welcome(Pages &p, struct lws *wsi) {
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

// Drive commands stop going out. With always, or while they were going out,
// one stop command cuts the motors now instead of at the end of the dead-man
// window; what became of it, or empty when none was needed.
std::string stop_motors(Pages &p, bool always) {
    std::string result;
    if (always || p.drive.publishing) {
        webconsole_BrokerPublish(wire_Drive(0, 0), &result);
    }
    p.drive.publishing = false;
    lws_sul_cancel(&p.driveTimer);
    return result;
}

// The arbiter has ended the drive of was: the motors are stopped, the driver's
// page told what became of that, the event kept and the pages told.
void drive_ended(Pages &p, PageId was, const std::string &why) {
    const std::string result = stop_motors(p, false);
    if (!result.empty()) {
        tell_published(p, wsi_of(p, was), "drive stop", result);
    }
    std::string text = who_of(p, was) + why;
    const PageId handed = arbiter_HandedTo(now_ns());
    if (handed != 0 && handed != p.drive.toldHanded) {
        text += "; the boat is handed to " + who_of(p, handed);
    }
    event(p, text);
    tell_changes(p);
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

void on_drive_timer(lws_sorted_usec_list_t *);

void drive_tick(Pages &p) {
    const PageId driver = arbiter_Driver();
    if (driver == 0) {
        p.drive.publishing = false;
        return;
    }
    if (arbiter_Tick(now_ns())) {
        lwsl_notice("boat-console: the driver's page went quiet; not driving\n");
        drive_ended(p, driver, "'s page went quiet");
        return;
    }
    std::string result;
    if (!webconsole_BrokerPublish(wire_Drive(p.drive.wishLeft, p.drive.wishRight), &result)) {
        // The driver must not believe the boat obeys.
        struct lws *wsi = wsi_of(p, driver);
        tell_published(p, wsi, "drive", result);
        refuse(p, wsi, result == kNoBroker ? std::string(kNoBroker) : result);
        arbiter_End(now_ns());
        drive_ended(p, driver, " stopped driving: the drive command was not sent (" + result + ")");
        return;
    }
    if (!p.drive.publishing) {
        tell_published(p, wsi_of(p, driver), "drive start", result);
    }
    p.drive.publishing = true;
    lws_sul_schedule(p.context, 0, &p.driveTimer, on_drive_timer, kDrivePeriodUs);
}

// STOP, from any page: the boat stops whoever drives it, and every page that
// was holding a control (its wish still fresh) is held off until it lets go,
// so an old wish still coming does not start the motors again.
void handle_stop(Pages &p, struct lws *wsi) {
    const PageId self = p.conns[wsi].id;
    const PageId was = arbiter_Driver();
    arbiter_Stop(now_ns());
    for (struct lws *other : pages(p)) {
        cJSON *doc = typed("stopped");
        cJSON_AddStringToObject(doc, "by", other == wsi ? "you" : "other");
        cJSON_AddStringToObject(doc, "by_name", who_of(p, self).c_str());
        send_to(p, other, print_json(doc));
    }
    const std::string result = stop_motors(p, true);
    tell_published(p, wsi, "stop", result);
    cJSON *reply = typed("done");
    cJSON_AddStringToObject(reply, "what",
                            result == "sent" ? "stop sent" : ("not sent: " + result).c_str());
    send_to(p, wsi, print_json(reply));
    event(p, "STOP by " + who_of(p, self) +
                 (was != 0 && was != self ? " while " + who_of(p, was) + " drove" : std::string()) +
                 (result == "sent" ? "" : " (not sent: " + result + ")"));
    tell_changes(p);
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
    const PageId self = p.conns[wsi].id;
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
    if (!p.boat.brokerUp) {
        arbiter_Heard(self, now);
        refuse(p, wsi, arbiter_HeldOff(self) ? kLetGoFirst : kNoBroker);
        return;
    }
    const bool taking = arbiter_Driver() != self;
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
    if (taking) {
        event(p, who_of(p, self) + " drives");
        tell_changes(p);
    }
    if (!p.drive.publishing) {
        drive_tick(p);
    }
}

void handle_release(Pages &p, struct lws *wsi) {
    const PageId self = p.conns[wsi].id;
    if (arbiter_Release(self, now_ns())) {
        drive_ended(p, self, " let go");
    }
}

// A page that does not drive asks for the boat; the driver's page is told by
// the change of who asks.
void handle_request(Pages &p, struct lws *wsi) {
    const PageId self = p.conns[wsi].id;
    const PageId driver = arbiter_Driver();
    cJSON *reply = typed("done");
    switch (arbiter_Request(self, now_ns())) {
    case RequestVerdict::asked:
        cJSON_AddStringToObject(reply, "what",
                                ("asked " + who_of(p, driver) + " for the boat").c_str());
        event(p, who_of(p, self) + " asks " + who_of(p, driver) + " for the boat");
        break;
    case RequestVerdict::nobody:
        cJSON_AddStringToObject(reply, "what", "nobody drives: press to drive");
        break;
    case RequestVerdict::driving:
        cJSON_AddStringToObject(reply, "what", "you drive already");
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

// An operator's name: short and printable, so that it can stand in a line of
// every page; outer spaces are left out.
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

void handle_name(Pages &p, struct lws *wsi, const cJSON *doc) {
    Conn &c = p.conns[wsi];
    std::string name;
    if (!good_name(cJSON_GetObjectItemCaseSensitive(doc, "name"), name)) {
        send_to(p, wsi,
                error_text("name: 1 to 24 printable characters (letters, digits, "
                           "punctuation, spaces)"));
        return;
    }
    c.name = name;
    cJSON *reply = typed("name");
    cJSON_AddStringToObject(reply, "name", name.c_str());
    send_to(p, wsi, print_json(reply));
    const int64_t now = now_ns();
    if (c.id == arbiter_Driver() || c.id == arbiter_Requester() || c.id == arbiter_HandedTo(now)) {
        broadcast_driving(p); // the others see the new name
    }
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

void handle_message(Pages &p, struct lws *wsi, const std::string &text) {
    Conn &c = p.conns[wsi];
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

void add_point(Pages &p, double latitude, double longitude) {
    if (!p.boat.track.empty() && p.boat.track.back().first == latitude &&
        p.boat.track.back().second == longitude) {
        return;
    }
    if (p.boat.track.size() >= kMaxTrack) {
        p.boat.track.erase(p.boat.track.begin(), p.boat.track.begin() + kMaxTrack / 10);
    }
    p.boat.track.emplace_back(latitude, longitude);
    cJSON *doc = typed("point");
    cJSON_AddNumberToObject(doc, "latitude", latitude);
    cJSON_AddNumberToObject(doc, "longitude", longitude);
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
        add_point(p, latitude, longitude);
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
    cJSON_Delete(doc);
    p.boat.lastPosition = print_json(out);
    p.boat.lastPositionNs = ns;
    p.boat.positionSeen = true;
    broadcast(p, "position", with_age(p.boat.lastPosition, ns));
    if (fix) {
        add_point(p, latitude, longitude);
    }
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
            if (p.boat.silent) {
                p.boat.silent = false; // not known without the broker
                broadcast(p, "status", status_text(p));
            }
            event(p, up ? "broker connected" : "broker lost");
            broadcast(p, "broker", broker_text(p));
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
    stop_driver(p, " stopped driving: the console stops");
}

void webconsole_PagesFinish() {
    Pages &p = gPages;
    p.conns.clear();
    p.byId.clear();
    arbiter_Reset();
    p.drive = Drive{};
    p.boat = Boat{};
    p.history.clear();
}
