// The scale-across messages between negotiators travel in one transaction,
// command 172 (MetaCmd): the sender writes the list, the receiver answers
// with one int (0 accepted, -1 refused). MetaTransaction holds the list
// (it counts references and owns nothing).
//
// Sending: queued on the target cluster's central manager queue
// (KwMCluster::queueCM, or queueMainCM). A refusal is a failed send like
// a broken connection: the queue tries again, at most three times more,
// then the target cluster's central manager is marked down.
#ifndef VORAX_DAEMONS_NEGOTIATOR_SCALEACROSS_META_TRANSACTION_H
#define VORAX_DAEMONS_NEGOTIATOR_SCALEACROSS_META_TRANSACTION_H

#include "foundation/concurrency/semaphore.h"
#include "foundation/objects/context_list.h"
#include "kwapi/trans/trans_action.h"
#include "scaleacross/meta_data.h"

class MetaTransaction {
public:
    // Appends the message; the list takes its own reference.
    void add(MetaData* m);

    ContextList<MetaData> _list;
};

class MetaOutboundTransaction : public OutboundTransAction, public MetaTransaction {
public:
    MetaOutboundTransaction();
    // The list, the acknowledgement; for a peer of version 180 or lower
    // one more record after it.
    void do_command() override;
    // Resend while at most three attempts have failed; then the cluster of
    // the queue's machine is marked down.
    _reinit_rc reInit(int attempts) override;
    // Queues the transaction to the main cluster's central manager
    // (KwMCluster::getMainCluster); released when there is none.
    void queueMainCM();

    Semaphore _transaction_lock;
    int _retry_count;
    int _max_retries;
    // Set by the step-arrived notice. A refusal fails every send of this
    // transaction alike, so it decides nothing any more.
    int _check_acceptance;
    // The receiver's answer of the last exchange.
    int _acknowledgement;
};

// The receiver: reads the list, answers 0 when this cluster takes part in
// scale-across scheduling and the sender is the central manager machine of
// a configured member cluster (else -1, and nothing is filed), marks that
// cluster up, then files each message. A local cluster takes orders only
// from the main cluster; the main cluster takes a step's responses only
// from a cluster in the step's distribution table, synchronize answers
// only from one in its synchronisation table. Anything else is logged and
// skipped; the rest of the list is still filed.
class MetaInboundTransaction : public InboundTransAction, public MetaTransaction {
public:
    MetaInboundTransaction(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
    // Files one message received from cluster from; false when it was
    // refused or ignored (logged).
    static bool file(MetaData* m, KwMCluster* from);
};

class ScaleAcrossClusterStates;

namespace ScaleAcross {

// Arms the table's timer for this cluster's scale-across time-out on the
// table's event (one firing).
void startTimer(ScaleAcrossClusterStates& t);
// The time-out of secs seconds in milliseconds, held to what a timer takes.
int timeoutMillis(int secs);

}  // namespace ScaleAcross

#endif
