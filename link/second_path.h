// The tools' second command path (BOAT_COMMAND_PATHS=2): a broker session of
// its own that carries every drive command once more, seq and all, so that a
// segment lost or stalled on one connection holds back only that one's copy;
// the controller drops whichever copy comes second. It runs on a thread of its
// own (link_Run) that connects from the broker list's second entry where
// there is one and reconnects by itself. It hears nothing and says nothing:
// its failures are no failure of a command, the first session is the one that
// counts. One a process, started and stopped by one thread.
#pragma once

#include <string>

// Makes the session's client (identifier wire_SecondId(gClientId)) and starts
// its thread. false when there can be no client: errno says why, unless
// tls_refused (tls_Setup has said why on standard error).
bool second_Start(bool &tls_refused);

// Sends text on the device topic once more when it is a drive command
// (wire_IsDrive) and the session is up; from any thread while it runs.
void second_Publish(const std::string &text);

// No more attempts; from any thread and from a signal handler.
void second_Halt();

// Ends the session after what is queued has gone out before its DISCONNECT,
// and waits for its thread. true when that thread is inside the library's
// connect, which cannot be cut short: it is left to end by itself (it sent
// nothing, so nothing is lost), and a process that ends now loses nothing
// either; a later second_Stop or second_Start waits for it (at most the connect
// bound), so that settings changed after that are no longer read by it.
// Nothing more to do when no session was started.
bool second_Stop();
