// Per-call costs inside the controller, each beside the library work it cannot
// do without: a drive command's on_message against parsing its JSON alone, the
// status report against building and printing the same document with cJSON,
// the $GNRMC parser against sscanf of the same six fields.
//
// The controller's console lines go where a service's go, into a buffered
// stream nobody reads (/dev/null here); the results come out on the original
// standard output.
#include "board.h"
#include "device.h"
#include "mqttjson.h"
#include "pin.h"
#include "nmea_input.h"
#include "settings.h"
#include "wiringPi.h"

#include <benchmark/benchmark.h>
#include <cJSON.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <mosquitto.h>
#include <string>
#include <unistd.h>

namespace {

// What the operator's application sends to drive both motors ahead.
char drive_payload[] = "{\"head\":{\"message_type\":3},\"body\":{\"p_ctrl_req\":{\"data\":"
                       "[{\"mode\":1,\"val\":60},{\"mode\":2,\"val\":60}]}}}";

// A receiver's sentence with a fix, as parse_gnrmc gets it from the line assembler.
const char rmc_sentence[] =
    "$GNRMC,102435.00,A,4722.61378,N,00832.50125,E,0.021,,221224,,,A*6B\r\n";

void BM_on_message(benchmark::State &state) {
    struct mosquitto_message message = {};
    message.topic = const_cast<char *>(gDeviceTopic.c_str());
    message.payload = drive_payload;
    message.payloadlen = static_cast<int>(strlen(drive_payload));
    for (auto _ : state) {
        on_message(nullptr, nullptr, &message);
    }
    if (gLeftPwm.load() != 60 || gRightPwm.load() != 60) {
        state.SkipWithError("the drive command was not carried out");
    }
}
BENCHMARK(BM_on_message);

void BM_cjson_parse_delete(benchmark::State &state) {
    for (auto _ : state) {
        cJSON *doc = cJSON_Parse(drive_payload);
        benchmark::DoNotOptimize(doc);
        cJSON_Delete(doc);
    }
}
BENCHMARK(BM_cjson_parse_delete);

// The five console lines on_message prints for that command, alone: the part
// of its cost beyond the parse that the message texts themselves demand.
void BM_drive_console(benchmark::State &state) {
    int left = gLeftPwm.load();
    int right = gRightPwm.load();
    for (auto _ : state) {
        printf("message_type: %d\n", 3);
        printf("mode:%d,val:%d\n", 1, left);
        printf("gLeftPwmPin pin:%d ,gLeftPwm:%d\n", gLeftPwmPin, left);
        printf("mode:%d,val:%d\n", 2, right);
        printf("gRightPwmPin pin:%d ,gRightPwm:%d\n", gRightPwmPin, right);
    }
}
BENCHMARK(BM_drive_console);

void BM_mqtt_wirte(benchmark::State &state) {
    for (auto _ : state) {
        mqtt_wirte();
    }
    if (payload == nullptr || strstr(payload, lat) == nullptr) {
        state.SkipWithError("no report was built");
    }
}
BENCHMARK(BM_mqtt_wirte);

void BM_cjson_report(benchmark::State &state) {
    for (auto _ : state) {
        cJSON *doc = cJSON_CreateObject();
        cJSON *data = cJSON_AddArrayToObject(cJSON_AddObjectToObject(doc, "body"), "data");
        cJSON *entry = cJSON_CreateObject();
        cJSON_AddStringToObject(entry, "ip", ip_address);
        cJSON_AddStringToObject(entry, "ID", gDeviceTopic.c_str());
        cJSON_AddStringToObject(entry, "N", lat);
        cJSON_AddStringToObject(entry, "E", lon);
        cJSON_AddItemToArray(data, entry);
        char *text = cJSON_PrintUnformatted(doc);
        benchmark::DoNotOptimize(text);
        cJSON_Delete(doc);
        cJSON_free(text);
    }
}
BENCHMARK(BM_cjson_report);

void BM_parse_gnrmc(benchmark::State &state) {
    for (auto _ : state) {
        parse_gnrmc(rmc_sentence);
    }
    if (strcmp(lat, "4722.61378") != 0 || strcmp(lon, "00832.50125") != 0) {
        state.SkipWithError("the sentence was not taken");
    }
}
BENCHMARK(BM_parse_gnrmc);

void BM_sscanf_gnrmc(benchmark::State &state) {
    for (auto _ : state) {
        char time_text[11];
        char status;
        char new_lat[20];
        char lat_hemi;
        char new_lon[20];
        char lon_hemi;
        int n = sscanf(rmc_sentence, "$GNRMC,%10[^,],%c,%19[^,],%c,%19[^,],%c", time_text, &status,
                       new_lat, &lat_hemi, new_lon, &lon_hemi);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(new_lat);
        benchmark::DoNotOptimize(new_lon);
    }
}
BENCHMARK(BM_sscanf_gnrmc);

// The Linux board's pwmWrite, as the keepers call it at each look, on a
// PWM tree of files in /tmp (a pin map with the two PWM pins only, so no GPIO
// chip is needed). Between benchmarks the simulated board is back in use.
struct LinuxPwm {
    char root[32] = "/tmp/boat-bench-pwm-XXXXXX";
    bool ok = false;

    LinuxPwm() {
        if (mkdtemp(root) == nullptr) {
            return;
        }
        std::string chip = std::string(root) + "/pwmchip0";
        std::string map = std::string(root) + "/pins.conf";
        ok = mkdir(chip.c_str(), 0755) == 0 && put(chip + "/npwm", "2\n") &&
             put(chip + "/export", "") &&
             put(map, "pwm-root " + std::string(root) + "\npwm 21 pwmchip0 0\npwm 2 pwmchip0 1\n");
        for (int ch = 0; ok && ch < 2; ch++) {
            std::string dir = chip + "/pwm" + std::to_string(ch);
            ok = mkdir(dir.c_str(), 0755) == 0 && put(dir + "/period", "0\n") &&
                 put(dir + "/duty_cycle", "0\n") && put(dir + "/polarity", "normal\n") &&
                 put(dir + "/enable", "0\n");
        }
        const char *why = nullptr;
        ok = ok && board_choose("linux", map.c_str(), &why) && wiringPiSetup() == 0;
        for (int pin : {gLeftPwmPin, gRightPwmPin}) {
            pinMode(pin, PWM_OUTPUT);
            pwmSetClock(pin, kPwmClock);
            pwmSetRange(pin, kPwmRange);
        }
    }
    ~LinuxPwm() {
        board_close();
        const char *why = nullptr;
        board_choose("sim", "", &why);
        wiringPiSetup();
        std::string r = root;
        for (const char *f :
             {"/pwmchip0/pwm0/period", "/pwmchip0/pwm0/duty_cycle", "/pwmchip0/pwm0/polarity",
              "/pwmchip0/pwm0/enable", "/pwmchip0/pwm1/period", "/pwmchip0/pwm1/duty_cycle",
              "/pwmchip0/pwm1/polarity", "/pwmchip0/pwm1/enable", "/pwmchip0/npwm",
              "/pwmchip0/export", "/pins.conf"}) {
            unlink((r + f).c_str());
        }
        for (const char *d : {"/pwmchip0/pwm0", "/pwmchip0/pwm1", "/pwmchip0", ""}) {
            rmdir((r + d).c_str());
        }
    }
    static bool put(const std::string &path, const std::string &text) {
        FILE *f = fopen(path.c_str(), "we");
        if (f == nullptr) {
            return false;
        }
        bool done = fputs(text.c_str(), f) >= 0;
        return fclose(f) == 0 && done;
    }
};

// The duty already in force: what a keeper writes at each look into a held window.
void BM_linux_pwmWrite_unchanged(benchmark::State &state) {
    LinuxPwm board;
    if (!board.ok) {
        state.SkipWithError("the PWM tree cannot be set up");
        return;
    }
    pwmWrite(gLeftPwmPin, 450);
    for (auto _ : state) {
        pwmWrite(gLeftPwmPin, 450);
    }
}
BENCHMARK(BM_linux_pwmWrite_unchanged);

// A new duty every call: one pwrite of the nanoseconds (to tmpfs here; sysfs
// adds the PWM driver's own work).
void BM_linux_pwmWrite_changed(benchmark::State &state) {
    LinuxPwm board;
    if (!board.ok) {
        state.SkipWithError("the PWM tree cannot be set up");
        return;
    }
    int value = 450;
    for (auto _ : state) {
        value ^= 1;
        pwmWrite(gLeftPwmPin, value);
    }
}
BENCHMARK(BM_linux_pwmWrite_changed);

// The controller as it stands once started: settings read, board set up with
// both PWM channels, no broker client (reports are built, not sent), the
// stale-message window long past, a position and an address known.
bool set_up_controller() {
    // Before any thread: no trace file, and a board that sets up.
    unsetenv("BOAT_SIM_TRACE");      // NOLINT(concurrency-mt-unsafe)
    unsetenv("BOAT_SIM_SETUP_FAIL"); // NOLINT(concurrency-mt-unsafe)
    settings_Defaults();
    const char *why = nullptr;
    if (!board_choose("sim", "", &why) || wiringPiSetup() == -1) {
        return false;
    }
    setinit();
    for (int pin : {gLeftPwmPin, gRightPwmPin}) {
        pinMode(pin, PWM_OUTPUT);
        pwmSetClock(pin, kPwmClock);
        pwmSetRange(pin, kPwmRange);
    }
    gStart = monotonic_seconds() - 60;
    mosq = nullptr;
    snprintf(ip_address, sizeof ip_address, "%s", "192.168.100.23");
    parse_gnrmc(rmc_sentence);
    return true;
}

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    // std::cout keeps the stream it was built on; the C stream that the
    // controller's printf and puts use is replaced (glibc allows assigning it).
    FILE *sink = fopen("/dev/null", "w");
    if (sink == nullptr) {
        perror("/dev/null");
        return 1;
    }
    fflush(stdout);
    FILE *console = stdout;
    stdout = sink;
    if (!set_up_controller()) {
        fputs("boat-bench-micro: the simulated board cannot be set up\n", stderr);
        return 1;
    }
    benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    fflush(sink);
    stdout = console;
    return 0;
}
