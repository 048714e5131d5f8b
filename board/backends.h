// The boards behind board.cpp: each backend file exports one table of its
// functions, and board_choose picks one table before any thread exists;
// nothing else asks which board it is. A new board is one more table here
// and in board.cpp's list. Private to the board folder.
#pragma once

#include "board.h"

// One board's answers to the wiringPi calls (board/wiringPi.h) and to the
// board_* questions (board/board.h), with the same meaning as there. Every
// entry is set: a board with nothing to do for one has a function that does
// nothing, so a call is one load of the table and one call, as cheap and as
// async-signal-safe as the board's own function.
struct BoardBackend {
    const char *name; // as BOAT_BOARD names it, and board_name says

    // When board_choose picks it: the pin map file, which only the Linux board reads.
    void (*choose)(const char *pin_map);
    void (*expect)(int pin, int mode, const char *role);
    // The two direction pins of one motor, changed together.
    void (*expect_pair)(int pin1, int pin2);

    int (*setup)(void);
    void (*pin_mode)(int pin, int mode);
    void (*digital_write)(int pin, int value);
    void (*pwm_set_clock)(int pin, int divisor);
    void (*pwm_set_range)(int pin, unsigned int range);
    void (*pwm_write)(int pin, int value);

    bool (*take)(void);
    void (*write_pair)(int pin1, int value1, int pin2, int value2);
    void (*pwm_off)(int pin);
    void (*pwm_hold)(int pin);
    bool (*ready)(const char *who);
    bool (*map_mistake)(void);
    const char *(*preset)(void);
    int (*check)(void);
    bool (*has_pin)(int pin);
    int (*write_errors)(int *pin, int *err);
    void (*close)(void);
};

// The hook board_on_fault set, nullptr for none: a backend that finds a
// motor's channel beyond reach says so (and whether the controller stops),
// then calls it. Async-signal-safe.
BoardFaultHook board_fault_hook(void);

// board/sim.cpp: the simulated board, in every build but the vendor's.
extern const BoardBackend kSimBoard;

#ifdef BOAT_LINUX_BOARD
// board/linux*.cpp: GPIO through libgpiod, PWM through sysfs.
extern const BoardBackend kLinuxBoard;
#endif
