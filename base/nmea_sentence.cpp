// NMEA sentences with their checksum, as a receiver sends them (nmea.h).
#include "nmea.h"

#include <cstdio>

unsigned nmea_checksum(std::string_view body) {
    unsigned sum = 0;
    for (char c : body) {
        sum ^= static_cast<unsigned char>(c);
    }
    return sum;
}

std::string nmea_sentence(std::string_view body) {
    char tail[8];
    // The sum stays within one byte, so two digits always suffice and the tail fills 6 of its 8
    // bytes, terminator included.
    snprintf(tail, sizeof tail, "*%02X\r\n", nmea_checksum(body));
    std::string s = "$";
    s.append(body);
    s.append(tail);
    return s;
}

std::string nmea_check(std::string_view line) {
    size_t star = line.rfind('*');
    // Seven characters is the shortest line, with a body of one; the last '*' must stand exactly
    // five from the end.
    if (line.size() < 7 || line[0] != '$' || star == std::string_view::npos ||
        star + 5 != line.size() || line.substr(star + 3) != "\r\n") {
        return "malformed";
    }
    char want[3];
    snprintf(want, sizeof want, "%02X", nmea_checksum(line.substr(1, star - 1)));
    // Compared as text, so lower-case digits count as a mismatch.
    return line.substr(star + 1, 2) == want ? "" : "checksum, want " + std::string(want);
}
