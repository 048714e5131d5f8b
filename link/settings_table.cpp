// A program's settings as a table: environment, flags and --help from its rows.
#include "settings_table.h"

#include <algorithm>
#include <cJSON.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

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

namespace {

char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Letters added, removed, changed, or two neighbours swapped (BOAT_BROKER_HOTS
// is one swap from BOAT_BROKER_HOST), letter case aside.
size_t misspelling_distance(const std::string &a, const std::string &b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); i++) {
        d[i][0] = i;
    }
    for (size_t j = 0; j <= b.size(); j++) {
        d[0][j] = j;
    }
    for (size_t i = 1; i <= a.size(); i++) {
        for (size_t j = 1; j <= b.size(); j++) {
            size_t changed = upper(a[i - 1]) == upper(b[j - 1]) ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + changed});
            if (i > 1 && j > 1 && upper(a[i - 1]) == upper(b[j - 2]) &&
                upper(a[i - 2]) == upper(b[j - 1])) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

bool known_name(const std::string &name) {
    return std::find_if(kKnownNames.begin(), kKnownNames.end(),
                        [&](const char *known) { return name == known; }) != kKnownNames.end();
}

// The first BOAT_ variable of the environment that no program of ours reads
// and that matters; false when there is none.
bool unknown_name(bool (*matters)(const std::string &name), std::string &name) {
    for (char **e = environ; *e != nullptr; e++) {
        std::string entry = *e;
        if (entry.rfind("BOAT_", 0) != 0) {
            continue;
        }
        name = entry.substr(0, entry.find('='));
        if (!known_name(name) && (matters == nullptr || matters(name))) {
            return true;
        }
    }
    return false;
}

} // namespace

const char *settings_NearestName(const std::string &name) {
    const char *nearest = kKnownNames.front();
    size_t best = misspelling_distance(name, nearest);
    for (const char *known : kKnownNames) {
        size_t distance = misspelling_distance(name, known);
        if (distance < best) {
            best = distance;
            nearest = known;
        }
    }
    return nearest;
}

bool settings_ReadEnvironment(SettingRows rows, std::span<const char *const> order,
                              bool (*matters)(const std::string &name), std::string &error) {
    if (std::string name; unknown_name(matters, name)) {
        error = name + ": no such setting; did you mean " + settings_NearestName(name) + "?";
        return false;
    }
    auto read = [&](const char *name) {
        const char *value = getenv(name);
        return value == nullptr || settings_Store(rows, name, value, error) ||
               (matters != nullptr && !matters(name));
    };
    auto ordered = [&](const char *name) {
        return std::find_if(order.begin(), order.end(),
                            [&](const char *o) { return strcmp(o, name) == 0; }) != order.end();
    };
    for (const char *name : order) {
        if (settings_Find(rows, name) != nullptr && !read(name)) {
            return false;
        }
    }
    for (const SettingRow &row : rows) {
        if (!ordered(row.env) && !read(row.env)) {
            return false;
        }
    }
    return true;
}

namespace {

// The tools' order as it grew: the broker's settings first, the password file
// first of all (from before the file won over BOAT_BROKER_PASSWORD in any
// order), then the fleet topics, then the console's own as they came.
const char *const kToolsOrder[] = {
    "BOAT_BROKER_PASSWORD_FILE",
    "BOAT_BROKER_HOST",
    "BOAT_BROKER_PORT",
    "BOAT_BROKER_USER",
    "BOAT_BROKER_PASSWORD",
    "BOAT_BROKER_CA_FILE",
    "BOAT_BROKER_CA_DIR",
    "BOAT_BROKER_CERT_FILE",
    "BOAT_BROKER_KEY_FILE",
    "BOAT_BROKER_KEY_PASSWORD_FILE",
    "BOAT_DEVICE_TOPIC",
    "BOAT_REPORT_TOPIC",
    "BOAT_KEEPALIVE",
    "BOAT_STATUS_TOPIC",
    "BOAT_POSITION_TOPIC",
    "BOAT_CONSOLE_CLIENT_ID",
    "BOAT_CONSOLE_LISTEN",
    "BOAT_CONSOLE_PORT",
    "BOAT_CONSOLE_PASSWORD_FILE",
    "BOAT_CONSOLE_TILE_URL",
    "BOAT_CONSOLE_TILE_ATTRIBUTION",
    "BOAT_CONSOLE_CERT",
    "BOAT_CONSOLE_KEY",
    "BOAT_CONSOLE_ROOT",
    "BOAT_CONSOLE_HOSTS",
    "BOAT_CONSOLE_MAX_CONNECTIONS",
};

} // namespace

const std::span<const char *const> kToolsReadOrder = kToolsOrder;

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

namespace {

// A program's message: the words with {} replaced by what it names, one line on standard error.
int say(const char *words, const std::string &named) {
    std::string line = words;
    size_t at = line.find("{}");
    if (at != std::string::npos) {
        line.replace(at, 2, named);
    }
    fprintf(stderr, "%s\n", line.c_str());
    return 2;
}

// The program's own option that argv[i] is, nullptr: none. As a setting's
// flag for one with a value; alone, never with "=", for one without.
const ProgramOption *own_option(const ProgramArguments &program, int argc, char **argv, int &i,
                                std::string &value, bool &missing) {
    const std::string arg = argv[i];
    missing = false;
    for (const ProgramOption &option : program.options) {
        if (option.has_value) {
            if (settings_FlagValue(option.flag, argc, argv, i, value, missing)) {
                return &option;
            }
        } else if (arg == option.flag || (option.letter != 0 && arg.size() == 2 && arg[0] == '-' &&
                                          arg[1] == option.letter)) {
            value.clear();
            return &option;
        }
    }
    return nullptr;
}

} // namespace

int settings_Arguments(SettingRows rows, const ProgramArguments &program, int argc, char **argv,
                       void *context, std::vector<std::string> *words) {
    bool options_ended = false;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (program.is_word != nullptr) {
            if (options_ended || program.is_word(argv[i])) {
                if (words != nullptr) {
                    words->push_back(arg);
                }
                continue;
            }
            if (arg == "--") {
                options_ended = true;
                continue;
            }
        }
        if (arg == "--help" || arg == "-h") {
            program.print_help();
            return 0;
        }
        if (arg == "--version") {
            printf("%s %s\n", program.name, program.version);
            return 0;
        }
        // Left out of --help: it is for the tool that writes the papers.
        if (arg == "--print-settings") {
            return settings_PrintRows(rows, program.name) ? 0 : 1;
        }
        if (settings_PasswordFlag(arg)) {
            return say(program.password_refused, settings_FlagName(arg));
        }
        std::string value;
        bool missing = false;
        if (const ProgramOption *option = own_option(program, argc, argv, i, value, missing)) {
            if (missing) {
                return say(program.needs_value, option->flag);
            }
            if (int status = program.take(context, *option, value); status >= 0) {
                return status;
            }
            continue;
        }
        const SettingRow *row = settings_Flag(rows, argc, argv, i, value, missing);
        if (row == nullptr) {
            return say(program.unknown, arg);
        }
        if (missing) {
            return say(program.needs_value, row->flag);
        }
        std::string error;
        if (!settings_Store(rows, row->env, value, error) &&
            (program.matters == nullptr || program.matters(row->env))) {
            return say(program.bad_setting, error);
        }
    }
    return -1;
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

namespace {

cJSON *text_or_null(const char *text) {
    return text != nullptr ? cJSON_CreateString(text) : cJSON_CreateNull();
}

} // namespace

bool settings_PrintRows(SettingRows rows, const char *program) {
    cJSON *doc = cJSON_CreateObject();
    cJSON_AddStringToObject(doc, "program", program);
    cJSON *settings = cJSON_AddArrayToObject(doc, "settings");
    for (const SettingRow &row : rows) {
        cJSON *item = cJSON_CreateObject();
        cJSON_AddStringToObject(item, "variable", row.env);
        cJSON_AddItemToObject(item, "flag", text_or_null(row.flag));
        cJSON_AddStringToObject(item, "meta", row.meta);
        cJSON_AddStringToObject(item, "help",
                                row.packaged_help != nullptr ? row.packaged_help : row.help);
        cJSON_AddItemToObject(item, "default", text_or_null(row.default_value));
        cJSON_AddBoolToObject(item, "secret", row.secret);
        cJSON_AddItemToArray(settings, item);
    }
    char *text = cJSON_Print(doc);
    cJSON_Delete(doc);
    if (text == nullptr) {
        fprintf(stderr, "%s: --print-settings: out of memory\n", program);
        return false;
    }
    printf("%s\n", text);
    cJSON_free(text);
    return true;
}
