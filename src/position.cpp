// The position topic: the last RMC sentence read, as signed decimal degrees.
#include "position.h"

#include "mqttjson.h"
#include "nmea.h"
#include "number.h"
#include "settings.h"

#include <cJSON.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

struct Fix {
    bool known;
    double latitude;
    int lat_decimals;
    double longitude;
    int lon_decimals;
    bool valid;    // status A
    char time[40]; // ISO 8601 UTC, empty when the sentence lacks time or date
    bool has_speed;
    double speed_knots;
    bool has_course;
    double course_deg;
    double read_at; // monotonic seconds
};

// Written by the serial thread's parser, read by its publish; the lock keeps
// a test or a later reader from seeing half a position.
std::mutex fix_lock;
Fix last;

// A field as text for the number parsers, cut to the 23 characters that any
// number of a receiver fits in.
constexpr size_t kFieldText = 24;
void field_text(std::string_view field, char (&out)[kFieldText]) {
    // copy, not memcpy: a field the sentence lacks has no data at all.
    size_t n = field.copy(out, kFieldText - 1);
    out[n] = '\0';
}

bool all_digits(const char *p, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (p[i] < '0' || p[i] > '9') {
            return false;
        }
    }
    return true;
}

// NMEA "dddmm.mmmm" and its hemisphere letter as signed degrees; decimals is
// what keeps the receiver's resolution (two more than its minutes carry). The
// field is held to a receiver's own digits first: the converter takes whatever
// strtod takes ("1e3", " 4807"), and a sentence carries none of that.
bool angle(const char *text, char hemisphere, bool longitude, double &degrees, int &decimals) {
    const char *dot = strchr(text, '.');
    size_t whole = dot != nullptr ? static_cast<size_t>(dot - text) : strlen(text);
    size_t fraction = dot != nullptr ? strlen(dot + 1) : 0;
    size_t most = longitude ? 5 : 4;
    if (whole < 3 || whole > most || !all_digits(text, whole) ||
        (dot != nullptr && !all_digits(dot + 1, fraction))) {
        return false;
    }
    char positive = longitude ? 'E' : 'N';
    char negative = longitude ? 'W' : 'S';
    if (hemisphere != positive && hemisphere != negative) {
        return false;
    }
    double value = 0;
    if (!nmea_Degrees(text, longitude ? 180 : 90, value)) {
        return false;
    }
    degrees = value * (hemisphere == negative ? -1 : 1);
    decimals = static_cast<int>(fraction) + 2;
    decimals = decimals < 6 ? 6 : decimals > 12 ? 12 : decimals;
    return true;
}

// The two digits at text, from min to max. Unsigned, so that "-0" is no number.
bool two_digits(const char *text, unsigned min, unsigned max, unsigned &value) {
    return number_Parse(std::string_view(text, 2), min, max, value);
}

// "hhmmss[.ss]" and "ddmmyy" as "20yy-mm-ddThh:mm:ss[.ss]Z".
void iso_time(const char *time_text, const char *date, char *out, size_t size) {
    out[0] = '\0';
    unsigned hh = 0;
    unsigned mi = 0;
    unsigned ss = 0; // 60 for a leap second
    unsigned dd = 0;
    unsigned mo = 0;
    unsigned yy = 0;
    if (strlen(time_text) < 6 || strlen(date) != 6 || !two_digits(time_text, 0, 23, hh) ||
        !two_digits(time_text + 2, 0, 59, mi) || !two_digits(time_text + 4, 0, 60, ss) ||
        !two_digits(date, 1, 31, dd) || !two_digits(date + 2, 1, 12, mo) ||
        !two_digits(date + 4, 0, 99, yy)) {
        return;
    }
    const char *fraction = time_text + 6;
    if (strlen(fraction) > 10 ||
        (*fraction != '\0' &&
         (*fraction != '.' || !all_digits(fraction + 1, strlen(fraction + 1))))) {
        return;
    }
    // Two digits of year: GPS time begins in 1980.
    unsigned year = yy < 80 ? 2000 + yy : 1900 + yy;
    snprintf(out, size, "%04u-%02u-%02uT%02u:%02u:%02u%.10sZ", year, mo, dd, hh, mi, ss, fraction);
}

// A speed or a course as a receiver writes it: digits with or without a
// fraction, no sign, no exponent (strtod alone takes "-5", "1e3", "nan" and
// " 7"). A checksummed sentence can still carry a value that means nothing, a
// speed below 0 or a course of 400: below 0 or above `most` it is left out,
// as an angle that is no angle is. A field too long for the text is no value
// either, rather than the different number its first digits make.
bool measure(std::string_view field, double most, double &value) {
    char text[kFieldText];
    if (field.size() >= kFieldText) {
        return false;
    }
    field_text(field, text);
    const char *dot = strchr(text, '.');
    size_t whole = dot != nullptr ? static_cast<size_t>(dot - text) : strlen(text);
    size_t fraction = dot != nullptr ? strlen(dot + 1) : 0;
    if (whole + fraction == 0 || !all_digits(text, whole) ||
        (dot != nullptr && !all_digits(dot + 1, fraction))) {
        return false;
    }
    double v = strtod(text, nullptr);
    if (!std::isfinite(v) || v < 0 || v > most) {
        return false;
    }
    value = v;
    return true;
}

void add_fixed(cJSON *doc, const char *name, double value, int decimals) {
    char text[40];
    snprintf(text, sizeof text, "%.*f", decimals, value);
    cJSON_AddRawToObject(doc, name, text);
}

} // namespace

void position_Note(const std::string_view *sentence) {
    char fields[kRmcFields][kFieldText];
    for (int i = 0; i < kRmcFields; i++) {
        field_text(sentence[i], fields[i]);
    }
    Fix fix = {};
    if (!angle(fields[3], fields[4][0], false, fix.latitude, fix.lat_decimals) ||
        fields[4][1] != '\0' ||
        !angle(fields[5], fields[6][0], true, fix.longitude, fix.lon_decimals) ||
        fields[6][1] != '\0') {
        return;
    }
    fix.known = true;
    fix.valid = strcmp(fields[2], "A") == 0;
    iso_time(fields[1], fields[9], fix.time, sizeof fix.time);
    fix.has_speed = measure(sentence[7], HUGE_VAL, fix.speed_knots);
    // Receivers write north as 0 or as 360: both are the same course.
    fix.has_course = measure(sentence[8], 360, fix.course_deg);
    fix.read_at = monotonic_now();
    std::lock_guard lock(fix_lock);
    last = fix;
}

char *position_Json(double now) {
    Fix fix;
    {
        std::lock_guard lock(fix_lock);
        fix = last;
    }
    if (!fix.known) {
        return nullptr;
    }
    cJSON *doc = cJSON_CreateObject();
    if (doc == nullptr) {
        return nullptr;
    }
    add_fixed(doc, "latitude", fix.latitude, fix.lat_decimals);
    add_fixed(doc, "longitude", fix.longitude, fix.lon_decimals);
    cJSON_AddBoolToObject(doc, "fix", fix.valid);
    if (fix.time[0] != '\0') {
        cJSON_AddStringToObject(doc, "time", fix.time);
    }
    if (fix.has_speed) {
        cJSON_AddNumberToObject(doc, "speed_knots", fix.speed_knots);
    }
    if (fix.has_course) {
        cJSON_AddNumberToObject(doc, "course_deg", fix.course_deg);
    }
    double age = now - fix.read_at;
    add_fixed(doc, "age_s", age > 0 ? age : 0, 1);
    char *text = cJSON_PrintUnformatted(doc);
    cJSON_Delete(doc);
    return text;
}

void position_Publish() {
    if (gPositionTopic.empty()) {
        return;
    }
    char *text = position_Json(monotonic_now());
    if (text == nullptr) {
        return;
    }
    // Retained: a map that subscribes later still finds the boat. One refused
    // before the first connect has returned goes out with the next cycle.
    mqtt_Publish(gPositionTopic.c_str(), text, 0, true);
    cJSON_free(text);
}

void position_Reset() {
    std::lock_guard lock(fix_lock);
    last = Fix{};
}
