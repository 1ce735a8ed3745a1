// kwmovespool: hands the job records of a job queue daemon's spool to the
// job queue daemon of another machine.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/cmd_frame.h"
#include "common/cmd_lists.h"
#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_error.h"
#include "kwapi/client/kw_get_opt.h"
#include "kwapi/client/kw_move_spool_api.h"
#include "kwapi/client/kw_query_api.h"

namespace {

CmdFrame* g_frame = nullptr;

void usage_part(int number, const char* text) { dprintfx(0x83, 0, 1, number, text, MyName); }

void print_usage()
{
    usage_part(41, "Usage: %1$s");
    usage_part(44, " {");
    usage_part(48, " -?");
    usage_part(47, " |");
    usage_part(46, " -H");
    usage_part(47, " |");
    usage_part(49, " -v");
    usage_part(47, " |");
    usage_part(42, " [");
    usage_part(82, " -d");
    usage_part(155, " directory");
    usage_part(43, " ]");
    usage_part(86, " -h");
    usage_part(154, " hostname");
    usage_part(45, " }");
    dprintfx(0x03, 0, "\n");
}

[[noreturn]] void usage(int rc)
{
    print_usage();
    g_frame->end(rc);
}

[[noreturn]] void help()
{
    print_usage();
    dprintfx(0x03, 0, "\n");
    usage_part(61, "Options:");
    dprintfx(0x03, 0, "\n\n");
    usage_part(63, " -?  Provides a short usage message.");
    dprintfx(0x03, 0, "\n\n");
    usage_part(62, " -H  Provides extended help information.");
    dprintfx(0x03, 0, "\n\n");
    usage_part(119,
          " -v  Outputs the name of the command, release number, service level,\n     service level date, and "
          "operating system used to build the command.");
    dprintfx(0x03, 0, "\n\n");
    usage_part(82, " -d");
    usage_part(155, " directory");
    usage_part(156, "\n\n     Specifies a directory name.");
    dprintfx(0x03, 0, "\n\n");
    usage_part(86, " -h");
    usage_part(154, " hostname");
    usage_part(157, "\n\n     Specifies a single hostname.");
    dprintfx(0x03, 0, "\n\n");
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
