// ForwardMailOutboundTransaction (ForwardMailCmd, 149): a mail for a user
// of another cluster, handed to a job queue daemon of this cluster that
// forwards it there (as RemoteMailCmd, 139).
//
// Exchange: five XDR strings (the target cluster, the user, the submit
// host, the subject, the message), end of record; the daemon answers one
// int (1) in a record of its own.
#ifndef VORAX_KWAPI_MAIL_FORWARD_MAIL_OUTBOUND_TRANSACTION_H
#define VORAX_KWAPI_MAIL_FORWARD_MAIL_OUTBOUND_TRANSACTION_H

#include "kwapi/trans/trans_action.h"

class ForwardMailOutboundTransaction : public OutboundTransAction {
public:
    ForwardMailOutboundTransaction(const string& cluster, const string& user, const string& submitHost,
                                   const string& subject, const string& message);
    void do_command() override;
    // Three attempts in all.
    _reinit_rc reInit(int attempts) override { return attempts < 3 ? REINIT_RESEND : REINIT_GIVE_UP; }

    string cluster, user, submitHost, subject, message;
    int delivered = 0;   // the daemon acknowledged the mail
};

// Sends the five strings of a mail request on s and reads the int that
// answers them (the exchange of 149 and 139): 1 when the peer answered 1.
int kw_send_mail_request(KwStream& s, const string& cluster, const string& user, const string& submitHost,
                         const string& subject, const string& message);

#endif
