// A machine group: machines whose scheduling-relevant configuration and
// state are the same, so that the map of usable machines evaluates one
// member for a step and copies the answer to the others. The group keeps
// the attributes and the summaries of the machine that founded it; three
// tests (configuration, static, dynamic) decide whether another machine
// matches. Members are indexed by machine number, with a member and a
// pending bit each; a pending member (its status changed since it was
// last grouped) neither gives nor takes a copied answer.
//
// References: each member holds one on its group (cmMachine::
// setMachineGroup), the group one on each member, and the negotiator's
// group table one on each group it lists. The group is freed by the
// rel_ref that takes its count to 0.
#ifndef VORAX_DAEMONS_NEGOTIATOR_CM_CM_MACHINE_GROUP_H
#define VORAX_DAEMONS_NEGOTIATOR_CM_CM_MACHINE_GROUP_H

#include <memory>
#include <string>

#include "foundation/concurrency/semaphore.h"
#include "foundation/containers/hashtable.h"
#include "foundation/containers/kw_string.h"
#include "foundation/wire/bit_array.h"
#include "model/cm_machine_summary.h"

class cmMachine;

class cmMachineGroup final {
public:
    typedef Hashtable<int, cmMachine*, hashfunction<int>, std::equal_to<int> > MemberTable;
    typedef MemberTable::iterator Iterator;

    cmMachineGroup();
    cmMachineGroup(const cmMachineGroup&) = delete;
    cmMachineGroup& operator=(const cmMachineGroup&) = delete;

    virtual int get_ref(const char* label);
    virtual int rel_ref(const char* label);
    virtual int display_ref();

    // Numbers and names the group from the process-wide counter (1, 2, ...
    // never reused) and takes over the founding machine's attributes and
    // summaries. The group must be empty; the machine is not added.
    void init(cmMachine& m);

    // The three tests, each stopping at the first difference (logged when
    // D_FULLDEBUG is on). They build the machine's summaries and change
    // nothing in the group.
    bool isGroupable_config(cmMachine* m);
    bool isGroupable_static(cmMachine* m);
    bool isGroupable_dynamic(cmMachine* m);
    // An ungrouped machine may join: dynamic, static, then configuration.
    bool canGroup(cmMachine* m);
    // A member still belongs: member bit, dynamic, then static.
    bool isIn(cmMachine* m);

    // Membership under the group lock held for writing by the caller.
    void addMachine(cmMachine* m);
    void delMachine(cmMachine* m);
    void setPending(cmMachine* m);
    void unsetPending(cmMachine* m);

    bool isGrouped(cmMachine* m) const;
    bool isPending(cmMachine* m) const;
    // The member walk (group lock held, shared, by the caller).
    cmMachine* getFirstMachine(Iterator& it);
    cmMachine* getNextMachine(Iterator& it);

    const RunclassSummary_t& getRunclassSummary() const;
    const ResourceListSummary_t& getResourceListSummary() const;
    const AdapterSummary_t& getAdapterSummary() const;
    const McmMgrSummary_t& getMcmMgrSummary() const;
    const PoolListSummary_t& getPoolListSummary() const;
    const FeatureListSummary_t& getFeatureListSummary() const;
    void cleanAllSummary();

    const char* groupName() const { return name.c_str(); }
    int id() const { return number; }
    int memberCount() const { return countAll; }
    int exclusiveCount() const { return countExclusive; }

    // Lock traces name the group by its address.
    void lock(const char* fn);
    void lockShared(const char* fn);
    void unlock(const char* fn);

    // The counter behind the group numbers; tests start it again.
    static int nameCount;

private:
    ~cmMachineGroup();
    void logMember(const char* what, cmMachine* m);

    std::string name;
    int number;
    Semaphore groupLock;
    BitArray memberBits;
    BitArray pendingBits;
    // Members counted exclusive when they joined: a machine mode changed
    // by a reconfiguration in between must not unbalance the count.
    BitArray exclusiveBits;
    MemberTable members;
    int countAll;
    int countExclusive;
    Semaphore refLock;
    int refCount;

    int enforceResources;
    int enforceCpu;
    int enforceMemory;
    int enforceVMemory;
    int enforceLargePageMemory;
    int rsetSupportType;
    std::string architecture;
    int cpus;
    double machineSpeed;
    int masterNodeExclusive;
    std::string opsys;
    long long realMemory;
    int stateAvail;
    long long largePageSize;
    long long largePageCount;
    long long totalRealMemory;
    int smtState;
    std::string level;
    std::string machineMode;
    int maxTasksPerMachine;
    int dstgMaxTasksPerMachine;
    std::string startExpr;
    int pcoreSiblingCnt;

    std::unique_ptr<ResourceListSummary_t> p_rlSummary;
    std::unique_ptr<AdapterSummary_t> p_adpSummary;
    std::unique_ptr<McmMgrSummary_t> p_mcmMgrSummary;
    std::unique_ptr<FeatureListSummary_t> p_flSummary;
    std::unique_ptr<PoolListSummary_t> p_plSummary;
    std::unique_ptr<RunclassSummary_t> p_runclassSummary;

    // Set by the destructor: members it removes leave the count alone.
    bool dying = false;
};

#endif
