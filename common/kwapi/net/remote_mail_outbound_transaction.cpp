/*
 * Sends one mail request over a stream and, after a failure, chooses between a resend, the next
 * machine and giving up. do_command leaves its result in status, reInit keeps the books in
 * retryCount and machineIndex, and queueOnCurrent queues the transaction for the machine that
 * machineIndex names. Giving up is logged and reported through the net process, if there is one of
 * the right kind.
 */
#include "kwapi/net/remote_mail_outbound_transaction.h"

#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/mail/forward_mail_outbound_transaction.h"
#include "kwapi/net/net_process.h"
#include "records/machine/kw_machine.h"

RemoteMailOutboundTransaction::RemoteMailOutboundTransaction(int code, SocketType type,
                                                             const SimpleVector<KwMachine*>& machines, int count,
                                                             int index, int limit, const string& c, const string& u,
                                                             const string& h, const string& s, const string& m)
    : OutboundTransAction(code, type), machineList(machines), retryCount(count), machineIndex(index),
      retryLimit(limit), cluster(c), user(u), submitHost(h), subject(s), message(m)
{
}

void RemoteMailOutboundTransaction::do_command()
{
    if (!status) return;
    status = kw_send_mail_request(*stream, cluster, user, submitHost, subject, message);
    if (!status)
        dprintfx(D_ALWAYS, 0, "(MUSTER) RemoteMailOutboundTransaction: the mail \"%s\" for %s is not taken by %s.\n",
                 subject.chars(), user.chars(), peerName());
}

int RemoteMailOutboundTransaction::queueOnCurrent()
{
    KwNetProcess* p = dynamic_cast<KwNetProcess*>(NetProcess::theNetProcess);
    KwMachine* m = machineIndex < machineList.size() ? machineList[machineIndex] : nullptr;
    if (p == nullptr || m == nullptr) {
        // The pair leaves a count that somebody holds as it was. reInit still reads the members
        // after a 0, so it must run while a reference is held.
        get_ref("int RemoteMailOutboundTransaction::queueOnCurrent()");
        rel_ref("int RemoteMailOutboundTransaction::queueOnCurrent()");
        return 0;
    }
    return p->queueRemoteCluster(m, this);
}

OutboundTransAction::_reinit_rc RemoteMailOutboundTransaction::reInit(int)
{
    // The count is raised before the test: from 0 with retryLimit 2, failures 1 and 2 resend and
    // failure 3 moves on.
    if (++retryCount <= retryLimit) return REINIT_RESEND;
    if (machineIndex + 1 < machineList.size()) {
        // Both fields must be set before queueOnCurrent, which picks the machine by machineIndex.
        machineIndex++;
        retryCount = 0;
        if (queueOnCurrent()) return REINIT_HANDED_ON;
    }
    dprintfx(D_ALWAYS, 0, "(MUSTER) RemoteMailOutboundTransaction: no job queue daemon of cluster %s took the mail \"%s\" for %s.\n",
             cluster.chars(), subject.chars(), user.chars());
    if (KwNetProcess* p = dynamic_cast<KwNetProcess*>(NetProcess::theNetProcess)) {
        string text;
        dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_CATALOG, 56, 75,
                     "The mail \"%1$s\" for %2$s could not be delivered to cluster %3$s.", subject.chars(),
                     user.chars(), cluster.chars());
        // The call gets copies, so the members keep their values whatever it does with its
        // arguments.
        string c = cluster, u = user, h = submitHost, m = message;
        p->sendLocalMailAdmin(c, u, h, text, m);
    }
    return REINIT_GIVE_UP;
}
