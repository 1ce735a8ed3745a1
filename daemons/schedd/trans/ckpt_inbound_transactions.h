// The job queue daemon's checkpoint work: the orders of the checkpoint
// command and of the execution daemons (CkptOrder, 94), passed on to the
// execution daemon of the step's first machine from a thread of their own,
// and the progress reports of the execution side (CkptUpdate, 93), which
// update the step, go on to the central manager and answer the requester
// that waits; a requester of another cluster through this cluster's
// inbound job queue daemon (RemoteCkptUpdate, 146).
#ifndef VORAX_DAEMONS_SCHEDD_TRANS_CKPT_INBOUND_TRANSACTIONS_H
#define VORAX_DAEMONS_SCHEDD_TRANS_CKPT_INBOUND_TRANSACTIONS_H

#include "kwapi/trans/ckpt_transactions.h"
#include "records/command/cmd_parms.h"
#include "records/job/status.h"

class ScheddStep;
class KvStep;
class KwMachine;

class ScheddCkptParms : public CkptParms {
public:
    ScheddCkptParms() { waitFlag = 1; }
    // Not delivered to the execution daemon: a waiting requester hears
    // of it and the step stops checkpointing; a flush of the execution
    // daemon vacates the step instead.
    void ckptOrderFailure() override;
    // The start-failure report (event 4) with text to the requester that
    // waits; nothing when nobody does.
    void sendStartError(const string& text);
    // Body of the thread that passes one accepted order on; owns the
    // order's reference and ends the daemon's background count taken for
    // it.
    static void runCkptOrder(void* order);
    // Queues the order to the execution daemon of the step's first machine
    // (the step's write lock held).
    void startCkpt(ScheddStep* ss);
    // Makes this the abort (6) of the step's checkpoint in progress and
    // queues it to the execution daemon of the step's first machine;
    // nothing is queued when the step has no machine (the step's write
    // lock held). An abort that cannot be delivered leaves the step alone.
    void abortCkpt(KvStep* st);

    string targetMachine;

private:
    // Seals the order and queues it to the execution daemon of the step's
    // first machine, which it answers (null: the step has no machine and
    // nothing was queued).
    KwMachine* queueToFirstMachine(KvStep* st);
};

class ScheddCkptUpdateData : public CkptUpdateData {
public:
    // Finds and locks the step, then hands the report to its handler.
    void runProcessData();
    int processCkptStart(Step* s) override;
    int processCkptEnd(Step* s) override;
    int processCkptStartFail(Step* s) override;

    ScheddStep* stepRecord = nullptr;

private:
    // Queues this report to the requester waiting on the step's reply
    // port: of another cluster (the step keeps its way back, which is then
    // given up) as RemoteCkptUpdate with remoteTraceLine, else to its host.
    void answerRequester(KvStep* st, const char* remoteTraceLine);
    // This report to the central manager.
    void toNegotiator();
    // The vacate or removal an interactive checkpoint-product job waited
    // for.
    void waitingWork(KvStep* st);
    // Whether this end is the one the step has recorded last (the same
    // start, length and outcome, no checkpoint running since).
    bool isRepeatedEnd(const KvStep* st) const;
};

// Whether the machine a transaction came from is one of the step's.
int ckptSenderRunsStep(Machine* sender, KvStep* st);

class ScheddCkptOrderInboundTransaction : public CkptOrderInboundTransaction {
public:
    ScheddCkptOrderInboundTransaction(KwStream& s, Machine* m) : CkptOrderInboundTransaction(s, m) {}
    void do_command() override;

private:
    // The one integer a relayed order of another cluster is answered with.
    void acknowledgeRelay(const string& stepId);
};

class ScheddCkptUpdateInboundTransaction : public CkptUpdateInboundTransaction {
public:
    ScheddCkptUpdateInboundTransaction(KwStream& s, Machine* m) : CkptUpdateInboundTransaction(s, m) {}
    void do_command() override;
};

// RemoteCkptUpdate (146) at the inbound job queue daemon that forwarded a
// checkpoint order of another cluster: a report of the job queue daemon
// holding the step (this cluster's job queue daemons only), taken with
// the int 1, and relayed as a CkptReturnData (the report as its record)
// through the outbound daemon of the requester's cluster to the requester.
class ScheddRemoteCkptUpdateInboundTransaction : public CkptUpdateInboundTransaction {
public:
    ScheddRemoteCkptUpdateInboundTransaction(KwStream& s, Machine* m) : CkptUpdateInboundTransaction(s, m) {}
    void do_command() override;
    // Relays the report (with its way back) to the requester; 0.
    int sendCkptUpdateData(ScheddCkptUpdateData* d);
};

#endif
