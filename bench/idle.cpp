// boat-bench, figure 3: idle CPU share, wake-ups and resident memory.
#include "bench.h"

namespace bench {

// ---------------------------------------------------------------- 3: idle cost

void figure_idle(const ProcSample &c0, const ProcSample &c1, const ProcSample &t0,
                 const ProcSample &t1, const MemoryDetail &detail) {
    double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    auto share = [&](const ProcSample &a, const ProcSample &b) {
        return 100.0 * static_cast<double>(b.ticks - a.ticks) / ticks /
               (static_cast<double>(b.at - a.at) / kNsPerSec);
    };
    auto precise = [](const ProcSample &a, const ProcSample &b) {
        return 100.0 * static_cast<double>(b.cpu_ns - a.cpu_ns) / static_cast<double>(b.at - a.at);
    };
    bool ok = c0.ok && c1.ok && t0.ok && t1.ok;
    double cs = ok ? share(c0, c1) : 0, ts = ok ? share(t0, t1) : 0;
    double cp = ok ? precise(c0, c1) : 0, tp = ok ? precise(t0, t1) : 0;
    double ratio = ts > 0 ? cs / ts : 0;
    double seconds = static_cast<double>(c1.at - c0.at) / kNsPerSec;
    cJSON *data = cJSON_CreateObject();
    cJSON_AddNumberToObject(data, "seconds", seconds);
    cJSON_AddNumberToObject(data, "controller_cpu_percent", cs);
    cJSON_AddNumberToObject(data, "ticker_cpu_percent", ts);
    cJSON_AddNumberToObject(data, "controller_cpu_clock_percent", cp);
    cJSON_AddNumberToObject(data, "ticker_cpu_clock_percent", tp);
    cJSON_AddNumberToObject(data, "cpu_clock_ratio", tp > 0 ? cp / tp : 0);
    auto rate = [](const ProcSample &a, const ProcSample &b) {
        return static_cast<double>(b.switches - a.switches) /
               (static_cast<double>(b.at - a.at) / kNsPerSec);
    };
    double cw = ok ? rate(c0, c1) : 0, tw = ok ? rate(t0, t1) : 0;
    cJSON_AddNumberToObject(data, "controller_switches_per_second", cw);
    cJSON_AddNumberToObject(data, "ticker_switches_per_second", tw);
    // The CPU clock judges the share: at 0.05 % the tick count of /proc moves
    // by one or two in 30 s.
    bool met = ok && cw < 10.0 && cp < 0.05;
    rows.push_back(
        {fmt("3. idle CPU share (%.0f s, no commands, periodic reports on)", seconds),
         fmt("%.3f %% of a core (CPU clock: %.4f %%); %.1f wake-ups/s", cs, cp, cw),
         fmt("2 threads × 1 ms relative sleeps %.3f %% (CPU clock: %.3f %%); %.0f wake-ups/s", ts,
             tp, tw),
         fmt("%.3f× (CPU clock: %.3f×; wake-ups %.4f×)", ratio, tp > 0 ? cp / tp : 0.0,
             tw > 0 ? cw / tw : 0.0),
         "< 10 wake-ups/s and < 0.05 % of a core (CPU clock)", yes_no(met), data});
    cJSON *mem = cJSON_CreateObject();
    cJSON_AddNumberToObject(mem, "controller_rss_kib", static_cast<double>(c1.rss_kib));
    cJSON_AddNumberToObject(mem, "controller_rss_anon_kib", static_cast<double>(c1.anon_kib));
    cJSON_AddNumberToObject(mem, "controller_rss_file_kib", static_cast<double>(c1.file_kib));
    cJSON_AddNumberToObject(mem, "controller_pss_kib", static_cast<double>(detail.pss_kib));
    cJSON *files = cJSON_AddObjectToObject(mem, "controller_rss_kib_by_mapping");
    std::string largest;
    for (size_t i = 0; i < detail.by_file.size(); i++) {
        const auto &[name, kib] = detail.by_file[i];
        cJSON_AddNumberToObject(files, name.c_str(), static_cast<double>(kib));
        if (i < 4) {
            largest += fmt("%s%s %.2f", i > 0 ? ", " : "", name.c_str(), mib(kib));
        }
    }
    cJSON_AddNumberToObject(mem, "ticker_rss_kib", static_cast<double>(t1.rss_kib));
    rows.push_back({"3. idle resident memory",
                    fmt("%.2f MiB: %.2f anonymous, %.2f mapped files (largest: %s); "
                        "proportional share %.2f MiB",
                        mib(c1.rss_kib), mib(c1.anon_kib), mib(c1.file_kib), largest.c_str(),
                        mib(detail.pss_kib)),
                    fmt("ticker %.2f MiB", mib(t1.rss_kib)),
                    fmt("%.2f×", t1.rss_kib > 0 ? mib(c1.rss_kib) / mib(t1.rss_kib) : 0), "< 4 MiB",
                    yes_no(ok && c1.rss_kib < 4096), mem});
}

} // namespace bench
