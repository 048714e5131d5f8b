// boat-console's HTTP and WebSocket front. See webconsole.h for the threads.
#include "webconsole.h"

#include "clock.h"
#include "webconsole_broker.h"
#include "webconsole_login.h"

#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <ifaddrs.h>
#include <libwebsockets.h>
#include <net/if.h>
#include <netinet/in.h>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The connections open now, counted from their accept to their end, with
// the address each comes from, and the refusals past the most allowed.
struct Connections {
    std::map<struct lws *, std::string> open;
    bool countNext = false;  // the connection just accepted is the next one made
    std::string nextAddress; // and comes from there
    long refused = 0;        // connections refused since the last log line
    long refusedHere = 0;    // of them, because their address had kPerAddressMax open
    int64_t refusedLoggedNs = 0;
    bool refusedLogged = false;
};

// The console's front: the libwebsockets context and what the page is reached
// by. Written by webconsole_Start before the service runs, then the service
// thread's; stopping from any thread and from a signal handler.
struct Front {
    struct lws_context *context = nullptr;
    struct lws_vhost *vhost = nullptr;
    std::atomic<bool> stopping{false};
    // What the page is reached by: its scheme, the port listened on and the
    // names (addresses, localhost) that are this machine's own.
    std::string scheme;
    int listenPort = 0;
    std::vector<std::string> ownNames;
    Connections connections;
};

// The one front, in the context's user data for libwebsockets' callback and
// here for the entry points and a signal handler.
Front gFront;

// One address may hold this many at once: an attacker re-opening sockets
// from one machine leaves room for the operator's.
constexpr size_t kPerAddressMax = 8;

constexpr int64_t kSecondNs = 1000000000;
// Large cookies of other programs on the same host come along with every request.
constexpr unsigned kHeadersMax = 16 * 1024;

struct PageFile {
    const char *uri;
    const char *file;
    const char *mime;
};
const PageFile kPageFiles[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/index.html", "index.html", "text/html; charset=utf-8"},
    {"/console.js", "console.js", "text/javascript; charset=utf-8"},
    {"/console.css", "console.css", "text/css; charset=utf-8"},
    {"/map.js", "map.js", "text/javascript; charset=utf-8"},
    {"/map.css", "map.css", "text/css; charset=utf-8"},
    {"/favicon.svg", "favicon.svg", "image/svg+xml"},
    {"/leaflet.js", "leaflet.js", "text/javascript; charset=utf-8"},
    {"/leaflet.css", "leaflet.css", "text/css; charset=utf-8"},
    {"/images/layers.png", "images/layers.png", "image/png"},
    {"/images/layers-2x.png", "images/layers-2x.png", "image/png"},
    {"/images/marker-icon.png", "images/marker-icon.png", "image/png"},
    {"/images/marker-icon-2x.png", "images/marker-icon-2x.png", "image/png"},
    {"/images/marker-shadow.png", "images/marker-shadow.png", "image/png"},
};

// libwebsockets says a line for each connection it refuses or cannot take; a
// flood of them must not become a flood of the log. A line the same as the one
// before within a second is left out, and counted when another line comes.
struct LogLines {
    std::mutex lock; // libwebsockets logs from any of its threads
    std::string last;
    int64_t lastNs = 0;
    long leftOut = 0;
};

// The line past its time stamp: libwebsockets 4.3 (Debian 13) puts one in
// front of the line it hands over, so no two lines would ever be the same.
const char *past_time_stamp(const char *line) {
    if (line[0] != '[') {
        return line;
    }
    const char *end = strstr(line, "] ");
    return end != nullptr ? end + 2 : line;
}

void emit_line(LogLines &log, int level, const char *line) {
    std::lock_guard<std::mutex> hold(log.lock);
    const int64_t now = now_ns();
    const char *text = past_time_stamp(line);
    if (log.last == text && now - log.lastNs < 1000000000) {
        log.leftOut++;
        return;
    }
    if (log.leftOut > 0) {
        const std::string note =
            "boat-console: " + std::to_string(log.leftOut) + " more like the last line left out\n";
        lwsl_emit_stderr(LLL_WARN, note.c_str());
        log.leftOut = 0;
    }
    lwsl_emit_stderr(level, line);
    log.last = text;
    log.lastNs = now;
}

// The log's lines, for libwebsockets' emitter, which is handed nothing.
LogLines gLogLines;

void emit_log(int level, const char *line) {
    emit_line(gLogLines, level, line);
}

std::string lower(std::string text) {
    for (char &ch : text) {
        ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    }
    return text;
}

// A header as sent, whatever its length; empty when there is none.
std::string header(struct lws *wsi, enum lws_token_indexes token) {
    int len = lws_hdr_total_length(wsi, token);
    if (len <= 0) {
        return "";
    }
    std::string text(static_cast<size_t>(len) + 1, '\0');
    int n = lws_hdr_copy(wsi, text.data(), len + 1, token);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
}

// The Host a request names must be this console's: DNS rebinding gives a page
// of another site a name of its own that leads here, and then the browser
// calls that page and this console the same origin. Names of this machine
// (localhost, the listen address, with the port listened on) always do;
// beside them only the names of BOAT_CONSOLE_HOSTS, such as a reverse proxy's.
// proxied: the name is one of those.
bool host_ok(const Front &f, const std::string &given, bool &proxied) {
    const std::string host = lower(given);
    proxied = false;
    size_t colon = host.rfind(':');
    if (colon != std::string::npos && host[0] == '[' && host.find(']') > colon) {
        colon = std::string::npos; // [v6] without a port
    }
    const std::string name = host.substr(0, colon);
    const std::string port = colon == std::string::npos ? "" : host.substr(colon + 1);
    const int defaultPort = f.scheme == "https" ? 443 : 80;
    for (const std::string &own : f.ownNames) {
        if (name == own &&
            (port.empty() ? f.listenPort == defaultPort : port == std::to_string(f.listenPort))) {
            return true;
        }
    }
    for (const std::string &allowed : gWebConsoleHosts) {
        bool withPort = allowed.rfind(':') != std::string::npos &&
                        (allowed[0] != '[' || allowed.rfind(':') > allowed.find(']'));
        if (withPort ? host == allowed : name == allowed) {
            proxied = true;
            return true;
        }
    }
    return false;
}

bool request_host_ok(const Front &f, struct lws *wsi, bool &proxied) {
    std::string host = header(wsi, WSI_TOKEN_HOST);
    return !host.empty() && host_ok(f, host, proxied);
}

// A page of another site must not drive the boat through the operator's
// browser: a browser's WebSocket always carries its page's origin, which must
// be this console's own, scheme, name and port, as the browser writes it
// (https too behind a TLS proxy of BOAT_CONSOLE_HOSTS). No browser leaves the
// Origin out, so a request without one comes from a program, not a page; the
// password, when there is one, still applies.
bool origin_ok(const Front &f, struct lws *wsi) {
    bool proxied = false;
    if (!request_host_ok(f, wsi, proxied)) {
        return false;
    }
    if (lws_hdr_total_length(wsi, WSI_TOKEN_ORIGIN) <= 0) {
        return true;
    }
    const std::string origin = lower(header(wsi, WSI_TOKEN_ORIGIN));
    const std::string host = lower(header(wsi, WSI_TOKEN_HOST));
    return origin == f.scheme + "://" + host ||
           (proxied && f.scheme == "http" && origin == "https://" + host);
}

// One line a second at most, however many are refused.
void log_refused(Connections &c, bool here) {
    c.refused++;
    c.refusedHere += here ? 1 : 0;
    const int64_t now = now_ns();
    if (c.refusedLogged && now - c.refusedLoggedNs < kSecondNs) {
        return;
    }
    if (c.refusedHere == c.refused) {
        lwsl_warn("boat-console: refused %ld connection%s from %s: %zu are open from there, the "
                  "most one address may have\n",
                  c.refused, c.refused == 1 ? "" : "s", c.nextAddress.c_str(), kPerAddressMax);
    } else {
        lwsl_warn("boat-console: refused %ld connection%s: %d are open, the most allowed "
                  "(BOAT_CONSOLE_MAX_CONNECTIONS)\n",
                  c.refused, c.refused == 1 ? "" : "s", gWebConsoleMaxConnections);
    }
    c.refused = 0;
    c.refusedHere = 0;
    c.refusedLoggedNs = now;
    c.refusedLogged = true;
}

std::string address_of(const struct lws_filter_network_conn_args *peer) {
    char text[INET6_ADDRSTRLEN] = "";
    if (peer != nullptr && peer->cli_addr.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&peer->cli_addr)->sin_addr, text,
                  sizeof text);
    } else if (peer != nullptr && peer->cli_addr.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&peer->cli_addr)->sin6_addr,
                  text, sizeof text);
    }
    return text;
}

// Refused at the accept, so that the socket is closed at once rather than
// left for the kernel's backlog; counted once the connection is made.
int filter_connection(Connections &c, const struct lws_filter_network_conn_args *peer) {
    c.nextAddress = address_of(peer);
    size_t here = 0;
    for (const auto &[wsi, address] : c.open) {
        here += address == c.nextAddress ? 1 : 0;
    }
    if (c.open.size() >= static_cast<size_t>(gWebConsoleMaxConnections) || here >= kPerAddressMax) {
        log_refused(c, here >= kPerAddressMax);
        return 1;
    }
    c.countNext = true;
    return 0;
}

int http_status(struct lws *wsi, unsigned int status) {
    if (lws_return_http_status(wsi, status, nullptr)) {
        return -1;
    }
    return lws_http_transaction_completed(wsi) ? -1 : 0;
}

int serve_http(const Front &f, struct lws *wsi, const char *uri) {
    bool proxied = false;
    if (!request_host_ok(f, wsi, proxied)) {
        return http_status(wsi, HTTP_STATUS_FORBIDDEN);
    }
    if (lws_hdr_total_length(wsi, WSI_TOKEN_GET_URI) <= 0 &&
        lws_hdr_total_length(wsi, WSI_TOKEN_HEAD_URI) <= 0) {
        return http_status(wsi, HTTP_STATUS_METHOD_NOT_ALLOWED);
    }
    for (const PageFile &f : kPageFiles) {
        if (strcmp(uri, f.uri) == 0) {
            std::string path = gWebConsoleRoot + "/" + f.file;
            // Images from the page itself and from the tile server alone, if any.
            // Each file on a connection of its own, closed once it is sent: one
            // address holds at most kPerAddressMax, and the page's files must
            // not keep them idle for the page's WebSocket.
            const std::string headers =
                "Connection: close\x0d\x0a"
                "Cache-Control: no-store\x0d\x0a"
                "X-Content-Type-Options: nosniff\x0d\x0a"
                "X-Frame-Options: DENY\x0d\x0a"
                "Referrer-Policy: no-referrer\x0d\x0a"
                "Content-Security-Policy: default-src 'self'; img-src 'self' data:" +
                (gWebConsoleTileOrigin.empty() ? "" : " " + gWebConsoleTileOrigin) +
                "; connect-src 'self' ws: wss:; frame-ancestors 'none'\x0d\x0a";
            int n = lws_serve_http_file(wsi, path.c_str(), f.mime, headers.c_str(),
                                        static_cast<int>(headers.size()));
            if (n < 0 || (n > 0 && lws_http_transaction_completed(wsi))) {
                return -1;
            }
            return 0;
        }
    }
    return http_status(wsi, HTTP_STATUS_NOT_FOUND);
}

// A WebSocket closed for a reason of its own, said to the other side.
int close_with(struct lws *wsi, enum lws_close_status status, const char *why) {
    lws_close_reason(wsi, status, reinterpret_cast<unsigned char *>(const_cast<char *>(why)),
                     strlen(why));
    return -1;
}

int receive(struct lws *wsi, const void *in, size_t len) {
    if (!webconsole_PageListens(wsi)) {
        return 0;
    }
    if (lws_frame_is_binary(wsi)) {
        return close_with(wsi, LWS_CLOSE_STATUS_UNACCEPTABLE_OPCODE, "text messages only");
    }
    bool last = lws_is_final_fragment(wsi) && lws_remaining_packet_payload(wsi) == 0;
    if (!webconsole_PageTake(wsi, static_cast<const char *>(in), len, last)) {
        return close_with(wsi, LWS_CLOSE_STATUS_MESSAGE_TOO_LARGE, "message too long");
    }
    return 0;
}

int writeable(struct lws *wsi) {
    std::string text;
    bool more = false;
    if (!webconsole_PageNext(wsi, text, more)) {
        return 0;
    }
    std::vector<unsigned char> buf(LWS_PRE + text.size());
    memcpy(buf.data() + LWS_PRE, text.data(), text.size());
    if (lws_write(wsi, buf.data() + LWS_PRE, text.size(), LWS_WRITE_TEXT) <
        static_cast<int>(text.size())) {
        return -1;
    }
    if (more) {
        lws_callback_on_writable(wsi);
    }
    return 0;
}

int callback(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in, size_t len) {
    Front &f = *static_cast<Front *>(lws_context_user(lws_get_context(wsi)));
    switch (reason) {
    case LWS_CALLBACK_HTTP:
        return serve_http(f, wsi, static_cast<const char *>(in));
    case LWS_CALLBACK_HTTP_FILE_COMPLETION:
        return -1; // sent: the connection closes, as its header said
    case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION:
        return origin_ok(f, wsi) ? 0 : 1;
    case LWS_CALLBACK_FILTER_NETWORK_CONNECTION:
        return filter_connection(f.connections,
                                 static_cast<const struct lws_filter_network_conn_args *>(user));
    case LWS_CALLBACK_WSI_CREATE:
        if (f.connections.countNext) {
            f.connections.open[wsi] = f.connections.nextAddress;
            f.connections.countNext = false;
        }
        break;
    case LWS_CALLBACK_WSI_DESTROY:
        f.connections.open.erase(wsi);
        break;
    case LWS_CALLBACK_ESTABLISHED:
        webconsole_LoginDeadline(wsi);
        webconsole_PageOpened(wsi);
        return 0;
    case LWS_CALLBACK_RECEIVE:
        return receive(wsi, in, len);
    case LWS_CALLBACK_SERVER_WRITEABLE:
        return writeable(wsi);
    case LWS_CALLBACK_CLOSED:
        webconsole_PageClosed(wsi);
        return 0;
    case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
        webconsole_PagesHeard();
        return 0;
    default:
        break;
    }
    return lws_callback_http_dummy(wsi, reason, user, in, len);
}

const struct lws_protocols kProtocols[] = {
    {"boat-console", callback, 0, kPageMessageMax, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

bool parse_address(const std::string &text, int &family, unsigned char (&bytes)[16]) {
    memset(bytes, 0, sizeof bytes);
    if (inet_pton(AF_INET, text.c_str(), bytes) == 1) {
        family = AF_INET;
        return true;
    }
    family = AF_INET6;
    return inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

// Whether an address is one this machine can listen on: any address, or one
// an interface carries; a loopback interface carries its whole network
// (127.0.0.1/8 answers for 127.0.0.2 too). The names of the machine that
// reach that address are added to names.
// "[" + text + "]" in appends: GCC 12 at -O2 stops the build on a false
// overlapping memcpy in operator+(const char *, std::string &&).
std::string bracketed(const std::string &text) {
    std::string out = "[";
    out += text;
    out += ']';
    return out;
}

bool listen_here(const std::string &listen, std::vector<std::string> &names) {
    int family = 0;
    unsigned char want[16];
    if (!parse_address(listen, family, want)) {
        return false;
    }
    const size_t size = family == AF_INET ? 4 : 16;
    static const unsigned char kAny[16] = {};
    const bool any = memcmp(want, kAny, size) == 0;
    bool found = any;
    struct ifaddrs *all = nullptr;
    if (getifaddrs(&all) != 0) {
        return any;
    }
    for (struct ifaddrs *ifa = all; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || (ifa->ifa_flags & IFF_UP) == 0 ||
            (ifa->ifa_addr->sa_family != AF_INET && ifa->ifa_addr->sa_family != AF_INET6)) {
            continue;
        }
        const bool v4 = ifa->ifa_addr->sa_family == AF_INET;
        const unsigned char *have =
            v4 ? reinterpret_cast<const unsigned char *>(
                     &reinterpret_cast<const sockaddr_in *>(ifa->ifa_addr)->sin_addr)
               : reinterpret_cast<const unsigned char *>(
                     &reinterpret_cast<const sockaddr_in6 *>(ifa->ifa_addr)->sin6_addr);
        if ((v4 ? AF_INET : AF_INET6) == family) {
            bool same = memcmp(have, want, size) == 0;
            if (!same && (ifa->ifa_flags & IFF_LOOPBACK) != 0 && ifa->ifa_netmask != nullptr) {
                const unsigned char *mask =
                    v4 ? reinterpret_cast<const unsigned char *>(
                             &reinterpret_cast<const sockaddr_in *>(ifa->ifa_netmask)->sin_addr)
                       : reinterpret_cast<const unsigned char *>(
                             &reinterpret_cast<const sockaddr_in6 *>(ifa->ifa_netmask)->sin6_addr);
                same = true;
                for (size_t i = 0; i < size; i++) {
                    same = same && (have[i] & mask[i]) == (want[i] & mask[i]);
                }
            }
            found = found || same;
        }
        // Listening on any address, the page is reached by every address of
        // the machine (link-local ones need a zone a Host cannot carry).
        if (any && (family == AF_INET6 || v4)) {
            char text[INET6_ADDRSTRLEN] = "";
            inet_ntop(v4 ? AF_INET : AF_INET6, have, text, sizeof text);
            if (v4) {
                names.emplace_back(text);
            } else if (!IN6_IS_ADDR_LINKLOCAL(reinterpret_cast<const in6_addr *>(have))) {
                names.push_back(bracketed(text));
            }
        }
    }
    freeifaddrs(all);
    return found;
}

} // namespace

bool webconsole_Start(std::string &error) {
    Front &f = gFront;
    f.stopping = false;
    lws_set_log_level(LLL_ERR | LLL_WARN, emit_log);

    struct lws_context_creation_info info;
    memset(&info, 0, sizeof info);
    info.options = LWS_SERVER_OPTION_EXPLICIT_VHOSTS | LWS_SERVER_OPTION_VALIDATE_UTF8;
    info.max_http_header_data = kHeadersMax;
    info.pt_serv_buf_size = 2 * kHeadersMax;
    if (!gWebConsoleCert.empty()) {
        info.options |= LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
    }
    // The callback finds the front here.
    info.user = &f;
    f.context = lws_create_context(&info);
    if (f.context == nullptr) {
        error = "cannot set up libwebsockets";
        return false;
    }
    // libwebsockets takes an address, not a host name (the settings allow no interface names).
    const std::string listen = gWebConsoleListen == "localhost" ? "127.0.0.1" : gWebConsoleListen;
    f.ownNames = {"localhost", "127.0.0.1", "[::1]",
                  listen.find(':') != std::string::npos ? bracketed(lower(listen)) : listen};
    // With a fixed port libwebsockets waits for the address to come rather
    // than say it is not there: the address must be this machine's now.
    if (!listen_here(listen, f.ownNames)) {
        error = "cannot listen on " + gWebConsoleListen + " port " +
                std::to_string(gWebConsolePort) + ": no interface of this machine has that address";
        lws_context_destroy(f.context);
        f.context = nullptr;
        return false;
    }
    info.port = gWebConsolePort;
    info.iface = listen.c_str();
    info.protocols = kProtocols;
    info.vhost_name = "boat-console";
    if (!gWebConsoleCert.empty()) {
        info.ssl_cert_filepath = gWebConsoleCert.c_str();
        info.ssl_private_key_filepath = gWebConsoleKey.c_str();
        // HTTP/1.1 only: the page's files and its WebSocket need nothing more.
        info.alpn = "http/1.1";
    }
    if (gWebConsoleListen.find(':') == std::string::npos) {
        info.options |= LWS_SERVER_OPTION_DISABLE_IPV6;
    }
    f.vhost = lws_create_vhost(f.context, &info);
    // A vhost on an address that is no interface's is made, but listens nowhere.
    if (f.vhost != nullptr && lws_get_vhost_listen_port(f.vhost) <= 0) {
        lws_vhost_destroy(f.vhost);
        f.vhost = nullptr;
    }
    if (f.vhost == nullptr) {
        error = "cannot listen on " + gWebConsoleListen + " port " +
                std::to_string(gWebConsolePort) +
                (gWebConsoleCert.empty() ? "" : " with that certificate and key");
        lws_context_destroy(f.context);
        f.context = nullptr;
        return false;
    }

    f.scheme = gWebConsoleCert.empty() ? "http" : "https";
    f.listenPort = lws_get_vhost_listen_port(f.vhost);
    webconsole_PagesStart(f.context);
    return webconsole_BrokerStart(f.context, error);
}

int webconsole_Port() {
    Front &f = gFront;
    return f.vhost != nullptr ? lws_get_vhost_listen_port(f.vhost) : -1;
}

void webconsole_Run() {
    Front &f = gFront;
    while (!f.stopping.load()) {
        if (lws_service(f.context, 0) < 0) {
            break;
        }
    }
    webconsole_PagesStop();
}

void webconsole_Stop() {
    Front &f = gFront;
    f.stopping = true;
    webconsole_BrokerHalt();
    if (f.context != nullptr) {
        lws_cancel_service(f.context);
    }
}

void webconsole_Finish() {
    Front &f = gFront;
    webconsole_BrokerFinish();
    if (f.context != nullptr) {
        lws_context_destroy(f.context);
        f.context = nullptr;
        f.vhost = nullptr;
    }
    webconsole_PagesFinish();
    webconsole_LoginFinish();
    f.connections = Connections{};
}
