// The broker link of every program: one way to make the client and one
// connect-and-retry loop over the list of brokers.
#pragma once

#include "broker_settings.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct mosquitto;

// The client of identifier client_id (nullptr: gClientId), in a clean session,
// with the broker's credentials and, when the settings turn it on, TLS
// (tls_Setup). nullptr when the library cannot make one (errno says why;
// tls_refused false) or refuses the TLS files (tls_refused true, tls_Setup's
// line on standard error): never in the clear what was meant to go encrypted,
// so that client is gone too. The caller sets its callbacks and options.
struct mosquitto *link_Client(bool &tls_refused, const char *client_id = nullptr);

// How long one entry of the list may take, from the start of its name lookup
// to the broker's CONNACK (lookup, TCP connect and the broker's answer
// together), before the next is tried; the SUBACK has as long again from the
// CONNACK. A broker that took the connection and answers nothing holds the
// link that long and no longer.
constexpr int64_t kConnectBoundNs = 5000000000;

// A subscription the broker refuses (0x80, an access rule) is asked for again
// this often on the same connection, as the rule may be mended while the link
// waits; with other entries in the list, the entry is left for the next one
// after this many refusals in a row: a round of asking.
constexpr int64_t kSubscribeRetryNs = 5000000000;
constexpr int kSubscribeAsks = 3;

// One connect to the entries of gBrokers in turn from first (modulo their
// number), each bounded by kConnectBoundNs: the name is looked up and each of
// its addresses tried with a deadline before the library is given the one that
// answered (under TLS the name itself, so that the certificate is checked
// against it). MOSQ_ERR_SUCCESS once the library's connect has sent the
// request (the broker's answer comes through the loop, which link_Run waits
// for within what is left of the bound); otherwise the last entry's failure,
// with errno in err. The socket then has TCP_USER_TIMEOUT
// (link_SocketOptions). Blocks: call it where a wait is allowed.
int link_Connect(struct mosquitto *client, size_t first, int &err);

// The entry the calling thread's link last tried (the one it is connected to
// when it succeeded); an entry of gBrokers, or the first before any connect.
const BrokerAddress &link_Broker();
// What ended the calling thread's last attempt or link, in one line that names
// the broker (host:port) and, where there is one, the fix: "nothing listens at
// 127.0.0.1:1883 (connection refused): ...", "broker 127.0.0.1:1883 refused the
// connection: not authorised (code 5); check BOAT_BROKER_USER and
// BOAT_BROKER_PASSWORD_FILE", "lost the link to broker 127.0.0.1:1883: no
// answer for 60 s". Empty after a success. Lower case first, for a program's
// prefix ("boat-operator: ") or a capital of its own.
const char *link_Reason();
// The caller has said link_Reason() itself: the link's rounds on this thread
// do not say it again until the link is up.
void link_Said();

// mosquitto_publish, while the broker has accepted the client's connection
// (from its CONNACK until the link connects again); MOSQ_ERR_NO_CONN
// otherwise. A threaded client's publish from another thread while the link
// connects would be queued ahead of the CONNECT itself, and the broker hangs
// up on a client whose first packet is no CONNECT. A client no link has
// connected yet is let through.
int link_Publish(struct mosquitto *client, int *mid, const char *topic, int length,
                 const void *payload, int qos, bool retain);

// TCP_USER_TIMEOUT of 1.5 times the keepalive on the client's socket, so that
// data the peer never acknowledges ends the connection in that time rather
// than after TCP's fifteen retries. For a client whose connect is the
// library's own (mosquitto_connect_async): call it from the connect callback.
void link_SocketOptions(struct mosquitto *client);

// How link_Run goes on.
struct LinkLoop {
    // false: the first connect was made already (link_Connect on this
    // thread), and the library's loop waits for its answer at once.
    bool connect_first;
    // Whether to go on; nullptr: until gave_up says no.
    bool (*running)();
    // The library's connect to an entry has sent the request, and its loop
    // starts on that connection; nullptr: nothing.
    void (*connected)();
    // While running, a whole round of the list reached nobody (looped false),
    // or a link that was up was lost (looped true), the last failure's rc and
    // errno err; link_Reason() says it in words. true: try again after the
    // backoff.
    bool (*gave_up)(int rc, int err, bool looped);
    // Called with true just before each connect (which blocks in the name
    // lookup and the TCP connect, up to kConnectBoundNs an entry) and with
    // false once it has returned; nullptr: nothing.
    void (*connecting)(bool connecting);
    // The entry of gBrokers tried first; every later attempt goes on from the
    // entry after the one last tried, so that a round moves on from an entry
    // that failed or was lost rather than going back to it.
    size_t first_broker = 0;
    // Between two turns of the library's loop (at least once a second while
    // connected); nullptr: nothing.
    void (*turn)() = nullptr;
    // Subscribed to at QoS 0, in one request, on every connection the broker
    // accepts: the link is up only once it has granted every one of them.
    std::vector<std::string> topics{};
    // Subscribed to as well, in a request of their own whose answer the link
    // does not wait for: what a program would like to hear but can do without.
    // A program subscribes through these, never on its own, so that a SUBACK
    // the link did not ask for is a broker's mistake.
    std::vector<std::string> more_topics{};
    // The link is up: the broker accepted the connection (CONNACK 0) and
    // granted the topics; nullptr: nothing.
    void (*reached)() = nullptr;
    // One of the link's lines, lower case first: what stood in the way of an
    // entry (trouble: true), each said once until the link is up again, or a
    // refused subscription granted at last (false); nullptr: nothing is said.
    void (*say)(const std::string &line, bool trouble) = nullptr;
};

// A randomised exponential backoff: the pause before the next round after
// streak rounds in a row that reached no lasting connection. 0.5 to 1 s at
// first, then twice that each time up to 2 to 4 s, so that a fleet that lost
// its broker at once does not come back at once.
int64_t link_BackoffNs(int streak);

// The link on the calling thread: a connect to one entry (from first_broker),
// the library's loop until the broker has accepted the connection and granted
// the topics, then the library's loop turn by turn (mosquitto_loop) until the
// link is lost, and again, until running() is false or gave_up says no. An
// entry that falls short within the bound (no TCP connection, no CONNACK, a
// refusal, a SUBACK that grants nothing or answers another request, a
// connection closed before it was up) is said (say) and left for the next
// entry at once; a refused subscription is asked for kSubscribeAsks times
// first, and without end when the list has one entry. After a whole round that
// reached nobody, and after a lost link, link_BackoffNs before the next
// attempt. The library's own loop would reconnect inside itself, unseen, and
// to the same host; its asynchronous connect under TLS spins on a refused
// connection and never tries again, and a failed handshake ends its loop for
// good. Takes the client's v5 connect and subscribe callbacks for itself: the
// plain ones stay the program's.
void link_Run(struct mosquitto *client, const LinkLoop &loop);
