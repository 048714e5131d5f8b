// The messages on the device topic: the commands the tools send and the
// controller carries out, and the status report the controller sends and the
// tools show.
//
//   {"head":{"message_type":3,"ts":1766650000123,"seq":1766649990001,"src":"operator-812"},
//    "body":{"p_ctrl_req":{"data":[{"mode":1,"val":40},...]}}}
//   {"body":{"data":[{"ip":"192.0.2.7","ID":"marvoskelta/02","N":"4717.11399","E":"00833.91590"}]}}
#pragma once

#include "settings_table.h"

#include <cstddef>
#include <string>

// head.message_type of a command.
enum MessageType {
    kMessageSilence = 0, // stop the periodic reports
    kMessageDrive = 3,   // body.p_ctrl_req.data: {"mode", "val"} entries
    kMessagePins = 4,    // body.p_ctrl_req.data: {"pin", "val"} entries
    kMessageReport = 5,  // send a status report now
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
// "seq", one more with every command of this process, starting at the wall
// clock's milliseconds when the first is built, so that a sender that starts
// again under the same identifier still counts up from where it was; "src",
// gClientId. A command without them is still a command.
constexpr const char *kHeadTs = "ts";
constexpr const char *kHeadSeq = "seq";
constexpr const char *kHeadSrc = "src";

// A command without entries: {"head":{"message_type":T,...},"body":{}}.
std::string wire_Command(MessageType type);

// One drive message for both motors; a negative value drives that motor astern.
std::string wire_Drive(int left, int right);

// A pin command driving pin low (0) or high (1).
std::string wire_Pin(int pin, int level);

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
