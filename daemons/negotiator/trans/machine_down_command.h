// MachineFailure (code 2) to a job queue daemon, logged as
// "MachineMayBeDown": machines of one of its steps may be down. The record
// is a string element with the step identifier and an array element of
// strings with the machine names; the daemon answers one integer, which
// is logged and changes nothing.
//
// A notice that cannot be delivered while the daemon is down is not lost:
// it goes back to the negotiator's kept notices (MachineDownNotices) and
// is sent again once the daemon is up.
#ifndef VORAX_DAEMONS_NEGOTIATOR_TRANS_MACHINE_DOWN_COMMAND_H
#define VORAX_DAEMONS_NEGOTIATOR_TRANS_MACHINE_DOWN_COMMAND_H

#include "trans/outbound_step_trans_action.h"
#include "foundation/containers/kw_string.h"
#include "foundation/wire/vector.h"

class MachineDownCommand : public OutboundStepTransAction {
public:
    // Copies the step identifier and the machine names.
    MachineDownCommand(cmStep* s, const Vector<string>& names);
    void do_command() override;
    // Sent again while the step's job queue daemon is up; otherwise the
    // notice is kept until it is.
    _reinit_rc reInit(int attempts) override;
    // The queue gave the order up: the notice is kept.
    void cancel() override;

    string stepId;
    Vector<string> machines;
    int acknowledgement;   // -1 until one is read

private:
    void keepNotice();
    int kept;
};

#endif
