// Telling a service manager (systemd) how the controller is doing, by the
// datagram protocol of sd_notify(3): the socket named by NOTIFY_SOCKET gets
// "READY=1" once start-up is done, "WATCHDOG=1" regularly while the controller
// is alive, and "STOPPING=1" at an orderly stop. Without NOTIFY_SOCKET every
// call here does nothing.
#pragma once

// Sends READY=1. When the service manager asked for a watchdog (WATCHDOG_USEC,
// and WATCHDOG_PID naming this process if set), also starts the watchdog
// thread: every third of WATCHDOG_USEC it sends WATCHDOG=1, but only if both
// keepers have counted a beat and the calling thread has run since it last
// looked. So call it from the thread that becomes the network thread, once the
// worker threads run. A watchdog thread that cannot be started is reported on
// standard error; the service manager then restarts the controller for want of
// WATCHDOG=1.
void notify_Ready();

// Sends STOPPING=1.
void notify_Stopping();
