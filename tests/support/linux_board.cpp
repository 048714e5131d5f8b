// A Linux board made of files; see linux_board.h.
#include "support/linux_board.h"

#include <fstream>
#include <sys/stat.h>

namespace {

bool make_dir(const std::string &path) {
    return mkdir(path.c_str(), 0755) == 0;
}

} // namespace

bool FakeBoard::create() {
    if (dir.path().empty()) {
        return false;
    }
    std::string chip = pwm_root() + "/pwmchip0";
    bool ok = write_text_file(dir.file("gpiochip0"), "32\n") &&
              write_text_file(dir.file("gpiochip1"), "8\n") && make_dir(pwm_root()) &&
              make_dir(chip) && write_text_file(chip + "/npwm", "2\n") &&
              write_text_file(chip + "/export", "") && write_text_file(chip + "/unexport", "");
    for (int channel = 0; ok && channel < 2; channel++) {
        ok = make_dir(chip + "/pwm" + std::to_string(channel));
        for (const char *name : {"period", "duty_cycle", "enable"}) {
            ok = ok && write_text_file(channel_file(channel, name), "0\n");
        }
    }
    return ok && write_map(map_lines());
}

std::string FakeBoard::channel_file(int channel, std::string_view name) const {
    return pwm_root() + "/pwmchip0/pwm" + std::to_string(channel) + "/" + std::string(name);
}

std::string FakeBoard::channel_value(int channel, std::string_view name) const {
    std::ifstream in(channel_file(channel, name));
    std::string line;
    std::getline(in, line);
    return line;
}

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
