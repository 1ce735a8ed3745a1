// kw_get_job_info: the job of a job information file, as the starter
// writes it for the checkpoint helpers (Job::writeJobToFile).
#ifndef VORAX_KWAPI_CKPT_KW_JOB_INFO_H
#define VORAX_KWAPI_CKPT_KW_JOB_INFO_H

class Job;
class KwError;

// The interface version the helpers pass.
const int KW_JOB_INFO_VERSION = 340;

// Reads the job information file path into a new job (*job, one reference
// held for the caller). 0 on success; otherwise *job is null, *error may
// hold the reason (the caller deletes it) and the result is -1 (no path or
// wrong version) or -2 (the file could not be read).
int kw_get_job_info(int version, int flags, const char* path, Job** job, KwError** error);

#endif
