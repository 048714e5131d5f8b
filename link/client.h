// The broker link of every program: one way to make the client and one
// connect-and-retry loop over the list of brokers.
#pragma once

#include "broker_settings.h"

#include <cstddef>
#include <cstdint>

struct mosquitto;

// The client of identifier client_id (nullptr: gClientId), in a clean session,
// with the broker's credentials and, when the settings turn it on, TLS
// (tls_Setup). nullptr when the library cannot make one (errno says why;
// tls_refused false) or refuses the TLS files (tls_refused true, tls_Setup's
// line on standard error): never in the clear what was meant to go encrypted,
// so that client is gone too. The caller sets its callbacks and options.
struct mosquitto *link_Client(bool &tls_refused, const char *client_id = nullptr);

// How long one entry of the list may take to answer, name lookup and TCP
// connect together, before the next is tried.
constexpr int64_t kConnectBoundNs = 5000000000;

// One connect to the entries of gBrokers in turn from first (modulo their
// number), each bounded by kConnectBoundNs: the name is looked up and each of
// its addresses tried with a deadline before the library is given the one that
// answered (under TLS the name itself, so that the certificate is checked
// against it). MOSQ_ERR_SUCCESS once the library's connect has sent the
// request (the broker's answer comes through the loop); otherwise the last
// entry's failure, with errno in err. The socket then has TCP_USER_TIMEOUT
// (link_SocketOptions). Blocks: call it where a wait is allowed.
int link_Connect(struct mosquitto *client, size_t first, int &err);

// The entry the calling thread's last link_Connect tried (the one it reached
// when it succeeded), and a one-line reason for its failure; for messages.
// An entry of gBrokers, or the first before any connect.
const BrokerAddress &link_Broker();
const char *link_Reason();

// TCP_USER_TIMEOUT of 1.5 times the keepalive on the client's socket, so that
// data the peer never acknowledges ends the connection in that time rather
// than after TCP's fifteen retries. For a client whose connect is the
// library's own (mosquitto_connect_async): call it from the connect callback.
void link_SocketOptions(struct mosquitto *client);

// How link_Run goes on.
struct LinkLoop {
    // false: the first connect was made already, and the library's loop runs at once.
    bool connect_first;
    // Whether to go on; nullptr: until gave_up says no.
    bool (*running)();
    // A connect in full has succeeded and the library's loop starts; nullptr: nothing.
    void (*connected)();
    // While running, the connect (looped false) or the library's loop (looped
    // true) gave up with rc and errno err. true: try again after the backoff.
    bool (*gave_up)(int rc, int err, bool looped);
    // Called with true just before each connect (which blocks in the name
    // lookup and the TCP connect, up to kConnectBoundNs an entry) and with
    // false once it has returned; nullptr: nothing.
    void (*connecting)(bool connecting);
    // The entry of gBrokers tried first in every round.
    size_t first_broker = 0;
    // Between two turns of the library's loop (at least once a second while
    // connected); nullptr: nothing.
    void (*turn)() = nullptr;
};

// A randomised exponential backoff: the pause before the next round after
// streak rounds in a row that reached no lasting connection. 0.5 to 1 s at
// first, then twice that each time up to 2 to 4 s, so that a fleet that lost
// its broker at once does not come back at once.
int64_t link_BackoffNs(int streak);

// The link on the calling thread: a connect in full (link_Connect, from
// first_broker), then the library's loop turn by turn (mosquitto_loop), both
// started again after link_BackoffNs when either gives up, until running()
// is false or gave_up says no. Every lost connection ends the turns, gave_up
// hears of it and the next round connects, to whichever entry answers: the
// library's own loop would reconnect inside itself, unseen, and to the same
// host. The library's asynchronous connect does not do either: under TLS it
// spins on a refused connection and never tries again, and a failed handshake
// ends its loop for good.
void link_Run(struct mosquitto *client, const LinkLoop &loop);
