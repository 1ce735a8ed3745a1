// The three checkpoint clocks of the steps of this node: time-delay queues
// of the steps' jobs, ordered by the expiry of the job's step (then its
// id). A released interval entry orders an interval checkpoint of the
// step; the limit queues stand for the enforcement of the checkpoint time
// limit.
#ifndef VORAX_DAEMONS_STARTD_CKPT_CKPT_TIMERS_H
#define VORAX_DAEMONS_STARTD_CKPT_CKPT_TIMERS_H

#include "foundation/objects/time_delay_queue.h"

class StartdStep;

int ckptIntervalCompare(void* a, void* b);
int ckptSoftDateCompare(void* a, void* b);
int ckptHardDateCompare(void* a, void* b);

class CkptIntervalQueue : public TimeDelayQueue {
public:
    CkptIntervalQueue() : TimeDelayQueue(ckptIntervalCompare) {}
    int get_timestamp(Context* entry) override;
    int process(Context* entry) override;
};

class CkptSoftLimitQueue : public TimeDelayQueue {
public:
    CkptSoftLimitQueue() : TimeDelayQueue(ckptSoftDateCompare) {}
    int get_timestamp(Context* entry) override;
    int process(Context* entry) override;
};

class CkptHardLimitQueue : public TimeDelayQueue {
public:
    CkptHardLimitQueue() : TimeDelayQueue(ckptHardDateCompare) {}
    int get_timestamp(Context* entry) override;
    int process(Context* entry) override;
};

// The node's queues, made on first use and kept for the daemon's life.
CkptIntervalQueue& ckpt_interval_queue();
CkptSoftLimitQueue& ckpt_soft_limit_queue();
CkptHardLimitQueue& ckpt_hard_limit_queue();

// The step of a queue entry (the first step of the job), or null.
StartdStep* ckpt_entry_step(void* entry);

#endif
