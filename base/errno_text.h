// The system's text for an error number, as every program says it after a
// failed call: "cannot open X: No such file or directory".
#pragma once

#include <string>

// strerror's text for err, safe on any thread (strerror's buffer is shared).
// Not async-signal-safe: it allocates.
std::string errno_text(int err);
