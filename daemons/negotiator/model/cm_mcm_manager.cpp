/*
 * Works out how many tasks of a job step a machine can host under memory and adapter affinity to
 * its multi-chip modules, and builds the paired CPU and adapter usages for them. check_usage first
 * measures each module alone into a Tables object, then walks through sets of modules, moving
 * tasks from the tables to the caller's list. While tasks are still wanted it relaxes preferred
 * affinities step by step and walks again with what the tables have left. Usage objects are handed
 * out only when the parameter when is 0; otherwise the same walk runs on counts. The tables live
 * for one check, and the references left in them are released before it returns. The real and
 * requirement operations pass a CPU usage on to the modules, which keep the task counts.
 */
#include "model/cm_mcm_manager.h"

#include <algorithm>
#include <map>

#include "foundation/log/kw_debug.h"
#include "model/cm_cpu_manager.h"
#include "model/cm_machine.h"
#include "model/cm_mcm.h"
#include "model/cm_pcore_manager.h"
#include "records/job/rset_req.h"
#include "records/job/step_schedule_result.h"
#include "records/machine/adapter_req.h"
#include "records/machine/kw_machine.h"
#include "records/machine/node_machine_usage.h"
#include "records/machine/rset_usage.h"

// What one check keeps, by position in the module list: the tasks each
// module hosts with its own CPUs and the tentative CPU usages made for it,
// the tasks its adapters serve and their tentative usages; the tasks that
// may span modules; the CPUs given to tasks so far (used when CPUs are
// consumable).
struct cmMcmManager::Tables {
    // The vectors of this struct, except spanning, are parallel: one index names the same module
    // in each.
    std::vector<cmMcm*> mcms;
    std::map<int, size_t> position;
    std::vector<int> cpuCount;
    std::vector<std::vector<CpuUsage*>> cpuUsages;
    std::vector<int> adpCount;
    std::vector<std::vector<KwAdapterUsage*>> adpUsages;
    std::vector<CpuUsage*> spanning;
    // Filled only when CPUs are consumable, and as wide as the CPU manager's mask of available
    // CPUs.
    BitArray assigned;
    int consumable = 0;

    // Throws std::out_of_range for an unknown id, so the sets walked through may contain only ids
    // that check_usage registered.
    size_t at(int id) const { return position.at(id); }
};

namespace {

const char* const kLabel = "cmMcmManager::check_usage";

bool adapters_ignored(int option) { return option == MCM_ADAPTER_NONE || option == MCM_NOT_GIVEN; }

// Looks at the levels in force, not at the request. These start out strict, so this turns true
// only after a preference has been relaxed.
bool preference_mode(const cmMcmManager::Levels& R)
{
    return R.memory == MCM_MEM_PREFERRED || R.adapter == MCM_ADAPTER_PREFERRED;
}

// Gives back one reference per entry and empties the list, so a second release of the same list
// does nothing.
void release_cpu(std::vector<CpuUsage*>& v)
{
    for (CpuUsage* u : v)
        u->rel_ref(kLabel);
    v.clear();
}

void release_adp(std::vector<KwAdapterUsage*>& v)
{
    for (KwAdapterUsage* u : v)
        u->rel_ref(kLabel);
    v.clear();
}

// The number only marks the exit in the log; the value goes back unchanged.
int exit_with(int line, int value)
{
    dprintfx(0, D_PERF_DETAIL_HI, "cmMcmManager::check_usage: Exiting(%d)\n", line);
    return value;
}

}  // namespace

cmMcmManager::cmMcmManager() {}

cmMcmManager::~cmMcmManager() {}

McmManager* cmMcmManager::allocMcmMgr() { return new cmMcmManager(); }

// May be null, so callers test the result before using it.
cmCpuManager* cmMcmManager::cpuManager() const { return cmCpuManager::of(owner); }

// Null without an owner, and also when the machine's core manager is of another class.
cmPCoreManager* cmMcmManager::pcoreManager() const
{
    return owner != nullptr ? dynamic_cast<cmPCoreManager*>(owner->pcoreMgr()) : nullptr;
}

// Unites the CPUs of the modules whose ids lie in the range; an id that no module has adds
// nothing. Without a CPU manager the mask starts at size 0.
void cmMcmManager::mcmsCpuArray(std::vector<int>::const_iterator first, std::vector<int>::const_iterator last,
                                BitArray& out) const
{
    cmCpuManager* cm = cpuManager();
    out.resize(cm != nullptr ? cm->availCpusBArray().size() : 0, 0);
    out.setAll(0);
    eachUnit([&](cmMcm& m) {
        if (std::find(first, last, m.mcmId()) != last)
            out |= m.cpus();
    });
}

void cmMcmManager::mcmsAdpList(std::vector<int>::const_iterator first, std::vector<int>::const_iterator last,
                               std::vector<KwSwitchAdapter*>& out) const
{
    out.clear();
    // Adapters come out in the order of the machine's modules, not in the order of the ids given.
    eachUnit([&](cmMcm& m) {
        if (std::find(first, last, m.mcmId()) != last)
            out.insert(out.end(), m.adapters().begin(), m.adapters().end());
    });
}

SimpleVector<int> cmMcmManager::getMcmIds(const BitArray& cpus) const
{
    SimpleVector<int> ids(0, 4);
    eachUnit([&](cmMcm& m) {
        // One shared CPU is enough. With modules holding CPUs 0-3 and 4-7, a task on CPUs 3 and 4
        // gets both ids.
        if ((cpus & m.cpus()).ones() > 0)
            ids.insert(m.mcmId());
    });
    return ids;
}

// Counts the tasks that fit within the mask, without regard to affinity, and leaves their
// tentative usages in V. A step without a core request is counted by CPUs per task. A core request
// goes to the core manager when SMT is on or CPUs per core are given, and is otherwise counted as
// P->count CPUs.
int cmMcmManager::plainCount(const McmReq& q, const BitArray& mask, int w, std::vector<CpuUsage*>& V, int when) const
{
    cmCpuManager* cm = cpuManager();
    if (cm == nullptr)
        return 0;
    const RSetReq* rs = q.owner;
    const PCoreReq* P = rs != nullptr ? &rs->pcore : nullptr;
    const int one = 1;
    if (P == nullptr || P->unit == PCoreReq::UNIT_NONE)
        return cm->check_usage(q.cpuReq(), one, w, V, &mask, when);
    cmPCoreManager* pm = pcoreManager();
    if ((owner->get_smt_state() == SMT_ON || P->cpusPerCore != 0) && pm != nullptr) {
        // The core manager's reason is dropped: a single mask that fails says nothing final about
        // the machine.
        int ignored = 0;
        return pm->check_usage(*P, one, w, V, &mask, when, ignored);
    }
    return cm->check_usage(P->count, one, w, V, &mask, when);
}

// Measures each module as if it were the only one, filling the counts and usages that the search
// later draws down.
void cmMcmManager::createSingleMcmUsages(const McmReq& q, int w, int when, Tables& t) const
{
    // Must come before the assigns below, which would otherwise drop the pointers without giving
    // back their references.
    deleteSingleMcmUsages(t);
    t.cpuCount.clear();
    t.adpCount.clear();
    t.cpuUsages.assign(t.mcms.size(), {});
    t.adpUsages.assign(t.mcms.size(), {});
    for (size_t p = 0; p < t.mcms.size(); ++p) {
        const std::vector<int> one{t.mcms[p]->mcmId()};
        BitArray mask;
        mcmsCpuArray(one.begin(), one.end(), mask);
        t.cpuCount.push_back(plainCount(q, mask, w, t.cpuUsages[p], when));
        // The tasks the module's own switch adapters serve, with a
        // tentative usage for each: the table takes over the reference
        // each usage was made with.
        int served = 0;
        // If adapters do not matter, or the owner is no cmMachine, the count stays 0;
        // checkSingleMcmUsages ignores it in the first case.
        if (!adapters_ignored(q.adapterAffinity))
            if (const cmMachine* m = dynamic_cast<const cmMachine*>(owner))
                served = m->checkAffinityAdapterUsage(q.adpReq(), w, t.adpUsages[p], t.mcms[p]->adapters(), when);
        t.adpCount.push_back(served);
    }
}

// Adds up what the set's modules have left. A task needs both a CPU share and an adapter when
// adapters matter, so the smaller sum wins: CPU counts 3 and 2 with adapter counts 4 and 0 give
// min(5, 4) = 4.
int cmMcmManager::checkSingleMcmUsages(const std::vector<int>& C, const Levels& R, const Tables& t) const
{
    int s = 0, a = 0;
    for (int id : C) {
        s += t.cpuCount[t.at(id)];
        a += t.adpCount[t.at(id)];
    }
    return adapters_ignored(R.adapter) ? s : std::min(s, a);
}

int cmMcmManager::check_createMultiMcmsUsages(const McmReq& q, const std::vector<int>& C, const Levels& R, int w,
                                              int when, Tables& t) const
{
    // Tasks may span the modules only while no affinity is required and
    // one is preferred.
    if (R.memory == MCM_MEM_REQUIRED || R.adapter == MCM_ADAPTER_REQUIRED || !preference_mode(R))
        return 0;
    BitArray mask;
    mcmsCpuArray(C.begin(), C.end(), mask);
    // CPUs already given to tasks leave the mask, so they are not offered a second time.
    ResourceAmountDiscrete::remove(mask, t.assigned);
    // Usages left from an earlier set were made for another mask and must go before new ones are
    // counted.
    release_cpu(t.spanning);
    const int g = plainCount(q, mask, w, t.spanning, when);
    // A spanning task records each module its CPUs touch, whereas a task inside one module records
    // that module in collectMcmUsages.
    for (CpuUsage* u : t.spanning)
        u->addMcmIds(getMcmIds(u->cpuBArray()));
    return g;
}

// Takes up to g tasks from the set and returns in g how many it really got. Tasks inside one
// module come first, then those that span modules, and finally CPU and adapter usages are paired
// by position.
void cmMcmManager::collectMcmUsages(const std::vector<int>& C, const Levels& R, int& g, int when, Tables& t,
                                    std::vector<RSetUsage*>& U) const
{
    const bool useAdapters = !adapters_ignored(R.adapter);
    int s = 0, a = 0;
    for (int id : C) {
        s += t.cpuCount[t.at(id)];
        a += t.adpCount[t.at(id)];
    }
    int L = std::min(s, g);
    // A required adapter caps the tasks too: with CPU sum 5, g = 3 and adapter sum 2, L goes from
    // 3 to 2.
    if (R.adapter == MCM_ADAPTER_REQUIRED)
        L = std::min(L, a);
    std::vector<CpuUsage*> cpus;
    std::vector<KwAdapterUsage*> adps;
    int cpuTaken = 0, adpTaken = 0;
    auto takeAdapter = [&](size_t p) {
        // With usages the list decides whether something is left; without them the count does. The
        // count goes down in both modes, so later sets see only the remainder.
        if (when == 0) {
            if (t.adpUsages[p].empty())
                return false;
            adps.push_back(t.adpUsages[p].front());
            t.adpUsages[p].erase(t.adpUsages[p].begin());
        } else if (t.adpCount[p] <= 0) {
            return false;
        }
        t.adpCount[p]--;
        adpTaken++;
        return true;
    };
    for (int id : C) {
        const size_t p = t.at(id);
        while (cpuTaken < L) {
            if (when == 0) {
                if (t.cpuUsages[p].empty())
                    break;
                CpuUsage* u = t.cpuUsages[p].front();
                // The reference moves from the table to the local list, so deleteSingleMcmUsages
                // will not release it again.
                t.cpuUsages[p].erase(t.cpuUsages[p].begin());
                // Marking the CPUs here lets the spanning tasks below be checked against them.
                if (t.consumable)
                    ResourceAmountDiscrete::add(t.assigned, u->cpuBArray());
                SimpleVector<int> mine(1, 1);
                mine.insert(id);
                u->addMcmIds(mine);
                cpus.push_back(u);
            } else if (t.cpuCount[p] <= 0) {
                break;
            }
            t.cpuCount[p]--;
            cpuTaken++;
        }
        // The condition does the work: takeAdapter runs only while fewer than L are taken, and
        // ends the loop when the module has none left.
        if (useAdapters)
            while (adpTaken < L && takeAdapter(p)) {
            }
    }
    // Tasks that span the modules, unless their CPUs were given already.
    std::vector<CpuUsage*> spanning;
    // Swapping empties the table's list, so each reference is either kept in cpus or released in
    // this loop, and not released again later.
    spanning.swap(t.spanning);
    for (CpuUsage* u : spanning) {
        // Spanning usages were made before the single-module tasks above took their CPUs, so the
        // two can overlap.
        const bool clash = t.consumable && (u->cpuBArray() & t.assigned).ones() > 0;
        if (cpuTaken < g && !clash) {
            if (t.consumable)
                ResourceAmountDiscrete::add(t.assigned, u->cpuBArray());
            cpus.push_back(u);
            cpuTaken++;
        } else {
            u->rel_ref(kLabel);
        }
    }
    // The first pass stopped at L; this one looks for adapters for the spanning tasks, in
    // whichever module of the set still has some.
    if (useAdapters)
        for (int id : C)
            while (adpTaken < g && takeAdapter(t.at(id))) {
            }
    // With a required adapter only complete pairs count; 3 CPU usages and 2 adapters give 2.
    // Otherwise the CPU side alone decides.
    g = R.adapter == MCM_ADAPTER_REQUIRED ? std::min(cpuTaken, adpTaken) : cpuTaken;
    if (when == 0)
        for (int i = 0; i < g; ++i) {
            CpuUsage* cu = i < static_cast<int>(cpus.size()) ? cpus[i] : nullptr;
            // A task beyond the adapters found gets a null adapter usage, which is possible only
            // when the adapter is not required.
            KwAdapterUsage* au = useAdapters && i < static_cast<int>(adps.size()) ? adps[i] : nullptr;
            U.push_back(new RSetUsage(cu, au));
        }
    // Comes after the pairs are built, which need the usages alive. It also gives back usages
    // beyond g that found no partner.
    release_cpu(cpus);
    release_adp(adps);
}

// Names what ran out, judged by the request and by the counts left after the search. It must run
// after the tasks were taken, and check_usage compares its plain text to choose the reason.
std::string cmMcmManager::determineLackingResource(const McmReq& q, const Tables& t) const
{
    // True for an empty table as well, so a machine without modules counts as lacking both.
    const bool noCpu = std::all_of(t.cpuCount.begin(), t.cpuCount.end(), [](int c) { return c == 0; });
    const bool noAdapter = std::all_of(t.adpCount.begin(), t.adpCount.end(), [](int c) { return c == 0; });
    const bool cpuLack = q.memoryAffinity == MCM_MEM_REQUIRED && noCpu;
    if (q.adapterAffinity != MCM_ADAPTER_REQUIRED || !noAdapter)
        return cpuLack ? "memory/adapter affinity(cpu)" : "memory/adapter affinity";
    return cpuLack ? "memory/adapter affinity(cpu & adapter)" : "memory/adapter affinity(adp)";
}

// Steps to the id after the current one and returns 0 at the end. With ids {0, 1, 2}, the set {1}
// becomes {2}, and {2} ends the walk.
int cmMcmManager::getNextSingleMcmCombination(const std::vector<int>& all, std::vector<int>& C)
{
    if (C.size() != 1)
        return 0;
    auto it = std::find(all.begin(), all.end(), C[0]);
    if (it == all.end() || it + 1 == all.end())
        return 0;
    C[0] = *(it + 1);
    return 1;
}

// Goes through the sets of one size and then starts the next size: with ids {0, 1, 2} the set {2}
// is followed by {0, 1}, {0, 2}, {1, 2} and {0, 1, 2}, after which it returns 0.
int cmMcmManager::getNextMultiMcmCombination(std::vector<int>& all, std::vector<int>& C)
{
    // Both lists are put in ascending order before the step to the next combination.
    std::sort(all.begin(), all.end());
    std::sort(C.begin(), C.end());
    if (next_combination(all.begin(), all.end(), C.begin(), C.end(), static_cast<int>(C.size())))
        return 1;
    if (C.size() < all.size()) {
        C.assign(all.begin(), all.begin() + C.size() + 1);
        return 1;
    }
    return 0;
}

// Releases the usages but keeps the counts, which determineLackingResource still reads afterwards.
void cmMcmManager::deleteSingleMcmUsages(Tables& t) const
{
    for (auto& v : t.cpuUsages)
        release_cpu(v);
    for (auto& v : t.adpUsages)
        release_adp(v);
    release_cpu(t.spanning);
}

// Tries to place w tasks and accepts n. Returns 0 when the machine is acceptable, 1 when another
// network may help, -1 when it does not fit and -2 when no module can host a task. count receives
// the tasks placed; U receives their usages when the parameter when is 0.
int cmMcmManager::check_usage(const McmReq& q, const int& n, const int& w, std::vector<RSetUsage*>& U,
                              const cmMcm*, const int& when, int& count, int& reason) const
{
    dprintfx(0, D_PERF_DETAIL_HI, "cmMcmManager::check_usage: Entered\n");
    const char* machine = owner != nullptr ? owner->name.chars() : "";
    cmCpuManager* cm = cpuManager();
    const RSetReq* rs = q.owner;
    static const PCoreReq noCores;
    const PCoreReq& P = rs != nullptr ? rs->pcore : noCores;
    const int smt = owner != nullptr ? owner->get_smt_state() : SMT_NOT_SUPPORTED;
    Tables t;
    t.consumable = (rs == nullptr || rs->cpuReq() != 0) && owner != nullptr && owner->isConsumableCpusEnabled();
    // With nothing required, a check with when equal to 1 needs no module search: the count over
    // the whole machine is the answer.
    if (when == 1 && q.memoryAffinity != MCM_MEM_REQUIRED && q.adapterAffinity != MCM_ADAPTER_REQUIRED) {
        // If CPUs are not consumable they limit nothing, and all w tasks count as fitting.
        int cnt = w;
        if (t.consumable && cm != nullptr) {
            std::vector<CpuUsage*> V;
            const int one = 1;
            cmPCoreManager* pm = pcoreManager();
            if (P.unit == PCoreReq::UNIT_NONE)
                cnt = cm->check_usage(q.cpuReq(), one, w, V, nullptr, when);
            else if ((smt == SMT_NOT_SUPPORTED && P.cpusPerCore == 0) || pm == nullptr)
                cnt = cm->check_usage(P.count, one, w, V, nullptr, when);
            else
                cnt = pm->check_usage(P, one, w, V, nullptr, when, reason);
            // Only the count was wanted, so any usages made for it are given back.
            release_cpu(V);
        }
        count = cnt;
        return exit_with(163, cnt > 0 ? 0 : -1);
    }
    t.assigned = BitArray(cm != nullptr ? cm->availCpusBArray().size() : 0, 0);
    // The tables by position; a module id is found through the map. An id
    // given twice names its first module only.
    std::vector<int> ids;
    eachUnit([&](cmMcm& m) {
        if (t.position.count(m.mcmId())) {
            dprintfx(D_ALWAYS, 0, "AFNT:#McmManager# MCM id %d appears twice on machine %s; the second is left out.\n",
                     m.mcmId(), machine);
            return;
        }
        t.position[m.mcmId()] = t.mcms.size();
        t.mcms.push_back(&m);
        ids.push_back(m.mcmId());
    });
    std::sort(ids.begin(), ids.end());
    if (!ids.empty())
        createSingleMcmUsages(q, w, when, t);
    // Summed before the search draws the counts down, so a failure can later be told apart: enough
    // CPUs, too few, or none.
    int total = 0;
    for (int c : t.cpuCount)
        total += c;
    Levels R{q.memoryAffinity, q.adapterAffinity};
    // The search begins strictly, with a preferred affinity treated as required. A request with
    // preferred memory and no adapter affinity starts as required memory and ignored adapters.
    if (!adapters_ignored(q.adapterAffinity))
        R.adapter = MCM_ADAPTER_REQUIRED;
    if (!((q.memoryAffinity == MCM_MEM_NONE && q.adapterAffinity == MCM_ADAPTER_NONE) ||
          (q.memoryAffinity == MCM_NOT_GIVEN && q.adapterAffinity == MCM_NOT_GIVEN)))
        R.memory = MCM_MEM_REQUIRED;
    std::vector<int> all = ids;
    std::vector<int> C;
    if (!ids.empty())
        C.push_back(ids[0]);
    else
        dprintfx(D_NEGOTIATE, 0, "AFNT:#McmManager# machine %s reports no MCM.\n", machine);
    int found = 0, preferred = 0, misses = 0;
    bool met = false;
    const int nMcms = static_cast<int>(ids.size());
    for (int rounds = 0; !C.empty(); ++rounds) {
        // Bounds the walk so that the daemon cannot be held here indefinitely; the tasks found so
        // far still count.
        if (rounds > 100000) {
            dprintfx(D_ALWAYS, 0, "AFNT:#McmManager# the search over the MCMs of %s ends after %d rounds.\n", machine,
                     rounds);
            break;
        }
        int g = checkSingleMcmUsages(C, R, t);
        // Spanning tasks are counted only if the modules alone cannot supply the rest and the set
        // has at least two of them.
        if (preference_mode(R) && g + found < w && C.size() > 1)
            g += check_createMultiMcmsUsages(q, C, R, w, when, t);
        if (g <= 0) {
            misses++;
        } else {
            // Distribution hands out one task per module and turn, so that the modules fill
            // evenly.
            if (q.taskAllocation == MCM_DISTRIBUTE && C.size() == 1)
                g = 1;
            g = std::min(g, w - found);
            collectMcmUsages(C, R, g, when, t, U);
            // Counts the tasks placed after a preference was given up; its negative becomes the
            // reason on success.
            if (R.memory == MCM_MEM_PREFERRED || R.adapter == MCM_ADAPTER_PREFERRED ||
                (q.adapterAffinity == MCM_ADAPTER_PREFERRED && R.adapter == MCM_ADAPTER_NONE))
                preferred += g;
            found += g;
            misses--;
        }
        if (found >= w) {
            met = true;
            break;
        }
        if (C.size() == 1 && getNextSingleMcmCombination(all, C))
            continue;
        // Starts another turn unless every module missed: a miss adds one and a hit takes one off,
        // so only a turn of misses reaches nMcms. With w = 3 and two modules that hold two tasks
        // each, the first turn places 1 and 1, the second one more.
        if (q.taskAllocation == MCM_DISTRIBUTE && C.size() == 1 && misses < nMcms) {
            C.assign(1, all[0]);
            misses = 0;
            continue;
        }
        if (preference_mode(R) && all.size() > 1) {
            // Pairs are all tried, larger sets are not. With four modules the walk goes from the
            // last pair to the first three modules, and then to all four.
            if (C.size() <= 2) {
                if (getNextMultiMcmCombination(all, C))
                    continue;
            } else if (C.size() < all.size()) {
                C = all;
                continue;
            }
        }
        // Relax the levels in force one step.
        if (q.adapterAffinity == MCM_ADAPTER_PREFERRED && R.adapter == MCM_ADAPTER_REQUIRED)
            R.adapter = MCM_ADAPTER_PREFERRED;
        else if (q.memoryAffinity == MCM_MEM_PREFERRED && R.memory == MCM_MEM_REQUIRED)
            R.memory = MCM_MEM_PREFERRED;
        else if (q.adapterAffinity == MCM_ADAPTER_PREFERRED && R.adapter == MCM_ADAPTER_PREFERRED)
            R.adapter = MCM_ADAPTER_NONE;
        else
            break;
        // The walk starts over at the first module under the looser levels. The tables are not
        // rebuilt, so tasks already placed stay placed. At most three such steps exist: adapter to
        // preferred, memory to preferred, adapter to none.
        all = ids;
        C.assign(1, ids[0]);
        misses = 0;
    }
    deleteSingleMcmUsages(t);
    reason = -preferred;
    // Fewer than w tasks still succeed if they reach the minimum n.
    if (met || found >= n) {
        dprintfx(D_NEGOTIATE, 0, "AFNT:#McmManager# finished checking mcm resources on %s, total_insts_met %d \n", machine,
                 found);
        count = found;
        return exit_with(412, 0);
    }
    const std::string lack = determineLackingResource(q, t);
    // Replaces the value set above. The size of the last set tried is reported only when neither
    // CPUs nor adapters could be named as lacking.
    reason = lack == "memory/adapter affinity" ? static_cast<int>(C.size()) : 0;
    const char* smtText = enum_to_string(static_cast<SmtStateType>(smt));
    // A machine without any MCM has nothing a preference could be relaxed
    // to: it is refused like one without a free CPU.
    if (nMcms > 0 &&
        ((q.memoryAffinity == MCM_MEM_PREFERRED && q.adapterAffinity != MCM_ADAPTER_REQUIRED) ||
         (q.adapterAffinity == MCM_ADAPTER_PREFERRED && q.memoryAffinity != MCM_MEM_REQUIRED)) &&
        P.unit == PCoreReq::UNIT_NONE) {
        // An unmet preference does not refuse the machine: the result is 0 although count is below
        // n, and U keeps the usages found, so the caller has to read count.
        StepScheduleResult::storeMachineResult(
            814,
            "The \" %s \"  preference of this job step cannot be satisfied on this machine. The resource preference "
            "can be satisfied for only %d of the %d tasks requested. This job step can run on this machine because "
            "the request is a preference. The SMT status for this machine is \" %s \". \n",
            lack.c_str(), 0, n, smtText);
        dprintfx(D_NEGOTIATE, 0, "AFNT:#McmManager# finished checking mcm resources on %s, total_insts_met %d \n", machine,
                 found);
        count = found;
        return exit_with(412, 0);
    }
    // On refusal the usages in U are deleted here, so the caller must not keep pointers to them.
    for (RSetUsage* r : U)
        delete r;
    U.clear();
    StepScheduleResult::storeMachineResult(
        815,
        "The \" %s \"  requirement of this job step cannot be satisfied by this machine. The resource requirement can "
        "be satisfied for only %d of the %d tasks requested. The SMT status for this machine is \" %s \". \n",
        lack.c_str(), 0, n, smtText);
    int result;
    // The modules had CPUs for n tasks, so something other than the CPU count stopped them. Only
    // on the network "sn_single" does the caller get 1.
    if (total >= n) {
        const char* net = q.adpReq() != nullptr ? q.adpReq()->name.chars() : "<NULL>";
        if (strcmpx(net, "sn_single") == 0) {
            dprintfx(D_NEGOTIATE, 0, "AFNT:#McmManager# FAIL on machine %s! CPU resource is sufficient, try next fabric.\n",
                     machine);
            result = 1;
        } else {
            dprintfx(D_NEGOTIATE, 0, "AFNT:#McmManager# FAIL on machine %s! CPU resource is sufficient. (%s)\n", machine,
                     net);
            result = -1;
        }
    } else if (total > 0) {
        dprintfx(D_NEGOTIATE, 0,
                 "AFNT:#McmManager# FAIL on machine %s! CPU resource is not sufficient, %d (can provid) < %d (minimal "
                 "required).\n",
                 machine, found, n);
        result = -1;
    } else {
        dprintfx(D_NEGOTIATE, 0, "AFNT:#McmManager# FAIL on machine %s! NO free CPU resource.\n", machine);
        result = -2;
    }
    count = 0;
    return exit_with(405, result);
}

// Fewer free resources mean one more running task: each module that shares a CPU with the usage
// raises its real count by one. A usage that spans two modules counts in both.
void cmMcmManager::decreaseRealResources(CpuUsage* u)
{
    eachUnit([&](cmMcm& m) { m.decreaseRealResources(u); });
}

// Undoes decreaseRealResources and must be given a usage with the same CPUs, or other modules
// would be counted down.
void cmMcmManager::increaseRealResources(CpuUsage* u)
{
    eachUnit([&](cmMcm& m) { m.increaseRealResources(u); });
}



// Changes the requirement layer only and leaves the real counts as they are.
void cmMcmManager::increaseRequirementsOnResources(CpuUsage* u)
{
    eachUnit([&](cmMcm& m) { m.increaseRequirementsOnResources(u); });
}

// The counterpart of increaseRequirementsOnResources; the two must be called in pairs for the same
// CPUs, since the counts have no lower bound.
void cmMcmManager::decreaseRequirementsOnResources(CpuUsage* u)
{
    eachUnit([&](cmMcm& m) { m.decreaseRequirementsOnResources(u); });
}




