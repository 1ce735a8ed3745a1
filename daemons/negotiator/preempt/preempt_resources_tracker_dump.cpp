// The resource tracker's diagnostics, written on a DaemonInfo request: the
// analysis that recounts each machine's steps, tasks and adapter uses from
// the steps and compares them with the machine's real counts, the global
// step path with each step's role in the job-start collection, and the
// inventory of every tracked amount in the real layer and each planning
// space.
//
// They run on the request's thread while the negotiation cycle and the
// status handlers change what they read. The caller holds "Update Queues"
// for reading, which every writer of the planning state, the usage table
// and the record indexes holds for writing; here the steps are taken from
// the global step path with a reference each, every step is read under its
// read lock, every machine under its lock (one at a time, after the
// step's), and the job-start collection under its lock for reading.
#include "preempt/preempt_resources_tracker.h"

#include <strings.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "cm/cm.h"
#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_config.h"
#include "model/class_rec.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "model/group_rec.h"
#include "model/user_rec.h"
#include "preempt/job_start_preempt_collection.h"
#include "records/job/node.h"
#include "records/machine/kw_adapter.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_resource.h"
#include "records/machine/node_machine_usage.h"
#include "records/machine/virtual_spaces.h"
#include "scheduler/reservation_allocation.h"
#include "scheduler/sched_window.h"
#include "scheduler/sched_window_allocation.h"
#include "scheduler/scheduler.h"
#include "scheduler/top_dog.h"

namespace {

// Callback for the scan in global_steps: out carries the address of its vector, and the last
// argument is unused. The reference is taken before the pointer is stored, so a collected step can
// be read after the scan has returned.
void collect_step(cmStep* s, void* out, void*)
{
    s->get_ref("PreemptResourcesTracker dump");
    static_cast<std::vector<cmStep*>*>(out)->push_back(s);
}

// Every step of the global step path in key order, each referenced.
std::vector<cmStep*> global_steps()
{
    // Without a negotiator object the vector stays empty, and the callers' loops then do nothing.
    // Whoever calls this owes a release_steps on the result.
    std::vector<cmStep*> out;
    if (cm* d = cm::thecm) {
        BTreeManager<cmStep, char>::Path p(0, 5);
        d->global_steppath.scan(p, &collect_step, &out, nullptr);
    }
    return out;
}

// Gives back the references taken by collect_step, under the same label. A caller must have
// unlocked the steps and finished reading them first; clearing the vector leaves no pointer behind
// that is no longer backed by a reference.
void release_steps(std::vector<cmStep*>& steps)
{
    for (cmStep* s : steps)
        s->rel_ref("PreemptResourcesTracker dump");
    steps.clear();
}

// A step counts on its machines while it holds them: Pending to Vacate
// Pending, Preempt Pending and Resume Pending, its counts not given back.
bool counted(const cmStep* s)
{
    // The state is read once so that the tests below judge the same value. The first test is a
    // range over the enum, so it depends on the order of the Step states: a state inserted between
    // PENDING and VACATE_PENDING would count too.
    const int st = s->state();
    return ((st >= Step::PENDING && st <= Step::VACATE_PENDING) || st == Step::PREEMPT_PENDING ||
            st == Step::RESUME_PENDING) &&
           !s->resourcesReleased;
}

// Calls f(node, machine, usage, tasks there) for each placement of the
// step, in node order and then machine order.
template <class F>
void each_placement(cmStep* s, F f)
{
    // One call of f is made per (node, machine) association, so a machine used by two nodes of the
    // step is visited twice. The step's lock must be held by the caller, since its node list is
    // walked here.
    UiList<Node>::cursor_t nc = nullptr;
    while (Node* n = s->nodes.next(nc)) {
        // Tasks there are the node's initiators times the usage's count: 4 initiators with a count
        // of 2 give 8. A missing usage counts as one instance, giving 4, and f is still called
        // with a null usage, which it has to test for.
        const int per = n->initiatorCount(0);
        AttributedList<KwMachine, NodeMachineUsage>::cursor_t mc = nullptr;
        while (auto* a = n->machineList().associations.next(mc)) {
            // The association's object is a KwMachine; one that is not a cmMachine is passed over,
            // because the callers need the negotiator's own counts and lock.
            cmMachine* m = dynamic_cast<cmMachine*>(a->object);
            if (m != nullptr)
                f(m, a->attribute, per * (a->attribute ? a->attribute->count : 1));
        }
    }
}

// What the steps say a machine should be charged with. The zero defaults matter: a map lookup for
// a machine that no step holds yields a record of zeros to compare with.
struct Recount {
    int steps = 0, tasks = 0, dstgTasks = 0, csss = 0, css0 = 0, en0 = 0;
};

std::string text_of(int v) { return std::to_string(v); }

// Shared by the group and user records, whose two lines are the same; both strings arrive already
// formatted with the real value first.
void count_lines(const std::string& steps, const std::string& tasks)
{
    dprintfx(D_ALWAYS, 0, "BF PR: inventory,          ::steps_running   (r,v0,v1) = %s\n", steps.c_str());
    dprintfx(D_ALWAYS, 0, "BF PR: inventory,          ::cur_total_tasks (r,v0,v1) = %s\n", tasks.c_str());
}

// The used windows among the adapter's windows, in list order, after the
// label.
std::string used_windows(const char* label, const std::vector<int>& windows, const std::set<int>& used)
{
    // The order comes from windows, and used only filters it: windows 1 2 3 with used {3, 1} give
    // the label followed by " 1 3". A used window that is not among the adapter's usable ones is
    // therefore not shown.
    std::string out = label;
    for (int w : windows)
        if (used.count(w) != 0)
            out += " " + text_of(w);
    return out;
}

// A switch adapter's windows and memory: available really and in the
// current planning space, the memory its windows take, and the windows in
// use really and in the plan (one plan serves every planning space: the
// windows held and not counted gone there, and those booked).
void switch_adapter_lines(KwSwitchAdapter* sw)
{
    // Available is the usable count less the used count of the layer: 16 usable with 3 used really
    // and 5 in the plan print 13 and 11. getVirtual without an argument answers for the current
    // planning space, so this line has two values where the memory line has one per space.
    const int usable = sw->usableWindows();
    dprintfx(D_ALWAYS, 0, "BF PR: inventory,          ::       ->avail.windows r,v= %2d, %2d\n",
             usable - sw->windows_used.getReal(), usable - sw->windows_used.getVirtual());
    dprintfx(D_ALWAYS, 0, "BF PR: inventory,          ::       ->memory    r,v0,v1= %s\n",
             PreemptResourcesTracker::resourceAmountToString(sw->window_memory).chars());
    const std::vector<int> windows = sw->usableWindowIds();
    // Two sets are built in one pass over the held windows. With 1 and 2 held, 2 freed in the plan
    // and 4 booked, real becomes {1, 2} and planned {1, 4}.
    std::set<int> real, planned;
    for (const auto& h : sw->heldWindows) {
        real.insert(h.first);
        if (sw->planFreedWindows.count(h.first) == 0)
            planned.insert(h.first);
    }
    // Booked windows are added after the freed ones were left out, so a window that is freed and
    // then booked again in the plan shows as used there.
    planned.insert(sw->plannedWindows.begin(), sw->plannedWindows.end());
    dprintfx(D_ALWAYS, 0, "BF PR: inventory, (R)  %s\n", used_windows("usedWindowsReal = ", windows, real).c_str());
    for (int v = 0; v < virtual_spaces().count(); v++)
        dprintfx(D_ALWAYS, 0, "BF PR: inventory, (V%d) %s\n", v,
                 used_windows("usedWindowsVirt = ", windows, planned).c_str());
}

}  // namespace

// Real 3 with planning spaces 4 and 12 gives " 3,  4, 12" when padded is 1 and "3,4,12" otherwise.
// With no planning space open the text is the real value alone.
string PreemptResourcesTracker::resourceAmountToString(ResourceAmount<int>& a, int padded)
{
    const bool pad = padded == 1;
    string out, piece;
    dprintfToBuf(piece, D_NOHEADER, pad ? "%2d" : "%d", a.getReal());
    out += piece;
    const int n = virtual_spaces().count();
    for (int v = 0; v < n; v++) {
        // Cleared on each turn so that out gains just this space's value.
        piece = "";
        dprintfToBuf(piece, D_NOHEADER, pad ? ", %2d" : ",%d", a.getVirtual(v));
        out += piece;
    }
    return out;
}

// The 64-bit form is always padded and is the one picked for consumable resources, whose amounts
// are passed without a padded argument. The values are cast to match the signed conversion in the
// format.
string PreemptResourcesTracker::resourceAmountToString(ResourceAmount<unsigned long long>& a)
{
    string out, piece;
    dprintfToBuf(piece, D_NOHEADER, "%2lld", static_cast<long long>(a.getReal()));
    out += piece;
    const int n = virtual_spaces().count();
    for (int v = 0; v < n; v++) {
        piece = "";
        dprintfToBuf(piece, D_NOHEADER, ", %2lld", static_cast<long long>(a.getVirtual(v)));
        out += piece;
    }
    return out;
}

// Works in two passes: the steps are walked first, under their own read locks, to build a recount
// per machine; then each machine is locked and its real counts are compared. No step lock is held
// while a machine lock is taken, and a difference is logged but not corrected.
bool PreemptResourcesTracker::printAnalysis()
{
    static const char* const fn = "static bool PreemptResourcesTracker::printAnalysis()";
    std::vector<cmMachine*> machines = cm::machine_snapshot(0, fn);
    // Returns before any step is referenced, so there is nothing to release on this path.
    if (machines.empty())
        return false;
    // One walk of the steps gives every machine's recount.
    std::map<cmMachine*, Recount> recount;
    // A suspended step keeps its adapter usages unless preemption gives
    // them back.
    const bool adaptersGo = isAdptPmpt();
    std::vector<cmStep*> steps = global_steps();
    for (cmStep* s : steps) {
        s->readLock(fn);
        const bool on = counted(s);
        // Decided apart from the step and task counts: a step whose counts were given back adds 0
        // steps and 0 tasks, yet its adapter uses still count when preemption does not give
        // adapters back.
        const bool adapters = on || (s->resourcesReleased && !adaptersGo);
        // The tasks of the data-staging class are data-staging tasks, as
        // the machines charge them.
        const bool dstg = s->className() != nullptr && strcasecmp(s->className(), "data_stage") == 0;
        each_placement(s, [&](cmMachine* m, NodeMachineUsage* u, int tasks) {
            // The machine serves only as a key here and none of its counts are read, so the step's
            // read lock is enough. Two nodes of one step on the same machine add 2 to its steps,
            // as the real count would have it.
            Recount& r = recount[m];
            if (on) {
                // Charged and given back once per (node, machine) entry.
                r.steps++;
                (dstg ? r.dstgTasks : r.tasks) += tasks;
            }
            // Leaves the lambda alone; the walk goes on with the step's next placement.
            if (!adapters || u == nullptr)
                return;
            // One use is counted per adapter usage, whatever window it names: two usages on the
            // same adapter add 2. Adapters with other names are neither recounted nor compared.
            AttributedList<KwAdapter, KwAdapterUsage>::cursor_t ac = nullptr;
            while (auto* au = u->adapterUsages.associations.next(ac)) {
                if (au->object == nullptr)
                    continue;
                const char* name = au->object->adapterName().chars();
                if (strcmpx(name, "csss") == 0)
                    r.csss++;
                else if (strcmpx(name, "css0") == 0)
                    r.css0++;
                else if (strcmpx(name, "en0") == 0)
                    r.en0++;
            }
        });
        s->unlock(fn);
    }
    // The recount keeps numbers and machine pointers but no step pointers, so the references can
    // go before the machines are compared.
    release_steps(steps);

    bool mismatch = false;
    // Each count with its line and the line of a mismatch.
    auto compare = [&](const char* line, const char* error, int computed, int real) {
        // line is used as the format itself, so a text passed in must hold exactly two integer
        // conversions, the computed count first and the real one second.
        dprintfx(D_ALWAYS, 0, line, computed, real);
        if (computed != real) {
            dprintfx(D_ALWAYS, 0, "%s", error);
            // Only ever set, so one difference anywhere makes the whole analysis answer true while
            // the remaining counts are still printed.
            mismatch = true;
        }
    };
    for (cmMachine* m : machines) {
        // The lookup enters a zero record for a machine that no step holds, so a real count left
        // above 0 on an idle machine shows up as a mismatch.
        const Recount& r = recount[m];
        m->lockMachine(fn);
        dprintfx(D_ALWAYS, 0, "BF PR: Analysis for machine %s:\n", m->name.chars());
        compare("BF PR:   steps_running  (computed, real) = (%d, %d)\n", "BF PR: ERROR!!! steps_running mismatch!\n",
                r.steps, m->steps_running.getReal());
        compare("BF PR:   tasks_running  (computed, real) = (%d, %d)\n", "BF PR: ERROR!!! tasks_running mismatch!\n",
                r.tasks, m->tasks_running.getReal());
        compare("BF PR:   dstg_tasks_running  (computed, real) = (%d, %d)\n",
                "BF PR: ERROR!!! dstg_tasks_running mismatch!\n", r.dstgTasks, m->dstg_tasks_running.getReal());
        // Driven by the machine's own adapter list, as the real use counts live on these objects;
        // the recounted number is matched to them by name.
        UiList<KwAdapter>::cursor_t ac = nullptr;
        while (KwAdapter* a = m->adapters().next(ac)) {
            const char* name = a->adapterName().chars();
            if (strcmpx(name, "csss") == 0)
                compare("BF PR:   csss use_count (computed, real) = (%d, %d)\n",
                        "BF PR: ERROR!!! csss_use_count mismatch!\n", r.csss, a->use_count.getReal());
            else if (strcmpx(name, "css0") == 0)
                compare("BF PR:   css0 use_count (computed, real) = (%d, %d)\n",
                        "BF PR: ERROR!!! css0_use_count mismatch!\n", r.css0, a->use_count.getReal());
            else if (strcmpx(name, "en0") == 0)
                compare("BF PR:   en0  use_count (computed, real) = (%d, %d)\n",
                        "BF PR: ERROR!!! en0_use_count mismatch!\n", r.en0, a->use_count.getReal());
        }
        // A value of the plan, printed for information: the steps give no recount to hold it
        // against, so it does not affect the result.
        dprintfx(D_ALWAYS, 0, "BF PR:   virtuallyPreemptedStepCount     = (%d)\n", m->virtuallyPreemptedStepCount);
        m->unlockMachine(fn);
    }
    cm::release_machines(machines, fn);
    return mismatch;
}

void PreemptResourcesTracker::printGlobalStepPath()
{
    static const char* const fn = "static void PreemptResourcesTracker::printGlobalStepPath()";
    JobStartPreemptCollection* c = JobStartPreemptCollection::theInstance();
    std::vector<cmStep*> steps = global_steps();
    // Taken after the steps were gathered and held over the whole listing, so that the roles
    // printed belong to one state of the collection. Each step's read lock is then taken inside
    // it.
    traced_read_lock(c->lock, fn, "JobStartPreemptCollection");
    dprintfx(D_ALWAYS, 0, "BF PR: global_step_path:\n");
    for (cmStep* s : steps) {
        // The starting list is asked first, so a step found in both places is marked s.
        const char* mark = c->findStartingStep(s) != c->startingList.end()          ? "s"
                           : c->findPreemptPendingStep(s) != c->preemptPendingSet.end() ? "p"
                                                                                        : "r";
        s->readLock(fn);
        dprintfx(D_ALWAYS, 0, "BF PR:   - %s(%s) %s\n", s->id().chars(), mark, s->stateName());
        // Reads the step's nodes without locking them itself, which is why it is called before the
        // unlock.
        printMachineList(s);
        s->unlock(fn);
    }
    dprintfx(D_ALWAYS, 0, "BF PR: end of global_step_path\n");
    traced_release(c->lock, fn, "JobStartPreemptCollection");
    release_steps(steps);
}

// Takes no lock: the caller holds the step's read lock. The flag is tested up front so that the
// walk and the building of strings are skipped when nothing would be printed.
void PreemptResourcesTracker::printMachineList(cmStep* s)
{
    if (s == nullptr || !dprintf_flag_is_set(D_NEGOTIATE, 0))
        return;
    dprintfx(D_NEGOTIATE, 0, "BF PR: VR Machine List for %s\n", s->id().chars());
    each_placement(s, [&](cmMachine* m, NodeMachineUsage* u, int tasks) {
        // Starts empty for each placement, so a machine that two nodes use gets two lines, each
        // with its own windows. Windows 3 and 7 print as wind={3 7}, and none as wind={}.
        std::string windows;
        if (u != nullptr) {
            AttributedList<KwAdapter, KwAdapterUsage>::cursor_t ac = nullptr;
            while (auto* au = u->adapterUsages.associations.next(ac)) {
                // A usage whose window is -1 adds nothing to the list, nor does an adapter without
                // a usage.
                if (au->attribute == nullptr || au->attribute->window == -1)
                    continue;
                if (!windows.empty())
                    windows += " ";
                windows += text_of(au->attribute->window);
            }
        }
        dprintfx(D_NEGOTIATE, 0, "BF PR: VR    %s has %d tasks wind={%s}\n", m->name.chars(), tasks, windows.c_str());
    });
}

// Goes from the shared records to the machines, the floating resources, the planning spaces and
// the planned allocations. Machines are locked one at a time, so the listing as a whole is not a
// single instant across machines.
void PreemptResourcesTracker::printInventory()
{
    static const char* const fn = "static void PreemptResourcesTracker::printInventory()";
    cm* d = cm::thecm;
    dprintfx(D_ALWAYS, 0, "BF PR: inventory, START\n");
    auto amounts = [](ResourceAmount<int>& steps, ResourceAmount<int>& tasks) {
        count_lines(resourceAmountToString(steps, 1).chars(), resourceAmountToString(tasks, 1).chars());
    };
    // Without a negotiator object the records and the allocation list are left out, while the
    // planning spaces and their range are still printed.
    if (d != nullptr) {
        for (auto& e : d->classpath) {
            ClassRec* c = e.second;
            dprintfx(D_ALWAYS, 0, "BF PR: inventory, ClassRec ::name                      = [%s]\n", c->name);
            dprintfx(D_ALWAYS, 0, "BF PR: inventory,          ::steps_running   (r,v0,v1) = %s\n",
                     resourceAmountToString(c->steps_running, 1).chars());
            dprintfx(D_ALWAYS, 0, "BF PR: inventory,          ::num_node_avail  (r,v0,v1) = %s\n",
                     resourceAmountToString(c->num_node_avail, 1).chars());
            dprintfx(D_ALWAYS, 0, "BF PR: inventory,          ::num_init_avail  (r,v0,v1) = %s\n",
                     resourceAmountToString(c->num_init_avail, 1).chars());
            dprintfx(D_ALWAYS, 0, "BF PR: inventory,          ::cur_total_tasks (r,v0,v1) = %s\n",
                     resourceAmountToString(c->cur_total_tasks, 1).chars());
        }
        for (auto& e : d->GroupList) {
            dprintfx(D_ALWAYS, 0, "BF PR: inventory, GroupRec ::name                      = [%s]\n", e.second->name);
            amounts(e.second->steps_running, e.second->cur_total_tasks);
        }
        for (auto& e : d->UserList) {
            dprintfx(D_ALWAYS, 0, "BF PR: inventory, UserRec  ::name                      = [%s]\n", e.second->name);
            amounts(e.second->steps_running, e.second->cur_total_tasks);
        }
    }
    // The snapshot is given back by release_machines with the same fn once the loop is over; until
    // then its pointers may be used between the locks.
    std::vector<cmMachine*> machines = cm::machine_snapshot(0, fn);
    for (cmMachine* m : machines) {
        m->lockMachine(fn);
        dprintfx(D_ALWAYS, 0, "BF PR: inventory, cmMachine::name (SCHEDD/EXEC)        = [%s]\n", m->name.chars());
        dprintfx(D_ALWAYS, 0, "BF PR: inventory,          ::steps_scheduled (r,v0,v1) = %s\n",
                 resourceAmountToString(m->steps_scheduled, 1).chars());
        dprintfx(D_ALWAYS, 0, "BF PR: inventory,          ::steps_running   (r,v0,v1) = %s\n",
                 resourceAmountToString(m->steps_running, 1).chars());
        dprintfx(D_ALWAYS, 0, "BF PR: inventory,          ::tasks_running   (r,v0,v1) = %s\n",
                 resourceAmountToString(m->tasks_running, 1).chars());
        dprintfx(D_ALWAYS, 0, "BF PR: inventory,          ::dstg_tasks_run  (r,v0,v1) = %s\n",
                 resourceAmountToString(m->dstg_tasks_running, 1).chars());
        dprintfx(D_ALWAYS, 0, "BF PR: inventory,          ::exclusive_use   (r,v0,v1) = %s\n",
                 resourceAmountToString(m->exclusive_use, 1).chars());
        for (auto& rc : m->runclasses)
            dprintfx(D_ALWAYS, 0, "BF PR: inventory,          ::RCR->count(r,v0,v1), name = %s [%s]\n",
                     resourceAmountToString(rc.second.count, 1).chars(), rc.first.c_str());
        // Both calls share the cursor, so it must not be touched inside the loop. The amounts are
        // the 64-bit kind.
        UiList<KwResource>::cursor_t rcur = nullptr;
        for (KwResource* r = m->getFirstResource(rcur); r != nullptr; r = m->getNextResource(rcur))
            dprintfx(D_ALWAYS, 0, "BF PR: inventory,          ::KWR->used (r,v0,v1), name = %s [%s]\n",
                     resourceAmountToString(r->current()).chars(), r->name.chars());
        UiList<KwAdapter>::cursor_t ac = nullptr;
        while (KwAdapter* a = m->adapters().next(ac)) {
            dprintfx(D_ALWAYS, 0, "BF PR: inventory,          ::adapter->name,type,isCur? = [%s,%s,%d]\n",
                     a->adapterName().chars(), a->networkType().chars(), a->isCurrent());
            dprintfx(D_ALWAYS, 0, "BF PR: inventory,          ::       ->use_count r,v0,v1= %s\n",
                     resourceAmountToString(a->use_count, 1).chars());
            dprintfx(D_ALWAYS, 0, "BF PR: inventory,          ::       ->exclusive r,v0,v1= %s\n",
                     resourceAmountToString(a->exclusive_use, 1).chars());
            // Only switch adapters have windows and window memory; other adapters end with their
            // use counts.
            if (KwSwitchAdapter* sw = dynamic_cast<KwSwitchAdapter*>(a))
                switch_adapter_lines(sw);
        }
        // An entry without a step is skipped, because the line is named by the step's identifier.
        for (TopDog* td : m->topDogs)
            if (td != nullptr && td->step != nullptr)
                dprintfx(D_ALWAYS, 0, "BF PR: inventory, TopDog=%s VS=V%d start=%d end=%d\n", td->step->id().chars(),
                         td->virtualSpace, static_cast<int>(td->getStartTime()),
                         static_cast<int>(td->expectedEndTime()));
        for (SchedWindowAllocation* w : m->schedWindowAllocations) {
            if (w == nullptr)
                continue;
            // An allocation without its window still gets a line, with an empty name and the
            // present time as its start.
            const long start = w->window != nullptr ? static_cast<long>(w->window->startTime) : Timer::now();
            dprintfx(D_ALWAYS, 0, "BF PR: inventory, SchedWindowAllocation=%s VS=V%d start=%d end=%d\n",
                     w->window != nullptr ? w->window->name.chars() : "", w->virtualSpace, static_cast<int>(start),
                     static_cast<int>(w->expectedEndTime()));
        }
        m->unlockMachine(fn);
    }
    cm::release_machines(machines, fn);
    if (KwCluster* c = KwConfig::this_cluster) {
        UiList<KwResource>::cursor_t rcur = nullptr;
        for (KwResource* r = c->getFirstResource(rcur); r != nullptr; r = c->getNextResource(rcur))
            dprintfx(D_ALWAYS, 0, "BF PR: inventory, KwCluster::KWR->used (r,v0,v1), name = %s [%s]\n",
                     resourceAmountToString(r->current()).chars(), r->name.chars());
    }
    KwCluster* cluster = KwConfig::this_cluster;
    // Called after the last machine lock is released. It takes the two locks of the machine line
    // itself, so neither may be held here.
    if (cluster != nullptr && cluster->qxSupported() && cluster->qxActive())
        printHexaspanOneInventory();
    VirtualSpaceTable& vs = virtual_spaces();
    // Shows how the spaces map to storage: i is the planning space's number and slot(i) the place
    // its amounts are kept in.
    for (int i = 0; i < vs.count(); i++)
        dprintfx(D_ALWAYS, 0, "BF PR: inventory, V%d: TIME = %d vsMap[%d] = %d\n", i, static_cast<int>(vs.startTime(i)),
                 i, vs.slot(i));
    if (d != nullptr) {
        SimpleVector<ResourceAllocation*>& list = d->resource_allocation_list;
        // The list mixes kinds of allocation, told apart by cast; one that is neither a top dog
        // nor a reservation prints nothing. The index printed is the position in the list, so
        // skipped entries leave gaps in the numbering.
        for (int i = 0; i < list.size(); i++) {
            if (TopDog* td = dynamic_cast<TopDog*>(list[i])) {
                if (td->step == nullptr)
                    continue;
                // The top dog's amount uses the unpadded form, such as "3,4,12", since it stands
                // inside parentheses rather than in a column.
                dprintfx(D_ALWAYS, 0,
                         "BF PR: inventory, TopDog in resource_allocation_list[%d]=%s (%s) VS=V%d start=%d end=%d\n", i,
                         td->step->id().chars(), resourceAmountToString(td->amount, 0).chars(), td->virtualSpace,
                         static_cast<int>(td->getStartTime()), static_cast<int>(td->expectedEndTime()));
            } else if (ReservationAllocation* ra = dynamic_cast<ReservationAllocation*>(list[i])) {
                dprintfx(D_ALWAYS, 0,
                         "BF PR: inventory, ReservationAllocation in resource_allocation_list[%d]=%s VS=V%d start=%d "
                         "end=%d\n",
                         i, ra->reservationId(), ra->virtualSpace, static_cast<int>(ra->getStartTime()),
                         static_cast<int>(ra->expectedEndTime()));
            }
        }
    }
    // The range the virtual layer's operations currently work on, both ends included. A last below
    // the first means that it is empty.
    dprintfx(D_ALWAYS, 0, "BF PR: inventory, virtual space = V%d..%d\n", vs.currentFirst, vs.currentLast);
}
