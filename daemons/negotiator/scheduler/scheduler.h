// The scheduler object of the negotiator: the policy that the negotiation
// cycle asks to dispatch. The API scheduler (kind 2) dispatches nothing:
// an outside program makes the decisions. The backfill scheduler (Hard,
// kind 1) places each waiting step, in dispatch order, node by node on
// the machines of the server path (MACHPRIO order) that offer free
// initiators of the step's class, charges the machines and starts the
// step. The hold-and-defer policy (HoldandDefer, kind 0) is not available
// in this release; its object says so once and dispatches nothing.
#ifndef VORAX_DAEMONS_NEGOTIATOR_SCHEDULER_SCHEDULER_H
#define VORAX_DAEMONS_NEGOTIATOR_SCHEDULER_SCHEDULER_H

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "records/machine/resource_amount.h"

#include "foundation/containers/kw_string.h"
#include "foundation/objects/btree.h"

class cmMachine;
class cmJob;
class cmStep;
class Node;
class Machine_Allocation;
class NodeMachineUsage;
struct StartClassRule;
class ClassRec;
class Accumulator;

class Scheduler {
public:
    enum Kind { HOLD_AND_DEFER = 0, BACKFILL = 1, API = 2 };
    // Reason codes of the map of usable machines (max_machine_tasks).
    enum {
        MAP_NO_CLASS = -1, MAP_MODE = -2, MAP_CONSUMABLES = -3, MAP_INITIATORS = -5, MAP_AFFINITY = -6,
        MAP_ADAPTER = -7, MAP_REQ_UNDETERMINED = -8, MAP_REQ_NOT_MET = -9
    };
    // Step condition bits of the quotas and task limits.
    enum {
        USER_TASKS_EXCEEDED = 0x100, GROUP_TASKS_EXCEEDED = 0x200, CLASS_TASKS_EXCEEDED = 0x400,
        UCLASS_TASKS_EXCEEDED = 0x800, TASK_LIMIT_BITS = 0xf00, UCLASS_MAXJOBS = 0x2000,
        CLASS_MAXJOBS = 0x4000000, USER_MAXJOBS = 0x8000000, GROUP_MAXJOBS = 0x10000000,
        SCHEDD_MAXJOBS = static_cast<int>(0x80000000u),
        QUOTA_BITS = UCLASS_MAXJOBS | CLASS_MAXJOBS | USER_MAXJOBS | GROUP_MAXJOBS | SCHEDD_MAXJOBS
    };
    Scheduler(int kind, int bits) : kind(kind), NumberOfBits(bits), domain_changed_time(1) {}
    virtual ~Scheduler() {}
    virtual void addMachine(int number, cmMachine& m) { (void)number; (void)m; }
    // Numbers the class domains (1, 2, ... in class order), then gives
    // each machine of the server path, in path order, a domain: the first
    // of its classes' domains already known, else the smallest of them as
    // a new one (99999999, always new, for a machine without run classes);
    // the machine's classes all take its domain. number_of_domains counts
    // the new ones.
    virtual void scheduler_init();
    virtual void do_dispatching() = 0;
    // Merges the jobs received from job queue daemons into the queues;
    // each job goes to out, or its list reference is released.
    void processNewJobs(std::vector<cmJob*>* out);
    // For each wall-clock limit the step has (hard, soft): a Pending or
    // Running step is filed in that queue by its end time, an Idle,
    // Completed or Removed one taken out of it; other states change
    // nothing.
    virtual void manage_wallclockqueue(cmStep* s);
    const char* kindName() const;
    // Whether the machine may be used for the step at all: the sharing of
    // its nodes, its START expression, START_CLASS (backfill), memory
    // against the image size, disk, an earlier rejection, then the adapters.
    // 0 usable, -1 not, 1 only an "sn_single" adapter requirement failed.
    // Each refusal adds its text to reasons once. The caller holds the
    // machine lock.
    int check_machine(cmStep* s, cmMachine* m, bool reusable, string& reasons);
    // VM_IMAGE_ALGORITHM: "free_paging_space_plus_free_real_memory" counts
    // free real memory and large pages with the swap space in the memory
    // test; anything else compares the swap space alone.
    static std::string vmImageAlgorithm();

    // ---- the map of usable machines ----
    // Whether the step's map has to be built again: machines were added
    // since, a rebuild was asked for, or the domain changed after it.
    int map_is_stale(cmStep* s) const;
    // Builds the map of the step (of every coscheduled step of its job
    // for a coscheduled step).
    void create_vector_map(cmStep* s);
    // Builds the map of one step: per node the bit vector of the machines
    // that can take it, per machine the most tasks it can take or the
    // reason it cannot, the reasons and their summary in static_reasons.
    // Only machines that changed since the last build are evaluated again.
    void do_create_vector_map(cmStep* s);
    // One machine of the map (machine lock held shared): class, mode,
    // consumable resources, class initiators, then node by node the host
    // list, the per-machine limit, affinity and adapters.
    void evaluate_map_machine(cmStep* s, cmMachine* m, int perMachineMin);
    // REQUIREMENTS of the step's nodes on the machine, each text parsed
    // alone as one expression: 0 met (or none), -9 not met, -8 cannot be
    // evaluated.
    static int checkStepRequirements(cmStep* s, cmMachine* m);
    // The machine mode of the machine's stanza ("batch", "interactive",
    // "general"; empty when none is configured).
    static std::string machineMode(cmMachine* m);

    // ---- cluster-wide checks ----
    // Job-count quotas: 0 within all, -1 a quota is reached, the step has
    // no wall-clock limit or its job queue daemon is down.
    int check_global_quotas(cmStep* s, string& reasons);
    // Whether the cluster as a whole cannot start the step now (true: the
    // step is bypassed); maxNodes and maxTasks get the bound the global
    // resources allow.
    bool globalResource_check(cmStep* s, int& maxNodes, int& maxTasks, string& reasons);
    // The most tasks the configuration could ever give the step.
    int getMaxTasksPossibleOnCluster(cmStep* s);
    // The START_CLASS limits of a rule for a class (2147483647 none);
    // true when the rule names "avaduzozes" or the class.
    static bool getStartClassConstraints(StartClassRule* rule, const char* className, int& allLimit, int& classLimit);

    // ---- slots ----
    // How many of the node's tasks the machine can take now (slots): 0
    // usable, -2 the machine check refused it, -1 class, initiators,
    // starters or consumables, 1 adapters, else the resource-set code.
    int get_free_machine_slots(cmStep* s, Node* n, Machine_Allocation* a, int& slots, bool reusable, string& reasons);
    // Whether the machine can take one instance of the node now: 0 yes,
    // -2 the machine check refused it, -1 starters, class or consumables,
    // 1 adapters, else the resource-set code.
    int check_resources(cmStep* s, Node* n, Machine_Allocation* a, bool reusable, string& reasons);
    // Resource-set placement of a node (tasks: how many tasks fit). Only
    // nodes without a resource-set request are placed in this release:
    // they fit with 2147483647; a request is refused with a reason.
    virtual int check_rset_usage(cmStep* s, Node* n, Machine_Allocation* a, int when, int& tasks);
    // Most tasks of the node the machine's adapters allow: 2147483647 for a
    // step without adapter requirements; 0 (with a reason) for one with
    // them, whose adapter usage is not counted in this release.
    virtual int check_adapter_usage(cmStep* s, Node* n, Machine_Allocation* a, int when, int mode);

    // The limits that bound a step: maxjobs (max_steps_running) and
    // max_total_tasks of its user and class stanzas (or "default"), of its
    // group record, and of the user's substanza of its class stanza for
    // the class-user pairing; -1 none.
    struct Limits {
        int userMaxjobs = -1, userMaxTasks = -1, groupMaxjobs = -1, groupMaxTasks = -1;
        int classMaxjobs = -1, classMaxTasks = -1, uclassMaxjobs = -1, uclassMaxTasks = -1;
    };
    static Limits limitsOf(cmStep* s);
    // Steps and tasks in use (charged to machines) per user, group, class,
    // class-user ("class\nuser") and job queue daemon host: counted afresh
    // at the start of each cycle and raised by every start in it.
    struct Usage {
        int steps = 0;
        int tasks = 0;
    };
    struct UsageTable {
        std::map<std::string, Usage> user, group, cls, uclass, schedd;
        void clear() { user.clear(); group.clear(); cls.clear(); uclass.clear(); schedd.clear(); }
    };
    void countUsage();
    void addUsage(cmStep* s);

    // Whether the trace lines of the per-machine loops are wanted (tested
    // once for a whole map or placement through a TraceScope).
    bool tracing() const;
    struct TraceScope {
        explicit TraceScope(Scheduler& s);
        ~TraceScope();
        Scheduler& sched;
        int saved;
    };
    // Appends a reason to the list unless the same text is there already.
    void add_reason(string& reasons, const string& text);
    // The scheduler's own list, reasons: why the step being decided cannot
    // start. The checks name it as their reason list; its texts are kept
    // aside (one per refusing machine adds up) and written into it when it
    // is read through reason_text().
    string reasons;
    const string& reason_text();
    void clear_reasons();

    int kind;
    int NumberOfBits;            // length of the map's bit vectors
    std::atomic<int> domain_changed_time;   // a map built no later is stale
    // The machine changed in a way that can change which steps fit on it:
    // every map built until now is stale, and the machine is evaluated
    // again in each (its change_time).
    virtual void inform_changes(cmMachine* m);
    int number_of_domains = 0;   // domains found by scheduler_init
    UsageTable usage;

    // The evaluations of the map kept per step shape: what a machine's
    // evaluation reads of a step (class, job kind, the nodes' tasks, the
    // first node's consumable requirements) for a step without host list,
    // task geometry, resource-set or adapter requests. A machine that has
    // not reported or changed since its evaluation (and no domain change
    // or reconfiguration since) gives a step of the same shape the same
    // answer; "" for a step that has no shape.
    static std::string map_shape(cmStep* s);
    struct ShapeEntry {
        int at = 0;                  // when evaluated (0: none kept)
        int result = 0;              // max_machine_tasks
        unsigned long long nodes = 0;   // the nodes whose bit it set
    };
    struct ShapeResults {
        int generation = -1;
        std::vector<ShapeEntry> byMachine;
    };
    std::map<std::string, ShapeResults> shapeResults;
    enum { MAX_SHAPES = 64 };
    // Set while the dispatching cycle holds "serverpath" for write: no
    // machine leaves the path (or goes) then, so the map walks it without
    // a reference on each machine.
    bool serverpathHeld = false;

private:
    int traceOn = -1;            // -1: test the flags at each line
    std::string mapClass;        // class of the step whose map is built
    std::unordered_set<std::string> reasonIndex;   // the texts of reasons
    std::string reasonsPending;  // texts of reasons not yet written into it
};

class API_scheduler : public Scheduler {
public:
    API_scheduler() : Scheduler(API, 32) {}
    void scheduler_init() override {}
    void do_dispatching() override {}
    void inform_changes(cmMachine*) override {}
    void manage_wallclockqueue(cmStep*) override {}
};

class Hard : public Scheduler {
public:
    Hard()
        : Scheduler(BACKFILL, 32), cycles(0), cycleTimeLimit(0), idleMachines(AMOUNT_AVAILABLE),
          machinesWithFreeInitiators(0), machinesWithFreeDstgInitiators(0)
    {
    }
    // One dispatching cycle under "serverpath" and "Update Queues": the
    // inventory, then the passes over the fastpath steps, the preempted
    // steps and the steps waiting for resources, each skipped once the
    // cycle's deadline has passed; immediate steps that did not start are
    // refused at the end.
    void do_dispatching() override;
    // One pass over a queue, in its order; ends after the step during
    // which the deadline passed. A step decided earlier in the cycle is
    // not decided again.
    void do_dispatching(BTreeManager<cmStep, cmStep>& queue, long& deadline);
    // What becomes of one waiting step: it starts now on the machines
    // found for it, or keeps waiting with the reasons the job query shows.
    void do_dispatching_schedule_step(cmStep* s, int position);
    // After the decision: the step takes over the result its decision
    // recorded (the job query shows it).
    void do_dispatching_post_schedule_step(cmStep* s);
    // The cycle's inventory from scratch: V0 alone from now; per class the
    // machines that can start a step of it and its free initiators, in
    // the real layer and V0; the idle machines; the machines with free
    // (data-staging) initiators. The caller holds "serverpath" and
    // "Update Queues". Reservations, top dogs, preemption dependencies and
    // scale-across data have nothing to restore in this release.
    void initializeResources(long& now, int& freeInitiatorMachines, int& freeDstgInitiatorMachines, int& numDomains,
                             bool forReservation, string* reservationId);
    // 1 once the cycle's deadline (0: none) has passed, with the line
    // naming the queue left unexamined.
    int do_dispatching_time_is_up(long deadline, const char* queue);

    // ---- the waiting steps at the start of a cycle ----
    // Clears the arrival mark of every waiting step (fastpath, preempted,
    // global wait), so that each takes part in this cycle.
    void initializeStepJustArrived();
    // Numbers the waiting steps in the order the dispatcher visits them
    // (preempted, then global wait; the fastpath is not numbered).
    void initializeStepQueuePositions();
    // Numbers the queue's steps from start on; the number after the last.
    int initializeStepQueuePositions(BTreeManager<cmStep, cmStep>& queue, int start);
    // The daemon's longest_wall_clock_limit: the longest expected run of a
    // preempted or globally waiting step, 0 when none waits.
    void computeLongestWallClockLimit();
    int computeLongestWallClockLimit(BTreeManager<cmStep, cmStep>& queue);

    // ---- what the job query shows of a step being decided ----
    // For a coscheduled step each action applies to every coscheduled step
    // of its job, each under its own write lock; the caller holds no lock
    // of the step.
    // Clears the task-limit and maxjobs bits (not the job queue daemon's).
    void clearQueryData(cmStep* s);
    // The step's static reasons become its message text.
    void addStaticReasons(cmStep* s);
    // The time the step was last considered.
    void setConsideredAt(cmStep* s, long& when);
    enum { QUERY_DATA_KEPT = static_cast<int>(0xe3ffd0ffu) };

    // Whether the pass decides the step: true for a step that is not
    // coscheduled, and for the first member of a coscheduled set the pass
    // meets when every member waits, ready, among the pass's steps (the
    // others are marked and passed over); otherwise false, with the member
    // that holds the set back in the step's messages.
    bool isStepPrimaryCoSchedule(cmStep* s, const std::set<cmStep*>& queued);
    // After each decision of a pass: the jobs received meanwhile enter the
    // queues; while the cycle may be interrupted, the fastpath steps that
    // arrived are decided at once and a decision the arrival cut short is
    // made again (at most two arrivals per decision).
    void do_dispatching_process_interrupt(cmStep* s, int position);
    // True (and the decision marked as cut short) when a fastpath arrival
    // is pending while the cycle may be interrupted.
    bool fastpath_interrupt_pending(const char* where);
    // Marks every waiting step that a step later in this cycle's order
    // (the preempted steps, then the global wait) could preempt: its class
    // is named by that step's PREEMPT_CLASS rule, or the rule names
    // "avaduzozes" (which alone counts for data-staging and scale-across
    // steps).
    void initializeStepPreemptDependencies();
    // Whether serverpath and Update Queues are both held for write, as the
    // planning state needs; logs an internal error when not.
    static bool planningStateHeld(const char* fn);

    // Texts a waiting step shows in the job query.
    static const char* const NOT_ENOUGH_RESOURCES;

    // ---- placement ----
    // The machines for the step now: the not-shared idle-machine test,
    // the cluster-wide check (which bounds max_cluster_tasks_virtual),
    // then one placement attempt per fabric (network id) the step can
    // use, starting at the rotation counter, which advances once per
    // placement. The solution (the caller deletes it) or null, with the
    // reasons in reasons.
    Accumulator* do_schedule_step(cmStep* s, int whatfor);
    // Places a step whose nodes ask for machine counts: each machine of
    // the server path, in order, goes to the first node that can use it
    // (a master-node-exclusive machine only as the master of a class that
    // needs one); machines that do not meet the preferences are taken only
    // to reach the nodes' minimums. 0 placed, 1 another fabric may help,
    // -1 no fabric can.
    int schedule_by_nodes(cmStep* s, Accumulator* acc, unsigned long long fabric, int whatfor);
    // -2 the machine cannot serve the step this cycle, 0 first look at it
    // for the node (now recorded), 1 looked at and reusable, -1 looked at
    // and not.
    int reuse_check(cmStep* s, Accumulator* acc, int node, cmMachine* m);
    // 0 when every node has at least its minimum of machines, else -1.
    int minimum_nodes(cmStep* s, Accumulator* acc);
    // Moves machines that are not preferred into the nodes' run lists,
    // to every node's minimum, then to its maximum within the step's task
    // limit; then as minimum_nodes.
    int preference_nodes(cmStep* s, Accumulator* acc, int whatfor);
    // Books the solution into the step: each node's machines with their
    // instances (a machine that two nodes use carries both shares).
    void virtual_assign_step(cmStep* s, Accumulator* acc);
    // Takes the booked machines out of the step again.
    void virtual_unassign_step(cmStep* s);
    // Gives the node's usage of the allocation's machine the CPUs and
    // adapter windows the placement chose: the allocation's CPU usages
    // from first on (count of them; all for a negative count) and all its
    // adapter usages, each on the machine's adapter of its name.
    void virtual_assign_cpus_adps(NodeMachineUsage* nmu, Machine_Allocation* ma, int first, int count);
    // Gives back, in the current range of planning spaces, the adapter uses
    // the step's booked machine usages (those not marked by the virtual
    // assignment) hold: every adapter's requirement is cleared, the
    // step's uses added, given back and cleared again.
    void virtual_free_res_adapters(cmStep* s);
    // Whether every machine booked for the step still has the starters and
    // class initiators for all the step's tasks there (the nodes' shares
    // of one machine counted together), and still serves.
    int verify_assigned_resources(cmStep* s);
    // The last planning space whose start is earlier than the step's
    // expected end if it started at the first space of the current range
    // (V0 at least).
    int computeLastInterferingVirtualSpace(cmStep* s);

    // START_CLASS of the step's class, then the cluster's "avaduzozes"
    // rule, against the tasks running on the machine: 0 the step may start
    // there, -1 it may not (reason set). The caller holds the machine lock.
    static int checkStartClass(cmStep* s, cmMachine* m, string& reason);
    // The same on every machine already assigned to the step, node by
    // node: the first refusal (-1), else 0.
    int checkStartClass(cmStep* s, bool flag);
    int cycles;
    unsigned long long fabricCounter = 0;   // fabric rotation
    double cumulativeTime = 0;     // seconds spent dispatching since start
    int started = 0;               // steps started in this cycle
    std::vector<cmStep*> immediateRefused;   // referenced until the cycle's end
    std::set<cmStep*> decided;     // steps decided in this cycle
    int cycleTimeLimit;            // NEGOTIATOR_CYCLE_TIME_LIMIT of this cycle
    ResourceAmount<int> idleMachines;   // machines with every ordinary starter free
    int machinesWithFreeInitiators;
    int machinesWithFreeDstgInitiators;
};

class HoldandDefer : public Scheduler {
public:
    HoldandDefer() : Scheduler(HOLD_AND_DEFER, 32), told(0) {}
    void scheduler_init() override {}
    void do_dispatching() override;
    void inform_changes(cmMachine*) override {}
private:
    int told;
};

#endif
