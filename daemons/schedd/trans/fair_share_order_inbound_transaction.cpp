/*
 * Carries out a fair-share order: 0 empties the daemon's table and 1 replaces its contents with a
 * table that follows on the stream. do_command reads the order and answers with the result of
 * apply, or with -1 when the order itself could not be read.
 */
#include "trans/fair_share_order_inbound_transaction.h"

#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/fairshare_hashtable.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/config/fair_share.h"

namespace {

const char* const kFn = "virtual void FairShareOrderInboundTransaction::do_command()";

const char* order_name(int order)
{
    // The range test guards the array index, since the order comes straight from the stream.
    return order == 0 || order == 1 ? FairShare::fair_share_orders[order] : "UNKNOWN";
}

}  // namespace

int FairShareOrderInboundTransaction::apply(FairShareHashtable* t)
{
    if (order == 0) {
        if (t) t->clear_db(kFn);
        return 0;
    }
    // Any other order changes nothing and is acknowledged with 0.
    if (order != 1) return 0;
    string name;
    int named = stream->route(name);
    if (named)
        dprintfx(D_XDR, 0, "%s: Routed %s (%ld) in %s\n", dprintf_command(), "table_name", 108001L, kFn);
    else
        dprintfx(D_ALWAYS | D_CATALOG, 0, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
                 "table_name", 108001L, kFn);
    dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: %s: Received restore_table name %s from the CM. rc = %d.\n", kFn,
             name.chars(), named ? 1 : 0);
    FairShareHashtable restore(name.chars());
    // The table is decoded into a local object first, so a broken transfer leaves the daemon's
    // table as it was. If the name could not be read, no table read is tried.
    int read = named && restore.routeFastPath(*stream, kFn);
    if (!read) {
        dprintfx(D_ALWAYS, 0,
                 "FAIRSHARE_WARNING: %s: The restore table %s could not be read; the fair-share table is kept.\n", kFn,
                 name.chars());
        return -1;
    }
    // Without a daemon table the received one is still read, then dropped, and the answer is 0.
    if (t) t->clear_db_and_add(&restore, kFn);
    return 0;
}

void FairShareOrderInboundTransaction::do_command()
{
    int ack = -1;
    stream->decode();
    if (!stream->route(order)) {
        dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: Cannot receive fair_share_order from the CM.\n", kFn);
    } else {
        dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: %s: Received order %s from the CM.\n", kFn, order_name(order));
        dprintfx(0, D_PERF_HI, "@@@ FairShareOrderCmd fairshare %s\n", order_name(order));
        KvDaemon* d = KvDaemon::theKvDaemon;
        ack = apply(d ? d->fairShareTable : nullptr);
    }
    // Whatever a failed read left in the record is skipped before the stream is turned round to
    // send the answer.
    stream->skiprecord();
    stream->encode();
    status = stream->route(ack);
    if (status) status = stream->endofrecord(TRUE);
    if (!status) dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: Error sending ack(%d) to central manager.\n", kFn, ack);
}
