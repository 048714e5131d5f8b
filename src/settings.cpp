// Settings: the broker, the boat's identity on it, and the GNSS serial device.
#include "settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mosquitto.h>

std::string gBrokerHost;
int gBrokerPort;
std::string gBrokerUser;
std::string gBrokerPassword;
std::string gDeviceTopic;
std::string gClientId;
std::string gSerialDevice;

namespace {

struct Setting {
    const char *env;
    const char *flag; // nullptr: environment only
    const char *meta;
    const char *help;
};

// The password has no flag: every user of the machine can read a command line.
const Setting kSettings[] = {
    {"BOAT_BROKER_HOST", "--broker-host", "HOST", "broker address (default localhost)"},
    {"BOAT_BROKER_PORT", "--broker-port", "PORT", "broker port, 1 to 65535 (default 1883)"},
    {"BOAT_BROKER_USER", "--broker-user", "USER", "broker user name (default: no credentials)"},
    {"BOAT_BROKER_PASSWORD_FILE", "--broker-password-file", "FILE",
     "file holding the broker password (one trailing line end is stripped)"},
    {"BOAT_BROKER_PASSWORD", nullptr, "PASSWORD",
     "broker password, when no password file is given (environment only)"},
    {"BOAT_DEVICE_TOPIC", "--device-topic", "TOPIC",
     "topic for commands and reports, and the report's ID (default marvoskelta/02)"},
    {"BOAT_CLIENT_ID", "--client-id", "ID",
     "MQTT client identifier, one per boat on a broker (default device/quendrova2)"},
    {"BOAT_SERIAL_DEVICE", "--serial-device", "PATH",
     "serial device of the GNSS receiver (default /dev/ttyS2)"},
};

// Whether the password came from a file; a file wins over BOAT_BROKER_PASSWORD.
bool password_from_file;

// MQTT carries the user name and the password in at most this many bytes.
constexpr size_t kMqttFieldMax = 65535;

bool read_password_file(const std::string &path, std::string &error) {
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr) {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): settings are read before any thread starts.
        error = "BOAT_BROKER_PASSWORD_FILE: cannot read " + path + ": " + strerror(errno);
        return false;
    }
    std::string text;
    char buf[512];
    size_t n;
    // Bounded: a path naming a device or a FIFO must not read on for ever. A field
    // of the most MQTT carries still fits with its CR LF, and one byte shows more.
    while (text.size() <= kMqttFieldMax + 2 && (n = fread(buf, 1, sizeof buf, f)) > 0) {
        text.append(buf, n);
    }
    bool failed = ferror(f) != 0;
    int err = errno;
    fclose(f);
    if (failed) {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): settings are read before any thread starts.
        error = "BOAT_BROKER_PASSWORD_FILE: cannot read " + path + ": " + strerror(err);
        return false;
    }
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) {
        text.resize(text.size() - 2);
    } else if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    if (text.find('\0') != std::string::npos) {
        error = "BOAT_BROKER_PASSWORD_FILE: " + path + " holds a NUL byte";
        return false;
    }
    if (text.size() > kMqttFieldMax) {
        error = "BOAT_BROKER_PASSWORD_FILE: " + path + " holds more than 65535 bytes";
        return false;
    }
    gBrokerPassword = text;
    password_from_file = true;
    return true;
}

void print_help() {
    printf("Usage: boat-controller [OPTION]...\n"
           "On-board controller of a two-motor boat: takes JSON commands from an MQTT broker,\n"
           "drives the motors, reads the GNSS receiver and publishes a status report every 3 s.\n"
           "\n"
           "Settings come from the environment; a flag overrides its variable.\n");
    for (const Setting &s : kSettings) {
        char left[80];
        if (s.flag != nullptr) {
            snprintf(left, sizeof left, "  %s %s, %s", s.flag, s.meta, s.env);
        } else {
            snprintf(left, sizeof left, "  %s", s.env);
        }
        printf("%s\n      %s\n", left, s.help);
    }
    printf("  --help     show this help and exit\n"
           "  --version  show the version and exit\n"
           "\n"
           "Simulated board (builds without the board's library):\n"
           "  BOAT_SIM_TRACE\n      file to which every pin change is appended\n"
           "  BOAT_SIM_SETUP_FAIL\n      1 makes the board set-up fail\n"
           "  BOAT_SIM_STALL_PIN\n      the first non-zero write to this pin never returns\n");
}

} // namespace

void settings_Defaults() {
    gBrokerHost = "localhost";
    gBrokerPort = 1883;
    gBrokerUser.clear();
    gBrokerPassword.clear();
    gDeviceTopic = "marvoskelta/02";
    gClientId = "device/quendrova2";
    gSerialDevice = "/dev/ttyS2";
    password_from_file = false;
}

bool settings_Set(const std::string &name, const std::string &value, std::string &error) {
    if (value.find('\0') != std::string::npos) {
        error = name + ": the value holds a NUL byte";
        return false;
    }
    if (name == "BOAT_BROKER_HOST") {
        if (value.empty()) {
            error = "BOAT_BROKER_HOST: the broker address is empty";
            return false;
        }
        gBrokerHost = value;
    } else if (name == "BOAT_BROKER_PORT") {
        long port = 0;
        bool digits = !value.empty() && value.size() <= 5;
        for (char c : value) {
            digits = digits && c >= '0' && c <= '9';
        }
        if (digits) {
            port = strtol(value.c_str(), nullptr, 10);
        }
        if (!digits || port < 1 || port > 65535) {
            error = "BOAT_BROKER_PORT: '" + value + "' is not a port number from 1 to 65535";
            return false;
        }
        gBrokerPort = static_cast<int>(port);
    } else if (name == "BOAT_BROKER_USER") {
        // The library refuses any other name, and the client would then connect without one.
        if (value.size() > kMqttFieldMax ||
            mosquitto_validate_utf8(value.c_str(), static_cast<int>(value.size())) !=
                MOSQ_ERR_SUCCESS) {
            error = "BOAT_BROKER_USER: the user name must be at most 65535 bytes of UTF-8";
            return false;
        }
        gBrokerUser = value;
    } else if (name == "BOAT_BROKER_PASSWORD_FILE") {
        return read_password_file(value, error);
    } else if (name == "BOAT_BROKER_PASSWORD") {
        if (value.size() > kMqttFieldMax) {
            error = "BOAT_BROKER_PASSWORD: the password must be at most 65535 bytes";
            return false;
        }
        if (!password_from_file) {
            gBrokerPassword = value;
        }
    } else if (name == "BOAT_DEVICE_TOPIC") {
        // The topic is subscribed and published to, so it must be a plain topic.
        if (value.empty() ||
            mosquitto_validate_utf8(value.c_str(), static_cast<int>(value.size())) !=
                MOSQ_ERR_SUCCESS ||
            mosquitto_pub_topic_check2(value.c_str(), value.size()) != MOSQ_ERR_SUCCESS) {
            error = "BOAT_DEVICE_TOPIC: '" + value + "' is not a topic one can publish to";
            return false;
        }
        gDeviceTopic = value;
    } else if (name == "BOAT_CLIENT_ID") {
        if (value.empty() || value.size() > 65535 ||
            mosquitto_validate_utf8(value.c_str(), static_cast<int>(value.size())) !=
                MOSQ_ERR_SUCCESS) {
            error = "BOAT_CLIENT_ID: the client identifier must be 1 to 65535 bytes of UTF-8";
            return false;
        }
        gClientId = value;
    } else if (name == "BOAT_SERIAL_DEVICE") {
        if (value.empty()) {
            error = "BOAT_SERIAL_DEVICE: the device path is empty";
            return false;
        }
        gSerialDevice = value;
    } else {
        error = name + ": no such setting";
        return false;
    }
    return true;
}

int settings_Read(int argc, char **argv) {
    settings_Defaults();
    std::string error;
    // The password file is read first so that it wins over BOAT_BROKER_PASSWORD
    // whatever order the environment lists them in.
    for (const char *name :
         {"BOAT_BROKER_PASSWORD_FILE", "BOAT_BROKER_HOST", "BOAT_BROKER_PORT", "BOAT_BROKER_USER",
          "BOAT_BROKER_PASSWORD", "BOAT_DEVICE_TOPIC", "BOAT_CLIENT_ID", "BOAT_SERIAL_DEVICE"}) {
        const char *value = getenv(name);
        if (value != nullptr && !settings_Set(name, value, error)) {
            fprintf(stderr, "%s\n", error.c_str());
            return 2;
        }
    }
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            print_help();
            return 0;
        }
        if (arg == "--version") {
            printf("boat-controller %s\n", BOAT_VERSION);
            return 0;
        }
        if (arg.rfind("--broker-password", 0) == 0 && arg.rfind("--broker-password-file", 0) != 0) {
            fprintf(stderr, "--broker-password: the password is never taken from the command line; "
                            "use BOAT_BROKER_PASSWORD_FILE or BOAT_BROKER_PASSWORD\n");
            return 2;
        }
        const Setting *found = nullptr;
        std::string value;
        bool has_value = false;
        for (const Setting &s : kSettings) {
            if (s.flag == nullptr) {
                continue;
            }
            std::string flag = s.flag;
            if (arg == flag) {
                found = &s;
            } else if (arg.rfind(flag + "=", 0) == 0) {
                found = &s;
                value = arg.substr(flag.size() + 1);
                has_value = true;
            }
        }
        if (found == nullptr) {
            fprintf(stderr, "%s: unknown option (see --help)\n", arg.c_str());
            return 2;
        }
        if (!has_value) {
            if (i + 1 >= argc) {
                fprintf(stderr, "%s: needs a value (see --help)\n", found->flag);
                return 2;
            }
            value = argv[++i];
        }
        if (!settings_Set(found->env, value, error)) {
            fprintf(stderr, "%s\n", error.c_str());
            return 2;
        }
    }
    if (!gBrokerPassword.empty() && gBrokerUser.empty()) {
        fprintf(stderr, "BOAT_BROKER_PASSWORD: a password needs a user name (BOAT_BROKER_USER)\n");
        return 2;
    }
    return -1;
}
