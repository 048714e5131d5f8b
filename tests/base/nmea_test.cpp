// NMEA angles as degrees: the minutes after the whole degrees, the limit of a
// latitude or a longitude, and the texts that are no angle.
#include "nmea.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char *text;
    double limit;
    bool ok;
    double degrees; // when ok
};

TEST(NmeaDegrees, MinutesAfterTheWholeDegreesWithinTheLimit) {
    const Case cases[] = {
        {"4717.11399", 90, true, 47 + 17.11399 / 60},
        {"00833.91590", 180, true, 8 + 33.91590 / 60}, // leading zeros of a longitude
        {"0000.0000", 90, true, 0},
        {"4807", 90, true, 48 + 7.0 / 60},  // no fraction
        {"4807.", 90, true, 48 + 7.0 / 60}, // an empty one
        {"8959.9999", 90, true, 89 + 59.9999 / 60},
        {"9000.0000", 90, true, 90}, // the pole itself
        {"9000.0001", 90, false, 0}, // past it
        {"18000.0000", 180, true, 180},
        {"18000.0001", 180, false, 0},
        {"9100.0000", 180, true, 91}, // a longitude's limit, not a latitude's
        {"4760.0000", 90, false, 0},  // sixty minutes are the next degree
        {"4759.99999", 90, true, 47 + 59.99999 / 60},
        {"", 90, false, 0},
        {"-4807.0000", 90, false, 0}, // the hemisphere is a letter, not a sign
        {"4807.0000N", 90, false, 0},
        {"48 07", 90, false, 0},
        {"nan", 90, false, 0},
        {"inf", 180, false, 0},
        {"1e400", 180, false, 0}, // strtod's HUGE_VAL
        {"1e3", 90, true, 10},    // what strtod takes, taken
    };
    for (const Case &c : cases) {
        double degrees = -7;
        EXPECT_EQ(nmea_Degrees(c.text, c.limit, degrees), c.ok) << "'" << c.text << "'";
        EXPECT_DOUBLE_EQ(degrees, c.ok ? c.degrees : -7) << "'" << c.text << "'";
    }
    double degrees = -7;
    EXPECT_FALSE(nmea_Degrees(nullptr, 90, degrees));
    EXPECT_EQ(degrees, -7);
}

} // namespace
