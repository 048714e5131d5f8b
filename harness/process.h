// Child processes on a pseudo-terminal, on pipes or on one journal pipe, with
// their output collected as they run.
//
// Children are started from the thread that calls start() and are killed if
// that thread ends (PR_SET_PDEATHSIG), so start them from the test's own thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "files.h"

// The controller this build made.
constexpr const char *kControllerPath = BOAT_CONTROLLER_PATH;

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
    // Journal mode: JOURNAL_STREAM names the journal pipe (its device and
    // inode), as a service manager names the journal's stream.
    bool journal_stream = false;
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
