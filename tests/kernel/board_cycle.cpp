// The guest's look at a give-back: takes the Linux board as the controller
// does (its motor table, the direction pins paired, and pin 0), gives every
// line back with board_close, and takes the board again, all in one process,
// so that a request left unreleased keeps its lines busy for the second take
// as it would for anyone else. Between the steps it says where it is on
// standard output and waits for a line on standard input, so the case can
// read the kernel's own view of the lines meanwhile.
//
//   boat-board-cycle PIN_MAP
//
// Exits 0 when both takes succeeded, 1 otherwise.
#include "board.h"
#include "device.h"
#include "pin.h"
#include "wiringPi.h"

#include <cstdio>

namespace {

bool take(const char *map) {
    const char *why = nullptr;
    if (!board_choose("linux", map, &why)) {
        fprintf(stderr, "boat-board-cycle: %s\n", why);
        return false;
    }
    // The controller's own set-up: its motor table, then its start's pins.
    for (const Motor &m : motors) {
        board_expect_motor(m.role, m.pins.pwm, m.pins.dir1, m.pins.dir2);
    }
    if (wiringPiSetup() == -1) {
        return false;
    }
    setinit();
    // A line that could not be taken counts as a refused write.
    int pin = -1;
    int err = 0;
    if (board_write_errors(&pin, &err) != 0) {
        fprintf(stderr, "boat-board-cycle: pin %d not taken: errno %d\n", pin, err);
        return false;
    }
    return true;
}

void step(const char *where) {
    printf("%s\n", where);
    fflush(stdout);
    char line[16];
    if (fgets(line, sizeof line, stdin) == nullptr) {
        clearerr(stdin);
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fputs("usage: boat-board-cycle PIN_MAP\n", stderr);
        return 2;
    }
    if (!take(argv[1])) {
        puts("first take failed");
        return 1;
    }
    step("taken");
    board_close();
    step("released");
    if (!take(argv[1])) {
        puts("second take failed");
        return 1;
    }
    step("taken again");
    board_close();
    return 0;
}
