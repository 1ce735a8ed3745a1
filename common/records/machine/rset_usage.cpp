#include "records/machine/rset_usage.h"

#include "records/machine/node_machine_usage.h"

RSetUsage::RSetUsage(CpuUsage* c, KwAdapterUsage* a) : cpu(nullptr), adapter(nullptr)
{
    cpuUsage(c);
    adapterUsage(a);
}

RSetUsage::~RSetUsage()
{
    cpuUsage(nullptr);
    adapterUsage(nullptr);
}

namespace {

// Holds u in slot: a reference on the new one, the old one's given back.
template <class U>
void hold(U*& slot, U* u)
{
    if (u)
        u->get_ref("RSetUsage");
    if (slot)
        slot->rel_ref("RSetUsage");
    slot = u;
}

}  // namespace

void RSetUsage::cpuUsage(CpuUsage* c) { hold(cpu, c); }

void RSetUsage::adapterUsage(KwAdapterUsage* a) { hold(adapter, a); }
