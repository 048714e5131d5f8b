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
#include "errno_text.h"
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

// The operator's one session with the broker.
struct Session {
    // Set by the main thread before the link's thread starts; read-only after.
    pthread_t mainThread;
    sigset_t waitSignals; // what wait_until waits for
    bool wantReports = false;
    bool raw = false;
    long reportLimit = 0; // reports to print, 0: no limit

    // Written by the link's thread (its callbacks and the loop's ends), read by
    // the main thread after a wake.
    std::atomic<bool> up{false};     // the broker accepted the connection and the subscription
    std::atomic<bool> everUp{false}; // the link was up once
    std::atomic<bool> subscribed{false};
    std::atomic<bool> connected{false};
    std::string broker; // the entry the link was last up on, written before up
    std::atomic<long> reportsShown{0};
    std::atomic<int64_t> lastReportNs{0}; // CLOCK_MONOTONIC of the last report shown
    std::atomic<bool> outputBroken{false};
    std::atomic<bool> looping{false}; // in the library's loop
    std::atomic<bool> ended{false};   // the link gave up on a first round, having said why

    // Written by the main thread, read by the link's: until stop_link.
    std::atomic<bool> stopping{false};

    // The main thread's own: the report or the start of the watch that the silence counts from.
    int64_t quietFromNs = 0;
};

// The one session, for the link's own callbacks (link_Run's), which are handed
// nothing; everything else is handed it.
Session gSession;

void wake_main(const Session &s) {
    pthread_kill(s.mainThread, kWakeSignal);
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
bool show_report(Session &s, const char *text, int length) {
    Report report;
    if (!wire_ReadReport(text, static_cast<size_t>(length), report)) {
        return false;
    }
    if (s.raw) {
        printf("%.*s\n", length, text);
    } else {
        printf("%s ip=%s ID=%s N=%s E=%s%s\n", clock_text().c_str(), report.ip.c_str(),
               report.id.c_str(), report.north.c_str(), report.east.c_str(),
               report.connectfail ? " connectfail" : "");
    }
    if (fflush(stdout) != 0) {
        s.outputBroken = true;
    }
    return true;
}

// ---- Callbacks (loop thread), the session in their user data -----------------

void on_connect(struct mosquitto *, void *session, int rc) {
    Session &s = *static_cast<Session *>(session);
    s.connected = rc == 0;
    wake_main(s);
}

void on_disconnect(struct mosquitto *, void *session, int) {
    Session &s = *static_cast<Session *>(session);
    s.connected = false;
    s.up = false;
    wake_main(s);
}

void on_message(struct mosquitto *, void *session, const struct mosquitto_message *message) {
    Session &s = *static_cast<Session *>(session);
    // The controller answers a report request twice while its periodic
    // reports are on; past the limit the rest is not for us.
    if (!s.wantReports || message->payloadlen <= 0 ||
        (s.reportLimit > 0 && s.reportsShown >= s.reportLimit)) {
        return;
    }
    if (show_report(s, static_cast<const char *>(message->payload), message->payloadlen)) {
        s.lastReportNs = now_ns(CLOCK_MONOTONIC);
        s.reportsShown++;
        wake_main(s);
    }
}

// ---- Main thread -------------------------------------------------------------

// Waits until done(s) holds (done may be nullptr), the CLOCK_MONOTONIC deadline
// (deadlineNs < 0: none) has passed, or SIGINT/SIGTERM arrives. Returns that
// signal's number, else 0. The callbacks send the wake signal after each change
// that done() may look at, so no change is missed between the test and the wait.
int wait_until(const Session &s, bool (*done)(const Session &), int64_t deadlineNs) {
    for (;;) {
        if (done != nullptr && done(s)) {
            return 0;
        }
        int sig;
        if (deadlineNs < 0) {
            sig = sigwaitinfo(&s.waitSignals, nullptr);
        } else {
            int64_t left = deadlineNs - now_ns(CLOCK_MONOTONIC);
            if (left <= 0) {
                return 0;
            }
            struct timespec timeout = {static_cast<time_t>(left / 1000000000),
                                       static_cast<long>(left % 1000000000)};
            sig = sigtimedwait(&s.waitSignals, nullptr, &timeout);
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

bool answered(const Session &s) {
    return s.up || s.ended;
}
bool subscribed(const Session &s) {
    return s.subscribed;
}
bool disconnected(const Session &s) {
    return !s.connected;
}
bool report_shown(const Session &s) {
    return s.reportsShown > 0;
}
bool watch_done(const Session &s) {
    return s.outputBroken || (s.reportLimit > 0 && s.reportsShown >= s.reportLimit);
}
bool report_or_done(const Session &s) {
    return watch_done(s) || s.lastReportNs.load() > s.quietFromNs;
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
    int rc = link_Publish(client, nullptr, gDeviceTopic.c_str(), static_cast<int>(text.size()),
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
int run_drive(const Session &s, struct mosquitto *client, const OperatorOptions &opts) {
    int status = kExitOk;
    int64_t start = now_ns(CLOCK_MONOTONIC);
    bool sent = false;
    for (int64_t slot = 0; slot * kDrivePeriodNs < opts.driveNs;) {
        if (wait_until(s, disconnected, start + slot * kDrivePeriodNs) != 0) {
            status = kExitInterrupted;
            break;
        }
        if (!s.connected) {
            fprintf(stderr, "boat-operator: lost the connection to broker %s\n", s.broker.c_str());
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
    if (sent && s.connected && !publish(client, wire_Drive(0, 0), opts.verbose) &&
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
void watch_line(Session &s, const std::string &text) {
    if (s.raw) {
        fprintf(stderr, "boat-operator: %s\n", text.c_str());
        return;
    }
    printf("%s %s\n", clock_text().c_str(), text.c_str());
    if (fflush(stdout) != 0) {
        s.outputBroken = true;
    }
}

int run_watch(Session &s) {
    // Ctrl-C is how a watch ends, so it is no failure.
    s.quietFromNs = now_ns(CLOCK_MONOTONIC);
    bool silent = false;
    for (;;) {
        int64_t wake = silent ? -1 : s.quietFromNs + kSilentNs;
        bool interrupted = wait_until(s, report_or_done, wake) != 0;
        int64_t last = s.lastReportNs.load();
        if (last > s.quietFromNs) {
            // Said after the report that ended the silence, which the
            // callback has printed already.
            if (silent) {
                watch_line(s, "reports again after " +
                                  std::to_string((last - s.quietFromNs) / kNsPerSec) +
                                  " s of silence");
            }
            silent = false;
            s.quietFromNs = last;
        }
        if (interrupted || watch_done(s)) {
            return kExitOk;
        }
        if (!silent && now_ns(CLOCK_MONOTONIC) >= s.quietFromNs + kSilentNs) {
            watch_line(s,
                       "silent: no report for " +
                           std::to_string((now_ns(CLOCK_MONOTONIC) - s.quietFromNs) / kNsPerSec) +
                           " s");
            silent = true;
        }
    }
}

int run_report(const Session &s, struct mosquitto *client, const OperatorOptions &opts) {
    if (wait_until(s, subscribed, now_ns(CLOCK_MONOTONIC) + kConnectTimeoutNs) != 0) {
        return kExitInterrupted;
    }
    if (!s.subscribed) {
        fprintf(stderr, "boat-operator: broker %s did not confirm the subscription to %s\n",
                brokers_text().c_str(), gReportTopic.c_str());
        return kExitFailure;
    }
    if (!publish(client, wire_Command(kMessageReport), opts.verbose)) {
        return kExitFailure;
    }
    if (wait_until(s, report_shown, now_ns(CLOCK_MONOTONIC) + opts.reportTimeoutNs) != 0) {
        return kExitInterrupted;
    }
    if (report_shown(s)) {
        return kExitOk;
    }
    fprintf(stderr, "boat-operator: no report from %s within %.1f s (is the controller running?)\n",
            gDeviceTopic.c_str(), static_cast<double>(opts.reportTimeoutNs) / 1e9);
    return kExitFailure;
}

int run_command(Session &s, struct mosquitto *client, const OperatorOptions &opts) {
    std::string text;
    switch (opts.command) {
    case kDrive:
        return run_drive(s, client, opts);
    case kWatch:
        return run_watch(s);
    case kReport:
        if (opts.wait) {
            return run_report(s, client, opts);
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
// No second round of a first connect: a command is the operator's to give again.
void link_looping() {
    gSession.looping = true;
}

// The broker accepted the connection and granted the report topic, when reports are wanted.
void link_up() {
    Session &s = gSession;
    std::string broker = broker_Text(link_Broker());
    if (s.everUp) {
        fprintf(stderr, "boat-operator: reconnected to broker %s\n", broker.c_str());
    }
    s.broker = broker;
    s.subscribed = true;
    s.everUp = true;
    s.up = true;
    wake_main(s);
}

// What stood in the way of a broker, each once until the link is up: the
// first round's lines are the reason a command cannot be given.
void link_said(const std::string &line, bool) {
    fprintf(stderr, "boat-operator: %s\n", line.c_str());
}

// A link that was up is tried again, the list in turn, as watch expects of it.
bool link_ended(int, int, bool looped) {
    if (gSession.everUp) {
        if (looped && gSession.wantReports) {
            fprintf(stderr, "boat-operator: %s; reconnecting\n", link_Reason());
        }
        return true;
    }
    gSession.ended = true;
    wake_main(gSession);
    return false;
}

// Until stop_link: its disconnect ends the link's thread.
bool link_running() {
    return !gSession.stopping;
}

// The client with its callbacks, the session in their user data; nullptr,
// said on standard error, when there is none.
struct mosquitto *make_client(Session &s) {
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
    mosquitto_user_data_set(client, &s);
    mosquitto_connect_callback_set(client, on_connect);
    mosquitto_disconnect_callback_set(client, on_disconnect);
    mosquitto_message_callback_set(client, on_message);
    return client;
}

// Starts the link on a thread of its own, into link.
void start_link(struct mosquitto *client, std::thread &link) {
    // The main thread publishes while that thread runs the loop.
    mosquitto_threaded_set(client, true);
    LinkLoop loop{true, link_running, link_looping, link_ended, nullptr};
    // Reports come on the report topic, the device topic unless it is set.
    if (gSession.wantReports) {
        loop.topics = {gReportTopic};
    }
    loop.reached = link_up;
    loop.say = link_said;
    link = std::thread(link_Run, client, loop);
}

// Every entry of the list its bound for the CONNACK and one for the SUBACK,
// a round of asking for a refused subscription, and a second more.
int64_t answer_timeout_ns() {
    int64_t entry = 2 * kConnectBoundNs + kSubscribeAsks * kSubscribeRetryNs;
    return entry * static_cast<int64_t>(gBrokers.size()) + kNsPerSec;
}

// Waits until the link is up, then runs the command; the exit status. A round
// that reached nobody has said why, entry by entry.
int answer_and_command(Session &s, struct mosquitto *client, const OperatorOptions &opts) {
    if (wait_until(s, answered, now_ns(CLOCK_MONOTONIC) + answer_timeout_ns()) != 0) {
        return kExitInterrupted;
    }
    if (s.ended) {
        return kExitFailure;
    }
    if (!s.up) {
        fprintf(stderr, "boat-operator: cannot connect to broker %s: not up within %lld s\n",
                brokers_text().c_str(), static_cast<long long>(answer_timeout_ns() / kNsPerSec));
        return kExitFailure;
    }
    return run_command(s, client, opts);
}

// Disconnects and waits for the link to end.
// The DISCONNECT is queued behind the last publish and the loop writes both
// before it ends, so nothing sent at QoS 0 is lost by exiting.
void stop_link(Session &s, struct mosquitto *client, std::thread &link, int status) {
    s.stopping = true;
    mosquitto_disconnect(client);
    if (!s.looping && !s.ended) {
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
int run(Session &s, const OperatorOptions &opts) {
    s.wantReports = opts.command == kReport ? opts.wait : opts.command == kWatch;
    s.raw = opts.raw;
    s.reportLimit = opts.command == kReport ? 1 : opts.count;
    struct mosquitto *client = make_client(s);
    if (client == nullptr) {
        return kExitFailure;
    }
    std::thread link;
    start_link(client, link);
    if (gCommandPaths == 2 && opts.command == kDrive) {
        start_second();
    }
    int status = answer_and_command(s, client, opts);
    if (second_Stop()) {
        // Its thread is still inside the library's connect: the process ends
        // here rather than wait for it.
        stop_link(s, client, link, status);
        fflush(stdout);
        _exit(status);
    }
    stop_link(s, client, link, status);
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
    Session &s = gSession;
    s.mainThread = pthread_self();
    sigemptyset(&s.waitSignals);
    sigaddset(&s.waitSignals, SIGINT);
    sigaddset(&s.waitSignals, SIGTERM);
    sigaddset(&s.waitSignals, kWakeSignal);
    pthread_sigmask(SIG_BLOCK, &s.waitSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    mosquitto_lib_init();
    status = run(s, opts);
    mosquitto_lib_cleanup();
    return status;
}
