// One checkpoint progress report as the negotiator applies it. Of the
// report only the step and the checkpoint's start and end times are
// read: while a checkpoint runs its step is out of both wall-clock limit
// queues, so neither limit fires; at its end both limit end times move
// on by the time it took and the step is filed again as its state and
// limits say. A failed checkpoint's end counts as an end; a start failure
// and a request change nothing.
#ifndef VORAX_DAEMONS_NEGOTIATOR_TRANS_CM_CKPT_UPDATE_DATA_H
#define VORAX_DAEMONS_NEGOTIATOR_TRANS_CM_CKPT_UPDATE_DATA_H

#include "records/job/status.h"

class CmCkptUpdateData : public CkptUpdateData {
public:
    // The caller holds Update Queues and the step's write lock.
    int processCkptStart(Step* s) override;
    int processCkptEnd(Step* s) override;
};

#endif
