// Settings: values checked one by one, the environment and flags read
// together, every bad setting as the program refuses it, and the executable's
// handling of a bad setting and of --help.
#include "settings.h"

#include "command_order.h"
#include "support/support.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The fixture unsets these names before a test and again in each read(), and the help tests look
// for each of them in the output. A setting missing here would leak in from the shell that runs
// the tests. BOAT_BOARD and BOAT_PIN_MAP are not in the list, so read() leaves them as the process
// has them unless a test gives them.
const char *const kSettingNames[] = {
    "BOAT_BROKER_HOST",
    "BOAT_BROKER_PORT",
    "BOAT_BROKER_USER",
    "BOAT_BROKER_PASSWORD_FILE",
    "BOAT_BROKER_PASSWORD",
    "BOAT_DEVICE_TOPIC",
    "BOAT_CLIENT_ID",
    "BOAT_SERIAL_DEVICE",
    "BOAT_STATUS_TOPIC",
    "BOAT_POSITION_TOPIC",
    "BOAT_BROKER_CA_FILE",
    "BOAT_BROKER_CA_DIR",
    "BOAT_BROKER_CERT_FILE",
    "BOAT_BROKER_KEY_FILE",
    "BOAT_BROKER_KEY_PASSWORD_FILE",
    "BOAT_GNSS_SOURCE",
    "BOAT_RT_PRIORITY",
    "BOAT_KEEPALIVE",
    "BOAT_REPORT_TOPIC",
    "BOAT_COMMAND_MAX_AGE_MS",
    "BOAT_COMMAND_CLOCK",
    "BOAT_COMMAND_PATHS",
    "BOAT_MOTORS_TOPIC",
    "BOAT_START_HELD",
};

// One line ending in a line end, naming the setting.
void expect_one_line_naming(const std::string &text, const std::string &name) {
    EXPECT_NE(text.find(name), std::string::npos) << text;
    // An assertion and not an expectation, because back() on an empty string is undefined. It
    // leaves only this helper; the calling test goes on.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << text;
    // The first line end must also be the last character. For "ab\n" both sides are 2; for
    // "a\nb\n" find gives 1 against 3, so a second line fails.
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
}

// ---- settings_Set: one value at a time ----------------------------------------

struct SetCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores, as GoogleTest demands of parameter names.
    const char *label;
    const char *name;
    // A std::string and not a C string, so that a value can carry a NUL byte in its middle, as
    // port_nul does.
    std::string value;
    // What settings_Set must return. For false, the test also checks the error text.
    bool ok;
};

// Each row is one test. Ports are tried at both ends of the range and just outside. 4294969179 is
// 2^32 + 1883, so a parser that kept only 32 bits would take it for 1883. port_nul is built from a
// list of characters because a literal turned into a string would end at the NUL. The 65536-byte
// user name and password are one byte longer than an MQTT string can be, its length being a 16-bit
// number. Paths such as /etc and /etc/hostname are expected to exist on the machine that runs the
// tests.
const SetCase kSetCases[] = {
    {"port_1", "BOAT_BROKER_PORT", "1", true},
    {"port_1883", "BOAT_BROKER_PORT", "1883", true},
    {"port_65535", "BOAT_BROKER_PORT", "65535", true},
    {"port_leading_zero", "BOAT_BROKER_PORT", "01883", true},
    {"port_six_digits", "BOAT_BROKER_PORT", "001883", false},
    {"port_0", "BOAT_BROKER_PORT", "0", false},
    {"port_65536", "BOAT_BROKER_PORT", "65536", false},
    {"port_99999", "BOAT_BROKER_PORT", "99999", false},
    {"port_wraps_to_1883", "BOAT_BROKER_PORT", "4294969179", false},
    {"port_word", "BOAT_BROKER_PORT", "abc", false},
    {"port_empty", "BOAT_BROKER_PORT", "", false},
    {"port_suffix", "BOAT_BROKER_PORT", "1883x", false},
    {"port_leading_space", "BOAT_BROKER_PORT", " 1883", false},
    {"port_plus", "BOAT_BROKER_PORT", "+1883", false},
    {"port_negative", "BOAT_BROKER_PORT", "-1", false},
    {"port_hex", "BOAT_BROKER_PORT", "0x50", false},
    {"port_nul", "BOAT_BROKER_PORT", std::string{'1', '8', '\0', '8', '3'}, false},
    {"host", "BOAT_BROKER_HOST", "broker.lan", true},
    {"host_empty", "BOAT_BROKER_HOST", "", false},
    {"topic", "BOAT_DEVICE_TOPIC", "fleet/boat-7", true},
    // The broker drops a client that subscribes to an empty topic, and the
    // library refuses to subscribe or publish to one that is not UTF-8.
    {"topic_empty", "BOAT_DEVICE_TOPIC", "", false},
    {"topic_not_utf8", "BOAT_DEVICE_TOPIC", "fleet/\xff", false},
    {"topic_plus", "BOAT_DEVICE_TOPIC", "fleet/+", false},
    {"topic_hash", "BOAT_DEVICE_TOPIC", "fleet/#", false},
    {"client_id", "BOAT_CLIENT_ID", "device/boat-7", true},
    {"client_id_empty", "BOAT_CLIENT_ID", "", false},
    // The library cannot make a client with such an identifier.
    {"client_id_not_utf8", "BOAT_CLIENT_ID", "device/\xff", false},
    {"serial_device", "BOAT_SERIAL_DEVICE", "/dev/ttyUSB0", true},
    {"serial_device_empty", "BOAT_SERIAL_DEVICE", "", false},
    {"user_empty", "BOAT_BROKER_USER", "", true},
    // Refused by the library, which would then connect without credentials.
    {"user_not_utf8", "BOAT_BROKER_USER", "boat\xff", false},
    {"user_too_long", "BOAT_BROKER_USER", std::string(65536, 'u'), false},
    {"password_too_long", "BOAT_BROKER_PASSWORD", std::string(65536, 'p'), false},
    // A device never ends: the file is read only as far as a password can go.
    {"password_file_endless", "BOAT_BROKER_PASSWORD_FILE", "/dev/zero", false},
    {"board_linux", "BOAT_BOARD", "linux", true},
    {"board_sim", "BOAT_BOARD", "sim", true},
    // Nothing but the two names: a typo must not end up on some other board.
    {"board_other", "BOAT_BOARD", "wiringpi", false},
    {"board_case", "BOAT_BOARD", "Linux", false},
    {"board_empty", "BOAT_BOARD", "", false},
    {"pin_map", "BOAT_PIN_MAP", "/etc/boat-controller/pins.conf", true},
    {"pin_map_empty", "BOAT_PIN_MAP", "", false},
    {"unknown", "BOAT_NO_SUCH_THING", "1", false},
    // Empty turns availability or the position topic off.
    {"status_topic", "BOAT_STATUS_TOPIC", "fleet/boat-7/availability", true},
    {"status_topic_empty", "BOAT_STATUS_TOPIC", "", true},
    {"status_topic_hash", "BOAT_STATUS_TOPIC", "fleet/#", false},
    {"status_topic_not_utf8", "BOAT_STATUS_TOPIC", "fleet/\xff", false},
    {"position_topic", "BOAT_POSITION_TOPIC", "fleet/boat-7/gps", true},
    {"position_topic_empty", "BOAT_POSITION_TOPIC", "", true},
    {"position_topic_plus", "BOAT_POSITION_TOPIC", "fleet/+/gps", false},
    {"motors_topic", "BOAT_MOTORS_TOPIC", "fleet/boat-7/word", true},
    {"motors_topic_empty", "BOAT_MOTORS_TOPIC", "", true},
    {"motors_topic_hash", "BOAT_MOTORS_TOPIC", "fleet/#", false},
    {"start_held", "BOAT_START_HELD", "1", true},
    {"start_released", "BOAT_START_HELD", "0", true},
    {"start_held_yes", "BOAT_START_HELD", "yes", false},
    {"start_held_empty", "BOAT_START_HELD", "", false},
    {"ca_file", "BOAT_BROKER_CA_FILE", "/etc/hostname", true},
    {"ca_file_missing", "BOAT_BROKER_CA_FILE", "/nonexistent/ca.crt", false},
    {"ca_file_directory", "BOAT_BROKER_CA_FILE", "/etc", false},
    {"ca_file_empty", "BOAT_BROKER_CA_FILE", "", false},
    {"ca_dir", "BOAT_BROKER_CA_DIR", "/etc", true},
    {"ca_dir_missing", "BOAT_BROKER_CA_DIR", "/nonexistent", false},
    {"ca_dir_file", "BOAT_BROKER_CA_DIR", "/etc/hostname", false},
    {"cert_file_missing", "BOAT_BROKER_CERT_FILE", "/nonexistent/boat.crt", false},
    {"key_file_missing", "BOAT_BROKER_KEY_FILE", "/nonexistent/boat.key", false},
    {"key_password_file_missing", "BOAT_BROKER_KEY_PASSWORD_FILE", "/nonexistent/pw", false},
    {"rt_priority_0", "BOAT_RT_PRIORITY", "0", true},
    {"rt_priority_10", "BOAT_RT_PRIORITY", "10", true},
    {"rt_priority_99", "BOAT_RT_PRIORITY", "99", true},
    {"rt_priority_100", "BOAT_RT_PRIORITY", "100", false},
    {"rt_priority_negative", "BOAT_RT_PRIORITY", "-1", false},
    {"rt_priority_word", "BOAT_RT_PRIORITY", "fifo", false},
    {"rt_priority_empty", "BOAT_RT_PRIORITY", "", false},
    {"gnss_serial", "BOAT_GNSS_SOURCE", "serial", true},
    {"gnss_gpsd", "BOAT_GNSS_SOURCE", "gpsd", true},
    {"gnss_gpsd_host", "BOAT_GNSS_SOURCE", "gpsd:gps.lan", true},
    {"gnss_gpsd_host_port", "BOAT_GNSS_SOURCE", "gpsd:gps.lan:2948", true},
    {"gnss_gpsd_ipv6", "BOAT_GNSS_SOURCE", "gpsd:::1", true},
    {"gnss_gpsd_ipv6_port", "BOAT_GNSS_SOURCE", "gpsd:[::1]:2948", true},
    {"gnss_gpsd_empty_host", "BOAT_GNSS_SOURCE", "gpsd:", false},
    {"gnss_gpsd_empty_port", "BOAT_GNSS_SOURCE", "gpsd:gps.lan:", false},
    {"gnss_gpsd_port_0", "BOAT_GNSS_SOURCE", "gpsd:gps.lan:0", false},
    {"gnss_gpsd_port_word", "BOAT_GNSS_SOURCE", "gpsd:gps.lan:gps", false},
    {"gnss_gpsd_bracket_open", "BOAT_GNSS_SOURCE", "gpsd:[::1", false},
    {"gnss_unknown", "BOAT_GNSS_SOURCE", "usb", false},
    {"gnss_empty", "BOAT_GNSS_SOURCE", "", false},
    {"gnss_case", "BOAT_GNSS_SOURCE", "GPSD", false},
    {"max_age_50", "BOAT_COMMAND_MAX_AGE_MS", "50", true},
    {"max_age_60000", "BOAT_COMMAND_MAX_AGE_MS", "60000", true},
    {"max_age_49", "BOAT_COMMAND_MAX_AGE_MS", "49", false},
    {"max_age_60001", "BOAT_COMMAND_MAX_AGE_MS", "60001", false},
    {"max_age_seconds", "BOAT_COMMAND_MAX_AGE_MS", "0.5", false},
    {"max_age_empty", "BOAT_COMMAND_MAX_AGE_MS", "", false},
    {"clock_synced", "BOAT_COMMAND_CLOCK", "synced", true},
    {"clock_always", "BOAT_COMMAND_CLOCK", "always", true},
    {"clock_off", "BOAT_COMMAND_CLOCK", "off", true},
    {"clock_case", "BOAT_COMMAND_CLOCK", "Always", false},
    {"clock_empty", "BOAT_COMMAND_CLOCK", "", false},
    {"paths_1", "BOAT_COMMAND_PATHS", "1", true},
    {"paths_2", "BOAT_COMMAND_PATHS", "2", true},
    {"paths_3", "BOAT_COMMAND_PATHS", "3", false},
    {"paths_0", "BOAT_COMMAND_PATHS", "0", false},
};

// GoogleTest finds this overload through the namespace of SetCase and prints the label when a case
// fails. Without it the output would show the struct as raw bytes.
void PrintTo(const SetCase &c, std::ostream *out) {
    *out << c.label;
}

// Needs no set-up of its own: the cases call settings_Set directly and never touch the
// environment. The instantiated cases run under the suite name Values/SettingsSet, apart from the
// plain SettingsSet test further down.
class SettingsSet : public testing::TestWithParam<SetCase> {};

TEST_P(SettingsSet, ChecksTheValue) {
    const SetCase &c = GetParam();
    // The settings are globals shared by the whole process. Starting from the defaults keeps a
    // case independent of those that ran before it, alone or in any order.
    settings_Defaults();
    std::string error;
    bool ok = settings_Set(c.name, c.value, error);
    EXPECT_EQ(ok, c.ok) << error;
    // A refusal must name the setting it was given, the unknown name included, so that the user
    // can find it.
    if (!c.ok) {
        EXPECT_NE(error.find(c.name), std::string::npos) << error;
        // The error carries no line end of its own, unlike what settings_Read writes to standard
        // error, which ends in exactly one.
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

// The label as name suffix gives tests such as Values/SettingsSet.ChecksTheValue/port_0, which can
// be picked out with a filter; the default would be a bare index that shifts with each row added.
INSTANTIATE_TEST_SUITE_P(Values, SettingsSet, testing::ValuesIn(kSetCases),
                         [](const auto &info) { return std::string(info.param.label); });

// The table above checks only the verdict on a value. Here the globals are read back, to see that
// an accepted value arrives and a refused one changes nothing.
TEST(SettingsSet, StoresWhatItAccepts) {
    settings_Defaults();
    std::string error;
    // The leading zero does not make the number octal: 01883 is stored as decimal 1883.
    ASSERT_TRUE(settings_Set("BOAT_BROKER_PORT", "01883", error));
    EXPECT_EQ(gBrokerPort, 1883);
    // The top of the range must come back as 65535, which a signed 16-bit variable could not hold.
    ASSERT_TRUE(settings_Set("BOAT_BROKER_PORT", "65535", error));
    EXPECT_EQ(gBrokerPort, 65535);
    // A refused value leaves the one before.
    EXPECT_FALSE(settings_Set("BOAT_BROKER_PORT", "65536", error));
    EXPECT_EQ(gBrokerPort, 65535);
    ASSERT_TRUE(settings_Set("BOAT_DEVICE_TOPIC", "fleet/boat-7", error));
    EXPECT_EQ(gDeviceTopic, "fleet/boat-7");
    // The same rule for text: the wildcard is refused and the topic accepted just before stays.
    EXPECT_FALSE(settings_Set("BOAT_DEVICE_TOPIC", "fleet/#", error));
    EXPECT_EQ(gDeviceTopic, "fleet/boat-7");
}

// ---- settings_Read: environment and flags together ----------------------------

// Every BOAT_* setting unset for the test, and put back afterwards.
class SettingsRead : public testing::Test {
  protected:
    void SetUp() override {
        for (const char *name : kSettingNames) {
            const char *v = getenv(name);
            // An unset variable is kept as nullopt, apart from one set to the empty string, since
            // the two mean different things to the settings: an empty status topic turns it off,
            // an unset one gives the default. The value is copied into a string before unsetenv,
            // after which the pointer from getenv need not be valid.
            saved_.push_back({name, v != nullptr ? std::optional<std::string>(v) : std::nullopt});
            unsetenv(name);
        }
    }
    // GoogleTest runs this after a failed assertion as well, so a test that stops halfway still
    // leaves the listed variables as it found them.
    void TearDown() override {
        for (const EnvVar &e : saved_) {
            if (e.value) {
                // The 1 asks setenv to overwrite: a value from the test's last read() may still be
                // there.
                setenv(e.name.c_str(), e.value->c_str(), 1);
            } else {
                // The variable was unset before the test, so whatever read() put there has to go.
                unsetenv(e.name.c_str());
            }
        }
    }

    struct Result {
        // What settings_Read returned. In these tests -1 means the settings were accepted and the
        // program may go on, 0 that help or the printed rows were asked for, and 2 that a setting
        // was refused.
        int status;
        std::string out, err;
    };

    // Runs settings_Read as the program's start would, with exactly env in the listed variables
    // and args after the program name, and returns its status with what it printed. The resulting
    // settings are left in the globals for the test to check. args is taken by value because the
    // strings are handed on as writable char pointers.
    Result read(const Env &env, std::vector<std::string> args) {
        // Cleared on each call and not just in SetUp, since many tests read several times and a
        // variable from the previous call would otherwise count in the next.
        for (const char *name : kSettingNames) {
            unsetenv(name);
        }
        for (const EnvVar &e : env) {
            // The value is dereferenced without a check, so an Env passed in must hold a value in
            // each entry; nullopt has a meaning only in saved_.
            setenv(e.name.c_str(), e.value->c_str(), 1);
        }
        // The program name goes in before any pointer is taken. Inserting later could move the
        // strings and leave argv pointing at old memory.
        args.insert(args.begin(), "boat-controller");
        std::vector<char *> argv;
        for (std::string &a : args) {
            argv.push_back(a.data());
        }
        // argv ends in a null pointer as main's does, but argc comes from args.size() and does not
        // count it. With one flag, args holds 2 strings, argc is 2 and argv has 3 entries.
        argv.push_back(nullptr);
        Result r;
        // settings_Read writes straight to the console, so it runs inside the capture. The lambda
        // holds r by reference to bring the status out.
        Console con = printed_both(
            [&] { r.status = settings_Read(static_cast<int>(args.size()), argv.data()); });
        r.out = con.out;
        r.err = con.err;
        return r;
    }

    // Writes contents to a new file in the test's folder and returns its path. A failed write is
    // reported but does not stop the test, since a function that returns a value cannot use
    // ASSERT.
    std::string password_file(const std::string &contents) {
        std::string path = dir_.file("pw" + std::to_string(files_++));
        EXPECT_TRUE(write_text_file(path, contents));
        return path;
    }

    TempDir dir_;
    // Numbers the files pw0, pw1 and so on, so that several in one test do not overwrite each
    // other.
    int files_ = 0;

  private:
    // The listed variables as they stood before the test, filled by SetUp and put back by
    // TearDown.
    Env saved_;
};

TEST_F(SettingsRead, Defaults) {
    // Whatever an earlier read left behind is replaced.
    gBrokerHost = "stale";
    // The password matters as much as the host: one left from an earlier read would be sent to a
    // broker it was not meant for.
    gBrokerPassword = "stale";
    Result r = read({}, {});
    EXPECT_EQ(r.status, -1);
    // A good read says nothing on either stream.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(gBrokerHost, "localhost");
    EXPECT_EQ(gBrokerPort, 1883);
    EXPECT_EQ(gBrokerUser, "");
    EXPECT_EQ(gBrokerPassword, "");
    EXPECT_EQ(gDeviceTopic, "marvoskelta/02");
    EXPECT_EQ(gClientId, "device/quendrova2");
    EXPECT_EQ(gSerialDevice, "/dev/ttyS2");
    // Not a fixed text but the device topic with "/status" added, as the next test shows with
    // another topic; the position topic is made the same way.
    EXPECT_EQ(gStatusTopic, "marvoskelta/02/status");
    EXPECT_EQ(gPositionTopic, "marvoskelta/02/position");
    // With no CA and no client certificate given the link stays plain, which goes with port 1883
    // above.
    EXPECT_FALSE(gBrokerTls);
    EXPECT_FALSE(gGnssFromGpsd);
}

// Defaults that follow other settings, whatever order they come in.
TEST_F(SettingsRead, TopicsFollowTheDeviceTopic) {
    Result r = read({{"BOAT_DEVICE_TOPIC", "fleet/boat-7"}}, {});
    ASSERT_EQ(r.status, -1) << r.err;
    EXPECT_EQ(gStatusTopic, "fleet/boat-7/status");
    EXPECT_EQ(gPositionTopic, "fleet/boat-7/position");
    // The device topic comes from a flag, read after the environment. The position topic still
    // follows it, so the derived defaults can be filled in only once both sources are read. The
    // status topic, given outright, is left alone.
    r = read({{"BOAT_STATUS_TOPIC", "fleet/availability/7"}}, {"--device-topic=fleet/boat-7"});
    ASSERT_EQ(r.status, -1) << r.err;
    EXPECT_EQ(gStatusTopic, "fleet/availability/7");
    EXPECT_EQ(gPositionTopic, "fleet/boat-7/position");
    // Given as empty is not the same as not given: the topics stay empty instead of falling back
    // to the device topic with a suffix.
    r = read({{"BOAT_STATUS_TOPIC", ""}, {"BOAT_POSITION_TOPIC", ""}}, {});
    ASSERT_EQ(r.status, -1) << r.err;
    EXPECT_EQ(gStatusTopic, "");
    EXPECT_EQ(gPositionTopic, "");
}

// Two boats given topics of their own but left with one identifier would throw
// each other off the broker; the default topic keeps the default identifier.
TEST_F(SettingsRead, ClientIdFollowsAGivenTopic) {
    struct Case {
        const char *name;
        Env env;
        std::vector<std::string> args;
        const char *client_id;
        const char *report_topic;
    };
    // Any topic other than the default gives the identifier "boat/" plus the topic, so "fleet/7"
    // becomes "boat/fleet/7". What counts is the topic's value and not whether it was given:
    // default_topic_given keeps the default identifier. An identifier given outright wins over
    // both. The report topic falls back to the device topic.
    const Case cases[] = {
        {"defaults", {}, {}, "device/quendrova2", "marvoskelta/02"},
        {"default_topic_given",
         {{"BOAT_DEVICE_TOPIC", "marvoskelta/02"}},
         {},
         "device/quendrova2",
         "marvoskelta/02"},
        {"topic_given", {{"BOAT_DEVICE_TOPIC", "fleet/7"}}, {}, "boat/fleet/7", "fleet/7"},
        {"topic_flag", {}, {"--device-topic=fleet/8"}, "boat/fleet/8", "fleet/8"},
        {"both_given",
         {{"BOAT_DEVICE_TOPIC", "fleet/7"}, {"BOAT_CLIENT_ID", "hull-7"}},
         {},
         "hull-7",
         "fleet/7"},
        {"identifier_only", {{"BOAT_CLIENT_ID", "hull-7"}}, {}, "hull-7", "marvoskelta/02"},
        {"report_topic_given",
         {{"BOAT_DEVICE_TOPIC", "fleet/7"}, {"BOAT_REPORT_TOPIC", "fleet/7/report"}},
         {},
         "boat/fleet/7",
         "fleet/7/report"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Result r = read(c.env, c.args);
        // Without a good read the globals mean nothing, so a failure here ends the test and the
        // remaining rows are not tried. The trace names the row.
        ASSERT_EQ(r.status, -1) << r.err;
        EXPECT_EQ(gClientId, c.client_id);
        EXPECT_EQ(gReportTopic, c.report_topic);
    }
}

TEST_F(SettingsRead, TlsTurnedOnAndItsDefaultPort) {
    // The text is no certificate. It passes because reading the settings asks only that the file
    // can be read, which lets one file stand as CA, certificate and key here.
    std::string ca = password_file("not read before the connection\n");
    // Ends in CR LF, so that the check on gBrokerKeyPassword below also shows the line end being
    // taken off a key password.
    std::string pw = password_file("key-secret\r\n");
    struct Case {
        const char *name;
        Env env;
        std::vector<std::string> args;
        bool tls;
        int port;
        std::string ca_dir;
    };
    // TLS comes on with a CA file, a CA folder or a client certificate, and then moves the default
    // port from 1883 to 8883. port_given_as_1883 is the telling row: the port equals the plain
    // default but was given, so it stays 1883 under TLS. Comparing the value with the default
    // would not do; whether the port was given has to be remembered.
    const Case cases[] = {
        {"plain", {}, {}, false, 1883, ""},
        {"ca_file", {{"BOAT_BROKER_CA_FILE", ca}}, {}, true, 8883, ""},
        {"ca_file_flag", {}, {"--broker-ca-file", ca}, true, 8883, ""},
        {"ca_dir", {{"BOAT_BROKER_CA_DIR", "/etc"}}, {}, true, 8883, "/etc"},
        // A port given is kept, before or after the CA.
        {"ca_and_port",
         {{"BOAT_BROKER_CA_FILE", ca}, {"BOAT_BROKER_PORT", "443"}},
         {},
         true,
         443,
         ""},
        {"port_given_as_1883",
         {{"BOAT_BROKER_PORT", "1883"}},
         {"--broker-ca-file=" + ca},
         true,
         1883,
         ""},
        // A client certificate alone checks the broker against the system's store.
        {"client_certificate_only",
         {{"BOAT_BROKER_CERT_FILE", ca}, {"BOAT_BROKER_KEY_FILE", ca}},
         {},
         true,
         8883,
         "/etc/ssl/certs"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Result r = read(c.env, c.args);
        ASSERT_EQ(r.status, -1) << r.err;
        EXPECT_EQ(gBrokerTls, c.tls);
        EXPECT_EQ(gBrokerPort, c.port);
        // Empty when a CA file was given or TLS is off. The system's folder is filled in only when
        // a certificate turned TLS on with no CA named.
        EXPECT_EQ(gBrokerCaDir, c.ca_dir);
    }
    // The complete set together: CA, certificate, key and the key's password, each of the last
    // three needing another to be accepted.
    Result r = read({{"BOAT_BROKER_CA_FILE", ca},
                     {"BOAT_BROKER_CERT_FILE", ca},
                     {"BOAT_BROKER_KEY_FILE", ca},
                     {"BOAT_BROKER_KEY_PASSWORD_FILE", pw}},
                    {});
    ASSERT_EQ(r.status, -1) << r.err;
    EXPECT_EQ(gBrokerKeyPassword, "key-secret");
    EXPECT_EQ(r.out + r.err, "");
}

// The first bad setting read is the one named: the environment before the
// flags, and in it the rows in their order (not the tools' order, which reads
// the password file first).
TEST_F(SettingsRead, SeveralBadSettingsNameTheFirstRow) {
    struct Case {
        Env env;
        std::vector<std::string> args;
        std::string message;
    };
    // The order within env plays no part. In the third row the GNSS source is set first, yet the
    // status topic is named, because its row comes earlier. In the last row the flag's port 0 is
    // just as bad, but the environment is read before it.
    const Case cases[] = {
        {{{"BOAT_BROKER_PASSWORD_FILE", "/nonexistent/pw"}, {"BOAT_BROKER_PORT", "0"}},
         {},
         "BOAT_BROKER_PORT: '0' is not a port number from 1 to 65535\n"},
        {{{"BOAT_BROKER_CA_FILE", "/nonexistent/ca"}, {"BOAT_KEEPALIVE", "1"}},
         {},
         "BOAT_KEEPALIVE: '1' is not a number of seconds from 5 to 65535\n"},
        {{{"BOAT_GNSS_SOURCE", "x"}, {"BOAT_STATUS_TOPIC", "a/+"}},
         {},
         "BOAT_STATUS_TOPIC: 'a/+' is not a topic one can publish to\n"},
        {{{"BOAT_STATUS_TOPIC", "a/+"}, {"BOAT_REPORT_TOPIC", ""}},
         {},
         "BOAT_REPORT_TOPIC: '' is not a topic one can publish to\n"},
        {{{"BOAT_COMMAND_CLOCK", "x"}},
         {"--broker-port=0"},
         "BOAT_COMMAND_CLOCK: 'x' is none of synced, always and off\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        Result r = read(c.env, c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        // Compared whole, so the second bad setting must not be mentioned at all.
        EXPECT_EQ(r.err, c.message);
    }
}

TEST_F(SettingsRead, GnssSource) {
    struct Case {
        std::string value;
        bool gpsd;
        std::string host, port;
    };
    // Without brackets, more than one colon after "gpsd:" makes the rest a bare IPv6 address:
    // "gpsd:::1" is host "::1" with the default port 2947. A port after such an address needs the
    // brackets, which are dropped from the host while the zone "%eth0" is kept. The port is stored
    // as text but in plain form, "02948" becoming "2948". With "serial" the host and port keep
    // their defaults.
    const Case cases[] = {
        {"serial", false, "127.0.0.1", "2947"},
        {"gpsd", true, "127.0.0.1", "2947"},
        {"gpsd:gps.lan", true, "gps.lan", "2947"},
        {"gpsd:gps.lan:02948", true, "gps.lan", "2948"},
        {"gpsd:::1", true, "::1", "2947"},
        {"gpsd:[fe80::1%eth0]:2948", true, "fe80::1%eth0", "2948"},
        {"gpsd:[::1]", true, "::1", "2947"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        Result r = read({{"BOAT_GNSS_SOURCE", c.value}}, {});
        ASSERT_EQ(r.status, -1) << r.err;
        EXPECT_EQ(gGnssFromGpsd, c.gpsd);
        EXPECT_EQ(gGpsdHost, c.host);
        EXPECT_EQ(gGpsdPort, c.port);
        // The flag takes the value as a separate argument and must lead to the same source as the
        // variable did.
        r = read({}, {"--gnss-source", c.value});
        ASSERT_EQ(r.status, -1) << r.err;
        EXPECT_EQ(gGnssFromGpsd, c.gpsd);
    }
}

TEST_F(SettingsRead, EnvironmentThenFlags) {
    Env env = {{"BOAT_BROKER_HOST", "env-host"},   {"BOAT_BROKER_PORT", "1000"},
               {"BOAT_BROKER_USER", "env-user"},   {"BOAT_BROKER_PASSWORD", "env-pw"},
               {"BOAT_DEVICE_TOPIC", "env/topic"}, {"BOAT_CLIENT_ID", "env-id"},
               {"BOAT_SERIAL_DEVICE", "/dev/env"}, {"BOAT_RT_PRIORITY", "5"}};
    // First the environment alone, so that the second read shows which values the flags replaced.
    Result r = read(env, {});
    ASSERT_EQ(r.status, -1) << r.err;
    EXPECT_EQ(gBrokerHost, "env-host");
    EXPECT_EQ(gBrokerPort, 1000);
    EXPECT_EQ(gBrokerUser, "env-user");
    EXPECT_EQ(gBrokerPassword, "env-pw");
    EXPECT_EQ(gDeviceTopic, "env/topic");
    EXPECT_EQ(gClientId, "env-id");
    EXPECT_EQ(gSerialDevice, "/dev/env");
    EXPECT_EQ(gRtPriority, 5);

    // Both spellings are mixed on purpose, "--name value" and "--name=value". There is no flag for
    // the password, which is refused on the command line.
    r = read(env, {"--broker-host", "flag-host", "--broker-port=2000", "--broker-user", "flag-user",
                   "--device-topic=flag/topic", "--client-id", "flag-id", "--serial-device",
                   "/dev/flag", "--rt-priority=0"});
    ASSERT_EQ(r.status, -1) << r.err;
    EXPECT_EQ(gBrokerHost, "flag-host");
    EXPECT_EQ(gBrokerPort, 2000);
    EXPECT_EQ(gBrokerUser, "flag-user");
    // No flag touched it, so the environment's value must survive while its neighbours change.
    EXPECT_EQ(gBrokerPassword, "env-pw");
    EXPECT_EQ(gDeviceTopic, "flag/topic");
    EXPECT_EQ(gClientId, "flag-id");
    EXPECT_EQ(gSerialDevice, "/dev/flag");
    // Zero is a value like any other here and replaces the 5 from the environment; it is not taken
    // for "not given".
    EXPECT_EQ(gRtPriority, 0);
    // A read starts from the defaults and not from the last result, so the priority is 10 again
    // and not the flag's 0.
    r = read({}, {});
    ASSERT_EQ(r.status, -1) << r.err;
    EXPECT_EQ(gRtPriority, 10);
}

TEST_F(SettingsRead, PasswordFile) {
    struct Case {
        const char *name;
        std::string contents;
        std::string expected;
    };
    // Exactly one line end is taken off, LF or CR LF. "pw\n\n" therefore keeps its first LF, and a
    // lone CR at the end stays because no LF follows it. Spaces may be part of a password and are
    // left alone.
    const Case cases[] = {
        {"plain", "pw", "pw"},
        {"line_feed", "pw\n", "pw"},
        {"crlf", "pw\r\n", "pw"},
        {"only_one_stripped", "pw\n\n", "pw\n"},
        {"carriage_return_kept", "pw\r", "pw\r"},
        {"spaces_kept", " pw \n", " pw "},
        {"empty", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = password_file(c.contents);
        // The user name is there because a password without one is refused, which would hide what
        // is tested here.
        Result r = read({{"BOAT_BROKER_USER", "boat"}, {"BOAT_BROKER_PASSWORD_FILE", path}}, {});
        ASSERT_EQ(r.status, -1) << r.err;
        EXPECT_EQ(gBrokerPassword, c.expected);
        // The flag reads the same file the same way.
        r = read({{"BOAT_BROKER_USER", "boat"}}, {"--broker-password-file", path});
        ASSERT_EQ(r.status, -1) << r.err;
        EXPECT_EQ(gBrokerPassword, c.expected);
    }
}

TEST_F(SettingsRead, PasswordFileWinsOverPassword) {
    std::string path = password_file("from-file\n");
    // Both come from the environment here, so the file's precedence is a rule of its own and not
    // the effect of flags being read later.
    Result r = read({{"BOAT_BROKER_USER", "boat"},
                     {"BOAT_BROKER_PASSWORD", "from-env"},
                     {"BOAT_BROKER_PASSWORD_FILE", path}},
                    {});
    ASSERT_EQ(r.status, -1) << r.err;
    EXPECT_EQ(gBrokerPassword, "from-file");
    // Also when the file comes as a flag.
    r = read({{"BOAT_BROKER_USER", "boat"}, {"BOAT_BROKER_PASSWORD", "from-env"}},
             {"--broker-password-file=" + path});
    ASSERT_EQ(r.status, -1) << r.err;
    EXPECT_EQ(gBrokerPassword, "from-file");
}

TEST_F(SettingsRead, BoardPinMapAndMotorsOff) {
    // BOAT_BOARD is not cleared by read(), so each read in this test gives it explicitly.
    // Otherwise the value of the read before would still be in force.
    Result r = read({{"BOAT_BOARD", "linux"}}, {});
    ASSERT_EQ(r.status, -1) << r.err;
    EXPECT_EQ(gBoard, "linux");
    EXPECT_EQ(gPinMap, "/etc/boat-controller/pins.conf");
    EXPECT_FALSE(gMotorsOff);

    r = read({{"BOAT_BOARD", "linux"}, {"BOAT_PIN_MAP", "/env/pins.conf"}},
             {"--board", "sim", "--pin-map=/flag/pins.conf", "--motors-off"});
    ASSERT_EQ(r.status, -1) << r.err;
    EXPECT_EQ(gBoard, "sim");
    EXPECT_EQ(gPinMap, "/flag/pins.conf");
    EXPECT_TRUE(gMotorsOff);

    // The stop hook runs with the service's settings: a bad broker setting or a
    // password file it may not read must not keep it from cutting the motors.
    r = read({{"BOAT_BOARD", "sim"},
              {"BOAT_BROKER_PORT", "0"},
              {"BOAT_BROKER_PASSWORD_FILE", "/nonexistent/password"}},
             {"--motors-off"});
    ASSERT_EQ(r.status, -1) << r.err;
    EXPECT_EQ(gBoard, "sim");
    EXPECT_TRUE(gMotorsOff);
    // Nor a bad broker setting among the hook's flags.
    r = read({{"BOAT_BOARD", "sim"}}, {"--broker-port=0", "--motors-off", "--keepalive", "1"});
    ASSERT_EQ(r.status, -1) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_TRUE(gMotorsOff);
    // The board's own settings still do.
    r = read({{"BOAT_BOARD", "gpio"}}, {"--motors-off"});
    EXPECT_EQ(r.status, 2);
    expect_one_line_naming(r.err, "BOAT_BOARD");
    // "--motors-off" as another flag's value makes no stop hook's run: the
    // controller that then starts has every setting checked and resolved.
    r = read({{"BOAT_BOARD", "sim"}, {"BOAT_BROKER_PORT", "0"}},
             {"--device-topic", "--motors-off"});
    // Port 0 is ignored in a stop hook's run. Its refusal here shows that "--motors-off" was taken
    // as the topic and not as the option.
    EXPECT_EQ(r.status, 2);
    expect_one_line_naming(r.err, "BOAT_BROKER_PORT");
    // The same for --check-board, this time with good settings, so that the read succeeds and the
    // flags can be looked at.
    r = read({{"BOAT_BOARD", "sim"}}, {"--client-id", "--check-board"});
    ASSERT_EQ(r.status, -1) << r.err;
    EXPECT_FALSE(gMotorsOff);
    EXPECT_FALSE(gCheckBoard);
    // Guards the index below. A filled list also shows that the broker settings were resolved, as
    // a normal start needs.
    ASSERT_FALSE(gBrokers.empty());
    EXPECT_EQ(gBrokers[0].host, gBrokerHost);

    r = read({{"BOAT_BOARD", "sim"}}, {"--help"});
    EXPECT_EQ(r.status, 0);
    // The board and pin map settings are not in kSettingNames, so the general help test does not
    // look for them; they are checked here along with the options that only make sense beside
    // them.
    for (const char *name :
         {"BOAT_BOARD", "--board", "BOAT_PIN_MAP", "--pin-map", "--motors-off", "--check-board"}) {
        EXPECT_NE(r.out.find(name), std::string::npos) << name;
    }
    // The tests' own choice, for whatever runs after this in the process.
    setenv("BOAT_BOARD", "sim", 1);
}

// --help, and the rows for the papers, which --help leaves out.
TEST_F(SettingsRead, HelpListsEverySettingAndNoValue) {
    for (const char *option : {"--help", "--print-settings"}) {
        SCOPED_TRACE(option);
        // A user and a password are set so that there is a secret in the environment that could
        // leak into the text.
        Result r =
            read({{"BOAT_BROKER_USER", "boat"}, {"BOAT_BROKER_PASSWORD", "secret-xyz"}}, {option});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        for (const char *name : kSettingNames) {
            EXPECT_NE(r.out.find(name), std::string::npos) << name;
        }
        EXPECT_EQ(r.out.find("secret-xyz"), std::string::npos);
        // The option for the papers is left out of the help, and does not name itself in its own
        // output either.
        EXPECT_EQ(r.out.find("--print-settings"), std::string::npos);
    }
}

// Every setting as it stands after a read, to compare two reads.
std::string settings_state() {
    // Joins the settings into one string, so that two reads can be compared with a single check
    // and a failure shows both states side by side. A setting left out of the lists below goes
    // uncompared, so a new one has to be added here.
    std::string state;
    // The resolved list of brokers, besides the host text it came from: two reads could agree on
    // the text and still differ in what is connected to.
    for (const BrokerAddress &broker : gBrokers) {
        state += broker_Text(broker) + ",";
    }
    // Pointers, so that the list does not copy each string.
    for (const std::string *text :
         {&gBrokerHost, &gReportTopic, &gStatusTopic, &gPositionTopic, &gBrokerUser,
          &gBrokerPassword, &gDeviceTopic, &gClientId, &gBrokerCaFile, &gBrokerCaDir,
          &gBrokerCertFile, &gBrokerKeyFile, &gBrokerKeyPassword, &gSerialDevice, &gBoard, &gPinMap,
          &gGpsdHost, &gGpsdPort}) {
        state += " " + *text;
    }
    // The flags and the clock choice are cast to int, because a braced list needs one type for its
    // elements.
    for (int number : {gBrokerPort, gKeepalive, static_cast<int>(gBrokerTls), gRtPriority,
                       static_cast<int>(gGnssFromGpsd), gCommandMaxAgeMs,
                       static_cast<int>(gCommandClock), gCommandPaths}) {
        state += " " + std::to_string(number);
    }
    return state;
}

// The defaults as the papers write them (the defaults file's lines, the
// guide), from the rows through --print-settings: each one given changes
// nothing, so a line of the defaults file uncommented as it stands is the
// default indeed.
TEST_F(SettingsRead, DefaultsAsThePapersWriteThemAreTheDefaults) {
    Result rows = read({}, {"--print-settings"});
    ASSERT_EQ(rows.status, 0) << rows.err;
    Env defaults = printed_defaults(rows.out);
    // Without this an output that could not be parsed would give an empty list, and the comparison
    // below would hold without having tested anything.
    ASSERT_GT(defaults.size(), 10U) << rows.out;
    // The board among them, which the tests set to sim for the whole process.
    Env saved = saved_env(defaults);
    for (const EnvVar &e : defaults) {
        unsetenv(e.name.c_str());
    }
    // The state with nothing given, the mark to measure against.
    Result r = read({}, {});
    EXPECT_EQ(r.status, -1) << r.err;
    const std::string untouched = settings_state();
    // Now each default is given outright. That could differ from not giving it, since a given
    // topic or port can change what is derived from it, as the client identifier and TLS tests
    // show.
    r = read(defaults, {});
    EXPECT_EQ(r.status, -1) << r.err;
    EXPECT_EQ(settings_state(), untouched);
    restore_env(saved);
}

// ---- Bad settings: every one, in the process --------------------------------------

// In a case, @DIR@ stands for a folder of the test's own, which holds "secret"
// (a password file of "secret-xyz") and "unreadable" (the same, mode 000).
struct BadCase {
    const char *label;
    // Each entry needs a value, which the test dereferences to replace @DIR@ in it.
    Env env;
    std::vector<std::string> args;
    std::string message; // all of standard error
    // Last and with a default, so that only the row about an unreadable file has to mention it.
    bool needs_non_root = false;
};

// Starts with the quote that closes the value, so a row adds it to "BOAT_BROKER_PORT: '0" to get
// the whole message. These strings have to stand above kBadCases, which is built from them when
// the program starts, in the order of definition.
const std::string kPortRange = "' is not a port number from 1 to 65535\n";
// The message names --broker-password whichever password flag was used, --password=secret-xyz
// included. Quoting the argument as typed would print the password.
const std::string kNoPasswordFlag = "--broker-password: the password is never taken from the "
                                    "command line; use BOAT_BROKER_PASSWORD_FILE or "
                                    "BOAT_BROKER_PASSWORD\n";
const std::string kGnssRange =
    "' is neither serial nor gpsd[:HOST[:PORT]] with a port from 1 to 65535\n";

// A flag's error names the environment variable, so both sources share one message. Topic clashes
// are found among the resolved topics: with the device topic "fleet/7" the status topic becomes
// "fleet/7/status", and a motors topic of that name is refused though no status topic was given. A
// clash is reported under one fixed setting of the pair, so a report topic equal to the status
// topic is blamed on BOAT_STATUS_TOPIC. In a list of brokers the message counts entries from 1.
const BadCase kBadCases[] = {
    {"port_zero", {{"BOAT_BROKER_PORT", "0"}}, {}, "BOAT_BROKER_PORT: '0" + kPortRange},
    {"port_too_big", {{"BOAT_BROKER_PORT", "65536"}}, {}, "BOAT_BROKER_PORT: '65536" + kPortRange},
    {"port_negative", {{"BOAT_BROKER_PORT", "-1883"}}, {}, "BOAT_BROKER_PORT: '-1883" + kPortRange},
    {"port_word", {{"BOAT_BROKER_PORT", "abc"}}, {}, "BOAT_BROKER_PORT: 'abc" + kPortRange},
    {"port_name", {{"BOAT_BROKER_PORT", "mqtt"}}, {}, "BOAT_BROKER_PORT: 'mqtt" + kPortRange},
    {"port_empty", {{"BOAT_BROKER_PORT", ""}}, {}, "BOAT_BROKER_PORT: '" + kPortRange},
    {"port_suffix", {{"BOAT_BROKER_PORT", "1883x"}}, {}, "BOAT_BROKER_PORT: '1883x" + kPortRange},
    {"port_flag", {}, {"--broker-port", "0"}, "BOAT_BROKER_PORT: '0" + kPortRange},
    {"port_flag_above_range",
     {},
     {"--broker-port", "70000"},
     "BOAT_BROKER_PORT: '70000" + kPortRange},
    {"port_flag_after_good_env",
     {{"BOAT_BROKER_PORT", "1883"}},
     {"--broker-port=abc"},
     "BOAT_BROKER_PORT: 'abc" + kPortRange},
    {"password_file_missing",
     {{"BOAT_BROKER_USER", "boat"}, {"BOAT_BROKER_PASSWORD_FILE", "/nonexistent/pw"}},
     {},
     "BOAT_BROKER_PASSWORD_FILE: cannot read /nonexistent/pw: No such file or directory\n"},
    {"password_file_directory",
     {{"BOAT_BROKER_USER", "boat"}, {"BOAT_BROKER_PASSWORD_FILE", "@DIR@"}},
     {},
     "BOAT_BROKER_PASSWORD_FILE: cannot read @DIR@: Is a directory\n"},
    {"password_file_unreadable",
     {{"BOAT_BROKER_USER", "boat"}, {"BOAT_BROKER_PASSWORD_FILE", "@DIR@/unreadable"}},
     {},
     "BOAT_BROKER_PASSWORD_FILE: cannot read @DIR@/unreadable: Permission denied\n",
     true},
    {"password_file_flag_missing",
     {{"BOAT_BROKER_USER", "boat"}},
     {"--broker-password-file", "/nonexistent/pw"},
     "BOAT_BROKER_PASSWORD_FILE: cannot read /nonexistent/pw: No such file or directory\n"},
    {"password_without_user",
     {{"BOAT_BROKER_PASSWORD", "secret-xyz"}},
     {},
     "BOAT_BROKER_PASSWORD: a password needs a user name (BOAT_BROKER_USER)\n"},
    {"password_file_without_user",
     {{"BOAT_BROKER_PASSWORD_FILE", "@DIR@/secret"}},
     {},
     "BOAT_BROKER_PASSWORD: a password needs a user name (BOAT_BROKER_USER)\n"},
    {"password_flag",
     {{"BOAT_BROKER_USER", "boat"}},
     {"--broker-password", "secret-xyz"},
     kNoPasswordFlag},
    {"password_flag_joined",
     {{"BOAT_BROKER_USER", "boat"}},
     {"--broker-password=secret-xyz"},
     kNoPasswordFlag},
    // Not flags of the controller, but a password all the same: never echoed back.
    {"key_password_flag", {}, {"--broker-key-password=secret-xyz"}, kNoPasswordFlag},
    {"password_flag_of_no_setting", {}, {"--password=secret-xyz"}, kNoPasswordFlag},
    {"bad_topic",
     {{"BOAT_DEVICE_TOPIC", "fleet/#"}},
     {},
     "BOAT_DEVICE_TOPIC: 'fleet/#' is not a topic one can publish to\n"},
    // Every message on the device topic is taken for a command.
    {"status_topic_is_device_topic",
     {{"BOAT_STATUS_TOPIC", "marvoskelta/02"}},
     {},
     "BOAT_STATUS_TOPIC: 'marvoskelta/02' is the device topic\n"},
    {"position_topic_is_device_topic",
     {{"BOAT_DEVICE_TOPIC", "fleet/7"}},
     {"--position-topic", "fleet/7"},
     "BOAT_POSITION_TOPIC: 'fleet/7' is the device topic\n"},
    {"position_topic_is_status_topic",
     {{"BOAT_STATUS_TOPIC", "fleet/7/x"}, {"BOAT_POSITION_TOPIC", "fleet/7/x"}},
     {},
     "BOAT_POSITION_TOPIC: 'fleet/7/x' is the status topic as well\n"},
    {"motors_topic_is_device_topic",
     {{"BOAT_MOTORS_TOPIC", "marvoskelta/02"}},
     {},
     "BOAT_MOTORS_TOPIC: 'marvoskelta/02' is the device topic\n"},
    {"motors_topic_is_status_topic",
     {{"BOAT_DEVICE_TOPIC", "fleet/7"}},
     {"--motors-topic=fleet/7/status"},
     "BOAT_MOTORS_TOPIC: 'fleet/7/status' is the status topic as well\n"},
    {"motors_topic_is_position_topic",
     {{"BOAT_POSITION_TOPIC", "fleet/7/x"}, {"BOAT_MOTORS_TOPIC", "fleet/7/x"}},
     {},
     "BOAT_MOTORS_TOPIC: 'fleet/7/x' is the position topic as well\n"},
    {"motors_topic_is_report_topic",
     {{"BOAT_REPORT_TOPIC", "marvoskelta/02/motors"}},
     {},
     "BOAT_MOTORS_TOPIC: 'marvoskelta/02/motors' is the report topic\n"},
    {"start_held_flag", {}, {"--start-held", "2"}, "BOAT_START_HELD: '2' is neither 0 nor 1\n"},
    // Reports there would mix with what watchers keep on those topics.
    {"report_topic_is_status_topic",
     {{"BOAT_REPORT_TOPIC", "marvoskelta/02/status"}},
     {},
     "BOAT_STATUS_TOPIC: 'marvoskelta/02/status' is the report topic\n"},
    {"report_topic_is_position_topic",
     {{"BOAT_DEVICE_TOPIC", "fleet/7"}},
     {"--report-topic", "fleet/7/position"},
     "BOAT_POSITION_TOPIC: 'fleet/7/position' is the report topic\n"},
    {"keepalive_too_short",
     {{"BOAT_KEEPALIVE", "2"}},
     {},
     "BOAT_KEEPALIVE: '2' is not a number of seconds from 5 to 65535\n"},
    {"broker_list_bad_port",
     {},
     {"--broker-host=a:1883,b:x"},
     "BOAT_BROKER_HOST: entry 2 'b:x': 'x' is not a port number from 1 to 65535\n"},
    {"status_topic_wildcard",
     {},
     {"--status-topic=fleet/#"},
     "BOAT_STATUS_TOPIC: 'fleet/#' is not a topic one can publish to\n"},
    {"ca_file_missing",
     {{"BOAT_BROKER_CA_FILE", "/nonexistent/ca.crt"}},
     {},
     "BOAT_BROKER_CA_FILE: cannot read '/nonexistent/ca.crt': No such file or directory\n"},
    {"certificate_without_key",
     {{"BOAT_BROKER_CA_DIR", "/etc"}, {"BOAT_BROKER_CERT_FILE", "@DIR@/secret"}},
     {},
     "BOAT_BROKER_CERT_FILE: a certificate needs its key (BOAT_BROKER_KEY_FILE)\n"},
    {"key_without_certificate",
     {{"BOAT_BROKER_CA_DIR", "/etc"}, {"BOAT_BROKER_KEY_FILE", "@DIR@/secret"}},
     {},
     "BOAT_BROKER_KEY_FILE: a key needs its certificate (BOAT_BROKER_CERT_FILE)\n"},
    {"key_password_without_key",
     {{"BOAT_BROKER_CA_DIR", "/etc"}, {"BOAT_BROKER_KEY_PASSWORD_FILE", "@DIR@/secret"}},
     {},
     "BOAT_BROKER_KEY_PASSWORD_FILE: a key password needs a key (BOAT_BROKER_KEY_FILE)\n"},
    {"key_password_flag_missing",
     {},
     {"--broker-key-password-file", "/nonexistent/pw"},
     "BOAT_BROKER_KEY_PASSWORD_FILE: cannot read /nonexistent/pw: No such file or directory\n"},
    {"gnss_source_unknown",
     {{"BOAT_GNSS_SOURCE", "gps"}},
     {},
     "BOAT_GNSS_SOURCE: 'gps" + kGnssRange},
    {"gnss_source_bad_port",
     {},
     {"--gnss-source=gpsd:host:65536"},
     "BOAT_GNSS_SOURCE: 'gpsd:host:65536" + kGnssRange},
    {"unknown_flag", {}, {"--broker"}, "--broker: unknown option (see --help)\n"},
    {"flag_without_value", {}, {"--broker-host"}, "--broker-host: needs a value (see --help)\n"},
};

// Prints the label alone, as for SetCase.
void PrintTo(const BadCase &c, std::ostream *out) {
    *out << c.label;
}

// text with @DIR@ replaced by dir.
std::string in_dir(std::string text, const std::string &dir) {
    // Each search begins after the text just put in, so the loop ends even if dir itself contained
    // the marker. With dir "/tmp/t", "@DIR@/secret" becomes "/tmp/t/secret" and the search goes on
    // from 6.
    for (size_t at = text.find("@DIR@"); at != std::string::npos; at = text.find("@DIR@", at)) {
        // 5 is the length of "@DIR@".
        text.replace(at, 5, dir);
        at += dir.size();
    }
    return text;
}

// SettingsRead is already a test class, so only the parameter interface is added. TestWithParam
// would bring in testing::Test a second time.
class SettingsRefused : public SettingsRead, public testing::WithParamInterface<BadCase> {};

// A bad setting stops the program with a one-line message naming it and exit
// status 2; the password never shows in it.
TEST_P(SettingsRefused, StopsWithStatusTwoAndOneLine) {
    const BadCase &c = GetParam();
    // Root passes over the file's mode, so the read would succeed and the expected "Permission
    // denied" never come.
    if (c.needs_non_root && geteuid() == 0) {
        GTEST_SKIP() << "root reads any file";
    }
    ASSERT_TRUE(write_text_file(dir_.file("secret"), "secret-xyz\n"));
    ASSERT_TRUE(write_text_file(dir_.file("unreadable"), "secret-xyz\n"));
    // Done after writing, since a file of mode 000 could not be opened to be written.
    ASSERT_EQ(chmod(dir_.file("unreadable").c_str(), 0), 0);
    Env env;
    for (const EnvVar &e : c.env) {
        // The folder's path is known only at run time, so the marker is replaced here, and
        // likewise in the arguments and the expected message.
        env.push_back({e.name, in_dir(*e.value, dir_.path())});
    }
    std::vector<std::string> args;
    for (const std::string &a : c.args) {
        args.push_back(in_dir(a, dir_.path()));
    }
    Result r = read(env, args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // The whole of standard error must match, which also rules out a second message.
    EXPECT_EQ(r.err, in_dir(c.message, dir_.path()));
    // Checked apart from the message above, so that the secret is caught even if a row's expected
    // text were changed to contain it.
    EXPECT_EQ(r.err.find("secret-xyz"), std::string::npos) << r.err;
}

// The labels make names such as Settings/SettingsRefused.StopsWithStatusTwoAndOneLine/port_zero,
// under the same naming rules as the table of single values.
INSTANTIATE_TEST_SUITE_P(Settings, SettingsRefused, testing::ValuesIn(kBadCases),
                         [](const auto &info) { return std::string(info.param.label); });

// ---- The executable -----------------------------------------------------------

// A bad value from the environment and one from a flag, as the program meets
// them: the message alone on standard error, exit status 2, and nothing
// started, neither the board (no trace) nor the broker link (nothing printed).
TEST(SettingsProgram, BadPortStartsNothing) {
    struct Case {
        const char *label;
        Env env;
        std::vector<std::string> args;
        const char *message;
    };
    // One value just above the range and one well above it, through the two ways a setting can
    // reach the program.
    const Case cases[] = {
        {"environment",
         {{"BOAT_BROKER_PORT", "65536"}},
         {},
         "BOAT_BROKER_PORT: '65536' is not a port number from 1 to 65535\n"},
        {"flag",
         {},
         {"--broker-port", "70000"},
         "BOAT_BROKER_PORT: '70000' is not a port number from 1 to 65535\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        std::string trace = dir.file("trace");
        Env env = c.env;
        // The simulated board writes its trace to this file, so the file's absence at the end
        // shows that the board was not set up.
        env.push_back({"BOAT_SIM_TRACE", trace});
        // A path in the test's own folder, so that no real serial port of the machine is opened.
        env.push_back({"BOAT_SERIAL_DEVICE", dir.file("tty")});
        Process p;
        // Nothing listens on port 1: a connection tried would say so.
        ASSERT_TRUE(p.start({.program = kControllerPath,
                             .args = c.args,
                             .env = make_env(1, env),
                             .mode = ProcessOptions::Mode::pipes}))
            << p.error();
        // The exit is awaited first, so that the output is complete and a trace file could no
        // longer appear after the check below.
        EXPECT_EQ(p.wait_exit(), ExitStatus::exited(2));
        EXPECT_EQ(p.error_output(), c.message);
        EXPECT_EQ(p.output(), "");
        struct stat st;
        // stat fails when the file does not exist, which is the good outcome here.
        EXPECT_NE(stat(trace.c_str(), &st), 0) << "the board was set up";
    }
}

TEST(SettingsProgram, PasswordIsNeverPrinted) {
    // The second half needs a real broker to log in to, so the test is skipped where none is
    // installed.
    if (!broker_available()) {
        GTEST_SKIP() << "no mosquitto broker";
    }
    const std::string secret = "secret-xyz";
    Broker broker;
    ASSERT_TRUE(broker.start({.user = "boat", .password = secret})) << broker.error();
    TempDir dir;
    // Shared by both runs below, so the help is printed with the password present in the
    // environment as well.
    Env env = make_env(broker.port(), {{"BOAT_BROKER_USER", "boat"},
                                       {"BOAT_BROKER_PASSWORD", secret},
                                       {"BOAT_SIM_TRACE", dir.file("trace")},
                                       {"BOAT_SERIAL_DEVICE", dir.file("tty")}});

    Process help;
    ASSERT_TRUE(help.start({.program = kControllerPath,
                            .args = {"--help"},
                            .env = env,
                            .mode = ProcessOptions::Mode::pipes}))
        << help.error();
    // Help ends the program by itself with status 0, even with complete settings that it could
    // have started with.
    EXPECT_EQ(help.wait_exit(), ExitStatus::exited(0));
    for (const char *name : kSettingNames) {
        EXPECT_NE(help.output().find(name), std::string::npos) << name;
    }
    EXPECT_EQ(help.output().find(secret), std::string::npos);
    // Standard error is searched too, as a secret there would reach the same console or log.
    EXPECT_EQ(help.error_output().find(secret), std::string::npos);

    // The password reaches the broker (it lets the controller in) but not the console.
    Process controller;
    ASSERT_TRUE(controller.start({.program = kControllerPath, .args = {}, .env = env}))
        << controller.error();
    // Waiting for the connection makes the check at the end worth something: by then the
    // controller has really used the password.
    EXPECT_TRUE(controller.wait_output("Connected to broker")) << controller.output();
    EXPECT_TRUE(controller.wait_output("INIT OK!!")) << controller.output();
    // Looked at only after both waits, so the search covers what was printed while connecting and
    // starting up.
    EXPECT_EQ(controller.output().find(secret), std::string::npos) << controller.output();
}

} // namespace
