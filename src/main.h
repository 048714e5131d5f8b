// Start-up sequence, the serial thread's entry and the orderly stop.
#pragma once

// The whole controller: reads the settings, brings every subsystem up in its
// fixed order, starts the worker threads and runs the MQTT network loop.
// Returns 1 when the board or a thread cannot be set up, 2 for a mistake in a
// setting or in the pin map, 0 after --help or --version. The executable's
// main() is just this.
int boat_main(int argc, char **argv);

// Serial thread entry: prints its banner, then runs serial_Receive forever.
void *usar_Receive(void *arg);
