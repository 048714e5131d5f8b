// boat-operator: the operator's side of the boat's MQTT link, from a shell.
//
// It sends drive, pin, report and silence commands on the device topic and
// shows the controller's status reports. Broker settings are the controller's
// own (BOAT_BROKER_*, BOAT_DEVICE_TOPIC), read by the same settings code, so
// one environment serves both; only the client identifier differs, because
// two clients with one identifier make the broker throw the older one off.
//
// Threads: the main thread parses, sends and waits; the library's loop thread
// (mosquitto_loop_start, or under TLS a thread of the link's own running the
// library's loop) does all network I/O and runs the callbacks. SIGINT,
// SIGTERM and the wake signal are blocked in both and taken by the main thread
// with sigtimedwait, so every wait ends at once on Ctrl-C or when a callback
// has something for it.
#include "settings.h"
#include "settings_table.h"
#include "tls.h"

#include <atomic>
#include <cerrno>
#include <cJSON.h>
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

constexpr int kMaxDuty = 111;                 // 9 x 111 = 999 of the PWM range of 1000
constexpr int64_t kDrivePeriodNs = 100000000; // half the controller's 200 ms dead-man window
constexpr int64_t kConnectTimeoutNs = 5000000000;
constexpr int kKeepalive = 60;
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
std::atomic<bool> gOutputBroken{false};

// The link's own thread under TLS (see start_tls_link): whether it is in the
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

int64_t now_ns(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// "12:34:56.789", local time.
std::string clock_text() {
    int64_t ns = now_ns(CLOCK_REALTIME);
    time_t secs = static_cast<time_t>(ns / 1000000000);
    struct tm local;
    localtime_r(&secs, &local);
    char text[32];
    snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
             static_cast<int>(ns / 1000000 % 1000));
    return text;
}

// Never BOAT_CLIENT_ID: that one is the controller's.
bool store_client_id(const std::string &name, const std::string &value, std::string &error) {
    if (!settings_Set("BOAT_CLIENT_ID", value, error)) {
        error = name + error.substr(error.find(':'));
        return false;
    }
    return true;
}

// The broker's settings are checked and stored by the controller's own code.
const SettingRow kSettings[] = {
    {"BOAT_BROKER_HOST", "--broker-host", "HOST", "broker address (default localhost)",
     settings_Set},
    {"BOAT_BROKER_PORT", "--broker-port", "PORT", "broker port (default 1883)", settings_Set},
    {"BOAT_BROKER_USER", "--broker-user", "USER", "broker user name (default: none)", settings_Set},
    {"BOAT_BROKER_PASSWORD_FILE", "--broker-password-file", "FILE",
     "file holding the broker password", settings_Set},
    {"BOAT_BROKER_PASSWORD", nullptr, "PASSWORD", "the password, when no file is given",
     settings_Set},
    // TLS to the broker, in the controller's own words.
    settings_Row("BOAT_BROKER_CA_FILE"),
    settings_Row("BOAT_BROKER_CA_DIR"),
    settings_Row("BOAT_BROKER_CERT_FILE"),
    settings_Row("BOAT_BROKER_KEY_FILE"),
    settings_Row("BOAT_BROKER_KEY_PASSWORD_FILE"),
    {"BOAT_DEVICE_TOPIC", "--device-topic", "TOPIC", "the boat's topic (default marvoskelta/02)",
     settings_Set},
    {"BOAT_OPERATOR_CLIENT_ID", "--client-id", "ID", "client identifier (default operator-PID)",
     store_client_id},
};

// The order in which the environment is read: the password file first, as the controller's.
const char *const kReadOrder[] = {"BOAT_BROKER_PASSWORD_FILE", "BOAT_BROKER_HOST",
                                  "BOAT_BROKER_PORT",          "BOAT_BROKER_USER",
                                  "BOAT_BROKER_PASSWORD",      "BOAT_BROKER_CA_FILE",
                                  "BOAT_BROKER_CA_DIR",        "BOAT_BROKER_CERT_FILE",
                                  "BOAT_BROKER_KEY_FILE",      "BOAT_BROKER_KEY_PASSWORD_FILE",
                                  "BOAT_DEVICE_TOPIC",         "BOAT_OPERATOR_CLIENT_ID"};

// Where the settings' help starts in --help.
constexpr int kHelpColumn = 46;

void print_help() {
    printf("Usage: boat-operator [OPTION]... COMMAND [ARG]...\n"
           "Sends commands to a boat's controller over its MQTT broker and shows its reports.\n"
           "\n"
           "Commands:\n"
           "  drive LEFT RIGHT [--for SECONDS]\n"
           "      run the motors at duty values -%d..%d (negative: backwards), repeating the\n"
           "      command every 100 ms for SECONDS (default 1, decimals allowed); the motors\n"
           "      stop by themselves 200 ms after the last one; Ctrl-C stops sending at once\n"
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

bool parse_int(const std::string &text, long lo, long hi, long &out) {
    if (text.empty()) {
        return false;
    }
    errno = 0;
    char *end = nullptr;
    long value = strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < lo || value > hi) {
        return false;
    }
    out = value;
    return true;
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

// Returns -1 to go on, otherwise the exit status. Settings go through the
// controller's settings code; the command's own options into opts.
int parse_args(int argc, char **argv, Options &opts) {
    settings_Defaults();
    gClientId = "operator-" + std::to_string(getpid());
    std::string error;
    if (!settings_ReadEnvironment(kSettings, kReadOrder, nullptr, error)) {
        fprintf(stderr, "boat-operator: %s\n", error.c_str());
        return kExitUsage;
    }
    // The command's options that take a value.
    const char *const kValueOptions[] = {"--for", "--count", "--timeout"};

    std::vector<std::string> words;
    std::vector<std::string> seen; // command options given, checked against the command below
    bool onlyWords = false;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (onlyWords || arg.size() < 2 || arg[0] != '-' || is_number_arg(argv[i])) {
            words.push_back(arg);
            continue;
        }
        if (arg == "--") {
            onlyWords = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            print_help();
            return kExitOk;
        }
        if (arg == "--version") {
            printf("boat-operator %s\n", BOAT_VERSION);
            return kExitOk;
        }
        if (arg == "--verbose" || arg == "-v") {
            opts.verbose = true;
            continue;
        }
        if (arg == "--raw" || arg == "--no-wait") {
            seen.push_back(arg);
            opts.raw = opts.raw || arg == "--raw";
            opts.wait = opts.wait && arg != "--no-wait";
            continue;
        }
        if (settings_PasswordFlag(arg)) {
            fprintf(stderr, "boat-operator: the password is never taken from the command line; "
                            "use BOAT_BROKER_PASSWORD_FILE or BOAT_BROKER_PASSWORD\n");
            return kExitUsage;
        }
        std::string value;
        bool missing = false;
        if (const SettingRow *row = settings_Flag(kSettings, argc, argv, i, value, missing)) {
            if (missing) {
                return usage_error(std::string(row->flag) + " needs a value");
            }
            if (!settings_Store(kSettings, row->env, value, error)) {
                fprintf(stderr, "boat-operator: %s\n", error.c_str());
                return kExitUsage;
            }
            continue;
        }
        const char *option = nullptr;
        for (const char *o : kValueOptions) {
            if (settings_FlagValue(o, argc, argv, i, value, missing)) {
                option = o;
                break;
            }
        }
        if (option == nullptr) {
            return usage_error("unknown option " + arg);
        }
        std::string name = option;
        if (missing) {
            return usage_error(name + " needs a value");
        }
        seen.push_back(name);
        long count = 0;
        if (name == "--for" && !parse_seconds(value, opts.driveNs)) {
            return usage_error("--for: '" + value + "' is not a number of seconds above 0");
        }
        if (name == "--timeout" && !parse_seconds(value, opts.reportTimeoutNs)) {
            return usage_error("--timeout: '" + value + "' is not a number of seconds above 0");
        }
        if (name == "--count") {
            if (!parse_int(value, 1, LONG_MAX, count)) {
                return usage_error("--count: '" + value + "' is not a whole number above 0");
            }
            opts.count = count;
        }
    }
    if (!gBrokerPassword.empty() && gBrokerUser.empty()) {
        fprintf(stderr, "boat-operator: BOAT_BROKER_PASSWORD: a password needs a user name "
                        "(BOAT_BROKER_USER)\n");
        return kExitUsage;
    }
    if (!settings_ResolveTls(error)) {
        fprintf(stderr, "boat-operator: %s\n", error.c_str());
        return kExitUsage;
    }

    if (words.empty()) {
        return usage_error("no command given");
    }
    struct CommandInfo {
        const char *name;
        Command command;
        size_t args;
        std::vector<std::string> options;
    };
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
            return usage_error(option + " does not apply to " + name);
        }
    }
    opts.command = info->command;
    long value = 0;
    if (info->command == kDrive) {
        for (int side = 0; side < 2; side++) {
            if (!parse_int(words[1 + side], -kMaxDuty, kMaxDuty, value)) {
                return usage_error(std::string("drive: ") + (side == 0 ? "LEFT" : "RIGHT") +
                                   " must be a whole number from -111 to 111, got '" +
                                   words[1 + side] + "'");
            }
            (side == 0 ? opts.left : opts.right) = static_cast<int>(value);
        }
    } else if (info->command == kPin) {
        if (!parse_int(words[1], 0, INT_MAX, value)) {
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

// ---- Messages ---------------------------------------------------------------

// {"head":{"message_type":T},"body":{...}}; body is taken over, nullptr for {}.
char *command_text(int type, cJSON *body) {
    cJSON *root = cJSON_CreateObject();
    cJSON *head = cJSON_AddObjectToObject(root, "head");
    cJSON_AddNumberToObject(head, "message_type", type);
    if (body == nullptr) {
        body = cJSON_CreateObject();
    }
    cJSON_AddItemToObject(root, "body", body);
    char *text = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    return text;
}

// body.p_ctrl_req.data = entries, as the drive and pin commands carry them.
cJSON *control_body(cJSON *entries) {
    cJSON *body = cJSON_CreateObject();
    cJSON *request = cJSON_AddObjectToObject(body, "p_ctrl_req");
    cJSON_AddItemToObject(request, "data", entries);
    return body;
}

cJSON *entry(const char *key, int keyValue, int val) {
    cJSON *item = cJSON_CreateObject();
    cJSON_AddNumberToObject(item, key, keyValue);
    cJSON_AddNumberToObject(item, "val", val);
    return item;
}

// One message for both motors: forward modes 1 (left) and 2 (right), back 3 and 4.
char *drive_text(int left, int right) {
    cJSON *entries = cJSON_CreateArray();
    cJSON_AddItemToArray(entries, entry("mode", left >= 0 ? 1 : 3, left >= 0 ? left : -left));
    cJSON_AddItemToArray(entries, entry("mode", right >= 0 ? 2 : 4, right >= 0 ? right : -right));
    return command_text(3, control_body(entries));
}

char *pin_text(int pin, int level) {
    cJSON *entries = cJSON_CreateArray();
    cJSON_AddItemToArray(entries, entry("pin", pin, level));
    return command_text(4, control_body(entries));
}

const char *string_member(const cJSON *object, const char *name) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

// A status report is {"body":{"data":[{"ip":..,"ID":..,"N":..,"E":..}]}}; the
// commands that come back on the same topic have no body.data. Prints the
// report and returns true; anything else is skipped.
bool show_report(const char *text, int length) {
    cJSON *root = cJSON_ParseWithLength(text, static_cast<size_t>(length));
    const cJSON *body = cJSON_GetObjectItemCaseSensitive(root, "body");
    const cJSON *data = cJSON_GetObjectItemCaseSensitive(body, "data");
    const cJSON *first = cJSON_IsArray(data) ? cJSON_GetArrayItem(data, 0) : nullptr;
    bool isReport =
        cJSON_IsObject(root) && cJSON_IsObject(first) && string_member(first, "ID") != nullptr;
    if (isReport) {
        if (gRaw) {
            printf("%.*s\n", length, text);
        } else {
            const char *ip = string_member(first, "ip");
            const char *north = string_member(first, "N");
            const char *east = string_member(first, "E");
            printf("%s ip=%s ID=%s N=%s E=%s%s\n", clock_text().c_str(), ip ? ip : "",
                   string_member(first, "ID"), north ? north : "", east ? east : "",
                   cJSON_GetObjectItemCaseSensitive(first, "connectfail") ? " connectfail" : "");
        }
        if (fflush(stdout) != 0) {
            gOutputBroken = true;
        }
    }
    cJSON_Delete(root);
    return isReport;
}

// ---- Callbacks (loop thread) -------------------------------------------------

void on_connect(struct mosquitto *client, void *, int rc) {
    if (rc == 0 && gWantReports) {
        // The session is clean: every connection needs the subscription again.
        mosquitto_subscribe(client, nullptr, gDeviceTopic.c_str(), 0);
    }
    if (gConnackSeen && rc == 0 && !gConnected) {
        fprintf(stderr, "boat-operator: reconnected to broker %s:%d\n", gBrokerHost.c_str(),
                gBrokerPort);
    } else if (gEverConnected && rc != 0) {
        fprintf(stderr, "boat-operator: broker %s:%d refused the reconnection: %s\n",
                gBrokerHost.c_str(), gBrokerPort, mosquitto_connack_string(rc));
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
            fprintf(stderr,
                    "boat-operator: lost the connection to broker %s:%d (%s), reconnecting\n",
                    gBrokerHost.c_str(), gBrokerPort, mosquitto_strerror(rc));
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
        gReportsShown++;
        wake_main();
    }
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

// The library's text for rc; the system's for a system error.
const char *error_text(int rc) {
    if (rc == MOSQ_ERR_ERRNO) {
        return strerror(errno);
    }
    if (rc == MOSQ_ERR_EAI) {
        return "cannot resolve the host name";
    }
    return mosquitto_strerror(rc);
}

bool publish(struct mosquitto *client, const char *text, bool verbose) {
    int rc = mosquitto_publish(client, nullptr, gDeviceTopic.c_str(),
                               static_cast<int>(strlen(text)), text, 0, false);
    if (rc != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "boat-operator: cannot send to broker %s:%d: %s\n", gBrokerHost.c_str(),
                gBrokerPort, error_text(rc));
        return false;
    }
    if (verbose) {
        fprintf(stderr, "%s sent %s\n", clock_text().c_str(), text);
    }
    return true;
}

// Sends the drive command on fixed 100 ms slots from the start, for opts.driveNs.
// A slot missed altogether (the process was stopped) is skipped, not made up
// in a burst: the controller only needs the latest command.
int run_drive(struct mosquitto *client, const Options &opts) {
    char *text = drive_text(opts.left, opts.right);
    int status = kExitOk;
    int64_t start = now_ns(CLOCK_MONOTONIC);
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
        if (!publish(client, text, opts.verbose)) {
            status = kExitFailure;
            break;
        }
        int64_t behind = (now_ns(CLOCK_MONOTONIC) - start) / kDrivePeriodNs;
        slot = behind > slot ? behind : slot + 1;
    }
    cJSON_free(text);
    return status;
}

int run_watch() {
    // Ctrl-C is how a watch ends, so it is no failure.
    wait_until(watch_done, -1);
    return kExitOk;
}

int run_report(struct mosquitto *client, const Options &opts) {
    if (wait_until(subscribed, now_ns(CLOCK_MONOTONIC) + kConnectTimeoutNs) != 0) {
        return kExitInterrupted;
    }
    if (!gSubscribed) {
        fprintf(stderr, "boat-operator: broker %s:%d did not confirm the subscription to %s\n",
                gBrokerHost.c_str(), gBrokerPort, gDeviceTopic.c_str());
        return kExitFailure;
    }
    char *text = command_text(5, nullptr);
    bool sent = publish(client, text, opts.verbose);
    cJSON_free(text);
    if (!sent) {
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
    char *text = nullptr;
    switch (opts.command) {
    case kDrive:
        return run_drive(client, opts);
    case kWatch:
        return run_watch();
    case kReport:
        if (opts.wait) {
            return run_report(client, opts);
        }
        text = command_text(5, nullptr);
        break;
    case kPin:
        text = pin_text(opts.pin, opts.pinLevel);
        break;
    case kSilence:
        text = command_text(0, nullptr);
        break;
    }
    bool sent = publish(client, text, opts.verbose);
    cJSON_free(text);
    return sent ? kExitOk : kExitFailure;
}

// The library's asynchronous connect does not do for TLS: a refused connection
// keeps its loop spinning for ever, and a failed handshake ends the loop without
// a word. So under TLS the connection is made in full on a thread of the link's
// own, which then runs the library's loop, as the controller does, and says
// when either has ended.
void tls_link(struct mosquitto *client) {
    int rc = mosquitto_connect(client, gBrokerHost.c_str(), gBrokerPort, kKeepalive);
    if (rc == MOSQ_ERR_SUCCESS) {
        gLinkLooping = true;
        rc = mosquitto_loop_forever(client, -1, 1);
    }
    gLinkError = error_text(rc);
    gLinkEnded = true;
    wake_main();
}

// Connects, waits for the broker's answer, runs the command and disconnects.
// The DISCONNECT is queued behind the last publish and the loop thread writes
// both before it ends, so nothing sent at QoS 0 is lost by exiting.
int run(const Options &opts) {
    gWantReports = opts.command == kReport ? opts.wait : opts.command == kWatch;
    gRaw = opts.raw;
    gReportLimit = opts.command == kReport ? 1 : opts.count;

    struct mosquitto *client = mosquitto_new(gClientId.c_str(), true, nullptr);
    if (client == nullptr) {
        fprintf(stderr, "boat-operator: cannot create the MQTT client: %s\n", strerror(errno));
        return kExitFailure;
    }
    // Never in the clear when TLS was asked for: the line is tls_Setup's.
    if (!tls_Setup(client)) {
        mosquitto_destroy(client);
        return kExitFailure;
    }
    mosquitto_connect_callback_set(client, on_connect);
    mosquitto_disconnect_callback_set(client, on_disconnect);
    mosquitto_subscribe_callback_set(client, on_subscribe);
    mosquitto_message_callback_set(client, on_message);
    if (!gBrokerUser.empty()) {
        mosquitto_username_pw_set(client, gBrokerUser.c_str(),
                                  gBrokerPassword.empty() ? nullptr : gBrokerPassword.c_str());
    }

    std::thread link;
    int rc = MOSQ_ERR_SUCCESS;
    if (gBrokerTls) {
        // The main thread publishes while that thread runs the loop.
        mosquitto_threaded_set(client, true);
        link = std::thread(tls_link, client);
    } else {
        rc = mosquitto_connect_async(client, gBrokerHost.c_str(), gBrokerPort, kKeepalive);
        if (rc != MOSQ_ERR_SUCCESS) {
            fprintf(stderr, "boat-operator: cannot connect to broker %s:%d: %s\n",
                    gBrokerHost.c_str(), gBrokerPort, error_text(rc));
            mosquitto_destroy(client);
            return kExitFailure;
        }
        rc = mosquitto_loop_start(client);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "boat-operator: cannot start the MQTT loop: %s\n", mosquitto_strerror(rc));
        mosquitto_destroy(client);
        return kExitFailure;
    }

    int status = kExitOk;
    int sig = wait_until(answered, now_ns(CLOCK_MONOTONIC) + kConnectTimeoutNs);
    if (sig != 0) {
        status = kExitInterrupted;
    } else if (gConnackSeen && gConnackCode != 0) {
        fprintf(stderr, "boat-operator: broker %s:%d refused the connection: %s\n",
                gBrokerHost.c_str(), gBrokerPort, mosquitto_connack_string(gConnackCode));
        status = kExitFailure;
    } else if (!gConnackSeen) {
        fprintf(stderr, "boat-operator: cannot connect to broker %s:%d: %s\n", gBrokerHost.c_str(),
                gBrokerPort,
                gLostCode != 0 ? mosquitto_strerror(gLostCode)
                : gLinkEnded   ? gLinkError.c_str()
                               : "no answer within 5 s");
        status = kExitFailure;
    } else {
        status = run_command(client, opts);
    }

    mosquitto_disconnect(client);
    if (link.joinable()) {
        if (!gLinkLooping && !gLinkEnded) {
            // Still inside the library's connect, which cannot be cut short:
            // nothing was sent, so nothing is lost by leaving at once.
            fflush(stdout);
            _exit(status);
        }
        // The disconnect ends the loop once what is queued is written.
        link.join();
    } else {
        // A client that was never connected has nothing queued: no need to wait
        // for the loop thread to notice the disconnect.
        mosquitto_loop_stop(client, !gConnackSeen || gConnackCode != 0);
    }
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
