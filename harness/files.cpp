// Temp dirs, whole-file reads, the test environment, trace files and the serial pty.
#include "files.h"

#include "errno_text.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

extern char **environ;

// ---- Failures ----------------------------------------------------------------

namespace {

std::atomic<HarnessFailureHook> failure_hook{nullptr};

} // namespace

void harness_failure(const std::string &what) {
    if (HarnessFailureHook hook = failure_hook.load()) {
        hook(what);
    } else {
        fprintf(stderr, "harness: %s\n", what.c_str());
    }
}

void harness_set_failure_hook(HarnessFailureHook hook) {
    failure_hook.store(hook);
}

// ---- Files -------------------------------------------------------------------

namespace {

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    // Best effort: a file that cannot be removed must not hide the test's result.
    ::remove(path);
    return 0;
}

} // namespace

TempDir::TempDir(std::string_view prefix) {
    std::string pattern(prefix);
    pattern += "XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) {
        path_ = pattern;
    } else {
        harness_failure("mkdtemp " + pattern + ": " + errno_text(errno));
    }
}

TempDir::~TempDir() {
    if (!path_.empty() && !kept_) {
        nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
}

std::string TempDir::file(std::string_view name) const {
    std::string out = path_;
    out += '/';
    out += name;
    return out;
}

std::optional<std::string> read_text_file(const std::string &path) {
    int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f < 0) {
        return std::nullopt;
    }
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(f, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            ::close(f);
            return std::nullopt;
        }
    }
    ::close(f);
    return out;
}

bool write_text_file(const std::string &path, std::string_view contents) {
    int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (f < 0) {
        return false;
    }
    const char *p = contents.data();
    size_t left = contents.size();
    while (left > 0) {
        ssize_t n = ::write(f, p, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ::close(f);
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return ::close(f) == 0;
}

// ---- Environment -------------------------------------------------------------

Env make_env(int broker_port, const Env &extra) {
    Env env;
    for (char **e = environ; *e != nullptr; ++e) {
        std::string_view entry = *e;
        if (entry.starts_with("BOAT_")) {
            env.push_back({std::string(entry.substr(0, entry.find('='))), std::nullopt});
        }
    }
    // Never the real board's pins from a test.
    env.push_back({"BOAT_BOARD", "sim"});
    // A test run under a service manager must not hand its socket to the controllers.
    for (const char *name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) {
        env.push_back({name, std::nullopt});
    }
    env.push_back({"BOAT_BROKER_HOST", "127.0.0.1"});
    env.push_back({"BOAT_BROKER_PORT", std::to_string(broker_port)});
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// ---- Trace -------------------------------------------------------------------

std::vector<TraceLine> read_trace(const std::string &path, int *bad) {
    std::vector<TraceLine> lines;
    int bad_lines = 0;
    std::optional<std::string> text = read_text_file(path);
    if (text) {
        std::string_view rest = *text;
        for (size_t nl = rest.find('\n'); nl != std::string_view::npos; nl = rest.find('\n')) {
            TraceLine t;
            if (parse_trace_line(rest.substr(0, nl), t)) {
                lines.push_back(std::move(t));
            } else {
                ++bad_lines;
            }
            rest.remove_prefix(nl + 1);
        }
    }
    if (bad != nullptr) {
        *bad = bad_lines;
    }
    return lines;
}

std::vector<TraceLine> trace_lines(const std::vector<TraceLine> &lines, int pin,
                                   std::string_view kind) {
    std::vector<TraceLine> out;
    for (const TraceLine &t : lines) {
        if (t.pin == pin && t.kind == kind) {
            out.push_back(t);
        }
    }
    return out;
}

std::optional<int64_t> trace_last(const std::vector<TraceLine> &lines, int pin,
                                  std::string_view kind) {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (it->pin == pin && it->kind == kind) {
            return it->value;
        }
    }
    return std::nullopt;
}

bool wait_trace(const std::string &path,
                const std::function<bool(const std::vector<TraceLine> &)> &pred, Millis timeout,
                std::vector<TraceLine> *seen) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::vector<TraceLine> lines = read_trace(path);
        bool ok = pred(lines);
        if (ok || std::chrono::steady_clock::now() >= deadline) {
            if (seen != nullptr) {
                *seen = std::move(lines);
            }
            return ok;
        }
        std::this_thread::sleep_for(Millis(20));
    }
}

// ---- Serial pty --------------------------------------------------------------

PtyPair::~PtyPair() {
    if (master_ >= 0) {
        ::close(master_);
    }
    if (slave_ >= 0) {
        ::close(slave_);
    }
}

bool PtyPair::open() {
    if (master_ >= 0) {
        error_ = "already open";
        return false;
    }
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
        error_ = "openpty: " + errno_text(errno);
        return false;
    }
    // Children of the test must not hold the line open behind its back.
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    char name[256] = {};
    if (ttyname_r(slave_, name, sizeof name) != 0) {
        error_ = "ttyname_r failed";
        return false;
    }
    slave_path_ = name;
    return set_slave_termios([](termios &t) { cfmakeraw(&t); });
}

bool PtyPair::write(std::string_view bytes, Millis timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!bytes.empty()) {
        ssize_t n = ::write(master_, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            error_ = "write to pty: " + errno_text(errno);
            return false;
        }
        auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            error_ = "pty write timed out with " + std::to_string(bytes.size()) + " bytes left";
            return false;
        }
        pollfd p{master_, POLLOUT, 0};
        poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    }
    return true;
}

termios PtyPair::slave_termios() const {
    termios t{};
    tcgetattr(slave_, &t);
    return t;
}

bool PtyPair::set_slave_termios(const std::function<void(termios &)> &change) {
    termios t{};
    if (tcgetattr(slave_, &t) != 0) {
        error_ = "tcgetattr: " + errno_text(errno);
        return false;
    }
    change(t);
    if (tcsetattr(slave_, TCSANOW, &t) != 0) {
        error_ = "tcsetattr: " + errno_text(errno);
        return false;
    }
    return true;
}
