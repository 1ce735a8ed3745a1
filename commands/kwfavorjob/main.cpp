// kwfavorjob: gives jobs or job steps the highest priority, or with -u
// takes that favour back, through the central manager. For administrators.
#include <cstdlib>

#include "common/cmd_lists.h"
#include "common/favor_command.h"
#include "kwapi/client/kw_command.h"
#include "records/command/cmd_parms.h"

namespace {

PROC_ID* ids = nullptr;

KwCommand& command()
{
    static KwFavorjobCommand cmd(string("kwfavorjob"));
    return cmd;
}

int take_jobs(char** words)
{
    char** cursor = words;
    PROC_ID* got = nullptr;
    if (!GetProcs(&cursor, &got)) return 0;
    std::free(ids);
    ids = got;
    return 1;
}

int request(int favorType, CmdParms** record)
{
    char** steps = nullptr;
    char** jobs = nullptr;
    if (ids && ids[0].cluster != 0 && !CreateSteplistJoblist(&steps, &jobs, ids)) return FAVOR_RECORD_FAILED;
    std::free(ids);
    ids = nullptr;
    KwFavorjobParms* parms = new KwFavorjobParms();
    parms->get_ref(nullptr);
    int bad = setKwFavorjobParms(parms, favorType, steps, jobs);
    free_list(steps);
    free_list(jobs);
    if (bad) {
        parms->rel_ref(nullptr);
        return FAVOR_RECORD_REFUSED;
    }
    *record = parms;
    return FAVOR_RECORD_MADE;
}

const FavorProgram kProgram = {
    "kwfavorjob",
    10,
    "%1$s: Usage: kwfavorjob [-?] [-H] [-v] [-q] [-u] <joblist>\n",
    "%1$s: Usage: kwfavorjob [-?] [-H] [-v] [-q] [-u] <joblist>\n"
    "\n"
    "Options:\n"
    "  -q  Quiet: prints no message when the command is sent.\n"
    "  -u  Unfavors previously favored jobs, requeuing them according to\n"
    "      their priorities. Without it the jobs are favored: given the highest priority.\n"
    "  <joblist>  Job words of the form host.jobid.stepid; the local machine is the default\n"
    "      host and all steps the default step.\n",
    {10, 3, "%1$s: Favorjob command has been sent to the central manager.\n", 10, 4,
     "%1$s: 2512-220 Favorjob command has not been sent to the central manager.\n"},
    command,
    take_jobs,
    request,
};

}  // namespace

int main(int argc, char** argv) { run_favor_command(kProgram, argc, argv); }
