// boat-bench, figures 4 and 6 from boat-bench-micro: in-process per-call costs.
#include "bench.h"

namespace bench {

MicroResult run_micro(const Paths &paths, const TempDir &dir) {
    MicroResult r;
    std::string json = dir.file("micro.json");
    Process micro;
    start_child(micro,
                {.program = paths.micro,
                 .args = {"--benchmark_out=" + json, "--benchmark_out_format=json",
                          "--benchmark_repetitions=9", "--benchmark_min_time=0.1",
                          "--benchmark_enable_random_interleaving=true",
                          "--benchmark_report_aggregates_only=true"},
                 .env = make_env(0),
                 .mode = ProcessOptions::Mode::pipes,
                 .stdout_file = dir.file("micro.txt"),
                 .stderr_file = dir.file("micro.txt")},
                "cannot start the micro benchmarks");
    // However long it takes: it is done when it is done.
    ExitStatus status = micro.wait_exit(Millis(3600 * 1000));
    forget_child(micro.pid());
    cJSON *doc = cJSON_Parse(read_text_file(json).value_or("").c_str());
    const cJSON *list = cJSON_GetObjectItem(doc, "benchmarks");
    const cJSON *b;
    int found = 0;
    cJSON_ArrayForEach(b, list) {
        const char *name = cJSON_GetStringValue(cJSON_GetObjectItem(b, "run_name"));
        const char *agg = cJSON_GetStringValue(cJSON_GetObjectItem(b, "aggregate_name"));
        const cJSON *cpu = cJSON_GetObjectItem(b, "cpu_time");
        const char *unit = cJSON_GetStringValue(cJSON_GetObjectItem(b, "time_unit"));
        if (name == nullptr || agg == nullptr || strcmp(agg, "median") != 0 ||
            !cJSON_IsNumber(cpu) || unit == nullptr || strcmp(unit, "ns") != 0) {
            continue;
        }
        std::pair<const char *, double *> slots[] = {
            {"BM_on_message", &r.on_message},    {"BM_drive_console", &r.console},
            {"BM_cjson_parse_delete", &r.parse}, {"BM_mqtt_wirte", &r.wirte},
            {"BM_cjson_report", &r.report},      {"BM_parse_gnrmc", &r.gnrmc},
            {"BM_sscanf_gnrmc", &r.sscanf_}};
        for (auto &[slot_name, slot] : slots) {
            if (strcmp(name, slot_name) == 0) {
                *slot = cpu->valuedouble;
                found++;
            }
        }
    }
    cJSON_Delete(doc);
    r.ok = status == ExitStatus::exited(0) && found == 7;
    return r;
}

void micro_rows(const MicroResult &m) {
    auto data = [](double value, double base) {
        cJSON *o = cJSON_CreateObject();
        cJSON_AddNumberToObject(o, "ns_per_call", value);
        cJSON_AddNumberToObject(o, "baseline_ns_per_call", base);
        return o;
    };
    double r4 = m.parse > 0 ? m.on_message / m.parse : 0;
    cJSON *d4 = data(m.on_message, m.parse);
    cJSON_AddNumberToObject(d4, "console_lines_alone_ns", m.console);
    rows.push_back({"4. on_message, drive command for both motors",
                    fmt("%.0f ns (its five console lines alone: %.0f ns)", m.on_message, m.console),
                    fmt("cJSON_Parse + cJSON_Delete %.0f ns", m.parse), fmt("%.2f×", r4), "≤ 1.5×",
                    yes_no(m.ok && r4 <= 1.5), d4});
    rows.push_back({"6. mqtt_wirte (report built, no client)", fmt("%.0f ns", m.wirte),
                    fmt("cJSON build + print of the same report %.0f ns", m.report),
                    fmt("%.2f×", m.report > 0 ? m.wirte / m.report : 0), "—",
                    m.ok ? "n/a" : "**failed**", data(m.wirte, m.report)});
    rows.push_back({"6. parse_gnrmc", fmt("%.0f ns", m.gnrmc),
                    fmt("sscanf of the same six fields %.0f ns", m.sscanf_),
                    fmt("%.2f×", m.sscanf_ > 0 ? m.gnrmc / m.sscanf_ : 0), "—",
                    m.ok ? "n/a" : "**failed**", data(m.gnrmc, m.sscanf_)});
}

} // namespace bench
