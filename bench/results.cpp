// boat-bench, the rows of results and their output as markdown and JSON.
#include "bench.h"

namespace bench {

std::vector<Row> rows;

cJSON *summary_json(const Summary &s) {
    cJSON *o = cJSON_CreateObject();
    cJSON_AddNumberToObject(o, "n", static_cast<double>(s.n));
    cJSON_AddNumberToObject(o, "min_ms", s.min);
    cJSON_AddNumberToObject(o, "p50_ms", s.p50);
    cJSON_AddNumberToObject(o, "p99_ms", s.p99);
    cJSON_AddNumberToObject(o, "max_ms", s.max);
    return o;
}

std::string summary_text(const Summary &s) {
    return fmt("p50 %.3f / p99 %.3f / max %.3f ms", s.p50, s.p99, s.max);
}

const char *yes_no(bool met) {
    return met ? "yes" : "**no**";
}

// ---------------------------------------------------------------- output

// The 1-minute load average: what else this machine was running.
double load_average() {
    double load = -1;
    std::string text = read_text_file("/proc/loadavg").value_or("");
    sscanf(text.c_str(), "%lf", &load);
    return load;
}

std::string markdown_table() {
    std::string t = "| figure | value | baseline | ratio | target | met? |\n"
                    "|---|---|---|---|---|---|\n";
    for (const Row &r : rows) {
        t += "| " + r.figure + " | " + r.value + " | " + r.baseline + " | " + r.ratio + " | " +
             r.target + " | " + r.met + " |\n";
    }
    return t;
}

std::string json_text(int cores, double seconds, double load0, double load1) {
    cJSON *doc = cJSON_CreateObject();
    cJSON_AddNumberToObject(doc, "cores", cores);
    cJSON_AddNumberToObject(doc, "seconds", seconds);
    cJSON_AddNumberToObject(doc, "load_average_before", load0);
    cJSON_AddNumberToObject(doc, "load_average_after", load1);
    cJSON_AddBoolToObject(doc, "nagle", nagle);
    cJSON_AddNumberToObject(doc, "controller_fifo_priority", controller_fifo);
    cJSON_AddBoolToObject(doc, "broker_and_bench_fifo", everything_fifo);
    cJSON *list = cJSON_AddArrayToObject(doc, "figures");
    for (Row &r : rows) {
        cJSON *o = cJSON_CreateObject();
        cJSON_AddStringToObject(o, "figure", r.figure.c_str());
        cJSON_AddStringToObject(o, "value", r.value.c_str());
        cJSON_AddStringToObject(o, "baseline", r.baseline.c_str());
        cJSON_AddStringToObject(o, "ratio", r.ratio.c_str());
        cJSON_AddStringToObject(o, "target", r.target.c_str());
        std::string met = r.met;
        met.erase(std::remove(met.begin(), met.end(), '*'), met.end());
        cJSON_AddStringToObject(o, "met", met.c_str());
        cJSON_AddItemToObject(o, "data", r.data);
        r.data = nullptr;
        cJSON_AddItemToArray(list, o);
    }
    char *text = cJSON_Print(doc);
    std::string out = text != nullptr ? text : "";
    cJSON_free(text);
    cJSON_Delete(doc);
    return out + "\n";
}

void usage(FILE *f) {
    fputs("usage: boat-bench [--fleet] [--out FILE] [--keep] [--nagle] [--fifo|--fifo-all] "
          "[--controller PATH]\n"
          "                  [--micro PATH] [--ticker PATH] [--mosquitto PATH]\n"
          "Measures the controller against a broker of its own on loopback; prints a\n"
          "markdown table and writes it as JSON to FILE (default boat-bench.json).\n"
          "  --fleet  instead: 10, 100 and 1000 boats at 10 Hz on one broker, then on a\n"
          "           3-node RabbitMQ cluster (a few minutes)\n"
          "  --keep   keep the working directory (logs, traces, consoles)\n"
          "  --nagle  leave Nagle's algorithm on in the broker and our clients (their\n"
          "           defaults): then the figures measure TCP's delayed acknowledgements\n"
          "  --fifo   run the controllers as the service does, under SCHED_FIFO priority 10\n"
          "           (needs root or CAP_SYS_NICE)\n"
          "  --fifo-all  the same, and the broker and the benchmark's own threads too\n"
          "           (on a board they are elsewhere); the spinners stay ordinary work\n",
          f);
}

} // namespace bench
