// TLS to the broker: a mosquitto TLS listener on a loopback port, with a CA,
// server and client certificates made by openssl for each test. Reports and
// commands flow over it; a broker the controller must not trust, or that wants
// a certificate it is not given, gives one clear line per attempt, and the
// controller keeps trying.
#include "support/certificates.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <csignal>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kTopic = "marvoskelta/02";

class Tls : public testing::Test {
  protected:
    void SetUp() override {
        if (!broker_available() || access(kOpenssl, X_OK) != 0) {
            GTEST_SKIP() << "no mosquitto or no openssl";
        }
        ASSERT_TRUE(certs_.make()) << certs_.error;
    }
    void TearDown() override {
        std::string out = controller_.output();
        EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
        EXPECT_EQ(out.find("runtime error:"), std::string::npos) << out;
    }

    void start_broker(const std::string &server, bool require_certificate) {
        ASSERT_TRUE(broker_.start({.tls_cert = certs_.file(server + ".crt"),
                                   .tls_key = certs_.file(server + ".key"),
                                   .tls_ca = certs_.file("ca.crt"),
                                   .require_certificate = require_certificate}))
            << broker_.error();
    }

    void start_controller(const Env &extra) {
        Env env = {{"BOAT_SIM_TRACE", certs_.file("trace")},
                   {"BOAT_SERIAL_DEVICE", certs_.file("no-tty")},
                   {"BOAT_BROKER_PORT", std::to_string(broker_.tls_port())}};
        env.insert(env.end(), extra.begin(), extra.end());
        started_ = Clock::now();
        ASSERT_TRUE(controller_.start({.env = make_env(broker_.port(), env)}))
            << controller_.error();
    }

    Certificates certs_;
    Broker broker_;
    Process controller_;
    Clock::time_point started_;
};

TEST_F(Tls, ReportsAndCommandsFlow) {
    start_broker("server", true);
    MqttClient observer; // on the broker's plain listener
    ASSERT_TRUE(observer.connect(broker_.port()));
    ASSERT_TRUE(observer.subscribe("#"));
    // By name, so the certificate's DNS entry is what is checked; the key is encrypted.
    start_controller({{"BOAT_BROKER_HOST", "localhost"},
                      {"BOAT_BROKER_CA_FILE", certs_.file("ca.crt")},
                      {"BOAT_BROKER_CERT_FILE", certs_.file("client.crt")},
                      {"BOAT_BROKER_KEY_FILE", certs_.file("client-encrypted.key")},
                      {"BOAT_BROKER_KEY_PASSWORD_FILE", certs_.file("client.pw")}});
    ASSERT_TRUE(controller_.wait_output("Connected to broker\n", 20s)) << controller_.output();
    auto report = observer.wait_message([](const MqttMessage &m) {
        return m.topic == kTopic && m.payload.starts_with("{\"body\"");
    });
    ASSERT_TRUE(report) << controller_.output();
    EXPECT_TRUE(observer.wait_message([](const MqttMessage &m) {
        return m.topic == kTopic + "/status" && m.payload == "online";
    }));
    // The client certificate's name is the one the broker saw.
    EXPECT_TRUE(broker_.wait_log("New client connected from 127.0.0.1")) << broker_.log();

    std::this_thread::sleep_until(started_ + 5500ms);
    const std::string pin =
        R"({"head":{"message_type":4},"body":{"p_ctrl_req":{"data":[{"pin":3,"val":1}]}}})";
    bool carried_out = false;
    for (int i = 0; i < 20 && !carried_out; i++) {
        ASSERT_TRUE(observer.publish(kTopic, pin));
        carried_out = controller_.wait_output("pin:3 为高电平\n", 1000ms);
    }
    EXPECT_TRUE(carried_out) << controller_.output();
    EXPECT_EQ(controller_.output().find("TLS with broker"), std::string::npos)
        << controller_.output();
}

// CPU time the process has used so far, user and system; -1 when unreadable.
double cpu_seconds(pid_t pid) {
    std::optional<std::string> text = read_text_file("/proc/" + std::to_string(pid) + "/stat");
    if (!text) {
        return -1;
    }
    const std::string &stat = *text;
    // The fields after the command's name, which is in parentheses and may hold blanks.
    size_t at = stat.rfind(')');
    unsigned long user = 0;
    unsigned long system = 0;
    if (at == std::string::npos ||
        sscanf(stat.c_str() + at + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user,
               &system) != 2) {
        return -1;
    }
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A broker that goes away while the link is up: the controller waits for it
// without burning the board's CPU, and is back on the link once it returns.
TEST_F(Tls, ABrokerThatGoesAwayIsWaitedForAndReachedAgain) {
    start_broker("server", false);
    start_controller({{"BOAT_BROKER_CA_FILE", certs_.file("ca.crt")}});
    ASSERT_TRUE(controller_.wait_output("Connected to broker\n", 20s)) << controller_.output();

    broker_.kill();
    std::this_thread::sleep_for(1500ms);
    double before = cpu_seconds(controller_.pid());
    std::this_thread::sleep_for(3s);
    double after = cpu_seconds(controller_.pid());
    ASSERT_GE(before, 0);
    // Retrying once a second costs milliseconds; a spinning thread takes all 3 s.
    EXPECT_LT(after - before, 1.5) << controller_.output();

    ASSERT_TRUE(broker_.restart()) << broker_.error();
    EXPECT_TRUE(controller_.wait_until(
        [](const std::string &out, const std::string &) {
            size_t first = out.find("Connected to broker\n");
            return first != std::string::npos &&
                   out.find("Connected to broker\n", first + 1) != std::string::npos;
        },
        20s))
        << controller_.output();
}

struct FailureCase {
    const char *name;
    const char *server;       // certificate the broker shows
    bool require_certificate; // the broker wants one from the client
    const char *ca;           // the controller's CA
    bool client_certificate;  // the controller has one
    const char *line;         // what the controller's line must say
};

void PrintTo(const FailureCase &c, std::ostream *out) {
    *out << c.name;
}

class TlsFailure : public Tls, public testing::WithParamInterface<FailureCase> {};

TEST_P(TlsFailure, OneLineEachAttemptAndRetrying) {
    const FailureCase &c = GetParam();
    start_broker(c.server, c.require_certificate);
    Env env = {{"BOAT_BROKER_CA_FILE", certs_.file(std::string(c.ca) + ".crt")}};
    if (c.client_certificate) {
        env.push_back({"BOAT_BROKER_CERT_FILE", certs_.file("client.crt")});
        env.push_back({"BOAT_BROKER_KEY_FILE", certs_.file("client.key")});
    }
    start_controller(env);
    const std::string line = "TLS with broker 127.0.0.1:" + std::to_string(broker_.tls_port()) +
                             " failed: " + c.line + "\n";
    auto count = [](const std::string &text, const std::string &needle) {
        size_t n = 0;
        for (size_t at = text.find(needle); at != std::string::npos;
             at = text.find(needle, at + needle.size())) {
            n++;
        }
        return n;
    };
    // Tried again and again, each failure in its one line.
    EXPECT_TRUE(controller_.wait_until(
        [&](const std::string &out, const std::string &) { return count(out, line) >= 3; }, 30s))
        << controller_.output();
    std::string out = controller_.output();
    // When the broker's alert loses the race with its closing the connection, the
    // attempt can only say that much.
    const std::string unknown = "TLS with broker 127.0.0.1:" + std::to_string(broker_.tls_port()) +
                                " failed: the connection ended before the broker answered\n";
    EXPECT_EQ(count(out, "TLS with broker"), count(out, line) + count(out, unknown)) << out;
    EXPECT_EQ(out.find("OpenSSL"), std::string::npos) << out;
    EXPECT_EQ(out.find("Connected to broker"), std::string::npos) << out;
    EXPECT_EQ(controller_.status(), ExitStatus{});
    // The board runs on without a link.
    EXPECT_NE(out.find("INIT OK!!"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsFailure,
    testing::Values(
        // The broker sends its CA along, which the controller does not trust.
        FailureCase{"WrongCa", "server", false, "other-ca", true,
                    "the broker's certificate is not trusted: self-signed certificate in "
                    "certificate chain"},
        FailureCase{"WrongHostName", "elsewhere", false, "ca", true,
                    "the broker's certificate is not for host 127.0.0.1"},
        FailureCase{"NoClientCertificate", "server", true, "ca", false,
                    "the broker wants a client certificate (tlsv13 alert certificate required)"}),
    [](const testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });

} // namespace
