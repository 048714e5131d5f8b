// The tools' second command path. See second_path.h.
#include "second_path.h"

#include "broker_settings.h"
#include "client.h"
#include "wire.h"

#include <atomic>
#include <cerrno>
#include <mosquitto.h>
#include <thread>

namespace {

// The one second path of the process. The client and the thread are the
// starting thread's; the flags are shared with the path's own thread, whose
// callbacks write up and in_connect, and with a signal handler (done).
struct SecondPath {
    struct mosquitto *client = nullptr;
    std::thread thread;
    std::atomic<bool> up{false};         // connected now
    std::atomic<bool> in_connect{false}; // inside the library's connect
    std::atomic<bool> done{false};       // no more attempts
};
SecondPath second;

void on_connect(struct mosquitto *, void *, int rc) {
    second.up = rc == 0;
}

void on_disconnect(struct mosquitto *, void *, int) {
    second.up = false;
}

bool running() {
    return !second.done;
}

void connecting(bool in_connect) {
    second.in_connect = in_connect;
}

bool try_again(int /*rc*/, int /*err*/, bool /*looped*/) {
    return true;
}

} // namespace

bool second_Start(bool &tls_refused) {
    std::string id = wire_SecondId(gClientId);
    second.client = link_Client(tls_refused, id.c_str());
    if (second.client == nullptr) {
        return false;
    }
    second.done = false;
    mosquitto_connect_callback_set(second.client, on_connect);
    mosquitto_disconnect_callback_set(second.client, on_disconnect);
    // The tool's own thread publishes while the path's thread runs the loop.
    mosquitto_threaded_set(second.client, true);
    second.thread = std::thread(link_Run, second.client,
                                LinkLoop{true, running, nullptr, try_again, connecting,
                                         gBrokers.size() > 1 ? size_t{1} : size_t{0}});
    return true;
}

void second_Publish(const std::string &text) {
    if (second.client != nullptr && second.up && wire_IsDrive(text)) {
        link_Publish(second.client, nullptr, gDeviceTopic.c_str(), static_cast<int>(text.size()),
                     text.data(), 0, false);
    }
}

void second_Halt() {
    second.done = true;
}

bool second_Stop() {
    if (second.client == nullptr) {
        return false;
    }
    second.done = true;
    // What is queued goes out before the DISCONNECT, which ends the loop; a
    // path waiting for its next attempt sees done within 0.1 s.
    mosquitto_disconnect(second.client);
    const bool left = second.in_connect;
    if (left) {
        second.thread.detach();
    } else {
        second.thread.join();
        mosquitto_destroy(second.client);
    }
    second.client = nullptr;
    second.up = false;
    return left;
}
