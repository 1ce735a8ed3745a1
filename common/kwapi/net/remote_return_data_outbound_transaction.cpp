/*
 * Carries one answer record to its receiver, waits for the acknowledgement and decides what
 * follows a failure. The constructor fixes the road through toCommand, queueOnCurrent picks the
 * matching queue, do_command does the exchange and leaves the outcome in status, and reInit counts
 * failures and may move to another daemon. The record is shared by reference count and stays held
 * for the life of the transaction.
 */
#include "kwapi/net/remote_return_data_outbound_transaction.h"

#include "foundation/log/kw_debug.h"
#include "foundation/objects/element.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/net/net_process.h"
#include "records/command/return_data.h"
#include "records/machine/kw_machine.h"

RemoteReturnOutboundTransaction::RemoteReturnOutboundTransaction(int code, const SimpleVector<KwMachine*>& machines)
    : OutboundTransAction(code, KW_SOCK_STREAM), word(0), machineList(machines), retryCount(0), retryLimit(3),
      machineIndex(0)
{
}

RemoteReturnOutboundTransaction::~RemoteReturnOutboundTransaction() {}

RemoteReturnDataOutboundTransaction::RemoteReturnDataOutboundTransaction(ReturnData* r,
                                                                         const SimpleVector<KwMachine*>& machines,
                                                                         int command)
    : RemoteReturnOutboundTransaction(CMD_RemoteReturnCmd, machines), record(r), toCommand(command)
{
    // This reference keeps the record alive while the transaction waits in a queue and is sent
    // again; the destructor gives it back.
    record->get_ref("RemoteReturnDataOutboundTransaction::RemoteReturnDataOutboundTransaction(ReturnData*)");
    // The two settings of every answer: from a job queue daemon, to the
    // command's listener (or to the daemon that hands it on).
    sourceDaemon = KW_ROUTE_SCHEDD;
    targetDaemon = toCommand ? KW_ROUTE_API_PROCESS : KW_ROUTE_SCHEDD;
}

RemoteReturnDataOutboundTransaction::~RemoteReturnDataOutboundTransaction()
{
    record->rel_ref("virtual RemoteReturnDataOutboundTransaction::~RemoteReturnDataOutboundTransaction()");
}

void RemoteReturnDataOutboundTransaction::do_command()
{
    if (!status) return;
    KwStream& s = *stream;
    // route is called with a reference to an Element pointer, so the record pointer is first
    // converted into a variable of that type.
    Element* e = record;
    status = s.route(static_cast<Element* const&>(e));
    // TRUE sends the record at once. Left in the buffer, it would keep the receiver waiting while
    // this side waits for the acknowledgement.
    if (status) status = s.endofrecord(TRUE);
    if (!status) {
        dprintfx(D_ALWAYS, 0, "(MUSTER) RemoteReturnDataOutboundTransaction: Cannot send the answer for %s port %d to %s.\n",
                 record->desthostname.chars(), record->socketport, peerName());
        return;
    }
    // The same stream now turns from writing to reading. ack starts at 0, so a failed read cannot
    // pass for an acknowledgement.
    s.decode();
    int ack = 0;
    status = xdr_int(s.xdr(), &ack);
    if (status) status = s.skiprecord();
    if (!status || ack != 1) {
        dprintfx(D_ALWAYS, 0, "(MUSTER) RemoteReturnDataOutboundTransaction: %s did not take the answer (ack %d).\n",
                 peerName(), ack);
        // A readable answer other than 1 leaves status at 1 up to here; it has to become 0 to
        // count as a failed attempt.
        status = 0;
    }
}

int RemoteReturnDataOutboundTransaction::queueOnCurrent()
{
    KwNetProcess* p = dynamic_cast<KwNetProcess*>(NetProcess::theNetProcess);
    KwMachine* m = machineIndex < machineList.size() ? machineList[machineIndex] : nullptr;
    if (m == nullptr || p == nullptr) {
        get_ref("int RemoteReturnDataOutboundTransaction::queueOnCurrent()");
        rel_ref("int RemoteReturnDataOutboundTransaction::queueOnCurrent()");
        return 0;
    }
    // A command is reached on the port it put in the record, a daemon through the cross-cluster
    // queue.
    if (toCommand) return m->queueTransaction("API", record->socketport, this, KW_SOCK_STREAM, 0);
    return p->queueRemoteCluster(m, this);
}

OutboundTransAction::_reinit_rc RemoteReturnDataOutboundTransaction::reInit(int)
{
    // With retryLimit 3, failures 1 to 3 resend; the fourth goes on below and is logged as 4
    // times.
    if (++retryCount <= retryLimit) return REINIT_RESEND;
    const char* name = machineIndex < machineList.size() ? machineList[machineIndex]->name.chars() : "";
    dprintfx(D_ALWAYS, 0, "(MUSTER) RemoteReturnDataOutboundTransaction: Tried to send the answer for %s port %d to %s %d times.\n",
             record->desthostname.chars(), record->socketport, name, retryCount);
    // An answer for a command stays with its first machine, since the port belongs to that one
    // host.
    if (!toCommand && machineIndex + 1 < machineList.size()) {
        machineIndex++;
        retryCount = 0;
        // The next daemon's queue takes its own reference.
        if (queueOnCurrent()) return REINIT_HANDED_ON;
    }
    dprintfx(D_ALWAYS, 0, "(MUSTER) RemoteReturnDataOutboundTransaction: The answer \"%s\" for %s port %d is dropped.\n",
             record->messages.size() > 0 ? record->messages[0].chars() : "", record->desthostname.chars(),
             record->socketport);
    return REINIT_GIVE_UP;
}
