// The step record of the step tree.
#include "step/schedd_step.h"

#include <csignal>
#include <cstdint>

#include "kwapi/process/get_dce_process.h"
#include "records/job/task.h"

#include "foundation/concurrency/address_lock.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/trans/trans_action.h"
#include "queue/schedd_job.h"
#include "records/job/status.h"
#include "records/machine/kw_machine.h"
#include "step/schedd_machine.h"

namespace {

// The daemon's one record of m's host: the registry's (a step's machine
// list names hosts; only the registry's record is the one a purge of the
// host looks at).
ScheddMachine* registered(KwMachine* m)
{
    if (m == nullptr) return nullptr;
    Machine* found = Machine::find_machine(m->name.chars());
    if (found == nullptr) return nullptr;
    ScheddMachine* sm = dynamic_cast<ScheddMachine*>(found);
    // The registry keeps its record alive.
    found->rel_ref("ScheddMachine* ScheddStep::filingMachine(int) const");
    return sm;
}

}  // namespace

ScheddStep::ScheddStep(KvStep* s) : kvStep(s), jobRecord(nullptr), stepFlags(0), refCount(0)
{
    kvStep->get_ref("ScheddStep::ScheddStep(KvStep*)");
}

ScheddStep::~ScheddStep()
{
    if (jobRecord) schedd_job_release(jobRecord, "virtual ScheddStep::~ScheddStep()");
    jobRecord = nullptr;
    if (credentialProxy) {
        GetDceProcess* p = proxy();
        p->kill(SIGTERM);
        proxy(nullptr);
        dprintfx(D_LOCKING, 0, "%s: ProxyProcess reference count decremented to %d\n", "GetDceProcess* ScheddStep::proxy()",
                 p->display_ref() - 1);
        p->rel_ref("virtual ScheddStep::~ScheddStep()");
    }
    delete masterTaskVars;
    masterTaskVars = nullptr;
    kvStep->rel_ref("ScheddStep::~ScheddStep()");
}

int ScheddStep::get_stepRef(const char* label)
{
    int n = ++refCount;
    dprintfx(D_LOCKING, 0, "%s: Step %s stepRef count incremented to %d.\n", label ? label : "", id().chars(), n);
    return n;
}

int ScheddStep::rel_stepRef(const char* label)
{
    // Never below 0: a release of a step without references answers 0.
    int left = refCount.load();
    while (left > 0 && !refCount.compare_exchange_weak(left, left - 1)) {
    }
    left = left > 0 ? left - 1 : 0;
    if (left == 0) {
        dprintfx(D_ALWAYS, 0, "%s: Step %s stepRef count decremented to 0. ScheddStep deleted.\n",
                 label ? label : "", id().chars());
        delete this;
    } else {
        dprintfx(D_LOCKING, 0, "%s: Step %s stepRef count decremented to %d.\n", label ? label : "", id().chars(),
                 left);
    }
    return left;
}

int ScheddStep::display_ref() const
{
    return refCount.load();
}

// The caller's text is not printed: the lines name the operation and its
// fixed line number, as every step lock trace of the daemon does.
void ScheddStep::Lock(const char*)
{
    static const char* const fn = "void ScheddStep::Lock(const char*)";
    dprintfx(D_LOCKING, 0, "%s-%d: Attempting to lock Step %s for write, value = %d\n", fn, 313, id().chars(),
             kvStep->stepLock.internal()->value.load());
    kvStep->stepLock.p();
    dprintfx(D_LOCKING, 0, "%s: Got Step write lock, value = %d\n", fn, kvStep->stepLock.internal()->value.load());
}

void ScheddStep::ShareLock(const char*)
{
    static const char* const fn = "void ScheddStep::ShareLock(const char*)";
    dprintfx(D_LOCKING, 0, "%s-%d: Attempting to lock Step %s for read, value = %d\n", fn, 322, id().chars(),
             kvStep->stepLock.internal()->value.load());
    kvStep->stepLock.pr();
    dprintfx(D_LOCKING, 0, "%s: Got Step read lock, value = %d\n", fn, kvStep->stepLock.internal()->value.load());
}

void ScheddStep::UnLock(const char*)
{
    static const char* const fn = "void ScheddStep::UnLock(const char*)";
    dprintfx(D_LOCKING, 0, "%s-%d: Releasing lock on Step %s , value = %d\n", fn, 317, id().chars(),
             kvStep->stepLock.internal()->value.load());
    kvStep->stepLock.v();
}

unsigned int ScheddStep::orderBit(int command)
{
    switch (command) {
    case 53: return 0x1;   // KillJob
    case 55: return 0x2;   // VerifyJob
    case 56: return 0x4;   // VacateJob
    case 89: return 0x8;   // CompleteJob
    default: return 0;
    }
}

int ScheddStep::ordered(const string& machine, int command) const
{
    if (!machineOrderFlags) return 0;
    auto it = machineOrderFlags->find(machine.chars());
    return it != machineOrderFlags->end() && (it->second & orderBit(command)) != 0;
}

void ScheddStep::markOrdered(const string& machine, int command)
{
    if (!machineOrderFlags) machineOrderFlags.reset(new std::map<std::string, unsigned int>());
    (*machineOrderFlags)[machine.chars()] |= orderBit(command);
}

void ScheddStep::clearOrder(int command)
{
    if (!machineOrderFlags) return;
    for (auto& e : *machineOrderFlags) e.second &= ~orderBit(command);
}

// The lock of a step's machine flag words: one shared by address instead
// of one in every queued step, held only for a look-up or an update of one
// step's words.
std::mutex& ScheddStep::flagsLock(const ScheddStep* s)
{
    return address_lock(s);
}

unsigned int ScheddStep::machineFlags(int i) const
{
    std::lock_guard<std::mutex> g(flagsLock(this));
    return i >= 0 && static_cast<size_t>(i) < machineFlagWords.size() ? machineFlagWords[i] : 0;
}

void ScheddStep::setMachineFlag(int i, unsigned int f)
{
    if (i < 0) return;
    std::lock_guard<std::mutex> g(flagsLock(this));
    // The word table follows the machine order as it grows.
    if (static_cast<size_t>(i) >= machineFlagWords.size()) machineFlagWords.resize(i + 1, 0);
    machineFlagWords[i] |= f;
}

void ScheddStep::clearMachineFlag(int i, unsigned int f)
{
    std::lock_guard<std::mutex> g(flagsLock(this));
    if (i >= 0 && static_cast<size_t>(i) < machineFlagWords.size()) machineFlagWords[i] &= ~f;
}

KwMachine* ScheddStep::machineList(int i) const
{
    if (i < 0) return nullptr;
    Step::MachineCursor cur = nullptr;
    int n = 0;
    for (KwMachine* m = kvStep->getFirstMachine(cur); m; m = kvStep->getNextMachine(cur), n++)
        if (n == i) return m;
    return nullptr;
}

int ScheddStep::machineIndex(KwMachine* which) const
{
    if (which == nullptr) return -1;
    Step::MachineCursor cur = nullptr;
    int n = 0;
    for (KwMachine* m = kvStep->getFirstMachine(cur); m; m = kvStep->getNextMachine(cur), n++)
        if (m == which) return n;
    return -1;
}

Status* ScheddStep::machineStatus(int i) const
{
    KwMachine* m = machineList(i);
    return m ? kvStep->machineStatus(*m) : nullptr;
}

int ScheddStep::filingKind(int code)
{
    switch (code) {
    case 1: case 2: case 4: case 6: case 7: case 8: case 10: case 14: case 18: case 19: case 20:
        return FILING_QUEUED;
    case 0: case 11: case 13:
        return FILING_RECORDED;
    default:
        return FILING_IGNORED;
    }
}

ScheddMachine* ScheddStep::filingMachine(int i) const { return registered(machineList(i)); }

int ScheddStep::enqueueStep(ScheddMachine* m, Status* s, int code)
{
    switch (filingKind(code)) {
    case FILING_QUEUED:
        s->state(code);
        if (m) m->enqueueStep(this);
        break;
    case FILING_RECORDED: s->state(code); break;
    default: break;
    }
    return s->state();
}

void ScheddStep::dequeueStep(ScheddMachine* m, Status* s)
{
    if (m) m->dequeueStep(this);
    s->state(Status::NONE);
}

void ScheddStep::requeueStep(ScheddMachine* m, Status* s, int code)
{
    dequeueStep(m, s);
    enqueueStep(m, s, code);
}

void ScheddStep::requeueStep(KwMachine* m, Status* s, int code) { requeueStep(registered(m), s, code); }

int ScheddStep::enqueueStep(int i, int code)
{
    KwMachine* m = machineList(i);
    if (m == nullptr) {
        dprintfx(D_ALWAYS, 0, "enqueueStep: Unable to find machine object, index(%d) for non-idle step %s.\n", i,
                 id().chars());
        return 17;
    }
    Status* s = kvStep->machineStatus(*m);
    if (s == nullptr) {
        dprintfx(D_ALWAYS, 0, "enqueueStep: Status requested for machine %s (index(%d) not allocated to step %s.\n",
                 m->name.chars(), i, id().chars());
        return 17;
    }
    return enqueueStep(registered(m), s, code);
}

void ScheddStep::dequeueStep(int i)
{
    KwMachine* m = machineList(i);
    if (m == nullptr) {
        dprintfx(D_ALWAYS, 0, "dequeueStep: Unable to find machine object, index(%d) for step %s.\n", i, id().chars());
        return;
    }
    Status* s = kvStep->machineStatus(*m);
    if (s == nullptr) {
        dprintfx(D_ALWAYS, 0, "dequeueStep: Status requested for machine %s (index(%d) not allocated to step %s.\n",
                 m->name.chars(), i, id().chars());
        return;
    }
    dequeueStep(registered(m), s);
}

void ScheddStep::requeueStep(int i, int code)
{
    dequeueStep(i);
    enqueueStep(i, code);
}

void ScheddStep::fileOnMachines()
{
    Step::MachineCursor cur = nullptr;
    for (KwMachine* m = kvStep->getFirstMachine(cur); m; m = kvStep->getNextMachine(cur))
        if (Status* s = kvStep->machineStatus(*m)) enqueueStep(registered(m), s, s->state());
}

void ScheddStep::leaveMachines()
{
    Step::MachineCursor cur = nullptr;
    for (KwMachine* m = kvStep->getFirstMachine(cur); m; m = kvStep->getNextMachine(cur))
        if (ScheddMachine* sm = registered(m))
            while (sm->dequeueStep(this)) {
            }
}

void ScheddStep::initDispatchUsage(KwMachine* m, Status* s)
{
    if (m == nullptr) return;
    MachineUsage* mu = kvStep->findMachineUsage(m->name);
    if (mu == nullptr) {
        mu = kvStep->addMachineUsage(m->name);
        // A step stored by an older writer kept the machine's usage in its
        // status alone: it becomes the machine's first dispatch.
        if (s != nullptr && s->dispatchUsage() != nullptr) mu->addDispatchUsage(s->dispatchUsage()->dup());
    }
    // The status gets a record of its own: a usage update stores into it
    // and into the machine's, which a start order's machine list (decoded
    // in place) or a status report (taking the report's record) cannot
    // reach. The status's own usage, which counts until the first update
    // (Step::recalcUsageTotal), is this dispatch's from now on.
    if (s != nullptr) {
        const Rusage none;
        s->dispatchUsage(DispatchUsage::make());
        s->stepUsage.copyUsage(none);
        s->starterUsage.copyUsage(none);
    }
    mu->addDispatchUsage(DispatchUsage::make());
}

namespace {

// The activeTransactions lock, held exclusively with its traces.
struct ActiveHold {
    ActiveHold(Semaphore& s, const char* who) : l(s), fn(who)
    {
        dprintfx(D_LOCKING, 0, "%s: Attempting to get activeTransactions lock, value = %d\n", fn,
                 l.internal()->value.load());
        l.p();
        dprintfx(D_LOCKING, 0, "%s: Got activeTransactions lock, value = %d\n", fn, l.internal()->value.load());
    }
    ~ActiveHold()
    {
        dprintfx(D_LOCKING, 0, "%s: Releasing activeTransactions lock, value = %d\n", fn, l.internal()->value.load());
        l.v();
    }
    Semaphore& l;
    const char* fn;
};

// The lock is made by the first transaction listed (enqueued lists every
// one under it), so while it is unmade the step has none: the readers and
// removers below answer at once instead of making a lock for every queued
// step. A transaction being listed at that moment by another thread is
// seen as listed just after.
bool noneListed(const Semaphore& s) { return !s.made(); }

}  // namespace

void ScheddStep::enqueued(OutboundTransAction* t)
{
    static const char* const fn = "void ScheddStep::enqueued(OutboundTransAction*)";
    ActiveHold g(activeMutex, fn);
    if (!activeTransactions) activeTransactions.reset(new UiList<OutboundTransAction>());
    activeTransactions->insert_last(t);
    int n = t->get_ref(fn);
    dprintfx(D_LOCKING, 0, "%s: Transaction reference count incremented to %d\n", fn, n);
}

void ScheddStep::dequeued(OutboundTransAction* t)
{
    static const char* const fn = "void ScheddStep::dequeued(OutboundTransAction*)";
    int found = 0;
    if (noneListed(activeMutex)) return;
    {
        ActiveHold g(activeMutex, fn);
        UiList<OutboundTransAction>::cursor_t cur = nullptr;
        UiList<OutboundTransAction>* listed = activeTransactions.get();
        for (OutboundTransAction* x = listed ? listed->next(cur) : nullptr; x; x = listed->next(cur))
            if (x == t) {
                listed->delete_elem(x, cur);
                found = 1;
                break;
            }
    }
    if (!found) return;
    dprintfx(D_LOCKING, 0, "%s: Transaction reference count decremented to %d\n", fn, t->display_ref() - 1);
    t->rel_ref(fn);
}

void ScheddStep::purgeTransActions()
{
    static const char* const fn = "void ScheddStep::purgeTransActions()";
    UiList<OutboundTransAction> taken;
    if (noneListed(activeMutex)) return;
    {
        ActiveHold g(activeMutex, fn);
        while (OutboundTransAction* t = activeTransactions ? activeTransactions->delete_first() : nullptr)
            taken.insert_last(t);
    }
    // Purged outside the lock: a queue that lets go of one calls dequeued.
    while (OutboundTransAction* t = taken.delete_first()) {
        t->purge();
        dprintfx(D_LOCKING, 0, "%s: Transaction reference count decremented to %d\n", fn, t->display_ref() - 1);
        t->rel_ref(fn);
    }
}

int ScheddStep::activeTransactionCount() const
{
    static const char* const fn = "int ScheddStep::activeTransactionCount() const";
    if (noneListed(activeMutex)) return 0;
    ActiveHold g(activeMutex, fn);
    return activeTransactions ? activeTransactions->count : 0;
}
