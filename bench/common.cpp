// boat-bench, processes, the broker, MQTT clients, controllers, /proc and the trace.
#include "bench.h"

namespace bench {

void sleep_until(int64_t at) {
    struct timespec t = {static_cast<time_t>(at / kSec), static_cast<long>(at % kSec)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

void sleep_for(int64_t ns) {
    sleep_until(now_ns() + ns);
}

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
            int err, int fifo) {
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

} // namespace bench
