// boat-bench, figure 2: the dead-man cut-off, idle and with every core busy.
#include "bench.h"

namespace bench {

// ---------------------------------------------------------------- 2: dead-man

// A keeper's window without the controller, run beside the trials to show what
// this machine's timers allow: a first wake-up (the command's), then one
// absolute sleep to 200 ms after it with 1 ns timer slack, timed from wake-up
// to wake-up.
void probe_windows(const std::atomic<bool> *stop, std::vector<int64_t> *windows) {
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    while (!stop->load()) {
        sleep_until_ns(now_ns() + kNsPerMs);
        int64_t first = now_ns();
        sleep_until_ns(first + 200 * kNsPerMs);
        windows->push_back(now_ns() - first);
    }
}

void figure_deadman(Controller &c, MqttClient &cl, int &seq, const std::string &condition,
                    double p99_min, double p99_max) {
    constexpr int kTrials = 50;
    progress(fmt("dead-man cut-off, %s: %d trials", condition.c_str(), kTrials));
    sleep_for_ns(300 * kNsPerMs); // whatever window is open closes first
    std::atomic<bool> probe_stop{false};
    std::vector<int64_t> probe;
    std::thread prober(probe_windows, &probe_stop, &probe);
    std::vector<int64_t> sent(kTrials);
    int64_t at = now_ns();
    for (int j = 0; j < kTrials; j++) {
        sleep_until_ns(at);
        std::string text = drive_text(next_value(seq));
        sent[j] = now_ns();
        cl.send(c.topic, text);
        c.drives_sent++;
        at = sent[j] + 300 * kNsPerMs;
    }
    sleep_until_ns(at);
    std::vector<TraceLine> trace = read_pwm_trace(c.trace);
    // Split at the first duty: publish to the keeper's first write, then the
    // rest of the window (200 ms from the command's arrival).
    std::vector<int64_t> cutoff, transit, window;
    size_t lost = 0;
    for (int j = 0; j < kTrials; j++) {
        int64_t until = j + 1 < kTrials ? sent[j + 1] : at;
        const TraceLine *on = find_change(trace, 21, sent[j], until,
                                          [](const TraceLine &ch) { return ch.value != 0; });
        const TraceLine *off = on == nullptr
                                   ? nullptr
                                   : find_change(trace, 21, on->ns, until,
                                                 [](const TraceLine &ch) { return ch.value == 0; });
        if (off != nullptr) {
            cutoff.push_back(off->ns - sent[j]);
            transit.push_back(on->ns - sent[j]);
            window.push_back(off->ns - on->ns);
        } else {
            lost++;
        }
    }
    Summary s = summarize(cutoff);
    bool met =
        lost == 0 && s.n == kTrials && s.min >= 200.0 && s.p99 >= p99_min && s.p99 <= p99_max;
    probe_stop.store(true);
    prober.join();
    Summary tr = summarize(transit), win = summarize(window), pr = summarize(probe);
    cJSON *data = summary_json(s);
    cJSON_AddItemToObject(data, "bench_200_ms_sleep", summary_json(pr));
    cJSON_AddNumberToObject(data, "trials_without_cutoff", static_cast<double>(lost));
    cJSON_AddItemToObject(data, "publish_to_first_duty", summary_json(tr));
    cJSON_AddItemToObject(data, "first_duty_to_zero", summary_json(win));
    std::string value = summary_text(s) + fmt(", min %.3f (n=%zu", s.min, s.n);
    value += lost > 0 ? fmt(", %zu without cut-off)", lost) : ")";
    value += fmt("; of which to the first duty p99 %.3f, first duty to 0 p99 %.3f ms; a bench "
                 "thread's own 200 ms sleep meanwhile p99 %.3f ms",
                 tr.p99, win.p99, pr.p99);
    std::string target = p99_min > 0 ? fmt("%.0f ≤ p99 ≤ %.0f ms, none < 200", p99_min, p99_max)
                                     : fmt("p99 ≤ %.0f ms, none < 200", p99_max);
    rows.push_back({"2. dead-man cut-off, " + condition, value, "200 ms",
                    fmt("p99 %.3f×", s.p99 / 200.0), target, yes_no(met), data});
}

} // namespace bench
