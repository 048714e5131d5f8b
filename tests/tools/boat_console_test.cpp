// boat-console's server in this process, against a real broker, spoken to by a
// WebSocket client of the test's own that can also send what no browser would:
// malformed and oversized messages, values out of range, a foreign origin, and
// a client that never reads.
#include "datagram_wire.h"
#include "webconsole.h"
#include "webconsole_broker.h"
#include "wire.h"
#include "support/bad_brokers.h"
#include "support/certificates.h"
#include "support/support.h"
#include "support/udp_sink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <arpa/inet.h>
#include <cJSON.h>
#include <cstring>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *kTopic = "marvoskelta/02";
using Clock = std::chrono::steady_clock;

// A WebSocket client on a plain socket: frames are built by hand, so anything can be sent.
struct WsClient {
    int fd = -1;
    std::string pending;
    bool closed = false;
    int closeCode = 0;
    std::string host;                 // the Host header; empty: 127.0.0.1 and the port
    std::string extra;                // more header lines, each ending in \r\n
    std::string status;               // the status line of the answer to the upgrade
    std::string source;               // the loopback address to connect from; empty: any
    std::vector<std::string> welcome; // what the console's open() read past

    ~WsClient() {
        if (fd >= 0) {
            close(fd);
        }
    }

    // Connects and upgrades; origin empty: no Origin header. false when refused.
    bool open(int port, const std::string &origin = "", int rcvbuf = 0) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        if (rcvbuf > 0) {
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        }
        if (!source.empty()) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            inet_pton(AF_INET, source.c_str(), &from.sin_addr);
            if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) {
                return false;
            }
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            return false;
        }
        std::string request = "GET /ws HTTP/1.1\r\nHost: " +
                              (host.empty() ? "127.0.0.1:" + std::to_string(port) : host) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              "Sec-WebSocket-Version: 13\r\n";
        if (!origin.empty()) {
            request += "Origin: " + origin + "\r\n";
        }
        request += extra + "\r\n";
        send_raw(request);
        auto deadline = Clock::now() + kDefaultWait;
        while (pending.find("\r\n\r\n") == std::string::npos) {
            if (!fill(deadline)) {
                return false;
            }
        }
        size_t end = pending.find("\r\n\r\n") + 4;
        std::string head = pending.substr(0, end);
        pending.erase(0, end);
        status = head.substr(0, head.find("\r\n"));
        return head.rfind("HTTP/1.1 101", 0) == 0;
    }

    void send_raw(const std::string &bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            off += static_cast<size_t>(n);
        }
    }

    // One masked frame; fin false leaves the message open for continuations.
    void frame(int opcode, const std::string &payload, bool fin = true) {
        std::string f;
        f += static_cast<char>((fin ? 0x80 : 0) | opcode);
        size_t n = payload.size();
        if (n < 126) {
            f += static_cast<char>(0x80 | n);
        } else if (n < 65536) {
            f += static_cast<char>(0x80 | 126);
            f += static_cast<char>(n >> 8);
            f += static_cast<char>(n & 0xff);
        } else {
            f += static_cast<char>(0x80 | 127);
            for (int i = 7; i >= 0; i--) {
                f += static_cast<char>((n >> (8 * i)) & 0xff);
            }
        }
        const char mask[4] = {0x12, 0x34, 0x56, 0x78};
        f.append(mask, 4);
        for (size_t i = 0; i < n; i++) {
            f += static_cast<char>(payload[i] ^ mask[i % 4]);
        }
        send_raw(f);
    }
    void text(const std::string &payload) { frame(1, payload); }

    bool fill(Clock::time_point deadline) {
        auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
        pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
            return false;
        }
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            closed = true;
            return false;
        }
        pending.append(buf, static_cast<size_t>(n));
        return true;
    }

    // The next text message; empty on timeout or close (closeCode then set).
    std::string next(Millis timeout = kDefaultWait) {
        auto deadline = Clock::now() + timeout;
        for (;;) {
            if (pending.size() >= 2) {
                size_t len = static_cast<unsigned char>(pending[1]) & 0x7f;
                size_t head = 2;
                if (len == 126 && pending.size() >= 4) {
                    len = (static_cast<unsigned char>(pending[2]) << 8) |
                          static_cast<unsigned char>(pending[3]);
                    head = 4;
                } else if (len == 127 && pending.size() >= 10) {
                    len = 0;
                    for (int i = 2; i < 10; i++) {
                        len = (len << 8) | static_cast<unsigned char>(pending[i]);
                    }
                    head = 10;
                }
                if ((len < 126 || head > 2) && pending.size() >= head + len) {
                    int opcode = pending[0] & 0x0f;
                    std::string payload = pending.substr(head, len);
                    pending.erase(0, head + len);
                    if (opcode == 8) {
                        closed = true;
                        closeCode = payload.size() >= 2
                                        ? (static_cast<unsigned char>(payload[0]) << 8) |
                                              static_cast<unsigned char>(payload[1])
                                        : 1005;
                        return "";
                    }
                    if (opcode == 1) {
                        return payload;
                    }
                    continue;
                }
            }
            if (closed || !fill(deadline)) {
                return "";
            }
        }
    }

    // The next message of that type ("hello", "error", ...), skipping others.
    std::string next_of(const std::string &type, Millis timeout = kDefaultWait) {
        auto deadline = Clock::now() + timeout;
        const std::string tag = "\"type\":\"" + type + "\"";
        while (Clock::now() < deadline) {
            std::string m = next(std::chrono::duration_cast<Millis>(deadline - Clock::now()));
            if (m.empty() && closed) {
                return "";
            }
            if (m.find(tag) != std::string::npos) {
                return m;
            }
        }
        return "";
    }

    // Waits for the server to close; true when it did within the timeout.
    bool wait_closed(Millis timeout = kDefaultWait) {
        auto deadline = Clock::now() + timeout;
        while (!closed && Clock::now() < deadline) {
            next(std::chrono::duration_cast<Millis>(deadline - Clock::now()));
        }
        return closed;
    }
};

// A plain socket to the console on loopback; -1 when it cannot connect.
int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether the other side closes fd within the timeout (reading what it sends).
bool closed_within(int fd, Millis timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
        pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
            return false;
        }
        char buf[4096];
        if (recv(fd, buf, sizeof buf, 0) <= 0) {
            return true;
        }
    }
}

// One HTTP request; the status line of its answer, empty when none came.
std::string http_status(int port, const std::string &request) {
    int fd = connect_to(port);
    if (fd < 0) {
        return "";
    }
    size_t off = 0;
    while (off < request.size()) {
        ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        off += static_cast<size_t>(n);
    }
    std::string got;
    auto deadline = Clock::now() + kDefaultWait;
    while (got.find("\r\n") == std::string::npos) {
        auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
        pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
            break;
        }
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            break;
        }
        got.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return got.substr(0, got.find("\r\n"));
}

struct Console : ::testing::Test {
    Broker broker;
    MqttClient listener;
    std::thread service;
    bool started = false;

    void SetUp() override {
        if (!broker_available()) {
            GTEST_SKIP() << "mosquitto is not installed";
        }
        ASSERT_TRUE(broker.start()) << broker.error();
        ASSERT_TRUE(listener.connect(broker.port()));
        ASSERT_TRUE(listener.subscribe(kTopic));
        webconsole_Defaults();
    }

    // served false: no service thread, so what the broker side hears piles up.
    void start(const std::vector<std::pair<std::string, std::string>> &extra = {},
               bool subscribed = true, bool served = true) {
        std::string error;
        for (const auto &[name, value] : std::vector<std::pair<std::string, std::string>>{
                 {"BOAT_BROKER_HOST", "127.0.0.1"},
                 {"BOAT_BROKER_PORT", std::to_string(broker.port())},
                 {"BOAT_CONSOLE_PORT", "0"},
                 {"BOAT_CONSOLE_ROOT", BOAT_CONSOLE_ROOT_DIR}}) {
            ASSERT_TRUE(webconsole_Set(name, value, error)) << error;
        }
        for (const auto &[name, value] : extra) {
            ASSERT_TRUE(webconsole_Set(name, value, error)) << error;
        }
        ASSERT_TRUE(webconsole_Check(error)) << error;
        ASSERT_TRUE(webconsole_Start(error)) << error;
        started = true;
        if (served) {
            service = std::thread(webconsole_Run);
        }
        // Subscribed once the broker has logged the console's last SUBSCRIBE.
        if (subscribed) {
            ASSERT_TRUE(broker.wait_log(std::string(kTopic) + "/position")) << broker.log();
        }
    }

    void TearDown() override {
        if (started) {
            webconsole_Stop();
            if (service.joinable()) {
                service.join();
            } else {
                webconsole_PagesStop();
            }
            webconsole_Finish();
        }
    }

    // A client past the hello and the welcome, whose last message tells who
    // drives, once the console has told it the broker is there (no wish is
    // taken before).
    void open(WsClient &c) {
        ASSERT_TRUE(c.open(webconsole_Port()));
        ASSERT_NE(c.next_of("hello"), "");
        bool up = false;
        for (std::string m = c.next(); m.find("\"type\":\"driving\"") == std::string::npos;
             m = c.next()) {
            ASSERT_NE(m, "") << "no welcome";
            c.welcome.push_back(m);
            up = up || m.find("\"connected\":true") != std::string::npos;
        }
        while (!up) {
            std::string m = c.next_of("broker");
            ASSERT_NE(m, "") << "the broker never came";
            up = m.find("\"connected\":true") != std::string::npos;
        }
    }

    // Drive commands the console published, in order.
    // Everything the console published up to now: its client's publishes reach
    // the broker on its own connection, so they are given time before a marker
    // of the test's goes behind them.
    std::vector<std::string> published() {
        usleep(300000);
        const std::string marker = "marker " + std::to_string(listener.count());
        EXPECT_TRUE(listener.publish(kTopic, marker));
        EXPECT_TRUE(listener.wait_for([&](const std::vector<MqttMessage> &all) {
            return !all.empty() && all.back().payload == marker;
        }));
        std::vector<std::string> out;
        for (const MqttMessage &m : listener.messages()) {
            if (m.payload.rfind("marker ", 0) != 0) {
                out.push_back(without_stamp(m.payload));
            }
        }
        return out;
    }
};

// Waits until the console tells c that who ("you", "other", "none") drives.
bool wait_driving(WsClient &c, const std::string &who, Millis timeout = Millis(3000)) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        std::string m =
            c.next_of("driving", std::chrono::duration_cast<Millis>(deadline - Clock::now()));
        if (m.find("\"who\":\"" + who + "\"") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// STOP's hold and its release, as the controller reads them.
constexpr const char *kHold = R"({"head":{"message_type":6},"body":{}})";
constexpr const char *kRelease = R"({"head":{"message_type":7},"body":{}})";

std::string drive_command(int l, int r) {
    return std::string(R"({"head":{"message_type":3},"body":{"p_ctrl_req":{"data":[{"mode":)") +
           (l >= 0 ? "1" : "3") + ",\"val\":" + std::to_string(l >= 0 ? l : -l) +
           "},{\"mode\":" + (r >= 0 ? "2" : "4") + ",\"val\":" + std::to_string(r >= 0 ? r : -r) +
           "}]}}}";
}

// With two paths every drive command, the stop too, goes out on a second
// session as well, seq and all; a pin command only on the first.
TEST_F(Console, TwoPathsCarryEachDriveCommandTwice) {
    start({{"BOAT_COMMAND_PATHS", "2"}});
    ASSERT_TRUE(broker.wait_log("Sending CONNACK to " + gClientId + "/2")) << broker.log();
    WsClient c;
    open(c);
    for (int i = 0; i < 8; i++) {
        c.text(R"({"type":"drive","left":40,"right":40})");
        usleep(50000);
    }
    c.text(R"({"type":"release"})");
    c.text(R"({"type":"pin","pin":3,"level":1})");
    c.next_of("done");
    usleep(300000);
    std::map<int64_t, int> copies;
    int pins = 0;
    for (const MqttMessage &m : listener.messages()) {
        std::optional<Stamp> stamp = stamp_of(m.payload);
        ASSERT_TRUE(stamp.has_value()) << m.payload;
        if (m.payload.find("\"pin\":3") != std::string::npos) {
            pins++;
        } else {
            copies[stamp->seq]++;
        }
    }
    EXPECT_EQ(pins, 1);
    ASSERT_GE(copies.size(), 3u);
    for (const auto &[seq, n] : copies) {
        EXPECT_EQ(n, 2) << seq;
    }
}

// With the boat's datagram address and key every drive command, the stop
// too, goes to the boat as a datagram as well, the same text sealed with the
// key, the stop three times; a pin command never does.
TEST_F(Console, DatagramsCarryEachDriveCommandAndTheStopThrice) {
    UdpSink boat;
    ASSERT_FALSE(boat.address().empty());
    TempDir dir;
    const std::string key(64, 'c');
    const std::string key_file = dir.file("command-key");
    ASSERT_TRUE(write_text_file(key_file, key));
    ASSERT_EQ(chmod(key_file.c_str(), 0600), 0);
    start({{"BOAT_COMMAND_UDP", boat.address()}, {"BOAT_COMMAND_KEY_FILE", key_file}});
    WsClient c;
    open(c);
    for (int i = 0; i < 8; i++) {
        c.text(R"({"type":"drive","left":40,"right":40})");
        usleep(50000);
    }
    c.text(R"({"type":"release"})");
    c.text(R"({"type":"pin","pin":3,"level":1})");
    c.next_of("done");
    usleep(300000);
    std::vector<std::string> sent;
    for (const MqttMessage &m : listener.messages()) {
        if (m.payload.find("\"pin\":3") == std::string::npos) {
            sent.push_back(m.payload);
        }
    }
    std::vector<std::string> came;
    for (const std::string &d : boat.take()) {
        ASSERT_EQ(datagram_Verify(key, reinterpret_cast<const unsigned char *>(d.data()), d.size()),
                  DatagramCheck::good);
        came.push_back(d.substr(0, d.size() - kDatagramMacBytes));
    }
    ASSERT_GE(sent.size(), 3u);
    ASSERT_EQ(came.size(), sent.size() + 2) << "each command once, and the stop twice more";
    for (size_t i = 0; i < sent.size(); i++) {
        EXPECT_EQ(came[i], sent[i]) << i;
    }
    EXPECT_EQ(came[came.size() - 2], sent.back());
    EXPECT_EQ(came[came.size() - 3], sent.back());
    EXPECT_NE(sent.back().find(R"("val":0)"), std::string::npos) << sent.back();
}

TEST_F(Console, RefusesMalformedMessagesAndValuesOutOfRangeAndSendsNothing) {
    start();
    WsClient c;
    open(c);
    struct Case {
        std::string message;
        std::string error; // part of the reply's error text
    };
    const Case cases[] = {
        {"not json", "not a message"},
        {"[1,2]", "not a message"},
        {"{}", "not a message"},
        {R"({"type":5})", "not a message"},
        {R"({"type":"fly"})", "unknown message type"},
        {R"({"type":"drive","left":112,"right":0})", "from -111 to 111"},
        {R"({"type":"drive","left":0,"right":-112})", "from -111 to 111"},
        {R"({"type":"drive","left":1.5,"right":0})", "from -111 to 111"},
        {R"({"type":"drive","left":"10","right":10})", "from -111 to 111"},
        {R"({"type":"drive","left":1e300,"right":10})", "from -111 to 111"},
        {R"({"type":"drive","right":10})", "from -111 to 111"},
        {R"({"type":"pin","pin":-1,"level":1})", "the pin must be"},
        {R"({"type":"pin","pin":3,"level":2})", "the level 0 or 1"},
        {R"({"type":"pin","pin":3,"level":true})", "the level 0 or 1"},
        {R"({"type":"pin","pin":21,"level":1})", "pin 21 is a motor PWM pin"},
        {R"({"type":"pin","pin":2,"level":0})", "pin 2 is a motor PWM pin"},
        {R"({"type":"pin","pin":26,"level":1})", "pin 26 is a motor direction pin"},
        {R"({"type":"pin","pin":24,"level":0})", "pin 24 is a motor direction pin"},
        {R"({"type":"pin","pin":5,"level":1})", "pin 5 is a motor direction pin"},
        {R"({"type":"pin","pin":7,"level":1})", "pin 7 is a motor direction pin"},
        {std::string(4096, ' '), "not a message"}, // as long as a message may be
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.message.substr(0, 60));
        c.text(k.message);
        std::string reply = c.next_of("error");
        EXPECT_NE(reply.find(k.error), std::string::npos) << reply;
    }
    EXPECT_FALSE(c.closed) << "a bad message does not cost the connection";
    EXPECT_TRUE(published().empty());

    // What is well formed goes out as the controller reads it.
    c.text(R"({"type":"pin","pin":3,"level":1})");
    EXPECT_NE(c.next_of("done").find("pin 3 high"), std::string::npos);
    c.text(R"({"type":"report"})");
    c.next_of("done");
    c.text(R"({"type":"silence"})");
    c.next_of("done");
    EXPECT_EQ(
        published(),
        (std::vector<std::string>{
            R"({"head":{"message_type":4},"body":{"p_ctrl_req":{"data":[{"pin":3,"val":1}]}}})",
            R"({"head":{"message_type":5},"body":{}})",
            R"({"head":{"message_type":0},"body":{}})"}));
}

TEST_F(Console, ClosesOnOversizedBinaryOrBadTextFrames) {
    start();
    struct Case {
        const char *what;
        std::function<void(WsClient &)> send;
        int code;
    };
    const Case cases[] = {
        {"one frame over 4096 bytes", [](WsClient &c) { c.text(std::string(4097, 'x')); }, 1009},
        {"a message of 64 KiB", [](WsClient &c) { c.text(std::string(65536, 'x')); }, 1009},
        {"fragments adding up to over 4096 bytes",
         [](WsClient &c) {
             c.frame(1, std::string(3000, 'x'), false);
             c.frame(0, std::string(3000, 'x'), true);
         },
         1009},
        {"a binary frame", [](WsClient &c) { c.frame(2, R"({"type":"report"})"); }, 1003},
        {"text that is not UTF-8", [](WsClient &c) { c.text("{\"type\":\"\xff\xfe\"}"); }, 1007},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        WsClient c;
        open(c);
        k.send(c);
        EXPECT_TRUE(c.wait_closed()) << "still open";
        EXPECT_EQ(c.closeCode, k.code);
    }
    // The console serves on.
    WsClient after;
    open(after);
    EXPECT_TRUE(published().empty());
}

TEST_F(Console, DrivesOnlyWhileTheWishIsFreshAndOneDriverAtATime) {
    start();
    WsClient first;
    WsClient second;
    open(first);
    open(second);
    first.text(R"({"type":"drive","left":50,"right":-20})");
    EXPECT_TRUE(wait_driving(first, "you"));
    EXPECT_TRUE(wait_driving(second, "other"));

    second.text(R"({"type":"drive","left":-111,"right":-111})");
    std::string refused = second.next_of("refused");
    EXPECT_NE(refused.find(kSomeoneElseDriving), std::string::npos) << refused;

    // The first keeps its wish fresh for a while; then goes quiet.
    for (int i = 0; i < 10; i++) {
        usleep(50000);
        first.text(R"({"type":"drive","left":50,"right":-20})");
    }
    EXPECT_TRUE(wait_driving(first, "none")) << "a quiet driver is let go";
    std::vector<std::string> sent = published();
    ASSERT_GE(sent.size(), 4u);
    for (size_t i = 0; i + 1 < sent.size(); i++) {
        EXPECT_EQ(sent[i], drive_command(50, -20));
    }
    EXPECT_EQ(sent.back(), drive_command(0, 0)) << "one stop command at the end";
    // About 500 ms of wishes and 250 ms of grace at 20 a second: some 16, where
    // a command every 100 ms would have made no more than 9.
    EXPECT_GE(sent.size(), 11u);
    EXPECT_LE(sent.size(), 20u);
    usleep(300000);
    EXPECT_EQ(published().size(), sent.size()) << "nothing after the stop";

    // Now the second may drive; a stop ends it at once.
    second.text(R"({"type":"drive","left":-111,"right":111})");
    EXPECT_TRUE(wait_driving(second, "you"));
    second.text(R"({"type":"stop"})");
    EXPECT_TRUE(wait_driving(second, "none"));
    std::vector<std::string> after = published();
    ASSERT_GE(after.size(), sent.size() + 3);
    EXPECT_EQ(after[sent.size()], drive_command(-111, 111));
    EXPECT_EQ(after[after.size() - 2], drive_command(0, 0));
    EXPECT_EQ(after.back(), kHold);

    // A driver whose connection closes stops the boat too.
    {
        WsClient third;
        open(third);
        third.text(R"({"type":"drive","left":30,"right":30})");
        third.next_of("driving");
    }
    EXPECT_TRUE(wait_driving(first, "other"));
    EXPECT_TRUE(wait_driving(first, "none"));
    EXPECT_EQ(published().back(), drive_command(0, 0));
}

// Drive and let go alternating at 1 kHz for a second: the command changes
// 20 times a second at most, on the cadence of the 50 ms drive commands.
TEST_F(Console, PressingAndLettingGoAtOneKilohertzChangesTheCommandTwentyTimesASecond) {
    start();
    WsClient c;
    open(c);
    const size_t before = published().size();
    const auto began = Clock::now();
    for (int i = 0; i < 500; i++) {
        c.text(R"({"type":"drive","left":50,"right":50})");
        usleep(1000);
        c.text(R"({"type":"release"})");
        usleep(1000);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    std::vector<std::string> sent = published();
    sent.erase(sent.begin(), sent.begin() + static_cast<long>(before));
    const auto starts = std::count(sent.begin(), sent.end(), drive_command(50, 50));
    const auto stops = std::count(sent.begin(), sent.end(), drive_command(0, 0));
    EXPECT_GE(starts, 2);
    EXPECT_LE(static_cast<double>(starts), 20 * seconds + 2) << "in " << seconds << " s";
    EXPECT_LE(stops, starts + 1);
    // The history notes the wishes dropped.
    std::string history;
    auto deadline = Clock::now() + Millis(2500);
    while (history.find("drive wishes from") == std::string::npos && Clock::now() < deadline) {
        history = c.next_of("history", Millis(500));
    }
    EXPECT_NE(history.find("drive wishes from 127.0.0.1 dropped: more than 20 a second"),
              std::string::npos)
        << history;
}

// Any page stops the boat at once, the driver or not; the driver's page, and
// any other that was holding, must let go before a wish of theirs counts again.
TEST_F(Console, AnyPageStopsTheBoatAndAnOldWishDoesNotStartItAgain) {
    start();
    WsClient driver;
    WsClient other;
    WsClient bystander;
    open(driver);
    open(other);
    open(bystander);
    driver.text(R"({"type":"drive","left":60,"right":60})");
    ASSERT_TRUE(wait_driving(driver, "you"));
    // The other page holds too, refused while the driver drives.
    other.text(R"({"type":"drive","left":-40,"right":-40})");
    ASSERT_NE(other.next_of("refused").find(kSomeoneElseDriving), std::string::npos);
    usleep(100000);

    bystander.text(R"({"type":"stop"})");
    EXPECT_NE(bystander.next_of("done").find("stop sent"), std::string::npos);
    EXPECT_NE(driver.next_of("stopped").find("\"by\":\"other\""), std::string::npos);
    EXPECT_TRUE(wait_driving(driver, "none", Millis(300))) << "stopped at once";
    const std::vector<std::string> stopped = published();
    const size_t atStop = stopped.size();
    ASSERT_GE(atStop, 2u);
    EXPECT_EQ(stopped[atStop - 2], drive_command(0, 0)) << "the stop, for a boat without a hold";
    EXPECT_EQ(stopped.back(), kHold);

    // Both pages go on sending the wishes they held: none of them counts.
    for (int i = 0; i < 10; i++) {
        driver.text(R"({"type":"drive","left":60,"right":60})");
        other.text(R"({"type":"drive","left":-40,"right":-40})");
        usleep(50000);
    }
    EXPECT_NE(driver.next_of("refused").find(kLetGoFirst), std::string::npos);
    EXPECT_NE(other.next_of("refused").find(kLetGoFirst), std::string::npos);
    std::vector<std::string> held = published();
    EXPECT_EQ(held.size(), atStop) << "nothing after the one stop command: " << held.back();

    // Let go and press again: obeyed.
    driver.text(R"({"type":"release"})");
    driver.text(R"({"type":"drive","left":30,"right":30})");
    EXPECT_TRUE(wait_driving(driver, "you"));
    driver.text(R"({"type":"release"})");
    EXPECT_TRUE(wait_driving(driver, "none"));
    std::vector<std::string> again = published();
    ASSERT_GE(again.size(), atStop + 2);
    EXPECT_EQ(again[atStop], drive_command(30, 30));
    EXPECT_EQ(again.back(), drive_command(0, 0));

    // A stop while nobody drives still sends one stop command and the hold,
    // for whatever else may be driving the boat.
    bystander.text(R"({"type":"stop"})");
    bystander.next_of("done");
    std::vector<std::string> last = published();
    ASSERT_EQ(last.size(), again.size() + 2);
    EXPECT_EQ(last[last.size() - 2], drive_command(0, 0));
    EXPECT_EQ(last.back(), kHold);
}

// A burst from the broker, far more than a page's queue holds, published at
// once: every page that reads stays, and ends with the newest position and
// the whole track.
TEST_F(Console, KeepsEveryReadingPageThroughABrokerBurst) {
    start();
    std::vector<WsClient> pages(3);
    for (WsClient &p : pages) {
        open(p);
    }
    MqttClient boat;
    ASSERT_TRUE(boat.connect(broker.port()));
    const int kBurst = 300;
    auto position = [](int i) {
        return R"({"latitude":47.)" + std::to_string(100000 + i) +
               R"(,"longitude":8.5,"fix":true,"age_s":0})";
    };
    for (int i = 0; i < kBurst; i++) {
        ASSERT_TRUE(boat.send(std::string(kTopic) + "/position", position(i)));
    }
    const std::string newest = "\"latitude\":47." + std::to_string(100000 + kBurst - 1);
    for (size_t n = 0; n < pages.size(); n++) {
        SCOPED_TRACE("page " + std::to_string(n));
        WsClient &p = pages[n];
        bool seen = false;
        int points = 0; // the page's track, as a track message and the points after it say
        bool drawn = false;
        auto deadline = Clock::now() + kDefaultWait;
        while ((!seen || !drawn) && Clock::now() < deadline && !p.closed) {
            std::string m = p.next(Millis(2000));
            const bool has = m.find(newest.substr(11)) != std::string::npos;
            if (m.find("\"type\":\"position\"") != std::string::npos) {
                seen = seen || has;
            } else if (m.find("\"type\":\"track\"") != std::string::npos) {
                cJSON *doc = cJSON_Parse(m.c_str());
                points = cJSON_GetArraySize(cJSON_GetObjectItem(doc, "points"));
                cJSON_Delete(doc);
                drawn = has;
            } else if (m.find("\"type\":\"point\"") != std::string::npos) {
                points++;
                drawn = has;
            }
        }
        EXPECT_FALSE(p.closed) << "a page that reads is kept";
        EXPECT_TRUE(seen) << "the newest position reached the page";
        EXPECT_TRUE(drawn) << "the newest point reached the page's track";
        EXPECT_EQ(points, kBurst) << "the page's track is whole";
    }
    // And still drives.
    pages[1].text(R"({"type":"drive","left":20,"right":20})");
    EXPECT_TRUE(wait_driving(pages[1], "you"));
}

// The service thread held up while the broker brings more than the broker
// side keeps: the oldest messages make room, the newest and every change of
// the link stay.
TEST_F(Console, KeepsTheNewestOfWhatTheBrokerBringsWhileTheServiceIsHeldUp) {
    start({}, true, false);
    MqttClient boat;
    ASSERT_TRUE(boat.connect(broker.port()));
    const int kMany = 10500;
    for (int i = 0; i < kMany; i++) {
        ASSERT_TRUE(boat.send(kTopic, "m" + std::to_string(i)));
    }
    ASSERT_TRUE(boat.publish(kTopic, "last"));
    ASSERT_TRUE(listener.wait_count(kMany + 1, Millis(30000)));
    usleep(500000); // the console's subscription is served alongside the listener's
    ASSERT_TRUE(broker.stop());
    ASSERT_TRUE(broker.restart()) << broker.error();
    // Subscribed again: the broker logs the console's position subscription a second time.
    auto subscribes = [&] {
        const std::string log = broker.log();
        const std::string needle = std::string(" 0 ") + kTopic + "/position\n";
        int n = 0;
        for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) {
            n++;
        }
        return n;
    };
    auto deadline = Clock::now() + Millis(15000);
    while (subscribes() < 2 && Clock::now() < deadline) {
        usleep(50000);
    }
    ASSERT_GE(subscribes(), 2) << broker.log();
    usleep(300000);
    std::vector<Heard> heard = webconsole_BrokerHeard();
    ASSERT_FALSE(heard.empty());
    EXPECT_LE(heard.size(), 10000u);
    std::vector<int> links;
    bool last = false;
    for (const Heard &h : heard) {
        if (h.kind != Heard::message) {
            links.push_back(h.kind);
        }
        last = last || (h.kind == Heard::message && h.payload == "last");
    }
    EXPECT_TRUE(last) << "the newest message was kept";
    EXPECT_EQ(links, (std::vector<int>{Heard::connected, Heard::disconnected, Heard::connected}));
    EXPECT_EQ(heard.back().kind, Heard::connected);
}

TEST_F(Console, DropsAClientThatNeverReadsAndServesTheOthers) {
    start();
    WsClient sleeper;
    ASSERT_TRUE(sleeper.open(webconsole_Port(), "", 4096));
    WsClient reader;
    open(reader);
    // Large reports, far more than a socket buffers, to a client that reads nothing.
    const std::string big(60000, '7');
    const std::string report = R"({"body":{"data":[{"ip":"10.0.0.1","ID":"marvoskelta/02","N":")" +
                               big + R"(","E":""}]}})";
    MqttClient boat;
    ASSERT_TRUE(boat.connect(broker.port()));
    for (int i = 0; i < 200; i++) {
        ASSERT_TRUE(boat.publish(kTopic, report));
        ASSERT_NE(reader.next_of("report"), "") << "the reading client is served";
    }
    // Still not reading, for longer than the console waits for a socket to take
    // anything, while reports keep coming: the kernel's buffers of a socket that
    // does not read can hold megabytes, and a page with nothing waiting for it
    // costs nothing. 9 MB more than any of them holds leaves one waiting.
    for (int i = 0; i < 150; i++) {
        ASSERT_TRUE(boat.publish(kTopic, report));
        usleep(100000);
    }
    sleeper.pending.clear();
    bool gone = false;
    auto deadline = Clock::now() + kDefaultWait;
    while (!gone && Clock::now() < deadline) {
        sleeper.fill(deadline);
        sleeper.pending.clear();
        gone = sleeper.closed;
    }
    EXPECT_TRUE(gone) << "the console closed the client that did not read";
    WsClient late;
    ASSERT_TRUE(late.open(webconsole_Port()));
    EXPECT_NE(late.next_of("report"), "") << "the last report, for a page that opens later";
}

TEST_F(Console, RefusesPagesOfOtherSites) {
    start({{"BOAT_CONSOLE_HOSTS", "boat.example, Dock.example:8443"}});
    const int port = webconsole_Port();
    const std::string p = std::to_string(port);
    const std::string own = "http://127.0.0.1:" + p;
    struct Case {
        std::string origin;
        std::string host; // empty: 127.0.0.1:port
        bool accepted;
    };
    const Case cases[] = {
        {own, "", true},
        {"", "", true}, // a program, not a page: no browser leaves the Origin out
        {"http://localhost:" + p, "localhost:" + p, true},
        {"http://[::1]:" + p, "[::1]:" + p, true},
        {"http://evil.example", "", false},
        {"http://127.0.0.1:" + std::to_string(port + 1), "", false},
        {"null", "", false},
        {own + "/", "", false},
        {own + "x", "", false},
        {"https://127.0.0.1:" + p, "", false},
        {"ws://127.0.0.1:" + p, "", false},
        {"file://127.0.0.1:" + p, "", false},
        {"chrome-extension://127.0.0.1:" + p, "", false},
        {"127.0.0.1:" + p, "", false},
        // Longer than any buffer for it: compared whole all the same.
        {"http://" + std::string(249, 'x'), "", false},
        {"http://" + std::string(5000, 'x'), "", false},
        {own + std::string(300, 'x'), "", false},
        // DNS rebinding: a name of another site that leads here, with its own origin.
        {"http://rebind.example:" + p, "rebind.example:" + p, false},
        {"", "rebind.example:" + p, false},
        {"http://127.0.0.1", "127.0.0.1", false}, // not the port listened on
        {"http://127.0.0.1:" + p + "0", "127.0.0.1:" + p + "0", false},
        {"http://" + std::string(300, 'h'), std::string(300, 'h'), false},
        // The names of BOAT_CONSOLE_HOSTS, a TLS proxy's among them.
        {"https://boat.example", "boat.example", true},
        {"http://boat.example:" + p, "boat.example:" + p, true},
        {"https://dock.example:8443", "dock.example:8443", true},
        {"https://dock.example:9443", "dock.example:9443", false},
        {"https://boat.example", "boat.example.evil", false},
        {"https://boat.example.evil", "boat.example", false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.origin.substr(0, 60) + " from " + k.host.substr(0, 60));
        WsClient c;
        c.host = k.host;
        EXPECT_EQ(c.open(port, k.origin), k.accepted) << c.status;
    }
    // A page that tries again and again is refused each time, not logged each time.
    ::Console printed = printed_both([&] {
        for (int i = 0; i < 50; i++) {
            WsClient c;
            EXPECT_FALSE(c.open(port, "http://evil.example"));
        }
    });
    size_t lines = 0;
    for (size_t at = printed.err.find('\n'); at != std::string::npos;
         at = printed.err.find('\n', at + 1)) {
        lines++;
    }
    EXPECT_LE(lines, 4u) << printed.err;
    // A request without a Host at all.
    EXPECT_EQ(http_status(port, "GET / HTTP/1.0\r\n\r\n"), "HTTP/1.0 403 Forbidden");
    // The page itself is not served under another site's name either.
    EXPECT_EQ(http_status(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n\r\n"),
              "HTTP/1.1 200 OK");
    EXPECT_EQ(http_status(port, "GET / HTTP/1.1\r\nHost: rebind.example:" + p + "\r\n\r\n")
                  .rfind("HTTP/1.1 403", 0),
              0u);
}

TEST_F(Console, AnswersOnlyGetAndHeadWithLargeHeaders) {
    start();
    const int port = webconsole_Port();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    struct Case {
        std::string request;
        std::string status;
    };
    // Cookies of other programs on 127.0.0.1 come along, up to 16 KiB of them.
    const std::string cookie8 = "Cookie: a=" + std::string(8 * 1024, 'c') + "\r\n";
    const std::string cookie15 = "Cookie: a=" + std::string(15 * 1024, 'c') + "\r\n";
    const Case cases[] = {
        {"GET / HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200 OK"},
        {"HEAD / HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200 OK"},
        {"GET /console.js HTTP/1.1\r\n" + host + cookie8 + "\r\n", "HTTP/1.1 200 OK"},
        {"GET / HTTP/1.1\r\n" + host + cookie15 + "\r\n", "HTTP/1.1 200 OK"},
        {"POST / HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed"},
        {"PUT /index.html HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed"},
        {"DELETE / HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 405 Method Not Allowed"},
        {"OPTIONS / HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 405 Method Not Allowed"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.request.substr(0, 30));
        EXPECT_EQ(http_status(port, k.request), k.status);
    }
    // And the page's WebSocket with them.
    WsClient c;
    c.extra = cookie15;
    EXPECT_TRUE(c.open(port, "http://127.0.0.1:" + std::to_string(port))) << c.status;
}

// Connections beyond the limit are closed at their accept, and logged once a
// second at most; pages that do not log in are closed after the deadline.
TEST_F(Console, LimitsConnectionsAndGivesTheLoginADeadline) {
    TempDir dir;
    ASSERT_TRUE(write_text_file(dir.file("password"), "s3cret boat\n"));
    start({{"BOAT_CONSOLE_PASSWORD_FILE", dir.file("password")},
           {"BOAT_CONSOLE_MAX_CONNECTIONS", "8"}});
    const int port = webconsole_Port();
    // Pages that never log in and sockets that never say a word, up to the limit.
    std::vector<std::unique_ptr<WsClient>> idle;
    for (int i = 0; i < 5; i++) {
        idle.push_back(std::make_unique<WsClient>());
        ASSERT_TRUE(idle.back()->open(port)) << i;
    }
    std::vector<int> silent;
    for (int i = 0; i < 3; i++) {
        silent.push_back(connect_to(port));
        ASSERT_GE(silent.back(), 0);
    }
    usleep(200000); // accepted
    std::vector<int> refused;
    ::Console printed = printed_both([&] {
        for (int i = 0; i < 40; i++) {
            refused.push_back(connect_to(port));
        }
        for (int fd : refused) {
            EXPECT_TRUE(closed_within(fd, Millis(3000))) << "refused at once";
            close(fd);
        }
    });
    EXPECT_NE(printed.err.find("refused"), std::string::npos) << printed.err;
    size_t lines = 0;
    for (size_t at = printed.err.find("refused"); at != std::string::npos;
         at = printed.err.find("refused", at + 1)) {
        lines++;
    }
    EXPECT_LE(lines, 4u) << printed.err;
    // No spinning while full.
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    usleep(500000);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    auto cpu_us = [](const rusage &r) {
        return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000L + r.ru_utime.tv_usec +
               r.ru_stime.tv_usec;
    };
    EXPECT_LT(cpu_us(after) - cpu_us(before), 250000L) << "the service thread spins";
    // The deadline closes the idle ones; the operator gets in again.
    for (auto &c : idle) {
        EXPECT_TRUE(c->wait_closed(Millis(15000)));
    }
    for (int fd : silent) {
        EXPECT_TRUE(closed_within(fd, Millis(15000)));
        close(fd);
    }
    WsClient op;
    ASSERT_TRUE(op.open(port));
    op.text(R"({"type":"login","password":"s3cret boat"})");
    EXPECT_NE(op.next_of("login").find("\"ok\":true"), std::string::npos);
    // Logged in: no deadline any more.
    EXPECT_EQ(op.next_of("nothing", Millis(6500)), "");
    EXPECT_FALSE(op.closed);
}

// One address holds eight connections at most, whatever the console's limit:
// one machine re-opening sockets leaves room for the operator's.
TEST_F(Console, LimitsTheConnectionsOfOneAddress) {
    start();
    const int port = webconsole_Port();
    std::vector<std::unique_ptr<WsClient>> flood;
    ::Console printed = printed_both([&] {
        for (int i = 0; i < 20; i++) {
            flood.push_back(std::make_unique<WsClient>());
            flood.back()->source = "127.0.0.66";
            flood.back()->open(port);
        }
    });
    size_t open = 0;
    for (auto &c : flood) {
        open += !c->closed && c->status.rfind("HTTP/1.1 101", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(open, 8u);
    EXPECT_NE(printed.err.find("from 127.0.0.66: 8 are open from there"), std::string::npos)
        << printed.err;
    WsClient operatorPage;
    operatorPage.source = "127.0.0.67";
    ASSERT_TRUE(operatorPage.open(port)) << "another address gets in";
    // One closes: its address may have one more.
    flood.front().reset();
    usleep(200000);
    WsClient again;
    again.source = "127.0.0.66";
    EXPECT_TRUE(again.open(port));
}

// Ten passwords a second are looked at over all addresses, beside each
// address's own wait: 40 addresses guessing at once get no more looked at.
TEST_F(Console, LooksAtTenPasswordsASecondFromAllAddresses) {
    TempDir dir;
    ASSERT_TRUE(write_text_file(dir.file("password"), "s3cret boat\n"));
    start({{"BOAT_CONSOLE_PASSWORD_FILE", dir.file("password")}});
    std::vector<std::unique_ptr<WsClient>> guessers;
    for (int i = 0; i < 40; i++) {
        guessers.push_back(std::make_unique<WsClient>());
        guessers.back()->source = "127.0.2." + std::to_string(i + 1);
        ASSERT_TRUE(guessers.back()->open(webconsole_Port()));
        ASSERT_NE(guessers.back()->next_of("hello"), "");
    }
    const auto began = Clock::now();
    for (auto &c : guessers) {
        c->text(R"({"type":"login","password":"a guess of many"})");
    }
    int busy = 0;
    int looked = 0;
    for (auto &c : guessers) {
        std::string error;
        for (std::string m = c->next(); !m.empty(); m = c->next()) {
            if (m.find("\"type\":\"error\"") != std::string::npos) {
                error = m;
            }
            if (m.find("\"type\":\"login\"") != std::string::npos) {
                break;
            }
        }
        if (error.find("too many passwords tried at once: try again in 1 s") != std::string::npos) {
            busy++;
        } else {
            looked++;
        }
    }
    if (Clock::now() - began < Millis(900)) {
        EXPECT_EQ(looked, 10);
        EXPECT_EQ(busy, 30);
    }
    // A second later the operator's guess is looked at.
    usleep(1100000);
    WsClient op;
    op.source = "127.0.2.200";
    ASSERT_TRUE(op.open(webconsole_Port()));
    op.text(R"({"type":"login","password":"s3cret boat"})");
    EXPECT_NE(op.next_of("login").find("\"ok\":true"), std::string::npos);
}

TEST_F(Console, SlowsAndLogsWrongPasswords) {
    TempDir dir;
    ASSERT_TRUE(write_text_file(dir.file("password"), "s3cret boat\n"));
    start({{"BOAT_CONSOLE_PASSWORD_FILE", dir.file("password")}});
    auto login = [&](const std::string &password, std::string *error = nullptr,
                     const std::string &from = "127.0.0.9") {
        WsClient c;
        c.source = from;
        EXPECT_TRUE(c.open(webconsole_Port()));
        c.text(R"({"type":"login","password":")" + password + "\"}");
        std::string reply;
        for (std::string m = c.next(); !m.empty(); m = c.next()) {
            if (m.find("\"type\":\"error\"") != std::string::npos && error != nullptr) {
                *error = m;
            }
            if (m.find("\"type\":\"login\"") != std::string::npos) {
                reply = m;
                break;
            }
        }
        return reply.find("\"ok\":true") != std::string::npos;
    };
    ::Console printed = printed_both([&] {
        EXPECT_FALSE(login("guess 1"));
        // The next guess at once is not looked at, even the right one.
        std::string error;
        EXPECT_FALSE(login("s3cret boat", &error));
        EXPECT_NE(error.find("try again in 1 s"), std::string::npos) << error;
        EXPECT_TRUE(login("s3cret boat", nullptr, "127.0.0.10")) << "another address";
        usleep(1100000);
        EXPECT_FALSE(login("guess 2"));
        error.clear();
        usleep(1100000);
        EXPECT_FALSE(login("s3cret boat", &error)) << "the wait grows";
        EXPECT_NE(error.find("try again in 1 s"), std::string::npos) << error;
        usleep(1000000);
        EXPECT_TRUE(login("s3cret boat"));
        EXPECT_FALSE(login("guess 3")) << "the right one starts again from the shortest wait";
        usleep(1100000);
        EXPECT_TRUE(login("s3cret boat"));
    });
    EXPECT_NE(printed.err.find("failed login from 127.0.0.9"), std::string::npos) << printed.err;
    EXPECT_EQ(printed.err.find("s3cret"), std::string::npos);
    EXPECT_EQ(printed.err.find("guess"), std::string::npos);
}

TEST_F(Console, AsksForThePasswordWhenItHasOne) {
    TempDir dir;
    ASSERT_TRUE(write_text_file(dir.file("password"), "s3cret boat\n"));
    start({{"BOAT_CONSOLE_PASSWORD_FILE", dir.file("password")}});
    struct Case {
        std::string password;
        bool ok;
    };
    int from = 20;
    for (const Case &k : {Case{"s3cret boa", false}, Case{"s3cret boat!", false},
                          Case{"S3cret boat", false}, Case{"", false}, Case{"s3cret boat", true}}) {
        SCOPED_TRACE(k.password);
        WsClient c;
        // Each from an address of its own: a wrong guess holds back the next from the same one.
        c.source = "127.0.0." + std::to_string(from++);
        ASSERT_TRUE(c.open(webconsole_Port()));
        EXPECT_NE(c.next_of("hello").find("\"login\":true"), std::string::npos);
        c.text(R"({"type":"drive","left":10,"right":10})");
        EXPECT_NE(c.next_of("error").find("log in first"), std::string::npos);
        c.text(R"({"type":"login","password":")" + k.password + "\"}");
        std::string reply = c.next_of("login");
        EXPECT_NE(reply.find(k.ok ? "\"ok\":true" : "\"ok\":false"), std::string::npos) << reply;
        if (k.ok) {
            EXPECT_NE(c.next_of("hello").find(kTopic), std::string::npos);
            c.text(R"({"type":"report"})");
            EXPECT_NE(c.next_of("done"), "");
        } else {
            EXPECT_TRUE(c.wait_closed()) << "one guess a connection";
        }
    }
    EXPECT_EQ(published(), std::vector<std::string>{R"({"head":{"message_type":5},"body":{}})"});
}

TEST_F(Console, SettingsKeepTheConsoleToLoopbackWithoutAPassword) {
    std::string error;
    struct Case {
        std::string listen;
        bool password;
        bool ok;
    };
    TempDir dir;
    ASSERT_TRUE(write_text_file(dir.file("password"), "harbour7\n"));
    for (const Case &k : {Case{"127.0.0.1", false, true}, Case{"::1", false, true},
                          Case{"localhost", false, true}, Case{"0.0.0.0", false, false},
                          Case{"192.168.1.5", false, false}, Case{"0.0.0.0", true, true}}) {
        SCOPED_TRACE(k.listen);
        webconsole_Defaults();
        ASSERT_TRUE(webconsole_Set("BOAT_CONSOLE_LISTEN", k.listen, error)) << error;
        if (k.password) {
            ASSERT_TRUE(webconsole_Set("BOAT_CONSOLE_PASSWORD_FILE", dir.file("password"), error));
        }
        EXPECT_EQ(webconsole_Check(error), k.ok) << error;
    }
    ASSERT_TRUE(write_text_file(dir.file("empty"), "\n"));
    EXPECT_FALSE(webconsole_Set("BOAT_CONSOLE_PASSWORD_FILE", dir.file("empty"), error));
    // An address, never an interface's name.
    for (const char *listen : {"127.evil", "lo", "", "127.0.0.1 ", "localhost.example"}) {
        EXPECT_FALSE(webconsole_Set("BOAT_CONSOLE_LISTEN", listen, error)) << listen;
    }
    EXPECT_FALSE(webconsole_Set("BOAT_CONSOLE_PORT", "65536", error));
    EXPECT_FALSE(
        webconsole_Set("BOAT_CONSOLE_TILE_URL", "https://tiles.example/{z}/{x}.png", error));
    EXPECT_FALSE(webconsole_Set("BOAT_CLIENT_ID", "device/quendrova2", error))
        << "the controller's";
    // An address of no interface here: said so, not served on nowhere, for
    // any port; one of the loopback network is served.
    int freePort = 0;
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        freePort = ntohs(a.sin_port);
        close(fd);
    }
    struct Listen {
        std::string address;
        int port;
        bool serves;
    };
    for (const Listen &k :
         {Listen{"192.0.2.77", 0, false}, Listen{"192.0.2.77", freePort, false},
          Listen{"2001:db8::77", freePort, false}, Listen{"127.0.0.2", freePort, true}}) {
        SCOPED_TRACE(k.address + " port " + std::to_string(k.port));
        webconsole_Defaults();
        ASSERT_TRUE(webconsole_Set("BOAT_CONSOLE_LISTEN", k.address, error));
        ASSERT_TRUE(webconsole_Set("BOAT_CONSOLE_PASSWORD_FILE", dir.file("password"), error));
        ASSERT_TRUE(webconsole_Set("BOAT_CONSOLE_PORT", std::to_string(k.port), error));
        ASSERT_TRUE(webconsole_Check(error)) << error;
        EXPECT_EQ(webconsole_Start(error), k.serves) << error;
        if (k.serves) {
            EXPECT_EQ(webconsole_Port(), k.port);
        } else {
            EXPECT_NE(error.find("cannot listen on " + k.address), std::string::npos) << error;
        }
        webconsole_Finish();
    }
    // The fleet topics follow the device topic unless set.
    webconsole_Defaults();
    ASSERT_TRUE(webconsole_Set("BOAT_DEVICE_TOPIC", "fleet/7", error));
    EXPECT_EQ(gStatusTopic, "fleet/7/status");
    EXPECT_EQ(gPositionTopic, "fleet/7/position");
    webconsole_Defaults();
}

// boat-console's settings read from the environment and the flags, in the
// process: each bad one stops it with exit status 2 and its message alone on
// standard error, and no password shows.
struct ConsoleRead : testing::Test {
    const char *const names[24] = {"BOAT_CONSOLE_HOSTS",
                                   "BOAT_CONSOLE_MAX_CONNECTIONS",
                                   "BOAT_CONSOLE_LISTEN",
                                   "BOAT_CONSOLE_PORT",
                                   "BOAT_CONSOLE_PASSWORD_FILE",
                                   "BOAT_CONSOLE_CERT",
                                   "BOAT_CONSOLE_CLIENT_ID",
                                   "BOAT_BROKER_PORT",
                                   "BOAT_BROKER_USER",
                                   "BOAT_BROKER_PASSWORD",
                                   "BOAT_BROKER_PASSWORD_FILE",
                                   "BOAT_BROKER_CA_FILE",
                                   "BOAT_BROKER_CA_DIR",
                                   "BOAT_BROKER_CERT_FILE",
                                   "BOAT_BROKER_KEY_FILE",
                                   "BOAT_BROKER_KEY_PASSWORD_FILE",
                                   "BOAT_STATUS_TOPIC",
                                   "BOAT_DEVICE_TOPIC",
                                   "BOAT_POSITION_TOPIC",
                                   "BOAT_REPORT_TOPIC",
                                   "BOAT_KEEPALIVE",
                                   "BOAT_COMMAND_PATHS",
                                   "BOAT_CONSOLE_TILE_URL",
                                   "BOAT_CONSOLE_ROOT"};
    Env saved;

    void SetUp() override {
        for (const char *name : names) {
            const char *v = getenv(name);
            saved.push_back({name, v != nullptr ? std::optional<std::string>(v) : std::nullopt});
            unsetenv(name);
        }
    }
    void TearDown() override {
        for (const EnvVar &e : saved) {
            if (e.value) {
                setenv(e.name.c_str(), e.value->c_str(), 1);
            } else {
                unsetenv(e.name.c_str());
            }
        }
        webconsole_Defaults();
    }

    int read(const Env &env, std::vector<std::string> args, ::Console &printed) {
        for (const char *name : names) {
            unsetenv(name);
        }
        for (const EnvVar &e : env) {
            setenv(e.name.c_str(), e.value->c_str(), 1);
        }
        args.insert(args.begin(), "boat-console");
        std::vector<char *> argv;
        for (std::string &a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        int status = 0;
        printed = printed_both(
            [&] { status = webconsole_Read(static_cast<int>(args.size()), argv.data()); });
        return status;
    }
};

// A tile address becomes the page's one source of images beside its own: http
// or https of a plain host, nothing that could end the policy or add a source.
TEST(ConsoleTiles, AnAddressOfAPlainHostIsTheOneImageOriginAndNothingElseIsTaken) {
    struct Case {
        const char *url;
        const char *origin; // nullptr: refused
    };
    for (const Case &k : {
             Case{"https://tile.example.org/{z}/{x}/{y}.png", "https://tile.example.org"},
             Case{"http://127.0.0.1:8081/{z}/{x}/{y}.png", "http://127.0.0.1:8081"},
             Case{"https://{s}.tile.example.org/{z}/{x}/{y}.png", "https://*.tile.example.org"},
             Case{"http://[::1]:9000/t?z={z}&x={x}&y={y}", "http://[::1]:9000"},
             Case{"ftp://tile.example.org/{z}/{x}/{y}.png", nullptr},
             Case{"//tile.example.org/{z}/{x}/{y}.png", nullptr},
             Case{"javascript:alert(1)//{z}{x}{y}", nullptr},
             Case{"https://tile.example.org", nullptr},
             Case{"https://a.example; img-src */{z}/{x}/{y}", nullptr},
             Case{"https://*/{z}/{x}/{y}.png", nullptr},
             Case{"https://user@tile.example.org/{z}/{x}/{y}.png", nullptr},
             Case{"https://tile.example.org:99999/{z}/{x}/{y}.png", nullptr},
             Case{"https://tile.example.org/{z}/{x}/{y}.png\" onerror=\"x", nullptr},
             Case{"https://tile.example.org/{z}/{x}.png", nullptr},
         }) {
        SCOPED_TRACE(k.url);
        webconsole_Defaults();
        std::string error;
        EXPECT_EQ(webconsole_Set("BOAT_CONSOLE_TILE_URL", k.url, error), k.origin != nullptr);
        EXPECT_EQ(gWebConsoleTileOrigin, k.origin != nullptr ? k.origin : "");
        EXPECT_EQ(gWebConsoleTileUrl, k.origin != nullptr ? k.url : "");
        if (k.origin == nullptr) {
            EXPECT_NE(error.find("BOAT_CONSOLE_TILE_URL"), std::string::npos) << error;
        }
    }
    webconsole_Defaults();
}

TEST_F(ConsoleRead, BadSettingsStopWithStatusTwo) {
    TempDir dir;
    ASSERT_TRUE(write_text_file(dir.file("key.pw"), "secret-xyz\n"));
    ASSERT_TRUE(write_text_file(dir.file("short.pw"), "seven77\n"));
    struct Case {
        const char *label;
        Env env;
        std::vector<std::string> args;
        std::string message;
    };
    const std::string noPassword =
        ": passwords are never taken from the command line; use a password file\n";
    const Case cases[] = {
        {"console_port",
         {{"BOAT_CONSOLE_PORT", "65536"}},
         {},
         "boat-console: BOAT_CONSOLE_PORT: '65536' is not a port number from 0 to 65535\n"},
        {"console_port_flag",
         {},
         {"--port=x"},
         "boat-console: BOAT_CONSOLE_PORT: 'x' is not a port number from 0 to 65535\n"},
        {"broker_port",
         {{"BOAT_BROKER_PORT", "0"}},
         {},
         "boat-console: BOAT_BROKER_PORT: '0' is not a port number from 1 to 65535\n"},
        {"broker_port_flag",
         {},
         {"--broker-port", "70000"},
         "boat-console: BOAT_BROKER_PORT: '70000' is not a port number from 1 to 65535\n"},
        {"client_id",
         {{"BOAT_CONSOLE_CLIENT_ID", ""}},
         {},
         "boat-console: BOAT_CONSOLE_CLIENT_ID: the client identifier must be 1 to 65535 bytes "
         "of UTF-8\n"},
        {"client_id_flag",
         {},
         {"--client-id="},
         "boat-console: BOAT_CONSOLE_CLIENT_ID: the client identifier must be 1 to 65535 bytes "
         "of UTF-8\n"},
        {"status_topic",
         {},
         {"--status-topic", "fleet/#/x"},
         "boat-console: BOAT_STATUS_TOPIC: 'fleet/#/x' is not a topic one can subscribe to\n"},
        {"device_topic",
         {{"BOAT_DEVICE_TOPIC", "fleet/#"}},
         {},
         "boat-console: BOAT_DEVICE_TOPIC: 'fleet/#' is not a topic one can publish to\n"},
        {"password_without_user",
         {{"BOAT_BROKER_PASSWORD", "secret-xyz"}},
         {},
         "boat-console: BOAT_BROKER_PASSWORD: a password needs a user name (BOAT_BROKER_USER)\n"},
        {"listen_beyond_loopback_without_password",
         {},
         {"--listen", "0.0.0.0"},
         "boat-console: BOAT_CONSOLE_LISTEN: listening on 0.0.0.0 lets others drive the boat: "
         "give the page a password (BOAT_CONSOLE_PASSWORD_FILE)\n"},
        {"certificate_without_key",
         {{"BOAT_CONSOLE_CERT", "/etc/hostname"}},
         {},
         "boat-console: BOAT_CONSOLE_CERT and BOAT_CONSOLE_KEY go together\n"},
        {"broker_password_flag",
         {},
         {"--broker-password=secret-xyz"},
         "boat-console: --broker-password" + noPassword},
        {"password_flag",
         {},
         {"--password", "secret-xyz"},
         "boat-console: --password" + noPassword},
        {"broker_certificate_without_key",
         {{"BOAT_BROKER_CERT_FILE", "/etc/hostname"}},
         {},
         "boat-console: BOAT_BROKER_CERT_FILE: a certificate needs its key "
         "(BOAT_BROKER_KEY_FILE)\n"},
        {"broker_key_without_certificate",
         {},
         {"--broker-key-file", "/etc/hostname"},
         "boat-console: BOAT_BROKER_KEY_FILE: a key needs its certificate "
         "(BOAT_BROKER_CERT_FILE)\n"},
        {"broker_key_password_without_key",
         {{"BOAT_BROKER_KEY_PASSWORD_FILE", dir.file("key.pw")}},
         {},
         "boat-console: BOAT_BROKER_KEY_PASSWORD_FILE: a key password needs a key "
         "(BOAT_BROKER_KEY_FILE)\n"},
        {"broker_ca_file_unreadable",
         {{"BOAT_BROKER_CA_FILE", dir.file("none.crt")}},
         {},
         "boat-console: BOAT_BROKER_CA_FILE: cannot read '" + dir.file("none.crt") +
             "': No such file or directory\n"},
        {"broker_ca_dir_flag",
         {},
         {"--broker-ca-dir=" + dir.file("none")},
         "boat-console: BOAT_BROKER_CA_DIR: '" + dir.file("none") +
             "' is not a directory one can read: No such file or directory\n"},
        {"broker_key_password_flag",
         {},
         {"--broker-key-password", "secret-xyz"},
         "boat-console: --broker-key-password" + noPassword},
        {"short_password",
         {{"BOAT_CONSOLE_PASSWORD_FILE", dir.file("short.pw")}},
         {},
         "boat-console: BOAT_CONSOLE_PASSWORD_FILE: " + dir.file("short.pw") +
             " must hold a password of 8 to 4096 bytes without NUL\n"},
        {"listen_on_an_interface_name",
         {{"BOAT_CONSOLE_LISTEN", "127.evil"}},
         {},
         "boat-console: BOAT_CONSOLE_LISTEN: '127.evil' is not an address (an IPv4 or IPv6 "
         "address, or localhost)\n"},
        {"hosts",
         {},
         {"--hosts", "boat.example,evil/example"},
         "boat-console: BOAT_CONSOLE_HOSTS: 'evil/example' is not a host name, with or without "
         ":port\n"},
        {"max_connections",
         {{"BOAT_CONSOLE_MAX_CONNECTIONS", "0"}},
         {},
         "boat-console: BOAT_CONSOLE_MAX_CONNECTIONS: '0' is not a number from 1 to 4096\n"},
        {"unknown_flag", {}, {"--nope"}, "boat-console: --nope: unknown option (see --help)\n"},
        {"flag_without_value",
         {},
         {"--listen"},
         "boat-console: --listen needs a value (see --help)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ::Console printed;
        EXPECT_EQ(read(c.env, c.args, printed), 2);
        EXPECT_EQ(printed.out, "");
        EXPECT_EQ(printed.err, c.message);
    }
}

// The first bad setting read is the one named: the environment before the
// flags, and in it the broker's settings (their password file first), the
// fleet topics, then the console's own, in the order they came to the console.
TEST_F(ConsoleRead, SeveralBadSettingsNameTheFirstRead) {
    const std::string kBrokerPort =
        "boat-console: BOAT_BROKER_PORT: '0' is not a port number from 1 to 65535\n";
    const std::string kMaxConnections =
        "boat-console: BOAT_CONSOLE_MAX_CONNECTIONS: '0' is not a number from 1 to 4096\n";
    struct Case {
        Env env;
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{{"BOAT_CONSOLE_LISTEN", "foo"}, {"BOAT_CONSOLE_CLIENT_ID", ""}},
         {},
         "boat-console: BOAT_CONSOLE_CLIENT_ID: the client identifier must be 1 to 65535 bytes "
         "of UTF-8\n"},
        {{{"BOAT_CONSOLE_HOSTS", "a b"}, {"BOAT_CONSOLE_PORT", "x"}},
         {},
         "boat-console: BOAT_CONSOLE_PORT: 'x' is not a port number from 0 to 65535\n"},
        {{{"BOAT_CONSOLE_LISTEN", "foo"}, {"BOAT_BROKER_PORT", "0"}}, {}, kBrokerPort},
        {{{"BOAT_CONSOLE_MAX_CONNECTIONS", "0"}, {"BOAT_STATUS_TOPIC", "a/#/b"}},
         {},
         "boat-console: BOAT_STATUS_TOPIC: 'a/#/b' is not a topic one can subscribe to\n"},
        {{{"BOAT_BROKER_PORT", "0"}, {"BOAT_BROKER_PASSWORD_FILE", "/nonexistent/pw"}},
         {},
         "boat-console: BOAT_BROKER_PASSWORD_FILE: cannot read /nonexistent/pw: No such file or "
         "directory\n"},
        {{{"BOAT_COMMAND_PATHS", "3"}, {"BOAT_CONSOLE_MAX_CONNECTIONS", "0"}}, {}, kMaxConnections},
        {{{"BOAT_CONSOLE_ROOT", ""}, {"BOAT_CONSOLE_TILE_URL", "x"}},
         {},
         "boat-console: BOAT_CONSOLE_TILE_URL: the address must hold {z}, {x} and {y}\n"},
        {{{"BOAT_BROKER_PORT", "0"}}, {"--max-connections=0"}, kBrokerPort},
        {{}, {"--max-connections=0", "--broker-port=0"}, kMaxConnections},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        ::Console printed;
        EXPECT_EQ(read(c.env, c.args, printed), 2);
        EXPECT_EQ(printed.out, "");
        EXPECT_EQ(printed.err, c.message);
    }
}

// The console subscribes to the fleet topics: a wildcard is a topic it can
// watch a fleet by, where the controller, which publishes there, refuses one.
TEST_F(ConsoleRead, FleetTopicsTakeWildcards) {
    ::Console printed;
    ASSERT_EQ(
        read({{"BOAT_STATUS_TOPIC", "fleet/+/status"}}, {"--position-topic=fleet/#"}, printed), -1)
        << printed.err;
    EXPECT_EQ(printed.out + printed.err, "");
    EXPECT_EQ(gStatusTopic, "fleet/+/status");
    EXPECT_EQ(gPositionTopic, "fleet/#");
}

// The defaults as the papers write them (the defaults file's lines, the
// guide), from the rows through --print-settings: each one given changes
// nothing. The page root's is the package's, where this build has its own.
TEST_F(ConsoleRead, DefaultsAsThePapersWriteThemAreTheDefaults) {
    ::Console printed;
    ASSERT_EQ(read({}, {"--print-settings"}, printed), 0) << printed.err;
    Env defaults = printed_defaults(printed.out);
    std::erase_if(defaults, [](const EnvVar &e) { return e.name == "BOAT_CONSOLE_ROOT"; });
    ASSERT_GT(defaults.size(), 10U) << printed.out;
    EXPECT_EQ(printed.out.find("--print-settings"), std::string::npos);
    Env saved = saved_env(defaults);
    for (const EnvVar &e : defaults) {
        unsetenv(e.name.c_str());
    }
    auto state = [] {
        std::string text;
        for (const BrokerAddress &broker : gBrokers) {
            text += broker_Text(broker) + ",";
        }
        for (const std::string *setting :
             {&gWebConsoleListen, &gWebConsolePassword, &gWebConsoleTileUrl, &gWebConsoleTileOrigin,
              &gWebConsoleTileAttribution, &gWebConsoleRoot, &gWebConsoleCert, &gWebConsoleKey,
              &gReportTopic, &gStatusTopic, &gPositionTopic, &gBrokerUser, &gBrokerPassword,
              &gDeviceTopic, &gBrokerCaDir}) {
            text += " " + *setting;
        }
        for (const std::string &host : gWebConsoleHosts) {
            text += " host " + host;
        }
        for (int number : {gWebConsolePort, gWebConsoleMaxConnections, gBrokerPort, gKeepalive,
                           static_cast<int>(gBrokerTls), gCommandPaths}) {
            text += " " + std::to_string(number);
        }
        return text;
    };
    EXPECT_EQ(read({}, {}, printed), -1) << printed.err;
    const std::string untouched = state();
    EXPECT_EQ(read(defaults, {}, printed), -1) << printed.err;
    EXPECT_EQ(state(), untouched);
    restore_env(saved);
}

TEST_F(ConsoleRead, GoodSettingsAndHelp) {
    ::Console printed;
    // A topic may hold the word password: only a flag's name is looked at.
    ASSERT_EQ(read({{"BOAT_DEVICE_TOPIC", "fleet/7"}},
                   {"--status-topic=fleet/password", "--port", "0"}, printed),
              -1)
        << printed.err;
    EXPECT_EQ(printed.out + printed.err, "");
    EXPECT_EQ(gStatusTopic, "fleet/password");
    EXPECT_EQ(gPositionTopic, "fleet/7/position");
    EXPECT_EQ(gWebConsolePort, 0);

    EXPECT_EQ(read({{"BOAT_BROKER_USER", "boat"}, {"BOAT_BROKER_PASSWORD", "secret-xyz"}},
                   {"--help"}, printed),
              0);
    EXPECT_EQ(printed.err, "");
    for (const char *name : names) {
        EXPECT_NE(printed.out.find(name), std::string::npos) << name;
    }
    for (const char *flag :
         {"--listen ADDRESS", "--port PORT", "--password-file FILE", "--tile-url URL",
          "--cert FILE", "--key FILE", "--root DIR", "--client-id ID", "--broker-host HOST",
          "--broker-password-file FILE", "--broker-ca-file FILE", "--broker-ca-dir DIR",
          "--broker-cert-file FILE", "--broker-key-file FILE", "--broker-key-password-file FILE",
          "--position-topic TOPIC", "--hosts NAMES", "--max-connections N",
          "--tile-attribution TEXT"}) {
        EXPECT_NE(printed.out.find(flag), std::string::npos) << flag;
    }
    EXPECT_EQ(printed.out.find("secret-xyz"), std::string::npos);
}

TEST_F(Console, TrackComesFromThePositionTopicOrElseFromTheReport) {
    start();
    MqttClient boat;
    ASSERT_TRUE(boat.connect(broker.port()));
    WsClient c;
    open(c);
    // A report's N/E: NMEA ddmm.mmmm, taken as north and east.
    ASSERT_TRUE(boat.publish(
        kTopic,
        R"({"body":{"data":[{"ip":"10.0.0.9","ID":"marvoskelta/02","N":"4722.61704","E":"00832.50200"}]}})"));
    std::string report = c.next_of("report");
    EXPECT_NE(report.find("\"ip\":\"10.0.0.9\""), std::string::npos) << report;
    EXPECT_NE(report.find("\"connectfail\":false"), std::string::npos) << report;
    std::string point = c.next_of("point");
    cJSON *p = cJSON_Parse(point.c_str());
    ASSERT_NE(p, nullptr) << point;
    EXPECT_NEAR(cJSON_GetObjectItem(p, "latitude")->valuedouble, 47 + 22.61704 / 60, 1e-9);
    EXPECT_NEAR(cJSON_GetObjectItem(p, "longitude")->valuedouble, 8 + 32.502 / 60, 1e-9);
    cJSON_Delete(p);

    // The fleet's retained position and status, as the controller will publish them.
    ASSERT_TRUE(boat.publish(std::string(kTopic) + "/status", "online", 0, true));
    ASSERT_TRUE(boat.publish(
        std::string(kTopic) + "/position",
        R"({"latitude":-33.8568,"longitude":151.2153,"fix":true,)"
        R"("time":"2026-12-22T20:00:00Z","speed_knots":2.5,"course_deg":90,"age_s":1})",
        0, true));
    EXPECT_NE(c.next_of("status").find("\"status\":\"online\""), std::string::npos);
    std::string position = c.next_of("position");
    EXPECT_NE(position.find("\"speed_knots\":2.5"), std::string::npos) << position;
    EXPECT_NE(c.next_of("point").find("\"latitude\":-33.8568"), std::string::npos);

    // Once the topic speaks, reports no longer add points.
    ASSERT_TRUE(boat.publish(
        kTopic,
        R"({"body":{"data":[{"ip":"10.0.0.9","ID":"marvoskelta/02","N":"4700.00000","E":"00800.00000"}]}})"));
    c.next_of("report");
    EXPECT_EQ(c.next_of("point", Millis(500)), "");

    // A page that opens later gets the status, the track and the last position.
    WsClient late;
    ASSERT_TRUE(late.open(webconsole_Port()));
    EXPECT_NE(late.next_of("status").find("online"), std::string::npos);
    std::string track = late.next_of("track");
    EXPECT_NE(track.find("[[47.37"), std::string::npos) << track;
    // From Zurich to Sydney at once: a jump, drawn as a gap.
    EXPECT_NE(track.find("[-33.8568,151.2153,true]"), std::string::npos) << track;
    EXPECT_NE(late.next_of("position").find("\"age_ms\":"), std::string::npos);
}

// A position the broker kept from long ago, and one without a fix: the page
// is told the first is retained, and neither is drawn as where the boat is.
TEST_F(Console, AnOldRetainedPositionOrOneWithoutAFixIsNoFreshPoint) {
    MqttClient boat;
    ASSERT_TRUE(boat.connect(broker.port()));
    ASSERT_TRUE(boat.publish(std::string(kTopic) + "/position",
                             R"({"latitude":47.1,"longitude":8.2,"fix":false,"age_s":86400})", 0,
                             true));
    start();
    WsClient c;
    ASSERT_TRUE(c.open(webconsole_Port()));
    std::string position = c.next_of("position");
    EXPECT_NE(position.find("\"retained\":true"), std::string::npos) << position;
    EXPECT_NE(position.find("\"age_s\":86400"), std::string::npos) << position;
    EXPECT_EQ(c.next_of("point", Millis(500)), "") << "no fix: not drawn";

    ASSERT_TRUE(boat.publish(std::string(kTopic) + "/position",
                             R"({"latitude":47.2,"longitude":8.3,"fix":false,"age_s":0})"));
    position = c.next_of("position");
    EXPECT_EQ(position.find("retained"), std::string::npos) << position;
    EXPECT_EQ(c.next_of("point", Millis(500)), "") << "no fix: not drawn";
    ASSERT_TRUE(boat.publish(std::string(kTopic) + "/position",
                             R"({"latitude":47.3,"longitude":8.4,"fix":true,"age_s":0})"));
    EXPECT_NE(c.next_of("point").find("47.3"), std::string::npos);
    WsClient late;
    ASSERT_TRUE(late.open(webconsole_Port()));
    EXPECT_EQ(late.next_of("track"), R"({"type":"track","points":[[47.3,8.4]]})");
}

TEST_F(Console, FollowsTheBrokerThroughARestart) {
    start();
    WsClient c;
    open(c);
    ASSERT_TRUE(broker.stop());
    EXPECT_NE(c.next_of("broker").find("\"connected\":false"), std::string::npos);
    ASSERT_TRUE(broker.restart()) << broker.error();
    EXPECT_NE(c.next_of("broker", Millis(15000)).find("\"connected\":true"), std::string::npos);
    // Subscribed again: reports reach the page.
    ASSERT_TRUE(broker.wait_log(std::string(kTopic) + "/position")) << broker.log();
    MqttClient boat;
    ASSERT_TRUE(boat.connect(broker.port()));
    ASSERT_TRUE(boat.publish(
        kTopic, R"({"body":{"data":[{"ip":"10.0.0.3","ID":"marvoskelta/02","N":"","E":""}]}})"));
    EXPECT_NE(c.next_of("report").find("10.0.0.3"), std::string::npos);
}

// A first broker that answers badly is said once in the console's journal,
// naming it, and the pages see the link up through the second of the list,
// with the reports it carries; the bad one was asked once.
struct ConsolePastABadBroker : Console, ::testing::WithParamInterface<BadBroker> {};

TEST_P(ConsolePastABadBroker, IsUpThroughTheSecond) {
    const BadBroker &bad = GetParam();
    FakeBroker fake;
    ASSERT_TRUE(fake.start(bad.script)) << fake.error();
    const std::string at = "127.0.0.1:" + std::to_string(fake.port());
    testing::internal::CaptureStderr();
    start({{"BOAT_BROKER_HOST", at + ",127.0.0.1:" + std::to_string(broker.port())}}, false);
    // A round of asking first, when the bad one refused the subscription.
    ASSERT_TRUE(broker.wait_log(std::string(kTopic) + "/position", Millis(30000))) << broker.log();
    WsClient c;
    open(c);
    MqttClient boat;
    ASSERT_TRUE(boat.connect(broker.port()));
    ASSERT_TRUE(boat.publish(
        kTopic, R"({"body":{"data":[{"ip":"10.0.0.4","ID":"marvoskelta/02","N":"","E":""}]}})"));
    EXPECT_NE(c.next_of("report").find("10.0.0.4"), std::string::npos);
    std::string err = testing::internal::GetCapturedStderr();
    const std::string topic = kTopic;
    std::string line = "boat-console: " + bad_broker_line(bad, at, topic);
    size_t said = 0;
    for (size_t from = 0, end = 0; (end = err.find('\n', from)) != std::string::npos;
         from = end + 1) {
        said += bad_broker_said(err.substr(from, end - from), line) ? 1 : 0;
    }
    EXPECT_EQ(said, 1u) << err << "----\n" << line;
    EXPECT_EQ(fake.connects(), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConsolePastABadBroker, ::testing::ValuesIn(kBadBrokers),
                         [](const auto &info) { return std::string(info.param.name); });

// Against a broker's TLS listener, with the controller's TLS settings: the
// console connects, subscribes, and a report reaches the page.
TEST_F(Console, ConnectsOverTlsAndShowsTheReports) {
    if (access(kOpenssl, X_OK) != 0) {
        GTEST_SKIP() << "no openssl";
    }
    Certificates certs;
    ASSERT_TRUE(certs.make()) << certs.error;
    Broker tlsBroker;
    ASSERT_TRUE(tlsBroker.start({.tls_cert = certs.file("server.crt"),
                                 .tls_key = certs.file("server.key"),
                                 .tls_ca = certs.file("ca.crt")}))
        << tlsBroker.error();
    start({{"BOAT_BROKER_PORT", std::to_string(tlsBroker.tls_port())},
           {"BOAT_BROKER_CA_FILE", certs.file("ca.crt")}},
          false);
    ASSERT_TRUE(tlsBroker.wait_log(std::string(kTopic) + "/position")) << tlsBroker.log();
    WsClient c;
    ASSERT_TRUE(c.open(webconsole_Port()));
    EXPECT_NE(c.next_of("broker").find("\"connected\":true"), std::string::npos);
    MqttClient boat; // on the broker's plain listener
    ASSERT_TRUE(boat.connect(tlsBroker.port()));
    ASSERT_TRUE(boat.publish(
        kTopic, R"({"body":{"data":[{"ip":"10.0.0.8","ID":"marvoskelta/02","N":"","E":""}]}})"));
    EXPECT_NE(c.next_of("report").find("10.0.0.8"), std::string::npos);
}

// Under TLS the link's own thread makes each connect in full: one that finds no
// broker yet is tried again each second until the broker is up.
TEST_F(Console, ConnectsOverTlsOnceTheBrokerIsUp) {
    if (access(kOpenssl, X_OK) != 0) {
        GTEST_SKIP() << "no openssl";
    }
    Certificates certs;
    ASSERT_TRUE(certs.make()) << certs.error;
    Broker tlsBroker;
    ASSERT_TRUE(tlsBroker.start({.tls_cert = certs.file("server.crt"),
                                 .tls_key = certs.file("server.key"),
                                 .tls_ca = certs.file("ca.crt")}))
        << tlsBroker.error();
    ASSERT_TRUE(tlsBroker.stop());
    start({{"BOAT_BROKER_PORT", std::to_string(tlsBroker.tls_port())},
           {"BOAT_BROKER_CA_FILE", certs.file("ca.crt")}},
          false);
    WsClient c;
    ASSERT_TRUE(c.open(webconsole_Port()));
    EXPECT_NE(c.next_of("broker").find("\"connected\":false"), std::string::npos);
    ASSERT_TRUE(tlsBroker.restart()) << tlsBroker.error();
    EXPECT_NE(c.next_of("broker", Millis(15000)).find("\"connected\":true"), std::string::npos);
}

TEST_F(Console, ServesThePageBeforeTheBrokerIsUpAndConnectsLater) {
    ASSERT_TRUE(broker.stop());
    start({}, false);
    WsClient c;
    ASSERT_TRUE(c.open(webconsole_Port()));
    EXPECT_NE(c.next_of("broker").find("\"connected\":false"), std::string::npos);
    c.text(R"({"type":"report"})");
    EXPECT_NE(c.next_of("done").find("not sent"), std::string::npos) << "no broker: said so";
    c.text(R"({"type":"drive","left":40,"right":40})");
    EXPECT_NE(c.next_of("refused").find(kNoBroker), std::string::npos) << "no wish taken";
    ASSERT_TRUE(broker.restart()) << broker.error();
    EXPECT_NE(c.next_of("broker", Millis(15000)).find("\"connected\":true"), std::string::npos);
}

// The broker goes while a page drives: the driver is told, and nobody drives.
TEST_F(Console, StopsDrivingWhenTheBrokerGoes) {
    start();
    WsClient c;
    open(c);
    c.text(R"({"type":"drive","left":40,"right":40})");
    ASSERT_TRUE(wait_driving(c, "you"));
    std::thread keep([&c] {
        for (int i = 0; i < 20; i++) {
            c.text(R"({"type":"drive","left":40,"right":40})");
            usleep(50000);
        }
    });
    ASSERT_TRUE(broker.stop());
    std::string refused = c.next_of("refused");
    keep.join();
    EXPECT_NE(refused.find(kNoBroker), std::string::npos) << refused;
    EXPECT_TRUE(wait_driving(c, "none"));
}

// A string member of a message; empty when it has none.
std::string member(const std::string &message, const char *name) {
    cJSON *doc = cJSON_Parse(message.c_str());
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(doc, name);
    std::string out = cJSON_IsString(item) ? item->valuestring : "";
    cJSON_Delete(doc);
    return out;
}

// The message of that type among those a client's open() read past.
std::string welcomed(const WsClient &c, const std::string &type) {
    for (const std::string &m : c.welcome) {
        if (member(m, "type") == type) {
            return m;
        }
    }
    return "";
}

// The next "published" answer: what and what became of it.
std::pair<std::string, std::string> next_published(WsClient &c) {
    const std::string m = c.next_of("published");
    return {member(m, "what"), member(m, "result")};
}

// The next "driving" message for which test holds; empty when none came.
std::string driving_where(WsClient &c, const std::function<bool(const std::string &)> &test,
                          Millis timeout = Millis(3000)) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        std::string m =
            c.next_of("driving", std::chrono::duration_cast<Millis>(deadline - Clock::now()));
        if (!m.empty() && test(m)) {
            return m;
        }
    }
    return "";
}

// The page times its own link: a ping is answered at once with what it carried.
// Every command is answered with what became of it, in the page's words.
TEST_F(Console, AnswersPingsAndSaysWhatBecameOfEachCommand) {
    start();
    WsClient c;
    open(c);
    c.text(R"({"type":"ping","t":17.25})");
    EXPECT_EQ(c.next_of("pong"), R"({"type":"pong","t":17.25})");
    c.text(R"({"type":"ping","t":"x"})");
    EXPECT_EQ(c.next_of("pong"), R"({"type":"pong"})") << "nothing but a number is echoed";

    c.text(R"({"type":"drive","left":20,"right":20})");
    EXPECT_EQ(next_published(c), std::make_pair(std::string("drive start"), std::string("sent")));
    c.text(R"({"type":"release"})");
    EXPECT_EQ(next_published(c), std::make_pair(std::string("drive stop"), std::string("sent")));
    struct Case {
        std::string message;
        std::string what;
        std::string result;
    };
    const Case cases[] = {
        {R"({"type":"stop"})", "stop", "sent"},
        {R"({"type":"report"})", "report", "sent"},
        {R"({"type":"silence"})", "silence", "sent"},
        {R"({"type":"pin","pin":3,"level":1})", "pin 3 high", "sent"},
        {R"({"type":"pin","pin":21,"level":1})", "pin 21 high",
         "refused: pin 21 is a motor PWM pin: only the controller drives it"},
        {R"({"type":"pin","pin":24,"level":0})", "pin 24 low",
         "refused: pin 24 is a motor direction pin: only the controller drives it"},
    };
    for (const Case &k : cases) {
        c.text(k.message);
        EXPECT_EQ(next_published(c), std::make_pair(k.what, k.result)) << k.message;
    }

    // Without a broker nothing is sent, and the page is told so.
    ASSERT_TRUE(broker.stop());
    ASSERT_NE(c.next_of("broker").find("\"connected\":false"), std::string::npos);
    for (const char *message :
         {R"({"type":"stop"})", R"({"type":"report"})", R"({"type":"pin","pin":3,"level":0})"}) {
        c.text(message);
        EXPECT_EQ(next_published(c).second, "no broker") << message;
    }
}

// Who drives is shown by name; a page asks for the boat, the driver gives it,
// and until the page it was handed to drives, nobody else does.
TEST_F(Console, HandsTheBoatOverWhenTheDriverGivesIt) {
    start();
    WsClient deck;
    WsClient shore;
    WsClient third;
    open(deck);
    open(shore);
    open(third);
    const std::string names[] = {"", "   ", std::string(25, 'x'), "tab\there", "J\xc3\xb6rg"};
    for (const std::string &bad : names) {
        cJSON *doc = cJSON_CreateObject();
        cJSON_AddStringToObject(doc, "type", "name");
        cJSON_AddStringToObject(doc, "name", bad.c_str());
        char *text = cJSON_PrintUnformatted(doc);
        deck.text(text);
        cJSON_free(text);
        cJSON_Delete(doc);
        EXPECT_NE(deck.next_of("error").find("name: 1 to 24 printable"), std::string::npos) << bad;
    }
    deck.text(R"({"type":"name","name":"  Deck "})");
    EXPECT_EQ(member(deck.next_of("name"), "name"), "Deck");
    // Names are the console's own: one Deck, no "nobody" or "you", and a NUL
    // is refused, not taken as the end of the name.
    struct Refused {
        std::string message;
        std::string error;
    };
    const Refused refused[] = {
        {R"({"type":"name","name":"deck"})", "'deck' is taken by another page"},
        {R"({"type":"name","name":"Nobody"})", "'Nobody' is a word of the page's own"},
        {R"({"type":"name","name":"you"})", "'you' is a word of the page's own"},
        {R"({"type":"name","name":"Sh\u0000ore"})", "a NUL"},
        {"{\"type\":\"name\",\"name\":\"Sh" + std::string(1, '\0') + "ore\"}", "a NUL"},
    };
    for (const Refused &r : refused) {
        SCOPED_TRACE(r.message);
        shore.text(r.message);
        EXPECT_NE(member(shore.next_of("error"), "error").find(r.error), std::string::npos);
    }
    shore.text(R"({"type":"name","name":"Shore"})");
    EXPECT_EQ(member(shore.next_of("name"), "name"), "Shore");

    // The driver holds its control all along, its wish fresh, until it gives the boat.
    std::atomic<bool> holding{true};
    deck.text(R"({"type":"drive","left":40,"right":40})");
    std::thread hold([&] {
        while (holding) {
            usleep(50000);
            deck.text(R"({"type":"drive","left":40,"right":40})");
        }
    });
    const std::string seen = driving_where(shore, [](const std::string &m) {
        return m.find("\"who\":\"other\"") != std::string::npos;
    });
    EXPECT_EQ(member(seen, "who_name"), "Deck (127.0.0.1)") << seen;
    // A page without a name is shown by its address.
    third.text(R"({"type":"request"})");
    ASSERT_NE(third.next_of("done"), "");
    const std::string asked = driving_where(shore, [](const std::string &m) {
        return m.find("\"request\":\"other\"") != std::string::npos;
    });
    EXPECT_EQ(member(asked, "request_name"), "127.0.0.1") << asked;
    EXPECT_EQ(member(asked, "who_name"), "Deck (127.0.0.1)") << asked;
    // The first asker stays the one shown; one request a page every 2 s.
    shore.text(R"({"type":"request"})");
    EXPECT_EQ(member(shore.next_of("done"), "what"), "asked Deck (127.0.0.1) for the boat");
    shore.text(R"({"type":"request"})");
    EXPECT_EQ(member(shore.next_of("done"), "what"), "one request every 2 s: asked already");
    // The first asker lets go: its request ends, and the next is shown.
    third.text(R"({"type":"release"})");
    EXPECT_NE(driving_where(deck,
                            [](const std::string &m) {
                                return m.find("\"request_name\":\"Shore (127.0.0.1)\"") !=
                                       std::string::npos;
                            }),
              "");
    // Only the driver gives.
    third.text(R"({"type":"grant"})");
    EXPECT_NE(third.next_of("error").find("nothing to give"), std::string::npos);

    holding = false;
    hold.join();
    deck.text(R"({"type":"grant"})");
    EXPECT_EQ(next_published(deck), std::make_pair(std::string("drive stop"), std::string("sent")));
    const std::string handed = driving_where(shore, [](const std::string &m) {
        return m.find("\"handed\":\"you\"") != std::string::npos;
    });
    EXPECT_NE(handed.find("\"who\":\"none\""), std::string::npos) << handed;
    EXPECT_EQ(published().back(), drive_command(0, 0)) << "the grant stops the boat at once";
    deck.text(R"({"type":"release"})");
    for (WsClient *c : {&deck, &third}) {
        c->text(R"({"type":"drive","left":40,"right":40})");
        EXPECT_EQ(member(c->next_of("refused"), "reason"),
                  "the boat is handed to Shore (127.0.0.1)");
    }
    shore.text(R"({"type":"drive","left":-30,"right":30})");
    EXPECT_TRUE(wait_driving(shore, "you"));
    shore.text(R"({"type":"release"})");
    EXPECT_TRUE(wait_driving(shore, "none"));
    // Shore has let go of the boat once it has been quiet for a second.
    auto deadline = Clock::now() + Millis(3000);
    std::string history;
    while (history.find("Shore (127.0.0.1) let go") == std::string::npos &&
           Clock::now() < deadline) {
        history = shore.next_of("history", Millis(500));
    }
    EXPECT_NE(history.find("Shore (127.0.0.1) let go"), std::string::npos) << history;
    const std::vector<std::string> sent = published();
    auto firstOfShore = std::find(sent.begin(), sent.end(), drive_command(-30, 30));
    ASSERT_NE(firstOfShore, sent.end());
    EXPECT_EQ(std::find(firstOfShore, sent.end(), drive_command(40, 40)), sent.end())
        << "nobody else drove after the hand-off";

    // The history says it all, on a page that opens now too.
    WsClient late;
    open(late);
    history = welcomed(late, "history");
    for (const char *said :
         {"Deck (127.0.0.1) drives", "127.0.0.1 asks Deck (127.0.0.1) for the boat",
          "Shore (127.0.0.1) asks Deck (127.0.0.1) for the boat",
          "Deck (127.0.0.1) gave the boat to Shore (127.0.0.1)", "Shore (127.0.0.1) drives",
          "Shore (127.0.0.1) let go"}) {
        EXPECT_NE(history.find(said), std::string::npos) << said << " in " << history;
    }
}

// The driver stops sending while a page asks: the boat is handed to that page.
TEST_F(Console, HandsTheBoatToTheAskerWhenTheDriverGoesQuiet) {
    start();
    WsClient deck;
    WsClient shore;
    open(deck);
    open(shore);
    deck.text(R"({"type":"drive","left":40,"right":40})");
    const auto lastWish = Clock::now();
    ASSERT_TRUE(wait_driving(shore, "other"));
    shore.text(R"({"type":"request"})");
    // Nothing more from the driver: 250 ms later it no longer drives, and
    // keeps the boat until it has been quiet for a second; no press takes it.
    EXPECT_NE(driving_where(shore,
                            [](const std::string &m) {
                                return m.find("\"who\":\"none\",\"who_name\"") ==
                                           std::string::npos &&
                                       m.find("\"who\":\"none\"") != std::string::npos &&
                                       m.find("\"holder\":\"other\"") != std::string::npos;
                            }),
              "");
    shore.text(R"({"type":"drive","left":10,"right":10})");
    EXPECT_EQ(member(shore.next_of("refused"), "reason"), kSomeoneElseDriving);
    EXPECT_NE(driving_where(shore,
                            [](const std::string &m) {
                                return m.find("\"handed\":\"you\"") != std::string::npos;
                            }),
              "");
    EXPECT_GE(Clock::now() - lastWish, Millis(950)) << "handed over before 1 s of quiet";
    deck.text(R"({"type":"drive","left":40,"right":40})");
    EXPECT_EQ(member(deck.next_of("refused"), "reason"), "the boat is handed to 127.0.0.1");
}

// The history keeps the last 40 pins, reports and link events, the oldest
// dropped, and apart from them who drove and stopped; page loads are none.
TEST_F(Console, KeepsTheLastEventsAndNoPageLoads) {
    start();
    WsClient driver;
    open(driver);
    driver.text(R"({"type":"name","name":"Deck"})");
    ASSERT_NE(driver.next_of("name"), "");
    driver.text(R"({"type":"drive","left":20,"right":20})");
    ASSERT_TRUE(wait_driving(driver, "you"));
    driver.text(R"({"type":"stop"})");
    ASSERT_TRUE(wait_driving(driver, "none"));
    // 45 pins, two a page: a page may set two at once.
    std::vector<std::unique_ptr<WsClient>> setters;
    for (int pin = 100; pin < 100 + 45; pin++) {
        if (pin % 2 == 0) {
            setters.push_back(std::make_unique<WsClient>());
            // Each from an address of its own: one address may hold eight connections.
            setters.back()->source = "127.0.1." + std::to_string(pin);
            open(*setters.back());
        }
        setters.back()->text(R"({"type":"pin","pin":)" + std::to_string(pin) + R"(,"level":1})");
        ASSERT_NE(setters.back()->next_of("done"), "");
    }
    for (int i = 0; i < 5; i++) {
        WsClient visitor;
        open(visitor);
    }
    WsClient late;
    open(late);
    const std::string history = welcomed(late, "history");
    cJSON *doc = cJSON_Parse(history.c_str());
    const cJSON *events = cJSON_GetObjectItemCaseSensitive(doc, "events");
    ASSERT_EQ(cJSON_GetArraySize(events), 42) << history;
    auto text = [&](int i) {
        return std::string(cJSON_GetObjectItem(cJSON_GetArrayItem(events, i), "text")->valuestring);
    };
    // Who drove and stopped first, as it happened; then the pins, the oldest gone.
    EXPECT_EQ(text(0), "Deck (127.0.0.1) drives") << history;
    EXPECT_EQ(text(1), "STOP by Deck (127.0.0.1)") << history;
    EXPECT_EQ(text(2), "pin 105 high by 127.0.1.104") << history;
    EXPECT_EQ(text(41), "pin 144 high by 127.0.1.144") << history;
    cJSON_Delete(doc);
}

// A page may set two pins, ask two reports and silence twice a second; the
// rest is dropped, the page told, and the history says how many.
TEST_F(Console, DropsWhatAPageSendsBeyondItsRates) {
    start();
    WsClient c;
    open(c);
    for (int i = 0; i < 40; i++) {
        c.text(R"({"type":"pin","pin":3,"level":0})");
    }
    for (int i = 0; i < 300; i++) {
        c.text(R"({"type":"report"})");
    }
    int dropped = 0;
    for (int i = 0; i < 340; i++) {
        dropped += next_published(c).second == "dropped: more than 2 a second" ? 1 : 0;
    }
    EXPECT_GE(dropped, 330);
    std::string history;
    auto deadline = Clock::now() + Millis(3000);
    while (history.find("report requests") == std::string::npos && Clock::now() < deadline) {
        history = c.next_of("history", Millis(1000));
    }
    EXPECT_NE(history.find(" pin commands from 127.0.0.1 dropped: more than 2 a second"),
              std::string::npos)
        << history;
    EXPECT_NE(history.find(" report requests from 127.0.0.1 dropped: more than 2 a second"),
              std::string::npos)
        << history;
    const std::vector<std::string> sent = published();
    const auto reports = std::count(sent.begin(), sent.end(),
                                    std::string(R"({"head":{"message_type":5},"body":{}})"));
    EXPECT_LE(reports, 4) << "of 300 asked";
    EXPECT_GE(reports, 2);
}

// No report for two report cycles and a grace: the boat is silent, whatever its
// retained status says; a report ends it.
TEST_F(Console, SaysTheBoatIsSilentWithoutAReportFor7s) {
    start();
    WsClient c;
    open(c);
    MqttClient boat;
    ASSERT_TRUE(boat.connect(broker.port()));
    ASSERT_TRUE(boat.publish(std::string(kTopic) + "/status", "online", 0, true));
    const auto began = Clock::now();
    std::string status;
    while (status.find("\"silent\":true") == std::string::npos &&
           Clock::now() - began < std::chrono::seconds(20)) {
        status = c.next_of("status", Millis(20000));
        ASSERT_NE(status, "") << "no status";
    }
    EXPECT_NE(status.find("\"status\":\"online\""), std::string::npos) << status;
    EXPECT_NE(status.find("\"silent\":true"), std::string::npos) << status;
    EXPECT_GE(Clock::now() - began, std::chrono::seconds(6)) << "not before 7 s of silence";
    ASSERT_TRUE(boat.publish(
        kTopic, R"({"body":{"data":[{"ip":"10.0.0.3","ID":"marvoskelta/02","N":"","E":""}]}})"));
    EXPECT_NE(c.next_of("status").find("\"silent\":false"), std::string::npos);
    EXPECT_NE(c.next_of("history").find("the boat reports again"), std::string::npos);
}

// Reports on a topic of their own: the console hears them there, and a report
// on the command topic is someone's command, not the boat's report.
TEST_F(Console, HearsReportsOnTheReportTopic) {
    const std::string reports = std::string(kTopic) + "/report";
    start({{"BOAT_REPORT_TOPIC", reports}});
    WsClient c;
    open(c);
    MqttClient boat;
    ASSERT_TRUE(boat.connect(broker.port()));
    ASSERT_TRUE(boat.publish(
        kTopic,
        R"({"body":{"data":[{"ip":"10.0.0.4","ID":"on the command topic","N":"","E":""}]}})"));
    ASSERT_TRUE(boat.publish(
        reports, R"({"body":{"data":[{"ip":"10.0.0.5","ID":"marvoskelta/02","N":"","E":""}]}})"));
    const std::string report = c.next_of("report");
    EXPECT_EQ(member(report, "ip"), "10.0.0.5") << report;
}

// A word of the boat's, as the controller publishes it on the motors topic.
std::string word(int left, int right, bool held, const std::string &heldBy,
                 const std::string &driver) {
    auto motor = [](int duty) {
        return std::string(R"({"duty":)") + std::to_string(duty < 0 ? -duty : duty) +
               R"(,"dir":")" + (duty < 0 ? "astern" : "ahead") + "\"}";
    };
    auto who = [](const std::string &src) { return src.empty() ? "null" : "\"" + src + "\""; };
    return R"({"left":)" + motor(left) + R"(,"right":)" + motor(right) + R"(,"held":)" +
           (held ? "true" : "false") + R"(,"held_by":)" + who(heldBy) + R"(,"driver":)" +
           who(driver) + R"(,"ts":1766650000123})";
}

// The next "motors" message for which test holds; empty when none came.
std::string motors_where(WsClient &c, const std::function<bool(const std::string &)> &test,
                         Millis timeout = Millis(3000)) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        std::string m =
            c.next_of("motors", std::chrono::duration_cast<Millis>(deadline - Clock::now()));
        if (!m.empty() && test(m)) {
            return m;
        }
    }
    return "";
}

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// What the pages show of the boat is the boat's word: its duties and
// directions, its hold and who holds it, and who drives; a hold is a STOP for
// every page, and another sender driving keeps this console's pages off.
TEST_F(Console, ShowsTheBoatsWordAndObeysItsHoldAndItsDriver) {
    start({{"BOAT_CONSOLE_CLIENT_ID", "console-a"}});
    const std::string motors = std::string(kTopic) + "/motors";
    MqttClient boat;
    ASSERT_TRUE(boat.connect(broker.port()));
    WsClient deck;
    WsClient shore;
    open(deck);
    open(shore);
    deck.text(R"({"type":"name","name":"Deck"})");
    ASSERT_NE(deck.next_of("name"), "");
    EXPECT_EQ(member(welcomed(deck, "motors"), "type"), "motors");
    EXPECT_TRUE(has(welcomed(deck, "motors"), "\"known\":false")) << "no word yet";

    // The boat's word, naming this console as the driver while Deck drives.
    deck.text(R"({"type":"drive","left":50,"right":-50})");
    ASSERT_TRUE(wait_driving(deck, "you"));
    ASSERT_TRUE(boat.publish(motors, word(450, -450, false, "", "console-a")));
    const std::string mine =
        motors_where(deck, [](const std::string &m) { return has(m, "\"duty\":450"); });
    EXPECT_TRUE(
        has(mine, R"("left":{"duty":450,"dir":"ahead"},"right":{"duty":450,"dir":"astern"})"))
        << mine;
    EXPECT_TRUE(has(mine, R"("held":false)")) << mine;
    EXPECT_EQ(member(mine, "driver"), "you") << mine;
    const std::string theirs =
        motors_where(shore, [](const std::string &m) { return has(m, "\"duty\":450"); });
    EXPECT_EQ(member(theirs, "driver"), "console") << theirs;
    EXPECT_EQ(member(theirs, "driver_name"), "Deck (127.0.0.1)") << theirs;

    // Driving, the boat silent for 1.5 s: the pages are told.
    std::atomic<bool> holding{true};
    std::thread hold([&] {
        while (holding) {
            deck.text(R"({"type":"drive","left":50,"right":-50})");
            usleep(50000);
        }
    });
    std::string status;
    auto deadline = Clock::now() + Millis(4000);
    while (!has(status, "\"no_word\":true") && Clock::now() < deadline) {
        status = shore.next_of("status", Millis(1000));
    }
    EXPECT_TRUE(has(status, "\"no_word\":true")) << status;

    // Another sender's hold: every page is stopped, and no wish counts.
    ASSERT_TRUE(boat.publish(motors, word(0, 0, true, "operator-7", "")));
    EXPECT_TRUE(wait_driving(shore, "none"));
    const std::string held =
        motors_where(shore, [](const std::string &m) { return has(m, "\"held\":true"); });
    EXPECT_EQ(member(held, "held_by"), "operator-7") << held;
    holding = false;
    hold.join();
    deck.text(R"({"type":"release"})");
    deck.text(R"({"type":"drive","left":20,"right":20})");
    EXPECT_EQ(member(deck.next_of("refused"), "reason"),
              std::string(kHeldBy) + "operator-7: release it first");

    // STOP here: a stop command, then the hold; the boat's word names this
    // console, and the pages are shown who of it pressed STOP.
    const size_t before = published().size();
    shore.text(R"({"type":"name","name":"Shore"})");
    ASSERT_NE(shore.next_of("name"), "");
    shore.text(R"({"type":"stop"})");
    EXPECT_EQ(member(shore.next_of("done"), "what"), "stop sent");
    std::vector<std::string> sent = published();
    ASSERT_EQ(sent.size(), before + 2);
    EXPECT_EQ(sent[before], drive_command(0, 0));
    EXPECT_EQ(sent[before + 1], kHold);
    ASSERT_TRUE(boat.publish(motors, word(0, 0, true, "console-a", "")));
    const std::string ours = motors_where(
        deck, [](const std::string &m) { return has(m, "\"held_by\":\"Shore (127.0.0.1)\""); });
    EXPECT_NE(ours, "");
    // The release, asked for on purpose: the release command; the history says
    // who released once the boat says it is.
    deck.text(R"({"type":"unhold"})");
    EXPECT_EQ(next_published(deck), std::make_pair(std::string("release"), std::string("sent")));
    deck.text(R"({"type":"unhold"})");
    EXPECT_EQ(next_published(deck).second, "dropped: one release every 2 s");
    sent = published();
    EXPECT_EQ(sent.back(), kRelease);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), std::string(kRelease)), 1);
    ASSERT_TRUE(boat.publish(motors, word(0, 0, false, "", "")));
    std::string history;
    deadline = Clock::now() + Millis(3000);
    while (!has(history, "released by") && Clock::now() < deadline) {
        history = shore.next_of("history", Millis(1000));
    }
    EXPECT_TRUE(has(history, "STOPPED by operator-7")) << history;
    EXPECT_TRUE(has(history, "STOPPED by Shore (127.0.0.1)")) << history;
    EXPECT_TRUE(has(history, "released by Deck (127.0.0.1)")) << history;

    // A STOP, and a page that presses again before the boat's word of the
    // hold: it drives for now; the word ends that, told why, and no drive
    // command of its follows.
    shore.text(R"({"type":"stop"})");
    EXPECT_EQ(member(shore.next_of("done"), "what"), "stop sent");
    deck.text(R"({"type":"release"})");
    deck.text(R"({"type":"drive","left":20,"right":20})");
    ASSERT_TRUE(wait_driving(deck, "you"));
    ASSERT_TRUE(boat.publish(motors, word(0, 0, true, "console-a", "")));
    EXPECT_EQ(member(deck.next_of("refused"), "reason"),
              std::string(kHeldBy) + "Shore (127.0.0.1): release it first");
    const size_t heard = published().size();
    usleep(300000);
    sent = published();
    for (size_t i = heard; i < sent.size(); i++) {
        EXPECT_EQ(sent[i], drive_command(0, 0)) << "sent to a held boat";
    }
    EXPECT_TRUE(wait_driving(deck, "none"));
    ASSERT_TRUE(boat.publish(motors, word(0, 0, false, "", "")));
    deck.text(R"({"type":"release"})");

    // Another sender drives: no page of this console does, and one that was
    // driving stops.
    deck.text(R"({"type":"drive","left":30,"right":30})");
    ASSERT_TRUE(wait_driving(deck, "you"));
    ASSERT_TRUE(boat.publish(motors, word(270, 270, false, "", "operator-9")));
    EXPECT_EQ(member(deck.next_of("refused"), "reason"), std::string(kDrivenBy) + "operator-9");
    EXPECT_TRUE(wait_driving(deck, "none"));
    EXPECT_EQ(published().back(), drive_command(0, 0));
    shore.text(R"({"type":"drive","left":30,"right":30})");
    EXPECT_EQ(member(shore.next_of("refused"), "reason"), std::string(kDrivenBy) + "operator-9");
    // Without the broker nothing of the boat is known.
    ASSERT_TRUE(broker.stop());
    EXPECT_NE(motors_where(shore, [](const std::string &m) { return has(m, "\"known\":false"); }),
              "");
}

} // namespace
