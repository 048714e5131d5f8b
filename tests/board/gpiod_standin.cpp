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
// A "chip" is a regular file in the test's tree, one entry a line:
//   lines N             the number of lines (first, required)
//   label TEXT          the chip's label as the kernel gives it ("unknown" without one)
//   name OFFSET TEXT    a line's name
//   used OFFSET TEXT    a line another process holds, with its consumer
// A file that does not start with "lines" is no GPIO chip: ENOTTY, as the
// library says for a file that is not a GPIO character device.
//
// It keeps to what libgpiod 1.6 does (lib/core.c) and says: the lines of one
// request share one handle, and a set of values goes to the kernel for every
// line of the handle by position, so a bulk that is not the request's lines in
// the request's order is undefined there and refused here (EINVAL), and a
// single line's set on a request of two drives the other line low, as the
// kernel then does. A line held already is EBUSY.
//
// Active-low as the library and the kernel have it: the values the caller
// gives and gets are logical, the line's level their inverse. 1.6 takes one
// set of flags for a whole request; 2.x takes settings line by line.
//
// Every call that changes something appends one line to the file that
// GPIOD_STANDIN_LOG names, so tests (in the process or across it) can read
// what the backend asked for and replay the levels; the lines of one request
// go in one event, their values the levels on the lines:
//   open <chip path>
//   request <chip path> <line>[,<line>] output <level>[,<level>] <consumer>
//           [active-low <line>[,<line>]]
//   set <chip path> <line>[,<line>] <level>[,<level>]
//   release <chip path> <line>[,<line>]
//   close <chip path>
//   refused <what> <errno name>
#include <gpiod.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// One request: its lines in the order asked for.
struct Handle {
    std::string path;
    std::vector<unsigned> offsets;
    std::vector<int> values;      // the levels on the lines
    std::vector<bool> active_low; // line by line
    int lines_left = 0;           // 1.6: lines still holding it
};

} // namespace

#if !BOAT_GPIOD_V2
// 1.6 hands out line objects owned by their chip, freed when it is closed.
struct gpiod_line {
    gpiod_chip *chip;
    unsigned offset;
    Handle *handle; // nullptr while free
    std::string name;
    std::string consumer;
};
#endif

struct gpiod_chip {
    std::string path;
    std::string label = "unknown";
    unsigned num_lines = 0;
    std::map<unsigned, std::string> names;
    std::map<unsigned, std::string> used;          // held by another process: its consumer
    std::map<unsigned, struct gpiod_line *> lines; // 1.6 only
};

namespace {

std::mutex standin_lock;
// Lines held by this process: chip path and offset, with the consumer.
std::map<std::pair<std::string, unsigned>, std::string> held_lines;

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

template <typename T> std::string joined(const std::vector<T> &items) {
    std::string out;
    for (size_t i = 0; i < items.size(); i++) {
        // In two steps: GCC 12 takes "," + to_string for an overlapping
        // memcpy (-Wrestrict) when optimising and stops the arm64 build.
        if (i > 0) {
            out += ',';
        }
        out += std::to_string(items[i]);
    }
    return out;
}

gpiod_chip *open_chip(const char *path) {
    FILE *in = fopen(path, "re");
    if (in == nullptr) {
        return nullptr;
    }
    auto chip = std::make_unique<gpiod_chip>();
    chip->path = path;
    char buf[256];
    bool first = true;
    bool ok = false;
    while (fgets(buf, sizeof buf, in) != nullptr) {
        std::istringstream line(buf);
        std::string word;
        line >> word;
        if (first) {
            ok = word == "lines" && (line >> chip->num_lines);
            first = false;
            if (!ok) {
                break;
            }
            continue;
        }
        unsigned offset = 0;
        std::string text;
        if (word == "label") {
            line >> chip->label;
        } else if ((word == "name" || word == "used") && (line >> offset >> text)) {
            (word == "name" ? chip->names : chip->used)[offset] = text;
        }
    }
    fclose(in);
    if (!ok) {
        errno = ENOTTY; // not a GPIO chip
        return nullptr;
    }
    log_line(std::string("open ") + path);
    return chip.release();
}

// The consumer holding a line, "" when it is free.
std::string holder(const gpiod_chip *chip, unsigned offset) {
    auto other = chip->used.find(offset);
    if (other != chip->used.end()) {
        return other->second;
    }
    auto ours = held_lines.find({chip->path, offset});
    return ours != held_lines.end() ? ours->second : "";
}

// The kernel's line request: every line or none. values are logical.
Handle *take_lines(gpiod_chip *chip, const std::vector<unsigned> &offsets,
                   const std::vector<int> &values, const std::vector<bool> &active_low,
                   const char *consumer) {
    std::lock_guard guard(standin_lock);
    std::set<unsigned> seen;
    for (unsigned offset : offsets) {
        if (offset >= chip->num_lines || !seen.insert(offset).second) {
            errno = EINVAL;
            return nullptr;
        }
        if (!holder(chip, offset).empty()) {
            errno = EBUSY;
            return nullptr;
        }
    }
    std::string who = consumer != nullptr && *consumer != '\0' ? consumer : "?";
    for (unsigned offset : offsets) {
        held_lines[{chip->path, offset}] = who;
    }
    std::vector<int> levels;
    std::vector<unsigned> low;
    for (size_t i = 0; i < offsets.size(); i++) {
        levels.push_back(values[i] ^ (active_low[i] ? 1 : 0));
        if (active_low[i]) {
            low.push_back(offsets[i]);
        }
    }
    auto *h = new Handle{chip->path, offsets, levels, active_low, static_cast<int>(offsets.size())};
    log_line("request " + chip->path + " " + joined(offsets) + " output " + joined(levels) + " " +
             who + (low.empty() ? "" : " active-low " + joined(low)));
    return h;
}

void give_lines(Handle *h) {
    std::lock_guard guard(standin_lock);
    for (unsigned offset : h->offsets) {
        held_lines.erase({h->path, offset});
    }
    log_line("release " + h->path + " " + joined(h->offsets));
}

// The logical values of every line of the handle, by position, as the kernel
// takes them: each line's level their inverse where it is active-low.
void set_lines(Handle *h, const std::vector<int> &values) {
    for (size_t i = 0; i < values.size(); i++) {
        h->values[i] = values[i] ^ (h->active_low[i] ? 1 : 0);
    }
    log_line("set " + h->path + " " + joined(h->offsets) + " " + joined(h->values));
}

int refuse(const std::string &what, int err) {
    log_line("refused " + what + " " + strerrorname_np(err));
    errno = err;
    return -1;
}

} // namespace

extern "C" {

gpiod_chip *gpiod_chip_open(const char *path) {
    return open_chip(path);
}

#if BOAT_GPIOD_V2

void gpiod_chip_close(gpiod_chip *chip) {
    if (chip != nullptr) {
        log_line("close " + chip->path);
        delete chip;
    }
}

struct gpiod_chip_info {
    size_t num_lines;
    std::string label;
};
struct gpiod_line_info {
    std::string name;
    std::string consumer;
    bool used;
};
struct gpiod_line_settings {
    int direction = -1;
    int value = 0;
    bool active_low = false;
};
struct gpiod_line_config {
    std::vector<unsigned> offsets;
    std::vector<int> values;
    std::vector<bool> active_low;
    bool output = true;
};
struct gpiod_request_config {
    std::string consumer;
};
struct gpiod_line_request {
    Handle *handle;
};

gpiod_chip_info *gpiod_chip_get_info(gpiod_chip *chip) {
    return new gpiod_chip_info{chip->num_lines, chip->label};
}

size_t gpiod_chip_info_get_num_lines(gpiod_chip_info *info) {
    return info->num_lines;
}

const char *gpiod_chip_info_get_label(gpiod_chip_info *info) {
    return info->label.c_str();
}

void gpiod_chip_info_free(gpiod_chip_info *info) {
    delete info;
}

gpiod_line_info *gpiod_chip_get_line_info(gpiod_chip *chip, unsigned int offset) {
    if (offset >= chip->num_lines) {
        errno = EINVAL;
        return nullptr;
    }
    std::lock_guard guard(standin_lock);
    auto name = chip->names.find(offset);
    std::string consumer = holder(chip, offset);
    return new gpiod_line_info{name != chip->names.end() ? name->second : "", consumer,
                               !consumer.empty()};
}

const char *gpiod_line_info_get_name(gpiod_line_info *info) {
    return info->name.empty() ? nullptr : info->name.c_str();
}

const char *gpiod_line_info_get_consumer(gpiod_line_info *info) {
    return info->consumer.empty() ? nullptr : info->consumer.c_str();
}

bool gpiod_line_info_is_used(gpiod_line_info *info) {
    return info->used;
}

void gpiod_line_info_free(gpiod_line_info *info) {
    delete info;
}

int gpiod_chip_get_line_offset_from_name(gpiod_chip *chip, const char *name) {
    for (const auto &[offset, text] : chip->names) {
        if (text == name) {
            return static_cast<int>(offset);
        }
    }
    errno = ENOENT;
    return -1;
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

void gpiod_line_settings_set_active_low(gpiod_line_settings *settings, bool active_low) {
    settings->active_low = active_low;
}

gpiod_line_config *gpiod_line_config_new(void) {
    return new gpiod_line_config;
}

void gpiod_line_config_free(gpiod_line_config *config) {
    delete config;
}

int gpiod_line_config_add_line_settings(gpiod_line_config *config, const unsigned int *offsets,
                                        size_t num_offsets, gpiod_line_settings *settings) {
    for (size_t i = 0; i < num_offsets; i++) {
        config->offsets.push_back(offsets[i]);
        config->values.push_back(settings->value == GPIOD_LINE_VALUE_ACTIVE ? 1 : 0);
        config->active_low.push_back(settings->active_low);
    }
    config->output = config->output && settings->direction == GPIOD_LINE_DIRECTION_OUTPUT;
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
    if (line_cfg->offsets.empty() || !line_cfg->output) {
        errno = EINVAL;
        return nullptr;
    }
    Handle *h = take_lines(chip, line_cfg->offsets, line_cfg->values, line_cfg->active_low,
                           req_cfg != nullptr ? req_cfg->consumer.c_str() : nullptr);
    return h != nullptr ? new gpiod_line_request{h} : nullptr;
}

int gpiod_line_request_set_values_subset(gpiod_line_request *request, size_t num_values,
                                         const unsigned int *offsets,
                                         const enum gpiod_line_value *values) {
    Handle *h = request->handle;
    std::vector<int> now;
    for (size_t i = 0; i < h->values.size(); i++) {
        now.push_back(h->values[i] ^ (h->active_low[i] ? 1 : 0)); // logical
    }
    for (size_t i = 0; i < num_values; i++) {
        size_t at = 0;
        while (at < h->offsets.size() && h->offsets[at] != offsets[i]) {
            at++;
        }
        if (at == h->offsets.size()) {
            return refuse("set of a line not in the request", EINVAL);
        }
        now[at] = values[i] == GPIOD_LINE_VALUE_ACTIVE ? 1 : 0;
    }
    set_lines(h, now);
    return 0;
}

int gpiod_line_request_set_value(gpiod_line_request *request, unsigned int offset,
                                 enum gpiod_line_value value) {
    return gpiod_line_request_set_values_subset(request, 1, &offset, &value);
}

void gpiod_line_request_release(gpiod_line_request *request) {
    if (request != nullptr) {
        give_lines(request->handle);
        delete request->handle;
        delete request;
    }
}

#else // the 1.6 API

void gpiod_line_release_bulk(gpiod_line_bulk *bulk);

void gpiod_chip_close(gpiod_chip *chip) {
    if (chip != nullptr) {
        log_line("close " + chip->path);
        for (auto &[offset, line] : chip->lines) {
            gpiod_line_bulk one = GPIOD_LINE_BULK_INITIALIZER;
            gpiod_line_bulk_add(&one, line);
            gpiod_line_release_bulk(&one);
            delete line;
        }
        delete chip;
    }
}

unsigned int gpiod_chip_num_lines(gpiod_chip *chip) {
    return chip->num_lines;
}

const char *gpiod_chip_label(gpiod_chip *chip) {
    return chip->label.c_str();
}

// Refreshes the line's information, as 1.6 does with GPIO_GET_LINEINFO_IOCTL.
gpiod_line *gpiod_chip_get_line(gpiod_chip *chip, unsigned int offset) {
    if (offset >= chip->num_lines) {
        errno = EINVAL;
        return nullptr;
    }
    gpiod_line *&line = chip->lines[offset];
    if (line == nullptr) {
        line = new gpiod_line{chip, offset, nullptr, "", ""};
    }
    std::lock_guard guard(standin_lock);
    auto name = chip->names.find(offset);
    line->name = name != chip->names.end() ? name->second : "";
    line->consumer = holder(chip, offset);
    return line;
}

int gpiod_chip_get_lines(gpiod_chip *chip, unsigned int *offsets, unsigned int num_offsets,
                         gpiod_line_bulk *bulk) {
    gpiod_line_bulk_init(bulk);
    for (unsigned i = 0; i < num_offsets; i++) {
        gpiod_line *line = gpiod_chip_get_line(chip, offsets[i]);
        if (line == nullptr) {
            return -1;
        }
        gpiod_line_bulk_add(bulk, line);
    }
    return 0;
}

gpiod_line *gpiod_chip_find_line(gpiod_chip *chip, const char *name) {
    for (const auto &[offset, text] : chip->names) {
        if (text == name) {
            return gpiod_chip_get_line(chip, offset);
        }
    }
    errno = ENOENT;
    return nullptr;
}

unsigned int gpiod_line_offset(gpiod_line *line) {
    return line->offset;
}

const char *gpiod_line_name(gpiod_line *line) {
    return line->name.empty() ? nullptr : line->name.c_str();
}

const char *gpiod_line_consumer(gpiod_line *line) {
    return line->consumer.empty() ? nullptr : line->consumer.c_str();
}

bool gpiod_line_is_used(gpiod_line *line) {
    return !line->consumer.empty();
}

int gpiod_line_request_bulk_output_flags(gpiod_line_bulk *bulk, const char *consumer, int flags,
                                         const int *default_vals) {
    if (bulk->num_lines == 0) {
        errno = EINVAL;
        return -1;
    }
    gpiod_chip *chip = bulk->lines[0]->chip;
    std::vector<unsigned> offsets;
    std::vector<int> values;
    for (unsigned i = 0; i < bulk->num_lines; i++) {
        gpiod_line *line = bulk->lines[i];
        if (line->chip != chip) {
            errno = EINVAL; // line_bulk_same_chip
            return -1;
        }
        if (line->handle != nullptr) {
            errno = EBUSY; // line_bulk_all_free
            return -1;
        }
        offsets.push_back(line->offset);
        values.push_back(default_vals != nullptr && default_vals[i] != 0 ? 1 : 0);
    }
    bool low = (flags & GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW) != 0;
    Handle *h = take_lines(chip, offsets, values, std::vector<bool>(offsets.size(), low), consumer);
    if (h == nullptr) {
        return -1;
    }
    for (unsigned i = 0; i < bulk->num_lines; i++) {
        bulk->lines[i]->handle = h;
    }
    return 0;
}

int gpiod_line_request_bulk_output(gpiod_line_bulk *bulk, const char *consumer,
                                   const int *default_vals) {
    return gpiod_line_request_bulk_output_flags(bulk, consumer, 0, default_vals);
}

int gpiod_line_request_output(gpiod_line *line, const char *consumer, int default_val) {
    gpiod_line_bulk one = GPIOD_LINE_BULK_INITIALIZER;
    gpiod_line_bulk_add(&one, line);
    return gpiod_line_request_bulk_output(&one, consumer, &default_val);
}

int gpiod_line_set_value_bulk(gpiod_line_bulk *bulk, const int *values) {
    for (unsigned i = 0; i < bulk->num_lines; i++) {
        if (bulk->lines[i]->handle == nullptr) {
            return refuse("set of a line not requested", EPERM); // line_bulk_all_requested
        }
    }
    Handle *h = bulk->lines[0]->handle;
    // The kernel takes the values by position for every line of the handle:
    // a bulk of other lines or another order would set lines it never named.
    if (bulk->num_lines > h->offsets.size()) {
        return refuse("set of lines not requested together", EINVAL);
    }
    for (unsigned i = 0; i < bulk->num_lines; i++) {
        if (bulk->lines[i]->handle != h || bulk->lines[i]->offset != h->offsets[i]) {
            return refuse("set of lines not requested together, or out of order", EINVAL);
        }
    }
    // Lines of the handle the bulk leaves out go low, as in 1.6's zeroed data.
    std::vector<int> now(h->offsets.size(), 0);
    for (unsigned i = 0; i < bulk->num_lines; i++) {
        now[i] = values != nullptr && values[i] != 0 ? 1 : 0;
    }
    set_lines(h, now);
    return 0;
}

int gpiod_line_set_value(gpiod_line *line, int value) {
    gpiod_line_bulk one = GPIOD_LINE_BULK_INITIALIZER;
    gpiod_line_bulk_add(&one, line);
    return gpiod_line_set_value_bulk(&one, &value);
}

void gpiod_line_release_bulk(gpiod_line_bulk *bulk) {
    for (unsigned i = 0; i < bulk->num_lines; i++) {
        gpiod_line *line = bulk->lines[i];
        Handle *h = line->handle;
        if (h == nullptr) {
            continue;
        }
        line->handle = nullptr;
        if (--h->lines_left == 0) {
            give_lines(h);
            delete h;
        }
    }
}

void gpiod_line_release(gpiod_line *line) {
    gpiod_line_bulk one = GPIOD_LINE_BULK_INITIALIZER;
    gpiod_line_bulk_add(&one, line);
    gpiod_line_release_bulk(&one);
}

#endif

} // extern "C"
