// McmManager: the multi-chip modules (memory nodes) of a machine, kept in
// ascending module id. The manager holds one reference on each module.
// getDeviceMcmId is the slot through which the module of a network
// interface's device is asked; the base knows none (-1).
//
// Stream form: the modules (28511) as a count and the module records.
#ifndef VORAX_RECORDS_MACHINE_MCM_MANAGER_H
#define VORAX_RECORDS_MACHINE_MCM_MANAGER_H

#include "foundation/containers/ui_list.h"
#include "foundation/objects/context.h"
#include "foundation/objects/field_io_fwd.h"
#include "records/machine/kw_mcm.h"

class KwMachine;

class McmManager : public Context {
public:
    typedef McmManager* (*AllocFcn)();
    enum { MAX_ROUTED_MCMS = 4096 };

    McmManager();
    McmManager(const McmManager&) = delete;
    McmManager& operator=(const McmManager&) = delete;
    ~McmManager() override;

    KW_Type sub_type() const override { return KWT_MCM_MANAGER; }
    const char* type_name() const override { return "McmManager"; }
    JOBCODEC_DECLARE();

    UiList<KwMcm>& mcms() { return mcmList; }
    int mcmCount() const { return mcmList.count; }
    // The module of that id, or null.
    KwMcm* findMcm(int id);

    KwMachine* machine() const { return owner; }
    // Sets the machine of the manager and of its modules.
    void machine(KwMachine* m);

    // The module id of the device behind a network interface, -1 unknown.
    virtual int getDeviceMcmId(const char* ifname) const;

    static void registerAlloc(AllocFcn f) { allocFcn = f; }
    static McmManager* allocate(KwMachine* m);

protected:
    UiList<KwMcm> mcmList;
    KwMachine* owner;

private:
    static AllocFcn allocFcn;
};

#endif
