// Hands each wiringPi call to the board chosen at start. The choice is made
// once before any thread exists and read with one relaxed load per call, so
// the calls stay as cheap and as async-signal-safe as the backend's own.
#include "board.h"
#include "backends.h"
#include "wiringPi.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <forward_list>
#include <string>
#include <utility>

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

namespace {

// A role text for the board's lines about a pin, kept for the life of the
// process since the board keeps only the pointer; one copy of each.
const char *kept_role(std::string text) {
    static std::forward_list<std::string> roles;
    for (const std::string &role : roles) {
        if (role == text) {
            return role.c_str();
        }
    }
    roles.push_front(std::move(text));
    return roles.front().c_str();
}

} // namespace

void board_expect_motor(const char *role, int pwm_pin, int dir1, int dir2) {
    board_expect(pwm_pin, PWM_OUTPUT, kept_role(std::string(role) + " PWM"));
    const char *direction = kept_role(std::string(role) + " direction");
    board_expect(dir1, OUTPUT, direction);
    board_expect(dir2, OUTPUT, direction);
#ifdef BOAT_LINUX_BOARD
    linux_expect_pair(dir1, dir2);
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

void board_write_pair(int pin1, int value1, int pin2, int value2) {
#ifdef BOAT_LINUX_BOARD
    if (on_linux()) {
        linux_write_pair(pin1, value1, pin2, value2);
        return;
    }
#endif
    sim_digitalWrite(pin1, value1);
    sim_digitalWrite(pin2, value2);
}

void board_pwm_off(int pin) {
#ifdef BOAT_LINUX_BOARD
    if (on_linux()) {
        linux_pwm_off(pin);
        return;
    }
#endif
    sim_pwmWrite(pin, 0);
}

void board_pwm_hold(int pin) {
#ifdef BOAT_LINUX_BOARD
    if (on_linux()) {
        linux_pwm_hold(pin);
    }
#else
    (void)pin;
#endif
}

bool board_ready(const char *who) {
#ifdef BOAT_LINUX_BOARD
    if (on_linux()) {
        return linux_ready(who);
    }
#endif
    (void)who;
    return true;
}

int board_check(void) {
#ifdef BOAT_LINUX_BOARD
    if (on_linux()) {
        return linux_check();
    }
#endif
    puts("board: simulated (BOAT_BOARD=sim): no pin of a real board to check");
    return 0;
}

// The wiringPi calls, each handed to the board chosen at start.

extern "C" int wiringPiSetup(void) {
#ifdef BOAT_LINUX_BOARD
    if (on_linux()) {
        return linux_wiringPiSetup();
    }
#endif
    return sim_wiringPiSetup();
}

extern "C" void pinMode(int pin, int mode) {
#ifdef BOAT_LINUX_BOARD
    if (on_linux()) {
        linux_pinMode(pin, mode);
        return;
    }
#endif
    sim_pinMode(pin, mode);
}

extern "C" void digitalWrite(int pin, int value) {
#ifdef BOAT_LINUX_BOARD
    if (on_linux()) {
        linux_digitalWrite(pin, value);
        return;
    }
#endif
    sim_digitalWrite(pin, value);
}

extern "C" void pwmSetClock(int pin, int divisor) {
#ifdef BOAT_LINUX_BOARD
    if (on_linux()) {
        linux_pwmSetClock(pin, divisor);
        return;
    }
#endif
    sim_pwmSetClock(pin, divisor);
}

extern "C" void pwmSetRange(int pin, unsigned int range) {
#ifdef BOAT_LINUX_BOARD
    if (on_linux()) {
        linux_pwmSetRange(pin, range);
        return;
    }
#endif
    sim_pwmSetRange(pin, range);
}

extern "C" void pwmWrite(int pin, int value) {
#ifdef BOAT_LINUX_BOARD
    if (on_linux()) {
        linux_pwmWrite(pin, value);
        return;
    }
#endif
    sim_pwmWrite(pin, value);
}
