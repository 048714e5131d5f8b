// The broker settings that the controller, boat-operator and boat-console
// share: the broker, the credentials, TLS to it, the device topic and the
// fleet's topics beside it, and the client identifier. Each program's table of settings is these
// rows (through broker_Row) plus its own; the messages around them stay the program's.
#pragma once

#include "settings_table.h"

#include <string>
#include <vector>

struct BrokerAddress {
    std::string host; // a name or an address, an IPv6 one without its brackets
    int port;
};

// Each written while a program reads its settings, before its client is made;
// read-only after.
// BOAT_BROKER_HOST: a comma-separated list of host[:port] ([v6]:port for an IPv6
// literal); an entry without a port takes BOAT_BROKER_PORT. Never empty once read.
extern std::vector<BrokerAddress> gBrokers;
extern std::string gBrokerHost; // the first entry's host, "localhost"
extern int gBrokerPort;         // BOAT_BROKER_PORT, 1883; the first entry's port once resolved
// BOAT_KEEPALIVE, seconds, default 60 (also TCP_USER_TIMEOUT on every socket).
extern int gKeepalive;
// BOAT_REPORT_TOPIC, default gDeviceTopic.
extern std::string gReportTopic;
// The fleet's topics beside the device topic: the controller publishes its
// availability (retained "online"/"offline" and its will) and its position
// there, the console subscribes to them. Each follows the device topic unless
// it is given; an empty one turns its part off.
extern std::string gStatusTopic;   // BOAT_STATUS_TOPIC, the device topic + "/status"
extern std::string gPositionTopic; // BOAT_POSITION_TOPIC, the device topic + "/position"
// BOAT_MOTORS_TOPIC: where the controller says what its motors do, who holds
// it and who drives it (wire.h's BoatWord), and the tools listen. Follows the
// device topic, + "/motors", like the two above; empty: the word is off.
extern std::string gMotorsTopic;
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

// The row of a fleet topic (BOAT_STATUS_TOPIC, BOAT_POSITION_TOPIC, BOAT_MOTORS_TOPIC) for a
// program that subscribes to it: any topic one can subscribe to, wildcards
// too, with help in the program's words. broker_Row gives the row for the
// controller, which publishes to it.
SettingRow broker_SubscribedRow(const char *env, const char *help);

// Checks and stores one broker setting by its environment name. false with a
// one-line message naming it in error when the value is bad or no broker setting.
bool broker_Set(const std::string &name, const std::string &value, std::string &error);

// A tool's own client identifier (BOAT_OPERATOR_CLIENT_ID, BOAT_CONSOLE_CLIENT_ID),
// the store of its row: checked and kept as BOAT_CLIENT_ID is, in gClientId,
// but named in error by the tool's variable, never by the controller's.
bool broker_SetToolClientId(const std::string &name, const std::string &value, std::string &error);

// A password needs a user name: the library would otherwise send neither.
// false with a one-line message in error.
bool broker_CheckCredentials(std::string &error);

// The broker settings as a whole, once all are read. TLS: a certificate and
// its key go together, a key password needs its key; TLS is on when they ask
// for it, with the system's CA store when no CA is given and port 8883 when no
// port was. Every entry of the list without a port of its own gets that port;
// gBrokerHost and gBrokerPort become the first entry; the report topic is the
// device topic unless it was given. false with a one-line message in error.
bool broker_Resolve(std::string &error);

// One BOAT_BROKER_HOST value as a list, an entry without a port at port 0.
// false with a one-line message in error for an empty entry, an empty host,
// an unclosed bracket or a port that is no port from 1 to 65535.
bool broker_ParseList(const std::string &value, std::vector<BrokerAddress> &list,
                      std::string &error);

// "host:port", "[v6]:port": an entry as one writes it, for messages.
std::string broker_Text(const BrokerAddress &broker);
