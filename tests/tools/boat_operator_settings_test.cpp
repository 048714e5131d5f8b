// boat-operator's settings and command line, read in this process: each
// command with its arguments and options, every way of getting them wrong,
// and which of several bad settings is named.
#include "operator_settings.h"

#include "broker_settings.h"
#include "support/support.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The environment variables that read clears before every run. A variable the settings code reads
// but this list lacks would leak in from the shell that started the tests and change their
// results. BOAT_CLIENT_ID is listed too, since some cases set it to show that the operator goes by
// BOAT_OPERATOR_CLIENT_ID instead.
const char *const kNames[] = {
    "BOAT_BROKER_HOST",
    "BOAT_BROKER_PORT",
    "BOAT_BROKER_USER",
    "BOAT_BROKER_PASSWORD",
    "BOAT_BROKER_PASSWORD_FILE",
    "BOAT_BROKER_CA_FILE",
    "BOAT_BROKER_CA_DIR",
    "BOAT_BROKER_CERT_FILE",
    "BOAT_BROKER_KEY_FILE",
    "BOAT_BROKER_KEY_PASSWORD_FILE",
    "BOAT_DEVICE_TOPIC",
    "BOAT_REPORT_TOPIC",
    "BOAT_KEEPALIVE",
    "BOAT_OPERATOR_CLIENT_ID",
    "BOAT_CLIENT_ID",
    "BOAT_COMMAND_PATHS",
};

// Every setting of the operator's unset for the test, and put back afterwards.
struct OperatorRead : testing::Test {
    // One entry for each name in kNames, with no value where the variable was unset. Unset and
    // empty are kept apart because they mean different things: an empty BOAT_OPERATOR_CLIENT_ID is
    // refused, an unset one gives the default.
    Env saved;

    void SetUp() override {
        for (const char *name : kNames) {
            const char *v = getenv(name);
            // The text is copied into a string at once, because the pointer from getenv may not
            // outlive the setenv and unsetenv calls that read makes.
            saved.push_back({name, v != nullptr ? std::optional<std::string>(v) : std::nullopt});
        }
    }
    // Runs even when an ASSERT has ended the test early, so a failing case can't pass its
    // variables on to the next test.
    void TearDown() override {
        for (const EnvVar &e : saved) {
            if (e.value) {
                setenv(e.name.c_str(), e.value->c_str(), 1);
            } else {
                unsetenv(e.name.c_str());
            }
        }
        // The settings read also land in globals such as gClientId, gCommandPaths and gBrokers,
        // which putting the environment back doesn't touch.
        broker_Defaults();
    }

    // Runs operator_Read as if the program had been started with exactly this environment and
    // these arguments. Returns its status: -1 to go on with the command, 0 after --help or
    // --version, 2 for a bad setting or command line. What it wrote goes into printed.
    int read(const Env &env, std::vector<std::string> args, OperatorOptions &opts,
             Console &printed) {
        for (const char *name : kNames) {
            unsetenv(name);
        }
        for (const EnvVar &e : env) {
            // Every entry passed in must hold a value, as it is dereferenced unchecked. To leave a
            // variable unset, leave it out of env.
            setenv(e.name.c_str(), e.value->c_str(), 1);
        }
        // The program name goes in before any pointer is taken, since inserting moves the strings
        // and can reallocate the vector. args is a copy, so the caller's table stays as it was.
        args.insert(args.begin(), "boat-operator");
        std::vector<char *> argv;
        for (std::string &a : args) {
            argv.push_back(a.data());
        }
        // Ends the array with a null pointer, as main's argv does. The count passed below is
        // args.size(), which leaves this entry out.
        argv.push_back(nullptr);
        // Starts from fresh options, because a test may pass the same object to several reads and
        // must not see values left by the last one.
        opts = OperatorOptions{};
        int status = 0;
        printed = printed_both(
            [&] { status = operator_Read(static_cast<int>(args.size()), argv.data(), opts); });
        return status;
    }
};

// Names the failing row in a trace. The quotes keep an empty argument visible, and no arguments at
// all give an empty text.
std::string shown(const std::vector<std::string> &args) {
    std::string text;
    for (const std::string &a : args) {
        text += "'" + a + "' ";
    }
    return text;
}

// What a command line comes to, field by field.
struct Want {
    // The one field without a default, so each row names its command. The other defaults are what
    // the operator should come to when an option is not given, such as 1 second of driving and 5
    // seconds of waiting for a report, both in nanoseconds.
    Command command;
    int left = 0, right = 0;
    int64_t driveNs = 1000000000;
    int pin = 0, pinLevel = 0;
    bool wait = true;
    int64_t reportTimeoutNs = 5000000000;
    bool raw = false;
    // 0 stands for no --count given. It can't be mistaken for a request, as --count 0 is refused.
    long count = 0;
    bool verbose = false;
};

TEST_F(OperatorRead, EachCommandWithItsArgumentsAndOptions) {
    // A row writes only the fields that differ from the defaults in Want, in the order they are
    // declared there. For example, --for 0.25 must give 250000000 ns and leave the rest alone.
    struct {
        std::vector<std::string> args;
        Want want;
    } const cases[] = {
        {{"drive", "10", "-20"}, {.command = kDrive, .left = 10, .right = -20}},
        {{"drive", "-111", "111", "--for", "0.25"},
         {.command = kDrive, .left = -111, .right = 111, .driveNs = 250000000}},
        // Options before the command, and "--" before words that look like options.
        {{"--for=2", "-v", "drive", "0", "0"},
         {.command = kDrive, .driveNs = 2000000000, .verbose = true}},
        {{"--", "drive", "-5", "5"}, {.command = kDrive, .left = -5, .right = 5}},
        {{"pin", "7", "1"}, {.command = kPin, .pin = 7, .pinLevel = 1}},
        {{"pin", "0", "0", "--verbose"}, {.command = kPin, .verbose = true}},
        {{"report"}, {.command = kReport}},
        {{"report", "--no-wait", "--raw"}, {.command = kReport, .wait = false, .raw = true}},
        {{"report", "--timeout=1.5"}, {.command = kReport, .reportTimeoutNs = 1500000000}},
        {{"watch", "--count", "3", "--raw"}, {.command = kWatch, .raw = true, .count = 3}},
        {{"watch"}, {.command = kWatch}},
        {{"silence"}, {.command = kSilence}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(shown(c.args));
        OperatorOptions opts;
        Console printed;
        // An ASSERT, because the fields mean nothing once the command line is refused. It ends the
        // whole test, so later rows are not tried.
        ASSERT_EQ(read({}, c.args, opts, printed), -1) << printed.err;
        EXPECT_EQ(printed.out + printed.err, "");
        EXPECT_EQ(opts.command, c.want.command);
        EXPECT_EQ(opts.left, c.want.left);
        EXPECT_EQ(opts.right, c.want.right);
        EXPECT_EQ(opts.driveNs, c.want.driveNs);
        EXPECT_EQ(opts.pin, c.want.pin);
        EXPECT_EQ(opts.pinLevel, c.want.pinLevel);
        EXPECT_EQ(opts.wait, c.want.wait);
        EXPECT_EQ(opts.reportTimeoutNs, c.want.reportTimeoutNs);
        EXPECT_EQ(opts.raw, c.want.raw);
        EXPECT_EQ(opts.count, c.want.count);
        EXPECT_EQ(opts.verbose, c.want.verbose);
        // No row sets an identifier, so the default holds. getpid matches it because operator_Read
        // runs in this same process.
        EXPECT_EQ(gClientId, "operator-" + std::to_string(getpid()));
    }
}

// Each bad command line stops the operator with 2 and its one line, before any connect.
TEST_F(OperatorRead, BadUsageSaysWhatIsWrong) {
    // Ends the complaints about usage. Those about a setting's value end without it, even when the
    // value came from a flag.
    const std::string help = " (see --help)\n";
    const std::string noPassword =
        "boat-operator: the password is never taken from the command line; use "
        "BOAT_BROKER_PASSWORD_FILE or BOAT_BROKER_PASSWORD\n";
    // Limits are tried one step outside: 112 and -112 fail where the test above accepts 111 and
    // -111. Words such as -112 and -.5 must get as far as the number check instead of being called
    // unknown options. Flags are judged as they come, so a bad --for ahead of a bad --broker-port
    // is the one named.
    struct {
        std::vector<std::string> args;
        std::string err;
    } const cases[] = {
        {{}, "boat-operator: no command given" + help},
        {{"frob"}, "boat-operator: unknown command 'frob'" + help},
        {{"drive", "112", "0"},
         "boat-operator: drive: LEFT must be a whole number from -111 to 111, got '112'" + help},
        {{"drive", "0", "-112"},
         "boat-operator: drive: RIGHT must be a whole number from -111 to 111, got '-112'" + help},
        {{"drive", "1.5", "0"},
         "boat-operator: drive: LEFT must be a whole number from -111 to 111, got '1.5'" + help},
        {{"drive", "-.5", "0"},
         "boat-operator: drive: LEFT must be a whole number from -111 to 111, got '-.5'" + help},
        {{"drive", "10"}, "boat-operator: drive takes 2 arguments, got 1" + help},
        {{"silence", "now"}, "boat-operator: silence takes 0 arguments, got 1" + help},
        {{"drive", "1", "1", "--for", "0"},
         "boat-operator: --for: '0' is not a number of seconds above 0" + help},
        {{"drive", "1", "1", "--for=x"},
         "boat-operator: --for: 'x' is not a number of seconds above 0" + help},
        {{"drive", "1", "1", "--for"}, "boat-operator: --for needs a value" + help},
        {{"pin", "3", "2"}, "boat-operator: pin: the level must be 0 or 1, got '2'" + help},
        {{"pin", "-1", "1"},
         "boat-operator: pin: PIN must be a pin number from 0 up, got '-1'" + help},
        {{"pin", "3", "1", "--for", "2"}, "boat-operator: --for does not apply to pin" + help},
        {{"report", "--count", "3"}, "boat-operator: --count does not apply to report" + help},
        {{"report", "--timeout", "0"},
         "boat-operator: --timeout: '0' is not a number of seconds above 0" + help},
        {{"watch", "--count", "0"},
         "boat-operator: --count: '0' is not a whole number above 0" + help},
        {{"watch", "--no-wait"}, "boat-operator: --no-wait does not apply to watch" + help},
        // Only whole names, and a value only where one is taken.
        {{"silence", "--nope"}, "boat-operator: unknown option --nope" + help},
        {{"silence", "--ver"}, "boat-operator: unknown option --ver" + help},
        {{"silence", "--raw=1"}, "boat-operator: unknown option --raw=1" + help},
        {{"-vh", "silence"}, "boat-operator: unknown option -vh" + help},
        {{"silence", "--broker-host"}, "boat-operator: --broker-host needs a value" + help},
        // A password never, whatever flag carries it.
        {{"silence", "--broker-password=s3cret"}, noPassword},
        {{"silence", "--broker-key-password", "s3cret"}, noPassword},
        // The settings are read before the command is looked at, in the order given.
        {{"frob", "--broker-port=0"},
         "boat-operator: BOAT_BROKER_PORT: '0' is not a port number from 1 to 65535\n"},
        {{"silence", "--keepalive=1", "--broker-port=0"},
         "boat-operator: BOAT_KEEPALIVE: '1' is not a number of seconds from 5 to 65535\n"},
        {{"drive", "1", "1", "--for", "x", "--broker-port=0"},
         "boat-operator: --for: 'x' is not a number of seconds above 0" + help},
        {{"silence", "--client-id="},
         "boat-operator: BOAT_OPERATOR_CLIENT_ID: the client identifier must be 1 to 65535 bytes "
         "of UTF-8\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(shown(c.args));
        OperatorOptions opts;
        Console printed;
        EXPECT_EQ(read({}, c.args, opts, printed), 2);
        EXPECT_EQ(printed.out, "");
        // Compares the whole text, so a second complaint after the first would fail too.
        EXPECT_EQ(printed.err, c.err);
    }
}

// The first bad setting read is the one named: the environment before the
// flags, the broker's password file before the rest of the environment, then
// the rows in their order.
TEST_F(OperatorRead, SeveralBadSettingsNameTheFirstRead) {
    const std::string kPortZero =
        "boat-operator: BOAT_BROKER_PORT: '0' is not a port number from 1 to 65535\n";
    // The order within env is only the order of setting, not of reading: in the first row the port
    // is set first, yet the password file is named. The rows with missing files need /nonexistent
    // to be absent and the system's error text to be in English.
    struct {
        Env env;
        std::vector<std::string> args;
        std::string err;
    } const cases[] = {
        {{{"BOAT_BROKER_PORT", "0"}, {"BOAT_BROKER_PASSWORD_FILE", "/nonexistent/pw"}},
         {"silence"},
         "boat-operator: BOAT_BROKER_PASSWORD_FILE: cannot read /nonexistent/pw: No such file or "
         "directory\n"},
        {{{"BOAT_BROKER_PORT", "0"}, {"BOAT_KEEPALIVE", "1"}}, {"silence"}, kPortZero},
        {{{"BOAT_COMMAND_PATHS", "3"}, {"BOAT_OPERATOR_CLIENT_ID", ""}},
         {"silence"},
         "boat-operator: BOAT_OPERATOR_CLIENT_ID: the client identifier must be 1 to 65535 bytes "
         "of UTF-8\n"},
        {{{"BOAT_KEEPALIVE", "1"}, {"BOAT_BROKER_CA_FILE", "/nonexistent/ca"}},
         {"silence"},
         "boat-operator: BOAT_BROKER_CA_FILE: cannot read '/nonexistent/ca': No such file or "
         "directory\n"},
        {{{"BOAT_BROKER_PORT", "0"}}, {"silence", "--keepalive=1"}, kPortZero},
        // Set only where the controller reads it: the operator's own is another.
        {{{"BOAT_CLIENT_ID", ""}, {"BOAT_BROKER_PORT", "0"}}, {"silence"}, kPortZero},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        OperatorOptions opts;
        Console printed;
        EXPECT_EQ(read(c.env, c.args, opts, printed), 2);
        EXPECT_EQ(printed.out, "");
        EXPECT_EQ(printed.err, c.err);
    }
}

// The reads share one process and follow each other without a reset between them, so this also
// checks that nothing carries over from one to the next.
TEST_F(OperatorRead, SettingsHelpAndVersion) {
    OperatorOptions opts;
    Console printed;
    ASSERT_EQ(read({{"BOAT_OPERATOR_CLIENT_ID", "env-id"}, {"BOAT_CLIENT_ID", "controller"}},
                   {"--command-paths", "2", "--broker-host=a:1,b", "silence"}, opts, printed),
              -1)
        << printed.err;
    EXPECT_EQ(gClientId, "env-id");
    EXPECT_EQ(gCommandPaths, 2);
    // An ASSERT, since the next line indexes the second broker. The value a:1,b must split into
    // two, and b, given without a port, gets 1883.
    ASSERT_EQ(gBrokers.size(), 2u);
    EXPECT_EQ(broker_Text(gBrokers[1]), "b:1883");
    ASSERT_EQ(read({}, {"--client-id", "flag-id", "silence"}, opts, printed), -1) << printed.err;
    EXPECT_EQ(gClientId, "flag-id");
    // Back to 1 although the read before set 2, so each read starts from the defaults again.
    EXPECT_EQ(gCommandPaths, 1);

    // --help and --version wherever they come, even behind a bad command;
    // the password in the environment shows nowhere.
    ASSERT_EQ(read({{"BOAT_BROKER_USER", "u"}, {"BOAT_BROKER_PASSWORD", "s3cret"}},
                   {"frob", "--help"}, opts, printed),
              0);
    EXPECT_EQ(printed.err, "");
    // rfind with position 0 looks only at the start of the text, so a result of 0 means it begins
    // with this line.
    EXPECT_EQ(printed.out.rfind("Usage: boat-operator [OPTION]... COMMAND [ARG]...\n", 0), 0u);
    EXPECT_NE(printed.out.find("  --client-id ID, BOAT_OPERATOR_CLIENT_ID     client "
                               "identifier (default operator-PID)\n"),
              std::string::npos)
        << printed.out;
    // Together with the empty error output checked above, this covers both streams.
    EXPECT_EQ(printed.out.find("s3cret"), std::string::npos);
    ASSERT_EQ(read({}, {"silence", "-h"}, opts, printed), 0);
    EXPECT_EQ(printed.out.rfind("Usage: boat-operator", 0), 0u);
    ASSERT_EQ(read({}, {"--version", "--nope"}, opts, printed), 0);
    EXPECT_EQ(printed.out.rfind("boat-operator ", 0), 0u);
    // The first newline is also the last character, so exactly one line was printed. Empty output
    // would pass this check, as npos equals 0 - 1 in size_t, but fails the one before it.
    EXPECT_EQ(printed.out.find('\n'), printed.out.size() - 1);
    EXPECT_EQ(printed.err, "");
}

} // namespace
