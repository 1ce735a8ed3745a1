#include "records/machine/pcore_manager.h"

#include "foundation/objects/field_io.h"

PCoreManager::AllocFcn PCoreManager::allocFcn = nullptr;

namespace {
Context* allocPCoreManagerContext() { return PCoreManager::allocate(nullptr); }
struct RegisterPCoreManagerAllocator {
    RegisterPCoreManagerAllocator() {
        context_factory().add_context_allocator(KWT_PCORE_MANAGER, allocPCoreManagerContext);
    }
} registerPCoreManagerAllocator;
}  // namespace

PCoreManager::PCoreManager() : owner(nullptr) {}

PCoreManager::~PCoreManager() {
    while (KwPCore* c = coreList.delete_first()) c->rel_ref(nullptr);
}

PCoreManager* PCoreManager::allocate(KwMachine* m) {
    PCoreManager* c = allocFcn ? allocFcn() : new PCoreManager;
    c->owner = m;
    return c;
}

KwPCore* PCoreManager::findPCore(int id) {
    UiList<KwPCore>::cursor_t cur = nullptr;
    while (KwPCore* c = coreList.next(cur))
        if (c->coreId() == id) return c;
    return nullptr;
}

void PCoreManager::machine(KwMachine* m) {
    owner = m;
    UiList<KwPCore>::cursor_t cur = nullptr;
    while (KwPCore* x = coreList.next(cur)) x->machine(m);
}

void PCoreManager::visit(jobcodec::FieldIO& io) {
    io.records(KWS_PCORE_MANAGER_CORES, coreList, jobcodec::S_ALL, MAX_ROUTED_CORES);
    if (io.mode == jobcodec::FieldIO::DECODE) machine(owner);
}
JOBCODEC_DEFINE(PCoreManager)
