// The negotiator's MCM manager: the library's module manager (every module
// a cmMcm, through the registered factory) with the placement of a step's
// MCM request and the modules' task counts in the scheduler's layers.
//
// check_usage(q, n, w, U, m, when, count, reason) computes how many tasks
// each module hosts with its own CPUs (through the CPU or core manager)
// and its own adapters, places tasks module by module (the combinations
// tried are each module alone in id order, pass after pass for one task
// per module in turn; then, while a preference is in force, pairs, the
// three lowest ids together and all modules together, with tasks that may
// span them), relaxes preferences step by step and appends one RSetUsage
// per task to U (the caller owns them). Results: 0 met (count tasks) or a
// preference tolerated (814 stored, count may be below n); -1 not met;
// -2 no module has a free CPU; 1 the CPUs would do but the adapters of
// network "sn_single" do not. reason receives minus the tasks placed under
// a preference, or the modules of the last combination when affinity
// alone was lacking.
//
// The per-module tables of a check are kept by position in the module
// list, found from a module id through a map, so ids need not run 0, 1,
// ...; a machine without any module answers -2. A module's adapter count
// is what its own switch adapters serve (cmMachine::
// checkAffinityAdapterUsage over the adapters the machine's report
// attached to it); the step's MCM request names the adapter requirement
// they are asked for, and without one no adapter serves a task.
//
// No lock of its own: it runs in the negotiation thread inside the
// resource-set check of one step on one machine.
#ifndef VORAX_DAEMONS_NEGOTIATOR_MODEL_CM_MCM_MANAGER_H
#define VORAX_DAEMONS_NEGOTIATOR_MODEL_CM_MCM_MANAGER_H

#include <string>
#include <vector>

#include "model/affinity_layers.h"
#include "model/cm_mcm.h"
#include "records/machine/mcm_manager.h"

class cmCpuManager;
class cmMcm;
class cmPCoreManager;
class CpuUsage;
class KwSwitchAdapter;
class McmReq;
class RSetUsage;

class cmMcmManager : public McmManager, public UnitLayers<cmMcmManager, cmMcm> {
public:
    cmMcmManager();
    ~cmMcmManager() override;
    static McmManager* allocMcmMgr();

    int check_usage(const McmReq& q, const int& n, const int& w, std::vector<RSetUsage*>& U, const cmMcm* m,
                    const int& when, int& count, int& reason) const;

    // The CPUs of the modules whose id lies in [first, last), in an array
    // of the available set's size.
    void mcmsCpuArray(std::vector<int>::const_iterator first, std::vector<int>::const_iterator last,
                      BitArray& out) const;
    // The switch adapters of those modules, module by module.
    void mcmsAdpList(std::vector<int>::const_iterator first, std::vector<int>::const_iterator last,
                     std::vector<KwSwitchAdapter*>& out) const;
    // The ids of the modules whose CPUs meet the set.
    SimpleVector<int> getMcmIds(const BitArray& cpus) const;

    // ---- layers: every module, each testing whether the usage touches
    // it ----
    void decreaseRealResources(CpuUsage* u);
    void increaseRealResources(CpuUsage* u);
    void increaseRequirementsOnResources(CpuUsage* u);
    void decreaseRequirementsOnResources(CpuUsage* u);

    // The affinity levels in force during a check.
    struct Levels {
        int memory;
        int adapter;
    };
    struct Tables;

    // The list the layer operations walk.
    auto& unitList() { return mcms(); }


private:
    int plainCount(const McmReq& q, const BitArray& mask, int w, std::vector<CpuUsage*>& V, int when) const;
    void createSingleMcmUsages(const McmReq& q, int w, int when, Tables& t) const;
    int check_createMultiMcmsUsages(const McmReq& q, const std::vector<int>& C, const Levels& R, int w, int when,
                                    Tables& t) const;
    void collectMcmUsages(const std::vector<int>& C, const Levels& R, int& g, int when, Tables& t,
                          std::vector<RSetUsage*>& U) const;
    int checkSingleMcmUsages(const std::vector<int>& C, const Levels& R, const Tables& t) const;
    std::string determineLackingResource(const McmReq& q, const Tables& t) const;
    static int getNextSingleMcmCombination(const std::vector<int>& all, std::vector<int>& C);
    static int getNextMultiMcmCombination(std::vector<int>& all, std::vector<int>& C);
    void deleteSingleMcmUsages(Tables& t) const;
    cmCpuManager* cpuManager() const;
    cmPCoreManager* pcoreManager() const;
};

#endif
