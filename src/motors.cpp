// The motor table: one row a motor, and the names its parts go by.
#include "device.h"
#include "wire.h"

// Constant-initialised, so it is whole before any code runs, the crash
// handler's included. A row missing here for a motor of boat.h's kMotorPins
// does not compile: its pins reference would be left unbound.
constinit Motor motors[kMotorCount] = {
    {kMotorPins[kLeftMotor], "left motor", "Left", kModeLeftAhead, kModeLeftAstern,
     "Thread speed is runing"},
    {kMotorPins[kRightMotor], "right motor", "Right", kModeRightAhead, kModeRightAstern, nullptr},
};

constinit std::atomic<int> &gLeftPwm = motors[kLeftMotor].value;
constinit std::atomic<int> &gLeftPwmCount = motors[kLeftMotor].count;
constinit std::atomic<int64_t> &gLeftPwmUntil = motors[kLeftMotor].until;
constinit std::atomic<unsigned> &gLeftKeeperBeat = motors[kLeftMotor].beat;
constinit std::atomic<int> &gRightPwm = motors[kRightMotor].value;
constinit std::atomic<int> &gRightPwmCount = motors[kRightMotor].count;
constinit std::atomic<int64_t> &gRightPwmUntil = motors[kRightMotor].until;
constinit std::atomic<unsigned> &gRightKeeperBeat = motors[kRightMotor].beat;
