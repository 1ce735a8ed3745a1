/*
 * Carries a step's statuses directly to the job queue daemon after the report up the tree failed
 * or was refused. HierarchicalStatusOutboundTransaction::handToSchedd fills it through
 * appendStatus and queues it, and do_command reuses that class's exchange. A negative answer leads
 * to refusedBySchedd, which has the step terminated here; a failed exchange clears status and
 * leaves the question of resending to reInit.
 */
#include "protocol/hierarchical_status_fail_outbound_transaction.h"

#include "core/startd.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "protocol/hierarchical_status_outbound_transaction.h"
#include "protocol/startd_job_cmd.h"

HierarchicalStatusFailOutboundTransaction::HierarchicalStatusFailOutboundTransaction(const string& id, int dispatch)
    : HierarchicalReportOutboundTransaction(CMD_HierarchicalStatusCmd, id), dispatchTime(dispatch)
{
}

void HierarchicalStatusFailOutboundTransaction::appendStatus(KwMachine& m, Status& s)
{
    dprintfx(D_HIERARCHICAL, 0, "H_STATUS_SEND:The Status appended to StatusList for the machine (%s) is (%s).\n",
             m.name.chars(), s.stateName());
    append(m, s);
}

void HierarchicalStatusFailOutboundTransaction::do_command()
{
    if (!status)
        return;
    const char* peer = peerName();
    if (!HierarchicalStatusOutboundTransaction::exchange(*stream, stepId, dispatchTime, statuses, peer, ack)) {
        status = 0;
        return;
    }
    dprintfx(D_STARTD, 0, "H_STATUS_SEND: Status List routed successfully to %s for step %s, dispatched at (%s).\n",
             peer, stepId.chars(), StartdJobCmd::dispatchText(dispatchTime).c_str());
    dprintfx(D_STARTD, 0, "H_STATUS_SEND: Acknowledgement, %d, received from %s for job step %s.\n", ack, peer,
             stepId.chars());
    // ack holds the peer's answer only once exchange has returned 1, so this test must stay behind
    // the early return above.
    if (ack < 0)
        refusedBySchedd(peer);
}

void HierarchicalStatusFailOutboundTransaction::refusedBySchedd(const char* peer)
{
    dprintfx(D_ALWAYS, 0,
             "H_STATUS_SEND: The Schedd on %s, does not recognize job step %s. The job step will be removed from this "
             "node.\n",
             peer, stepId.chars());
    // On the delivering thread, as a refused status (63) is: the removal
    // only signals the step's starter.
    if (Startd* d = Startd::theStartd)
        d->starter_table.terminate_job(0, stepId);
}

OutboundTransAction::_reinit_rc HierarchicalStatusFailOutboundTransaction::reInit(int attempts)
{
    dprintfx(D_ALWAYS, 0, "HIERARCHICAL_JOB_STATUS: HierarchicalStatusFailOutboundTransaction failed.\n");
    // Passing statuses are retried as well as final ones: unlike the accounting, there is no
    // anyFinal test before failRetry.
    return failRetry(attempts, "HIERARCHICAL_JOB_STATUS", stepId);
}
