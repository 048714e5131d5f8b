// Device state: the process-wide variables and fixed values through which the
// controller's threads and MQTT callbacks cooperate.
//
// Threads: main (becomes the MQTT network thread: on_connect, on_message),
// one keeper per motor (left, right), serial (GNSS reader and report clock),
// plus the stop thread that waits for the termination signals (SIGTERM,
// SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGPWR, the real-time signals, ...), the
// word's thread that publishes what the motors do (word) and, when a service
// manager asked for one, the watchdog thread (notify). With a second command
// path (BOAT_COMMAND_PATHS=2) its own thread calls on_message too, for drive
// commands alone, which take turns with the network thread's under mqttjson's
// drive lock. With datagram commands (BOAT_COMMAND_UDP) the receiver's thread
// (datagram) hands the drive commands it takes to mqtt_Command, under the same
// lock, and so writes what on_message writes for them: the motors' values and
// counts (through keeper_drive) and gmqttcount. The console writer (console)
// touches none of this state.
//
// Integers shared between threads are atomics used with relaxed ordering: each
// carries its own meaning and publishes no other data. Increments are
// fetch-and-add and the holds are compare-and-set from the value just seen, so
// a reset to 0 from a command is never lost to a concurrent update.
#pragma once

#include "boat.h"
#include "keepers.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <netinet/in.h>
#include <shared_mutex>

struct mosquitto;
struct cJSON;

// ---- Fixed values -----------------------------------------------------------

// The PWM range, the duty multiplier, the keepalive and the motors' pins: boat.h.

constexpr int kStaleWindow = 4;       // commands dropped until start second + this has passed
constexpr int kMaxPayload = 65536;    // bytes: a longer message is dropped unparsed
constexpr int kPwmClock = 328;        // PWM clock divisor
constexpr int kDeadManMs = 200;       // ms a drive command's window lasts from its arrival
constexpr int kWindowOpen = 1;        // a keeper's count while the window it took is open
constexpr int kKeeperHold = 201;      // where a stopped keeper holds its count
constexpr int kReportPause = 3;       // seconds between report cycles
constexpr int kSerialReadSize = 255;  // bytes per serial read
constexpr int kLineCapacity = 255;    // characters of one NMEA line
constexpr int kWatchdogThreshold = 9; // report cycles without a command before connectfail
constexpr int kWatchdogHold = 11;     // where the link watchdog holds its count

// ---- The motors ------------------------------------------------------------

// motors. One row a motor, in the order of boat.h's kMotorPins. Every room
// that goes over the motors walks this table: the keepers, the start and the
// orderly stop, the crash handler, --motors-off, the watchdog's beat, the
// board's roles and the drive command, so a motor added to it is cut on every
// path. Its fixed part is never written; of the rest, each member says who
// writes and who reads it. The crash handler reads only the pins.
struct Motor {
    // Fixed: how it is wired (boat.h, board numbering) and what it is called.
    const MotorPins &pins;
    const char *role;   // in the board's lines about its pins: "left motor"
    const char *side;   // in the drive command's console line: "Left"
    int ahead_mode;     // the drive entry's mode that turns it ahead (link/wire.h)
    int astern_mode;    // and astern
    const char *banner; // what its keeper prints as it starts; nullptr: nothing

    // Last commanded value. Written by drive commands (keeper_drive), read by
    // the console line and the tests; the keeper drives from the order that
    // keeper_drive leaves in its hand-off.
    std::atomic<int> value{0};
    // The keeper's futex word: 0 from a drive command until its keeper takes
    // it, kWindowOpen while that window is open, kKeeperHold once the motor is
    // stopped; zeroed by commands, set by the keeper with an exchange and a
    // compare-and-set from the value just seen, so a command's 0 is never lost.
    std::atomic<int> count{0};
    // Monotonic nanoseconds (link/clock.h now_ns()) by which the window opened
    // by the last drive command must close at the latest; 0: no bound beyond
    // the 200 ms. Stored by keeper_drive BEFORE it resets the count.
    std::atomic<int64_t> until{0};
    // The boat's word (word). The duty the keeper last wrote to the PWM pin,
    // stored by the keeper only when it changes; the direction as set on the
    // pins, stored by set_direction. Read by the word's thread.
    std::atomic<int> applied{0};
    std::atomic<bool> astern{false};
    // Passes of the keeper's loop, counted by the keeper itself, so the
    // watchdog (notify) sees that every keeper still turns: a keeper with a
    // stopped motor still passes at least once a second. Only its change matters.
    std::atomic<unsigned> beat{0};
    // keepers. What the drive commands and the keeper hand each other.
    Keeper keeper{};
    // mqttjson, under its drive lock. What the direction pins hold: 1 ahead,
    // -1 astern, 0 neither (both low at start; a pin command may have set
    // one). A drive command that finds its own direction there turns nothing.
    int on_pins = 0;
};

extern Motor motors[kMotorCount];

// The names the motors' parts go by, bound to the rows (motors.cpp). Pins:
// board numbering, nothing changes them.
constexpr int gLeftPwmPin = kMotorPins[kLeftMotor].pwm;   // PWM output of the left motor (21)
constexpr int gRightPwmPin = kMotorPins[kRightMotor].pwm; // PWM output of the right motor (2)
constexpr int Pin_left1 = kMotorPins[kLeftMotor].dir1;    // left motor direction pin 1 (26)
constexpr int Pin_left2 = kMotorPins[kLeftMotor].dir2;    // left motor direction pin 2 (24)
constexpr int Pin_right1 = kMotorPins[kRightMotor].dir1;  // right motor direction pin 1 (5)
constexpr int Pin_right2 = kMotorPins[kRightMotor].dir2;  // right motor direction pin 2 (7)
extern std::atomic<int> &gLeftPwm;                        // motors[kLeftMotor].value
extern std::atomic<int> &gLeftPwmCount;                   // motors[kLeftMotor].count
extern std::atomic<int64_t> &gLeftPwmUntil;               // motors[kLeftMotor].until
extern std::atomic<unsigned> &gLeftKeeperBeat;            // motors[kLeftMotor].beat
extern std::atomic<int> &gRightPwm;                       // motors[kRightMotor].value
extern std::atomic<int> &gRightPwmCount;                  // motors[kRightMotor].count
extern std::atomic<int64_t> &gRightPwmUntil;              // motors[kRightMotor].until
extern std::atomic<unsigned> &gRightKeeperBeat;           // motors[kRightMotor].beat

// ---- Process-wide variables -------------------------------------------------

// keepers. Keepers run while non-zero. Cleared only by the stop thread (main),
// on a termination signal, and by the crash handler (crash), so that no keeper
// writes a duty after the final 0; read by the keepers and mqtt_Loop.
extern std::atomic<int> keepRunning;

// mqttjson. Start of the process in whole seconds of CLOCK_MONOTONIC, so that a
// wall-clock step cannot open or close the stale-message window. Written by
// main before any thread exists; read by on_message.
extern time_t gStart;

// mqttjson. The one MQTT client. Written by mqtt_Init (before any worker
// thread) and by main under the exclusive client lock after the network loop;
// read by every publish under the shared client lock. Its first connect runs on
// the network thread after the worker threads have started (mqtt_Connect).
extern struct mosquitto *mosq;

// mqttjson. Report suppression: 0 publishes periodic reports, non-zero only
// builds them. Written by on_connect (0), on_message (1 on type 0), mqtt_wirte
// (0 when the watchdog fires); read by mqtt_wirte.
extern std::atomic<int> gmqttindex;

// serial. Report cycles since the last well-formed command. Written by the
// serial thread (+1 a cycle), on_message and the datagram receiver (0), and
// mqtt_wirte (hold at 11).
extern std::atomic<int> gmqttcount;

// mqttjson, under the report lock. The report document while mqtt_wirte builds
// it, and the text of the last report built (owned; replaced by each report,
// copied by the type-5 handler).
extern cJSON *root;
extern char *payload;

// serial. Serial port descriptor, -1 while the port is closed. Opened by
// serial_Init before the worker threads start; after that closed on a hang-up
// and opened again by the serial thread alone, which is its only reader.
extern int fd;

// nmea_input, under the report lock. Position text of the last $GNRMC sentence
// read whole, exactly as the receiver sent it. Written by parse_gnrmc (serial
// thread, from the port or from gpsd), read by mqtt_wirte; the hemisphere
// letters are kept but not reported.
extern char lat[20];
extern char lat_dir;
extern char lon[20];
extern char lon_dir;

// ip, under the report lock. Dotted-decimal IPv4 address of the host, empty
// when none was found. Written by ipaddr at start-up and by ip_refresh before
// each report (serial thread each cycle, network thread for a type-5 command);
// read by mqtt_wirte.
extern char ip_address[INET_ADDRSTRLEN];

// mqttjson. The report lock guards lat, lat_dir, lon, lon_dir, ip_address, root
// and payload (and mqttjson's own note of a report held back while the first
// connect call runs); it is never held across a call into the MQTT library.
// The client lock is held shared by every publish and exclusively by main while
// it retires the client. Neither is taken while the other is held.
extern std::mutex report_lock;
extern std::shared_mutex client_lock;
