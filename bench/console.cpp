// boat-bench-console, figure 9: STOP tapped on one page of boat-console to
// STOPPED shown on another page. The controller on the simulated board,
// Debian's mosquitto on loopback, boat-console and Debian's chromium driven by
// playwright-core (bench/console_stop.mjs, on tests/browser's): a laptop page
// drives, a phone page taps STOP, and the laptop page shows the hold from the
// boat's word. A program of its own, run by scripts/bench --console, because it
// needs the browser, node and the console, which the other figures do not.
#include "bench.h"
#include "number.h"

#include <sstream>

using namespace bench;

namespace {

struct Options {
    Paths paths;
    std::string console = BOAT_CONSOLE_PATH;
    std::string node;
    std::string chromium;
    std::string out_path = "boat-bench-console.json";
    int presses = 10;
    bool keep = false;
};

// The first executable called name on PATH; empty when there is none.
std::string on_path(const std::string &name) {
    const char *path = getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = dir;
        candidate.append("/").append(name);
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

void console_usage(FILE *f) {
    fputs("usage: boat-bench-console [--out FILE] [--presses N] [--keep] [--controller PATH]\n"
          "                          [--console PATH] [--node PATH] [--chromium PATH]\n"
          "Taps STOP on a phone page of boat-console while a laptop page drives the\n"
          "controller, N times (default 10), and times the laptop page's STOPPED; prints\n"
          "a markdown table and writes it as JSON to FILE (default boat-bench-console.json).\n"
          "Needs node, chromium (BOAT_CHROMIUM, or on PATH) and tests/browser's\n"
          "playwright-core (npm ci there).\n",
          f);
}

// nullopt to go on measuring, else the exit status.
std::optional<int> parse_options(int argc, char **argv, Options &o) {
    const char *chromium = getenv("BOAT_CHROMIUM");
    o.chromium = chromium != nullptr ? chromium : on_path("chromium");
    o.node = on_path("node");
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        std::string *value = arg == "--out"          ? &o.out_path
                             : arg == "--controller" ? &o.paths.controller
                             : arg == "--console"    ? &o.console
                             : arg == "--node"       ? &o.node
                             : arg == "--chromium"   ? &o.chromium
                                                     : nullptr;
        if (value != nullptr || arg == "--presses") {
            if (i + 1 >= argc) {
                fprintf(stderr, "boat-bench-console: %s needs a value\n", arg.c_str());
                return 2;
            }
            if (value != nullptr) {
                *value = argv[++i];
            } else if (!number_Parse(argv[++i], 1, 1000, o.presses)) {
                fprintf(stderr, "boat-bench-console: --presses takes 1 to 1000\n");
                return 2;
            }
        } else if (arg == "--keep") {
            o.keep = true;
        } else if (arg == "-h" || arg == "--help") {
            console_usage(stdout);
            return 0;
        } else {
            fprintf(stderr, "boat-bench-console: unknown option %s\n", arg.c_str());
            console_usage(stderr);
            return 2;
        }
    }
    for (const std::string *p : {&o.paths.controller, &o.console, &o.node, &o.chromium}) {
        if (p->empty() || access(p->c_str(), X_OK) != 0) {
            fprintf(stderr, "boat-bench-console: %s: %s\n",
                    p->empty() ? "node or chromium" : p->c_str(),
                    p->empty() ? "not on PATH" : errno_text(errno).c_str());
            return 1;
        }
    }
    const std::string playwright =
        std::string(BOAT_BROWSER_TEST_DIR) + "/node_modules/playwright-core";
    if (access(playwright.c_str(), R_OK) != 0) {
        fprintf(stderr, "boat-bench-console: %s: missing (npm ci in %s)\n", playwright.c_str(),
                BOAT_BROWSER_TEST_DIR);
        return 1;
    }
    return std::nullopt;
}

// The address boat-console prints once it listens ("serving URL" on a line
// of its own); empty while it has not.
std::string served_url(const std::string &text) {
    const std::string mark = "serving http";
    const size_t at = text.find(mark);
    if (at == std::string::npos) {
        return "";
    }
    const size_t from = at + mark.size() - 4;
    const size_t to = text.find_first_of(" \n", from);
    if (to == std::string::npos) {
        return "";
    }
    return text.substr(from, to - from);
}

std::string console_url(Process &console) {
    if (!console.wait_until([](const std::string &out,
                               const std::string &err) { return !served_url(out + err).empty(); },
                            Millis(10000))) {
        return "";
    }
    return served_url(console.output() + console.error_output());
}

// Each press's times, in ns for summarize().
struct Presses {
    std::vector<int64_t> shown, painted, own, floor;
};

// What a STOP's way to another page cannot take less than: the page's round
// trip to boat-console (half of it there, half from it to the other page) and
// the word's settle before the boat says the hold; the broker's hops on
// loopback are a tenth of a millisecond each.
constexpr double kWordSettleMs = 2;

Presses read_presses(const std::string &out) {
    Presses p;
    std::istringstream lines(out);
    std::string text;
    auto ns = [](double ms) { return static_cast<int64_t>(ms * kNsPerMs); };
    while (std::getline(lines, text)) {
        double shown = 0;
        double painted = 0;
        double own = 0;
        double floor = 0;
        if (sscanf(text.c_str(), "MEASURE %lf %lf %lf %lf", &shown, &painted, &own, &floor) == 4) {
            p.shown.push_back(ns(shown));
            p.painted.push_back(ns(painted));
            p.own.push_back(ns(own));
            p.floor.push_back(ns(floor + kWordSettleMs));
        }
    }
    return p;
}

void figure_stop_shown(const Presses &p, int presses) {
    const Summary shown = summarize(p.shown);
    const Summary painted = summarize(p.painted);
    const Summary own = summarize(p.own);
    const Summary floor = summarize(p.floor);
    // A crew member sees the other's STOP at once: within a tenth of a second,
    // in the frame that paints it.
    const bool met = shown.n == static_cast<size_t>(presses) && painted.max <= 100.0;
    cJSON *data = cJSON_CreateObject();
    cJSON_AddItemToObject(data, "stop_to_shown", summary_json(shown));
    cJSON_AddItemToObject(data, "stop_to_painted", summary_json(painted));
    cJSON_AddItemToObject(data, "stop_to_own_word", summary_json(own));
    cJSON_AddItemToObject(data, "round_trip_and_settle", summary_json(floor));
    rows.push_back({"9. STOP tapped on a page → STOPPED shown on another page",
                    fmt("p50 %.1f ms, %.1f to %.1f (n=%zu); painted p50 %.1f, max %.1f", shown.p50,
                        shown.min, shown.max, shown.n, painted.p50, painted.max),
                    fmt("the page's round trip to boat-console + the word's %.0f ms settle: p50 "
                        "%.1f ms",
                        kWordSettleMs, floor.p50),
                    floor.p50 > 0 ? fmt("%.2f", shown.p50 / floor.p50) : "—",
                    "painted within 100 ms", yes_no(met), data});
}

int run(const Options &o) {
    signal(SIGINT, on_interrupt);
    signal(SIGTERM, on_interrupt);
    signal(SIGHUP, on_interrupt);
    signal(SIGPIPE, SIG_IGN);
    const int64_t begin = now_ns();
    const double load0 = load_average();
    TempDir dir("/tmp/boat-bench-console.");
    Broker broker;
    if (!broker.start({.log_all = false, .new_session = false})) {
        die("the broker did not start: " + broker.error());
    }
    remember_child(broker.pid());
    progress(fmt("broker on 127.0.0.1:%d; working in %s", broker.port(), dir.path().c_str()));

    Controller boat;
    boat.name = "boat";
    boat.topic = "boat-bench/console";
    start_controller(boat, o.paths, dir, broker.port(), false);
    MqttClient cl;
    if (!open_client(cl, broker.port(), {boat.topic})) {
        die("cannot connect to the broker");
    }
    const int64_t first = first_report(cl, boat.topic, Millis(20000));
    if (first == 0) {
        die("the controller sent no report");
    }
    wait_commands_taken(first);

    Process console;
    start_child(console,
                {.program = o.console,
                 .args = {"--port", "0"},
                 .env = make_env(broker.port(),
                                 {{"BOAT_DEVICE_TOPIC", boat.topic},
                                  {"BOAT_CONSOLE_CLIENT_ID", "boat-bench-console"},
                                  // No tiles: the map draws its grid, as on a boat offline.
                                  {"BOAT_CONSOLE_TILE_URL", "http://127.0.0.1:9/{z}/{x}/{y}.png"}}),
                 .mode = ProcessOptions::Mode::pipes},
                "cannot start boat-console");
    const std::string url = console_url(console);
    if (url.empty()) {
        die("boat-console does not listen: " + console.output() + console.error_output());
    }
    progress(fmt("boat-console at %s; %d presses of STOP", url.c_str(), o.presses));

    Process browser;
    start_child(browser,
                {.program = o.node,
                 .args = {std::string(BOAT_BENCH_DIR) + "/console_stop.mjs"},
                 .env = {{"CONSOLE_URL", url},
                         {"CHROMIUM", o.chromium},
                         {"PRESSES", std::to_string(o.presses)}},
                 .mode = ProcessOptions::Mode::pipes},
                "cannot start node");
    const ExitStatus status = browser.wait_exit(Millis(30000 + 5000 * o.presses));
    forget_child(browser.pid());
    const std::string out = browser.output() + browser.error_output();
    if (status != ExitStatus::exited(0)) {
        die("the browser's presses failed (" + describe(status) + "):\n" + out);
    }
    figure_stop_shown(read_presses(out), o.presses);

    stop_child(console);
    stop_controller(boat);
    forget_child(broker.pid());
    broker.stop(Millis(5000));
    if (o.keep) {
        write_text_file(dir.file("broker.log"), broker.log());
        dir.keep();
    }
    const double seconds = static_cast<double>(now_ns() - begin) / kNsPerSec;
    const double load1 = load_average();
    printf("\n%s\n%.0f s, load average %.2f before and %.2f after.\n", markdown_table().c_str(),
           seconds, load0, load1);
    if (!write_text_file(o.out_path, json_text(usable_cores(), seconds, load0, load1))) {
        fprintf(stderr, "boat-bench-console: cannot write %s: %s\n", o.out_path.c_str(),
                errno_text(errno).c_str());
        return 1;
    }
    printf("JSON written to %s\n", o.out_path.c_str());
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    if (std::optional<int> status = parse_options(argc, argv, o)) {
        return *status;
    }
    return run(o);
}
