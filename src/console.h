// Console output that never holds the controller back.
#pragma once

// Puts standard output (line-buffered) and standard error (unbuffered) in front
// of a bounded queue that a thread of its own writes to descriptors 1 and 2, in
// the order the text was written. No thread of the controller then waits on a
// console that is not read: text that finds the queue full is dropped, and once
// the queue has been written out one line on standard error tells how much.
// Call once, before any other thread starts; without it (or when its thread
// cannot be started) stdio writes to the descriptors itself, line-buffered.
void console_Start();

// Where standard output or standard error is the journal (JOURNAL_STREAM
// names it, as a service manager sets it), each line goes with its priority in
// front, as "<N>" (sd-daemon(3)): the journal takes it off and keeps the text
// as written. A line on standard error is an error (3), one on standard
// output a notice (5): the start, the stop, a change of state. Elsewhere the
// text goes out as written.

// BOAT_LOG=quiet: console_Info's lines are left out. Set by the settings,
// before console_Start's thread writes; read-only after.
extern bool gLogQuiet;

// printf to standard output at priority info (6), for the lines every command
// or every GNSS sentence writes; nothing with BOAT_LOG=quiet.
void console_Info(const char *format, ...) __attribute__((format(printf, 1, 2)));

// fprintf to standard error at priority warning (4), for what the controller
// refuses or does without (a command dropped, a pin skipped) and goes on.
void console_Warning(const char *format, ...) __attribute__((format(printf, 1, 2)));

// puts to standard output at priority error (3): a failure said on standard
// output ("pin set fail"), which journalctl -p err must show all the same.
void console_Failure(const char *text);

// Hands what stdout holds to the queue and waits up to half a second for the
// queue to be written out. Never waits longer, whatever the console does.
void console_Flush();
