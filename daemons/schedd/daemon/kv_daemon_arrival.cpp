// The job queue daemon: job arrival from the submit command, the spool
// files of a job, and the recovery of every job at start-up.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/kv_daemon.h"
#include "daemon/count_lock.h"
#include "daemon/int_answer.h"

#include "kwapi/client/limit_format.h"
#include "kwapi/config/cluster_lists.h"
#include "kwapi/config/config_store.h"
#include "kwapi/mail/mailer.h"
#include "records/job/step_vars.h"
#include "foundation/concurrency/thread.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/element.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/spool/job_queue.h"
#include "kwapi/spool/spool_file.h"
#include "queue/kv_job.h"
#include "queue/schedd_job.h"
#include "queue/spool_file_transfer.h"
#include "queue/spool_sweep.h"
#include "records/job/credential.h"
#include "records/job/reservation.h"
#include "records/machine/cluster_info.h"
#include "records/machine/kw_machine.h"
#include "records/machine/machine.h"
#include "step/kv_step.h"
#include "step/schedd_step.h"
#include "trans/job_arrived_outbound_transaction.h"

namespace {

const char* const kArrived = "void KvDaemon::jobArrivedFromSubmit(KwStream&)";

void refuse_job(const char* id, const char* why)
{
    dprintfx(D_ALWAYS | D_CATALOG, 0, 41, 3, "%1$s: Job %2$s is refused: %3$s.\n", dprintf_command(), id, why);
}

}  // namespace

// The checkpoint product's job id of each checkpointable step, set here
// once and kept across vacates and restarts: the decimal form of a 62-bit
// FNV-1a hash of the step's identifier (this daemon's host, the job and
// step numbers), so each step of the cluster has its own (two steps'
// hashes meet with a chance of about one in 2^62). What a submitter sent
// is not kept: the id names the step's checkpoint registry and goes on
// its command line. So is the mark of a product job (the Replikon flag):
// under REPLIKON_ENABLEMENT a checkpointable parallel step is one, and so
// is given virtual addresses when it starts; a serial step never is.
void KvDaemon::setReplikonIds(KvJob& job, int enabled)
{
    UiLink<JobStep>* cur = nullptr;
    for (Step* st = job.getFirstJobStep(cur); st; st = job.getNextJobStep(cur)) {
        StepVars* v = st->stepVars();
        if (v) v->flags &= ~static_cast<unsigned int>(StepVars::REPLIKON);
        if (v == nullptr || v->checkpoint == StepVars::CHECKPOINT_NO) {
            st->replikonId = "";
            continue;
        }
        if (enabled && st->mode == Step::PARALLEL) v->flags |= StepVars::REPLIKON;
        unsigned long long h = 14695981039346656037ULL;
        for (const char* c = st->id().chars(); *c; ++c) {
            h ^= static_cast<unsigned char>(*c);
            h *= 1099511628211ULL;
        }
        st->replikonId = std::to_string(h & 0x3FFFFFFFFFFFFFFFULL).c_str();
    }
}

// The checks an arriving job must pass before anything of it is kept: the
// owner is the authenticated submitter, the job was numbered here, and its
// files are within the configured bounds. 0 passed, else -1 (logged). A
// job for another cluster that a job queue daemon of this cluster
// forwards (forwarded) was checked there: its owner and number are not
// this daemon's to judge. Where the submitter waits for its answers and
// notices is its own machine.
static int check_arriving_job(KvDaemon& d, KvJob& job, KwStream& s, int forwarded)
{
    const char* id = job.id().chars();
    Credential* c = job.credential();
    const char* submitter = s.userName();
    ClusterInfo* ci = job.clusterInfo();
    if (ci != nullptr && localClusterName().empty()) {
        refuse_job(id, "jobs for other clusters are not accepted: this cluster has no multicluster configuration");
        return -1;
    }
    if (forwarded) {
        if (ci == nullptr) {
            refuse_job(id, "a job forwarded by a job queue daemon must be one for another cluster");
            return -1;
        }
        if (c == nullptr || (c->uid == 0 && !d.acceptRootJobs())) {
            refuse_job(id, "jobs owned by root are not accepted (SCHEDD_ACCEPT_ROOT_JOBS)");
            return -1;
        }
    } else if (ci != nullptr || !job.noticeAddress.empty()) {
        if (!d.peerIsHost(s, job.submitHost().chars())) {
            refuse_job(id, "its submit host is not the machine it comes from");
            return -1;
        }
    }
    if (!job.noticeAddress.empty()) {
        std::string a = job.noticeAddress.chars();
        size_t colon = a.rfind(':');
        std::string host = colon == std::string::npos ? a : a.substr(0, colon);
        if (Machine::nameCompare(host.c_str(), job.submitHost().chars()) != 0) {
            refuse_job(id, "its notice address is not on its submit host");
            return -1;
        }
    }
    if (forwarded) {
        if (job.isBatch() && job.executables.size() < 1) {
            refuse_job(id, "a batch job must name at least one executable");
            return -1;
        }
        return 0;
    }
    if (c == nullptr || submitter == nullptr || submitter[0] == '\0' || strcmp(c->uname.chars(), submitter) != 0) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 41, 2, "%1$s: Job %2$s from %3$s is refused: its owner %4$s is not the submitting user %5$s.\n",
                 dprintf_command(), id, s.identity().getIdentity(), c ? c->uname.chars() : "", submitter ? submitter : "");
        dprintfx(D_ALWAYS, 0, "JOB_ARRIVED: Job %s.%d failed security validation. Owner is %s\n",
                 job.scheddHostName.chars(), job.jobNumber, c ? c->uname.chars() : "");
        return -1;
    }
    if ((c->uid == 0 || strcmp(submitter, "root") == 0) && !d.acceptRootJobs()) {
        refuse_job(id, "jobs owned by root are not accepted (SCHEDD_ACCEPT_ROOT_JOBS)");
        return -1;
    }
    if (job.jobNumber < 1 || Machine::nameCompare(job.scheddHostName.chars(), d.hostName()) != 0) {
        refuse_job(id, "its job number was not given out by this job queue daemon");
        return -1;
    }
    // The number must be one granted to this user (GetJobid), so that no
    // one takes a number another user was given.
    if (!d.keyGrantedTo(job.jobNumber, s.identity().uid())) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 41, 12,
                 "%1$s: Job %2$s from %3$s is refused: job number %4$d was not granted to %3$s by this job queue "
                 "daemon, or its grant has run out.\n",
                 dprintf_command(), id, s.identity().getIdentity(), job.jobNumber);
        return -1;
    }
    // The job is host.number, each step host.number.step with its own step
    // number: no identifier may stand for another job's.
    string jobForm;
    jobForm.sprintf("%s.%d", job.scheddHostName.chars(), job.jobNumber);
    if (strcmp(job.id().chars(), jobForm.chars()) != 0) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 41, 13,
                 "%1$s: Job %2$s is refused: identifier %3$s is not of the form %4$s.\n", dprintf_command(), id, id,
                 jobForm.chars());
        return -1;
    }
    UiLink<JobStep>* cur = nullptr;
    for (Step* st = job.getFirstJobStep(cur); st; st = job.getNextJobStep(cur)) {
        string stepForm;
        stepForm.sprintf("%s.%d", jobForm.chars(), st->number);
        if (st->number < 0 || strcmp(st->id().chars(), stepForm.chars()) != 0) {
            string form;
            form.sprintf("%s.<step number>", jobForm.chars());
            dprintfx(D_ALWAYS | D_CATALOG, 0, 41, 13,
                     "%1$s: Job %2$s is refused: identifier %3$s is not of the form %4$s.\n", dprintf_command(), id,
                     st->id().chars(), form.chars());
            return -1;
        }
    }
    if (job.isBatch() && job.executables.size() < 1) {
        refuse_job(id, "a batch job must name at least one executable");
        return -1;
    }
    if (job.executables.size() > d.maxExecutables()) {
        refuse_job(id, "it names more executables than SCHEDD_MAX_EXECUTABLES allows");
        return -1;
    }
    return 0;
}

// The executables and the job command file of an arriving batch job,
// received into the spool and synced: null, or what failed. The files'
// bytes are synced together once all are in (nothing relies on them being
// durable until the job is stored complete, and the start-up sweep
// removes them after a crash), and the names once for all of them, side
// by side with the bytes. All of it waits on the submitter and the disk
// and touches only the stream, the spool and the job's own names: it runs
// without the thread control (a caller that holds it has it given up for
// the whole of it, not taken back after every read, write and sync).
static const char* receive_arriving_files(KvDaemon& d, KwStream& s, KvJob* job)
{
    ControlGivenUp waits;
    // One reading of the spool for every file and the sync: a
    // reconfiguration meanwhile neither tears it nor splits the job's
    // files between two directories.
    const KvDaemon::SpoolLimits spool = d.spoolLimits();
    SpoolFileTransfer::PendingSyncs unsynced;
    if (!d.receiveSubmitExecutables(s, job, spool, &unsynced))
        return "JOB_ARRIVED: Cannot receive executables from request.\n";
    if (s.peerVersion() >= 100) {
        s.decode();
        int flag = 0;
        if (!s.route(flag) || !s.skiprecord()) return "JOB_ARRIVED: Cannot receive JCF flag from request.\n";
        if (flag != 0) {
            dprintfx(0, 0x8, "(MUSTER)JOB_ARRIVED: Receiving users JCF.\n");
            if (!d.receiveSubmitUsersJCF(s, job, spool, &unsynced))
                return "JOB_ARRIVED: Cannot receive users JCF from request.\n";
        }
    }
    int dirFailed = 0;
    if (unsynced.syncAll(spool.dir.chars(), dirFailed) != 0)
        return dirFailed ? "JOB_ARRIVED: Cannot sync the spool directory.\n"
                         : "JOB_ARRIVED: Cannot sync the spool files.\n";
    return nullptr;
}

void KvDaemon::jobArrivedFromSubmit(KwStream& s, Machine* peer, int forwarded)
{
    (void)peer;
    dprintfx(D_ALWAYS, 0, "JOB_ARRIVED: Receiving job from request.\n");
    s.decode();
    Element* e = nullptr;
    KvJob* job = nullptr;
    if (!Element::route_decode(s, e) || (job = dynamic_cast<KvJob*>(e)) == nullptr) {
        // Refused at once: a submitter left without an answer could only
        // guess whether its job was stored.
        dprintfx(D_ALWAYS, 0, "JOB_ARRIVED: Cannot receive job from submit process.\n");
        if (e) e->deallocate();
        send_int_answer(s, 0);
        return;
    }
    job->get_ref(kArrived);
    s.skiprecord();
    dprintfx(0, 0x200, "@@@ JOB_ARRIVED from kwsubmit jobid %d sched %s\n", job->jobNumber,
             job->scheddHostName.chars());

    if (check_arriving_job(*this, *job, s, forwarded) != 0) {
        send_int_answer(s, 0);
        job->rel_ref(kArrived);
        return;
    }
    job->jobqueue_key = job->jobNumber;
    // A scale-across job of the main cluster is queued here like a local
    // one; only a job for another cluster goes on the road there (ci).
    ClusterInfo* ci = !forwarded && keepScaleAcrossJob(job) ? nullptr : job->clusterInfo();
    if (ci != nullptr) {
        dprintfx(D_SCHEDD, D_MUSTER_HI, "(MUSTER)JOB_ARRIVED: Processing remote job %s.\n", job->id().chars());
        if (!forwarded) {
            // Where the job comes from is this daemon's to say: its cluster
            // and the user who submitted it, never a move.
            ci->submitting_cluster = localClusterName();
            ci->submitting_user = job->credential()->uname;
            ci->sending_cluster = "";
            ci->transfer_request = 0;
            ci->outbound_schedds.clear();
            ci->schedd_history.clear();
        }
        if (Machine::nameCompare(job->scheddHostName.chars(), hostName()) != 0) {
            job->jobqueue_key = createCluster();
            dprintfx(0, D_MUSTER_HI,
                     "(MUSTER)JOB_ARRIVED: Getting new job queue key %d for job to use for executable file names.\n",
                     job->jobqueue_key);
        }
        // Stored as this daemon's only until another cluster has it: after
        // a restart the hand-over resumes, and the job is not announced.
        job->clusterFileFlags |= KvJobStructure::HANDING_OVER;
    }
    // The cluster files' relative names are made full before the job is
    // stored: a local job's copies, and the input files a job for another
    // cluster takes along, are read and written by those names (the
    // receiving cluster resolves them the same way again).
    job->resolveRemoteClusterFiles();
    setReplikonIds(*job, ConfigStore::instance().get_bool("REPLIKON_ENABLEMENT", 0));
    job->clusterFileFlags |= KvJobStructure::ARRIVING;
    if (insertJob(job, 0) != 0) {
        dprintfx(D_ALWAYS, 0, "JOB_ARRIVED: InsertJob failed for Job %s.%d. No further processing will occur.\n",
                 job->scheddHostName.chars(), job->jobNumber);
        send_int_answer(s, 0);
        job->rel_ref(kArrived);
        return;
    }
    // The number is the job's now: it is not granted a second time.
    if (!forwarded) dropKeyGrant(job->jobNumber);
    // The job is kept marked as arriving until every file is in the spool.
    // That record needs no sync of its own: the complete commit below makes
    // it durable, and a crash before then leaves the marked record or none,
    // and the start-up sweep removes the job's files either way.
    // From its write to the files' sync the arrival waits on the store, the
    // submitter and the disk and changes nothing of the job: the thread
    // control is left once the record is encoded and taken again only
    // before the job is changed, so the submitter's waits take no turn of
    // it after each read and write. Every road that ends the arrival meanwhile
    // takes it back first.
    if (jobQueue == nullptr || jobQueue->writeJob(*job, 1) < 0) {
        Thread::gainControl();
        dprintfx(D_ALWAYS, 0, "JOB_ARRIVED: Cannot store job %s in JobQueue. No further processing will occur.\n",
                 job->id().chars());
        send_int_answer(s, 0);
        deleteJob(job);
        job->rel_ref(kArrived);
        return;
    }
    auto remove = [&]() {
        clearSpoolDirectory(job, 1);
        deleteJob(job);
        if (jobQueue) jobQueue->terminate(*job);
    };
    if (!send_int_answer(s, 1)) {
        Thread::gainControl();
        remove();
        job->rel_ref(kArrived);
        return;
    }
    const char* failure = job->isBatch() ? receive_arriving_files(*this, s, job) : nullptr;
    Thread::gainControl();
    if (failure) {
        dprintfx(D_ALWAYS, 0, "%s", failure);
        remove();
        send_int_answer(s, 0);
        job->rel_ref(kArrived);
        return;
    }
    if (job->isBatch()) {
        // A local job's input files are copied to their names on this
        // cluster as its owner before the submitter hears it is accepted.
        string copyError;
        if (ci == nullptr && job->copyLocalClusterInputFiles(nullptr, copyError) != 0) {
            dprintfx(D_ALWAYS, 0, "(MUSTER)%s: %s", kArrived, copyError.chars());
            send_int_answer(s, 2);
            dprintfx(0, D_MUSTER_HI, "(MUSTER)%s: Routing error message to request.\n", kArrived);
            s.encode();
            if (!s.route(copyError) || !s.endofrecord(TRUE))
                dprintfx(D_ALWAYS, 0, "(MUSTER)JOB_ARRIVED: Cannot route copyfile error message to request.\n");
            remove();
            job->rel_ref(kArrived);
            return;
        }
    } else {
        int now = static_cast<int>(time(nullptr));
        UiLink<JobStep>* cur = nullptr;
        for (Step* st = job->getFirstJobStep(cur); st; st = job->getNextJobStep(cur)) st->startTime = now;
    }

    // Complete: the mark cleared and the submitting credential set, durably,
    // before the submitter hears that the job is accepted. The control is
    // left once the job is encoded: the wait for the sync and the first
    // step's lock need none of it, and the control is taken again before
    // the answer (or on a road that ends the arrival first).
    job->clusterFileFlags &= ~static_cast<long long>(KvJobStructure::ARRIVING);
    if (job->credential()) job->submittingCredential(*job->credential());
    dprintfx(0x1000000, 0, "(%s)Spooling credentials\n", job->id().chars());
    const int committed = jobQueue->commitJob(*job, 1);
    if (committed >= 0) dprintfx(0x1000000, 0, "(%s)Spooled credentials\n", job->id().chars());
    if (committed < 0) {
        Thread::gainControl();
        dprintfx(D_ALWAYS | D_CATALOG, 0, 41, 7, "%1$s: Cannot rewrite job %2$s in the job queue: %3$s.\n",
                 dprintf_command(), job->id().chars(), JobQueue::errText().chars());
        remove();
        send_int_answer(s, 0);
        job->rel_ref(kArrived);
        return;
    }
    UiLink<JobStep>* cur = nullptr;
    Step* first = job->getFirstJobStep(cur);
    ScheddStep* firstRec = first ? findStep(first->id(), kArrived) : nullptr;
    if (firstRec) {
        firstRec->Lock(kArrived);
        dprintfx(0, 0x1, "AR: %s: step %s is locked.\n", kArrived, firstRec->id().chars());
    } else if (first) {
        Thread::gainControl();
        dprintfx(D_ALWAYS, 0, "%s: Unable to find job step %s on Schedd BTree for recently added job %s.\n", kArrived,
                 first->id().chars(), job->id().chars());
        remove();
        send_int_answer(s, 0);
        job->rel_ref(kArrived);
        return;
    }
    auto unlock = [&]() {
        if (firstRec) {
            firstRec->UnLock(kArrived);
            firstRec->rel_stepRef(kArrived);
            dprintfx(0, 0x1, "AR: %s: step %s is unlocked.\n", kArrived, first->id().chars());
            firstRec = nullptr;
        }
    };

    // The control is taken back before the answer: the submitter may ask
    // about its job as soon as it hears of it, and nothing of this daemon
    // runs between that answer and the job's announcement.
    Thread::gainControl();
    const int answered = send_int_answer(s, 1);
    if (!answered) {
        // The submitter never heard of the job: it leaves no trace.
        unlock();
        remove();
        job->rel_ref(kArrived);
        return;
    }
    // Credentials exported by the submitter: none are sent in this release,
    // so the roads below are not taken.
    int exported = job->credential() ? job->credential()->receiveExportedCreds() : 0;
    if (exported < 0) {
        if (job->isInteractive()) {
            unlock();
            string why;
            why.sprintf("Error occured obtaining delegated DCE credentials for job %s[%s]. Job is not run.",
                        job->id().chars(), job->name().chars());
            dontRun(job, why);
            job->rel_ref(kArrived);
            return;
        }
        if (ci != nullptr) {
            string why;
            why.sprintf("Unable to forward credentials for Job %s.\n", job->id().chars());
            dprintfx(D_ALWAYS, 0, "%s", why.chars());
            sendSubmitReturnData(job, 1, 1, 34, -1, why);
            unlock();
            remove();
            job->rel_ref(kArrived);
            return;
        }
        putJobOnUserHold(job);
    } else if (exported > 0 && ci == nullptr) {
        if (jobQueue->update(*job) < 0) {
            unlock();
            dprintfx(D_ALWAYS, 0, "JOB_ARRIVED: Cannot update job %s in JobQueue. No further processing will occur.\n",
                     job->id().chars());
            remove();
            job->rel_ref(kArrived);
            return;
        }
        dprintfx(0x1000000, 0, "(%s)Spooled exported credentials\n", job->id().chars());
    }

    ScheddJob* rec = findJob(job->id());
    if (rec == nullptr && shuttingDownFlag.load()) {
        // The stop emptied the trees after the job was stored and the
        // submitter told: it stays in the job queue and is read back at the
        // next start.
        dprintfx(D_ALWAYS, 0, "Job %s[%s] arrived while the daemon stops; it is kept in the job queue for the next "
                              "start.\n",
                 job->id().chars(), job->name().chars());
        unlock();
        job->rel_ref(kArrived);
        return;
    }
    if (rec == nullptr) {
        string why;
        why.sprintf("Unable to find recently arrived job %s[%s] in job tree. No further processing will occur.\n",
                    job->id().chars(), job->name().chars());
        dprintfx(D_ALWAYS, 0, "%s", why.chars());
        if (ci != nullptr) sendSubmitReturnData(job, 1, 1, 34, -1, why);
        unlock();
        remove();
        job->rel_ref(kArrived);
        return;
    }
    if (ci != nullptr) {
        if (handOverJob(rec) != 0) remove();
        schedd_job_release(rec, kArrived);
        unlock();
        job->rel_ref(kArrived);
        return;
    }
    announceJob(rec, first && first->requested_reservation_id == "MAKERES");
    {
        CountLock g(count_lock, "KvDaemon::jobArrivedFromSubmit");
        stepsArrivedCount += job->stepCount();
    }
    schedd_job_release(rec, kArrived);
    unlock();
    job->rel_ref(kArrived);
}

int KvDaemon::announceJob(ScheddJob* rec, int makeReservation)
{
    JobArrivedOutboundTransaction* t = new JobArrivedOutboundTransaction(5, rec);
    // Our reference spans the queueing: a queue that refuses the notice
    // gives back what it took, and the notice goes with ours.
    t->get_ref(nullptr);
    int queued = makeReservation ? (queueNegotiator(t), 1) : queueJobUpdateToNegotiator(t);
    if (!queued)
        dprintfx(D_ALWAYS, 0,
                 "The arrival of job %s could not be queued to the negotiator; it learns of the job when it "
                 "asks for all jobs again.\n",
                 rec->job()->id().chars());
    t->rel_ref(nullptr);
    return queued;
}

int KvDaemon::receiveSubmitExecutables(KwStream& s, Job* job, const SpoolLimits& at,
                                       SpoolFileTransfer::PendingSyncs* later)
{
    int count = job->executables.size();
    if (count < 1) return 0;
    std::vector<string> received;
    int result = 0;
    for (int i = 0; i < count; i++) {
        string final = spoolExecName(at.dir.chars(), job->jobqueue_key, i);
        dprintfx(D_FULLDEBUG, 0, "initReceiveSubmitExecutable: fname =%s job_number = %d\n", final.chars(),
                 job->jobqueue_key);
        std::string tmpl = SpoolSweep::tempTemplate(final.chars());
        unsigned long long bytes = 0;
        result = SpoolFileTransfer::receive(s, tmpl.c_str(), final.chars(), at.maxFileBytes, bytes, 0, later);
        if (!result) {
            dprintfx(D_ALWAYS, 0, "RECEIVE_EXECUTABLES: Error receiving file %s. errno = %d\n", tmpl.c_str(), errno);
            break;
        }
        dprintfx(D_SCHEDD, 0, "RECEIVE_EXECUTABLES: Received file %s, %llu bytes read.\n", final.chars(), bytes);
        received.push_back(final);
    }
    if (!result)
        for (string& f : received) ::unlink(f.chars());
    return result;
}

int KvDaemon::receiveSubmitUsersJCF(KwStream& s, Job* job, const SpoolLimits& at,
                                    SpoolFileTransfer::PendingSyncs* later)
{
    string final = spoolJcfName(at.dir.chars(), job->jobqueue_key);
    dprintfx(0, 0x8, "(MUSTER) initReceiveSubmitUsersJCF: fname =%s job_number= %d\n", final.chars(), job->jobqueue_key);
    std::string tmpl = SpoolSweep::tempTemplate(final.chars());
    unsigned long long bytes = 0;
    // A job command file that is the job's script is the first executable
    // again: the spool keeps one file under both names.
    string first = job->executables.size() > 0 ? spoolExecName(at.dir.chars(), job->jobqueue_key, 0) : string();
    if (!SpoolFileTransfer::receiveOrLink(s, tmpl.c_str(), final.chars(), at.maxFileBytes, bytes,
                                          first.length() > 0 ? first.chars() : nullptr, later)) {
        dprintfx(D_ALWAYS, 0, "%s: Error receiving file %s. errno = %d\n",
                 "int KvDaemon::receiveSubmitUsersJCF(KwStream&, Job*)", final.chars(), errno);
        return 0;
    }
    return 1;
}

void KvDaemon::dontRun(Job* job, const string& reason)
{
    static const char* const fn = "void KvDaemon::dontRun(Job*, String&)";
    dprintfx(D_ALWAYS, 0, "%s: %s\n", fn, reason.chars());
    if (job == nullptr) return;
    UiLink<JobStep>* cur = nullptr;
    for (Step* st = job->getFirstJobStep(cur); st; st = job->getNextJobStep(cur)) {
        st->messages(reason);
        st->startTime = 0;
        dprintfx(D_SCHEDD, 0, "NOT_RUN: Forwarding NOTRUN to API.\n");
        KvStep* kv = dynamic_cast<KvStep*>(st);
        ScheddStep* ss = kv ? findStep(kv, fn) : nullptr;
        if (ss) dequeueStep(ss);
        st->changeState(Step::NOT_RUN);
        st->completionCode = 1002;
        st->setExitCodeForDstgSteps();
        if (ss) {
            enqueueStep(ss);
            // Its end is not the negotiator's to hear of.
            ss->setFlag(ScheddStep::NOT_TO_RUN);
            tellAPI(ss);
            ss->rel_stepRef(fn);
        }
    }
}

void KvDaemon::putJobOnUserHold(Job* job)
{
    static const char* const fn = "void KvDaemon::putJobOnUserHold(Job*)";
    dprintfx(D_ALWAYS, 0,
             "%s: Error occured obtaining delegated DCE credentials for job %s[%s]. Job will be placed on User Hold.\n",
             fn, job->id().chars(), job->name().chars());
    long long data0 = jobQueue ? jobQueue->dataSize() : 0, file0 = jobQueue ? jobQueue->fileSize() : 0;
    dprintfx(0x1000000, 0, "(%s)Writing to job Q\n", job->id().chars());
    int now = static_cast<int>(time(nullptr));
    UiLink<JobStep>* cur = nullptr;
    for (Step* st = job->getFirstJobStep(cur); st; st = job->getNextJobStep(cur)) {
        KvStep* kv = dynamic_cast<KvStep*>(st);
        ScheddStep* ss = kv ? findStep(kv, fn) : nullptr;
        if (ss) dequeueStep(ss);
        if (StepVars* v = st->stepVars()) v->hold = StepVars::USER_HOLD;
        st->flags(st->flags() | Step::USER_HOLD);
        st->userHoldStart = now;
        if (ss) {
            enqueueStep(ss);
            ss->rel_stepRef(fn);
        }
        if (jobQueue && jobQueue->update(*st) < 0) markSpoolRedo(job, 0);
    }
    if (jobQueue == nullptr || jobQueue->update(*job) < 0)
        dprintfx(D_ALWAYS, 0,
                 "%s: Unable to update JobQueue with job %s[%s], for failure to obtain delegated DCE credentials.\n",
                 fn, job->id().chars(), job->name().chars());
    if (jobQueue)
        dprintfx(0x1000000, 0, "%s: %s updated in Job Queue -- Data size changed by +%lld(%lld), File size changed by "
                               "+%lld(%lld)\n",
                 fn, job->id().chars(), jobQueue->dataSize() - data0, jobQueue->dataSize(),
                 jobQueue->fileSize() - file0, jobQueue->fileSize());
    // Exactly the first such job since the start mails the administrators
    // too, however many arrive at once.
    int count = ++delegated_dce_cred_failure;
    string to;
    if (count == 1)
        for (const std::string& a : ConfigStore::instance().get_list("VORAX_ADMIN")) {
            to += a.c_str();
            to += " ";
        }
    if (job->credential()) to += job->credential()->uname;
    LocalMailer mailer;
    mailer.initialize(to, string(""), string(""));
    mailer.append_line("%s: Error occured obtaining delegated DCE credentials for job %s[%s]. Job will be placed on "
                       "User Hold.\n",
                       dprintf_command(), job->id().chars(), job->name().chars());
    mailer.send();
}

void KvDaemon::clearSpoolDirectory(Job* job, int removeAll)
{
    if (job == nullptr || job->jobqueue_key < 1) return;
    // Senders of an executable hold its step's lock shared; the files go
    // only once every fetch in progress has ended.
    std::vector<KvStep*> steps;
    UiLink<JobStep>* cur = nullptr;
    for (Step* s = job->getFirstJobStep(cur); s; s = job->getNextJobStep(cur))
        if (KvStep* k = dynamic_cast<KvStep*>(s)) steps.push_back(k);
    static const char* const fn = "void KvDaemon::clearSpoolDirectory(Job*, int)";
    for (KvStep* k : steps) {
        dprintfx(D_LOCKING, 0, "%s: Attempting to get executable lock, value = %d\n", fn,
                 k->executableLock.internal()->value.load());
        k->executableLock.p();
        dprintfx(D_LOCKING, 0, "%s: Got executable lock, value = %d\n", fn, k->executableLock.internal()->value.load());
    }
    int key = job->jobqueue_key;
    const char* id = job->id().chars();
    const string spool = spoolDirectory();
    struct stat sb;
    // Without removeAll (a recurring job that runs again) the executables
    // and the job command file stay.
    int n = job->executables.size();
    if (n < maxExecutablesSetting) n = maxExecutablesSetting;
    for (int i = 0; i < n; i++) {
        string ckpt = spoolCkptName(spool.chars(), key, i);
        if (::stat(ckpt.chars(), &sb) == 0) {
            dprintfx(D_ALWAYS, 0, "CLEAR_SPOOL: Step %s.%d removing checkpoint file %s.\n", id, i, ckpt.chars());
            ::unlink(ckpt.chars());
        }
        if (!removeAll) continue;
        string exec = spoolExecName(spool.chars(), key, i);
        if (::stat(exec.chars(), &sb) == 0) {
            dprintfx(D_FULLDEBUG, 0, "CLEAR_SPOOL: Step %s.%d removing executable %s.\n", id, i, exec.chars());
            ::unlink(exec.chars());
        }
    }
    if (removeAll) {
        string jcf = spoolJcfName(spool.chars(), key);
        if (::stat(jcf.chars(), &sb) == 0) {
            dprintfx(D_FULLDEBUG, 0, "CLEAR_SPOOL: Job %s removing user's JCF %s.\n", id, jcf.chars());
            ::unlink(jcf.chars());
        }
    }
    for (KvStep* k : steps) {
        dprintfx(D_LOCKING, 0, "%s: Releasing executable lock, value = %d\n", fn,
                 k->executableLock.internal()->value.load());
        k->executableLock.v();
    }
    // The copies of a job's cluster files made on this cluster go with it,
    // as its user.
    KvJob* kv = dynamic_cast<KvJob*>(job);
    if (removeAll && kv != nullptr &&
        (kv->clusterFileFlags & (KvJobStructure::INPUT_COPIES | KvJobStructure::OUTPUT_COPIES))) {
        string why;
        if (kv->deleteClusterFiles(why) != 0)
            dprintfx(D_ALWAYS, 0, "clearSpoolDirectory: Not every cluster file copy of job %s was removed: %s\n",
                     job->id().chars(), why.chars());
    }
}

// ================================================================ recovery

void KvDaemon::reservationFromSpool(Reservation* r)
{
    KvDaemon* d = theKvDaemon;
    if (d == nullptr || r == nullptr) return;
    r->get_ref("static int KvDaemon::reservationFromSpool(Reservation*)");
    if (d->scheddReservationTree.count(r->id.chars())) {
        // A second record of the same reservation is freed, not kept.
        r->rel_ref("static int KvDaemon::reservationFromSpool(Reservation*)");
        return;
    }
    d->scheddReservationTree[r->id.chars()] = r;
    dprintfx(0, 0x104,
             "RES: KvDaemon::reservationFromSpool: Reservation %s has been added to "
             "globalScheddReservationTreePath(size=%d).\n",
             r->id.chars(), static_cast<int>(d->scheddReservationTree.size()));
}

void KvDaemon::readReservationQueue()
{
    static const char* const fn = "void KvDaemon::readReservationQueue()";
    res_tree_write(globalScheddReservationTreeLock, fn);
    dprintfx(0, 0x1, "RES: Calling KvDaemon::readReservationQueue\n");
    if (reservationQueue) {
        for (Reservation* r : reservationQueue->scan_all()) reservationFromSpool(r);
        dprintfx(0, 0x1, "RES: %s: Reservation Queue scanned -- Data size = %lld, File size = %lld\n", fn,
                 reservationQueue->dataSize(), reservationQueue->fileSize());
    }
    res_tree_release(globalScheddReservationTreeLock, fn);
}

void KvDaemon::jobFromSpool(Job* j)
{
    if (theKvDaemon && j) theKvDaemon->scannedJobs.insert_last(j);
}

int KvDaemon::removeJobFilesFromSpool()
{
    std::set<int> keep;
    UiList<Job>::cursor_t cur = nullptr;
    while (Job* j = scannedJobs.next(cur)) keep.insert(j->jobqueue_key);
    return SpoolSweep::sweep(spoolDirectory().chars(), keep) < 0 ? 1 : 0;
}

void KvDaemon::readJobQueue()
{
    dprintfx(D_SCHEDD, 0x200, "Reading job queue\n");
    while (scannedJobs.delete_first()) {
    }
    if (jobQueue) {
        for (Job* j : jobQueue->scan_all()) {
            j->get_ref("void KvDaemon::readJobQueue()");
            KvJob* kj = dynamic_cast<KvJob*>(j);
            if (kj && kj->isArriving()) {
                // Its submitter never heard that it was accepted.
                dprintfx(D_ALWAYS | D_CATALOG, 0, 41, 6,
                         "%1$s: Job %2$s was still arriving when the daemon stopped; it and its spool files are removed.\n",
                         dprintf_command(), kj->id().chars());
                jobQueue->terminate(*kj);
                clearSpoolDirectory(kj, 1);
                kj->rel_ref("void KvDaemon::readJobQueue()");
                continue;
            }
            jobFromSpool(j);
        }
    }
    if (removeJobFilesFromSpool() != 0)
        dprintfx(D_FULLDEBUG, 0, "%s: Error during recovery processing of jcf and executable files.\n",
                 "void KvDaemon::readJobQueue()");
    std::vector<std::string> handedOver;
    while (Job* j = scannedJobs.delete_first()) {
        KvJob* kj = dynamic_cast<KvJob*>(j);
        if (kj && kj->isHandingOver()) handedOver.push_back(kj->id().chars());
        doScanQueueJob(j);
        j->rel_ref("void KvDaemon::readJobQueue()");
    }
    if (jobQueue && dprintf_flag_is_set(0x1000000, 0))
        dprintfx(0x1000000, 0, "%s: Job Queue scanned -- Data size = %lld, File size = %lld\n",
                 "void KvDaemon::readJobQueue()", jobQueue->dataSize(), jobQueue->fileSize());
    dprintfx(D_SCHEDD, 0x200, "Done reading job queue\n");
    requeueAllSteps();
    dprintfx(D_SCHEDD, 0x200, "Done requeuing all steps\n");
    // A job for another cluster that had not reached it when the daemon
    // stopped is handed over again; it was never this cluster's to run.
    for (const std::string& id : handedOver) {
        ScheddJob* rec = findJob(string(id.c_str()));
        if (rec == nullptr) continue;
        dprintfx(D_ALWAYS, 0, "(MUSTER) readJobQueue: Job %s was being handed to another cluster when the daemon stopped; the hand-over starts again.\n",
                 id.c_str());
        KvJob* job = rec->job();
        if (handOverJob(rec) != 0) {
            clearSpoolDirectory(job, 1);
            terminateJob(job, 0);
        }
        schedd_job_release(rec, "void KvDaemon::readJobQueue()");
    }
}

void KvDaemon::startJobStatusCommand(void* step, void* machine)
{
    ScheddStep* ss = static_cast<ScheddStep*>(step);
    KwMachine* m = static_cast<KwMachine*>(machine);
    // Stopping: the status stays marked in the job store and is replayed
    // at the next start.
    if (theKvDaemon->beginStepWork()) {
        ss->Lock("startJobStatusCommand");
        theKvDaemon->jobStatusCommand(m, ss);
        ss->UnLock("startJobStatusCommand");
        theKvDaemon->endStepWork();
    }
    m->rel_ref("startJobStatusCommand");
    ss->rel_stepRef("startJobStatusCommand");
}

void KvDaemon::finishPendingStep(void* step)
{
    ScheddStep* ss = static_cast<ScheddStep*>(step);
    if (theKvDaemon->beginStepWork()) {
        ss->Lock("finishPendingStep");
        switch (ss->step()->state()) {
        case Step::VACATE_PENDING: theKvDaemon->vacateStep(ss); break;
        case Step::REJECT_PENDING:
            theKvDaemon->rejectStep(ss, ss->rejectMachineIndex >= 0 ? ss->rejectMachineIndex : 0);
            break;
        case Step::REMOVE_PENDING: theKvDaemon->removeStep(ss); break;
        default: break;
        }
        ss->UnLock("finishPendingStep");
        theKvDaemon->endStepWork();
    }
    ss->rel_stepRef("finishPendingStep");
}

void KvDaemon::doScanQueueJob(Job* j)
{
    static const char* const fn = "void KvDaemon::doScanQueueJob(Job*)";
    KvJob* job = dynamic_cast<KvJob*>(j);
    if (job == nullptr || insertJob(job, 1) != 0) return;   // the caller frees a refused job
    if (job->jobqueue_key > 0) jobQueue->setCluster(job->jobqueue_key);
    UiLink<JobStep>* cur = nullptr;
    for (Step* st = job->getFirstJobStep(cur); st; st = job->getNextJobStep(cur)) {
        if (st->dispatchTime != 0) {
            char when[64];
            dprintfx(D_SCHEDD, 0, "doScanQueue: Step %s was dispatched at %s.\n", st->id().chars(),
                     NLS_Time_r(st->dispatchTime, when, sizeof when));
        }
        ScheddStep* ss = findStep(st->id(), fn);
        if (ss == nullptr) continue;
        int state = st->state();
        ss->Lock(fn);
        dprintfx(D_ALWAYS, 0, "doScanQueueJob: Step %s is marked %s.\n", st->id().chars(), st->stateName());
        switch (state) {
        case Step::PENDING: case Step::STARTING: case Step::RUNNING: case Step::COMPLETE_PENDING:
        case Step::REJECT_PENDING: case Step::REMOVE_PENDING: case Step::VACATE_PENDING: case Step::PREEMPTED:
        case Step::PREEMPT_PENDING: case Step::RESUME_PENDING:
            dprintfx(D_ALWAYS, 0, "verifyJobStatus: Verifying status of step %s with startd.\n", st->id().chars());
            sendHierJobCmd(static_cast<KvStep*>(st), CMD_VerifyJob);
            ss->setFlag(ScheddStep::RECOVERED);
            // A step that had not started yet is verified again later when
            // no starting report comes.
            if (state == Step::PENDING) ss->startOrderTime = time(nullptr);
            break;
        case Step::COMPLETED: case Step::REMOVED:
            if (st->machineCount() > 0) sendHierJobCmd(static_cast<KvStep*>(st), CMD_RmStartdFilesTx);
            break;
        default:
            break;
        }
        // A machine status stored before the state machine saw it is
        // replayed once, on a thread of its own.
        int awaited = 0;
        Step::MachineCursor mc = nullptr;
        for (KwMachine* m = st->getFirstMachine(mc); m; m = st->getNextMachine(mc)) {
            Status* s = st->machineStatus(*m);
            if (s && (s->int3 || !s->isTerminated())) awaited = 1;
            if (s == nullptr || !s->int3) continue;
            dprintfx(D_ALWAYS, 0, "doScanQueueJob: Step %s replays the status %s of machine %s.\n", st->id().chars(),
                     s->stateName(), m->name.chars());
            ss->get_stepRef("startJobStatusCommand");
            m->get_ref("startJobStatusCommand");
            int rc = startInBackground([ss, m] { startJobStatusCommand(ss, m); }, "startJobStatusCommand");
            if (rc < 0) {
                dprintfx(D_ALWAYS, 0, "doScanQueueJob: Cannot start thread to update status for step %s.  rc = %d\n",
                         st->id().chars(), rc);
                m->rel_ref("startJobStatusCommand");
                ss->rel_stepRef("startJobStatusCommand");
            } else {
                dprintfx(D_SCHEDD, 0, "doScanQueueJob: Thread TI-%d successfully started to perform jobStatusCommand.\n",
                         rc);
            }
        }
        if (!awaited && (state == Step::VACATE_PENDING || state == Step::REJECT_PENDING || state == Step::REMOVE_PENDING)) {
            dprintfx(D_ALWAYS, 0, "doScanQueueJob: Step %s has ended on all its machines; it leaves %s.\n",
                     st->id().chars(), st->stateName());
            ss->get_stepRef("finishPendingStep");
            runInBackground([ss] { finishPendingStep(ss); });
        }
        ss->UnLock(fn);
        ss->rel_stepRef("doScanQueueStep");
    }
}
