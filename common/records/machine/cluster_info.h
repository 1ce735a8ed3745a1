// Where a job comes from and where it has been in a multicluster set; owned
// by its job and sent with a remote job. Items 1-15:
//   1 scheduling cluster, 2 submitting cluster, 3 sending cluster,
//   4 requested cluster of a move, 5 origin cluster of a move request,
//   6 origin host of a move request, 7 sending outbound job queue daemon,
//   8 host of the job queue daemon that holds the job, 9 submitting user,
//   10 metric request flag, 11 request kind (1 moved job, 0 submitted job),
//   12 requested clusters, 13 outbound job queue daemons passed,
//   14 job queue daemon history, 15 unused.
#ifndef VORAX_RECORDS_MACHINE_CLUSTER_INFO_H
#define VORAX_RECORDS_MACHINE_CLUSTER_INFO_H

#include "foundation/objects/context.h"
#include "foundation/objects/field_io_fwd.h"
#include "foundation/wire/vector.h"

class ClusterInfo : public Context {
public:
    ClusterInfo();
    KW_Type sub_type() const override { return KWT_CLUSTER_INFO; }
    const char* type_name() const override { return "ClusterInfo"; }

    JOBCODEC_DECLARE_TOLERANT();
    Element* fetch(const char* n) override { return Context::fetch(n); }
    int insert(KW_Specification spec, Element* value) override { return insert_own(spec, value); }

    string scheduling_cluster;
    string submitting_cluster;
    string sending_cluster;
    string requested_cluster;
    string cmd_cluster;
    string cmd_host;
    string jobid_schedd;
    string schedd_host;
    string submitting_user;
    int metric_request;
    int transfer_request;
    Vector<string> requested_clusters;
    Vector<string> outbound_schedds;
    Vector<string> schedd_history;
    Vector<string> unused;
};

#endif
