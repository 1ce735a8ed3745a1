// OutboundStepTransAction: the base of the job queue daemon's outbound
// transactions about one step. With a step record it holds one step
// reference for its whole life and is kept in the record's list of active
// transactions while a queue holds it, so that a step going back to Idle
// can purge what is still queued for it. The reports to the negotiator
// carry no step record.
#ifndef VORAX_DAEMONS_SCHEDD_TRANS_OUTBOUND_STEP_TRANS_ACTION_H
#define VORAX_DAEMONS_SCHEDD_TRANS_OUTBOUND_STEP_TRANS_ACTION_H

#include "kwapi/trans/trans_action.h"

class ScheddStep;

class OutboundStepTransAction : public OutboundTransAction {
public:
    // A null step record: a transaction about a step it does not hold.
    OutboundStepTransAction(int code, SocketType type, ScheddStep* ss, int requeueMode);
    ~OutboundStepTransAction() override;

    void enqueued(MachineQueue* q) override;
    void dequeued() override;
    void cancel() override { cancel_requeue(); }
    // What a cancelled order means for the step; nothing here.
    virtual void cancel_requeue() {}

    ScheddStep* stepRecord() const { return step; }

    ScheddStep* step;
    int tries;
    int maxTries;
    int requeueMode;
};

#endif
