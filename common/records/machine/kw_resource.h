// Consumable resources. KwResource is one resource of a machine (consumable)
// or of the cluster (floating): its total, its initial amount and the amount
// in use per planning space; KwResourceReq is what a task asks of one
// resource, with one requirement state per planning space; ResourceReqList
// the requirements of a task, a node or a class.
#ifndef VORAX_RECORDS_MACHINE_KW_RESOURCE_H
#define VORAX_RECORDS_MACHINE_KW_RESOURCE_H

#include <string>
#include <vector>

#include "foundation/objects/context.h"
#include "foundation/objects/field_io_fwd.h"
#include "foundation/containers/ui_list.h"
#include "foundation/wire/vector.h"
#include "records/machine/resource_amount.h"

class KwResource : public Context {
public:
    // FLAG_CONFIGURED: the machine's stanza names the resource (a machine's
    // resource without it is one its execution daemon reported).
    enum { FLAG_ALL = 0x1, FLAG_ADJUSTED = 0x2, FLAG_CONFIGURED = 0x4 };
    enum { RESOURCE_CONSUMABLE = 0, RESOURCE_FLOATING = 1, RESOURCE_PREEMPTABLE = 2 };

    KwResource();
    KwResource(const string& n, unsigned long long total);
    KW_Type sub_type() const override { return KWT_RESOURCE; }
    const char* type_name() const override { return "KwResource"; }

    JOBCODEC_DECLARE_TOLERANT();
    Element* fetch(const char* n) override { return Context::fetch(n); }
    int insert(KW_Specification spec, Element* value) override { return insert_own(spec, value); }

    // Books amount for the named usage (a step id) in the real layer.
    void consume(unsigned long long amount, const string& usage);
    // Gives back everything the named usage holds (every entry of that
    // name); the amount given back, 0 when it held nothing.
    unsigned long long release(const string& usage);
    // The same; 1 when the usage held some.
    int deleteUsage(const string& usage);
    int hasUsage(const string& usage) const;
    // Drops the usage entries that hold nothing.
    void scrubUsages();
    unsigned long long amountUsedByStep(const string& usage) const;
    // What one of the usage's tasks holds: its whole amount shared evenly
    // over its tasks (rounded down); 0 for no task.
    unsigned long long amountUsedByTask(const string& usage, int tasks) const;
    // The amount in use now (the current amount's real value).
    unsigned long long get_max_used() const;
    // Free amount now: total minus what is in use (0 when over-booked).
    unsigned long long available() const;
    // "<name>(<used>/<total>)" plus the usages.
    string& usageString(string& out) const;
    // What the machine status listings show: "<name>(<free>,<total>)", the
    // name marked "*" when scheduleBy does not name the resource (no case)
    // and "+" when its total is the one the execution daemon reported.
    // The marks given, as bits: DISPLAY_NOT_SCHEDULED, DISPLAY_FROM_STARTD
    // (DISPLAY_GENERATED is for a resource made automatically, which no
    // resource of this tree is).
    enum { DISPLAY_NOT_SCHEDULED = 0x1, DISPLAY_FROM_STARTD = 0x2, DISPLAY_GENERATED = 0x4 };
    int display(const std::vector<std::string>& scheduleBy, string& out) const;

    ResourceAmountUnsigned<unsigned long long, long long>& current() { return used[currentIndex]; }

    string name;
    unsigned long long total;
    long long initial;
    long long second;
    int flags;
    int _resource_type;
    SimpleVector<ResourceAmountUnsigned<unsigned long long, long long> > used;
    int currentIndex;
    // Who holds what: usage names and their amounts, index for index.
    SimpleVector<string> usageNames;
    SimpleVector<unsigned long long> usageAmounts;

private:
    void visitUsages(jobcodec::FieldIO& io);
};

// Over a holder's resources: every resource of the type gives back what the
// usage holds (the amount given back); every resource drops its empty
// usages.
unsigned long long release_usages(UiList<KwResource>& resources, const string& usage, int type);
void scrub_usages(UiList<KwResource>& resources);

class KwResourceReq : public Context {
public:
    // Per planning space: 0 not evaluated; 1, 2 and 3 as the scheduler
    // sets them.
    enum _req_state { REQ_NOT_EVALUATED = 0, REQ_STATE_1 = 1, REQ_STATE_2 = 2, REQ_STATE_3 = 3 };

    KwResourceReq();
    // name, amount per task, number of planning spaces to keep states for.
    KwResourceReq(const string& n, long long amount, int spaces);
    KW_Type sub_type() const override { return KWT_RESOURCE_REQ; }
    const char* type_name() const override { return "KwResourceReq"; }

    JOBCODEC_DECLARE_TOLERANT();
    Element* fetch(const char* n) override { return Context::fetch(n); }
    int insert(KW_Specification spec, Element* value) override { return insert_own(spec, value); }

    Element* key() { return Element::allocate_string(name); }
    int matches(Element* e);
    int enableRoute() override { return 1; }

    // Floating when the cluster (not a machine) holds the resource: its
    // name is among the cluster's floating resources.
    int isFloatingResource() const { return floating; }
    void set_mpl_id(int id);
    int mpl_id() const { return mplId; }
    _req_state state() const { return reqState[mplId]; }
    void setState(_req_state st) { reqState[mplId] = st; }
    // Every state to 0, then the current one saved.
    void resetStates();
    string& format(string& out) const;

    string name;
    unsigned long long count;
    int floating;
    int mplId;
    SimpleVector<_req_state> reqState;
    SimpleVector<_req_state> savedState;
};

class ResourceReqFunctor {
public:
    virtual ~ResourceReqFunctor() {}
    // 0 stops the walk.
    virtual int operator()(KwResourceReq* r) = 0;
};

// Requirements by name; the list holds one reference on each.
class ResourceReqList {
public:
    ResourceReqList() {}
    ~ResourceReqList();
    ResourceReqList(const ResourceReqList&) = delete;
    ResourceReqList& operator=(const ResourceReqList&) = delete;

    // Adds a requirement, or sets the amount of the one of that name.
    KwResourceReq* add(const string& name, long long amount);
    KwResourceReq* getResourceReq(const string& name, int mpl) const;
    int traverse(ResourceReqFunctor& f) const;
    int count() const { return reqs.size(); }
    KwResourceReq* at(int i) const { return i >= 0 && i < reqs.size() ? reqs[i] : nullptr; }

private:
    SimpleVector<KwResourceReq*> reqs;
};

#endif
