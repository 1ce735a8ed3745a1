// CpuManager: the logical CPUs of a machine that steps may use (the
// available-CPU set, indexed by CPU number), with the CPU limit and the CPU
// list that bound it. A machine holds one (KwMachine::cpuMgr); a daemon that
// discovers the CPUs itself installs its own class with registerAlloc, and
// every manager made here, the decoded ones too, is then of that class.
//
// The used CPUs (usedCpusBArray) are the scheduler's: the real, planning
// and requirement layers of what steps hold; they do not travel.
//
// Stream form: the available set (28501) and the CPU list (28503) as lists
// of CPU numbers, the limit (28502) as an integer.
#ifndef VORAX_RECORDS_MACHINE_CPU_MANAGER_H
#define VORAX_RECORDS_MACHINE_CPU_MANAGER_H

#include "foundation/objects/context.h"
#include "foundation/objects/field_io_fwd.h"
#include "foundation/wire/bit_array.h"
#include "records/machine/resource_amount_discrete.h"

class KwMachine;

class CpuManager : public Context {
public:
    typedef CpuManager* (*AllocFcn)();

    CpuManager();
    CpuManager(const CpuManager& o);
    ~CpuManager() override;

    KW_Type sub_type() const override { return KWT_CPU_MANAGER; }
    const char* type_name() const override { return "CpuManager"; }
    JOBCODEC_DECLARE();

    // The available-CPU set.
    const BitArray& availCpusBArray() const { return availCpus; }
    void availCpusBArray(const BitArray& cpus) { availCpus = cpus; }

    // The CPU limit (0 and -1: no limit) and the CPU list.
    int cpuLimit() const { return limit; }
    void cpuLimit(int n) { limit = n; }
    const BitArray& cpuListBArray() const { return cpuList; }
    void cpuListBArray(const BitArray& cpus) { cpuList = cpus; }

    // The used CPUs in the scheduler's layers.
    ResourceAmountDiscrete& usedCpusBArray() { return usedCpus; }
    const ResourceAmountDiscrete& usedCpusBArray() const { return usedCpus; }

    KwMachine* machine() const { return owner; }
    void machine(KwMachine* m) { owner = m; }

    // The class every new manager is of (null: CpuManager itself).
    static void registerAlloc(AllocFcn f) { allocFcn = f; }
    // A new manager of the registered class for the machine.
    static CpuManager* allocate(KwMachine* m);

protected:
    BitArray availCpus;
    int limit;
    BitArray cpuList;
    KwMachine* owner;
    ResourceAmountDiscrete usedCpus;

private:
    static AllocFcn allocFcn;
};

namespace jobcodec {
// A CPU set as the list of its CPU numbers: a decoded number below 0 or at
// BitArray::maxRoutedBits and beyond fails the record.
void cpuSet(FieldIO& io, int sp, BitArray& set);
}  // namespace jobcodec

#endif
