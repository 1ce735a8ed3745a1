// The checkpoint transactions: orders (CkptOrder, 94) and progress reports
// (CkptUpdate, 93; RemoteCkptUpdate, 146 to another cluster's job queue
// daemon), each on a stream socket with one record.
//
// Exchange of an order: the routed CkptParms, then the record end; no
// answer. Exchange of a report: the routed CkptUpdateData, then the record
// end; a request (event 0) is answered with one XDR int (non-zero: the
// checkpoint may start), then the record end; other events get no answer.
//
// Each outbound transaction holds one reference on its record. An order
// that its queue gives up before the record went out calls the record's
// ckptOrderFailure once. Who may send what is the receiving daemon's
// command table's business: the records name steps and hosts but never
// prove who sent them.
#ifndef VORAX_KWAPI_TRANS_CKPT_TRANSACTIONS_H
#define VORAX_KWAPI_TRANS_CKPT_TRANSACTIONS_H

#include "foundation/containers/simple_vector.h"
#include "kwapi/trans/trans_action.h"

class CkptParms;
class CkptUpdateData;
class CmdParms;

// Fills data with the seal of the request's identifying fields (command
// code, origin, user name and, for a checkpoint order, step, type,
// requester host and reply port): a version word, then a 32-bit digest. The
// seal shows an order altered after it was sealed; it proves nothing about
// its sender. 0 on success, -1 without a request.
int enCryptData(CmdParms* parms, SimpleVector<int>& data);
// 1 when the request's seal is the one enCryptData gives it now.
int ckptSealMatches(CmdParms* parms);

// Handler base of command 94 (each daemon derives its own).
class CkptOrderInboundTransaction : public KwUserCommand {
public:
    CkptOrderInboundTransaction(KwStream& s, Machine* m) : KwUserCommand(s, m) {}
    // Reads the order into parms (a daemon's own subclass) and skips the
    // rest of the record. 0 when the order was read, -1 when it was not.
    int receiveData(CkptParms* parms);
    // Text of the user command for the log lines.
    string userCommandText;
};

// Reads one order into parms from a stream positioned after the route word
// and version, and skips the rest of its record. 0 when it was read, -1
// when not.
int kw_receive_ckpt_order(KwStream& s, CkptParms* parms);
// Reads one report into data from a stream positioned after the route word
// and version. 0 when it was read, -1 when not. The record end is left
// for the caller, who answers a request first.
int kw_receive_ckpt_update(KwStream& s, CkptUpdateData* data);
// Answers a request on the stream of a received report.
int kw_answer_ckpt_request(KwStream& s, int accepted);

// The three build values of a checkpoint transaction: the middle one caps
// the attempts of its queue (0 or less: the queue's own limit).
struct CkptTransValues {
    int first;
    int attempts;
    int last;
};

class CkptOrderOutboundTransaction : public OutboundTransAction {
public:
    // Holds one reference on parms; source and target are KW_RouteDaemon
    // kinds.
    CkptOrderOutboundTransaction(CkptParms* parms, CkptTransValues v, int source, int target);
    ~CkptOrderOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int attempts) override;
    void dequeued() override;

    CkptParms* parms;
    CkptTransValues values;
    int delivered;       // the record went out whole
    int failureCalled;
};

class CkptUpdateOutboundTransaction : public OutboundTransAction {
public:
    CkptUpdateOutboundTransaction(CkptUpdateData* data, CkptTransValues v, int source, int target,
                                  int code = CMD_CkptUpdate);
    ~CkptUpdateOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int attempts) override;

    CkptUpdateData* data;
    CkptTransValues values;
    int delivered;       // the record went out (a request: and was answered)
    int sent;            // the record went out

protected:
    // Sends the report and its end; 1 when both went out (sent is set).
    int sendReport();
};

// The report to a requester of another cluster, through the inbound job
// queue daemon of this cluster that forwarded the order; the record
// carries the remote parameters (the way back). That daemon answers the
// record with one XDR int (1: taken), then the record end.
class RemoteCkptUpdateOutboundTransaction : public CkptUpdateOutboundTransaction {
public:
    RemoteCkptUpdateOutboundTransaction(CkptUpdateData* data, CkptTransValues v, int source, int target)
        : CkptUpdateOutboundTransaction(data, v, source, target, CMD_RemoteCkptUpdate) {}
    void do_command() override;
};

#endif
