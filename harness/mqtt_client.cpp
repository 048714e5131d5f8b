// The test's own MQTT client: libmosquitto in threaded mode, recording what it hears.
#include "mqtt_client.h"

#include <algorithm>
#include <atomic>
#include <mosquitto.h>
#include <unistd.h>

namespace {

std::once_flag library_once;

std::string next_client_id() {
    static std::atomic<int> counter{0};
    return "boat-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

} // namespace

MqttClient::MqttClient() : id_(next_client_id()) {
    std::call_once(library_once, [] { mosquitto_lib_init(); });
    client_ = mosquitto_new(id_.c_str(), true, this);
    if (client_ == nullptr) {
        return;
    }
    mosquitto_connect_callback_set(client_, on_connect);
    mosquitto_disconnect_callback_set(client_, on_disconnect);
    mosquitto_message_callback_set(client_, on_message);
    mosquitto_subscribe_callback_set(client_, on_subscribe);
    mosquitto_publish_callback_set(client_, on_publish);
    mosquitto_unsubscribe_callback_set(client_, on_unsubscribe);
    // Publishes and subscribes come from the test's thread while ours runs the loop.
    mosquitto_threaded_set(client_, true);
}

MqttClient::~MqttClient() {
    if (client_ == nullptr) {
        return;
    }
    stop_loop();
    if (connected()) {
        // Say goodbye properly, so the broker's log shows a disconnect and not a lost client.
        mosquitto_disconnect(client_);
        for (int i = 0; i < 10 && connected(); ++i) {
            mosquitto_loop(client_, 10, 1);
        }
    }
    mosquitto_destroy(client_);
}

void MqttClient::stop_loop() {
    stopping_ = true;
    if (loop_.joinable()) {
        loop_.join();
    }
}

void MqttClient::network_loop() {
    while (!stopping_) {
        // A short select timeout is what lets stop_loop() end the thread promptly.
        if (mosquitto_loop(client_, 50, 1) == MOSQ_ERR_SUCCESS) {
            continue;
        }
        // Connection lost or refused: try again a second later, as the controller's
        // library would, and keep watching for the stop request meanwhile.
        for (int i = 0; i < 20 && !stopping_; ++i) {
            std::this_thread::sleep_for(Millis(50));
        }
        if (!stopping_) {
            mosquitto_reconnect(client_);
        }
    }
}

void MqttClient::on_connect(struct mosquitto *client, void *self, int rc) {
    auto *c = static_cast<MqttClient *>(self);
    std::vector<std::pair<std::string, int>> topics;
    {
        std::lock_guard<std::mutex> lock(c->mutex_);
        c->connack_ = rc;
        if (rc == 0) {
            c->connected_ = true;
            ++c->connections_;
            topics = c->topics_;
        }
        c->changed_.notify_all();
    }
    // Clean session: the broker forgot the subscriptions along with the connection.
    for (const auto &[topic, qos] : topics) {
        mosquitto_subscribe(client, nullptr, topic.c_str(), qos);
    }
}

void MqttClient::on_disconnect(struct mosquitto *, void *self, int) {
    auto *c = static_cast<MqttClient *>(self);
    std::lock_guard<std::mutex> lock(c->mutex_);
    c->connected_ = false;
    // What was still queued goes with the connection; its mids come round again.
    c->unawaited_.clear();
    c->changed_.notify_all();
}

void MqttClient::on_message(struct mosquitto *, void *self, const struct mosquitto_message *m) {
    auto *c = static_cast<MqttClient *>(self);
    MqttMessage msg;
    msg.topic = m->topic != nullptr ? m->topic : "";
    if (m->payload != nullptr && m->payloadlen > 0) {
        msg.payload.assign(static_cast<const char *>(m->payload),
                           static_cast<size_t>(m->payloadlen));
    }
    msg.at = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(c->mutex_);
    c->messages_.push_back(std::move(msg));
    c->changed_.notify_all();
}

void MqttClient::on_subscribe(struct mosquitto *, void *self, int mid, int, const int *) {
    auto *c = static_cast<MqttClient *>(self);
    std::lock_guard<std::mutex> lock(c->mutex_);
    c->acked_.push_back(mid);
    c->changed_.notify_all();
}

void MqttClient::on_publish(struct mosquitto *, void *self, int mid) {
    auto *c = static_cast<MqttClient *>(self);
    std::lock_guard<std::mutex> lock(c->mutex_);
    if (c->unawaited_.erase(mid) > 0) {
        return; // a send(): nobody waits for it
    }
    c->acked_.push_back(mid);
    c->changed_.notify_all();
}

void MqttClient::on_unsubscribe(struct mosquitto *, void *self, int mid) {
    auto *c = static_cast<MqttClient *>(self);
    std::lock_guard<std::mutex> lock(c->mutex_);
    c->acked_.push_back(mid);
    c->changed_.notify_all();
}

bool MqttClient::set_tcp_nodelay(bool on) {
    return client_ != nullptr &&
           mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, on ? 1 : 0) == MOSQ_ERR_SUCCESS;
}

bool MqttClient::wait(const std::function<bool()> &pred, Millis timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, pred);
}

bool MqttClient::connect(int port, const std::string &user, const std::string &password,
                         Millis timeout) {
    if (client_ == nullptr || loop_.joinable()) {
        return false;
    }
    if (!user.empty()) {
        mosquitto_username_pw_set(client_, user.c_str(),
                                  password.empty() ? nullptr : password.c_str());
    }
    if (mosquitto_connect(client_, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) {
        return false;
    }
    loop_ = std::thread([this] { network_loop(); });
    bool answered = wait([this] { return connack_ != -1; }, timeout);
    if (answered && connack() != 0) {
        // Refused: stop knocking again every second.
        stop_loop();
    }
    return answered && connack() == 0;
}

bool MqttClient::subscribe(const std::string &topic, int qos, Millis timeout) {
    if (client_ == nullptr) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        topics_.emplace_back(topic, qos);
    }
    int mid = 0;
    if (mosquitto_subscribe(client_, &mid, topic.c_str(), qos) != MOSQ_ERR_SUCCESS) {
        return false;
    }
    return wait_acked(mid, timeout);
}

bool MqttClient::unsubscribe(const std::string &topic, Millis timeout) {
    if (client_ == nullptr) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::erase_if(topics_, [&](const auto &t) { return t.first == topic; });
    }
    int mid = 0;
    if (mosquitto_unsubscribe(client_, &mid, topic.c_str()) != MOSQ_ERR_SUCCESS) {
        return false;
    }
    return wait_acked(mid, timeout);
}

bool MqttClient::wait_acked(int mid, Millis timeout) {
    return wait(
        [&] {
            auto it = std::find(acked_.begin(), acked_.end(), mid);
            if (it == acked_.end()) {
                return false;
            }
            acked_.erase(it);
            return true;
        },
        timeout);
}

bool MqttClient::publish(const std::string &topic, std::string_view payload, int qos, bool retain,
                         Millis timeout) {
    if (client_ == nullptr) {
        return false;
    }
    int mid = 0;
    if (mosquitto_publish(client_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), qos, retain) != MOSQ_ERR_SUCCESS) {
        return false;
    }
    return wait_acked(mid, timeout);
}

bool MqttClient::send(const std::string &topic, std::string_view payload) {
    if (client_ == nullptr) {
        return false;
    }
    int mid = 0;
    if (mosquitto_publish(client_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), 0, false) != MOSQ_ERR_SUCCESS) {
        return false;
    }
    // The network thread may have sent it already, and then took it for awaited.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find(acked_.begin(), acked_.end(), mid);
    if (it != acked_.end()) {
        acked_.erase(it);
    } else {
        unawaited_.insert(mid);
    }
    return true;
}

int MqttClient::connack() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connack_;
}

int MqttClient::connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

bool MqttClient::connected() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connected_;
}

std::vector<MqttMessage> MqttClient::messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

size_t MqttClient::count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.size();
}

void MqttClient::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.clear();
}

bool MqttClient::wait_for(const std::function<bool(const std::vector<MqttMessage> &)> &pred,
                          Millis timeout) {
    return wait([&] { return pred(messages_); }, timeout);
}

bool MqttClient::wait_count(size_t n, Millis timeout) {
    return wait([&] { return messages_.size() >= n; }, timeout);
}

std::optional<MqttMessage>
MqttClient::wait_message(const std::function<bool(const MqttMessage &)> &pred, size_t from,
                         Millis timeout) {
    std::optional<MqttMessage> found;
    size_t next = from; // messages before it were looked at already
    wait(
        [&] {
            for (; next < messages_.size(); ++next) {
                if (pred(messages_[next])) {
                    found = messages_[next];
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}

bool MqttClient::wait_connections(int n, Millis timeout) {
    return wait([&] { return connections_ >= n; }, timeout);
}
