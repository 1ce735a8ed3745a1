/*
 * Builds and maintains the record of one machine: its configured lists, adapters, resources,
 * processor topology and run policy, along with its stream form and its outbound connections. One
 * method, visit, drives both encoding and decoding; it hands the adapters to decodeAdapters so
 * that objects already in use survive a new report. Adapters, resources and topology managers are
 * held by counted references that the destructor gives back. The run policy pointers change under
 * runpolicyLock, and visit works on the alias list under MachineSync. MCM ids are assigned to the
 * switch adapters first; makeAdaptersCurrent then builds the MCM adapter lists from those ids.
 */
#include "records/machine/kw_machine.h"

#include "foundation/objects/kw_config.h"

#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <vector>

#include "records/machine/cpu_manager.h"
#include "records/machine/kw_adapter.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/mcm_manager.h"
#include "records/machine/pcore_manager.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/field_io.h"
#include "foundation/wire/connection_socket.h"
#include "foundation/wire/kw_stream.h"
#include "records/machine/kw_resource.h"
#include "records/machine/kw_runclass.h"
#include "records/machine/adapter_req.h"
#include "foundation/objects/machine_specs.h"

// While this is null, reInit of a machine that is not hybrid fails with 0.
KwMachine* KwMachine::default_values = nullptr;
// Hook that finds or makes a stanza. While it is null, addStanza does nothing and the feature and
// pool lists are filled without stanzas.
KwMachine::StanzaFcn KwMachine::add_stanza_fcn = nullptr;

const char* enum_to_string(SmtStateType s) {
    switch (s) {
    case SMT_OFF: return "SMT_OFF";
    case SMT_ON: return "SMT_ON";
    case SMT_NOT_SUPPORTED: return "SMT_NOT_SUPPORTED";
    }
    // Reached for a value that is none of the three enumerators, for instance an integer cast to
    // the type.
    return "UNKNOWN";
}

Machine* allocate_default_machine() { return new KwMachine; }

namespace {

// An installed Machine::_allocFcn takes precedence, so a process that uses its own machine class
// also gets that class for records the context factory creates.
Context* allocateMachineContext() {
    return Machine::_allocFcn ? Machine::_allocFcn() : new KwMachine;
}

// The constructor of the one static object below does the registration during static
// initialization, so no explicit setup call is needed before KWT_MACHINE contexts can be created.
struct RegisterMachineAllocator {
    RegisterMachineAllocator() { context_factory().add_context_allocator(KWT_MACHINE, allocateMachineContext); }
} registerMachineAllocator;

// Makes sure a stanza of the given type exists for the name.
int addStanza(const string& name, int type) {
    // The hook hands back a referenced stanza. Only its existence matters here, so the reference
    // is given up at once and the result is whatever rel_ref returns; 0 also stands for no hook or
    // no stanza.
    if (!KwMachine::add_stanza_fcn) return 0;
    KwConfig* st = KwMachine::add_stanza_fcn(name, type);
    return st ? st->rel_ref(nullptr) : 0;
}

// Counts exact matches. append_feature uses the count both as its test for a duplicate and as its
// return value.
int countEqual(const SimpleVector<string>& v, const string& s) {
    int n = 0;
    for (int i = 0; i < v.size(); ++i)
        if (v[i] == s) ++n;
    return n;
}

}  // namespace

// The topology managers start as null and appear through createTopologyManagers or a decode, so
// code that uses them has to test for null. Most numbers start at 0, but max_jobs_scheduled starts
// at -1 and smt_state at 2.
KwMachine::KwMachine()
    : cpus(0), custom_metric(0), disk(0), load_average(0.0), machine_speed(0.0),
      mach_operating_system(0), master_node_exclusive(0), real_memory(0), swap_space(0),
      hierarchical_level_delay(0.0), keyboard_idle(0), tmp(0), startd_configtime(0),
      startd_microsec_time(0), startd_enteredstate(0), startd_running(0), startd_ckptversion(0),
      free_real_memory(0), pages_paged_in(0), pages_paged_out(0), pages_freed(0), pages_scanned(0),
      large_page_size(0), large_page_count(0), large_page_free(0), large_page_real_memory(0),
      total_real_memory(0), schedd_state(0), completed_steps(0), held_steps(0), idle_steps(0),
      not_run_steps(0), pending_steps(0), remove_pending_steps(0), removed_steps(0), running_steps(0),
      starting_steps(0), total_steps(0), unexpanded_steps(0), status_time(0), schedd_runs_here(0),
      startd_runs_here(0), max_jobs_scheduled(-1), reservation_permitted(0), settings_configured(0), machine_flags(0),
      smt_state(2), rdma_count(0), rset_support_type(0), update_suppressed(0), currentRunpolicy(nullptr),
      receivedRunpolicy(nullptr), runpolicyLock(1, 0), cpuManager(nullptr), mcmManager(nullptr), pcoreManager(nullptr) {}

KwMachine::~KwMachine() {
    // Only receivedRunpolicy carries a reference of this machine. currentRunpolicy is a borrowed
    // pointer and may name the same object, so releasing it as well would give one reference back
    // twice.
    if (receivedRunpolicy) receivedRunpolicy->rel_ref(nullptr);
    while (KwAdapter* a = adapterList.delete_first()) a->rel_ref(nullptr);
    while (KwResource* r = resourceList.delete_first()) r->rel_ref(nullptr);
    if (cpuManager) cpuManager->rel_ref(nullptr);
    if (mcmManager) mcmManager->rel_ref(nullptr);
    if (pcoreManager) pcoreManager->rel_ref(nullptr);
}

// ---- processor topology ----

int KwMachine::isConsumableCpusEnabled() {
    KwCluster* c = KwConfig::this_cluster;
    // Both conditions must hold: the cluster schedules by the resource and this machine has it. A
    // machine without a ConsumableCpus resource answers false even when the cluster names it, and
    // so does a process without a cluster record.
    return c != nullptr && c->schedulesBy("ConsumableCpus") && findResource("ConsumableCpus") != nullptr;
}

// May be called repeatedly: a manager that exists already, whether made here or decoded, is kept.
// The reference taken on a new manager is the one the destructor releases.
void KwMachine::createTopologyManagers() {
    if (!cpuManager) {
        cpuManager = CpuManager::allocate(this);
        cpuManager->get_ref(nullptr);
    }
    if (!mcmManager) {
        mcmManager = McmManager::allocate(this);
        mcmManager->get_ref(nullptr);
    }
    if (!pcoreManager) {
        pcoreManager = PCoreManager::allocate(this);
        pcoreManager->get_ref(nullptr);
    }
}

int KwMachine::getRDMA(const SimpleVector<int>&) { return 0; }

// ---- list setters ----

void KwMachine::set_feature_list(Element* e) {
    // The clearing comes before the null test in append_feature_list, so a null element leaves the
    // machine with no features.
    featureList.clear();
    append_feature_list(e);
}

void KwMachine::append_feature_list(Element* e) {
    if (!e) return;
    SimpleVector<string> values;
    jobcodec::texts(e, values);
    // The stanzas are made for the whole batch before any name enters the list. Names the list
    // already holds are not filtered out here, unlike in append_feature.
    for (int i = 0; i < values.size(); ++i) addStanza(values[i], KWT_FEATURE_STANZA);
    for (int i = 0; i < values.size(); ++i) featureList.insert(values[i]);
}

int KwMachine::append_feature(const string& f) {
    int n = countEqual(featureList, f);
    // A feature already present is not added again, and the number of equal entries is returned:
    // with a, b in the list, appending a gives 1. For a new feature the result is that of
    // addStanza, so 0 does not mean that the list was left unchanged.
    if (n > 0) return n;
    featureList.insert(f);
    return addStanza(f, KWT_FEATURE_STANZA);
}

void KwMachine::set_pool_list(Element* e) {
    poolList.clear();
    append_pool_list(e);
}

void KwMachine::append_pool_list(Element* e) {
    if (!e) return;
    SimpleVector<int> values;
    jobcodec::ints(e, values);
    // Stanzas are looked up by text while poolList holds integers, so each pool number is
    // converted for the stanza and stored unconverted in the list.
    for (int i = 0; i < values.size(); ++i) addStanza(string(values[i]), KWT_POOL_STANZA);
    for (int i = 0; i < values.size(); ++i) poolList.insert(values[i]);
}

void KwMachine::append_pool(int n) {
    // A pool already listed had its chance at a stanza when it was added, so neither the list nor
    // the stanza is touched again.
    if (poolList.find(n, nullptr)) return;
    string text(n);
    poolList.insert(n);
    addStanza(text, KWT_POOL_STANZA);
}

void KwMachine::setCurrentRunpolicy(KwRunpolicy* p) {
    // The lock pairs with the encoder in visit, which reads the pointer and takes its reference in
    // one locked step. No reference is taken here: the caller must keep the policy alive while it
    // is current. A policy received earlier stays held in receivedRunpolicy.
    runpolicyLock.p();
    currentRunpolicy = p;
    runpolicyLock.v();
}

void KwMachine::addCurrentRunpolicy(KwRunpolicy* p) {
    // The run policy record keeps its own link to the previous policy.
    setCurrentRunpolicy(p);
}

void KwMachine::set_step_list(Element* e) {
    stepList.clear();
    if (e) append_step_list(e);
}

void KwMachine::append_step_list(Element* e) {
    SimpleVector<string> values;
    jobcodec::texts(e, values);   // a null list adds nothing
    for (int i = 0; i < values.size(); ++i) stepList.insert(values[i]);
}

void KwMachine::append_step(const string& s) { stepList.insert(s); }

void KwMachine::cancelTransactions() {
    int n = outboundQueues.cancelAll();
    dprintfx(D_FULLDEBUG, 0, "%s: %d queued transactions to %s dropped\n", __PRETTY_FUNCTION__, n, name.chars());
}

int KwMachine::reInit() {
    // A hybrid record is reported as done without being changed. For the others the defaults must
    // exist before init runs again under the machine's own name; without them the result is 0.
    if (KwConfig::isHybrid(sub_type())) return 1;
    if (!default_values) return 0;
    init(name);
    return 1;
}

// ---- adapters and resources ----

void KwMachine::addAdapter(KwAdapter* a) {
    if (!a) return;
    // The list owns this reference, separate from the caller's. It is released by the destructor,
    // or by decodeAdapters when a received list replaces this one.
    a->get_ref(nullptr);
    adapterList.insert_last(a);
}

namespace {
// Passed to an adapter manager's traverse to gather the switch adapters beneath it. It refers to
// the caller's vector instead of copying it, so it must not outlive that vector.
struct CollectSwitchAdapters : AdapterFunctor {
    explicit CollectSwitchAdapters(SimpleVector<KwSwitchAdapter*>& into) : found(into) {}
    int operator()(KwSwitchAdapter* a) override {
        if (a)
            found.insert(a);
        return 1;
    }
    SimpleVector<KwSwitchAdapter*>& found;
};
}  // namespace

void KwMachine::getSwitchAdapters(SimpleVector<KwSwitchAdapter*>& out) {
    // Results are appended and out is not cleared first. The pointers carry no references, so they
    // are good only while the machine's adapters stay in place.
    CollectSwitchAdapters all(out);
    UiList<KwAdapter>::cursor_t ac = nullptr;
    for (KwAdapter* a = adapterList.next(ac); a; a = adapterList.next(ac)) {
        // The switch test comes first: an adapter that passes it is listed itself and not
        // traversed. A manager contributes the adapters its traverse reports, and other adapter
        // kinds are skipped.
        if (KwSwitchAdapter* sw = dynamic_cast<KwSwitchAdapter*>(a))
            out.insert(sw);
        else if (KwAdapterManager* m = dynamic_cast<KwAdapterManager*>(a))
            m->traverse(all);
    }
}

void KwMachine::makeAdaptersCurrent() {
    // The first pass stamps the adapters held directly in the list. Switch adapters under a
    // manager are not reached by it, so a second pass over the collected switches stamps those
    // too.
    UiList<KwAdapter>::cursor_t ac = nullptr;
    while (KwAdapter* a = adapterList.next(ac)) a->set_config_count(KwConfig::global_config_count);
    SimpleVector<KwSwitchAdapter*> switches;
    getSwitchAdapters(switches);
    for (int i = 0; i < switches.size(); i++) switches[i]->set_config_count(KwConfig::global_config_count);
    if (mcmManager == nullptr) return;
    // All MCMs are emptied before any is filled. Otherwise an adapter whose MCM changed would stay
    // listed under the old one, and a second call would list adapters twice.
    UiList<KwMcm>::cursor_t mc = nullptr;
    while (KwMcm* m = mcmManager->mcms().next(mc)) m->clearAdapters();
    // An adapter with a negative mcmId, or with an id the manager does not know, ends up on no MCM
    // list. With ids 0, 1 and -1 and MCMs 0 and 1, the first two adapters are attached and the
    // third is not.
    for (int i = 0; i < switches.size(); i++)
        if (switches[i]->mcmId >= 0)
            if (KwMcm* m = mcmManager->findMcm(switches[i]->mcmId)) m->addAdapter(switches[i]);
}

int KwMachine::assignAdapterMcms() {
    if (mcmManager == nullptr) return 0;
    SimpleVector<KwSwitchAdapter*> switches;
    getSwitchAdapters(switches);
    // Reports whether any id differs from before. Only the ids are updated here; the adapter lists
    // of the MCMs follow when makeAdaptersCurrent runs, so a result of 1 means those lists are out
    // of date until then.
    int changed = 0;
    for (int i = 0; i < switches.size(); i++) {
        const int id = mcmManager->getDeviceMcmId(switches[i]->interfaceName.chars());
        if (id != switches[i]->mcmId) {
            switches[i]->mcmId = id;
            changed = 1;
        }
    }
    return changed;
}

KwAdapter* KwMachine::get_adapter_by_ifname(const string& ifname) {
    // Looks at the machine's direct adapters only, not at switch adapters beneath a manager. The
    // pointer returned carries no reference.
    UiList<KwAdapter>::cursor_t cur = nullptr;
    while (KwAdapter* a = adapterList.next(cur))
        if (a->interfaceName == ifname) return a;
    return nullptr;
}

KwAdapter* KwMachine::get_adapter(AdapterReq& req) {
    // The first adapter in list order that serves the network wins, so the order in which adapters
    // were added decides between several that would do.
    UiList<KwAdapter>::cursor_t cur = nullptr;
    while (KwAdapter* a = adapterList.next(cur))
        if (a->servesNetwork(req)) return a;
    return nullptr;
}

// A received adapter list replaces the machine's, but an adapter it names
// again stays the same object, brought up to date: what is counted on it
// (the uses and windows of the steps that hold it) stays with it.
void KwMachine::decodeAdapters(jobcodec::FieldIO& io) {
    const int decoding = io.mode == jobcodec::FieldIO::DECODE;
    std::vector<KwAdapter*> before;
    // Decoding may release the old list entries. The extra references keep those objects alive, so
    // they can still be compared with the received ones and reused.
    if (decoding) {
        UiList<KwAdapter>::cursor_t cur = nullptr;
        while (KwAdapter* a = adapterList.next(cur)) {
            a->get_ref(nullptr);
            before.push_back(a);
        }
    }
    io.records(KWS_MACHINE_ADAPTERS, adapterList, jobcodec::S_ALL, MAX_ROUTED_ADAPTERS);
    if (!decoding) return;
    // Worked case: the machine holds A and B, and the stream brings new objects named B and C. The
    // merged list becomes the old B, refreshed, followed by the new C; A is dropped.
    UiList<KwAdapter> merged;
    UiList<KwAdapter>::cursor_t cur = nullptr;
    bool replaced = false;
    while (KwAdapter* a = adapterList.next(cur)) {
        KwAdapter* keep = a;
        // Pointer identity tells whether a list arrived: if an entry is one of the old objects,
        // the decoder left the list alone and nothing is merged. When the list is empty after
        // decoding, the loop does not run and it stays empty.
        for (KwAdapter* b : before)
            if (b == a) {
                keep = nullptr;   // the list was not received
                break;
            }
        if (keep == nullptr) break;
        replaced = true;
        // The same name is not enough: refresh must also accept the new data. If it returns false,
        // the received object takes the place of the old one.
        for (KwAdapter* b : before)
            if (b->adapterName() == a->adapterName() && b->refresh(a)) {
                keep = b;
                break;
            }
        // The merged list needs a reference of its own, because the one held by adapterList is
        // released for each entry during the swap below.
        keep->get_ref(nullptr);
        merged.insert_last(keep);
    }
    if (replaced) {
        while (KwAdapter* a = adapterList.delete_first()) a->rel_ref(nullptr);
        while (KwAdapter* a = merged.delete_first()) adapterList.insert_last(a);
    } else {
        while (KwAdapter* a = merged.delete_first()) a->rel_ref(nullptr);
    }
    // Must come last. For an old adapter that the new list no longer names, this may be the final
    // reference and so free it; one that is still held elsewhere lives on.
    for (KwAdapter* b : before) b->rel_ref(nullptr);
}

void KwMachine::addResource(KwResource* r) {
    if (!r) return;
    r->get_ref(nullptr);
    resourceList.insert_last(r);
}

KwResource* KwMachine::findResource(const char* n) {
    // The resource returned is borrowed, and null means that no name matched. mergeResources
    // relies on this lookup to pair reported resources with kept ones.
    UiList<KwResource>::cursor_t cur = nullptr;
    while (KwResource* r = resourceList.next(cur))
        if (strcmpx(r->name.chars(), n) == 0) return r;
    return nullptr;
}

Element* KwMachine::getResource(const char* n, int) { return findResource(n); }

// The entries move together with their references, so no count changes and the machine is left
// with an empty list. A report can then fill that list before mergeResources brings the old
// entries back.
void KwMachine::takeResources(UiList<KwResource>& out) {
    while (KwResource* r = resourceList.delete_first()) out.insert_last(r);
}

void KwMachine::mergeResources(UiList<KwResource>& kept) {
    // The kept objects go back first and the reported ones are then folded into them one by one,
    // so a resource known on both sides remains the kept object, with everything on it that is not
    // copied below.
    UiList<KwResource> reported;
    takeResources(reported);
    while (KwResource* r = kept.delete_first()) resourceList.insert_last(r);
    while (KwResource* r = reported.delete_first()) {
        KwResource* k = findResource(r->name.chars());
        if (k == nullptr) {
            // A resource known only from a report must not count as configured, or the test below
            // would block updates from later reports. It also covers duplicates within one report:
            // with totals 4 and then 6 under one name, the first entry is inserted and the second
            // raises its total to 6.
            r->flags &= ~KwResource::FLAG_CONFIGURED;
            resourceList.insert_last(r);
            continue;
        }
        // The local configuration outranks the report. Only an unconfigured resource takes over
        // the reported total and initial amounts and the FLAG_ALL bits, whether set or clear; its
        // other flags stay.
        if (!(k->flags & KwResource::FLAG_CONFIGURED)) {
            k->total = r->total;
            k->initial = r->initial;
            k->flags = (k->flags & ~KwResource::FLAG_ALL) | (r->flags & KwResource::FLAG_ALL);
        }
        r->rel_ref(nullptr);
    }
}

KwResource* KwMachine::getFirstResource(UiList<KwResource>::cursor_t& cursor) {
    // Whatever the caller's cursor held is discarded, so a walk can be restarted with the same
    // variable.
    cursor = nullptr;
    return resourceList.next(cursor);
}

KwResource* KwMachine::getNextResource(UiList<KwResource>::cursor_t& cursor) {
    return resourceList.next(cursor);
}

unsigned long long KwMachine::releaseResources(const string& usage, int type) {
    return release_usages(resourceList, usage, type);
}

void KwMachine::scrubResourceList() { scrub_usages(resourceList); }

KwMachine* KwMachine::locate(Element& key) {
    string n;
    key.to_string(n);
    Machine* m = Machine::find_machine(n.chars());
    KwMachine* km = dynamic_cast<KwMachine*>(m);
    // The name belongs to a machine of another class. The result is null, so the caller has
    // nothing to release and the reference from the lookup is given back here. On success that
    // reference passes to the caller.
    if (m && !km) m->rel_ref("static KwMachine* KwMachine::locate(Element&)");
    return km;
}

KwMachine* KwMachine::allocate(Element& key) {
    // The registered machine of that name; the registry's reference keeps
    // it alive, so the caller gets it without one of its own.
    string n;
    key.to_string(n);
    Machine* m = Machine::get_machine(n.chars());
    if (!m) return nullptr;
    m->rel_ref("static KwMachine* KwMachine::allocate(Element&)");
    // A registered machine of another class also gives null, so null does not prove that the name
    // is unregistered.
    return dynamic_cast<KwMachine*>(m);
}

// ---- stream form ----
//
// Every member below as a (number, element) pair, in this order; the
// adapters (25003) and resources (MS_MACHINE_RESOURCES) as a count element
// followed by that many records. The decoder accepts the pairs in any order
// and reads and drops numbers it does not know.

void KwMachine::visit(jobcodec::FieldIO& io) {
    // A machine's identity is its registration: only a record without a
    // name takes one from the stream.
    string n = name;
    // The item works on a copy, so a name that arrives for a record already named is consumed
    // without effect: machine a that receives the name b stays a.
    if (io.item(MS_MACHINE_NAME, n) && name.empty()) init(n);
    // A job queue daemon's machine report (route code 0x23 in the top byte)
    // carries what that daemon knows of the machine: its own state and step
    // counts. The execution daemon's values (state, load, memory) that the
    // job queue daemon's copy of the record holds from its start must not
    // overwrite the execution daemon's own reports at the receiver.
    const int scheddReport = io.s && (io.s->routeFlag() >> 24) == 0x23;
    // The central manager's answer to a command (0x38) carries the job
    // queue daemon's counts as the central manager holds them.
    const int commandView = io.s && (io.s->routeFlag() >> 24) == 0x38;
    // Shared by the early exit for a daemon's report and by the end of the method, so the writer
    // and the reader of the counts cannot drift apart.
    auto scheddCounts = [&] {
        io.item(MS_MACHINE_COMPLETED_STEPS, completed_steps);
        io.item(MS_MACHINE_HELD_STEPS, held_steps);
        io.item(MS_MACHINE_IDLE_STEPS, idle_steps);
        io.item(MS_MACHINE_NOT_RUN_STEPS, not_run_steps);
        io.item(MS_MACHINE_PENDING_STEPS, pending_steps);
        io.item(MS_MACHINE_REMOVE_PENDING_STEPS, remove_pending_steps);
        io.item(MS_MACHINE_REMOVED_STEPS, removed_steps);
        io.item(MS_MACHINE_RUNNING_STEPS, running_steps);
        io.item(MS_MACHINE_STARTING_STEPS, starting_steps);
        io.item(MS_MACHINE_TOTAL_STEPS, total_steps);
        io.item(MS_MACHINE_UNEXPANDED_STEPS, unexpanded_steps);
    };
    // Only the encoder stops early. A decoder of the same route runs on through the remaining
    // items and reaches the counts at the end of the method. The route code is the top byte:
    // 0x23000001 shifted right by 24 bits gives 0x23.
    if (scheddReport && io.mode == jobcodec::FieldIO::ENCODE) {
        io.item(MS_MACHINE_SCHEDD_STATE, schedd_state);
        io.item(KWS_MACHINE_SCHEDD_RUNS_HERE, schedd_runs_here);
        scheddCounts();
        return;
    }
    // A peer's aliases stay with the record: they are not entered in the
    // registry, so a peer cannot make names find this machine. They are
    // read and merged under the registry lock.
    SimpleVector<string> aliases;
    // The aliases are copied out under the read lock and the stream works on the copy, so the
    // registry is not locked during stream traffic.
    if (io.reads(MS_MACHINE_ALIASES)) {
        KW_READ_LOCK(MachineSync, "MachineSync");
        for (int i = 0; i < aliasList.size(); ++i) aliases.insert(aliasList[i]);
        KW_RELEASE_LOCK(MachineSync, "MachineSync");
    }
    // Merging only adds: a, b held here and b, c received give a, b, c. An alias that the peer has
    // dropped therefore stays on this record.
    if (io.item(MS_MACHINE_ALIASES, aliases)) {
        KW_WRITE_LOCK(MachineSync, "MachineSync");
        for (int i = 0; i < aliases.size(); ++i)
            if (!aliasList.find(aliases[i], nullptr)) aliasList.insert(aliases[i]);
        KW_RELEASE_LOCK(MachineSync, "MachineSync");
    }
    io.item(MS_MACHINE_RESERVATION_LIST, reservationList);
    io.item(KWS_MACHINE_ARCHITECTURE, architecture);
    io.item(KWS_MACHINE_CPUS, cpus);
    io.item(KWS_MACHINE_CUSTOM_METRIC, custom_metric);
    io.item(KWS_MACHINE_DISK, disk);
    io.item(KWS_MACHINE_FEATURES, featureList);
    io.item(KWS_MACHINE_LOAD_AVERAGE, load_average);
    io.item(KWS_MACHINE_MACHINE_SPEED, machine_speed);
    io.item(KWS_MACHINE_MACH_OPERATING_SYSTEM, mach_operating_system);
    io.item(KWS_MACHINE_MASTER_NODE_EXCLUSIVE, master_node_exclusive);
    io.item(KWS_MACHINE_OPSYS, opsys);
    io.item(KWS_MACHINE_POOLS, poolList);
    io.item(KWS_MACHINE_REAL_MEMORY, real_memory);
    io.item(MS_MACHINE_STEP_LIST, stepList);
    io.item(KWS_MACHINE_SUBNET, subnet);
    io.item(KWS_MACHINE_SWAP_SPACE, swap_space);
    double delay = hierarchical_level_delay;   // stored through its setter
    if (io.item(KWS_MACHINE_HIERARCHICAL_LEVEL_DELAY, delay)) set_hierarchical_level_delay(delay);
    io.item(KWS_MACHINE_KEYBOARD_IDLE, keyboard_idle);
    io.item(KWS_MACHINE_TMP, tmp);
    io.item(KWS_MACHINE_STARTD_CONFIGTIME, startd_configtime);
    io.item(KWS_MACHINE_STARTD_MICROSEC_TIME, startd_microsec_time);
    io.item(KWS_MACHINE_STARTD_ENTEREDSTATE, startd_enteredstate);
    io.item(KWS_MACHINE_STARTD_RUNNING, startd_running);
    io.item(KWS_MACHINE_STARTD_STATE, startd_state);
    io.item(KWS_MACHINE_STARTD_KWVERSION, startd_kwversion);
    io.item(KWS_MACHINE_STARTD_CKPTVERSION, startd_ckptversion);
    io.item(KWS_MACHINE_FREE_REAL_MEMORY, free_real_memory);
    io.item(KWS_MACHINE_PAGES_PAGED_IN, pages_paged_in);
    io.item(KWS_MACHINE_PAGES_PAGED_OUT, pages_paged_out);
    io.item(KWS_MACHINE_PAGES_FREED, pages_freed);
    io.item(KWS_MACHINE_PAGES_SCANNED, pages_scanned);
    io.item(KWS_MACHINE_LARGE_PAGE_SIZE, large_page_size);
    io.item(KWS_MACHINE_LARGE_PAGE_COUNT, large_page_count);
    io.item(KWS_MACHINE_LARGE_PAGE_FREE, large_page_free);
    io.item(KWS_MACHINE_LARGE_PAGE_REAL_MEMORY, large_page_real_memory);
    io.item(KWS_MACHINE_TOTAL_REAL_MEMORY, total_real_memory);
    io.item(KWS_MACHINE_LEVEL, level);
    io.item(MS_MACHINE_SCHEDD_STATE, schedd_state);
    io.item(MS_MACHINE_STATUS_TIME, status_time);
    io.item(KWS_MACHINE_SCHEDD_RUNS_HERE, schedd_runs_here);
    io.item(KWS_MACHINE_STARTD_RUNS_HERE, startd_runs_here);
    io.item(MS_MACHINE_MAX_JOBS_SCHEDULED, max_jobs_scheduled);
    io.item(MS_MACHINE_RESERVATION_PERMITTED, reservation_permitted);
    io.item(MS_MACHINE_FLAGS, machine_flags);
    io.item(MS_MACHINE_FENCED, fenced);
    io.item(KWS_MACHINE_SMT_STATE, smt_state);
    io.item(MS_MACHINE_RSET_SUPPORT, rset_support_type);
    io.item(MS_MACHINE_CPU_AFFINITY, cpu_affinity_mode);
    io.item(MS_MACHINE_CUSTOM_METRIC_COMMAND, custom_metric_command);
    io.item(MS_MACHINE_EXECUTE_DIR, execute_dir);
    // Despite its name this also writes the adapters: when encoding, the method returns right
    // after the list has gone through the stream.
    decodeAdapters(io);
    io.records(MS_MACHINE_RESOURCES, resourceList, jobcodec::S_ALL, MAX_ROUTED_RESOURCES);
    // The processor topology, when the machine has it; a decoded manager
    // belongs to this machine.
    io.record<CpuManager>(KWS_MACHINE_CPU_LIST, cpuManager, nullptr);
    io.record<McmManager>(KWS_MACHINE_MCM_LIST, mcmManager, nullptr);
    io.record<PCoreManager>(KWS_MACHINE_PROCESSOR_CORES, pcoreManager, nullptr);
    if (io.mode == jobcodec::FieldIO::DECODE) {
        if (cpuManager) cpuManager->machine(this);
        if (mcmManager) mcmManager->machine(this);
        if (pcoreManager) pcoreManager->machine(this);
    }
    // The run policy in force, with its run classes, when there is one. A
    // received policy is always a fresh record that this machine holds; the
    // policy of the configuration is never decoded into. The encoder writes
    // the policy under a reference of its own, and the policy a decode
    // replaces is given back only after the pointers changed: a policy is
    // never freed while a record being written holds it.
    KwRunpolicy* policy = nullptr;
    if (io.mode == jobcodec::FieldIO::ENCODE) {
        runpolicyLock.p();
        policy = currentRunpolicy;
        if (policy) policy->get_ref(nullptr);
        runpolicyLock.v();
    }
    io.record<KwRunpolicy>(KWS_MACHINE_RUNPOLICY, policy, nullptr);
    if (io.mode == jobcodec::FieldIO::ENCODE && policy) policy->rel_ref(nullptr);
    // A stream without a policy leaves both pointers as they were. The decoded object's reference
    // passes to receivedRunpolicy, and currentRunpolicy merely points to the same object.
    if (io.mode == jobcodec::FieldIO::DECODE && policy) {
        runpolicyLock.p();
        KwRunpolicy* replaced = receivedRunpolicy;
        receivedRunpolicy = policy;
        currentRunpolicy = policy;
        runpolicyLock.v();
        if (replaced) replaced->rel_ref(nullptr);
    }
    // A job queue daemon's step counts travel only in its machine report
    // (route code 0x23 in the top byte), after the other items; a reader
    // takes them under the same route code.
    if (scheddReport || commandView) scheddCounts();
}
JOBCODEC_DEFINE_TOLERANT(KwMachine)

Element* KwMachine::fetch(const char* n) {
    // Maps variable names to the field numbers of the stream form, so a new variable needs only a
    // row here if its field is already handled by visit. Note that VirtualMemory reads the swap
    // space and Memory the real memory.
    static const struct { const char* name; int spec; } vars[] = {
        {"Machine", MS_MACHINE_NAME},
        {"Arch", KWS_MACHINE_ARCHITECTURE},
        {"OpSys", KWS_MACHINE_OPSYS},
        {"Memory", KWS_MACHINE_REAL_MEMORY},
        {"FreeRealMemory", KWS_MACHINE_FREE_REAL_MEMORY},
        {"TotalMemory", KWS_MACHINE_TOTAL_REAL_MEMORY},
        {"VirtualMemory", KWS_MACHINE_SWAP_SPACE},
        {"Disk", KWS_MACHINE_DISK},
        {"Tmp", KWS_MACHINE_TMP},
        {"Cpus", KWS_MACHINE_CPUS},
        {"LoadAvg", KWS_MACHINE_LOAD_AVERAGE},
        {"Speed", KWS_MACHINE_MACHINE_SPEED},
        {"KeyboardIdle", KWS_MACHINE_KEYBOARD_IDLE},
        {"CustomMetric", KWS_MACHINE_CUSTOM_METRIC},
        {"Feature", KWS_MACHINE_FEATURES},
        {"Pool", KWS_MACHINE_POOLS},
        {"State", KWS_MACHINE_STARTD_STATE},
    };
    // Letter case is ignored, so loadavg finds LoadAvg. A null name or one outside the table goes
    // on to the base class.
    if (n) {
        for (auto& v : vars)
            if (strcasecmp(v.name, n) == 0) return fetch(ms_spec(v.spec));
    }
    return Context::fetch(n);
}

// ---- outbound queues ----

namespace {
// Atomic, so the port can be changed while other threads are queueing transactions.
std::atomic<int> g_master_stream_port{9616};
}

void KwMachine::setMasterStreamPort(int port) {
    // A port outside 1 to 65535 is ignored without a message and the previous one stays in force:
    // after 70000 the getter still returns the old value.
    if (port > 0 && port < 65536) g_master_stream_port = port;
}

int KwMachine::getMasterStreamPort() { return g_master_stream_port; }

int KwMachine::queueTransaction(const char* n, int port, OutboundTransAction* t, SocketType type, int options) {
    // Unknown options are reported but do not stop the transaction from being queued.
    if (options != 0)
        dprintfx(D_ALWAYS, 0, "%s: options %d are not defined and are ignored.\n", __PRETTY_FUNCTION__, options);
    int rc = outboundQueues.queueTransaction(name.chars(), this, n, port, t, type);
    if (!rc)
        dprintfx(D_ALWAYS, 0, "%s: a transaction to %s on port %d of %s was not queued.\n", __PRETTY_FUNCTION__,
                 n ? n : "", port, name.chars());
    return rc;
}

int KwMachine::deleteQueue(const char* n, int port, SocketType type) {
    // Port and socket type alone select the queue; the name n serves only the log message. Nothing
    // is logged when no queue was deleted.
    int rc = outboundQueues.deleteQueue(port, type);
    if (rc)
        dprintfx(D_FULLDEBUG, 0, "%s: the queue to %s on port %d of %s is deleted.\n", __PRETTY_FUNCTION__, n ? n : "",
                 port, name.chars());
    return rc;
}

int KwMachine::attemptConnection(const char* n, int port, SocketType type, int options) {
    if (options != 0)
        dprintfx(D_ALWAYS, 0, "%s: options %d are not defined and are ignored.\n", __PRETTY_FUNCTION__, options);
    // Only stream sockets with a positive port can be probed; anything else counts as no
    // connection. The method bypasses the outbound queues and sends no transaction.
    if (type != KW_SOCK_STREAM || port <= 0) return 0;
    string address, err;
    if (!kw_resolve_host(name.chars(), address)) {
        dprintfx(D_FULLDEBUG, 0, "%s: the address of %s is not known.\n", __PRETTY_FUNCTION__, name.chars());
        return 0;
    }
    int fd = kw_tcp_connect(address.chars(), port, nullptr, 2000, err);
    if (fd < 0) {
        dprintfx(D_FULLDEBUG, 0, "%s: %s on port %d of %s: %s\n", __PRETTY_FUNCTION__, n ? n : "", port,
                 name.chars(), err.chars());
        return 0;
    }
    // The probe only has to show that the connection can be made. The descriptor is closed at
    // once, since otherwise every successful attempt would leave one open.
    close(fd);
    return 1;
}

int KwMachine::queueStreamMaster(OutboundTransAction* t) {
    // The port is read at each call, so a change through setMasterStreamPort affects later
    // transactions and not those already queued.
    return queueTransaction("Master", getMasterStreamPort(), t, KW_SOCK_STREAM, 0);
}

namespace {

// Whether the local cluster's stanza gives the machine the role for the
// cluster (an empty cluster: for any); 0 while multicluster is off.
int local_role(const char* machine, int (KwMCluster::*role)(const char*, const char*) const, const char* cluster)
{
    KwCluster* c = KwConfig::this_cluster;
    // Taking the role as a member pointer lets the inbound and outbound questions share this
    // lookup. getMCluster returns a referenced record, and null here covers no cluster,
    // multicluster off and no local record alike.
    KwMCluster* l = c != nullptr && c->multiclusterIndicator ? c->getMCluster() : nullptr;
    if (l == nullptr) return 0;
    // The answer is stored before the reference is released, because the host lists it is read
    // from belong to that record.
    int yes = (l->*role)(machine, cluster);
    l->rel_ref("KwMachine multicluster role");
    return yes;
}

}  // namespace

int KwMachine::amIInboundMachine(const string& cluster)
{
    return local_role(name.chars(), &KwMCluster::isInboundHost, cluster.chars());
}

int KwMachine::amIOutboundMachine(const string& cluster)
{
    return local_role(name.chars(), &KwMCluster::isOutboundHost, cluster.chars());
}

int KwMachine::amIGatewayMachine()
{
    // The empty cluster name makes words tied to one cluster count as well: with gw1(east) as the
    // only inbound word, gw1 is a gateway although it serves east alone. The outbound list is
    // consulted only when the inbound one does not match.
    return local_role(name.chars(), &KwMCluster::isInboundHost, "") ||
           local_role(name.chars(), &KwMCluster::isOutboundHost, "");
}
