// boat-bench, figure 5: GNSS freshness at 1 and 10 Hz.
#include "bench.h"

namespace bench {

// Sentence k's position: the minutes' decimals carry k, so every sentence's
// latitude and longitude text is its own.
std::string rmc_lat(int k) {
    return fmt("47%02d.%05d", 22 + k / 100000, k % 100000);
}
std::string rmc_lon(int k) {
    return fmt("008%02d.%05d", 32 + k / 100000, k % 100000);
}

int position_index(const char *lat) {
    int minutes = 0, rest = 0;
    if (lat == nullptr || sscanf(lat, "47%2d.%5d", &minutes, &rest) != 2) {
        return -1;
    }
    return (minutes - 22) * 100000 + rest;
}

std::string epoch_text(int k, int rate) {
    int centis = k * 100 / rate;
    int secs = centis / 100;
    std::string utc =
        fmt("%02d%02d%02d.%02d", 10 + secs / 3600 % 14, secs / 60 % 60, secs % 60, centis % 100);
    std::string text = nmea_sentence("GNRMC," + utc + ",A," + rmc_lat(k) + ",N," + rmc_lon(k) +
                                     ",E,0.012,,221224,,,A");
    if (rate == 1) { // the rest of an epoch as a receiver sends it, when the line has room
        text += nmea_sentence("GNVTG,,T,,M,0.012,N,0.022,K,A");
        text += nmea_sentence("GNGGA," + utc + "," + rmc_lat(k) + ",N," + rmc_lon(k) +
                              ",E,1,09,0.94,406.2,M,47.4,M,,");
    }
    return text;
}

// The receiver's clock runs fast by one part in 30 x rate (1.034 Hz for 1 Hz,
// 10.033 Hz for 10 Hz): the controller's 3 s report cycle then slides by a
// tenth of a sentence period a report, so ten reports meet every phase of it,
// just after a sentence's end included, instead of one fixed phase.
int64_t epoch_period(int rate) {
    return kNsPerSec / rate - kNsPerSec / rate / (30L * rate);
}

// A receiver on a 9600-baud line: each epoch's text goes out one character
// every 1/960 s, written to the terminal in small bursts, and the burst that
// completes a $GNRMC line ends with its line feed, so that sent[k] is when the
// whole sentence could first be read.
void gnss_writer(GnssRun *run, int64_t until) {
    // Both clocks start with the run on purpose, and part ways at once.
    // cppcheck-suppress duplicateAssignExpression
    int64_t wire = run->begin;       // when the last character written finished on the line
    int64_t next_epoch = run->begin; // the receiver's next fix
    std::string line;                // queued, not yet on the line
    std::vector<size_t> ends;        // offsets in line just past each $GNRMC's line feed
    std::vector<int> end_index;      // and their sentence numbers
    int k = 0;
    while (now_ns() < until) {
        int64_t now = now_ns();
        if (now >= next_epoch) {
            std::string text = epoch_text(k, run->rate);
            size_t rmc_end = text.find('\n') + 1;
            ends.push_back(line.size() + rmc_end);
            end_index.push_back(k);
            line += text;
            wire = std::max(wire, next_epoch);
            k++;
            next_epoch = run->begin + static_cast<int64_t>(k) * epoch_period(run->rate);
        }
        // Characters whose last bit has left the UART by now.
        size_t due = static_cast<size_t>(std::max<int64_t>(0, (now - wire) / kNsPerByte));
        due = std::min(due, line.size());
        if (!ends.empty()) {
            due = std::min(due, ends.front()); // a sentence's end starts a burst of its own
        }
        if (due > 0) {
            run->c->serial.write(std::string_view(line).substr(0, due));
            int64_t written = now_ns();
            wire += static_cast<int64_t>(due) * kNsPerByte;
            line.erase(0, due);
            for (size_t &e : ends) {
                e -= due;
            }
            if (!ends.empty() && ends.front() == 0) {
                run->sent.resize(static_cast<size_t>(end_index.front()) + 1, 0);
                run->sent[static_cast<size_t>(end_index.front())] = written;
                ends.erase(ends.begin());
                end_index.erase(end_index.begin());
            }
        }
        // Wake for the next fix, the next sentence end, or in 4 ms for the next burst.
        int64_t wake = std::min(next_epoch, now + 4 * kNsPerMs);
        if (!ends.empty()) {
            wake = std::min(wake, wire + static_cast<int64_t>(ends.front()) * kNsPerByte);
        }
        sleep_until_ns(std::max(wake, now + 100000));
    }
}

void collect_reports(GnssRun &run, const std::vector<MqttMessage> &messages) {
    for (const MqttMessage &m : messages) {
        if (m.topic != run.c->topic || !is_report(m)) {
            continue;
        }
        cJSON *doc = cJSON_Parse(m.payload.c_str());
        const cJSON *entry =
            cJSON_GetArrayItem(cJSON_GetObjectItem(cJSON_GetObjectItem(doc, "body"), "data"), 0);
        const char *n = cJSON_GetStringValue(cJSON_GetObjectItem(entry, "N"));
        const char *e = cJSON_GetStringValue(cJSON_GetObjectItem(entry, "E"));
        int index = n != nullptr && *n != '\0' ? position_index(n) : -1;
        bool torn = index >= 0 && (e == nullptr || rmc_lon(index) != e);
        cJSON_Delete(doc);
        run.reports.push_back({arrival_ns(m), index, torn});
    }
}

void figure_gnss(GnssRun &run, double delta_ms, size_t rt_count) {
    int64_t delta = static_cast<int64_t>(delta_ms * kNsPerMs);
    auto newest_before = [&](int64_t t) {
        int n = -1;
        for (size_t k = 0; k < run.sent.size(); k++) {
            if (run.sent[k] > 0 && run.sent[k] <= t) {
                n = static_cast<int>(k);
            }
        }
        return n;
    };
    int max_lag = INT_MIN, in_flight = 0, torn = 0, impossible = 0;
    std::vector<int64_t> ages;
    size_t counted = 0;
    for (const Report &r : run.reports) {
        if (r.arrival < run.begin || r.arrival > run.end) {
            continue;
        }
        int newest = newest_before(r.arrival - delta);
        if (newest < 0 && r.index < 0) {
            continue; // no sentence was complete yet
        }
        counted++;
        torn += r.torn ? 1 : 0;
        if (r.index > newest_before(r.arrival)) {
            impossible++; // a sentence not yet written: the mapping is wrong
        }
        int lag = r.index < 0 ? newest + 1 : newest - r.index;
        max_lag = std::max(max_lag, lag);
        if (newest_before(r.arrival) > newest && r.index <= newest) {
            in_flight++;
        }
        if (r.index >= 0 && static_cast<size_t>(r.index) < run.sent.size()) {
            ages.push_back(r.arrival - run.sent[static_cast<size_t>(r.index)]);
        }
    }
    Summary age = summarize(ages);
    bool met = counted >= 5 && max_lag <= 0 && torn == 0 && impossible == 0;
    cJSON *data = cJSON_CreateObject();
    cJSON_AddNumberToObject(data, "rate_hz", run.rate);
    cJSON_AddNumberToObject(data, "reports", static_cast<double>(counted));
    cJSON_AddNumberToObject(data, "sentences", static_cast<double>(run.sent.size()));
    cJSON_AddNumberToObject(data, "max_lag_sentences", counted > 0 ? max_lag : 0);
    cJSON_AddNumberToObject(data, "in_flight_allowance_ms", delta_ms);
    cJSON_AddNumberToObject(data, "allowance_round_trips", static_cast<double>(rt_count));
    cJSON_AddNumberToObject(data, "reports_with_a_sentence_in_the_allowance", in_flight);
    cJSON_AddNumberToObject(data, "torn_reports", torn);
    cJSON_AddNumberToObject(data, "reports_ahead_of_the_line", impossible);
    cJSON_AddItemToObject(data, "age_at_arrival", summary_json(age));
    std::string value = fmt("%d sentence(s) behind at worst over %zu reports; age at arrival min "
                            "%.1f / p50 %.1f / max %.1f ms",
                            counted > 0 ? max_lag : 0, counted, age.min, age.p50, age.max);
    if (in_flight > 0) {
        value += fmt("; %d with a newer sentence inside the allowance", in_flight);
    }
    if (torn > 0 || impossible > 0) {
        value += fmt(" (%d torn, %d ahead of the line)", torn, impossible);
    }
    rows.push_back({fmt("5. GNSS freshness, %d Hz", run.rate), value,
                    fmt("newest whole $GNRMC written ≥ %.2f ms before arrival", delta_ms),
                    fmt("max age %.2f× the %.1f ms sentence period",
                        age.max / (static_cast<double>(epoch_period(run.rate)) / kNsPerMs),
                        static_cast<double>(epoch_period(run.rate)) / kNsPerMs),
                    "0 behind in every report", yes_no(met), data});
}

} // namespace bench
