// boat-operator: the operator's side of the boat's MQTT link, from a shell.
//
// It sends drive, pin, report and silence commands on the device topic and
// shows the controller's status reports. Broker settings are the controller's
// own (BOAT_BROKER_*, BOAT_DEVICE_TOPIC), read by the same rows (broker_settings.h), so
// one environment serves both; only the client identifier differs, because
// two clients with one identifier make the broker throw the older one off.
//
// Threads: the main thread parses, sends and waits; the library's loop thread
// (a thread of the link's own, link_Run, through the brokers of the list) does all network I/O
// and runs the callbacks. SIGINT, SIGTERM and the wake signal are blocked in both and taken by the
// main thread with sigtimedwait, so every wait ends at once on Ctrl-C or when a callback has
// something for it.
#include "boat.h"
#include "broker_settings.h"
#include "client.h"
#include "clock.h"
#include "errno_text.h"
#include "number.h"
#include "options.h"
#include "settings_table.h"
#include "wire.h"

#include <atomic>
#include <cerrno>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mosquitto.h>
#include <pthread.h>
#include <signal.h>
#include <string>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#ifndef BOAT_VERSION
#define BOAT_VERSION "unknown"
#endif

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

// A quarter of the controller's 200 ms dead-man window: a command lost on the
// way, or two, still leaves the motor running.
constexpr int64_t kDrivePeriodNs = 50000000;
constexpr int64_t kConnectTimeoutNs = 5000000000;
constexpr int kWakeSignal = SIGUSR1;

enum Command { kDrive, kPin, kReport, kSilence, kWatch };

struct Options {
    Command command = kDrive;
    int left = 0;
    int right = 0;
    int64_t driveNs = 1000000000;
    int pin = 0;
    int pinLevel = 0;
    bool wait = true;
    int64_t reportTimeoutNs = 5000000000;
    bool raw = false;
    long count = 0; // 0: until Ctrl-C
    bool verbose = false;
};

// Written by the loop thread's callbacks, read by the main thread after a wake.
std::atomic<bool> gConnackSeen{false};
std::atomic<int> gConnackCode{0};
std::atomic<bool> gSubscribed{false};
std::atomic<bool> gConnected{false};
std::atomic<bool> gEverConnected{false};
std::atomic<int> gLostCode{0}; // the on_disconnect code while not connected, 0 otherwise
std::atomic<long> gReportsShown{0};
std::atomic<int64_t> gLastReportNs{0}; // CLOCK_MONOTONIC of the last report shown
std::atomic<bool> gOutputBroken{false};

// The link's own thread (see start_link): whether it is in the
// library's loop, and how it ended, with the reason read on that thread.
std::atomic<bool> gLinkLooping{false};
std::atomic<bool> gLinkEnded{false};
std::string gLinkError; // written before gLinkEnded

// Read by the callbacks; set before the loop thread starts.
pthread_t gMainThread;
bool gWantReports = false;
bool gRaw = false;
long gReportLimit = 0; // reports to print, 0: no limit

void wake_main() {
    pthread_kill(gMainThread, kWakeSignal);
}

// "12:34:56.789", local time.
std::string clock_text() {
    int64_t ns = now_ns(CLOCK_REALTIME);
    time_t secs = static_cast<time_t>(ns / kNsPerSec);
    struct tm local;
    localtime_r(&secs, &local);
    char text[32];
    snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
             static_cast<int>(ns / kNsPerMs % 1000));
    return text;
}

// ---- Settings and arguments (main thread, before any other) ------------------

// Never BOAT_CLIENT_ID: that one is the controller's.
bool store_client_id(const std::string &name, const std::string &value, std::string &error) {
    if (!broker_Set("BOAT_CLIENT_ID", value, error)) {
        error = name + error.substr(error.find(':'));
        return false;
    }
    return true;
}

// The broker's rows, in the operator's words.
const SettingRow kSettings[] = {
    broker_Row("BOAT_BROKER_HOST"),
    broker_Row("BOAT_BROKER_PORT", "broker port (default 1883)"),
    broker_Row("BOAT_BROKER_USER", "broker user name (default: none)"),
    broker_Row("BOAT_BROKER_PASSWORD_FILE", "file holding the broker password"),
    broker_Row("BOAT_BROKER_PASSWORD", "the password, when no file is given"),
    broker_Row("BOAT_BROKER_CA_FILE"),
    broker_Row("BOAT_BROKER_CA_DIR"),
    broker_Row("BOAT_BROKER_CERT_FILE"),
    broker_Row("BOAT_BROKER_KEY_FILE"),
    broker_Row("BOAT_BROKER_KEY_PASSWORD_FILE"),
    broker_Row("BOAT_DEVICE_TOPIC", "the boat's topic (default marvoskelta/02)"),
    broker_Row("BOAT_REPORT_TOPIC", "the boat's report topic, which watch and report follow "
                                    "(default the device topic)"),
    broker_Row("BOAT_KEEPALIVE"),
    {"BOAT_OPERATOR_CLIENT_ID", "--client-id", "ID", "client identifier (default operator-PID)",
     store_client_id},
    wire_PathsRow("2: each drive command over a second session too, ID/2 (default 1)"),
};

// The order in which the environment is read: the password file first, as the controller's.
const char *const kReadOrder[] = {"BOAT_BROKER_PASSWORD_FILE",
                                  "BOAT_BROKER_HOST",
                                  "BOAT_BROKER_PORT",
                                  "BOAT_BROKER_USER",
                                  "BOAT_BROKER_PASSWORD",
                                  "BOAT_BROKER_CA_FILE",
                                  "BOAT_BROKER_CA_DIR",
                                  "BOAT_BROKER_CERT_FILE",
                                  "BOAT_BROKER_KEY_FILE",
                                  "BOAT_BROKER_KEY_PASSWORD_FILE",
                                  "BOAT_DEVICE_TOPIC",
                                  "BOAT_REPORT_TOPIC",
                                  "BOAT_KEEPALIVE",
                                  "BOAT_OPERATOR_CLIENT_ID",
                                  "BOAT_COMMAND_PATHS"};

// Where the settings' help starts in --help.
constexpr int kHelpColumn = 46;

void print_help() {
    printf("Usage: boat-operator [OPTION]... COMMAND [ARG]...\n"
           "Sends commands to a boat's controller over its MQTT broker and shows its reports.\n"
           "\n"
           "Commands:\n"
           "  drive LEFT RIGHT [--for SECONDS]\n"
           "      run the motors at duty values -%d..%d (negative: backwards), repeating the\n"
           "      command every 50 ms for SECONDS (default 1, decimals allowed), then a stop\n"
           "      command; Ctrl-C sends the stop at once\n"
           "  pin PIN 0|1\n"
           "      drive a pin of the board low or high\n"
           "  report [--no-wait] [--timeout SECONDS] [--raw]\n"
           "      ask for a status report now and print it (waits up to 5 s by default)\n"
           "  silence\n"
           "      stop the periodic status reports, until the controller reconnects or has\n"
           "      heard no command for about 30 s\n"
           "  watch [--count N] [--raw]\n"
           "      print each status report as it arrives, until Ctrl-C or N reports\n"
           "\n"
           "Options:\n"
           "  --raw        print reports as the JSON received\n"
           "  --verbose    print each command sent, on standard error\n"
           "  --help       show this help and exit\n"
           "  --version    show the version and exit\n"
           "\n"
           "Settings come from the environment, as for boat-controller; a flag overrides its "
           "variable:\n",
           kMaxDuty, kMaxDuty);
    settings_PrintHelp(kSettings, kHelpColumn);
    printf("The password is never taken from the command line.\n"
           "\n"
           "Exit status: 0 done, 1 broker or report failure, 2 bad usage, 130 interrupted\n"
           "(Ctrl-C ends a watch with 0).\n");
}

int usage_error(const std::string &message) {
    fprintf(stderr, "boat-operator: %s (see --help)\n", message.c_str());
    return kExitUsage;
}

int settings_error(const std::string &message) {
    fprintf(stderr, "boat-operator: %s\n", message.c_str());
    return kExitUsage;
}

// Seconds as a decimal number, more than 0 and at most a day.
bool parse_seconds(const std::string &text, int64_t &ns) {
    if (text.empty()) {
        return false;
    }
    errno = 0;
    char *end = nullptr;
    double value = strtod(text.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(value) || value <= 0 || value > 86400) {
        return false;
    }
    ns = static_cast<int64_t>(std::llround(value * 1e9));
    return ns > 0;
}

// A leading minus followed by a digit or a point is a negative drive value, not an option.
bool is_number_arg(const char *arg) {
    return arg[0] == '-' && (isdigit(static_cast<unsigned char>(arg[1])) || arg[1] == '.');
}

// The options getopt_long reads: the command's, then one per settings row.
enum OptionCode {
    kOptFor = 256,
    kOptCount,
    kOptTimeout,
    kOptRaw,
    kOptNoWait,
    kOptVersion,
    kOptSetting
};
constexpr size_t kSettingCount = sizeof kSettings / sizeof kSettings[0];

struct OptionTable {
    struct option options[8 + kSettingCount];
};

OptionTable option_table() {
    OptionTable t = {{
        {"help", no_argument, nullptr, 'h'},
        {"verbose", no_argument, nullptr, 'v'},
        {"version", no_argument, nullptr, kOptVersion},
        {"raw", no_argument, nullptr, kOptRaw},
        {"no-wait", no_argument, nullptr, kOptNoWait},
        {"for", required_argument, nullptr, kOptFor},
        {"count", required_argument, nullptr, kOptCount},
        {"timeout", required_argument, nullptr, kOptTimeout},
    }};
    size_t n = 8;
    for (size_t i = 0; i < kSettingCount; i++) {
        if (kSettings[i].flag != nullptr) {
            t.options[n++] = {kSettings[i].flag + 2, required_argument, nullptr,
                              kOptSetting + static_cast<int>(i)};
        }
    }
    t.options[n] = {nullptr, 0, nullptr, 0};
    return t;
}

// The value of a command option, into opts; -1 to go on, else the exit status.
int take_value(int code, const std::string &value, Options &opts) {
    long count = 0;
    switch (code) {
    case kOptFor:
        if (!parse_seconds(value, opts.driveNs)) {
            return usage_error("--for: '" + value + "' is not a number of seconds above 0");
        }
        break;
    case kOptTimeout:
        if (!parse_seconds(value, opts.reportTimeoutNs)) {
            return usage_error("--timeout: '" + value + "' is not a number of seconds above 0");
        }
        break;
    case kOptCount:
        if (!number_Parse(value, 1L, LONG_MAX, count)) {
            return usage_error("--count: '" + value + "' is not a whole number above 0");
        }
        opts.count = count;
        break;
    default:
        break;
    }
    return -1;
}

// The options in the order given, the words (the command and its arguments)
// into words and the command options given into seen. -1 to go on, else the
// exit status.
int parse_options(int argc, char **argv, Options &opts, std::vector<std::string> &words,
                  std::vector<std::string> &seen) {
    OptionTable table = option_table();
    opterr = 0;
    optind = 1;
    // "-": no reordering, and a word stops nothing; ":": a missing value is told apart.
    for (;;) {
        int at = optind;
        if (at < argc && (argv[at][0] != '-' || argv[at][1] == '\0' || is_number_arg(argv[at]))) {
            words.emplace_back(argv[optind++]);
            continue;
        }
        if (at < argc && strcmp(argv[at], "--") != 0) {
            if (settings_PasswordFlag(argv[at])) {
                return settings_error("the password is never taken from the command line; "
                                      "use BOAT_BROKER_PASSWORD_FILE or BOAT_BROKER_PASSWORD");
            }
            if (!options_Whole(argv[at], table.options, "hv")) {
                return usage_error(std::string("unknown option ") + argv[at]);
            }
        }
        // NOLINTNEXTLINE(concurrency-mt-unsafe): the arguments are read before any thread starts.
        int code = getopt_long(argc, argv, "-:hv", table.options, nullptr);
        if (code == -1) {
            break;
        }
        std::string value = optarg != nullptr ? optarg : "";
        switch (code) {
        case 'h':
            print_help();
            return kExitOk;
        case kOptVersion:
            printf("boat-operator %s\n", BOAT_VERSION);
            return kExitOk;
        case 'v':
            opts.verbose = true;
            continue;
        case ':':
            return usage_error(settings_FlagName(argv[at]) + " needs a value");
        case '?':
            return usage_error(std::string("unknown option ") + argv[at]);
        default:
            break;
        }
        if (code >= kOptSetting) {
            std::string error;
            if (!settings_Store(kSettings, kSettings[code - kOptSetting].env, value, error)) {
                return settings_error(error);
            }
            continue;
        }
        seen.push_back(settings_FlagName(argv[at]));
        opts.raw = opts.raw || code == kOptRaw;
        opts.wait = opts.wait && code != kOptNoWait;
        if (int status = take_value(code, value, opts); status >= 0) {
            return status;
        }
    }
    for (int i = optind; i < argc; i++) {
        words.emplace_back(argv[i]);
    }
    return -1;
}

struct CommandInfo {
    const char *name;
    Command command;
    size_t args;
    std::vector<std::string> options;
};

// The command's words into opts. -1 to go on, else the exit status.
int take_arguments(const CommandInfo &info, const std::vector<std::string> &words, Options &opts) {
    opts.command = info.command;
    long value = 0;
    if (info.command == kDrive) {
        for (int side = 0; side < 2; side++) {
            if (!number_Parse(words[1 + side], static_cast<long>(-kMaxDuty),
                              static_cast<long>(kMaxDuty), value)) {
                return usage_error(std::string("drive: ") + (side == 0 ? "LEFT" : "RIGHT") +
                                   " must be a whole number from -111 to 111, got '" +
                                   words[1 + side] + "'");
            }
            (side == 0 ? opts.left : opts.right) = static_cast<int>(value);
        }
    } else if (info.command == kPin) {
        if (!number_Parse(words[1], 0L, static_cast<long>(INT_MAX), value)) {
            return usage_error("pin: PIN must be a pin number from 0 up, got '" + words[1] + "'");
        }
        opts.pin = static_cast<int>(value);
        if (words[2] != "0" && words[2] != "1") {
            return usage_error("pin: the level must be 0 or 1, got '" + words[2] + "'");
        }
        opts.pinLevel = words[2] == "1" ? 1 : 0;
    }
    return -1;
}

// The command and its arguments, and the options given checked against it.
int take_command(const std::vector<std::string> &words, const std::vector<std::string> &seen,
                 Options &opts) {
    if (words.empty()) {
        return usage_error("no command given");
    }
    const CommandInfo kCommands[] = {
        {"drive", kDrive, 2, {"--for"}},
        {"pin", kPin, 2, {}},
        {"report", kReport, 0, {"--no-wait", "--timeout", "--raw"}},
        {"silence", kSilence, 0, {}},
        {"watch", kWatch, 0, {"--count", "--raw"}},
    };
    const CommandInfo *info = nullptr;
    for (const CommandInfo &c : kCommands) {
        if (words[0] == c.name) {
            info = &c;
        }
    }
    if (info == nullptr) {
        return usage_error("unknown command '" + words[0] + "'");
    }
    std::string name = info->name;
    if (words.size() - 1 != info->args) {
        return usage_error(name + " takes " + std::to_string(info->args) + " argument" +
                           (info->args == 1 ? "" : "s") + ", got " +
                           std::to_string(words.size() - 1));
    }
    for (const std::string &option : seen) {
        bool allowed = false;
        for (const std::string &o : info->options) {
            allowed = allowed || o == option;
        }
        if (!allowed) {
            std::string message = option;
            return usage_error(message.append(" does not apply to ").append(name));
        }
    }
    return take_arguments(*info, words, opts);
}

// Returns -1 to go on, otherwise the exit status. Settings go through the
// broker's settings code; the command's own options into opts.
int parse_args(int argc, char **argv, Options &opts) {
    broker_Defaults();
    gClientId = "operator-" + std::to_string(getpid());
    std::string error;
    if (!settings_ReadEnvironment(kSettings, kReadOrder, nullptr, error)) {
        return settings_error(error);
    }
    std::vector<std::string> words;
    std::vector<std::string> seen; // command options given, checked against the command below
    if (int status = parse_options(argc, argv, opts, words, seen); status >= 0) {
        return status;
    }
    if (!broker_CheckCredentials(error) || !broker_Resolve(error)) {
        return settings_error(error);
    }
    return take_command(words, seen, opts);
}

// ---- Messages ---------------------------------------------------------------

// Prints a status report and returns true; anything else is skipped.
bool show_report(const char *text, int length) {
    Report report;
    if (!wire_ReadReport(text, static_cast<size_t>(length), report)) {
        return false;
    }
    if (gRaw) {
        printf("%.*s\n", length, text);
    } else {
        printf("%s ip=%s ID=%s N=%s E=%s%s\n", clock_text().c_str(), report.ip.c_str(),
               report.id.c_str(), report.north.c_str(), report.east.c_str(),
               report.connectfail ? " connectfail" : "");
    }
    if (fflush(stdout) != 0) {
        gOutputBroken = true;
    }
    return true;
}

// ---- Callbacks (loop thread) -------------------------------------------------

void on_connect(struct mosquitto *client, void *, int rc) {
    link_SocketOptions(client);
    if (rc == 0 && gWantReports) {
        // The session is clean: every connection needs the subscription again.
        // Reports come on the report topic, the device topic unless it is set.
        mosquitto_subscribe(client, nullptr, gReportTopic.c_str(), 0);
    }
    // Callbacks run on the link's thread, which knows the entry it reached.
    std::string broker = broker_Text(link_Broker());
    if (gConnackSeen && rc == 0 && !gConnected) {
        fprintf(stderr, "boat-operator: reconnected to broker %s\n", broker.c_str());
    } else if (gEverConnected && rc != 0) {
        fprintf(stderr, "boat-operator: broker %s refused the reconnection: %s\n", broker.c_str(),
                mosquitto_connack_string(rc));
    }
    gConnected = rc == 0;
    gEverConnected = gEverConnected || rc == 0;
    gConnackCode = rc;
    gConnackSeen = true;
    wake_main();
}

void on_subscribe(struct mosquitto *, void *, int, int, const int *) {
    gSubscribed = true;
    wake_main();
}

void on_disconnect(struct mosquitto *, void *, int rc) {
    if (rc != 0) {
        if (gConnected && gWantReports) {
            fprintf(stderr, "boat-operator: lost the connection to broker %s (%s), reconnecting\n",
                    broker_Text(link_Broker()).c_str(), mosquitto_strerror(rc));
        }
        gLostCode = rc;
    }
    gConnected = false;
    wake_main();
}

void on_message(struct mosquitto *, void *, const struct mosquitto_message *message) {
    // The controller answers a report request twice while its periodic
    // reports are on; past the limit the rest is not for us.
    if (!gWantReports || message->payloadlen <= 0 ||
        (gReportLimit > 0 && gReportsShown >= gReportLimit)) {
        return;
    }
    if (show_report(static_cast<const char *>(message->payload), message->payloadlen)) {
        gLastReportNs = now_ns(CLOCK_MONOTONIC);
        gReportsShown++;
        wake_main();
    }
}

// ---- The second path (BOAT_COMMAND_PATHS=2) ----------------------------------

// A session of its own that carries every drive command once more, on a
// thread of its own (link_Run) that connects and reconnects by itself: a
// segment lost on one connection then holds back only that one's copy. Its
// failures are no failure of the command; the first session is the one that counts.
struct mosquitto *gSecond;
std::thread gSecondLink;
std::atomic<bool> gSecondUp{false};        // connected now
std::atomic<bool> gSecondInConnect{false}; // inside the library's connect
std::atomic<bool> gSecondDone{false};      // no more attempts

void on_connect_second(struct mosquitto *, void *, int rc) {
    gSecondUp = rc == 0;
}

void on_disconnect_second(struct mosquitto *, void *, int) {
    gSecondUp = false;
}

bool second_running() {
    return !gSecondDone;
}

void second_connecting(bool connecting) {
    gSecondInConnect = connecting;
}

bool second_gave_up(int /*rc*/, int /*err*/, bool /*looped*/) {
    return true;
}

// The broker list's second entry where it has one, else the same broker.
size_t second_broker() {
    return gBrokers.size() > 1 ? 1 : 0;
}

void start_second() {
    bool tls_refused = false;
    std::string id = wire_SecondId(gClientId);
    gSecond = link_Client(tls_refused, id.c_str());
    if (gSecond == nullptr) {
        if (!tls_refused) {
            fprintf(stderr, "boat-operator: no second path: %s\n", errno_text(errno).c_str());
        }
        return;
    }
    mosquitto_connect_callback_set(gSecond, on_connect_second);
    mosquitto_disconnect_callback_set(gSecond, on_disconnect_second);
    // The main thread publishes while the link's thread runs the loop.
    mosquitto_threaded_set(gSecond, true);
    gSecondLink = std::thread(link_Run, gSecond,
                              LinkLoop{true, second_running, nullptr, second_gave_up,
                                       second_connecting, second_broker()});
}

// Whether the process must end at once: the second path is still inside the
// library's connect, which cannot be cut short (it sent nothing, so nothing is lost).
bool stop_second() {
    if (gSecond == nullptr) {
        return false;
    }
    gSecondDone = true;
    // What is queued goes out before the DISCONNECT, which ends the loop; a
    // link waiting for its next attempt sees gSecondDone within 0.1 s.
    mosquitto_disconnect(gSecond);
    if (gSecondInConnect) {
        gSecondLink.detach();
        return true;
    }
    gSecondLink.join();
    mosquitto_destroy(gSecond);
    gSecond = nullptr;
    return false;
}

// ---- Main thread -------------------------------------------------------------

sigset_t gWaitSignals;

// Waits until done() holds (done may be nullptr), the CLOCK_MONOTONIC deadline
// (deadlineNs < 0: none) has passed, or SIGINT/SIGTERM arrives. Returns that
// signal's number, else 0. The callbacks send the wake signal after each change
// that done() may look at, so no change is missed between the test and the wait.
int wait_until(bool (*done)(), int64_t deadlineNs) {
    for (;;) {
        if (done != nullptr && done()) {
            return 0;
        }
        int sig;
        if (deadlineNs < 0) {
            sig = sigwaitinfo(&gWaitSignals, nullptr);
        } else {
            int64_t left = deadlineNs - now_ns(CLOCK_MONOTONIC);
            if (left <= 0) {
                return 0;
            }
            struct timespec timeout = {static_cast<time_t>(left / 1000000000),
                                       static_cast<long>(left % 1000000000)};
            sig = sigtimedwait(&gWaitSignals, nullptr, &timeout);
            if (sig < 0 && errno == EAGAIN) {
                return 0;
            }
        }
        if (sig == SIGINT || sig == SIGTERM) {
            return sig;
        }
        // The wake signal or EINTR: test done() again.
    }
}

bool answered() {
    return gConnackSeen || gLostCode != 0 || gLinkEnded;
}
bool subscribed() {
    return gSubscribed;
}
bool disconnected() {
    return !gConnected;
}
bool report_shown() {
    return gReportsShown > 0;
}
bool watch_done() {
    return gOutputBroken || (gReportLimit > 0 && gReportsShown >= gReportLimit);
}

// The brokers as the operator gave them, for the main thread's messages.
std::string brokers_text() {
    std::string text;
    for (const BrokerAddress &broker : gBrokers) {
        // In two steps: GCC 12's release build takes "," + a string for an
        // overlapping memcpy and stops on it (-Werror=restrict).
        if (!text.empty()) {
            text += ',';
        }
        text += broker_Text(broker);
    }
    return text;
}

// The library's text for rc; the system's for a system error, errno err.
std::string error_text(int rc, int err = errno) {
    if (rc == MOSQ_ERR_ERRNO) {
        return errno_text(err);
    }
    if (rc == MOSQ_ERR_EAI) {
        return "cannot resolve the host name";
    }
    return mosquitto_strerror(rc);
}

bool publish(struct mosquitto *client, const std::string &text, bool verbose) {
    int rc = mosquitto_publish(client, nullptr, gDeviceTopic.c_str(), static_cast<int>(text.size()),
                               text.c_str(), 0, false);
    // The same command, its seq and all, on the second path: whichever copy
    // comes second is dropped by the controller.
    if (gSecond != nullptr && gSecondUp && wire_IsDrive(text)) {
        mosquitto_publish(gSecond, nullptr, gDeviceTopic.c_str(), static_cast<int>(text.size()),
                          text.c_str(), 0, false);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "boat-operator: cannot send to broker %s: %s\n", brokers_text().c_str(),
                error_text(rc).c_str());
        return false;
    }
    if (verbose) {
        fprintf(stderr, "%s sent %s\n", clock_text().c_str(), text.c_str());
    }
    return true;
}

// Sends the drive command on fixed 50 ms slots from the start, for opts.driveNs,
// each with its own ts and seq, then a stop. A slot missed altogether (the
// process was stopped) is skipped, not made up in a burst: the controller only
// needs the latest command, and drops one that comes too late anyway.
int run_drive(struct mosquitto *client, const Options &opts) {
    int status = kExitOk;
    int64_t start = now_ns(CLOCK_MONOTONIC);
    bool sent = false;
    for (int64_t slot = 0; slot * kDrivePeriodNs < opts.driveNs;) {
        if (wait_until(disconnected, start + slot * kDrivePeriodNs) != 0) {
            status = kExitInterrupted;
            break;
        }
        if (!gConnected) {
            fprintf(stderr, "boat-operator: lost the connection to broker %s:%d\n",
                    gBrokerHost.c_str(), gBrokerPort);
            status = kExitFailure;
            break;
        }
        if (!publish(client, wire_Drive(opts.left, opts.right), opts.verbose)) {
            status = kExitFailure;
            break;
        }
        sent = true;
        int64_t behind = (now_ns(CLOCK_MONOTONIC) - start) / kDrivePeriodNs;
        slot = behind > slot ? behind : slot + 1;
    }
    // The end of a drive, and Ctrl-C, stop the motors at once rather than
    // 200 ms after the last command has come through the link; stop_link
    // writes it out before the process ends.
    if (sent && gConnected && !publish(client, wire_Drive(0, 0), opts.verbose) &&
        status == kExitOk) {
        status = kExitFailure;
    }
    return status;
}

// Two report cycles of 3 s and a second's grace: a boat that sent nothing for
// that long is silent, whatever the status it left retained says.
constexpr int64_t kSilentNs = 7 * kNsPerSec;

// A line of the watch that is no report: beside the reports, unless they are
// raw JSON, which stays alone on standard output.
void watch_line(const std::string &text) {
    if (gRaw) {
        fprintf(stderr, "boat-operator: %s\n", text.c_str());
        return;
    }
    printf("%s %s\n", clock_text().c_str(), text.c_str());
    if (fflush(stdout) != 0) {
        gOutputBroken = true;
    }
}

// Main thread: the report or the start of the watch that the silence counts from.
int64_t gQuietFrom;
bool report_or_done() {
    return watch_done() || gLastReportNs.load() > gQuietFrom;
}

int run_watch() {
    // Ctrl-C is how a watch ends, so it is no failure.
    gQuietFrom = now_ns(CLOCK_MONOTONIC);
    bool silent = false;
    for (;;) {
        int64_t wake = silent ? -1 : gQuietFrom + kSilentNs;
        bool interrupted = wait_until(report_or_done, wake) != 0;
        int64_t last = gLastReportNs.load();
        if (last > gQuietFrom) {
            // Said after the report that ended the silence, which the
            // callback has printed already.
            if (silent) {
                watch_line("reports again after " +
                           std::to_string((last - gQuietFrom) / kNsPerSec) + " s of silence");
            }
            silent = false;
            gQuietFrom = last;
        }
        if (interrupted || watch_done()) {
            return kExitOk;
        }
        if (!silent && now_ns(CLOCK_MONOTONIC) >= gQuietFrom + kSilentNs) {
            watch_line("silent: no report for " +
                       std::to_string((now_ns(CLOCK_MONOTONIC) - gQuietFrom) / kNsPerSec) + " s");
            silent = true;
        }
    }
}

int run_report(struct mosquitto *client, const Options &opts) {
    if (wait_until(subscribed, now_ns(CLOCK_MONOTONIC) + kConnectTimeoutNs) != 0) {
        return kExitInterrupted;
    }
    if (!gSubscribed) {
        fprintf(stderr, "boat-operator: broker %s did not confirm the subscription to %s\n",
                brokers_text().c_str(), gReportTopic.c_str());
        return kExitFailure;
    }
    if (!publish(client, wire_Command(kMessageReport), opts.verbose)) {
        return kExitFailure;
    }
    if (wait_until(report_shown, now_ns(CLOCK_MONOTONIC) + opts.reportTimeoutNs) != 0) {
        return kExitInterrupted;
    }
    if (report_shown()) {
        return kExitOk;
    }
    fprintf(stderr, "boat-operator: no report from %s within %.1f s (is the controller running?)\n",
            gDeviceTopic.c_str(), static_cast<double>(opts.reportTimeoutNs) / 1e9);
    return kExitFailure;
}

int run_command(struct mosquitto *client, const Options &opts) {
    std::string text;
    switch (opts.command) {
    case kDrive:
        return run_drive(client, opts);
    case kWatch:
        return run_watch();
    case kReport:
        if (opts.wait) {
            return run_report(client, opts);
        }
        text = wire_Command(kMessageReport);
        break;
    case kPin:
        text = wire_Pin(opts.pin, opts.pinLevel);
        break;
    case kSilence:
        text = wire_Command(kMessageSilence);
        break;
    }
    return publish(client, text, opts.verbose) ? kExitOk : kExitFailure;
}

// ---- The link ---------------------------------------------------------------

// The link runs on a thread of its own (link_Run): a connect in full through
// the list, then the library's loop, each said to the main thread as it ends.
// No second attempt at a first connect: a command is the operator's to give again.
void link_looping() {
    gLinkLooping = true;
}

// A link that was up is tried again, the list in turn, as watch expects of it.
bool link_ended(int rc, int err, bool looped) {
    if (looped && gEverConnected) {
        return true;
    }
    gLinkError = error_text(rc, err);
    gLinkEnded = true;
    wake_main();
    return false;
}

// Until stop_link: its disconnect ends the link's thread.
std::atomic<bool> gStopping{false};
bool link_running() {
    return !gStopping;
}

// The client with its callbacks; nullptr, said on standard error, when there is none.
struct mosquitto *make_client() {
    bool tls_refused = false;
    // Never in the clear when TLS was asked for: that line is tls_Setup's.
    struct mosquitto *client = link_Client(tls_refused);
    if (client == nullptr) {
        if (!tls_refused) {
            fprintf(stderr, "boat-operator: cannot create the MQTT client: %s\n",
                    errno_text(errno).c_str());
        }
        return nullptr;
    }
    mosquitto_connect_callback_set(client, on_connect);
    mosquitto_disconnect_callback_set(client, on_disconnect);
    mosquitto_subscribe_callback_set(client, on_subscribe);
    mosquitto_message_callback_set(client, on_message);
    return client;
}

// Starts the link on a thread of its own, into link. false, said on standard
// error, when it cannot start.
bool start_link(struct mosquitto *client, std::thread &link) {
    // The main thread publishes while that thread runs the loop.
    mosquitto_threaded_set(client, true);
    link = std::thread(link_Run, client,
                       LinkLoop{true, link_running, link_looping, link_ended, nullptr});
    return true;
}

// Every entry of the list its bound, and a second for the broker's answer.
int64_t answer_timeout_ns() {
    return kConnectBoundNs * static_cast<int64_t>(gBrokers.size()) + kNsPerSec;
}

// Waits for the broker's answer, then runs the command; the exit status.
int answer_and_command(struct mosquitto *client, const Options &opts) {
    if (wait_until(answered, now_ns(CLOCK_MONOTONIC) + answer_timeout_ns()) != 0) {
        return kExitInterrupted;
    }
    if (gConnackSeen && gConnackCode != 0) {
        fprintf(stderr, "boat-operator: broker %s refused the connection: %s\n",
                brokers_text().c_str(), mosquitto_connack_string(gConnackCode));
        return kExitFailure;
    }
    if (!gConnackSeen) {
        std::string late =
            "no answer within " + std::to_string(answer_timeout_ns() / kNsPerSec) + " s";
        fprintf(stderr, "boat-operator: cannot connect to broker %s: %s\n", brokers_text().c_str(),
                gLostCode != 0 ? mosquitto_strerror(gLostCode)
                : gLinkEnded   ? gLinkError.c_str()
                               : late.c_str());
        return kExitFailure;
    }
    return run_command(client, opts);
}

// Disconnects and waits for the link to end.
// The DISCONNECT is queued behind the last publish and the loop writes both
// before it ends, so nothing sent at QoS 0 is lost by exiting.
void stop_link(struct mosquitto *client, std::thread &link, int status) {
    gStopping = true;
    mosquitto_disconnect(client);
    if (!gLinkLooping && !gLinkEnded) {
        // Still inside a connect, which cannot be cut short: nothing was
        // sent, so nothing is lost by leaving at once.
        fflush(stdout);
        _exit(status);
    }
    // The disconnect ends the loop once what is queued is written.
    link.join();
}

// Connects, waits for the broker's answer, runs the command and disconnects.
int run(const Options &opts) {
    gWantReports = opts.command == kReport ? opts.wait : opts.command == kWatch;
    gRaw = opts.raw;
    gReportLimit = opts.command == kReport ? 1 : opts.count;
    struct mosquitto *client = make_client();
    if (client == nullptr) {
        return kExitFailure;
    }
    std::thread link;
    if (!start_link(client, link)) {
        mosquitto_destroy(client);
        return kExitFailure;
    }
    if (gCommandPaths == 2 && opts.command == kDrive) {
        start_second();
    }
    int status = answer_and_command(client, opts);
    if (stop_second()) {
        stop_link(client, link, status);
        fflush(stdout);
        _exit(status);
    }
    stop_link(client, link, status);
    mosquitto_destroy(client);
    return status;
}

} // namespace

int main(int argc, char **argv) {
    Options opts;
    int status = parse_args(argc, argv, opts);
    if (status >= 0) {
        return status;
    }

    // Blocked before the loop thread exists, so that it inherits the mask and
    // these signals reach only the main thread's sigtimedwait.
    gMainThread = pthread_self();
    sigemptyset(&gWaitSignals);
    sigaddset(&gWaitSignals, SIGINT);
    sigaddset(&gWaitSignals, SIGTERM);
    sigaddset(&gWaitSignals, kWakeSignal);
    pthread_sigmask(SIG_BLOCK, &gWaitSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    mosquitto_lib_init();
    status = run(opts);
    mosquitto_lib_cleanup();
    return status;
}
