// boat-bench, figure 4: 100 000 drive commands through the broker.
#include "bench.h"

namespace bench {

// Returns whether the publisher had to wait.
bool wait_window(const std::atomic<long> &seen, long base, long sent) {
    bool waited = false;
    while (sent - (seen.load(std::memory_order_relaxed) - base) > kWindow) {
        sleep_for_ns(20000);
        waited = true;
    }
    return waited;
}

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
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, nagle ? 0 : 1);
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

void read_sink(Sink &s, std::string_view bytes) {
    s.line.append(bytes);
    size_t end;
    while ((end = s.line.find('\n')) != std::string::npos) {
        std::string line = s.line.substr(0, end);
        s.line.erase(0, end + 1);
        long count = 0;
        long long last = 0;
        if (line == "ready") {
            s.ready.store(true);
        } else if (sscanf(line.c_str(), "%ld %lld", &count, &last) == 2) {
            s.last.store(last);
            s.count.store(count);
        }
    }
}

bool start_sink(Sink &s, int port, const std::string &topic, const TempDir &dir) {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        return false;
    }
    self[n] = '\0';
    std::vector<std::string> args = {"--sink", fmt("%d", port), topic};
    if (nagle) {
        args.push_back("--nagle");
    }
    start_child(s.process,
                {.program = self,
                 .args = args,
                 .env = make_env(port),
                 .mode = ProcessOptions::Mode::pipes,
                 .stderr_file = dir.file("sink.err"),
                 .on_output = [&s](std::string_view bytes) { read_sink(s, bytes); }},
                "cannot start the plain subscriber");
    int64_t deadline = now_ns() + 10 * kNsPerSec;
    while (!s.ready.load() && now_ns() < deadline) {
        sleep_for_ns(5 * kNsPerMs);
    }
    return s.ready.load();
}

void stop_sink(Sink &s) {
    stop_child(s.process);
}

void figure_flood(Controller &c, MqttClient &cl, Sink &sink, const std::string &sink_topic) {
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
        cl.send(sink_topic, texts[static_cast<size_t>(i)]);
    }
    int64_t deadline = now_ns() + 20 * kNsPerSec;
    while (sink.count.load() - base < kFlood && now_ns() < deadline) {
        sleep_for_ns(kNsPerMs);
    }
    long sunk = sink.count.load() - base;
    double sink_rate = sunk > 0 ? static_cast<double>(sunk) /
                                      (static_cast<double>(sink.last.load() - t0) / kNsPerSec)
                                : 0;

    // The controller: everything before counted first, then the flood.
    bool before_ok = flush_console(c, cl, now_ns() + 10 * kNsPerSec);
    long rss_before = rss_kib(c.process.pid());
    long lines0 = c.drive_lines.load();
    int64_t t1 = now_ns();
    long waits = 0;
    for (long i = 0; i < kFlood; i++) {
        waits += wait_window(c.drive_lines, lines0, i) ? 1 : 0;
        cl.send(c.topic, texts[static_cast<size_t>(i)]);
        c.drives_sent++;
    }
    bool all = flush_console(c, cl, now_ns() + 20 * kNsPerSec);
    long handled = c.drive_lines.load() - lines0;
    sleep_for_ns(300 * kNsPerMs);
    long rss_after = rss_kib(c.process.pid());
    std::vector<TraceLine> trace = read_pwm_trace(c.trace);
    const TraceLine *last =
        find_change(trace, 21, t1, INT64_MAX, [](const TraceLine &ch) { return ch.value == 999; });
    double rate = last != nullptr ? static_cast<double>(kFlood) /
                                        (static_cast<double>(last->ns - t1) / kNsPerSec)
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

} // namespace bench
