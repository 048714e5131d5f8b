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

} // namespace
