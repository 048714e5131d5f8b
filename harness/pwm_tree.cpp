// A boat-pwmfs mount for one test: start, the write log, the channels' states,
// and an unmount that leaves nothing behind.
#include "pwm_tree.h"

#include "errno_text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kExitUnavailable = 77; // boat-pwmfs: FUSE cannot be used here

// Mount points of boat-pwmfs, from /proc/self/mountinfo (no spaces in ours).
std::vector<std::string> pwmfs_mounts() {
    std::vector<std::string> out;
    std::optional<std::string> info = read_text_file("/proc/self/mountinfo");
    std::string_view rest = info ? std::string_view(*info) : std::string_view();
    while (!rest.empty()) {
        size_t nl = std::min(rest.find('\n'), rest.size());
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(std::min(nl + 1, rest.size()));
        size_t dash = line.find(" - fuse.boat-pwmfs ");
        if (dash == std::string_view::npos) {
            continue;
        }
        // id parent major:minor root mountpoint ...
        size_t at = 0;
        for (int field = 0; field < 4 && at != std::string_view::npos; field++) {
            at = line.find(' ', at + 1);
        }
        if (at != std::string_view::npos) {
            size_t end = line.find(' ', at + 1);
            out.emplace_back(line.substr(at + 1, end - at - 1));
        }
    }
    return out;
}

bool mounted(const std::string &path) {
    for (const std::string &m : pwmfs_mounts()) {
        if (m == path) {
            return true;
        }
    }
    return false;
}

// Lazily, so a descriptor still open in the test cannot keep it up.
bool detach(const std::string &path) {
    if (umount2(path.c_str(), MNT_DETACH) == 0) {
        return true;
    }
    Process fusermount;
    ProcessOptions o;
    o.program = "/usr/bin/fusermount3";
    o.args = {"-u", "-z", "-q", path};
    o.mode = ProcessOptions::Mode::pipes;
    return fusermount.start(o) && fusermount.wait_exit() == ExitStatus::exited(0);
}

int errno_named(std::string_view name) {
    for (int e = 1; e < 200; e++) {
        const char *n = strerrorname_np(e);
        if (n != nullptr && name == n) {
            return e;
        }
    }
    return -1;
}

// The log's quoted text back into bytes; false when it is not one.
bool unquote(std::string_view quoted, std::string &out) {
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') {
        return false;
    }
    quoted = quoted.substr(1, quoted.size() - 2);
    for (size_t i = 0; i < quoted.size(); i++) {
        if (quoted[i] != '\\') {
            out += quoted[i];
        } else if (i + 1 < quoted.size() && quoted[i + 1] == 'x' && i + 3 < quoted.size()) {
            out += static_cast<char>(std::stoi(std::string(quoted.substr(i + 2, 2)), nullptr, 16));
            i += 3;
        } else if (i + 1 < quoted.size()) {
            char c = quoted[++i];
            out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
        }
    }
    return true;
}

} // namespace

std::ostream &operator<<(std::ostream &out, const PwmWrite &w) {
    out << w.path << " \"";
    for (char c : w.text) {
        if (c == '\n') {
            out << "\\n";
        } else if (c == '"' || c == '\\') {
            out << '\\' << c;
        } else {
            out << c;
        }
    }
    const char *name = w.error == 0 ? "OK" : strerrorname_np(w.error);
    return out << "\" " << (name != nullptr ? name : std::to_string(w.error).c_str());
}

std::ostream &operator<<(std::ostream &out, const PwmChannelState &s) {
    return out << (s.exported ? "exported" : "unexported") << (s.claimed ? " claimed" : "")
               << " period=" << s.period << " duty_cycle=" << s.duty_cycle
               << (s.inversed ? " inversed " : " normal ") << (s.enabled ? "enabled" : "disabled");
}

int pwmfs_detach_stale() {
    int count = 0;
    for (const std::string &m : pwmfs_mounts()) {
        struct stat st;
        if (stat(m.c_str(), &st) != 0 && errno == ENOTCONN && detach(m)) {
            ::rmdir(m.c_str());
            count++;
        }
    }
    return count;
}

PwmTree::~PwmTree() {
    stop();
}

bool PwmTree::start(const PwmTreeOptions &options, Millis timeout) {
    if (process_) {
        error_ = "already started";
        return false;
    }
    if (std::string_view(kPwmfsPath).empty()) {
        unavailable_ = true;
        error_ = "boat-pwmfs was not built (libfuse3-dev is missing)";
        return false;
    }
    pwmfs_detach_stale();
    dir_ = std::make_unique<TempDir>("/tmp/boat-pwmfs-");
    if (dir_->path().empty()) {
        error_ = "no temp dir";
        return false;
    }
    root_ = dir_->file("mnt");
    // Users other than root must be able to reach the mount point.
    if (::mkdir(root_.c_str(), 0755) != 0 ||
        (options.allow_other && ::chmod(dir_->path().c_str(), 0755) != 0)) {
        error_ = "mkdir " + root_ + ": " + errno_text(errno);
        return false;
    }
    ProcessOptions o;
    o.program = kPwmfsPath;
    o.mode = ProcessOptions::Mode::pipes;
    o.args = {"--log",
              log_path(),
              "--delay",
              std::to_string(options.delay.count()),
              "--udev-delay",
              std::to_string(options.udev_delay.count()),
              "--die-with-parent"};
    if (!options.owner.empty()) {
        o.args.insert(o.args.end(), {"--owner", options.owner});
    }
    if (!options.group.empty()) {
        o.args.insert(o.args.end(), {"--group", options.group});
    }
    if (options.mode != 0) {
        char mode[16];
        snprintf(mode, sizeof mode, "%o", options.mode);
        o.args.insert(o.args.end(), {"--mode", mode});
    }
    if (options.allow_other) {
        o.args.emplace_back("--allow-other");
    }
    o.args.push_back(root_);
    o.args.insert(o.args.end(), options.table.begin(), options.table.end());
    process_ = std::make_unique<Process>();
    if (!process_->start(o)) {
        error_ = process_->error();
        return false;
    }
    if (!process_->wait_output("mounted ", timeout)) {
        ExitStatus status = process_->wait_exit(Millis(2000));
        std::string why = process_->error_output();
        while (!why.empty() && why.back() == '\n') {
            why.pop_back();
        }
        unavailable_ = status == ExitStatus::exited(kExitUnavailable);
        error_ = (why.empty() ? "boat-pwmfs did not mount" : why) + " (" + describe(status) + ")";
        stop();
        return false;
    }
    struct stat st;
    if (::stat(dir_->file("mnt/pwmfs-state").c_str(), &st) != 0) {
        error_ = "boat-pwmfs mounted, but " + root_ + "/pwmfs-state: " + errno_text(errno);
        stop();
        return false;
    }
    return true;
}

std::string PwmTree::pwm_root() const {
    return root_ + "/class/pwm";
}

std::string PwmTree::file(std::string_view path) const {
    return pwm_root() + "/" + std::string(path);
}

std::string PwmTree::log_path() const {
    return dir_ ? dir_->file("writes.log") : std::string();
}

pid_t PwmTree::pid() const {
    return process_ ? process_->pid() : -1;
}

int PwmTree::write(std::string_view path, std::string_view text) const {
    int f = ::open(file(path).c_str(), O_WRONLY | O_CLOEXEC);
    if (f < 0) {
        return errno;
    }
    ssize_t n = ::write(f, text.data(), text.size());
    int err = n < 0 ? errno : n == static_cast<ssize_t>(text.size()) ? 0 : EIO;
    ::close(f);
    return err;
}

int PwmTree::control(std::string_view line) const {
    int f = ::open((root_ + "/pwmfs-state").c_str(), O_WRONLY | O_CLOEXEC);
    if (f < 0) {
        return errno;
    }
    ssize_t n = ::write(f, line.data(), line.size());
    int err = n < 0 ? errno : n == static_cast<ssize_t>(line.size()) ? 0 : EIO;
    ::close(f);
    return err;
}

bool PwmTree::wait_writes(const std::function<bool(const std::vector<PwmWrite> &)> &pred,
                          Millis timeout, std::vector<PwmWrite> *seen) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::vector<PwmWrite> now = writes();
        bool ok = pred(now);
        if (ok || std::chrono::steady_clock::now() >= deadline) {
            if (seen != nullptr) {
                *seen = std::move(now);
            }
            return ok;
        }
        std::this_thread::sleep_for(Millis(10));
    }
}

std::vector<PwmWrite> PwmTree::writes() const {
    std::vector<PwmWrite> out;
    std::optional<std::string> text = read_text_file(log_path());
    std::string_view rest = text ? std::string_view(*text) : std::string_view();
    for (size_t nl = rest.find('\n'); nl != std::string_view::npos; nl = rest.find('\n')) {
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl + 1);
        size_t space = line.find(' ');
        size_t last = line.rfind(' ');
        PwmWrite w;
        if (space == std::string_view::npos || last <= space ||
            !unquote(line.substr(space + 1, last - space - 1), w.text)) {
            harness_failure("boat-pwmfs log: cannot read '" + std::string(line) + "'");
            continue;
        }
        w.path = line.substr(0, space);
        std::string_view result = line.substr(last + 1);
        w.error = result == "OK" ? 0 : errno_named(result);
        out.push_back(std::move(w));
    }
    return out;
}

std::optional<PwmChannelState> PwmTree::state(int chip, int channel) const {
    std::optional<std::string> text = read_text_file(root_ + "/pwmfs-state");
    std::string prefix = "pwmchip" + std::to_string(chip) + " " + std::to_string(channel) + " ";
    size_t at = text ? text->find(prefix) : std::string::npos;
    while (at != std::string::npos && at != 0 && (*text)[at - 1] != '\n') {
        at = text->find(prefix, at + 1);
    }
    if (at == std::string::npos) {
        return std::nullopt;
    }
    int exported = 0;
    int claimed = 0;
    unsigned long long period = 0;
    unsigned long long duty = 0;
    char polarity[16] = "";
    int enabled = 0;
    if (sscanf(text->c_str() + at + prefix.size(),
               "exported=%d claimed=%d period=%llu duty_cycle=%llu polarity=%15s enable=%d",
               &exported, &claimed, &period, &duty, polarity, &enabled) != 6) {
        return std::nullopt;
    }
    return PwmChannelState{
        exported != 0, claimed != 0, period, duty, strcmp(polarity, "inversed") == 0, enabled != 0};
}

bool PwmTree::stop(Millis timeout) {
    if (!process_) {
        return false;
    }
    ExitStatus status = process_->stop(timeout);
    if (status != ExitStatus::exited(0)) {
        error_ = "boat-pwmfs " + describe(status) + ": " + process_->error_output();
    }
    process_.reset();
    // Killed, or it could not unmount: the mount must not outlive the test.
    // After a kill the server's fusermount3 (auto_unmount) races us to it, and
    // a detach that finds it gone has failed at nothing.
    if (mounted(root_) && !detach(root_) && mounted(root_)) {
        harness_failure("cannot unmount " + root_ + ": left in place");
        dir_->keep();
    }
    dir_.reset();
    return status == ExitStatus::exited(0);
}
