// The Linux board's pin map: reading and checking the file, without touching
// the board. Private to the board folder; board/linux.cpp resolves what it
// names against the GPIO chips and the PWM class.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Where `board NAME` finds its preset, NAME.conf.
constexpr const char *kBoardsDir = "/usr/share/boat-controller/boards";
// A pin map longer than this is no pin map.
constexpr long kMaxMapBytes = 64L * 1024;

// Where an entry was read: a file of the map (0 the map, 1 its board's preset) and its line.
struct MapPlace {
    int file = 0;
    int line = 0;
};

struct MapChip {
    std::string name;  // as the pins call it
    std::string given; // a path, gpiochipN, or a chip label
    MapPlace at;
};

struct MapPin {
    int pin = -1;
    bool pwm = false;
    std::string chip;    // a MapChip's name (pin) or the PWM chip: pwmchipN, device, or DT path
    std::string which;   // the line (a number or a line name) or the channel (a number)
    int64_t number = -1; // which as a number, -1 when it is a name
    // The line drives its output through an inverter (a driver's input that
    // acts on low): requested active-low, so that the controller's levels
    // are the driver's. Digital pins only.
    bool active_low = false;
    MapPlace at;
};

struct PinMap {
    std::vector<std::string> files; // [0] the map, [1] the preset when one is named
    std::string board;              // the preset's name, "" for none
    std::string pwm_root = "/sys/class/pwm";
    std::string gpio_dir = "/dev";
    int64_t pwm_clock_hz = 24000000;
    std::vector<MapChip> chips;
    std::vector<MapPin> pins;
    // A mistake was found in the map itself (pinmap_read's, pinmap_mistake's):
    // one that only an edit mends, where a chip that is missing or refused may
    // come right by itself.
    bool mistake = false;
};

// Reads the map at path (and the preset a `board` line names) into map.
// On a mistake prints one line, "FILE:LINE: what" or "FILE: what", on
// standard error and returns false. Before any other thread exists.
bool pinmap_read(const std::string &path, PinMap &map);

// "FILE:LINE" of an entry.
std::string pinmap_where(const PinMap &map, const MapPlace &at);

// The same, as the one line on standard error: "FILE:LINE: text".
void pinmap_error(const PinMap &map, const MapPlace &at, const std::string &text);

// pinmap_error for a mistake in the map itself, which it notes in map.mistake:
// what the map says cannot be so on any board (two pins on one line), or is
// not so on the chips it names (a line or channel they lack).
void pinmap_mistake(PinMap &map, const MapPlace &at, const std::string &text);

// The entry of a pin, nullptr when the map lacks it.
const MapPin *pinmap_pin(const PinMap &map, int pin);

// A decimal number from min to max, digits only.
bool pinmap_number(const std::string &text, int64_t min, int64_t max, int64_t &out);
