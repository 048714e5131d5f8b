// A program's settings as a table: each row an environment variable, the flag
// that overrides it, its lines in --help, and how a value is checked and
// stored. The controller, boat-operator and boat-console each have rows of
// their own and read them with these functions; the messages around them
// (a program's name in front, the wording of a usage error) stay the caller's.
#pragma once

#include <span>
#include <string>
#include <vector>

struct SettingRow {
    const char *env;
    const char *flag; // nullptr: environment only (the password has no flag)
    const char *meta; // the value's name in --help
    const char *help;
    // Checks value and stores it; false with a one-line message in error.
    bool (*store)(const std::string &name, const std::string &value, std::string &error);
    // What the papers (the man pages, the defaults files, the settings guide)
    // say beyond --help; --print-settings hands them to tools/write-settings.
    // The default as one writes the value, "VARIABLE=value" in a defaults file,
    // where --help may say it in words ("the device topic"); nullptr: none,
    // the setting is empty or off unless given.
    const char *default_value = nullptr;
    // A password: the papers name it and never show a value for it.
    bool secret = false;
    // The help as the installed package's papers give it, where this build's
    // says what the build chose (a path set when it was configured); nullptr: help.
    const char *packaged_help = nullptr;
};

using SettingRows = std::span<const SettingRow>;

// The row of an environment name, nullptr: none.
const SettingRow *settings_Find(SettingRows rows, const std::string &name);

// Checks and stores one setting by its environment name. false with a one-line
// message naming it in error when the value is bad or the name is none of the rows'.
bool settings_Store(SettingRows rows, const std::string &name, const std::string &value,
                    std::string &error);

// Every BOAT_ variable that a program, script or test of ours reads
// (link/known_names.cpp): a program leaves these alone when they are not its own.
extern const std::span<const char *const> kKnownNames;

// The name of kKnownNames nearest to name: the fewest letters added, removed,
// changed or swapped with their neighbour, letter case aside; the first in the
// list of several as near.
const char *settings_NearestName(const std::string &name);

// Refuses a BOAT_ variable of the environment that is none of kKnownNames, a
// misspelling that would leave its setting at the default: false with
// "NAME: no such setting; did you mean NEAREST?" in error, unless matters says
// the name does not matter. Then stores every variable of the rows that is
// set: those named in order first, in order's order, then the rest in the
// rows' order. A bad value ends the reading with false and its message in
// error, unless matters (nullptr: every setting matters) says the setting does
// not matter: then the next one is read. The order decides only which of
// several bad settings is named.
bool settings_ReadEnvironment(SettingRows rows, std::span<const char *const> order,
                              bool (*matters)(const std::string &name), std::string &error);

// The order in which the tools (boat-operator, boat-console) read their
// environment, for settings_ReadEnvironment: it names the same bad setting
// first when several are bad as it always has. The value no longer depends on
// it (the password file wins over BOAT_BROKER_PASSWORD whichever comes first).
// The controller reads its rows in their own order.
extern const std::span<const char *const> kToolsReadOrder;

// Whether argv[i] is flag, as "--flag VALUE" (i then moves on to the value) or
// "--flag=VALUE". missing: it is the flag, last and without a value.
bool settings_FlagValue(const char *flag, int argc, char **argv, int &i, std::string &value,
                        bool &missing);

// The row whose flag argv[i] is (see settings_FlagValue), nullptr: none.
const SettingRow *settings_Flag(SettingRows rows, int argc, char **argv, int &i, std::string &value,
                                bool &missing);

// Whether an argument would hand a password over on the command line, where
// every user of the machine can read it: any flag naming a password but a file.
bool settings_PasswordFlag(const std::string &arg);

// A flag without its "=VALUE", to name it in a message without showing the value.
std::string settings_FlagName(const std::string &arg);

// A program's own option beside its settings' flags.
struct ProgramOption {
    const char *flag; // "--for"
    char letter;      // 'v': "-v" is the option too; 0: no letter. Only for one without a value.
    bool has_value;   // "--for VALUE" or "--for=VALUE", as a setting's flag
};

// What a program takes and says around its settings' flags. Each message is
// one line on standard error, in the program's own words; "{}" stands for
// what it names.
struct ProgramArguments {
    const char *name;    // --version prints it and the version
    const char *version; // BOAT_VERSION
    void (*print_help)();
    const char *password_refused; // a flag naming a password: {} its name, without the value
    const char *unknown;          // {} the argument as given
    const char *needs_value;      // a flag last and without its value: {} the flag
    const char *bad_setting;      // {} the setting's own one-line message
    // The program's own options, taken by take in the order given with their
    // value ("" for one without): -1 to go on, else the exit status after the
    // program's own message. context is settings_Arguments'.
    std::span<const ProgramOption> options = {};
    int (*take)(void *context, const ProgramOption &option, const std::string &value) = nullptr;
    // Whether an argument is one of the program's words (its command and the
    // command's arguments) and no option; nullptr: the program takes no words.
    // With words, "--" ends the options: every argument after it is a word.
    bool (*is_word)(const char *arg) = nullptr;
    // Whether a bad value of this setting stops the program; nullptr: every one does.
    bool (*matters)(const std::string &name) = nullptr;
};

// The arguments in the order given: --help or -h prints the help, --version
// the name and version, --print-settings the rows (settings_PrintRows), and
// each ends the reading with 0 (1: the rows could not be printed). A flag naming a
// password, an option that is none of the program's or of its rows' (a prefix
// of one, a value given to an option without one), or a flag last and without
// its value, ends it with the program's message and 2. A setting's flag stores
// its value (settings_Store); a bad one ends the reading with its message and
// 2, unless it does not matter. The program's words go into words (nullptr:
// none taken). -1: go on.
int settings_Arguments(SettingRows rows, const ProgramArguments &program, int argc, char **argv,
                       void *context = nullptr, std::vector<std::string> *words = nullptr);

// The rows' lines of --help, on standard output: "  --flag META, VARIABLE"
// and the help below it, indented; or, with a column, the help beside it from
// that column on (below it, there, when the left part reaches the column).
void settings_PrintHelp(SettingRows rows, int column = 0);

// The rows as JSON on standard output, for tools/write-settings, which writes
// the papers from them: {"program": name, "settings": [{"variable", "flag",
// "meta", "help", "default", "secret"}, ...]}, flag and default null where the
// row has none, help as the package's papers give it. Never a value that is
// set. false, with a line on standard error, when it cannot.
bool settings_PrintRows(SettingRows rows, const char *program);
