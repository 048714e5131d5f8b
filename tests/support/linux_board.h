// A Linux board for the Linux backend's tests: GPIO "chips" for the libgpiod
// stand-in (tests/board/gpiod_standin.cpp) and a PWM class tree that keeps the
// kernel's rules (boat-pwmfs, mounted per test), plus a pin map that names them.
#pragma once

#include "support/support.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The tree, in a TempDir of its own:
//   gpiochip0 (32 lines, label "pinctrl-test", line k named "GPIOk"),
//   gpiochip1 (8 lines, label "aux-expander"),
//   a boat-pwmfs mount whose pwmchip0 is device fe20c000.pwm with 2 channels,
// and pins.conf, the map of map_lines().
struct FakeBoard {
    TempDir dir;
    PwmTree pwm;

    // Builds the tree with the boat-pwmfs table (empty: two fresh channels)
    // and writes the standard map; false, with why, when it could not. When
    // FUSE cannot be used here, unavailable() is true and a test skips.
    // allow_other: users other than this one may look into the PWM tree (a
    // controller run as another user), as into the chips and the map.
    bool create(const std::vector<std::string> &table = {}, bool allow_other = false);
    bool unavailable() const { return pwm.unavailable(); }
    std::string why;

    std::string map_path() const { return dir.file("pins.conf"); }
    std::string log_path() const { return dir.file("gpiod.log"); }
    std::string pwm_root() const { return pwm.pwm_root(); }
    // The channel of pwmchip0 as the tree holds it, exported or not.
    PwmChannelState channel(int channel) const;
    // Writes text to pwmchip0/pwm<channel>/<name> as another program would;
    // 0 or the errno the tree answered.
    int write_channel(int channel, std::string_view name, std::string_view text) const;
    // The writes the tree took, as "pwmchip0/pwm1/period 13666000 OK".
    std::vector<std::string> pwm_writes() const;

    // The standard map's lines, with the tree's paths.
    std::vector<std::string> map_lines() const;
    bool write_map(const std::vector<std::string> &lines) const;
    // Rewrites gpiochip<n> (the stand-in's format, see gpiod_standin.cpp).
    bool write_chip(int n, const std::string &text) const;

    // Lines of the stand-in's log with the tree's directory cut out of the
    // paths ("request gpiochip0 12,19 output 0,0 boat-controller").
    std::vector<std::string> gpio_log() const;

    // BOAT_BOARD=linux, BOAT_PIN_MAP and the stand-in's log, for make_env's extra.
    Env env() const;
};

// The stand-in's text of a chip of lines lines, labelled label, line k named prefix+k.
std::string standin_chip(unsigned lines, const std::string &label, const std::string &prefix,
                         const std::string &extra = "");

// Replays the stand-in's log: whether two lines of a chip were ever high
// together, and the levels at the end; lines as "gpiochip0 12".
struct GpioLevels {
    bool both_high = false;
    std::string when; // the event that made them so
};
GpioLevels replay_levels(const std::vector<std::string> &log, const std::string &a,
                         const std::string &b);
