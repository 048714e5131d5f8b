// boat-console's HTTP and WebSocket front. See webconsole.h for the threads.
#include "webconsole.h"

#include "webconsole_broker.h"

#include <atomic>
#include <cstring>
#include <libwebsockets.h>
#include <string>
#include <vector>

namespace {

struct lws_context *gContext;
struct lws_vhost *gVhost;

std::atomic<bool> gStopping{false};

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
};

// A page of another site must not drive the boat through the operator's
// browser: a WebSocket from a browser carries its page's origin, which must be
// this console's own.
bool origin_ok(struct lws *wsi) {
    char origin[256];
    char host[256];
    int olen = lws_hdr_copy(wsi, origin, sizeof origin, WSI_TOKEN_ORIGIN);
    if (olen <= 0) {
        return true; // not a browser: the password, when there is one, still applies
    }
    if (lws_hdr_copy(wsi, host, sizeof host, WSI_TOKEN_HOST) <= 0) {
        return false;
    }
    const char *scheme = strstr(origin, "://");
    return scheme != nullptr && strcmp(scheme + 3, host) == 0;
}

int serve_http(struct lws *wsi, const char *uri) {
    for (const PageFile &f : kPageFiles) {
        if (strcmp(uri, f.uri) == 0) {
            std::string path = gWebConsoleRoot + "/" + f.file;
            static const char kHeaders[] =
                "Cache-Control: no-store\x0d\x0a"
                "X-Content-Type-Options: nosniff\x0d\x0a"
                "X-Frame-Options: DENY\x0d\x0a"
                "Referrer-Policy: no-referrer\x0d\x0a"
                "Content-Security-Policy: default-src 'self'; img-src * data:; "
                "connect-src 'self' ws: wss:; frame-ancestors 'none'\x0d\x0a";
            int n = lws_serve_http_file(wsi, path.c_str(), f.mime, kHeaders,
                                        static_cast<int>(sizeof kHeaders - 1));
            if (n < 0 || (n > 0 && lws_http_transaction_completed(wsi))) {
                return -1;
            }
            return 0;
        }
    }
    if (lws_return_http_status(wsi, HTTP_STATUS_NOT_FOUND, nullptr)) {
        return -1;
    }
    return lws_http_transaction_completed(wsi) ? -1 : 0;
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
    switch (reason) {
    case LWS_CALLBACK_HTTP:
        return serve_http(wsi, static_cast<const char *>(in));
    case LWS_CALLBACK_HTTP_FILE_COMPLETION:
        return lws_http_transaction_completed(wsi) ? -1 : 0;
    case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION:
        return origin_ok(wsi) ? 0 : 1;
    case LWS_CALLBACK_ESTABLISHED:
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

} // namespace

bool webconsole_Start(std::string &error) {
    gStopping = false;
    lws_set_log_level(LLL_ERR | LLL_WARN, nullptr);

    struct lws_context_creation_info info;
    memset(&info, 0, sizeof info);
    info.options = LWS_SERVER_OPTION_EXPLICIT_VHOSTS | LWS_SERVER_OPTION_VALIDATE_UTF8;
    if (!gWebConsoleCert.empty()) {
        info.options |= LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
    }
    gContext = lws_create_context(&info);
    if (gContext == nullptr) {
        error = "cannot set up libwebsockets";
        return false;
    }
    info.port = gWebConsolePort;
    // libwebsockets takes an address or an interface name, not a host name.
    info.iface = gWebConsoleListen == "localhost" ? "127.0.0.1" : gWebConsoleListen.c_str();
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
    gVhost = lws_create_vhost(gContext, &info);
    // A vhost on an address that is no interface's is made, but listens nowhere.
    if (gVhost != nullptr && lws_get_vhost_listen_port(gVhost) <= 0) {
        lws_vhost_destroy(gVhost);
        gVhost = nullptr;
    }
    if (gVhost == nullptr) {
        error = "cannot listen on " + gWebConsoleListen + " port " +
                std::to_string(gWebConsolePort) +
                (gWebConsoleCert.empty() ? "" : " with that certificate and key");
        lws_context_destroy(gContext);
        gContext = nullptr;
        return false;
    }

    webconsole_PagesStart(gContext);
    return webconsole_BrokerStart(gContext, error);
}

int webconsole_Port() {
    return gVhost != nullptr ? lws_get_vhost_listen_port(gVhost) : -1;
}

void webconsole_Run() {
    while (!gStopping.load()) {
        if (lws_service(gContext, 0) < 0) {
            break;
        }
    }
    webconsole_PagesStop();
}

void webconsole_Stop() {
    gStopping = true;
    webconsole_BrokerHalt();
    if (gContext != nullptr) {
        lws_cancel_service(gContext);
    }
}

void webconsole_Finish() {
    webconsole_BrokerFinish();
    if (gContext != nullptr) {
        lws_context_destroy(gContext);
        gContext = nullptr;
        gVhost = nullptr;
    }
    webconsole_PagesFinish();
}
