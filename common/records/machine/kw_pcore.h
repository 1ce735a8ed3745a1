// KwPCore: one processor core of a machine: its id and the logical CPUs
// (hardware threads) it holds. The fresh mark (written directly) tells an
// evaluation which cores it has seen again.
//
// Stream form: id (28541), CPU set (28542, as a list of CPU numbers). The
// owning machine and the fresh mark do not travel.
#ifndef VORAX_RECORDS_MACHINE_KW_PCORE_H
#define VORAX_RECORDS_MACHINE_KW_PCORE_H

#include "foundation/objects/context.h"
#include "foundation/objects/field_io_fwd.h"
#include "foundation/wire/bit_array.h"

class KwMachine;

class KwPCore : public Context {
public:
    typedef KwPCore* (*AllocFcn)();

    KwPCore();
    KwPCore(int id, KwMachine* m);
    KwPCore(const KwPCore&) = delete;
    KwPCore& operator=(const KwPCore&) = delete;
    ~KwPCore() override;

    KW_Type sub_type() const override { return KWT_PCORE; }
    const char* type_name() const override { return "KwPCore"; }
    JOBCODEC_DECLARE();

    int coreId() const { return id; }
    const BitArray& cpus() const { return cpuSet; }
    void cpus(const BitArray& c) { cpuSet = c; }
    KwMachine* machine() const { return owner; }
    void machine(KwMachine* m) { owner = m; }

    static void registerAlloc(AllocFcn f) { allocFcn = f; }
    static KwPCore* allocate();

    // The tasks a core search last gave the core (the scheduler's; it does
    // not travel).
    void setTasksRunningAcc(int n) { tasksRunningAcc = n; }
    int getTasksRunningAcc() const { return tasksRunningAcc; }

    int fresh;

protected:
    int id;
    BitArray cpuSet;
    KwMachine* owner;
    int tasksRunningAcc = 0;

private:
    static AllocFcn allocFcn;
};

#endif
