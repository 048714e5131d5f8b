// boat-sim: the boat on a desk. Plays the GNSS receiver on a pseudo-terminal,
// so the controller can open its slave side as its serial device, and moves a
// simulated boat by what the simulated board's trace says the motors are doing.
//
// The line is paced like the receiver's 9600-baud UART (960 bytes a second at
// most) and, like a UART, it never waits for a reader: bytes nobody takes are lost.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iterator>
#include <numbers>
#include <pty.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "boat.h"
#include "clock.h"
#include "options.h"
#include "nmea.h"
#include "trace.h"

namespace {

// ---------------------------------------------------------------- NMEA text

// "ddmm.mmmmm,N" for latitudes, "dddmm.mmmmm,E" for longitudes. Rounds on the
// whole number of 1e-5 minutes so 59.999999' carries into the degrees.
std::string nmea_angle(double deg, bool longitude) {
    long long units = std::llround(std::fabs(deg) * 60.0 * 100000.0);
    long long whole = units / 6000000;
    long long rest = units % 6000000;
    char hemi = longitude ? (deg < 0 ? 'W' : 'E') : (deg < 0 ? 'S' : 'N');
    char out[32];
    snprintf(out, sizeof out, longitude ? "%03lld%02lld.%05lld,%c" : "%02lld%02lld.%05lld,%c",
             whole, rest / 100000, rest % 100000, hemi);
    return out;
}

// One epoch as the receiver reports it.
struct Epoch {
    time_t utc = 0;      // whole seconds of the epoch
    int centis = 0;      // hundredths past utc
    bool fix = false;    // status A, position fields filled
    double lat = 0;      // degrees, north positive
    double lon = 0;      // degrees, east positive
    double speed_ms = 0; // over ground, never negative
    double course = 0;   // over ground, degrees from true north
};

struct Satellite {
    int prn, elevation, azimuth, snr;
};

constexpr Satellite kGps[] = {{2, 62, 48, 42},   {5, 35, 291, 38},  {12, 48, 121, 40},
                              {15, 21, 194, 33}, {24, 71, 305, 44}, {25, 14, 62, 29}};
constexpr Satellite kGlonass[] = {{65, 43, 84, 37}, {72, 58, 260, 41}, {81, 27, 330, 34}};

constexpr double kKnotsPerMs = 3600.0 / 1852.0;

// Below this the receiver cannot tell a course from its own noise and leaves it empty.
constexpr double kCourseMinSpeedMs = 0.05;

std::string format_course(const Epoch &e) {
    if (e.speed_ms < kCourseMinSpeedMs) {
        return "";
    }
    double c = std::round(e.course * 100.0) / 100.0;
    if (c >= 360.0) {
        c = 0.0;
    }
    char out[16];
    snprintf(out, sizeof out, "%.2f", c);
    return out;
}

// "hhmmss.cc" and "ddmmyy" of the epoch.
std::string nmea_time(const Epoch &e, bool date) {
    struct tm t;
    gmtime_r(&e.utc, &t);
    char out[48];
    if (date) {
        snprintf(out, sizeof out, "%02d%02d%02d", t.tm_mday, t.tm_mon + 1, t.tm_year % 100);
    } else {
        snprintf(out, sizeof out, "%02d%02d%02d.%02d", t.tm_hour, t.tm_min, t.tm_sec, e.centis);
    }
    return out;
}

std::string nmea_rmc(const Epoch &e) {
    char body[128];
    if (!e.fix) {
        snprintf(body, sizeof body, "GNRMC,%s,V,,,,,,,%s,,,N", nmea_time(e, false).c_str(),
                 nmea_time(e, true).c_str());
    } else {
        snprintf(body, sizeof body, "GNRMC,%s,A,%s,%s,%.3f,%s,%s,,,A", nmea_time(e, false).c_str(),
                 nmea_angle(e.lat, false).c_str(), nmea_angle(e.lon, true).c_str(),
                 e.speed_ms * kKnotsPerMs, format_course(e).c_str(), nmea_time(e, true).c_str());
    }
    return nmea_sentence(body);
}

std::string nmea_gga(const Epoch &e) {
    char body[128];
    if (!e.fix) {
        snprintf(body, sizeof body, "GNGGA,%s,,,,,0,00,99.99,,,,,,", nmea_time(e, false).c_str());
    } else {
        snprintf(body, sizeof body, "GNGGA,%s,%s,%s,1,09,0.94,406.2,M,47.4,M,,",
                 nmea_time(e, false).c_str(), nmea_angle(e.lat, false).c_str(),
                 nmea_angle(e.lon, true).c_str());
    }
    return nmea_sentence(body);
}

std::string nmea_vtg(const Epoch &e) {
    char body[96];
    if (!e.fix) {
        snprintf(body, sizeof body, "GNVTG,,T,,M,,N,,K,N");
    } else {
        snprintf(body, sizeof body, "GNVTG,%s,T,,M,%.3f,N,%.3f,K,A", format_course(e).c_str(),
                 e.speed_ms * kKnotsPerMs, e.speed_ms * 3.6);
    }
    return nmea_sentence(body);
}

// One GSA per constellation, twelve satellite slots each.
template <size_t N> std::string nmea_gsa(const Epoch &e, const Satellite (&sats)[N]) {
    std::string body = e.fix ? "GNGSA,A,3," : "GNGSA,A,1,";
    for (size_t i = 0; i < 12; ++i) {
        if (e.fix && i < N) {
            char prn[8];
            snprintf(prn, sizeof prn, "%02d", sats[i].prn);
            body += prn;
        }
        body += ',';
    }
    body += e.fix ? "1.62,0.94,1.32" : "99.99,99.99,99.99";
    return nmea_sentence(body);
}

// The satellites stay in view without a fix; they are just not tracked (no SNR).
template <size_t N>
std::string nmea_gsv(const Epoch &e, const char *talker, const Satellite (&sats)[N]) {
    std::string out;
    size_t total = (N + 3) / 4;
    for (size_t n = 0; n < total; ++n) {
        char body[128];
        int len = snprintf(body, sizeof body, "%sGSV,%zu,%zu,%02zu", talker, total, n + 1, N);
        for (size_t i = n * 4; i < N && i < n * 4 + 4; ++i) {
            const Satellite &s = sats[i];
            char snr[8] = "";
            if (e.fix) {
                snprintf(snr, sizeof snr, "%02d", s.snr);
            }
            len += snprintf(body + len, sizeof body - len, ",%02d,%02d,%03d,%s", s.prn, s.elevation,
                            s.azimuth, snr);
        }
        out += nmea_sentence(body);
    }
    return out;
}

// The epoch's sentences in the receiver's order, keeping by rank what fits in
// budget bytes: RMC always, then GGA, VTG, GSA, GPS and GLONASS GSV, each group
// whole or not at all, and nothing after the first group that does not fit.
std::string epoch_text(const Epoch &e, size_t budget) {
    struct Part {
        int rank;
        std::string text;
    };
    Part parts[] = {{0, nmea_rmc(e)},
                    {2, nmea_vtg(e)},
                    {1, nmea_gga(e)},
                    {3, nmea_gsa(e, kGps) + nmea_gsa(e, kGlonass)},
                    {4, nmea_gsv(e, "GP", kGps)},
                    {5, nmea_gsv(e, "GL", kGlonass)}};
    bool keep[std::size(parts)] = {};
    size_t used = 0;
    for (int rank = 0; rank < static_cast<int>(std::size(parts)); ++rank) {
        size_t i = 0;
        while (parts[i].rank != rank) {
            ++i;
        }
        if (rank > 0 && used + parts[i].text.size() > budget) {
            break;
        }
        keep[i] = true;
        used += parts[i].text.size();
    }
    std::string out;
    for (size_t i = 0; i < std::size(parts); ++i) {
        if (keep[i]) {
            out += parts[i].text;
        }
    }
    return out;
}

// ---------------------------------------------------------------- board pins

constexpr int kPins = 64;
constexpr int kModeInput = 0, kModeOutput = 1, kModePwm = 2;

struct Pin {
    int mode = kModeInput;
    int level = -1; // -1: never written
    long duty = 0;
    long range = 0; // 0: never written
};

struct Board {
    Pin pins[kPins];
};

// Applies one trace line (board/trace.h), with or without its line end; false
// when it is not one.
bool trace_apply(Board &board, std::string_view line) {
    if (line.ends_with('\n')) {
        line.remove_suffix(1);
    }
    TraceLine t;
    if (!parse_trace_line(line, t) || t.pin >= kPins) {
        return false;
    }
    Pin &p = board.pins[t.pin];
    if (t.kind == "mode") {
        p.mode = t.text == "output" ? kModeOutput : t.text == "pwm" ? kModePwm : kModeInput;
    } else if (t.kind == "level") {
        p.level = t.value != 0 ? 1 : 0;
    } else if (t.kind == "pwm") {
        p.duty = static_cast<long>(t.value);
    } else if (t.kind == "range") {
        p.range = static_cast<long>(t.value);
    }
    return true;
}

constexpr long kDefaultRange = kPwmRange;

// The motors' pins index the board above.
static_assert(
    [] {
        for (const MotorPins &m : kMotorPins) {
            for (int pin : {m.pwm, m.dir1, m.dir2}) {
                if (pin < 0 || pin >= kPins) {
                    return false;
                }
            }
        }
        return true;
    }(),
    "a motor's pin beyond the simulated board's");

// Thrust in [-1, 1] of a motor wired as boat.h says: forward when its
// direction pins stand as they do ahead, back when they stand the other way
// round, nothing for any other pair of levels.
double motor_thrust(const Board &board, const MotorPins &motor) {
    const Pin &pwm = board.pins[motor.pwm];
    int level1 = board.pins[motor.dir1].level;
    int level2 = board.pins[motor.dir2].level;
    int ahead1 = motor.dir1_ahead != 0 ? 1 : 0;
    double sign = level1 == ahead1 && level2 == 1 - ahead1   ? 1.0
                  : level1 == 1 - ahead1 && level2 == ahead1 ? -1.0
                                                             : 0.0;
    if (sign == 0.0 || pwm.mode != kModePwm) {
        return 0.0;
    }
    long range = pwm.range > 0 ? pwm.range : kDefaultRange;
    double share = static_cast<double>(pwm.duty) / static_cast<double>(range);
    return sign * std::fmin(1.0, std::fmax(0.0, share));
}

double left_thrust(const Board &b) {
    return motor_thrust(b, kMotorPins[kLeftMotor]);
}
double right_thrust(const Board &b) {
    return motor_thrust(b, kMotorPins[kRightMotor]);
}

// ---------------------------------------------------------------- physics

constexpr double kMaxSpeedMs = 2.0;
constexpr double kMaxTurnDegS = 30.0;
constexpr double kSpeedTau = 1.5;
constexpr double kTurnTau = 1.0;
constexpr double kMetresPerDegree = 6371000.0 * std::numbers::pi / 180.0;

struct Boat {
    double lat = 47.3769, lon = 8.5417;
    double heading = 0; // degrees clockwise from north
    double speed = 0;   // m/s along the heading, negative going astern
    double turn = 0;    // degrees per second, positive clockwise
};

void boat_step(Boat &boat, double left, double right, double dt) {
    boat.speed +=
        ((left + right) / 2.0 * kMaxSpeedMs - boat.speed) * (1.0 - std::exp(-dt / kSpeedTau));
    boat.turn += ((left - right) * kMaxTurnDegS - boat.turn) * (1.0 - std::exp(-dt / kTurnTau));
    boat.heading = std::fmod(boat.heading + boat.turn * dt, 360.0);
    if (boat.heading < 0) {
        boat.heading += 360.0;
    }
    double rad = boat.heading * std::numbers::pi / 180.0;
    double north = boat.speed * std::cos(rad) * dt;
    double east = boat.speed * std::sin(rad) * dt;
    boat.lat = std::fmax(-89.9, std::fmin(89.9, boat.lat + north / kMetresPerDegree));
    boat.lon += east / (kMetresPerDegree * std::cos(boat.lat * std::numbers::pi / 180.0));
    if (boat.lon >= 180.0) {
        boat.lon -= 360.0;
    } else if (boat.lon < -180.0) {
        boat.lon += 360.0;
    }
}

// Over ground a boat going astern moves opposite to its heading.
void boat_motion(const Boat &boat, double &speed_ms, double &course) {
    speed_ms = std::fabs(boat.speed);
    course = boat.speed < 0 ? std::fmod(boat.heading + 180.0, 360.0) : boat.heading;
}

volatile sig_atomic_t g_stop = 0;

void on_signal(int) {
    g_stop = 1;
}

struct Options {
    std::string link;
    std::string trace;
    int rate = 1;
    double lat = 47.3769, lon = 8.5417;
    double nofix = 0;
    double heading = 0;
};

void usage(FILE *out) {
    fputs("usage: boat-sim [--link PATH] [--rate HZ] [--start LAT,LON] [--heading DEG]\n"
          "                [--nofix SECONDS] [--trace PATH]\n"
          "Plays a GNSS receiver on a pseudo-terminal (its path is the first line printed)\n"
          "and moves a simulated boat by the motors in the simulated board's trace: run\n"
          "the controller with BOAT_BOARD=sim and BOAT_SIM_TRACE set to the same PATH.\n"
          "  --link PATH      symlink PATH to the terminal while running\n"
          "  --rate HZ        epochs per second, 1 to 10 (default 1)\n"
          "  --start LAT,LON  start position in decimal degrees (default 47.3769,8.5417)\n"
          "  --heading DEG    start heading, degrees clockwise from north (default 0)\n"
          "  --nofix SECONDS  time without a fix at start (default 0)\n"
          "  --trace PATH     board trace to follow (default $BOAT_SIM_TRACE)\n",
          out);
}

bool parse_number(const char *text, double &out) {
    char *end = nullptr;
    errno = 0;
    out = strtod(text, &end);
    return end != text && *end == '\0' && errno == 0 && std::isfinite(out);
}

// One option's value into o; false when it is not one.
bool take_option(const std::string &name, const std::string &value, Options &o) {
    double n = 0;
    if (name == "--link") {
        o.link = value;
        return !value.empty();
    }
    if (name == "--trace") {
        o.trace = value;
        return true;
    }
    if (name == "--rate") {
        bool ok = parse_number(value.c_str(), n) && n >= 1 && n <= 10 && n == std::floor(n);
        o.rate = static_cast<int>(n);
        return ok;
    }
    if (name == "--nofix") {
        bool ok = parse_number(value.c_str(), n) && n >= 0 && n <= 1e8;
        o.nofix = n;
        return ok;
    }
    if (name == "--heading") {
        bool ok = parse_number(value.c_str(), n);
        o.heading = std::fmod(std::fmod(n, 360.0) + 360.0, 360.0);
        return ok;
    }
    // --start
    size_t comma = value.find(',');
    double lat = 0, lon = 0;
    bool ok = comma != std::string::npos && parse_number(value.substr(0, comma).c_str(), lat) &&
              parse_number(value.substr(comma + 1).c_str(), lon) && std::fabs(lat) <= 89.9 &&
              std::fabs(lon) <= 180.0;
    o.lat = lat;
    o.lon = lon;
    return ok;
}

// Returns -1 to run, otherwise the exit status.
int parse_options(int argc, char **argv, Options &o) {
    const char *env = getenv("BOAT_SIM_TRACE");
    o.trace = env != nullptr ? env : "";
    static const struct option kOptions[] = {
        {"help", no_argument, nullptr, 'h'},      {"link", required_argument, nullptr, 1},
        {"trace", required_argument, nullptr, 1}, {"rate", required_argument, nullptr, 1},
        {"nofix", required_argument, nullptr, 1}, {"heading", required_argument, nullptr, 1},
        {"start", required_argument, nullptr, 1}, {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    optind = 1;
    // "+": a word is no option either; ":": a missing value is told apart.
    while (optind < argc) {
        const char *arg = argv[optind];
        std::string name = options_Name(arg);
        bool whole = options_Whole(arg, kOptions, "h");
        // NOLINTNEXTLINE(concurrency-mt-unsafe): boat-sim has one thread.
        int code = whole ? getopt_long(argc, argv, "+:h", kOptions, nullptr) : '?';
        if (code == 'h') {
            usage(stdout);
            return 0;
        }
        if (code == ':') {
            fprintf(stderr, "boat-sim: %s needs a value\n", name.c_str());
            return 2;
        }
        if (code != 1) {
            fprintf(stderr, "boat-sim: unknown option %s\n", name.c_str());
            usage(stderr);
            return 2;
        }
        if (!take_option(name, optarg, o)) {
            fprintf(stderr, "boat-sim: bad value for %s: %s\n", name.c_str(), optarg);
            return 2;
        }
    }
    return -1;
}

// ---------------------------------------------------------------- trace file

// Follows the trace like tail -f. A file that appears, is replaced or is
// rewritten holds a new board history, so the pins start from power-on again.
// Truncation shows as a file shorter than what was read, or, when it has grown
// back already, as a last line read that is no longer there.
struct TraceFollower {
    std::string path;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t offset = 0;    // read up to here
    std::string partial; // a line still without its end
    std::string last;    // the last whole line read, with its '\n'
    off_t last_at = 0;   // where it starts
};

bool trace_rewritten(const TraceFollower &t) {
    struct stat st;
    if (fstat(t.fd, &st) == 0 && st.st_size < t.offset) {
        return true;
    }
    std::string now(t.last.size(), '\0');
    return !t.last.empty() &&
           (pread(t.fd, now.data(), now.size(), t.last_at) != static_cast<ssize_t>(now.size()) ||
            now != t.last);
}

void trace_restart(TraceFollower &t, Board &board, const char *why) {
    t.offset = 0;
    t.partial.clear();
    t.last.clear();
    board = Board{};
    printf("boat-sim: trace %s %s\n", t.path.c_str(), why);
}

void trace_poll(TraceFollower &t, Board &board) {
    if (t.path.empty()) {
        return;
    }
    struct stat st;
    if (t.fd < 0) {
        t.fd = open(t.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (t.fd < 0 || fstat(t.fd, &st) != 0) {
            return;
        }
        t.dev = st.st_dev;
        t.ino = st.st_ino;
        trace_restart(t, board, "opened");
    }
    if (trace_rewritten(t)) {
        trace_restart(t, board, "rewritten");
    }
    char buf[4096];
    ssize_t n;
    while ((n = pread(t.fd, buf, sizeof buf, t.offset)) > 0) {
        t.offset += n;
        t.partial.append(buf, static_cast<size_t>(n));
        off_t partial_at = t.offset - static_cast<off_t>(t.partial.size());
        size_t start = 0, nl;
        while ((nl = t.partial.find('\n', start)) != std::string::npos) {
            t.last = t.partial.substr(start, nl + 1 - start);
            t.last_at = partial_at + static_cast<off_t>(start);
            trace_apply(board, t.last);
            start = nl + 1;
        }
        t.partial.erase(0, start);
    }
    // Everything the old file held is read; a new one at the path is picked up next time.
    if (stat(t.path.c_str(), &st) != 0 || st.st_dev != t.dev || st.st_ino != t.ino) {
        close(t.fd);
        t.fd = -1;
    }
}

// ---------------------------------------------------------------- the line

constexpr int64_t kNsPerByte = 1000000000LL / 960; // 9600 baud, 10 bits a byte
constexpr size_t kChunk = 16;
// What the slave's line discipline holds before a real port would overrun.
constexpr int kRxQueue = 4000;

struct Wire {
    int master = -1;
    int slave = -1;
    std::string out;
    size_t sent = 0;
    int64_t free_at = 0; // monotonic ns when the UART has shifted out the last chunk
};

size_t wire_pending(const Wire &w) {
    return w.out.size() - w.sent;
}

// Sends the next chunk; bytes the reader has no room for are lost, as on a UART.
void wire_send(Wire &w, int64_t now) {
    size_t n = std::min(kChunk, wire_pending(w));
    int queued = 0;
    if (ioctl(w.slave, TIOCINQ, &queued) != 0 || queued + static_cast<int>(n) <= kRxQueue) {
        if (write(w.master, w.out.data() + w.sent, n) < 0) {
            // EAGAIN: the terminal is full; the receiver does not wait either.
        }
    }
    w.sent += n;
    if (w.sent == w.out.size()) {
        w.out.clear();
        w.sent = 0;
    }
    w.free_at = std::max(w.free_at, now) + static_cast<int64_t>(n) * kNsPerByte;
}

// Whatever the terminal echoes or the controller writes back is read and dropped,
// so it can never fill up and stall the line.
void wire_drain(Wire &w) {
    char buf[256];
    while (read(w.master, buf, sizeof buf) > 0) {
    }
}

bool make_link(const std::string &path, const char *target) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            fprintf(stderr, "boat-sim: %s exists and is not a symlink\n", path.c_str());
            return false;
        }
        unlink(path.c_str()); // left behind by an earlier run
    }
    if (symlink(target, path.c_str()) != 0) {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): boat-sim has one thread.
        fprintf(stderr, "boat-sim: cannot link %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

// Removes the link only while it is still ours.
void remove_link(const std::string &path, const char *target) {
    char buf[PATH_MAX];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    if (n >= 0) {
        buf[n] = '\0';
        if (strcmp(buf, target) == 0) {
            unlink(path.c_str());
        }
    }
}

int run(const Options &o, Wire &wire) {
    Board board;
    Boat boat;
    boat.lat = o.lat;
    boat.lon = o.lon;
    boat.heading = o.heading;
    TraceFollower trace;
    trace.path = o.trace;

    constexpr int64_t kStepNs = 50000000; // physics and trace at 20 Hz
    const int64_t start = now_ns(CLOCK_MONOTONIC);
    const int64_t fix_at = start + static_cast<int64_t>(o.nofix * 1e9);
    int64_t last_step = start;
    int64_t next_step = start;
    double was_left = 0, was_right = 0;

    // Epochs fall on whole fractions of the UTC second, as a receiver's do:
    // epoch epoch_i (1..rate) of second epoch_sec.
    int64_t epoch_sec = 0;
    int epoch_i = 0;
    auto aim_after = [&](int64_t rt) {
        epoch_sec = rt / 1000000000LL;
        epoch_i = static_cast<int>((rt % 1000000000LL) * o.rate / 1000000000LL) + 1;
    };
    auto epoch_ns = [&] {
        return epoch_sec * 1000000000LL + (epoch_i * 1000000000LL + o.rate - 1) / o.rate;
    };
    aim_after(now_ns(CLOCK_REALTIME));

    while (!g_stop) {
        int64_t now = now_ns(CLOCK_MONOTONIC);
        if (now >= next_step) {
            trace_poll(trace, board);
            double left = left_thrust(board), right = right_thrust(board);
            if (left != was_left || right != was_right) {
                printf("boat-sim: thrust left %.2f right %.2f\n", left, right);
                was_left = left;
                was_right = right;
            }
            boat_step(boat, left, right, std::min(0.2, static_cast<double>(now - last_step) / 1e9));
            last_step = now;
            next_step = std::max(next_step + kStepNs, now);
        }

        int64_t rt = now_ns(CLOCK_REALTIME);
        if (epoch_ns() - rt > 1000000000LL / o.rate + kStepNs) {
            aim_after(rt); // the clock was stepped back: go on from the new time
        }
        if (rt >= epoch_ns()) {
            Epoch e;
            e.utc = static_cast<time_t>(epoch_sec);
            e.centis = (epoch_i * 100 + o.rate / 2) / o.rate % 100;
            if (epoch_i == o.rate) {
                e.utc += 1;
            }
            e.fix = now >= fix_at;
            e.lat = boat.lat;
            e.lon = boat.lon;
            boat_motion(boat, e.speed_ms, e.course);
            size_t budget = 960 / static_cast<size_t>(o.rate);
            budget = budget > wire_pending(wire) ? budget - wire_pending(wire) : 0;
            wire.out += epoch_text(e, budget);
            aim_after(rt); // late, or the clock stepped forward: skip what was missed
        }

        if (wire_pending(wire) > 0 && now >= wire.free_at) {
            wire_send(wire, now);
        }
        wire_drain(wire);

        int64_t wake = std::min(next_step, now + std::max<int64_t>(0, epoch_ns() - rt));
        if (wire_pending(wire) > 0) {
            wake = std::min(wake, wire.free_at);
        }
        if (wake > now) {
            struct timespec ts = {static_cast<time_t>(wake / 1000000000LL),
                                  static_cast<long>(wake % 1000000000LL)};
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr); // EINTR: check g_stop
        }
    }
    if (trace.fd >= 0) {
        close(trace.fd);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    int rc = parse_options(argc, argv, o);
    if (rc >= 0) {
        return rc;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);

    Wire wire;
    char name[PATH_MAX];
    if (openpty(&wire.master, &wire.slave, name, nullptr, nullptr) != 0) {
        perror("boat-sim: openpty");
        return 1;
    }
    // Our own slave descriptor keeps the terminal from hanging up whenever the
    // controller closes its end. Raw mode: the line carries the receiver's bytes
    // unchanged, and nothing is echoed back.
    struct termios tio;
    if (tcgetattr(wire.slave, &tio) == 0) {
        cfmakeraw(&tio);
        cfsetspeed(&tio, B9600);
        tcsetattr(wire.slave, TCSANOW, &tio);
    }
    fcntl(wire.master, F_SETFL, fcntl(wire.master, F_GETFL) | O_NONBLOCK);
    fcntl(wire.master, F_SETFD, FD_CLOEXEC);
    fcntl(wire.slave, F_SETFD, FD_CLOEXEC);

    if (!o.link.empty() && !make_link(o.link, name)) {
        return 1;
    }

    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    printf("%s\n", name);
    if (!o.link.empty()) {
        printf("boat-sim: %s -> %s\n", o.link.c_str(), name);
    }
    printf("boat-sim: %d Hz from %.6f,%.6f heading %.1f, no fix for %.1f s, trace %s\n", o.rate,
           o.lat, o.lon, o.heading, o.nofix, o.trace.empty() ? "(none)" : o.trace.c_str());

    rc = run(o, wire);

    if (!o.link.empty()) {
        remove_link(o.link, name);
    }
    close(wire.master);
    close(wire.slave);
    printf("boat-sim: stopped\n");
    return rc;
}
