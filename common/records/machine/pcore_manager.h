// PCoreManager: the processor cores of a machine, in the order they were
// made. The manager holds one reference on each core.
//
// Stream form: the cores (28531) as a count and the core records.
#ifndef VORAX_RECORDS_MACHINE_PCORE_MANAGER_H
#define VORAX_RECORDS_MACHINE_PCORE_MANAGER_H

#include "foundation/containers/ui_list.h"
#include "foundation/objects/context.h"
#include "foundation/objects/field_io_fwd.h"
#include "records/machine/kw_pcore.h"

class KwMachine;

class PCoreManager : public Context {
public:
    typedef PCoreManager* (*AllocFcn)();
    enum { MAX_ROUTED_CORES = 1 << 14 };

    PCoreManager();
    PCoreManager(const PCoreManager&) = delete;
    PCoreManager& operator=(const PCoreManager&) = delete;
    ~PCoreManager() override;

    KW_Type sub_type() const override { return KWT_PCORE_MANAGER; }
    const char* type_name() const override { return "PCoreManager"; }
    JOBCODEC_DECLARE();

    UiList<KwPCore>& cores() { return coreList; }
    int coreCount() const { return coreList.count; }
    KwPCore* findPCore(int id);

    KwMachine* machine() const { return owner; }
    void machine(KwMachine* m);

    static void registerAlloc(AllocFcn f) { allocFcn = f; }
    static PCoreManager* allocate(KwMachine* m);

protected:
    UiList<KwPCore> coreList;
    KwMachine* owner;

private:
    static AllocFcn allocFcn;
};

#endif
