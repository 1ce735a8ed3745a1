/*
 * Sends the job queue daemon a flag and, when there are any, a list of clusters, then waits for a
 * one-integer reply. The shared status carries the result from step to step, so the first failure
 * skips the rest of the exchange. After a failed send, the retry hook decides from the machine's
 * up mark alone.
 */
#include "trans/refetch_jobs_outbound_tx.h"

#include "foundation/log/kw_debug.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/machine_queue.h"
#include "model/cm_machine.h"

RefetchJobsOutboundTx::RefetchJobsOutboundTx() : OutboundTransAction(CMD_RefetchJobsTx, KW_SOCK_STREAM), clusters(0, 5)
{
    sourceDaemon = KW_ROUTE_NEGOTIATOR;
    targetDaemon = KW_ROUTE_SCHEDD;
}

void RefetchJobsOutboundTx::do_command()
{
    if (!status)
        return;
    // Tells the reader whether a list follows: with no clusters only 0 is sent, with three it is 1
    // and then the list.
    int flag = clusters.size() > 0 ? 1 : 0;
    status = stream->route(flag);
    if (status && flag)
        status = clusters.route(*stream);
    if (status)
        status = stream->endofrecord(TRUE) ? 1 : 0;
    if (!status)
        return;
    // The reply's value is not examined; a reply of 0 still leaves status set if the record was
    // read whole.
    int reply = 0;
    stream->decode();
    status = stream->route(reply) && stream->skiprecord();
}

OutboundTransAction::_reinit_rc RefetchJobsOutboundTx::reInit(int)
{
    static const char* const fn = "virtual OutboundTransAction::_reinit_rc RefetchJobsOutboundTx::reInit(int)";
    // Without a queue, or with a machine that is no cmMachine, m stays null and the order is given
    // up.
    const char* host = queue ? queue->hostName() : "";
    cmMachine* m = queue ? dynamic_cast<cmMachine*>(queue->machine()) : nullptr;
    dprintfx(D_ALWAYS, 0, "%s: Failed to send tranaaction to schedd on %s.\n", fn, host);
    // Only the mark is read: the send-all state and the steps' verification
    // marks stay as they are.
    int up = 0;
    if (m != nullptr) {
        dprintfx(D_LOCKING, 0, "%s: Requesting shared lock for machine %s.\n", fn, m->name.chars());
        m->cmLock.pr();
        dprintfx(D_LOCKING, 0, "%s: Acquired shared lock for machine %s.\n", fn, m->name.chars());
        up = m->scheddUp();
        if (!up)
            dprintfx(D_ALWAYS, 0, "%s: Schedd on %s is down. transaction will not be retried.\n", fn, host);
        m->cmLock.v();
        dprintfx(D_LOCKING, 0, "%s: Released lock for machine %s.\n", fn, m->name.chars());
    }
    return up ? REINIT_RESEND : REINIT_GIVE_UP;
}
