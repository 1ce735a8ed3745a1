// The job of a job information file.
#include "kwapi/ckpt/kw_job_info.h"

#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_error.h"
#include "records/job/job.h"

int kw_get_job_info(int version, int flags, const char* path, Job** job, KwError** error)
{
    (void)flags;
    // Both results are cleared before the arguments are checked, so they are defined on every
    // return.
    if (job)
        *job = nullptr;
    if (error)
        *error = nullptr;
    if (!job || !path || !*path || version != KW_JOB_INFO_VERSION)
        return -1;
    Job* j = Job::createNew();
    // On success this reference passes to the caller; on failure it is released here.
    j->get_ref(nullptr);
    // Only 1 counts as read; any other result ends in -2.
    if (j->readJobFromFile(string(path)) != 1) {
        j->rel_ref(nullptr);
        if (error) {
            KwError* e = new KwError(0x80000001, 1, 0, 0, 0, "%1$s: Unable to read the job information file %2$s.\n");
            e->arg(dprintf_command()).arg(path);
            *error = e;
        }
        return -2;
    }
    *job = j;
    return 0;
}
