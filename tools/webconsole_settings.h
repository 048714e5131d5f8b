// boat-console's settings: the page's (where it listens, its password, its
// map, its files) and the broker's rows, which are every program's
// (broker_settings.h), in the console's words. The console subscribes to the
// fleet topics where the controller publishes to them.
#pragma once

#include "broker_settings.h"

#include <string>
#include <vector>

// Written by webconsole_Read / webconsole_Set before webconsole_Start; read-only after.
extern std::string gWebConsoleListen;   // BOAT_CONSOLE_LISTEN, "127.0.0.1"
extern int gWebConsolePort;             // BOAT_CONSOLE_PORT, 8080; 0: any free port
extern std::string gWebConsolePassword; // from BOAT_CONSOLE_PASSWORD_FILE; empty: no login
extern std::string gWebConsoleTileUrl;  // BOAT_CONSOLE_TILE_URL, empty: plain grid
extern std::string gWebConsoleRoot;     // BOAT_CONSOLE_ROOT, the page's files
extern std::string gWebConsoleCert;     // BOAT_CONSOLE_CERT, empty: plain HTTP
extern std::string gWebConsoleKey;      // BOAT_CONSOLE_KEY
// BOAT_CONSOLE_HOSTS: names beside localhost and the listen address that the
// page may be reached by, lower case, each "name" (any port) or "name:port".
extern std::vector<std::string> gWebConsoleHosts;
extern int gWebConsoleMaxConnections; // BOAT_CONSOLE_MAX_CONNECTIONS, 64
// BOAT_CONSOLE_TILE_ATTRIBUTION, shown on the map as text.
extern std::string gWebConsoleTileAttribution;
// The tile server's origin as a Content-Security-Policy source ("https://a.example:8443",
// "https://*.example" for a {s} first label); empty without tiles.
extern std::string gWebConsoleTileOrigin;
// What the console subscribes to beside the device topic, gStatusTopic and
// gPositionTopic, is in broker_settings.h with the other broker settings.

// Puts the console's and the broker's settings back to their defaults.
void webconsole_Defaults();
// Checks and stores one console or broker setting by its environment name.
bool webconsole_Set(const std::string &name, const std::string &value, std::string &error);
// Reads the environment, then the flags. Returns -1 to go on; otherwise the exit
// status: 0 after --help or --version, 2 after a message on standard error.
int webconsole_Read(int argc, char **argv);
// Checks the settings as a whole (listening beyond loopback needs a password,
// the connection limit must fit in the process's open files).
bool webconsole_Check(std::string &error);
