// The most tasks each machine can take for a step, by machine number (the
// map's max_machine_tasks): positive, 0, or one of the map's reason codes.
//
// Machine numbers are small and dense (the daemon hands them out from 0),
// so the figures stand in a vector indexed by number rather than in a
// tree: a step's map enters every machine of the server path, and every
// step of a cycle builds one. It reads as the std::map<int, int> it
// replaces: operator[] enters an absent number as 0, find() tells an
// entered figure from none.
#ifndef VORAX_DAEMONS_NEGOTIATOR_MODEL_MACHINE_TASKS_H
#define VORAX_DAEMONS_NEGOTIATOR_MODEL_MACHINE_TASKS_H

#include <cstddef>
#include <memory>
#include <vector>

class MachineTasks {
public:
    // The figure of machine number mn (>= 0), entered as 0 when absent.
    int& operator[](int mn)
    {
        std::vector<Slot>& v = own();
        if (static_cast<size_t>(mn) >= v.size())
            v.resize(static_cast<size_t>(mn) + 1);
        Slot& e = v[static_cast<size_t>(mn)];
        if (!e.entered) {
            e.entered = true;
            e.value = 0;
        }
        return e.value;
    }
    // The figure entered for mn, or null when none is.
    const int* find(int mn) const
    {
        if (!slots || mn < 0 || static_cast<size_t>(mn) >= slots->size() || !(*slots)[static_cast<size_t>(mn)].entered)
            return nullptr;
        return &(*slots)[static_cast<size_t>(mn)].value;
    }
    void clear() { slots.reset(); }
    // Whether no room was made yet (the step never had a map).
    bool empty() const { return !slots || slots->empty(); }
    // Room for machine numbers below n, none entered by it.
    void reserve(int n)
    {
        if (n > 0 && (!slots || static_cast<size_t>(n) > slots->size()))
            own().resize(static_cast<size_t>(n));
    }

private:
    struct Slot {
        int value = 0;
        bool entered = false;
    };
    // A copy shares the figures until one side changes them (the steps of
    // one shape that take the map their shape kept share one vector); the
    // changing side takes its own copy first.
    std::vector<Slot>& own()
    {
        if (!slots)
            slots = std::make_shared<std::vector<Slot>>();
        else if (slots.use_count() > 1)
            slots = std::make_shared<std::vector<Slot>>(*slots);
        return *slots;
    }
    std::shared_ptr<std::vector<Slot>> slots;
};

#endif
