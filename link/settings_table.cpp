// A program's settings as a table: environment, flags and --help from its rows.
#include "settings_table.h"

#include <cstdio>
#include <cstdlib>

const SettingRow *settings_Find(SettingRows rows, const std::string &name) {
    for (const SettingRow &row : rows) {
        if (name == row.env) {
            return &row;
        }
    }
    return nullptr;
}

bool settings_Store(SettingRows rows, const std::string &name, const std::string &value,
                    std::string &error) {
    // A flag's value may hold one; the C strings below the store would cut it short.
    if (value.find('\0') != std::string::npos) {
        error = name + ": the value holds a NUL byte";
        return false;
    }
    const SettingRow *row = settings_Find(rows, name);
    if (row == nullptr) {
        error = name + ": no such setting";
        return false;
    }
    return row->store(name, value, error);
}

bool settings_ReadEnvironment(SettingRows rows, std::span<const char *const> order,
                              bool (*matters)(const std::string &name), std::string &error) {
    auto read = [&](const char *name) {
        const char *value = getenv(name);
        return value == nullptr || settings_Store(rows, name, value, error) ||
               (matters != nullptr && !matters(name));
    };
    if (!order.empty()) {
        for (const char *name : order) {
            if (!read(name)) {
                return false;
            }
        }
        return true;
    }
    for (const SettingRow &row : rows) {
        if (!read(row.env)) {
            return false;
        }
    }
    return true;
}

bool settings_FlagValue(const char *flag, int argc, char **argv, int &i, std::string &value,
                        bool &missing) {
    std::string arg = argv[i];
    std::string name = flag;
    missing = false;
    if (arg == name) {
        if (i + 1 >= argc) {
            missing = true;
        } else {
            value = argv[++i];
        }
        return true;
    }
    if (arg.rfind(name + "=", 0) == 0) {
        value = arg.substr(name.size() + 1);
        return true;
    }
    return false;
}

const SettingRow *settings_Flag(SettingRows rows, int argc, char **argv, int &i, std::string &value,
                                bool &missing) {
    for (const SettingRow &row : rows) {
        if (row.flag != nullptr && settings_FlagValue(row.flag, argc, argv, i, value, missing)) {
            return &row;
        }
    }
    return nullptr;
}

bool settings_PasswordFlag(const std::string &arg) {
    // The flag's name only: a value may well hold the word.
    std::string name = settings_FlagName(arg);
    return name.rfind('-', 0) == 0 && name.find("password") != std::string::npos &&
           name.find("password-file") == std::string::npos;
}

std::string settings_FlagName(const std::string &arg) {
    return arg.substr(0, arg.find('='));
}

void settings_PrintHelp(SettingRows rows, int column) {
    for (const SettingRow &row : rows) {
        std::string left = "  ";
        if (row.flag != nullptr) {
            left += std::string(row.flag) + " " + row.meta + ", ";
        }
        left += row.env;
        if (column == 0) {
            printf("%s\n      %s\n", left.c_str(), row.help);
        } else if (left.size() < static_cast<size_t>(column)) {
            printf("%-*s%s\n", column, left.c_str(), row.help);
        } else {
            printf("%s\n%*s%s\n", left.c_str(), column, "", row.help);
        }
    }
}
