// Broker link, command messages and the status report.
#pragma once

// monotonic_seconds: the clock of gStart and the stale window.
#include "clock.h"
// CommandPath: where a command came from.
#include "helm.h"

struct cJSON;
struct mosquitto;
struct mosquitto_message;

// Creates the client with the configured identity, credentials, will, TLS and
// options, and with BOAT_COMMAND_PATHS=2 the second path's client (its
// identifier + "/2", no will; failing, one line and the first path alone). Returns 0 when the
// client was created, 1 otherwise (a client whose TLS could not be set up is not kept: nothing
// meant to go encrypted goes out in the clear). Opens no connection.
int mqtt_Init();

// Opens the connection of mqtt_Init's client: on the network thread, after the
// worker threads have started, since it can take as long as the network does.
// Returns 0 when the connection was opened, 1 otherwise ("Failed to connect to
// broker: %s\n"); a client whose first connect failed is kept, and the network
// loop retries it. Periodic reports are published only once this has returned.
int mqtt_Connect();

// Publishes text on topic through the one client, holding the client lock
// shared, once mqtt_Connect has returned: until then a publish could reach the
// broker ahead of the connection request. Whether the library took it; false
// too without a client. Takes its locks itself, never both at once.
bool mqtt_Publish(const char *topic, const char *text, int qos, bool retain);

// The network loop, on the calling thread, for as long as the controller runs:
// mosquitto_loop turn by turn until the link is lost (said once an outage,
// with the reason, and a hint when connections are taken over again and again
// within seconds: another client with the same identifier), then the brokers
// of the list in turn after a randomised backoff (link_Run) until one answers.
// Returns at once when there is no client, and once keepRunning is 0.
// Starts the second path's thread first, where there is one.
void mqtt_Loop();

// Connect callback: on success prints "Connected to broker" (and, after a lost
// link, that it is back), subscribes to the device topic and turns periodic
// reports back on.
void on_connect(struct mosquitto *client, void *obj, int rc);

// Subscribe callback: a granted subscription to the device topic publishes
// "online"; a refused one (0x80) says so once, publishes nothing, and is asked
// for again every 5 s from the network loop.
void on_subscribe(struct mosquitto *client, void *obj, int mid, int count, const int *granted);

// Parses a command's text (up to its first NUL) with cJSON, in turn with every
// other thread's parse, so that the error's place (rest) is this parse's own.
// The document, or nullptr when it is no JSON.
cJSON *mqtt_Parse(const char *text, const char **rest);

// Checks and carries out one parsed command from path (helm.h), as on_message
// does after its parse: the head, the type the path carries, the body; then
// drive, hold and release judged by the helm under the drive lock, so that
// commands from every path take turns and one judged later is carried out later.
void mqtt_Command(const cJSON *doc, CommandPath path);

// Message callback: checks and carries out one command message. With
// BOAT_COMMAND_PATHS=2 the second path's client calls it too (from its own
// thread, its user data telling it apart), and only drive commands count there.
void on_message(struct mosquitto *client, void *obj, const struct mosquitto_message *message);

// Builds the status report into payload, runs the link watchdog, and publishes
// the report unless periodic reports are silenced. Takes its locks itself.
void mqtt_wirte();
