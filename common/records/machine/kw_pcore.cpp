/*
 * Creates and streams the record of one processor core, registering with the context factory at
 * static initialization.
 */
#include "records/machine/kw_pcore.h"

#include "foundation/objects/field_io.h"
#include "records/machine/cpu_manager.h"

KwPCore::AllocFcn KwPCore::allocFcn = nullptr;

namespace {
Context* allocPCoreContext() { return KwPCore::allocate(); }
struct RegisterPCoreAllocator {
    RegisterPCoreAllocator() { context_factory().add_context_allocator(KWT_PCORE, allocPCoreContext); }
} registerPCoreAllocator;
}  // namespace

KwPCore::KwPCore() : fresh(0), id(0), owner(nullptr) {}

KwPCore::KwPCore(int n, KwMachine* m) : fresh(0), id(n), owner(m) {}

KwPCore::~KwPCore() {}

// A function set through registerAlloc() decides the concrete class, for the factory's allocator
// as well; without one a plain KwPCore is made.
KwPCore* KwPCore::allocate() { return allocFcn ? allocFcn() : new KwPCore; }

void KwPCore::visit(jobcodec::FieldIO& io) {
    io.item(KWS_PCORE_ID, id);
    jobcodec::cpuSet(io, KWS_PCORE_CPUS, cpuSet);
}
JOBCODEC_DEFINE(KwPCore)
