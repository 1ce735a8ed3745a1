// Resource-set requests: CPU figures, texts and the stream forms.
#include "records/job/rset_req.h"

#include <strings.h>

#include "foundation/log/kw_debug.h"
#include "foundation/objects/field_io.h"
#include "foundation/objects/job_specs.h"
#include "records/machine/adapter_req.h"

namespace {
Context* allocRSet() { return RSetReq::createNew(); }
Context* allocMcm() { return McmReq::createNew(); }
Context* allocPCore() { return PCoreReq::createNew(); }
struct RegisterRSet {
    RegisterRSet() {
        ContextFactory& f = context_factory();
        f.add_context_allocator(jt_type(JT_RSET_REQ), allocRSet);
        f.add_context_allocator(jt_type(JT_MCM_REQ), allocMcm);
        f.add_context_allocator(jt_type(JT_PCORE_REQ), allocPCore);
    }
} registerRSet;
AdapterReq* makeAdapterReq() { return new AdapterReq(); }
}  // namespace

const char* enum_to_string(RSetSupportType t) {
    switch (t) {
    case RSET_MCM_AFFINITY: return "RSET_MCM_AFFINITY";
    case RSET_CONSUMABLE_CPUS: return "RSET_CONSUMABLE_CPUS";
    case RSET_USER_DEFINED: return "RSET_USER_DEFINED";
    case RSET_NONE: return "RSET_NONE";
    }
    return "RSET_UNKNOWN";
}

RSetSupportType rset_support_of(const std::string& word)
{
    if (word.empty())
        return RSET_USER_DEFINED;
    for (RSetSupportType t : {RSET_MCM_AFFINITY, RSET_CONSUMABLE_CPUS, RSET_USER_DEFINED, RSET_NONE})
        if (strcasecmp(word.c_str(), enum_to_string(t)) == 0)
            return t;
    dprintfx(D_ALWAYS, 0, "RSET_SUPPORT = %s is not valid; RSET_USER_DEFINED is used.\n", word.c_str());
    return RSET_USER_DEFINED;
}

const char* enum_to_string(const AffinityOption_t& o) {
    switch (o) {
    case MCM_MEM_REQUIRED: return "MCM_MEM_REQUIRED";
    case MCM_MEM_PREFERRED: return "MCM_MEM_PREFERRED";
    case MCM_MEM_NONE: return "MCM_MEM_NONE";
    case MCM_ADAPTER_REQUIRED: return "MCM_ADAPTER_REQUIRED";
    case MCM_ADAPTER_PREFERRED: return "MCM_ADAPTER_PREFERRED";
    case MCM_ADAPTER_NONE: return "MCM_ADAPTER_NONE";
    case MCM_ACCUMULATE: return "MCM_ACCUMULATE";
    case MCM_DISTRIBUTE: return "MCM_DISTRIBUTE";
    case MCM_NOT_GIVEN: return "MCM_NOT_GIVEN";
    }
    return "MCM_UNKNOWN";
}

// ---------------------------------------------------------------------
// PCoreReq

KW_Type PCoreReq::sub_type() const { return jt_type(JT_PCORE_REQ); }

int PCoreReq::cpuReq() const {
    int n = 1;
    if (unit == UNIT_CPU && count > 0)
        n = count;
    else if (unit == UNIT_CORE && count > 0)
        n = count * (cpusPerCore > 0 ? cpusPerCore : 1);
    if (parallelThreads > n)
        n = parallelThreads;
    return n;
}

string PCoreReq::to_string() const {
    string out;
    if (unit != UNIT_CORE && unit != UNIT_CPU) {
        out = "none";
        return out;
    }
    out.sprintf("%s(%d)", unit == UNIT_CORE ? "core" : "cpu", count);
    string more;
    if (cpusPerCore > 0) {
        more.sprintf(" cpus_per_core(%d)", cpusPerCore);
        out += more;
    }
    if (soft)
        out += " soft";
    if (parallelThreads > 0) {
        more.sprintf(" parallel_threads(%d)", parallelThreads);
        out += more;
    }
    return out;
}

void PCoreReq::visit(jobcodec::FieldIO& io) {
    io.item(JS_PCORE_UNIT, unit);
    io.item(JS_PCORE_COUNT, count);
    io.item(JS_PCORE_CPUS_PER_CORE, cpusPerCore);
    io.item(JS_PCORE_SOFT, soft);
    io.item(JS_PCORE_THREADS, parallelThreads);
}
JOBCODEC_DEFINE(PCoreReq)

// ---------------------------------------------------------------------
// McmReq

McmReq::McmReq()
    : memoryAffinity(MCM_NOT_GIVEN), adapterAffinity(MCM_NOT_GIVEN), taskAllocation(MCM_NOT_GIVEN), owner(nullptr),
      adapter(nullptr) {}

McmReq::~McmReq() {
    if (adapter)
        adapter->rel_ref(nullptr);
}

KW_Type McmReq::sub_type() const { return jt_type(JT_MCM_REQ); }

int McmReq::cpuReq() const { return owner ? owner->cpuReq() : 1; }

void McmReq::adpReq(AdapterReq* a) {
    if (a)
        a->get_ref(nullptr);
    if (adapter)
        adapter->rel_ref(nullptr);
    adapter = a;
}

Step* McmReq::step() const { return owner ? owner->step() : nullptr; }

void McmReq::visit(jobcodec::FieldIO& io) {
    io.item(JS_MCM_MEMORY, memoryAffinity);
    io.item(JS_MCM_ADAPTER, adapterAffinity);
    io.item(JS_MCM_TASKS, taskAllocation);
    io.record(JS_MCM_ADAPTER_REQ, adapter, &makeAdapterReq);
}
JOBCODEC_DEFINE(McmReq)

// ---------------------------------------------------------------------
// RSetReq

RSetReq::RSetReq() : requestType(RSET_NONE), taskAffinity(0), cpuCount(0), parallelThreads(0), owner(nullptr) {
    mcm.owner = this;
}

KW_Type RSetReq::sub_type() const { return jt_type(JT_RSET_REQ); }

int RSetReq::cpuReq() const {
    if (taskAffinity && (pcore.unit == PCoreReq::UNIT_CORE || pcore.unit == PCoreReq::UNIT_CPU))
        return pcore.cpuReq();
    int n = cpuCount > 0 ? cpuCount : 1;
    if (parallelThreads > n)
        n = parallelThreads;
    return n;
}

int RSetReq::needsSniAffinity() const {
    return requestType == RSET_MCM_AFFINITY &&
           (mcm.adapterAffinity == MCM_ADAPTER_REQUIRED || mcm.adapterAffinity == MCM_ADAPTER_PREFERRED);
}

int RSetReq::needsMemAffinity() const {
    return requestType == RSET_MCM_AFFINITY &&
           (mcm.memoryAffinity == MCM_MEM_REQUIRED || mcm.memoryAffinity == MCM_MEM_PREFERRED);
}

string RSetReq::rsetText() const {
    if (requestType == RSET_USER_DEFINED)
        return rsetName;
    return string(enum_to_string((RSetSupportType)requestType));
}

string RSetReq::affinityText() const {
    string out;
    out += enum_to_string((AffinityOption_t)mcm.taskAllocation);
    out += " ";
    out += enum_to_string((AffinityOption_t)mcm.memoryAffinity);
    out += " ";
    out += enum_to_string((AffinityOption_t)mcm.adapterAffinity);
    return out;
}

void RSetReq::visit(jobcodec::FieldIO& io) {
    io.item(JS_RSET_TYPE, requestType);
    io.item(JS_RSET_NAME, rsetName);
    io.item(JS_RSET_TASK_AFFINITY, taskAffinity);
    io.item(JS_RSET_CPUS, cpuCount);
    io.item(JS_RSET_THREADS, parallelThreads);
    io.record(JS_RSET_MCM, mcm);
    io.record(JS_RSET_PCORE, pcore);
}
JOBCODEC_DEFINE(RSetReq)

int RSetReq::verify_content() {
    // Kinds 0 to 3; the options of a received request are kept as they
    // come (the placement code judges them).
    return requestType >= RSET_MCM_AFFINITY && requestType <= RSET_NONE;
}
