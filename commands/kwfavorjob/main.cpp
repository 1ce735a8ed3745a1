// kwfavorjob: gives jobs or job steps the highest priority, or with -u
// takes that favour back, through the central manager. For administrators.
#include <cstdlib>
#include <string>

#include "common/cmd_frame.h"
#include "common/cmd_lists.h"
#include "common/security_settings.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/client/kw_command.h"
#include "kwapi/client/kw_get_opt.h"
#include "records/command/cmd_parms.h"

namespace {

CmdFrame* frame = nullptr;
// The administrator group the refusal names.
std::string adminGroup;

[[noreturn]] void usage(int rc)
{
    dprintfx(0x83, 0, 10, 1, "%1$s: Usage: kwfavorjob [-?] [-H] [-v] [-q] [-u] <joblist>\n", MyName);
    frame->end(rc);
}

[[noreturn]] void help()
{
    dprintfx(0x83, 0, 10, 2,
             "%1$s: Usage: kwfavorjob [-?] [-H] [-v] [-q] [-u] <joblist>\n"
             "\n"
             "Options:\n"
             "  -q  Quiet: prints no message when the command is sent.\n"
             "  -u  Unfavors previously favored jobs, requeuing them according to\n"
             "      their priorities. Without it the jobs are favored: given the highest priority.\n"
             "  <joblist>  Job words of the form host.jobid.stepid; the local machine is the default\n"
             "      host and all steps the default step.\n",
             MyName);
    frame->end(0);
}

void refused()
{
    dprintfx(0x83, 0, 8, 36,
             "%1$s: 2512-193 %2$s is enabled for this Vorlane cluster. Only members of the %3$s group %4$s are "
             "permitted to issue this command.\n",
             MyName, "BRAVIS", "UNIX", adminGroup.c_str());
}

const CmdReport kReport = {10, 3, "%1$s: Favorjob command has been sent to the central manager.\n", 10, 4,
                           "%1$s: 2512-220 Favorjob command has not been sent to the central manager.\n"};

}  // namespace

int main(int argc, char** argv)
{
    CmdFrame f("kwfavorjob");
    frame = &f;
    f.startRequest(argc, argv, 1, usage, help);
    f.toNull();
    // Held by a static so that it is given back when the command ends
    // through exit().
    static KwFavorjobCommand cmd(string("kwfavorjob"));
    f.toStdout();
    if (cmd.process->startupStatus() < 0) {
        dprintfx(0x83, 0, 1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n", MyName);
        f.end(1);
    }
    if (SecuritySettings::read().checkAdministrator(adminGroup) != 0) f.end(1);
    cmd.verifyConfig();

    KwGetOpt opt(argc, argv, "qu");
    int quiet = 0, favorType = KwFavorjobParms::FAVOR;
    PROC_ID* ids = nullptr;
    char c = 0;
    while (opt.next(&c) != -1) {
        switch (c) {
        case 'q': quiet = 1; break;
        case 'u': favorType = KwFavorjobParms::UNFAVOR; break;
        case '@': {
            // Each run of job words replaces the one before.
            char** words = opt.list();
            if (opt.allocFailed()) OutOfMemory();
            char** cursor = words;
            PROC_ID* got = nullptr;
            int ok = GetProcs(&cursor, &got);
            KwGetOpt::freelist(&words);
            if (!ok) f.end(1);
            std::free(ids);
            ids = got;
            break;
        }
        default: usage(1);
        }
    }
    char** steps = nullptr;
    char** jobs = nullptr;
    if (ids && ids[0].cluster != 0 && !CreateSteplistJoblist(&steps, &jobs, ids)) f.end(1);
    std::free(ids);
    KwFavorjobParms* parms = new KwFavorjobParms();
    parms->get_ref(nullptr);
    int bad = setKwFavorjobParms(parms, favorType, steps, jobs);
    free_list(steps);
    free_list(jobs);
    if (bad) {
        parms->rel_ref(nullptr);
        usage(1);
    }
    f.toNull();
    int rc = cmd.sendTransaction(parms, KW_CM);
    f.toStdout();
    parms->rel_ref(nullptr);
    f.report(rc, quiet, kReport, refused);
}
