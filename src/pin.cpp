// Direction pins of the motors, and the pin command.
#include "pin.h"

#include "board.h"
#include "console.h"
#include "device.h"
#include "wiringPi.h"
#include "word.h"

#include <cstdio>

// This order, which the board's trace shows, names each motor's pins: a motor
// added to the table adds its two here.
static_assert(kMotorCount == 2, "setinit drives every motor's direction pins low");

void setinit() {
    // Pin 0 starts low as well, with the four direction pins.
    const int pins[] = {Pin_left2, Pin_left1, Pin_right1, Pin_right2, 0};
    for (int pin : pins) {
        pinMode(pin, OUTPUT);
        digitalWrite(pin, LOW);
    }
    puts("INIT OK!!");
}

// The sides are wired with opposite polarity (boat.h): forward is pin 1 low
// on the left motor and pin 1 high on the right one. Both pins of a motor
// change in one call to the board: one after the other, a change of direction
// would pass through both pins high (a brake on an L298N, shoot-through on a
// bridge of discrete transistors).
void set_direction(Motor &motor, bool ahead) {
    const MotorPins &p = motor.pins;
    int level1 = (p.dir1_ahead != 0) == ahead ? HIGH : LOW;
    board_write_pair(p.dir1, level1, p.dir2, level1 == HIGH ? LOW : HIGH);
    if (motor.astern.exchange(!ahead, std::memory_order_relaxed) == ahead) {
        word_Changed();
    }
}

void leftFront() {
    set_direction(motors[kLeftMotor], true);
}

void leftBack() {
    set_direction(motors[kLeftMotor], false);
}

void rightFront() {
    set_direction(motors[kRightMotor], true);
}

void rightBack() {
    set_direction(motors[kRightMotor], false);
}

void pinvalue(int pin, int value) {
    if (!board_has_pin(pin)) {
        console_Warning("pin:%d is not in the pin map, skipped\n", pin);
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
