/*
 * Places tasks on processor cores by trying sets of K candidate cores and letting the CPU manager
 * build the usages on the CPUs of each set. Requirements the machine's SMT state rules out are
 * refused before the search, and a soft requirement falls back to plain CPUs after it. Cores that
 * received a task leave the candidates, so later sets cannot reuse them. The layer operations at
 * the end pass a usage on to the cores it touches.
 */
#include "model/cm_pcore_manager.h"

#include <algorithm>

#include "foundation/log/kw_debug.h"
#include "model/cm_cpu_manager.h"
#include "model/cm_pcore.h"
#include "records/job/rset_req.h"
#include "records/job/step_schedule_result.h"
#include "records/machine/kw_machine.h"
#include "records/machine/node_machine_usage.h"

namespace {

const char* const kT1 =
    "The \" %s \"  requirement of this job step cannot be satisfied on this machine because of  the following reason : "
    "\" %s \".  The resource requirement can be satisfied for only %d of the %d tasks requested.\n";
const char* const kT2 =
    "The \" %s \"  requirement of this job step cannot be satisfied on this machine because of  the following reason : "
    "\" %s \". The resource requirement can be satisfied for only %d of the %d tasks requested.\n";
const char* const kCoreAffinity = "processor core affinity";

// The number is only traced; callers see value alone.
int exit_with(int line, int value)
{
    dprintfx(0, D_PERF_DETAIL_HI, "cmPCoreManager::check_usage: Exiting(%d)\n", line);
    return value;
}

void release_all(std::vector<CpuUsage*>& U)
{
    for (CpuUsage* u : U)
        u->rel_ref("cmPCoreManager::check_usage");
    U.clear();
}

// Rounds up: 5 CPUs at 2 per core give 3 cores. A divisor of zero or less returns a unchanged.
int ceil_div(int a, int b) { return b > 0 ? (a + b - 1) / b : a; }

}  // namespace

cmPCoreManager::cmPCoreManager() {}

cmPCoreManager::~cmPCoreManager() {}

PCoreManager* cmPCoreManager::allocPCoreMgr() { return new cmPCoreManager(); }

cmCpuManager* cmPCoreManager::cpuManager() const { return cmCpuManager::of(owner); }

// Marks the k lowest free CPUs of each core, or none of a core that has fewer than k free. For a
// core with CPUs 4 and 5 both free, k = 1 marks 4; with 5 busy, k = 2 marks neither. k = 0 gives
// an empty mask, so a caller without a per-core limit must not apply it.
BitArray cmPCoreManager::getCpusPerPCoreMask(const int& k, const int& when) const
{
    cmCpuManager* cm = cpuManager();
    if (cm == nullptr)
        return BitArray(0, 0);
    const BitArray Av = cm->freeCpus(when);
    const int N = cm->availCpusBArray().size();
    BitArray out(N, 0);
    if (k == 0)
        return out;
    eachUnit([&](cmPCore& core) {
        const int f = core.cpus().firstSet(0);
        if (f < 0)
            return;
        std::vector<int> picked;
        for (int j = f; j < N && static_cast<int>(picked.size()) < k; ++j)
            if (core.cpus().test(j) && Av.test(j))
                picked.push_back(j);
        if (static_cast<int>(picked.size()) == k)
            for (int j : picked)
                out.set(j);
    });
    return out;
}

void cmPCoreManager::getPCoreCpuArray(const std::vector<KwPCore*>& cores, BitArray& out) const
{
    cmCpuManager* cm = cpuManager();
    out.resize(cm != nullptr ? cm->availCpusBArray().size() : 0, 0);
    out.setAll(0);
    for (KwPCore* k : cores)
        if (k != nullptr)
            out |= k->cpus();
}

// Returns the number of tasks placed, at least n, or 0 when the requirement is not met. Pass U
// empty: a search that falls short releases and clears everything in it. r is written only when
// the search and any soft fallback have failed; the earlier exits leave it alone. A null M means
// no restriction.
int cmPCoreManager::check_usage(const PCoreReq& q, const int& n, const int& w, std::vector<CpuUsage*>& U,
                                const BitArray* M, const int& when, int& r) const
{
    dprintfx(0, D_PERF_DETAIL_HI, "cmPCoreManager::check_usage: Entered\n");
    int u = q.unit;
    const int k0 = q.count;
    const int c = q.cpusPerCore;
    const int smt = owner != nullptr ? owner->get_smt_state() : SMT_NOT_SUPPORTED;
    const int cons = owner != nullptr && owner->isConsumableCpusEnabled();
    cmCpuManager* cm = cpuManager();
    if (cm == nullptr) {
        dprintfx(D_FULLDEBUG, 0, "AFNT:#cmPCoreManager# the machine has no CPU manager of the negotiator.\n");
        return exit_with(__LINE__, 0);
    }
    if (!q.soft && smt == SMT_NOT_SUPPORTED) {
        StepScheduleResult::storeMachineResult(796, kT1, kCoreAffinity, "SMT is not support on this machine", 0, n);
        return exit_with(169, 0);
    }
    if (M != nullptr && M->ones() == 0) {
        StepScheduleResult::storeMachineResult(
            815,
            "This machine cannot meet the \" %s \" request of this step. The number of tasks meeting the requirement "
            "= %d, needed = %d .\n",
            kCoreAffinity, 0, n);
        return exit_with(179, 0);
    }
    if (c != 0 && smt != SMT_ON) {
        StepScheduleResult::storeMachineResult(796, kT2, kCoreAffinity, "SMT is not enabled on this machine", 0, n);
        return exit_with(189, 0);
    }
    // Without SMT the count is taken as whole cores, so the steps below follow the core branch.
    if (u == PCoreReq::UNIT_CPU && smt == SMT_OFF)
        u = PCoreReq::UNIT_CORE;
    // Answers w without adding a usage to U, so a positive result here does not mean usages exist.
    if (when == 1 && (!cons || q.soft))
        return exit_with(279, w);
    if (c > 2 && !q.soft) {
        dprintfx(D_FULLDEBUG, 0, "AFNT:#cmPCoreManager# not enough processor cores with sufficient cpus \n");
        StepScheduleResult::storeMachineResult(796, kT1, kCoreAffinity,
                                               "The number of cpus per core requested cannot be met", 0, n);
        return exit_with(297, 0);
    }
    const int threads = q.parallelThreads;
    // With a count of 2, up to 4 threads pass under SMT and up to 2 with SMT off.
    if ((smt == SMT_ON && threads > 2 * k0) || (smt == SMT_OFF && threads > k0)) {
        dprintfx(D_FULLDEBUG, 0,
                 "AFNT:#cmPCoreManager# Not enough processor cores with sufficient cpus to bind all Parallel Threads. \n");
        StepScheduleResult::storeMachineResult(
            791, kT1, "Parallel Threads",
            "The number of cpus from requested Cores are not enough to bind requested Parallel Threads", 0, n);
        return exit_with(308, 0);
    }
    int K, P = 0;
    if (u == PCoreReq::UNIT_CORE) {
        K = std::max(1, k0);
    } else {
        P = std::max(1, k0);
        // Cores needed at two CPUs each at most: P = 5 gives K = 3 with c = 0 or 2, and K = 5 with
        // c = 1.
        K = c != 0 ? ceil_div(P, std::min(c, 2)) : ceil_div(P, 2);
    }
    const BitArray F = ~cm->usedInRange();
    std::vector<cmPCore*> cand;
    eachUnit([&](cmPCore& core) {
        BitArray S = core.cpus();
        // For when 1 the CPUs in use still count, so busy cores stay candidates.
        if (when != 1)
            S &= F;
        if (M != nullptr)
            S &= *M;
        if (S.ones() >= std::max(1, c))
            cand.push_back(&core);
    });
    int found = 0;
    if (static_cast<int>(cand.size()) >= K) {
        for (cmPCore* core : cand)
            core->setTasksRunningAcc(0);
        std::vector<cmPCore*> C(cand.begin(), cand.begin() + K);
        const BitArray Q = getCpusPerPCoreMask(c, when);
        bool more = true;
        for (int iterations = 0;; ++iterations) {
            BitArray T(cm->availCpusBArray().size(), 0);
            for (cmPCore* core : C)
                T |= core->cpus();
            // Skipped for c = 0, where Q is empty and would wipe out T.
            if (c != 0)
                T &= Q;
            // P is taken before M cuts T, so whole cores must lie fully inside M. Two cores of 2
            // CPUs give P = 4; if M covers only 3 of them, the set is passed over.
            if (u == PCoreReq::UNIT_CORE)
                P = T.ones();
            if (M != nullptr)
                T &= *M;
            int g = 0;
            if (T.ones() >= P && P > 0) {
                const int one = 1;
                g = cm->check_usage(P, one, w, U, &T, when);
                found += g;
            }
            const bool done = found >= w;
            if (g > 0) {
                // Each core of the set is dropped from the candidates, then C restarts from the
                // first K left, because the combinations are drawn from cand and must not name a
                // removed core.
                for (cmPCore* core : C) {
                    core->setTasksRunningAcc(core->getTasksRunningAcc() + 1);
                    cand.erase(std::find(cand.begin(), cand.end(), core));
                }
                if (static_cast<int>(cand.size()) < K)
                    more = false;
                else
                    C.assign(cand.begin(), cand.begin() + K);
            } else {
                more = next_combination(cand.begin(), cand.end(), C.begin(), C.end(), K) != 0;
                // Reached once all sets of K cores have failed. With P = 3 and K = 2, cores with
                // one free CPU each can hold the task only when K becomes 3. K stays raised for
                // the tasks that follow.
                if (!more && u == PCoreReq::UNIT_CPU && K < static_cast<int>(cand.size())) {
                    // A task of logical CPUs may spread over one core more.
                    K++;
                    C.assign(cand.begin(), cand.begin() + K);
                    more = true;
                }
            }
            // Bounds the search, as the number of combinations grows steeply with the cores. Tasks
            // placed so far still count against n below.
            if (iterations > 10000) {
                dprintfx(D_FULLDEBUG, 0,
                         "AFNT:#cmPCoreManager# The maximium iterations over processor core combinations reached. "
                         "Could not find enough processor cores.\n");
                more = false;
            }
            if (done)
                return exit_with(649, found);
            if (!more)
                break;
        }
    }
    // Fewer than w tasks are accepted here as long as n is reached.
    if (found >= n)
        return exit_with(649, found);
    // A partial placement is worth nothing to the caller, so its usages are given up before the
    // fallback adds its own.
    release_all(U);
    if (q.soft) {
        // The core placement was a wish: plain CPUs instead.
        const int P2 = smt == SMT_ON ? q.cpuReq() : k0;
        std::vector<CpuUsage*> V;
        found = cm->check_usage(P2, n, w, V, M, when);
        U.insert(U.end(), V.begin(), V.end());
        if (found >= n)
            return exit_with(649, found);
        release_all(U);
    }
    // The count reached by the last attempt: the plain-CPU one for a soft requirement, else the
    // core search.
    r = found;
    StepScheduleResult::storeMachineResult(796, kT1, kCoreAffinity,
                                           "not enough processor cores available on this machine", found, n);
    return exit_with(649, 0);
}

// A usage spanning two cores counts as one task on each of them. Charge and release must see the
// same CPUs and the same q for the counts to balance.
void cmPCoreManager::decreaseRealResources(CpuUsage* u, const PCoreReq& q)
{
    eachTouched(u, [&](cmPCore& c) { c.decreaseRealResources(u, q); });
}

void cmPCoreManager::increaseRealResources(CpuUsage* u, const PCoreReq& q)
{
    eachTouched(u, [&](cmPCore& c) { c.increaseRealResources(u, q); });
}

void cmPCoreManager::increaseRequirementsOnResources(CpuUsage* u, const PCoreReq& q)
{
    eachTouched(u, [&](cmPCore& c) { c.increaseRequirementsOnResources(u, q); });
}

void cmPCoreManager::decreaseRequirementsOnResources(CpuUsage* u, const PCoreReq& q)
{
    eachTouched(u, [&](cmPCore& c) { c.decreaseRequirementsOnResources(u, q); });
}
