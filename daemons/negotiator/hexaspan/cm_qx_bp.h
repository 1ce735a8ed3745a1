// A base partition of the negotiator's machine-line model: the record with
// its four quarters, its node cards by name, its switches and the wires that
// start or end at it, the drain mark, the reservation include marks, and the
// counts of the partitions and reservations on it in the three resource
// layers (real, per planning space, the trial's requirement).
#ifndef VORAX_DAEMONS_NEGOTIATOR_HEXASPAN_CM_QX_BP_H
#define VORAX_DAEMONS_NEGOTIATOR_HEXASPAN_CM_QX_BP_H

#include <functional>
#include <vector>

#include "foundation/containers/hashtable.h"
#include "hexaspan/cm_qx_quarter.h"
#include "kwapi/qx/qx_bridge_api.h"
#include "records/machine/qx_machine.h"
#include "records/machine/resource_amount.h"

class cmQxNodeCard;
class cmQxPartition;
class cmQxSwitch;
class cmQxWire;
class cmStep;

class cmQxBP : public QxBP {
public:
    typedef Hashtable<string, cmQxNodeCard*, hashfunction<string>, std::equal_to<string> > NodeCardTable;

    cmQxBP();
    ~cmQxBP() override;

    // First build: id, location, state and its node cards; 0 or the sum of
    // the bridge's failing results.
    int initResources(rm_BP_t* bp);
    // Update: state, c-node memory, the partition on it, SDB; the node cards
    // are read again when something changed (always in mode 2). 0, 5 when
    // one of its node cards is gone, or the sum of the failing results.
    int updateResources(rm_BP_t* bp, int mode);

    // The first switch of the dimension, the first wire from it to a switch
    // of the dimension, the first wire from a switch of the dimension to
    // it; null when there is none.
    cmQxSwitch* getSwitch(int dimension) const;
    cmQxWire* toSwitchWire(int dimension) const;
    cmQxWire* fromSwitchWire(int dimension) const;
    static const char* availability_to_string(int available);

    // The resource layers (a null partition stands for the whole base
    // partition where the operation has such a form).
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
    // The two amounts, "QX: BP=%s: ex: ..." and "ru: ...", under D_HEXASPANONE.
    void logAmounts(const char* fn) const;
    // The coordinate of kw_loc along the dimension.
    int position(int dimension) const;

    ResourceAmount<int> exclusive;
    ResourceAmount<int> stepsRunning;
    ResourceAmount<int> reservedWhole;
    ResourceAmount<int> reservedPart;
    bool reservationIncluded = false;
    bool reservationIncludedPart = false;
    bool onDrain = false;
    std::vector<cmQxSwitch*> switches;
    std::vector<cmQxWire*> wiresFromBP;
    std::vector<cmQxWire*> wiresToBP;
    cmQxQuarter quarters[4];
    int reuseWeight = 0;
    NodeCardTable nodeCardsByName;

private:
    // The node cards the node card list of the bridge gives for this base
    // partition, refreshed (re-read form); 0, 5 or the failing results.
    int rereadNodeCards(int& total, const char* fn);
    // Runs op on each node card of the partition (small) or of the base
    // partition (null), then on the four quarters, as the walks of the
    // apply operations do.
    void applyWalk(cmQxPartition* p, void (cmQxNodeCard::*ncOp)(cmQxPartition*), void (cmQxQuarter::*qOp)());
};

// The smallest partition, in c-nodes, that a base partition of that many
// I/O nodes can hold.
int qx_min_partition_size(int ionodes);

#endif
