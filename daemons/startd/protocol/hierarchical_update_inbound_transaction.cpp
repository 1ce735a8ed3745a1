/*
 * Holds what the reports from children in a step's tree share: the reference on the received list,
 * the match of a peer's address to a direct child, and the search for the step in two tables.
 */
#include "protocol/hierarchical_update_inbound_transaction.h"

#include "core/startd.h"
#include "foundation/log/kw_debug.h"
#include "protocol/hierarchical_report_outbound_transaction.h"
#include "protocol/startd_job_start_order.h"
#include "steps/startd_step.h"

HierarchicalUpdateInboundTransaction::HierarchicalUpdateInboundTransaction(KwStream& s, Machine* m, const char* name)
    : InboundTransAction(s, m), received(new StatusList()), step(nullptr), refName(name)
{
    received->get_ref(refName);
}

HierarchicalUpdateInboundTransaction::~HierarchicalUpdateInboundTransaction()
{
    // The guard lasts to the end of the body, so the list is emptied and its reference dropped
    // under the same lock.
    ControlFreeLock g(HierarchicalReportOutboundTransaction::recordsLock());
    received->clearList();
    received->rel_ref(refName);
}

string HierarchicalUpdateInboundTransaction::childAt(StartdStep* s, const std::string& peer)
{
    if (peer.empty())
        return string();
    // Position 0 is not compared. The size test keeps the index inside _children: a count of 3
    // with 3 entries checks positions 1 and 2.
    for (int i = 1; i <= s->_child_count && i < s->_children.size(); ++i)
        if (StartdJobStartOrder::isAddressOf(peer, s->_children[i].chars()))
            return s->_children[i];
    return string();
}

StartdStep* HierarchicalUpdateInboundTransaction::findStep(const string& stepId, const LookupTexts& texts,
                                                           const char* when)
{
    Startd* d = Startd::theStartd;
    if (d == nullptr)
        return nullptr;
    // Covers both lookups, so the step id stays gated between the miss in the first table and the
    // search of the second.
    StepGate::Held gate(d->HIC, stepId.chars(), StepGate::Held::LOOKUP);
    StartdStep* found = d->starter_table.getEntry(stepId);
    if (found != nullptr) {
        dprintfx(D_FULLDEBUG, 0, texts.found, stepId.chars(), when);
    } else {
        dprintfx(D_ALWAYS, 0, texts.notFound, stepId.chars(), when);
        found = d->starter_table.getHicEntry(stepId);
        if (found != nullptr)
            dprintfx(D_FULLDEBUG, 0, texts.foundRebuilt, stepId.chars());
        else
            dprintfx(D_ALWAYS, 0, texts.notFoundRebuilt, stepId.chars());
    }
    gate.release();
    return found;
}
