// A stand-in for the libgpiod functions that board/linux.cpp calls, linked
// into the Linux board's tests in place of the library.
//
// Why a stand-in: the kernel of the machines these tests run on has no GPIO
// support at all (no gpio-sim, no configfs, no gpio-mockup), so there is no
// /dev/gpiochipN for the real library to open. The backend is still built
// and linked against the real libgpiod in every build; only these test
// executables define the functions themselves, and the executable's own
// definitions win over the shared library's.
//
// A "chip" is a regular file in the test's tree holding the number of lines,
// then optionally "busy" and the lines that another process holds.
// Every call that changes something appends one line to the file that
// GPIOD_STANDIN_LOG names, so tests (in the process or across it) can read
// what the backend asked for:
//   open <chip path>
//   request <chip path> <line> output <value> <consumer>
//   set <chip path> <line> <value>
//   release <chip path> <line>
//   close <chip path>
// A line that is already requested is refused with EBUSY, as the kernel would.
#include <gpiod.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unistd.h>
#include <utility>

#if !BOAT_GPIOD_V2
// 1.6 hands out line objects owned by their chip, freed when it is closed.
struct gpiod_line {
    gpiod_chip *chip;
    unsigned offset;
    bool requested;
};
#endif

struct gpiod_chip {
    std::string path;
    unsigned num_lines = 0;
    std::map<unsigned, struct gpiod_line *> lines; // 1.6 only
    std::set<unsigned> busy;                       // held by another process
};

namespace {

std::mutex standin_lock;
std::set<std::pair<std::string, unsigned>> held_lines;

void log_line(const std::string &text) {
    const char *path = getenv("GPIOD_STANDIN_LOG");
    if (path == nullptr || *path == '\0') {
        return;
    }
    int f = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (f < 0) {
        return;
    }
    std::string line = text + "\n";
    if (write(f, line.data(), line.size()) < 0) {
        // The test then misses the line and fails on its own.
    }
    close(f);
}

gpiod_chip *open_chip(const char *path) {
    FILE *in = fopen(path, "re");
    if (in == nullptr) {
        return nullptr;
    }
    unsigned lines = 0;
    int n = fscanf(in, "%u", &lines);
    std::set<unsigned> busy;
    unsigned line = 0;
    char word[16] = "";
    if (n == 1 && fscanf(in, "%15s", word) == 1 && strcmp(word, "busy") == 0) {
        while (fscanf(in, "%u", &line) == 1) {
            busy.insert(line);
        }
    }
    fclose(in);
    if (n != 1) {
        errno = ENOTTY; // not a GPIO chip
        return nullptr;
    }
    auto *chip = new gpiod_chip;
    chip->path = path;
    chip->num_lines = lines;
    chip->busy = busy;
    log_line(std::string("open ") + path);
    return chip;
}

bool take_line(gpiod_chip *chip, unsigned offset, int value, const char *consumer) {
    std::lock_guard guard(standin_lock);
    if (offset >= chip->num_lines) {
        errno = EINVAL;
        return false;
    }
    if (chip->busy.count(offset) != 0 || !held_lines.insert({chip->path, offset}).second) {
        errno = EBUSY;
        return false;
    }
    log_line("request " + chip->path + " " + std::to_string(offset) + " output " +
             std::to_string(value) + " " + (consumer != nullptr ? consumer : "-"));
    return true;
}

void give_line(const std::string &path, unsigned offset) {
    std::lock_guard guard(standin_lock);
    held_lines.erase({path, offset});
    log_line("release " + path + " " + std::to_string(offset));
}

void set_line(const std::string &path, unsigned offset, int value) {
    log_line("set " + path + " " + std::to_string(offset) + " " + std::to_string(value));
}

} // namespace

extern "C" {

gpiod_chip *gpiod_chip_open(const char *path) {
    return open_chip(path);
}

void gpiod_chip_close(gpiod_chip *chip) {
    if (chip != nullptr) {
        log_line("close " + chip->path);
#if !BOAT_GPIOD_V2
        for (auto &[offset, line] : chip->lines) {
            gpiod_line_release(line);
            delete line;
        }
#endif
        delete chip;
    }
}

#if BOAT_GPIOD_V2

struct gpiod_chip_info {
    size_t num_lines;
};
struct gpiod_line_settings {
    int direction = -1;
    int value = 0;
};
struct gpiod_line_config {
    unsigned offset = 0;
    bool has_offset = false;
    gpiod_line_settings settings;
};
struct gpiod_request_config {
    std::string consumer;
};
struct gpiod_line_request {
    std::string path;
    unsigned offset;
};

gpiod_chip_info *gpiod_chip_get_info(gpiod_chip *chip) {
    return new gpiod_chip_info{chip->num_lines};
}

size_t gpiod_chip_info_get_num_lines(gpiod_chip_info *info) {
    return info->num_lines;
}

void gpiod_chip_info_free(gpiod_chip_info *info) {
    delete info;
}

gpiod_line_settings *gpiod_line_settings_new(void) {
    return new gpiod_line_settings;
}

void gpiod_line_settings_free(gpiod_line_settings *settings) {
    delete settings;
}

int gpiod_line_settings_set_direction(gpiod_line_settings *settings,
                                      enum gpiod_line_direction direction) {
    settings->direction = direction;
    return 0;
}

int gpiod_line_settings_set_output_value(gpiod_line_settings *settings,
                                         enum gpiod_line_value value) {
    settings->value = value;
    return 0;
}

gpiod_line_config *gpiod_line_config_new(void) {
    return new gpiod_line_config;
}

void gpiod_line_config_free(gpiod_line_config *config) {
    delete config;
}

int gpiod_line_config_add_line_settings(gpiod_line_config *config, const unsigned int *offsets,
                                        size_t num_offsets, gpiod_line_settings *settings) {
    if (num_offsets != 1 || config->has_offset) {
        errno = EINVAL; // the backend asks for one line per request
        return -1;
    }
    config->offset = offsets[0];
    config->has_offset = true;
    config->settings = *settings;
    return 0;
}

gpiod_request_config *gpiod_request_config_new(void) {
    return new gpiod_request_config;
}

void gpiod_request_config_free(gpiod_request_config *config) {
    delete config;
}

void gpiod_request_config_set_consumer(gpiod_request_config *config, const char *consumer) {
    config->consumer = consumer != nullptr ? consumer : "";
}

gpiod_line_request *gpiod_chip_request_lines(gpiod_chip *chip, gpiod_request_config *req_cfg,
                                             gpiod_line_config *line_cfg) {
    if (!line_cfg->has_offset || line_cfg->settings.direction != GPIOD_LINE_DIRECTION_OUTPUT) {
        errno = EINVAL;
        return nullptr;
    }
    if (!take_line(chip, line_cfg->offset, line_cfg->settings.value,
                   req_cfg != nullptr ? req_cfg->consumer.c_str() : nullptr)) {
        return nullptr;
    }
    return new gpiod_line_request{chip->path, line_cfg->offset};
}

int gpiod_line_request_set_value(gpiod_line_request *request, unsigned int offset,
                                 enum gpiod_line_value value) {
    if (offset != request->offset) {
        errno = EINVAL;
        return -1;
    }
    set_line(request->path, offset, value == GPIOD_LINE_VALUE_ACTIVE ? 1 : 0);
    return 0;
}

void gpiod_line_request_release(gpiod_line_request *request) {
    if (request != nullptr) {
        give_line(request->path, request->offset);
        delete request;
    }
}

#else // the 1.6 API

unsigned int gpiod_chip_num_lines(gpiod_chip *chip) {
    return chip->num_lines;
}

gpiod_line *gpiod_chip_get_line(gpiod_chip *chip, unsigned int offset) {
    if (offset >= chip->num_lines) {
        errno = EINVAL;
        return nullptr;
    }
    gpiod_line *&line = chip->lines[offset];
    if (line == nullptr) {
        line = new gpiod_line{chip, offset, false};
    }
    return line;
}

int gpiod_line_request_output(gpiod_line *line, const char *consumer, int default_val) {
    if (!take_line(line->chip, line->offset, default_val != 0 ? 1 : 0, consumer)) {
        return -1;
    }
    line->requested = true;
    return 0;
}

int gpiod_line_set_value(gpiod_line *line, int value) {
    if (!line->requested) {
        errno = EPERM;
        return -1;
    }
    set_line(line->chip->path, line->offset, value != 0 ? 1 : 0);
    return 0;
}

void gpiod_line_release(gpiod_line *line) {
    if (line->requested) {
        line->requested = false;
        give_line(line->chip->path, line->offset);
    }
}

#endif

} // extern "C"
