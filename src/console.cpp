// Console output that never holds the controller back.
#include "console.h"

#include "crash.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <cstdarg>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

bool gLogQuiet;

namespace {

// Enough for minutes of ordinary output; a console that takes nothing for
// longer loses what comes after, never the boat's time.
constexpr size_t kQueueMax = size_t{64} * 1024;
// Changes from one stream to the other that the queue can hold.
constexpr size_t kRunsMax = 256;
constexpr auto kFlushWait = std::chrono::milliseconds(500);

// Text of one stream, up to an absolute position in the queue.
struct Run {
    int fd;
    size_t end;
};

// The queue is a ring of bytes, allocated once: no allocation on the way of a
// line, and no memory that grows with the text written. Positions count every
// byte ever queued; the ring holds those from head to tail. On the heap and
// never freed: the writer thread still runs while exit() runs the destructors
// of static objects.
struct Console {
    std::mutex lock;
    std::condition_variable wake; // text queued, or a drop to report
    std::condition_variable idle; // everything written
    char ring[kQueueMax];
    size_t head = 0;      // next byte to write out
    size_t tail = 0;      // where the next byte queued goes
    Run runs[kRunsMax];   // which stream each byte goes to, oldest first
    size_t first_run = 0; // absolute index of the oldest run
    size_t run_count = 0;
    bool writing = false;  // the writer is writing text or the drop note
    bool dropping = false; // text is refused until the queue has been written out
    unsigned long long dropped = 0;
    // The cookies of the two streams: where their text goes.
    int out_fd = STDOUT_FILENO;
    int err_fd = STDERR_FILENO;
    // Whether the stream goes to the journal, which then takes each line's
    // priority from a "<N>" in front of it (sd-daemon(3)), and whether the
    // next byte queued for it starts a line.
    bool out_journal = false;
    bool err_journal = false;
    bool out_line_start = true;
    bool err_line_start = true;
    // Both streams are one (a service manager's one journal stream, one pipe):
    // a line starts where the last byte of either ended one.
    bool one_stream = false;
};

Console *console;

// The priority of what this thread writes now, 0: its stream's own (errors on
// standard error, notices on standard output). Set around one write by
// console_Info and console_Warning; queue_write runs on the writing thread.
thread_local int line_priority = 0;

constexpr int kPriorityError = 3;   // LOG_ERR
constexpr int kPriorityWarning = 4; // LOG_WARNING
constexpr int kPriorityNotice = 5;  // LOG_NOTICE
constexpr int kPriorityInfo = 6;    // LOG_INFO
// "<N>": every priority is one digit.
constexpr size_t kPrefixSize = 3;
constexpr const char *kWarningPrefix = "<4>";

Run &run_at(size_t index) {
    return console->runs[index % kRunsMax];
}

// Copies bytes in behind tail; the caller has made sure they fit.
void ring_put(const char *p, size_t size) {
    size_t at = console->tail % kQueueMax;
    size_t first = std::min(size, kQueueMax - at);
    memcpy(console->ring + at, p, first);
    memcpy(console->ring, p + first, size - first);
    console->tail += size;
}

// The bytes buf takes in the queue: with a prefix in front of every line it
// starts when the stream goes to the journal.
size_t queued_size(const char *buf, size_t size, bool journal, bool line_start) {
    if (!journal) {
        return size;
    }
    size_t starts = line_start && size > 0 ? 1 : 0;
    for (size_t i = 0; i + 1 < size; i++) {
        if (buf[i] == '\n') {
            starts++;
        }
    }
    return size + starts * kPrefixSize;
}

// Queues buf, with "<N>" in front of each line it starts when the stream goes
// to the journal. line_start: whether buf starts a line; set to whether the
// next byte will.
void queue_lines(const char *buf, size_t size, bool journal, int priority, bool &line_start) {
    if (!journal) {
        ring_put(buf, size);
    } else {
        const char prefix[kPrefixSize + 1] = {'<', static_cast<char>('0' + priority), '>', '\0'};
        size_t from = 0;
        while (from < size) {
            if (line_start) {
                ring_put(prefix, kPrefixSize);
            }
            const char *nl = static_cast<const char *>(memchr(buf + from, '\n', size - from));
            size_t end = nl != nullptr ? static_cast<size_t>(nl - buf) + 1 : size;
            ring_put(buf + from, end - from);
            line_start = nl != nullptr;
            from = end;
        }
    }
    if (size > 0) {
        line_start = buf[size - 1] == '\n';
    }
}

// Blocking write of everything, as stdio would do it. A descriptor someone left
// non-blocking is waited on here, on the console thread, never elsewhere.
void write_all(int fd, const char *p, size_t left) {
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n > 0) {
            p += n;
            left -= static_cast<size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            struct pollfd wait = {fd, POLLOUT, 0};
            poll(&wait, 1, -1);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // Closed or broken (EPIPE): that text cannot be written anywhere.
            return;
        }
    }
}

// Called by stdio with the stream's lock held: it must never wait on anything
// but this short lock.
ssize_t queue_write(void *cookie, const char *buf, size_t size) {
    const int *stream = static_cast<const int *>(cookie);
    int fd = *stream;
    bool is_err = stream == &console->err_fd;
    int priority = line_priority != 0 ? line_priority : is_err ? kPriorityError : kPriorityNotice;
    std::lock_guard lock(console->lock);
    bool journal = is_err ? console->err_journal : console->out_journal;
    bool &line_start =
        is_err && !console->one_stream ? console->err_line_start : console->out_line_start;
    size_t queued = queued_size(buf, size, journal, line_start);
    bool new_run =
        console->run_count == 0 || run_at(console->first_run + console->run_count - 1).fd != fd;
    if (console->dropping || console->tail - console->head + queued > kQueueMax ||
        (new_run && console->run_count == kRunsMax)) {
        console->dropping = true;
        console->dropped += size;
    } else {
        if (new_run) {
            run_at(console->first_run + console->run_count) = Run{fd, console->tail};
            console->run_count++;
        }
        queue_lines(buf, size, journal, priority, line_start);
        run_at(console->first_run + console->run_count - 1).end = console->tail;
    }
    console->wake.notify_one();
    return static_cast<ssize_t>(size);
}

void *console_function(void *) {
    std::unique_lock lock(console->lock);
    for (;;) {
        while (console->run_count > 0 && run_at(console->first_run).end == console->head) {
            console->first_run++;
            console->run_count--;
        }
        if (console->head != console->tail) {
            // The bytes from head on stay put until head passes them: queue_write
            // only adds behind tail, and never more than the ring has free.
            const Run &run = run_at(console->first_run);
            int fd = run.fd;
            size_t at = console->head % kQueueMax;
            size_t n = std::min(run.end - console->head, kQueueMax - at);
            console->writing = true;
            lock.unlock();
            write_all(fd, console->ring + at, n);
            lock.lock();
            console->head += n;
            console->writing = false;
        } else if (console->dropping) {
            // Everything from before the gap is out: say where the gap is.
            char note[96];
            int n =
                snprintf(note, sizeof note,
                         "%sconsole: %llu bytes of output dropped while the console was not read\n",
                         console->err_journal && (console->one_stream ? console->out_line_start
                                                                      : console->err_line_start)
                             ? kWarningPrefix
                             : "",
                         console->dropped);
            console->writing = true;
            lock.unlock();
            if (n > 0) {
                write_all(STDERR_FILENO, note, static_cast<size_t>(n));
            }
            lock.lock();
            console->writing = false;
            console->dropping = false;
            console->dropped = 0;
            // The note ended its line; what was dropped is gone with its line ends.
            console->err_line_start = true;
            console->out_line_start = true;
        } else {
            console->idle.notify_all();
            console->wake.wait(lock);
        }
    }
    return nullptr;
}

// Whether descriptor fd is the stream the service manager connected to the
// journal: JOURNAL_STREAM holds its device and inode, "DEV:INODE" in decimal
// (systemd.exec(5)). A descriptor redirected elsewhere by a child's own
// shell keeps the variable but no longer matches.
bool goes_to_journal(int fd) {
    const char *stream = getenv("JOURNAL_STREAM");
    struct stat st;
    if (stream == nullptr || fstat(fd, &st) != 0) {
        return false;
    }
    unsigned long long dev = 0;
    unsigned long long ino = 0;
    int end = 0;
    // NOLINTNEXTLINE(cert-err34-c): the whole text must be two numbers, which %n checks.
    if (sscanf(stream, "%llu:%llu%n", &dev, &ino, &end) != 2 || stream[end] != '\0') {
        return false;
    }
    return dev == st.st_dev && ino == st.st_ino;
}

FILE *queue_stream(int *fd, int mode) {
    cookie_io_functions_t io = {nullptr, queue_write, nullptr, nullptr};
    FILE *stream = fopencookie(fd, "w", io);
    if (stream != nullptr) {
        setvbuf(stream, nullptr, mode, mode == _IONBF ? 0 : BUFSIZ);
    }
    return stream;
}

void flush_at_exit() {
    console_Flush();
}

} // namespace

void console_Start() {
    // Into a pipe or the journal a line must leave when it ends, as on a terminal.
    fflush(stdout);
    setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    if (console != nullptr) {
        return;
    }
    console = new Console;
    console->out_journal = goes_to_journal(STDOUT_FILENO);
    console->err_journal = goes_to_journal(STDERR_FILENO);
    struct stat out_st;
    struct stat err_st;
    console->one_stream = fstat(STDOUT_FILENO, &out_st) == 0 &&
                          fstat(STDERR_FILENO, &err_st) == 0 && out_st.st_dev == err_st.st_dev &&
                          out_st.st_ino == err_st.st_ino;
    FILE *out = queue_stream(&console->out_fd, _IOLBF);
    FILE *err = queue_stream(&console->err_fd, _IONBF);
    if (out == nullptr || err == nullptr) {
        return;
    }
    // The writer takes no signal: the stop signals belong to the stop thread.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t writer;
    int rc = crash_StartThread(&writer, console_function, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
        return;
    }
    pthread_detach(writer);
    stdout = out;
    stderr = err;
    atexit(flush_at_exit);
}

void console_Flush() {
    fflush(stdout);
    fflush(stderr);
    if (console == nullptr) {
        return;
    }
    std::unique_lock lock(console->lock);
    console->idle.wait_for(lock, kFlushWait, [] {
        return console->head == console->tail && !console->writing && !console->dropping;
    });
}

void console_Info(const char *format, ...) {
    if (gLogQuiet) {
        return;
    }
    va_list args;
    va_start(args, format);
    line_priority = kPriorityInfo;
    vprintf(format, args);
    line_priority = 0;
    va_end(args);
}

void console_Failure(const char *text) {
    line_priority = kPriorityError;
    puts(text);
    line_priority = 0;
}

void console_Warning(const char *format, ...) {
    va_list args;
    va_start(args, format);
    line_priority = kPriorityWarning;
    vfprintf(stderr, format, args);
    line_priority = 0;
    va_end(args);
}
