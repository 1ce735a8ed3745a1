#include "trans/starter_inbound_transaction.h"

#include <cerrno>

#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "jobmgr/job_mgr.h"
#include "kwapi/net/net_process.h"
#include "kwapi/trans/command_driver.h"
#include "kwapi/trans/starter_protocol.h"
#include "records/job/job.h"
#include "records/job/kw_limit.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "starter/starter.h"
#include "status/status_mgr.h"

namespace {

const char* sid()
{
    return Starter::step_id.chars();
}

JobMgr* manager()
{
    return Starter::theStarter ? Starter::theStarter->jobManager() : nullptr;
}

}  // namespace

int StarterInboundTransaction::commandFilter()
{
    Starter* st = Starter::theStarter;
    if (!st)
        return 1;
    int c = code();
    if (st->peerAllowed(c))
        return 0;
    dprintfx(D_ALWAYS, 0, "%s Command %d from uid %d on %s refused: the sender may not send it there.\n", sid(), c,
             st->peerUid, st->peerOnChild ? "the child socket" : "the starter socket");
    status = 0;
    return 1;
}

void PingInboundTransaction::do_command()
{
    dprintfx(D_ALWAYS, 0, "@@@ Ping\n");
    KwStream& s = *stream;
    s.skiprecord();
    s.encode();
    int one = 1;
    status = xdr_int(s.xdr(), &one) && s.endofrecord(TRUE);
}

void SendJobInboundTransaction::do_command()
{
    dprintfx(D_ALWAYS, 0, "@@@ SendJob %s\n", sid());
    dprintfx(D_ALWAYS, 0, "%s SendJob (88) of a restarted execution daemon is not served yet.\n", sid());
    stream->skiprecord();
    status = 1;
}

void JobLimitInboundTransaction::do_command()
{
    KwStream& s = *stream;
    dprintfx(D_STARTD, 0, "%s Received JOB LIMIT command.\n", sid());
    dprintfx(D_ALWAYS, 0, "@@@ JobLimit %s\n", sid());
    int type = 0;
    if (!xdr_int(s.xdr(), &type)) {
        dprintfx(D_ALWAYS, 0, "%s Could not receive limit type, errno=%d.\n", sid(), errno);
        status = 0;
        return;
    }
    KwLimit limit;
    if (!limit.route(s)) {
        dprintfx(D_ALWAYS, 0, "%s Could not receive limit, errno=%d.\n", sid(), errno);
        status = 0;
        return;
    }
    s.skiprecord();
    status = 1;
    JobMgr* m = manager();
    if (!m)
        return;
    StepVars* sv = m->jobStep()->stepVars();
    KwLimit* rec = nullptr;
    switch (limit.resourceCode) {
    case KwLimit::WALL_CLOCK: rec = &sv->wallClockLimit; break;
    case KwLimit::CKPT_TIME: rec = &sv->ckptTimeLimit; break;
    case KwLimit::STEP_CPU: rec = &sv->stepCpuLimit; break;
    default: break;
    }
    if (rec) {
        rec->hard = limit.hard;
        rec->soft = limit.soft;
        rec->resourceCode = limit.resourceCode;
    }
    Starter::theStarter->jobLimitExceeded(type);
}

void JobStepInboundTransaction::do_command()
{
    KwStream& s = *stream;
    dprintfx(D_STARTD, 0, "%s Received JOB STEP command.\n", sid());
    s.setRouteFlag(StarterProtocol::JOB_TO_PRESTARTER);
    Job* job = Job::createNew();
    job->get_ref(nullptr);
    int ok = job->route(s);
    s.skiprecord();
    dprintfx(D_ALWAYS, 0, "@@@ JobStepCmd jobid %s\n", job->id().chars());
    if (!ok) {
        dprintfx(D_ALWAYS, 0, "%s Could not receive job step from Startd.\n", sid());
        Starter::theStarter->setOutboundResult(1);
        job->rel_ref(nullptr);
        status = 0;
        return;
    }
    JobMgr* m = manager();
    if (m && m->getJob() && m->getJob()->id() != job->id()) {
        dprintfx(D_ALWAYS, 0, "%s Received job step %s from Startd while processing another job step %s.\n", sid(),
                 job->id().chars(), m->getJob()->id().chars());
        job->rel_ref(nullptr);
        status = 1;
        return;
    }
    s.encode();
    int one = StarterProtocol::ACK_HAS_JOB;
    if (!xdr_int(s.xdr(), &one) || !s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, 0, "Job -.-.- could not send ack to Startd.\n");
        status = 0;
    } else {
        status = 1;
    }
    if (!m)
        Starter::theStarter->assignJob(job);
    else
        job->rel_ref(nullptr);
}

void StartupFailureInboundTransaction::do_command()
{
    KwStream& s = *stream;
    dprintfx(D_ALWAYS, 0, "%s Receiving startup failure message from child starter.\n", sid());
    dprintfx(D_ALWAYS, 0, "@@@ StarterFailure %s\n", sid());
    int pid = -1;
    string msg;
    if (!xdr_int(s.xdr(), &pid)) {
        dprintfx(D_ALWAYS, 0, "%s Could not receive process id from child Starter, errno=%d.\n", sid(), errno);
        status = 0;
        return;
    }
    if (!s.route(msg)) {
        dprintfx(D_ALWAYS, 0, "%s Could not receive startup error message from child Starter, errno=%d.\n", sid(),
                 errno);
        status = 0;
        return;
    }
    s.skiprecord();
    s.encode();
    int one = 1;
    if (!xdr_int(s.xdr(), &one) || !s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, 0, "%s Could not send acknowledgement child Starter, errno=%d.\n", sid(), errno);
        status = 0;
        return;
    }
    status = 1;
    dprintfx(D_FULLDEBUG, 0, "%s Received startup failure message from child starter, pid=%d.\n", sid(), pid);
    if (JobMgr* m = manager())
        m->childStartupFailure(pid, msg);
}

void InitiateExecInboundTransaction::do_command()
{
    dprintfx(D_STARTD, 0, "%s Received INITIATE EXECUTABLE command.\n", sid());
    stream->skiprecord();
    status = 1;
    if (JobMgr* m = manager())
        m->initiateExecOrder();
}

void QueryJobInboundTransaction::do_command()
{
    dprintfx(D_STARTD, 0, "%s Received QUERY JOB command.\n", sid());
    stream->skiprecord();
    dprintfx(D_ALWAYS, 0, "%s Cannot send job to client, errno=%d.\n", sid(), 0);
    status = 1;
}

void CompleteJobInboundTransaction::do_command()
{
    dprintfx(D_STARTD, 0, "%s Received COMPLETE JOB command.\n", sid());
    stream->skiprecord();
    status = 1;
    if (JobMgr* m = manager())
        m->completeOrder();
}

void StarterCkptOrderInboundTransaction::do_command()
{
    dprintfx(D_ALWAYS, 0, "@@@ CkptOrder %s\n", sid());
    dprintfx(D_ALWAYS, 0, "%s Checkpoint orders are not served by this starter; order refused.\n", sid());
    stream->skiprecord();
    status = 1;
}

void StarterCkptUpdateInboundTransaction::do_command()
{
    dprintfx(D_ALWAYS, 0, "@@@ CkptUpdate %s\n", sid());
    dprintfx(D_ALWAYS, 0, "%s Checkpoint updates are not served by this starter; update refused.\n", sid());
    stream->skiprecord();
    status = 1;
}

void PreemptInboundTransaction::do_command()
{
    dprintfx(D_STARTD, 0, "%s Received PREEMPT JOB command.\n", sid());
    stream->skiprecord();
    status = 1;
    if (JobMgr* m = manager())
        m->statusMgr()->stepPreempt();
}

void UnpreemptInboundTransaction::do_command()
{
    dprintfx(D_STARTD, 0, "%s Received UNPREEMPT JOB command.\n", sid());
    stream->skiprecord();
    status = 1;
    if (JobMgr* m = manager())
        m->statusMgr()->stepUnpreempt();
}

// The parallel and Hexaspan commands: not served by a serial starter.
#define VORAX_NOT_SERVED(Name, Text)                                                                   \
    void Name::do_command()                                                                            \
    {                                                                                                  \
        dprintfx(D_ALWAYS, 0, "@@@ " Text " %s\n", sid());                                             \
        dprintfx(D_ALWAYS, 0, "%s " Text " is not served for a serial step yet.\n", sid());            \
        stream->skiprecord();                                                                          \
        status = 1;                                                                                    \
    }
VORAX_NOT_SERVED(TaskInstancePidsUpdateInboundTransAction, "TaskInstancePidsUpdateCmd")
VORAX_NOT_SERVED(QxJobInfoInboundTransaction, "QxJobInfoCmd")
VORAX_NOT_SERVED(SendMasterPortInboundTransaction, "SendMasterPortCmd")
VORAX_NOT_SERVED(SendTaskStatusInboundTransaction, "SendTaskStatusCmd")
VORAX_NOT_SERVED(QxJobErrorInboundTransaction, "QxJobErrorCmd")
#undef VORAX_NOT_SERVED

void MoveSpoolJobsInboundTransaction::do_command()
{
    KwStream& s = *stream;
    string host;
    if (!s.route(host)) {
        dprintfx(D_ALWAYS, 0, "(MOVE_SPOOL_JOBS) %s Could not receive the schedd host.\n", sid());
        status = 0;
        return;
    }
    s.skiprecord();
    dprintfx(D_FULLDEBUG, 0, "(MOVE_SPOOL_JOBS) Step %s receiving request for move spool schedd host %s update.\n",
             sid(), host.chars());
    JobMgr* m = manager();
    Job* job = m ? m->getJob() : nullptr;
    if (!job) {
        dprintfx(D_ALWAYS, 0, "(MOVE_SPOOL_JOBS) %s Could not obtain job object for step %s.\n", sid(), sid());
    } else {
        job->scheddHost(host);
        if (!m->statusMgr())
            dprintfx(D_ALWAYS, 0, "(MOVE_SPOOL_JOBS) %s Could not obtain status manager for step %s.\n", sid(), sid());
        else if (m->statusMgr()->saveScheddHost(&host) != 0)
            dprintfx(D_ALWAYS, 0, "(MOVE_SPOOL_JOBS) %s Error updating status file with new schedd host.\n", sid());
    }
    s.encode();
    int one = 1;
    if (!xdr_int(s.xdr(), &one) || !s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, 0, "%s: %s could not send acknowledgement.\n",
                 "virtual void MoveSpoolJobsInboundTransaction::do_command()", sid());
        status = 0;
        return;
    }
    status = 1;
}

void registerStarterCommands(NetProcess* p)
{
    p->registerCommand(75, "Ping", CommandDriver<PingInboundTransaction>::run);
    p->registerCommand(88, "SendJob", CommandDriver<SendJobInboundTransaction>::run);
    p->registerCommand(78, "JobLimit", CommandDriver<JobLimitInboundTransaction>::run);
    p->registerCommand(128, "JobStepCmd", CommandDriver<JobStepInboundTransaction>::run);
    p->registerCommand(87, "StarterFailure", CommandDriver<StartupFailureInboundTransaction>::run);
    p->registerCommand(64, "InitiateExecutable", CommandDriver<InitiateExecInboundTransaction>::run);
    p->registerCommand(31, "QueryJob", CommandDriver<QueryJobInboundTransaction>::run);
    p->registerCommand(89, "CompleteJob", CommandDriver<CompleteJobInboundTransaction>::run);
    p->registerCommand(94, "CkptOrder", CommandDriver<StarterCkptOrderInboundTransaction>::run);
    p->registerCommand(93, "CkptUpdate", CommandDriver<StarterCkptUpdateInboundTransaction>::run);
    p->registerCommand(95, "JobPreempt", CommandDriver<PreemptInboundTransaction>::run);
    p->registerCommand(96, "JobResume", CommandDriver<UnpreemptInboundTransaction>::run);
    p->registerCommand(122, "TaskInstancePidsUpdateCmd", CommandDriver<TaskInstancePidsUpdateInboundTransAction>::run);
    p->registerCommand(151, "QxJobInfoCmd", CommandDriver<QxJobInfoInboundTransaction>::run);
    p->registerCommand(156, "MoveSpoolJobsCmd", CommandDriver<MoveSpoolJobsInboundTransaction>::run);
    p->registerCommand(163, "SendMasterPortCmd", CommandDriver<SendMasterPortInboundTransaction>::run);
    p->registerCommand(168, "SendTaskStatusCmd", CommandDriver<SendTaskStatusInboundTransaction>::run);
    p->registerCommand(188, "QxJobErrorCmd", CommandDriver<QxJobErrorInboundTransaction>::run);
}
