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

std::string gBrokerHost;
int gBrokerPort;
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
    if (value.empty()) {
        error = "BOAT_BROKER_HOST: the broker address is empty";
        return false;
    }
    gBrokerHost = value;
    return true;
}

bool store_broker_port(const std::string & /*name*/, const std::string &value, std::string &error) {
    long port = 0;
    // Five digits at most: "000080" is no port anyone writes.
    if (value.size() > 5 || !number_Parse(value, 1L, 65535L, port)) {
        error = "BOAT_BROKER_PORT: '" + value + "' is not a port number from 1 to 65535";
        return false;
    }
    gBrokerPort = static_cast<int>(port);
    port_given = true;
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
    return true;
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
    {"BOAT_BROKER_HOST", "--broker-host", "HOST", "broker address (default localhost)",
     store_broker_host},
    {"BOAT_BROKER_PORT", "--broker-port", "PORT", "broker port, 1 to 65535 (default 1883)",
     store_broker_port},
    {"BOAT_BROKER_USER", "--broker-user", "USER", "broker user name (default: no credentials)",
     store_broker_user},
    {"BOAT_BROKER_PASSWORD_FILE", "--broker-password-file", "FILE",
     "file holding the broker password (one trailing line end is stripped)",
     store_broker_password_file},
    {"BOAT_BROKER_PASSWORD", nullptr, "PASSWORD",
     "broker password, when no password file is given (environment only)", store_broker_password},
    {"BOAT_DEVICE_TOPIC", "--device-topic", "TOPIC",
     "topic for commands and reports, and the report's ID (default marvoskelta/02)",
     store_device_topic},
    {"BOAT_CLIENT_ID", "--client-id", "ID",
     "MQTT client identifier, one per boat on a broker (default device/quendrova2)",
     store_client_id},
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
    gBrokerHost = "localhost";
    gBrokerPort = 1883;
    gBrokerUser.clear();
    gBrokerPassword.clear();
    gDeviceTopic = "marvoskelta/02";
    gClientId = "device/quendrova2";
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

bool broker_Set(const std::string &name, const std::string &value, std::string &error) {
    return settings_Store(kBrokerRows, name, value, error);
}

bool broker_CheckCredentials(std::string &error) {
    if (!gBrokerPassword.empty() && gBrokerUser.empty()) {
        error = "BOAT_BROKER_PASSWORD: a password needs a user name (BOAT_BROKER_USER)";
        return false;
    }
    return true;
}

bool broker_ResolveTls(std::string &error) {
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
    return true;
}
