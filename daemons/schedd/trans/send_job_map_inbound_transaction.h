// SendJobMapInboundTransaction: SendJobMapCmd (108), a central manager's
// job map and credential map of one cluster for a job's first step:
//
//   string cluster name, string job id, int job map flag, the job map
//   (a counted byte buffer) when the flag is not 0, int credential map
//   flag, the credential map when that flag is not 0
//
// answered 1 when the buffers were given to the step's attribute of that
// cluster and the step stored, 0 when the job, the step's entry for the
// cluster or its attribute is missing. A field that cannot be read ends
// the transaction without an answer. Only a daemon sends it (the command
// table's class); the handler takes it only from this cluster's central
// manager or from the central manager of the cluster it names, when that
// cluster is configured; from anyone else it is refused (41/4) without an
// answer and changes nothing.
#ifndef VORAX_DAEMONS_SCHEDD_TRANS_SEND_JOB_MAP_INBOUND_TRANSACTION_H
#define VORAX_DAEMONS_SCHEDD_TRANS_SEND_JOB_MAP_INBOUND_TRANSACTION_H

#include "foundation/containers/kw_string.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/trans_action.h"

class KwMCluster;

// Whether m is the central manager machine of the configured cluster of
// that name (not this cluster).
int isCentralManagerOf(const string& clusterName, Machine* m);
// The configured cluster other than this one whose central manager runs
// on m, with a reference for the caller; null when there is none.
KwMCluster* remoteClusterOfCentralManager(Machine* m);

class SendJobMapInboundTransaction : public InboundTransAction {
public:
    SendJobMapInboundTransaction(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    ~SendJobMapInboundTransaction() override;
    void do_command() override;

    // Whether the sender is this cluster's central manager or the central
    // manager of the named cluster of the configuration.
    int senderMaySend() const;

    string clusterName;
    string jobId;
    // Owned until handed to the attribute.
    datum* jobMap = nullptr;
    datum* credMap = nullptr;
    // The answer written (-1: none).
    int answer = -1;

private:
    int store();
};

#endif
