// NMEA input: line assembly, the field splitter and the RMC sentence.
#include "nmea_input.h"

#include "console.h"
#include "device.h"
#include "position.h"

#include <cstdio>
#include <cstring>

char lat[20];
char lat_dir;
char lon[20];
char lon_dir;

namespace {

// The NMEA line being assembled. Only the serial thread touches it; it
// survives between reads and cycles so that split sentences are joined.
char line[kLineCapacity + 1];
int line_length;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// True when the sentence carries a "*hh" that matches the XOR of what stands
// between its '$' and the '*'. Without one nothing vouches for the fields: a
// line cut short, or broken off at a NUL byte, has lost its checksum.
bool checksum_matches(const char *sentence) {
    const char *star = strchr(sentence, '*');
    if (star == nullptr) {
        return false;
    }
    unsigned sum = 0;
    for (const char *p = sentence + 1; p < star; p++) {
        sum ^= static_cast<unsigned char>(*p);
    }
    int high = hex_digit(star[1]);
    int low = high < 0 ? -1 : hex_digit(star[2]);
    return low >= 0 && static_cast<unsigned>(high * 16 + low) == sum;
}

// The talkers whose RMC carries the position: GPS-only, GLONASS, Galileo,
// BeiDou and QZSS receivers, and multi-constellation ones (GN).
constexpr const char *kRmcTags[] = {"$GNRMC", "$GPRMC", "$GLRMC", "$GARMC", "$GBRMC", "$GQRMC"};

bool contains_rmc(const char *text) {
    for (const char *tag : kRmcTags) {
        if (strstr(text, tag) != nullptr) {
            return true;
        }
    }
    return false;
}

// What the report takes from an RMC sentence, each as the receiver sent it.
struct Rmc {
    std::string_view time;
    char status;
    std::string_view lat;
    char lat_dir;
    std::string_view lon;
    char lon_dir;
};

// The sentence's fields as the scan walks them: the next one to read, of count.
struct Scan {
    const std::string_view *field;
    int count;
    int at;
};

// A field of 1..max characters, closed by a comma.
bool text_field(Scan &scan, size_t max, std::string_view &out) {
    std::string_view f = scan.field[scan.at];
    if (f.empty() || f.size() > max || scan.at + 1 >= scan.count) {
        return false;
    }
    out = f;
    scan.at++;
    return true;
}

// A letter field is read as one character, whatever it is: an empty one gives
// the comma that closes it as its letter, and that comma must then be followed
// by another, the field after it empty too. With closed false (the last field
// read) nothing after the letter is looked at.
bool letter_field(Scan &scan, bool closed, char &out) {
    std::string_view f = scan.field[scan.at];
    if (!f.empty()) {
        if (closed && (f.size() != 1 || scan.at + 1 >= scan.count)) {
            return false;
        }
        out = f[0];
        scan.at++;
        return true;
    }
    if (scan.at + 1 >= scan.count) {
        return false; // the line ends here: no character at all
    }
    out = ',';
    if (!closed) {
        scan.at++;
        return true;
    }
    if (!scan.field[scan.at + 1].empty() || scan.at + 2 >= scan.count) {
        return false;
    }
    scan.at += 2;
    return true;
}

// $GNRMC,hhmmss.ss,A,ddmm.mmmm,N,dddmm.mmmm,E,... : the tag of a talker of
// positions, then time, status, latitude and its letter, longitude and its
// letter; nothing after that letter is looked at.
bool scan_rmc(const std::string_view *field, int count, Rmc &rmc) {
    bool tagged = false;
    for (const char *tag : kRmcTags) {
        tagged = tagged || field[0] == tag;
    }
    if (!tagged || count < 2) {
        return false;
    }
    Scan scan{field, count, 1};
    return text_field(scan, 10, rmc.time) && letter_field(scan, true, rmc.status) &&
           text_field(scan, sizeof lat - 1, rmc.lat) && letter_field(scan, true, rmc.lat_dir) &&
           text_field(scan, sizeof lon - 1, rmc.lon) && letter_field(scan, false, rmc.lon_dir);
}

// Copies a field into a terminated array of size bytes that it fits.
void copy_field(std::string_view field, char *out, size_t size) {
    size_t n = field.copy(out, size - 1);
    out[n] = '\0';
}

} // namespace

void nmea_reset_line() {
    line_length = 0;
    line[0] = '\0';
}

void nmea_feed(const char *bytes, long count) {
    for (long i = 0; i < count; i++) {
        char c = bytes[i];
        if (c == '$') {
            line_length = 0;
        }
        if (line_length < kLineCapacity) {
            line[line_length++] = c;
            line[line_length] = '\0';
        }
        // Tested on the byte read, so a full line still gets its line feed's test.
        if (c == '\n' && contains_rmc(line)) {
            parse_gnrmc(line);
        }
    }
}

int nmea_split(std::string_view text, std::string_view *fields, int max) {
    // One pass over the characters: the fields are a few bytes each, shorter
    // than what a call to memchr per field costs.
    int n = 0;
    size_t from = 0;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != ',') {
            continue;
        }
        fields[n++] = text.substr(from, i - from);
        from = i + 1;
        if (n == max) {
            return n;
        }
    }
    fields[n++] = text.substr(from);
    return n;
}

void parse_gnrmc(const char *sentence) {
    std::string_view text(sentence);
    std::string_view field[kRmcFields];
    int count = nmea_split(text, field, kRmcFields);
    Rmc rmc{};
    // A sentence damaged on the line is no position at all.
    if (!scan_rmc(field, count, rmc) || !checksum_matches(sentence)) {
        console_Info("Failed to parse GNRMC sentence.\n");
        return;
    }
    char time_text[11] = {};
    char new_lat[sizeof lat] = {};
    char new_lon[sizeof lon] = {};
    copy_field(rmc.time, time_text, sizeof time_text);
    copy_field(rmc.lat, new_lat, sizeof new_lat);
    copy_field(rmc.lon, new_lon, sizeof new_lon);
    // Stored together: a sentence that failed half-way has stored nothing, so
    // no latitude from one fix stands beside another's longitude.
    {
        std::lock_guard lock(report_lock);
        memcpy(lat, new_lat, sizeof lat);
        lat_dir = rmc.lat_dir;
        memcpy(lon, new_lon, sizeof lon);
        lon_dir = rmc.lon_dir;
    }
    // The position topic reads the same fields up to the checksum (or the line
    // end): the part of each that stands before it, and nothing after.
    const char *body_end = sentence + strcspn(sentence, "*\r\n");
    for (int i = 0; i < count; i++) {
        const char *start = field[i].data();
        size_t before = start < body_end ? static_cast<size_t>(body_end - start) : 0;
        field[i] = field[i].substr(0, before);
    }
    position_Note(field);
    if (rmc.status == 'A') {
        console_Info("Time (UTC): %s\n", time_text);
        console_Info("Latitude: %s\n", new_lat);
        console_Info("Longitude: %s\n", new_lon);
    } else {
        console_Info("GNRMC data is invalid (status: %c)\n", rmc.status);
    }
}
