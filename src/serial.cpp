// GNSS serial port, receive loop and report cadence, RMC parser.
#include "serial.h"

#include "device.h"
#include "gpsd.h"
#include "ip.h"
#include "mqttjson.h"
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
char lat[20];
char lat_dir;
char lon[20];
char lon_dir;

namespace {

// The NMEA line being assembled. Only the serial thread touches it; it
// survives between reads and cycles so that split sentences are joined.
char line[kLineCapacity + 1];
int line_length;

// A receiver that never pauses must not hold the report back forever.
constexpr long kMaxDrainPerCycle = 1L << 20;

// Whether the failure to open the port in this outage has been printed: once
// per outage, not every cycle. Serial thread only, after serial_Init.
bool outage_reported;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// True when the sentence carries a "*hh" that matches the XOR of what stands
// between its '$' and the '*'. Without one nothing vouches for the fields: a
// line cut short, or broken off at a NUL byte, has lost its checksum.
bool checksum_matches(const char *sentence) {
    const char *star = strchr(sentence, '*');
    if (star == nullptr) {
        return false;
    }
    unsigned sum = 0;
    for (const char *p = sentence + 1; p < star; p++) {
        sum ^= static_cast<unsigned char>(*p);
    }
    int high = hex_digit(star[1]);
    int low = high < 0 ? -1 : hex_digit(star[2]);
    return low >= 0 && static_cast<unsigned>(high * 16 + low) == sum;
}

// Reads 1..max characters other than a comma into out (terminated); returns
// the position after them, or nullptr when there is none.
const char *scan_field(const char *p, char *out, int max) {
    int n = 0;
    while (n < max && p[n] != '\0' && p[n] != ',') {
        out[n] = p[n];
        n++;
    }
    out[n] = '\0';
    return n > 0 ? p + n : nullptr;
}

// Reads one character, whatever it is, a comma included.
const char *scan_char(const char *p, char *out) {
    if (*p == '\0') {
        return nullptr;
    }
    *out = *p;
    return p + 1;
}

const char *expect_comma(const char *p) {
    return p != nullptr && *p == ',' ? p + 1 : nullptr;
}

// The talkers whose RMC carries the position: GPS-only, GLONASS, Galileo,
// BeiDou and QZSS receivers, and multi-constellation ones (GN).
constexpr const char *kRmcTags[] = {"$GNRMC", "$GPRMC", "$GLRMC", "$GARMC", "$GBRMC", "$GQRMC"};

bool contains_rmc(const char *text) {
    for (const char *tag : kRmcTags) {
        if (strstr(text, tag) != nullptr) {
            return true;
        }
    }
    return false;
}

// The position after "$xxRMC," when the sentence starts with one of the tags.
const char *after_rmc_tag(const char *sentence) {
    for (const char *tag : kRmcTags) {
        if (strncmp(sentence, tag, 6) == 0 && sentence[6] == ',') {
            return sentence + 7;
        }
    }
    return nullptr;
}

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

void serial_reset_line() {
    line_length = 0;
    line[0] = '\0';
}

void serial_feed(const char *bytes, long count) {
    for (long i = 0; i < count; i++) {
        char c = bytes[i];
        if (c == '$') {
            line_length = 0;
        }
        if (line_length < kLineCapacity) {
            line[line_length++] = c;
            line[line_length] = '\0';
        }
        // Tested on the byte read, so a full line still gets its line feed's test.
        if (c == '\n' && contains_rmc(line)) {
            parse_gnrmc(line);
        }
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
                close(fd);
                fd = -1;
                outage_reported = false;
                // Half a sentence from the device that went away is no start for the next one's.
                serial_reset_line();
            }
            break;
        }
        buf[n] = '\0';
        serial_feed(buf, n);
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

void parse_gnrmc(const char *sentence) {
    char time_text[11] = {};
    char status = 0;
    char new_lat[sizeof lat] = {};
    char new_lat_dir = 0;
    char new_lon[sizeof lon] = {};
    char new_lon_dir = 0;

    // Fields go to locals first and are stored together: a sentence that fails
    // half-way must not leave a latitude from one fix beside another's longitude.
    const char *p = after_rmc_tag(sentence);
    if (p != nullptr) {
        p = expect_comma(scan_field(p, time_text, 10));
    }
    if (p != nullptr) {
        p = expect_comma(scan_char(p, &status));
    }
    if (p != nullptr) {
        p = expect_comma(scan_field(p, new_lat, sizeof new_lat - 1));
    }
    if (p != nullptr) {
        p = expect_comma(scan_char(p, &new_lat_dir));
    }
    if (p != nullptr) {
        p = expect_comma(scan_field(p, new_lon, sizeof new_lon - 1));
    }
    if (p != nullptr) {
        p = scan_char(p, &new_lon_dir);
    }
    // A sentence damaged on the line is no position at all.
    if (p == nullptr || !checksum_matches(sentence)) {
        puts("Failed to parse GNRMC sentence.");
        return;
    }
    {
        std::lock_guard lock(report_lock);
        memcpy(lat, new_lat, sizeof lat);
        lat_dir = new_lat_dir;
        memcpy(lon, new_lon, sizeof lon);
        lon_dir = new_lon_dir;
    }
    position_Note(sentence);
    if (status == 'A') {
        printf("Time (UTC): %s\n", time_text);
        printf("Latitude: %s\n", new_lat);
        printf("Longitude: %s\n", new_lon);
    } else {
        printf("GNRMC data is invalid (status: %c)\n", status);
    }
}
