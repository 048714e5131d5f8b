// Commands as UDP datagrams, beside the broker: what the controller and the
// tools agree on. A datagram is the JSON text of one command exactly as it
// goes on the device topic, followed by the 32 bytes of the HMAC-SHA-256 of
// that text under the boat's key, nothing before, nothing between:
//
//   {"head":{"message_type":3,"ts":..,"seq":..,"src":".."},"body":{...}}<32 bytes of MAC>
//
// at most kDatagramMax bytes in all, so that it fits a WireGuard tunnel's MTU
// unfragmented. The MAC says that whoever sent it holds the key; the order
// rules (head.seq, head.ts) say it is no copy, replay or late arrival, which
// is why the controller refuses a datagram without them.
//
// The settings, with the same variables in the controller and the tools, as
// BOAT_COMMAND_PATHS: BOAT_COMMAND_UDP (the controller listens there, the
// tools send there: the boat's tunnel address) and BOAT_COMMAND_KEY_FILE.
#pragma once

#include "settings_table.h"

#include <cstddef>
#include <string>
#include <sys/socket.h>

// The HMAC-SHA-256 after the text.
constexpr size_t kDatagramMacBytes = 32;
// A whole datagram at most: a command is about 150 bytes, and 1024 stays below
// a WireGuard tunnel's 1420-byte MTU with any IP header.
constexpr size_t kDatagramMax = 1024;
// The key: at least as long as the hash, as RFC 2104 asks; a file longer than
// the most is no key.
constexpr size_t kCommandKeyMin = 32;
constexpr size_t kCommandKeyMax = 4096;

// A numeric address and port, as BOAT_COMMAND_UDP gives it.
struct UdpAddress {
    struct sockaddr_storage addr {};
    socklen_t length = 0; // 0: none given
    std::string text;     // "10.8.0.2:4711", "[fd00::2]:4711": for messages
};

// Each written while a program reads its settings; read-only after.
// BOAT_COMMAND_UDP: for the controller the address it listens on, for the
// tools the boat's to send to; length 0: the datagram path is off.
extern UdpAddress gCommandUdp;
// The contents of BOAT_COMMAND_KEY_FILE (one trailing line end stripped);
// empty: none. Never printed.
extern std::string gCommandKey;

// Their rows, with help in the program's own words.
SettingRow datagram_AddressRow(const char *help);
SettingRow datagram_KeyRow(const char *help);

// Puts both back to their defaults: off, no key.
void datagram_Defaults();

// The two as a whole once all are read: an address needs a key and a key an
// address. false with a one-line message in error.
bool datagram_Resolve(std::string &error);

// "ADDRESS:PORT" with a numeric IPv4 address, or "[IPv6]:PORT", the port from
// 1 to 65535; false with a one-line message naming name in error.
bool datagram_ParseAddress(const std::string &name, const std::string &value, UdpAddress &out,
                           std::string &error);

// text followed by its MAC under key: the datagram to send. Empty when the
// result would be longer than kDatagramMax.
std::string datagram_Seal(const std::string &key, const std::string &text);

// What a received datagram is.
enum class DatagramCheck {
    good,     // the MAC is the text's under the key
    short_,   // too short to hold a text and a MAC: no MAC at all
    too_long, // longer than kDatagramMax
    wrong,    // a MAC, not the text's under this key
};

// Checks the datagram of length bytes; when good, its first length -
// kDatagramMacBytes bytes are the command's text. The MACs are compared in
// constant time, so the time taken says nothing of how much of one was right.
DatagramCheck datagram_Verify(const std::string &key, const unsigned char *data, size_t length);
