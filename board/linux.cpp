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
// The channel can also change later, under a running controller, by another
// program's hand. 6.1 takes "inversed" on an enabled channel, and then the
// idle keeper's 0 is full power; so the polarity is read again (pread on a
// descriptor kept open) at every keeper write, which a driving keeper makes
// at least once a window, at the idle keeper's beat (once a second) and at
// the stops. One that reads anything but "normal" is put where it gives no
// output, and the controller stops (board_on_fault) rather than run on with
// one motor. An unexport leaves the channel driving at its last duty (6.1)
// and its files answering ENODEV: it is exported again and put at 0, or,
// when that cannot be done, the controller stops. Another program's period
// changes every duty's share: read with the polarity at the beat and on the
// first driving write of each second, and put back. A duty write refused
// while running is said once an episode; a 0 refused stops the controller.
//
// The board is three files along those lines: linux_gpio.cpp (the libgpiod
// shim, chips, line requests), linux_pwm.cpp (PWM chips, polarity, bring-up)
// and this one (the pin map's use, the pins expected, set-up, read-back,
// --check-board, close); linux_shared.h holds the state they share.
#include "backends.h"
#include "board.h"
#include "errno_text.h"
#include "linux_shared.h"
#include "pinmap.h"
#include "wiringPi.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace linux_board {

// The state linux_shared.h declares, with the role of each.
std::string map_path = "/etc/boat-controller/pins.conf";
PinMap pin_map;
Chip chips[kMaxChips];
int chip_count;
GpioPin gpio_pins[kMaxGpioPins];
int gpio_count;
PwmPin pwm_pins[kMaxPwmPins];
int pwm_count;
Expected expected[kMaxExpected];
int expected_count;
int pairs[kMaxPairs][2];
int pair_count;

std::atomic<int> write_errors{0};
std::atomic<int> last_error_pin{-1};
std::atomic<int> last_error_errno{0};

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

// NOLINTEND(concurrency-mt-unsafe)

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
            pinmap_mistake(pin_map, {},
                           pin + " is missing: it needs a '" +
                               (e.mode == PWM_OUTPUT ? "pwm" : "pin") + "' line");
            return false;
        }
        if (e.mode == PWM_OUTPUT && !mp->pwm) {
            pinmap_mistake(pin_map, mp->at,
                           pin + " is driven by PWM: it needs a 'pwm' line, not 'pin'");
            return false;
        }
        if (e.mode != PWM_OUTPUT && mp->pwm) {
            pinmap_mistake(pin_map, mp->at,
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
    // The set-up fills gpio_pins and pwm_pins from the map, entry by entry:
    // the first entry past either table's room is the mistake.
    int pwm = 0;
    int digital = 0;
    for (const MapPin &mp : pin_map.pins) {
        if (mp.pwm && ++pwm > kMaxPwmPins) {
            pinmap_mistake(pin_map, mp.at,
                           "more than " + std::to_string(kMaxPwmPins) + " PWM pins");
            return false;
        }
        if (!mp.pwm && ++digital > kMaxGpioPins) {
            pinmap_mistake(pin_map, mp.at, "more than " + std::to_string(kMaxGpioPins) + " pins");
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
                pinmap_mistake(pin_map, p.at,
                               p.channel_dir + " is already pin " +
                                   std::to_string(pwm_pins[i].pin) + "'s (" +
                                   pinmap_where(pin_map, pwm_pins[i].at) + ")");
                linux_close();
                return -1;
            }
        }
    }
    return 0;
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

bool linux_map_mistake(void) {
    return pin_map.mistake;
}

const char *linux_preset(void) {
    return pin_map.board.c_str();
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
    gpio_close();
    pwm_close();
}

// ---- --check-board ---------------------------------------------------------------

// NOLINTBEGIN(concurrency-mt-unsafe): a run of its own, one thread.

int linux_check(void) {
    linux_close();
    if (!load_map() || !open_chips()) {
        linux_close();
        if (pin_map.mistake) {
            puts("board: the pin map has a mistake (above); nothing was checked further");
            return 2;
        }
        puts("board: a chip the pin map names cannot be had (above); nothing was checked further");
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
            std::string polarity = g->active_low ? ", active-low" : "";
            if (!line_info(chip.handle, g->offset, info)) {
                verdict = "cannot be taken: its line cannot be read: " + errno_text(errno);
            } else {
                what +=
                    " \"" + info.name + "\", consumer " +
                    (info.consumer.empty() ? std::string("none") : "\"" + info.consumer + "\"") +
                    polarity;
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

} // namespace linux_board

extern const BoardBackend kLinuxBoard = {
    .name = "linux",
    .choose = linux_board::linux_use_pin_map,
    .expect = linux_board::linux_expect,
    .expect_pair = linux_board::linux_expect_pair,
    .setup = linux_board::linux_wiringPiSetup,
    .pin_mode = linux_board::linux_pinMode,
    .digital_write = linux_board::linux_digitalWrite,
    .pwm_set_clock = linux_board::linux_pwmSetClock,
    .pwm_set_range = linux_board::linux_pwmSetRange,
    .pwm_write = linux_board::linux_pwmWrite,
    .take = linux_board::linux_take,
    .write_pair = linux_board::linux_write_pair,
    .pwm_off = linux_board::linux_pwm_off,
    .pwm_hold = linux_board::linux_pwm_hold,
    .ready = linux_board::linux_ready,
    .map_mistake = linux_board::linux_map_mistake,
    .preset = linux_board::linux_preset,
    .check = linux_board::linux_check,
    .has_pin = linux_board::linux_has_pin,
    .write_errors = linux_board::linux_write_errors,
    .close = linux_board::linux_close,
};
