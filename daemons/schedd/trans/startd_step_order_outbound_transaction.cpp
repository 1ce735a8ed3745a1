// The orders about one step to one machine's execution daemon.
#include "trans/startd_step_order_outbound_transaction.h"

#include <cerrno>

#include "foundation/log/kw_debug.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/trans_glue.h"
#include "records/machine/kw_machine.h"
#include "step/schedd_step.h"

// The tables are function-local statics, so the reference each order keeps in lines stays valid
// after this returns.
const StartdStepOrderOutboundTransaction::Lines& StartdStepOrderOutboundTransaction::linesOf(int code)
{
    static const Lines vacate = {
        "VACATE_FRGN_JOB: Step %s enqueued to Startd on %s.\n",
        "VACATE_FRGN_JOB: Step %s cannot send id to %s. errno = %d.\n",
        nullptr,
        nullptr,
    };
    static const Lines preempt = {
        "PREEMPT_JOB: Step %s enqueued to Startd on %s.\n",
        "PREEMPT_JOB: Step %s cannot send id to %s.  errno = %d.\n",
        "PREEMPT_JOB: Cannot send endofrecord to %s. errno = %d.\n",
        "PREEMPT_JOB: Step %s: the preempt order to %s is given up after the queue's tries.\n",
    };
    static const Lines resume = {
        "RESUME_JOB: Step %s enqueued to Startd on %s.\n",
        "RESUME_JOB: Step %s cannot send id to %s.  errno = %d.\n",
        "RESUME_JOB: Cannot send endofrecord to %s. errno = %d.\n",
        "RESUME_JOB: Step %s: the resume order to %s is given up after the queue's tries.\n",
    };
    // The verify order logs its own request line, with the dispatch time.
    static const Lines verify = {
        nullptr,
        "VERIFY_JOB: Cannot send step id %s to machine %s.\n",
        "VERIFY_JOB: Error sending endofrecord.\n",
        nullptr,
    };
    static const Lines remove = {
        "REMOVE_FRGN_JOB: Step %s enqueued to Startd on %s.\n",
        "REMOVE_FRGN_JOB: Step %s cannot send id to %s. errno = %d.\n",
        "REMOVE_FRGN_JOB: Cannot send endofrecord to %s. errno = %d.\n",
        nullptr,
    };
    if (code == CMD_VerifyJob) return verify;
    if (code == CMD_KillJob) return remove;
    // A code not tested here gets the vacate lines, so a new order without a branch of its own
    // would log as VACATE_FRGN_JOB.
    return code == CMD_PreemptJob ? preempt : code == CMD_JobResume ? resume : vacate;
}

StartdStepOrderOutboundTransaction::StartdStepOrderOutboundTransaction(int code, ScheddStep* ss, int i, KvDaemon* d,
                                                                       int requeue)
    : OutboundStepTransAction(code, KW_SOCK_STREAM, ss, requeue), machineIndex(i), daemon(d), lines(linesOf(code))
{
    sourceDaemon = KW_ROUTE_SCHEDD;
    targetDaemon = KW_ROUTE_STARTD;
}

// Gives an empty string rather than null when the step or its machine entry is missing, so the
// result can go straight to a %s.
const char* StartdStepOrderOutboundTransaction::machineName() const
{
    KwMachine* m = step ? step->machineList(machineIndex) : nullptr;
    return m ? m->name.chars() : "";
}

// The order on the wire is the step id, the subclass's own fields, then the end of the record. A
// failure returns 0 at once and the later parts are not sent; do_command puts the result in
// status.
int StartdStepOrderOutboundTransaction::sendStepId()
{
    const char* id = step->id().chars();
    if (lines.enqueued) dprintfx(D_SCHEDD, 0, lines.enqueued, id, machineName());
    KwStream& s = *stream;
    string stepId = step->id();
    if (!s.route(stepId)) {
        // The same three arguments are passed for every order; the verify text uses only the first
        // two, and a printf-style call ignores the surplus.
        dprintfx(D_ALWAYS, 0, lines.noId, id, machineName(), errno);
        return 0;
    }
    if (!sendAfterId(s)) return 0;
    if (!s.endofrecord(TRUE)) {
        // The vacate order has no text for this failure, so it returns 0 without a log line.
        if (lines.noEnd) dprintfx(D_ALWAYS, 0, lines.noEnd, machineName(), errno);
        return 0;
    }
    return 1;
}

// Only the preempt and resume tables have a givenUp text; for the others this does nothing.
void StartdStepOrderOutboundTransaction::cancel_requeue()
{
    if (lines.givenUp) dprintfx(D_ALWAYS, 0, lines.givenUp, step->id().chars(), machineName());
}
