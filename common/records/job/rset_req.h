// A step's resource-set request: how its tasks are bound to CPUs, cores or
// multi-chip modules (MCMs) of a machine. RSetReq holds the request kind,
// the task-affinity wish, the CPU and thread counts, the resource-set name
// (kind 2) and two parts: McmReq (memory, adapter and task-placement
// affinity options with an optional adapter request) and PCoreReq (the
// processor-core details). The step holds its RSetReq in a slot, made when
// the step asks for a resource set (record_slot.h); the request points
// back to its step and the parts to the request.
#ifndef VORAX_RECORDS_JOB_RSET_REQ_H
#define VORAX_RECORDS_JOB_RSET_REQ_H

#include <string>

#include "foundation/objects/context.h"
#include "foundation/objects/field_io_fwd.h"

class AdapterReq;
class RSetReq;
class Step;

// Resource-set kinds of a request (and of a machine's support).
enum RSetSupportType { RSET_MCM_AFFINITY = 0, RSET_CONSUMABLE_CPUS = 1, RSET_USER_DEFINED = 2, RSET_NONE = 3 };
const char* enum_to_string(RSetSupportType t);
// The RSET_SUPPORT keyword's word (case ignored). Empty gives the default,
// RSET_USER_DEFINED; an unknown word is logged and read as the default.
RSetSupportType rset_support_of(const std::string& word);

// The MCM affinity options; a request keeps one of each group.
enum AffinityOption_t {
    MCM_MEM_REQUIRED = 0, MCM_MEM_PREFERRED = 1, MCM_MEM_NONE = 2,
    MCM_ADAPTER_REQUIRED = 3, MCM_ADAPTER_PREFERRED = 4, MCM_ADAPTER_NONE = 5,
    MCM_ACCUMULATE = 6, MCM_DISTRIBUTE = 7,   // task placement: 7 one task per MCM in turn
    MCM_NOT_GIVEN = 8
};
const char* enum_to_string(const AffinityOption_t& o);

class PCoreReq : public Context {
public:
    enum Unit { UNIT_NONE = 0, UNIT_CORE = 1, UNIT_CPU = 2 };
    PCoreReq() : unit(UNIT_NONE), count(0), cpusPerCore(0), soft(0), parallelThreads(0) {}
    KW_Type sub_type() const override;
    const char* type_name() const override { return "PCoreReq"; }
    JOBCODEC_DECLARE();
    static Context* createNew() { return new PCoreReq(); }

    // CPUs per task as a plain CPU request: the unit count for logical
    // CPUs, cores times CPUs per core for whole cores, and never fewer
    // than the parallel threads; at least 1.
    int cpuReq() const;
    // "core(2) cpus_per_core(1) soft parallel_threads(4)" style text; "none"
    // when no unit is asked for. Element's to_string(string&) stays in
    // scope beside it.
    using Context::to_string;
    string to_string() const;
    // Whether it holds nothing but what a new one holds (every field of
    // visit()).
    int isUnset() const {
        return unit == UNIT_NONE && count == 0 && cpusPerCore == 0 && soft == 0 && parallelThreads == 0;
    }

    int unit;
    int count;
    int cpusPerCore;
    int soft;
    int parallelThreads;
};

class McmReq : public Context {
public:
    McmReq();
    ~McmReq() override;
    KW_Type sub_type() const override;
    const char* type_name() const override { return "McmReq"; }
    JOBCODEC_DECLARE();
    static Context* createNew() { return new McmReq(); }

    // CPUs per task: the owning request's.
    int cpuReq() const;
    // The adapter request, or null.
    AdapterReq* adpReq() const { return adapter; }
    // Takes one reference on the new adapter request, gives back the old.
    void adpReq(AdapterReq* a);
    Step* step() const;
    // Whether it holds nothing but what a new one holds (every field of
    // visit()).
    int isUnset() const {
        return memoryAffinity == MCM_NOT_GIVEN && adapterAffinity == MCM_NOT_GIVEN && taskAllocation == MCM_NOT_GIVEN &&
               adapter == nullptr;
    }

    int memoryAffinity;     // MCM_MEM_*, MCM_NOT_GIVEN
    int adapterAffinity;    // MCM_ADAPTER_*, MCM_NOT_GIVEN
    int taskAllocation;     // MCM_ACCUMULATE, MCM_DISTRIBUTE, MCM_NOT_GIVEN
    RSetReq* owner;         // not routed

private:
    AdapterReq* adapter;    // one reference
};

class RSetReq : public Context {
public:
    RSetReq();
    KW_Type sub_type() const override;
    const char* type_name() const override { return "RSetReq"; }
    JOBCODEC_DECLARE();
    int verify_content() override;
    static Context* createNew() { return new RSetReq(); }

    // CPUs per task: the CPU count (at least 1), raised to the parallel
    // threads; for a core request the core request's figure.
    int cpuReq() const;
    // MCM affinity asks for adapter (or memory) placement, required or
    // preferred.
    int needsSniAffinity() const;
    int needsMemAffinity() const;
    // The request as the query command shows it: the set's name for kind
    // 2, otherwise the kind's name.
    string rsetText() const;
    // The three MCM options in the order third, first, second, each by
    // name, joined by blanks.
    string affinityText() const;
    Step* step() const { return owner; }
    void step(Step* s) { owner = s; }
    // Whether it holds nothing but what a new one holds (every field of
    // visit(), the parts' included): a step that asks for no resource set.
    int isUnset() const {
        return requestType == RSET_NONE && rsetName.empty() && taskAffinity == 0 && cpuCount == 0 &&
               parallelThreads == 0 && mcm.isUnset() && pcore.isUnset();
    }

    int requestType;        // RSetSupportType
    string rsetName;        // kind 2
    int taskAffinity;       // the step asks for core affinity
    int cpuCount;           // CPUs per task when the machine's SMT is not on
    int parallelThreads;
    McmReq mcm;
    PCoreReq pcore;

private:
    Step* owner;            // not routed, not referenced
};

#endif
