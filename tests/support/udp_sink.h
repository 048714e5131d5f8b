// A UDP socket on loopback that collects the datagrams sent to it, for the
// tests of the datagram path's senders.
#pragma once

#include <string>
#include <vector>

struct UdpSink {
    UdpSink();
    ~UdpSink();
    UdpSink(const UdpSink &) = delete;
    UdpSink &operator=(const UdpSink &) = delete;

    // "127.0.0.1:PORT"; empty when the socket could not be bound.
    const std::string &address() const { return address_; }
    // Every datagram that has come by now, in the order it came, and those
    // coming within wait_ms of the last.
    std::vector<std::string> take(int wait_ms = 200);

  private:
    int fd_ = -1;
    std::string address_;
};
