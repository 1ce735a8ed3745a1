#include "records/machine/kw_adapter.h"

#include "foundation/objects/field_io.h"
#include "foundation/objects/machine_specs.h"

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
}  // namespace

KwAdapter::KwAdapter() : memory(0), opState(0), use_count(AMOUNT_USED) {}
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

KwSwitchAdapter::KwSwitchAdapter() : networkId(0), lid(0), windowCount(0), ready(0) {}

void KwSwitchAdapter::visit(jobcodec::FieldIO& io) {
    KwAdapter::visit(io);
    io.item(MS_ADAPTER_NETWORK_ID, networkId);
    io.item(MS_ADAPTER_LID, lid);
    io.item(MS_ADAPTER_WINDOW_COUNT, windowCount);
    io.item(MS_ADAPTER_WINDOW_IDS, windowIds);
    io.item(MS_ADAPTER_READY, ready);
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

int KwAdapter::canService(Node*, KwAdapter_Allocation*, int, int, string* why)
{
    if (why != nullptr)
        why->sprintf("Adapter %s: the adapter usage of a step is not counted in this release.", name.chars());
    return 0;
}
