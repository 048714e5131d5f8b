// The settings reader on fuzzed input, split at NUL bytes into strings. The
// first byte picks how they are used:
//   0: name/value pairs to settings_Set,
//   1: the command line of settings_Read,
//   2: name/value pairs put into the environment, then settings_Read without flags.
//
// After each: the port is 1..65535, and a read that lets the program go on
// leaves every setting usable, by the client library's own checks too. A
// refused setting comes with a message naming it.
//
// The password, key password, certificate, key and CA settings open the path
// they are given. The target runs in an empty directory of its own holding a
// few password files, and input that names such a setting together with any
// '/' is not run, so no fuzzed path can reach a file outside that directory (a
// device that never ends, a FIFO).
#include "check.h"
#include "settings.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mosquitto.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char *const kNames[] = {"BOAT_BROKER_HOST",     "BOAT_BROKER_PORT",
                              "BOAT_BROKER_USER",     "BOAT_BROKER_PASSWORD",
                              "BOAT_DEVICE_TOPIC",    "BOAT_CLIENT_ID",
                              "BOAT_SERIAL_DEVICE",   "BOAT_BROKER_PASSWORD_FILE",
                              "BOAT_STATUS_TOPIC",    "BOAT_POSITION_TOPIC",
                              "BOAT_GNSS_SOURCE",     "BOAT_BROKER_CA_FILE",
                              "BOAT_BROKER_CA_DIR",   "BOAT_BROKER_CERT_FILE",
                              "BOAT_BROKER_KEY_FILE", "BOAT_BROKER_KEY_PASSWORD_FILE",
                              "BOAT_KEEPALIVE",       "BOAT_REPORT_TOPIC"};

// Settings that open the path they are given.
bool opens_path(std::string_view name) {
    return name.find("FILE") != std::string_view::npos ||
           name.find("file") != std::string_view::npos ||
           name.find("CA_DIR") != std::string_view::npos ||
           name.find("ca-dir") != std::string_view::npos;
}

std::string work_dir;

// Files the fuzzer can name by their plain names.
const struct {
    const char *name;
    std::string_view contents;
} kFiles[] = {
    {"pw", "secret\n"},
    {"pw-crlf", "secret\r\n"},
    {"pw-bare", "secret"},
    {"pw-empty", ""},
    {"pw-nul", std::string_view("se\0cret\n", 8)},
    {"pw-lines", "one\ntwo\n\n"},
};

using fuzz::check;
using fuzz::fail;

void remove_work_dir() {
    for (const auto &f : kFiles) {
        unlink((work_dir + "/" + f.name).c_str());
    }
    unlink((work_dir + "/pw-big").c_str());
    rmdir((work_dir + "/dir").c_str());
    rmdir(work_dir.c_str());
}

std::vector<std::string> split(const uint8_t *data, size_t size) {
    std::vector<std::string> out;
    std::string_view rest(reinterpret_cast<const char *>(data), size);
    for (;;) {
        size_t nul = rest.find('\0');
        out.emplace_back(rest.substr(0, nul));
        if (nul == std::string_view::npos) {
            return out;
        }
        rest.remove_prefix(nul + 1);
    }
}

bool reaches_outside(const std::vector<std::string> &args) {
    bool names_file = false;
    bool has_slash = false;
    for (const std::string &a : args) {
        names_file = names_file || opens_path(a);
        has_slash = has_slash || a.find('/') != std::string::npos;
    }
    return names_file && has_slash;
}

void check_port() {
    check(gBrokerPort >= 1 && gBrokerPort <= 65535, "broker port outside 1..65535");
}

// The broker settings the client library will be handed: it must take each of
// them, or the controller runs without a client, without credentials or
// without its topic, and says nothing.
void check_link_usable() {
    struct mosquitto *client = mosquitto_new(gClientId.c_str(), true, nullptr);
    check(client != nullptr, "client identifier the library refuses");
    if (!gBrokerUser.empty()) {
        int rc =
            mosquitto_username_pw_set(client, gBrokerUser.c_str(),
                                      gBrokerPassword.empty() ? nullptr : gBrokerPassword.c_str());
        check(rc == MOSQ_ERR_SUCCESS, "user name or password the library refuses");
    }
    mosquitto_destroy(client);
    // MQTT carries a password in at most 65535 bytes; the library does not check it.
    check(gBrokerPassword.size() <= 65535, "password longer than MQTT can carry");
    check(
        mosquitto_sub_topic_check2(gDeviceTopic.c_str(), gDeviceTopic.size()) == MOSQ_ERR_SUCCESS &&
            mosquitto_validate_utf8(gDeviceTopic.c_str(), static_cast<int>(gDeviceTopic.size())) ==
                MOSQ_ERR_SUCCESS,
        "device topic the library cannot subscribe or publish to");
}

// What the program relies on when settings_Read lets it go on.
void check_usable() {
    check_port();
    check(!gBrokerHost.empty(), "empty broker host");
    check(!gBrokers.empty() && gBrokers[0].host == gBrokerHost && gBrokers[0].port == gBrokerPort,
          "the single broker is not the list's first");
    for (const BrokerAddress &broker : gBrokers) {
        check(!broker.host.empty() && broker.host.find('\0') == std::string::npos &&
                  broker.port >= 1 && broker.port <= 65535,
              "an entry of the broker list without a host or a port");
    }
    check(gKeepalive >= 5 && gKeepalive <= 65535, "keepalive the library refuses");
    check(mosquitto_pub_topic_check2(gReportTopic.c_str(), gReportTopic.size()) ==
                  MOSQ_ERR_SUCCESS &&
              gReportTopic != gStatusTopic && gReportTopic != gPositionTopic,
          "report topic one cannot publish to, or the status or position topic");
    check(!gClientId.empty() && gClientId.size() <= 65535, "client id of a bad length");
    check(!gSerialDevice.empty(), "empty serial device");
    check(mosquitto_pub_topic_check2(gDeviceTopic.c_str(), gDeviceTopic.size()) == MOSQ_ERR_SUCCESS,
          "device topic one cannot publish to");
    check(gBrokerPassword.empty() || !gBrokerUser.empty(), "password without a user");
    for (const std::string *topic : {&gStatusTopic, &gPositionTopic}) {
        check(topic->empty() ||
                  (mosquitto_pub_topic_check2(topic->c_str(), topic->size()) == MOSQ_ERR_SUCCESS &&
                   *topic != gDeviceTopic),
              "status or position topic one cannot publish to, or the device topic");
    }
    check(gBrokerCertFile.empty() == gBrokerKeyFile.empty(), "certificate without key");
    check(gBrokerTls == (!gBrokerCaFile.empty() || !gBrokerCaDir.empty()),
          "TLS without a CA to check the broker by");
    long gpsd_port = strtol(gGpsdPort.c_str(), nullptr, 10);
    check(!gGpsdHost.empty() && gpsd_port >= 1 && gpsd_port <= 65535, "unusable gpsd address");
    check_link_usable();
    for (const std::string *s : {&gBrokerHost, &gBrokerUser, &gBrokerPassword, &gDeviceTopic,
                                 &gClientId, &gSerialDevice}) {
        check(s->find('\0') == std::string::npos, "setting holds a NUL byte");
    }
}

void clear_environment() {
    for (const char *name : kNames) {
        unsetenv(name);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::keep_report_fd();
    // --help prints a page at a time; at fuzzing speed that is all the time spent.
    if (freopen("/dev/null", "w", stdout) == nullptr) {
        abort();
    }
    // In TMPDIR, which scripts/fuzz points into its scratch directory: a run that
    // aborts leaves this directory behind.
    const char *tmp = getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/boat-fuzz-settings-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        abort();
    }
    work_dir = pattern;
    for (const auto &f : kFiles) {
        FILE *out = fopen((work_dir + "/" + f.name).c_str(), "we");
        if (out == nullptr ||
            fwrite(f.contents.data(), 1, f.contents.size(), out) != f.contents.size()) {
            abort();
        }
        fclose(out);
    }
    // More than MQTT can carry as a password.
    FILE *big = fopen((work_dir + "/pw-big").c_str(), "we");
    if (big == nullptr) {
        abort();
    }
    for (int i = 0; i < 70000; i++) {
        fputc('p', big);
    }
    fclose(big);
    // Opens as a file, fails on read.
    mkdir((work_dir + "/dir").c_str(), 0700);
    if (chdir(work_dir.c_str()) != 0) {
        abort();
    }
    atexit(remove_work_dir);
    clear_environment();
    mosquitto_lib_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    int mode = data[0] % 3;
    std::vector<std::string> args = split(data + 1, size - 1);
    if (reaches_outside(args)) {
        return -1;
    }

    settings_Defaults();
    if (mode == 0) {
        for (size_t i = 0; i + 1 < args.size(); i += 2) {
            std::string error;
            bool ok = settings_Set(args[i], args[i + 1], error);
            check_port();
            if (ok) {
                check_link_usable();
            }
            if (!ok) {
                check(error.find(args[i]) != std::string::npos,
                      "refusal does not name the setting");
            }
        }
        return 0;
    }

    std::vector<char *> argv;
    std::string program = "boat-controller";
    argv.push_back(program.data());
    if (mode == 1) {
        for (std::string &a : args) {
            argv.push_back(a.data());
        }
    } else {
        for (size_t i = 0; i + 1 < args.size(); i += 2) {
            // A setting's own name, or else the first byte picks one, so every pair sets one.
            const char *name = nullptr;
            for (const char *n : kNames) {
                if (args[i] == n) {
                    name = n;
                }
            }
            if (name == nullptr) {
                size_t pick = args[i].empty() ? 0 : static_cast<unsigned char>(args[i][0]);
                name = kNames[pick % (sizeof kNames / sizeof kNames[0])];
            }
            if (opens_path(name) && args[i + 1].find('/') != std::string::npos) {
                clear_environment();
                return -1;
            }
            setenv(name, args[i + 1].c_str(), 1);
        }
    }
    argv.push_back(nullptr);
    int status = settings_Read(static_cast<int>(argv.size()) - 1, argv.data());
    clear_environment();
    check(status == -1 || status == 0 || status == 2, "settings_Read status");
    // --motors-off and --check-board make no client: their broker settings stay
    // as read, unresolved, so that a wrong one cannot keep the motors running.
    if (status == -1 && !gMotorsOff && !gCheckBoard) {
        check_usable();
    }
    return 0;
}
