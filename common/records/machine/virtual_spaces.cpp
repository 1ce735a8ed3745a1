#include "records/machine/virtual_spaces.h"

#include <cstring>

VirtualSpaces::VirtualSpaces()
    : order(nullptr), orderSize(0), orderCapacity(0),
      rangeFirst(0), rangeLast(0), spaceCount(1) {}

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

VirtualSpaces& virtual_spaces() {
    static VirtualSpaces table;
    return table;
}
