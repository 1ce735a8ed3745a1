// kwmovejob: an administrator moves an idle job to another cluster. The
// library's public move call checks the request, asks the central manager
// and waits for the outcome; its texts are printed as it gives them. Exit
// status 0 when the job was moved, 1 otherwise.
#include <unistd.h>

#include "common/cmd_fragment.h"
#include "common/cmd_frame.h"
#include "foundation/log/kw_error.h"
#include "kwapi/client/kw_move_job_api.h"
#include "kwapi/client/kw_query_api.h"

namespace {

const CmdFragment kUsage[] = {
    {1, 41, "Usage: %1$s"}, {1, 44, " {"},  {1, 48, " -?"},          {1, 47, " |"}, {1, 46, " -H"},
    {1, 47, " |"},          {1, 49, " -v"}, {1, 47, " |"},           {1, 126, " -C"}, {1, 128, " cluster_name"},
    {1, 88, " -j"},         {1, 127, " job_id"}, {1, 45, " }"},      {0, 0, nullptr, "\n"},
};

const CmdFragment kHelp[] = {
    {1, 126, " -C", "\n\n"},
    {1, 128, " cluster_name"},
    {54, 1, "\n\n     Specifies a single cluster name that the job will be moved to."},
    {1, 88, " -j", "\n\n"},
    {1, 127, " job_id"},
    {54, 2, "\n\n     Specifies a job id to be moved.\n."},
    {0, 0, nullptr, "\n"},
};


}  // namespace

int main(int argc, char** argv)
{
    static CmdFrame f("kwmovejob");
    f.checkArguments(argc, argv);
    const CmdFragmentTexts texts = cmd_fragment_texts(kUsage, kHelp);
    cmd_question_scan(f, argc, argv, texts);
    const char* cluster = nullptr;
    const char* job = nullptr;
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "v?HC:j:")) != -1) {
        switch (c) {
        case 'C': cluster = optarg; break;
        case 'j': job = optarg; break;
        default: cmd_common_option(f, c, texts);
        }
    }
    if (cluster == nullptr || job == nullptr || optind != argc) {
        print_fragments(kUsage);
        f.end(1);
    }
    KwMoveJobRequest request = {const_cast<char*>(cluster), const_cast<char*>(job)};
    KwMoveJobRequest* list[] = {&request, nullptr};
    KwError* error = nullptr;
    f.toStderr();
    int rc = kw_move_job(KW_MOVE_JOB_INTERFACE_VERSION, &error, list);
    f.toStdout();
    kw_error(error, 1);
    delete error;
    f.end(rc == 0 ? 0 : 1);
}
