// The position topic's JSON, in-process: receiver sentences through
// parse_gnrmc, then the document with signed degrees, the receiver's time and
// the age of the sentence.
#include "position.h"
#include "nmea_input.h"
#include "support/position.h"

#include <gtest/gtest.h>

#include <cJSON.h>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

struct JsonCase {
    const char *name;
    std::string line;
    std::string json; // without the age, which follows as ,"age_s":...}
};

void PrintTo(const JsonCase &c, std::ostream *out) {
    *out << c.name;
}

std::string without_age(const std::string &json, std::string &age) {
    size_t at = json.rfind(",\"age_s\":");
    if (at == std::string::npos || !json.ends_with("}")) {
        return json;
    }
    age = json.substr(at + 9, json.size() - at - 10);
    return json.substr(0, at) + "}";
}

class PositionJson : public testing::TestWithParam<JsonCase> {
  protected:
    void SetUp() override {
        position_Reset();
        nmea_reset_line();
    }
    void TearDown() override { position_Reset(); }
};

TEST_P(PositionJson, SignedDegreesTimeAndAge) {
    const JsonCase &c = GetParam();
    printed([&] { parse_gnrmc(c.line.c_str()); });
    double read = monotonic_now();
    char *text = position_Json(read + 7.0);
    ASSERT_NE(text, nullptr);
    std::string json = text;
    cJSON_free(text);
    std::string age;
    EXPECT_EQ(without_age(json, age), c.json);
    // Read just before "read"; the age is counted to the second given.
    double seconds = atof(age.c_str());
    EXPECT_GE(seconds, 7.0) << json;
    EXPECT_LE(seconds, 7.1) << json;
    cJSON *doc = cJSON_Parse(json.c_str());
    EXPECT_NE(doc, nullptr) << json;
    cJSON_Delete(doc);
}

INSTANTIATE_TEST_SUITE_P(
    Sentences, PositionJson,
    testing::Values(
        // ublox-zed-f9p, Dunedin: south and east; no course.
        JsonCase{"SouthEast",
                 "$GNRMC,004024.00,A,4552.65393,S,17030.00670,E,0.040,,120419,,,A,V*08\r\n",
                 R"({"latitude":-45.8775655,"longitude":170.5001117,"fix":true,)"
                 R"("time":"2019-04-12T00:40:24.00Z","speed_knots":0.04})"},
        // ublox-neo-m9n, Novato: north and west.
        JsonCase{"NorthWest",
                 "$GNRMC,223845.00,A,3806.63006,N,12237.61538,W,0.018,,110720,,,D,V*07\n",
                 R"({"latitude":38.1105010,"longitude":-122.6269230,"fix":true,)"
                 R"("time":"2020-07-11T22:38:45.00Z","speed_knots":0.018})"},
        JsonCase{"SydneyNotAsNmeaText",
                 sentence("GPRMC,235959,A,3351.40800,S,15112.91800,E,5.5,270.0,311299,,,A"),
                 R"({"latitude":-33.8568000,"longitude":151.2153000,"fix":true,)"
                 R"("time":"1999-12-31T23:59:59Z","speed_knots":5.5,"course_deg":270})"},
        // unicore-um621: the fix is lost, the last position still sent.
        JsonCase{"StatusVNoSpeed",
                 "$GNRMC,000706.00,V,4404.12938,N,12118.84590,W,,,090624,,,N,V*36\r\n",
                 R"({"latitude":44.0688230,"longitude":-121.3140983,"fix":false,)"
                 R"("time":"2024-06-09T00:07:06.00Z"})"},
        // Trimble RTK: eight decimals of minutes keep their centimetres.
        JsonCase{"EightDecimalsOfMinutes",
                 "$GNRMC,132819.60,A,4134.49795459,N,09345.03431408,W,0.148,124.888,180320,"
                 "11.5985,E,D*3F\r\n",
                 R"({"latitude":41.5749659098,"longitude":-93.7505719013,"fix":true,)"
                 R"("time":"2020-03-18T13:28:19.60Z","speed_knots":0.148,"course_deg":124.888})"},
        // Three decimals of minutes still give six of degrees; no date, no time.
        JsonCase{"NoSpeedNoDate", sentence("GPRMC,123519,A,4807.038,N,01131.000,E,,084.4,,,"),
                 R"({"latitude":48.117300,"longitude":11.516667,"fix":true,"course_deg":84.4})"},
        JsonCase{"GlonassFourDecimals",
                 sentence("GLRMC,074155.799,A,3114.8770,N,12135.2463,E,0.30,4.94,250215,,,A"),
                 R"({"latitude":31.247950,"longitude":121.587438,"fix":true,)"
                 R"("time":"2015-02-25T07:41:55.799Z","speed_knots":0.3,"course_deg":4.94})"},
        // NMEA 2.0 without the magnetic variation: the date is the last field,
        // and the checksum right after it is not part of it. Some receivers
        // write north as 360.
        JsonCase{"DateJustBeforeTheChecksum",
                 sentence("GPRMC,081836,A,3751.65,S,14507.36,E,000.0,360.0,130998"),
                 R"({"latitude":-37.860833,"longitude":145.122667,"fix":true,)"
                 R"("time":"1998-09-13T08:18:36Z","speed_knots":0,"course_deg":360})"},
        // Checksummed, and still no speed or course: each is left out alone.
        JsonCase{"SpeedBelowZero", sentence("GPRMC,081836,A,3751.65,S,14507.36,E,-5.0,90.0,130998"),
                 R"({"latitude":-37.860833,"longitude":145.122667,"fix":true,)"
                 R"("time":"1998-09-13T08:18:36Z","course_deg":90})"},
        JsonCase{"CoursePastACircle",
                 sentence("GPRMC,081836,A,3751.65,S,14507.36,E,5.0,400.0,130998"),
                 R"({"latitude":-37.860833,"longitude":145.122667,"fix":true,)"
                 R"("time":"1998-09-13T08:18:36Z","speed_knots":5})"},
        JsonCase{"CourseBelowZero", sentence("GPRMC,081836,A,3751.65,S,14507.36,E,5.0,-1.0,130998"),
                 R"({"latitude":-37.860833,"longitude":145.122667,"fix":true,)"
                 R"("time":"1998-09-13T08:18:36Z","speed_knots":5})"},
        // The edges that are values: standing still, due north, just short of a circle.
        JsonCase{"CourseJustShortOfACircle",
                 sentence("GPRMC,081836,A,3751.65,S,14507.36,E,0,359.99,130998"),
                 R"({"latitude":-37.860833,"longitude":145.122667,"fix":true,)"
                 R"("time":"1998-09-13T08:18:36Z","speed_knots":0,"course_deg":359.99})"},
        JsonCase{"DueNorth", sentence("GPRMC,081836,A,3751.65,S,14507.36,E,12.,0.0,130998"),
                 R"({"latitude":-37.860833,"longitude":145.122667,"fix":true,)"
                 R"("time":"1998-09-13T08:18:36Z","speed_knots":12,"course_deg":0})"},
        // What strtod would take and no receiver writes.
        JsonCase{"ExponentAndNotANumber",
                 sentence("GPRMC,081836,A,3751.65,S,14507.36,E,1e3,nan,130998"),
                 R"({"latitude":-37.860833,"longitude":145.122667,"fix":true,)"
                 R"("time":"1998-09-13T08:18:36Z"})"},
        JsonCase{"SignAndHex", sentence("GPRMC,081836,A,3751.65,S,14507.36,E,+5,0x10,130998"),
                 R"({"latitude":-37.860833,"longitude":145.122667,"fix":true,)"
                 R"("time":"1998-09-13T08:18:36Z"})"},
        // Longer than any receiver's number: neither its first digits nor infinity.
        JsonCase{"SpeedOfFourHundredDigits",
                 sentence("GPRMC,081836,A,3751.65,S,14507.36,E," + std::string(400, '9') +
                          ",1.5,130998"),
                 R"({"latitude":-37.860833,"longitude":145.122667,"fix":true,)"
                 R"("time":"1998-09-13T08:18:36Z","course_deg":1.5})"},
        // Cut off after the speed: the speed still stands whole before the checksum.
        JsonCase{"SpeedJustBeforeTheChecksum", sentence("GPRMC,081836,A,3751.65,S,14507.36,E,2.5"),
                 R"({"latitude":-37.860833,"longitude":145.122667,"fix":true,"speed_knots":2.5})"},
        // A date that is no date leaves the time out rather than inventing one.
        JsonCase{"DateOutOfRange",
                 sentence("GNRMC,223845.00,A,3806.63006,N,12237.61538,W,0.018,,321320,,,D,V"),
                 R"({"latitude":38.1105010,"longitude":-122.6269230,"fix":true,)"
                 R"("speed_knots":0.018})"}),
    [](const testing::TestParamInfo<JsonCase> &info) { return std::string(info.param.name); });

class Position : public testing::Test {
  protected:
    void SetUp() override { position_Reset(); }
    void TearDown() override { position_Reset(); }

    std::optional<std::string> json_at(double now) {
        char *text = position_Json(now);
        if (text == nullptr) {
            return std::nullopt;
        }
        std::string out = text;
        cJSON_free(text);
        return out;
    }
};

TEST_F(Position, NothingBeforeTheFirstPosition) {
    EXPECT_EQ(json_at(monotonic_now()), std::nullopt);
    // Sentences that give no position do not make one.
    printed([] {
        parse_gnrmc("$GNRMC,184040.00,V,,,,,,,030416,,,N*6A\r\n");
        parse_gnrmc(
            sentence("GNRMC,001052.00,A,4404.14081,N,12118.85894,,0.006,,100117,,,A").c_str());
        parse_gnrmc(
            sentence("GNRMC,001052.00,A,4404.14081,X,12118.85894,W,0.006,,100117,,,A").c_str());
        parse_gnrmc(
            sentence("GNRMC,001052.00,A,4460.14081,N,12118.85894,W,0.006,,100117,,,A").c_str());
        parse_gnrmc(
            sentence("GNRMC,001052.00,A,9100.00000,N,12118.85894,W,0.006,,100117,,,A").c_str());
    });
    EXPECT_EQ(json_at(monotonic_now()), std::nullopt);
}

TEST_F(Position, AgeGrowsAndPositionStaysWhileTheReceiverIsSilent) {
    printed([] {
        parse_gnrmc("$GNRMC,223845.00,A,3806.63006,N,12237.61538,W,0.018,,110720,,,D,V*07\n");
    });
    double read = monotonic_now();
    std::string first = json_at(read).value_or("");
    std::string later = json_at(read + 30).value_or("");
    std::string age_first;
    std::string age_later;
    EXPECT_EQ(without_age(first, age_first), without_age(later, age_later));
    EXPECT_LT(atof(age_first.c_str()), 0.1) << first;
    EXPECT_GE(atof(age_later.c_str()), 30.0) << later;
    // A sentence without a position keeps the last one, and its age.
    printed([] { parse_gnrmc("$GNRMC,184040.00,V,,,,,,,030416,,,N*6A\r\n"); });
    std::string after_void = json_at(read + 30).value_or("");
    EXPECT_EQ(after_void, later);
    // A new one replaces it, with its own age.
    printed([] {
        parse_gnrmc("$GNRMC,004024.00,A,4552.65393,S,17030.00670,E,0.040,,120419,,,A,V*08\r\n");
    });
    std::string fresh = json_at(monotonic_now()).value_or("");
    EXPECT_NE(fresh.find(R"("latitude":-45.8775655)"), std::string::npos) << fresh;
    EXPECT_NE(fresh.find(R"("age_s":0.0})"), std::string::npos) << fresh;
}

} // namespace
