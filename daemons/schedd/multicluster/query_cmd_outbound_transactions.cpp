/*
 * Relays query requests from another cluster to a central manager or schedd here and returns the
 * answers to the origin. A shared frame sends the QueryParms, lets the subclass decode the answer
 * in readAnswer, and passes the result to sendReply. A null from readAnswer makes the attempt a
 * failure, and reInit then allows a resend until the limit is passed and giveUp answers instead.
 * The fields errorText, resultCode and answered carry the state between attempts: the text
 * accumulates, the code is reset at each start, and answered stops further sending.
 */
#include "multicluster/query_cmd_outbound_transactions.h"

#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/element.h"
#include "foundation/objects/kw_config.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "foundation/wire/vector.h"
#include "multicluster/query_debug_header.h"
#include "records/command/query_parms.h"
#include "records/command/return_data.h"
#include "records/job/job.h"
#include "kwapi/config/config_stanza.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_machine.h"
#include "records/machine/machine.h"
#include "records/machine/qx_machine.h"

namespace {

const long long kMsg = D_ALWAYS | D_NOHEADER | D_CATALOG;

KvDaemon& daemon() { return *KvDaemon::theKvDaemon; }

// An answer's end marker: the integer element that closes an object list.
int isEndMarker(Element* e) { return e != nullptr && e->type() == KWT_INTEGER; }

// Reads the elements of an object list up to its end marker into the
// reply's records; 0 when an element could not be decoded.
int readObjects(KwStream& s, ReturnData* r, const char* fn, int logJobs)
{
    // Each decoded element is either handed to the reply or deallocated here. On a 0 return the
    // reply may already hold some records, so the caller has to discard it and not send it.
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || e == nullptr) {
            if (e) e->deallocate();
            return 0;
        }
        if (isEndMarker(e)) {
            e->deallocate();
            return 1;
        }
        // An element that is neither the end marker nor a Context breaks the list, and reading
        // stops there.
        Context* c = dynamic_cast<Context*>(e);
        if (c == nullptr) {
            e->deallocate();
            return 0;
        }
        if (logJobs)
            if (Job* j = dynamic_cast<Job*>(c)) dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: Received Job %s.\n", fn, j->name().chars());
        r->addRecord(c);
    }
}

}  // namespace

// ---------------------------------------------------------------- the frame

QueryRelayOutboundTransaction::QueryRelayOutboundTransaction(int code, QueryParms* parms, int limit)
    : OutboundTransAction(code, KW_SOCK_STREAM), cmdParms(parms), retryCount(0), retryLimit(limit), resultCode(0),
      answered(0)
{
    // The reference is held until the destructor because a resend routes the same parameters
    // again.
    if (cmdParms) cmdParms->get_ref("QueryRelayOutboundTransaction");
}

QueryRelayOutboundTransaction::~QueryRelayOutboundTransaction()
{
    if (cmdParms) cmdParms->rel_ref("QueryRelayOutboundTransaction");
    cmdParms = nullptr;
}

// May be null, when there are no parameters or they carry no remote part; callers here have to
// allow for that.
RemoteCmdParms* QueryRelayOutboundTransaction::remote() const { return cmdParms ? cmdParms->remoteParms : nullptr; }

string QueryRelayOutboundTransaction::prefix() const
{
    string p = header;
    p += ": ";
    return p;
}

// The log gets each failure, but the origin sees the text only where appendsErrorText() agrees.
// Texts from several attempts are joined in errorText and leave together in one reply.
void QueryRelayOutboundTransaction::failure(const string& text, const char* fn)
{
    dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", fn, text.chars());
    if (appendsErrorText()) errorText += text;
}

// With item Machine and source central manager, the text reads "The Machine route from the central
// manager failed. Will retry."
void QueryRelayOutboundTransaction::itemFailure(const char* item, const char* from)
{
    string text;
    dprintfToBuf(text, kMsg, 56, 34, "%s2539-859 The %s route from the %s failed. Will retry.\n", prefix().chars(), item,
                 from);
    failure(text, doCommandName());
}

void QueryRelayOutboundTransaction::deliver(ReturnData* r)
{
    // Without remote parameters there is no address, so nothing is sent; sendReply still marks the
    // relay answered and releases the reply.
    RemoteCmdParms* rp = remote();
    if (rp == nullptr) return;
    daemon().sendReturnData(r, rp->origCluster, rp->origSchedd);
}

// Takes over the caller's reference to r and releases it at the end, so r must not be null and
// must not be used after the call. The result code has to be set beforehand, as it is copied into
// the reply here.
void QueryRelayOutboundTransaction::sendReply(ReturnData* r)
{
    RemoteCmdParms* rp = remote();
    r->flags = 1;
    r->rc = resultCode;
    if (rp) {
        r->desthostname = rp->origHostName;
        r->socketport = rp->socketPort;
    }
    if (!errorText.empty()) r->messages.insert(errorText);
    deliver(r);
    // From here on reInit gives up at once, so the origin does not get a second reply.
    answered = 1;
    r->rel_ref(kReplyLabel);
}

// One attempt from start to finish. Each failing exit leaves status at 0 without replying, which
// leaves the choice between resending and giving up to reInit.
void QueryRelayOutboundTransaction::do_command()
{
    KwStream& s = *stream;
    // A code from an earlier attempt must not leak into this one, while errorText is deliberately
    // not cleared.
    resultCode = 0;
    header = makeQueryDebugHeader(remote());
    logSending();
    Element* e = cmdParms;
    if (!(status = s.route(e))) {
        // The two styles differ in what the origin may see: one sets -5 and just logs, the other
        // records a text and leaves resultCode at 0. That 0 is what giveUp may later turn into -9.
        if (sendFailureIsRead()) {
            dprintfx(D_ALWAYS, 0, "(MUSTER) %s: Cannot send cmdparm to CM or Schedd.\n", doCommandName());
            resultCode = -5;
        } else {
            string text;
            dprintfToBuf(text, kMsg, 56, 28, "%s2539-853 The remote Schedd cannot send parameters to the %s. Will Retry.\n",
                         prefix().chars(), targetWords());
            failure(text, doCommandName());
        }
        return;
    }
    if (!(status = s.endofrecord(TRUE))) {
        if (sendFailureIsRead()) {
            dprintfx(D_ALWAYS, 0, "(MUSTER) %s: Cannot send cmdparm to CM or Schedd.\n", doCommandName());
            resultCode = -5;
        } else {
            string text;
            dprintfToBuf(text, kMsg, 56, 29, "%s2539-854 An error occurred sending endofrecord. Will Retry.\n",
                         prefix().chars());
            failure(text, doCommandName());
        }
        return;
    }
    dprintfx(D_STREAM, 0, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", s.get_fd());
    // The stream is switched to decoding after the request's end of record has been flushed, since
    // the same stream carries the answer.
    s.decode();
    ReturnData* r = readAnswer(s);
    if (r == nullptr) {
        status = 0;
        // A failed read is remembered as -5, so if this was the last attempt giveUp keeps that
        // code and does not replace it with -9.
        resultCode = -5;
        return;
    }
    sendReply(r);
    // Answered: the relay is finished whatever its last skip gave.
    status = 1;
}

// With a limit of 3, the first three calls return a resend and the fourth gives up, reporting 4
// tries in its text. The counter is the relay's own; the argument is not used.
OutboundTransAction::_reinit_rc QueryRelayOutboundTransaction::reInit(int)
{
    if (answered) return REINIT_GIVE_UP;
    if (++retryCount <= retryLimit) return REINIT_RESEND;
    // The header is normally built by do_command, and is still empty if no attempt got that far.
    if (header.empty()) header = makeQueryDebugHeader(remote());
    string text;
    dprintfToBuf(text, kMsg, 56, 33, "%s2539-858 The remote Schedd tried to send the remote request to the %s %d times. Giving up.\n",
                 prefix().chars(), targetWords(), retryCount);
    dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", reInitName(), text.chars());
    // Added directly and not through failure(), so the origin gets this last text even where
    // appendsErrorText() says no.
    errorText += text;
    giveUp();
    return REINIT_GIVE_UP;
}

void QueryRelayOutboundTransaction::giveUp()
{
    // A code already set by the last attempt is more specific and wins; -9 fills in only for 0.
    if (nineOnGiveUp() && resultCode == 0) resultCode = -9;
    // The origin gets a reply of the type it expects, without records but with the code and the
    // collected texts. A subclass whose emptyReply returns null has to override this method.
    ReturnData* r = emptyReply();
    sendReply(r);
}

// Takes over r: on failure it is released here and null comes back, on success the same object is
// returned. A null item selects the job style, which logs each job received and reports a failure
// in the log alone.
ReturnData* QueryRelayOutboundTransaction::readList(KwStream& s, ReturnData* r, unsigned int word, const char* item)
{
    s.setRouteFlag(word);
    int ok = readObjects(s, r, doCommandName(), item == nullptr);
    // The route flag is cleared before the result is tested, so neither exit leaves it set for
    // later use of the stream.
    s.setRouteFlag(0);
    if (!ok) {
        if (item) itemFailure(item, "central manager");
        else dprintfx(D_ALWAYS, 0, "(MUSTER) %s: Cannot receive data from CM or Schedd.\n", doCommandName());
        r->rel_ref(kReplyLabel);
        return nullptr;
    }
    s.skiprecord();
    return r;
}

// ---------------------------------------------------------------- 31

QueryRemoteJobOutboundTransaction::QueryRemoteJobOutboundTransaction(QueryParms* parms)
    : QueryRelayOutboundTransaction(CMD_QueryJobs, parms, 3)
{
}

void QueryRemoteJobOutboundTransaction::logSending()
{
    dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: Sending remote query job request to CM or Schedd.\n", doCommandName());
}

ReturnData* QueryRemoteJobOutboundTransaction::readAnswer(KwStream& s)
{
    RemoteCmdParms* rp = remote();
    // Without remote parameters the answer is read as coming from the central manager.
    int fromSchedd = rp && !rp->targetSchedd.empty();
    ReturnData* r = readList(s, fresh<QJobReturnData>(), (fromSchedd ? 0x21000000u : 0x31000000u) | CMD_QueryJobs, nullptr);
    // The reply names the command the origin first issued, or -1 when there are no remote
    // parameters to take it from.
    if (r) r->cmd = rp ? rp->origCmd : -1;
    return r;
}

ReturnData* QueryRemoteJobOutboundTransaction::emptyReply() { return fresh<QJobReturnData>(); }


// ---------------------------------------------------------------- 32

QueryMachinesCmdOutboundTransaction::QueryMachinesCmdOutboundTransaction(QueryParms* parms)
    : QueryRelayOutboundTransaction(CMD_QueryMachines, parms, 5)
{
}

void QueryMachinesCmdOutboundTransaction::logSending()
{
    dprintfx(0, D_MUSTER_HI, "(MUSTER)QueryMachinesCmdOutboundTransaction::do_command: Sending query machines request to CM.\n");
}

ReturnData* QueryMachinesCmdOutboundTransaction::readAnswer(KwStream& s)
{
    // The item name does more than fill the message: being non-null, it also turns job logging off
    // in readList.
    return readList(s, fresh<QmachineReturnData>(), 0x38000000u | CMD_QueryMachines, "Machine");
}

ReturnData* QueryMachinesCmdOutboundTransaction::emptyReply() { return fresh<QmachineReturnData>(); }

// ---------------------------------------------------------------- 119

QueryClassesCmdOutboundTransaction::QueryClassesCmdOutboundTransaction(QueryParms* parms)
    : QueryRelayOutboundTransaction(CMD_QueryClasses, parms, 5)
{
}

void QueryClassesCmdOutboundTransaction::logSending()
{
    dprintfx(0, D_MUSTER_HI, "(MUSTER)QueryClassesCmdOutboundTransaction::do_command: Sending query classes request to CM.\n");
}

// The four lists arrive one after another and must be read in this order. The reply is made after
// they have been read, so the failing exit has nothing to release.
ReturnData* QueryClassesCmdOutboundTransaction::readAnswer(KwStream& s)
{
    s.setRouteFlag(0x38000000u | CMD_QueryClasses);
    Vector<string> names(0, 5);
    Vector<int> maxSlots(0, 5), freeSlots(0, 5), constraints(0, 5);
    const char* failed = nullptr;
    // The chain stops at the first list that fails, and failed then holds the name used in the
    // error text.
    if (!names.route(s)) failed = "classNames";
    else if (!maxSlots.route(s)) failed = "maximumSlots";
    else if (!freeSlots.route(s)) failed = "freeSlots";
    else if (!constraints.route(s)) failed = "classConstraints";
    s.setRouteFlag(0);
    if (failed) {
        itemFailure(failed, "central manager");
        return nullptr;
    }
    s.skiprecord();
    ReturnData* r = fresh<QclassReturnData>();
    // The entries are copied in the order received, so index i in each list refers to the same
    // position as in the answer. Each loop uses its own list's size and does not rely on equal
    // lengths.
    for (int i = 0; i < names.size(); i++) r->texts[0].insert(names[i]);
    for (int i = 0; i < maxSlots.size(); i++) r->ints[0].insert(maxSlots[i]);
    for (int i = 0; i < freeSlots.size(); i++) r->ints[1].insert(freeSlots[i]);
    for (int i = 0; i < constraints.size(); i++) r->ints[2].insert(constraints[i]);
    // This cluster's class stanzas, read from its configuration.
    SimpleVector<ConfigStanza*> tree = KwConfig::select_tree(2);
    for (int i = 0; i < tree.size(); i++)
        if (tree[i]) r->texts[1].insert(string(tree[i]->name()));
    return r;
}

// Null is possible here because giveUp below is overridden and does not call this method.
ReturnData* QueryClassesCmdOutboundTransaction::emptyReply() { return nullptr; }

// Answers with plain command return data instead of a class list. This path bypasses sendReply, so
// it has to set answered itself, and resultCode goes out as it stands, without the change from 0
// to -9.
void QueryClassesCmdOutboundTransaction::giveUp()
{
    daemon().sendCmdReturnData(remote(), 0, 1, CMD_RemoteCmd, resultCode, errorText);
    answered = 1;
}

// ---------------------------------------------------------------- 150

QueryQxCmdOutboundTransaction::QueryQxCmdOutboundTransaction(QueryParms* parms)
    : QueryRelayOutboundTransaction(CMD_QueryHexaspanOne, parms, 5)
{
}

void QueryQxCmdOutboundTransaction::logSending()
{
    dprintfx(0, D_MUSTER_HI, "(MUSTER)%s: Sending query Hexaspan request to CM.\n", doCommandName());
}

ReturnData* QueryQxCmdOutboundTransaction::readAnswer(KwStream& s)
{
    int count = -1;
    // The count is a record of its own; skipping to the next record puts the stream at the machine
    // data.
    if (!s.route(count) || !s.skiprecord()) {
        itemFailure("QXR machine count", "central manager");
        return nullptr;
    }
    ReturnData* r = fresh<QqxReturnData>();
    // A central manager without an active machine line answers 0 and
    // sends no machine.
    if (count <= 0) return r;
    QxMachine* m = new QxMachine();
    m->get_ref(nullptr);
    // The machine joins the reply before it is decoded, so the failing exit below releases the
    // reply alone.
    r->fastRecords.insert_last(m);
    s.setRouteFlag(0x38000000u | CMD_QueryHexaspanOne);
    int ok = m->routeFastPath(s);
    s.setRouteFlag(0);
    if (!ok) {
        itemFailure("QXR", "central manager");
        r->rel_ref(kReplyLabel);
        return nullptr;
    }
    s.skiprecord();
    return r;
}

ReturnData* QueryQxCmdOutboundTransaction::emptyReply() { return fresh<QqxReturnData>(); }

// ---------------------------------------------------------------- 18

QueryClustersCmdOutboundTransaction::QueryClustersCmdOutboundTransaction(QueryParms* parms)
    : QueryRelayOutboundTransaction(CMD_QueryClusters, parms, 5)
{
}

// Reads the list as the other queries do, then overwrites one field in each cluster record before
// the reply is sent.
ReturnData* QueryClustersCmdOutboundTransaction::readAnswer(KwStream& s)
{
    ReturnData* r = readList(s, fresh<QclusterReturnData>(), 0x38000000u | CMD_QueryClusters, "Cluster");
    if (r == nullptr) return nullptr;
    // Each cluster record names the central manager this daemon knows.
    string cm = daemon().centralManager();
    // A null cursor starts at the head of the list, and records that are not a KwCluster are
    // passed over.
    UiLink<Context>* cur = nullptr;
    while (Context* c = r->records.next(cur))
        if (KwCluster* k = dynamic_cast<KwCluster*>(c)) k->cmName = cm;
    return r;
}

ReturnData* QueryClustersCmdOutboundTransaction::emptyReply() { return fresh<QclusterReturnData>(); }

// ---------------------------------------------------------------- 141

QueryMClusterCmdOutboundTransaction::QueryMClusterCmdOutboundTransaction(QueryParms* parms)
    : QueryRelayOutboundTransaction(CMD_QueryMClusterCmd, parms, 5)
{
}

void QueryMClusterCmdOutboundTransaction::logSending()
{
    dprintfx(0, D_MUSTER_HI,
             "(MUSTER)QueryMClusterCmdOutboundTransaction::do_command: Sending query mcluster request to Schedd.\n");
}

// The count decides between three outcomes: unreadable returns null and leads to a retry, negative
// returns an empty reply with code -5, and zero or more returns the objects read. The second is a
// finished answer for do_command, which sets status to 1.
ReturnData* QueryMClusterCmdOutboundTransaction::readAnswer(KwStream& s)
{
    int count = -1;
    if (!s.route(count) || !s.skiprecord()) {
        string text;
        dprintfToBuf(text, kMsg, 56, 30, "%s2539-855 The remote Schedd cannot receive acknowledgement from the Schedd. Will Retry.\n",
                     prefix().chars());
        failure(text, doCommandName());
        return nullptr;
    }
    ReturnData* r = fresh<QMclusterReturnData>();
    if (count < 0) {
        string text;
        dprintfToBuf(text, kMsg, 56, 31, "%s2539-856 A bad ack (<0) was received while reading the MCluster objects from the Schedd.\n",
                     prefix().chars());
        failure(text, doCommandName());
        s.skiprecord();
        // Answered at once, without a retry.
        resultCode = -5;
        return r;
    }
    // At most 65536 objects are read, whatever count the peer announces. A count of 0 skips the
    // loop and the version and gives an empty reply.
    for (int i = 0; i < count && i < (1 << 16); i++) {
        KwMCluster* c = new KwMCluster();
        // The loop holds its own reference while decoding and drops it on both paths, after
        // addRecord on success and before the reply is released on failure.
        c->get_ref(nullptr);
        if (!c->routeFastPath(s)) {
            c->rel_ref(nullptr);
            itemFailure("KwMCluster", "Schedd");
            r->rel_ref(kReplyLabel);
            return nullptr;
        }
        r->addRecord(c);
        c->rel_ref(nullptr);
    }
    // The version string is read from peers above 131 that sent at least one object: 131 skips it,
    // 132 reads it. If it is missing or empty this is logged, and the objects are still returned.
    if (count > 0 && remoteVersion() > 131) {
        string v;
        if (s.route(v)) r->versionLine = v;
        if (r->versionLine.empty())
            dprintfx(D_ALWAYS, 0, "(MUSTER)%s:  Error receiving version\n", doCommandName());
    }
    s.skiprecord();
    return r;
}

ReturnData* QueryMClusterCmdOutboundTransaction::emptyReply() { return fresh<QMclusterReturnData>(); }
