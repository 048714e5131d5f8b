// boat-bench-link: driving over a mobile link. The controller runs on the
// simulated board in a network namespace of its own (the boat); Debian's
// mosquitto, boat-operator and this program in another (the shore); between
// them a vde_switch on each side and wirefilter's delay, jitter and loss.
// bench/link-net builds that network, runs this program on the shore's side and
// takes the network down again; scripts/bench --link starts it.
//
// A run: the link set through wirefilter's management socket, a controller of
// its own (a connection with no back-off or backlog of an earlier run; started
// during the run before, since its first seconds drop every command), a command
// that only prints come through, boat-operator holding "ahead" for the hold,
// then the figures from the board's trace (the left motor's duty timeline), our
// own subscriber beside the broker (when each command was sent: the operator
// and the broker share the shore's loopback) and the controller's console (when
// each command was taken). With the datagram path the controller also listens
// on its end of a WireGuard tunnel over the same link (bench/link-net --tunnel)
// and boat-operator sends every drive command there too; those cases run five
// times each, and a table of medians and ranges sums every case up. Every time
// is CLOCK_MONOTONIC, which network namespaces share.
#include "bench.h"
#include "boat.h"
#include "number.h"
#include "wire.h"

#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

using namespace bench;

namespace {

constexpr int kBrokerPort = 1883; // the shore's own namespace: nothing else listens there
constexpr int kAhead = 60;        // the operator's drive value, duty 540 of 1000
// Each run a topic of its own: a report of the last run's controller still on
// the link must not pass for the first of the next.
std::string topic_of(int run) {
    return "linkbench/boat-" + std::to_string(run);
}
constexpr int64_t kSettleNs = 1000 * kNsPerMs; // duty 0 this long before a run ends
constexpr int64_t kTailNs = 10 * kNsPerSec;    // the longest a run waits for it
constexpr int64_t kBacklogNs = 8 * kNsPerSec;  // and at least after an outage
// The controllers' datagram ports on the tunnel address, one a run: the next
// run's controller starts during this one's hold, and must neither fail to
// take the port nor hear this run's datagrams.
constexpr int kDatagramPort = 4711;
int datagram_port(int run) {
    return kDatagramPort + run;
}
// Runs of each datagram case at the least: their stutter is rare events.
constexpr int kDatagramRepeats = 5;

struct Options {
    std::string netns;       // the boat's namespace
    std::string shore_netns; // the shore's, where this program runs
    std::string broker_addr; // the shore's address as the boat sees it
    std::string boat_addr;   // the boat's address as the shore sees it
    std::string wire;        // wirefilter's management socket
    std::string boat_tunnel; // the boat's end of the WireGuard tunnel; empty: none
    std::string out_path = "boat-bench-link.json";
    std::string controller = kControllerPath;
    std::string operator_tool = BOAT_OPERATOR_PATH;
    std::string clock = "always";
    int repeats = 1;
    int hold_s = 10;
    int burst = 4;
    bool keep = false;
    bool quick = false;
    bool no_datagrams = false;     // --no-datagrams: the broker's sessions alone
    std::vector<std::string> only; // --case DELAY:JITTER:LOSS:BURST:PATHS, in place of the grid
};

// One link and how many command paths cross it.
struct Case {
    int delay_ms = 0;  // each way
    int jitter_ms = 0; // +/-, uniform
    double loss_pct = 0;
    int burst = 0; // 0: independent losses; otherwise the mean length of a burst
    int paths = 1;
    std::string clock{};    // BOAT_COMMAND_CLOCK; empty: the --clock option's
    bool datagrams = false; // every drive command as a datagram through the tunnel too
    // > 0: the link drops everything from a second before the release for this
    // long, then comes back with TCP's backlog.
    int outage_ms = 0;
};

// The command paths of a case: "1", "2", "1 + datagrams".
std::string paths_text(const Case &c) {
    return std::to_string(c.paths) + (c.datagrams ? " + datagrams" : "");
}

std::string link_text(const Case &c) {
    if (c.jitter_ms > 0) {
        return fmt("%d ± %d ms", c.delay_ms, c.jitter_ms);
    }
    return fmt("%d ms", c.delay_ms);
}

std::string loss_text(const Case &c) {
    std::string t = fmt("%g %%", c.loss_pct);
    if (c.burst > 0 && c.loss_pct > 0) {
        t += fmt(" (bursts of %d)", c.burst);
    }
    if (c.outage_ms > 0) {
        t += fmt(", out for %g s from 1 s before the release", c.outage_ms / 1000.0);
    }
    return t;
}

// ---------------------------------------------------------------- the wire

// Reads from fd until the text ends with wirefilter's prompt; false on timeout or end.
bool read_prompt(int fd, std::string &text) {
    int64_t deadline = now_ns() + 3 * kNsPerSec;
    while (!text.ends_with("$ ")) {
        int64_t left = deadline - now_ns();
        struct pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left / kNsPerMs) + 1) <= 0) {
            return false;
        }
        char buf[1024];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            return false;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// One command on wirefilter's management socket; false, with its answer, unless it succeeded.
bool wire_command(const std::string &socket_path, const std::string &command, std::string &answer) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", socket_path.c_str());
    answer.clear();
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0 &&
              read_prompt(fd, answer);
    if (ok) {
        answer.clear();
        std::string line = command + "\n";
        ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
             read_prompt(fd, answer) && answer.find("1000 Success") != std::string::npos;
    } else if (answer.empty()) {
        answer = errno_text(errno);
    }
    if (fd >= 0) {
        close(fd);
    }
    return ok;
}

void set_link(const Options &o, const Case &c) {
    std::string delay = c.jitter_ms > 0 ? fmt("delay %d+%dU", c.delay_ms, c.jitter_ms)
                                        : fmt("delay %d", c.delay_ms);
    for (const std::string &command :
         {delay, fmt("loss %g", c.loss_pct), fmt("lostburst %d", c.loss_pct > 0 ? c.burst : 0)}) {
        std::string answer;
        if (!wire_command(o.wire, command, answer)) {
            die(fmt("wirefilter refused '%s': %s", command.c_str(), answer.c_str()));
        }
    }
}

// ---------------------------------------------------------------- the shore

std::string find_program(const char *name) {
    const char *path = getenv("PATH");
    std::string dirs = std::string(path != nullptr ? path : "") + ":/usr/sbin:/sbin:/usr/bin:/bin";
    size_t at = 0;
    while (at <= dirs.size()) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) {
            end = dirs.size();
        }
        std::string candidate = dirs.substr(at, end - at) + "/" + name;
        if (end > at && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        at = end + 1;
    }
    return "";
}

// Debian's mosquitto on every address of the shore's namespace, Nagle's algorithm off.
void start_broker(Process &broker, const TempDir &dir) {
    std::string conf = dir.file("broker.conf");
    if (!write_text_file(conf, fmt("listener %d\nallow_anonymous true\nset_tcp_nodelay true\n"
                                   "persistence false\nlog_dest file %s\n",
                                   kBrokerPort, dir.file("broker.log").c_str()))) {
        die("cannot write the broker's config " + conf);
    }
    ProcessOptions options{.program = BrokerOptions{}.program,
                           .args = {"-c", conf},
                           .mode = ProcessOptions::Mode::pipes,
                           .stdout_file = dir.file("broker.out"),
                           .stderr_file = dir.file("broker.out")};
    start_child(broker, options, "cannot start mosquitto");
    int64_t deadline = now_ns() + 10 * kNsPerSec;
    while (!port_accepts(kBrokerPort)) {
        if (now_ns() > deadline || broker.status().how != ExitStatus::How::running) {
            die("mosquitto does not listen on port " + std::to_string(kBrokerPort) + ": " +
                read_text_file(dir.file("broker.out")).value_or(""));
        }
        sleep_for_ns(20 * kNsPerMs);
    }
}

// Whether program's --help names the setting: what the build in hand knows.
bool knows_setting(const std::string &program, const std::string &name, const TempDir &dir) {
    Process p;
    ProcessOptions options{.program = program,
                           .args = {"--help"},
                           .env = make_env(kBrokerPort),
                           .mode = ProcessOptions::Mode::pipes,
                           .stderr_file = dir.file("help.err")};
    if (!p.start(options)) {
        return false;
    }
    p.wait_exit();
    return p.output().find(name) != std::string::npos;
}

// A drive command as our subscriber beside the broker heard it.
struct Sent {
    int64_t at = 0;
    int left = 0;      // the left motor's value, negative astern
    int64_t seq = -1;  // head.seq, -1 without
    std::string src{}; // head.src
};

std::optional<Sent> read_drive(const MqttMessage &m) {
    cJSON *doc = cJSON_ParseWithLength(m.payload.data(), m.payload.size());
    const cJSON *head = cJSON_GetObjectItemCaseSensitive(doc, "head");
    const cJSON *type = cJSON_GetObjectItemCaseSensitive(head, "message_type");
    const cJSON *body = cJSON_GetObjectItemCaseSensitive(doc, "body");
    const cJSON *req = cJSON_GetObjectItemCaseSensitive(body, "p_ctrl_req");
    const cJSON *data = cJSON_GetObjectItemCaseSensitive(req, "data");
    std::optional<Sent> out;
    if (cJSON_IsNumber(type) && type->valueint == kMessageDrive && cJSON_IsArray(data)) {
        const cJSON *e;
        cJSON_ArrayForEach(e, data) {
            const cJSON *mode = cJSON_GetObjectItemCaseSensitive(e, "mode");
            const cJSON *val = cJSON_GetObjectItemCaseSensitive(e, "val");
            if (cJSON_IsNumber(mode) && cJSON_IsNumber(val) &&
                (mode->valueint == kModeLeftAhead || mode->valueint == kModeLeftAstern)) {
                Sent s;
                s.at = arrival_ns(m);
                s.left = mode->valueint == kModeLeftAhead ? val->valueint : -val->valueint;
                const cJSON *seq = cJSON_GetObjectItemCaseSensitive(head, "seq");
                const cJSON *src = cJSON_GetObjectItemCaseSensitive(head, "src");
                if (cJSON_IsNumber(seq)) {
                    s.seq = static_cast<int64_t>(seq->valuedouble);
                }
                if (cJSON_IsString(src)) {
                    s.src = src->valuestring;
                }
                out = s;
                break;
            }
        }
    }
    cJSON_Delete(doc);
    return out;
}

// ---------------------------------------------------------------- the boat

struct Boat {
    std::string name;
    std::string trace;
    PtyPair serial; // its GNSS receiver's line, held open so that it never hangs up
    std::mutex mutex;
    std::vector<std::pair<int64_t, int>> taken; // (when, value) of each left-motor drive entry
    bool probed = false;                        // a mode 9 entry of ours was shown
    std::string clock_line;                     // its first "Command clock: ..." line
    bool datagrams = false;                     // it said it listens for datagrams
    std::string partial;                        // a console line cut by the last read
    int console = -1;                           // the console copied to a file
    Process process; // last: stopped and reaped before what its reader thread writes to
};

// The controller's "mode:M,val:V" lines, one per drive entry it takes, timed as read.
void read_console(Boat &b, std::string_view bytes) {
    int64_t at = now_ns();
    if (b.console >= 0 && write(b.console, bytes.data(), bytes.size()) < 0) {
        close(b.console);
        b.console = -1;
    }
    std::lock_guard lock(b.mutex);
    b.partial.append(bytes);
    size_t start = 0;
    size_t end;
    while ((end = b.partial.find('\n', start)) != std::string::npos) {
        std::string_view line(b.partial.data() + start, end - start);
        int mode = 0, val = 0;
        std::string text(line);
        if (sscanf(text.c_str(), "mode:%d,val:%d", &mode, &val) == 2 &&
            (mode == kModeLeftAhead || mode == kModeLeftAstern)) {
            b.taken.emplace_back(at, mode == kModeLeftAhead ? val : -val);
        }
        if (mode == 9) {
            b.probed = true;
        }
        if (line.starts_with("Datagram commands on ")) {
            b.datagrams = true;
        }
        if (b.clock_line.empty() && line.starts_with("Command clock: ")) {
            b.clock_line = text;
        }
        start = end + 1;
    }
    b.partial.erase(0, start);
}

void start_boat(Boat &b, const Options &o, const TempDir &dir, const Case &c, int run) {
    static const std::string ip = find_program("ip");
    if (ip.empty()) {
        die("ip (iproute2) is not installed");
    }
    b.name = fmt("boat-%d", run);
    if (!b.serial.open() ||
        !b.serial.set_slave_termios([](termios &t) { cfsetspeed(&t, B9600); })) {
        die("cannot open the boat's serial line: " + b.serial.error());
    }
    b.trace = dir.file(b.name + ".trace");
    b.console =
        open(dir.file(b.name + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    Env env = make_env(kBrokerPort, {{"BOAT_BROKER_HOST", o.broker_addr},
                                     {"BOAT_DEVICE_TOPIC", topic_of(run)},
                                     {"BOAT_CLIENT_ID", "linkbench-" + b.name},
                                     {"BOAT_SERIAL_DEVICE", b.serial.slave_path()},
                                     {"BOAT_SIM_TRACE", b.trace},
                                     {"BOAT_RT_PRIORITY", "0"},
                                     {"BOAT_COMMAND_CLOCK", c.clock.empty() ? o.clock : c.clock}});
    if (c.paths > 1) {
        env.push_back({"BOAT_COMMAND_PATHS", std::to_string(c.paths)});
    }
    if (c.datagrams) {
        env.push_back(
            {"BOAT_COMMAND_UDP", fmt("%s:%d", o.boat_tunnel.c_str(), datagram_port(run))});
        env.push_back({"BOAT_COMMAND_KEY_FILE", dir.file("command-key")});
    }
    ProcessOptions options{
        .program = ip,
        .args = {"netns", "exec", o.netns, o.controller},
        .env = env,
        .mode = ProcessOptions::Mode::pipes,
        .stderr_file = dir.file(b.name + ".err"),
        .on_output = [&b](std::string_view bytes) { read_console(b, bytes); },
    };
    start_child(b.process, options, "cannot start the controller in " + o.netns);
}

void stop_boat(Boat &b) {
    stop_child(b.process);
    if (b.console >= 0) {
        close(b.console);
        b.console = -1;
    }
}

// ---------------------------------------------------------------- figures

struct Figures {
    std::string fault; // empty when the run could be measured
    long sent = 0;     // drive commands the operator sent (each copy counted once)
    long copies = 0;   // the copies our subscriber heard
    long taken = 0;    // left-motor entries the controller's console showed
    double stutter_pct = 0;
    int cutouts = 0;
    double longest_ms = 0;
    double first_ms = 0;       // first command sent to the first duty
    double first_taken_ms = 0; // first command sent to the first the controller took
    double release_ms = 0;     // the last "ahead" sent to duty 0
    double stop_ms = 0;        // the operator's stop, its last command, sent to duty 0
    double arrival_ms = 0;     // the last "ahead" the controller took to duty 0
    double hold_ms = 0;        // first duty to the release: the window of the stutter
    double send_gap_ms = 0;    // the longest between two commands sent in the hold
    double taken_gap_ms = 0;   // the longest between two the controller took in it
    // Sent to taken, where each command was taken once and in order (one path,
    // nothing dropped): the k-th taken is the k-th sent. n = 0 otherwise.
    Summary one_way{};
    int64_t first_duty_at = 0, release_at = 0; // CLOCK_MONOTONIC, for the model below
    int operator_exit = 0;                     // boat-operator's status
    bool stop_command = false;                 // the operator ended with a drive of 0
    std::string operator_error;                // its standard error, when it failed
};

Figures measure(const std::vector<Sent> &drives, const std::vector<std::pair<int64_t, int>> &taken,
                const std::vector<TraceLine> &trace) {
    Figures f;
    // Copies of one command (two paths) count once, at the first heard.
    std::map<std::pair<std::string, int64_t>, Sent> commands;
    long unnumbered = 0;
    for (const Sent &s : drives) {
        f.copies++;
        auto key = s.seq >= 0 ? std::pair{s.src, s.seq} : std::pair{std::string(), unnumbered++};
        auto [it, fresh] = commands.emplace(key, s);
        if (!fresh && s.at < it->second.at) {
            it->second = s;
        }
    }
    std::vector<Sent> sent;
    sent.reserve(commands.size());
    for (const auto &[key, s] : commands) {
        sent.push_back(s);
    }
    std::sort(sent.begin(), sent.end(), [](const Sent &a, const Sent &b) { return a.at < b.at; });
    f.sent = static_cast<long>(sent.size());
    f.taken = static_cast<long>(taken.size());
    auto first_ahead =
        std::find_if(sent.begin(), sent.end(), [](const Sent &s) { return s.left > 0; });
    auto last_ahead =
        std::find_if(sent.rbegin(), sent.rend(), [](const Sent &s) { return s.left > 0; });
    if (first_ahead == sent.end()) {
        f.fault = "no drive command heard at the broker";
        return f;
    }
    f.stop_command = last_ahead != sent.rbegin() && sent.back().left == 0;
    int64_t t0 = first_ahead->at;
    int64_t release = last_ahead->at;
    std::vector<std::pair<int64_t, int64_t>> left; // (ns, duty) of the left motor
    for (const TraceLine &t : trace) {
        if (t.pin == kLeftPwmPin && t.kind == "pwm") {
            left.emplace_back(t.ns, t.value);
        }
    }
    auto first_duty = std::find_if(left.begin(), left.end(),
                                   [&](const auto &d) { return d.first >= t0 && d.second > 0; });
    if (first_duty == left.end() || first_duty->first >= release) {
        f.fault = "the motor never ran during the hold";
        return f;
    }
    auto last_running =
        std::find_if(left.rbegin(), left.rend(), [](const auto &d) { return d.second > 0; });
    auto final_zero = last_running.base(); // the change after the last one that ran it
    if (final_zero == left.end()) {
        f.fault = "the motor still ran when the run ended";
        return f;
    }
    // The hold: from the first duty to the release; a cut-out is the motor at 0 within it.
    int64_t zero_ns = 0;
    int64_t since = -1; // start of the cut-out under way
    int64_t duty = first_duty->second;
    auto close_cutout = [&](int64_t at) {
        int64_t length = std::min(at, release) - since;
        zero_ns += length;
        f.cutouts++;
        f.longest_ms = std::max(f.longest_ms, static_cast<double>(length) / kNsPerMs);
        since = -1;
    };
    for (auto it = first_duty + 1; it != left.end() && it->first < release; ++it) {
        if (duty > 0 && it->second == 0) {
            since = it->first;
        } else if (duty == 0 && it->second > 0 && since >= 0) {
            close_cutout(it->first);
        }
        duty = it->second;
    }
    if (since >= 0) {
        close_cutout(release);
    }
    f.hold_ms = static_cast<double>(release - first_duty->first) / kNsPerMs;
    f.first_duty_at = first_duty->first;
    f.release_at = release;
    // Whether a cut-out was the link's: the operator's own lateness shows as a
    // gap between sends, the link's as one between commands taken.
    for (size_t i = 1; i < sent.size(); i++) {
        if (sent[i].at <= release) {
            f.send_gap_ms = std::max(f.send_gap_ms,
                                     static_cast<double>(sent[i].at - sent[i - 1].at) / kNsPerMs);
        }
    }
    for (size_t i = 1; i < taken.size(); i++) {
        if (taken[i].first > first_duty->first && taken[i].first <= release) {
            f.taken_gap_ms =
                std::max(f.taken_gap_ms,
                         static_cast<double>(taken[i].first - taken[i - 1].first) / kNsPerMs);
        }
    }
    if (taken.size() == sent.size()) {
        std::vector<int64_t> delays;
        for (size_t i = 0; i < sent.size(); i++) {
            if (taken[i].second != sent[i].left) {
                delays.clear();
                break;
            }
            delays.push_back(taken[i].first - sent[i].at);
        }
        f.one_way = summarize(delays);
    }
    f.stutter_pct =
        100.0 * static_cast<double>(zero_ns) / static_cast<double>(release - first_duty->first);
    f.first_ms = static_cast<double>(first_duty->first - t0) / kNsPerMs;
    f.release_ms = static_cast<double>(final_zero->first - release) / kNsPerMs;
    if (f.stop_command) {
        f.stop_ms = static_cast<double>(final_zero->first - sent.back().at) / kNsPerMs;
    }
    auto first_taken = std::find_if(taken.begin(), taken.end(),
                                    [&](const auto &t) { return t.first >= t0 && t.second > 0; });
    if (first_taken != taken.end()) {
        f.first_taken_ms = static_cast<double>(first_taken->first - t0) / kNsPerMs;
    }
    auto last_taken =
        std::find_if(taken.rbegin(), taken.rend(), [](const auto &t) { return t.second > 0; });
    if (last_taken == taken.rend()) {
        f.fault = "the controller's console showed no drive command";
        return f;
    }
    f.arrival_ms = static_cast<double>(final_zero->first - last_taken->first) / kNsPerMs;
    return f;
}

// The keeper's own margin over its 200 ticks, as the main benchmark allows it.
constexpr double kTickSlackMs = 2;
// What the controller adds to ts + 200 ms for the clocks' disagreement
// (command_order.h): a trusted clock bounds the run by release + 225 ms.
constexpr double kClockToleranceMs = 25;

// What the controller lets the fastest delivery it saw grow by while a run
// goes on (0.5 ms a second, for the clocks' drift; about 20 s from the first
// command of a run to its end).
constexpr double kDriftMs = 10;

// ---------------------------------------------------------------- runs

struct Result {
    Case c;
    int repeat = 0;
    Figures f;
    // What the controller said of its clock: "trusted", "untrusted", "off", or
    // "none" from a controller that does not look at ts.
    std::string clock = "none";
};

std::string trust_of(const std::string &clock_line) {
    if (clock_line.empty()) {
        return "none";
    }
    if (clock_line.starts_with("Command clock: trusted") ||
        clock_line.starts_with("Command clock: synchronised")) {
        return "trusted";
    }
    return clock_line.starts_with("Command clock: off") ? "off" : "untrusted";
}

// The targets a case is held to, and the ones its figures miss.
struct Verdict {
    std::string target;
    std::string missed;
};

Verdict verdict(const Result &r) {
    Verdict v;
    const Figures &f = r.f;
    if (!f.fault.empty()) {
        return {"measured", f.fault};
    }
    auto hold = [&v](const std::string &target, bool met) {
        v.target += (v.target.empty() ? "" : ", ") + target;
        if (!met) {
            v.missed += (v.missed.empty() ? "" : ", ") + target;
        }
    };
    if (r.c.outage_ms > 0) {
        // No stutter target: the outage is a cut-out by design.
    } else if (r.c.loss_pct == 0) {
        hold("stutter 0.0 %", f.stutter_pct < 0.05);
    } else if (r.c.datagrams && r.c.delay_ms == 100 && r.c.jitter_ms == 50 && r.c.loss_pct == 1) {
        // A loss costs a datagram only itself: 0 with independent losses,
        // and at most 1 % when they come four in a row.
        if (r.c.burst == 0) {
            hold("stutter 0.0 %", f.stutter_pct < 0.05);
        } else {
            hold("stutter ≤ 1 %", f.stutter_pct <= 1.0);
        }
    } else if (r.c.paths >= 2 && r.c.delay_ms == 100 && r.c.jitter_ms == 50 && r.c.loss_pct == 1) {
        hold("stutter ≤ 1 %", f.stutter_pct <= 1.0);
    }
    if (r.clock == "untrusted") {
        // Bounded by the fastest delivery seen from the sender, which the
        // controller lets go of by 0.5 ms a second: some ms over a run.
        double bound = 200 + r.c.delay_ms - r.c.jitter_ms + kDriftMs;
        hold(fmt("release → 0 ≤ %.0f ms", bound), f.release_ms <= bound + kTickSlackMs);
    } else {
        hold(fmt("release → 0 ≤ %.0f ms", 200 + kClockToleranceMs),
             f.release_ms <= 200 + kClockToleranceMs + kTickSlackMs);
    }
    hold("last taken → 0 ≤ 200 ms", f.arrival_ms <= 200 + kTickSlackMs);
    if (r.c.datagrams) {
        // The stop goes three times by datagram and once by the broker.
        hold("stop → 0 ≤ 200 ms", f.stop_command && f.stop_ms <= 200 + kTickSlackMs);
    }
    return v;
}

std::string met_text(const Verdict &v) {
    return v.missed.empty() ? "yes" : "**no**: " + v.missed;
}

// Runs of 100 +/- 50 ms with 1 % loss at the least.
constexpr int kKeyRepeats = 3;

struct Bench {
    Options o;
    TempDir dir{"/tmp/boat-bench-link."};
    Process broker;
    MqttClient shore; // beside the broker: when each command was sent
    std::vector<Result> results;
};

// A run planned, and its controller once started.
struct Planned {
    Case c;
    int repeat = 0;
    int run = 0;
    std::unique_ptr<Boat> boat{};
};

// Starts the controller of a planned run, subscribed first so that its first report is heard.
void launch(Bench &b, Planned &p) {
    p.boat = std::make_unique<Boat>();
    if (!b.shore.subscribe(topic_of(p.run))) {
        die("our subscriber cannot subscribe to " + topic_of(p.run));
    }
    start_boat(*p.boat, b.o, b.dir, p.c, p.run);
}

// One run; next, when there is one, gets its controller started during the
// hold, so that the controller's start (its first seconds drop every command)
// costs no time of its own. Its connection idles on this run's link meanwhile:
// a report every 3 s.
Result run_case(Bench &b, Planned &p, Planned *next) {
    const Options &o = b.o;
    const Case &c = p.c;
    const int run = p.run;
    Result r{c, p.repeat, {}};
    set_link(o, c);
    progress(fmt("run %d: %s, loss %s, %s", run, link_text(c).c_str(), loss_text(c).c_str(),
                 paths_text(c).c_str()));
    if (!p.boat) {
        launch(b, p);
    }
    Boat &boat = *p.boat;
    const std::string topic = topic_of(run);
    int64_t report = first_report(b.shore, topic, Millis(20000));
    if (report == 0) {
        stop_boat(boat);
        r.f.fault = "no report from the controller within 20 s";
        return r;
    }
    wait_commands_taken(report);
    // A report shows the connection, not the subscription, whose SUBSCRIBE a
    // lossy link may hold back for seconds of TCP's back-off on a fresh
    // connection: the hold starts once a command that only prints has come
    // through, on this run's link.
    int64_t deadline = now_ns() + 20 * kNsPerSec;
    for (;;) {
        {
            std::lock_guard lock(boat.mutex);
            if (boat.probed) {
                break;
            }
        }
        if (now_ns() > deadline) {
            stop_boat(boat);
            r.f.fault = "no command came through to the controller within 20 s";
            return r;
        }
        b.shore.send(topic, kFiller);
        sleep_for_ns(250 * kNsPerMs);
    }
    {
        std::lock_guard lock(boat.mutex);
        if (c.datagrams && !boat.datagrams) {
            stop_boat(boat);
            r.f.fault = "the controller does not listen for datagrams";
            return r;
        }
    }
    sleep_for_ns(500 * kNsPerMs); // the probes' last copies out of the way
    if (next != nullptr) {
        launch(b, *next);
    }
    int64_t hold_start = now_ns();

    Process op;
    Env env =
        make_env(kBrokerPort, {{"BOAT_DEVICE_TOPIC", topic},
                               {"BOAT_OPERATOR_CLIENT_ID", fmt("linkbench-operator-%d", run)}});
    if (c.paths > 1) {
        env.push_back({"BOAT_COMMAND_PATHS", std::to_string(c.paths)});
    }
    if (c.datagrams) {
        env.push_back(
            {"BOAT_COMMAND_UDP", fmt("%s:%d", o.boat_tunnel.c_str(), datagram_port(run))});
        env.push_back({"BOAT_COMMAND_KEY_FILE", b.dir.file("command-key")});
    }
    std::string err_file = b.dir.file(fmt("operator-%d.err", run));
    ProcessOptions options{.program = o.operator_tool,
                           .args = {"drive", std::to_string(kAhead), std::to_string(kAhead),
                                    "--for", std::to_string(o.hold_s)},
                           .env = env,
                           .mode = ProcessOptions::Mode::pipes,
                           .stdout_file = b.dir.file(fmt("operator-%d.out", run)),
                           .stderr_file = err_file};
    int64_t op_start = now_ns();
    start_child(op, options, "cannot start boat-operator");
    int64_t back = 0; // when an outage ended
    if (c.outage_ms > 0) {
        sleep_until_ns(op_start + (static_cast<int64_t>(o.hold_s) - 1) * kNsPerSec);
        Case dead = c;
        dead.loss_pct = 100;
        dead.burst = 0;
        set_link(o, dead);
        sleep_for_ns(static_cast<int64_t>(c.outage_ms) * kNsPerMs);
        set_link(o, c);
        back = now_ns();
    }
    ExitStatus status = op.wait_exit(Millis((o.hold_s + 20) * 1000));
    if (status.how == ExitStatus::How::running) {
        stop_child(op);
    } else {
        forget_child(op.pid());
    }
    int64_t ended = now_ns();

    // Until the motor has stood at 0 for a while, or the tail's bound.
    std::vector<TraceLine> trace;
    for (;;) {
        trace = read_pwm_trace(boat.trace);
        auto last = std::find_if(trace.rbegin(), trace.rend(),
                                 [](const TraceLine &t) { return t.pin == kLeftPwmPin; });
        int64_t now = now_ns();
        // After an outage TCP's back-off may deliver the backlog seconds
        // after the link is back: long enough for the retransmission due then.
        bool settled = now - ended > kSettleNs && (back == 0 || now - back > kBacklogNs);
        if ((last != trace.rend() && last->value == 0 && now - last->ns > kSettleNs && settled) ||
            now - std::max(ended, back) > kTailNs) {
            break;
        }
        sleep_for_ns(50 * kNsPerMs);
    }
    stop_boat(boat);
    b.shore.unsubscribe(topic);
    std::vector<Sent> drives;
    for (const MqttMessage &m : b.shore.messages()) {
        if (m.topic == topic && arrival_ns(m) >= hold_start) {
            if (std::optional<Sent> s = read_drive(m)) {
                drives.push_back(*s);
            }
        }
    }
    std::vector<std::pair<int64_t, int>> taken;
    {
        std::lock_guard lock(boat.mutex);
        taken = boat.taken;
    }
    r.f = measure(drives, taken, trace);
    {
        std::lock_guard lock(boat.mutex);
        r.clock = trust_of(boat.clock_line);
    }
    r.f.operator_exit = status.how == ExitStatus::How::exited ? status.value : -1;
    if (r.f.operator_exit != 0) {
        r.f.operator_error = read_text_file(err_file).value_or("");
    }
    progress(fmt("  stutter %.2f %%, %d cut-out(s), longest %.0f ms, release → 0 %.0f ms%s",
                 r.f.stutter_pct, r.f.cutouts, r.f.longest_ms, r.f.release_ms,
                 r.f.fault.empty() ? "" : (", " + r.f.fault).c_str()));
    return r;
}

// --case D:J:L:B:P[:O], P followed by a "d" for the datagram path too ("1d").
Case parse_case(const std::string &text) {
    Case c;
    int at = 0;
    if (sscanf(text.c_str(), "%d:%d:%lf:%d:%d%n", &c.delay_ms, &c.jitter_ms, &c.loss_pct, &c.burst,
               &c.paths, &at) < 5) {
        die("--case " + text + ": not DELAY:JITTER:LOSS:BURST:PATHS[d][:OUTAGE]");
    }
    const char *rest = text.c_str() + at;
    if (*rest == 'd') {
        c.datagrams = true;
        rest++;
    }
    if (*rest != '\0' && sscanf(rest, ":%d", &c.outage_ms) != 1) {
        die("--case " + text + ": not DELAY:JITTER:LOSS:BURST:PATHS[d][:OUTAGE]");
    }
    return c;
}

// The datagram path's cases: one broker session and the datagrams through the
// tunnel, on the link whose bursts two sessions could not ride out.
std::vector<Case> datagram_cases(const Options &o) {
    std::vector<Case> out;
    if (!o.only.empty()) {
        for (const std::string &text : o.only) {
            if (Case c = parse_case(text); c.datagrams) {
                out.push_back(c);
            }
        }
        return out;
    }
    for (double loss : {0.0, 1.0, 3.0}) {
        for (int burst : {0, o.burst}) {
            if ((o.quick && loss != 1.0) || (loss == 0 && burst > 0)) {
                continue;
            }
            Case c{100, 50, loss, burst, 1};
            c.datagrams = true;
            out.push_back(c);
        }
    }
    if (!o.quick) {
        Case c{100, 50, 1.0, 0, 1};
        c.datagrams = true;
        c.outage_ms = 6000;
        out.push_back(c);
    }
    return out;
}

std::vector<Case> cases(const Options &o, int paths, bool has_clock) {
    std::vector<Case> out;
    if (!o.only.empty()) {
        for (const std::string &text : o.only) {
            if (Case c = parse_case(text); c.paths == paths && !c.datagrams) {
                out.push_back(c);
            }
        }
        return out;
    }
    const std::pair<int, int> links[] = {{0, 0}, {50, 25}, {100, 50}};
    for (const auto &[delay, jitter] : links) {
        for (double loss : {0.0, 1.0, 3.0}) {
            if (o.quick && !(delay == 100 && loss == 1.0)) {
                continue;
            }
            out.push_back({delay, jitter, loss, 0, paths});
        }
    }
    for (double loss : {1.0, 3.0}) {
        if (!o.quick || loss == 1.0) {
            out.push_back({100, 50, loss, o.burst, paths});
        }
    }
    // An outage across the release: what the link held back must not drive
    // once it is back.
    if (!o.quick) {
        Case c{100, 50, 1.0, 0, paths};
        c.outage_ms = 6000;
        out.push_back(c);
    }
    // The same held against a clock the controller cannot trust: "synced" on a
    // machine whose kernel does not call its clock synchronised (the table
    // says which it was).
    if (has_clock && o.clock == "always") {
        for (int burst : {0, o.burst}) {
            out.push_back({100, 50, 1.0, burst, paths, "synced"});
        }
    }
    return out;
}

// ---------------------------------------------------------------- output

std::string cell_ms(double ms) {
    // A duty 0 written just before the last command was shown reads 0, not -0.
    return fmt("%.0f ms", std::fabs(ms) < 0.5 ? 0.0 : ms);
}

std::string markdown(const std::vector<Result> &results) {
    std::string t =
        "| link, each way | loss | paths | clock | stutter | cut-outs | longest cut-out | "
        "first command → duty | release → 0 | stop → 0 | last taken → 0 | target | met? |\n"
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";
    for (const Result &r : results) {
        Verdict v = verdict(r);
        const Figures &f = r.f;
        if (!f.fault.empty()) {
            t += fmt("| %s | %s | %s | %s | | | | | | | | %s | %s |\n", link_text(r.c).c_str(),
                     loss_text(r.c).c_str(), paths_text(r.c).c_str(), r.clock.c_str(),
                     v.target.c_str(), met_text(v).c_str());
            continue;
        }
        t += fmt("| %s | %s | %s | %s | %.1f %% | %d | %s | %s | %s | %s | %s | %s | %s |\n",
                 link_text(r.c).c_str(), loss_text(r.c).c_str(), paths_text(r.c).c_str(),
                 r.clock.c_str(), f.stutter_pct, f.cutouts,
                 f.cutouts > 0 ? cell_ms(f.longest_ms).c_str() : "—", cell_ms(f.first_ms).c_str(),
                 cell_ms(f.release_ms).c_str(), f.stop_command ? cell_ms(f.stop_ms).c_str() : "—",
                 cell_ms(f.arrival_ms).c_str(), v.target.c_str(), met_text(v).c_str());
    }
    return t;
}

// The runs of one case together.
struct CaseRuns {
    Case c;
    std::string clock;
    std::vector<const Result *> runs;
};

bool same_case(const Case &a, const Case &b) {
    return a.delay_ms == b.delay_ms && a.jitter_ms == b.jitter_ms && a.loss_pct == b.loss_pct &&
           a.burst == b.burst && a.paths == b.paths && a.clock == b.clock &&
           a.datagrams == b.datagrams && a.outage_ms == b.outage_ms;
}

std::vector<CaseRuns> by_case(const std::vector<Result> &results) {
    std::vector<CaseRuns> out;
    for (const Result &r : results) {
        auto it = std::find_if(out.begin(), out.end(),
                               [&](const CaseRuns &g) { return same_case(g.c, r.c); });
        if (it == out.end()) {
            out.push_back({r.c, r.clock, {}});
            it = out.end() - 1;
        }
        it->runs.push_back(&r);
    }
    return out;
}

// The median and the range of one figure over a case's measured runs.
struct Spread {
    int n = 0;
    double median = 0, least = 0, most = 0;
};

Spread spread(const CaseRuns &g, double (*figure)(const Figures &)) {
    std::vector<double> values;
    for (const Result *r : g.runs) {
        if (r->f.fault.empty()) {
            values.push_back(figure(r->f));
        }
    }
    Spread out;
    out.n = static_cast<int>(values.size());
    if (values.empty()) {
        return out;
    }
    std::sort(values.begin(), values.end());
    size_t mid = values.size() / 2;
    out.median = values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
    out.least = values.front();
    out.most = values.back();
    return out;
}

std::string spread_text(const Spread &s, const char *format, const char *unit) {
    if (s.n == 0) {
        return "";
    }
    std::string median = fmt(format, s.median);
    return s.n == 1 ? median + unit
                    : median + unit + " (" + fmt(format, s.least) + " to " + fmt(format, s.most) +
                          unit + ")";
}

// One line a case: medians and ranges over its runs, and in how many every target was met.
std::string summary_markdown(const std::vector<Result> &results) {
    std::string t = "| link, each way | loss | paths | clock | runs | stutter | longest cut-out | "
                    "release → 0 | stop → 0 | targets met |\n"
                    "|---|---|---|---|---|---|---|---|---|---|\n";
    for (const CaseRuns &g : by_case(results)) {
        int met = 0;
        for (const Result *r : g.runs) {
            met += verdict(*r).missed.empty() ? 1 : 0;
        }
        Spread stutter = spread(g, [](const Figures &f) { return f.stutter_pct; });
        Spread longest = spread(g, [](const Figures &f) { return f.longest_ms; });
        Spread release = spread(g, [](const Figures &f) { return f.release_ms; });
        Spread stop = spread(g, [](const Figures &f) { return f.stop_ms; });
        t += fmt("| %s | %s | %s | %s | %zu | %s | %s | %s | %s | %d of %zu |\n",
                 link_text(g.c).c_str(), loss_text(g.c).c_str(), paths_text(g.c).c_str(),
                 g.clock.c_str(), g.runs.size(), spread_text(stutter, "%.1f", " %").c_str(),
                 spread_text(longest, "%.0f", " ms").c_str(),
                 spread_text(release, "%.0f", " ms").c_str(),
                 spread_text(stop, "%.0f", " ms").c_str(), met, g.runs.size());
    }
    return t;
}

std::string json(const Bench &b, double seconds, double load0, double load1) {
    cJSON *doc = cJSON_CreateObject();
    cJSON_AddNumberToObject(doc, "seconds", seconds);
    cJSON_AddNumberToObject(doc, "load_average_before", load0);
    cJSON_AddNumberToObject(doc, "load_average_after", load1);
    cJSON_AddNumberToObject(doc, "hold_s", b.o.hold_s);
    cJSON_AddNumberToObject(doc, "repeats", b.o.repeats);
    cJSON_AddStringToObject(doc, "command_clock", b.o.clock.c_str());
    cJSON *runs = cJSON_AddArrayToObject(doc, "runs");
    for (const Result &r : b.results) {
        const Figures &f = r.f;
        Verdict v = verdict(r);
        cJSON *o = cJSON_CreateObject();
        cJSON_AddNumberToObject(o, "delay_ms", r.c.delay_ms);
        cJSON_AddNumberToObject(o, "jitter_ms", r.c.jitter_ms);
        cJSON_AddNumberToObject(o, "loss_pct", r.c.loss_pct);
        cJSON_AddNumberToObject(o, "loss_burst", r.c.burst);
        cJSON_AddNumberToObject(o, "paths", r.c.paths);
        cJSON_AddBoolToObject(o, "datagrams", r.c.datagrams);
        cJSON_AddNumberToObject(o, "outage_ms", r.c.outage_ms);
        cJSON_AddNumberToObject(o, "repeat", r.repeat);
        cJSON_AddStringToObject(o, "command_clock",
                                r.c.clock.empty() ? b.o.clock.c_str() : r.c.clock.c_str());
        cJSON_AddStringToObject(o, "clock", r.clock.c_str());
        if (!f.fault.empty()) {
            cJSON_AddStringToObject(o, "fault", f.fault.c_str());
        }
        cJSON_AddNumberToObject(o, "commands_sent", static_cast<double>(f.sent));
        cJSON_AddNumberToObject(o, "copies_sent", static_cast<double>(f.copies));
        cJSON_AddNumberToObject(o, "entries_taken", static_cast<double>(f.taken));
        cJSON_AddBoolToObject(o, "ends_with_stop", f.stop_command);
        cJSON_AddNumberToObject(o, "hold_ms", f.hold_ms);
        cJSON_AddNumberToObject(o, "longest_send_gap_ms", f.send_gap_ms);
        cJSON_AddNumberToObject(o, "longest_taken_gap_ms", f.taken_gap_ms);
        if (f.one_way.n > 0) {
            cJSON_AddItemToObject(o, "sent_to_taken", summary_json(f.one_way));
        }
        cJSON_AddNumberToObject(o, "stutter_pct", f.stutter_pct);
        cJSON_AddNumberToObject(o, "cutouts", f.cutouts);
        cJSON_AddNumberToObject(o, "longest_cutout_ms", f.longest_ms);
        cJSON_AddNumberToObject(o, "first_command_to_duty_ms", f.first_ms);
        cJSON_AddNumberToObject(o, "first_command_to_taken_ms", f.first_taken_ms);
        cJSON_AddNumberToObject(o, "release_to_zero_ms", f.release_ms);
        if (f.stop_command) {
            cJSON_AddNumberToObject(o, "stop_to_zero_ms", f.stop_ms);
        }
        cJSON_AddNumberToObject(o, "last_taken_to_zero_ms", f.arrival_ms);
        cJSON_AddNumberToObject(o, "operator_exit", f.operator_exit);
        cJSON_AddStringToObject(o, "target", v.target.c_str());
        cJSON_AddBoolToObject(o, "met", v.missed.empty());
        cJSON_AddStringToObject(o, "missed", v.missed.c_str());
        cJSON_AddItemToArray(runs, o);
    }
    cJSON *summary = cJSON_AddArrayToObject(doc, "cases");
    for (const CaseRuns &g : by_case(b.results)) {
        cJSON *o = cJSON_CreateObject();
        cJSON_AddNumberToObject(o, "delay_ms", g.c.delay_ms);
        cJSON_AddNumberToObject(o, "jitter_ms", g.c.jitter_ms);
        cJSON_AddNumberToObject(o, "loss_pct", g.c.loss_pct);
        cJSON_AddNumberToObject(o, "loss_burst", g.c.burst);
        cJSON_AddNumberToObject(o, "paths", g.c.paths);
        cJSON_AddBoolToObject(o, "datagrams", g.c.datagrams);
        cJSON_AddNumberToObject(o, "outage_ms", g.c.outage_ms);
        cJSON_AddStringToObject(o, "clock", g.clock.c_str());
        cJSON_AddNumberToObject(o, "runs", static_cast<double>(g.runs.size()));
        int met = 0;
        for (const Result *r : g.runs) {
            met += verdict(*r).missed.empty() ? 1 : 0;
        }
        cJSON_AddNumberToObject(o, "runs_that_met_every_target", met);
        const std::pair<const char *, double (*)(const Figures &)> figures[] = {
            {"stutter_pct", [](const Figures &f) { return f.stutter_pct; }},
            {"longest_cutout_ms", [](const Figures &f) { return f.longest_ms; }},
            {"release_to_zero_ms", [](const Figures &f) { return f.release_ms; }},
            {"stop_to_zero_ms", [](const Figures &f) { return f.stop_ms; }},
        };
        for (const auto &[name, figure] : figures) {
            Spread sp = spread(g, figure);
            cJSON *m = cJSON_AddObjectToObject(o, name);
            cJSON_AddNumberToObject(m, "median", sp.median);
            cJSON_AddNumberToObject(m, "least", sp.least);
            cJSON_AddNumberToObject(m, "most", sp.most);
        }
        cJSON_AddItemToArray(summary, o);
    }
    char *text = cJSON_Print(doc);
    std::string out = text != nullptr ? text : "";
    cJSON_free(text);
    cJSON_Delete(doc);
    return out + "\n";
}

void print_usage(FILE *f) {
    fprintf(f,
            "Usage: boat-bench-link --netns BOAT --broker-addr ADDRESS --wire SOCKET [OPTION]...\n"
            "Run by bench/link-net on the shore's side of the link it builds.\n"
            "\n"
            "  --netns NAME        the boat's network namespace\n"
            "  --shore-netns NAME  the shore's, where this runs\n"
            "  --boat-tunnel-addr ADDR  the boat's end of the WireGuard tunnel, for the\n"
            "                      datagram path (bench/link-net --tunnel; without it, none)\n"
            "  --shore-tunnel-addr ADDR  the shore's end\n"
            "  --broker-addr ADDR  the shore's address as the boat reaches it\n"
            "  --boat-addr ADDR    the boat's address as the shore reaches it\n"
            "  --wire SOCKET       wirefilter's management socket\n"
            "  --out FILE          the JSON (default boat-bench-link.json)\n"
            "  --repeats N         runs of each case (default 1)\n"
            "  --hold SECONDS      how long the operator holds \"ahead\" (default 10)\n"
            "  --burst N           mean length of a loss burst in the bursty cases (default 4)\n"
            "  --clock MODE        the controller's BOAT_COMMAND_CLOCK (default always)\n"
            "  --controller PATH   the controller (default this build's)\n"
            "  --operator PATH     boat-operator (default this build's)\n"
            "  --quick             only 100 +/- 50 ms with 1 %% loss, independent and bursty\n"
            "  --case D:J:L:B:P[d][:O]  only this case (repeatable): delay and jitter in ms,\n"
            "                      loss in %%, burst length (0: independent), broker sessions\n"
            "                      and a d for the datagram path too, an outage in ms from\n"
            "                      1 s before the release\n"
            "  --no-datagrams      not the datagram path's cases\n"
            "  --keep              keep the working directory (traces, consoles, logs)\n");
}

std::optional<int> parse_options(int argc, char **argv, Options &o) {
    std::string shore_tunnel; // taken, not needed: the operator's socket finds its way
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        std::string *text = arg == "--netns"               ? &o.netns
                            : arg == "--broker-addr"       ? &o.broker_addr
                            : arg == "--boat-addr"         ? &o.boat_addr
                            : arg == "--wire"              ? &o.wire
                            : arg == "--out"               ? &o.out_path
                            : arg == "--clock"             ? &o.clock
                            : arg == "--controller"        ? &o.controller
                            : arg == "--operator"          ? &o.operator_tool
                            : arg == "--shore-netns"       ? &o.shore_netns
                            : arg == "--boat-tunnel-addr"  ? &o.boat_tunnel
                            : arg == "--shore-tunnel-addr" ? &shore_tunnel
                                                           : nullptr;
        int *number = arg == "--repeats" ? &o.repeats
                      : arg == "--hold"  ? &o.hold_s
                      : arg == "--burst" ? &o.burst
                                         : nullptr;
        if (text != nullptr || number != nullptr) {
            if (i + 1 >= argc) {
                fprintf(stderr, "boat-bench-link: %s needs a value\n", arg.c_str());
                return 2;
            }
            std::string value = argv[++i];
            if (text != nullptr) {
                *text = value;
            } else if (!number_Parse(value, 1, 600, *number)) {
                fprintf(stderr, "boat-bench-link: %s: '%s' is no whole number from 1 to 600\n",
                        arg.c_str(), value.c_str());
                return 2;
            }
        } else if (arg == "--keep") {
            o.keep = true;
        } else if (arg == "--case" && i + 1 < argc) {
            o.only.emplace_back(argv[++i]);
        } else if (arg == "--no-datagrams") {
            o.no_datagrams = true;
        } else if (arg == "--quick") {
            o.quick = true;
        } else if (arg == "-h" || arg == "--help") {
            print_usage(stdout);
            return 0;
        } else {
            fprintf(stderr, "boat-bench-link: unknown option %s\n", arg.c_str());
            print_usage(stderr);
            return 2;
        }
    }
    if (o.netns.empty() || o.broker_addr.empty() || o.boat_addr.empty() || o.wire.empty()) {
        print_usage(stderr);
        return 2;
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char **argv) {
    Bench b;
    if (std::optional<int> status = parse_options(argc, argv, b.o)) {
        return *status;
    }
    signal(SIGINT, on_interrupt);
    signal(SIGTERM, on_interrupt);
    signal(SIGPIPE, SIG_IGN);
    if (b.o.keep) {
        b.dir.keep();
        progress("keeping " + b.dir.path());
    }
    double load0 = load_average();
    int64_t begin = now_ns();
    start_broker(b.broker, b.dir);
    if (!b.shore.set_tcp_nodelay(true) || !b.shore.connect(kBrokerPort)) {
        die("our subscriber cannot reach the broker");
    }
    bool two_paths = knows_setting(b.o.controller, "BOAT_COMMAND_PATHS", b.dir) &&
                     knows_setting(b.o.operator_tool, "BOAT_COMMAND_PATHS", b.dir);
    bool has_clock = knows_setting(b.o.controller, "BOAT_COMMAND_CLOCK", b.dir);
    if (!two_paths) {
        progress("this build has no BOAT_COMMAND_PATHS: one path only");
    }
    // The datagram path needs the tunnel and a build that has it.
    bool datagrams = !b.o.no_datagrams && !b.o.boat_tunnel.empty() &&
                     knows_setting(b.o.controller, "BOAT_COMMAND_UDP", b.dir) &&
                     knows_setting(b.o.operator_tool, "BOAT_COMMAND_UDP", b.dir);
    if (!datagrams && !b.o.no_datagrams) {
        progress(b.o.boat_tunnel.empty() ? "no tunnel (bench/link-net --tunnel): no datagram path"
                                         : "this build has no BOAT_COMMAND_UDP: no datagram path");
    }
    if (datagrams) {
        // The key both ends read, the owner's alone as they require.
        std::string key = b.dir.file("command-key");
        if (!write_text_file(key, std::string(64, 'b') + "\n") || chmod(key.c_str(), 0600) != 0) {
            die("cannot write the datagrams' key " + key);
        }
    }
    std::vector<Planned> plan;
    for (int paths = 1; paths <= (two_paths ? 2 : 1); paths++) {
        for (const Case &c : cases(b.o, paths, has_clock)) {
            // The case the target is set for is the one whose runs differ most.
            bool key = b.o.only.empty() && c.delay_ms == 100 && c.loss_pct == 1 &&
                       c.clock.empty() && c.outage_ms == 0;
            int repeats = key ? std::max(b.o.repeats, kKeyRepeats) : b.o.repeats;
            for (int k = 0; k < repeats; k++) {
                plan.push_back({c, k + 1, static_cast<int>(plan.size()) + 1});
            }
        }
    }
    for (const Case &c : datagrams ? datagram_cases(b.o) : std::vector<Case>{}) {
        for (int k = 0; k < std::max(b.o.repeats, kDatagramRepeats); k++) {
            plan.push_back({c, k + 1, static_cast<int>(plan.size()) + 1});
        }
    }
    for (size_t i = 0; i < plan.size(); i++) {
        b.results.push_back(run_case(b, plan[i], i + 1 < plan.size() ? &plan[i + 1] : nullptr));
        plan[i].boat.reset();
    }
    stop_child(b.broker);
    double seconds = static_cast<double>(now_ns() - begin) / kNsPerSec;
    if (!b.results.empty()) {
        printf("%s\nEach case over its runs: the median, and the least and the most in "
               "brackets:\n\n%s",
               markdown(b.results).c_str(), summary_markdown(b.results).c_str());
    }
    if (!write_text_file(b.o.out_path, json(b, seconds, load0, load_average()))) {
        die("cannot write " + b.o.out_path);
    }
    progress(fmt("%.0f s; JSON in %s", seconds, b.o.out_path.c_str()));
    return 0;
}
