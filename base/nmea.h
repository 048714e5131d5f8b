// The NMEA 0183 text every floor reads or writes.
//
// Angles: "ddmm.mmmm" (latitudes) and "dddmm.mmmm" (longitudes), whole
// degrees and then minutes, as the controller's position topic and the web
// console's track both read them (nmea.cpp).
//
// Sentences as a receiver sends them, for the tests, the benchmark and
// boat-sim (nmea_sentence.cpp, apart, so that the controller links none of
// it). The controller checks checksums with its own code
// (src/nmea_input.cpp), so that a fault there is not hidden by the same fault here.
#pragma once

#include <string>
#include <string_view>

// The degrees text stands for, from 0 to limit, in out; false, out untouched,
// for an empty text, anything strtod does not take in full, a value below zero
// or not finite, minutes of 60 or more, or more degrees than limit. Without a
// hemisphere letter the value is north or east; a caller that has the letter
// turns the sign.
bool nmea_Degrees(const char *text, double limit, double &out);

// XOR of the bytes between '$' and '*': body is what stands between them.
unsigned nmea_checksum(std::string_view body);

// "$<body>*hh\r\n", hh the checksum in upper-case hex.
//   "GNRMC,083559.00,A,4717.11437,N,00833.91522,E,0.004,77.52,091202,,,A" becomes
//   "$GNRMC,083559.00,A,4717.11437,N,00833.91522,E,0.004,77.52,091202,,,A*49\r\n"
std::string nmea_sentence(std::string_view body);

// "" when line is a well-formed sentence: '$', body, '*', two hex digits, CRLF;
// otherwise "malformed" or "checksum, want hh".
std::string nmea_check(std::string_view line);
