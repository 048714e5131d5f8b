// The boat's word: what the keepers apply to each motor (the duty as written
// to the board, the direction as set on its pins), whether the boat is held
// and by whom, and whose lease runs, published on the motors topic
// (gMotorsTopic; wire.h's BoatWord) through mqtt_Publish, QoS 0, not retained:
// a dead boat's last word must not look live, the will's "offline" is its
// death notice.
//
// A thread of its own publishes it kWordSettleNs after a change, or within
// kWordGapNs of the word before (so at most 20 words a second), once a second while a motor runs or
// the boat is held, when the lease lapses, when the broker has granted the subscription on a new
// connection and on a report request. The keepers tell it of a change of their
// duty with word_Changed: one store and one futex wake, no lock, no allocation.
#pragma once

#include "clock.h"
#include "wire.h"

#include <cstdint>

// The shortest time between two words.
constexpr int64_t kWordGapNs = 50 * kNsPerMs;
// How long after a change the word waits for what else the same command changes.
constexpr int64_t kWordSettleNs = 2 * kNsPerMs;
// How often a word goes out while a motor runs or the boat is held, without a change.
constexpr int64_t kWordEveryNs = kNsPerSec;

// Something the word shows has changed, or a word is asked for: the word's
// thread publishes one soon. From any thread, a keeper's included (a store and
// a FUTEX_WAKE); nothing before word_Start.
void word_Changed();

// The word as it stands at now_mono (CLOCK_MONOTONIC ns): from the motor table,
// the helm and the wall clock.
BoatWord word_Now(int64_t now_mono);

// Whether the word is on (a motors topic is set); from then on word_Changed
// wakes the thread. Called once before the word's thread starts.
bool word_Start();

// The word's thread: publishes the word as said above, for as long as the
// process runs.
void *word_function(void *arg);
