// boat-bench, figure 1: command-to-duty latency beside the broker round trip.
#include "bench.h"

namespace bench {

// ---------------------------------------------------------------- 1: latency

// Drive values 1..111 in steps of 7 (coprime to 111): each differs from the
// last, and one comes back only 111 commands later.
int next_value(int &sequence) {
    int v = 1 + (sequence * 7) % 111;
    sequence++;
    return v;
}

void figure_latency(Controller &c, MqttClient &cl, int &seq, const std::string &rt_topic) {
    constexpr int kCommands = 1000;
    progress(fmt("command-to-duty latency: %d commands, %d round trips", kCommands, kCommands));
    for (int i = 0; i < 20; i++) { // warm-up: connections, caches, the keepers' first window
        cl.send(c.topic, drive_text(next_value(seq)));
        c.drives_sent++;
        sleep_for_ns(3 * kNsPerMs);
    }
    std::vector<int64_t> rt_sent(kCommands), cmd_sent(kCommands);
    std::vector<int> cmd_value(kCommands);
    // Alternating round trips and commands 2.5 to 3.5 ms apart: the jitter keeps
    // the publishes from locking onto any period of the machine's.
    std::mt19937 rng(20241222);
    std::uniform_int_distribution<int64_t> gap(2500000, 3500000);
    int64_t at = now_ns() + 10 * kNsPerMs;
    for (int slot = 0; slot < 2 * kCommands; slot++) {
        sleep_until_ns(at);
        int i = slot / 2;
        if (slot % 2 == 0) {
            std::string text = fmt("%d", i);
            rt_sent[i] = now_ns();
            cl.send(rt_topic, text);
        } else {
            cmd_value[i] = next_value(seq);
            std::string text = drive_text(cmd_value[i]);
            cmd_sent[i] = now_ns();
            cl.send(c.topic, text);
            c.drives_sent++;
        }
        at += gap(rng);
    }
    sleep_for_ns(300 * kNsPerMs);
    std::vector<TraceLine> trace = read_pwm_trace(c.trace);
    std::vector<int64_t> latency, round_trip;
    // A command is in force once the duty of it or of a later command shows: one
    // that arrives late enough to share a keeper wake-up with the next is
    // superseded, and its latency is until the newer duty appears.
    size_t lost = 0, superseded = 0;
    for (int i = 0; i < kCommands; i++) {
        int last = std::min(kCommands - 1, i + 100); // values come back after 111
        auto in_force = [&](const TraceLine &ch) {
            for (int j = i; j <= last; j++) {
                if (ch.value == 9L * cmd_value[j] && ch.ns >= cmd_sent[j]) {
                    return true;
                }
            }
            return false;
        };
        const TraceLine *hit =
            find_change(trace, 21, cmd_sent[i], cmd_sent[i] + 500 * kNsPerMs, in_force);
        if (hit == nullptr) {
            lost++;
            continue;
        }
        latency.push_back(hit->ns - cmd_sent[i]);
        superseded += hit->value != 9L * cmd_value[i] ? 1 : 0;
    }
    std::vector<int64_t> rt_arrival(kCommands, 0);
    for (const MqttMessage &m : cl.messages()) {
        int i = m.topic == rt_topic ? atoi(m.payload.c_str()) : -1;
        if (i >= 0 && i < kCommands) {
            rt_arrival[i] = arrival_ns(m);
        }
    }
    size_t rt_lost = 0;
    for (int i = 0; i < kCommands; i++) {
        if (rt_arrival[i] > 0) {
            round_trip.push_back(rt_arrival[i] - rt_sent[i]);
        } else {
            rt_lost++;
        }
    }
    Summary lat = summarize(latency), rt = summarize(round_trip);
    double limit = rt.p99 + 0.3;
    bool met = lost == 0 && lat.n >= 1000 && lat.p99 <= limit;
    cJSON *data = cJSON_CreateObject();
    cJSON_AddItemToObject(data, "latency", summary_json(lat));
    cJSON_AddItemToObject(data, "round_trip", summary_json(rt));
    cJSON_AddNumberToObject(data, "commands_without_duty", static_cast<double>(lost));
    cJSON_AddNumberToObject(data, "commands_superseded", static_cast<double>(superseded));
    cJSON_AddNumberToObject(data, "round_trips_lost", static_cast<double>(rt_lost));
    cJSON_AddNumberToObject(data, "limit_p99_ms", limit);
    std::string value = summary_text(lat) + fmt(" (n=%zu", lat.n);
    value += superseded > 0 ? fmt(", %zu superseded by the next", superseded) : "";
    value += lost > 0 ? fmt(", %zu without duty)", lost) : ")";
    rows.push_back({"1. command → duty latency", value, "broker round trip " + summary_text(rt),
                    fmt("p99 %.2f×", rt.p99 > 0 ? lat.p99 / rt.p99 : 0.0),
                    fmt("p99 ≤ round-trip p99 + 0.3 ms = %.3f ms", limit), yes_no(met), data});
}

} // namespace bench
