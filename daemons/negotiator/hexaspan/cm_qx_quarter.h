// A quarter of a base partition: four of its node cards, and the counts of
// the small partitions placed in it and the reservations that mark it, in
// the three layers (real, one per planning space, the trial's
// requirement). Made and destroyed with its base partition.
#ifndef VORAX_DAEMONS_NEGOTIATOR_HEXASPAN_CM_QX_QUARTER_H
#define VORAX_DAEMONS_NEGOTIATOR_HEXASPAN_CM_QX_QUARTER_H

#include <vector>

#include "records/machine/resource_amount.h"

class cmQxNodeCard;

class cmQxQuarter {
public:
    void addNodeCard(cmQxNodeCard* nc) { nodeCards.push_back(nc); }

    // The resource layers: the requirement and apply operations touch
    // inUse; a new planning space and the cleaning touch both amounts.
    void increaseRequirementsOnResources();
    void decreaseRequirementsOnResources();
    void initializeRequirementsOnResources();
    void decreaseRealResourcesByRequirements();
    void increaseRealResourcesByRequirements();
    void decreaseVirtualResourcesByRequirements();
    void increaseVirtualResourcesByRequirements();
    void initializeVirtualResourcesFromVirtualSpace(const int& space);
    // inUse: real and every space up to the range's last 0, then space 0
    // from real; reserved: real 0, space 0 from real.
    void cleanPartitionData();

    ResourceAmount<int> inUse;
    ResourceAmount<int> reserved;
    bool reservationIncluded = false;
    std::vector<cmQxNodeCard*> nodeCards;
};

#endif
