// Console output that never holds the controller back.
#include "console.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <unistd.h>

namespace {

// Enough for minutes of ordinary output; a console that takes nothing for
// longer loses what comes after, never the boat's time.
constexpr size_t kQueueMax = size_t{64} * 1024;
constexpr auto kFlushWait = std::chrono::milliseconds(500);

struct Chunk {
    int fd;
    std::string bytes;
};

// On the heap and never freed: the writer thread still runs while exit() runs
// the destructors of static objects.
struct Console {
    std::mutex lock;
    std::condition_variable wake; // text queued, or a drop to report
    std::condition_variable idle; // everything written
    std::deque<Chunk> queue;
    size_t queued = 0;     // bytes in the queue and in the writer's hands
    bool writing = false;  // the writer holds a chunk or the drop note
    bool dropping = false; // text is refused until the queue has been written out
    unsigned long long dropped = 0;
    // The cookies of the two streams: where their text goes.
    int out_fd = STDOUT_FILENO;
    int err_fd = STDERR_FILENO;
};

Console *console;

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
    if (console->dropping || console->queued + size > kQueueMax) {
        console->dropping = true;
        console->dropped += size;
    } else {
        if (!console->queue.empty() && console->queue.back().fd == fd) {
            console->queue.back().bytes.append(buf, size);
        } else {
            console->queue.push_back(Chunk{fd, std::string(buf, size)});
        }
        console->queued += size;
    }
    console->wake.notify_one();
    return static_cast<ssize_t>(size);
}

void *console_function(void *) {
    std::unique_lock lock(console->lock);
    for (;;) {
        if (!console->queue.empty()) {
            Chunk chunk = std::move(console->queue.front());
            console->queue.pop_front();
            console->writing = true;
            lock.unlock();
            write_all(chunk.fd, chunk.bytes.data(), chunk.bytes.size());
            lock.lock();
            console->queued -= chunk.bytes.size();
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
    int rc = pthread_create(&writer, nullptr, console_function, nullptr);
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
        return console->queue.empty() && !console->writing && !console->dropping;
    });
}
