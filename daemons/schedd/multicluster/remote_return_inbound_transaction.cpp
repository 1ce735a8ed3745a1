#include "multicluster/remote_return_inbound_transaction.h"

#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/element.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/config/cluster_lists.h"
#include "kwapi/net/remote_return_data_outbound_transaction.h"
#include "multicluster/remove_moved_job_outbound_transaction.h"
#include "records/command/return_data.h"
#include "records/machine/kw_machine.h"
#include "records/machine/machine.h"

namespace {

// The registry's machine record of host, or null (the registry keeps it).
KwMachine* machine_of(const string& host, const char* fn)
{
    Machine* m = Machine::get_machine(host.chars());
    KwMachine* km = dynamic_cast<KwMachine*>(m);
    if (m) m->rel_ref(fn);
    return km;
}

}  // namespace

void RemoteReturnInboundTransaction::do_command()
{
    static const char* const fn = "virtual void RemoteReturnInboundTransaction::do_command()";
    KwStream& s = *stream;
    dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: Received RemoteReturnCmd.\n", fn);
    s.decode();
    Element* e = nullptr;
    status = Element::route_decode(s, e);
    ReturnData* r = status ? dynamic_cast<ReturnData*>(e) : nullptr;
    if (r == nullptr) {
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: Cannot returnData object.\n", fn);
        if (e) e->deallocate();
        s.encode();
        int zero = 0;
        if (!(xdr_int(s.xdr(), &zero) && s.endofrecord(TRUE)))
            dprintfx(D_ALWAYS, 0, "(MUSTER) %s: Error sending ack = %d.\n", fn, zero);
        status = 0;
        return;
    }
    s.skiprecord();
    r->get_ref(fn);
    dprintfx(0, D_MUSTER_HI,
             "(MUSTER) ReturnData data members: rc = %d, desthostname = %s socketport = %d type = %d, cmd = %d flags "
             "= %d timestamp = %d\nmessages = %s\n",
             r->rc, r->desthostname.chars(), r->socketport, r->type, r->cmd, r->flags, r->timestamp,
             r->messages.size() > 0 ? r->messages[0].chars() : "");
    s.encode();
    int one = 1;
    if (!(xdr_int(s.xdr(), &one) && s.endofrecord(TRUE)))
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: Error sending ack %d.\n", fn, one);
    dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: Sending return data to host %s.\n", fn, r->desthostname.chars());
    // The answer goes only to a command of this cluster: another cluster's
    // daemon names the host and the port, and this daemon connects there.
    KwMachine* dest = nullptr;
    if (!isHostOfThisCluster(r->desthostname.chars()))
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: Host %s named by the answer from %s is not a machine of this cluster; the answer is dropped.\n",
                 fn, r->desthostname.chars(), peerName());
    else if (r->socketport <= 0 || r->socketport > 65535)
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: Port %d named by the answer from %s is not valid; the answer is dropped.\n", fn,
                 r->socketport, peerName());
    else if ((dest = machine_of(r->desthostname, fn)) == nullptr)
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: Could not obtain machine object for host %s.\n", fn, r->desthostname.chars());
    if (dest != nullptr) {
        SimpleVector<KwMachine*> list;
        list.insert(dest);
        RemoteReturnDataOutboundTransaction* t = new RemoteReturnDataOutboundTransaction(r, list, 1);
        t->queueOnCurrent();
    }
    if (r->cmd == CMD_MoveJob && r->flags == 1) {
        KwMachine* holder = nullptr;
        if (!isHostOfThisCluster(r->scheddHost.chars()))
            dprintfx(D_ALWAYS, 0, "(MUSTER) %s: Host %s named by the answer from %s is not a job queue daemon of this cluster; job %s is left as it is.\n",
                     fn, r->scheddHost.chars(), peerName(), r->jobId.chars());
        else if ((holder = machine_of(r->scheddHost, fn)) == nullptr)
            dprintfx(D_ALWAYS, 0, "(MUSTER) %s: Could not obtain machine object for host %s.\n", fn, r->scheddHost.chars());
        if (holder != nullptr)
            KvDaemon::theKvDaemon->queueInCluster(holder, new RemoveMovedJobOutboundTransaction(r->jobId, r->rc));
    }
    r->rel_ref(fn);
}
