// A wire of the negotiator's machine-line model: the record with its two end
// components (a switch or a base partition each), its position in its line
// of wires, and the counts of the partitions and reservations on it.
#ifndef VORAX_DAEMONS_NEGOTIATOR_HEXASPAN_CM_QX_WIRE_H
#define VORAX_DAEMONS_NEGOTIATOR_HEXASPAN_CM_QX_WIRE_H

#include "kwapi/qx/qx_bridge_api.h"
#include "records/machine/qx_machine.h"
#include "records/machine/resource_amount.h"

class cmQxBP;
class cmStep;

class cmQxWire : public QxWire {
public:
    ~cmQxWire() override;

    // First build (id and ends): 0 or the summed bridge results. Update
    // (state, the partition on it): the same.
    int initResources(rm_wire_t* wire);
    int updateResources(rm_wire_t* wire);

    bool isFromBP() const;
    bool isToBP() const;
    // The dimension of its switch end (the from end first); 3 with an error
    // line when neither end is a switch.
    qx_switch_dimension_t qxDimension() const;
    // The base partition of the from end (the end itself, or its switch's).
    cmQxBP* fromBP() const;
    // By dimension, then the from BP's position along it, then from port.
    bool operator<(const cmQxWire& o) const;

    void increaseRequirementsOnResources();
    void decreaseRequirementsOnResources();
    void initializeRequirementsOnResources();
    void decreaseRealResourcesByRequirements();
    void increaseRealResourcesByRequirements();
    void decreaseVirtualResourcesByRequirements();
    void increaseVirtualResourcesByRequirements();
    void initializeVirtualResourcesFromVirtualSpace(const int& space);
    void cleanPartitionData();

    int test_schedule_with_requirements(bool have_this_resource, cmStep* step, int reservationMode,
                                        bool forReservation);
    int check_solution(cmStep* step, int reservationMode);

    Context* fromComponent = nullptr;
    Context* toComponent = nullptr;
    ResourceAmount<int> exclusive;
    ResourceAmount<int> reserved;
    bool reservationIncluded = false;
    int lineIndex = 0;
    int reuseWeight = 0;
};

#endif
