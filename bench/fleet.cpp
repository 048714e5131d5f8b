// boat-bench --fleet: N boats on one broker, driven by one operator at 10 Hz
// each, as a fleet's dashboard would drive them, first on a mosquitto of our
// own, then on a 3-node RabbitMQ cluster (the operator on node 2, the boats
// spread over the nodes).
//
// Real controllers on the simulated board, as many as the machine has cores;
// the rest of the fleet are stand-ins, light clients that do what a boat does
// on the link: subscribe to their device topic, take the commands, and publish
// a report every 3 s to their report topic. Thousands of them run on a handful
// of threads (libmosquitto without threads of its own, one poll loop per
// share), so that the broker is what the figures measure, not our clients.
//
// The figures per fleet size: command latency (publish to duty on the trace for
// real controllers, to arrival for stand-ins), the dead-man cut-off after the
// last command, the broker's and the controllers' CPU from /proc, and the
// reports a dashboard subscribed to every report topic did not get.
#include "bench.h"

#include <poll.h>
#include <sys/resource.h>

namespace bench {

namespace {

constexpr int kSizes[] = {10, 100, 1000};
constexpr int64_t kTickNs = 100 * kNsPerMs; // each boat's command period: 10 Hz
constexpr int64_t kDriveNs = 10 * kNsPerSec;
constexpr int64_t kReportNs = 3 * kNsPerSec;
constexpr int kLeftPwm = 21;

std::string boat_topic(int i) {
    return fmt("fleet/%04d", i);
}

std::string report_topic(int i) {
    return boat_topic(i) + "/report";
}

// Where the boats, the operator and the dashboard connect: one broker, or the
// nodes of a cluster.
struct Site {
    std::string name{};
    std::vector<int> ports{}; // one per node
    std::string user{};
    std::string password{};
    int operator_node = 0; // index into ports
    // The broker's processes, for their CPU.
    std::vector<pid_t> pids{};
    int port_of_boat(int i) const { return ports[static_cast<size_t>(i) % ports.size()]; }
};

bool connect_client(MqttClient &c, const Site &site, int port,
                    const std::vector<std::string> &topics) {
    if (!c.set_tcp_nodelay(!nagle) || !c.connect(port, site.user, site.password)) {
        return false;
    }
    return std::all_of(topics.begin(), topics.end(),
                       [&](const std::string &t) { return c.subscribe(t); });
}

// ---------------------------------------------------------------- stand-ins

struct Standin {
    int index = 0;
    std::string topic, report;
    struct mosquitto *m = nullptr;
    bool subscribed = false;
    int64_t next_report = 0;
    long reports_sent = 0;
    std::vector<std::pair<int, int64_t>> arrivals; // drive value, arrival
};

struct Pool {
    std::vector<std::unique_ptr<Standin>> boats;
    std::vector<std::thread> workers;
    std::atomic<bool> stop{false};
    std::atomic<bool> reporting{false};
    std::atomic<int> ready{0};
    std::atomic<int> failed{0};
};

void standin_connected(struct mosquitto *m, void *obj, int rc) {
    auto *s = static_cast<Standin *>(obj);
    if (rc == 0) {
        mosquitto_subscribe(m, nullptr, s->topic.c_str(), 0);
    }
}

Pool *g_pool = nullptr; // the callbacks' way back to the counters

void standin_subscribed(struct mosquitto *, void *obj, int, int, const int *) {
    auto *s = static_cast<Standin *>(obj);
    if (!s->subscribed) {
        s->subscribed = true;
        g_pool->ready.fetch_add(1);
    }
}

void standin_message(struct mosquitto *, void *obj, const struct mosquitto_message *msg) {
    auto *s = static_cast<Standin *>(obj);
    int64_t at = now_ns();
    const char *p = static_cast<const char *>(msg->payload);
    const char *val = msg->payloadlen > 0 ? strstr(p, "\"val\":") : nullptr;
    if (val != nullptr) {
        s->arrivals.emplace_back(atoi(val + 6), at);
    }
}

// One share of the stand-ins: connects them, then polls their sockets until
// told to stop, publishing each one's report when it is due.
void pool_worker(Pool *pool, std::vector<Standin *> share, const Site *site) {
    std::mt19937 rng(static_cast<unsigned>(share.empty() ? 0 : share[0]->index));
    std::uniform_int_distribution<int64_t> phase(0, kReportNs - 1);
    for (Standin *s : share) {
        std::string id = fmt("fleet-standin-%04d", s->index);
        s->m = mosquitto_new(id.c_str(), true, s);
        if (s->m == nullptr) {
            pool->failed.fetch_add(1);
            continue;
        }
        if (!site->user.empty()) {
            mosquitto_username_pw_set(s->m, site->user.c_str(), site->password.c_str());
        }
        mosquitto_int_option(s->m, MOSQ_OPT_TCP_NODELAY, nagle ? 0 : 1);
        mosquitto_connect_callback_set(s->m, standin_connected);
        mosquitto_subscribe_callback_set(s->m, standin_subscribed);
        mosquitto_message_callback_set(s->m, standin_message);
        if (mosquitto_connect(s->m, "127.0.0.1", site->port_of_boat(s->index), 60) !=
            MOSQ_ERR_SUCCESS) {
            pool->failed.fetch_add(1);
            mosquitto_destroy(s->m);
            s->m = nullptr;
        }
    }
    std::vector<pollfd> fds;
    std::vector<Standin *> polled;
    int64_t next_misc = 0;
    bool was_reporting = false;
    while (!pool->stop.load()) {
        fds.clear();
        polled.clear();
        for (Standin *s : share) {
            int fd = s->m != nullptr ? mosquitto_socket(s->m) : -1;
            if (fd >= 0) {
                fds.push_back(
                    {fd, static_cast<short>(POLLIN | (mosquitto_want_write(s->m) ? POLLOUT : 0)),
                     0});
                polled.push_back(s);
            }
        }
        poll(fds.data(), fds.size(), 5);
        for (size_t i = 0; i < fds.size(); i++) {
            if ((fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
                mosquitto_loop_read(polled[i]->m, 1);
            }
            if ((fds[i].revents & POLLOUT) != 0) {
                mosquitto_loop_write(polled[i]->m, 1);
            }
        }
        int64_t now = now_ns();
        if (now >= next_misc) {
            for (Standin *s : polled) {
                mosquitto_loop_misc(s->m);
            }
            next_misc = now + 100 * kNsPerMs;
        }
        bool reporting = pool->reporting.load();
        if (reporting && !was_reporting) {
            for (Standin *s : share) {
                s->next_report = now + phase(rng);
            }
        }
        was_reporting = reporting;
        if (reporting) {
            for (Standin *s : polled) {
                if (now >= s->next_report) {
                    std::string text = fmt("{\"body\":{\"ID\":\"%s\",\"seq\":%ld}}",
                                           s->topic.c_str(), s->reports_sent);
                    if (mosquitto_publish(s->m, nullptr, s->report.c_str(),
                                          static_cast<int>(text.size()), text.data(), 0,
                                          false) == MOSQ_ERR_SUCCESS) {
                        s->reports_sent++;
                    }
                    s->next_report += kReportNs;
                }
            }
        }
    }
    for (Standin *s : share) {
        if (s->m != nullptr) {
            mosquitto_disconnect(s->m);
            mosquitto_loop_write(s->m, 1);
            mosquitto_destroy(s->m);
            s->m = nullptr;
        }
    }
}

void start_pool(Pool &pool, int first, int count, const Site &site, int threads) {
    g_pool = &pool;
    for (int i = 0; i < count; i++) {
        auto s = std::make_unique<Standin>();
        s->index = first + i;
        s->topic = boat_topic(s->index);
        s->report = report_topic(s->index);
        pool.boats.push_back(std::move(s));
    }
    std::vector<std::vector<Standin *>> shares(static_cast<size_t>(threads));
    for (size_t i = 0; i < pool.boats.size(); i++) {
        shares[i % shares.size()].push_back(pool.boats[i].get());
    }
    for (auto &share : shares) {
        pool.workers.emplace_back(pool_worker, &pool, share, &site);
    }
}

void stop_pool(Pool &pool) {
    pool.stop.store(true);
    for (std::thread &t : pool.workers) {
        t.join();
    }
    pool.workers.clear();
    g_pool = nullptr;
}

// ---------------------------------------------------------------- real controllers

void start_boat(Controller &c, int i, const Paths &paths, const TempDir &dir, const Site &site) {
    c.name = fmt("boat%04d", i);
    c.topic = boat_topic(i);
    c.trace = dir.file(c.name + ".trace");
    Env env = {{"BOAT_DEVICE_TOPIC", c.topic},
               {"BOAT_REPORT_TOPIC", report_topic(i)},
               {"BOAT_CLIENT_ID", "fleet-" + c.name},
               {"BOAT_SERIAL_DEVICE", dir.file("no-serial-port")},
               {"BOAT_SIM_TRACE", c.trace},
               {"BOAT_RT_PRIORITY", std::to_string(controller_fifo)}};
    if (site.ports.size() > 1) {
        // Every node, the boat's own first, as a boat on a cluster is configured.
        std::string hosts;
        for (size_t k = 0; k < site.ports.size(); k++) {
            int port = site.ports[(static_cast<size_t>(i) + k) % site.ports.size()];
            hosts += fmt("%s127.0.0.1:%d", k == 0 ? "" : ",", port);
        }
        env.push_back({"BOAT_BROKER_HOST", hosts});
    }
    if (!site.user.empty()) {
        env.push_back({"BOAT_BROKER_USER", site.user});
        env.push_back({"BOAT_BROKER_PASSWORD", site.password});
    }
    ProcessOptions options{
        .program = paths.controller,
        .env = make_env(site.port_of_boat(i), env),
        .mode = ProcessOptions::Mode::pipes,
        .stdout_file = dir.file(c.name + ".out"),
        .stderr_file = dir.file(c.name + ".err"),
        .fifo_priority = controller_fifo,
    };
    c.started = now_ns();
    start_child(c.process, options, "cannot start a fleet controller: " + c.name);
}

// ---------------------------------------------------------------- one run

struct FleetResult {
    std::string site;
    int boats = 0, real = 0;
    Summary real_latency, standin_latency;
    double worst_boat_p99 = 0;
    Summary deadman;
    size_t commands = 0, commands_lost = 0;
    double broker_cpu = 0;          // % of one core
    std::vector<double> node_cpu{}; // the same per broker process (node)
    double ctl_cpu_mean = 0, ctl_cpu_max = 0;
    long reports_expected = 0, reports_lost = 0;
    double connect_s = 0;
};

double cpu_percent(const ProcSample &a, const ProcSample &b) {
    return b.at > a.at
               ? 100.0 * static_cast<double>(b.cpu_ns - a.cpu_ns) / static_cast<double>(b.at - a.at)
               : 0;
}

FleetResult run_size(const Site &site, std::vector<Controller> &controllers, int n) {
    FleetResult r;
    r.site = site.name;
    r.boats = n;
    r.real = std::min<int>(n, static_cast<int>(controllers.size()));
    progress(fmt("fleet on %s: %d boats (%d controllers, %d stand-ins)", site.name.c_str(), n,
                 r.real, n - r.real));
    MqttClient op, dashboard;
    int op_port = site.ports[static_cast<size_t>(site.operator_node)];
    if (!connect_client(op, site, op_port, {}) ||
        !connect_client(dashboard, site, site.ports[0], {"fleet/+/report"})) {
        die("fleet: cannot connect the operator or the dashboard");
    }
    Pool pool;
    int64_t t0 = now_ns();
    start_pool(pool, r.real, n - r.real, site, std::min(8, std::max(2, usable_cores() / 2)));
    int64_t ready_by = now_ns() + 120 * kNsPerSec;
    while (pool.ready.load() + pool.failed.load() < n - r.real && now_ns() < ready_by) {
        sleep_for_ns(20 * kNsPerMs);
    }
    r.connect_s = static_cast<double>(now_ns() - t0) / kNsPerSec;
    if (pool.ready.load() < n - r.real) {
        stop_pool(pool);
        die(fmt("fleet: only %d of %d stand-ins subscribed", pool.ready.load(), n - r.real));
    }
    progress(fmt("  %d stand-ins subscribed in %.1f s", n - r.real, r.connect_s));
    pool.reporting.store(true);
    sleep_for_ns(300 * kNsPerMs);

    std::vector<int> seq(static_cast<size_t>(n), 0);
    std::vector<std::vector<std::pair<int, int64_t>>> sent(static_cast<size_t>(n));
    std::vector<ProcSample> ctl0, ctl1;
    std::vector<ProcSample> broker0, broker1;
    for (pid_t p : site.pids) {
        broker0.push_back(sample_process(p));
    }
    for (int i = 0; i < r.real; i++) {
        ctl0.push_back(sample_process(controllers[static_cast<size_t>(i)].process.pid()));
    }
    int64_t start = now_ns() + 20 * kNsPerMs;
    const int64_t ticks = kDriveNs / kTickNs;
    // Boat i's commands go out at i/n of the tick, so the operator's 10 n
    // messages a second are spread evenly, not sent in a burst every 100 ms.
    for (int64_t t = 0; t < ticks; t++) {
        for (int i = 0; i < n; i++) {
            int64_t at = start + t * kTickNs + kTickNs * i / n;
            sleep_until_ns(at);
            int v = next_value(seq[static_cast<size_t>(i)]);
            int64_t ns = now_ns();
            op.send(boat_topic(i), drive_text(v));
            sent[static_cast<size_t>(i)].emplace_back(v, ns);
        }
    }
    int64_t end = now_ns();
    for (pid_t p : site.pids) {
        broker1.push_back(sample_process(p));
    }
    for (int i = 0; i < r.real; i++) {
        ctl1.push_back(sample_process(controllers[static_cast<size_t>(i)].process.pid()));
    }
    // The last windows close and the last reports arrive.
    sleep_for_ns(1000 * kNsPerMs);
    pool.reporting.store(false);
    sleep_for_ns(500 * kNsPerMs);
    stop_pool(pool);

    for (size_t k = 0; k < broker0.size(); k++) {
        r.node_cpu.push_back(cpu_percent(broker0[k], broker1[k]));
        r.broker_cpu += r.node_cpu.back();
    }
    for (size_t k = 0; k < ctl0.size(); k++) {
        double c = cpu_percent(ctl0[k], ctl1[k]);
        r.ctl_cpu_mean += c / static_cast<double>(ctl0.size());
        r.ctl_cpu_max = std::max(r.ctl_cpu_max, c);
    }

    // Latency and the dead-man cut-off of the real controllers, from their traces.
    std::vector<int64_t> real_ns, standin_ns, cutoffs;
    for (int i = 0; i < r.real; i++) {
        std::vector<TraceLine> trace = read_pwm_trace(controllers[static_cast<size_t>(i)].trace);
        const auto &cmds = sent[static_cast<size_t>(i)];
        std::vector<int64_t> own;
        for (size_t k = 0; k < cmds.size(); k++) {
            auto [v, ns] = cmds[k];
            const TraceLine *hit =
                find_change(trace, kLeftPwm, ns, ns + 500 * kNsPerMs,
                            [v = v](const TraceLine &ch) { return ch.value == 9L * v; });
            r.commands++;
            if (hit == nullptr) {
                r.commands_lost++;
                continue;
            }
            own.push_back(hit->ns - ns);
        }
        if (!cmds.empty()) {
            int64_t last = cmds.back().second;
            const TraceLine *off = find_change(trace, kLeftPwm, last, last + 2 * kNsPerSec,
                                               [](const TraceLine &ch) { return ch.value == 0; });
            if (off != nullptr) {
                cutoffs.push_back(off->ns - last);
            }
        }
        r.worst_boat_p99 = std::max(r.worst_boat_p99, summarize(own).p99);
        real_ns.insert(real_ns.end(), own.begin(), own.end());
    }
    // The stand-ins' arrivals, matched by value: a value comes back only after 111 commands.
    for (const auto &s : pool.boats) {
        const auto &cmds = sent[static_cast<size_t>(s->index)];
        std::vector<int64_t> own;
        size_t from = 0;
        for (auto [v, ns] : cmds) {
            r.commands++;
            size_t j = from;
            while (j < s->arrivals.size() &&
                   (s->arrivals[j].first != v || s->arrivals[j].second < ns)) {
                j++;
            }
            if (j == s->arrivals.size()) {
                r.commands_lost++;
                continue;
            }
            own.push_back(s->arrivals[j].second - ns);
            from = j + 1;
        }
        r.worst_boat_p99 = std::max(r.worst_boat_p99, summarize(own).p99);
        standin_ns.insert(standin_ns.end(), own.begin(), own.end());
    }
    r.real_latency = summarize(real_ns);
    r.standin_latency = summarize(standin_ns);
    r.deadman = summarize(cutoffs);

    // Reports: a stand-in reports only while the run lasts, and counts what it sent;
    // a controller reports every 3 s on its own clock, so the drive's length tells
    // how many of its reports the dashboard must have had meanwhile.
    std::vector<MqttMessage> heard = dashboard.messages();
    std::vector<long> got(static_cast<size_t>(n), 0);
    std::vector<long> got_in_drive(static_cast<size_t>(n), 0);
    for (const MqttMessage &m : heard) {
        int i = -1;
        if (sscanf(m.topic.c_str(), "fleet/%d/report", &i) == 1 && i >= 0 && i < n) {
            got[static_cast<size_t>(i)]++;
            int64_t at = arrival_ns(m);
            got_in_drive[static_cast<size_t>(i)] += at >= start && at <= end ? 1 : 0;
        }
    }
    for (const auto &s : pool.boats) {
        r.reports_expected += s->reports_sent;
        r.reports_lost += std::max(0L, s->reports_sent - got[static_cast<size_t>(s->index)]);
    }
    long per_controller = (end - start) / kReportNs;
    for (int i = 0; i < r.real; i++) {
        r.reports_expected += per_controller;
        r.reports_lost += std::max(0L, per_controller - got_in_drive[static_cast<size_t>(i)]);
    }
    return r;
}

// ---------------------------------------------------------------- the sites

void start_controllers(std::vector<Controller> &controllers, const Paths &paths, const TempDir &dir,
                       const Site &site, int count) {
    controllers = std::vector<Controller>(static_cast<size_t>(count));
    // Also the device topics: a controller that knows no report topic reports there.
    MqttClient watch;
    if (!connect_client(watch, site, site.ports[0], {"fleet/+/report", "fleet/+"})) {
        die("fleet: cannot connect to " + site.name);
    }
    for (int i = 0; i < count; i++) {
        start_boat(controllers[static_cast<size_t>(i)], i, paths, dir, site);
    }
    int64_t last = 0;
    for (int i = 0; i < count; i++) {
        std::string device = boat_topic(i), report = report_topic(i);
        std::optional<MqttMessage> m = watch.wait_message(
            [&](const MqttMessage &m) {
                return (m.topic == report || m.topic == device) && is_report(m);
            },
            0, Millis(30000));
        int64_t first = m ? arrival_ns(*m) : 0;
        if (first == 0) {
            die(fmt("fleet: controller %d sent no report to %s on %s", i, report_topic(i).c_str(),
                    site.name.c_str()));
        }
        last = std::max(last, first);
    }
    wait_commands_taken(last);
}

void stop_controllers(std::vector<Controller> &controllers) {
    for (Controller &c : controllers) {
        stop_controller(c);
    }
    controllers.clear();
}

void run_site(Site &site, const Paths &paths, const TempDir &dir, int real,
              std::vector<FleetResult> &results) {
    std::vector<Controller> controllers;
    start_controllers(controllers, paths, dir, site, real);
    for (int n : kSizes) {
        results.push_back(run_size(site, controllers, n));
    }
    stop_controllers(controllers);
}

std::string ms_pair(const Summary &s) {
    return s.n == 0 ? "–" : fmt("%.2f / %.2f", s.p50, s.p99);
}

std::string fleet_table(const std::vector<FleetResult> &results) {
    std::string t =
        "| broker | boats (controllers + stand-ins) | latency, controllers p50 / p99 ms | "
        "latency, stand-ins p50 / p99 ms | worst boat's p99 ms | dead-man p99 / min ms | "
        "commands lost | broker CPU | controller CPU mean / max | reports lost |\n"
        "|---|---|---|---|---|---|---|---|---|---|\n";
    for (const FleetResult &r : results) {
        t +=
            fmt("| %s | %d (%d + %d) | %s | %s | %.2f | %s | %zu of %zu | %.0f %% | %.1f / %.1f %% "
                "| %ld of %ld |\n",
                r.site.c_str(), r.boats, r.real, r.boats - r.real, ms_pair(r.real_latency).c_str(),
                ms_pair(r.standin_latency).c_str(), r.worst_boat_p99,
                r.deadman.n == 0 ? "–" : fmt("%.1f / %.1f", r.deadman.p99, r.deadman.min).c_str(),
                r.commands_lost, r.commands, r.broker_cpu, r.ctl_cpu_mean, r.ctl_cpu_max,
                r.reports_lost, r.reports_expected);
    }
    return t;
}

std::string fleet_json(const std::vector<FleetResult> &results, int cores, double seconds,
                       double load0, double load1) {
    cJSON *root = cJSON_CreateObject();
    cJSON_AddNumberToObject(root, "cores", cores);
    cJSON_AddNumberToObject(root, "seconds", seconds);
    cJSON_AddNumberToObject(root, "load_before", load0);
    cJSON_AddNumberToObject(root, "load_after", load1);
    cJSON *runs = cJSON_AddArrayToObject(root, "fleet");
    for (const FleetResult &r : results) {
        cJSON *o = cJSON_CreateObject();
        cJSON_AddStringToObject(o, "broker", r.site.c_str());
        cJSON_AddNumberToObject(o, "boats", r.boats);
        cJSON_AddNumberToObject(o, "controllers", r.real);
        cJSON_AddItemToObject(o, "latency_controllers", summary_json(r.real_latency));
        cJSON_AddItemToObject(o, "latency_standins", summary_json(r.standin_latency));
        cJSON_AddNumberToObject(o, "worst_boat_p99_ms", r.worst_boat_p99);
        cJSON_AddItemToObject(o, "deadman", summary_json(r.deadman));
        cJSON_AddNumberToObject(o, "commands", static_cast<double>(r.commands));
        cJSON_AddNumberToObject(o, "commands_lost", static_cast<double>(r.commands_lost));
        cJSON_AddNumberToObject(o, "broker_cpu_percent", r.broker_cpu);
        cJSON *nodes = cJSON_AddArrayToObject(o, "broker_cpu_percent_by_node");
        for (double c : r.node_cpu) {
            cJSON_AddItemToArray(nodes, cJSON_CreateNumber(c));
        }
        cJSON_AddNumberToObject(o, "controller_cpu_mean_percent", r.ctl_cpu_mean);
        cJSON_AddNumberToObject(o, "controller_cpu_max_percent", r.ctl_cpu_max);
        cJSON_AddNumberToObject(o, "reports_expected", static_cast<double>(r.reports_expected));
        cJSON_AddNumberToObject(o, "reports_lost", static_cast<double>(r.reports_lost));
        cJSON_AddNumberToObject(o, "standins_connect_s", r.connect_s);
        cJSON_AddItemToArray(runs, o);
    }
    char *text = cJSON_Print(root);
    std::string out = text != nullptr ? text : "";
    cJSON_free(text);
    cJSON_Delete(root);
    return out + "\n";
}

} // namespace

int run_fleet(const Paths &paths, const std::string &out_path, bool keep) {
    const int64_t run_start = now_ns();
    const double load0 = load_average();
    // A thousand clients of ours and as many on the broker's side.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    mosquitto_lib_init();
    const char *tmp = getenv("TMPDIR");
    TempDir dir(std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/boat-fleet.");
    if (dir.path().empty()) {
        die("no working directory");
    }
    const int cores = usable_cores();
    const int real = std::min(cores, kSizes[std::size(kSizes) - 1]);
    std::vector<FleetResult> results;
    {
        Broker broker;
        if (!broker.start({.tcp_nodelay = !nagle,
                           .log_all = false,
                           .program = paths.mosquitto,
                           .new_session = false})) {
            die("the broker did not start: " + broker.error());
        }
        remember_child(broker.pid());
        Site site{.name = "mosquitto", .ports = {broker.port()}, .pids = {broker.pid()}};
        run_site(site, paths, dir, real, results);
        forget_child(broker.pid());
        broker.stop(Millis(5000));
    }
    if (rabbitmq_available()) {
        RabbitCluster cluster;
        progress("fleet: starting a 3-node RabbitMQ cluster");
        // The three nodes share this machine's cores, as three hosts would have theirs.
        if (!cluster.start({.schedulers = std::max(2, cores / 3)})) {
            die("the RabbitMQ cluster did not start: " + cluster.error());
        }
        progress(fmt("  cluster up in %.1f s", cluster.start_seconds()));
        // By version: Debian 12's 3.10 and Debian 13's 4.0 (native MQTT) are rows of their own.
        Site site{.name = "RabbitMQ " + rabbitmq_version() + " ×3",
                  .user = cluster.user(),
                  .password = cluster.password(),
                  .operator_node = 1};
        for (int node = 1; node <= cluster.size(); node++) {
            site.ports.push_back(cluster.mqtt_port(node));
            site.pids.push_back(cluster.vm_pid(node));
        }
        run_site(site, paths, dir, real, results);
    } else {
        progress("fleet: no rabbitmq-server with its MQTT plugin, the cluster's rows left out");
    }
    double seconds = static_cast<double>(now_ns() - run_start) / kNsPerSec;
    double load1 = load_average();
    printf("\n%s\n%d cores usable, %.0f s, load average %.2f before and %.2f after.\n",
           fleet_table(results).c_str(), cores, seconds, load0, load1);
    if (!write_text_file(out_path, fleet_json(results, cores, seconds, load0, load1))) {
        fprintf(stderr, "boat-bench: cannot write %s: %s\n", out_path.c_str(),
                errno_text(errno).c_str());
        return 1;
    }
    printf("JSON written to %s\n", out_path.c_str());
    if (keep) {
        dir.keep();
        printf("working directory kept: %s\n", dir.path().c_str());
    }
    return 0;
}

} // namespace bench
