#include "fairshare/send_fair_share_data_inbound_transaction.h"

#include "cm/cm.h"
#include "fairshare/cm_fair_share.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "model/cm_machine.h"

SendFairShareDataInboundTransaction::~SendFairShareDataInboundTransaction()
{
    delete received;
}

cmFairShareHashtable* SendFairShareDataInboundTransaction::target()
{
    return cm::thecm ? cm::thecm->fairShareTable : nullptr;
}

void SendFairShareDataInboundTransaction::do_command()
{
    static const char* const fn = "virtual void SendFairShareDataInboundTransaction::do_command()";
    cmMachine* m = static_cast<cmMachine*>(machine);
    sender = m ? m->name : string(peerName());
    dprintfx(0, D_PERF_HI, "@@@ sendFairShareData machine %s\n", sender.chars());
    int on = FairShare::isOn;
    int ack = on ? FairShare::fair_share_interval.load() : 0;
    // Only a job queue daemon's machine may contribute usage.
    bool fromSchedd = m != nullptr && (m->schedd_runs_here > 0 || m->scheddUp());
    string tableName;
    int named = stream->route(tableName);
    if (!named)
        dprintfx(D_ALWAYS | D_CATALOG, 0, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
                 "table_name", 108001L, fn);
    else
        dprintfx(D_XDR, 0, "%s: Routed %s (%ld) in %s\n", dprintf_command(), "table_name", 108001L, fn);
    string local("CM::");
    local += tableName;
    received = new FairShareHashtable(local.chars());
    int read = named && received->routeFastPath(*stream, "SendFairShareDataInboundTransaction");
    if (!read) {
        dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: Failed to receive data in %s from %s.\n", fn, tableName.chars(),
                 sender.chars());
        ack = -1;
    }
    if (!fromSchedd) {
        dprintfx(D_ALWAYS, 0,
                 "FAIRSHARE_WARNING: %s: Data in %s from %s is rejected: %s is not a job queue daemon machine.\n", fn,
                 tableName.chars(), sender.chars(), sender.chars());
        ack = -1;
    }
    dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: %s: Send ack=%d to %s\n", fn, ack, sender.chars());
    stream->encode();
    if (stream->route(ack))
        stream->endofrecord(TRUE);
    if (!fromSchedd)
        return;
    if (on) {
        cmFairShareHashtable* t = target();
        if (t)
            t->receiveNewData(sender, received, "SendFairShareDataInboundTransaction");
    } else {
        dprintfx(D_ALWAYS, 0,
                 "FAIRSHARE_WARNING: %s: Data in %s from %s is rejected as Fair Share Scheduling is not on.\n", fn,
                 tableName.chars(), sender.chars());
    }
}
