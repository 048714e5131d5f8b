// The tests' layer on top of the harness (harness/harness.h): what only a
// test needs, the tools' paths and the captured receivers of tests/data, with
// harness failures turned into test failures.
#pragma once

#include "harness.h"

#include <string>
#include <string_view>

// The tools when they are built ("" otherwise).
#ifdef BOAT_SIM_PATH
constexpr const char *kSimPath = BOAT_SIM_PATH;
#else
constexpr const char *kSimPath = "";
#endif
#ifdef BOAT_OPERATOR_PATH
constexpr const char *kOperatorPath = BOAT_OPERATOR_PATH;
#else
constexpr const char *kOperatorPath = "";
#endif

// Contents of BOAT_TEST_DATA_DIR/nmea/<name>; empty, with a test failure added, when unreadable.
std::string read_nmea(std::string_view name);
