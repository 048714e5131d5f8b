// NMEA 0183 sentences as a receiver sends them, for the tests, the benchmark
// and boat-sim. The controller checks checksums with its own code
// (src/nmea_input.cpp), so that a fault there is not hidden by the same fault here.
#pragma once

#include <string>
#include <string_view>

// XOR of the bytes between '$' and '*': body is what stands between them.
unsigned nmea_checksum(std::string_view body);

// "$<body>*hh\r\n", hh the checksum in upper-case hex.
//   "GNRMC,083559.00,A,4717.11437,N,00833.91522,E,0.004,77.52,091202,,,A" becomes
//   "$GNRMC,083559.00,A,4717.11437,N,00833.91522,E,0.004,77.52,091202,,,A*49\r\n"
std::string nmea_sentence(std::string_view body);

// "" when line is a well-formed sentence: '$', body, '*', two hex digits, CRLF;
// otherwise "malformed" or "checksum, want hh".
std::string nmea_check(std::string_view line);
