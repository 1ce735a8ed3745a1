// Step: a job step that stands for itself: its identifier, state, flags,
// times, priorities, step variables, nodes (with their tasks), host list,
// dependencies and messages. Each daemon installs its own subclass through
// Step::_allocFcn so that decoded steps are its own.
//
// A state change is one four-field update (previous := current, current :=
// new, change time := now, reported copy := new), logged with flag 1 as
// "KW: Step <id>: state change <old>(old)-><cur>(cur)-><new>(new)".
//
// Stream form: the (number, element) items of visit(), chosen by the
// stream's route word (run-time texts stay out of the job queue file and
// the history file; the environment stays out of replies to commands).
#ifndef VORAX_RECORDS_JOB_STEP_H
#define VORAX_RECORDS_JOB_STEP_H

#include <iosfwd>
#include <map>
#include <memory>
#include <string>

#include "records/job/job_step.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/containers/rare_text.h"
#include "foundation/containers/rare_texts.h"
#include "foundation/containers/shared_text.h"
#include "foundation/containers/simple_vector.h"
#include "foundation/objects/field_io_fwd.h"
#include "foundation/objects/record_slot.h"
#include "records/job/rset_req.h"
#include "records/job/status.h"

class Event;
class FairShareHashtable;
class KwMachine;
template <class Object, class Attribute>
class AttributedList;
template <class Object, class Attribute>
struct EmptyAttributedList;
class KwSwitchTable;
class NodeMachineUsage;
class StepSwitchTableFunctor;
class KwAdapter;
class Timer;
class Job;
class JobQueue;
class Node;
class Task;
class TaskInstance;
class TaskVars;
class AdapterReq;

// A visitor of the adapters a step's machines use (Step::traverseAdapters):
// non-zero to go on, 0 to stop at the adapter.
class StepAdapterFunctor {
public:
    virtual ~StepAdapterFunctor() {}
    virtual int operator()(KwAdapter* adapter) = 0;
};

class Step : public JobStep {
public:
    typedef Step* (*AllocFcn)();
    // Factory hook: creates the process's step class (default Step).
    static AllocFcn _allocFcn;
    static Step* createNew();

    // The job queue store of the spool code; a process without one answers
    // 0 from addToQueue/getFromQueue.
    static int (*queueStore)(JobQueue&, Step&);
    static int (*queueFetch)(JobQueue&, Step&);

    enum state_code {
        IDLE = 0, PENDING = 1, STARTING = 2, RUNNING = 3, COMPLETE_PENDING = 4, REJECT_PENDING = 5,
        REMOVE_PENDING = 6, VACATE_PENDING = 7, COMPLETED = 8, REJECTED = 9, REMOVED = 10, VACATED = 11,
        CANCELED = 12, NOT_RUN = 13, TERMINATED = 14, UNEXPANDED = 15, SUBMISSION_ERR = 16, HOLD = 17,
        DEFERRED = 18, NOT_QUEUED = 19, PREEMPTED = 20, PREEMPT_PENDING = 21, RESUME_PENDING = 22
    };
    static const int STATE_REMOVED = REMOVED;
    // USER_ENV_PROLOG: the job queue daemon that started the step names a
    // user environment prolog or epilog in its configuration; the starter
    // runs neither for a step without it.
    enum Flag : unsigned int {
        USER_ENV_PROLOG = 0x1, MOVEJOB_HOLD = 0x2, ORDERED = 0x4, SYSTEM_HOLD = 0x8, USER_HOLD = 0x10,
        MAXQUEUED_USER = 0x20,
        MAXQUEUED_GROUP = 0x40, MAXQUEUED_CLASS = 0x80, BULKXFER = 0x1000, FLAG_MODIFY_HOLD = 0x8000,
        IMMEDIATE = 0x10000, NO_ALLOCATE = 0x20000, WAIT_CLUSTER_MACHINES = 0x40000,
        SYSPRIO_FIXED = 0x200000, CLASS_SWITCH = 0x400000, SCHEDD_DOWN_MARK = 0x2000000,
        DEPENDENCY_UNRESOLVED = 0x40000000, SYSTEM_HOLD_ANY = 0x800a
    };
    enum Mode { SERIAL = 0, PARALLEL = 1, PVM = 2, NQS = 3, HEXASPAN = 4 };
    enum NodeUsage { SHARED = 0, SHARED_STEP = 1, NOT_SHARED_STEP = 2, NOT_SHARED = 3, SLICE_NOT_SHARED = 4 };

    Step();
    ~Step() override;

    // ---- Context slots ----
    KW_Type sub_type() const override { return KWT_STEP; }
    const char* type_name() const override { return "Step"; }
    JOBCODEC_DECLARE();
    int routeFastPath(KwStream& s) override;
    int verify_content() override;
    int get_ref(const char* label) override;
    int rel_ref(const char* label) override;
    void contextLock(KwStream* s) override;
    void contextReadLock(KwStream* s) override;
    void contextUnLock(KwStream* s) override;
    // The hooks' work for a step that may be null: kind 0 write lock,
    // 1 read lock, 2 release.
    static void lockHook(Step* step, KwStream* s, int kind);

    // ---- Step slots, in order ----
    virtual const string& id() const { return stepIdentifier; }
    virtual JobStep* getFirstJobStep(UiLink<JobStep>*&) { return this; }
    virtual JobStep* getNextJobStep(UiLink<JobStep>*&) { return nullptr; }
    virtual int size() { return 1; }
    virtual int registerDependency(JobStep* on);
    virtual void addPred(Step* s);
    virtual Step* removePred(Step* s);
    void addSucc(Step* s) override { JobStep::addSucc(s); }
    Step* removeSucc(Step* s) override { return JobStep::removeSucc(s); }
    // Look-ups by name (the int is unused; found is set to 1 or 0).
    virtual TaskVars* getTaskVars(const string& name, int, int& found);
    virtual StepVars* getStepVars(const string& name, int, int& found);
    virtual Step* getStep(const string& name, int, int& found);
    virtual Node* getNode(const string& name, int, int& found);
    virtual Task* getTask(const string& name, int, int& found);
    virtual TaskInstance* getTaskInstance(const string& name, int, int& found);
    virtual Job* job() const { return owner; }
    Element* key() override { return JobStep::key(); }
    int matches(Element* e) override { return JobStep::matches(e); }
    // Whether the step travels with its job on the stream being written:
    // the thread's route filter decides (the start order of a step lets
    // through that step only); a daemon's step class may leave out more.
    int enableRoute() override { return Context::enableRoute(); }
    virtual int addToQueue(JobQueue& q);
    virtual int getFromQueue(JobQueue& q);
    // Builds the identifier from the job's and the step number:
    // "<job id>.<number>".
    virtual const string& createId();
    virtual void printMe(std::ostream& os);
    virtual void removeDispatchData();
    virtual void generateMachineList() {}

    const string& stepId() const override { return id(); }

    // ---- state ----
    int state() const { return stateValue; }
    int previousState() const { return previousStateValue; }
    int stateChangeTime() const { return stateChangeTimeValue; }
    int reportedState() const { return reportedStateValue; }
    // The state a daemon reported for the step (the next state change
    // overwrites it).
    void reportedState(int st) { reportedStateValue = st; }
    // Changes the state (nothing when already there); 1 when changed.
    int changeState(int newState);
    // Name of a state; a hold is named by the hold flags given.
    static const char* stateName(int code, unsigned int holdFlags = 0);
    const char* stateName() const { return stateName(stateValue, stepFlags); }
    int isIdleLike() const;
    int isRunningLike() const;
    int isTerminal() const;
    // Back to Idle with the dispatch data cleared (the flag keeps the
    // dispatch count).
    void restoreStepToIdle(bool keepCount);
    // Forgets the machine-line partition the step was started on: its
    // name and every partition field above return to their none values.
    void resetQxStepData();
    // Forgets the SYSPRIO last evaluated for the step (sysprio 0); the
    // priority the step orders by (q_sysprio) and its previous value stay.
    void resetSysprio() { sysprio = 0; }
    // Passes an ending step's completion on to its data-staging steps; a
    // step without data staging has none, so there is nothing to do.
    void setExitCodeForDstgSteps() {}

    unsigned int flags() const { return stepFlags; }
    void flags(unsigned int f) { stepFlags = f; }
    int isSystemHold() const { return (stepFlags & SYSTEM_HOLD_ANY) != 0; }
    int isUserHold() const { return (stepFlags & USER_HOLD) != 0; }

    // ---- messages (guarded by messagesLock) ----
    const string& getMessages(string& out);
    void setMessages(const string& text);
    void messages(const string& text);
    void clearMessages();

    // ---- parts ----
    void job(Job* j) { owner = j; }
    void setId(const string& i) { stepIdentifier = i; }
    void addNode(Node* n);    // the step keeps one reference
    int nodeCount() const { return nodes.count; }
    Node* firstNode();
    int initiatorCount();     // tasks of all nodes (master excluded)
    Task* masterTask();
    // Records the SMT setting a machine of the step reported with its
    // status (the last report of each machine holds); smtStatus answers
    // it, -1 for a machine that reported none.
    void updateSmtStatus(const string& machine, int smt);
    int smtStatus(const string& machine) const;
    void addHostList(const char* host);
    // The entry at index becomes host; the list grows with empty entries
    // up to it.
    void addHostList(const string& host, int index);
    // The entries an indexed add left empty are dropped, the others keep
    // their order.
    void expandHostList();
    // Keeps the task geometry as it is now (savedTaskGeometry) before the
    // nodes are given host-list indices.
    void saveTaskGeometry() { savedTaskGeometry = taskGeometry; }
    int mplID() const { return mpl; }
    void mplID(int m) { mpl = m; }

    // ---- machine-status list: each machine the step uses, with the
    // step's status there ----
    typedef void* MachineCursor;
    // The status record of the machine (new, or the one already there).
    Status* addMachine(KwMachine& m);
    Status* machineStatus(KwMachine& m);
    // 1 when the machine was in the list.
    int removeMachine(KwMachine& m);
    int machineCount() const;
    // Whether a placement must choose a switch fabric: the step has an
    // adapter requirement of user space (IP requirements need none).
    int requiresFabric();
    // Walk in list order; null at the end (and for an empty list).
    KwMachine* getFirstMachine(MachineCursor& cur);
    KwMachine* getNextMachine(MachineCursor& cur);
    // Makes the list hold exactly the machines of the step's nodes, each
    // once, in node order; a machine already listed keeps its status.
    // Answers the machine count.
    int refreshMachineList();
    // Makes the task instances of a placed step from its nodes' machines,
    // replacing any earlier ones: the master task of each node gets one
    // instance (task id -1) on the node's first machine; in a parallel
    // step every other task gets numTasks instances per node instance on
    // each of the node's machines, numbered from 0 across the step.
    // Answers the number of instances made.
    int assignTaskInstances();
    AttributedList<KwMachine, Status>& machineStatusList();
    // The names of the machines the step ran on: its machine-status list
    // when that has machines, else the names a history record gave (a
    // history record carries the names alone, so reading one never looks
    // machines up nor changes the reader's machine records).
    void ranOnMachines(SimpleVector<string>& out);
    // Recomputes the step's starter and step usage totals: the sum of
    // every dispatch usage of its usage per machine, a machine it left
    // included (a listed machine's current dispatch that no usage update
    // has filled counts with the status's own usages), and of the status
    // of each listed machine without usage per machine (a step stored by
    // an older writer): its dispatch usage when it has one, else the
    // status's own usages.
    void recalcUsageTotal();
    // The step's usage per machine it was dispatched to, each with the
    // usage of every dispatch there (the job queue daemon's: kept in its
    // job queue file and written into the history record, never sent to
    // another daemon). findMachineUsage answers null for a machine without
    // one; addMachineUsage the machine's, made when there is none.
    MachineUsage* findMachineUsage(const string& machine);
    MachineUsage* addMachineUsage(const string& machine);
    UiList<MachineUsage>& machineUsageList() { return machineUsages; }

    // The step's fair-share usage: a new table (the caller's) of two
    // records, the job's owner and the step's group, each holding the
    // step's CPU seconds (user plus system of its usage total) and no
    // machine-line usage, stamped with the completion time (now when none
    // is set, and for a vacated step, which has none). Null without an
    // owner.
    FairShareHashtable* getFairShareData(const char* label, int vacated);

    // ---- resource set and switch tables ----
    // The request, made on first use (a step without one holds none; this
    // accessor hands out a request to change, so it makes one).
    RSetReq& rsetReq() {
        return rset.make([this](RSetReq& r) { r.step(this); });
    }
    // The request to read: the step's own, or the empty one while it has
    // none (which points back to no step); reading makes nothing.
    const RSetReq& rsetReq() const { return rset.get(); }
    // Appends a switch table (the step keeps one reference).
    void addSwitchTable(KwSwitchTable* t);
    int switchTableCount() const { return switchTables.count; }
    // Calls f once per (switch adapter, table) pair: for each table in
    // list order, each switch adapter of the machine (members of adapter
    // managers included, in the machine's order) whose network id is the
    // table's network and whose lid is one of the table's lids. Stops at
    // the first 0 and answers 0; 1 after a full walk. The caller holds
    // the machine's lock.
    int traverseSwitchTables(StepSwitchTableFunctor& f, KwMachine& machine);
    // The same over the machine that localMachine names (the daemon sets
    // the hook); without one nothing is visited and 1 is answered.
    int traverseSwitchTables(StepSwitchTableFunctor& f);
    // Calls f with each adapter the step's machines use, node by node and
    // machine by machine in list order; answers the adapter at which f
    // answered 0, or null after a full walk.
    KwAdapter* traverseAdapters(StepAdapterFunctor& f);
    static KwMachine* (*localMachine)();
    // Writes every switch table of the step to the log (D_SWITCH).
    void displaySwitchTable();
    // Rebuilds the switch tables from the user-space adapter usages of the
    // step's nodes: one table per (protocol, network), one entry per
    // usage with a window (window, the adapter's lid, the entry's task
    // number in the table). Answers the number of tables.
    int buildSwitchTable();
    // Gives the step's tasks on machine m an IP adapter usage, for a
    // parallel step that names no adapter: one usage of the machine's
    // adapter that the network name names (its interface name, address
    // or adapter name), else of its first plain adapter; switch adapters
    // and aggregates serve only as named. A usage of IP is shared and
    // holds no window or memory, so the tasks and the service time
    // (when) charge nothing on the adapter. A machine that already has a
    // usage of that adapter for the node keeps it. Answers 1 when a
    // usage was added, 0 when the machine has no such adapter (logged).
    int addIPAdapter(const string& netName, KwMachine* m, NodeMachineUsage* u, int tasks, int when);

    // ---- members ----
    Semaphore stepLock;
    Semaphore messagesLock;
    RareText messagesText;

    SharedText name;
    int number;
    unsigned int stepFlags;
    int mode;
    int nodeUsage;
    int dispatchTime;
    int wallClockUsed;
    int endExtension;
    int endExtensionPreempted;
    int ckptRunning;
    int ckptStart;
    int ckptGoodTime;
    int ckptFailedTime;
    int ckptLastDuration;
    int ckptAccumTime;
    int ckptOrderType;
    int preemptStart;
    int preemptedSeconds;
    int preemptable;
    RareText preemptionText;
    RareText preemptingStep;
    SimpleVector<string> preemptWaitList;
    RareText taskGeometry;
    RareText savedTaskGeometry;   // not sent
    SimpleVector<string> hostList;
    RareTexts ranOn;   // decoded from a history record
    RareText dependency;
    int jobKey;
    unsigned long long accountingKey;
    int prio;
    int userSysprio, groupSysprio, classSysprio, sysprio, q_sysprio, prev_q_sysprio;
    int userHoldTime, userHoldStart, systemHoldStart;
    int waitQueue;
    int queue_date;
    int completionDate;
    int completionCode;
    int startTime;
    int dispatchCount;
    RareText tracker, trackerArgs;
    SharedText umask;
    // The lowest protocol version among the step's machines, lowered by
    // the negotiator when it starts the step; this daemon's own until then.
    int oldestVersion;
    RareText reservation_id;
    RareText requested_reservation_id;
    int reservation_binding_method;   // 4 firm, 8 soft
    int recurring;
    int fanout;             // 0 global
    // The machine-line partition the step was started on (copied from the
    // partition when the start is dispatched; empty name: none), and what
    // the control system reports of it and of the step's job there.
    RareText partitionId;
    int partitionSize = 0;                  // c-nodes
    int partitionShape[3] = {0, 0, 0};      // base partitions (or c-nodes) in x, y, z
    int partitionConnection = 0;            // qx_connection_t
    RareTexts partitionBPs;      // base-partition names
    RareTexts partitionIONodes;  // I/O-node names of a small partition
    // The HTC type of the partition the step was booted on (0 none).
    int partitionType = 0;
    int partitionState = 6;                 // qx_partition_state_t, 6 unknown
    int partitionDbJobId = -1;              // the control system's job number, -1 none known
    int partitionJobState = 6;              // qx_job_state_t, 6 none
    RareText partitionErrorText;
    RareText replikonId;
    // Checkpoint-product (Replikon) addressing: the partition manager's
    // host and adapter, and the step's virtual addresses.
    RareText pmdHostName, pmdAdapterAddress, pmdNetmask, pmdPhysnet;
    RareText masterVirtualIp, virtualNetmask, peHost, physicalNetwork, virtualIpText;
    int preemptTime;          // time of the last preemption (0 none)
    RareText preemptionHistory; // records separated by newlines
    int taskGeometryCount;    // positive: the step has a task geometry
    int totalNodes;         // machine total
    int totalTasks;         // initiator total
    // The negotiator's waiting queue the step stands in (its queue code,
    // 0 when none) and its 1-based position there.
    struct QueueInfo { int code; int position; };
    QueueInfo queue_info;
    // The scheduler's step-wide result of its last decision on the step
    // (StepScheduleResult; code 0: none).
    long long scheduleResultCode;
    RareText scheduleResultText;
    UiList<Node> nodes;
    // Made with the first predecessor (most steps depend on none).
    std::unique_ptr<UiList<Step>> predecessors;
    UiList<AdapterReq> adapterReqs;
    UiList<KwSwitchTable> switchTables;   // one reference each
    // Held once the step has a machine (record_slot.h).
    RecordSlot<AttributedList<KwMachine, Status>, EmptyAttributedList<KwMachine, Status>> machineStatuses;
    UiList<MachineUsage> machineUsages;   // one reference each
    // Held when set (record_slot.h): most steps ask for no resource set,
    // and a step has no usage until it runs.
    RecordSlot<RSetReq> rset;
    RecordSlot<Rusage> starterUsageTotal;
    RecordSlot<Rusage> stepUsageTotal;

    // Wall-clock limit timers and the events their watchers wait on: null
    // until the execution daemon arms a limit. The step points at them but
    // never frees them (each watcher frees its own); they do not travel.
    // The SMT settings the step's machines reported (updateSmtStatus); not
    // sent anywhere. Made with the first report (a queued step has none).
    std::unique_ptr<std::map<std::string, int>> smtStatuses;

    Timer* _soft_wall_clock_timer;
    Timer* _hard_wall_clock_timer;
    Event* _soft_wall_clock_event;
    Event* _hard_wall_clock_event;

protected:
    Job* owner;              // not referenced: the job holds the step
    int stateValue;
    int previousStateValue;
    int stateChangeTimeValue;
    int reportedStateValue;
    int mpl;
};

// 1 when the text is an acceptable job or step identifier: 1 to 1024
// printable characters without blanks.
int valid_identifier(const string& id);

#endif
