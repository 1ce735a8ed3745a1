/*
 * Tracks one machine for the negotiator, from the reports of its daemons to the orders sent back.
 * An execution daemon report refreshes flags and load, and update_serverpath then puts the machine
 * on the server path or takes it off. When the job queue daemon is reset, its steps may be marked
 * for verification and requests go out through scheddQueueFor; when it goes down, its steps are
 * flagged and some are requeued. Where two locks are needed, the server path lock or Update Queues
 * comes first and cmLock second.
 */
#include "cm/cm_machine.h"

#include <climits>
#include <vector>

#include "cm/cm.h"
#include "cm/cm_step.h"
#include "cm/outbound_step_trans_action.h"
#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/config/config_store.h"
#include "kwapi/expr/kw_expr_context.h"
#include "kwapi/trans/machine_queue.h"
#include "records/job/job.h"
#include "records/machine/kw_runclass.h"

// With no cm::thecm the number stays -1. Otherwise the number is taken, the slot filled and the
// counter advanced in one hold of the lock, so two machines built at once cannot share a number.
cmMachine::cmMachine()
    : priority(0.0f), loadAvg(0.0f), cmLock(1, 0), state(7), stateFlags(0), machineNumber(-1),
      workingMaxJobsScheduled(0), sendAllActive(0), onServerpath(0), fenced(0), timeStamp(0), tasksRunning(0),
      scheddQueue(nullptr), localQueue(nullptr), queueLock(1, 0)
{
    cm* d = cm::thecm;
    if (d == nullptr)
        return;
    traced_write_lock(d->machineNumberLock, "cmMachine::cmMachine()", "MachineNumber");
    machineNumber = d->nextMachineNumber;
    // Pads with null until the index exists: with 3 entries and number 5, three nulls bring the
    // size to 6 and slot 5 can be assigned.
    while (d->machinesByNumber.size() <= machineNumber)
        d->machinesByNumber.insert(nullptr);
    d->machinesByNumber[machineNumber] = this;
    d->nextMachineNumber++;
    traced_release(d->machineNumberLock, "cmMachine::cmMachine()", "MachineNumber");
}

cmMachine::cmMachine(const char* n) : cmMachine() { name = n; }

cmMachine::~cmMachine()
{
    cm* d = cm::thecm;
    if (d != nullptr && machineNumber >= 0) {
        traced_write_lock(d->machineNumberLock, "cmMachine::~cmMachine()", "MachineNumber");
        // The slot is cleared only while it still points here, so an entry given to another object
        // survives.
        if (machineNumber < d->machinesByNumber.size() && d->machinesByNumber[machineNumber] == this)
            d->machinesByNumber[machineNumber] = nullptr;
        traced_release(d->machineNumberLock, "cmMachine::~cmMachine()", "MachineNumber");
    }
    delete scheddQueue;
    delete localQueue;
}

void cmMachine::cmInit(string)
{
    dprintfx(D_FULLDEBUG, 0, "Machine Number index is %d, adapter list size is %d\n", machineNumber, adapterCount());
    if (cm::thecm != nullptr)
        cm::thecm->incMachineIndex(this);
}

void cmMachine::lockMachine(const char* fn)
{
    dprintfx(D_LOCKING, 0, " LOCK: Requested lock for kwmachine for machine %s in %s\n", name.chars(), fn);
    cmLock.p();
    dprintfx(D_LOCKING, 0, " LOCK: Acquired lock for kwmachine for machine %s in %s\n", name.chars(), fn);
}

void cmMachine::unlockMachine(const char* fn)
{
    cmLock.v();
    dprintfx(D_LOCKING, 0, " LOCK: Released lock for kwmachine for machine %s in %s\n\n", name.chars(), fn);
}

// ---------------------------------------------------------------- queues

MachineQueue* cmMachine::scheddQueueFor()
{
    // Test and creation share one hold of queueLock, so two first callers get the same queue. The
    // pointer stays good after the release because the queue is kept until the machine's
    // destructor.
    queueLock.p();
    if (scheddQueue == nullptr) {
        int port = ConfigStore::instance().get_int("SCHEDD_STREAM_PORT", 9605);
        scheddQueue = new MachineQueue(MachineQueue::STREAM_QUEUE, name.chars(), "", port);
    }
    MachineQueue* q = scheddQueue;
    queueLock.v();
    return q;
}

MachineQueue* cmMachine::localQueueFor()
{
    queueLock.p();
    if (localQueue == nullptr)
        localQueue = new MachineQueue(name.chars());
    MachineQueue* q = localQueue;
    queueLock.v();
    return q;
}

int cmMachine::enqueueToSchedd(OutboundTransAction* t)
{
    t->sourceDaemon = KW_ROUTE_NEGOTIATOR;
    t->targetDaemon = KW_ROUTE_SCHEDD;
    return scheddQueueFor()->enQueue(t, this);
}

// ---------------------------------------------------------------- reports

namespace {

// MACHPRIO of the machine; a negative status (cannot be evaluated) keeps 0
// - LoadAvg, the built-in default.
float machine_priority(cmMachine& m)
{
    std::string text = ConfigStore::instance().get_string("MACHPRIO");
    // Used when MACHPRIO is empty, does not parse or cannot be evaluated. A load of 1.5 gives
    // -1.5, so a less loaded machine gets the larger value.
    float v = -m.loadAvg;
    if (text.empty())
        return v;
    ExprError err = {0, 0, nullptr};
    EXPR* e = scan_expr_text("MACHPRIO", text.c_str(), &err);
    if (e == nullptr)
        return v;
    float r = v;
    if (evaluate_float(e, &r, &m, nullptr, nullptr) < 0)
        r = v;
    free_expr(e);
    return r;
}

// START over the machine: 0 when it evaluates to false, 1 otherwise (also
// when it cannot be evaluated without a step).
int machine_start(cmMachine& m)
{
    std::string text = ConfigStore::instance().get_string("START");
    if (text.empty())
        return 1;
    ExprError err = {0, 0, nullptr};
    EXPR* e = scan_expr_text("START", text.c_str(), &err);
    if (e == nullptr)
        return 1;
    int r = 1;
    if (evaluate_bool(e, &r, &m, nullptr, nullptr) < 0)
        r = 1;
    free_expr(e);
    return r != 0;
}

}  // namespace

int cmMachine::startdInfo(KwStream& s)
{
    static const char* const fn = "int cmMachine::startdInfo(KwStream&)";
    cm* d = cm::thecm;
    if (d)
        traced_read_lock(d->serverpathLock, fn, "serverpath");
    lockMachine(fn);
    Element* self = this;
    s.decode();
    int rc = s.route(self);
    if (!rc) {
        dprintfx(D_ALWAYS, 0, "%s: Cannot decode the machine record of the startd on %s.\n", fn, name.chars());
    } else {
        // Must be read before STARTD_UP is set below, or a machine coming up could not be told
        // from one already up.
        int wasUp = startdUp();
        timeStamp = Timer::now();
        stateFlags |= STARTD_UP | HEARD_FROM;
        startd_running = 1;
        double inc = d ? d->loadAvgIncrement : 0.5;
        // A report whose load moved by no more than the increment keeps
        // the adjusted load (and the place on the server path).
        double diff = load_average - loadAvg;
        // With an increment of 0.5 and loadAvg 1.0, a report of 1.4 is ignored and one of 1.6 is
        // taken. A daemon that was not up has its load taken whatever the difference.
        if (!wasUp || diff > inc || diff < -inc)
            loadAvg = static_cast<float>(load_average);
        // Comes after the load is settled, since the default priority is computed from loadAvg.
        update_serverpath();
        if (!wasUp && d)
            d->negotiationRequested = 1;
    }
    unlockMachine(fn);
    if (d) {
        traced_release(d->serverpathLock, fn, "serverpath");
        if (rc)
            d->tapNegotiatorThread();
    }
    return rc;
}

int cmMachine::scheddInfo(KwStream& s)
{
    static const char* const fn = "int cmMachine::scheddInfo(KwStream&)";
    lockMachine(fn);
    Element* self = this;
    s.decode();
    // Kept from before the decode, which can change schedd_state, so the message appears only on a
    // change from 0 and not with each report of a daemon that stays down.
    int before = schedd_state;
    int rc = s.route(self);
    if (rc && !fenced) {
        timeStamp = Timer::now();
        stateFlags |= CONNECTED | HEARD_FROM;
        if (schedd_state != 0 && before == 0)
            dprintfx(D_ALWAYS, 0, "Schedd on %s reports itself down.\n", name.chars());
    }
    unlockMachine(fn);
    // schedd_down needs Update Queues, which is taken before cmLock, so the machine lock had to be
    // dropped first. Another thread may mark the daemon down in that gap, hence the second
    // scheddUp test under both locks.
    if (rc && !fenced && schedd_state != 0 && scheddUp()) {
        cm* d = cm::thecm;
        queues_lock(fn);
        lockMachine(fn);
        if (scheddUp())
            schedd_down();
        unlockMachine(fn);
        queues_unlock(fn);
        (void)d;
    }
    return rc;
}

void cmMachine::update_serverpath()
{
    cm* d = cm::thecm;
    if (d == nullptr)
        return;
    // The machine leaves the path before its priority is recomputed, because the path is ordered
    // by that value. onServerpath stands for one reference, given back here.
    if (onServerpath) {
        d->serverpath.dequeue(this);
        onServerpath = 0;
        rel_ref("cmMachine::update_serverpath()");
    }
    if (!startdUp() || !machine_start(*this))
        return;
    priority = machine_priority(*this);
    // Taken before the enqueue, so the entry is covered from the start; a refused enqueue gives
    // the reference back.
    get_ref("cmMachine::update_serverpath()");
    if (d->serverpath.enqueue(this, this))
        onServerpath = 1;
    else
        rel_ref("cmMachine::update_serverpath()");
}

// ---------------------------------------------------------------- job queue daemon

void cmMachine::schedd_up()
{
    static const char* const fn = "void cmMachine::schedd_up()";
    lockMachine(fn);
    stateFlags |= HEARD_FROM;
    // Decided under cmLock but carried out later, because schedd_reset also needs Update Queues
    // and that lock comes first.
    int reset = 0;
    if (!(stateFlags & CONNECTED)) {
        stateFlags |= CONNECTED;
        reset = (state == 0 && !scheddUp());
    }
    unlockMachine(fn);
    if (!reset)
        return;
    queues_lock(fn);
    lockMachine(fn);
    // Another thread may have reset the daemon between the two holds of cmLock, and a second reset
    // could queue requests again.
    if (!scheddUp())
        schedd_reset(CMD_ScheddReset);
    unlockMachine(fn);
    queues_unlock(fn);
}

namespace {

struct StepsOf {
    const char* host;
    std::vector<cmStep*> steps;
};

void collect_step(cmStep* s, void* a, void*)
{
    StepsOf* c = static_cast<StepsOf*>(a);
    Job* j = s->job();
    if (j != nullptr && strcmpx(j->scheddHost().chars(), c->host) == 0) {
        // The reference keeps the step alive after the scan ends, until the caller has worked
        // through the list and released it.
        s->get_ref("collect_step");
        c->steps.push_back(s);
    }
}

}  // namespace

// The steps the negotiator holds for the job queue daemon of a machine,
// referenced.
std::vector<cmStep*> steps_of_schedd(const char* host)
{
    StepsOf c;
    c.host = host;
    if (cm::thecm != nullptr)
        cm::thecm->steppath.scan(&collect_step, &c, nullptr);
    return c.steps;
}

void cmMachine::schedd_reset(int code)
{
    if (!scheddUp())
        dprintfx(D_ALWAYS, 0, "Schedd on machine %s is up\n", name.chars());
    stateFlags |= SCHEDD_UP;
    state = 0;
    timeStamp = Timer::now();
    int version = getLastKnownVersion();
    int remote = (code == CMD_RemoteScheddReset);
    // The value on entry is kept because sendAllActive is set to 1 below, while the later tests
    // must still know whether this call started the request.
    int active = sendAllActive;
    if (active) {
        dprintfx(D_ALWAYS, 0, "New Send All Command not queued for machine %s because one is already active.\n",
                 name.chars());
    } else {
        std::vector<cmStep*> steps = steps_of_schedd(name.chars());
        for (cmStep* s : steps) {
            s->cmFlags |= cmStep::VERIFY_STEP;
            s->rel_ref("cmMachine::schedd_reset(int)");
        }
    }
    if (remote) {
        if (!active) {
            sendAllActive = 1;
            enqueueToSchedd(new SendAllJobsCommand(CMD_RemoteSendAllJobs));
            enqueueToSchedd(new EnableNegotiatorQueueOutboundTransaction(CMD_RemoteEnableNegotiatorQueue));
        }
        return;
    }
    // The version decides what is queued and in which order. With no request active, version 140
    // gets reservations, jobs, enable; version 100 gets jobs, enable, reservations; version 80
    // gets jobs and enable. With one active, 140 gets reservations and enable, 100 only
    // reservations, and 80 nothing.
    if (version >= 133)
        enqueueToSchedd(new SendAllReservationsCommand());
    if (!active) {
        sendAllActive = 1;
        enqueueToSchedd(new SendAllJobsCommand(CMD_SendAllJobs));
    }
    if (!active || version >= 133)
        enqueueToSchedd(new EnableNegotiatorQueueOutboundTransaction(CMD_EnableNegotiatorQueue));
    if (version >= 90 && version < 133)
        enqueueToSchedd(new SendAllReservationsCommand());
    else if (version < 90)
        dprintfx(D_ALWAYS, 0, "SendAllReservations will not be sent to backlevel Schedd on %s.\n", name.chars());
}

void cmMachine::schedd_down()
{
    static const char* const fn = "void cmMachine::schedd_down()";
    stateFlags &= ~SCHEDD_UP;
    state = 7;
    sendAllActive = 0;
    string host = name;
    unlockMachine(fn);
    std::vector<cmStep*> steps = steps_of_schedd(host.chars());
    cm* d = cm::thecm;
    for (cmStep* s : steps) {
        s->writeLock(fn);
        s->stepFlags |= Step::SCHEDD_DOWN;
        int st = s->state();
        s->unlock(fn);
        // Steps in these four states, and terminal ones, keep their place; the remaining ones are
        // taken out and entered again, with SCHEDD_DOWN already set.
        if (d != nullptr && st != Step::PENDING && st != Step::STARTING && st != Step::RUNNING &&
            st != Step::VACATE_PENDING && !s->isTerminal()) {
            dprintfx(D_ALWAYS, 0, "Moving step %s because schedd is down.\n", s->id().chars());
            d->dequeue_step(s);
            d->enqueue_step(s);
        } else {
            dprintfx(D_ALWAYS, 0, "Schedd is down for step %s, but no need to requeue step.\n", s->id().chars());
        }
        s->rel_ref(fn);
    }
    // Taken again because the caller entered with this lock held and releases it itself.
    lockMachine(fn);
}

int cmMachine::check_schedd()
{
    static const char* const fn = "int cmMachine::check_schedd()";
    lockMachine(fn);
    int up = scheddUp();
    if (!up)
        sendAllActive = 0;
    unlockMachine(fn);
    if (!up) {
        // Removes the marks that schedd_reset sets along with a send-all request. The walk runs
        // without cmLock.
        std::vector<cmStep*> steps = steps_of_schedd(name.chars());
        for (cmStep* s : steps) {
            s->cmFlags &= ~cmStep::VERIFY_STEP;
            s->rel_ref(fn);
        }
    }
    return up;
}

// ---------------------------------------------------------------- initiators

int cmMachine::freeInitiators(const char* className)
{
    // Both limits apply and the smaller wins. With maxStarters 8 and 3 used the class leaves 5;
    // with max_starters 10 and 7 tasks running the policy leaves 3, so the answer is 3. A negative
    // max_starters sets no policy limit.
    KwRunpolicy* p = currentRunpolicy;
    if (p == nullptr || className == nullptr)
        return 0;
    KwRunclass* rc = p->get_runclass(className);
    if (rc == nullptr || rc->offersNoInitiators())
        return 0;
    int used = 0;
    auto it = classUsed.find(className);
    if (it != classUsed.end())
        used = it->second;
    int n = rc->maxStarters - used;
    if (p->max_starters >= 0) {
        int total = p->max_starters - tasksRunning;
        if (total < n)
            n = total;
    }
    return n < 0 ? 0 : n;
}

void cmMachine::chargeInitiators(const char* className, int n)
{
    classUsed[className ? className : ""] += n;
    tasksRunning += n;
}

void cmMachine::releaseInitiators(const char* className, int n)
{
    int& used = classUsed[className ? className : ""];
    // Class and total are clipped separately: releasing 3 from a class at 2 with 5 tasks running
    // leaves 0 and 2.
    used -= n;
    if (used < 0)
        used = 0;
    tasksRunning -= n;
    if (tasksRunning < 0)
        tasksRunning = 0;
}
