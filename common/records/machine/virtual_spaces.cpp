/*
 * Maps time positions to storage slots for the planning spaces. The order array holds the explicit
 * entries, and past its end slot() answers with the position itself. Start times are kept by slot,
 * so swapping two positions carries their times along. New slots come from takeSlot(), which
 * reuses the one freed last before it takes a new number. The table has no lock of its own.
 */
#include "records/machine/virtual_spaces.h"

#include <cstring>

VirtualSpaceTable::VirtualSpaceTable()
    : order(nullptr), orderSize(0), orderCapacity(0),
      currentFirst(0), currentLast(0), spaceCount(1), nextSlot(1) {}

VirtualSpaceTable::~VirtualSpaceTable() { delete[] order; }

int VirtualSpaceTable::slot(int position) const {
    if (position >= 0 && position < orderSize) return order[position];
    return position;
}

int VirtualSpaceTable::setSlot(int position, int s) {
    if (position < 0 || s < 0) return 0;
    if (position >= orderCapacity) {
        int cap = position + 8;
        int* grown = new int[cap];
        if (orderSize > 0) std::memcpy(grown, order, sizeof(int) * orderSize);
        delete[] order;
        order = grown;
        orderCapacity = cap;
    }
    // Positions between the old end and this one keep the identity order.
    for (int p = orderSize; p < position; ++p) order[p] = p;
    if (position >= orderSize) orderSize = position + 1;
    order[position] = s;
    return 1;
}

void VirtualSpaceTable::swapPositions(int a, int b) {
    if (a < 0 || b < 0 || a == b) return;
    // Both slots are read before either write. Swapping 1 and 3 in an identity order gives 0, 3,
    // 2, 1.
    int sa = slot(a), sb = slot(b);
    setSlot(a, sb);
    setSlot(b, sa);
}

void VirtualSpaceTable::reset() {
    orderSize = 0;
    currentFirst = 0;
    currentLast = 0;
    spaceCount = 1;
}

long VirtualSpaceTable::startTime(int position) const {
    int s = slot(position);
    return s >= 0 && s < static_cast<int>(times.size()) ? times[s] : 0;
}

void VirtualSpaceTable::setStartTime(int position, long t) {
    int s = slot(position);
    if (s < 0) return;
    if (s >= static_cast<int>(times.size())) times.resize(s + 1, 0);
    times[s] = t;
}

int VirtualSpaceTable::takeSlot() {
    if (!freeSlots.empty()) {
        int s = freeSlots.back();
        freeSlots.pop_back();
        return s;
    }
    return nextSlot++;
}

void VirtualSpaceTable::freeSlot(int s) {
    if (s >= 0) freeSlots.push_back(s);
}

void VirtualSpaceTable::startCycle(long now) {
    orderSize = 0;
    freeSlots.clear();
    nextSlot = 0;
    spaceCount = 1;
    currentFirst = 0;
    currentLast = 0;
    // With the free stack empty and nextSlot at 0, the two calls hand out slots 0 and 1 in turn,
    // so the stack must be cleared first.
    for (int p = 0; p < 2; ++p) setSlot(p, takeSlot());
    setStartTime(0, now);
    setStartTime(1, 2147483647L);
    spaceCount = 1;
}

VirtualSpaceTable& virtual_spaces() {
    static VirtualSpaceTable table;
    return table;
}
