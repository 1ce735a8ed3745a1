// The public preemption call: preempt running steps, or resume steps that
// were preempted by suspension, through the central manager (PreemptJob,
// 95). Only administrators may; the central manager decides on the
// authenticated identity of the connection.
#ifndef VORAX_KWAPI_CLIENT_KW_PREEMPT_API_H
#define VORAX_KWAPI_CLIENT_KW_PREEMPT_API_H

class KwError;

// The interface version the callers of kw_preempt_jobs pass.
enum { KW_PREEMPT_INTERFACE_VERSION = 340 };

// Results of kw_preempt_jobs.
enum {
    KW_PREEMPT_SENT = 0,          // sent and accepted by the central manager
    KW_PREEMPT_REFUSED = -1,      // the requester is not an administrator
    KW_PREEMPT_NOT_SENT = -2,     // not reached, or the request went unanswered
    KW_PREEMPT_BAD_REQUEST = -3,  // version, list or field values not acceptable
};

// One request. Each list is null-ended, or null for none.
struct KwPreemptRequest {
    int resume;         // 0 preempt, 1 resume
    int method;         // -1 the default (suspend), else a preemptMethodEnum value
    char** userList;
    char** hostList;
    char** jobList;     // host.jobid[.stepid]
};

// The method named by "su" (suspend, 0), "vc" (vacate, 1), "rm" (remove,
// 2), "sh" (vacate and system hold, 3) or "uh" (vacate and user hold, 4),
// compared without regard to case; -1 for any other text or none.
int preemptMethodEnum(const char* text);

// Sends the first request of the null-ended list (the others are not
// looked at) and gives one of the results above. A job word whose last two
// dot-separated parts are numbers names a step (host.jobid.stepid), any
// other a whole job. On any result but 0, *err (when err is not null)
// receives an error to print with kw_error and to delete.
int kw_preempt_jobs(int version, KwError** err, KwPreemptRequest** list);

#endif
