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
//
// Each figure is a file of its own: latency.cpp (1), deadman.cpp (2), idle.cpp
// (3), throughput.cpp (4), gnss.cpp (5), micro_rows.cpp (4 and 6, from
// boat-bench-micro); results.cpp holds the rows and prints them, common.cpp
// the processes, broker, clients and controllers they measure with.
#include "bench.h"

using namespace bench;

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
