// gpsd as the GNSS source: its JSON protocol, asked for the receiver's own
// NMEA sentences, which then go through the same line assembly and parser as
// those of the serial port.
#pragma once

// Prints where gpsd is looked for and opens the first connection; the
// connection is completed and re-made by gpsd_drain. Returns 0.
int gpsd_Init();

// One cycle's input from gpsd: connects when there is no connection (again
// after gpsd went away), reads everything waiting and feeds each NMEA line to
// nmea_feed. Never blocks. Returns the bytes taken.
long gpsd_drain();
