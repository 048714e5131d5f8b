// The tools' datagram path (BOAT_COMMAND_UDP with BOAT_COMMAND_KEY_FILE): every
// drive command, hold and release the tool sends on the broker goes to the
// boat as a datagram too (datagram_wire.h), its seq and all, at the same
// cadence; a stop and a hold go three times. A datagram lost costs only
// itself: no retransmission holds the next one back, as a lost segment holds
// back a TCP session's. It hears nothing and says nothing, as the second path
// does: whether a datagram arrived is the boat's to tell by driving, and the
// broker's session is the one a tool reports on. One a process; sends from
// any thread.
#pragma once

#include <string>

// The copies of a stop or a hold: a datagram lost is not sent again, and a
// stop lost leaves the motor running until its window closes.
constexpr int kDatagramStopCopies = 3;

// Opens the socket towards gCommandUdp when the settings give one; true when
// they do not (nothing to do). false with a one-line message in error.
bool datagram_PathStart(std::string &error);

// Seals text with gCommandKey and sends it when it is a drive command, a hold
// or a release (kDatagramStopCopies times a stop or a hold); anything else
// stays on the broker. A drive or a release that the broker's session did not
// take (broker_took false: no connection) is not sent either: the tool then
// stops, and a drive gone out by datagram alone would have no stop after it.
// A stop and a hold always go.
// Never blocks; a datagram the kernel cannot take is lost, as on the way.
void datagram_PathSend(const std::string &text, bool broker_took);

// Closes the socket; nothing to do when none was opened.
void datagram_PathStop();
