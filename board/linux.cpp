// Linux board: digital pins through the GPIO character device (libgpiod, the
// 1.6 API of Debian 12 or the 2.x API, chosen when the build is configured),
// the two PWM pins through the kernel's PWM class in sysfs. The pin map
// (board/pinmap.cpp) says which chip and line, or PWM chip and channel, each
// controller pin is; chips and PWM chips may be named by what survives a
// kernel update (a chip's label, a line's name, a PWM chip's device).
//
// Everything is set up by wiringPiSetup and the PWM set-up calls before any
// other thread exists. After that the per-pin state is atomics only: the
// keepers call pwmWrite every millisecond, and a crash-signal handler may
// call pwmWrite or linux_pwm_off at any moment, so those paths take no lock,
// allocate nothing and make no call that is not async-signal-safe (pwrite and
// pread on descriptors opened at set-up, write to standard error, clock_gettime).
//
// A duty of 0 must mean no power. The kernel applies every attribute write
// as a whole new state and refuses one whose period is 0 or whose duty
// exceeds its period; a channel may come up with any polarity (Rockchip reads
// "inversed" from a clear duty-positive bit, a Pi keeps it across export).
// On an inversed channel duty 0 is full power, and disabling it leaves the
// pin at its idle level, which may be high: such a channel that is enabled
// cannot be made normal without power on the way, so it is left enabled at
// duty = period (no output) and refused.
//
// Polarity can also change later, under a running controller: anything that
// disables the channel may write "inversed" and enable it again, and then the
// idle keeper's 0 is full power. So the channel's polarity is read again
// (pread on a descriptor kept open) once a second: at the idle keeper's beat,
// on the driving keeper's first write after a second, and at the stops. One
// that reads anything but "normal" is put where it gives no output and is
// never driven again.
#include "backends.h"
#include "board.h"
#include "clock.h"
#include "decimal.h"
#include "pinmap.h"
#include "wiringPi.h"

#include <gpiod.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *kConsumer = "boat-controller";
constexpr int kMaxChips = 16;
constexpr int kMaxGpioPins = 128;
constexpr int kMaxPwmPins = 8;
constexpr int kMaxExpected = 16;
constexpr int kMaxRequests = kMaxGpioPins;
// A duty written that is no value at all: the next pwmWrite writes whatever it has.
constexpr int64_t kDutyUnknown = -1;
// How long a duty written is taken as still in force. Something else may
// write the channel (a script, a second controller); past this the next
// pwmWrite of the same value writes it again, and an idle keeper's beat
// (once a second) puts 0 back.
constexpr int64_t kTrustNs = 500000000LL;
// How often a driving keeper's write also reads the channel's polarity back.
constexpr int64_t kLookNs = 1000000000LL;

struct Chip {
    std::string name;
    std::string path;
    std::string label;
    MapPlace at;
    void *handle = nullptr;
    unsigned num_lines = 0;
};

struct GpioPin {
    int pin = -1;
    int chip = -1; // index into chips
    unsigned offset = 0;
    MapPlace at;
    int request = -1;     // index into requests once the pin is an output
    int slot = 0;         // its place in that request
    bool refused = false; // its request failed, said once
};

// One line request: a single pin, or both direction pins of a motor, which
// then change together in one call.
struct Request {
    int chip = -1;
    int count = 0;
    unsigned offsets[2] = {0, 0};
    int pins[2] = {-1, -1};
    int values[2] = {0, 0};
    // The 2.x line request, or the 1.6 line bulk.
    std::atomic<void *> handle{nullptr};
};

enum PwmState { kPwmUnset, kPwmUp, kPwmRefused };

struct PwmPin {
    int pin = -1;
    MapPlace at;
    std::string given; // as the map names the chip
    std::string chip_dir;
    std::string channel_dir;
    unsigned channel = 0;
    std::string who; // "FILE:LINE: pin N (channel K of DIR)", for the lines said at run time
    std::atomic<int> duty_fd{-1};
    std::atomic<int> enable_fd{-1};
    std::atomic<int> polarity_fd{-1}; // read only, like period_fd: looked at while running
    std::atomic<int> period_fd{-1};
    std::atomic<int64_t> period_ns{0}; // the period set at bring-up
    std::atomic<int64_t> looked_at{0}; // when the polarity was last read back
    std::atomic<int> divisor{0};
    std::atomic<int64_t> range{0};
    std::atomic<int64_t> step_ns{0}; // one step of the range, 0 until the channel is up
    std::atomic<int64_t> written{kDutyUnknown};
    std::atomic<int64_t> written_at{0};
    // The duty that gives no output (0, or the period on a channel left
    // inversed), -1 while unknown; and whether disabling is safe (normal polarity).
    std::atomic<int64_t> off_duty{-1};
    std::atomic<bool> normal{false};
    std::atomic<int> state{kPwmUnset};
};

struct Expected {
    int pin;
    int mode;
    const char *role;
};

std::string map_path = "/etc/boat-controller/pins.conf";
PinMap pin_map;
Chip chips[kMaxChips];
int chip_count;
GpioPin gpio_pins[kMaxGpioPins];
int gpio_count;
Request requests[kMaxRequests];
int request_count;
PwmPin pwm_pins[kMaxPwmPins];
int pwm_count;
Expected expected[kMaxExpected];
int expected_count;
// Direction pins that change together, one pair per motor; pair_count of them.
constexpr int kMaxPairs = kMaxExpected / 2;
int pairs[kMaxPairs][2];
int pair_count;

std::atomic<int> write_errors{0};
std::atomic<int> last_error_pin{-1};
std::atomic<int> last_error_errno{0};

// ---- libgpiod, in the API this build was configured for ---------------------

struct LineInfo {
    std::string name;
    std::string consumer;
    bool used = false;
};

#if BOAT_GPIOD_V2

void *chip_open(const char *path, unsigned *num_lines, std::string *label) {
    gpiod_chip *chip = gpiod_chip_open(path);
    if (chip == nullptr) {
        return nullptr;
    }
    gpiod_chip_info *info = gpiod_chip_get_info(chip);
    if (info == nullptr) {
        int err = errno;
        gpiod_chip_close(chip);
        errno = err;
        return nullptr;
    }
    *num_lines = static_cast<unsigned>(gpiod_chip_info_get_num_lines(info));
    const char *text = gpiod_chip_info_get_label(info);
    *label = text != nullptr ? text : "";
    gpiod_chip_info_free(info);
    return chip;
}

void chip_close(void *chip) {
    gpiod_chip_close(static_cast<gpiod_chip *>(chip));
}

bool line_info(void *chip, unsigned offset, LineInfo &out) {
    gpiod_line_info *info = gpiod_chip_get_line_info(static_cast<gpiod_chip *>(chip), offset);
    if (info == nullptr) {
        return false;
    }
    const char *name = gpiod_line_info_get_name(info);
    const char *consumer = gpiod_line_info_get_consumer(info);
    out.name = name != nullptr ? name : "";
    out.consumer = consumer != nullptr ? consumer : "";
    out.used = gpiod_line_info_is_used(info);
    gpiod_line_info_free(info);
    return true;
}

int find_line(void *chip, const char *name) {
    return gpiod_chip_get_line_offset_from_name(static_cast<gpiod_chip *>(chip), name);
}

void *lines_request_output(void *chip, const unsigned *offsets, int count) {
    gpiod_line_settings *settings = gpiod_line_settings_new();
    gpiod_line_config *line_config = gpiod_line_config_new();
    gpiod_request_config *request_config = gpiod_request_config_new();
    gpiod_line_request *request = nullptr;
    if (settings != nullptr && line_config != nullptr && request_config != nullptr &&
        gpiod_line_settings_set_direction(settings, GPIOD_LINE_DIRECTION_OUTPUT) == 0 &&
        gpiod_line_settings_set_output_value(settings, GPIOD_LINE_VALUE_INACTIVE) == 0 &&
        gpiod_line_config_add_line_settings(line_config, offsets, static_cast<size_t>(count),
                                            settings) == 0) {
        gpiod_request_config_set_consumer(request_config, kConsumer);
        request =
            gpiod_chip_request_lines(static_cast<gpiod_chip *>(chip), request_config, line_config);
    }
    int err = errno;
    gpiod_request_config_free(request_config);
    gpiod_line_config_free(line_config);
    gpiod_line_settings_free(settings);
    errno = err;
    return request;
}

// Every line of the request at once, in one call.
int lines_set(void *held, const unsigned *offsets, const int *values, int count) {
    gpiod_line_value v[2];
    for (int i = 0; i < count; i++) {
        v[i] = values[i] != LOW ? GPIOD_LINE_VALUE_ACTIVE : GPIOD_LINE_VALUE_INACTIVE;
    }
    return gpiod_line_request_set_values_subset(static_cast<gpiod_line_request *>(held),
                                                static_cast<size_t>(count), offsets, v);
}

void lines_release(void *held) {
    gpiod_line_request_release(static_cast<gpiod_line_request *>(held));
}

#else // the 1.6 API

void *chip_open(const char *path, unsigned *num_lines, std::string *label) {
    gpiod_chip *chip = gpiod_chip_open(path);
    if (chip != nullptr) {
        *num_lines = gpiod_chip_num_lines(chip);
        const char *text = gpiod_chip_label(chip);
        *label = text != nullptr ? text : "";
    }
    return chip;
}

void chip_close(void *chip) {
    gpiod_chip_close(static_cast<gpiod_chip *>(chip));
}

bool line_info(void *chip, unsigned offset, LineInfo &out) {
    // Fetched afresh from the kernel by the call.
    gpiod_line *line = gpiod_chip_get_line(static_cast<gpiod_chip *>(chip), offset);
    if (line == nullptr) {
        return false;
    }
    const char *name = gpiod_line_name(line);
    const char *consumer = gpiod_line_consumer(line);
    out.name = name != nullptr ? name : "";
    out.consumer = consumer != nullptr ? consumer : "";
    out.used = gpiod_line_is_used(line);
    return true;
}

int find_line(void *chip, const char *name) {
    gpiod_line *line = gpiod_chip_find_line(static_cast<gpiod_chip *>(chip), name);
    return line != nullptr ? static_cast<int>(gpiod_line_offset(line)) : -1;
}

void *lines_request_output(void *chip, const unsigned *offsets, int count) {
    auto *bulk = new gpiod_line_bulk;
    gpiod_line_bulk_init(bulk);
    int defaults[2] = {0, 0};
    unsigned wanted[2] = {offsets[0], count > 1 ? offsets[1] : 0};
    if (gpiod_chip_get_lines(static_cast<gpiod_chip *>(chip), wanted, static_cast<unsigned>(count),
                             bulk) != 0 ||
        gpiod_line_request_bulk_output(bulk, kConsumer, defaults) != 0) {
        int err = errno;
        delete bulk;
        errno = err;
        return nullptr;
    }
    return bulk;
}

// Every line of the request at once, in the order requested: 1.6 hands the
// values to the kernel by position, and a single line's set on a request of
// two would drive the other line low.
int lines_set(void *held, const unsigned *, const int *values, int count) {
    int v[2];
    for (int i = 0; i < count; i++) {
        v[i] = values[i] != LOW ? 1 : 0;
    }
    return gpiod_line_set_value_bulk(static_cast<gpiod_line_bulk *>(held), v);
}

void lines_release(void *held) {
    auto *bulk = static_cast<gpiod_line_bulk *>(held);
    gpiod_line_release_bulk(bulk);
    delete bulk;
}

#endif

// ---- small file helpers ------------------------------------------------------

// NOLINTBEGIN(concurrency-mt-unsafe): set-up runs before any other thread exists.

bool read_small_file(const std::string &path, std::string &out) {
    int f = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (f < 0) {
        return false;
    }
    char buf[128];
    ssize_t n = read(f, buf, sizeof buf - 1);
    int err = errno;
    close(f);
    if (n < 0) {
        errno = err;
        return false;
    }
    out.assign(buf, static_cast<size_t>(n));
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
        out.pop_back();
    }
    return true;
}

bool write_file(const std::string &path, const std::string &text) {
    int f = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (f < 0) {
        return false;
    }
    ssize_t n = write(f, text.data(), text.size());
    int err = errno;
    close(f);
    errno = err;
    return n == static_cast<ssize_t>(text.size());
}

std::string basename_of(const std::string &path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The gpiochipN entries of a directory, in order of N.
std::vector<std::string> entries_named(const std::string &dir, const char *prefix) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        // One thread and one directory stream: readdir_r, deprecated, adds nothing.
        // cppcheck-suppress readdirCalled
        while (dirent *e = readdir(d)) {
            if (strncmp(e->d_name, prefix, strlen(prefix)) == 0) {
                names.emplace_back(e->d_name);
            }
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end(), [&](const std::string &a, const std::string &b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return names;
}

bool is_numbered(const std::string &name, const char *prefix) {
    size_t n = strlen(prefix);
    if (name.size() <= n || name.compare(0, n, prefix) != 0) {
        return false;
    }
    for (size_t i = n; i < name.size(); i++) {
        if (name[i] < '0' || name[i] > '9') {
            return false;
        }
    }
    return true;
}

std::string errno_text(int err) {
    return strerror(err);
}

// ---- GPIO chips and lines ------------------------------------------------------

// A chip of the map: by its path, its gpiochipN name, or its label among the
// chips in gpio-dir. Numbers change with the probe order after a kernel
// update; labels do not.
bool open_chip(Chip &chip, const std::string &given) {
    std::string why;
    if (given.find('/') != std::string::npos || is_numbered(given, "gpiochip")) {
        chip.path = given.find('/') != std::string::npos ? given : pin_map.gpio_dir + "/" + given;
        chip.handle = chip_open(chip.path.c_str(), &chip.num_lines, &chip.label);
        if (chip.handle == nullptr) {
            pinmap_error(pin_map, chip.at,
                         "cannot open GPIO chip " + chip.path + ": " + errno_text(errno));
            return false;
        }
        return true;
    }
    std::string unreadable;
    for (const std::string &name : entries_named(pin_map.gpio_dir, "gpiochip")) {
        std::string path = pin_map.gpio_dir + "/" + name;
        unsigned lines = 0;
        std::string label;
        void *handle = chip_open(path.c_str(), &lines, &label);
        if (handle == nullptr) {
            if (unreadable.empty()) {
                unreadable = "; " + path + " could not be opened: " + errno_text(errno);
            }
            continue;
        }
        if (label != given) {
            chip_close(handle);
            continue;
        }
        if (chip.handle != nullptr) {
            chip_close(handle);
            std::string text = "two GPIO chips have the label '" + given + "': ";
            text += chip.path + " and " + path + "; name the chip by its path";
            pinmap_error(pin_map, chip.at, text);
            return false;
        }
        chip.handle = handle;
        chip.path = path;
        chip.num_lines = lines;
        chip.label = label;
    }
    if (chip.handle == nullptr) {
        pinmap_error(pin_map, chip.at,
                     "no GPIO chip labelled '" + given + "' in " + pin_map.gpio_dir +
                         " (gpiodetect lists the labels)" + unreadable);
        return false;
    }
    return true;
}

bool open_chips() {
    for (const MapChip &mc : pin_map.chips) {
        Chip &chip = chips[chip_count++];
        chip.name = mc.name;
        chip.at = mc.at;
        if (!open_chip(chip, mc.given)) {
            return false;
        }
    }
    for (const MapPin &mp : pin_map.pins) {
        if (mp.pwm) {
            continue;
        }
        GpioPin &g = gpio_pins[gpio_count++];
        g.pin = mp.pin;
        g.at = mp.at;
        for (int c = 0; c < chip_count; c++) {
            if (chips[c].name == mp.chip) {
                g.chip = c;
            }
        }
        if (g.chip < 0) {
            pinmap_error(pin_map, mp.at,
                         "unknown chip '" + mp.chip + "' (no 'chip " + mp.chip +
                             " /dev/gpiochipN' line)");
            return false;
        }
        const Chip &chip = chips[g.chip];
        if (mp.number < 0) {
            int offset = find_line(chip.handle, mp.which.c_str());
            if (offset < 0) {
                pinmap_error(pin_map, mp.at,
                             "no line named '" + mp.which + "' on " + chip.path + " (" +
                                 chip.label + "); gpioinfo lists the names");
                return false;
            }
            g.offset = static_cast<unsigned>(offset);
        } else {
            g.offset = static_cast<unsigned>(mp.number);
        }
        if (g.offset >= chip.num_lines) {
            pinmap_error(pin_map, mp.at,
                         "line " + std::to_string(g.offset) + " is out of range: " + chip.path +
                             " has " + std::to_string(chip.num_lines) + " lines (0 to " +
                             std::to_string(chip.num_lines - 1) + ")");
            return false;
        }
        // By name and by number two entries may still land on one line.
        for (int i = 0; i + 1 < gpio_count; i++) {
            if (gpio_pins[i].chip == g.chip && gpio_pins[i].offset == g.offset) {
                pinmap_error(pin_map, mp.at,
                             "line " + std::to_string(g.offset) + " of chip " + mp.chip +
                                 " is already pin " + std::to_string(gpio_pins[i].pin) + "'s (" +
                                 pinmap_where(pin_map, gpio_pins[i].at) + ")");
                return false;
            }
        }
    }
    return true;
}

// ---- PWM chips -------------------------------------------------------------------

// What a PWM chip's device is: the basename of its device link, and the
// device-tree path its of_node leads to (after devicetree/base), "" if none.
void pwm_device_of(const std::string &chip_dir, std::string &device, std::string &dt_path) {
    device.clear();
    dt_path.clear();
    char target[PATH_MAX];
    ssize_t n = readlink((chip_dir + "/device").c_str(), target, sizeof target - 1);
    if (n > 0) {
        target[n] = '\0';
        device = basename_of(target);
    }
    char *real = realpath((chip_dir + "/device/of_node").c_str(), nullptr);
    if (real != nullptr) {
        std::string r = real;
        free(real);
        size_t at = r.find("/devicetree/base");
        if (at != std::string::npos) {
            dt_path = r.substr(at + strlen("/devicetree/base"));
            if (dt_path.empty()) {
                dt_path = "/";
            }
        }
    }
}

// pwmchipN as the map names it: pwmchipN itself, its device, or its
// device-tree path. N is the chip's base and changes with the probe order.
bool find_pwm_chip(const MapPin &mp, std::string &chip_dir) {
    if (is_numbered(mp.chip, "pwmchip")) {
        chip_dir = pin_map.pwm_root + "/" + mp.chip;
        return true;
    }
    std::string found;
    for (const std::string &name : entries_named(pin_map.pwm_root, "pwmchip")) {
        std::string dir = pin_map.pwm_root + "/" + name;
        std::string device;
        std::string dt_path;
        pwm_device_of(dir, device, dt_path);
        if (device == mp.chip || (!dt_path.empty() && dt_path == mp.chip)) {
            if (!found.empty()) {
                std::string text = "two PWM chips are '" + mp.chip + "': ";
                text += found;
                text += " and " + dir;
                pinmap_error(pin_map, mp.at, text);
                return false;
            }
            found = dir;
        }
    }
    if (found.empty()) {
        pinmap_error(pin_map, mp.at,
                     "no PWM chip of device '" + mp.chip + "' in " + pin_map.pwm_root + " (ls -l " +
                         pin_map.pwm_root + "/*/device shows them; is its overlay loaded?)");
        return false;
    }
    chip_dir = found;
    return true;
}

std::string pwm_name(const PwmPin &p) {
    return "pin " + std::to_string(p.pin) + " (channel " + std::to_string(p.channel) + " of " +
           p.chip_dir + ")";
}

void pwm_error(const PwmPin &p, const std::string &text) {
    pinmap_error(pin_map, p.at, pwm_name(p) + ": " + text);
}

// Exports the channel when the kernel has not yet, then opens its duty and
// enable files. After an export udev may take a moment to hand the new files
// to the service's group, hence the wait. An export refused with EBUSY while
// no pwmK/ is there means a kernel driver holds the channel: said at once.
bool open_pwm(PwmPin &p) {
    const MapPin &mp = *pinmap_pin(pin_map, p.pin);
    if (!find_pwm_chip(mp, p.chip_dir)) {
        return false;
    }
    struct stat st;
    if (stat(p.chip_dir.c_str(), &st) != 0) {
        pinmap_error(pin_map, p.at, "no PWM chip " + p.chip_dir + ": " + errno_text(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        pinmap_error(pin_map, p.at, "no PWM chip " + p.chip_dir + ": not a directory");
        return false;
    }
    std::string npwm;
    int64_t channels = 0;
    if (!read_small_file(p.chip_dir + "/npwm", npwm) || !pinmap_number(npwm, 0, 65536, channels)) {
        pinmap_error(pin_map, p.at,
                     "cannot read the number of channels of " + p.chip_dir + "/npwm");
        return false;
    }
    if (p.channel >= channels) {
        pinmap_error(pin_map, p.at,
                     "channel " + std::to_string(p.channel) + " is out of range: " + p.chip_dir +
                         " has " + std::to_string(channels) + " channels");
        return false;
    }
    p.channel_dir = p.chip_dir + "/pwm" + std::to_string(p.channel);
    if (stat(p.channel_dir.c_str(), &st) != 0 &&
        !write_file(p.chip_dir + "/export", std::to_string(p.channel))) {
        int err = errno;
        if (err == EBUSY && stat(p.channel_dir.c_str(), &st) != 0) {
            pwm_error(p, "the kernel refuses to export it (Device or resource busy): a kernel "
                         "driver holds the channel (a fan, a backlight, an LED in the device "
                         "tree?)");
            return false;
        }
        if (err != EBUSY) {
            pwm_error(p, "cannot export it: " + errno_text(err));
            return false;
        }
    }
    std::string duty = p.channel_dir + "/duty_cycle";
    int f = -1;
    for (int i = 0; i < 100; i++) {
        f = open(duty.c_str(), O_WRONLY | O_CLOEXEC);
        if (f >= 0 || (errno != ENOENT && errno != EACCES)) {
            break;
        }
        struct timespec pause = {0, 20000000};
        nanosleep(&pause, nullptr);
    }
    if (f < 0) {
        pwm_error(p, "cannot open " + duty + ": " + errno_text(errno));
        return false;
    }
    p.duty_fd.store(f);
    int e = open((p.channel_dir + "/enable").c_str(), O_WRONLY | O_CLOEXEC);
    if (e < 0) {
        pwm_error(p, "cannot open " + p.channel_dir + "/enable: " + errno_text(errno));
        return false;
    }
    p.enable_fd.store(e);
    for (auto [fd, name] : {std::pair{&p.polarity_fd, "/polarity"}, {&p.period_fd, "/period"}}) {
        int r = open((p.channel_dir + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (r < 0) {
            pwm_error(p, "cannot open " + p.channel_dir + name + ": " + errno_text(errno));
            return false;
        }
        fd->store(r);
    }
    p.who = pinmap_where(pin_map, p.at) + ": " + pwm_name(p);
    return true;
}

// NOLINTEND(concurrency-mt-unsafe)

GpioPin *gpio_at(int pin) {
    for (int i = 0; i < gpio_count; i++) {
        if (gpio_pins[i].pin == pin) {
            return &gpio_pins[i];
        }
    }
    return nullptr;
}

PwmPin *pwm_at(int pin) {
    for (int i = 0; i < pwm_count; i++) {
        if (pwm_pins[i].pin == pin) {
            return &pwm_pins[i];
        }
    }
    return nullptr;
}

const Expected *expected_of(int pin) {
    for (int i = 0; i < expected_count; i++) {
        if (expected[i].pin == pin) {
            return &expected[i];
        }
    }
    return nullptr;
}

void note_write_error(int pin, int err) {
    last_error_pin.store(pin, std::memory_order_relaxed);
    last_error_errno.store(err, std::memory_order_relaxed);
    write_errors.fetch_add(1, std::memory_order_relaxed);
}

// Decimal text of a value and its line end into buf, without allocating; returns its length.
size_t format_ns(int64_t value, char *buf) {
    char *end = decimal_Put(buf, value);
    *end = '\n';
    return static_cast<size_t>(end - buf) + 1;
}

bool write_value(int fd, int64_t ns) {
    char buf[24];
    size_t n = format_ns(ns, buf);
    return pwrite(fd, buf, n, 0) == static_cast<ssize_t>(n);
}

// ---- Polarity while running ----------------------------------------------------------
//
// All of it async-signal-safe: pread and pwrite on descriptors opened at
// set-up, the line said built on the stack and written with one write.

enum Polarity { kNormal, kInversed, kUnreadable };

Polarity polarity_of(const PwmPin &p) {
    char buf[16];
    int saved = errno;
    ssize_t n = pread(p.polarity_fd.load(std::memory_order_relaxed), buf, sizeof buf, 0);
    errno = saved;
    if (n == 7 && memcmp(buf, "normal\n", 7) == 0) {
        return kNormal;
    }
    return n == 9 && memcmp(buf, "inversed\n", 9) == 0 ? kInversed : kUnreadable;
}

// The period the channel has now, which whoever inversed it may have changed;
// the one set at bring-up when it cannot be read.
int64_t period_now(const PwmPin &p) {
    char buf[24];
    int saved = errno;
    ssize_t n = pread(p.period_fd.load(std::memory_order_relaxed), buf, sizeof buf, 0);
    errno = saved;
    int64_t v = 0;
    ssize_t i = 0;
    for (; i < n && buf[i] >= '0' && buf[i] <= '9' && v < INT64_MAX / 20; i++) {
        v = v * 10 + (buf[i] - '0');
    }
    return i > 0 && i < n && buf[i] == '\n' && v > 0 ? v : p.period_ns.load();
}

// Puts the channel where it gives no output at the polarity it reads: duty
// 0 at normal; duty = period and enabled when inversed, since disabled it
// rests at its idle level, which may be high; unreadable, the polarity it
// had (normal): duty 0 and disabled. Whether every write was taken.
bool put_at_no_output(PwmPin &p, Polarity polarity) {
    int saved = errno;
    int duty = p.duty_fd.load(std::memory_order_relaxed);
    int enable = p.enable_fd.load(std::memory_order_relaxed);
    int64_t off = polarity == kInversed ? period_now(p) : 0;
    p.off_duty.store(off, std::memory_order_relaxed);
    // A keeper's write between ours and the file is caught by its loop.
    p.written.store(off, std::memory_order_relaxed);
    bool taken = write_value(duty, off);
    if (polarity == kInversed) {
        taken = write_value(enable, 1) && taken;
    } else if (polarity == kUnreadable) {
        taken = write_value(enable, 0) && taken;
    }
    errno = saved;
    return taken;
}

void append(char *line, size_t &at, size_t size, const char *text, size_t n) {
    n = n < size - at ? n : size - at;
    memcpy(line + at, text, n);
    at += n;
}

// Whether a channel that is up still reads normal polarity. The first look
// that finds it otherwise refuses the channel for good, says so in one line
// and leaves it at no output.
bool still_normal(PwmPin &p) {
    Polarity polarity = polarity_of(p);
    if (polarity == kNormal) {
        return true;
    }
    int was = kPwmUp;
    if (p.state.compare_exchange_strong(was, kPwmRefused)) {
        p.step_ns.store(0);
        p.normal.store(false, std::memory_order_relaxed);
        bool taken = put_at_no_output(p, polarity);
        const char *why = polarity == kInversed
                              ? ": polarity reads 'inversed' while running (duty 0 would be full "
                                "power): "
                              : ": polarity cannot be read while running (unexported?): ";
        const char *done = !taken                  ? "the writes to stop it were refused too, its "
                                                     "motor may still be driven; it is not driven "
                                                     "again\n"
                           : polarity == kInversed ? "set to duty_cycle = period (no output) and "
                                                     "not driven again\n"
                                                   : "set to duty_cycle 0 and disabled, and not "
                                                     "driven again\n";
        char line[1024];
        size_t at = 0;
        append(line, at, sizeof line, p.who.data(), p.who.size());
        append(line, at, sizeof line, why, strlen(why));
        append(line, at, sizeof line, done, strlen(done));
        if (at == sizeof line) {
            line[at - 1] = '\n';
        }
        int saved = errno;
        ssize_t n = write(STDERR_FILENO, line, at);
        (void)n;
        errno = saved;
    }
    return false;
}

// ---- PWM bring-up ------------------------------------------------------------------

// NOLINTBEGIN(concurrency-mt-unsafe): set-up runs before any other thread exists.

struct PwmRead {
    bool ok = false;
    int64_t period = 0;
    int64_t duty = 0;
    std::string polarity;
    std::string enable;
};

PwmRead read_state(const PwmPin &p) {
    PwmRead r;
    std::string period;
    std::string duty;
    r.ok = read_small_file(p.channel_dir + "/period", period) &&
           read_small_file(p.channel_dir + "/duty_cycle", duty) &&
           read_small_file(p.channel_dir + "/polarity", r.polarity) &&
           read_small_file(p.channel_dir + "/enable", r.enable) &&
           pinmap_number(period, 0, INT64_MAX / 4, r.period) &&
           pinmap_number(duty, 0, INT64_MAX / 4, r.duty);
    return r;
}

std::string state_text(const PwmRead &r) {
    return "period " + std::to_string(r.period) + ", duty_cycle " + std::to_string(r.duty) +
           ", polarity " + r.polarity + ", enable " + r.enable;
}

bool refuse(PwmPin &p, const std::string &text, int err) {
    pwm_error(p, text);
    note_write_error(p.pin, err);
    p.state.store(kPwmRefused);
    p.step_ns.store(0);
    return false;
}

// Attribute by attribute, in the order the kernel takes them, so that no
// state on the way gives the motor power: duty 0 first (refused while the
// period is still 0, as after a fresh export on a Pi), the period, normal
// polarity (only while disabled), read back, then enable, read back.
bool bring_up(PwmPin &p, int64_t period, int64_t step) {
    p.step_ns.store(0);
    p.written.store(kDutyUnknown);
    PwmRead was = read_state(p);
    if (!was.ok) {
        return refuse(p, "cannot read its state in " + p.channel_dir + ": " + errno_text(errno),
                      errno != 0 ? errno : EIO);
    }
    bool inversed = was.polarity == "inversed";
    bool enabled = was.enable == "1";
    if (!inversed && was.polarity != "normal") {
        return refuse(p, "polarity reads '" + was.polarity + "'", EINVAL);
    }
    if (inversed && enabled) {
        // Duty = period: no output on an inversed channel. Normal polarity
        // needs it disabled first, and disabled it sits at its idle level,
        // high on Rockchip: full power either way.
        std::string what = "left as it was";
        if (was.period > 0 && write_value(p.duty_fd.load(), was.period)) {
            p.off_duty.store(was.period);
            what = "set to duty_cycle = period (no output) and left enabled";
        }
        return refuse(p,
                      "enabled with inversed polarity (" + state_text(was) + "): " + what +
                          ", since neither normal polarity nor disabling it can be had without "
                          "full power on the way; with the motor driver unpowered, write 0 to "
                          "its enable and normal to its polarity",
                      EBUSY);
    }
    if (!write_value(p.duty_fd.load(), 0)) {
        int err = errno;
        if (!(err == EINVAL && was.period == 0 && was.duty == 0)) {
            std::string text = "duty_cycle 0 refused: " + errno_text(err);
            if (!inversed && enabled) {
                // Normal and disabled, the pin rests low.
                if (write_value(p.enable_fd.load(), 0)) {
                    text += "; disabled instead";
                } else {
                    text += "; disabling it failed too (" + errno_text(errno) +
                            "): its motor may still be driven";
                }
            }
            return refuse(p, text, err);
        }
    }
    if (!write_file(p.channel_dir + "/period", std::to_string(period))) {
        int err = errno;
        return refuse(p, "period " + std::to_string(period) + " refused: " + errno_text(err), err);
    }
    if (inversed && !write_file(p.channel_dir + "/polarity", "normal")) {
        int err = errno;
        return refuse(p, "will not take normal polarity: " + errno_text(err), err);
    }
    PwmRead now = read_state(p);
    if (!now.ok || now.period != period || now.duty != 0 || now.polarity != "normal") {
        return refuse(p,
                      "reads back " + (now.ok ? state_text(now) : "nothing") + " after period " +
                          std::to_string(period) + ", duty_cycle 0, polarity normal",
                      EIO);
    }
    p.normal.store(true);
    p.off_duty.store(0);
    if (!write_value(p.enable_fd.load(), 1)) {
        int err = errno;
        return refuse(p, "enable 1 refused: " + errno_text(err), err);
    }
    now = read_state(p);
    if (!now.ok || now.enable != "1" || now.duty != 0 || now.polarity != "normal") {
        return refuse(p, "reads back " + (now.ok ? state_text(now) : "nothing") + " after enable 1",
                      EIO);
    }
    p.written.store(0);
    p.written_at.store(now_ns());
    p.period_ns.store(period);
    p.looked_at.store(now_ns());
    p.state.store(kPwmUp);
    p.step_ns.store(step);
    return true;
}

// Period and enable, once the clock divisor and the range are both known.
void apply_period(PwmPin &p) {
    int divisor = p.divisor.load();
    int64_t range = p.range.load();
    if (divisor <= 0 || range <= 0 || p.duty_fd.load() < 0) {
        return;
    }
    int64_t step = static_cast<int64_t>(divisor) * 1000000000LL / pin_map.pwm_clock_hz;
    int64_t period = step * range;
    if (step <= 0 || period > 4000000000LL) {
        fprintf(stderr,
                "%s: pin %d: a clock divisor of %d and a range of %" PRId64 " at %" PRId64
                " Hz give no usable period\n",
                map_path.c_str(), p.pin, divisor, range, pin_map.pwm_clock_hz);
        note_write_error(p.pin, EINVAL);
        p.step_ns.store(0);
        p.state.store(kPwmRefused);
        return;
    }
    bring_up(p, period, step);
}

// NOLINTEND(concurrency-mt-unsafe)

// ---- GPIO requests -----------------------------------------------------------------

// The other direction pin of a motor, -1 when the pin is none.
int partner_of(int pin) {
    for (int i = 0; i < pair_count; i++) {
        if (pairs[i][0] == pin) {
            return pairs[i][1];
        }
        if (pairs[i][1] == pin) {
            return pairs[i][0];
        }
    }
    return -1;
}

// One line for a request refused: the pin whose line another holds when one
// does, else the pin asked for.
void say_not_taken(const GpioPin &asked, const GpioPin *other, int err) {
    const GpioPin *g = &asked;
    LineInfo info;
    std::string held;
    for (const GpioPin *p : {&asked, other}) {
        if (p != nullptr && line_info(chips[p->chip].handle, p->offset, info) && info.used) {
            g = p;
            held = info.consumer.empty() ? " (in use)" : " (held by \"" + info.consumer + "\")";
            break;
        }
    }
    const Chip &chip = chips[g->chip];
    const Expected *e = expected_of(g->pin);
    char reason[128];
    // Pin commands come after the other threads have started: no strerror.
    fprintf(stderr, "%s: pin %d%s%s%s: cannot take line %u of %s as an output%s: %s\n",
            pinmap_where(pin_map, g->at).c_str(), g->pin, e != nullptr ? " (" : "",
            e != nullptr ? e->role : "", e != nullptr ? ")" : "", g->offset, chip.path.c_str(),
            held.c_str(), strerror_r(err, reason, sizeof reason));
}

// Takes the pin's line as an output at low, together with its motor's other
// direction pin when both are on one chip.
void take_output(GpioPin &g) {
    if (g.request >= 0 || g.refused || request_count == kMaxRequests) {
        return;
    }
    GpioPin *other = gpio_at(partner_of(g.pin));
    if (other != nullptr && (other->chip != g.chip || other->request >= 0)) {
        other = nullptr;
    }
    Request &r = requests[request_count];
    r.chip = g.chip;
    r.count = other != nullptr ? 2 : 1;
    r.offsets[0] = g.offset;
    r.pins[0] = g.pin;
    if (other != nullptr) {
        r.offsets[1] = other->offset;
        r.pins[1] = other->pin;
    }
    r.values[0] = r.values[1] = LOW;
    void *handle = lines_request_output(chips[g.chip].handle, r.offsets, r.count);
    if (handle == nullptr) {
        int err = errno;
        note_write_error(g.pin, err);
        say_not_taken(g, other, err);
        g.refused = true;
        if (other != nullptr) {
            // Taken together or not at all: its partner is not asked again.
            note_write_error(other->pin, err);
            other->refused = true;
        }
        return;
    }
    r.handle.store(handle, std::memory_order_release);
    g.request = request_count;
    g.slot = 0;
    if (other != nullptr) {
        other->request = request_count;
        other->slot = 1;
    }
    request_count++;
}

bool set_request(Request &r, int pin) {
    void *held = r.handle.load(std::memory_order_acquire);
    if (held == nullptr) {
        return false;
    }
    if (lines_set(held, r.offsets, r.values, r.count) != 0) {
        note_write_error(pin, errno);
        return false;
    }
    return true;
}

} // namespace

void linux_expect(int pin, int mode, const char *role) {
    for (int i = 0; i < expected_count; i++) {
        if (expected[i].pin == pin) {
            expected[i] = {pin, mode, role};
            return;
        }
    }
    if (expected_count < kMaxExpected) {
        expected[expected_count++] = {pin, mode, role};
    }
}

void linux_expect_pair(int pin1, int pin2) {
    // A pin is in one pair at most: the pairs it was in before go.
    int kept = 0;
    for (int i = 0; i < pair_count; i++) {
        bool shares = pairs[i][0] == pin1 || pairs[i][0] == pin2 || pairs[i][1] == pin1 ||
                      pairs[i][1] == pin2;
        if (!shares) {
            pairs[kept][0] = pairs[i][0];
            pairs[kept][1] = pairs[i][1];
            kept++;
        }
    }
    pair_count = kept;
    if (pair_count < kMaxPairs) {
        pairs[pair_count][0] = pin1;
        pairs[pair_count][1] = pin2;
        pair_count++;
    }
}

void linux_use_pin_map(const char *path) {
    map_path = path;
}

namespace {

// Every pin the controller drives is in the map, as the kind it uses.
bool check_expected() {
    for (int i = 0; i < expected_count; i++) {
        const Expected &e = expected[i];
        const MapPin *mp = pinmap_pin(pin_map, e.pin);
        std::string pin = "pin " + std::to_string(e.pin) + " (" + e.role + ")";
        if (mp == nullptr) {
            pinmap_error(pin_map, {},
                         pin + " is missing: it needs a '" +
                             (e.mode == PWM_OUTPUT ? "pwm" : "pin") + "' line");
            return false;
        }
        if (e.mode == PWM_OUTPUT && !mp->pwm) {
            pinmap_error(pin_map, mp->at,
                         pin + " is driven by PWM: it needs a 'pwm' line, not 'pin'");
            return false;
        }
        if (e.mode != PWM_OUTPUT && mp->pwm) {
            pinmap_error(pin_map, mp->at,
                         pin + " is a digital output: it needs a 'pin' line, not 'pwm'");
            return false;
        }
    }
    return true;
}

bool load_map() {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): before any other thread exists.
    if (!pinmap_read(map_path, pin_map) || !check_expected()) {
        return false;
    }
    for (const MapPin &mp : pin_map.pins) {
        if (mp.pwm && pwm_count == kMaxPwmPins) {
            pinmap_error(pin_map, mp.at, "more than " + std::to_string(kMaxPwmPins) + " PWM pins");
            return false;
        }
        if (!mp.pwm && gpio_count + pwm_count >= kMaxGpioPins) {
            pinmap_error(pin_map, mp.at, "more than " + std::to_string(kMaxGpioPins) + " pins");
            return false;
        }
    }
    return true;
}

} // namespace

int linux_wiringPiSetup(void) {
    linux_close();
    write_errors.store(0);
    last_error_pin.store(-1);
    last_error_errno.store(0);
    if (!load_map() || !open_chips()) {
        linux_close();
        return -1;
    }
    for (const MapPin &mp : pin_map.pins) {
        if (!mp.pwm) {
            continue;
        }
        PwmPin &p = pwm_pins[pwm_count++];
        p.pin = mp.pin;
        p.at = mp.at;
        p.given = mp.chip;
        p.channel = static_cast<unsigned>(mp.number);
        if (!open_pwm(p)) {
            linux_close();
            return -1;
        }
        // By device and by number two entries may still name one channel.
        for (int i = 0; i + 1 < pwm_count; i++) {
            if (pwm_pins[i].channel_dir == p.channel_dir) {
                pinmap_error(pin_map, p.at,
                             p.channel_dir + " is already pin " + std::to_string(pwm_pins[i].pin) +
                                 "'s (" + pinmap_where(pin_map, pwm_pins[i].at) + ")");
                linux_close();
                return -1;
            }
        }
    }
    return 0;
}

void linux_pinMode(int pin, int mode) {
    if (mode == PWM_OUTPUT) {
        // The channel is exported and open since set-up; clock and range bring it up.
        return;
    }
    GpioPin *g = gpio_at(pin);
    if (g == nullptr || mode != OUTPUT) {
        return;
    }
    take_output(*g);
}

void linux_digitalWrite(int pin, int value) {
    GpioPin *g = gpio_at(pin);
    if (g == nullptr || g->request < 0) {
        return;
    }
    Request &r = requests[g->request];
    r.values[g->slot] = value != LOW ? HIGH : LOW;
    set_request(r, pin);
}

void linux_write_pair(int pin1, int value1, int pin2, int value2) {
    GpioPin *a = gpio_at(pin1);
    GpioPin *b = gpio_at(pin2);
    if (a != nullptr && b != nullptr && a->request >= 0 && a->request == b->request) {
        Request &r = requests[a->request];
        r.values[a->slot] = value1 != LOW ? HIGH : LOW;
        r.values[b->slot] = value2 != LOW ? HIGH : LOW;
        set_request(r, pin1);
        return;
    }
    // Lines of two requests: the low one first, so both are never high at once.
    if (value1 != LOW && value2 == LOW) {
        linux_digitalWrite(pin2, value2);
        linux_digitalWrite(pin1, value1);
    } else {
        linux_digitalWrite(pin1, value1);
        linux_digitalWrite(pin2, value2);
    }
}

void linux_pwmSetClock(int pin, int divisor) {
    if (PwmPin *p = pwm_at(pin)) {
        p->divisor.store(divisor);
        apply_period(*p);
    }
}

void linux_pwmSetRange(int pin, unsigned int range) {
    if (PwmPin *p = pwm_at(pin)) {
        p->range.store(range);
        apply_period(*p);
    }
}

void linux_pwmWrite(int pin, int value) {
    PwmPin *p = pwm_at(pin);
    if (p == nullptr) {
        return;
    }
    int64_t step = p->step_ns.load(std::memory_order_relaxed);
    int fd = p->duty_fd.load(std::memory_order_relaxed);
    if (step <= 0 || fd < 0) {
        return;
    }
    // Outside the range the kernel would refuse the write and keep the last
    // duty; a negative value means no drive at all.
    int64_t range = p->range.load(std::memory_order_relaxed);
    int64_t steps = value < 0 ? 0 : value > range ? range : value;
    int64_t ns = steps * step;
    int64_t now = now_ns();
    // The clock is read for the cache anyway: the polarity costs one read a second.
    if (now - p->looked_at.load(std::memory_order_relaxed) >= kLookNs) {
        p->looked_at.store(now, std::memory_order_relaxed);
        if (!still_normal(*p)) {
            return;
        }
    }
    if (p->written.load(std::memory_order_relaxed) == ns &&
        now - p->written_at.load(std::memory_order_relaxed) < kTrustNs) {
        return;
    }
    // Another writer (a signal handler on any thread) may store its duty
    // between our store and our write; the loop writes again until the file
    // holds what was stored last.
    p->written.store(ns, std::memory_order_relaxed);
    for (int tries = 0; tries < 4; tries++) {
        int saved = errno;
        if (!write_value(fd, ns)) {
            note_write_error(pin, errno);
            p->written.store(kDutyUnknown, std::memory_order_relaxed);
            errno = saved;
            return;
        }
        errno = saved;
        p->written_at.store(now, std::memory_order_relaxed);
        if (p->step_ns.load() == 0) {
            // Refused (or stopped) while this duty was on its way: the
            // refusal's no-output state goes back over it.
            int64_t off = p->off_duty.load(std::memory_order_relaxed);
            if (off >= 0) {
                write_value(fd, off);
            }
            errno = saved;
            return;
        }
        int64_t last = p->written.load(std::memory_order_relaxed);
        if (last == ns || last == kDutyUnknown) {
            return;
        }
        ns = last;
    }
}

namespace {

// Duty 0 past the cache on a channel that is up and reads normal polarity;
// a channel refused while running (or left at duty = period at set-up) is
// put at no output again for the polarity it reads now, when stopping.
void pwm_off(PwmPin *p, bool stopping) {
    if (p == nullptr) {
        return;
    }
    int fd = p->duty_fd.load(std::memory_order_relaxed);
    int64_t off = p->off_duty.load(std::memory_order_relaxed);
    if (fd < 0 || off < 0) {
        return;
    }
    int state = p->state.load();
    if (state == kPwmUp) {
        p->looked_at.store(now_ns(), std::memory_order_relaxed);
        if (!still_normal(*p)) {
            return;
        }
    } else if (state == kPwmRefused) {
        if (stopping) {
            Polarity polarity = polarity_of(*p);
            if (polarity != kUnreadable) {
                put_at_no_output(*p, polarity);
            }
        }
        return;
    }
    int saved = errno;
    p->written.store(off, std::memory_order_relaxed);
    if (write_value(fd, off)) {
        p->written_at.store(now_ns(), std::memory_order_relaxed);
    } else {
        note_write_error(p->pin, errno);
        p->written.store(kDutyUnknown, std::memory_order_relaxed);
        // Disabled at normal polarity the pin rests low; inversed it might not.
        int e = p->enable_fd.load(std::memory_order_relaxed);
        if (p->normal.load(std::memory_order_relaxed) && e >= 0) {
            write_value(e, 0);
            p->step_ns.store(0, std::memory_order_relaxed);
        }
    }
    errno = saved;
}

} // namespace

void linux_pwm_off(int pin) {
    pwm_off(pwm_at(pin), true);
}

void linux_pwm_hold(int pin) {
    pwm_off(pwm_at(pin), false);
}

bool linux_ready(const char *who) {
    bool ok = true;
    for (int i = 0; i < expected_count && ok; i++) {
        const Expected &e = expected[i];
        if (e.mode == PWM_OUTPUT) {
            PwmPin *p = pwm_at(e.pin);
            if (p == nullptr || p->state.load() != kPwmUp) {
                // Said when it was refused.
                ok = false;
                continue;
            }
            PwmRead r = read_state(*p);
            if (!r.ok || r.duty != 0 || r.polarity != "normal" || r.enable != "1") {
                pwm_error(*p, std::string(who) +
                                  ": cannot prove duty 0 at normal polarity: reads " +
                                  (r.ok ? state_text(r) : "nothing"));
                ok = false;
            }
        } else {
            GpioPin *g = gpio_at(e.pin);
            ok = g != nullptr && g->request >= 0; // said when it was refused
        }
    }
    return ok;
}

bool linux_has_pin(int pin) {
    return gpio_at(pin) != nullptr || pwm_at(pin) != nullptr;
}

int linux_write_errors(int *pin, int *err) {
    *pin = last_error_pin.load(std::memory_order_relaxed);
    *err = last_error_errno.load(std::memory_order_relaxed);
    return write_errors.load(std::memory_order_relaxed);
}

void linux_close(void) {
    for (int i = 0; i < request_count; i++) {
        if (void *held = requests[i].handle.exchange(nullptr)) {
            lines_release(held);
        }
        requests[i].count = 0;
    }
    request_count = 0;
    for (int i = 0; i < gpio_count; i++) {
        gpio_pins[i] = GpioPin{};
    }
    gpio_count = 0;
    for (int c = 0; c < chip_count; c++) {
        if (chips[c].handle != nullptr) {
            chip_close(chips[c].handle);
        }
        chips[c] = Chip{};
    }
    chip_count = 0;
    for (int i = 0; i < pwm_count; i++) {
        PwmPin &p = pwm_pins[i];
        p.step_ns.store(0);
        for (std::atomic<int> *fd : {&p.duty_fd, &p.enable_fd, &p.polarity_fd, &p.period_fd}) {
            int f = fd->exchange(-1);
            if (f >= 0) {
                close(f);
            }
        }
        p.pin = -1;
        p.divisor.store(0);
        p.range.store(0);
        p.written.store(kDutyUnknown);
        p.off_duty.store(-1);
        p.normal.store(false);
        p.period_ns.store(0);
        p.looked_at.store(0);
        p.who.clear();
        p.state.store(kPwmUnset);
    }
    pwm_count = 0;
}

// ---- --check-board ---------------------------------------------------------------

// NOLINTBEGIN(concurrency-mt-unsafe): a run of its own, one thread.

int linux_check(void) {
    linux_close();
    if (!load_map() || !open_chips()) {
        linux_close();
        puts("board: the pin map has a mistake (above); nothing was checked further");
        return 1;
    }
    int bad = 0;
    printf("pin map %s%s%s\n", map_path.c_str(), pin_map.board.empty() ? "" : ", board ",
           pin_map.board.c_str());
    for (const MapPin &mp : pin_map.pins) {
        const Expected *e = expected_of(mp.pin);
        std::string head = (mp.pwm ? "pwm " : "pin ") + std::to_string(mp.pin) + " (" +
                           (e != nullptr ? e->role : "pin command") + ", " +
                           pinmap_where(pin_map, mp.at) + "): ";
        std::string verdict;
        if (!mp.pwm) {
            GpioPin *g = gpio_at(mp.pin);
            const Chip &chip = chips[g->chip];
            LineInfo info;
            std::string what =
                chip.path + " [" + chip.label + "] line " + std::to_string(g->offset);
            if (!line_info(chip.handle, g->offset, info)) {
                verdict = "cannot be taken: its line cannot be read: " + errno_text(errno);
            } else {
                what += " \"" + info.name + "\", consumer " +
                        (info.consumer.empty() ? std::string("none") : "\"" + info.consumer + "\"");
                verdict = info.used ? "cannot be taken: in use" : "can be taken";
            }
            printf("%s%s: %s\n", head.c_str(), what.c_str(), verdict.c_str());
            bad += verdict != "can be taken";
            continue;
        }
        PwmPin p;
        p.pin = mp.pin;
        p.at = mp.at;
        p.channel = static_cast<unsigned>(mp.number);
        std::string what;
        if (!find_pwm_chip(mp, p.chip_dir)) {
            verdict = "cannot be taken: no such PWM chip";
            what = mp.chip;
        } else {
            std::string device;
            std::string dt_path;
            pwm_device_of(p.chip_dir, device, dt_path);
            std::string npwm;
            bool has_npwm = read_small_file(p.chip_dir + "/npwm", npwm);
            what = p.chip_dir + " [" + (device.empty() ? "no device" : device) +
                   (dt_path.empty() ? "" : " " + dt_path) + "] npwm " +
                   (has_npwm ? npwm : "unreadable") + " channel " + std::to_string(p.channel);
            int64_t channels = 0;
            p.channel_dir = p.chip_dir + "/pwm" + std::to_string(p.channel);
            struct stat st;
            if (!has_npwm || !pinmap_number(npwm, 0, 65536, channels) || p.channel >= channels) {
                verdict = "cannot be taken: no such channel";
            } else if (stat(p.channel_dir.c_str(), &st) != 0) {
                what += ", not exported (its state shows once it is)";
                verdict = "can be taken unless a kernel driver holds it";
            } else {
                PwmRead r = read_state(p);
                what += ", exported: " + (r.ok ? state_text(r) : std::string("state unreadable"));
                if (!r.ok) {
                    verdict = "cannot be taken: its state cannot be read";
                } else if (r.polarity == "inversed" && r.enable == "1") {
                    verdict = "cannot be taken: enabled with inversed polarity";
                } else if (access((p.channel_dir + "/duty_cycle").c_str(), W_OK) != 0) {
                    verdict = "cannot be taken: duty_cycle not writable: " + errno_text(errno);
                } else {
                    verdict = "can be taken";
                }
            }
        }
        printf("%s%s: %s\n", head.c_str(), what.c_str(), verdict.c_str());
        bad += verdict.rfind("can be taken", 0) != 0;
    }
    linux_close();
    if (bad > 0) {
        printf("board: %d pin%s cannot be taken\n", bad, bad == 1 ? "" : "s");
        return 1;
    }
    puts("board: every pin can be taken");
    return 0;
}

// NOLINTEND(concurrency-mt-unsafe)
