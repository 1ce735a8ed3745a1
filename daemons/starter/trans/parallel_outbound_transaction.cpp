/*
 * Carries the starter's outbound messages for parallel steps, and for one of them reads a whole
 * job back. Each do_command writes its fields in a fixed order, closes the record and sets
 * succeeded once the exchange is complete; an input or output failure sets status to 0 and returns
 * early. The constructors choose the target daemon and, for some, a retry limit. Only the task
 * status transaction decides for itself, in reInit, whether a failed send is repeated.
 */
#include "trans/parallel_outbound_transaction.h"

#include <cerrno>

#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "jobmgr/job_mgr.h"
#include "kwapi/trans/machine_queue.h"
#include "records/job/job.h"
#include "starter/starter.h"

namespace {

const char* sid()
{
    return Starter::step_id.chars();
}

}  // namespace

SendJobStepScheddOutboundTransaction::SendJobStepScheddOutboundTransaction(const string& id)
    : StarterOutboundTransaction(CMD_SendJobStep), stepId(id), job(nullptr)
{
    targetDaemon = KW_ROUTE_SCHEDD;
}

SendJobStepScheddOutboundTransaction::~SendJobStepScheddOutboundTransaction()
{
    if (job)
        job->rel_ref("SendJobStepScheddOutboundTransaction");
}

// Asks for the step and, if the answer is 1, receives the job and keeps it in job under a
// reference that the destructor releases.
void SendJobStepScheddOutboundTransaction::do_command()
{
    KwStream& s = *stream;
    int answer = 0;
    if (!requestJobStep(stepId, "Schedd", answer))
        return;
    // A refusal is still a completed exchange: the starter's outbound result records the failure,
    // while succeeded is set because the transmission itself worked.
    if (answer != 1) {
        dprintfx(D_ALWAYS, 0, "%s Request for job step from Schedd failed.\n", sid());
        if (Starter::theStarter)
            Starter::theStarter->setOutboundResult(1);
        succeeded = 1;
        return;
    }
    // The route flag applies only to decoding the job and is reset before the result is checked,
    // so no later routing on this stream inherits it.
    s.setRouteFlag(SCHEDD_JOB_ROUTE);
    Element* e = nullptr;
    int ok = s.route(e) && s.skiprecord();
    s.setRouteFlag(0);
    Job* j = dynamic_cast<Job*>(e);
    if (!ok || !j) {
        dprintfx(D_ALWAYS, 0, "%s Could not receive job step from Schedd.\n", sid());
        // A freshly decoded job has no reference yet, so taking and dropping one disposes of it.
        // An element of another type is deleted directly, which is harmless for null.
        if (j) {
            j->get_ref(nullptr);
            j->rel_ref(nullptr);
        } else {
            delete e;
        }
        status = 0;
        return;
    }
    // If the command runs again on the same object, the job from the earlier run is released
    // before it is replaced.
    if (job)
        job->rel_ref("SendJobStepScheddOutboundTransaction");
    job = j;
    job->get_ref("SendJobStepScheddOutboundTransaction");
    s.encode();
    int one = 1;
    // A lost acknowledgement is only logged, since the job has already been received and is held.
    if (!xdr_int(s.xdr(), &one) || !s.endofrecord(TRUE))
        dprintfx(D_ALWAYS, 0, "%s Could not send ack of the job step to the Schedd, errno=%d.\n", sid(), errno);
    succeeded = 1;
}

MpichReadyOutboundTransaction::MpichReadyOutboundTransaction(const string& id, int port)
    : StarterOutboundTransaction(CMD_MpichReadyCmd), stepId(id), masterPort(port)
{
    targetDaemon = KW_ROUTE_SCHEDD;
    retryLimit = 4;
}

void MpichReadyOutboundTransaction::do_command()
{
    KwStream& s = *stream;
    dprintfx(D_ALWAYS, 0, "%s Sending MpichReadyCmd to schedd.\n", sid());
    // Testing status first means nothing is written to a stream that has already failed.
    if (!status || !s.route(stepId)) {
        dprintfx(D_ALWAYS, 0, "%s Could not send step id to schedd, errno=%d.\n", sid(), errno);
        status = 0;
        return;
    }
    if (!xdr_int(s.xdr(), &masterPort) || !s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, 0, "%s Could not send master_port  to schedd, errno=%d.\n", sid(), errno);
        status = 0;
        return;
    }
    succeeded = 1;
}

MpichTerminateStepOutboundTransaction::MpichTerminateStepOutboundTransaction(const string& id, const string& msg)
    : StarterOutboundTransaction(CMD_MpichTerminateStepCmd), stepId(id), message(msg)
{
    targetDaemon = KW_ROUTE_SCHEDD;
}

void MpichTerminateStepOutboundTransaction::do_command()
{
    KwStream& s = *stream;
    dprintfx(D_ALWAYS, 0, "%s Sending MpichTerminateStepCmd to schedd.\n", sid());
    if (!status || !s.route(stepId)) {
        dprintfx(D_ALWAYS, 0, "%s Could not send step id to schedd, errno=%d.\n", sid(), errno);
        status = 0;
        return;
    }
    if (!s.route(message) || !s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, 0, "%s Could not send error_msg  to schedd, errno=%d.\n", sid(), errno);
        status = 0;
        return;
    }
    succeeded = 1;
}

SendTaskStatusOutboundTransaction::SendTaskStatusOutboundTransaction(JobMgr* mgr, int id, int ws, int limit)
    : StarterOutboundTransaction(CMD_SendTaskStatusCmd), jobMgr(mgr), taskId(id), waitStatus(ws), limitFlag(limit)
{
    targetDaemon = KW_ROUTE_STARTER;
    retryLimit = 2;
}

void SendTaskStatusOutboundTransaction::do_command()
{
    KwStream& s = *stream;
    dprintfx(D_ALWAYS, 0, "%s Sending SendTaskStatusCmd to master Starter.\n", sid());
    if (!status || !xdr_int(s.xdr(), &taskId)) {
        dprintfx(D_ALWAYS, 0, "%s Could not send Task id to Starter, errno=%d.\n", sid(), errno);
        status = 0;
        return;
    }
    if (!xdr_int(s.xdr(), &waitStatus) || !xdr_int(s.xdr(), &limitFlag) || !s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, 0, "%s Could not send task Exit Status  to Master Starter, errno=%d.\n", sid(), errno);
        status = 0;
        return;
    }
    succeeded = 1;
}

// Called after a failed send; returns whether to resend. An exit code of 3 is wait status 0x0300,
// whose low byte is 0, so it is given up at once. For a task killed by signal 9 and a retryCount
// starting at 0, with the limit of 2, the first two failures resend and the third gives up and
// calls removeOrder.
OutboundTransAction::_reinit_rc SendTaskStatusOutboundTransaction::reInit(int attempts)
{
    (void)attempts;
    ++retryCount;
    dprintfx(D_ALWAYS, 0, "%s Task Status Outbound transaction failed, retry_count=%d.\n", sid(), retryCount);
    // A normal end is not worth a retry; a signalled one is.
    if ((waitStatus & 0xff) == 0)
        return REINIT_GIVE_UP;
    if (retryCount <= retryLimit)
        return REINIT_RESEND;
    // Used only to name the destination in the log; without a queue it reads "port 0".
    MachineQueue* q = getQueue();
    string dest;
    if (q && q->kind() == MachineQueue::UNIX_QUEUE)
        dest.sprintf("path %s", q->path());
    else
        dest.sprintf("port %d", q ? q->port() : 0);
    dprintfx(D_ALWAYS, 0, "%s Failed to transmit Task Status outbound transaction to %s.\n", sid(), dest.chars());
    if (jobMgr)
        jobMgr->removeOrder();
    return REINIT_GIVE_UP;
}
