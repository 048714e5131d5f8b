// The harness shared by the tests and the benchmarks, one header per room, all
// of them here: files.h (the bound of a wait, failures with no caller to go
// to, temp dirs, whole files, the controller's environment, the simulated
// board's trace file, serial ptys), process.h (child processes on a
// pseudo-terminal or on pipes), broker.h (a private mosquitto broker, free
// ports), fake_broker.h (a scriptable MQTT 3.1.1 server for the answers no
// real broker gives at will), mqtt_client.h (an MQTT client that records what it hears),
// pwm_tree.h (a PWM class tree that keeps the kernel's rules: boat-pwmfs) and
// rabbitmq.h (a private RabbitMQ cluster); with NMEA sentences (nmea.h) and the
// clock (clock.h). It knows nothing of GoogleTest: tests/support/support.h puts
// the assertions on top.
//
// Nothing here throws. Functions that can fail return false (or an empty
// value) and leave the reason in error() where there is one, so a test can
// write ASSERT_TRUE(x.start(...)) << x.error(). Failures that have no caller to
// return to (a temp dir that cannot be made) go to harness_failure(). Every
// helper cleans up after itself on destruction, also when its user has
// already failed.
//
// Every child (a broker's, a PWM tree's and a cluster's too) dies with the
// thread that started it: see process.h.
#pragma once

#include "broker.h"
#include "fake_broker.h"
#include "files.h"
#include "mqtt_client.h"
#include "process.h"
#include "pwm_tree.h"
#include "rabbitmq.h"

#include "clock.h"
#include "errno_text.h"
#include "nmea.h"
