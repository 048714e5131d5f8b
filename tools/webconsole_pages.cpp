// boat-console's page side. See webconsole_pages.h.
#include "webconsole_pages.h"

#include "boat.h"
#include "broker_settings.h"
#include "clock.h"
#include "nmea.h"
#include "webconsole_broker.h"
#include "webconsole_login.h"
#include "webconsole_settings.h"
#include "wire.h"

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

constexpr int64_t kDrivePeriodUs = 100000; // half the controller's 200 ms dead-man window
constexpr int64_t kWishLifeNs = 250000000; // a wish older than this is not obeyed
constexpr size_t kMaxQueuedBytes = 1 << 20;
constexpr size_t kMaxQueued = 512;       // answers waiting for a page that does not read
constexpr size_t kPointsQueued = 64;     // past this many waiting, a page is sent the track instead
constexpr int64_t kStallNs = 5000000000; // a page that takes nothing this long is dropped
constexpr int64_t kSweepUs = 1000000;
constexpr size_t kMaxTrack = 5000; // points kept for pages that open later

// What a page is sent: the boat's state, of which only the newest of each kind
// matters, or an answer and a change of who drives, each of which it must see.
struct Queued {
    std::string kind; // the state's "type"; empty: an answer, never replaced
    std::string text;
};

struct Conn {
    bool ws = false;
    bool authed = false;
    std::string rx;         // the message being assembled from fragments
    std::deque<Queued> out; // texts waiting for the socket to take them
    size_t outBytes = 0;
    bool trackDue = false; // points were left out: the whole track goes instead
    int64_t takenNs = 0;   // CLOCK_MONOTONIC of the socket's last take, or of the first wait
    int64_t wishNs = -kWishLifeNs; // CLOCK_MONOTONIC of this page's last drive message
    bool heldOff = false;          // stopped while holding: its drives wait until it lets go
    bool dropping = false;         // told to close; nothing more is queued
};

struct lws_context *gContext; // for the drive timer
std::map<struct lws *, Conn> gConns;
struct lws *gDriver; // the connection that drives, nullptr: nobody
int gWishLeft;       // the driver's last wish
int gWishRight;
int64_t gWishNs;  // CLOCK_MONOTONIC of the driver's last wish
bool gPublishing; // drive commands going out every 100 ms
lws_sorted_usec_list_t gDriveTimer;
lws_sorted_usec_list_t gSweepTimer;

// Last things heard, for pages that open later.
std::string gLastReport; // the report's JSON for the page, without its age
int64_t gLastReportNs;   // CLOCK_MONOTONIC of its arrival
std::string gLastStatus; // "online", "offline" or empty
std::string gLastPosition;
int64_t gLastPositionNs;
bool gPositionSeen; // the position topic spoke: N/E no longer feed the track
std::vector<std::pair<double, double>> gTrack;
bool gBrokerUp;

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

void end_driving();

void close_conn(struct lws *wsi) {
    Conn &c = gConns[wsi];
    c.dropping = true;
    c.out.clear();
    c.outBytes = 0;
    c.trackDue = false;
    lws_set_timeout(wsi, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_ASYNC);
}

void drop_conn(struct lws *wsi, const char *why) {
    lwsl_warn("boat-console: dropping a page that %s\n", why);
    close_conn(wsi);
    if (wsi == gDriver) {
        end_driving();
    }
}

// The boat's state (kind not empty) replaces what of that kind still waits, so
// a burst from the broker costs a slow page nothing but the states it had no
// time to see; a point that would wait behind many is left out, and the page
// gets the whole track once it has caught up. Answers are never left out: a
// page that lets them pile up does not read, and is dropped.
void queue_to(struct lws *wsi, const std::string &kind, const std::string &text) {
    auto it = gConns.find(wsi);
    if (it == gConns.end() || !it->second.ws || it->second.dropping) {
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
        drop_conn(wsi, "does not read");
        return;
    }
    c.out.push_back({kind, text});
    c.outBytes += text.size();
    lws_callback_on_writable(wsi);
}

void send_to(struct lws *wsi, const std::string &text) {
    queue_to(wsi, "", text);
}

// The boat's state of that kind, to every page.
void broadcast(const std::string &kind, const std::string &text) {
    std::vector<struct lws *> to;
    for (auto &[wsi, c] : gConns) {
        if (c.ws && c.authed) {
            to.push_back(wsi);
        }
    }
    for (struct lws *wsi : to) {
        queue_to(wsi, kind, text);
    }
}

std::string driving_text(struct lws *wsi) {
    cJSON *doc = typed("driving");
    cJSON_AddStringToObject(doc, "who",
                            gDriver == nullptr ? "none"
                            : gDriver == wsi   ? "you"
                                               : "other");
    return print_json(doc);
}

void broadcast_driving() {
    std::vector<struct lws *> to;
    for (auto &[wsi, c] : gConns) {
        if (c.ws && c.authed) {
            to.push_back(wsi);
        }
    }
    for (struct lws *wsi : to) {
        send_to(wsi, driving_text(wsi));
    }
}

std::string broker_text() {
    cJSON *doc = typed("broker");
    cJSON_AddBoolToObject(doc, "connected", gBrokerUp);
    cJSON_AddStringToObject(doc, "host", gBrokerHost.c_str());
    cJSON_AddNumberToObject(doc, "port", gBrokerPort);
    return print_json(doc);
}

std::string status_text() {
    cJSON *doc = typed("status");
    if (gLastStatus.empty()) {
        cJSON_AddNullToObject(doc, "status");
    } else {
        cJSON_AddStringToObject(doc, "status", gLastStatus.c_str());
    }
    return print_json(doc);
}

std::string track_text() {
    cJSON *doc = typed("track");
    cJSON *points = cJSON_AddArrayToObject(doc, "points");
    for (const auto &[latitude, longitude] : gTrack) {
        cJSON *p = cJSON_CreateArray();
        cJSON_AddItemToArray(p, cJSON_CreateNumber(latitude));
        cJSON_AddItemToArray(p, cJSON_CreateNumber(longitude));
        cJSON_AddItemToArray(points, p);
    }
    return print_json(doc);
}

// Everything a page needs to show the boat as it is now.
void welcome(struct lws *wsi) {
    queue_to(wsi, "broker", broker_text());
    queue_to(wsi, "status", status_text());
    queue_to(wsi, "track", track_text());
    if (!gLastReport.empty()) {
        queue_to(wsi, "report", with_age(gLastReport, gLastReportNs));
    }
    if (!gLastPosition.empty()) {
        queue_to(wsi, "position", with_age(gLastPosition, gLastPositionNs));
    }
    send_to(wsi, driving_text(wsi));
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

void refuse(struct lws *wsi, const char *reason) {
    cJSON *reply = typed("refused");
    cJSON_AddStringToObject(reply, "reason", reason);
    send_to(wsi, print_json(reply));
}

// Nobody drives any more. With stop, or while drive commands were going out,
// one stop command cuts the motors now instead of at the end of the dead-man
// window; false when it could not go out.
bool finish_driving(bool stop) {
    bool was = gDriver != nullptr;
    bool sent = true;
    if (stop || gPublishing) {
        sent = webconsole_BrokerPublish(wire_Drive(0, 0));
    }
    gPublishing = false;
    gDriver = nullptr;
    lws_sul_cancel(&gDriveTimer);
    if (was) {
        broadcast_driving();
    }
    return sent;
}

// The driver lets go, goes quiet or leaves.
void end_driving() {
    finish_driving(false);
}

void drive_tick(lws_sorted_usec_list_t *) {
    if (gDriver == nullptr) {
        gPublishing = false;
        return;
    }
    if (now_ns() - gWishNs >= kWishLifeNs) {
        lwsl_notice("boat-console: the driver's page went quiet; not driving\n");
        end_driving();
        return;
    }
    if (!webconsole_BrokerPublish(wire_Drive(gWishLeft, gWishRight))) {
        // The driver must not believe the boat obeys.
        refuse(gDriver, kNoBroker);
        end_driving();
        return;
    }
    gPublishing = true;
    lws_sul_schedule(gContext, 0, &gDriveTimer, drive_tick, kDrivePeriodUs);
}

// STOP, from any page: the boat stops whoever drives it, and every page that
// was holding a control (its wish still fresh) is held off until it lets go,
// so an old wish still coming does not start the motors again.
void handle_stop(struct lws *wsi) {
    const int64_t now = now_ns();
    for (auto &[other, c] : gConns) {
        if (c.ws && c.authed && now - c.wishNs < kWishLifeNs) {
            c.heldOff = true;
        }
    }
    std::vector<struct lws *> to;
    for (auto &[other, c] : gConns) {
        if (c.ws && c.authed) {
            to.push_back(other);
        }
    }
    for (struct lws *other : to) {
        cJSON *doc = typed("stopped");
        cJSON_AddStringToObject(doc, "by", other == wsi ? "you" : "other");
        send_to(other, print_json(doc));
    }
    bool sent = finish_driving(true);
    cJSON *reply = typed("done");
    cJSON_AddStringToObject(reply, "what", sent ? "stop sent" : "not sent: no broker");
    send_to(wsi, print_json(reply));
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

void handle_drive(struct lws *wsi, const cJSON *doc) {
    int left = 0;
    int right = 0;
    if (!whole_in(cJSON_GetObjectItemCaseSensitive(doc, "left"), -kMaxDuty, kMaxDuty, left) ||
        !whole_in(cJSON_GetObjectItemCaseSensitive(doc, "right"), -kMaxDuty, kMaxDuty, right)) {
        send_to(wsi, error_text("drive: left and right must be whole numbers from -111 to 111"));
        if (wsi == gDriver) {
            end_driving();
        }
        return;
    }
    Conn &c = gConns[wsi];
    c.wishNs = now_ns();
    if (c.heldOff) {
        refuse(wsi, kLetGoFirst);
        return;
    }
    if (!gBrokerUp) {
        refuse(wsi, kNoBroker);
        return;
    }
    if (gDriver != nullptr && gDriver != wsi) {
        refuse(wsi, kSomeoneElseDriving);
        return;
    }
    bool taking = gDriver == nullptr;
    gDriver = wsi;
    gWishLeft = left;
    gWishRight = right;
    gWishNs = now_ns();
    if (taking) {
        broadcast_driving();
    }
    if (!gPublishing) {
        drive_tick(nullptr);
    }
}

void handle_pin(struct lws *wsi, const cJSON *doc) {
    int pin = 0;
    int level = 0;
    if (!whole_in(cJSON_GetObjectItemCaseSensitive(doc, "pin"), 0, 1e9, pin) ||
        !whole_in(cJSON_GetObjectItemCaseSensitive(doc, "level"), 0, 1, level)) {
        send_to(wsi, error_text("pin: the pin must be a whole number from 0 and the level 0 or 1"));
        return;
    }
    if (pin == kLeftPwmPin || pin == kRightPwmPin) {
        send_to(wsi, error_text("pin " + std::to_string(pin) +
                                " is a motor PWM pin: only the controller drives it"));
        return;
    }
    // Set from here while a motor runs, a direction pin brakes it or, with its
    // pair, shorts the bridge.
    if (pin == kLeftDirPin1 || pin == kLeftDirPin2 || pin == kRightDirPin1 ||
        pin == kRightDirPin2) {
        send_to(wsi, error_text("pin " + std::to_string(pin) +
                                " is a motor direction pin: only the controller drives it"));
        return;
    }
    bool sent = webconsole_BrokerPublish(wire_Pin(pin, level));
    cJSON *reply = typed("done");
    cJSON_AddStringToObject(reply, "what",
                            (sent ? "pin " + std::to_string(pin) + (level ? " high" : " low")
                                  : std::string("not sent: no broker"))
                                .c_str());
    send_to(wsi, print_json(reply));
}

void handle_message(struct lws *wsi, const std::string &text) {
    Conn &c = gConns[wsi];
    cJSON *doc = cJSON_ParseWithLength(text.data(), text.size());
    const cJSON *type = cJSON_GetObjectItemCaseSensitive(doc, "type");
    if (!cJSON_IsObject(doc) || !cJSON_IsString(type)) {
        send_to(wsi, error_text("not a message: a JSON object with a \"type\" is expected"));
        cJSON_Delete(doc);
        return;
    }
    std::string kind = type->valuestring;
    if (kind == "login") {
        int waitS = 0;
        LoginVerdict verdict =
            webconsole_Login(wsi, cJSON_GetObjectItemCaseSensitive(doc, "password"), waitS);
        bool ok = verdict == LoginVerdict::ok;
        if (verdict == LoginVerdict::wait) {
            send_to(wsi, error_text("too many wrong passwords from here: try again in " +
                                    std::to_string(waitS) + " s"));
        }
        cJSON *reply = typed("login");
        cJSON_AddBoolToObject(reply, "ok", ok);
        send_to(wsi, print_json(reply));
        if (ok && !c.authed) {
            c.authed = true;
            send_to(wsi, hello_text(true));
            welcome(wsi);
        } else if (!ok) {
            // One guess a connection.
            gConns[wsi].dropping = true;
            lws_set_timeout(wsi, PENDING_TIMEOUT_USER_OK, 1);
        }
    } else if (!c.authed) {
        send_to(wsi, error_text("log in first"));
    } else if (kind == "drive") {
        handle_drive(wsi, doc);
    } else if (kind == "stop") {
        handle_stop(wsi);
    } else if (kind == "release") {
        // The page let go: its next wish is a new press.
        c.heldOff = false;
        c.wishNs = -kWishLifeNs;
        if (wsi == gDriver) {
            end_driving();
        }
    } else if (kind == "pin") {
        handle_pin(wsi, doc);
    } else if (kind == "report" || kind == "silence") {
        bool sent = webconsole_BrokerPublish(
            wire_Command(kind == "report" ? kMessageReport : kMessageSilence));
        cJSON *reply = typed("done");
        cJSON_AddStringToObject(reply, "what",
                                sent ? (kind == "report" ? "report asked for" : "reports silenced")
                                     : "not sent: no broker");
        send_to(wsi, print_json(reply));
    } else {
        send_to(wsi, error_text("unknown message type"));
    }
    cJSON_Delete(doc);
}
// ---- What the broker brings ----------------------------------------------------------

void add_point(double latitude, double longitude) {
    if (!gTrack.empty() && gTrack.back().first == latitude && gTrack.back().second == longitude) {
        return;
    }
    if (gTrack.size() >= kMaxTrack) {
        gTrack.erase(gTrack.begin(), gTrack.begin() + kMaxTrack / 10);
    }
    gTrack.emplace_back(latitude, longitude);
    cJSON *doc = typed("point");
    cJSON_AddNumberToObject(doc, "latitude", latitude);
    cJSON_AddNumberToObject(doc, "longitude", longitude);
    broadcast("point", print_json(doc));
}

void heard_report(const Report &report, int64_t ns) {
    cJSON *out = typed("report");
    cJSON_AddStringToObject(out, "ip", report.ip.c_str());
    cJSON_AddStringToObject(out, "ID", report.id.c_str());
    cJSON_AddStringToObject(out, "N", report.north.c_str());
    cJSON_AddStringToObject(out, "E", report.east.c_str());
    cJSON_AddBoolToObject(out, "connectfail", report.connectfail);
    gLastReport = print_json(out);
    gLastReportNs = ns;
    broadcast("report", with_age(gLastReport, ns));
    double latitude = 0;
    double longitude = 0;
    if (!gPositionSeen && nmea_Degrees(report.north.c_str(), 90, latitude) &&
        nmea_Degrees(report.east.c_str(), 180, longitude)) {
        add_point(latitude, longitude);
    }
}

// A retained position may be days old and its "age_s" says how old it was when
// published, not now: the page is told so. One without a fix is shown, not drawn.
void heard_position(const std::string &payload, bool retained, int64_t ns) {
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
    gLastPosition = print_json(out);
    gLastPositionNs = ns;
    gPositionSeen = true;
    broadcast("position", with_age(gLastPosition, ns));
    if (fix) {
        add_point(latitude, longitude);
    }
}

} // namespace

void webconsole_PagesHeard() {
    for (const Heard &h : webconsole_BrokerHeard()) {
        Report report;
        if (h.kind != Heard::message) {
            gBrokerUp = h.kind == Heard::connected;
            if (!gBrokerUp && gDriver != nullptr) {
                refuse(gDriver, kNoBroker);
                end_driving();
            }
            broadcast("broker", broker_text());
        } else if (!gWebConsoleStatusTopic.empty() && h.topic == gWebConsoleStatusTopic) {
            if (h.payload == "online" || h.payload == "offline") {
                gLastStatus = h.payload;
                broadcast("status", status_text());
            }
        } else if (!gWebConsolePositionTopic.empty() && h.topic == gWebConsolePositionTopic) {
            heard_position(h.payload, h.retained, h.ns);
        } else if (h.topic == gReportTopic && !h.retained &&
                   // Anything else is a command, ours or another operator's.
                   wire_ReadReport(h.payload.data(), h.payload.size(), report)) {
            heard_report(report, h.ns);
        }
    }
}

namespace {

// Once a second: a page whose socket has taken nothing for kStallNs while
// messages wait for it is gone or stuck, and holds its queue for nothing.
void sweep(lws_sorted_usec_list_t *) {
    const int64_t now = now_ns();
    std::vector<struct lws *> stalled;
    for (auto &[wsi, c] : gConns) {
        if (c.ws && !c.dropping && (!c.out.empty() || c.trackDue) && now - c.takenNs > kStallNs) {
            stalled.push_back(wsi);
        }
    }
    for (struct lws *wsi : stalled) {
        drop_conn(wsi, "has taken nothing for 5 s");
    }
    lws_sul_schedule(gContext, 0, &gSweepTimer, sweep, kSweepUs);
}

} // namespace

void webconsole_PagesStart(struct lws_context *context) {
    gContext = context;
    lws_sul_schedule(gContext, 0, &gSweepTimer, sweep, kSweepUs);
}

void webconsole_PageOpened(struct lws *wsi) {
    Conn &c = gConns[wsi];
    c.ws = true;
    c.authed = gWebConsolePassword.empty();
    send_to(wsi, hello_text(c.authed));
    if (c.authed) {
        welcome(wsi);
    }
}

bool webconsole_PageListens(struct lws *wsi) {
    auto it = gConns.find(wsi);
    return it != gConns.end() && !it->second.dropping;
}

bool webconsole_PageTake(struct lws *wsi, const char *in, size_t len, bool last) {
    auto it = gConns.find(wsi);
    if (it == gConns.end()) {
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
        handle_message(wsi, text);
    }
    return true;
}

bool webconsole_PageNext(struct lws *wsi, std::string &text, bool &more) {
    auto it = gConns.find(wsi);
    if (it == gConns.end()) {
        return false;
    }
    Conn &c = it->second;
    c.takenNs = now_ns();
    if (c.out.empty() && c.trackDue) {
        // The page has caught up: the points it missed, as the whole track.
        c.trackDue = false;
        text = track_text();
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
    if (wsi == gDriver) {
        end_driving();
    }
    gConns.erase(wsi);
}

void webconsole_PagesStop() {
    lws_sul_cancel(&gSweepTimer);
    end_driving();
}

void webconsole_PagesFinish() {
    gConns.clear();
    gDriver = nullptr;
    gPublishing = false;
    gLastReport.clear();
    gLastStatus.clear();
    gLastPosition.clear();
    gPositionSeen = false;
    gTrack.clear();
    gBrokerUp = false;
}
