// The tests' layer on top of the harness (harness/harness.h): what only a
// test needs, the tools' paths and the captured receivers of tests/data, with
// harness failures turned into test failures.
#pragma once

#include "harness.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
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

// ---- Commands ------------------------------------------------------------------

// A command's text without the head's "ts", "seq" and "src", for comparing
// what a tool sent with the command it stands for; text as it is when it has no head.
std::string without_stamp(const std::string &text);

// The head's "ts", "seq" and "src"; nothing when one is missing or of another type.
struct Stamp {
    int64_t ts;
    int64_t seq;
    std::string src;
};
std::optional<Stamp> stamp_of(const std::string &text);

// ---- Settings ------------------------------------------------------------------

// The defaults of a program's rows as its --print-settings prints them (JSON),
// as an environment: every row that has a default, at it; none for a password.
// Empty, with a test failure added, when the text is not the rows.
Env printed_defaults(const std::string &rows);

// How each variable of env is set now, for restore_env to put back.
Env saved_env(const Env &env);
void restore_env(const Env &saved);

// ---- What the code under test prints -------------------------------------------

// What fn prints on standard output; printf is buffered, so both sides are flushed.
template <typename Fn> std::string printed(Fn fn) {
    fflush(stdout);
    testing::internal::CaptureStdout();
    fn();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

struct Console {
    std::string out;
    std::string err;
};

// What fn prints on standard output and on standard error.
template <typename Fn> Console printed_both(Fn fn) {
    fflush(stdout);
    fflush(stderr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    fn();
    fflush(stdout);
    fflush(stderr);
    Console c;
    c.out = testing::internal::GetCapturedStdout();
    c.err = testing::internal::GetCapturedStderr();
    return c;
}
