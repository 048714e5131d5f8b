// boat-bench: runs the controller on this machine against Debian's mosquitto on
// loopback and measures it, each figure beside a baseline taken in the same
// run, since on a shared machine only the ratios carry over from one run to
// the next. Prints one markdown table and writes the same as JSON.
//
// The phases, in order (about 90 s), as kPhases lists them:
//   A  phase_quiet: idle cost (an idle controller and the 2 x 1 kHz ticker
//      side by side), GNSS freshness at 1 Hz and at 10 Hz (two controllers on
//      pseudo-terminals fed by our own 9600-baud writers), and the in-process
//      micro benchmarks; none of these times anything shorter than a report's
//      trip.
//   B  phase_commands: command-to-duty latency beside the broker round trip,
//      the dead-man cut-off on an otherwise idle machine, then the driven cost
//      (one operator at 10 Hz for 10 s beside the ticker), on one controller.
//   C  phase_busy: the dead-man cut-off again with a spinning process on every core.
//   D  phase_flood: 100 000 drive commands through the broker, beside the same
//      to a plain subscriber process.
//
// All times are CLOCK_MONOTONIC, the clock of the simulated board's trace.
//
// Each figure is a file of its own: latency.cpp (1), deadman.cpp (2), idle.cpp
// (3), throughput.cpp (4), gnss.cpp (5), micro_rows.cpp (4 and 6, from
// boat-bench-micro), driven.cpp (7); results.cpp holds the rows and prints them, common.cpp
// the controllers and children they measure with, on top of the harness.
#include "bench.h"
#include "number.h"

#include <sys/stat.h>

using namespace bench;

namespace {

struct Options {
    Paths paths;
    std::string out_path = "boat-bench.json";
    bool keep = false;
    bool fleet = false;
};

// Round trips of the command client, of the GNSS client, and the flood's
// baseline subscriber.
const std::string kRtTopic = "boat-bench/rt";
const std::string kGnssRtTopic = "boat-bench/gnss-rt";
const std::string kSinkTopic = "boat-bench/sink";

std::string work_dir_prefix() {
    const char *tmp = getenv("TMPDIR");
    return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/boat-bench.";
}

// What the phases share.
struct Run {
    explicit Run(const Options &o) : options(o), dir(work_dir_prefix()) {}

    Options options;
    TempDir dir; // logs, traces and consoles
    Broker broker;
    // Client for the command figures: its own round trips, and the drive
    // controller's first report (after which it leaves that topic alone).
    MqttClient cl;
    // Client for the GNSS figure: the two controllers' reports, and round trips
    // of its own that bound how long a report takes from build to arrival.
    MqttClient gc;
    Controller drive, idle, gnss1, gnss10;
    // Driven as figure 7 is, with the datagram path on, at this port and key.
    Controller datagrams;
    int udp_port = 0;
    std::string key = std::string(64, 'b');
    GnssRun runs[2];
    int seq = 0; // next_value()'s, across the command figures
    int cores = usable_cores();
};

// ---------------------------------------------------------------- options

enum OptionCode {
    kOptHelp = 'h',
    kOptValue = 256,
    kOptKeep,
    kOptNagle,
    kOptFifo,
    kOptFifoAll,
    kOptSink,
    kOptFleet
};

// The options, their values only as the next argument ("--out FILE", never "--out=FILE").
const struct option kOptions[] = {
    {"help", no_argument, nullptr, kOptHelp},
    {"out", required_argument, nullptr, kOptValue},
    {"controller", required_argument, nullptr, kOptValue},
    {"micro", required_argument, nullptr, kOptValue},
    {"ticker", required_argument, nullptr, kOptValue},
    {"mosquitto", required_argument, nullptr, kOptValue},
    {"keep", no_argument, nullptr, kOptKeep},
    {"nagle", no_argument, nullptr, kOptNagle},
    {"fifo", no_argument, nullptr, kOptFifo},
    {"fifo-all", no_argument, nullptr, kOptFifoAll},
    // --sink PORT TOPIC [--nagle]: the flood's baseline subscriber, a child of the bench.
    {"sink", no_argument, nullptr, kOptSink},
    // --fleet: the fleet phase alone (fleet.cpp), in place of the phases below.
    {"fleet", no_argument, nullptr, kOptFleet},
    {nullptr, 0, nullptr, 0},
};

int unknown_option(const char *arg) {
    fprintf(stderr, "boat-bench: unknown option %s\n", arg);
    usage(stderr);
    return 2;
}

// nullopt to go on measuring, else the exit status.
std::optional<int> parse_options(int argc, char **argv, Options &o) {
    std::pair<const char *, std::string *> valued[] = {{"--out", &o.out_path},
                                                       {"--controller", &o.paths.controller},
                                                       {"--micro", &o.paths.micro},
                                                       {"--ticker", &o.paths.ticker},
                                                       {"--mosquitto", &o.paths.mosquitto}};
    opterr = 0;
    optind = 1;
    // "+": a word is no option either; ":": a missing value is told apart.
    while (optind < argc) {
        const char *arg = argv[optind];
        bool whole = strchr(arg, '=') == nullptr && options_Whole(arg, kOptions, "h");
        // NOLINTNEXTLINE(concurrency-mt-unsafe): the arguments are read before any thread starts.
        int code = whole ? getopt_long(argc, argv, "+:h", kOptions, nullptr) : '?';
        switch (code) {
        case kOptValue:
            *std::find_if(std::begin(valued), std::end(valued), [&](const auto &v) {
                 return strcmp(arg, v.first) == 0;
             })->second = optarg;
            break;
        case kOptKeep:
            o.keep = true;
            break;
        case kOptFleet:
            o.fleet = true;
            break;
        case kOptNagle:
            nagle = true;
            break;
        case kOptFifo:
            controller_fifo = 10;
            break;
        case kOptFifoAll:
            controller_fifo = 10;
            everything_fifo = true;
            break;
        case kOptSink: {
            if (optind + 1 >= argc) {
                return unknown_option(arg);
            }
            nagle = optind + 2 < argc && strcmp(argv[optind + 2], "--nagle") == 0;
            // A port that is none fails as one with no broker on it does: the
            // bench starts this child itself and reads only its exit status.
            int port = 0;
            return number_Parse(argv[optind], 0, 65535, port) ? run_sink(port, argv[optind + 1])
                                                              : 1;
        }
        case kOptHelp:
            usage(stdout);
            return 0;
        case ':':
            fprintf(stderr, "boat-bench: %s needs a value\n", arg);
            return 2;
        default:
            return unknown_option(arg);
        }
    }
    for (const std::string *p :
         {&o.paths.controller, &o.paths.micro, &o.paths.ticker, &o.paths.mosquitto}) {
        if (access(p->c_str(), X_OK) != 0) {
            fprintf(stderr, "boat-bench: %s: %s\n", p->c_str(), errno_text(errno).c_str());
            return 1;
        }
    }
    return std::nullopt;
}

// The interrupt handler, and --fifo-all before any thread or child: they all inherit it.
bool set_up_process() {
    signal(SIGINT, on_interrupt);
    signal(SIGTERM, on_interrupt);
    signal(SIGHUP, on_interrupt);
    signal(SIGPIPE, SIG_IGN);
    if (everything_fifo) {
        struct sched_param param {};
        param.sched_priority = controller_fifo;
        if (sched_setscheduler(0, SCHED_FIFO, &param) != 0) {
            perror("boat-bench: --fifo-all");
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------- the run around the phases

void set_up(Run &r) {
    if (r.dir.path().empty()) {
        die("no working directory");
    }
    // In our session, as every child of ours is (see start_child).
    if (!r.broker.start({.tcp_nodelay = !nagle,
                         .log_all = false,
                         .program = r.options.paths.mosquitto,
                         .new_session = false})) {
        die("the broker did not start: " + r.broker.error());
    }
    remember_child(r.broker.pid());
    progress(fmt("%d cores; broker on 127.0.0.1:%d; working in %s", r.cores, r.broker.port(),
                 r.dir.path().c_str()));
    Controller *all[] = {&r.drive, &r.idle, &r.gnss1, &r.gnss10, &r.datagrams};
    const char *names[] = {"drive", "idle", "gnss1", "gnss10", "datagrams"};
    for (size_t i = 0; i < std::size(all); i++) {
        all[i]->name = names[i];
        all[i]->topic = std::string("boat-bench/") + names[i];
    }
    r.runs[0].rate = 1;
    r.runs[0].c = &r.gnss1;
    r.runs[1].rate = 10;
    r.runs[1].c = &r.gnss10;
    if (!open_client(r.cl, r.broker.port(), {kRtTopic, r.drive.topic}) ||
        !open_client(r.gc, r.broker.port(), {kGnssRtTopic, r.gnss1.topic, r.gnss10.topic})) {
        die("cannot connect to the broker");
    }
}

void tear_down(Run &r) {
    stop_controller(r.drive);
    stop_controller(r.datagrams);
    forget_child(r.broker.pid());
    r.broker.stop(Millis(5000));
    if (r.options.keep) {
        write_text_file(r.dir.file("broker.log"), r.broker.log());
        r.dir.keep();
    }
}

// Prints the table and writes the JSON; the exit status.
int report(const Run &r, int64_t run_start, double load0) {
    // Rows in figure order.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row &a, const Row &b) { return a.figure[0] < b.figure[0]; });
    double seconds = static_cast<double>(now_ns() - run_start) / kNsPerSec;
    const double load1 = load_average();
    std::string table = markdown_table();
    printf("\n%s\n%d cores usable, %.0f s, load average %.2f before and %.2f after%s%s.\n",
           table.c_str(), r.cores, seconds, load0, load1, nagle ? ", Nagle's algorithm on" : "",
           controller_fifo > 0
               ? fmt(", controllers%s under SCHED_FIFO %d",
                     everything_fifo ? ", broker and benchmark" : "", controller_fifo)
                     .c_str()
               : "");
    if (!write_text_file(r.options.out_path, json_text(r.cores, seconds, load0, load1))) {
        fprintf(stderr, "boat-bench: cannot write %s: %s\n", r.options.out_path.c_str(),
                errno_text(errno).c_str());
        return 1;
    }
    printf("JSON written to %s\n", r.options.out_path.c_str());
    if (r.options.keep) {
        printf("working directory kept: %s\n", r.dir.path().c_str());
    }
    return 0;
}

// ---------------------------------------------------------------- the phases

// The GNSS controllers' receivers, once each has reported, and the GNSS
// client's round trips every 100 ms, until until; rt_sent[k] is when round trip
// k went out.
void feed_gnss(Run &r, int64_t until, std::vector<int64_t> &rt_sent) {
    std::vector<std::thread> writers;
    for (GnssRun &run : r.runs) {
        first_report(r.gc, run.c->topic, Millis(10000));
        run.begin = now_ns() + 50 * kNsPerMs;
        run.end = until;
        writers.emplace_back(gnss_writer, &run, until);
    }
    while (now_ns() < until) {
        rt_sent.push_back(now_ns());
        r.gc.send(kGnssRtTopic, std::to_string(rt_sent.size() - 1));
        sleep_for_ns(100 * kNsPerMs);
    }
    for (std::thread &w : writers) {
        w.join();
    }
}

void gnss_figures(Run &r, const std::vector<int64_t> &rt_sent) {
    // A last report may still be on its way to the client.
    std::vector<MqttMessage> heard = r.gc.messages();
    double delta_ms = 0;
    size_t round_trips = 0;
    for (const MqttMessage &m : heard) {
        size_t k = m.topic == kGnssRtTopic ? strtoul(m.payload.c_str(), nullptr, 10) : SIZE_MAX;
        if (k < rt_sent.size()) {
            delta_ms =
                std::max(delta_ms, static_cast<double>(arrival_ns(m) - rt_sent[k]) / kNsPerMs);
            round_trips++;
        }
    }
    for (GnssRun &run : r.runs) {
        collect_reports(run, heard);
        figure_gnss(run, delta_ms, round_trips);
    }
}

void phase_quiet(Run &r) {
    const Paths &paths = r.options.paths;
    int port = r.broker.port();
    start_controller(r.drive, paths, r.dir, port, true);
    for (Controller *c : {&r.idle, &r.gnss1, &r.gnss10}) {
        start_controller(*c, paths, r.dir, port, false);
    }
    // Its start, and the 4 s in which it takes no command, are over by phase B.
    const std::string key_file = r.dir.file("command-key");
    r.udp_port = free_port();
    if (!write_text_file(key_file, r.key) || chmod(key_file.c_str(), 0600) != 0) {
        die("cannot write the datagrams' key " + key_file);
    }
    start_controller(r.datagrams, paths, r.dir, port, false,
                     {{"BOAT_COMMAND_UDP", fmt("127.0.0.1:%d", r.udp_port)},
                      {"BOAT_COMMAND_KEY_FILE", key_file},
                      {"BOAT_COMMAND_CLOCK", "always"}});
    Process ticker;
    start_child(ticker,
                {.program = paths.ticker,
                 .env = make_env(port),
                 .mode = ProcessOptions::Mode::pipes,
                 .stdout_file = r.dir.file("ticker.out"),
                 .stderr_file = r.dir.file("ticker.out")},
                "cannot start the ticker");
    const int64_t idle_from = std::max(r.idle.started, now_ns()) + kNsPerSec;
    const int64_t idle_until = idle_from + 30 * kNsPerSec;
    std::vector<int64_t> rt_sent;
    std::thread gnss([&] { feed_gnss(r, idle_until, rt_sent); });

    sleep_until_ns(idle_from);
    ProcSample idle0 = sample_process(r.idle.process.pid()), tick0 = sample_process(ticker.pid());
    MicroResult micro = run_micro(paths, r.dir);
    sleep_until_ns(idle_until);
    ProcSample idle1 = sample_process(r.idle.process.pid()), tick1 = sample_process(ticker.pid());
    MemoryDetail idle_memory = memory_detail(r.idle.process.pid());
    gnss.join();
    stop_child(ticker);
    for (Controller *c : {&r.idle, &r.gnss1, &r.gnss10}) {
        stop_controller(*c);
    }
    figure_idle(idle0, idle1, tick0, tick1, idle_memory);
    gnss_figures(r, rt_sent);
    micro_rows(micro);
}

void phase_commands(Run &r) {
    int64_t first = first_report(r.cl, r.drive.topic, Millis(20000));
    if (first == 0) {
        die("the drive controller sent no report");
    }
    // Our own commands come back on that topic.
    r.cl.unsubscribe(r.drive.topic);
    wait_commands_taken(first);
    figure_latency(r.drive, r.cl, r.seq, kRtTopic);
    figure_deadman(r.drive, r.cl, r.seq, "idle", 200, 202);
    figure_driven(r.drive, r.cl, r.options.paths, r.dir, r.broker.port());
    figure_driven_datagrams(r.datagrams, r.cl, r.udp_port, r.key);
    figure_word(r.drive, r.cl, r.seq, r.broker.port());
}

void phase_busy(Run &r) {
    std::vector<pid_t> spinners = start_spinners(r.cores);
    sleep_for_ns(500 * kNsPerMs);
    // Under the service's real-time priority the spinners must not delay the controller.
    figure_deadman(r.drive, r.cl, r.seq, fmt("all %d cores busy", r.cores), 0,
                   controller_fifo > 0 ? 203 : 205);
    stop_spinners(spinners);
}

void phase_flood(Run &r) {
    sleep_for_ns(300 * kNsPerMs);
    Sink sink;
    if (!start_sink(sink, r.broker.port(), kSinkTopic, r.dir)) {
        die("the plain subscriber did not start");
    }
    figure_flood(r.drive, r.cl, sink, kSinkTopic);
    stop_sink(sink);
}

struct Phase {
    const char *name;
    const char *what;
    void (*run)(Run &);
};

constexpr Phase kPhases[] = {
    {"A", "idle cost (30 s), GNSS freshness at 1 and 10 Hz, micro benchmarks", phase_quiet},
    {"B",
     "command-to-duty latency, the dead-man cut-off on an idle machine, 10 s driven at 10 Hz, "
     "the boat's word",
     phase_commands},
    {"C", "the dead-man cut-off with every core busy", phase_busy},
    {"D", "100 000 drive commands through the broker, beside a plain subscriber", phase_flood},
};

} // namespace

int main(int argc, char **argv) {
    Options options;
    if (std::optional<int> status = parse_options(argc, argv, options)) {
        return *status;
    }
    if (!set_up_process()) {
        return 1;
    }
    if (options.fleet) {
        return run_fleet(options.paths, options.out_path, options.keep);
    }
    const int64_t run_start = now_ns();
    const double load0 = load_average();
    Run run(options);
    set_up(run);
    for (const Phase &phase : kPhases) {
        progress(fmt("phase %s: %s", phase.name, phase.what));
        phase.run(run);
    }
    tear_down(run);
    return report(run, run_start, load0);
}
