// The command handler on arbitrary payload bytes, with the simulated board set
// up as at start-up, the stale window long past and no broker client.
//
// Whether a payload is a command is decided here again with cJSON alone, and
// what each command must leave behind (motor values and windows, direction
// pins, pin levels, report suppression) is worked out from that parse; any
// difference from what on_message did aborts.
//
// The hold and the lease carry over from one input to the next, as on the
// boat: while held, no input gives a motor a value above 0; a hold puts both
// at 0; a drive command is carried out whole or not at all, and not at all
// only where a rule can refuse it (held, a stamp, another sender's lease).
#include "board.h"
#include "check.h"
#include "device.h"
#include "helm.h"
#include "keepers.h"
#include "mqttjson.h"
#include "pin.h"
#include "settings.h"
#include "sim.h"
#include "wiringPi.h"
#include "wire.h"

#include <cJSON.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mosquitto.h>
#include <optional>
#include <string>

namespace {

// Values no command leaves behind, so a change shows.
constexpr int kCountSentinel = 7;
constexpr int kPwmSentinel = -424242;
constexpr int kWindowSentinel = 150;

// What a well-formed command must leave behind.
struct Expected {
    int type = 0;
    bool stamped = false;           // head carries ts or seq: the order rules may refuse it
    std::string src;                // head.src when a string, else "" (the anonymous sender)
    bool drives = false;            // a drive entry names a motor with a value above 0
    std::optional<int> left;        // value of the last left drive entry
    std::optional<int> right;       // value of the last right drive entry
    std::optional<int> left_mode;   // its mode: 1 forward, 3 back
    std::optional<int> right_mode;  // 2 forward, 4 back
    std::map<int, int> pins;        // pin -> level the pin command left (on-board pins only)
    std::map<int, bool> pin_output; // pins a pin command made outputs
};

const cJSON *entries_of(const cJSON *body) {
    const cJSON *req = cJSON_GetObjectItem(body, "p_ctrl_req");
    if (!cJSON_IsObject(req)) {
        return nullptr;
    }
    const cJSON *data = cJSON_GetObjectItem(req, "data");
    return cJSON_IsArray(data) ? data : nullptr;
}

// nullopt when the text is not a command: longer than kMaxPayload, not JSON,
// or head not an object, head.message_type not a number, or body not an object.
std::optional<Expected> command_in(const char *text, size_t size) {
    if (size > static_cast<size_t>(kMaxPayload)) {
        return std::nullopt;
    }
    cJSON *doc = cJSON_Parse(text);
    if (doc == nullptr) {
        return std::nullopt;
    }
    const cJSON *head = cJSON_GetObjectItem(doc, "head");
    const cJSON *type = cJSON_IsObject(head) ? cJSON_GetObjectItem(head, "message_type") : nullptr;
    const cJSON *body = cJSON_GetObjectItem(doc, "body");
    if (!cJSON_IsNumber(type) || !cJSON_IsObject(body)) {
        cJSON_Delete(doc);
        return std::nullopt;
    }
    Expected e;
    e.type = type->valueint;
    e.stamped =
        cJSON_GetObjectItem(head, "ts") != nullptr || cJSON_GetObjectItem(head, "seq") != nullptr;
    const cJSON *src = cJSON_GetObjectItem(head, "src");
    e.src = cJSON_IsString(src) ? src->valuestring : "";
    const cJSON *entries = e.type == 3 || e.type == 4 ? entries_of(body) : nullptr;
    for (int i = 0; entries != nullptr && i < cJSON_GetArraySize(entries); i++) {
        const cJSON *entry = cJSON_GetArrayItem(entries, i);
        if (!cJSON_IsObject(entry)) {
            continue;
        }
        const cJSON *val = cJSON_GetObjectItem(entry, "val");
        const cJSON *key = cJSON_GetObjectItem(entry, e.type == 3 ? "mode" : "pin");
        if (val == nullptr || key == nullptr) {
            continue;
        }
        if (e.type == 3) {
            int mode = key->valueint;
            if (mode == 1 || mode == 3) {
                e.left = val->valueint;
                e.left_mode = mode;
            } else if (mode == 2 || mode == 4) {
                e.right = val->valueint;
                e.right_mode = mode;
            }
            e.drives = e.drives || ((mode >= 1 && mode <= 4) && val->valueint > 0);
        } else if (key->valueint >= 0 && key->valueint < kSimPins && key->valueint != gLeftPwmPin &&
                   key->valueint != gRightPwmPin) {
            e.pin_output[key->valueint] = true;
            if (val->valueint == 0 || val->valueint == 1) {
                e.pins[key->valueint] = val->valueint;
                // A direction pin turns only with its motor cut to 0 first.
                int pin = key->valueint;
                if (pin == Pin_left1 || pin == Pin_left2) {
                    e.left = 0;
                } else if (pin == Pin_right1 || pin == Pin_right2) {
                    e.right = 0;
                }
            }
        }
    }
    cJSON_Delete(doc);
    return e;
}

using fuzz::check;
using fuzz::fail;

// The board as main leaves it before the threads start: direction pins and
// pin 0 low outputs, both PWM channels set up.
void board_at_startup() {
    sim_reset();
    // As at the process's start: nothing on the direction pins yet.
    for (Motor &m : motors) {
        m.on_pins = 0;
    }
    if (wiringPiSetup() == -1) {
        fail("wiringPiSetup");
    }
    setinit();
    for (int pin : {gLeftPwmPin, gRightPwmPin}) {
        pinMode(pin, PWM_OUTPUT);
        pwmSetClock(pin, kPwmClock);
        pwmSetRange(pin, kPwmRange);
    }
}

// Level a direction pin must have after a drive entry of that mode.
int direction_level(int pin, int mode) {
    if (pin == Pin_left1) {
        return mode == 3 ? HIGH : LOW;
    }
    if (pin == Pin_left2) {
        return mode == 1 ? HIGH : LOW;
    }
    if (pin == Pin_right1) {
        return mode == 2 ? HIGH : LOW;
    }
    return mode == 4 ? HIGH : LOW; // Pin_right2
}

void check_report() {
    std::lock_guard lock(report_lock);
    check(payload != nullptr, "type 5 left no report text");
    cJSON *doc = cJSON_Parse(payload);
    check(doc != nullptr, "report is not JSON");
    const cJSON *data = cJSON_GetObjectItem(cJSON_GetObjectItem(doc, "body"), "data");
    const cJSON *entry = cJSON_GetArrayItem(data, 0);
    const cJSON *id = cJSON_GetObjectItem(entry, "ID");
    check(cJSON_GetArraySize(data) == 1 && cJSON_IsString(id) && gDeviceTopic == id->valuestring,
          "report has no single entry with the device topic as ID");
    check(cJSON_GetObjectItem(entry, "connectfail") == nullptr,
          "report after a command carries connectfail");
    cJSON_Delete(doc);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::keep_report_fd();
    // The handler prints for every command; at fuzzing speed that is all the time spent.
    if (freopen("/dev/null", "w", stdout) == nullptr) {
        abort();
    }
    unsetenv("BOAT_SIM_TRACE");
    unsetenv("BOAT_SIM_SETUP_FAIL");
    settings_Defaults();
    const char *why = nullptr;
    if (!board_choose("sim", "", &why)) {
        fail(why);
    }
    gStart = monotonic_seconds() - 100;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    board_at_startup();
    gmqttcount.store(kCountSentinel);
    gmqttindex.store(0);
    gLeftPwm.store(kPwmSentinel);
    gRightPwm.store(kPwmSentinel);
    gLeftPwmCount.store(kWindowSentinel);
    gRightPwmCount.store(kWindowSentinel);
    HelmState before = helm_State(now_ns());

    // The payload as the library hands it over: not terminated.
    void *bytes = malloc(size > 0 ? size : 1);
    if (size > 0) {
        memcpy(bytes, data, size);
    }
    std::string topic = gDeviceTopic;
    struct mosquitto_message message = {};
    message.topic = topic.data();
    message.payload = size > 0 ? bytes : nullptr;
    message.payloadlen = static_cast<int>(size);
    on_message(nullptr, nullptr, &message);
    free(bytes);

    // A NUL byte ends the text, as it does for the handler.
    std::string text(reinterpret_cast<const char *>(data), size);
    std::optional<Expected> cmd = command_in(text.c_str(), size);

    int index = gmqttindex.load();
    check(index == 0 || index == 1, "gmqttindex is neither 0 nor 1");
    for (int pin : {Pin_left1, Pin_left2, Pin_right1, Pin_right2}) {
        int64_t level = sim_pin_level(pin);
        check(level == LOW || level == HIGH, "direction pin level other than 0/1");
    }
    for (int pin : {gLeftPwmPin, gRightPwmPin}) {
        // With no keeper running, as here, a direction change cuts the motor
        // itself before it turns the pins: a 0, never a duty.
        check(sim_pin_duty(pin) == kSimNone || sim_pin_duty(pin) == 0,
              "the handler wrote a duty itself");
        check(sim_pin_mode(pin) == PWM_OUTPUT && sim_pin_level(pin) == kSimNone,
              "a pin command reached a PWM pin");
    }

    if (!cmd) {
        check(gmqttcount.load() == kCountSentinel, "malformed payload reset gmqttcount");
        check(index == 0, "malformed payload changed gmqttindex");
        check(gLeftPwm.load() == kPwmSentinel && gRightPwm.load() == kPwmSentinel,
              "malformed payload changed a motor value");
        check(gLeftPwmCount.load() == kWindowSentinel && gRightPwmCount.load() == kWindowSentinel,
              "malformed payload opened a dead-man window");
        return 0;
    }

    check(gmqttcount.load() == 0, "command did not reset gmqttcount");
    check(index == (cmd->type == 0 ? 1 : 0), "gmqttindex does not follow the command type");
    HelmState after = helm_State(now_ns());
    if (after.held) {
        check(gLeftPwm.load() <= 0 || gLeftPwm.load() == kPwmSentinel, "held, left given a value");
        check(gRightPwm.load() <= 0 || gRightPwm.load() == kPwmSentinel,
              "held, right given a value");
    }
    if (cmd->type == kMessageHold) {
        check(after.held, "a hold left the boat released");
        check(gLeftPwm.load() == 0 && gRightPwm.load() == 0, "a hold left a motor's value");
        check(gLeftPwmCount.load() == 0 && gRightPwmCount.load() == 0,
              "a hold did not reach both keepers");
        return 0;
    }
    check(after.held == before.held || cmd->type == kMessageRelease,
          "only a hold or a release changes the hold");
    // A drive command is carried out whole or refused whole; refused only by a rule.
    bool untouched = gLeftPwm.load() == kPwmSentinel && gRightPwm.load() == kPwmSentinel &&
                     gLeftPwmCount.load() == kWindowSentinel &&
                     gRightPwmCount.load() == kWindowSentinel;
    if (cmd->type == 3 && (cmd->left || cmd->right) && untouched) {
        bool other_drives = before.driver.has_value() && *before.driver != cmd->src;
        check(cmd->drives, "a stop was refused");
        check(before.held || cmd->stamped || other_drives, "a drive command refused by no rule");
        check(!after.driver.has_value() || after.driver == before.driver,
              "a refused drive command took the lease");
        return 0;
    }
    check(!before.held || !cmd->drives || cmd->type != 3, "held, a drive command was carried out");
    // A stamped command whose window closed before it came writes 0 and leaves
    // the direction pins: turned under the duty on the pin, they would reverse the motor.
    bool left_cut = cmd->stamped && cmd->left && *cmd->left != 0 && gLeftPwm.load() == 0;
    bool right_cut = cmd->stamped && cmd->right && *cmd->right != 0 && gRightPwm.load() == 0;
    check(left_cut || gLeftPwm.load() == cmd->left.value_or(kPwmSentinel), "left value");
    check(right_cut || gRightPwm.load() == cmd->right.value_or(kPwmSentinel), "right value");
    check(gLeftPwmCount.load() == (cmd->left ? 0 : kWindowSentinel), "left window");
    check(gRightPwmCount.load() == (cmd->right ? 0 : kWindowSentinel), "right window");
    // The pins follow an entry that drives; a stop, in either direction's form,
    // turns none (they stay as the command's earlier entries or the start left them).
    if (cmd->left_mode && !left_cut && motor_duty(*cmd->left) > 0) {
        for (int pin : {Pin_left1, Pin_left2}) {
            check(sim_pin_level(pin) == direction_level(pin, *cmd->left_mode), "left direction");
        }
    }
    if (cmd->right_mode && !right_cut && motor_duty(*cmd->right) > 0) {
        for (int pin : {Pin_right1, Pin_right2}) {
            check(sim_pin_level(pin) == direction_level(pin, *cmd->right_mode), "right direction");
        }
    }
    for (auto [pin, out] : cmd->pin_output) {
        check(sim_pin_mode(pin) == OUTPUT, "pin command did not make the pin an output");
    }
    for (auto [pin, level] : cmd->pins) {
        check(sim_pin_level(pin) == level, "pin command level");
    }
    if (cmd->type == 5) {
        check_report();
    }
    return 0;
}
