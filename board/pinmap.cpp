// The pin map file: entries, their checks and the board presets. Nothing here
// opens a chip or a PWM file; board/linux.cpp does that with what this reads.
#include "pinmap.h"

#include "number.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// NOLINTBEGIN(concurrency-mt-unsafe): the map is read before any other thread exists.

namespace {

// The whole file, refused at once when it is no regular file of a pin map's
// size: a FIFO would block the start for good, /dev/zero never end.
bool read_whole(const PinMap &map, int file, std::string &text, const char *what) {
    const std::string &path = map.files[static_cast<size_t>(file)];
    MapPlace at{file, 0};
    // O_NONBLOCK: opening a FIFO with no writer must not wait for one.
    int f = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (f < 0) {
        int err = errno;
        pinmap_error(map, at,
                     std::string("cannot read the ") + what + ": " + strerror(err) +
                         (file == 0 ? " (BOAT_PIN_MAP names it; see pins.conf.example)" : ""));
        return false;
    }
    struct stat st;
    if (fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(f);
        const char *kind = S_ISFIFO(st.st_mode)   ? "a FIFO"
                           : S_ISCHR(st.st_mode)  ? "a character device"
                           : S_ISBLK(st.st_mode)  ? "a block device"
                           : S_ISDIR(st.st_mode)  ? "a directory"
                           : S_ISSOCK(st.st_mode) ? "a socket"
                                                  : "not a regular file";
        pinmap_error(map, at, std::string("the ") + what + " must be a regular file, not " + kind);
        return false;
    }
    if (st.st_size > kMaxMapBytes) {
        close(f);
        pinmap_error(map, at,
                     std::string("the ") + what + " is larger than " +
                         std::to_string(kMaxMapBytes) + " bytes: not a pin map");
        return false;
    }
    text.clear();
    char buf[4096];
    for (;;) {
        ssize_t n = read(f, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            int err = errno;
            close(f);
            pinmap_error(map, at, std::string("cannot read the ") + what + ": " + strerror(err));
            return false;
        }
        if (n == 0) {
            break;
        }
        text.append(buf, static_cast<size_t>(n));
        if (static_cast<long>(text.size()) > kMaxMapBytes) {
            close(f);
            pinmap_error(map, at,
                         std::string("the ") + what + " is larger than " +
                             std::to_string(kMaxMapBytes) + " bytes: not a pin map");
            return false;
        }
    }
    close(f);
    return true;
}

bool is_pwm_name_ok(const std::string &name) {
    if (name.empty() || name == "." || name == "..") {
        return false;
    }
    // A device-tree path starts with '/'; any other name is one directory entry.
    return name[0] == '/' || name.find('/') == std::string::npos;
}

bool same_line(const MapPin &a, const std::string &chip, const std::string &which) {
    return a.chip == chip && a.which == which;
}

// One entry; f holds its n fields.
// A later entry for the same chip or pin: from the map itself it replaces the
// preset's, from the same file it is a mistake, said with what it repeats.
template <typename Entry, typename Same>
bool replace_earlier(PinMap &map, const MapPlace &at, std::vector<Entry> &entries, Same same,
                     const std::string &repeated) {
    for (size_t i = 0; i < entries.size(); i++) {
        if (!same(entries[i])) {
            continue;
        }
        if (entries[i].at.file == at.file) {
            pinmap_error(map, at, repeated + std::to_string(entries[i].at.line));
            return false;
        }
        entries.erase(entries.begin() + static_cast<long>(i)); // the map's own wins
        break;
    }
    return true;
}

bool add_entry(PinMap &map, const MapPlace &at, const std::string *f, int n, bool in_preset) {
    const std::string &word = f[0];
    int64_t number = 0;
    if (word == "board") {
        if (n != 2) {
            pinmap_error(map, at, "'board' takes the name of a preset, e.g. board rpi5");
            return false;
        }
        if (in_preset || !map.board.empty()) {
            pinmap_error(map, at,
                         in_preset ? "a preset cannot name another board"
                                   : "only one 'board' line");
            return false;
        }
        return true; // read by the caller, which reads the preset here
    }
    if (word == "pwm-root" || word == "pwm-clock" || word == "gpio-dir") {
        if (n != 2) {
            pinmap_error(map, at, "'" + word + "' takes one value");
            return false;
        }
        if (word == "pwm-root") {
            map.pwm_root = f[1];
        } else if (word == "gpio-dir") {
            map.gpio_dir = f[1];
        } else if (!pinmap_number(f[1], 1, 100000000000LL, number)) {
            pinmap_error(map, at, "'" + f[1] + "' is not a clock in Hz (1 to 100000000000)");
            return false;
        } else {
            map.pwm_clock_hz = number;
        }
        return true;
    }
    if (word == "chip") {
        if (n != 3) {
            pinmap_error(map, at,
                         "'chip' takes a name and the chip (a path or its label), e.g. chip main "
                         "pinctrl-rp1");
            return false;
        }
        if (!replace_earlier(
                map, at, map.chips, [&](const MapChip &c) { return c.name == f[1]; },
                "chip '" + f[1] + "' is already defined on line ")) {
            return false;
        }
        if (map.chips.size() == 16) {
            pinmap_error(map, at, "more than 16 chips");
            return false;
        }
        map.chips.push_back({f[1], f[2], at});
        return true;
    }
    if (word != "pin" && word != "pwm") {
        pinmap_error(map, at,
                     "unknown entry '" + word +
                         "' (expected board, pin, pwm, chip, pwm-root, gpio-dir or pwm-clock)");
        return false;
    }
    bool pwm = word == "pwm";
    if (n != 4 && (pwm || n != 5)) {
        pinmap_error(map, at,
                     pwm ? "'pwm' takes a pin number, a PWM chip and a channel, e.g. pwm 21 "
                           "pwmchip0 0"
                         : "'pin' takes a pin number, a chip name, a line and maybe active-low, "
                           "e.g. pin 26 main 17");
        return false;
    }
    if (n == 5 && f[4] != "active-low") {
        pinmap_error(map, at,
                     "'" + f[4] +
                         "' is not a flag of a pin: after the line only active-low "
                         "(the line acts on low, behind an inverting driver)");
        return false;
    }
    if (!pinmap_number(f[1], 0, 2147483647, number)) {
        pinmap_error(map, at, "'" + f[1] + "' is not a pin number");
        return false;
    }
    int pin = static_cast<int>(number);
    if (!replace_earlier(
            map, at, map.pins, [&](const MapPin &p) { return p.pin == pin; },
            "pin " + f[1] + " is already mapped on line ")) {
        return false;
    }
    int64_t which = -1;
    if (pwm && !pinmap_number(f[3], 0, 65535, which)) {
        pinmap_error(map, at, "'" + f[3] + "' is not a channel number");
        return false;
    }
    if (!pwm && !pinmap_number(f[3], 0, 65535, which)) {
        // A line's name as gpioinfo shows it (GPIO18, PC7); a number is its offset.
        bool name = !f[3].empty() && f[3].size() < 32 && f[3][0] != '-';
        for (char c : f[3]) {
            name = name && c > ' ' && c < 0x7f;
        }
        if (!name) {
            pinmap_error(map, at, "'" + f[3] + "' is not a line number or a line name");
            return false;
        }
        which = -1;
    }
    // Two pins on one line or channel would fight over it.
    for (const MapPin &other : map.pins) {
        if (other.pwm != pwm || !same_line(other, f[2], f[3])) {
            continue;
        }
        pinmap_error(
            map, at,
            (pwm ? "channel " + f[3] + " of " + f[2] : "line " + f[3] + " of chip " + f[2]) +
                " is already pin " + std::to_string(other.pin) + "'s (" +
                pinmap_where(map, other.at) + ")");
        return false;
    }
    if (pwm && !is_pwm_name_ok(f[2])) {
        pinmap_error(map, at,
                     "'" + f[2] +
                         "' is not a PWM chip (pwmchip0, its device such as 1f00098000.pwm, or "
                         "its device-tree path)");
        return false;
    }
    if (map.pins.size() == 136) {
        pinmap_error(map, at, "more than 136 pins");
        return false;
    }
    map.pins.push_back({pin, pwm, f[2], f[3], which, n == 5, at});
    return true;
}

bool read_file(PinMap &map, int file);

// The preset of a `board` line, read where the line stands: what follows in the
// map adds to it or replaces its entries.
bool read_preset(PinMap &map, const MapPlace &at, const std::string &name) {
    // A name with a slash is a preset file of one's own; a bare name one of ours.
    bool own = name.find('/') != std::string::npos;
    bool ok = !name.empty() && name != "." && name != "..";
    for (char c : name) {
        ok =
            ok && (own || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
    }
    if (!ok) {
        pinmap_error(map, at, "'" + name + "' is not the name of a board preset");
        return false;
    }
    std::string path = own ? name : std::string(kBoardsDir) + "/" + name + ".conf";
    if (!own && access(path.c_str(), F_OK) != 0) {
        pinmap_error(map, at,
                     "no board preset '" + name + "' (" + path + ": " + strerror(errno) +
                         "); the presets are the .conf files in " + kBoardsDir);
        return false;
    }
    map.board = name;
    map.files.push_back(path);
    return read_file(map, 1);
}

bool read_file(PinMap &map, int file) {
    std::string text;
    if (!read_whole(map, file, text, file == 0 ? "pin map" : "board preset")) {
        return false;
    }
    int line = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string raw = text.substr(pos, end - pos);
        pos = end + 1;
        line++;
        MapPlace at{file, line};
        if (raw.size() > 1022) {
            pinmap_error(map, at, "line longer than 1022 characters");
            return false;
        }
        if (raw.find('\0') != std::string::npos) {
            pinmap_error(map, at, "a NUL byte: not a text file");
            return false;
        }
        if (size_t hash = raw.find('#'); hash != std::string::npos) {
            raw.resize(hash);
        }
        std::string fields[6];
        int n = 0;
        size_t i = 0;
        while (i < raw.size() && n <= 5) {
            while (i < raw.size() && strchr(" \t\r", raw[i]) != nullptr) {
                i++;
            }
            size_t start = i;
            while (i < raw.size() && strchr(" \t\r", raw[i]) == nullptr) {
                i++;
            }
            if (i > start) {
                if (n == 5) {
                    n++;
                    break;
                }
                fields[n++] = raw.substr(start, i - start);
            }
        }
        if (n == 0) {
            continue;
        }
        if (n > 5) {
            pinmap_error(map, at, "too many fields");
            return false;
        }
        if (!add_entry(map, at, fields, n, file == 1)) {
            return false;
        }
        if (fields[0] == "board" && !read_preset(map, at, fields[1])) {
            return false;
        }
    }
    return true;
}

} // namespace

bool pinmap_number(const std::string &text, int64_t min, int64_t max, int64_t &out) {
    // Unsigned, so that a sign ("-0") is no number; more than 18 digits never
    // were one, leading zeros or not, and a map that was refused stays refused.
    uint64_t value = 0;
    if (text.size() > 18 || max < 0 ||
        !number_Parse(text, static_cast<uint64_t>(min < 0 ? 0 : min), static_cast<uint64_t>(max),
                      value)) {
        return false;
    }
    out = static_cast<int64_t>(value);
    return true;
}

std::string pinmap_where(const PinMap &map, const MapPlace &at) {
    std::string where = map.files[static_cast<size_t>(at.file)];
    if (at.line > 0) {
        // Appended in two steps: GCC 12 at -O3 takes ":" + to_string for an
        // overlapping memcpy (-Wrestrict) and stops the release build.
        where += ':';
        where += std::to_string(at.line);
    }
    return where;
}

void pinmap_error(const PinMap &map, const MapPlace &at, const std::string &text) {
    fprintf(stderr, "%s: %s\n", pinmap_where(map, at).c_str(), text.c_str());
}

void pinmap_mistake(PinMap &map, const MapPlace &at, const std::string &text) {
    pinmap_error(map, at, text);
    map.mistake = true;
}

const MapPin *pinmap_pin(const PinMap &map, int pin) {
    for (const MapPin &p : map.pins) {
        if (p.pin == pin) {
            return &p;
        }
    }
    return nullptr;
}

bool pinmap_read(const std::string &path, PinMap &map) {
    map = PinMap{};
    map.files.push_back(path);
    // Whatever stops the reading is the file's: a board of any kind would not make it go.
    map.mistake = true;
    if (!read_file(map, 0)) {
        return false;
    }
    if (map.board.empty() && map.pins.empty() && map.chips.empty()) {
        pinmap_error(map, {},
                     std::string("names no board and maps no pin: pick the board in this file "
                                 "(a 'board' line such as 'board rpi5'; the presets are in ") +
                         kBoardsDir + ")");
        return false;
    }
    map.mistake = false;
    return true;
}

// NOLINTEND(concurrency-mt-unsafe)
