// A Linux board made of files and a PWM tree; see linux_board.h.
#include "support/linux_board.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

// Each line is named by the prefix and its own offset, so 32 lines with "GPIO" run from "name 0
// GPIO0" to "name 31 GPIO31". An empty prefix writes no names; extra goes in verbatim and must
// bring its own newlines.
std::string standin_chip(unsigned lines, const std::string &label, const std::string &prefix,
                         const std::string &extra) {
    std::string text = "lines " + std::to_string(lines) + "\nlabel " + label + "\n";
    for (unsigned k = 0; !prefix.empty() && k < lines; k++) {
        text += "name " + std::to_string(k) + " " + prefix + std::to_string(k) + "\n";
    }
    return text + extra;
}

// Stops at the first step that fails, leaving the reason in why.
bool FakeBoard::create(const std::vector<std::string> &table, bool allow_other) {
    if (dir.path().empty()) {
        why = "no temp dir";
        return false;
    }
    if (allow_other && chmod(dir.path().c_str(), 0755) != 0) {
        why = "chmod " + dir.path() + ": " + strerror(errno);
        return false;
    }
    PwmTreeOptions options;
    options.table = table;
    // Only the first entry is looked at: a table whose chip line comes later still gets the
    // default chip put ahead of it.
    options.allow_other = allow_other;
    // Channel lines follow their chip's: the default one unless the table has its own.
    if (table.empty() || !table[0].starts_with("chip ")) {
        options.table.insert(options.table.begin(),
                             "chip 0 fe20c000.pwm npwm=2 of=/soc/pwm@7e20c000");
    }
    if (!pwm.start(options)) {
        why = pwm.error();
        return false;
    }
    if (!write_chip(0, standin_chip(32, "pinctrl-test", "GPIO")) ||
        !write_chip(1, standin_chip(8, "aux-expander", "")) || !write_map(map_lines())) {
        why = "cannot write the chips or the map";
        return false;
    }
    return true;
}

bool FakeBoard::write_chip(int n, const std::string &text) const {
    return write_text_file(dir.file("gpiochip" + std::to_string(n)), text);
}

// A channel of chip 0 without a state comes back as a default-constructed one, not as an error.
PwmChannelState FakeBoard::channel(int channel) const {
    return pwm.state(0, channel).value_or(PwmChannelState{});
}

// Returns 0 or an errno value. The open does not create files, so a missing attribute gives
// ENOENT.
int FakeBoard::write_channel(int channel, std::string_view name, std::string_view text) const {
    std::string path = pwm.file("pwmchip0/pwm" + std::to_string(channel) + "/" + std::string(name));
    int f = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (f < 0) {
        return errno;
    }
    // The errno is kept before close, which could overwrite it.
    int err = write(f, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : errno;
    close(f);
    return err;
}

// Trailing newlines are dropped, so writes of "1" and "1\n" give the same entry, ending in OK or
// the error's name.
std::vector<std::string> FakeBoard::pwm_writes() const {
    std::vector<std::string> out;
    for (const PwmWrite &w : pwm.writes()) {
        std::string text = w.text;
        while (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        out.push_back(w.path + " " + text + " " + (w.error == 0 ? "OK" : strerrorname_np(w.error)));
    }
    return out;
}

// Offsets must fit the chips that create writes: below 32 on main, below 8 on aux.
std::vector<std::string> FakeBoard::map_lines() const {
    return {
        "# the test's board",
        "pwm-root " + pwm_root(),
        "chip main " + dir.file("gpiochip0"),
        "chip aux " + dir.file("gpiochip1") + "   # a second chip",
        "pwm 21 pwmchip0 0",
        "pwm 2 pwmchip0 1",
        "pin 26 main 12",
        "pin 24 main 19",
        "",
        "pin 5 main 24",
        "pin 7 main 4",
        "pin 0 main 17",
        "pin 3 aux 2",
    };
}

bool FakeBoard::write_map(const std::vector<std::string> &lines) const {
    std::string text;
    for (const std::string &line : lines) {
        text += line + "\n";
    }
    return write_text_file(map_path(), text);
}

// Cuts the directory's path out, so that "gpiochip0" stands for the full path whatever the
// directory is. A log that cannot be opened gives an empty list.
std::vector<std::string> FakeBoard::gpio_log() const {
    std::vector<std::string> lines;
    std::ifstream in(log_path());
    std::string line;
    std::string prefix = dir.path() + "/";
    while (std::getline(in, line)) {
        for (size_t at = line.find(prefix); at != std::string::npos; at = line.find(prefix)) {
            line.erase(at, prefix.size());
        }
        lines.push_back(line);
    }
    return lines;
}

Env FakeBoard::env() const {
    return {
        {"BOAT_BOARD", "linux"}, {"BOAT_PIN_MAP", map_path()}, {"GPIOD_STANDIN_LOG", log_path()}};
}

namespace {

// Keeps empty parts between separators but adds none after a last one: "a,,b" gives three parts,
// "a," gives one.
std::vector<std::string> split(const std::string &text, char by) {
    std::vector<std::string> out;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, by)) {
        out.push_back(part);
    }
    return out;
}

} // namespace

GpioLevels replay_levels(const std::vector<std::string> &log, const std::string &a,
                         const std::string &b) {
    GpioLevels result;
    std::map<std::string, int> level;
    for (const std::string &event : log) {
        std::vector<std::string> f = split(event, ' ');
        bool request = f.size() >= 5 && f[0] == "request";
        bool set = f.size() >= 4 && f[0] == "set";
        if (!request && !set) {
            continue;
        }
        std::vector<std::string> lines = split(f[2], ',');
        // A request has one more field before its values than a set does.
        std::vector<std::string> values = split(f[request ? 4 : 3], ',');
        for (size_t i = 0; i < lines.size() && i < values.size(); i++) {
            level[f[1] + " " + lines[i]] = values[i] == "1" ? 1 : 0;
        }
        // Checked once the whole event is applied, so one that swaps the two lines does not count
        // as both high. A line not yet seen counts as low, and only the first such event is kept.
        if (!result.both_high && level[a] == 1 && level[b] == 1) {
            result.both_high = true;
            result.when = event;
        }
    }
    return result;
}
