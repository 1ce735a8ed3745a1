// MoveSpoolJobs (156) at the job queue daemon: one moved job received.
#include "trans/move_spool_jobs_inbound_transaction.h"

#include <cstdarg>
#include <cstring>

#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_printer.h"
#include "foundation/objects/element.h"
#include "foundation/wire/identity.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/spool/job_queue.h"
#include "kwapi/spool/spool_file.h"
#include "queue/kv_job.h"
#include "queue/schedd_job.h"
#include "records/job/credential.h"
#include "records/machine/machine.h"
#include "trans/move_spool_jobs_cm_outbound_transaction.h"

namespace
{

const char* const kFn = "virtual void MoveSpoolJobsInboundTransaction::do_command()";
const char* const kCmd = "kwmovespool";

}  // namespace

string move_spool_text(int set, int number, const char* def, ...)
{
    // The arguments pass through C varargs, where types are not checked, so callers hand over
    // chars() pointers and not string objects.
    string text;
    va_list ap;
    va_start(ap, def);
    vorax_format_message(text, D_CATALOG, set, number, def, ap);
    va_end(ap);
    return text;
}

string move_spool_not_found_text(const char* prefix, const string& jobId)
{
    // The plain %s fields are filled in order: the prefix, which brings its own colon and space,
    // and then the job id.
    return move_spool_text(56, 18,
                           "%s2539-843 The Schedd cannot find the recently arrived job %s in the job tree. No further "
                           "processing of the job will occur.\n",
                           prefix, jobId.chars());
}

MoveSpoolJobsInboundTransaction::MoveSpoolJobsInboundTransaction(KwStream& s, Machine* m)
    : InboundTransAction(s, m), myMachine(nullptr), jobRecord(nullptr), job(nullptr)
{
    KvDaemon* d = KvDaemon::theKvDaemon;
    if (d) {
        // The destructor releases the reference on this machine. Without a daemon object both the
        // machine and the host name stay unset, which is why the destructor tests for null.
        myMachine = Machine::get_machine(d->hostName());
        myHostName = d->hostName();
    }
}

MoveSpoolJobsInboundTransaction::~MoveSpoolJobsInboundTransaction()
{
    if (myMachine) myMachine->rel_ref("MoveSpoolJobsInboundTransaction");
}

int MoveSpoolJobsInboundTransaction::reply(int value)
{
    KwStream& s = *stream;
    // Turns the stream to writing and leaves it so: a caller that reads next must call decode()
    // first. The return value is 0 if either the int or the end of record could not be written.
    s.encode();
    int v = value;
    int ok = s.route(v);
    if (ok) ok = s.endofrecord(TRUE);
    return ok;
}

string MoveSpoolJobsInboundTransaction::apiHost() const
{
    return machine ? machine->name : string("");
}

void MoveSpoolJobsInboundTransaction::report(int result, const string& message, int finalFlag)
{
    // Passes the job along, so it has to run before cleanup or fail sets job to null.
    KvDaemon::theKvDaemon->sendMoveSpoolReturnData(job, 1, result, message, apiPort, apiHost(), finalFlag);
}

void MoveSpoolJobsInboundTransaction::fail(int answer, int result, const string& message, int finalFlag,
                                           const char* logFormat)
{
    // The peer gets its answer first, then the log and the report follow, and the job is let go
    // last. A failed write only shows in status; the rest still runs. job must not be null here.
    status = reply(answer);
    // logFormat must take exactly two strings, the function name and the message, in that order.
    dprintfx(D_ALWAYS, 0, logFormat, kFn, message.chars());
    report(result, message, finalFlag);
    // A set jobRecord means the job is in the trees, its record is locked and do_command has
    // already dropped its own reference, so cleanup undoes all that. Otherwise that reference is
    // still held and is the only thing to give back.
    if (jobRecord) {
        cleanup(kFn);
        return;
    }
    job->rel_ref(kFn);
    job = nullptr;
}

void MoveSpoolJobsInboundTransaction::cleanup(const char* fn)
{
    KvDaemon& d = *KvDaemon::theKvDaemon;
    // Needs jobRecord found and locked. The files and the job go while the lock is held, so no
    // other holder of the lock sees the job half removed; the record is released last because
    // UnLock still uses it.
    d.clearSpoolDirectory(job, 1);
    d.terminateJob(job, 0);
    jobRecord->UnLock(fn);
    schedd_job_release(jobRecord, fn);
    jobRecord = nullptr;
    job = nullptr;
}

// Receives one job in steps, each confirmed with a 1: after the header, after the job is entered,
// after the executables, and after the commit. An interactive job skips the executables step, so
// its sender reads three answers instead of four. Until the job is entered, a refusal only drops
// the reference; after that it also removes the job and its spool files.
void MoveSpoolJobsInboundTransaction::do_command()
{
    KvDaemon& d = *KvDaemon::theKvDaemon;
    KwStream& s = *stream;
    dprintfx(D_FULLDEBUG, 0, "(MOVE_SPOOL_JOBS) %s:  Processing job.\n", kFn);

    // Moved jobs run as their owners: only an administrator (root or a
    // VORAX_ADMIN user, by the connection's authenticated identity) may
    // hand them over.
    const Identity& who = s.identity();
    if (!who.valid() || !(who.uid() == 0 || who.isAdministrator())) {
        // The first record is skipped unread, so the refusal is written at a record boundary and
        // nothing of the request is acted on.
        s.decode();
        s.skiprecord();
        dprintfx(D_ALWAYS | D_CATALOG, 0, 41, 4, "%1$s: %2$s from %3$s is refused: %4$s.\n", dprintf_command(),
                 "MoveSpoolJobsCmd", who.valid() ? who.getIdentity() : peerName(),
                 "only an administrator may move jobs into this job queue daemon");
        status = reply(-1);
        return;
    }

    int lastJob = 0;
    string originalScheddHost;
    s.decode();
    if (!s.route(lastJob)) {
        dprintfx(D_ALWAYS, 0, "(MOVE_SPOOL_JOBS): Error receiving last_job from API.\n");
        status = reply(-1);
        return;
    }
    dprintfx(0, D_PERF_HI, "@@@ MoveSpoolJobsCmd lastjob %d\n", lastJob);
    if (lastJob == 1) dprintfx(D_FULLDEBUG, 0, "(MOVE_SPOOL_JOBS) %s: Received last_job.\n", kFn);
    if (!s.route(apiPort)) {
        dprintfx(D_ALWAYS, 0, "(MOVE_SPOOL_JOBS): Error receiving api_port from API.\n");
        status = reply(-1);
        return;
    }
    if (!s.route(originalScheddHost)) {
        dprintfx(D_ALWAYS, 0, "(MOVE_SPOOL_JOBS): Error receiving original_schedd_host of jobs from API.\n");
        status = reply(-1);
        return;
    }
    s.skiprecord();
    // A failed write here shows at the next read.
    status = reply(1);

    // The job comes in its job store form: states, machines and statuses.
    s.decode();
    Element* e = nullptr;
    // The store's route applies to this one decode. The old flag is put back at once, whether or
    // not the decode worked, because the transfers that follow use the same stream.
    unsigned int route = s.routeFlag();
    s.setRouteFlag(JobQueue::SPOOL_ROUTE);
    int decoded = Element::route_decode(s, e);
    s.setRouteFlag(route);
    // An element that decoded but is not a job also gives null here and is refused like an
    // unreadable one.
    job = decoded ? dynamic_cast<KvJob*>(e) : nullptr;
    if (job == nullptr) {
        dprintfx(D_ALWAYS, 0, "(MOVE_SPOOL_JOBS) %s: Cannot receive job from kw_move_spool API %s.\n", kFn, peerName());
        // Frees an element of the wrong type; after a failed decode e may still be null.
        if (e) e->deallocate();
        status = reply(-1);
        return;
    }
    // This reference carries the job through the checks below. fail drops it, or do_command does
    // once the trees hold the job.
    job->get_ref(kFn);
    s.skiprecord();
    // Copied into a member because id points into it and is used in messages to the end of the
    // method; jobId must not change after this.
    jobId = job->id();
    const char* id = jobId.chars();

    // Checked before the job is entered, so this refusal leaves nothing in the trees or the spool.
    if (d.scheddState.load() == 1 || d.scheddState.load() == 2) {
        fail(2, -38,
             move_spool_text(58, 7, "%1$s: 2512-726 The Vorax_schedd on host %2$s is in the drained state.\n", kCmd,
                             myHostName.chars()),
             0);
        return;
    }
    // The bounds a submitted job meets hold for a moved one too.
    Credential* c = job->credential();
    // The first matching rule gives the text. The missing credential has to be tested first, since
    // the root rule reads c.
    const char* refusal = nullptr;
    if (c == nullptr || c->uname.empty())
        refusal = "it names no owner";
    else if ((c->uid == 0 || strcmp(c->uname.chars(), "root") == 0) && !d.acceptRootJobs())
        refusal = "jobs owned by root are not accepted (SCHEDD_ACCEPT_ROOT_JOBS)";
    // A job this cluster received from another runs here and moves with
    // the spool (its answers still go to the cluster it came from); one
    // still to be handed to another cluster does not.
    else if (job->clusterInfo() != nullptr && (!KvDaemon::isRemoteJob(job) || job->isHandingOver()))
        refusal = "jobs on their way to another cluster are not moved with the spool";
    else if (job->executables.size() > d.maxExecutables())
        refusal = "it names more executables than SCHEDD_MAX_EXECUTABLES allows";
    if (refusal) {
        fail(-1, -1, move_spool_text(41, 3, "%1$s: Job %2$s is refused: %3$s.\n", kCmd, id, refusal), 0);
        return;
    }

    // On failure the job with the same id stays as it is: jobRecord is still null, so fail only
    // drops the reference to the newcomer and clears no spool files.
    if (d.insertJob(job, 0) != 0) {
        fail(3, -1,
             move_spool_text(58, 11,
                             "%1$s: 2512-731 The Vorax_schedd on host %2$s is already managing a job that has the same "
                             "job identifier as job %3$s.\n",
                             kCmd, myHostName.chars(), id),
             1, "(MOVE_SPOOL_JOBS) %s %s");
        return;
    }
    jobRecord = d.findJob(jobId);
    if (jobRecord == nullptr) {
        // Takes back the insert. The reference from get_ref still holds the job, so fail can
        // report on it and then drop it.
        d.deleteJob(job);
        fail(4, -33, move_spool_not_found_text("kwmovespool: ", jobId), 0);
        return;
    }
    // The trees hold the job now.
    job->rel_ref(kFn);
    // Held until the job is committed. A failure in between reaches cleanup through fail, which
    // unlocks the record there.
    jobRecord->Lock(kFn);

    // The job gets a new key from this daemon and this daemon's host name, replacing the ones it
    // arrived with.
    job->jobqueue_key = d.createCluster();
    job->scheddHost(myHostName);
    // The constant is widened before it is inverted, so only the ARRIVING bit is cleared and the
    // upper half of the flags survives.
    job->clusterFileFlags &= ~static_cast<long long>(KvJobStructure::ARRIVING);
    // Kept on the job because the negotiator's ruling comes after this transaction, and a refusal
    // then is reported to this port and host.
    job->movespool_api_port = apiPort;
    job->movespool_api_host = apiHost();

    // The job is answered; an interactive one has no files in the spool.
    status = reply(1);
    // Read once, so the executables, the command file and the directory sync all use the same
    // spool directory.
    const KvDaemon::SpoolLimits spool = d.spoolLimits();
    if (!job->isInteractive()) {
        if (!d.receiveSubmitExecutables(s, job, spool)) {
            fail(-1, -6,
                 move_spool_text(58, 14,
                                 "%1$s: 2512-727 The Vorax_schedd on host %2$s cannot receive the executables for job "
                                 "%3$s into the spool directory %4$s.\n",
                                 kCmd, myHostName.chars(), id, spool.dir.chars()),
                 0);
            return;
        }
        // Each file's record was read to its end by the transfer.
        status = reply(1);
        s.decode();
        int flag = 0;
        // Both the flag and the end of its record must be read. This failure answers -1 and
        // removes the job together with the executables already received.
        if (!(status = s.route(flag) && s.skiprecord())) {
            fail(-1, -6,
                 move_spool_text(58, 9,
                                 "%1$s: 2512-728 The Vorax_schedd on host %2$s cannot receive the user's job command "
                                 "file for job %3$s.\n",
                                 kCmd, myHostName.chars(), id),
                 0);
            return;
        }
        // A flag of 0 means no command file follows, and the job is committed without one.
        if (flag != 0) {
            if (!d.receiveSubmitUsersJCF(s, job, spool)) {
                fail(-1, -6,
                     move_spool_text(
                         58, 9,
                         "%1$s: 2512-728 The Schedd %2$s cannot receive the user's job command file for job %3$s.\n",
                         kCmd, myHostName.chars(), id),
                     0);
                return;
            }
        }
    }

    // The files' names are durable before the job that needs them is.
    const bool namesSynced = job->isInteractive() || kw_sync_directory(spool.dir.chars()) == 0;
    // The tests run in order: a failed sync or a missing job queue stops before commitJob is
    // called, and all three end with the same report, -34.
    if (!namesSynced || d.jobQueue == nullptr || d.jobQueue->commitJob(*job) < 0) {
        fail(-1, -34, move_spool_text(2, 185, "%1$s: 2512-373 Failure storing job %2$s in JobQueue.\n", kCmd, id), 0);
        return;
    }
    // Sent only after the commit, so the sender does not hear the final 1 for a job that is not in
    // the store.
    status = reply(1);
    // Released before the hand-over, because the negotiator transaction locks the same record when
    // its answer comes.
    jobRecord->UnLock(kFn);
    // The new transaction takes its own reference on the job in its constructor, so it is created
    // before the record is released below.
    d.queueNegotiator(new MoveSpoolJobsCMOutboundTransaction(job, originalScheddHost, lastJob));
    schedd_job_release(jobRecord, kFn);
    jobRecord = nullptr;
    job = nullptr;
}
