// What the Linux board's three files share: linux.cpp (the set-up and the
// check, and the small file helpers), linux_gpio.cpp (the GPIO lines through
// libgpiod) and linux_pwm.cpp (the PWM channels through sysfs). Private to
// the board folder; the rest of the house sees kLinuxBoard (backends.h) only.
//
// The per-pin state below is written by the set-up (wiringPiSetup, pinMode,
// the PWM set-up calls, --check-board) before any other thread exists. After
// that only its atomics change: the keepers and a crash-signal handler reach
// a pin through them, without a lock.
#pragma once

#include "pinmap.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace linux_board {

constexpr int kMaxChips = 16;
constexpr int kMaxGpioPins = 128;
constexpr int kMaxPwmPins = 8;
constexpr int kMaxExpected = 16;
// A duty written that is no value at all: the next pwmWrite writes whatever it has.
constexpr int64_t kDutyUnknown = -1;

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
    bool active_low = false; // requested so (the map's active-low)
    int request = -1;        // index into requests once the pin is an output
    int slot = 0;            // its place in that request
    bool refused = false;    // its request failed, said once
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
    // The chip's export file and the channel's, made at set-up for the
    // running controller, which opens them again after an outside unexport.
    std::string export_path;
    std::string duty_path;
    std::string enable_path;
    std::string polarity_path;
    std::string period_path;
    std::atomic<int> duty_fd{-1};
    std::atomic<int> enable_fd{-1};
    std::atomic<int> polarity_fd{-1};  // read only: looked at while running
    std::atomic<int> period_fd{-1};    // read while running, and put back
    std::atomic<bool> mending{false};  // a thread is exporting it again
    std::atomic<bool> failing{false};  // a duty write was refused, said; until one is taken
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

// What a line is as the kernel tells it (line_info).
struct LineInfo {
    std::string name;
    std::string consumer;
    bool used = false;
};

// A PWM channel's attributes as read back (read_state).
struct PwmRead {
    bool ok = false;
    int64_t period = 0;
    int64_t duty = 0;
    std::string polarity;
    std::string enable;
};

// ---- The state, in linux.cpp -------------------------------------------------

// The pin map's path (linux_use_pin_map) and what it reads.
extern std::string map_path;
extern PinMap pin_map;
// The GPIO chips the map names, opened at set-up, and its digital pins on them.
extern Chip chips[kMaxChips];
extern int chip_count;
extern GpioPin gpio_pins[kMaxGpioPins];
extern int gpio_count;
// Its PWM pins, each one channel of a PWM chip.
extern PwmPin pwm_pins[kMaxPwmPins];
extern int pwm_count;
// The pins the controller drives (linux_expect), with their roles.
extern Expected expected[kMaxExpected];
extern int expected_count;
// Direction pins that change together, one pair per motor (linux_expect_pair);
// pair_count of them.
constexpr int kMaxPairs = kMaxExpected / 2;
extern int pairs[kMaxPairs][2];
extern int pair_count;
// Pin writes the hardware refused since set-up, and the last one's pin and errno.
extern std::atomic<int> write_errors;
extern std::atomic<int> last_error_pin;
extern std::atomic<int> last_error_errno;

// ---- linux.cpp: small file helpers, the pins expected, the errors -------------

// The first bytes of a sysfs-sized file, without its trailing line end and spaces.
bool read_small_file(const std::string &path, std::string &out);
// text written whole to an existing file; errno kept on failure.
bool write_file(const std::string &path, const std::string &text);
std::string basename_of(const std::string &path);
// The gpiochipN entries of a directory, in order of N.
std::vector<std::string> entries_named(const std::string &dir, const char *prefix);
// Whether name is prefix and a number, as gpiochip3.
bool is_numbered(const std::string &name, const char *prefix);
const Expected *expected_of(int pin);
// Async-signal-safe.
void note_write_error(int pin, int err);

// ---- linux_gpio.cpp: chips, lines and line requests ---------------------------

// Opens every chip of the map and places each digital pin on its line.
bool open_chips();
GpioPin *gpio_at(int pin);
bool line_info(void *chip, unsigned offset, LineInfo &out);
// Gives back every line request and closes the chips.
void gpio_close();

// ---- linux_pwm.cpp: PWM chips, channels and their bring-up --------------------

void pwm_device_of(const std::string &chip_dir, std::string &device, std::string &dt_path);
bool find_pwm_chip(const MapPin &mp, std::string &chip_dir);
bool open_pwm(PwmPin &p);
PwmPin *pwm_at(int pin);
PwmRead read_state(const PwmPin &p);
std::string state_text(const PwmRead &r);
void pwm_error(const PwmPin &p, const std::string &text);
// Closes every channel's files; the channels keep their last duty.
void pwm_close();

// ---- The board's entry points, in kLinuxBoard (linux.cpp) --------------------

// linux.cpp
void linux_use_pin_map(const char *path);
void linux_expect(int pin, int mode, const char *role);
void linux_expect_pair(int pin1, int pin2);
int linux_wiringPiSetup(void);
bool linux_ready(const char *who);
bool linux_map_mistake(void);
const char *linux_preset(void);
int linux_check(void);
bool linux_has_pin(int pin);
int linux_write_errors(int *pin, int *err);
void linux_close(void);
// linux_gpio.cpp
bool linux_take(void);
void linux_pinMode(int pin, int mode);
void linux_digitalWrite(int pin, int value);
void linux_write_pair(int pin1, int value1, int pin2, int value2);
// linux_pwm.cpp
void linux_pwmSetClock(int pin, int divisor);
void linux_pwmSetRange(int pin, unsigned int range);
void linux_pwmWrite(int pin, int value);
void linux_pwm_off(int pin);
void linux_pwm_hold(int pin);

} // namespace linux_board
