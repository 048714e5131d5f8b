// A UDP socket on loopback that collects datagrams.
#include "support/udp_sink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// Binds a datagram socket to loopback on a port the kernel picks, and drains it with poll and
// recv. Failure shows as an empty address_, not as an exception.
UdpSink::UdpSink() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    // Port 0 in the bind asks for a free port; getsockname then writes the chosen one into a.
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd_, reinterpret_cast<struct sockaddr *>(&a), &length) == 0) {
        address_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    }
}

UdpSink::~UdpSink() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

std::vector<std::string> UdpSink::take(int wait_ms) {
    std::vector<std::string> out;
    struct pollfd p = {fd_, POLLIN, 0};
    // wait_ms starts anew after each datagram, so steady traffic keeps the loop going.
    while (fd_ >= 0 && poll(&p, 1, wait_ms) > 0) {
        char buf[65536];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n < 0) {
            break;
        }
        out.emplace_back(buf, static_cast<size_t>(n));
    }
    return out;
}
