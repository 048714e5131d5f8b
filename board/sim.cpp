// Simulated board (BOAT_BOARD=sim): answers the wiringPi calls, through
// board.cpp, on a machine without the board.
//
// Every pin keeps its mode, level, clock, range and duty in atomics of its own,
// so the keeper threads and the network thread may write different pins at once
// without a lock. A write of the value already in force is one relaxed load and
// compare; only a change goes further, and a change is what the trace records.
#include "wiringPi.h"
#include "sim.h"
#include "backends.h"
#include "clock.h"
#include "number.h"
#include "trace.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

struct SimPin {
    std::atomic<int> mode{INPUT};
    std::atomic<int64_t> level{kSimNone};
    std::atomic<int64_t> clock{kSimNone};
    std::atomic<int64_t> range{kSimNone};
    std::atomic<int64_t> duty{kSimNone};
};

// The keepers, the network thread and the crash handler write pins at once.
static_assert(std::atomic<int64_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "pin writes must take no lock");

SimPin sim_pins[kSimPins];

// Trace descriptor, -1 when BOAT_SIM_TRACE is unset. Written by wiringPiSetup
// and sim_reset before the threads that call the pin operations exist.
std::atomic<int> sim_trace_fd{-1};

// Set by tests only; read by every pwmWrite.
std::atomic<SimPwmHook> sim_pwm_hook{nullptr};

// BOAT_SIM_STALL_PIN: the pin whose first non-zero write never returns, as a
// hung driver's would; -1 for none. Read by wiringPiSetup.
std::atomic<int> sim_stall_pin{-1};

// The writing thread stays here for good, without running again, so that to
// anything watching the process it looks stuck.
void stall_if_asked(int pin, int value) {
    int stall = sim_stall_pin.load(std::memory_order_relaxed);
    if (stall >= 0 && value != 0 && pin == stall) {
        for (;;) {
            pause();
        }
    }
}

SimPin *pin_at(int pin) {
    if (pin < 0 || pin >= kSimPins) {
        return nullptr;
    }
    return &sim_pins[pin];
}

// One line (trace.h) in one write: readers following the file never see half
// a line.
void trace_line(int pin, const char *what, long long value, const char *text) {
    int tfd = sim_trace_fd.load(std::memory_order_relaxed);
    if (tfd < 0) {
        return;
    }
    // now_ns is a clock_gettime alone, safe where the crash handler writes a pin.
    long long ns = now_ns();
    char line[kTraceLineMax];
    size_t length = trace_format(line, ns, pin, what, value, text);
    if (write(tfd, line, length) < 0) {
        // A full disk must not stop the motors: the trace is best effort.
    }
}

void trace(int pin, const char *what, long long value) {
    trace_line(pin, what, value, nullptr);
}

void trace_mode(int pin, int mode) {
    const char *name = mode == OUTPUT ? "output" : mode == PWM_OUTPUT ? "pwm" : "input";
    trace_line(pin, "mode", 0, name);
}

void store(std::atomic<int64_t> &cell, int pin, const char *what, int64_t value) {
    if (cell.load(std::memory_order_relaxed) == value) {
        return;
    }
    if (cell.exchange(value, std::memory_order_relaxed) != value) {
        trace(pin, what, static_cast<long long>(value));
    }
}

int sim_wiringPiSetup(void) {
    const char *fail = getenv("BOAT_SIM_SETUP_FAIL");
    if (fail != nullptr && strcmp(fail, "1") == 0) {
        return -1;
    }
    const char *path = getenv("BOAT_SIM_TRACE");
    if (path != nullptr && *path != '\0' && sim_trace_fd.load() < 0) {
        int tfd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (tfd < 0) {
            // NOLINTNEXTLINE(concurrency-mt-unsafe): the board is set up before any thread starts.
            fprintf(stderr, "BOAT_SIM_TRACE: cannot open %s: %s\n", path, strerror(errno));
            return -1;
        }
        sim_trace_fd.store(tfd);
    }
    const char *stall = getenv("BOAT_SIM_STALL_PIN");
    int pin = -1;
    if (stall != nullptr && number_Parse(stall, INT_MIN, INT_MAX, pin)) {
        sim_stall_pin.store(pin);
    }
    return 0;
}

void sim_pinMode(int pin, int mode) {
    SimPin *p = pin_at(pin);
    if (p == nullptr || (mode != INPUT && mode != OUTPUT && mode != PWM_OUTPUT)) {
        return;
    }
    if (p->mode.load(std::memory_order_relaxed) == mode) {
        return;
    }
    if (p->mode.exchange(mode, std::memory_order_relaxed) != mode) {
        trace_mode(pin, mode);
    }
}

void sim_digitalWrite(int pin, int value) {
    if (SimPin *p = pin_at(pin)) {
        store(p->level, pin, "level", value != LOW ? HIGH : LOW);
    }
    stall_if_asked(pin, value);
}

void sim_pwmSetClock(int pin, int divisor) {
    if (SimPin *p = pin_at(pin)) {
        store(p->clock, pin, "clock", divisor);
    }
}

void sim_pwmSetRange(int pin, unsigned int range) {
    if (SimPin *p = pin_at(pin)) {
        store(p->range, pin, "range", range);
    }
}

void sim_pwmWrite(int pin, int value) {
    SimPin *p = pin_at(pin);
    if (SimPwmHook hook = sim_pwm_hook.load(std::memory_order_relaxed)) {
        hook(pin, value);
    }
    if (p == nullptr || p->mode.load(std::memory_order_relaxed) != PWM_OUTPUT) {
        return;
    }
    store(p->duty, pin, "pwm", value);
    stall_if_asked(pin, value);
}

bool sim_has_pin(int pin) {
    return pin_at(pin) != nullptr;
}

// Two digitalWrite calls, pin1 then pin2, as the trace shows them.
void sim_write_pair(int pin1, int value1, int pin2, int value2) {
    sim_digitalWrite(pin1, value1);
    sim_digitalWrite(pin2, value2);
}

void sim_pwm_off(int pin) {
    sim_pwmWrite(pin, 0);
}

// Only the controller writes the simulated pins: nothing to put back.
void sim_pwm_hold(int) {}

// The simulated board has every pin and reads no pin map.
void sim_choose(const char *) {}
void sim_expect(int, int, const char *) {}
void sim_expect_pair(int, int) {}

// Nothing else holds the simulated pins.
bool sim_take(void) {
    return true;
}

bool sim_ready(const char *) {
    return true;
}

// No pin map, so no mistake in one, and no preset.
bool sim_map_mistake(void) {
    return false;
}

const char *sim_preset(void) {
    return "";
}

int sim_check(void) {
    puts("board: simulated (BOAT_BOARD=sim): no pin of a real board to check");
    return 0;
}

// No write is ever refused.
int sim_write_errors(int *pin, int *err) {
    *pin = -1;
    *err = 0;
    return 0;
}

void sim_close(void) {}

} // namespace

extern const BoardBackend kSimBoard = {
    .name = "sim",
    .choose = sim_choose,
    .expect = sim_expect,
    .expect_pair = sim_expect_pair,
    .setup = sim_wiringPiSetup,
    .pin_mode = sim_pinMode,
    .digital_write = sim_digitalWrite,
    .pwm_set_clock = sim_pwmSetClock,
    .pwm_set_range = sim_pwmSetRange,
    .pwm_write = sim_pwmWrite,
    .take = sim_take,
    .write_pair = sim_write_pair,
    .pwm_off = sim_pwm_off,
    .pwm_hold = sim_pwm_hold,
    .ready = sim_ready,
    .map_mistake = sim_map_mistake,
    .preset = sim_preset,
    .check = sim_check,
    .has_pin = sim_has_pin,
    .write_errors = sim_write_errors,
    .close = sim_close,
};

int sim_pin_mode(int pin) {
    SimPin *p = pin_at(pin);
    return p != nullptr ? p->mode.load(std::memory_order_relaxed) : INPUT;
}

namespace {

int64_t read_cell(int pin, std::atomic<int64_t> SimPin::*field) {
    SimPin *p = pin_at(pin);
    return p != nullptr ? (p->*field).load(std::memory_order_relaxed) : kSimNone;
}

} // namespace

int64_t sim_pin_level(int pin) {
    return read_cell(pin, &SimPin::level);
}

int64_t sim_pin_clock(int pin) {
    return read_cell(pin, &SimPin::clock);
}

int64_t sim_pin_range(int pin) {
    return read_cell(pin, &SimPin::range);
}

int64_t sim_pin_duty(int pin) {
    return read_cell(pin, &SimPin::duty);
}

void sim_set_pwm_hook(SimPwmHook hook) {
    sim_pwm_hook.store(hook);
}

void sim_reset(void) {
    for (SimPin &p : sim_pins) {
        p.mode.store(INPUT);
        p.level.store(kSimNone);
        p.clock.store(kSimNone);
        p.range.store(kSimNone);
        p.duty.store(kSimNone);
    }
    sim_stall_pin.store(-1);
    int tfd = sim_trace_fd.exchange(-1);
    if (tfd >= 0) {
        close(tfd);
    }
}
