// boat-bench: runs the controller on this machine against Debian's mosquitto on
// loopback and measures it, each figure beside a baseline taken in the same
// run, since on a shared machine only the ratios carry over from one run to
// the next. Prints one markdown table and writes the same as JSON.
//
// The phases, in order (about 80 s):
//   A  idle cost (an idle controller and the 2 x 1 kHz ticker side by side),
//      GNSS freshness at 1 Hz and at 10 Hz (two controllers on pseudo-terminals
//      fed by our own 9600-baud writers), and the in-process micro benchmarks;
//      none of these times anything shorter than a report's trip.
//   B  command-to-duty latency beside the broker round trip, then the dead-man
//      cut-off on an otherwise idle machine, on one controller.
//   C  the dead-man cut-off again with a spinning process on every core.
//   D  100 000 drive commands through the broker, beside the same to a plain
//      subscriber process.
//
// All times are CLOCK_MONOTONIC, the clock of the simulated board's trace.
#include <algorithm>
#include <atomic>
#include <cJSON.h>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <mosquitto.h>
#include <mutex>
#include <netinet/in.h>
#include <pty.h>
#include <random>
#include <sched.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "clock.h"
#include "nmea.h"
#include "trace.h"

extern char **environ;

namespace {

// ---------------------------------------------------------------- time

constexpr int64_t kMs = 1000000;
constexpr int64_t kSec = 1000000000;

void sleep_until(int64_t at) {
    struct timespec t = {static_cast<time_t>(at / kSec), static_cast<long>(at % kSec)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

void sleep_for(int64_t ns) {
    sleep_until(now_ns() + ns);
}

// Nearest-rank percentiles, in milliseconds.
struct Summary {
    size_t n = 0;
    double min = 0, p50 = 0, p99 = 0, max = 0;
};

Summary summarize(std::vector<int64_t> ns) {
    Summary s;
    s.n = ns.size();
    if (ns.empty()) {
        return s;
    }
    std::sort(ns.begin(), ns.end());
    auto rank = [&](double q) {
        size_t i = static_cast<size_t>(std::ceil(q * static_cast<double>(ns.size())));
        return static_cast<double>(ns[std::max<size_t>(i, 1) - 1]) / kMs;
    };
    s.min = static_cast<double>(ns.front()) / kMs;
    s.p50 = rank(0.50);
    s.p99 = rank(0.99);
    s.max = static_cast<double>(ns.back()) / kMs;
    return s;
}

std::string fmt(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int n = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) {
        vsnprintf(out.data(), out.size() + 1, format, again);
    }
    va_end(again);
    return out;
}

void progress(const std::string &text) {
    fprintf(stderr, "boat-bench: %s\n", text.c_str());
}

// ---------------------------------------------------------------- children

// Everything we started, for the signal handler: killed outright on Ctrl-C.
constexpr int kMaxChildren = 256;
volatile pid_t child_pids[kMaxChildren];
volatile sig_atomic_t child_count = 0;

void remember_child(pid_t pid) {
    for (int i = 0; i < child_count; i++) {
        if (child_pids[i] == 0) {
            child_pids[i] = pid;
            return;
        }
    }
    if (child_count < kMaxChildren) {
        child_pids[child_count] = pid;
        child_count = child_count + 1;
    }
}

void forget_child(pid_t pid) {
    for (int i = 0; i < child_count; i++) {
        if (child_pids[i] == pid) {
            child_pids[i] = 0;
        }
    }
}

void on_interrupt(int sig) {
    for (int i = 0; i < child_count; i++) {
        if (child_pids[i] > 0) {
            kill(child_pids[i], SIGKILL);
        }
    }
    _exit(128 + sig);
}

// Stops everything we started and exits with status 1.
[[noreturn]] void die(const std::string &text) {
    fprintf(stderr, "boat-bench: %s\n", text.c_str());
    for (int i = 0; i < child_count; i++) {
        if (child_pids[i] > 0) {
            kill(child_pids[i], SIGKILL);
        }
    }
    _exit(1);
}

// The environment without any BOAT_ setting of the caller's, on the simulated
// board, plus extra.
std::vector<std::string> child_environment(const std::vector<std::string> &extra) {
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; e++) {
        if (strncmp(*e, "BOAT_", 5) != 0) {
            env.emplace_back(*e);
        }
    }
    env.emplace_back("BOAT_BOARD=sim");
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// --fifo: the real-time priority the service's unit gives the controller
// (CPUSchedulingPolicy=fifo, CPUSchedulingPriority=10); 0 runs it as ordinary work.
int controller_fifo = 0;
// --fifo-all: the broker and the benchmark's own threads (its clients, its tick
// loop) under the same priority too, as if they were elsewhere on a board; the
// spinners stay ordinary work.
bool everything_fifo = false;

// Forks and execs args with env; out and err become its standard output and
// error, /dev/null its input; with fifo > 0 it runs under SCHED_FIFO at that
// priority, which its threads inherit. Must run on the main thread: the child's
// parent-death signal is tied to the thread that forked it.
pid_t spawn(const std::vector<std::string> &args, const std::vector<std::string> &env, int out,
            int err, int fifo = 0) {
    std::vector<char *> argv;
    argv.reserve(args.size() + 1);
    for (const std::string &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char *> envp;
    envp.reserve(env.size() + 1);
    for (const std::string &e : env) {
        envp.push_back(const_cast<char *>(e.c_str()));
    }
    envp.push_back(nullptr);
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            _exit(127);
        }
        dup2(null_fd, 0);
        dup2(out >= 0 ? out : null_fd, 1);
        dup2(err >= 0 ? err : null_fd, 2);
        // Not every library opens its descriptors close-on-exec (the MQTT
        // clients' sockets among them).
        close_range(3, ~0U, 0);
        sigset_t all;
        sigemptyset(&all);
        pthread_sigmask(SIG_SETMASK, &all, nullptr);
        signal(SIGPIPE, SIG_DFL);
        if (fifo > 0) {
            struct sched_param param {};
            param.sched_priority = fifo;
            if (sched_setscheduler(0, SCHED_FIFO, &param) != 0) {
                _exit(126);
            }
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(null_fd);
    if (pid > 0) {
        remember_child(pid);
    } else {
        perror("boat-bench: fork");
    }
    return pid;
}

// SIGTERM, up to 5 s to go, then SIGKILL; always reaped. Returns the wait status.
int stop_child(pid_t pid) {
    if (pid <= 0) {
        return 0;
    }
    int status = 0;
    kill(pid, SIGTERM);
    for (int i = 0; i < 500; i++) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            forget_child(pid);
            return status;
        }
        sleep_for(10 * kMs);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    forget_child(pid);
    return status;
}

// One process per core, each spinning until killed.
std::vector<pid_t> start_spinners(int count) {
    std::vector<pid_t> pids;
    pid_t parent = getpid();
    for (int i = 0; i < count; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) {
                _exit(0);
            }
            struct sched_param ordinary {};
            sched_setscheduler(0, SCHED_OTHER, &ordinary);
            volatile unsigned long spin = 0;
            for (;;) {
                spin = spin + 1;
            }
        }
        if (pid > 0) {
            remember_child(pid);
            pids.push_back(pid);
        }
    }
    return pids;
}

void stop_spinners(const std::vector<pid_t> &pids) {
    for (pid_t pid : pids) {
        kill(pid, SIGKILL);
    }
    for (pid_t pid : pids) {
        waitpid(pid, nullptr, 0);
        forget_child(pid);
    }
}

int usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    }
    return CPU_COUNT(&set);
}

// ---------------------------------------------------------------- files and /proc

std::string read_file(const std::string &path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

bool write_file(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) {
        return false;
    }
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

int open_output(const std::string &path) {
    return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

struct ProcSample {
    bool ok = false;
    int64_t at = 0;
    long ticks = 0;     // utime + stime of /proc/<pid>/stat, in clock ticks
    int64_t cpu_ns = 0; // the process's CPU clock, the same time to the nanosecond
    long rss_kib = 0;   // VmRSS
    long anon_kib = 0;  // of which RssAnon: heap, stacks, data
    long file_kib = 0;  // and RssFile: mapped program and library pages
    long switches = 0;  // context switches of all its threads: about one per wake-up
};

ProcSample sample_process(pid_t pid) {
    ProcSample s;
    s.at = now_ns();
    std::string stat = read_file(fmt("/proc/%d/stat", pid));
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) {
        return s;
    }
    // After the name: state (field 3) ... utime (14), stime (15).
    unsigned long utime = 0, stime = 0;
    if (sscanf(stat.c_str() + paren + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
               &utime, &stime) != 2) {
        return s;
    }
    s.ticks = static_cast<long>(utime + stime);
    clockid_t clock;
    struct timespec t;
    if (clock_getcpuclockid(pid, &clock) == 0 && clock_gettime(clock, &t) == 0) {
        s.cpu_ns = static_cast<int64_t>(t.tv_sec) * kSec + t.tv_nsec;
    }
    std::string status = read_file(fmt("/proc/%d/status", pid));
    size_t at = status.find("VmRSS:");
    if (at == std::string::npos || sscanf(status.c_str() + at, "VmRSS: %ld", &s.rss_kib) != 1) {
        return s;
    }
    if ((at = status.find("RssAnon:")) != std::string::npos) {
        sscanf(status.c_str() + at, "RssAnon: %ld", &s.anon_kib);
    }
    if ((at = status.find("RssFile:")) != std::string::npos) {
        sscanf(status.c_str() + at, "RssFile: %ld", &s.file_kib);
    }
    if (DIR *tasks = opendir(fmt("/proc/%d/task", pid).c_str())) {
        while (struct dirent *e = readdir(tasks)) {
            if (e->d_name[0] == '.') {
                continue;
            }
            std::string task = read_file(fmt("/proc/%d/task/%s/status", pid, e->d_name));
            for (const char *key :
                 {"\nvoluntary_ctxt_switches:", "\nnonvoluntary_ctxt_switches:"}) {
                long n = 0;
                size_t k = task.find(key);
                if (k != std::string::npos &&
                    sscanf(task.c_str() + k + strlen(key), "%ld", &n) == 1) {
                    s.switches += n;
                }
            }
        }
        closedir(tasks);
    }
    s.ok = true;
    return s;
}

double mib(long kib) {
    return static_cast<double>(kib) / 1024.0;
}

long rss_kib(pid_t pid) {
    return sample_process(pid).rss_kib;
}

// Where the resident pages are: per mapped file (anonymous mappings under
// "[anon]"), largest first, and the proportional set size, which splits each
// shared page among the processes that map it.
struct MemoryDetail {
    long pss_kib = 0;
    std::vector<std::pair<std::string, long>> by_file;
};

MemoryDetail memory_detail(pid_t pid) {
    MemoryDetail d;
    std::string rollup = read_file(fmt("/proc/%d/smaps_rollup", pid));
    size_t at = rollup.find("\nPss:");
    if (at != std::string::npos) {
        sscanf(rollup.c_str() + at, "\nPss: %ld", &d.pss_kib);
    }
    std::string smaps = read_file(fmt("/proc/%d/smaps", pid));
    std::string name;
    size_t pos = 0;
    while (pos < smaps.size()) {
        size_t end = smaps.find('\n', pos);
        if (end == std::string::npos) {
            end = smaps.size();
        }
        std::string line = smaps.substr(pos, end - pos);
        pos = end + 1;
        unsigned long lo = 0, hi = 0;
        long kib = 0;
        int path_at = 0;
        if (sscanf(line.c_str(), "%lx-%lx %*s %*s %*s %*s %n", &lo, &hi, &path_at) == 2 &&
            path_at > 0) {
            name = line.substr(static_cast<size_t>(path_at));
            size_t slash = name.rfind('/');
            if (slash != std::string::npos) {
                name = name.substr(slash + 1);
            }
            if (name.empty()) {
                name = "[anon]";
            }
        } else if (sscanf(line.c_str(), "Rss: %ld kB", &kib) == 1 && kib > 0) {
            auto it = std::find_if(d.by_file.begin(), d.by_file.end(),
                                   [&](const auto &e) { return e.first == name; });
            if (it == d.by_file.end()) {
                d.by_file.emplace_back(name, kib);
            } else {
                it->second += kib;
            }
        }
    }
    std::sort(d.by_file.begin(), d.by_file.end(),
              [](const auto &a, const auto &b) { return a.second > b.second; });
    return d;
}

// ---------------------------------------------------------------- the board's trace

struct PwmChange {
    int64_t ns;
    int pin;
    long duty;
};

// The duty changes of the simulated board's trace, in time order (the two
// keepers append concurrently, so lines may stand slightly out of order).
std::vector<PwmChange> read_pwm_trace(const std::string &path) {
    std::vector<PwmChange> out;
    std::string text = read_file(path);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            break;
        }
        TraceLine t;
        if (parse_trace_line(std::string_view(text).substr(pos, end - pos), t) && t.kind == "pwm") {
            out.push_back({t.ns, t.pin, static_cast<long>(t.value)});
        }
        pos = end + 1;
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const PwmChange &a, const PwmChange &b) { return a.ns < b.ns; });
    return out;
}

// First change of pin at or after from (and before until) that matches.
const PwmChange *find_change(const std::vector<PwmChange> &trace, int pin, int64_t from,
                             int64_t until, const std::function<bool(const PwmChange &)> &match) {
    auto it = std::lower_bound(trace.begin(), trace.end(), from,
                               [](const PwmChange &c, int64_t t) { return c.ns < t; });
    for (; it != trace.end() && it->ns < until; ++it) {
        if (it->pin == pin && match(*it)) {
            return &*it;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------- broker

struct Broker {
    pid_t pid = -1;
    int port = 0;
};

int free_port() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    if (s >= 0) {
        close(s);
    }
    return port;
}

bool port_accepts(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = s >= 0 && connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    if (s >= 0) {
        close(s);
    }
    return ok;
}

// mosquitto with a config of our own on a free loopback port.
// Nagle's algorithm is off on its sockets unless nagle: with it, a small
// message waits for the acknowledgement of the one before, and on loopback the
// receiver's delayed acknowledgement makes that tens of milliseconds.
bool start_broker(const std::string &mosquitto, const std::string &dir, bool nagle, Broker &b) {
    for (int attempt = 0; attempt < 5; attempt++) {
        b.port = free_port();
        std::string conf = dir + "/mosquitto.conf";
        std::string text = fmt("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n"
                               "set_tcp_nodelay %s\n",
                               b.port, nagle ? "false" : "true");
        if (b.port <= 0 || !write_file(conf, text)) {
            continue;
        }
        int log = open_output(dir + "/broker.log");
        b.pid = spawn({mosquitto, "-c", conf}, child_environment({}), log, log);
        close(log);
        for (int i = 0; i < 200 && b.pid > 0; i++) {
            if (port_accepts(b.port)) {
                return true;
            }
            if (waitpid(b.pid, nullptr, WNOHANG) == b.pid) {
                forget_child(b.pid);
                b.pid = -1;
                break;
            }
            sleep_for(50 * kMs);
        }
        stop_child(b.pid);
        b.pid = -1;
    }
    return false;
}

// ---------------------------------------------------------------- MQTT clients

using MessageHandler = std::function<void(const struct mosquitto_message *, int64_t)>;

struct Client {
    struct mosquitto *m = nullptr;
    std::mutex mu;
    std::condition_variable cv;
    bool connected = false;
    int pending_subscriptions = 0;
    MessageHandler on_message; // on the client's network thread, with the arrival time
};

void client_connected(struct mosquitto *, void *obj, int rc) {
    auto *c = static_cast<Client *>(obj);
    std::lock_guard lock(c->mu);
    c->connected = rc == 0;
    c->cv.notify_all();
}

void client_subscribed(struct mosquitto *, void *obj, int, int, const int *) {
    auto *c = static_cast<Client *>(obj);
    std::lock_guard lock(c->mu);
    c->pending_subscriptions--;
    c->cv.notify_all();
}

void client_message(struct mosquitto *, void *obj, const struct mosquitto_message *msg) {
    int64_t at = now_ns();
    auto *c = static_cast<Client *>(obj);
    if (c->on_message) {
        c->on_message(msg, at);
    }
}

// Leaves Nagle's algorithm on in our clients (--nagle), as libmosquitto does by default.
bool client_nagle = false;

// Connects, starts the client's network thread and waits for the subscriptions.
// Set on_message before.
bool client_open(Client &c, const std::string &id, int port,
                 const std::vector<std::string> &topics) {
    c.m = mosquitto_new(id.c_str(), true, &c);
    if (c.m == nullptr) {
        return false;
    }
    mosquitto_int_option(c.m, MOSQ_OPT_TCP_NODELAY, client_nagle ? 0 : 1);
    mosquitto_connect_callback_set(c.m, client_connected);
    mosquitto_subscribe_callback_set(c.m, client_subscribed);
    mosquitto_message_callback_set(c.m, client_message);
    if (mosquitto_connect(c.m, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(c.m) != MOSQ_ERR_SUCCESS) {
        return false;
    }
    std::unique_lock lock(c.mu);
    if (!c.cv.wait_for(lock, std::chrono::seconds(10), [&] { return c.connected; })) {
        return false;
    }
    c.pending_subscriptions = static_cast<int>(topics.size());
    lock.unlock();
    for (const std::string &t : topics) {
        if (mosquitto_subscribe(c.m, nullptr, t.c_str(), 0) != MOSQ_ERR_SUCCESS) {
            return false;
        }
    }
    lock.lock();
    return c.cv.wait_for(lock, std::chrono::seconds(10),
                         [&] { return c.pending_subscriptions <= 0; });
}

void client_close(Client &c) {
    if (c.m == nullptr) {
        return;
    }
    mosquitto_disconnect(c.m);
    mosquitto_loop_stop(c.m, false);
    mosquitto_destroy(c.m);
    c.m = nullptr;
}

bool publish(Client &c, const std::string &topic, const std::string &text) {
    return mosquitto_publish(c.m, nullptr, topic.c_str(), static_cast<int>(text.size()),
                             text.data(), 0, false) == MOSQ_ERR_SUCCESS;
}

// ---------------------------------------------------------------- controllers

struct Paths {
    std::string controller = BOAT_CONTROLLER_PATH;
    std::string micro = BOAT_MICRO_PATH;
    std::string ticker = BOAT_TICKER_PATH;
    std::string mosquitto = "/usr/sbin/mosquitto";
};

struct Controller {
    std::string name;
    std::string topic;
    std::string trace;
    pid_t pid = -1;
    int64_t started = 0;
    int pty_master = -1;
    int pty_slave = -1; // held so the terminal never hangs up
    int console = -1;   // read end of its standard output, when counted
    std::thread reader;
    std::atomic<long> drive_lines{0}; // "mode:1," lines seen on its standard output
    std::atomic<int64_t> first_report{0};
    long drives_sent = 0; // messages carrying a mode-1 entry published to it
};

// Counts the "mode:1," lines the controller prints, one per drive message of
// ours, and keeps its output in a file.
void count_console(Controller *c, const std::string &out_path) {
    static const char needle[] = "mode:1,";
    constexpr size_t kLen = sizeof needle - 1;
    int out = open_output(out_path);
    std::string window;
    char buf[65536];
    ssize_t n;
    while ((n = read(c->console, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n <= 0) {
            continue;
        }
        if (out >= 0 && write(out, buf, static_cast<size_t>(n)) < 0) {
            close(out);
            out = -1;
        }
        window.append(buf, static_cast<size_t>(n));
        long found = 0;
        size_t at = 0;
        while ((at = window.find(needle, at)) != std::string::npos) {
            found++;
            at += kLen;
        }
        if (found > 0) {
            c->drive_lines.fetch_add(found);
        }
        // The start of a needle cut by this read; too short to hold a whole one.
        if (window.size() > kLen - 1) {
            window.erase(0, window.size() - (kLen - 1));
        }
    }
    if (out >= 0) {
        close(out);
    }
}

// Starts a controller on the broker with a topic, client id, trace file and
// pseudo-terminal of its own. With count, its standard output is counted.
bool start_controller(Controller &c, const Paths &paths, const std::string &dir, int port,
                      bool count) {
    char pty_name[256];
    if (openpty(&c.pty_master, &c.pty_slave, pty_name, nullptr, nullptr) != 0) {
        perror("boat-bench: openpty");
        return false;
    }
    struct termios tio;
    if (tcgetattr(c.pty_slave, &tio) == 0) {
        cfmakeraw(&tio);
        cfsetspeed(&tio, B9600);
        tcsetattr(c.pty_slave, TCSANOW, &tio);
    }
    fcntl(c.pty_master, F_SETFD, FD_CLOEXEC);
    fcntl(c.pty_slave, F_SETFD, FD_CLOEXEC);
    c.trace = dir + "/" + c.name + ".trace";
    std::vector<std::string> env = child_environment({
        "BOAT_BROKER_HOST=127.0.0.1",
        fmt("BOAT_BROKER_PORT=%d", port),
        "BOAT_DEVICE_TOPIC=" + c.topic,
        "BOAT_CLIENT_ID=boat-bench-" + c.name,
        std::string("BOAT_SERIAL_DEVICE=") + pty_name,
        "BOAT_SIM_TRACE=" + c.trace,
    });
    int err = open_output(dir + "/" + c.name + ".err");
    int out = -1;
    int pipe_fds[2] = {-1, -1};
    if (count) {
        if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
            return false;
        }
        out = pipe_fds[1];
    } else {
        out = open_output(dir + "/" + c.name + ".out");
    }
    c.started = now_ns();
    c.pid = spawn({paths.controller}, env, out, err, controller_fifo);
    close(out);
    close(err);
    if (count) {
        c.console = pipe_fds[0];
        c.reader = std::thread(count_console, &c, dir + "/" + c.name + ".out");
    }
    return c.pid > 0;
}

void stop_controller(Controller &c) {
    stop_child(c.pid);
    c.pid = -1;
    if (c.reader.joinable()) {
        c.reader.join();
    }
    for (int *fd : {&c.console, &c.pty_master, &c.pty_slave}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}

bool is_report(const struct mosquitto_message *msg) {
    std::string text(static_cast<const char *>(msg->payload),
                     static_cast<size_t>(std::max(msg->payloadlen, 0)));
    return text.find("\"body\"") != std::string::npos && text.find("\"head\"") == std::string::npos;
}

// Commands are dropped until the whole second of start plus 4 has passed. The
// controller takes its start second before it publishes its first report, so
// once the second of that report's arrival plus 5 has begun the window is over.
bool wait_commands_taken(Controller &c) {
    int64_t deadline = now_ns() + 20 * kSec;
    while (c.first_report.load() == 0 && now_ns() < deadline) {
        sleep_for(10 * kMs);
    }
    int64_t first = c.first_report.load();
    if (first == 0) {
        return false;
    }
    sleep_until((first / kSec + 5) * kSec + 20 * kMs);
    return true;
}

std::string drive_text(int value) {
    return fmt("{\"head\":{\"message_type\":3},\"body\":{\"p_ctrl_req\":{\"data\":"
               "[{\"mode\":1,\"val\":%d},{\"mode\":2,\"val\":%d}]}}}",
               value, value);
}

// A command the controller prints a line for and otherwise ignores: the
// console's last block comes out behind enough of these.
const std::string kFiller =
    "{\"head\":{\"message_type\":3},\"body\":{\"p_ctrl_req\":{\"data\":[{\"mode\":9,\"val\":0}]}}}";

// Until every drive message sent has been counted on the console.
bool flush_console(Controller &c, Client &cl, int64_t deadline) {
    while (c.drive_lines.load() < c.drives_sent && now_ns() < deadline) {
        for (int i = 0; i < 8; i++) {
            publish(cl, c.topic, kFiller);
        }
        sleep_for(5 * kMs);
    }
    return c.drive_lines.load() >= c.drives_sent;
}

// ---------------------------------------------------------------- results

struct Row {
    std::string figure, value, baseline, ratio, target, met;
    cJSON *data; // numbers behind the row
};

std::vector<Row> rows;

cJSON *summary_json(const Summary &s) {
    cJSON *o = cJSON_CreateObject();
    cJSON_AddNumberToObject(o, "n", static_cast<double>(s.n));
    cJSON_AddNumberToObject(o, "min_ms", s.min);
    cJSON_AddNumberToObject(o, "p50_ms", s.p50);
    cJSON_AddNumberToObject(o, "p99_ms", s.p99);
    cJSON_AddNumberToObject(o, "max_ms", s.max);
    return o;
}

std::string summary_text(const Summary &s) {
    return fmt("p50 %.3f / p99 %.3f / max %.3f ms", s.p50, s.p99, s.max);
}

const char *yes_no(bool met) {
    return met ? "yes" : "**no**";
}

// ---------------------------------------------------------------- 1: latency

// Drive values 1..111 in steps of 7 (coprime to 111): each differs from the
// last, and one comes back only 111 commands later.
int next_value(int &sequence) {
    int v = 1 + (sequence * 7) % 111;
    sequence++;
    return v;
}

void figure_latency(Controller &c, Client &cl, int &seq, const std::string &rt_topic,
                    std::vector<int64_t> &rt_arrival, std::mutex &rt_mu) {
    constexpr int kCommands = 1000;
    progress(fmt("command-to-duty latency: %d commands, %d round trips", kCommands, kCommands));
    for (int i = 0; i < 20; i++) { // warm-up: connections, caches, the keepers' first window
        publish(cl, c.topic, drive_text(next_value(seq)));
        c.drives_sent++;
        sleep_for(3 * kMs);
    }
    {
        std::lock_guard lock(rt_mu);
        rt_arrival.assign(kCommands, 0);
    }
    std::vector<int64_t> rt_sent(kCommands), cmd_sent(kCommands);
    std::vector<int> cmd_value(kCommands);
    // Alternating round trips and commands 2.5 to 3.5 ms apart: the jitter keeps
    // the publishes from locking onto the keepers' 1 ms grid.
    std::mt19937 rng(20241222);
    std::uniform_int_distribution<int64_t> gap(2500000, 3500000);
    int64_t at = now_ns() + 10 * kMs;
    for (int slot = 0; slot < 2 * kCommands; slot++) {
        sleep_until(at);
        int i = slot / 2;
        if (slot % 2 == 0) {
            std::string text = fmt("%d", i);
            rt_sent[i] = now_ns();
            publish(cl, rt_topic, text);
        } else {
            cmd_value[i] = next_value(seq);
            std::string text = drive_text(cmd_value[i]);
            cmd_sent[i] = now_ns();
            publish(cl, c.topic, text);
            c.drives_sent++;
        }
        at += gap(rng);
    }
    sleep_for(300 * kMs);
    std::vector<PwmChange> trace = read_pwm_trace(c.trace);
    std::vector<int64_t> latency, round_trip;
    // A command is in force once the duty of it or of a later command shows: one
    // that arrives late enough to share a keeper tick with the next is
    // superseded, and its latency is until the newer duty appears.
    size_t lost = 0, superseded = 0;
    for (int i = 0; i < kCommands; i++) {
        int last = std::min(kCommands - 1, i + 100); // values come back after 111
        auto in_force = [&](const PwmChange &ch) {
            for (int j = i; j <= last; j++) {
                if (ch.duty == 9L * cmd_value[j] && ch.ns >= cmd_sent[j]) {
                    return true;
                }
            }
            return false;
        };
        const PwmChange *hit =
            find_change(trace, 21, cmd_sent[i], cmd_sent[i] + 500 * kMs, in_force);
        if (hit == nullptr) {
            lost++;
            continue;
        }
        latency.push_back(hit->ns - cmd_sent[i]);
        superseded += hit->duty != 9L * cmd_value[i] ? 1 : 0;
    }
    size_t rt_lost = 0;
    {
        std::lock_guard lock(rt_mu);
        for (int i = 0; i < kCommands; i++) {
            if (rt_arrival[i] > 0) {
                round_trip.push_back(rt_arrival[i] - rt_sent[i]);
            } else {
                rt_lost++;
            }
        }
    }
    Summary lat = summarize(latency), rt = summarize(round_trip);
    double limit = rt.p99 + 0.3;
    bool met = lost == 0 && lat.n >= 1000 && lat.p99 <= limit;
    cJSON *data = cJSON_CreateObject();
    cJSON_AddItemToObject(data, "latency", summary_json(lat));
    cJSON_AddItemToObject(data, "round_trip", summary_json(rt));
    cJSON_AddNumberToObject(data, "commands_without_duty", static_cast<double>(lost));
    cJSON_AddNumberToObject(data, "commands_superseded", static_cast<double>(superseded));
    cJSON_AddNumberToObject(data, "round_trips_lost", static_cast<double>(rt_lost));
    cJSON_AddNumberToObject(data, "limit_p99_ms", limit);
    std::string value = summary_text(lat) + fmt(" (n=%zu", lat.n);
    value += superseded > 0 ? fmt(", %zu superseded by the next", superseded) : "";
    value += lost > 0 ? fmt(", %zu without duty)", lost) : ")";
    rows.push_back({"1. command → duty latency", value, "broker round trip " + summary_text(rt),
                    fmt("p99 %.2f×", rt.p99 > 0 ? lat.p99 / rt.p99 : 0.0),
                    fmt("p99 ≤ round-trip p99 + 0.3 ms = %.3f ms", limit), yes_no(met), data});
}

// ---------------------------------------------------------------- 2: dead-man

// A keeper's tick loop without the controller, run beside the trials to show
// what this machine's timers allow: 1 ms absolute deadlines with 1 ns timer
// slack, the grid restarted at the first tick of a window, late ticks caught
// up, and the time from tick 1 to tick 201 taken as one window.
void probe_windows(const std::atomic<bool> *stop, std::vector<int64_t> *windows) {
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    while (!stop->load()) {
        int64_t next = now_ns();
        int64_t first = 0, now = 0;
        for (int tick = 1; tick <= 201; tick++) {
            next += kMs;
            sleep_until(next);
            now = now_ns();
            if (tick == 1) {
                first = now;
            }
            if (tick == 1) {
                next = now;
            }
        }
        windows->push_back(now - first);
    }
}

void figure_deadman(Controller &c, Client &cl, int &seq, const std::string &condition,
                    double p99_min, double p99_max) {
    constexpr int kTrials = 50;
    progress(fmt("dead-man cut-off, %s: %d trials", condition.c_str(), kTrials));
    sleep_for(300 * kMs); // whatever window is open closes first
    std::atomic<bool> probe_stop{false};
    std::vector<int64_t> probe;
    std::thread prober(probe_windows, &probe_stop, &probe);
    std::vector<int64_t> sent(kTrials);
    int64_t at = now_ns();
    for (int j = 0; j < kTrials; j++) {
        sleep_until(at);
        std::string text = drive_text(next_value(seq));
        sent[j] = now_ns();
        publish(cl, c.topic, text);
        c.drives_sent++;
        at = sent[j] + 300 * kMs;
    }
    sleep_until(at);
    std::vector<PwmChange> trace = read_pwm_trace(c.trace);
    // Split at the first duty: publish to the keeper's first write, then the
    // keeper's own 200 ticks.
    std::vector<int64_t> cutoff, transit, window;
    size_t lost = 0;
    for (int j = 0; j < kTrials; j++) {
        int64_t until = j + 1 < kTrials ? sent[j + 1] : at;
        const PwmChange *on = find_change(trace, 21, sent[j], until,
                                          [](const PwmChange &ch) { return ch.duty != 0; });
        const PwmChange *off = on == nullptr
                                   ? nullptr
                                   : find_change(trace, 21, on->ns, until,
                                                 [](const PwmChange &ch) { return ch.duty == 0; });
        if (off != nullptr) {
            cutoff.push_back(off->ns - sent[j]);
            transit.push_back(on->ns - sent[j]);
            window.push_back(off->ns - on->ns);
        } else {
            lost++;
        }
    }
    Summary s = summarize(cutoff);
    bool met =
        lost == 0 && s.n == kTrials && s.min >= 200.0 && s.p99 >= p99_min && s.p99 <= p99_max;
    probe_stop.store(true);
    prober.join();
    Summary tr = summarize(transit), win = summarize(window), pr = summarize(probe);
    cJSON *data = summary_json(s);
    cJSON_AddItemToObject(data, "bench_tick_loop_200_ticks", summary_json(pr));
    cJSON_AddNumberToObject(data, "trials_without_cutoff", static_cast<double>(lost));
    cJSON_AddItemToObject(data, "publish_to_first_duty", summary_json(tr));
    cJSON_AddItemToObject(data, "first_duty_to_zero", summary_json(win));
    std::string value = summary_text(s) + fmt(", min %.3f (n=%zu", s.min, s.n);
    value += lost > 0 ? fmt(", %zu without cut-off)", lost) : ")";
    value +=
        fmt("; of which to the first duty p99 %.3f, the 200 ticks p99 %.3f ms; a bench thread's "
            "own 200 ticks meanwhile p99 %.3f ms",
            tr.p99, win.p99, pr.p99);
    std::string target = p99_min > 0 ? fmt("%.0f ≤ p99 ≤ %.0f ms, none < 200", p99_min, p99_max)
                                     : fmt("p99 ≤ %.0f ms, none < 200", p99_max);
    rows.push_back({"2. dead-man cut-off, " + condition, value, "200 ms",
                    fmt("p99 %.3f×", s.p99 / 200.0), target, yes_no(met), data});
}

// ---------------------------------------------------------------- 3: idle cost

void figure_idle(const ProcSample &c0, const ProcSample &c1, const ProcSample &t0,
                 const ProcSample &t1, const MemoryDetail &detail) {
    double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    auto share = [&](const ProcSample &a, const ProcSample &b) {
        return 100.0 * static_cast<double>(b.ticks - a.ticks) / ticks /
               (static_cast<double>(b.at - a.at) / kSec);
    };
    auto precise = [](const ProcSample &a, const ProcSample &b) {
        return 100.0 * static_cast<double>(b.cpu_ns - a.cpu_ns) / static_cast<double>(b.at - a.at);
    };
    bool ok = c0.ok && c1.ok && t0.ok && t1.ok;
    double cs = ok ? share(c0, c1) : 0, ts = ok ? share(t0, t1) : 0;
    double cp = ok ? precise(c0, c1) : 0, tp = ok ? precise(t0, t1) : 0;
    double ratio = ts > 0 ? cs / ts : 0;
    double seconds = static_cast<double>(c1.at - c0.at) / kSec;
    cJSON *data = cJSON_CreateObject();
    cJSON_AddNumberToObject(data, "seconds", seconds);
    cJSON_AddNumberToObject(data, "controller_cpu_percent", cs);
    cJSON_AddNumberToObject(data, "ticker_cpu_percent", ts);
    cJSON_AddNumberToObject(data, "controller_cpu_clock_percent", cp);
    cJSON_AddNumberToObject(data, "ticker_cpu_clock_percent", tp);
    cJSON_AddNumberToObject(data, "cpu_clock_ratio", tp > 0 ? cp / tp : 0);
    auto rate = [](const ProcSample &a, const ProcSample &b) {
        return static_cast<double>(b.switches - a.switches) /
               (static_cast<double>(b.at - a.at) / kSec);
    };
    double cw = ok ? rate(c0, c1) : 0, tw = ok ? rate(t0, t1) : 0;
    cJSON_AddNumberToObject(data, "controller_switches_per_second", cw);
    cJSON_AddNumberToObject(data, "ticker_switches_per_second", tw);
    // The CPU clock judges the share: at 0.05 % the tick count of /proc moves
    // by one or two in 30 s.
    bool met = ok && cw < 10.0 && cp < 0.05;
    rows.push_back(
        {fmt("3. idle CPU share (%.0f s, no commands, periodic reports on)", seconds),
         fmt("%.3f %% of a core (CPU clock: %.4f %%); %.1f wake-ups/s", cs, cp, cw),
         fmt("2 threads × 1 ms relative sleeps %.3f %% (CPU clock: %.3f %%); %.0f wake-ups/s", ts,
             tp, tw),
         fmt("%.3f× (CPU clock: %.3f×; wake-ups %.4f×)", ratio, tp > 0 ? cp / tp : 0.0,
             tw > 0 ? cw / tw : 0.0),
         "< 10 wake-ups/s and < 0.05 % of a core (CPU clock)", yes_no(met), data});
    cJSON *mem = cJSON_CreateObject();
    cJSON_AddNumberToObject(mem, "controller_rss_kib", static_cast<double>(c1.rss_kib));
    cJSON_AddNumberToObject(mem, "controller_rss_anon_kib", static_cast<double>(c1.anon_kib));
    cJSON_AddNumberToObject(mem, "controller_rss_file_kib", static_cast<double>(c1.file_kib));
    cJSON_AddNumberToObject(mem, "controller_pss_kib", static_cast<double>(detail.pss_kib));
    cJSON *files = cJSON_AddObjectToObject(mem, "controller_rss_kib_by_mapping");
    std::string largest;
    for (size_t i = 0; i < detail.by_file.size(); i++) {
        const auto &[name, kib] = detail.by_file[i];
        cJSON_AddNumberToObject(files, name.c_str(), static_cast<double>(kib));
        if (i < 4) {
            largest += fmt("%s%s %.2f", i > 0 ? ", " : "", name.c_str(), mib(kib));
        }
    }
    cJSON_AddNumberToObject(mem, "ticker_rss_kib", static_cast<double>(t1.rss_kib));
    rows.push_back({"3. idle resident memory",
                    fmt("%.2f MiB: %.2f anonymous, %.2f mapped files (largest: %s); "
                        "proportional share %.2f MiB",
                        mib(c1.rss_kib), mib(c1.anon_kib), mib(c1.file_kib), largest.c_str(),
                        mib(detail.pss_kib)),
                    fmt("ticker %.2f MiB", mib(t1.rss_kib)),
                    fmt("%.2f×", t1.rss_kib > 0 ? mib(c1.rss_kib) / mib(t1.rss_kib) : 0), "< 4 MiB",
                    yes_no(ok && c1.rss_kib < 4096), mem});
}

// ---------------------------------------------------------------- 5: GNSS freshness

constexpr int64_t kNsPerByte = kSec / 960; // 9600 baud, 10 bits a character

std::string nmea(const std::string &body) {
    return nmea_sentence(body);
}

// Sentence k's position: the minutes' decimals carry k, so every sentence's
// latitude and longitude text is its own.
std::string rmc_lat(int k) {
    return fmt("47%02d.%05d", 22 + k / 100000, k % 100000);
}
std::string rmc_lon(int k) {
    return fmt("008%02d.%05d", 32 + k / 100000, k % 100000);
}

int position_index(const char *lat) {
    int minutes = 0, rest = 0;
    if (lat == nullptr || sscanf(lat, "47%2d.%5d", &minutes, &rest) != 2) {
        return -1;
    }
    return (minutes - 22) * 100000 + rest;
}

std::string epoch_text(int k, int rate) {
    int centis = k * 100 / rate;
    int secs = centis / 100;
    std::string utc =
        fmt("%02d%02d%02d.%02d", 10 + secs / 3600 % 14, secs / 60 % 60, secs % 60, centis % 100);
    std::string text =
        nmea("GNRMC," + utc + ",A," + rmc_lat(k) + ",N," + rmc_lon(k) + ",E,0.012,,221224,,,A");
    if (rate == 1) { // the rest of an epoch as a receiver sends it, when the line has room
        text += nmea("GNVTG,,T,,M,0.012,N,0.022,K,A");
        text += nmea("GNGGA," + utc + "," + rmc_lat(k) + ",N," + rmc_lon(k) +
                     ",E,1,09,0.94,406.2,M,47.4,M,,");
    }
    return text;
}

struct Report {
    int64_t arrival;
    int index; // sentence whose position it carries, -1 for none
    bool torn; // N and E from different sentences
};

// The receiver's clock runs fast by one part in 30 x rate (1.034 Hz for 1 Hz,
// 10.033 Hz for 10 Hz): the controller's 3 s report cycle then slides by a
// tenth of a sentence period a report, so ten reports meet every phase of it,
// just after a sentence's end included, instead of one fixed phase.
int64_t epoch_period(int rate) {
    return kSec / rate - kSec / rate / (30L * rate);
}

struct GnssRun {
    int rate = 1;
    Controller *c = nullptr;
    std::vector<int64_t> sent; // sentence k's $GNRMC line fully written to the line
    std::vector<Report> reports;
    int64_t begin = 0, end = 0;
};

// A receiver on a 9600-baud line: each epoch's text goes out one character
// every 1/960 s, written to the terminal in small bursts, and the burst that
// completes a $GNRMC line ends with its line feed, so that sent[k] is when the
// whole sentence could first be read.
void gnss_writer(GnssRun *run, int64_t until) {
    std::string line;                // queued, not yet on the line
    std::vector<size_t> ends;        // offsets in line just past each $GNRMC's line feed
    std::vector<int> end_index;      // and their sentence numbers
    int64_t wire = run->begin;       // when the last character written finished on the line
    int64_t next_epoch = run->begin; // the receiver's next fix
    int k = 0;
    while (now_ns() < until) {
        int64_t now = now_ns();
        if (now >= next_epoch) {
            std::string text = epoch_text(k, run->rate);
            size_t rmc_end = text.find('\n') + 1;
            ends.push_back(line.size() + rmc_end);
            end_index.push_back(k);
            line += text;
            wire = std::max(wire, next_epoch);
            k++;
            next_epoch = run->begin + static_cast<int64_t>(k) * epoch_period(run->rate);
        }
        // Characters whose last bit has left the UART by now.
        size_t due = static_cast<size_t>(std::max<int64_t>(0, (now - wire) / kNsPerByte));
        due = std::min(due, line.size());
        if (!ends.empty()) {
            due = std::min(due, ends.front()); // a sentence's end starts a burst of its own
        }
        if (due > 0) {
            size_t done = 0;
            while (done < due) {
                ssize_t n = write(run->c->pty_master, line.data() + done, due - done);
                if (n <= 0) {
                    break;
                }
                done += static_cast<size_t>(n);
            }
            int64_t written = now_ns();
            wire += static_cast<int64_t>(due) * kNsPerByte;
            line.erase(0, due);
            for (size_t &e : ends) {
                e -= due;
            }
            if (!ends.empty() && ends.front() == 0) {
                run->sent.resize(static_cast<size_t>(end_index.front()) + 1, 0);
                run->sent[static_cast<size_t>(end_index.front())] = written;
                ends.erase(ends.begin());
                end_index.erase(end_index.begin());
            }
        }
        // Wake for the next fix, the next sentence end, or in 4 ms for the next burst.
        int64_t wake = std::min(next_epoch, now + 4 * kMs);
        if (!ends.empty()) {
            wake = std::min(wake, wire + static_cast<int64_t>(ends.front()) * kNsPerByte);
        }
        sleep_until(std::max(wake, now + 100000));
    }
}

void figure_gnss(GnssRun &run, double delta_ms, size_t rt_count) {
    int64_t delta = static_cast<int64_t>(delta_ms * kMs);
    auto newest_before = [&](int64_t t) {
        int n = -1;
        for (size_t k = 0; k < run.sent.size(); k++) {
            if (run.sent[k] > 0 && run.sent[k] <= t) {
                n = static_cast<int>(k);
            }
        }
        return n;
    };
    int max_lag = INT_MIN, in_flight = 0, torn = 0, impossible = 0;
    std::vector<int64_t> ages;
    size_t counted = 0;
    for (const Report &r : run.reports) {
        if (r.arrival < run.begin || r.arrival > run.end) {
            continue;
        }
        int newest = newest_before(r.arrival - delta);
        if (newest < 0 && r.index < 0) {
            continue; // no sentence was complete yet
        }
        counted++;
        torn += r.torn ? 1 : 0;
        if (r.index > newest_before(r.arrival)) {
            impossible++; // a sentence not yet written: the mapping is wrong
        }
        int lag = r.index < 0 ? newest + 1 : newest - r.index;
        max_lag = std::max(max_lag, lag);
        if (newest_before(r.arrival) > newest && r.index <= newest) {
            in_flight++;
        }
        if (r.index >= 0 && static_cast<size_t>(r.index) < run.sent.size()) {
            ages.push_back(r.arrival - run.sent[static_cast<size_t>(r.index)]);
        }
    }
    Summary age = summarize(ages);
    bool met = counted >= 5 && max_lag <= 0 && torn == 0 && impossible == 0;
    cJSON *data = cJSON_CreateObject();
    cJSON_AddNumberToObject(data, "rate_hz", run.rate);
    cJSON_AddNumberToObject(data, "reports", static_cast<double>(counted));
    cJSON_AddNumberToObject(data, "sentences", static_cast<double>(run.sent.size()));
    cJSON_AddNumberToObject(data, "max_lag_sentences", counted > 0 ? max_lag : 0);
    cJSON_AddNumberToObject(data, "in_flight_allowance_ms", delta_ms);
    cJSON_AddNumberToObject(data, "allowance_round_trips", static_cast<double>(rt_count));
    cJSON_AddNumberToObject(data, "reports_with_a_sentence_in_the_allowance", in_flight);
    cJSON_AddNumberToObject(data, "torn_reports", torn);
    cJSON_AddNumberToObject(data, "reports_ahead_of_the_line", impossible);
    cJSON_AddItemToObject(data, "age_at_arrival", summary_json(age));
    std::string value = fmt("%d sentence(s) behind at worst over %zu reports; age at arrival min "
                            "%.1f / p50 %.1f / max %.1f ms",
                            counted > 0 ? max_lag : 0, counted, age.min, age.p50, age.max);
    if (in_flight > 0) {
        value += fmt("; %d with a newer sentence inside the allowance", in_flight);
    }
    if (torn > 0 || impossible > 0) {
        value += fmt(" (%d torn, %d ahead of the line)", torn, impossible);
    }
    rows.push_back({fmt("5. GNSS freshness, %d Hz", run.rate), value,
                    fmt("newest whole $GNRMC written ≥ %.2f ms before arrival", delta_ms),
                    fmt("max age %.2f× the %.1f ms sentence period",
                        age.max / (static_cast<double>(epoch_period(run.rate)) / kMs),
                        static_cast<double>(epoch_period(run.rate)) / kMs),
                    "0 behind in every report", yes_no(met), data});
}

// ---------------------------------------------------------------- 4 and 6: micro

struct MicroResult {
    bool ok = false;
    double on_message = 0, console = 0, parse = 0, wirte = 0, report = 0, gnrmc = 0,
           sscanf_ = 0; // ns
};

MicroResult run_micro(const Paths &paths, const std::string &dir) {
    MicroResult r;
    std::string json = dir + "/micro.json";
    int out = open_output(dir + "/micro.txt");
    pid_t pid = spawn({paths.micro, "--benchmark_out=" + json, "--benchmark_out_format=json",
                       "--benchmark_repetitions=9", "--benchmark_min_time=0.1",
                       "--benchmark_enable_random_interleaving=true",
                       "--benchmark_report_aggregates_only=true"},
                      child_environment({}), out, out);
    close(out);
    int status = 0;
    waitpid(pid, &status, 0);
    forget_child(pid);
    cJSON *doc = cJSON_Parse(read_file(json).c_str());
    const cJSON *list = cJSON_GetObjectItem(doc, "benchmarks");
    const cJSON *b;
    int found = 0;
    cJSON_ArrayForEach(b, list) {
        const char *name = cJSON_GetStringValue(cJSON_GetObjectItem(b, "run_name"));
        const char *agg = cJSON_GetStringValue(cJSON_GetObjectItem(b, "aggregate_name"));
        const cJSON *cpu = cJSON_GetObjectItem(b, "cpu_time");
        const char *unit = cJSON_GetStringValue(cJSON_GetObjectItem(b, "time_unit"));
        if (name == nullptr || agg == nullptr || strcmp(agg, "median") != 0 ||
            !cJSON_IsNumber(cpu) || unit == nullptr || strcmp(unit, "ns") != 0) {
            continue;
        }
        std::pair<const char *, double *> slots[] = {
            {"BM_on_message", &r.on_message},    {"BM_drive_console", &r.console},
            {"BM_cjson_parse_delete", &r.parse}, {"BM_mqtt_wirte", &r.wirte},
            {"BM_cjson_report", &r.report},      {"BM_parse_gnrmc", &r.gnrmc},
            {"BM_sscanf_gnrmc", &r.sscanf_}};
        for (auto &[slot_name, slot] : slots) {
            if (strcmp(name, slot_name) == 0) {
                *slot = cpu->valuedouble;
                found++;
            }
        }
    }
    cJSON_Delete(doc);
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && found == 7;
    return r;
}

void micro_rows(const MicroResult &m) {
    auto data = [](double value, double base) {
        cJSON *o = cJSON_CreateObject();
        cJSON_AddNumberToObject(o, "ns_per_call", value);
        cJSON_AddNumberToObject(o, "baseline_ns_per_call", base);
        return o;
    };
    double r4 = m.parse > 0 ? m.on_message / m.parse : 0;
    cJSON *d4 = data(m.on_message, m.parse);
    cJSON_AddNumberToObject(d4, "console_lines_alone_ns", m.console);
    rows.push_back({"4. on_message, drive command for both motors",
                    fmt("%.0f ns (its five console lines alone: %.0f ns)", m.on_message, m.console),
                    fmt("cJSON_Parse + cJSON_Delete %.0f ns", m.parse), fmt("%.2f×", r4), "≤ 1.5×",
                    yes_no(m.ok && r4 <= 1.5), d4});
    rows.push_back({"6. mqtt_wirte (report built, no client)", fmt("%.0f ns", m.wirte),
                    fmt("cJSON build + print of the same report %.0f ns", m.report),
                    fmt("%.2f×", m.report > 0 ? m.wirte / m.report : 0), "—",
                    m.ok ? "n/a" : "**failed**", data(m.wirte, m.report)});
    rows.push_back({"6. parse_gnrmc", fmt("%.0f ns", m.gnrmc),
                    fmt("sscanf of the same six fields %.0f ns", m.sscanf_),
                    fmt("%.2f×", m.sscanf_ > 0 ? m.gnrmc / m.sscanf_ : 0), "—",
                    m.ok ? "n/a" : "**failed**", data(m.gnrmc, m.sscanf_)});
}

// ---------------------------------------------------------------- 4: through the broker

constexpr long kFlood = 100000;
// Messages published and not yet seen at the far end. The broker drops QoS 0
// messages for a subscriber that has 1000 waiting (max_queued_messages), and the
// controller's console count trails by one stdio block (about 40 messages).
constexpr long kWindow = 500;

// Returns whether the publisher had to wait.
bool wait_window(const std::atomic<long> &seen, long base, long sent) {
    bool waited = false;
    while (sent - (seen.load(std::memory_order_relaxed) - base) > kWindow) {
        sleep_for(20000);
        waited = true;
    }
    return waited;
}

// boat-bench --sink PORT TOPIC: the flood's baseline receiver, a process of its
// own like the controller. It subscribes and counts, and prints "<count> <ns of
// the last arrival>" every 32 messages and whenever the line goes quiet, so it
// is paced through a pipe just as the controller is through its console. Its
// network loop is the controller's: mosquitto_loop, one packet a call.
struct SinkCount {
    std::string topic;
    long count = 0;
    long reported = 0;
    int64_t last = 0;
};

void sink_connected(struct mosquitto *m, void *obj, int rc) {
    if (rc == 0) {
        mosquitto_subscribe(m, nullptr, static_cast<SinkCount *>(obj)->topic.c_str(), 0);
    }
}

void sink_subscribed(struct mosquitto *, void *, int, int, const int *) {
    puts("ready");
    fflush(stdout);
}

void sink_message(struct mosquitto *, void *obj, const struct mosquitto_message *) {
    auto *s = static_cast<SinkCount *>(obj);
    s->count++;
    s->last = now_ns();
}

int run_sink(int port, const std::string &topic) {
    mosquitto_lib_init();
    SinkCount s;
    s.topic = topic;
    struct mosquitto *m = mosquitto_new(nullptr, true, &s);
    if (m == nullptr) {
        return 1;
    }
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, client_nagle ? 0 : 1);
    mosquitto_connect_callback_set(m, sink_connected);
    mosquitto_subscribe_callback_set(m, sink_subscribed);
    mosquitto_message_callback_set(m, sink_message);
    if (mosquitto_connect(m, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) {
        return 1;
    }
    for (;;) {
        long before = s.count;
        if (mosquitto_loop(m, 10, 1) != MOSQ_ERR_SUCCESS) {
            return 1;
        }
        if (s.count != s.reported && (s.count - s.reported >= 32 || s.count == before)) {
            printf("%ld %lld\n", s.count, static_cast<long long>(s.last));
            fflush(stdout);
            s.reported = s.count;
        }
    }
}

struct Sink {
    pid_t pid = -1;
    int out = -1;
    std::thread reader;
    std::atomic<bool> ready{false};
    std::atomic<long> count{0};
    std::atomic<int64_t> last{0};
};

void read_sink(Sink *s) {
    FILE *f = fdopen(s->out, "r");
    char line[128];
    while (f != nullptr && fgets(line, sizeof line, f) != nullptr) {
        long count = 0;
        long long last = 0;
        if (strcmp(line, "ready\n") == 0) {
            s->ready.store(true);
        } else if (sscanf(line, "%ld %lld", &count, &last) == 2) {
            s->last.store(last);
            s->count.store(count);
        }
    }
    if (f != nullptr) {
        fclose(f);
    }
}

bool start_sink(Sink &s, int port, const std::string &topic, const std::string &dir) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        return false;
    }
    self[n] = '\0';
    std::vector<std::string> args = {self, "--sink", fmt("%d", port), topic};
    if (client_nagle) {
        args.push_back("--nagle");
    }
    int err = open_output(dir + "/sink.err");
    s.pid = spawn(args, child_environment({}), fds[1], err);
    close(fds[1]);
    close(err);
    s.out = fds[0];
    s.reader = std::thread(read_sink, &s);
    int64_t deadline = now_ns() + 10 * kSec;
    while (!s.ready.load() && now_ns() < deadline) {
        sleep_for(5 * kMs);
    }
    return s.ready.load();
}

void stop_sink(Sink &s) {
    stop_child(s.pid);
    s.pid = -1;
    if (s.reader.joinable()) {
        s.reader.join();
    }
}

void figure_flood(Controller &c, Client &cl, Sink &sink, const std::string &sink_topic) {
    progress(fmt("through the broker: %ld drive commands to the controller and as many to a plain "
                 "subscriber",
                 kFlood));
    std::vector<std::string> texts(static_cast<size_t>(kFlood));
    for (long i = 0; i < kFlood; i++) {
        texts[static_cast<size_t>(i)] =
            drive_text(i + 1 < kFlood ? static_cast<int>(1 + i % 100) : 111);
    }
    // Baseline: the same client, payloads and pacing, to a process that only counts.
    long base = sink.count.load();
    int64_t t0 = now_ns();
    long sink_waits = 0;
    for (long i = 0; i < kFlood; i++) {
        sink_waits += wait_window(sink.count, base, i) ? 1 : 0;
        publish(cl, sink_topic, texts[static_cast<size_t>(i)]);
    }
    int64_t deadline = now_ns() + 20 * kSec;
    while (sink.count.load() - base < kFlood && now_ns() < deadline) {
        sleep_for(kMs);
    }
    long sunk = sink.count.load() - base;
    double sink_rate =
        sunk > 0 ? static_cast<double>(sunk) / (static_cast<double>(sink.last.load() - t0) / kSec)
                 : 0;

    // The controller: everything before counted first, then the flood.
    bool before_ok = flush_console(c, cl, now_ns() + 10 * kSec);
    long rss_before = rss_kib(c.pid);
    long lines0 = c.drive_lines.load();
    int64_t t1 = now_ns();
    long waits = 0;
    for (long i = 0; i < kFlood; i++) {
        waits += wait_window(c.drive_lines, lines0, i) ? 1 : 0;
        publish(cl, c.topic, texts[static_cast<size_t>(i)]);
        c.drives_sent++;
    }
    bool all = flush_console(c, cl, now_ns() + 20 * kSec);
    long handled = c.drive_lines.load() - lines0;
    sleep_for(300 * kMs);
    long rss_after = rss_kib(c.pid);
    std::vector<PwmChange> trace = read_pwm_trace(c.trace);
    const PwmChange *last =
        find_change(trace, 21, t1, INT64_MAX, [](const PwmChange &ch) { return ch.duty == 999; });
    double rate = last != nullptr
                      ? static_cast<double>(kFlood) / (static_cast<double>(last->ns - t1) / kSec)
                      : 0;
    bool met = before_ok && all && handled == kFlood && last != nullptr;
    cJSON *data = cJSON_CreateObject();
    cJSON_AddNumberToObject(data, "commands", kFlood);
    cJSON_AddNumberToObject(data, "handled", static_cast<double>(handled));
    cJSON_AddNumberToObject(data, "messages_per_second", rate);
    cJSON_AddNumberToObject(data, "plain_subscriber_received", static_cast<double>(sunk));
    cJSON_AddNumberToObject(data, "plain_subscriber_messages_per_second", sink_rate);
    cJSON_AddNumberToObject(data, "window_messages", kWindow);
    cJSON_AddNumberToObject(data, "publisher_waits", static_cast<double>(waits));
    cJSON_AddNumberToObject(data, "plain_subscriber_publisher_waits",
                            static_cast<double>(sink_waits));
    cJSON_AddBoolToObject(data, "earlier_commands_all_counted", before_ok);
    rows.push_back({"4. 100 000 drive commands through the broker",
                    fmt("%.0f msg/s, %ld of %ld handled", rate, handled, kFlood),
                    fmt("the same to a plain subscriber process %.0f msg/s (%ld of %ld)", sink_rate,
                        sunk, kFlood),
                    fmt("%.2f×", sink_rate > 0 ? rate / sink_rate : 0),
                    fmt("all handled (publisher held to ≤ %ld unhandled: waited %ld times, "
                        "%ld for the plain subscriber)",
                        kWindow, waits, sink_waits),
                    yes_no(met), data});
    cJSON *mem = cJSON_CreateObject();
    cJSON_AddNumberToObject(mem, "rss_before_kib", static_cast<double>(rss_before));
    cJSON_AddNumberToObject(mem, "rss_after_kib", static_cast<double>(rss_after));
    long growth = rss_after - rss_before;
    // A leak of a single byte per command would show as ~98 KiB.
    bool no_growth = rss_before > 0 && growth * 1024 < kFlood;
    rows.push_back({"4. resident memory across the 100 000",
                    fmt("%.2f → %.2f MiB (%+ld KiB)", mib(rss_before), mib(rss_after), growth),
                    "before the flood",
                    fmt("%.3f×", rss_before > 0 ? mib(rss_after) / mib(rss_before) : 0),
                    "no growth (< 1 byte per command)", yes_no(no_growth), mem});
}

// ---------------------------------------------------------------- output

// The 1-minute load average: what else this machine was running.
double load_average() {
    double load = -1;
    std::string text = read_file("/proc/loadavg");
    sscanf(text.c_str(), "%lf", &load);
    return load;
}

std::string markdown_table() {
    std::string t = "| figure | value | baseline | ratio | target | met? |\n"
                    "|---|---|---|---|---|---|\n";
    for (const Row &r : rows) {
        t += "| " + r.figure + " | " + r.value + " | " + r.baseline + " | " + r.ratio + " | " +
             r.target + " | " + r.met + " |\n";
    }
    return t;
}

std::string json_text(int cores, double seconds, double load0, double load1) {
    cJSON *doc = cJSON_CreateObject();
    cJSON_AddNumberToObject(doc, "cores", cores);
    cJSON_AddNumberToObject(doc, "seconds", seconds);
    cJSON_AddNumberToObject(doc, "load_average_before", load0);
    cJSON_AddNumberToObject(doc, "load_average_after", load1);
    cJSON_AddBoolToObject(doc, "nagle", client_nagle);
    cJSON_AddNumberToObject(doc, "controller_fifo_priority", controller_fifo);
    cJSON_AddBoolToObject(doc, "broker_and_bench_fifo", everything_fifo);
    cJSON *list = cJSON_AddArrayToObject(doc, "figures");
    for (Row &r : rows) {
        cJSON *o = cJSON_CreateObject();
        cJSON_AddStringToObject(o, "figure", r.figure.c_str());
        cJSON_AddStringToObject(o, "value", r.value.c_str());
        cJSON_AddStringToObject(o, "baseline", r.baseline.c_str());
        cJSON_AddStringToObject(o, "ratio", r.ratio.c_str());
        cJSON_AddStringToObject(o, "target", r.target.c_str());
        std::string met = r.met;
        met.erase(std::remove(met.begin(), met.end(), '*'), met.end());
        cJSON_AddStringToObject(o, "met", met.c_str());
        cJSON_AddItemToObject(o, "data", r.data);
        r.data = nullptr;
        cJSON_AddItemToArray(list, o);
    }
    char *text = cJSON_Print(doc);
    std::string out = text != nullptr ? text : "";
    cJSON_free(text);
    cJSON_Delete(doc);
    return out + "\n";
}

void usage(FILE *f) {
    fputs("usage: boat-bench [--out FILE] [--keep] [--nagle] [--fifo|--fifo-all] [--controller "
          "PATH]\n"
          "                  [--micro PATH] [--ticker PATH] [--mosquitto PATH]\n"
          "Measures the controller against a broker of its own on loopback; prints a\n"
          "markdown table and writes it as JSON to FILE (default boat-bench.json).\n"
          "  --keep   keep the working directory (logs, traces, consoles)\n"
          "  --nagle  leave Nagle's algorithm on in the broker and our clients (their\n"
          "           defaults): then the figures measure TCP's delayed acknowledgements\n"
          "  --fifo   run the controllers as the service does, under SCHED_FIFO priority 10\n"
          "           (needs root or CAP_SYS_NICE)\n"
          "  --fifo-all  the same, and the broker and the benchmark's own threads too\n"
          "           (on a board they are elsewhere); the spinners stay ordinary work\n",
          f);
}

} // namespace

int main(int argc, char **argv) {
    Paths paths;
    std::string out_path = "boat-bench.json";
    bool keep = false;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        auto value = [&](std::string &slot) {
            if (i + 1 >= argc) {
                fprintf(stderr, "boat-bench: %s needs a value\n", arg.c_str());
                return false;
            }
            slot = argv[++i];
            return true;
        };
        if (arg == "--out") {
            if (!value(out_path)) {
                return 2;
            }
        } else if (arg == "--controller") {
            if (!value(paths.controller)) {
                return 2;
            }
        } else if (arg == "--micro") {
            if (!value(paths.micro)) {
                return 2;
            }
        } else if (arg == "--ticker") {
            if (!value(paths.ticker)) {
                return 2;
            }
        } else if (arg == "--mosquitto") {
            if (!value(paths.mosquitto)) {
                return 2;
            }
        } else if (arg == "--keep") {
            keep = true;
        } else if (arg == "--nagle") {
            client_nagle = true;
        } else if (arg == "--fifo") {
            controller_fifo = 10;
        } else if (arg == "--fifo-all") {
            controller_fifo = 10;
            everything_fifo = true;
        } else if (arg == "--sink" && i + 2 < argc) {
            int port = atoi(argv[i + 1]);
            std::string topic = argv[i + 2];
            client_nagle = i + 3 < argc && strcmp(argv[i + 3], "--nagle") == 0;
            return run_sink(port, topic);
        } else if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else {
            fprintf(stderr, "boat-bench: unknown option %s\n", arg.c_str());
            usage(stderr);
            return 2;
        }
    }
    for (const std::string *p :
         {&paths.controller, &paths.micro, &paths.ticker, &paths.mosquitto}) {
        if (access(p->c_str(), X_OK) != 0) {
            fprintf(stderr, "boat-bench: %s: %s\n", p->c_str(), strerror(errno));
            return 1;
        }
    }
    signal(SIGINT, on_interrupt);
    signal(SIGTERM, on_interrupt);
    signal(SIGHUP, on_interrupt);
    signal(SIGPIPE, SIG_IGN);
    if (everything_fifo) {
        // Before any thread or child: they all inherit it.
        struct sched_param param {};
        param.sched_priority = controller_fifo;
        if (sched_setscheduler(0, SCHED_FIFO, &param) != 0) {
            perror("boat-bench: --fifo-all");
            return 1;
        }
    }
    const int64_t run_start = now_ns();
    const int cores = usable_cores();
    const double load0 = load_average();

    const char *tmp = getenv("TMPDIR");
    std::string dir_pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/boat-bench.XXXXXX";
    std::vector<char> dir_buf(dir_pattern.begin(), dir_pattern.end());
    dir_buf.push_back('\0');
    if (mkdtemp(dir_buf.data()) == nullptr) {
        perror("boat-bench: mkdtemp");
        return 1;
    }
    const std::string dir = dir_buf.data();

    mosquitto_lib_init();
    Broker broker;
    if (!start_broker(paths.mosquitto, dir, client_nagle, broker)) {
        fprintf(stderr, "boat-bench: the broker did not start (log in %s)\n", dir.c_str());
        return 1;
    }
    progress(
        fmt("%d cores; broker on 127.0.0.1:%d; working in %s", cores, broker.port, dir.c_str()));

    Controller drive, idle, gnss1, gnss10;
    drive.name = "drive";
    idle.name = "idle";
    gnss1.name = "gnss1";
    gnss10.name = "gnss10";
    GnssRun runs[2];
    runs[0].rate = 1;
    runs[0].c = &gnss1;
    runs[1].rate = 10;
    runs[1].c = &gnss10;

    // Client for the command figures: its own round trips, and the drive
    // controller's first report (after which it leaves that topic alone).
    const std::string rt_topic = "boat-bench/rt";
    std::vector<int64_t> rt_arrival;
    std::mutex rt_mu;
    Client cl;
    cl.on_message = [&](const struct mosquitto_message *msg, int64_t at) {
        if (rt_topic == msg->topic) {
            std::string text(static_cast<const char *>(msg->payload),
                             static_cast<size_t>(msg->payloadlen));
            int i = atoi(text.c_str());
            std::lock_guard lock(rt_mu);
            if (i >= 0 && static_cast<size_t>(i) < rt_arrival.size()) {
                rt_arrival[static_cast<size_t>(i)] = at;
            }
        } else if (drive.topic == msg->topic && is_report(msg) && drive.first_report.load() == 0) {
            drive.first_report.store(at);
            mosquitto_unsubscribe(cl.m, nullptr, drive.topic.c_str());
        }
    };
    // Client for the GNSS figure: the two controllers' reports, and round trips
    // of its own that bound how long a report takes from build to arrival.
    const std::string gnss_rt_topic = "boat-bench/gnss-rt";
    std::mutex gnss_mu;
    std::vector<int64_t> gnss_rt;
    std::atomic<int64_t> gnss_rt_sent{0};
    Client gc;
    gc.on_message = [&](const struct mosquitto_message *msg, int64_t at) {
        if (gnss_rt_topic == msg->topic) {
            std::lock_guard lock(gnss_mu);
            gnss_rt.push_back(at - gnss_rt_sent.load());
            return;
        }
        for (GnssRun &run : runs) {
            if (run.c->topic != msg->topic || !is_report(msg)) {
                continue;
            }
            std::string text(static_cast<const char *>(msg->payload),
                             static_cast<size_t>(msg->payloadlen));
            cJSON *doc = cJSON_Parse(text.c_str());
            const cJSON *entry = cJSON_GetArrayItem(
                cJSON_GetObjectItem(cJSON_GetObjectItem(doc, "body"), "data"), 0);
            const char *n = cJSON_GetStringValue(cJSON_GetObjectItem(entry, "N"));
            const char *e = cJSON_GetStringValue(cJSON_GetObjectItem(entry, "E"));
            int index = n != nullptr && *n != '\0' ? position_index(n) : -1;
            bool torn = index >= 0 && (e == nullptr || rmc_lon(index) != e);
            cJSON_Delete(doc);
            int64_t none = 0;
            run.c->first_report.compare_exchange_strong(none, at);
            std::lock_guard lock(gnss_mu);
            run.reports.push_back({at, index, torn});
        }
    };
    const std::string sink_topic = "boat-bench/sink";
    for (Controller *c : {&drive, &idle, &gnss1, &gnss10}) {
        c->topic = "boat-bench/" + c->name; // before any client can call back with it
    }
    if (!client_open(cl, "boat-bench-cl", broker.port, {rt_topic, drive.topic}) ||
        !client_open(gc, "boat-bench-gnss", broker.port,
                     {gnss_rt_topic, gnss1.topic, gnss10.topic})) {
        die("cannot connect to the broker");
    }

    // ---- phase A: idle cost, GNSS freshness, micro benchmarks
    progress("idle cost (30 s), GNSS freshness at 1 and 10 Hz, micro benchmarks");
    bool started = start_controller(drive, paths, dir, broker.port, true) &&
                   start_controller(idle, paths, dir, broker.port, false) &&
                   start_controller(gnss1, paths, dir, broker.port, false) &&
                   start_controller(gnss10, paths, dir, broker.port, false);
    int ticker_out = open_output(dir + "/ticker.out");
    pid_t ticker = spawn({paths.ticker}, child_environment({}), ticker_out, ticker_out);
    close(ticker_out);
    if (!started || ticker <= 0) {
        die("cannot start the controllers");
    }
    const int64_t idle_from = std::max(idle.started, now_ns()) + kSec;
    const int64_t idle_until = idle_from + 30 * kSec;

    std::thread gnss_thread([&] {
        std::vector<std::thread> writers;
        for (GnssRun &run : runs) {
            int64_t deadline = now_ns() + 10 * kSec;
            while (run.c->first_report.load() == 0 && now_ns() < deadline) {
                sleep_for(5 * kMs);
            }
            run.begin = now_ns() + 50 * kMs;
            run.end = idle_until;
            writers.emplace_back(gnss_writer, &run, idle_until);
        }
        while (now_ns() < idle_until) {
            gnss_rt_sent.store(now_ns());
            publish(gc, gnss_rt_topic, "rt");
            sleep_for(100 * kMs);
        }
        for (std::thread &w : writers) {
            w.join();
        }
    });

    sleep_until(idle_from);
    ProcSample idle0 = sample_process(idle.pid), tick0 = sample_process(ticker);
    MicroResult micro = run_micro(paths, dir);
    sleep_until(idle_until);
    ProcSample idle1 = sample_process(idle.pid), tick1 = sample_process(ticker);
    MemoryDetail idle_memory = memory_detail(idle.pid);
    gnss_thread.join();
    stop_child(ticker);
    for (Controller *c : {&idle, &gnss1, &gnss10}) {
        stop_controller(*c);
    }
    figure_idle(idle0, idle1, tick0, tick1, idle_memory);
    {
        // A last report may still be on its way to the client.
        std::lock_guard lock(gnss_mu);
        double delta_ms = 0;
        for (int64_t rt : gnss_rt) {
            delta_ms = std::max(delta_ms, static_cast<double>(rt) / kMs);
        }
        for (GnssRun &run : runs) {
            figure_gnss(run, delta_ms, gnss_rt.size());
        }
    }
    micro_rows(micro);

    // ---- phase B: latency and dead-man on an idle machine
    int seq = 0;
    if (!wait_commands_taken(drive)) {
        die("the drive controller sent no report");
    }
    figure_latency(drive, cl, seq, rt_topic, rt_arrival, rt_mu);
    figure_deadman(drive, cl, seq, "idle", 200, 202);

    // ---- phase C: dead-man with every core busy
    std::vector<pid_t> spinners = start_spinners(cores);
    sleep_for(500 * kMs);
    // Under the service's real-time priority the spinners must not delay the controller.
    figure_deadman(drive, cl, seq, fmt("all %d cores busy", cores), 0,
                   controller_fifo > 0 ? 203 : 205);
    stop_spinners(spinners);

    // ---- phase D: throughput through the broker
    sleep_for(300 * kMs);
    Sink sink;
    if (!start_sink(sink, broker.port, sink_topic, dir)) {
        die("the plain subscriber did not start");
    }
    figure_flood(drive, cl, sink, sink_topic);
    stop_sink(sink);

    stop_controller(drive);
    client_close(cl);
    client_close(gc);
    stop_child(broker.pid);
    mosquitto_lib_cleanup();

    // Rows in figure order.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row &a, const Row &b) { return a.figure[0] < b.figure[0]; });
    double seconds = static_cast<double>(now_ns() - run_start) / kSec;
    const double load1 = load_average();
    std::string table = markdown_table();
    printf(
        "\n%s\n%d cores usable, %.0f s, load average %.2f before and %.2f after%s%s.\n",
        table.c_str(), cores, seconds, load0, load1, client_nagle ? ", Nagle's algorithm on" : "",
        controller_fifo > 0 ? fmt(", controllers%s under SCHED_FIFO %d",
                                  everything_fifo ? ", broker and benchmark" : "", controller_fifo)
                                  .c_str()
                            : "");
    if (!write_file(out_path, json_text(cores, seconds, load0, load1))) {
        fprintf(stderr, "boat-bench: cannot write %s: %s\n", out_path.c_str(), strerror(errno));
        return 1;
    }
    printf("JSON written to %s\n", out_path.c_str());
    if (keep) {
        printf("working directory kept: %s\n", dir.c_str());
    } else {
        // Only files of ours are in it.
        if (DIR *d = opendir(dir.c_str())) {
            while (struct dirent *e = readdir(d)) {
                if (e->d_name[0] != '.') {
                    unlink((dir + "/" + e->d_name).c_str());
                }
            }
            closedir(d);
        }
        rmdir(dir.c_str());
    }
    return 0;
}
