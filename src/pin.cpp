// Direction pins of both motors, and the pin command.
#include "pin.h"

#include "board.h"
#include "device.h"
#include "wiringPi.h"

#include <cstdio>

int Pin_left1 = 26;
int Pin_left2 = 24;
int Pin_right1 = 5;
int Pin_right2 = 7;

void setinit() {
    // Pin 0 starts low as well, with the four direction pins.
    const int pins[] = {Pin_left2, Pin_left1, Pin_right1, Pin_right2, 0};
    for (int pin : pins) {
        pinMode(pin, OUTPUT);
        digitalWrite(pin, LOW);
    }
    puts("INIT OK!!");
}

// The two sides are wired with opposite polarity: forward is pin 1 low on the
// left motor and pin 1 high on the right one. Both pins of a motor change in
// one call to the board: one after the other, a change of direction would
// pass through both pins high (a brake on an L298N, shoot-through on a
// bridge of discrete transistors).
void leftFront() {
    board_write_pair(Pin_left1, LOW, Pin_left2, HIGH);
}

void leftBack() {
    board_write_pair(Pin_left1, HIGH, Pin_left2, LOW);
}

void rightFront() {
    board_write_pair(Pin_right1, HIGH, Pin_right2, LOW);
}

void rightBack() {
    board_write_pair(Pin_right1, LOW, Pin_right2, HIGH);
}

void pinvalue(int pin, int value) {
    if (!board_has_pin(pin)) {
        fprintf(stderr, "pin:%d is not in the pin map, skipped\n", pin);
        return;
    }
    pinMode(pin, OUTPUT);
    if (value == 0) {
        printf("pin:%d 为低电平\n", pin);
        digitalWrite(pin, LOW);
    } else if (value == 1) {
        printf("pin:%d 为高电平\n", pin);
        digitalWrite(pin, HIGH);
    }
}
