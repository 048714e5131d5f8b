// Settings: read once at start-up from BOAT_* environment variables, which
// command-line flags may override. The password never comes from the command line.
#pragma once

#include "broker_settings.h"
#include "settings_table.h"

#include <string>

// Each written by settings_Read before mqtt_Init and serial_Init; read-only after.
// The broker's (gBrokerHost, gDeviceTopic, gClientId, TLS, the status and position
// topics, ...) are in broker_settings.h.
extern std::string gSerialDevice; // BOAT_SERIAL_DEVICE, "/dev/ttyS2"
extern std::string gBoard;        // BOAT_BOARD, "linux" or "sim"; "linux"
extern std::string gPinMap;       // BOAT_PIN_MAP, "/etc/boat-controller/pins.conf"
extern bool gMotorsOff;           // --motors-off: cut the motors and exit
extern int gRtPriority;           // BOAT_RT_PRIORITY, SCHED_FIFO 1 to 99 or 0: none; 10
extern bool gCheckBoard;          // --check-board: show the pins of the map and exit

// Where the NMEA sentences come from: BOAT_GNSS_SOURCE, serial or gpsd[:HOST[:PORT]].
extern bool gGnssFromGpsd;    // false: the serial device
extern std::string gGpsdHost; // "127.0.0.1"
extern std::string gGpsdPort; // "2947"

// Puts every setting back to its default.
void settings_Defaults();

// Reads the environment, then the flags. Returns -1 to go on; otherwise the
// exit status: 0 after --help or --version (printed to standard output), 2
// after a one-line message on standard error naming the bad setting.
int settings_Read(int argc, char **argv);

// Checks and stores one setting by its environment name (BOAT_BROKER_PORT, ...).
// Returns false with a one-line message in error when the value is bad.
bool settings_Set(const std::string &name, const std::string &value, std::string &error);
