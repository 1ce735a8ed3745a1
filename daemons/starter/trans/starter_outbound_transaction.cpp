/*
 * Carries the starter's outgoing requests and reports to the startd, the schedd or, for a startup
 * failure, the parent starter. Each do_command writes its request on the shared stream and, except
 * for the pid notice, turns the stream to decode and reads a reply. A broken exchange clears
 * status and returns early; in the classes built on StarterOutboundTransaction a completed one
 * sets succeeded. That base also supplies the default target, the retry count and the reInit that
 * decides between a resend and giving up, and reports the final outcome through
 * Starter::setOutboundResult.
 */
#include "trans/starter_outbound_transaction.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "foundation/concurrency/thread.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/file_desc.h"
#include "foundation/wire/kw_stream.h"
#include "jobmgr/job_mgr.h"
#include "kwapi/file/net_file.h"
#include "kwapi/trans/machine_queue.h"
#include "kwapi/trans/starter_protocol.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "starter/starter.h"
#include "status/status_mgr.h"

namespace {

// Points into the static Starter::step_id instead of copying it, so use the result at once and
// don't keep it across a change of step_id.
const char* sid()
{
    return Starter::step_id.chars();
}

}  // namespace

// Defaults for a request to the startd. Derived constructor bodies run after this one and may
// overwrite them, as the schedd requests do with targetDaemon and the tasks-terminated notice with
// retryLimit.
StarterOutboundTransaction::StarterOutboundTransaction(int code)
    : OutboundTransAction(code, KW_SOCK_STREAM), retryCount(0), retryLimit(3), succeeded(0)
{
    sourceDaemon = KW_ROUTE_STARTER;
    targetDaemon = KW_ROUTE_STARTD;
}

StarterOutboundTransaction::~StarterOutboundTransaction() {}

const char* StarterOutboundTransaction::transName()
{
    return "Starter";
}

// Writes stepId as one record and reads the peer's integer into answer. The stream must be
// encoding on entry and is left decoding, so the caller can read what follows directly. Returns 1
// once an answer has arrived, whatever its value: judging it is the caller's part. On 0, status is
// already cleared and the caller only has to return. peer is used for the log alone.
int StarterOutboundTransaction::requestJobStep(string& stepId, const char* peer, int& answer)
{
    KwStream& s = *stream;
    dprintfx(D_ALWAYS, 0, "%s Sending request for job step, %s.\n", sid(), stepId.chars());
    // The tests short-circuit: with status already 0 nothing is written, and an id that failed to
    // go out is not followed by an end of record.
    if (!status || !s.route(stepId) || !s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, 0, "%s GetStep failed, could not send job step id, errno=%d.\n", sid(), errno);
        status = 0;
        return 0;
    }
    s.decode();
    if (!xdr_int(s.xdr(), &answer) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, 0, "%s Could not receive ack of step id from the %s, errno=%d.\n", sid(), peer, errno);
        status = 0;
        return 0;
    }
    return 1;
}

// Counts this failure, then picks a resend or an end to the series. With the default limit of 3,
// failures 1, 2 and 3 are resent and failure 4 gives up, so a series has at most four attempts.
OutboundTransAction::_reinit_rc StarterOutboundTransaction::reInit(int attempts)
{
    (void)attempts;
    ++retryCount;
    logFailedAttempt();
    if (retryCount <= retryLimit)
        return REINIT_RESEND;
    MachineQueue* q = getQueue();
    // Text for the log only: the startd's stream path for a path queue, or the queue's host name
    // when there is no Starter object; otherwise the port, shown as 0 when there is no queue.
    string dest;
    if (q && q->kind() == MachineQueue::UNIX_QUEUE)
        dest.sprintf("path %s", Starter::theStarter
                                    ? StarterProtocol::startdStreamPath(Starter::theStarter->commDirectory().chars())
                                          .c_str()
                                    : q->hostName());
    else
        dest.sprintf("port %d", q ? q->port() : 0);
    logGivenUp(dest);
    // A port queue gives up; a path queue asks for one more series on a
    // fresh queue (the caller treats a second such answer as a failure).
    int pathQueue = q && q->kind() == MachineQueue::UNIX_QUEUE;
    // Without the reset, a further series with this same transaction would give up at its first
    // failure, the count being past the limit already.
    if (pathQueue)
        retryCount = 0;
    // 2 stands for the further series, 1 for plain failure. A missing queue counts as the port
    // case and gives 1.
    if (Starter::theStarter)
        Starter::theStarter->setOutboundResult(pathQueue ? 2 : 1);
    return REINIT_GIVE_UP;
}

// Runs after reInit has counted the failure, so the first one logs retry_count=1.
void StarterOutboundTransaction::logFailedAttempt()
{
    dprintfx(D_ALWAYS, 0, "%s %s outbound transaction failed, retry_count=%d.\n", sid(), transName(), retryCount);
}

void StarterOutboundTransaction::logGivenUp(const string& destination)
{
    dprintfx(D_ALWAYS, 0, "%s Failed to transmit %s outbound transaction to %s.\n", sid(), transName(),
             destination.chars());
}

// ---------------------------------------------------------------------

void StarterStatusOutboundTransaction::logFailedAttempt()
{
    // Replaces the base wording entirely, so transName() plays no part in a status report's log
    // lines.
    dprintfx(D_ALWAYS, 0, "%s Status outbound transaction failed, retry_count=%d.\n", sid(), retryCount);
}

void StarterStatusOutboundTransaction::logGivenUp(const string& destination)
{
    dprintfx(D_ALWAYS, 0, "%s Failed to transmit status outbound transaction to %s.\n", sid(), destination.chars());
}

// Encodes the status once, at construction, and do_command sends those stored bytes. A resend
// therefore repeats the same snapshot, even if the step's status has moved on since. reportedState
// is read here too, so the log names the state as it was when the report was prepared; without a
// status manager it stays 0.
StarterStatusOutboundTransaction::StarterStatusOutboundTransaction(JobMgr* mgr, Step* s)
    : StarterOutboundTransaction(CMD_JobStatus), bufferStream(nullptr), ack(-1), jobMgr(mgr), step(s),
      reportedState(0)
{
    buffer.dptr = nullptr;
    buffer.dsize = 0;
    if (step)
        stepId = step->id();
    if (mgr && mgr->statusMgr())
        reportedState = mgr->statusMgr()->stepState();
    dprintfx(D_STARTD, 0, "%s Preparing step buffer to send %s status to Startd\n", sid(),
             Status::stateName(reportedState));
    // Encodes into buffer in memory, not to the peer; buffer must outlive this stream.
    bufferStream = new KwStream(&buffer, XDR_ENCODE);
    // Packs 5 into the top four bits, 4 into the next four and the command code into the low 24,
    // giving 0x54000000 | code. The mask keeps the code from spilling into the two upper fields.
    bufferStream->setRouteFlag((5u << 28) | (4u << 24) | (CMD_JobStatus & 0xFFFFFFu));
    // The buffer holds the step's status on this machine, as it is now.
    Status* st = mgr && mgr->statusMgr() ? mgr->statusMgr()->statusRec() : nullptr;
    // The flush belongs to the success test: encoded data may still sit in the stream until it is
    // pushed out to buffer. A missing status record skips both calls and counts as a failure to
    // buffer.
    int ok = st && st->route(*bufferStream) && xdrbuf_flush(bufferStream->xdr());
    bufferStream->setRouteFlag(0);
    if (!ok)
        dprintfx(D_ALWAYS, 0, "%s Failed to buffer step.\n", sid());
}

// The stream goes first because it was built on &buffer. The bytes behind buffer.dptr belong to
// this object and are released with free, not delete; a pointer that is still null is harmless
// there.
StarterStatusOutboundTransaction::~StarterStatusOutboundTransaction()
{
    delete bufferStream;
    free(buffer.dptr);
}

// Sends the step id and the prepared bytes in one record, then waits for the acknowledgement. Its
// value is kept in ack but not tested here: having received it is what sets succeeded.
void StarterStatusOutboundTransaction::do_command()
{
    KwStream& s = *stream;
    dprintfx(D_ALWAYS, 0, "%s Sending %s status to Startd\n", sid(), Status::stateName(reportedState));
    if (!status || !s.route(stepId)) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 52, "%1$s: 2539-426 Cannot send step id %2$s.\n",
                 Starter::programName(), stepId.chars());
        status = 0;
        return;
    }
    // Copies the pointer and size, not the bytes. Whatever route does to d, the member keeps its
    // values for a resend and for the destructor's free.
    datum d = buffer;
    if (!s.route(&d)) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 50, "%1$s: 2539-424 Cannot send step %2$s.\n", Starter::programName(),
                 stepId.chars());
        status = 0;
        return;
    }
    if (!s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 51, "%1$s: 2539-425 Cannot send end of record for step %2$s.\n",
                 Starter::programName(), stepId.chars());
        status = 0;
        return;
    }
    s.decode();
    if (!xdr_int(s.xdr(), &ack) || !s.skiprecord()) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 53, "%1$s: 2539-427 Error receiving acknowledgement for step %2$s.\n",
                 Starter::programName(), stepId.chars());
        status = 0;
        return;
    }
    succeeded = 1;
}

// ---------------------------------------------------------------------

UserTasksTerminatedOutboundTransaction::UserTasksTerminatedOutboundTransaction(const string& id)
    : StarterOutboundTransaction(CMD_UserTasksTerminatedTx), stepId(id)
{
    // Overrides the base limit of 3: ten failures are resent and the eleventh gives up.
    retryLimit = 10;
}

void UserTasksTerminatedOutboundTransaction::do_command()
{
    KwStream& s = *stream;
    dprintfx(D_FULLDEBUG, 0, "%s Sending UserTasksTerminatedTx to startd.\n", stepId.chars());
    if (!status || !s.route(stepId) || !s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, 0, "%s Could not send step id to Startd, errno=%d.\n", stepId.chars(), errno);
        status = 0;
        return;
    }
    s.decode();
    // Read to complete the exchange; the value itself is not looked at.
    int ack = 0;
    if (!xdr_int(s.xdr(), &ack) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, 0, "%s Could not receive ack of step id from the Startd, errno=%d.\n", stepId.chars(),
                 errno);
        status = 0;
        return;
    }
    succeeded = 1;
}

// ---------------------------------------------------------------------

SendJobStepOutboundTransaction::SendJobStepOutboundTransaction(Job* j, const string& id)
    : StarterOutboundTransaction(CMD_SendJobStep), job(j), stepId(id)
{
}

// A three-part exchange: the id goes out and an answer comes back, the job is read into the
// caller's object, and an acknowledgement is sent. job is used without a null check, so the caller
// must supply one and keep it alive until the transaction ends.
void SendJobStepOutboundTransaction::do_command()
{
    KwStream& s = *stream;
    int answer = 0;
    if (!requestJobStep(stepId, "Startd", answer))
        return;
    // A refusal, not a broken connection: status is left as it is, and the outcome is posted here
    // as 1, the value reInit uses for plain failure.
    if (answer == StarterProtocol::NOT_FOUND) {
        dprintfx(D_ALWAYS, 0, "%s Request for job step from Startd failed.\n", sid());
        if (Starter::theStarter)
            Starter::theStarter->setOutboundResult(1);
        succeeded = 0;
        return;
    }
    // Must be set before job->route. The stream is still decoding after requestJobStep, so route
    // fills job from the peer.
    s.setRouteFlag(StarterProtocol::JOB_TO_STARTER);
    if (!job->route(s) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, 0, "%s Could not receive job step from Startd.\n", sid());
        status = 0;
        return;
    }
    // The direction turns once more, since the last part goes from here to the startd.
    s.encode();
    int one = StarterProtocol::ACK_HAS_JOB;
    if (!xdr_int(s.xdr(), &one) || !s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, 0, "Job -.-.- could not send ack to Startd.\n");
        status = 0;
        return;
    }
    succeeded = 1;
}

// ---------------------------------------------------------------------

AvailableStarterOutboundTransaction::AvailableStarterOutboundTransaction()
    : StarterOutboundTransaction(CMD_AvailableStarterCmd)
{
}

// One-way: no reply is read, so succeeded means only that the record was written, not that the
// startd acted on it.
void AvailableStarterOutboundTransaction::do_command()
{
    KwStream& s = *stream;
    int pid = static_cast<int>(getpid());
    dprintfx(D_ALWAYS, 0, "Sending starter pid %d.\n", pid);
    if (!status || !xdr_int(s.xdr(), &pid) || !s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, 0, " could not send Starter Pid %d, errno=%d.\n", pid, errno);
        status = 0;
        return;
    }
    succeeded = 1;
}

// ---------------------------------------------------------------------

GetCredentialsOutboundTransaction::GetCredentialsOutboundTransaction(JobMgr* mgr, Credential* cred,
                                                                     const string& id)
    : StarterOutboundTransaction(CMD_SendCredentials), jobMgr(mgr), credential(cred), stepId(id)
{
    targetDaemon = KW_ROUTE_SCHEDD;
}

// The reply has no leading answer code; the credential's own data follows the request directly. A
// null credential is noticed only after the request has gone out, and is treated like a failed
// read.
void GetCredentialsOutboundTransaction::do_command()
{
    KwStream& s = *stream;
    dprintfx(D_ALWAYS, 0, "%s Sending request for credentials to Schedd\n", stepId.chars());
    s.encode();
    if (!status || !s.route(stepId) || !s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, 0, "%s GetCredentials failed, could not send step id to Schedd, errno=%d.\n",
                 stepId.chars(), errno);
        status = 0;
        return;
    }
    s.decode();
    if (!credential || !credential->route(s)) {
        dprintfx(D_ALWAYS, 0, "%s Error receiving credentials, errno =%d.\n", stepId.chars(), errno);
        status = 0;
        return;
    }
    // The credential is complete by now, so the result of skipping the rest of the record doesn't
    // affect success.
    s.skiprecord();
    dprintfx(D_FULLDEBUG, 0, "%s Received credentials.\n", stepId.chars());
    succeeded = 1;
}

// ---------------------------------------------------------------------

GetExecutableOutboundTransaction::GetExecutableOutboundTransaction(JobMgr* mgr, Step* s, const string& dir,
                                                                   const string& path, string* msg)
    : StarterOutboundTransaction(CMD_SendExecutable), jobMgr(mgr), step(s), runDir(dir), target(path),
      message(msg), openFailed(0), owner((uid_t)-1), group((gid_t)-1)
{
    // Replaces the startd set by the base constructor. owner and group start at -1, which
    // do_command takes as leaving the new file's ownership alone.
    targetDaemon = KW_ROUTE_SCHEDD;
}

// Receives the executable into a temporary file and renames it to target as the last step on disk,
// so target keeps its former content whenever an earlier step fails.
void GetExecutableOutboundTransaction::do_command()
{
    KwStream& s = *stream;
    string id = step ? step->id() : string();
    dprintfx(D_ALWAYS, 0, "%s Sending request for executable to Schedd\n", id.chars());
    s.encode();
    if (!status || !s.route(id) || !s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, 0, "%s GetExecutable failed, could not send job step id to Schedd, errno=%d.\n",
                 id.chars(), errno);
        status = 0;
        return;
    }
    s.decode();
    int answer = 0;
    if (!xdr_int(s.xdr(), &answer) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, 0, "%s Could not receive ack of step id from the Schedd, errno=%d.\n", id.chars(), errno);
        status = 0;
        return;
    }
    // Unlike the job step request, a negative answer here clears status, just as a transport error
    // does.
    if (answer == 0) {
        dprintfx(D_ALWAYS, 0, "%s Schedd could not locate executable for step, %s.\n", id.chars(), id.chars());
        status = 0;
        return;
    }
    // A new file of our own beside the target, never one left there
    // before: a longer leftover can leave no trailing bytes, and no link
    // planted in the directory is followed.
    string temp;
    // For target /run/prog and pid 4242 this gives /run/prog.4242.recv. Staying in the target's
    // directory keeps the later rename within one file system.
    temp.sprintf("%s.%d.recv", target.chars(), static_cast<int>(getpid()));
    // O_EXCL refuses an existing name, so a leftover from an earlier attempt under the same pid
    // has to go first. A missing file is no error here.
    unlink(temp.chars());
    int fd = ::open(temp.chars(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) {
        // Saved at once, because the formatting calls below may change errno.
        int e = errno;
        if (message)
            dprintfToBuf(*message, 0x82, 1, 3, "%s: Cannot open file %s in mode %o. errno=%d [%s]\n",
                         Starter::programName(), temp.chars(), O_WRONLY | O_CREAT, e, strerror(e));
        // Lets a local open failure be told apart from the other failures, which clear status as
        // well but leave this flag alone.
        openFailed = 1;
        status = 0;
        return;
    }
    dprintfx(D_FULLDEBUG, 0, "%s Opened executable file, %s\n", id.chars(), temp.chars());
    FileDesc* file = new FileDesc(fd);
    NetFile nf(temp.chars(), file, &s);
    int rc = nf.receiveFile();
    unsigned long long bytes = nf.bytesMoved();
    int ok = rc >= 0;
    // The staged copy of a checkpointable step outlives this run: a
    // restart compares the copy it fetches with it, so it is on disk
    // before it takes the target's name. Any other step's copy serves
    // this run alone (a crash of the machine ends the run, and the next
    // dispatch fetches it anew over whatever is left): it is not synced.
    StepVars* vars = step ? step->stepVars() : nullptr;
    // A step without vars is treated as checkpointable, so the doubtful case is synced too. A
    // failed fsync fails the whole transfer.
    if (ok && (vars == nullptr || vars->checkpoint != StepVars::CHECKPOINT_NO)) {
        // The braces end disk's lifetime right after the fsync, before the ownership change.
        ControlGivenUp disk;
        ok = fsync(fd) == 0;
    }
    // Works on the open descriptor, so it reaches the received file itself, and comes before the
    // rename, so target doesn't appear under the wrong owner.
    if (ok && owner != (uid_t)-1 && fchown(fd, owner, group) != 0)
        ok = 0;
    // Comes after fsync and fchown, which still need the descriptor, and before the rename.
    delete file;
    if (!ok) {
        dprintfx(D_ALWAYS, 0, "%s Error receiving executable file, errno =%d.\n", id.chars(), errno);
        unlink(temp.chars());
        status = 0;
        return;
    }
    // Replaces an existing target in one step: a process opening it gets the old file or the
    // complete new one.
    if (rename(temp.chars(), target.chars()) != 0) {
        int e = errno;
        dprintfx(D_ALWAYS, 0, "%s Error receiving executable file, errno =%d.\n", id.chars(), e);
        unlink(temp.chars());
        status = 0;
        return;
    }
    string count;
    count.sprintf("%llu", bytes);
    dprintfx(D_FULLDEBUG, 0, "%s Received executable file, received %s bytes.\n", id.chars(), count.chars());
    s.skiprecord();
    succeeded = 1;
}

// ---------------------------------------------------------------------

StartupFailureOutboundTransaction::StartupFailureOutboundTransaction(const string& msg, JobMgr* mgr)
    : OutboundTransAction(CMD_StarterFailure, KW_SOCK_STREAM), remaining(3), message(msg), jobMgr(mgr)
{
    sourceDaemon = KW_ROUTE_STARTER;
    targetDaemon = KW_ROUTE_STARTER;
}

StartupFailureOutboundTransaction::~StartupFailureOutboundTransaction() {}

// Sends the pid and the message in one record, in that order, and waits for an acknowledgement
// whose value is not examined.
void StartupFailureOutboundTransaction::do_command()
{
    KwStream& s = *stream;
    dprintfx(D_ALWAYS, 0, "%s Sending startup failure message to parent Starter.\n", sid());
    int pid = static_cast<int>(getpid());
    if (!status || !xdr_int(s.xdr(), &pid)) {
        dprintfx(D_ALWAYS, 0, "%s Could not send process id to parent Starter, errno=%d.\n", sid(), errno);
        status = 0;
        return;
    }
    if (!s.route(message)) {
        dprintfx(D_ALWAYS, 0, "%s Could not send startup error message to parent Starter, errno=%d.\n", sid(),
                 errno);
        status = 0;
        return;
    }
    int ack = -1;
    s.endofrecord(TRUE);
    s.decode();
    if (!xdr_int(s.xdr(), &ack) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, 0, "%s Could not receive acknowledgement from parent Starter, errno=%d.\n", sid(), errno);
        status = 0;
        return;
    }
}

// Keeps its own countdown: from 3, the first two failures are resent and the third gives up, so
// three attempts in all. Nothing is posted through setOutboundResult.
OutboundTransAction::_reinit_rc StartupFailureOutboundTransaction::reInit(int attempts)
{
    (void)attempts;
    return --remaining > 0 ? REINIT_RESEND : REINIT_GIVE_UP;
}
