// GNSS serial port, receive loop and report cadence.
#pragma once

#include <termios.h>

// Opens path non-blocking, raw 8N1 at speed; returns the descriptor or -1 ("open serial port" via
// perror).
int init_serial(const char *path, speed_t speed);

// Opens the configured serial device into fd; prints "Serial communication started...".
// Returns -1 when the port failed to open, after the "open serial port" line
// and one naming BOAT_SERIAL_DEVICE, its path and what mends the reason.
int serial_Init();

// While fd is closed: opens the configured device again into fd. Prints
// "Serial communication started..." when it opens, and "open serial port" with
// the reason (perror) and the BOAT_SERIAL_DEVICE line only for the first
// failure of an outage. True when open.
bool serial_reopen();

// The port's settings as they were before serial_Init or serial_reopen set it
// up are put back when the controller lets it go: serial_Close when it is
// gone or given up, serial_Restore when the process ends.

// Puts the port's settings back and closes it; fd becomes -1. Serial thread
// only (or the start, before it exists).
void serial_Close();

// Puts the open port's settings back, once, for good: for the orderly stop,
// the crash handler and the exits after the port was opened. Async-signal-safe.
void serial_Restore();

// Body of the serial thread: forever, drain the port through the line
// assembler (opening it again first when it is closed), build and publish a
// report, sleep 3 s, count the cycle.
void serial_Receive();

// One cycle's input: reads fd until nothing is waiting, in reads of at most
// 255 bytes, feeding each through nmea_feed. Returns the bytes taken. A port
// that has hung up or failed (EIO, ENODEV, or a hang-up seen by poll) is
// closed and fd set to -1; the position read so far stays.
long serial_drain();
