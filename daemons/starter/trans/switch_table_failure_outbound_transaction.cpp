/*
 * Reports the switch windows of one adapter to the execution daemon and waits for an int in reply.
 * The constructor takes its own copy of the window ids, so the caller's vector may go away while
 * the transaction is queued. do_command then writes the record, turns the stream round and reads
 * the answer. A failure in either direction clears status and returns before succeeded is set.
 */
#include "trans/switch_table_failure_outbound_transaction.h"

#include <cerrno>
#include <string>

#include "foundation/log/kw_debug.h"
#include "foundation/wire/all_commands.h"
#include "starter/starter.h"

SwitchTableFailureOutboundTransaction::SwitchTableFailureOutboundTransaction(const string& adapter,
                                                                             const SimpleVector<int>& windows)
    : StarterOutboundTransaction(CMD_SwitchTableFailureCmd), adapterName(adapter), windowIds(0, 5)
{
    // Set after the base constructor has run, so it replaces the usual limit of 3.
    retryLimit = 10;
    for (int i = 0; i < windows.size(); i++)
        windowIds.insert(windows[i]);
}

void SwitchTableFailureOutboundTransaction::do_command()
{
    KwStream& s = *stream;
    const char* sid = Starter::step_id.chars();
    std::string ids;
    for (int i = 0; i < windowIds.size(); i++)
        ids += std::to_string(windowIds[i]) + " ";
    dprintfx(D_ALWAYS, 0, "%s Sending Switch Table error ( adapter %s, windows %s) to startd.\n", sid,
             adapterName.chars(), ids.c_str());
    // A status already cleared ends the chain before anything is written.
    if (!status || !s.route(adapterName) || !windowIds.route(s) || !s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, 0, "%s: SwitchTableFailure, Could not send switch table failure (adapter %s) to startd, "
                              "errno=%d.\n",
                 sid, adapterName.chars(), errno);
        status = 0;
        return;
    }
    s.decode();
    int ack = 0;
    if (!xdr_int(s.xdr(), &ack) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, 0,
                 "%s: SwitchTableFailure, Could not receive switch table failure (adapter %s) acknowledgement from "
                 "the Startd, errno=%d.\n",
                 sid, adapterName.chars(), errno);
        status = 0;
        return;
    }
    // Reached only when both directions worked.
    succeeded = 1;
}
