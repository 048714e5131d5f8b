// The idle-cost baseline: what two threads ticking at 1 kHz cost and nothing
// more, the least a controller whose two motor keepers tick every millisecond
// even with the motors stopped could spend idle.
#include <pthread.h>
#include <time.h>

namespace {

void *tick(void *) {
    const struct timespec ms = {0, 1000000};
    for (;;) {
        clock_nanosleep(CLOCK_MONOTONIC, 0, &ms, nullptr);
    }
    return nullptr;
}

} // namespace

int main() {
    pthread_t threads[2];
    for (pthread_t &t : threads) {
        if (pthread_create(&t, nullptr, tick, nullptr) != 0) {
            return 1;
        }
    }
    for (pthread_t &t : threads) {
        pthread_join(t, nullptr);
    }
    return 0;
}
