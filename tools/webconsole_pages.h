// boat-console's page side: the pages connected over a WebSocket, what they are
// shown (the broker link, the last report, status and position, the track,
// who drives) and what they ask for, in a small JSON protocol of its own.
//
// Driving: the page sends its wish (left, right) at least every 100 ms while
// the operator holds a control. The drive command goes out every 100 ms only
// while the driver's last wish is under 250 ms old, so a page that freezes,
// loses its network or closes stops being obeyed within 250 ms, and the
// controller's 200 ms dead-man stops the motors after that. One connection
// drives at a time; the others see the boat and are told "someone else is driving".
// Any page may stop the boat: one stop command goes out, and a page that was
// holding a control then must let go before its wishes count again. No wish is
// taken while the broker is away.
//
// Everything here runs on the service thread.
#pragma once

#include <cstddef>
#include <string>

struct lws;
struct lws_context;

// The texts the page shows as they are.
constexpr const char *kSomeoneElseDriving = "someone else is driving";
constexpr const char *kNoBroker = "no broker";
constexpr const char *kLetGoFirst = "stopped: let go and press again";
constexpr const char *kHandedOff = "the boat is handed to ";     // and the name
constexpr const char *kHeldBy = "the boat is held: STOPPED by "; // and who, and what to do
constexpr const char *kDrivenBy = "the boat takes the drive commands of "; // and the sender

// The page's messages are a few dozen bytes; a longer one closes its connection.
constexpr size_t kPageMessageMax = 4096;

// The drive timer runs on the service of context.
void webconsole_PagesStart(struct lws_context *context);

// A page's WebSocket is open: it is greeted, and shown the boat unless it must log in.
void webconsole_PageOpened(struct lws *wsi);

// Whether a page's messages are still taken: not once it is told to close.
bool webconsole_PageListens(struct lws *wsi);

// A fragment of a page's message; the whole message is carried out with the
// last one. false when the message is longer than kPageMessageMax.
bool webconsole_PageTake(struct lws *wsi, const char *in, size_t len, bool last);

// The next text for a page's socket, and whether more wait after it; false: none.
bool webconsole_PageNext(struct lws *wsi, std::string &text, bool &more);

// A page's connection has closed; a driver that leaves stops the boat.
void webconsole_PageClosed(struct lws *wsi);

// Shows the pages what the broker side has heard since the last call.
void webconsole_PagesHeard();

// Stops the boat if a page was driving it.
void webconsole_PagesStop();

// Forgets every page and everything heard.
void webconsole_PagesFinish();
