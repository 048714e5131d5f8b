// The messages on the device topic.
#include "wire.h"

#include "broker_settings.h"
#include "clock.h"

#include <atomic>
#include <cJSON.h>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace {

std::string print(cJSON *doc) {
    char *text = cJSON_PrintUnformatted(doc);
    std::string out = text != nullptr ? text : "";
    cJSON_free(text);
    cJSON_Delete(doc);
    return out;
}

// The last seq handed out; 0 until the first command.
std::atomic<int64_t> last_seq{0};

// One more than the last, and never behind the wall clock's milliseconds: so
// the seq advances with the time that passes, as the controller expects of a
// sender it has heard from before (it refuses a seq that jumps further ahead
// than the time since the last one allows), and a sender started again under
// the same identifier still counts on from above where it was.
int64_t next_seq(int64_t now_ms) {
    int64_t seen = last_seq.load(std::memory_order_relaxed);
    int64_t next = 0;
    do {
        next = seen + 1 > now_ms ? seen + 1 : now_ms;
    } while (!last_seq.compare_exchange_weak(seen, next, std::memory_order_relaxed));
    return next;
}

// {"head":{"message_type":T,"ts":..,"seq":..,"src":..},"body":{...}}; with
// entries, body.p_ctrl_req.data = entries. Both numbers stay well below 2^53,
// where a JSON reader's double still holds every whole number.
std::string command(MessageType type, cJSON *entries) {
    cJSON *root = cJSON_CreateObject();
    cJSON *head = cJSON_AddObjectToObject(root, "head");
    cJSON_AddNumberToObject(head, "message_type", type);
    int64_t now_ms = now_ns(CLOCK_REALTIME) / kNsPerMs;
    cJSON_AddNumberToObject(head, kHeadTs, static_cast<double>(now_ms));
    cJSON_AddNumberToObject(head, kHeadSeq, static_cast<double>(next_seq(now_ms)));
    cJSON_AddStringToObject(head, kHeadSrc, gClientId.c_str());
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

int gCommandPaths = 1;

namespace {

bool store_paths(const std::string &name, const std::string &value, std::string &error) {
    if (value != "1" && value != "2") {
        error = name + ": '" + value + "' is not a number of command paths (1 or 2)";
        return false;
    }
    gCommandPaths = value == "2" ? 2 : 1;
    return true;
}

} // namespace

SettingRow wire_PathsRow(const char *help) {
    return {"BOAT_COMMAND_PATHS",
            "--command-paths",
            "N",
            help != nullptr ? help
                            : "2: drive commands also over a second broker session, its client "
                              "identifier the first's + \"/2\" (default 1)",
            store_paths,
            "1"};
}

std::string wire_SecondId(const std::string &id) {
    return id + "/2";
}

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

bool wire_IsDrive(const std::string &text) {
    static const std::string prefix =
        std::string(R"({"head":{"message_type":)") + std::to_string(kMessageDrive) + ",";
    return text.starts_with(prefix);
}

std::string wire_Pin(int pin, int level) {
    cJSON *entries = cJSON_CreateArray();
    cJSON_AddItemToArray(entries, entry("pin", pin, level));
    return command(kMessagePins, entries);
}

std::string wire_Hold() {
    return command(kMessageHold, nullptr);
}

std::string wire_Release() {
    return command(kMessageRelease, nullptr);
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

namespace {

constexpr const char *kDirAhead = "ahead";
constexpr const char *kDirAstern = "astern";
// A whole number a double holds exactly.
constexpr double kLargestWhole = 9007199254740992.0; // 2^53

void add_sender(cJSON *object, const char *name, const std::optional<std::string> &src) {
    if (src.has_value()) {
        cJSON_AddStringToObject(object, name, src->c_str());
    } else {
        cJSON_AddNullToObject(object, name);
    }
}

bool whole(const cJSON *item, double low, double high, int64_t &value) {
    if (!cJSON_IsNumber(item)) {
        return false;
    }
    double d = item->valuedouble;
    if (!std::isfinite(d) || d < low || d > high || std::trunc(d) != d) {
        return false;
    }
    value = static_cast<int64_t>(d);
    return true;
}

bool read_sender(const cJSON *object, const char *name, std::optional<std::string> &src) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, name);
    if (cJSON_IsNull(item)) {
        src.reset();
        return true;
    }
    if (!cJSON_IsString(item)) {
        return false;
    }
    src = item->valuestring;
    return true;
}

bool read_motor(const cJSON *object, const char *name, MotorWord &motor) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, name);
    int64_t duty = 0;
    if (!cJSON_IsObject(item) ||
        !whole(cJSON_GetObjectItemCaseSensitive(item, "duty"), 0, kPwmRange, duty)) {
        return false;
    }
    const cJSON *dir = cJSON_GetObjectItemCaseSensitive(item, "dir");
    if (!cJSON_IsString(dir)) {
        return false;
    }
    std::string text = dir->valuestring;
    if (text != kDirAhead && text != kDirAstern) {
        return false;
    }
    motor.duty = static_cast<int>(duty);
    motor.astern = text == kDirAstern;
    return true;
}

} // namespace

std::string wire_Word(const BoatWord &word) {
    cJSON *root = cJSON_CreateObject();
    for (int i = 0; i < kMotorCount; i++) {
        cJSON *motor = cJSON_AddObjectToObject(root, kWordMotorNames[i]);
        cJSON_AddNumberToObject(motor, "duty", word.motors[i].duty);
        cJSON_AddStringToObject(motor, "dir", word.motors[i].astern ? kDirAstern : kDirAhead);
    }
    cJSON_AddBoolToObject(root, "held", word.held);
    add_sender(root, "held_by", word.held_by);
    add_sender(root, "driver", word.driver);
    cJSON_AddNumberToObject(root, "ts", static_cast<double>(word.ts_ms));
    return print(root);
}

bool wire_ReadWord(const char *text, size_t length, BoatWord &word) {
    cJSON *root = cJSON_ParseWithLength(text, length);
    BoatWord read;
    bool ok = cJSON_IsObject(root);
    for (int i = 0; ok && i < kMotorCount; i++) {
        ok = read_motor(root, kWordMotorNames[i], read.motors[i]);
    }
    const cJSON *held = cJSON_GetObjectItemCaseSensitive(root, "held");
    ok = ok && cJSON_IsBool(held) && read_sender(root, "held_by", read.held_by) &&
         read_sender(root, "driver", read.driver) &&
         whole(cJSON_GetObjectItemCaseSensitive(root, "ts"), 0, kLargestWhole, read.ts_ms);
    if (ok) {
        read.held = cJSON_IsTrue(held);
        word = read;
    }
    cJSON_Delete(root);
    return ok;
}
