// Writer and reader of the simulated board's trace line (trace.h).
#include "trace.h"

#include "decimal.h"

#include <charconv>
#include <utility>

namespace {

// The line is put together by hand: snprintf is not safe in a signal handler.
char *put_text(char *at, const char *text) {
    while (*text != '\0') {
        *at++ = *text++;
    }
    return at;
}

bool parse_int(std::string_view text, int64_t &out) {
    if (text.empty()) {
        return false;
    }
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

} // namespace

size_t trace_format(char *line, int64_t ns, int pin, const char *kind, long long value,
                    const char *text) {
    // 20 + 5 + 11 + 1 + 5 + 1 + 20 + 1 characters at most.
    char *at = decimal_Put(line, ns);
    at = put_text(at, " pin=");
    at = decimal_Put(at, pin);
    *at++ = ' ';
    at = put_text(at, kind);
    *at++ = '=';
    at = text != nullptr ? put_text(at, text) : decimal_Put(at, value);
    *at++ = '\n';
    return static_cast<size_t>(at - line);
}

bool parse_trace_line(std::string_view line, TraceLine &out) {
    size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) {
        return false;
    }
    size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
        return false;
    }
    std::string_view ns = line.substr(0, sp1);
    std::string_view pin = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view what = line.substr(sp2 + 1);
    if (!pin.starts_with("pin=")) {
        return false;
    }
    size_t eq = what.find('=');
    if (eq == std::string_view::npos) {
        return false;
    }
    TraceLine t;
    int64_t pin_number = 0;
    if (!parse_int(ns, t.ns) || !parse_int(pin.substr(4), pin_number) || pin_number < 0 ||
        pin_number > 1000000) {
        return false;
    }
    t.pin = static_cast<int>(pin_number);
    t.kind = what.substr(0, eq);
    t.text = what.substr(eq + 1);
    if (t.kind == "mode") {
        if (t.text == "input") {
            t.value = 0;
        } else if (t.text == "output") {
            t.value = 1;
        } else if (t.text == "pwm") {
            t.value = 2;
        } else {
            return false;
        }
    } else if (t.kind == "level" || t.kind == "pwm" || t.kind == "clock" || t.kind == "range") {
        if (!parse_int(t.text, t.value)) {
            return false;
        }
    } else {
        return false;
    }
    out = std::move(t);
    return true;
}
