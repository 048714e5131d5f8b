// The trace line is written by the board and read by the tests, boat-sim and
// the benchmark: what the writer puts down the one parser must read back, and
// anything else must be refused rather than half read.
#include "trace.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

struct Written {
    const char *name;
    int64_t ns;
    int pin;
    const char *kind;
    long long value;
    const char *text; // nullptr: the value is a number
    const char *line;
    int64_t parsed; // the value the parser gives back
};

const Written written[] = {
    {"Duty", 12345678901, 21, "pwm", 900, nullptr, "12345678901 pin=21 pwm=900\n", 900},
    {"Zero", 0, 0, "level", 0, nullptr, "0 pin=0 level=0\n", 0},
    {"ModeName", 7, 26, "mode", 0, "output", "7 pin=26 mode=output\n", 1},
    {"PwmMode", 7, 2, "mode", 0, "pwm", "7 pin=2 mode=pwm\n", 2},
    {"InputMode", 7, 2, "mode", 0, "input", "7 pin=2 mode=input\n", 0},
    {"Negative", 1, 63, "pwm", -5, nullptr, "1 pin=63 pwm=-5\n", -5},
    {"Smallest", INT64_MAX, 5, "range", LLONG_MIN, nullptr,
     "9223372036854775807 pin=5 range=-9223372036854775808\n", LLONG_MIN},
};

struct TraceWritten : ::testing::TestWithParam<Written> {};

TEST_P(TraceWritten, IsTheLineAndReadsBack) {
    const Written &w = GetParam();
    char line[kTraceLineMax];
    size_t length = trace_format(line, w.ns, w.pin, w.kind, w.value, w.text);
    ASSERT_EQ(std::string(line, length), w.line);

    TraceLine t;
    ASSERT_TRUE(parse_trace_line(std::string_view(line, length - 1), t));
    EXPECT_EQ(t.ns, w.ns);
    EXPECT_EQ(t.pin, w.pin);
    EXPECT_EQ(t.kind, w.kind);
    EXPECT_EQ(t.value, w.parsed);
    std::string expected(w.line);
    EXPECT_EQ(t.text, expected.substr(expected.rfind('=') + 1, length - 2 - expected.rfind('=')));
}

INSTANTIATE_TEST_SUITE_P(Trace, TraceWritten, ::testing::ValuesIn(written),
                         [](const auto &info) { return std::string(info.param.name); });

struct Refused {
    const char *name;
    const char *line;
};

const Refused refused[] = {
    {"Empty", ""},
    {"Garbage", "garbage"},
    {"NoPin", "10 21 pwm=900"},
    {"NegativePin", "10 pin=-1 pwm=900"},
    {"UnknownKind", "10 pin=21 speed=900"},
    {"UnknownMode", "10 pin=21 mode=fast"},
    {"NotANumber", "10 pin=21 pwm=9x"},
    {"NoValue", "10 pin=21 pwm="},
    {"NoTime", " pin=21 pwm=900"},
    {"TrailingField", "10 pin=21 pwm=900 extra"},
    {"LineEndKept", "10 pin=21 pwm=900\n"},
};

struct TraceRefused : ::testing::TestWithParam<Refused> {};

TEST_P(TraceRefused, IsNotATraceLine) {
    TraceLine t;
    t.pin = 99;
    EXPECT_FALSE(parse_trace_line(GetParam().line, t));
    EXPECT_EQ(t.pin, 99) << "a refused line leaves the output alone";
}

INSTANTIATE_TEST_SUITE_P(Trace, TraceRefused, ::testing::ValuesIn(refused),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
