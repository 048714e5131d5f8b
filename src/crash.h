// What a fault of the program does: it cuts every motor first, even on a
// thread that has run out of stack.
#pragma once

// The crash signals (SEGV, BUS, FPE, ILL, ABRT, SYS, TRAP) cut every motor, then
// take their default action, on the faulting thread's spare stack when it has one.
void install_crash_handler();

// Gives the calling thread its spare stack for that handler, so that a thread
// that overflows its own still cuts the motors. Each thread of the controller
// calls it first.
void install_crash_stack();
