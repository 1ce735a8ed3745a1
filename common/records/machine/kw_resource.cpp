/*
 * Keeps the books of consumable resources and of what is asked of them. consume() raises the
 * amount in use and notes it under a usage name, release() undoes both, and available() and
 * display() work from the result. usageNames and usageAmounts are paired by index, so entries are
 * added and removed in both together. Requirements carry a state per planning space, and
 * ResourceReqList finds them by name and holds a reference on each. The visit methods pass the
 * records through a FieldIO.
 */
#include "records/machine/kw_resource.h"

#include <strings.h>

#include "foundation/objects/field_io.h"
#include "foundation/objects/machine_specs.h"

namespace {
Context* allocResource() { return new KwResource; }
Context* allocResourceReq() { return new KwResourceReq; }
struct RegisterResourceAllocators {
    RegisterResourceAllocators() {
        context_factory().add_context_allocator(KWT_RESOURCE, allocResource);
        context_factory().add_context_allocator(KWT_RESOURCE_REQ, allocResourceReq);
    }
} registerResourceAllocators;

// Bound on the usages a received resource may carry.
const int kMaxRoutedUsages = 1 << 16;
}  // namespace

KwResource::KwResource()
    : total(0), initial(0), second(0), flags(0), _resource_type(RESOURCE_CONSUMABLE), used(2, 3),
      currentIndex(0) {
    used[0] = ResourceAmountUnsigned<unsigned long long, long long>(AMOUNT_USED);
}

KwResource::KwResource(const string& n, unsigned long long t) : KwResource() {
    name = n;
    total = t;
    initial = static_cast<long long>(t);
}

// Books without checking the total, so over-booking is possible and available() then reports 0. A
// name already present is added to: 3 and then 2 for one usage leave a single entry of 5.
void KwResource::consume(unsigned long long amount, const string& usage) {
    current().increaseReal(amount);
    for (int i = 0; i < usageNames.size(); ++i) {
        if (usageNames[i] == usage) {
            usageAmounts[i] += amount;
            return;
        }
    }
    usageNames.insert(usage);
    usageAmounts.insert(amount);
}

unsigned long long KwResource::release(const string& usage) {
    unsigned long long given = 0;
    // Walking from the end keeps the lower indexes, still to be looked at, in place when an entry
    // is removed.
    for (int i = usageNames.size() - 1; i >= 0; --i) {
        if (usageNames[i] == usage) {
            given += usageAmounts[i];
            usageNames.remove(i);
            usageAmounts.remove(i);
        }
    }
    // The amount in use never goes below 0, whatever the usages held.
    unsigned long long inUse = get_max_used();
    // Usages and the amount in use are decoded as separate items and may disagree. With 3 in use
    // and a usage holding 5, the amount drops to 0 instead of wrapping, while the caller is still
    // told 5.
    current().decreaseReal(given > inUse ? inUse : given);
    return given;
}

int KwResource::deleteUsage(const string& usage) {
    // Asked before the release, which removes the entries. An entry holding 0 counts as had,
    // though release() returns 0 for it.
    int had = hasUsage(usage);
    release(usage);
    return had;
}

int KwResource::hasUsage(const string& usage) const {
    for (int i = 0; i < usageNames.size(); ++i)
        if (usageNames[i] == usage) return 1;
    return 0;
}

// The amount in use needs no change here, since the entries dropped hold 0.
void KwResource::scrubUsages() {
    for (int i = usageNames.size() - 1; i >= 0; --i) {
        if (usageAmounts[i] == 0) {
            usageNames.remove(i);
            usageAmounts.remove(i);
        }
    }
}

unsigned long long KwResource::amountUsedByStep(const string& usage) const {
    unsigned long long n = 0;
    for (int i = 0; i < usageNames.size(); ++i)
        if (usageNames[i] == usage) n += usageAmounts[i];
    return n;
}

unsigned long long KwResource::amountUsedByTask(const string& usage, int tasks) const {
    // The test also keeps a task count of 0 out of the division. A usage of 10 over 4 tasks gives
    // 2.
    return tasks > 0 ? amountUsedByStep(usage) / static_cast<unsigned long long>(tasks) : 0;
}

unsigned long long KwResource::get_max_used() const { return used[currentIndex].getReal(); }

unsigned long long KwResource::available() const {
    unsigned long long u = get_max_used();
    // Compared before subtracting because the values are unsigned: total 4 with 6 in use would
    // otherwise wrap to a huge number.
    return u >= total ? 0 : total - u;
}

string& KwResource::usageString(string& out) const {
    out.sprintf("%s(%llu/%llu)", name.chars(), get_max_used(), total);
    for (int i = 0; i < usageNames.size(); ++i) {
        string piece;
        piece.sprintf(" %s:%llu", usageNames[i].chars(), usageAmounts[i]);
        out += piece;
    }
    return out;
}

// Starts out marked as not scheduled and clears that on a name match. A resource "mem" with total
// 8 and 3 in use, not in scheduleBy and with FLAG_ADJUSTED set, prints "mem*+(5,8)" and returns 3.
int KwResource::display(const std::vector<std::string>& scheduleBy, string& out) const {
    int marks = DISPLAY_NOT_SCHEDULED;
    for (const std::string& s : scheduleBy)
        if (strcasecmp(s.c_str(), name.chars()) == 0) marks = 0;
    if (flags & FLAG_ADJUSTED) marks |= DISPLAY_FROM_STARTD;
    out.sprintf("%s%s%s(%llu,%llu)", name.chars(), (marks & DISPLAY_NOT_SCHEDULED) ? "*" : "",
                (marks & DISPLAY_FROM_STARTD) ? "+" : "", available(), total);
    return marks;
}

unsigned long long release_usages(UiList<KwResource>& resources, const string& usage, int type) {
    unsigned long long given = 0;
    UiList<KwResource>::cursor_t cur = nullptr;
    while (KwResource* r = resources.next(cur))
        if (r->_resource_type == type) given += r->release(usage);
    return given;
}

void scrub_usages(UiList<KwResource>& resources) {
    UiList<KwResource>::cursor_t cur = nullptr;
    while (KwResource* r = resources.next(cur)) r->scrubUsages();
}

// Items: name, total, initial, flags, type, the amount in use now, and
// the usages.
void KwResource::visit(jobcodec::FieldIO& io) {
    io.item(MS_RESOURCE_NAME, name);
    io.item(MS_RESOURCE_TOTAL, total);
    io.item(MS_RESOURCE_INITIAL, initial);
    io.item(MS_RESOURCE_FLAGS, flags);
    io.item(MS_RESOURCE_TYPE, _resource_type);
    unsigned long long inUse = get_max_used();   // stored as the current amount's real value
    if (io.item(MS_RESOURCE_USED, inUse)) current().setReal(inUse);
    visitUsages(io);
}
JOBCODEC_DEFINE_TOLERANT(KwResource)

// The usages travel under their own number: a count, then (name, amount)
// element pairs. They are no attribute value: fetch and insert pass.
void KwResource::visitUsages(jobcodec::FieldIO& io) {
    const int sp = MS_RESOURCE_USED + 100;
    if (!io.wants(sp, jobcodec::S_ALL)) return;
    if (io.mode == jobcodec::FieldIO::ENCODE) {
        io.writeItem(sp, Element::allocate_int(usageNames.size()));
        for (int i = 0; io.rc && i < usageNames.size(); ++i) {
            io.writeValue(Element::allocate_string(usageNames[i]));
            if (io.rc) io.writeValue(Element::allocate_int64(static_cast<long long>(usageAmounts[i])));
        }
        return;
    }
    if (io.mode != jobcodec::FieldIO::DECODE) {
        io.found = 0;
        return;
    }
    int n = 0;
    if (!io.readCount(n, kMaxRoutedUsages)) {
        io.rc = 0;
        return;
    }
    // Pairs are collected in locals and assigned after the last one has passed, so a bad pair
    // leaves the present usages untouched and the two vectors never differ in length.
    SimpleVector<string> names;
    SimpleVector<unsigned long long> amounts;
    for (int i = 0; i < n; ++i) {
        Element* ne = io.readPlain();
        Element* ae = ne ? io.readPlain() : nullptr;
        long long amount = 0;
        int ok = ne && ae && ne->type() == KWT_STRING && ae->to_int64(amount);
        string nm;
        if (ok) ne->to_string(nm);
        // Both elements are dropped before ok is tested, so the failing path gives them up too.
        jobcodec::drop(ne);
        jobcodec::drop(ae);
        if (!ok) {
            io.rc = 0;
            return;
        }
        names.insert(nm);
        amounts.insert(static_cast<unsigned long long>(amount));
    }
    usageNames = names;
    usageAmounts = amounts;
}

// ---- KwResourceReq ----

KwResourceReq::KwResourceReq() : count(0), floating(0), mplId(0) {
    reqState[0] = REQ_NOT_EVALUATED;
    savedState[0] = REQ_NOT_EVALUATED;
}

KwResourceReq::KwResourceReq(const string& n, long long amount, int spaces) : KwResourceReq() {
    name = n;
    count = static_cast<unsigned long long>(amount);
    // Entry 0 already exists from the delegated constructor, so state() has something to read even
    // when spaces is 0.
    for (int i = 0; i < spaces; ++i) {
        reqState[i] = REQ_NOT_EVALUATED;
        savedState[i] = REQ_NOT_EVALUATED;
    }
}

int KwResourceReq::matches(Element* e) {
    if (!e) return 0;
    string t;
    e->to_string(t);
    return t == name;
}

void KwResourceReq::set_mpl_id(int id) {
    if (id < 0) id = 0;
    mplId = id;
    // state() and setState() index by mplId, so an entry must exist for the new space. A space
    // already covered keeps its state.
    if (id >= reqState.size()) reqState[id] = REQ_NOT_EVALUATED;
    if (id >= savedState.size()) savedState[id] = REQ_NOT_EVALUATED;
}

void KwResourceReq::resetStates() {
    for (int i = 0; i < reqState.size(); ++i) reqState[i] = REQ_NOT_EVALUATED;
    // Only the current space's saved state is overwritten; the other saved states stay as they
    // were.
    savedState[mplId] = reqState[mplId];
}

string& KwResourceReq::format(string& out) const {
    out.sprintf("%s(%llu)", name.chars(), count);
    return out;
}

void KwResourceReq::visit(jobcodec::FieldIO& io) {
    io.item(MS_RESOURCE_REQ_NAME, name);
    io.item(MS_RESOURCE_REQ_COUNT, count);
    // A planning-space index from the wire is bounded like a count.
    int id = mplId;
    // Read into a local so that a refused index never reaches mplId. 0 to 4096 are accepted; the
    // limit also bounds how far set_mpl_id() extends the state vectors.
    if (io.item(MS_RESOURCE_REQ_MPL, id)) {
        if (id < 0 || id > 4096) io.refuse();
        else set_mpl_id(id);
    }
}
JOBCODEC_DEFINE_TOLERANT(KwResourceReq)

// ---- ResourceReqList ----

ResourceReqList::~ResourceReqList() {
    for (int i = 0; i < reqs.size(); ++i) reqs[i]->rel_ref(nullptr);
}

// A repeated name replaces the amount and does not add to it: 4 and then 6 leave 6. The returned
// pointer is covered by the list's reference, not by one for the caller.
KwResourceReq* ResourceReqList::add(const string& n, long long amount) {
    KwResourceReq* r = getResourceReq(n, 0);
    if (r) {
        r->count = static_cast<unsigned long long>(amount);
        return r;
    }
    r = new KwResourceReq(n, amount, 1);
    r->get_ref(nullptr);
    reqs.insert(r);
    return r;
}

KwResourceReq* ResourceReqList::getResourceReq(const string& n, int) const {
    for (int i = 0; i < reqs.size(); ++i)
        if (reqs[i]->name == n) return reqs[i];
    return nullptr;
}

// Returns how many requirements were handed to the functor, including the one that stopped the
// walk: a stop at the third of five gives 3.
int ResourceReqList::traverse(ResourceReqFunctor& f) const {
    int n = 0;
    for (int i = 0; i < reqs.size(); ++i) {
        ++n;
        if (!f(reqs[i])) break;
    }
    return n;
}
