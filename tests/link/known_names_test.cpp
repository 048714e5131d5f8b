// The list of every BOAT_ variable ours read (link/known_names.cpp) against
// the tree: a name that a program, script, test or service file reads or
// hands to a program, and that the list lacks, would make each program refuse
// it as a misspelling.
#include "settings_table.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Names the tests misspell on purpose, to see them refused.
const std::set<std::string> kMisspeltOnPurpose = {
    "BOAT_BROKER_HOTS",
    "BOAT_DEVICE_TOPPIC",
    "BOAT_SERIAL_DEVCE",
    "BOAT_CONSOLE_PROT",
    "BOAT_CLIENTID",
    "BOAT_PIN_MAPP",
    "BOAT_NO_SUCH_THING",
    "BOAT_SELFTEST_STRAY",
    "BOAT_BROKR_PORT",
    "BOAT_BROKER_PASWORD_FILE",
    "BOAT_BROKER_PASSWORD_FIEL",
    "BOAT_KEEP_ALIVE",
    "BOAT_COMMAND_PATH",
    "BOAT_SIM_TRAC",
    "BOAT_CONSOLE_HOST",
    "BOAT_OPERATOR_CLIENTID",
    "BOAT_CONSOLE_ECRT",
};

// A whole name: BOAT_ and capitals, digits and underscores, not ending in one.
const std::string kName = "(BOAT_[A-Z0-9_]*[A-Z0-9])";

// How each kind of file reads a variable or hands one to a program.
const std::regex kLiteral("\"" + kName + "\"");         // C++: getenv, a settings row, an Env
const std::regex kQuoted("[\"']" + kName + "[\"']");    // Python
const std::regex kShellRead("\\$\\{?" + kName + "\\b"); // $BOAT_X, ${BOAT_X:-...}
const std::regex kShellSet("(?:^|[\\s;&|(])(?:export\\s+)?" + kName + "=");
const std::regex kCmakeEnv("\\$ENV\\{" + kName + "\\}");
const std::regex kDefaults("^#?\\s*" + kName + "=", std::regex::multiline);
const std::regex kJsEnv("env(?:\\." + kName + "|\\[[\"']" + kName + "[\"']\\])");

enum class Kind { none, cpp, shell, python, cmake, defaults, unit, js };

Kind kind_of(const fs::path &path, const std::string &text) {
    std::string name = path.filename().string();
    std::string ext = path.extension().string();
    std::string rel = path.lexically_relative(BOAT_SOURCE_DIR).string();
    if (ext == ".cpp" || ext == ".h" || ext == ".c") {
        return Kind::cpp;
    }
    if (name == "CMakeLists.txt" || ext == ".cmake") {
        return Kind::cmake;
    }
    if (ext == ".default") {
        return Kind::defaults;
    }
    if (ext == ".service" || name.ends_with(".service.in")) {
        return Kind::unit;
    }
    if (ext == ".mjs" || ext == ".js") {
        return Kind::js;
    }
    std::string first = text.substr(0, text.find('\n'));
    if (first.starts_with("#!") && first.find("python") != std::string::npos) {
        return Kind::python;
    }
    if ((first.starts_with("#!") && first.find("sh") != std::string::npos) ||
        first.starts_with("# shellcheck shell=") || ext == ".sh" || rel.starts_with("scripts/") ||
        rel.starts_with("packaging/debian/")) {
        return Kind::shell;
    }
    return Kind::none;
}

void add_matches(const std::string &text, const std::regex &re, const std::string &where,
                 std::map<std::string, std::string> &found) {
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
         ++it) {
        for (size_t group = 1; group < it->size(); group++) {
            if ((*it)[group].matched) {
                found.emplace((*it)[group].str(), where);
            }
        }
    }
}

// Every name read or handed on in the tree, with the first file that does.
std::map<std::string, std::string> names_in_tree() {
    std::map<std::string, std::string> found;
    const fs::path root = BOAT_SOURCE_DIR;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        std::string rel = it->path().lexically_relative(root).string();
        std::string name = it->path().filename().string();
        // What is not read by a program: the history, builds, the papers, data.
        if (it->is_directory() &&
            (name.starts_with(".") || name.starts_with("build") || name == "node_modules" ||
             rel == "docs" || rel == "fuzz/corpus" || rel == "tests/data")) {
            it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file()) {
            continue;
        }
        std::optional<std::string> text = read_text_file(it->path().string());
        if (!text) {
            ADD_FAILURE() << "cannot read " << rel;
            continue;
        }
        switch (kind_of(it->path(), *text)) {
        case Kind::cpp:
            add_matches(*text, kLiteral, rel, found);
            break;
        case Kind::python:
            add_matches(*text, kQuoted, rel, found);
            break;
        case Kind::shell:
        case Kind::unit:
            add_matches(*text, kShellRead, rel, found);
            add_matches(*text, kShellSet, rel, found);
            break;
        case Kind::cmake:
            add_matches(*text, kCmakeEnv, rel, found);
            break;
        case Kind::defaults:
            add_matches(*text, kDefaults, rel, found);
            break;
        case Kind::js:
            add_matches(*text, kJsEnv, rel, found);
            break;
        case Kind::none:
            break;
        }
    }
    return found;
}

TEST(KnownNames, EveryNameTheTreeReadsIsInTheList) {
    std::map<std::string, std::string> found = names_in_tree();
    // The scan itself: it finds names of each kind of file.
    for (const char *name : {"BOAT_BROKER_HOST", "BOAT_SIM_TRACE", "BOAT_TEST_WRAPPER",
                             "BOAT_BUILD_DIR", "BOAT_RELEASE", "BOAT_CONSOLE_PORT"}) {
        EXPECT_TRUE(found.contains(name)) << name << " not found in the tree";
    }
    for (const auto &[name, where] : found) {
        if (kMisspeltOnPurpose.contains(name)) {
            continue;
        }
        EXPECT_TRUE(std::find(kKnownNames.begin(), kKnownNames.end(), name) != kKnownNames.end())
            << where << " reads " << name << ", which link/known_names.cpp lacks";
    }
}

TEST(KnownNames, EachNameOnceAndWhole) {
    std::set<std::string> seen;
    for (const char *name : kKnownNames) {
        EXPECT_TRUE(std::regex_match(name, std::regex(kName))) << name;
        EXPECT_TRUE(seen.insert(name).second) << name << " twice";
        EXPECT_FALSE(kMisspeltOnPurpose.contains(name)) << name;
    }
}

} // namespace
