// Linux board, GPIO: the digital pins through the GPIO character device, by
// libgpiod in the API this build was configured for (the 1.6 one of Debian 12
// or the 2.x one), on the chips and lines the pin map names. A pin is taken
// as an output at low; a motor's two direction pins on one chip are taken in
// one request, so that they change together.
#include "access.h"
#include "errno_text.h"
#include "linux_shared.h"
#include "pinmap.h"
#include "wiringPi.h"

#include <gpiod.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

namespace linux_board {

namespace {

constexpr const char *kConsumer = "boat-controller";
constexpr int kMaxRequests = kMaxGpioPins;

// The line requests made by pinMode at set-up; their handles are read by
// every digitalWrite after that.
Request requests[kMaxRequests];
int request_count;

} // namespace

// ---- libgpiod, in the API this build was configured for ---------------------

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

// Each line with settings of its own: 2.x takes active-low line by line.
void *lines_request_output(void *chip, const unsigned *offsets, const bool *active_low, int count) {
    gpiod_line_settings *settings = gpiod_line_settings_new();
    gpiod_line_config *line_config = gpiod_line_config_new();
    gpiod_request_config *request_config = gpiod_request_config_new();
    gpiod_line_request *request = nullptr;
    bool ok = settings != nullptr && line_config != nullptr && request_config != nullptr &&
              gpiod_line_settings_set_direction(settings, GPIOD_LINE_DIRECTION_OUTPUT) == 0 &&
              gpiod_line_settings_set_output_value(settings, GPIOD_LINE_VALUE_INACTIVE) == 0;
    for (int i = 0; i < count && ok; i++) {
        gpiod_line_settings_set_active_low(settings, active_low[i]);
        ok = gpiod_line_config_add_line_settings(line_config, &offsets[i], 1, settings) == 0;
    }
    if (ok) {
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

// 1.6 takes one set of flags for all the lines of a request: the lines of
// one request are all active-low or none (take_output pairs them so).
void *lines_request_output(void *chip, const unsigned *offsets, const bool *active_low, int count) {
    auto *bulk = new gpiod_line_bulk;
    gpiod_line_bulk_init(bulk);
    int defaults[2] = {0, 0};
    unsigned wanted[2] = {offsets[0], count > 1 ? offsets[1] : 0};
    int flags = active_low[0] ? GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW : 0;
    if (gpiod_chip_get_lines(static_cast<gpiod_chip *>(chip), wanted, static_cast<unsigned>(count),
                             bulk) != 0 ||
        gpiod_line_request_bulk_output_flags(bulk, kConsumer, flags, defaults) != 0) {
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

// ---- GPIO chips and lines ------------------------------------------------------

// NOLINTBEGIN(concurrency-mt-unsafe): set-up runs before any other thread exists.

namespace {

// Why open failed on a chip, and what mends it when the chip is refused to this
// user: the package's udev rule gives every GPIO chip to the group gpio.
std::string open_failure(const std::string &path, int err) {
    std::string why = errno_text(err);
    if (err == EACCES) {
        why += access_Fix(path, "gpio",
                          "the package's udev rule (60-boat-controller.rules) gives the GPIO "
                          "chips to the group gpio: sudo udevadm trigger --subsystem-match=gpio, "
                          "or a reboot");
    }
    return why;
}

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
                         "cannot open GPIO chip " + chip.path + ": " +
                             open_failure(chip.path, errno));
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
                unreadable = "; " + path + " could not be opened: " + open_failure(path, errno);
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
            pinmap_mistake(pin_map, chip.at, text);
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

} // namespace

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
        g.active_low = mp.active_low;
        for (int c = 0; c < chip_count; c++) {
            if (chips[c].name == mp.chip) {
                g.chip = c;
            }
        }
        if (g.chip < 0) {
            pinmap_mistake(pin_map, mp.at,
                           "unknown chip '" + mp.chip + "' (no 'chip " + mp.chip +
                               " /dev/gpiochipN' line)");
            return false;
        }
        const Chip &chip = chips[g.chip];
        if (mp.number < 0) {
            int offset = find_line(chip.handle, mp.which.c_str());
            if (offset < 0) {
                pinmap_mistake(pin_map, mp.at,
                               "no line named '" + mp.which + "' on " + chip.path + " (" +
                                   chip.label + "); gpioinfo lists the names");
                return false;
            }
            g.offset = static_cast<unsigned>(offset);
        } else {
            g.offset = static_cast<unsigned>(mp.number);
        }
        if (g.offset >= chip.num_lines) {
            pinmap_mistake(pin_map, mp.at,
                           "line " + std::to_string(g.offset) + " is out of range: " + chip.path +
                               " has " + std::to_string(chip.num_lines) + " lines (0 to " +
                               std::to_string(chip.num_lines - 1) + ")");
            return false;
        }
        // By name and by number two entries may still land on one line.
        for (int i = 0; i + 1 < gpio_count; i++) {
            if (gpio_pins[i].chip == g.chip && gpio_pins[i].offset == g.offset) {
                pinmap_mistake(pin_map, mp.at,
                               "line " + std::to_string(g.offset) + " of chip " + mp.chip +
                                   " is already pin " + std::to_string(gpio_pins[i].pin) + "'s (" +
                                   pinmap_where(pin_map, gpio_pins[i].at) + ")");
                return false;
            }
        }
    }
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

namespace {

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
    // Pin commands come after the other threads have started: errno_text, not strerror.
    fprintf(stderr, "%s: pin %d%s%s%s: cannot take line %u of %s as an output%s: %s\n",
            pinmap_where(pin_map, g->at).c_str(), g->pin, e != nullptr ? " (" : "",
            e != nullptr ? e->role : "", e != nullptr ? ")" : "", g->offset, chip.path.c_str(),
            held.c_str(), errno_text(err).c_str());
}

// Takes the pin's line as an output at low, together with its motor's other
// direction pin when both are on one chip.
void take_output(GpioPin &g) {
    if (g.request >= 0 || g.refused || request_count == kMaxRequests) {
        return;
    }
    GpioPin *other = gpio_at(partner_of(g.pin));
    // One request needs one chip, and with 1.6 one active-low for both: a
    // pair that differs is two requests, written low one first.
    if (other != nullptr && (other->chip != g.chip || other->request >= 0 ||
                             (!BOAT_GPIOD_V2 && other->active_low != g.active_low))) {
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
    bool active_low[2] = {g.active_low, other != nullptr && other->active_low};
    void *handle = lines_request_output(chips[g.chip].handle, r.offsets, active_low, r.count);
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

bool linux_take(void) {
    bool ok = true;
    for (int i = 0; i < expected_count; i++) {
        if (expected[i].mode == OUTPUT) {
            GpioPin *g = gpio_at(expected[i].pin);
            if (g != nullptr) {
                take_output(*g);
            }
            // A pin missing from the map was said by the set-up.
            ok = ok && g != nullptr && g->request >= 0;
        }
    }
    return ok;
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

void gpio_close() {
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
}

} // namespace linux_board
