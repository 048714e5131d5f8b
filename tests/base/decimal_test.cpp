// The signal-safe decimal writer, against the C library's own text of each value.
#include "decimal.h"

#include <climits>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>

namespace {

TEST(DecimalPut, WritesWhatPrintfWritesAndNoMore) {
    const long long values[] = {0, 7, -7, 10, -10, 1234567890123LL, LLONG_MAX, LLONG_MIN};
    for (long long v : values) {
        char expected[32];
        snprintf(expected, sizeof expected, "%lld", v);
        char buf[32];
        std::string(sizeof buf, '#').copy(buf, sizeof buf);
        char *end = decimal_Put(buf, v);
        EXPECT_EQ(std::string(buf, end), expected);
        EXPECT_EQ(*end, '#') << v << ": nothing written past the end";
    }
}

} // namespace
