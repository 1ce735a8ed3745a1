// Steps: state changes, lock hooks, messages, look-ups and the stream form.
#include "records/job/step.h"

#include <cstring>
#include <ctime>
#include <ostream>

#include "records/job/job.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_protocol.h"
#include "records/job/node.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/job/task_instance.h"
#include "foundation/objects/field_io.h"
#include "foundation/objects/fair_share_data.h"
#include "foundation/objects/fairshare_hashtable.h"
#include "records/job/credential.h"
#include "foundation/objects/job_specs.h"
#include "records/machine/adapter_req.h"
#include "records/job/switch_table.h"
#include "records/machine/kw_adapter.h"
#include "records/machine/kw_machine.h"
#include "records/machine/node_machine_usage.h"
#include "foundation/objects/attributed_list.h"

// Keeps a step's working state and turns it into its stream form. Nodes name the machines;
// refreshMachineList merges those into the machine-status list and then hands out task instances,
// while buildSwitchTable reads the same node lists. Usage gathers in per-machine records,
// recalcUsageTotal sums it, and getFairShareData reads the totals as they stand, so they must be
// current first. Nodes, adapter requests, switch tables and machine usages hold one reference per
// element, given back in the destructor. The step lock is taken through context hooks, and
// messages have their own lock. Function pointers supply allocation, queue storage and the local
// machine.
Step::AllocFcn Step::_allocFcn = nullptr;
// Both queue hooks are null until a program installs them. addToQueue and getFromQueue test for
// that, log it and return 0, so a program without a queue store can still use steps.
int (*Step::queueStore)(JobQueue&, Step&) = nullptr;
int (*Step::queueFetch)(JobQueue&, Step&) = nullptr;
// While this is null, or when it returns null, the one-argument traverseSwitchTables walks nothing
// and still returns 1.
KwMachine* (*Step::localMachine)() = nullptr;

namespace {
// The factory is given this wrapper instead of a direct constructor call, so an _allocFcn
// installed after start-up still decides what kind of step a decoded record becomes.
Context* allocateStepContext() { return Step::createNew(); }
// The constructor of the static object does the registration, so it runs during static
// initialisation. context_factory() therefore has to be usable at that point, before main.
struct RegisterStep {
    RegisterStep() { context_factory().add_context_allocator(KWT_STEP, allocateStepContext); }
} registerStep;

// Serves the trace lines. A semaphore whose internal part does not exist reads as 0, so a logged 0
// does not by itself prove that the lock is held. The value is a snapshot that another thread may
// change before the line is written.
int lockValue(Semaphore& s) { return s.internal() ? s.internal()->value.load() : 0; }
}  // namespace

// The installed allocator lets a program substitute its own subclass of Step. Code that makes a
// step for general use should come through here, since a plain new Step() would bypass that
// choice.
Step* Step::createNew() { return _allocFcn ? _allocFcn() : new Step(); }

// Accepts 1 to 1024 characters, each from 0x21 to 0x7e, so blanks, control characters and
// non-ASCII bytes are refused. For example "host.12.0" passes and "host 12" fails at the blank.
// verify_content rejects a received step by this test.
int valid_identifier(const string& id) {
    int n = id.length();
    if (n < 1 || n > 1024)
        return 0;
    for (const char* p = id.chars(); *p; p++)
        if ((unsigned char)*p <= ' ' || (unsigned char)*p >= 0x7f)
            return 0;
    return 1;
}

// Current, previous and reported state all start as IDLE, so the first changeState logs Idle both
// as the old and as the current state. jobKey starts at -1, not 0, a new step is preemptable, and
// oldestVersion starts at this program's own protocol version.
Step::Step()
    : stepLock(1, 0, Semaphore::SEM_DEFAULT), messagesLock(1, 0, Semaphore::SEM_DEFAULT), number(0), stepFlags(0),
      mode(SERIAL), nodeUsage(SHARED), dispatchTime(0), wallClockUsed(0), endExtension(0),
      endExtensionPreempted(0), ckptRunning(0), ckptStart(0), ckptGoodTime(0), ckptFailedTime(0),
      ckptLastDuration(0), ckptAccumTime(0), ckptOrderType(0), preemptStart(0), preemptedSeconds(0),
      preemptable(1), preemptWaitList(0, 5), hostList(0, 5), jobKey(-1), accountingKey(0), prio(0),
      userSysprio(0), groupSysprio(0), classSysprio(0), sysprio(0), q_sysprio(0), prev_q_sysprio(0),
      userHoldTime(0), userHoldStart(0), systemHoldStart(0), waitQueue(0), queue_date(0), completionDate(0),
      completionCode(0), startTime(0), dispatchCount(0), oldestVersion(KW_PROTOCOL_VERSION), reservation_binding_method(0), recurring(0),
      fanout(0), preemptTime(0), taskGeometryCount(0), totalNodes(0), totalTasks(0), queue_info{0, 0}, scheduleResultCode(0),
      _soft_wall_clock_timer(nullptr), _hard_wall_clock_timer(nullptr), _soft_wall_clock_event(nullptr),
      _hard_wall_clock_event(nullptr), owner(nullptr), stateValue(IDLE), previousStateValue(IDLE),
      stateChangeTimeValue(0), reportedStateValue(IDLE), mpl(0) {}

// The map is made by the first update, so a step without any SMT report carries no map. A second
// report for the same machine replaces the first.
void Step::updateSmtStatus(const string& machine, int smt) {
    if (!smtStatuses) smtStatuses.reset(new std::map<std::string, int>());
    (*smtStatuses)[machine.chars()] = smt;
}

// The result -1 stands both for a step without a map and for a machine that has not reported. The
// look-up uses find because operator[] would insert a 0 for an unknown machine, which would then
// read as a reported value.
int Step::smtStatus(const string& machine) const {
    if (!smtStatuses) return -1;
    auto it = smtStatuses->find(machine.chars());
    return it == smtStatuses->end() ? -1 : it->second;
}

// Each element is unlinked before its reference is given back, so the list does not point at an
// object that the release may have destroyed. An element that someone else also holds lives on
// after the step.
Step::~Step() {
    while (Node* n = nodes.delete_first())
        n->rel_ref(nullptr);
    while (AdapterReq* a = adapterReqs.delete_first())
        a->rel_ref(nullptr);
    while (KwSwitchTable* t = switchTables.delete_first())
        t->rel_ref(nullptr);
    while (MachineUsage* u = machineUsages.delete_first())
        u->rel_ref(nullptr);
    // addPred takes no reference on the steps it lists, so none is given back here, unlike for the
    // four lists above.
    predecessors.reset();
}

// ---------------------------------------------------------------------
// Reference counts

int Step::get_ref(const char* label)
{
    // Taking and giving back use the same traced_ref with +1 and -1 and matching texts, so the two
    // sides can be paired in a trace by step id and label.
    return traced_ref(1, "+REF(STEP): %s: count incremented to %d, label %s.\n", id(), label);
}

int Step::rel_ref(const char* label)
{
    return traced_ref(-1, "-REF(STEP): %s: count decremented to %d, label %s.\n", id(), label);
}

// ---------------------------------------------------------------------
// State

const char* Step::stateName(int code, unsigned int holdFlags) {
    // The state code is the index into this table, so the names must stay in the order of the
    // state codes, from IDLE at 0 to RESUME_PENDING at 22. A state inserted in the middle needs
    // its name at the same place, or the later states are all reported under the wrong name.
    static const char* const names[] = {"Idle", "Pending", "Starting", "Running", "Complete Pending",
                                        "Reject Pending", "Remove Pending", "Vacate Pending", "Completed",
                                        "Rejected", "Removed", "Vacated", "Canceled", "Not Run", "Terminated",
                                        "Unexpanded", "Submission Error", "Hold", "Deferred", "Not Queued",
                                        "Preempted", "Preempt Pending", "Resume Pending"};
    // A held step is named from its flags, not from the table. Both kinds of flag give "User &
    // System Hold", and a HOLD state with neither gives plain "Hold". SYSTEM_HOLD_ANY is used as a
    // mask, so one of its bits is enough.
    if (code == HOLD) {
        int user = (holdFlags & USER_HOLD) != 0;
        int sys = (holdFlags & SYSTEM_HOLD_ANY) != 0;
        if (user && sys)
            return "User & System Hold";
        if (user)
            return "User Hold";
        if (sys)
            return "System Hold";
        return "Hold";
    }
    // Keeps a code from a damaged or foreign record from indexing outside the table.
    if (code < 0 || code > RESUME_PENDING)
        return "Unknown";
    return names[code];
}

// Returns 1 when the state changed and 0 when the step was already in it. In the second case
// nothing is touched, so the change time keeps telling when the state was first entered and the
// previous state is not overwritten with the current one.
int Step::changeState(int newState) {
    if (stateValue == newState)
        return 0;
    // Logged before the assignments because it needs the previous state that they are about to
    // replace. A step that went from Idle to Pending and now starts logs
    // Idle(old)->Pending(cur)->Starting(new). Holds are named from the flags as they are at this
    // moment.
    dprintfx(D_ALWAYS, 0, "KW: Step %s: state change %s(old)->%s(cur)->%s(new)\n", id().chars(),
             stateName(previousStateValue, stepFlags), stateName(stateValue, stepFlags),
             stateName(newState, stepFlags));
    previousStateValue = stateValue;
    stateValue = newState;
    stateChangeTimeValue = (int)time(nullptr);
    reportedStateValue = newState;
    return 1;
}

// isIdleLike, isRunningLike and isTerminal divide the states between them without overlap. A new
// state has to be given to one of them, or all three will answer 0 for it.
int Step::isIdleLike() const {
    switch (stateValue) {
    case IDLE: case UNEXPANDED: case HOLD: case DEFERRED: case NOT_QUEUED: return 1;
    default: return 0;
    }
}

// Running-like means that the step is somewhere between dispatch and its end. It therefore takes
// in preempted steps and those on their way out, such as REMOVE_PENDING, and not just the ones
// whose tasks are executing.
int Step::isRunningLike() const {
    switch (stateValue) {
    case PENDING: case STARTING: case RUNNING: case COMPLETE_PENDING: case REJECT_PENDING:
    case REMOVE_PENDING: case VACATE_PENDING: case PREEMPTED: case PREEMPT_PENDING: case RESUME_PENDING:
        return 1;
    default: return 0;
    }
}

// The range test relies on the order of the state codes: a state added between COMPLETED and
// TERMINATED becomes terminal without a change here. SUBMISSION_ERR lies outside that range and is
// tested on its own.
int Step::isTerminal() const {
    return (stateValue >= COMPLETED && stateValue <= TERMINATED) || stateValue == SUBMISSION_ERR;
}

// Clears what the last dispatch left in the step's own fields. The state, the dispatch count, the
// machine-status list and the per-machine usage stay, so the usage of earlier dispatches still
// counts in recalcUsageTotal.
void Step::removeDispatchData() {
    dispatchTime = 0;
    startTime = 0;
    wallClockUsed = 0;
    hostList.clear();
}

// With keepCount the step still knows how often it was dispatched. For a step that is already IDLE
// the dispatch data is cleared all the same, but changeState returns early and the state change
// time stays as it was.
void Step::restoreStepToIdle(bool keepCount) {
    removeDispatchData();
    if (!keepCount)
        dispatchCount = 0;
    changeState(IDLE);
}

void Step::resetQxStepData() {
    // Not every field rests at 0 or empty: partitionState and partitionJobState go back to 6 and
    // partitionDbJobId to -1. Zeroing the whole group would therefore not be the same reset.
    partitionId = "";
    partitionSize = 0;
    for (int k = 0; k < 3; k++) partitionShape[k] = 0;
    partitionConnection = 0;
    partitionBPs.clear();
    partitionIONodes.clear();
    partitionType = 0;
    partitionState = 6;
    partitionDbJobId = -1;
    partitionJobState = 6;
    partitionErrorText = "";
}

// ---------------------------------------------------------------------
// Lock hooks

void Step::lockHook(Step* step, KwStream* s, int kind) {
    // Both tables are indexed by kind: 0 takes the lock for write, 1 for read, 2 releases it. The
    // numbers in lines are constants printed in the trace, so they do not follow edits to this
    // code.
    static const char* const sigs[] = {"virtual void Step::contextLock(KwStream*)",
                                       "virtual void Step::contextReadLock(KwStream*)",
                                       "virtual void Step::contextUnLock(KwStream*)"};
    static const int lines[] = {1613, 1620, 1627};
    if (kind < 0 || kind > 2)
        return;
    const char* sig = sigs[kind];
    // Lock and unlock must be called with streams of the same route. After a lock call on a
    // history stream nothing is held, and an unlock with another stream would then raise the
    // semaphore without a matching p() or pr(). This test comes first, so the history route also
    // logs nothing.
    if (s && s->routeFlag() == JR_HISTORY)
        return;   // the history writer takes no step lock
    if (!step) {
        if (kind == 0)
            dprintfx(D_LOCKING, 0, "%s: Attempt to lock null Step exclusive at line %d\n", sig, lines[kind]);
        else if (kind == 1)
            dprintfx(D_LOCKING, 0, "%s: Attempt to lock null Step shared at line %d\n", sig, lines[kind]);
        else
            dprintfx(D_LOCKING, 0, "%s: Attempt to release lock on null Step at line %d\n", sig, lines[kind]);
        return;
    }
    Semaphore& lock = step->stepLock;
    switch (kind) {
    case 0:
        // The value is traced before the call that may block and again after it. A first line
        // without a following "Got" line in the log shows a thread still waiting, and for which
        // step.
        dprintfx(D_LOCKING, 0, "%s-%d: Attempting to lock Step %s for write, value = %d\n", sig, lines[kind],
                 step->id().chars(), lockValue(lock));
        lock.p();
        dprintfx(D_LOCKING, 0, "%s: Got Step write lock, value = %d\n", sig, lockValue(lock));
        break;
    case 1:
        dprintfx(D_LOCKING, 0, "%s-%d: Attempting to lock Step %s for read, value = %d\n", sig, lines[kind],
                 step->id().chars(), lockValue(lock));
        lock.pr();
        dprintfx(D_LOCKING, 0, "%s: Got Step read lock, value = %d\n", sig, lockValue(lock));
        break;
    default:
        dprintfx(D_LOCKING, 0, "%s-%d: Releasing lock on Step %s , value = %d\n", sig, lines[kind],
                 step->id().chars(), lockValue(lock));
        // One v() ends both a read and a write lock, which is why there is a single release kind
        // for the two ways of locking.
        lock.v();
        break;
    }
}

void Step::contextLock(KwStream* s) { lockHook(this, s, 0); }
void Step::contextReadLock(KwStream* s) { lockHook(this, s, 1); }
void Step::contextUnLock(KwStream* s) { lockHook(this, s, 2); }

// ---------------------------------------------------------------------
// Messages

const string& Step::getMessages(string& out) {
    // The text is copied into the caller's string under the read lock, and the reference returned
    // is to that copy. The caller can go on using it after the lock is released, while other
    // threads replace or extend the step's own text.
    static const char* const sig = "const String& Step::getMessages(String&)";
    dprintfx(D_LOCKING, 0, "%s: Getting read lock of messages lock, value = %d\n", sig, lockValue(messagesLock));
    messagesLock.pr();
    dprintfx(D_LOCKING, 0, "%s: Got messages lock for read, value = %d\n", sig, lockValue(messagesLock));
    out = messagesText;
    dprintfx(D_LOCKING, 0, "%s: Releasing messages lock, value = %d\n", sig, lockValue(messagesLock));
    messagesLock.v();
    return out;
}

namespace {
// The shared path for the changes to the message text: lock for write, run the change, release.
// The change runs with the lock held, so it must not call getMessages, setMessages or another
// method that takes the same lock. The signature is passed in so the trace names the real caller.
template <class F>
void underMessagesLock(Semaphore& lock, const char* sig, F change) {
    dprintfx(D_LOCKING, 0, "%s: Attempting to get messages lock, value = %d\n", sig, lockValue(lock));
    lock.p();
    dprintfx(D_LOCKING, 0, "%s: Got messages lock, value = %d\n", sig, lockValue(lock));
    change();
    dprintfx(D_LOCKING, 0, "%s: Releasing messages lock, value = %d\n", sig, lockValue(lock));
    lock.v();
}
}  // namespace

// Replaces the whole text, whereas messages() below appends to it.
void Step::setMessages(const string& text) {
    underMessagesLock(messagesLock, "void Step::setMessages(const String&)", [&] { messagesText = text; });
}

// Appends without putting anything between the old and the new text, so a caller that wants
// separate lines has to bring its own line ends.
void Step::messages(const string& text) {
    underMessagesLock(messagesLock, "void Step::messages(const String&)", [&] { messagesText += text; });
}

void Step::clearMessages() {
    // Messages are only ever set under their lock: a step whose lock was
    // never made has none to clear (most queued steps never have any).
    if (!messagesLock.made())
        return;
    underMessagesLock(messagesLock, "void Step::clearMessages()", [&] { messagesText = ""; });
}

// ---------------------------------------------------------------------
// Dependencies, parts and look-ups

int Step::registerDependency(JobStep* on) {
    // The cast gives null for a null argument and for a JobStep that is not a Step. Both are
    // refused with 0, as is a step that would depend on itself and so could not become ready.
    Step* s = dynamic_cast<Step*>(on);
    if (!s || s == this)
        return 0;
    // The dependency is recorded on both sides, here as a predecessor and there as a successor.
    // Whoever removes one side has to remove the other too, or the two steps disagree.
    addPred(s);
    s->addSucc(this);
    return 1;
}

void Step::addPred(Step* s) {
    // The list is made with the first predecessor, so a null pointer means that there are no
    // dependencies. Code reading predecessors has to test for that.
    if (!predecessors) predecessors.reset(new UiList<Step>());
    predecessors->insert_last(s);
}

// The list is given back with its last predecessor.
Step* Step::removePred(Step* s) {
    if (!predecessors) return nullptr;
    // The result is fetched before the list may go. Removing the last predecessor destroys the
    // list, so a caller that is walking it must not use its cursor after that call.
    Step* found = predecessors->delete_elem(s);
    if (predecessors->count == 0) predecessors.reset();
    return found;
}

void Step::addNode(Node* n) {
    if (!n)
        return;
    // This reference belongs to the step and is given back in the destructor. A caller that holds
    // a reference of its own still has to release that one itself.
    n->get_ref(nullptr);
    nodes.insert_last(n);
}

Node* Step::firstNode() {
    UiList<Node>::cursor_t cur = nullptr;
    return nodes.next(cur);
}

// Counted afresh from the nodes at each call, without a cached value to keep in step. The stream
// form's task count in FETCH mode comes from here.
int Step::initiatorCount() {
    int n = 0;
    UiList<Node>::cursor_t cur = nullptr;
    for (Node* node = nodes.next(cur); node; node = nodes.next(cur))
        n += node->initiatorCount(0);
    return n;
}

// Nodes are searched in list order and the first master task found ends the search. Null means
// that the step has no nodes or that none of their tasks is a master.
Task* Step::masterTask() {
    UiList<Node>::cursor_t cur = nullptr;
    for (Node* node = nodes.next(cur); node; node = nodes.next(cur)) {
        UiList<Task>::cursor_t tc = nullptr;
        for (Task* t = node->tasks.next(tc); t; t = node->tasks.next(tc))
            if (t->isMaster())
                return t;
    }
    return nullptr;
}

// Appends at the end and ignores a null or empty name, so blank entries in the list come from the
// indexed form below and not from here.
void Step::addHostList(const char* host) {
    if (host && *host)
        hostList.insert(string(host));
}

// Lets hosts arrive in any order. Setting index 2 in an empty list first fills it to three blank
// entries and then writes the third, and a later call for index 0 replaces its blank. An index
// already in use is overwritten, and a negative one is ignored.
void Step::addHostList(const string& host, int index) {
    if (index < 0)
        return;
    while (hostList.size() <= index)
        hostList.insert(string(""));
    hostList[index] = host;
}

// Drops the blanks that the indexed addHostList left. A list of "a", "", "c" becomes "a", "c", so
// positions handed out earlier no longer hold afterwards; call it once the hosts are all in.
void Step::expandHostList() {
    SimpleVector<string> kept(0, 5);
    for (int i = 0; i < hostList.size(); i++)
        if (!hostList[i].empty())
            kept.insert(hostList[i]);
    hostList.clear();
    for (int i = 0; i < kept.size(); i++)
        hostList.insert(kept[i]);
}

// A step answers to its bare name as well as to its full id. found is set in both outcomes, so the
// caller need not clear it first, and the unnamed index argument plays no part.
Step* Step::getStep(const string& n, int, int& found) {
    found = (strcmpx(n.chars(), name.chars()) == 0 || strcmpx(n.chars(), id().chars()) == 0);
    return found ? this : nullptr;
}

// found tells whether the step matched, not whether it has variables. A caller still has to test
// the pointer, as getFairShareData does with stepVars().
StepVars* Step::getStepVars(const string& n, int i, int& found) {
    Step* s = getStep(n, i, found);
    return s ? s->stepVars() : nullptr;
}

Node* Step::getNode(const string& n, int, int& found) {
    UiList<Node>::cursor_t cur = nullptr;
    for (Node* node = nodes.next(cur); node; node = nodes.next(cur)) {
        if (strcmpx(node->name.chars(), n.chars()) == 0) {
            found = 1;
            return node;
        }
    }
    found = 0;
    return nullptr;
}

// Asks each node in list order and stops at the first that knows the name. Where two nodes have a
// task of the same name, the one in the earlier node is returned.
Task* Step::getTask(const string& n, int, int& found) {
    UiList<Node>::cursor_t cur = nullptr;
    for (Node* node = nodes.next(cur); node; node = nodes.next(cur)) {
        if (Task* t = node->getTask(n.chars())) {
            found = 1;
            return t;
        }
    }
    found = 0;
    return nullptr;
}

TaskVars* Step::getTaskVars(const string& n, int i, int& found) {
    Task* t = getTask(n, i, found);
    return t ? t->taskVars() : nullptr;
}

TaskInstance* Step::getTaskInstance(const string& n, int, int& found) {
    // "<task name>.<task id>"
    const char* dot = strrchr(n.chars(), '.');
    // Cleared before the early returns, so a name without a dot and an unknown task both report 0.
    found = 0;
    if (!dot)
        return nullptr;
    // The split is at the last dot, so a task name may itself contain dots: "a.b.3" is looked up
    // as task "a.b" and id 3.
    string taskName(std::string(n.chars(), dot - n.chars()).c_str());
    int wanted = atoi(dot + 1);
    // The task look-up gets its own flag. Passing found itself would leave it at 1 when the task
    // exists but has no instance with the wanted id.
    int f = 0;
    Task* t = getTask(taskName, 0, f);
    if (!t)
        return nullptr;
    UiList<TaskInstance>::cursor_t cur = nullptr;
    for (TaskInstance* ti = t->instances.next(cur); ti; ti = t->instances.next(cur)) {
        if (ti->taskId == wanted) {
            found = 1;
            return ti;
        }
    }
    return nullptr;
}

int Step::addToQueue(JobQueue& q) {
    // Without a hook the 0 comes from here, together with a log line naming the step. With one,
    // the hook's own result is passed on unchanged.
    if (!queueStore) {
        dprintfx(D_ALWAYS, 0, "%s: no job queue store is linked into this program; step %s not stored\n",
                 "virtual int Step::addToQueue(JobQueue&)", id().chars());
        return 0;
    }
    return queueStore(q, *this);
}

int Step::getFromQueue(JobQueue& q) {
    if (!queueFetch) {
        dprintfx(D_ALWAYS, 0, "%s: no job queue store is linked into this program; step %s not fetched\n",
                 "virtual int Step::getFromQueue(JobQueue&)", id().chars());
        return 0;
    }
    return queueFetch(q, *this);
}

// ---------------------------------------------------------------------
// Machine-status list

namespace {
typedef AttributedList<KwMachine, Status> MachineStatusList;
}  // namespace

Status* Step::machineStatus(KwMachine& m) {
    MachineStatusList::cursor_t cur = nullptr;
    // isSet() is asked before make() so that a mere question does not create an empty list for a
    // step that has no machines.
    return machineStatuses.isSet() && machineStatuses.make().find(m, cur) && cur ? cur->elem->attribute : nullptr;
}

// Safe to repeat: a machine already listed keeps its status, with the state, messages and usage in
// it, and that status is returned. The new status is held by the list, so a caller that needs it
// beyond removeMachine must take its own reference.
Status* Step::addMachine(KwMachine& m) {
    if (Status* st = machineStatus(m))
        return st;
    Status* st = new Status();
    MachineStatusList::cursor_t cur = nullptr;
    machineStatuses.make().add(m, st, cur);
    return st;
}

int Step::removeMachine(KwMachine& m) {
    MachineStatusList::cursor_t cur = nullptr;
    if (!machineStatuses.isSet() || !machineStatuses.make().find(m, cur) || !cur)
        return 0;
    // The association is remembered before delete_next, which moves the cursor on. Unlinking does
    // not free the association, so it is deleted separately afterwards.
    MachineStatusList::AttributedAssociation* a = cur->elem;
    machineStatuses.make().associations.delete_next(cur);
    delete a;
    return 1;
}

MachineStatusList& Step::machineStatusList() { return machineStatuses.make(); }

int Step::machineCount() const { return machineStatuses->associations.count; }

// The first adapter request that answers isUS() settles the question. A step without adapter
// requests gives 0.
int Step::requiresFabric()
{
    UiList<AdapterReq>::cursor_t c = nullptr;
    while (AdapterReq* a = adapterReqs.next(c))
        if (a->isUS())
            return 1;
    return 0;
}

// The machine-status list is preferred, and the names in ranOn, which decoding fills, are used
// when it yields nothing. The test looks at the size of out, so the caller should pass an empty
// vector; one that already holds names would suppress the second source.
void Step::ranOnMachines(SimpleVector<string>& out) {
    MachineCursor cur = nullptr;
    for (KwMachine* m = getFirstMachine(cur); m; m = getNextMachine(cur))
        out.insert(m->name);
    if (out.size() > 0)
        return;
    for (int i = 0; i < ranOn.size(); i++)
        out.insert(ranOn[i]);
}

KwMachine* Step::getFirstMachine(MachineCursor& cur) {
    cur = nullptr;
    return getNextMachine(cur);
}

// The caller's cursor has a neutral type so that the header need not show the list's own. It is
// cast on the way in and written back on the way out. Begin with getFirstMachine, and do not
// remove the current machine during the walk, because the cursor refers to its place in the list.
KwMachine* Step::getNextMachine(MachineCursor& cur) {
    MachineStatusList::cursor_t c = static_cast<MachineStatusList::cursor_t>(cur);
    MachineStatusList::AttributedAssociation* a = machineStatuses.isSet() ? machineStatuses.make().associations.next(c) : nullptr;
    cur = c;
    return a ? a->object : nullptr;
}

// Rebuilds the machine-status list from the nodes and returns its new length. Machines that no
// node uses any more lose their place and their status, and the usage kept per machine name is not
// touched.
int Step::refreshMachineList() {
    // The machines the nodes use, each once, in node order.
    SimpleVector<KwMachine*> wanted(0, 5);
    UiList<Node>::cursor_t nc = nullptr;
    for (Node* node = nodes.next(nc); node; node = nodes.next(nc)) {
        UiList<AttributedList<KwMachine, NodeMachineUsage>::AttributedAssociation>::cursor_t mc = nullptr;
        auto& machines = node->machineList().associations;
        for (auto* m = machines.next(mc); m; m = machines.next(mc)) {
            // Machines are compared by pointer. Nodes using A, B and then B, C give A, B, C, so a
            // machine shared by two nodes gets one status.
            int seen = 0;
            for (int i = 0; i < wanted.size() && !seen; i++)
                seen = wanted[i] == m->object;
            if (!seen)
                wanted.insert(m->object);
        }
    }
    // The list refilled in that order; kept statuses move over with their
    // machine (held here while the list is cleared).
    if (wanted.size() > 0 || machineStatuses.isSet()) {
        SimpleVector<Status*> statuses(0, 5);
        for (int i = 0; i < wanted.size(); i++) {
            Status* st = machineStatus(*wanted[i]);
            if (st == nullptr)
                st = new Status();
            // These references keep the status and the machine alive across clearList(), which may
            // drop the last other reference to them. Without them a kept status could be destroyed
            // and then added back.
            st->get_ref(nullptr);
            wanted[i]->get_ref(nullptr);
            statuses.insert(st);
        }
        MachineStatusList& own = machineStatuses.make();
        own.clearList();
        for (int i = 0; i < wanted.size(); i++) {
            MachineStatusList::cursor_t cur = nullptr;
            own.add(*wanted[i], statuses[i], cur);
            // The list holds its own references once add() has run, so the temporary ones go back
            // here. Releasing them before the add could destroy the objects.
            statuses[i]->rel_ref(nullptr);
            wanted[i]->rel_ref(nullptr);
        }
    }
    // The machines chosen, the step's task instances follow them.
    assignTaskInstances();
    return machineCount();
}

// Rebuilds the task instances from scratch and returns how many were made. Ids run through all
// nodes and tasks without restarting, so an id is unique among the parallel instances of the step.
int Step::assignTaskInstances() {
    int made = 0, nextId = 0;
    UiList<Node>::cursor_t nc = nullptr;
    for (Node* node = nodes.next(nc); node; node = nodes.next(nc)) {
        auto& machines = node->machineList().associations;
        UiList<AttributedList<KwMachine, NodeMachineUsage>::AttributedAssociation>::cursor_t mc = nullptr;
        auto* first = machines.next(mc);
        UiList<Task>::cursor_t tc = nullptr;
        for (Task* t = node->tasks.next(tc); t; t = node->tasks.next(tc)) {
            // The old instances go before the test for a machine. A task whose node has no
            // machines thus ends with none, instead of keeping instances that name machines it has
            // lost.
            while (TaskInstance* old = t->instances.delete_first())
                old->rel_ref(nullptr);
            if (first == nullptr)
                continue;
            // The master task gets exactly one instance, on the node's first machine, whatever its
            // task count. It uses up no number from nextId, so the parallel instances still start
            // at 0.
            if (t->parallelType == Task::MASTER) {
                TaskInstance* ti = new TaskInstance();
                ti->machineName = first->object->name;
                t->addTaskInstance(ti);
                made++;
                continue;
            }
            if (mode != PARALLEL)
                continue;
            // A missing or zero task count is treated as one task.
            int perNode = t->numTasks > 0 ? t->numTasks : 1;
            // The cursor was moved by fetching the first machine and by earlier tasks, so each
            // task restarts the walk.
            mc = nullptr;
            for (auto* m = machines.next(mc); m; m = machines.next(mc)) {
                // The count of the machine's usage multiplies the tasks, and an absent or zero
                // count stands for 1. With numTasks 4 and two machines of counts 2 and 1, the
                // first gets 8 instances and the second 4; as the step's first parallel task it
                // takes ids 0 to 11.
                int count = m->attribute && m->attribute->count > 0 ? m->attribute->count : 1;
                for (int i = 0; i < count * perNode; i++) {
                    TaskInstance* ti = new TaskInstance();
                    ti->taskId = nextId++;
                    ti->machineName = m->object->name;
                    t->addTaskInstance(ti);
                    made++;
                }
            }
        }
    }
    return made;
}

// Matches by name and not by machine object, so the record can still be found after the machine
// has left the step's list.
MachineUsage* Step::findMachineUsage(const string& machine) {
    UiList<MachineUsage>::cursor_t cur = nullptr;
    for (MachineUsage* u = machineUsages.next(cur); u; u = machineUsages.next(cur))
        if (u->machineName == machine)
            return u;
    return nullptr;
}

MachineUsage* Step::addMachineUsage(const string& machine) {
    if (MachineUsage* u = findMachineUsage(machine))
        return u;
    MachineUsage* u = new MachineUsage();
    u->machineName = machine;
    // This is the list's reference, given back in the destructor. The returned pointer carries
    // none for the caller.
    u->get_ref(nullptr);
    machineUsages.insert_last(u);
    return u;
}

namespace {

// No usage update has filled the record yet: no usage, no event.
bool unfilled(const DispatchUsage& d) {
    // The four time fields and the number of events decide. Counters are not looked at, so a
    // record holding counters alone still passes as unfilled.
    const Rusage* both[] = {&d.starterUsage, &d.stepUsage};
    for (const Rusage* r : both)
        if (r->utime_sec || r->utime_usec || r->stime_sec || r->stime_usec)
            return false;
    return d.events.count == 0;
}

}  // namespace

// Sums into two local records and then overwrites the stored totals. Running it again over
// unchanged usage gives the same totals and does not add to them a second time.
void Step::recalcUsageTotal() {
    Rusage starter, step;
    // Every dispatch on every machine the step was dispatched to, a
    // machine it has left included. The current dispatch of a machine
    // still listed, while no usage update has filled its record, counts
    // with the status's own usage: the figures of this dispatch that the
    // machine's status reports brought.
    UiList<MachineUsage>::cursor_t mc = nullptr;
    for (MachineUsage* mu = machineUsages.next(mc); mu; mu = machineUsages.next(mc)) {
        // The usage record knows its machine by name alone, so the current list is searched by
        // name. listed stays null for a machine the step has left, and its dispatches then count
        // with their own records.
        Status* listed = nullptr;
        MachineStatusList::cursor_t cur = nullptr;
        for (auto* a = machineStatuses.isSet() ? machineStatuses.make().associations.next(cur) : nullptr; a && !listed;
             a = machineStatuses.make().associations.next(cur))
            if (a->object && a->object->name == mu->machineName)
                listed = a->attribute;
        UiList<DispatchUsage>::cursor_t dc = nullptr;
        for (DispatchUsage* d = mu->dispatches.next(dc); d; d = mu->dispatches.next(dc)) {
            // The status describes the latest dispatch, so it may stand in for that record and for
            // no earlier one. With an earlier dispatch of 100 seconds and an unfilled current one
            // whose status shows 7, the total is 107. Once the record is filled the status no
            // longer counts, which avoids adding the same usage twice.
            const int own = listed && d == mu->current() && unfilled(*d);
            starter.accumulate(own ? listed->starterUsage : d->starterUsage);
            step.accumulate(own ? listed->stepUsage : d->stepUsage);
        }
    }
    // A listed machine without usage per machine (a step stored by an
    // older writer, not started since): its status, that is its dispatch
    // usage when it has one, else the status's own usage.
    MachineStatusList::cursor_t cur = nullptr;
    for (auto* a = machineStatuses.isSet() ? machineStatuses.make().associations.next(cur) : nullptr; a;
         a = machineStatuses.make().associations.next(cur)) {
        Status* st = a->attribute;
        // A machine that has a usage record was counted in the first loop, so counting its status
        // here would double it.
        if (!st || (a->object && findMachineUsage(a->object->name)))
            continue;
        if (DispatchUsage* d = st->dispatchUsage()) {
            starter.accumulate(d->starterUsage);
            step.accumulate(d->stepUsage);
        } else {
            starter.accumulate(st->starterUsage);
            step.accumulate(st->stepUsage);
        }
    }
    // The times and counters (a total's value stays); a total is made only
    // when there is some usage to hold.
    for (auto total : {std::make_pair(&starterUsageTotal, &starter), std::make_pair(&stepUsageTotal, &step)}) {
        const Rusage& sum = *total.second;
        // A total that already exists is overwritten even with zeros, so it cannot keep outdated
        // figures. One that does not exist is not created merely to hold zeros.
        if (!total.first->isSet() && sum.isUnset())
            continue;
        // Copied field by field because copyUsage would also take over value, which has to keep
        // what the total already had.
        Rusage& t = total.first->make();
        t.utime_sec = sum.utime_sec;
        t.utime_usec = sum.utime_usec;
        t.stime_sec = sum.stime_sec;
        t.stime_usec = sum.stime_usec;
        for (int i = 0; i < 14; i++)
            t.counters[i] = sum.counters[i];
    }
}

// Builds a new table with an entry for the owner and, if the step has a group, another for the
// group. Null means that no owner is known. The amounts come from stepUsageTotal, so
// recalcUsageTotal has to have run if the usage has changed since.
FairShareHashtable* Step::getFairShareData(const char* label, int vacated) {
    const char* fn = label ? label : "FairShareHashtable* Step::getFairShareData(const char*, int)";
    Job* j = job();
    Credential* c = j ? j->credential() : nullptr;
    if (!c || c->uname.length() == 0) {
        dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: step %s has no owner; it reports no fair-share data.\n", fn,
                 id().chars());
        return nullptr;
    }
    // Microseconds are added and divided by a floating-point million, so they need no carry into
    // the seconds. User time 10 s and 600000 us with system time 2 s and 700000 us gives 13.3.
    double cpu = stepUsageTotal->utime_sec + stepUsageTotal->stime_sec +
                 (stepUsageTotal->utime_usec + stepUsageTotal->stime_usec) / 1e6;
    if (cpu < 0)
        cpu = 0;
    // A completed step's usage counts from its completion, a vacated
    // step's (it has none) from now.
    long stamp = !vacated && completionDate > 0 ? completionDate : static_cast<long>(time(nullptr));
    // A step of the machine line also used its partition's compute nodes
    // from its start to its end (compute-node seconds).
    double qxu = 0.0;
    // Stays 0 unless the step had a partition, a start time and an end after it. A partition of
    // 512 held from 1000 to 1600 counts 512 * 600 = 307200. Widening to double before multiplying
    // keeps large partitions and long runs from overflowing an int.
    if (mode == HEXASPAN && partitionSize > 0 && startTime > 0 && stamp > startTime)
        qxu = static_cast<double>(partitionSize) * static_cast<double>(stamp - startTime);
    string tname("FairShareDataOfStep");
    tname += id();
    FairShareHashtable* t = new FairShareHashtable(tname.chars());
    // User and group entries each carry the full amounts. They are two views of the same usage and
    // must not be added together.
    FairShareData* u = new FairShareData(c->uname, cpu, stamp, FairShareData::FS_USER, qxu);
    t->insert(u->table_key, u, fn);
    StepVars* sv = stepVars();
    if (sv && sv->group.length() > 0) {
        FairShareData* g = new FairShareData(sv->group, cpu, stamp, FairShareData::FS_GROUP, qxu);
        t->insert(g->table_key, g, fn);
    }
    dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: %s: %s step %s used %lf CPU seconds and %lf compute-node seconds.\n", fn,
             vacated ? "vacated" : "completed", id().chars(), cpu, qxu);
    return t;
}

// ---------------------------------------------------------------------
// Switch tables

void Step::addSwitchTable(KwSwitchTable* t) {
    if (!t)
        return;
    // The step's own reference, given back by the destructor or when buildSwitchTable throws the
    // old tables away.
    t->get_ref(nullptr);
    switchTables.insert_last(t);
}

// Calls the functor for each pairing of a table with an adapter of this machine that is on the
// table's network and whose lid the table contains. A zero from the functor stops the walk and is
// returned as 0. A result of 1 also covers the case where nothing matched, so it does not prove
// that the functor ran.
int Step::traverseSwitchTables(StepSwitchTableFunctor& f, KwMachine& machine) {
    SimpleVector<KwSwitchAdapter*> all(0, 5);
    machine.getSwitchAdapters(all);
    UiList<KwSwitchTable>::cursor_t tc = nullptr;
    for (KwSwitchTable* t = switchTables.next(tc); t; t = switchTables.next(tc)) {
        for (int i = 0; i < all.size(); i++) {
            KwSwitchAdapter* sw = all[i];
            if (sw->networkId != t->networkId() || !t->hasLid(sw->lid))
                continue;
            if (!f(sw, this, t))
                return 0;
        }
    }
    return 1;
}

int Step::traverseSwitchTables(StepSwitchTableFunctor& f) {
    KwMachine* m = localMachine ? localMachine() : nullptr;
    if (!m) {
        dprintfx(D_SWITCH, 0, "%s: no local machine is known to this program; the switch tables of step %s are not walked\n",
                 "int Step::traverseSwitchTables(StepSwitchTableFunctor&)", id().chars());
        return 1;
    }
    return traverseSwitchTables(f, *m);
}

// The result is read the other way round from traverseSwitchTables: null means that the functor
// accepted all it was shown, and a pointer is the adapter at which it stopped. An adapter used
// through several nodes is shown once for each use.
KwAdapter* Step::traverseAdapters(StepAdapterFunctor& f) {
    UiList<Node>::cursor_t nc = nullptr;
    for (Node* node = nodes.next(nc); node; node = nodes.next(nc)) {
        UiList<AttributedList<KwMachine, NodeMachineUsage>::AttributedAssociation>::cursor_t mc = nullptr;
        auto& machines = node->machineList().associations;
        for (auto* m = machines.next(mc); m; m = machines.next(mc)) {
            if (!m->attribute)
                continue;
            UiList<AttributedList<KwAdapter, KwAdapterUsage>::AttributedAssociation>::cursor_t ac = nullptr;
            auto& adapters = m->attribute->adapterUsages.associations;
            for (auto* a = adapters.next(ac); a; a = adapters.next(ac))
                if (!f(a->object))
                    return a->object;
        }
    }
    return nullptr;
}

namespace {
// The match is on the exact text. Whatever is neither of the two names, an empty protocol
// included, counts as MPI.
int protocolCode(const string& text) {
    const char* p = text.chars();
    if (strcmpx(p, "ZOMA") == 0)
        return KwSwitchTable::ZOMA;
    if (strcmpx(p, "MPI_ZOMA") == 0)
        return KwSwitchTable::MPI_ZOMA;
    return KwSwitchTable::MPI;
}
}  // namespace

// Makes one table per pair of protocol and network and returns how many there are. Earlier tables
// are dropped first, since windows and machines may differ from those of the previous start.
int Step::buildSwitchTable() {
    while (KwSwitchTable* t = switchTables.delete_first())
        t->rel_ref(nullptr);
    UiList<Node>::cursor_t nc = nullptr;
    for (Node* node = nodes.next(nc); node; node = nodes.next(nc)) {
        UiList<AttributedList<KwMachine, NodeMachineUsage>::AttributedAssociation>::cursor_t mc = nullptr;
        auto& machines = node->machineList().associations;
        for (auto* m = machines.next(mc); m; m = machines.next(mc)) {
            NodeMachineUsage* usage = m->attribute;
            if (!usage)
                continue;
            UiList<AttributedList<KwAdapter, KwAdapterUsage>::AttributedAssociation>::cursor_t ac = nullptr;
            auto& adapters = usage->adapterUsages.associations;
            for (auto* a = adapters.next(ac); a; a = adapters.next(ac)) {
                KwAdapterUsage* au = a->attribute;
                // A usage in another mode, or one whose window is still negative and so not
                // assigned, has nothing to load into a switch table.
                if (!au || au->commMode != KwAdapterUsage::MODE_US || au->window < 0)
                    continue;
                KwSwitchAdapter* sw = dynamic_cast<KwSwitchAdapter*>(a->object);
                // The network recorded in the usage wins, and the adapter's own is the fallback.
                // When neither is known the entry goes into a table for network 0.
                unsigned long long net = au->networkId ? au->networkId : (sw ? sw->networkId : 0ULL);
                int proto = protocolCode(au->protocol);
                KwSwitchTable* table = nullptr;
                UiList<KwSwitchTable>::cursor_t tc = nullptr;
                // The loop runs to the end without a break, which does no harm: a table is made
                // only when no match exists, so at most one can match.
                for (KwSwitchTable* t = switchTables.next(tc); t; t = switchTables.next(tc))
                    if (t->protocolCode == proto && t->networkId() == net)
                        table = t;
                if (!table) {
                    table = new KwSwitchTable();
                    table->protocolCode = proto;
                    // The network has to be in the table before the next usage is looked at,
                    // because the search above compares networkId(). Otherwise a second usage on
                    // the same network would get a table of its own.
                    table->networkIds.insert(net);
                    addSwitchTable(table);
                }
                // The third argument is the number of entries before this one, so entries are
                // numbered 0, 1, 2 in the order the nodes and machines are walked. An adapter that
                // is not a switch adapter has no lid and is entered with -1.
                table->addEntry(au->window, sw ? sw->lid : -1, table->entryCount());
            }
        }
    }
    return switchTables.count;
}

// Returns 1 only when a usage was added. Null arguments, a machine without a suitable adapter and
// an adapter already in use all give 0. tasks and when do not affect the choice.
int Step::addIPAdapter(const string& netName, KwMachine* m, NodeMachineUsage* u, int tasks, int when) {
    (void)tasks;
    (void)when;
    if (!m || !u)
        return 0;
    KwAdapter* named = nullptr;
    KwAdapter* plain = nullptr;
    UiList<KwAdapter>::cursor_t ac = nullptr;
    // An adapter matching by interface name, address or adapter name ends the search. Until then
    // the first one that is neither a switch adapter nor an adapter manager is remembered as the
    // fallback, so an unknown network name still gets an ordinary adapter if there is one.
    for (KwAdapter* a = m->adapters().next(ac); a && !named; a = m->adapters().next(ac)) {
        if (a->interfaceName == netName || a->interfaceAddress == netName || a->adapterName() == netName)
            named = a;
        else if (!plain && !dynamic_cast<KwSwitchAdapter*>(a) && !dynamic_cast<KwAdapterManager*>(a))
            plain = a;
    }
    KwAdapter* a = named ? named : plain;
    if (!a) {
        dprintfx(D_ALWAYS, 0, "Step %s: machine %s has no IP adapter for %s; no adapter usage is added.\n",
                 id().chars(), m->name.chars(), netName.chars());
        return 0;
    }
    // Keeps one usage per adapter. A second network request that resolves to the same adapter
    // leaves the existing usage as it is.
    if (u->adapterUsage(*a))
        return 0;
    KwAdapterUsage* au = new KwAdapterUsage();
    au->adapterName = a->adapterName();
    au->commMode = KwAdapterUsage::MODE_IP;
    au->exclusive = 0;
    au->interfaceAddress = a->interfaceAddress;
    au->netmask = a->netmask;
    u->addAdapter(*a, au);
    dprintfx(D_FULLDEBUG, 0, "Step %s uses IP adapter %s on machine %s.\n", id().chars(), a->adapterName().chars(),
             m->name.chars());
    return 1;
}

void Step::displaySwitchTable() {
    dprintfx(D_SWITCH, 0, "Step %s: %d switch table(s)\n", id().chars(), switchTables.count);
    UiList<KwSwitchTable>::cursor_t tc = nullptr;
    string text;
    for (KwSwitchTable* t = switchTables.next(tc); t; t = switchTables.next(tc))
        dprintfx(D_SWITCH, 0, "%s", t->format(text).chars());
}

// The id is the owner's id, a dot and the step number: job "host.12" and step 0 give "host.12.0",
// and a step without an owner gets just "0". It is stored, so it has to be made again after the
// owner or the number changes.
const string& Step::createId() {
    string text;
    if (owner)
        text.sprintf("%s.%d", owner->id().chars(), number);
    else
        text.sprintf("%d", number);
    stepIdentifier = text;
    return stepIdentifier;
}

void Step::printMe(std::ostream& os) {
    // The stream is set back to decimal after the flags, or the node count and whatever the caller
    // prints next would come out in hexadecimal.
    os << "Step " << id().chars() << " state " << stateName() << " flags 0x" << std::hex << stepFlags << std::dec
       << " nodes " << nodeCount();
}

// ---------------------------------------------------------------------
// Stream form

void Step::visit(jobcodec::FieldIO& io) {
    using jobcodec::S_NO_STORE;
    // One field list serves all modes: io.mode decides whether an item is read from the step or
    // stored into it, so a field added here takes part in each of them. Items marked S_NO_STORE
    // travel between processes but are left out of the stored files.
    io.item(KWS_STEP_ID, stepIdentifier);
    io.item(KWS_STEP_NAME, name);
    io.item(JS_STEP_NUMBER, number);
    io.item(KWS_STEP_STATE, stateValue);
    io.item(JS_STEP_PREVIOUS_STATE, previousStateValue);
    io.item(JS_STEP_STATE_CHANGE_TIME, stateChangeTimeValue);
    io.item(JS_STEP_REPORTED_STATE, reportedStateValue);
    io.item(JS_STEP_FLAGS, stepFlags);
    io.item(JS_STEP_MODE, mode);
    io.item(JS_STEP_NODE_USAGE, nodeUsage);
    io.item(KWS_STEP_DISPATCH_TIME, dispatchTime);
    io.item(JS_STEP_WALL_CLOCK_USED, wallClockUsed);
    io.item(JS_STEP_END_EXTENSION, endExtension);
    io.item(JS_STEP_END_EXTENSION_PREEMPTED, endExtensionPreempted);
    io.item(JS_STEP_CKPT_RUNNING, ckptRunning);
    io.item(JS_STEP_CKPT_START, ckptStart);
    io.item(JS_STEP_CKPT_GOOD_TIME, ckptGoodTime);
    io.item(JS_STEP_CKPT_FAILED_TIME, ckptFailedTime);
    io.item(JS_STEP_CKPT_LAST_DURATION, ckptLastDuration);
    io.item(JS_STEP_CKPT_ACCUM_TIME, ckptAccumTime);
    io.item(JS_STEP_CKPT_ORDER_TYPE, ckptOrderType);
    io.item(JS_STEP_PREEMPT_START, preemptStart);
    io.item(JS_STEP_PREEMPTED_SECONDS, preemptedSeconds);
    io.item(JS_STEP_PREEMPTABLE, preemptable);
    io.item(JS_STEP_PREEMPTION_TEXT, preemptionText);
    io.item(JS_STEP_PREEMPTING_STEP, preemptingStep);
    io.item(KWS_STEP_PREEMPT_WAIT_LIST, preemptWaitList, S_NO_STORE);
    io.item(JS_STEP_TASK_GEOMETRY, taskGeometry);
    io.item(JS_STEP_HOST_LIST, hostList);
    io.item(JS_STEP_DEPENDENCY, dependency);
    io.item(JS_STEP_JOB_KEY, jobKey);
    io.item(JS_STEP_ACCOUNTING_KEY, accountingKey);
    io.item(JS_STEP_PRIO, prio);
    io.item(JS_STEP_USER_SYSPRIO, userSysprio);
    io.item(JS_STEP_GROUP_SYSPRIO, groupSysprio);
    io.item(JS_STEP_CLASS_SYSPRIO, classSysprio);
    io.item(KWS_STEP_SYSTEM_PRIORITY, sysprio);
    io.item(JS_STEP_Q_SYSPRIO, q_sysprio);
    io.item(JS_STEP_PREV_Q_SYSPRIO, prev_q_sysprio);
    io.item(JS_STEP_USER_HOLD_TIME, userHoldTime);
    io.item(JS_STEP_USER_HOLD_START, userHoldStart);
    io.item(JS_STEP_SYSTEM_HOLD_START, systemHoldStart);
    io.item(JS_STEP_WAIT_QUEUE, waitQueue, S_NO_STORE);
    io.item(KWS_STEP_QUEUE_DATE, queue_date);
    io.item(KWS_STEP_COMPLETION_DATE, completionDate);
    io.item(JS_STEP_COMPLETION_CODE, completionCode);
    io.item(JS_STEP_START_TIME, startTime);
    io.item(JS_STEP_DISPATCH_COUNT, dispatchCount);
    io.item(JS_STEP_TRACKER, tracker);
    io.item(JS_STEP_TRACKER_ARGS, trackerArgs);
    io.item(JS_STEP_UMASK, umask);
    io.item(JS_STEP_OLDEST_VERSION, oldestVersion, S_NO_STORE);
    io.item(KWS_STEP_RESERVATION_ID, reservation_id);
    io.item(JS_STEP_REQUESTED_RESERVATION, requested_reservation_id);
    io.item(JS_STEP_BINDING_METHOD, reservation_binding_method);
    io.item(JS_STEP_RECURRING, recurring);
    io.item(JS_STEP_FANOUT, fanout);
    io.item(KWS_STEP_PARTITION_ID, partitionId);
    io.item(KWS_STEP_PARTITION_SIZE, partitionSize);
    {
        // The shape travels as an int array of its three dimensions.
        SimpleVector<int> shape(0, 3);
        // The array is filled only when the item is about to be read from the step, and copied
        // back only when one was received. A shorter array is padded with zeros, so 8, 4 becomes
        // 8, 4, 0, and extra dimensions are ignored.
        if (io.reads(KWS_STEP_PARTITION_SHAPE))
            for (int k = 0; k < 3; k++) shape.insert(partitionShape[k]);
        if (io.item(KWS_STEP_PARTITION_SHAPE, shape))
            for (int k = 0; k < 3; k++) partitionShape[k] = k < shape.size() ? shape[k] : 0;
    }
    io.item(KWS_STEP_PARTITION_CONNECTION, partitionConnection);
    io.item(JS_STEP_PARTITION_BPS, partitionBPs);
    io.item(JS_STEP_PARTITION_IONODES, partitionIONodes);
    io.item(KWS_STEP_PARTITION_TYPE, partitionType);
    io.item(KWS_STEP_PARTITION_STATE, partitionState);
    io.item(JS_STEP_PARTITION_DB_JOB, partitionDbJobId);
    io.item(JS_STEP_PARTITION_JOB_STATE, partitionJobState);
    io.item(KWS_STEP_PARTITION_ERROR, partitionErrorText);
    io.item(JS_STEP_REPLIKON_ID, replikonId);
    io.item(JS_STEP_PMD_HOST, pmdHostName);
    io.item(JS_STEP_PMD_ADDRESS, pmdAdapterAddress);
    io.item(JS_STEP_PMD_NETMASK, pmdNetmask);
    io.item(JS_STEP_PMD_PHYSNET, pmdPhysnet);
    io.item(JS_STEP_MASTER_VIP, masterVirtualIp);
    io.item(JS_STEP_VIP_NETMASK, virtualNetmask);
    io.item(JS_STEP_PE_HOST, peHost);
    io.item(JS_STEP_PHYSNET, physicalNetwork);
    io.item(JS_STEP_VIP_TEXT, virtualIpText);
    io.item(JS_STEP_PREEMPT_TIME, preemptTime);
    io.item(KWS_STEP_PREEMPTION_HISTORY, preemptionHistory);
    io.item(JS_STEP_TASK_GEOMETRY_COUNT, taskGeometryCount);
    io.item(JS_STEP_MPL_ID, mpl);
    io.item(KWS_STEP_QUEUE_NUMBER, queue_info.code, S_NO_STORE);
    io.item(KWS_STEP_QUEUE_POSITION, queue_info.position, S_NO_STORE);
    if (io.mode != jobcodec::FieldIO::ENCODE) {
        // Totals the negotiator and the job queue daemon add to the
        // encodings of their own.
        io.item(KWS_STEP_TOTAL_NODES, totalNodes);
        io.item(KWS_STEP_TOTAL_TASKS, totalTasks);
        // These values are worked out from other parts of the step for a caller that asks for
        // them. They go through local variables because there is no field behind them that a
        // decode could set.
        if (io.mode == jobcodec::FieldIO::FETCH) {
            int n = nodeCount();
            io.item(KWS_STEP_NODE_COUNT, n);
            int t = initiatorCount();
            io.item(KWS_STEP_TASK_COUNT, t);
            string rsetText = rset->rsetText();
            io.item(JS_STEP_RSET_TEXT, rsetText);
            string mcmText = rset->affinityText();
            io.item(JS_STEP_MCM_AFFINITY, mcmText);
            string coreText = rset->pcore.to_string();
            io.item(JS_STEP_TASK_AFFINITY, coreText);
            int perCore = rset->pcore.cpusPerCore;
            io.item(JS_STEP_CPUS_PER_CORE, perCore);
            int threads = rset->parallelThreads;
            io.item(JS_STEP_PARALLEL_THREADS, threads);
            int tables = switchTables.count;
            io.item(JS_STEP_SWITCH_TABLE_COUNT, tables);
        }
    }
    {
        // The negotiation cycle writes the messages under their own lock
        // while a query thread sends the step: they travel through a copy.
        // Messages are only ever set under that lock, so a step whose lock
        // was never made has none: its empty text is sent, and an empty
        // text received, without making the lock (most queued steps never
        // have messages).
        string text;
        if (io.reads(JS_STEP_MESSAGES) && messagesLock.made()) getMessages(text);
        // Once the lock exists, an empty text has to be stored as well, since it is what wipes
        // older messages on the receiving side.
        if (io.item(JS_STEP_MESSAGES, text, S_NO_STORE) && (!text.empty() || messagesLock.made()))
            setMessages(text);
    }
    io.item(JS_STEP_SCHEDULE_RESULT_CODE, scheduleResultCode, S_NO_STORE);
    io.item(JS_STEP_SCHEDULE_RESULT_TEXT, scheduleResultText, S_NO_STORE);
    io.record(JS_STEP_VARS, vars, &StepVars::make);
    io.records(JS_STEP_NODES, nodes);
    io.records(JS_STEP_ADAPTER_REQS, adapterReqs);
    // The callback gives the record its pointer back to this step, which is not part of the data
    // that travels.
    io.record(JS_STEP_RSET, rset, jobcodec::S_ALL, [this](RSetReq& r) { r.step(this); });
    io.record(JS_STEP_STARTER_USAGE_TOTAL, starterUsageTotal);
    io.record(JS_STEP_STEP_USAGE_TOTAL, stepUsageTotal);
    // The machine-status list travels when the step has machines. A
    // history record holds only the machines' names: its readers (the
    // summary, the merge, the daemon's own check for a step's record)
    // must not depend on, nor rewrite, the machine records of their
    // process. Older history records carried the list itself.
    const int historyRecord = io.s && io.s->routeFlag() == JR_HISTORY;
    if (io.mode == jobcodec::FieldIO::ENCODE && historyRecord) {
        SimpleVector<string> names(0, 5);
        // Going through ranOnMachines means that a step decoded from history, which has names but
        // no machine list, passes those names on when it is written again.
        ranOnMachines(names);
        if (names.size() > 0)
            io.item(JS_STEP_RAN_ON, names);
    } else {
        if (io.mode == jobcodec::FieldIO::DECODE)
            io.item(JS_STEP_RAN_ON, ranOn);
        // Encoding leaves the item out for a step without machines. The other modes go through it
        // regardless, so a received list is taken in even when the step has none yet.
        if (io.mode != jobcodec::FieldIO::ENCODE || machineCount() > 0)
            io.record(KWS_STEP_MACHINE_LIST, machineStatuses);
    }
    // The usage of every dispatch, per machine, is written into and read
    // from the job queue file and the history record alone: no other
    // daemon keeps it, and no other stream (a start order, the
    // negotiator's copy, a job a user submits) may replace it; such a
    // stream's item is read whole and dropped. The readers and writers of
    // both files route with these words exactly, while the word of a
    // peer's transaction always carries its command code.
    const unsigned int route = io.s ? io.s->routeFlag() : 0;
    // Modes other than ENCODE and DECODE work on the real list whatever the route. An ENCODE on
    // any other route matches neither branch, so the item is simply not written.
    if (route == JR_SPOOL || route == JR_HISTORY ||
        (io.mode != jobcodec::FieldIO::ENCODE && io.mode != jobcodec::FieldIO::DECODE)) {
        io.records(JS_STEP_MACHINE_USAGES, machineUsages);
    } else if (io.mode == jobcodec::FieldIO::DECODE) {
        // The item has to be read even though it is unwanted, to bring the stream to the next one.
        // The decoded records carry one reference each, given back by hand so that they are freed.
        UiList<MachineUsage> dropped;
        io.records(JS_STEP_MACHINE_USAGES, dropped);
        while (MachineUsage* u = dropped.delete_first())
            u->rel_ref(nullptr);
    }
    // Switch tables are made for each start (buildSwitchTable in the job
    // queue daemon): they go with the start orders, not into the files.
    io.records(JS_STEP_SWITCH_TABLES, switchTables, S_NO_STORE);
}
JOBCODEC_DEFINE(Step)

int Step::routeFastPath(KwStream& s) {
    // The fast form is the tagged form without the record header.
    return routeItems(s);
}

// Checks a received step and then lets its tasks share equal variables. A 0 means that the step
// must not be used; the identifier is tested first because the later message prints it.
int Step::verify_content() {
    if (!valid_identifier(stepIdentifier)) {
        dprintfx(D_ALWAYS, 0, "Step::verify_content: received step has no valid identifier\n");
        return 0;
    }
    // The state arrives as a plain integer and is used as a table index and in range tests, so a
    // value outside the known codes is refused here.
    if (stateValue < IDLE || stateValue > RESUME_PENDING) {
        dprintfx(D_ALWAYS, 0, "Step::verify_content: step %s has an unknown state %d\n", id().chars(), stateValue);
        return 0;
    }
    // The tasks most often run one program: those whose variables are
    // equal keep one record between them, not a copy each.
    SimpleVector<TaskVars*> distinct(0, 2);
    UiList<Node>::cursor_t nc = nullptr;
    for (Node* n = nodes.next(nc); n; n = nodes.next(nc)) {
        UiList<Task>::cursor_t tc = nullptr;
        for (Task* t = n->tasks.next(tc); t; t = n->tasks.next(tc)) {
            TaskVars* tv = t->taskVars();
            if (!tv)
                continue;
            int i = 0;
            // Stops at a record that is the same object or has equal content. The pointer test
            // comes first because it is cheap and spares the full comparison for tasks that
            // already share.
            while (i < distinct.size() && distinct[i] != tv && !distinct[i]->sameAs(*tv))
                i++;
            // Three outcomes: a new content is remembered, an equal but separate record is
            // replaced by the remembered one, and a task already on it is left alone. Eight tasks
            // with equal variables end up on one record, so later changing it through one task
            // changes it for all eight.
            if (i == distinct.size())
                distinct.insert(tv);
            else if (distinct[i] != tv)
                t->taskVars(distinct[i]);
        }
    }
    return 1;
}
