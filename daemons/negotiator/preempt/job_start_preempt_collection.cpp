/*
 * Keeps the steps whose start waits for others to be preempted, orders those preemptions, and
 * dispatches the starts once their victims are gone. Waiting starts sit in startingList and
 * victims in preemptPendingSet, linked to each other by stored iterators. Registering a start
 * orders its direct victims and sets aside in the virtual spaces what the step needs beyond them.
 * The success handlers and the passes over startingList give that extra back, drop the victims
 * that are gone and dispatch what no longer waits. Whoever changes the lists must hold the
 * collection's lock for write.
 */
#include "preempt/job_start_preempt_collection.h"

#include <mutex>

#include "cm/cm.h"
#include "hexaspan/cm_qx_machine.h"
#include "hexaspan/cm_qx_partition.h"
#include "hexaspan/cm_qx_partition_manager.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "preempt/preempt_resources_tracker.h"
#include "scheduler/hard.h"
#include "usercmd/start_command.h"
#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/virtual_spaces.h"
#include "scaleacross/scale_across_step_data.h"
#include "scheduler/cluster_availability_v_space.h"
#include "scheduler/dstg_sched_helper.h"
#include "scheduler/resource_updating_cm_step_container.h"
#include "scheduler/resource_updating_starting_cm_step_container.h"
#include "scheduler/top_dog.h"

JobStartPreemptCollection* JobStartPreemptCollection::me = nullptr;

namespace {
// Guards the creation of the single instance; the lists inside it are under the collection's own
// lock.
std::mutex creation;

// The cycle's availability space, once the negotiator has built one.
ClusterAvailabilityVSpace* cycle_space()
{
    return cm::thecm != nullptr ? cm::thecm->availabilityVSpace : nullptr;
}

// Beyond the free initiators the scheduler checks, a suspended step needs
// its machines as it left them: none held by a not-shared step since, and,
// for a not-shared step, none that another step uses now. Its own share
// went back when it was suspended, so any use found is another step's.
bool machines_free_to_resume(cmStep* s)
{
    static const char* const fn = "bool machines_free_to_resume(cmStep*)";
    // A shared step can resume beside other running steps, a not-shared one cannot: with
    // exclusive_use 0 and steps_running 1 on a machine, the first passes and the second is
    // refused.
    const bool exclusive = s->nodeUsage == Step::NOT_SHARED || s->nodeUsage == Step::SLICE_NOT_SHARED;
    for (cmMachine* m : PreemptResourcesTracker::machinesOf(s)) {
        m->lockMachine(fn);
        // Both counts are read under one hold of the machine's lock so that they belong together.
        // They may change once it is released, so the answer holds for the moment of the check.
        const int held = m->exclusive_use.getReal(), running = m->steps_running.getReal();
        m->unlockMachine(fn);
        if (held > 0 || (exclusive && running > 0)) {
            dprintfx(D_NEGOTIATE, 0, "BF PR: machine %s is %s; step %s cannot resume there.\n", m->name.chars(),
                     held > 0 ? "in exclusive use" : "in use by other steps", s->id().chars());
            return false;
        }
    }
    return true;
}
}  // namespace

// Orders victims by the address of their step, so two containers of one step count as equal and
// the set keeps one of them. The step of a container must not change while it is in the set.
bool lt_pp_container_p::operator()(const PreemptPendingCMStepContainer* a, const PreemptPendingCMStepContainer* b) const
{
    return a->step < b->step;
}

// ---------------------------------------------------------------- containers

StartingCMStepContainer::StartingCMStepContainer(cmStep* s, int method, int created)
    : step(s), preemptMethod(method), creationTime(created)
{
    // The container's reference keeps the step in being while it waits; the destructor gives it
    // back. A null step is accepted here, and isIndependent() then answers 0.
    if (step)
        step->get_ref("StartingCMStepContainer");
}

StartingCMStepContainer::~StartingCMStepContainer()
{
    clearExtraVictims();
    if (step)
        step->rel_ref("StartingCMStepContainer");
}

// Answers 1 when the start may go out now. The step must still be Idle or Preempted, so one that
// has moved on by another road is not started a second time from its container.
int StartingCMStepContainer::isIndependent()
{
    if (step == nullptr || (step->state() != Step::IDLE && step->state() != Step::PREEMPTED))
        return 0;
    // A local cluster's share of a scale-across step goes when the main
    // cluster has ordered its start.
    KwCluster* k = KwConfig::this_cluster;
    if ((step->stepVarsFlags() & StepVars::SCALE_ACROSS) && step->_scale_across_step_data != nullptr && k != nullptr &&
        k->isScaleAcrossLocal() && !k->isScaleAcrossMain()) {
        static const char* const fn = "int StartingCMStepContainer::isIndependent()";
        // The flag is copied under the step's scale-across lock, so the trace and the answer agree
        // even if the order arrives in between. The victims are not looked at on this road.
        traced_write_lock(step->_scale_across_lock, fn, "_scale_across_lock");
        const bool ordered = step->getScaleAcross()._start_ordered;
        traced_release(step->_scale_across_lock, fn, "_scale_across_lock");
        dprintfx(D_NEGOTIATE, 0, "SA: step %s is %sindependent.\n", step->id().chars(), ordered ? "" : "not ");
        return ordered ? 1 : 0;
    }
    // With no victims and no partitions in the way both tests pass at once. That is how a start
    // held back merely because a later step could preempt it leaves on the next pass.
    return isIndependentDirectly() && isIndependentIndirectly() ? 1 : 0;
}

bool StartingCMStepContainer::isIndependentDirectly()
{
    // A step of the machine line also waits for the partitions in its way
    // to become free.
    if (step != nullptr && step->mode == Step::HEXASPAN && !step->qxInterferingPartitions.empty() &&
        !step->interferingPartitionsAreFree())
        return false;
    // One victim still holding its resources is enough to keep the start waiting. Victims already
    // gone may still be in the list here; they are dropped by
    // removePreemptSuccessDirectDependencies().
    for (PreemptPendingSet::iterator p : directDependencies)
        if (!(*p)->isPreempted())
            return false;
    return true;
}

bool StartingCMStepContainer::isIndependentIndirectly()
{
    for (PreemptPendingSet::iterator p : indirectDependencies)
        if (!(*p)->isPreempted())
            return false;
    return true;
}

// Drops this side of the link; the victim's own list of waiters is left to the caller. Links are
// matched by iterator, and the traces read through p, so the victim must still be in
// preemptPendingSet when this is called.
void StartingCMStepContainer::removeIndirectDependency(PreemptPendingSet::iterator p)
{
    for (auto it = indirectDependencies.begin(); it != indirectDependencies.end(); ++it)
        if (*it == p) {
            dprintfx(D_ALWAYS, 0, "BF PR: %s(s)->removeIndirectDependency(%s(p)) succeeded!\n", step->id().chars(),
                     (*p)->step->id().chars());
            indirectDependencies.erase(it);
            return;
        }
    dprintfx(D_ALWAYS, 0, "BF PR: %s(s)->removeIndirectDependency(%s(p)) did not find it!\n", step->id().chars(),
             (*p)->step->id().chars());
}

// Deletes the containers of the direct victims that are gone and leaves the others linked. A start
// that waited indirectly for such a victim loses the link but is not started here; the next pass
// of startStartableCMSteps() finds it. Iterators and container pointers to a dropped victim are
// dead afterwards.
void StartingCMStepContainer::removePreemptSuccessDirectDependencies()
{
    JobStartPreemptCollection* c = JobStartPreemptCollection::theInstance();
    for (auto it = directDependencies.begin(); it != directDependencies.end();) {
        // Taken before the erase below, which ends the life of the current entry.
        auto next = std::next(it);
        PreemptPendingSet::iterator p = *it;
        PreemptPendingCMStepContainer* v = *p;
        if (v->isPreempted()) {
            dprintfx(D_NEGOTIATE, 0, "BF PR:   removing direct preempt dependency %s\n", v->step->id().chars());
            // The waiters are unlinked and the to-be-preempted entry is removed while p and v are
            // still valid: the first searches by p, the second by the step of v. Erasing or
            // deleting earlier would leave both with dangling values.
            v->removeIndirectPreemptorDependencies(p);
            c->removeToBePreemptedStep(v);
            c->preemptPendingSet.erase(p);
            directDependencies.erase(it);
            delete v;
        }
        it = next;
    }
}

// Unlinks this start from its victims before it leaves the list. A victim still on its way out
// stays in preemptPendingSet without a direct preemptor, so its later success event goes through
// releaseWaiters(). self must be the container's own place in startingList, because the victims
// find their indirect link by it.
void StartingCMStepContainer::removeAllDependencies(StartingList::iterator self)
{
    removePreemptSuccessDirectDependencies();
    for (PreemptPendingSet::iterator p : directDependencies)
        (*p)->removeDirectDependency();
    for (PreemptPendingSet::iterator p : indirectDependencies)
        (*p)->removeIndirectDependency(self);
    directDependencies.clear();
    indirectDependencies.clear();
}

// Lists the direct victims alone; a start that waits just for indirect ones shows an empty list.
// Victims already gone stay in it until their containers are dropped.
void StartingCMStepContainer::buildPreemptWaitList(SimpleVector<string>* out)
{
    out->clear();
    for (PreemptPendingSet::iterator p : directDependencies)
        out->insert((*p)->step->id());
}

void StartingCMStepContainer::clearExtraVictims()
{
    static const char* const fn = "void StartingCMStepContainer::clearExtraVictims()";
    // Each entry of a share carries a reference on its machine, and each extra victim one on its
    // step. They go back before the entries are cleared, as the pointers are not kept anywhere
    // else in the container.
    for (VictimShare& v : extraVictims) {
        for (PreemptResourcesTracker::ShareEntry& e : v.share)
            e.machine->rel_ref(fn);
        v.step->rel_ref(fn);
    }
    extraVictims.clear();
}

namespace {

// The traces of a step lock asked of a null step.
void trace_null_lock(const char* fn, bool lock)
{
    if (lock)
        dprintfx(D_LOCKING, 0, "%s: Attempt to lock null Step exclusive at line %d\n", fn, __LINE__);
    else
        dprintfx(D_LOCKING, 0, "%s: Attempt to release lock on null Step at line %d\n", fn, __LINE__);
}

// Takes the step's write lock unless it is the one the caller already has locked, named by held.
// The release below must be given the same held, or a lock is left behind or one of the caller's
// is released.
void write_lock_unless_held(cmStep* s, cmStep* held, const char* fn)
{
    if (s == nullptr)
        trace_null_lock(fn, true);
    else if (s != held)
        s->writeLock(fn);
}

void release_unless_held(cmStep* s, cmStep* held, const char* fn)
{
    if (s == nullptr)
        trace_null_lock(fn, false);
    else if (s != held)
        s->unlock(fn);
}

}  // namespace

void StartingCMStepContainer::lock_step(cmStep* held)
{
    write_lock_unless_held(step, held, "void StartingCMStepContainer::lock_step(cmStep*)");
}

void StartingCMStepContainer::unlock_step(cmStep* held)
{
    release_unless_held(step, held, "void StartingCMStepContainer::unlock_step(cmStep*)");
}

// Between this call and unlock_p_steps() the list of direct victims must stay as it is: the
// release walks the list again, and a victim dropped in between would keep its lock or already be
// deleted.
void StartingCMStepContainer::lock_p_steps(cmStep* held)
{
    for (PreemptPendingSet::iterator p : directDependencies)
        write_lock_unless_held((*p)->step, held, "void StartingCMStepContainer::lock_p_steps(cmStep*)");
}

void StartingCMStepContainer::unlock_p_steps(cmStep* held)
{
    for (PreemptPendingSet::iterator p : directDependencies)
        release_unless_held((*p)->step, held, "void StartingCMStepContainer::unlock_p_steps(cmStep*)");
}

PreemptPendingCMStepContainer::PreemptPendingCMStepContainer(cmStep* s)
    : step(s), preempted(false), preemptMethod(0), onToBePreemptedList(false)
{
    if (step)
        step->get_ref("PreemptPendingCMStepContainer");
    // Sets the mark for no direct preemptor, the end of startingList. An iterator left unset could
    // not be compared with it.
    removeDirectDependency();
}

PreemptPendingCMStepContainer::~PreemptPendingCMStepContainer()
{
    if (step)
        step->rel_ref("PreemptPendingCMStepContainer");
}

// Reduces the five methods to the two kinds used for accounting: 0 is a suspend and any other
// value a termination. The finer difference between 1 and 4 matters in preempt() alone.
int PreemptPendingCMStepContainer::getPreemptMethod()
{
    return preemptMethod == 0 ? StartingCMStepContainer::SUSPEND : StartingCMStepContainer::TERMINATE;
}

// Tells whether the step has given up its machines. Either the flag set by the success handlers or
// the step's own state is enough, so a victim that completed by itself counts although no preempt
// order reached it.
bool PreemptPendingCMStepContainer::isPreempted()
{
    if (preempted)
        return true;
    switch (step->state()) {
    case Step::PREEMPTED:
    case Step::COMPLETED:
    case Step::REMOVED:
    case Step::VACATED:
    case Step::CANCELED:
    case Step::TERMINATED:
        return true;
    default:
        return false;
    }
}

// Starting and Resume Pending are left out: preempt() puts off the order for those instead of
// refusing it.
bool PreemptPendingCMStepContainer::isPreemptable()
{
    return step->state() == Step::RUNNING || step->state() == Step::PENDING;
}

void PreemptPendingCMStepContainer::removeDirectDependency()
{
    // The end of the list serves as the null value. It stays comparable while entries come and go,
    // which the stored iterators rely on too.
    directPreemptor = JobStartPreemptCollection::theInstance()->startingList.end();
}

// The victim's half of an indirect link, the counterpart of the method of the same name on the
// waiting start. The trace reads through s, so the start must still be in startingList.
void PreemptPendingCMStepContainer::removeIndirectDependency(StartingList::iterator s)
{
    for (auto it = indirectPreemptors.begin(); it != indirectPreemptors.end(); ++it)
        if (*it == s) {
            dprintfx(D_ALWAYS, 0, "BF PR: %s(p)->removeIndirectDependency(%s(s)) succeeded!\n", step->id().chars(),
                     (*s)->step->id().chars());
            indirectPreemptors.erase(it);
            return;
        }
    dprintfx(D_ALWAYS, 0, "BF PR: %s(p)->removeIndirectDependency(%s(s)) not found\n", step->id().chars(),
             (*s)->step->id().chars());
}

void PreemptPendingCMStepContainer::removeIndirectPreemptorDependencies(PreemptPendingSet::iterator self)
{
    // Each call changes the waiter's list and not the one walked here, so the loop is not
    // disturbed; this side is emptied afterwards in one go.
    for (StartingList::iterator s : indirectPreemptors)
        (*s)->removeIndirectDependency(self);
    indirectPreemptors.clear();
}

void PreemptPendingCMStepContainer::lock_step() { step->writeLock("void PreemptPendingCMStepContainer::lock_step()"); }

void PreemptPendingCMStepContainer::unlock_step() { step->unlock("void PreemptPendingCMStepContainer::unlock_step()"); }

// Orders the preemption now, puts it off, or refuses it, by the state of the step. The state is
// read and the order given under one hold of the step's write lock, so the step cannot change
// state in between. The caller must therefore not hold that lock.
void PreemptPendingCMStepContainer::preempt(const char* preemptor)
{
    JobStartPreemptCollection* c = JobStartPreemptCollection::theInstance();
    lock_step();
    const int st = step->state();
    if (st == Step::STARTING || st == Step::RESUME_PENDING) {
        // Ordered once its start is confirmed (startSuccessEventHandler).
        if (!onToBePreemptedList)
            c->addToBePreemptedStep(this);
    } else if (isPreemptable()) {
        // The name shown as the preempting step is the one passed in, else that of the direct
        // preemptor. A direct link must therefore be set before the order is given with a null
        // name.
        if (preemptor != nullptr)
            step->preemptingStep = preemptor;
        else if (directPreemptor != c->startingList.end())
            step->preemptingStep = (*directPreemptor)->step->id();
        else
            step->preemptingStep = "";
        string reason("Vorlane");
        // The second argument of terminate() is a code of its own and not the method number:
        // method 2 passes 0 and method 4 passes 2.
        switch (preemptMethod) {
        case 0: step->preempt_nohold(); break;
        case 1: step->terminate(reason, 1); break;
        case 2: step->terminate(reason, 0); break;
        case 3: step->terminate(reason, 3); break;
        case 4: step->terminate(reason, 2); break;
        default: break;
        }
        dprintfx(D_NEGOTIATE, 0, "BF PR: step preempted %s with state = %s\n", step->id().chars(), step->stateName());
    } else {
        dprintfx(D_NEGOTIATE, 0, "BF PR: step %s state %s != R/P/MP/ST so cannot preempt.\n", step->id().chars(),
                 step->stateName());
    }
    unlock_step();
}

// ---------------------------------------------------------------- collection

JobStartPreemptCollection::JobStartPreemptCollection() : lock(1, 0), scheduler(nullptr) {}

JobStartPreemptCollection::~JobStartPreemptCollection()
{
    // The links between starts and victims are not undone, as both ends are deleted here and
    // neither destructor follows them.
    for (StartingCMStepContainer* s : startingList)
        delete s;
    for (PreemptPendingCMStepContainer* p : preemptPendingSet)
        delete p;
    if (me == this)
        me = nullptr;
}

JobStartPreemptCollection* JobStartPreemptCollection::theInstance()
{
    // The mutex is held while the collection is constructed, so its constructor must not come back
    // here, directly or through a victim's container, which asks for the instance.
    std::lock_guard<std::mutex> g(creation);
    if (me == nullptr)
        me = new JobStartPreemptCollection();
    return me;
}

// Recognises a write hold from the counters: value 1 means free, value 0 with reader_count 2 means
// readers have it, and value 0 with reader_count 0 means a writer does. It cannot tell which
// thread that writer is, and the two counters are read one after the other.
bool JobStartPreemptCollection::heldForWrite(const Semaphore& sem)
{
    SemInternal* i = sem.internal();
    return i != nullptr && i->value.load() == 0 && i->reader_count.load() == 0;
}

// A lock that is not held is logged and reported, and nothing is stopped: the callers carry on
// with their work.
bool JobStartPreemptCollection::writeHeld(const char* fn) const
{
    bool held = heldForWrite(lock);
    if (!held)
        dprintfx(D_ALWAYS, 0, "%s: Internal Error -- the JobStartPreemptCollection lock is not held for write.\n", fn);
    return held;
}

// The scheduler set on the collection goes before the negotiator's own. The result is null when
// neither is set or when the scheduler is of another kind than Hard, so callers test it before
// use.
Hard* JobStartPreemptCollection::backfill() const
{
    Scheduler* s = scheduler;
    if (s == nullptr && cm::thecm != nullptr)
        s = cm::thecm->scheduler;
    return dynamic_cast<Hard*>(s);
}

StartingList::iterator JobStartPreemptCollection::findStartingStep(cmStep* s)
{
    for (auto it = startingList.begin(); it != startingList.end(); ++it)
        if ((*it)->step == s)
            return it;
    return startingList.end();
}

PreemptPendingSet::iterator JobStartPreemptCollection::findPreemptPendingStep(cmStep* s)
{
    // A plain walk, although the set is ordered by step: a lookup by key would need a container to
    // compare with.
    for (auto it = preemptPendingSet.begin(); it != preemptPendingSet.end(); ++it)
        if ((*it)->step == s)
            return it;
    return preemptPendingSet.end();
}

// Finds the victim's container or makes one. The search comes first because an insert beside an
// existing container of the same step would be turned down and the new one left without an owner.
PreemptPendingSet::iterator JobStartPreemptCollection::getPreemptPendingCMStepContainer(cmStep* s)
{
    PreemptPendingSet::iterator it = findPreemptPendingStep(s);
    if (it != preemptPendingSet.end())
        return it;
    return preemptPendingSet.insert(new PreemptPendingCMStepContainer(s)).first;
}

ResourceUpdatingStartingCMStepContainer* JobStartPreemptCollection::availabilityContainer(StartingCMStepContainer* c)
{
    // The expected end is reckoned from the start of virtual space 0, the same time the entry
    // begins at, so the entry spans one full run of the step.
    const long v0 = virtual_spaces().startTime(0);
    auto* r = new ResourceUpdatingStartingCMStepContainer(c, v0, c->step->expectedEndTime(v0));
    r->preemptMethod = PreemptResourcesTracker::TERMINATE;
    return r;
}

StartingList::iterator JobStartPreemptCollection::insertStartingCMStepContainer(StartingCMStepContainer* c)
{
    // The cycle's availability space, once built, holds the waiting start
    // from now to its expected end: a walk past that end gives its extra
    // back. A space built later lists it itself.
    ClusterAvailabilityVSpace* space = cycle_space();
    // A step about to be removed gets no entry in the space but still joins the list below.
    if (space != nullptr && c->step->state() != Step::REMOVE_PENDING)
        space->addResourceContainer(availabilityContainer(c));
    // Added at the end, so the passes over the list take the starts in the order they were
    // registered. The returned place is what the victims store as their preemptor.
    return startingList.insert(startingList.end(), c);
}

// Takes a waiting start off everything that knows it and deletes it. The extra set aside for it is
// not given back here, so callers that hold any do that first. Afterwards both c and at are dead.
void JobStartPreemptCollection::removeStartingCMStep(StartingCMStepContainer* c, StartingList::iterator at)
{
    writeHeld("void JobStartPreemptCollection::removeStartingCMStep(StartingCMStepContainer*, ...)");
    cmStep* s = c->step;
    s->waitingToStart = 0;
    s->preemptWaitList.clear();
    s->preemptWaitListCurrent = 1;
    if (ClusterAvailabilityVSpace* space = cycle_space())
        space->removeFoundContainer(space->findStartingCMStepContainer(s),
                                    "ERROR: removeStartingCMStep() did not find %s in CAS\n",
                                    "BF PR: %s (s) removed from CAS\n", s->id().chars());
    if (at != startingList.end()) {
        // The victims match their links by the iterator at, so they are unlinked before the entry
        // is erased. With at at the end of the list the container was never filed and no victim
        // points to it by place.
        c->removeAllDependencies(at);
        startingList.erase(at);
    }
    c->directDependencies.clear();
    c->indirectDependencies.clear();
    delete c;
}

// For callers that have the container but not its place. The search compares containers and not
// steps, and a container not on the list is still cleaned up and deleted.
void JobStartPreemptCollection::removeStartingCMStep(StartingCMStepContainer* c)
{
    StartingList::iterator at = startingList.end();
    for (auto it = startingList.begin(); it != startingList.end(); ++it)
        if (*it == c)
            at = it;
    removeStartingCMStep(c, at);
}

std::vector<PreemptPendingCMStepContainer*>::iterator JobStartPreemptCollection::findToBePreemptedStep(cmStep* s)
{
    for (auto it = toBePreempted.begin(); it != toBePreempted.end(); ++it)
        if ((*it)->step == s)
            return it;
    return toBePreempted.end();
}

void JobStartPreemptCollection::addToBePreemptedStep(PreemptPendingCMStepContainer* c)
{
    // The list is searched by step, so one step is put off at most once and the first entry
    // stands.
    if (findToBePreemptedStep(c->step) != toBePreempted.end()) {
        dprintfx(D_ALWAYS, 0, "BF PR: ERROR tried adding duplicate step %s to to-be-preempted list\n", c->step->id().chars());
        return;
    }
    toBePreempted.push_back(c);
    c->onToBePreemptedList = true;
    dprintfx(D_FULLDEBUG, 0, "BF PR: add step %s to the to-be-preempted list\n", c->step->id().chars());
}

// An absent step is normal here: the paths that drop a victim call this whether or not its order
// was put off. The list does not own the container, which stays alive.
void JobStartPreemptCollection::removeToBePreemptedStep(PreemptPendingCMStepContainer* c)
{
    int before = static_cast<int>(toBePreempted.size());
    auto it = findToBePreemptedStep(c->step);
    bool found = it != toBePreempted.end();
    if (found)
        toBePreempted.erase(it);
    dprintfx(D_FULLDEBUG, 0, "BF PR: removeToBePreemptedStep(%s) %sfound on toBePreempted list; list size - old=%d, new=%d\n",
             c->step->id().chars(), found ? "" : "not ", before, static_cast<int>(toBePreempted.size()));
}

// Brings the wait list shown for a step up to date and returns its length. preemptWaitListCurrent
// set to 0 elsewhere means the list is stale and has to be built here; a step that is not waiting
// gets an empty list, which is current as well.
int JobStartPreemptCollection::buildPreemptWaitList(cmStep* s)
{
    StartingList::iterator it = findStartingStep(s);
    if (it == startingList.end())
        s->preemptWaitList.clear();
    else
        (*it)->buildPreemptWaitList(&s->preemptWaitList);
    s->preemptWaitListCurrent = 1;
    return s->preemptWaitList.size();
}

// ---------------------------------------------------------------- registering starts

void JobStartPreemptCollection::addStartingCMStep(cmStep* s)
{
    std::vector<cmStep*> none, noneIndirect;
    addStartingCMStep(s, none, noneIndirect);
}

// Either sends the start out at once or files it to wait. In the second case the container is put
// on the list, the direct victims are linked and ordered away, the indirect ones are linked, and
// last the missing resources are set aside.
void JobStartPreemptCollection::addStartingCMStep(cmStep* s, std::vector<cmStep*>& direct, std::vector<cmStep*>& indirect)
{
    static const char* const fn = "void JobStartPreemptCollection::addStartingCMStep(cmStep*, ...)";
    dprintfx(0, D_PERF_HI, "addStartingCMStep: Entered\n");
    dprintfx(D_NEGOTIATE, 0, "BF PR: addStartingCMStep(%s)\n", s->id().chars());
    // Started or waiting to start, the step is no persistent top dog: no
    // slack is added to its expected run.
    s->topDogFudge = 0;
    if (!s->preemptable_by_later_step && direct.empty() && indirect.empty() && s->qxInterferingPartitions.empty()) {
        // Nothing to wait for: the start goes out now. One that a later
        // step of this cycle could preempt waits here with its share set
        // aside, a candidate of that step's search, and goes out at the
        // cycle's end unless it was preempted.
        dispatchStartCMStepTransaction(s);
        dprintfx(0, D_PERF_HI, "addStartingCMStep: Exiting(%d)\n", __LINE__);
        return;
    }
    // Checked on the waiting road alone, since an immediate dispatch does not touch the lists.
    writeHeld(fn);
    s->waitingToStart = 1;
    // A Preempted step that waits is to be resumed and keeps the suspend method; a step never
    // started gets the terminate method. The time given is what removeStuckStartingCMSteps()
    // measures from.
    StartingCMStepContainer* c = new StartingCMStepContainer(
        s, s->state() == Step::PREEMPTED ? StartingCMStepContainer::SUSPEND : StartingCMStepContainer::TERMINATE,
        Timer::now());
    // The container has to be on the list before the victims are linked, because they store its
    // place.
    StartingList::iterator at = insertStartingCMStepContainer(c);
    for (cmStep* d : direct) {
        // A step that is already someone's victim keeps its one container. The link to this start
        // is set before the order goes, as preempt(nullptr) takes the preemptor's name from it.
        PreemptPendingSet::iterator v = getPreemptPendingCMStepContainer(d);
        c->directDependencies.push_back(v);
        (*v)->directPreemptor = at;
        // The method of the step's rule over this victim; a victim no rule
        // names keeps the one it has.
        int kind = 1, method = (*v)->preemptMethod;
        if (s->getPreemptRuleForStep(d, kind, method))
            (*v)->preemptMethod = method;
        (*v)->preempt(nullptr);
    }
    // An indirect victim is linked at both ends but gets no order from here; this start merely
    // waits until it is gone.
    for (cmStep* i : indirect) {
        PreemptPendingSet::iterator v = getPreemptPendingCMStepContainer(i);
        c->indirectDependencies.push_back(v);
        (*v)->indirectPreemptors.push_back(at);
    }
    // What the step needs beyond what its victims give up is set aside in
    // the planning spaces it would meet, so that the rest of the cycle does
    // not hand it out again; its victims and its machines locked.
    c->lock_p_steps(nullptr);
    Hard* h = backfill();
    const bool partitions =
        s->mode == Step::HEXASPAN && s->qxPartition() != nullptr && !s->qxInterferingPartitions.empty();
    if (partitions)
        freeInterferingPartitions(s, h != nullptr ? h->qxPartitions() : nullptr);
    VirtualSpaceTable& vs = virtual_spaces();
    // The current range belongs to a table shared by the whole cycle, so it is put back after the
    // charge.
    const int savedFirst = vs.currentFirst, savedLast = vs.currentLast;
    vs.setCurrentRange(0, h != nullptr ? h->computeLastInterferingVirtualSpace(s) : 0);
    // The locks are taken in the order victims, machines, machine line, and released in the
    // reverse order. The success handlers take them in the same order; another order could leave
    // two threads waiting for each other.
    const std::vector<cmMachine*> locked = PreemptResourcesTracker::lockMachinesOfStep(s);
    cmQxMachine* qx = partitions && cm::thecm != nullptr ? cm::thecm->qxMachine() : nullptr;
    if (qx != nullptr)
        traced_write_lock(qx->contextSemaphore(), fn, "qx_machine.lock");
    PreemptResourcesTracker::decreaseVirtualResourcesByExtra(c);
    if (qx != nullptr)
        traced_release(qx->contextSemaphore(), fn, "qx_machine.lock");
    PreemptResourcesTracker::unlockMachinesOfStep(locked);
    c->unlock_p_steps(nullptr);
    vs.setCurrentRange(savedFirst, savedLast);
    // The victims are known now but the shown list is not built, so it is marked stale for whoever
    // asks next.
    s->preemptWaitListCurrent = 0;
    dprintfx(0, D_PERF_HI, "addStartingCMStep: Exiting(%d)\n", __LINE__);
}

void JobStartPreemptCollection::freeInterferingPartitions(cmStep* s, cmQxPartitionManager* pm)
{
    static const char* const fn = "void JobStartPreemptCollection::freeInterferingPartitions(cmStep*, cmQxPartitionManager*)";
    string text("Step waiting on following partitions to become FREE:\n");
    // Without a partition manager the loop ends on its first name, and the step's message then
    // carries the heading alone.
    for (const string& name : s->qxInterferingPartitions) {
        if (pm == nullptr)
            break;
        traced_read_lock(pm->lock, fn, "qx_part_manager.lock");
        cmQxPartition* p = pm->findPartition(name);
        // The reference is taken while the manager's lock still protects the lookup; it keeps the
        // partition in being once that lock is gone, through the freeing and the rest of the turn.
        if (p != nullptr)
            p->get_ref(fn);
        traced_release(pm->lock, fn, "qx_part_manager.lock");
        // A name the manager no longer knows is not in the way any more and is left out of the
        // message.
        if (p == nullptr)
            continue;
        // A booted partition in the way is freed now; one already on its way
        // to free is waited for.
        if (p->state == QX_PARTITION_READY && !p->destroyed) {
            p->reuseWeight = 1;
            p->update_reuse_weights();
            p->destroyPartition();
        }
        text += name;
        text += "\n";
        p->rel_ref(fn);
    }
    s->messages(text);
}

// Gives up a waiting start that a later step prefers to preempt. If the step is already starting
// or running it becomes an ordinary victim as well; an Idle or Preempted one has nothing to stop.
// The container is deleted in every case, so c is dead on return.
void JobStartPreemptCollection::preemptStartingCMStep(StartingCMStepContainer* c)
{
    cmStep* s = c->step;
    dprintfx(D_NEGOTIATE, 0, "BF PR: PREEMPT_STARTING_CMSTEP(%s)\n", s->id().chars());
    switch (s->state()) {
    case Step::RUNNING:
    case Step::PENDING:
    case Step::STARTING:
    case Step::RESUME_PENDING:
        (*getPreemptPendingCMStepContainer(s))->preempt(nullptr);
        break;
    case Step::IDLE:
    case Step::PREEMPTED:
        break;
    default:
        dprintfx(D_NEGOTIATE, 0, "BF PR: Cannot preempt starting step %s (s) in %s != R/P/ST/I/E\n", s->id().chars(),
                 s->stateName());
        break;
    }
    removeStartingCMStep(c);
}

// ---------------------------------------------------------------- dispatch

void JobStartPreemptCollection::holdInAvailabilitySpace(cmStep* s)
{
    ClusterAvailabilityVSpace* space = cycle_space();
    if (space == nullptr)
        return;
    // The dispatched step is entered from the start of virtual space 0 to its expected end, so
    // later searches of this cycle see its machines as busy for that span.
    const long v0 = virtual_spaces().startTime(0);
    space->addResourceContainer(
        new ResourceUpdatingCMStepContainer(s, v0, s->expectedEndTime(v0), PreemptResourcesTracker::TERMINATE));
}

// The order goes first, while the container still holds its reference on the step. The entry is
// removed whether or not the start succeeded: a refused step is not tried again from the list but
// has to be placed anew.
void JobStartPreemptCollection::dispatchStartableCMStep(StartingList::iterator at)
{
    StartingCMStepContainer* c = *at;
    dispatchStartCMStepTransaction(c->step);
    removeStartingCMStep(c, at);
}

void JobStartPreemptCollection::dispatchStartCMStepTransaction(cmStep* s)
{
    static const char* const fn = "void JobStartPreemptCollection::dispatchStartCMStepTransaction(cmStep*)";
    // A step outside a coscheduled set goes alone, with the resource check made inside the call.
    if (!(s->stepVarsFlags() & StepVars::COSCHEDULE)) {
        dispatchStartSingleCMStepTransaction(s);
        return;
    }
    // A coscheduled set goes out together or not at all: when the
    // resources of one member are gone, or the members' shares of the
    // machines they share no longer fit there together, no member starts
    // (a start's plan is removed), and every member may be placed again.
    const std::vector<cmStep*> members = s->coscheduledSet();
    cmStep* gone = nullptr;
    for (cmStep* m : members) {
        // Looks at one member at a time; the first that fails decides for the whole set.
        if (!resourcesStillAvailable(m)) {
            gone = m;
            break;
        }
    }
    Hard* h = backfill();
    // The joint check is needed because each member was tested as if alone: with 4 free initiators
    // on a machine, two members that need 3 each pass one by one but ask for 6 together. No single
    // member is to blame then, so the step asked for is named.
    if (gone == nullptr && h != nullptr && !h->verify_assigned_resources(members))
        gone = s;
    if (gone != nullptr) {
        warnResourcesGone(gone);
        dprintfx(D_ALWAYS, 0, "BF PR: coschedule step %s cannot start; no step of its set is started.\n",
                 gone->id().chars());
        for (cmStep* other : members) {
            // Clears every member and not just the failing one, so that none still counts as
            // waiting for a start that will not come.
            clearWaitingToStart(other, fn);
            removeStartPlan(other);
        }
        return;
    }
    // A suspended set resumes whole: every member must pass what its
    // resume asks (its place on the system-preempted index, its adapters,
    // the windows of members sharing a machine counted together) before
    // any order goes; one refusal leaves every member Preempted.
    if (s->state() == Step::PREEMPTED) {
        // Must be filled in by the check whenever rc is not 0, because the trace below reads
        // through it.
        cmStep* refused = nullptr;
        const int rc = StartCommand::check_reassign_set(members, &refused);
        if (rc != 0) {
            dprintfx(D_ALWAYS, 0,
                     "BF PR: coschedule step %s cannot be resumed (rc = %d); no step of its set is resumed.\n",
                     refused->id().chars(), rc);
            for (cmStep* other : members)
                clearWaitingToStart(other, fn);
            return;
        }
    }
    // One dispatch time for the whole set; each member's share was
    // checked with the others' above, so a member is not checked again
    // against the share of one dispatched before it.
    const long when = Timer::now();
    // The true argument skips the resource check in each call. Without it the second member could
    // be refused for resources that the first one, just charged, has taken from the same machine.
    for (cmStep* m : members)
        dispatchStartSingleCMStepTransaction(m, when, true);
}

void JobStartPreemptCollection::clearWaitingToStart(cmStep* s, const char* fn)
{
    // A start that waited leaves the collection (under the lock held for
    // write); one dispatched at once from the scheduler's pass, under the
    // lock held for read, has no waiting fields to change (a wait list not
    // built yet is built, empty, by whoever asks for it).
    if (s->waitingToStart || s->preemptWaitList.size() != 0) {
        writeHeld(fn);
        s->waitingToStart = 0;
        s->preemptWaitList.clear();
        s->preemptWaitListCurrent = 1;
    }
}

bool JobStartPreemptCollection::scaleAcrossOnMain(cmStep* s)
{
    return (s->stepVarsFlags() & StepVars::SCALE_ACROSS) && KwConfig::this_cluster != nullptr &&
           KwConfig::this_cluster->isScaleAcrossMain();
}

// Answers false without a backfill scheduler or a negotiator, so nothing is started unchecked on
// this road.
bool JobStartPreemptCollection::resourcesStillAvailable(cmStep* s)
{
    Hard* h = backfill();
    if (h == nullptr || cm::thecm == nullptr)
        return false;
    // A scale-across step on the main cluster passes without a look at its machines.
    if (scaleAcrossOnMain(s))
        return true;
    // The second test applies to a suspended step alone; a new start is judged by the scheduler's
    // check.
    return h->verify_assigned_resources(s) && (s->state() != Step::PREEMPTED || machines_free_to_resume(s));
}

void JobStartPreemptCollection::warnResourcesGone(cmStep* s)
{
    dprintfx(D_ALWAYS, 0, "BF PR: WARNING in %s - some resources of step %s are not available\n",
             "void JobStartPreemptCollection::dispatchStartSingleCMStepTransaction(cmStep*)", s->id().chars());
}

// Takes back the machines planned for a start that will not happen. A suspended step is left
// alone, since it has no start plan. The step's write lock is taken here, so the caller must not
// hold it.
void JobStartPreemptCollection::removeStartPlan(cmStep* s)
{
    static const char* const fn = "void JobStartPreemptCollection::removeStartPlan(cmStep*)";
    Hard* h = backfill();
    if (s->state() == Step::PREEMPTED || h == nullptr)
        return;
    s->writeLock(fn);
    h->virtual_unassign_single_step(s);
    s->unlock(fn);
}

// Sends one start or resume order, returning 1 when it went and 0 when it was refused. A refused
// start has lost its plan, while a refused resume leaves the step Preempted. With checked set, the
// caller vouches that the resources are there.
int JobStartPreemptCollection::dispatchStartSingleCMStepTransaction(cmStep* s, long dispatchTime, bool checked)
{
    static const char* const fn = "void JobStartPreemptCollection::dispatchStartSingleCMStepTransaction(cmStep*)";
    // Done before any test, so a step that is refused below no longer counts as waiting either.
    clearWaitingToStart(s, fn);
    // Kept in a variable because a successful reassign moves the step out of Preempted.
    const bool resume = s->state() == Step::PREEMPTED;
    dprintfx(D_FULLDEBUG, 0, "BF PR: dispatching %s order for %s\n", resume ? "resume" : "start", s->id().chars());
    Hard* h = backfill();
    cm* d = cm::thecm;
    if (h == nullptr || d == nullptr)
        return 0;
    if (!checked && !resourcesStillAvailable(s)) {
        warnResourcesGone(s);
        removeStartPlan(s);
        return 0;
    }
    if (resume) {
        // A suspended step resumes where it stands, by the road a Start
        // request takes for it: off the system-preempted index, its counts
        // taken again on its machines, Resume Pending; then JobResume goes
        // to its job queue daemon. A step a user preempted, or one whose
        // adapters cannot serve it again, stays Preempted.
        VirtualSpaceTable& vs = virtual_spaces();
        const int savedFirst = vs.currentFirst, savedLast = vs.currentLast;
        vs.setCurrentRange(0, h->computeLastInterferingVirtualSpace(s));
        const int rc = StartCommand::reassign_step(s);
        if (rc == 0) {
            // Entered after the reassign has succeeded, so a refused step leaves no busy span
            // behind in the space.
            holdInAvailabilitySpace(s);
            s->writeLock(fn);
            // The step is coming back, so the name of the one that preempted it no longer applies.
            s->preemptingStep = "";
            s->resume();
            s->unlock(fn);
        } else {
            dprintfx(D_ALWAYS, 0, "BF PR: step %s cannot be resumed (rc = %d); it stays preempted.\n", s->id().chars(),
                     rc);
        }
        // Put back on both outcomes, like the early return of the start road below.
        vs.setCurrentRange(savedFirst, savedLast);
        return rc == 0 ? 1 : 0;
    }
    // The planned machines become the step's real charge over the spaces
    // the step would meet, each distinct machine locked once, then the
    // order goes to its job queue daemon.
    VirtualSpaceTable& vs = virtual_spaces();
    const int savedFirst = vs.currentFirst, savedLast = vs.currentLast;
    vs.setCurrentRange(0, h->computeLastInterferingVirtualSpace(s));
    cmQxMachine* line = nullptr;
    if (s->mode == Step::HEXASPAN) {
        // The partition is prepared before any machine is charged, so a failure has no real charge
        // to undo; the plan has already been removed inside the call.
        if (!prepareStartPartition(s, fn)) {
            vs.setCurrentRange(savedFirst, savedLast);
            return 0;
        }
        if (cmQxPartitionManager* pm = h->qxPartitions())
            line = pm->machine;
    }
    // Machines first and the machine line second, the order used for the virtual charges too.
    const std::vector<cmMachine*> locked = PreemptResourcesTracker::lockMachinesOfStep(s);
    if (line != nullptr)
        traced_write_lock(line->contextSemaphore(), fn, "qx_machine.lock");
    PreemptResourcesTracker::decreaseRealResourcesBy(s, PreemptResourcesTracker::ASSIGN_STEP);
    if (line != nullptr)
        traced_release(line->contextSemaphore(), fn, "qx_machine.lock");
    PreemptResourcesTracker::unlockMachinesOfStep(locked);
    s->writeLock(fn);
    s->mplID(0);
    s->unlock(fn);
    // The space learns of the step before the order leaves, so a search that follows already
    // counts its machines as taken.
    holdInAvailabilitySpace(s);
    d->start_step(s, dispatchTime);
    if (!scaleAcrossOnMain(s))
        d->adjust_loadavg(s);
    vs.setCurrentRange(savedFirst, savedLast);
    return 1;
}

// Makes the step's partition ready to run on and copies its description into the step. A new
// partition is defined, booted and given its users; one already set up just gets its user. On
// false the plan has been removed, and where the partition work failed the step carries a message.
bool JobStartPreemptCollection::prepareStartPartition(cmStep* s, const char* fn)
{
    // The API road and hold-and-defer have no backfill scheduler: the
    // negotiator's own partition manager serves them.
    Hard* h = backfill();
    cmQxPartitionManager* pm = h != nullptr ? h->qxPartitions()
                               : cm::thecm != nullptr ? cm::thecm->qxPartitionManager
                                                      : nullptr;
    cmQxPartition* p = s->qxPartition();
    if (p == nullptr || pm == nullptr) {
        dprintfx(D_ALWAYS, 0, "QX: ERROR in %s: hexaspanone step's partition is NULL!\n", fn);
        removeStartPlan(s);
        return false;
    }
    // Back to the idle queue: the lock goes, the plan goes, and the step
    // says why.
    auto giveBack = [&](const char* logged, const string& shown) {
        traced_release(pm->lock, fn, "qx_part_manager.lock");
        removeStartPlan(s);
        dprintfx(D_ALWAYS, 0, "%s", logged);
        s->messages(shown);
        return false;
    };
    // The partitions that stood in its way and that the scheduler made go
    // from the control system (the step's lock comes before the manager's).
    s->writeLock(fn);
    std::vector<string> interfering;
    // The swap empties the step's list under its lock and leaves the names in a local copy, so the
    // step has nothing more to wait for while the partitions are removed under the other lock.
    interfering.swap(s->qxInterferingPartitions);
    s->unlock(fn);
    traced_write_lock(pm->lock, fn, "qx_part_manager.lock");
    for (const string& name : interfering) {
        cmQxPartition* other = pm->findPartition(name);
        // Partitions with ownPartition unset are left in place, and the result is ignored: a
        // failed removal does not stop the start.
        if (other != nullptr && other->ownPartition)
            (void)other->removePartition();
    }
    Job* job = s->job();
    const string owner = job != nullptr && job->credential() != nullptr ? job->credential()->uname : string();
    StepVars* v = s->stepVars();
    if (!p->initializedOnce) {
        if (p->addPartition(s) != QxManager::QX_SUCCESS)
            return giveBack("QX: ERROR adding partition to DB. Step returned back to idle queue\n",
                            string("Error adding partition to DB. Step returned to idle.\n"));
        bool ok = true;
        // Remembers whether the boot itself failed or a step on the users around it, as the
        // clean-up below treats the two differently.
        bool bootFailed = false;
        auto boot = [&]() {
            bootFailed = p->createPartition() != 0;
            return !bootFailed;
        };
        // With a partition type set the users and the owner are entered first and the boot comes
        // last; without one the partition is booted first and the owner is added as its single
        // user.
        if (v != nullptr && v->qxPartitionType != 0) {
            ok = p->ClearUsers() == 0;
            if (v->qxUserList.size() == 0) {
                ok = ok && p->addUser(owner) == 0;
            } else {
                // The entry ALL is passed over and not added as a user. A list of ALL and one
                // other name therefore adds that one name, and a list of just ALL adds none after
                // the users were cleared.
                for (int i = 0; ok && i < v->qxUserList.size(); i++)
                    if (!(v->qxUserList[i] == "ALL"))
                        ok = p->addUser(v->qxUserList[i]) == 0;
            }
            // The chain stops at the first failure, so the partition is not booted when a user or
            // the owner could not be entered.
            ok = ok && p->setOwner(owner) == 0 && boot();
        } else {
            ok = boot() && p->addUser(owner) == 0;
        }
        if (!ok) {
            // A failed boot of a definition of ours already took it away.
            if (!(bootFailed && p->ownPartition))
                (void)p->removePartition();
            string shown("Error booting partition or adding user");
            shown += p->id;
            shown += ". Step returned to idle.\n";
            return giveBack("QX: ERROR booting partition or adding user. Step returned back to idle queue\n", shown);
        }
    } else if (p->ownPartition && p->setUser(owner) != 0) {
        return giveBack("QX: ERROR adding user to partition. Step returned back to idle queue\n",
                        string("Error adding user to partition. Step returned to idle.\n"));
    }
    // The success road releases the manager's lock here; the failing roads have done so in
    // giveBack().
    traced_release(pm->lock, fn, "qx_part_manager.lock");
    p->step = s;
    s->writeLock(fn);
    s->partitionId = p->id;
    s->partitionSize = p->size;
    s->partitionShape[0] = p->shape.x;
    s->partitionShape[1] = p->shape.y;
    s->partitionShape[2] = p->shape.z;
    s->partitionConnection = p->connection;
    // Emptied before filling, so a step that went back to idle and is started again does not keep
    // the parts of an earlier partition. The I/O nodes below are treated the same way.
    s->partitionBPs.clear();
    for (int i = 0; i < p->bpIds.size(); i++)
        s->partitionBPs.insert(p->bpIds[i]);
    s->partitionIONodes.clear();
    for (int i = 0; i < p->ionodeIds.size(); i++)
        s->partitionIONodes.insert(p->ionodeIds[i]);
    s->partitionType = p->partitionType;
    s->unlock(fn);
    // A partition that is already booted is charged to the machine line at this point. Its
    // requirements are reset and then built up before they are applied, as both charges read them.
    if (p->state == QX_PARTITION_READY && pm->machine != nullptr) {
        cmQxMachine* m = pm->machine;
        traced_write_lock(m->contextSemaphore(), fn, "qx_machine.lock");
        m->initializeRequirementsOnResources(p);
        m->increaseRequirementsOnResourcesBy(p);
        if (p->reuseWeight > 0)
            m->decreaseVirtualResourcesByRequirements(p);
        m->increaseRealResourcesByRequirements(p);
        traced_release(m->contextSemaphore(), fn, "qx_machine.lock");
    }
    return true;
}

// ---------------------------------------------------------------- events

void JobStartPreemptCollection::releaseWaiters(PreemptPendingSet::iterator v, cmStep* held)
{
    // The road for a victim that has no direct preemptor: its indirect waiters are unlinked, those
    // with nothing left to wait for are started, and the victim's container is deleted. held is
    // the step the caller has write-locked, passed on so that it is not locked again.
    PreemptPendingCMStepContainer* victim = *v;
    for (auto it = victim->indirectPreemptors.begin(); it != victim->indirectPreemptors.end();) {
        auto next = std::next(it);
        StartingList::iterator s = *it;
        StartingCMStepContainer* waiter = *s;
        for (auto d = waiter->indirectDependencies.begin(); d != waiter->indirectDependencies.end(); ++d)
            if (*d == v) {
                waiter->indirectDependencies.erase(d);
                break;
            }
        // Both ends of the link are gone before the waiter may be started. Starting it deletes its
        // container, and a link left over would then point to nothing.
        victim->indirectPreemptors.erase(it);
        if (waiter->isIndependent())
            startStartableCMStep(s, held);
        else
            waiter->step->preemptWaitListCurrent = 0;
        it = next;
    }
    // Looks the victim up by its step, so it has to come before the delete.
    removeToBePreemptedStep(victim);
    preemptPendingSet.erase(v);
    delete victim;
}

// Carries out a preemption that was put off because the step was still starting. The order takes
// the step's write lock itself, so the caller must come without it.
void JobStartPreemptCollection::startSuccessEventHandler(cmStep* s)
{
    if (toBePreempted.empty())
        return;
    dprintfx(D_NEGOTIATE, 0, "BF PR: startSuccessEventHandler(%s) # of to-be-preempted steps=%d\n", s->id().chars(),
             static_cast<int>(toBePreempted.size()));
    auto it = findToBePreemptedStep(s);
    if (it == toBePreempted.end())
        return;
    // The pointer is copied before the erase, which makes it invalid. The entry goes first because
    // preempt() may put the step on the same list again.
    PreemptPendingCMStepContainer* v = *it;
    toBePreempted.erase(it);
    dprintfx(D_NEGOTIATE, 0, "BF PR: startSuccessEventHandler() will preempt %s\n", s->id().chars());
    v->preempt(nullptr);
}

void JobStartPreemptCollection::preemptSuccessEventHandler(cmStep* s)
{
    static const char* const fn = "void JobStartPreemptCollection::preemptSuccessEventHandler(cmStep*)";
    writeHeld(fn);
    dprintfx(D_NEGOTIATE, 0, "BF PR: preemptSuccessEventHandler(%s)\n", s->id().chars());
    // Give-backs and charges made from here on work on virtual space 0, unless a dispatch sets a
    // wider range for itself and restores this one.
    virtual_spaces().setCurrentRange(0, 0);
    // From here the event is sorted into one of four cases: a victim with a direct preemptor, a
    // victim with indirect waiters at most, a step that was itself waiting to start, or a step
    // unknown here.
    PreemptPendingSet::iterator v = findPreemptPendingStep(s);
    if (v != preemptPendingSet.end()) {
        dprintfx(D_NEGOTIATE, 0, "BF PR:   located step %s state %s in preempt pending list\n", s->id().chars(), s->stateName());
        (*v)->preempted = true;
        removeToBePreemptedStep(*v);
        StartingList::iterator p = (*v)->directPreemptor;
        if (p != startingList.end()) {
            // If the preemptor is independent, its start also deletes this victim's container, so
            // v must not be used afterwards. If it still waits for others, the container stays
            // with its flag set until a later pass drops it.
            if ((*p)->isIndependent())
                startStartableCMStep(p, s);
            else
                (*p)->step->preemptWaitListCurrent = 0;
        } else {
            releaseWaiters(v, s);
        }
        return;
    }
    StartingList::iterator at = findStartingStep(s);
    if (at != startingList.end()) {
        dprintfx(D_NEGOTIATE, 0, "BF PR:   located step %s state %s in starting list\n", s->id().chars(), s->stateName());
        // The step is the caller's, write-locked: the give-back leaves it
        // out, and its plan goes under that lock.
        PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(*at, s);
        // The extra is given back just before, since it is worked out from the container that this
        // call deletes.
        removeStartingCMStep(*at, at);
        // The flag keeps the plan from being taken back a second time when the step's resources
        // were already released.
        if (!s->resourcesReleased)
            if (Hard* h = backfill())
                h->virtual_unassign_step(s);
        return;
    }
    dprintfx(D_NEGOTIATE, 0, "BF PR:   step %s state %s not found in preempt pending or starting lists\n", s->id().chars(),
             s->stateName());
}

// First of two phases. The result is the place of the start that took this victim directly, else
// the end of the list. The caller hands it to postTerminateSuccessEventHandler() after its own
// work; until then that start must stay on the list.
StartingList::iterator JobStartPreemptCollection::terminateSuccessEventHandler(cmStep* s)
{
    writeHeld("StartingList::iterator JobStartPreemptCollection::terminateSuccessEventHandler(cmStep*)");
    StartingList::iterator result = startingList.end();
    PreemptPendingSet::iterator v = findPreemptPendingStep(s);
    dprintfx(D_NEGOTIATE, 0, "BF PR: terminateSuccessEventHandler(%s)\n", s->id().chars());
    virtual_spaces().setCurrentRange(0, 0);
    dropPersistentTopDog(s);
    // Runs before the victim's links are touched, because it reads from them which starts took the
    // victim. It may also add the victim's partition to those a taker waits for, so the taker can
    // stay dependent below although its last victim is gone.
    const bool partitions = releaseEndedPartitions(s, v);
    if (v != preemptPendingSet.end()) {
        dprintfx(D_NEGOTIATE, 0, "BF PR:   located step %s state %s in preempt pending list\n", s->id().chars(), s->stateName());
        (*v)->preempted = true;
        removeToBePreemptedStep(*v);
        StartingList::iterator p = (*v)->directPreemptor;
        if (p == startingList.end()) {
            releaseWaiters(v, s);
        } else {
            result = p;
            StartingCMStepContainer* waiter = *p;
            if (waiter->isIndependent()) {
                // It goes out in the second phase, once the caller has
                // filed the ended step again.
                pullOutStartableCMStep(waiter, s);
            } else {
                // The extra is given back with this victim's share as it
                // was taken off; the second phase takes it anew for the
                // victims still to go.
                static const char* const fn = "StartingList::iterator JobStartPreemptCollection::terminateSuccessEventHandler(cmStep*)";
                waiter->lock_p_steps(s);
                const std::vector<cmMachine*> locked = PreemptResourcesTracker::lockMachinesOfStep(waiter->step);
                cmQxMachine* qx = partitions ? PreemptResourcesTracker::machineLine() : nullptr;
                if (qx != nullptr)
                    traced_write_lock(qx->contextSemaphore(), fn, "qx_machine.lock");
                PreemptResourcesTracker::increaseVirtualResourcesByExtra(waiter);
                if (qx != nullptr)
                    traced_release(qx->contextSemaphore(), fn, "qx_machine.lock");
                // The victims are unlocked before the next line drops those that are gone; the
                // other way round the release would miss them.
                waiter->unlock_p_steps(s);
                waiter->removePreemptSuccessDirectDependencies();
                PreemptResourcesTracker::unlockMachinesOfStep(locked);
                waiter->step->preemptWaitListCurrent = 0;
            }
        }
        forgetRunClusters(s);
        return result;
    }
    StartingList::iterator at = findStartingStep(s);
    if (at != startingList.end()) {
        dprintfx(D_NEGOTIATE, 0, "BF PR:   located step %s state %s in starting list\n", s->id().chars(), s->stateName());
        PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(*at, s);
        removeStartingCMStep(*at, at);
        if (!s->resourcesReleased)
            if (Hard* h = backfill())
                h->virtual_unassign_step(s);
    } else {
        dprintfx(D_NEGOTIATE, 0, "BF PR:   step %s state %s not found in preempt pending or starting lists\n",
                 s->id().chars(), s->stateName());
    }
    // Cleared last on both roads, after the ended step's resources have been dealt with.
    forgetRunClusters(s);
    return result;
}

void JobStartPreemptCollection::forgetRunClusters(cmStep* s)
{
    // A scale-across step that has ended runs on no cluster any more.
    if (!(s->stepVarsFlags() & StepVars::SCALE_ACROSS) || s->_scale_across_step_data == nullptr)
        return;
    static const char* const fn = "void JobStartPreemptCollection::forgetRunClusters(cmStep*)";
    traced_write_lock(s->_scale_across_lock, fn, "_scale_across_lock");
    s->getScaleAcross()._run_clusters.clear();
    traced_release(s->_scale_across_lock, fn, "_scale_across_lock");
}

void JobStartPreemptCollection::dropPersistentTopDog(cmStep* s)
{
    cm* d = cm::thecm;
    if (d == nullptr)
        return;
    SimpleVector<TopDog*>& list = d->persistent_top_dogs;
    for (int i = 0; i < list.size(); i++) {
        TopDog* td = list[i];
        if (td->step != s)
            continue;
        dprintfx(D_NEGOTIATE, 0, "BF PR:   located step %s on the list of persistent top-dogs\n", s->id().chars());
        // An Idle top dog still has a plan in the virtual spaces, which is taken back; in other
        // states that plan is not touched.
        if (s->state() == Step::IDLE)
            if (Hard* h = backfill())
                h->virtual_unassign_single_step(s);
        // The last entry takes its place; the top dog, no longer
        // persistent, goes with the cycle's former top dogs.
        list.fast_remove(i);
        td->persistent = false;
        // Cleared only if it points to this entry, so a top dog given to the step since then is
        // kept.
        if (s->topDog == td)
            s->topDog = nullptr;
        // The search ends with the first match: after the removal position i holds a different
        // entry, and going on would skip it.
        return;
    }
}

// Second phase of a victim's termination. The start is tested again, because the answer may have
// changed while the caller filed the ended step.
void JobStartPreemptCollection::postTerminateSuccessEventHandler(cmStep* s, StartingList::iterator at)
{
    if (at == startingList.end())
        return;
    StartingCMStepContainer* waiter = *at;
    if (waiter->isIndependent()) {
        // Dispatched without the usual pull-out: the first phase has given the extra back on both
        // of its roads, and a second give-back would free resources the step never held.
        dispatchStartableCMStep(at);
        return;
    }
    // The extra set aside again for the victims still to go, over the
    // range the first phase left (V0).
    static const char* const fn = "void JobStartPreemptCollection::postTerminateSuccessEventHandler(cmStep*, StartingList::iterator)";
    KwCluster* cluster = KwConfig::this_cluster;
    cmQxMachine* qx = cluster != nullptr && cluster->qxSupported() ? PreemptResourcesTracker::machineLine() : nullptr;
    waiter->lock_p_steps(s);
    const std::vector<cmMachine*> locked = PreemptResourcesTracker::lockMachinesOfStep(waiter->step);
    if (qx != nullptr)
        traced_write_lock(qx->contextSemaphore(), fn, "qx_machine.lock");
    // The victim that ended has been dropped, so the extra is now worked out from the victims that
    // remain.
    PreemptResourcesTracker::decreaseVirtualResourcesByExtra(waiter);
    if (qx != nullptr)
        traced_release(qx->contextSemaphore(), fn, "qx_machine.lock");
    PreemptResourcesTracker::unlockMachinesOfStep(locked);
    waiter->unlock_p_steps(s);
}

// Sorts the partitions of an ended step into kept and freed, and returns true when it did so. The
// answer is false for a step of another mode and for a cluster without partitions, and the caller
// then leaves the machine line unlocked.
bool JobStartPreemptCollection::releaseEndedPartitions(cmStep* s, PreemptPendingSet::iterator v)
{
    static const char* const fn = "bool JobStartPreemptCollection::releaseEndedPartitions(cmStep*, PreemptPendingSet::iterator)";
    KwCluster* cluster = KwConfig::this_cluster;
    Hard* h = backfill();
    cmQxPartitionManager* pm = h != nullptr ? h->qxPartitions() : nullptr;
    cmQxMachine* qx = PreemptResourcesTracker::machineLine();
    if (cluster == nullptr || !cluster->qxSupported() || s->mode != Step::HEXASPAN || pm == nullptr || qx == nullptr)
        return false;
    traced_write_lock(qx->contextSemaphore(), fn, "qx_machine.lock");
    for (const string& name : s->qxInterferingPartitions)
        pm->addTerminatingAndAvailablePartition(name);
    cmQxPartition* p = s->qxPartition();
    const bool victim = v != preemptPendingSet.end();
    const int type = s->stepVars() != nullptr ? s->stepVars()->qxPartitionType : 0;
    // Reuse needs all three: reuse switched on, a step that ended by itself, and partition type 0.
    // If the same step ends as a victim, its partition is destroyed instead, so that the space
    // goes to the step that took it.
    if (cluster->qxPartitionReuse() && !victim && type == 0) {
        // Kept booted for a later step when it may be reused.
        if (p != nullptr && !p->isReusable())
            pm->addTerminatingAndAvailablePartition(p->id);
    } else if (p != nullptr) {
        p->destroyPartition();
        pm->addTerminatingAndAvailablePartition(p->id);
        if (victim) {
            // The steps that took this victim wait for its partition to
            // become free.
            std::vector<StartingList::iterator> takers((*v)->indirectPreemptors.begin(),
                                                       (*v)->indirectPreemptors.end());
            if ((*v)->directPreemptor != startingList.end())
                takers.insert(takers.begin(), (*v)->directPreemptor);
            for (StartingList::iterator t : takers) {
                cmStep* taker = (*t)->step;
                if (taker != nullptr && taker->mode == Step::HEXASPAN && taker->qxPartition() != nullptr)
                    taker->qxInterferingPartitions.push_back(p->id);
            }
        }
    }
    traced_release(qx->contextSemaphore(), fn, "qx_machine.lock");
    return true;
}

// Prepares a waiting start for dispatch but leaves it on the list. The extra is given back while
// the victims are still linked, as it was taken with them counted; dropping them first would
// change the amount.
void JobStartPreemptCollection::pullOutStartableCMStep(StartingCMStepContainer* c, cmStep* held)
{
    PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(c, held);
    c->removePreemptSuccessDirectDependencies();
    c->step->preemptWaitList.clear();
    c->step->preemptWaitListCurrent = 1;
}

// Gives the extra back before the dispatch, because the dispatch checks and charges the step's
// full share; with the extra still set aside the step would compete with its own reservation. The
// container is gone on return.
void JobStartPreemptCollection::startStartableCMStep(StartingList::iterator at, cmStep* held)
{
    pullOutStartableCMStep(*at, held);
    dispatchStartableCMStep(at);
}

void JobStartPreemptCollection::removePreemptSuccessCMSteps()
{
    static const char* const fn = "void JobStartPreemptCollection::removePreemptSuccessCMSteps()";
    dprintfx(D_NEGOTIATE, 0, "BF PR: REMOVE_PREEMPT_SUCCESS_CMSTEPS\n");
    // Called before the lock is taken, as it takes the same lock for write itself. The starts that
    // are still on the list afterwards are those that keep waiting.
    startStartableCMSteps();
    traced_write_lock(lock, fn, "JobStartPreemptCollection");
    for (StartingCMStepContainer* c : startingList) {
        bool gone = false;
        // Looks for at least one direct victim that is gone; starts without one keep their extra
        // as it is.
        for (PreemptPendingSet::iterator p : c->directDependencies)
            gone = gone || (*p)->isPreempted();
        if (gone) {
            // Example: a start took victims A and B and A is gone. The extra is given back as
            // counted for both, A's container is deleted, and the extra is taken again for B
            // alone. Any other order would give back a different amount than was taken.
            PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(c, nullptr);
            c->removePreemptSuccessDirectDependencies();
            c->step->preemptWaitListCurrent = 0;
            PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra(c, nullptr);
        }
    }
    traced_release(lock, fn, "JobStartPreemptCollection");
}

void JobStartPreemptCollection::startStartableCMSteps()
{
    static const char* const fn = "void JobStartPreemptCollection::startStartableCMSteps()";
    dprintfx(D_NEGOTIATE, 0, "BF PR: startStartableCMSteps()\n");
    traced_write_lock(lock, fn, "JobStartPreemptCollection");
    for (auto it = startingList.begin(); it != startingList.end();) {
        // Fetched first, because a start that goes out erases its own entry and no other.
        auto next = std::next(it);
        StartingCMStepContainer* c = *it;
        // A step that still waits for its data-staging steps is started by
        // the data-staging scheduler.
        const bool staging = DstgSchedHelper::hasDstgDependency(c->step) && !DstgSchedHelper::dependencyEmpty(c->step);
        if (c->isIndependent() && !staging) {
            dprintfx(D_NEGOTIATE, 0, "BF PR:   starting startable step %s\n", c->step->id().chars());
            startStartableCMStep(it, nullptr);
        }
        it = next;
    }
    traced_release(lock, fn, "JobStartPreemptCollection");
}

void JobStartPreemptCollection::removeStuckStartingCMSteps()
{
    static const char* const fn = "void JobStartPreemptCollection::removeStuckStartingCMSteps()";
    const int now = Timer::now();
    dprintfx(D_NEGOTIATE, 0, "BF PR: removeStuckStartingCMSteps()\n");
    traced_write_lock(lock, fn, "JobStartPreemptCollection");
    for (auto it = startingList.begin(); it != startingList.end();) {
        auto next = std::next(it);
        StartingCMStepContainer* c = *it;
        if (c->step->stepVarsFlags() & StepVars::SCALE_ACROSS)
            dprintfx(D_FULLDEBUG, 0, "SA: consider step, %s, if it is stuck starting.\n", c->step->id().chars());
        // A start exactly STUCK_START_LIMIT old stays; it goes when it is older than that.
        if (now > c->creationTime + STUCK_START_LIMIT) {
            dprintfx(D_NEGOTIATE, 0, "BF PR:   removing stuck starting step %s (created=%d, now=%d, diff=%d, max=%d)\n",
                     c->step->id().chars(), c->creationTime, now, now - c->creationTime, static_cast<int>(STUCK_START_LIMIT));
            removeStuckStartingCMStep(it);
        }
        it = next;
    }
    traced_release(lock, fn, "JobStartPreemptCollection");
}

// Gives up a start that has waited too long, without dispatching it. Victims still on their way
// out are not called back; they just lose this start as their preemptor.
void JobStartPreemptCollection::removeStuckStartingCMStep(StartingList::iterator at)
{
    StartingCMStepContainer* c = *at;
    PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(c, nullptr);
    c->removePreemptSuccessDirectDependencies();
    removeStartingCMStep(c, at);
}

void JobStartPreemptCollection::print()
{
    dprintfx(D_NEGOTIATE, 0, "BF PR: StartingSet: \n");
    for (StartingCMStepContainer* c : startingList)
        c->print();
    dprintfx(D_NEGOTIATE, 0, "BF PR: PreemptPendingSet: \n");
    for (PreemptPendingCMStepContainer* p : preemptPendingSet)
        p->print();
}

void StartingCMStepContainer::print()
{
    // Tested once up front, so the lists are not walked when nothing would be logged.
    if (!dprintf_flag_is_set(D_NEGOTIATE | D_FULLDEBUG, 0))
        return;
    dprintfx(D_NEGOTIATE, 0, "BF PR: starting step %s in %s\n", step->id().chars(), step->stateName());
    dprintfx(D_NEGOTIATE, 0, "BF PR:   direct dep list:\n");
    for (PreemptPendingSet::iterator p : directDependencies)
        (*p)->print();
    dprintfx(D_NEGOTIATE, 0, "BF PR:   indirect dep list:\n");
    for (PreemptPendingSet::iterator p : indirectDependencies)
        (*p)->print();
}

void PreemptPendingCMStepContainer::print()
{
    JobStartPreemptCollection* c = JobStartPreemptCollection::theInstance();
    dprintfx(D_NEGOTIATE, 0, "BF PR:     %s in state %s\n", step->id().chars(), step->stateName());
    // The end of the list stands for no preemptor and must not be read through.
    dprintfx(D_NEGOTIATE, 0, "BF PR:        Direct preemptor step:   %s\n",
             directPreemptor != c->startingList.end() ? (*directPreemptor)->step->id().chars() : "(none)");
    dprintfx(D_NEGOTIATE, 0, "BF PR:        Indirect preemptor list:\n");
    for (StartingList::iterator s : indirectPreemptors)
        dprintfx(D_NEGOTIATE, 0, "BF PR:         - indirect preemptor step = %s\n", (*s)->step->id().chars());
}
