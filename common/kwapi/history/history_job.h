// Job history records: the content of a "VHJ1" record is the routed Job
// (history route flag 0x27000000) holding only the step the record is
// about; the job's other steps are left out. The writer of the job
// history, the accounting merge and the summary read the same bytes.
#ifndef VORAX_KWAPI_HISTORY_HISTORY_JOB_H
#define VORAX_KWAPI_HISTORY_HISTORY_JOB_H

#include <string>

class Job;
class HistoryRecordWriter;
struct HistoryRecord;

// The record body for step stepNumber of job (the job is not changed).
// 0, or -1 with errno (ENOENT: the job has no such step; EINVAL: the job
// does not encode).
int kw_history_job_bytes(Job& job, int stepNumber, std::string& out);
// Appends that record and syncs it. 0, or -1 with errno (nothing of the
// record is left in the file).
int kw_history_append_job(HistoryRecordWriter& writer, Job& job, int stepNumber);
// Appends the job as it routes for the history now: the caller's step
// filter (its transaction's enableRoute, while that transaction is the
// thread's current one) decides which steps travel. Synced. 0, or -1 with
// errno (nothing of the record is left in the file).
int kw_history_append_routed_job(HistoryRecordWriter& writer, Job& job);
// The job of a job record (one step), owned by the caller; null when the
// record is not a job record or does not decode.
Job* kw_history_decode_job(const HistoryRecord& rec);

#endif
