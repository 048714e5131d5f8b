// Inspection side of the simulated board, for tests and tools on machines
// without the board. The controller itself only sees board/wiringPi.h.
#pragma once

#include <cstdint>

// Pins the simulated board has: 0 .. kSimPins-1. Calls naming any other pin
// change nothing, as a pin the board lacks would.
constexpr int kSimPins = 64;

// What a pin holds when nothing of that kind was ever written to it.
constexpr int64_t kSimNone = INT64_MIN;

// Each reads the value last written to the pin, or kSimNone.
int sim_pin_mode(int pin); // INPUT until the first pinMode
int64_t sim_pin_level(int pin);
int64_t sim_pin_clock(int pin);
int64_t sim_pin_range(int pin);
int64_t sim_pin_duty(int pin);

// Called on every pwmWrite before the duty is stored, from the writing thread,
// so a test can act at the exact moment a keeper writes; nullptr for none.
using SimPwmHook = void (*)(int pin, int value);
void sim_set_pwm_hook(SimPwmHook hook);

// Puts every pin back to its power-on state and closes the trace; the next
// wiringPiSetup reads BOAT_SIM_TRACE, BOAT_SIM_SETUP_FAIL and BOAT_SIM_STALL_PIN again.
void sim_reset(void);
