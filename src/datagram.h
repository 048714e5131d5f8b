// The datagram path (BOAT_COMMAND_UDP, BOAT_COMMAND_KEY_FILE): drive commands
// (stops among them), holds and releases as UDP datagrams beside the broker's
// (datagram_wire.h says how one is made). A TCP session holds every later
// command back behind a lost segment until it is sent again; a datagram lost
// costs only itself.
//
// A datagram is taken only with the MAC of its text under the boat's key and
// with head.seq and head.ts, and then goes where the broker's commands go
// (mqtt_Command, kPathDatagram): the stale window after start, the helm (the
// hold, the lease, the order rules) and the drive lock, so that its copy over
// the broker, a replay or a late arrival drives nothing, and a held boat
// stays held. Every other datagram is dropped and counted, each kind said in
// one line a minute at most, with its count.
//
// Off by default. Listens on its own thread, which blocks in recvfrom.
#pragma once

// At start, before the worker threads: the socket bound to gCommandUdp, and
// one line saying so on standard output. false when the path is off, and
// when the address cannot be taken (one line on standard error: the broker's
// commands are still taken). An address that is no address of this host yet,
// as a tunnel's before it is up, is taken all the same (IP_FREEBIND) and said.
bool datagram_Open();

// The receiver's thread (crash_StartThread): takes datagrams until the process ends.
void *datagram_Receive(void *);
