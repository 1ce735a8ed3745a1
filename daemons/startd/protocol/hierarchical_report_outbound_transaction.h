// What the reports up the tree of execution daemons have in common (the
// statuses, 158, and the accounting, 160, of a step on several machines):
// one status per machine, each the transaction's own copy with its own
// usage record, the step id and the peer's answer. The machines are the
// registry's records; their encoding and decoding on these roads go under
// one lock (recordsLock), and this machine's record under its own lock
// too, since the daemon changes it meanwhile.
//
// Where a report goes: the job queue daemon of the step's job (kind 2) or
// the execution daemon of the node above (kind 4), on the daemon's queue
// to it. A report that reaches no one is handed on once to the job queue
// daemon by a fail transaction; that one is tried again a bounded number
// of times, never while the daemon shuts down.
#ifndef VORAX_DAEMONS_STARTD_PROTOCOL_HIERARCHICAL_REPORT_OUTBOUND_TRANSACTION_H
#define VORAX_DAEMONS_STARTD_PROTOCOL_HIERARCHICAL_REPORT_OUTBOUND_TRANSACTION_H

#include <mutex>

#include "foundation/concurrency/thread.h"
#include "foundation/containers/kw_string.h"
#include "foundation/objects/attributed_list.h"
#include "kwapi/trans/trans_action.h"
#include "records/job/status.h"
#include "records/machine/kw_machine.h"

class HierarchicalReportOutboundTransaction : public OutboundTransAction {
public:
    typedef AttributedList<KwMachine, Status> StatusList;
    enum Peer { TO_SCHEDD = 2, TO_STARTD = 4 };
    // Attempts of a fail transaction to the job queue daemon.
    enum { ATTEMPT_LIMIT = 8 };

    HierarchicalReportOutboundTransaction(int code, const string& stepId);
    ~HierarchicalReportOutboundTransaction() override;

    // The machine's entry (made at the end when absent) takes s over
    // (Status::update) and a copy of its usage record of its own.
    void append(KwMachine& m, Status& s);
    // The machines of the list, each followed by one blank.
    string machineNames();
    // 1 when a status of the list is a final one.
    int anyFinal();
    int acknowledgement() const { return ack; }

    // Queues t for host: its job queue daemon (TO_SCHEDD) or its execution
    // daemon (TO_STARTD), the kinds set on t. 1 queued; 0 when host has no
    // machine record (t is then released). The road may be replaced (a
    // test sees what is queued where).
    static int queueTo(OutboundTransAction* t, const string& host, int peer);
    static int (*road)(OutboundTransAction* t, const string& host, int peer);
    static int daemonRoad(OutboundTransAction* t, const string& host, int peer);

    // After the attempts-th failed send of a fail transaction: sent again
    // while attempts are left and the daemon runs.
    static _reinit_rc failRetry(int attempts, const char* what, const string& stepId);

    // Held around the encoding and decoding of these lists.
    static std::mutex& recordsLock();
    // Routes list on s (encoding: under this machine's lock, read).
    static int routeList(KwStream& s, StatusList* list);

    StatusList* statuses;   // one reference
    string stepId;
    int ack;
};

// A copy of s with a usage record of its own (null when s has none and no
// usage is given).
Status* hierarchical_status_copy(Status& s, DispatchUsage* usage = nullptr);

#endif
