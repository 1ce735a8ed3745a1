// The vacate order of one step to one machine's execution daemon.
#include "trans/startd_vacate_outbound_transaction.h"

#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "foundation/wire/all_commands.h"
#include "records/job/status.h"
#include "step/schedd_step.h"

// The last argument is requeue mode 1, the value reInit tests before it counts a try.
StartdVacateOutboundTransaction::StartdVacateOutboundTransaction(ScheddStep* ss, int i, KvDaemon* d)
    : StartdStepOrderOutboundTransaction(CMD_VacateJob, ss, i, d, 1)
{
    maxTries = VACATE_TRIES;
}

void StartdVacateOutboundTransaction::do_command()
{
    if (!(status = sendStepId())) return;
    const char* id = step->id().chars();
    KwStream& s = *stream;
    s.decode();
    // Reset on each try, so an answer from an earlier one is not taken for this one.
    answer = -2;
    int got = s.route(answer);
    status = got ? s.skiprecord() : 0;
    // A received -2 cannot be told from no answer, so it counts as a failure even when the read
    // worked.
    if (!status || answer == -2) {
        dprintfx(D_ALWAYS, 0, "VACATE_FRGN_JOB: Step %s cannot receive ack from machine %s. Will requeue.\n", id,
                 machineName());
        status = 0;
        return;
    }
    // status stays nonzero here: the exchange itself worked, and the rejection settles the order.
    // Both calls are made under the step's lock.
    if (answer == -1) {
        // The execution daemon does not hold the step: it is rejected there.
        static const char* const fn = "virtual void StartdVacateOutboundTransaction::do_command()";
        step->Lock(fn);
        step->requeueStep(machineIndex, Status::VACATED);
        if (daemon) daemon->rejectStep(step, machineIndex);
        step->UnLock(fn);
    }
}

OutboundTransAction::_reinit_rc StartdVacateOutboundTransaction::reInit(int)
{
    // From tries 0 with the limit of 3, failures 1 to 3 resend; the fourth makes tries 4, which
    // calls forceIdle for the machine and gives up. The attempt count passed in is not used.
    if (requeueMode == 1) tries++;
    if (tries > maxTries) {
        dprintfx(D_ALWAYS, 0, "VACATE_FRGN_JOB: Step %s cannot contact Startd on %s. Purging vacate request.\n",
                 step->id().chars(), machineName());
        if (daemon) daemon->forceIdle(step, machineIndex);
        return REINIT_GIVE_UP;
    }
    dprintfx(D_ALWAYS, 0, "VACATE_FRGN_JOB: Step %s retrying vacate request to %s.\n", step->id().chars(),
             machineName());
    return REINIT_RESEND;
}

void StartdVacateOutboundTransaction::cancel_requeue()
{
    dprintfx(D_SCHEDD, 0, "VACATE_FRGN_JOB: Calling purgeIdle for step %s.\n", step->id().chars());
    if (daemon) daemon->forceIdle(step, machineIndex);
}
