// boat-bench, figure 8: from a duty the keeper writes to the boat's word that says it.
#include "bench.h"

namespace bench {

// ---------------------------------------------------------------- 8: the boat's word

void figure_word(Controller &c, MqttClient &cl, int &seq, int port) {
    constexpr int kChanges = 40;
    // Further apart than the word's 50 ms gap and than a window's 200 ms: each
    // command's duty, and the 0 of its window's end, is a change of its own.
    constexpr int64_t kSpacing = 300 * kNsPerMs;
    progress(fmt("the boat's word: %d duty changes %d ms apart", kChanges,
                 static_cast<int>(kSpacing / kNsPerMs)));
    MqttClient watcher;
    const std::string topic = c.topic + "/motors";
    if (!open_client(watcher, port, {topic})) {
        die("cannot subscribe to the motors topic");
    }
    const int64_t first = now_ns();
    for (int i = 0; i < kChanges; i++) {
        sleep_until_ns(first + i * kSpacing);
        cl.send(c.topic, drive_text(next_value(seq)));
        c.drives_sent++;
    }
    sleep_for_ns(500 * kNsPerMs);
    std::vector<TraceLine> trace = read_pwm_trace(c.trace);
    // Each word with the left duty it says, in arrival order.
    std::vector<std::pair<int64_t, int>> words;
    for (const MqttMessage &m : watcher.messages()) {
        cJSON *doc = cJSON_ParseWithLength(m.payload.data(), m.payload.size());
        const cJSON *duty =
            cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(doc, "left"), "duty");
        if (cJSON_IsNumber(duty)) {
            words.emplace_back(arrival_ns(m), duty->valueint);
        }
        cJSON_Delete(doc);
    }
    std::vector<int64_t> delays;
    size_t unsaid = 0;
    for (const TraceLine &ch : trace) {
        if (ch.pin != 21 || ch.ns < first) {
            continue;
        }
        auto said = std::find_if(words.begin(), words.end(), [&](const auto &w) {
            return w.first >= ch.ns && w.second == ch.value;
        });
        if (said == words.end() || said->first - ch.ns > kSpacing) {
            unsaid++;
            continue;
        }
        delays.push_back(said->first - ch.ns);
    }
    Summary s = summarize(delays);
    bool met = unsaid == 0 && s.n >= 2 * kChanges - 2 && s.p99 <= 100.0;
    cJSON *data = cJSON_CreateObject();
    cJSON_AddItemToObject(data, "duty_to_word", summary_json(s));
    cJSON_AddNumberToObject(data, "changes_without_word", static_cast<double>(unsaid));
    cJSON_AddNumberToObject(data, "words", static_cast<double>(words.size()));
    rows.push_back({"8. duty written → the boat's word heard",
                    summary_text(s) + fmt(" (n=%zu, %zu words", s.n, words.size()) +
                        (unsaid > 0 ? fmt(", %zu changes unsaid)", unsaid) : ")"),
                    "the word's 2 ms settle and one publish through the broker", "—",
                    "every change said, p99 ≤ 100 ms", yes_no(met), data});
}

} // namespace bench
