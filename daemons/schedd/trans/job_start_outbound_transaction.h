// JobStartOutboundTransaction: the start order (3, JobStart) of one step to
// the execution daemon of one of its machines alone, queued on that
// machine's queue; the restart of one machine of a step
// (KvDaemon::nodeReStartThread) sends it. It carries the step's job cut
// down to what that machine runs (enableRoute) and reads one int: -1 the
// step is dispatched there already, 0 it cannot be started there; both
// reject the step on that machine. Any other answer accepts the start.
//
// Three failed tries are tried again; the fourth gives up and rejects the
// step on that machine, as does an order the queue cancels. While the
// order exists its machine's flag word has START_QUEUED set.
#ifndef VORAX_DAEMONS_SCHEDD_TRANS_JOB_START_OUTBOUND_TRANSACTION_H
#define VORAX_DAEMONS_SCHEDD_TRANS_JOB_START_OUTBOUND_TRANSACTION_H

#include "foundation/containers/kw_string.h"
#include "trans/outbound_step_trans_action.h"

class KvDaemon;

class JobStartOutboundTransaction : public OutboundStepTransAction {
public:
    enum { START_TRIES = 3 };
    JobStartOutboundTransaction(ScheddStep* ss, int machineIndex, KvDaemon* d);
    ~JobStartOutboundTransaction() override;

    // What of the step's job travels to the machine at machineIndex: of
    // the machines that one, of the nodes those it runs, of the steps the
    // one started, of the tasks the master task only to the step's first
    // machine (its master machine), as the elements routed only to it.
    int enableRoute(Element* e) override;
    void do_command() override;
    _reinit_rc reInit(int attempts) override;
    void cancel_requeue() override;

    KvDaemon* daemon;
    int machineIndex;
    // The answer read (-2: none).
    int answer = -2;

private:
    const char* machineName() const;
    string dispatchText() const;
    // The step is rejected on the machine with that text.
    void reject(const string& why);
};

#endif
