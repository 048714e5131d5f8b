// Certificates for TLS to a test broker, made by openssl in a directory of
// their own for each test.
#pragma once

#include "harness.h"

#include <string>

constexpr const char *kOpenssl = "/usr/bin/openssl";

// Certificates in dir: two CAs (ca, other-ca), a server certificate for
// 127.0.0.1 and localhost (server), one for another host (elsewhere), and a
// client certificate (client) whose key is also kept encrypted
// (client-encrypted.key) with the password in client.pw. Each as NAME.crt and
// NAME.key.
struct Certificates {
    TempDir dir;
    std::string error;

    std::string file(const std::string &name) const { return dir.file(name); }

    // Makes them all; false with the reason in error.
    bool make();

  private:
    bool make_ca(const std::string &name);
    bool make_signed(const std::string &name, const std::string &subject,
                     const std::string &extensions);
};
