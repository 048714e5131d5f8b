// A program's settings as a table: the argument loop every program runs over
// its rows and its own options and words, each program's messages in its own
// words, and the order in which the environment is read.
#include "settings_table.h"
#include "support/support.h"

#include <cJSON.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

// The rows of a program of the test's own.
std::string gHost;
std::string gPort;
std::string gName;

bool store_host(const std::string &name, const std::string &value, std::string &error) {
    if (value.empty()) {
        error = name + ": empty";
        return false;
    }
    gHost = value;
    return true;
}

bool store_port(const std::string &name, const std::string &value, std::string &error) {
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
        error = name + ": '" + value + "' is no number";
        return false;
    }
    gPort = value;
    return true;
}

bool store_name(const std::string &name, const std::string &value, std::string &error) {
    if (value == "bad") {
        error = name + ": bad";
        return false;
    }
    gName = value;
    return true;
}

const SettingRow kRows[] = {
    {"T_HOST", "--host", "HOST", "the host", store_host, "localhost"},
    {.env = "T_PORT",
     .flag = "--port",
     .meta = "PORT",
     .help = "the port (default this build's)",
     .store = store_port,
     .packaged_help = "the port (default the package's)"},
    {.env = "T_NAME",
     .flag = nullptr,
     .meta = "NAME",
     .help = "environment only",
     .store = store_name,
     .secret = true},
};

void print_help() {
    printf("help\n");
}

// What the program's own options were given, in order.
using Taken = std::vector<std::pair<std::string, std::string>>;

const ProgramOption kOwn[] = {
    {"--verbose", 'v', false},
    {"--for", 0, true},
};

// --for=fail fails as a program's own check of a value does.
int take(void *context, const ProgramOption &option, const std::string &value) {
    if (value == "fail") {
        fprintf(stderr, "own: %s\n", value.c_str());
        return 7;
    }
    static_cast<Taken *>(context)->emplace_back(option.flag, value);
    return -1;
}

bool plain_word(const char *arg) {
    return arg[0] != '-';
}

// T_PORT may be bad without stopping the program.
bool port_does_not_matter(const std::string &name) {
    return name != "T_PORT";
}

// A program with options and words, one with neither, one whose port does not matter.
const ProgramArguments kWithWords = {
    .name = "prog",
    .version = "1.2",
    .print_help = print_help,
    .password_refused = "prog: {}: no passwords here",
    .unknown = "prog: unknown option {}",
    .needs_value = "prog: {} needs a value",
    .bad_setting = "prog: {}",
    .options = kOwn,
    .take = take,
    .is_word = plain_word,
};
const ProgramArguments kPlain = {
    .name = "plain",
    .version = "3",
    .print_help = print_help,
    .password_refused = "no passwords on the command line",
    .unknown = "{}: unknown",
    .needs_value = "{}: needs a value",
    .bad_setting = "{}",
};
const ProgramArguments kPortIgnored = {
    .name = "ignoring",
    .version = "4",
    .print_help = print_help,
    .password_refused = "-",
    .unknown = "{}: unknown",
    .needs_value = "{}: needs a value",
    .bad_setting = "{}",
    .matters = port_does_not_matter,
};

struct Case {
    const ProgramArguments *program;
    std::vector<std::string> args;
    int status;
    std::string out, err;
    std::string host, port; // as stored; "" when untouched
    Taken taken;
    std::vector<std::string> words;
};

const Case kCases[] = {
    // Help and version, wherever they come, end the reading at once.
    {&kWithWords, {"--help"}, 0, "help\n", "", "", "", {}, {}},
    {&kWithWords, {"--port=1", "-h", "--nope"}, 0, "help\n", "", "", "1", {}, {}},
    {&kPlain, {"--version"}, 0, "plain 3\n", "", "", "", {}, {}},
    {&kWithWords, {"--nope", "--help"}, 2, "", "prog: unknown option --nope\n", "", "", {}, {}},
    // A setting's flag, its value beside it or after it.
    {&kPlain, {"--host=a", "--port", "80"}, -1, "", "", "a", "80", {}, {}},
    {&kPlain, {"--host", "--port"}, -1, "", "", "--port", "", {}, {}},
    {&kPlain, {"--host="}, 2, "", "T_HOST: empty\n", "", "", {}, {}},
    {&kWithWords, {"--port=x"}, 2, "", "prog: T_PORT: 'x' is no number\n", "", "", {}, {}},
    {&kPortIgnored, {"--port=x", "--host=b"}, -1, "", "", "b", "", {}, {}},
    {&kPlain, {"--host"}, 2, "", "--host: needs a value\n", "", "", {}, {}},
    {&kWithWords, {"--port"}, 2, "", "prog: --port needs a value\n", "", "", {}, {}},
    // Only whole names: no prefix, no value given to an option without one, no
    // cluster of letters, and an environment-only setting has no flag.
    {&kPlain, {"--hos=a"}, 2, "", "--hos=a: unknown\n", "", "", {}, {}},
    {&kPlain, {"--help=1"}, 2, "", "--help=1: unknown\n", "", "", {}, {}},
    {&kPlain, {"--version=1"}, 2, "", "--version=1: unknown\n", "", "", {}, {}},
    {&kPlain, {"--print-settings=1"}, 2, "", "--print-settings=1: unknown\n", "", "", {}, {}},
    {&kWithWords, {"--verbose=1"}, 2, "", "prog: unknown option --verbose=1\n", "", "", {}, {}},
    {&kWithWords, {"-vh"}, 2, "", "prog: unknown option -vh\n", "", "", {}, {}},
    {&kWithWords, {"-v=1"}, 2, "", "prog: unknown option -v=1\n", "", "", {}, {}},
    {&kPlain, {"--name=x"}, 2, "", "--name=x: unknown\n", "", "", {}, {}},
    // A password is never taken, and its value never shown.
    {&kWithWords,
     {"--password=s3cret"},
     2,
     "",
     "prog: --password: no passwords here\n",
     "",
     "",
     {},
     {}},
    {&kWithWords,
     {"--broker-key-password", "s3cret"},
     2,
     "",
     "prog: --broker-key-password: no passwords here\n",
     "",
     "",
     {},
     {}},
    {&kPlain, {"-password=s3cret"}, 2, "", "no passwords on the command line\n", "", "", {}, {}},
    {&kPlain, {"--password-file=x"}, 2, "", "--password-file=x: unknown\n", "", "", {}, {}},
    // The program's own options, in the order given, with their values.
    {&kWithWords,
     {"-v", "--for", "2", "--verbose", "--for=", "--host=c"},
     -1,
     "",
     "",
     "c",
     "",
     {{"--verbose", ""}, {"--for", "2"}, {"--verbose", ""}, {"--for", ""}},
     {}},
    {&kWithWords, {"--for"}, 2, "", "prog: --for needs a value\n", "", "", {}, {}},
    {&kWithWords,
     {"--for=1", "--for=fail", "--nope"},
     7,
     "",
     "own: fail\n",
     "",
     "",
     {{"--for", "1"}},
     {}},
    // Words where the program takes them; "--" ends the options there, and
    // only there.
    {&kWithWords,
     {"drive", "--for", "x", "1", "--", "--port=1", "-v", "--help"},
     -1,
     "",
     "",
     "",
     "",
     {{"--for", "x"}},
     {"drive", "1", "--port=1", "-v", "--help"}},
    {&kPlain, {"drive"}, 2, "", "drive: unknown\n", "", "", {}, {}},
    {&kPlain, {"--"}, 2, "", "--: unknown\n", "", "", {}, {}},
    {&kPlain, {"-"}, 2, "", "-: unknown\n", "", "", {}, {}},
    {&kWithWords, {"-"}, 2, "", "prog: unknown option -\n", "", "", {}, {}},
};

TEST(SettingsArguments, EachArgumentInTurnInTheProgramsOwnWords) {
    for (const Case &c : kCases) {
        std::string shown;
        for (const std::string &a : c.args) {
            shown += a + " ";
        }
        SCOPED_TRACE(std::string(c.program->name) + ": " + shown);
        gHost.clear();
        gPort.clear();
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "prog");
        std::vector<char *> argv;
        for (std::string &a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        Taken taken;
        std::vector<std::string> words;
        int status = 0;
        Console printed = printed_both([&] {
            status = settings_Arguments(kRows, *c.program, static_cast<int>(args.size()),
                                        argv.data(), &taken, &words);
        });
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(printed.out, c.out);
        EXPECT_EQ(printed.err, c.err);
        EXPECT_EQ(gHost, c.host);
        EXPECT_EQ(gPort, c.port);
        EXPECT_EQ(taken, c.taken);
        EXPECT_EQ(words, c.words);
    }
}

// The rows for the papers, wherever the option comes: each row as it stands,
// flag and default null where it has none, the package's help where it has
// one; and the reading ends there, as at --help.
TEST(SettingsArguments, PrintSettingsGivesTheRowsAndEndsTheReading) {
    std::vector<std::string> args = {"prog", "--port=1", "--print-settings", "--nope"};
    std::vector<char *> argv;
    for (std::string &a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    gPort.clear();
    int status = -1;
    Console printed = printed_both([&] {
        status = settings_Arguments(kRows, kWithWords, static_cast<int>(args.size()), argv.data());
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(printed.err, "");
    EXPECT_EQ(gPort, "1");
    cJSON *doc = cJSON_Parse(printed.out.c_str());
    ASSERT_NE(doc, nullptr) << printed.out;
    auto text = [](const cJSON *object, const char *name) {
        const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, name);
        return cJSON_IsString(item) ? std::string(item->valuestring)
               : cJSON_IsNull(item) ? std::string("null")
                                    : "?";
    };
    EXPECT_EQ(text(doc, "program"), "prog");
    const cJSON *settings = cJSON_GetObjectItemCaseSensitive(doc, "settings");
    std::vector<std::string> rows;
    const cJSON *row = nullptr;
    cJSON_ArrayForEach(row, settings) {
        const cJSON *secret = cJSON_GetObjectItemCaseSensitive(row, "secret");
        rows.push_back(text(row, "variable") + "|" + text(row, "flag") + "|" + text(row, "meta") +
                       "|" + text(row, "help") + "|" + text(row, "default") + "|" +
                       (cJSON_IsBool(secret) ? (cJSON_IsTrue(secret) ? "secret" : "-") : "?"));
    }
    cJSON_Delete(doc);
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "T_HOST|--host|HOST|the host|localhost|-",
                        "T_PORT|--port|PORT|the port (default the package's)|null|-",
                        "T_NAME|null|NAME|environment only|null|secret",
                    }));
}

// Every row is read, those the order names first: the order decides which of
// several bad settings is named, never whether a setting is read.
TEST(SettingsEnvironment, TheOrderFirstThenTheRowsOrder) {
    struct {
        std::vector<const char *> order;
        Env env;
        bool ok;
        std::string error;
    } const cases[] = {
        {{}, {{"T_HOST", ""}, {"T_PORT", "x"}, {"T_NAME", "bad"}}, false, "T_HOST: empty"},
        {{"T_NAME"}, {{"T_HOST", ""}, {"T_PORT", "x"}, {"T_NAME", "bad"}}, false, "T_NAME: bad"},
        // A name of no row is passed over; the rows it leaves out come after, in their order.
        {{"T_OTHER", "T_PORT"},
         {{"T_HOST", ""}, {"T_PORT", "x"}},
         false,
         "T_PORT: 'x' is no number"},
        {{"T_NAME"}, {{"T_HOST", ""}, {"T_PORT", "x"}}, false, "T_HOST: empty"},
        {{"T_PORT"}, {{"T_HOST", "h"}, {"T_PORT", "8"}, {"T_NAME", "n"}}, true, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        for (const char *name : {"T_HOST", "T_PORT", "T_NAME"}) {
            unsetenv(name);
        }
        for (const EnvVar &e : c.env) {
            setenv(e.name.c_str(), e.value->c_str(), 1);
        }
        gHost.clear();
        gPort.clear();
        gName.clear();
        std::string error;
        EXPECT_EQ(settings_ReadEnvironment(kRows, c.order, nullptr, error), c.ok);
        EXPECT_EQ(error, c.error);
        if (c.ok) {
            EXPECT_EQ(gHost + " " + gPort + " " + gName, "h 8 n");
        }
    }
    for (const char *name : {"T_HOST", "T_PORT", "T_NAME"}) {
        unsetenv(name);
    }
}

// A BOAT_ variable that no program of ours reads is a misspelling that would
// leave its setting at the default: refused, naming the nearest known name.
// One another program reads is left alone, and so is any where the program
// says the name does not matter (--motors-off from a stop hook).
TEST(SettingsEnvironment, ABoatVariableNoProgramReadsIsRefusedNamingTheNearest) {
    struct {
        const char *name;
        Env env;
        bool (*matters)(const std::string &name);
        bool ok;
        std::string error;
    } const cases[] = {
        {"a swap",
         {{"BOAT_BROKER_HOTS", "fleet.example"}},
         nullptr,
         false,
         "BOAT_BROKER_HOTS: no such setting; did you mean BOAT_BROKER_HOST?"},
        {"a letter more",
         {{"BOAT_DEVICE_TOPPIC", "fleet/x"}},
         nullptr,
         false,
         "BOAT_DEVICE_TOPPIC: no such setting; did you mean BOAT_DEVICE_TOPIC?"},
        {"a letter less, empty",
         {{"BOAT_SERIAL_DEVCE", ""}},
         nullptr,
         false,
         "BOAT_SERIAL_DEVCE: no such setting; did you mean BOAT_SERIAL_DEVICE?"},
        {"letter case",
         {{"BOAT_broker_port", "1884"}},
         nullptr,
         false,
         "BOAT_broker_port: no such setting; did you mean BOAT_BROKER_PORT?"},
        {"another program's, misspelt",
         {{"BOAT_CONSOLE_PROT", "8081"}},
         nullptr,
         false,
         "BOAT_CONSOLE_PROT: no such setting; did you mean BOAT_CONSOLE_PORT?"},
        {"one of ours beside it",
         {{"BOAT_CONSOLE_PORT", "1"}, {"BOAT_CLIENTID", "x"}},
         nullptr,
         false,
         "BOAT_CLIENTID: no such setting; did you mean BOAT_CLIENT_ID?"},
        // Before a bad value: the misspelling may be what the value was meant for.
        {"before a bad value",
         {{"T_PORT", "x"}, {"BOAT_PIN_MAPP", "/etc/pins"}},
         nullptr,
         false,
         "BOAT_PIN_MAPP: no such setting; did you mean BOAT_PIN_MAP?"},
        {"others' and the scripts'",
         {{"BOAT_CONSOLE_PORT", "1"},
          {"BOAT_SIM_TRACE", "/tmp/t"},
          {"BOAT_OPERATOR_CLIENT_ID", "o"},
          {"BOAT_BUILD_DIR", "build"},
          {"BOAT_TEST_WRAPPER", "valgrind"}},
         nullptr,
         true,
         ""},
        {"not mattering",
         {{"BOAT_BROKER_HOTS", "x"}},
         [](const std::string &) { return false; },
         true,
         ""},
        {"BOAT_ alone is no name of ours",
         {{"BOAT_", "1"}},
         nullptr,
         false,
         "BOAT_: no such setting; did you mean BOAT_LOG?"},
        {"not ours at all", {{"BOATS_HOST", "x"}, {"boat_broker_host", "x"}}, nullptr, true, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const EnvVar &e : c.env) {
            setenv(e.name.c_str(), e.value->c_str(), 1);
        }
        std::string error;
        bool ok = settings_ReadEnvironment(kRows, {}, c.matters, error);
        for (const EnvVar &e : c.env) {
            unsetenv(e.name.c_str());
        }
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(error, c.error);
    }
}

TEST(SettingsEnvironment, TheNearestNameIsTheFewestEditsAway) {
    for (const auto &[misspelt, nearest] : std::vector<std::pair<const char *, const char *>>{
             {"BOAT_BROKER_HOST", "BOAT_BROKER_HOST"},
             {"BOAT_BROKR_PORT", "BOAT_BROKER_PORT"},
             {"BOAT_BROKER_PASWORD_FILE", "BOAT_BROKER_PASSWORD_FILE"},
             {"BOAT_BROKER_PASSWORD_FIEL", "BOAT_BROKER_PASSWORD_FILE"},
             {"BOAT_KEEP_ALIVE", "BOAT_KEEPALIVE"},
             {"boat_gnss_source", "BOAT_GNSS_SOURCE"},
             {"BOAT_COMMAND_PATH", "BOAT_COMMAND_PATHS"},
             {"BOAT_SIM_TRAC", "BOAT_SIM_TRACE"},
             {"BOAT_CONSOLE_HOST", "BOAT_CONSOLE_HOSTS"},
             {"BOAT_OPERATOR_CLIENTID", "BOAT_OPERATOR_CLIENT_ID"},
             // One swap beats two letters changed (BOAT_CONSOLE_PORT).
             {"BOAT_CONSOLE_ECRT", "BOAT_CONSOLE_CERT"},
         }) {
        EXPECT_STREQ(settings_NearestName(misspelt), nearest) << misspelt;
    }
}

// The same through each program that reads BOAT_ variables: one line in its
// own words and status 2 before anything else, while the names of the others
// pass. The stop hook's --motors-off cuts the motors whatever else is set.
TEST(SettingsEnvironment, EachProgramRefusesAMisspeltVariableAndPassesTheOthers) {
    struct Program {
        const char *name;
        std::string path;
        const char *prefix; // of its messages
        EnvVar others;      // a variable another program reads
    };
    std::vector<Program> programs = {
        {"boat-controller", kControllerPath, "", {"BOAT_CONSOLE_PORT", "8081"}},
        {"boat-operator", kOperatorPath, "boat-operator: ", {"BOAT_SIM_TRACE", "/tmp/trace"}},
    };
#ifdef BOAT_CONSOLE_PATH
    programs.push_back(
        {"boat-console", BOAT_CONSOLE_PATH, "boat-console: ", {"BOAT_OPERATOR_CLIENT_ID", "o"}});
#endif
    for (const Program &p : programs) {
        SCOPED_TRACE(p.name);
        ASSERT_FALSE(p.path.empty());
        struct Run {
            Env env;
            ExitStatus status;
            std::string err;
        } const runs[] = {
            {{{"BOAT_BROKER_HOTS", "fleet.example"}},
             ExitStatus::exited(2),
             std::string(p.prefix) +
                 "BOAT_BROKER_HOTS: no such setting; did you mean BOAT_BROKER_HOST?\n"},
            {{{"BOAT_DEVICE_TOPPIC", "fleet/x"}, p.others},
             ExitStatus::exited(2),
             std::string(p.prefix) +
                 "BOAT_DEVICE_TOPPIC: no such setting; did you mean BOAT_DEVICE_TOPIC?\n"},
            {{p.others, {"BOAT_DEVICE_TOPIC", "fleet/x"}}, ExitStatus::exited(0), ""},
        };
        for (const Run &r : runs) {
            SCOPED_TRACE(r.env.front().name);
            Process program;
            ProcessOptions options;
            options.program = p.path;
            options.args = {"--version"};
            options.mode = ProcessOptions::Mode::pipes;
            options.env = make_env(1, r.env);
            ASSERT_TRUE(program.start(options)) << program.error();
            EXPECT_EQ(program.wait_exit(), r.status);
            EXPECT_EQ(program.error_output(), r.err);
            EXPECT_EQ(program.output().empty(), r.status != ExitStatus::exited(0));
        }
    }
    TempDir dir;
    Process off;
    ProcessOptions options;
    options.args = {"--motors-off"};
    options.mode = ProcessOptions::Mode::pipes;
    options.env = make_env(1, {{"BOAT_BROKER_HOTS", "x"}, {"BOAT_SIM_TRACE", dir.file("trace")}});
    ASSERT_TRUE(off.start(options)) << off.error();
    EXPECT_EQ(off.wait_exit(), ExitStatus::exited(0)) << off.error_output();
    EXPECT_EQ(off.output(), "motors off\n");
    std::vector<TraceLine> lines = read_trace(dir.file("trace"));
    EXPECT_EQ(trace_last(lines, 21, "pwm"), 0);
    EXPECT_EQ(trace_last(lines, 2, "pwm"), 0);
}

} // namespace
