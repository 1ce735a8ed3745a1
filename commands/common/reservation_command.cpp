#include "common/reservation_command.h"

#include "common/cmd_fragment.h"
#include "common/cmd_frame.h"
#include "common/cmd_lists.h"
#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_error.h"
#include "kwapi/client/api_process.h"
#include "kwapi/client/kw_get_opt.h"
#include "records/job/reservation.h"

namespace {

CmdFrame* g_frame = nullptr;
const CmdFragment* g_usage = nullptr;
const CmdFragment* g_help = nullptr;
size_t g_usageCount = 0, g_helpCount = 0;

}  // namespace

const char* const kReservationIdForm =
    "     host - Is the name of the schedd machine to which the reservation\n            was submitted. The default is "
    "the local machine.\n     rid  - Is the ID assigned to the reservation when it was created.\n            A "
    "reservation ID is required.\n     r    - Indicates that this is a reservation ID. Optional.\n     oid - Is the "
    "occurrence ID of a recurring reservation. Optional.";

char** reservation_option_words(KwGetOpt& opt, int* n, int* given)
{
    char** words = opt.list();
    *given = words != nullptr;
    *n = 0;
    if (words == nullptr) return nullptr;
    char** cursor = words;
    char** names = GetStrings2(&cursor, n);
    KwGetOpt::freelist(&words);
    return names;
}

void set_reservation_texts(CmdFrame* f, const CmdFragment* usage, size_t usageCount, const CmdFragment* help,
                           size_t helpCount)
{
    g_frame = f;
    g_usage = usage;
    g_usageCount = usageCount;
    g_help = help;
    g_helpCount = helpCount;
}

void reservation_usage(int rc)
{
    print_fragments(g_usage, g_usageCount);
    if (rc != 2) g_frame->end(rc);
}

void reservation_usage1()
{
    reservation_usage(1);
    g_frame->end(1);
}

void reservation_help()
{
    reservation_usage(2);
    print_help_options();
    print_fragments(g_help, g_helpCount);
    g_frame->end(0);
}

void start_reservation_command(CmdFrame& f, int argc, char** argv)
{
    f.startRequest(argc, argv, 0, reservation_usage, reservation_help);
    f.toNull();
    f.toStdout();
    ApiProcess* process = nullptr;
    try {
        process = ApiProcess::create(1);
    } catch (KwError& e) {
        e.explain(1);
        f.end(1);
    }
    if (process == nullptr || process->startupStatus() < 0) {
        dprintfx(0x83, 0, 1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n", MyName);
        f.end(1);
    }
}

void print_reservation_timeout(const char* call, int rc, const char* check)
{
    dprintfx(0x83, 0, 45, 129,
             "%1$s: 2512-874 %2$s returns %3$s. Please use %4$s to check whether the request has been granted.\n",
             MyName, call, reservation_rc(rc), check);
}

void print_reservation_failure(const char* call, int rc)
{
    dprintfx(0x83, 0, 45, 105, "%1$s: 2512-867 Unable to complete the request. %2$s returns %3$s.\n", MyName, call,
             reservation_rc(rc));
}

void print_reservation_id_fault()
{
    dprintfx(0x83, 0, 47, 106,
             "%1$s: 2512-885 The ID of an existing reservation to which job steps are bound must be in the format "
             "[host.]rid[r[.oid]].\n",
             MyName);
}
