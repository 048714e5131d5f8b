// Direction pins of the motors and the pin command.
#pragma once

struct Motor;

// Drives Pin_left2, Pin_left1, Pin_right1, Pin_right2 and pin 0 low as outputs; prints "INIT OK!!".
void setinit();

// Sets one motor's direction (a row of the motor table), ahead or astern as
// its wiring says, both pins in one call to the board (the simulated board
// writes pin 1, then pin 2), and tells the boat's word of a change.
void set_direction(Motor &motor, bool ahead);

// set_direction on the left and the right motor: forward is pin 1 low on the
// left motor but pin 1 high on the right one.
void leftFront();
void leftBack();
void rightFront();
void rightBack();

// One entry of a pin command: makes pin an output, then 0 drives it low, 1 high, anything else
// nothing.
void pinvalue(int pin, int value);
