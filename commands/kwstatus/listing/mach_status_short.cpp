/*
 * Turns machine records into the flat short and adapter records, and supplies the texts, state
 * words, sort order and number formats that the listings share. The builders walk a machine's
 * adapters, resources and MCMs with cursors that start at null, drop duplicates where entries can
 * repeat, and join the rest into strings. Aggregate adapters get special care: their member switch
 * adapters are collected through a functor and used for both the connectivity and the adapter
 * texts. Building a resources text also sets the global footnote flags, so these have their final
 * value only after all machines of a listing have been built.
 */
#include "listing/mach_status_short.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "common/cmd_lists.h"
#include "foundation/log/kw_debug.h"
#include "listing/cluster_listing.h"
#include "listing/kwstatus_options.h"
#include "records/machine/kw_adapter.h"
#include "records/job/rset_req.h"
#include "records/machine/kw_machine.h"
#include "records/machine/kw_mcm.h"
#include "records/machine/mcm_manager.h"
#include "records/machine/kw_resource.h"
#include "records/machine/kw_runclass.h"

int W_option = 0;
int Cmd_Debug = 0;
std::vector<std::string> schedule_by_resources_list;
// This flag and the next two are only ever set to 1 by MachineResourcesText and not cleared here,
// so one marked resource on one machine is enough for the whole run.
int schedule_by_resources_flag1 = 0;
int resources_from_startd = 0;
int resource_generated = 0;
int some_startd_is_down = 0;

// Ignores case. A null or unlisted state gives the question marks; plain "Drain" is not in the
// table, so callers have to turn it into "Draining" or "Drained" first, as CreateMachStatusShort
// does. The result is a constant string that must not be freed.
const char* ShortenState(const char* s)
{
    static const std::pair<const char*, const char*> table[] = {
        {"Avail", "Avail"},       {"Running", "Run"}, {"Busy", "Busy"},        {"Suspend", "Suspnd"},
        {"Killed", "Kill"},       {"Checkpointing", "Ckpt"}, {"Idle", "Idle"}, {"Down", "Down"},
        {"None", "None"},         {"Flush", "Flush"}, {"Drained", "Drned"},    {"Draining", "Drning"},
        {"Reserved", "Resrvd"}};
    if (s)
        for (const auto& e : table)
            if (strcasecmp(s, e.first) == 0) return e.second;
    return "(\?\?\?)";
}

// Code 7 is the one the record builders test for when they set scheddAvail; 5, 6 and anything else
// unlisted read "Unknown".
const char* schedd_state_text(int code)
{
    switch (code) {
    case 0: return "Avail";
    case 1: return "Drained";
    case 2: return "Draining";
    case 3: return "Flushed";
    case 4: return "Flushing";
    case 7: return "Down";
    default: return "Unknown";
    }
}

// The sign is tested first, so with a limit of 100, -5 gives -1, 40 stays 40 and 150 gives 100.
long long z_imax64(long long v, long long u) { return v < 0 ? -1 : v < u ? v : u; }

// The limits lie just under 100 and 1000 so that rounding cannot add a digit: 99.996 with two
// decimals would print as "100.00", but here it takes one decimal and prints "100.0", which keeps
// to five characters.
const char* p_ndec(double v) { return v < 99.99 ? "%.2f" : v < 999.9 ? "%.1f" : "%.0f"; }

// Orders by architecture, then operating system, then name, so machines of one platform stand
// together. The comparison respects case, and the result is negative, zero or positive as a sort
// function expects.
int Name_Comp(const MACH_STATUS_SHORT* a, const MACH_STATUS_SHORT* b)
{
    if (int c = a->arch.compare(b->arch)) return c;
    if (int c = a->opsys.compare(b->opsys)) return c;
    return a->name.compare(b->name);
}

std::string VectorStringToChar3(const Vector<string>& v, int separate)
{
    std::string out;
    for (int i = 0; i < v.size(); i++) {
        std::string add = (i && separate ? " " : "") + std::string(v[i].chars());
        // The blank counts as part of the entry. With 8000 characters joined, an entry of 200
        // would make 8200 and ends the joining: entries are never cut in the middle, and later
        // ones are not tried even if they would fit. The warning shows only with Cmd_Debug.
        if (out.size() + add.size() > 8190) {
            if (Cmd_Debug) {
                dprintfx(3, 0, "Warning: buffer size of 8192 bytes exceeded. The following string will be truncated.\n");
                dprintfx(3, 0, "%s\n", out.c_str());
            }
            break;
        }
        out += add;
    }
    return out;
}

int MachineHasAggregateAdapter(KwMachine* m)
{
    if (m == nullptr) return 0;
    UiList<KwAdapter>::cursor_t cur = nullptr;
    for (KwAdapter* a = m->adapters().next(cur); a != nullptr; a = m->adapters().next(cur))
        if (a->isType(KWT_ADAPTER_MANAGER)) return 1;
    return 0;
}

int isMachineHasIBswitchAdapters(KwMachine* m)
{
    if (m == nullptr) return 0;
    UiList<KwAdapter>::cursor_t cur = nullptr;
    for (KwAdapter* a = m->adapters().next(cur); a != nullptr; a = m->adapters().next(cur)) {
        if (a->isType(KWT_IB_SWITCH_ADAPTER_144) || a->isType(KWT_IB_SWITCH_ADAPTER_145)) return 1;
        // A switch adapter of an InfiniBand network stands for those kinds.
        if (a->isType(KWT_SWITCH_ADAPTER) && strcasecmp(a->networkType().chars(), "InfiniBand") == 0) return 1;
    }
    return 0;
}

namespace {

// The member switch adapters of an aggregate adapter, in order.
std::vector<KwAdapter*> members_of(KwAdapter* a)
{
    struct Collect : AdapterFunctor {
        std::vector<KwAdapter*> out;
        int operator()(KwSwitchAdapter* sw) override
        {
            out.push_back(sw);
            return 1;
        }
    } collect;
    // An adapter that is not an aggregate fails the cast and yields an empty list.
    if (KwAdapterManager* mgr = dynamic_cast<KwAdapterManager*>(a)) mgr->traverse(collect);
    return collect.out;
}

}  // namespace

void MachineConnectivityInfo(KwMachine* m, string& text)
{
    if (m == nullptr) return;
    // The members of the aggregate adapters when there are any, else the
    // machine's own adapters; of these the listed switch adapters.
    std::vector<KwAdapter*> considered;
    // Decides for the whole machine: once one aggregate adapter exists, only members of aggregates
    // are considered and the machine's other adapters are passed over.
    const int aggregate = MachineHasAggregateAdapter(m);
    UiList<KwAdapter>::cursor_t cur = nullptr;
    for (KwAdapter* a = m->adapters().next(cur); a != nullptr; a = m->adapters().next(cur)) {
        if (!aggregate) {
            considered.push_back(a);
        } else if (a->isType(KWT_ADAPTER_MANAGER)) {
            std::vector<KwAdapter*> more = members_of(a);
            considered.insert(considered.end(), more.begin(), more.end());
        }
    }
    std::vector<KWSTATUS_MACH_CONN> conns;
    for (KwAdapter* a : considered) {
        KwSwitchAdapter* sw = dynamic_cast<KwSwitchAdapter*>(a);
        if (sw == nullptr || !a->isType(KWT_SWITCH_ADAPTER) || a->isType(KWT_ADAPTER_UNLISTED)) continue;
        // The adapter's connection to its network: its interface is up.
        const int connected = sw->opState == 1 ? 1 : 0;
        // One entry per network, in the order first met. Several adapters on the same network are
        // merged, and the network counts as connected when at least one of them is.
        bool merged = false;
        for (KWSTATUS_MACH_CONN& c : conns)
            if (c.networkId == sw->networkId) {
                merged = true;
                c.connected = c.connected || connected;
                break;
            }
        if (!merged) conns.push_back({sw->networkId, connected});
    }
    std::string out;
    for (const KWSTATUS_MACH_CONN& c : conns) {
        char buf[64];
        // Two networks 7 (up) and 9 (down) give "7:1,9:0". The longest piece, with a 20-digit
        // identifier, fits well within the buffer.
        std::snprintf(buf, sizeof buf, "%s%llu:%d", out.empty() ? "" : ",", c.networkId, c.connected);
        out += buf;
    }
    // Replaces the caller's text even when no adapter qualified, which leaves it empty.
    text = out.c_str();
}

std::string MachineResourcesText(KwMachine& m)
{
    Vector<string> texts;
    UiList<KwResource>::cursor_t cur = nullptr;
    for (KwResource* r = m.getFirstResource(cur); r != nullptr; r = m.getNextResource(cur)) {
        // The RDMA resource is left out for a machine with InfiniBand switch adapters; because the
        // loop moves on before display(), it raises no footnote either.
        if (strcasecmp(r->name.chars(), "RDMA") == 0 && isMachineHasIBswitchAdapters(&m)) continue;
        string t;
        // The returned bits say which footnote marks the text carries. They are recorded before
        // the duplicate check, so a repeated entry still raises its flags.
        const int marks = r->display(schedule_by_resources_list, t);
        if (marks & KwResource::DISPLAY_NOT_SCHEDULED) schedule_by_resources_flag1 = 1;
        if (marks & KwResource::DISPLAY_FROM_STARTD) resources_from_startd = 1;
        if (marks & KwResource::DISPLAY_GENERATED) resource_generated = 1;
        bool seen = false;
        // Compares the full text, so two resources of the same name but with different amounts
        // both stay.
        for (int i = 0; i < texts.size(); i++) seen = seen || texts[i] == t;
        if (!seen) texts.insert(t);
    }
    return VectorStringToChar4(texts, " ", W_option ? 0 : 2048);
}

std::string MachineMcmText(KwMachine& m, int margin)
{
    string text;
    if (McmManager* mgr = m.mcmMgr()) {
        UiList<KwMcm>::cursor_t cur = nullptr;
        for (KwMcm* mcm = mgr->mcms().next(cur); mcm != nullptr; mcm = mgr->mcms().next(cur)) {
            string one;
            text += mcm->format(one);
        }
    }
    // Applied once to the joined text of all MCMs. The argument only switches the margin on; its
    // width is fixed here.
    if (margin) text.margin("             ");
    return text.chars();
}

// Unlike CreateMachStatusLong this does not clear the record first, and mcm is assigned only for
// MCM affinity. Pass a fresh record, or the previous machine's MCM text could remain.
void CreateMachStatusShort(KwMachine& m, MACH_STATUS_SHORT& r, string clusterName)
{
    r.name = m.name.chars();
    r.scheddAvail = m.schedd_state != 7;
    r.startdAvail = strcasecmp(m.startd_state.chars(), "Down") != 0;
    r.scheddState = schedd_state_text(m.schedd_state);
    r.inq = m.total_steps;
    auto pos = [](int v) { return v < 0 ? 0 : v; };
    // Each count is clamped on its own before adding: -1, 2, 0 and 3 give 5, where a clamp on the
    // sum would give 4.
    r.act = pos(m.pending_steps) + pos(m.remove_pending_steps) + pos(m.starting_steps) + pos(m.running_steps);
    r.running = m.startd_running;
    r.startdState = m.startd_state.chars();
    if (r.startdState == "Drain") r.startdState = r.running ? "Draining" : "Drained";
    r.load = m.load_average < 0 ? 0 : m.load_average;
    r.idle = m.keyboard_idle > 9999 ? 9999 : m.keyboard_idle;
    r.arch = m.architecture.chars();
    r.opsys = m.opsys.chars();
    r.freeVMem = m.swap_space;
    r.memory = m.real_memory;
    r.freeDisk = m.disk;
    r.maxTasks = m.currentRunpolicy != nullptr ? m.currentRunpolicy->max_starters : -1;
    r.cpus = m.cpus;
    r.customMetric = m.custom_metric;
    r.resources = MachineResourcesText(m);
    if (m.rset_support_type == RSET_MCM_AFFINITY) r.mcm = MachineMcmText(m, 1);
    r.clusterName = clusterName.chars();
}

void CreateAdapterStatusLong(KwMachine& m, ADAPTER_STATUS_LONG& r)
{
    r.name = m.name.chars();
    Vector<string> entries;
    UiList<KwAdapter>::cursor_t cur = nullptr;
    // Produces "name(network,interface,address)" with a newline, so each adapter and each member
    // stands on its own line.
    auto text_of = [](KwAdapter* a) {
        return std::string(a->adapterName().chars()) + "(" + a->networkType().chars() + "," + a->interfaceName.chars() +
               "," + a->interfaceAddress.chars() + ")\n";
    };
    for (KwAdapter* a = m.adapters().next(cur); a != nullptr; a = m.adapters().next(cur)) {
        // An adapter without a name is skipped, and when it is an aggregate its members go with
        // it.
        if (a->adapterName().empty()) continue;
        std::string t = text_of(a);
        // An aggregate adapter's entry lists its member switch adapters too.
        if (a->isType(KWT_ADAPTER_MANAGER))
            for (KwAdapter* member : members_of(a)) t += text_of(member);
        // An aggregate and its members form one entry, so duplicates are recognised on the whole
        // group and not line by line.
        string e(t.c_str());
        bool seen = false;
        for (int i = 0; i < entries.size(); i++) seen = seen || entries[i] == e;
        if (!seen) entries.insert(e);
    }
    // No separator is needed since every entry ends in a newline. The length limit of the join
    // applies, so a very long list loses whole entries at its end.
    r.adapters = VectorStringToChar3(entries, 0);
}
