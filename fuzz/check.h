// Invariant checks shared by the fuzz targets.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace fuzz {

// A copy of stderr taken before libFuzzer's -close_fd_mask drops it, so the
// reason for an abort is still printed beside libFuzzer's own report.
inline int report_fd = 2;

inline void keep_report_fd() {
    int copy = dup(2);
    if (copy >= 0) {
        report_fd = copy;
    }
}

[[noreturn]] inline void fail(const char *what) {
    static const char prefix[] = "invariant violated: ";
    if (write(report_fd, prefix, sizeof prefix - 1) < 0 ||
        write(report_fd, what, strlen(what)) < 0 || write(report_fd, "\n", 1) < 0) {
        // Nothing else to tell it with; the abort still ends the run.
    }
    abort();
}

inline void check(bool ok, const char *what) {
    if (!ok) {
        fail(what);
    }
}

} // namespace fuzz
