// The broker list, the keepalive and the report topic as every program reads
// them: each value through the shared rows, then resolved as a whole.
#include "broker_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct ListCase {
    const char *name;
    std::string hosts;
    std::string port; // BOAT_BROKER_PORT, empty: not given
    std::vector<BrokerAddress> expected;
    std::string error; // a part of the one-line message, empty: accepted
};

// Stores hosts (and port), then resolves; the message in error on refusal.
bool read_list(const ListCase &c, std::string &error) {
    broker_Defaults();
    if (!broker_Set("BOAT_BROKER_HOST", c.hosts, error)) {
        return false;
    }
    if (!c.port.empty() && !broker_Set("BOAT_BROKER_PORT", c.port, error)) {
        return false;
    }
    return broker_Resolve(error);
}

TEST(BrokerList, EntriesPortsAndRefusals) {
    const ListCase cases[] = {
        {"one_host", "broker.lan", "", {{"broker.lan", 1883}}, ""},
        {"one_host_own_port", "broker.lan:1884", "", {{"broker.lan", 1884}}, ""},
        {"the_port_setting_for_those_without",
         "a:1,b,c:3",
         "2000",
         {{"a", 1}, {"b", 2000}, {"c", 3}},
         ""},
        {"blanks_around_entries", " a , b:2 ", "", {{"a", 1883}, {"b", 2}}, ""},
        {"ipv6_in_brackets", "[::1]:1885,[fd00::2]", "", {{"::1", 1885}, {"fd00::2", 1883}}, ""},
        {"ipv6_bare_has_no_port", "fd00::1", "", {{"fd00::1", 1883}}, ""},
        {"ipv4_and_port", "127.0.0.1:65535", "", {{"127.0.0.1", 65535}}, ""},
        {"empty", "", "", {}, "empty"},
        {"only_blanks", "  ", "", {}, "empty"},
        {"empty_entry_inside", "a,,b", "", {}, "entry 2: empty"},
        {"trailing_comma", "a,b,", "", {}, "entry 3: empty"},
        {"port_zero", "a:0", "", {}, "'0' is not a port number"},
        {"port_too_big", "a,b:65536", "", {}, "entry 2 'b:65536'"},
        {"port_not_a_number", "a:http", "", {}, "'http' is not a port number"},
        {"port_empty", "a:", "", {}, "'' is not a port number"},
        {"port_with_sign", "a:+80", "", {}, "is not a port number"},
        {"port_leading_zeros", "a:000080", "", {}, "is not a port number"},
        {"bracket_open", "[::1:1883", "", {}, "not closed"},
        {"bracket_then_garbage", "[::1]x", "", {}, "only :PORT"},
        {"bracket_empty", "[]:1883", "", {}, "no host"},
        {"no_host_before_port", ":1883", "", {}, "no host"},
        {"blank_inside_host", "a b:1", "", {}, "no host name"},
    };
    for (const ListCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        bool ok = read_list(c, error);
        if (!c.error.empty()) {
            EXPECT_FALSE(ok);
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            EXPECT_EQ(error.rfind("BOAT_BROKER_HOST: ", 0), 0u) << error;
            continue;
        }
        ASSERT_TRUE(ok) << error;
        ASSERT_EQ(gBrokers.size(), c.expected.size());
        for (size_t i = 0; i < c.expected.size(); i++) {
            EXPECT_EQ(gBrokers[i].host, c.expected[i].host) << i;
            EXPECT_EQ(gBrokers[i].port, c.expected[i].port) << i;
        }
        // Whoever reads the single host still finds the first entry.
        EXPECT_EQ(gBrokerHost, c.expected[0].host);
        EXPECT_EQ(gBrokerPort, c.expected[0].port);
    }
}

// A refused value leaves the list that was read before.
TEST(BrokerList, RefusedValueKeepsTheList) {
    broker_Defaults();
    std::string error;
    ASSERT_TRUE(broker_Set("BOAT_BROKER_HOST", "a,b", error)) << error;
    EXPECT_FALSE(broker_Set("BOAT_BROKER_HOST", "c,", error));
    ASSERT_TRUE(broker_Resolve(error)) << error;
    ASSERT_EQ(gBrokers.size(), 2u);
    EXPECT_EQ(gBrokers[1].host, "b");
}

TEST(BrokerList, TlsGivesEntriesWithoutAPortItsOwn) {
    broker_Defaults();
    std::string error;
    ASSERT_TRUE(broker_Set("BOAT_BROKER_HOST", "a,b:8884", error)) << error;
    ASSERT_TRUE(broker_Set("BOAT_BROKER_CA_DIR", "/etc", error)) << error;
    ASSERT_TRUE(broker_Resolve(error)) << error;
    ASSERT_EQ(gBrokers.size(), 2u);
    EXPECT_EQ(gBrokers[0].port, 8883);
    EXPECT_EQ(gBrokers[1].port, 8884);
}

TEST(BrokerList, TextPutsIpv6InBrackets) {
    EXPECT_EQ(broker_Text({"::1", 1883}), "[::1]:1883");
    EXPECT_EQ(broker_Text({"broker.lan", 1}), "broker.lan:1");
}

TEST(Keepalive, RangeAndDefault) {
    broker_Defaults();
    EXPECT_EQ(gKeepalive, 60);
    struct {
        const char *value;
        bool ok;
        int stored;
    } const cases[] = {
        {"5", true, 5},  {"10", true, 10},    {"65535", true, 65535}, {"4", false, 0},
        {"0", false, 0}, {"65536", false, 0}, {"-10", false, 0},      {"10s", false, 0},
        {"", false, 0},  {"010", true, 10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        broker_Defaults();
        std::string error;
        EXPECT_EQ(broker_Set("BOAT_KEEPALIVE", c.value, error), c.ok) << error;
        EXPECT_EQ(gKeepalive, c.ok ? c.stored : 60);
        if (!c.ok) {
            EXPECT_EQ(error.rfind("BOAT_KEEPALIVE: ", 0), 0u) << error;
        }
    }
}

TEST(ReportTopic, FollowsTheDeviceTopicUnlessGiven) {
    broker_Defaults();
    std::string error;
    ASSERT_TRUE(broker_Set("BOAT_DEVICE_TOPIC", "fleet/7", error)) << error;
    ASSERT_TRUE(broker_Resolve(error)) << error;
    EXPECT_EQ(gReportTopic, "fleet/7");

    broker_Defaults();
    ASSERT_TRUE(broker_Set("BOAT_REPORT_TOPIC", "fleet/7/report", error)) << error;
    ASSERT_TRUE(broker_Set("BOAT_DEVICE_TOPIC", "fleet/7", error)) << error;
    ASSERT_TRUE(broker_Resolve(error)) << error;
    EXPECT_EQ(gReportTopic, "fleet/7/report");

    for (const char *bad : {"", "fleet/+/report", "fleet/#"}) {
        EXPECT_FALSE(broker_Set("BOAT_REPORT_TOPIC", bad, error)) << bad;
        EXPECT_EQ(error.rfind("BOAT_REPORT_TOPIC: ", 0), 0u) << error;
    }
}

// Set before or after the device topic, a given motors topic stays; an empty
// one turns the word off and stays empty.
TEST(MotorsTopic, FollowsTheDeviceTopicUnlessGiven) {
    struct Case {
        const char *name;
        const char *motors; // nullptr: not given
        bool motors_first;
        const char *expected;
    };
    const Case cases[] = {
        {"default", nullptr, false, "fleet/7/motors"},
        {"given_after", "fleet/7/word", false, "fleet/7/word"},
        {"given_before", "fleet/7/word", true, "fleet/7/word"},
        {"off_before", "", true, ""},
        {"off_after", "", false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        broker_Defaults();
        EXPECT_EQ(gMotorsTopic, "marvoskelta/02/motors");
        std::string error;
        if (c.motors != nullptr && c.motors_first) {
            ASSERT_TRUE(broker_Set("BOAT_MOTORS_TOPIC", c.motors, error)) << error;
        }
        ASSERT_TRUE(broker_Set("BOAT_DEVICE_TOPIC", "fleet/7", error)) << error;
        if (c.motors != nullptr && !c.motors_first) {
            ASSERT_TRUE(broker_Set("BOAT_MOTORS_TOPIC", c.motors, error)) << error;
        }
        ASSERT_TRUE(broker_Resolve(error)) << error;
        EXPECT_EQ(gMotorsTopic, c.expected);
    }
    std::string error;
    for (const char *bad : {"fleet/+/motors", "fleet/#", "fleet/\xff"}) {
        broker_Defaults();
        EXPECT_FALSE(broker_Set("BOAT_MOTORS_TOPIC", bad, error)) << bad;
        EXPECT_EQ(error, std::string("BOAT_MOTORS_TOPIC: '") + bad +
                             "' is not a topic one can publish to");
        EXPECT_EQ(gMotorsTopic, "marvoskelta/02/motors");
    }
    // Its row, for a program's table; a tool that subscribes may take wildcards.
    SettingRow row = broker_Row("BOAT_MOTORS_TOPIC", "the boat's word");
    EXPECT_STREQ(row.flag, "--motors-topic");
    EXPECT_STREQ(row.help, "the boat's word");
    broker_Defaults();
    SettingRow subscribed = broker_SubscribedRow("BOAT_MOTORS_TOPIC", "the boats' words");
    ASSERT_TRUE(subscribed.store("BOAT_MOTORS_TOPIC", "fleet/+/motors", error)) << error;
    EXPECT_EQ(gMotorsTopic, "fleet/+/motors");
    EXPECT_EQ(gStatusTopic, "marvoskelta/02/status") << "the other fleet topics stay";
    EXPECT_EQ(gPositionTopic, "marvoskelta/02/position");
}

} // namespace
