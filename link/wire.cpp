// The messages on the device topic.
#include "wire.h"

#include <cJSON.h>
#include <cstdlib>

namespace {

std::string print(cJSON *doc) {
    char *text = cJSON_PrintUnformatted(doc);
    std::string out = text != nullptr ? text : "";
    cJSON_free(text);
    cJSON_Delete(doc);
    return out;
}

// {"head":{"message_type":T},"body":{...}}; with entries, body.p_ctrl_req.data = entries.
std::string command(MessageType type, cJSON *entries) {
    cJSON *root = cJSON_CreateObject();
    cJSON *head = cJSON_AddObjectToObject(root, "head");
    cJSON_AddNumberToObject(head, "message_type", type);
    cJSON *body = cJSON_AddObjectToObject(root, "body");
    if (entries != nullptr) {
        cJSON *request = cJSON_AddObjectToObject(body, "p_ctrl_req");
        cJSON_AddItemToObject(request, "data", entries);
    }
    return print(root);
}

cJSON *entry(const char *key, int keyValue, int val) {
    cJSON *item = cJSON_CreateObject();
    cJSON_AddNumberToObject(item, key, keyValue);
    cJSON_AddNumberToObject(item, "val", val);
    return item;
}

std::string string_member(const cJSON *object, const char *name) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsString(item) ? item->valuestring : "";
}

} // namespace

std::string wire_Command(MessageType type) {
    return command(type, nullptr);
}

std::string wire_Drive(int left, int right) {
    cJSON *entries = cJSON_CreateArray();
    cJSON_AddItemToArray(
        entries, entry("mode", left >= 0 ? kModeLeftAhead : kModeLeftAstern, std::abs(left)));
    cJSON_AddItemToArray(
        entries, entry("mode", right >= 0 ? kModeRightAhead : kModeRightAstern, std::abs(right)));
    return command(kMessageDrive, entries);
}

std::string wire_Pin(int pin, int level) {
    cJSON *entries = cJSON_CreateArray();
    cJSON_AddItemToArray(entries, entry("pin", pin, level));
    return command(kMessagePins, entries);
}

bool wire_ReadReport(const char *text, size_t length, Report &report) {
    cJSON *root = cJSON_ParseWithLength(text, length);
    const cJSON *body = cJSON_GetObjectItemCaseSensitive(root, "body");
    const cJSON *data = cJSON_GetObjectItemCaseSensitive(body, "data");
    const cJSON *first = cJSON_IsArray(data) ? cJSON_GetArrayItem(data, 0) : nullptr;
    const cJSON *id = cJSON_GetObjectItemCaseSensitive(first, "ID");
    bool is_report = cJSON_IsObject(root) && cJSON_IsObject(first) && cJSON_IsString(id);
    if (is_report) {
        report.ip = string_member(first, "ip");
        report.id = id->valuestring;
        report.north = string_member(first, "N");
        report.east = string_member(first, "E");
        report.connectfail = cJSON_GetObjectItemCaseSensitive(first, "connectfail") != nullptr;
    }
    cJSON_Delete(root);
    return is_report;
}
