// The messages on the device topic: the commands the tools send and the
// controller carries out, and the status report the controller sends and the
// tools show.
//
//   {"head":{"message_type":3,"ts":1766650000123,"seq":1766649990001,"src":"operator-812"},
//    "body":{"p_ctrl_req":{"data":[{"mode":1,"val":40},...]}}}
//   {"body":{"data":[{"ip":"192.0.2.7","ID":"marvoskelta/02","N":"4717.11399","E":"00833.91590"}]}}
//
// And beside it, on the motors topic, the boat's own word on what its motors
// do, who holds it and who drives it:
//
//   {"left":{"duty":450,"dir":"ahead"},"right":{"duty":0,"dir":"astern"},
//    "held":false,"held_by":null,"driver":"operator-812","ts":1766650000123}
#pragma once

#include "boat.h"
#include "settings_table.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// head.message_type of a command.
enum MessageType {
    kMessageSilence = 0, // stop the periodic reports
    kMessageDrive = 3,   // body.p_ctrl_req.data: {"mode", "val"} entries
    kMessagePins = 4,    // body.p_ctrl_req.data: {"pin", "val"} entries
    kMessageReport = 5,  // send a status report now
    kMessageHold = 6,    // both motors to 0 at once, and held there whatever drive comes
    kMessageRelease = 7, // the hold ends; the motors obey drive commands again
};

// The mode of a drive entry: each motor ahead, then each astern.
enum DriveMode {
    kModeLeftAhead = 1,
    kModeRightAhead = 2,
    kModeLeftAstern = 3,
    kModeRightAstern = 4,
};

// Every command built here carries in its head when it was sent and by whom,
// so that the controller can tell a late, replayed or duplicated copy from a
// fresh one: "ts", whole milliseconds of CLOCK_REALTIME (the Unix epoch, UTC);
// "seq", one more with every command of this process and never less than the
// wall clock's milliseconds, so that it advances with time and a sender that
// starts again under the same identifier still counts up from where it was;
// "src", gClientId. A command without them is still a command.
constexpr const char *kHeadTs = "ts";
constexpr const char *kHeadSeq = "seq";
constexpr const char *kHeadSrc = "src";

// A command without entries: {"head":{"message_type":T,...},"body":{}}.
std::string wire_Command(MessageType type);

// One drive message for both motors; a negative value drives that motor astern.
std::string wire_Drive(int left, int right);

// A pin command driving pin low (0) or high (1).
std::string wire_Pin(int pin, int level);

// The hold and its release: {"head":{"message_type":6,...},"body":{}} and 7.
std::string wire_Hold();
std::string wire_Release();

// Whether text is a drive command as wire_Drive builds it (the second path carries those alone).
bool wire_IsDrive(const std::string &text);

// BOAT_COMMAND_PATHS: 1, or 2 for a second broker session that carries every
// drive command once more (its own client identifier, the second broker where
// there is one), so that a loss or a stall on one path does not cut the motor.
// The controller and the tools read it; default 1.
extern int gCommandPaths;
// Its settings row, in a program's own words (nullptr: the common ones).
SettingRow wire_PathsRow(const char *help = nullptr);
// The second session's client identifier: id + "/2".
std::string wire_SecondId(const std::string &id);

// A status report's members, "" for one that is missing or no string.
struct Report {
    std::string ip;
    std::string id;
    std::string north;
    std::string east;
    bool connectfail; // the member is there, whatever it holds
};

// Whether text is a status report, its first data entry an object with a
// string "ID"; the commands that come back on the same topic have no
// body.data. Fills report when it is one.
bool wire_ReadReport(const char *text, size_t length, Report &report);

// ---- The boat's word ---------------------------------------------------------

// One motor as the boat has it: the duty as written to the board (0 to
// kPwmRange) and the direction as set on its pins.
struct MotorWord {
    int duty = 0;
    bool astern = false; // "dir": "astern", else "ahead"
};

// The names of the motors' members, in the order of boat.h's kMotorPins.
inline constexpr const char *kWordMotorNames[] = {"left", "right"};
static_assert(sizeof kWordMotorNames / sizeof kWordMotorNames[0] == kMotorCount,
              "every motor has its member in the word");

// The boat's word, published by the controller on the motors topic. A sender
// without "src" is the anonymous one, "" here; nobody is std::nullopt (null).
struct BoatWord {
    MotorWord motors[kMotorCount];
    bool held = false;
    std::optional<std::string> held_by; // who held it; nullopt: started held, or not held
    std::optional<std::string> driver;  // whose drive commands the boat takes; nullopt: nobody's
    int64_t ts_ms = 0;                  // the boat's wall clock (Unix epoch, UTC) when it spoke
};

// The word as the controller publishes it, members in the order above.
std::string wire_Word(const BoatWord &word);

// Whether text (length bytes) is a word of the boat: an object with every
// member above, each of its type (a duty a whole number from 0 to kPwmRange,
// "dir" "ahead" or "astern", "ts" a whole number); members it does not know are
// ignored. Fills word when it is one, and leaves it as it was when not.
bool wire_ReadWord(const char *text, size_t length, BoatWord &word);
