// boat-sim through its real terminal: the receiver's sentences, and the boat
// moving by the motors the board trace shows.
#include "support/support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> fields_of(const std::string &sentence) {
    std::vector<std::string> out(1);
    for (char c : sentence.substr(0, sentence.find('*'))) {
        if (c == ',') {
            out.emplace_back();
        } else {
            out.back() += c;
        }
    }
    return out;
}

// Empty when the line is a well-formed sentence: '$', body, '*', two hex digits, CRLF.
std::string sentence_fault(const std::string &line) {
    return nmea_check(line);
}

// NMEA ddmm.mmmmm and hemisphere as signed minutes.
double minutes_of(const std::string &angle, const std::string &hemi) {
    double v = atof(angle.c_str());
    double minutes = static_cast<int>(v / 100) * 60 + (v - static_cast<int>(v / 100) * 100);
    return hemi == "S" || hemi == "W" ? -minutes : minutes;
}

struct BoatSim : ::testing::Test {
    TempDir dir;
    Process sim;
    int tap = -1;
    std::string pending;

    void SetUp() override {
        if (*kSimPath == '\0') {
            GTEST_SKIP() << "boat-sim is not built";
        }
        ASSERT_FALSE(dir.path().empty());
    }
    void TearDown() override {
        if (tap >= 0) {
            close(tap);
        }
    }

    std::string link() const { return dir.file("gnss"); }
    std::string trace() const { return dir.file("trace"); }

    // Starts boat-sim on link() with the trace at trace() (not created) and opens the line.
    void start(std::vector<std::string> args) {
        args.insert(args.end(), {"--link", link(), "--trace", trace()});
        ASSERT_TRUE(sim.start({.program = kSimPath, .args = args})) << sim.error();
        ASSERT_TRUE(sim.wait_output("boat-sim: " + link())) << sim.output();
        tap = open(link().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(tap, 0) << link();
    }

    // The next line from '$' through its '\n'; empty on timeout.
    std::string next_line(Clock::time_point deadline) {
        for (;;) {
            size_t dollar = pending.find('$');
            size_t nl = pending.find('\n', dollar == std::string::npos ? 0 : dollar);
            if (dollar != std::string::npos && nl != std::string::npos) {
                std::string line = pending.substr(dollar, nl + 1 - dollar);
                pending.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
            struct pollfd p = {tap, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
                return "";
            }
            char buf[512];
            ssize_t n = read(tap, buf, sizeof buf);
            if (n > 0) {
                pending.append(buf, static_cast<size_t>(n));
            }
        }
    }

    // Fields of the next GNRMC; empty on timeout.
    std::vector<std::string> next_rmc(Clock::time_point deadline) {
        for (std::string line; !(line = next_line(deadline)).empty();) {
            if (line.starts_with("$GNRMC,")) {
                EXPECT_EQ(sentence_fault(line), "") << line;
                return fields_of(line);
            }
        }
        return {};
    }

    // Reads fixes until pred(fields) holds; the last fields read go to last.
    bool wait_rmc(const std::function<bool(const std::vector<std::string> &)> &pred,
                  std::vector<std::string> &last, Millis timeout = Millis(20000)) {
        auto deadline = Clock::now() + timeout;
        for (std::vector<std::string> f; !(f = next_rmc(deadline)).empty();) {
            if (f.size() >= 9 && f[2] == "A") {
                last = f;
                if (pred(f)) {
                    return true;
                }
            }
        }
        return false;
    }

    // Appends the board's set-up and one drive state to the trace: direction
    // levels of pins 26, 24, 5, 7 and the duty of the left (21) and right (2) PWM.
    static std::string drive(int l26, int l24, int r5, int r7, int left, int right) {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        long long ns = ts.tv_sec * 1000000000LL + ts.tv_nsec;
        std::string out;
        auto line = [&](int pin, const std::string &what) {
            out += std::to_string(ns++) + " pin=" + std::to_string(pin) + " " + what + "\n";
        };
        for (int pin : {26, 24, 5, 7}) {
            line(pin, "mode=output");
        }
        for (int pin : {21, 2}) {
            line(pin, "mode=pwm");
            line(pin, "clock=328");
            line(pin, "range=1000");
        }
        line(26, "level=" + std::to_string(l26));
        line(24, "level=" + std::to_string(l24));
        line(5, "level=" + std::to_string(r5));
        line(7, "level=" + std::to_string(r7));
        line(21, "pwm=" + std::to_string(left));
        line(2, "pwm=" + std::to_string(right));
        return out;
    }

    void append_trace(const std::string &text) {
        FILE *f = fopen(trace().c_str(), "a");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
    }
};

TEST_F(BoatSim, SendsEveryKindOfSentenceChecksummedWithCrlfAndStopsCleanly) {
    start({});
    std::vector<std::string> missing = {"$GNRMC", "$GNGGA", "$GNGSA", "$GPGSV", "$GLGSV", "$GNVTG"};
    auto deadline = Clock::now() + Millis(15000);
    int lines = 0;
    while (!missing.empty()) {
        std::string line = next_line(deadline);
        ASSERT_FALSE(line.empty()) << "still missing " << missing.front();
        ++lines;
        EXPECT_EQ(sentence_fault(line), "") << line;
        std::erase(missing, line.substr(0, 6));
    }
    EXPECT_GE(lines, 6);

    ASSERT_TRUE(sim.signal(SIGTERM));
    EXPECT_EQ(sim.wait_exit(), ExitStatus::exited(0)) << sim.output();
    struct stat st;
    EXPECT_NE(lstat(link().c_str(), &st), 0) << "link left behind";
}

TEST_F(BoatSim, WithoutFixRmcHasStatusVAndEmptyPositionFields) {
    start({"--nofix", "60"});
    auto f = next_rmc(Clock::now() + Millis(15000));
    ASSERT_EQ(f.size(), 13u);
    EXPECT_EQ(f[1].size(), 9u) << "hhmmss.ss";
    EXPECT_EQ(f[2], "V");
    for (size_t i = 3; i <= 8; ++i) {
        EXPECT_EQ(f[i], "") << "field " << i;
    }
    EXPECT_EQ(f[9].size(), 6u) << "ddmmyy";
    EXPECT_EQ(f[12], "N");
}

// At 10 Hz the line has room for little more than the RMC: it must still come every epoch.
TEST_F(BoatSim, TenHertzKeepsEveryRmc) {
    start({"--rate", "10"});
    std::vector<std::string> times;
    auto deadline = Clock::now() + Millis(20000);
    while (times.size() < 20) {
        auto f = next_rmc(deadline);
        ASSERT_FALSE(f.empty()) << times.size() << " RMC seen";
        times.push_back(f[1]);
    }
    int tenths = 0;
    for (size_t i = 1; i < times.size(); ++i) {
        EXPECT_NE(times[i], times[i - 1]);
        tenths += times[i].substr(7) != "00";
    }
    EXPECT_GT(tenths, 10) << "epochs between whole seconds";
}

struct Motion {
    const char *name;
    const char *heading;
    int l26, l24, r5, r7, left, right;
    enum { north, south, clockwise, anticlockwise } expect;
};

void PrintTo(const Motion &m, std::ostream *out) {
    *out << m.name;
}

struct BoatSimMotion : BoatSim, ::testing::WithParamInterface<Motion> {};

TEST_P(BoatSimMotion, TraceMovesTheBoat) {
    const Motion &m = GetParam();
    start({"--rate", "5", "--heading", m.heading});
    std::vector<std::string> f;
    ASSERT_TRUE(wait_rmc([](auto &) { return true; }, f));
    double lat0 = minutes_of(f[3], f[4]);
    append_trace(drive(m.l26, m.l24, m.r5, m.r7, m.left, m.right));

    // Minutes of latitude: 0.002' is about 3.7 m, a few seconds at full thrust.
    auto moved = [&](const std::vector<std::string> &r) {
        double lat = minutes_of(r[3], r[4]);
        double course = r[8].empty() ? -1 : atof(r[8].c_str());
        switch (m.expect) {
        case Motion::north:
            return lat > lat0 + 0.002;
        case Motion::south:
            return lat < lat0 - 0.002;
        case Motion::clockwise:
            return course > 120 && course < 200;
        case Motion::anticlockwise:
            return course >= 0 && course < 60;
        }
        return false;
    };
    EXPECT_TRUE(wait_rmc(moved, f)) << "last lat " << f[3] << " course " << f[8] << "\n"
                                    << sim.output();
}

INSTANTIATE_TEST_SUITE_P(
    Drive, BoatSimMotion,
    ::testing::Values(Motion{"BothForwardGoesNorth", "0", 0, 1, 1, 0, 999, 999, Motion::north},
                      Motion{"BothBackGoesSouth", "0", 1, 0, 0, 1, 999, 999, Motion::south},
                      Motion{"LeftOnlyTurnsClockwise", "90", 0, 1, 1, 0, 999, 0, Motion::clockwise},
                      Motion{"RightOnlyTurnsAnticlockwise", "90", 0, 1, 1, 0, 0, 999,
                             Motion::anticlockwise}),
    [](const auto &info) { return std::string(info.param.name); });

// A trace that is replaced or truncated is a new board history, read from its start.
TEST_F(BoatSim, FollowsTraceThroughReplacementAndTruncation) {
    start({"--rate", "5"});
    std::vector<std::string> f;
    ASSERT_TRUE(wait_rmc([](auto &) { return true; }, f));
    double lat = minutes_of(f[3], f[4]);
    auto now_lat = [](const std::vector<std::string> &r) { return minutes_of(r[3], r[4]); };

    append_trace(drive(0, 1, 1, 0, 999, 999));
    ASSERT_TRUE(wait_rmc([&](auto &r) { return now_lat(r) > lat + 0.002; }, f)) << sim.output();
    lat = now_lat(f);

    std::string fresh = dir.file("trace.new");
    ASSERT_TRUE(write_text_file(fresh, drive(1, 0, 0, 1, 999, 999)));
    ASSERT_EQ(rename(fresh.c_str(), trace().c_str()), 0);
    // Still coasting north for a moment, then back south past where it turned.
    ASSERT_TRUE(wait_rmc([&](auto &r) { return now_lat(r) < lat - 0.002; }, f)) << sim.output();
    lat = now_lat(f);

    ASSERT_TRUE(write_text_file(trace(), drive(0, 1, 1, 0, 999, 999)));
    EXPECT_TRUE(wait_rmc([&](auto &r) { return now_lat(r) > lat + 0.002; }, f)) << sim.output();
}

} // namespace
