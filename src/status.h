// Availability on the status topic: the broker's will says "offline" when the
// link dies, "online" follows every connection, "offline" the orderly stop.
#pragma once

struct mosquitto;

// Sets the will ("offline", QoS 1, retained) on the client, before it connects;
// the library keeps it for every reconnection. Nothing when the topic is empty.
void status_Will(struct mosquitto *client);

// Publishes a retained "online" (QoS 1) through mqtt_Publish; called once the
// broker has granted the subscription on a connection.
void status_Online();

// The orderly stop: publishes a retained "offline", waits for the broker to
// take it, then disconnects, all within about two seconds however the link
// is. Takes the client lock itself.
void status_Offline();
