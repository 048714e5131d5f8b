// The brokers that answer badly, as the fake broker (harness/fake_broker.h)
// plays them, each with the line the link says of it when the list goes on to
// another broker: for the link's own tests and the controller's alike.
#pragma once

#include "fake_broker.h"

#include <ostream>
#include <regex>
#include <string>
#include <vector>

struct BadBroker {
    const char *name;
    FakeBrokerScript script;
    // Lower case first; "AT" is the fake's host:port, "TOPIC" the topic asked.
    const char *line;
    // Whether the link asks the same connection again before it moves on.
    bool asked_again_in_place = false;
};

inline std::ostream &operator<<(std::ostream &out, const BadBroker &b) {
    return out << b.name;
}

inline const std::vector<BadBroker> kBadBrokers = {
    {"Silent",
     {FakeBrokerScript::Connect::silent},
     "broker AT took the connection but sent no CONNACK within 5 s; trying the next broker"},
    {"ServerUnavailable",
     {FakeBrokerScript::Connect::refuse, 3},
     "broker AT refused the connection: server unavailable (code 3)"},
    {"ClosesAfterConnect",
     {FakeBrokerScript::Connect::close},
     "broker AT closed the connection before accepting it; trying the next broker"},
    {"RefusesSubscription",
     {FakeBrokerScript::Connect::accept, 0, FakeBrokerScript::Subscribe::refuse},
     "broker AT refused the subscription to TOPIC: nothing on it can arrive; asking again every "
     "5 s, then the next broker",
     true},
    {"SubackOfAnotherId",
     {FakeBrokerScript::Connect::accept, 0, FakeBrokerScript::Subscribe::wrong_id},
     "broker AT answered the subscription to TOPIC with packet identifier MID+1, not MID; trying "
     "the next broker"},
    // Debian's libmosquitto (2.0.11 with the fix of CVE-2024-10525, and 2.0.21)
    // ends its loop on it as a breach of the protocol.
    {"SubackWithoutCodes",
     {FakeBrokerScript::Connect::accept, 0, FakeBrokerScript::Subscribe::no_codes},
     "broker AT answered the subscription to TOPIC with a packet the MQTT library refuses (A "
     "network protocol error occurred when communicating with the broker.); trying the next "
     "broker"},
    {"SubackNeverComes",
     {FakeBrokerScript::Connect::accept, 0, FakeBrokerScript::Subscribe::silent},
     "broker AT did not answer the subscription to TOPIC within 5 s; trying the next broker"},
};

// b.line with AT and TOPIC filled in; MID stays (the identifier is the client's).
inline std::string bad_broker_line(const BadBroker &b, const std::string &at,
                                   const std::string &topic) {
    std::string line = b.line;
    for (auto [from, to] : {std::pair<std::string, std::string>{"AT", at}, {"TOPIC", topic}}) {
        for (size_t i = line.find(from); i != std::string::npos;
             i = line.find(from, i + to.size())) {
            line.replace(i, from.size(), to);
        }
    }
    return line;
}

// Whether said is the line expected (from bad_broker_line), packet
// identifiers and all.
inline bool bad_broker_said(const std::string &said, const std::string &expected) {
    std::string pattern;
    for (size_t i = 0; i < expected.size(); i++) {
        if (expected.compare(i, 5, "MID+1") == 0 || expected.compare(i, 3, "MID") == 0) {
            pattern += "[0-9]+";
            i += expected.compare(i, 5, "MID+1") == 0 ? 4 : 2;
        } else if (std::string("\\^$.|?*+()[]{}").find(expected[i]) != std::string::npos) {
            pattern += std::string("\\") + expected[i];
        } else {
            pattern += expected[i];
        }
    }
    return std::regex_match(said, std::regex(pattern));
}
