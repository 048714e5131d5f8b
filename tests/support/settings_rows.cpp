// A program's settings rows as its --print-settings gives them, read back.
#include "support/support.h"

#include <cJSON.h>
#include <cstdlib>

// Reads JSON settings rows into name and value pairs with cJSON, and snapshots environment
// variables and puts them back through getenv, setenv and unsetenv. saved_env has to run before
// the variables change, since restore_env writes back just what that snapshot holds.
Env printed_defaults(const std::string &rows) {
    Env env;
    cJSON *doc = cJSON_Parse(rows.c_str());
    const cJSON *settings = cJSON_GetObjectItemCaseSensitive(doc, "settings");
    EXPECT_TRUE(cJSON_IsArray(settings)) << rows;
    const cJSON *row = nullptr;
    cJSON_ArrayForEach(row, settings) {
        const cJSON *variable = cJSON_GetObjectItemCaseSensitive(row, "variable");
        const cJSON *value = cJSON_GetObjectItemCaseSensitive(row, "default");
        const cJSON *secret = cJSON_GetObjectItemCaseSensitive(row, "secret");
        EXPECT_TRUE(cJSON_IsString(variable) && cJSON_IsBool(secret) &&
                    (cJSON_IsString(value) || cJSON_IsNull(value)))
            << rows;
        // EXPECT_TRUE does not end the function, so the types are tested again: valuestring is
        // read only from strings. A null default or a true secret adds nothing.
        if (cJSON_IsString(variable) && cJSON_IsString(value) && !cJSON_IsTrue(secret)) {
            env.push_back({variable->valuestring, std::string(value->valuestring)});
        }
    }
    cJSON_Delete(doc);
    return env;
}

Env saved_env(const Env &env) {
    Env saved;
    for (const EnvVar &e : env) {
        const char *value = getenv(e.name.c_str());
        // An empty optional keeps "was not set" apart from "was set to an empty text"; restore_env
        // unsets only the first.
        saved.push_back(
            {e.name, value != nullptr ? std::optional<std::string>(value) : std::nullopt});
    }
    return saved;
}

void restore_env(const Env &saved) {
    for (const EnvVar &e : saved) {
        if (e.value) {
            setenv(e.name.c_str(), e.value->c_str(), 1);
        } else {
            unsetenv(e.name.c_str());
        }
    }
}
