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
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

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
};

Console *console;

Run &run_at(size_t index) {
    return console->runs[index % kRunsMax];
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
    int fd = *static_cast<const int *>(cookie);
    std::lock_guard lock(console->lock);
    bool new_run =
        console->run_count == 0 || run_at(console->first_run + console->run_count - 1).fd != fd;
    if (console->dropping || console->tail - console->head + size > kQueueMax ||
        (new_run && console->run_count == kRunsMax)) {
        console->dropping = true;
        console->dropped += size;
    } else {
        if (new_run) {
            run_at(console->first_run + console->run_count) = Run{fd, console->tail};
            console->run_count++;
        }
        size_t at = console->tail % kQueueMax;
        size_t first = std::min(size, kQueueMax - at);
        memcpy(console->ring + at, buf, first);
        memcpy(console->ring, buf + first, size - first);
        console->tail += size;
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
                         "console: %llu bytes of output dropped while the console was not read\n",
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
        } else {
            console->idle.notify_all();
            console->wake.wait(lock);
        }
    }
    return nullptr;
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
