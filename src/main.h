// Start-up sequence, thread entries and the motor keepers.
#pragma once

// The whole controller: reads the settings, brings every subsystem up in its
// fixed order, starts the worker threads and runs the MQTT network loop.
// Returns 1 when the board or a thread cannot be set up, 2 for a bad setting,
// 0 after --help or --version. The executable's main() is just this.
int boat_main(int argc, char **argv);

// Sleeps ms milliseconds (0..999) in one nanosleep; an interrupted sleep is not resumed.
void sleepmsv2(int ms);

// The duty a keeper writes for a commanded value: value x 9, but never below
// 0 nor above the PWM range (kPwmRange), and without overflow for any int.
int motor_duty(int value);

// Keeper thread bodies: write the motor's duty (motor_duty of its value) every
// 1 ms tick for 200 ticks after its last drive command, 0 after that. Return
// when keepRunning is 0, after writing a last 0.
void *left_function(void *arg);
void *right_function(void *arg);

// Serial thread entry: prints its banner, then runs serial_Receive forever.
void *usar_Receive(void *arg);
