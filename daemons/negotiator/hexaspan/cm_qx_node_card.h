// A node card of the negotiator's machine-line model: the record with its
// quarter, its I/O nodes in load order and the counts of the partitions and
// reservations on it in the three resource layers.
#ifndef VORAX_DAEMONS_NEGOTIATOR_HEXASPAN_CM_QX_NODE_CARD_H
#define VORAX_DAEMONS_NEGOTIATOR_HEXASPAN_CM_QX_NODE_CARD_H

#include <vector>

#include "kwapi/qx/qx_bridge_api.h"
#include "records/machine/qx_machine.h"
#include "records/machine/resource_amount.h"

class cmQxBP;
class cmQxIONode;
class cmQxPartition;
class cmQxQuarter;
class cmStep;

class cmQxNodeCard : public QxNodeCard {
public:
    ~cmQxNodeCard() override;

    // First build: names, quarter, state and its I/O nodes; 0, or 1 with
    // the failure logged.
    int initResources(cmQxBP* owner, rm_nodecard_t* nodecard);
    // Update: states, the partition on it, the SDB flag; its I/O nodes are
    // read again when something changed. 0, 1, or 5 when one of its I/O
    // nodes is gone (the model must be built again).
    int updateResources(rm_nodecard_t* nodecard);

    // The resource layers: a partition of 32 c-nodes or more holds the
    // whole node card; a smaller one holds its I/O nodes.
    void increaseRequirementsOnResources(cmQxPartition* p);
    void decreaseRequirementsOnResources(cmQxPartition* p);
    void initializeRequirementsOnResources();
    void decreaseRealResourcesByRequirements(cmQxPartition* p);
    void increaseRealResourcesByRequirements(cmQxPartition* p);
    void decreaseVirtualResourcesByRequirements(cmQxPartition* p);
    void increaseVirtualResourcesByRequirements(cmQxPartition* p);
    void initializeVirtualResourcesFromVirtualSpace(const int& space);
    void cleanPartitionData();

    // Reservation include marks.
    void reservationInclude(bool on);
    void initializeReservationIncludeResources();

    int test_schedule_with_requirements(cmQxPartition* p, bool have_this_resource, cmStep* step,
                                        int reservationMode, bool forReservation);
    // The two amounts, "QX: NC=%s: ex: ..." and "ru: ...", under D_HEXASPANONE.
    void logAmounts(const char* fn) const;

    ResourceAmount<int> exclusive;
    ResourceAmount<int> stepsRunning;
    ResourceAmount<int> reservedWhole;
    ResourceAmount<int> reservedPart;
    bool reservationIncluded = false;
    bool reservationIncludedPart = false;
    int reuseWeight = 0;
    cmQxQuarter* quarterRef = nullptr;
    std::vector<cmQxIONode*> ionodes;
};

#endif
