// boat-console in a real browser: Debian's chromium, driven by playwright-core
// (tests/browser), against a real mosquitto, the controller on the simulated
// board and boat-sim. The browser script does what an operator does and checks
// what the page shows; this test then reads the board's trace against the
// moments the script marked.
#include "support/support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kLeftPwmPin = 21;
constexpr int kRightPwmPin = 2;
constexpr int64_t kMs = 1000000;
constexpr const char *kDeviceTopic = "marvoskelta/02";
// What the issue allows: letting go stops the motors within 300 ms; a page that
// freezes or closes within 300 ms plus the keepers' 200 ms.
constexpr int64_t kLetGoNs = 300 * kMs;
constexpr int64_t kLostPageNs = 500 * kMs;

int64_t monotonic_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The first executable called name on PATH; empty when there is none.
std::string on_path(const std::string &name) {
    const char *path = getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

// Duty on a PWM pin as a list of (time, value) changes.
std::vector<TraceLine> pwm(const std::vector<TraceLine> &trace, int pin) {
    return trace_lines(trace, pin, "pwm");
}

// The first change of pin's duty at or after from with the given test.
const TraceLine *first_after(const std::vector<TraceLine> &lines, int64_t from,
                             bool (*test)(int64_t)) {
    for (const TraceLine &l : lines) {
        if (l.ns >= from && test(l.value)) {
            return &l;
        }
    }
    return nullptr;
}

bool running(int64_t v) {
    return v > 0;
}
bool stopped(int64_t v) {
    return v == 0;
}

// The duty a pin carried at time at (0 before any change).
int64_t duty_at(const std::vector<TraceLine> &lines, int64_t at) {
    int64_t v = 0;
    for (const TraceLine &l : lines) {
        if (l.ns > at) {
            break;
        }
        v = l.value;
    }
    return v;
}

const std::string kBrowserDir = BOAT_BROWSER_TEST_DIR;

// node and the browser; false when one of them or playwright-core is missing.
bool browser_tools(std::string &node, std::string &chromium) {
    node = on_path("node");
    const char *chromiumSetting = getenv("BOAT_CHROMIUM");
    chromium = chromiumSetting != nullptr ? chromiumSetting : on_path("chromium");
    struct stat st;
    return !node.empty() && !chromium.empty() &&
           stat((kBrowserDir + "/node_modules/playwright-core").c_str(), &st) == 0;
}

// The address boat-console prints once it listens; empty when it does not.
std::string console_url(Process &console) {
    if (!console.wait_output("/\n")) {
        return "";
    }
    std::smatch found;
    const std::string banner = console.output();
    if (!std::regex_search(banner, found,
                           std::regex("serving (https?://127\\.0\\.0\\.1:[0-9]+/)"))) {
        return "";
    }
    return found[1].str();
}

// The boat as the browser tests drive it: a broker, boat-sim (the receiver's
// link and the board's trace) and the controller on the simulated board.
struct TestBoat {
    TempDir dir;
    Broker broker;
    Process sim;
    Process controller;
    std::string trace;
    int64_t readyNs = 0; // CLOCK_MONOTONIC from which the controller obeys
};

// Starts boat; empty, or what did not start. The controller drops commands for
// its first 4 s: this waits until it obeys one that changes nothing.
std::string start_boat(TestBoat &boat) {
    if (!boat.broker.start()) {
        return boat.broker.error();
    }
    boat.trace = boat.dir.file("board.trace");
    const std::string gnss = boat.dir.file("gnss");
    if (!boat.sim.start({.program = kSimPath, .args = {"--link", gnss, "--trace", boat.trace}}) ||
        !boat.sim.wait_output("boat-sim: " + gnss)) {
        return "boat-sim: " + boat.sim.error() + boat.sim.output();
    }
    if (!boat.controller.start(
            {.env = make_env(boat.broker.port(),
                             {{"BOAT_SIM_TRACE", boat.trace}, {"BOAT_SERIAL_DEVICE", gnss}})})) {
        return boat.controller.error();
    }
    MqttClient probe;
    if (!probe.connect(boat.broker.port())) {
        return "no connection to the broker";
    }
    for (int i = 0; i < 75; i++) {
        if (!probe.publish(kDeviceTopic,
                           R"({"head":{"message_type":3},"body":{"p_ctrl_req":{"data":[]}}})")) {
            return "cannot publish";
        }
        if (boat.controller.wait_output("message_type: 3", Millis(200))) {
            boat.readyNs = monotonic_ns();
            return "";
        }
    }
    return "the controller obeys no command: " + boat.controller.output();
}

// A boat-console on the boat's broker with extra settings; its address, or empty.
// Nothing serves tiles there: the map draws its grid under tiles that never
// come, as on a boat without internet.
std::string start_console(Process &console, const TestBoat &boat, const Env &extra = {}) {
    Env env = {{"BOAT_CONSOLE_TILE_URL", "http://127.0.0.1:9/{z}/{x}/{y}.png"}};
    env.insert(env.end(), extra.begin(), extra.end());
    if (!console.start({.program = BOAT_CONSOLE_PATH,
                        .args = {"--port", "0"},
                        .env = make_env(boat.broker.port(), env)})) {
        return "";
    }
    return console_url(console);
}

// The marks a browser script printed: MARK <name> <CLOCK_MONOTONIC ns>.
std::map<std::string, int64_t> marks_of(const std::string &out) {
    std::map<std::string, int64_t> marks;
    std::regex markLine("MARK ([a-z0-9-]+) ([0-9]+)");
    for (std::sregex_iterator it(out.begin(), out.end(), markLine), end; it != end; ++it) {
        marks[(*it)[1].str()] = std::stoll((*it)[2].str());
    }
    return marks;
}

TEST(BoatConsoleBrowser, DrivesTheVirtualBoatAndStopsItWhenThePageGoes) {
    std::string node;
    std::string chromium;
    const std::string browserDir = kBrowserDir;
    if (!broker_available() || *kSimPath == '\0') {
        GTEST_SKIP() << "mosquitto or boat-sim is missing";
    }
    if (!browser_tools(node, chromium)) {
        GTEST_SKIP() << "needs node, chromium and playwright-core (./scripts/test installs them)";
    }

    TestBoat boat;
    ASSERT_EQ(start_boat(boat), "");
    const std::string &trace = boat.trace;
    const int64_t controllerReady = boat.readyNs;

    Process console;
    const std::string url = start_console(console, boat);
    ASSERT_NE(url, "") << console.error() << console.output();

    const std::string screenshot = std::string(BOAT_ARTEFACT_DIR) + "/boat-console.png";
    Process browser;
    ASSERT_TRUE(browser.start({.program = node,
                               .args = {browserDir + "/console_drive.mjs"},
                               .env = {{"CONSOLE_URL", url},
                                       {"CHROMIUM", chromium},
                                       {"SCREENSHOT", screenshot},
                                       {"CONTROLLER_READY_NS", std::to_string(controllerReady)},
                                       {"CONSOLE_PID", std::to_string(console.pid())},
                                       {"NODE_PATH", browserDir + "/node_modules"}},
                               .mode = ProcessOptions::Mode::pipes}))
        << browser.error();
    ExitStatus status = browser.wait_exit(Millis(120000));
    const std::string out = browser.output();
    ASSERT_EQ(status, ExitStatus::exited(0)) << out << browser.error_output();
    ASSERT_NE(out.find("browser checks passed"), std::string::npos) << out;

    std::map<std::string, int64_t> marks = marks_of(out);
    for (const char *name :
         {"hold",   "release",       "second-tried",  "first-let-go", "close",
          "freeze", "frozen",        "hide",          "touch",        "touch-release",
          "pin21",  "keys-hold",     "keys-release",  "stop-other",   "stop-held",
          "unhold", "space",         "shift",         "shift-done",   "grant",
          "handed", "shore-release", "console-freeze"}) {
        ASSERT_TRUE(marks.count(name)) << name << " missing from:\n" << out;
    }
    // Let the keepers finish the last window before reading the trace.
    usleep(400000);
    const std::vector<TraceLine> lines = read_trace(trace);
    if (getenv("BOAT_TEST_DUMP") != nullptr) {
        for (const TraceLine &l : lines) {
            printf("%lld pin=%d %s=%lld\n", (long long)l.ns, l.pin, l.kind.c_str(),
                   (long long)l.value);
        }
        printf("%s\n", out.c_str());
    }

    for (int pin : {kLeftPwmPin, kRightPwmPin}) {
        SCOPED_TRACE("PWM pin " + std::to_string(pin));
        const std::vector<TraceLine> duty = pwm(lines, pin);

        // Held for 1 s: a duty for about 1 s, then 0 within 300 ms of letting go.
        const TraceLine *on = first_after(duty, marks["hold"], running);
        ASSERT_NE(on, nullptr);
        EXPECT_LT(on->ns - marks["hold"], 300 * kMs);
        EXPECT_EQ(on->value, 60 * 9) << "the page's default speed, 60, times 9";
        const TraceLine *off = first_after(duty, on->ns, stopped);
        ASSERT_NE(off, nullptr);
        EXPECT_LT(off->ns - marks["release"], kLetGoNs);
        EXPECT_GT(off->ns - on->ns, 800 * kMs);
        EXPECT_LT(off->ns - on->ns, 1400 * kMs);

        // Closing the tab while holding.
        EXPECT_GT(duty_at(duty, marks["close"] - 1), 0) << "the doomed page was driving";
        const TraceLine *closed = first_after(duty, marks["close"], stopped);
        ASSERT_NE(closed, nullptr);
        EXPECT_LT(closed->ns - marks["close"], kLostPageNs);

        // Freezing the page's JavaScript while holding.
        EXPECT_GT(duty_at(duty, marks["freeze"] - 1), 0) << "the frozen page was driving";
        const TraceLine *frozen = first_after(duty, marks["freeze"], stopped);
        ASSERT_NE(frozen, nullptr);
        EXPECT_LT(frozen->ns - marks["freeze"], kLostPageNs);
        // And nothing moves while it stays frozen.
        EXPECT_EQ(duty_at(duty, marks["frozen"] + 900 * kMs), 0);

        // Hiding the tab while holding.
        EXPECT_GT(duty_at(duty, marks["hide"] - 1), 0) << "the hidden page was driving";
        const TraceLine *hidden = first_after(duty, marks["hide"], stopped);
        ASSERT_NE(hidden, nullptr);
        EXPECT_LT(hidden->ns - marks["hide"], kLetGoNs);
        EXPECT_EQ(duty_at(duty, marks["hide"] + kLetGoNs + 400 * kMs), 0)
            << "the pointer still held on a hidden page drives nothing";

        // STOP on another page while the first drives: stopped at once, and
        // the first page's pointer, still down, does not start it again; nothing
        // does until the hold is released on purpose.
        EXPECT_GT(duty_at(duty, marks["stop-other"] - 1), 0) << "the first page was driving";
        const TraceLine *stoppedByOther = first_after(duty, marks["stop-other"], stopped);
        ASSERT_NE(stoppedByOther, nullptr);
        EXPECT_LT(stoppedByOther->ns - marks["stop-other"], kLetGoNs);
        const TraceLine *restarted = first_after(duty, stoppedByOther->ns, running);
        ASSERT_NE(restarted, nullptr) << "the new press drove";
        EXPECT_GT(restarted->ns, marks["stop-held"]) << "driven again while still pressed";
        EXPECT_GT(restarted->ns, marks["unhold"]) << "driven again while the boat was held";
        // Space on the driving page.
        const TraceLine *spaced = first_after(duty, marks["space"], stopped);
        ASSERT_NE(spaced, nullptr);
        EXPECT_LT(spaced->ns - marks["space"], kLetGoNs);

        // w held, then Shift: let go at Shift, and nothing runs until the next test.
        EXPECT_GT(duty_at(duty, marks["shift"] - 1), 0) << "w drove";
        const TraceLine *shifted = first_after(duty, marks["shift"], stopped);
        ASSERT_NE(shifted, nullptr);
        EXPECT_LT(shifted->ns - marks["shift"], kLetGoNs);
        const TraceLine *stuck = first_after(duty, shifted->ns, running);
        if (stuck != nullptr) {
            EXPECT_GT(stuck->ns, marks["shift-done"]) << "a key stuck after Shift";
        }

        // The driver gives the boat: stopped at once, and its own press after
        // that drives nothing; the page it was handed to drives.
        EXPECT_GT(duty_at(duty, marks["grant"] - 1), 0) << "the giver was driving";
        const TraceLine *given = first_after(duty, marks["grant"], stopped);
        ASSERT_NE(given, nullptr);
        EXPECT_LT(given->ns - marks["grant"], kLetGoNs);
        const TraceLine *taken = first_after(duty, given->ns, running);
        ASSERT_NE(taken, nullptr) << "the page handed the boat drove";
        EXPECT_GT(taken->ns, marks["handed"]) << "the giver's press after the hand-off drove";
        EXPECT_GT(duty_at(duty, marks["shore-release"] - 1), 0);

        // A touch on the stick, ahead and to the right: the left motor faster.
        EXPECT_EQ(duty_at(duty, marks["touch-release"] - 1), pin == kLeftPwmPin ? 60 * 9 : 18 * 9);
        const TraceLine *untouched = first_after(duty, marks["touch-release"], stopped);
        ASSERT_NE(untouched, nullptr);
        EXPECT_LT(untouched->ns - marks["touch-release"], kLetGoNs);

        // The arrow keys drive too.
        EXPECT_GT(duty_at(duty, marks["keys-release"] - 1), 0);
        const TraceLine *keysOff = first_after(duty, marks["keys-release"], stopped);
        ASSERT_NE(keysOff, nullptr);
        EXPECT_LT(keysOff->ns - marks["keys-release"], kLetGoNs);
    }

    // While the first page drove forward, the second page's "back" did not
    // reach the boat: the left motor's first direction pin (26) never went high,
    // which is back.
    const std::vector<TraceLine> left1 = trace_lines(lines, 26, "level");
    for (const TraceLine &l : left1) {
        if (l.ns >= marks["hold"] && l.ns <= marks["first-let-go"]) {
            EXPECT_EQ(l.value, 0) << "left motor set to back at " << l.ns;
        }
    }
    // Pin 3 was set high; pin 21 was never written as a level.
    EXPECT_EQ(trace_last(lines, 3, "level"), 1);
    EXPECT_TRUE(trace_lines(lines, kLeftPwmPin, "level").empty());

    std::smatch measured;
    if (std::regex_search(out, measured, std::regex("MEASURE link-lost-ms ([0-9]+)"))) {
        printf("the page showed \"link lost\" %s ms after the console froze\n",
               measured[1].str().c_str());
    }
    for (const char *suffix :
         {"", "-stopped", "-handoff", "-1280x800", "-phone", "-landscape", "-night"}) {
        std::string shot = screenshot;
        shot.insert(shot.size() - 4, suffix);
        struct stat st;
        EXPECT_EQ(stat(shot.c_str(), &st), 0) << shot;
        printf("screenshot: %s\n", shot.c_str());
    }
    ASSERT_TRUE(console.signal(SIGTERM));
    EXPECT_EQ(console.wait_exit(), ExitStatus::exited(0)) << console.output();
}

// console_crew.mjs's case in chromium, with env; how it ended and what it said.
struct CrewRun {
    ExitStatus status;
    std::string out;
};
CrewRun run_crew(const std::string &node, const std::string &chromium, const std::string &crewCase,
                 Env env) {
    env.push_back({"CASE", crewCase});
    env.push_back({"CHROMIUM", chromium});
    env.push_back({"NODE_PATH", kBrowserDir + "/node_modules"});
    Process browser;
    if (!browser.start({.program = node,
                        .args = {kBrowserDir + "/console_crew.mjs"},
                        .env = env,
                        .mode = ProcessOptions::Mode::pipes})) {
        return {ExitStatus{}, browser.error()};
    }
    ExitStatus status = browser.wait_exit(Millis(120000));
    return {status, browser.output() + browser.error_output()};
}

// Whether a direction pin was set to level between from and until.
bool level_between(const std::vector<TraceLine> &lines, int pin, int64_t level, int64_t from,
                   int64_t until) {
    for (const TraceLine &l : trace_lines(lines, pin, "level")) {
        if (l.ns >= from && l.ns <= until && l.value == level) {
            return true;
        }
    }
    return false;
}

// Each motor's first direction pin and its level astern: the sides are wired
// with opposite polarity.
struct AsternPin {
    int pin;
    int64_t astern;
};
constexpr AsternPin kAsternPins[] = {{26, 1}, {5, 0}};

TEST(BoatConsoleBrowser, AStopHoldsWhateverAnOnlookerOrARoguePageDoes) {
    std::string node;
    std::string chromium;
    if (!broker_available() || *kSimPath == '\0') {
        GTEST_SKIP() << "mosquitto or boat-sim is missing";
    }
    if (!browser_tools(node, chromium)) {
        GTEST_SKIP() << "needs node, chromium and playwright-core (./scripts/test installs them)";
    }
    TestBoat boat;
    ASSERT_EQ(start_boat(boat), "");
    Process console;
    const std::string url = start_console(console, boat);
    ASSERT_NE(url, "") << console.error() << console.output();

    const CrewRun run = run_crew(node, chromium, "hold", {{"CONSOLE_URL", url}});
    ASSERT_EQ(run.status, ExitStatus::exited(0)) << run.out;
    ASSERT_NE(run.out.find("crew checks passed"), std::string::npos) << run.out;
    std::map<std::string, int64_t> marks = marks_of(run.out);
    for (const char *name :
         {"onlooker-stop", "onlooker-drive", "unhold-onlooker", "rogue-first-stop", "rogue-end"}) {
        ASSERT_TRUE(marks.count(name)) << name << " missing from:\n" << run.out;
    }
    usleep(400000);
    const std::vector<TraceLine> lines = read_trace(boat.trace);
    for (int pin : {kLeftPwmPin, kRightPwmPin}) {
        SCOPED_TRACE("PWM pin " + std::to_string(pin));
        const std::vector<TraceLine> duty = pwm(lines, pin);

        // The onlooker's STOP stops the driver at once, and neither its own
        // drive 5 ms later nor the driver's stick still held moves the boat
        // until the hold is released on purpose.
        EXPECT_GT(duty_at(duty, marks["onlooker-stop"] - 1), 0) << "Deck drove";
        const TraceLine *held = first_after(duty, marks["onlooker-stop"], stopped);
        ASSERT_NE(held, nullptr);
        EXPECT_LT(held->ns - marks["onlooker-stop"], kLetGoNs);
        const TraceLine *again = first_after(duty, held->ns, running);
        ASSERT_NE(again, nullptr) << "the rogue page drove after the release";
        EXPECT_GT(again->ns, marks["unhold-onlooker"]) << "driven while held";

        // The rogue page drives again on every STOP: once held, nothing it does counts.
        EXPECT_GT(duty_at(duty, marks["rogue-first-stop"] - 1), 0) << "the rogue page drove";
        const TraceLine *heldAgain = first_after(duty, marks["rogue-first-stop"], stopped);
        ASSERT_NE(heldAgain, nullptr);
        EXPECT_LT(heldAgain->ns - marks["rogue-first-stop"], kLetGoNs);
        const TraceLine *rogue = first_after(duty, heldAgain->ns, running);
        if (rogue != nullptr) {
            EXPECT_GT(rogue->ns, marks["rogue-end"]) << "the rogue page drove a held boat";
        }
    }
    // The onlooker pressed back: no motor was ever turned astern.
    for (const AsternPin &a : kAsternPins) {
        EXPECT_FALSE(
            level_between(lines, a.pin, a.astern, marks["onlooker-stop"], marks["unhold-onlooker"]))
            << "pin " << a.pin << " set astern while held";
    }
    ASSERT_TRUE(console.signal(SIGTERM));
    EXPECT_EQ(console.wait_exit(), ExitStatus::exited(0)) << console.output();
}

TEST(BoatConsoleBrowser, TwoConsolesOnOneBoatOneDrives) {
    std::string node;
    std::string chromium;
    if (!broker_available() || *kSimPath == '\0') {
        GTEST_SKIP() << "mosquitto or boat-sim is missing";
    }
    if (!browser_tools(node, chromium)) {
        GTEST_SKIP() << "needs node, chromium and playwright-core (./scripts/test installs them)";
    }
    TestBoat boat;
    ASSERT_EQ(start_boat(boat), "");
    Process laptop;
    const std::string laptopUrl =
        start_console(laptop, boat, {{"BOAT_CONSOLE_CLIENT_ID", "console-laptop"}});
    ASSERT_NE(laptopUrl, "") << laptop.error() << laptop.output();
    Process phone;
    const std::string phoneUrl =
        start_console(phone, boat, {{"BOAT_CONSOLE_CLIENT_ID", "console-phone"}});
    ASSERT_NE(phoneUrl, "") << phone.error() << phone.output();

    const CrewRun run = run_crew(node, chromium, "consoles",
                                 {{"CONSOLE_URL", laptopUrl},
                                  {"CONSOLE2_URL", phoneUrl},
                                  {"CONSOLE_ID", "console-laptop"},
                                  {"CONSOLE2_ID", "console-phone"}});
    ASSERT_EQ(run.status, ExitStatus::exited(0)) << run.out;
    ASSERT_NE(run.out.find("crew checks passed"), std::string::npos) << run.out;
    std::map<std::string, int64_t> marks = marks_of(run.out);
    for (const char *name :
         {"other-console-presses", "other-console-lets-go", "other-console-stop", "unhold-consoles",
          "other-console-drives", "other-console-lets-go-again"}) {
        ASSERT_TRUE(marks.count(name)) << name << " missing from:\n" << run.out;
    }
    usleep(400000);
    const std::vector<TraceLine> lines = read_trace(boat.trace);
    for (int pin : {kLeftPwmPin, kRightPwmPin}) {
        SCOPED_TRACE("PWM pin " + std::to_string(pin));
        const std::vector<TraceLine> duty = pwm(lines, pin);
        // The first console drove on, untouched by the second's press.
        EXPECT_GT(duty_at(duty, marks["other-console-presses"]), 0) << "the laptop drove";
        const TraceLine *cut = first_after(duty, marks["other-console-presses"], stopped);
        ASSERT_NE(cut, nullptr);
        EXPECT_GT(cut->ns, marks["other-console-lets-go"])
            << "the second console's press cut the drive";
        // STOP on the second console holds the boat for the first too.
        const TraceLine *held = first_after(duty, marks["other-console-stop"], stopped);
        ASSERT_NE(held, nullptr);
        EXPECT_LT(held->ns - marks["other-console-stop"], kLetGoNs);
        const TraceLine *again = first_after(duty, held->ns, running);
        ASSERT_NE(again, nullptr) << "the phone drove after the release";
        EXPECT_GT(again->ns, marks["unhold-consoles"]) << "driven while held";
        EXPECT_GT(duty_at(duty, marks["other-console-lets-go-again"] - 1), 0) << "the phone drove";
    }
    for (const AsternPin &a : kAsternPins) {
        SCOPED_TRACE("direction pin " + std::to_string(a.pin));
        // While the laptop drove ahead, the phone's back never reached the pins.
        EXPECT_FALSE(level_between(lines, a.pin, a.astern, marks["other-console-presses"],
                                   marks["other-console-stop"]));
        // Once the phone drove astern, the laptop's ahead never did.
        int64_t asternNs = -1;
        for (const TraceLine &l : trace_lines(lines, a.pin, "level")) {
            if (l.ns >= marks["other-console-drives"] && l.value == a.astern) {
                asternNs = l.ns;
                break;
            }
        }
        ASSERT_GE(asternNs, 0) << "the phone drove astern";
        EXPECT_FALSE(level_between(lines, a.pin, 1 - a.astern, asternNs,
                                   marks["other-console-lets-go-again"]))
            << "the laptop turned the motor ahead while the phone drove";
    }
    for (Process *console : {&laptop, &phone}) {
        ASSERT_TRUE(console->signal(SIGTERM));
        EXPECT_EQ(console->wait_exit(), ExitStatus::exited(0)) << console->output();
    }
}

TEST(BoatConsoleBrowser, BoatAtZeroOnlyOnceTheBoatSaysSo) {
    std::string node;
    std::string chromium;
    if (!broker_available() || *kSimPath == '\0') {
        GTEST_SKIP() << "mosquitto or boat-sim is missing";
    }
    if (!browser_tools(node, chromium)) {
        GTEST_SKIP() << "needs node, chromium and playwright-core (./scripts/test installs them)";
    }
    TestBoat boat;
    ASSERT_EQ(start_boat(boat), "");
    Process console;
    const std::string url = start_console(console, boat);
    ASSERT_NE(url, "") << console.error() << console.output();

    const CrewRun run =
        run_crew(node, chromium, "frozen",
                 {{"CONSOLE_URL", url}, {"CONTROLLER_PID", std::to_string(boat.controller.pid())}});
    // Never left frozen, whatever the script did.
    boat.controller.signal(SIGCONT);
    ASSERT_EQ(run.status, ExitStatus::exited(0)) << run.out;
    ASSERT_NE(run.out.find("crew checks passed"), std::string::npos) << run.out;
    std::map<std::string, int64_t> marks = marks_of(run.out);
    ASSERT_TRUE(marks.count("controller-thaw")) << run.out;
    usleep(400000);
    const std::vector<TraceLine> lines = read_trace(boat.trace);
    for (int pin : {kLeftPwmPin, kRightPwmPin}) {
        SCOPED_TRACE("PWM pin " + std::to_string(pin));
        const std::vector<TraceLine> duty = pwm(lines, pin);
        // Thawed, the boat obeys the STOP that waited for it, and holds.
        const TraceLine *held = first_after(duty, marks["controller-thaw"], stopped);
        ASSERT_NE(held, nullptr);
        EXPECT_LT(held->ns - marks["controller-thaw"], kLetGoNs);
        EXPECT_EQ(first_after(duty, held->ns, running), nullptr);
    }
    ASSERT_TRUE(console.signal(SIGTERM));
    EXPECT_EQ(console.wait_exit(), ExitStatus::exited(0)) << console.output();
}

TEST(BoatConsoleBrowser, AsksForItsPasswordOverHttps) {
    std::string node;
    std::string chromium;
    if (!broker_available()) {
        GTEST_SKIP() << "mosquitto is missing";
    }
    if (!browser_tools(node, chromium) || on_path("openssl").empty()) {
        GTEST_SKIP() << "needs node, chromium, playwright-core and openssl";
    }
    TempDir dir;
    Process openssl;
    ASSERT_TRUE(openssl.start(
        {.program = on_path("openssl"),
         .args = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                  "/CN=127.0.0.1", "-keyout", dir.file("key.pem"), "-out", dir.file("cert.pem")},
         .mode = ProcessOptions::Mode::pipes}));
    ASSERT_EQ(openssl.wait_exit(), ExitStatus::exited(0)) << openssl.error_output();
    const std::string password = "tide 7 harbour";
    ASSERT_TRUE(write_text_file(dir.file("password"), password + "\n"));

    Broker broker;
    ASSERT_TRUE(broker.start()) << broker.error();
    MqttClient listener;
    ASSERT_TRUE(listener.connect(broker.port()));
    ASSERT_TRUE(listener.subscribe(kDeviceTopic));
    Process console;
    ASSERT_TRUE(
        console.start({.program = BOAT_CONSOLE_PATH,
                       .args = {"--port", "0", "--password-file", dir.file("password"), "--cert",
                                dir.file("cert.pem"), "--key", dir.file("key.pem")},
                       .env = make_env(broker.port())}))
        << console.error();
    const std::string url = console_url(console);
    ASSERT_EQ(url.rfind("https://", 0), 0u) << console.output();
    EXPECT_EQ(console.output().find(password), std::string::npos) << "the password is not shown";

    Process browser;
    ASSERT_TRUE(browser.start({.program = node,
                               .args = {kBrowserDir + "/console_login.mjs"},
                               .env = {{"CONSOLE_URL", url},
                                       {"CHROMIUM", chromium},
                                       {"PASSWORD", password},
                                       {"NODE_PATH", kBrowserDir + "/node_modules"}},
                               .mode = ProcessOptions::Mode::pipes}))
        << browser.error();
    ASSERT_EQ(browser.wait_exit(Millis(60000)), ExitStatus::exited(0))
        << browser.output() << browser.error_output();
    EXPECT_NE(browser.output().find("login checks passed"), std::string::npos) << browser.output();
    // Only the logged-in page's request reached the boat.
    ASSERT_TRUE(listener.wait_count(1));
    usleep(300000);
    std::vector<std::string> payloads;
    for (const MqttMessage &m : listener.messages()) {
        payloads.push_back(without_stamp(m.payload));
    }
    EXPECT_EQ(payloads, std::vector<std::string>{R"({"head":{"message_type":5},"body":{}})"});
    ASSERT_TRUE(console.signal(SIGTERM));
    EXPECT_EQ(console.wait_exit(), ExitStatus::exited(0)) << console.output();
}

} // namespace
