// What a fault of the program does: it cuts every motor first, even on a
// thread that has run out of stack.
#pragma once

#include <pthread.h>

// The crash signals (SEGV, BUS, FPE, ILL, ABRT, SYS, TRAP) cut every motor, then
// take their default action, on the faulting thread's spare stack when it has one.
void install_crash_handler();

// Starts a thread of the controller, with default attributes, that first
// takes its spare stack for that handler and then runs body(arg), so that a
// thread that overflows its own stack still cuts the motors. Returns
// pthread_create's result: 0, or the error number.
int crash_StartThread(pthread_t *thread, void *(*body)(void *), void *arg);

// Gives the calling thread its spare stack: for the main thread, the one
// thread that crash_StartThread does not start.
void install_crash_stack();
