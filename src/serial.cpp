// GNSS serial port, receive loop and report cadence.
#include "serial.h"

#include "device.h"
#include "gpsd.h"
#include "ip.h"
#include "mqttjson.h"
#include "nmea_input.h"
#include "position.h"
#include "settings.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

int fd = -1;
std::atomic<int> gmqttcount{0};

namespace {

// A receiver that never pauses must not hold the report back forever.
constexpr long kMaxDrainPerCycle = 1L << 20;

// Whether the failure to open the port in this outage has been printed: once
// per outage, not every cycle. Serial thread only, after serial_Init.
bool outage_reported;

// Opens and sets up the port; -1 with errno when it cannot be opened.
int open_port(const char *path, speed_t speed) {
    int port = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (port == -1) {
        return -1;
    }
    struct termios options;
    memset(&options, 0, sizeof options);
    tcgetattr(port, &options);
    cfsetispeed(&options, speed);
    cfsetospeed(&options, speed);
    options.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CSIZE);
    options.c_cflag |= CS8 | CLOCAL | CREAD;
    options.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ISIG);
    options.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    options.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tcsetattr(port, TCSANOW, &options);
    return port;
}

// Whether the read that ended a drain (result n, errno) means the device is
// gone: unplugged, re-enumerated, or the far side of the line closed. A read of
// 0 is also what a healthy terminal set to VMIN 0 gives with nothing waiting,
// so that one counts only when poll sees the hang-up too.
bool port_gone(ssize_t n, int err) {
    if (n < 0 && (err == EIO || err == ENODEV)) {
        return true;
    }
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

} // namespace

int init_serial(const char *path, speed_t speed) {
    int port = open_port(path, speed);
    if (port == -1) {
        perror("open serial port");
    }
    return port;
}

int serial_Init() {
    if (gGnssFromGpsd) {
        return gpsd_Init();
    }
    fd = init_serial(gSerialDevice.c_str(), B9600);
    if (fd == -1) {
        outage_reported = true;
        return -1;
    }
    return puts("Serial communication started...");
}

bool serial_reopen() {
    fd = open_port(gSerialDevice.c_str(), B9600);
    if (fd == -1) {
        if (!outage_reported) {
            perror("open serial port");
            outage_reported = true;
        }
        return false;
    }
    outage_reported = false;
    puts("Serial communication started...");
    return true;
}

long serial_drain() {
    char buf[kSerialReadSize + 1];
    long total = 0;
    if (fd == -1) {
        return 0;
    }
    // Read until nothing is waiting: one read a cycle falls ever further behind
    // a receiver, and the report would carry a position minutes old.
    while (total < kMaxDrainPerCycle) {
        ssize_t n = read(fd, buf, kSerialReadSize);
        if (n <= 0) {
            if (port_gone(n, errno)) {
                // Kept open, the dead descriptor would be read for ever; the
                // device comes back under its path, not under this descriptor.
                close(fd);
                fd = -1;
                outage_reported = false;
                // Half a sentence from the device that went away is no start for the next one's.
                nmea_reset_line();
            }
            break;
        }
        buf[n] = '\0';
        nmea_feed(buf, n);
        total += n;
    }
    return total;
}

void serial_Receive() {
    for (;;) {
        if (gGnssFromGpsd) {
            gpsd_drain();
        } else {
            if (fd != -1) {
                serial_drain();
            }
            // Also right after a hang-up: a receiver replaced at once is read in this cycle.
            if (fd == -1 && serial_reopen()) {
                serial_drain();
            }
        }
        ip_refresh();
        mqtt_wirte();
        position_Publish();
        // NOLINTNEXTLINE(concurrency-mt-unsafe): glibc's sleep is a nanosleep, no SIGALRM.
        sleep(kReportPause);
        gmqttcount.fetch_add(1, std::memory_order_relaxed);
    }
}
