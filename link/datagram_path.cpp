// The tools' datagram path. See datagram_path.h.
#include "datagram_path.h"

#include "datagram_wire.h"
#include "errno_text.h"
#include "wire.h"

#include <atomic>
#include <cJSON.h>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The socket, connected to the boat's address; -1 while there is none.
// Written by the starting thread, read by every sender.
std::atomic<int> path_fd{-1};

// Whether a drive command only stops: every entry's value 0 or less, as the
// controller reads them.
bool only_stops(const std::string &text) {
    cJSON *doc = cJSON_ParseWithLength(text.data(), text.size());
    const cJSON *body = cJSON_GetObjectItemCaseSensitive(doc, "body");
    const cJSON *req = cJSON_GetObjectItemCaseSensitive(body, "p_ctrl_req");
    const cJSON *data = cJSON_GetObjectItemCaseSensitive(req, "data");
    bool stops = cJSON_IsArray(data);
    const cJSON *entry;
    cJSON_ArrayForEach(entry, data) {
        const cJSON *val = cJSON_GetObjectItemCaseSensitive(entry, "val");
        stops = stops && (!cJSON_IsNumber(val) || val->valueint <= 0);
    }
    cJSON_Delete(doc);
    return stops;
}

} // namespace

bool datagram_PathStart(std::string &error) {
    if (gCommandUdp.length == 0) {
        return true;
    }
    int fd = socket(gCommandUdp.addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const struct sockaddr *>(&gCommandUdp.addr),
                          gCommandUdp.length) != 0) {
        error = "no datagram path to " + gCommandUdp.text + ": " + errno_text(errno);
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    path_fd = fd;
    return true;
}

void datagram_PathSend(const std::string &text, bool broker_took) {
    int fd = path_fd;
    if (fd < 0 || !wire_IsDrive(text)) {
        return;
    }
    bool stop = only_stops(text);
    std::string datagram = datagram_Seal(gCommandKey, text);
    if (datagram.empty() || (!stop && !broker_took)) {
        return;
    }
    int copies = stop ? kDatagramStopCopies : 1;
    for (int i = 0; i < copies; i++) {
        // A refusal the boat's kernel sent back for an earlier one (nobody
        // listening yet) or a full buffer: this one is lost, the next one goes.
        (void)send(fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
}

void datagram_PathStop() {
    int fd = path_fd.exchange(-1);
    if (fd >= 0) {
        close(fd);
    }
}
