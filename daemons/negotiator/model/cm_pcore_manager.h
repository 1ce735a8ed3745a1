// The negotiator's processor-core manager: the library's core manager
// (every core a cmPCore, through the registered factory) with the core
// search of a step's core request and the cores' task counts in the
// scheduler's layers.
//
// check_usage(q, n, w, U, M, when, r): chooses, task by task, a combination
// of the machine's cores that still has the CPUs and cuts each task's CPUs
// out of them through the machine's CPU manager; one CpuUsage per task is
// appended to U (empty at entry; the caller owns what it receives). A
// refusal stores the machine's result (791, 796 or 815) and answers 0 with
// U empty; r then holds the partial count of the last search. A soft
// request that finds too few cores falls back to plain CPUs.
//
// No lock of its own: it runs in the negotiation thread inside the
// placement of one step.
#ifndef VORAX_DAEMONS_NEGOTIATOR_MODEL_CM_PCORE_MANAGER_H
#define VORAX_DAEMONS_NEGOTIATOR_MODEL_CM_PCORE_MANAGER_H

#include <vector>

#include "model/affinity_layers.h"
#include "model/cm_pcore.h"
#include "records/machine/pcore_manager.h"

class cmCpuManager;
class cmPCore;
class CpuUsage;
class PCoreReq;

// The next k-combination, in lexicographic order of positions, of the
// distinct elements of [first, last); the k elements at subFirst are the
// current one, in the range's relative order. 1 when it moved, 0 (the
// elements unchanged) when they were the last k. subLast is not used.
template <class It, class SubIt>
int next_combination(It first, It last, SubIt subFirst, SubIt subLast, int k)
{
    if (k <= 0)
        return 0;
    It p = first;
    while (p != last && !(*p == *subFirst))
        ++p;
    if (p == last || (last - p) <= k)
        return 0;
    if (k == 1) {
        *subFirst = *(p + 1);
        return 1;
    }
    if (next_combination(p, last, subFirst + 1, subLast, k - 1))
        return 1;
    for (int i = 0; i < k; i++)
        *(subFirst + i) = *(p + 1 + i);
    return 1;
}

class cmPCoreManager : public PCoreManager, public UnitLayers<cmPCoreManager, cmPCore> {
public:
    cmPCoreManager();
    ~cmPCoreManager() override;
    static PCoreManager* allocPCoreMgr();

    int check_usage(const PCoreReq& q, const int& n, const int& w, std::vector<CpuUsage*>& U, const BitArray* M,
                    const int& when, int& r) const;
    // For every core with at least k usable CPUs (free over the current
    // range unless when is 1), its k lowest; empty for k 0.
    BitArray getCpusPerPCoreMask(const int& k, const int& when) const;
    // The CPUs of the listed cores, in an array of the available set's
    // size.
    void getPCoreCpuArray(const std::vector<KwPCore*>& cores, BitArray& out) const;

    // ---- layers: each core the usage touches (a null usage: none) ----
    void decreaseRealResources(CpuUsage* u, const PCoreReq& q);
    void increaseRealResources(CpuUsage* u, const PCoreReq& q);
    void increaseRequirementsOnResources(CpuUsage* u, const PCoreReq& q);
    void decreaseRequirementsOnResources(CpuUsage* u, const PCoreReq& q);

    // Calls f with each core the usage touches.
    template <class F>
    void eachTouched(const CpuUsage* u, F f) const
    {
        eachUnit([&](cmPCore& c) {
            if (c.touches(u))
                f(c);
        });
    }

    // The machine's CPU manager as the negotiator's kind, or null.
    cmCpuManager* cpuManager() const;

    // The list the layer operations walk.
    auto& unitList() { return cores(); }


private:
};

#endif
