/*
 * Sends one RESET or RESTORE order to a job queue daemon and waits for its acknowledgement. The
 * record holds the order, followed for RESTORE by the table's name and contents, and the daemon
 * answers with one integer. Only after a zero answer is a restored table merged into the
 * negotiator's own, as that daemon's contribution.
 */
#include "fairshare/fair_share_order_outbound_transaction.h"

#include "cm/cm.h"
#include "fairshare/cm_fair_share.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"

namespace {

const char* const kFn = "virtual void FairShareOrderOutboundTransaction::do_command()";

}  // namespace

// Takes ownership of restored, which is null for a RESET. ack stays -1 until a complete answer has
// been read.
FairShareOrderOutboundTransaction::FairShareOrderOutboundTransaction(int order, const string& schedd,
                                                                     FairShareHashtable* restored)
    : OutboundTransAction(155, KW_SOCK_STREAM), fair_share_order(order), scheddName(schedd), table(restored),
      ack(-1)
{
    sourceDaemon = KW_ROUTE_NEGOTIATOR;
    targetDaemon = KW_ROUTE_SCHEDD;
}

FairShareOrderOutboundTransaction::~FairShareOrderOutboundTransaction()
{
    delete table;
}

// Each step stores its result in status, where zero means failure, and the first failure ends the
// exchange.
void FairShareOrderOutboundTransaction::do_command()
{
    const char* orderName = FairShare::fair_share_orders[fair_share_order == RESTORE ? 1 : 0];
    dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: %s: Send Fair Share order %s to Schedd %s.\n", kFn, orderName,
             scheddName.chars());
    KwStream& s = *stream;
    s.encode();
    if (!(status = s.route(fair_share_order))) {
        dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: Failed to send fair_share_order %s to Schedd %s.\n", kFn,
                 orderName, scheddName.chars());
        return;
    }
    if (fair_share_order == RESTORE) {
        string name(table ? table->getName() : string(""));
        dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: %s: Sending %s to Schedd %s.\n", kFn, name.chars(), scheddName.chars());
        status = s.route(name);
        if (!status)
            dprintfx(D_ALWAYS | D_CATALOG, 0, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
                     "table_name", 108001L, kFn);
        else
            dprintfx(D_XDR, 0, "%s: Routed %s (%ld) in %s\n", dprintf_command(), "table_name", 108001L, kFn);
        // A RESTORE without a table counts as a failed send, so table is not null when the merge
        // at the end is reached.
        if (status) status = table ? table->routeFastPath(s, kFn) : 0;
        if (!status) {
            dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: Failed to send objects in %s to Schedd %s.\n", kFn,
                     name.chars(), scheddName.chars());
            return;
        }
    }
    if (!(status = s.endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: Error routing endofrecord to %s.\n", kFn, scheddName.chars());
        return;
    }
    s.decode();
    int a = -1;
    // The answer goes into a local first, so ack does not change if the rest of the record cannot
    // be skipped.
    status = s.route(a);
    if (status) status = s.skiprecord();
    if (!status) {
        dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: Error receiving ack from Schedd %s.\n", kFn, scheddName.chars());
        return;
    }
    ack = a;
    // A nonzero answer leaves the negotiator's table without the restored records, while status
    // still shows a completed exchange.
    if (ack != 0) return;
    dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: %s: %s order received by Schedd %s.\n", kFn, orderName,
             scheddName.chars());
    if (fair_share_order == RESTORE && cm::thecm && cm::thecm->fairShareTable)
        cm::thecm->fairShareTable->receiveNewData(scheddName, table, "FairShareOrderOutboundTransaction");
}
