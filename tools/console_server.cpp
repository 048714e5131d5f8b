// boat-console's server. See console_server.h for the threads.
//
// Driving: the page sends its wish (left, right) at least every 100 ms while
// the operator holds a control. The service thread publishes the drive command
// every 100 ms only while the driver's last wish is under 250 ms old, so a page
// that freezes, loses its network or closes stops being obeyed within 250 ms,
// and the controller's 200 ms dead-man stops the motors after that. One
// connection drives at a time; the others see the boat and are told
// "someone else is driving".
#include "console_server.h"

#include "settings.h"
#include "settings_table.h"
#include "tls.h"

#include <atomic>
#include <cJSON.h>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <libwebsockets.h>
#include <map>
#include <mosquitto.h>
#include <mutex>
#include <string>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#ifndef BOAT_VERSION
#define BOAT_VERSION "unknown"
#endif
#ifndef BOAT_CONSOLE_DEFAULT_ROOT
#define BOAT_CONSOLE_DEFAULT_ROOT "/usr/share/boat-console"
#endif

std::string gConsoleListen;
int gConsolePort;
std::string gConsolePassword;
std::string gConsoleTileUrl;
std::string gConsoleRoot;
std::string gConsoleCert;
std::string gConsoleKey;

namespace {

constexpr int kMaxDuty = 111;              // 9 x 111 = 999 of the PWM range of 1000
constexpr int64_t kDrivePeriodUs = 100000; // half the controller's 200 ms dead-man window
constexpr int64_t kWishLifeNs = 250000000; // a wish older than this is not obeyed
constexpr size_t kMaxMessage = 4096;       // the page's messages are a few dozen bytes
constexpr size_t kMaxQueuedBytes = 1 << 20;
constexpr size_t kMaxQueued = 512; // messages waiting for a page that does not read
constexpr size_t kMaxTrack = 5000; // points kept for pages that open later
constexpr int kKeepalive = 60;
// The motor PWM pins belong to the controller's keepers alone.
constexpr int kLeftPwmPin = 21;
constexpr int kRightPwmPin = 2;

bool gStatusTopicSet;
bool gPositionTopicSet;

// ---- State of the service thread -------------------------------------------

struct Conn {
    bool ws = false;
    bool authed = false;
    std::string rx;              // the message being assembled from fragments
    std::deque<std::string> out; // texts waiting for the socket to take them
    size_t outBytes = 0;
    bool dropping = false; // told to close; nothing more is queued
};

struct lws_context *gContext;
struct lws_vhost *gVhost;
std::map<struct lws *, Conn> gConns;
struct lws *gDriver; // the connection that drives, nullptr: nobody
int gWishLeft;       // the driver's last wish
int gWishRight;
int64_t gWishNs;  // CLOCK_MONOTONIC of the driver's last wish
bool gPublishing; // drive commands going out every 100 ms
lws_sorted_usec_list_t gDriveTimer;

// Last things heard, for pages that open later.
std::string gLastReport; // the report's JSON for the page, without its age
int64_t gLastReportNs;   // CLOCK_MONOTONIC of its arrival
std::string gLastStatus; // "online", "offline" or empty
std::string gLastPosition;
int64_t gLastPositionNs;
bool gPositionSeen; // the position topic spoke: N/E no longer feed the track
std::vector<std::pair<double, double>> gTrack;
bool gBrokerUp;

std::atomic<bool> gStopping{false};

// ---- Shared with the MQTT loop thread --------------------------------------

struct Heard {
    enum { message, connected, disconnected } kind;
    std::string topic;
    std::string payload;
    bool retained = false;
    int64_t ns = 0;
};
std::mutex gHeardLock;
std::vector<Heard> gHeard;
struct mosquitto *gMosq;

// strerror for any thread (GNU strerror_r).
std::string errno_text(int err) {
    char buf[128];
    return strerror_r(err, buf, sizeof buf);
}

int64_t now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool read_small_file(const std::string &name, const std::string &path, std::string &text,
                     std::string &error) {
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr) {
        error = name + ": cannot read " + path + ": " + errno_text(errno);
        return false;
    }
    text.clear();
    char buf[512];
    size_t n;
    while (text.size() <= 4096 && (n = fread(buf, 1, sizeof buf, f)) > 0) {
        text.append(buf, n);
    }
    bool failed = ferror(f) != 0;
    fclose(f);
    if (failed) {
        error = name + ": cannot read " + path;
        return false;
    }
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) {
        text.resize(text.size() - 2);
    } else if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    if (text.empty() || text.size() > 4096 || text.find('\0') != std::string::npos) {
        error = name + ": " + path + " must hold a password of 1 to 4096 bytes without NUL";
        return false;
    }
    return true;
}

bool topic_ok(const std::string &topic) {
    return mosquitto_validate_utf8(topic.c_str(), static_cast<int>(topic.size())) ==
               MOSQ_ERR_SUCCESS &&
           mosquitto_sub_topic_check(topic.c_str()) == MOSQ_ERR_SUCCESS;
}

bool is_loopback(const std::string &address) {
    return address == "localhost" || address == "::1" || address.rfind("127.", 0) == 0;
}

// Compares in time that depends on the lengths only, not on where they differ.
bool same_secret(const std::string &given, const std::string &secret) {
    volatile unsigned char diff = given.size() == secret.size() ? 0 : 1;
    for (size_t i = 0; i < given.size(); i++) {
        unsigned char s =
            secret.empty() ? 0 : static_cast<unsigned char>(secret[i % secret.size()]);
        diff = diff | (static_cast<unsigned char>(given[i]) ^ s);
    }
    return diff == 0;
}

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
    lws_set_timeout(wsi, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_ASYNC);
}

// A page that does not take what it is sent is dropped rather than buffered for.
void send_to(struct lws *wsi, const std::string &text) {
    auto it = gConns.find(wsi);
    if (it == gConns.end() || !it->second.ws || it->second.dropping) {
        return;
    }
    Conn &c = it->second;
    if (c.out.size() >= kMaxQueued || c.outBytes + text.size() > kMaxQueuedBytes) {
        lwsl_warn("boat-console: dropping a page that does not read\n");
        close_conn(wsi);
        if (wsi == gDriver) {
            end_driving();
        }
        return;
    }
    c.out.push_back(text);
    c.outBytes += text.size();
    lws_callback_on_writable(wsi);
}

void broadcast(const std::string &text) {
    std::vector<struct lws *> to;
    for (auto &[wsi, c] : gConns) {
        if (c.ws && c.authed) {
            to.push_back(wsi);
        }
    }
    for (struct lws *wsi : to) {
        send_to(wsi, text);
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
    send_to(wsi, broker_text());
    send_to(wsi, status_text());
    send_to(wsi, track_text());
    if (!gLastReport.empty()) {
        send_to(wsi, with_age(gLastReport, gLastReportNs));
    }
    if (!gLastPosition.empty()) {
        send_to(wsi, with_age(gLastPosition, gLastPositionNs));
    }
    send_to(wsi, driving_text(wsi));
}

std::string hello_text(bool authed) {
    cJSON *doc = typed("hello");
    cJSON_AddStringToObject(doc, "version", BOAT_VERSION);
    cJSON_AddBoolToObject(doc, "login", !authed);
    if (authed) {
        cJSON_AddStringToObject(doc, "topic", gDeviceTopic.c_str());
        cJSON_AddStringToObject(doc, "tiles", gConsoleTileUrl.c_str());
        cJSON_AddNumberToObject(doc, "max", kMaxDuty);
    }
    return print_json(doc);
}

// ---- Commands to the boat -------------------------------------------------------

// {"head":{"message_type":T},"body":{...}}, as boat-operator sends them.
std::string command_text(int type, cJSON *entries) {
    cJSON *root = cJSON_CreateObject();
    cJSON *head = cJSON_AddObjectToObject(root, "head");
    cJSON_AddNumberToObject(head, "message_type", type);
    cJSON *body = cJSON_AddObjectToObject(root, "body");
    if (entries != nullptr) {
        cJSON *request = cJSON_AddObjectToObject(body, "p_ctrl_req");
        cJSON_AddItemToObject(request, "data", entries);
    }
    return print_json(root);
}

cJSON *entry(const char *key, int keyValue, int val) {
    cJSON *item = cJSON_CreateObject();
    cJSON_AddNumberToObject(item, key, keyValue);
    cJSON_AddNumberToObject(item, "val", val);
    return item;
}

// Forward modes 1 (left) and 2 (right), back 3 and 4.
std::string drive_text(int left, int right) {
    cJSON *entries = cJSON_CreateArray();
    cJSON_AddItemToArray(entries, entry("mode", left >= 0 ? 1 : 3, left >= 0 ? left : -left));
    cJSON_AddItemToArray(entries, entry("mode", right >= 0 ? 2 : 4, right >= 0 ? right : -right));
    return command_text(3, entries);
}

bool publish(const std::string &text) {
    if (gMosq == nullptr) {
        return false;
    }
    return mosquitto_publish(gMosq, nullptr, gDeviceTopic.c_str(), static_cast<int>(text.size()),
                             text.data(), 0, false) == MOSQ_ERR_SUCCESS;
}

// The driver lets go, goes quiet or leaves: publishing ends at once, and one
// stop command cuts the motors now instead of at the end of the dead-man window.
void end_driving() {
    bool was = gDriver != nullptr;
    if (gPublishing) {
        publish(drive_text(0, 0));
    }
    gPublishing = false;
    gDriver = nullptr;
    lws_sul_cancel(&gDriveTimer);
    if (was) {
        broadcast_driving();
    }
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
    publish(drive_text(gWishLeft, gWishRight));
    gPublishing = true;
    lws_sul_schedule(gContext, 0, &gDriveTimer, drive_tick, kDrivePeriodUs);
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
    if (gDriver != nullptr && gDriver != wsi) {
        cJSON *reply = typed("refused");
        cJSON_AddStringToObject(reply, "reason", kSomeoneElseDriving);
        send_to(wsi, print_json(reply));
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
    cJSON *entries = cJSON_CreateArray();
    cJSON_AddItemToArray(entries, entry("pin", pin, level));
    bool sent = publish(command_text(4, entries));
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
        const cJSON *password = cJSON_GetObjectItemCaseSensitive(doc, "password");
        bool ok =
            gConsolePassword.empty() ||
            (cJSON_IsString(password) && same_secret(password->valuestring, gConsolePassword));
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
        if (wsi == gDriver) {
            end_driving();
        }
    } else if (kind == "pin") {
        handle_pin(wsi, doc);
    } else if (kind == "report" || kind == "silence") {
        bool sent = publish(command_text(kind == "report" ? 5 : 0, nullptr));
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

const char *string_member(const cJSON *object, const char *name) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

// NMEA ddmm.mmmm (dddmm.mmmm for longitudes) to degrees. The report carries
// no hemisphere letter, so the value is taken as north or east.
bool nmea_degrees(const char *text, double limit, double &out) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    char *end = nullptr;
    double v = strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(v) || v < 0) {
        return false;
    }
    double degrees = std::floor(v / 100);
    double minutes = v - degrees * 100;
    if (minutes >= 60) {
        return false;
    }
    out = degrees + minutes / 60;
    return out <= limit;
}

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
    broadcast(print_json(doc));
}

void heard_report(const cJSON *doc, int64_t ns) {
    const cJSON *body = cJSON_GetObjectItemCaseSensitive(doc, "body");
    const cJSON *data = cJSON_GetObjectItemCaseSensitive(body, "data");
    const cJSON *first = cJSON_IsArray(data) ? cJSON_GetArrayItem(data, 0) : nullptr;
    if (!cJSON_IsObject(first) || string_member(first, "ID") == nullptr) {
        return; // a command, ours or another operator's
    }
    cJSON *out = typed("report");
    for (const char *name : {"ip", "ID", "N", "E"}) {
        const char *v = string_member(first, name);
        cJSON_AddStringToObject(out, name, v != nullptr ? v : "");
    }
    cJSON_AddBoolToObject(out, "connectfail",
                          cJSON_GetObjectItemCaseSensitive(first, "connectfail") != nullptr);
    gLastReport = print_json(out);
    gLastReportNs = ns;
    broadcast(with_age(gLastReport, ns));
    double latitude = 0;
    double longitude = 0;
    if (!gPositionSeen && nmea_degrees(string_member(first, "N"), 90, latitude) &&
        nmea_degrees(string_member(first, "E"), 180, longitude)) {
        add_point(latitude, longitude);
    }
}

void heard_position(const std::string &payload, int64_t ns) {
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
    double latitude = lat->valuedouble;
    double longitude = lon->valuedouble;
    cJSON_Delete(doc);
    gLastPosition = print_json(out);
    gLastPositionNs = ns;
    gPositionSeen = true;
    broadcast(with_age(gLastPosition, ns));
    add_point(latitude, longitude);
}

void take_heard() {
    std::vector<Heard> heard;
    {
        std::lock_guard<std::mutex> lock(gHeardLock);
        heard.swap(gHeard);
    }
    for (const Heard &h : heard) {
        if (h.kind != Heard::message) {
            gBrokerUp = h.kind == Heard::connected;
            broadcast(broker_text());
        } else if (!gStatusTopic.empty() && h.topic == gStatusTopic) {
            if (h.payload == "online" || h.payload == "offline") {
                gLastStatus = h.payload;
                broadcast(status_text());
            }
        } else if (!gPositionTopic.empty() && h.topic == gPositionTopic) {
            heard_position(h.payload, h.ns);
        } else if (h.topic == gDeviceTopic && !h.retained) {
            cJSON *doc = cJSON_ParseWithLength(h.payload.data(), h.payload.size());
            if (cJSON_IsObject(doc)) {
                heard_report(doc, h.ns);
            }
            cJSON_Delete(doc);
        }
    }
}

// MQTT loop thread: queue and wake the service thread.
void queue_heard(Heard h) {
    {
        std::lock_guard<std::mutex> lock(gHeardLock);
        if (gHeard.size() > 10000) {
            return; // the service thread is stuck; the newest state comes again
        }
        gHeard.push_back(std::move(h));
    }
    lws_cancel_service(gContext);
}

void on_connect(struct mosquitto *client, void *, int rc) {
    if (rc != 0) {
        return;
    }
    // The session is clean: every connection needs the subscriptions again.
    mosquitto_subscribe(client, nullptr, gDeviceTopic.c_str(), 0);
    if (!gStatusTopic.empty()) {
        mosquitto_subscribe(client, nullptr, gStatusTopic.c_str(), 0);
    }
    if (!gPositionTopic.empty()) {
        mosquitto_subscribe(client, nullptr, gPositionTopic.c_str(), 0);
    }
    queue_heard({Heard::connected, {}, {}, false, now_ns()});
}

void on_disconnect(struct mosquitto *, void *, int) {
    queue_heard({Heard::disconnected, {}, {}, false, now_ns()});
}

void on_message(struct mosquitto *, void *, const struct mosquitto_message *m) {
    if (m->payloadlen < 0 || m->payloadlen > 65536) {
        return;
    }
    queue_heard(
        {Heard::message, m->topic,
         std::string(static_cast<const char *>(m->payload), static_cast<size_t>(m->payloadlen)),
         m->retain, now_ns()});
}

// ---- HTTP and WebSocket ---------------------------------------------------------------

struct PageFile {
    const char *uri;
    const char *file;
    const char *mime;
};
const PageFile kPageFiles[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/index.html", "index.html", "text/html; charset=utf-8"},
    {"/console.js", "console.js", "text/javascript; charset=utf-8"},
    {"/console.css", "console.css", "text/css; charset=utf-8"},
};

// A page of another site must not drive the boat through the operator's
// browser: a WebSocket from a browser carries its page's origin, which must be
// this console's own.
bool origin_ok(struct lws *wsi) {
    char origin[256];
    char host[256];
    int olen = lws_hdr_copy(wsi, origin, sizeof origin, WSI_TOKEN_ORIGIN);
    if (olen <= 0) {
        return true; // not a browser: the password, when there is one, still applies
    }
    if (lws_hdr_copy(wsi, host, sizeof host, WSI_TOKEN_HOST) <= 0) {
        return false;
    }
    const char *scheme = strstr(origin, "://");
    return scheme != nullptr && strcmp(scheme + 3, host) == 0;
}

int serve_http(struct lws *wsi, const char *uri) {
    for (const PageFile &f : kPageFiles) {
        if (strcmp(uri, f.uri) == 0) {
            std::string path = gConsoleRoot + "/" + f.file;
            static const char kHeaders[] =
                "Cache-Control: no-store\x0d\x0a"
                "X-Content-Type-Options: nosniff\x0d\x0a"
                "X-Frame-Options: DENY\x0d\x0a"
                "Referrer-Policy: no-referrer\x0d\x0a"
                "Content-Security-Policy: default-src 'self'; img-src * data:; "
                "connect-src 'self' ws: wss:; frame-ancestors 'none'\x0d\x0a";
            int n = lws_serve_http_file(wsi, path.c_str(), f.mime, kHeaders,
                                        static_cast<int>(sizeof kHeaders - 1));
            if (n < 0 || (n > 0 && lws_http_transaction_completed(wsi))) {
                return -1;
            }
            return 0;
        }
    }
    if (lws_return_http_status(wsi, HTTP_STATUS_NOT_FOUND, nullptr)) {
        return -1;
    }
    return lws_http_transaction_completed(wsi) ? -1 : 0;
}

int callback(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in, size_t len) {
    switch (reason) {
    case LWS_CALLBACK_HTTP:
        return serve_http(wsi, static_cast<const char *>(in));
    case LWS_CALLBACK_HTTP_FILE_COMPLETION:
        return lws_http_transaction_completed(wsi) ? -1 : 0;
    case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION:
        return origin_ok(wsi) ? 0 : 1;
    case LWS_CALLBACK_ESTABLISHED: {
        Conn &c = gConns[wsi];
        c.ws = true;
        c.authed = gConsolePassword.empty();
        send_to(wsi, hello_text(c.authed));
        if (c.authed) {
            welcome(wsi);
        }
        return 0;
    }
    case LWS_CALLBACK_RECEIVE: {
        auto it = gConns.find(wsi);
        if (it == gConns.end() || it->second.dropping) {
            return 0;
        }
        Conn &c = it->second;
        if (lws_frame_is_binary(wsi)) {
            static const char kWhy[] = "text messages only";
            lws_close_reason(wsi, LWS_CLOSE_STATUS_UNACCEPTABLE_OPCODE,
                             reinterpret_cast<unsigned char *>(const_cast<char *>(kWhy)),
                             sizeof kWhy - 1);
            return -1;
        }
        if (c.rx.size() + len > kMaxMessage) {
            static const char kWhy[] = "message too long";
            lws_close_reason(wsi, LWS_CLOSE_STATUS_MESSAGE_TOO_LARGE,
                             reinterpret_cast<unsigned char *>(const_cast<char *>(kWhy)),
                             sizeof kWhy - 1);
            return -1;
        }
        c.rx.append(static_cast<const char *>(in), len);
        if (lws_is_final_fragment(wsi) && lws_remaining_packet_payload(wsi) == 0) {
            std::string text;
            text.swap(c.rx);
            handle_message(wsi, text);
        }
        return 0;
    }
    case LWS_CALLBACK_SERVER_WRITEABLE: {
        auto it = gConns.find(wsi);
        if (it == gConns.end() || it->second.out.empty()) {
            return 0;
        }
        Conn &c = it->second;
        std::string text = std::move(c.out.front());
        c.out.pop_front();
        c.outBytes -= text.size();
        std::vector<unsigned char> buf(LWS_PRE + text.size());
        memcpy(buf.data() + LWS_PRE, text.data(), text.size());
        if (lws_write(wsi, buf.data() + LWS_PRE, text.size(), LWS_WRITE_TEXT) <
            static_cast<int>(text.size())) {
            return -1;
        }
        if (!c.out.empty()) {
            lws_callback_on_writable(wsi);
        }
        return 0;
    }
    case LWS_CALLBACK_CLOSED:
        if (wsi == gDriver) {
            end_driving();
        }
        gConns.erase(wsi);
        return 0;
    case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
        take_heard();
        return 0;
    default:
        break;
    }
    return lws_callback_http_dummy(wsi, reason, user, in, len);
}

const struct lws_protocols kProtocols[] = {
    {"boat-console", callback, 0, kMaxMessage, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

} // namespace

// ---- Settings ----------------------------------------------------------------------

namespace {

// How each setting is checked and stored, by its environment name.

bool store_listen(const std::string & /*name*/, const std::string &value, std::string &error) {
    if (value.empty()) {
        error = "BOAT_CONSOLE_LISTEN: the address is empty";
        return false;
    }
    gConsoleListen = value;
    return true;
}

bool store_port(const std::string & /*name*/, const std::string &value, std::string &error) {
    char *end = nullptr;
    errno = 0;
    long port = strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || errno != 0 || port < 0 || port > 65535) {
        error = "BOAT_CONSOLE_PORT: '" + value + "' is not a port number from 0 to 65535";
        return false;
    }
    gConsolePort = static_cast<int>(port);
    return true;
}

bool store_password_file(const std::string &name, const std::string &value, std::string &error) {
    return read_small_file(name, value, gConsolePassword, error);
}

bool store_tile_url(const std::string & /*name*/, const std::string &value, std::string &error) {
    if (!value.empty() &&
        (value.find("{z}") == std::string::npos || value.find("{x}") == std::string::npos ||
         value.find("{y}") == std::string::npos)) {
        error = "BOAT_CONSOLE_TILE_URL: the address must hold {z}, {x} and {y}";
        return false;
    }
    gConsoleTileUrl = value;
    return true;
}

bool store_root(const std::string & /*name*/, const std::string &value, std::string &error) {
    if (value.empty()) {
        error = "BOAT_CONSOLE_ROOT: the folder is empty";
        return false;
    }
    gConsoleRoot = value;
    return true;
}

bool store_cert(const std::string & /*name*/, const std::string &value, std::string & /*error*/) {
    gConsoleCert = value;
    return true;
}

bool store_key(const std::string & /*name*/, const std::string &value, std::string & /*error*/) {
    gConsoleKey = value;
    return true;
}

// Checked as the controller's identifier, but never BOAT_CLIENT_ID itself.
bool store_client_id(const std::string &name, const std::string &value, std::string &error) {
    if (!settings_Set("BOAT_CLIENT_ID", value, error)) {
        error = name + error.substr(error.find(':'));
        return false;
    }
    return true;
}

// The console subscribes to these, where the controller publishes to them.
bool store_topic(const std::string &name, const std::string &value, std::string &error) {
    if (!value.empty() && !topic_ok(value)) {
        error = name + ": '" + value + "' is not a topic one can subscribe to";
        return false;
    }
    (name == "BOAT_STATUS_TOPIC" ? gStatusTopic : gPositionTopic) = value;
    (name == "BOAT_STATUS_TOPIC" ? gStatusTopicSet : gPositionTopicSet) = true;
    return true;
}

// The broker's settings are the controller's own; the fleet topics follow the
// device topic unless they are set.
bool store_broker(const std::string &name, const std::string &value, std::string &error) {
    if (!settings_Set(name, value, error)) {
        return false;
    }
    if (name == "BOAT_DEVICE_TOPIC") {
        if (!gStatusTopicSet) {
            gStatusTopic = gDeviceTopic + "/status";
        }
        if (!gPositionTopicSet) {
            gPositionTopic = gDeviceTopic + "/position";
        }
    }
    return true;
}

const SettingRow kSettings[] = {
    {"BOAT_CONSOLE_LISTEN", "--listen", "ADDRESS",
     "address to listen on (default 127.0.0.1); any other needs a password file", store_listen},
    {"BOAT_CONSOLE_PORT", "--port", "PORT", "port of the page, 0 for any free one (default 8080)",
     store_port},
    {"BOAT_CONSOLE_PASSWORD_FILE", "--password-file", "FILE",
     "file holding the page's password; the page then asks for it", store_password_file},
    {"BOAT_CONSOLE_TILE_URL", "--tile-url", "URL",
     "map tiles, e.g. https://tile.example.org/{z}/{x}/{y}.png (default: a plain grid)",
     store_tile_url},
    {"BOAT_CONSOLE_CERT", "--cert", "FILE", "TLS certificate (PEM); with --key serves HTTPS",
     store_cert},
    {"BOAT_CONSOLE_KEY", "--key", "FILE", "TLS private key (PEM)", store_key},
    {"BOAT_CONSOLE_ROOT", "--root", "DIR", "folder of the page's files", store_root},
    {"BOAT_CONSOLE_CLIENT_ID", "--client-id", "ID",
     "MQTT client identifier (default boat-console-PID)", store_client_id},
    {"BOAT_BROKER_HOST", "--broker-host", "HOST", "broker address (default localhost)",
     store_broker},
    {"BOAT_BROKER_PORT", "--broker-port", "PORT", "broker port (default 1883)", store_broker},
    {"BOAT_BROKER_USER", "--broker-user", "USER", "broker user name (default: none)", store_broker},
    {"BOAT_BROKER_PASSWORD_FILE", "--broker-password-file", "FILE",
     "file holding the broker password", store_broker},
    {"BOAT_BROKER_PASSWORD", nullptr, "PASSWORD", "the broker password, when no file is given",
     store_broker},
    // TLS to the broker, in the controller's own words.
    settings_Row("BOAT_BROKER_CA_FILE"),
    settings_Row("BOAT_BROKER_CA_DIR"),
    settings_Row("BOAT_BROKER_CERT_FILE"),
    settings_Row("BOAT_BROKER_KEY_FILE"),
    settings_Row("BOAT_BROKER_KEY_PASSWORD_FILE"),
    {"BOAT_DEVICE_TOPIC", "--device-topic", "TOPIC", "the boat's topic (default marvoskelta/02)",
     store_broker},
    {"BOAT_STATUS_TOPIC", "--status-topic", "TOPIC",
     "online/offline topic (default device topic + /status; empty: off)", store_topic},
    {"BOAT_POSITION_TOPIC", "--position-topic", "TOPIC",
     "position topic (default device topic + /position; empty: off, the report's N/E then)",
     store_topic},
};

// The order in which the environment is read: password files first, so that
// they win over BOAT_BROKER_PASSWORD, as in the controller.
const char *const kReadOrder[] = {"BOAT_BROKER_PASSWORD_FILE",  "BOAT_BROKER_HOST",
                                  "BOAT_BROKER_PORT",           "BOAT_BROKER_USER",
                                  "BOAT_BROKER_PASSWORD",       "BOAT_BROKER_CA_FILE",
                                  "BOAT_BROKER_CA_DIR",         "BOAT_BROKER_CERT_FILE",
                                  "BOAT_BROKER_KEY_FILE",       "BOAT_BROKER_KEY_PASSWORD_FILE",
                                  "BOAT_DEVICE_TOPIC",          "BOAT_STATUS_TOPIC",
                                  "BOAT_POSITION_TOPIC",        "BOAT_CONSOLE_CLIENT_ID",
                                  "BOAT_CONSOLE_LISTEN",        "BOAT_CONSOLE_PORT",
                                  "BOAT_CONSOLE_PASSWORD_FILE", "BOAT_CONSOLE_TILE_URL",
                                  "BOAT_CONSOLE_CERT",          "BOAT_CONSOLE_KEY",
                                  "BOAT_CONSOLE_ROOT"};

void print_help() {
    printf("Usage: boat-console [OPTION]...\n"
           "Web console of a boat: serves a page to drive it with a stick, the arrow keys or a\n"
           "touch, see its reports, track and pins, over the boat's MQTT broker.\n"
           "\n"
           "Settings come from the environment; a flag overrides its variable.\n");
    settings_PrintHelp(kSettings);
    printf("  --help     show this help and exit\n"
           "  --version  show the version and exit\n"
           "Passwords are never taken from the command line.\n");
}

} // namespace

void console_Defaults() {
    settings_Defaults();
    gClientId = "boat-console-" + std::to_string(getpid());
    gConsoleListen = "127.0.0.1";
    gConsolePort = 8080;
    gConsolePassword.clear();
    gConsoleTileUrl.clear();
    gConsoleRoot = BOAT_CONSOLE_DEFAULT_ROOT;
    gConsoleCert.clear();
    gConsoleKey.clear();
    gStatusTopic = gDeviceTopic + "/status";
    gPositionTopic = gDeviceTopic + "/position";
    gStatusTopicSet = false;
    gPositionTopicSet = false;
}

bool console_Set(const std::string &name, const std::string &value, std::string &error) {
    if (name == "BOAT_CLIENT_ID") {
        error = "BOAT_CLIENT_ID: that is the controller's; use BOAT_CONSOLE_CLIENT_ID";
        return false;
    }
    // The controller's other settings are taken as the controller takes them.
    if (settings_Find(kSettings, name) == nullptr) {
        return store_broker(name, value, error);
    }
    return settings_Store(kSettings, name, value, error);
}

bool console_Check(std::string &error) {
    if (!gBrokerPassword.empty() && gBrokerUser.empty()) {
        error = "BOAT_BROKER_PASSWORD: a password needs a user name (BOAT_BROKER_USER)";
        return false;
    }
    if (!is_loopback(gConsoleListen) && gConsolePassword.empty()) {
        error =
            "BOAT_CONSOLE_LISTEN: listening on " + gConsoleListen +
            " lets others drive the boat: give the page a password (BOAT_CONSOLE_PASSWORD_FILE)";
        return false;
    }
    if (gConsoleCert.empty() != gConsoleKey.empty()) {
        error = "BOAT_CONSOLE_CERT and BOAT_CONSOLE_KEY go together";
        return false;
    }
    return settings_ResolveTls(error);
}

int console_Read(int argc, char **argv) {
    console_Defaults();
    std::string error;
    if (!settings_ReadEnvironment(kSettings, kReadOrder, nullptr, error)) {
        fprintf(stderr, "boat-console: %s\n", error.c_str());
        return 2;
    }
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            print_help();
            return 0;
        }
        if (arg == "--version") {
            printf("boat-console %s\n", BOAT_VERSION);
            return 0;
        }
        // Named without its value, which would be the password.
        if (settings_PasswordFlag(arg)) {
            fprintf(stderr,
                    "boat-console: %s: passwords are never taken from the command line; "
                    "use a password file\n",
                    settings_FlagName(arg).c_str());
            return 2;
        }
        std::string value;
        bool missing = false;
        const SettingRow *row = settings_Flag(kSettings, argc, argv, i, value, missing);
        if (row == nullptr) {
            fprintf(stderr, "boat-console: %s: unknown option (see --help)\n", arg.c_str());
            return 2;
        }
        if (missing) {
            fprintf(stderr, "boat-console: %s needs a value (see --help)\n", row->flag);
            return 2;
        }
        if (!console_Set(row->env, value, error)) {
            fprintf(stderr, "boat-console: %s\n", error.c_str());
            return 2;
        }
    }
    if (!console_Check(error)) {
        fprintf(stderr, "boat-console: %s\n", error.c_str());
        return 2;
    }
    return -1;
}

// ---- Running -----------------------------------------------------------------------

namespace {

lws_sorted_usec_list_t gBrokerTimer;
bool gLoopStarted;
bool gToldUnreachable;

void tell_unreachable(int rc, int err) {
    if (!gToldUnreachable) {
        fprintf(stderr, "boat-console: cannot reach broker %s:%d yet: %s; retrying\n",
                gBrokerHost.c_str(), gBrokerPort,
                rc == MOSQ_ERR_ERRNO ? errno_text(err).c_str() : mosquitto_strerror(rc));
        gToldUnreachable = true;
    }
}

// The library's asynchronous connect does not do for TLS: a refused connection
// keeps its loop spinning for ever, and a failed handshake ends the loop for
// good. So under TLS a thread of the link's own connects in full, runs the
// library's loop, and starts both again a second after either gives up, as
// the controller does, until the console stops.
std::thread gTlsLink;

void tls_link() {
    bool first = true;
    while (!gStopping.load()) {
        int rc = first ? mosquitto_connect(gMosq, gBrokerHost.c_str(), gBrokerPort, kKeepalive)
                       : mosquitto_reconnect(gMosq);
        int err = errno;
        first = false;
        if (rc == MOSQ_ERR_SUCCESS) {
            // The library's loop also gives up at once on an errno of EPROTO
            // left over from the last failed handshake.
            errno = 0;
            rc = mosquitto_loop_forever(gMosq, -1, 1);
            err = errno;
        }
        if (gStopping.load()) {
            break;
        }
        tell_unreachable(rc, err);
        for (int i = 0; i < 10 && !gStopping.load(); i++) {
            usleep(100000);
        }
    }
}

// The library's loop reconnects by itself once a first connect has gone out,
// but not after a first connect that failed at once (no broker yet at boot):
// that one is retried here, every second, before its loop starts.
void try_broker(lws_sorted_usec_list_t *) {
    if (gBrokerTls) {
        gTlsLink = std::thread(tls_link);
        return;
    }
    int rc = mosquitto_connect_async(gMosq, gBrokerHost.c_str(), gBrokerPort, kKeepalive);
    if (rc == MOSQ_ERR_SUCCESS) {
        rc = mosquitto_loop_start(gMosq);
        if (rc == MOSQ_ERR_SUCCESS) {
            gLoopStarted = true;
            return;
        }
    }
    tell_unreachable(rc, errno);
    lws_sul_schedule(gContext, 0, &gBrokerTimer, try_broker, 1000000);
}

} // namespace

bool console_Start(std::string &error) {
    gStopping = false;
    lws_set_log_level(LLL_ERR | LLL_WARN, nullptr);

    struct lws_context_creation_info info;
    memset(&info, 0, sizeof info);
    info.options = LWS_SERVER_OPTION_EXPLICIT_VHOSTS | LWS_SERVER_OPTION_VALIDATE_UTF8;
    if (!gConsoleCert.empty()) {
        info.options |= LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
    }
    gContext = lws_create_context(&info);
    if (gContext == nullptr) {
        error = "cannot set up libwebsockets";
        return false;
    }
    info.port = gConsolePort;
    // libwebsockets takes an address or an interface name, not a host name.
    info.iface = gConsoleListen == "localhost" ? "127.0.0.1" : gConsoleListen.c_str();
    info.protocols = kProtocols;
    info.vhost_name = "boat-console";
    if (!gConsoleCert.empty()) {
        info.ssl_cert_filepath = gConsoleCert.c_str();
        info.ssl_private_key_filepath = gConsoleKey.c_str();
        // HTTP/1.1 only: the page's files and its WebSocket need nothing more.
        info.alpn = "http/1.1";
    }
    if (gConsoleListen.find(':') == std::string::npos) {
        info.options |= LWS_SERVER_OPTION_DISABLE_IPV6;
    }
    gVhost = lws_create_vhost(gContext, &info);
    // A vhost on an address that is no interface's is made, but listens nowhere.
    if (gVhost != nullptr && lws_get_vhost_listen_port(gVhost) <= 0) {
        lws_vhost_destroy(gVhost);
        gVhost = nullptr;
    }
    if (gVhost == nullptr) {
        error = "cannot listen on " + gConsoleListen + " port " + std::to_string(gConsolePort) +
                (gConsoleCert.empty() ? "" : " with that certificate and key");
        lws_context_destroy(gContext);
        gContext = nullptr;
        return false;
    }

    mosquitto_lib_init();
    gMosq = mosquitto_new(gClientId.c_str(), true, nullptr);
    if (gMosq == nullptr) {
        error = std::string("cannot create the MQTT client: ") + errno_text(errno);
        return false;
    }
    // Never in the clear when TLS was asked for; tls_Setup says why.
    if (!tls_Setup(gMosq)) {
        error = "cannot set up TLS to broker " + gBrokerHost + ":" + std::to_string(gBrokerPort);
        return false;
    }
    mosquitto_connect_callback_set(gMosq, on_connect);
    mosquitto_disconnect_callback_set(gMosq, on_disconnect);
    mosquitto_message_callback_set(gMosq, on_message);
    if (!gBrokerUser.empty()) {
        mosquitto_username_pw_set(gMosq, gBrokerUser.c_str(),
                                  gBrokerPassword.empty() ? nullptr : gBrokerPassword.c_str());
    }
    mosquitto_reconnect_delay_set(gMosq, 1, 10, false);
    if (gBrokerTls) {
        // The console's thread publishes while the link's runs the loop.
        mosquitto_threaded_set(gMosq, true);
    }
    try_broker(nullptr);
    return true;
}

int console_Port() {
    return gVhost != nullptr ? lws_get_vhost_listen_port(gVhost) : -1;
}

void console_Run() {
    while (!gStopping.load()) {
        if (lws_service(gContext, 0) < 0) {
            break;
        }
    }
    end_driving();
}

void console_Stop() {
    gStopping = true;
    if (gContext != nullptr) {
        lws_cancel_service(gContext);
    }
}

void console_Finish() {
    lws_sul_cancel(&gBrokerTimer);
    if (gMosq != nullptr) {
        if (gTlsLink.joinable()) {
            // The stop command queued by console_Run goes out before the DISCONNECT,
            // which ends the loop; a connect under way is waited for.
            mosquitto_disconnect(gMosq);
            gTlsLink.join();
        }
        if (gLoopStarted) {
            // The stop command queued by console_Run goes out before the DISCONNECT.
            // A loop that is waiting to reconnect is not waited for.
            mosquitto_disconnect(gMosq);
            mosquitto_loop_stop(gMosq, !gBrokerUp);
        }
        gLoopStarted = false;
        gToldUnreachable = false;
        mosquitto_destroy(gMosq);
        gMosq = nullptr;
        mosquitto_lib_cleanup();
    }
    if (gContext != nullptr) {
        lws_context_destroy(gContext);
        gContext = nullptr;
        gVhost = nullptr;
    }
    gConns.clear();
    gDriver = nullptr;
    gPublishing = false;
    gLastReport.clear();
    gLastStatus.clear();
    gLastPosition.clear();
    gPositionSeen = false;
    gTrack.clear();
    gBrokerUp = false;
    std::lock_guard<std::mutex> lock(gHeardLock);
    gHeard.clear();
}
