// The restart helper.
#include "restart_helper.h"

#include "foundation/log/kw_error.h"
#include "glue.h"
#include "records/job/job.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"

std::string restartDirectory(StepVars* sv)
{
    std::string file = sv ? sv->ckptFile.chars() : "";
    std::string dir = !file.empty() && file[0] == '/' ? file : std::string(sv ? sv->ckptDir.chars() : "") + "/" + file;
    return dir + "/ckpt_current";
}

int restartMain(int, char**)
{
    cmdName = "kw_tavr-restart";
    setupPrinters();
    HelperRun run;
    Step* step = nullptr;
    int status = 1;
    try {
        run.load();
        UiLink<JobStep>* cur = nullptr;
        step = run.job->getFirstJobStep(cur);
        if (!step)
            throw tavrError("Unable to get the Step object.\n");
        step->get_ref("tavr_restart.main");
        const char* jobid = step->replikonId.chars();
        if (!jobid || !*jobid)
            throw tavrError("Unable to get jobid.\n");
        progress("jobid is %s\n", jobid);
        const char* physnet = step->physicalNetwork.chars();
        if (!physnet || !*physnet)
            throw tavrError("Unable to get physnet.\n");
        progress("physnet is %s\n", physnet);
        std::string dir = restartDirectory(step->stepVars());
        progress("ckpt_dir is %s\n", dir.c_str());
        loadTavrLibrary();
        _tavr_cfg_t cfg;
        setupTavrConfig(&cfg);
        status = libraryStatus("tavr_restart returns %s: %s\n",
                               tavr_func.tavr_restart(jobid, physnet, run.count, run.nodeNames(), dir.c_str(), &cfg,
                                                      tavr_init_callback, nullptr, nullptr, nullptr, nullptr,
                                                      nullptr, nullptr, nullptr));
    } catch (KwError* e) {
        explainError(e);
        status = 1;
    }
    if (step)
        step->rel_ref("tavr_restart.main");
    return status;
}
