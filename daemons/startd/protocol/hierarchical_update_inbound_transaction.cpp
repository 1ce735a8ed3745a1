#include "protocol/hierarchical_update_inbound_transaction.h"

#include <map>
#include <mutex>
#include <utility>

#include "core/startd.h"
#include "foundation/concurrency/timer.h"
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
    ControlFreeLock g(HierarchicalReportOutboundTransaction::recordsLock());
    received->clearList();
    received->rel_ref(refName);
}

string HierarchicalUpdateInboundTransaction::childAt(StartdStep* s, const std::string& peer)
{
    if (peer.empty())
        return string();
    for (int i = 1; i <= s->_child_count && i < s->_children.size(); ++i)
        if (StartdJobStartOrder::isAddressOf(peer, s->_children[i].chars()))
            return s->_children[i];
    return string();
}

StartdStep* HierarchicalUpdateInboundTransaction::findStep(const string& stepId, const char* tag,
                                                           const std::string& when)
{
    Startd* d = Startd::theStartd;
    if (d == nullptr)
        return nullptr;
    d->HIC.p();
    StartdStep* found = d->starter_table.getEntry(stepId);
    if (found != nullptr) {
        dprintfx(D_FULLDEBUG, 0, "%s: Found corresponding StartdStep for %s%s.\n", tag, stepId.chars(), when.c_str());
    } else {
        dprintfx(D_ALWAYS, 0, "%s: Could not find corresponding StartdStep for %s%s.\n", tag, stepId.chars(),
                 when.c_str());
        found = d->starter_table.getHicEntry(stepId);
        if (found != nullptr)
            dprintfx(D_FULLDEBUG, 0, "%s: Found StartdStep for %s in reconstructed  Table.\n", tag, stepId.chars());
        else
            dprintfx(D_ALWAYS, 0, "%s: Could not find StartdStep for %s in reconstructed  Table.\n", tag,
                     stepId.chars());
    }
    d->HIC.v();
    return found;
}

namespace {

// The children whose final accounting was refused: (step id, address)
// with the time it was refused.
std::mutex g_refused_lock;
std::map<std::pair<std::string, std::string>, int> g_refused;

}  // namespace

int HierarchicalUpdateInboundTransaction::anyFinal(StatusList& list)
{
    StatusList::cursor_t cur = nullptr;
    while (StatusList::AttributedAssociation* a = list.associations.next(cur))
        if (a->attribute != nullptr && a->attribute->isTerminated())
            return 1;
    return 0;
}

void HierarchicalUpdateInboundTransaction::accountingRefused(const string& stepId, const std::string& peer,
                                                             StatusList& list)
{
    if (peer.empty() || !anyFinal(list))
        return;
    const int now = Timer::now();
    std::lock_guard<std::mutex> g(g_refused_lock);
    // Old marks go: nothing follows them any more.
    for (auto it = g_refused.begin(); it != g_refused.end();)
        it = now - it->second > FOLLOW_WINDOW ? g_refused.erase(it) : std::next(it);
    g_refused[std::make_pair(std::string(stepId.chars()), peer)] = now;
}

int HierarchicalUpdateInboundTransaction::statusesFollow(const string& stepId, const std::string& peer,
                                                         StatusList& list)
{
    if (peer.empty() || !anyFinal(list))
        return 0;
    std::lock_guard<std::mutex> g(g_refused_lock);
    auto it = g_refused.find(std::make_pair(std::string(stepId.chars()), peer));
    if (it == g_refused.end())
        return 0;
    const int recent = Timer::now() - it->second <= FOLLOW_WINDOW;
    g_refused.erase(it);
    return recent;
}
