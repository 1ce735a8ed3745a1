// The negotiator's gateway to the control system of the Hexaspan machine
// line: loads a snapshot of the machine into a model (first build, update,
// or rebuild when the machine changed), reads the control system's jobs into
// the table of the partitions they occupy, reads the drain file, and counts
// the queued and running steps of the machine line.
//
// Callers hold the model's lock for write around loadResources,
// readBPDrainFile and cleanPartitionData, the manager's lock
// ("qx_manager.lock") for write around loadJobs, the partition manager's
// around setupPartitionData. The counters have their own lock
// ("qx_job_count_lock") and take no other under it.
#ifndef VORAX_DAEMONS_NEGOTIATOR_HEXASPAN_CM_QX_MANAGER_H
#define VORAX_DAEMONS_NEGOTIATOR_HEXASPAN_CM_QX_MANAGER_H

#include <functional>
#include <vector>

#include "foundation/concurrency/semaphore.h"
#include "foundation/containers/hashtable.h"
#include "kwapi/qx/qx_manager.h"

class cmQxMachine;
class cmQxPartitionManager;

class cmQxManager : public QxManager {
public:
    typedef Hashtable<string, string, hashfunction<string>, std::equal_to<string> > JobTable;

    cmQxManager() = default;
    ~cmQxManager() override = default;

    // Mode 1 the scheduling model, 2 the query model. 0, 1, 2 (not
    // supported), 3 (the bridge cannot be loaded), or 5.
    return_codes loadResources(cmQxMachine* machine, int mode);
    return_codes initResources(rm_QX_t* snapshot, cmQxMachine* machine, int mode);
    return_codes updateResources(rm_QX_t* snapshot, cmQxMachine* machine, int mode);
    return_codes free_QX(rm_QX_t* snapshot);
    return_codes wipeResources(cmQxMachine* machine);

    // The control system's jobs: the partition table refilled, and for
    // every job whose id is the k-th step id, its number and raw state at
    // position k. 0 or 1.
    int loadJobs(std::vector<string>& stepIds, std::vector<int>& jobNumbers, std::vector<int>& jobStates);
    // The job on the partition, or null.
    const string* partitionToJob(const string& partition);

    // KW_BP_DRAIN_FILE: every base partition whose name a pattern of the
    // file matches is drained; 0, or -1 when no file is named or it cannot
    // be opened (nothing is drained then).
    int readBPDrainFile(cmQxMachine* machine) const;
    return_codes cleanPartitionData(cmQxMachine* machine) const;
    return_codes setupPartitionData(cmQxPartitionManager* partitions);

    void getQxJobCounts(int& jobs, int& running);
    void incrementQxJobCounts(int state);
    void decrementQxJobCounts(int state);

    // The machine line is supported and its bridge is loaded (the cluster's
    // active indicator).
    static bool active();

    Semaphore managerLock;
    JobTable partitionToJobMap;
    int qxJobCount = 0;
    int qxRunningJobCount = 0;
    Semaphore jobCountLock;
};

#endif
