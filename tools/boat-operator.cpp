// boat-operator: the operator's side of the boat's MQTT link, from a shell.
//
// It sends drive, pin, report, silence, hold and release commands on the
// device topic and shows the controller's status reports, its availability
// and position, and its word on its motors (what they do, who holds the boat
// and who drives it), never a guess of its own. Broker settings are the controller's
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
#include "datagram_path.h"
#include "errno_text.h"
#include "operator_settings.h"
#include "second_path.h"
#include "wire.h"

#include <atomic>
#include <cJSON.h>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mosquitto.h>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <signal.h>
#include <string>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

// A quarter of the controller's 200 ms dead-man window: a command lost on the
// way, or two, still leaves the motor running.
constexpr int64_t kDrivePeriodNs = 50000000;
constexpr int64_t kConnectTimeoutNs = 5000000000;
// How long a drive waits after its stop for the boat's word that the motors are at 0.
constexpr int64_t kStopWordWaitNs = 500000000;
constexpr int kWakeSignal = SIGUSR1;

// The operator's one session with the broker.
struct Session {
    // Set by the main thread before the link's thread starts; read-only after.
    pthread_t mainThread;
    sigset_t waitSignals; // what wait_until waits for
    bool wantReports = false;
    bool printReports = false; // each report printed as it comes (report, watch)
    bool wantWord = false;     // the boat's word on the motors topic
    bool wantFleet = false;    // the status and position topics (status)
    bool liveWord = false;     // each word shown as it comes (drive)
    bool tty = false;          // standard output is a terminal: the live word on one line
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

    // What the link's thread heard, for the main thread, under heardLock.
    mutable std::mutex heardLock;
    Report report;
    int64_t reportNs = 0; // CLOCK_MONOTONIC of its arrival; 0: none yet
    BoatWord word;
    int64_t wordNs = 0; // likewise
    long words = 0;     // words heard
    std::optional<std::string> availability;
    std::string position;   // the position topic's JSON; "" none yet
    bool liveShown = false; // a live word is on the terminal's line

    // Written by the main thread, read by the link's: until stop_link.
    std::atomic<bool> stopping{false};
    // Written by the main thread before it sends a hold (1) or a release (0);
    // -1: none. Read by word_says.
    std::atomic<int> wantHeld{-1};
    std::atomic<long> wordsBefore{0}; // words heard before that command went out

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

// "operator-812", "you" for this tool's own identifier, "(no src)" for the anonymous sender.
std::string sender_text(const std::string &src) {
    if (src == gClientId) {
        return "you";
    }
    return src.empty() ? "(no src)" : src;
}

// The boat's word as a line: "left 450 ahead, right 0 astern, held by deck-2, nobody driving".
std::string word_text(const BoatWord &w) {
    std::string text;
    for (int i = 0; i < kMotorCount; i++) {
        if (i > 0) {
            text += ", ";
        }
        text += std::string(kWordMotorNames[i]) + " " + std::to_string(w.motors[i].duty) +
                (w.motors[i].astern ? " astern" : " ahead");
    }
    if (!w.held) {
        text += ", not held";
    } else if (w.held_by.has_value()) {
        text += ", held by " + sender_text(*w.held_by);
    } else {
        text += ", held since the start";
    }
    text += w.driver.has_value() ? ", driven by " + sender_text(*w.driver) : ", nobody driving";
    return text;
}

// A word as drive shows it as it comes: rewritten in place on a terminal.
void show_live_word(Session &s, const BoatWord &w) {
    std::string line = "boat: " + word_text(w);
    if (s.tty) {
        printf("\r\033[K%s", line.c_str());
        s.liveShown = true;
    } else {
        printf("%s %s\n", clock_text().c_str(), line.c_str());
    }
    if (fflush(stdout) != 0) {
        s.outputBroken = true;
    }
}

// ---- Callbacks (loop thread), the session in their user data -----------------

// The topics the command listens to, in one subscription.
std::vector<std::string> topics_of(const Session &s) {
    std::vector<std::string> topics;
    auto add = [&topics](bool wanted, const std::string &topic) {
        if (wanted && !topic.empty()) {
            topics.push_back(topic);
        }
    };
    // Reports come on the report topic, the device topic unless it is set.
    add(s.wantReports, gReportTopic);
    add(s.wantWord, gMotorsTopic);
    add(s.wantFleet, gStatusTopic);
    add(s.wantFleet, gPositionTopic);
    return topics;
}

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

// A message on the motors, status or position topic, kept for the main thread.
// Whether it was one of them.
bool heard_fleet(Session &s, const struct mosquitto_message *message) {
    const std::string topic = message->topic;
    const char *text = static_cast<const char *>(message->payload);
    const size_t length = message->payloadlen > 0 ? static_cast<size_t>(message->payloadlen) : 0;
    if (s.wantWord && topic == gMotorsTopic) {
        BoatWord word;
        if (wire_ReadWord(text, length, word)) {
            std::lock_guard lock(s.heardLock);
            s.word = word;
            s.wordNs = now_ns(CLOCK_MONOTONIC);
            s.words++;
            if (s.liveWord) {
                show_live_word(s, word);
            }
        }
        return true;
    }
    if (s.wantFleet && (topic == gStatusTopic || topic == gPositionTopic)) {
        std::lock_guard lock(s.heardLock);
        if (topic == gStatusTopic) {
            s.availability = std::string(text, length);
        } else {
            s.position = std::string(text, length);
        }
        return true;
    }
    return false;
}

void on_message(struct mosquitto *, void *session, const struct mosquitto_message *message) {
    Session &s = *static_cast<Session *>(session);
    if (message->payloadlen <= 0) {
        return;
    }
    if (heard_fleet(s, message)) {
        wake_main(s);
        return;
    }
    // The controller answers a report request twice while its periodic
    // reports are on; past the limit the rest is not for us.
    if (!s.wantReports || (s.reportLimit > 0 && s.reportsShown >= s.reportLimit)) {
        return;
    }
    const char *text = static_cast<const char *>(message->payload);
    if (!s.printReports) {
        Report report;
        if (wire_ReadReport(text, static_cast<size_t>(message->payloadlen), report)) {
            std::lock_guard lock(s.heardLock);
            s.report = report;
            s.reportNs = now_ns(CLOCK_MONOTONIC);
            s.reportsShown++;
            wake_main(s);
        }
        return;
    }
    if (show_report(s, text, message->payloadlen)) {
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
// The report and, where it is on, the word: how the boat answers a status.
bool status_heard(const Session &s) {
    std::lock_guard lock(s.heardLock);
    return s.reportNs != 0 && (!s.wantWord || s.wordNs != 0);
}
// A word since the hold or release went out that says what it asked for.
bool word_says(const Session &s) {
    std::lock_guard lock(s.heardLock);
    return s.words > s.wordsBefore && static_cast<int>(s.word.held) == s.wantHeld;
}
// A word since the drive's stop went out with both motors at 0.
bool word_stopped(const Session &s) {
    std::lock_guard lock(s.heardLock);
    bool stopped = s.words > s.wordsBefore;
    for (const MotorWord &m : s.word.motors) {
        stopped = stopped && m.duty == 0;
    }
    return stopped;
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
    // The same command, its seq and all, on the second path and as a
    // datagram: whichever copy comes second is dropped by the controller.
    second_Publish(text);
    datagram_PathSend(text, rc == MOSQ_ERR_SUCCESS);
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
int run_drive(Session &s, struct mosquitto *client, const OperatorOptions &opts) {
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
    {
        std::lock_guard lock(s.heardLock);
        s.wordsBefore = s.words;
    }
    if (sent && s.connected && !publish(client, wire_Drive(0, 0), opts.verbose) &&
        status == kExitOk) {
        status = kExitFailure;
    }
    // The boat's own word that it stopped, briefly, unless the operator is in a hurry.
    if (status == kExitOk && sent && s.wantWord && !gMotorsTopic.empty() &&
        wait_until(s, word_stopped, now_ns(CLOCK_MONOTONIC) + kStopWordWaitNs) != 0) {
        status = kExitInterrupted;
    }
    std::lock_guard lock(s.heardLock);
    if (s.liveShown) {
        putchar('\n');
        s.liveShown = false;
    }
    return status;
}

// The position topic's JSON as a line: "47.293567 N, 8.541700 E, fix, 1.5 kn, course 90 deg".
std::string position_text(const std::string &json) {
    cJSON *doc = cJSON_ParseWithLength(json.data(), json.size());
    const cJSON *lat = cJSON_GetObjectItemCaseSensitive(doc, "latitude");
    const cJSON *lon = cJSON_GetObjectItemCaseSensitive(doc, "longitude");
    if (!cJSON_IsNumber(lat) || !cJSON_IsNumber(lon)) {
        cJSON_Delete(doc);
        return "not one it can read: " + json;
    }
    char text[160];
    snprintf(text, sizeof text, "%.6f %c, %.6f %c", std::fabs(lat->valuedouble),
             lat->valuedouble < 0 ? 'S' : 'N', std::fabs(lon->valuedouble),
             lon->valuedouble < 0 ? 'W' : 'E');
    std::string out = text;
    out += cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(doc, "fix")) ? ", fix" : ", no fix";
    const cJSON *speed = cJSON_GetObjectItemCaseSensitive(doc, "speed_knots");
    if (cJSON_IsNumber(speed)) {
        snprintf(text, sizeof text, ", %.1f kn", speed->valuedouble);
        out += text;
    }
    const cJSON *course = cJSON_GetObjectItemCaseSensitive(doc, "course_deg");
    if (cJSON_IsNumber(course)) {
        snprintf(text, sizeof text, ", course %.0f deg", course->valuedouble);
        out += text;
    }
    const cJSON *age = cJSON_GetObjectItemCaseSensitive(doc, "age_s");
    if (cJSON_IsNumber(age)) {
        snprintf(text, sizeof text, ", %.1f s old when sent", age->valuedouble);
        out += text;
    }
    cJSON_Delete(doc);
    return out;
}

double seconds_since(int64_t ns) {
    return static_cast<double>(now_ns(CLOCK_MONOTONIC) - ns) / 1e9;
}

// What status heard, a line each; false when the boat sent no report.
bool print_status(const Session &s, const OperatorOptions &opts) {
    std::lock_guard lock(s.heardLock);
    const double timeout = static_cast<double>(opts.reportTimeoutNs) / 1e9;
    if (!gStatusTopic.empty()) {
        printf("boat %s: %s\n", gDeviceTopic.c_str(),
               s.availability ? s.availability->c_str() : ("nothing on " + gStatusTopic).c_str());
    }
    if (s.reportNs != 0) {
        printf("report: %.1f s old, ip %s, N %s, E %s%s\n", seconds_since(s.reportNs),
               s.report.ip.c_str(), s.report.north.c_str(), s.report.east.c_str(),
               s.report.connectfail ? ", connectfail" : "");
    } else {
        printf("report: none within %.1f s of asking\n", timeout);
    }
    if (!gPositionTopic.empty()) {
        printf("position: %s\n", s.position.empty() ? ("none yet on " + gPositionTopic).c_str()
                                                    : position_text(s.position).c_str());
    }
    if (!gMotorsTopic.empty()) {
        if (s.wordNs != 0) {
            printf("motors: %s (the boat's word, %.1f s old)\n", word_text(s.word).c_str(),
                   seconds_since(s.wordNs));
        } else {
            printf("motors: no word on %s within %.1f s of asking\n", gMotorsTopic.c_str(),
                   timeout);
        }
    }
    return s.reportNs != 0;
}

// Waits for the broker to confirm the subscription; the exit status, -1 to go on.
int wait_subscribed(const Session &s) {
    if (wait_until(s, subscribed, now_ns(CLOCK_MONOTONIC) + kConnectTimeoutNs) != 0) {
        return kExitInterrupted;
    }
    if (!s.subscribed) {
        std::string topics;
        for (const std::string &topic : topics_of(s)) {
            topics += (topics.empty() ? "" : ", ") + topic;
        }
        fprintf(stderr, "boat-operator: broker %s did not confirm the subscription to %s\n",
                brokers_text().c_str(), topics.c_str());
        return kExitFailure;
    }
    return -1;
}

int run_status(const Session &s, struct mosquitto *client, const OperatorOptions &opts) {
    if (int status = wait_subscribed(s); status >= 0) {
        return status;
    }
    // The request brings the report and the word, whatever the boat is doing.
    if (!publish(client, wire_Command(kMessageReport), opts.verbose)) {
        return kExitFailure;
    }
    if (wait_until(s, status_heard, now_ns(CLOCK_MONOTONIC) + opts.reportTimeoutNs) != 0) {
        return kExitInterrupted;
    }
    bool heard = print_status(s, opts);
    if (fflush(stdout) != 0) {
        return kExitFailure;
    }
    if (heard) {
        return kExitOk;
    }
    fprintf(stderr, "boat-operator: no report from %s within %.1f s (is the controller running?)\n",
            gDeviceTopic.c_str(), static_cast<double>(opts.reportTimeoutNs) / 1e9);
    return kExitFailure;
}

// A hold or a release, and then the boat's word that it is held or released.
int run_hold(Session &s, struct mosquitto *client, const OperatorOptions &opts, bool hold) {
    const bool waiting = opts.wait && !gMotorsTopic.empty();
    if (int status = waiting ? wait_subscribed(s) : -1; status >= 0) {
        return status;
    }
    {
        std::lock_guard lock(s.heardLock);
        s.wordsBefore = s.words;
    }
    s.wantHeld = hold ? 1 : 0;
    if (!publish(client, hold ? wire_Hold() : wire_Release(), opts.verbose)) {
        return kExitFailure;
    }
    if (!waiting) {
        return kExitOk;
    }
    if (wait_until(s, word_says, now_ns(CLOCK_MONOTONIC) + opts.reportTimeoutNs) != 0) {
        return kExitInterrupted;
    }
    bool said = word_says(s);
    std::lock_guard lock(s.heardLock);
    if (said) {
        printf("boat: %s\n", word_text(s.word).c_str());
        return fflush(stdout) == 0 ? kExitOk : kExitFailure;
    }
    if (s.words > s.wordsBefore) {
        fprintf(stderr, "boat-operator: the boat still says %s (%.1f s ago)\n",
                word_text(s.word).c_str(), seconds_since(s.wordNs));
    } else {
        fprintf(stderr,
                "boat-operator: no word from the boat on %s within %.1f s (is the controller "
                "running, with the same BOAT_MOTORS_TOPIC?)\n",
                gMotorsTopic.c_str(), static_cast<double>(opts.reportTimeoutNs) / 1e9);
    }
    return kExitFailure;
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
    if (int status = wait_subscribed(s); status >= 0) {
        return status;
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
    case kStatus:
        return run_status(s, client, opts);
    case kHold:
    case kRelease:
        return run_hold(s, client, opts, opts.command == kHold);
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
    // The topics a command cannot do without: the link is up once the broker
    // has granted them. A drive shows the boat's word as it comes, and goes on
    // without it.
    (gSession.liveWord ? loop.more_topics : loop.topics) = topics_of(gSession);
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
    const Command c = opts.command;
    s.wantReports = c == kReport ? opts.wait : c == kWatch || c == kStatus;
    s.printReports = c == kReport || c == kWatch;
    s.wantWord = c == kStatus || c == kDrive || ((c == kHold || c == kRelease) && opts.wait);
    s.wantFleet = c == kStatus;
    s.liveWord = c == kDrive;
    s.tty = isatty(STDOUT_FILENO) == 1;
    s.raw = opts.raw;
    s.reportLimit = c == kReport || c == kStatus ? 1 : opts.count;
    struct mosquitto *client = make_client(s);
    if (client == nullptr) {
        return kExitFailure;
    }
    std::thread link;
    start_link(client, link);
    if (gCommandPaths == 2 && opts.command == kDrive) {
        start_second();
    }
    std::string why;
    bool datagrams = opts.command == kDrive || opts.command == kHold || opts.command == kRelease;
    if (datagrams && !datagram_PathStart(why)) {
        fprintf(stderr, "boat-operator: %s\n", why.c_str());
    }
    int status = answer_and_command(s, client, opts);
    datagram_PathStop();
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
