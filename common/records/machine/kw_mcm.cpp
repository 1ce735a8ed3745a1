/*
 * Builds, prints and streams the record of one processor module. A static registrar gives the
 * context factory an allocator, so modules made there go through allocate() and take the class set
 * with registerAlloc(), or plain KwMcm when none is set.
 */
#include "records/machine/kw_mcm.h"

#include "foundation/objects/field_io.h"
#include "records/machine/cpu_manager.h"
#include "records/machine/kw_adapter.h"

KwMcm::AllocFcn KwMcm::allocFcn = nullptr;

namespace {
Context* allocMcmContext() { return KwMcm::allocate(); }
struct RegisterMcmAllocator {
    RegisterMcmAllocator() { context_factory().add_context_allocator(KWT_MCM, allocMcmContext); }
} registerMcmAllocator;
}  // namespace

KwMcm::KwMcm() : id(0), physicalId(-1), freshMark(0), owner(nullptr) {}

KwMcm::KwMcm(int n, KwMachine* m) : id(n), physicalId(-1), freshMark(0), owner(m) {}

KwMcm::~KwMcm() { clearAdapters(); }

void KwMcm::addAdapter(KwSwitchAdapter* a)
{
    if (a == nullptr) return;
    // Each entry in the list owns one reference, which clearAdapters() gives back. An adapter
    // added twice is therefore listed twice and released twice.
    a->get_ref(nullptr);
    switchAdapters.push_back(a);
}

void KwMcm::clearAdapters()
{
    for (KwSwitchAdapter* a : switchAdapters) a->rel_ref(nullptr);
    switchAdapters.clear();
}

KwMcm* KwMcm::allocate() { return allocFcn ? allocFcn() : new KwMcm; }

string& KwMcm::format(string& out) const
{
    string cpus;
    cpuSet.toString(cpus);
    out.sprintf("MCM%d:\n    Physical Id: %d\n    Cpus: %s\n", id, physicalId, cpus.chars());
    return out;
}

void KwMcm::visit(jobcodec::FieldIO& io) {
    io.item(KWS_MCM_ID, id);
    io.item(KWS_MCM_PHYSICAL_ID, physicalId);
    jobcodec::cpuSet(io, KWS_MCM_CPUS, cpuSet);
}
JOBCODEC_DEFINE(KwMcm)
