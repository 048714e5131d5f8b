// The bounded whole-number parser: what strtol would take but a setting must not.
#include "number.h"

#include <climits>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>

namespace {

struct Case {
    const char *text;
    bool ok;
    long value; // when ok
};

TEST(NumberParse, TakesTheWholeTextWithinBoundsAndNothingElse) {
    const Case cases[] = {
        {"1", true, 1},      {"65535", true, 65535},
        {"0", false, 0},     // below the bound
        {"65536", false, 0}, // above it
        {"00080", true, 80}, // leading zeros are still decimal, not octal
        {"0x50", false, 0},  // no other base
        {"", false, 0},      {" 80", false, 0},
        {"80 ", false, 0},   {"+80", false, 0},
        {"-1", false, 0},                                           // a sign, and below the bound
        {"80abc", false, 0},                                        // strtol's 80
        {"8.0", false, 0},   {"99999999999999999999999", false, 0}, // strtol's LONG_MAX
    };
    for (const Case &c : cases) {
        long value = -7;
        EXPECT_EQ(number_Parse<long>(c.text, 1, 65535, value), c.ok) << "'" << c.text << "'";
        EXPECT_EQ(value, c.ok ? c.value : -7) << "'" << c.text << "': untouched when refused";
    }
}

TEST(NumberParse, SignedBoundsTakeAMinusAndTheTypesLimits) {
    int value = 0;
    EXPECT_TRUE(number_Parse<int>("-40", -100, 100, value));
    EXPECT_EQ(value, -40);
    EXPECT_FALSE(number_Parse<int>("-101", -100, 100, value));
    EXPECT_FALSE(number_Parse<int>("--4", -100, 100, value));
    EXPECT_FALSE(number_Parse<int>("-", -100, 100, value));
    EXPECT_EQ(value, -40);
    EXPECT_TRUE(number_Parse<int>("2147483647", INT_MIN, INT_MAX, value));
    EXPECT_EQ(value, INT_MAX);
    EXPECT_FALSE(number_Parse<int>("2147483648", INT_MIN, INT_MAX, value)); // overflow, not INT_MAX
    uint64_t big = 0;
    EXPECT_TRUE(number_Parse<uint64_t>("18446744073709551615", 0, UINT64_MAX, big));
    EXPECT_EQ(big, UINT64_MAX);
    EXPECT_FALSE(number_Parse<uint64_t>("-1", 0, UINT64_MAX, big)); // no wrap-around
}

} // namespace
