// kwmovespool: hands the job records of a job queue daemon's spool to the
// job queue daemon of another machine.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/cmd_fragment.h"
#include "common/cmd_frame.h"
#include "common/cmd_lists.h"
#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_error.h"
#include "kwapi/client/kw_get_opt.h"
#include "kwapi/client/kw_move_spool_api.h"
#include "kwapi/client/kw_query_api.h"

namespace {

CmdFrame* g_frame = nullptr;

// The usage line: its fragments, then a plain newline.
const CmdFragment kUsage[] = {
    {1, 41, "Usage: %1$s"}, {1, 44, " {"}, {1, 48, " -?"}, {1, 47, " |"}, {1, 46, " -H"}, {1, 47, " |"},
    {1, 49, " -v"}, {1, 47, " |"}, {1, 42, " ["}, {1, 82, " -d"}, {1, 155, " directory"}, {1, 43, " ]"},
    {1, 86, " -h"}, {1, 154, " hostname"}, {1, 45, " }"}, {0, 0, nullptr, "\n"},
};

// The extended help after the usage line and the standard options.
const CmdFragment kHelp[] = {
    {1, 82, " -d", "\n\n"},
    {1, 155, " directory"},
    {1, 156, "\n\n     Specifies a directory name."},
    {1, 86, " -h", "\n\n"},
    {1, 154, " hostname"},
    {1, 157, "\n\n     Specifies a single hostname."},
    {0, 0, nullptr, "\n\n"},
};

[[noreturn]] void usage(int rc)
{
    print_fragments(kUsage);
    g_frame->end(rc);
}

[[noreturn]] void help()
{
    print_fragments(kUsage);
    print_help_options();
    print_fragments(kHelp);
    g_frame->end(0);
}

void print_error(void** error, int severity)
{
    KwError* e = error ? static_cast<KwError*>(*error) : nullptr;
    kw_error(e, severity);
}

// Called by the library for each job it reports on.
void kw_print_job_status(char* job, int failed, void** error)
{
    if (failed) {
        g_frame->toStderr();
        print_error(error, 2);
        g_frame->toStdout();
        dprintfx(0x83, 0, 58, 4, "The records for job %1$s were not transferred.\n", job);
    } else {
        g_frame->toStdout();
        print_error(error, 1);
    }
    g_frame->toStderr();
}

}  // namespace

int main(int argc, char** argv)
{
    static CmdFrame f("kwmovespool");
    g_frame = &f;
    f.checkArguments(argc, argv);

    KwGetOpt opt(argc, argv, "?Hqvh:d:");
    if (!opt.check_valid_optlist()) usage(1);
    char* host = nullptr;
    char* dir = nullptr;
    char c = 0;
    while (opt.next(&c) != -1) {
        switch (c) {
        case '?': usage(0);
        case 'H': help();
        case 'v':
            f.printVersion();
            f.end(0);
        case 'q': break;
        case 'h':
            free(host);
            host = opt.value() ? strdup(opt.value()) : nullptr;
            break;
        case 'd':
            if (!opt.value()) usage(1);
            free(dir);
            dir = strdup(opt.value());
            break;
        default: usage(1);
        }
    }
    if (host == nullptr || host[0] == '\0') usage(1);
    if (dir == nullptr) {
        char buf[4096];
        if (getcwd(buf, sizeof buf) == nullptr) {
            char buf2[128];
            const char* text = strerror_r(errno, buf2, sizeof buf2);
            dprintfx(0x83, 0, 2, 57, "%1$s: 2512-090 The getcwd function failed with error %2$s.\n", MyName, text);
            f.end(1);
        }
        dir = strdup(buf);
    }

    char** hosts = static_cast<char**>(calloc(2, sizeof(char*)));
    hosts[0] = host;
    KwMoveSpoolRequest request = {hosts, dir, 0};
    KwMoveSpoolRequest* requests[2] = {&request, nullptr};
    void* error = nullptr;

    dprintfx(0x83, 0, 58, 1, "The job spool records in %1$s are being moved to %2$s.\n", dir, host);
    f.toStderr();
    int rc = kw_move_spool(KW_MOVE_SPOOL_INTERFACE_VERSION, requests, kw_print_job_status, &error);
    f.toStdout();
    if (rc == 0)
        dprintfx(0x83, 0, 58, 3, "The transfer is complete.\n");
    else
        print_error(&error, 1);
    delete static_cast<KwError*>(error);
    free(hosts);
    free(host);
    free(dir);
    f.end(rc == 0 ? 0 : 1);
}
