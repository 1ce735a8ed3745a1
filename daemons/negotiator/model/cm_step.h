// The negotiator's step, job and reject records.
//
// cmStep adds to the shared Step what the negotiator keeps of a step: its
// user, group and class records, its reject list, the times its timed
// queues key on, its priority keys (q_sysprio, priority date, arrival
// sequence), the negotiator's flag word and the "counts charged" mark with
// the charge and release of its tasks on the machines of its nodes. Steps
// and jobs (cm/cm_job.h) are made by the factories the daemon
// object installs.
#ifndef VORAX_DAEMONS_NEGOTIATOR_MODEL_CM_STEP_H
#define VORAX_DAEMONS_NEGOTIATOR_MODEL_CM_STEP_H

#include <atomic>
#include <map>
#include <memory>
#include <vector>

#include "model/cm_context.h"
#include "model/cm_job.h"
#include "model/machine_tasks.h"
#include "foundation/containers/shared_text.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/btree.h"
#include "foundation/objects/context.h"
#include "records/job/job.h"
#include "foundation/containers/kw_string.h"
#include "foundation/containers/rare_vector.h"
#include "foundation/concurrency/semaphore.h"
#include "records/job/step.h"
#include "foundation/containers/ui_list.h"
#include "foundation/wire/vector.h"

class UserRec;
class GroupRec;
class ClassRec;
class AuxClassRec;
class cmMachine;
class cmReservation;
class RejectedStepMach;
class BitVector;
class KwMachine;
class Node;
class OutboundTransAction;
class ScaleAcrossStepData;
class KwMCluster;
template <class Object>
class ContextList;

// Step flag word: why a step is not queued, and its dependency.
enum {
    STEP_MAXQUEUED_USER = Step::MAXQUEUED_USER,
    STEP_MAXQUEUED_GROUP = Step::MAXQUEUED_GROUP,
    STEP_MAXQUEUED_CLASS = Step::MAXQUEUED_CLASS,
    STEP_NOT_QUEUED_REASONS = STEP_MAXQUEUED_USER | STEP_MAXQUEUED_GROUP | STEP_MAXQUEUED_CLASS,
    STEP_DEPENDENCY = Step::DEPENDENCY_UNRESOLVED
};

// Step-variables flags that job keys read.
enum {
    STEPVARS_SCALE_ACROSS = 0x200,        // scheduled across clusters
    STEPVARS_SCALE_ACROSS_MAPPED = 0x2000 // maps of a scale-across job applied here
};

class cmStep : public Step {
public:
    // Negotiator step flags (cmFlags).
    // COUNTED_IN_JOB: the step counts as active in its job (set at set-up,
    // cleared when the step completes or terminates).
    // SCHEDD_IDLE: the job queue daemon's full list of its steps gave the
    // step as Idle while the negotiator holds it starting or running (the
    // disagreement is only logged); if its execution daemon then shows it
    // does not hold the step either, the step goes back to Idle.
    enum { VERIFY_STEP = 0x1, RESTAMP_STEP = 0x2, QUEUED_STEP = 0x8, COUNTED_IN_JOB = 0x10, SCHEDD_IDLE = 0x20,
           DEPENDENT_COUNTED = 0x40 };

    cmStep();
    explicit cmStep(const char* id);
    cmStep(const cmStep&) = delete;
    cmStep& operator=(const cmStep&) = delete;
    ~cmStep() override;

    const char* type_name() const override { return "cmStep"; }

    // Flags of the step variables (0 without them).
    int stepVarsFlags() const;

    // Lowers the step's oldest protocol version to the lowest last known
    // version among the machines of its list (each read under that
    // machine's protocol lock), with a line for each lowering. The job
    // queue daemon chooses by it between one order per machine and one
    // order down the step's tree.
    void updateOldestKWVersion();

    // Job keys.
    int createJobKey();
    void returnJobKey();
    void recordJobKey();
    // Gives back the key held, stores the dispatch time and, when it is
    // not 0, takes a fresh key.
    void dispatched(long when);
    // Low word the job key, high word the job's submission time ORed with the sign
    // extension of the key.
    void createAcctKey();
    int dependencyCanBeEvaluated() { return dependencyDecidable; }
    // The set-up of a received step, once (cm::setup_step): its queue
    // date, user, group, class and class records, priorities and system
    // priority, the backfill arrival mark, machine array, place among the
    // active steps of its job, arrival sequence, settled state and
    // task-geometry node order.
    void initialize();
    // Copies the user, group and class priorities of the configuration into
    // the step; done once, when the step is set up.
    void build_step_context();
    // SYSPRIO of the step, returned and not stored: a step whose priority
    // the administrator fixed keeps its q_sysprio and nothing is evaluated;
    // an expression that cannot be evaluated gives 0 and a log line.
    int calculate_sysprio();
    // The six share inputs of SYSPRIO, kept out of the step (the priority
    // is evaluated under the step's read lock).
    struct FairShareValues {
        int UserTotalShares = 0;
        int UserUsedShares = 0;
        int UserUsedQxShares = 0;
        int GroupTotalShares = 0;
        int GroupUsedShares = 0;
        int GroupUsedQxShares = 0;
    };
    // All six zeroed, then with fair share on (and a machine time per
    // share) the user's and the group's shares, logged.
    void get_fair_share_values(FairShareValues& v) const;
    // Gives back what increment_count charged, once: the mark is cleared
    // first, so a second call finds nothing to do. The caller then removes
    // the machine usages (removeMachines).
    void decrement_count();
    // Removes every machine usage from every node of the step.
    void removeMachines();
    // Returns the step to its idle form (the library's restore, which may
    // rebuild the nodes). When the node layout changed the bit vectors of
    // the old nodes go (only the first when the step now has a task
    // geometry) and the map is rebuilt from scratch at its next use.
    void transformStep();
    // The step's write and read lock with their trace lines.
    void writeLock(const char* fn);
    // The write lock a coscheduled step is taken again with once its
    // members are unbooked.
    void writeToDemoteLock(const char* fn);
    void readLock(const char* fn);
    void unlock(const char* fn);
    // A read share that may later become the write lock (promoteLock),
    // and the write lock turned back into that share (demoteLock).
    void promotableReadLock(const char* fn);
    void promoteLock(const char* fn);
    void demoteLock(const char* fn);

    UserRec* user_rec;
    GroupRec* group_rec;
    ClassRec* class_rec;
    AuxClassRec* uclass_rec;       // class-user record
    AuxClassRec* gclass_rec;       // class-group record
    // The machines that rejected the step (each entry also on the reject
    // queue), made with the first rejection and given back when the last
    // one expires: most steps are never rejected.
    std::unique_ptr<UiList<RejectedStepMach>> rejectList;
    // The list, made now when the step has none.
    UiList<RejectedStepMach>& rejections();
    // The rejection after cur (null at the end, and at once without a list).
    RejectedStepMach* nextRejection(UiList<RejectedStepMach>::cursor_t& cur)
    {
        return rejectList ? rejectList->next(cur) : nullptr;
    }
    // Drops the link before cur (UiList::delete_next); the list goes once
    // it is empty, which ends a walk by nextRejection.
    void dropRejection(UiList<RejectedStepMach>::cursor_t& cur);
    double step_stamp;
    int deferred_until;
    // Seconds and microseconds.
    struct SecUsec {
        int sec = 0;
        int usec = 0;
    };
    SecUsec assigned_stamp;        // when the step leaves the assigned queue
    int expected_end_time;
    int soft_limit_end_time;
    int soft_limit_reached;        // cleared at every start
    long admit_date;
    int fastPath;
    long last_dispatch_time;
    int dependencyDecidable;
    int realResourcesCharged;      // the scheduler charged the step's resources
    class TopDog* topDog = nullptr; // the step's current top dog, not owned
    int topDogMark = 0;             // a top dog of the last cycle's plan
    long topDogStartTime = 0;       // its planned start then
    class SchedWindow* schedWindow = nullptr; // the data-staging window planned for it, not owned
    int topDogFudge = 0;        // seconds of slack of a persistent top dog, in the expected run
    // The preemptor's name is the shared step's own preemptingStep, so
    // that the job query, the job queue daemon and a restarted negotiator
    // all see the one value: empty when a user preempted the step.
    int cmFlags;                   // negotiator step flags
    unsigned int step_sequence;    // arrival sequence, from GlobalStepCnt
    static unsigned int GlobalStepCnt;
    long long receivedCompletionCode;   // JobCompleted's code until do_work takes it
    RareText rejectingMachine;     // JobRejected's machine until do_work takes it
    int holdAndVacate;             // JobVacated's hold mark
    int restoreMark;               // set by a vacate: the step returns to its idle form
    int onIdlePath;                // filed on the daemon's idle steps
    int onRunningPath;             // filed on the daemon's running steps
    int queued_state;              // the state of its last filing (-1 before the first)
    cmMachine* filedMachine;       // whose pending or running queue holds the step
    // The machine of the job's job queue daemon as last looked up by
    // cm::scheddMachine; served again while its name is the job's host.
    std::atomic<cmMachine*> schedd_machine{nullptr};
    // Counts the step's tasks on every machine its nodes use (the node's
    // initiators times its instances there) in the run-class records and
    // the machines' running tasks, and sets the "counts charged" mark.
    // Machine locks are taken one at a time, after the step's. A recount
    // (a step that arrives running) says so in the log, machine by machine.
    void increment_count(int recount = 0);
    // The adapter usages the step's nodes hold on the machine charged to
    // its adapters' real amounts (each once; a usage decoded with the step
    // goes to the machine's adapter of its name), or given back. The
    // caller holds the machine's lock.
    void chargeAdapters(cmMachine& m);
    void releaseAdapters(cmMachine& m);
    // The adapter usages a suspension gave back (adaptersReleased) charged
    // again on every machine, each with the window it had (the suspended
    // tasks still use it); clears adaptersReleased. 0; -1 when an adapter
    // refuses a usage (its window is held by another step or gone), with
    // the usages taken back before it released again. Machine locks are
    // taken one at a time, after the step's.
    int restoreAdapters();
    // Class of the step (its step variables' class, else "No_Class").
    const char* className() const;
    // Each machine of each node, in node order and the node's machine
    // order (a machine carrying several nodes once per node), with the
    // node's tasks per instance times its instances there.
    void machineTasks(Vector<cmMachine*>& machines, Vector<int>& tasks);
    // The step's first machine: the first machine of the first of its
    // nodes that has one (nullptr when none has); the machine whose
    // execution daemon takes the orders on the whole step.
    cmMachine* firstMachine();
    // Whether one of the step's nodes uses the machine (the same record,
    // not the same name); false for none.
    bool usesMachine(const cmMachine* m);
    // Whether it uses one of the index's machines (walked with the index's
    // own path; the caller holds what the index needs).
    bool usesMachine(BTreeManager<cmMachine, cmMachine>& machines);
    // Whether it uses one of the named machines; a name no machine bears
    // is logged and skipped.
    bool usesMachine(Vector<string>& names);
    // Whether the step goes out with its job on the current stream: the
    // transaction the thread runs decides (a job query sends only the
    // steps it selected); 1 outside a transaction.
    int enableRoute() override;

    // Guards queue_info ("waitingqueue").
    Semaphore waitingQueueLock;
    int preemptWaitListCurrent;    // preemptWaitList is up to date
    int waitingToStart;            // waits in the job-start collection
    // Idle or Preempted, and not waiting in the job-start collection.
    bool isSchedulable() const
    {
        const int st = state();
        return (st == Step::IDLE || st == Step::PREEMPTED) && waitingToStart == 0;
    }
    // A later step of this cycle's order carries a preempt rule that names
    // this step's class (or "avaduzozes"); set by each cycle's inventory.
    int preemptable_by_later_step = 0;
    // Whether the step may be suspended: every step is built so, and
    // nothing in the negotiator marks one otherwise.
    bool suspendable = true;
    // The members of the step's coscheduled set in the job's order (its
    // job's coscheduled steps that have not ended); the step alone when it
    // is not coscheduled.
    std::vector<cmStep*> coscheduledSet();
    // Whether the other step runs (or is booked) on one of this step's
    // machines: the other's marks cleared, this step's set, the other's
    // looked at, this step's cleared again. No lock is taken; the marks
    // mean something only within the one call.
    bool sharesMachinesWithStep(cmStep* other);
    // Preempt rules (cm_step_preempt.cpp). A coscheduled step answers for
    // its whole group (the job's coscheduled steps that have not ended).
    // May this step preempt anything: its class keeps a PREEMPT_CLASS rule
    // (for a coscheduled step every member's class does).
    bool canPreempt();
    // May this step be preempted: its preemptable flag (every member's).
    bool isStepPreemptable();
    // The rule of this step's class over the one victim step, coscheduling
    // left aside: the first term naming the victim's class or
    // "avaduzozes" gives kind (0 ALL, 1 ENOUGH) and method (0-4). 0 when
    // none matches; a class never preempts its own steps.
    int getPreemptRuleForSingleStep(cmStep* victim, int& kind, int& method);
    // The rule between the two groups: every preemptor member needs a rule
    // for every victim member; the kind is ALL when any term says ALL, the
    // method the most severe of the terms found. 0 when one is missing.
    int getPreemptRuleForStep(cmStep* victim, int& kind, int& method);
    int getPreemptRuleForStep(cmStep* victim, int& kind);
    int canPreemptStep(cmStep* victim);
    // How severe a rule method is (0 suspend the mildest, 2 remove the
    // most severe): 0, 3, 4, 2, 1 for methods 0-4; -1 for another value.
    static int preemptMethodSeverity(int method);
    // Orders the suspension: the step's job queue daemon gets PreemptJob
    // (95) with preemptingStep (set by the caller; empty for a user's
    // preemption); a cycle is requested, the preemption counted, and the
    // step's MPL index becomes -1. Under the backfill scheduler the
    // resources go when the job queue daemon reports the step Preempted;
    // under any other they go here (preempt_used_resources).
    void preempt();
    // preempt(), then the step is filed again as Preempt Pending (on the
    // user or system preempted index by preemptingStep). The caller
    // holds the step's write lock.
    void preempt_nohold();
    void preempt_hold() { preempt_nohold(); }
    // A user's preemption lifted: the step leaves the user-preempted index
    // for the system-preempted one, whose steps the scheduler resumes
    // ("user-initiated-unpreempted"), and a cycle is requested; a step not
    // on the user-preempted index is logged and left as it is. The caller
    // holds Update Queues and the step's write lock.
    void preempt_unhold();
    // Gives back on each of its machines what the suspended step no longer
    // uses (its initiators, steps and tasks counts, its exclusive use, its
    // CPUs), the cluster's preemptable resources it holds, and, when preemption gives adapters back (isAdptPmpt), its
    // adapter usages and their windows (adaptersReleased); the step leaves
    // its machines' step indexes; sets resourcesReleased (cleared by the
    // resume and by decrement_count); once.
    void preempt_used_resources();
    // Takes again what preempt_used_resources gave back and clears
    // resourcesReleased: the adapter usages first, each with its own
    // window; when one is refused, or a cluster's preemptable resource it
    // gave back has no longer that much free, nothing is taken again and
    // the answer is -1 (the step keeps resourcesReleased). 0, also when
    // nothing was released.
    int resume_used_resources();
    // Whether each cluster's preemptable resource the suspension gave back
    // has as much free again as the step gave back (one no longer
    // configured asks nothing); the first short one is logged.
    bool releasedResourcesFree();
    // Orders the resumption: JobResume (96) to the step's job queue daemon;
    // the MPL index is 0 again.
    void resume();
    // The suspended step's counts went back (preempt_used_resources).
    int resourcesReleased = 0;
    // Its adapter usages went back with them (PREEMPTION_SUPPORT 2).
    int adaptersReleased = 0;
    // The cluster's preemptable resources the suspension gave back, by
    // name and amount, taken again at the resume.
    struct ReleasedResource {
        string name;
        unsigned long long amount;
    };
    RareVector<ReleasedResource> releasedResources;

    // ---- the CPUs of its resource set (cm_step_affinity.cpp) ----
    // The CPU usages its nodes hold are taken in the real layer of each of
    // its machines' CPU, MCM and core managers, or given back there; each
    // distinct machine locked once, one at a time, after the step's lock.
    // cpusCharged makes every take given back once. A machine whose
    // execution daemon has not reported yet keeps the step (referenced,
    // once) on its unaccounted_recovery_steps_list instead, for its first
    // report to charge; a give-back then lets the step go from the list
    // instead of taking CPUs back. suspending: the give-back of a
    // preemption, whose log line reads "to" the list.
    void takeCpus(const char* fn);
    void giveBackCpus(const char* fn, bool suspending = false);
    int cpusCharged = 0;

    // ---- the preemption record and its logs (cm_step_preempt_history.cpp) ----
    // The latest preempt or resume event, filled by recordPreemptionEvent
    // under the step's write lock just before its line: who caused it
    // (the preempting step's id, a reservation's id, "user", or "N/A" when
    // the scheduler itself resumes the step), when, the time that belongs
    // with the preemptor (its expected end; negative: none), the event
    // (0 preempt, 1 resume) and what the step was then (0 running,
    // 1 preempted, 2 starting, 3 top dog).
    struct PreemptionRecord {
        RareText preemptor;
        int preempt_time = -1;
        int preemptor_end_time = -1;
        int preempt_event = 1;
        int preempt_condition = 0;
    };
    // Made with the first event: most steps are never preempted.
    std::unique_ptr<PreemptionRecord> preemptionRecord;
    // The record as it reads: the initial values before the first event.
    const PreemptionRecord& lastPreemption() const;
    // Appends the record's line to the step's preemption history
    // (Event#Time#Preemptor#Preemptor End#ST#, times as local
    // "%m/%d %02H:%02M:%02S" or "N/A"); a resume line replaces a resume line
    // that ends the history. 0.
    int generatePreemptionLog();
    // Fills the record and appends its line: the common form of the
    // callers.
    int recordPreemptionEvent(const char* by, int when, int byEnd, int event, int condition);
    // The "PMPT LOG:" listing (D_NEGOTIATE) of what preempting the step
    // gives back: per record (job queue daemon machine, user, group,
    // class-user, class) its step and tasks, the consumable resources of
    // one task times the step's tasks, and per machine of the step its
    // tasks and the used counts of each of the machine's adapters (none
    // unless preemption gives the adapters back, PREEMPTION_SUPPORT 2). The
    // caller holds the step's write lock.
    void log_preempted_resources();
    // How often the step was preempted (the victim ordering prefers the
    // steps preempted less often).
    int preempts = 0;
    // Set on every member of a coscheduled set but the one a pass meets
    // first (its primary); cleared at the start of each pass.
    int coscheduleNonPrimary = 0;

    // The map of usable machines (built by Scheduler::do_create_vector_map):
    // one bit vector per node (one for a task-geometry step), the machine
    // count and time of the last build, and per machine number the most
    // tasks the machine can take (positive), 0, or a reason code.
    RareVector<BitVector*> step_vector;
    int map_length;
    int map_time;
    int recreate_step_vector;
    MachineTasks max_machine_tasks;
    RareVector<int> node_qualified;
    int max_cluster_tasks;
    int bounded_cluster_tasks;
    int max_cluster_tasks_virtual;   // task limit of the placement under way
    int machine_usable;
    // The map's reasons, shared with the steps whose map gave the same
    // (most steps of one shape): the text is built privately and shared
    // once the map is made.
    SharedText static_reasons;
    // Hard wall-clock limit in seconds, -1 when none.
    long long hardWallClockLimit() const;

    // ---- expected end, for planning ----
    // Seconds the step is expected to hold its resources from its start:
    // its hard limit (for a preempted step what it had left of it) plus 5;
    // 2147483647 for a step without a limit. Computed in 64 bits.
    int expectedWallClockRemaining() const;
    // t plus the expected run, 2147483647 at most.
    long expectedEndTime(long t) const;
    // Started at the first planning space of the current range, whether
    // the step overlaps [t1, t2), and whether it ends by t.
    bool overlapsTimeRegion(long t1, long t2) const;
    bool willEndBy(long t) const;

    // ---- top-dog data: what the end of the last cycle recorded ----
    // Top-dog mark 1, the top dog's planned start; the link names the top
    // dog only while it is persistent. The caller holds the step's write
    // lock.
    void setTopDogData(class TopDog* td);
    // Mark 0, no link, start 0; under the step's write lock.
    void clearTopDogData();
    // Under D_NEGOTIATE, how the step's top-dog status changed since the
    // last cycle's record ("TD: Step %s is a new top dog. ...", or it
    // remains one with no change, an increase or a decrease of its start).
    // The caller holds the step's read lock.
    void printTopDogData(class TopDog* td);
    // Move the hard (soft) wall-clock end time by d seconds, 2147483647 at
    // most.
    void adj_expected_end_time(int d);
    void adj_soft_limit_end_time(int d);
    // Whether the step, keeping the machines of its nodes until its
    // expected end plus add_time seconds (2147483647 at most), would run
    // into the reservation: one in WAITING, SETUP or ACTIVE whose set-up
    // (for a recurring one, an occurrence's set-up) comes no later than
    // that end and that shares a machine with it. The reservation or the
    // occurrences the step is bound to never count. Takes no lock.
    bool overlapWith(cmReservation* res, int add_time);
    // The same for a running-like step over its machine list and every
    // registered reservation, under the registry's read lock; a set-up at
    // the step's end is not reached here. False for a step that does not
    // run.
    bool overlapWithReservation(int add_time);
    // The reservation the step is bound to (for an occurrence id, the
    // recurring reservation), referenced, or null; the requested id is not
    // consulted.
    cmReservation* getReservation();
    // The same, but for a recurring reservation its live occurrence
    // (referenced instead); one without it is fatal.
    cmReservation* getCurrentReservation();

    // ---- the parallel machine line (cm_step_machine_line.cpp) ----
    // The partition the step runs on or is placed on, with one reference:
    // the setter gives the previous one's back and takes one on the new.
    void qxPartition(class cmQxPartition* p);
    class cmQxPartition* qxPartition() const { return qx_partition; }
    // Whether the step's qx_requirements hold for the base partition (true
    // without them); the text alone is scanned, the base partition answers
    // Memory with its c-node memory in MB.
    bool qxRequirementsSatisfied(class cmQxBP* bp);
    // Every partition of qxInterferingPartitions that the negotiator's
    // partition manager indexes is free (an empty list: true). Takes
    // "qx_part_manager.lock" for read.
    bool interferingPartitionsAreFree();
    class cmQxPartition* qx_partition = nullptr;
    int qxPartitionSizeKey = 0;      // size value of its scheduling and preemption order
    unsigned char qx_resources_held = 0;   // a partition size is charged to the step
    unsigned char qxPartitionAssigned = 0; // the step holds a partition assignment
    RareVector<string> qxInterferingPartitions;   // to be free before the step starts

    // ---- the backfill cycle's marks ----
    enum { JUST_ARRIVED = 0x4 };
    // JUST_ARRIVED is set by the set-up of an arriving step under the
    // backfill scheduler and cleared for every waiting step by each
    // cycle's inventory: a step that arrives while a cycle runs waits for
    // the next one unless the fastpath interrupt takes it.
    int queue_flags = 0;
    int queue_position = 0;       // the dispatcher's visiting order
    int considered_at = 0;        // when the dispatcher last considered it

    // ---- machine array and task-geometry node order ----
    // Whether an array of one slot for every machine the step's nodes may
    // use at most (the sum of the nodes' maximum instances) can be made:
    // it is made and given back, and the array is left empty (each charge
    // of a machine grows it). A failed allocation is logged and marks the
    // step (machineArrayMissing).
    void sizeMachineArray();
    // The node indices by decreasing initiator count, equal counts in node
    // order (tg_node_order); logged.
    void order_task_geometry_nodes();
    // Books what the node's tasks there ask of the machine's consumable
    // resources, under the step's id (the caller holds the machine lock).
    void consumeResources(KwMachine& m, Node& n, int tasks);
    // Books what the node's tasks ask of the cluster's floating resources,
    // under the step's id; decrement_count gives it back.
    void consumeFloatingResources(Node& n, int tasks);
    RareVector<cmMachine*> run_mach;
    int run_mach_count;            // slots the last recount filled
    int machineArrayMissing;       // its allocation failed: admission refuses the step
    RareVector<int> tg_node_order;

    // ---- the checkpoint product's network identity (cm_step_replikon.cpp) ----
    // For a parallel step checkpointed through the checkpoint product
    // (step-variables flag REPLIKON, checkpoint other than CHECKPOINT_NO),
    // at its start: the partition manager's host (an interactive job's
    // submitting host, else the first machine of the first node), that
    // host's primary adapter address and netmask and the physical network
    // they lie in (pmdPhysnet and physicalNetwork), and each machine
    // usage's primary adapter address and netmask. 0 when done or not
    // needed; -1 when a machine or its primary adapter is missing, with
    // what was written so far kept. The caller holds the step's write
    // lock; each machine's lock is taken (shared) while its adapters are
    // read.
    int replikonAddVimbrePmdAdapterInfo();

    // ---- outbound orders queued for the step, and its termination ----
    // A queue took the order (one reference while listed) / gave it up.
    void enqueued(OutboundTransAction* t);
    void dequeued(OutboundTransAction* t);
    // Every order still listed is purged (its queue drops it unsent) and
    // its reference given back.
    void purgeTransActions();
    int activeTransactionCount();
    // Removes (mode 0) or vacates (1; 2 with a user hold, 3 with a system
    // hold) the step: it moves to Remove or Vacate Pending in the queues and
    // the termination order goes to its job queue daemon. The caller holds
    // the step's write lock and Update Queues.
    void terminate(string& requester, int mode);
    // Appends a readable picture of every node of the step (its instance,
    // task, machine and requirement counts and its machine usages), every
    // line led by indent. Returns out.
    string& format(string& out, const string& indent);
    RareVector<OutboundTransAction*> activeTransactions;
    Semaphore activeTransactionsLock;   // innermost: no lock is taken under it

    // ---- scale-across scheduling (scaleacross/cm_step_scale_across.cpp) ----
    // The step's exchanges with the other clusters; it must have them (a
    // scale-across step after initializeScaleAcrossStepData).
    ScaleAcrossStepData& getScaleAcross();
    // Makes the data of a step whose variables mark it scale-across, when
    // it has none yet.
    void initializeScaleAcrossStepData();
    // Frees the data (the destructor's part).
    void deleteScaleAcrossStepData();
    // On the scale-across main cluster, the part of decrement_count for a
    // scale-across step: its user, group, class-user and class task counts
    // give back its tasks on every cluster (_total_tasks; none goes below
    // 0) and its class's initiators are that many more, so that the next
    // cycle's inventory has them. Elsewhere, or for another step, nothing.
    void giveBackScaleAcrossTasks();
    // Main cluster: appends to out (one reference each) every cluster that
    // answered this cycle's synchronisation and holds the step, in the
    // order of the synchronisation table; out is not emptied first.
    void getScaleAcrossActiveSynchronizedClusters(ContextList<KwMCluster>& out);
    // Guards _scale_across_step_data; taken after the step's own lock.
    Semaphore _scale_across_lock;
    ScaleAcrossStepData* _scale_across_step_data;   // owned, null until made

    // ---- distribution of a scale-across job (scaleacross/cm_step_scale_across_distribution.cpp) ----
    // The step's items of the job queue daemon beyond the shared step's:
    // the clusters that hold the job (40120) into _step_clusters, the
    // totals over all clusters (40123, 40124) into the scale-across data
    // (made when missing).
    int decode(KW_Specification spec, KwStream& s) override;
    // The shared step's items, then, in a job query's answer on the
    // scale-across main cluster, the clusters the step has arrived at
    // (40120, in the order of the distribution table), which also become
    // _step_clusters; nothing more when none has. 0 when a write failed.
    int encode(KwStream& s) override;
    // Sleeps until no cluster of the distribution table is SENT or the
    // step's timer fires (then every SENT one times out), then cancels the
    // timer and leaves the table's event clean for the next wait. Called
    // without any lock of the step.
    void waitForDistribute();
    // Rebuilds the distribution table from other's cluster list (other may
    // be this step): an empty list resets every entry to NOT_SENT and,
    // unless the step is held or being moved, distributes the job again;
    // otherwise every listed cluster is SENT (up and contact known) or
    // TIMEOUT, and the timer is armed when one is SENT. The caller holds
    // the step's write lock.
    void reconcileStepClusters(cmStep* other);
    // The clusters the job queue daemon lists as holding the job, as
    // received (owned, null when none came).
    ContextList<KwMCluster>* _step_clusters = nullptr;
    // Why the distribution of a scale-across job passed clusters over, one
    // line per cluster: the start of the step's query message in a cycle.
    // Guarded by _scale_across_lock.
    RareText _distribution_report;
};

// A machine's rejection of a step; holds a reference on the step.
class RejectedStepMach : public cmContext {
public:
    RejectedStepMach(cmStep* s, cmMachine* m);
    ~RejectedStepMach() override;
    const char* type_name() const override { return "RejectedStepMach"; }
    cmStep* step;
    cmMachine* machine;
    int stampSec;
    int stampUsec;
};
// Orders of the step records: three-way, over two element pointers.
int step_id_compare(void* step, void* key);
int step_compare(void* a, void* b);
int step_prio_compare(void* a, void* b);
// Ordered step first, then higher prio, higher sysprio, the earlier job
// queued time, the identifier (the user-class queues).
int step_uprio_compare(void* a, void* b);
int job_compare(void* a, void* b);
int job_id_compare(void* job, void* key);
int job_date_compare(void* a, void* b);
// The reject queue: the earlier expiry, then the step (step_compare), then
// the machine names, strcmpx's own value.
int step_rejected_date_compare(void* a, void* b);
int step_assigned_date_compare(void* a, void* b);
int step_date_compare(void* a, void* b);
int step_wallclock_hard_date_compare(void* a, void* b);
int step_wallclock_soft_date_compare(void* a, void* b);
// Preempted steps: those a user preempted before those the system
// preempted, each kind by step priority.
int step_preempted_prio_compare(void* a, void* b);

// A step index's printing of one step (a scan without callback).
template <>
struct BTreePrint<cmStep> {
    static void print(cmStep* s) { dprintfx(D_ALWAYS, 0, "\t\t\tFound step %s\n", s->id().chars()); }
};

#endif
