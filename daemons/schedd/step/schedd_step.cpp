// The step record of the step tree.
#include "step/schedd_step.h"

#include "foundation/log/kw_debug.h"
#include "kwapi/trans/trans_action.h"
#include "queue/schedd_job.h"
#include "records/job/status.h"
#include "records/machine/kw_machine.h"

ScheddStep::ScheddStep(KvStep* s) : kvStep(s), jobRecord(nullptr), stepFlags(0), refCount(0)
{
    kvStep->get_ref("ScheddStep::ScheddStep(KvStep*)");
}

ScheddStep::~ScheddStep()
{
    if (jobRecord) schedd_job_release(jobRecord, "ScheddStep::~ScheddStep()");
    kvStep->rel_ref("ScheddStep::~ScheddStep()");
}

int ScheddStep::get_stepRef(const char*)
{
    std::lock_guard<std::mutex> g(refMutex);
    return ++refCount;
}

int ScheddStep::rel_stepRef(const char* label)
{
    int left;
    {
        std::lock_guard<std::mutex> g(refMutex);
        left = refCount > 0 ? --refCount : 0;
    }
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
    std::lock_guard<std::mutex> g(refMutex);
    return refCount;
}

void ScheddStep::Lock(const char* caller)
{
    dprintfx(D_LOCKING, 0, "%s-%d: Attempting to lock Step %s for write, value = %d\n",
             caller ? caller : "void ScheddStep::Lock(const char*)", __LINE__, id().chars(),
             kvStep->stepLock.internal()->value.load());
    kvStep->stepLock.p();
    dprintfx(D_LOCKING, 0, "%s: Got Step write lock, value = %d\n", caller ? caller : "", kvStep->stepLock.internal()->value.load());
}

void ScheddStep::UnLock(const char* caller)
{
    dprintfx(D_LOCKING, 0, "%s-%d: Releasing lock on Step %s , value = %d\n",
             caller ? caller : "void ScheddStep::UnLock(const char*)", __LINE__, id().chars(),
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
    auto it = machineOrderFlags.find(machine.chars());
    return it != machineOrderFlags.end() && (it->second & orderBit(command)) != 0;
}

void ScheddStep::markOrdered(const string& machine, int command) { machineOrderFlags[machine.chars()] |= orderBit(command); }

void ScheddStep::clearOrder(int command)
{
    for (auto& e : machineOrderFlags) e.second &= ~orderBit(command);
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

void ScheddStep::requeueStep(int i, int status)
{
    if (Status* s = machineStatus(i)) s->state(status);
}

void ScheddStep::enqueued(OutboundTransAction* t)
{
    static const char* const fn = "void ScheddStep::enqueued(OutboundTransAction*)";
    std::lock_guard<std::mutex> g(activeMutex);
    activeTransactions.insert_last(t);
    int n = t->get_ref(fn);
    dprintfx(D_LOCKING, 0, "%s: Transaction reference count incremented to %d\n", fn, n);
}

void ScheddStep::dequeued(OutboundTransAction* t)
{
    static const char* const fn = "void ScheddStep::dequeued(OutboundTransAction*)";
    int found = 0;
    {
        std::lock_guard<std::mutex> g(activeMutex);
        UiList<OutboundTransAction>::cursor_t cur = nullptr;
        for (OutboundTransAction* x = activeTransactions.next(cur); x; x = activeTransactions.next(cur))
            if (x == t) {
                activeTransactions.delete_elem(x, cur);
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
    {
        std::lock_guard<std::mutex> g(activeMutex);
        while (OutboundTransAction* t = activeTransactions.delete_first()) taken.insert_last(t);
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
    std::lock_guard<std::mutex> g(activeMutex);
    return activeTransactions.count;
}
