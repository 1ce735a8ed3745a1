// Machines for the machine-group tests: the lists a group compares, each
// filled in a chosen order.
#ifndef VORAX_TESTS_DAEMONS_NEGOTIATOR_MACHINE_GROUP_OBJECTS_H
#define VORAX_TESTS_DAEMONS_NEGOTIATOR_MACHINE_GROUP_OBJECTS_H

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "cm/cm.h"
#include "cm/cm_machine_group.h"
#include "model/cm_machine.h"
#include "records/machine/kw_adapter.h"
#include "records/machine/kw_mcm.h"
#include "records/machine/kw_resource.h"
#include "records/machine/mcm_manager.h"

// Builds small adapters and fills a machine's resources, modules, features and pools, so that a
// test can give two machines the same content in a different order. Entries go in as the caller
// lists them. Features and pools replace what the machine had, while resources and modules are
// added to it.
inline KwSwitchAdapter* switch_adapter(const char* name, unsigned long long net, int ready)
{
    KwSwitchAdapter* a = new KwSwitchAdapter();
    a->name = name;
    a->networkId = net;
    a->ready = ready;
    return a;
}

inline KwAdapter* plain_adapter(const char* name)
{
    KwAdapter* a = new KwAdapter();
    a->name = name;
    return a;
}

inline void add_resources(cmMachine* m, std::initializer_list<std::pair<const char*, unsigned long long> > rs)
{
    for (const auto& r : rs)
        m->addResource(new KwResource(r.first, r.second));
}

// One multi-chip module per entry, with that many CPUs (numbered on).
inline void add_mcms(cmMachine* m, std::initializer_list<int> cpus)
{
    // The managers must exist before mcmMgr() is used in the loop.
    m->createTopologyManagers();
    int id = 0, cpu = 0;
    // The CPU number runs on across modules: {2, 3} gives module 0 the CPUs 0 and 1, and module 1
    // the CPUs 2 to 4. The set is made for 64 bits, so the entries must not add up to more than
    // 64.
    for (int n : cpus) {
        KwMcm* x = new KwMcm(id++, m);
        BitArray set(64, 0);
        for (int i = 0; i < n; i++)
            set.set(cpu++);
        x->cpus(set);
        x->get_ref(nullptr);
        m->mcmMgr()->mcms().insert_last(x);
    }
}

inline void set_features(cmMachine* m, std::initializer_list<const char*> fs)
{
    m->featureList.clear();
    for (const char* f : fs)
        m->featureList.insert(string(f));
}

inline void set_pools(cmMachine* m, std::initializer_list<int> ps)
{
    m->poolList.clear();
    for (int p : ps)
        m->poolList.insert(p);
}

#endif
