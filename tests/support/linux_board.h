// A Linux board made of files, for the Linux backend's tests: GPIO "chips"
// for the libgpiod stand-in (tests/board/gpiod_standin.cpp) and a PWM class
// tree as sysfs has it, plus a pin map that names them.
#pragma once

#include "support/support.h"

#include <string>
#include <string_view>
#include <vector>

// The tree, in a TempDir of its own:
//   gpiochip0 (32 lines, chip "main"), gpiochip1 (8 lines, chip "aux")
//   pwm/pwmchip0/{npwm (2), export, unexport, pwm0/, pwm1/} with period,
//   duty_cycle and enable in each channel, all "0"
// and pins.conf, the map of kFakeBoardMap with its root filled in.
struct FakeBoard {
    TempDir dir;

    // Builds the tree and writes the standard map; false when a file could not be made.
    bool create();
    std::string map_path() const { return dir.file("pins.conf"); }
    std::string log_path() const { return dir.file("gpiod.log"); }
    std::string pwm_root() const { return dir.file("pwm"); }
    // pwm/pwmchip0/pwm<channel>/<name>
    std::string channel_file(int channel, std::string_view name) const;
    // First line of that file, "" when unreadable. The backend writes each value
    // at offset 0 with a line end, so a shorter value leaves the rest of a longer
    // one behind: only the first line counts, as the kernel's file would show it.
    std::string channel_value(int channel, std::string_view name) const;

    // The standard map's lines, with the tree's paths.
    std::vector<std::string> map_lines() const;
    bool write_map(const std::vector<std::string> &lines) const;

    // Lines of the stand-in's log with the tree's directory cut out of the
    // paths ("request gpiochip0 12 output 0 boat-controller").
    std::vector<std::string> gpio_log() const;

    // BOAT_BOARD=linux, BOAT_PIN_MAP and the stand-in's log, for make_env's extra.
    Env env() const;
};
