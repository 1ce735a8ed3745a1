// An I/O node of the negotiator's machine-line model: the record with the
// partitions below one node card that hold it (exclusive) and the
// reservations that set it aside, in the three resource layers.
#ifndef VORAX_DAEMONS_NEGOTIATOR_HEXASPAN_CM_QX_IO_NODE_H
#define VORAX_DAEMONS_NEGOTIATOR_HEXASPAN_CM_QX_IO_NODE_H

#include "kwapi/qx/qx_bridge_api.h"
#include "records/machine/qx_machine.h"
#include "records/machine/resource_amount.h"

class cmQxNodeCard;
class cmStep;

class cmQxIONode : public QxIONode {
public:
    ~cmQxIONode() override;

    // First build from the bridge (id, names, address) and update (the
    // partition on it); 0, or 1 with the failure logged.
    int initResources(cmQxNodeCard* owner, rm_ionode_t* ionode);
    int updateResources(rm_ionode_t* ionode);

    void increaseRequirementsOnResources();
    void decreaseRequirementsOnResources();
    void initializeRequirementsOnResources();
    void decreaseRealResourcesByRequirements();
    void increaseRealResourcesByRequirements();
    void decreaseVirtualResourcesByRequirements();
    void increaseVirtualResourcesByRequirements();
    void initializeVirtualResourcesFromVirtualSpace(const int& space);
    void cleanPartitionData();

    // 0 when the step can use the I/O node, 1 with a reason.
    int test_schedule_with_requirements(bool have_this_resource, cmStep* step, int reservationMode,
                                        bool forReservation);
    // "QX: ION=%s: %s in %s\n" under D_HEXASPANONE.
    void logAmount(const char* fn) const;

    ResourceAmount<int> exclusive;
    ResourceAmount<int> reserved;
    bool reservationIncluded = false;
    int reuseWeight = 0;
};

#endif
