#include "model/cm_mcm.h"

#include "model/cm_cpu_manager.h"
#include "records/machine/node_machine_usage.h"

cmMcm::cmMcm() : tasks(AMOUNT_USED) {}

cmMcm::~cmMcm() {}

KwMcm* cmMcm::allocMcm() { return new cmMcm(); }

bool cmMcm::touches(const CpuUsage* u) const { return u != nullptr && (u->cpuBArray() & cpuSet).ones() > 0; }

cmMcm::operator string() { return cmCpuManager::unitText(owner, cpuSet, tasks.getReal()); }

// Each usage-driven operation moves the task count by one, only for a
// usage that touches the MCM.
void cmMcm::decreaseRealResources(CpuUsage* u) { if (touches(u)) tasks.increaseReal(1); }
void cmMcm::increaseRealResources(CpuUsage* u) { if (touches(u)) tasks.decreaseReal(1); }
void cmMcm::increaseRequirementsOnResources(CpuUsage* u) { if (touches(u)) tasks.increaseRequirement(1); }
void cmMcm::decreaseRequirementsOnResources(CpuUsage* u) { if (touches(u)) tasks.decreaseRequirement(1); }
