#include "records/machine/adapter_req.h"

#include "foundation/objects/machine_specs.h"
#include "records/machine/record_codec.h"

using namespace reccodec;

namespace {
Context* allocAdapterReq() { return new AdapterReq; }
struct RegisterAdapterReq {
    RegisterAdapterReq() { context_factory().add_context_allocator(KWT_ADAPTER_REQ, allocAdapterReq); }
} registerAdapterReq;
}  // namespace

AdapterReq::AdapterReq()
    : subsystem(IP), sharing(SHARED), comm_level(AVERAGE), instances(1), marker(0), satisfied(0) {}

AdapterReq::AdapterReq(const string& n, const string& p, int sub, int sh, int inst, int cls)
    : name(n), protocol(p), subsystem(sub), sharing(sh), comm_level(cls), instances(inst), marker(0),
      satisfied(0) {}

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

static const int kAdapterReqItems[] = {
    MS_ADAPTER_REQ_NAME, MS_ADAPTER_REQ_PROTOCOL, MS_ADAPTER_REQ_COMM, MS_ADAPTER_REQ_SUBSYSTEM,
    MS_ADAPTER_REQ_SHARING, MS_ADAPTER_REQ_SERVICE_CLASS, MS_ADAPTER_REQ_INSTANCES,
};

int AdapterReq::encode(KwStream& s) {
    for (int spec : kAdapterReqItems)
        if (!route_variable(s, ms_spec(spec))) return 0;
    return 1;
}

int AdapterReq::decode(KW_Specification spec, KwStream& s) { return decodeItem(*this, spec, s); }

Element* AdapterReq::fetch(KW_Specification spec) {
    switch (static_cast<int>(spec)) {
    case MS_ADAPTER_REQ_NAME: return Element::allocate_string(name);
    case MS_ADAPTER_REQ_PROTOCOL: return Element::allocate_string(protocol);
    case MS_ADAPTER_REQ_COMM: return Element::allocate_string(comm);
    case MS_ADAPTER_REQ_SUBSYSTEM: return Element::allocate_int(subsystem);
    case MS_ADAPTER_REQ_SHARING: return Element::allocate_int(sharing);
    case MS_ADAPTER_REQ_SERVICE_CLASS: return Element::allocate_int(comm_level);
    case MS_ADAPTER_REQ_INSTANCES: return Element::allocate_int(instances);
    default: return nullptr;
    }
}

int AdapterReq::do_insert(KW_Specification spec, Element* e) {
    if (!e) return 0;
    switch (static_cast<int>(spec)) {
    case MS_ADAPTER_REQ_NAME: return setText(e, name);
    case MS_ADAPTER_REQ_PROTOCOL: return setText(e, protocol);
    case MS_ADAPTER_REQ_COMM: return setText(e, comm);
    case MS_ADAPTER_REQ_SUBSYSTEM: return setInt(e, subsystem);
    case MS_ADAPTER_REQ_SHARING: return setInt(e, sharing);
    case MS_ADAPTER_REQ_SERVICE_CLASS: return setInt(e, comm_level);
    case MS_ADAPTER_REQ_INSTANCES: return setInt(e, instances);
    default: return 0;
    }
}
