// The board's GPIO and PWM interface, wiringPi style, in the variant whose PWM
// clock and range calls take a pin. Our boards answer these calls (board/board.cpp
// hands them to the simulated or the Linux board); with -DBOAT_BOARD=wiringpi the
// vendor's library is linked in their place, so names, signatures and constants
// here must stay exactly as that library has them (board/vendor.cpp checks).
#pragma once

#define INPUT 0
#define OUTPUT 1
#define PWM_OUTPUT 2

#define LOW 0
#define HIGH 1

#ifdef __cplusplus
extern "C" {
#endif

// Returns -1 when the board cannot be used; must come before every other call.
int wiringPiSetup(void);
// Puts the pin in INPUT, OUTPUT or PWM_OUTPUT mode.
void pinMode(int pin, int mode);
// Drives an output pin LOW or HIGH at once.
void digitalWrite(int pin, int value);
// The pin's PWM clock becomes the board's PWM source divided by divisor.
void pwmSetClock(int pin, int divisor);
// One PWM period of the pin has range steps.
void pwmSetRange(int pin, unsigned int range);
// The pin's PWM output takes a duty of value steps out of its range.
void pwmWrite(int pin, int value);

#ifdef __cplusplus
}
#endif
