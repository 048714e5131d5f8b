// The simulated board's trace (BOAT_SIM_TRACE): one line for every change of a
// pin, appended by the board, read by the tests, boat-sim and the benchmark.
//
//   12345678901 pin=21 pwm=900
//   12345678901 pin=26 mode=output
//
// "<ns> pin=<pin> <kind>=<value>\n": ns is CLOCK_MONOTONIC, kind one of mode,
// level, pwm, clock, range; a mode's value is input, output or pwm, every
// other value a decimal number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Room for the longest line, its line end included.
constexpr size_t kTraceLineMax = 96;

// Puts the line for one change into line (kTraceLineMax bytes) and returns its
// length. value is the number, or text when it is given (a mode's name).
// Safe in a signal handler: the controller's crash handler writes PWM pins.
size_t trace_format(char *line, int64_t ns, int pin, const char *kind, long long value,
                    const char *text);

// One parsed line.
struct TraceLine {
    int64_t ns = 0; // CLOCK_MONOTONIC
    int pin = -1;
    std::string kind;  // "mode", "level", "pwm", "clock", "range"
    int64_t value = 0; // the number; for mode: INPUT 0, OUTPUT 1, PWM_OUTPUT 2
    std::string text;  // the value as written ("output", "pwm", "input", "900", ...)
};

// Parses one line (without its line end); false when it is not a trace line.
bool parse_trace_line(std::string_view line, TraceLine &out);
