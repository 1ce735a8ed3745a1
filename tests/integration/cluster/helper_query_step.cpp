// The central manager's answer to the library's job query (KwQueryJobs,
// the query kwq sends) for job steps, as the user that runs it:
//
//   helper_query_step STEP...
//
// prints one line per step of the jobs that came back,
//
//   step <id> wall_clock_hard=<s> wall_clock_soft=<s>
//
// (-1 for a limit not set), then "end err=<e> count=<n>", and exits 0;
// exits 2 when the central manager was not reached.
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "kwapi/client/kw_command.h"
#include "kwapi/client/kw_query.h"
#include "records/command/query_parms.h"
#include "records/job/job.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"

int main(int argc, char** argv)
{
    alarm(30);   // bounded whatever the central manager does
    if (argc < 2) {
        std::fprintf(stderr, "usage: helper_query_step STEP...\n");
        return 1;
    }
    std::vector<char*> steps(argv + 1, argv + argc);
    steps.push_back(nullptr);
    KwQueryJobs q;
    q.setRequest(QueryParms::QUERY_STEPID, steps.data());
    int count = 0, err = 0;
    for (Element* e = q.getObjs(KW_CM, nullptr, &count, &err); e != nullptr; e = q.nextObj()) {
        Job* job = dynamic_cast<Job*>(e);
        if (!job) continue;
        UiList<JobStep>::cursor_t cur = nullptr;
        for (JobStep* js = job->stepList.steps.next(cur); js != nullptr; js = job->stepList.steps.next(cur)) {
            Step* st = dynamic_cast<Step*>(js);
            if (!st) continue;
            StepVars* v = st->stepVars();
            long long hard = v ? v->wallClockLimit->hard : -1, soft = v ? v->wallClockLimit->soft : -1;
            std::printf("step %s wall_clock_hard=%lld wall_clock_soft=%lld\n", st->id().chars(), hard, soft);
        }
    }
    std::printf("end err=%d count=%d\n", err, count);
    return err == KWQ_NOT_REACHABLE ? 2 : 0;
}
