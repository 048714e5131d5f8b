// Local IPv4 address for the status report.
#include "ip.h"

#include "device.h"

#include <arpa/inet.h>
#include <cstdio>
#include <ifaddrs.h>
#include <sys/socket.h>

char ip_address[INET_ADDRSTRLEN];

int ipaddr() {
    struct ifaddrs *list;
    if (getifaddrs(&list) == -1) {
        perror("getifaddrs() error");
        return -1;
    }
    // Every IPv4 entry overwrites the text, loopback included, so the one
    // listed last is what the reports carry.
    for (struct ifaddrs *entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET) {
            const auto *in = reinterpret_cast<const struct sockaddr_in *>(entry->ifa_addr);
            inet_ntop(AF_INET, &in->sin_addr, ip_address, sizeof ip_address);
        }
    }
    printf("ip:%s\n", ip_address);
    freeifaddrs(list);
    return 0;
}
