// Local IPv4 address for the status report.
#include "ip.h"

#include "device.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <mutex>
#include <sys/socket.h>

char ip_address[INET_ADDRSTRLEN];

namespace {

// The last IPv4 address of the interface list into text ("" when there is
// none); false when the list cannot be read.
bool last_ipv4(char (&text)[INET_ADDRSTRLEN]) {
    struct ifaddrs *list;
    if (getifaddrs(&list) == -1) {
        return false;
    }
    text[0] = '\0';
    // Every IPv4 entry overwrites the text, loopback included, so the one
    // listed last is what the reports carry.
    for (struct ifaddrs *entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET) {
            const auto *in = reinterpret_cast<const struct sockaddr_in *>(entry->ifa_addr);
            inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        }
    }
    freeifaddrs(list);
    return true;
}

} // namespace

int ipaddr() {
    char text[INET_ADDRSTRLEN];
    if (!last_ipv4(text)) {
        perror("getifaddrs() error");
        return -1;
    }
    {
        std::lock_guard lock(report_lock);
        memcpy(ip_address, text, sizeof ip_address);
    }
    printf("ip:%s\n", text);
    return 0;
}

void ip_refresh() {
    char text[INET_ADDRSTRLEN];
    // A list that cannot be read now leaves the address last seen.
    if (last_ipv4(text)) {
        std::lock_guard lock(report_lock);
        memcpy(ip_address, text, sizeof ip_address);
    }
}
