// The system's text for an error number.
#include "errno_text.h"

#include <cstring>

std::string errno_text(int err) {
    // The GNU strerror_r: it returns the text, in buf or a static string of its own.
    char buf[128];
    return strerror_r(err, buf, sizeof buf);
}
