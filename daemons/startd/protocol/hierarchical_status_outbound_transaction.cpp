/*
 * Reports the statuses of a step's machines to the peer above and falls back to the job queue
 * daemon. do_command runs exchange on the stream; a negative answer calls handToSchedd at once,
 * while a broken exchange clears status and the fallback comes through reInit. handToSchedd copies
 * the list into a HierarchicalStatusFailOutboundTransaction with the same step id and dispatch
 * time and queues it for scheddHost. That transaction uses the same exchange, so a change to the
 * order on the stream affects both.
 */
#include "protocol/hierarchical_status_outbound_transaction.h"

#include "core/startd.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "protocol/hierarchical_status_fail_outbound_transaction.h"
#include "protocol/startd_job_cmd.h"
#include "records/machine/machine.h"

HierarchicalStatusOutboundTransaction::HierarchicalStatusOutboundTransaction(const string& id, const string& host,
                                                                             int dispatch)
    : HierarchicalReportOutboundTransaction(CMD_HierarchicalStatusCmd, id), scheddHost(host), dispatchTime(dispatch),
      removedFromTable(0)
{
}

void HierarchicalStatusOutboundTransaction::appendStatus(KwMachine& m, Status& s)
{
    dprintfx(D_HIERARCHICAL, 0, "H_STATUS_SEND:The Status appended to StatusList for the machine (%s) is (%s).\n",
             m.name.chars(), s.stateName());
    append(m, s);
}

// The order on the stream is step id, dispatch time, list and two ends of record, then the answer
// is read back. Returns 1 only when the answer and its end of record were read; otherwise answer
// keeps its old value. A negative answer also returns 1 and is left to the caller.
int HierarchicalStatusOutboundTransaction::exchange(KwStream& s, const string& id, int dispatch, StatusList* list,
                                                   const char* peer, int& answer)
{
    static const char* const fn = "virtual void HierarchicalStatusOutboundTransaction::do_command()";
    dprintfx(D_STARTD, 0, "H_STATUS_SEND: Routing status to parent at %s for job step %s, dispatched at (%s).\n", peer,
             id.chars(), StartdJobCmd::dispatchText(dispatch).c_str());
    s.encode();
    // Copies, because route works on variables while the parameters are const or should stay as
    // they were passed for the log texts.
    string sid = id;
    int when = dispatch;
    // Stays 0 unless the last branch is reached: the first stage that fails logs its text and
    // skips the rest of the chain.
    int ok = 0;
    if (!s.route(sid))
        dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 52, "%1$s: 2539-426 Cannot send step id %2$s.\n", dprintf_command(),
                 id.chars());
    else if (!s.route(when))
        dprintfx(D_ALWAYS, 0, "%s: Cannot send step %s dispatch time.\n", fn, id.chars());
    else if (!routeList(s, list))
        dprintfx(D_ALWAYS, 0, "%s: Cannot send step %s status List.\n", fn, id.chars());
    else if (!s.endofrecord(TRUE))
        dprintfx(D_ALWAYS, 0, "%s: Cannot send end of record for step %s status.\n", fn, id.chars());
    else if (!s.endofrecord(TRUE))
        dprintfx(D_ALWAYS, 0, "%s: Cannot send second end of record for step %s status.\n", fn, id.chars());
    else {
        // The direction turns only after both ends of record have gone out; the peer's answer is
        // one int followed by its own end of record.
        s.decode();
        int a = 0;
        if (!s.route(a) || !s.skiprecord())
            dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 53, "%1$s: 2539-427 Error receiving acknowledgement for step %2$s.\n",
                     dprintf_command(), id.chars());
        else {
            answer = a;
            ok = 1;
        }
    }
    // Runs after a failure too, so the machines and states of the list are logged whatever the
    // outcome. An entry without a status is shown with an empty state.
    StatusList::cursor_t cur = nullptr;
    while (StatusList::AttributedAssociation* e = list->associations.next(cur))
        dprintfx(D_HIERARCHICAL, 0, "H_STATUS_SEND:The Status recieved from the machine (%s) is (%s).\n",
                 e->object->name.chars(), e->attribute != nullptr ? e->attribute->stateName() : "");
    return ok;
}

void HierarchicalStatusOutboundTransaction::do_command()
{
    if (!status)
        return;
    const char* peer = peerName();
    if (!exchange(*stream, stepId, dispatchTime, statuses, peer, ack)) {
        // Marks the send as failed; ack is then still 0 from the constructor, unless an earlier
        // exchange has set it.
        status = 0;
        return;
    }
    dprintfx(D_STARTD, 0, "H_STATUS_SEND: Status List routed to %s for step %s, dispatched at (%s).\n", peer,
             stepId.chars(), StartdJobCmd::dispatchText(dispatchTime).c_str());
    dprintfx(D_STARTD, 0, "H_STATUS_SEND: Acknowledgement, %d, received from %s for job step %s.\n", ack, peer,
             stepId.chars());
    if (ack < 0)
        handToSchedd(peer, 1);
}

// refused only chooses between the log texts: 1 from do_command after a negative answer, 0 from
// reInit. Returns what queueTo returned, or 0 when scheddHost is empty or has no machine record.
int HierarchicalStatusOutboundTransaction::handToSchedd(const char* peer, int refused)
{
    static const char* const fn = "int HierarchicalStatusOutboundTransaction::handToSchedd(const char*, int)";
    Machine* m = scheddHost.empty() ? nullptr : Machine::get_machine(scheddHost.chars());
    if (m == nullptr) {
        if (refused)
            dprintfx(D_ALWAYS, 0,
                     "H_STATUS_SEND: The Startd on %s, does not recognize job step %s. The status updation to Schedd "
                     "failed.\n",
                     peer, stepId.chars());
        else
            dprintfx(D_ALWAYS, 0, "H_STATUS_SEND: Can not connect to Startd on %s. The status updation to Schedd "
                                  "failed.\n",
                     peer);
        return 0;
    }
    if (refused)
        dprintfx(D_ALWAYS, 0,
                 "H_STATUS_SEND: The Startd on %s, does not recognize job step %s. The status will be sent to Schedd "
                 "on %s.\n",
                 peer, stepId.chars(), m->name.chars());
    else
        dprintfx(D_ALWAYS, 0, "H_STATUS_SEND: Can not connect to the Startd on %s. The status will be sent to Schedd "
                              "on %s.\n",
                 peer, m->name.chars());
    // Given back only now because the log texts above still use the record's name.
    m->rel_ref(fn);
    HierarchicalStatusFailOutboundTransaction* f = new HierarchicalStatusFailOutboundTransaction(stepId, dispatchTime);
    // This reference keeps f alive until queueTo has returned; f must not be touched after the
    // matching rel_ref.
    f->get_ref(fn);
    {
        // appendStatus does not lock by itself, so the lock is taken here for the whole copy. The
        // block closes before f is released, since f's destructor locks the same non-recursive
        // mutex.
        ControlFreeLock g(recordsLock());
        StatusList::cursor_t cur = nullptr;
        while (StatusList::AttributedAssociation* a = statuses->associations.next(cur))
            if (a->attribute != nullptr)
                f->appendStatus(*a->object, *a->attribute);
    }
    int queued = queueTo(f, scheddHost, TO_SCHEDD);
    f->rel_ref(fn);
    return queued;
}

OutboundTransAction::_reinit_rc HierarchicalStatusOutboundTransaction::reInit(int)
{
    dprintfx(D_ALWAYS, 0, "H_STATUS_SEND: HierarchicalStatusOutboundTransaction failed.\n");
    handToSchedd(peerName(), 0);
    // Tells the caller that the report has been passed on instead of asking for a resend; further
    // attempts are the fail transaction's, with its own limit.
    return REINIT_HANDED_ON;
}
