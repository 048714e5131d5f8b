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
    // A path stopped inside a connect is detached with its client: it ends
    // within the connect bound, and is waited for before the next start or
    // stop. Detached, for a joinable thread left at exit would abort.
    std::atomic<bool> thread_running{false};
    struct mosquitto *left_client = nullptr;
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

// The settings that the left path's thread still reads must not change under
// it, nor its client go, before it has ended.
void join_left() {
    if (second.left_client != nullptr) {
        second.thread_running.wait(true);
        mosquitto_destroy(second.left_client);
        second.left_client = nullptr;
    }
}

} // namespace

bool second_Start(bool &tls_refused) {
    join_left();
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
    LinkLoop loop{true, running, nullptr, try_again, connecting,
                  gBrokers.size() > 1 ? size_t{1} : size_t{0}};
    second.thread_running = true;
    second.thread = std::thread([client = second.client, loop] {
        link_Run(client, loop);
        second.thread_running = false;
        second.thread_running.notify_all();
    });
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
        join_left();
        return false;
    }
    second.done = true;
    // What is queued goes out before the DISCONNECT, which ends the loop; a
    // path waiting for its next attempt sees done within 0.1 s.
    mosquitto_disconnect(second.client);
    const bool left = second.in_connect;
    if (left) {
        second.thread.detach();
        second.left_client = second.client;
    } else {
        second.thread.join();
        mosquitto_destroy(second.client);
    }
    second.client = nullptr;
    second.up = false;
    return left;
}
