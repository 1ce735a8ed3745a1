// The job query (codes 31 QueryJobs and 147 QueryJobSchedd): selects
// steps by the query's flags and lists and sends the jobs that hold them,
// each carrying only its selected steps unless the whole queue was asked
// for, then the ending integer.
#ifndef VORAX_DAEMONS_NEGOTIATOR_USERCMD_QUERY_JOBS_H
#define VORAX_DAEMONS_NEGOTIATOR_USERCMD_QUERY_JOBS_H

#include "usercmd/cm_user_command.h"

class Job;
class QueryParms;

class QueryJobs : public cmUserCommand {
public:
    // The class-limit indicator in the step's flag word.
    enum { CLASS_LIMIT_REACHED = 0x4000000 };

    QueryJobs(KwStream& s, KwMachine* m) : cmUserCommand(s, m), parms(nullptr) {}

    void set_thread_control() override;
    void* specificationVector() override;
    void do_command() override;
    int validateFailure() override;
    // Accepts every step; builds its preemption wait list when it is not
    // built and, with option bit 0x1, refreshes its class-limit indicator.
    int check_step(cmStep* s) override;
    // 1 when check_step accepts every step of the job.
    int check_job(Job* job);
    // The whole queue asked for (option bit 0x1): every step goes with its
    // job; otherwise only the steps selected.
    int enableRoute(Element* e) override;

private:
    void whole_queue(int code);
    void top_dogs();
    void named_steps();
    void filtered_scan();
    void common_ending(Vector<cmStep*>& result);
    // The filters of the request over a step of the job (held by the
    // caller).
    int passes_filters(cmStep* s, Job* job);

    QueryParms* parms;
};

#endif
