// Broker link, command messages and the status report.
#pragma once

struct mosquitto;
struct mosquitto_message;

// Creates the client with the configured identity and credentials, its will
// and TLS, and opens the connection. Returns 0 when the connection was opened,
// 1 otherwise; a client whose first connect failed is kept, and the network
// loop retries it. A client whose TLS could not be set up is never connected.
int mqtt_Init();

// The network loop, on the calling thread, for as long as the controller runs:
// mosquitto_loop_forever, started again a second after it gives up (the reason
// on standard error), reconnecting the same client. Returns at once when there
// is no client, and once keepRunning is 0.
void mqtt_Loop();

// Connect callback: on success prints "Connected to broker", subscribes to the
// device topic and turns periodic reports back on.
void on_connect(struct mosquitto *client, void *obj, int rc);

// Message callback: checks and carries out one command message.
void on_message(struct mosquitto *client, void *obj, const struct mosquitto_message *message);

// Builds the status report into payload, runs the link watchdog, and publishes
// the report unless periodic reports are silenced. Takes its locks itself.
void mqtt_wirte();

// Whole seconds of CLOCK_MONOTONIC: the clock of gStart and the stale window.
long monotonic_seconds();
