// getopt_long loops that take an option by its whole name only.
#include "options.h"

#include <gtest/gtest.h>

namespace {

// "version" and "verbose" share "ver", so getopt_long finds --ver ambiguous but would complete
// --vers to --version and --fo to --for; the all-zero entry ends the table.
const struct option kOptions[] = {
    {"version", no_argument, nullptr, 1},
    {"verbose", no_argument, nullptr, 2},
    {"for", required_argument, nullptr, 3},
    {nullptr, 0, nullptr, 0},
};

TEST(OptionsWhole, NoPrefixNoClusterNoStranger) {
    const struct {
        const char *arg;
        bool whole;
    } cases[] = {
        {"--version", true},   {"--verbose", true}, {"--for", true},   {"--for=3", true},
        {"--version=1", true}, // getopt_long then refuses the value itself
        {"-h", true},          {"-v", true},        {"--ver", false},  {"--vers", false},
        {"--fo=3", false},     {"--", false},       {"-", false},      {"-vh", false},
        {"-x", false},         {"-h=1", false},     {"---for", false}, {"for", false},
        {"", false},           {"--forx", false},
    };
    // "hv" lists the short letters: -h and -v pass alone, -vh is refused as a cluster and -x as
    // unlisted.
    for (const auto &c : cases) {
        EXPECT_EQ(options_Whole(c.arg, kOptions, "hv"), c.whole) << "'" << c.arg << "'";
    }
    // The name ends at the first '=', so a value may hold another.
    EXPECT_EQ(options_Name("--for=3=4"), "--for");
    EXPECT_EQ(options_Name("--for"), "--for");
}

} // namespace
