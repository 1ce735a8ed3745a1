// Mail across clusters as the job queue daemon receives it.
//
// ForwardMailCmd (149) comes from a daemon of this cluster (this daemon's
// own mail, a starter's): the mail for a user of another cluster, passed
// on as RemoteMailCmd (139) to a job queue daemon of that cluster.
// RemoteMailCmd comes from a daemon of a configured remote cluster: the
// mail is sent here as a local mail. Both read the five strings of a mail
// request (target cluster, user, submit host, subject, message) and answer
// 1 whatever they received.
#ifndef VORAX_DAEMONS_SCHEDD_MULTICLUSTER_MAIL_INBOUND_TRANSACTIONS_H
#define VORAX_DAEMONS_SCHEDD_MULTICLUSTER_MAIL_INBOUND_TRANSACTIONS_H

#include "kwapi/trans/trans_action.h"

class ForwardMailInboundTransaction : public InboundTransAction {
public:
    ForwardMailInboundTransaction(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

class RemoteMailInboundTransaction : public InboundTransAction {
public:
    RemoteMailInboundTransaction(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

#endif
