#include "records/machine/cluster_info.h"

#include "foundation/objects/machine_specs.h"
#include "records/machine/record_codec.h"

using namespace reccodec;

namespace {
Context* allocClusterInfo() { return new ClusterInfo; }
struct RegisterClusterInfo {
    RegisterClusterInfo() { context_factory().add_context_allocator(KWT_CLUSTER_INFO, allocClusterInfo); }
} registerClusterInfo;
const int kItems = 15;
}  // namespace

ClusterInfo::ClusterInfo() : metric_request(0), transfer_request(0) {}

int ClusterInfo::encode(KwStream& s) {
    for (int i = 0; i < kItems; ++i)
        if (!route_variable(s, ms_spec(MS_CLUSTER_INFO_FIRST + i))) return 0;
    return 1;
}

int ClusterInfo::decode(KW_Specification spec, KwStream& s) { return decodeItem(*this, spec, s); }

Element* ClusterInfo::fetch(KW_Specification spec) {
    switch (static_cast<int>(spec) - MS_CLUSTER_INFO_FIRST + 1) {
    case 1: return Element::allocate_string(scheduling_cluster);
    case 2: return Element::allocate_string(submitting_cluster);
    case 3: return Element::allocate_string(sending_cluster);
    case 4: return Element::allocate_string(requested_cluster);
    case 5: return Element::allocate_string(cmd_cluster);
    case 6: return Element::allocate_string(cmd_host);
    case 7: return Element::allocate_string(jobid_schedd);
    case 8: return Element::allocate_string(schedd_host);
    case 9: return Element::allocate_string(submitting_user);
    case 10: return Element::allocate_int(metric_request);
    case 11: return Element::allocate_int(transfer_request);
    case 12: return Element::allocate_array(KWT_STRING, &requested_clusters);
    case 13: return Element::allocate_array(KWT_STRING, &outbound_schedds);
    case 14: return Element::allocate_array(KWT_STRING, &schedd_history);
    case 15: return Element::allocate_array(KWT_STRING, &unused);
    default: return nullptr;
    }
}

int ClusterInfo::do_insert(KW_Specification spec, Element* e) {
    if (!e) return 0;
    switch (static_cast<int>(spec) - MS_CLUSTER_INFO_FIRST + 1) {
    case 1: return setText(e, scheduling_cluster);
    case 2: return setText(e, submitting_cluster);
    case 3: return setText(e, sending_cluster);
    case 4: return setText(e, requested_cluster);
    case 5: return setText(e, cmd_cluster);
    case 6: return setText(e, cmd_host);
    case 7: return setText(e, jobid_schedd);
    case 8: return setText(e, schedd_host);
    case 9: return setText(e, submitting_user);
    case 10: return setInt(e, metric_request);
    case 11: return setInt(e, transfer_request);
    case 12: return setTexts(e, requested_clusters);
    case 13: return setTexts(e, outbound_schedds);
    case 14: return setTexts(e, schedd_history);
    case 15: return setTexts(e, unused);
    default: return 0;
    }
}
