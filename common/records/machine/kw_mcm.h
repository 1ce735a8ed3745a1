// KwMcm: one multi-chip module (memory node) of a machine: its id, the
// node number it stands for (physical id), the logical CPUs it holds and
// the switch adapters attached to it. The fresh mark tells an evaluation
// which modules it has seen again.
//
// Stream form: id (28521), physical id (28522), CPU set (28523, as a list
// of CPU numbers). The owning machine, the fresh mark and the adapters do
// not travel: each switch adapter carries the id of its module, and the
// machine links them (KwMachine::makeAdaptersCurrent). The module holds
// one reference on each of its adapters.
#ifndef VORAX_RECORDS_MACHINE_KW_MCM_H
#define VORAX_RECORDS_MACHINE_KW_MCM_H

#include <list>

#include "foundation/objects/context.h"
#include "foundation/objects/field_io_fwd.h"
#include "foundation/wire/bit_array.h"

class KwMachine;
class KwSwitchAdapter;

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
    // The switch adapters attached to the module, in the machine's order.
    const std::list<KwSwitchAdapter*>& adapters() const { return switchAdapters; }
    void addAdapter(KwSwitchAdapter* a);
    void clearAdapters();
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
    std::list<KwSwitchAdapter*> switchAdapters;

private:
    static AllocFcn allocFcn;
};

#endif
