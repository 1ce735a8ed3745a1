// KvStep: the start of a step spread over several clusters: its machines
// by cluster, the master machine first, the dispatch times the clusters
// reported, and the wait for every cluster's machines.
#include "step/kv_step.h"

#include <cstring>

#include "daemon/kv_daemon.h"
#include "foundation/concurrency/thread.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_config.h"
#include "kwapi/client/limit_format.h"
#include "records/job/status.h"
#include "records/job/step_vars.h"
#include "records/job/node.h"
#include "records/job/task.h"
#include "records/job/task_instance.h"
#include "records/machine/kw_machine.h"
#include "records/machine/node_machine_usage.h"
#include "step/schedd_step.h"

namespace {

// The step's own machine list and each cluster's list hold pairs of this one type, so a cluster's
// status can be put into the step's list as it is.
typedef AttributedList<KwMachine, Status>::AttributedAssociation MachinePair;
typedef UiList<MachinePair>::cursor_t MachinePairCursor;

// A step without step variables counts as not scale-across.
int scale_across(KvStep* st)
{
    StepVars* v = st->stepVars();
    return v != nullptr && (v->flags & StepVars::SCALE_ACROSS);
}

// Zero is what removeDispatchData leaves in a cluster's dispatch time, so it is shown as a word
// and not as a date. The buffer is used only for other times; two times in one log call need a
// buffer each.
const char* time_text(int t, char* buf, size_t n) { return t == 0 ? "UNKNOWN" : NLS_Time_r(t, buf, n); }

}  // namespace

// The result is a snapshot of plain pointers with no references taken, so it lasts only as long as
// the cluster's pairs do. Pairs without a machine are left out, but a status may be null and the
// caller has to test for it. The attribute itself must not be null.
std::vector<std::pair<KwMachine*, Status*> > KvStep::clusterMachines(KvClusterAttribute* a)
{
    std::vector<std::pair<KwMachine*, Status*> > out;
    auto& pairs = a->machines().associations;
    MachinePairCursor mc = nullptr;
    for (MachinePair* p = pairs.next(mc); p; p = pairs.next(mc))
        if (p->object != nullptr) out.emplace_back(p->object, p->attribute);
    return out;
}

// Names are added list by list, and a list comes into being when its index is first used. That is
// why a step without machines leaves nodes as it was.
void KvStep::getStartdNodes(SimpleVector<SimpleVector<string> >& nodes)
{
    if (!scale_across(this)) {
        MachineCursor cur = nullptr;
        for (KwMachine* m = getFirstMachine(cur); m; m = getNextMachine(cur)) nodes[0].insert(m->name);
        return;
    }
    static const char* const fn = "void KvStep::getStartdNodes(Vector<Vector<string> >&)";
    int k = 0;
    ClusterCursor cur = nullptr;
    for (KwMCluster* c = firstStepCluster(cur); c; c = nextStepCluster(cur)) {
        KvClusterAttribute* a = clusterAttribute(cur);
        // The index k moves on only for a cluster with an attribute. With A (two machines), B (no
        // attribute) and C (one machine), A's names go to list 0 and C's to list 1; B leaves no
        // gap.
        if (a == nullptr) continue;
        dprintfx(D_SCHEDD, 0, "%s: Step %s, cluster %s, machine count is %d.\n", fn, id().chars(), c->name.chars(),
                 a->machines().associations.count);
        for (const auto& p : clusterMachines(a)) {
            dprintfx(D_SCHEDD, 0, "%s: Step %s, cluster %s, adding machine %s as element %d to vector %d.\n", fn,
                     id().chars(), c->name.chars(), p.first->name.chars(), nodes[k].size(), k);
            nodes[k].insert(p.first->name);
        }
        k++;
    }
}

// The step's list is not emptied first: a machine already there keeps its place and status, so a
// second call adds only what is new. With clusters {m1, m2} and {m2, m3} the list becomes m1, m2,
// m3.
void KvStep::generateMachineList()
{
    if (!scale_across(this)) {
        Step::generateMachineList();
        return;
    }
    AttributedList<KwMachine, Status>& own = machineStatusList();
    ClusterCursor cur = nullptr;
    for (KwMCluster* c = firstStepCluster(cur); c; c = nextStepCluster(cur)) {
        KvClusterAttribute* a = clusterAttribute(cur);
        if (a == nullptr) continue;
        for (const auto& p : clusterMachines(a)) {
            MachinePairCursor at = nullptr;
            // A pair without a status is passed over before the machine is listed, so a later
            // cluster that has a status for the same machine can still supply it.
            if (p.second == nullptr || own.find(*p.first, at)) continue;
            // The search has used the cursor; the add starts from a null one.
            at = nullptr;
            own.add(*p.first, p.second, at);
        }
    }
}

namespace {

// A machine that one of the step's clusters has already delivered.
int delivered(KvStep* st, const string& name)
{
    // Machines are compared by name, because task instances know their machine only by name.
    KvStep::ClusterCursor cur = nullptr;
    for (KwMCluster* c = st->firstStepCluster(cur); c; c = st->nextStepCluster(cur)) {
        KvClusterAttribute* a = st->clusterAttribute(cur);
        if (a == nullptr) break;
        // Machines of a cluster not marked received do not count. This is how the merge tells
        // placements worth carrying over from others the earlier node may still hold.
        if (!a->_received) continue;
        for (const auto& p : KvStep::clusterMachines(a))
            if (p.first->name == name) return 1;
    }
    return 0;
}

// A node's machine with the usage the node makes of it, as opposed to the machine and status pairs
// above.
typedef AttributedList<KwMachine, NodeMachineUsage>::AttributedAssociation NodePair;

}  // namespace

// An empty result means that there is nothing to merge, and mergeClusterPlacements then returns at
// once. Otherwise the references keep the earlier nodes alive while the decode puts others in
// their place in the step's list.
std::vector<Node*> KvStep::holdClusterPlacements()
{
    static const char* const fn = "std::vector<Node*> KvStep::holdClusterPlacements()";
    std::vector<Node*> held;
    if (!scale_across(this)) return held;
    int in = 0;
    ClusterCursor cur = nullptr;
    // One received cluster is enough to need the merge, so the walk ends at the first.
    for (KwMCluster* c = firstStepCluster(cur); c && !in; c = nextStepCluster(cur)) {
        KvClusterAttribute* a = clusterAttribute(cur);
        if (a == nullptr) break;
        in = a->_received;
    }
    if (!in) return held;
    UiList<Node>::cursor_t nc = nullptr;
    for (Node* n = nodes.next(nc); n; n = nodes.next(nc)) {
        n->get_ref(fn);
        held.push_back(n);
    }
    return held;
}

// Earlier and present nodes are matched by position, not by name, and so are their tasks. The
// order of nodes and tasks must therefore be the same in each cluster's copy. The walk ends with
// the shorter of the two lists.
void KvStep::mergeClusterPlacements(const std::vector<Node*>& held)
{
    if (held.empty()) return;
    size_t i = 0;
    UiList<Node>::cursor_t nc = nullptr;
    for (Node* n = nodes.next(nc); n && i < held.size(); n = nodes.next(nc), i++) {
        Node* old = held[i];
        // The decode left this node object in place, so there is no separate earlier copy to take
        // from.
        if (old == n) continue;
        // The machines already delivered, in their order, ahead of the new
        // cluster's.
        auto& now = n->machineList();
        // A machine that the new copy lists too is not collected: it stays once, with the new
        // copy's usage.
        std::vector<NodePair*> earlier;
        UiList<NodePair>::cursor_t mc = nullptr;
        for (NodePair* p = old->machineList().associations.next(mc); p; p = old->machineList().associations.next(mc)) {
            UiList<NodePair>::cursor_t at = nullptr;
            if (p->object != nullptr && delivered(this, p->object->name) && !now.find(*p->object, at))
                earlier.push_back(p);
        }
        // Each insertion goes to the front, so the walk runs backwards to keep the order. With a,
        // b earlier and c now, b goes in first (b, c), then a (a, b, c).
        for (size_t k = earlier.size(); k-- > 0;) {
            UiList<NodePair>::cursor_t at = nullptr;
            // A new pair is made and the held node keeps its own, so both nodes refer to the same
            // machine and usage until the caller releases the held one.
            now.associations.insert_first(new NodePair(*earlier[k]->object, earlier[k]->attribute), at);
        }
        // The task instances the same way, task by task.
        UiList<Task>::cursor_t tc = nullptr, oc = nullptr;
        Task* t = n->tasks.next(tc);
        Task* o = old->tasks.next(oc);
        for (; t && o; t = n->tasks.next(tc), o = old->tasks.next(oc)) {
            std::vector<TaskInstance*> kept;
            UiList<TaskInstance>::cursor_t ic = nullptr;
            for (TaskInstance* ti = o->instances.next(ic); ti; ti = o->instances.next(ic))
                if (!ti->machineName.empty() && delivered(this, ti->machineName)) kept.push_back(ti);
            // Nothing of an earlier cluster belongs to this task; its new instances stay as they
            // are.
            if (kept.empty()) continue;
            // The new instances are taken out for a moment, so that the kept ones can be added
            // ahead of them.
            std::vector<TaskInstance*> own;
            while (TaskInstance* ti = t->instances.delete_first()) own.push_back(ti);
            if (t->isMaster()) {
                // One master: the first cluster's.
                for (TaskInstance* ti : own) ti->rel_ref(nullptr);
                own.clear();
                // The list is not empty here, so this only cuts it down to its first instance.
                kept.resize(1);
            }
            // A kept instance is still in the earlier task's list as well, so it goes in through
            // addTaskInstance and not by a bare insertion.
            for (TaskInstance* ti : kept) t->addTaskInstance(ti);
            // Back in the list, with the reference it held there.
            for (TaskInstance* ti : own) t->instances.insert_last(ti);
        }
    }
    // One numbering over every cluster's instances.
    int next = 0;
    // The numbering starts over from the first node, since every cluster's copy may bring ids that
    // are already taken. On a single task, kept ids 0, 1 followed by new ids 0, 1, 2 become 0 to
    // 4.
    nc = nullptr;
    for (Node* n = nodes.next(nc); n; n = nodes.next(nc)) {
        UiList<Task>::cursor_t tc = nullptr;
        for (Task* t = n->tasks.next(tc); t; t = n->tasks.next(tc)) {
            // A master instance keeps its id and uses up no number.
            if (t->isMaster()) continue;
            UiList<TaskInstance>::cursor_t ic = nullptr;
            for (TaskInstance* ti = t->instances.next(ic); ti; ti = t->instances.next(ic)) ti->taskId = next++;
        }
    }
}

// Nothing changes when the step has no master task, the task has no instance, the instance names
// no machine, or the step does not list that machine. The step's list is put in order first, then
// the clusters.
void KvStep::moveMasterMachineToFront()
{
    static const char* const fn = "void KvStep::moveMasterMachineToFront()";
    Task* master = masterTask();
    if (master == nullptr) return;
    UiList<TaskInstance>::cursor_t tc = nullptr;
    TaskInstance* first = master->instances.next(tc);
    if (first == nullptr || first->machineName.empty()) return;
    // The instance names its machine: the step's machine of that name.
    KwMachine* m = nullptr;
    MachineCursor mc = nullptr;
    for (KwMachine* x = getFirstMachine(mc); x && m == nullptr; x = getNextMachine(mc))
        if (x->name == first->machineName) m = x;
    if (m == nullptr) return;
    AttributedList<KwMachine, Status>& own = machineStatusList();
    MachinePairCursor cur = nullptr;
    MachinePair* head = own.associations.next(cur);
    // A machine already at the head needs no move.
    if (head != nullptr && head->object != m) {
        MachinePairCursor at = nullptr;
        if (own.find(*m, at)) {
            // The machine is held across the move: its pair held the
            // references that kept it.
            m->get_ref(fn);
            Status* status = at->elem->attribute;
            status->get_ref(fn);
            MachinePair* p = at->elem;
            // Taking the link out leaves the pair itself to be deleted; deleting it gives up the
            // pair's references, which is why both objects were referenced just before.
            own.associations.delete_elem(p, at);
            delete p;
            MachinePairCursor again = nullptr;
            // The list is searched again so that the machine never gets into it a second time.
            if (!own.find(*m, again)) {
                again = nullptr;
                own.associations.insert_first(new MachinePair(*m, status), again);
            }
            // The new pair has its own references by now, so the temporary ones can go.
            status->rel_ref(fn);
            m->rel_ref(fn);
        }
    }
    if (clusters == nullptr) return;
    ClusterCursor cc = nullptr;
    // Remembered for the comparison below: a cluster already in front needs only its machine
    // moved.
    ClusterList::AttributedAssociation* firstCluster = clusters->associations.next(cc);
    cc = nullptr;
    for (ClusterList::AttributedAssociation* a = clusters->associations.next(cc); a; a = clusters->associations.next(cc)) {
        // The attribute answers whether it holds the machine and moves it in the same call, so the
        // walk goes on only past clusters without it.
        if (a->attribute == nullptr || !a->attribute->moveMachineToFront(m)) continue;
        if (a != firstCluster) {
            // The pair is moved whole, both its references held across the
            // move.
            KwMCluster* c = a->object;
            KvClusterAttribute* attr = a->attribute;
            c->get_ref(fn);
            attr->get_ref(fn);
            // The current link is removed during the walk; this is allowed only because the loop
            // ends right after and does not use the cursor again.
            clusters->associations.delete_elem(a, cc);
            delete a;
            ClusterCursor at = nullptr;
            clusters->associations.insert_first(new ClusterList::AttributedAssociation(*c, attr), at);
            attr->rel_ref(fn);
            c->rel_ref(fn);
        }
        break;
    }
}

// The cleared fields put the step back to where no cluster has reported: with _received at 0,
// holdClusterPlacements holds nothing for the next start, and with empty machine lists
// awaitsClusterMachines answers 1 again.
void KvStep::removeDispatchData()
{
    ClusterCursor cur = nullptr;
    for (KwMCluster* c = firstStepCluster(cur); c; c = nextStepCluster(cur)) {
        KvClusterAttribute* a = clusterAttribute(cur);
        if (a == nullptr) continue;
        auto& pairs = a->machines().associations;
        while (MachinePair* p = pairs.delete_first()) delete p;
        a->_received = 0;
        a->_dispatch_time = 0;
    }
    Step::removeDispatchData();
}

// A mismatch does not end the walk, so one call logs all the clusters it finds out of step.
int KvStep::matchingDispatchTimes()
{
    static const char* const label = "bool_t KvStep::matchingDispatchTimes()";
    int match = 1;
    ClusterCursor cur = nullptr;
    for (KwMCluster* c = firstStepCluster(cur); c; c = nextStepCluster(cur)) {
        KvClusterAttribute* a = clusterAttribute(cur);
        if (a == nullptr) break;
        if (a->_dispatch_time == dispatchTime) continue;
        char theirs[64], ours[64];
        dprintfx(D_ALWAYS, 0,
                 "%s: Dispatch time (%s) sent by cluster %s for step %s is inconsistent with the step dispatch time "
                 "(%s).\n",
                 label, time_text(a->_dispatch_time, theirs, sizeof theirs), c->name.chars(), id().chars(),
                 time_text(dispatchTime, ours, sizeof ours));
        match = 0;
    }
    return match;
}

// The test is the number of machines listed, not the received mark.
int KvStep::awaitsClusterMachines()
{
    ClusterCursor cur = nullptr;
    for (KwMCluster* c = firstStepCluster(cur); c; c = nextStepCluster(cur)) {
        KvClusterAttribute* a = clusterAttribute(cur);
        if (a == nullptr) break;
        if (a->machines().associations.count == 0) return 1;
    }
    return 0;
}

namespace {

// Handed to the timer's thread, which deletes it. The shared event outlives saEvent here, so a
// cancelled wait still has a valid event to wake from; ss is covered by the reference startSATimer
// takes.
struct TimerThreadArg {
    ScheddStep* ss;
    std::shared_ptr<Event> wake;
};

}  // namespace

void KvStep::startSATimer(ScheddStep* ss)
{
    static const char* const fn = "void KvStep::startSATimer(ScheddStep*)";
    // A wait already armed ends first: its thread wakes and does nothing.
    cancelSATimer();
    if (saTimer == nullptr) saTimer = new Timer();
    std::shared_ptr<Event> wake = std::make_shared<Event>();
    KwCluster* here = KwConfig::this_cluster;
    // Without a cluster record the wait is 300 seconds; the timer takes milliseconds, so 300000.
    const int seconds = here != nullptr ? here->scale_across_timeout : 300;
    // The cancel above has cleared saEvent, so a timer that cannot be armed leaves no wait behind.
    if (saTimer->enable(seconds * 1000, wake.get()) != 1) return;
    saEvent = wake;
    KvDaemon* d = KvDaemon::theKvDaemon;
    // Taken before the thread exists, as the step could otherwise go away before the thread first
    // uses it.
    ss->get_stepRef(fn);
    TimerThreadArg* arg = new TimerThreadArg{ss, wake};
    string name("Scale across timer for step ");
    name += id();
    int rc = d != nullptr ? d->startInBackground([arg] { scaleAcrossTimerThread(arg); }, name.chars()) : -1;
    // No thread will take the argument or the reference over, so all of it is undone here. A
    // result of -99 only leaves out the first message.
    if (rc < 0) {
        if (rc != -99)
            dprintfx(D_ALWAYS, 0, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
                     "static int Thread::start(ThreadAttrs&, void (*)(void*), void*, int, char*)",
                     Thread::running_thread_count(), strerror(-rc));
        // The timer is stopped before the event is let go, since it holds a bare pointer to it.
        saTimer->cancel();
        saEvent.reset();
        dprintfx(D_ALWAYS, 0, "%s: Cannot start scale across timer thread for step %s.\n", fn, id().chars());
        delete arg;
        ss->rel_stepRef(fn);
        return;
    }
    dprintfx(D_THREAD, 0, "%s: Allocated new thread, running thread count = %d\n",
             "static int Thread::start(ThreadAttrs&, void (*)(void*), void*, int, char*)",
             Thread::running_thread_count());
}

void KvStep::cancelSATimer()
{
    // Stopped first, so that the timer does not post to an event this wait no longer keeps.
    if (saTimer != nullptr) saTimer->cancel();
    if (saEvent == nullptr) return;
    // The waiting thread is let go: a code other than the timer's own.
    saEvent->lock.p();
    // Under the event's lock, an event the timer has already posted is not posted twice. In that
    // case the thread wakes with code 0, but finds saEvent changed and does nothing.
    if (saEvent->posted.load() == 0) saEvent->do_post(1);
    saEvent->lock.v();
    saEvent.reset();
}

void KvStep::scaleAcrossTimerThread(void* arg)
{
    TimerThreadArg* a = static_cast<TimerThreadArg*>(arg);
    ScheddStep* ss = a->ss;
    // The step reference is given up last, as the wait and the vacate both use the step.
    ss->step()->scaleAcrossTimer(ss, a->wake);
    delete a;
    ss->rel_stepRef("static void KvStep::scaleAcrossTimerThread(void*)");
}

void KvStep::scaleAcrossTimer(ScheddStep* ss, std::shared_ptr<Event> wake)
{
    static const char* const fn = "void KvStep::scaleAcrossTimer(ScheddStep*)";
    // Waited for without the step's lock, so that others can work on the step and cancel the wait
    // meanwhile. The lock is taken only to judge the outcome.
    const int code = wake->wait();
    ss->Lock(fn);
    // Only the current wait's own expiry counts: a cancelled or replaced
    // wait has let its event go.
    const int expired = code == 0 && saEvent == wake;
    // The wait is over, so a later cancelSATimer has no event to post.
    if (saEvent == wake) saEvent.reset();
    // A step that left Idle meanwhile (removed, or started by another
    // order) no longer waits.
    if (expired && state() == IDLE && (flags() & WAIT_CLUSTER_MACHINES) && awaitsClusterMachines()) {
        dprintfx(D_ALWAYS, 0, "%s: Step %s timed out waiting for resources.\n", fn, id().chars());
        // Called with the step's lock still held, so the state just tested cannot change before
        // the vacate begins.
        if (KvDaemon* d = KvDaemon::theKvDaemon) d->vacateStep(ss);
    }
    ss->UnLock(fn);
}
