// boat-operator's settings and arguments: the broker's rows (broker_settings.h)
// in the operator's words with a client identifier of its own, and the command
// it is to give, with the command's arguments and options. Read on the main
// thread before any other starts.
#pragma once

#include <cstdint>

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1; // the broker, the report or the boat's word failed
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

enum Command { kDrive, kPin, kReport, kSilence, kWatch, kStatus, kHold, kRelease };

// The command as the arguments give it.
struct OperatorOptions {
    Command command = kDrive;
    int left = 0; // drive: duty values, negative astern
    int right = 0;
    int64_t driveNs = 1000000000; // drive --for
    int pin = 0;                  // pin: the pin and its level
    int pinLevel = 0;
    bool wait = true; // report, status, hold, release: wait for the answer (not --no-wait)
    int64_t reportTimeoutNs = 5000000000;
    bool raw = false; // reports as the JSON received
    long count = 0;   // watch --count; 0: until Ctrl-C
    bool verbose = false;
};

// Puts the broker settings back to their defaults (the client identifier
// "operator-PID"), reads the environment, then the arguments into the broker
// settings and opts. -1 to go on; otherwise the exit status: 0 after --help or
// --version (on standard output), 2 after a one-line message on standard error.
int operator_Read(int argc, char **argv, OperatorOptions &opts);
