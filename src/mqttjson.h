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
// Returns 0 when the connection was opened (its request sent), 1 otherwise
// ("Failed to connect to broker: %s\n", with what stood in the way, naming the
// broker); a client whose first connect failed is kept, and the network loop
// retries it. Periodic reports are published only once this has returned.
int mqtt_Connect();

// Publishes text on topic through the one client, holding the client lock
// shared, once mqtt_Connect has returned and while the broker has accepted
// the connection (link_Publish): otherwise a publish could reach the broker
// ahead of the connection request. Whether the library took it; false too
// without a client. Takes its locks itself, never both at once.
bool mqtt_Publish(const char *topic, const char *text, int qos, bool retain);

// The network loop, on the calling thread, for as long as the controller runs
// (link_Run): the broker of the list it tries must accept the connection and
// grant the subscription to the device topic within the bound, or the next is
// tried; what stood in the way is said once an outage, naming the broker. Once
// the link is up, "online"; when it is lost, one line with the reason (and a
// hint when links the broker ends within seconds come again and again: another
// client with the same identifier), then the next broker of the list after a
// randomised backoff. Returns at once when there is no client, and once
// keepRunning is 0. Starts the second path's thread first, where there is one.
void mqtt_Loop();

// Connect callback: on success prints "Connected to broker" and turns periodic
// reports back on; a refusal prints "Connection failed with code %d\n" once
// per code until the link is up again.
void on_connect(struct mosquitto *client, void *obj, int rc);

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
