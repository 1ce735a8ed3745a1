// HeartbeatTimer: the watch over the API process of an interactive job,
// made by the job's record. In this release it keeps what it was made with
// and never connects: the heartbeat to API processes is not available yet,
// which the constructor logs.
#ifndef VORAX_DAEMONS_SCHEDD_QUEUE_HEARTBEAT_TIMER_H
#define VORAX_DAEMONS_SCHEDD_QUEUE_HEARTBEAT_TIMER_H

#include <ctime>

#include "foundation/concurrency/interval_timer.h"
#include "foundation/containers/kw_string.h"

class KwMachine;
class ScheddJob;

class HeartbeatTimer : public IntervalTimer {
public:
    explicit HeartbeatTimer(ScheddJob* job);
    ~HeartbeatTimer() override;

    // One heartbeat: not run in this release (logged, nothing connects).
    void IntervalAction() override;

    string jobId;                 // empty when the job or its machine was not found
    time_t submitTime = 0;
    int apiPort = -1;
    KwMachine* submittingMachine = nullptr;   // not looked up in this release
    int actionCount = 1;
};

#endif
