// The motor table: its rows are motors of their own, and every path that cuts
// the motors (the orderly stop, the crash handler, --motors-off) cuts each row,
// seen on the simulated board's trace of the real executable.
#include "device.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <string>
#include <sys/resource.h>

namespace {

TEST(MotorTable, EachRowIsAMotorOfItsOwnOnTheBoardAndOnTheWire) {
    std::set<int> pins;
    std::set<int> modes;
    std::set<std::string> words;
    for (int i = 0; i < kMotorCount; i++) {
        const Motor &m = motors[i];
        // The row stands where boat.h's wiring of it does: what a tool
        // calls the left motor is the controller's left motor.
        EXPECT_EQ(&m.pins, &kMotorPins[i]) << i;
        for (int pin : {m.pins.pwm, m.pins.dir1, m.pins.dir2}) {
            EXPECT_TRUE(pins.insert(pin).second) << "pin " << pin << " is in two places";
        }
        for (int mode : {m.ahead_mode, m.astern_mode}) {
            EXPECT_TRUE(modes.insert(mode).second) << "mode " << mode << " names two motors";
        }
        ASSERT_NE(m.role, nullptr) << i;
        ASSERT_NE(m.side, nullptr) << i;
        EXPECT_TRUE(words.insert(m.role).second) << m.role;
        EXPECT_TRUE(words.insert(m.side).second) << m.side;
    }
}

// Every row driven at 50 (duty 450) ahead.
std::string drive_every_motor() {
    std::string entries;
    for (const Motor &m : motors) {
        entries += (entries.empty() ? "" : ",") + std::string(R"({"mode":)") +
                   std::to_string(m.ahead_mode) + R"(,"val":50})";
    }
    return R"({"head":{"message_type":3},"body":{"p_ctrl_req":{"data":[)" + entries + "]}}}";
}

bool every_duty(const std::vector<TraceLine> &lines, int64_t duty) {
    for (const Motor &m : motors) {
        if (trace_last(lines, m.pins.pwm, "pwm") != duty) {
            return false;
        }
    }
    return true;
}

// A controller on a broker of its own with every motor driven.
struct DrivenBoat {
    Broker broker;
    TempDir dir;
    std::string trace = dir.file("trace");
    Process controller;
    MqttClient operator_app;
};

// stall_pin: BOAT_SIM_STALL_PIN, -1 for none.
void start_driven(DrivenBoat &b, int stall_pin) {
    ASSERT_TRUE(b.broker.start()) << b.broker.error();
    ProcessOptions options;
    Env extra = {{"BOAT_SIM_TRACE", b.trace}, {"BOAT_SERIAL_DEVICE", b.dir.file("no-such-tty")}};
    if (stall_pin >= 0) {
        extra.push_back({"BOAT_SIM_STALL_PIN", std::to_string(stall_pin)});
    }
    options.env = make_env(b.broker.port(), extra);
    ASSERT_TRUE(b.controller.start(options)) << b.controller.error();
    ASSERT_TRUE(b.controller.wait_output("Connected to broker")) << b.controller.output();
    ASSERT_TRUE(b.operator_app.connect(b.broker.port()));
    // Commands within 4 s of start are dropped: repeat until every motor runs.
    bool running = false;
    for (int i = 0; i < 300 && !running; i++) {
        ASSERT_TRUE(b.operator_app.publish("marvoskelta/02", drive_every_motor()));
        running = wait_trace(
            b.trace, [](const std::vector<TraceLine> &lines) { return every_duty(lines, 450); },
            Millis(50));
    }
    ASSERT_TRUE(running) << b.controller.output();
}

// A path that cuts the motors by a signal, with one row's keeper stuck in its
// duty write (BOAT_SIM_STALL_PIN), as a hung driver would leave it: that
// keeper never writes its own last 0, so only the path's own walk over the
// table can cut that motor.
struct CutCase {
    const char *path;
    int sig;
    int row;
};

void PrintTo(const CutCase &c, std::ostream *out) {
    *out << c.path << " " << motors[c.row].role;
}

struct SignalCut : ::testing::TestWithParam<CutCase> {};

TEST_P(SignalCut, CutsTheMotorWhoseKeeperIsStuck) {
    const CutCase &c = GetParam();
    ASSERT_TRUE(broker_available());
    // The crash signals dump core by default: not from a test.
    struct rlimit no_core = {0, 0};
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &no_core), 0);
    DrivenBoat boat;
    ASSERT_NO_FATAL_FAILURE(start_driven(boat, motors[c.row].pins.pwm));

    ASSERT_TRUE(boat.controller.signal(c.sig));
    EXPECT_EQ(boat.controller.wait_exit(), ExitStatus::killed(c.sig)) << boat.controller.output();
    std::vector<TraceLine> lines = read_trace(boat.trace);
    for (const Motor &m : motors) {
        EXPECT_EQ(trace_last(lines, m.pins.pwm, "pwm"), 0) << m.role << " left running";
    }
}

std::vector<CutCase> signal_cut_cases() {
    std::vector<CutCase> cases;
    for (int row = 0; row < kMotorCount; row++) {
        cases.push_back({"stop", SIGTERM, row});
        cases.push_back({"crash", SIGSEGV, row});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Paths, SignalCut, ::testing::ValuesIn(signal_cut_cases()),
                         [](const auto &info) {
                             std::string name =
                                 std::string(info.param.path) + "_" + motors[info.param.row].side;
                             return name;
                         });

// After a SIGKILL every motor goes on at its last duty; --motors-off, run on
// the same board (the trace file goes on), brings each one to 0 and its
// direction pins low.
TEST(MotorsOff, AfterASigkillCutsEveryMotor) {
    ASSERT_TRUE(broker_available());
    DrivenBoat boat;
    ASSERT_NO_FATAL_FAILURE(start_driven(boat, -1));
    ASSERT_TRUE(boat.controller.signal(SIGKILL));
    ASSERT_EQ(boat.controller.wait_exit(), ExitStatus::killed(SIGKILL));
    ASSERT_TRUE(every_duty(read_trace(boat.trace), 450)) << "nothing cut the motors yet";

    Process off;
    ProcessOptions options;
    options.mode = ProcessOptions::Mode::pipes;
    options.args = {"--motors-off"};
    options.env = make_env(1, {{"BOAT_SIM_TRACE", boat.trace}});
    ASSERT_TRUE(off.start(options)) << off.error();
    EXPECT_EQ(off.wait_exit(), ExitStatus::exited(0)) << off.error_output();
    EXPECT_EQ(off.output(), "motors off\n");
    std::vector<TraceLine> lines = read_trace(boat.trace);
    for (const Motor &m : motors) {
        EXPECT_EQ(trace_last(lines, m.pins.pwm, "pwm"), 0) << m.role << " left running";
        for (int pin : {m.pins.dir1, m.pins.dir2}) {
            EXPECT_EQ(trace_last(lines, pin, "level"), 0) << m.role << ": pin " << pin;
        }
    }
}

} // namespace
