// The link's connect over the list of brokers, in this process against real
// mosquitto brokers, and the backoff between its rounds.
#include "client.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <mosquitto.h>
#include <set>
#include <string>

namespace {

// A fleet that lost its broker at once must not come back at once: the pause
// is random within a range that doubles from 0.5-1 s up to 2-4 s.
TEST(LinkBackoff, DoublesUpToACapAndIsSpread) {
    struct {
        int streak;
        double low, high; // seconds
    } const cases[] = {{0, 0.5, 1}, {1, 1, 2}, {2, 2, 4}, {3, 2, 4}, {50, 2, 4}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.streak);
        std::set<int64_t> seen;
        for (int i = 0; i < 200; i++) {
            int64_t ns = link_BackoffNs(c.streak);
            EXPECT_GE(ns, static_cast<int64_t>(c.low * 1e9));
            EXPECT_LE(ns, static_cast<int64_t>(c.high * 1e9));
            seen.insert(ns / 10000000); // 10 ms buckets
        }
        EXPECT_GT(seen.size(), 20u) << "not spread";
    }
}

class LinkConnect : public testing::Test {
  protected:
    void SetUp() override {
        if (!broker_available()) {
            GTEST_SKIP() << "no mosquitto broker";
        }
        mosquitto_lib_init();
        broker_Defaults();
        ASSERT_TRUE(broker_.start()) << broker_.error();
    }
    void TearDown() override {
        if (client_ != nullptr) {
            mosquitto_destroy(client_);
        }
        mosquitto_lib_cleanup();
    }

    // The list as the settings take it, resolved.
    void brokers(const std::string &list) {
        std::string error;
        ASSERT_TRUE(broker_Set("BOAT_BROKER_HOST", list, error)) << error;
        ASSERT_TRUE(broker_Resolve(error)) << error;
        bool tls_refused = false;
        client_ = link_Client(tls_refused, "link-test");
        ASSERT_NE(client_, nullptr);
    }

    Broker broker_;
    struct mosquitto *client_ = nullptr;
};

// Entries that refuse (an IPv6 literal, a port nobody listens on) are passed
// over to the one that answers, from whichever entry the round starts at.
TEST_F(LinkConnect, PassesOverEntriesThatRefuse) {
    int dead = free_port();
    ASSERT_NE(dead, 0);
    std::string live = "127.0.0.1:" + std::to_string(broker_.port());
    brokers("[::1]:" + std::to_string(dead) + ",127.0.0.1:" + std::to_string(dead) + "," + live);
    for (size_t first : {0u, 1u, 2u}) {
        SCOPED_TRACE(first);
        int err = 0;
        ASSERT_EQ(link_Connect(client_, first, err), MOSQ_ERR_SUCCESS) << err;
        EXPECT_EQ(broker_Text(link_Broker()), live);
        EXPECT_STREQ(link_Reason(), "");
        mosquitto_disconnect(client_);
    }
}

// A name is looked up on the side (here from /etc/hosts), and its address used.
TEST_F(LinkConnect, LooksUpANameWithinTheBound) {
    brokers("localhost:" + std::to_string(broker_.port()));
    int err = 0;
    ASSERT_EQ(link_Connect(client_, 0, err), MOSQ_ERR_SUCCESS) << link_Reason();
    EXPECT_TRUE(broker_.wait_log("as link-test")) << broker_.log();
    mosquitto_disconnect(client_);
}

// Nobody answers: the last entry's failure, and its reason for the messages.
TEST_F(LinkConnect, NobodyAnswers) {
    int dead = free_port();
    ASSERT_NE(dead, 0);
    brokers("127.0.0.1:" + std::to_string(dead));
    int err = 0;
    EXPECT_EQ(link_Connect(client_, 0, err), MOSQ_ERR_ERRNO);
    EXPECT_EQ(err, ECONNREFUSED);
    EXPECT_STREQ(link_Reason(), "Connection refused");
}

} // namespace
