// The tools' second command path, in this process against a real mosquitto
// broker: a session of its own that carries the drive commands alone, and
// ends when it is stopped, whether it reached its broker or not.
#include "second_path.h"

#include "broker_settings.h"
#include "support/support.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <mosquitto.h>
#include <string>
#include <vector>

namespace {

constexpr const char *kTopic = "marvoskelta/02";

class SecondPath : public testing::Test {
  protected:
    void SetUp() override {
        if (!broker_available()) {
            GTEST_SKIP() << "no mosquitto broker";
        }
        mosquitto_lib_init();
        broker_Defaults();
        gClientId = "second-test";
    }
    void TearDown() override {
        second_Stop();
        broker_Defaults();
        mosquitto_lib_cleanup();
    }

    void brokers(const std::string &list) {
        std::string error;
        ASSERT_TRUE(broker_Set("BOAT_BROKER_HOST", list, error)) << error;
        ASSERT_TRUE(broker_Resolve(error)) << error;
    }
};

TEST_F(SecondPath, CarriesDriveCommandsAloneOnASessionOfItsOwn) {
    Broker broker;
    ASSERT_TRUE(broker.start()) << broker.error();
    MqttClient listener;
    ASSERT_TRUE(listener.connect(broker.port()));
    ASSERT_TRUE(listener.subscribe(kTopic));
    // Not started: nothing to stop, nothing sent.
    EXPECT_FALSE(second_Stop());
    second_Publish(wire_Drive(1, 1));

    // The list's second entry is the path's broker; the first never answers.
    int dead = free_port();
    ASSERT_NE(dead, 0);
    brokers("127.0.0.1:" + std::to_string(dead) + ",127.0.0.1:" + std::to_string(broker.port()));
    bool tls_refused = true;
    ASSERT_TRUE(second_Start(tls_refused));
    EXPECT_FALSE(tls_refused);
    ASSERT_TRUE(broker.wait_log("as second-test/2")) << broker.log();

    // Nothing goes out before the session is up; once it is, a drive does.
    const std::string drive = wire_Drive(10, -20);
    ASSERT_TRUE(listener.wait_for(
        [&](const std::vector<MqttMessage> &all) {
            second_Publish(drive);
            return !all.empty();
        },
        Millis(10000)));
    second_Publish(wire_Pin(7, 1));
    second_Publish(wire_Command(kMessageReport));
    second_Publish(wire_Command(kMessageSilence));
    const std::string stop = wire_Drive(0, 0);
    second_Publish(stop);
    // The stop queued last goes out before the DISCONNECT.
    EXPECT_FALSE(second_Stop());
    EXPECT_TRUE(broker.wait_log("Received DISCONNECT from second-test/2")) << broker.log();
    ASSERT_TRUE(listener.wait_for([&](const std::vector<MqttMessage> &all) {
        return !all.empty() && all.back().payload == stop;
    }));
    // The drives that went out while the session came up, the stop, and nothing else.
    for (const MqttMessage &m : listener.messages()) {
        EXPECT_TRUE(m.payload == drive || m.payload == stop) << m.payload;
    }
    // Stopped: nothing more, and a second stop is nothing to do.
    second_Publish(drive);
    EXPECT_FALSE(second_Stop());
}

// A path that never reaches its broker tries again until it is halted, and
// its thread then ends: stopping it returns, whether it was between two
// attempts or inside one (then it is left to end by itself).
TEST_F(SecondPath, EndsWhenHaltedWithoutEverConnecting) {
    int dead = free_port();
    ASSERT_NE(dead, 0);
    brokers("127.0.0.1:" + std::to_string(dead));
    bool tls_refused = false;
    ASSERT_TRUE(second_Start(tls_refused));
    second_Halt();
    second_Publish(wire_Drive(5, 5));
    second_Stop();
    EXPECT_FALSE(second_Stop());
}

} // namespace
