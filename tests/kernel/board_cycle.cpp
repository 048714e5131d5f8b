// The guest's look at a give-back: takes the Linux board as the controller
// does (both motors, their direction pins paired, and pin 0), gives every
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
#include "wiringPi.h"

#include <cstdio>

namespace {

constexpr int kDirectionPins[] = {26, 24, 5, 7};
constexpr int kOtherPin = 0;

bool take(const char *map) {
    const char *why = nullptr;
    if (!board_choose("linux", map, &why)) {
        fprintf(stderr, "boat-board-cycle: %s\n", why);
        return false;
    }
    board_expect_motor(0, 21, 26, 24);
    board_expect_motor(1, 2, 5, 7);
    if (wiringPiSetup() == -1) {
        return false;
    }
    for (int pin : kDirectionPins) {
        pinMode(pin, OUTPUT);
    }
    pinMode(kOtherPin, OUTPUT);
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
