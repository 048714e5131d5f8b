// Real-time priority for the controller's own threads. The program takes it
// rather than the service manager (CPUSchedulingPolicy=), since a kernel with
// real-time group scheduling refuses it to a service's cgroup that was given
// no real-time time, and the service manager then fails the whole start.
#pragma once

// Puts the calling thread under SCHED_FIFO at gRtPriority (BOAT_RT_PRIORITY;
// 0 does nothing), so the threads it starts afterwards inherit it. Above the
// soft RLIMIT_RTPRIO (LimitRTPRIO= of the unit) it takes the limit instead,
// saying so in one line. Refused (no limit, no real-time time for the
// cgroup), it says so in one line on standard error and the thread runs on at
// normal priority. Returns the priority taken, 0 for none.
int realtime_Take();
