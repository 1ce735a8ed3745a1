/*
 * Takes a child's status report for a step off the stream, merges it into the step's collection
 * and answers 1 or -1. do_command reads the fields in wire order, looks the step up, turns the
 * socket's address into a child name and hands all of it to take. take makes the checks that need
 * no lock, then calls validReport and merges under the step's two locks. When the count of
 * children is complete, the same call passes the collection on before the answer goes out.
 */
#include "protocol/hierarchical_status_update_inbound_transaction.h"

#include "core/startd.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "protocol/hierarchical_report_outbound_transaction.h"
#include "protocol/startd_job_cmd.h"
#include "protocol/startd_job_start_order.h"
#include "steps/startd_step.h"

HierarchicalStatusUpdateInboundTransaction::HierarchicalStatusUpdateInboundTransaction(KwStream& s, Machine* m)
    : HierarchicalUpdateInboundTransaction(s, m, "HierarchicalStatusUpdateInboundTransaction"), dispatchTime(0)
{
}

// Judges the report by its first pair alone; an empty list, or a first pair lacking its machine or
// status, gives -1. A terminated status passes whatever state is pending, while another one must
// equal the pending state unless _hier_recollect is 1 or no state is pending.
int HierarchicalStatusUpdateInboundTransaction::validReport(StartdStep* s, StatusList& list)
{
    StatusList::cursor_t cur = nullptr;
    StatusList::AttributedAssociation* first = list.associations.next(cur);
    int valid = 0;
    if (first != nullptr && first->object != nullptr && first->attribute != nullptr) {
        const Status& st = *first->attribute;
        valid = s->_hier_recollect == 1 || s->_hier_pending_state == Status::NO_COLLECTION || st.isTerminated() ||
                st.state() == s->_hier_pending_state;
    }
    dprintfx(D_FULLDEBUG, 0,
             valid ? "H_STATUS_RECEIVE: Received valid status for step %s .\n"
                   : "H_STATUS_RECEIVE: Received invalid status for step %s .\n",
             s->id().chars());
    return valid ? 1 : -1;
}

int HierarchicalStatusUpdateInboundTransaction::take(StartdStep* s, const string& child, int dispatch,
                                                     StatusList& list)
{
    const string& id = s->id();
    if (child.empty()) {
        dprintfx(D_ALWAYS, 0,
                 "H_STATUS_RECEIVE: Statuses for step %s refused: the sender is not a child of this node in the "
                 "step's tree.\n",
                 id.chars());
        return -1;
    }
    // A dispatch time of 0 skips the comparison. Otherwise it must equal the step's own: 500
    // against 700 is refused, which keeps a report about another dispatch of the same step out of
    // this collection.
    if (dispatch != 0 && dispatch != s->dispatchTime) {
        dprintfx(D_ALWAYS, 0,
                 "H_STATUS_UPDATE: The transaction dispatch time (%s) does not match the step dispatch time (%s), for "
                 "step %s.\n",
                 StartdJobCmd::dispatchText(dispatch).c_str(), StartdJobCmd::dispatchText(s->dispatchTime).c_str(),
                 id.chars());
        return -1;
    }
    // The status lock first, as on every road of the collection: the
    // step's status and its status file are read under it.
    s->statusLock.pr();
    // Held from the validity check through the count, so the state that was judged is the one
    // merged into, and two children reporting at once are counted one after the other.
    s->childrenStatusLock.p();
    int answer = validReport(s, list);
    if (answer == 1) {
        dprintfx(D_STARTD, 0, "H_STATUS_RECEIVE: Status update from node (%s) is received for step  %s.\n",
                 child.chars(), id.chars());
        StatusList::cursor_t cur = nullptr;
        // validReport looked at the first pair only, so later ones are merged whatever their
        // state; a pair without a machine or a status is passed over.
        while (StatusList::AttributedAssociation* a = list.associations.next(cur)) {
            if (a->object == nullptr || a->attribute == nullptr)
                continue;
            dprintfx(D_HIERARCHICAL, 0, "H_STATUS_RECEIVE:The Status recieved from the machine (%s) is (%s).\n",
                     a->object->name.chars(), a->attribute->stateName());
            s->mergeHierarchical(s->_hier_status, *a->object, *a->attribute, StartdStep::MERGE_LAST);
            // A record 27 that cannot be written is logged by the opening;
            // the report is taken and counted all the same, and so answered.
            if (s->openHierarchicalStatus(a->attribute->state(), s->_status_file) == 2)
                dprintfx(D_ALWAYS, 0, "H_STATUS_RECEIVE: The statuses of step %s from %s are kept in memory only.\n",
                         id.chars(), child.chars());
        }
        // With no collection under way the statuses are still merged and answered 1, but no child
        // is counted and nothing is sent on.
        if (s->_hier_state != Status::NO_COLLECTION) {
            if (!s->newStatusUpdate(child)) {
                dprintfx(D_ALWAYS, 0, "H_STATUS_RECEIVE: Status update is received form a child (%s) again.\n",
                         child.chars());
                // The result is not used for a repeat, so a child that reports twice does not set
                // off the send from here.
                s->countHierarchicalStatus(child);
            } else if (s->countHierarchicalStatus(child)) {
                dprintfx(D_HIERARCHICAL, 0, "H_STATUS_RECEIVE: Status updates from all children are received.\n");
                // Runs with both of the step's locks still held by this thread.
                s->sendHierarchicalStatus(0);
            } else {
                dprintfx(D_HIERARCHICAL, 0, "H_STATUS_RECEIVE: Status update from all children is not received yet.\n");
            }
        }
    }
    s->childrenStatusLock.v();
    s->statusLock.v();
    return answer;
}

// A failed read sets status to 0 and returns without an answer; step is still null then, so there
// is no reference to give back.
void HierarchicalStatusUpdateInboundTransaction::do_command()
{
    const char* from = peerName();
    stream->decode();
    if (!stream->route(stepId)) {
        dprintfx(D_ALWAYS, 0, "H_STATUS_RECEIVE: Error receiving step id from Startd on %s.\n", from);
        status = 0;
        return;
    }
    dprintfx(0, D_PERF_HI, "@@@ HierarchicalStatusCmd stepid %s\n", stepId.chars());
    if (!stream->route(dispatchTime)) {
        dprintfx(D_ALWAYS, 0, "H_STATUS_RECEIVE: Error receiving dispatch_time from Startd on %s, for step %s.\n", from,
                 stepId.chars());
        status = 0;
        return;
    }
    const std::string when = StartdJobCmd::dispatchText(dispatchTime);
    dprintfx(D_STARTD, 0, "H_STATUS_RECEIVE: Received step id %s (dispatched at %s) from Startd on %s.\n",
             stepId.chars(), when.c_str(), from);
    if (!HierarchicalReportOutboundTransaction::routeList(*stream, received)) {
        dprintfx(D_ALWAYS, 0,
                 "H_STATUS_RECEIVE: Error receiving step %s (dispatched at %s) status from Startd on %s.\n",
                 stepId.chars(), when.c_str(), from);
        status = 0;
        return;
    }
    if (!stream->skiprecord()) {
        dprintfx(D_ALWAYS, 0,
                 "H_STATUS_RECEIVE: Error receiving endofrecord for step %s (dispatched at %s) status from Startd on "
                 "%s.\n",
                 stepId.chars(), when.c_str(), from);
        status = 0;
        return;
    }
    static const LookupTexts texts = {
        "H_STATUS_RECEIVE: Found corresponding StartdStep for %s (dispatched at %s).\n",
        "H_STATUS_RECEIVE: Could not find corresponding StartdStep for %s (dispatched at %s).\n",
        "H_STATUS_RECEIVE: Found StartdStep for %s in reconstructed  Table.\n",
        "H_STATUS_RECEIVE: Could not find StartdStep for %s in reconstructed  Table.\n"};
    step = findStep(stepId, texts, when.c_str());
    // Stays -1 when no step is found, so the child gets the same answer as for a refused report.
    int answer = -1;
    if (step != nullptr)
        answer = take(step, childAt(step, StartdJobStartOrder::numericPeer(stream->get_fd())), dispatchTime, *received);
    // take has released its locks by now, so a slow peer does not hold up the step. If this send
    // fails, status is 0 although the report may already be merged.
    stream->encode();
    status = stream->route(answer) && stream->endofrecord(TRUE);
    if (!status)
        dprintfx(D_ALWAYS, 0, "H_STATUS_RECEIVE: Error sending acknowledgement for step %s.\n", stepId.chars());
    StarterTable::release(step);
    step = nullptr;
}
