/*
 * Reads a history file record by record, decodes each into a job and flattens the jobs' steps into
 * one list of id and completion code.
 */
#include "history_steps.h"

#include "kwapi/history/history_job.h"
#include "kwapi/history/history_record.h"
#include "records/job/job.h"
#include "records/job/step.h"

std::vector<HistoryStep> history_steps(const std::string& path)
{
    std::vector<HistoryStep> out;
    HistoryRecordReader r;
    if (r.open(path.c_str()) != 0) return out;
    HistoryRecord rec;
    while (r.next(rec) == 1) {
        Job* j = kw_history_decode_job(rec);
        if (j == nullptr) continue;
        UiLink<JobStep>* cur = nullptr;
        for (Step* s = j->getFirstJobStep(cur); s; s = j->getNextJobStep(cur))
            out.push_back({s->id().chars(), s->completionCode});
        // Taken and dropped only after the ids were copied into the result.
        j->get_ref(nullptr);
        j->rel_ref(nullptr);
    }
    return out;
}
