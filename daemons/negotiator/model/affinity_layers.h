// The operations of the scheduler's layers that every processor core and
// MCM of the negotiator, and their managers, share: a new planning space
// copied from the one before it (V0 from the real layer), the requirement
// layer reset, and the requirement moved into the real layer and V0 ..
// currentLast (RealResourcesByRequirements) or into or out of the current
// range (VirtualResourcesByRequirements), following each amount's
// connotation. AmountLayers serves a unit through the amounts it lists
// (amounts()); UnitLayers serves a manager by calling the same operation
// on each of its units, in list order (eachUnit, over the list the
// manager gives as unitList(), each entry of the negotiator's kind).
#ifndef VORAX_DAEMONS_NEGOTIATOR_MODEL_AFFINITY_LAYERS_H
#define VORAX_DAEMONS_NEGOTIATOR_MODEL_AFFINITY_LAYERS_H

#include <type_traits>

#include "records/machine/resource_amount.h"

template <class Derived>
class AmountLayers {
public:
    void initializeVirtualResources(int i)
    {
        for (ResourceAmount<int>* a : self().amounts())
            a->resetVirtual(i);
    }
    void initializeRequirementsOnResources() { each(&ResourceAmount<int>::resetRequirement); }
    void decreaseRealResourcesByRequirements() { each(&ResourceAmount<int>::decreaseRealResourcesByRequirements); }
    void increaseRealResourcesByRequirements() { each(&ResourceAmount<int>::increaseRealResourcesByRequirements); }
    void decreaseVirtualResourcesByRequirements() { each(&ResourceAmount<int>::decreaseVirtualResourcesByRequirements); }
    void increaseVirtualResourcesByRequirements() { each(&ResourceAmount<int>::increaseVirtualResourcesByRequirements); }

private:
    Derived& self() { return static_cast<Derived&>(*this); }
    void each(void (ResourceAmount<int>::*op)())
    {
        for (ResourceAmount<int>* a : self().amounts())
            (a->*op)();
    }
};

template <class Derived, class Unit>
class UnitLayers {
public:
    void initializeVirtualResources(int i)
    {
        eachUnit([i](Unit& u) { u.initializeVirtualResources(i); });
    }
    void initializeRequirementsOnResources() { each(&Unit::initializeRequirementsOnResources); }
    void decreaseRealResourcesByRequirements() { each(&Unit::decreaseRealResourcesByRequirements); }
    void increaseRealResourcesByRequirements() { each(&Unit::increaseRealResourcesByRequirements); }
    void decreaseVirtualResourcesByRequirements() { each(&Unit::decreaseVirtualResourcesByRequirements); }
    void increaseVirtualResourcesByRequirements() { each(&Unit::increaseVirtualResourcesByRequirements); }

    template <class F>
    void eachUnit(F f) const
    {
        auto& list = const_cast<Derived&>(self()).unitList();
        typename std::remove_reference<decltype(list)>::type::cursor_t c = nullptr;
        while (auto* k = list.next(c))
            if (Unit* u = dynamic_cast<Unit*>(k))
                f(*u);
    }

private:
    const Derived& self() const { return static_cast<const Derived&>(*this); }
    void each(void (Unit::*op)())
    {
        eachUnit([op](Unit& u) { (u.*op)(); });
    }
};

#endif
