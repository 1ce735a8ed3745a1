// Whether the adapters of a machine have room for the tasks of one node of
// a step: asked of the adapters themselves (KwAdapter::canService for a
// step that has not started, canServiceStartedJob for one that holds
// adapter usages there). The answer is a task count: 0 cannot serve,
// 2147483647 nothing limits it.
#include "scheduler/scheduler.h"

#include <algorithm>
#include <climits>

#include "cm/cm.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "records/job/node.h"
#include "records/machine/adapter_req.h"
#include "records/machine/kw_adapter.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/node_machine_usage.h"
#include "scheduler/machine_allocation.h"

namespace {

const char* const kCannotMeet = "Machine %s cannot be used: cannot meet the adapter requirement.\n";

}  // namespace

// The reason list drops a text it already holds, so the not-started check and check_adapter_usage
// can both call this for one refusal and the user still reads one line per machine.
void Scheduler::add_adapter_reason(cmMachine* m)
{
    string why;
    why.sprintf(kCannotMeet, m->name.chars());
    add_reason(reasons, why);
}

// Goes through the adapters greedily in machine order, adding up the requirements each one meets
// and keeping the smallest task answer. With two requirements, a first adapter answering 4 for one
// of them and a second answering 2 for the other give 2. A step without requirements gets
// 2147483647, since no adapter is asked.
int Scheduler::ask_adapters(cmStep* s, Node* n, Machine_Allocation* a, int when, int mpl, bool logCalls,
                            string& reports, int& satisfied)
{
    if (a == nullptr)
        KWEXCEPT("mach_alloc!=__null");
    UiList<AdapterReq>::cursor_t rc = nullptr;
    // The satisfied marks sit on the step's own requirements, which are used again for the next
    // machine, so marks left by an earlier walk have to go first.
    while (AdapterReq* r = s->adapterReqs.next(rc))
        r->satisfied = 0;
    const int wanted = s->adapterReqs.count;
    satisfied = 0;
    long long tasks = INT_MAX;
    UiList<KwAdapter>::cursor_t cur = nullptr;
    while (KwAdapter* ad = a->machine->adapters().next(cur)) {
        KwAdapter_Allocation* aa = a->getAdapterAllocation(*ad);
        if (aa == nullptr)
            KWEXCEPT("adpAlloc!=__null");
        if (satisfied >= wanted) {
            // Every requirement is met: the adapter takes no part.
            aa->clearSatisfiedReqs();
            continue;
        }
        if (logCalls)
            dprintfx(D_NEGOTIATE, 0, "calling canService for step %s on  adapter %s  with mpl %d  \n", s->id().chars(),
                     ad->adapterName().chars(), mpl);
        // What the allocation held from an earlier question is dropped before the new one, because
        // satisfiedReqs() is added to the running count below and must speak for this call alone.
        aa->clearSatisfiedReqs();
        aa->askFor(&s->adapterReqs, n != nullptr ? n->initiatorCount(0) : 1);
        string why;
        const int k = ad->canService(n, aa, 1, when, &why);
        if (!why.empty()) {
            // The newest report first.
            why += "\n";
            why += reports;
            reports = why;
        }
        // An adapter that answers 0 is passed over without pulling the minimum down, so one
        // unusable adapter does not refuse the machine while others can still meet the
        // requirements.
        if (k > 0) {
            satisfied += aa->satisfiedReqs();
            tasks = std::min<long long>(tasks, k);
        }
    }
    // A partly served step counts as not served: with 2 requirements wanted and 1 satisfied the
    // answer is 0, whatever number of tasks the one adapter offered.
    return satisfied < wanted ? 0 : static_cast<int>(tasks);
}

// Books what the allocations hold, so an adapter check must have filled them for this machine
// beforehand. Two tasks on a machine with two current adapters holding one servable requirement
// each make four book() calls.
void Scheduler::book_node_adapters(cmStep* s, Machine_Allocation* a, NodeMachineUsage* u, int tasks, int real,
                                   bool startCommand)
{
    cmMachine* m = a->machine;
    for (int t = 0; t < tasks; t++) {
        UiList<KwAdapter>::cursor_t cur = nullptr;
        while (KwAdapter* ad = m->adapters().next(cur)) {
            if (!ad->isCurrent())
                continue;
            KwAdapter_Allocation* aa = a->getAdapterAllocation(*ad);
            for (AdapterReq* r : aa->heldReqs()) {
                if (!ad->canServe(*r))
                    continue;
                // The marker is up only while book() runs and is lowered right after it, since the
                // requirement object belongs to the step and is read again for later tasks and
                // adapters.
                const bool all = (s->stepFlags & Step::CLASS_SWITCH) && strcmpx(r->name.chars(), "sn_all") == 0;
                if (all)
                    r->marker = 1;
                string why;
                if (ad->book(*r, u, t, real, &why) == nullptr)
                    dprintfx(D_ALWAYS, 0, "%s\n", why.chars());
                if (all)
                    r->marker = 0;
                if (startCommand)
                    dprintfx(D_NEGOTIATE, 0, "Step %s has adapter req't; adding adapter, Not Shared %d, US %d, instances %d\n",
                             s->id().chars(), r->sharing == AdapterReq::NOT_SHARED ? 1 : 0, r->isUS() ? 1 : 0,
                             r->instances);
                else    // a held step's machine books one task a pass; a plan the node's tasks there
                    dprintfx(real ? D_NEGOTIATE : D_FULLDEBUG, 0,
                             "Step %s has adapter req't; adding adapter, Not Shared %d, US %d, protocol %s, tasks %d\n",
                             s->id().chars(), r->sharing == AdapterReq::NOT_SHARED ? 1 : 0, r->isUS() ? 1 : 0,
                             r->protocol.chars(), real ? 1 : tasks);
            }
        }
    }
}

int Scheduler::check_au_for_nonstarted_job(cmStep* s, Node* n, Machine_Allocation* a, int when, int mpl)
{
    string reports;
    int satisfied = 0;
    const int t = ask_adapters(s, n, a, when, mpl, true, reports, satisfied);
    // Reading the allocation here needs no null test, as ask_adapters has already stopped on a
    // null one.
    cmMachine* m = a->machine;
    if (t == 0) {
        add_adapter_reason(m);
        dprintfx(D_NEGOTIATE, 0, "%s: adapters on machine %s cannot service adapter requirements for step in mpl %d.\n",
                 s->id().chars(), m->name.chars(), mpl);
        if (!reports.empty())
            dprintfx(D_NEGOTIATE, 0, "%s", reports.chars());
        return 0;
    }
    dprintfx(D_NEGOTIATE, 0, "%s: adapters on machine %s can service adapter requirements for step in mpl %d.\n",
             s->id().chars(), m->name.chars(), mpl);
    return t;
}

// Works from the usages the step already holds on the machine instead of its requirements, so no
// allocation is filled and the reset done for steps not yet started is not needed.
int Scheduler::check_au_for_started_job(cmStep* s, Node* n, Machine_Allocation* a, int when, int mpl)
{
    if (a == nullptr)
        KWEXCEPT("mach_alloc!=__null");
    cmMachine* m = a->machine;
    NodeMachineUsage* u = n != nullptr ? n->machineUsage(*m) : nullptr;
    // Without a node or a usage there is nothing that could serve the step, and
    // check_adapter_usage turns this 0 into a refusal.
    if (u == nullptr)
        return 0;
    // The answer of the last adapter asked.
    int r = 0;
    UiList<AttributedList<KwAdapter, KwAdapterUsage>::AttributedAssociation>::cursor_t ac = nullptr;
    while (auto* assoc = u->adapterUsages.associations.next(ac)) {
        KwAdapter* ad = assoc->object;
        // An association whose adapter is gone from the machine is passed over. If that holds for
        // all of them, the result stays at its starting 0 and the machine is refused.
        if (ad == nullptr || !m->hasAdapter(ad))
            continue;
        a->getAdapterAllocation(*ad);
        dprintfx(D_NEGOTIATE, 0, " calling canServiceStartedJob for step %s on machine %s adapter %s mpl %d \n",
                 s->id().chars(), m->name.chars(), ad->adapterName().chars(), mpl);
        r = ad->canServiceStartedJob(assoc->attribute, when, mpl);
        if (r == 0) {
            dprintfx(D_FULLDEBUG, 0, " canServiceStartedJob failed for step %s on machine %s adapter %s mpl %d   \n",
                     s->id().chars(), m->name.chars(), ad->adapterName().chars(), mpl);
            return 0;
        }
    }
    return r;
}

int Scheduler::check_adapter_usage(cmStep* s, Node* n, Machine_Allocation* a, int when, int)
{
    dprintfx(0, D_PERF_DETAIL_HI, "check_adapter_usage: Entered\n");
    if (a == nullptr)
        KWEXCEPT("mach_alloc!=__null");
    cmMachine* m = a->machine;
    dprintfx(D_NEGOTIATE, 0, " checking adapters on machine %s to service step %s for mpl %d \n", m->name.chars(),
             s->id().chars(), 0);
    // A charged step already has its share in the adapters' amounts, so asking again would count
    // it twice; the adapters are reported as no limit.
    if (s->realResourcesCharged) {
        dprintfx(0, D_PERF_DETAIL_HI, "check_adapter_usage: Exiting(%d)\n", __LINE__);
        return INT_MAX;
    }
    // A step that keeps its adapters when preempted (PREEMPTION_SUPPORT 3)
    // is asked about them as of now like any other.
    KwCluster* cluster = KwConfig::this_cluster;
    // The time is replaced before the choice below, so that whichever check runs is given the
    // replaced value.
    if (cluster != nullptr && cluster->preemptionSupport == 3 && when == KwAdapter::WHEN_NOW)
        when = KwAdapter::WHEN_PLANNED;
    int r;
    // The time can outweigh the state: a Running step asked about time 2 takes the not-started
    // check, while the same step asked about time 0 is judged by the usages it holds.
    if (s->state() == Step::IDLE || when == 1 || when == 2 || when == 3)
        r = check_au_for_nonstarted_job(s, n, a, when, 0);
    else
        r = check_au_for_started_job(s, n, a, when, 0);
    if (r <= 0) {
        add_adapter_reason(m);
        dprintfx(D_NEGOTIATE, 0, "adapter on machine %s cannot service step %s for mpl %d \n", m->name.chars(),
                 s->id().chars(), 0);
        dprintfx(D_NEGOTIATE, 0, "check_adapter_usage FAILS \n");
    } else {
        dprintfx(D_NEGOTIATE, 0, " adapter on machine %s can service step %s for mpl %d \n", m->name.chars(),
                 s->id().chars(), 0);
        dprintfx(D_NEGOTIATE, 0, "check_adapter_usage PASSES \n");
    }
    dprintfx(0, D_PERF_DETAIL_HI, "check_adapter_usage: Exiting(%d)\n", __LINE__);
    return r;
}
