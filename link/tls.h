// TLS to the broker, from the settings: CA, client certificate and key, the
// broker's host name checked against its certificate.
#pragma once

struct mosquitto;

// Sets TLS up on the client when the settings turn it on, and has each
// certificate or handshake failure reported in one line on standard error.
// Returns false, with a line on standard error, when the library refuses the files.
bool tls_Setup(struct mosquitto *client);
