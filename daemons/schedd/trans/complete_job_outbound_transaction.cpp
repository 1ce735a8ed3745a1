// The complete order of one step to one machine's execution daemon.
#include "trans/complete_job_outbound_transaction.h"

#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "records/machine/kw_machine.h"
#include "step/schedd_step.h"

CompleteJobOutboundTransaction::CompleteJobOutboundTransaction(ScheddStep* ss, int i, KvDaemon* d)
    : StartdStepOrderOutboundTransaction(CMD_CompleteJob, ss, i, d, 0)
{
    // This is the limit reInit compares tries with. Counting from 0, five failures lead to a
    // resend, and the sixth makes tries 6, which is also the number the give-up message prints.
    maxTries = COMPLETE_TRIES;
}

void CompleteJobOutboundTransaction::do_command()
{
    const char* id = step->id().chars();
    KwStream& s = *stream;
    dprintfx(D_SCHEDD, 0, "COMPLETE_JOB: Step %s transmitting step id to Startd at %s.\n", id, machineName());
    // The stream's route call both reads and writes its argument, depending on direction, so it
    // gets a local copy instead of the step's own id.
    string stepId = step->id();
    if (!s.route(stepId)) {
        dprintfx(D_ALWAYS, 0, "COMPLETE_JOB: Step %s cannot send step id to Startd %s.\n", id, machineName());
        status = 0;
        return;
    }
    // Reset on each try: the same object is sent again after a failure, and an answer left from an
    // earlier try must not pass for this one's.
    answer = -2;
    status = s.endofrecord(TRUE);
    if (status) {
        s.decode();
        status = s.route(answer) && s.skiprecord();
    }
    if (!status) {
        dprintfx(D_ALWAYS, 0, "COMPLETE_JOB: Step %s cannot receive ack from Startd at %s.\n", id, machineName());
        return;
    }
    // An answer of 0 is still a completed exchange, so status stays nonzero and the removal is
    // done here, not left to the retries running out in reInit.
    if (answer == 0) {
        dprintfx(D_ALWAYS, 0, "COMPLETE_JOB: Startd cannot find step %s on %s. Calling forceRemoveByMachine.\n", id,
                 machineName());
        if (daemon)
            if (KwMachine* m = step->machineList(machineIndex)) daemon->forceRemoveByMachine(step, m);
    }
}

OutboundTransAction::_reinit_rc CompleteJobOutboundTransaction::reInit(int)
{
    tries++;
    if (tries <= maxTries) return REINIT_RESEND;
    dprintfx(D_ALWAYS, 0, "COMPLETE_JOB: Step %s tried to send to Startd on %s %d times. Giving up.\n",
             step->id().chars(), machineName(), tries);
    dprintfx(D_ALWAYS, 0, "COMPLETE_JOB: Removing job step.\n");
    if (daemon) daemon->forceRemove(step, machineIndex);
    return REINIT_GIVE_UP;
}
