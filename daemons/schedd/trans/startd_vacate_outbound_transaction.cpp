// The vacate order of one step to one machine's execution daemon.
#include "trans/startd_vacate_outbound_transaction.h"

#include <cerrno>

#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "foundation/wire/all_commands.h"
#include "kwapi/trans/trans_glue.h"
#include "records/job/status.h"
#include "records/machine/kw_machine.h"
#include "step/schedd_step.h"

StartdVacateOutboundTransaction::StartdVacateOutboundTransaction(ScheddStep* ss, int i, KvDaemon* d)
    : OutboundStepTransAction(CMD_VacateJob, KW_SOCK_STREAM, ss, 1), machineIndex(i), daemon(d)
{
    maxTries = VACATE_TRIES;
    sourceDaemon = KW_ROUTE_SCHEDD;
    targetDaemon = KW_ROUTE_STARTD;
}

const char* StartdVacateOutboundTransaction::machineName() const
{
    KwMachine* m = step ? step->machineList(machineIndex) : nullptr;
    return m ? m->name.chars() : "";
}

void StartdVacateOutboundTransaction::do_command()
{
    const char* id = step->id().chars();
    dprintfx(0, 0x100000, "VACATE_FRGN_JOB: Step %s enqueued to Startd on %s.\n", id, machineName());
    KwStream& s = *stream;
    string stepId = step->id();
    if (!(status = s.route(stepId))) {
        dprintfx(D_ALWAYS, 0, "VACATE_FRGN_JOB: Step %s cannot send id to %s. errno = %d.\n", id, machineName(), errno);
        return;
    }
    if (!(status = s.endofrecord(TRUE))) return;
    s.decode();
    answer = -2;
    int got = s.route(answer);
    status = got ? s.skiprecord() : 0;
    if (!status || answer == -2) {
        dprintfx(D_ALWAYS, 0, "VACATE_FRGN_JOB: Step %s cannot receive ack from machine %s. Will requeue.\n", id,
                 machineName());
        status = 0;
        return;
    }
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
    dprintfx(0, 0x100000, "VACATE_FRGN_JOB: Calling purgeIdle for step %s.\n", step->id().chars());
    if (daemon) daemon->forceIdle(step, machineIndex);
}
