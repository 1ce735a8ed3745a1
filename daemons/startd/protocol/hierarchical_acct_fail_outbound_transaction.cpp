/*
 * Delivers one step's accounting to the job queue daemon when the way up the tree did not work
 * out. HierarchicalAcctOutboundTransaction builds the object, fills it through appendAcct and
 * queues it; do_command then runs that class's exchange with its own log texts. Whether a failed
 * send is repeated is decided in reInit.
 */
#include "protocol/hierarchical_acct_fail_outbound_transaction.h"

#include "foundation/log/kw_debug.h"
#include "protocol/hierarchical_acct_outbound_transaction.h"

HierarchicalAcctFailOutboundTransaction::HierarchicalAcctFailOutboundTransaction(const string& id)
    : HierarchicalReportOutboundTransaction(CMD_HierarchicalAcctCmd, id)
{
}

void HierarchicalAcctFailOutboundTransaction::appendAcct(KwMachine& m, Status& s)
{
    dprintfx(D_HIERARCHICAL, 0, "H_ACCT_SEND:The Acct appended to StatusList for the machine (%s).\n",
             m.name.chars());
    append(m, s);
}

void HierarchicalAcctFailOutboundTransaction::do_command()
{
    static const char* const fn = "virtual void HierarchicalAcctFailOutboundTransaction::do_command()";
    if (!status)
        return;
    if (!HierarchicalAcctOutboundTransaction::exchange(*stream, stepId, statuses, fn,
                                                       "%s: Cannot send step %s Acct List.\n",
                                                       "%s: Cannot send end of record for step %s Acct.\n", peerName(),
                                                       ack)) {
        // Only a broken exchange clears status; a negative answer is a completed delivery and
        // leaves it set.
        status = 0;
        return;
    }
    if (ack < 0)
        dprintfx(D_STARTD, 0, "%s: The Schedd on %s, does not recognize job step %s.\n", fn, peerName(),
                 stepId.chars());
}

OutboundTransAction::_reinit_rc HierarchicalAcctFailOutboundTransaction::reInit(int attempts)
{
    // A passing cycle is not sent again: the next one carries newer usage.
    if (!anyFinal())
        return REINIT_GIVE_UP;
    // One terminated status in the list is enough to get here; failRetry then applies the limit.
    return failRetry(attempts, "H_ACCT_SEND", stepId);
}
