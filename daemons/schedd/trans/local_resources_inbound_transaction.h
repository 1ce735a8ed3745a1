// LocalResourcesTx (109): a cluster's negotiator's machines for a
// scale-across step this daemon owns:
//
//   string step id, string cluster name, int the dispatch time that
//   cluster gave the step, the step (one routed object under the route
//   word 0x3200006d)
//
// answered with one int: -1 refused, 1 accepted and the step not started
// yet. A field that cannot be read ends the transaction without an
// answer. The machines are taken only from the central manager machine of
// the configured cluster the request names; from anyone else, or for a
// cluster not configured, the step travels into a scratch object and the
// answer is -1. A step not held here answers -1 and the cluster's
// negotiator hears RemoteJobRemoved (176); a step not Idle asks it for a
// reset (180); a step without that cluster, or whose cluster's machines
// are already in, answers -1 and keeps what it has.
#ifndef VORAX_DAEMONS_SCHEDD_TRANS_LOCAL_RESOURCES_INBOUND_TRANSACTION_H
#define VORAX_DAEMONS_SCHEDD_TRANS_LOCAL_RESOURCES_INBOUND_TRANSACTION_H

#include <vector>

#include "foundation/containers/kw_string.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/trans_action.h"

class KwMachine;
class KwMCluster;
class ScheddStep;

class LocalResourcesInboundTransaction : public InboundTransAction {
public:
    LocalResourcesInboundTransaction(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    ~LocalResourcesInboundTransaction() override;
    void do_command() override;

    // The route word the step is decoded under.
    enum : unsigned int { STEP_ROUTE = 0x3200006du };

    // The machines decoded with the step (each with a reference).
    std::vector<KwMachine*> machines;
    // The answer written (-100: none).
    int answer = -100;

    // The steps of KvDaemon::receiveLocalResources, which reads the
    // request, decides and answers.
    // -1 or 1 for a held step (its write lock held); names the refusal
    // (a repeated delivery with the dispatch time it came with). A step
    // with no entry or attribute for the cluster is told to that cluster
    // as removed, through the report that checks its contact and up marks.
    int decide(ScheddStep* ss, KwMCluster* configured, const string& clusterName, const char* cm, int dispatchTime);
    // The step routed into target (or a scratch step when null); 1 read.
    int decodeStep(KwStream& s, ScheddStep* target);
    // The received machines appended to the cluster's attribute.
    void record(ScheddStep* ss, const string& clusterName, int dispatchTime);
};

#endif
