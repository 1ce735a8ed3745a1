/*
 * Passes accounting calls on to the quarter's two counters. A quarter weighs 1: the requirement on
 * inUse is zeroed, raised, then applied to its real or virtual layer, while reserved takes part
 * only in the resets.
 */
#include "hexaspan/cm_qx_quarter.h"

void cmQxQuarter::increaseRequirementsOnResources() { inUse.increaseRequirement(1); }
void cmQxQuarter::decreaseRequirementsOnResources() { inUse.decreaseRequirement(1); }
void cmQxQuarter::initializeRequirementsOnResources() { inUse.resetRequirement(); }
void cmQxQuarter::decreaseRealResourcesByRequirements() { inUse.decreaseRealResourcesByRequirements(); }
void cmQxQuarter::increaseRealResourcesByRequirements() { inUse.increaseRealResourcesByRequirements(); }
void cmQxQuarter::decreaseVirtualResourcesByRequirements() { inUse.decreaseVirtualResourcesByRequirements(); }
void cmQxQuarter::increaseVirtualResourcesByRequirements() { inUse.increaseVirtualResourcesByRequirements(); }

void cmQxQuarter::initializeVirtualResourcesFromVirtualSpace(const int& space) {
    inUse.resetVirtual(space);
    reserved.resetVirtual(space);
}

// Leaves the requirement alone; initializeRequirementsOnResources clears that.
void cmQxQuarter::cleanPartitionData() {
    const int last = virtual_spaces().currentLast;
    inUse.setReal(0, last);
    inUse.resetVirtual(0);
    reserved.setReal(0);
    reserved.resetVirtual(0);
}
