#include "records/machine/cluster_info.h"

#include "foundation/objects/field_io.h"
#include "foundation/objects/machine_specs.h"

namespace {
Context* allocClusterInfo() { return new ClusterInfo; }
struct RegisterClusterInfo {
    RegisterClusterInfo() { context_factory().add_context_allocator(KWT_CLUSTER_INFO, allocClusterInfo); }
} registerClusterInfo;
}  // namespace

ClusterInfo::ClusterInfo() : metric_request(0), transfer_request(0) {}

// Item k of the record is number MS_CLUSTER_INFO_FIRST + k - 1.
void ClusterInfo::visit(jobcodec::FieldIO& io) {
    const int n = MS_CLUSTER_INFO_FIRST;
    io.item(n + 0, scheduling_cluster);
    io.item(n + 1, submitting_cluster);
    io.item(n + 2, sending_cluster);
    io.item(n + 3, requested_cluster);
    io.item(n + 4, cmd_cluster);
    io.item(n + 5, cmd_host);
    io.item(n + 6, jobid_schedd);
    io.item(n + 7, schedd_host);
    io.item(n + 8, submitting_user);
    io.item(n + 9, metric_request);
    io.item(n + 10, transfer_request);
    io.item(n + 11, requested_clusters);
    io.item(n + 12, outbound_schedds);
    io.item(n + 13, schedd_history);
    io.item(n + 14, unused);
}
JOBCODEC_DEFINE_TOLERANT(ClusterInfo)
