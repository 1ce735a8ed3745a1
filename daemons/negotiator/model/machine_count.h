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

#include <atomic>

#include "records/machine/resource_amount.h"

class MachineCount : public ResourceAmount<int> {
public:
    MachineCount() : ResourceAmount<int>(AMOUNT_USED) {}
    MachineCount(const MachineCount&) = default;
    MachineCount& operator=(const MachineCount& o) {
        roomMayHaveGrown();
        ResourceAmount<int>::operator=(o);
        return *this;
    }
    ResourceAmount<int>& operator=(const ResourceAmount<int>& o) override {
        roomMayHaveGrown();
        return ResourceAmount<int>::operator=(o);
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

    // Counts the changes that may lower a count in some layer: a decrease
    // (an increase by a negative amount), a value set or copied, a planning
    // space made again from another; cmMachine::set_initiators counts its
    // rebuilt starters too. What the scheduler learnt about machines short
    // of room holds while the count stands.
    static inline std::atomic<unsigned long> roomChanges{0};
    static void roomMayHaveGrown() { roomChanges.fetch_add(1, std::memory_order_relaxed); }

    using ResourceAmount<int>::increaseReal;
    using ResourceAmount<int>::decreaseReal;
    using ResourceAmount<int>::setReal;
    using ResourceAmount<int>::increaseVirtual;
    using ResourceAmount<int>::decreaseVirtual;
    void increaseReal(const int& amount, const int& last) override {
        if (amount < 0)
            roomMayHaveGrown();
        ResourceAmount<int>::increaseReal(amount, last);
    }
    void decreaseReal(const int& amount, const int& last) override {
        if (amount > 0)
            roomMayHaveGrown();
        ResourceAmount<int>::decreaseReal(amount, last);
    }
    void setReal(const int& amount, const int& last) override {
        roomMayHaveGrown();
        ResourceAmount<int>::setReal(amount, last);
    }
    void increaseVirtual(const int& amount, const int& first, const int& last) override {
        if (amount < 0)
            roomMayHaveGrown();
        ResourceAmount<int>::increaseVirtual(amount, first, last);
    }
    void decreaseVirtual(const int& amount, const int& first, const int& last) override {
        if (amount > 0)
            roomMayHaveGrown();
        ResourceAmount<int>::decreaseVirtual(amount, first, last);
    }
    void resetVirtual(const int& position) override {
        roomMayHaveGrown();
        ResourceAmount<int>::resetVirtual(position);
    }
};

#endif
