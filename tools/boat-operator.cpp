// boat-operator: the operator's side of the boat's MQTT link, from a shell.
//
// It sends drive, pin, report and silence commands on the device topic and
// shows the controller's status reports. Broker settings are the controller's
// own (BOAT_BROKER_*, BOAT_DEVICE_TOPIC), read by the same rows (broker_settings.h), so
// one environment serves both; only the client identifier differs, because
// two clients with one identifier make the broker throw the older one off.
// The settings and the command line are read in operator_settings.cpp.
//
// Threads: the main thread parses, sends and waits; the library's loop thread
// (a thread of the link's own, link_Run, through the brokers of the list) does all network I/O
// and runs the callbacks. SIGINT, SIGTERM and the wake signal are blocked in both and taken by the
// main thread with sigtimedwait, so every wait ends at once on Ctrl-C or when a callback has
// something for it.
#include "broker_settings.h"
#include "client.h"
#include "clock.h"
#include "operator_settings.h"
#include "second_path.h"
#include "wire.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mosquitto.h>
#include <pthread.h>
#include <signal.h>
#include <string>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace {

// A quarter of the controller's 200 ms dead-man window: a command lost on the
// way, or two, still leaves the motor running.
constexpr int64_t kDrivePeriodNs = 50000000;
constexpr int64_t kConnectTimeoutNs = 5000000000;
constexpr int kWakeSignal = SIGUSR1;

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

// strerror for any thread (GNU strerror_r).
std::string errno_text(int err) {
    char buf[128];
    return strerror_r(err, buf, sizeof buf);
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
    second_Publish(text);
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
int run_drive(struct mosquitto *client, const OperatorOptions &opts) {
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

int run_report(struct mosquitto *client, const OperatorOptions &opts) {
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

int run_command(struct mosquitto *client, const OperatorOptions &opts) {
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
int answer_and_command(struct mosquitto *client, const OperatorOptions &opts) {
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

// The second path, for a drive when BOAT_COMMAND_PATHS is 2.
void start_second() {
    bool tls_refused = false;
    if (!second_Start(tls_refused) && !tls_refused) {
        fprintf(stderr, "boat-operator: no second path: %s\n", errno_text(errno).c_str());
    }
}

// Connects, waits for the broker's answer, runs the command and disconnects.
int run(const OperatorOptions &opts) {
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
    if (second_Stop()) {
        // Its thread is still inside the library's connect: the process ends
        // here rather than wait for it.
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
    OperatorOptions opts;
    int status = operator_Read(argc, argv, opts);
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
