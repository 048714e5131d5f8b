// boat-bench, figure 7: what a driven controller costs. One operator holds the
// stick: the same command for both motors ten times a second for 10 s.
#include "bench.h"
#include "broker_settings.h"
#include "datagram_wire.h"
#include "wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace bench {

// ---------------------------------------------------------------- 7: driven cost

void figure_driven(Controller &c, MqttClient &cl, const Paths &paths, const TempDir &dir,
                   int port) {
    constexpr int kCommands = 100;
    constexpr int64_t kPeriod = 100 * kNsPerMs;
    constexpr int kValue = 50; // duty 450 on both motors, unchanged for the whole hold
    progress(fmt("driven cost: %d commands at 10 Hz, beside the 2 x 1 kHz ticker", kCommands));
    Process ticker;
    start_child(ticker,
                {.program = paths.ticker,
                 .env = make_env(port),
                 .mode = ProcessOptions::Mode::pipes,
                 .stdout_file = dir.file("ticker-driven.out"),
                 .stderr_file = dir.file("ticker-driven.out")},
                "cannot start the ticker");
    // The boat's word is on, as it is by default: heard, so that its cost is in the figure.
    MqttClient watcher;
    if (!open_client(watcher, port, {c.topic + "/motors"})) {
        die("cannot subscribe to the motors topic");
    }
    sleep_for_ns(300 * kNsPerMs); // whatever window is open closes first; the ticker runs
    const std::string text = drive_text(kValue);
    const int64_t first = now_ns();
    ProcSample c0 = sample_process(c.process.pid()), t0 = sample_process(ticker.pid());
    int64_t last = first;
    for (int i = 0; i < kCommands; i++) {
        sleep_until_ns(first + i * kPeriod);
        last = now_ns();
        cl.send(c.topic, text);
        c.drives_sent++;
    }
    // Ten whole periods of 100 ms, each with its command.
    sleep_until_ns(first + kCommands * kPeriod);
    ProcSample c1 = sample_process(c.process.pid()), t1 = sample_process(ticker.pid());
    size_t words = 0;
    for (const MqttMessage &m : watcher.messages()) {
        int64_t at = arrival_ns(m);
        words += at >= first && at <= c1.at ? 1 : 0;
    }
    stop_child(ticker);
    sleep_until_ns(last + 300 * kNsPerMs);

    // The hold as the board saw it: the duty once, no 0 until after the last command.
    std::vector<TraceLine> trace = read_pwm_trace(c.trace);
    size_t drops = 0, changes = 0;
    int64_t cut = -1;
    for (const TraceLine &ch : trace) {
        if (ch.pin != 21 || ch.ns < first) {
            continue;
        }
        if (ch.value == 0 && ch.ns > last) {
            cut = ch.ns - last;
            break;
        }
        changes++;
        drops += ch.value == 0 ? 1 : 0;
    }

    bool ok = c0.ok && c1.ok && t0.ok && t1.ok;
    auto seconds = [](const ProcSample &a, const ProcSample &b) {
        return static_cast<double>(b.at - a.at) / kNsPerSec;
    };
    auto rate = [&](const ProcSample &a, const ProcSample &b) {
        return static_cast<double>(b.switches - a.switches) / seconds(a, b);
    };
    auto share = [&](const ProcSample &a, const ProcSample &b) {
        return 100.0 * static_cast<double>(b.cpu_ns - a.cpu_ns) / static_cast<double>(b.at - a.at);
    };
    double cw = ok ? rate(c0, c1) : 0, tw = ok ? rate(t0, t1) : 0;
    double cs = ok ? share(c0, c1) : 0, ts = ok ? share(t0, t1) : 0;
    double cut_ms = static_cast<double>(cut) / kNsPerMs;
    cJSON *data = cJSON_CreateObject();
    cJSON_AddNumberToObject(data, "seconds", ok ? seconds(c0, c1) : 0);
    cJSON_AddNumberToObject(data, "commands", kCommands);
    cJSON_AddNumberToObject(data, "controller_switches_per_second", cw);
    cJSON_AddNumberToObject(data, "controller_cpu_clock_percent", cs);
    cJSON_AddNumberToObject(data, "ticker_switches_per_second", tw);
    cJSON_AddNumberToObject(data, "ticker_cpu_clock_percent", ts);
    cJSON_AddNumberToObject(data, "left_duty_changes_during_the_hold",
                            static_cast<double>(changes));
    cJSON_AddNumberToObject(data, "left_zeros_during_the_hold", static_cast<double>(drops));
    cJSON_AddNumberToObject(data, "last_command_to_zero_ms", cut >= 0 ? cut_ms : -1);
    cJSON_AddNumberToObject(data, "words_heard", static_cast<double>(words));
    bool met = ok && cw < 50.0 && drops == 0 && changes == 1 && cut >= 200 * kNsPerMs && words > 0;
    rows.push_back(
        {"7. driven cost (one operator, both motors, the same command at 10 Hz for 10 s)",
         fmt("%.1f wake-ups/s, %.3f %% of a core (CPU clock); left duty changed %zu time(s), "
             "%zu drop(s) to 0, cut %s after the last command; the boat's word on (%zu heard)",
             cw, cs, changes, drops, cut >= 0 ? fmt("%.3f ms", cut_ms).c_str() : "never", words),
         fmt("2 threads × 1 ms relative sleeps (keepers that tick while driven) %.0f wake-ups/s, "
             "%.3f %%",
             tw, ts),
         fmt("wake-ups %.4f×, CPU %.3f×", tw > 0 ? cw / tw : 0.0, ts > 0 ? cs / ts : 0.0),
         "< 50 wake-ups/s; the duty held (1 change, no 0); cut ≥ 200 ms after the last "
         "command; the word heard",
         yes_no(met), data});
}

// ---------------------------------------------------------------- 7, with datagrams

void figure_driven_datagrams(Controller &c, MqttClient &cl, int udp_port, const std::string &key) {
    constexpr int kCommands = 200;
    constexpr int64_t kPeriod = 50 * kNsPerMs;
    constexpr int kValue = 50;
    progress(fmt("driven cost with datagrams: %d commands at 20 Hz, each over the broker and as a "
                 "datagram",
                 kCommands));
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(udp_port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr *>(&to), sizeof to) != 0) {
        die("cannot send datagrams to 127.0.0.1:" + std::to_string(udp_port));
    }
    // Stamped as the tools stamp them: the datagram path takes no other.
    gClientId = "boat-bench-operator";
    sleep_for_ns(300 * kNsPerMs);
    const int64_t first = now_ns();
    ProcSample c0 = sample_process(c.process.pid());
    int64_t last = first;
    for (int i = 0; i < kCommands; i++) {
        sleep_until_ns(first + i * kPeriod);
        last = now_ns();
        std::string text = wire_Drive(kValue, kValue);
        cl.send(c.topic, text);
        std::string datagram = datagram_Seal(key, text);
        (void)send(fd, datagram.data(), datagram.size(), 0);
    }
    sleep_until_ns(first + kCommands * kPeriod);
    ProcSample c1 = sample_process(c.process.pid());
    close(fd);
    sleep_until_ns(last + 300 * kNsPerMs);

    std::vector<TraceLine> trace = read_pwm_trace(c.trace);
    size_t drops = 0, changes = 0;
    for (const TraceLine &ch : trace) {
        if (ch.pin != 21 || ch.ns < first || ch.ns > last) {
            continue;
        }
        changes++;
        drops += ch.value == 0 ? 1 : 0;
    }
    bool ok = c0.ok && c1.ok;
    double seconds = ok ? static_cast<double>(c1.at - c0.at) / kNsPerSec : 0;
    double wakeups = ok ? static_cast<double>(c1.switches - c0.switches) / seconds : 0;
    double cpu =
        ok ? 100.0 * static_cast<double>(c1.cpu_ns - c0.cpu_ns) / static_cast<double>(c1.at - c0.at)
           : 0;
    cJSON *data = cJSON_CreateObject();
    cJSON_AddNumberToObject(data, "seconds", seconds);
    cJSON_AddNumberToObject(data, "commands", kCommands);
    cJSON_AddNumberToObject(data, "controller_switches_per_second", wakeups);
    cJSON_AddNumberToObject(data, "controller_cpu_clock_percent", cpu);
    cJSON_AddNumberToObject(data, "left_duty_changes_during_the_hold",
                            static_cast<double>(changes));
    cJSON_AddNumberToObject(data, "left_zeros_during_the_hold", static_cast<double>(drops));
    rows.push_back({"7. driven cost with datagrams (the same hold at 20 Hz, each command over the "
                    "broker and as a datagram: BOAT_COMMAND_UDP)",
                    fmt("%.1f wake-ups/s, %.3f %% of a core (CPU clock); left duty changed %zu "
                        "time(s), %zu drop(s) to 0",
                        wakeups, cpu, changes, drops),
                    "figure 7 above, datagrams off", "", "reported; the duty held (1 change, no 0)",
                    yes_no(ok && drops == 0 && changes == 1), data});
}

} // namespace bench
