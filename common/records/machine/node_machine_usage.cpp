/*
 * Records what a node uses of one machine and moves it to and from streams. A NodeMachineUsage
 * ties adapters to their KwAdapterUsage and holds a list of CpuUsage objects, which count their
 * own references. The visit methods list the items once for encoding, decoding and fetching; the
 * CPU usages need a routine of their own because they are not Context objects. Decoding replaces
 * the CPU list only after all its elements have been read.
 */
#include "records/machine/node_machine_usage.h"

#include <cstdlib>

#include "foundation/objects/field_io.h"
#include "foundation/objects/machine_specs.h"
#include "records/machine/primary_adapter.h"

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
      networkId(0), rcxtBlocks(0), plannedIn(0), charged(0) {}

void KwAdapterUsage::visit(jobcodec::FieldIO& io) {
    io.item(MS_ADAPTER_USAGE_INSTANCE, instance);
    io.item(MS_ADAPTER_USAGE_ADAPTER_NAME, adapterName);
    io.item(MS_ADAPTER_USAGE_PROTOCOL, protocol);
    io.item(MS_ADAPTER_USAGE_COMM_MODE, commMode);
    io.item(MS_ADAPTER_USAGE_EXCLUSIVE, exclusive);
    io.item(MS_ADAPTER_USAGE_ADDRESS, interfaceAddress);
    io.item(MS_ADAPTER_USAGE_NETMASK, netmask);
    io.item(MS_ADAPTER_USAGE_WINDOW, window);
    io.item(MS_ADAPTER_USAGE_WINDOW2, window2);
    // A 32-bit amount that travels as a 64-bit value: one outside 32 bits
    // is refused.
    long long m32 = memory32;
    // m32 starts with the current amount, so encoding writes that. On the way in 4294967295 is the
    // largest value accepted; 4294967296 or -1 is refused and memory32 keeps its old value.
    if (io.item(MS_ADAPTER_USAGE_MEMORY32, m32)) {
        if (m32 < 0 || m32 > 0xffffffffLL) io.refuse();
        else memory32 = static_cast<unsigned int>(m32);
    }
    io.item(MS_ADAPTER_USAGE_MEMORY64, memory64);
    io.item(MS_ADAPTER_USAGE_NETWORK_ID, networkId);
    io.item(MS_ADAPTER_USAGE_RCXT_BLOCKS, rcxtBlocks);
    // Written only when set, so a usage without one keeps its old bytes.
    if (io.mode != jobcodec::FieldIO::ENCODE || !interfaceAddressVirtual.empty())
        io.item(MS_ADAPTER_USAGE_ADDRESS_VIRTUAL, interfaceAddressVirtual);
}
JOBCODEC_DEFINE_TOLERANT(KwAdapterUsage)

string& KwAdapterUsage::evaluateAdapterPhysnet(string& physnet) const {
    EvaluateAdapterPhysnet(interfaceAddress, netmask, physnet);
    return physnet;
}

string& KwAdapterUsage::format(string& out) const {
    // Any mode other than MODE_US is shown as IP.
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
        // The inner block releases the mutex before the object can be deleted; the mutex is a
        // member, and unlocking it after the delete would touch freed memory.
        std::lock_guard<std::mutex> g(refLock);
        n = --refCount;
    }
    // A negative count means more releases than references, and the process stops rather than go
    // on with a broken count.
    if (n < 0) abort();
    if (n == 0) delete this;
    // Returns the local copy, since the member may be gone by now.
    return n;
}

int CpuUsage::display_ref() { return refCount; }

void CpuUsage::addMcmIds(const SimpleVector<int>& ids) {
    // Ids already present are skipped, also those repeated within the argument: adding 1, 2, 2 to
    // a set that holds 2 adds just the 1.
    for (int i = 0; i < ids.size(); ++i)
        if (!mcms.find(ids[i], nullptr)) mcms.insert(ids[i]);
}

// If the CPU set fails to route, the ids are not attempted.
int CpuUsage::route(KwStream& s) { return cpus.route(s) && mcms.route(s); }

string& CpuUsage::toString(string& out) const { return cpus.toString(out); }

// ---------------- NodeMachineUsage ----------------

NodeMachineUsage::NodeMachineUsage() : count(0), marker(0), adapterBookingExempt(0) {}

NodeMachineUsage::~NodeMachineUsage() {
    // The vector holds bare pointers, so its own destruction would not give back the references.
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
    // The association is unlinked before it is deleted, so the list never points at a freed one.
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
    // The usage takes a reference of its own and the caller keeps the one it had. Adding the same
    // object twice holds two references, which clearCpuUsages gives back one by one.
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
void NodeMachineUsage::visit(jobcodec::FieldIO& io) {
    io.item(MS_NMU_COUNT, count);
    io.item(MS_NMU_ADDRESS, address);
    io.item(MS_NMU_NETMASK, netmask);
    io.item(MS_NMU_VIRTUAL_IP, virtualIp);
    io.item(MS_NMU_VIRTUAL_NODE, virtualNodeName);
    // The CPU usages sit between the virtual node name and the adapter usages in the stream;
    // encoding and decoding share this order.
    visitCpuUsages(io);
    io.record(MS_NMU_ADAPTER_USAGES, adapterUsages);
}
JOBCODEC_DEFINE_TOLERANT(NodeMachineUsage)

// Fetch answers the count; insert passes (no attribute value).
void NodeMachineUsage::visitCpuUsages(jobcodec::FieldIO& io) {
    if (!io.wants(MS_NMU_CPU_USAGES, jobcodec::S_ALL)) return;
    switch (io.mode) {
    case jobcodec::FieldIO::FETCH: io.out = Element::allocate_int(cpuUsages.size()); break;
    case jobcodec::FieldIO::ENCODE:
        // The count goes first because the decoder needs it to know how many usages follow.
        // Writing stops at the first one that fails.
        io.writeItem(MS_NMU_CPU_USAGES, Element::allocate_int(cpuUsages.size()));
        for (int i = 0; io.rc && i < cpuUsages.size(); ++i)
            if (!cpuUsages[i]->route(*io.s)) io.rc = 0;
        break;
    case jobcodec::FieldIO::DECODE: {
        int n = 0;
        // The count is read against a limit of 65536 before any usage is allocated.
        if (!io.readCount(n, MAX_ROUTED_CPU_USAGES)) {
            io.rc = 0;
            break;
        }
        // New usages are collected apart, so a stream that breaks off leaves the existing list as
        // it was.
        SimpleVector<CpuUsage*> fresh;
        for (int i = 0; i < n && io.rc; ++i) {
            CpuUsage* c = new CpuUsage(BitArray());
            if (c->route(*io.s)) fresh.insert(c);   // keeps the creation reference
            else {
                // A usage that failed is not in fresh, so its creation reference is dropped here.
                // If the third of three fails, this line releases it and the loop below releases
                // the first two.
                c->rel_ref(nullptr);
                io.rc = 0;
            }
        }
        if (!io.rc) {
            for (int i = 0; i < fresh.size(); ++i) fresh[i]->rel_ref(nullptr);
            break;
        }
        clearCpuUsages();
        // Inserted directly and not through addCpuUsage: the creation reference becomes the list's
        // reference, and a further one would never be given back.
        for (int i = 0; i < fresh.size(); ++i) cpuUsages.insert(fresh[i]);
    } break;
    default: io.found = 0; break;
    }
}
