// Availability on the status topic.
#include "status.h"

#include "client.h"
#include "device.h"
#include "mqttjson.h"
#include "settings.h"

#include <chrono>
#include <cstdio>
#include <iterator>
#include <condition_variable>
#include <cstring>
#include <mosquitto.h>
#include <mutex>

namespace {

constexpr char kOnline[] = "online";
constexpr char kOffline[] = "offline";

// The stop waits on these for the broker's acknowledgement of "offline" and
// for the end of the connection; the network thread's callbacks signal them.
// The acknowledgement may come before the publish call has told the stop its
// message identifier, and reports go on meanwhile: the last few are kept.
std::mutex stop_lock;
std::condition_variable stop_changed;
int done_mids[8];
unsigned done_count;
bool disconnected;

void on_publish(struct mosquitto *, void *, int mid) {
    std::lock_guard lock(stop_lock);
    done_mids[done_count++ % std::size(done_mids)] = mid;
    stop_changed.notify_all();
}

bool done(int mid) {
    for (unsigned i = 0; i < std::size(done_mids) && i < done_count; i++) {
        if (done_mids[i] == mid) {
            return true;
        }
    }
    return false;
}

void on_disconnect(struct mosquitto *, void *, int) {
    std::lock_guard lock(stop_lock);
    disconnected = true;
    stop_changed.notify_all();
}

} // namespace

void status_Will(struct mosquitto *client) {
    mosquitto_publish_callback_set(client, on_publish);
    mosquitto_disconnect_callback_set(client, on_disconnect);
    if (gStatusTopic.empty()) {
        return;
    }
    int rc = mosquitto_will_set(client, gStatusTopic.c_str(), static_cast<int>(strlen(kOffline)),
                                kOffline, 1, true);
    if (rc != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "Failed to set the will on %s: %s\n", gStatusTopic.c_str(),
                mosquitto_strerror(rc));
    }
}

void status_Online() {
    if (!gStatusTopic.empty()) {
        mqtt_Publish(gStatusTopic.c_str(), kOnline, 1, true);
    }
}

void status_Offline() {
    using namespace std::chrono_literals;
    if (gStatusTopic.empty()) {
        return;
    }
    std::shared_lock client(client_lock);
    if (mosq == nullptr) {
        return;
    }
    std::unique_lock lock(stop_lock);
    disconnected = false;
    lock.unlock();
    int mid = -1;
    // Not through mqtt_Publish: the client must stay until the broker has had
    // its say, so the client lock is held over the whole goodbye.
    int rc = link_Publish(mosq, &mid, gStatusTopic.c_str(), static_cast<int>(strlen(kOffline)),
                          kOffline, 1, true);
    lock.lock();
    // Without a link the publish is refused at once and there is nothing to wait for;
    // a broker that does not answer must not hold the stop for long.
    if (rc == MOSQ_ERR_SUCCESS) {
        stop_changed.wait_for(lock, 1500ms, [mid] { return done(mid) || disconnected; });
    }
    lock.unlock();
    if (mosquitto_disconnect(mosq) != MOSQ_ERR_SUCCESS) {
        return; // no connection to end
    }
    lock.lock();
    stop_changed.wait_for(lock, 500ms, [] { return disconnected; });
}
