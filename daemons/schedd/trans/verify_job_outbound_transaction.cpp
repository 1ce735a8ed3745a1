// The verify order of one step to one machine's execution daemon.
#include "trans/verify_job_outbound_transaction.h"

#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "records/job/status.h"
#include "step/schedd_step.h"

// The flag goes up here and comes down in the destructor, so delivery, another attempt and giving
// up need no flag handling of their own. The base sets step and machineIndex and has to be built
// first.
VerifyJobOutboundTransaction::VerifyJobOutboundTransaction(ScheddStep* ss, int i, KvDaemon* d)
    : StartdStepOrderOutboundTransaction(CMD_VerifyJob, ss, i, d, 1)
{
    if (step) step->setMachineFlag(machineIndex, ScheddStep::VERIFY_QUEUED);
}

VerifyJobOutboundTransaction::~VerifyJobOutboundTransaction()
{
    if (step) step->clearMachineFlag(machineIndex, ScheddStep::VERIFY_QUEUED);
}

// A dispatch time of 0 means none is recorded and is logged as UNKNOWN, not as a date in 1970.
string VerifyJobOutboundTransaction::dispatchText() const
{
    int t = step->step()->dispatchTime;
    return t == 0 ? string("UNKNOWN") : KvDaemon::localDate(t);
}

int VerifyJobOutboundTransaction::sendAfterId(KwStream& s)
{
    int dispatch = step->step()->dispatchTime;
    if (!s.route(dispatch)) {
        dprintfx(D_ALWAYS, 0, "VERIFY_JOB: Cannot send dispatch time %s for step id %s to machine %s.\n",
                 dispatchText().chars(), step->id().chars(), machineName());
        return 0;
    }
    return 1;
}

void VerifyJobOutboundTransaction::do_command()
{
    const char* id = step->id().chars();
    dprintfx(D_SCHEDD, 0, "VERIFY_JOB: Step %s (dispatched at %s) status requested from machine %s.\n", id,
             dispatchText().chars(), machineName());
    if (!(status = sendStepId())) return;
    KwStream& s = *stream;
    // Turns the stream round: from here route() fills its argument instead of sending it.
    s.decode();
    // Set back before each read, so that an answer left by an earlier attempt is not taken for
    // this one's.
    answer = -1;
    int got = s.route(answer);
    if (got) s.skiprecord();
    if (!got || answer == -1) {
        dprintfx(D_ALWAYS, 0, "VERIFY_JOB: Cannot receive ack from Startd on machine %s for step %s. Will requeue.\n",
                 machineName(), id);
        status = 0;
        return;
    }
    // Even an answer of 0 ends the order as delivered: the exchange worked, and asking again would
    // not change it.
    status = 1;
    // 0: the execution daemon does not know the step; any other value
    // confirms it there.
    if (answer == 0 && daemon) daemon->noVerification(step, machineIndex);
}

void VerifyJobOutboundTransaction::cancel_requeue()
{
    static const char* const fn = "virtual void VerifyJobOutboundTransaction::cancel_requeue()";
    if (daemon == nullptr) return;
    const char* id = step->id().chars();
    // The lock is held from reading the state through the purge, so that the purge chosen still
    // fits the step when it runs.
    step->Lock(fn);
    Status* s = step->machineStatus(machineIndex);
    // A machine without a status gives -1, which matches no case and so ends in purgeRemove.
    int state = s ? s->state() : -1;
    switch (state) {
    case 1: case 2: case 7: case 10:
        dprintfx(D_SCHEDD, 0, "VERIFY_JOB::cancel_requeue: Calling purgeIdle for step %s.\n", id);
        daemon->purgeIdle(step, machineIndex);
        break;
    case 6:
        dprintfx(D_SCHEDD, 0, "VERIFY_JOB::cancel_requeue: Calling purgeComplete for step %s.\n", id);
        daemon->purgeComplete(step, machineIndex);
        break;
    case 8:
        dprintfx(D_SCHEDD, 0, "VERIFY_JOB::cancel_requeue: Calling purgeRemove for step %s.\n", id);
        daemon->purgeRemove(step, machineIndex);
        break;
    default:
        dprintfx(D_ALWAYS, 0, "VERIFY_JOB::cancel_requeue: Invalid state %d for step %s. Calling purgeRemove.\n",
                 state, id);
        daemon->purgeRemove(step, machineIndex);
        break;
    }
    step->UnLock(fn);
}
