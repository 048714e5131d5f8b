// The GNSS byte stream: line assembly (nmea_feed) in reads of a size the
// first byte picks, then the same bytes to the RMC parser as one line.
//
// After each: lat and lon are terminated within their arrays and hold no
// comma, and the stored position only changes for input that holds the RMC tag
// of a talker of positions ("$GNRMC,", "$GPRMC,", ...), and then to text that
// stands in that input as a field.
#include "check.h"
#include "device.h"
#include "nmea_input.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// Not a field any receiver sends, and no comma: a change shows.
constexpr char kLatSentinel[] = "lat-sentinel";
constexpr char kLonSentinel[] = "lon-sentinel";

using fuzz::check;
using fuzz::fail;

void set_sentinels() {
    std::lock_guard lock(report_lock);
    memcpy(lat, kLatSentinel, sizeof kLatSentinel);
    memcpy(lon, kLonSentinel, sizeof kLonSentinel);
}

// "field," or a field at the very end stands somewhere in the input.
bool stands_as_field(std::string_view input, const char *field, bool comma_after) {
    std::string needle = field;
    if (comma_after) {
        needle += ',';
    }
    return input.find(needle) != std::string_view::npos;
}

void check_position(std::string_view input) {
    std::lock_guard lock(report_lock);
    check(memchr(lat, '\0', sizeof lat) != nullptr, "lat not terminated within its array");
    check(memchr(lon, '\0', sizeof lon) != nullptr, "lon not terminated within its array");
    check(strchr(lat, ',') == nullptr, "lat holds a comma");
    check(strchr(lon, ',') == nullptr, "lon holds a comma");
    bool lat_changed = strcmp(lat, kLatSentinel) != 0;
    bool lon_changed = strcmp(lon, kLonSentinel) != 0;
    if (!lat_changed && !lon_changed) {
        return;
    }
    bool tagged = false;
    for (const char *tag : {"$GNRMC,", "$GPRMC,", "$GLRMC,", "$GARMC,", "$GBRMC,", "$GQRMC,"}) {
        tagged = tagged || input.find(tag) != std::string_view::npos;
    }
    check(tagged, "position changed without an RMC tag");
    // A stored position is a whole sentence's: both fields come from the input, neither is
    // empty. (A half that looks unchanged must then be the sentinel spelled in the input.)
    check(lat[0] != '\0' && lon[0] != '\0', "empty position field stored");
    check(stands_as_field(input, lat, true), "lat is not a field of the input");
    check(stands_as_field(input, lon, true), "lon is not a field of the input");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::keep_report_fd();
    // The parser prints for every sentence; at fuzzing speed that is all the time spent.
    if (freopen("/dev/null", "w", stdout) == nullptr) {
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    // 1..255 bytes a read, as the port hands them over.
    long read_size = 1 + data[0] % 255;
    std::string_view input(reinterpret_cast<const char *>(data + 1), size - 1);

    set_sentinels();
    nmea_reset_line();
    for (size_t at = 0; at < input.size(); at += static_cast<size_t>(read_size)) {
        std::string_view piece = input.substr(at, static_cast<size_t>(read_size));
        // Terminated after the last byte, as the receive loop leaves its buffer.
        std::string buf(piece);
        nmea_feed(buf.c_str(), static_cast<long>(piece.size()));
    }
    check_position(input);

    set_sentinels();
    std::string line(input);
    parse_gnrmc(line.c_str());
    check_position(input);
    return 0;
}
