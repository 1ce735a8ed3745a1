// The used CPUs of a machine in the scheduler's three layers: a real set
// (what running steps use now), one set per planning-space storage slot
// (what is planned to be in use at that space's moment, found through the
// planning-space table's order) and a requirement set (what the steps
// under test need). A set bit is a used CPU.
//
// A real operation changes the real set and the spaces V0 .. currentLast;
// a virtual one the spaces of the current range; a requirement one the
// requirement set alone. Sets grow as needed (new positions are free).
// The class keeps no lock: its owner serialises access.
#ifndef VORAX_RECORDS_MACHINE_RESOURCE_AMOUNT_DISCRETE_H
#define VORAX_RECORDS_MACHINE_RESOURCE_AMOUNT_DISCRETE_H

#include "foundation/containers/simple_vector.h"
#include "foundation/wire/bit_array.h"
#include "records/machine/virtual_spaces.h"

class ResourceAmountDiscrete {
public:
    ResourceAmountDiscrete();
    ResourceAmountDiscrete(const ResourceAmountDiscrete& o);
    ResourceAmountDiscrete& operator=(const ResourceAmountDiscrete& o);

    const BitArray& real() const { return realSet; }
    const BitArray& requirement() const { return reqSet; }
    // The set of the space at time position p (an empty set when the slot
    // holds none yet).
    BitArray virtualAt(int position) const;
    // The union of the sets of the spaces currentFirst .. currentLast, of
    // at least size bits.
    BitArray usedInRange(int size) const;

    // The real set and the sets of slots 0 .. count - 1 emptied.
    void clear();
    // The real set, the sets of slots 0 .. count - 1 and the requirement
    // set grown to n bits when shorter.
    void grow(int n);

    // A usage's CPUs taken (decrease) or given back (increase) in the real
    // set and V0 .. currentLast.
    void decreaseReal(const BitArray& cpus);
    void increaseReal(const BitArray& cpus);
    // Space p starts as a copy of p - 1 (V0 of the real set).
    void resetVirtual(int position);

    void resetRequirement();
    void increaseRequirement(const BitArray& cpus);
    void decreaseRequirement(const BitArray& cpus);

    // The requirement taken into (decrease) or out of (increase) the real
    // set and V0 .. currentLast; into or out of the current range.
    void decreaseRealResourcesByRequirements();
    void increaseRealResourcesByRequirements();
    void decreaseVirtualResourcesByRequirements();
    void increaseVirtualResourcesByRequirements();

    // a gains the bits of b (grown to b's size first); a loses them.
    static void add(BitArray& a, const BitArray& b);
    static void remove(BitArray& a, const BitArray& b);

private:
    BitArray& slotSet(int position);
    VirtualSpaceTable* table;
    BitArray realSet;
    SimpleVector<BitArray> perSlot;
    BitArray reqSet;
};

#endif
