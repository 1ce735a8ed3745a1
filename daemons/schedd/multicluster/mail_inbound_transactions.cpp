/*
 * Takes a mail request from the wire, acknowledges it, and then either queues it for a job queue
 * daemon of the target cluster or hands it to this daemon to send. Both handlers loop over
 * MailRequest::fields(), so the order of that array is the order on the wire. They differ on a
 * failed field: the forwarding handler still tries the remaining ones, the other stops reading.
 * The acknowledgement goes out before the mail is acted on, so it does not tell whether the mail
 * got any further.
 */
#include "multicluster/mail_inbound_transactions.h"

#include <array>

#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/config/cluster_lists.h"
#include "kwapi/net/remote_mail_outbound_transaction.h"
#include "records/machine/kw_machine.h"

namespace {

// The five strings of a mail request, in their order on the wire, each with
// the lines its two handlers log about it.
struct MailRequest {
    string cluster, user, submitHost, subject, message;
    struct Field {
        string* value;
        const char* receiveError;   // command 149, a failed receive
        const char* routeError;     // command 139, a failed receive
        const char* received;       // command 139, the value held
    };
    // The pointers lead into this object, so the array must not outlive the request it was taken
    // from. A field added here changes what both commands expect on the wire.
    std::array<Field, 5> fields()
    {
        return {{{&cluster, "%s: Error receiving cluster.\n",
                  "(MUSTER) RemoteMailInboundTransaction: Error routing cluster.\n",
                  "(MUSTER) RemoteMailInboundTransaction: Received cluster %s.\n"},
                 {&user, "%s: Error receiving user.\n", "(MUSTER) RemoteMailInboundTransaction: Error routing user.\n",
                  "(MUSTER) RemoteMailInboundTransaction: Received user %s.\n"},
                 {&submitHost, "%s: Error receiving submitHost.\n",
                  "(MUSTER) RemoteMailInboundTransaction: Error routing submitHost.\n",
                  "(MUSTER) RemoteMailInboundTransaction: Received submitHost %s.\n"},
                 {&subject, "%s: Error receiving subject.\n",
                  "(MUSTER) RemoteMailInboundTransaction: Error routing subject.\n",
                  "(MUSTER) RemoteMailInboundTransaction: Received subject %s.\n"},
                 {&message, "%s: Error receiving message.\n",
                  "(MUSTER) RemoteMailInboundTransaction: Error routing message.\n",
                  "(MUSTER) RemoteMailInboundTransaction: Received message %s.\n"}}};
    }
};

// Sends the int 1 in a record of its own; 1 sent.
int ack_one(KwStream& s)
{
    // The stream was decoding the request and has to be turned round first. If the int cannot be
    // encoded, the record is not ended and 0 is returned.
    s.encode();
    int one = 1;
    return xdr_int(s.xdr(), &one) && s.endofrecord(TRUE);
}

}  // namespace

void ForwardMailInboundTransaction::do_command()
{
    static const char* const fn = "virtual void ForwardMailInboundTransaction::do_command()";
    dprintfx(0, D_MUSTER_HI, "%s: Receiving ForwardMailCmd.\n", fn);
    KwStream& s = *stream;
    s.decode();
    MailRequest r;
    for (const MailRequest::Field& f : r.fields())
        if (!s.route(*f.value)) dprintfx(D_ALWAYS, 0, f.receiveError, fn);
    s.skiprecord();
    status = ack_one(s);
    if (!status) dprintfx(D_ALWAYS, 0, "%s: Error sending ack to remote inbound Schedd.\n", fn);
    SimpleVector<KwMachine*> list;
    // With no daemon found for the cluster the command ends here, after the acknowledgement.
    if (getRemoteScheddList(r.cluster, list, nullptr) != 0 || list.size() == 0) return;
    RemoteMailOutboundTransaction* t = new RemoteMailOutboundTransaction(CMD_RemoteMailCmd, KW_SOCK_STREAM, list, 0, 0,
                                                                         3, r.cluster, r.user, r.submitHost, r.subject, r.message);
    dprintfx(0, D_MUSTER_HI,
             "(MUSTER) RemoteMailOutboundTransaction: user = %s, submitHost = %s , message = %s and subject = %s\n",
             r.user.chars(), r.submitHost.chars(), r.message.chars(), r.subject.chars());
    t->queueOnCurrent();
}

void RemoteMailInboundTransaction::do_command()
{
    dprintfx(0, D_MUSTER_HI, "(MUSTER) RemoteMailInboundTransaction: Receiving RemoteMailCmd.\n");
    dprintfx(0, D_MUSTER_HI, "@@@ RemoteMailCmd\n");
    KwStream& s = *stream;
    s.decode();
    MailRequest r;
    int broken = 0;
    for (const MailRequest::Field& f : r.fields()) {
        // After a failed field the stream holds nothing more of the record.
        if (broken || !s.route(*f.value)) {
            // Logged for the first failure only: if user fails, submitHost, subject and message
            // are not read, yet each still gets its received line below with the value it holds.
            if (!broken) dprintfx(D_ALWAYS, 0, "%s", f.routeError);
            broken = 1;
        }
        dprintfx(0, D_MUSTER_HI, f.received, f.value->chars());
    }
    if (!broken) s.skiprecord();
    status = ack_one(s);
    if (!status)
        dprintfx(D_ALWAYS, 0, "(MUSTER) RemoteMailInboundTransaction: Error sending ack to remote inbound Schedd.\n");
    // The cluster was read to keep the wire order and is logged; the local mail has no use for it.
    KvDaemon::theKvDaemon->sendRemoteMail(r.user, r.submitHost, r.subject, r.message, nullptr);
}
