// The scheduler's planning spaces V0..Vn. Every resource amount keeps one
// entry per space, indexed by storage slot; the table maps a time position
// (V0 is the present) to the slot that holds it, so inserting, removing or
// moving a space rewrites only the time order and no amount shifts its
// entries. The scheduler maintains the table; resource amounts only read it.
#ifndef VORAX_RECORDS_MACHINE_VIRTUAL_SPACES_H
#define VORAX_RECORDS_MACHINE_VIRTUAL_SPACES_H

#include <vector>

class VirtualSpaceTable {
public:
    VirtualSpaceTable();
    ~VirtualSpaceTable();
    VirtualSpaceTable(const VirtualSpaceTable&) = delete;
    VirtualSpaceTable& operator=(const VirtualSpaceTable&) = delete;

    // Storage slot of the space at time position p. A position without an
    // entry in the time order is its own slot (the identity order).
    int slot(int position) const;
    // Write the time order entry of position p (the order grows as needed;
    // negative positions and slots are refused with 0).
    int setSlot(int position, int slot);

    int count() const { return spaceCount; }
    // Positions with an explicit entry in the time order; entries past
    // count() are spare slots kept for reuse.
    int orderLength() const { return orderSize; }
    // Exchanges the slots of two positions of the time order (both gain an
    // explicit entry); no amount moves.
    void swapPositions(int a, int b);
    // Appends one spare slot to the time order (takeSlot()).
    void appendSlot() { setSlot(orderSize, takeSlot()); }

    void setCount(int n) { spaceCount = n < 0 ? 0 : n; }
    void setCurrentRange(int first, int last) { currentFirst = first; currentLast = last; }
    // Back to one space (V0 in slot 0), identity order, range 0..0.
    void reset();

    // Start time of the space at time position p (0 when never set).
    long startTime(int position) const;
    void setStartTime(int position, long t);
    // The storage slot a new space takes: the top of the free-slot stack,
    // else the next slot never used.
    int takeSlot();
    void freeSlot(int s);
    int freeSlotCount() const { return static_cast<int>(freeSlots.size()); }
    // The start of a planning cycle: the order and the free-slot stack
    // emptied, V0 alone from now to 2147483647 (the order holds two
    // entries, V0 and its end bound, in slots 0 and 1), one space in use,
    // range 0..0.
    void startCycle(long now);

private:
    std::vector<long> times;       // start time, by storage slot
    int* order;        // order[p] = slot of position p
    int orderSize;     // positions with an explicit entry
    int orderCapacity;
    std::vector<int> freeSlots;

public:
    // The current range: the positions the range-less operations of the
    // resource amounts act on.
    int currentFirst;
    int currentLast;

private:
    int spaceCount;
    int nextSlot;
};

// The process-wide table.
VirtualSpaceTable& virtual_spaces();

#endif
