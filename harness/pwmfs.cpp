// boat-pwmfs: the kernel's sysfs PWM class as a FUSE filesystem, for tests of
// the Linux board where no real PWM chip can be had. It follows Linux 6.1's
// drivers/pwm/sysfs.c and core.c instead of taking whatever is written: every
// attribute write is applied as a whole new state, and the core refuses one
// whose period is 0 or whose duty exceeds its period. usage() has the command
// line and the table of chips and channels.
#define FUSE_USE_VERSION 31
#include "errno_text.h"

#include <fuse.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <getopt.h>
#include <grp.h>
#include <map>
#include <mutex>
#include <pwd.h>
#include <spawn.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kExitUsage = 2;
constexpr int kExitUnavailable = 77; // FUSE cannot be used here; tests skip on it
constexpr uint64_t kGoodPeriodNs = 13666000;
constexpr size_t kPageSize = 4096; // kernfs hands a store at most a page

// What the core and the driver hold of a channel: pwm->state and its request.
struct Channel {
    uint64_t period = 0;
    uint64_t duty = 0;
    bool inversed = false;
    bool enabled = false;
    bool exported = false; // requested through sysfs: pwmK/ registered
    bool claimed = false;  // requested by a kernel consumer
    Clock::time_point exported_at{};
    // Each export registers a new pwmK/; descriptors opened on an older one fail.
    uint32_t generation = 0;
    // A driver whose apply fails: the errno that each store of an attribute
    // (by Kind: period, duty_cycle, polarity, enable) gets once the core's
    // own checks have passed, 0 for none. The state stays as it was. The
    // fifth: an export whose request the driver refuses.
    int fail[5] = {0, 0, 0, 0, 0};
};

struct Chip {
    int number = 0; // pwmchipN: the chip's base
    std::string device;
    std::string dt_path; // "" when the device has no device-tree node
    std::vector<Channel> channels;
    // A driver that cannot change the polarity of an enabled channel (EBUSY),
    // as some latch it; the core itself takes the change (6.1's
    // pwm_apply_state hands it to the driver's apply).
    bool fixed_polarity = false;
};

enum class Kind {
    dir,
    link,
    npwm,
    export_,
    unexport,
    period,
    duty,
    polarity,
    enable,
    capture,
    state
};

// One name of the tree; those inside a pwmK/ carry the channel and exist only
// while it is exported and the delay after its export has passed.
struct Entry {
    std::string path;
    Kind kind = Kind::dir;
    int chip = -1;
    int channel = -1;
    std::string target;           // a link's
    std::vector<size_t> children; // a directory's, as indices into entries
};

// The names are fixed once mounted; the channels change under state_lock,
// which also keeps the log in the order the writes were applied.
std::vector<Entry> entries;
std::map<std::string, size_t> entry_at;
std::vector<Chip> chips;
std::mutex state_lock;

// From the command line.
std::chrono::milliseconds appear_delay{100};
std::chrono::milliseconds udev_delay{0};
uid_t owner_uid = 0;
gid_t owner_gid = 0;
mode_t write_mode = 0; // 0: the kernel's own modes
int log_fd = -1;
time_t mounted_at; // every name's times, as sysfs gives the time it was made

// While mounting, libfuse's last complaint, for our one line.
bool mounting = true;
char fuse_message[512];

// The attributes' file names, in the order of Kind.
const char *kind_name(Kind k) {
    static const char *const names[] = {"",         "",        "npwm",       "export",
                                        "unexport", "period",  "duty_cycle", "polarity",
                                        "enable",   "capture", "pwmfs-state"};
    return names[static_cast<int>(k)];
}

bool has_store(Kind k) {
    return k == Kind::export_ || k == Kind::unexport || k == Kind::period || k == Kind::duty ||
           k == Kind::polarity || k == Kind::enable || k == Kind::state;
}

bool has_show(Kind k) {
    return k != Kind::dir && k != Kind::link && k != Kind::export_ && k != Kind::unexport;
}

// Adds path (and its parent directories), or finds it when it is there.
size_t add(const std::string &path, Kind kind = Kind::dir, int chip = -1, int channel = -1,
           const std::string &target = "") {
    if (auto it = entry_at.find(path); it != entry_at.end()) {
        return it->second;
    }
    size_t parent = SIZE_MAX;
    if (path != "/") {
        size_t slash = path.rfind('/');
        parent = add(slash == 0 ? "/" : path.substr(0, slash));
    }
    entries.push_back(Entry{path, kind, chip, channel, target, {}});
    size_t at = entries.size() - 1;
    entry_at[path] = at;
    if (parent != SIZE_MAX) {
        entries[parent].children.push_back(at);
    }
    return at;
}

void build_tree() {
    add("/pwmfs-state", Kind::state);
    add("/class/pwm");
    for (int c = 0; c < static_cast<int>(chips.size()); c++) {
        const Chip &chip = chips[c];
        std::string dir = "/class/pwm/pwmchip" + std::to_string(chip.number);
        std::string dev = "/devices/platform/" + chip.device;
        add(dev);
        add(dir + "/device", Kind::link, c, -1, "../../.." + dev);
        if (!chip.dt_path.empty()) {
            std::string node = "/firmware/devicetree/base" + chip.dt_path;
            add(node);
            add(dev + "/of_node", Kind::link, c, -1, "../../.." + node);
        }
        for (Kind k : {Kind::npwm, Kind::export_, Kind::unexport}) {
            add(dir + "/" + kind_name(k), k, c);
        }
        for (int ch = 0; ch < static_cast<int>(chip.channels.size()); ch++) {
            std::string pwm = dir + "/pwm" + std::to_string(ch);
            add(pwm, Kind::dir, c, ch);
            for (Kind k : {Kind::period, Kind::duty, Kind::polarity, Kind::enable, Kind::capture}) {
                add(pwm + "/" + kind_name(k), k, c, ch);
            }
        }
    }
}

// The rest under state_lock.

bool visible(const Entry &e) {
    if (e.channel < 0) {
        return true;
    }
    const Channel &ch = chips[e.chip].channels[e.channel];
    return ch.exported && Clock::now() >= ch.exported_at + appear_delay;
}

const Entry *find(const char *path) {
    auto it = entry_at.find(path);
    return it != entry_at.end() && visible(entries[it->second]) ? &entries[it->second] : nullptr;
}

// lib/kstrtox.c: base from the prefix (0x hex, 0 octal), one line end allowed,
// nothing else; ERANGE on overflow.
int parse_u64(const char *s, uint64_t *out) {
    unsigned base = 10;
    if (s[0] == '0') {
        base = 8;
        if ((s[1] | 0x20) == 'x' && isxdigit(static_cast<unsigned char>(s[2]))) {
            base = 16;
            s += 2;
        }
    }
    uint64_t value = 0;
    bool overflow = false;
    int digits = 0;
    for (;; s++, digits++) {
        unsigned c = static_cast<unsigned char>(*s);
        unsigned digit = c >= '0' && c <= '9'                     ? c - '0'
                         : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10
                                                                  : 16;
        if (digit >= base) {
            break;
        }
        overflow = overflow || value > (UINT64_MAX - digit) / base;
        value = value * base + digit;
    }
    if (overflow) {
        return -ERANGE;
    }
    if (digits == 0) {
        return -EINVAL;
    }
    if (*s == '\n') {
        s++;
    }
    if (*s != '\0') {
        return -EINVAL;
    }
    *out = value;
    return 0;
}

int kstrtou64(const char *s, uint64_t *out) {
    return parse_u64(s[0] == '+' ? s + 1 : s, out);
}

int kstrtouint(const char *s, unsigned *out) {
    uint64_t v = 0;
    int r = kstrtou64(s, &v);
    if (r == 0 && v > UINT_MAX) {
        r = -ERANGE;
    }
    *out = static_cast<unsigned>(v);
    return r;
}

int kstrtoint(const char *s, int *out) {
    uint64_t v = 0;
    bool negative = s[0] == '-';
    int r = negative ? parse_u64(s + 1, &v) : kstrtou64(s, &v);
    if (r == 0 && v > (negative ? uint64_t{INT_MAX} + 1 : uint64_t{INT_MAX})) {
        r = -ERANGE;
    }
    *out = negative ? static_cast<int>(-static_cast<int64_t>(v)) : static_cast<int>(v);
    return r;
}

// sysfs_streq: equal, but for one line end on either side.
bool sysfs_streq(const char *a, const char *b) {
    while (*a != '\0' && *a == *b) {
        a++;
        b++;
    }
    return *a == *b || (*a == '\0' && b[0] == '\n' && b[1] == '\0') ||
           (a[0] == '\n' && a[1] == '\0' && *b == '\0');
}

// The attribute's slot in Channel::fail, -1 for one that is no channel attribute.
int fail_slot(Kind k) {
    return k == Kind::period     ? 0
           : k == Kind::duty     ? 1
           : k == Kind::polarity ? 2
           : k == Kind::enable   ? 3
           : k == Kind::export_  ? 4
                                 : -1;
}

// pwm_apply_state, then the driver: whatever the table makes it refuse, and
// with fixed-polarity a polarity change of an enabled channel. A state equal
// to the one in force never reaches the driver.
int apply(const Chip &chip, Channel &ch, Kind by, uint64_t period, uint64_t duty, bool inversed,
          bool enabled) {
    if (period == 0 || duty > period) {
        return -EINVAL;
    }
    if (period == ch.period && duty == ch.duty && inversed == ch.inversed &&
        enabled == ch.enabled) {
        return 0;
    }
    if (chip.fixed_polarity && inversed != ch.inversed && ch.enabled) {
        return -EBUSY;
    }
    if (int err = ch.fail[fail_slot(by)]; err != 0) {
        return -err;
    }
    ch.period = period;
    ch.duty = duty;
    ch.inversed = inversed;
    ch.enabled = enabled;
    return 0;
}

Chip *chip_numbered(long long n);
bool fail_option(Channel &ch, const std::string &value);
bool parse_number(std::string_view text, long long &out, long long min, long long max,
                  int base = 10);

// A write to pwmfs-state, "channel N K fail=ATTRIBUTE:ERRNO...": what that
// channel's driver refuses from now on (ERRNO 0: nothing more), as a driver
// that starts failing while in use would (an I2C chip whose bus went bad).
// EINVAL for anything else, and then nothing changes.
int control(const char *text) {
    std::vector<std::string> w;
    std::string word;
    for (const char *c = text;; c++) {
        if (*c == '\0' || isspace(static_cast<unsigned char>(*c))) {
            if (!word.empty()) {
                w.push_back(word);
            }
            word.clear();
            if (*c == '\0') {
                break;
            }
        } else {
            word += *c;
        }
    }
    long long n = 0;
    long long k = 0;
    Chip *chip = w.size() >= 4 && w[0] == "channel" && parse_number(w[1], n, 0, INT_MAX)
                     ? chip_numbered(n)
                     : nullptr;
    if (chip == nullptr ||
        !parse_number(w[2], k, 0, static_cast<long long>(chip->channels.size()) - 1)) {
        return -EINVAL;
    }
    Channel changed = chip->channels[static_cast<size_t>(k)];
    for (size_t i = 3; i < w.size(); i++) {
        if (!w[i].starts_with("fail=") || !fail_option(changed, w[i].substr(5))) {
            return -EINVAL;
        }
    }
    chip->channels[static_cast<size_t>(k)] = changed;
    return 0;
}

int store(const Entry &e, const char *text) {
    if (e.kind == Kind::state) {
        return control(text);
    }
    Chip &chip = chips[e.chip];
    if (e.kind == Kind::export_ || e.kind == Kind::unexport) {
        unsigned n = 0;
        if (int r = kstrtouint(text, &n); r != 0) {
            return r;
        }
        if (n >= chip.channels.size()) {
            return -ENODEV;
        }
        Channel &ch = chip.channels[n];
        if (e.kind == Kind::export_) {
            if (ch.exported || ch.claimed) {
                return -EBUSY;
            }
            if (int err = ch.fail[fail_slot(Kind::export_)]; err != 0) {
                return -err;
            }
            ch.exported = true;
            ch.exported_at = Clock::now();
        } else {
            if (!ch.exported) {
                return -ENODEV;
            }
            ch.exported = false;
        }
        ch.generation++;
        return 0;
    }
    Channel &ch = chip.channels[e.channel];
    uint64_t v = 0;
    int flag = 0;
    switch (e.kind) {
    case Kind::period:
    case Kind::duty:
        if (int r = kstrtou64(text, &v); r != 0) {
            return r;
        }
        return e.kind == Kind::period
                   ? apply(chip, ch, e.kind, v, ch.duty, ch.inversed, ch.enabled)
                   : apply(chip, ch, e.kind, ch.period, v, ch.inversed, ch.enabled);
    case Kind::enable:
        if (int r = kstrtoint(text, &flag); r != 0) {
            return r;
        }
        if (flag != 0 && flag != 1) {
            return -EINVAL;
        }
        return apply(chip, ch, e.kind, ch.period, ch.duty, ch.inversed, flag == 1);
    case Kind::polarity:
        if (!sysfs_streq(text, "normal") && !sysfs_streq(text, "inversed")) {
            return -EINVAL;
        }
        return apply(chip, ch, e.kind, ch.period, ch.duty, sysfs_streq(text, "inversed"),
                     ch.enabled);
    default:
        return -EIO;
    }
}

std::string channel_line(const Chip &chip, size_t n) {
    const Channel &ch = chip.channels[n];
    char line[256];
    snprintf(line, sizeof line,
             "pwmchip%d %zu exported=%d claimed=%d period=%llu duty_cycle=%llu polarity=%s "
             "enable=%d\n",
             chip.number, n, ch.exported, ch.claimed, static_cast<unsigned long long>(ch.period),
             static_cast<unsigned long long>(ch.duty), ch.inversed ? "inversed" : "normal",
             ch.enabled);
    return line;
}

int show(const Entry &e, std::string &out) {
    if (e.kind == Kind::state) {
        for (const Chip &chip : chips) {
            for (size_t n = 0; n < chip.channels.size(); n++) {
                out += channel_line(chip, n);
            }
        }
        return 0;
    }
    const Chip &chip = chips[e.chip];
    if (e.kind == Kind::npwm) {
        out = std::to_string(chip.channels.size()) + "\n";
        return 0;
    }
    const Channel &ch = chip.channels[e.channel];
    switch (e.kind) {
    case Kind::period:
        out = std::to_string(ch.period) + "\n";
        return 0;
    case Kind::duty:
        out = std::to_string(ch.duty) + "\n";
        return 0;
    case Kind::enable:
        out = ch.enabled ? "1\n" : "0\n";
        return 0;
    case Kind::polarity:
        out = ch.inversed ? "inversed\n" : "normal\n";
        return 0;
    default:
        return -ENOSYS; // capture: none of the chips here can
    }
}

// One line per write: the path under class/pwm, the bytes as written, the result.
void log_write(const Entry &e, const char *buf, size_t size, int result) {
    if (log_fd < 0) {
        return;
    }
    std::string line = e.path.substr(strlen("/class/pwm/")) + " \"";
    for (size_t i = 0; i < size; i++) {
        unsigned char c = static_cast<unsigned char>(buf[i]);
        char esc[8];
        if (c == '\n' || c == '\t' || c == '"' || c == '\\') {
            snprintf(esc, sizeof esc, "\\%c", c == '\n' ? 'n' : c == '\t' ? 't' : c);
        } else if (c < 0x20 || c >= 0x7f) {
            snprintf(esc, sizeof esc, "\\x%02x", c);
        } else {
            snprintf(esc, sizeof esc, "%c", c);
        }
        line += esc;
    }
    line += "\" ";
    line += result == 0 ? "OK" : strerrorname_np(-result);
    line += '\n';
    if (write(log_fd, line.data(), line.size()) < 0) {
        // A test reading the log sees the line missing.
    }
}

bool udev_done(const Entry &e) {
    return e.channel < 0 || Clock::now() >= chips[e.chip].channels[e.channel].exported_at +
                                                appear_delay + udev_delay;
}

// ---- FUSE operations -----------------------------------------------------------

void *fs_init(struct fuse_conn_info *, struct fuse_config *cfg) {
    // Nothing cached: an export, a write elsewhere or udev's change must show at once.
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->direct_io = 1;
    return nullptr;
}

int fs_getattr(const char *path, struct stat *st, struct fuse_file_info *) {
    std::lock_guard<std::mutex> lock(state_lock);
    const Entry *e = find(path);
    if (e == nullptr) {
        return -ENOENT;
    }
    *st = {};
    st->st_nlink = 1;
    st->st_atime = st->st_mtime = st->st_ctime = mounted_at;
    // Until udev has handled the export, a new pwmK/ is root's with the kernel's modes.
    bool udev = udev_done(*e);
    st->st_uid = udev ? owner_uid : 0;
    st->st_gid = udev ? owner_gid : 0;
    if (e->kind == Kind::dir) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
    } else if (e->kind == Kind::link) {
        st->st_mode = S_IFLNK | 0777;
        st->st_size = static_cast<off_t>(e->target.size());
    } else {
        mode_t mode = has_store(e->kind) ? (has_show(e->kind) ? 0644 : 0200) : 0444;
        if (has_store(e->kind) && write_mode != 0 && udev) {
            mode = write_mode;
        }
        st->st_mode = S_IFREG | mode;
        st->st_size = kPageSize;
    }
    return 0;
}

int fs_readlink(const char *path, char *buf, size_t size) {
    std::lock_guard<std::mutex> lock(state_lock);
    const Entry *e = find(path);
    if (e == nullptr) {
        return -ENOENT;
    }
    if (e->kind != Kind::link) {
        return -EINVAL;
    }
    snprintf(buf, size, "%s", e->target.c_str());
    return 0;
}

int fs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info *,
               enum fuse_readdir_flags) {
    std::lock_guard<std::mutex> lock(state_lock);
    const Entry *e = find(path);
    if (e == nullptr) {
        return -ENOENT;
    }
    if (e->kind != Kind::dir) {
        return -ENOTDIR;
    }
    auto none = static_cast<fuse_fill_dir_flags>(0);
    fill(buf, ".", nullptr, 0, none);
    fill(buf, "..", nullptr, 0, none);
    for (size_t child : e->children) {
        if (visible(entries[child])) {
            const std::string &p = entries[child].path;
            fill(buf, p.c_str() + p.rfind('/') + 1, nullptr, 0, none);
        }
    }
    return 0;
}

// kernfs_fop_open: a file without a show or a store cannot be opened for it, whatever its mode.
int fs_open(const char *path, struct fuse_file_info *fi) {
    std::lock_guard<std::mutex> lock(state_lock);
    const Entry *e = find(path);
    if (e == nullptr) {
        return -ENOENT;
    }
    int access = fi->flags & O_ACCMODE;
    if ((access != O_WRONLY && !has_show(e->kind)) || (access != O_RDONLY && !has_store(e->kind))) {
        return -EACCES;
    }
    uint32_t generation = e->channel < 0 ? 0 : chips[e->chip].channels[e->channel].generation;
    fi->fh = static_cast<uint64_t>(generation) << 32 | entry_at[path];
    fi->direct_io = 1;
    return 0;
}

// The entry behind a descriptor; nullptr once its pwmK/ is unregistered (kernfs: ENODEV).
const Entry *opened(const struct fuse_file_info *fi) {
    const Entry &e = entries[fi->fh & 0xffffffffU];
    if (e.channel >= 0) {
        const Channel &ch = chips[e.chip].channels[e.channel];
        if (!ch.exported || ch.generation != fi->fh >> 32) {
            return nullptr;
        }
    }
    return &e;
}

int fs_read(const char *, char *buf, size_t size, off_t offset, struct fuse_file_info *fi) {
    std::lock_guard<std::mutex> lock(state_lock);
    const Entry *e = opened(fi);
    if (e == nullptr) {
        return -ENODEV;
    }
    std::string text;
    if (int r = show(*e, text); r != 0) {
        return r;
    }
    if (offset >= static_cast<off_t>(text.size())) {
        return 0;
    }
    size_t n = std::min(size, text.size() - static_cast<size_t>(offset));
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): a read's bytes, counted, not a string.
    memcpy(buf, text.data() + offset, n);
    return static_cast<int>(n);
}

// sysfs ignores the offset: every write is one store of its first page.
int fs_write(const char *, const char *buf, size_t size, off_t, struct fuse_file_info *fi) {
    std::lock_guard<std::mutex> lock(state_lock);
    const Entry *e = opened(fi);
    if (e == nullptr) {
        return -ENODEV;
    }
    size = std::min(size, kPageSize);
    std::string text(buf, size); // the store sees it up to its first NUL
    int r = store(*e, text.c_str());
    // The tree's own control is no write of the class.
    if (e->kind != Kind::state) {
        log_write(*e, buf, size, r);
    }
    return r != 0 ? r : static_cast<int>(size);
}

// O_TRUNC, as a shell's redirection opens with, does nothing to an attribute.
int fs_truncate(const char *path, off_t, struct fuse_file_info *) {
    std::lock_guard<std::mutex> lock(state_lock);
    return find(path) == nullptr ? -ENOENT : 0;
}

int fs_create(const char *, mode_t, struct fuse_file_info *) {
    return -EACCES;
}

void fuse_log_line(enum fuse_log_level, const char *fmt, va_list ap) {
    if (mounting) {
        vsnprintf(fuse_message, sizeof fuse_message, fmt, ap);
        fuse_message[strcspn(fuse_message, "\n")] = '\0';
    } else {
        vfprintf(stderr, fmt, ap);
    }
}

// ---- Start -----------------------------------------------------------------------

void usage(FILE *out) {
    fprintf(out, R"(Usage: boat-pwmfs [OPTION]... MOUNTPOINT [TABLE-LINE]...
Mounts a stand-in of Linux's sysfs PWM class at MOUNTPOINT and serves it in the
foreground until SIGTERM, SIGINT or SIGHUP, then unmounts. The board layer's PWM
root is MOUNTPOINT/class/pwm. Writes follow the kernel's rules (each one applied
as a whole new state: period 0 or duty above period is EINVAL; export of a
requested channel EBUSY, past npwm ENODEV; polarity "normal" or "inversed", also
on an enabled channel, which the core hands to the driver; unexport keeps the
channel's state). MOUNTPOINT/pwmfs-state lists every channel's state, exported or
not; a line "channel N K fail=ATTRIBUTE:ERRNO..." written to it changes what that
channel's driver refuses from then on (ERRNO 0: nothing).

Table (lines from --table and the arguments after MOUNTPOINT; '#' starts a comment):
  chip N DEVICE [npwm=K] [of=/DT/PATH] [fixed-polarity]
      pwmchipN on platform device DEVICE (default 2 channels; of= adds the
      of_node link; fixed-polarity: its driver refuses a polarity change of an
      enabled channel with EBUSY, as drivers that latch it do)
  channel N K STATE [period=NS] [duty=NS] [polarity=normal|inversed] [enable=0|1]
                [fail=ATTRIBUTE:ERRNO]...
      channel K of pwmchipN starts as STATE (below); each fail= makes its driver
      refuse the writes of ATTRIBUTE (period, duty_cycle, polarity, enable, or
      the chip's export of this channel) that the core's checks let through with
      ERRNO (EIO, ETIMEDOUT, ...), keeping the state, as a driver whose apply (or
      request) fails. STATE is one of:
        fresh     period 0, duty 0, normal, disabled, not exported (the default)
        good      exported, period 13666000, duty 0, normal, enabled
        inversed  period 13666000, duty 0, inversed, disabled, not exported
        claimed   held by a kernel consumer: export is EBUSY, no pwmK/ appears
        running   exported by another user, period 13666000, duty 6833000, enabled
  Without a chip line: chip 0 fe20c000.pwm npwm=2 of=/soc/pwm@7e20c000

Options:
  --table FILE       read table lines from FILE
  --log FILE         append one line per write: PATH "TEXT" RESULT, PATH under
                     class/pwm, TEXT the bytes written (C escapes), RESULT OK or
                     the errno name (EINVAL, EBUSY, ENODEV, ERANGE)
  --delay MS         pwmK/ appears MS after its export (default 100), as udev sees it
  --udev-delay MS    pwmK/'s files are root's with the kernel's modes for MS more
                     (default 0), as before udev's rule has run
  --owner USER       owner of every file (name or number; default root)
  --group GROUP      group of every file (name or number; default root)
  --mode OCTAL       mode of the writable files (default the kernel's: 0644 for
                     pwmK/'s attributes, 0200 for export and unexport)
  --allow-other      let other users than the mounting one in (FUSE's allow_other)
  --die-with-parent  stop as on SIGTERM when the parent process ends
  -h, --help         this text

It prints "mounted MOUNTPOINT" once the tree is up (MOUNTPOINT/pwmfs-state then
exists). Exit: 0 after a signal, 1 on a failure, 2 on a usage error, 77 when
FUSE cannot be used here (no /dev/fuse, mounting not permitted), with one line.
A shell's background job starts with SIGINT ignored: stop it with SIGTERM. A
mount left by a killed run (ENOTCONN) at MOUNTPOINT is detached first; with
fusermount3 installed, a killed boat-pwmfs's mount goes by itself. The links
(device, of_node) are relative within MOUNTPOINT: bind-mount all of it, e.g. into
a container, and give the board layer MOUNTPOINT/class/pwm as its PWM root.
Example, as root:
  boat-pwmfs --log /tmp/w.log --owner root --group gpio --mode 0660 --allow-other \
    /tmp/pwm 'chip 0 1f00098000.pwm npwm=4 of=/axi/pcie@120000/rp1/pwm@98000' \
    'channel 0 2 inversed' 'channel 0 3 good' &
)");
}

[[noreturn]] void die(int code, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fputs("boat-pwmfs: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
    // NOLINTNEXTLINE(concurrency-mt-unsafe): only while setting up, before fuse_loop_mt's threads.
    exit(code);
}

bool parse_number(std::string_view text, long long &out, long long min, long long max, int base) {
    const char *end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, out, base);
    return ec == std::errc() && p == end && out >= min && out <= max;
}

Chip *chip_numbered(long long n) {
    for (Chip &c : chips) {
        if (c.number == n) {
            return &c;
        }
    }
    return nullptr;
}

void set_state(Channel &ch, const std::string &state, const std::string &where) {
    ch = Channel{};
    if (state == "good" || state == "running") {
        ch.exported = true;
        ch.enabled = true;
        ch.period = kGoodPeriodNs;
        ch.duty = state == "running" ? kGoodPeriodNs / 2 : 0;
    } else if (state == "inversed") {
        ch.period = kGoodPeriodNs;
        ch.inversed = true;
    } else if (state == "claimed") {
        ch.claimed = true;
    } else if (state != "fresh") {
        die(kExitUsage, "%s: unknown state '%s' (fresh, good, inversed, claimed, running)",
            where.c_str(), state.c_str());
    }
}

// fail=ATTRIBUTE:ERRNO, e.g. duty_cycle:EIO: the errno by its name, as the log writes it.
bool fail_option(Channel &ch, const std::string &value) {
    size_t colon = value.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    std::string attribute = value.substr(0, colon);
    std::string name = value.substr(colon + 1);
    for (Kind k : {Kind::period, Kind::duty, Kind::polarity, Kind::enable, Kind::export_}) {
        if (attribute != kind_name(k)) {
            continue;
        }
        if (name == "0") {
            ch.fail[fail_slot(k)] = 0;
            return true;
        }
        for (int err = 1; err < 4096; err++) {
            const char *known = strerrorname_np(err);
            if (known != nullptr && name == known) {
                ch.fail[fail_slot(k)] = err;
                return true;
            }
        }
    }
    return false;
}

void table_line(const std::string &text, const std::string &where) {
    std::vector<std::string> w;
    std::string word;
    for (char c : text.substr(0, text.find('#')) + " ") {
        if (isspace(static_cast<unsigned char>(c))) {
            if (!word.empty()) {
                w.push_back(word);
            }
            word.clear();
        } else {
            word += c;
        }
    }
    long long n = 0;
    long long k = 0;
    if (w.empty()) {
        return;
    }
    if (w[0] == "chip" && w.size() >= 3 && parse_number(w[1], n, 0, INT_MAX) &&
        w[2].find('/') == std::string::npos && chip_numbered(n) == nullptr) {
        Chip chip{static_cast<int>(n), w[2], "", std::vector<Channel>(2), false};
        for (size_t i = 3; i < w.size(); i++) {
            if (w[i].starts_with("npwm=") && parse_number(w[i].substr(5), k, 1, 1024)) {
                chip.channels.resize(static_cast<size_t>(k));
            } else if (w[i].starts_with("of=/")) {
                chip.dt_path = w[i].substr(3);
            } else if (w[i] == "fixed-polarity") {
                chip.fixed_polarity = true;
            } else {
                die(kExitUsage, "%s: bad chip option '%s'", where.c_str(), w[i].c_str());
            }
        }
        chips.push_back(chip);
        return;
    }
    Chip *chip = w[0] == "channel" && w.size() >= 4 && parse_number(w[1], n, 0, INT_MAX)
                     ? chip_numbered(n)
                     : nullptr;
    if (chip == nullptr ||
        !parse_number(w[2], k, 0, static_cast<long long>(chip->channels.size()) - 1)) {
        die(kExitUsage,
            "%s: expected 'chip N DEVICE ...' or 'channel N K STATE ...' after its chip: %s",
            where.c_str(), text.c_str());
    }
    Channel &ch = chip->channels[static_cast<size_t>(k)];
    set_state(ch, w[3], where);
    for (size_t i = 4; i < w.size(); i++) {
        long long v = 0;
        std::string name = w[i].substr(0, w[i].find('='));
        std::string value =
            w[i].find('=') == std::string::npos ? "" : w[i].substr(w[i].find('=') + 1);
        if (name == "period" && parse_number(value, v, 0, LLONG_MAX)) {
            ch.period = static_cast<uint64_t>(v);
        } else if (name == "duty" && parse_number(value, v, 0, LLONG_MAX)) {
            ch.duty = static_cast<uint64_t>(v);
        } else if (name == "polarity" && (value == "normal" || value == "inversed")) {
            ch.inversed = value == "inversed";
        } else if (name == "enable" && (value == "0" || value == "1")) {
            ch.enabled = value == "1";
        } else if (name != "fail" || !fail_option(ch, value)) {
            die(kExitUsage, "%s: bad channel option '%s'", where.c_str(), w[i].c_str());
        }
    }
}

long long milliseconds(const char *text, const char *option) {
    long long v = 0;
    if (!parse_number(text, v, 0, 3600000)) {
        die(kExitUsage, "%s takes milliseconds, not '%s'", option, text);
    }
    return v;
}

// A mount left by a server that died: the kernel answers ENOTCONN until it is detached.
void detach_stale(const char *mountpoint) {
    struct stat st;
    if (stat(mountpoint, &st) == 0 || errno != ENOTCONN || umount2(mountpoint, MNT_DETACH) == 0) {
        return;
    }
    pid_t pid = -1;
    const char *argv[] = {"fusermount3", "-u", "-z", "-q", mountpoint, nullptr};
    if (posix_spawnp(&pid, "fusermount3", nullptr, nullptr, const_cast<char **>(argv), environ) ==
        0) {
        int status = 0;
        waitpid(pid, &status, 0);
    }
}

bool fusermount_present() {
    const char *path = getenv("PATH");
    std::string dirs = std::string("/usr/bin:/bin:") + (path != nullptr ? path : "");
    for (size_t at = 0; at <= dirs.size();) {
        size_t colon = std::min(dirs.find(':', at), dirs.size());
        if (access((dirs.substr(at, colon - at) + "/fusermount3").c_str(), X_OK) == 0) {
            return true;
        }
        at = colon + 1;
    }
    return false;
}

// The ids of a user and a group name, through the reentrant look-ups.
bool user_id(const char *name, uid_t &uid) {
    passwd entry{};
    passwd *found = nullptr;
    char buf[4096];
    if (getpwnam_r(name, &entry, buf, sizeof buf, &found) != 0 || found == nullptr) {
        return false;
    }
    uid = entry.pw_uid;
    return true;
}

bool group_id(const char *name, gid_t &gid) {
    struct group entry {};
    struct group *found = nullptr;
    char buf[4096];
    if (getgrnam_r(name, &entry, buf, sizeof buf, &found) != 0 || found == nullptr) {
        return false;
    }
    gid = entry.gr_gid;
    return true;
}

} // namespace

int main(int argc, char **argv) {
    enum { table = 1000, log, delay, udev, owner, group, mode, allow_other, die_with_parent };
    const option options[] = {
        {"table", required_argument, nullptr, table},
        {"log", required_argument, nullptr, log},
        {"delay", required_argument, nullptr, delay},
        {"udev-delay", required_argument, nullptr, udev},
        {"owner", required_argument, nullptr, owner},
        {"group", required_argument, nullptr, group},
        {"mode", required_argument, nullptr, mode},
        {"allow-other", no_argument, nullptr, allow_other},
        {"die-with-parent", no_argument, nullptr, die_with_parent},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    std::vector<std::string> table_files;
    const char *log_path = nullptr;
    bool other = false;
    bool with_parent = false;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the options are read before any thread exists.
    for (int opt; (opt = getopt_long(argc, argv, "+h", options, nullptr)) != -1;) {
        long long v = 0;
        switch (opt) {
        case table:
            table_files.emplace_back(optarg);
            break;
        case log:
            log_path = optarg;
            break;
        case delay:
            appear_delay = std::chrono::milliseconds(milliseconds(optarg, "--delay"));
            break;
        case udev:
            udev_delay = std::chrono::milliseconds(milliseconds(optarg, "--udev-delay"));
            break;
        case owner:
            if (user_id(optarg, owner_uid)) {
                break;
            }
            if (!parse_number(optarg, v, 0, INT_MAX)) {
                die(kExitUsage, "--owner: no user '%s'", optarg);
            }
            owner_uid = static_cast<uid_t>(v);
            break;
        case group:
            if (group_id(optarg, owner_gid)) {
                break;
            }
            if (!parse_number(optarg, v, 0, INT_MAX)) {
                die(kExitUsage, "--group: no group '%s'", optarg);
            }
            owner_gid = static_cast<gid_t>(v);
            break;
        case mode:
            if (!parse_number(optarg, v, 1, 0777, 8)) {
                die(kExitUsage, "--mode takes an octal mode such as 0660, not '%s'", optarg);
            }
            write_mode = static_cast<mode_t>(v);
            break;
        case allow_other:
            other = true;
            break;
        case die_with_parent:
            with_parent = true;
            break;
        case 'h':
            usage(stdout);
            return 0;
        default:
            fprintf(stderr, "Try 'boat-pwmfs --help'.\n");
            return kExitUsage;
        }
    }
    if (optind >= argc) {
        die(kExitUsage, "no mount point (see --help)");
    }
    const char *mountpoint = argv[optind];
    for (const std::string &file : table_files) {
        std::ifstream in(file);
        if (!in) {
            die(kExitUsage, "cannot read table %s", file.c_str());
        }
        std::string line;
        for (int n = 1; std::getline(in, line); n++) {
            table_line(line, file + ":" + std::to_string(n));
        }
    }
    for (int i = optind + 1; i < argc; i++) {
        table_line(argv[i], "argument '" + std::string(argv[i]) + "'");
    }
    if (chips.empty()) {
        chips.push_back({0, "fe20c000.pwm", "/soc/pwm@7e20c000", std::vector<Channel>(2), false});
    }
    // Channels exported before we came are there from the start, udev done.
    for (Chip &chip : chips) {
        for (Channel &ch : chip.channels) {
            ch.exported_at = Clock::now() - appear_delay - udev_delay;
        }
    }
    build_tree();
    mounted_at = time(nullptr);
    if (log_path != nullptr) {
        log_fd = open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (log_fd < 0) {
            die(1, "cannot open log %s: %s", log_path, errno_text(errno).c_str());
        }
    }
    pid_t parent = getppid();

    detach_stale(mountpoint);
    struct stat st;
    if (stat(mountpoint, &st) != 0 || !S_ISDIR(st.st_mode)) {
        die(1, "mount point %s: %s", mountpoint,
            errno != 0 ? errno_text(errno).c_str() : "not a directory");
    }
    int dev = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (dev < 0) {
        die(kExitUnavailable, "FUSE is not available here: /dev/fuse: %s",
            errno_text(errno).c_str());
    }
    close(dev);

    // default_permissions: the kernel checks the modes, as it does on sysfs.
    // auto_unmount: fusermount3 takes the mount down should we be killed.
    std::string mount_options = "fsname=boat-pwmfs,subtype=boat-pwmfs,default_permissions";
    if (other) {
        mount_options += ",allow_other";
    }
    if (fusermount_present()) {
        mount_options += ",auto_unmount";
    }
    const char *fuse_argv[] = {argv[0], "-o", mount_options.c_str(), nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char **>(fuse_argv));
    fuse_operations ops{};
    ops.init = fs_init;
    ops.getattr = fs_getattr;
    ops.readlink = fs_readlink;
    ops.readdir = fs_readdir;
    ops.open = fs_open;
    ops.read = fs_read;
    ops.write = fs_write;
    ops.truncate = fs_truncate;
    ops.create = fs_create;
    fuse_set_log_func(fuse_log_line);
    struct fuse *fs = fuse_new(&args, &ops, sizeof ops, nullptr);
    if (fs == nullptr) {
        die(1, "cannot set up FUSE: %s", fuse_message);
    }
    if (fuse_mount(fs, mountpoint) != 0) {
        die(kExitUnavailable, "cannot mount at %s: %s", mountpoint, fuse_message);
    }
    mounting = false;
    if (fuse_set_signal_handlers(fuse_get_session(fs)) != 0) {
        fuse_unmount(fs);
        die(1, "cannot handle signals");
    }
    if (with_parent) {
        // In place of the harness's SIGKILL, which would leave the mount behind.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) {
            raise(SIGTERM); // the parent went before the signal was armed
        }
    }
    printf("mounted %s\n", mountpoint);
    fflush(stdout);
    // A signal ends the loop with its number; anything else is a failure.
    int r = fuse_loop_mt(fs, 0);
    fuse_remove_signal_handlers(fuse_get_session(fs));
    fuse_unmount(fs);
    fuse_destroy(fs);
    fuse_opt_free_args(&args);
    return r == SIGTERM || r == SIGINT || r == SIGHUP || r == 0 ? 0 : 1;
}
