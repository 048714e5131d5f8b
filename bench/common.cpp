// boat-bench, on top of the harness: the children the interrupt handler knows,
// the spinners, controllers, /proc and the trace's duties.
#include "bench.h"

namespace bench {

Summary summarize(std::vector<int64_t> ns) {
    Summary s;
    s.n = ns.size();
    if (ns.empty()) {
        return s;
    }
    std::sort(ns.begin(), ns.end());
    auto rank = [&](double q) {
        size_t i = static_cast<size_t>(std::ceil(q * static_cast<double>(ns.size())));
        return static_cast<double>(ns[std::max<size_t>(i, 1) - 1]) / kNsPerMs;
    };
    s.min = static_cast<double>(ns.front()) / kNsPerMs;
    s.p50 = rank(0.50);
    s.p99 = rank(0.99);
    s.max = static_cast<double>(ns.back()) / kNsPerMs;
    return s;
}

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

// --fifo: the real-time priority the controller takes in the service
// (BOAT_RT_PRIORITY, 10); 0 runs it as ordinary work.
int controller_fifo = 0;
// --fifo-all: the broker and the benchmark's own threads (its clients, its tick
// loop) under the same priority too, as if they were elsewhere on a board; the
// spinners stay ordinary work.
bool everything_fifo = false;
bool nagle = false;

void start_child(Process &p, ProcessOptions options, const std::string &what) {
    // In our session, as the spinners are: the scheduler then weighs every
    // process of the run alike instead of each session as one.
    options.new_session = false;
    if (!p.start(options)) {
        die(what + ": " + p.error());
    }
    remember_child(p.pid());
}

ExitStatus stop_child(Process &p) {
    // Forgotten first: once reaped, its pid may be another's.
    forget_child(p.pid());
    return p.stop(Millis(5000));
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

// ---------------------------------------------------------------- /proc

namespace {

std::string read_proc(const std::string &path) {
    return read_text_file(path).value_or("");
}

} // namespace

ProcSample sample_process(pid_t pid) {
    ProcSample s;
    s.at = now_ns();
    std::string stat = read_proc(fmt("/proc/%d/stat", pid));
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
        s.cpu_ns = static_cast<int64_t>(t.tv_sec) * kNsPerSec + t.tv_nsec;
    }
    std::string status = read_proc(fmt("/proc/%d/status", pid));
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
        // readdir_r is deprecated; glibc's readdir is safe on a stream of one thread's own.
        // cppcheck-suppress readdirCalled
        while (struct dirent *e = readdir(tasks)) {
            if (e->d_name[0] == '.') {
                continue;
            }
            std::string task = read_proc(fmt("/proc/%d/task/%s/status", pid, e->d_name));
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
    std::string rollup = read_proc(fmt("/proc/%d/smaps_rollup", pid));
    size_t at = rollup.find("\nPss:");
    if (at != std::string::npos) {
        sscanf(rollup.c_str() + at, "\nPss: %ld", &d.pss_kib);
    }
    std::string smaps = read_proc(fmt("/proc/%d/smaps", pid));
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

std::vector<TraceLine> read_pwm_trace(const std::string &path) {
    std::vector<TraceLine> out = read_trace(path);
    std::erase_if(out, [](const TraceLine &t) { return t.kind != "pwm"; });
    std::stable_sort(out.begin(), out.end(),
                     [](const TraceLine &a, const TraceLine &b) { return a.ns < b.ns; });
    return out;
}

// First change of pin at or after from (and before until) that matches.
const TraceLine *find_change(const std::vector<TraceLine> &trace, int pin, int64_t from,
                             int64_t until, const std::function<bool(const TraceLine &)> &match) {
    auto it = std::lower_bound(trace.begin(), trace.end(), from,
                               [](const TraceLine &c, int64_t t) { return c.ns < t; });
    for (; it != trace.end() && it->ns < until; ++it) {
        if (it->pin == pin && match(*it)) {
            return &*it;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------- MQTT clients

bool open_client(MqttClient &c, int port, const std::vector<std::string> &topics) {
    if (!c.set_tcp_nodelay(!nagle) || !c.connect(port)) {
        return false;
    }
    return std::all_of(topics.begin(), topics.end(),
                       [&](const std::string &t) { return c.subscribe(t); });
}

int64_t arrival_ns(const MqttMessage &m) {
    return steady_ns(m.at);
}

// ---------------------------------------------------------------- controllers

namespace {

// Counts the "mode:1," lines the controller prints, one per drive message of
// ours, and keeps its output in a file.
void count_console(Controller &c, std::string_view bytes) {
    static constexpr std::string_view kNeedle = "mode:1,";
    if (c.console >= 0 && write(c.console, bytes.data(), bytes.size()) < 0) {
        close(c.console);
        c.console = -1;
    }
    std::string &window = c.console_tail;
    window.append(bytes);
    long found = 0;
    size_t at = 0;
    while ((at = window.find(kNeedle, at)) != std::string::npos) {
        found++;
        at += kNeedle.size();
    }
    if (found > 0) {
        c.drive_lines.fetch_add(found);
    }
    // The start of a needle cut by this read; too short to hold a whole one.
    if (window.size() > kNeedle.size() - 1) {
        window.erase(0, window.size() - (kNeedle.size() - 1));
    }
}

} // namespace

void start_controller(Controller &c, const Paths &paths, const TempDir &dir, int port, bool count,
                      const Env &extra) {
    if (!c.serial.open() ||
        !c.serial.set_slave_termios([](termios &t) { cfsetspeed(&t, B9600); })) {
        die("cannot start the controllers: " + c.name + ": " + c.serial.error());
    }
    c.trace = dir.file(c.name + ".trace");
    ProcessOptions options{
        .program = paths.controller,
        .env = make_env(port, {{"BOAT_DEVICE_TOPIC", c.topic},
                               {"BOAT_CLIENT_ID", "boat-bench-" + c.name},
                               {"BOAT_SERIAL_DEVICE", c.serial.slave_path()},
                               {"BOAT_SIM_TRACE", c.trace},
                               // Ordinary work means ordinary: the controller
                               // would otherwise take its own real-time priority.
                               {"BOAT_RT_PRIORITY", std::to_string(controller_fifo)}}),
        .mode = ProcessOptions::Mode::pipes,
        .stderr_file = dir.file(c.name + ".err"),
        .fifo_priority = controller_fifo,
    };
    if (count) {
        c.console =
            open(dir.file(c.name + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        options.on_output = [&c](std::string_view bytes) { count_console(c, bytes); };
    } else {
        options.stdout_file = dir.file(c.name + ".out");
    }
    options.env.insert(options.env.end(), extra.begin(), extra.end());
    c.started = now_ns();
    start_child(c.process, options, "cannot start the controllers: " + c.name);
}

void stop_controller(Controller &c) {
    stop_child(c.process);
    if (c.console >= 0) {
        close(c.console);
        c.console = -1;
    }
}

bool is_report(const MqttMessage &m) {
    return m.payload.find("\"body\"") != std::string::npos &&
           m.payload.find("\"head\"") == std::string::npos;
}

int64_t first_report(MqttClient &c, const std::string &topic, Millis timeout) {
    std::optional<MqttMessage> m = c.wait_message(
        [&](const MqttMessage &m) { return m.topic == topic && is_report(m); }, 0, timeout);
    return m ? arrival_ns(*m) : 0;
}

void wait_commands_taken(int64_t first_report) {
    sleep_until_ns((first_report / kNsPerSec + 5) * kNsPerSec + 20 * kNsPerMs);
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
bool flush_console(Controller &c, MqttClient &cl, int64_t deadline) {
    while (c.drive_lines.load() < c.drives_sent && now_ns() < deadline) {
        for (int i = 0; i < 8; i++) {
            cl.send(c.topic, kFiller);
        }
        sleep_for_ns(5 * kNsPerMs);
    }
    return c.drive_lines.load() >= c.drives_sent;
}

} // namespace bench
