#include "records/machine/node_machine_usage.h"

#include <cstdlib>

#include "foundation/objects/machine_specs.h"
#include "records/machine/record_codec.h"

using namespace reccodec;

namespace {
Context* allocAdapterUsage() { return new KwAdapterUsage; }
Context* allocNodeMachineUsage() { return new NodeMachineUsage; }
struct RegisterUsageAllocators {
    RegisterUsageAllocators() {
        context_factory().add_context_allocator(KWT_ADAPTER_USAGE, allocAdapterUsage);
        context_factory().add_context_allocator(KWT_NODE_MACHINE_USAGE, allocNodeMachineUsage);
    }
} registerUsageAllocators;
}  // namespace

// ---------------- KwAdapterUsage ----------------

KwAdapterUsage::KwAdapterUsage()
    : instance(0), commMode(MODE_US), exclusive(0), window(-1), window2(-1), memory32(0), memory64(0),
      networkId(0), rcxtBlocks(0) {}

static const int kAdapterUsageItems[] = {
    MS_ADAPTER_USAGE_INSTANCE, MS_ADAPTER_USAGE_ADAPTER_NAME, MS_ADAPTER_USAGE_PROTOCOL,
    MS_ADAPTER_USAGE_COMM_MODE, MS_ADAPTER_USAGE_EXCLUSIVE, MS_ADAPTER_USAGE_ADDRESS,
    MS_ADAPTER_USAGE_NETMASK, MS_ADAPTER_USAGE_WINDOW, MS_ADAPTER_USAGE_WINDOW2,
    MS_ADAPTER_USAGE_MEMORY32, MS_ADAPTER_USAGE_MEMORY64, MS_ADAPTER_USAGE_NETWORK_ID,
    MS_ADAPTER_USAGE_RCXT_BLOCKS,
};

int KwAdapterUsage::encode(KwStream& s) {
    for (int spec : kAdapterUsageItems)
        if (!route_variable(s, ms_spec(spec))) return 0;
    return 1;
}

int KwAdapterUsage::decode(KW_Specification spec, KwStream& s) { return decodeItem(*this, spec, s); }

Element* KwAdapterUsage::fetch(KW_Specification spec) {
    switch (static_cast<int>(spec)) {
    case MS_ADAPTER_USAGE_INSTANCE: return Element::allocate_int(instance);
    case MS_ADAPTER_USAGE_ADAPTER_NAME: return Element::allocate_string(adapterName);
    case MS_ADAPTER_USAGE_PROTOCOL: return Element::allocate_string(protocol);
    case MS_ADAPTER_USAGE_COMM_MODE: return Element::allocate_int(commMode);
    case MS_ADAPTER_USAGE_EXCLUSIVE: return Element::allocate_int(exclusive);
    case MS_ADAPTER_USAGE_ADDRESS: return Element::allocate_string(interfaceAddress);
    case MS_ADAPTER_USAGE_NETMASK: return Element::allocate_string(netmask);
    case MS_ADAPTER_USAGE_WINDOW: return Element::allocate_int(window);
    case MS_ADAPTER_USAGE_WINDOW2: return Element::allocate_int(window2);
    case MS_ADAPTER_USAGE_MEMORY32: return Element::allocate_int64(memory32);
    case MS_ADAPTER_USAGE_MEMORY64: return u64(memory64);
    case MS_ADAPTER_USAGE_NETWORK_ID: return u64(networkId);
    case MS_ADAPTER_USAGE_RCXT_BLOCKS: return Element::allocate_int(rcxtBlocks);
    default: return nullptr;
    }
}

int KwAdapterUsage::do_insert(KW_Specification spec, Element* e) {
    if (!e) return 0;
    switch (static_cast<int>(spec)) {
    case MS_ADAPTER_USAGE_INSTANCE: return setInt(e, instance);
    case MS_ADAPTER_USAGE_ADAPTER_NAME: return setText(e, adapterName);
    case MS_ADAPTER_USAGE_PROTOCOL: return setText(e, protocol);
    case MS_ADAPTER_USAGE_COMM_MODE: return setInt(e, commMode);
    case MS_ADAPTER_USAGE_EXCLUSIVE: return setInt(e, exclusive);
    case MS_ADAPTER_USAGE_ADDRESS: return setText(e, interfaceAddress);
    case MS_ADAPTER_USAGE_NETMASK: return setText(e, netmask);
    case MS_ADAPTER_USAGE_WINDOW: return setInt(e, window);
    case MS_ADAPTER_USAGE_WINDOW2: return setInt(e, window2);
    case MS_ADAPTER_USAGE_MEMORY32: {
        long long v;
        if (!setInt64(e, v) || v < 0 || v > 0xffffffffLL) return 0;
        memory32 = static_cast<unsigned int>(v);
        return 1;
    }
    case MS_ADAPTER_USAGE_MEMORY64: return setUInt64(e, memory64);
    case MS_ADAPTER_USAGE_NETWORK_ID: return setUInt64(e, networkId);
    case MS_ADAPTER_USAGE_RCXT_BLOCKS: return setInt(e, rcxtBlocks);
    default: return 0;
    }
}

string& KwAdapterUsage::format(string& out) const {
    out.sprintf("%s(%s,%s,%s,instance=%d,window=%d)", adapterName.chars(), protocol.chars(),
                commMode == MODE_US ? "US" : "IP", exclusive ? "exclusive" : "shared", instance, window);
    return out;
}

// ---------------- CpuUsage ----------------

CpuUsage::CpuUsage(const BitArray& c) : cpus(c), refCount(1) {}

int CpuUsage::get_ref(const char*) {
    std::lock_guard<std::mutex> g(refLock);
    return ++refCount;
}

int CpuUsage::rel_ref(const char*) {
    int n;
    {
        std::lock_guard<std::mutex> g(refLock);
        n = --refCount;
    }
    if (n < 0) abort();
    if (n == 0) delete this;
    return n;
}

int CpuUsage::display_ref() { return refCount; }

void CpuUsage::addMcmIds(const SimpleVector<int>& ids) {
    for (int i = 0; i < ids.size(); ++i)
        if (!mcms.find(ids[i], nullptr)) mcms.insert(ids[i]);
}

int CpuUsage::route(KwStream& s) { return cpus.route(s) && mcms.route(s); }

string& CpuUsage::toString(string& out) const { return cpus.toString(out); }

// ---------------- NodeMachineUsage ----------------

NodeMachineUsage::NodeMachineUsage() : count(0), marker(0), adapterBookingExempt(0) {}

NodeMachineUsage::~NodeMachineUsage() {
    clearCpuUsages();
    adapterUsages.clearList();
}

void NodeMachineUsage::addAdapter(KwAdapter& a, KwAdapterUsage* u) {
    if (!u) return;
    AttributedList<KwAdapter, KwAdapterUsage>::cursor_t cur = nullptr;
    adapterUsages.add(a, u, cur);
}

int NodeMachineUsage::removeAdapter(KwAdapter& a) {
    AttributedList<KwAdapter, KwAdapterUsage>::cursor_t cur = nullptr;
    if (!adapterUsages.find(a, cur)) return 0;
    auto* assoc = cur->elem;
    adapterUsages.associations.delete_elem(assoc);
    delete assoc;
    return 1;
}

KwAdapterUsage* NodeMachineUsage::adapterUsage(KwAdapter& a) {
    AttributedList<KwAdapter, KwAdapterUsage>::cursor_t cur = nullptr;
    if (!adapterUsages.find(a, cur)) return nullptr;
    return cur->elem->attribute;
}

void NodeMachineUsage::addCpuUsage(CpuUsage* c) {
    if (!c) return;
    c->get_ref(nullptr);
    cpuUsages.insert(c);
}

void NodeMachineUsage::clearCpuUsages() {
    for (int i = 0; i < cpuUsages.size(); ++i) cpuUsages[i]->rel_ref(nullptr);
    cpuUsages.clear();
}

string& NodeMachineUsage::format(string& out) const {
    out.sprintf("count=%d address=%s netmask=%s cpus=", count, address.chars(), netmask.chars());
    for (int i = 0; i < cpuUsages.size(); ++i) {
        string c;
        if (i) out += ";";
        out += cpuUsages[i]->toString(c);
    }
    return out;
}

// Items: count, addresses and names; the CPU usages as a count element
// followed by each usage's own form; the adapter usages as the attributed
// list record.
static const int kUsageItems[] = {MS_NMU_COUNT, MS_NMU_ADDRESS, MS_NMU_NETMASK, MS_NMU_VIRTUAL_IP,
                                  MS_NMU_VIRTUAL_NODE};

int NodeMachineUsage::encode(KwStream& s) {
    for (int spec : kUsageItems)
        if (!route_variable(s, ms_spec(spec))) return 0;
    if (!route_variable(s, ms_spec(MS_NMU_CPU_USAGES))) return 0;
    for (int i = 0; i < cpuUsages.size(); ++i)
        if (!cpuUsages[i]->route(s)) return 0;
    int n = MS_NMU_ADAPTER_USAGES;
    return s.route(n) && encodeRecord(s, &adapterUsages);
}

int NodeMachineUsage::decode(KW_Specification spec, KwStream& s) {
    if (static_cast<int>(spec) == MS_NMU_CPU_USAGES) {
        int n = 0;
        if (!decodeCount(s, MAX_ROUTED_CPU_USAGES, n)) return 0;
        clearCpuUsages();
        for (int i = 0; i < n; ++i) {
            CpuUsage* c = new CpuUsage(BitArray());
            if (!c->route(s)) {
                c->rel_ref(nullptr);
                return 0;
            }
            cpuUsages.insert(c);   // keeps the creation reference
        }
        return 1;
    }
    if (static_cast<int>(spec) == MS_NMU_ADAPTER_USAGES) {
        Element* const list = &adapterUsages;
        return s.route(list);
    }
    return decodeItem(*this, spec, s);
}

Element* NodeMachineUsage::fetch(KW_Specification spec) {
    switch (static_cast<int>(spec)) {
    case MS_NMU_COUNT: return Element::allocate_int(count);
    case MS_NMU_ADDRESS: return Element::allocate_string(address);
    case MS_NMU_NETMASK: return Element::allocate_string(netmask);
    case MS_NMU_VIRTUAL_IP: return Element::allocate_string(virtualIp);
    case MS_NMU_VIRTUAL_NODE: return Element::allocate_string(virtualNodeName);
    case MS_NMU_CPU_USAGES: return Element::allocate_int(cpuUsages.size());
    default: return nullptr;
    }
}

int NodeMachineUsage::do_insert(KW_Specification spec, Element* e) {
    if (!e) return 0;
    switch (static_cast<int>(spec)) {
    case MS_NMU_COUNT: return setInt(e, count);
    case MS_NMU_ADDRESS: return setText(e, address);
    case MS_NMU_NETMASK: return setText(e, netmask);
    case MS_NMU_VIRTUAL_IP: return setText(e, virtualIp);
    case MS_NMU_VIRTUAL_NODE: return setText(e, virtualNodeName);
    default: return 0;
    }
}
