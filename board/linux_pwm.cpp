// Linux board, PWM: the motors' PWM pins through the kernel's PWM class in
// sysfs, each a channel of the PWM chip the pin map names. The set-up brings a
// channel up attribute by attribute so that no state on the way gives power;
// after that pwmWrite, the stops and the idle keeper's beat write it through
// descriptors opened at set-up, async-signal-safe, read its polarity back at
// each write and its period once a second, and mend or give up a channel that
// another program changed (linux.cpp says why).
#include "access.h"
#include "backends.h"
#include "clock.h"
#include "decimal.h"
#include "errno_text.h"
#include "linux_shared.h"
#include "pinmap.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <tuple>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace linux_board {

namespace {

// How long a duty written is taken as still in force. Something else may
// write the channel (a script, a second controller); past this the next
// pwmWrite of the same value writes it again, and an idle keeper's beat
// (once a second) puts 0 back.
constexpr int64_t kTrustNs = 500000000LL;
// How often a driving keeper's write also reads the channel's period back.
constexpr int64_t kLookNs = 1000000000LL;

} // namespace

// ---- PWM chips -------------------------------------------------------------------

// NOLINTBEGIN(concurrency-mt-unsafe): set-up runs before any other thread exists.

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
                // Not = "/": GCC 12's arm64 release build takes that for an
                // overlapping memcpy and stops on it (-Werror=restrict).
                dt_path.push_back('/');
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
                pinmap_mistake(pin_map, mp.at, text);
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

namespace {

std::string pwm_name(const PwmPin &p) {
    return "pin " + std::to_string(p.pin) + " (channel " + std::to_string(p.channel) + " of " +
           p.chip_dir + ")";
}

} // namespace

void pwm_error(const PwmPin &p, const std::string &text) {
    pinmap_error(pin_map, p.at, pwm_name(p) + ": " + text);
}

namespace {

// Why a channel's file could not be opened or written, and what mends it when
// it is refused to this user. The package's udev rule gives each chip's export
// to the group gpio when the chip appears, and a channel's files when it is
// exported: a channel exported before the rule was there keeps root's.
std::string refusal(const PwmPin &p, const std::string &path, int err) {
    std::string why = errno_text(err);
    if (err != EACCES) {
        return why;
    }
    if (path == p.chip_dir + "/export") {
        return why + access_Fix(path, "gpio",
                                "the package's udev rule (60-boat-controller.rules) gives the "
                                "PWM chips' export to the group gpio: sudo udevadm trigger "
                                "--subsystem-match=pwm --action=add, or a reboot");
    }
    return why + access_Fix(path, "gpio",
                            "the package's udev rule (60-boat-controller.rules) gives a "
                            "channel's files to the group gpio as it is exported, and this one "
                            "was exported before: echo " +
                                std::to_string(p.channel) + " | sudo tee " + p.chip_dir +
                                "/unexport, then start again");
}

} // namespace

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
        pinmap_mistake(pin_map, p.at,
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
            pwm_error(p, "cannot export it: " + refusal(p, p.chip_dir + "/export", err));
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
        pwm_error(p, "cannot open " + duty + ": " + refusal(p, duty, errno));
        return false;
    }
    p.duty_fd.store(f);
    int e = open((p.channel_dir + "/enable").c_str(), O_WRONLY | O_CLOEXEC);
    if (e < 0) {
        pwm_error(p, "cannot open " + p.channel_dir +
                         "/enable: " + refusal(p, p.channel_dir + "/enable", errno));
        return false;
    }
    p.enable_fd.store(e);
    for (auto [fd, name, flags] :
         {std::tuple{&p.polarity_fd, "/polarity", O_RDONLY}, {&p.period_fd, "/period", O_RDWR}}) {
        int r = open((p.channel_dir + name).c_str(), flags | O_CLOEXEC);
        if (r < 0) {
            pwm_error(p, "cannot open " + p.channel_dir + name + ": " +
                             refusal(p, p.channel_dir + name, errno));
            return false;
        }
        fd->store(r);
    }
    p.who = pinmap_where(pin_map, p.at) + ": " + pwm_name(p);
    p.export_path = p.chip_dir + "/export";
    p.duty_path = duty;
    p.enable_path = p.channel_dir + "/enable";
    p.polarity_path = p.channel_dir + "/polarity";
    p.period_path = p.channel_dir + "/period";
    return true;
}

// NOLINTEND(concurrency-mt-unsafe)

PwmPin *pwm_at(int pin) {
    for (int i = 0; i < pwm_count; i++) {
        if (pwm_pins[i].pin == pin) {
            return &pwm_pins[i];
        }
    }
    return nullptr;
}

namespace {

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

// ---- The channel while running ----------------------------------------------------
//
// All of it async-signal-safe: pread, pwrite, open, dup3 and nanosleep on
// paths and descriptors made at set-up, the line said built on the stack and
// written with one write.

enum Polarity { kNormal, kInversed, kUnreadable };

// The channel's polarity; *err the errno of a read that failed (ENODEV once
// its pwmK/ is gone).
Polarity polarity_of(const PwmPin &p, int *err = nullptr) {
    char buf[16];
    int saved = errno;
    ssize_t n = pread(p.polarity_fd.load(std::memory_order_relaxed), buf, sizeof buf, 0);
    if (err != nullptr) {
        *err = n < 0 ? errno : EIO;
    }
    errno = saved;
    if (n == 7 && memcmp(buf, "normal\n", 7) == 0) {
        return kNormal;
    }
    return n == 9 && memcmp(buf, "inversed\n", 9) == 0 ? kInversed : kUnreadable;
}

// The period the channel reads now, 0 when it cannot be read.
int64_t period_read(const PwmPin &p) {
    char buf[24];
    int saved = errno;
    ssize_t n = pread(p.period_fd.load(std::memory_order_relaxed), buf, sizeof buf, 0);
    errno = saved;
    int64_t v = 0;
    ssize_t i = 0;
    for (; i < n && buf[i] >= '0' && buf[i] <= '9' && v < INT64_MAX / 20; i++) {
        v = v * 10 + (buf[i] - '0');
    }
    return i > 0 && i < n && buf[i] == '\n' && v > 0 ? v : 0;
}

// The period the channel has now, which whoever inversed it may have changed;
// the one set at bring-up when it cannot be read.
int64_t period_now(const PwmPin &p) {
    int64_t v = period_read(p);
    return v > 0 ? v : p.period_ns.load();
}

// Puts the channel where it gives no output at the polarity it reads: duty
// 0 at normal; duty = period and enabled when inversed, since disabled it
// rests at its idle level, which may be high; unreadable, the polarity it
// had (normal): duty 0 and disabled, either of which is enough. What was
// done, in words, or nullptr when nothing that stops it was taken.
const char *put_at_no_output(PwmPin &p, Polarity polarity) {
    int saved = errno;
    int duty = p.duty_fd.load(std::memory_order_relaxed);
    int enable = p.enable_fd.load(std::memory_order_relaxed);
    int64_t off = polarity == kInversed ? period_now(p) : 0;
    p.off_duty.store(off, std::memory_order_relaxed);
    // A keeper's write between ours and the file is caught by its loop.
    p.written.store(off, std::memory_order_relaxed);
    bool at_off = write_value(duty, off);
    const char *done = at_off ? "set to duty_cycle 0" : nullptr;
    if (polarity == kInversed) {
        done =
            at_off && write_value(enable, 1) ? "set to duty_cycle = period (no output)" : nullptr;
    } else if (polarity == kUnreadable && write_value(enable, 0)) {
        done = at_off ? "set to duty_cycle 0 and disabled" : "disabled";
    }
    errno = saved;
    return done;
}

// One line on standard error: the channel (its map entry, pin and channel),
// then the parts; nullptr ends them. Cut at 1 KiB, its line end kept.
void say(const PwmPin &p, const char *const *parts) {
    char line[1024];
    size_t at = 0;
    auto append = [&](const char *text, size_t n) {
        n = n < sizeof line - at ? n : sizeof line - at;
        memcpy(line + at, text, n);
        at += n;
    };
    append(p.who.data(), p.who.size());
    for (; *parts != nullptr; parts++) {
        append(*parts, strlen(*parts));
    }
    if (at == sizeof line) {
        line[at - 1] = '\n';
    }
    int saved = errno;
    ssize_t n = write(STDERR_FILENO, line, at);
    (void)n;
    errno = saved;
}

// A number's decimal text in buf (24 bytes), terminated.
const char *decimal(char *buf, int64_t value) {
    *decimal_Put(buf, value) = '\0';
    return buf;
}

// a, b and c one after the other in to, cut to size and terminated.
void joined(char *to, size_t size, const char *a, const char *b, const char *c) {
    size_t at = 0;
    for (const char *part : {a, b, c}) {
        for (; *part != '\0' && at + 1 < size; part++) {
            to[at++] = *part;
        }
    }
    to[at] = '\0';
}

const char *error_text(int err) {
    const char *text = strerrordesc_np(err);
    return text != nullptr ? text : "unknown error";
}

// Refuses a channel that was up, for good: no keeper write reaches it again,
// it is put at no output for the polarity given, one line says why and what
// was done, and the board's fault hook stops the controller. Once: a second
// caller finds it refused and does nothing.
void give_up(PwmPin &p, Polarity polarity, const char *why, const char *detail = "") {
    int was = kPwmUp;
    if (!p.state.compare_exchange_strong(was, kPwmRefused)) {
        return;
    }
    p.step_ns.store(0);
    p.normal.store(false, std::memory_order_relaxed);
    const char *done = put_at_no_output(p, polarity);
    if (done == nullptr) {
        done = "the writes to stop it were refused too, its motor may still be driven";
    }
    BoardFaultHook hook = board_fault_hook();
    const char *parts[] = {
        why, detail, ": ", done, hook != nullptr ? "; the controller stops\n" : "\n", nullptr};
    say(p, parts);
    if (hook != nullptr) {
        hook(p.pin);
    }
}

// The channel's files answer nothing: another program unexported it, and the
// kernel keeps the channel's state (its motor goes on at the last duty). It is
// exported again and its new files take the old ones' descriptors (dup3), so
// that no thread ever writes through a number that was closed and given to
// another file. 0, or the errno of the step that failed.
int reach_again(PwmPin &p) {
    int saved = errno;
    int f = open(p.export_path.c_str(), O_WRONLY | O_CLOEXEC);
    if (f < 0) {
        int err = errno;
        errno = saved;
        return err;
    }
    char number[24];
    char *end = decimal_Put(number, p.channel);
    ssize_t n = write(f, number, static_cast<size_t>(end - number));
    int err = n == end - number ? 0 : errno;
    close(f);
    // EBUSY: exported already, by whoever unexported it or by the kernel's own race.
    if (err != 0 && err != EBUSY) {
        errno = saved;
        return err;
    }
    struct File {
        const std::string &path;
        int flags;
        std::atomic<int> &fd;
    } files[] = {
        {p.duty_path, O_WRONLY, p.duty_fd},
        {p.enable_path, O_WRONLY, p.enable_fd},
        {p.polarity_path, O_RDONLY, p.polarity_fd},
        {p.period_path, O_RDWR, p.period_fd},
    };
    int opened[4] = {-1, -1, -1, -1};
    err = 0;
    for (int i = 0; i < 4 && err == 0; i++) {
        // udev hands a new pwmK/ to the service's group a moment after the export.
        for (int tries = 0; tries < 100; tries++) {
            opened[i] = open(files[i].path.c_str(), files[i].flags | O_CLOEXEC);
            if (opened[i] >= 0 || (errno != ENOENT && errno != EACCES)) {
                break;
            }
            struct timespec pause = {0, 20000000};
            nanosleep(&pause, nullptr);
        }
        err = opened[i] < 0 ? errno : 0;
    }
    for (int i = 0; i < 4; i++) {
        if (opened[i] < 0) {
            continue;
        }
        if (err == 0 && dup3(opened[i], files[i].fd.load(), O_CLOEXEC) < 0) {
            err = errno;
        }
        close(opened[i]);
    }
    errno = saved;
    return err;
}

// The period the channel reads, against the one set at bring-up: another
// program's period changes every duty's share (a doubled period halves the
// thrust), and one below the duty makes every duty write fail. It is put
// back, through duty 0 when the duty the channel holds is above it, and said
// in one line. Whether the channel has its period.
bool keep_period(PwmPin &p) {
    int64_t found = period_read(p);
    int64_t want = p.period_ns.load(std::memory_order_relaxed);
    if (found == 0 || found == want) {
        return true;
    }
    int saved = errno;
    int period = p.period_fd.load(std::memory_order_relaxed);
    bool back = write_value(period, want);
    int err = errno;
    if (!back && err == EINVAL) {
        int duty = p.duty_fd.load(std::memory_order_relaxed);
        p.written.store(0, std::memory_order_relaxed);
        back = write_value(duty, 0) && write_value(period, want);
        err = errno;
    }
    char was[24];
    char is[24];
    const char *parts[] = {
        ": period reads ",       decimal(was, found),           " ns, not ", decimal(is, want),
        " (another program?): ", back ? "set back\n" : nullptr, nullptr};
    errno = saved;
    if (back) {
        say(p, parts);
        return true;
    }
    parts[5] = nullptr;
    say(p, parts);
    give_up(p, kNormal, ": its period cannot be set back: ", error_text(err));
    return false;
}

// The look at a channel that is up, before a keeper's write and at the beat
// and the stops: whether it can still be driven. One that reads inversed is
// given up (its 0 would be full power); one whose files answer nothing is
// reached again and put at duty 0, or given up when it cannot be; with_period,
// the period is kept too. False also while another thread mends it.
bool still_up(PwmPin &p, bool with_period) {
    int err = 0;
    Polarity polarity = polarity_of(p, &err);
    if (polarity == kInversed) {
        give_up(p, kInversed,
                ": polarity reads 'inversed' while running (duty 0 would be full power)");
        return false;
    }
    if (polarity == kUnreadable) {
        bool idle = false;
        if (!p.mending.compare_exchange_strong(idle, true)) {
            return false;
        }
        int saved = errno;
        int failed = reach_again(p);
        int again = 0;
        polarity = failed == 0 ? polarity_of(p, &again) : kUnreadable;
        bool zero = polarity == kNormal && write_value(p.duty_fd.load(), 0);
        if (zero) {
            p.written.store(0, std::memory_order_relaxed);
            p.written_at.store(now_ns(), std::memory_order_relaxed);
            // The other program may have changed the rest of it too.
            zero = keep_period(p) && write_value(p.enable_fd.load(), 1);
        }
        p.mending.store(false);
        // What the old files answered, and what went wrong after.
        char why[200];
        char then[200];
        joined(why, sizeof why, ": unexported by another program (", error_text(err), ")");
        if (zero) {
            const char *parts[] = {why, ": exported again and set to duty_cycle 0\n", nullptr};
            say(p, parts);
        } else if (polarity == kInversed) {
            give_up(p, kInversed, why, ", and inversed when exported again");
        } else {
            joined(then, sizeof then, ", and cannot be exported again (",
                   error_text(failed != 0 ? failed : again), ")");
            give_up(p, kUnreadable, why, then);
        }
        errno = saved;
        return zero;
    }
    return !with_period || keep_period(p);
}

// A duty write refused while running, said once until a write is taken again.
void say_refused(PwmPin &p, int64_t ns, int err) {
    if (p.failing.exchange(true, std::memory_order_relaxed)) {
        return;
    }
    char duty[24];
    const char *parts[] = {
        ": duty_cycle ", decimal(duty, ns), " refused while running: ", error_text(err), "\n",
        nullptr};
    say(p, parts);
}

} // namespace

// ---- PWM bring-up ------------------------------------------------------------------

// NOLINTBEGIN(concurrency-mt-unsafe): set-up runs before any other thread exists.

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

namespace {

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

// Duty 0 past the cache on a channel that is up and can still be driven,
// after the look (with the period at the beat); a channel that takes no 0 is
// given up. A refused channel (while running, or left at duty = period at
// set-up) is put at no output again for the polarity it reads now, when
// stopping.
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
    if (state == kPwmRefused) {
        if (stopping) {
            Polarity polarity = polarity_of(*p);
            if (polarity == kUnreadable && reach_again(*p) == 0) {
                polarity = polarity_of(*p);
            }
            if (polarity != kUnreadable) {
                put_at_no_output(*p, polarity);
            }
        }
        return;
    }
    if (state != kPwmUp) {
        return;
    }
    p->looked_at.store(now_ns(), std::memory_order_relaxed);
    if (!still_up(*p, !stopping)) {
        return;
    }
    int saved = errno;
    p->written.store(off, std::memory_order_relaxed);
    if (write_value(fd, off)) {
        p->written_at.store(now_ns(), std::memory_order_relaxed);
        p->failing.store(false, std::memory_order_relaxed);
    } else {
        int err = errno;
        note_write_error(p->pin, err);
        p->written.store(kDutyUnknown, std::memory_order_relaxed);
        // Disabled at normal polarity the pin rests low.
        give_up(*p, kUnreadable, ": duty_cycle 0 refused: ", error_text(err));
    }
    errno = saved;
}

} // namespace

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
    // The polarity at every write (one pread), so that an outside inversion
    // is caught within one window: a driving keeper writes at least once a
    // window. The period once a second.
    bool period_due = now - p->looked_at.load(std::memory_order_relaxed) >= kLookNs;
    if (period_due) {
        p->looked_at.store(now, std::memory_order_relaxed);
    }
    if (!still_up(*p, period_due)) {
        return;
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
        bool taken = write_value(fd, ns);
        // Most refusals have an outside cause the look mends (an unexport, a
        // period below the duty): looked at once more, then written again.
        if (!taken) {
            int err = errno;
            note_write_error(pin, err);
            taken = still_up(*p, true) && write_value(fd, ns);
            if (!taken) {
                err = p->state.load() == kPwmUp ? errno : err;
                p->written.store(kDutyUnknown, std::memory_order_relaxed);
                if (p->state.load() == kPwmUp) {
                    say_refused(*p, ns, err);
                    if (ns == 0) {
                        give_up(*p, kUnreadable,
                                ": duty_cycle 0 refused while running: ", error_text(err));
                    }
                }
                errno = saved;
                return;
            }
        }
        errno = saved;
        p->written_at.store(now, std::memory_order_relaxed);
        if (p->failing.load(std::memory_order_relaxed)) {
            p->failing.store(false, std::memory_order_relaxed);
        }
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

void linux_pwm_off(int pin) {
    pwm_off(pwm_at(pin), true);
}

void linux_pwm_hold(int pin) {
    pwm_off(pwm_at(pin), false);
}

void pwm_close() {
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
        for (std::string *path :
             {&p.export_path, &p.duty_path, &p.enable_path, &p.polarity_path, &p.period_path}) {
            path->clear();
        }
        p.mending.store(false);
        p.failing.store(false);
        p.state.store(kPwmUnset);
    }
    pwm_count = 0;
}

} // namespace linux_board
