// Start-up sequence, thread entries, motor keepers and the orderly stop.
#include "main.h"

#include "board.h"
#include "console.h"
#include "device.h"
#include "ip.h"
#include "mqttjson.h"
#include "notify.h"
#include "pin.h"
#include "realtime.h"
#include "serial.h"
#include "settings.h"
#include "status.h"
#include "wiringPi.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <linux/futex.h>
#include <mosquitto.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

std::atomic<int> keepRunning{1};
std::atomic<unsigned> gLeftKeeperBeat{0};
std::atomic<unsigned> gRightKeeperBeat{0};
std::atomic<KeeperSleepHook> keeper_sleep_hook{nullptr};

namespace {

// Keepers still inside their loop. Raised by main before each keeper starts,
// lowered by the keeper after its last write; the stop thread waits for 0.
std::atomic<int> live_keepers{0};

// Signals that stop the controller: every one whose default action would end
// the process with the motors still driven (a service manager's stop, Ctrl-C, a
// hang-up, a power-failure daemon's SIGPWR, a CPU limit's SIGXCPU, ...).
sigset_t stop_signals;

// Faults of the program itself. Their handler cuts the motors and then lets the
// default action run, so core dumps and exit statuses stay as they were.
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP};

constexpr long kTickNs = 1000000;

// How long a keeper whose motor is stopped sleeps when no command comes: its
// beat must show it alive at least once a second.
constexpr long kHeldWakeNs = 1000000000L;

// What a keeper has on its pin while its window is open, or kNoWindow when it
// has closed or is closing: the network thread leaves a keeper asleep only
// when the command's duty is on the pin already and the window is open.
constexpr int kNoWindow = -1;
std::atomic<int> left_shown{kNoWindow};
std::atomic<int> right_shown{kNoWindow};

void add_ns(struct timespec &t, long ns) {
    t.tv_nsec += ns;
    while (t.tv_nsec >= 1000000000L) {
        t.tv_nsec -= 1000000000L;
        t.tv_sec++;
    }
}

bool reached(const struct timespec &now, const struct timespec &deadline) {
    return now.tv_sec != deadline.tv_sec ? now.tv_sec > deadline.tv_sec
                                         : now.tv_nsec >= deadline.tv_nsec;
}

// The kernel compares the count with what the keeper saw and queues the keeper
// in one step, so a command that lands after the keeper last looked makes the
// wait return at once instead of being slept through.
static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);
int *futex_word(std::atomic<int> &count) {
    return reinterpret_cast<int *>(&count);
}

// Until deadline (CLOCK_MONOTONIC), a wake, or the count differing from seen.
void sleep_on_count(std::atomic<int> &count, int seen, const struct timespec &deadline) {
    syscall(SYS_futex, futex_word(count), FUTEX_WAIT_BITSET_PRIVATE, seen, &deadline, nullptr,
            FUTEX_BITSET_MATCH_ANY);
}

void wake_count(std::atomic<int> &count) {
    syscall(SYS_futex, futex_word(count), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// One tick: advances the count, writes the duty while the window is open and 0
// once it has passed, then holds. Returns the count the keeper may sleep on.
int tick(std::atomic<int> &value, std::atomic<int> &count, std::atomic<int> &shown, int pin,
         struct timespec &next) {
    int ticks = count.fetch_add(1, std::memory_order_relaxed) + 1;
    if (ticks <= kDeadManTicks) {
        int duty = motor_duty(value.load(std::memory_order_relaxed));
        shown.store(duty, std::memory_order_relaxed);
        pwmWrite(pin, duty);
        if (ticks == 1) {
            // The window's deadlines count from its first write, which comes
            // after the command: the cut-off can come late, never early.
            clock_gettime(CLOCK_MONOTONIC, &next);
        }
        // From the deadline, not from now: a late tick is caught up rather
        // than pushing the rest of the window back.
        add_ns(next, kTickNs);
        return ticks;
    }
    shown.store(kNoWindow, std::memory_order_relaxed);
    // Pairs with the fence in keeper_wake: either that command's thread sees
    // kNoWindow and wakes us, or the hold below sees its reset.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    pwmWrite(pin, 0);
    // From the count just seen, so a command's reset in between stays.
    count.compare_exchange_strong(ticks, kKeeperHold, std::memory_order_relaxed);
    return kKeeperHold;
}

// One motor's keeper. It sleeps on its motor's count: to the window's next
// 1 ms deadline while the window is open, and for up to a second (its beat)
// once the motor is stopped, when it writes nothing. A drive command wakes it
// and its duty is written at once. The deadlines are absolute and the timer
// slack is lowered, so 200 ticks last 200 ms rather than the 210-odd that
// back-to-back relative sleeps add up to.
void keep_motor(std::atomic<int> &value, std::atomic<int> &count, std::atomic<int> &shown,
                std::atomic<unsigned> &beat, int pin) {
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (keepRunning.load(std::memory_order_relaxed) != 0) {
        beat.fetch_add(1, std::memory_order_relaxed);
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        int seen = count.load(std::memory_order_relaxed);
        if (seen == 0 || (seen <= kDeadManTicks && reached(now, next))) {
            seen = tick(value, count, shown, pin, next);
        } else if (seen <= kDeadManTicks) {
            // Woken between ticks: a new value whose count reset was taken by
            // the last tick shows now rather than at the next one.
            int duty = motor_duty(value.load(std::memory_order_relaxed));
            if (duty != shown.load(std::memory_order_relaxed)) {
                shown.store(duty, std::memory_order_relaxed);
                pwmWrite(pin, duty);
            }
        } else {
            // The beat of a stopped motor: a duty something else wrote meanwhile goes.
            board_pwm_hold(pin);
        }
        struct timespec until = next;
        if (seen > kDeadManTicks) {
            until = now;
            add_ns(until, kHeldWakeNs);
        }
        if (KeeperSleepHook hook = keeper_sleep_hook.load(std::memory_order_relaxed)) {
            hook(count, seen);
        }
        sleep_on_count(count, seen, until);
    }
    shown.store(kNoWindow, std::memory_order_relaxed);
    // Nothing may drive the motor once the keeper is gone.
    board_pwm_off(pin);
    live_keepers.fetch_sub(1, std::memory_order_relaxed);
}

// Waits for a stop signal, cuts both motors, then ends the process as killed
// by that signal so that service managers see the status they expect.
void *stop_function(void *) {
    install_crash_stack();
    int sig = 0;
    while (sigwait(&stop_signals, &sig) != 0) {
    }
    notify_Stopping();
    keepRunning.store(0, std::memory_order_relaxed);
    for (int i = 0; i < 1000 && live_keepers.load(std::memory_order_relaxed) > 0; i++) {
        // Again each round: a keeper that looked at keepRunning just before
        // it changed was not asleep yet for the first wake.
        wake_count(gLeftPwmCount);
        wake_count(gRightPwmCount);
        sleepmsv2(1);
    }
    board_pwm_off(gLeftPwmPin);
    board_pwm_off(gRightPwmPin);
    status_Offline();
    // The last lines, unless the console has stopped reading: that must not hold the stop.
    console_Flush();
    signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    _exit(128 + sig);
}

// Every signal whose default action ends the process, except the crash signals
// (handled by crash_handler) and SIGPIPE (ignored). SIGKILL and SIGSTOP cannot
// be caught; the others (SIGCHLD, SIGWINCH, SIGTSTP, ...) do not end it.
void fill_stop_signals(sigset_t *set) {
    sigemptyset(set);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM, SIGVTALRM, SIGPROF,
                    SIGXCPU, SIGXFSZ, SIGIO}) {
        sigaddset(set, sig);
    }
#ifdef SIGSTKFLT
    sigaddset(set, SIGSTKFLT);
#endif
#ifdef SIGPWR
    sigaddset(set, SIGPWR);
#endif
    // At run time: the C library keeps the lowest real-time signals for itself.
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++) {
        sigaddset(set, sig);
    }
}

// Runs on whichever thread faulted (or received the signal), in any state, so
// it only makes async-signal-safe calls: no lock, no allocation, no stdio. The
// board layer's pwmWrite is one of them. The keepers are told to stop and given
// a moment to write their last 0, so that none puts a duty back after ours.
void crash_handler(int sig) {
    int saved_errno = errno;
    keepRunning.store(0, std::memory_order_relaxed);
    board_pwm_off(gLeftPwmPin);
    board_pwm_off(gRightPwmPin);
    // A keeper that is the faulting thread never gets there: the wait is bounded.
    for (int i = 0; i < 50 && live_keepers.load(std::memory_order_relaxed) > 0; i++) {
        // A futex wake is one system call: safe here, and a sleeping keeper
        // would otherwise see keepRunning only at its next deadline.
        wake_count(gLeftPwmCount);
        wake_count(gRightPwmCount);
        sleepmsv2(1);
    }
    board_pwm_off(gLeftPwmPin);
    board_pwm_off(gRightPwmPin);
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

// Creates one worker thread, or ends the process with status 1. It ends there
// and then, without running destructors, since threads already started go on
// using the process-wide state until the very end.
void start_thread(pthread_t *thread, void *(*body)(void *)) {
    int rc = pthread_create(thread, nullptr, body, nullptr);
    if (rc != 0) {
        // strerror_r: the threads started before this one are running already.
        char reason[128];
        fprintf(stderr, "Failed to create thread 1: %s\n", strerror_r(rc, reason, sizeof reason));
        console_Flush();
        _exit(1);
    }
}

// Hands the board its settings and the pins the controller drives. The
// simulated board says so on every start: a controller on a real board must
// not think it drives the motors when it does not.
bool choose_board() {
    const char *why = nullptr;
    if (!board_choose(gBoard.c_str(), gPinMap.c_str(), &why)) {
        fprintf(stderr, "%s\n", why);
        return false;
    }
    board_expect_motor(0, gLeftPwmPin, Pin_left1, Pin_left2);
    board_expect_motor(1, gRightPwmPin, Pin_right1, Pin_right2);
    if (strcmp(board_name(), "sim") == 0) {
        fputs("board: simulated (BOAT_BOARD=sim); no pin of a real board is driven\n", stderr);
    }
    return true;
}

// --motors-off: after a SIGKILL, an OOM kill or a crash the PWM hardware goes
// on driving the last duty, since sysfs state belongs to the kernel, and
// nothing else would stop the motors.
int motors_off() {
    if (!choose_board() || wiringPiSetup() == -1) {
        fputs("--motors-off: the board cannot be set up\n", stderr);
        return 1;
    }
    for (int pin : {gLeftPwmPin, gRightPwmPin}) {
        pinMode(pin, PWM_OUTPUT);
        pwmSetClock(pin, kPwmClock);
        pwmSetRange(pin, kPwmRange);
        board_pwm_off(pin);
    }
    for (int pin : {Pin_left1, Pin_left2, Pin_right1, Pin_right2}) {
        pinMode(pin, OUTPUT);
        digitalWrite(pin, LOW);
    }
    int pin = -1;
    int err = 0;
    int failed = board_write_errors(&pin, &err);
    bool proven = board_ready("--motors-off");
    board_close();
    if (failed > 0) {
        char reason[128];
        fprintf(stderr, "--motors-off: pin %d: %s\n", pin, strerror_r(err, reason, sizeof reason));
        return 1;
    }
    if (!proven) {
        fputs("--motors-off: duty 0 at normal polarity is not proven on both motors\n", stderr);
        return 1;
    }
    puts("motors off");
    return 0;
}

} // namespace

// A thread that overflowed its stack has none left for the handler, which then
// could not cut the motors: each thread keeps a spare one.
namespace {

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

} // namespace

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

int motor_duty(int value) {
    if (value <= 0) {
        return 0;
    }
    // Compared before multiplying, so no value overflows on the way.
    if (value > kPwmRange / kDutyMultiplier) {
        return kPwmRange;
    }
    return value * kDutyMultiplier;
}

void keeper_wake(std::atomic<int> &count) {
    bool left = &count == &gLeftPwmCount;
    std::atomic<int> &shown = left ? left_shown : right_shown;
    const std::atomic<int> &value = left ? gLeftPwm : gRightPwm;
    // Pairs with the keeper's fence before its hold: either we see that its
    // window is closing, or it sees the count reset.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    int on_pin = shown.load(std::memory_order_relaxed);
    if (on_pin == kNoWindow || on_pin != motor_duty(value.load(std::memory_order_relaxed))) {
        wake_count(count);
    }
}

void sleepmsv2(int ms) {
    struct timespec wait;
    wait.tv_sec = 0;
    wait.tv_nsec = static_cast<int32_t>(static_cast<uint32_t>(ms) * 1000000u);
    nanosleep(&wait, nullptr);
}

void *left_function(void *) {
    install_crash_stack();
    puts("Thread speed is runing");
    keep_motor(gLeftPwm, gLeftPwmCount, left_shown, gLeftKeeperBeat, gLeftPwmPin);
    return nullptr;
}

void *right_function(void *) {
    install_crash_stack();
    keep_motor(gRightPwm, gRightPwmCount, right_shown, gRightKeeperBeat, gRightPwmPin);
    return nullptr;
}

void *usar_Receive(void *) {
    install_crash_stack();
    printf("serial receive runing");
    serial_Receive();
    return nullptr;
}

int boat_main(int argc, char **argv) {
    gStart = monotonic_seconds();
    mosquitto_lib_init();
    int status = settings_Read(argc, argv);
    if (status >= 0) {
        mosquitto_lib_cleanup();
        return status;
    }
    if (gMotorsOff) {
        mosquitto_lib_cleanup();
        return motors_off();
    }
    if (gCheckBoard) {
        mosquitto_lib_cleanup();
        return choose_board() ? board_check() : 1;
    }
    // A reader that went away must not kill the boat: writes then just fail.
    signal(SIGPIPE, SIG_IGN);
    // The MQTT library reads a whole message into one buffer before the size
    // check can drop it. With glibc's sliding threshold, freeing one large
    // buffer raises the threshold, and the next one of that size is taken from
    // the heap and stays resident; a fixed one hands every large buffer back.
    // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread exists yet.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    console_Start();

    mqtt_Init();
    serial_Init();
    ipaddr();
    if (!choose_board() || wiringPiSetup() == -1) {
        puts("pin set fail");
        return 1;
    }
    setinit();
    for (int pin : {gLeftPwmPin, gRightPwmPin}) {
        pinMode(pin, PWM_OUTPUT);
        pwmSetClock(pin, kPwmClock);
        pwmSetRange(pin, kPwmRange);
    }
    // Every motor pin or none: a motor with a pin short must not be driven.
    if (!board_ready("start")) {
        puts("pin set fail");
        return 1;
    }

    install_crash_stack();
    install_crash_handler();
    // Blocked before any thread starts, so every thread inherits the mask and
    // only the stop thread takes these signals.
    fill_stop_signals(&stop_signals);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    pthread_t left;
    pthread_t right;
    pthread_t serial;
    pthread_t stopper;
    // Before the first worker thread, which inherits it, as every later one
    // does; this one goes on as the network thread.
    realtime_Take();
    live_keepers.store(2, std::memory_order_relaxed);
    start_thread(&left, left_function);
    start_thread(&right, right_function);
    start_thread(&serial, usar_Receive);
    start_thread(&stopper, stop_function);
    notify_Ready();

    // Only now: a broker host that is slow to answer or to resolve holds back
    // nothing but the link itself.
    mqtt_Connect();
    mqtt_Loop();

    struct mosquitto *retired;
    {
        std::unique_lock lock(client_lock);
        retired = mosq;
        mosq = nullptr;
    }
    mosquitto_destroy(retired);
    mosquitto_lib_cleanup();

    pthread_join(left, nullptr);
    pthread_join(right, nullptr);
    // Only the stop thread ends the keepers, and it ends the process by its
    // signal: returning first would turn that into a plain exit.
    pthread_join(stopper, nullptr);
    return 0;
}
