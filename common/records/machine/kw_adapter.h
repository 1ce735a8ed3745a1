// Adapters of a machine: the network interfaces the scheduler can give to
// steps. KwAdapter is the plain adapter (a configuration record with its
// own configuration count); KwSwitchAdapter a switch adapter with windows
// on a switch network; KwAdapterManager an aggregate adapter whose members
// are switch adapters. The kind test isType answers by type code: 67 switch
// adapter, 95 adapter manager (aggregate; it also answers yes to 93, the
// non-physical kind).
#ifndef VORAX_RECORDS_MACHINE_KW_ADAPTER_H
#define VORAX_RECORDS_MACHINE_KW_ADAPTER_H

#include <functional>

#include "foundation/objects/kw_config.h"
#include "foundation/objects/field_io_fwd.h"
#include "foundation/wire/vector.h"
#include "records/machine/resource_amount.h"
#include "foundation/containers/ui_list.h"

class KwSwitchAdapter;
class KwAdapter_Allocation;
class Node;
template <class K, class V, class H, class E> class Hashtable;
template <class K> struct hashfunction;

class KwAdapter : public KwConfig {
public:
    KwAdapter();
    ~KwAdapter() override;

    KW_Type type() const override { return KWT_CONTEXT; }
    KW_Type sub_type() const override { return KWT_ADAPTER; }
    const char* type_name() const override { return "KwAdapter"; }

    // Kind test: "is of object-model type N".
    virtual int isType(int kind) const { return kind == sub_type(); }

    const string& adapterName() const { return name; }
    const string& networkType() const { return network_type; }

    JOBCODEC_DECLARE_TOLERANT();
    Element* fetch(const char* n) override { return Context::fetch(n); }
    int insert(KW_Specification spec, Element* value) override { return insert_own(spec, value); }

    Element* key() override { return Element::allocate_string(name); }
    int matches(Element* e) override;

    // Decoding an adapter list inside a usage record: a new adapter named
    // by the key, without a reference (the list takes its own).
    static KwAdapter* allocate(Element& key);

    // Use count: the real value of the first amount.
    int useCount() const { return use_count.getReal(); }

    string network_type;
    string interfaceName;
    string interfaceAddress;
    string netmask;
    string commInterface;
    unsigned long long memory;
    // The interface's operational state as last seen: 1 up, 0 down.
    int opState;
    ResourceAmount<int> use_count;

    // When a service question is asked: 0 planned use over the current
    // virtual range, 1 capacity, 4 now.
    static int _can_service_when;

    // How many tasks of the node the adapter can serve at the service time
    // (when), the allocation collecting what it would give the node: 0 or
    // less when it cannot, with the explanation in why. Only nodes without
    // adapter requirements are served in this release (the scheduler does
    // not ask then); the adapter windows and memory a requirement needs are
    // not counted yet, so an adapter asked for a node answers 0.
    virtual int canService(Node* n, KwAdapter_Allocation* alloc, int forNode, int when, string* why);
};

class KwSwitchAdapter : public KwAdapter {
public:
    KwSwitchAdapter();
    KW_Type sub_type() const override { return KWT_SWITCH_ADAPTER; }
    const char* type_name() const override { return "KwSwitchAdapter"; }

    void visit(jobcodec::FieldIO& io) override;

    unsigned long long networkId;
    int lid;
    int windowCount;
    Vector<int> windowIds;      // available window ids
    int ready;

    // Fabric of the current placement attempt.
    static unsigned long long _use_fabric_global;
};

// Visitor over an adapter manager's switch adapters.
class AdapterFunctor {
public:
    virtual ~AdapterFunctor() {}
    // 0 stops the walk.
    virtual int operator()(KwSwitchAdapter* a) = 0;
    // Called once after the walk.
    virtual void postTraversal() {}
};

class KwAdapterManager : public KwAdapter {
public:
    KwAdapterManager() {}
    ~KwAdapterManager() override;
    KW_Type sub_type() const override { return KWT_ADAPTER_MANAGER; }
    const char* type_name() const override { return "KwAdapterManager"; }
    int isType(int kind) const override {
        return kind == KWT_ADAPTER_MANAGER || kind == KWT_NON_PHYSICAL_ADAPTER;
    }

    void visit(jobcodec::FieldIO& io) override;

    // The manager holds one reference on each member.
    void addMember(KwSwitchAdapter* a);
    int memberCount() const { return members.count; }
    KwSwitchAdapter* memberByNetworkId(unsigned long long id);
    // Calls f on each member until it answers 0, then f.postTraversal();
    // answers the number of members visited.
    int traverse(AdapterFunctor& f);

    enum { MAX_ROUTED_MEMBERS = 1024 };

private:
    UiList<KwSwitchAdapter> members;
};

// What one adapter would give a node in a placement: the requirements it
// satisfied. It records the table of its owner (an allocation record that
// owns it and deletes it with itself).
class KwAdapter_Allocation {
public:
    typedef Hashtable<KwAdapter*, KwAdapter_Allocation*, hashfunction<KwAdapter*>, std::equal_to<KwAdapter*> > Table;

    // A new allocation for the adapter that refers to the given table.
    static KwAdapter_Allocation* createAdapterAllocation(KwAdapter* a, Table* owner);
    virtual ~KwAdapter_Allocation() {}

    KwAdapter* adapter() const { return adapterPtr; }
    Table* table() const { return ownerTable; }
    void setTable(Table* t) { ownerTable = t; }

    int satisfiedReqs() const { return satisfied; }
    void satisfyReq(int instances = 1) { satisfied += instances; }
    void clearSatisfiedReqs() { satisfied = 0; }
    // "<adapter name>: satisfied <n>"
    string& format(string& out) const;

protected:
    KwAdapter_Allocation(KwAdapter* a, Table* t) : adapterPtr(a), ownerTable(t), satisfied(0) {}

private:
    KwAdapter* adapterPtr;   // not owned
    Table* ownerTable;
    int satisfied;
};

#endif
