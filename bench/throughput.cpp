// boat-bench, figure 4: 100 000 drive commands through the broker.
#include "bench.h"

namespace bench {

// Returns whether the publisher had to wait.
bool wait_window(const std::atomic<long> &seen, long base, long sent) {
    bool waited = false;
    while (sent - (seen.load(std::memory_order_relaxed) - base) > kWindow) {
        sleep_for(20000);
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

} // namespace bench
