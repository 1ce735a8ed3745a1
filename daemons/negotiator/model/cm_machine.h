// The negotiator's machine record: the shared machine record with what the
// negotiator keeps of a machine: its priority on the server path, load
// average, lock, state flags, job queue daemon state, its dense machine
// number, its outbound queue to the job queue daemon and its local
// transaction queue, and the initiators its execution daemon offers per
// run class (from the run policy of the daemon's reports).
#ifndef VORAX_DAEMONS_NEGOTIATOR_MODEL_CM_MACHINE_H
#define VORAX_DAEMONS_NEGOTIATOR_MODEL_CM_MACHINE_H

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <list>
#include <vector>

#include "records/machine/kw_machine.h"
#include "foundation/concurrency/semaphore.h"
#include "model/machine_count.h"
#include "model/cm_machine_summary.h"
#include "foundation/objects/btree.h"
#include "records/job/reservation.h"
#include "reservations/reservation_machine_selection.h"

class MachineQueue;
class cmStep;
class KwStream;
class cmStep;
class KwRunclass;
class KwSwitchAdapter;
class KwAdapterUsage;
class cmMachineGroup;
class cmReservation;
class cmCpuManager;
class cmPCoreManager;
class cmMcmManager;
class CpuUsage;
class PCoreReq;
class RSetReq;
class RSetUsage;

// The negotiator's record of one run class on a machine.
struct RunClassRec {
    std::string name;
    int max = 0;              // initiators the machine offers for the class
    int avail = 0;            // free initiators at the last set_initiators
    int preempted = 0;        // initiators released by preemption
    MachineCount count;       // initiators of the class in use
    int flags = 0;
    double run_stamp = 0;
    int defer_stamp = 0;

    // Move the record's requirement into or out of count, and lower or
    // raise the class's machines with free initiators and its free
    // initiators by what the machine loses or gains. before and after are
    // the machine's free starters of the class's kind: for the real
    // variant entry 0 is the real layer and entry v + 1 planning space v;
    // for the virtual ones entry v - first is space v of the current range.
    void decreaseRealResourcesByRequirements(const std::vector<int>& before, const std::vector<int>& after);
    void decreaseVirtualResourcesByRequirements(const std::vector<int>& before, const std::vector<int>& after);
    void increaseVirtualResourcesByRequirements(const std::vector<int>& before, const std::vector<int>& after);
};

// The lines a caller traces a machine's lock with: requested, acquired,
// released, each with the machine's name as its argument.
struct MachineLockTexts {
    const char* requested;
    const char* acquired;
    const char* released;
};

class cmMachine : public KwMachine {
public:
    // Machine flag word (stateFlags).
    enum {
        CONNECTED = 0x1,               // the job queue daemon is connected
        SCHEDD_UP = 0x2,               // the job queue daemon is treated as up
        STARTD_UP = 0x4,               // the execution daemon is up
        SERVERPATH_CHANGE = 0x8,       // membership of the server path has to flip
        VERIFY_ON_RETURN = 0x10,       // verify the jobs when the execution daemon reports again
        SEND_ALL_ACTIVE = 0x20,        // a send-all-jobs exchange is under way
        ON_SERVERPATH = 0x40,          // the machine is in the server path
        ASSIGNED = 0x80,               // a started step was committed here
        SERVERPATH_HOLD = 0x100,       // held off the server path
        SCHEDD_CONTACT = 0x200,        // a daemon of the machine talks to the negotiator
        HEARD_FROM = SCHEDD_CONTACT,
        MASTER_NODE_EXCLUSIVE = 0x400,
        STARTD_INFO_RECEIVED = 0x1000, // the execution daemon has reported the machine
        JOBS_UNVERIFIED = 0x2000,      // jobs not verified since the machine came back
        INITIATORS_UNACCOUNTED = 0x4000,
        VERIFY_REQUESTED = 0x8000
    };
    static const float UNEVALUATED_MACHPRIO;   // -1000000000.0

    // Takes the daemon's next machine number (under its "MachineNumber"
    // lock) and stores itself in the daemon's machines by number. Numbers
    // are never reused. The machine starts held off the server path until
    // its initiators are accounted for.
    cmMachine();
    explicit cmMachine(const char* n);
    ~cmMachine() override;
    const char* type_name() const override { return "cmMachine"; }

    // Per-machine set-up from the configuration for the machine of that
    // name: logs its number and adapter count, takes consumable_cpus from
    // its ConsumableCpus resource and lets the scheduler know the machine.
    // Called with the machine's cm_machine lock held.
    void cmInit(string name);
    // consumable_cpus becomes the initial amount of the ConsumableCpus
    // resource, 0 without one.
    void noteConsumableCpus();
    // The negotiator's copies of the configured settings: the working
    // max_jobs_scheduled and the master-only mark (MASTER_NODE_EXCLUSIVE,
    // set while master_node_exclusive is not 0).
    void copyConfiguredSettings();
    // Names the record; a machine that belongs to the configuration in
    // force is current from its creation.
    void init(const string& n) override;
    void set_connected(int on) { stateFlags = on ? (stateFlags | CONNECTED) : (stateFlags & ~CONNECTED); }

    // ---- the record on the wire ----
    // Encoding holds the machine lock shared for the whole record (a
    // thread may already hold a share; no thread encodes a machine while
    // it holds the lock exclusively), so a report applied under the
    // exclusive lock never changes or frees what an encoder is reading.
    // Decoding reaches the record itself only for the reports of the
    // machine's own daemons (startdInfo, scheddInfo, adapterInfo, under the
    // exclusive lock); a machine record inside another record (the nodes
    // of a job a job queue daemon sends) only names the machine: what it
    // says of it is read off into a scratch record and dropped.
    int route(KwStream& s) override;

    // ---- execution daemon reports ----
    // Decodes the execution daemon's machine record from the stream into
    // this machine (under "serverpath" shared, then the machine lock),
    // marks the execution daemon up, recomputes the initiators when its
    // configuration time moved, checks them, updates the load figures and
    // the place on the server path. 1 when the record was read.
    int startdInfo(KwStream& s);
    // The execution daemon's adapter list (code 120): under "serverpath"
    // shared, then the machine lock, every adapter the machine had is
    // marked as of the previous configuration generation, then the record
    // holding the list is decoded into the machine. 1 when it was read.
    int adapterInfo(KwStream& s);
    // Whether the report changed the machine enough to schedule again
    // (swap or disk grown by more than 5120, load average moved by more
    // than the increment). The caller holds the machine lock.
    int update_from_context(int changed);
    // After n tasks were started: raises the assumed load average by n
    // increments and evaluates MACHPRIO with it. Machine lock held, the
    // machine out of the server path.
    void adjust_loadavg(int n);
    // The execution daemon's state is one that serves: "Idle", "Running"
    // or "Busy".
    int check_state_avail();
    // Starters offered, not held, START true.
    int check_server_avail();
    // Decides under the machine lock what has to change on the server
    // path. 1 when the caller must run do_update_serverpath once it has
    // released its own locks.
    int update_serverpath();
    // Applies the pending change under "serverpath" and the machine lock
    // (taken here, in that order).
    void do_update_serverpath();

    // ---- initiators ----
    RunClassRec& get_runclass(const char* className);
    // Rebuilds the run-class records and max_starters from the run policy.
    void set_initiators();
    // Compares the starters in use with the counted ones; clears or sets
    // SERVERPATH_HOLD and INITIATORS_UNACCOUNTED. Steps counted here whose
    // start the execution daemon never took (ghost steps: Pending or
    // Starting, charged, not among the steps the report lists for their
    // class) are not counted against the daemon's starters when they
    // explain a class's difference exactly; they are kept in ghostSteps
    // (referenced) for the caller to repair once it has given the machine
    // lock up.
    void check_initiators();
    // The ghost steps of the policy's classes, kept in ghostSteps; the
    // initiators they hold here by class.
    std::map<std::string, int> find_ghost_steps(KwRunpolicy* p);
    // Gives back the initiators of the ghost steps found (each under Update
    // Queues and its own write lock, the step still Pending or Starting
    // and charged), releases their references and asks for a cycle. No
    // machine lock held. A ghost that reports Running after all is
    // charged again (JobStarted).
    void repair_ghost_steps(std::vector<cmStep*>& ghosts);
    // Free initiators of the class: the record's max less its count, at
    // most the machine's free starters.
    int freeInitiators(const char* className);
    // Counts or gives back n initiators (tasks) of the class.
    void chargeInitiators(const char* className, int n);
    void releaseInitiators(const char* className, int n);
    // A resumed step's n initiators counted again, and the class record's
    // free initiators and machines lowered by what the machine no longer
    // offers the class (a free machine of the class once the class or
    // the machine is full).
    void retakeInitiators(const char* className, int n);

    // ---- job queue daemon ----
    // Decodes the job queue daemon's machine record; a daemon reporting
    // itself down is marked down, one reporting itself up is reset.
    // Records of a fenced daemon are read and discarded; the record never
    // changes the fenced mark. 1 when read.
    int scheddInfo(KwStream& s);
    // The fenced mark the configuration gives the job queue daemon of the
    // host: the "schedd_fenced" keyword of its machine stanza (a boolean;
    // any other value is logged and fences nothing). 0 without a stanza.
    static int configuredFence(const char* host);
    // Takes the configuration's mark; a change is logged. Called with the
    // machine's cm_machine lock held (or before the record is shared).
    void applyConfiguredFence();
    // Start hook of the job queue daemon's transactions.
    void schedd_up();
    // Reset with the command code 22 or 180; Update Queues and the machine
    // lock held by the caller.
    void schedd_reset(int code);
    // The job queue daemon went down: marks it down and moves its steps
    // (collected with references first, the machine lock given up while
    // they are walked). Update Queues and the machine lock held.
    void schedd_down();
    // 1 when the job queue daemon is marked up; otherwise clears the
    // send-all mark and the steps' verification marks.
    int check_schedd();
    // The machine is declared down (machine monitoring): not connected,
    // its job queue daemon state down, the time stamp set to when; an
    // execution daemon that was up is marked "Down" and a job queue daemon
    // that was up runs schedd_down. Update Queues and the machine lock
    // held. 1 when the caller must run do_update_serverpath once it has
    // released its own locks.
    int machine_down(int when);
    int startdUp() const { return (stateFlags & STARTD_UP) != 0; }
    int scheddUp() const { return (stateFlags & SCHEDD_UP) != 0; }

    // The outbound queue to the job queue daemon of this machine (made on
    // first use, to the machine's name at SCHEDD_STREAM_PORT).
    MachineQueue* scheddQueueFor();
    // The outbound queue to the execution daemon of this machine (made on
    // first use, to the machine's name at STARTD_STREAM_PORT).
    MachineQueue* startdQueueFor();
    // Queues an order for the execution daemon of this machine (through
    // orderSink when one is set).
    int enqueueToStartd(class OutboundTransAction* t);
    // The machine's local transaction queue (made on first use).
    MachineQueue* localQueueFor();
    // Queues an order for the job queue daemon of this machine.
    int enqueueToSchedd(class OutboundTransAction* t);
    // Ends the machine's outbound queues (job queue daemon, execution
    // daemon, local) for the daemon object's tear-down: the exchange in
    // progress is cut off and, when wait is set, what is queued is dropped
    // and each sender is joined (MachineQueue::beginShutdown, shutdown).
    // Takes no lock while it joins, so a sender may still take any lock on
    // its way out; the caller holds none and has given up the thread
    // control.
    void shutdownQueues(int wait);
    // Set by the tear-down before the queues are ended, cleared when a
    // daemon object is made: a queue made while it is set starts shut
    // down, so an order queued on it is dropped at once.
    static std::atomic<int> queuesClosed;
    // When set, orders go to this sink instead of the machine's queue (it
    // takes over the order); for a negotiator run inside a test program.
    static int (*orderSink)(cmMachine& m, class OutboundTransAction* t);
    // Counts the changes a step's map may read: a daemon's status time,
    // a change the scheduler is told of, a machine joining or leaving the
    // server path or a machine group, a group member marked pending or
    // not. A map kept while it stands may serve the next step of its shape
    // (Scheduler::do_create_vector_map).
    static std::atomic<unsigned long> mapInputChanges;
    static void mapInputChanged() { mapInputChanges.fetch_add(1, std::memory_order_relaxed); }

    void lockMachine(const char* fn);
    void unlockMachine(const char* fn);
    // The same lock, traced with a caller's own lines.
    void lockMachine(const MachineLockTexts& texts);
    void unlockMachine(const MachineLockTexts& texts);
    // The same lock for write, traced with the machine lock's lines ("%s:
    // Requesting lock for machine %s.", "%s: Acquired lock ..." and "%s:
    // Released lock ..."), fn the caller's name.
    void writeLock(const char* fn);
    void writeUnlock(const char* fn);

    Semaphore cmLock;            // "cm_machine"
    int state;                   // job queue daemon: 0 available, 7 down
    int stateFlags;              // machine flag word
    int machine_number;
    int workingMaxJobsScheduled; // the negotiator's copy of max_jobs_scheduled
    // The fenced mark of the job queue daemon is the machine record's own
    // (Machine::fenced), carried in the daemon's machine record.
    int timeStamp;               // status time: last change reported by a daemon
    int down_count;              // monitor passes that found the machine still down
    int startd_configtime_seen;
    int startd_microsec_seen;
    int startdRegistered = 0;    // its first full report was applied (processors counted)
    // The CPU count the ConsumableCpus(ALL) rule last applied; it also
    // bounds ConsumableCpus under enforcement. Unset until the rule runs.
    int savedConsumableCpus = 0;
    int consumableCpusSaved = 0;
    // The initial amount of the ConsumableCpus resource, 0 without one
    // (set by cmInit, kept current by the reports' resource rules).
    int consumable_cpus = 0;
    float assumed_loadavg;
    int loadavg_adjust_count;
    float machprio;
    float new_machprio;
    int max_starters;
    int dstg_max_starters;
    // The machine's counts, each in the real, planning and requirement
    // layers (read as an int: the real value).
    MachineCount tasks_running;      // initiators of ordinary classes in use
    MachineCount dstg_tasks_running; // initiators of the data-staging class in use
    MachineCount steps_running;      // steps running here
    MachineCount exclusive_use;      // not-shared steps running here
    MachineCount steps_scheduled;    // steps whose job queue daemon runs here
    MachineCount reservation_occupancy; // use by active advance reservations
    // The reservation that holds (or next holds) the machine, "" when none,
    // and whether a second reservation took it over while the first still
    // held it; both under the machine's lock.
    string reserving_reservation_id;
    bool reservation_handed_over = false;
    int preempted_initiators;
    int dstg_preempted_initiators;
    long long last_swap_space;
    long long last_disk;
    int change_time = 0;         // last change that makes step maps stale (Scheduler::inform_changes)
    std::map<std::string, RunClassRec> runclasses;
    MachineQueue* scheddQueue;   // orders to the job queue daemon on it
    MachineQueue* localQueue;    // deferred daemon reports (codes 19, 20, 120)
    MachineQueue* startdQueue;   // orders to the execution daemon on it
    Semaphore queueLock;         // creation of the queues
    // The resource tracker's quick mark, its count of steps preempted in
    // the plan, and the started steps whose CPUs wait for the execution
    // daemon's report (each referenced).
    int preempt_mark = 0;
    int virtuallyPreemptedStepCount = 0;
    std::vector<class cmStep*> unaccounted_recovery_steps_list;
    // The top dogs of this cycle's plan placed on the machine, once per
    // node of the top dog's step that uses it (not owned). Emptied when a
    // cycle begins and ends; the start-class checks read it.
    std::vector<class TopDog*> topDogs;
    // The schedule-window allocations of this cycle's plan whose step has
    // a node on the machine, once per such node (not owned).
    std::list<class SchedWindowAllocation*> schedWindowAllocations;
    // The ghost steps the last check_initiators found (referenced), taken
    // by the caller of check_initiators.
    std::vector<class cmStep*> ghostSteps;
    // Lets go of the steps of unaccounted_recovery_steps_list.
    void releaseUnaccountedSteps();
    // A report of the machine's execution daemon is being applied (the
    // caller holds the machine lock): the machine, when in a group, is
    // marked pending there, so that until it is regrouped it neither gives
    // nor takes a copied map answer.
    void markPendingInGroup(const char* fn);
    // The five enforcement settings a report applies (enforceResources()
    // to enforceLargePageMemory(): the cluster's, which every machine
    // shares).
    struct Enforcement {
        int resources = 0;
        int cpu = 0;
        int memory = 0;
        int vmemory = 0;
        int largePageMemory = 0;
    };
    Enforcement enforcement() const;
    // After an execution daemon's report: ConsumableCpus configured with
    // ALL follows the reported CPU count; when resources are enforced,
    // each resource whose own setting is on is bounded by what the machine
    // reported: the consumable CPUs set to the CPU count (bounded by the
    // ALL value), the consumable memories lowered to what the machine has,
    // never raised. 1 when a change needs the scheduler told
    // (inform_changes).
    int apply_report_resources(const Enforcement& e);

    // ---- accounting by requirements ----
    // What a machine is to the step being accounted, which selects the
    // counts an operation moves: it runs the step (steps, exclusive use,
    // tasks, data-staging tasks, run-class initiators and the scheduler's
    // idle machines), runs the step's job queue daemon (steps_scheduled),
    // or is held by a reservation (reservation_occupancy). Any other kind moves
    // nothing.
    enum _cm_machine_type { CM_EXEC_MACHINE = 0, CM_SCHEDD_MACHINE = 1, CM_RESERVED_MACHINE = 2 };
    // Move the requirement into the real layer and every planning space;
    // into the current range of planning spaces; back out of that range.
    // The requirement layer is loaded beforehand (the resource tracker),
    // whose caller holds the machine's lock.
    void decreaseRealResourcesByRequirements(int kind);
    void decreaseVirtualResourcesByRequirements(int kind);
    void increaseVirtualResourcesByRequirements(int kind);
    // Takes one step's share out of the requirement layer: its ordinary
    // and data-staging tasks here, its exclusive mark (never below 0) and,
    // when step and classStep are given and of one class, the run class's
    // initiators.
    void decreaseRequirementsOnResources(int kind, cmStep* step, int tasks, int exclusive, cmStep* classStep,
                                         int dstgTasks);

    // ---- the machine's step indexes ----
    // Steps whose first machine this is: running (Running or Vacate
    // Pending) and pending (any other state the queue code files here);
    // and every step placed on this machine, whatever its state. Keyed by
    // step id, plain pointers (the queue code holds the references),
    // guarded by the machine lock.
    std::map<std::string, cmStep*> runningSteps;
    std::map<std::string, cmStep*> pendingSteps;
    std::map<std::string, cmStep*> machineSteps;
    // Files the step in the running or pending index of this machine: 1
    // when added, 0 when it was there. Either way each machine of the step
    // then has it in its machine-steps index and its id in its step list
    // once (one machine lock at a time, never two at once).
    int enqueue_running(cmStep* s);
    int enqueue_pending(cmStep* s);
    // 1 when the step was found and removed; it then leaves the
    // machine-steps index of each of its machines as well (the step lists
    // stay until the execution daemon's next report).
    int dequeue_running(cmStep* s);
    int dequeue_pending(cmStep* s);
    // The step leaves this machine's machine-steps index; when it was
    // there (1), the step list is made again from the index. The caller
    // holds the machine lock.
    int forget_step(cmStep* s);
    // The running steps of this machine (each referenced; the caller
    // releases them), taken under the machine lock.
    std::vector<cmStep*> runningStepsReferenced();
    // REQUIREMENTS of the step's nodes on this machine, each text parsed
    // alone as one expression and evaluated with the machine, the step and
    // the step's job: 0 met (or none), -9 not met, -8 cannot be evaluated.
    int checkStepRequirements(cmStep* s);
    // Scan callbacks over the job queue daemon's steps, each under the
    // step's write lock: set or clear the verification mark; collect the
    // marked steps into the Vector<cmStep*>, each referenced (the holder of
    // the vector releases them). Wrong arguments are a fatal error.
    static void set_verify_on(cmStep* s, void* a, void* b);
    static void set_verify_off(cmStep* s, void* a, void* b);
    static void add_verify_steps(cmStep* s, void* collected, void* b);
    // After a SendAllJobs answer from this job queue daemon: its steps
    // still marked for verification were not reported and are retired.
    void verify_steps();

    // ---- resource sets (affinity) ----
    // Whether the machine can meet the step's resource-set request for
    // needed task instances (second: the instances wanted at most, handed
    // to the managers), matching the request's kind with the machine's
    // support and asking its CPU, core or MCM manager. One RSetUsage per
    // task found is appended to out (the caller owns them); instances
    // receives the tasks the machine takes (0 none, 2147483647 no limit),
    // prefLevel the core or MCM check's preference level. when: 0 against
    // the use planned over the current range, 1 against capacity. Answers
    // 0 met (or an MCM preference tolerated), -1 short, -2 not on this
    // machine, or the MCM manager's code; refusals store the machine's
    // result (720, 791, 796, 814, 815). Runs with the caller's locks.
    int checkRSetUsage(const RSetReq& req, int needed, int second, std::vector<RSetUsage*>& out, int when,
                       int& instances, int& prefLevel);
    // The managers as the negotiator's kinds (null when absent).
    cmCpuManager* cmCpuMgr() const;
    cmPCoreManager* cmPCoreMgr() const;
    cmMcmManager* cmMcmMgr() const;
    // One task's CPUs taken in the real layer (CPU, MCM, core managers)
    // or given back (CPU, core, MCM). The caller holds the machine lock.
    void takeCpuUsage(CpuUsage* u, const PCoreReq& q);
    void giveBackCpuUsage(CpuUsage* u, const PCoreReq& q);
    // Every CPU usage a step's nodes hold on this machine, taken or given
    // back.
    void takeCpuUsagesOf(cmStep* s);
    void giveBackCpuUsagesOf(cmStep* s);
    // Charges the CPUs of the steps that were counted here before the
    // execution daemon's first report and empties the list.
    void chargeUnaccountedSteps();
    // The planning layers of the three managers: a new space (CPU, MCM,
    // core), the requirement layer reset (CPU, MCM, core), one usage's
    // requirement added or taken off (MCM, core, CPU), and the requirement
    // moved into the real layer or into or out of the current range (MCM,
    // core, CPU).
    enum AffinityMove { AFFINITY_REAL_DECREASE, AFFINITY_VIRTUAL_DECREASE, AFFINITY_VIRTUAL_INCREASE };
    void initializeAffinityVirtual(int vs);
    void initializeAffinityRequirements();
    void affinityRequirement(CpuUsage* u, const PCoreReq& q, bool add);
    void moveAffinityRequirements(AffinityMove how);
    // A report replaces the MCM and core records: the task counts of the
    // old ones, by id, go over to the new ones of the same id.
    struct AffinityCounts {
        std::map<int, ResourceAmount<int>> mcmTasks;
        std::map<int, std::pair<ResourceAmount<int>, ResourceAmount<int>>> coreTasks;
    };
    AffinityCounts keepAffinityCounts();
    void restoreAffinityCounts(const AffinityCounts& kept);

    // ---- machine groups ----
    // The canonical summaries of the machine's lists, built on first use
    // and kept until cleanAllSummary or until a group founded by this
    // machine takes them over (a built summary is not refreshed when the
    // machine changes). Called under the machine's lock.
    const RunclassSummary_t& getRunclassSummary();
    const ResourceListSummary_t& getResourceListSummary();
    const AdapterSummary_t& getAdapterSummary();
    const McmMgrSummary_t& getMcmMgrSummary();
    const PoolListSummary_t& getPoolListSummary();
    const FeatureListSummary_t& getFeatureListSummary();
    // Builds every absent summary and refreshes the START text and the
    // core sibling count.
    void doAllSummary();
    // Discards the summaries; the START text becomes empty and the
    // sibling count -1.
    void cleanAllSummary();
    // The run policy's START expression text (empty without a policy or
    // expression), cached until cleanAllSummary.
    const string& getSTARTExpr();
    // CPUs of the first processor core, recomputed at each call: -1
    // without a core manager, 0 with one that holds no core.
    const int& getPCoreMgrSiblingCnt();
    // The five enforcement settings: every machine carries the cluster's
    // (RESOURCES_ENFORCED, and for the four resources whether
    // SCHEDULE_BY_RESOURCES names ConsumableCpus, ConsumableMemory,
    // ConsumableVirtualMemory or ConsumableLargePageMemory under it).
    int enforceResources() const;
    int enforceCpu() const;
    int enforceMemory() const;
    int enforceVMemory() const;
    int enforceLargePageMemory() const;
    // The machine mode of its stanza ("" when it sets none), and the run
    // policy's task limits (0 without a policy).
    std::string get_machine_mode();
    int get_max_tasks_per_machine() const;
    int get_dstg_max_tasks_per_machine() const;
    // The machine mode is "exclusive". A machine without a run policy (it
    // has not reported one yet) is not exclusive.
    bool isExclusive();
    // The group the machine belongs to; setting it moves the machine's
    // reference from the old group to the new one.
    cmMachineGroup* getMachineGroup() const { return machine_group; }
    void setMachineGroup(cmMachineGroup* g);
    // The ids of the reservations that hold the machine, in the order of
    // reservation_path.
    void build_reservation_list(Vector<string>& ids);
    // The reservations that hold the machine (never occurrence objects),
    // by reservation_compare, one reference each; changed under the
    // machine lock.
    BTreeManager<cmReservation, cmReservation> reservation_path{reservation_compare};
    // Registers (removes, re-files) a reservation in reservation_path;
    // null and repeated entries are logged and change nothing.
    void addReservation(cmReservation* r);
    void removeReservation(cmReservation* r);
    void requeueReservation(cmReservation* r);
    // The reservation that blocks the machine at planning point vs: at 0
    // the first active reservation naming the machine; at a later point
    // the reservation record the plan holds there; "" when none.
    string getOverlapReservationID(int vs);
    // Check A4 over the current range: true, with the id of the
    // reservation that holds the machine there, at the first planning
    // point where one more unit of reservation_occupancy does not fit
    // under 1; false when none (at once while no reservation exists).
    bool overlappingReservation(string& id);
    // The machine joins every registered reservation whose reserved node
    // names contain its name (at its execution daemon's first report).
    void joinReservations();
    // ---- a machine for a reservation period ----
    // How well the machine serves the period from begin_time, with the
    // running steps bound to existing_res (the reservation being changed,
    // or null) not counted; also stored in RESprio. A machine that
    // existing_res holds is marked already_reserved. Takes the machine
    // lock.
    int availableForReservation(int begin_time, int end_time, cmReservation* existing_res, RESPrio who_can_reserve);
    // The latest expected end of the counted running steps (0 when none),
    // also stored in latest_end_time; the caller holds the machine lock.
    int runningStepsEndtime(StepSubset subset, cmReservation* existing_res);
    // Whether the machine is ready when a reservation's set-up begins (a
    // RESAvailability value); the caller holds the machine lock.
    RESAvailability prepareForReservationUse();
    // 1 when a step bound to that reservation (any occurrence) runs here.
    int runningBoundSteps(string reservation_id);
    // The last evaluation's results; both evaluation marks are cleared at
    // the start of each evaluation.
    int RESprio = RES_PRIO_NOT_PERMITTED;
    int latest_end_time = 0;
    int already_reserved = 0;
    // Whether the machine has an adapter matching a.
    int hasAdapter(KwAdapter* a);
    // ---- adapter accounting (cm_machine_adapters.cpp); the caller holds
    // the machine's lock ----
    // Every switch adapter (those of adapter managers too) caches the
    // windows a booking may take in the space (0 real, 1 the plan).
    void cacheUsableWindows(int space);
    // The adapter of that name, a member of an adapter manager too; null.
    KwAdapter* adapterNamed(const string& n);
    // The plan of a cycle starts from the real amounts: every adapter's
    // planning space 0 (bookings of an earlier plan give nothing back).
    void resetAdapterPlans();
    // After a report: the machine's adapters (and the members of its
    // adapter managers) are made current, each multi-chip module given the
    // switch adapters attached to it (makeAdaptersCurrent), and the
    // networks (fabrics) of its ready switch adapters join the cluster's
    // network-id list, which placement tries in turn.
    void initAdapters() override;
    // The adapter affinity usages a module's adapters offer a step: each
    // adapter of the list in turn answers check_affinity_usage for the
    // requirement (wanted, the service time when, the plan's space 1) and
    // its answers are added up until they reach wanted; the usages made
    // are appended to usages (the caller holds their references). 0 with
    // no requirement or no adapter.
    int checkAffinityAdapterUsage(AdapterReq* r, int wanted, std::vector<KwAdapterUsage*>& usages,
                                  const std::list<KwSwitchAdapter*>& adapters, int when) const;
    // The reservations that hold the machine (an array of their ids, from
    // build_reservation_list) instead of the list its daemon sent; every
    // other item as the machine record answers it.
    Element* fetch(KW_Specification item) override;
    using KwMachine::fetch;

    // A switch adapter's window figures before an execution daemon report
    // is applied; changed tells whether the adapter now differs.
    struct AdapterState {
        std::string name;
        KwSwitchAdapter* adapter = nullptr;
        cmMachine* machine = nullptr;
        int windowCount = 0;
        float windowConnectivity = 0;
        AdapterState(KwSwitchAdapter* a, cmMachine* m);
        // Looks the adapter up again by name (the decode may have replaced
        // it): true, with the line logged, when its window count or its
        // window connectivity moved; an adapter that went away is no
        // change (the adapter list's own update says so).
        bool changed(KwSwitchAdapter* unused = nullptr);
    };

    std::unique_ptr<RunclassSummary_t> p_runclassSummary;
    std::unique_ptr<ResourceListSummary_t> p_rlSummary;
    std::unique_ptr<AdapterSummary_t> p_adpSummary;
    std::unique_ptr<McmMgrSummary_t> p_mcmMgrSummary;
    std::unique_ptr<PoolListSummary_t> p_plSummary;
    std::unique_ptr<FeatureListSummary_t> p_flSummary;
    string startExprText;
    int pcoreSiblingCnt = -1;
    cmMachineGroup* machine_group = nullptr;
};

int machine_prio_compare(void* a, void* b);
// By machine number, ascending (a reservation's machines).
int machine_index_compare(void* a, void* b);
// A machine index's printing of one machine: its name, priority and
// load figure, read under the machine's lock held shared, with the lock's
// trace lines.
template <>
struct BTreePrint<cmMachine> {
    static void print(cmMachine* m);
};
// Lists the server path, one line a machine (the printing above; the
// callers list it when D_MACHINE is on). The machines are gathered under
// the path's own lock and each is printed once that lock is given up: the
// listing never holds the two together, as a path change holds the
// machine's lock and then the path's.
void list_server_path(BTreeManager<cmMachine, cmMachine>& path);

class cmStep;
// The steps the negotiator holds for the job queue daemon on the host,
// each referenced (the caller releases them).
std::vector<cmStep*> steps_of_schedd(const char* host);

#endif
