// The stored GNSS position, receiver sentences and captured console output,
// for the serial tests.
#pragma once

#include "device.h"
#include "support/support.h"
#include "nmea.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <ostream>
#include <string>

struct Position {
    std::string lat;
    char lat_dir = 0;
    std::string lon;
    char lon_dir = 0;
    bool operator==(const Position &) const = default;
};

inline void PrintTo(const Position &p, std::ostream *out) {
    *out << "{" << p.lat << " '" << p.lat_dir << "' " << p.lon << " '" << p.lon_dir << "'}";
}

// A position no receiver sends, so that "unchanged" can be seen.
inline const Position kPrevious{"PREVIOUS-LAT", 'p', "PREVIOUS-LON", 'q'};

// Puts p into lat, lat_dir, lon and lon_dir, as the parser would.
inline void store(const Position &p) {
    std::lock_guard lock(report_lock);
    snprintf(lat, sizeof lat, "%s", p.lat.c_str());
    lat_dir = p.lat_dir;
    snprintf(lon, sizeof lon, "%s", p.lon.c_str());
    lon_dir = p.lon_dir;
}

inline Position stored() {
    std::lock_guard lock(report_lock);
    return {lat, lat_dir, lon, lon_dir};
}

// "$<body>*hh\r\n" with the checksum a receiver would send.
inline std::string sentence(const std::string &body) {
    return nmea_sentence(body);
}

// How often needle stands in text, not overlapping.
inline size_t count_of(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size())) {
        n++;
    }
    return n;
}
