// kwpreempt: preempts running job steps, or resumes steps preempted by
// suspension, chosen by a job list or by users and machines, through the
// library's public preemption call. Exit status: the call's result (0 when
// the request was sent), 0 for "-H" and "-v", 1 for "-?", -1 for a command
// line or configuration that is refused.
#include <cstdlib>

#include "common/cmd_frame.h"
#include "common/cmd_lists.h"
#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_error.h"
#include "foundation/objects/kw_config.h"
#include "kwapi/client/api_process.h"
#include "kwapi/client/kw_get_opt.h"
#include "kwapi/client/kw_preempt_api.h"
#include "kwapi/client/kw_query_api.h"
#include "records/machine/kw_cluster.h"

namespace {

CmdFrame* frame = nullptr;

const char* const kUsage =
    "Usage: kwpreempt -? | -H | -v | [-q] [-r | -m method]\n"
    "        { [-u userlist] [-h hostlist] | [joblist] }\n";

[[noreturn]] void usage(int rc)
{
    dprintfx(0x83, 0, 39, 2, kUsage, MyName);
    frame->end(rc);
}

[[noreturn]] void help()
{
    dprintfx(0x83, 0, 39, 3,
             "Usage: kwpreempt -? | -H | -v | [-q] [-r | -m method]\n"
             "        { [-u userlist] [-h hostlist] | [joblist] }\n"
             "\n"
             "Options:\n"
             "  -?  Prints the usage of this command.\n"
             "  -H  Prints this help.\n"
             "  -v  Prints the version of this command.\n"
             "  -q  Quiet: prints no message when the request is sent or not sent.\n"
             "  -r  Resume the specified preempted job steps. This option is valid\n"
             "      only for job steps preempted by the suspend method.\n"
             "  -m  Specifies one of the following  preempt methods:\n"
             "        su - suspend (default)\n"
             "        vc - vacate\n"
             "        rm - remove\n"
             "        sh - system hold\n"
             "        uh - user hold\n"
             "  -u  userlist: alone, preempts the listed users' jobs monitored by the\n"
             "      machine the command is issued on; with -h, the listed users' jobs\n"
             "      on the listed machines.\n"
             "  -h  hostlist: alone, preempts all jobs monitored on the listed machines;\n"
             "      with -u, only the listed users' jobs on them.\n"
             "  joblist  Job words of the form host.jobid[.stepid].\n",
             MyName);
    frame->end(0);
}

// The words that came with the option just read, copied; null when none
// came.
char** copy_words(KwGetOpt& opt)
{
    char** words = opt.list();
    if (opt.allocFailed()) {
        dprintfx(0x83, 0, 1, 9, "%1$s: 2512-010 Unable to allocate memory.\n", MyName);
        frame->end(-1);
    }
    char** cursor = words;
    char** copy = words ? GetStrings(&cursor) : nullptr;
    KwGetOpt::freelist(&words);
    return copy;
}

}  // namespace

int main(int argc, char** argv)
{
    CmdFrame f("kwpreempt");
    frame = &f;
    f.checkArguments(argc, argv, -1);
    switch (cmd_first_scan(argc, argv)) {
    case '?': usage(1);
    case 'H': help();
    case 'v':
        f.printVersion();
        f.end(0);
    default: break;
    }

    f.apiProcess(-1);
    if (KwConfig::this_cluster && KwConfig::this_cluster->isScaleAcrossMain()) {
        dprintfx(0x83, 0, 1, 164,
                 "%1$s: 2512-722 The request is ignored. The main scale-across cluster does not support this command.\n",
                 MyName);
        f.end(-1);
    }

    KwPreemptRequest request = {0, -1, nullptr, nullptr, nullptr};
    int quiet = 0, selecting = 0;
    KwGetOpt opt(argc, argv, "qrm:h^u^");
    if (!opt.check_valid_optlist()) usage(-1);
    char c = 0;
    while (opt.next(&c) != -1) {
        switch (c) {
        case 'q': quiet = 1; break;
        case 'r':
            request.resume = 1;
            selecting++;
            break;
        case 'm':
            request.method = preemptMethodEnum(opt.value());
            if (request.method < 0) usage(-1);
            selecting++;
            break;
        case 'h':
        case 'u': {
            char** words = copy_words(opt);
            if (!words) usage(-1);
            char**& slot = c == 'h' ? request.hostList : request.userList;
            free_list(slot);
            slot = words;
            selecting++;
            break;
        }
        case '@':
            free_list(request.jobList);
            request.jobList = copy_words(opt);
            selecting++;
            break;
        default: usage(-1);
        }
    }
    if (!selecting) usage(-1);

    KwError* err = nullptr;
    KwPreemptRequest* list[] = {&request, nullptr};
    // What the connection layer logs on the way is not the command's report.
    f.toNull();
    int rc = kw_preempt_jobs(KW_PREEMPT_INTERFACE_VERSION, &err, list);
    f.toStdout();
    if (rc == KW_PREEMPT_SENT) {
        if (!quiet) dprintfx(0x83, 0, 1, 73, "%1$s: request has been sent to Vorlane.\n", MyName);
    } else {
        kw_error(err, 1);
        if (!quiet) dprintfx(0x83, 0, 1, 74, "%1$s: request has not been sent to Vorlane.\n", MyName);
    }
    delete err;
    for (char** l : {request.userList, request.hostList, request.jobList}) free_list(l);
    f.end(rc);
}
