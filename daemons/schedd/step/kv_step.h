// KvStep: the job queue daemon's step. Beyond the shared Step it carries
// the executable lock: senders of the executable to starters hold it
// shared, the spool cleanup exclusively.
#ifndef VORAX_DAEMONS_SCHEDD_STEP_KV_STEP_H
#define VORAX_DAEMONS_SCHEDD_STEP_KV_STEP_H

#include "records/job/step.h"

class KvStep : public Step {
public:
    KvStep() : executableLock(1, 0) {}
    ~KvStep() override {}

    // Step::_allocFcn: every step the daemon decodes or reads back is a
    // KvStep.
    static Step* createKvStep() { return new KvStep(); }

    // The step's wire form is the shared step's for now; the daemon's own
    // step fields join it with the step life cycle.
    int encode(KwStream& s) override { return Step::encode(s); }

    // Whether the step travels on the stream being written: the thread's
    // current transaction decides (the history write routes only the step
    // it writes); 1 when there is none.
    int enableRoute() override;

    Semaphore executableLock;
    // Set once the step's record is in the job history file, so that it
    // is written once.
    int historyWritten = 0;
    // Set by a vacate of a step on user hold; the JobVacated report
    // carries it to the negotiator.
    int vacateHoldMark = 0;
    // Set while a checkpoint abort stands in for a removal.
    int removeAfterCkpt = 0;
};

#endif
