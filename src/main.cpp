// Start-up sequence, thread entries, motor keepers and the orderly stop.
#include "main.h"

#include "device.h"
#include "ip.h"
#include "mqttjson.h"
#include "notify.h"
#include "pin.h"
#include "serial.h"
#include "settings.h"
#include "wiringPi.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mosquitto.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

std::atomic<int> keepRunning{1};
std::atomic<unsigned> gLeftKeeperBeat{0};
std::atomic<unsigned> gRightKeeperBeat{0};

namespace {

// Keepers still inside their loop. Raised by main before each keeper starts,
// lowered by the keeper after its last write; the stop thread waits for 0.
std::atomic<int> live_keepers{0};

// Signals that stop the controller: a service manager's stop, Ctrl-C, a hang-up.
sigset_t stop_signals;

constexpr long kTickNs = 1000000;

void add_ns(struct timespec &t, long ns) {
    t.tv_nsec += ns;
    while (t.tv_nsec >= 1000000000L) {
        t.tv_nsec -= 1000000000L;
        t.tv_sec++;
    }
}

// One motor's keeper. The ticks sleep to absolute 1 ms deadlines with the
// timer slack lowered, so 200 ticks last 200 ms rather than the 210-odd that
// back-to-back relative sleeps add up to. The grid restarts from "now" when a
// window opens (count 1), which comes after the command, so the window's
// deadlines all lie at least 1 ms apart after it: the cut-off can come late,
// never early. A late tick is caught up rather than pushing the grid back, so
// one slow wake-up does not lengthen the window.
void keep_motor(std::atomic<int> &value, std::atomic<int> &count, int pin,
                std::atomic<unsigned> &beat) {
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (keepRunning.load(std::memory_order_relaxed) != 0) {
        beat.fetch_add(1, std::memory_order_relaxed);
        add_ns(next, kTickNs);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
        int ticks = count.fetch_add(1, std::memory_order_relaxed) + 1;
        if (ticks <= kDeadManTicks) {
            // 32-bit product that wraps, as the board's duty register would take it.
            auto duty = static_cast<uint32_t>(value.load(std::memory_order_relaxed)) *
                        static_cast<uint32_t>(kDutyMultiplier);
            pwmWrite(pin, static_cast<int>(duty));
        } else {
            pwmWrite(pin, 0);
            // From the count just seen, so a command's reset in between stays.
            count.compare_exchange_strong(ticks, kKeeperHold, std::memory_order_relaxed);
        }
        if (ticks == 1) {
            clock_gettime(CLOCK_MONOTONIC, &next);
        }
    }
    // Nothing may drive the motor once the keeper is gone.
    pwmWrite(pin, 0);
    live_keepers.fetch_sub(1, std::memory_order_relaxed);
}

// Waits for a stop signal, cuts both motors, then ends the process as killed
// by that signal so that service managers see the status they expect.
void *stop_function(void *) {
    int sig = 0;
    while (sigwait(&stop_signals, &sig) != 0) {
    }
    notify_Stopping();
    keepRunning.store(0, std::memory_order_relaxed);
    for (int i = 0; i < 1000 && live_keepers.load(std::memory_order_relaxed) > 0; i++) {
        sleepmsv2(1);
    }
    pwmWrite(gLeftPwmPin, 0);
    pwmWrite(gRightPwmPin, 0);
    // Into a pipe or the journal the last lines would otherwise die with the process.
    fflush(stdout);
    signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    _exit(128 + sig);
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
        fflush(nullptr);
        _exit(1);
    }
}

} // namespace

void sleepmsv2(int ms) {
    struct timespec wait;
    wait.tv_sec = 0;
    wait.tv_nsec = static_cast<int32_t>(static_cast<uint32_t>(ms) * 1000000u);
    nanosleep(&wait, nullptr);
}

void *left_function(void *) {
    puts("Thread speed is runing");
    keep_motor(gLeftPwm, gLeftPwmCount, gLeftPwmPin, gLeftKeeperBeat);
    return nullptr;
}

void *right_function(void *) {
    keep_motor(gRightPwm, gRightPwmCount, gRightPwmPin, gRightKeeperBeat);
    return nullptr;
}

void *usar_Receive(void *) {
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
    // A reader that went away must not kill the boat: writes then just fail.
    signal(SIGPIPE, SIG_IGN);

    mqtt_Init();
    serial_Init();
    ipaddr();
    if (wiringPiSetup() == -1) {
        puts("pin set fail");
        return 1;
    }
    setinit();
    for (int pin : {gLeftPwmPin, gRightPwmPin}) {
        pinMode(pin, PWM_OUTPUT);
        pwmSetClock(pin, kPwmClock);
        pwmSetRange(pin, kPwmRange);
    }

    // Blocked before any thread starts, so every thread inherits the mask and
    // only the stop thread takes these signals.
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    pthread_t left;
    pthread_t right;
    pthread_t serial;
    pthread_t stopper;
    live_keepers.store(2, std::memory_order_relaxed);
    start_thread(&left, left_function);
    start_thread(&right, right_function);
    start_thread(&serial, usar_Receive);
    start_thread(&stopper, stop_function);
    notify_Ready();

    mosquitto_loop_forever(mosq, -1, 1);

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
