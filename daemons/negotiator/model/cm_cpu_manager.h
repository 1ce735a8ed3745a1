// The negotiator's CPU manager: the library's CPU manager with the used
// CPUs in the scheduler's three layers (real, per planning space,
// requirement of the steps under test) and the two checks the placement
// asks of it. Every CPU manager decoded from an execution daemon's report
// in the negotiator is one (allocCpuMgr is registered by the daemon
// object).
//
// check_usage: can the machine give n to w tasks c CPUs each, inside an
// optional mask, and which CPUs does each task get (one CpuUsage per task,
// appended to the caller's vector, which then owns it). when 0 checks
// against what is used over the current planning range, 1 against the
// machine's CPUs whatever their use. Without a mask a shortfall is stored
// as the machine's result (815); under a mask the partial count is given
// back unrecorded and no usage is made.
//
// test_schedule_with_requirements: true when the usage's CPUs are used
// nowhere in the current range and not required by the steps under test,
// and no required CPU is used in the range.
//
// No lock of its own: the negotiation thread, or the machine's processing
// of a report or a step count, serialises access.
#ifndef VORAX_DAEMONS_NEGOTIATOR_MODEL_CM_CPU_MANAGER_H
#define VORAX_DAEMONS_NEGOTIATOR_MODEL_CM_CPU_MANAGER_H

#include <vector>

#include "records/machine/cpu_manager.h"

class CpuUsage;

class cmCpuManager : public CpuManager {
public:
    cmCpuManager();
    ~cmCpuManager() override;
    static CpuManager* allocCpuMgr();
    // The machine's CPU manager as the negotiator's kind (null: none).
    static cmCpuManager* of(const KwMachine* m);

    int check_usage(const int& c, const int& n, const int& w, std::vector<CpuUsage*>& U, const BitArray* M,
                    const int& when) const;
    bool test_schedule_with_requirements(CpuUsage* u);

    // The CPUs used somewhere in the current planning range, of the
    // available set's size at least.
    BitArray usedInRange() const;
    // The available CPUs not used in the current range (when 1: all the
    // available CPUs).
    BitArray freeCpus(int when) const;

    // ---- layers ----
    // A task's CPUs taken (decrease) or given back (increase) in the real
    // layer and V0 .. currentLast; a give-back records its highest CPU as
    // lastFreedCpu. A null usage changes nothing.
    void decreaseRealResources(CpuUsage* u);
    void increaseRealResources(CpuUsage* u);
    // Space i starts as a copy of space i - 1 (V0 of the real layer).
    void initializeVirtualResources(int i);
    void initializeRequirementsOnResources();
    void increaseRequirementsOnResources(CpuUsage* u);
    void decreaseRequirementsOnResources(CpuUsage* u);
    void decreaseRealResourcesByRequirements();
    void increaseRealResourcesByRequirements();
    void decreaseVirtualResourcesByRequirements();
    void increaseVirtualResourcesByRequirements();

    // The text form of a core or an MCM of the machine: "Tasks Running = "
    // and its real task count when the cluster schedules by
    // ConsumableCpus, otherwise its CPUs that steps use now.
    static string unitText(KwMachine* m, const BitArray& cpus, int tasksRunning);

    // The highest CPU of the usage given back last; -1 until one is.
    int lastFreedCpu;
};

#endif
