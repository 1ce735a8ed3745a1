// A partition of the machine line as the negotiator plans with it: the
// library's partition record (names of its components, state, images,
// users) with the model's components it occupies, the step assigned to it,
// its own holder count in the three resource layers, and the marks and
// weights of its reuse. Reference counted: the partition manager, the
// machine's lists, a step, a reservation and a placement each hold one.
#ifndef VORAX_DAEMONS_NEGOTIATOR_HEXASPAN_CM_QX_PARTITION_H
#define VORAX_DAEMONS_NEGOTIATOR_HEXASPAN_CM_QX_PARTITION_H

#include <vector>

#include "records/machine/qx_partition.h"
#include "records/machine/resource_amount.h"

class cmQxBP;
class cmQxIONode;
class cmQxMachine;
class cmQxNodeCard;
class cmQxWire;
class cmStep;

class cmQxPartition : public QxPartition {
public:
    explicit cmQxPartition(cmQxMachine* machine);
    ~cmQxPartition() override;

    // Before the partition is read again: its names, components and
    // switches go, resourcesInitialized is cleared. 0.
    int wipeResources();

    // The partition's own holder count (exclusive) in the three layers.
    void increaseRequirementsOnResources();
    void decreaseRequirementsOnResources();
    void initializeRequirementsOnResources();
    void decreaseRealResourcesByRequirements();
    void increaseRealResourcesByRequirements();
    void decreaseVirtualResourcesByRequirements();
    void increaseVirtualResourcesByRequirements();
    void initializeVirtualResourcesFromVirtualSpace(const int& space);

    // 0 when the partition's own count leaves it to the step, 1 with a
    // reason.
    int test_schedule_with_requirements(bool have_this_resource);
    // A base partition of it is drained, or (with a step) one its class may
    // not use.
    bool isOnDrain(cmStep* step);
    // Booted (state 2) by the scheduler, held by nothing, reuse allowed, no
    // job of the control system on it, no HTC type: it may be reused.
    bool isReusable() const;

    cmStep* step = nullptr;
    string externalJobId;
    cmQxMachine* machine;
    std::vector<cmQxBP*> bps;
    std::vector<cmQxWire*> wires;
    std::vector<cmQxNodeCard*> nodeCards;
    std::vector<cmQxIONode*> ionodes;
    bool resourcesInitialized = false;
    bool initializedOnce = false;
    bool ownPartition = false;
    bool reuseAllowed = true;
    bool topDogInterference = false;
    int reuseWeight = 0;
    bool destroyed = false;
    ResourceAmount<int> exclusive;
    std::vector<int> reuse_weight_vector;
    std::vector<string> weight1Partitions;
    std::vector<string> weight2Partitions;
};

#endif
