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

// Declares one motor by its role in words ("left motor"): its PWM pin (role
// "left motor PWM") and its two direction pins ("left motor direction"),
// which the board then changes together (board_write_pair). Before
// wiringPiSetup, in place of board_expect for those pins; a pair declared
// again with one of its pins replaces the one declared before.
void board_expect_motor(const char *role, int pwm_pin, int dir1, int dir2);

// A start's lease on the lines, before it writes any pin or channel: takes the
// line of every digital pin board_expect named (both direction pins of a motor
// in one request), so that a start that cannot have them all (another
// controller drives the boat, another program holds a line) ends before it
// touches a PWM channel that may be driving someone else's motor. False, each
// line that could not be had said on standard error, when one is missing.
// After wiringPiSetup, before any other thread exists. Always true on the
// simulated board and the vendor's library.
bool board_take(void);

// Called, once, by the board when a motor's channel has been put beyond the
// controller's reach: it could not be brought to no output, or no longer drives
// as written (its polarity inversed from outside). The board has put it where
// it gives no output as far as it could and said so in one line naming the pin
// and what happened; the hook stops the controller. From a keeper, a stop or
// the crash handler: the hook must be async-signal-safe. nullptr for none (the
// default, as for --motors-off, which reports by its exit status).
using BoardFaultHook = void (*)(int pin);
void board_on_fault(BoardFaultHook hook);

// Sets both direction pins of a motor. The simulated board writes pin1 then
// pin2, as two digitalWrite calls; the Linux board sets both lines in one
// request, so a change of direction never passes through both pins high.
void board_write_pair(int pin1, int value1, int pin2, int value2);

// Writes duty 0 to a PWM pin past any cache of the board, for the stops and
// the crash handler. The Linux board looks at the channel first, as it does
// at every pwmWrite: one that no longer reads "normal" is refused from then
// on (pwmWrite does nothing to it), put where it gives no output (duty =
// period when inversed), named in one line on standard error, and the fault
// hook is called; one whose files answer nothing (unexported by another
// program) is exported again first, or refused so when it cannot be. A
// channel that refuses the 0 is disabled (at normal polarity it then rests
// low) and refused the same way; a refused channel is put at no output again.
// Async-signal-safe.
void board_pwm_off(int pin);

// The beat of a stopped motor's keeper, about once a second: puts duty 0
// back past any cache, in case something else wrote the channel, after the
// same look as board_pwm_off and one at the period, which is put back when
// another program changed it; a refused channel is left as it is. Nothing on
// the simulated board, whose pins only the controller writes.
// Async-signal-safe.
void board_pwm_hold(int pin);

// After the set-up of every pin the controller drives: whether each one was
// taken and each PWM channel reads back duty 0 at normal polarity, enabled.
// A pin that is not says so on standard error (who starts the line when the
// read-back is what fails). Always true on the simulated board.
bool board_ready(const char *who);

// Whether the last wiringPiSetup failed on a mistake in the pin map itself (a
// line that does not parse, a pin the controller drives left out, two pins on
// one line, a line or channel the chip it names does not have), which only an
// edit mends, rather than on the board (a chip or channel not there, refused
// or busy), which may come right by itself. Always false but on the Linux board.
bool board_map_mistake(void);

// The board preset the pin map names ("rpi5"), "" for none; after wiringPiSetup.
const char *board_preset(void);

// --check-board: what each pin of the map is and whether it can be taken,
// on standard output, changing nothing. Returns the exit status.
int board_check(void);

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
