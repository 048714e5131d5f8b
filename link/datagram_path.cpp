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

// How many times text goes as a datagram: a drive once, a stop (every
// entry's value 0 or less, as the controller reads them) and a hold
// kDatagramStopCopies times, a release once; 0 for every other command.
// stops: whether it stops the motors whatever the broker did.
int copies_of(const std::string &text, bool &stops) {
    cJSON *doc = cJSON_ParseWithLength(text.data(), text.size());
    const cJSON *head = cJSON_GetObjectItemCaseSensitive(doc, "head");
    const cJSON *type = cJSON_GetObjectItemCaseSensitive(head, "message_type");
    const cJSON *body = cJSON_GetObjectItemCaseSensitive(doc, "body");
    const cJSON *req = cJSON_GetObjectItemCaseSensitive(body, "p_ctrl_req");
    const cJSON *data = cJSON_GetObjectItemCaseSensitive(req, "data");
    int kind = cJSON_IsNumber(type) ? type->valueint : -1;
    stops = kind == kMessageHold || (kind == kMessageDrive && cJSON_IsArray(data));
    const cJSON *entries = kind == kMessageDrive ? data : nullptr;
    const cJSON *entry;
    cJSON_ArrayForEach(entry, entries) {
        const cJSON *val = cJSON_GetObjectItemCaseSensitive(entry, "val");
        stops = stops && (!cJSON_IsNumber(val) || val->valueint <= 0);
    }
    cJSON_Delete(doc);
    if (stops) {
        return kDatagramStopCopies;
    }
    return kind == kMessageDrive || kind == kMessageRelease ? 1 : 0;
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
    if (fd < 0) {
        return;
    }
    bool stops = false;
    int copies = copies_of(text, stops);
    std::string datagram = copies > 0 ? datagram_Seal(gCommandKey, text) : "";
    if (datagram.empty() || (!stops && !broker_took)) {
        return;
    }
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
