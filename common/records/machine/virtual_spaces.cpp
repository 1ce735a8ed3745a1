#include "records/machine/virtual_spaces.h"

#include <cstring>

VirtualSpaces::VirtualSpaces()
    : order(nullptr), orderSize(0), orderCapacity(0),
      rangeFirst(0), rangeLast(0), spaceCount(1), nextSlot(1) {}

VirtualSpaces::~VirtualSpaces() { delete[] order; }

int VirtualSpaces::slot(int position) const {
    if (position >= 0 && position < orderSize) return order[position];
    return position;
}

int VirtualSpaces::setSlot(int position, int s) {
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

void VirtualSpaces::reset() {
    orderSize = 0;
    rangeFirst = 0;
    rangeLast = 0;
    spaceCount = 1;
}

long VirtualSpaces::startTime(int position) const {
    int s = slot(position);
    return s >= 0 && s < static_cast<int>(starts.size()) ? starts[s] : 0;
}

void VirtualSpaces::setStartTime(int position, long t) {
    int s = slot(position);
    if (s < 0) return;
    if (s >= static_cast<int>(starts.size())) starts.resize(s + 1, 0);
    starts[s] = t;
}

int VirtualSpaces::takeSlot() {
    if (!freeSlots.empty()) {
        int s = freeSlots.back();
        freeSlots.pop_back();
        return s;
    }
    return nextSlot++;
}

void VirtualSpaces::freeSlot(int s) {
    if (s >= 0) freeSlots.push_back(s);
}

void VirtualSpaces::startCycle(long now) {
    orderSize = 0;
    freeSlots.clear();
    nextSlot = 0;
    spaceCount = 1;
    rangeFirst = 0;
    rangeLast = 0;
    for (int p = 0; p < 2; ++p) setSlot(p, takeSlot());
    setStartTime(0, now);
    setStartTime(1, 2147483647L);
    spaceCount = 1;
}

VirtualSpaces& virtual_spaces() {
    static VirtualSpaces table;
    return table;
}
