// A command's head stamp ("ts", "seq", "src") as the tests read it.
#include "support/support.h"

#include "wire.h"

#include <cJSON.h>

// Parses a command with cJSON and either prints it again without its stamp or reads the stamp out.
// cJSON's lookups return null for a null parent, so text that is not JSON falls into the same
// branch as a missing head. Each path frees the parsed document.
std::string without_stamp(const std::string &text) {
    cJSON *doc = cJSON_Parse(text.c_str());
    cJSON *head = cJSON_GetObjectItemCaseSensitive(doc, "head");
    if (!cJSON_IsObject(head)) {
        cJSON_Delete(doc);
        return text;
    }
    for (const char *name : {kHeadTs, kHeadSeq, kHeadSrc}) {
        cJSON_DeleteItemFromObjectCaseSensitive(head, name);
    }
    // Printed without whitespace, so the result matches only a text that is compact too.
    char *printed = cJSON_PrintUnformatted(doc);
    std::string out = printed != nullptr ? printed : text;
    cJSON_free(printed);
    cJSON_Delete(doc);
    return out;
}

std::optional<Stamp> stamp_of(const std::string &text) {
    cJSON *doc = cJSON_Parse(text.c_str());
    const cJSON *head = cJSON_GetObjectItemCaseSensitive(doc, "head");
    const cJSON *ts = cJSON_GetObjectItemCaseSensitive(head, kHeadTs);
    const cJSON *seq = cJSON_GetObjectItemCaseSensitive(head, kHeadSeq);
    const cJSON *src = cJSON_GetObjectItemCaseSensitive(head, kHeadSrc);
    std::optional<Stamp> out;
    if (cJSON_IsNumber(ts) && cJSON_IsNumber(seq) && cJSON_IsString(src)) {
        // src is copied into the Stamp before cJSON_Delete frees it.
        out = Stamp{static_cast<int64_t>(ts->valuedouble), static_cast<int64_t>(seq->valuedouble),
                    src->valuestring};
    }
    cJSON_Delete(doc);
    return out;
}
