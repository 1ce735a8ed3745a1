// The start of a step on the machines of a Start request: the nodes laid
// over the machine list, each node assigned, and the dispatch.
#include <map>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cm/cm.h"
#include "foundation/log/kw_debug.h"
#include "model/class_rec.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "records/job/node.h"
#include "records/job/step_vars.h"
#include "records/machine/adapter_req.h"
#include "records/machine/kw_adapter.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_resource.h"
#include "records/machine/node_machine_usage.h"
#include "scheduler/machine_allocation.h"
#include "scheduler/scheduler.h"
#include "usercmd/start_command.h"

namespace {

const char* const kStartExt = "int StartCommand::start_step_ext(cmStep*, Vector<cmMachine*>*, ...)";
const char* const kAssign = "int StartCommand::assign_step(cmStep*, UiList<cmMachine>*, Node*)";
const char* const kAssignExt = "int StartCommand::assign_step_ext(cmStep*, UiList<cmMachine>*, Node*, ...)";
const char* const kToMach = "void StartCommand::assign_step_to_mach(cmStep*, Node*, Machine_Allocation*, int, int)";

enum { NON_PHYSICAL_ADAPTER = 93, SWITCH_ADAPTER = 67, SWITCH_MEMORY32 = 94 };

// The machines each node had before the start, with the instances and
// adapter usages on each, to take back what the start added when it fails.
struct MachineBefore {
    cmMachine* machine;
    int count;
    int adapterUsages;
};
typedef std::vector<std::pair<Node*, std::vector<MachineBefore>>> NodeMachines;

NodeMachines machines_of(cmStep* s)
{
    NodeMachines out;
    UiList<Node>::cursor_t nc = nullptr;
    while (Node* n = s->nodes.next(nc)) {
        std::vector<MachineBefore> ms;
        AttributedList<KwMachine, NodeMachineUsage>::cursor_t mc = nullptr;
        while (auto* a = n->machineList().associations.next(mc))
            if (cmMachine* m = dynamic_cast<cmMachine*>(a->object))
                ms.push_back({m, a->attribute != nullptr ? a->attribute->count : 0,
                              a->attribute != nullptr ? a->attribute->adapterUsageCount() : 0});
        out.emplace_back(n, std::move(ms));
    }
    return out;
}

// The adapter usages a machine usage holds past the first keep, the
// windows they were booked in the plan given back.
void drop_adapter_usages(NodeMachineUsage* u, int keep)
{
    if (u == nullptr)
        return;
    while (u->adapterUsages.associations.count > keep) {
        auto* assoc = u->adapterUsages.associations.delete_last();
        if (assoc->object != nullptr)
            assoc->object->unbook(assoc->attribute);
        delete assoc;
    }
}

// Puts every node back to the machines it had: usages the start made go
// with their adapter usages (and the windows booked for them), the
// instance counts and adapter usages of earlier ones return.
// The machine and its class counters as an entry of the start list
// finds them; the run-class record was checked with the machine.
void log_entry(cmStep* s, cmMachine* m, int e)
{
    auto rc = m->runclasses.find(s->className());
    if (rc == m->runclasses.end())
        KWEXCEPT("Server run class record not found for step %s", s->id().chars());
    const int exclusive = s->nodeUsage == Step::NOT_SHARED || s->nodeUsage == Step::SLICE_NOT_SHARED;
    dprintfx(D_FULLDEBUG, 0, "(%d) %s (%s)\n", e, m->name.chars(), exclusive ? "NOT SHARED" : "SHARED");
    if (!dprintf_flag_is_set(D_FULLDEBUG | D_NEGOTIATE, 0))
        return;
    ClassRec* c = s->class_rec;
    dprintfx(D_FULLDEBUG | D_NEGOTIATE, 0,
             "Runclass count %d, machine steps running %d, machine tasks running %d, runclass nodes available %d, "
             "runclass initiators available %d\n",
             rc->second.count.getReal(), m->steps_running.getReal(), m->tasks_running.getReal(),
             c != nullptr ? c->num_node_avail.getReal() : 0, c != nullptr ? c->num_init_avail.getReal() : 0);
}

void restore_machines(const NodeMachines& before)
{
    for (const auto& nm : before) {
        Node* n = nm.first;
        std::vector<cmMachine*> now;
        AttributedList<KwMachine, NodeMachineUsage>::cursor_t mc = nullptr;
        while (auto* a = n->machineList().associations.next(mc))
            if (cmMachine* m = dynamic_cast<cmMachine*>(a->object))
                now.push_back(m);
        for (cmMachine* m : now) {
            const MachineBefore* had = nullptr;
            for (const MachineBefore& b : nm.second)
                if (b.machine == m)
                    had = &b;
            // The windows are counted on the machine's adapters.
            m->lockMachine(kStartExt);
            NodeMachineUsage* u = n->machineUsage(*m);
            drop_adapter_usages(u, had != nullptr ? had->adapterUsages : 0);
            if (had == nullptr)
                n->removeMachine(*m);
            else if (u != nullptr)
                u->count = had->count;
            m->unlockMachine(kStartExt);
        }
    }
}

// Whether a machine record stands for the step's job queue daemon, to
// which its start or resume order goes.
bool has_schedd(cm* d, cmStep* s)
{
    cmMachine* m = d != nullptr ? d->scheddMachine(s) : nullptr;
    if (m == nullptr)
        return false;
    m->rel_ref("bool has_schedd(cm*, cmStep*)");
    return true;
}

KwAdapter* adapter_named(cmMachine* m, const string& device)
{
    UiList<KwAdapter>::cursor_t cur = nullptr;
    while (KwAdapter* a = m->adapters().next(cur))
        if (a->adapterName() == device)
            return a;
    return nullptr;
}

}  // namespace

int StartCommand::reassign_step(cmStep* s)
{
    static const char* const fn = "int StartCommand::reassign_step(cmStep*)";
    const string id = s->id();
    cm* d = cm::thecm;
    if (d == nullptr)
        return -5;
    s->writeLock(fn);
    // A step a user preempted (or one already taken off) is refused with
    // nothing changed.
    if (!d->dequeue_systempreempted(s)) {
        s->unlock(fn);
        dprintfx(D_ALWAYS, 0,
                 " could not find step %s on system preempted steps queue. Request to restart step will be ignored\n",
                 id.chars());
        return -5;
    }
    // The adapters of every machine must serve the step again before
    // anything changes: a refusal leaves it Preempted, back on the
    // system-preempted index, for the scheduler or a later request.
    const int rc = check_reassign_adapters(s);
    if (rc != 0) {
        d->enqueue_step_system_preempted(s);
        s->unlock(fn);
        dprintfx(D_ALWAYS, 0, "%s: The adapters of step %s cannot serve it again; it stays preempted.  rc = %d\n",
                 fn, id.chars(), rc);
        return rc;
    }
    // What the suspension gave back of the cluster's preemptable
    // resources must be free again: taken back otherwise, it would
    // overbook them. Then each adapter usage it gave back takes its own
    // window again before anything else changes (the suspended tasks
    // still use it). Either refusal leaves the step Preempted the same
    // way, nothing taken again.
    if (!s->releasedResourcesFree()) {
        d->enqueue_step_system_preempted(s);
        s->unlock(fn);
        dprintfx(D_ALWAYS, 0,
                 "%s: The preemptable resources step %s gave back are not free again; it stays preempted.  rc = %d\n",
                 fn, id.chars(), -1);
        return -1;
    }
    if (s->restoreAdapters() != 0) {
        d->enqueue_step_system_preempted(s);
        s->unlock(fn);
        dprintfx(D_ALWAYS, 0, "%s: The adapters of step %s cannot take its windows back; it stays preempted.  rc = %d\n",
                 fn, id.chars(), -1);
        return -1;
    }
    decrement_preempted_initiators(s);
    s->preemptionText = "";
    if (s->state() != Step::RESUME_PENDING)
        s->changeState(Step::RESUME_PENDING);
    d->enqueue_step(s);
    s->mplID(0);
    UiList<Node>::cursor_t nc = nullptr;
    while (Node* n = s->nodes.next(nc)) {
        const int k = n->initiatorCount(0) > 0 ? n->initiatorCount(0) : 1;
        int j = 0;
        AttributedList<KwMachine, NodeMachineUsage>::cursor_t mc = nullptr;
        while (auto* a = n->machineList().associations.next(mc)) {
            const int count = a->attribute != nullptr ? a->attribute->count : 0;
            const int p = s->stepVars() != nullptr && s->stepVars()->blocking != 0 ? count : k;
            dprintfx(D_FULLDEBUG | D_NEGOTIATE, 0, "Machine %s reassigned to step %s as machine %d with %d processors\n",
                     a->object->name.chars(), id.chars(), j++, p);
            // Each machine still keeps the record of the step's class its
            // counts go to; one without it is a broken model.
            cmMachine* m = dynamic_cast<cmMachine*>(a->object);
            if (m != nullptr && m->runclasses.find(s->className()) == m->runclasses.end())
                KWEXCEPT("Server run class record not found for step %s", id.chars());
        }
    }
    // What the suspension gave back on the machines is taken again (with
    // a scheduler that keeps a suspended step's share, nothing went).
    s->resume_used_resources();
    s->unlock(fn);
    return 0;
}

int StartCommand::check_reassign_adapters(cmStep* s, Windows* claimed)
{
    static const char* const fn = "int StartCommand::reassign_step(cmStep*)";
    if (s->adapterReqs.count == 0) {
        dprintfx(D_FULLDEBUG, 0, "%s: No adapter resources need to be assigned. \n", fn);
        return 0;
    }
    cm* d = cm::thecm;
    Scheduler* sched = d != nullptr ? d->scheduler : nullptr;
    // A step whose adapters are charged passes the scheduler's check at
    // once: it holds its windows, and no other usage can take them. One
    // whose suspension gave them back asks for them again.
    const bool asks = !s->realResourcesCharged || s->adaptersReleased;
    Windows mine;
    UiList<Node>::cursor_t nc = nullptr;
    while (Node* n = s->nodes.next(nc)) {
        AttributedList<KwMachine, NodeMachineUsage>::cursor_t mc = nullptr;
        while (auto* a = n->machineList().associations.next(mc)) {
            cmMachine* m = dynamic_cast<cmMachine*>(a->object);
            if (m == nullptr)
                continue;
            dprintfx(D_LOCKING, 0, "%s: Requesting lock for machine %s.\n", fn, m->name.chars());
            m->writeLock(fn);
            dprintfx(D_LOCKING, 0, "%s: Acquired lock for machine %s.\n", fn, m->name.chars());
            Machine_Allocation* alloc = new (std::nothrow) Machine_Allocation();
            if (alloc == nullptr)
                KWEXCEPT("No storage for a Machine_Allocation.");
            alloc->get_ref(fn);
            alloc->machine = m;
            int ok = sched != nullptr && sched->check_adapter_usage(s, n, alloc, 0, 0) != 0;
            if (ok && asks && claimed != nullptr && a->attribute != nullptr) {
                AttributedList<KwAdapter, KwAdapterUsage>::cursor_t ac = nullptr;
                while (auto* u = a->attribute->adapterUsages.associations.next(ac)) {
                    if (u->object == nullptr || u->attribute == nullptr || u->attribute->window < 0)
                        continue;
                    const auto w = std::make_tuple(static_cast<const KwAdapter*>(u->object),
                                                   std::string(u->attribute->adapterName.chars()), u->attribute->window);
                    if (claimed->count(w) != 0) {
                        dprintfx(D_NEGOTIATE, 0,
                                 "Window %d of adapter %s on machine %s is taken back by another step resumed with step %s.\n",
                                 u->attribute->window, u->attribute->adapterName.chars(), m->name.chars(),
                                 s->id().chars());
                        ok = 0;
                        break;
                    }
                    mine.insert(w);
                }
            }
            m->writeUnlock(fn);
            dprintfx(D_LOCKING, 0, "%s: Released lock for machine %s.\n", fn, m->name.chars());
            alloc->rel_ref(fn);
            if (!ok)
                return -12;
        }
    }
    if (claimed != nullptr)
        claimed->insert(mine.begin(), mine.end());
    return 0;
}

int StartCommand::check_reassign_set(const std::vector<cmStep*>& members, cmStep** refused)
{
    cm* d = cm::thecm;
    Windows claimed;
    // What the members before it gave back of each cluster resource.
    std::map<std::string, unsigned long long> released;
    KwCluster* cluster = KwConfig::this_cluster;
    for (cmStep* m : members) {
        int rc = 0;
        // The index's find hands back the step with a reference of ours.
        cmStep* queued = d != nullptr ? d->systempreemptedpath.find(m) : nullptr;
        if (queued != nullptr)
            queued->rel_ref("int StartCommand::check_reassign_set(const std::vector<cmStep*>&, cmStep**)");
        if (queued != m) {
            dprintfx(D_ALWAYS, 0,
                     " could not find step %s on system preempted steps queue. Request to restart step will be ignored\n",
                     m->id().chars());
            rc = -5;
        } else {
            rc = check_reassign_adapters(m, &claimed);
        }
        for (const cmStep::ReleasedResource& r : rc == 0 ? m->releasedResources : std::vector<cmStep::ReleasedResource>()) {
            unsigned long long& wanted = released[r.name.chars()];
            wanted += r.amount;
            KwResource* res = cluster != nullptr ? cluster->findResource(r.name.chars()) : nullptr;
            if (res != nullptr && res->available() < wanted) {
                dprintfx(D_ALWAYS, 0,
                         "Step %s: %llu of the cluster's preemptable resource %s are needed to resume its set; %llu are "
                         "free.\n",
                         m->id().chars(), wanted, r.name.chars(), res->available());
                rc = -1;
                break;
            }
        }
        if (rc != 0) {
            if (refused != nullptr)
                *refused = m;
            return rc;
        }
    }
    return 0;
}

void StartCommand::decrement_preempted_initiators(cmStep* s)
{
    if (cm* d = cm::thecm)
        d->decrement_preempted_initiators(
            s, "decrement_preempted_initiators: preempted_initiators decremented to %d on machine %s\n",
            "decrement_preempted_initiators: dstg_preempted_initiators decremented to %d on machine %s\n",
            "void StartCommand::decrement_preempted_initiators(cmStep*)");
}

int StartCommand::start_step(cmStep* s, Vector<cmMachine*>* list)
{
    Vector<string> devices(0, 5), protocols(0, 5), subsystems(0, 5);
    Vector<int> windows(0, 5);
    Vector<unsigned long long> memory(0, 5);
    return start_step_ext(s, list, devices, protocols, subsystems, windows, memory);
}

int StartCommand::start_step_ext(cmStep* s, Vector<cmMachine*>* list, Vector<string>& devices,
                                 Vector<string>& protocols, Vector<string>& subsystems, Vector<int>& windows,
                                 Vector<unsigned long long>& memory)
{
    dprintfx(D_FULLDEBUG, 0, "%s: %s\n", kStartExt, s->id().chars());
    cm* d = cm::thecm;
    if (s->state() == Step::PREEMPTED) {
        // Resumed where it stood: on the machines its nodes still hold.
        // Without a job queue daemon to take the order nothing is taken
        // again and the requester is told, as of a machine not available.
        if (!has_schedd(d, s)) {
            dprintfx(D_ALWAYS, 0, "%s: Cannot start step %s.  rc = %d\n", kStartExt, s->id().chars(), -10);
            return -10;
        }
        const int rc = reassign_step(s);
        if (rc == 0) {
            s->writeLock(kStartExt);
            s->resume();
            s->unlock(kStartExt);
        }
        return rc;
    }
    if (s->nodes.count == 0)
        return 0;
    const int entries = list->size();
    const int u = entries > 0 ? devices.size() / entries : 0;
    int rc = verifyUsage(s, list, devices, protocols, subsystems);
    if (rc != 0)
        return rc;

    s->writeLock(kStartExt);
    const NodeMachines before = machines_of(s);
    int e = 0, next = 0;
    // The entries laid over the nodes so far, each taken back by name when
    // a node fails.
    std::vector<std::pair<int, cmMachine*>> counted;
    UiList<Node>::cursor_t nc = nullptr;
    while (Node* n = s->nodes.next(nc)) {
        const int k = n->initiatorCount(0) > 0 ? n->initiatorCount(0) : 1;
        UiList<cmMachine> nodeMachines;
        for (int inst = 0; inst < n->maxInstances && e < entries; inst++, e += k) {
            cmMachine* m = (*list)[e];
            dprintfx(D_FULLDEBUG | D_NEGOTIATE | D_NOHEADER, 0, "mach_list[%d] = %s added to node\n", e, m->name.chars());
            log_entry(s, m, e);
            counted.emplace_back(e, m);
            nodeMachines.insert_last(m);
        }
        rc = u == 0 ? assign_step(s, &nodeMachines, n)
                    : assign_step_ext(s, &nodeMachines, n, next, u, devices, protocols, subsystems, windows, memory);
        while (nodeMachines.delete_first() != nullptr) {
        }
        if (rc != 0) {
            // Nothing of this start stays on the step.
            for (const auto& entry : counted) {
                dprintfx(D_FULLDEBUG, 0, "undoing mach_list[%d] = %s \n", entry.first, entry.second->name.chars());
                log_entry(s, entry.second, entry.first);
            }
            restore_machines(before);
            s->unlock(kStartExt);
            dprintfx(D_ALWAYS, 0, "%s: Cannot start step %s.  rc = %d\n", kStartExt, s->id().chars(), rc);
            return rc;
        }
    }
    // The machines carry the step's tasks now, counted once through the
    // step's own charge (which its end gives back); each machine is
    // changed under its exclusive lock.
    s->increment_count();
    s->unlock(kStartExt);
    if (d != nullptr)
        d->start_step(s);
    // A step whose job queue daemon no machine stands for is not started:
    // the dispatch gave its charges and machines back and left it Idle.
    if (s->state() == Step::IDLE) {
        dprintfx(D_ALWAYS, 0, "%s: Cannot start step %s.  rc = %d\n", kStartExt, s->id().chars(), -10);
        return -10;
    }
    dprintfx(D_FULLDEBUG, 0, "Started step %s\n", s->id().chars());
    return 0;
}

int StartCommand::assign_step(cmStep* s, UiList<cmMachine>* machines, Node* n)
{
    const int k = n->initiatorCount(0) > 0 ? n->initiatorCount(0) : 1;
    // User-space requirements are checked at the average service class
    // while the external scheduler places the step; theirs come back on
    // every path out.
    std::vector<int> saved;
    int changed = 0;
    UiList<AdapterReq>::cursor_t rc = nullptr;
    while (AdapterReq* r = s->adapterReqs.next(rc)) {
        dprintfx(D_FULLDEBUG, 0, "Service Class = %s\n", AdapterReq::serviceClassName(r->comm_level));
        saved.push_back(r->comm_level);
        if (r->isUS() && r->comm_level != 1) {
            r->comm_level = 1;
            changed = 1;
        }
    }
    if (changed)
        dprintfx(D_FULLDEBUG, 0, "One or more network statements was changed to AVERAGE\n");
    int result = 0;
    cm* d = cm::thecm;
    // One allocation record per machine, by name: a machine named for two
    // instances is checked twice and keeps the later record, whose adapter
    // allocations hold what its adapters take.
    std::map<std::string, Machine_Allocation*> table;
    UiList<cmMachine>::cursor_t mc = nullptr;
    while (cmMachine* m = machines->next(mc)) {
        Machine_Allocation* a = new Machine_Allocation();
        a->get_ref(kAssign);
        a->machine = m;
        Machine_Allocation*& entry = table[m->name.chars()];
        if (entry != nullptr)
            entry->rel_ref(kAssign);
        entry = a;
        if (s->adapterReqs.count == 0)
            continue;
        const int ok = d != nullptr && d->scheduler != nullptr &&
                       d->scheduler->check_adapter_usage(s, n, a, 0, s->mplID()) != 0;
        if (!ok) {
            dprintfx(D_ALWAYS, 0, "%s: Adapter check returns API_REQ_NOT_MET \n", kAssign);
            result = -12;
            break;
        }
    }
    if (result == 0) {
        s->mplID(0);
        int i = 0;
        mc = nullptr;
        while (cmMachine* m = machines->next(mc))
            assign_step_to_mach(s, n, table[m->name.chars()], k, i++);
    }
    for (auto& e : table)
        e.second->rel_ref(kAssign);
    if (changed) {
        dprintfx(D_ALWAYS, 0,
                 "COMM_LEVEL of network statements in %s was forced to AVERAGE because external scheduler is active\n",
                 s->id().chars());
        size_t j = 0;
        rc = nullptr;
        while (AdapterReq* r = s->adapterReqs.next(rc))
            r->comm_level = saved[j++];
    }
    return result;
}

void StartCommand::assign_step_to_mach(cmStep* s, Node* n, Machine_Allocation* a, int k, int i)
{
    cmMachine* m = a->machine;
    dprintfx(D_LOCKING, 0, "%s: Requesting lock for machine %s.\n", kToMach, m->name.chars());
    m->writeLock(kToMach);
    dprintfx(D_LOCKING, 0, "%s: Acquired lock for machine %s.\n", kToMach, m->name.chars());
    NodeMachineUsage* u = n->addMachine(*m);
    u->count++;
    if (s->adapterReqs.count > 0) {
        // The windows of each task, from those the machine's switch
        // adapters have free, booked in the plan: the start's charge of
        // the step makes them real.
        m->cacheUsableWindows(1);
        Scheduler::book_node_adapters(s, a, u, k, 0, true);
    } else if (s->mode == Step::PARALLEL) {
        // A parallel step that names no adapter talks over the machine's
        // own IP adapter.
        s->addIPAdapter(m->name, m, u, k, 0);
    }
    dprintfx(D_FULLDEBUG | D_NEGOTIATE, 0, "Machine %s assigned to step %s as machine %d, not shared = %d\n", m->name.chars(),
             s->id().chars(), i, s->nodeUsage == Step::NOT_SHARED ? 1 : 0);
    m->writeUnlock(kToMach);
    dprintfx(D_LOCKING, 0, "%s: Released lock for machine %s.\n", kToMach, m->name.chars());
}

int StartCommand::assign_step_ext(cmStep* s, UiList<cmMachine>* machines, Node* n, int& next, int u,
                                  Vector<string>& devices, Vector<string>& protocols, Vector<string>& subsystems,
                                  Vector<int>& windows, Vector<unsigned long long>& memory)
{
    const int k = n->initiatorCount(0) > 0 ? n->initiatorCount(0) : 1;
    dprintfx(D_FULLDEBUG, 0,
             "Processing %d node instances, %d tasks per node instance, each task using %d adapter usages, starting "
             "with %d\n",
             machines->count, k, u, next);
    UiList<cmMachine>::cursor_t mc = nullptr;
    while (cmMachine* m = machines->next(mc)) {
        dprintfx(D_FULLDEBUG, 0, "Locate usage for %s on %p\n", m->name.chars(), static_cast<void*>(n));
        m->lockMachine(kAssignExt);
        NodeMachineUsage* nu = n->addMachine(*m);
        nu->count++;
        for (int c = 0; c < k * u; c++, next++) {
            if (next >= devices.size()) {
                m->unlockMachine(kAssignExt);
                return -22;
            }
            KwAdapter* a = adapter_named(m, devices[next]);
            if (a == nullptr) {
                m->unlockMachine(kAssignExt);
                dprintfx(D_ALWAYS, 0, "Adapter %s could not be found for machine %s\n", devices[next].chars(),
                         m->name.chars());
                return -21;
            }
            dprintfx(D_FULLDEBUG, 0,
                     "%s: %s: Device = %s, Protocol = %s, Subsystem = %s, Window = %d, Memory = %llu, instance = %d\n",
                     kAssignExt, a->adapterName().chars(), devices[next].chars(), protocols[next].chars(),
                     subsystems[next].chars(), windows[next], memory[next], c % u);
            if (a->isType(NON_PHYSICAL_ADAPTER)) {
                m->unlockMachine(kAssignExt);
                dprintfx(D_ALWAYS, 0,
                         "Adapter %s on machine %s is not a physical adapter.  Only physical adapters can be assigned "
                         "to a step\n",
                         devices[next].chars(), m->name.chars());
                return -21;
            }
            const int us = subsystems[next] == "US";
            if (us && !a->isType(SWITCH_ADAPTER)) {
                m->unlockMachine(kAssignExt);
                dprintfx(D_ALWAYS, 0, "Non-switch adapter requested\n");
                return -26;
            }
            KwAdapterUsage* au = new KwAdapterUsage();
            au->instance = c % u;
            au->adapterName = a->adapterName();
            au->protocol = protocols[next];
            au->commMode = us ? 0 : 1;
            au->exclusive = 0;
            au->interfaceAddress = a->interfaceAddress;
            if (us) {
                au->window = au->window2 = windows[next];
                if (a->isType(SWITCH_MEMORY32)) {
                    au->memory32 = static_cast<unsigned int>(memory[next] & 0xffffffffULL);
                    au->memory64 = 0;
                } else {
                    au->memory32 = 0;
                    au->memory64 = memory[next];
                }
            }
            nu->addAdapter(*a, au);
            string text;
            dprintfx(D_FULLDEBUG, 0, "%s\n", au->format(text).chars());
        }
        m->unlockMachine(kAssignExt);
    }
    return 0;
}
