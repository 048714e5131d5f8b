// The vendor's wiringPi library answers the wiringPi calls (-DBOAT_BOARD=wiringpi).
//
// C names carry no signature, so a library whose calls take other arguments
// than board/wiringPi.h says links without a word and then misreads every
// call. Upstream WiringPi, for one, has pwmSetClock(int) and
// pwmSetRange(unsigned) for all channels at once: our pwmSetRange(pin, 1000)
// would set a range of the pin number (2 or 21) and pwmSetClock(pin, 328) a
// divisor of the pin number, which makes every duty full power. This file is
// compiled against the installed header only, so the build stops here when
// its declarations differ from ours.
#include "board.h"

#include BOAT_VENDOR_WIRINGPI_H

#include <cstdio>
#include <cstring>
#include <type_traits>

static_assert(std::is_same_v<decltype(wiringPiSetup), int(void)>,
              "the installed wiringPi.h declares wiringPiSetup other than int wiringPiSetup(void) "
              "(board/wiringPi.h): the controller could not tell whether the board is usable");
static_assert(std::is_same_v<decltype(pinMode), void(int, int)>,
              "the installed wiringPi.h declares pinMode other than void pinMode(int pin, int "
              "mode) (board/wiringPi.h): the direction and PWM pins would get the wrong mode");
static_assert(std::is_same_v<decltype(digitalWrite), void(int, int)>,
              "the installed wiringPi.h declares digitalWrite other than void digitalWrite(int "
              "pin, int value) (board/wiringPi.h): the direction pins would take wrong levels");
static_assert(std::is_same_v<decltype(pwmWrite), void(int, int)>,
              "the installed wiringPi.h declares pwmWrite other than void pwmWrite(int pin, int "
              "value) (board/wiringPi.h): the motors would get wrong duties");
static_assert(std::is_same_v<decltype(pwmSetClock), void(int, int)>,
              "the installed wiringPi.h declares pwmSetClock other than void pwmSetClock(int pin, "
              "int divisor) (board/wiringPi.h): a library whose pwmSetClock takes only the divisor "
              "would take the pin number for it, and the PWM frequency would be wrong");
static_assert(std::is_same_v<decltype(pwmSetRange), void(int, unsigned int)>,
              "the installed wiringPi.h declares pwmSetRange other than void pwmSetRange(int pin, "
              "unsigned int range) (board/wiringPi.h): a library whose pwmSetRange takes only the "
              "range would take the pin number for it, and every duty would be full power");

bool board_choose(const char *name, const char *, const char **why) {
    // The simulated board is not in this build: saying yes would drive the real pins.
    if (strcmp(name, "linux") != 0) {
        *why = "BOAT_BOARD: this build drives the board through the vendor's wiringPi library; "
               "only BOAT_BOARD=linux (the default) is accepted";
        return false;
    }
    return true;
}

void board_expect(int, int, const char *) {}

void board_expect_motor(const char *, int, int, int) {}

// Two calls to the vendor's library: the low one first, so that a change of
// direction passes through both pins low, never both high.
void board_write_pair(int pin1, int value1, int pin2, int value2) {
    if (value1 != LOW && value2 == LOW) {
        digitalWrite(pin2, value2);
        digitalWrite(pin1, value1);
        return;
    }
    digitalWrite(pin1, value1);
    digitalWrite(pin2, value2);
}

// The vendor's library leases nothing: there is nothing to take first.
bool board_take(void) {
    return true;
}

// It reports no fault either.
void board_on_fault(BoardFaultHook) {}

void board_pwm_off(int pin) {
    pwmWrite(pin, 0);
}

void board_pwm_hold(int pin) {
    pwmWrite(pin, 0);
}

bool board_ready(const char *) {
    return true;
}

bool board_map_mistake(void) {
    return false;
}

const char *board_preset(void) {
    return "";
}

int board_check(void) {
    puts("board: the vendor's wiringPi library drives the pins; it tells nothing to check");
    return 0;
}

const char *board_name(void) {
    return "wiringpi";
}

bool board_has_pin(int) {
    return true;
}

int board_write_errors(int *pin, int *err) {
    *pin = -1;
    *err = 0;
    return 0;
}

void board_close(void) {}
