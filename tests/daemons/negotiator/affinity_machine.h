// A negotiator machine with CPUs, processor cores and multi-chip modules for
// the affinity tests, and a cluster of its own that schedules by
// ConsumableCpus or not, with one planning space (V0, the current range),
// for the length of a test.
#ifndef VORAX_TESTS_DAEMONS_NEGOTIATOR_AFFINITY_MACHINE_H
#define VORAX_TESTS_DAEMONS_NEGOTIATOR_AFFINITY_MACHINE_H

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "foundation/objects/kw_config.h"
#include "model/cm_cpu_manager.h"
#include "model/cm_machine.h"
#include "model/cm_mcm.h"
#include "model/cm_mcm_manager.h"
#include "model/cm_pcore.h"
#include "model/cm_pcore_manager.h"
#include "model/cm_step.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_resource.h"
#include "records/machine/node_machine_usage.h"
#include "records/machine/virtual_spaces.h"
#include "server_path_fixture.h"

struct AffinityCluster {
    explicit AffinityCluster(bool consumable) : saved(KwConfig::this_cluster)
    {
        daemon_object();
        VirtualSpaceTable& vs = virtual_spaces();
        vs.reset();
        vs.setCount(1);
        vs.setCurrentRange(0, 0);
        if (consumable)
            cluster.scheduleByResources.insert(string("ConsumableCpus"));
        KwConfig::this_cluster = &cluster;
    }
    ~AffinityCluster()
    {
        KwConfig::this_cluster = saved;
        virtual_spaces().reset();
    }
    AffinityCluster(const AffinityCluster&) = delete;
    AffinityCluster& operator=(const AffinityCluster&) = delete;

    KwCluster cluster;
    KwCluster* saved;
};

inline BitArray cpu_set(std::initializer_list<int> cpus, int size = 0)
{
    BitArray b(size, 0);
    for (int c : cpus) {
        if (c >= b.size())
            b.resize(c + 1, 0);
        b.set(c);
    }
    return b;
}

inline BitArray cpu_range(int first, int last, int size = 0)
{
    BitArray b(size > last ? size : last + 1, 0);
    for (int c = first; c <= last; c++)
        b.set(c);
    return b;
}

inline std::string cpu_text(const BitArray& b)
{
    string s;
    b.toString(s);
    return s.chars();
}

// The machine (referenced for the caller) with cpus CPUs, all available,
// a ConsumableCpus resource when consumable, the SMT state, one MCM per
// entry of mcms (its id and its CPUs) and one core per entry of cores.
struct McmSpec {
    int id;
    BitArray cpus;
};
inline cmMachine* affinity_machine(const char* name, int cpus, bool consumable, int smt,
                                   const std::vector<McmSpec>& mcms = {},
                                   const std::vector<BitArray>& cores = {})
{
    cmMachine* m = new cmMachine(name);
    m->get_ref("test");
    m->smt_state = smt;
    if (consumable)
        m->addResource(new KwResource("ConsumableCpus", static_cast<unsigned long long>(cpus)));
    m->createTopologyManagers();
    m->cpuMgr()->availCpusBArray(cpu_range(0, cpus - 1));
    for (const McmSpec& s : mcms) {
        KwMcm* x = KwMcm::allocate();
        x->mcmId(s.id);
        x->cpus(s.cpus);
        x->get_ref(nullptr);
        m->mcmMgr()->mcms().insert_last(x);
    }
    m->mcmMgr()->machine(m);
    for (const BitArray& c : cores) {
        KwPCore* x = KwPCore::allocate();
        x->cpus(c);
        x->get_ref(nullptr);
        m->pcoreMgr()->cores().insert_last(x);
    }
    m->pcoreMgr()->machine(m);
    return m;
}

// The CPU sets of the usages as texts, and the usages released.
inline std::vector<std::string> take_texts(std::vector<CpuUsage*>& U)
{
    std::vector<std::string> out;
    for (CpuUsage* u : U) {
        out.push_back(cpu_text(u->cpuBArray()));
        u->rel_ref("test");
    }
    U.clear();
    return out;
}

// A case's text as a test name: every character that is no letter or
// digit becomes '_'.
struct CaseName {
    template <class P>
    std::string operator()(const ::testing::TestParamInfo<P>& i) const
    {
        std::string s = i.param.what;
        for (char& ch : s)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return s;
    }
};

// The i-th entry of a manager's list (from 0) as the negotiator's kind.
template <class T, class L>
T* nth_unit(L& list, int i)
{
    typename L::cursor_t c = nullptr;
    auto* k = list.next(c);
    while (i-- > 0 && k != nullptr)
        k = list.next(c);
    return dynamic_cast<T*>(k);
}

#endif
