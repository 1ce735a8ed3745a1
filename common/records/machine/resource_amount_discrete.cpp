#include "records/machine/resource_amount_discrete.h"

ResourceAmountDiscrete::ResourceAmountDiscrete() : table(&virtual_spaces()), perSlot(2, 3) {}

ResourceAmountDiscrete::ResourceAmountDiscrete(const ResourceAmountDiscrete& o)
    : table(o.table), realSet(o.realSet), perSlot(o.perSlot), reqSet(o.reqSet)
{
}

ResourceAmountDiscrete& ResourceAmountDiscrete::operator=(const ResourceAmountDiscrete& o)
{
    if (this != &o) {
        table = o.table;
        realSet = o.realSet;
        perSlot = o.perSlot;
        reqSet = o.reqSet;
    }
    return *this;
}

void ResourceAmountDiscrete::add(BitArray& a, const BitArray& b)
{
    if (a.size() < b.size())
        a.resize(b.size(), 0);
    a |= b;
}

void ResourceAmountDiscrete::remove(BitArray& a, const BitArray& b)
{
    for (int i = b.firstSet(0); i >= 0; i = b.firstSet(i + 1))
        a.reset(i);
}

BitArray& ResourceAmountDiscrete::slotSet(int position)
{
    return perSlot[table->slot(position)];
}

BitArray ResourceAmountDiscrete::virtualAt(int position) const
{
    const int s = table->slot(position);
    if (s < 0 || s >= perSlot.size())
        return BitArray(0, 0);
    return perSlot[s];
}

BitArray ResourceAmountDiscrete::usedInRange(int size) const
{
    BitArray used(size > 0 ? size : 0, 0);
    for (int p = table->currentFirst; p <= table->currentLast; ++p)
        add(used, virtualAt(p));
    return used;
}

void ResourceAmountDiscrete::clear()
{
    realSet.setAll(0);
    for (int s = 0; s < table->count(); ++s)
        perSlot[s].setAll(0);
}

void ResourceAmountDiscrete::grow(int n)
{
    if (realSet.size() >= n)
        return;
    realSet.resize(n, 0);
    for (int s = 0; s < table->count(); ++s)
        if (perSlot[s].size() < n)
            perSlot[s].resize(n, 0);
    if (reqSet.size() < n)
        reqSet.resize(n, 0);
}

void ResourceAmountDiscrete::decreaseReal(const BitArray& cpus)
{
    grow(cpus.size());
    add(realSet, cpus);
    for (int p = 0; p <= table->currentLast; ++p)
        add(slotSet(p), cpus);
}

void ResourceAmountDiscrete::increaseReal(const BitArray& cpus)
{
    grow(cpus.size());
    remove(realSet, cpus);
    for (int p = 0; p <= table->currentLast; ++p)
        remove(slotSet(p), cpus);
}

void ResourceAmountDiscrete::resetVirtual(int position)
{
    BitArray from = position != 0 ? virtualAt(position - 1) : realSet;
    slotSet(position) = from;
}

void ResourceAmountDiscrete::resetRequirement() { reqSet.setAll(0); }

void ResourceAmountDiscrete::increaseRequirement(const BitArray& cpus) { add(reqSet, cpus); }

void ResourceAmountDiscrete::decreaseRequirement(const BitArray& cpus)
{
    if (reqSet.size() < cpus.size())
        reqSet.resize(cpus.size(), 0);
    remove(reqSet, cpus);
}

void ResourceAmountDiscrete::decreaseRealResourcesByRequirements()
{
    add(realSet, reqSet);
    for (int p = 0; p <= table->currentLast; ++p)
        add(slotSet(p), reqSet);
}

void ResourceAmountDiscrete::increaseRealResourcesByRequirements()
{
    remove(realSet, reqSet);
    for (int p = 0; p <= table->currentLast; ++p)
        remove(slotSet(p), reqSet);
}

void ResourceAmountDiscrete::decreaseVirtualResourcesByRequirements()
{
    for (int p = table->currentFirst; p <= table->currentLast; ++p)
        add(slotSet(p), reqSet);
}

void ResourceAmountDiscrete::increaseVirtualResourcesByRequirements()
{
    for (int p = table->currentFirst; p <= table->currentLast; ++p)
        remove(slotSet(p), reqSet);
}
