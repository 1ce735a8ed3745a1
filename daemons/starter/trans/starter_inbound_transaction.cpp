/*
 * Serves the commands that arrive at the starter from the execution daemon, other starters, the
 * step's processes and clients. Each do_command reads its request, skips to the end of the record,
 * switches the stream to encoding if an answer is due, and leaves the outcome in status. The work
 * itself is passed to the job manager, which may not exist yet, so handlers test for it. Handlers
 * open to users first call senderMayActOnStep. registerStarterCommands ties the command numbers to
 * the handlers and their privilege levels.
 */
#include "trans/starter_inbound_transaction.h"

#include <cerrno>
#include <csignal>
#include <unistd.h>

#include <vector>

#include "foundation/log/kw_debug.h"
#include "kwapi/trans/ckpt_transactions.h"
#include "records/command/cmd_parms.h"
#include "foundation/wire/identity.h"
#include "foundation/wire/kw_stream.h"
#include "jobmgr/job_mgr.h"
#include "kwapi/config/config_store.h"
#include "kwapi/net/net_process.h"
#include "kwapi/trans/command_driver.h"
#include "kwapi/trans/starter_protocol.h"
#include "records/job/job.h"
#include "records/job/kw_limit.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "starter/starter.h"
#include "status/starter_ckpt_update.h"
#include "trans/starter_ckpt_parms.h"
#include "status/status_mgr.h"

namespace {

const char* sid()
{
    return Starter::step_id.chars();
}

// The route word of the job a query gets (version nibbles 5 and 1, 31).
const unsigned int QUERY_JOB_ROUTE = 0x5100001fu;
// Most process ids one update may carry.
const int MAX_TASK_PIDS = 65536;

// Null while there is no starter or it has no job manager; callers must test the result before
// using it.
JobMgr* manager()
{
    return Starter::theStarter ? Starter::theStarter->jobManager() : nullptr;
}

}  // namespace

// Must be called before any part of the request is read. On success the stream is untouched; on
// refusal the record is skipped and status set to 0, so the caller only has to return. A sender
// without a valid identity is logged with uid -1.
int StarterInboundTransaction::senderMayActOnStep()
{
    Starter* st = Starter::theStarter;
    const Identity& who = stream->identity();
    if (st && st->mayActOnStep(who))
        return 1;
    dprintfx(D_ALWAYS, 0, "%s Command %d from %s (uid %d) refused: the sender is neither the owner of the step nor an "
             "administrator.\n",
             sid(), code(), who.valid() ? who.getIdentity() : "an unauthenticated sender",
             who.valid() ? static_cast<int>(who.uid()) : -1);
    stream->skiprecord();
    status = 0;
    return 0;
}

// Answers with a single 1. The request is skipped before the stream turns to encoding, so that the
// reply starts on a record boundary.
void PingInboundTransaction::do_command()
{
    dprintfx(0, D_PERF_HI, "@@@ Ping\n");
    KwStream& s = *stream;
    s.skiprecord();
    s.encode();
    int one = 1;
    status = xdr_int(s.xdr(), &one) && s.endofrecord(TRUE);
}

// Sends back the job and then this process's id, both in one record. The record is closed only
// after the id, so a failure on either leaves the reply incomplete and status 0.
void SendJobInboundTransaction::do_command()
{
    KwStream& s = *stream;
    dprintfx(0, D_PERF_HI, "@@@ SendJob stepid %s\n", sid());
    dprintfx(D_STARTD, 0, "%s Received SEND JOB command.\n", sid());
    s.skiprecord();
    JobMgr* m = manager();
    // Before a job manager exists, the job is the one that the job step handler stored with
    // assignJob.
    Job* job = m ? m->getJob() : (Starter::theStarter ? Starter::theStarter->assignedJob() : nullptr);
    if (!job) {
        // Nothing to give back yet: the daemon sees the connection end.
        dprintfx(D_ALWAYS, 0, "%s Could not route job, errno=%d.\n", sid(), ENOENT);
        status = 0;
        return;
    }
    s.encode();
    // The flag tells route which form of the job to write. It is reset before the result is
    // tested, so the error path does not leave it set.
    s.setRouteFlag(StarterProtocol::JOB_BACK);
    int ok = job->route(s);
    s.setRouteFlag(0);
    if (!ok) {
        dprintfx(D_ALWAYS, 0, "%s Could not route job, errno=%d.\n", sid(), errno);
        status = 0;
        return;
    }
    int pid = static_cast<int>(getpid());
    if (!xdr_int(s.xdr(), &pid)) {
        dprintfx(D_ALWAYS, 0, "%s Could not route pid %d, errno=%d.\n", sid(), pid, errno);
        status = 0;
        return;
    }
    if (!s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, 0, "%s Could not send job, errno=%d.\n", sid(), errno);
        status = 0;
        return;
    }
    status = 1;
}

// Reads a limit type and a limit record, copies the new values into the step and then has the
// starter act on the type. Without a job manager the order is taken as received and has no effect.
void JobLimitInboundTransaction::do_command()
{
    KwStream& s = *stream;
    dprintfx(D_STARTD, 0, "%s Received JOB LIMIT command.\n", sid());
    dprintfx(0, D_PERF_HI, "@@@ JobLimit %s\n", sid());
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
    // Only these three resource codes update a record of the step. Any other code changes no
    // stored limit but still reaches jobLimitExceeded with its type.
    switch (limit.resourceCode) {
    case KwLimit::WALL_CLOCK: rec = &sv->wallClockLimit.make(); break;
    case KwLimit::CKPT_TIME: rec = &sv->ckptTimeLimit.make(); break;
    case KwLimit::STEP_CPU: rec = &sv->stepCpuLimit.make(); break;
    default: break;
    }
    if (rec) {
        rec->hard = limit.hard;
        rec->soft = limit.soft;
        rec->resourceCode = limit.resourceCode;
    }
    // Comes after the copy so that whatever reacts to the limit, such as a message quoting the
    // soft and hard values, sees the new numbers.
    Starter::theStarter->jobLimitExceeded(type);
}

// Receives the job from the execution daemon and acknowledges it. The reference taken on the new
// job is dropped on each path except the one that hands the job to assignJob, where it stays with
// the starter.
void JobStepInboundTransaction::do_command()
{
    KwStream& s = *stream;
    dprintfx(D_STARTD, 0, "%s Received JOB STEP command.\n", sid());
    s.setRouteFlag(StarterProtocol::JOB_TO_PRESTARTER);
    Job* job = Job::createNew();
    job->get_ref(nullptr);
    int ok = job->route(s);
    // The rest of the record is skipped even when decoding failed; the result of route is examined
    // only afterwards.
    s.skiprecord();
    dprintfx(0, D_PERF_HI, "@@@ JobStepCmd jobid %s\n", job->id().chars());
    if (!ok) {
        dprintfx(D_ALWAYS, 0, "%s Could not receive job step from Startd.\n", sid());
        Starter::theStarter->setOutboundResult(1);
        job->rel_ref(nullptr);
        status = 0;
        return;
    }
    JobMgr* m = manager();
    // A different job is turned away without an acknowledgement, though status stays 1 because the
    // command itself was read. The same job id goes on and is acknowledged, and the new copy is
    // dropped below since the manager already has the job.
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
    // Runs whether or not the acknowledgement could be sent: a received job is kept even if the
    // sender did not learn of it.
    if (!m)
        Starter::theStarter->assignJob(job);
    else
        job->rel_ref(nullptr);
}

// Reads the child's process id and error text, acknowledges them and passes them to the job
// manager.
void StartupFailureInboundTransaction::do_command()
{
    KwStream& s = *stream;
    dprintfx(D_ALWAYS, 0, "%s Receiving startup failure message from child starter.\n", sid());
    dprintfx(0, D_PERF_HI, "@@@ StarterFailure %s\n", sid());
    if (!senderMayActOnStep())
        return;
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
    // Reached only after the acknowledgement has gone out. If that fails, the handler returns
    // earlier and the job manager is not told.
    if (JobMgr* m = manager())
        m->childStartupFailure(pid, msg);
}

// The order has no content and gets no answer. Status is 1 even when no job manager exists to
// carry it out.
void InitiateExecInboundTransaction::do_command()
{
    dprintfx(0, D_PERF_HI, "@@@ InitiateExecutable %s\n", sid());
    dprintfx(D_STARTD, 0, "%s Received INITIATE EXECUTABLE command.\n", sid());
    stream->skiprecord();
    status = 1;
    if (JobMgr* m = manager())
        m->initiateExecOrder();
}

// Answers with the full job followed by an integer element that marks the end, all in one record.
void QueryJobInboundTransaction::do_command()
{
    KwStream& s = *stream;
    dprintfx(0, D_PERF_HI, "@@@ QueryJob %s\n", sid());
    dprintfx(D_STARTD, 0, "%s Received QUERY JOB command.\n", sid());
    // The full job, its environment and arguments included, is given only
    // to its owner, an administrator or a daemon.
    if (!senderMayActOnStep())
        return;
    Element* parms = nullptr;
    // The result is kept aside while the parameters are disposed of, so that a partly decoded
    // request is released as well before the error return.
    int ok = s.route(parms) && s.skiprecord();
    // The query's parameters say nothing the answer depends on.
    if (Context* c = dynamic_cast<Context*>(parms)) {
        c->get_ref(nullptr);   // a decoded record holds no reference yet
        c->rel_ref(nullptr);
    } else
        delete parms;
    if (!ok) {
        dprintfx(D_ALWAYS, 0, "%s Cannot receive query parms, errno=%d.\n", sid(), errno);
        status = 0;
        return;
    }
    JobMgr* m = manager();
    // The answer comes from the manager's fullJob, not from getJob as in the send job handler. If
    // it is null the query fails with status 0 and no job is sent.
    Job* full = m ? m->fullJob : nullptr;
    s.encode();
    s.setRouteFlag(QUERY_JOB_ROUTE);
    if (!full || !s.route(static_cast<Element* const&>(static_cast<Element*>(full)))) {
        s.setRouteFlag(0);
        dprintfx(D_ALWAYS, 0, "%s Cannot send job to client, errno=%d.\n", sid(), errno);
        status = 0;
        return;
    }
    // A marker after the one job tells the client that no more follow. It is routed under the same
    // flag as the job, which is why the flag is reset only afterwards.
    Element* end = Element::allocate_int(9);
    ok = s.route(static_cast<Element* const&>(end));
    delete end;
    s.setRouteFlag(0);
    if (!ok || !s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, 0, "%s Cannot send ending integer indicator, errno=%d.\n", sid(), errno);
        status = 0;
        return;
    }
    status = 1;
}

void CompleteJobInboundTransaction::do_command()
{
    dprintfx(0, D_PERF_HI, "@@@ CompleteJob %s\n", sid());
    dprintfx(D_STARTD, 0, "%s Received COMPLETE JOB command.\n", sid());
    stream->skiprecord();
    status = 1;
    if (JobMgr* m = manager())
        m->completeOrder();
}

// Decodes the order into a reference-counted record and passes it to the job manager. The
// handler's own reference covers both the decoding and the call, and is dropped on every path;
// anything that needs the record for longer must take its own.
void StarterCkptOrderInboundTransaction::do_command()
{
    dprintfx(0, D_PERF_HI, "@@@ CkptOrder %s\n", sid());
    StarterCkptParms* parms = new StarterCkptParms();
    parms->get_ref("StarterCkptOrderInboundTransaction::do_command");
    status = 1;
    // A nonzero result means that the order could not be read. A readable order with no job
    // manager falls through both branches, leaving status at 1.
    if (kw_receive_ckpt_order(*stream, parms) != 0) {
        dprintfx(D_ALWAYS, 0, "%s Cannot receive the checkpoint order.\n", sid());
        status = 0;
    } else if (JobMgr* m = manager()) {
        m->ckptOrder(parms);
    }
    parms->rel_ref("StarterCkptOrderInboundTransaction::do_command");
}

// Reads one update and decides what to do by its event and the socket it came on. A REQUEST
// expects an answer, so when it is readable it gets one, 0 or the decision; other events are only
// consumed. The reference on d is released at the single exit, so new branches should not return
// early.
void StarterCkptUpdateInboundTransaction::do_command()
{
    dprintfx(0, D_PERF_HI, "@@@ CkptUpdate %s\n", sid());
    if (!senderMayActOnStep())
        return;
    JobMgr* m = manager();
    StarterCkptUpdateData* d = new StarterCkptUpdateData(m);
    d->get_ref("StarterCkptUpdateInboundTransaction::do_command");
    status = 1;
    if (kw_receive_ckpt_update(*stream, d) != 0) {
        dprintfx(D_ALWAYS, 0, "%s Cannot receive the checkpoint update.\n", sid());
        status = 0;
    } else if (Starter::theStarter && Starter::theStarter->peerOnChild && d->event != CkptUpdateData::REQUEST) {
        // The step's processes ask for checkpoints; what a checkpoint did
        // is reported on the starter's own socket only.
        dprintfx(D_ALWAYS, 0, "%s Checkpoint update (%s) on the child socket refused: only requests are taken there.\n",
                 sid(), CkptUpdateData::eventName(d->event));
        stream->skiprecord();
        status = 0;
    } else if (!m || !m->jobStep()) {
        dprintfx(D_ALWAYS, 0, "%s Checkpoint update (%s) ignored: no step is running.\n", sid(),
                 CkptUpdateData::eventName(d->event));
        // With no step to checkpoint, a request is still answered, with 0, so that the requester
        // gets a refusal and not just a closed connection.
        if (d->event == CkptUpdateData::REQUEST) status = kw_answer_ckpt_request(*stream, 0);
        else stream->skiprecord();
    } else {
        // Must run before the answer is sent, because the reply for a request is taken from
        // d->accepted.
        d->processData(m->jobStep());
        if (d->event == CkptUpdateData::REQUEST) status = kw_answer_ckpt_request(*stream, d->accepted);
        else stream->skiprecord();
    }
    d->rel_ref("StarterCkptUpdateInboundTransaction::do_command");
}

// Tells the status manager first and stops the processes second; the resume handler does the
// reverse.
void PreemptInboundTransaction::do_command()
{
    dprintfx(0, D_PERF_HI, "@@@ JobPreempt %s\n", sid());
    dprintfx(D_STARTD, 0, "%s Received PREEMPT JOB command.\n", sid());
    stream->skiprecord();
    status = 1;
    if (JobMgr* m = manager()) {
        m->statusMgr()->stepPreempt();
        // Without process tracking nothing else stops the step's
        // processes: they stand still until the resume.
        if (!ConfigStore::instance().get_bool("PROCESS_TRACKING", 0))
            m->signalStep(SIGSTOP);
    }
}

void UnpreemptInboundTransaction::do_command()
{
    dprintfx(0, D_PERF_HI, "@@@ JobResume %s\n", sid());
    dprintfx(D_STARTD, 0, "%s Received UNPREEMPT JOB command.\n", sid());
    stream->skiprecord();
    status = 1;
    if (JobMgr* m = manager()) {
        // Tests the same setting as the preempt handler, since SIGCONT is needed exactly where
        // SIGSTOP was sent. If the setting read differently in the two handlers, stopped processes
        // would stay stopped.
        if (!ConfigStore::instance().get_bool("PROCESS_TRACKING", 0))
            m->signalStep(SIGCONT);
        // The step is marked as resumed only after its processes have been told to continue.
        m->statusMgr()->stepUnpreempt();
    }
}

// Receives a count and that many process ids, applies them together and then acknowledges. A list
// that breaks off partway changes nothing.
void TaskInstancePidsUpdateInboundTransAction::do_command()
{
    KwStream& s = *stream;
    dprintfx(0, D_PERF_HI, "@@@ TaskInstancePidsUpdateCmd stepid %s\n", sid());
    if (!senderMayActOnStep())
        return;
    // Every id is read before anything is applied.
    int count = 0;
    // The count comes from the sender and sizes the vector, so it is checked first. With -1 or
    // 65537, ok becomes 0, the vector stays empty and the loop reads nothing.
    int ok = xdr_int(s.xdr(), &count) && count >= 0 && count <= MAX_TASK_PIDS;
    std::vector<int> pids(ok ? static_cast<size_t>(count) : 0);
    for (int i = 0; ok && i < count; ++i)
        ok = xdr_int(s.xdr(), &pids[static_cast<size_t>(i)]);
    if (!ok || !s.skiprecord()) {
        dprintfx(D_ALWAYS, 0, "%s Could not receive process id from pmd, errno=%d.\n", sid(), errno);
        status = 0;
        return;
    }
    // Builds the log text only; ids 41 and 57 give " Task[0]=41 Task[1]=57".
    string text;
    for (int i = 0; i < count; ++i) {
        string one;
        one.sprintf(" Task[%d]=%d", i, pids[static_cast<size_t>(i)]);
        text += one;
    }
    dprintfx(D_FULLDEBUG, 0, "%s Received task instance pids %s from pmd.\n", sid(), text.chars());
    // An empty list is passed as a null pointer with count 0, so updateTaskPids must not read
    // through the pointer in that case.
    if (JobMgr* m = manager())
        m->updateTaskPids(count ? pids.data() : nullptr, count);
    // The acknowledgement follows the update, so it tells the sender that the ids were handed on.
    // If sending it fails, status is 0 but the update stands.
    s.encode();
    int one = 1;
    if (!xdr_int(s.xdr(), &one) || !s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, 0, "%s Could not send acknowledgement tp pmd, errno=%d.\n", sid(), errno);
        status = 0;
        return;
    }
    status = 1;
}

// Reads the port and then the host name, the order in which the sender must write them. No answer
// is sent.
void SendMasterPortInboundTransaction::do_command()
{
    KwStream& s = *stream;
    dprintfx(0, D_PERF_HI, "@@@ SendMasterPortCmd stepid %s\n", sid());
    dprintfx(D_STARTD, 0, "%s Received MPICH SEND PORT command.\n", sid());
    int port = 0;
    if (!xdr_int(s.xdr(), &port)) {
        dprintfx(D_ALWAYS, 0, "%s Cannot receive Master port number, errno=%d.\n", sid(), errno);
        status = 0;
        return;
    }
    string host;
    // The end of the record is part of the test, so host and port reach the job manager only as a
    // complete pair.
    if (!s.route(host) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, 0, "%s Cannot receive Master Host name, errno=%d.\n", sid(), errno);
        status = 0;
        return;
    }
    status = 1;
    if (JobMgr* m = manager())
        m->setMasterHostPort(host, port);
}

// Takes the end of a task on another machine: task id, wait status and limit flag, in the order
// SendTaskStatusOutboundTransaction writes them. No answer is sent.
void SendTaskStatusInboundTransaction::do_command()
{
    KwStream& s = *stream;
    dprintfx(0, D_PERF_HI, "@@@ SendTaskStatusCmd stepid %s\n", sid());
    dprintfx(D_STARTD, 0, "%s Received MPICH SEND TASK STATUS command.\n", sid());
    int taskId = 0, waitStatus = 0, limit = 0;
    if (!xdr_int(s.xdr(), &taskId)) {
        dprintfx(D_ALWAYS, 0, "%s Cannot receive Task Id, errno=%d.\n", sid(), errno);
        status = 0;
        return;
    }
    if (!xdr_int(s.xdr(), &waitStatus)) {
        dprintfx(D_ALWAYS, 0, "%s Cannot receive Task Exit code, errno=%d.\n", sid(), errno);
        status = 0;
        return;
    }
    if (!xdr_int(s.xdr(), &limit) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, 0, "%s Cannot receive Task Limit Exceeded, errno=%d.\n", sid(), errno);
        status = 0;
        return;
    }
    // Set before the sender is checked: the message was received properly, so a later refusal is
    // logged but does not count as a failed transaction.
    status = 1;
    JobMgr* m = manager();
    if (!m)
        return;
    // Only the step's own machines report their tasks' ends, and only to
    // the machine of the master task, the one that knows them all.
    string peer(peerName() ? peerName() : "");
    // A connection without a peer name gives an empty string, which is looked up like any other
    // name and logged as an unknown machine if refused.
    if (!m->isStepMachine(peer)) {
        dprintfx(D_ALWAYS, 0, "%s The status of task %d from %s is refused: the sender is no machine of the step.\n",
                 sid(), taskId, peer.empty() ? "an unknown machine" : peer.chars());
        return;
    }
    m->processTaskStatus(static_cast<unsigned int>(taskId), static_cast<unsigned int>(waitStatus), peer, limit);
}

namespace {

// 151 and 188: the step's partition id and its id to a client of the
// library, then the client's acknowledgement. 1 when the acknowledgement
// was read; the partition id in partition.
int sendHexaspanJobInfo(KwStream& s, string& partition)
{
    // Uses the manager's job or, before there is a manager, the assigned one. With no job or no
    // step both strings stay empty and are still sent, so the client gets a well-formed reply.
    JobMgr* m = manager();
    Job* job = m ? m->getJob() : (Starter::theStarter ? Starter::theStarter->assignedJob() : nullptr);
    UiLink<JobStep>* cur = nullptr;
    Step* step = job ? job->getFirstJobStep(cur) : nullptr;
    partition = step ? step->partitionId : string();
    string name = step ? step->id() : string();
    s.skiprecord();
    s.encode();
    dprintfx(D_ALWAYS, 0, "%s Hexaspan partition id %s.\n", sid(), partition.chars());
    if (!s.route(partition)) {
        dprintfx(D_ALWAYS, 0, "%s Could not send Hexaspan partition id to API, errno=%d.\n", sid(), errno);
        return 0;
    }
    dprintfx(D_ALWAYS, 0, "%s Hexaspan Job Name %s.\n", sid(), name.chars());
    if (!s.route(name)) {
        dprintfx(D_ALWAYS, 0, "%s Could not send Hexaspan job name to API, errno=%d.\n", sid(), errno);
        return 0;
    }
    int ack = 0;
    // The comma expression turns the stream to decoding only after the outgoing record has been
    // flushed, then reads the acknowledgement. Its value is not examined; being able to read it is
    // what counts.
    if (!s.endofrecord(TRUE) || (s.decode(), !xdr_int(s.xdr(), &ack)) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, 0, "%s Could not receive ack or skip record from API, errno=%d.\n", sid(), errno);
        return 0;
    }
    return 1;
}

}  // namespace

// The exchange is done entirely by sendHexaspanJobInfo, whose result becomes status; the partition
// string is of no further use here.
void QxJobInfoInboundTransaction::do_command()
{
    dprintfx(0, D_PERF_HI, "@@@ QxJobInfoCmd %s\n", sid());
    dprintfx(D_ALWAYS, 0, "%s Receiving request for Hexaspan job info.\n", sid());
    if (!senderMayActOnStep())
        return;
    string partition;
    status = sendHexaspanJobInfo(*stream, partition);
}

// Runs the same exchange as the job info command, then has the job manager reject the step, naming
// the partition that was just sent to the client.
void QxJobErrorInboundTransaction::do_command()
{
    dprintfx(0, D_PERF_HI, "@@@ QxJobErrorCmd %s\n", sid());
    dprintfx(D_ALWAYS, 0, "%s Receiving request for Hexaspan job error.\n", sid());
    if (!senderMayActOnStep())
        return;
    string partition;
    status = sendHexaspanJobInfo(*stream, partition);
    JobMgr* m = manager();
    // An exchange that broke off does not reject the step; the client must first have acknowledged
    // the ids.
    if (!status || !m)
        return;
    // For step s.1.0 and partition P7 the text reads "Hexaspan Step s.1.0 is rejected because
    // partition P7 failed to boot."
    string reason("Hexaspan Step ");
    reason += m->jobStep()->id();
    reason += " is rejected because partition ";
    reason += partition;
    reason += " failed to boot.";
    m->rejectOrder(reason);
}

// Takes an error text from the step's side, acknowledges it and removes the step with that text as
// the reason.
void MpichErrorInboundTransaction::do_command()
{
    KwStream& s = *stream;
    dprintfx(D_ALWAYS, 0, "%s Receiving MpichErrorCmd from API.\n", sid());
    if (!senderMayActOnStep())
        return;
    string message;
    if (!s.route(message) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, 0, "%s Could not receive  error_msg  from API, errno=%d.\n", sid(), errno);
        status = 0;
        return;
    }
    s.encode();
    int ack = 0;
    status = xdr_int(s.xdr(), &ack) && s.endofrecord(TRUE);
    if (!status)
        dprintfx(D_ALWAYS, 0, "%s Could not send ack to API, errno=%d.\n", sid(), errno);
    // Not tied to status: once the message has been read, the step is removed even if the
    // acknowledgement could not be sent.
    if (JobMgr* m = manager())
        m->removeStep(message);
}

// Records a new schedd host for the job, in memory and in the status file. A missing job or a
// failed save is only logged, so the acknowledgement of 1 means that the host name was received,
// not that it was stored.
void MoveSpoolJobsInboundTransaction::do_command()
{
    KwStream& s = *stream;
    dprintfx(0, D_PERF_HI, "@@@ MoveSpoolJobsCmd %s\n", sid());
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
        // The job in memory changes first and keeps the new host even if the status file cannot be
        // updated.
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

// Each number must match the one the sender uses for that command. The handlers registered here
// with step or QUERY check the sender themselves through senderMayActOnStep; a new handler at
// either level needs the same call before it reads its request.
void registerStarterCommands(NetProcess* p)
{
    // The execution daemon of this machine sends its orders; the starter
    // of another machine of the step its task status (168, which comes
    // over this machine's sockets while the starter has no port of its
    // own); the step's own processes their reports, and a client its job
    // query.
    const CommandPrivilege& startd = CommandPrivilege::DAEMON_ONLY_LOCAL;
    const CommandPrivilege& step = CommandPrivilege::USER_REQUEST;
    p->registerCommand(75, "Ping", CommandDriver<PingInboundTransaction>::run, startd);
    p->registerCommand(88, "SendJob", CommandDriver<SendJobInboundTransaction>::run, startd);
    p->registerCommand(78, "JobLimit", CommandDriver<JobLimitInboundTransaction>::run, startd);
    p->registerCommand(128, "JobStepCmd", CommandDriver<JobStepInboundTransaction>::run, startd);
    p->registerCommand(87, "StarterFailure", CommandDriver<StartupFailureInboundTransaction>::run, step);
    p->registerCommand(64, "InitiateExecutable", CommandDriver<InitiateExecInboundTransaction>::run, startd);
    p->registerCommand(31, "QueryJob", CommandDriver<QueryJobInboundTransaction>::run, CommandPrivilege::QUERY);
    p->registerCommand(89, "CompleteJob", CommandDriver<CompleteJobInboundTransaction>::run, startd);
    p->registerCommand(94, "CkptOrder", CommandDriver<StarterCkptOrderInboundTransaction>::run, startd);
    p->registerCommand(93, "CkptUpdate", CommandDriver<StarterCkptUpdateInboundTransaction>::run, step);
    p->registerCommand(95, "JobPreempt", CommandDriver<PreemptInboundTransaction>::run, startd);
    p->registerCommand(96, "JobResume", CommandDriver<UnpreemptInboundTransaction>::run, startd);
    p->registerCommand(122, "TaskInstancePidsUpdateCmd", CommandDriver<TaskInstancePidsUpdateInboundTransAction>::run,
                       step);
    p->registerCommand(151, "QxJobInfoCmd", CommandDriver<QxJobInfoInboundTransaction>::run, step);
    p->registerCommand(156, "MoveSpoolJobsCmd", CommandDriver<MoveSpoolJobsInboundTransaction>::run, startd);
    p->registerCommand(163, "SendMasterPortCmd", CommandDriver<SendMasterPortInboundTransaction>::run, startd);
    p->registerCommand(168, "SendTaskStatusCmd", CommandDriver<SendTaskStatusInboundTransaction>::run,
                       CommandPrivilege::DAEMON_ONLY_FROM_CLUSTER);
    p->registerCommand(188, "QxJobErrorCmd", CommandDriver<QxJobErrorInboundTransaction>::run, step);
}
