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
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <pthread.h>
#include <unistd.h>
#include <vector>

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
    return client;
}

namespace {

// Each link runs on a thread of its own, and its callbacks on that thread.
thread_local size_t tried;
thread_local std::string reason;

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
            why = "cannot start the name lookup";
            return addresses;
        }
        std::unique_lock guard(lookup->lock);
        auto wait = std::chrono::nanoseconds(deadline - now_ns());
        if (!lookup->done_changed.wait_for(guard, wait, [&] { return lookup->done; })) {
            why = "no answer to the name lookup within 5 s";
            // The thread frees what it finds from now on.
            lookup->abandoned = true;
            return addresses;
        }
        rc = lookup->rc;
        result = lookup->result;
        lookup->result = nullptr;
    }
    if (rc != 0) {
        why = std::string("cannot resolve ") + broker.host + ": " + gai_strerror(rc);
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
// thread alone, with a handler that does nothing and no SA_RESTART, makes that
// connect(2) fail with EINTR: the library then closes the socket and goes on
// with the next address, or returns. The controller blocks every real-time
// signal in all its threads for its stop thread; this one is let through on
// the link's thread only while it connects.
int cut_signal() {
    return SIGRTMIN + 6;
}

void cut_short(int) {}

struct Cut {
    timer_t timer;
    bool made = false;
    sigset_t mask; // the thread's own, put back afterwards
};

// Arms the cut first_ns from now and every every_ns after (0: once).
void cut_arm(Cut &cut, int64_t first_ns, int64_t every_ns) {
    static const bool installed = [] {
        struct sigaction action {};
        action.sa_handler = cut_short;
        sigemptyset(&action.sa_mask);
        return sigaction(cut_signal(), &action, nullptr) == 0;
    }();
    struct sigevent event {};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = cut_signal();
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
    pthread_sigmask(SIG_UNBLOCK, &only, &cut.mask);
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

// One entry: the library's connect, bounded. Without TLS each address in turn,
// given to the library as it is; under TLS the name, so that the certificate
// is checked against it (and SNI names it), with the library trying the
// addresses and the cut coming again for each. MOSQ_ERR_SUCCESS, or the
// failure with the reason in why and errno in err.
int reach(struct mosquitto *client, const BrokerAddress &broker, std::string &why, int &err) {
    int64_t deadline = now_ns() + kConnectBoundNs;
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
        why = rc == MOSQ_ERR_ERRNO
                  ? err == EINTR ? "no answer within its share of 5 s" : errno_text(err)
                  : mosquitto_strerror(rc);
    }
    return rc;
}

} // namespace

const BrokerAddress &link_Broker() {
    return gBrokers[tried < gBrokers.size() ? tried : 0];
}

const char *link_Reason() {
    return reason.c_str();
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
        rc = reach(client, gBrokers[tried], reason, err);
        if (rc == MOSQ_ERR_SUCCESS) {
            reason.clear();
            link_SocketOptions(client);
            return rc;
        }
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

} // namespace

void link_Run(struct mosquitto *client, const LinkLoop &loop) {
    int streak = 0;
    for (bool first = true; still_running(loop); first = false) {
        int rc = MOSQ_ERR_SUCCESS;
        int err = 0;
        if (!first || loop.connect_first) {
            mark_connecting(loop, true);
            rc = link_Connect(client, loop.first_broker, err);
            mark_connecting(loop, false);
        }
        bool looped = rc == MOSQ_ERR_SUCCESS;
        int64_t began = now_ns();
        if (looped) {
            if (loop.connected != nullptr) {
                loop.connected();
            }
            // The library's loop also gives up at once on an errno of EPROTO
            // left over from the last failed TLS handshake.
            errno = 0;
            // On through an orderly stop too: its last messages and its
            // disconnect go out from here, and the disconnect ends the turns.
            do {
                rc = mosquitto_loop(client, 1000, 1);
                if (rc == MOSQ_ERR_SUCCESS && loop.turn != nullptr) {
                    loop.turn();
                }
            } while (rc == MOSQ_ERR_SUCCESS);
            err = errno;
        }
        // An orderly stop disconnects the client on purpose.
        if (!still_running(loop) || !loop.gave_up(rc, err, looped)) {
            break;
        }
        streak = looped && now_ns() - began >= kSteadyNs ? 0 : streak;
        // Whatever state the library left the client in, the next round starts
        // a fresh attempt.
        int64_t until = now_ns() + link_BackoffNs(streak++);
        while (still_running(loop) && now_ns() < until) {
            int64_t left = until - now_ns();
            sleep_for_ns(left < kNsPerSec / 10 ? left : kNsPerSec / 10);
        }
    }
}
