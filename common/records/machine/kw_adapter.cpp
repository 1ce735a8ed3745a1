#include "records/machine/kw_adapter.h"

#include "foundation/objects/machine_specs.h"
#include "records/machine/record_codec.h"

using namespace reccodec;

int KwAdapter::_can_service_when = 0;
unsigned long long KwSwitchAdapter::_use_fabric_global = 0;

namespace {
Context* allocAdapter() { return new KwAdapter; }
Context* allocSwitchAdapter() { return new KwSwitchAdapter; }
Context* allocAdapterManager() { return new KwAdapterManager; }
struct RegisterAdapterAllocators {
    RegisterAdapterAllocators() {
        context_factory().add_context_allocator(KWT_ADAPTER, allocAdapter);
        context_factory().add_context_allocator(KWT_SWITCH_ADAPTER, allocSwitchAdapter);
        context_factory().add_context_allocator(KWT_ADAPTER_MANAGER, allocAdapterManager);
    }
} registerAdapterAllocators;

const int kAdapterItems[] = {
    MS_ADAPTER_NAME, MS_ADAPTER_NETWORK_TYPE, MS_ADAPTER_INTERFACE_NAME,
    MS_ADAPTER_INTERFACE_ADDRESS, MS_ADAPTER_NETMASK, MS_ADAPTER_COMM_INTERFACE, MS_ADAPTER_MEMORY,
};
const int kSwitchItems[] = {
    MS_ADAPTER_NETWORK_ID, MS_ADAPTER_LID, MS_ADAPTER_WINDOW_COUNT, MS_ADAPTER_WINDOW_IDS, MS_ADAPTER_READY,
};
}  // namespace

KwAdapter::KwAdapter() : memory(0), use_count(AMOUNT_USED) {}
KwAdapter::~KwAdapter() {}

KwAdapter* KwAdapter::allocate(Element& key) {
    KwAdapter* a = new KwAdapter;
    string n;
    a->init(key.to_string(n));
    return a;
}

int KwAdapter::matches(Element* e) {
    if (!e) return 0;
    string t;
    e->to_string(t);
    return t == name;
}

int KwAdapter::encode(KwStream& s) {
    for (int spec : kAdapterItems)
        if (!route_variable(s, ms_spec(spec))) return 0;
    return 1;
}

int KwAdapter::decode(KW_Specification spec, KwStream& s) { return decodeItem(*this, spec, s); }

int KwAdapter::insert(KW_Specification spec, Element* value) {
    int rc = do_insert(spec, value);
    if (value) value->deallocate();
    return rc;
}

Element* KwAdapter::fetch(KW_Specification spec) {
    switch (static_cast<int>(spec)) {
    case MS_ADAPTER_NAME: return Element::allocate_string(name);
    case MS_ADAPTER_NETWORK_TYPE: return Element::allocate_string(network_type);
    case MS_ADAPTER_INTERFACE_NAME: return Element::allocate_string(interfaceName);
    case MS_ADAPTER_INTERFACE_ADDRESS: return Element::allocate_string(interfaceAddress);
    case MS_ADAPTER_NETMASK: return Element::allocate_string(netmask);
    case MS_ADAPTER_COMM_INTERFACE: return Element::allocate_string(commInterface);
    case MS_ADAPTER_MEMORY: return u64(memory);
    case MS_ADAPTER_USE_COUNT: return Element::allocate_int(useCount());
    default: return nullptr;
    }
}

int KwAdapter::do_insert(KW_Specification spec, Element* e) {
    if (!e) return 0;
    switch (static_cast<int>(spec)) {
    case MS_ADAPTER_NAME: return setText(e, name);
    case MS_ADAPTER_NETWORK_TYPE: return setText(e, network_type);
    case MS_ADAPTER_INTERFACE_NAME: return setText(e, interfaceName);
    case MS_ADAPTER_INTERFACE_ADDRESS: return setText(e, interfaceAddress);
    case MS_ADAPTER_NETMASK: return setText(e, netmask);
    case MS_ADAPTER_COMM_INTERFACE: return setText(e, commInterface);
    case MS_ADAPTER_MEMORY: return setUInt64(e, memory);
    default: return 0;
    }
}

KwSwitchAdapter::KwSwitchAdapter() : networkId(0), lid(0), windowCount(0), ready(0) {}

int KwSwitchAdapter::encode(KwStream& s) {
    if (!KwAdapter::encode(s)) return 0;
    for (int spec : kSwitchItems)
        if (!route_variable(s, ms_spec(spec))) return 0;
    return 1;
}

Element* KwSwitchAdapter::fetch(KW_Specification spec) {
    switch (static_cast<int>(spec)) {
    case MS_ADAPTER_NETWORK_ID: return u64(networkId);
    case MS_ADAPTER_LID: return Element::allocate_int(lid);
    case MS_ADAPTER_WINDOW_COUNT: return Element::allocate_int(windowCount);
    case MS_ADAPTER_WINDOW_IDS: return Element::allocate_array(KWT_INTEGER, &windowIds);
    case MS_ADAPTER_READY: return Element::allocate_int(ready);
    default: return KwAdapter::fetch(spec);
    }
}

int KwSwitchAdapter::do_insert(KW_Specification spec, Element* e) {
    if (!e) return 0;
    switch (static_cast<int>(spec)) {
    case MS_ADAPTER_NETWORK_ID: return setUInt64(e, networkId);
    case MS_ADAPTER_LID: return setInt(e, lid);
    case MS_ADAPTER_WINDOW_COUNT: return setInt(e, windowCount);
    case MS_ADAPTER_WINDOW_IDS: return setInts(e, windowIds);
    case MS_ADAPTER_READY: return setInt(e, ready);
    default: return KwAdapter::do_insert(spec, e);
    }
}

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
int KwAdapterManager::encode(KwStream& s) {
    if (!KwAdapter::encode(s)) return 0;
    if (!route_variable(s, ms_spec(MS_ADAPTER_MEMBERS))) return 0;
    UiList<KwSwitchAdapter>::cursor_t cur = nullptr;
    while (KwSwitchAdapter* a = members.next(cur))
        if (!encodeRecord(s, a)) return 0;
    return 1;
}

Element* KwAdapterManager::fetch(KW_Specification spec) {
    if (static_cast<int>(spec) == MS_ADAPTER_MEMBERS) return Element::allocate_int(members.count);
    return KwAdapter::fetch(spec);
}

int KwAdapterManager::decode(KW_Specification spec, KwStream& s) {
    if (static_cast<int>(spec) != MS_ADAPTER_MEMBERS) return KwAdapter::decode(spec, s);
    int n = 0;
    if (!decodeCount(s, MAX_ROUTED_MEMBERS, n)) return 0;
    while (KwSwitchAdapter* a = members.delete_first()) a->rel_ref(nullptr);
    for (int i = 0; i < n; ++i) {
        KwSwitchAdapter* a = decodeRecord<KwSwitchAdapter>(s);
        if (!a) return 0;
        addMember(a);
    }
    return 1;
}

KwAdapter_Allocation* KwAdapter_Allocation::createAdapterAllocation(KwAdapter* a, Table* owner) {
    return new KwAdapter_Allocation(a, owner);
}

string& KwAdapter_Allocation::format(string& out) const {
    out.sprintf("%s: satisfied %d", adapterPtr ? adapterPtr->adapterName().chars() : "NULL", satisfied);
    return out;
}
