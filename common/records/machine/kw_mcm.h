// KwMcm: one multi-chip module (memory node) of a machine: its id, the
// node number it stands for (physical id) and the logical CPUs it holds.
// The fresh mark tells an evaluation which modules it has seen again.
//
// Stream form: id (28521), physical id (28522), CPU set (28523, as a list
// of CPU numbers). The owning machine and the fresh mark do not travel.
#ifndef VORAX_RECORDS_MACHINE_KW_MCM_H
#define VORAX_RECORDS_MACHINE_KW_MCM_H

#include "foundation/objects/context.h"
#include "foundation/objects/field_io_fwd.h"
#include "foundation/wire/bit_array.h"

class KwMachine;

class KwMcm : public Context {
public:
    typedef KwMcm* (*AllocFcn)();

    KwMcm();
    KwMcm(int id, KwMachine* m);
    KwMcm(const KwMcm&) = delete;
    KwMcm& operator=(const KwMcm&) = delete;
    ~KwMcm() override;

    KW_Type sub_type() const override { return KWT_MCM; }
    const char* type_name() const override { return "KwMcm"; }
    JOBCODEC_DECLARE();

    int mcmId() const { return id; }
    void mcmId(int n) { id = n; }
    int getPhysicalId() const { return physicalId; }
    void setPhysicalId(const int& n) { physicalId = n; }
    int fresh() const { return freshMark; }
    void fresh(int n) { freshMark = n; }
    const BitArray& cpus() const { return cpuSet; }
    void cpus(const BitArray& c) { cpuSet = c; }
    KwMachine* machine() const { return owner; }
    void machine(KwMachine* m) { owner = m; }
    // The module as the status listings show it: "MCM<id>:", then its
    // physical id and its CPUs on lines of their own, each line ending
    // in a newline.
    string& format(string& out) const;

    static void registerAlloc(AllocFcn f) { allocFcn = f; }
    // A new module of the registered class (id 0, no machine).
    static KwMcm* allocate();

protected:
    int id;
    int physicalId;
    int freshMark;
    BitArray cpuSet;
    KwMachine* owner;

private:
    static AllocFcn allocFcn;
};

#endif
