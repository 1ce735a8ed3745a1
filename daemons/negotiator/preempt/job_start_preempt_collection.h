// The collection of job starts of the backfill scheduler. A start with
// nothing to wait for is dispatched at once; a start that waits (for the
// steps it preempts, its victims, to go) is kept here in a starting
// container until it is independent, with one preempt-pending container
// per victim and the links between them. The step status handlers tell
// the collection of starts, preemptions and ends; once per cycle it starts
// what has become independent and sweeps out starts stuck for more than
// 1800 seconds.
//
// Every change of the collection, its containers or a waiting step's
// fields is made with the collection's lock held for write (the status
// updates and the per-cycle passes take it so); the scheduler's pass holds
// it for read while it decides a step, and a start without victims
// changes nothing of the collection. Each container holds a reference on
// its step.
#ifndef VORAX_DAEMONS_NEGOTIATOR_PREEMPT_JOB_START_PREEMPT_COLLECTION_H
#define VORAX_DAEMONS_NEGOTIATOR_PREEMPT_JOB_START_PREEMPT_COLLECTION_H

#include <list>
#include <set>
#include <vector>

#include "foundation/concurrency/semaphore.h"
#include "foundation/containers/kw_string.h"
#include "foundation/containers/simple_vector.h"
#include "preempt/preempt_resources_tracker.h"

class cmQxPartitionManager;
class Scheduler;
class Hard;
class cmStep;
class StartingCMStepContainer;
class PreemptPendingCMStepContainer;
class ResourceUpdatingStartingCMStepContainer;

struct lt_pp_container_p {
    bool operator()(const PreemptPendingCMStepContainer* a, const PreemptPendingCMStepContainer* b) const;
};

typedef std::list<StartingCMStepContainer*> StartingList;
typedef std::set<PreemptPendingCMStepContainer*, lt_pp_container_p> PreemptPendingSet;

// A step waiting in the collection to start (or resume).
class StartingCMStepContainer {
public:
    enum { SUSPEND = 0, TERMINATE = 1 };
    StartingCMStepContainer(cmStep* s, int method, int created);
    ~StartingCMStepContainer();
    StartingCMStepContainer(const StartingCMStepContainer&) = delete;
    StartingCMStepContainer& operator=(const StartingCMStepContainer&) = delete;

    // 1 when the step is Idle or Preempted and every victim is gone.
    int isIndependent();
    bool isIndependentDirectly();
    bool isIndependentIndirectly();
    void removeIndirectDependency(PreemptPendingSet::iterator p);
    // Drops (and frees) the direct victims that are gone.
    void removePreemptSuccessDirectDependencies();
    void removeAllDependencies(StartingList::iterator self);
    // The identifiers of the direct victims.
    void buildPreemptWaitList(SimpleVector<string>* out);
    // The step's write lock, and the write locks of the direct victims in
    // list order (released in the same order), each but the one the caller
    // holds already (`held`, may be null); a null step is only traced.
    // Indirect victims are not locked.
    void lock_step(cmStep* held);
    void unlock_step(cmStep* held);
    void lock_p_steps(cmStep* held);
    void unlock_p_steps(cmStep* held);
    // The step, its state and its victims, under D_NEGOTIATE.
    void print();

    cmStep* step;
    std::list<PreemptPendingSet::iterator> directDependencies;
    std::list<PreemptPendingSet::iterator> indirectDependencies;
    int preemptMethod;
    int creationTime;
    // The steps (by identifier) whose share the last decrease of the extra
    // took from the planning spaces; its increase gives back these.
    std::vector<string> extraCovered;
    // A direct victim's share as the last decrease of the extra took it
    // off (its step and machines referenced while kept): a victim that has
    // left its machines since is taken off alike when the extra is given
    // back.
    struct VictimShare {
        cmStep* step;
        int method;
        PreemptResourcesTracker::Share share;
    };
    std::vector<VictimShare> extraVictims;
    // Whether the extra is set aside in the planning spaces now: it is
    // taken only when not, and given back only when it is.
    bool extraHeld = false;
    // Lets go of the kept victims' shares.
    void clearExtraVictims();
};

// A victim being preempted for one or more starting steps.
class PreemptPendingCMStepContainer {
public:
    explicit PreemptPendingCMStepContainer(cmStep* s);
    virtual ~PreemptPendingCMStepContainer();
    PreemptPendingCMStepContainer(const PreemptPendingCMStepContainer&) = delete;
    PreemptPendingCMStepContainer& operator=(const PreemptPendingCMStepContainer&) = delete;

    virtual int getPreemptMethod();
    // Preempted: marked so, or the victim is Preempted or has ended.
    virtual bool isPreempted();
    // Running or Pending.
    virtual bool isPreemptable();
    void removeDirectDependency();
    void removeIndirectDependency(StartingList::iterator s);
    void removeIndirectPreemptorDependencies(PreemptPendingSet::iterator self);
    // The victim's write lock.
    void lock_step();
    void unlock_step();
    // Orders the victim's preemption; a victim still starting waits on the
    // to-be-preempted list until its start is confirmed.
    void preempt(const char* preemptor);
    // The victim, its state and its preemptors, under D_NEGOTIATE.
    void print();

    cmStep* step;
    StartingList::iterator directPreemptor;   // the list's end: none
    std::list<StartingList::iterator> indirectPreemptors;
    bool preempted;
    int preemptMethod;
    bool onToBePreemptedList;
};

class JobStartPreemptCollection {
public:
    // A start waiting longer than this (seconds) is swept out.
    enum { STUCK_START_LIMIT = 1800 };

    JobStartPreemptCollection();
    ~JobStartPreemptCollection();
    JobStartPreemptCollection(const JobStartPreemptCollection&) = delete;
    JobStartPreemptCollection& operator=(const JobStartPreemptCollection&) = delete;

    // Guards the collection; traced as "JobStartPreemptCollection".
    Semaphore lock;

    // The process's collection, null until created.
    static JobStartPreemptCollection* me;
    // The collection, created empty on first use.
    static JobStartPreemptCollection* theInstance();

    // Whether the lock is held for write now; a change made without it is
    // logged as an internal error (the change still goes ahead).
    bool writeHeld(const char* fn) const;
    // Whether a lock is held for write now (by any thread).
    static bool heldForWrite(const Semaphore& sem);

    // ---- lookups ----
    StartingList::iterator findStartingStep(cmStep* s);
    PreemptPendingSet::iterator findPreemptPendingStep(cmStep* s);
    PreemptPendingSet::iterator getPreemptPendingCMStepContainer(cmStep* s);
    // Appends the container; the cycle's availability space, when built,
    // gets its holder (not for a step being removed).
    StartingList::iterator insertStartingCMStepContainer(StartingCMStepContainer* c);
    // The holder of a waiting start in the availability space: from V0's
    // time to the step's expected end from then, TERMINATE.
    static ResourceUpdatingStartingCMStepContainer* availabilityContainer(StartingCMStepContainer* c);
    // Frees the container, its holder leaving the availability space.
    void removeStartingCMStep(StartingCMStepContainer* c, StartingList::iterator at);
    void removeStartingCMStep(StartingCMStepContainer* c);
    std::vector<PreemptPendingCMStepContainer*>::iterator findToBePreemptedStep(cmStep* s);
    void addToBePreemptedStep(PreemptPendingCMStepContainer* c);
    void removeToBePreemptedStep(PreemptPendingCMStepContainer* c);
    // Fills the step's preemption wait list with the identifiers of the
    // steps it waits for when it is a start waiting in the collection, else
    // empties it; marks the list built either way. The list's size. The
    // caller holds the collection's lock (read) and the step's write lock.
    int buildPreemptWaitList(cmStep* s);

    // ---- registering starts ----
    // A start with no victims is dispatched at once, unless a later step
    // of the cycle may preempt it or it waits for machine-line partitions
    // in its way; one with victims, or one so marked, is
    // registered (the caller holds the lock for write) and its victims
    // are ordered to go.
    void addStartingCMStep(cmStep* s, std::vector<cmStep*>& direct, std::vector<cmStep*>& indirect);
    void addStartingCMStep(cmStep* s);
    void preemptStartingCMStep(StartingCMStepContainer* c);

    // ---- dispatch ----
    void dispatchStartableCMStep(StartingList::iterator at);
    // Dispatches the step, or every member of its coscheduled set in the
    // job's order, all with one dispatch time. A set whose member's
    // resources are gone, or whose members' shares no longer fit together
    // on the machines they share, starts no member: each leaves its wait,
    // a start's plan is removed. A suspended set is resumed whole too: when
    // the resume of one member would be refused (it is not on the
    // system-preempted index, or its adapters cannot serve it again, the
    // windows of members on one machine counted together), no member gets
    // a resume order and each stays Preempted, charged nothing.
    void dispatchStartCMStepTransaction(cmStep* s);
    // Starts the step on the machines planned for it when they still have
    // room (then charged and the start order sent, dispatched at
    // dispatchTime, 0 now); otherwise the plan is removed and the step
    // stays Idle. A Preempted step is resumed on the machines it holds
    // when they still have room for it (StartCommand's reassign_step, then
    // JobResume); otherwise it stays Preempted. 1 when the order went out.
    // A member of a coscheduled set comes checked with the others
    // (checked): it is not checked again alone.
    int dispatchStartSingleCMStepTransaction(cmStep* s, long dispatchTime = 0, bool checked = false);
    // The step leaves its wait for the start (under the lock held for
    // write when it waited).
    void clearWaitingToStart(cmStep* s, const char* fn);
    // Whether the machines planned for the step (held by a Preempted one)
    // still have room for it.
    // A scale-across step on the main cluster of its set: it runs on the
    // local clusters, and this cluster's machine is only its main node,
    // which is neither checked nor loaded at the start.
    static bool scaleAcrossOnMain(cmStep* s);
    bool resourcesStillAvailable(cmStep* s);
    // A start whose resources are gone is logged, and its plan removed (a
    // Preempted step keeps what it holds).
    static void warnResourcesGone(cmStep* s);
    void removeStartPlan(cmStep* s);
    // The start of a step of the machine line on its partition: the
    // scheduler's partitions in its way deleted, a new partition defined,
    // given its users and booted (an existing one of ours given the owner
    // alone), then copied onto the step. False when the step went back to
    // the idle queue (its plan removed, the reason among its messages).
    // The start of the API road and of hold-and-defer (cm::start_step)
    // prepares its step here too.
    bool prepareStartPartition(cmStep* s, const char* fn);
    // A step whose order goes out holds its machines in the cycle's
    // availability space, when built, from now to its expected end.
    static void holdInAvailabilitySpace(cmStep* s);

    // ---- events and per-cycle passes ----
    // The caller holds the collection's lock for write. The start handler
    // runs with the step unlocked (the preemption it orders locks it); the
    // preempt handler and the first terminate phase run with the step
    // write-locked by the caller, which every lock they take leaves out;
    // the second terminate phase runs after the caller has filed the
    // ended step again and let go of it.
    void startSuccessEventHandler(cmStep* s);
    void preemptSuccessEventHandler(cmStep* s);
    StartingList::iterator terminateSuccessEventHandler(cmStep* s);
    void postTerminateSuccessEventHandler(cmStep* s, StartingList::iterator at);
    void removePreemptSuccessCMSteps();
    void startStartableCMSteps();
    void removeStuckStartingCMSteps();
    // `held`: the step the caller holds locked already (null: none), left
    // out of the locks the extra's give-back takes.
    void pullOutStartableCMStep(StartingCMStepContainer* c, cmStep* held);
    void startStartableCMStep(StartingList::iterator at, cmStep* held);
    void removeStuckStartingCMStep(StartingList::iterator at);

    void print();

    StartingList startingList;
    PreemptPendingSet preemptPendingSet;
    std::vector<PreemptPendingCMStepContainer*> toBePreempted;

    void registerScheduler(Scheduler* s) { scheduler = s; }
    Scheduler* registeredScheduler() const { return scheduler; }

private:
    // The waiters of a victim that has gone, freed with it.
    void releaseWaiters(PreemptPendingSet::iterator v, cmStep* held);
    // An ended step's persistent top dog leaves the negotiator's list (an
    // Idle step loses its plan); the step no longer links to it.
    void dropPersistentTopDog(cmStep* s);
    // An ended scale-across step's list of run clusters is emptied.
    void forgetRunClusters(cmStep* s);
    Hard* backfill() const;
    // The booted partitions in a machine-line step's way are freed (their
    // reuse weight spread first); every one the manager knows is named in
    // the step's messages after "Step waiting on following partitions to
    // become FREE:".
    void freeInterferingPartitions(cmStep* s, cmQxPartitionManager* pm);
    // An ended step of the machine line (the line supported, its model and
    // partition manager made): its interfering partitions and, unless it
    // is kept booted for reuse, its own partition (freed) join the
    // terminating-and-available list; a victim's freed partition is waited
    // for by the steps that took it. Whether it ran.
    bool releaseEndedPartitions(cmStep* s, PreemptPendingSet::iterator v);

    Scheduler* scheduler;
};

#endif
