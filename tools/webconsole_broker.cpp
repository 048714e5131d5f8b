// boat-console's broker side. See webconsole_broker.h for the threads.
#include "webconsole_broker.h"

#include "boat.h"
#include "broker_settings.h"
#include "client.h"
#include "clock.h"
#include "errno_text.h"
#include "datagram_path.h"
#include "second_path.h"
#include "webconsole_settings.h"
#include "wire.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <libwebsockets.h>
#include <mosquitto.h>
#include <mutex>
#include <thread>

namespace {

// The service thread's context, woken for what is heard; set by webconsole_BrokerStart.
struct lws_context *gContext;

// Shared with the MQTT loop thread: what it heard, under the lock.
std::mutex gHeardLock;
std::deque<Heard> gHeard;
// What waits at most for a service thread that is held up.
constexpr size_t kMaxHeard = 10000;

// The client: made by webconsole_BrokerStart, before the loop thread starts;
// released by webconsole_BrokerFinish, after it has ended.
struct mosquitto *gMosq;

// Service thread: the link as the heard things taken so far say.
bool gUp;

// Set to end the link's retries, from any thread or a signal handler.
std::atomic<bool> gHalted{false};

// A thread of the link's own runs link_Run.
std::thread gLink;

// MQTT loop thread: queue and wake the service thread. Past kMaxHeard the
// oldest message makes room, never a connect or a disconnect: what the pages
// must show is the newest of the boat and the link as it is now.
void queue_heard(Heard h) {
    {
        std::lock_guard<std::mutex> lock(gHeardLock);
        if (gHeard.size() >= kMaxHeard) {
            auto oldest = std::find_if(gHeard.begin(), gHeard.end(),
                                       [](const Heard &q) { return q.kind == Heard::message; });
            if (oldest != gHeard.end()) {
                gHeard.erase(oldest);
            }
        }
        gHeard.push_back(std::move(h));
    }
    lws_cancel_service(gContext);
}

// The link is up: the broker accepted the connection and granted the topics.
void link_up() {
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

// What stands in the way of a broker, once until the link is up again.
void link_said(const std::string &line, bool) {
    fprintf(stderr, "boat-console: %s\n", line.c_str());
}

bool link_running() {
    return !gHalted.load();
}

bool link_gave_up(int, int, bool looped) {
    if (looped) {
        fprintf(stderr, "boat-console: %s; reconnecting\n", link_Reason());
    }
    return true;
}

// The link's own thread connects in full, through the brokers of the list in
// turn, and connects again after a loss, until the console stops. The
// library's own loop would reconnect to one host only.
void try_broker() {
    LinkLoop loop{true, link_running, nullptr, link_gave_up, nullptr};
    // The device topic for the commands of other consoles and tools, reports
    // on a topic of their own where the fleet keeps them apart from commands.
    // The boat's own word, the status and the position are the page's too,
    // but no reason to pass a broker over.
    loop.topics = {gDeviceTopic};
    if (gReportTopic != gDeviceTopic) {
        loop.topics.push_back(gReportTopic);
    }
    for (const std::string *topic : {&gMotorsTopic, &gStatusTopic, &gPositionTopic}) {
        if (!topic->empty()) {
            loop.more_topics.push_back(*topic);
        }
    }
    loop.reached = link_up;
    loop.say = link_said;
    gLink = std::thread(link_Run, gMosq, loop);
}

} // namespace

bool webconsole_BrokerStart(struct lws_context *context, std::string &error) {
    gContext = context;
    gHalted = false;
    mosquitto_lib_init();
    bool tls_refused = false;
    // Never in the clear when TLS was asked for; tls_Setup says why.
    gMosq = link_Client(tls_refused);
    if (gMosq == nullptr) {
        error = tls_refused ? "cannot set up TLS to broker " + gBrokerHost + ":" +
                                  std::to_string(gBrokerPort)
                            : std::string("cannot create the MQTT client: ") + errno_text(errno);
        mosquitto_lib_cleanup();
        return false;
    }
    mosquitto_disconnect_callback_set(gMosq, on_disconnect);
    mosquitto_message_callback_set(gMosq, on_message);
    // The console's thread publishes while the link's runs the loop.
    mosquitto_threaded_set(gMosq, true);
    try_broker();
    // The second path (second_path.h) hears nothing and says nothing to the pages.
    bool second_tls_refused = false;
    if (gCommandPaths == 2 && !second_Start(second_tls_refused)) {
        fprintf(stderr, "boat-console: no second path for drive commands\n");
    }
    // Nor does the datagram path; without it the broker alone carries the commands.
    std::string why;
    if (!datagram_PathStart(why)) {
        fprintf(stderr, "boat-console: %s\n", why.c_str());
    }
    return true;
}

std::vector<Heard> webconsole_BrokerHeard() {
    std::vector<Heard> heard;
    {
        std::lock_guard<std::mutex> lock(gHeardLock);
        heard.assign(std::make_move_iterator(gHeard.begin()),
                     std::make_move_iterator(gHeard.end()));
        gHeard.clear();
    }
    for (const Heard &h : heard) {
        if (h.kind != Heard::message) {
            gUp = h.kind == Heard::connected;
        }
    }
    return heard;
}

bool webconsole_BrokerPublish(const std::string &text, std::string *result) {
    second_Publish(text);
    const int rc = gMosq == nullptr
                       ? MOSQ_ERR_NO_CONN
                       : link_Publish(gMosq, nullptr, gDeviceTopic.c_str(),
                                      static_cast<int>(text.size()), text.data(), 0, false);
    // The same command, seq and all, as a datagram too (datagram_path.h).
    datagram_PathSend(text, rc == MOSQ_ERR_SUCCESS);
    if (result != nullptr) {
        *result = rc == MOSQ_ERR_SUCCESS ? "sent"
                  : rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST
                      ? "no broker"
                      : std::string("refused: ") + mosquitto_strerror(rc);
    }
    return rc == MOSQ_ERR_SUCCESS;
}

void webconsole_BrokerHalt() {
    gHalted = true;
    second_Halt();
}

void webconsole_BrokerFinish() {
    // The stop queued last goes out before its DISCONNECT, as on the first path.
    second_Stop();
    datagram_PathStop();
    if (gMosq != nullptr) {
        if (gLink.joinable()) {
            // The stop command queued last goes out before the DISCONNECT, which
            // ends the loop; a connect under way is waited for (at most its bound).
            gHalted = true;
            mosquitto_disconnect(gMosq);
            gLink.join();
        }
        mosquitto_destroy(gMosq);
        gMosq = nullptr;
        mosquitto_lib_cleanup();
    }
    gUp = false;
    std::lock_guard<std::mutex> lock(gHeardLock);
    gHeard.clear();
}
