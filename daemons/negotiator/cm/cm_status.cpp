// Walks the user requests make over the steps, the queue positions they
// read, and the status sent to every machine of the configuration.
#include "cm/cm.h"

#include <set>
#include <string>
#include <vector>

#include "foundation/containers/simple_vector.h"
#include "foundation/objects/context.h"
#include "kwapi/config/config_store.h"
#include "model/class_rec.h"
#include "model/cm_machine.h"
#include "model/group_rec.h"
#include "model/user_rec.h"
#include "usercmd/cm_scan_steps.h"
#include "trans/negotiator_cmd.h"

namespace {

// Serves requests that walk the steps: a scanner is offered the steps of a job, a user, a machine
// or the daemon's queues, and those it takes go into the caller's vector. Queue positions are
// worked out on demand: mark_queue_dirty sets a bit for a queue and update_queue_info renumbers
// the queues whose bit is set. Work over machines starts from machine_snapshot, which references
// machines under MachineSync so that each can be locked after that lock is given up. Those
// references must be given back, by release_machines or one at a time as send_status does.
ConfigStore& store() { return ConfigStore::instance(); }

}  // namespace

void cm::scan_steps(Vector<cmStep*>* out, string* jobId, ScanSteps* scanner)
{
    static const char* const fn = "void cm::scan_steps(Vector<cmStep*>*, String*, UserCommand*)";
    if (out == nullptr || jobId == nullptr || scanner == nullptr)
        KWEXCEPT("Invalid entry to scan_steps (%p %p %p).", (void*)out, (void*)jobId, (void*)scanner);
    // The lookup hands the job back with a reference. An id that names no job leaves out untouched
    // and raises no error.
    cmJob* job = jobpath.find(const_cast<char*>(jobId->chars()));
    if (job == nullptr)
        return;
    UiList<JobStep>::cursor_t cur = nullptr;
    for (JobStep* js = job->stepList.steps.next(cur); js != nullptr; js = job->stepList.steps.next(cur)) {
        dprintfx(D_LOCKING, 0, "%s: Attempting to acquire read lock for global_steppath\n", fn);
        cmStep* s = global_steppath.find_r(const_cast<char*>(js->stepId().chars()));
        dprintfx(D_LOCKING, 0, "%s: Acquired, and released read lock for global_steppath\n", fn);
        if (s == nullptr)
            continue;
        // find_r returned the step referenced. A step the scanner takes goes into out with that
        // reference still held, so whoever empties out must release it; a refused step is released
        // at once.
        if (scanner->check_step(s))
            out->insert(s);
        else
            s->rel_ref(fn);
    }
    // Released only after the walk, because cur and js point into this job's step list.
    job->rel_ref(fn);
}

// Goes through the user's class records in the map's key order, and within each record hands over
// the queued steps before the not-queued ones.
void cm::scan_steps(Vector<cmStep*>* out, UserRec* user, ScanSteps* scanner)
{
    if (out == nullptr || user == nullptr || scanner == nullptr)
        KWEXCEPT("Invalid entry to scan_steps (%p %p %p).", (void*)out, (void*)user, (void*)scanner);
    for (auto& e : user->uclasses) {
        AuxClassRec* a = e.second;
        if (a == nullptr)
            continue;
        // Copies: a scanner may change the records' queues.
        std::vector<cmStep*> queued = a->queued();
        std::vector<cmStep*> waiting = a->notQueued();
        for (cmStep* s : queued)
            cmScanSteps::update_step_list(s, out, scanner);
        for (cmStep* s : waiting)
            cmScanSteps::update_step_list(s, out, scanner);
    }
}

void cm::scan_steps(Vector<cmStep*>* out, cmMachine* machine, ScanSteps* scanner)
{
    static const char* const fn = "void cm::scan_steps(Vector<cmStep*>*, cmMachine*, ScanSteps*)";
    if (out == nullptr || machine == nullptr || scanner == nullptr)
        KWEXCEPT("Invalid entry to scan_steps (%p %p %p).", (void*)out, (void*)machine, (void*)scanner);
    // steps_of_schedd returns each step with a reference, which is dropped once the step has been
    // offered.
    std::vector<cmStep*> steps = steps_of_schedd(machine->name.chars());
    for (cmStep* s : steps) {
        cmScanSteps::update_step_list(s, out, scanner);
        s->rel_ref(fn);
    }
}

namespace {

const char* const kScanAll = "void cm::scan_steps(Vector<cmStep*>*, ScanSteps*)";

// Declared ahead because show_record_queues uses it; the definition stands in a later block of the
// same unnamed namespace.
void show_steps(const std::vector<cmStep*>& steps);

// The queued and not-queued queues of a user's or group's class records.
void show_record_queues(const char* kind, const char* owner, const std::map<std::string, AuxClassRec*>& records)
{
    for (const auto& c : records) {
        dprintfx(D_QUEUE, 0, "\t\t%s %s class %s queued queue\n", kind, owner, c.second->className());
        show_steps(c.second->queued());
        dprintfx(D_QUEUE, 0, "\t\t%s %s class %s not queued queue\n", kind, owner, c.second->className());
        show_steps(c.second->notQueued());
    }
}

// Steps offered to a scanner at most once each.
struct OfferOnce {
    Vector<cmStep*>* out;
    ScanSteps* scanner;
    // Holds addresses, so identity is the step object and not its id. The set has to live as long
    // as the whole series of walks.
    std::set<cmStep*> seen;
    void offer(cmStep* s)
    {
        // insert().second is false for a step already seen. A step found in its class's step_queue
        // and again in its user's queued steps reaches the scanner on the first meeting only.
        if (s != nullptr && seen.insert(s).second)
            cmScanSteps::update_step_list(s, out, scanner);
    }
    // Has the shape that the queues' scan calls back; self is the OfferOnce given as scan's second
    // argument, and the third argument is unused.
    static void offerEntry(cmStep* s, void* self, void*) { static_cast<OfferOnce*>(self)->offer(s); }
};

}  // namespace

void cm::scan_steps(Vector<cmStep*>* out, ScanSteps* scanner)
{
    if (out == nullptr || scanner == nullptr)
        KWEXCEPT("Invalid entry to scan_steps (%p %p).", (void*)out, (void*)scanner);
    // Held until the last queue has been walked, so that steps are not refiled between the walks,
    // which could hide a step from all of them.
    queues_lock("scan_steps - all");
    // The machines' running and pending steps, copied with a reference
    // under each machine's lock and offered once it is given up: a
    // scanner takes step locks, never under a machine lock.
    std::vector<cmMachine*> machines = machine_snapshot(1, kScanAll);
    for (cmMachine* m : machines) {
        std::vector<cmStep*> onMachine;
        m->writeLock(kScanAll);
        for (const auto* index : {&m->runningSteps, &m->pendingSteps})
            for (const auto& e : *index) {
                e.second->get_ref(kScanAll);
                onMachine.push_back(e.second);
            }
        m->writeUnlock(kScanAll);
        for (cmStep* s : onMachine) {
            cmScanSteps::update_step_list(s, out, scanner);
            s->rel_ref(kScanAll);
        }
    }
    release_machines(machines, kScanAll);

    // One object serves every walk from here on, which is what removes duplicates across the
    // class, user, deferred, hold and completed queues.
    OfferOnce once = {out, scanner, {}};
    // Each class's waiting steps in priority order; then the class-user
    // records' queued and not-queued steps stand for the class's
    // not-queued queue (and for the steps that wait through a
    // reservation, on no waiting queue).
    for (auto& c : classpath)
        c.second->step_queue.scan(&OfferOnce::offerEntry, &once, nullptr);
    for (auto& u : UserList)
        for (auto& c : u.second->uclasses) {
            std::vector<cmStep*> queued = c.second->queued();
            std::vector<cmStep*> waiting = c.second->notQueued();
            for (cmStep* s : queued)
                once.offer(s);
            for (cmStep* s : waiting)
                once.offer(s);
        }
    dprintfx(D_LOCKING, 0, " LOCK: classpath released for scan_steps - all\n");
    SimpleVector<Context*> deferred(0, 5);
    // The deferred steps are collected first and offered after the scan has returned.
    // insert_context leaves a reference on each, released in the loop below.
    deferredQueue.scan(&insert_context, &deferred, nullptr);
    for (int i = 0; i < deferred.size(); i++) {
        once.offer(static_cast<cmStep*>(deferred[i]));
        deferred[i]->rel_ref(kScanAll);
    }
    dprintfx(D_LOCKING, 0, " LOCK: deferred released for scan_steps - all\n");
    holdpath.scan(&OfferOnce::offerEntry, &once, nullptr);
    completedpath.scan(&OfferOnce::offerEntry, &once, nullptr);
    queues_unlock("scan_steps - all");
}

void cm::show_queues_usergroup()
{
    for (auto& u : UserList)
        show_record_queues("User", u.second->name, u.second->uclasses);
    for (auto& g : GroupList)
        show_record_queues("Group", g.second->name, g.second->gclasses);
}

void cm::trace_queues_usergroup(const char* heading)
{
    // Spares the walk over every user's and group's class records when nothing would be printed.
    if (!dprintf_flag_is_set(D_QUEUE, 0))
        return;
    dprintfx(D_QUEUE, 0, "\n");
    // The heading goes through "%s", so a percent sign in it is printed as it stands.
    dprintfx(D_QUEUE, 0, "%s", heading);
    show_queues_usergroup();
    dprintfx(D_QUEUE, 0, "\n");
}

namespace {

void show_steps(const std::vector<cmStep*>& steps)
{
    for (cmStep* s : steps)
        dprintfx(D_QUEUE, 0, "\t\t\tFound step %s\n", s->id().chars());
}

}  // namespace

void cm::show_queues(cmStep* s)
{
    if (s == nullptr)
        return;
    // A step may have no records attached yet. The class name then comes from the step itself,
    // while user and group print as empty.
    const char* cls = s->class_rec != nullptr && s->class_rec->name != nullptr ? s->class_rec->name : s->className();
    const char* user = s->user_rec != nullptr && s->user_rec->name != nullptr ? s->user_rec->name : "";
    const char* group = s->group_rec != nullptr && s->group_rec->name != nullptr ? s->group_rec->name : "";
    // Stands in for the queues of a record the step lacks: the heading is still printed, with no
    // steps under it.
    static const std::vector<cmStep*> none;
    dprintfx(D_QUEUE, 0, "\t\tUser %s class %s queued queue\n", user, cls);
    show_steps(s->uclass_rec ? s->uclass_rec->queued() : none);
    dprintfx(D_QUEUE, 0, "\t\tUser %s class %s not queued queue\n", user, cls);
    show_steps(s->uclass_rec ? s->uclass_rec->notQueued() : none);
    dprintfx(D_QUEUE, 0, "\t\tGroup %s class %s queued queue\n", group, cls);
    show_steps(s->gclass_rec ? s->gclass_rec->queued() : none);
    dprintfx(D_QUEUE, 0, "\t\tGroup %s class %s not queued queue\n", group, cls);
    show_steps(s->gclass_rec ? s->gclass_rec->notQueued() : none);
    // The class's waiting steps are the negotiator's idle paths.
    dprintfx(D_QUEUE, 0, "\t\tClass %s waiting queue\n", cls);
    dprintfx(D_QUEUE, 0, "\t\tClass %s not queued queue\n", cls);
}

namespace {

// Carried through a queue's scan as its untyped argument: the code is the same for the whole
// queue, the position counts up.
struct QueueNumbering {
    int code;
    // The last position given out. It starts at 0, so the first step in the queue gets 1.
    int position;
};

}  // namespace

void cm::set_queue_info(cmStep* s, void* a, void*)
{
    if (s == nullptr || a == nullptr)
        KWEXCEPT("Invalid entry to set_queue_info(%p %p %p).", (void*)s, a, (void*)nullptr);
    QueueNumbering* n = static_cast<QueueNumbering*>(a);
    // Code and position change under one hold of the step's lock, so a reader taking that lock
    // never sees the code of one queue with the position of another.
    traced_write_lock(s->waitingQueueLock, "static void cm::set_queue_info(cmStep*, void*, void*)", "waitingqueue");
    s->queue_info.code = n->code;
    // With n starting as {2, 0}, the first step scanned gets code 2 and position 1, the next code
    // 2 and position 2.
    s->queue_info.position = ++n->position;
    traced_release(s->waitingQueueLock, "static void cm::set_queue_info(cmStep*, void*, void*)", "waitingqueue");
}

void cm::mark_queue_dirty(int bit)
{
    // The |= reads and writes back the flags, so it needs the write lock: two callers marking
    // different queues at once could otherwise lose a bit.
    traced_write_lock(queueDirtyFlagsLock, "void cm::mark_queue_dirty(int)", "queue_dirty_flags");
    queue_dirty_flags |= bit;
    traced_release(queueDirtyFlagsLock, "void cm::mark_queue_dirty(int)", "queue_dirty_flags");
}

void cm::update_queue_info()
{
    static const char* const fn = "void cm::update_queue_info()";
    // A quick look under the shared lock, so that requests finding the queues clean do not exclude
    // each other.
    traced_read_lock(queueDirtyFlagsLock, fn, "queue_dirty_flags");
    int dirty = queue_dirty_flags;
    traced_release(queueDirtyFlagsLock, fn, "queue_dirty_flags");
    if (dirty == 0)
        return;
    // Held through the renumbering: a mark made meanwhile waits and is not wiped out by the
    // clearing below. Each step's waitingQueueLock is taken inside this lock, so mark_queue_dirty
    // must not be called by a thread holding one.
    traced_write_lock(queueDirtyFlagsLock, fn, "queue_dirty_flags");
    // The order fixes the bits: systempreemptedpath is 1, globalwaitpath 2, fastpath 4. Callers of
    // mark_queue_dirty and readers of queue_info.code depend on it. Flags of 5 renumber the first
    // and third queues.
    BTreeManager<cmStep, cmStep>* queues[3] = {&systempreemptedpath, &globalwaitpath, &fastpath};
    for (int i = 0; i < 3; i++) {
        int bit = 1 << i;
        // Tested afresh, because another caller may have renumbered the queue between the two
        // locks.
        if (!(queue_dirty_flags & bit))
            continue;
        QueueNumbering n = {bit, 0};
        BTreeManager<cmStep, cmStep>::Path p(0, 5);
        queues[i]->scan(p, &set_queue_info, &n, nullptr);
        queue_dirty_flags &= ~bit;
    }
    traced_release(queueDirtyFlagsLock, fn, "queue_dirty_flags");
}

// With currentOnly 0 the machines that are no longer current come along too. No machine lock is
// taken here.
std::vector<cmMachine*> cm::machine_snapshot(int currentOnly, const char* label)
{
    std::vector<cmMachine*> machines;
    traced_read_lock(Machine::MachineSync, label, "MachineSync");
    string cursor;
    for (Machine* m = Machine::machineNamePath->locate_first(cursor); m != nullptr;
         m = Machine::machineNamePath->locate_next(cursor)) {
        // The registry holds Machine pointers; an entry that is not a cmMachine is passed over.
        cmMachine* cmm = dynamic_cast<cmMachine*>(m);
        if (cmm == nullptr || (currentOnly && !cmm->isCurrent()))
            continue;
        // Taken while MachineSync is still held, so the machine cannot go away between the walk
        // and the caller's use of it.
        cmm->get_ref(label);
        machines.push_back(cmm);
    }
    traced_release(Machine::MachineSync, label, "MachineSync");
    return machines;
}

void cm::release_machines(std::vector<cmMachine*>& machines, const char* label)
{
    for (cmMachine* m : machines)
        m->rel_ref(label);
    // Emptied so that no pointer outlives its reference; a second call then does nothing.
    machines.clear();
}

// Used directly as format strings with the machine's name as the only argument, so each text of
// any set passed to send_status must contain exactly one %s.
const MachineLockTexts cm::SEND_STATUS_LOCK_TEXTS = {
    " LOCK: Requested shared lock for cm_machine for machine %s in cm::send_status\n",
    " LOCK: Acquired shared lock for cm_machine for machine %s in cm::send_status\n",
    " LOCK: Released shared lock for cm_machine for machine %s in cm::send_status\n"};

// Calls fn for each current machine that has been heard from, until one call returns 0. The result
// is that of the last call, or 1 when fn was never called.
int cm::send_status(int (*fn)(cmMachine*, void*), void* arg, const MachineLockTexts& lockTexts)
{
    static const char* const sig = "int cm::send_status(int (*)(cmMachine*, void*), void*)";
    std::vector<cmMachine*> machines = machine_snapshot(1, sig);
    int rc = 1;
    size_t i = 0;
    for (; i < machines.size(); i++) {
        cmMachine* m = machines[i];
        const char* name = m->name.chars();
        dprintfx(D_LOCKING, 0, lockTexts.requested, name);
        m->cmLock.pr();
        dprintfx(D_LOCKING, 0, lockTexts.acquired, name);
        // fn runs under the machine's shared lock, so it must not ask for that lock exclusively
        // nor take a step lock. A machine skipped here leaves rc as it was.
        if (m->stateFlags & cmMachine::HEARD_FROM)
            rc = fn(m, arg);
        m->cmLock.v();
        dprintfx(D_LOCKING, 0, lockTexts.released, name);
        m->rel_ref(sig);
        if (rc == 0) {
            // This machine's reference is already released, so the loop below must start at the
            // next one. With four machines and a 0 at index 1, it releases indexes 2 and 3.
            i++;
            break;
        }
    }
    for (; i < machines.size(); i++)
        machines[i]->rel_ref(sig);
    return rc;
}

// There is no machine to lock here: fn receives null and must accept it.
int cm::send_cluster_status(int (*fn)(cmMachine*, void*), void* arg) { return fn(nullptr, arg); }

int cm::belongsToConfiguration(const char* name)
{
    std::vector<std::string> listed = store().get_list("MACHINE_LIST");
    // An empty MACHINE_LIST admits every machine.
    if (listed.empty())
        return 1;
    for (const std::string& m : listed)
        if (Machine::nameCompare(m.c_str(), name) == 0)
            return 1;
    return 0;
}

void cm::markConfiguredMachines()
{
    static const char* const fn = "void cm::markConfiguredMachines()";
    traced_read_lock(Machine::MachineSync, fn, "MachineSync");
    string cursor;
    for (Machine* m = Machine::machineNamePath->locate_first(cursor); m != nullptr;
         m = Machine::machineNamePath->locate_next(cursor)) {
        // Only listed machines get the present count; the others keep whatever count they had. The
        // marking therefore has to follow a reread that changes the list or the count.
        if (dynamic_cast<cmMachine*>(m) != nullptr && belongsToConfiguration(m->name.chars()))
            m->set_config_count(KwConfig::global_config_count);
    }
    traced_release(Machine::MachineSync, fn, "MachineSync");
}
