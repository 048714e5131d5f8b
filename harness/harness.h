// The harness shared by the tests, the benchmark and the tools: temporary
// directories, child processes on a pseudo-terminal or on pipes, a private
// mosquitto broker, an MQTT client that records what it hears, the simulated
// board's trace file, serial ptys, a PWM class tree that keeps the kernel's
// rules (boat-pwmfs), NMEA sentences (nmea.h) and the clock (clock.h). It knows nothing of
// GoogleTest: tests/support/support.h puts the assertions on top.
//
// Nothing here throws. Functions that can fail return false (or an empty
// value) and leave the reason in error() where there is one, so a test can
// write ASSERT_TRUE(x.start(...)) << x.error(). Failures that have no caller to
// return to (a temp dir that cannot be made) go to harness_failure(). Every
// helper cleans up after itself on destruction, also when its user has
// already failed.
//
// Children are started from the thread that calls start() and are killed if
// that thread ends (PR_SET_PDEATHSIG), so start them from the test's own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <termios.h>
#include <thread>
#include <unordered_set>
#include <vector>

#include "clock.h"
#include "nmea.h"
#include "trace.h"

struct mosquitto;
struct mosquitto_message;

using Millis = std::chrono::milliseconds;

// Default bound for waits on things that normally take about a second.
constexpr Millis kDefaultWait{10000};

// The controller this build made.
constexpr const char *kControllerPath = BOAT_CONTROLLER_PATH;

// ---- Failures ----------------------------------------------------------------

// Reports a failure that no caller can be told of; by default it goes to
// standard error, the tests' support layer makes it a test failure.
void harness_failure(const std::string &what);
using HarnessFailureHook = void (*)(const std::string &what);
void harness_set_failure_hook(HarnessFailureHook hook);

// The system's text for an error number; safe on any thread, unlike strerror.
std::string error_text(int err);

// ---- Files -------------------------------------------------------------------

// A fresh directory prefix + "XXXXXX" (/tmp/boat-test-XXXXXX by default), removed
// with everything in it on destruction unless kept; harness_failure() when it
// cannot be made.
struct TempDir {
    explicit TempDir(std::string_view prefix = "/tmp/boat-test-");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    // Empty when the directory could not be made.
    const std::string &path() const { return path_; }
    // path()/name; nothing is created.
    std::string file(std::string_view name) const;
    // Leaves the directory and its files in place on destruction, to be looked at.
    void keep() { kept_ = true; }

  private:
    std::string path_;
    bool kept_ = false;
};

// Whole contents of a file; nullopt when it cannot be read.
std::optional<std::string> read_text_file(const std::string &path);
// Creates or truncates path with contents; false on any error.
bool write_text_file(const std::string &path, std::string_view contents);

// ---- Environment -------------------------------------------------------------

// One change to the inherited environment: set name=value, or unset name when value is nullopt.
struct EnvVar {
    std::string name;
    std::optional<std::string> value;
};
using Env = std::vector<EnvVar>;

// Environment for the controller: every inherited BOAT_* variable and the
// service manager's NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID unset, the
// simulated board (BOAT_BOARD=sim), the broker at 127.0.0.1:broker_port, then
// extra applied in order (later wins).
// BOAT_SERIAL_DEVICE is left to extra; without it the controller opens its default device.
Env make_env(int broker_port, const Env &extra = {});

// ---- Processes ---------------------------------------------------------------

// How a child ended: still running (or not waited for), exited with a code, or killed by a signal.
struct ExitStatus {
    enum class How { running, exited, killed };
    How how = How::running;
    int value = 0; // exit code or signal number

    static ExitStatus exited(int code) { return {How::exited, code}; }
    static ExitStatus killed(int sig) { return {How::killed, sig}; }
    bool operator==(const ExitStatus &) const = default;
};
// "running", "exited(2)", "killed(SIGTERM)": for gtest messages.
std::string describe(const ExitStatus &status);
std::ostream &operator<<(std::ostream &out, const ExitStatus &status);

// BOAT_TEST_WRAPPER (in the environment of the program using the harness), when
// set, is put in front of the controller wherever the harness starts it, as
// "valgrind --log-file=... --": words split at blanks and line ends, the first one looked up
// in PATH. Other programs are started as they are.
struct ProcessOptions {
    enum class Mode {
        pty,   // stdin, stdout and stderr on one pseudo-terminal: line-buffered, interleaved
        pipes, // stdout and stderr on pipes of their own, stdin /dev/null
        // stdout and stderr on one pipe, as a service manager's journal takes them,
        // stdin /dev/null; everything lands in output()
        journal,
    };
    std::string program = kControllerPath;
    std::vector<std::string> args{}; // argv[1..]; argv[0] is program
    Env env{};                       // applied to the test's own environment
    Mode mode = Mode::pty;
    // Not pty: stdout (the journal pipe) is left unread from the start, as by a
    // stalled reader, until hold_output(false).
    bool hold_output = false;
    // Pipes mode: a file (created or truncated) in place of the stdout or stderr
    // pipe, for output too long to keep or read while the child runs; that
    // stream then stays empty in output() or error_output(). The same path for
    // both makes one file, as 2>&1 does.
    std::string stdout_file{};
    std::string stderr_file{};
    // Pipes mode: each piece of stdout as it is read, on the reader thread, in
    // place of collecting it in output(): for a stream the caller watches as it
    // goes, such as a count of lines.
    std::function<void(std::string_view)> on_output{};
    // > 0: the child runs under SCHED_FIFO at this priority, which its threads
    // inherit; start() fails when it may not.
    int fifo_priority = 0;
    // Not pty: false keeps the child in the caller's session, in a process group
    // of its own all the same. The scheduler's autogroups (one per session) then
    // weigh it thread by thread with the caller's processes, not as a session apart.
    bool new_session = true;
};

// A child in a session (and process group) of its own (see new_session). Output is collected by a
// reader thread; on destruction the whole group is killed and reaped.
// In pty mode output post-processing is off, so the bytes are the program's own
// (no "\r\n" for "\n"); everything lands in output() and error_output() stays empty.
// In pipes mode stdio would buffer stdout fully; the controller line-buffers it itself.
class Process {
  public:
    Process() = default;
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    // Starts the child once; false (see error()) when the program cannot be executed.
    bool start(const ProcessOptions &options);
    const std::string &error() const { return error_; }
    pid_t pid() const { return pid_; }

    // Snapshots: pty output or stdout; stderr in pipes mode.
    std::string output() const;
    std::string error_output() const;
    // Waits until output() (error_output()) contains needle; false on timeout or when
    // the stream has closed without it.
    bool wait_output(std::string_view needle, Millis timeout = kDefaultWait);
    bool wait_error(std::string_view needle, Millis timeout = kDefaultWait);
    // Waits until pred(output, error_output) holds, or the streams close with it false.
    bool wait_until(const std::function<bool(const std::string &, const std::string &)> &pred,
                    Millis timeout = kDefaultWait);

    // Stops (true) or resumes (false) reading stdout, or the journal pipe: a held
    // pipe fills up and then blocks the child's writes to it.
    void hold_output(bool held);

    // Sends sig to the child itself (not its group); false when it is gone.
    bool signal(int sig);
    // Waits for the child to end, then for the rest of its output; running on timeout.
    ExitStatus wait_exit(Millis timeout = kDefaultWait);
    // SIGTERM, then SIGKILL when it has not ended within timeout; waits for the end.
    ExitStatus stop(Millis timeout = kDefaultWait);
    // Status without waiting: running until the child has ended.
    ExitStatus status();

  private:
    void reader_loop();
    void finish();
    bool reap(bool block);

    pid_t pid_ = -1;
    std::string error_;
    int out_fd_ = -1; // pty master or stdout pipe
    int err_fd_ = -1; // stderr pipe (pipes mode)
    int wake_fds_[2] = {-1, -1};
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_;
    std::string err_;
    bool streams_closed_ = false;
    std::atomic<bool> held_{false};
    std::atomic<bool> stopping_{false};
    std::function<void(std::string_view)> on_output_;
    ExitStatus status_;
};

// ---- Broker ------------------------------------------------------------------

// True when /usr/sbin/mosquitto and mosquitto_passwd can be run; tests GTEST_SKIP otherwise.
bool broker_available();

struct BrokerOptions {
    // Non-empty: a password file with this one user, and anonymous clients refused.
    std::string user{};
    std::string password{};
    // Retained messages (and sessions) saved in the broker's temp dir on stop and
    // loaded again by restart(), as a broker with persistence on keeps them.
    bool persistence = false;
    // Non-empty: a second listener, with TLS, on tls_port(), with this certificate and
    // key (PEM files); tls_ca checks client certificates, which require_certificate demands.
    std::string tls_cert{};
    std::string tls_key{};
    std::string tls_ca{};
    bool require_certificate = false;
    // Nagle's algorithm off on the broker's sockets (set_tcp_nodelay), as scripts/run
    // and a deployment start it: otherwise a small message waits for the
    // acknowledgement of the one before, which the receiver's delayed
    // acknowledgement makes tens of milliseconds on loopback and a round trip on a
    // mobile link. false: Debian's default.
    bool tcp_nodelay = true;
    // Every message type in the log, each PUBLISH among them, as waits on log lines
    // need; false keeps mosquitto's default types, for a broker under a flood of
    // messages that such a log would slow down.
    bool log_all = true;
    // Non-empty: the broker's dynamic security plugin with this configuration (JSON),
    // written as dir() + "/dynamic-security.json". Unlike an acl_file, whose denied
    // subscriptions are granted and then get nothing, its rules refuse a subscription
    // in the SUBACK (0x80); they change through $CONTROL/dynamic-security/v1.
    std::string dynamic_security{};
    // The broker program (mosquitto_passwd is always Debian's).
    std::string program = "/usr/sbin/mosquitto";
    // The broker process's ProcessOptions::new_session.
    bool new_session = true;
};

// The path of mosquitto's dynamic security plugin, empty when it is not installed.
std::string dynamic_security_plugin();

// A loopback port that was free a moment ago (0 when none could be had).
int free_port();
// Whether something listens on 127.0.0.1:port (a connection is made and closed at once).
bool port_accepts(int port);

// A private mosquitto on a free 127.0.0.1 port, with its config, password file and
// log in a temp dir of its own. Killed and cleaned up on destruction.
class Broker {
  public:
    Broker() = default;
    ~Broker();
    Broker(const Broker &) = delete;
    Broker &operator=(const Broker &) = delete;

    // Starts on a fresh port and waits until it accepts connections; false (see error()) if not.
    bool start(const BrokerOptions &options = {}, Millis timeout = kDefaultWait);
    const std::string &error() const { return error_; }
    int port() const { return port_; }
    int tls_port() const { return tls_port_; } // 0 without TLS
    pid_t pid() const;
    bool running() const { return process_ != nullptr; }

    // SIGTERM and wait (SIGKILL after timeout); true when it ended on the SIGTERM.
    bool stop(Millis timeout = kDefaultWait);
    // SIGKILL and reap.
    void kill();
    // SIGSTOP / SIGCONT: connections stay open but nothing is answered.
    void pause();
    void resume();
    // Stops it if running, then starts it again on the same port, retrying while the port is busy.
    bool restart(Millis timeout = kDefaultWait);

    // The broker's log (every message type) plus anything it wrote to stdout/stderr.
    std::string log() const;
    // Waits until log() contains needle (e.g. a client's SUBSCRIBE line).
    bool wait_log(std::string_view needle, Millis timeout = kDefaultWait) const;
    // The broker's temp dir.
    std::string dir() const;

  private:
    bool launch(int port, std::chrono::steady_clock::time_point deadline);
    void retire(Millis timeout);

    std::string program_;
    bool new_session_ = true;
    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<Process> process_;
    std::string earlier_output_; // stdout/stderr of the broker runs before this one
    int port_ = 0;
    int tls_port_ = 0;
    std::string tls_conf_; // the TLS listener's options
    bool paused_ = false;
    std::string error_;
};

// ---- MQTT client -------------------------------------------------------------

struct MqttMessage {
    std::string topic;
    std::string payload;
    std::chrono::steady_clock::time_point at; // arrival, steady_clock
};

// A libmosquitto client (threaded mode) with a network thread of its own. It records
// every message it receives, reconnects a second after losing the broker and then
// subscribes again, and disconnects on destruction.
// The thread is ours rather than mosquitto_loop_start's: that one cannot be stopped
// reliably while it is reconnecting, which hung destructors after a broker restart.
class MqttClient {
  public:
    MqttClient();
    ~MqttClient();
    MqttClient(const MqttClient &) = delete;
    MqttClient &operator=(const MqttClient &) = delete;

    // Before connect(): Nagle's algorithm off on the client's socket (MOSQ_OPT_TCP_NODELAY);
    // libmosquitto leaves it on. False when the library refuses.
    bool set_tcp_nodelay(bool on);
    // Connects to 127.0.0.1:port and waits for the broker's answer; false unless accepted
    // (connack() then tells the refusal code, -1 for no answer).
    bool connect(int port, const std::string &user = "", const std::string &password = "",
                 Millis timeout = kDefaultWait);
    // Subscribes and waits for the broker's acknowledgement.
    bool subscribe(const std::string &topic, int qos = 0, Millis timeout = kDefaultWait);
    // Unsubscribes (also from later connections) and waits for the acknowledgement.
    bool unsubscribe(const std::string &topic, Millis timeout = kDefaultWait);
    // Publishes and waits until the library has sent it (QoS 0) or it was acknowledged.
    bool publish(const std::string &topic, std::string_view payload, int qos = 0,
                 bool retain = false, Millis timeout = kDefaultWait);
    // Hands a QoS 0 message to the network thread without waiting for it to go out,
    // for a sender whose own schedule or pace is what counts; false when the
    // library refuses it.
    bool send(const std::string &topic, std::string_view payload);

    int connack() const;     // result code of the last CONNACK, -1 before any
    int connections() const; // CONNACKs with code 0 so far
    bool connected() const;  // connected now
    const std::string &id() const { return id_; }

    std::vector<MqttMessage> messages() const;
    size_t count() const;
    void clear();
    // Waits until pred(messages) holds.
    bool wait_for(const std::function<bool(const std::vector<MqttMessage> &)> &pred,
                  Millis timeout = kDefaultWait);
    // Waits until at least n messages have arrived.
    bool wait_count(size_t n, Millis timeout = kDefaultWait);
    // First message at index >= from for which pred holds, waiting for it.
    std::optional<MqttMessage> wait_message(const std::function<bool(const MqttMessage &)> &pred,
                                            size_t from = 0, Millis timeout = kDefaultWait);
    // Waits until connections() reaches n (n-1 reconnections after the first).
    bool wait_connections(int n, Millis timeout = kDefaultWait);

  private:
    static void on_connect(struct mosquitto *, void *self, int rc);
    static void on_disconnect(struct mosquitto *, void *self, int rc);
    static void on_message(struct mosquitto *, void *self, const struct mosquitto_message *);
    static void on_subscribe(struct mosquitto *, void *self, int mid, int, const int *);
    static void on_publish(struct mosquitto *, void *self, int mid);
    static void on_unsubscribe(struct mosquitto *, void *self, int mid);
    bool wait(const std::function<bool()> &pred, Millis timeout);
    // Waits for the SUBACK or completed publish of mid, and forgets it.
    bool wait_acked(int mid, Millis timeout);
    void network_loop();
    void stop_loop();

    struct mosquitto *client_ = nullptr;
    std::thread loop_;
    std::atomic<bool> stopping_{false};
    std::string id_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<MqttMessage> messages_;
    std::vector<std::pair<std::string, int>> topics_; // resubscribed on every connection
    std::vector<int> acked_;            // mids of SUBACKs, UNSUBACKs and completed publishes
    std::unordered_set<int> unawaited_; // mids of send()s not yet gone out
    int connack_ = -1;
    int connections_ = 0;
    bool connected_ = false;
};

// ---- Simulated board trace (BOAT_SIM_TRACE) ------------------------------------

// Trace lines and their parser: board/trace.h.
// Every complete line of the file; a last line without line end is left for the next read.
// bad (optional) receives the number of lines that did not parse. Missing file: empty.
std::vector<TraceLine> read_trace(const std::string &path, int *bad = nullptr);
// The lines of one pin and kind, in file order.
std::vector<TraceLine> trace_lines(const std::vector<TraceLine> &lines, int pin,
                                   std::string_view kind);
// Value of the last line of that pin and kind.
std::optional<int64_t> trace_last(const std::vector<TraceLine> &lines, int pin,
                                  std::string_view kind);
// Re-reads the file until pred holds; seen (optional) receives the last lines read.
bool wait_trace(const std::string &path,
                const std::function<bool(const std::vector<TraceLine> &)> &pred,
                Millis timeout = kDefaultWait, std::vector<TraceLine> *seen = nullptr);

// ---- Serial pseudo-terminal ----------------------------------------------------

// A pty pair standing in for the GNSS serial port: the program opens slave_path(),
// the test writes the receiver's bytes to the master. The test keeps the slave open
// too, so the line is not hung up between opens and its settings persist.
// The slave starts raw (cfmakeraw: no echo, no CR/LF translation).
class PtyPair {
  public:
    PtyPair() = default;
    ~PtyPair();
    PtyPair(const PtyPair &) = delete;
    PtyPair &operator=(const PtyPair &) = delete;

    // Opens the pair; false (see error()) on failure.
    bool open();
    const std::string &error() const { return error_; }
    const std::string &slave_path() const { return slave_path_; }
    int master() const { return master_; }
    int slave() const { return slave_; }

    // Writes all bytes to the master, waiting while the line's buffers are full.
    bool write(std::string_view bytes, Millis timeout = kDefaultWait);
    // The slave's current settings (as the program left them).
    termios slave_termios() const;
    // Changes the slave's settings, e.g. t.c_iflag |= ICRNL.
    bool set_slave_termios(const std::function<void(termios &)> &change);

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string slave_path_;
    std::string error_;
};

// ---- PWM class tree (boat-pwmfs) -------------------------------------------------

// boat-pwmfs as this build made it; empty when libfuse3 was not there to build it.
constexpr const char *kPwmfsPath = BOAT_PWMFS_PATH;

// How a tree starts; boat-pwmfs --help tells the table's lines and the options.
struct PwmTreeOptions {
    // "chip 0 1f00098000.pwm npwm=4 of=/axi/pcie@120000/rp1/pwm@98000",
    // "channel 0 2 inversed", "channel 0 3 running fail=duty_cycle:EIO" (a driver
    // that refuses those writes), ... Empty: chip 0 fe20c000.pwm (of /soc/pwm@7e20c000)
    // with two fresh channels.
    std::vector<std::string> table{};
    Millis delay{100};    // from an export to its pwmK/, as udev sees it
    Millis udev_delay{0}; // pwmK/ root's with the kernel's modes for this long after
    std::string owner{};  // every file's user and group (name or number); empty: root
    std::string group{};
    int mode = 0;             // the writable files' mode, e.g. 0660; 0: the kernel's
    bool allow_other = false; // other users than root may look in (the controller as boat)
};

// One write as the tree took it: path under class/pwm ("pwmchip0/pwm1/period"),
// the bytes written, and 0 or the errno the writer got.
struct PwmWrite {
    std::string path;
    std::string text;
    int error = 0;
    bool operator==(const PwmWrite &) const = default;
};
// pwmchip0/pwm1/period "1000\n" EINVAL, as in the log.
std::ostream &operator<<(std::ostream &out, const PwmWrite &w);

// A channel as the driver holds it, exported or not.
struct PwmChannelState {
    bool exported = false;
    bool claimed = false; // held by a kernel consumer
    uint64_t period = 0;
    uint64_t duty_cycle = 0;
    bool inversed = false;
    bool enabled = false;
    bool operator==(const PwmChannelState &) const = default;
};
// "exported period=1000 duty_cycle=0 normal enabled"
std::ostream &operator<<(std::ostream &out, const PwmChannelState &s);

// A boat-pwmfs mounted in a temp dir of its own for one test. stop() and the
// destructor unmount it and remove the dir, also after a failed test or a
// server that was killed; start() first detaches mounts a crashed run left.
class PwmTree {
  public:
    PwmTree() = default;
    ~PwmTree();
    PwmTree(const PwmTree &) = delete;
    PwmTree &operator=(const PwmTree &) = delete;

    // Mounts and waits until the tree answers; false (see error()) if not.
    bool start(const PwmTreeOptions &options = {}, Millis timeout = kDefaultWait);
    // After a failed start(): FUSE cannot be used on this machine (boat-pwmfs
    // not built, no /dev/fuse, mounting refused); a test skips with error().
    bool unavailable() const { return unavailable_; }
    const std::string &error() const { return error_; }

    const std::string &root() const { return root_; } // the mount point
    std::string pwm_root() const;                     // root()/class/pwm: the map's pwm-root
    std::string file(std::string_view path) const;    // pwm_root()/path
    std::string log_path() const;
    pid_t pid() const;

    // One write(2) of text to pwm_root()/path, as a board layer or another user
    // of the channel makes it: 0 or the errno it got.
    int write(std::string_view path, std::string_view text) const;
    // Every write so far, in the order the tree applied them.
    std::vector<PwmWrite> writes() const;
    // Re-reads the log until pred holds; seen (optional) receives the last writes read.
    bool wait_writes(const std::function<bool(const std::vector<PwmWrite> &)> &pred,
                     Millis timeout = kDefaultWait, std::vector<PwmWrite> *seen = nullptr) const;
    // Channel of pwmchip<chip>, from the tree's own record; nullopt when it has none.
    std::optional<PwmChannelState> state(int chip, int channel) const;

    // SIGTERM, waits, unmounts whatever is left; true when boat-pwmfs ended
    // cleanly, else error() says how it ended and what it wrote to stderr.
    bool stop(Millis timeout = kDefaultWait);

  private:
    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<Process> process_;
    std::string root_;
    std::string error_;
    bool unavailable_ = false;
};

// Detaches every boat-pwmfs mount whose server has gone (ENOTCONN) and removes its
// mount point; returns how many. start() does this itself.
int pwmfs_detach_stale();

// ---- RabbitMQ cluster ------------------------------------------------------------

// True when Debian's rabbitmq-server (its scripts, rabbitmqctl, the MQTT plugin) and
// epmd are installed; tests GTEST_SKIP otherwise.
bool rabbitmq_available();
// The installed server's version ("3.10.8" in Debian 12, "4.0.5" in Debian 13), or
// empty when there is none.
std::string rabbitmq_version();

struct RabbitClusterOptions {
    int nodes = 3;
    // Erlang schedulers per node (+S n:n): each node would otherwise start one per
    // core of the machine, three nodes three times over.
    int schedulers = 2;
};

// A cluster of RabbitMQ nodes (Debian's rabbitmq-server with its rabbitmq_mqtt
// plugin) on free 127.0.0.1 ports: per node an AMQP, a distribution and an MQTT
// listener, and one epmd of the cluster's own on a port of its own, bound to
// loopback. Configuration, data, logs, the Erlang cookie and HOME are in a temp
// dir of its own; nothing of the system's rabbitmq (its service, /etc/rabbitmq,
// /var/lib/rabbitmq) is used. The nodes boot in parallel, then the second and
// later join the first (rabbitmqctl join_cluster). The MQTT listeners refuse
// anonymous clients; user() and password() are the one user there is.
// Nodes are numbered from 1. Everything is killed and removed on destruction.
class RabbitCluster {
  public:
    RabbitCluster() = default;
    ~RabbitCluster();
    RabbitCluster(const RabbitCluster &) = delete;
    RabbitCluster &operator=(const RabbitCluster &) = delete;

    // Boots and clusters the nodes and waits until every MQTT listener accepts
    // connections; false (see error(), with the nodes' logs) if not.
    bool start(const RabbitClusterOptions &options = {}, Millis timeout = Millis(180000));
    const std::string &error() const { return error_; }
    int size() const { return static_cast<int>(nodes_.size()); }

    int mqtt_port(int node) const;
    int amqp_port(int node) const;
    // "rabbit2@localhost"
    std::string node_name(int node) const;
    const std::string &user() const { return user_; }
    const std::string &password() const { return password_; }
    // BOAT_BROKER_HOST for every node's MQTT listener, "127.0.0.1:p1,127.0.0.1:p2,...",
    // starting with node first and going round.
    std::string broker_list(int first = 1) const;

    // How long start() took, and of that the parallel boot and the joins, in seconds.
    double start_seconds() const { return start_seconds_; }
    double boot_seconds() const { return boot_seconds_; }
    double join_seconds() const { return join_seconds_; }

    // SIGKILL to the node's whole process group, as a crashed host: its
    // connections drop, nothing of it says goodbye.
    void kill(int node);
    // Boots the node again on its ports with its data, as after a crash; it
    // rejoins the cluster by itself. Waits for its MQTT listener.
    bool restart(int node, Millis timeout = Millis(120000));
    bool running(int node) const;
    // The Erlang VM's pid (the process that does the work), -1 when not running.
    pid_t vm_pid(int node) const;

    // rabbitmqctl -n <node> args...; true on exit status 0; out (optional) gets its output.
    bool ctl(int node, const std::vector<std::string> &args, std::string *out = nullptr,
             Millis timeout = Millis(60000));
    // The node's log file plus what it wrote to stdout/stderr.
    std::string log(int node) const;
    std::string dir() const;

  private:
    struct Node {
        int amqp = 0, dist = 0, mqtt = 0;
        std::string dir;
        std::unique_ptr<Process> process;
        std::string earlier_output;
    };
    bool launch(int node);
    bool wait_listening(int node, std::chrono::steady_clock::time_point deadline);
    Env node_env(int node) const;
    Env ctl_env() const;
    const Node *at(int node) const;

    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<Process> epmd_;
    int epmd_port_ = 0;
    int schedulers_ = 2;
    std::vector<Node> nodes_;
    std::string user_ = "boat-mqtt";
    std::string password_;
    double start_seconds_ = 0, boot_seconds_ = 0, join_seconds_ = 0;
    std::string error_;
};
