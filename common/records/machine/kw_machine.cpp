#include "records/machine/kw_machine.h"

#include <strings.h>

#include <cmath>

#include "records/machine/kw_adapter.h"
#include "foundation/log/kw_debug.h"
#include "records/machine/kw_resource.h"
#include "records/machine/adapter_req.h"
#include "foundation/objects/machine_specs.h"
#include "records/machine/record_codec.h"

using namespace reccodec;

KwMachine* KwMachine::default_values = nullptr;
KwMachine::StanzaFcn KwMachine::add_stanza_fcn = nullptr;

Machine* allocate_default_machine() { return new KwMachine; }

namespace {

Context* allocateMachineContext() {
    return Machine::_allocFcn ? Machine::_allocFcn() : new KwMachine;
}

struct RegisterMachineAllocator {
    RegisterMachineAllocator() { context_factory().add_context_allocator(KWT_MACHINE, allocateMachineContext); }
} registerMachineAllocator;

// Makes sure a stanza of the given type exists for the name.
int addStanza(const string& name, int type) {
    if (!KwMachine::add_stanza_fcn) return 0;
    KwConfig* st = KwMachine::add_stanza_fcn(name, type);
    return st ? st->rel_ref(nullptr) : 0;
}

int countEqual(const SimpleVector<string>& v, const string& s) {
    int n = 0;
    for (int i = 0; i < v.size(); ++i)
        if (v[i] == s) ++n;
    return n;
}

}  // namespace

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
      startd_runs_here(0), max_jobs_scheduled(-1), reservation_permitted(0), machine_flags(0),
      smt_state(2), rset_support_type(0), update_suppressed(0), currentRunpolicy(nullptr) {}

KwMachine::~KwMachine() {
    while (KwAdapter* a = adapterList.delete_first()) a->rel_ref(nullptr);
    while (KwResource* r = resourceList.delete_first()) r->rel_ref(nullptr);
}

// ---- list setters ----

void KwMachine::set_feature_list(Element* e) {
    featureList.clear();
    append_feature_list(e);
}

void KwMachine::append_feature_list(Element* e) {
    if (!e) return;
    SimpleVector<string> values;
    texts(e, values);
    for (int i = 0; i < values.size(); ++i) addStanza(values[i], KWT_FEATURE_STANZA);
    for (int i = 0; i < values.size(); ++i) featureList.insert(values[i]);
}

int KwMachine::append_feature(const string& f) {
    int n = countEqual(featureList, f);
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
    ints(e, values);
    for (int i = 0; i < values.size(); ++i) addStanza(string(values[i]), KWT_POOL_STANZA);
    for (int i = 0; i < values.size(); ++i) poolList.insert(values[i]);
}

void KwMachine::append_pool(int n) {
    if (poolList.find(n, nullptr)) return;
    string text(n);
    poolList.insert(n);
    addStanza(text, KWT_POOL_STANZA);
}

void KwMachine::setCurrentRunpolicy(KwRunpolicy* p) { currentRunpolicy = p; }

void KwMachine::addCurrentRunpolicy(KwRunpolicy* p) {
    // The run policy record keeps its own link to the previous policy.
    currentRunpolicy = p;
}

void KwMachine::set_step_list(Element* e) {
    stepList.clear();
    if (e) append_step_list(e);
}

void KwMachine::append_step_list(Element* e) {
    SimpleVector<string> values;
    texts(e, values);   // a null list adds nothing
    for (int i = 0; i < values.size(); ++i) stepList.insert(values[i]);
}

void KwMachine::append_step(const string& s) { stepList.insert(s); }

void KwMachine::cancelTransactions() {
    static int logged = 0;
    if (!logged) {
        logged = 1;
        dprintfx(D_ALWAYS, 0,
                 "KwMachine::cancelTransactions: machine %s has no outbound queues of its own; "
                 "nothing is cancelled here.\n",
                 name.chars());
    }
}

int KwMachine::reInit() {
    if (KwConfig::isHybrid(sub_type())) return 1;
    if (!default_values) return 0;
    init(name);
    return 1;
}

// ---- adapters and resources ----

void KwMachine::addAdapter(KwAdapter* a) {
    if (!a) return;
    a->get_ref(nullptr);
    adapterList.insert_last(a);
}

KwAdapter* KwMachine::get_adapter_by_ifname(const string& ifname) {
    UiList<KwAdapter>::cursor_t cur = nullptr;
    while (KwAdapter* a = adapterList.next(cur))
        if (a->interfaceName == ifname) return a;
    return nullptr;
}

KwAdapter* KwMachine::get_adapter(AdapterReq& req) {
    UiList<KwAdapter>::cursor_t cur = nullptr;
    while (KwAdapter* a = adapterList.next(cur))
        if (a->adapterName() == req.name || a->networkType() == req.name) return a;
    return nullptr;
}

void KwMachine::addResource(KwResource* r) {
    if (!r) return;
    r->get_ref(nullptr);
    resourceList.insert_last(r);
}

KwResource* KwMachine::findResource(const char* n) {
    UiList<KwResource>::cursor_t cur = nullptr;
    while (KwResource* r = resourceList.next(cur))
        if (strcmpx(r->name.chars(), n) == 0) return r;
    return nullptr;
}

Element* KwMachine::getResource(const char* n, int) { return findResource(n); }

KwResource* KwMachine::getFirstResource(UiList<KwResource>::cursor_t& cursor) {
    cursor = nullptr;
    return resourceList.next(cursor);
}

KwResource* KwMachine::getNextResource(UiList<KwResource>::cursor_t& cursor) {
    return resourceList.next(cursor);
}

KwMachine* KwMachine::locate(Element& key) {
    string n;
    key.to_string(n);
    Machine* m = Machine::find_machine(n.chars());
    KwMachine* km = dynamic_cast<KwMachine*>(m);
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
    return dynamic_cast<KwMachine*>(m);
}

// ---- stream form ----
//
// Every member below as a (number, element) pair, in this order; the
// adapters (25003) and resources (MS_MACHINE_RESOURCES) as a count element
// followed by that many records. The decoder accepts the pairs in any order
// and reads and drops numbers it does not know.

static const int kMachineItems[] = {
    MS_MACHINE_NAME, MS_MACHINE_ALIASES, MS_MACHINE_RESERVATION_LIST,
    KWS_MACHINE_ARCHITECTURE, KWS_MACHINE_CPUS, KWS_MACHINE_CUSTOM_METRIC, KWS_MACHINE_DISK,
    KWS_MACHINE_FEATURES, KWS_MACHINE_LOAD_AVERAGE, KWS_MACHINE_MACHINE_SPEED,
    KWS_MACHINE_MACH_OPERATING_SYSTEM, KWS_MACHINE_MASTER_NODE_EXCLUSIVE, KWS_MACHINE_OPSYS,
    KWS_MACHINE_POOLS, KWS_MACHINE_REAL_MEMORY, MS_MACHINE_STEP_LIST, KWS_MACHINE_SUBNET,
    KWS_MACHINE_SWAP_SPACE, KWS_MACHINE_HIERARCHICAL_LEVEL_DELAY, KWS_MACHINE_KEYBOARD_IDLE,
    KWS_MACHINE_TMP, KWS_MACHINE_STARTD_CONFIGTIME, KWS_MACHINE_STARTD_MICROSEC_TIME,
    KWS_MACHINE_STARTD_ENTEREDSTATE, KWS_MACHINE_STARTD_RUNNING, KWS_MACHINE_STARTD_STATE,
    KWS_MACHINE_STARTD_KWVERSION, KWS_MACHINE_STARTD_CKPTVERSION, KWS_MACHINE_FREE_REAL_MEMORY,
    KWS_MACHINE_PAGES_PAGED_IN, KWS_MACHINE_PAGES_PAGED_OUT, KWS_MACHINE_PAGES_FREED,
    KWS_MACHINE_PAGES_SCANNED, KWS_MACHINE_LARGE_PAGE_SIZE, KWS_MACHINE_LARGE_PAGE_COUNT,
    KWS_MACHINE_LARGE_PAGE_FREE, KWS_MACHINE_LARGE_PAGE_REAL_MEMORY, KWS_MACHINE_TOTAL_REAL_MEMORY,
    KWS_MACHINE_LEVEL, MS_MACHINE_SCHEDD_STATE, MS_MACHINE_STATUS_TIME, KWS_MACHINE_SCHEDD_RUNS_HERE,
    KWS_MACHINE_STARTD_RUNS_HERE, MS_MACHINE_MAX_JOBS_SCHEDULED, MS_MACHINE_RESERVATION_PERMITTED,
    MS_MACHINE_FLAGS, KWS_MACHINE_SMT_STATE, MS_MACHINE_RSET_SUPPORT, MS_MACHINE_CPU_AFFINITY,
    MS_MACHINE_CUSTOM_METRIC_COMMAND, MS_MACHINE_EXECUTE_DIR,
};

// The step counts of a job queue daemon's machine report, in the report's
// order; routed only when the stream's top byte is 0x23.
static const int kStepCountItems[] = {
    MS_MACHINE_COMPLETED_STEPS, MS_MACHINE_HELD_STEPS, MS_MACHINE_IDLE_STEPS, MS_MACHINE_NOT_RUN_STEPS,
    MS_MACHINE_PENDING_STEPS, MS_MACHINE_REMOVE_PENDING_STEPS, MS_MACHINE_REMOVED_STEPS,
    MS_MACHINE_RUNNING_STEPS, MS_MACHINE_STARTING_STEPS, MS_MACHINE_TOTAL_STEPS, MS_MACHINE_UNEXPANDED_STEPS,
};

int KwMachine::encode(KwStream& s) {
    for (int spec : kMachineItems)
        if (!route_variable(s, ms_spec(spec))) return 0;
    if ((s.routeFlag() >> 24) == 0x23)
        for (int spec : kStepCountItems)
            if (!route_variable(s, ms_spec(spec))) return 0;
    if (!route_variable(s, KWS_MACHINE_ADAPTERS)) return 0;
    UiList<KwAdapter>::cursor_t cur = nullptr;
    while (KwAdapter* a = adapterList.next(cur)) {
        if (!encodeRecord(s, a)) return 0;
    }
    if (!route_variable(s, ms_spec(MS_MACHINE_RESOURCES))) return 0;
    UiList<KwResource>::cursor_t rc = nullptr;
    while (KwResource* r = resourceList.next(rc)) {
        if (!encodeRecord(s, r)) return 0;
    }
    return 1;
}

int KwMachine::decode(KW_Specification spec, KwStream& s) {
    if (spec == KWS_MACHINE_ADAPTERS) {
        int n = 0;
        if (!decodeCount(s, MAX_ROUTED_ADAPTERS, n)) return 0;
        while (KwAdapter* a = adapterList.delete_first()) a->rel_ref(nullptr);
        for (int i = 0; i < n; ++i) {
            KwAdapter* a = decodeRecord<KwAdapter>(s);
            if (!a) return 0;
            addAdapter(a);
        }
        return 1;
    }
    if (static_cast<int>(spec) == MS_MACHINE_RESOURCES) {
        int n = 0;
        if (!decodeCount(s, MAX_ROUTED_RESOURCES, n)) return 0;
        while (KwResource* r = resourceList.delete_first()) r->rel_ref(nullptr);
        for (int i = 0; i < n; ++i) {
            KwResource* r = decodeRecord<KwResource>(s);
            if (!r) return 0;
            addResource(r);
        }
        return 1;
    }
    return decodeItem(*this, spec, s);
}

int KwMachine::insert(KW_Specification spec, Element* value) { return insert_own(spec, value); }

int KwMachine::do_insert(KW_Specification spec, Element* e) {
    if (!e) return 0;
    switch (static_cast<int>(spec)) {
    case MS_MACHINE_NAME: {
        // A machine's identity is its registration: only a record without
        // a name takes one from the stream.
        string n;
        if (!setText(e, n)) return 0;
        if (name.empty()) init(n);
        return 1;
    }
    case MS_MACHINE_ALIASES: {
        // A peer's aliases stay with the record: they are not entered in
        // the registry, so a peer cannot make names find this machine.
        SimpleVector<string> v;
        texts(e, v);
        KW_WRITE_LOCK(MachineSync, "MachineSync");
        for (int i = 0; i < v.size(); ++i)
            if (!aliasList.find(v[i], nullptr)) aliasList.insert(v[i]);
        KW_RELEASE_LOCK(MachineSync, "MachineSync");
        return 1;
    }
    case MS_MACHINE_RESERVATION_LIST: return setTexts(e, reservationList);
    case KWS_MACHINE_ARCHITECTURE: return setText(e, architecture);
    case KWS_MACHINE_CPUS: return setInt(e, cpus);
    case KWS_MACHINE_CUSTOM_METRIC: return setInt(e, custom_metric);
    case KWS_MACHINE_DISK: return setInt64(e, disk);
    case KWS_MACHINE_FEATURES: return setTexts(e, featureList);
    case KWS_MACHINE_LOAD_AVERAGE: return setFloat(e, load_average);
    case KWS_MACHINE_MACHINE_SPEED: return setFloat(e, machine_speed);
    case KWS_MACHINE_MACH_OPERATING_SYSTEM: return setInt(e, mach_operating_system);
    case KWS_MACHINE_MASTER_NODE_EXCLUSIVE: return setInt(e, master_node_exclusive);
    case KWS_MACHINE_OPSYS: return setText(e, opsys);
    case KWS_MACHINE_POOLS: return setInts(e, poolList);
    case KWS_MACHINE_REAL_MEMORY: return setInt64(e, real_memory);
    case MS_MACHINE_STEP_LIST: return setTexts(e, stepList);
    case KWS_MACHINE_SUBNET: return setText(e, subnet);
    case KWS_MACHINE_SWAP_SPACE: return setInt64(e, swap_space);
    case KWS_MACHINE_HIERARCHICAL_LEVEL_DELAY: {
        double d;
        if (!setFloat(e, d)) return 0;
        set_hierarchical_level_delay(d);
        return 1;
    }
    case KWS_MACHINE_KEYBOARD_IDLE: return setInt(e, keyboard_idle);
    case KWS_MACHINE_TMP: return setInt64(e, tmp);
    case KWS_MACHINE_STARTD_CONFIGTIME: return setInt(e, startd_configtime);
    case KWS_MACHINE_STARTD_MICROSEC_TIME: return setInt(e, startd_microsec_time);
    case KWS_MACHINE_STARTD_ENTEREDSTATE: return setInt(e, startd_enteredstate);
    case KWS_MACHINE_STARTD_RUNNING: return setInt(e, startd_running);
    case KWS_MACHINE_STARTD_STATE: return setText(e, startd_state);
    case KWS_MACHINE_STARTD_KWVERSION: return setText(e, startd_kwversion);
    case KWS_MACHINE_STARTD_CKPTVERSION: return setInt(e, startd_ckptversion);
    case KWS_MACHINE_FREE_REAL_MEMORY: return setInt64(e, free_real_memory);
    case KWS_MACHINE_PAGES_PAGED_IN: return setInt64(e, pages_paged_in);
    case KWS_MACHINE_PAGES_PAGED_OUT: return setInt64(e, pages_paged_out);
    case KWS_MACHINE_PAGES_FREED: return setInt64(e, pages_freed);
    case KWS_MACHINE_PAGES_SCANNED: return setInt64(e, pages_scanned);
    case KWS_MACHINE_LARGE_PAGE_SIZE: return setInt64(e, large_page_size);
    case KWS_MACHINE_LARGE_PAGE_COUNT: return setInt64(e, large_page_count);
    case KWS_MACHINE_LARGE_PAGE_FREE: return setInt64(e, large_page_free);
    case KWS_MACHINE_LARGE_PAGE_REAL_MEMORY: return setInt64(e, large_page_real_memory);
    case KWS_MACHINE_TOTAL_REAL_MEMORY: return setInt64(e, total_real_memory);
    case KWS_MACHINE_LEVEL: return setText(e, level);
    case MS_MACHINE_SCHEDD_STATE: return setInt(e, schedd_state);
    case MS_MACHINE_COMPLETED_STEPS: return setInt(e, completed_steps);
    case MS_MACHINE_HELD_STEPS: return setInt(e, held_steps);
    case MS_MACHINE_IDLE_STEPS: return setInt(e, idle_steps);
    case MS_MACHINE_NOT_RUN_STEPS: return setInt(e, not_run_steps);
    case MS_MACHINE_PENDING_STEPS: return setInt(e, pending_steps);
    case MS_MACHINE_REMOVE_PENDING_STEPS: return setInt(e, remove_pending_steps);
    case MS_MACHINE_REMOVED_STEPS: return setInt(e, removed_steps);
    case MS_MACHINE_RUNNING_STEPS: return setInt(e, running_steps);
    case MS_MACHINE_STARTING_STEPS: return setInt(e, starting_steps);
    case MS_MACHINE_TOTAL_STEPS: return setInt(e, total_steps);
    case MS_MACHINE_UNEXPANDED_STEPS: return setInt(e, unexpanded_steps);
    case MS_MACHINE_STATUS_TIME: return setInt(e, status_time);
    case KWS_MACHINE_SCHEDD_RUNS_HERE: return setInt(e, schedd_runs_here);
    case KWS_MACHINE_STARTD_RUNS_HERE: return setInt(e, startd_runs_here);
    case MS_MACHINE_MAX_JOBS_SCHEDULED: return setInt(e, max_jobs_scheduled);
    case MS_MACHINE_RESERVATION_PERMITTED: return setInt(e, reservation_permitted);
    case MS_MACHINE_FLAGS: return setInt(e, machine_flags);
    case KWS_MACHINE_SMT_STATE: return setInt(e, smt_state);
    case MS_MACHINE_RSET_SUPPORT: return setInt(e, rset_support_type);
    case MS_MACHINE_CPU_AFFINITY: return setText(e, cpu_affinity_mode);
    case MS_MACHINE_CUSTOM_METRIC_COMMAND: return setText(e, custom_metric_command);
    case MS_MACHINE_EXECUTE_DIR: return setText(e, execute_dir);
    default: return 0;
    }
}

Element* KwMachine::fetch(const char* n) {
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
    if (n) {
        for (auto& v : vars)
            if (strcasecmp(v.name, n) == 0) return fetch(ms_spec(v.spec));
    }
    return Context::fetch(n);
}

Element* KwMachine::fetch(KW_Specification spec) {
    switch (static_cast<int>(spec)) {
    case MS_MACHINE_NAME: return Element::allocate_string(name);
    case MS_MACHINE_ALIASES: {
        Vector<string> v;
        KW_READ_LOCK(MachineSync, "MachineSync");
        for (int i = 0; i < aliasList.size(); ++i) v.insert(aliasList[i]);
        KW_RELEASE_LOCK(MachineSync, "MachineSync");
        return Element::allocate_array(KWT_STRING, &v);
    }
    case MS_MACHINE_RESERVATION_LIST: return Element::allocate_array(KWT_STRING, &reservationList);
    case KWS_MACHINE_ADAPTERS: return Element::allocate_int(adapterList.count);
    case MS_MACHINE_RESOURCES: return Element::allocate_int(resourceList.count);
    case KWS_MACHINE_ARCHITECTURE: return Element::allocate_string(architecture);
    case KWS_MACHINE_CPUS: return Element::allocate_int(cpus);
    case KWS_MACHINE_CUSTOM_METRIC: return Element::allocate_int(custom_metric);
    case KWS_MACHINE_DISK: return Element::allocate_int64(disk);
    case KWS_MACHINE_FEATURES: return Element::allocate_array(KWT_STRING, &featureList);
    case KWS_MACHINE_LOAD_AVERAGE: return Element::allocate_float(load_average);
    case KWS_MACHINE_MACHINE_SPEED: return Element::allocate_float(machine_speed);
    case KWS_MACHINE_MACH_OPERATING_SYSTEM: return Element::allocate_int(mach_operating_system);
    case KWS_MACHINE_MASTER_NODE_EXCLUSIVE: return Element::allocate_int(master_node_exclusive);
    case KWS_MACHINE_OPSYS: return Element::allocate_string(opsys);
    case KWS_MACHINE_POOLS: return Element::allocate_array(KWT_INTEGER, &poolList);
    case KWS_MACHINE_REAL_MEMORY: return Element::allocate_int64(real_memory);
    case MS_MACHINE_STEP_LIST: return Element::allocate_array(KWT_STRING, &stepList);
    case KWS_MACHINE_SUBNET: return Element::allocate_string(subnet);
    case KWS_MACHINE_SWAP_SPACE: return Element::allocate_int64(swap_space);
    case KWS_MACHINE_HIERARCHICAL_LEVEL_DELAY: return Element::allocate_float(hierarchical_level_delay);
    case KWS_MACHINE_KEYBOARD_IDLE: return Element::allocate_int(keyboard_idle);
    case KWS_MACHINE_TMP: return Element::allocate_int64(tmp);
    case KWS_MACHINE_STARTD_CONFIGTIME: return Element::allocate_int(startd_configtime);
    case KWS_MACHINE_STARTD_MICROSEC_TIME: return Element::allocate_int(startd_microsec_time);
    case KWS_MACHINE_STARTD_ENTEREDSTATE: return Element::allocate_int(startd_enteredstate);
    case KWS_MACHINE_STARTD_RUNNING: return Element::allocate_int(startd_running);
    case KWS_MACHINE_STARTD_STATE: return Element::allocate_string(startd_state);
    case KWS_MACHINE_STARTD_KWVERSION: return Element::allocate_string(startd_kwversion);
    case KWS_MACHINE_STARTD_CKPTVERSION: return Element::allocate_int(startd_ckptversion);
    case KWS_MACHINE_FREE_REAL_MEMORY: return Element::allocate_int64(free_real_memory);
    case KWS_MACHINE_PAGES_PAGED_IN: return Element::allocate_int64(pages_paged_in);
    case KWS_MACHINE_PAGES_PAGED_OUT: return Element::allocate_int64(pages_paged_out);
    case KWS_MACHINE_PAGES_FREED: return Element::allocate_int64(pages_freed);
    case KWS_MACHINE_PAGES_SCANNED: return Element::allocate_int64(pages_scanned);
    case KWS_MACHINE_LARGE_PAGE_SIZE: return Element::allocate_int64(large_page_size);
    case KWS_MACHINE_LARGE_PAGE_COUNT: return Element::allocate_int64(large_page_count);
    case KWS_MACHINE_LARGE_PAGE_FREE: return Element::allocate_int64(large_page_free);
    case KWS_MACHINE_LARGE_PAGE_REAL_MEMORY: return Element::allocate_int64(large_page_real_memory);
    case KWS_MACHINE_TOTAL_REAL_MEMORY: return Element::allocate_int64(total_real_memory);
    case KWS_MACHINE_LEVEL: return Element::allocate_string(level);
    case MS_MACHINE_SCHEDD_STATE: return Element::allocate_int(schedd_state);
    case MS_MACHINE_COMPLETED_STEPS: return Element::allocate_int(completed_steps);
    case MS_MACHINE_HELD_STEPS: return Element::allocate_int(held_steps);
    case MS_MACHINE_IDLE_STEPS: return Element::allocate_int(idle_steps);
    case MS_MACHINE_NOT_RUN_STEPS: return Element::allocate_int(not_run_steps);
    case MS_MACHINE_PENDING_STEPS: return Element::allocate_int(pending_steps);
    case MS_MACHINE_REMOVE_PENDING_STEPS: return Element::allocate_int(remove_pending_steps);
    case MS_MACHINE_REMOVED_STEPS: return Element::allocate_int(removed_steps);
    case MS_MACHINE_RUNNING_STEPS: return Element::allocate_int(running_steps);
    case MS_MACHINE_STARTING_STEPS: return Element::allocate_int(starting_steps);
    case MS_MACHINE_TOTAL_STEPS: return Element::allocate_int(total_steps);
    case MS_MACHINE_UNEXPANDED_STEPS: return Element::allocate_int(unexpanded_steps);
    case MS_MACHINE_STATUS_TIME: return Element::allocate_int(status_time);
    case KWS_MACHINE_SCHEDD_RUNS_HERE: return Element::allocate_int(schedd_runs_here);
    case KWS_MACHINE_STARTD_RUNS_HERE: return Element::allocate_int(startd_runs_here);
    case MS_MACHINE_MAX_JOBS_SCHEDULED: return Element::allocate_int(max_jobs_scheduled);
    case MS_MACHINE_RESERVATION_PERMITTED: return Element::allocate_int(reservation_permitted);
    case MS_MACHINE_FLAGS: return Element::allocate_int(machine_flags);
    case KWS_MACHINE_SMT_STATE: return Element::allocate_int(smt_state);
    case MS_MACHINE_RSET_SUPPORT: return Element::allocate_int(rset_support_type);
    case MS_MACHINE_CPU_AFFINITY: return Element::allocate_string(cpu_affinity_mode);
    case MS_MACHINE_CUSTOM_METRIC_COMMAND: return Element::allocate_string(custom_metric_command);
    case MS_MACHINE_EXECUTE_DIR: return Element::allocate_string(execute_dir);
    default: return nullptr;
    }
}
