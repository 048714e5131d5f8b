// Files holding one secret.
#include "secret.h"

#include <cerrno>
#include <cstdio>

SecretRead secret_Read(const std::string &path, size_t max, std::string &text, int &err) {
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr) {
        err = errno;
        return SecretRead::cannot_open;
    }
    text.clear();
    char buf[512];
    size_t n;
    // Bounded: a field of max bytes still fits with its CR LF, and one byte shows more.
    while (text.size() <= max + 2 && (n = fread(buf, 1, sizeof buf, f)) > 0) {
        text.append(buf, n);
    }
    bool failed = ferror(f) != 0;
    err = errno;
    fclose(f);
    if (failed) {
        return SecretRead::cannot_read;
    }
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) {
        text.resize(text.size() - 2);
    } else if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return SecretRead::ok;
}
