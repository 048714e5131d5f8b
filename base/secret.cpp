// Files holding one secret.
#include "secret.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Reads f to its end or soon after max bytes, then strips one line end.
SecretRead read_stream(FILE *f, size_t max, std::string &text, int &err) {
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

} // namespace

SecretRead secret_Read(const std::string &path, size_t max, std::string &text, int &err) {
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr) {
        err = errno;
        return SecretRead::cannot_open;
    }
    return read_stream(f, max, text, err);
}

SecretRead secret_ReadPrivate(const std::string &path, size_t max, std::string &text, int &err,
                              unsigned &mode) {
    // Not blocking: a FIFO would otherwise hold the open until a writer came.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        err = errno;
        return SecretRead::cannot_open;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        err = errno;
        close(fd);
        return SecretRead::cannot_read;
    }
    mode = static_cast<unsigned>(st.st_mode) & 07777U;
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return SecretRead::not_regular;
    }
    if ((st.st_mode & (S_IRWXG | S_IRWXO) & ~(S_IXGRP | S_IXOTH)) != 0) {
        close(fd);
        return SecretRead::too_open;
    }
    FILE *f = fdopen(fd, "r");
    if (f == nullptr) {
        err = errno;
        close(fd);
        return SecretRead::cannot_read;
    }
    return read_stream(f, max, text, err);
}
