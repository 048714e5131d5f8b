// The broker link of every program.
#include "client.h"

#include "broker_settings.h"
#include "clock.h"
#include "errno_text.h"
#include "tls.h"

#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mosquitto.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <csignal>
#include <random>
#include <shared_mutex>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <pthread.h>
#include <unistd.h>
#include <vector>

namespace {

// What the link knows of each client it connects. open: whether it may
// publish, closed while it connects (from before the socket exists until the
// CONNACK) and taken shared by every publish, so that none falls into that
// window. entry and began: the entry its last connect was made to, and when
// that attempt began, for a link_Run on another thread than link_Connect's.
struct Gate {
    struct mosquitto *client;
    bool open;
    size_t entry;
    int64_t began;
};
std::shared_mutex gates_lock;
std::vector<Gate> gates;

// The client's gate, made open; under gates_lock.
Gate &gate_of(struct mosquitto *client) {
    for (Gate &g : gates) {
        if (g.client == client) {
            return g;
        }
    }
    gates.push_back({client, true, 0, 0});
    return gates.back();
}

void set_gate(struct mosquitto *client, bool open) {
    std::unique_lock lock(gates_lock);
    gate_of(client).open = open;
}

} // namespace

struct mosquitto *link_Client(bool &tls_refused, const char *client_id) {
    tls_refused = false;
    const char *id = client_id != nullptr ? client_id : gClientId.c_str();
    struct mosquitto *client = mosquitto_new(id, true, nullptr);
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
    // Open until its first connect: a client made where another was destroyed
    // does not take over that one's gate.
    set_gate(client, true);
    return client;
}

namespace {

// Each link runs on a thread of its own, and its callbacks on that thread.
thread_local size_t tried;
thread_local std::string reason;
// When the attempt on the entry tried began: the bound counts from there.
thread_local int64_t attempt_began;
// What is said of the current episode (from the link's loss, or the start,
// until it is up again), one key per entry and kind: each once.
thread_local std::vector<std::string> said;
// The key of reason, for link_Said.
thread_local std::string reason_key;

// A name lookup that may outlast its deadline: glibc's resolver cannot be cut
// short, so it runs on a thread of its own, and whichever of the two ends last
// frees the result.
struct Lookup {
    std::string host;
    std::string port;
    std::mutex lock;
    std::condition_variable done_changed;
    bool done = false;
    bool abandoned = false; // the connect has gone on without it
    int rc = 0;
    struct addrinfo *result = nullptr;
};

void *lookup_run(void *arg) {
    // The thread's own reference, handed over by the one that started it.
    std::shared_ptr<Lookup> lookup = std::move(*static_cast<std::shared_ptr<Lookup> *>(arg));
    delete static_cast<std::shared_ptr<Lookup> *>(arg);
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    struct addrinfo *result = nullptr;
    int rc = getaddrinfo(lookup->host.c_str(), lookup->port.c_str(), &hints, &result);
    std::lock_guard guard(lookup->lock);
    if (lookup->abandoned) {
        if (rc == 0) {
            freeaddrinfo(result);
        }
        return nullptr;
    }
    lookup->rc = rc;
    lookup->result = result;
    lookup->done = true;
    lookup->done_changed.notify_all();
    return nullptr;
}

// Starts the lookup on a detached thread; false when no thread can be had.
bool lookup_start(const std::shared_ptr<Lookup> &lookup) {
    auto *arg = new std::shared_ptr<Lookup>(lookup);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, lookup_run, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete arg;
        return false;
    }
    return true;
}

// The addresses of host by the deadline; empty with the reason in why.
std::vector<struct sockaddr_storage> resolve(const BrokerAddress &broker, int64_t deadline,
                                             std::string &why) {
    std::vector<struct sockaddr_storage> addresses;
    std::string port = std::to_string(broker.port);
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    struct addrinfo *result = nullptr;
    int rc = getaddrinfo(broker.host.c_str(), port.c_str(), &hints, &result);
    if (rc != 0) {
        // A name: looked up on the side, waited for until the deadline.
        auto lookup = std::make_shared<Lookup>();
        lookup->host = broker.host;
        lookup->port = port;
        if (!lookup_start(lookup)) {
            why = "cannot start the name lookup of " + broker_Text(broker);
            return addresses;
        }
        std::unique_lock guard(lookup->lock);
        auto wait = std::chrono::nanoseconds(deadline - now_ns());
        if (!lookup->done_changed.wait_for(guard, wait, [&] { return lookup->done; })) {
            why = "no answer to the name lookup of " + broker_Text(broker) +
                  " within 5 s: check the board's network and name server";
            // The thread frees what it finds from now on.
            lookup->abandoned = true;
            return addresses;
        }
        rc = lookup->rc;
        result = lookup->result;
        lookup->result = nullptr;
    }
    if (rc != 0) {
        why = "cannot resolve the broker's name in " + broker_Text(broker) + ": " +
              gai_strerror(rc) + ": check BOAT_BROKER_HOST and the board's name server";
        return addresses;
    }
    for (struct addrinfo *a = result; a != nullptr; a = a->ai_next) {
        struct sockaddr_storage address {};
        if (a->ai_addrlen <= sizeof address) {
            memcpy(&address, a->ai_addr, a->ai_addrlen);
            addresses.push_back(address);
        }
    }
    freeaddrinfo(result);
    return addresses;
}

std::string numeric(const struct sockaddr_storage &address) {
    char text[INET6_ADDRSTRLEN] = "";
    const void *bytes =
        address.ss_family == AF_INET6
            ? static_cast<const void *>(
                  &reinterpret_cast<const struct sockaddr_in6 *>(&address)->sin6_addr)
            : static_cast<const void *>(
                  &reinterpret_cast<const struct sockaddr_in *>(&address)->sin_addr);
    inet_ntop(address.ss_family, bytes, text, sizeof text);
    return text;
}

// libmosquitto's connect blocks in connect(2), as long as TCP's SYN retries
// take (minutes) for an address that never answers. A timer's signal to this
// thread alone, with a handler and no SA_RESTART, makes that connect(2) fail
// with EINTR: the library then closes the socket and goes on with the next
// address, or returns. The controller blocks every real-time signal in all its
// threads for its stop thread; this one is let through on the link's thread
// only while it connects, and the kernel hands a signal sent to the process to
// a thread that lets it through, the main thread first: one sent from outside
// (kill -s RTMIN+6) lands here while the link connects, and must still stop
// the program as every other real-time signal does.
int cut_signal() {
    return SIGRTMIN + 6;
}

// In si_value of the cut's own timer: what the kernel says of a signal sent
// by kill (SI_USER), sigqueue (SI_QUEUE) or tgkill (SI_TKILL) differs.
constexpr int kCutMark = 0x6c696e6b;

// Whether this thread had the cut's signal blocked before the cut let it
// through: then a thread of the program waits for it (the controller's stop
// thread), else nobody does and its default action is what the program has.
// Written by this thread before it unblocks the signal, read by the handler.
thread_local volatile sig_atomic_t cut_was_blocked;

void cut_short(int sig, siginfo_t *info, void *context) {
    if (info != nullptr && info->si_code == SI_TIMER && info->si_value.sival_int == kCutMark) {
        return; // the cut's own: connect(2) fails with EINTR
    }
    int saved = errno;
    if (cut_was_blocked != 0) {
        // Blocked again in this thread once the handler returns (the kernel
        // puts back the mask of the context), and sent to the process again:
        // the thread that waits for it takes it, whatever this one is doing.
        sigaddset(&static_cast<ucontext_t *>(context)->uc_sigmask, sig);
    } else {
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        sigaction(sig, &fallback, nullptr);
    }
    kill(getpid(), sig);
    errno = saved;
}

struct Cut {
    timer_t timer;
    bool made = false;
    sigset_t mask; // the thread's own, put back afterwards
};

// Arms the cut first_ns from now and every every_ns after (0: once).
void cut_arm(Cut &cut, int64_t first_ns, int64_t every_ns) {
    static const bool installed = [] {
        struct sigaction action {};
        action.sa_sigaction = cut_short;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        return sigaction(cut_signal(), &action, nullptr) == 0;
    }();
    struct sigevent event {};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = cut_signal();
    event.sigev_value.sival_int = kCutMark;
    // glibc 2.36 names the member only through _sigev_un.
    event._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
    cut.made = installed && timer_create(CLOCK_MONOTONIC, &event, &cut.timer) == 0;
    if (!cut.made) {
        return; // the connect goes on unbounded, as the library's own does
    }
    first_ns = first_ns > 0 ? first_ns : 1;
    struct itimerspec when = {
        {static_cast<time_t>(every_ns / kNsPerSec), static_cast<long>(every_ns % kNsPerSec)},
        {static_cast<time_t>(first_ns / kNsPerSec), static_cast<long>(first_ns % kNsPerSec)}};
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, cut_signal());
    pthread_sigmask(SIG_BLOCK, nullptr, &cut.mask);
    cut_was_blocked = sigismember(&cut.mask, cut_signal()) == 1 ? 1 : 0;
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    timer_settime(cut.timer, 0, &when, nullptr);
}

void cut_disarm(Cut &cut) {
    if (cut.made) {
        int saved = errno;
        timer_delete(cut.timer);
        pthread_sigmask(SIG_SETMASK, &cut.mask, nullptr);
        cut.made = false;
        errno = saved;
    }
}

// What a failed TCP connect to broker says, errno err.
std::string connect_failure(const BrokerAddress &broker, int rc, int err) {
    std::string at = broker_Text(broker);
    if (rc != MOSQ_ERR_ERRNO) {
        return "cannot connect to " + at + ": " + mosquitto_strerror(rc);
    }
    switch (err) {
    case EINTR:
        return "no answer from " + at + " to the TCP connect within its share of 5 s";
    case ECONNREFUSED:
        return "nothing listens at " + at +
               " (connection refused): check BOAT_BROKER_HOST and BOAT_BROKER_PORT, and that "
               "the broker runs there and listens beyond its own loopback";
    case ENETUNREACH:
    case EHOSTUNREACH:
        return "cannot reach " + at + ": " + errno_text(err) + ": check the board's network";
    default:
        return "cannot connect to " + at + ": " + errno_text(err);
    }
}

// One entry: the library's connect, bounded. Without TLS each address in turn,
// given to the library as it is; under TLS the name, so that the certificate
// is checked against it (and SNI names it), with the library trying the
// addresses and the cut coming again for each. MOSQ_ERR_SUCCESS, or the
// failure with the reason in why and errno in err.
int connect_entry(struct mosquitto *client, const BrokerAddress &broker, std::string &why,
                  int &err) {
    attempt_began = now_ns();
    {
        std::unique_lock lock(gates_lock);
        Gate &g = gate_of(client);
        g.open = false;
        g.entry = tried;
        g.began = attempt_began;
    }
    int64_t deadline = attempt_began + kConnectBoundNs;
    std::vector<struct sockaddr_storage> addresses = resolve(broker, deadline, why);
    err = 0;
    if (addresses.empty()) {
        return MOSQ_ERR_EAI;
    }
    int rc = MOSQ_ERR_ERRNO;
    size_t rounds = gBrokerTls ? 1 : addresses.size();
    for (size_t i = 0; i < rounds; i++) {
        // Each address its share of what is left, so that one that never
        // answers leaves time for the others.
        int64_t share = (deadline - now_ns()) / static_cast<int64_t>(addresses.size() - i);
        Cut cut;
        cut_arm(cut, share, gBrokerTls ? share : 0);
        errno = 0;
        std::string host = gBrokerTls ? broker.host : numeric(addresses[i]);
        rc = mosquitto_connect(client, host.c_str(), broker.port, gKeepalive);
        err = errno;
        cut_disarm(cut);
        if (rc == MOSQ_ERR_SUCCESS) {
            return rc;
        }
        why = connect_failure(broker, rc, err);
    }
    return rc;
}

// Keys of what is said: an entry and a kind of trouble.
std::string key_of(size_t entry, const std::string &kind) {
    return std::to_string(entry) + " " + kind;
}

bool was_said(const std::string &key) {
    for (const std::string &k : said) {
        if (k == key) {
            return true;
        }
    }
    return false;
}

// The failure of the entry tried, in reason and its key.
void fail(const std::string &kind, const std::string &why) {
    reason = why;
    reason_key = key_of(tried, kind);
}

} // namespace

const BrokerAddress &link_Broker() {
    return gBrokers[tried < gBrokers.size() ? tried : 0];
}

const char *link_Reason() {
    return reason.c_str();
}

void link_Said() {
    if (!reason_key.empty() && !was_said(reason_key)) {
        said.push_back(reason_key);
    }
}

int link_Publish(struct mosquitto *client, int *mid, const char *topic, int length,
                 const void *payload, int qos, bool retain) {
    std::shared_lock lock(gates_lock);
    for (const Gate &g : gates) {
        if (g.client == client && !g.open) {
            return MOSQ_ERR_NO_CONN;
        }
    }
    return mosquitto_publish(client, mid, topic, length, payload, qos, retain);
}

void link_SocketOptions(struct mosquitto *client) {
    int fd = mosquitto_socket(client);
    if (fd < 0) {
        return;
    }
    unsigned int ms = static_cast<unsigned int>(gKeepalive) * 1500U;
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
}

int link_Connect(struct mosquitto *client, size_t first, int &err) {
    int rc = MOSQ_ERR_NO_CONN;
    err = 0;
    for (size_t n = 0; n < gBrokers.size(); n++) {
        tried = (first + n) % gBrokers.size();
        std::string why;
        rc = connect_entry(client, gBrokers[tried], why, err);
        if (rc == MOSQ_ERR_SUCCESS) {
            reason.clear();
            reason_key.clear();
            link_SocketOptions(client);
            return rc;
        }
        fail(rc == MOSQ_ERR_ERRNO ? "tcp " + std::to_string(err) : "tcp", why);
    }
    errno = err;
    return rc;
}

int64_t link_BackoffNs(int streak) {
    constexpr int64_t kFirst = kNsPerSec;
    constexpr int64_t kCap = 4 * kNsPerSec;
    int64_t ceiling = kFirst;
    for (int i = 0; i < streak && ceiling < kCap; i++) {
        ceiling *= 2;
    }
    ceiling = ceiling < kCap ? ceiling : kCap;
    thread_local std::mt19937_64 random{std::random_device{}()};
    return std::uniform_int_distribution<int64_t>(ceiling / 2, ceiling)(random);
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

// A connection that lasted this long was no flap: the next loss retries soon.
constexpr int64_t kSteadyNs = 10 * kNsPerSec;

// A connection on its way up, as the link's own callbacks see it; the link's
// thread's alone.
struct Approach {
    const LinkLoop *loop = nullptr;
    int connack = -1; // the CONNACK's code, -1 before it
    int64_t connack_at = 0;
    int asked = 0; // the SUBSCRIBE awaiting its SUBACK, 0 none
    int more = 0;  // the request of more_topics, whose SUBACK is not waited for
    int64_t asked_at = 0;
    bool granted = false; // every topic granted: the link is up
    int refusals = 0;     // SUBACKs in a row that refused a topic
    int64_t ask_again_at = 0;
    std::string refused; // the topics the last refusal named
    std::string fault;   // a SUBACK that grants nothing, in words (kind in fault_kind)
    std::string fault_kind;
};

// The approach of the link on this thread, for the callbacks; nullptr outside link_Run.
thread_local Approach *approach;

std::string topics_text(const std::vector<std::string> &topics) {
    std::string text;
    for (const std::string &t : topics) {
        // In two steps: GCC 12 takes ", " + a string for an overlapping memcpy (-Werror=restrict).
        if (!text.empty()) {
            text += ", ";
        }
        text += t;
    }
    return text;
}

// One SUBSCRIBE of topics at QoS 0; its message identifier, 0 when the
// library did not take it.
int subscribe(struct mosquitto *client, const std::vector<std::string> &topics) {
    std::vector<char *> names;
    names.reserve(topics.size());
    for (const std::string &t : topics) {
        names.push_back(const_cast<char *>(t.c_str()));
    }
    int mid = 0;
    if (mosquitto_subscribe_multiple(client, &mid, static_cast<int>(names.size()), names.data(), 0,
                                     0, nullptr) != MOSQ_ERR_SUCCESS) {
        return 0;
    }
    return mid;
}

void ask(struct mosquitto *client, Approach &a) {
    a.asked = subscribe(client, a.loop->topics);
    a.asked_at = now_ns();
}

void on_connack(struct mosquitto *client, void *, int rc, int, const mosquitto_property *) {
    Approach *a = approach;
    if (a == nullptr || a->connack >= 0) {
        return;
    }
    a->connack = rc;
    a->connack_at = now_ns();
    if (rc != 0) {
        return;
    }
    set_gate(client, true);
    link_SocketOptions(client);
    // Clean session: the broker forgets the subscriptions with every connection.
    if (a->loop->topics.empty()) {
        a->granted = true;
    } else {
        ask(client, *a);
    }
    if (!a->loop->more_topics.empty()) {
        a->more = subscribe(client, a->loop->more_topics);
    }
}

void on_suback(struct mosquitto *, void *, int mid, int count, const int *granted,
               const mosquitto_property *) {
    Approach *a = approach;
    if (a == nullptr || a->asked == 0 || (mid == a->more && mid != 0)) {
        return; // none awaited, or the answer to more_topics
    }
    const std::vector<std::string> &topics = a->loop->topics;
    std::string what = "the subscription to " + topics_text(topics);
    if (mid != a->asked) {
        a->fault_kind = "suback id";
        a->fault = "answered " + what + " with packet identifier " + std::to_string(mid) +
                   ", not " + std::to_string(a->asked);
        a->asked = 0;
        return;
    }
    a->asked = 0;
    if (count != static_cast<int>(topics.size()) || granted == nullptr) {
        a->fault_kind = "suback codes";
        a->fault = count == 0
                       ? "answered " + what + " with no return code"
                       : "answered " + what + " with " + std::to_string(count) +
                             " return codes for " + std::to_string(topics.size()) + " topics";
        return;
    }
    std::vector<std::string> refused;
    for (size_t i = 0; i < topics.size(); i++) {
        // 0x80: the broker refuses, as it does for a topic its access rules deny.
        if (granted[i] < 0 || granted[i] > 2) {
            refused.push_back(topics[i]);
        }
    }
    if (!refused.empty()) {
        a->refusals++;
        a->refused = topics_text(refused);
        a->ask_again_at = now_ns() + kSubscribeRetryNs;
        return;
    }
    a->granted = true;
}

void say(const LinkLoop &loop, const std::string &line, bool trouble) {
    if (loop.say != nullptr) {
        int saved = errno;
        loop.say(line, trouble);
        errno = saved;
    }
}

// Says reason once an episode.
void say_failure(const LinkLoop &loop) {
    if (!was_said(reason_key)) {
        said.push_back(reason_key);
        say(loop, reason, true);
    }
}

// Whether the library's loop ended on a packet it takes for a breach of the protocol.
bool protocol_breach(int rc) {
    return rc == MOSQ_ERR_PROTOCOL || rc == MOSQ_ERR_MALFORMED_PACKET ||
           rc == MOSQ_ERR_MALFORMED_UTF8 || rc == MOSQ_ERR_DUPLICATE_PROPERTY;
}

// What the library's loop ending with rc (errno err) on a connection says.
std::string loop_failure(int rc, int err) {
    switch (rc) {
    case MOSQ_ERR_KEEPALIVE:
        return "no answer for " + std::to_string(gKeepalive) + " s";
    case MOSQ_ERR_CONN_LOST:
        return err == ECONNRESET ? "the broker reset the connection"
                                 : "the broker closed the connection";
    case MOSQ_ERR_ERRNO:
        // TCP_USER_TIMEOUT: data unacknowledged for 1.5 times the keepalive.
        if (err == ETIMEDOUT) {
            return "no answer for " + std::to_string(gKeepalive * 3 / 2) + " s";
        }
        return err == ECONNRESET ? "the broker reset the connection" : errno_text(err);
    case MOSQ_ERR_NOMEM:
        return "out of memory";
    case MOSQ_ERR_TLS:
    case MOSQ_ERR_TLS_HANDSHAKE:
        return "TLS failed";
    default:
        if (protocol_breach(rc)) {
            return std::string("the broker sent a packet the MQTT library refuses (") +
                   mosquitto_strerror(rc) + ")";
        }
        // mosquitto_strerror has "Unknown error." for the codes newer than it.
        return "the MQTT library gave up (its error " + std::to_string(rc) + ")";
    }
}

// The CONNACK's refusal code in words, and the fix where one is the boat's.
std::string refusal_text(int code) {
    switch (code) {
    case 1:
        return "unacceptable protocol version (code 1)";
    case 2:
        return "identifier rejected (code 2); check BOAT_CLIENT_ID";
    case 3:
        return "server unavailable (code 3)";
    case 4:
        return "bad user name or password (code 4); check BOAT_BROKER_USER and "
               "BOAT_BROKER_PASSWORD_FILE";
    case 5:
        return "not authorised (code 5); check BOAT_BROKER_USER and BOAT_BROKER_PASSWORD_FILE";
    default:
        return "code " + std::to_string(code);
    }
}

// Drops a connection that is not up: the next attempt goes elsewhere.
void drop(struct mosquitto *client) {
    if (mosquitto_disconnect(client) != MOSQ_ERR_SUCCESS) {
        return;
    }
    // The DISCONNECT goes out on the next write, which closes the socket;
    // a socket that takes nothing is closed by the next connect.
    for (int i = 0; i < 3 && mosquitto_loop(client, 100, 1) == MOSQ_ERR_SUCCESS; i++) {
    }
}

enum class Outcome { waiting, up, failed, stopped };

// The failure of the connection being approached, with its kind and the
// library's code for it; errno none.
Outcome failed(const std::string &kind, const std::string &why, int code, int &rc, int &err) {
    fail(kind, why);
    rc = code;
    err = 0;
    return Outcome::failed;
}

// What the connection being approached has come to after a turn of the
// library's loop that returned rc (errno err): still on its way (waiting, with
// a subscription asked again where it is due), up, the program stopping, or
// fallen short (failed, with reason and its kind; rc and err the library's or
// the kind's own).
Outcome after_turn(struct mosquitto *client, const LinkLoop &loop, Approach &a, int &rc, int &err) {
    if (a.granted) {
        return Outcome::up;
    }
    if (!still_running(loop)) {
        return Outcome::stopped;
    }
    const std::string at = broker_Text(gBrokers[tried]);
    const bool alone = gBrokers.size() == 1;
    const std::string next = alone ? "trying again" : "trying the next broker";
    const std::string what = "the subscription to " + topics_text(loop.topics);
    const std::string bound = std::to_string(kConnectBoundNs / kNsPerSec) + " s";
    const int64_t now = now_ns();
    if (a.connack > 0) {
        return failed("connack " + std::to_string(a.connack),
                      "broker " + at + " refused the connection: " + refusal_text(a.connack),
                      MOSQ_ERR_CONN_REFUSED, rc, err);
    }
    if (!a.fault.empty()) {
        return failed(a.fault_kind, "broker " + at + " " + a.fault + "; " + next, MOSQ_ERR_PROTOCOL,
                      rc, err);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        // What the broker answered when the library gave up: its CONNACK or
        // the SUBACK awaited. Debian's libmosquitto 2.0.11 takes a SUBACK
        // without return codes for a breach of the protocol.
        std::string answered = a.connack < 0 ? "the connection" : what;
        if (protocol_breach(rc)) {
            fail("breach " + std::to_string(a.connack),
                 "broker " + at + " answered " + answered +
                     " with a packet the MQTT library refuses (" + mosquitto_strerror(rc) + "); " +
                     next);
        } else if (a.connack < 0 && rc == MOSQ_ERR_CONN_LOST && err != ECONNRESET) {
            fail("closed", "broker " + at + " closed the connection before accepting it; " + next);
        } else {
            fail("ended " + std::to_string(a.connack),
                 "broker " + at + " ended the connection before " +
                     (a.connack < 0 ? "accepting it" : "granting " + what) + ": " +
                     loop_failure(rc, err) + "; " + next);
        }
        return Outcome::failed;
    }
    if (a.connack < 0) {
        if (now - attempt_began < kConnectBoundNs) {
            return Outcome::waiting;
        }
        return failed("silent",
                      "broker " + at + " took the connection but sent no CONNACK within " + bound +
                          "; " + next,
                      MOSQ_ERR_TIMEOUT, rc, err);
    }
    if (a.asked != 0) {
        if (now - a.asked_at < kConnectBoundNs) {
            return Outcome::waiting;
        }
        return failed("suback silent",
                      "broker " + at + " did not answer " + what + " within " + bound + "; " + next,
                      MOSQ_ERR_TIMEOUT, rc, err);
    }
    if (a.refusals == 0) {
        // A request the library did not take: again in a while.
        if (now - a.asked_at >= kSubscribeRetryNs) {
            ask(client, a);
        }
        return Outcome::waiting;
    }
    // Refused: said once an episode, then asked again until granted or, with
    // other entries to go to, a round of asking is over.
    std::string key = key_of(tried, "refused");
    if (!was_said(key)) {
        said.push_back(key);
        say(loop,
            "broker " + at + " refused the subscription to " + a.refused +
                ": nothing on it can arrive; asking again every " +
                std::to_string(kSubscribeRetryNs / kNsPerSec) + " s" +
                (alone ? "" : ", then the next broker"),
            true);
    }
    if (!alone && a.refusals >= kSubscribeAsks) {
        failed("refused",
               "broker " + at + " refused the subscription to " + a.refused + " " +
                   std::to_string(a.refusals) + " times; " + next,
               MOSQ_ERR_ACL_DENIED, rc, err);
        // The line above said it.
        link_Said();
        return Outcome::failed;
    }
    if (now >= a.ask_again_at) {
        ask(client, a);
    }
    return Outcome::waiting;
}

// The connection to the entry tried, just requested, turned until the broker
// has accepted it and granted the topics (up), it has fallen short of that
// (failed: the connection is dropped), or the program stops (stopped).
Outcome approach_entry(struct mosquitto *client, const LinkLoop &loop, int &rc, int &err) {
    Approach a;
    a.loop = &loop;
    approach = &a;
    Outcome outcome = Outcome::waiting;
    // The library's loop gives up at once on an errno of EPROTO left over
    // from the last failed TLS handshake.
    errno = 0;
    while (outcome == Outcome::waiting) {
        rc = mosquitto_loop(client, 100, 1);
        err = errno;
        if (rc == MOSQ_ERR_SUCCESS && loop.turn != nullptr) {
            loop.turn();
        }
        outcome = after_turn(client, loop, a, rc, err);
    }
    approach = nullptr;
    if (outcome == Outcome::stopped) {
        // An orderly stop's goodbye goes out from here, as from a link that is
        // up, for as long as the bound.
        for (int64_t until = now_ns() + kConnectBoundNs;
             rc == MOSQ_ERR_SUCCESS && now_ns() < until;) {
            rc = mosquitto_loop(client, 100, 1);
        }
    }
    if (outcome == Outcome::up && was_said(key_of(tried, "refused"))) {
        say(loop,
            "broker " + broker_Text(gBrokers[tried]) + " granted the subscription to " +
                topics_text(loop.topics),
            false);
    }
    if (outcome == Outcome::failed) {
        drop(client);
    }
    return outcome;
}

// Waits out the backoff, or until the program stops.
void pause_for(const LinkLoop &loop, int64_t ns) {
    int64_t until = now_ns() + ns;
    while (still_running(loop) && now_ns() < until) {
        int64_t left = until - now_ns();
        sleep_for_ns(left < kNsPerSec / 10 ? left : kNsPerSec / 10);
    }
}

} // namespace

void link_Run(struct mosquitto *client, const LinkLoop &loop) {
    mosquitto_connect_v5_callback_set(client, on_connack);
    mosquitto_subscribe_v5_callback_set(client, on_suback);
    const size_t entries = gBrokers.size();
    size_t next = loop.first_broker % entries;
    int streak = 0;                  // pauses in a row with no lasting link between them
    size_t attempts = 0;             // attempts since the last pause that reached nobody
    bool made = !loop.connect_first; // link_Connect's connection to the entry tried
    while (still_running(loop)) {
        int rc = MOSQ_ERR_SUCCESS;
        int err = 0;
        if (made) {
            // Made by link_Connect, maybe on another thread: its entry and bound.
            made = false;
            std::shared_lock lock(gates_lock);
            for (const Gate &g : gates) {
                if (g.client == client) {
                    tried = g.entry;
                    attempt_began = g.began;
                }
            }
        } else {
            tried = next;
            std::string why;
            mark_connecting(loop, true);
            rc = connect_entry(client, gBrokers[tried], why, err);
            mark_connecting(loop, false);
            if (rc == MOSQ_ERR_SUCCESS) {
                link_SocketOptions(client);
            } else {
                fail(rc == MOSQ_ERR_ERRNO ? "tcp " + std::to_string(err) : "tcp", why);
            }
        }
        next = (tried + 1) % entries;
        Outcome outcome = Outcome::failed;
        if (rc == MOSQ_ERR_SUCCESS) {
            if (loop.connected != nullptr) {
                loop.connected();
            }
            outcome = approach_entry(client, loop, rc, err);
        }
        if (outcome == Outcome::stopped) {
            break;
        }
        if (outcome == Outcome::failed) {
            if (!still_running(loop)) {
                break;
            }
            say_failure(loop);
            if (++attempts < entries) {
                continue; // the next entry at once
            }
            attempts = 0;
            if (!loop.gave_up(rc, err, false)) {
                break;
            }
            pause_for(loop, link_BackoffNs(streak++));
            continue;
        }
        // Up: the episode is over.
        attempts = 0;
        said.clear();
        reason.clear();
        reason_key.clear();
        if (loop.reached != nullptr) {
            loop.reached();
        }
        int64_t began = now_ns();
        // On through an orderly stop too: its last messages and its
        // disconnect go out from here, and the disconnect ends the turns.
        do {
            rc = mosquitto_loop(client, 1000, 1);
            if (rc == MOSQ_ERR_SUCCESS && loop.turn != nullptr) {
                loop.turn();
            }
        } while (rc == MOSQ_ERR_SUCCESS);
        err = errno;
        // An orderly stop disconnects the client on purpose.
        if (!still_running(loop)) {
            break;
        }
        fail("lost", "lost the link to broker " + broker_Text(gBrokers[tried]) + ": " +
                         loop_failure(rc, err));
        if (!loop.gave_up(rc, err, true)) {
            break;
        }
        streak = now_ns() - began >= kSteadyNs ? 0 : streak;
        // Whatever state the library left the client in, the next attempt
        // starts afresh, on the next entry.
        pause_for(loop, link_BackoffNs(streak++));
    }
}
