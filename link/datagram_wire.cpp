// Commands as UDP datagrams: the framing, the MAC and the two settings.
#include "datagram_wire.h"

#include "errno_text.h"
#include "number.h"
#include "secret.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

UdpAddress gCommandUdp;
std::string gCommandKey;

namespace {

// The HMAC-SHA-256 of length bytes at data under key, into mac.
bool mac_of(const std::string &key, const unsigned char *data, size_t length,
            unsigned char (&mac)[kDatagramMacBytes]) {
    unsigned int out = 0;
    const unsigned char *made =
        HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data, length, mac, &out);
    return made != nullptr && out == kDatagramMacBytes;
}

bool store_address(const std::string &name, const std::string &value, std::string &error) {
    // Empty, as a defaults file leaves it: off.
    if (value.empty()) {
        gCommandUdp = UdpAddress{};
        return true;
    }
    return datagram_ParseAddress(name, value, gCommandUdp, error);
}

bool store_key_file(const std::string &name, const std::string &value, std::string &error) {
    std::string key;
    int err = 0;
    unsigned mode = 0;
    const std::string fix = "; make one with: (umask 077; openssl rand -hex 32 > " + value + ")";
    switch (secret_ReadPrivate(value, kCommandKeyMax, key, err, mode)) {
    case SecretRead::ok:
        break;
    case SecretRead::cannot_open:
    case SecretRead::cannot_read:
        error = name + ": cannot read " + value + ": " + errno_text(err) +
                (err == ENOENT ? fix
                 : err == EACCES
                     ? "; it must be readable by the user this runs as (a service: its credential)"
                     : "");
        return false;
    case SecretRead::not_regular:
        error = name + ": " + value + " is not a regular file" + fix;
        return false;
    case SecretRead::too_open: {
        // Whoever can read the key can drive the boat.
        char octal[8];
        snprintf(octal, sizeof octal, "%04o", mode);
        error = name + ": " + value + " may be read or written by other users (mode " + octal +
                "): chmod 600 " + value;
        return false;
    }
    }
    if (key.size() < kCommandKeyMin) {
        error = name + ": " + value + " holds " + std::to_string(key.size()) +
                " bytes, less than the " + std::to_string(kCommandKeyMin) + " of a key" + fix;
        return false;
    }
    if (key.size() > kCommandKeyMax) {
        error = name + ": " + value + " holds more than " + std::to_string(kCommandKeyMax) +
                " bytes: no key" + fix;
        return false;
    }
    gCommandKey = key;
    return true;
}

} // namespace

SettingRow datagram_AddressRow(const char *help) {
    return {"BOAT_COMMAND_UDP", "--command-udp", "ADDRESS:PORT", help, store_address};
}

SettingRow datagram_KeyRow(const char *help) {
    return {"BOAT_COMMAND_KEY_FILE", "--command-key-file", "FILE", help, store_key_file};
}

void datagram_Defaults() {
    gCommandUdp = UdpAddress{};
    gCommandKey.clear();
}

bool datagram_Resolve(std::string &error) {
    if (gCommandUdp.length != 0 && gCommandKey.empty()) {
        error = "BOAT_COMMAND_UDP: the datagrams need the boat's key (BOAT_COMMAND_KEY_FILE)";
        return false;
    }
    if (gCommandUdp.length == 0 && !gCommandKey.empty()) {
        error = "BOAT_COMMAND_KEY_FILE: a key needs the boat's datagram address (BOAT_COMMAND_UDP)";
        return false;
    }
    return true;
}

bool datagram_ParseAddress(const std::string &name, const std::string &value, UdpAddress &out,
                           std::string &error) {
    std::string host;
    std::string port_text;
    size_t colon = std::string::npos;
    bool v6 = !value.empty() && value[0] == '[';
    if (v6) {
        size_t close = value.find(']');
        if (close != std::string::npos && close + 1 < value.size() && value[close + 1] == ':') {
            host = value.substr(1, close - 1);
            colon = close + 1;
        }
    } else {
        colon = value.rfind(':');
        if (colon != std::string::npos && value.find(':') == colon) {
            host = value.substr(0, colon);
        } else {
            colon = std::string::npos;
        }
    }
    long port = 0;
    if (colon != std::string::npos) {
        port_text = value.substr(colon + 1);
    }
    UdpAddress parsed;
    bool ok = colon != std::string::npos && port_text.size() <= 5 &&
              number_Parse(port_text, 1L, 65535L, port);
    if (ok && v6) {
        auto *a = reinterpret_cast<struct sockaddr_in6 *>(&parsed.addr);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        ok = inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) == 1;
        parsed.length = sizeof *a;
    } else if (ok) {
        auto *a = reinterpret_cast<struct sockaddr_in *>(&parsed.addr);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        ok = inet_pton(AF_INET, host.c_str(), &a->sin_addr) == 1;
        parsed.length = sizeof *a;
    }
    if (!ok) {
        error = name + ": '" + value +
                "' is not ADDRESS:PORT with a numeric address ([ADDRESS]:PORT for IPv6) and a "
                "port from 1 to 65535";
        return false;
    }
    parsed.text = value;
    out = parsed;
    return true;
}

std::string datagram_Seal(const std::string &key, const std::string &text) {
    unsigned char mac[kDatagramMacBytes];
    if (text.size() + kDatagramMacBytes > kDatagramMax ||
        !mac_of(key, reinterpret_cast<const unsigned char *>(text.data()), text.size(), mac)) {
        return "";
    }
    std::string out = text;
    out.append(reinterpret_cast<const char *>(mac), sizeof mac);
    return out;
}

DatagramCheck datagram_Verify(const std::string &key, const unsigned char *data, size_t length) {
    if (length > kDatagramMax) {
        return DatagramCheck::too_long;
    }
    if (length <= kDatagramMacBytes) {
        return DatagramCheck::short_;
    }
    size_t text_length = length - kDatagramMacBytes;
    unsigned char mac[kDatagramMacBytes];
    if (!mac_of(key, data, text_length, mac)) {
        return DatagramCheck::wrong;
    }
    return CRYPTO_memcmp(mac, data + text_length, kDatagramMacBytes) == 0 ? DatagramCheck::good
                                                                          : DatagramCheck::wrong;
}
