// KwNetProcess: the results of a spool move, sent to the move-spool API.
#include "kwapi/net/net_process.h"

#include "foundation/log/kw_debug.h"
#include "foundation/objects/element.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/trans_action.h"
#include "records/command/return_data.h"
#include "records/job/job.h"
#include "records/machine/kw_machine.h"
#include "records/machine/machine.h"

namespace
{

// MoveSpoolJobs (156) to the API's listener: one ReturnData record. The
// listener answers nothing; the record is sent at most three times.
class MoveSpoolReturnDataOutboundTransaction : public OutboundTransAction
{
public:
    explicit MoveSpoolReturnDataOutboundTransaction(ReturnData* r)
        : OutboundTransAction(CMD_MoveSpoolJobs, KW_SOCK_STREAM), data(r)
    {
        // The transaction holds its own reference, so the record outlives the sender's release and
        // stays valid through resends until the destructor.
        data->get_ref(nullptr);
    }
    ~MoveSpoolReturnDataOutboundTransaction() override { data->rel_ref(nullptr); }
    void do_command() override
    {
        // A status that is already false means the stream is not usable for this attempt, so
        // nothing is written.
        if (!status) return;
        Element* e = data;
        status = stream->route(static_cast<Element* const&>(e));
        // The record is closed only if routing it worked; a failure in either step leaves status
        // false and is logged below.
        if (status) status = stream->endofrecord(TRUE);
        if (!status)
            dprintfx(D_ALWAYS, 0, "(MOVE_SPOOL_JOBS) Cannot send the result of job %s to the move-spool API on %s.\n",
                     data->jobId.chars(), peerName());
    }
    // An attempts value of 2 still gives a resend, while 3 gives up.
    _reinit_rc reInit(int attempts) override { return attempts < 3 ? REINIT_RESEND : REINIT_GIVE_UP; }

private:
    ReturnData* data;
};

}  // namespace

// Builds one ReturnData record and queues it straight to the given host and port. Nothing is
// returned to the caller: a result that cannot be addressed is only logged.
void KwNetProcess::sendMoveSpoolReturnData(Job* job, int dataType, int result, const string& message, int port,
                                           const string& host, int finalFlag)
{
    static const char* const fn =
        "void KwNetProcess::sendMoveSpoolReturnData(Job*, int, int, String, int, String, int)";
    // A null job is accepted and reported with an empty id.
    const char* id = job ? job->id().chars() : "";
    if (port <= 0 || host.empty()) {
        dprintfx(D_ALWAYS, 0, "%s: Job %s has no move-spool API to report to; result %d is not sent.\n", fn, id,
                 result);
        return;
    }
    Machine* m = Machine::get_machine(host.chars());
    KwMachine* km = dynamic_cast<KwMachine*>(m);
    // The cast yields null both for an unknown host and for a machine that is not a KwMachine. In
    // the second case m is still set and its reference must be released.
    if (km == nullptr) {
        dprintfx(D_ALWAYS, 0, "%s: No machine object for %s; result %d of job %s is not sent.\n", fn, host.chars(),
                 result, id);
        if (m) m->rel_ref(fn);
        return;
    }
    ReturnData* r = new ReturnData();
    // Held until the transaction has been constructed and has taken its own reference; the release
    // at the end then leaves the record to the transaction.
    r->get_ref(fn);
    r->rc = result;
    r->type = dataType;
    r->flags = finalFlag;
    r->cmd = CMD_MoveSpoolJobs;
    r->jobId = id;
    r->desthostname = host;
    r->socketport = port;
    r->messages.insert(message);
    dprintfx(D_FULLDEBUG, 0, "(MOVE_SPOOL_JOBS) %s: Job %s result %d final %d to %s port %d.\n", fn, id, result,
             finalFlag, host.chars(), port);
    km->queueTransaction("MoveSpoolAPI", port, new MoveSpoolReturnDataOutboundTransaction(r), KW_SOCK_STREAM, 0);
    r->rel_ref(fn);
    // km and m are the same object, so this one release covers both, and it comes only after km
    // has been used for queueing.
    m->rel_ref(fn);
}
