// Adapters of a machine: the network interfaces the scheduler can give to
// steps. KwAdapter is the plain adapter (a configuration record with its
// own configuration count); KwSwitchAdapter a switch adapter with windows
// on a switch network; KwAdapterManager an aggregate adapter whose members
// are switch adapters. The kind test isType answers by type code: 67 switch
// adapter, 95 adapter manager (aggregate; it also answers yes to 93, the
// non-physical kind).
//
// What a step takes of an adapter is counted on the adapter, in the real
// amounts and per planning space (ResourceAmount): one use per adapter
// usage, and one exclusive use per usage of a not-shared requirement. A
// switch adapter counts besides its windows and window memory: a task takes
// one window of each user-space requirement, whatever instances the
// requirement asks (and the adapter's memory shared evenly over its usable
// windows, per window), on an adapter of the requirement's network and of
// the fabric being placed on: the check counts what the booking takes. A plain adapter (or an IP requirement on a switch
// adapter) serves shared requirements without limit and a not-shared one
// only while nothing else uses it; nothing shares an adapter a not-shared
// requirement holds.
#ifndef VORAX_RECORDS_MACHINE_KW_ADAPTER_H
#define VORAX_RECORDS_MACHINE_KW_ADAPTER_H

#include <functional>

#include "foundation/objects/kw_config.h"
#include "foundation/objects/field_io_fwd.h"
#include "foundation/wire/vector.h"
#include "records/machine/resource_amount.h"
#include "foundation/containers/ui_list.h"

#include <map>
#include <set>
#include <vector>

class KwSwitchAdapter;
class KwAdapter_Allocation;
class KwAdapterUsage;
class AdapterReq;
class Node;
class NodeMachineUsage;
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
    // by the key, without a reference (the list takes its own); a usage's
    // adapter is made as the stream names its kind (a switch adapter too).
    static KwAdapter* allocate(Element& key);
    static constexpr bool decodeOwnKind = true;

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

    // Exclusive uses: usages of not-shared requirements.
    ResourceAmount<int> exclusive_use;

    // When a service question is asked: 0 planned use over the current
    // virtual range, 1 capacity (what the adapter could serve with nothing
    // in use), 4 now (the real amounts). Other values count as 0.
    static int _can_service_when;
    enum { WHEN_PLANNED = 0, WHEN_CAPACITY = 1, WHEN_NOW = 4 };

    // Takes over what the execution daemon reported of the adapter from a
    // newer record of it and becomes current; what is counted on the
    // adapter stays. 0 when the other record is not of the same kind.
    int refresh(KwConfig* other) override;

    // The network test: whether the adapter is on the network the
    // requirement names (by adapter name or network type; "sn_single" and
    // "sn_all" name any switch network) and of the kind it needs (user
    // space needs a switch adapter). Neither fabric nor usage counts.
    virtual int servesNetwork(const AdapterReq& r) const;
    // The can-serve test of a placement: the network test, and for a
    // switch adapter its readiness and, unless the requirement names
    // "sn_all" or anyFabric is set, the fabric of the attempt
    // (_use_fabric_global; 0 any).
    virtual int canServe(const AdapterReq& r, int anyFabric = 0) const;
    // How many tasks of the requirement the adapter can take at the
    // service time (2147483647: no limit), perTask windows a task of the
    // requirements it took before in the same question already asking
    // per task.
    virtual int tasksFor(const AdapterReq& r, int when, int perTask = 0);

    // How many tasks of the node the adapter can serve at the service time
    // (when), the allocation naming the requirements asked (the step's)
    // with the node's tasks per instance, and collecting those the adapter
    // takes: 0 or less when it takes none or cannot serve forNode
    // instances of the node, with the explanation in why. The requirements
    // it takes are marked satisfied.
    virtual int canService(Node* n, KwAdapter_Allocation* alloc, int forNode, int when, string* why);
    // Whether the adapter can still serve the usage of a started step:
    // 2147483647 when it can, 0 when the usage's window is no longer
    // usable or another usage holds it now.
    virtual int canServiceStartedJob(KwAdapterUsage* u, int when, int mpl);

    // Books one task's use of the requirement: a new usage of the adapter
    // on the node's usage record (for a user-space requirement on a switch
    // adapter with windows of its own), counted in the planning spaces of
    // the current range, or in the real amounts when real is set. Null,
    // with the reason in why, when the adapter cannot take it.
    virtual KwAdapterUsage* book(AdapterReq& r, NodeMachineUsage* nmu, int instance, int real, string* why);

    // ---- the amounts by role ----
    // Opens planning space k as a copy of the one before it (of the real
    // amounts for 0); opening space 0 ends the plan of the cycle before,
    // whose bookings give nothing back any more.
    virtual void resetVirtual(int k);
    // The requirement layer: reset, and one usage's share added.
    virtual void resetRequirements();
    virtual void addRequirement(const KwAdapterUsage& u);
    // One usage's share taken off the requirement layer again.
    virtual void removeRequirement(const KwAdapterUsage& u);
    // Moves the requirements into the planning spaces of the current
    // range (take) or out of them (give back), or into the real amounts
    // (commit) or out of them (release).
    virtual void takeVirtual();
    virtual void giveBackVirtual();
    virtual void commitReal();
    virtual void releaseReal();
    // A booked usage given back from the current planning range, once and
    // only in the plan it was booked in.
    void unbook(KwAdapterUsage* u);
    // Charges a usage to the real amounts (once: a charged usage is left
    // as it is), taking it out of the plan it was booked in; releases it.
    // The switch adapter holds the usage's window while it is charged,
    // another free one when another usage holds it.
    virtual void charge(KwAdapterUsage* u);
    virtual void release(KwAdapterUsage* u);
    // A usage a suspended step gave back (release) charged again as it
    // was: a switch adapter's usage takes back its own window, which must
    // still be one of the adapter's and held by no other usage; a plain
    // adapter refuses while a not-shared usage holds it, and refuses a
    // not-shared usage while anything uses it. 1 when charged (a charged
    // usage is left as it is), 0 with nothing changed when refused.
    virtual int restoreWindows(KwAdapterUsage* u);
    // The trial's test of a usage not charged: whether it fits beside
    // the planning spaces of the current range and the requirement layer
    // (what the holders still kept there take). A usage booked in the
    // current plan is counted there already; any other (a suspended
    // step's given back) would take one use more. A plain adapter refuses
    // while a not-shared usage holds it, and a not-shared usage while
    // anything else uses it. 1 when it fits, 0 when not.
    virtual int testUsage(const KwAdapterUsage* u);
    // Caches the windows a booking may take in the space (0 real, 1 the
    // plan): nothing for an adapter without windows.
    virtual void cacheUsableWindows(int space) { (void)space; }

    // The plan bookings belong to (advanced each time space 0 opens).
    int planGeneration;

protected:
    // The usage a booking makes, filled from the adapter and requirement.
    KwAdapterUsage* newUsage(const AdapterReq& r, int instance) const;
    // The usage counted as booked (planning range) or charged (real).
    void account(KwAdapterUsage* u, int real);
    // The windows and memory a usage takes, for the switch adapter.
    virtual void addWindowRequirement(const KwAdapterUsage& u) { (void)u; }
    virtual void removeWindowRequirement(const KwAdapterUsage& u) { (void)u; }
    // A booking, its charge and its giving back move one usage through
    // the layers: its window is no holder's share, so its id marks
    // nothing free in the plan.
    virtual void forgetRequiredWindows() {}
};

class KwSwitchAdapter : public KwAdapter {
public:
    KwSwitchAdapter();
    KW_Type sub_type() const override { return KWT_SWITCH_ADAPTER; }
    const char* type_name() const override { return "KwSwitchAdapter"; }

    void visit(jobcodec::FieldIO& io) override;
    int refresh(KwConfig* other) override;

    int servesNetwork(const AdapterReq& r) const override;
    int canServe(const AdapterReq& r, int anyFabric = 0) const override;
    int tasksFor(const AdapterReq& r, int when, int perTask = 0) override;
    int canServiceStartedJob(KwAdapterUsage* u, int when, int mpl) override;
    KwAdapterUsage* book(AdapterReq& r, NodeMachineUsage* nmu, int instance, int real, string* why) override;

    void resetVirtual(int k) override;
    void resetRequirements() override;
    void takeVirtual() override;
    void giveBackVirtual() override;
    void commitReal() override;
    void releaseReal() override;
    void charge(KwAdapterUsage* u) override;
    void release(KwAdapterUsage* u) override;
    int restoreWindows(KwAdapterUsage* u) override;
    // Besides the plain test, a usage's window must be one of the
    // adapter's, wanted by no holder of the requirement layer, and held
    // by no charged usage whose holder's share the plan has not given
    // back; one not booked in the plan also needs a window no booking of
    // the plan took and one window (with its memory) left over the range.
    int testUsage(const KwAdapterUsage* u) override;
    void cacheUsableWindows(int space) override;
    // The multi-chip module's question: how many tasks of the requirement,
    // at most needed, the adapter can serve at the service time (when), one
    // tentative usage made for each and appended to usages (each with the
    // one reference it is made with; nothing is counted on the adapter). A
    // user-space usage names a window of those a booking may take in the
    // space (0 real, 1 the plan), distinct within one answer. 0 when the
    // adapter cannot serve the requirement or none is needed.
    int check_affinity_usage(AdapterReq& r, int needed, std::vector<KwAdapterUsage*>& usages, int when, int space);

    // The usable windows: the ids the execution daemon reports, each
    // once, lowest first, without negative ones; their number, and the
    // memory each one takes.
    std::vector<int> usableWindowIds() const;
    int usableWindows() const;
    unsigned long long windowMemory() const;

    unsigned long long networkId;
    int lid;
    int windowCount;
    Vector<int> windowIds;      // available window ids
    int ready;
    // The multi-chip module the adapter's device hangs off, as the
    // execution daemon found it (-1: not known).
    int mcmId;

    // Windows in use, and their memory, real and per planning space.
    ResourceAmount<int> windows_used;
    ResourceAmount<unsigned long long> window_memory;
    // The windows charged usages hold, and those booked in the plan.
    std::map<int, const KwAdapterUsage*> heldWindows;
    std::multiset<int> plannedWindows;
    // The windows of the usages in the requirement layer, each with its
    // count (negative for a share taken off). Moving the requirements
    // into the plan from V0 on (give back) marks the held ones among
    // them free in the plan, moving them out (take) unmarks them: a plan
    // booking may take a window whose holder the plan counts as gone (a
    // victim being suspended or ended), and its charge holds it once the
    // holder has given it back. The marks go with the plan (space 0
    // opening) and with a charge or release of the window.
    std::map<int, int> requiredWindows;
    std::map<int, int> planFreedWindows;
    // A move from a later space on (give back) marks the held windows
    // free in the plan from that space's time: a booking whose range
    // starts there or later may take them, one that starts earlier still
    // finds them held. Each window keeps its marks by time, with counts;
    // they go as the marks from V0 do.
    std::map<int, std::map<long, int>> laterFreedWindows;

    // Fabric of the current placement attempt.
    static unsigned long long _use_fabric_global;

protected:
    void addWindowRequirement(const KwAdapterUsage& u) override;
    void removeWindowRequirement(const KwAdapterUsage& u) override;
    void forgetRequiredWindows() override { requiredWindows.clear(); }

private:
    // Whether a booking of the plan may take the window: no charged usage
    // holds it, or its holder's share is given back in the plan.
    bool freeInPlan(int w) const;
    // Whether a mark of a later space frees the window for a booking whose
    // range starts at the current first space.
    bool freedLater(int w) const;
    // The required windows' counts added to (giveBack) or taken off the
    // marks of held windows free in the plan.
    void movePlanFreed(bool giveBack);
    // The windows the last cacheUsableWindows found free, lowest first.
    std::vector<int> usable;
    int usableSpace;
    int usableFirst;   // the current first space the cached windows were found for
    // A window of the usable ones for a booking (real or planned), -1 none.
    int takeWindow(int real);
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
    // The member a requirement goes to: the first one that can serve it.
    KwSwitchAdapter* memberFor(const AdapterReq& r, int anyFabric = 0) const;
    KwSwitchAdapter* memberNamed(const string& n) const;

    // Members by name keep what is counted on them.
    int refresh(KwConfig* other) override;
    // The requirements go to the members: the manager answers for the
    // member that serves them.
    int servesNetwork(const AdapterReq& r) const override;
    int canServe(const AdapterReq& r, int anyFabric = 0) const override;
    int tasksFor(const AdapterReq& r, int when, int perTask = 0) override;
    int canServiceStartedJob(KwAdapterUsage* u, int when, int mpl) override;
    KwAdapterUsage* book(AdapterReq& r, NodeMachineUsage* nmu, int instance, int real, string* why) override;
    void resetVirtual(int k) override;
    void cacheUsableWindows(int space) override;
    // A member's usage goes back to the member of its name, and is
    // tested there.
    int restoreWindows(KwAdapterUsage* u) override;
    int testUsage(const KwAdapterUsage* u) override;

    enum { MAX_ROUTED_MEMBERS = 1024 };

private:
    mutable UiList<KwSwitchAdapter> members;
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
    // The requirement taken, listed with those the adapter serves here.
    void satisfyReq(AdapterReq* r);
    void clearSatisfiedReqs();
    // The requirements the adapter is asked for (the step's; not owned)
    // for a node of that many tasks per instance, and those it serves in
    // this allocation, in the order it took them.
    void askFor(UiList<AdapterReq>* reqs, int tasksPerInstance = 1)
    {
        asked = reqs;
        perInstance = tasksPerInstance > 0 ? tasksPerInstance : 1;
    }
    UiList<AdapterReq>* askedReqs() const { return asked; }
    int tasksPerInstance() const { return perInstance; }
    const std::vector<AdapterReq*>& heldReqs() const { return held; }
    // "<adapter name>: satisfied <n>"
    string& format(string& out) const;

protected:
    KwAdapter_Allocation(KwAdapter* a, Table* t)
        : adapterPtr(a), ownerTable(t), satisfied(0), asked(nullptr), perInstance(1) {}

private:
    KwAdapter* adapterPtr;   // not owned
    Table* ownerTable;
    int satisfied;
    UiList<AdapterReq>* asked;
    int perInstance;
    std::vector<AdapterReq*> held;
};

#endif
