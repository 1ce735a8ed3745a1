/*
 * Turns a holder's times into a range of planning spaces and applies its resources there. The
 * forms without arguments work out the span and call the ranged ones, which check the active flag,
 * set the table's range and leave the kind's own work to applyToCurrentRange.
 */
#include "scheduler/resource_updating_container.h"

#include "records/machine/virtual_spaces.h"

ResourceUpdatingContainer::~ResourceUpdatingContainer() = default;

// Relies on starts in ascending order. With starts 100, 200, 300, an end of 200 gives 0, 250 gives
// 1 and 1000 gives 2.
int ResourceUpdatingContainer::lastSpaceBefore(long end)
{
    VirtualSpaceTable& vs = virtual_spaces();
    int k = 0;
    while (k < vs.count() && end > vs.startTime(k))
        k++;
    if (k >= vs.count())
        return vs.count() > 0 ? vs.count() - 1 : 0;
    return k == 0 ? 0 : k - 1;
}

void ResourceUpdatingContainer::increaseVirtualResources()
{
    increaseVirtualResources(firstSpace(), lastSpaceBefore(getExpectedEndTime()));
}

void ResourceUpdatingContainer::decreaseVirtualResources()
{
    decreaseVirtualResources(firstSpace(), lastSpaceBefore(getExpectedEndTime()));
}

namespace {

// Sets the current range for the call and puts the caller's back.
class RangeGuard {
public:
    RangeGuard(int first, int last)
        : table(virtual_spaces()), savedFirst(table.currentFirst), savedLast(table.currentLast)
    {
        table.setCurrentRange(first, last);
    }
    // Runs on every way out, including an exception from the tracker.
    ~RangeGuard() { table.setCurrentRange(savedFirst, savedLast); }

private:
    VirtualSpaceTable& table;
    int savedFirst;
    int savedLast;
};

}  // namespace

void ResourceUpdatingContainer::increaseVirtualResources(int first, int last)
{
    if (!active)
        return;
    RangeGuard g(first, last);
    applyToCurrentRange(true);
}

void ResourceUpdatingContainer::decreaseVirtualResources(int first, int last)
{
    if (!active)
        return;
    RangeGuard g(first, last);
    applyToCurrentRange(false);
}
