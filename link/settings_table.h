// A program's settings as a table: each row an environment variable, the flag
// that overrides it, its lines in --help, and how a value is checked and
// stored. The controller, boat-operator and boat-console each have rows of
// their own and read them with these functions; the messages around them
// (a program's name in front, the wording of a usage error) stay the caller's.
#pragma once

#include <span>
#include <string>

struct SettingRow {
    const char *env;
    const char *flag; // nullptr: environment only (the password has no flag)
    const char *meta; // the value's name in --help
    const char *help;
    // Checks value and stores it; false with a one-line message in error.
    bool (*store)(const std::string &name, const std::string &value, std::string &error);
};

using SettingRows = std::span<const SettingRow>;

// The row of an environment name, nullptr: none.
const SettingRow *settings_Find(SettingRows rows, const std::string &name);

// Checks and stores one setting by its environment name. false with a one-line
// message naming it in error when the value is bad or the name is none of the rows'.
bool settings_Store(SettingRows rows, const std::string &name, const std::string &value,
                    std::string &error);

// Stores every variable of the rows that is set, in the rows' order, or in
// order's when that is not empty. A bad value ends the reading with false and
// its message in error, unless matters (nullptr: every setting matters) says
// the setting does not matter: then the next one is read.
bool settings_ReadEnvironment(SettingRows rows, std::span<const char *const> order,
                              bool (*matters)(const std::string &name), std::string &error);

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

// The rows' lines of --help, on standard output: "  --flag META, VARIABLE"
// and the help below it, indented; or, with a column, the help beside it from
// that column on (below it, there, when the left part reaches the column).
void settings_PrintHelp(SettingRows rows, int column = 0);
