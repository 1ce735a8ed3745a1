// kwbind: binds job steps to an existing reservation, or unbinds them from
// whatever reservation they are bound to or ask for. The central manager
// answers before it looks at any step; each step's outcome shows in its
// reservation.
#include <cstdlib>
#include <cstring>

#include "common/cmd_fragment.h"
#include "common/cmd_frame.h"
#include "common/cmd_lists.h"
#include "common/reservation_command.h"
#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_error.h"
#include "kwapi/client/kw_get_opt.h"
#include "kwapi/client/kw_query_api.h"
#include "kwapi/client/kw_reservation_api.h"

namespace {

const CmdFragment kUsage[] = {
    {1, 41, "Usage: %1$s"}, {1, 44, " {"}, {1, 48, " -?"}, {1, 47, " |"}, {1, 46, " -H"}, {1, 47, " |"},
    {1, 49, " -v"}, {1, 47, " |"}, {1, 42, " ["}, {1, 65, " -q"}, {1, 43, " ]"}, {1, 42, " ["},
    {1, 89, " -m"}, {0, 0, nullptr, " soft|firm"}, {1, 43, " ]"}, {1, 44, " {"}, {1, 92, " -r"}, {1, 47, " |"}, {1, 97, " -R"},
    {42, 1, " reservation_id"}, {1, 45, " }"}, {1, 104, " jobsteplist"}, {1, 45, " }"}, {0, 0, nullptr, "\n"},
};

const CmdFragment kHelp[] = {
    {1, 66, " -q  Specifies quiet mode: print no messages other than error messages.", "\n\n"},
    {1, 72, " -m  Specifies binding method: soft or firm.", "\n\n"},
    {1, 92, " -r", "\n\n"},
    {46, 3,
     "  Specifies unbind operation.\n\n     The list of job steps will be unbound from whichever reservation\n     they "
     "are currently bound to or whichever reservation they\n     request to bind to."},
    {1, 97, " -R", "\n\n"},
    {42, 1, " reservation_id"},
    {46, 7,
     "     Specifies a reservation ID to which the job steps will be bound.\n     Input for reservation ID takes the "
     "form [host.]rid[.r[.oid]] where:",
     "\n\n"},
    {42, 19, kReservationIdForm,
     "\n\n"},
    {1, 104, " jobsteplist", "\n\n"},
    {46, 5,
     "     A blank-delimited list of job steps to be bound to the\n     reservation or unbound from their respective "
     "reservations. The name\n     of each job step should be in the form [host.]jobid[.stepid] where:",
     "\n\n"},
    {42, 7,
     "     host   - The name of the schedd machine to which the job was\n              submitted. The default is the "
     "local machine.\n     jobid  - The job ID assigned to the job when it was submitted. The\n              jobid is "
     "required.\n     stepid - The step ID assigned to the job step when it was submitted.",
     "\n\n"},
    {46, 6, "              The default is that all steps of the job will be bound\n              or unbound.", "\n"},
    {0, 0, nullptr, "\n\n"},
};

}  // namespace

int main(int argc, char** argv)
{
    static CmdFrame f("kwbind");
    start_reservation_command(f, argc, argv, kUsage, kHelp);

    KwGetOpt opt(argc, argv, "qm:rR:");
    int quiet = 0, unbind = 0, haveId = 0, method = 0;
    char* id = nullptr;
    char* methodWord = nullptr;
    char** steps = nullptr;
    char c = 0;
    while (opt.next(&c) != -1) {
        switch (c) {
        case 'q': quiet = 1; break;
        case 'r': unbind = 1; break;
        case 'R':
            if (opt.value() == nullptr) {
                dprintfx(0x83, 0, 47, 102,
                         "%1$s: 2512-881 The ID of an existing reservation must be provided when binding job steps "
                         "to a reservation.\n",
                         MyName);
                reservation_usage1();
            }
            if (parseReservationIdType(opt.value()) == 4) {
                print_reservation_id_fault();
                reservation_usage1();
            }
            free(id);
            id = strdup(opt.value());
            haveId = 1;
            break;
        case 'm':
            if (opt.value() == nullptr) break;
            free(methodWord);
            methodWord = strdup(opt.value());
            if (strcasecmp(methodWord, "firm") == 0) method = 4;
            else if (strcasecmp(methodWord, "soft") == 0) method = 8;
            else {
                print_binding_method_fault();
                reservation_usage1();
            }
            break;
        case '@': {
            int n = 0, given = 0;
            free_list(steps);
            steps = reservation_names(opt, &n, &given);
            break;
        }
        default: reservation_usage1();
        }
    }
    if (unbind == haveId) reservation_usage1();
    if (steps == nullptr || steps[0] == nullptr) {
        dprintfx(0x83, 0, 47, 101,
                 "%1$s: 2512-880 A list of job steps must be specified when binding to or unbinding from a "
                 "reservation.\n",
                 MyName);
        reservation_usage1();
    }

    KW_bind_param record = {steps, unbind ? nullptr : id, unbind, method};
    KW_bind_param* p = &record;
    void* error = nullptr;
    // The connection layer's log lines are not the command's output.
    f.toNull();
    int rc = kw_bind(340, &error, &p);
    f.toStdout();
    if (rc == 0) {
        if (!quiet && unbind)
            dprintfx(0x83, 0, 46, 2,
                     "%1$s: Request to unbind job steps from their respective reservations has been sent to "
                     "Vorlane.\n",
                     MyName);
        else if (!quiet)
            dprintfx(0x83, 0, 46, 1, "%1$s: Request to bind job steps to reservation %2$s has been sent to Vorlane.\n",
                     MyName, id);
    } else if (print_reservation_call_fault(error, "kw_bind()", rc, "kwq")) {
        if (unbind)
            dprintfx(0x83, 0, 47, 104,
                     "%1$s: 2512-883 Unbind request failed. The job steps have not been unbound from their "
                     "respective reservations.\n",
                     MyName);
        else
            dprintfx(0x83, 0, 47, 103,
                     "%1$s: 2512-882 Bind request failed. The job steps are not bound to reservation %2$s.\n",
                     MyName, id);
    }
    delete static_cast<KwError*>(error);
    free_list(steps);
    free(id);
    free(methodWord);
    f.end(rc < 0 ? 1 : 0);
}
