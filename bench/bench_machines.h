// The machines the negotiator's in-process benchmarks dispatch to: the
// schedd's machine and execution machines made up and idle without a
// report from their daemons; and the sink that takes their orders.
#ifndef VORAX_BENCH_BENCH_MACHINES_H
#define VORAX_BENCH_BENCH_MACHINES_H

#include <vector>

#include "model/cm_machine.h"
#include "kwapi/trans/trans_action.h"
#include "records/machine/kw_runclass.h"
#include "records/machine/machine.h"

namespace bench {

// The schedd's machine "sched.bench", up; the caller lets go the
// reference it holds.
inline cmMachine* schedd_machine()
{
    cmMachine* schedd = dynamic_cast<cmMachine*>(Machine::get_machine("sched.bench"));
    schedd->stateFlags |= cmMachine::SCHEDD_UP;
    schedd->state = 0;
    return schedd;
}

// The execution machine NAME, up and idle, with a run policy of one run
// class of STARTERS starters for each of CLASSES, and its server path
// brought up to date. MORE_FLAGS join the machine's state flags;
// MAX_STARTERS, when positive, is the machine's own starter limit. The
// caller lets go the reference it holds.
inline cmMachine* idle_machine(const char* name, const std::vector<string>& classes, int starters, int moreFlags = 0,
                               int maxStarters = 0)
{
    cmMachine* m = dynamic_cast<cmMachine*>(Machine::get_machine(name));
    KwRunpolicy* p = new KwRunpolicy();
    p->get_ref(nullptr);
    for (const string& cls : classes) {
        KwRunclass* c = new KwRunclass();
        c->name = cls;
        c->maxStarters = starters;
        p->append_runclass(c);
    }
    m->setCurrentRunpolicy(p);
    m->set_initiators();
    if (maxStarters > 0)
        m->max_starters = maxStarters;
    m->stateFlags = (m->stateFlags | cmMachine::STARTD_UP | moreFlags) & ~cmMachine::SERVERPATH_HOLD;
    m->startd_state = "Idle";
    if (m->update_serverpath())
        m->do_update_serverpath();
    return m;
}

// The orders the counting sink took.
inline long& orders_taken()
{
    static long n = 0;
    return n;
}

// A sink for cmMachine::orderSink: counts the order and lets it go.
inline int count_order(cmMachine&, OutboundTransAction* t)
{
    orders_taken()++;
    t->get_ref(nullptr);
    t->rel_ref(nullptr);
    return 1;
}

}  // namespace bench

#endif
