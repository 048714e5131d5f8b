// The captures of tests/data, and harness failures as test failures.
#include "support/support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

std::string read_nmea(std::string_view name) {
    std::string path = BOAT_TEST_DATA_DIR "/nmea/";
    path += name;
    std::optional<std::string> text = read_text_file(path);
    if (!text) {
        ADD_FAILURE() << "cannot read " << path << ": " << strerror(errno);
        return {};
    }
    return *text;
}
