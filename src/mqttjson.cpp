// Broker link, command messages and the status report.
#include "mqttjson.h"

#include "client.h"
#include "clock.h"
#include "command_order.h"
#include "console.h"
#include "crash.h"
#include "device.h"
#include "helm.h"
#include "ip.h"
#include "keepers.h"
#include "notify.h"
#include "pin.h"
#include "settings.h"
#include "status.h"
#include "wire.h"
#include "word.h"

#include <algorithm>
#include <cJSON.h>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mosquitto.h>
#include <pthread.h>
#include <string>

time_t gStart;
struct mosquitto *mosq;
std::atomic<int> gmqttindex{0};
cJSON *root;
char *payload;
std::mutex report_lock;
std::shared_mutex client_lock;

namespace {

// Under the report lock. Raised once the first connect call has returned: a
// report published while that call is still setting up the socket could go out
// ahead of the connection request itself, which a broker answers by hanging up.
bool connect_returned;
// Under the report lock: a periodic report that could not go out (built while
// the first connect call ran, or while the link was not up: link_Publish lets
// nothing through before the broker has accepted the connection), so the
// newest report goes out as soon as the link is up.
bool report_held;
// Under the report lock: the link is up. Set before the held report is
// looked at, so that a report refused just before is either held for it or
// sent again by its builder.
bool link_is_up;

void publish_report(const char *text);
bool publish_report_now(const char *text);

// The second path (BOAT_COMMAND_PATHS=2): a session of its own, subscribed to
// the device topic like the first, for drive commands alone; reports, status
// and every other command stay on the first. Made by mqtt_Init, run by a
// thread of its own that mqtt_Loop starts; never published on.
struct mosquitto *second_mosq;
// The second path's client in the callbacks' user data.
char second_path_tag;

void on_connect_second(struct mosquitto *client, void *, int rc);

// The second path's client, or nullptr with a line on standard error: the
// first path alone still drives the boat.
struct mosquitto *make_second() {
    bool tls_refused = false;
    std::string id = wire_SecondId(gClientId);
    struct mosquitto *client = link_Client(tls_refused, id.c_str());
    if (client == nullptr) {
        if (!tls_refused) {
            fputs("Failed to create the second path's mosquitto client\n", stderr);
        }
        return nullptr;
    }
    mosquitto_user_data_set(client, &second_path_tag);
    mosquitto_connect_callback_set(client, on_connect_second);
    mosquitto_message_callback_set(client, on_message);
    mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
    return client;
}

// The link as the network thread's callbacks see it; all of it on that thread.
int64_t up_at;          // when the link was last up (accepted and subscribed)
bool ever_up;           // the link was up since start
bool outage;            // the link was lost and that was said; not back yet
int64_t down_since;     // when the link went (or the first connect failed)
int quick_losses;       // links in a row that the broker ended soon after they were up
bool takeover_told;     // the hint of those, once until a link lasts
bool refusal_told[256]; // the CONNACK codes said since the link was last up

// A connection taken over by another client with the same identifier ends
// within moments of its CONNACK, over and over.
constexpr int64_t kQuickLossNs = 5 * kNsPerSec;
constexpr int kQuickLossesForHint = 2;

std::string seconds_text(int64_t ns) {
    return std::to_string((ns + kNsPerSec / 2) / kNsPerSec);
}

// Whether mqtt_Connect's connect went out; the loop connects first otherwise.
bool first_connect_made;

// The start of an outage; the first failure of one counts.
void link_down_since(int64_t at) {
    if (!outage) {
        outage = true;
        down_since = at;
    }
}

} // namespace

int mqtt_Init() {
    // Before any command: an operator reading the console learns at once what
    // bounds the drive commands.
    order_Start();
    bool tls_refused = false;
    {
        // A new client is not up, whatever one before it was.
        std::lock_guard lock(report_lock);
        link_is_up = false;
        report_held = false;
    }
    // Never in the clear what was meant to go encrypted: without TLS there is
    // no link at all (tls_Setup has said why).
    mosq = link_Client(tls_refused);
    if (mosq == nullptr) {
        if (!tls_refused) {
            static const char msg[] = "Failed to create mosquitto client\n";
            fwrite(msg, 1, sizeof msg - 1, stderr);
        }
        return 1;
    }
    // The serial thread publishes while the network loop runs here: in threaded
    // mode a publish is queued and the loop writes it.
    mosquitto_threaded_set(mosq, true);
    mosquitto_connect_callback_set(mosq, on_connect);
    mosquitto_message_callback_set(mosq, on_message);
    status_Will(mosq);
    // A report or a subscription goes out at once, not behind the broker's
    // delayed acknowledgement of the packet before it.
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    if (gCommandPaths == 2) {
        second_mosq = make_second();
    }
    return 0;
}

int mqtt_Connect() {
    if (mosq == nullptr) {
        return 1;
    }
    first_connect_made = false;
    notify_Connecting(true);
    int err = 0;
    int rc = link_Connect(mosq, 0, err);
    notify_Connecting(false);
    {
        std::lock_guard lock(report_lock);
        connect_returned = true;
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        // The client is kept: the network loop retries it, so a boat whose
        // network comes up after the controller is still reached. Said once
        // until the link is up: the loop's rounds do not say it again.
        fprintf(stderr, "Failed to connect to broker: %s\n", link_Reason());
        link_Said();
        link_down_since(now_ns());
        return 1;
    }
    first_connect_made = true;
    return 0;
}

namespace {

bool connect_has_returned() {
    std::lock_guard lock(report_lock);
    return connect_returned;
}

} // namespace

bool mqtt_Publish(const char *topic, const char *text, int qos, bool retain) {
    // Before the first connect has returned, a publish could reach the broker
    // ahead of the connection request itself.
    if (!connect_has_returned()) {
        return false;
    }
    std::shared_lock lock(client_lock);
    return mosq != nullptr && link_Publish(mosq, nullptr, topic, static_cast<int>(strlen(text)),
                                           text, qos, retain) == MOSQ_ERR_SUCCESS;
}

void on_connect(struct mosquitto *, void *, int rc) {
    if (rc != 0) {
        // Once until the link is up, not at every attempt: the link's own line
        // after it names the broker and the fix.
        bool &told = refusal_told[static_cast<unsigned char>(rc)];
        if (!told) {
            fprintf(stderr, "Connection failed with code %d\n", rc);
            told = true;
        }
        return;
    }
    puts("Connected to broker");
    // The link subscribes (link_Run): "online" waits for the broker to grant
    // it, since a boat that cannot hear its commands is not there for its operator.
    gmqttindex.store(0, std::memory_order_relaxed);
}

namespace {

bool still_running() {
    return keepRunning.load(std::memory_order_relaxed) != 0;
}

// A line of the link's (lower case first) as the controller says its own.
void say_as_own(const char *prefix, const std::string &line, bool trouble) {
    std::string text = line;
    if (*prefix == '\0' && !text.empty()) {
        text[0] = static_cast<char>(toupper(static_cast<unsigned char>(text[0])));
    }
    fprintf(trouble ? stderr : stdout, "%s%s\n", prefix, text.c_str());
}

void link_said(const std::string &line, bool trouble) {
    say_as_own("", line, trouble);
}

// The broker accepted the connection and granted the subscription.
void link_up() {
    up_at = now_ns();
    std::fill(std::begin(refusal_told), std::end(refusal_told), false);
    if (outage && ever_up && quick_losses < kQuickLossesForHint) {
        printf("Link to broker %s back after %s s\n", broker_Text(link_Broker()).c_str(),
               seconds_text(up_at - down_since).c_str());
    }
    outage = false;
    ever_up = true;
    status_Online();
    // Not retained: whoever watches hears how the boat stands as it comes back.
    word_Changed();
    char *held = nullptr;
    {
        std::lock_guard lock(report_lock);
        link_is_up = true;
        if (report_held && payload != nullptr) {
            held = strdup(payload);
        }
        report_held = false;
    }
    if (held != nullptr) {
        publish_report(held);
        free(held);
    }
}

// Whether rc (errno err) is the broker ending the connection, as it does to
// a session another client takes over: in MQTT 3.1.1 it closes the
// connection and says nothing. A link that went silent, or a packet the
// library could not take, is none.
bool ended_by_broker(int rc, int err) {
    return rc == MOSQ_ERR_CONN_LOST ||
           (rc == MOSQ_ERR_ERRNO && (err == ECONNRESET || err == EPIPE));
}

bool loop_stopped(int rc, int err, bool looped) {
    int64_t now = now_ns();
    {
        std::lock_guard lock(report_lock);
        link_is_up = false;
    }
    if (!looped) {
        // A round that reached nobody was said entry by entry, once an
        // outage, by the link. A broker that is gone is no other client taking
        // the link over.
        quick_losses = 0;
        link_down_since(now);
        return true;
    }
    bool quick = now - up_at < kQuickLossNs && ended_by_broker(rc, err);
    quick_losses = quick ? quick_losses + 1 : 0;
    if (!quick) {
        takeover_told = false;
    }
    if (quick_losses < kQuickLossesForHint) {
        say_as_own("", link_Reason(), true);
    } else if (!takeover_told) {
        fprintf(stderr,
                "The link to broker %s ended within seconds of connecting %d times in a row: "
                "another client may use the client identifier %s\n",
                broker_Text(link_Broker()).c_str(), quick_losses, gClientId.c_str());
        takeover_told = true;
    }
    link_down_since(now);
    return true;
}

void second_said(const std::string &line, bool trouble) {
    say_as_own("Second path: ", line, trouble);
}

bool second_loop_stopped(int, int, bool looped) {
    if (looped) {
        say_as_own("Second path: ", link_Reason(), true);
    }
    return true;
}

// No will and no "online": the first path alone speaks for the boat. Its
// subscription is the link's, checked as the first path's is.
void on_connect_second(struct mosquitto *, void *, int rc) {
    if (rc == 0) {
        puts("Second path connected to broker");
    }
}

// The broker list's second entry where it has one, else the same broker.
size_t second_broker() {
    return gBrokers.size() > 1 ? 1 : 0;
}

void *second_path(void *) {
    // Its connect is not marked for the watchdog: the first path's thread is
    // the one it watches, and this one blocking harms nothing else.
    LinkLoop loop{true, still_running, nullptr, second_loop_stopped, nullptr, second_broker()};
    loop.topics = {gDeviceTopic};
    loop.say = second_said;
    link_Run(second_mosq, loop);
    return nullptr;
}

} // namespace

void mqtt_Loop() {
    if (mosq == nullptr) {
        return;
    }
    if (second_mosq != nullptr) {
        // Inherits the stop signals' mask and the real-time priority of this one.
        pthread_t thread;
        int rc = crash_StartThread(&thread, second_path, nullptr);
        if (rc == 0) {
            pthread_detach(thread);
        } else {
            char reason[128];
            fprintf(stderr, "Failed to start the second path: %s\n",
                    strerror_r(rc, reason, sizeof reason));
        }
    }
    // The library's loop gives up on a lost connection, a reply it cannot take
    // (a CONNACK code it does not know, a TLS alert on a plain port, garbage)
    // or a failed allocation. The boat must stay reachable while it runs, so
    // the same client connects again after a pause; mqtt_Connect made the
    // first connect. Every connect is marked for the watchdog: one that hangs
    // is the link waiting, not the controller stuck.
    LinkLoop loop{!first_connect_made, still_running, nullptr, loop_stopped, notify_Connecting};
    loop.topics = {gDeviceTopic};
    loop.reached = link_up;
    loop.say = link_said;
    link_Run(mosq, loop);
}

namespace {

void publish_report(const char *text) {
    mqtt_Publish(gReportTopic.c_str(), text, 0, false);
}

// A periodic report: one the link could not take yet is held for the moment
// it is up, or sent again when it came up in between.
bool publish_report_now(const char *text) {
    if (mqtt_Publish(gReportTopic.c_str(), text, 0, false)) {
        return true;
    }
    bool again = false;
    {
        std::lock_guard lock(report_lock);
        again = link_is_up;
        report_held = !again;
    }
    return again && mqtt_Publish(gReportTopic.c_str(), text, 0, false);
}

char *copy_payload() {
    std::lock_guard lock(report_lock);
    return payload != nullptr ? strdup(payload) : nullptr;
}

// The motor a drive entry's mode names, ahead or astern; nullptr for none.
Motor *motor_of(int mode) {
    for (Motor &m : motors) {
        if (mode == m.ahead_mode || mode == m.astern_mode) {
            return &m;
        }
    }
    return nullptr;
}

// The motor whose direction pin this is; nullptr for none.
Motor *motor_of_direction_pin(int pin) {
    for (Motor &m : motors) {
        if (pin == m.pins.dir1 || pin == m.pins.dir2) {
            return &m;
        }
    }
    return nullptr;
}

// Held across a command's verdict and its stores into the motors' state:
// commands come from two network threads with a second path, and one judged
// newer must not have its values overwritten by an older one judged before
// it, nor a drive judged before a hold be carried out after it. Also across a
// change of a motor's direction pins, from its duty's 0 to the new duty, so
// that no other command for the motor comes in between.
std::mutex drive_lock;

bool is_pwm_pin(int pin) {
    for (const Motor &m : motors) {
        if (pin == m.pins.pwm) {
            return true;
        }
    }
    return false;
}

// until_ns: the monotonic time by which the windows this command opens must
// close at the latest (0: none beyond their 200 ms), for every motor it names.
void drive(const cJSON *entries, int64_t until_ns = 0) {
    const cJSON *entry;
    // Walking the list rather than indexing keeps a long array linear.
    cJSON_ArrayForEach(entry, entries) {
        if (!cJSON_IsObject(entry)) {
            continue;
        }
        const cJSON *mode = cJSON_GetObjectItem(entry, "mode");
        const cJSON *val = cJSON_GetObjectItem(entry, "val");
        if (mode == nullptr || val == nullptr) {
            continue;
        }
        console_Info("mode:%d,val:%d\n", mode->valueint, val->valueint);
        Motor *m = motor_of(mode->valueint);
        if (m == nullptr) {
            continue;
        }
        // The direction pins turn only while the motor's duty is 0: under
        // the old duty a reversal drives the motor the other way until the
        // keeper wakes (a shoot-through current on an H-bridge). So a stop,
        // in either direction's form, and a command whose window closed
        // before it came write only a 0; a command in the direction the pins
        // hold turns nothing; any other has the 0 written first.
        int ahead = mode->valueint == m->ahead_mode ? 1 : -1;
        if (until_ns != 0 && until_ns <= now_ns()) {
            keeper_drive(*m, 0, until_ns);
        } else if (motor_duty(val->valueint) == 0 || m->on_pins == ahead) {
            keeper_drive(*m, val->valueint, until_ns);
        } else if (keeper_zero(*m)) {
            set_direction(*m, ahead == 1);
            m->on_pins = ahead;
            keeper_drive(*m, val->valueint, until_ns);
        } else {
            console_Warning(
                "%s: direction not changed: its keeper has not written duty 0 within %d ms\n",
                m->role, kZeroWaitMs);
        }
        console_Info("g%sPwmPin pin:%d ,g%sPwm:%d\n", m->side, m->pins.pwm, m->side,
                     m->value.load(std::memory_order_relaxed));
    }
}

void set_pins(const cJSON *entries) {
    const cJSON *entry;
    cJSON_ArrayForEach(entry, entries) {
        if (!cJSON_IsObject(entry)) {
            continue;
        }
        const cJSON *pin = cJSON_GetObjectItem(entry, "pin");
        const cJSON *val = cJSON_GetObjectItem(entry, "val");
        if (pin == nullptr || val == nullptr) {
            continue;
        }
        // Made a plain output, a PWM pin would hold its level with no keeper
        // and no dead-man window able to reach it.
        if (is_pwm_pin(pin->valueint)) {
            console_Warning("pin:%d is a motor PWM pin, skipped\n", pin->valueint);
            continue;
        }
        // A direction pin turns only with its motor at 0, as a drive command's
        // do; the next drive command then sets both pins again.
        Motor *m = motor_of_direction_pin(pin->valueint);
        if (m != nullptr && (val->valueint == 0 || val->valueint == 1)) {
            std::lock_guard lock(drive_lock);
            if (!keeper_zero(*m)) {
                console_Warning(
                    "pin:%d is the %s's direction pin: not set, its keeper has not written "
                    "duty 0 within %d ms\n",
                    pin->valueint, m->role, kZeroWaitMs);
                continue;
            }
            m->on_pins = 0;
            pinvalue(pin->valueint, val->valueint);
            continue;
        }
        pinvalue(pin->valueint, val->valueint);
    }
}

// body.p_ctrl_req.data when it is an array, else nullptr.
const cJSON *request_entries(const cJSON *body) {
    const cJSON *req = cJSON_GetObjectItem(body, "p_ctrl_req");
    if (!cJSON_IsObject(req)) {
        return nullptr;
    }
    const cJSON *data = cJSON_GetObjectItem(req, "data");
    return cJSON_IsArray(data) ? data : nullptr;
}

// Every motor at 0 at once; the helm keeps them there until a release.
void hold_motors() {
    for (Motor &m : motors) {
        keeper_drive(m, 0, 0);
    }
}

// A drive (entries), a hold or a release, judged by the helm and carried out
// when obeyed.
void judged(int type, const cJSON *head, const cJSON *entries, CommandPath path) {
    HelmCommand command{type, order_Stamp(head), type == kMessageDrive && order_StopsOnly(entries)};
    std::lock_guard lock(drive_lock);
    HelmVerdict verdict = helm_Judge(command, path);
    if (!verdict.obey) {
        return;
    }
    if (type == kMessageDrive) {
        drive(entries, verdict.until_ns);
    } else if (type == kMessageHold) {
        hold_motors();
    }
}

} // namespace

void mqtt_Command(const cJSON *doc, CommandPath path) {
    const cJSON *head = cJSON_GetObjectItem(doc, "head");
    if (!cJSON_IsObject(head)) {
        return;
    }
    const cJSON *type = cJSON_GetObjectItem(head, "message_type");
    if (!cJSON_IsNumber(type)) {
        return;
    }
    // The first path has every other command, once.
    if (!helm_PathCarries(path, type->valueint)) {
        return;
    }
    const cJSON *body = cJSON_GetObjectItem(doc, "body");
    if (!cJSON_IsObject(body)) {
        return;
    }
    gmqttcount.store(0, std::memory_order_relaxed);
    console_Info("message_type: %d\n", type->valueint);
    switch (type->valueint) {
    case kMessageDrive:
        if (const cJSON *entries = request_entries(body)) {
            judged(kMessageDrive, head, entries, path);
        }
        break;
    case kMessageHold:
    case kMessageRelease:
        judged(type->valueint, head, nullptr, path);
        break;
    case kMessagePins:
        if (const cJSON *entries = request_entries(body)) {
            set_pins(entries);
        }
        break;
    case kMessageReport:
        ip_refresh();
        mqtt_wirte();
        if (char *copy = copy_payload()) {
            publish_report(copy);
            free(copy);
        }
        // Whoever asks how the boat is hears what its motors do as well.
        word_Changed();
        break;
    case kMessageSilence:
        gmqttindex.store(1, std::memory_order_relaxed);
        break;
    default:
        break;
    }
}

namespace {
std::mutex parse_lock;
} // namespace

cJSON *mqtt_Parse(const char *text, const char **rest) {
    // cJSON keeps the last parse error in a variable of its own, written by
    // every parse: with a second path or datagrams several threads parse, so
    // the parses take turns and the error's place comes from this one's own.
    std::lock_guard lock(parse_lock);
    return cJSON_ParseWithOpts(text, rest, 0);
}

void on_message(struct mosquitto *, void *obj, const struct mosquitto_message *message) {
    // A monotonic clock: a wall-clock step must neither open nor close the window.
    // A retained message is old by definition: the broker hands it over on every
    // (re)subscription, long after whoever published it has stopped watching.
    if (monotonic_seconds() <= gStart + kStaleWindow || (message != nullptr && message->retain)) {
        console_Info("正在处理过期消息");
        return;
    }
    if (message == nullptr || message->payload == nullptr || message->payloadlen <= 0) {
        return;
    }
    // A command is well under 1 KiB; parsing megabytes would keep a motor on
    // for seconds and take memory the board does not have.
    if (message->payloadlen > kMaxPayload) {
        console_Warning("Message of %d bytes dropped: larger than %d\n", message->payloadlen,
                        kMaxPayload);
        return;
    }
    size_t len = static_cast<size_t>(message->payloadlen);
    char *text = static_cast<char *>(malloc(len + 1));
    if (text == nullptr) {
        return;
    }
    memcpy(text, message->payload, len);
    text[len] = '\0';
    const char *rest = nullptr;
    cJSON *doc = mqtt_Parse(text, &rest);
    if (doc == nullptr) {
        console_Warning("Error before: [%s]\n", rest != nullptr ? rest : "");
    } else {
        mqtt_Command(doc, obj == &second_path_tag ? kPathSecond : kPathBroker);
        cJSON_Delete(doc);
    }
    free(text);
}

void mqtt_wirte() {
    char *copy = nullptr;
    {
        std::lock_guard lock(report_lock);
        root = cJSON_CreateObject();
        cJSON *body = cJSON_AddObjectToObject(root, "body");
        cJSON *data = cJSON_AddArrayToObject(body, "data");
        cJSON *entry = cJSON_CreateObject();
        cJSON_AddStringToObject(entry, "ip", ip_address);
        cJSON_AddStringToObject(entry, "ID", gDeviceTopic.c_str());
        cJSON_AddStringToObject(entry, "N", lat);
        cJSON_AddStringToObject(entry, "E", lon);
        int count = gmqttcount.load(std::memory_order_relaxed);
        if (count > kWatchdogThreshold) {
            gmqttindex.store(0, std::memory_order_relaxed);
            // From the value read: a command's reset in between must stay.
            gmqttcount.compare_exchange_strong(count, kWatchdogHold, std::memory_order_relaxed);
            cJSON_AddStringToObject(entry, "connectfail", "-1");
        }
        if (entry != nullptr && !cJSON_AddItemToArray(data, entry)) {
            cJSON_Delete(entry);
        }
        char *text = root != nullptr ? cJSON_PrintUnformatted(root) : nullptr;
        cJSON_free(payload);
        payload = text;
        cJSON_Delete(root);
        root = nullptr;
        if (gmqttindex.load(std::memory_order_relaxed) == 0 && payload != nullptr) {
            if (connect_returned) {
                copy = strdup(payload);
            } else {
                report_held = true;
            }
        }
    }
    if (copy != nullptr) {
        publish_report_now(copy);
    }
    free(copy);
}
