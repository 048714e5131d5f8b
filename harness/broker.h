// A private mosquitto on a free loopback port, and the free ports themselves.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "process.h"

// ---- Broker ------------------------------------------------------------------

// True when /usr/sbin/mosquitto and mosquitto_passwd can be run; tests GTEST_SKIP otherwise.
bool broker_available();

struct BrokerOptions {
    // Non-empty: a password file with this one user, and anonymous clients refused.
    std::string user{};
    std::string password{};
    // Retained messages (and sessions) saved in the broker's temp dir on stop and
    // loaded again by restart(), as a broker with persistence on keeps them.
    bool persistence = false;
    // Non-empty: a second listener, with TLS, on tls_port(), with this certificate and
    // key (PEM files); tls_ca checks client certificates, which require_certificate demands.
    std::string tls_cert{};
    std::string tls_key{};
    std::string tls_ca{};
    bool require_certificate = false;
    // Nagle's algorithm off on the broker's sockets (set_tcp_nodelay), as scripts/run
    // and a deployment start it: otherwise a small message waits for the
    // acknowledgement of the one before, which the receiver's delayed
    // acknowledgement makes tens of milliseconds on loopback and a round trip on a
    // mobile link. false: Debian's default.
    bool tcp_nodelay = true;
    // Every message type in the log, each PUBLISH among them, as waits on log lines
    // need; false keeps mosquitto's default types, for a broker under a flood of
    // messages that such a log would slow down.
    bool log_all = true;
    // Non-empty: the broker's dynamic security plugin with this configuration (JSON),
    // written as dir() + "/dynamic-security.json". Unlike an acl_file, whose denied
    // subscriptions are granted and then get nothing, its rules refuse a subscription
    // in the SUBACK (0x80); they change through $CONTROL/dynamic-security/v1.
    std::string dynamic_security{};
    // The broker program (mosquitto_passwd is always Debian's).
    std::string program = "/usr/sbin/mosquitto";
    // The broker process's ProcessOptions::new_session.
    bool new_session = true;
};

// The path of mosquitto's dynamic security plugin, empty when it is not installed.
std::string dynamic_security_plugin();

// A loopback port that was free a moment ago (0 when none could be had).
int free_port();
// Whether something listens on 127.0.0.1:port (a connection is made and closed at once).
bool port_accepts(int port);

// A private mosquitto on a free 127.0.0.1 port, with its config, password file and
// log in a temp dir of its own. Killed and cleaned up on destruction.
class Broker {
  public:
    Broker() = default;
    ~Broker();
    Broker(const Broker &) = delete;
    Broker &operator=(const Broker &) = delete;

    // Starts on a fresh port and waits until it accepts connections; false (see error()) if not.
    bool start(const BrokerOptions &options = {}, Millis timeout = kDefaultWait);
    const std::string &error() const { return error_; }
    int port() const { return port_; }
    int tls_port() const { return tls_port_; } // 0 without TLS
    pid_t pid() const;
    bool running() const { return process_ != nullptr; }

    // SIGTERM and wait (SIGKILL after timeout); true when it ended on the SIGTERM.
    bool stop(Millis timeout = kDefaultWait);
    // SIGKILL and reap.
    void kill();
    // SIGSTOP / SIGCONT: connections stay open but nothing is answered.
    void pause();
    void resume();
    // Stops it if running, then starts it again on the same port, retrying while the port is busy.
    bool restart(Millis timeout = kDefaultWait);

    // The broker's log (every message type) plus anything it wrote to stdout/stderr.
    std::string log() const;
    // Waits until log() contains needle (e.g. a client's SUBSCRIBE line).
    bool wait_log(std::string_view needle, Millis timeout = kDefaultWait) const;
    // The broker's temp dir.
    std::string dir() const;

  private:
    bool launch(int port, std::chrono::steady_clock::time_point deadline);
    void retire(Millis timeout);

    std::string program_;
    bool new_session_ = true;
    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<Process> process_;
    std::string earlier_output_; // stdout/stderr of the broker runs before this one
    int port_ = 0;
    int tls_port_ = 0;
    std::string tls_conf_; // the TLS listener's options
    bool paused_ = false;
    std::string error_;
};
