// boat-console's login. See webconsole_login.h.
#include "webconsole_login.h"

#include "clock.h"
#include "webconsole_settings.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <libwebsockets.h>
#include <map>
#include <string>

namespace {

constexpr int64_t kSecondNs = 1000000000;
// The wait after the n-th wrong guess in a row is 2^(n-1) s, up to this.
constexpr int kWaitMaxS = 60;
// An address quiet this long starts again from the shortest wait.
constexpr int64_t kForgetNs = kSecondNs * 15 * 60;
// Addresses remembered at most; past it the quiet ones are forgotten first.
constexpr size_t kAddressesMax = 4096;

struct Guesses {
    int wrong = 0;        // wrong guesses in a row
    int64_t lastNs = 0;   // CLOCK_MONOTONIC of the last wrong or early guess
    int64_t nextNs = 0;   // no guess is looked at before this
    int64_t loggedNs = 0; // the last log line for this address
    long unlogged = 0;    // failed logins since that line
    bool logged = false;
};

std::map<std::string, Guesses> gGuesses;

// The guesses looked at in the last second, from anywhere: CLOCK_MONOTONIC of each.
int64_t gChecks[kLoginChecksPerSecond];
int gNextCheck; // the oldest of them, replaced by the next

// Compares in time that depends on the lengths only, not on where they differ.
bool same_secret(const std::string &given, const std::string &secret) {
    volatile unsigned char diff = given.size() == secret.size() ? 0 : 1;
    for (size_t i = 0; i < given.size(); i++) {
        unsigned char s =
            secret.empty() ? 0 : static_cast<unsigned char>(secret[i % secret.size()]);
        diff = diff | (static_cast<unsigned char>(given[i]) ^ s);
    }
    return diff == 0;
}

std::string peer(struct lws *wsi) {
    char address[128] = "";
    if (lws_get_peer_simple(wsi, address, sizeof address) == nullptr) {
        return "?";
    }
    return address;
}

void forget_quiet(int64_t now) {
    if (gGuesses.size() < kAddressesMax) {
        return;
    }
    for (auto it = gGuesses.begin(); it != gGuesses.end();) {
        it = now - it->second.lastNs > kForgetNs || now >= it->second.nextNs ? gGuesses.erase(it)
                                                                             : std::next(it);
    }
    if (gGuesses.size() >= kAddressesMax) {
        gGuesses.erase(gGuesses.begin());
    }
}

// One line a second at most per address, however fast it guesses.
void log_failure(const std::string &address, Guesses &g, int64_t now) {
    g.unlogged++;
    if (g.logged && now - g.loggedNs < kSecondNs) {
        return;
    }
    lwsl_warn("boat-console: %ld failed login%s from %s; the next try in %d s\n", g.unlogged,
              g.unlogged == 1 ? "" : "s", address.c_str(),
              static_cast<int>((g.nextNs - now + kSecondNs - 1) / kSecondNs));
    g.unlogged = 0;
    g.loggedNs = now;
    g.logged = true;
}

} // namespace

void webconsole_LoginDeadline(struct lws *wsi) {
    if (!gWebConsolePassword.empty()) {
        lws_set_timeout(wsi, PENDING_TIMEOUT_USER_REASON_BASE, kLoginDeadlineS);
    }
}

LoginVerdict webconsole_Login(struct lws *wsi, const cJSON *password, int &waitS) {
    waitS = 0;
    if (gWebConsolePassword.empty()) {
        return LoginVerdict::ok;
    }
    const int64_t now = now_ns();
    const std::string address = peer(wsi);
    forget_quiet(now);
    Guesses &g = gGuesses[address];
    if (now - g.lastNs > kForgetNs) {
        g.wrong = 0;
    }
    if (now < g.nextNs) {
        waitS = static_cast<int>((g.nextNs - now + kSecondNs - 1) / kSecondNs);
        g.lastNs = now;
        log_failure(address, g, now);
        return LoginVerdict::wait;
    }
    // Ten a second from everywhere: the eleventh waits, whoever sends it.
    if (gChecks[gNextCheck] != 0 && now - gChecks[gNextCheck] < kSecondNs) {
        waitS = 1;
        return LoginVerdict::busy;
    }
    gChecks[gNextCheck] = now;
    gNextCheck = (gNextCheck + 1) % kLoginChecksPerSecond;
    if (cJSON_IsString(password) && same_secret(password->valuestring, gWebConsolePassword)) {
        gGuesses.erase(address);
        lws_set_timeout(wsi, NO_PENDING_TIMEOUT, 0);
        return LoginVerdict::ok;
    }
    g.wrong++;
    g.lastNs = now;
    g.nextNs = now + static_cast<int64_t>(g.wrong > 6 ? kWaitMaxS
                                                      : std::min(1 << (g.wrong - 1), kWaitMaxS)) *
                         kSecondNs;
    log_failure(address, g, now);
    return LoginVerdict::wrong;
}

void webconsole_LoginFinish() {
    gGuesses.clear();
    for (int64_t &at : gChecks) {
        at = 0;
    }
    gNextCheck = 0;
}
