// kwckpt: asks for a checkpoint of one job step through the library's
// public checkpoint call, which reaches the job queue daemon of the step.
// By default it waits for the outcome; "-r" returns once the request is on
// its way; "-k" terminates and "-u" holds the step after a successful
// checkpoint. Exit status: 0 on success and for "-?", "-H", "-v" and the
// informational stops, 1 when the checkpoint completed without status
// information, -1 for every error.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "common/cmd_frame.h"
#include "common/cmd_lists.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_config.h"
#include "kwapi/ckpt/kw_ckpt.h"
#include "kwapi/client/api_process.h"
#include "kwapi/config/config_store.h"
#include "records/machine/kw_cluster.h"

namespace {

// Builds one KwCkptRequest from the command line, passes it to kw_ckpt and turns the answer into a
// message and an exit status. Defaults go into the request first and options overwrite them; then
// cluster and configuration checks run in a fixed order, and each can end the command before
// anything is sent. The request points to a separate KwCkptError, which main reads for the failure
// text once the call is back. The CmdFrame object carries the usage texts, switches the output and
// ends the process.
const CmdText kUsage = {6, 23, "Usage: kwckpt { -? | -H | -v | [-k|-u] [-r] [-q] [-X cluster_name] <jobstep> }\n"};
// The first line repeats kUsage, and the options also stand in the getopt string in main, so a new
// option has to be entered in all three places.
const CmdText kHelp = {
    6, 24,
    "Usage: kwckpt { -? | -H | -v | [-k|-u] [-r] [-q] [-X cluster_name] <jobstep> }\n"
    "\n"
    "  -?  Prints the usage of this command.\n"
    "  -H  Prints this help.\n"
    "  -v  Prints the version of this command.\n"
    "  -k  Specifies that the job step is to be terminated after a successful\n"
    "      checkpoint.\n"
    "  -u  Specifies that the job step is to be put on user hold after a\n"
    "      successful checkpoint.\n"
    "  -r  Used to specify that the command is to return without waiting for\n"
    "      the checkpoint to complete.\n"
    "  -q  Specifies quiet mode: print no messages other than error messages.\n"
    "  -X  cluster_name\n"
    "      Specifies a remote cluster that will perform the request for a remote command.\n"
    "  jobstep  The job step to checkpoint, in the form host.jobid.stepid.\n"};

// Takes the option just read first and the earlier one second: for "-k -u" the message names -u,
// then -k. The noreturn promise rests on programUsage ending the process; the callers have no
// break that would stop the loop after a conflict.
[[noreturn]] void incompatible(char second, char first)
{
    const char opt2[] = {'-', second, 0};
    const char opt1[] = {'-', first, 0};
    dprintfx(0x83, 0, 1, 30, "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n", MyName, opt2,
             opt1);
    CmdFrame::programUsage(-1);
}

}  // namespace

int main(int argc, char** argv)
{
    CmdFrame f("kwckpt", kUsage, kHelp);
    f.checkArguments(argc, argv, -1);

    // calloc matters here: error->text stays null and request->outcome 0 unless the call sets
    // them, and both are read after it.
    KwCkptError* error = static_cast<KwCkptError*>(std::calloc(1, sizeof(KwCkptError)));
    KwCkptRequest* request = static_cast<KwCkptRequest*>(std::calloc(1, sizeof(KwCkptRequest)));
    if (!error || !request) {
        dprintfx(0x83, 0, 1, 9, "%1$s: 2512-010 Unable to allocate memory.\n", MyName);
        f.end(-1);
    }
    request->version = KW_CKPT_INTERFACE_VERSION;
    request->action = KW_CKPT_GO_ON;
    request->wait = 1;
    request->kind = 2;
    request->error = error;

    // Runs before getopt so that an argument starting with "-?" wins over every other mistake: "-k
    // -u -?" prints the usage with status 0. Inside a cluster such as "-k?" it is missed here,
    // reaches the default case below and ends with -1.
    for (int i = 1; i < argc; i++)
        if (std::strncmp(argv[i], "-?", 2) == 0) f.usage(0);

    int quiet = 0, remote = 0, terminate = 0, hold = 0;
    const char* cluster = nullptr;
    // Silences getopt's own messages; a bad option comes back as '?' and gets the usage text from
    // the default case.
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "kurvq?HX:")) != -1) {
        switch (c) {
        case 'k':
            if (hold) incompatible('k', 'u');
            terminate = 1;
            request->action = KW_CKPT_TERMINATE;
            break;
        case 'u':
            if (terminate) incompatible('u', 'k');
            hold = 1;
            request->action = KW_CKPT_USER_HOLD;
            break;
        case 'r': request->wait = 0; break;
        case 'q': quiet = 1; break;
        case 'v':
            f.printVersion();
            // end must not return, since without a break control would run on into the help case.
            f.end(0);
        case 'H': f.help();
        case 'X':
            if (strcasecmp(optarg, "all") == 0 || strcasecmp(optarg, "any") == 0) {
                dprintfx(0x83, 0, 1, 136,
                         "%1$s: The reserved word \"%2$s\" is not a valid value for -X for this command.\n", MyName,
                         optarg);
                f.usage(-1);
            }
            remote = 1;
            cluster = optarg;
            break;
        default: f.usage(-1);
        }
    }
    // Exactly one operand must be left. With two job steps optind is argc - 2, with none it is
    // argc, and both give the usage.
    if (optind != argc - 1) f.usage(-1);
    request->stepId = strdup(argv[optind]);

    f.apiProcess(-1);
    KwCluster* local = KwConfig::this_cluster;
    if (!remote && local && local->isScaleAcrossMain()) {
        dprintfx(0x83, 0, 1, 164,
                 "%1$s: 2512-722 The request is ignored. The main scale-across cluster does not support this command.\n",
                 MyName);
        f.end(0);
    }
    if (remote) {
        // Only the presence of a multicluster object counts, so its reference is given back at
        // once and mc is not used again.
        KwMCluster* mc = local && local->multiclusterIndicator ? local->getMCluster() : nullptr;
        if (!mc) {
            dprintfx(0x83, 0, 15, 137, "%1$s: No multicluster environment found.\n", MyName);
            f.end(0);
        }
        mc->rel_ref(nullptr);
    }

    // This system runs on Linux only: the checkpoint product is the one
    // way to checkpoint, and it serves no other cluster.
    int replikon = ConfigStore::instance().get_bool("REPLIKON_ENABLEMENT");
    if (!replikon) {
        dprintfx(0x83, 0, 26, 173,
                 "%1$s: 2512-622 This command is not available since the value of the REPLIKON_ENABLEMENT "
                 "configuration keyword is FALSE.\n",
                 MyName);
        f.end(-1);
    }
    // No -X request gets past this point. The earlier checks only decide which message it ends
    // with: status 0 without a multicluster environment, -1 when the keyword is off or here.
    if (remote) {
        (void)cluster;
        dprintfx(0x83, 0, 29, 50, "%1$s: 2539-779 The -X option is unavailable when using checkpoint on Linux.\n",
                 MyName);
        f.end(-1);
    }

    if (!quiet) {
        if (request->wait)
            dprintfx(0x83, 0, 6, 26,
                     "%1$s: The %2$s command will wait for the results of the checkpoint operation on job step %3$s "
                     "before returning.\n",
                     MyName, MyName, request->stepId);
        else
            dprintfx(0x83, 0, 6, 25,
                     "%1$s: The %2$s command will not wait for the checkpoint of job step %3$s to complete before "
                     "returning.\n",
                     MyName, MyName, request->stepId);
    }

    // What the connection layer logs on the way is not the command's report.
    f.toNull();
    // Output has to be switched back right after the call, or the results and errors reported
    // below would be lost as well.
    int rc = kw_ckpt(request);
    f.toStdout();
    setenv("KW_CLUSTER_LIST", "", 1);

    // The text can be null after a failure, and null must not reach a %s. This is an alias of
    // error->text, valid only until the frees at the end.
    const char* text = error->text ? error->text : "";
    int status = 0;
    if (!request->wait) {
        // Without waiting, only the handing over of the request can be judged, so outcome is not
        // looked at.
        if (rc == KW_CKPT_OK) {
            if (!quiet)
                dprintfx(0x83, 0, 6, 27, "%1$s: Sending request for checkpoint of job step %2$s to the schedd machine.\n",
                         MyName, request->stepId);
        } else {
            dprintfx(0x83, 0, 6, 19, "%1$s: Initialization of checkpoint for job step %2$s has been unsuccessful. \n %3$s \n",
                     MyName, request->stepId, text);
            status = -1;
        }
    } else if (rc == KW_CKPT_OK && request->outcome == 0) {
        // Success needs both KW_CKPT_OK and outcome 0. KW_CKPT_OK with another outcome falls
        // through to the failure message and -1. Quiet mode drops this message but never changes
        // the status.
        if (!quiet)
            dprintfx(0x83, 0, 6, 28, "%1$s: Checkpoint of job step %2$s completed successfully.\n", MyName,
                     request->stepId);
    } else if (rc == KW_CKPT_NO_STATUS) {
        if (!quiet)
            dprintfx(0x83, 0, 6, 29, "Checkpoint of job step %2$s completed. No status information is available.\n",
                     MyName, request->stepId);
        status = 1;
    } else if (replikon) {
        dprintfx(0x83, 0, 6, 31, "%1$s: 2512-754 Checkpoint FAILED for job step %2$s, with the following error:\n%3$s\n",
                 MyName, request->stepId, text);
        status = -1;
    } else {
        // The system's own checkpoint (not this one: without the product
        // the command has ended above) reports its codes.
        dprintfx(0x83, 0, 6, 18,
                 "%1$s: 2512-843 Checkpoint FAILED for job step %2$s, with the following error: primary error code = "
                 "%3$d, secondary error code = %4$08x/%5$08x, error msg len = %6$d, error msg =\n%7$s\n",
                 MyName, request->stepId, error->primaryError, error->secondaryError1, error->secondaryError2,
                 error->textLength, text);
        status = -1;
    }

    // Members go before the structures that hold them. request->error is the same object as error
    // and is freed only once.
    std::free(request->stepId);
    std::free(error->text);
    std::free(error);
    std::free(request);
    f.end(status);
}
