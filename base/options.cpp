// Option loops on getopt_long that take an option only by its whole name.
#include "options.h"

#include <cstring>

bool options_Whole(const char *arg, const struct option *options, const char *shorts) {
    std::string name = options_Name(arg);
    if (name.size() == 2 && name[0] == '-' && name[1] != '-') {
        // Comparing with arg refuses "-v=1", whose name is also "-v"; "-vh" is too long to get
        // here and fails the "--" test below.
        return name == arg && strchr(shorts, name[1]) != nullptr;
    }
    if (name.rfind("--", 0) != 0) {
        return false;
    }
    for (const struct option *o = options; o->name != nullptr; o++) {
        // The rest after "--" must match entirely: "--port=80" matches "port", "--ver" does not
        // match "version".
        if (name.compare(2, std::string::npos, o->name) == 0) {
            return true;
        }
    }
    return false;
}

std::string options_Name(const char *arg) {
    const char *eq = strchr(arg, '=');
    return eq != nullptr ? std::string(arg, eq) : std::string(arg);
}
