// What a step's node uses of one machine: the instances it places there,
// the adapter usages (per adapter), the CPU sets given to its tasks and the
// addresses it is reached at. KwAdapterUsage is the use of one adapter;
// CpuUsage the CPUs given to one task.
#ifndef VORAX_RECORDS_MACHINE_NODE_MACHINE_USAGE_H
#define VORAX_RECORDS_MACHINE_NODE_MACHINE_USAGE_H

#include <mutex>

#include "foundation/objects/attributed_list.h"
#include "foundation/wire/bit_array.h"
#include "foundation/objects/context.h"
#include "foundation/objects/field_io_fwd.h"
#include "records/machine/kw_adapter.h"
#include "foundation/wire/vector.h"

class KwAdapterUsage : public Context {
public:
    // Communication mode of the usage (the requirement's subsystem codes
    // run the other way round: keep the two apart).
    enum { MODE_US = 0, MODE_IP = 1 };

    KwAdapterUsage();
    KW_Type sub_type() const override { return KWT_ADAPTER_USAGE; }
    const char* type_name() const override { return "KwAdapterUsage"; }

    JOBCODEC_DECLARE_TOLERANT();
    Element* fetch(const char* n) override { return Context::fetch(n); }
    int insert(KW_Specification spec, Element* value) override { return insert_own(spec, value); }
    string& format(string& out) const;
    // The physical network of the usage's interface (interfaceAddress,
    // netmask), or an empty string when it cannot be determined.
    string& evaluateAdapterPhysnet(string& physnet) const;

    int instance;
    string adapterName;
    string protocol;
    int commMode;
    int exclusive;
    string interfaceAddress;
    // The virtual interface address the usage is reached at (empty: none).
    string interfaceAddressVirtual;
    string netmask;
    int window;
    int window2;
    unsigned int memory32;
    unsigned long long memory64;
    unsigned long long networkId;
    int rcxtBlocks;

    // The negotiator's marks (they do not travel): the plan the usage was
    // booked in on its adapter (0: none), and whether it is charged to the
    // adapter's real amounts.
    int plannedIn;
    int charged;
};

// The CPUs of one task. It keeps its own reference count (one reference
// at creation) and routes as an element of a pointer container.
class CpuUsage {
public:
    explicit CpuUsage(const BitArray& cpus);
    CpuUsage(const CpuUsage&) = delete;
    CpuUsage& operator=(const CpuUsage&) = delete;

    virtual int get_ref(const char* label);
    virtual int rel_ref(const char* label);
    virtual int display_ref();

    BitArray& cpuBArray() { return cpus; }
    const BitArray& cpuBArray() const { return cpus; }
    void addMcmIds(const SimpleVector<int>& ids);
    const Vector<int>& mcmIds() const { return mcms; }
    // The CPU set, then the MCM ids.
    int route(KwStream& s);
    string& toString(string& out) const;

protected:
    virtual ~CpuUsage() {}

private:
    BitArray cpus;
    Vector<int> mcms;
    std::mutex refLock;
    int refCount;
};

class NodeMachineUsage : public Context {
public:
    NodeMachineUsage();
    ~NodeMachineUsage() override;
    KW_Type sub_type() const override { return KWT_NODE_MACHINE_USAGE; }
    const char* type_name() const override { return "NodeMachineUsage"; }

    JOBCODEC_DECLARE_TOLERANT();
    Element* fetch(const char* n) override { return Context::fetch(n); }
    int insert(KW_Specification spec, Element* value) override { return insert_own(spec, value); }

    // Adapter usages: the list holds a reference on the adapter and on
    // the usage.
    void addAdapter(KwAdapter& a, KwAdapterUsage* u);
    // 1 when the adapter had a usage here.
    int removeAdapter(KwAdapter& a);
    KwAdapterUsage* adapterUsage(KwAdapter& a);
    int adapterUsageCount() const { return adapterUsages.associations.count; }

    // CPU usages: the machine usage holds one reference on each.
    void addCpuUsage(CpuUsage* c);
    int cpuUsageCount() const { return cpuUsages.size(); }
    CpuUsage* cpuUsage(int i) const { return i >= 0 && i < cpuUsages.size() ? cpuUsages[i] : nullptr; }
    void clearCpuUsages();
    // A plan taken back: the CPUs the booking gave this usage go with it.
    void unassignAffinityUsages() { clearCpuUsages(); }

    string& format(string& out) const;

    enum { MAX_ROUTED_CPU_USAGES = 1 << 16 };

    int count;                  // node instances on the machine
    string address;             // primary adapter address
    string netmask;
    string virtualIp;
    string virtualNodeName;
    int marker;                 // set while the virtual assignment runs
    int adapterBookingExempt;

    AttributedList<KwAdapter, KwAdapterUsage> adapterUsages;

private:
    void visitCpuUsages(jobcodec::FieldIO& io);
    SimpleVector<CpuUsage*> cpuUsages;
};

#endif
