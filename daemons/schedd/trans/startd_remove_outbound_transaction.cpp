// The remove order of one step to one machine's execution daemon.
#include "trans/startd_remove_outbound_transaction.h"

#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "records/job/status.h"
#include "step/schedd_step.h"

StartdRemoveOutboundTransaction::StartdRemoveOutboundTransaction(ScheddStep* ss, int i, KvDaemon* d)
    : StartdStepOrderOutboundTransaction(CMD_KillJob, ss, i, d, 0)
{
    maxTries = REMOVE_TRIES;
}

void StartdRemoveOutboundTransaction::do_command()
{
    if (!(status = sendStepId())) return;
    KwStream& s = *stream;
    s.decode();
    answer = -2;
    status = s.route(answer) && s.skiprecord();
    if (!status)
        dprintfx(D_ALWAYS, 0, "REMOVE_FRGN_JOB: Step %s cannot receive ack from machine %s.\n", step->id().chars(),
                 machineName());
}

OutboundTransAction::_reinit_rc StartdRemoveOutboundTransaction::reInit(int)
{
    // Nothing left to answer there: the step ended on that machine, or the
    // machine is no longer the step's.
    Status* there = step->machineStatus(machineIndex);
    if (there == nullptr || there->isTerminated() || there->state() == Status::TERMINATED_VACATE)
        return REINIT_GIVE_UP;
    tries++;
    if (tries <= maxTries) return REINIT_RESEND;
    dprintfx(D_ALWAYS, 0, "REMOVE_FRGN_JOB: Step %s tried to send to Startd on %s %d times. Giving up.\n",
             step->id().chars(), machineName(), tries);
    if (daemon) daemon->forceRemove(step, machineIndex);
    return REINIT_GIVE_UP;
}
