// boat-console's settings.
#include "webconsole_settings.h"

#include "number.h"
#include "secret.h"
#include "settings_table.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mosquitto.h>
#include <unistd.h>

#ifndef BOAT_VERSION
#define BOAT_VERSION "unknown"
#endif
#ifndef BOAT_CONSOLE_DEFAULT_ROOT
#define BOAT_CONSOLE_DEFAULT_ROOT "/usr/share/boat-console"
#endif

std::string gWebConsoleListen;
int gWebConsolePort;
std::string gWebConsolePassword;
std::string gWebConsoleTileUrl;
std::string gWebConsoleRoot;
std::string gWebConsoleCert;
std::string gWebConsoleKey;
std::string gWebConsoleStatusTopic;
std::string gWebConsolePositionTopic;

namespace {

// The page's password is short: a line a person types.
constexpr size_t kPasswordMax = 4096;

bool gStatusTopicSet;
bool gPositionTopicSet;

// strerror for any thread (GNU strerror_r).
std::string errno_text(int err) {
    char buf[128];
    return strerror_r(err, buf, sizeof buf);
}

bool read_password_file(const std::string &name, const std::string &path, std::string &password,
                        std::string &error) {
    std::string text;
    int err = 0;
    SecretRead read = secret_Read(path, kPasswordMax, text, err);
    if (read == SecretRead::cannot_open) {
        error = name + ": cannot read " + path + ": " + errno_text(err);
        return false;
    }
    if (read == SecretRead::cannot_read) {
        error = name + ": cannot read " + path;
        return false;
    }
    if (text.empty() || text.size() > kPasswordMax || text.find('\0') != std::string::npos) {
        error = name + ": " + path + " must hold a password of 1 to 4096 bytes without NUL";
        return false;
    }
    password = text;
    return true;
}

bool topic_ok(const std::string &topic) {
    return mosquitto_validate_utf8(topic.c_str(), static_cast<int>(topic.size())) ==
               MOSQ_ERR_SUCCESS &&
           mosquitto_sub_topic_check(topic.c_str()) == MOSQ_ERR_SUCCESS;
}

bool is_loopback(const std::string &address) {
    return address == "localhost" || address == "::1" || address.rfind("127.", 0) == 0;
}

// How each setting is checked and stored, by its environment name.

bool store_listen(const std::string & /*name*/, const std::string &value, std::string &error) {
    if (value.empty()) {
        error = "BOAT_CONSOLE_LISTEN: the address is empty";
        return false;
    }
    gWebConsoleListen = value;
    return true;
}

bool store_port(const std::string & /*name*/, const std::string &value, std::string &error) {
    long port = 0;
    if (!number_Parse(value, 0L, 65535L, port)) {
        error = "BOAT_CONSOLE_PORT: '" + value + "' is not a port number from 0 to 65535";
        return false;
    }
    gWebConsolePort = static_cast<int>(port);
    return true;
}

bool store_password_file(const std::string &name, const std::string &value, std::string &error) {
    return read_password_file(name, value, gWebConsolePassword, error);
}

bool store_tile_url(const std::string & /*name*/, const std::string &value, std::string &error) {
    if (!value.empty() &&
        (value.find("{z}") == std::string::npos || value.find("{x}") == std::string::npos ||
         value.find("{y}") == std::string::npos)) {
        error = "BOAT_CONSOLE_TILE_URL: the address must hold {z}, {x} and {y}";
        return false;
    }
    gWebConsoleTileUrl = value;
    return true;
}

bool store_root(const std::string & /*name*/, const std::string &value, std::string &error) {
    if (value.empty()) {
        error = "BOAT_CONSOLE_ROOT: the folder is empty";
        return false;
    }
    gWebConsoleRoot = value;
    return true;
}

bool store_cert(const std::string & /*name*/, const std::string &value, std::string & /*error*/) {
    gWebConsoleCert = value;
    return true;
}

bool store_key(const std::string & /*name*/, const std::string &value, std::string & /*error*/) {
    gWebConsoleKey = value;
    return true;
}

// Checked as the controller's identifier, but never BOAT_CLIENT_ID itself.
bool store_client_id(const std::string &name, const std::string &value, std::string &error) {
    if (!broker_Set("BOAT_CLIENT_ID", value, error)) {
        error = name + error.substr(error.find(':'));
        return false;
    }
    return true;
}

// The console subscribes to these, where the controller publishes to them.
bool store_topic(const std::string &name, const std::string &value, std::string &error) {
    if (!value.empty() && !topic_ok(value)) {
        error = name + ": '" + value + "' is not a topic one can subscribe to";
        return false;
    }
    (name == "BOAT_STATUS_TOPIC" ? gWebConsoleStatusTopic : gWebConsolePositionTopic) = value;
    (name == "BOAT_STATUS_TOPIC" ? gStatusTopicSet : gPositionTopicSet) = true;
    return true;
}

// The broker's settings are every program's; the fleet topics follow the
// device topic unless they are set.
bool store_broker(const std::string &name, const std::string &value, std::string &error) {
    if (!broker_Set(name, value, error)) {
        return false;
    }
    if (name == "BOAT_DEVICE_TOPIC") {
        if (!gStatusTopicSet) {
            gWebConsoleStatusTopic = gDeviceTopic + "/status";
        }
        if (!gPositionTopicSet) {
            gWebConsolePositionTopic = gDeviceTopic + "/position";
        }
    }
    return true;
}

// A broker row of the console's, stored through store_broker.
SettingRow broker_row(const char *env, const char *help) {
    SettingRow row = broker_Row(env, help);
    row.store = store_broker;
    return row;
}

const SettingRow kSettings[] = {
    {"BOAT_CONSOLE_LISTEN", "--listen", "ADDRESS",
     "address to listen on (default 127.0.0.1); any other needs a password file", store_listen},
    {"BOAT_CONSOLE_PORT", "--port", "PORT", "port of the page, 0 for any free one (default 8080)",
     store_port},
    {"BOAT_CONSOLE_PASSWORD_FILE", "--password-file", "FILE",
     "file holding the page's password; the page then asks for it", store_password_file},
    {"BOAT_CONSOLE_TILE_URL", "--tile-url", "URL",
     "map tiles, e.g. https://tile.example.org/{z}/{x}/{y}.png (default: a plain grid)",
     store_tile_url},
    {"BOAT_CONSOLE_CERT", "--cert", "FILE", "TLS certificate (PEM); with --key serves HTTPS",
     store_cert},
    {"BOAT_CONSOLE_KEY", "--key", "FILE", "TLS private key (PEM)", store_key},
    {"BOAT_CONSOLE_ROOT", "--root", "DIR", "folder of the page's files", store_root},
    {"BOAT_CONSOLE_CLIENT_ID", "--client-id", "ID",
     "MQTT client identifier (default boat-console-PID)", store_client_id},
    broker_row("BOAT_BROKER_HOST", nullptr),
    broker_row("BOAT_BROKER_PORT", "broker port (default 1883)"),
    broker_row("BOAT_BROKER_USER", "broker user name (default: none)"),
    broker_row("BOAT_BROKER_PASSWORD_FILE", "file holding the broker password"),
    broker_row("BOAT_BROKER_PASSWORD", "the broker password, when no file is given"),
    // TLS to the broker, in the controller's own words.
    broker_Row("BOAT_BROKER_CA_FILE"),
    broker_Row("BOAT_BROKER_CA_DIR"),
    broker_Row("BOAT_BROKER_CERT_FILE"),
    broker_Row("BOAT_BROKER_KEY_FILE"),
    broker_Row("BOAT_BROKER_KEY_PASSWORD_FILE"),
    broker_row("BOAT_DEVICE_TOPIC", "the boat's topic (default marvoskelta/02)"),
    {"BOAT_STATUS_TOPIC", "--status-topic", "TOPIC",
     "online/offline topic (default device topic + /status; empty: off)", store_topic},
    {"BOAT_POSITION_TOPIC", "--position-topic", "TOPIC",
     "position topic (default device topic + /position; empty: off, the report's N/E then)",
     store_topic},
};

// The order in which the environment is read: password files first, so that
// they win over BOAT_BROKER_PASSWORD, as in the controller.
const char *const kReadOrder[] = {"BOAT_BROKER_PASSWORD_FILE",  "BOAT_BROKER_HOST",
                                  "BOAT_BROKER_PORT",           "BOAT_BROKER_USER",
                                  "BOAT_BROKER_PASSWORD",       "BOAT_BROKER_CA_FILE",
                                  "BOAT_BROKER_CA_DIR",         "BOAT_BROKER_CERT_FILE",
                                  "BOAT_BROKER_KEY_FILE",       "BOAT_BROKER_KEY_PASSWORD_FILE",
                                  "BOAT_DEVICE_TOPIC",          "BOAT_STATUS_TOPIC",
                                  "BOAT_POSITION_TOPIC",        "BOAT_CONSOLE_CLIENT_ID",
                                  "BOAT_CONSOLE_LISTEN",        "BOAT_CONSOLE_PORT",
                                  "BOAT_CONSOLE_PASSWORD_FILE", "BOAT_CONSOLE_TILE_URL",
                                  "BOAT_CONSOLE_CERT",          "BOAT_CONSOLE_KEY",
                                  "BOAT_CONSOLE_ROOT"};

void print_help() {
    printf("Usage: boat-console [OPTION]...\n"
           "Web console of a boat: serves a page to drive it with a stick, the arrow keys or a\n"
           "touch, see its reports, track and pins, over the boat's MQTT broker.\n"
           "\n"
           "Settings come from the environment; a flag overrides its variable.\n");
    settings_PrintHelp(kSettings);
    printf("  --help     show this help and exit\n"
           "  --version  show the version and exit\n"
           "Passwords are never taken from the command line.\n");
}

} // namespace

void webconsole_Defaults() {
    broker_Defaults();
    gClientId = "boat-console-" + std::to_string(getpid());
    gWebConsoleListen = "127.0.0.1";
    gWebConsolePort = 8080;
    gWebConsolePassword.clear();
    gWebConsoleTileUrl.clear();
    gWebConsoleRoot = BOAT_CONSOLE_DEFAULT_ROOT;
    gWebConsoleCert.clear();
    gWebConsoleKey.clear();
    gWebConsoleStatusTopic = gDeviceTopic + "/status";
    gWebConsolePositionTopic = gDeviceTopic + "/position";
    gStatusTopicSet = false;
    gPositionTopicSet = false;
}

bool webconsole_Set(const std::string &name, const std::string &value, std::string &error) {
    if (name == "BOAT_CLIENT_ID") {
        error = "BOAT_CLIENT_ID: that is the controller's; use BOAT_CONSOLE_CLIENT_ID";
        return false;
    }
    // The other broker settings are taken as every program takes them.
    if (settings_Find(kSettings, name) == nullptr) {
        return store_broker(name, value, error);
    }
    return settings_Store(kSettings, name, value, error);
}

bool webconsole_Check(std::string &error) {
    if (!broker_CheckCredentials(error)) {
        return false;
    }
    if (!is_loopback(gWebConsoleListen) && gWebConsolePassword.empty()) {
        error =
            "BOAT_CONSOLE_LISTEN: listening on " + gWebConsoleListen +
            " lets others drive the boat: give the page a password (BOAT_CONSOLE_PASSWORD_FILE)";
        return false;
    }
    if (gWebConsoleCert.empty() != gWebConsoleKey.empty()) {
        error = "BOAT_CONSOLE_CERT and BOAT_CONSOLE_KEY go together";
        return false;
    }
    return broker_ResolveTls(error);
}

int webconsole_Read(int argc, char **argv) {
    webconsole_Defaults();
    std::string error;
    if (!settings_ReadEnvironment(kSettings, kReadOrder, nullptr, error)) {
        fprintf(stderr, "boat-console: %s\n", error.c_str());
        return 2;
    }
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            print_help();
            return 0;
        }
        if (arg == "--version") {
            printf("boat-console %s\n", BOAT_VERSION);
            return 0;
        }
        // Named without its value, which would be the password.
        if (settings_PasswordFlag(arg)) {
            fprintf(stderr,
                    "boat-console: %s: passwords are never taken from the command line; "
                    "use a password file\n",
                    settings_FlagName(arg).c_str());
            return 2;
        }
        std::string value;
        bool missing = false;
        const SettingRow *row = settings_Flag(kSettings, argc, argv, i, value, missing);
        if (row == nullptr) {
            fprintf(stderr, "boat-console: %s: unknown option (see --help)\n", arg.c_str());
            return 2;
        }
        if (missing) {
            fprintf(stderr, "boat-console: %s needs a value (see --help)\n", row->flag);
            return 2;
        }
        if (!webconsole_Set(row->env, value, error)) {
            fprintf(stderr, "boat-console: %s\n", error.c_str());
            return 2;
        }
    }
    if (!webconsole_Check(error)) {
        fprintf(stderr, "boat-console: %s\n", error.c_str());
        return 2;
    }
    return -1;
}
