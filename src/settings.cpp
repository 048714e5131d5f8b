// Settings: the broker, the boat's identity on it, and the GNSS serial device.
#include "settings.h"

#include "broker_settings.h"
#include "command_order.h"
#include "console.h"
#include "datagram_wire.h"
#include "helm.h"
#include "number.h"
#include "settings_table.h"
#include "wire.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <mosquitto.h>

std::string gSerialDevice;
std::string gBoard;
std::string gPinMap;
bool gMotorsOff;
int gRtPriority;
bool gCheckBoard;
bool gGnssFromGpsd;
std::string gGpsdHost;
std::string gGpsdPort;

namespace {

// The client identifier follows the device topic unless it is given, once all are read.
bool client_id_given;

// The topic and the identifier a boat has out of the box.
constexpr const char *kDefaultDeviceTopic = "marvoskelta/02";

// Five digits at most: "001883" is no way to write a port.
bool port_number(const std::string &value, long &port) {
    return value.size() <= 5 && number_Parse(value, 1L, 65535L, port);
}

// serial, gpsd, gpsd:HOST, gpsd:HOST:PORT; an IPv6 address stands in brackets when a port follows.
bool set_gnss_source(const std::string &value, std::string &error) {
    if (value == "serial") {
        gGnssFromGpsd = false;
        return true;
    }
    std::string host = "127.0.0.1";
    std::string port = "2947";
    bool ok = value == "gpsd";
    if (value.rfind("gpsd:", 0) == 0) {
        std::string rest = value.substr(5);
        size_t colon = std::string::npos;
        if (!rest.empty() && rest[0] == '[') {
            size_t close = rest.find(']');
            ok = close != std::string::npos && (close + 1 == rest.size() || rest[close + 1] == ':');
            if (ok) {
                host = rest.substr(1, close - 1);
                colon = close + 1 < rest.size() ? close + 1 : std::string::npos;
            }
        } else {
            colon = rest.find(':');
            // More than one colon and no brackets: an IPv6 address without a port.
            if (colon != std::string::npos && rest.find(':', colon + 1) != std::string::npos) {
                colon = std::string::npos;
            }
            host = rest.substr(0, colon);
            ok = true;
        }
        long number = 0;
        if (ok && colon != std::string::npos) {
            port = rest.substr(colon + 1);
            ok = port_number(port, number);
            port = std::to_string(number);
        }
        ok = ok && !host.empty();
    }
    if (!ok) {
        error = "BOAT_GNSS_SOURCE: '" + value +
                "' is neither serial nor gpsd[:HOST[:PORT]] with a port from 1 to 65535";
        return false;
    }
    gGnssFromGpsd = true;
    gGpsdHost = host;
    gGpsdPort = port;
    return true;
}

bool store_serial_device(const std::string & /*name*/, const std::string &value,
                         std::string &error) {
    if (value.empty()) {
        error = "BOAT_SERIAL_DEVICE: the device path is empty";
        return false;
    }
    gSerialDevice = value;
    return true;
}

bool store_board(const std::string & /*name*/, const std::string &value, std::string &error) {
    // No default guessed from the machine: a board that is not found must
    // not quietly turn into the simulated one.
    if (value != "linux" && value != "sim") {
        error = "BOAT_BOARD: '" + value + "' is not a board (linux or sim)";
        return false;
    }
    gBoard = value;
    return true;
}

bool store_pin_map(const std::string & /*name*/, const std::string &value, std::string &error) {
    if (value.empty()) {
        error = "BOAT_PIN_MAP: the pin map path is empty";
        return false;
    }
    gPinMap = value;
    return true;
}

bool store_rt_priority(const std::string & /*name*/, const std::string &value, std::string &error) {
    bool digits = !value.empty() && value.size() <= 2;
    for (char c : value) {
        digits = digits && c >= '0' && c <= '9';
    }
    if (!digits) {
        error = "BOAT_RT_PRIORITY: '" + value + "' is not a real-time priority from 0 to 99";
        return false;
    }
    gRtPriority = static_cast<int>(strtol(value.c_str(), nullptr, 10));
    return true;
}

// Below 50 ms a command's own trip over a mobile link would drop it; above a
// minute it would let a backlog drive.
bool store_command_max_age(const std::string &name, const std::string &value, std::string &error) {
    long ms = 0;
    if (!number_Parse(value, 50L, 60000L, ms)) {
        error = name + ": '" + value + "' is not a number of milliseconds from 50 to 60000";
        return false;
    }
    gCommandMaxAgeMs = static_cast<int>(ms);
    return true;
}

bool store_command_clock(const std::string &name, const std::string &value, std::string &error) {
    if (value == "synced") {
        gCommandClock = kClockSynced;
    } else if (value == "always") {
        gCommandClock = kClockAlways;
    } else if (value == "off") {
        gCommandClock = kClockOff;
    } else {
        error = name + ": '" + value + "' is none of synced, always and off";
        return false;
    }
    return true;
}

// Two boats given their own topics but left with the one default identifier
// would throw each other off the broker every second.
bool store_client_id(const std::string &name, const std::string &value, std::string &error) {
    if (!broker_Set(name, value, error)) {
        return false;
    }
    client_id_given = true;
    return true;
}

bool store_start_held(const std::string &name, const std::string &value, std::string &error) {
    if (value != "0" && value != "1") {
        error = name + ": '" + value + "' is neither 0 nor 1";
        return false;
    }
    gStartHeld = value == "1";
    return true;
}

bool store_gnss_source(const std::string & /*name*/, const std::string &value, std::string &error) {
    return set_gnss_source(value, error);
}

bool store_log(const std::string &name, const std::string &value, std::string &error) {
    if (value != "normal" && value != "quiet") {
        error = name + ": '" + value + "' is neither normal nor quiet";
        return false;
    }
    gLogQuiet = value == "quiet";
    return true;
}

// The broker's rows in their own words; the password has no flag.
const SettingRow kSettings[] = {
    broker_Row("BOAT_BROKER_HOST"),
    broker_Row("BOAT_BROKER_PORT"),
    broker_Row("BOAT_BROKER_USER"),
    broker_Row("BOAT_BROKER_PASSWORD_FILE"),
    broker_Row("BOAT_BROKER_PASSWORD"),
    broker_Row("BOAT_DEVICE_TOPIC"),
    {"BOAT_CLIENT_ID", "--client-id", "ID",
     "MQTT client identifier, one per boat on a broker (default device/quendrova2 with the "
     "default device topic, else \"boat/\" and the device topic)",
     store_client_id, "device/quendrova2"},
    broker_Row("BOAT_KEEPALIVE"),
    broker_Row("BOAT_REPORT_TOPIC"),
    {"BOAT_SERIAL_DEVICE", "--serial-device", "PATH",
     "serial device of the GNSS receiver (default /dev/ttyS2)", store_serial_device, "/dev/ttyS2"},
    {"BOAT_BOARD", "--board", "BOARD",
     "linux (the board's GPIO and PWM, the default) or sim (the simulated board)", store_board,
     "linux"},
    {"BOAT_PIN_MAP", "--pin-map", "FILE",
     "pin map of the linux board (default /etc/boat-controller/pins.conf)", store_pin_map,
     "/etc/boat-controller/pins.conf"},
    {"BOAT_RT_PRIORITY", "--rt-priority", "N",
     "SCHED_FIFO priority of the keepers and the network thread, 1 to 99; 0: none (default 10)",
     store_rt_priority, "10"},
    broker_Row("BOAT_STATUS_TOPIC"),
    broker_Row("BOAT_POSITION_TOPIC"),
    broker_Row("BOAT_MOTORS_TOPIC"),
    {"BOAT_START_HELD", "--start-held", "0|1",
     "1: start held, both motors at 0 until a release (message type 7) comes (default 0)",
     store_start_held, "0"},
    broker_Row("BOAT_BROKER_CA_FILE"),
    broker_Row("BOAT_BROKER_CA_DIR"),
    broker_Row("BOAT_BROKER_CERT_FILE"),
    broker_Row("BOAT_BROKER_KEY_FILE"),
    broker_Row("BOAT_BROKER_KEY_PASSWORD_FILE"),
    {"BOAT_GNSS_SOURCE", "--gnss-source", "SOURCE",
     "serial, the device above (default), or gpsd[:HOST[:PORT]] (gpsd: 127.0.0.1:2947)",
     store_gnss_source, "serial"},
    {"BOAT_COMMAND_MAX_AGE_MS", "--command-max-age-ms", "MS",
     "a drive command whose ts is more than this before or after the clock is dropped, 50 to "
     "60000 (default 500)",
     store_command_max_age, "500"},
    {"BOAT_COMMAND_CLOCK", "--command-clock", "WHEN",
     "when ts is held against this clock: synced (while adjtimex says it is synchronised; "
     "otherwise against each sender's fastest delivery; the default), always, or off (seq only)",
     store_command_clock, "synced"},
    {"BOAT_LOG", "--log", "LEVEL",
     "normal (the default): a line for every command and every GNSS sentence besides the "
     "rest; quiet: only errors, warnings, the start, the stop and changes of state",
     store_log, "normal"},
    wire_PathsRow("2: a second broker session for drive commands, the client identifier + \"/2\", "
                  "on the second broker of BOAT_BROKER_HOST where there is one (default 1)"),
    datagram_AddressRow("also take drive commands (stops too), holds and releases as UDP "
                        "datagrams on this address and port, the tunnel's ([v6]:PORT for IPv6), "
                        "each with its HMAC under BOAT_COMMAND_KEY_FILE (default: off)"),
    datagram_KeyRow("file holding the boat's key for the datagrams, at least 32 bytes, readable "
                    "by its owner alone (one trailing line end is stripped)"),
};

// What depends on several settings, once all are read; false with a message.
bool settings_Resolve(std::string &error) {
    for (const auto &[name, topic] : {std::pair{"BOAT_STATUS_TOPIC", &gStatusTopic},
                                      std::pair{"BOAT_POSITION_TOPIC", &gPositionTopic},
                                      std::pair{"BOAT_MOTORS_TOPIC", &gMotorsTopic}}) {
        // The controller takes every message on the device topic as a command.
        if (*topic == gDeviceTopic) {
            error = std::string(name) + ": '" + *topic + "' is the device topic";
            return false;
        }
        if (mosquitto_pub_topic_check2(topic->c_str(), topic->size()) != MOSQ_ERR_SUCCESS &&
            !topic->empty()) {
            error = std::string(name) + ": '" + *topic + "' is not a topic one can publish to";
            return false;
        }
    }
    if (!gStatusTopic.empty() && gStatusTopic == gPositionTopic) {
        error = "BOAT_POSITION_TOPIC: '" + gPositionTopic + "' is the status topic as well";
        return false;
    }
    for (const auto &[name, topic] : {std::pair{"BOAT_STATUS_TOPIC", &gStatusTopic},
                                      std::pair{"BOAT_POSITION_TOPIC", &gPositionTopic}}) {
        if (!gMotorsTopic.empty() && gMotorsTopic == *topic) {
            error = "BOAT_MOTORS_TOPIC: '" + gMotorsTopic + "' is the " +
                    (topic == &gStatusTopic ? "status" : "position") + " topic as well";
            return false;
        }
    }
    if (!client_id_given && gDeviceTopic != kDefaultDeviceTopic) {
        std::string derived = std::string("boat/") + gDeviceTopic;
        if (!broker_Set("BOAT_CLIENT_ID", derived, error)) {
            error = "BOAT_DEVICE_TOPIC: too long to make the client identifier of; give "
                    "BOAT_CLIENT_ID";
            return false;
        }
    }
    if (!broker_Resolve(error) || !datagram_Resolve(error)) {
        return false;
    }
    // Reports on the status, position or motors topic would mix with what watchers keep there.
    for (const auto &[name, topic] : {std::pair{"BOAT_STATUS_TOPIC", &gStatusTopic},
                                      std::pair{"BOAT_POSITION_TOPIC", &gPositionTopic},
                                      std::pair{"BOAT_MOTORS_TOPIC", &gMotorsTopic}}) {
        if (*topic == gReportTopic) {
            error = std::string(name) + ": '" + *topic + "' is the report topic";
            return false;
        }
    }
    return true;
}

} // namespace

namespace {

void print_help() {
    printf("Usage: boat-controller [OPTION]...\n"
           "On-board controller of a two-motor boat: takes JSON commands from an MQTT broker,\n"
           "drives the motors, reads the GNSS receiver and publishes a status report every 3 s.\n"
           "\n"
           "Settings come from the environment; a flag overrides its variable.\n");
    settings_PrintHelp(kSettings);
    printf("  --motors-off\n"
           "      write duty 0 to both PWM pins, drive the direction pins low, and exit\n"
           "  --check-board\n"
           "      show what each pin of the pin map is and whether it can be taken, changing\n"
           "      nothing, and exit (1 when one cannot, 2 for a mistake in the pin map)\n"
           "  --help     show this help and exit\n"
           "  --version  show the version and exit\n"
           "\n"
           "Simulated board (BOAT_BOARD=sim):\n"
           "  BOAT_SIM_TRACE\n      file to which every pin change is appended\n"
           "  BOAT_SIM_SETUP_FAIL\n      1 makes the board set-up fail\n"
           "  BOAT_SIM_STALL_PIN\n      the first non-zero write to this pin never returns\n");
}

} // namespace

void settings_Defaults() {
    broker_Defaults();
    gSerialDevice = "/dev/ttyS2";
    gBoard = "linux";
    gPinMap = "/etc/boat-controller/pins.conf";
    gMotorsOff = false;
    gRtPriority = 10;
    gCheckBoard = false;
    gGnssFromGpsd = false;
    gGpsdHost = "127.0.0.1";
    gGpsdPort = "2947";
    client_id_given = false;
    gCommandMaxAgeMs = 500;
    gCommandClock = kClockSynced;
    gCommandPaths = 1;
    datagram_Defaults();
    gLogQuiet = false;
    gStartHeld = false;
}

bool settings_Set(const std::string &name, const std::string &value, std::string &error) {
    return settings_Store(kSettings, name, value, error);
}

namespace {

// Whether --motors-off is among the flags: set by settings_Read before it reads.
bool motors_off_run;

// Whether a bad value of this setting stops the program. --motors-off runs from
// a service manager's stop hook with the service's settings: a broker setting
// that is wrong, or a password file the hook may not read, must not keep it
// from cutting the motors. Only the board and its pin map matter there.
bool setting_matters(const std::string &name) {
    return !motors_off_run || name == "BOAT_BOARD" || name == "BOAT_PIN_MAP";
}

// The controller's options beside its settings: each runs instead of the controller.
const ProgramOption kOptions[] = {
    {"--motors-off", 0, false},
    {"--check-board", 0, false},
};

int take_option(void * /*context*/, const ProgramOption &option, const std::string & /*value*/) {
    (&option == &kOptions[0] ? gMotorsOff : gCheckBoard) = true;
    return -1;
}

const ProgramArguments kArguments = {
    .name = "boat-controller",
    .version = BOAT_VERSION,
    .print_help = print_help,
    .password_refused = "--broker-password: the password is never taken from the command line; "
                        "use BOAT_BROKER_PASSWORD_FILE or BOAT_BROKER_PASSWORD",
    .unknown = "{}: unknown option (see --help)",
    .needs_value = "{}: needs a value (see --help)",
    .bad_setting = "{}",
    .options = kOptions,
    .take = take_option,
    .matters = setting_matters,
};

} // namespace

namespace {

// One read of the environment and the arguments; -1 to go on.
int read_settings(int argc, char **argv) {
    settings_Defaults();
    std::string error;
    // The password file wins over BOAT_BROKER_PASSWORD in whatever order they
    // come; the rest does not depend on the order either.
    if (!settings_ReadEnvironment(kSettings, {}, setting_matters, error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    return settings_Arguments(kSettings, kArguments, argc, argv);
}

} // namespace

int settings_Read(int argc, char **argv) {
    motors_off_run = false;
    for (int i = 1; i < argc; i++) {
        motors_off_run = motors_off_run || strcmp(argv[i], "--motors-off") == 0 ||
                         strcmp(argv[i], "--check-board") == 0;
    }
    int status = read_settings(argc, argv);
    // "--motors-off" taken as the value of a flag before it: this is no stop
    // hook's run after all, and every setting is read again as one that matters,
    // or the controller would run on settings that were never checked.
    if (status < 0 && motors_off_run && !gMotorsOff && !gCheckBoard) {
        motors_off_run = false;
        status = read_settings(argc, argv);
    }
    if (status >= 0) {
        return status;
    }
    if (motors_off_run) {
        return -1;
    }
    std::string error;
    if (!broker_CheckCredentials(error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    if (!settings_Resolve(error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    return -1;
}
