// The broker link of every program.
#include "client.h"

#include "boat.h"
#include "broker_settings.h"
#include "tls.h"

#include <cerrno>
#include <ctime>
#include <mosquitto.h>

struct mosquitto *link_Client(bool &tls_refused, const char *client_id) {
    tls_refused = false;
    struct mosquitto *client =
        mosquitto_new(client_id != nullptr ? client_id : gClientId.c_str(), true, nullptr);
    if (client == nullptr) {
        return nullptr;
    }
    if (!gBrokerUser.empty()) {
        mosquitto_username_pw_set(client, gBrokerUser.c_str(),
                                  gBrokerPassword.empty() ? nullptr : gBrokerPassword.c_str());
    }
    if (!tls_Setup(client)) {
        mosquitto_destroy(client);
        tls_refused = true;
        return nullptr;
    }
    return client;
}

namespace {

bool still_running(const LinkLoop &loop) {
    return loop.running == nullptr || loop.running();
}

void mark_connecting(const LinkLoop &loop, bool connecting) {
    if (loop.connecting != nullptr) {
        int saved = errno;
        loop.connecting(connecting);
        errno = saved;
    }
}

} // namespace

void link_Run(struct mosquitto *client, const LinkLoop &loop) {
    for (bool first = true; still_running(loop); first = false) {
        int rc = MOSQ_ERR_SUCCESS;
        int err = 0;
        if (!first || loop.connect_first) {
            mark_connecting(loop, true);
            rc = first ? mosquitto_connect(client, gBrokerHost.c_str(), gBrokerPort, kKeepalive)
                       : mosquitto_reconnect(client);
            err = errno;
            mark_connecting(loop, false);
        }
        bool looped = rc == MOSQ_ERR_SUCCESS;
        if (looped) {
            if (loop.connected != nullptr) {
                loop.connected();
            }
            // The library's loop also gives up at once on an errno of EPROTO
            // left over from the last failed TLS handshake.
            errno = 0;
            if (loop.connecting != nullptr) {
                // On through an orderly stop too: its last messages and its
                // disconnect go out from here, and the disconnect ends the turns.
                do {
                    rc = mosquitto_loop(client, 1000, 1);
                } while (rc == MOSQ_ERR_SUCCESS);
            } else {
                rc = mosquitto_loop_forever(client, -1, 1);
            }
            err = errno;
        }
        // An orderly stop disconnects the client on purpose.
        if (!still_running(loop) || !loop.gave_up(rc, err, looped)) {
            break;
        }
        // Whatever state the library left the client in, the next round starts
        // a fresh attempt, once a second until one is made.
        struct timespec tenth = {0, 100000000};
        for (int i = 0; i < 10 && still_running(loop); i++) {
            nanosleep(&tenth, nullptr);
        }
    }
}
