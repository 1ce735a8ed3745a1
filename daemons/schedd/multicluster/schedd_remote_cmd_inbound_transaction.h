// ScheddRemoteCmd (142): a command of another cluster at one of this
// cluster's inbound job queue daemons, from a daemon of that cluster (the
// connection's authenticated cluster is the command's origin, whatever
// the record names). The record is acknowledged (0 accepted, 2 this
// daemon is not inbound for the origin cluster or the record names
// another origin, -1 not decoded), its user (and the users it selects)
// mapped to users of this cluster, and the request handed to the daemon of
// this cluster that carries it out: the central manager, a job queue
// daemon, or a local kwq -s. The answer reaches the command later, from
// the relay or from here, through the origin job queue daemon.
#ifndef VORAX_DAEMONS_SCHEDD_MULTICLUSTER_SCHEDD_REMOTE_CMD_INBOUND_TRANSACTION_H
#define VORAX_DAEMONS_SCHEDD_MULTICLUSTER_SCHEDD_REMOTE_CMD_INBOUND_TRANSACTION_H

#include "foundation/containers/kw_string.h"
#include "foundation/containers/simple_vector.h"
#include "kwapi/trans/trans_action.h"

class CmdParms;
class QueryParms;
class KwMachine;

class ScheddRemoteCmdInboundTransaction : public InboundTransAction {
public:
    ScheddRemoteCmdInboundTransaction(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;

    // The record's user as a user of this cluster (CLUSTER_USER_MAPPER;
    // without a mapper the name it carries). 0 mapped; -1 refused (a name
    // that is no user here, is root or has uid 0, or the mapper failed):
    // the command has been answered.
    int RemoteCmdUserMapper(CmdParms* p);
    // Every name of the record's user list mapped (cancel, hold and query
    // records). 0 mapped or nothing to map; -1 failed, the list unchanged
    // and the command answered.
    int RemoteCmdUserListMapper(CmdParms* p);

    // Hands the accepted, mapped request to its relay (or answers it): by
    // the record's kind, and for a query by its origCmd. 1 when a relay
    // took the record.
    int dispatch(CmdParms* p);

    // The user list of a cancel, hold or query record, else null.
    static SimpleVector<string>* userListOf(CmdParms* p);
    // The host list of the same records, else null.
    static SimpleVector<string>* hostListOf(CmdParms* p);

private:
    void sendAck(int ack);
    void answer(CmdParms* p, int rc, const string& text);
    void whyNotRunning(QueryParms* q, const string& route);
    void mclusterHostUnknown(QueryParms* q, const string& route);
    KwMachine* machineOf(const string& host);
};

#endif
