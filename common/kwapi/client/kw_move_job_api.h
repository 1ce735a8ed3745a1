// The public move call: an administrator moves an idle job to another
// cluster (MoveJob, 143, to the central manager of this cluster). The
// central manager answers at once; the outcome comes afterwards as the
// records of the move's road (ReturnData) on a port of this process,
// until the final one.
#ifndef VORAX_KWAPI_CLIENT_KW_MOVE_JOB_API_H
#define VORAX_KWAPI_CLIENT_KW_MOVE_JOB_API_H

class KwError;

enum { KW_MOVE_JOB_INTERFACE_VERSION = 340 };

// One request: the cluster to move to and the job's identifier, as typed.
struct KwMoveJobRequest {
    char* clusterName;
    char* jobId;
};

// Moves the job of the first request of the null-ended list. 0 when the
// job was moved; otherwise non-zero. The texts of the road (information
// and errors, in order) and the library's own errors go to *err (when err
// is not null), to print with kw_error and to delete.
int kw_move_job(int version, KwError** err, KwMoveJobRequest** list);

#endif
