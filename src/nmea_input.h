// NMEA input: the line assembly that the serial port and gpsd both feed, the
// one field splitter, and the RMC sentence that gives the report its position
// text and the position topic its degrees.
#pragma once

#include <string_view>

// Line assembly: appends bytes to the current NMEA line (255 characters at
// most, restarted at each '$') and parses each line-feed-ended line that
// contains an RMC tag of a talker that gives positions ($GNRMC, $GPRMC, $GLRMC,
// $GARMC, $GBRMC, $GQRMC). The line survives between calls.
void nmea_feed(const char *bytes, long count);

// Forgets the line being assembled (a port that went away, tests, fuzzing).
void nmea_reset_line();

// Splits text at its commas into at most max (1 or more) fields, each a view
// into text; the last one taken runs to the next comma or to the end. Returns
// how many: always at least one, and a comma closes each field but the last of
// text. The fields after those are left as they were.
int nmea_split(std::string_view text, std::string_view *fields, int max);

// Reads the first six fields after "$GNRMC," (or the RMC tag of another
// talker) and, only when all were read and the sentence carries a *hh checksum
// that matches, stores the position under the report lock and hands the
// sentence's fields to the position topic.
void parse_gnrmc(const char *line);
