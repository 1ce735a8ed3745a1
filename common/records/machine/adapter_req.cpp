#include "records/machine/adapter_req.h"

#include "foundation/objects/field_io.h"
#include "foundation/objects/machine_specs.h"

namespace {
Context* allocAdapterReq() { return new AdapterReq; }
struct RegisterAdapterReq {
    RegisterAdapterReq() { context_factory().add_context_allocator(KWT_ADAPTER_REQ, allocAdapterReq); }
} registerAdapterReq;
}  // namespace

AdapterReq::AdapterReq()
    : subsystem(IP), sharing(SHARED), comm_level(AVERAGE), instances(1), rcxtBlocks(0), marker(0), satisfied(0) {}

AdapterReq::AdapterReq(const string& n, const string& p, int sub, int sh, int inst, int cls)
    : name(n), protocol(p), subsystem(sub), sharing(sh), comm_level(cls), instances(inst), rcxtBlocks(0),
      marker(0), satisfied(0) {}

const char* AdapterReq::sharingName(int s) {
    switch (s) {
    case SHARED: return "SHARED";
    case STEP_SHARED: return "STEP_SHARED";
    case NOT_SHARED: return "NOT_SHARED";
    default: return "Unknown";
    }
}

const char* AdapterReq::serviceClassName(int c) {
    switch (c) {
    case LOW: return "LOW";
    case AVERAGE: return "AVERAGE";
    case HIGH: return "HIGH";
    default: return "Unknown";
    }
}

string& AdapterReq::format(string& out) const {
    out.sprintf("%s,%s,%s,%s,%s,instances=%d", name.chars(), protocol.chars(), isUS() ? "US" : "IP",
                sharingName(sharing), serviceClassName(comm_level), instances);
    return out;
}

void AdapterReq::visit(jobcodec::FieldIO& io) {
    io.item(MS_ADAPTER_REQ_NAME, name);
    io.item(MS_ADAPTER_REQ_PROTOCOL, protocol);
    io.item(MS_ADAPTER_REQ_COMM, comm);
    io.item(MS_ADAPTER_REQ_SUBSYSTEM, subsystem);
    io.item(MS_ADAPTER_REQ_SHARING, sharing);
    io.item(MS_ADAPTER_REQ_SERVICE_CLASS, comm_level);
    io.item(MS_ADAPTER_REQ_INSTANCES, instances);
    io.item(MS_ADAPTER_REQ_RCXT_BLOCKS, rcxtBlocks);
}
JOBCODEC_DEFINE_TOLERANT(AdapterReq)
