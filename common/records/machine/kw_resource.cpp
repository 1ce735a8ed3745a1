#include "records/machine/kw_resource.h"

#include "foundation/objects/machine_specs.h"
#include "records/machine/record_codec.h"

using namespace reccodec;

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

int KwResource::deleteUsage(const string& usage) {
    int found = 0;
    for (int i = usageNames.size() - 1; i >= 0; --i) {
        if (usageNames[i] == usage) {
            current().decreaseReal(usageAmounts[i]);
            usageNames.remove(i);
            usageAmounts.remove(i);
            found = 1;
        }
    }
    return found;
}

unsigned long long KwResource::amountUsedByStep(const string& usage) const {
    unsigned long long n = 0;
    for (int i = 0; i < usageNames.size(); ++i)
        if (usageNames[i] == usage) n += usageAmounts[i];
    return n;
}

unsigned long long KwResource::get_max_used() const { return used[currentIndex].getReal(); }

unsigned long long KwResource::available() const {
    unsigned long long u = get_max_used();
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

// Items: name, total, initial, flags, type, the amount in use now, and
// the usages as two parallel arrays.
int KwResource::encode(KwStream& s) {
    static const int items[] = {MS_RESOURCE_NAME, MS_RESOURCE_TOTAL, MS_RESOURCE_INITIAL,
                                MS_RESOURCE_FLAGS, MS_RESOURCE_TYPE, MS_RESOURCE_USED};
    for (int spec : items)
        if (!route_variable(s, ms_spec(spec))) return 0;
    // Usages: count, then (name, amount) element pairs.
    Element* count = Element::allocate_int(usageNames.size());
    int spec = MS_RESOURCE_USED + 100;
    int ok = s.route(spec) && s.route(count);
    count->deallocate();
    for (int i = 0; ok && i < usageNames.size(); ++i) {
        Element* n = Element::allocate_string(usageNames[i]);
        Element* a = u64(usageAmounts[i]);
        ok = s.route(n) && s.route(a);
        n->deallocate();
        a->deallocate();
    }
    return ok;
}

int KwResource::decode(KW_Specification spec, KwStream& s) {
    if (static_cast<int>(spec) != MS_RESOURCE_USED + 100) return decodeItem(*this, spec, s);
    int n = 0;
    if (!decodeCount(s, kMaxRoutedUsages, n)) return 0;
    usageNames.clear();
    usageAmounts.clear();
    for (int i = 0; i < n; ++i) {
        Element* ne = nullptr;
        Element* ae = nullptr;
        int ok = s.route(ne) && ne && s.route(ae) && ae;
        string nm;
        unsigned long long amount = 0;
        ok = ok && setText(ne, nm) && setUInt64(ae, amount);
        drop(ne);
        drop(ae);
        if (!ok) return 0;
        usageNames.insert(nm);
        usageAmounts.insert(amount);
    }
    return 1;
}

Element* KwResource::fetch(KW_Specification spec) {
    switch (static_cast<int>(spec)) {
    case MS_RESOURCE_NAME: return Element::allocate_string(name);
    case MS_RESOURCE_TOTAL: return u64(total);
    case MS_RESOURCE_INITIAL: return Element::allocate_int64(initial);
    case MS_RESOURCE_FLAGS: return Element::allocate_int(flags);
    case MS_RESOURCE_TYPE: return Element::allocate_int(_resource_type);
    case MS_RESOURCE_USED: return u64(get_max_used());
    default: return nullptr;
    }
}

int KwResource::do_insert(KW_Specification spec, Element* e) {
    if (!e) return 0;
    switch (static_cast<int>(spec)) {
    case MS_RESOURCE_NAME: return setText(e, name);
    case MS_RESOURCE_TOTAL: return setUInt64(e, total);
    case MS_RESOURCE_INITIAL: return setInt64(e, initial);
    case MS_RESOURCE_FLAGS: return setInt(e, flags);
    case MS_RESOURCE_TYPE: return setInt(e, _resource_type);
    case MS_RESOURCE_USED: {
        unsigned long long u = 0;
        if (!setUInt64(e, u)) return 0;
        current().setReal(u);
        return 1;
    }
    default: return 0;
    }
}

// ---- KwResourceReq ----

KwResourceReq::KwResourceReq() : count(0), floating(0), mplId(0) {
    reqState[0] = REQ_NOT_EVALUATED;
    savedState[0] = REQ_NOT_EVALUATED;
}

KwResourceReq::KwResourceReq(const string& n, long long amount, int spaces) : KwResourceReq() {
    name = n;
    count = static_cast<unsigned long long>(amount);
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
    if (id >= reqState.size()) reqState[id] = REQ_NOT_EVALUATED;
    if (id >= savedState.size()) savedState[id] = REQ_NOT_EVALUATED;
}

void KwResourceReq::resetStates() {
    for (int i = 0; i < reqState.size(); ++i) reqState[i] = REQ_NOT_EVALUATED;
    savedState[mplId] = reqState[mplId];
}

string& KwResourceReq::format(string& out) const {
    out.sprintf("%s(%llu)", name.chars(), count);
    return out;
}

int KwResourceReq::encode(KwStream& s) {
    static const int items[] = {MS_RESOURCE_REQ_NAME, MS_RESOURCE_REQ_COUNT, MS_RESOURCE_REQ_MPL};
    for (int spec : items)
        if (!route_variable(s, ms_spec(spec))) return 0;
    return 1;
}

int KwResourceReq::decode(KW_Specification spec, KwStream& s) { return decodeItem(*this, spec, s); }

Element* KwResourceReq::fetch(KW_Specification spec) {
    switch (static_cast<int>(spec)) {
    case MS_RESOURCE_REQ_NAME: return Element::allocate_string(name);
    case MS_RESOURCE_REQ_COUNT: return u64(count);
    case MS_RESOURCE_REQ_MPL: return Element::allocate_int(mplId);
    default: return nullptr;
    }
}

int KwResourceReq::do_insert(KW_Specification spec, Element* e) {
    if (!e) return 0;
    switch (static_cast<int>(spec)) {
    case MS_RESOURCE_REQ_NAME: return setText(e, name);
    case MS_RESOURCE_REQ_COUNT: return setUInt64(e, count);
    case MS_RESOURCE_REQ_MPL: {
        int id = 0;
        // A planning-space index from the wire is bounded like a count.
        if (!setInt(e, id) || id < 0 || id > 4096) return 0;
        set_mpl_id(id);
        return 1;
    }
    default: return 0;
    }
}

// ---- ResourceReqList ----

ResourceReqList::~ResourceReqList() {
    for (int i = 0; i < reqs.size(); ++i) reqs[i]->rel_ref(nullptr);
}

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

int ResourceReqList::traverse(ResourceReqFunctor& f) const {
    int n = 0;
    for (int i = 0; i < reqs.size(); ++i) {
        ++n;
        if (!f(reqs[i])) break;
    }
    return n;
}
