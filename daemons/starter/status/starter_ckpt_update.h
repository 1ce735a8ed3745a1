// A checkpoint report that reaches the starter (command 93) from a process
// of the step: a request (event 0) is answered, a start, end or failure is
// recorded and passed on to the execution daemon.
#ifndef VORAX_DAEMONS_STARTER_STATUS_STARTER_CKPT_UPDATE_H
#define VORAX_DAEMONS_STARTER_STATUS_STARTER_CKPT_UPDATE_H

#include "records/job/status.h"

class JobMgr;

class StarterCkptUpdateData : public CkptUpdateData {
public:
    explicit StarterCkptUpdateData(JobMgr* mgr) : jobMgr(mgr) {}

    // Event 0: granted at once when the step has a master task, else the
    // execution daemon is asked; the answer is left in accepted.
    int requestCkpt(Step* s) override;
    // Event 1: the step is marked checkpointing from the reported start.
    int processCkptStart(Step* s) override;
    // Events 2 and 3: the end is recorded unless a checkpoint program of
    // the starter runs (which reports its own); an end, or a failure with
    // no program running, is passed on and the after-checkpoint action runs
    // with the report's wait flag.
    int processCkptEnd(Step* s) override;
    // Event 4: the step's marks are cleared, the report passed on, and the
    // after-checkpoint action runs for a failure.
    int processCkptStartFail(Step* s) override;

private:
    JobMgr* jobMgr;
};

#endif
