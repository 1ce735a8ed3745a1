// The scheduler object of the negotiator: the policy that the negotiation
// cycle asks to dispatch, with what every policy shares (the map of
// usable machines, the cluster-wide and per-machine checks, the reasons a
// step does not start). The policies are its subclasses: the backfill
// scheduler (Hard, kind 1), the API scheduler (kind 2) and the
// hold-and-defer policy (HoldandDefer, kind 0).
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
#include "foundation/wire/bit_array.h"
#include "model/machine_tasks.h"

class cmMachine;
class cmJob;
class cmStep;
class Node;
class Machine_Allocation;
class NodeMachineUsage;
struct StartClassRule;
class ClassRec;
class AuxClassRec;
class GroupRec;
class UserRec;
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
    Scheduler(int type, int bits)
        : scheduler_type(type), machinesWithFreeInitiators(0), machinesWithFreeDstgInitiators(0),
          domain_changed_time(1), NumberOfBits(bits), idle_machines(AMOUNT_AVAILABLE)
    {
    }
    virtual ~Scheduler() {}
    // Numbers the class domains (1, 2, ... in class order), then gives
    // each machine of the server path, in path order, a domain: the first
    // of its classes' domains already known, else the smallest of them as
    // a new one (99999999, always new, for a machine without run classes);
    // the machine's classes all take its domain. number_of_domains counts
    // the new ones.
    virtual void scheduler_init();
    virtual void do_dispatching() = 0;
    // The machine changed in a way that can change which steps fit on it:
    // every map built until now is stale, and the machine is evaluated
    // again in each (its change_time).
    virtual void inform_changes(cmMachine* m);
    // Merges the jobs received from job queue daemons into the queues;
    // each job goes to out, or its list reference is released.
    void processNewJobs(std::vector<cmJob*>* out);
    // For each wall-clock limit the step has (hard, soft): a Pending or
    // Running step is filed in that queue by its end time, an Idle,
    // Completed or Removed one taken out of it; other states change
    // nothing.
    virtual void manage_wallclockqueue(cmStep* s);
    // Resource-set placement of a node on the machine's CPUs, cores and
    // MCMs (cmMachine::checkRSetUsage): 0 it fits, with tasks the number of
    // the node's tasks that fit (2147483647 when nothing is asked); else
    // the refusal's code, its reason recorded.
    virtual int check_rset_usage(cmStep* s, Node* n, Machine_Allocation* a, int when, int& tasks);
    // Most tasks of the node the machine's adapters allow at the service
    // time (a KwAdapter::_can_service_when value, 4 taken as 0 when a
    // preempted step keeps its adapters): 2147483647 for a step whose
    // resources are charged already, else the not-started check for an
    // Idle step or a time of 1 to 3, the started check otherwise. 0 (the
    // machine's "cannot meet the adapter requirement" reason added) when
    // they cannot serve it. The last argument is not used.
    virtual int check_adapter_usage(cmStep* s, Node* n, Machine_Allocation* a, int when, int mode);
    // The start-class rules on every machine already assigned to the step:
    // 0 when they allow it (the policies without such rules answer 0).
    virtual int checkStartClass(cmStep* s, bool flag)
    {
        (void)s;
        (void)flag;
        return 0;
    }
    // The same on one machine (flag: the tracker's requirement layer
    // counts as running).
    virtual int checkStartClass(cmStep* s, cmMachine* m, bool flag)
    {
        (void)s;
        (void)m;
        (void)flag;
        return 0;
    }
    virtual void addMachine(int number, cmMachine& m) { (void)number; (void)m; }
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
    static bool getStartClassConstraints(const StartClassRule* rule, const char* className, int& allLimit, int& classLimit);

    // ---- slots ----
    // How many of the node's tasks the machine can take now (slots): 0
    // usable, -2 the machine check refused it, -1 class, initiators,
    // starters or consumables, 1 adapters, else the resource-set code.
    int get_free_machine_slots(cmStep* s, Node* n, Machine_Allocation* a, int& slots, bool reusable, string& reasons);
    // Whether the machine can take one instance of the node now: 0 yes,
    // -2 the machine check refused it, -1 starters, class or consumables,
    // 1 adapters, else the resource-set code.
    int check_resources(cmStep* s, Node* n, Machine_Allocation* a, bool reusable, string& reasons);
    // Asks each adapter of the machine in turn (canService) until every
    // requirement of the step is satisfied, clearing the allocations of the
    // adapters not needed: the smallest answer of those that took some, or
    // 0 while some requirement is left (with the reason added).
    int check_au_for_nonstarted_job(cmStep* s, Node* n, Machine_Allocation* a, int when, int mpl);
    // Asks each adapter of the node's usage on the machine that the
    // machine still has (canServiceStartedJob): 0 at the first that cannot
    // serve, else the last answer; 0 without a usage of the machine.
    int check_au_for_started_job(cmStep* s, Node* n, Machine_Allocation* a, int when, int mpl);
    // The common walk of the not-started checks: the step's requirements
    // reset, each adapter's allocation asked (its reports gathered into
    // reports, the newest first, the "calling canService" line written
    // when logCalls); satisfied gets the requirements met. The smallest
    // answer when all are met, else 0.
    static int ask_adapters(cmStep* s, Node* n, Machine_Allocation* a, int when, int mpl, bool logCalls,
                            string& reports, int& satisfied);
    // Books tasks tasks of one node instance on the allocation's machine
    // into the usage record: for each task each current adapter the
    // requirements its allocation holds, in the plan or, with real, in
    // the real amounts (a requirement of "sn_all" carries its marker while
    // a class-switched step books it). A refusal is logged and the others
    // go on. The start command's line names each requirement's instances
    // where the scheduler's names its protocol and the tasks.
    static void book_node_adapters(cmStep* s, Machine_Allocation* a, NodeMachineUsage* u, int tasks, int real,
                                   bool startCommand = false);
    // Adds "Machine %s cannot be used: cannot meet the adapter
    // requirement." to the scheduler's reasons.
    void add_adapter_reason(cmMachine* m);

    // The limits that bound a step: maxjobs (max_steps_running) and
    // max_total_tasks of its user and class stanzas (or "default"), of its
    // group record, and of the user's substanza of its class stanza for
    // the class-user pairing; -1 none.
    struct Limits {
        int userMaxjobs = -1, userMaxTasks = -1, groupMaxjobs = -1, groupMaxTasks = -1;
        int classMaxjobs = -1, classMaxTasks = -1, uclassMaxjobs = -1, uclassMaxTasks = -1;
    };
    static Limits limitsOf(cmStep* s);
    // The steps and tasks charged to machines per user, group, class and
    // class-user are the amounts steps_running and cur_total_tasks of
    // their records: the real value counted afresh at the start of each
    // cycle from the charged steps and raised by every start in it (over
    // the planning spaces up to last, -1: the current range's last), the
    // planning spaces changed besides by the steps planned or released in
    // them. A job queue daemon host's steps are the amount steps_scheduled
    // of its machine, counted the same way.
    struct Usage {
        int steps = 0;
        int tasks = 0;
    };
    // The records that bound a step: its own, else those the daemon keeps
    // under its user, group and class names (null: none).
    struct StepRecords {
        UserRec* user = nullptr;
        GroupRec* group = nullptr;
        ClassRec* cls = nullptr;
        AuxClassRec* uclass = nullptr;
    };
    static StepRecords recordsOf(cmStep* s);
    void countUsage();
    void addUsage(cmStep* s, int last = -1);
    // The step's counts over the current range of planning spaces (the
    // largest there): of its user, group, class, class-user and job queue
    // daemon host (the tasks of the last are 0); 0 without a record.
    struct StepUsage {
        Usage user, group, cls, uclass, schedd;
    };
    StepUsage usageOf(cmStep* s);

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

    // ---- inventories written to the log at a cycle's start ----
    // Each returns at once, reading nothing, when none of its categories
    // is on. The consumable resources of the cluster and of one machine
    // ("CONS|" lines, D_FULLDEBUG with D_RESOURCE): per resource its free
    // amount (0 when more is used than there is), its total, whether the
    // scheduler takes it into account (SCHEDULE_BY_RESOURCES, letter case
    // ignored) and, when some is used, who uses it. The machine's used
    // amount is its largest one.
    static void consumableResourceInventoryForCluster();
    static void consumableResourceInventoryForMachine(cmMachine* m);
    // The cluster's consumable resources, then the free machines and
    // initiators of every class (D_NEGOTIATE).
    static void printResourceInventoryForCluster();
    // One machine's adapters (D_ADAPTER), then its consumable resources;
    // the caller holds the machine's lock.
    static void printResourceInventoryForMachine(cmMachine* m);


    int scheduler_type;          // a Kind
    // The cycle's inventory: machines with free ordinary (data-staging)
    // initiators.
    int machinesWithFreeInitiators;
    int machinesWithFreeDstgInitiators;
    std::atomic<int> domain_changed_time;   // a map built no later is stale
    int number_of_domains = 0;   // domains found by scheduler_init
    int NumberOfBits;            // length of the map's bit vectors
    ResourceAmount<int> idle_machines;   // machines with every ordinary starter free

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
    // The whole map of the last step of a shape whose first map refused
    // no machine on the server path and met no pending group member: its
    // answers do not depend on the order of the path, and the next step of
    // the shape that builds its first map (no REQUIREMENTS, nothing traced)
    // takes them while nothing the map reads has changed: no count of
    // cmMachine::mapInputChanges, no machine number, no vector length, no
    // length of the server path.
    struct KeptMap {
        bool valid = false;
        unsigned long changes = 0;
        int domainChanged = 0;
        int machineNumber = 0;
        int pathCount = 0;
        int bits = 0;
        MachineTasks tasks;
        std::vector<BitVector> vectors;
        int usable = 0;
        long long total = 0;
    };
    struct ShapeResults {
        int generation = -1;
        std::vector<ShapeEntry> byMachine;
        KeptMap whole;
    };
    std::map<std::string, ShapeResults> shapeResults;
    enum { MAX_SHAPES = 64 };
    // Set while the dispatching cycle holds "serverpath" for write: no
    // machine leaves the path (or goes) then, so the map walks it without
    // a reference on each machine.
    bool serverpathHeld = false;
    // Set while a placement is tried whose refusals a second walk of the
    // same step makes again should it fail (the reasons and the result
    // are replaced then): the cluster-wide refusal texts are made only for
    // the log lines that are written.
    bool refusalsMadeAgain = false;

private:
    int traceOn = -1;            // -1: test the flags at each line
    std::string mapClass;        // class of the step whose map is built
    std::unordered_set<std::string> reasonIndex;   // the texts of reasons
    std::string reasonsPending;  // texts of reasons not yet written into it
};

#endif
