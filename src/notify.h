// Telling a service manager (systemd) how the controller is doing, by the
// datagram protocol of sd_notify(3): the socket named by NOTIFY_SOCKET gets
// "READY=1" once start-up is done, "WATCHDOG=1" regularly while the controller
// is alive, and "STOPPING=1" at an orderly stop. Without NOTIFY_SOCKET every
// call here does nothing.
#pragma once

// Sends READY=1. When the service manager asked for a watchdog (WATCHDOG_USEC,
// and WATCHDOG_PID naming this process if set), also starts the watchdog
// thread: every third of WATCHDOG_USEC it sends WATCHDOG=1, but only if every
// keeper has counted a beat and the calling thread has run since it last
// looked. So call it from the thread that becomes the network thread, once the
// worker threads run. A watchdog thread that cannot be started is reported on
// standard error; the service manager then restarts the controller for want of
// WATCHDOG=1.
void notify_Ready();

// Called by the network thread with true just before its blocking connect to
// the broker (which looks the name up first) and with false once it has
// returned. In between the watchdog counts that thread as turning although it
// runs no code, for up to five minutes: a broker that drops SYNs or a name
// server that never answers is an outage of the link, which a restart would
// not mend, while the keepers go on cutting the motors on their own.
void notify_Connecting(bool connecting);

// Sends STOPPING=1.
void notify_Stopping();
