// NMEA angles as decimal degrees.
#include "nmea.h"

#include <cmath>
#include <cstdlib>

bool nmea_Degrees(const char *text, double limit, double &out) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    char *end = nullptr;
    double v = strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(v) || v < 0) {
        return false;
    }
    // 4717.11437 splits into 47 degrees and 17.11437 minutes, about 47.28524 degrees.
    double degrees = std::floor(v / 100);
    double minutes = v - degrees * 100;
    if (minutes >= 60) {
        return false;
    }
    double value = degrees + minutes / 60;
    // Checked with the minutes included: under a limit of 90, 9000 passes and 9000.01 does not.
    if (value > limit) {
        return false;
    }
    out = value;
    return true;
}
