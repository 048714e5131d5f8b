// Choosing the board that answers the wiringPi calls of board/wiringPi.h, and
// the few questions the controller asks of it beyond those calls.
//
// One build holds the simulated board (board/sim.cpp) and the Linux one
// (board/linux.cpp: GPIO character device through libgpiod, PWM through
// sysfs). board_choose picks one before wiringPiSetup; a process that never
// chooses gets the simulated board, so tests and tools that call the wiringPi
// functions directly never reach hardware. With -DBOAT_BOARD=wiringpi the
// vendor's library answers the calls and the choice is fixed.
#pragma once

// Selects the board by name ("sim" or "linux") and, for the Linux board, the
// pin map file. Must come before wiringPiSetup and before any other thread
// exists. Returns false, with a one-line reason in why, when this build has no
// board of that name.
bool board_choose(const char *name, const char *pin_map, const char **why);

// Declares a pin the controller drives and how (OUTPUT or PWM_OUTPUT), with
// its role in words ("left motor PWM"). The Linux board's set-up fails when
// the pin map lacks one of them. Before wiringPiSetup.
void board_expect(int pin, int mode, const char *role);

// Name of the board in use: "sim", "linux" or "wiringpi".
const char *board_name(void);

// Whether a pin command may use this pin: it is in the pin map (Linux board),
// on the simulated board's header, or anything for the vendor library.
bool board_has_pin(int pin);

// Number of pin writes (digitalWrite, pwmWrite) that the hardware refused
// since wiringPiSetup; the last one's pin and errno go to *pin and *err.
// Always 0 on the simulated board.
int board_write_errors(int *pin, int *err);

// Gives back every GPIO line and closes the chips and PWM files. The PWM
// outputs keep their last duty: sysfs state belongs to the kernel.
void board_close(void);
