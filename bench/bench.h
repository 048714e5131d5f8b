// Shared by the files of boat-bench: one per figure, results.cpp for the rows
// and their output, common.cpp for what they measure with on top of the
// harness (controllers, children the interrupt handler knows, /proc, the
// trace's duties); boat-bench.cpp runs the phases.
#pragma once

#include <algorithm>
#include <atomic>
#include <cJSON.h>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <mosquitto.h>
#include <random>
#include <sched.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "harness.h"
#include "options.h"

namespace bench {

// ================================================================ common.cpp

// ---------------------------------------------------------------- summaries and progress

// Nearest-rank percentiles, in milliseconds.
struct Summary {
    size_t n = 0;
    double min = 0, p50 = 0, p99 = 0, max = 0;
};
Summary summarize(std::vector<int64_t> ns);
std::string fmt(const char *format, ...) __attribute__((format(printf, 1, 2)));
void progress(const std::string &text);

// ---------------------------------------------------------------- children

// Everything we started, for the signal handler: killed outright on Ctrl-C.
constexpr int kMaxChildren = 256;
extern volatile pid_t child_pids[kMaxChildren];
extern volatile sig_atomic_t child_count;
void remember_child(pid_t pid);
void forget_child(pid_t pid);
void on_interrupt(int sig);
// Stops everything we started and exits with status 1.
[[noreturn]] void die(const std::string &text);
// --fifo: the real-time priority the service's unit gives the controller
// (CPUSchedulingPolicy=fifo, CPUSchedulingPriority=10); 0 runs it as ordinary work.
extern int controller_fifo;
// --fifo-all: the broker and the benchmark's own threads (its clients, its tick
// loop) under the same priority too, as if they were elsewhere on a board; the
// spinners stay ordinary work.
extern bool everything_fifo;
// --nagle: Nagle's algorithm left on in the broker and our clients, their
// defaults; otherwise TCP_NODELAY on both (see BrokerOptions::tcp_nodelay).
extern bool nagle;
// Starts p (from the main thread: the child's parent-death signal is tied to
// the thread that forks it) and remembers it for the interrupt handler; dies
// naming what when it cannot.
void start_child(Process &p, ProcessOptions options, const std::string &what);
// SIGTERM, up to 5 s to go, then SIGKILL; always reaped.
ExitStatus stop_child(Process &p);
// One process per core, each spinning until killed.
std::vector<pid_t> start_spinners(int count);
void stop_spinners(const std::vector<pid_t> &pids);
int usable_cores();

// ---------------------------------------------------------------- /proc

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
ProcSample sample_process(pid_t pid);
double mib(long kib);
long rss_kib(pid_t pid);

// Where the resident pages are: per mapped file (anonymous mappings under
// "[anon]"), largest first, and the proportional set size, which splits each
// shared page among the processes that map it.
struct MemoryDetail {
    long pss_kib = 0;
    std::vector<std::pair<std::string, long>> by_file;
};
MemoryDetail memory_detail(pid_t pid);

// ---------------------------------------------------------------- the board's trace

// The duty changes (pwm lines) of the simulated board's trace, in time order
// (the two keepers append concurrently, so lines may stand slightly out of order).
std::vector<TraceLine> read_pwm_trace(const std::string &path);
// First change of pin at or after from (and before until) that matches.
const TraceLine *find_change(const std::vector<TraceLine> &trace, int pin, int64_t from,
                             int64_t until, const std::function<bool(const TraceLine &)> &match);

// ---------------------------------------------------------------- MQTT clients

// Connects a client of ours (TCP_NODELAY unless --nagle) and subscribes to topics.
bool open_client(MqttClient &c, int port, const std::vector<std::string> &topics);
// When the message arrived, on the clock of now_ns().
int64_t arrival_ns(const MqttMessage &m);

// ---------------------------------------------------------------- controllers

struct Paths {
    std::string controller = kControllerPath;
    std::string micro = BOAT_MICRO_PATH;
    std::string ticker = BOAT_TICKER_PATH;
    std::string mosquitto = BrokerOptions{}.program;
};

struct Controller {
    std::string name;
    std::string topic;
    std::string trace;
    Process process;
    PtyPair serial; // its GNSS receiver's line; held open so it never hangs up
    int64_t started = 0;
    int console = -1;                 // the file its standard output is copied to, when counted
    std::string console_tail;         // the start of a "mode:1," cut by the last read
    std::atomic<long> drive_lines{0}; // "mode:1," lines seen on its standard output
    long drives_sent = 0;             // messages carrying a mode-1 entry published to it
};
// Starts a controller on the broker with a topic, client id, trace file and
// pseudo-terminal of its own. With count, its standard output is counted: one
// "mode:1," line per drive message of ours. Dies when it cannot.
void start_controller(Controller &c, const Paths &paths, const TempDir &dir, int port, bool count,
                      const Env &extra = {});
void stop_controller(Controller &c);
bool is_report(const MqttMessage &m);
// Arrival of the first report of the controller on topic that c heard, 0 for none within timeout.
int64_t first_report(MqttClient &c, const std::string &topic, Millis timeout);
// Commands are dropped until the whole second of start plus 4 has passed. The
// controller takes its start second before it publishes its first report, so
// once the second of that report's arrival plus 5 has begun the window is over.
void wait_commands_taken(int64_t first_report);
std::string drive_text(int value);
// A command the controller prints a line for and otherwise ignores: the
// console's last block comes out behind enough of these.
extern const std::string kFiller;
// Until every drive message sent has been counted on the console.
bool flush_console(Controller &c, MqttClient &cl, int64_t deadline);

// ================================================================ results.cpp

// ---------------------------------------------------------------- results

struct Row {
    std::string figure, value, baseline, ratio, target, met;
    cJSON *data; // numbers behind the row
};
extern std::vector<Row> rows;
cJSON *summary_json(const Summary &s);
std::string summary_text(const Summary &s);
const char *yes_no(bool met);
// ---------------------------------------------------------------- output
// The 1-minute load average: what else this machine was running.
double load_average();
std::string markdown_table();
std::string json_text(int cores, double seconds, double load0, double load1);
void usage(FILE *f);

// ================================================================ latency.cpp

// ---------------------------------------------------------------- 1: latency
// Drive values 1..111 in steps of 7 (coprime to 111): each differs from the
// last, and one comes back only 111 commands later.
int next_value(int &sequence);
// The round trips go to rt_topic, to which cl subscribes; their payload is their index.
void figure_latency(Controller &c, MqttClient &cl, int &seq, const std::string &rt_topic);

// ================================================================ deadman.cpp

// ---------------------------------------------------------------- 2: dead-man
// A keeper's window without the controller, run beside the trials to show what
// this machine's timers allow: one absolute sleep of 200 ms from a wake-up,
// with 1 ns timer slack, timed from wake-up to wake-up.
void probe_windows(const std::atomic<bool> *stop, std::vector<int64_t> *windows);
void figure_deadman(Controller &c, MqttClient &cl, int &seq, const std::string &condition,
                    double p99_min, double p99_max);

// ================================================================ idle.cpp

// ---------------------------------------------------------------- 3: idle cost
void figure_idle(const ProcSample &c0, const ProcSample &c1, const ProcSample &t0,
                 const ProcSample &t1, const MemoryDetail &detail);

// ================================================================ driven.cpp

// ---------------------------------------------------------------- 7: driven cost
// One operator holding the stick: the same drive command for both motors every
// 100 ms for 10 s. The controller's wake-ups and CPU share beside the ticker's
// (what keepers that tick every millisecond while driven would cost at least),
// and the trace of the hold: one change to the duty, no 0 until the last
// command's window has closed.
// 7, with the datagram path on: the same hold at the tools' 20 Hz, each
// command over the broker and as a datagram to udp_port, sealed with key.
void figure_driven_datagrams(Controller &c, MqttClient &cl, int udp_port, const std::string &key);
void figure_driven(Controller &c, MqttClient &cl, const Paths &paths, const TempDir &dir, int port);

// ================================================================ word.cpp

// ---------------------------------------------------------------- 8: the boat's word
// Drive commands 300 ms apart, each to a new duty: from each duty the trace
// shows (the command's, and the 0 of its window's end) to the first word on
// the motors topic that says it, heard by a client of ours.
void figure_word(Controller &c, MqttClient &cl, int &seq, int port);

// ================================================================ gnss.cpp

// ---------------------------------------------------------------- 5: GNSS freshness

constexpr int64_t kNsPerByte = kNsPerSec / 960; // 9600 baud, 10 bits a character
// Sentence k's position: the minutes' decimals carry k, so every sentence's
// latitude and longitude text is its own.
std::string rmc_lat(int k);
std::string rmc_lon(int k);
int position_index(const char *lat);
std::string epoch_text(int k, int rate);

struct Report {
    int64_t arrival;
    int index; // sentence whose position it carries, -1 for none
    bool torn; // N and E from different sentences
};
// The receiver's clock runs fast by one part in 30 x rate (1.034 Hz for 1 Hz,
// 10.033 Hz for 10 Hz): the controller's 3 s report cycle then slides by a
// tenth of a sentence period a report, so ten reports meet every phase of it,
// just after a sentence's end included, instead of one fixed phase.
int64_t epoch_period(int rate);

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
void gnss_writer(GnssRun *run, int64_t until);
// The reports in messages of run's controller, parsed.
void collect_reports(GnssRun &run, const std::vector<MqttMessage> &messages);
void figure_gnss(GnssRun &run, double delta_ms, size_t rt_count);

// ================================================================ micro_rows.cpp

// ---------------------------------------------------------------- 4 and 6: micro

struct MicroResult {
    bool ok = false;
    double on_message = 0, console = 0, parse = 0, wirte = 0, report = 0, gnrmc = 0,
           sscanf_ = 0; // ns
};
MicroResult run_micro(const Paths &paths, const TempDir &dir);
void micro_rows(const MicroResult &m);

// ================================================================ throughput.cpp

// ---------------------------------------------------------------- 4: through the broker

constexpr long kFlood = 100000;
// Messages published and not yet seen at the far end. The broker drops QoS 0
// messages for a subscriber that has 1000 waiting (max_queued_messages), and the
// controller's console count trails by one stdio block (about 40 messages).
constexpr long kWindow = 500;
// Returns whether the publisher had to wait.
bool wait_window(const std::atomic<long> &seen, long base, long sent);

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
void sink_connected(struct mosquitto *m, void *obj, int rc);
void sink_subscribed(struct mosquitto *, void *, int, int, const int *);
void sink_message(struct mosquitto *, void *obj, const struct mosquitto_message *);
int run_sink(int port, const std::string &topic);

struct Sink {
    Process process;
    std::string line; // its output since the last line end
    std::atomic<bool> ready{false};
    std::atomic<long> count{0};
    std::atomic<int64_t> last{0};
};
// The lines of the sink's output, on its reader thread.
void read_sink(Sink &s, std::string_view bytes);
bool start_sink(Sink &s, int port, const std::string &topic, const TempDir &dir);
void stop_sink(Sink &s);
void figure_flood(Controller &c, MqttClient &cl, Sink &sink, const std::string &sink_topic);

// ================================================================ fleet.cpp

// --fleet: 10, 100 and 1000 boats driven at 10 Hz on a mosquitto of ours, then
// on a 3-node RabbitMQ cluster; prints its table and writes its JSON to
// out_path. The exit status.
int run_fleet(const Paths &paths, const std::string &out_path, bool keep);

} // namespace bench
