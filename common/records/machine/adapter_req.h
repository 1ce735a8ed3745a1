// What a step asks of the adapters of a machine: the network (name), the
// protocol, the subsystem (0 IP, 1 US), the sharing (0 SHARED,
// 1 STEP_SHARED, 2 NOT_SHARED), the service class (0 LOW, 1 AVERAGE,
// 2 HIGH), the instances per task and the rCxt blocks each task's window
// asks (0 none; the network statement's rcxtblocks=, carried by the usage
// a booking makes).
#ifndef VORAX_RECORDS_MACHINE_ADAPTER_REQ_H
#define VORAX_RECORDS_MACHINE_ADAPTER_REQ_H

#include "foundation/objects/context.h"
#include "foundation/objects/field_io_fwd.h"

class AdapterReq : public Context {
public:
    enum _subsystem { IP = 0, US = 1 };
    enum _sharing { SHARED = 0, STEP_SHARED = 1, NOT_SHARED = 2 };
    enum _service_class { LOW = 0, AVERAGE = 1, HIGH = 2 };

    AdapterReq();
    // (network name, protocol, subsystem, sharing, instances, service class)
    AdapterReq(const string& n, const string& protocol, int subsystem, int sharing, int instances,
               int serviceClass);
    KW_Type sub_type() const override { return KWT_ADAPTER_REQ; }
    const char* type_name() const override { return "AdapterReq"; }

    JOBCODEC_DECLARE_TOLERANT();
    Element* fetch(const char* n) override { return Context::fetch(n); }
    int insert(KW_Specification spec, Element* value) override { return insert_own(spec, value); }

    int isIP() const { return subsystem == IP; }
    int isUS() const { return subsystem == US; }
    // "<name>,<protocol>,<IP|US>,<sharing>,<class>,instances=<n>"
    string& format(string& out) const;
    static const char* sharingName(int s);
    static const char* serviceClassName(int c);   // "Unknown" outside 0-2

    string name;
    string protocol;
    string comm;
    int subsystem;
    int sharing;
    int comm_level;     // the service class
    int instances;
    int rcxtBlocks;
    int marker;         // used while booking
    int satisfied;
};

#endif
