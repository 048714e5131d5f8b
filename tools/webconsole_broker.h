// boat-console's broker side: the link to the broker, which only queues what
// it hears for the service thread and wakes it, and the publish of a command.
//
// The MQTT library's loop thread (under TLS, a thread of the link's own,
// link_Run) runs the callbacks; everything else here runs on the service thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct lws_context;

// One thing the link heard, in the order heard.
struct Heard {
    enum { message, connected, disconnected } kind;
    std::string topic;
    std::string payload;
    bool retained = false;
    int64_t ns = 0; // CLOCK_MONOTONIC of its arrival
};

// Makes the client and starts the link; what it hears wakes the service of
// context. false with a message in error when there can be no client.
bool webconsole_BrokerStart(struct lws_context *context, std::string &error);

// What was heard since the last call, oldest first.
std::vector<Heard> webconsole_BrokerHeard();

// Publishes a command on the device topic; false when it cannot go out. With
// result, what became of it in the page's words: "sent", "no broker" or
// "refused: " and the MQTT library's reason.
bool webconsole_BrokerPublish(const std::string &text, std::string *result = nullptr);

// Asks the link to stop trying; from any thread and from a signal handler.
void webconsole_BrokerHalt();

// Disconnects, after what is queued has gone out, and releases the client.
void webconsole_BrokerFinish();
