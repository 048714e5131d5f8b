// Start-up sequence, the serial thread's entry and the orderly stop.
#include "main.h"

#include "board.h"
#include "command_order.h"
#include "console.h"
#include "crash.h"
#include "datagram.h"
#include "device.h"
#include "helm.h"
#include "ip.h"
#include "keepers.h"
#include "mqttjson.h"
#include "notify.h"
#include "pin.h"
#include "realtime.h"
#include "serial.h"
#include "settings.h"
#include "status.h"
#include "wiringPi.h"
#include "word.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <mosquitto.h>
#include <pthread.h>
#include <string>
#include <unistd.h>

namespace {

// Signals that stop the controller: every one whose default action would end
// the process with the motors still driven (a service manager's stop, Ctrl-C, a
// hang-up, a power-failure daemon's SIGPWR, a CPU limit's SIGXCPU, ...).
sigset_t stop_signals;

// Set by the board's fault hook (stop_for_board): a motor's channel is beyond
// reach, and the stop ends with exit status 1 rather than by its signal, so
// that the service manager sees a failure, runs the stop hook (--motors-off)
// and starts the controller again, which then comes up or says why not.
std::atomic<bool> board_failed{false};

// The board's fault hook: on a keeper, a stop or the crash handler, so only
// async-signal-safe calls. The stop thread takes it as it takes a stop signal.
void stop_for_board(int) {
    board_failed.store(true);
    kill(getpid(), SIGTERM);
}

// Waits for a stop signal, cuts every motor, then ends the process as killed
// by that signal so that service managers see the status they expect.
void *stop_function(void *) {
    int sig = 0;
    while (sigwait(&stop_signals, &sig) != 0) {
    }
    notify_Stopping();
    keepRunning.store(0, std::memory_order_relaxed);
    keepers_WaitEnd(1000);
    for (const Motor &m : motors) {
        board_pwm_off(m.pins.pwm);
    }
    serial_Restore();
    status_Offline();
    // The last lines, unless the console has stopped reading: that must not hold the stop.
    console_Flush();
    // Also when the fault was found by the stop itself: a motor it could not cut.
    if (board_failed.load()) {
        _exit(1);
    }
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

// Creates one worker thread, or ends the process with status 1. It ends there
// and then, without running destructors, since threads already started go on
// using the process-wide state until the very end.
void start_thread(pthread_t *thread, void *(*body)(void *), void *arg = nullptr) {
    int rc = crash_StartThread(thread, body, arg);
    if (rc != 0) {
        // strerror_r: the threads started before this one are running already.
        char reason[128];
        fprintf(stderr, "Failed to create thread 1: %s\n", strerror_r(rc, reason, sizeof reason));
        serial_Restore();
        console_Flush();
        _exit(1);
    }
}

// Exit statuses: a mistake in a setting or a file it names, which only an edit
// mends (a service manager does not start it again: RestartPreventExitStatus=),
// and a board that could not be set up, which may come right by itself.
constexpr int kExitMistake = 2;
constexpr int kExitBoard = 1;

// Hands the board its settings and the pins the controller drives. The
// simulated board says so on every start: a controller on a real board must
// not think it drives the motors when it does not.
bool choose_board() {
    const char *why = nullptr;
    if (!board_choose(gBoard.c_str(), gPinMap.c_str(), &why)) {
        fprintf(stderr, "%s\n", why);
        return false;
    }
    for (const Motor &m : motors) {
        board_expect_motor(m.role, m.pins.pwm, m.pins.dir1, m.pins.dir2);
    }
    if (strcmp(board_name(), "sim") == 0) {
        console_Warning("board: simulated (BOAT_BOARD=sim); no pin of a real board is driven\n");
    }
    return true;
}

// A motor's PWM channel as the keeper needs it: PWM mode, then clock, then range.
void set_up_pwm(const Motor &m) {
    pinMode(m.pins.pwm, PWM_OUTPUT);
    pwmSetClock(m.pins.pwm, kPwmClock);
    pwmSetRange(m.pins.pwm, kPwmRange);
}

// Sets the board up for a start, or says why it cannot and gives the exit
// status: a mistake in the pin map apart from a board that fails.
int set_up_board() {
    if (!choose_board()) {
        return kExitMistake;
    }
    if (wiringPiSetup() == -1) {
        if (board_map_mistake()) {
            fputs("board: the pin map has a mistake (above); mend it and start again\n", stderr);
            return kExitMistake;
        }
        console_Failure("pin set fail");
        return kExitBoard;
    }
    // The lines before any write: a start that cannot have them all (another
    // controller drives the boat) must not touch the channels first.
    if (!board_take()) {
        console_Failure("pin set fail");
        return kExitBoard;
    }
    return -1;
}

const char *clock_name() {
    switch (gCommandClock) {
    case kClockAlways:
        return "always";
    case kClockOff:
        return "off";
    case kClockSynced:
        break;
    }
    return "synced";
}

// One line for the journal and the terminal that sums up what this start
// runs on and with: the board, the brokers, the topic, the identifier, the
// GNSS source, the command clock.
void say_start() {
    std::string board = board_name();
    if (board == "linux") {
        std::string preset = board_preset();
        board += " (" + (preset.empty() ? std::string() : "preset " + preset + ", ") + "pin map " +
                 gPinMap + ")";
    }
    std::string brokers;
    for (const BrokerAddress &b : gBrokers) {
        brokers += (brokers.empty() ? "" : ", ") + broker_Text(b);
    }
    if (gBrokerTls) {
        brokers += " (TLS)";
    }
    std::string gnss =
        gGnssFromGpsd ? "gpsd at " + gGpsdHost + ":" + gGpsdPort : "serial " + gSerialDevice;
    printf("boat-controller %s: board %s; broker %s; device topic %s; client %s; GNSS %s; "
           "command clock %s%s\n",
           BOAT_VERSION, board.c_str(), brokers.c_str(), gDeviceTopic.c_str(), gClientId.c_str(),
           gnss.c_str(), clock_name(), gLogQuiet ? "; log quiet" : "");
}

// --motors-off: after a SIGKILL, an OOM kill or a crash the PWM hardware goes
// on driving the last duty, since sysfs state belongs to the kernel, and
// nothing else would stop the motors.
int motors_off() {
    if (!choose_board() || wiringPiSetup() == -1) {
        fputs("--motors-off: the board cannot be set up\n", stderr);
        return 1;
    }
    for (const Motor &m : motors) {
        set_up_pwm(m);
        board_pwm_off(m.pins.pwm);
    }
    for (const Motor &m : motors) {
        for (int pin : {m.pins.dir1, m.pins.dir2}) {
            pinMode(pin, OUTPUT);
            digitalWrite(pin, LOW);
        }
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

void *usar_Receive(void *) {
    printf("serial receive runing");
    serial_Receive();
    return nullptr;
}

int boat_main(int argc, char **argv) {
    gStart = monotonic_seconds();
    // The MQTT library reads a whole message into one buffer before the size
    // check can drop it. With glibc's sliding threshold, freeing one large
    // buffer raises the threshold, and the next one of that size is taken from
    // the heap and stays resident; a fixed one hands every large buffer back.
    // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread exists yet.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    // From the first line on: a bad setting's line must reach the journal as an error.
    console_Start();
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
        return choose_board() ? board_check() : kExitMistake;
    }
    // A reader that went away must not kill the boat: writes then just fail.
    signal(SIGPIPE, SIG_IGN);

    mqtt_Init();
    // Bound before any thread: a datagram that comes before the receiver runs waits in the socket.
    bool datagrams = datagram_Open();
    serial_Init();
    // A start that ends here leaves the port as it found it.
    atexit(serial_Restore);
    ipaddr();
    if (int failed = set_up_board(); failed >= 0) {
        return failed;
    }
    setinit();
    for (const Motor &m : motors) {
        set_up_pwm(m);
    }
    // Every motor pin or none: a motor with a pin short must not be driven.
    if (!board_ready("start")) {
        console_Failure("pin set fail");
        return kExitBoard;
    }
    say_start();

    install_crash_stack();
    install_crash_handler();
    // Blocked before any thread starts, so every thread inherits the mask and
    // only the stop thread takes these signals.
    fill_stop_signals(&stop_signals);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // Only now: the SIGTERM it sends must find the stop signals blocked.
    board_on_fault(stop_for_board);

    pthread_t keepers[kMotorCount];
    pthread_t serial;
    pthread_t stopper;
    pthread_t word;
    // Before any drive command can come: a boat that starts held is held from the first.
    helm_Start();
    bool word_on = word_Start();
    // Before the first worker thread, which inherits it, as every later one
    // does; this one goes on as the network thread.
    realtime_Take();
    keepers_Starting();
    for (int i = 0; i < kMotorCount; i++) {
        start_thread(&keepers[i], keeper_function, &motors[i]);
    }
    start_thread(&serial, usar_Receive);
    if (datagrams) {
        // Never joined, as the serial thread: it blocks in recvfrom until the process ends.
        pthread_t receiver;
        start_thread(&receiver, datagram_Receive);
        pthread_detach(receiver);
    }
    start_thread(&stopper, stop_function);
    if (word_on) {
        start_thread(&word, word_function);
        pthread_detach(word);
    }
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

    for (pthread_t keeper : keepers) {
        pthread_join(keeper, nullptr);
    }
    // Only the stop thread ends the keepers, and it ends the process by its
    // signal: returning first would turn that into a plain exit.
    pthread_join(stopper, nullptr);
    return 0;
}
