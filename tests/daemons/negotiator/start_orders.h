// The orders an in-process negotiator sends to job queue daemons, taken by
// the machines' order sink instead of a network: their command codes, in
// order. A start may move the offset clock on by a set number of seconds,
// and may run a test's action once.
#ifndef VORAX_TESTS_DAEMONS_NEGOTIATOR_CM_START_ORDERS_H
#define VORAX_TESTS_DAEMONS_NEGOTIATOR_CM_START_ORDERS_H

#include <functional>
#include <vector>

#include "model/cm_machine.h"
#include "kwapi/trans/trans_action.h"
#include "offset_clock.h"

namespace start_orders {

inline std::vector<int>& codes()
{
    static std::vector<int> v;
    return v;
}

// Seconds each start order moves the offset clock on.
inline long& advanceOnStart()
{
    static long s = 0;
    return s;
}

// Run at each start order (then cleared), as a step that arrives while
// the cycle runs.
inline std::function<void()>& onStart()
{
    static std::function<void()> f;
    return f;
}

inline int take(cmMachine&, OutboundTransAction* t)
{
    codes().push_back(t->getCommandCode());
    if (t->getCommandCode() == 3) {
        OffsetClock::offset += advanceOnStart();
        if (std::function<void()> f = onStart()) {
            onStart() = nullptr;
            f();
        }
    }
    t->get_ref(nullptr);
    t->rel_ref(nullptr);
    return 1;
}

// JobStart (3) orders seen.
inline int starts()
{
    int n = 0;
    for (int c : codes())
        n += c == 3;
    return n;
}

inline void reset()
{
    codes().clear();
    advanceOnStart() = 0;
    onStart() = nullptr;
}

}  // namespace start_orders

#endif
