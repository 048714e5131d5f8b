// Hands each wiringPi call to the board chosen at start. The choice is made
// once before any thread exists and read with one relaxed load per call, so
// the calls stay as cheap and as async-signal-safe as the backend's own.
#include "board.h"
#include "backends.h"
#include "wiringPi.h"

#include <atomic>
#include <cstring>
#include <forward_list>
#include <string>
#include <utility>

namespace {

// The boards of this build, by the name BOAT_BOARD gives.
const BoardBackend *const kBoards[] = {
    &kSimBoard,
#ifdef BOAT_LINUX_BOARD
    &kLinuxBoard,
#endif
};

// Written by board_choose before any thread exists; a process that never
// chooses has the simulated board.
std::atomic<const BoardBackend *> chosen{&kSimBoard};
// The crash handler's stops go through it.
static_assert(std::atomic<const BoardBackend *>::is_always_lock_free,
              "the board's choice must be read without a lock");

// Set by the controller before its threads start; read by whoever finds a fault.
std::atomic<BoardFaultHook> fault_hook{nullptr};

const BoardBackend &board() {
    return *chosen.load(std::memory_order_relaxed);
}

} // namespace

bool board_choose(const char *name, const char *pin_map, const char **why) {
    for (const BoardBackend *b : kBoards) {
        if (strcmp(name, b->name) == 0) {
            b->choose(pin_map);
            chosen.store(b);
            return true;
        }
    }
    if (strcmp(name, "linux") == 0) {
        *why = "BOAT_BOARD=linux: this build has only the simulated board (configured with "
               "-DBOAT_BOARD=sim)";
        return false;
    }
    *why = "BOAT_BOARD: the board must be linux or sim";
    return false;
}

void board_expect(int pin, int mode, const char *role) {
    board().expect(pin, mode, role);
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
    board().expect_pair(dir1, dir2);
}

const char *board_name(void) {
    return board().name;
}

bool board_has_pin(int pin) {
    return board().has_pin(pin);
}

int board_write_errors(int *pin, int *err) {
    return board().write_errors(pin, err);
}

void board_close(void) {
    board().close();
}

bool board_take(void) {
    return board().take();
}

void board_on_fault(BoardFaultHook hook) {
    fault_hook.store(hook);
}

BoardFaultHook board_fault_hook(void) {
    return fault_hook.load();
}

void board_write_pair(int pin1, int value1, int pin2, int value2) {
    board().write_pair(pin1, value1, pin2, value2);
}

void board_pwm_off(int pin) {
    board().pwm_off(pin);
}

void board_pwm_hold(int pin) {
    board().pwm_hold(pin);
}

bool board_ready(const char *who) {
    return board().ready(who);
}

bool board_map_mistake(void) {
    return board().map_mistake();
}

const char *board_preset(void) {
    return board().preset();
}

int board_check(void) {
    return board().check();
}

// The wiringPi calls, each handed to the board chosen at start.

extern "C" int wiringPiSetup(void) {
    return board().setup();
}

extern "C" void pinMode(int pin, int mode) {
    board().pin_mode(pin, mode);
}

extern "C" void digitalWrite(int pin, int value) {
    board().digital_write(pin, value);
}

extern "C" void pwmSetClock(int pin, int divisor) {
    board().pwm_set_clock(pin, divisor);
}

extern "C" void pwmSetRange(int pin, unsigned int range) {
    board().pwm_set_range(pin, range);
}

extern "C" void pwmWrite(int pin, int value) {
    board().pwm_write(pin, value);
}
