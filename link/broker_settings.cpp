// The broker settings of every program: the broker, its credentials, TLS to
// it, the device topic and the client identifier.
#include "broker_settings.h"

#include "number.h"
#include "secret.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <mosquitto.h>

std::vector<BrokerAddress> gBrokers;
std::string gBrokerHost;
int gBrokerPort;
int gKeepalive;
std::string gReportTopic;
std::string gStatusTopic;
std::string gPositionTopic;
std::string gMotorsTopic;
std::string gBrokerUser;
std::string gBrokerPassword;
std::string gDeviceTopic;
std::string gClientId;
bool gBrokerTls;
std::string gBrokerCaFile;
std::string gBrokerCaDir;
std::string gBrokerCertFile;
std::string gBrokerKeyFile;
std::string gBrokerKeyPassword;

namespace {

// Whether the password came from a file; a file wins over BOAT_BROKER_PASSWORD.
bool password_from_file;

// Whether a port was given: TLS has a default of its own otherwise.
bool port_given;

// Whether the report topic was given: the device topic otherwise.
bool report_topic_given;

// Whether each fleet topic was given: it follows the device topic otherwise.
bool status_topic_given;
bool position_topic_given;
bool motors_topic_given;

constexpr const char *kMotorsSuffix = "/motors";

// The MQTT keepalive is two bytes; below 5 s libmosquitto refuses to connect,
// and 0, no keepalive at all, would leave a dead link unseen for good.
constexpr long kKeepaliveMin = 5;
constexpr long kKeepaliveMax = 65535;

// Five digits at most: "000080" is no port anyone writes.
bool port_text(const std::string &text, int &port) {
    long number = 0;
    if (text.size() > 5 || !number_Parse(text, 1L, 65535L, number)) {
        return false;
    }
    port = static_cast<int>(number);
    return true;
}

// Blanks around an entry are how people write lists: "a, b".
std::string trimmed(const std::string &text) {
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return "";
    }
    size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// One entry of the list; false with the reason in why.
bool parse_entry(const std::string &entry, BrokerAddress &broker, std::string &why) {
    broker = {"", 0};
    std::string port;
    bool has_port = false;
    if (!entry.empty() && entry[0] == '[') {
        size_t close = entry.find(']');
        if (close == std::string::npos) {
            why = "the bracket is not closed";
            return false;
        }
        broker.host = entry.substr(1, close - 1);
        if (close + 1 < entry.size()) {
            if (entry[close + 1] != ':') {
                why = "only :PORT may follow the bracket";
                return false;
            }
            has_port = true;
            port = entry.substr(close + 2);
        }
    } else {
        size_t colon = entry.find(':');
        // More than one colon and no brackets: an IPv6 address without a port.
        if (colon != std::string::npos && entry.find(':', colon + 1) == std::string::npos) {
            has_port = true;
            port = entry.substr(colon + 1);
            broker.host = entry.substr(0, colon);
        } else {
            broker.host = entry;
        }
    }
    if (broker.host.empty()) {
        why = "no host";
        return false;
    }
    if (broker.host.find_first_of(" \t[]") != std::string::npos) {
        why = "that is no host name or address";
        return false;
    }
    if (has_port && !port_text(port, broker.port)) {
        why = "'" + port + "' is not a port number from 1 to 65535";
        return false;
    }
    return true;
}

// Without a CA of its own, TLS checks the broker against the system's store.
constexpr const char *kSystemCaDir = "/etc/ssl/certs";

// Reads a file holding a secret, without its one trailing line end.
bool read_secret_file(const std::string &name, const std::string &path, std::string &secret,
                      std::string &error) {
    std::string text;
    int err = 0;
    if (secret_Read(path, kMqttFieldMax, text, err) != SecretRead::ok) {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): settings are read before any thread starts.
        error = name + ": cannot read " + path + ": " + strerror(err);
        return false;
    }
    if (text.find('\0') != std::string::npos) {
        error = name + ": " + path + " holds a NUL byte";
        return false;
    }
    if (text.size() > kMqttFieldMax) {
        error = name + ": " + path + " holds more than 65535 bytes";
        return false;
    }
    secret = text;
    return true;
}

// A certificate or key file is read by the TLS library only at connection time:
// one that cannot be read would then fail every connection for ever.
bool readable_file(const std::string &name, const std::string &path, std::string &error) {
    FILE *f = path.empty() ? nullptr : fopen(path.c_str(), "re");
    if (f == nullptr) {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): settings are read before any thread starts.
        error = name + ": cannot read '" + path + "': " + strerror(path.empty() ? ENOENT : errno);
        return false;
    }
    char byte;
    bool read_ok = fread(&byte, 1, 1, f) == 1 || ferror(f) == 0;
    int err = errno;
    fclose(f);
    if (!read_ok) {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): settings are read before any thread starts.
        error = name + ": cannot read '" + path + "': " + strerror(err);
        return false;
    }
    return true;
}

// How each setting is checked and stored, by its environment name.

bool store_broker_host(const std::string & /*name*/, const std::string &value, std::string &error) {
    std::vector<BrokerAddress> list;
    if (!broker_ParseList(value, list, error)) {
        return false;
    }
    gBrokers = list;
    gBrokerHost = gBrokers[0].host;
    return true;
}

bool store_broker_port(const std::string & /*name*/, const std::string &value, std::string &error) {
    if (!port_text(value, gBrokerPort)) {
        error = "BOAT_BROKER_PORT: '" + value + "' is not a port number from 1 to 65535";
        return false;
    }
    port_given = true;
    return true;
}

bool store_keepalive(const std::string & /*name*/, const std::string &value, std::string &error) {
    long seconds = 0;
    if (value.size() > 5 || !number_Parse(value, kKeepaliveMin, kKeepaliveMax, seconds)) {
        error = "BOAT_KEEPALIVE: '" + value + "' is not a number of seconds from 5 to 65535";
        return false;
    }
    gKeepalive = static_cast<int>(seconds);
    return true;
}

bool store_report_topic(const std::string & /*name*/, const std::string &value,
                        std::string &error) {
    if (value.empty() ||
        mosquitto_validate_utf8(value.c_str(), static_cast<int>(value.size())) !=
            MOSQ_ERR_SUCCESS ||
        mosquitto_pub_topic_check2(value.c_str(), value.size()) != MOSQ_ERR_SUCCESS) {
        error = "BOAT_REPORT_TOPIC: '" + value + "' is not a topic one can publish to";
        return false;
    }
    gReportTopic = value;
    report_topic_given = true;
    return true;
}

bool store_broker_user(const std::string & /*name*/, const std::string &value, std::string &error) {
    // The library refuses any other name, and the client would then connect without one.
    if (value.size() > kMqttFieldMax ||
        mosquitto_validate_utf8(value.c_str(), static_cast<int>(value.size())) !=
            MOSQ_ERR_SUCCESS) {
        error = "BOAT_BROKER_USER: the user name must be at most 65535 bytes of UTF-8";
        return false;
    }
    gBrokerUser = value;
    return true;
}

bool store_broker_password_file(const std::string & /*name*/, const std::string &value,
                                std::string &error) {
    if (!read_secret_file("BOAT_BROKER_PASSWORD_FILE", value, gBrokerPassword, error)) {
        return false;
    }
    password_from_file = true;
    return true;
}

bool store_broker_password(const std::string & /*name*/, const std::string &value,
                           std::string &error) {
    if (value.size() > kMqttFieldMax) {
        error = "BOAT_BROKER_PASSWORD: the password must be at most 65535 bytes";
        return false;
    }
    if (!password_from_file) {
        gBrokerPassword = value;
    }
    return true;
}

bool store_device_topic(const std::string & /*name*/, const std::string &value,
                        std::string &error) {
    // The topic is subscribed and published to, so it must be a plain topic.
    if (value.empty() ||
        mosquitto_validate_utf8(value.c_str(), static_cast<int>(value.size())) !=
            MOSQ_ERR_SUCCESS ||
        mosquitto_pub_topic_check2(value.c_str(), value.size()) != MOSQ_ERR_SUCCESS) {
        error = "BOAT_DEVICE_TOPIC: '" + value + "' is not a topic one can publish to";
        return false;
    }
    gDeviceTopic = value;
    if (!status_topic_given) {
        gStatusTopic = gDeviceTopic + "/status";
    }
    if (!position_topic_given) {
        gPositionTopic = gDeviceTopic + "/position";
    }
    if (!motors_topic_given) {
        gMotorsTopic = gDeviceTopic + kMotorsSuffix;
    }
    return true;
}

// A fleet topic by its environment name, as the controller publishes to it or
// as the console subscribes to it (wildcards too).
bool store_fleet_topic(const std::string &name, const std::string &value, bool subscribed,
                       std::string &error) {
    const bool usable =
        mosquitto_validate_utf8(value.c_str(), static_cast<int>(value.size())) ==
            MOSQ_ERR_SUCCESS &&
        (subscribed ? mosquitto_sub_topic_check(value.c_str())
                    : mosquitto_pub_topic_check2(value.c_str(), value.size())) == MOSQ_ERR_SUCCESS;
    if (!value.empty() && !usable) {
        error = name + ": '" + value + "' is not a topic one can " +
                (subscribed ? "subscribe" : "publish") + " to";
        return false;
    }
    const bool status = name == "BOAT_STATUS_TOPIC";
    const bool position = name == "BOAT_POSITION_TOPIC";
    (status ? gStatusTopic : position ? gPositionTopic : gMotorsTopic) = value;
    (status ? status_topic_given : position ? position_topic_given : motors_topic_given) = true;
    return true;
}

bool store_published_topic(const std::string &name, const std::string &value, std::string &error) {
    return store_fleet_topic(name, value, false, error);
}

bool store_subscribed_topic(const std::string &name, const std::string &value, std::string &error) {
    return store_fleet_topic(name, value, true, error);
}

bool store_client_id(const std::string & /*name*/, const std::string &value, std::string &error) {
    if (value.empty() || value.size() > kMqttFieldMax ||
        mosquitto_validate_utf8(value.c_str(), static_cast<int>(value.size())) !=
            MOSQ_ERR_SUCCESS) {
        error = "BOAT_CLIENT_ID: the client identifier must be 1 to 65535 bytes of UTF-8";
        return false;
    }
    gClientId = value;
    return true;
}

bool store_broker_ca_file(const std::string &name, const std::string &value, std::string &error) {
    if (!readable_file(name, value, error)) {
        return false;
    }
    gBrokerCaFile = value;
    return true;
}

bool store_broker_ca_dir(const std::string &name, const std::string &value, std::string &error) {
    DIR *d = value.empty() ? nullptr : opendir(value.c_str());
    if (d == nullptr) {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): settings are read before any thread starts.
        const char *reason = strerror(value.empty() ? ENOENT : errno);
        error = name + ": '" + value + "' is not a directory one can read: " + reason;
        return false;
    }
    closedir(d);
    gBrokerCaDir = value;
    return true;
}

bool store_broker_cert_file(const std::string &name, const std::string &value, std::string &error) {
    if (!readable_file(name, value, error)) {
        return false;
    }
    gBrokerCertFile = value;
    return true;
}

bool store_broker_key_file(const std::string &name, const std::string &value, std::string &error) {
    if (!readable_file(name, value, error)) {
        return false;
    }
    gBrokerKeyFile = value;
    return true;
}

bool store_broker_key_password_file(const std::string &name, const std::string &value,
                                    std::string &error) {
    return read_secret_file(name, value, gBrokerKeyPassword, error);
}

// In the controller's words; a tool gives its own help to broker_Row. The
// password has no flag: every user of the machine can read a command line.
const SettingRow kBrokerRows[] = {
    {"BOAT_BROKER_HOST", "--broker-host", "HOST",
     "broker address, or several as HOST[:PORT],HOST[:PORT] ([v6]:PORT for IPv6), tried in "
     "turn at every reconnect (default localhost)",
     store_broker_host, "localhost"},
    {"BOAT_BROKER_PORT", "--broker-port", "PORT", "broker port, 1 to 65535 (default 1883)",
     store_broker_port, "1883"},
    {"BOAT_BROKER_USER", "--broker-user", "USER", "broker user name (default: no credentials)",
     store_broker_user},
    {"BOAT_BROKER_PASSWORD_FILE", "--broker-password-file", "FILE",
     "file holding the broker password (one trailing line end is stripped)",
     store_broker_password_file},
    {.env = "BOAT_BROKER_PASSWORD",
     .flag = nullptr,
     .meta = "PASSWORD",
     .help = "broker password, when no password file is given (environment only)",
     .store = store_broker_password,
     .secret = true},
    {"BOAT_DEVICE_TOPIC", "--device-topic", "TOPIC",
     "topic for commands and reports, and the report's ID (default marvoskelta/02)",
     store_device_topic, "marvoskelta/02"},
    {"BOAT_CLIENT_ID", "--client-id", "ID",
     "MQTT client identifier, one per boat on a broker (default device/quendrova2)",
     store_client_id, "device/quendrova2"},
    {"BOAT_KEEPALIVE", "--keepalive", "SECONDS",
     "MQTT keepalive, 5 to 65535; a dead link is given up after 1.5 times it (default 60; "
     "10 on a mobile link)",
     store_keepalive, "60"},
    {"BOAT_REPORT_TOPIC", "--report-topic", "TOPIC",
     "topic of the status reports (default the device topic)", store_report_topic,
     "marvoskelta/02"},
    {"BOAT_STATUS_TOPIC", "--status-topic", "TOPIC",
     "retained \"online\"/\"offline\" and will (default <device topic>/status; empty: off)",
     store_published_topic, "marvoskelta/02/status"},
    {"BOAT_POSITION_TOPIC", "--position-topic", "TOPIC",
     "retained JSON position every report (default <device topic>/position; empty: off)",
     store_published_topic, "marvoskelta/02/position"},
    {"BOAT_MOTORS_TOPIC", "--motors-topic", "TOPIC",
     "the boat's word on its motors, hold and driver, JSON on every change and each second "
     "while a motor runs or the boat is held, not retained (default <device topic>/motors; "
     "empty: off)",
     store_published_topic, "marvoskelta/02/motors"},
    {"BOAT_BROKER_CA_FILE", "--broker-ca-file", "FILE",
     "CA certificates (PEM) for the broker's; turns TLS on, default port 8883",
     store_broker_ca_file},
    {"BOAT_BROKER_CA_DIR", "--broker-ca-dir", "DIR",
     "directory of CA certificates, as /etc/ssl/certs; turns TLS on", store_broker_ca_dir},
    {"BOAT_BROKER_CERT_FILE", "--broker-cert-file", "FILE",
     "client certificate (PEM), for a broker that asks for one; turns TLS on",
     store_broker_cert_file},
    {"BOAT_BROKER_KEY_FILE", "--broker-key-file", "FILE", "private key (PEM) of that certificate",
     store_broker_key_file},
    {"BOAT_BROKER_KEY_PASSWORD_FILE", "--broker-key-password-file", "FILE",
     "file holding the password of an encrypted key (one trailing line end is stripped)",
     store_broker_key_password_file},
};

} // namespace

void broker_Defaults() {
    gBrokers = {{"localhost", 0}};
    gBrokerHost = "localhost";
    gBrokerPort = 1883;
    gKeepalive = 60;
    report_topic_given = false;
    gBrokerUser.clear();
    gBrokerPassword.clear();
    gDeviceTopic = "marvoskelta/02";
    gClientId = "device/quendrova2";
    gReportTopic = gDeviceTopic;
    gStatusTopic = gDeviceTopic + "/status";
    gPositionTopic = gDeviceTopic + "/position";
    gMotorsTopic = gDeviceTopic + kMotorsSuffix;
    status_topic_given = false;
    position_topic_given = false;
    motors_topic_given = false;
    gBrokerTls = false;
    gBrokerCaFile.clear();
    gBrokerCaDir.clear();
    gBrokerCertFile.clear();
    gBrokerKeyFile.clear();
    gBrokerKeyPassword.clear();
    password_from_file = false;
    port_given = false;
}

SettingRow broker_Row(const char *env, const char *help) {
    const SettingRow *row = settings_Find(kBrokerRows, env);
    SettingRow out = row != nullptr ? *row : SettingRow{env, nullptr, "", "", broker_Set};
    if (help != nullptr) {
        out.help = help;
    }
    return out;
}

SettingRow broker_SubscribedRow(const char *env, const char *help) {
    SettingRow row = broker_Row(env, help);
    row.store = store_subscribed_topic;
    return row;
}

bool broker_Set(const std::string &name, const std::string &value, std::string &error) {
    return settings_Store(kBrokerRows, name, value, error);
}

bool broker_SetToolClientId(const std::string &name, const std::string &value, std::string &error) {
    if (!broker_Set("BOAT_CLIENT_ID", value, error)) {
        error = name + error.substr(error.find(':'));
        return false;
    }
    return true;
}

bool broker_CheckCredentials(std::string &error) {
    if (!gBrokerPassword.empty() && gBrokerUser.empty()) {
        error = "BOAT_BROKER_PASSWORD: a password needs a user name (BOAT_BROKER_USER)";
        return false;
    }
    return true;
}

bool broker_Resolve(std::string &error) {
    if (gBrokerCertFile.empty() != gBrokerKeyFile.empty()) {
        error = gBrokerCertFile.empty()
                    ? "BOAT_BROKER_KEY_FILE: a key needs its certificate (BOAT_BROKER_CERT_FILE)"
                    : "BOAT_BROKER_CERT_FILE: a certificate needs its key (BOAT_BROKER_KEY_FILE)";
        return false;
    }
    if (!gBrokerKeyPassword.empty() && gBrokerKeyFile.empty()) {
        error = "BOAT_BROKER_KEY_PASSWORD_FILE: a key password needs a key (BOAT_BROKER_KEY_FILE)";
        return false;
    }
    gBrokerTls = !gBrokerCaFile.empty() || !gBrokerCaDir.empty() || !gBrokerCertFile.empty();
    if (gBrokerTls && gBrokerCaFile.empty() && gBrokerCaDir.empty()) {
        gBrokerCaDir = kSystemCaDir;
    }
    if (gBrokerTls && !port_given) {
        gBrokerPort = 8883;
    }
    for (BrokerAddress &broker : gBrokers) {
        if (broker.port == 0) {
            broker.port = gBrokerPort;
        }
    }
    gBrokerHost = gBrokers[0].host;
    gBrokerPort = gBrokers[0].port;
    if (!report_topic_given) {
        gReportTopic = gDeviceTopic;
    }
    return true;
}

bool broker_ParseList(const std::string &value, std::vector<BrokerAddress> &list,
                      std::string &error) {
    list.clear();
    if (trimmed(value).empty()) {
        error = "BOAT_BROKER_HOST: the broker address is empty";
        return false;
    }
    size_t start = 0;
    for (int n = 1;; n++) {
        size_t comma = value.find(',', start);
        std::string entry = trimmed(value.substr(start, comma - start));
        BrokerAddress broker;
        std::string why;
        if (entry.empty()) {
            why = "empty";
        }
        if (!why.empty() || !parse_entry(entry, broker, why)) {
            error = "BOAT_BROKER_HOST: entry " + std::to_string(n);
            if (!entry.empty()) {
                error += " '" + entry + "'";
            }
            error += ": " + why;
            list.clear();
            return false;
        }
        list.push_back(broker);
        if (comma == std::string::npos) {
            return true;
        }
        start = comma + 1;
    }
}

std::string broker_Text(const BrokerAddress &broker) {
    bool v6 = broker.host.find(':') != std::string::npos;
    return (v6 ? "[" + broker.host + "]" : broker.host) + ":" + std::to_string(broker.port);
}
