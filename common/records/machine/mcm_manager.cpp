/*
 * Keeps a machine's modules, finds them by id and hands the machine pointer down to each of them.
 */
#include "records/machine/mcm_manager.h"

#include "foundation/objects/field_io.h"

McmManager::AllocFcn McmManager::allocFcn = nullptr;

namespace {
Context* allocMcmManagerContext() { return McmManager::allocate(nullptr); }
struct RegisterMcmManagerAllocator {
    RegisterMcmManagerAllocator() { context_factory().add_context_allocator(KWT_MCM_MANAGER, allocMcmManagerContext); }
} registerMcmManagerAllocator;
}  // namespace

McmManager::McmManager() : owner(nullptr) {}

McmManager::~McmManager() {
    while (KwMcm* m = mcmList.delete_first()) m->rel_ref(nullptr);
}

McmManager* McmManager::allocate(KwMachine* m) {
    // The factory registered for decoding also comes through here, so decoded managers get the
    // installed subclass too.
    McmManager* c = allocFcn ? allocFcn() : new McmManager;
    c->owner = m;
    return c;
}

KwMcm* McmManager::findMcm(int id) {
    UiList<KwMcm>::cursor_t cur = nullptr;
    while (KwMcm* m = mcmList.next(cur))
        if (m->mcmId() == id) return m;
    return nullptr;
}

void McmManager::machine(KwMachine* m) {
    owner = m;
    UiList<KwMcm>::cursor_t cur = nullptr;
    while (KwMcm* x = mcmList.next(cur)) x->machine(m);
}

int McmManager::getDeviceMcmId(const char*) const { return -1; }

void McmManager::visit(jobcodec::FieldIO& io) {
    io.records(KWS_MCM_MANAGER_MCMS, mcmList, jobcodec::S_ALL, MAX_ROUTED_MCMS);
    // The stream carries no machine pointer, so decoded modules receive the manager's present
    // owner here.
    if (io.mode == jobcodec::FieldIO::DECODE) machine(owner);
}
JOBCODEC_DEFINE(McmManager)
