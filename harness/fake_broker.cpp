// A scriptable MQTT 3.1.1 server. See fake_broker.h.
#include "fake_broker.h"

#include "clock.h"
#include "errno_text.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The packet types of MQTT 3.1.1 (the fixed header's high nibble).
enum : unsigned char {
    kConnect = 1,
    kConnack = 2,
    kPublish = 3,
    kPuback = 4,
    kPubrec = 5,
    kPubrel = 6,
    kPubcomp = 7,
    kSubscribe = 8,
    kSuback = 9,
    kUnsubscribe = 10,
    kUnsuback = 11,
    kPingreq = 12,
    kPingresp = 13,
    kDisconnect = 14,
};

// A packet: the fixed header with its remaining length, then the rest.
std::string packet(unsigned char type, unsigned char flags, const std::string &rest) {
    // The type fills the high nibble and the flags the low one: a SUBACK without flags starts with
    // 9 << 4 = 0x90.
    std::string out(1, static_cast<char>(type << 4 | flags));
    size_t length = rest.size();
    // Seven bits a byte, lowest first, the top bit set while more follow: 321 gives 65 | 128 =
    // 0xc1, then 2. An empty rest still needs its one length byte of 0, hence the do-while.
    do {
        unsigned char digit = length % 128;
        length /= 128;
        out += static_cast<char>(length > 0 ? digit | 128 : digit);
    } while (length > 0);
    return out + rest;
}

// High byte first, as MQTT orders its integers: 258 gives 1, then 2.
std::string two_bytes(unsigned value) {
    return {static_cast<char>(value >> 8 & 0xff), static_cast<char>(value & 0xff)};
}

// The two-byte integer at body[at], moving at past it; false past the end.
bool read_two(const std::string &body, size_t &at, unsigned &value) {
    if (at + 2 > body.size()) {
        return false;
    }
    value = static_cast<unsigned char>(body[at]) << 8 | static_cast<unsigned char>(body[at + 1]);
    at += 2;
    return true;
}

// A length-prefixed string at body[at].
bool read_text(const std::string &body, size_t &at, std::string &text) {
    unsigned length = 0;
    // When the length runs past the body, at has already moved beyond the two length bytes, so a
    // caller must give up on false and not read on.
    if (!read_two(body, at, length) || at + length > body.size()) {
        return false;
    }
    text = body.substr(at, length);
    at += length;
    return true;
}

bool send_all(int fd, const std::string &bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // A send may take only part of the bytes, hence the loop. With MSG_NOSIGNAL a client that
        // has gone makes this fail with EPIPE instead of raising SIGPIPE in the whole test
        // process.
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

// The byte in the pipe ends the poll in serve(). The descriptors are closed only after the join,
// because the thread uses them until it returns; serve() closes the client connections itself.
// After a failed start() there is no thread to join, and a descriptor still at -1 is skipped.
FakeBroker::~FakeBroker() {
    if (thread_.joinable()) {
        char byte = 0;
        while (write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
    for (int fd : {listener_, wake_[0], wake_[1]}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

bool FakeBroker::start(const FakeBrokerScript &script) {
    // Copied before the thread exists and only read from then on, which is why the server thread
    // uses it without the mutex.
    script_ = script;
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one; getsockname() then writes it back into at,
    // in network byte order.
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 ||
        listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr *>(&at), &length) != 0 ||
        pipe2(wake_, O_CLOEXEC) != 0) {
        error_ = "fake broker: cannot listen on 127.0.0.1: " + errno_text(errno);
        return false;
    }
    port_ = ntohs(at.sin_port);
    thread_ = std::thread(&FakeBroker::serve, this);
    return true;
}

int FakeBroker::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

int FakeBroker::connects() const {
    std::lock_guard lock(mutex_);
    return connects_;
}

int FakeBroker::subscribes() const {
    std::lock_guard lock(mutex_);
    return subscribes_;
}

// Returns a copy made under the lock, so the caller can walk it while the server thread appends.
std::vector<std::string> FakeBroker::client_ids() const {
    std::lock_guard lock(mutex_);
    return client_ids_;
}

std::vector<FakePublish> FakeBroker::published() const {
    std::lock_guard lock(mutex_);
    return published_;
}

// count must be a member guarded by mutex_. It comes by reference so that the predicate rereads
// it, under the lock, at each wake-up. A count already at n or above returns true at once; a
// timeout returns false.
bool FakeBroker::wait_count(const int &count, int n, Millis timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return count >= n; });
}

bool FakeBroker::wait_connects(int n, Millis timeout) const {
    return wait_count(connects_, n, timeout);
}

bool FakeBroker::wait_subscribes(int n, Millis timeout) const {
    return wait_count(subscribes_, n, timeout);
}

void FakeBroker::serve() {
    // Owned by the server thread alone, so it needs no lock; the mutex guards the counters and
    // lists that the test reads.
    std::vector<Connection> connections;
    for (;;) {
        // Rebuilt each round: slot 0 is the wake pipe, slot 1 the listener, and connection k sits
        // in slot k + 2, which the loop below relies on.
        std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        int timeout_ms = -1;
        for (const Connection &c : connections) {
            fds.push_back({c.fd, POLLIN, 0});
            if (!c.connack.empty()) {
                // The + 1 keeps poll from waking just short of the due time: 2.5 ms left gives 2 +
                // 1 = 3. A CONNACK 5 ms late gives -4, raised to 0 below, since a negative timeout
                // would make poll wait without limit.
                int64_t left = (c.connack_due_ns - now_ns()) / kNsPerMs + 1;
                left = left > 0 ? left : 0;
                timeout_ms =
                    timeout_ms < 0 || left < timeout_ms ? static_cast<int>(left) : timeout_ms;
            }
        }
        if (poll(fds.data(), fds.size(), timeout_ms) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[0].revents != 0) {
            break;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                Connection c;
                c.fd = fd;
                // The newcomer has no slot in fds this round. The loop below counts by fds.size()
                // and so leaves it alone until the next poll.
                connections.push_back(c);
                std::lock_guard lock(mutex_);
                connections_++;
                changed_.notify_all();
            }
        }
        // Back to front, so that a connection closed here leaves the rest in place.
        for (size_t i = fds.size() - 1; i >= 2; i--) {
            Connection &c = connections[i - 2];
            // A due CONNACK goes out before this round's read, so packets waiting behind it are
            // handled as on an accepted connection.
            if (!c.connack.empty() && now_ns() >= c.connack_due_ns) {
                std::string connack;
                // Leaves c.connack empty, which means nothing is due, so it cannot go out twice.
                connack.swap(c.connack);
                if (!send_all(c.fd, connack) || c.close_after) {
                    close(c.fd);
                    connections.erase(connections.begin() + static_cast<long>(i - 2));
                    continue;
                }
                c.accepted = true;
            }
            // poll also reports hang-ups and errors here, unasked; recv then returns 0 or fails,
            // and the connection is closed.
            if (fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            // One read a round: the socket blocks, so a second read could stall every connection.
            // Poll reports leftover bytes again next time.
            ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n > 0) {
                c.in.append(buffer, static_cast<size_t>(n));
            }
            if (n <= 0 || !take(c)) {
                close(c.fd);
                connections.erase(connections.begin() + static_cast<long>(i - 2));
            }
        }
    }
    for (const Connection &c : connections) {
        close(c.fd);
    }
}

bool FakeBroker::take(Connection &c) {
    for (;;) {
        // TCP keeps no packet boundaries, so c.in may hold part of a packet or several. Two bytes,
        // header and length, are the least a packet can have.
        if (c.in.size() < 2) {
            return true;
        }
        size_t length = 0;
        size_t multiplier = 1;
        size_t at = 1;
        for (;; at++) {
            if (at > 4) {
                return false; // a remaining length of five bytes or more
            }
            if (at >= c.in.size()) {
                return true; // the rest of the length is on its way
            }
            auto digit = static_cast<unsigned char>(c.in[at]);
            // The reverse of packet(): 0xc1 0x02 gives 65 + 2 * 128 = 321.
            length += (digit & 127U) * multiplier;
            multiplier *= 128;
            if ((digit & 128U) == 0) {
                break;
            }
        }
        // at stands on the last length byte: with 0xc1 0x02 it is 2, so the packet takes 2 + 1 +
        // 321 = 324 bytes. Until they are all in, nothing is removed and the next call parses the
        // header anew.
        size_t whole = at + 1 + length;
        if (c.in.size() < whole) {
            return true;
        }
        auto first = static_cast<unsigned char>(c.in[0]);
        std::string body = c.in.substr(at + 1, length);
        c.in.erase(0, whole);
        if (!handle(c, static_cast<unsigned char>(first >> 4), first & 15U, body)) {
            return false;
        }
    }
}

bool FakeBroker::handle(Connection &c, unsigned char type, unsigned char flags,
                        const std::string &body) {
    if (!c.greeted) {
        if (type != kConnect) {
            return false; // a client's first packet is its CONNECT
        }
        c.greeted = true;
        size_t at = 0;
        std::string name;
        std::string id;
        unsigned keepalive = 0;
        // The at + 2 check covers both the level and the connect flags. Each later read hangs on
        // formed, so the unconditional step over those two bytes does no harm when the name was
        // bad.
        bool formed = read_text(body, at, name) && at + 2 <= body.size();
        unsigned char level = formed ? static_cast<unsigned char>(body[at]) : 0;
        at += 2; // level and connect flags
        formed = formed && read_two(body, at, keepalive) && read_text(body, at, id);
        if (!formed) {
            return false;
        }
        {
            std::lock_guard lock(mutex_);
            // Counted as soon as the fields can be read, whatever answer follows, so a refused or
            // unanswered CONNECT counts too.
            connects_++;
            client_ids_.push_back(id);
            changed_.notify_all();
        }
        if (name != "MQTT" || level != 4) {
            // The explicit length 2 is needed because the first byte is a NUL, where a plain
            // literal would end. The send's result does not matter, as the connection closes
            // either way.
            send_all(c.fd, packet(kConnack, 0, std::string("\0\x01", 2)));
            return false;
        }
        switch (script_.connect) {
        case FakeBrokerScript::Connect::accept:
            return answer(c, packet(kConnack, 0, std::string(2, '\0')), false);
        case FakeBrokerScript::Connect::refuse:
            return answer(
                c, packet(kConnack, 0, std::string(1, '\0') + static_cast<char>(script_.refusal)),
                true);
        case FakeBrokerScript::Connect::silent:
            // accepted stays false, so later packets are read and dropped, apart from a PUBLISH,
            // which is recorded, and a second CONNECT, which closes the connection.
            return true;
        case FakeBrokerScript::Connect::close:
            return false;
        }
        return false;
    }
    if (type == kConnect) {
        return false; // a second CONNECT is a breach
    }
    // Reached while the CONNACK is delayed or withheld. The PUBLISH gets no reply at any QoS, and
    // the connection stays open.
    if (type == kPublish && !c.accepted) {
        std::string topic;
        size_t at = 0;
        if (read_text(body, at, topic)) {
            std::lock_guard lock(mutex_);
            published_.push_back({topic, true});
            changed_.notify_all();
        }
        return true;
    }
    if (!c.accepted || c.hung) {
        return true; // a hung broker answers nothing more
    }
    size_t at = 0;
    unsigned id = 0;
    switch (type) {
    case kSubscribe: {
        if (flags != 2 || !read_two(body, at, id) || id == 0) {
            return false;
        }
        std::string codes;
        while (at < body.size()) {
            std::string filter;
            // Each filter must be followed by its requested QoS byte, so a body ending right after
            // a filter is malformed.
            if (!read_text(body, at, filter) || at >= body.size()) {
                return false;
            }
            codes += static_cast<char>(body[at++] & 3);
        }
        if (codes.empty()) {
            return false;
        }
        {
            std::lock_guard lock(mutex_);
            // Counted before the SUBACK is sent, so a test woken by wait_subscribes() may run
            // ahead of the answer.
            subscribes_++;
            changed_.notify_all();
        }
        switch (script_.subscribe) {
        case FakeBrokerScript::Subscribe::grant:
            if (!send_all(c.fd, packet(kSuback, 0, two_bytes(id) + codes))) {
                return false;
            }
            switch (script_.after_grant) {
            case FakeBrokerScript::AfterGrant::serve:
                return true;
            case FakeBrokerScript::AfterGrant::hang:
                c.hung = true;
                return true;
            case FakeBrokerScript::AfterGrant::close:
                return false;
            case FakeBrokerScript::AfterGrant::garbage:
                // Two zero bytes on the wire: type and flags 0, then length 0.
                send_all(c.fd, packet(0, 0, ""));
                return false;
            }
            return false;
        case FakeBrokerScript::Subscribe::refuse:
            return send_all(c.fd,
                            packet(kSuback, 0, two_bytes(id) + std::string(codes.size(), '\x80')));
        case FakeBrokerScript::Subscribe::wrong_id:
            // Gives a different identifier that is still never 0: 1 becomes 2, and 65535 becomes 0
            // + 1 = 1.
            return send_all(c.fd, packet(kSuback, 0, two_bytes(id % 65535 + 1) + codes));
        case FakeBrokerScript::Subscribe::no_codes:
            return send_all(c.fd, packet(kSuback, 0, two_bytes(id)));
        case FakeBrokerScript::Subscribe::silent:
            return true;
        }
        return false;
    }
    case kPublish: {
        // QoS is bits 1 and 2 of the flags: 0011 (QoS 1 with retain) gives 1.
        unsigned qos = flags >> 1 & 3U;
        std::string topic;
        if (qos == 3 || !read_text(body, at, topic)) {
            return false;
        }
        {
            std::lock_guard lock(mutex_);
            // Recorded before the packet identifier is checked and without regard to the DUP flag,
            // so a PUBLISH sent again is listed again.
            published_.push_back({topic, false});
            changed_.notify_all();
        }
        if (qos == 0) {
            return true;
        }
        if (!read_two(body, at, id) || id == 0) {
            return false;
        }
        return send_all(c.fd, packet(qos == 1 ? kPuback : kPubrec, 0, two_bytes(id)));
    }
    // No identifiers are remembered: a PUBREL is answered whether or not a PUBREC for it went out.
    case kPubrel:
        return flags == 2 && read_two(body, at, id) &&
               send_all(c.fd, packet(kPubcomp, 0, two_bytes(id)));
    case kUnsubscribe:
        return flags == 2 && read_two(body, at, id) &&
               send_all(c.fd, packet(kUnsuback, 0, two_bytes(id)));
    case kPingreq:
        return send_all(c.fd, packet(kPingresp, 0, ""));
    case kPuback:
    case kPubrec:
    case kPubcomp:
        return true;
    default:
        return false; // DISCONNECT, or a packet no client sends
    }
}

bool FakeBroker::answer(Connection &c, const std::string &connack, bool close_after) {
    // Without a delay the CONNACK goes out here, and a refusal returns false so that serve()
    // closes the connection. With one it is only stored, and serve() sends it and applies
    // close_after when its time comes.
    if (script_.connack_delay.count() <= 0) {
        c.accepted = !close_after;
        return send_all(c.fd, connack) && !close_after;
    }
    c.connack = connack;
    c.close_after = close_after;
    c.connack_due_ns =
        now_ns() +
        std::chrono::duration_cast<std::chrono::nanoseconds>(script_.connack_delay).count();
    return true;
}
