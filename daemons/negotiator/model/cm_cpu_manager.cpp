/*
 * Works out how many tasks a machine's CPUs can take, picks a CPU set for each, and keeps the used
 * CPUs in the real, virtual and requirement layers of usedCpus. check_usage only proposes sets;
 * they count as used once a caller passes them to the real or requirement methods. CPUs given back
 * through increaseRealResources leave their highest position in lastFreedCpu, where check_usage
 * starts when it has to share busy CPUs.
 */
#include "model/cm_cpu_manager.h"

#include <algorithm>

#include "foundation/containers/kw_string.h"
#include "foundation/log/kw_debug.h"
#include "records/job/step_schedule_result.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_machine.h"
#include "records/machine/node_machine_usage.h"

namespace {

// The walks over CPU positions stop after this many advances.
const int kMaxAdvances = 10001;

// The highest set position, or -1 for an empty set.
int highest_cpu(const BitArray& b)
{
    int top = -1;
    for (int i = b.firstSet(0); i >= 0; i = b.firstSet(i + 1))
        top = i;
    return top;
}

}  // namespace

// -1 means that no CPU has been freed yet; the sharing walk in check_usage then starts at 0 and
// does not wrap.
cmCpuManager::cmCpuManager() : lastFreedCpu(-1) { usedCpus.clear(); }

cmCpuManager::~cmCpuManager() {}

CpuManager* cmCpuManager::allocCpuMgr() { return new cmCpuManager(); }

// Null without a machine, and also when its CPU manager is of another kind.
cmCpuManager* cmCpuManager::of(const KwMachine* m)
{
    return m != nullptr ? dynamic_cast<cmCpuManager*>(m->cpuMgr()) : nullptr;
}

BitArray cmCpuManager::usedInRange() const { return usedCpus.usedInRange(availCpus.size()); }

// With when 1 current use is ignored. With CPUs 0 to 3 available and 1 used, the result is 0, 2,
// 3, or all four for when 1.
BitArray cmCpuManager::freeCpus(int when) const
{
    BitArray f = availCpus;
    if (when != 1)
        f &= ~usedInRange();
    return f;
}

// Places up to w tasks of c CPUs each, at least n, on the available CPUs within the mask M, if
// given. On success U gains one new CpuUsage per task; nothing here frees them. On failure U is
// unchanged, but with a mask the result can be a positive number below n, so callers must compare
// it with n.
int cmCpuManager::check_usage(const int& c, const int& n, const int& w, std::vector<CpuUsage*>& U, const BitArray* M,
                              const int& when) const
{
    dprintfx(0, D_PERF_DETAIL_HI, "cmCpuManager::check_usage: Entered\n");
    if (c < 0) {
        // A request's count from a peer: no task gets fewer than no CPUs.
        dprintfx(D_ALWAYS, 0, "cmCpuManager::check_usage: a task cannot be given %d CPUs; no task is placed.\n", c);
        return 0;
    }
    const int N = availCpus.size();
    BitArray A = availCpus;
    if (M != nullptr)
        A &= *M;
    if (A.ones() == 0) {
        dprintfx(0, D_PERF_DETAIL_HI, "cmCpuManager::check_usage: Exiting(%d)\n", 87);
        return 0;
    }
    const int cons = owner != nullptr && owner->isConsumableCpusEnabled();
    // Stays 0 for a when other than 0 or 1, so a request for at least one task then fails.
    int r = 0;
    // Consumable CPUs are not shared: 8 CPUs with c 3 and w 4 give min(4, 2) = 2 tasks. Otherwise
    // w is granted in full.
    if (when == 1)
        r = cons && c != 0 ? std::min(w, A.ones() / c) : w;
    if (when == 0) {
        const BitArray F = freeCpus(0);
        if (cons && c != 0) {
            A &= F;
        } else if (!cons && c != 0) {
            // CPUs may be shared between tasks: the free candidates are
            // topped up with busy ones, in circular order behind the CPU
            // freed last.
            BitArray C = A & F;
            // q counts the whole tasks the free CPUs can hold, and k the busy CPUs added towards
            // the next one. With candidates 0 to 3, only 0 free, c 2, w 1 and lastFreedCpu 1, the
            // walk adds 2 and 3, then stops with q at 1.
            int q = C.ones() / std::max(1, c);
            int k = 0;
            int i = lastFreedCpu + 1;
            for (int s = 0; q < w; ++i, ++s) {
                if (i >= N) {
                    // Having started at 0, the walk has now seen every CPU; otherwise it goes on
                    // from the bottom.
                    if (lastFreedCpu == -1)
                        break;
                    i = 0;
                }
                // The circle closes at the CPU freed last, which is not added itself.
                if (i == lastFreedCpu)
                    break;
                if (A.test(i) && !C.test(i)) {
                    C.set(i);
                    if (++k >= c) {
                        q++;
                        k = 0;
                    }
                }
                // Ends the walk when lastFreedCpu lies beyond the range and so is never met.
                if (s == kMaxAdvances)
                    break;
            }
            // If the topped-up set cannot hold n tasks, the tasks are cut from all candidates,
            // busy ones included.
            if (q >= n)
                A = C;
        }
        r = !cons || c == 0 ? w : std::min(w, A.ones() / c);
    }
    if (r < n) {
        // Only a search without a mask stores the reason and reports 0.
        if (M == nullptr) {
            StepScheduleResult::storeMachineResult(
                815,
                "This machine cannot not meet the %s request of this step. The number of tasks meeting the "
                "requirement = %d, needed = %d.",
                "RSet/CPU", r, n);
            r = 0;
        }
        dprintfx(0, D_PERF_DETAIL_HI, "cmCpuManager::check_usage: Exiting(%d)\n", 288);
        return r;
    }
    if (c == 0) {
        // Tasks that ask for no CPUs each get the whole candidate set.
        for (int t = 0; t < r; ++t)
            U.push_back(new CpuUsage(A));
    } else {
        BitArray task(N, 0);
        int inTask = 0, made = 0;
        for (int i = 0, advances = 0; made < r && advances <= kMaxAdvances; ++i, ++advances) {
            // Consumable CPUs need one pass, since r is at most the candidates divided by c.
            // Shared ones wrap around: from 0, 1, 2 with c 2, the second task gets 2 and 0.
            if (i >= N) {
                if (cons || N == 0)
                    break;
                i = 0;
            }
            if (!A.test(i))
                continue;
            task.set(i);
            if (++inTask == c) {
                U.push_back(new CpuUsage(task));
                made++;
                task.setAll(0);
                inTask = 0;
            }
        }
    }
    dprintfx(0, D_PERF_DETAIL_HI, "cmCpuManager::check_usage: Exiting(%d)\n", 288);
    return r;
}

// True when the used CPUs, the requirement and u have no CPU in common, pair by pair. With 0 used,
// 2 required and u holding 2 and 3, the answer is false. A null u counts as an empty set.
bool cmCpuManager::test_schedule_with_requirements(CpuUsage* u)
{
    const BitArray& R = usedCpus.requirement();
    const BitArray none(0, 0);
    const BitArray& cu = u != nullptr ? u->cpuBArray() : none;
    // All three sets are compared at the widest size, so no position drops out.
    const int size = std::max(std::max(availCpus.size(), R.size()), cu.size());
    BitArray X = usedCpus.usedInRange(size);
    BitArray a = X & R;
    BitArray b = BitArray(size, 0);
    ResourceAmountDiscrete::add(b, cu);
    // Must come before the next line, which narrows b from all of u's CPUs to those in use.
    BitArray d = b & R;
    b &= X;
    if (dprintf_flag_is_set(D_FULLDEBUG, 0)) {
        string xs, as, bs, ds;
        X.toString(xs);
        a.toString(as);
        b.toString(bs);
        d.toString(ds);
        dprintfx(D_FULLDEBUG, 0, "AFNT #cmCpuManager# %s:  used_cpus = %s used_req_cpus = %s  used_cu_cpus = %s req_cu_cpus %s \n",
                 "Boolean cmCpuManager::test_schedule_with_requirements(CpuUsage*)", xs.chars(), as.chars(),
                 bs.chars(), ds.chars());
    }
    return a.ones() == 0 && b.ones() == 0 && d.ones() == 0;
}

void cmCpuManager::decreaseRealResources(CpuUsage* u)
{
    if (u != nullptr)
        usedCpus.decreaseReal(u->cpuBArray());
}

void cmCpuManager::increaseRealResources(CpuUsage* u)
{
    if (u == nullptr)
        return;
    const int top = highest_cpu(u->cpuBArray());
    // An empty usage leaves the last position alone; freeing 2 and 5 sets it to 5.
    if (top >= 0)
        lastFreedCpu = top;
    usedCpus.increaseReal(u->cpuBArray());
}

void cmCpuManager::initializeVirtualResources(int i) { usedCpus.resetVirtual(i); }

void cmCpuManager::initializeRequirementsOnResources() { usedCpus.resetRequirement(); }

void cmCpuManager::increaseRequirementsOnResources(CpuUsage* u)
{
    if (u != nullptr)
        usedCpus.increaseRequirement(u->cpuBArray());
}

void cmCpuManager::decreaseRequirementsOnResources(CpuUsage* u)
{
    if (u != nullptr)
        usedCpus.decreaseRequirement(u->cpuBArray());
}

void cmCpuManager::decreaseRealResourcesByRequirements() { usedCpus.decreaseRealResourcesByRequirements(); }
// Does not move lastFreedCpu, unlike increaseRealResources.
void cmCpuManager::increaseRealResourcesByRequirements() { usedCpus.increaseRealResourcesByRequirements(); }
void cmCpuManager::decreaseVirtualResourcesByRequirements() { usedCpus.decreaseVirtualResourcesByRequirements(); }
void cmCpuManager::increaseVirtualResourcesByRequirements() { usedCpus.increaseVirtualResourcesByRequirements(); }

// Under ConsumableCpus the text is just the task count and cpus is ignored. Otherwise it shows
// those of cpus that are in use in the machine's real layer, or an empty set when there is no
// machine or CPU manager.
string cmCpuManager::unitText(KwMachine* m, const BitArray& cpus, int tasksRunning)
{
    string out;
    KwCluster* c = KwConfig::this_cluster;
    if (c != nullptr && c->schedulesBy("ConsumableCpus")) {
        out.sprintf("Tasks Running = %d", tasksRunning);
        return out;
    }
    BitArray used = cpus;
    CpuManager* cm = m != nullptr ? m->cpuMgr() : nullptr;
    if (cm != nullptr)
        used &= cm->usedCpusBArray().real();
    else
        used.setAll(0);
    return used.toString(out);
}
