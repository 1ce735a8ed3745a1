/*
 * Counts and books what steps hold on a machine's adapters: uses, exclusive uses and, on a switch
 * adapter, windows and their memory. The amounts have a real layer for what is charged, a virtual
 * layer for the plan and a requirement layer, which account, unbook and release use as scratch
 * space. canService asks tasksFor how much room is left, book creates a usage and enters it in the
 * plan or the real layer, charge moves a planned usage to the real layer, and release gives it
 * back. An adapter manager hands these questions to one of its member switch adapters.
 */
#include "records/machine/kw_adapter.h"

#include <algorithm>
#include <climits>
#include <iterator>

#include "foundation/log/kw_debug.h"
#include "foundation/objects/field_io.h"
#include "foundation/objects/machine_specs.h"
#include "records/machine/adapter_req.h"
#include "records/machine/node_machine_usage.h"
#include "records/machine/virtual_spaces.h"

int KwAdapter::_can_service_when = 0;
// 0 means no restriction. Another value makes KwSwitchAdapter::canServe accept just the adapters
// whose networkId equals it, except for sn_all and for callers that pass anyFabric.
unsigned long long KwSwitchAdapter::_use_fabric_global = 0;

namespace {
Context* allocAdapter() { return new KwAdapter; }
Context* allocSwitchAdapter() { return new KwSwitchAdapter; }
Context* allocAdapterManager() { return new KwAdapterManager; }
// The constructor of the static object below registers the three classes during static
// initialization, so that the factory can make them by type number.
struct RegisterAdapterAllocators {
    RegisterAdapterAllocators() {
        context_factory().add_context_allocator(KWT_ADAPTER, allocAdapter);
        context_factory().add_context_allocator(KWT_SWITCH_ADAPTER, allocSwitchAdapter);
        context_factory().add_context_allocator(KWT_ADAPTER_MANAGER, allocAdapterManager);
    }
} registerAdapterAllocators;
}  // namespace

// planGeneration starts at 1 because a usage with plannedIn 0 counts as not booked; a generation
// of 0 would make the two indistinguishable.
KwAdapter::KwAdapter() : memory(0), opState(0), use_count(AMOUNT_USED), exclusive_use(AMOUNT_USED), planGeneration(1) {}
KwAdapter::~KwAdapter() {}

// The key's text becomes the adapter's name. No reference is taken here on the new object.
KwAdapter* KwAdapter::allocate(Element& key) {
    KwAdapter* a = new KwAdapter;
    string n;
    a->init(key.to_string(n));
    return a;
}

// Compares the element's text with the adapter name; a null element matches nothing.
int KwAdapter::matches(Element* e) {
    if (!e) return 0;
    string t;
    e->to_string(t);
    return t == name;
}

void KwAdapter::visit(jobcodec::FieldIO& io) {
    io.item(MS_ADAPTER_NAME, name);
    io.item(MS_ADAPTER_NETWORK_TYPE, network_type);
    io.item(MS_ADAPTER_INTERFACE_NAME, interfaceName);
    io.item(MS_ADAPTER_INTERFACE_ADDRESS, interfaceAddress);
    io.item(MS_ADAPTER_NETMASK, netmask);
    io.item(MS_ADAPTER_COMM_INTERFACE, commInterface);
    io.item(MS_ADAPTER_MEMORY, memory);
    io.item(MS_ADAPTER_OP_STATE, opState);
    // The use count is answered to fetch only: it neither travels nor is
    // stored.
    if (io.mode == jobcodec::FieldIO::FETCH) {
        int uses = useCount();
        io.item(MS_ADAPTER_USE_COUNT, uses);
    }
}
JOBCODEC_DEFINE_TOLERANT(KwAdapter)

KwSwitchAdapter::KwSwitchAdapter()
    : networkId(0), lid(0), windowCount(0), ready(0), mcmId(-1), windows_used(AMOUNT_USED), window_memory(AMOUNT_USED),
      usableSpace(-1), usableFirst(0) {}

void KwSwitchAdapter::visit(jobcodec::FieldIO& io) {
    KwAdapter::visit(io);
    io.item(MS_ADAPTER_NETWORK_ID, networkId);
    io.item(MS_ADAPTER_LID, lid);
    io.item(MS_ADAPTER_WINDOW_COUNT, windowCount);
    io.item(MS_ADAPTER_WINDOW_IDS, windowIds);
    io.item(MS_ADAPTER_READY, ready);
    io.item(MS_ADAPTER_MCM_ID, mcmId);
}

std::vector<int> KwSwitchAdapter::usableWindowIds() const
{
    // A window id is a task's handle on the adapter: one reported twice
    // would go to two tasks, a negative one names no window.
    std::vector<int> ids;
    ids.reserve(static_cast<size_t>(windowIds.size()));
    for (int i = 0; i < windowIds.size(); i++)
        if (windowIds[i] >= 0)
            ids.push_back(windowIds[i]);
    // unique drops adjacent duplicates, so the sort has to come first: 5, -1, 3, 5 ends as 3, 5.
    // testUsage also relies on the ascending order for its binary search.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

// Built anew from windowIds on each call, so it follows a refresh at once. It can be smaller than
// windowCount, which is just the reported number.
int KwSwitchAdapter::usableWindows() const { return static_cast<int>(usableWindowIds().size()); }

// Gives back the one reference per list entry that addMember or refresh took.
KwAdapterManager::~KwAdapterManager() {
    while (KwSwitchAdapter* a = members.delete_first()) a->rel_ref(nullptr);
}

void KwAdapterManager::addMember(KwSwitchAdapter* a) {
    if (!a) return;
    a->get_ref(nullptr);
    members.insert_last(a);
}

KwSwitchAdapter* KwAdapterManager::memberByNetworkId(unsigned long long id) {
    UiList<KwSwitchAdapter>::cursor_t cur = nullptr;
    while (KwSwitchAdapter* a = members.next(cur))
        if (a->networkId == id) return a;
    return nullptr;
}

// Returns how many members were visited, including the one at which the functor stopped: if it
// returns 0 on the second of three, the result is 2. postTraversal runs after an early stop and on
// an empty list too.
int KwAdapterManager::traverse(AdapterFunctor& f) {
    int n = 0;
    UiList<KwSwitchAdapter>::cursor_t cur = nullptr;
    while (KwSwitchAdapter* a = members.next(cur)) {
        ++n;
        if (!f(a)) break;
    }
    f.postTraversal();
    return n;
}

// Own items, then the member count and the members.
void KwAdapterManager::visit(jobcodec::FieldIO& io) {
    KwAdapter::visit(io);
    io.records(MS_ADAPTER_MEMBERS, members, jobcodec::S_ALL, MAX_ROUTED_MEMBERS);
}

KwAdapter_Allocation* KwAdapter_Allocation::createAdapterAllocation(KwAdapter* a, Table* owner) {
    return new KwAdapter_Allocation(a, owner);
}

string& KwAdapter_Allocation::format(string& out) const {
    out.sprintf("%s: satisfied %d", adapterPtr ? adapterPtr->adapterName().chars() : "NULL", satisfied);
    return out;
}


void KwAdapter_Allocation::satisfyReq(AdapterReq* r)
{
    // The pointer is kept without taking a reference, so the requirement must outlive its entry in
    // held. The count and the list grow and are cleared together.
    held.push_back(r);
    satisfied++;
}

void KwAdapter_Allocation::clearSatisfiedReqs()
{
    // The satisfied flag that canService set on the requirements themselves stays set. canService
    // skips flagged requirements, so they are not considered again until that flag is cleared
    // elsewhere.
    satisfied = 0;
    held.clear();
}

// ---------------------------------------------------------------- what a report brings

int KwAdapter::refresh(KwConfig* other)
{
    // A null or unrelated record gives a null cast. The sub_type test also keeps a plain adapter
    // from taking its values from a switch adapter, which the cast alone would allow.
    KwAdapter* o = dynamic_cast<KwAdapter*>(other);
    if (o == nullptr || o->sub_type() != sub_type())
        return 0;
    network_type = o->network_type;
    interfaceName = o->interfaceName;
    interfaceAddress = o->interfaceAddress;
    netmask = o->netmask;
    commInterface = o->commInterface;
    memory = o->memory;
    opState = o->opState;
    return KwConfig::refresh(other);
}

int KwSwitchAdapter::refresh(KwConfig* other)
{
    KwSwitchAdapter* o = dynamic_cast<KwSwitchAdapter*>(other);
    // The base part is copied first; when it refuses the record, none of the switch fields below
    // change.
    if (o == nullptr || !KwAdapter::refresh(other))
        return 0;
    networkId = o->networkId;
    lid = o->lid;
    windowCount = o->windowCount;
    windowIds = o->windowIds;
    ready = o->ready;
    mcmId = o->mcmId;
    // The window ids may have changed, so the cached free windows are dropped. The held and
    // planned windows are left as they were, since a report does not say what steps hold.
    usableSpace = -1;
    return 1;
}

int KwAdapterManager::refresh(KwConfig* other)
{
    KwAdapterManager* o = dynamic_cast<KwAdapterManager*>(other);
    if (o == nullptr || !KwAdapter::refresh(other))
        return 0;
    // The reported members, each kept as the member of that name when
    // there is one.
    UiList<KwSwitchAdapter> fresh;
    UiList<KwSwitchAdapter>::cursor_t cur = nullptr;
    while (KwSwitchAdapter* a = o->members.next(cur)) {
        // Refreshing the existing member in place keeps its amounts and held windows, which a
        // newly decoded object does not have. The reported object itself is taken when no member
        // has the name or the refresh refuses it.
        KwSwitchAdapter* kept = memberNamed(a->adapterName());
        if (kept != nullptr && kept->refresh(a))
            a = kept;
        // Taken before the old list lets go below, so a kept member never drops to no reference in
        // between. A newly reported member is then shared with the other manager's list.
        a->get_ref(nullptr);
        fresh.insert_last(a);
    }
    while (KwSwitchAdapter* a = members.delete_first())
        a->rel_ref(nullptr);
    // The reference taken for the fresh list passes to the member list with the entry, so none is
    // taken or released here.
    while (KwSwitchAdapter* a = fresh.delete_first())
        members.insert_last(a);
    return 1;
}

// ---------------------------------------------------------------- the network and kind tests

namespace {

int names_any_switch_network(const AdapterReq& r)
{
    return strcmpx(r.name.chars(), "sn_single") == 0 || strcmpx(r.name.chars(), "sn_all") == 0;
}

// The smaller of a count and the room an amount of used things leaves.
long long room(long long capacity, long long used) { return capacity > used ? capacity - used : 0; }

}  // namespace

int KwAdapter::servesNetwork(const AdapterReq& r) const
{
    // A plain adapter has no windows, so it turns down user-space requirements whatever network
    // they name.
    if (r.isUS())
        return 0;
    return adapterName() == r.name || networkType() == r.name;
}

int KwAdapter::canServe(const AdapterReq& r, int) const { return servesNetwork(r); }

int KwSwitchAdapter::servesNetwork(const AdapterReq& r) const
{
    return adapterName() == r.name || networkType() == r.name || names_any_switch_network(r);
}

// The adapter must serve the named network and be ready, even for the capacity question. With
// _use_fabric_global at 7, an sn_single requirement is refused on network 3 unless anyFabric is
// set, while sn_all is accepted there.
int KwSwitchAdapter::canServe(const AdapterReq& r, int anyFabric) const
{
    if (!servesNetwork(r) || !ready)
        return 0;
    if (anyFabric || strcmpx(r.name.chars(), "sn_all") == 0 || _use_fabric_global == 0)
        return 1;
    return networkId == _use_fabric_global;
}

// ---------------------------------------------------------------- counting

int KwAdapter::tasksFor(const AdapterReq& r, int when, int)
{
    const int now = when == WHEN_NOW;
    // Capacity asks what the adapter could do when idle, so present uses do not count.
    if (when == WHEN_CAPACITY)
        return INT_MAX;
    const int uses = now ? use_count.getReal() : use_count.getVirtual();
    const int exclusive = now ? exclusive_use.getReal() : exclusive_use.getVirtual();
    // Sharing is all or nothing: one exclusive use shuts out everyone, a not-shared requirement
    // needs an adapter with no uses, and otherwise a plain adapter sets no limit, which INT_MAX
    // stands for.
    if (exclusive > 0)
        return 0;
    if (r.sharing == AdapterReq::NOT_SHARED && uses > 0)
        return 0;
    return INT_MAX;
}

// perTask is the number of windows that each task already takes for earlier user-space
// requirements of the same step. The base test comes first, since exclusive use closes the adapter
// however many windows are free.
int KwSwitchAdapter::tasksFor(const AdapterReq& r, int when, int perTask)
{
    const int shared = KwAdapter::tasksFor(r, when, perTask);
    if (shared <= 0 || !r.isUS())
        return shared;
    const int now = when == WHEN_NOW;
    const int capacity = when == WHEN_CAPACITY;
    const long long used = capacity ? 0 : now ? windows_used.getReal() : windows_used.getVirtual();
    // A task takes one window of each user-space requirement, as its
    // booking does and the switch table lists it; the requirement's
    // instances ask no window more.
    const long long need = 1 + static_cast<long long>(perTask > 0 ? perTask : 0);
    // With 10 usable windows, 3 in use and perTask 1, a task needs 2 windows, so 7 / 2 gives 3
    // tasks.
    long long tasks = room(usableWindows(), used) / need;
    const unsigned long long each = windowMemory();
    if (each > 0) {
        const unsigned long long inUse = capacity ? 0 : now ? window_memory.getReal() : window_memory.getVirtual();
        // The values are unsigned, so the comparison keeps the subtraction from wrapping when more
        // is in use than the adapter now reports.
        const unsigned long long left = memory > inUse ? memory - inUse : 0;
        // Divided in turn: the product of a window's memory and the
        // windows a task asks may not fit 64 bits.
        tasks = std::min<long long>(tasks, static_cast<long long>(left / each / static_cast<unsigned long long>(need)));
    }
    // Limited in 64 bits before the cast, so a large count cannot turn negative.
    return static_cast<int>(std::min<long long>(tasks, INT_MAX));
}

// An even share per usable window, rounded down: 1000 over 16 windows gives 62. It returns 0 when
// there is no usable window, which avoids a division by zero and makes tasksFor skip the memory
// limit.
unsigned long long KwSwitchAdapter::windowMemory() const
{
    return usableWindows() > 0 ? memory / static_cast<unsigned long long>(usableWindows()) : 0;
}

// Marks the asked requirements this adapter can serve and returns the smallest task count among
// them, or 0 when it served none. A positive result does not mean that all were served: those left
// unmarked remain for the caller to place on another adapter.
int KwAdapter::canService(Node*, KwAdapter_Allocation* alloc, int forNode, int when, string* why)
{
    UiList<AdapterReq>* reqs = alloc != nullptr ? alloc->askedReqs() : nullptr;
    if (reqs == nullptr || reqs->count == 0) {
        if (why != nullptr)
            why->sprintf("Adapter %s: no adapter requirement was asked of it.", name.chars());
        return 0;
    }
    // The tasks the node must run, at least one, times the tasks per instance: forNode 4 with 2
    // per instance needs 8. The product is formed in 64 bits.
    const long long need = static_cast<long long>(forNode > 1 ? forNode : 1) * alloc->tasksPerInstance();
    long long best = INT_MAX;
    int perTask = 0;
    int took = 0;
    UiList<AdapterReq>::cursor_t cur = nullptr;
    while (AdapterReq* r = reqs->next(cur)) {
        // The capacity question (the map's) is asked of every fabric.
        if (r->satisfied || !canServe(*r, when == WHEN_CAPACITY))
            continue;
        // perTask grows with each user-space requirement taken so far. With 16 free windows and no
        // memory limit, the first such requirement allows 16 tasks and the second 16 / 2 = 8, so
        // the result becomes 8.
        const int k = tasksFor(*r, when, perTask);
        if (k < need) {
            if (why != nullptr)
                why->sprintf("Adapter %s can serve %d tasks of the %s requirement; the node needs %lld.", name.chars(),
                             k, r->name.chars(), need);
            continue;
        }
        r->satisfied = 1;
        alloc->satisfyReq(r);
        if (r->isUS())
            perTask++;
        best = std::min<long long>(best, k);
        took++;
    }
    if (took == 0) {
        // Written just when no reason is there yet, so the more exact text from the loop is kept.
        if (why != nullptr && why->empty())
            why->sprintf("Adapter %s serves none of the step's adapter requirements.", name.chars());
        return 0;
    }
    return static_cast<int>(best);
}

int KwAdapter::canServiceStartedJob(KwAdapterUsage* u, int, int) { return u != nullptr ? INT_MAX : 0; }

// The started step must get back the very window it had: the adapter must still report it and no
// other usage may hold it. A usage without a window falls back to the plain test. The held windows
// decide, whatever when says.
int KwSwitchAdapter::canServiceStartedJob(KwAdapterUsage* u, int when, int mpl)
{
    if (u == nullptr || u->window < 0)
        return KwAdapter::canServiceStartedJob(u, when, mpl);
    if (!windowIds.find(u->window, nullptr))
        return 0;
    auto held = heldWindows.find(u->window);
    return held == heldWindows.end() || held->second == u ? INT_MAX : 0;
}

// ---------------------------------------------------------------- the amounts

void KwAdapter::resetVirtual(int k)
{
    use_count.resetVirtual(k);
    exclusive_use.resetVirtual(k);
    // Resetting from 0 starts a new plan. Raising the generation makes the plannedIn of older
    // bookings stale at once, without visiting the usages, and unbook then knows that their share
    // is already gone.
    if (k == 0)
        planGeneration++;
}

void KwSwitchAdapter::resetVirtual(int k)
{
    KwAdapter::resetVirtual(k);
    windows_used.resetVirtual(k);
    window_memory.resetVirtual(k);
    if (k == 0) {
        // Window marks belong to one plan and go with it. heldWindows stays, because it records
        // what charged usages really hold.
        plannedWindows.clear();
        planFreedWindows.clear();
        laterFreedWindows.clear();
        usableSpace = -1;
    }
}

void KwAdapter::resetRequirements()
{
    use_count.resetRequirement();
    exclusive_use.resetRequirement();
}

void KwSwitchAdapter::resetRequirements()
{
    KwAdapter::resetRequirements();
    windows_used.resetRequirement();
    window_memory.resetRequirement();
    requiredWindows.clear();
}

// Every usage counts as one use, and as one exclusive use when it is marked so. Windows are
// entered separately, so that an adapter class can add its own accounting.
void KwAdapter::addRequirement(const KwAdapterUsage& u)
{
    use_count.increaseRequirement(1);
    if (u.exclusive)
        exclusive_use.increaseRequirement(1);
    addWindowRequirement(u);
}

void KwAdapter::removeRequirement(const KwAdapterUsage& u)
{
    use_count.decreaseRequirement(1);
    if (u.exclusive)
        exclusive_use.decreaseRequirement(1);
    removeWindowRequirement(u);
}

void KwSwitchAdapter::removeWindowRequirement(const KwAdapterUsage& u)
{
    if (u.window < 0)
        return;
    windows_used.decreaseRequirement(1);
    window_memory.decreaseRequirement(u.memory64 + u.memory32);
    // The count is a signed net: removing a window that was not added leaves -1, and a later add
    // brings it back to 0, where the entry is erased. movePlanFreed relies on the sign.
    if (--requiredWindows[u.window] == 0)
        requiredWindows.erase(u.window);
}

void KwSwitchAdapter::addWindowRequirement(const KwAdapterUsage& u)
{
    if (u.window < 0)
        return;
    windows_used.increaseRequirement(1);
    window_memory.increaseRequirement(u.memory64 + u.memory32);
    if (++requiredWindows[u.window] == 0)
        requiredWindows.erase(u.window);
}

// Keeps the marks of windows whose charged holder the plan counts as gone, in step with the
// virtual amounts. Giving back adds marks and taking removes them. While planning from the first
// space the marks are plain counts; from a later space they carry the time from which the window
// is free.
void KwSwitchAdapter::movePlanFreed(bool giveBack)
{
    if (requiredWindows.empty())
        return;
    const VirtualSpaceTable& vs = virtual_spaces();
    if (vs.currentFirst != 0) {
        // A holder counted gone from a later space still holds its window
        // now: it is free only to bookings from that space's time on.
        const long from = vs.startTime(vs.currentFirst);
        for (const auto& r : requiredWindows) {
            if (heldWindows.count(r.first) == 0)
                continue;
            // The sign of the required count matters as well: giving back a net count of -1 takes
            // a mark away.
            const int delta = giveBack ? r.second : -r.second;
            auto marks = laterFreedWindows.find(r.first);
            if (delta > 0) {
                laterFreedWindows[r.first][from] += delta;
                continue;
            }
            if (marks == laterFreedWindows.end())
                continue;
            // Taken back: the mark of this time, else the latest one (the
            // space may have moved since).
            int left = -delta;
            // With marks of 1 at time 100 and 2 at time 200, taking back 2 from time 150 finds no
            // mark at 150, uses the latest and leaves the one at 100. Anything still left when the
            // marks run out is dropped.
            while (left > 0 && !marks->second.empty()) {
                auto m = marks->second.find(from);
                if (m == marks->second.end())
                    m = std::prev(marks->second.end());
                const int off = std::min(left, m->second);
                m->second -= off;
                left -= off;
                if (m->second <= 0)
                    marks->second.erase(m);
            }
            // No empty entry stays behind for a window; freedLater looks at the first mark of an
            // entry.
            if (marks->second.empty())
                laterFreedWindows.erase(marks);
        }
        usableSpace = -1;
        return;
    }
    for (const auto& r : requiredWindows) {
        const int delta = giveBack ? r.second : -r.second;
        auto mark = planFreedWindows.find(r.first);
        if (delta > 0) {
            // Only a window a charged usage holds needs the mark: any other
            // is free to a booking as it is.
            if (heldWindows.count(r.first) != 0)
                planFreedWindows[r.first] += delta;
        } else if (mark != planFreedWindows.end()) {
            // Several requirements may have freed the same window, so the mark goes when its count
            // is used up and not at the first taking.
            mark->second += delta;
            if (mark->second <= 0)
                planFreedWindows.erase(mark);
        }
    }
    usableSpace = -1;   // the cached windows may change
}

// Three ways to be bookable in the plan: nobody holds the window, its holder is counted gone, or
// the holder is gone by the time the plan now looks at. Bookings of the plan itself are not
// considered here.
bool KwSwitchAdapter::freeInPlan(int w) const
{
    return heldWindows.count(w) == 0 || planFreedWindows.count(w) != 0 || freedLater(w);
}

bool KwSwitchAdapter::freedLater(int w) const
{
    auto marks = laterFreedWindows.find(w);
    if (marks == laterFreedWindows.end() || marks->second.empty())
        return false;
    const VirtualSpaceTable& vs = virtual_spaces();
    // The first mark is the earliest one. With marks at 300 and 500, the window is free for a
    // space starting at 400 but not for one starting at 200.
    return vs.currentFirst > 0 && marks->second.begin()->first <= vs.startTime(vs.currentFirst);
}

void KwAdapter::takeVirtual()
{
    use_count.decreaseVirtualResourcesByRequirements();
    exclusive_use.decreaseVirtualResourcesByRequirements();
}

void KwSwitchAdapter::takeVirtual()
{
    KwAdapter::takeVirtual();
    windows_used.decreaseVirtualResourcesByRequirements();
    window_memory.decreaseVirtualResourcesByRequirements();
    // The amounts and the window marks move together; otherwise the plan could count a free window
    // and find none to book.
    movePlanFreed(false);
}

void KwAdapter::giveBackVirtual()
{
    use_count.increaseVirtualResourcesByRequirements();
    exclusive_use.increaseVirtualResourcesByRequirements();
}

void KwSwitchAdapter::giveBackVirtual()
{
    KwAdapter::giveBackVirtual();
    windows_used.increaseVirtualResourcesByRequirements();
    window_memory.increaseVirtualResourcesByRequirements();
    movePlanFreed(true);
}

void KwAdapter::commitReal()
{
    use_count.decreaseRealResourcesByRequirements();
    exclusive_use.decreaseRealResourcesByRequirements();
}

void KwSwitchAdapter::commitReal()
{
    KwAdapter::commitReal();
    windows_used.decreaseRealResourcesByRequirements();
    window_memory.decreaseRealResourcesByRequirements();
}

void KwAdapter::releaseReal()
{
    use_count.increaseRealResourcesByRequirements();
    exclusive_use.increaseRealResourcesByRequirements();
}

void KwSwitchAdapter::releaseReal()
{
    KwAdapter::releaseReal();
    windows_used.increaseRealResourcesByRequirements();
    window_memory.increaseRealResourcesByRequirements();
}

void KwAdapter::account(KwAdapterUsage* u, int real)
{
    // The requirement layer carries this one usage into the chosen layer and is cleared before and
    // after. Requirements a caller had gathered there are lost, so they must be added again after
    // a booking or charge.
    resetRequirements();
    addRequirement(*u);
    forgetRequiredWindows();
    if (real) {
        commitReal();
        u->charged = 1;
    } else {
        takeVirtual();
        // Remembers which plan holds the share, so that unbook gives it back to that plan and no
        // other.
        u->plannedIn = planGeneration;
    }
    resetRequirements();
}

// Takes a booking out of the plan; a usage that was not booked is left alone. Charging calls it
// first, so one usage does not keep a planned share beside its real one.
void KwAdapter::unbook(KwAdapterUsage* u)
{
    if (u == nullptr || u->plannedIn == 0)
        return;
    // A booking from an older plan has nothing to give back, because the reset that raised the
    // generation cleared its share. Giving it back again would make the plan look emptier than it
    // is.
    if (u->plannedIn == planGeneration && !u->charged) {
        resetRequirements();
        addRequirement(*u);
        forgetRequiredWindows();
        giveBackVirtual();
        resetRequirements();
        if (KwSwitchAdapter* sw = dynamic_cast<KwSwitchAdapter*>(this)) {
            // Erases through the iterator, so one entry goes at most.
            auto w = sw->plannedWindows.find(u->window);
            if (w != sw->plannedWindows.end())
                sw->plannedWindows.erase(w);
        }
    }
    u->plannedIn = 0;
}

void KwAdapter::charge(KwAdapterUsage* u)
{
    if (u == nullptr || u->charged)
        return;
    unbook(u);
    account(u, 1);
}

// Does nothing for a usage that is not charged, so a second release cannot give the same amounts
// back twice.
void KwAdapter::release(KwAdapterUsage* u)
{
    if (u == nullptr || !u->charged)
        return;
    resetRequirements();
    addRequirement(*u);
    releaseReal();
    resetRequirements();
    u->charged = 0;
}

void KwSwitchAdapter::charge(KwAdapterUsage* u)
{
    if (u == nullptr || u->charged)
        return;
    unbook(u);
    if (u->window >= 0) {
        // The window the booking chose, unless a charged usage holds it
        // now: then another free one.
        auto held = heldWindows.find(u->window);
        if (held != heldWindows.end() && held->second != u) {
            // Forces takeWindow to rebuild its list from the windows held at this moment.
            usableSpace = -1;
            const int w = takeWindow(1);
            if (w >= 0)
                u->window = u->window2 = w;
        }
        // With no window free the usage is counted but its holder keeps
        // the window: the window stays held until that holder gives it back.
        held = heldWindows.find(u->window);
        // Looked up again because the window may have been replaced just above. Once held for
        // real, the window loses its freed marks, which spoke of the previous holder.
        if (held == heldWindows.end()) {
            heldWindows[u->window] = u;
            planFreedWindows.erase(u->window);
            laterFreedWindows.erase(u->window);
            usableSpace = -1;   // the cached windows may list it
        } else if (held->second != u)
            dprintfx(D_ALWAYS, 0, "Adapter %s: window %d of a started step is held by another step; no other window is free.\n",
                     name.chars(), u->window);
    }
    account(u, 1);
}

void KwSwitchAdapter::release(KwAdapterUsage* u)
{
    if (u == nullptr || !u->charged)
        return;
    // A usage charged while another kept the window is counted but is not its holder. The pointer
    // test keeps its release from freeing the window under the real holder.
    auto held = heldWindows.find(u->window);
    if (held != heldWindows.end() && held->second == u) {
        heldWindows.erase(held);
        planFreedWindows.erase(u->window);
        laterFreedWindows.erase(u->window);
    }
    usableSpace = -1;
    KwAdapter::release(u);
}

// Charges a usage again if the real layer allows it; one that is already charged counts as a
// success. An exclusive user blocks it, and an exclusive usage needs an adapter nobody uses.
int KwAdapter::restoreWindows(KwAdapterUsage* u)
{
    if (u == nullptr)
        return 0;
    if (u->charged)
        return 1;
    if (exclusive_use.getReal() > 0 || (u->exclusive && use_count.getReal() > 0))
        return 0;
    charge(u);
    return 1;
}

// The window is tested before the base class charges, since charge would quietly swap in another
// free window when this one is taken.
int KwSwitchAdapter::restoreWindows(KwAdapterUsage* u)
{
    // Its own window or none: the suspended tasks still use that one.
    if (u != nullptr && !u->charged && u->window >= 0 && canServiceStartedJob(u, WHEN_NOW, 0) <= 0)
        return 0;
    return KwAdapter::restoreWindows(u);
}

namespace {

// A usage booked in the plan now open: its share is in the planning
// spaces already.
bool booked_now(const KwAdapterUsage* u, int generation)
{
    return !u->charged && u->plannedIn != 0 && u->plannedIn == generation;
}

}  // namespace

// Tells whether the usage fits beside the plan and the gathered requirements, changing nothing.
int KwAdapter::testUsage(const KwAdapterUsage* u)
{
    if (u == nullptr)
        return 0;
    if (u->charged)
        return 1;
    // The others' uses: the plan's, less the usage's own share when it is
    // booked there, and the holders kept in the requirement layer.
    const bool own = booked_now(u, planGeneration);
    // A usage booked in this plan must not stand in its own way: alone and exclusive, it gives 1 -
    // 1 + 0 = 0 others and passes.
    const int exclusive = exclusive_use.getVirtual() - (own && u->exclusive ? 1 : 0) + exclusive_use.getAmountRequirement();
    const int uses = use_count.getVirtual() - (own ? 1 : 0) + use_count.getAmountRequirement();
    if (exclusive > 0)
        return 0;
    return u->exclusive && uses > 0 ? 0 : 1;
}

int KwSwitchAdapter::testUsage(const KwAdapterUsage* u)
{
    if (!KwAdapter::testUsage(u))
        return 0;
    if (u->charged || u->window < 0)
        return 1;
    const int w = u->window;
    const std::vector<int> ids = usableWindowIds();
    if (!std::binary_search(ids.begin(), ids.end(), w))
        return 0;
    // A gathered requirement already asks for this window, and two usages cannot share it.
    auto wanted = requiredWindows.find(w);
    if (wanted != requiredWindows.end() && wanted->second > 0)
        return 0;
    auto held = heldWindows.find(w);
    if (held != heldWindows.end() && held->second != u && planFreedWindows.count(w) == 0 && !freedLater(w))
        return 0;
    // Its window is in plannedWindows and its share in the virtual amounts, so the tests below
    // would count it against itself.
    if (booked_now(u, planGeneration))
        return 1;
    if (plannedWindows.count(w) != 0)
        return 0;
    // Planned use and gathered requirements count together: with 8 usable windows, 7 planned and 1
    // required, one more makes 9 and is refused.
    const long long used = static_cast<long long>(windows_used.getVirtual()) + windows_used.getAmountRequirement();
    if (used + 1 > static_cast<long long>(ids.size()))
        return 0;
    if (memory > 0) {
        const unsigned long long inUse = window_memory.getVirtual() + window_memory.getAmountRequirement();
        // The first comparison guards the unsigned subtraction in the second.
        if (inUse > memory || memory - inUse < u->memory64 + u->memory32)
            return 0;
    }
    return 1;
}

// ---------------------------------------------------------------- windows and bookings

void KwSwitchAdapter::cacheUsableWindows(int space)
{
    // Space 0 lists the windows free now; any other value lists those the plan may book. With
    // windows 1, 2 and 3, where 1 is held but marked freed and 2 is planned, the first list is 2,
    // 3 and the second is 3, 1.
    usable.clear();
    // The plan may book a window whose holder it counts as gone, after
    // the windows no one holds.
    std::vector<int> ofGone;
    for (int w : usableWindowIds()) {
        if (space == 0 ? heldWindows.count(w) != 0 : !freeInPlan(w))
            continue;
        if (space != 0 && plannedWindows.count(w) != 0)
            continue;
        (heldWindows.count(w) != 0 ? ofGone : usable).push_back(w);
    }
    usable.insert(usable.end(), ofGone.begin(), ofGone.end());
    usableSpace = space;
    // freedLater depends on the current first space, so a planning list is good just for the space
    // it was built in. takeWindow compares this value.
    usableFirst = virtual_spaces().currentFirst;
}

// Makes up to needed trial usages and returns their number. Nothing is booked: no amount changes
// and no window is recorded as planned or held. The caller gets one reference on each usage and
// has to release it.
int KwSwitchAdapter::check_affinity_usage(AdapterReq& r, int needed, std::vector<KwAdapterUsage*>& usages, int when,
                                          int space)
{
    if (needed <= 0 || !canServe(r, when == WHEN_CAPACITY))
        return 0;
    const int n = std::min(needed, tasksFor(r, when));
    if (n <= 0)
        return 0;
    std::vector<int> windows;
    if (r.isUS()) {
        if (when == WHEN_CAPACITY) {
            windows = usableWindowIds();
        } else {
            cacheUsableWindows(space);
            windows = usable;
        }
    }
    for (int i = 0; i < n; i++) {
        KwAdapterUsage* u = newUsage(r, i);
        if (r.isUS()) {
            // The count comes from the amounts and the windows from the list, and the two may
            // differ. With n at 3 and windows 4 and 5, the third usage gets -1, meaning no window.
            u->window = u->window2 = i < static_cast<int>(windows.size()) ? windows[static_cast<size_t>(i)] : -1;
            u->memory64 = windowMemory();
            u->networkId = networkId;
        }
        u->get_ref(nullptr);   // the caller's
        usages.push_back(u);
    }
    return n;
}

// Returns a window id, or -1 when none can be had. The window leaves the cached list alone; the
// caller must enter it in heldWindows or plannedWindows, or the next rebuild offers it again.
int KwSwitchAdapter::takeWindow(int real)
{
    const int space = real ? 0 : 1;
    if (usableSpace != space || (space != 0 && usableFirst != virtual_spaces().currentFirst))
        cacheUsableWindows(space);
    if (!usable.empty()) {
        const int w = usable.front();
        usable.erase(usable.begin());
        return w;
    }
    // A booking further ahead may take a window another booking of the
    // plan holds now, as long as no charged usage holds it.
    if (!real)
        for (int w : usableWindowIds())
            if (heldWindows.count(w) == 0)
                return w;
    return -1;
}

// Fills in what follows from the adapter and the requirement. The window fields, the amounts and
// the reference are left to the caller.
KwAdapterUsage* KwAdapter::newUsage(const AdapterReq& r, int instance) const
{
    KwAdapterUsage* u = new KwAdapterUsage();
    u->instance = instance;
    u->adapterName = adapterName();
    u->protocol = r.protocol;
    u->commMode = r.isUS() ? KwAdapterUsage::MODE_US : KwAdapterUsage::MODE_IP;
    u->exclusive = r.sharing == AdapterReq::NOT_SHARED;
    u->interfaceAddress = interfaceAddress;
    u->netmask = netmask;
    u->rcxtBlocks = r.rcxtBlocks;
    return u;
}

// real chooses the layer the usage is entered in: charged now, or booked in the open plan. A
// failure returns null before anything has been created or counted.
KwAdapterUsage* KwAdapter::book(AdapterReq& r, NodeMachineUsage* nmu, int instance, int real, string* why)
{
    if (nmu == nullptr) {
        if (why != nullptr)
            why->sprintf("Adapter %s: no machine usage to book requirement %s on.", name.chars(), r.name.chars());
        return nullptr;
    }
    KwAdapterUsage* u = newUsage(r, instance);
    account(u, real);
    nmu->addAdapter(*this, u);   // the usage record holds it
    return u;
}

KwAdapterUsage* KwSwitchAdapter::book(AdapterReq& r, NodeMachineUsage* nmu, int instance, int real, string* why)
{
    if (!r.isUS())
        return KwAdapter::book(r, nmu, instance, real, why);
    // Tested before a window is taken, because takeWindow removes it from the cached list.
    if (nmu == nullptr) {
        if (why != nullptr)
            why->sprintf("Adapter %s: no machine usage to book requirement %s on.", name.chars(), r.name.chars());
        return nullptr;
    }
    const int w = takeWindow(real);
    if (w < 0) {
        if (why != nullptr)
            why->sprintf("Adapter %s on network %llu has no usable window left for requirement %s.", name.chars(),
                         networkId, r.name.chars());
        return nullptr;
    }
    KwAdapterUsage* u = newUsage(r, instance);
    u->window = u->window2 = w;
    u->memory64 = windowMemory();
    u->networkId = networkId;
    // The cached list needs no reset here, since takeWindow has already removed w from it.
    if (real) {
        heldWindows[w] = u;
        planFreedWindows.erase(w);
        laterFreedWindows.erase(w);
    } else {
        plannedWindows.insert(w);
    }
    account(u, real);
    nmu->addAdapter(*this, u);   // the usage record holds it
    return u;
}

// ---------------------------------------------------------------- the adapter manager answers for its members

KwSwitchAdapter* KwAdapterManager::memberFor(const AdapterReq& r, int anyFabric) const
{
    // The first member in list order that can serve wins; its free windows are not considered.
    UiList<KwSwitchAdapter>::cursor_t cur = nullptr;
    while (KwSwitchAdapter* a = members.next(cur))
        if (a->canServe(r, anyFabric))
            return a;
    return nullptr;
}

KwSwitchAdapter* KwAdapterManager::memberNamed(const string& n) const
{
    UiList<KwSwitchAdapter>::cursor_t cur = nullptr;
    while (KwSwitchAdapter* a = members.next(cur))
        if (a->adapterName() == n)
            return a;
    return nullptr;
}

int KwAdapterManager::servesNetwork(const AdapterReq& r) const
{
    UiList<KwSwitchAdapter>::cursor_t cur = nullptr;
    while (KwSwitchAdapter* a = members.next(cur))
        if (a->servesNetwork(r))
            return 1;
    return 0;
}

int KwAdapterManager::canServe(const AdapterReq& r, int anyFabric) const { return memberFor(r, anyFabric) != nullptr; }

// The answer of one member and not a sum: with two members of 4 free windows each, the result is
// 4. Outside the capacity question, the fabric restriction applies to the choice.
int KwAdapterManager::tasksFor(const AdapterReq& r, int when, int perTask)
{
    KwSwitchAdapter* a = memberFor(r, when == WHEN_CAPACITY);
    return a != nullptr ? a->tasksFor(r, when, perTask) : 0;
}

// A usage carries the name of the member that made it, because book hands over to that member. The
// manager finds it again by that name, and a member that is gone gives 0.
int KwAdapterManager::canServiceStartedJob(KwAdapterUsage* u, int when, int mpl)
{
    KwSwitchAdapter* a = u != nullptr ? memberNamed(u->adapterName) : nullptr;
    return a != nullptr ? a->canServiceStartedJob(u, when, mpl) : 0;
}

// If the chosen member has no window left the booking fails; the other members are not tried.
KwAdapterUsage* KwAdapterManager::book(AdapterReq& r, NodeMachineUsage* nmu, int instance, int real, string* why)
{
    KwSwitchAdapter* a = memberFor(r);
    if (a == nullptr) {
        if (why != nullptr)
            why->sprintf("Adapter %s has no member that serves requirement %s.", name.chars(), r.name.chars());
        return nullptr;
    }
    return a->book(r, nmu, instance, real, why);
}

int KwAdapterManager::restoreWindows(KwAdapterUsage* u)
{
    KwSwitchAdapter* a = u != nullptr ? memberNamed(u->adapterName) : nullptr;
    return a != nullptr ? a->restoreWindows(u) : 0;
}

int KwAdapterManager::testUsage(const KwAdapterUsage* u)
{
    KwSwitchAdapter* a = u != nullptr ? memberNamed(u->adapterName) : nullptr;
    return a != nullptr ? a->testUsage(u) : 0;
}

// The manager has amounts of its own as a plain adapter, and the members keep theirs, so both must
// be reset for the new plan.
void KwAdapterManager::resetVirtual(int k)
{
    KwAdapter::resetVirtual(k);
    UiList<KwSwitchAdapter>::cursor_t cur = nullptr;
    while (KwSwitchAdapter* a = members.next(cur))
        a->resetVirtual(k);
}

void KwAdapterManager::cacheUsableWindows(int space)
{
    UiList<KwSwitchAdapter>::cursor_t cur = nullptr;
    while (KwSwitchAdapter* a = members.next(cur))
        a->cacheUsableWindows(space);
}
