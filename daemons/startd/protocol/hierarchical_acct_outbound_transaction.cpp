/*
 * Sends a step's accounting for one cycle to the peer above and reads its answer. do_command runs
 * the shared exchange on the stream; a negative answer goes straight to handToSchedd, while a
 * broken exchange only clears status and the hand-over comes from reInit. handToSchedd copies the
 * collected statuses into a HierarchicalAcctFailOutboundTransaction and queues that for
 * scheddHost. The copying holds recordsLock, and the queueing comes after its release.
 */
#include "protocol/hierarchical_acct_outbound_transaction.h"

#include "core/startd.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "protocol/hierarchical_acct_fail_outbound_transaction.h"
#include "records/machine/machine.h"

HierarchicalAcctOutboundTransaction::HierarchicalAcctOutboundTransaction(const string& id, const string& host)
    : HierarchicalReportOutboundTransaction(CMD_HierarchicalAcctCmd, id), scheddHost(host)
{
}

void HierarchicalAcctOutboundTransaction::appendAcct(KwMachine& m, Status& s)
{
    dprintfx(D_HIERARCHICAL, 0, "H_ACCT_SEND:The Acct appended to StatusList for the machine (%s).\n",
             m.name.chars());
    append(m, s);
}

// listText and endText are used as formats with fn and the step id, so each must hold exactly two
// %s in that order. Each failing stage logs itself and returns 0 with answer untouched; a refusal
// such as -1 still returns 1, because the exchange itself was complete.
int HierarchicalAcctOutboundTransaction::exchange(KwStream& s, const string& id, StatusList* list, const char* fn,
                                                 const char* listText, const char* endText, const char* peer,
                                                 int& answer)
{
    s.encode();
    string sid = id;
    if (!s.route(sid)) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 52, "%1$s: 2539-426 Cannot send step id %2$s.\n", dprintf_command(),
                 id.chars());
        return 0;
    }
    if (!routeList(s, list)) {
        dprintfx(D_ALWAYS, 0, listText, fn, id.chars());
        return 0;
    }
    if (!s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, 0, endText, fn, id.chars());
        return 0;
    }
    s.decode();
    int a = 0;
    if (!s.route(a) || !s.skiprecord()) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 53, "%1$s: 2539-427 Error receiving acknowledgement for step %2$s.\n",
                 dprintf_command(), id.chars());
        return 0;
    }
    answer = a;
    dprintfx(D_STARTD, 0, "%s: Acknowledgement, %d, received from %s for job step %s.\n", fn, a, peer, id.chars());
    return 1;
}

void HierarchicalAcctOutboundTransaction::do_command()
{
    static const char* const fn = "virtual void HierarchicalAcctOutboundTransaction::do_command()";
    if (!status)
        return;
    if (!exchange(*stream, stepId, statuses, fn, "%s: Cannot send step %s accounting List.\n",
                  "%s: Cannot send end of record for step %s status.\n", peerName(), ack)) {
        status = 0;
        return;
    }
    if (ack < 0)
        handToSchedd(fn, peerName(), 1);
}

// refused picks the log text and nothing else: 1 after a negative answer, 0 after a failed send.
// With an empty scheddHost, or one without a machine record, nothing is queued and the result is
// 0.
int HierarchicalAcctOutboundTransaction::handToSchedd(const char* fn, const char* peer, int refused)
{
    Machine* m = scheddHost.empty() ? nullptr : Machine::get_machine(scheddHost.chars());
    if (m == nullptr) {
        if (refused)
            dprintfx(D_STARTD, 0,
                     "%s: The Startd on %s, does not recognize job step %s. The accounting updation to Schedd "
                     "failed.\n",
                     fn, peer, stepId.chars());
        else
            dprintfx(D_STARTD, 0, "%s: Can not connect to Startd on %s. The accounting updation to Schedd failed.\n",
                     fn, peer);
        return 0;
    }
    if (refused)
        dprintfx(D_STARTD, 0,
                 "%s: The Startd on %s, does not recognize job step %s. The accounting will be sent to Schedd on "
                 "%s.\n",
                 fn, peer, stepId.chars(), m->name.chars());
    else
        dprintfx(D_STARTD, 0, "%s: Can't connect to Startd on %s. The accounting will be sent to Schedd on %s.\n", fn,
                 peer, m->name.chars());
    // The record was needed only to show that the host is known and for its name in the log;
    // queueTo is given the host name, not the record.
    m->rel_ref(fn);
    HierarchicalAcctFailOutboundTransaction* f = new HierarchicalAcctFailOutboundTransaction(stepId);
    f->get_ref(fn);
    {
        // The lock must be gone before f is released: f's destructor takes the same std::mutex,
        // which one thread cannot lock twice.
        ControlFreeLock g(recordsLock());
        StatusList::cursor_t cur = nullptr;
        while (StatusList::AttributedAssociation* a = statuses->associations.next(cur))
            if (a->attribute != nullptr)
                f->appendAcct(*a->object, *a->attribute);
    }
    int queued = queueTo(f, scheddHost, TO_SCHEDD);
    f->rel_ref(fn);
    return queued;
}

OutboundTransAction::_reinit_rc HierarchicalAcctOutboundTransaction::reInit(int)
{
    // The attempt count is not looked at: the first failure already hands the accounting over, and
    // this transaction is not resent.
    handToSchedd("virtual OutboundTransAction::_reinit_rc HierarchicalAcctOutboundTransaction::reInit(int)",
                 peerName(), 0);
    return REINIT_HANDED_ON;
}
