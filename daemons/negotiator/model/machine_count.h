// One countable figure of a negotiator machine (steps running, tasks and
// data-staging tasks in use, exclusive use, a run class's initiators in
// use, ...) in the three layers of the backfill scheduler: its real value,
// one value per planning space and the requirement of the step under test.
// Its connotation is "usage".
//
// Read as an int it gives the real value; the arithmetic operators change
// the real value and every planning space with it, as a step that starts or
// ends now changes the future as well. The by-requirements operations of
// ResourceAmount move the requirement into or out of the layers.
#ifndef VORAX_DAEMONS_NEGOTIATOR_MODEL_MACHINE_COUNT_H
#define VORAX_DAEMONS_NEGOTIATOR_MODEL_MACHINE_COUNT_H

#include "records/machine/resource_amount.h"

class MachineCount : public ResourceAmount<int> {
public:
    MachineCount() : ResourceAmount<int>(AMOUNT_USED) {}
    MachineCount(const MachineCount&) = default;
    MachineCount& operator=(const MachineCount& o) {
        ResourceAmount<int>::operator=(o);
        return *this;
    }
    MachineCount& operator=(int v) {
        setReal(v);
        return *this;
    }

    operator int() const { return getReal(); }
    MachineCount& operator+=(int n) {
        increaseReal(n);
        return *this;
    }
    MachineCount& operator-=(int n) {
        decreaseReal(n);
        return *this;
    }
    MachineCount& operator++() { return *this += 1; }
    MachineCount& operator--() { return *this -= 1; }
    void operator++(int) { *this += 1; }
    void operator--(int) { *this -= 1; }
};

#endif
