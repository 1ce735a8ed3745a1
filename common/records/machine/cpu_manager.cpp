#include "records/machine/cpu_manager.h"

#include "foundation/objects/field_io.h"

CpuManager::AllocFcn CpuManager::allocFcn = nullptr;

namespace {
Context* allocCpuManagerContext() { return CpuManager::allocate(nullptr); }
struct RegisterCpuManagerAllocator {
    RegisterCpuManagerAllocator() { context_factory().add_context_allocator(KWT_CPU_MANAGER, allocCpuManagerContext); }
} registerCpuManagerAllocator;
}  // namespace

CpuManager::CpuManager() : limit(0), owner(nullptr) {}

CpuManager::CpuManager(const CpuManager& o)
    : Context(), availCpus(o.availCpus), limit(o.limit), cpuList(o.cpuList), owner(o.owner), usedCpus(o.usedCpus) {}

CpuManager::~CpuManager() {}

CpuManager* CpuManager::allocate(KwMachine* m) {
    CpuManager* c = allocFcn ? allocFcn() : new CpuManager;
    c->owner = m;
    return c;
}

void CpuManager::visit(jobcodec::FieldIO& io) {
    jobcodec::cpuSet(io, KWS_CPU_MANAGER_AVAIL_CPUS, availCpus);
    io.item(KWS_CPU_MANAGER_CPU_LIMIT, limit);
    jobcodec::cpuSet(io, KWS_CPU_MANAGER_CPU_LIST, cpuList);
}
JOBCODEC_DEFINE(CpuManager)

void jobcodec::cpuSet(FieldIO& io, int sp, BitArray& set) {
    SimpleVector<int> numbers(0, 8);
    if (io.reads(sp))
        for (int i = set.firstSet(0); i >= 0; i = set.firstSet(i + 1)) numbers.insert(i);
    if (!io.item(sp, numbers)) return;
    BitArray fresh(0, 0);
    for (int i = 0; i < numbers.size(); ++i) {
        int n = numbers[i];
        if (n < 0 || n >= BitArray::maxRoutedBits) {
            io.refuse();
            return;
        }
        if (n >= fresh.size()) fresh.resize(n + 1, 0);
        fresh.set(n);
    }
    set = fresh;
}
