// $GNRMC parsing and NMEA line assembly, in-process: parse_gnrmc and
// nmea_feed get real receiver lines and whole captures, and the stored
// position and the console text are checked.
#include "device.h"
#include "nmea_input.h"
#include "support/position.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

std::string fix_message(const std::string &time, const std::string &lat_text,
                        const std::string &lon_text) {
    return "Time (UTC): " + time + "\nLatitude: " + lat_text + "\nLongitude: " + lon_text + "\n";
}

std::string invalid_message(char status) {
    return std::string("GNRMC data is invalid (status: ") + status + ")\n";
}

const std::string kFailed = "Failed to parse GNRMC sentence.\n";

// Real lines from the captures in tests/data/nmea.
const std::string kM9n = // ublox-neo-m9n_1hz, LF only
    "$GNRMC,223845.00,A,3806.63006,N,12237.61538,W,0.018,,110720,,,D,V*07\n";
const Position kM9nPos{"3806.63006", 'N', "12237.61538", 'W'};
const std::string kM9nFix = fix_message("223845.00", "3806.63006", "12237.61538");
const std::string kZedF9p = // ublox-zed-f9p_1hz: southern and eastern hemisphere
    "$GNRMC,004024.00,A,4552.65393,S,17030.00670,E,0.040,,120419,,,A,V*08\r\n";
const Position kZedF9pPos{"4552.65393", 'S', "17030.00670", 'E'};
const std::string kZedF9pFix = fix_message("004024.00", "4552.65393", "17030.00670");

class Serial : public testing::Test {
  protected:
    void SetUp() override {
        nmea_reset_line();
        store(kPrevious);
    }
    void TearDown() override { nmea_reset_line(); }
};

// ---- parse_gnrmc ----------------------------------------------------------------

struct ParseCase {
    const char *name;
    std::string line;
    std::optional<Position> stored; // nullopt: the previous position stays
    std::string out;
};

void PrintTo(const ParseCase &c, std::ostream *out) {
    *out << c.name;
}

class ParseGnrmc : public Serial, public testing::WithParamInterface<ParseCase> {};

TEST_P(ParseGnrmc, StoresPositionAndPrints) {
    const ParseCase &c = GetParam();
    std::string out = printed([&] { parse_gnrmc(c.line.c_str()); });
    EXPECT_EQ(stored(), c.stored.value_or(kPrevious));
    EXPECT_EQ(out, c.out);
}

const std::string kLat19 = "4404.14083123456789";
const std::string kLon19 = "12118.8588612345678";

INSTANTIATE_TEST_SUITE_P(
    Lines, ParseGnrmc,
    testing::Values(
        ParseCase{"UbloxM9nFix", kM9n, kM9nPos, kM9nFix},
        ParseCase{"ZedF9pSouthEast", kZedF9p, kZedF9pPos, kZedF9pFix},
        ParseCase{"QuectelSixDecimals",
                  "$GNRMC,080427.00,A,5002.453527,N,01958.831794,E,0.0,16.6,301120,,,A,V*03\r\n",
                  Position{"5002.453527", 'N', "01958.831794", 'E'},
                  fix_message("080427.00", "5002.453527", "01958.831794")},
        ParseCase{"TrimbleEightDecimals",
                  "$GNRMC,132819.60,A,4134.49795459,N,09345.03431408,W,0.148,124.888,180320,"
                  "11.5985,E,D*3F\r\n",
                  Position{"4134.49795459", 'N', "09345.03431408", 'W'},
                  fix_message("132819.60", "4134.49795459", "09345.03431408")},
        // Ten characters of time is the most the field takes.
        ParseCase{"SirfTimeOfTenCharacters",
                  "$GNRMC,074155.799,A,3114.8770,N,12135.2463,E,0.30,4.94,250215,,,A*76\r\n",
                  Position{"3114.8770", 'N', "12135.2463", 'E'},
                  fix_message("074155.799", "3114.8770", "12135.2463")},
        // A receiver that lost its fix but still sends the last position.
        ParseCase{"UnicoreStatusVWithPosition",
                  "$GNRMC,000706.00,V,4404.12938,N,12118.84590,W,,,090624,,,N,V*36\r\n",
                  Position{"4404.12938", 'N', "12118.84590", 'W'}, invalid_message('V')},
        ParseCase{"Rx210NoFixEmptyPosition", "$GNRMC,184040.00,V,,,,,,,030416,,,N*6A\r\n",
                  std::nullopt, kFailed},
        ParseCase{"Gen9StartupEmptyRmc", "$GNRMC,,V,,,,,,,,,,N,V*37\r\n", std::nullopt, kFailed},
        // Without its *hh nothing vouches for the fields. The first: the last line
        // of ublox-max-m8q, cut off by the end of the capture.
        ParseCase{"MaxM8qTruncatedWithoutChecksum",
                  "$GNRMC,001053.00,A,4404.14083,N,12118.85886,W,0.\r\n", std::nullopt, kFailed},
        ParseCase{"WholeSentenceWithoutChecksum",
                  "$GNRMC,223845.00,A,3806.63006,N,12237.61538,W,0.018,,110720,,,D,V\r\n",
                  std::nullopt, kFailed},
        ParseCase{"StarWithoutDigits",
                  "$GNRMC,223845.00,A,3806.63006,N,12237.61538,W,0.018,,110720,,,D,V*\r\n",
                  std::nullopt, kFailed},
        ParseCase{"StarWithOneDigit",
                  "$GNRMC,223845.00,A,3806.63006,N,12237.61538,W,0.018,,110720,,,D,V*0\r\n",
                  std::nullopt, kFailed},
        ParseCase{"QuectelLowercaseChecksum",
                  "$GNRMC,055303.600,A,4739.71870,N,12219.58352,W,0.00,286.35,050826,,,A,V*1d\n",
                  Position{"4739.71870", 'N', "12219.58352", 'W'},
                  fix_message("055303.600", "4739.71870", "12219.58352")},
        // One digit of the M9N latitude damaged on the line; the checksum is the original.
        ParseCase{"DamagedDigitBadChecksum",
                  "$GNRMC,223845.00,A,3806.63096,N,12237.61538,W,0.018,,110720,,,D,V*07\n",
                  std::nullopt, kFailed},
        ParseCase{"ChecksumOfAnotherSentence",
                  "$GNRMC,223845.00,A,3806.63006,N,12237.61538,W,0.018,,110720,,,D,V*08\n",
                  std::nullopt, kFailed},
        ParseCase{"EmptyTimeWithPosition",
                  sentence("GNRMC,,A,4404.14083,N,12118.85886,W,0.006,,100117,,,A"), std::nullopt,
                  kFailed},
        ParseCase{"TimeOfElevenCharacters",
                  sentence("GNRMC,074155.7990,A,3114.8770,N,12135.2463,E,0.30,4.94,250215,,,A"),
                  std::nullopt, kFailed},
        // The comma that closes the empty field is taken as the indicator.
        ParseCase{"EmptyEastWestStatusA",
                  sentence("GNRMC,001052.00,A,4404.14081,N,12118.85894,,0.006,,100117,,,A"),
                  Position{"4404.14081", 'N', "12118.85894", ','},
                  fix_message("001052.00", "4404.14081", "12118.85894")},
        ParseCase{"EmptyEastWestStatusV",
                  sentence("GNRMC,001052.00,V,4404.14081,N,12118.85894,,,,100117,,,N"),
                  Position{"4404.14081", 'N', "12118.85894", ','}, invalid_message('V')},
        // A status field is one character, whatever it is: an empty one gives its
        // comma, and the empty field after it closes the status.
        ParseCase{"EmptyStatusTakesItsCommaAndTheNextField",
                  sentence("GNRMC,001052.00,,,4404.14081,N,12118.85894,W"),
                  Position{"4404.14081", 'N', "12118.85894", 'W'}, invalid_message(',')},
        ParseCase{"EmptyStatusWithoutAnEmptyFieldAfterIt",
                  sentence("GNRMC,001052.00,,4404.14081,N,12118.85894,W"), std::nullopt, kFailed},
        // A latitude without its hemisphere is no position: nothing of it is kept.
        ParseCase{"EmptyNorthSouth",
                  sentence("GNRMC,001052.00,A,4404.14081,,12118.85894,W,0.006,,100117,,,A"),
                  std::nullopt, kFailed},
        ParseCase{"LatitudeOfNineteenCharacters",
                  sentence("GNRMC,001052.00,A," + kLat19 + ",N," + kLon19 + ",W,0.006,,100117,,,A"),
                  Position{kLat19, 'N', kLon19, 'W'}, fix_message("001052.00", kLat19, kLon19)},
        ParseCase{"LatitudeOfTwentyCharacters",
                  sentence("GNRMC,001052.00,A," + kLat19 + "0,N,12118.85894,W,0.006,,100117,,,A"),
                  std::nullopt, kFailed},
        ParseCase{"LongitudeOfTwentyCharacters",
                  sentence("GNRMC,001052.00,A,4404.14081,N," + kLon19 + "0,W,0.006,,100117,,,A"),
                  std::nullopt, kFailed},
        // sirf-trig-beidou line 67, and a Teseo line as it stands in its capture.
        ParseCase{"TagAfterLeadingSpace",
                  " $GNRMC,074157.799,A,3114.8902,N,12135.2443,E,0.32,4.94,250215,,,A*7F\r\n",
                  std::nullopt, kFailed},
        ParseCase{"TagAfterDoubleDollar",
                  "$$GNRMC,135806.000,A,4723.00484,N,00045.88150,E,0.5,120.9,210325,,,A,C*11\n",
                  std::nullopt, kFailed},
        ParseCase{"TagAfterLineNoiseWithoutChecksum",
                  "\x8a\xfe$GNRMC,001053.00,A,4404.14083,N,12118.85886,W,0.\r\n", std::nullopt,
                  kFailed},
        ParseCase{"TagOnly", "$GNRMC,\r\n", std::nullopt, kFailed},
        // Every talker whose RMC carries a position, read and checked alike.
        ParseCase{"TrimbleGpsOnly",
                  "$GPRMC,132824.00,A,4134.49952762,N,09345.03474124,W,0.809,257.044,180320,"
                  "11.5985,E,D*2E\r\n",
                  Position{"4134.49952762", 'N', "09345.03474124", 'W'},
                  fix_message("132824.00", "4134.49952762", "09345.03474124")},
        ParseCase{"Gps320ColdBootStatusV",
                  "$GPRMC,235957.00,V,0000.0000,N,00000.0000,E,,,250910,,,N*46\r\n",
                  Position{"0000.0000", 'N', "00000.0000", 'E'}, invalid_message('V')},
        ParseCase{"GlonassOnly",
                  sentence("GLRMC,074155.799,A,5541.1973,N,03737.2934,E,0.30,4.94,250215,,,A"),
                  Position{"5541.1973", 'N', "03737.2934", 'E'},
                  fix_message("074155.799", "5541.1973", "03737.2934")},
        ParseCase{"GalileoOnly",
                  sentence("GARMC,004024.00,A,4552.65393,S,17030.00670,E,0.040,,120419,,,A,V"),
                  kZedF9pPos, kZedF9pFix},
        ParseCase{"BeidouOnly",
                  sentence("GBRMC,004024.00,V,4552.65393,S,17030.00670,E,,,120419,,,N,V"),
                  kZedF9pPos, invalid_message('V')},
        ParseCase{"QzssOnly",
                  sentence("GQRMC,223845.00,A,3806.63006,N,12237.61538,W,0.018,,110720,,,D,V"),
                  kM9nPos, kM9nFix},
        ParseCase{"GpsBadChecksum",
                  "$GPRMC,132824.00,A,4134.49952762,N,09345.03474124,W,0.809,257.044,180320,"
                  "11.5985,E,D*2F\r\n",
                  std::nullopt, kFailed},
        // Not a talker of positions: the tag is not taken.
        ParseCase{"BdTalkerNotTaken",
                  sentence("BDRMC,004024.00,A,4552.65393,S,17030.00670,E,0.040,,120419,,,A,V"),
                  std::nullopt, kFailed},
        ParseCase{"RmcTagWithoutComma",
                  sentence("GPRMCX,004024.00,A,4552.65393,S,17030.00670,E,0.040,,120419,,,A"),
                  std::nullopt, kFailed}),
    [](const testing::TestParamInfo<ParseCase> &info) { return std::string(info.param.name); });

// ---- Line assembly ------------------------------------------------------------

struct FeedCase {
    const char *name;
    std::vector<std::string> chunks; // one nmea_feed call each
    std::optional<Position> stored;  // nullopt: the previous position stays
    std::string out;
};

void PrintTo(const FeedCase &c, std::ostream *out) {
    *out << c.name;
}

class SerialFeed : public Serial, public testing::WithParamInterface<FeedCase> {};

TEST_P(SerialFeed, AssemblesLines) {
    const FeedCase &c = GetParam();
    std::string out = printed([&] {
        for (const std::string &chunk : c.chunks) {
            nmea_feed(chunk.data(), static_cast<long>(chunk.size()));
        }
    });
    EXPECT_EQ(stored(), c.stored.value_or(kPrevious));
    EXPECT_EQ(out, c.out);
}

// The start of a sentence that the tests pad out to the line's 255 characters.
const std::string kOverlongHead = "$GNRMC,001052.00,A,4404.14081,N,12118.85894,W,";

INSTANTIATE_TEST_SUITE_P(
    Lines, SerialFeed,
    testing::Values(
        FeedCase{"SplitAcrossCalls",
                 {kM9n.substr(0, 25), kM9n.substr(25, 30), kM9n.substr(55)},
                 kM9nPos,
                 kM9nFix},
        FeedCase{"DollarRestartsTheLine",
                 {"$GNRMC,223844.00,A,3806.63008,N,1223$GNGGA,223845.00,3806.6",
                  "$GNRMC" + kM9n.substr(6)},
                 kM9nPos,
                 kM9nFix},
        // Teseo: every sentence starts with "$$".
        FeedCase{"TeseoDoubleDollar",
                 {"$$GNRMC,135806.000,A,4723.00484,N,00045.88150,E,0.5,120.9,210325,,,A,C*11\n"},
                 Position{"4723.00484", 'N', "00045.88150", 'E'},
                 fix_message("135806.000", "4723.00484", "00045.88150")},
        FeedCase{
            "LeadingSpaceBeforeDollar",
            {kM9n, " $GNRMC,074157.799,A,3114.8902,N,12135.2443,E,0.32,4.94,250215,,,A*7F\r\n"},
            Position{"3114.8902", 'N', "12135.2443", 'E'},
            kM9nFix + fix_message("074157.799", "3114.8902", "12135.2443")},
        FeedCase{"OtherSentencesNotParsed",
                 {"$GPVTG,92.308,T,,M,3.252,N,6.023,K,D*39\r\n",
                  "$GNGLL,4404.13387,N,12118.85628,W,000941.00,A,A*69\r\n",
                  "$GNGGA,003956.00,4552.65403,S,17030.00668,E,1,12,0.64,14.2,M,1.8,M,,*56\r\n"},
                 std::nullopt,
                 ""},
        FeedCase{"EveryTalkerOfPositions",
                 {sentence("GPRMC,223841.00,A,3806.63001,N,12237.61531,W,0.018,,110720,,,D,V"),
                  sentence("GLRMC,223842.00,A,3806.63002,N,12237.61532,W,0.018,,110720,,,D,V"),
                  sentence("GARMC,223843.00,A,3806.63003,N,12237.61533,W,0.018,,110720,,,D,V"),
                  sentence("GBRMC,223844.00,A,3806.63004,N,12237.61534,W,0.018,,110720,,,D,V"),
                  sentence("GQRMC,223845.00,A,3806.63005,N,12237.61535,W,0.018,,110720,,,D,V"),
                  sentence("GNRMC,223846.00,A,3806.63006,N,12237.61536,W,0.018,,110720,,,D,V")},
                 Position{"3806.63006", 'N', "12237.61536", 'W'},
                 fix_message("223841.00", "3806.63001", "12237.61531") +
                     fix_message("223842.00", "3806.63002", "12237.61532") +
                     fix_message("223843.00", "3806.63003", "12237.61533") +
                     fix_message("223844.00", "3806.63004", "12237.61534") +
                     fix_message("223845.00", "3806.63005", "12237.61535") +
                     fix_message("223846.00", "3806.63006", "12237.61536")},
        FeedCase{"NoLineFeedNoParse", {kZedF9p.substr(0, kZedF9p.size() - 1)}, std::nullopt, ""},
        // A port that turns CR into LF: "\r\n" arrives as "\n\n".
        FeedCase{"CarriageReturnAsLineFeedParsesTwice",
                 {kZedF9p.substr(0, kZedF9p.size() - 2) + "\n\n"},
                 kZedF9pPos,
                 kZedF9pFix + kZedF9pFix},
        FeedCase{
            "BytesAfterLineFeedAppended", {kM9n, "\x80\xfe noise\n"}, kM9nPos, kM9nFix + kM9nFix},
        // A line keeps its first 255 characters: a checksum that ends at the 255th is
        // seen whole, a bad one that starts at the 256th is not seen, and the line
        // feed still parses what was kept.
        FeedCase{"ChecksumEndingAtCharacter255",
                 {sentence(kOverlongHead.substr(1) + std::string(252 - kOverlongHead.size(), '7'))},
                 Position{"4404.14081", 'N', "12118.85894", 'W'},
                 fix_message("001052.00", "4404.14081", "12118.85894")},
        FeedCase{"BadChecksumBeyondCharacter255",
                 {kOverlongHead + std::string(255 - kOverlongHead.size(), '7'),
                  "*00" + std::string(40, '7') + "\r\n"},
                 std::nullopt,
                 kFailed},
        // A right checksum that the cap cut off vouches for nothing either.
        FeedCase{"GoodChecksumBeyondCharacter255",
                 {sentence(kOverlongHead.substr(1) + std::string(253 - kOverlongHead.size(), '7'))},
                 std::nullopt,
                 kFailed},
        // A NUL byte on the line (a break condition) ends the text that is parsed
        // before the '*': whatever the checksum, nothing is stored.
        FeedCase{
            "NulBeforeTheStar",
            {std::string(
                "$GNRMC,223845.00,A,3806.63006,N,12237.61538,W,0.018,,110720,,,D,V\0*07\r\n", 71)},
            std::nullopt,
            kFailed}),
    [](const testing::TestParamInfo<FeedCase> &info) { return std::string(info.param.name); });

// ---- Whole captures -------------------------------------------------------------

struct CaptureCase {
    const char *file;
    std::optional<Position> last; // last $GNRMC read in full; nullopt: none in the file
    size_t fixes;                 // status A sentences parsed
    size_t invalid;               // status V sentences read in full
    size_t failed;                // failure messages
};

void PrintTo(const CaptureCase &c, std::ostream *out) {
    *out << c.file;
}

class WholeCapture : public Serial, public testing::WithParamInterface<CaptureCase> {};

TEST_P(WholeCapture, KeepsLastSentenceReadInFull) {
    const CaptureCase &c = GetParam();
    std::string data = read_nmea(c.file);
    ASSERT_FALSE(data.empty());
    // 255: one serial read at a time; 1: every sentence split everywhere.
    for (size_t chunk : {size_t{255}, size_t{1}}) {
        SCOPED_TRACE("chunks of " + std::to_string(chunk));
        nmea_reset_line();
        store(kPrevious);
        std::string out = printed([&] {
            for (size_t at = 0; at < data.size(); at += chunk) {
                size_t n = std::min(chunk, data.size() - at);
                nmea_feed(data.data() + at, static_cast<long>(n));
            }
        });
        EXPECT_EQ(stored(), c.last.value_or(kPrevious));
        EXPECT_EQ(count_of(out, "Time (UTC): "), c.fixes);
        EXPECT_EQ(count_of(out, "GNRMC data is invalid (status: V)\n"), c.invalid);
        EXPECT_EQ(count_of(out, kFailed), c.failed);
        EXPECT_EQ(count_of(out, "\n"), 3 * c.fixes + c.invalid + c.failed) << out.substr(0, 2000);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Captures, WholeCapture,
    testing::Values(CaptureCase{"ublox-neo-m9n_1hz.nmea",
                                Position{"3806.63006", 'N', "12237.61538", 'W'}, 61, 0, 0},
                    CaptureCase{"ublox-zed-f9p_1hz.nmea",
                                Position{"4552.65393", 'S', "17030.00670", 'E'}, 29, 0, 0},
                    CaptureCase{"ublox-neo-m8n_bn880_1hz.nmea",
                                Position{"4404.13902", 'N', "12118.85371", 'W'}, 23, 0, 0},
                    // Line noise at the start; the last line, cut off, has lost its checksum.
                    CaptureCase{"ublox-max-m8q_garbage-truncated.nmea",
                                Position{"4404.14081", 'N', "12118.85894", 'W'}, 72, 0, 1},
                    CaptureCase{"ublox8-rx210_nofix-to-fix.nmea",
                                Position{"5000.14178", 'N', "00838.63752", 'E'}, 40, 0, 22},
                    CaptureCase{"ublox-cam-m8q_nofix_pubx.nmea", std::nullopt, 0, 0, 302},
                    CaptureCase{"ublox-gen9_startup_empty-rmc.nmea", std::nullopt, 0, 0, 1},
                    CaptureCase{"quectel-l76k_5hz.nmea",
                                Position{"4739.71870", 'N', "12219.58353", 'W'}, 150, 0, 0},
                    CaptureCase{"quectel-lc79d_1hz.nmea",
                                Position{"5002.453527", 'N', "01958.831794", 'E'}, 29, 0, 0},
                    // $GNRMC, then $GPRMC for a while, then $GNRMC again: all of them count.
                    CaptureCase{"trimble-rtk_10hz_gnrmc-gprmc.nmea",
                                Position{"4134.50180366", 'N', "09345.03586734", 'W'}, 122, 0, 0},
                    // Fix lost at the end: the empty sentences keep the last fix.
                    CaptureCase{"sirf3-bu353-glonass_fix-to-nofix.nmea",
                                Position{"5541.1973", 'N', "03737.2934", 'E'}, 9, 0, 10},
                    CaptureCase{"sirf-trig-beidou-bd_nofix-to-fix.nmea",
                                Position{"3114.8943", 'N', "12135.2444", 'E'}, 5, 0, 5},
                    CaptureCase{"unicore-um621_fix-loss.nmea",
                                Position{"4404.12824", 'N', "12118.84723", 'W'}, 16, 4, 0},
                    CaptureCase{"st-teseo-liv4f_doubledollar_badck.nmea",
                                Position{"4723.00453", 'N', "00045.88245", 'E'}, 12, 0, 0},
                    // GPS only, corrupt, NUL bytes: one fix among cold-boot sentences
                    // with zeros for a position, and the damaged ones refused.
                    CaptureCase{"gps320fw-coldboot_corrupt_gprmc-only.nmea",
                                Position{"0000.0000", 'N', "00000.0000", 'E'}, 1, 15, 5}),
    [](const testing::TestParamInfo<CaptureCase> &info) {
        std::string name;
        for (const char *p = info.param.file; *p != '\0' && *p != '.'; p++) {
            name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        }
        return name;
    });

} // namespace
