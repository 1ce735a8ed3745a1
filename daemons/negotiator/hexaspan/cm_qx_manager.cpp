/*
 * Keeps the machine model in step with data read through the bridge calls, along with the job data
 * that goes with it. loadResources() fetches a snapshot, has the machine build or update itself
 * from it, and frees it; when the update asks for a new start, the model is wiped and rebuilt from
 * the same snapshot. loadJobs() fills partitionToJobMap, so partitionToJob() answers as of the
 * last load. Drain marks come from a pattern file named in the environment. The job counts are
 * read and changed under jobCountLock.
 */
#include "hexaspan/cm_qx_manager.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/containers/reg_exp.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_config.h"
#include "hexaspan/cm_qx_bp.h"
#include "hexaspan/cm_qx_machine.h"
#include "hexaspan/cm_qx_partition_manager.h"
#include "hexaspan/qx_bridge_read.h"
#include "model/cm_step.h"
#include "records/machine/kw_cluster.h"

// A missing cluster object counts as inactive, so callers need no null check of their own.
bool cmQxManager::active() {
    KwCluster* c = KwConfig::this_cluster;
    return c != nullptr && c->qxSupported() && c->qxActive();
}

QxManager::return_codes cmQxManager::loadResources(cmQxMachine* machine, int mode) {
    dprintfx(D_FULLDEBUG, 0, "QX: cmQxManager::loadResources() start\n");
    KwCluster* cluster = KwConfig::this_cluster;
    if (cluster == nullptr || !cluster->qxSupported()) {
        dprintfx(D_FULLDEBUG, 0, "QX: cmQxManager::loadResources() - exiting since qxSupported() returns false\n");
        return QX_NOT_SUPPORTED;
    }
    if (!cluster->qxActive()) {
        dprintfx(D_FULLDEBUG, 0, "QX: cmQxManager::loadResources() - HexaspanOne is not active\n");
        // An inactive cluster is initialised on demand, and the fetch below is reached only if
        // that worked.
        if (initializeQx(machine) != 0) return QX_LIBRARY_NOT_LOADED;
        dprintfx(D_FULLDEBUG, 0, "QX: cmQxManager::loadResources() - successfully loaded HexaspanOne libraries\n");
    }
    rm_QX_t* snapshot = nullptr;
    int rc = rm_get_QX_p(&snapshot);
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "QX: ERROR - rm_get_QX failed (rc=%d)\n", rc);
        // A failed fetch may still have set the snapshot, so it is freed here too. Marking the
        // cluster inactive sends the next call through initializeQx() again.
        if (snapshot != nullptr) free_QX(snapshot);
        cluster->qxActive(0);
        return QX_FAILURE;
    }
    dprintfx(D_NEGOTIATE, 0, "QX: BRIDGE API - read of QX data from DB completed. Now populating CM data.\n");
    return_codes result;
    if (machine->resourcesInitialized) {
        result = updateResources(snapshot, machine, mode);
        if (result == QX_MUST_REINIT) {
            dprintfx(D_ALWAYS, 0,
                     "QX: cmQxManager::loadResources() - resources have changed. Must wipe old info and re-init!\n");
            wipeResources(machine);
            // The wipe must come first, as a build refuses a model that is not empty. The rebuild
            // reads the same snapshot, which is why it is freed only after this block.
            result = initResources(snapshot, machine, mode);
        }
    } else {
        dprintfx(D_NEGOTIATE, 0, "QX: cmQxManager::loadResources() - resources not initialized; invoking initResources()\n");
        result = initResources(snapshot, machine, mode);
    }
    // A failed release overrides the result, even a successful one.
    if (free_QX(snapshot) != QX_SUCCESS) return QX_FAILURE;
    if (result == QX_SUCCESS) dprintfx(D_FULLDEBUG, 0, "QX: cmQxManager::loadResources() - end successfully\n");
    return result;
}

// Builds the model and then runs the update on it with the same snapshot. The machine's result
// numbers are passed on by a cast, so they have to agree with return_codes.
QxManager::return_codes cmQxManager::initResources(rm_QX_t* snapshot, cmQxMachine* machine, int mode) {
    dprintfx(D_ALWAYS, 0, "QX: cmQxManager::initResources() - starting initialization of QX resources\n");
    const char* rundel = getenv("RUNDEL_SERVER_IP");
    dprintfx(D_FULLDEBUG, 0, "QX: RUNDEL_SERVER_IP=%s\n", rundel != nullptr ? rundel : "<NULL>");
    int rc = machine->initResources(snapshot, mode);
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "QX: ERROR initializing QX Machine resources (rc=%d)\n", rc);
        // A model left half built would refuse every later build as not
        // empty: it is emptied, so that the next load builds afresh.
        wipeResources(machine);
        return static_cast<return_codes>(rc);
    }
    return_codes result = updateResources(snapshot, machine, mode);
    // A failed update, unlike a failed build, leaves the model in place.
    if (result != QX_SUCCESS)
        dprintfx(D_ALWAYS, 0, "QX: ERROR updating QX Machine resources (rc=%d)\n", result);
    else
        dprintfx(D_ALWAYS, 0,
                 "QX: cmQxManager::initResources() - initialization of QX resources completed successfully\n");
    return result;
}

QxManager::return_codes cmQxManager::updateResources(rm_QX_t* snapshot, cmQxMachine* machine, int mode) {
    dprintfx(D_FULLDEBUG, 0, "QX: cmQxManager::updateResources() - start\n");
    int rc = machine->updateResources(snapshot, mode);
    if (rc == 0)
        dprintfx(D_FULLDEBUG, 0, "QX: cmQxManager::updateResources() - end successfully\n");
    else
        dprintfx(D_ALWAYS, 0, "QX: ERROR updating QX Machine resources (rc=%d)\n", rc);
    return static_cast<return_codes>(rc);
}

QxManager::return_codes cmQxManager::free_QX(rm_QX_t* snapshot) {
    int rc = rm_free_QX_p(snapshot);
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "QX: ERROR - rm_free_QX failed (rc=%d)\n", rc);
        return QX_FAILURE;
    }
    return QX_SUCCESS;
}

QxManager::return_codes cmQxManager::wipeResources(cmQxMachine* machine) {
    dprintfx(D_ALWAYS, 0, "QX: %s: wipeResources() start\n", __PRETTY_FUNCTION__);
    machine->wipeResources();
    dprintfx(D_ALWAYS, 0, "QX: %s: wipeResources() end\n", __PRETTY_FUNCTION__);
    return QX_SUCCESS;
}

// For a job whose id is in stepIds, number and state are written at the same index; entries
// without a job keep what the caller put there. Returns 1 if the list or one of its jobs cannot be
// read, even though earlier jobs have been filled in by then.
int cmQxManager::loadJobs(std::vector<string>& stepIds, std::vector<int>& jobNumbers, std::vector<int>& jobStates) {
    rm_job_list_t* list = nullptr;
    if (rm_get_jobs_p(QXB_JOBS_ALL, &list) != 0) {
        dprintfx(D_ALWAYS, 0, "QX: ERROR in %s: Unable to read job list data from database (rm_get_jobs)\n",
                 __PRETTY_FUNCTION__);
        return 1;
    }
    // Cleared only after the list has arrived, so a failed fetch keeps the map of the previous
    // load. A failure further down leaves the jobs entered up to that point.
    partitionToJobMap.clear();
    int count = 0;
    int countRc = QxBridgeRead::number(list, QXB_JOB_COUNT, count);
    for (int k = 0; countRc == 0 && k < count; k++) {
        rm_job_t* job = nullptr;
        string jobId, partition;
        int dbId = 0, state = 0;
        // The list is read like a cursor, the first job and then the next one after it, so jobs
        // have to be asked for in sequence.
        int rc = QxBridgeRead::handle(list, k == 0 ? QXB_FIRST_JOB : QXB_NEXT_JOB, job);
        if (rc == 0) {
            rc += QxBridgeRead::text(job, QXB_JOB_ID, jobId);
            rc += QxBridgeRead::text(job, QXB_JOB_PARTITION_ID, partition);
            rc += QxBridgeRead::number(job, QXB_JOB_DB_ID, dbId);
            rc += QxBridgeRead::number(job, QXB_JOB_STATE, state);
        }
        if (rc != 0) {
            // Hands the failure to the check after the loop, so a bad count and a bad job share
            // one exit that frees the list.
            countRc = rc;
            break;
        }
        dprintfx(D_ALWAYS, 0, "KW: QX: DBJobID=\"%d\" JobID=\"%s\" JobState=%d PT=\"%s\"\n", dbId, jobId.chars(), state,
                 partition.chars());
        // The loop goes on after a match, so an id that stands twice in stepIds is filled in
        // twice. The size checks allow for shorter result lists.
        for (size_t i = 0; i < stepIds.size(); i++)
            if (stepIds[i] == jobId) {
                if (i < jobNumbers.size()) jobNumbers[i] = dbId;
                if (i < jobStates.size()) jobStates[i] = state;
            }
        // Jobs without a partition and jobs in state 0, 3 or 5 are not mapped, so they do not show
        // up in partitionToJob().
        if (!partition.empty() && state != 0 && state != 3 && state != 5) partitionToJobMap.insert(partition, jobId);
    }
    if (countRc != 0) {
        dprintfx(D_ALWAYS, 0, "QX: ERROR in %s: Unable to read job info from queried data (rm_get_data)\n",
                 __PRETTY_FUNCTION__);
        rm_free_job_list_p(list);
        return 1;
    }
    dprintfx(D_NEGOTIATE, 0, "QX: loadJobs() retrieved %d jobs total.\n", count);
    rm_free_job_list_p(list);
    return 0;
}

// The pointer leads into the map itself and is good only until the next loadJobs() clears it. Null
// means that no job is mapped to the partition.
const string* cmQxManager::partitionToJob(const string& partition) {
    auto it = partitionToJobMap.find(partition);
    return it == partitionToJobMap.end() ? nullptr : &it.value();
}

// Returns 0 once the file has been read, even if no partition matched, and -1 when no file is
// named or it cannot be opened.
int cmQxManager::readBPDrainFile(cmQxMachine* machine) const {
    static const char* const fn = "readBPDrainFile";
    const char* path = getenv("KW_BP_DRAIN_FILE");
    dprintfx(D_FULLDEBUG, 0, "KW_BP_DRAIN_FILE=%s\n", path != nullptr ? path : "");
    // Old marks are dropped before the file is looked for. A missing variable or file therefore
    // ends with nothing drained, and a partition no longer matched by the file loses its mark on
    // the next call.
    machine->drainedBPs.clear();
    UiList<QxBP>::cursor_t cur = nullptr;
    while (QxBP* b = machine->bpList.list.next(cur)) {
        cmQxBP* bp = static_cast<cmQxBP*>(b);
        bp->onDrain = false;
        bp->drained = 0;
    }
    if (path == nullptr || *path == '\0') {
        dprintfx(D_FULLDEBUG, 0, "%s: Environment variable, KW_BP_DRAIN_FILE, is not set\n", fn);
        return -1;
    }
    // The e in the mode closes the descriptor on exec, so programs started meanwhile do not
    // inherit it.
    FILE* f = fopen(path, "re");
    if (f == nullptr) {
        // Saved at once, because the logging call could change errno.
        int e = errno;
        dprintfx(D_ALWAYS, 0, "ERROR in %s: Cannot open drain bp file, %s. errno=%d [%s]\n", fn, path, e, strerror(e));
        return -1;
    }
    RegExp patterns(0);
    char buf[256];
    while (fgets(buf, sizeof(buf), f) != nullptr) {
        const size_t len = strlen(buf);
        // A line longer than the buffer ends the reading.
        if (len == sizeof(buf) - 1 && buf[len - 1] != '\n' && !feof(f)) break;
        char* b = buf;
        while (*b == ' ' || *b == '\t') b++;
        char* e = b + strlen(b);
        while (e > b && (e[-1] == ' ' || e[-1] == '\t' || e[-1] == '\n' || e[-1] == '\r')) *--e = '\0';
        // A # anywhere drops the whole line, so a name followed by a remark adds no pattern. Blank
        // lines are dropped as well, after the trimming above has reduced them to nothing.
        if (*b == '\0' || strchr(b, '#') != nullptr) continue;
        patterns.addPattern(b);
    }
    string names;
    cur = nullptr;
    while (QxBP* b = machine->bpList.list.next(cur)) {
        cmQxBP* bp = static_cast<cmQxBP*>(b);
        // Without patterns nothing is drained. A negative result of match() is taken as no match.
        if (patterns.count() == 0 || patterns.match(bp->id.chars()) < 0) continue;
        // The map entry and the two marks on the partition belong together: they are set here and
        // reset together at the start.
        machine->drainedBPs.insert(bp->id, bp);
        bp->onDrain = true;
        bp->drained = 1;
        names += bp->id;
        names += " ";
    }
    dprintfx(D_NEGOTIATE, 0, "QX: %s: BPs drained: %s\n", fn, names.chars());
    fclose(f);
    return 0;
}

QxManager::return_codes cmQxManager::cleanPartitionData(cmQxMachine* machine) const {
    return machine->cleanPartitionData();
}

QxManager::return_codes cmQxManager::setupPartitionData(cmQxPartitionManager* partitions) {
    partitions->setupPartitionData(this);
    return QX_SUCCESS;
}

// Both numbers are copied under one lock, so they belong to the same moment.
void cmQxManager::getQxJobCounts(int& jobs, int& running) {
    traced_read_lock(jobCountLock, __PRETTY_FUNCTION__, "qx_job_count_lock");
    jobs = qxJobCount;
    running = qxRunningJobCount;
    traced_release(jobCountLock, __PRETTY_FUNCTION__, "qx_job_count_lock");
}

// A step that is not terminated adds one to the job count, and in the states RUNNING and
// VACATE_PENDING one to the running count as well.
void cmQxManager::incrementQxJobCounts(int state) {
    traced_write_lock(jobCountLock, __PRETTY_FUNCTION__, "qx_job_count_lock");
    if (state != Step::TERMINATED) {
        qxJobCount++;
        if (state == Step::RUNNING || state == Step::VACATE_PENDING) qxRunningJobCount++;
    }
    traced_release(jobCountLock, __PRETTY_FUNCTION__, "qx_job_count_lock");
}

// The state must be the one the step was counted under. A step counted as RUNNING but taken out
// under a waiting state would leave the running count one too high, so after a change of state it
// goes out under the old state and in under the new one.
void cmQxManager::decrementQxJobCounts(int state) {
    traced_write_lock(jobCountLock, __PRETTY_FUNCTION__, "qx_job_count_lock");
    // By the increment's rule: a step filed Terminated was never counted.
    if (state != Step::TERMINATED) {
        qxJobCount--;
        if (state == Step::RUNNING || state == Step::VACATE_PENDING) qxRunningJobCount--;
    }
    traced_release(jobCountLock, __PRETTY_FUNCTION__, "qx_job_count_lock");
}
