// The broker settings that the controller, boat-operator and boat-console
// share: the broker, the credentials, TLS to it, the device topic and the
// client identifier. Each program's table of settings is these rows (through
// broker_Row) plus its own; the messages around them stay the program's.
#pragma once

#include "settings_table.h"

#include <string>

// Each written while a program reads its settings, before its client is made;
// read-only after.
extern std::string gBrokerHost; // BOAT_BROKER_HOST, "localhost"
extern int gBrokerPort;         // BOAT_BROKER_PORT, 1883
extern std::string gBrokerUser; // BOAT_BROKER_USER, empty: no credentials
extern std::string
    gBrokerPassword;             // BOAT_BROKER_PASSWORD_FILE or BOAT_BROKER_PASSWORD, empty: none
extern std::string gDeviceTopic; // BOAT_DEVICE_TOPIC, "marvoskelta/02"
extern std::string gClientId;    // BOAT_CLIENT_ID, "device/quendrova2"

// TLS to the broker: on when a CA file, a CA directory or a client certificate is given.
extern bool gBrokerTls;
extern std::string gBrokerCaFile;      // BOAT_BROKER_CA_FILE
extern std::string gBrokerCaDir;       // BOAT_BROKER_CA_DIR
extern std::string gBrokerCertFile;    // BOAT_BROKER_CERT_FILE
extern std::string gBrokerKeyFile;     // BOAT_BROKER_KEY_FILE
extern std::string gBrokerKeyPassword; // read from BOAT_BROKER_KEY_PASSWORD_FILE

// MQTT carries the user name and the password in at most this many bytes.
constexpr size_t kMqttFieldMax = 65535;

// Puts every broker setting back to its default.
void broker_Defaults();

// The row of a broker setting by its environment name (flag, check and store),
// with help in place of the row's own words when it is not nullptr: each
// program says in --help what the setting means to it.
SettingRow broker_Row(const char *env, const char *help = nullptr);

// Checks and stores one broker setting by its environment name. false with a
// one-line message naming it in error when the value is bad or no broker setting.
bool broker_Set(const std::string &name, const std::string &value, std::string &error);

// A password needs a user name: the library would otherwise send neither.
// false with a one-line message in error.
bool broker_CheckCredentials(std::string &error);

// The TLS settings as a whole, once all are read: a certificate and its key
// go together, a key password needs its key. Turns TLS on when they ask for
// it, with the system's CA store when no CA is given and port 8883 when no
// port was. false with a one-line message in error.
bool broker_ResolveTls(std::string &error);
