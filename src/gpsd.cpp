// gpsd as the GNSS source.
#include "gpsd.h"

#include "device.h"
#include "nmea_input.h"
#include "settings.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The receiver's sentences only; gpsd's own JSON objects are not wanted.
constexpr char kWatch[] = "?WATCH={\"enable\":true,\"nmea\":true}\n";

// gpsd's lines are NMEA sentences and JSON objects; the sentences are short,
// the objects are skipped, so a longer line is dropped whole.
constexpr size_t kGpsdLine = 4096;

// Only the serial thread touches these.
int sock = -1;
bool connecting;
bool reported; // the current outage has had its line
char pending[kGpsdLine];
size_t pending_length;
bool overlong;

// Bounded like the serial port's drain: a flood must not hold the report back.
constexpr long kMaxPerCycle = 1L << 20;

void lost(const char *reason) {
    if (sock >= 0) {
        close(sock);
    }
    sock = -1;
    connecting = false;
    pending_length = 0;
    overlong = false;
    if (!reported) {
        fprintf(stderr, "gpsd at %s:%s: %s\n", gGpsdHost.c_str(), gGpsdPort.c_str(), reason);
        reported = true;
    }
}

// Starts a connection without waiting for it.
void start_connect() {
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *found = nullptr;
    int rc = getaddrinfo(gGpsdHost.c_str(), gGpsdPort.c_str(), &hints, &found);
    if (rc != 0) {
        lost(gai_strerror(rc));
        return;
    }
    sock = socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                  found->ai_protocol);
    if (sock < 0) {
        freeaddrinfo(found);
        // NOLINTNEXTLINE(concurrency-mt-unsafe): only the serial thread reports here.
        lost(strerror(errno));
        return;
    }
    rc = connect(sock, found->ai_addr, found->ai_addrlen);
    int err = errno;
    freeaddrinfo(found);
    if (rc != 0 && err != EINPROGRESS) {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): only the serial thread reports here.
        lost(strerror(err));
        return;
    }
    connecting = true;
}

// True once the connection is up and the watch is asked for.
bool connected() {
    if (sock < 0) {
        start_connect();
    }
    if (sock < 0 || !connecting) {
        return sock >= 0;
    }
    struct pollfd p = {sock, POLLOUT, 0};
    if (poll(&p, 1, 0) <= 0) {
        return false; // still on its way
    }
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): only the serial thread reports here.
        lost(strerror(err));
        return false;
    }
    if (send(sock, kWatch, sizeof kWatch - 1, MSG_NOSIGNAL) !=
        static_cast<ssize_t>(sizeof kWatch - 1)) {
        lost("the watch request could not be sent");
        return false;
    }
    connecting = false;
    reported = false;
    printf("gpsd connected at %s:%s\n", gGpsdHost.c_str(), gGpsdPort.c_str());
    return true;
}

void take(const char *bytes, long count) {
    for (long i = 0; i < count; i++) {
        char c = bytes[i];
        if (pending_length < kGpsdLine) {
            pending[pending_length++] = c;
        } else {
            overlong = true;
        }
        if (c != '\n') {
            continue;
        }
        if (!overlong && pending[0] == '$') {
            nmea_feed(pending, static_cast<long>(pending_length));
        }
        pending_length = 0;
        overlong = false;
    }
}

} // namespace

int gpsd_Init() {
    printf("GNSS from gpsd at %s:%s\n", gGpsdHost.c_str(), gGpsdPort.c_str());
    connected();
    return 0;
}

long gpsd_drain() {
    if (!connected()) {
        return 0;
    }
    char buf[kSerialReadSize + 1];
    long total = 0;
    while (total < kMaxPerCycle) {
        ssize_t n = recv(sock, buf, kSerialReadSize, 0);
        if (n > 0) {
            take(buf, n);
            total += n;
            continue;
        }
        if (n == 0) {
            lost("connection closed");
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            // NOLINTNEXTLINE(concurrency-mt-unsafe): only the serial thread reports here.
            lost(strerror(errno));
        }
        break;
    }
    return total;
}
