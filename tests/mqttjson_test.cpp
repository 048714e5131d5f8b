// Command messages and the status report, driven in-process: on_message gets
// hand-made messages with no client (a publish through it just fails), and
// mqtt_wirte runs with no client, so only state and console output are seen.
#include "clock.h"
#include "command_order.h"
#include "device.h"
#include "helm.h"
#include "mqttjson.h"
#include "settings.h"
#include "sim.h"
#include "wiringPi.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <cJSON.h>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mosquitto.h>
#include <string>
#include <string_view>

namespace {

// Values no command in these tests produces, so "unchanged" is visible.
constexpr int kOldPwm = 77;
constexpr int kOldCount = 201;
constexpr int kOldMqttCount = 7;

// Runs fn with stdout and stderr captured.
template <typename Fn> Console capture(Fn fn) {
    return printed_both(fn);
}

Console deliver_raw(const void *bytes, int length, bool retain = false) {
    struct mosquitto_message m = {};
    m.topic = const_cast<char *>("marvoskelta/02");
    m.payload = const_cast<void *>(bytes);
    m.payloadlen = length;
    m.retain = retain;
    return capture([&] { on_message(nullptr, nullptr, &m); });
}

Console deliver(std::string_view text, bool retain = false) {
    return deliver_raw(text.data(), static_cast<int>(text.size()), retain);
}

void set_text(char *dst, size_t size, const char *text) {
    snprintf(dst, size, "%s", text);
}

std::string payload_text() {
    std::lock_guard lock(report_lock);
    return payload != nullptr ? payload : "";
}

class MqttJson : public testing::Test {
  protected:
    void SetUp() override {
        settings_Defaults();
        sim_reset();
        // Long after start: the stale window has passed.
        gStart = monotonic_seconds() - 100;
        gLeftPwm = kOldPwm;
        gRightPwm = kOldPwm;
        gLeftPwmCount = kOldCount;
        gRightPwmCount = kOldCount;
        gmqttcount = kOldMqttCount;
        gmqttindex = 0;
        helm_Reset();
        set_text(lat, sizeof lat, "");
        set_text(lon, sizeof lon, "");
        set_text(ip_address, sizeof ip_address, "");
        cJSON_free(payload);
        payload = nullptr;
    }
    void TearDown() override {
        cJSON_free(payload);
        payload = nullptr;
        sim_reset();
    }

    void expect_motors_untouched() {
        EXPECT_EQ(gLeftPwm, kOldPwm);
        EXPECT_EQ(gRightPwm, kOldPwm);
        EXPECT_EQ(gLeftPwmCount, kOldCount);
        EXPECT_EQ(gRightPwmCount, kOldCount);
        for (int pin : {Pin_left1, Pin_left2, Pin_right1, Pin_right2}) {
            EXPECT_EQ(sim_pin_level(pin), kSimNone) << "pin " << pin;
        }
    }
};

// ---- Checks before dispatch, in their order ---------------------------------

struct GateCase {
    const char *name;
    std::string payload;
    const char *out; // exact stdout
    const char *err; // exact stderr
    bool heard;      // gmqttcount reset to 0
};

const GateCase kGateCases[] = {
    {"not_json", "hello world", "", "Error before: [hello world]\n", false},
    {"error_names_the_rest", R"({"head": nope, "body": {}})", "",
     "Error before: [nope, \"body\": {}}]\n", false},
    {"truncated", R"({"head":{"message_type":3})", "", "Error before: []\n", false},
    {"blank", "   ", "", "Error before: []\n", false},
    {"zero_byte_ends_text", std::string(R"({"head":{"message_type":3},)") + '\0' + R"("body":{}})",
     "", "Error before: []\n", false},
    {"zero_byte_after_value", std::string(R"({"head":{"message_type":9},"body":{}})") + '\0' + "x{",
     "message_type: 9\n", "", true},
    {"trailing_garbage", R"({"head":{"message_type":9},"body":{}} }}not json)", "message_type: 9\n",
     "", true},
    {"array_document", R"([{"head":{"message_type":3},"body":{}}])", "", "", false},
    {"no_head", R"({"body":{}})", "", "", false},
    {"head_array", R"({"head":[{"message_type":3}],"body":{}})", "", "", false},
    {"head_string", R"({"head":"x","body":{}})", "", "", false},
    {"type_missing", R"({"head":{},"body":{}})", "", "", false},
    {"type_string", R"({"head":{"message_type":"3"},"body":{}})", "", "", false},
    {"type_true", R"({"head":{"message_type":true},"body":{}})", "", "", false},
    {"type_null", R"({"head":{"message_type":null},"body":{}})", "", "", false},
    {"no_body", R"({"head":{"message_type":3}})", "", "", false},
    {"body_array", R"({"head":{"message_type":3},"body":[]})", "", "", false},
    {"body_number", R"({"head":{"message_type":5},"body":0})", "", "", false},
    {"own_report_echo", R"({"body":{"data":[{"ip":"","ID":"marvoskelta/02","N":"","E":""}]}})", "",
     "", false},
    {"drive_no_request", R"({"head":{"message_type":3},"body":{}})", "message_type: 3\n", "", true},
    {"drive_request_array", R"({"head":{"message_type":3},"body":{"p_ctrl_req":[]}})",
     "message_type: 3\n", "", true},
    {"drive_no_data", R"({"head":{"message_type":3},"body":{"p_ctrl_req":{}}})",
     "message_type: 3\n", "", true},
    {"drive_data_object",
     R"({"head":{"message_type":3},"body":{"p_ctrl_req":{"data":{"mode":1,"val":5}}}})",
     "message_type: 3\n", "", true},
    {"pins_data_string", R"({"head":{"message_type":4},"body":{"p_ctrl_req":{"data":"x"}}})",
     "message_type: 4\n", "", true},
    {"pins_request_number", R"({"head":{"message_type":4},"body":{"p_ctrl_req":4}})",
     "message_type: 4\n", "", true},
    {"unknown_type", R"({"head":{"message_type":42},"body":{}})", "message_type: 42\n", "", true},
    {"negative_type", R"({"head":{"message_type":-3},"body":{}})", "message_type: -3\n", "", true},
    {"type_cut_toward_zero", R"({"head":{"message_type":3.9},"body":{}})", "message_type: 3\n", "",
     true},
    {"type_beyond_int", R"({"head":{"message_type":1e300},"body":{}})",
     "message_type: 2147483647\n", "", true},
};

class Gate : public MqttJson, public testing::WithParamInterface<GateCase> {};

TEST_P(Gate, ChecksInOrder) {
    const GateCase &c = GetParam();
    Console con = deliver(c.payload);
    EXPECT_EQ(con.out, c.out);
    EXPECT_EQ(con.err, c.err);
    EXPECT_EQ(gmqttcount, c.heard ? 0 : kOldMqttCount);
    EXPECT_EQ(gmqttindex, 0);
    expect_motors_untouched();
}

INSTANTIATE_TEST_SUITE_P(Messages, Gate, testing::ValuesIn(kGateCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(MqttJson, EmptyPayloadIsDroppedSilently) {
    const char byte = '{';
    for (const void *bytes :
         {static_cast<const void *>(&byte), static_cast<const void *>(nullptr)}) {
        Console con = deliver_raw(bytes, 0);
        EXPECT_EQ(con.out, "");
        EXPECT_EQ(con.err, "");
    }
    Console con = deliver_raw(nullptr, 5);
    EXPECT_EQ(con.out, "");
    EXPECT_EQ(con.err, "");
    EXPECT_EQ(gmqttcount, kOldMqttCount);
}

// ---- Stale-message window -----------------------------------------------------

struct StaleRow {
    long since_start;
    bool stale;
};

const StaleRow kStaleRows[] = {{0, true}, {3, true}, {4, true}, {5, false}, {6, false}};

class StaleWindow : public MqttJson, public testing::WithParamInterface<StaleRow> {};

TEST_P(StaleWindow, EndsFiveSecondsAfterStart) {
    const std::string cmd =
        R"({"head":{"message_type":3},"body":{"p_ctrl_req":{"data":[{"mode":1,"val":5}]}}})";
    const StaleRow &c = GetParam();
    Console con;
    // The boundary case needs the clock to stay in one second across the call;
    // an attempt that straddles a second starts over from a fresh state.
    for (int attempt = 0; attempt < 5; attempt++) {
        long now = monotonic_seconds();
        gStart = now - c.since_start;
        con = deliver(cmd);
        if (monotonic_seconds() == now) {
            break;
        }
        SetUp();
    }
    if (c.stale) {
        EXPECT_EQ(con.out, "正在处理过期消息");
        EXPECT_EQ(gmqttcount, kOldMqttCount);
        expect_motors_untouched();
    } else {
        EXPECT_EQ(con.out, "message_type: 3\nmode:1,val:5\ngLeftPwmPin pin:21 ,gLeftPwm:5\n");
        EXPECT_EQ(gLeftPwm, 5);
    }
    EXPECT_EQ(con.err, "");
}

INSTANTIATE_TEST_SUITE_P(SecondsSinceStart, StaleWindow, testing::ValuesIn(kStaleRows),
                         [](const auto &info) {
                             return "After" + std::to_string(info.param.since_start) + "s";
                         });

TEST_F(MqttJson, StaleWindowComesBeforeEveryOtherCheck) {
    gStart = monotonic_seconds();
    for (std::string_view text : {std::string_view(""), std::string_view("not json")}) {
        Console con = deliver(text);
        EXPECT_EQ(con.out, "正在处理过期消息");
        EXPECT_EQ(con.err, "");
    }
}

// A retained message is handed over again on every subscription: whatever it
// says, it is old, and dropped as a stale one is.
struct RetainedRow {
    const char *name;
    const char *text;
};

const RetainedRow kRetainedRows[] = {
    {"drive",
     R"({"head":{"message_type":3},"body":{"p_ctrl_req":{"data":[{"mode":1,"val":50}]}}})"},
    {"pins", R"({"head":{"message_type":4},"body":{"p_ctrl_req":{"data":[{"pin":3,"val":1}]}}})"},
    {"silence", R"({"head":{"message_type":0},"body":{}})"},
    {"not_json", "not json"},
    {"empty", ""},
};

class Retained : public MqttJson, public testing::WithParamInterface<RetainedRow> {};

TEST_P(Retained, MessagesAreDroppedAsStale) {
    Console con = deliver(GetParam().text, true);
    EXPECT_EQ(con.out, "正在处理过期消息");
    EXPECT_EQ(con.err, "");
    EXPECT_EQ(gmqttcount, kOldMqttCount);
    EXPECT_EQ(gmqttindex, 0);
    EXPECT_EQ(sim_pin_mode(3), INPUT);
    expect_motors_untouched();
}

INSTANTIATE_TEST_SUITE_P(Messages, Retained, testing::ValuesIn(kRetainedRows),
                         [](const auto &info) { return std::string(info.param.name); });

// A command padded with spaces up to size bytes.
std::string padded(std::string_view command, size_t size) {
    std::string text(command);
    text.insert(text.size() - 1, size - text.size(), ' ');
    return text;
}

TEST_F(MqttJson, PayloadsOverSixtyFourKiBAreDroppedUnparsed) {
    const std::string drive =
        R"({"head":{"message_type":3},"body":{"p_ctrl_req":{"data":[{"mode":1,"val":5}]}}})";
    Console con = deliver(padded(drive, 65536));
    EXPECT_EQ(con.out, "message_type: 3\nmode:1,val:5\ngLeftPwmPin pin:21 ,gLeftPwm:5\n");
    EXPECT_EQ(con.err, "");
    EXPECT_EQ(gLeftPwm, 5);

    // Not even looked at: what is not JSON says so only when it is small enough.
    con = deliver(std::string(70000, 'x'));
    EXPECT_EQ(con.err, "Message of 70000 bytes dropped: larger than 65536\n");
}

class Oversized : public MqttJson, public testing::WithParamInterface<size_t> {};

TEST_P(Oversized, DriveIsDroppedUnparsed) {
    const std::string drive =
        R"({"head":{"message_type":3},"body":{"p_ctrl_req":{"data":[{"mode":1,"val":5}]}}})";
    size_t size = GetParam();
    Console con = deliver(padded(drive, size));
    EXPECT_EQ(con.out, "");
    EXPECT_EQ(con.err,
              "Message of " + std::to_string(size) + " bytes dropped: larger than 65536\n");
    EXPECT_EQ(gmqttcount, kOldMqttCount);
    expect_motors_untouched();
}

INSTANTIATE_TEST_SUITE_P(Sizes, Oversized, testing::Values(size_t{65537}, size_t{1} << 20),
                         [](const auto &info) { return "Bytes" + std::to_string(info.param); });

// ---- Drive commands -----------------------------------------------------------

std::string drive_message(std::string_view entries) {
    return std::string(R"({"head":{"message_type":3},"body":{"p_ctrl_req":{"data":[)") +
           std::string(entries) + "]}}}";
}

struct DriveRow {
    int mode;
    int pin1, pin2; // the motor's direction pins
    int64_t level1, level2;
    bool left;
};

const DriveRow kDriveRows[] = {
    {1, Pin_left1, Pin_left2, LOW, HIGH, true},
    {2, Pin_right1, Pin_right2, HIGH, LOW, false},
    {3, Pin_left1, Pin_left2, HIGH, LOW, true},
    {4, Pin_right1, Pin_right2, LOW, HIGH, false},
};

class DriveMode : public MqttJson, public testing::WithParamInterface<DriveRow> {};

TEST_P(DriveMode, SetsDirectionPinsAndValue) {
    const DriveRow &c = GetParam();
    Console con = deliver(drive_message(R"({"mode":)" + std::to_string(c.mode) + R"(,"val":50})"));
    std::string expected = "message_type: 3\nmode:" + std::to_string(c.mode) + ",val:50\n";
    expected += c.left ? "gLeftPwmPin pin:21 ,gLeftPwm:50\n" : "gRightPwmPin pin:2 ,gRightPwm:50\n";
    EXPECT_EQ(con.out, expected);
    EXPECT_EQ(con.err, "");
    EXPECT_EQ(sim_pin_level(c.pin1), c.level1);
    EXPECT_EQ(sim_pin_level(c.pin2), c.level2);
    EXPECT_EQ(c.left ? gLeftPwm.load() : gRightPwm.load(), 50);
    EXPECT_EQ(c.left ? gLeftPwmCount.load() : gRightPwmCount.load(), 0);
    // The other motor keeps what it had.
    EXPECT_EQ(c.left ? gRightPwm.load() : gLeftPwm.load(), kOldPwm);
    EXPECT_EQ(c.left ? gRightPwmCount.load() : gLeftPwmCount.load(), kOldCount);
    EXPECT_EQ(gmqttcount, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, DriveMode, testing::ValuesIn(kDriveRows),
                         [](const auto &info) { return "Mode" + std::to_string(info.param.mode); });

struct OtherModeRow {
    const char *name;
    const char *mode;
    int shown; // as the console line prints it
};

const OtherModeRow kOtherModeRows[] = {
    {"Zero", "0", 0},       {"Five", "5", 5},       {"Seven", "7", 7},
    {"MinusOne", "-1", -1}, {"String", "\"1\"", 0},
};

class OtherMode : public MqttJson, public testing::WithParamInterface<OtherModeRow> {};

TEST_P(OtherMode, OnlyPrints) {
    const OtherModeRow &c = GetParam();
    Console con = deliver(drive_message(std::string(R"({"mode":)") + c.mode + R"(,"val":40})"));
    EXPECT_EQ(con.out, "message_type: 3\nmode:" + std::to_string(c.shown) + ",val:40\n");
    expect_motors_untouched();
    EXPECT_EQ(gmqttcount, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, OtherMode, testing::ValuesIn(kOtherModeRows),
                         [](const auto &info) { return std::string(info.param.name); });

// Entry members are read as cJSON's integer view without a type test.
struct IntegerRow {
    const char *name;
    const char *text;
    int expected;
};

const IntegerRow kValueRows[] = {
    {"Fraction", "3.9", 3},     {"NegativeFraction", "-2.7", -2},
    {"True", "true", 1},        {"False", "false", 0},
    {"Null", "null", 0},        {"String", "\"50\"", 0},
    {"Array", "[50]", 0},       {"Object", "{\"v\":50}", 0},
    {"Huge", "1e300", INT_MAX}, {"HugeNegative", "-1e300", INT_MIN},
    {"Plain", "111", 111},      {"BeyondInt", "2147483648", INT_MAX},
};

class DriveValue : public MqttJson, public testing::WithParamInterface<IntegerRow> {};

TEST_P(DriveValue, IsReadAsAnInteger) {
    const IntegerRow &c = GetParam();
    Console con = deliver(drive_message(std::string(R"({"mode":1,"val":)") + c.text + "}"));
    std::string v = std::to_string(c.expected);
    EXPECT_EQ(con.out,
              "message_type: 3\nmode:1,val:" + v + "\ngLeftPwmPin pin:21 ,gLeftPwm:" + v + "\n");
    EXPECT_EQ(gLeftPwm, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Values, DriveValue, testing::ValuesIn(kValueRows),
                         [](const auto &info) { return std::string(info.param.name); });

// The mode is read the same way.
const IntegerRow kModeRows[] = {{"Fraction", "1.9", 1}, {"True", "true", 1}};

class DriveModeValue : public MqttJson, public testing::WithParamInterface<IntegerRow> {};

TEST_P(DriveModeValue, IsReadAsAnInteger) {
    deliver(drive_message(std::string(R"({"mode":)") + GetParam().text + R"(,"val":9})"));
    EXPECT_EQ(gLeftPwm, 9);
    EXPECT_EQ(gLeftPwmCount, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, DriveModeValue, testing::ValuesIn(kModeRows),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(MqttJson, BadEntriesAreSkippedAndTheRestCarriedOut) {
    Console con = deliver(drive_message(
        R"(5, "x", null, [], {"val":10}, {"mode":1}, {"MODE":2,"value":3}, {"mode":2,"val":30})"));
    EXPECT_EQ(con.out, "message_type: 3\nmode:2,val:30\ngRightPwmPin pin:2 ,gRightPwm:30\n");
    EXPECT_EQ(gRightPwm, 30);
    EXPECT_EQ(gLeftPwm, kOldPwm);
    EXPECT_EQ(gLeftPwmCount, kOldCount);
}

TEST_F(MqttJson, EntriesRunInOrderAndTheLaterWins) {
    Console con = deliver(drive_message(
        R"({"mode":1,"val":10}, {"mode":4,"val":20}, {"mode":7,"val":1}, {"mode":3,"val":30})"));
    EXPECT_EQ(con.out, "message_type: 3\n"
                       "mode:1,val:10\ngLeftPwmPin pin:21 ,gLeftPwm:10\n"
                       "mode:4,val:20\ngRightPwmPin pin:2 ,gRightPwm:20\n"
                       "mode:7,val:1\n"
                       "mode:3,val:30\ngLeftPwmPin pin:21 ,gLeftPwm:30\n");
    EXPECT_EQ(gLeftPwm, 30);
    EXPECT_EQ(gRightPwm, 20);
    EXPECT_EQ(sim_pin_level(Pin_left1), HIGH); // leftBack came last
    EXPECT_EQ(sim_pin_level(Pin_left2), LOW);
    EXPECT_EQ(sim_pin_level(Pin_right1), LOW);
    EXPECT_EQ(sim_pin_level(Pin_right2), HIGH);
}

struct MemberRow {
    const char *name;
    std::string payload;
    int left, right;
};

const MemberRow kMemberRows[] = {
    {"capitals",
     R"({"HEAD":{"Message_Type":3},"Body":{"P_CTRL_REQ":{"DATA":[{"MODE":1,"Val":12}]}}})", 12,
     kOldPwm},
    {"duplicate_mode", drive_message(R"({"mode":2,"mode":1,"val":13})"), kOldPwm, 13},
    {"duplicate_val", drive_message(R"({"mode":1,"VAL":14,"val":15})"), 14, kOldPwm},
    {"duplicate_type",
     R"({"head":{"message_type":3,"message_type":0},"body":{"p_ctrl_req":{"data":[{"mode":1,"val":16}]}}})",
     16, kOldPwm},
    {"duplicate_body",
     R"({"head":{"message_type":3},"body":{"p_ctrl_req":{"data":[{"mode":2,"val":17}]}},"body":[]})",
     kOldPwm, 17},
    {"duplicate_data",
     R"({"head":{"message_type":3},"body":{"p_ctrl_req":{"data":[{"mode":1,"val":18}],"Data":[{"mode":2,"val":1}]}}})",
     18, kOldPwm},
};

class MemberNames : public MqttJson, public testing::WithParamInterface<MemberRow> {};

TEST_P(MemberNames, IgnoreCaseAndTheFirstDuplicateCounts) {
    const MemberRow &c = GetParam();
    deliver(c.payload);
    EXPECT_EQ(gLeftPwm, c.left);
    EXPECT_EQ(gRightPwm, c.right);
    EXPECT_EQ(gmqttcount, 0);
    EXPECT_EQ(gmqttindex, 0);
}

INSTANTIATE_TEST_SUITE_P(Messages, MemberNames, testing::ValuesIn(kMemberRows),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Pin commands -------------------------------------------------------------

// A drive command whose window has closed by the time it comes (its ts 300 ms
// old on a trusted clock) stops its motor and leaves the direction pins as the
// last command that drove set them: turned under the duty still on the pin,
// they would reverse the motor until the keeper wakes.
TEST_F(MqttJson, ACommandPastItsWindowStopsWithoutTurningTheMotor) {
    gCommandClock = kClockAlways;
    order_Reset();
    deliver(drive_message(R"({"mode":1,"val":50})"));
    ASSERT_EQ(sim_pin_level(Pin_left1), LOW);
    ASSERT_EQ(sim_pin_level(Pin_left2), HIGH);
    int64_t ts = now_ns(CLOCK_REALTIME) / 1000000 - 300;
    deliver(std::string(R"({"head":{"message_type":3,"ts":)") + std::to_string(ts) +
            R"(,"seq":1},"body":{"p_ctrl_req":{"data":[{"mode":3,"val":90}]}}})");
    EXPECT_EQ(sim_pin_level(Pin_left1), LOW);
    EXPECT_EQ(sim_pin_level(Pin_left2), HIGH);
    EXPECT_EQ(gLeftPwm.load(), 0);
    order_Reset();
}

TEST_F(MqttJson, PinCommandsDriveNamedPins) {
    Console con = deliver(
        R"({"head":{"message_type":4},"body":{"p_ctrl_req":{"data":[)"
        R"({"pin":3,"val":1}, {"pin":4,"val":0}, {"pin":6,"val":2}, {"pin":8}, {"val":1}, "x", 9,)"
        R"({"PIN":10,"VAL":true}, {"pin":11.8,"val":0}]}}})");
    EXPECT_EQ(con.out, "message_type: 4\n"
                       "pin:3 为高电平\n"
                       "pin:4 为低电平\n"
                       "pin:10 为高电平\n"
                       "pin:11 为低电平\n");
    EXPECT_EQ(con.err, "");
    EXPECT_EQ(sim_pin_level(3), HIGH);
    EXPECT_EQ(sim_pin_level(4), LOW);
    EXPECT_EQ(sim_pin_level(10), HIGH);
    EXPECT_EQ(sim_pin_level(11), LOW);
    // Another value only makes the pin an output.
    EXPECT_EQ(sim_pin_mode(6), OUTPUT);
    EXPECT_EQ(sim_pin_level(6), kSimNone);
    // Entries lacking a member touch nothing.
    EXPECT_EQ(sim_pin_mode(8), INPUT);
    EXPECT_EQ(sim_pin_mode(9), INPUT);
    EXPECT_EQ(gmqttcount, 0);
    expect_motors_untouched();
}

// The PWM pins belong to the keepers: an entry naming one is skipped, the
// others are carried out.
TEST_F(MqttJson, PinCommandsLeaveThePwmPinsAlone) {
    for (int pin : {gLeftPwmPin, gRightPwmPin}) {
        pinMode(pin, PWM_OUTPUT);
    }
    Console con =
        deliver(R"({"head":{"message_type":4},"body":{"p_ctrl_req":{"data":[)"
                R"({"pin":3,"val":1}, {"pin":21,"val":1}, {"pin":2,"val":0}, {"pin":21.7,"val":2},)"
                R"({"PIN":2,"VAL":true}, {"pin":4,"val":1}]}}})");
    EXPECT_EQ(con.out, "message_type: 4\n"
                       "pin:3 为高电平\n"
                       "pin:4 为高电平\n");
    EXPECT_EQ(con.err, "pin:21 is a motor PWM pin, skipped\n"
                       "pin:2 is a motor PWM pin, skipped\n"
                       "pin:21 is a motor PWM pin, skipped\n"
                       "pin:2 is a motor PWM pin, skipped\n");
    EXPECT_EQ(sim_pin_level(3), HIGH);
    EXPECT_EQ(sim_pin_level(4), HIGH);
    for (int pin : {gLeftPwmPin, gRightPwmPin}) {
        EXPECT_EQ(sim_pin_mode(pin), PWM_OUTPUT) << pin;
        EXPECT_EQ(sim_pin_level(pin), kSimNone) << pin;
    }
    EXPECT_EQ(gmqttcount, 0);
    expect_motors_untouched();
}

// ---- Silence and report request -------------------------------------------------

TEST_F(MqttJson, TypeZeroSilencesReports) {
    Console con = deliver(R"({"head":{"message_type":0},"body":{}})");
    EXPECT_EQ(con.out, "message_type: 0\n");
    EXPECT_EQ(gmqttindex, 1);
    EXPECT_EQ(gmqttcount, 0);
    expect_motors_untouched();
}

// The address is taken afresh for the report, as for every periodic one.
TEST_F(MqttJson, TypeFiveBuildsAReportWithoutTheMarker) {
    gmqttcount = 15;
    set_text(lat, sizeof lat, "3150.7816");
    set_text(ip_address, sizeof ip_address, "198.51.100.99");
    Console con = deliver(R"({"head":{"message_type":5},"body":{}})");
    EXPECT_EQ(con.out, "message_type: 5\n");
    EXPECT_EQ(con.err, "");
    std::string now(ip_address);
    EXPECT_NE(now, "198.51.100.99") << "the address of before";
    EXPECT_EQ(payload_text(), R"({"body":{"data":[{"ip":")" + now +
                                  R"(","ID":"marvoskelta/02","N":"3150.7816","E":""}]}})");
    EXPECT_EQ(gmqttcount, 0);
}

// ---- Status report and link watchdog --------------------------------------------

struct ReportRow {
    const char *name;
    const char *ip, *lat, *lon, *topic;
    int count;
    const char *expected;
};

const ReportRow kReportRows[] = {
    {"nothing_known", "", "", "", "marvoskelta/02", 0,
     R"({"body":{"data":[{"ip":"","ID":"marvoskelta/02","N":"","E":""}]}})"},
    {"position_and_address", "192.168.10.7", "3150.7816", "11711.9302", "marvoskelta/02", 9,
     R"({"body":{"data":[{"ip":"192.168.10.7","ID":"marvoskelta/02","N":"3150.7816","E":"11711.9302"}]}})"},
    {"watchdog_fired", "10.0.0.2", "0000.0000", "00000.0000", "marvoskelta/02", 10,
     R"({"body":{"data":[{"ip":"10.0.0.2","ID":"marvoskelta/02","N":"0000.0000","E":"00000.0000","connectfail":"-1"}]}})"},
    {"own_topic", "", "", "", "fleet/boat-7", 0,
     R"({"body":{"data":[{"ip":"","ID":"fleet/boat-7","N":"","E":""}]}})"},
};

class ReportText : public MqttJson, public testing::WithParamInterface<ReportRow> {};

TEST_P(ReportText, IsTheReport) {
    const ReportRow &c = GetParam();
    set_text(ip_address, sizeof ip_address, c.ip);
    set_text(lat, sizeof lat, c.lat);
    set_text(lon, sizeof lon, c.lon);
    gDeviceTopic = c.topic;
    gReportTopic = c.topic;
    gmqttcount = c.count;
    Console con = capture([] { mqtt_wirte(); });
    EXPECT_EQ(payload_text(), c.expected);
    EXPECT_EQ(con.out, "");
    EXPECT_EQ(con.err, "");
}

INSTANTIATE_TEST_SUITE_P(Reports, ReportText, testing::ValuesIn(kReportRows),
                         [](const auto &info) { return std::string(info.param.name); });

struct WatchdogRow {
    int count, index;
    bool marker;
    int count_after, index_after;
};

const WatchdogRow kWatchdogRows[] = {
    {0, 0, false, 0, 0},  {9, 0, false, 9, 0},  {10, 0, true, 11, 0},
    {12, 0, true, 11, 0}, {11, 0, true, 11, 0}, {10, 1, true, 11, 0},
    {9, 1, false, 9, 1},  {0, 1, false, 0, 1},  {INT_MAX, 1, true, 11, 0},
};

class LinkWatchdog : public MqttJson, public testing::WithParamInterface<WatchdogRow> {};

TEST_P(LinkWatchdog, MarksAndCounts) {
    const WatchdogRow &c = GetParam();
    gmqttcount = c.count;
    gmqttindex = c.index;
    mqtt_wirte();
    std::string text = payload_text();
    EXPECT_EQ(text.find(R"(,"connectfail":"-1"}]}})") != std::string::npos, c.marker) << text;
    EXPECT_EQ(gmqttcount, c.count_after);
    EXPECT_EQ(gmqttindex, c.index_after);
}

INSTANTIATE_TEST_SUITE_P(Counts, LinkWatchdog, testing::ValuesIn(kWatchdogRows),
                         [](const auto &info) {
                             return "Count" + std::to_string(info.param.count) + "Index" +
                                    std::to_string(info.param.index);
                         });

TEST_F(MqttJson, SilencedReportsAreStillBuilt) {
    gmqttindex = 1;
    set_text(lat, sizeof lat, "1111.1111");
    mqtt_wirte();
    EXPECT_NE(payload_text().find(R"("N":"1111.1111")"), std::string::npos);
    set_text(lat, sizeof lat, "2222.2222");
    mqtt_wirte();
    EXPECT_NE(payload_text().find(R"("N":"2222.2222")"), std::string::npos);
    EXPECT_EQ(gmqttindex, 1);
}

} // namespace
