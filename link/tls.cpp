// TLS to the broker.
#include "tls.h"

#include "broker_settings.h"
#include "client.h"
#include "clock.h"

#include <cstdio>
#include <cstring>
#include <mosquitto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <string>

namespace {

// The library logs one failure in several lines, or none at all when the
// broker just closes the connection, and mosquitto's own host name check
// announces itself before OpenSSL's general "certificate verify failed". So
// the first error of a failure gives the line (the others follow within
// milliseconds), and a connection that ends before the broker answered gives
// it when the log said nothing. All of this runs on the network thread.
bool host_name_failed;
std::string last_reason; // of the last attempt that said why
bool answered;           // a CONNACK came on this connection
double last_line_at = -10;

// Lines of one failure arrive together; the next attempt is a second later.
constexpr double kSameFailure = 0.5;

// Always given: without it OpenSSL would ask for the password on the terminal.
int key_password(char *buf, int size, int, void *) {
    int n = static_cast<int>(gBrokerKeyPassword.size());
    if (n >= size) {
        return 0;
    }
    memcpy(buf, gBrokerKeyPassword.data(), gBrokerKeyPassword.size());
    buf[n] = '\0';
    return n;
}

// "error:0A000086:SSL routines::certificate verify failed" -> "certificate verify failed".
std::string openssl_reason(const char *text) {
    const char *colon = strrchr(text, ':');
    return colon != nullptr && colon[1] != '\0' ? colon + 1 : text;
}

void report(const std::string &reason) {
    double now = monotonic_now();
    if (now - last_line_at < kSameFailure) {
        return;
    }
    last_line_at = now;
    // The entry of the list being tried, on the link's thread.
    fprintf(stderr, "TLS with broker %s failed: %s\n", broker_Text(link_Broker()).c_str(),
            reason.c_str());
}

void on_log(struct mosquitto *client, void *, int level, const char *text) {
    if (level != MOSQ_LOG_ERR || text == nullptr) {
        return;
    }
    if (strstr(text, "host name verification failed") != nullptr) {
        host_name_failed = true;
        return;
    }
    if (strncmp(text, "OpenSSL Error", 13) != 0) {
        // Certificates or keys the library cannot load: each attempt stops there.
        if (strncmp(text, "Error: ", 7) == 0) {
            report(text + 7);
        }
        return;
    }
    std::string reason = openssl_reason(text);
    if (reason == "certificate verify failed") {
        auto *ssl = static_cast<SSL *>(mosquitto_ssl_get(client));
        long result = ssl != nullptr ? SSL_get_verify_result(ssl) : X509_V_OK;
        if (host_name_failed) {
            reason = "the broker's certificate is not for host " + link_Broker().host;
        } else if (result != X509_V_OK) {
            reason = std::string("the broker's certificate is not trusted: ") +
                     X509_verify_cert_error_string(result);
        }
    } else if (strstr(text, "alert certificate required") != nullptr) {
        reason = "the broker wants a client certificate (" + reason + ")";
    }
    host_name_failed = false;
    last_reason = reason;
    report(reason);
}

void on_answer(struct mosquitto *, void *, int, int) {
    answered = true;
    last_reason.clear();
}

void on_end(struct mosquitto *, void *, int, const mosquitto_property *) {
    if (!answered) {
        report(!last_reason.empty() ? last_reason
                                    : "the connection ended before the broker answered");
    }
    answered = false;
    host_name_failed = false;
}

const char *or_null(const std::string &s) {
    return s.empty() ? nullptr : s.c_str();
}

} // namespace

bool tls_Setup(struct mosquitto *client) {
    if (!gBrokerTls) {
        return true;
    }
    // Callbacks of their own kinds, beside the connect and disconnect callbacks
    // of the broker link: the library calls both of each.
    mosquitto_log_callback_set(client, on_log);
    mosquitto_connect_with_flags_callback_set(client, on_answer);
    mosquitto_disconnect_v5_callback_set(client, on_end);
    int rc = mosquitto_tls_set(client, or_null(gBrokerCaFile), or_null(gBrokerCaDir),
                               or_null(gBrokerCertFile), or_null(gBrokerKeyFile), key_password);
    if (rc != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "Failed to set up TLS: %s\n", mosquitto_strerror(rc));
        return false;
    }
    return true;
}
