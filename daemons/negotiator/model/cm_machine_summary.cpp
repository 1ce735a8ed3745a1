// cmMachine: what machine groups read of a machine: the six summaries,
// the START text, the core sibling count, the enforcement settings, the
// run policy's mode and limits, and the group link itself.
#include "model/cm_machine.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

#include "cm/cm_machine_group.h"
#include "foundation/containers/kw_string.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/config/config_store.h"
#include "records/machine/kw_adapter.h"
#include "records/machine/kw_mcm.h"
#include "records/machine/kw_pcore.h"
#include "records/machine/kw_resource.h"
#include "records/machine/kw_runclass.h"
#include "records/machine/mcm_manager.h"
#include "records/machine/pcore_manager.h"
#include "scheduler/scheduler.h"

// Serves both as the key order of the run class and resource maps and as the sort order of the
// name lists, so names that strcmpx calls equal share one map entry.
bool SummaryTextLess::operator()(const std::string& a, const std::string& b) const
{
    return strcmpx(a.c_str(), b.c_str()) < 0;
}

bool AdapterSummary_t::operator==(const AdapterSummary_t& o) const
{
    // Both members compare by position, which works because getAdapterSummary sorts the names and
    // the map keeps its networks in key order.
    return nonSwitchAdapters == o.nonSwitchAdapters && switchFabrics == o.switchFabrics;
}

// The -1 marks a module whose CPUs have not been counted yet; getMcmMgrSummary overwrites it
// before the entry is stored.
KwMcmSummary::KwMcmSummary() : numCpus(-1)
{
    dprintfx(D_FULLDEBUG, 0, "new KwMcmSummary %p\n", static_cast<void*>(this));
}

// Declaring this copy constructor leaves the type without a move constructor, so a growing or
// sorting vector copies entries and logs each copy here.
KwMcmSummary::KwMcmSummary(const KwMcmSummary& o) : numCpus(o.numCpus), netPorts(o.netPorts)
{
    dprintfx(D_FULLDEBUG, 0, "new KwMcmSummary %p from %p\n", static_cast<void*>(this),
             static_cast<const void*>(&o));
}

KwMcmSummary::~KwMcmSummary()
{
    dprintfx(D_FULLDEBUG, 0, "delete KwMcmSummary %p\n", static_cast<void*>(this));
}

// Gives getMcmMgrSummary a total order that agrees with operator==. The CPU count decides first: 4
// CPUs sort before 8 whatever the ports. With equal CPUs, {5:1} sorts before {5:1, 7:2}, and {5:1,
// 7:2} before {5:2}, since the first differing entry decides.
bool KwMcmSummary::operator<(const KwMcmSummary& o) const
{
    if (numCpus != o.numCpus)
        return numCpus < o.numCpus;
    // (network id, count) entries in key order; a prefix is the smaller.
    return std::lexicographical_compare(netPorts.begin(), netPorts.end(), o.netPorts.begin(), o.netPorts.end());
}

namespace {

// Counts one switch adapter under its network: first the ready ones.
void count_fabric(std::map<unsigned long long, std::pair<int, int> >& fabrics, KwSwitchAdapter* a)
{
    // A network seen for the first time starts at (0, 0), because the map value-initialises a new
    // pair. Two ready adapters and one not ready on network 7 end as 7:(2, 1).
    std::pair<int, int>& c = fabrics[a->networkId];
    if (a->ready)
        c.first++;
    else
        c.second++;
}

// The switch adapters an adapter manager holds, counted like free-standing
// ones.
class AdapterMgrSum : public AdapterFunctor {
public:
    // Keeps references only, so the map and the manager must outlive the traversal;
    // getAdapterSummary builds the functor on its stack just for that call.
    AdapterMgrSum(std::map<unsigned long long, std::pair<int, int> >& f, KwAdapterManager& m) : fabrics(f), mgr(m) {}
    int operator()(KwSwitchAdapter* a) override
    {
        dprintfx(D_FULLDEBUG, 0, "\taggFabric %s->%s, netId = %llu, isReady = %c\n", mgr.adapterName().chars(),
                 a->adapterName().chars(), a->networkId, a->ready ? 'T' : 'F');
        count_fabric(fabrics, a);
        return 1;
    }

private:
    std::map<unsigned long long, std::pair<int, int> >& fabrics;
    KwAdapterManager& mgr;
};

enum { KIND_SWITCH = KWT_SWITCH_ADAPTER, KIND_ADAPTER_MANAGER = KWT_ADAPTER_MANAGER, KIND_STRIPED = KWT_STRIPED_ADAPTER };

// A list entry that breaks what the machine record promises is logged and
// left out of the summary; the daemon goes on.
void broken_entry(const char* what, const char* machine)
{
    dprintfx(D_ALWAYS, 0, "cm/cmMachine: %s does not hold on machine %s; the entry is left out of its summary.\n",
             what, machine);
}

// The case-blind SCHEDULE_BY_RESOURCES entry under RESOURCES_ENFORCED.
int enforced(const char* resource)
{
    ConfigStore& cs = ConfigStore::instance();
    // The switch comes first: with RESOURCES_ENFORCED off, a resource is not enforced even if the
    // list names it.
    if (!cs.get_bool("RESOURCES_ENFORCED", 0))
        return 0;
    // A null name asks about the switch alone, which is how enforceResources uses it.
    if (resource == nullptr)
        return 1;
    for (const std::string& r : cs.get_list("SCHEDULE_BY_RESOURCES"))
        if (strcasecmp(r.c_str(), resource) == 0)
            return 1;
    return 0;
}

}  // namespace

// Built on the first call and kept until cleanAllSummary drops it, as are the other five
// summaries. The reference points into the cached object, so it must not be used after a clean,
// and changes to the policy show only after one.
const RunclassSummary_t& cmMachine::getRunclassSummary()
{
    if (p_runclassSummary)
        return *p_runclassSummary;
    // The object is set before the policy is looked at, so a machine without a policy caches an
    // empty map instead of asking again on each call.
    p_runclassSummary.reset(new RunclassSummary_t());
    dprintfx(D_FULLDEBUG, 0, "Summary Runclass on machine %s.\n", name.chars());
    if (KwRunpolicy* p = currentRunpolicy)
        for (int i = 0; i < p->runclasses.size(); i++) {
            // If two classes carry the same name, the later one replaces the flags and limit of
            // the earlier.
            KwRunclass* rc = p->runclasses[i];
            if (rc == nullptr) {
                broken_entry("rc != __null", name.chars());
                continue;
            }
            (*p_runclassSummary)[rc->name.chars()] = std::make_pair(rc->flags, rc->maxStarters);
            dprintfx(D_FULLDEBUG, 0, "\trunpolicy, <%s, %d, %d>\n", rc->name.chars(), rc->flags, rc->maxStarters);
        }
    return *p_runclassSummary;
}

const ResourceListSummary_t& cmMachine::getResourceListSummary()
{
    if (p_rlSummary)
        return *p_rlSummary;
    p_rlSummary.reset(new ResourceListSummary_t());
    dprintfx(D_FULLDEBUG, 0, "Summary ResourceList on machine %s.\n", name.chars());
    UiList<KwResource>::cursor_t c = nullptr;
    // The cursor carries the position from getFirstResource to getNextResource, so both must be
    // given the same one.
    for (KwResource* r = getFirstResource(c); r != nullptr; r = getNextResource(c)) {
        if (strcmpx(r->name.chars(), "RDMA") == 0)
            continue;
        (*p_rlSummary)[r->name.chars()] = r->total;
        dprintfx(D_FULLDEBUG, 0, "\t%s(%llu)\n", r->name.chars(), r->total);
    }
    return *p_rlSummary;
}

// Sorts each adapter into one of three cases: an aggregate is opened and its members counted, a
// striped or non-switch adapter is listed by name, and a plain switch adapter is counted under its
// network.
const AdapterSummary_t& cmMachine::getAdapterSummary()
{
    if (p_adpSummary)
        return *p_adpSummary;
    p_adpSummary.reset(new AdapterSummary_t());
    dprintfx(D_FULLDEBUG, 0, "Summary Adapter on machine %s.\n", name.chars());
    AdapterSummary_t& sum = *p_adpSummary;
    UiList<KwAdapter>::cursor_t ac = nullptr;
    while (KwAdapter* a = adapterList.next(ac)) {
        // An aggregate adapter does not answer to the switch kind in this
        // object model (KwAdapterManager is no KwSwitchAdapter): asked
        // after the switch test, it would be listed by name and its members
        // never counted. It is asked first, so that its members count as
        // switch adapters.
        if (a->isType(KIND_ADAPTER_MANAGER)) {
            // The kind and the C++ class are separate facts about the record, so the cast is
            // checked even after isType has agreed.
            KwAdapterManager* mgr = dynamic_cast<KwAdapterManager*>(a);
            if (mgr == nullptr) {
                broken_entry("adpMgr != __null", name.chars());
                continue;
            }
            AdapterMgrSum f(sum.switchFabrics, *mgr);
            mgr->traverse(f);
            continue;
        }
        // A striped adapter is listed by name even if it also answers to the switch kind, so it
        // adds nothing to the network counts.
        if (!a->isType(KIND_SWITCH) || a->isType(KIND_STRIPED)) {
            dprintfx(D_FULLDEBUG, 0, "\tnonSwitchAdp/striped %s\n", a->adapterName().chars());
            sum.nonSwitchAdapters.push_back(a->adapterName().chars());
            continue;
        }
        KwSwitchAdapter* sw = dynamic_cast<KwSwitchAdapter*>(a);
        if (sw == nullptr) {
            broken_entry("swa != __null", name.chars());
            continue;
        }
        dprintfx(D_FULLDEBUG, 0, "\tgeneralSwitchFabric %s, netId = %llu, isReady = %c\n", sw->adapterName().chars(),
                 sw->networkId, sw->ready ? 'T' : 'F');
        count_fabric(sum.switchFabrics, sw);
    }
    // The list was filled in adapter order; without the sort, two machines with the same adapters
    // in another order would compare unequal.
    std::sort(sum.nonSwitchAdapters.begin(), sum.nonSwitchAdapters.end(), SummaryTextLess());
    return sum;
}

// Gives one entry per module and keeps equal ones, so a machine with two identical modules differs
// from a machine with one. Module ids are not recorded, only CPU counts and ports.
const McmMgrSummary_t& cmMachine::getMcmMgrSummary()
{
    if (p_mcmMgrSummary)
        return *p_mcmMgrSummary;
    p_mcmMgrSummary.reset(new McmMgrSummary_t());
    dprintfx(D_FULLDEBUG, 0, "Summary McmMgr on machine %s.\n", name.chars());
    if (McmManager* mm = mcmMgr()) {
        UiList<KwMcm>::cursor_t c = nullptr;
        while (KwMcm* mcm = mm->mcms().next(c)) {
            // Starts afresh for each module, so no ports carry over from the one before.
            KwMcmSummary work;
            work.numCpus = mcm->cpus().ones();
            for (KwSwitchAdapter* swa : mcm->adapters()) {
                if (swa == nullptr) {
                    broken_entry("swa!=__null", name.chars());
                    continue;
                }
                // A new network starts from 0, so the first adapter makes it 1; two adapters on
                // network 3 leave 3:2. Readiness plays no part here, unlike in the adapter
                // summary.
                const int ports = ++work.netPorts[swa->networkId];
                dprintfx(D_FULLDEBUG, 0, "\tKwMcmSummary m1 <numCpus, netId, numPorts> = <%d, %llu, %d>, adpName = %s\n",
                         work.numCpus, swa->networkId, ports, swa->adapterName().chars());
            }
            p_mcmMgrSummary->push_back(work);
        }
    }
    // Puts the modules in the order of KwMcmSummary::operator<, so that vectors can be compared
    // position by position.
    std::sort(p_mcmMgrSummary->begin(), p_mcmMgrSummary->end());
    return *p_mcmMgrSummary;
}

// Repeated pool numbers are kept, so {2, 1, 2} becomes {1, 2, 2} and differs from {1, 2}.
const PoolListSummary_t& cmMachine::getPoolListSummary()
{
    if (p_plSummary)
        return *p_plSummary;
    p_plSummary.reset(new PoolListSummary_t());
    dprintfx(D_FULLDEBUG, 0, "Summary PoolList on machine %s.\n", name.chars());
    for (int i = 0; i < poolList.size(); i++)
        p_plSummary->push_back(poolList[i]);
    std::sort(p_plSummary->begin(), p_plSummary->end());
    return *p_plSummary;
}

// As with pools, a feature listed twice stays twice; only the order is evened out.
const FeatureListSummary_t& cmMachine::getFeatureListSummary()
{
    if (p_flSummary)
        return *p_flSummary;
    p_flSummary.reset(new FeatureListSummary_t());
    dprintfx(D_FULLDEBUG, 0, "Summary FeatureList on machine %s.\n", name.chars());
    for (int i = 0; i < featureList.size(); i++)
        p_flSummary->push_back(featureList[i].chars());
    std::sort(p_flSummary->begin(), p_flSummary->end(), SummaryTextLess());
    return *p_flSummary;
}

// Fills the caches ahead of use. Summaries already present are returned as they are, so a refresh
// needs cleanAllSummary first; the sibling count is worked out anew either way.
void cmMachine::doAllSummary()
{
    getResourceListSummary();
    getAdapterSummary();
    getMcmMgrSummary();
    getFeatureListSummary();
    getPoolListSummary();
    getRunclassSummary();
    getPCoreMgrSiblingCnt();
    getSTARTExpr();
}

// Each text is used as a printf format and must take exactly a pointer and then a string, in that
// order.
void discard_summaries(std::unique_ptr<ResourceListSummary_t>& rl, std::unique_ptr<AdapterSummary_t>& adp,
                       std::unique_ptr<McmMgrSummary_t>& mcm, std::unique_ptr<FeatureListSummary_t>& fl,
                       std::unique_ptr<PoolListSummary_t>& pl, std::unique_ptr<RunclassSummary_t>& rc,
                       const SummaryCleanTexts& texts, const char* name)
{
    auto clean = [name](auto& field, const char* line) {
        // An absent summary is passed over without a log line, so discarding twice does no harm.
        if (!field)
            return;
        // Logged before the reset, while the pointer still holds the address.
        dprintfx(D_FULLDEBUG, 0, line, static_cast<void*>(field.get()), name);
        field.reset();
    };
    clean(rl, texts.resourceList);
    clean(adp, texts.adapter);
    clean(mcm, texts.mcmMgr);
    clean(fl, texts.featureList);
    clean(pl, texts.poolList);
    clean(rc, texts.runclass);
}

// Returns the machine to the state in which each getter builds its answer again, and ends the life
// of the references the summary getters gave out.
void cmMachine::cleanAllSummary()
{
    static const SummaryCleanTexts texts = {
        "clean ResourceListSummary %p on machine %s\n", "clean AdapterSummary %p on machine %s\n",
        "clean McmMgrSummary %p on machine %s\n",       "clean FeatureListSummary %p on machine %s\n",
        "clean PoolListSummary %p on machine %s\n",     "clean RunclassSummary %p on machine %s\n"};
    discard_summaries(p_rlSummary, p_adpSummary, p_mcmMgrSummary, p_flSummary, p_plSummary, p_runclassSummary, texts,
                      name.chars());
    // The same value getPCoreMgrSiblingCnt gives for a machine without a core manager.
    pcoreSiblingCnt = -1;
    // getSTARTExpr copies the policy's text only while this string is empty, so emptying it is
    // what lets a changed START line through.
    startExprText = "";
}

// Looks for the first policy expression of the form START = text, case-blind and with blanks or
// tabs allowed around the parts, and returns what follows the sign. The line "  start = LoadAvg <
// 2" gives "LoadAvg < 2".
const string& cmMachine::getSTARTExpr()
{
    KwRunpolicy* p = currentRunpolicy;
    const char* text = nullptr;
    if (p != nullptr)
        for (int i = 0; i < p->expressions.size() && text == nullptr; i++) {
            const char* t = p->expressions[i].chars();
            while (*t == ' ' || *t == '\t')
                t++;
            // Compares just five characters, so longer words beginning with START get this far;
            // the test for the equals sign rejects them. For "STARTX = 1", r stands on the X and
            // the line is skipped.
            if (strncasecmp(t, "START", 5) != 0)
                continue;
            const char* r = t + 5;
            while (*r == ' ' || *r == '\t')
                r++;
            if (*r == '=') {
                r++;
                while (*r == ' ' || *r == '\t')
                    r++;
                text = r;
            }
        }
    // Without a policy or a START line the cached text is cleared as well, so an earlier
    // expression does not linger.
    if (text == nullptr) {
        startExprText = "";
        return startExprText;
    }
    // A text already cached stays until it is cleared here or by cleanAllSummary.
    if (startExprText.length() == 0)
        startExprText = text;
    return startExprText;
}

// Recomputed on each call, with the member serving as storage for the returned reference. The
// result is -1 without a core manager, 0 with a manager that has no cores, and otherwise the CPU
// count of the first core, which stands for them all.
const int& cmMachine::getPCoreMgrSiblingCnt()
{
    pcoreSiblingCnt = -1;
    if (PCoreManager* pm = pcoreMgr()) {
        UiList<KwPCore>::cursor_t c = nullptr;
        KwPCore* first = pm->cores().next(c);
        pcoreSiblingCnt = first != nullptr ? first->cpus().ones() : 0;
    }
    return pcoreSiblingCnt;
}

// This and the four queries below read the configuration store on each call and cache nothing.
int cmMachine::enforceResources() const { return enforced(nullptr); }
int cmMachine::enforceCpu() const { return enforced("ConsumableCpus"); }
int cmMachine::enforceMemory() const { return enforced("ConsumableMemory"); }
int cmMachine::enforceVMemory() const { return enforced("ConsumableVirtualMemory"); }
int cmMachine::enforceLargePageMemory() const { return enforced("ConsumableLargePageMemory"); }

cmMachine::Enforcement cmMachine::enforcement() const
{
    Enforcement e;
    e.resources = enforceResources();
    e.cpu = enforceCpu();
    e.memory = enforceMemory();
    e.vmemory = enforceVMemory();
    e.largePageMemory = enforceLargePageMemory();
    return e;
}

std::string cmMachine::get_machine_mode() { return Scheduler::machineMode(this); }

// A result of 0 also stands for a machine that has no run policy.
int cmMachine::get_max_tasks_per_machine() const
{
    return currentRunpolicy != nullptr ? currentRunpolicy->maxTasksPerMachine() : 0;
}

int cmMachine::get_dstg_max_tasks_per_machine() const
{
    return currentRunpolicy != nullptr ? currentRunpolicy->dstgMaxTasksPerMachine() : 0;
}

// Without a run policy the answer is false and the scheduler is not asked for a mode.
bool cmMachine::isExclusive()
{
    if (currentRunpolicy == nullptr)
        return false;
    return strcasecmp(get_machine_mode().c_str(), "exclusive") == 0;
}

// Moves the machine's counted reference from one group to another; a null group just unlinks it.
// Setting the same group again returns early and leaves its count alone.
void cmMachine::setMachineGroup(cmMachineGroup* g)
{
    if (g == machine_group)
        return;
    static const char* const fn = "void cmMachine::setMachineGroup(cmMachineGroup*)";
    if (g != nullptr)
        g->get_ref(fn);
    // The new group is referenced and linked before the old one is released, so the machine no
    // longer points to the old group if that release ends it.
    cmMachineGroup* old = machine_group;
    machine_group = g;
    if (old != nullptr)
        old->rel_ref(fn);
}


// Answers the reservation list from a list built for this call; every other item goes to
// KwMachine.
Element* cmMachine::fetch(KW_Specification item)
{
    if (item != KWS_MACHINE_RESERVATION_LIST)
        return KwMachine::fetch(item);
    Vector<string> ids;
    build_reservation_list(ids);
    return Element::allocate_array(KWT_STRING, &ids);
}

// Matches by key, not by pointer, so another record of the same adapter is found too. A null
// adapter gives 0.
int cmMachine::hasAdapter(KwAdapter* a)
{
    if (a == nullptr)
        return 0;
    Element* key = a->key();
    int found = 0;
    UiList<KwAdapter>::cursor_t c = nullptr;
    while (KwAdapter* mine = adapterList.next(c))
        if (mine->matches(key)) {
            // Leaves the loop instead of returning, so that the key is deallocated on both paths.
            found = 1;
            break;
        }
    key->deallocate();
    return found;
}

namespace {

// The share of the adapter's windows its daemon reports usable.
float window_connectivity(const KwSwitchAdapter* a)
{
    // With 12 of 16 windows listed this gives 0.75. A window count of zero gives 0 and avoids the
    // division.
    return a->windowCount > 0 ? static_cast<float>(a->windowIds.size()) / static_cast<float>(a->windowCount) : 0.0f;
}

// The first adapter with the name decides: if it is no switch adapter the result is null, and the
// search does not go on.
KwSwitchAdapter* switch_adapter_named(cmMachine* m, const std::string& n)
{
    UiList<KwAdapter>::cursor_t c = nullptr;
    while (KwAdapter* a = m->adapters().next(c))
        if (strcmpx(a->adapterName().chars(), n.c_str()) == 0)
            return dynamic_cast<KwSwitchAdapter*>(a);
    return nullptr;
}

}  // namespace

// Takes a snapshot for a later changed(). The name is kept as a copy so that the adapter can be
// looked up again, and the two window figures are what the later state is compared with.
cmMachine::AdapterState::AdapterState(KwSwitchAdapter* a, cmMachine* m)
    : name(a->adapterName().chars()), adapter(a), machine(m), windowCount(a->windowCount),
      windowConnectivity(window_connectivity(a))
{
}

// Ignores its argument and looks the adapter up by the saved name. An adapter no longer found
// counts as unchanged. The saved figures are not updated, so a second call compares with the same
// snapshot.
bool cmMachine::AdapterState::changed(KwSwitchAdapter*)
{
    static const char* const fn = "Boolean cmMachine::startdInfo(KwStream&)::AdapterState::changed(KwSwitchAdapter*)";
    KwSwitchAdapter* now = switch_adapter_named(machine, name);
    if (now == nullptr)
        return false;
    adapter = now;
    if (now->windowCount != windowCount) {
        dprintfx(D_NEGOTIATE, 0, "%s: Adapter window count of %s on %s has changed from %d to %d\n", fn, name.c_str(),
                 machine->name.chars(), windowCount, now->windowCount);
        return true;
    }
    float c = window_connectivity(now);
    // Exact comparison works because equal counts go through the same division. Going from 16 to
    // 15 usable windows out of 16 moves the value from 1.0 to 0.9375 and is reported.
    if (c != windowConnectivity) {
        dprintfx(D_NEGOTIATE, 0, "%s: Adapter window connectivity of %s on %s has changed from %f to %f\n", fn,
                 name.c_str(), machine->name.chars(), static_cast<double>(windowConnectivity), static_cast<double>(c));
        return true;
    }
    return false;
}
