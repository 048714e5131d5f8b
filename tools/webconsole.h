// boat-console, the web console: serves the console page over HTTP, talks to
// the page over a WebSocket (webconsole_pages.h) and to the broker with every
// program's broker settings (webconsole_broker.h); its settings are in
// webconsole_settings.h.
//
// One service thread runs everything of libwebsockets and all the pages' state
// (webconsole_Run); the MQTT library's loop thread (under TLS, a thread of the
// link's own) only queues what it hears and wakes the service thread.
// webconsole_Stop may be called from any thread and from a signal handler.
#pragma once

#include "webconsole_pages.h"
#include "webconsole_settings.h"

#include <string>

// Opens the listening socket and starts the broker link. false with a message in
// error when the socket cannot be had. The port actually listened on is then
// webconsole_Port().
bool webconsole_Start(std::string &error);
int webconsole_Port();
// Serves until webconsole_Stop; then stops the boat if a page was driving it.
void webconsole_Run();
void webconsole_Stop();
// Disconnects from the broker and releases what webconsole_Start made; after
// webconsole_Run has returned.
void webconsole_Finish();
