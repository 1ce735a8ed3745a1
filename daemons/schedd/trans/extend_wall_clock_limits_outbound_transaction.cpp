/*
 * Writes one record to an execution daemon: the step id, the seconds added, the hard flag and the
 * soft flag, in that order, which the reader has to match. The values are fixed at construction,
 * so do_command only sends them. Its status starts at 0 and becomes 1 only after the record has
 * been closed, so any early return counts as a failure.
 */
#include "trans/extend_wall_clock_limits_outbound_transaction.h"

#include <cerrno>

#include "foundation/log/kw_debug.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/trans_glue.h"
#include "step/schedd_step.h"

ExtendWallClockLimitsOutboundTransaction::ExtendWallClockLimitsOutboundTransaction(ScheddStep* ss, long long s, int h,
                                                                                   int so, const string& machine)
    : OutboundStepTransAction(CMD_ModifyJob, KW_SOCK_STREAM, ss, 0), seconds(s), hard(h), soft(so), machineName(machine)
{
    // Both ends of the route are set at construction, so they are in place before do_command
    // writes anything.
    sourceDaemon = KW_ROUTE_SCHEDD;
    targetDaemon = KW_ROUTE_STARTD;
}

void ExtendWallClockLimitsOutboundTransaction::do_command()
{
    KwStream& s = *stream;
    // A local copy is routed, since the stream's route call takes an argument it can also read
    // into.
    string id = step->id();
    const char* to = machineName.chars();
    dprintfx(D_SCHEDD, 0, "EXTEND_WALLCLOCK_LIMIT: Step %s enqueued to Startd on %s.\n", id.chars(), to);
    status = 0;
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, 0, "EXTEND_WALLCLOCK_LIMIT: Step %s cannot send id to %s.  errno = %d.\n", id.chars(), to, errno);
        return;
    }
    dprintfx(D_SCHEDD, 0, "EXTEND_WALLCLOCK_LIMIT: inc_sec %lld enqueued to Startd on %s.\n", seconds, to);
    if (!s.route(seconds)) {
        dprintfx(D_ALWAYS, 0, "EXTEND_WALLCLOCK_LIMIT: Step %s cannot send inc_sec to %s.  errno = %d.\n", id.chars(), to,
                 errno);
        return;
    }
    dprintfx(D_SCHEDD, 0, "EXTEND_WALLCLOCK_LIMIT: inc_hard %d enqueued to Startd on %s.\n", hard, to);
    if (!s.route(hard)) {
        dprintfx(D_ALWAYS, 0, "EXTEND_WALLCLOCK_LIMIT: Step %s cannot send inc_hard to %s.  errno = %d.\n", id.chars(), to,
                 errno);
        return;
    }
    dprintfx(D_SCHEDD, 0, "EXTEND_WALLCLOCK_LIMIT: inc_soft %d enqueued to Startd on %s.\n", soft, to);
    if (!s.route(soft)) {
        dprintfx(D_ALWAYS, 0, "EXTEND_WALLCLOCK_LIMIT: Step %s cannot send inc_soft to %s.  errno = %d.\n", id.chars(), to,
                 errno);
        return;
    }
    // The values count as sent only once the record is closed, so a failure here leaves status at
    // 0 even though all four were accepted by the stream.
    if (!s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, 0, "EXTEND_WALLCLOCK_LIMIT: Cannot send endofrecord to %s. errno = %d.\n", to, errno);
        return;
    }
    // Success means that the record went out, not that the execution daemon acted on it, because
    // no reply is read.
    status = 1;
}
