// The boat's word on the motors topic.
#include "word.h"

#include "broker_settings.h"
#include "device.h"
#include "helm.h"
#include "mqttjson.h"

#include <atomic>
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The thread's futex word: 1 once something changed since it last looked.
// Raised by word_Changed (any thread), lowered by the thread before it reads.
std::atomic<int> wanted{0};
// Whether there is a thread to wake; set by word_Start, before any keeper runs.
std::atomic<bool> on{false};

static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);
int *futex_word() {
    return reinterpret_cast<int *>(&wanted);
}

// Until deadline_ns (CLOCK_MONOTONIC; 0: none), a wake, or wanted no longer 0.
void wait_for_change(int64_t deadline_ns) {
    struct timespec deadline = {static_cast<time_t>(deadline_ns / kNsPerSec),
                                static_cast<long>(deadline_ns % kNsPerSec)};
    syscall(SYS_futex, futex_word(), FUTEX_WAIT_BITSET_PRIVATE, 0,
            deadline_ns != 0 ? &deadline : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
}

// When the next word is due without a change: a second after this one while a
// motor runs or the boat is held, and when the lease lapses; 0: not before a change.
int64_t next_due(const BoatWord &word, const HelmState &helm, int64_t sent_at) {
    int64_t due = 0;
    bool running = false;
    for (const MotorWord &m : word.motors) {
        running = running || m.duty > 0;
    }
    if (running || word.held) {
        due = sent_at + kWordEveryNs;
    }
    if (helm.driver.has_value() && (due == 0 || helm.driver_until_ns < due)) {
        due = helm.driver_until_ns;
    }
    return due;
}

BoatWord build(int64_t now_mono, HelmState &helm) {
    BoatWord word;
    for (int i = 0; i < kMotorCount; i++) {
        word.motors[i].duty = motors[i].applied.load(std::memory_order_relaxed);
        word.motors[i].astern = motors[i].astern.load(std::memory_order_relaxed);
    }
    helm = helm_State(now_mono);
    word.held = helm.held;
    word.held_by = helm.held_by;
    word.driver = helm.driver;
    word.ts_ms = now_ns(CLOCK_REALTIME) / kNsPerMs;
    return word;
}

} // namespace

void word_Changed() {
    if (!on.load(std::memory_order_relaxed)) {
        return;
    }
    wanted.store(1, std::memory_order_release);
    syscall(SYS_futex, futex_word(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

BoatWord word_Now(int64_t now_mono) {
    HelmState helm;
    return build(now_mono, helm);
}

bool word_Start() {
    on.store(!gMotorsTopic.empty(), std::memory_order_relaxed);
    return !gMotorsTopic.empty();
}

void *word_function(void *) {
    int64_t sent_at = 0; // when the last word went out; 0: none yet
    int64_t due = 0;     // when the next is due without a change; 0: not before one
    for (;;) {
        int64_t now = now_ns();
        bool changed = wanted.load(std::memory_order_acquire) != 0;
        if (!changed && (due == 0 || now < due)) {
            wait_for_change(due);
            continue;
        }
        if (changed) {
            // What one command changes (the helm's verdict, then the keeper's
            // write a moment later) goes out as one word, and changes closer
            // together than the gap go out as one too.
            int64_t at = now + kWordSettleNs;
            if (sent_at != 0 && at < sent_at + kWordGapNs) {
                at = sent_at + kWordGapNs;
            }
            sleep_until_ns(at);
            now = now_ns();
        }
        // Lowered before the state is read: a change after this raises it again.
        wanted.exchange(0, std::memory_order_acquire);
        HelmState helm;
        BoatWord word = build(now, helm);
        mqtt_Publish(gMotorsTopic.c_str(), wire_Word(word).c_str(), 0, false);
        sent_at = now;
        due = next_due(word, helm, sent_at);
    }
    return nullptr;
}
