// The broker link of every program: one way to make the client and one
// connect-and-retry loop.
#pragma once

#include <cstddef>

struct mosquitto;

// The client of identifier gClientId, in a clean session, with the broker's
// credentials and, when the settings turn it on, TLS (tls_Setup). nullptr when
// the library cannot make one (errno says why; tls_refused false) or refuses
// the TLS files (tls_refused true, tls_Setup's line on standard error): never
// in the clear what was meant to go encrypted, so that client is gone too.
// The caller sets its callbacks and options.
struct mosquitto *link_Client(bool &tls_refused,
                              const char *client_id = nullptr); // nullptr: gClientId

// How link_Run goes on.
struct LinkLoop {
    // false: the first connect was made already, and the library's loop runs at once.
    bool connect_first;
    // Whether to go on; nullptr: until gave_up says no.
    bool (*running)();
    // A connect in full has succeeded and the library's loop starts; nullptr: nothing.
    void (*connected)();
    // While running, the connect (looped false) or the library's loop (looped
    // true) gave up with rc and errno err. true: try again a second later.
    bool (*gave_up)(int rc, int err, bool looped);
    // Called with true just before each connect (which blocks in the name
    // lookup and the TCP connect) and with false once it has returned;
    // nullptr: nothing. Given, the library's loop runs turn by turn
    // (mosquitto_loop) rather than as mosquitto_loop_forever, which would
    // reconnect inside itself, unseen: every lost connection then ends the
    // loop, gave_up hears of it and the next round connects.
    void (*connecting)(bool connecting);
    // The broker list's entry tried first.
    size_t first_broker = 0;
};

// The link on the calling thread: a connect in full (the first with
// mosquitto_connect, the others with mosquitto_reconnect), then
// mosquitto_loop_forever (turn by turn with connecting), both started again
// a second after either gives up, until running() is false or gave_up says
// no. The library's own asynchronous connect does not do: under TLS it spins
// on a refused connection and never tries again, and a failed handshake ends
// its loop for good.
void link_Run(struct mosquitto *client, const LinkLoop &loop);
