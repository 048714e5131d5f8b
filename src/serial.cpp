// GNSS serial port, receive loop and report cadence.
#include "serial.h"

#include "access.h"
#include "device.h"
#include "gpsd.h"
#include "ip.h"
#include "mqttjson.h"
#include "nmea_input.h"
#include "position.h"
#include "settings.h"

#include <atomic>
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

// The settings the open port had before the controller set it to 9600 baud,
// raw, without echo or signals: a terminal given as the device (a user's own
// pane) would stay so, Ctrl-C dead, after the controller ends. kept_port says
// whose they are and who may read them:
//   a descriptor: the open port's, set by the serial thread (or the start);
//   kRestoring: the serial thread is putting them back as it lets the port go;
//   kNone: nothing kept; kFinal: the stop or the crash handler put them back,
//   and the process is ending: nothing is kept any more.
// kept_settings is written only while kept_port is kNone, by the one thread
// that then stores the descriptor (release); a reader reads it only after it
// took the descriptor out (acquire).
constexpr int kNone = -1;
constexpr int kRestoring = -2;
constexpr int kFinal = -3;
std::atomic<int> kept_port{kNone};
struct termios kept_settings;

// The settings of the port init_serial opened last, as they were.
struct termios opened_before;
bool opened_before_read;

// Opens and sets up the port; -1 with errno when it cannot be opened. The
// port's settings as they were go to before, when they could be read.
int open_port(const char *path, speed_t speed, struct termios *before, bool &before_read) {
    before_read = false;
    int port = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (port == -1) {
        return -1;
    }
    struct termios options;
    memset(&options, 0, sizeof options);
    if (tcgetattr(port, &options) == 0) {
        *before = options;
        before_read = true;
    }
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

// Keeps the settings port had before, to put back when the controller lets it go.
void keep_settings(int port, const struct termios &before, bool read) {
    int none = kNone;
    if (read && kept_port.load(std::memory_order_acquire) == kNone) {
        kept_settings = before;
        kept_port.compare_exchange_strong(none, port, std::memory_order_acq_rel);
    }
}

// The line after "open serial port: REASON": which setting named the device, and
// what mends the reason where something does. Said when the failure is.
void say_open_failure(int err) {
    const std::string &path = gSerialDevice;
    std::string fix;
    if (err == ENOENT || err == ENODEV || err == ENXIO) {
        fix = "there is no such device (yet): a USB receiver is best named by its path in "
              "/dev/serial/by-id, one on the header's UART is /dev/ttyAMA0; it is opened as "
              "soon as it appears";
    } else if (err == EACCES) {
        fix = "this user may not open it" +
              access_Fix(path, "dialout",
                         "a GNSS receiver's port is the group dialout's; is it a terminal in "
                         "use (a console, a getty)?");
    } else if (err == EPERM) {
        fix = "the service manager refuses the device: its kind is not among the unit's "
              "DeviceAllow= lines; add one in a drop-in (systemctl edit boat-controller: "
              "DeviceAllow=" +
              path + " rw)";
    } else if (err == EBUSY) {
        fix = "another program has it to itself (fuser -v " + path + " shows which; gpsd?)";
    } else {
        fix = "it cannot be opened as the receiver's port";
    }
    fprintf(stderr, "BOAT_SERIAL_DEVICE: '%s': %s\n", path.c_str(), fix.c_str());
}

} // namespace

int init_serial(const char *path, speed_t speed) {
    int port = open_port(path, speed, &opened_before, opened_before_read);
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
        say_open_failure(errno);
        outage_reported = true;
        return -1;
    }
    keep_settings(fd, opened_before, opened_before_read);
    return puts("Serial communication started...");
}

bool serial_reopen() {
    struct termios before;
    bool before_read = false;
    fd = open_port(gSerialDevice.c_str(), B9600, &before, before_read);
    if (fd == -1) {
        if (!outage_reported) {
            int err = errno;
            perror("open serial port");
            say_open_failure(err);
            outage_reported = true;
        }
        return false;
    }
    keep_settings(fd, before, before_read);
    outage_reported = false;
    puts("Serial communication started...");
    return true;
}

void serial_Close() {
    if (fd == -1) {
        return;
    }
    int port = fd;
    // Unless the stop or the crash handler has taken them to put back itself.
    for (;;) {
        int kept = kept_port.load(std::memory_order_acquire);
        if (kept == port &&
            kept_port.compare_exchange_weak(kept, kRestoring, std::memory_order_acq_rel)) {
            tcsetattr(port, TCSANOW, &kept_settings);
            int restoring = kRestoring;
            kept_port.compare_exchange_strong(restoring, kNone, std::memory_order_acq_rel);
            break;
        }
        if (kept != port) {
            break;
        }
    }
    close(port);
    fd = -1;
}

void serial_Restore() {
    int port = kept_port.exchange(kFinal, std::memory_order_acq_rel);
    if (port >= 0) {
        tcsetattr(port, TCSANOW, &kept_settings);
    }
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
                serial_Close();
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
