// Service manager notifications and the watchdog. The protocol is small and
// documented as stable, so it is spoken here directly rather than through
// libsystemd, which would bring its own libraries into a process that should
// stay small on the board.
#include "notify.h"

#include "clock.h"
#include "crash.h"
#include "device.h"
#include "number.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The service manager's socket, -1 without NOTIFY_SOCKET. Stored by
// notify_Ready once the address is filled in (the stop thread may send at any
// time); read by every send.
std::atomic<int> notify_fd{-1};
struct sockaddr_un notify_addr;
socklen_t notify_addr_len = 0;
// A failing send is reported once, not every watchdog period.
std::atomic<bool> send_failed{false};

// The network thread's CPU clock: it advances whenever the thread runs, which
// an idle network loop does at least once a second, and stops when the thread
// is stuck in a lock or a call that never returns.
clockid_t network_clock;
int64_t watchdog_interval_ns = 0;

// When the network thread went into its blocking connect to the broker (name
// lookup included), on CLOCK_MONOTONIC; 0 while it is in none. A broker that
// drops SYNs holds that call for minutes (the kernel's SYN retries), a name
// server that never answers for the resolver's timeouts, and neither uses any
// CPU time: the link waiting, not the controller stuck.
std::atomic<int64_t> connecting_since_ns{0};
// Longer than that, the call itself is taken to hang: above the kernel's two
// minutes of SYN retries to each of two addresses and a lookup at the
// resolver's defaults.
constexpr int64_t kConnectLimitNs = 300 * 1000000000LL;

int64_t ns_of(const struct timespec &t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Opens the socket NOTIFY_SOCKET names: a path, or "@name" in the abstract
// namespace. False when there is none or it cannot be used.
bool open_socket() {
    const char *name = getenv("NOTIFY_SOCKET");
    if (name == nullptr || (name[0] != '/' && name[0] != '@')) {
        return false;
    }
    size_t len = strlen(name);
    if (len < 2 || len >= sizeof notify_addr.sun_path) {
        fprintf(stderr, "NOTIFY_SOCKET: '%s' is not a socket address\n", name);
        return false;
    }
    memset(&notify_addr, 0, sizeof notify_addr);
    notify_addr.sun_family = AF_UNIX;
    memcpy(notify_addr.sun_path, name, len);
    if (name[0] == '@') {
        notify_addr.sun_path[0] = '\0';
        notify_addr_len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + len);
    } else {
        notify_addr_len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + len + 1);
    }
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        perror("NOTIFY_SOCKET: socket");
        return false;
    }
    notify_fd.store(sock, std::memory_order_release);
    return true;
}

// One datagram. Never waits: a service manager that does not read its socket
// must not hold up the stop or the watchdog.
void send_state(const char *state) {
    int sock = notify_fd.load(std::memory_order_acquire);
    if (sock < 0) {
        return;
    }
    ssize_t n = sendto(sock, state, strlen(state), MSG_DONTWAIT | MSG_NOSIGNAL,
                       reinterpret_cast<const struct sockaddr *>(&notify_addr), notify_addr_len);
    if (n < 0 && !send_failed.exchange(true)) {
        char reason[128];
        fprintf(stderr, "NOTIFY_SOCKET: cannot send %s: %s\n", state,
                strerror_r(errno, reason, sizeof reason));
    }
}

// The watchdog period the service manager asked for, in nanoseconds; 0 for none.
int64_t watchdog_period_ns() {
    const char *usec = getenv("WATCHDOG_USEC");
    uint64_t value = 0;
    if (usec == nullptr || !number_Parse(usec, uint64_t{1}, uint64_t{INT64_MAX / 1000}, value)) {
        return 0;
    }
    // The watchdog is meant for the service's main process only; a PID that is
    // not a number names no process, as sd_watchdog_enabled(3) takes it.
    const char *pid = getenv("WATCHDOG_PID");
    pid_t named = 0;
    if (pid != nullptr && (!number_Parse(pid, pid_t{1}, std::numeric_limits<pid_t>::max(), named) ||
                           named != getpid())) {
        return 0;
    }
    return static_cast<int64_t>(value) * 1000;
}

// What the watchdog looks at: each keeper's beat, a row of the motor table
// each, and the network thread's CPU clock.
struct Marks {
    unsigned beats[kMotorCount];
    int64_t network_ns;
};

Marks marks_now() {
    Marks m{{}, -1};
    for (int i = 0; i < kMotorCount; i++) {
        m.beats[i] = motors[i].beat.load(std::memory_order_relaxed);
    }
    struct timespec t;
    // Read here, not with now_ns: a CPU clock that cannot be read must count as no run.
    if (clock_gettime(network_clock, &t) == 0) {
        m.network_ns = ns_of(t);
    }
    return m;
}

bool every_keeper_beat(const Marks &now, const Marks &last) {
    for (int i = 0; i < kMotorCount; i++) {
        if (now.beats[i] == last.beats[i]) {
            return false;
        }
    }
    return true;
}

// Every interval: WATCHDOG=1 if each keeper has beaten and the network thread
// has run since the last look. The interval is a third of the period, so one
// missed look costs one message and the service manager still hears from us
// within the period; it must stay above the second in which an idle keeper
// beats at least once.
void *watchdog_function(void *) {
    Marks last = marks_now();
    int64_t next = now_ns();
    for (;;) {
        int64_t at = next + watchdog_interval_ns;
        sleep_until_ns(at);
        next = at;
        int64_t now = now_ns();
        if (now > at + watchdog_interval_ns) {
            // Woken far too late (a suspended board): look again a whole interval from now.
            next = now;
        }
        Marks m = marks_now();
        int64_t since = connecting_since_ns.load(std::memory_order_relaxed);
        bool network = (m.network_ns >= 0 && m.network_ns != last.network_ns) ||
                       (since != 0 && now - since < kConnectLimitNs);
        bool alive = every_keeper_beat(m, last) && network;
        last = m;
        if (alive) {
            send_state("WATCHDOG=1");
        }
    }
    return nullptr;
}

} // namespace

void notify_Ready() {
    if (!open_socket()) {
        return;
    }
    send_state("READY=1");
    int64_t period = watchdog_period_ns();
    if (period == 0) {
        return;
    }
    if (pthread_getcpuclockid(pthread_self(), &network_clock) != 0) {
        fprintf(stderr, "WATCHDOG_USEC: no CPU clock for the network thread\n");
        return;
    }
    watchdog_interval_ns = period / 3;
    pthread_t watchdog;
    int rc = crash_StartThread(&watchdog, watchdog_function, nullptr);
    if (rc != 0) {
        char reason[128];
        fprintf(stderr, "Failed to create the watchdog thread: %s\n",
                strerror_r(rc, reason, sizeof reason));
        return;
    }
    pthread_detach(watchdog);
}

void notify_Connecting(bool connecting) {
    int64_t since = 0;
    if (connecting) {
        // Never 0, which means none.
        since = std::max<int64_t>(now_ns(), 1);
    }
    connecting_since_ns.store(since, std::memory_order_relaxed);
}

void notify_Stopping() {
    send_state("STOPPING=1");
}
