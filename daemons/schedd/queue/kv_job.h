// KvJob: the job queue daemon's job. It adds two fields that travel only
// into the job queue file (route code 0x26000000): the cluster-file flags
// (22022, 64-bit) and the move-spool step count (22024).
//
// Bit ARRIVING of the cluster-file flags marks a job whose files have not
// all arrived yet: the daemon stores an arriving job with it set and
// rewrites the job without it once every file is in the spool, so a job
// read back with the bit set never finished arriving and is removed.
#ifndef VORAX_DAEMONS_SCHEDD_QUEUE_KV_JOB_H
#define VORAX_DAEMONS_SCHEDD_QUEUE_KV_JOB_H

#include "records/job/job.h"

class KvJobStructure : public Job {
public:
    enum : long long { ARRIVING = 1LL << 40 };

    KvJobStructure() : clusterFileFlags(0), moveSpoolStepCount(0), moveSpoolApiPort(0) {}

    Element* fetch(KW_Specification spec) override;
    Element* fetch(const char* name) override { return Job::fetch(name); }
    int insert(KW_Specification spec, Element* value) override;
    int encode(KwStream& s) override;

    long long clusterFileFlags;
    int moveSpoolStepCount;
    // The steps of a moved job that have machines still to answer the
    // move; the job's lock is held. The decrement answers the count left.
    void incrementMoveSpoolStepCount();
    int decrementMoveSpoolStepCount();
    // A moved job's listener (the move-spool API's port, on the machine the
    // move came from); in memory only, for the move's reports.
    int moveSpoolApiPort;
    string moveSpoolApiHost;
};

class KvJob : public KvJobStructure {
public:
    // Job::_allocFcn: every job the daemon decodes or reads back.
    static Job* createKvJob() { return new KvJob(); }

    Element* fetch(KW_Specification spec) override { return KvJobStructure::fetch(spec); }
    Element* fetch(const char* name) override { return KvJobStructure::fetch(name); }
    int insert(KW_Specification spec, Element* value) override { return KvJobStructure::insert(spec, value); }
    int encode(KwStream& s) override { return KvJobStructure::encode(s); }

    int isArriving() const { return (clusterFileFlags & ARRIVING) != 0; }
    // 1 when one step's notification setting is neither 1 nor 3.
    int jobNotification();
};

#endif
