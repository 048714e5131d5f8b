// Real-time priority, taken by the program itself.
#include "realtime.h"

#include "console.h"
#include "settings.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sched.h>
#include <sys/resource.h>

namespace {

// errno of the attempt, 0 when it was taken.
int try_fifo(int priority) {
    struct sched_param param {};
    param.sched_priority = priority;
    return sched_setscheduler(0, SCHED_FIFO, &param) == 0 ? 0 : errno;
}

} // namespace

int realtime_Take() {
    int wanted = gRtPriority;
    if (wanted <= 0) {
        return 0;
    }
    int err = try_fifo(wanted);
    if (err == 0) {
        return wanted;
    }
    // Without CAP_SYS_NICE the soft limit is the most the kernel allows.
    struct rlimit limit {};
    if (err == EPERM && getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur > 0 && limit.rlim_cur < static_cast<rlim_t>(wanted)) {
        int allowed = static_cast<int>(limit.rlim_cur);
        err = try_fifo(allowed);
        if (err == 0) {
            console_Warning(
                "Real-time priority %d is above the limit of %d (LimitRTPRIO=): running at %d\n",
                wanted, allowed, allowed);
            return allowed;
        }
    }
    char reason[128];
    console_Warning("Real-time priority %d refused (%s): running at normal priority\n", wanted,
                    strerror_r(err, reason, sizeof reason));
    return 0;
}
