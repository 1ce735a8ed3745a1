// kwrunscheduler: asks the central manager for a scheduling cycle through
// the library's public call. "-q" keeps the success line back; a request
// that did not get through always prints the library's error and the
// "has not been sent" line. Exit status 0 when sent, 1 otherwise.
#include <unistd.h>

#include "common/cmd_fragment.h"
#include "common/cmd_frame.h"
#include "common/cmd_lists.h"
#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_error.h"
#include "kwapi/client/kw_cluster_auth_api.h"
#include "kwapi/client/kw_query_api.h"

namespace {

const CmdFragment kUsage[] = {
    {1, 41, "Usage: %1$s"}, {1, 44, " {"}, {1, 48, " -?"}, {1, 47, " |"}, {1, 46, " -H"}, {1, 47, " |"},
    {1, 49, " -v"},         {1, 47, " |"}, {1, 42, " ["},  {0, 0, nullptr, "-q"}, {1, 43, " ]"}, {1, 45, " }"},
    {0, 0, nullptr, "\n"},
};

const CmdFragment kHelp[] = {
    {1, 66, " -q  Specifies quiet mode: print no messages other than error messages.", "\n\n"},
    {0, 0, nullptr, "\n"},
};

}  // namespace

int main(int argc, char** argv)
{
    static CmdFrame f("kwrunscheduler");
    f.checkArguments(argc, argv);
    const CmdFragmentTexts texts = cmd_fragment_texts(kUsage, kHelp);
    cmd_question_scan(f, argc, argv, texts);
    int quiet = 0;
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "qv?Hx:c:m:W:C:a:p:")) != -1) {
        switch (c) {
        case 'q': quiet = 1; break;
        default: cmd_common_option(f, c, texts);
        }
    }
    if (optind != argc) {
        print_fragments(kUsage);
        f.end(1);
    }
    KwError* error = nullptr;
    // What the connection layer logs on the way is not the command's.
    f.toNull();
    int rc = kw_run_scheduler(KW_CLUSTER_AUTH_INTERFACE_VERSION, &error);
    f.toStdout();
    if (rc == 0) {
        if (!quiet) dprintfx(0x83, 0, 1, 73, "%1$s: request has been sent to Vorlane.\n", MyName);
        f.end(0);
    }
    kw_error(error, 1);
    delete error;
    dprintfx(0x83, 0, 1, 74, "%1$s: request has not been sent to Vorlane.\n", MyName);
    f.end(1);
}
