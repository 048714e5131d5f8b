// The link's connect over the list of brokers and its loop, in this process
// against real mosquitto brokers and the fake one that answers badly, and the
// backoff between its rounds.
#include "client.h"
#include "support/bad_brokers.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mosquitto.h>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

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
    EXPECT_EQ(std::string(link_Reason()), "nothing listens at 127.0.0.1:" + std::to_string(dead) +
                                              " (connection refused): check BOAT_BROKER_HOST "
                                              "and BOAT_BROKER_PORT, and that the broker runs "
                                              "there and listens beyond its own loopback");
}

// ---- The loop: up only once accepted and subscribed --------------------------

// What link_Run's callbacks were told; theirs are plain functions.
struct Told {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> lines; // "!" first for trouble
    std::vector<std::string> up;    // link_Broker() each time the link was up
    int rounds = 0;                 // rounds that reached nobody
    int losses = 0;
    std::vector<std::string> lost; // link_Reason() of each loss
};
Told told;
std::atomic<bool> keep_on{true};

void told_line(const std::string &line, bool trouble) {
    std::lock_guard lock(told.lock);
    told.lines.push_back((trouble ? "!" : "") + line);
    told.changed.notify_all();
}

void told_up() {
    std::lock_guard lock(told.lock);
    told.up.push_back(broker_Text(link_Broker()));
    told.changed.notify_all();
}

bool told_gave_up(int, int, bool looped) {
    std::lock_guard lock(told.lock);
    (looped ? told.losses : told.rounds)++;
    if (looped) {
        told.lost.push_back(link_Reason());
    }
    told.changed.notify_all();
    return true;
}

bool keep_running() {
    return keep_on;
}

const std::string kTopic = "fleet/link-test";

class LinkRun : public testing::Test {
  protected:
    void SetUp() override {
        if (!broker_available()) {
            GTEST_SKIP() << "no mosquitto broker";
        }
        mosquitto_lib_init();
        broker_Defaults();
        keep_on = true;
        std::lock_guard lock(told.lock);
        told.lines.clear();
        told.up.clear();
        told.rounds = 0;
        told.losses = 0;
        told.lost.clear();
    }
    void TearDown() override {
        keep_on = false;
        if (client_ != nullptr) {
            mosquitto_disconnect(client_);
        }
        if (link_.joinable()) {
            link_.join();
        }
        if (client_ != nullptr) {
            mosquitto_destroy(client_);
        }
        mosquitto_lib_cleanup();
    }

    // The link over list, on a thread of its own, as the programs run it.
    void run(const std::string &list) {
        std::string error;
        ASSERT_TRUE(broker_Set("BOAT_BROKER_HOST", list, error)) << error;
        ASSERT_TRUE(broker_Resolve(error)) << error;
        bool tls_refused = false;
        client_ = link_Client(tls_refused, "link-test");
        ASSERT_NE(client_, nullptr);
        mosquitto_threaded_set(client_, true);
        LinkLoop loop{true, keep_running, nullptr, told_gave_up, nullptr};
        loop.topics = {kTopic};
        loop.reached = told_up;
        loop.say = told_line;
        link_ = std::thread([this, loop] { link_Run(client_, loop); });
    }

    bool wait_told(const std::function<bool()> &done, Millis timeout) {
        std::unique_lock lock(told.lock);
        return told.changed.wait_for(lock, timeout, done);
    }

    std::vector<std::string> lines() {
        std::lock_guard lock(told.lock);
        return told.lines;
    }
    // What the link's thread was told so far, read under the lock it writes under.
    std::vector<std::string> ups() {
        std::lock_guard lock(told.lock);
        return told.up;
    }
    std::vector<std::string> lost() {
        std::lock_guard lock(told.lock);
        return told.lost;
    }
    int rounds() {
        std::lock_guard lock(told.lock);
        return told.rounds;
    }
    int losses() {
        std::lock_guard lock(told.lock);
        return told.losses;
    }

    struct mosquitto *client_ = nullptr;
    std::thread link_;
};

std::string loopback(int port) {
    return "127.0.0.1:" + std::to_string(port);
}

class LinkPastABadBroker : public LinkRun, public testing::WithParamInterface<BadBroker> {};

// A broker that falls short of accepting the connection and granting the
// subscription is left for the next entry of the list within the same round,
// after a round of asking when it refused the subscription, and said once:
// the link is up on the next one, and the bad one has been asked once.
TEST_P(LinkPastABadBroker, IsUpOnTheNextBroker) {
    const BadBroker &bad = GetParam();
    FakeBroker fake;
    ASSERT_TRUE(fake.start(bad.script)) << fake.error();
    Broker good;
    ASSERT_TRUE(good.start()) << good.error();
    run(loopback(fake.port()) + "," + loopback(good.port()));
    ASSERT_TRUE(wait_told([] { return !told.up.empty(); }, 30s)) << testing::PrintToString(lines());
    EXPECT_EQ(ups(), std::vector<std::string>{loopback(good.port())});
    EXPECT_TRUE(good.wait_log("Sending SUBACK to link-test")) << good.log();
    std::vector<std::string> said = lines();
    ASSERT_EQ(said.size(), 1u) << testing::PrintToString(said);
    std::string expected = "!" + bad_broker_line(bad, loopback(fake.port()), kTopic);
    EXPECT_TRUE(bad_broker_said(said[0], expected)) << said[0] << "\n" << expected;
    EXPECT_EQ(fake.connects(), 1);
    EXPECT_EQ(fake.subscribes(), bad.asked_again_in_place ? kSubscribeAsks
                                 : bad.script.connect == FakeBrokerScript::Connect::accept ? 1
                                                                                           : 0);
    EXPECT_EQ(rounds(), 0) << "a pause before the next entry";
}

// The only broker there is: said once, and asked again (the same connection
// for a refusal, a new one otherwise), never up.
TEST_P(LinkPastABadBroker, AloneIsAskedAgainAndSaidOnce) {
    const BadBroker &bad = GetParam();
    FakeBroker fake;
    ASSERT_TRUE(fake.start(bad.script)) << fake.error();
    run(loopback(fake.port()));
    if (bad.asked_again_in_place) {
        ASSERT_TRUE(fake.wait_subscribes(kSubscribeAsks + 1, 30s));
        EXPECT_EQ(fake.connects(), 1);
    } else {
        ASSERT_TRUE(fake.wait_connects(3, 30s));
        if (bad.script.connect == FakeBrokerScript::Connect::accept) {
            EXPECT_TRUE(fake.wait_subscribes(3));
        }
    }
    std::vector<std::string> said = lines();
    ASSERT_EQ(said.size(), 1u) << testing::PrintToString(said);
    std::string expected = "!" + bad_broker_line(bad, loopback(fake.port()), kTopic);
    for (auto [from, to] :
         {std::pair<std::string, std::string>{"; trying the next broker", "; trying again"},
          {", then the next broker", ""}}) {
        if (size_t at = expected.find(from); at != std::string::npos) {
            expected.replace(at, from.size(), to);
        }
    }
    EXPECT_TRUE(bad_broker_said(said[0], expected)) << said[0] << "\n" << expected;
    EXPECT_TRUE(ups().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkPastABadBroker, testing::ValuesIn(kBadBrokers),
                         [](const auto &info) { return std::string(info.param.name); });

// Another thread publishes all the while (the controller's reports do): not
// one of its messages goes out on a connection ahead of the CONNECT, which a
// broker answers by hanging up on the client. The bad broker four times over
// in the list: four connects in a row, each a chance for one to slip in.
TEST_F(LinkRun, PublishesWaitForTheBrokersAnswer) {
    FakeBroker fake;
    ASSERT_TRUE(
        fake.start({FakeBrokerScript::Connect::accept, 0, FakeBrokerScript::Subscribe::wrong_id}))
        << fake.error();
    Broker good;
    ASSERT_TRUE(good.start()) << good.error();
    std::atomic<bool> publishing{true};
    std::string bad = loopback(fake.port()) + ",";
    run(bad + bad + bad + bad + loopback(good.port()));
    std::thread publisher([&] {
        while (publishing) {
            link_Publish(client_, nullptr, "fleet/report", 6, "report", 0, false);
            std::this_thread::sleep_for(50us);
        }
    });
    bool up = wait_told([] { return !told.up.empty(); }, 20s);
    publishing = false;
    publisher.join();
    ASSERT_TRUE(up) << testing::PrintToString(lines());
    EXPECT_EQ(ups(), std::vector<std::string>{loopback(good.port())});
    EXPECT_EQ(good.log().find("protocol error"), std::string::npos) << good.log();
    EXPECT_EQ(fake.connects(), 4);
    EXPECT_EQ(lines().size(), 4u) << testing::PrintToString(lines());
}

// A broker that hangs once the link is up: its kernel still acknowledges,
// nothing answers the keepalive's ping, and the loss says so in those words
// rather than in the library's ("Unknown error.").
TEST_F(LinkRun, ASilentLinkSaysHowLongItWaited) {
    FakeBroker fake;
    ASSERT_TRUE(
        fake.start({FakeBrokerScript::Connect::accept, 0, FakeBrokerScript::Subscribe::grant,
                    FakeBrokerScript::AfterGrant::hang}))
        << fake.error();
    std::string error;
    ASSERT_TRUE(broker_Set("BOAT_KEEPALIVE", "5", error)) << error;
    run(loopback(fake.port()));
    ASSERT_TRUE(wait_told([] { return told.losses == 1; }, 30s)) << testing::PrintToString(lines());
    EXPECT_EQ(lost(), std::vector<std::string>{"lost the link to broker " +
                                                  loopback(fake.port()) + ": no answer for 5 s"});
}

// A lost link is taken up again on the next entry of the list, not on the one
// it was lost on: a node that hangs rather than dies is not gone back to.
TEST_F(LinkRun, AfterALossTheNextEntry) {
    Broker first;
    Broker second;
    ASSERT_TRUE(first.start()) << first.error();
    ASSERT_TRUE(second.start()) << second.error();
    run(loopback(first.port()) + "," + loopback(second.port()));
    ASSERT_TRUE(wait_told([] { return told.up.size() == 1; }, 20s));
    ASSERT_TRUE(first.restart()) << first.error();
    ASSERT_TRUE(wait_told([] { return told.up.size() == 2; }, 20s));
    EXPECT_EQ(ups(), (std::vector<std::string>{loopback(first.port()), loopback(second.port())}));
    EXPECT_EQ(losses(), 1);
    EXPECT_EQ(rounds(), 0);
}

} // namespace
