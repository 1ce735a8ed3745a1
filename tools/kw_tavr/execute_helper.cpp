// The execute helper.
#include "execute_helper.h"

#include <cstdlib>

#include "foundation/log/kw_error.h"
#include "glue.h"
#include "records/job/job.h"
#include "records/job/step.h"

int cooperating()
{
    const char* c = getenv("COOPERATE");
    if (!c)
        return 1;
    return strtol(c, nullptr, 0) != 0;
}

int executeMain(int, char**)
{
    cmdName = "kw_tavr-execute";
    setupPrinters();
    progress("\n");
    progress("\t%s\n", cmdName);
    progress("\n");
    HelperRun run;
    int status = 1;
    try {
        run.load();
        UiLink<JobStep>* cur = nullptr;
        Step* step = run.job->getFirstJobStep(cur);
        if (!step)
            throw tavrError("Unable to get Step object.\n");
        const char* jobid = step->replikonId.chars();
        if (!jobid || !*jobid)
            throw tavrError("Unable to get the jobid.\n");
        const char* physnet = step->physicalNetwork.chars();
        if (!physnet || !*physnet)
            throw tavrError("Unable to get the physnet.\n");
        const char* vmask = step->virtualNetmask.chars();
        if (!vmask || !*vmask)
            throw tavrError("Unable to get the vipserver netmask.\n");
        int coop = cooperating();
        progress("Done processing Job object:\n");
        progress("   jobid: %s\n", jobid);
        progress("   physnet: %s\n", physnet);
        progress("   cooperate: %s\n", coop ? "true" : "false");
        progress("   vmask: %s\n", vmask);
        progress("   node count is %d.\n", run.count);
        for (int i = 0; i < run.count; ++i)
            progress("      nodes[%d] = %s\n", i, run.nodes[i]);
        for (int i = 0; i < run.count; ++i)
            progress("      vnodes[%d] = %s\n", i, run.vnodes[i]);
        _tavr_cfg_t cfg;
        setupTavrConfig(&cfg);
        loadTavrLibrary();
        status = libraryStatus("tavr_execute returns %s: %s\n",
                               tavr_func.tavr_execute(jobid, physnet, coop ? 0 : 1, 0, run.count, run.nodeNames(),
                                                      vmask, run.vnodeNames(), &cfg, tavr_init_callback, nullptr,
                                                      nullptr, nullptr, nullptr, nullptr));
    } catch (KwError* e) {
        explainError(e);
        status = 1;
    }
    return status;
}
