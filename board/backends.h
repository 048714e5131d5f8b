// The backends behind board.cpp's dispatch, one set of functions per board
// file. Private to the board folder.
#pragma once

// board/sim.cpp
int sim_wiringPiSetup(void);
void sim_pinMode(int pin, int mode);
void sim_digitalWrite(int pin, int value);
void sim_pwmSetClock(int pin, int divisor);
void sim_pwmSetRange(int pin, unsigned int range);
void sim_pwmWrite(int pin, int value);
bool sim_has_pin(int pin);

// board/linux.cpp
void linux_use_pin_map(const char *path);
void linux_expect(int pin, int mode, const char *role);
void linux_expect_pair(int pin1, int pin2);
int linux_wiringPiSetup(void);
void linux_pinMode(int pin, int mode);
void linux_digitalWrite(int pin, int value);
void linux_pwmSetClock(int pin, int divisor);
void linux_pwmSetRange(int pin, unsigned int range);
void linux_pwmWrite(int pin, int value);
void linux_write_pair(int pin1, int value1, int pin2, int value2);
void linux_pwm_off(int pin);
void linux_pwm_hold(int pin);
bool linux_ready(const char *who);
int linux_check(void);
bool linux_has_pin(int pin);
int linux_write_errors(int *pin, int *err);
void linux_close(void);
