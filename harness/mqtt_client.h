// An MQTT client on libmosquitto that records what it hears.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "files.h"

struct mosquitto;
struct mosquitto_message;

// ---- MQTT client -------------------------------------------------------------

struct MqttMessage {
    std::string topic;
    std::string payload;
    std::chrono::steady_clock::time_point at; // arrival, steady_clock
};

// A libmosquitto client (threaded mode) with a network thread of its own. It records
// every message it receives, reconnects a second after losing the broker and then
// subscribes again, and disconnects on destruction.
// The thread is ours rather than mosquitto_loop_start's: that one cannot be stopped
// reliably while it is reconnecting, which hung destructors after a broker restart.
class MqttClient {
  public:
    MqttClient();
    ~MqttClient();
    MqttClient(const MqttClient &) = delete;
    MqttClient &operator=(const MqttClient &) = delete;

    // Before connect(): Nagle's algorithm off on the client's socket (MOSQ_OPT_TCP_NODELAY);
    // libmosquitto leaves it on. False when the library refuses.
    bool set_tcp_nodelay(bool on);
    // Connects to 127.0.0.1:port and waits for the broker's answer; false unless accepted
    // (connack() then tells the refusal code, -1 for no answer).
    bool connect(int port, const std::string &user = "", const std::string &password = "",
                 Millis timeout = kDefaultWait);
    // Subscribes and waits for the broker's acknowledgement.
    bool subscribe(const std::string &topic, int qos = 0, Millis timeout = kDefaultWait);
    // Unsubscribes (also from later connections) and waits for the acknowledgement.
    bool unsubscribe(const std::string &topic, Millis timeout = kDefaultWait);
    // Publishes and waits until the library has sent it (QoS 0) or it was acknowledged.
    bool publish(const std::string &topic, std::string_view payload, int qos = 0,
                 bool retain = false, Millis timeout = kDefaultWait);
    // Hands a QoS 0 message to the network thread without waiting for it to go out,
    // for a sender whose own schedule or pace is what counts; false when the
    // library refuses it.
    bool send(const std::string &topic, std::string_view payload);

    int connack() const;     // result code of the last CONNACK, -1 before any
    int connections() const; // CONNACKs with code 0 so far
    bool connected() const;  // connected now
    const std::string &id() const { return id_; }

    std::vector<MqttMessage> messages() const;
    size_t count() const;
    void clear();
    // Waits until pred(messages) holds.
    bool wait_for(const std::function<bool(const std::vector<MqttMessage> &)> &pred,
                  Millis timeout = kDefaultWait);
    // Waits until at least n messages have arrived.
    bool wait_count(size_t n, Millis timeout = kDefaultWait);
    // First message at index >= from for which pred holds, waiting for it.
    std::optional<MqttMessage> wait_message(const std::function<bool(const MqttMessage &)> &pred,
                                            size_t from = 0, Millis timeout = kDefaultWait);
    // Waits until connections() reaches n (n-1 reconnections after the first).
    bool wait_connections(int n, Millis timeout = kDefaultWait);

  private:
    static void on_connect(struct mosquitto *, void *self, int rc);
    static void on_disconnect(struct mosquitto *, void *self, int rc);
    static void on_message(struct mosquitto *, void *self, const struct mosquitto_message *);
    static void on_subscribe(struct mosquitto *, void *self, int mid, int, const int *);
    static void on_publish(struct mosquitto *, void *self, int mid);
    static void on_unsubscribe(struct mosquitto *, void *self, int mid);
    bool wait(const std::function<bool()> &pred, Millis timeout);
    // Waits for the SUBACK or completed publish of mid, and forgets it.
    bool wait_acked(int mid, Millis timeout);
    void network_loop();
    void stop_loop();

    struct mosquitto *client_ = nullptr;
    std::thread loop_;
    std::atomic<bool> stopping_{false};
    std::string id_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<MqttMessage> messages_;
    std::vector<std::pair<std::string, int>> topics_; // resubscribed on every connection
    std::vector<int> acked_;            // mids of SUBACKs, UNSUBACKs and completed publishes
    std::unordered_set<int> unawaited_; // mids of send()s not yet gone out
    int connack_ = -1;
    int connections_ = 0;
    bool connected_ = false;
};
