// Job history records: one finished step of a job, as the routed Job under
// the history route flag holding that step alone.
#include "kwapi/history/history_job.h"

#include <errno.h>
#include <stdlib.h>

#include <vector>

#include "kwapi/history/history_record.h"
#include "kwapi/spool/element_datum.h"
#include "records/job/job.h"
#include "foundation/log/kw_debug.h"
#include "foundation/containers/kw_string.h"
#include "records/job/step.h"
#include "foundation/wire/kw_stream.h"

namespace {

// On success out.dptr is heap memory that the caller must release with free().
int encodeJob(Job* job, datum& out) { return encode_element_datum(job, HISTORY_ROUTE, out); }

// Wraps the caller's bytes without copying them; the const_cast is there because a datum holds a
// plain char pointer. len is narrowed to int, so it must fit in one.
int decodeJob(const char* bytes, size_t len, Job* job) {
    datum d;
    d.dptr = const_cast<char*>(bytes);
    d.dsize = (int)len;
    return decode_element_datum(job, HISTORY_ROUTE, d);
}

}  // namespace

int kw_history_job_bytes(Job& job, int stepNumber, std::string& out) {
    // The record is made from a copy so the live job (which other threads
    // may be reading) is never changed: encode, decode into a new job, drop
    // the other steps, encode again.
    datum full;
    if (encodeJob(&job, full) != 0) {
        errno = EINVAL;
        return -1;
    }
    Job* copy = Job::createNew();
    // A null copy is turned into the same -1 as a failed decode, so a single branch below handles
    // both; delete accepts null.
    int rc = copy ? decodeJob(full.dptr, (size_t)full.dsize, copy) : -1;
    // Freed before rc is looked at, so that the failure path needs no free of its own.
    free(full.dptr);
    if (rc != 0) {
        delete copy;
        errno = EINVAL;
        return -1;
    }
    // The other steps are only collected during the walk and removed after it, because taking a
    // step out of the list while cur points into it could break the walk.
    std::vector<Step*> others;
    int found = 0;
    UiLink<JobStep>* cur = nullptr;
    for (Step* s = copy->getFirstJobStep(cur); s; s = copy->getNextJobStep(cur)) {
        if (s->number == stepNumber) found = 1;
        else others.push_back(s);
    }
    if (!found) {
        delete copy;
        errno = ENOENT;
        return -1;
    }
    for (Step* s : others) copy->stepList.removeStep(s);
    datum one;
    rc = encodeJob(copy, one);
    delete copy;
    if (rc != 0) {
        errno = EINVAL;
        return -1;
    }
    // out is assigned only here, so every failure leaves the caller's string as it was.
    out.assign(one.dptr, (size_t)one.dsize);
    free(one.dptr);
    return 0;
}

int kw_history_append_job(HistoryRecordWriter& writer, Job& job, int stepNumber) {
    std::string bytes;
    if (kw_history_job_bytes(job, stepNumber, bytes) != 0) {
        int e = errno;
        dprintfx(D_ALWAYS, 0, "%s: the history record of job %s step %d could not be made\n", dprintf_command(),
                 job.id().chars(), stepNumber);
        // Logging may change errno, so the reason from kw_history_job_bytes is put back for the
        // caller.
        errno = e;
        return -1;
    }
    return writer.append(HISTORY_JOB_MARK, bytes.data(), bytes.size());
}

// Encodes the live job directly, with no copy and no step removal, since the routing itself picks
// the steps.
int kw_history_append_routed_job(HistoryRecordWriter& writer, Job& job) {
    datum bytes;
    if (encodeJob(&job, bytes) != 0) {
        dprintfx(D_ALWAYS, 0, "%s: the history record of job %s could not be made\n", dprintf_command(),
                 job.id().chars());
        errno = EINVAL;
        return -1;
    }
    int rc = writer.append(HISTORY_JOB_MARK, bytes.dptr, (size_t)bytes.dsize);
    int e = errno;
    free(bytes.dptr);
    // free() may overwrite errno, which the caller needs when append() has failed.
    errno = e;
    return rc;
}

Job* kw_history_decode_job(const HistoryRecord& rec) {
    // Tested before decoding, so that the text of a reservation record is never fed to the job
    // decoder.
    if (rec.mark != (unsigned)HISTORY_JOB_MARK) return nullptr;
    Job* job = Job::createNew();
    if (!job) return nullptr;
    if (decodeJob(rec.body, rec.length, job) != 0) {
        delete job;
        return nullptr;
    }
    return job;
}
