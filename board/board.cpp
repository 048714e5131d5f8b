// Hands each wiringPi call to the board chosen at start. The choice is made
// once before any thread exists and read with one relaxed load per call, so
// the calls stay as cheap and as async-signal-safe as the backend's own.
#include "board.h"
#include "backends.h"
#include "wiringPi.h"

#include <atomic>
#include <cstring>

namespace {

enum Board { kSim, kLinux };

std::atomic<int> chosen{kSim};

bool on_linux() {
#ifdef BOAT_LINUX_BOARD
    return chosen.load(std::memory_order_relaxed) == kLinux;
#else
    return false;
#endif
}

} // namespace

bool board_choose(const char *name, const char *pin_map, const char **why) {
    if (strcmp(name, "sim") == 0) {
        chosen.store(kSim);
        return true;
    }
    if (strcmp(name, "linux") == 0) {
#ifdef BOAT_LINUX_BOARD
        linux_use_pin_map(pin_map);
        chosen.store(kLinux);
        return true;
#else
        (void)pin_map;
        *why = "BOAT_BOARD=linux: this build has only the simulated board (configured with "
               "-DBOAT_BOARD=sim)";
        return false;
#endif
    }
    *why = "BOAT_BOARD: the board must be linux or sim";
    return false;
}

void board_expect(int pin, int mode, const char *role) {
#ifdef BOAT_LINUX_BOARD
    linux_expect(pin, mode, role);
#else
    (void)pin;
    (void)mode;
    (void)role;
#endif
}

const char *board_name(void) {
    return on_linux() ? "linux" : "sim";
}

bool board_has_pin(int pin) {
#ifdef BOAT_LINUX_BOARD
    if (on_linux()) {
        return linux_has_pin(pin);
    }
#endif
    return sim_has_pin(pin);
}

int board_write_errors(int *pin, int *err) {
#ifdef BOAT_LINUX_BOARD
    if (on_linux()) {
        return linux_write_errors(pin, err);
    }
#endif
    *pin = -1;
    *err = 0;
    return 0;
}

void board_close(void) {
#ifdef BOAT_LINUX_BOARD
    if (on_linux()) {
        linux_close();
    }
#endif
}

#ifdef BOAT_LINUX_BOARD
#define BOARD_CALL(name, ...)                                                                      \
    if (on_linux()) {                                                                              \
        return linux_##name(__VA_ARGS__);                                                          \
    }                                                                                              \
    return sim_##name(__VA_ARGS__)
#else
#define BOARD_CALL(name, ...) return sim_##name(__VA_ARGS__)
#endif

extern "C" int wiringPiSetup(void) {
    BOARD_CALL(wiringPiSetup);
}

extern "C" void pinMode(int pin, int mode) {
    BOARD_CALL(pinMode, pin, mode);
}

extern "C" void digitalWrite(int pin, int value) {
    BOARD_CALL(digitalWrite, pin, value);
}

extern "C" void pwmSetClock(int pin, int divisor) {
    BOARD_CALL(pwmSetClock, pin, divisor);
}

extern "C" void pwmSetRange(int pin, unsigned int range) {
    BOARD_CALL(pwmSetRange, pin, range);
}

extern "C" void pwmWrite(int pin, int value) {
    BOARD_CALL(pwmWrite, pin, value);
}
