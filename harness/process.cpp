// Child processes on a pseudo-terminal or on pipes, with their output collected
// by a reader thread.
//
// The child is forked from a threaded test process, so everything it needs
// (argv, envp) is built before fork() and the child only makes
// async-signal-safe calls until execve.
#include "process.h"

#include "errno_text.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

extern char **environ;

std::string describe(const ExitStatus &status) {
    switch (status.how) {
    case ExitStatus::How::running:
        return "running";
    case ExitStatus::How::exited:
        return "exited(" + std::to_string(status.value) + ")";
    case ExitStatus::How::killed: {
        const char *name = sigabbrev_np(status.value);
        return std::string("killed(") +
               (name != nullptr ? std::string("SIG") + name : std::to_string(status.value)) + ")";
    }
    }
    return "?";
}

std::ostream &operator<<(std::ostream &out, const ExitStatus &status) {
    return out << describe(status);
}

namespace {

std::vector<std::string> build_environment(const Env &changes) {
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    for (const EnvVar &change : changes) {
        std::string prefix = change.name + "=";
        env.erase(std::remove_if(env.begin(), env.end(),
                                 [&](const std::string &e) { return e.starts_with(prefix); }),
                  env.end());
        if (change.value) {
            env.push_back(prefix + *change.value);
        }
    }
    return env;
}

std::vector<char *> pointers(std::vector<std::string> &strings) {
    std::vector<char *> out;
    out.reserve(strings.size() + 1);
    for (std::string &s : strings) {
        out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
}

void close_fd(int &f) {
    if (f >= 0) {
        ::close(f);
        f = -1;
    }
}

// What the child reports through its error pipe when it cannot become the program.
struct ChildFailure {
    enum Step : int { exec, scheduler } step;
    int error;
};

[[noreturn]] void child_failed(int error_fd, ChildFailure::Step step) {
    ChildFailure failure{step, errno};
    if (::write(error_fd, &failure, sizeof failure) < 0) {
        // Nothing more to report with.
    }
    _exit(127);
}

// In the child, between fork and exec: async-signal-safe calls only.
[[noreturn]] void exec_child(pid_t parent, int error_fd, int fifo_priority, char *const argv[],
                             char *const envp[]) {
    // A test that dies without running its destructors takes its children along.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) {
        _exit(127);
    }
    // Ignored signals survive exec; the program must start with the defaults.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < SIGRTMIN; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) {
            sigaction(sig, &dfl, nullptr);
        }
    }
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    if (fifo_priority > 0) {
        sched_param param{};
        param.sched_priority = fifo_priority;
        if (sched_setscheduler(0, SCHED_FIFO, &param) != 0) {
            child_failed(error_fd, ChildFailure::scheduler);
        }
    }
    // Whatever the test process has open without close-on-exec stays out of the child.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    execve(argv[0], argv, envp);
    child_failed(error_fd, ChildFailure::exec);
}

// A file for a child's stream, created or truncated, close-on-exec in the parent.
int open_output_file(const std::string &path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

// BOAT_TEST_WRAPPER's words, the first one looked up in PATH; none when it is unset.
std::vector<std::string> controller_wrapper() {
    std::vector<std::string> words;
    const char *wrapper = getenv("BOAT_TEST_WRAPPER");
    if (wrapper == nullptr) {
        return words;
    }
    std::string_view rest = wrapper;
    while (!rest.empty()) {
        size_t start = rest.find_first_not_of(" \t\n");
        if (start == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(start);
        size_t end = std::min(rest.find_first_of(" \t\n"), rest.size());
        words.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    if (!words.empty() && words[0].find('/') == std::string::npos) {
        const char *path = getenv("PATH");
        std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
        while (!dirs.empty()) {
            size_t colon = std::min(dirs.find(':'), dirs.size());
            std::string candidate = std::string(dirs.substr(0, colon)) + "/" + words[0];
            if (access(candidate.c_str(), X_OK) == 0) {
                words[0] = candidate;
                break;
            }
            dirs.remove_prefix(std::min(colon + 1, dirs.size()));
        }
    }
    return words;
}

// The child's ends of its standard streams, -1 where it has none of its own.
struct ChildEnds {
    int out = -1;
    int err = -1;
    int in = -1;
};

// A pseudo-terminal for the child's 0, 1 and 2; the parent's end in parent_out.
// false with the call that failed in what, errno as it left it.
bool open_pty(int &parent_out, ChildEnds &child, std::string &what) {
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 80;
    if (openpty(&parent_out, &child.out, nullptr, nullptr, &ws) != 0) {
        what = "openpty";
        return false;
    }
    fcntl(parent_out, F_SETFD, FD_CLOEXEC);
    fcntl(child.out, F_SETFD, FD_CLOEXEC);
    // Keep the program's own bytes: no "\r\n" in place of "\n".
    termios t{};
    if (tcgetattr(child.out, &t) != 0) {
        what = "tcgetattr";
        return false;
    }
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST | ONLCR);
    if (tcsetattr(child.out, TCSANOW, &t) != 0) {
        what = "tcsetattr";
        return false;
    }
    return true;
}

// Pipes or files for the child's streams, /dev/null its input; the parent's
// ends of the pipes in parent_out and parent_err. false as open_pty.
bool open_pipes(const ProcessOptions &options, int &parent_out, int &parent_err, ChildEnds &child,
                std::string &what) {
    int out_pipe[2];
    int err_pipe[2];
    if (!options.stdout_file.empty()) {
        child.out = open_output_file(options.stdout_file);
        if (child.out < 0) {
            what = "open " + options.stdout_file;
            return false;
        }
    } else if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        what = "pipe2";
        return false;
    } else {
        parent_out = out_pipe[0];
        child.out = out_pipe[1];
    }
    if (!options.stderr_file.empty()) {
        child.err = options.stderr_file == options.stdout_file
                        ? fcntl(child.out, F_DUPFD_CLOEXEC, 0)
                        : open_output_file(options.stderr_file);
        if (child.err < 0) {
            what = "open " + options.stderr_file;
            return false;
        }
    } else if (options.mode == ProcessOptions::Mode::journal) {
        child.err = ::dup(child.out);
        if (child.err < 0) {
            what = "dup";
            return false;
        }
        fcntl(child.err, F_SETFD, FD_CLOEXEC);
    } else {
        if (pipe2(err_pipe, O_CLOEXEC) != 0) {
            what = "pipe2";
            return false;
        }
        parent_err = err_pipe[0];
        child.err = err_pipe[1];
    }
    child.in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (child.in < 0) {
        what = "open /dev/null";
        return false;
    }
    return true;
}

// In the child, between fork and exec: its streams, its session or group, then the program.
[[noreturn]] void start_child(const ProcessOptions &options, const ChildEnds &child, pid_t parent,
                              int error_fd, char *const argv[], char *const envp[]) {
    if (options.mode == ProcessOptions::Mode::pty) {
        // New session with the pty as its controlling terminal and as fds 0, 1, 2.
        // NOLINTNEXTLINE(concurrency-mt-unsafe): the forked child has one thread.
        if (login_tty(child.out) != 0) {
            _exit(127);
        }
    } else {
        if (options.new_session) {
            setsid();
        } else {
            setpgid(0, 0);
        }
        if (dup2(child.in, 0) < 0 || dup2(child.out, 1) < 0 || dup2(child.err, 2) < 0) {
            _exit(127);
        }
    }
    exec_child(parent, error_fd, options.fifo_priority, argv, envp);
}

// What the child said before its exec: true, with it in failure, when the exec
// or a step before it failed; false when the program runs.
bool exec_failed(int error_fd, ChildFailure &failure) {
    ssize_t n;
    do {
        n = ::read(error_fd, &failure, sizeof failure);
    } while (n < 0 && errno == EINTR);
    return n > 0;
}

} // namespace

Process::~Process() {
    finish();
}

bool Process::start(const ProcessOptions &options) {
    if (pid_ > 0 || reader_.joinable()) {
        error_ = "already started";
        return false;
    }
    if (options.mode != ProcessOptions::Mode::pipes &&
        (!options.stdout_file.empty() || !options.stderr_file.empty() || options.on_output)) {
        error_ = "stdout_file, stderr_file and on_output go with pipes mode";
        return false;
    }
    std::vector<std::string> args;
    if (options.program == kControllerPath) {
        args = controller_wrapper();
    }
    args.push_back(options.program);
    args.insert(args.end(), options.args.begin(), options.args.end());
    std::vector<std::string> env = build_environment(options.env);
    std::vector<char *> argv = pointers(args);

    ChildEnds child;
    int error_pipe[2] = {-1, -1};
    auto fail = [&](const std::string &what) {
        error_ = what + ": " + errno_text(errno);
        close_fd(child.out);
        close_fd(child.err);
        close_fd(child.in);
        close_fd(error_pipe[0]);
        close_fd(error_pipe[1]);
        close_fd(out_fd_);
        close_fd(err_fd_);
        close_fd(wake_fds_[0]);
        close_fd(wake_fds_[1]);
        return false;
    };
    std::string what;
    if (options.mode == ProcessOptions::Mode::pty
            ? !open_pty(out_fd_, child, what)
            : !open_pipes(options, out_fd_, err_fd_, child, what)) {
        return fail(what);
    }
    if (pipe2(error_pipe, O_CLOEXEC) != 0 || pipe2(wake_fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
        return fail("pipe2");
    }
    if (options.mode == ProcessOptions::Mode::journal && options.journal_stream) {
        struct stat st {};
        if (fstat(child.out, &st) != 0) {
            return fail("fstat");
        }
        std::erase_if(env, [](const std::string &e) { return e.starts_with("JOURNAL_STREAM="); });
        env.push_back("JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" +
                      std::to_string(st.st_ino));
    }
    std::vector<char *> envp = pointers(env);

    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        return fail("fork");
    }
    if (pid == 0) {
        start_child(options, child, parent, error_pipe[1], argv.data(), envp.data());
    }
    if (options.mode != ProcessOptions::Mode::pty && !options.new_session) {
        // As the child does: whichever comes first, the group exists before anyone signals it.
        setpgid(pid, pid);
    }
    close_fd(child.out);
    close_fd(child.err);
    close_fd(child.in);
    close_fd(error_pipe[1]);
    ChildFailure failure{};
    bool failed = exec_failed(error_pipe[0], failure);
    close_fd(error_pipe[0]);
    if (failed) {
        int st = 0;
        waitpid(pid, &st, 0);
        errno = failure.error;
        return fail(failure.step == ChildFailure::scheduler
                        ? "SCHED_FIFO " + std::to_string(options.fifo_priority)
                        : "cannot execute " + options.program);
    }
    pid_ = pid;
    held_ = options.mode != ProcessOptions::Mode::pty && options.hold_output;
    on_output_ = options.on_output;
    reader_ = std::thread([this] { reader_loop(); });
    return true;
}

void Process::reader_loop() {
    int fds[2] = {out_fd_, err_fd_};
    char buf[4096];
    for (;;) {
        pollfd p[3];
        nfds_t count = 0;
        int which[3];
        for (int i = 0; i < 2; ++i) {
            if (fds[i] >= 0 && !(i == 0 && held_)) {
                p[count] = {fds[i], POLLIN, 0};
                which[count++] = i;
            }
        }
        if (count == 0 && fds[0] < 0) {
            break;
        }
        p[count] = {wake_fds_[0], POLLIN, 0};
        which[count] = -1;
        if (poll(p, count + 1, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (p[count].revents != 0) {
            char wake[16];
            while (::read(wake_fds_[0], wake, sizeof wake) > 0) {
            }
            if (stopping_) {
                break;
            }
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (p[i].revents == 0) {
                continue;
            }
            ssize_t got = ::read(fds[which[i]], buf, sizeof buf);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            if (got <= 0) {
                // EOF on a pipe, EIO on a pty master once the last slave fd is closed.
                fds[which[i]] = -1;
                continue;
            }
            if (which[i] == 0 && on_output_) {
                on_output_(std::string_view(buf, static_cast<size_t>(got)));
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            (which[i] == 0 ? out_ : err_).append(buf, static_cast<size_t>(got));
            changed_.notify_all();
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    streams_closed_ = true;
    changed_.notify_all();
}

std::string Process::output() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
}

std::string Process::error_output() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return err_;
}

bool Process::wait_until(const std::function<bool(const std::string &, const std::string &)> &pred,
                         Millis timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return pred(out_, err_) || streams_closed_; });
    return pred(out_, err_);
}

bool Process::wait_output(std::string_view needle, Millis timeout) {
    return wait_until(
        [needle](const std::string &out, const std::string &) {
            return out.find(needle) != std::string::npos;
        },
        timeout);
}

bool Process::wait_error(std::string_view needle, Millis timeout) {
    return wait_until(
        [needle](const std::string &, const std::string &err) {
            return err.find(needle) != std::string::npos;
        },
        timeout);
}

bool Process::reap(bool block) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pid_ <= 0 || status_.how != ExitStatus::How::running) {
            return pid_ > 0;
        }
    }
    int st = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &st, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r != pid_) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (WIFEXITED(st)) {
        status_ = ExitStatus::exited(WEXITSTATUS(st));
    } else {
        status_ = ExitStatus::killed(WTERMSIG(st));
    }
    return true;
}

ExitStatus Process::status() {
    reap(false);
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

void Process::hold_output(bool held) {
    held_ = held;
    char c = 0;
    if (::write(wake_fds_[1], &c, 1) < 0) {
        // The pipe is full: a wake-up is pending already.
    }
}

bool Process::signal(int sig) {
    if (pid_ <= 0 || status().how != ExitStatus::How::running) {
        return false;
    }
    return ::kill(pid_, sig) == 0;
}

ExitStatus Process::wait_exit(Millis timeout) {
    if (pid_ <= 0) {
        return {};
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reap(false)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return {};
        }
        std::this_thread::sleep_for(Millis(5));
    }
    // The child is gone; what it wrote is in the buffers, so the rest comes at once
    // unless something it left behind still holds the terminal or pipes.
    auto drain = std::max(deadline, std::chrono::steady_clock::now() + Millis(1000));
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_until(lock, drain, [&] { return streams_closed_; });
    return status_;
}

ExitStatus Process::stop(Millis timeout) {
    signal(SIGTERM);
    ExitStatus st = wait_exit(timeout);
    if (st.how == ExitStatus::How::running) {
        signal(SIGKILL);
        st = wait_exit(timeout);
    }
    return st;
}

void Process::finish() {
    if (pid_ > 0) {
        bool gone = status().how != ExitStatus::How::running;
        // The child leads its own process group: this takes whatever it started too.
        ::kill(-pid_, SIGKILL);
        if (!gone) {
            ::kill(pid_, SIGKILL);
            reap(true);
        }
    }
    if (reader_.joinable()) {
        stopping_ = true;
        char c = 0;
        if (::write(wake_fds_[1], &c, 1) < 0) {
            // The reader also ends on its own once the streams close.
        }
        reader_.join();
    }
    close_fd(out_fd_);
    close_fd(err_fd_);
    close_fd(wake_fds_[0]);
    close_fd(wake_fds_[1]);
}
