// boat-console's login: a page that must log in has a few seconds to do it,
// one guess a connection, and an address that guesses wrong waits longer
// after each wrong guess before its next one is looked at; over all
// addresses, ten guesses a second are looked at. Failed logins are logged,
// one line a second at most for each address.
//
// Everything here runs on the service thread.
#pragma once

#include <cJSON.h>

struct lws;

// How long a page has from its WebSocket's opening to its login.
constexpr int kLoginDeadlineS = 5;

enum class LoginVerdict {
    ok,
    wrong,
    wait, // the address guessed wrong too recently: the guess was not looked at
    busy, // kLoginChecksPerSecond were looked at in the last second, from anywhere
};

// Guesses looked at in a second, over all addresses: many addresses (a
// network's, or loopback's 16 million) must not add up to many guesses.
constexpr int kLoginChecksPerSecond = 10;

// Sets the login deadline on a page that must log in.
void webconsole_LoginDeadline(struct lws *wsi);

// A page's guess (the login message's "password", any JSON). Without a
// password every login is ok. On ok the deadline is lifted; on wait, waitS is
// how many seconds until the address may guess again; on busy, 1.
LoginVerdict webconsole_Login(struct lws *wsi, const cJSON *password, int &waitS);

// Forgets every address's wrong guesses.
void webconsole_LoginFinish();
