/*
 * Sends one mail request over a stream and turns the daemon's integer reply into a delivered flag.
 * The transaction keeps its own copies of the five strings, and do_command passes them to the
 * shared exchange function, which writes one record and then reads one.
 */
#include "kwapi/mail/forward_mail_outbound_transaction.h"

#include <initializer_list>

#include "foundation/log/kw_debug.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"

int kw_send_mail_request(KwStream& s, const string& cluster, const string& user, const string& submitHost,
                         const string& subject, const string& message)
{
    s.encode();
    for (const string* f : {&cluster, &user, &submitHost, &subject, &message}) {
        // A copy is routed because the caller's strings are const.
        string v = *f;
        if (!s.route(v)) return 0;
    }
    if (!s.endofrecord(TRUE)) return 0;
    s.decode();
    int ack = 0;
    if (!xdr_int(s.xdr(), &ack) || !s.skiprecord()) return 0;
    // Any reply but 1 counts as not taken, just as a broken stream does.
    return ack == 1;
}

ForwardMailOutboundTransaction::ForwardMailOutboundTransaction(const string& c, const string& u, const string& h,
                                                               const string& s, const string& m)
    : OutboundTransAction(CMD_ForwardMailCmd, KW_SOCK_STREAM), cluster(c), user(u), submitHost(h), subject(s),
      message(m)
{
}

void ForwardMailOutboundTransaction::do_command()
{
    // Returning here leaves delivered at 0, which ClusterMailer::send reports as a failure.
    if (!status) return;
    status = kw_send_mail_request(*stream, cluster, user, submitHost, subject, message);
    if (status) delivered = 1;
    else
        dprintfx(D_ALWAYS, 0, "(MUSTER) ForwardMailOutboundTransaction: the mail \"%s\" for %s of cluster %s is not taken by %s.\n",
                 subject.chars(), user.chars(), cluster.chars(), peerName());
}
