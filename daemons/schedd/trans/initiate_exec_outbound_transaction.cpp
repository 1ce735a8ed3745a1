// The order to start a parallel step's tasks on its master machine.
#include "trans/initiate_exec_outbound_transaction.h"

#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/trans_glue.h"
#include "records/machine/kw_machine.h"
#include "step/schedd_step.h"

InitiateExecOutboundTransaction::InitiateExecOutboundTransaction(ScheddStep* ss, KvDaemon* d)
    : OutboundStepTransAction(CMD_InitiateExec, KW_SOCK_STREAM, ss, 0), daemon(d)
{
    sourceDaemon = KW_ROUTE_SCHEDD;
    targetDaemon = KW_ROUTE_STARTD;
}

// Every early return on a failed send or read leaves status at 0. A negative answer leaves status
// set, because the exchange itself worked, and is settled here by vacating the step instead of
// sending the order again.
void InitiateExecOutboundTransaction::do_command()
{
    static const char* const fn = "virtual void InitiateExecOutboundTransaction::do_command()";
    const char* id = step->id().chars();
    dprintfx(D_SCHEDD, 0, "EXEC_START: Step %s transmitting to Startd.\n", id);
    KwStream& s = *stream;
    string stepId = step->id();
    if (!(status = s.route(stepId) && s.endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, 0, "EXEC_START: Step %s cannot be sent to Startd.\n", id);
        return;
    }
    // The same stream carries the answer back, so it has to be turned to decoding before the int
    // is read.
    s.decode();
    int a = 0;
    status = s.route(a);
    if (!status) {
        dprintfx(D_ALWAYS, 0, "EXEC_START: Step %s cannot receive ack from Startd.\n", id);
        return;
    }
    s.skiprecord();
    // Stored only once the int has been read, so answer keeps -100 after a failed send or read.
    answer = a;
    if (a >= 0) return;
    KwMachine* m = step->machineList(machineIndex);
    dprintfx(D_ALWAYS, 0, "EXEC_START: Step %s Startd unable to process exec start on %s. Vacating job step.\n", id,
             m ? m->name.chars() : "");
    if (daemon == nullptr) return;
    // The step's lock is held across the daemon's change to the step. The test for a missing
    // daemon comes before it, so no return leaves the lock held.
    step->Lock(fn);
    daemon->vacateStep(step);
    step->UnLock(fn);
}

void InitiateExecOutboundTransaction::cancel_requeue()
{
    static const char* const fn = "virtual void InitiateExecOutboundTransaction::cancel_requeue()";
    dprintfx(D_ALWAYS, 0, "EXEC_START: Rejecting job step %s.\n", step->id().chars());
    if (daemon == nullptr) return;
    step->Lock(fn);
    daemon->purgeReject(step, machineIndex);
    step->UnLock(fn);
}
