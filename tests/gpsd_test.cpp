// gpsd as the GNSS source, end to end: Debian's gpsd on a loopback port reads
// boat-sim's pseudo-terminal, the controller reads gpsd, and the reports follow
// the virtual boat as the motors move it; gpsd stopped and started again, they
// follow again.
#include "support/support.h"

#include <gtest/gtest.h>

#include <cJSON.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kTopic = "marvoskelta/02";
constexpr const char *kGpsd = "/usr/sbin/gpsd";

struct Position {
    std::string n, e;
};

std::optional<Position> report_position(const MqttMessage &m) {
    if (m.topic != kTopic) {
        return std::nullopt;
    }
    cJSON *doc = cJSON_ParseWithLength(m.payload.data(), m.payload.size());
    cJSON *entry = cJSON_GetArrayItem(
        cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(doc, "body"), "data"), 0);
    const char *n = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(entry, "N"));
    const char *e = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(entry, "E"));
    std::optional<Position> out;
    if (n != nullptr && e != nullptr) {
        out = Position{n, e};
    }
    cJSON_Delete(doc);
    return out;
}

// NMEA ddmm.mmmmm as minutes north.
double minutes(const std::string &lat) {
    double v = atof(lat.c_str());
    return static_cast<int>(v / 100) * 60 + (v - static_cast<int>(v / 100) * 100);
}

class Gpsd : public testing::Test {
  protected:
    void SetUp() override {
        if (!broker_available() || access(kGpsd, X_OK) != 0 || *kSimPath == '\0') {
            GTEST_SKIP() << "needs mosquitto, gpsd and boat-sim";
        }
        ASSERT_TRUE(broker_.start()) << broker_.error();
        ASSERT_TRUE(observer_.connect(broker_.port()));
        ASSERT_TRUE(observer_.subscribe("#"));
        ASSERT_TRUE(sim_.start({.program = kSimPath,
                                .args = {"--link", dir_.file("gnss"), "--trace", trace()},
                                .mode = ProcessOptions::Mode::pipes}))
            << sim_.error();
        // boat-sim prints its terminal's name once the link is made.
        for (int i = 0; i < 100 && access(dir_.file("gnss").c_str(), F_OK) != 0; i++) {
            std::this_thread::sleep_for(50ms);
        }
        gpsd_port_ = free_port();
        ASSERT_NE(gpsd_port_, 0);
    }
    void TearDown() override {
        std::string out = controller_.output();
        EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
        EXPECT_EQ(out.find("runtime error:"), std::string::npos) << out;
    }

    std::string trace() const { return dir_.file("trace"); }

    // gpsd in the foreground, reading the virtual receiver at once, and listening:
    // a controller that came too early would count a refused first try as an outage.
    bool start_gpsd(Process &gpsd) {
        if (!gpsd.start({.program = kGpsd,
                         .args = {"-N", "-n", "-S", std::to_string(gpsd_port_), dir_.file("gnss")},
                         .mode = ProcessOptions::Mode::pipes})) {
            return false;
        }
        for (int i = 0; i < 200 && gpsd.status() == ExitStatus{}; i++) {
            if (port_accepts(gpsd_port_)) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // The first report from index from on whose position pred holds.
    std::optional<Position> report_where(const std::function<bool(const Position &)> &pred,
                                         size_t from, Millis timeout = 30000ms) {
        std::optional<Position> found;
        observer_.wait_for(
            [&](const std::vector<MqttMessage> &all) {
                for (size_t i = from; i < all.size(); i++) {
                    std::optional<Position> p = report_position(all[i]);
                    if (p && pred(*p)) {
                        found = p;
                        return true;
                    }
                }
                return false;
            },
            timeout);
        return found;
    }

    // Both motors ahead for a while, as the operator's application sends it.
    void drive_ahead(Millis how_long) {
        const std::string drive = R"({"head":{"message_type":3},"body":{"p_ctrl_req":{"data":)"
                                  R"([{"mode":1,"val":100},{"mode":2,"val":100}]}}})";
        auto until = Clock::now() + how_long;
        while (Clock::now() < until) {
            ASSERT_TRUE(observer_.publish(kTopic, drive));
            std::this_thread::sleep_for(100ms);
        }
    }

    TempDir dir_;
    Broker broker_;
    MqttClient observer_;
    Process sim_;
    Process controller_;
    int gpsd_port_ = 0;
};

TEST_F(Gpsd, ReportsFollowTheBoatThroughGpsdAndItsRestart) {
    Process gpsd;
    ASSERT_TRUE(start_gpsd(gpsd)) << gpsd.error() << gpsd.error_output();
    auto started = Clock::now();
    ASSERT_TRUE(controller_.start(
        {.env = make_env(broker_.port(),
                         {{"BOAT_SIM_TRACE", trace()},
                          {"BOAT_GNSS_SOURCE", "gpsd:127.0.0.1:" + std::to_string(gpsd_port_)}})}))
        << controller_.error();
    const std::string where = "127.0.0.1:" + std::to_string(gpsd_port_);
    ASSERT_TRUE(controller_.wait_output("GNSS from gpsd at " + where + "\n"))
        << controller_.output();

    // boat-sim starts at 47.3769 N 8.5417 E.
    auto at_start = report_where([](const Position &p) { return !p.n.empty(); }, 0);
    ASSERT_TRUE(at_start) << controller_.output() << gpsd.error_output();
    EXPECT_EQ(at_start->n, "4722.61400");
    EXPECT_EQ(at_start->e, "00832.50200");
    EXPECT_TRUE(controller_.wait_output("gpsd connected at " + where + "\n"));
    EXPECT_EQ(controller_.output().find("Serial communication started"), std::string::npos);
    // The position topic comes from the same sentences.
    EXPECT_TRUE(observer_.wait_message([](const MqttMessage &m) {
        return m.topic == kTopic + "/position" &&
               m.payload.starts_with(R"({"latitude":47.3769000,"longitude":8.5417000,"fix":true,)");
    }));

    // Ahead: the boat goes north, and the reports with it.
    std::this_thread::sleep_until(started + 5500ms);
    size_t from = observer_.count();
    drive_ahead(4000ms);
    double start_minutes = minutes(at_start->n);
    auto moved =
        report_where([&](const Position &p) { return minutes(p.n) > start_minutes + 0.002; }, from);
    ASSERT_TRUE(moved) << controller_.output();

    // gpsd goes away: the controller says so once and keeps the last position.
    ASSERT_TRUE(gpsd.signal(SIGTERM));
    EXPECT_NE(gpsd.wait_exit().how, ExitStatus::How::running);
    EXPECT_TRUE(controller_.wait_output("gpsd at " + where + ": ", 20000ms))
        << controller_.output();
    std::this_thread::sleep_for(3500ms); // the boat stops, and one more cycle without gpsd

    // Back again: reconnected, and the reports follow the boat once more.
    Process again;
    ASSERT_TRUE(start_gpsd(again)) << again.error() << again.error_output();
    ASSERT_TRUE(controller_.wait_until(
        [&](const std::string &out, const std::string &) {
            size_t first = out.find("gpsd connected at " + where + "\n");
            return first != std::string::npos &&
                   out.find("gpsd connected at " + where + "\n", first + 1) != std::string::npos;
        },
        30000ms))
        << controller_.output();
    from = observer_.count();
    auto after_restart = report_where([](const Position &p) { return !p.n.empty(); }, from);
    ASSERT_TRUE(after_restart);
    double stopped_at = minutes(after_restart->n);
    EXPECT_GT(stopped_at, start_minutes + 0.002);
    from = observer_.count();
    drive_ahead(4000ms);
    EXPECT_TRUE(
        report_where([&](const Position &p) { return minutes(p.n) > stopped_at + 0.002; }, from))
        << controller_.output();
    // One line for the outage, not one a cycle.
    std::string out = controller_.output();
    size_t first = out.find("gpsd at " + where + ": ");
    EXPECT_EQ(out.find("gpsd at " + where + ": ", first + 1), std::string::npos) << out;
}

TEST_F(Gpsd, NoGpsdYetStillReportsAndConnectsLater) {
    ASSERT_TRUE(controller_.start(
        {.env = make_env(broker_.port(),
                         {{"BOAT_SIM_TRACE", trace()},
                          {"BOAT_GNSS_SOURCE", "gpsd:127.0.0.1:" + std::to_string(gpsd_port_)}})}))
        << controller_.error();
    const std::string where = "127.0.0.1:" + std::to_string(gpsd_port_);
    EXPECT_TRUE(controller_.wait_output("gpsd at " + where + ": Connection refused\n"))
        << controller_.output();
    auto empty = report_where([](const Position &p) { return p.n.empty(); }, 0);
    ASSERT_TRUE(empty) << controller_.output();
    Process gpsd;
    ASSERT_TRUE(start_gpsd(gpsd)) << gpsd.error() << gpsd.error_output();
    EXPECT_TRUE(
        report_where([](const Position &p) { return p.n == "4722.61400"; }, observer_.count()))
        << controller_.output();
}

} // namespace
