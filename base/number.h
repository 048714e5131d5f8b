// Whole numbers read from settings, flags and messages: the whole text in
// decimal, within bounds the caller gives, or nothing at all. strtol and atoi
// take "12abc" as 12, " 12" and "+12" as well, and an overflow as the largest
// value; none of that may turn into a port, a pin or a count.
#pragma once

#include <charconv>
#include <string_view>
#include <system_error>

// The value of text when it is digits alone (a '-' before them for a signed
// type) from min to max, in value; false, value untouched, for anything else:
// an empty text, a sign '+', a space, any other character, a number out of bounds.
template <typename T> bool number_Parse(std::string_view text, T min, T max, T &value) {
    if (text.empty()) {
        return false;
    }
    T parsed{};
    const char *end = text.data() + text.size();
    auto [stop, ec] = std::from_chars(text.data(), end, parsed);
    if (ec != std::errc() || stop != end || parsed < min || parsed > max) {
        return false;
    }
    value = parsed;
    return true;
}
