// Linux board: digital pins through the GPIO character device (libgpiod, the
// 1.6 API of Debian 12 or the 2.x API, chosen when the build is configured),
// the two PWM pins through the kernel's PWM class in sysfs. A pin map file
// says which chip and line (or PWM chip and channel) each controller pin is.
//
// Everything is set up by wiringPiSetup and the PWM set-up calls before any
// other thread exists. After that the per-pin state is atomics only: the
// keepers call pwmWrite every millisecond, and a crash-signal handler may
// call pwmWrite at any moment, so the write path takes no lock, allocates
// nothing and makes no call that is not async-signal-safe (an ioctl or a
// pwrite on a descriptor opened at set-up).
#include "backends.h"
#include "board.h"
#include "decimal.h"
#include "wiringPi.h"

#include <gpiod.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr const char *kConsumer = "boat-controller";
constexpr const char *kDefaultPwmRoot = "/sys/class/pwm";
constexpr int64_t kDefaultPwmClockHz = 24000000;
constexpr int kMaxChips = 16;
constexpr int kMaxGpioPins = 128;
constexpr int kMaxPwmPins = 8;
constexpr int kMaxExpected = 16;
// A duty written that is no value at all: the next pwmWrite writes whatever it has.
constexpr int64_t kDutyUnknown = -1;

struct Chip {
    std::string name;
    std::string path;
    int line = 0; // of the pin map
    void *handle = nullptr;
    unsigned num_lines = 0;
};

struct GpioPin {
    int pin = -1;
    int chip = -1; // index into chips
    unsigned offset = 0;
    int line = 0;
    std::string chip_name;
    // The line request (2.x) or the requested line (1.6) once the pin is an output.
    std::atomic<void *> held{nullptr};
};

struct PwmPin {
    int pin = -1;
    std::string chip_dir; // pwm-root/<chip>
    std::string channel_dir;
    unsigned channel = 0;
    int line = 0;
    std::atomic<int> duty_fd{-1};
    std::atomic<int> divisor{0};
    std::atomic<int64_t> range{0};
    std::atomic<int64_t> step_ns{0}; // one step of the range, 0 until clock and range are set
    std::atomic<int64_t> written{kDutyUnknown};
};

struct Expected {
    int pin;
    int mode;
    const char *role;
};

std::string map_path = "/etc/boat-controller/pins.conf";
std::string pwm_root;
int64_t pwm_clock_hz;
Chip chips[kMaxChips];
int chip_count;
GpioPin gpio_pins[kMaxGpioPins];
int gpio_count;
PwmPin pwm_pins[kMaxPwmPins];
int pwm_count;
Expected expected[kMaxExpected];
int expected_count;

std::atomic<int> write_errors{0};
std::atomic<int> last_error_pin{-1};
std::atomic<int> last_error_errno{0};

// ---- libgpiod, in the API this build was configured for ---------------------

#if BOAT_GPIOD_V2

void *chip_open(const char *path, unsigned *num_lines) {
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
    gpiod_chip_info_free(info);
    return chip;
}

void chip_close(void *chip) {
    gpiod_chip_close(static_cast<gpiod_chip *>(chip));
}

void *line_request_output(void *chip, unsigned offset) {
    gpiod_line_settings *settings = gpiod_line_settings_new();
    gpiod_line_config *line_config = gpiod_line_config_new();
    gpiod_request_config *request_config = gpiod_request_config_new();
    gpiod_line_request *request = nullptr;
    if (settings != nullptr && line_config != nullptr && request_config != nullptr &&
        gpiod_line_settings_set_direction(settings, GPIOD_LINE_DIRECTION_OUTPUT) == 0 &&
        gpiod_line_settings_set_output_value(settings, GPIOD_LINE_VALUE_INACTIVE) == 0 &&
        gpiod_line_config_add_line_settings(line_config, &offset, 1, settings) == 0) {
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

int line_set(void *held, unsigned offset, int value) {
    return gpiod_line_request_set_value(static_cast<gpiod_line_request *>(held), offset,
                                        value != LOW ? GPIOD_LINE_VALUE_ACTIVE
                                                     : GPIOD_LINE_VALUE_INACTIVE);
}

void line_release(void *held) {
    gpiod_line_request_release(static_cast<gpiod_line_request *>(held));
}

#else // the 1.6 API

void *chip_open(const char *path, unsigned *num_lines) {
    gpiod_chip *chip = gpiod_chip_open(path);
    if (chip != nullptr) {
        *num_lines = gpiod_chip_num_lines(chip);
    }
    return chip;
}

void chip_close(void *chip) {
    gpiod_chip_close(static_cast<gpiod_chip *>(chip));
}

void *line_request_output(void *chip, unsigned offset) {
    gpiod_line *line = gpiod_chip_get_line(static_cast<gpiod_chip *>(chip), offset);
    if (line == nullptr || gpiod_line_request_output(line, kConsumer, LOW) != 0) {
        return nullptr;
    }
    return line;
}

int line_set(void *held, unsigned, int value) {
    return gpiod_line_set_value(static_cast<gpiod_line *>(held), value != LOW ? 1 : 0);
}

void line_release(void *held) {
    gpiod_line_release(static_cast<gpiod_line *>(held));
}

#endif

// ---- the pin map -------------------------------------------------------------

// NOLINTBEGIN(concurrency-mt-unsafe): the map is read before any other thread exists.

// "PATH:LINE: text" (or "PATH: text" for line 0) on standard error.
void map_error(int line, const std::string &text) {
    if (line > 0) {
        fprintf(stderr, "%s:%d: %s\n", map_path.c_str(), line, text.c_str());
    } else {
        fprintf(stderr, "%s: %s\n", map_path.c_str(), text.c_str());
    }
}

// A decimal number from min to max, digits only.
bool parse_number(const std::string &text, int64_t min, int64_t max, int64_t &out) {
    if (text.empty() || text.size() > 18) {
        return false;
    }
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    if (value < min || value > max) {
        return false;
    }
    out = value;
    return true;
}

int find_pin(int pin, int *line) {
    for (int i = 0; i < gpio_count; i++) {
        if (gpio_pins[i].pin == pin) {
            *line = gpio_pins[i].line;
            return 1;
        }
    }
    for (int i = 0; i < pwm_count; i++) {
        if (pwm_pins[i].pin == pin) {
            *line = pwm_pins[i].line;
            return 2;
        }
    }
    return 0;
}

bool add_entry(int line, const std::string *f, int n) {
    const std::string &word = f[0];
    int64_t number = 0;
    if (word == "pwm-root" || word == "pwm-clock") {
        if (n != 2) {
            map_error(line, "'" + word + "' takes one value");
            return false;
        }
        if (word == "pwm-root") {
            pwm_root = f[1];
        } else if (!parse_number(f[1], 1, 100000000000LL, number)) {
            map_error(line, "'" + f[1] + "' is not a clock in Hz (1 to 100000000000)");
            return false;
        } else {
            pwm_clock_hz = number;
        }
        return true;
    }
    if (word == "chip") {
        if (n != 3) {
            map_error(line, "'chip' takes a name and a device path, e.g. chip main /dev/gpiochip0");
            return false;
        }
        for (int i = 0; i < chip_count; i++) {
            if (chips[i].name == f[1]) {
                map_error(line, "chip '" + f[1] + "' is already defined on line " +
                                    std::to_string(chips[i].line));
                return false;
            }
        }
        if (chip_count == kMaxChips) {
            map_error(line, "more than " + std::to_string(kMaxChips) + " chips");
            return false;
        }
        Chip &c = chips[chip_count++];
        c.name = f[1];
        c.path = f[2];
        c.line = line;
        return true;
    }
    if (word != "pin" && word != "pwm") {
        map_error(line,
                  "unknown entry '" + word + "' (expected pin, pwm, chip, pwm-root or pwm-clock)");
        return false;
    }
    bool pwm = word == "pwm";
    if (n != 4) {
        map_error(line,
                  pwm ? "'pwm' takes a pin number, a PWM chip and a channel, e.g. pwm 21 "
                        "pwmchip0 0"
                      : "'pin' takes a pin number, a chip name and a line, e.g. pin 26 main 17");
        return false;
    }
    if (!parse_number(f[1], 0, 2147483647, number)) {
        map_error(line, "'" + f[1] + "' is not a pin number");
        return false;
    }
    int pin = static_cast<int>(number);
    int earlier = 0;
    if (find_pin(pin, &earlier) != 0) {
        map_error(line, "pin " + f[1] + " is already mapped on line " + std::to_string(earlier));
        return false;
    }
    int64_t offset = 0;
    if (!parse_number(f[3], 0, 65535, offset)) {
        map_error(line, "'" + f[3] + "' is not a " + (pwm ? "channel" : "line") + " number");
        return false;
    }
    // Two pins on one line or channel would fight over it.
    for (int i = 0; pwm && i < pwm_count; i++) {
        if (pwm_pins[i].chip_dir == f[2] && pwm_pins[i].channel == offset) {
            map_error(line, "channel " + f[3] + " of " + f[2] + " is already pin " +
                                std::to_string(pwm_pins[i].pin) + "'s (line " +
                                std::to_string(pwm_pins[i].line) + ")");
            return false;
        }
    }
    for (int i = 0; !pwm && i < gpio_count; i++) {
        if (gpio_pins[i].chip_name == f[2] && gpio_pins[i].offset == offset) {
            map_error(line, "line " + f[3] + " of chip " + f[2] + " is already pin " +
                                std::to_string(gpio_pins[i].pin) + "'s (line " +
                                std::to_string(gpio_pins[i].line) + ")");
            return false;
        }
    }
    if (pwm) {
        if (pwm_count == kMaxPwmPins || f[2].find('/') != std::string::npos || f[2] == "." ||
            f[2] == "..") {
            map_error(line, pwm_count == kMaxPwmPins
                                ? "more than " + std::to_string(kMaxPwmPins) + " PWM pins"
                                : "'" + f[2] + "' is not the name of a PWM chip (pwmchip0, ...)");
            return false;
        }
        PwmPin &p = pwm_pins[pwm_count++];
        p.pin = pin;
        p.chip_dir = f[2]; // completed with the root once the whole map is read
        p.channel = static_cast<unsigned>(offset);
        p.line = line;
        return true;
    }
    if (gpio_count == kMaxGpioPins) {
        map_error(line, "more than " + std::to_string(kMaxGpioPins) + " pins");
        return false;
    }
    GpioPin &g = gpio_pins[gpio_count++];
    g.pin = pin;
    g.chip_name = f[2];
    g.offset = static_cast<unsigned>(offset);
    g.line = line;
    return true;
}

bool read_map() {
    FILE *in = fopen(map_path.c_str(), "re");
    if (in == nullptr) {
        map_error(0, std::string("cannot read the pin map: ") + strerror(errno) +
                         " (BOAT_PIN_MAP names it; see pins.conf.example)");
        return false;
    }
    char buf[1024];
    int line = 0;
    bool ok = true;
    while (ok && fgets(buf, sizeof buf, in) != nullptr) {
        line++;
        size_t len = strlen(buf);
        if (len == sizeof buf - 1 && buf[len - 1] != '\n' && !feof(in)) {
            map_error(line, "line longer than " + std::to_string(sizeof buf - 2) + " characters");
            ok = false;
            break;
        }
        if (char *hash = strchr(buf, '#')) {
            *hash = '\0';
        }
        std::string fields[5];
        int n = 0;
        for (char *save = nullptr, *tok = strtok_r(buf, " \t\r\n", &save); tok != nullptr;
             tok = strtok_r(nullptr, " \t\r\n", &save)) {
            if (n == 5) {
                n++;
                break;
            }
            fields[n++] = tok;
        }
        if (n == 0) {
            continue;
        }
        if (n > 4) {
            map_error(line, "too many fields");
            ok = false;
        } else {
            ok = add_entry(line, fields, n);
        }
    }
    if (ok && ferror(in) != 0) {
        map_error(0, std::string("cannot read the pin map: ") + strerror(errno));
        ok = false;
    }
    fclose(in);
    return ok;
}

// Every pin the controller drives is in the map, as the kind it uses.
bool check_expected() {
    for (int i = 0; i < expected_count; i++) {
        const Expected &e = expected[i];
        int line = 0;
        int kind = find_pin(e.pin, &line);
        std::string pin = "pin " + std::to_string(e.pin) + " (" + e.role + ")";
        if (kind == 0) {
            map_error(0, pin + " is missing: it needs a '" +
                             (e.mode == PWM_OUTPUT ? "pwm" : "pin") + "' line");
            return false;
        }
        if (e.mode == PWM_OUTPUT && kind != 2) {
            map_error(line, pin + " is driven by PWM: it needs a 'pwm' line, not 'pin'");
            return false;
        }
        if (e.mode != PWM_OUTPUT && kind != 1) {
            map_error(line, pin + " is a digital output: it needs a 'pin' line, not 'pwm'");
            return false;
        }
    }
    return true;
}

bool open_chips() {
    for (int i = 0; i < gpio_count; i++) {
        GpioPin &g = gpio_pins[i];
        for (int c = 0; c < chip_count; c++) {
            if (chips[c].name == g.chip_name) {
                g.chip = c;
            }
        }
        if (g.chip < 0) {
            map_error(g.line, "unknown chip '" + g.chip_name + "' (no 'chip " + g.chip_name +
                                  " /dev/gpiochipN' line)");
            return false;
        }
    }
    for (int c = 0; c < chip_count; c++) {
        Chip &chip = chips[c];
        chip.handle = chip_open(chip.path.c_str(), &chip.num_lines);
        if (chip.handle == nullptr) {
            map_error(chip.line, "cannot open GPIO chip " + chip.path + ": " + strerror(errno));
            return false;
        }
    }
    for (int i = 0; i < gpio_count; i++) {
        const GpioPin &g = gpio_pins[i];
        const Chip &chip = chips[g.chip];
        if (g.offset >= chip.num_lines) {
            map_error(g.line, "line " + std::to_string(g.offset) + " is out of range: " +
                                  chip.path + " has " + std::to_string(chip.num_lines) +
                                  " lines (0 to " + std::to_string(chip.num_lines - 1) + ")");
            return false;
        }
    }
    return true;
}

bool read_small_file(const std::string &path, std::string &out) {
    int f = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f < 0) {
        return false;
    }
    char buf[64];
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

// Exports the channel when the kernel has not yet, then opens its duty file.
// After an export udev may take a moment to hand the new files to the
// service's group, hence the wait.
bool open_pwm(PwmPin &p) {
    p.chip_dir = pwm_root + "/" + p.chip_dir;
    struct stat st;
    if (stat(p.chip_dir.c_str(), &st) != 0) {
        map_error(p.line, "no PWM chip " + p.chip_dir + ": " + strerror(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        map_error(p.line, "no PWM chip " + p.chip_dir + ": not a directory");
        return false;
    }
    std::string npwm;
    int64_t channels = 0;
    if (!read_small_file(p.chip_dir + "/npwm", npwm) || !parse_number(npwm, 0, 65536, channels)) {
        map_error(p.line, "cannot read the number of channels of " + p.chip_dir + "/npwm");
        return false;
    }
    if (p.channel >= channels) {
        map_error(p.line, "channel " + std::to_string(p.channel) + " is out of range: " +
                              p.chip_dir + " has " + std::to_string(channels) + " channels");
        return false;
    }
    p.channel_dir = p.chip_dir + "/pwm" + std::to_string(p.channel);
    if (stat(p.channel_dir.c_str(), &st) != 0 &&
        !write_file(p.chip_dir + "/export", std::to_string(p.channel)) && errno != EBUSY) {
        map_error(p.line, "cannot export channel " + std::to_string(p.channel) + " of " +
                              p.chip_dir + ": " + strerror(errno));
        return false;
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
        map_error(p.line, "cannot open " + duty + ": " + strerror(errno));
        return false;
    }
    p.duty_fd.store(f);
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

bool write_duty(int fd, int64_t ns) {
    char buf[24];
    size_t n = format_ns(ns, buf);
    return pwrite(fd, buf, n, 0) == static_cast<ssize_t>(n);
}

// Period and enable, once the clock divisor and the range are both known. The
// duty goes to 0 first: the kernel refuses a period shorter than the duty in
// force, and a fresh set-up must not start the motor anyway.
void apply_period(PwmPin &p) {
    int divisor = p.divisor.load();
    int64_t range = p.range.load();
    if (divisor <= 0 || range <= 0 || p.duty_fd.load() < 0) {
        return;
    }
    int64_t step = static_cast<int64_t>(divisor) * 1000000000LL / pwm_clock_hz;
    int64_t period = step * range;
    if (step <= 0 || period > 4000000000LL) {
        fprintf(stderr,
                "%s: pin %d: a clock divisor of %d and a range of %" PRId64 " at %" PRId64
                " Hz give no usable period\n",
                map_path.c_str(), p.pin, divisor, range, pwm_clock_hz);
        note_write_error(p.pin, EINVAL);
        p.step_ns.store(0);
        return;
    }
    p.step_ns.store(0);
    const char *what = "duty_cycle";
    bool ok = write_duty(p.duty_fd.load(), 0);
    if (ok) {
        p.written.store(0);
        what = "period";
        ok = write_file(p.channel_dir + "/period", std::to_string(period));
    }
    if (ok) {
        what = "enable";
        ok = write_file(p.channel_dir + "/enable", "1");
    }
    if (!ok) {
        int err = errno;
        char reason[128];
        fprintf(stderr, "%s/%s: cannot set up pin %d: %s\n", p.channel_dir.c_str(), what, p.pin,
                strerror_r(err, reason, sizeof reason));
        note_write_error(p.pin, err);
        p.written.store(kDutyUnknown);
        return;
    }
    p.step_ns.store(step);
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

void linux_use_pin_map(const char *path) {
    map_path = path;
}

int linux_wiringPiSetup(void) {
    linux_close();
    pwm_root = kDefaultPwmRoot;
    pwm_clock_hz = kDefaultPwmClockHz;
    write_errors.store(0);
    last_error_pin.store(-1);
    last_error_errno.store(0);
    if (!read_map() || !check_expected() || !open_chips()) {
        linux_close();
        return -1;
    }
    for (int i = 0; i < pwm_count; i++) {
        if (!open_pwm(pwm_pins[i])) {
            linux_close();
            return -1;
        }
    }
    return 0;
}

void linux_pinMode(int pin, int mode) {
    if (mode == PWM_OUTPUT) {
        // The channel is exported and open since set-up; clock and range enable it.
        return;
    }
    GpioPin *g = gpio_at(pin);
    if (g == nullptr || mode != OUTPUT || g->held.load(std::memory_order_acquire) != nullptr) {
        return;
    }
    void *held = line_request_output(chips[g->chip].handle, g->offset);
    if (held == nullptr) {
        int err = errno;
        // Counted with the refused writes: --motors-off must not report a pin it could not drive.
        note_write_error(pin, err);
        // Pin commands come after the other threads have started.
        char reason[128];
        fprintf(stderr, "pin %d: cannot take line %u of %s as an output: %s\n", pin, g->offset,
                chips[g->chip].path.c_str(), strerror_r(err, reason, sizeof reason));
        return;
    }
    g->held.store(held, std::memory_order_release);
}

void linux_digitalWrite(int pin, int value) {
    GpioPin *g = gpio_at(pin);
    if (g == nullptr) {
        return;
    }
    void *held = g->held.load(std::memory_order_acquire);
    if (held != nullptr && line_set(held, g->offset, value) != 0) {
        note_write_error(pin, errno);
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
    if (p->written.load(std::memory_order_relaxed) == ns) {
        return;
    }
    // Another writer (a signal handler on any thread) may store its duty
    // between our store and our write; the loop writes again until the file
    // holds what was stored last.
    p->written.store(ns, std::memory_order_relaxed);
    for (int tries = 0; tries < 4; tries++) {
        int saved = errno;
        if (!write_duty(fd, ns)) {
            note_write_error(pin, errno);
            p->written.store(kDutyUnknown, std::memory_order_relaxed);
            errno = saved;
            return;
        }
        errno = saved;
        int64_t now = p->written.load(std::memory_order_relaxed);
        if (now == ns) {
            return;
        }
        if (now == kDutyUnknown) {
            return;
        }
        ns = now;
    }
}

bool linux_has_pin(int pin) {
    int line = 0;
    return find_pin(pin, &line) != 0;
}

int linux_write_errors(int *pin, int *err) {
    *pin = last_error_pin.load(std::memory_order_relaxed);
    *err = last_error_errno.load(std::memory_order_relaxed);
    return write_errors.load(std::memory_order_relaxed);
}

void linux_close(void) {
    for (int i = 0; i < gpio_count; i++) {
        if (void *held = gpio_pins[i].held.exchange(nullptr)) {
            line_release(held);
        }
        gpio_pins[i].pin = -1;
        gpio_pins[i].chip = -1;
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
        int f = p.duty_fd.exchange(-1);
        if (f >= 0) {
            close(f);
        }
        p.pin = -1;
        p.divisor.store(0);
        p.range.store(0);
        p.written.store(kDutyUnknown);
    }
    pwm_count = 0;
}
