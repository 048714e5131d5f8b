// What a fault of the program does: the crash handler, and the spare stack
// each thread keeps for it, taken by every thread the controller starts.
#include "crash.h"

#include "board.h"
#include "device.h"
#include "keepers.h"
#include "serial.h"
#include "wiringPi.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <new>
#include <pthread.h>
#include <sys/mman.h>

namespace {

// Faults of the program itself. Their handler cuts the motors and then lets the
// default action run, so core dumps and exit statuses stay as they were.
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP};

// Runs on whichever thread faulted (or received the signal), in any state, so
// it only makes async-signal-safe calls: no lock, no allocation, no stdio. The
// board layer's pwmWrite is one of them. The keepers are told to stop and given
// a moment to write their last 0, so that none puts a duty back after ours.
void crash_handler(int sig) {
    int saved_errno = errno;
    keepRunning.store(0, std::memory_order_relaxed);
    for (const Motor &m : motors) {
        board_pwm_off(m.pins.pwm);
    }
    // A keeper that is the faulting thread never gets there: the wait is bounded.
    keepers_WaitEnd(50);
    for (const Motor &m : motors) {
        board_pwm_off(m.pins.pwm);
    }
    // A terminal given as the receiver's port gets its own settings back.
    serial_Restore();
    // SA_RESETHAND did this already; said again for runtimes that emulate sigaction.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    // Pending until the handler returns, then the default action. A fault in the
    // code would also come back on return; a signal sent with kill would not.
    raise(sig);
    errno = saved_errno;
}

// A thread that overflowed its stack has none left for the handler, which then
// could not cut the motors: each thread keeps a spare one.
constexpr size_t kCrashStackSize = size_t{64} * 1024;
pthread_key_t crash_stack_key;
pthread_once_t crash_stack_once = PTHREAD_ONCE_INIT;

// At the thread's end. Switched off first: the kernel would go on using it.
void drop_crash_stack(void *stack) {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(stack, kCrashStackSize);
}

void make_crash_stack_key() {
    pthread_key_create(&crash_stack_key, drop_crash_stack);
}

// What crash_StartThread hands the new thread.
struct ThreadStart {
    void *(*body)(void *);
    void *arg;
};

void *with_crash_stack(void *start) {
    ThreadStart what = *static_cast<ThreadStart *>(start);
    delete static_cast<ThreadStart *>(start);
    install_crash_stack();
    return what.body(what.arg);
}

} // namespace

int crash_StartThread(pthread_t *thread, void *(*body)(void *), void *arg) {
    auto *start = new (std::nothrow) ThreadStart{body, arg};
    if (start == nullptr) {
        return ENOMEM;
    }
    int rc = pthread_create(thread, nullptr, with_crash_stack, start);
    if (rc != 0) {
        delete start;
    }
    return rc;
}

void install_crash_stack() {
    // One the thread has already (a sanitizer's runtime gives each thread its
    // own, and frees it as its own when the thread ends) serves as well.
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) {
        return;
    }
    pthread_once(&crash_stack_once, make_crash_stack_key);
    // Mapped, not static or thread-local (which the C library clears for each
    // new thread): its pages cost memory only once a handler has run on them.
    void *spare = mmap(nullptr, kCrashStackSize, PROT_READ | PROT_WRITE,
                       // No file: -1, as an anonymous mapping asks for.
                       // cppcheck-suppress invalidFunctionArg
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (spare == MAP_FAILED) {
        return; // the handler runs on the thread's own stack, as it always could
    }
    stack_t stack{};
    stack.ss_sp = spare;
    stack.ss_size = kCrashStackSize;
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(spare, kCrashStackSize);
        return;
    }
    // Without the key it stays for the life of the process, which is how long
    // the controller's threads live anyway.
    pthread_setspecific(crash_stack_key, spare);
}

void install_crash_handler() {
    struct sigaction action {};
    action.sa_handler = crash_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_ONSTACK;
    for (int sig : kCrashSignals) {
        sigaction(sig, &action, nullptr);
    }
}
