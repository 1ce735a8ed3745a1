// KvJob: the job queue daemon's job. It adds three fields that travel only
// into the job queue file (route code 0x26000000): the cluster-file flags
// (22022, 64-bit), the input file copies this cluster wrote (22023) and the
// move-spool step count (22024).
//
// Bit ARRIVING of the cluster-file flags marks a job whose files have not
// all arrived yet: the daemon stores an arriving job with it set and
// rewrites the job without it once every file is in the spool, so a job
// read back with the bit set never finished arriving and is removed. Bit
// HANDING_OVER marks a job for another cluster that this daemon holds only
// until it has handed it on: read back with the bit set it is handed on
// again, never announced here. Bits 0 (rewrite at each change), 1 (copies
// of the input files exist here) and 2 (copies of the output files exist
// here) are those of the cluster file transfers.
#ifndef VORAX_DAEMONS_SCHEDD_QUEUE_KV_JOB_H
#define VORAX_DAEMONS_SCHEDD_QUEUE_KV_JOB_H

#include "foundation/wire/vector.h"
#include "records/job/job.h"

class KvJobStructure : public Job {
public:
    enum : long long {
        REWRITE_COPIES = 1LL << 0,
        INPUT_COPIES = 1LL << 1,
        OUTPUT_COPIES = 1LL << 2,
        ARRIVING = 1LL << 40,
        HANDING_OVER = 1LL << 41,
    };

    KvJobStructure() : clusterFileFlags(0), movespool_step_count(0), movespool_api_port(0) {}

    Element* fetch(KW_Specification spec) override;
    Element* fetch(const char* name) override { return Job::fetch(name); }
    int insert(KW_Specification spec, Element* value) override;
    int encode(KwStream& s) override;

    long long clusterFileFlags;
    // The remote names of the cluster input files this cluster wrote
    // (received or copied): only these are removed with the job, never a
    // file of the user's that the transfer did not write.
    RareTexts clusterInputCopies;
    int movespool_step_count;
    // The steps of a moved job that have machines still to answer the
    // move; the job's lock is held. The decrement answers the count left.
    void incrementMoveSpoolStepCount();
    int decrementMoveSpoolStepCount();
    // A moved job's listener (the move-spool API's port, on the machine the
    // move came from); in memory only, for the move's reports.
    int movespool_api_port;
    RareText movespool_api_host;
};

class KwStream;
class UserProxyProcess;

class KvJob : public KvJobStructure {
public:
    // Job::_allocFcn: every job the daemon decodes or reads back.
    static Job* createKvJob() { return new KvJob(); }

    Element* fetch(KW_Specification spec) override { return KvJobStructure::fetch(spec); }
    Element* fetch(const char* name) override { return KvJobStructure::fetch(name); }
    int insert(KW_Specification spec, Element* value) override { return KvJobStructure::insert(spec, value); }
    int encode(KwStream& s) override { return KvJobStructure::encode(s); }

    int isArriving() const { return (clusterFileFlags & ARRIVING) != 0; }
    int isHandingOver() const { return (clusterFileFlags & HANDING_OVER) != 0; }

    // ---- the cluster files (multicluster/kv_job_cluster_files.cpp) ----
    // The re-parse of the job's command file as its owner by a user proxy
    // (the copy mode "-w" or "-rw" keeps the child for the input files
    // that follow); the proxy, when made, is the caller's (one reference)
    // whatever the result. 0; -2 no child or no identity; -1 or -3 the
    // exchange; -4 a class refuses scale-across; -5 a wall-clock limit.
    int startUserProxy(KwStream* s, string& err, UserProxyProcess** proxy, const string& copyMode);
    // The transfers of the cluster input and output files: 0 done (also
    // without files); -1 a side not ready; -2 with the text in err.
    int sendClusterInputFiles(KwStream& s, string& err);
    int receiveClusterInputFiles(UserProxyProcess* proxy, KwStream& s, string& err);
    int copyLocalClusterInputFiles(UserProxyProcess* proxy, string& err);
    int sendClusterOutputFiles(KwStream& s, string& err);
    int receiveClusterOutputFiles(KwStream& s, string& err);
    int copyLocalClusterOutputFiles(string& err);
    // Removes the copies this cluster made (the flags say which); both
    // flags are cleared whatever the result.
    int deleteClusterFiles(string& err);
    int hasClusterInputFiles() const { return clusterInputRemote.size() > 0; }
    int hasClusterOutputFiles() const { return clusterOutputLocal.size() > 0; }
    // 1 when one step's notification setting is neither 1 nor 3.
    int jobNotification();
};

#endif
