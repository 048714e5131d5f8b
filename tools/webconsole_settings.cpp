// boat-console's settings.
#include "webconsole_settings.h"

#include "datagram_wire.h"
#include "errno_text.h"
#include "number.h"
#include "secret.h"
#include "settings_table.h"
#include "wire.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

#ifndef BOAT_VERSION
#define BOAT_VERSION "unknown"
#endif
// Where the package installs the page (packaging/CMakeLists.txt), which its
// build takes as the default (the package preset's BOAT_CONSOLE_ROOT_DEFAULT).
#define BOAT_CONSOLE_PACKAGED_ROOT "/usr/share/boat-controller/console"
#ifndef BOAT_CONSOLE_DEFAULT_ROOT
#define BOAT_CONSOLE_DEFAULT_ROOT BOAT_CONSOLE_PACKAGED_ROOT
#endif

std::string gWebConsoleListen;
int gWebConsolePort;
std::string gWebConsolePassword;
std::string gWebConsoleTileUrl;
std::string gWebConsoleTileOrigin;
std::string gWebConsoleTileAttribution;
std::string gWebConsoleRoot;
std::string gWebConsoleCert;
std::string gWebConsoleKey;
std::vector<std::string> gWebConsoleHosts;
int gWebConsoleMaxConnections;

namespace {

// The page's password is short: a line a person types, but not so short that
// it can be guessed in the few tries a minute the login allows.
constexpr size_t kPasswordMin = 8;
constexpr size_t kPasswordMax = 4096;
// Descriptors the process needs beside its pages: the listening socket, the
// broker's, the service's wake pipe, the files being served, the log.
constexpr long kSpareDescriptors = 64;
constexpr long kConnectionsMax = 4096;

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
    if (text.size() < kPasswordMin || text.size() > kPasswordMax ||
        text.find('\0') != std::string::npos) {
        error = name + ": " + path + " must hold a password of 8 to 4096 bytes without NUL";
        return false;
    }
    password = text;
    return true;
}

// Judged by the address itself: 127.0.0.0/8 and ::1 never leave this machine,
// whatever the interface that carries them is called.
bool is_loopback(const std::string &address) {
    if (address == "localhost") {
        return true;
    }
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    return inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool is_address(const std::string &address) {
    in_addr v4{};
    in6_addr v6{};
    return inet_pton(AF_INET, address.c_str(), &v4) == 1 ||
           inet_pton(AF_INET6, address.c_str(), &v6) == 1;
}

std::string lower(std::string text) {
    for (char &ch : text) {
        ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    }
    return text;
}

// A name as a browser writes it in the Host header: a DNS name or an address
// ([v6] in brackets), with or without :port.
bool host_name_ok(const std::string &host) {
    long port = 0;
    if (!host.empty() && host[0] == '[') {
        size_t close = host.find(']');
        if (close == std::string::npos) {
            return false;
        }
        in6_addr v6{};
        std::string rest = host.substr(close + 1);
        return inet_pton(AF_INET6, host.substr(1, close - 1).c_str(), &v6) == 1 &&
               (rest.empty() || (rest[0] == ':' && number_Parse(rest.substr(1), 1L, 65535L, port)));
    }
    std::string name = host;
    size_t colon = host.rfind(':');
    if (colon != std::string::npos) {
        if (!number_Parse(host.substr(colon + 1), 1L, 65535L, port)) {
            return false;
        }
        name = host.substr(0, colon);
    }
    if (name.empty() || name.size() > 253) {
        return false;
    }
    for (char ch : name) {
        if (!isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '.' && ch != '_') {
            return false;
        }
    }
    return true;
}

// How each setting is checked and stored, by its environment name.

// An address, never an interface's name: what is loopback is judged by the
// address, and a name could be anything.
bool store_listen(const std::string & /*name*/, const std::string &value, std::string &error) {
    if (value != "localhost" && !is_address(value)) {
        error = "BOAT_CONSOLE_LISTEN: '" + value +
                "' is not an address (an IPv4 or IPv6 address, or localhost)";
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

bool store_hosts(const std::string & /*name*/, const std::string &value, std::string &error) {
    std::vector<std::string> hosts;
    size_t start = 0;
    while (start <= value.size()) {
        size_t comma = value.find(',', start);
        std::string host =
            value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        while (!host.empty() && host.front() == ' ') {
            host.erase(0, 1);
        }
        while (!host.empty() && host.back() == ' ') {
            host.pop_back();
        }
        if (!host.empty()) {
            if (!host_name_ok(host)) {
                error =
                    "BOAT_CONSOLE_HOSTS: '" + host + "' is not a host name, with or without :port";
                return false;
            }
            hosts.push_back(lower(host));
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    gWebConsoleHosts = hosts;
    return true;
}

bool store_max_connections(const std::string & /*name*/, const std::string &value,
                           std::string &error) {
    long n = 0;
    if (!number_Parse(value, 1L, kConnectionsMax, n)) {
        error = "BOAT_CONSOLE_MAX_CONNECTIONS: '" + value + "' is not a number from 1 to 4096";
        return false;
    }
    gWebConsoleMaxConnections = static_cast<int>(n);
    return true;
}

bool store_password_file(const std::string &name, const std::string &value, std::string &error) {
    return read_password_file(name, value, gWebConsolePassword, error);
}

// The origin of a tile address, http or https only: it becomes the one source
// of images beside the page's own in the page's Content-Security-Policy, so it
// must be a plain host (a {s} first label, the tile servers' a/b/c, as *.) and
// the address must not carry anything that ends a policy or an attribute.
bool tile_origin(const std::string &url, std::string &origin) {
    size_t start = 0;
    if (url.rfind("https://", 0) == 0) {
        start = 8;
    } else if (url.rfind("http://", 0) == 0) {
        start = 7;
    } else {
        return false;
    }
    for (unsigned char ch : url) {
        if (ch <= ' ' || ch >= 0x7f || ch == '"' || ch == '\'' || ch == ';' || ch == ',' ||
            ch == '<' || ch == '>' || ch == '\\') {
            return false;
        }
    }
    size_t end = url.find_first_of("/?", start);
    if (end == std::string::npos) {
        return false;
    }
    std::string host = url.substr(start, end - start);
    std::string shown = host;
    if (host.rfind("{s}.", 0) == 0) {
        host = host.substr(4);
        shown = "*." + host;
    }
    size_t colon = host.rfind(':');
    std::string name = colon == std::string::npos ? host : host.substr(0, colon);
    if (colon != std::string::npos) {
        long port = 0;
        if (!number_Parse(host.substr(colon + 1), 1L, 65535L, port)) {
            return false;
        }
    }
    bool bracketed = name.size() > 2 && name.front() == '[' && name.back() == ']';
    if (name.empty() ||
        (!bracketed && name.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                              "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                              "0123456789.-") != std::string::npos)) {
        return false;
    }
    if (bracketed && name.find_first_not_of("[]0123456789abcdefABCDEF:.") != std::string::npos) {
        return false;
    }
    origin = url.substr(0, start) + shown;
    return true;
}

bool store_tile_url(const std::string & /*name*/, const std::string &value, std::string &error) {
    std::string origin;
    if (!value.empty() &&
        (value.find("{z}") == std::string::npos || value.find("{x}") == std::string::npos ||
         value.find("{y}") == std::string::npos)) {
        error = "BOAT_CONSOLE_TILE_URL: the address must hold {z}, {x} and {y}";
        return false;
    }
    if (!value.empty() && !tile_origin(value, origin)) {
        error = "BOAT_CONSOLE_TILE_URL: '" + value +
                "' is not an http:// or https:// address of a plain host";
        return false;
    }
    gWebConsoleTileUrl = value;
    gWebConsoleTileOrigin = origin;
    return true;
}

bool store_tile_attribution(const std::string & /*name*/, const std::string &value,
                            std::string & /*error*/) {
    gWebConsoleTileAttribution = value;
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

const SettingRow kSettings[] = {
    {"BOAT_CONSOLE_LISTEN", "--listen", "ADDRESS",
     "address to listen on (default 127.0.0.1); any other needs a password file", store_listen,
     "127.0.0.1"},
    {"BOAT_CONSOLE_HOSTS", "--hosts", "NAMES",
     "other names the page is reached by, comma-separated, with or without :port (a reverse "
     "proxy's); localhost and the listen address always",
     store_hosts},
    {"BOAT_CONSOLE_MAX_CONNECTIONS", "--max-connections", "N",
     "most connections at once, pages and page loads (default 64)", store_max_connections, "64"},
    {"BOAT_CONSOLE_PORT", "--port", "PORT", "port of the page, 0 for any free one (default 8080)",
     store_port, "8080"},
    {"BOAT_CONSOLE_PASSWORD_FILE", "--password-file", "FILE",
     "file holding the page's password; the page then asks for it", store_password_file},
    {"BOAT_CONSOLE_TILE_URL", "--tile-url", "URL",
     "map tiles, e.g. https://tile.example.org/{z}/{x}/{y}.png (default: a plain grid)",
     store_tile_url},
    {"BOAT_CONSOLE_TILE_ATTRIBUTION", "--tile-attribution", "TEXT",
     "the tiles' attribution, shown on the map as text, e.g. (c) OpenStreetMap contributors",
     store_tile_attribution},
    {"BOAT_CONSOLE_CERT", "--cert", "FILE", "TLS certificate (PEM); with --key serves HTTPS",
     store_cert},
    {"BOAT_CONSOLE_KEY", "--key", "FILE", "TLS private key (PEM)", store_key},
    // The build chose this one's default: the papers give the package's.
    {.env = "BOAT_CONSOLE_ROOT",
     .flag = "--root",
     .meta = "DIR",
     .help = "folder of the page's files (default " BOAT_CONSOLE_DEFAULT_ROOT ")",
     .store = store_root,
     .default_value = BOAT_CONSOLE_PACKAGED_ROOT,
     .packaged_help = "folder of the page's files (default " BOAT_CONSOLE_PACKAGED_ROOT ")"},
    {"BOAT_CONSOLE_CLIENT_ID", "--client-id", "ID",
     "MQTT client identifier (default boat-console-PID)", broker_SetToolClientId},
    broker_Row("BOAT_BROKER_HOST", nullptr),
    broker_Row("BOAT_BROKER_PORT", "broker port (default 1883)"),
    broker_Row("BOAT_BROKER_USER", "broker user name (default: none)"),
    broker_Row("BOAT_BROKER_PASSWORD_FILE", "file holding the broker password"),
    broker_Row("BOAT_BROKER_PASSWORD", "the broker password, when no file is given"),
    // TLS to the broker, in the controller's own words.
    broker_Row("BOAT_BROKER_CA_FILE"),
    broker_Row("BOAT_BROKER_CA_DIR"),
    broker_Row("BOAT_BROKER_CERT_FILE"),
    broker_Row("BOAT_BROKER_KEY_FILE"),
    broker_Row("BOAT_BROKER_KEY_PASSWORD_FILE"),
    broker_Row("BOAT_DEVICE_TOPIC", "the boat's topic (default marvoskelta/02)"),
    broker_Row("BOAT_REPORT_TOPIC", "the boat's report topic (default the device topic)"),
    broker_Row("BOAT_KEEPALIVE", nullptr),
    // The console subscribes to these, where the controller publishes to them.
    broker_SubscribedRow("BOAT_MOTORS_TOPIC",
                         "the boat's word on its motors, hold and driver (default device topic + "
                         "/motors; empty: off)"),
    broker_SubscribedRow("BOAT_STATUS_TOPIC",
                         "online/offline topic (default device topic + /status; empty: off)"),
    broker_SubscribedRow(
        "BOAT_POSITION_TOPIC",
        "position topic (default device topic + /position; empty: off, the report's N/E then)"),
    wire_PathsRow("2: each drive command over a second session too, ID/2 (default 1)"),
    datagram_AddressRow("the boat's datagram address: each drive command, hold and release goes "
                        "there as a datagram too, a stop and a hold three times (default: off)"),
    datagram_KeyRow("file holding the boat's key for the datagrams (the boat's own file)"),
};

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

// A password flag is named without its value, which would be the password.
const ProgramArguments kArguments = {
    .name = "boat-console",
    .version = BOAT_VERSION,
    .print_help = print_help,
    .password_refused =
        "boat-console: {}: passwords are never taken from the command line; use a password file",
    .unknown = "boat-console: {}: unknown option (see --help)",
    .needs_value = "boat-console: {} needs a value (see --help)",
    .bad_setting = "boat-console: {}",
};

} // namespace

void webconsole_Defaults() {
    broker_Defaults();
    gCommandPaths = 1;
    datagram_Defaults();
    gClientId = "boat-console-" + std::to_string(getpid());
    gWebConsoleListen = "127.0.0.1";
    gWebConsolePort = 8080;
    gWebConsolePassword.clear();
    gWebConsoleTileUrl.clear();
    gWebConsoleTileOrigin.clear();
    gWebConsoleTileAttribution.clear();
    gWebConsoleRoot = BOAT_CONSOLE_DEFAULT_ROOT;
    gWebConsoleCert.clear();
    gWebConsoleKey.clear();
    gWebConsoleHosts.clear();
    gWebConsoleMaxConnections = 64;
}

bool webconsole_Set(const std::string &name, const std::string &value, std::string &error) {
    if (name == "BOAT_CLIENT_ID") {
        error = "BOAT_CLIENT_ID: that is the controller's; use BOAT_CONSOLE_CLIENT_ID";
        return false;
    }
    // The other broker settings are taken as every program takes them.
    if (settings_Find(kSettings, name) == nullptr) {
        return broker_Set(name, value, error);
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
    // Past the process's descriptors the kernel refuses every accept, the
    // operator's too; the limit must bite first.
    struct rlimit files {};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY &&
        static_cast<long>(files.rlim_cur) < gWebConsoleMaxConnections + kSpareDescriptors) {
        error = "BOAT_CONSOLE_MAX_CONNECTIONS: " + std::to_string(gWebConsoleMaxConnections) +
                " connections need " +
                std::to_string(gWebConsoleMaxConnections + kSpareDescriptors) +
                " open files, and this process may have " + std::to_string(files.rlim_cur);
        return false;
    }
    return broker_Resolve(error) && datagram_Resolve(error);
}

int webconsole_Read(int argc, char **argv) {
    webconsole_Defaults();
    std::string error;
    if (!settings_ReadEnvironment(kSettings, kToolsReadOrder, nullptr, error)) {
        fprintf(stderr, "boat-console: %s\n", error.c_str());
        return 2;
    }
    if (int status = settings_Arguments(kSettings, kArguments, argc, argv); status >= 0) {
        return status;
    }
    if (!webconsole_Check(error)) {
        fprintf(stderr, "boat-console: %s\n", error.c_str());
        return 2;
    }
    return -1;
}
