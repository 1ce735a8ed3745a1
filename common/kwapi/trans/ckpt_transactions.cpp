// The checkpoint transactions.
#include "kwapi/trans/ckpt_transactions.h"

#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "records/command/cmd_parms.h"
#include "records/job/status.h"

namespace {

// First word of each seal. ckptSealMatches refuses a seal with another value here, so a change to
// the fields in seal_of or to their order calls for a new number.
const int kSealVersion = 1;

// 32-bit FNV-1a: xor in a byte, then multiply, with unsigned overflow wrapping. h carries over
// from call to call, so the order of the calls is part of the result.
void digest(unsigned int& h, const void* p, size_t n)
{
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; i++) {
        h ^= b[i];
        h *= 16777619u;
    }
}

void digest_int(unsigned int& h, int v) { digest(h, &v, sizeof(v)); }

// The length goes in first to keep neighbouring texts apart: "ab" then "c" feeds 2 a b 1 c, while
// "a" then "bc" feeds 1 a 2 b c.
void digest_text(unsigned int& h, const string& s)
{
    digest_int(h, s.length());
    digest(h, s.chars(), static_cast<size_t>(s.length()));
}

unsigned int seal_of(CmdParms* p)
{
    unsigned int h = 2166136261u;
    digest_int(h, p->transactionCode);
    digest_int(h, p->commandType);
    digest_text(h, p->userName);
    // Any other kind of command is sealed by the three common fields alone.
    if (CkptParms* c = dynamic_cast<CkptParms*>(p)) {
        digest_text(h, c->stepId);
        digest_int(h, c->orderType);
        digest_text(h, c->requesterHost);
        digest_int(h, c->replyPort);
    }
    return h;
}

// Sends the record and its end on the transaction's stream; 1 when both
// went out. The stream's status before it counts.
int send_record(OutboundTransAction& t, Element* record)
{
    // A missing record counts as a failed send, so callers must test their record before they use
    // it in a message.
    if (!record) return t.status = 0;
    // A status already 0 on entry skips both the route and the record end.
    if (t.status) t.status = t.stream->route(static_cast<Element* const&>(record));
    t.status = t.status && t.stream->endofrecord(TRUE);
    return t.status;
}

// The cap of the three build values on a queue's attempts.
OutboundTransAction::_reinit_rc attempts_left(const CkptTransValues& v, int attempts)
{
    // With a cap of 3, attempts 0 to 2 resend and 3 gives up. A cap of 0 or less never gives up
    // here.
    if (v.attempts > 0 && attempts >= v.attempts) return OutboundTransAction::REINIT_GIVE_UP;
    return OutboundTransAction::REINIT_RESEND;
}

}  // namespace

int enCryptData(CmdParms* parms, SimpleVector<int>& data)
{
    if (!parms) return -1;
    // Old contents must go, because ckptSealMatches accepts exactly two words.
    data.clear();
    data.insert(kSealVersion);
    data.insert(static_cast<int>(seal_of(parms)));
    return 0;
}

int ckptSealMatches(CmdParms* parms)
{
    // The size is tested before the first word is read, so an empty or short seal yields 0.
    if (!parms || parms->encryptedData.size() != 2 || parms->encryptedData[0] != kSealVersion) return 0;
    return static_cast<unsigned int>(parms->encryptedData[1]) == seal_of(parms) ? 1 : 0;
}

// ------------------------------------------------------------------ inbound

int kw_receive_ckpt_order(KwStream& s, CkptParms* parms)
{
    if (!parms) return -1;
    Element* e = parms;
    if (!s.route(static_cast<Element* const&>(e))) return -1;
    // The order counts as read once the route succeeded; the outcome of the skip does not change
    // the result.
    s.skiprecord();
    return 0;
}

int CkptOrderInboundTransaction::receiveData(CkptParms* parms)
{
    if (!stream || kw_receive_ckpt_order(*stream, parms) != 0) {
        dprintfx(D_ALWAYS, 0, "CkptOrder: the order from %s could not be read\n", peerName());
        return -1;
    }
    // parms cannot be null here, since kw_receive_ckpt_order answers -1 for null.
    userCommandText.sprintf("%s %s", parms->typeName(), parms->stepId.chars());
    return 0;
}

int kw_receive_ckpt_update(KwStream& s, CkptUpdateData* data)
{
    if (!data) return -1;
    Element* e = data;
    return s.route(static_cast<Element* const&>(e)) ? 0 : -1;
}

int kw_answer_ckpt_request(KwStream& s, int accepted)
{
    // Finishes the record kw_receive_ckpt_update left open; this has to come before the stream
    // turns to encoding.
    s.skiprecord();
    s.encode();
    int a = accepted;
    return s.route(a) && s.endofrecord(TRUE) ? 1 : 0;
}

// ------------------------------------------------------------------ orders

CkptOrderOutboundTransaction::CkptOrderOutboundTransaction(CkptParms* p, CkptTransValues v, int source, int target)
    : OutboundTransAction(CMD_CkptOrder, KW_SOCK_STREAM), parms(p), values(v), delivered(0), failureCalled(0)
{
    sourceDaemon = source;
    targetDaemon = target;
    if (parms) parms->get_ref("CkptOrderOutboundTransaction");
}

CkptOrderOutboundTransaction::~CkptOrderOutboundTransaction()
{
    if (parms) parms->rel_ref("CkptOrderOutboundTransaction");
}

void CkptOrderOutboundTransaction::do_command()
{
    if (!send_record(*this, parms)) {
        if (!parms) return;
        dprintfx(D_ALWAYS, 0, "%s: Cannot send checkpoint order (%s) for step %s to %s\n", dprintf_command(),
                 parms->typeName(), parms->stepId.chars(), peerName());
        return;
    }
    delivered = 1;
}

OutboundTransAction::_reinit_rc CkptOrderOutboundTransaction::reInit(int attempts)
{
    // An order that went out whole is never sent twice.
    if (delivered) return REINIT_GIVE_UP;
    return attempts_left(values, attempts);
}

// Tells the record of the failure only when the order never went out whole. The base class's own
// work comes first.
void CkptOrderOutboundTransaction::dequeued()
{
    OutboundTransAction::dequeued();
    if (delivered || failureCalled || !parms) return;
    // Set before the callback, so a further call of dequeued, even from within ckptOrderFailure,
    // stops at the test above.
    failureCalled = 1;
    dprintfx(D_ALWAYS, 0, "%s: Checkpoint order (%s) for step %s was not delivered to %s\n", dprintf_command(),
             parms->typeName(), parms->stepId.chars(), peerName());
    parms->ckptOrderFailure();
}

// ------------------------------------------------------------------ reports

CkptUpdateOutboundTransaction::CkptUpdateOutboundTransaction(CkptUpdateData* d, CkptTransValues v, int source,
                                                             int target, int code)
    : OutboundTransAction(code, KW_SOCK_STREAM), data(d), values(v), delivered(0), sent(0)
{
    sourceDaemon = source;
    targetDaemon = target;
    if (data) data->get_ref("CkptUpdateOutboundTransaction");
}

CkptUpdateOutboundTransaction::~CkptUpdateOutboundTransaction()
{
    if (data) data->rel_ref("CkptUpdateOutboundTransaction");
}

int CkptUpdateOutboundTransaction::sendReport()
{
    if (!send_record(*this, data)) {
        if (data)
            dprintfx(D_ALWAYS, 0, "%s: Cannot send checkpoint update (%s) for step %s to %s\n", dprintf_command(),
                     CkptUpdateData::eventName(data->event), data->stepId.chars(), peerName());
        return 0;
    }
    // Set before any answer is awaited, so a lost answer still makes reInit give up.
    sent = 1;
    return 1;
}

void CkptUpdateOutboundTransaction::do_command()
{
    if (!sendReport()) return;
    // data is not null here: sendReport returns 0 without a record.
    if (data->event != CkptUpdateData::REQUEST) {
        delivered = 1;
        return;
    }
    stream->decode();
    int a = 0;
    status = stream->route(a);
    status = status && stream->skiprecord();
    if (!status) {
        dprintfx(D_ALWAYS, 0, "%s: No answer to the checkpoint request for step %s from %s\n", dprintf_command(),
                 data->stepId.chars(), peerName());
        return;
    }
    // Reached only with a complete answer; on failure accepted keeps its earlier value. A refusal
    // (0) also counts as delivered.
    data->accepted = a;
    delivered = 1;
}

OutboundTransAction::_reinit_rc CkptUpdateOutboundTransaction::reInit(int attempts)
{
    // A report that went out is not sent twice: a request answered by
    // nobody is a refused one, never a second request.
    if (sent) return REINIT_GIVE_UP;
    return attempts_left(values, attempts);
}

// Unlike the base class, waits for an answer to every event, not just to a request.
void RemoteCkptUpdateOutboundTransaction::do_command()
{
    if (!sendReport()) return;
    stream->decode();
    int taken = 0;
    status = stream->route(taken) && stream->skiprecord();
    if (!status || taken != 1) {
        dprintfx(D_ALWAYS, 0, "%s: %s did not take the checkpoint update (%s) for step %s\n", dprintf_command(),
                 peerName(), CkptUpdateData::eventName(data->event), data->stepId.chars());
        // An answer of 0 that arrives intact leaves status 1, so it is cleared here to make the
        // refusal a failure. sent stays 1, so reInit does not resend the report.
        status = 0;
        return;
    }
    delivered = 1;
}
