// Steps: state changes, lock hooks, messages, look-ups and the stream form.
#include "step.h"

#include <cstring>
#include <ctime>
#include <ostream>

#include "job.h"
#include "kwdebug.h"
#include "node.h"
#include "step_vars.h"
#include "task.h"
#include "task_instance.h"
#include "records/job/job_codec.h"
#include "records/job/job_specs.h"
#include "records/machine/adapter_req.h"

// Consulted by createNew() on each call: while it is null a plain Step is made, and a program that
// sets it gets its own kind of step, also from the context factory.
Step::AllocFcn Step::_allocFcn = nullptr;
// Both queue hooks are null until a program sets them. Until then addToQueue() and getFromQueue()
// log that no store is linked in and return 0.
int (*Step::queueStore)(JobQueue&, Step&) = nullptr;
int (*Step::queueFetch)(JobQueue&, Step&) = nullptr;

namespace {
// The factory calls this wrapper, which goes through createNew(), so an _allocFcn set after the
// registration below still takes effect.
Context* allocateStepContext() { return Step::createNew(); }
// The constructor of the one static object does the registration during static initialization, so
// no start-up code has to call it.
struct RegisterStep {
    RegisterStep() { context_factory().add_context_allocator(KWT_STEP, allocateStepContext); }
} registerStep;

// For trace text only: the value is read apart from the lock operation, so another thread may have
// changed it by the time the line is written. A semaphore without an internal part reads as 0.
int lockValue(Semaphore& s) { return s.internal() ? s.internal()->value.load() : 0; }
}  // namespace

Step* Step::createNew() { return _allocFcn ? _allocFcn() : new Step(); }

// Accepts 1 to 1024 bytes, each from 0x21 to 0x7e. "host.12.0" passes; "a b" fails on its space
// (0x20), and so does any control or non-ASCII byte.
int valid_identifier(const string& id) {
    int n = id.length();
    if (n < 1 || n > 1024)
        return 0;
    for (const char* p = id.chars(); *p; p++)
        if ((unsigned char)*p <= ' ' || (unsigned char)*p >= 0x7f)
            return 0;
    return 1;
}

// The three state fields start at IDLE directly and not through changeState(), so a new step logs
// no transition and its change time stays 0. The messages have a lock of their own, so reading or
// adding to them does not need stepLock.
Step::Step()
    : stepLock(1, 0, Semaphore::SEM_DEFAULT), messagesLock(1, 0, Semaphore::SEM_DEFAULT), number(0), stepFlags(0),
      mode(SERIAL), nodeUsage(SHARED), dispatchTime(0), wallClockUsed(0), endExtension(0),
      endExtensionPreempted(0), ckptRunning(0), ckptStart(0), ckptGoodTime(0), ckptFailedTime(0),
      ckptLastDuration(0), ckptAccumTime(0), ckptOrderType(0), preemptStart(0), preemptedSeconds(0),
      preemptable(1), preemptWaitList(0, 5), hostList(0, 5), jobKey(-1), accountingKey(0), prio(0),
      userSysprio(0), groupSysprio(0), classSysprio(0), sysprio(0), q_sysprio(0), prev_q_sysprio(0),
      userHoldTime(0), userHoldStart(0), systemHoldStart(0), waitQueue(0), queueDate(0), completionDate(0),
      completionCode(0), startTime(0), dispatchCount(0), oldestVersion(0), bindingMethod(0), recurring(0),
      fanout(0), totalNodes(0), totalTasks(0), queueNumber(0), queuePosition(0), owner(nullptr),
      stateValue(IDLE), previousStateValue(IDLE), stateChangeTimeValue(0), reportedStateValue(IDLE), mpl(0) {}

Step::~Step() {
    // Gives back the reference that addNode() took for each node; the adapter requirements are
    // released in the same way. addPred() takes no reference, so none is given back for the
    // predecessors.
    while (Node* n = nodes.delete_first())
        n->rel_ref(nullptr);
    while (AdapterReq* a = adapterReqs.delete_first())
        a->rel_ref(nullptr);
    predecessors.destroy();
}

// ---------------------------------------------------------------------
// Reference counts

int Step::get_ref(const char* label) { return traced_ref(1, "STEP", id(), label); }

int Step::rel_ref(const char* label) { return traced_ref(-1, "STEP", id(), label); }

// ---------------------------------------------------------------------
// State

const char* Step::stateName(int code, unsigned int holdFlags) {
    // Indexed by the state code, so the order must follow the state values up to RESUME_PENDING; a
    // state added in the middle needs its name at the same place.
    static const char* const names[] = {"Idle", "Pending", "Starting", "Running", "Complete Pending",
                                        "Reject Pending", "Remove Pending", "Vacate Pending", "Completed",
                                        "Rejected", "Removed", "Vacated", "Canceled", "Not Run", "Terminated",
                                        "Unexpanded", "Submission Error", "Hold", "Deferred", "Not Queued",
                                        "Preempted", "Preempt Pending", "Resume Pending"};
    // Handled ahead of the table because the text depends on the flags. One bit of SYSTEM_HOLD_ANY
    // is enough to count as a system hold, and with neither kind set the plain "Hold" is given.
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
    // Keeps a code outside the table from being used as an index.
    if (code < 0 || code > RESUME_PENDING)
        return "Unknown";
    return names[code];
}

// Returns 1 when the state moved and 0 when the step was in newState already; in that case nothing
// changes, not even the change time. It takes no lock and does not check the range of newState.
int Step::changeState(int newState) {
    if (stateValue == newState)
        return 0;
    // Written before the fields move, so that the line shows three states: a step that went from
    // Idle to Pending and now starts logs Idle(old)->Pending(cur)->Starting(new). All three names
    // use the present stepFlags, so hold flags have to be set before a change to HOLD if the line
    // is to tell which hold it is.
    dprintfx(D_ALWAYS, 0, "KW: Step %s: state change %s(old)->%s(cur)->%s(new)\n", id().chars(),
             stateName(previousStateValue, stepFlags), stateName(stateValue, stepFlags),
             stateName(newState, stepFlags));
    previousStateValue = stateValue;
    stateValue = newState;
    stateChangeTimeValue = (int)time(nullptr);
    reportedStateValue = newState;
    return 1;
}

// This test, isRunningLike() and isTerminal() divide the states among them: each name in
// stateName()'s table falls under exactly one. A new state answers 0 to all three until it is
// added to one of them.
int Step::isIdleLike() const {
    switch (stateValue) {
    case IDLE: case UNEXPANDED: case HOLD: case DEFERRED: case NOT_QUEUED: return 1;
    default: return 0;
    }
}

// Covers a step from PENDING until it ends, so a preempted step and one still waiting to start
// count as running here.
int Step::isRunningLike() const {
    switch (stateValue) {
    case PENDING: case STARTING: case RUNNING: case COMPLETE_PENDING: case REJECT_PENDING:
    case REMOVE_PENDING: case VACATE_PENDING: case PREEMPTED: case PREEMPT_PENDING: case RESUME_PENDING:
        return 1;
    default: return 0;
    }
}

// A range test that relies on the order of the state values: by stateName()'s table it takes in
// Completed, Rejected, Removed, Vacated, Canceled, Not Run and Terminated. SUBMISSION_ERR lies
// outside that range and is named separately.
int Step::isTerminal() const {
    return (stateValue >= COMPLETED && stateValue <= TERMINATED) || stateValue == SUBMISSION_ERR;
}

// Forgets one dispatch: its times, its wall clock use and its hosts. The nodes and dispatchCount
// stay; the count is left to restoreStepToIdle().
void Step::removeDispatchData() {
    dispatchTime = 0;
    startTime = 0;
    wallClockUsed = 0;
    hostList.clear();
}

// With keepCount the step remembers how often it was dispatched. The dispatch data is cleared even
// when the step is idle already and changeState() therefore does nothing.
void Step::restoreStepToIdle(bool keepCount) {
    removeDispatchData();
    if (!keepCount)
        dispatchCount = 0;
    changeState(IDLE);
}

// ---------------------------------------------------------------------
// Lock hooks

void Step::lockHook(Step* step, KwStream* s, int kind) {
    // Both tables are indexed by kind: 0 takes the lock exclusively, 1 takes it shared, 2 releases
    // it. The numbers go into the trace text only.
    static const char* const sigs[] = {"virtual void Step::contextLock(KwStream*)",
                                       "virtual void Step::contextReadLock(KwStream*)",
                                       "virtual void Step::contextUnLock(KwStream*)"};
    static const int lines[] = {1613, 1620, 1627};
    if (kind < 0 || kind > 2)
        return;
    const char* sig = sigs[kind];
    // Each hook makes this test for itself, so the stream's route flag must be the same at the
    // lock and at the matching unlock. If it changed in between, the lock would stay held or be
    // released without having been taken.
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
        // Traced before p(), which may block: an "Attempting" line with no "Got" line after it
        // points to a thread still waiting for this step.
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
        // One release serves both kinds, so contextUnLock() ends a contextLock() as well as a
        // contextReadLock().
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
    static const char* const sig = "const String& Step::getMessages(String&)";
    dprintfx(D_LOCKING, 0, "%s: Getting read lock of messages lock, value = %d\n", sig, lockValue(messagesLock));
    // The text is copied into the caller's string under the shared lock, and the reference
    // returned is to that copy. It therefore stays usable after the lock is released, while other
    // threads change the messages.
    messagesLock.pr();
    dprintfx(D_LOCKING, 0, "%s: Got messages lock for read, value = %d\n", sig, lockValue(messagesLock));
    out = messagesText;
    dprintfx(D_LOCKING, 0, "%s: Releasing messages lock, value = %d\n", sig, lockValue(messagesLock));
    messagesLock.v();
    return out;
}

namespace {
template <class F>
void underMessagesLock(Semaphore& lock, const char* sig, F change) {
    // Shared by the three functions that change the messages: change() runs between p() and v(),
    // with the lock held exclusively. The caller passes its own signature so that the traces name
    // it and not this helper.
    dprintfx(D_LOCKING, 0, "%s: Attempting to get messages lock, value = %d\n", sig, lockValue(lock));
    lock.p();
    dprintfx(D_LOCKING, 0, "%s: Got messages lock, value = %d\n", sig, lockValue(lock));
    change();
    dprintfx(D_LOCKING, 0, "%s: Releasing messages lock, value = %d\n", sig, lockValue(lock));
    lock.v();
}
}  // namespace

void Step::setMessages(const string& text) {
    underMessagesLock(messagesLock, "void Step::setMessages(const String&)", [&] { messagesText = text; });
}

// Appends as is, with no separator: "a" followed by "b" reads "ab", so callers bring their own
// line ends. setMessages() replaces the text instead.
void Step::messages(const string& text) {
    underMessagesLock(messagesLock, "void Step::messages(const String&)", [&] { messagesText += text; });
}

void Step::clearMessages() {
    underMessagesLock(messagesLock, "void Step::clearMessages()", [&] { messagesText = ""; });
}

// ---------------------------------------------------------------------
// Dependencies, parts and look-ups

int Step::registerDependency(JobStep* on) {
    // The cast gives null for a null pointer and for a JobStep that is not a Step; both are
    // refused, as is a step depending on itself.
    Step* s = dynamic_cast<Step*>(on);
    if (!s || s == this)
        return 0;
    // The link is recorded at both ends, here as a predecessor and in the other step as a
    // successor. No test is made for a pair that is linked already.
    addPred(s);
    s->addSucc(this);
    return 1;
}

// The list keeps the bare pointer and takes no reference on the step.
void Step::addPred(Step* s) { predecessors.insert_last(s); }

Step* Step::removePred(Step* s) { return predecessors.delete_elem(s); }

void Step::addNode(Node* n) {
    if (!n)
        return;
    // The list holds its own reference, given back by the destructor; the caller keeps the one it
    // had.
    n->get_ref(nullptr);
    nodes.insert_last(n);
}

Node* Step::firstNode() {
    // A null cursor starts at the front of the list, as in the loops below; an empty list gives
    // null.
    UiList<Node>::cursor_t cur = nullptr;
    return nodes.next(cur);
}

// Sums over the nodes, so nodes with 1 and 4 initiators give 5 and a step without nodes gives 0.
// visit() reports this sum as the step's task count.
int Step::initiatorCount() {
    int n = 0;
    UiList<Node>::cursor_t cur = nullptr;
    for (Node* node = nodes.next(cur); node; node = nodes.next(cur))
        n += node->initiatorCount(0);
    return n;
}

// The first master found in node order, then task order; null when no task is one.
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

void Step::addHostList(const char* host) {
    // A null or empty name adds nothing, so callers need not test it first.
    if (host && *host)
        hostList.insert(string(host));
}

// A step answers to its name or to its full identifier. found is written in both cases, and the
// pointer returned carries no new reference.
Step* Step::getStep(const string& n, int, int& found) {
    found = (strcmpx(n.chars(), name.chars()) == 0 || strcmpx(n.chars(), id().chars()) == 0);
    return found ? this : nullptr;
}

StepVars* Step::getStepVars(const string& n, int i, int& found) {
    // found tells whether the step matched; it says nothing about what stepVars() returned.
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

Task* Step::getTask(const string& n, int, int& found) {
    UiList<Node>::cursor_t cur = nullptr;
    for (Node* node = nodes.next(cur); node; node = nodes.next(cur)) {
        // Nodes are asked in order, so when two of them have a task of this name the earlier
        // node's task is returned.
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
    // Cleared first, so that each early return below reports a failure.
    found = 0;
    if (!dot)
        return nullptr;
    // The split is at the last dot, so a task name may contain dots itself: "a.b.3" looks for task
    // "a.b" and id 3. The std::string supplies the terminator that the cut-out part lacks.
    string taskName(std::string(n.chars(), dot - n.chars()).c_str());
    int wanted = atoi(dot + 1);
    // The task look-up gets a flag of its own: finding the task must not set found while the
    // instance may still be missing.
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
    // Without a store the step is left as it is and 0 is returned; otherwise the result is the
    // hook's own.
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

const string& Step::createId() {
    string text;
    // A step numbered 2 whose owner has the id "host.12" becomes "host.12.2"; without an owner it
    // is just "2". The result is stored, so this has to be called again after the number or the
    // owner changes.
    if (owner)
        text.sprintf("%s.%d", owner->id().chars(), number);
    else
        text.sprintf("%d", number);
    stepIdentifier = text;
    return stepIdentifier;
}

void Step::printMe(std::ostream& os) {
    // std::hex stays in force on the stream, so std::dec must follow the flags: otherwise 26 nodes
    // would print as 1a, and so would the numbers the caller writes next.
    os << "Step " << id().chars() << " state " << stateName() << " flags 0x" << std::hex << stepFlags << std::dec
       << " nodes " << nodeCount();
}

// ---------------------------------------------------------------------
// Stream form

void Step::visit(jobcodec::FieldIO& io) {
    using jobcodec::S_NO_STORE;
    // One list pairs each field with its tag for every io.mode, so a field added here needs no
    // second list. The fields are handed over directly: a state that arrives does not pass through
    // changeState(), which means no transition is logged and the change time is the one that was
    // sent.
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
    io.item(KWS_STEP_QUEUE_DATE, queueDate);
    io.item(KWS_STEP_COMPLETION_DATE, completionDate);
    io.item(JS_STEP_COMPLETION_CODE, completionCode);
    io.item(JS_STEP_START_TIME, startTime);
    io.item(JS_STEP_DISPATCH_COUNT, dispatchCount);
    io.item(JS_STEP_TRACKER, tracker);
    io.item(JS_STEP_TRACKER_ARGS, trackerArgs);
    io.item(JS_STEP_UMASK, umask);
    io.item(JS_STEP_OLDEST_VERSION, oldestVersion, S_NO_STORE);
    io.item(KWS_STEP_RESERVATION_ID, reservationId);
    io.item(JS_STEP_REQUESTED_RESERVATION, requestedReservationId);
    io.item(JS_STEP_BINDING_METHOD, bindingMethod);
    io.item(JS_STEP_RECURRING, recurring);
    io.item(JS_STEP_FANOUT, fanout);
    io.item(KWS_STEP_PARTITION_ID, partitionId);
    io.item(JS_STEP_REPLIKON_ID, replikonId);
    io.item(JS_STEP_MPL_ID, mpl);
    io.item(KWS_STEP_QUEUE_NUMBER, queueNumber, S_NO_STORE);
    io.item(KWS_STEP_QUEUE_POSITION, queuePosition, S_NO_STORE);
    // When this step is encoded from this list both totals are left out, while the other modes
    // still recognise their tags.
    if (io.mode != jobcodec::FieldIO::ENCODE) {
        // Totals the negotiator and the job queue daemon add to the
        // encodings of their own.
        io.item(KWS_STEP_TOTAL_NODES, totalNodes);
        io.item(KWS_STEP_TOTAL_TASKS, totalTasks);
        // The two counts are worked out from the nodes when asked for and have no field behind
        // them. They sit in locals, so a value written to them in another mode would be lost.
        if (io.mode == jobcodec::FieldIO::FETCH) {
            int n = nodeCount();
            io.item(KWS_STEP_NODE_COUNT, n);
            int t = initiatorCount();
            io.item(KWS_STEP_TASK_COUNT, t);
        }
    }
    io.item(JS_STEP_MESSAGES, messagesText, S_NO_STORE);
    io.record(JS_STEP_VARS, vars, &StepVars::make);
    io.records(JS_STEP_NODES, nodes);
    io.records(JS_STEP_ADAPTER_REQS, adapterReqs);
}
JOBCODEC_DEFINE(Step)

int Step::routeFastPath(KwStream& s) {
    // The fast form is the tagged form without the record header.
    if (s.encoding()) {
        // encode() writes the tagged items and the end tag follows them; the reading side below
        // finds the end of the step by that tag alone. When encode() fails no end tag is written.
        if (!encode(s))
            return 0;
        int end = KWS_END_OF_PAIRS;
        return s.route(end);
    }
    // A stream that is neither encoding nor decoding has nothing to move, which counts as success.
    if (!s.decoding())
        return 1;
    // At most 1048576 items are read, so input that never brings the end tag fails at the return
    // below instead of keeping the loop going.
    for (int items = 0; items < (1 << 20); items++) {
        int spec = 0;
        if (!s.route(spec))
            return 0;
        // The content is judged only once the whole step is in, since the items it depends on may
        // come in any order. The verdict is also the result of the read.
        if (spec == KWS_END_OF_PAIRS)
            return verify_content();
        // decode() has to take the value belonging to this tag, or the next route() would read a
        // value as a tag. A failure leaves the items read so far in the step, so after a 0 the
        // caller must not use it.
        if (!decode((KW_Specification)spec, s))
            return 0;
    }
    return 0;
}

int Step::verify_content() {
    // Tested first, so that the state message below can print the identifier.
    if (!valid_identifier(stepIdentifier)) {
        dprintfx(D_ALWAYS, 0, "Step::verify_content: received step has no valid identifier\n");
        return 0;
    }
    // Keeps out codes that stateName() has no name for and that the three state tests would all
    // deny: by that table RESUME_PENDING is 22, so 23 is refused, as is -1.
    if (stateValue < IDLE || stateValue > RESUME_PENDING) {
        dprintfx(D_ALWAYS, 0, "Step::verify_content: step %s has an unknown state %d\n", id().chars(), stateValue);
        return 0;
    }
    return 1;
}
