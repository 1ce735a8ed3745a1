/*
 * Sends one fair-share table to the central manager and applies the answer only when the
 * transaction is destroyed. The constructor counts the transaction in, do_command writes the table
 * and leaves the answer in return_code, and the destructor acts on that field: it sets the
 * interval or switches fair share off, and clears the table's waiting mark. The static atomics are
 * shared by all transactions; through them retire and the last destructor settle which of the two
 * deletes the daemon's table.
 */
#include "trans/send_fair_share_data_outbound_transaction.h"

#include "foundation/log/kw_debug.h"
#include "foundation/objects/fairshare_hashtable.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/config/fair_share.h"

std::atomic<FairShareHashtable*> SendFairShareDataOutboundTransaction::daemonTable(nullptr);
std::atomic<int> SendFairShareDataOutboundTransaction::cur_total_transactions(0);
std::atomic<FairShareHashtable*> SendFairShareDataOutboundTransaction::retiredTable(nullptr);
std::atomic<int> SendFairShareDataOutboundTransaction::holding(0);

void SendFairShareDataOutboundTransaction::retire(FairShareHashtable* t)
{
    if (!t)
        return;
    // A failed exchange writes the current pointer into its first argument, so a copy is passed
    // and t stays intact for the store below. When daemonTable already points to another table, it
    // is left alone.
    FairShareHashtable* own = t;
    daemonTable.compare_exchange_strong(own, nullptr);
    retiredTable = t;
    // A transaction that goes after this store finds the table; one that
    // went before it leaves the count at 0 for this check.
    if (holding == 0)
        freeRetiredTable();
}

void SendFairShareDataOutboundTransaction::freeRetiredTable()
{
    // The exchange hands the pointer to one caller only: retire and a finishing destructor may
    // both get here, and the second reads null and returns.
    FairShareHashtable* t = retiredTable.exchange(nullptr);
    if (!t)
        return;
    dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: %s is freed: no transaction holds it.\n", t->getName().chars());
    delete t;
}

// return_code starts at -1, so a transaction destroyed without having run is logged as a failed
// send and changes no setting.
SendFairShareDataOutboundTransaction::SendFairShareDataOutboundTransaction(FairShareHashtable* t, bool owned)
    : OutboundTransAction(153, KW_SOCK_STREAM), table(t), ownsTable(owned), return_code(-1)
{
    sourceDaemon = KW_ROUTE_SCHEDD;
    targetDaemon = KW_ROUTE_NEGOTIATOR;
    ++holding;
    int n = ++cur_total_transactions;
    dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: SendFairShareDataOutboundTransaction::cur_total_transactions = %d\n", n);
}

SendFairShareDataOutboundTransaction::~SendFairShareDataOutboundTransaction()
{
    int n = --cur_total_transactions;
    dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: SendFairShareDataOutboundTransaction::cur_total_transactions = %d\n", n);
    const char* tname = table ? table->getName().chars() : "";
    // For example, an answer of 3600 is adopted as the interval, 0 turns fair share off here, and
    // -1, left by a failure, only writes the warning.
    if (return_code > 0) {
        dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: Data in %s has been sent successfully to the CM.\n", tname);
        FairShare::adoptInterval(return_code, nullptr);
    } else if (return_code == 0) {
        dprintfx(D_ALWAYS, 0,
                 "FAIRSHARE_WARNING: Data in %s hasn't been accepted by the CM because Fair Share Scheduling is turned "
                 "off in the CM. Turn off Fair Share Scheduling on this Schedd.\n",
                 tname);
        FairShare::isOn = 0;
    } else {
        dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: Failed to send data in %s to the CM.\n", tname);
    }
    // Only the daemon's own table waits to be sent: a per-completion copy
    // that reached the central manager leaves the mark as it is.
    FairShareHashtable* own = daemonTable;
    if (own && table == own && return_code > 0 && own->wait_to_be_sent) {
        dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: wait_to_be_sent is set to %s in %s\n", "false",
                 own->getName().chars());
        own->wait_to_be_sent = false;
    }
    // An owned table is deleted after its last use above. holding drops later still, since
    // reaching 0 allows a retired daemon table to be freed.
    if (ownsTable)
        delete table;
    // The last transaction of a daemon that has gone frees its table.
    if (--holding == 0)
        freeRetiredTable();
}

void SendFairShareDataOutboundTransaction::do_command()
{
    static const char* const fn = "virtual void SendFairShareDataOutboundTransaction::do_command()";
    // Set again on each run, so an answer from an earlier run cannot outlive a later failure.
    return_code = -1;
    if (!table) {
        dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: waitToBeSentFairShareHashtable==NULL. No data to send.\n", fn);
        status = 0;
        return;
    }
    KwStream& s = *stream;
    s.encode();
    string tname(table->getName());
    dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: %s: Sending FairShareData objects in %s to CM.\n", fn, tname.chars());
    status = s.route(tname);
    if (!status)
        dprintfx(D_ALWAYS | D_NOHEADER | D_CATALOG, 0, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
                 "table_name", 108001L, fn);
    else
        dprintfx(D_XDR, 0, "%s: Routed %s (%ld) in %s\n", dprintf_command(), "table_name", 108001L, fn);
    if (status) {
        // The records change under the table's lock: they are read under it.
        table->readLock(fn);
        status = table->routeFastPath(s, fn);
        table->unlock(fn);
    }
    if (!status) {
        dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: Failed to send FairShareData objects in %s to CM.\n", fn,
                 tname.chars());
        return;
    }
    dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: %s: Send endofrecord\n", fn);
    status = s.endofrecord(TRUE);
    if (!status) {
        dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: Failed to send endofrecord to CM.\n", fn);
        return;
    }
    dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: %s: receive acknowledgement from CM\n", fn);
    s.decode();
    // The answer goes to a local first: if 3600 is read but skiprecord fails, return_code stays -1
    // and the destructor reports a failed send.
    int code = -1;
    status = s.route(code);
    if (status)
        status = s.skiprecord();
    if (!status) {
        dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: Failed to receive acknowledgement from CM.\n", fn);
        return;
    }
    return_code = code;
    dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: %s: return_code from CM = %d\n", fn, code);
}
