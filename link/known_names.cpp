// Every BOAT_ variable that a program, script or test of this tree reads or
// hands to a program of ours. A program refuses any other BOAT_ variable it
// finds in its environment: BOAT_BROKER_HOTS that nothing reads would
// otherwise leave the boat on localhost, and BOAT_DEVICE_TOPPIC on another
// boat's topic. tests/link/known_names_test.cpp reads the tree and fails on a
// name read somewhere and missing here.
#include "settings_table.h"

namespace {

// The programs' settings first: the nearest name to a misspelt one is the
// first of several as near, and a user's misspelling is most likely one of these.
const char *const kNames[] = {
    // boat-controller, and the broker's settings that boat-operator and
    // boat-console read with the same names.
    "BOAT_BROKER_HOST",
    "BOAT_BROKER_PORT",
    "BOAT_BROKER_USER",
    "BOAT_BROKER_PASSWORD_FILE",
    "BOAT_BROKER_PASSWORD",
    "BOAT_BROKER_CA_FILE",
    "BOAT_BROKER_CA_DIR",
    "BOAT_BROKER_CERT_FILE",
    "BOAT_BROKER_KEY_FILE",
    "BOAT_BROKER_KEY_PASSWORD_FILE",
    "BOAT_DEVICE_TOPIC",
    "BOAT_CLIENT_ID",
    "BOAT_KEEPALIVE",
    "BOAT_REPORT_TOPIC",
    "BOAT_STATUS_TOPIC",
    "BOAT_POSITION_TOPIC",
    "BOAT_MOTORS_TOPIC",
    "BOAT_SERIAL_DEVICE",
    "BOAT_GNSS_SOURCE",
    "BOAT_BOARD",
    "BOAT_PIN_MAP",
    "BOAT_RT_PRIORITY",
    "BOAT_COMMAND_MAX_AGE_MS",
    "BOAT_COMMAND_CLOCK",
    "BOAT_COMMAND_PATHS",
    "BOAT_COMMAND_UDP",
    "BOAT_COMMAND_KEY_FILE",
    "BOAT_START_HELD",
    "BOAT_LOG",
    // The simulated board's (board/sim.cpp, boat-sim).
    "BOAT_SIM_TRACE",
    "BOAT_SIM_SETUP_FAIL",
    "BOAT_SIM_STALL_PIN",
    // boat-operator's own.
    "BOAT_OPERATOR_CLIENT_ID",
    // boat-console's own.
    "BOAT_CONSOLE_LISTEN",
    "BOAT_CONSOLE_PORT",
    "BOAT_CONSOLE_PASSWORD_FILE",
    "BOAT_CONSOLE_HOSTS",
    "BOAT_CONSOLE_MAX_CONNECTIONS",
    "BOAT_CONSOLE_TILE_URL",
    "BOAT_CONSOLE_TILE_ATTRIBUTION",
    "BOAT_CONSOLE_CERT",
    "BOAT_CONSOLE_KEY",
    "BOAT_CONSOLE_ROOT",
    "BOAT_CONSOLE_CLIENT_ID",
    // scripts/: where they build and what they install.
    "BOAT_BUILD_DIR",
    "BOAT_BUILD_ROOT",
    "BOAT_FUZZ_BUILD_DIR",
    "BOAT_LINT_BUILD_DIR",
    "BOAT_LINT_JOBS",
    "BOAT_VALGRIND_BUILD_DIR",
    "BOAT_VALGRIND_JOBS",
    "BOAT_LIST_PACKAGES",
    "BOAT_RELEASE",
    "BOAT_ROOT_CACHE",
    "BOAT_PWMFS",
    "BOAT_SIM_ARGS",
    // The tests' own.
    "BOAT_TEST_WRAPPER",
    "BOAT_GUEST_DEBS",
    "BOAT_TEST_DUMP",
    "BOAT_CHROMIUM",
};

} // namespace

const std::span<const char *const> kKnownNames = kNames;
