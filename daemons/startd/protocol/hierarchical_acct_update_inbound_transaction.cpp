/*
 * Receives a child's accounting for a step, merges it into this node's cycle and acknowledges it.
 * do_command reads the step id and the list, finds the step, and has childAt turn the connection's
 * peer into the child name that take needs. take merges and counts under the step's locks, and the
 * report that completes the set triggers this node's own accounting. The answer goes out only
 * after that, and the step is released last.
 */
#include "protocol/hierarchical_acct_update_inbound_transaction.h"

#include "core/startd.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "protocol/hierarchical_report_outbound_transaction.h"
#include "protocol/startd_job_start_order.h"
#include "steps/startd_step.h"

HierarchicalAcctUpdateInboundTransaction::HierarchicalAcctUpdateInboundTransaction(KwStream& s, Machine* m)
    : HierarchicalUpdateInboundTransaction(s, m, "HierarchicalAcctUpdateInboundTransaction")
{
}

int HierarchicalAcctUpdateInboundTransaction::take(StartdStep* s, const string& child, StatusList& list)
{
    if (child.empty()) {
        dprintfx(D_ALWAYS, 0,
                 "H_ACCT_RECEIVE: Accounting for step %s refused: the sender is not a child of this node in the "
                 "step's tree.\n",
                 s->id().chars());
        return -1;
    }
    dprintfx(D_STARTD, 0, "H_ACCT_RECEIVE: Accounting update from node (%s) is received for step %s.\n",
             child.chars(), s->id().chars());
    // Lock order: statusLock shared first, then childrenStatusLock, released in reverse. Both stay
    // held over merging, counting and sending, so no other report taken here can come between the
    // count and the send.
    s->statusLock.pr();
    s->childrenStatusLock.p();
    StatusList::cursor_t cur = nullptr;
    while (StatusList::AttributedAssociation* a = list.associations.next(cur)) {
        if (a->object == nullptr || a->attribute == nullptr)
            continue;
        dprintfx(D_HIERARCHICAL, 0, "H_ACCT_RECEIVE:The accounting recieved from the machine (%s).\n",
                 a->object->name.chars());
        s->mergeHierarchical(s->_hier_acct, *a->object, *a->attribute, StartdStep::MERGE_FIRST);
    }
    // Counting follows the merge, so the completing report is already in _hier_acct when it is
    // sent on. With two expected children, the first report ends in the default case and the
    // second in REPORT_COMPLETES; a repeated one has been merged all the same and is still
    // answered with 1.
    switch (s->countHierarchicalAcct(child)) {
    case StartdStep::REPORT_REPEATED:
        dprintfx(D_ALWAYS, 0, "H_ACCT_RECEIVE: Accounting update is received for a child (%s) again\n", child.chars());
        break;
    case StartdStep::REPORT_COMPLETES:
        dprintfx(D_HIERARCHICAL, 0, "H_ACCT_RECEIVE: Accounting update is received from all children.\n");
        s->sendHierarchicalAcct();
        break;
    default:
        dprintfx(D_HIERARCHICAL, 0, "H_ACCT_RECEIVE: Accounting update is not received from all children yet.\n");
        break;
    }
    s->childrenStatusLock.v();
    s->statusLock.v();
    return 1;
}

void HierarchicalAcctUpdateInboundTransaction::do_command()
{
    const char* from = peerName();
    stream->decode();
    if (!stream->route(stepId)) {
        dprintfx(D_ALWAYS, 0, "H_ACCT_RECEIVE: Error receiving step id from Startd on %s.\n", from);
        // Without a step id there is nothing to look up, so the transaction fails without sending
        // an answer.
        status = 0;
        return;
    }
    dprintfx(0, D_PERF_HI, "@@@ HierarchicalAcctCmd stepid %s machine %s\n", stepId.chars(), from);
    if (!HierarchicalReportOutboundTransaction::routeList(*stream, received) || !stream->skiprecord()) {
        dprintfx(D_ALWAYS, 0, "H_ACCT_RECEIVE: Error receiving step %s accounting from Startd on %s.\n", stepId.chars(),
                 from);
        status = 0;
        return;
    }
    static const LookupTexts texts = {"H_ACCT_RECEIVE: Found corresponding StartdStep for %s.\n",
                                      "H_ACCT_RECEIVE: Could not find corresponding StartdStep for %s.\n",
                                      "H_ACCT_RECEIVE: Found StartdStep for %s in reconstructed  Table.\n",
                                      "H_ACCT_RECEIVE: Could not find StartdStep for %s in reconstructed  Table.\n"};
    step = findStep(stepId, texts, "");
    // Taken in before the answer: once answered, the child sends its
    // statuses, perhaps on a new connection that another thread serves,
    // and a final status must find the final accounting ahead of it here.
    int answer = -1;
    // The sender is identified by its socket, not by anything in the message. An empty child name
    // makes take return -1, the same answer as for a step that was not found.
    if (step != nullptr)
        answer = take(step, childAt(step, StartdJobStartOrder::numericPeer(stream->get_fd())), *received);
    stream->encode();
    status = stream->route(answer) && stream->endofrecord(TRUE);
    if (!status)
        dprintfx(D_ALWAYS, 0, "H_ACCT_RECEIVE: Error sending acknowledgement for step %s.\n", stepId.chars());
    // Reached also when the answer could not be sent, so the hold on the step ends on both
    // outcomes.
    StarterTable::release(step);
    step = nullptr;
}
