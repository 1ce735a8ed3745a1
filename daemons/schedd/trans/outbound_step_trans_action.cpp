// The base of the outbound transactions about one step.
#include "trans/outbound_step_trans_action.h"

#include "step/schedd_step.h"

OutboundStepTransAction::OutboundStepTransAction(int code, SocketType type, ScheddStep* ss, int requeue)
    : OutboundTransAction(code, type), step(ss), tries(0), maxTries(0), requeueMode(requeue)
{
    // Without a step record no reference is taken, and the destructor and queue hooks test for
    // that too.
    if (step) step->get_stepRef("OutboundStepTransAction::OutboundStepTransAction(int, SocketType, ScheddStep*, Requeue)");
}

OutboundStepTransAction::~OutboundStepTransAction()
{
    if (step) step->rel_stepRef("virtual OutboundStepTransAction::~OutboundStepTransAction()");
}

void OutboundStepTransAction::enqueued(MachineQueue* q)
{
    OutboundTransAction::enqueued(q);
    if (step) step->enqueued(this);
}

void OutboundStepTransAction::dequeued()
{
    // Undoes enqueued in reverse order: the step record lets go of the transaction before the base
    // class handles the removal.
    if (step) step->dequeued(this);
    OutboundTransAction::dequeued();
}
