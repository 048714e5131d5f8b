// boat-console's server: serves the console page over HTTP, talks to the page
// over a WebSocket in a small JSON protocol of its own, and to the broker with
// the controller's broker settings.
//
// One service thread runs everything of libwebsockets and all console state
// (console_Run); the MQTT library's loop thread (under TLS, a thread of the
// link's own running that loop) only queues what it hears and wakes the
// service thread. console_Stop may be called from any thread and from a
// signal handler.
#pragma once

#include "settings.h"

#include <string>

// Console settings; the broker's are the controller's own (settings.h).
// Written by console_Read / console_Set before console_Start; read-only after.
extern std::string gConsoleListen;   // BOAT_CONSOLE_LISTEN, "127.0.0.1"
extern int gConsolePort;             // BOAT_CONSOLE_PORT, 8080; 0: any free port
extern std::string gConsolePassword; // from BOAT_CONSOLE_PASSWORD_FILE; empty: no login
extern std::string gConsoleTileUrl;  // BOAT_CONSOLE_TILE_URL, empty: plain grid
extern std::string gConsoleRoot;     // BOAT_CONSOLE_ROOT, the page's files
extern std::string gConsoleCert;     // BOAT_CONSOLE_CERT, empty: plain HTTP
extern std::string gConsoleKey;      // BOAT_CONSOLE_KEY
// gStatusTopic and gPositionTopic (settings.h) name what the console subscribes
// to: BOAT_STATUS_TOPIC and BOAT_POSITION_TOPIC, read here as topics to subscribe to.

// The texts the page shows as they are.
constexpr const char *kSomeoneElseDriving = "someone else is driving";

// Puts the console's and the broker's settings back to their defaults.
void console_Defaults();
// Checks and stores one console or broker setting by its environment name.
bool console_Set(const std::string &name, const std::string &value, std::string &error);
// Reads the environment, then the flags. Returns -1 to go on; otherwise the exit
// status: 0 after --help or --version, 2 after a message on standard error.
int console_Read(int argc, char **argv);
// Checks the settings as a whole (listening beyond loopback needs a password).
bool console_Check(std::string &error);

// Opens the listening socket and starts the broker link. false with a message in
// error when the socket cannot be had. The port actually listened on is then
// console_Port().
bool console_Start(std::string &error);
int console_Port();
// Serves until console_Stop; then stops the boat if the console was driving it,
// and disconnects from the broker.
void console_Run();
void console_Stop();
// Releases what console_Start made; after console_Run has returned.
void console_Finish();
