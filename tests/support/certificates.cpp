// Certificates for TLS to a test broker.
#include "support/certificates.h"

#include <vector>

namespace {

// Runs the openssl program step by step to leave a test's keys and certificates as files in dir.
// make() writes the CAs first, because make_signed() signs with ca.crt and ca.key, and it encrypts
// the client's key last, once client.key exists. The steps are chained with &&, so the first one
// to fail ends the run, and run_openssl() puts a failed command's own words into error.
bool run_openssl(const std::vector<std::string> &args, std::string &error) {
    Process p;
    if (!p.start({.program = kOpenssl, .args = args, .mode = ProcessOptions::Mode::pipes})) {
        error = p.error();
        return false;
    }
    ExitStatus st = p.wait_exit(Millis(30000));
    if (st != ExitStatus::exited(0)) {
        error = "openssl " + args[0] + " " + describe(st) + ": " + p.error_output();
        return false;
    }
    return true;
}

} // namespace

bool Certificates::make_ca(const std::string &name) {
    // With -x509, req signs the certificate with its own key instead of writing a request; -nodes
    // leaves the key unencrypted, so signing with it later asks for no password.
    return run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", file(name + ".key"), "-out", file(name + ".crt"),
                        "-subj", "/CN=" + name, "-days", "2"},
                       error);
}

bool Certificates::make_signed(const std::string &name, const std::string &subject,
                               const std::string &extensions) {
    std::string ext = file(name + ".ext");
    // The order matters: the extensions file and the request must exist before the CA signs.
    // -CAcreateserial makes the CA's serial file when there is none yet.
    return write_text_file(ext, extensions) &&
           run_openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", file(name + ".key"), "-out", file(name + ".csr"),
                        "-subj", subject},
                       error) &&
           run_openssl({"x509", "-req", "-in", file(name + ".csr"), "-CA", file("ca.crt"), "-CAkey",
                        file("ca.key"), "-CAcreateserial", "-out", file(name + ".crt"), "-days",
                        "2", "-extfile", ext},
                       error);
}

bool Certificates::make() {
    // other-ca signs nothing here, so a client that trusts only it has to reject the server
    // certificate.
    return !dir.path().empty() && make_ca("ca") && make_ca("other-ca") &&
           make_signed("server", "/CN=boat test broker",
                       "subjectAltName=DNS:localhost,IP:127.0.0.1\n") &&
           make_signed("elsewhere", "/CN=broker.example.org",
                       "subjectAltName=DNS:broker.example.org\n") &&
           make_signed("client", "/CN=boat-07", "extendedKeyUsage=clientAuth\n") &&
           write_text_file(file("client.pw"), "key-secret\n") &&
           run_openssl({"pkey", "-in", file("client.key"), "-aes256", "-passout", "pass:key-secret",
                        "-out", file("client-encrypted.key")},
                       error);
}
