// The datagram path: the socket, its receiver and what it drops.
#include "datagram.h"

#include "clock.h"
#include "command_order.h"
#include "datagram_wire.h"
#include "device.h"
#include "errno_text.h"
#include "helm.h"
#include "mqttjson.h"
#include "wire.h"

#include <arpa/inet.h>
#include <cJSON.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The bound socket: written by datagram_Open before the worker threads, read
// by the receiver's thread alone after that.
int listen_fd = -1;

// A kind of drop: said at once the first time, then at most once a minute
// with how many came since the last line. The receiver's thread alone.
struct DropKind {
    const char *why;     // the end of the line
    long unsaid = 0;     // since the last line
    int64_t said_ns = 0; // CLOCK_MONOTONIC of the last line; 0: none yet
};

constexpr int64_t kDropLineNs = 60 * kNsPerSec;

DropKind drop_mac{"no MAC, or one not made with this boat's key (BOAT_COMMAND_KEY_FILE must be "
                  "the same file on both sides)"};
static_assert(kDatagramMax == 1024, "the line below says so");
DropKind drop_size{"longer than 1024 bytes"};
DropKind drop_unstamped{"no seq and ts in its head: a datagram without them could be replayed"};
DropKind drop_type{
    "not a drive, hold or release: pins, reports and silence go by the broker alone"};

void dropped(DropKind &kind, const char *from) {
    int64_t now = now_ns();
    kind.unsaid++;
    if (kind.said_ns != 0 && now - kind.said_ns < kDropLineNs) {
        return;
    }
    long count = kind.unsaid;
    kind.unsaid = 0;
    kind.said_ns = now;
    fprintf(stderr, "Datagram from %s dropped: %s (%ld since the last such line; one a minute)\n",
            from, kind.why, count);
}

// The sender's address as a line shows it: "10.8.0.1:51820", "[fd00::1]:51820".
std::string address_text(const struct sockaddr_storage &from) {
    char host[INET6_ADDRSTRLEN] = "?";
    char text[INET6_ADDRSTRLEN + 16];
    if (from.ss_family == AF_INET) {
        const auto &a = reinterpret_cast<const struct sockaddr_in &>(from);
        inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
        snprintf(text, sizeof text, "%s:%u", host, ntohs(a.sin_port));
    } else {
        const auto &a = reinterpret_cast<const struct sockaddr_in6 &>(from);
        inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
        snprintf(text, sizeof text, "[%s]:%u", host, ntohs(a.sin6_port));
    }
    return text;
}

// Binds fd to gCommandUdp, and where the address is not this host's yet, to
// it all the same; errno is bind's when it fails.
bool bind_address(int fd, bool &early) {
    const auto *addr = reinterpret_cast<const struct sockaddr *>(&gCommandUdp.addr);
    early = false;
    if (bind(fd, addr, gCommandUdp.length) == 0) {
        return true;
    }
    if (errno != EADDRNOTAVAIL) {
        return false;
    }
    // The tunnel comes up after the controller at boot, and its address with
    // it: the socket takes the datagrams once it is there.
    int on = 1;
    bool v6 = gCommandUdp.addr.ss_family == AF_INET6;
    if (setsockopt(fd, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_FREEBIND : IP_FREEBIND, &on,
                   sizeof on) != 0) {
        errno = EADDRNOTAVAIL;
        return false;
    }
    early = true;
    return bind(fd, addr, gCommandUdp.length) == 0;
}

} // namespace

bool datagram_Open() {
    if (gCommandUdp.length == 0) {
        return false;
    }
    int fd = socket(gCommandUdp.addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool early = false;
    if (fd < 0 || !bind_address(fd, early)) {
        fprintf(stderr,
                "Datagram commands: cannot listen on %s: %s; only the broker's commands are "
                "taken (BOAT_COMMAND_UDP must be an address of this host and a free port)\n",
                gCommandUdp.text.c_str(), errno_text(errno).c_str());
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    listen_fd = fd;
    if (early) {
        printf("Datagram commands on %s, which is no address of this host yet (its tunnel not "
               "up?): taken once it is\n",
               gCommandUdp.text.c_str());
    } else {
        printf("Datagram commands on %s\n", gCommandUdp.text.c_str());
    }
    return true;
}

namespace {

// Takes one datagram of length bytes at data (room for one byte more) from
// the sender whose address reads as from.
void take(unsigned char *data, size_t length, const char *from) {
    switch (datagram_Verify(gCommandKey, data, length)) {
    case DatagramCheck::good:
        break;
    case DatagramCheck::too_long:
        dropped(drop_size, from);
        return;
    case DatagramCheck::short_:
    case DatagramCheck::wrong:
        dropped(drop_mac, from);
        return;
    }
    // As on the broker: a boat that has just started takes no command yet.
    if (monotonic_seconds() <= gStart + kStaleWindow) {
        return;
    }
    size_t text_length = length - kDatagramMacBytes;
    data[text_length] = '\0';
    const char *rest = nullptr;
    cJSON *doc = mqtt_Parse(reinterpret_cast<const char *>(data), &rest);
    if (doc == nullptr) {
        fprintf(stderr, "Error before: [%s]\n", rest != nullptr ? rest : "");
        return;
    }
    const cJSON *head = cJSON_GetObjectItem(doc, "head");
    const cJSON *type = cJSON_GetObjectItem(head, "message_type");
    CommandStamp stamp = order_Stamp(head);
    if (cJSON_IsNumber(type) && !helm_PathCarries(kPathDatagram, type->valueint)) {
        dropped(drop_type, from);
    } else if (cJSON_IsNumber(type) && (!stamp.has_seq || !stamp.has_ts)) {
        dropped(drop_unstamped, from);
    } else {
        mqtt_Command(doc, kPathDatagram);
    }
    cJSON_Delete(doc);
}

} // namespace

void *datagram_Receive(void *) {
    // One byte more than the largest taken, so that a longer one is seen as
    // such (MSG_TRUNC gives its whole length), and room for the text's NUL.
    unsigned char buf[kDatagramMax + 1];
    for (;;) {
        struct sockaddr_storage from {};
        socklen_t from_length = sizeof from;
        ssize_t n = recvfrom(listen_fd, buf, kDatagramMax, MSG_TRUNC,
                             reinterpret_cast<struct sockaddr *>(&from), &from_length);
        if (n < 0) {
            // Nothing but a signal or a shortage of memory ends a wait on a
            // bound UDP socket; the next datagram is another try.
            if (errno != EINTR) {
                sleep_for_ns(10 * kNsPerMs);
            }
            continue;
        }
        take(buf, static_cast<size_t>(n), address_text(from).c_str());
    }
    return nullptr;
}
