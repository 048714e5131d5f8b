// The harness's floor, under every other room: the bound of its waits, failures
// that have no caller to go to, temp dirs, whole-file reads and writes, the
// controller's environment, the simulated board's trace file and the serial pty.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <termios.h>
#include <vector>

#include "trace.h"

using Millis = std::chrono::milliseconds;

// Default bound for waits on things that normally take about a second.
constexpr Millis kDefaultWait{10000};

// ---- Failures ----------------------------------------------------------------

// Reports a failure that no caller can be told of; by default it goes to
// standard error, the tests' support layer makes it a test failure.
void harness_failure(const std::string &what);
using HarnessFailureHook = void (*)(const std::string &what);
void harness_set_failure_hook(HarnessFailureHook hook);

// ---- Files -------------------------------------------------------------------

// A fresh directory prefix + "XXXXXX" (/tmp/boat-test-XXXXXX by default), removed
// with everything in it on destruction unless kept; harness_failure() when it
// cannot be made.
struct TempDir {
    explicit TempDir(std::string_view prefix = "/tmp/boat-test-");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    // Empty when the directory could not be made.
    const std::string &path() const { return path_; }
    // path()/name; nothing is created.
    std::string file(std::string_view name) const;
    // Leaves the directory and its files in place on destruction, to be looked at.
    void keep() { kept_ = true; }

  private:
    std::string path_;
    bool kept_ = false;
};

// Whole contents of a file; nullopt when it cannot be read.
std::optional<std::string> read_text_file(const std::string &path);
// Creates or truncates path with contents; false on any error.
bool write_text_file(const std::string &path, std::string_view contents);

// ---- Environment -------------------------------------------------------------

// One change to the inherited environment: set name=value, or unset name when value is nullopt.
struct EnvVar {
    std::string name;
    std::optional<std::string> value;
};
using Env = std::vector<EnvVar>;

// Environment for the controller: every inherited BOAT_* variable and the
// service manager's NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID unset, the
// simulated board (BOAT_BOARD=sim), the broker at 127.0.0.1:broker_port, then
// extra applied in order (later wins).
// BOAT_SERIAL_DEVICE is left to extra; without it the controller opens its default device.
Env make_env(int broker_port, const Env &extra = {});

// ---- Simulated board trace (BOAT_SIM_TRACE) ------------------------------------

// Trace lines and their parser: board/trace.h.
// Every complete line of the file; a last line without line end is left for the next read.
// bad (optional) receives the number of lines that did not parse. Missing file: empty.
std::vector<TraceLine> read_trace(const std::string &path, int *bad = nullptr);
// The lines of one pin and kind, in file order.
std::vector<TraceLine> trace_lines(const std::vector<TraceLine> &lines, int pin,
                                   std::string_view kind);
// Value of the last line of that pin and kind.
std::optional<int64_t> trace_last(const std::vector<TraceLine> &lines, int pin,
                                  std::string_view kind);
// Re-reads the file until pred holds; seen (optional) receives the last lines read.
bool wait_trace(const std::string &path,
                const std::function<bool(const std::vector<TraceLine> &)> &pred,
                Millis timeout = kDefaultWait, std::vector<TraceLine> *seen = nullptr);

// ---- Serial pseudo-terminal ----------------------------------------------------

// A pty pair standing in for the GNSS serial port: the program opens slave_path(),
// the test writes the receiver's bytes to the master. The test keeps the slave open
// too, so the line is not hung up between opens and its settings persist.
// The slave starts raw (cfmakeraw: no echo, no CR/LF translation).
class PtyPair {
  public:
    PtyPair() = default;
    ~PtyPair();
    PtyPair(const PtyPair &) = delete;
    PtyPair &operator=(const PtyPair &) = delete;

    // Opens the pair; false (see error()) on failure.
    bool open();
    const std::string &error() const { return error_; }
    const std::string &slave_path() const { return slave_path_; }
    int master() const { return master_; }
    int slave() const { return slave_; }

    // Writes all bytes to the master, waiting while the line's buffers are full.
    bool write(std::string_view bytes, Millis timeout = kDefaultWait);
    // The slave's current settings (as the program left them).
    termios slave_termios() const;
    // Changes the slave's settings, e.g. t.c_iflag |= ICRNL.
    bool set_slave_termios(const std::function<void(termios &)> &change);

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string slave_path_;
    std::string error_;
};
