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

void RSetUsage::cpuUsage(CpuUsage* c) { holdReference(cpu, c, "RSetUsage"); }

void RSetUsage::adapterUsage(KwAdapterUsage* a) { holdReference(adapter, a, "RSetUsage"); }
