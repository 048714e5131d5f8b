// A scriptable MQTT 3.1.1 server on a loopback port, for the answers no real
// broker can be made to give at will: a CONNACK that never comes or refuses,
// a connection closed right after its CONNECT, a SUBACK that refuses, names
// another packet identifier or carries no return code.
//
// It keeps the protocol's framing (a fixed header, a remaining length of at
// most four bytes) and its rules where a server must: CONNECT first and only
// once, protocol name "MQTT" at level 4 (else CONNACK 1), SUBSCRIBE with the
// flags 0010, a packet identifier other than 0 and at least one topic filter,
// PINGRESP to PINGREQ, PUBACK to a QoS 1 PUBLISH, the connection closed after
// a refusing CONNACK and on any breach. Everything else is the script's.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "files.h"

struct FakeBrokerScript {
    // What a CONNECT gets.
    enum class Connect {
        accept, // CONNACK 0
        refuse, // CONNACK refusal, then the connection closed
        silent, // nothing at all, ever: a hung broker whose kernel still takes connections
        close,  // the connection closed at once
    };
    Connect connect = Connect::accept;
    int refusal = 3; // 3: server unavailable, a node in maintenance
    // What a SUBSCRIBE gets on an accepted connection.
    enum class Subscribe {
        grant,    // every filter at the QoS asked
        refuse,   // 0x80 for every filter
        wrong_id, // granted, but under another packet identifier
        no_codes, // a SUBACK of the packet identifier alone
        silent,   // nothing
    };
    Subscribe subscribe = Subscribe::grant;
    // What comes after a SUBACK that grants.
    enum class AfterGrant {
        serve,   // PINGRESP to each PINGREQ, PUBACK to each QoS 1 PUBLISH, as a broker does
        hang,    // nothing more, ever: the broker hung once the client was in
        close,   // the connection closed at once, as a broker closes a session taken over
        garbage, // a packet of a type no server sends (0), then the connection closed
    };
    AfterGrant after_grant = AfterGrant::serve;
    // How long accept or refuse waits before its CONNACK, as a busy broker does.
    Millis connack_delay{0};
};

// A PUBLISH the server read: its topic, and whether it came before the
// CONNECT was answered, which no client may do.
struct FakePublish {
    std::string topic;
    bool before_connack;
};

// The server on its own thread, from start() until destruction, which closes
// every connection.
class FakeBroker {
  public:
    FakeBroker() = default;
    ~FakeBroker();
    FakeBroker(const FakeBroker &) = delete;
    FakeBroker &operator=(const FakeBroker &) = delete;

    // Listens on a free 127.0.0.1 port; false (see error()) if it cannot.
    bool start(const FakeBrokerScript &script);
    const std::string &error() const { return error_; }
    int port() const { return port_; }

    // So far: TCP connections taken, CONNECT and SUBSCRIBE packets read, and
    // the client identifiers of the CONNECTs in their order.
    int connections() const;
    int connects() const;
    int subscribes() const;
    std::vector<std::string> client_ids() const;
    std::vector<FakePublish> published() const;
    // Waits until connects() (subscribes()) reaches n.
    bool wait_connects(int n, Millis timeout = kDefaultWait) const;
    bool wait_subscribes(int n, Millis timeout = kDefaultWait) const;

  private:
    struct Connection {
        int fd = -1;
        std::string in;       // bytes read and not yet taken as packets
        bool greeted = false; // its CONNECT has come
        bool accepted = false;
        bool hung = false;          // reads on, answers nothing
        std::string connack;        // the CONNACK due, empty when none
        bool close_after = false;   // the connection closes once it is sent
        int64_t connack_due_ns = 0; // when, on the monotonic clock
    };
    void serve();
    // Takes every whole packet of c.in; false when the connection is to be closed.
    bool take(Connection &c);
    bool handle(Connection &c, unsigned char type, unsigned char flags, const std::string &body);
    // Sends c's CONNACK (at once, or when connack_delay has passed); false
    // when the connection is to be closed.
    bool answer(Connection &c, const std::string &connack, bool close_after);
    bool wait_count(const int &count, int n, Millis timeout) const;

    FakeBrokerScript script_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::thread thread_;
    std::string error_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    int connections_ = 0;
    int connects_ = 0;
    int subscribes_ = 0;
    std::vector<std::string> client_ids_;
    std::vector<FakePublish> published_;
};
