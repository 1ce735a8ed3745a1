/*
 * Receives a job that another cluster submits or moves here, keeping the sender in step through
 * acks. do_command decodes the job, checks its origin, inserts it into the job trees, sends the
 * first ack, takes in the files, starts the user proxy, sends the second ack, takes in the input
 * files and lets processRemoteJob finish. A guard on the job identifier makes receptions of the
 * same job run one after another. What an exit must undo grows on the way: first a reference, then
 * the tree entry, then the spool files and the proxy.
 */
#include "multicluster/remote_job_inbound_transaction.h"

#include <condition_variable>
#include <mutex>

#include "daemon/kv_daemon.h"
#include "foundation/concurrency/thread.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/element.h"
#include "foundation/objects/kw_config.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/config/cluster_lists.h"
#include "kwapi/config/config_store.h"
#include "multicluster/user_proxy_process.h"
#include "queue/kv_job.h"
#include "queue/schedd_job.h"
#include "records/job/credential.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "records/machine/cluster_info.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_machine.h"
#include "records/machine/machine.h"

namespace {

const long long kMsg = D_ALWAYS | D_NOHEADER | D_CATALOG;
const char* const kFn = "virtual void RemoteJobInboundTransaction::do_command()";

KvDaemon& daemon() { return *KvDaemon::theKvDaemon; }

// The receptions in progress, by job identifier.
std::mutex& list_mtx()
{
    static std::mutex m;
    return m;
}
std::condition_variable& list_cv()
{
    static std::condition_variable cv;
    return cv;
}
std::list<std::string>& receptions()
{
    static std::list<std::string>* l = new std::list<std::string>;
    return *l;
}

}  // namespace

// ---------------------------------------------------------------- the list

bool RemoteJobInboundTransaction::InboundRemoteJobList::init()
{
    // Calling each accessor builds its static object now, before the first reception needs it.
    list_mtx();
    list_cv();
    receptions();
    return true;
}

// Unlike addJob this does not wait: false means the identifier is already listed, and the list is
// unchanged.
bool RemoteJobInboundTransaction::InboundRemoteJobList::tryAddJob(const string& id)
{
    std::lock_guard<std::mutex> g(list_mtx());
    for (const std::string& r : receptions())
        if (r == id.chars()) return false;
    receptions().push_back(id.chars());
    return true;
}

bool RemoteJobInboundTransaction::InboundRemoteJobList::addJob(const string& id)
{
    // A waiting reception holds nothing the others need: the thread
    // control is given up while it waits.
    ControlGivenUp free;
    // Declared after ControlGivenUp, so on return the mutex is released before that object's
    // destructor runs. In the other order the mutex would still be held while control is taken
    // back.
    std::unique_lock<std::mutex> g(list_mtx());
    for (;;) {
        bool present = false;
        for (const std::string& r : receptions())
            if (r == id.chars()) present = true;
        if (!present) break;
        // A wake-up may be meant for another identifier, so the list is searched again after each
        // one. The limit of one second bounds the wait if no notification comes.
        list_cv().wait_for(g, std::chrono::seconds(1));
    }
    receptions().push_back(id.chars());
    return true;
}

bool RemoteJobInboundTransaction::InboundRemoteJobList::removeJob(const string& id)
{
    {
        std::lock_guard<std::mutex> g(list_mtx());
        for (auto it = receptions().begin(); it != receptions().end(); ++it)
            if (*it == id.chars()) {
                receptions().erase(it);
                break;
            }
    }
    // Waiters for different identifiers share one condition, so all are woken; waking a single one
    // could pick a thread whose job is still listed. The mutex is already free, so they can take
    // it at once.
    list_cv().notify_all();
    return true;
}

// Blocks until no other reception of this identifier is listed; the destructor removes the entry
// and lets the next one in.
RemoteJobInboundTransaction::InboundRemoteJobList::InboundRemoteJobList(const string& id) : guarded(id)
{
    addJob(guarded);
}

RemoteJobInboundTransaction::InboundRemoteJobList::~InboundRemoteJobList() { removeJob(guarded); }

// ---------------------------------------------------------------- 137

RemoteJobInboundTransaction::RemoteJobInboundTransaction(KwStream& s, Machine* m)
    : InboundTransAction(s, m), ackValue(1), commandCode(-1), localMachine(nullptr), scheddJob(nullptr),
      job(nullptr), clusterInfo(nullptr)
{
    Machine* self = Machine::get_machine(daemon().hostName());
    // Null when this host has no KwMachine record; do_command then treats the daemon as not
    // inbound and refuses with ack 5.
    localMachine = dynamic_cast<KwMachine*>(self);
    if (self) self->rel_ref("RemoteJobInboundTransaction");   // the registry keeps it
    localScheddName = daemon().hostName();
}

RemoteJobInboundTransaction::~RemoteJobInboundTransaction() {}

int RemoteJobInboundTransaction::ack(int value)
{
    KwStream& s = *stream;
    s.encode();
    // status takes the result of the send, so it is up to date even where a caller ignores the
    // return value. The stream stays in encode mode afterwards.
    status = xdr_int(s.xdr(), &value) && s.endofrecord(TRUE);
    return status;
}

void RemoteJobInboundTransaction::tell(int returnType, int dataType, int code, int rc, const string& text,
                                       int distribution)
{
    // Works only while job is set, so it must be called before drop clears it. For a distributed
    // copy it does nothing.
    if (!distribution && job != nullptr) daemon().sendSubmitReturnData(job, returnType, dataType, code, rc, text);
}

void RemoteJobInboundTransaction::cleanupJob()
{
    if (job == nullptr) return;
    // The spool directory goes first, while the job it belongs to still exists. This is the way
    // back once files may have arrived.
    daemon().clearSpoolDirectory(job, 1);
    daemon().terminateJob(job, 0);
}

void RemoteJobInboundTransaction::releaseJob(const char* fn)
{
    // Clearing the pointer makes a second call do nothing. The job must be unlocked before this,
    // since unlocking goes through scheddJob.
    if (scheddJob) schedd_job_release(scheddJob, fn);
    scheddJob = nullptr;
}

// The first ack is 1 to go on, or a refusal: 2 for a record without cluster information or a
// scale-across mismatch, 3 when the insert fails, 4 when the inserted job is not found, 5 for a
// cluster or scale-across copy not accepted, 6 for a drained daemon. After it, 0 reports a failure
// and 1 is the second go-ahead. The third ack turns this round: 0 is success and 1 failure.
void RemoteJobInboundTransaction::do_command()
{
    KvDaemon& d = daemon();
    KwStream& s = *stream;
    const char* peer = machine ? machine->name.chars() : "";
    // The sending cluster is the authenticated peer's (the peer rule).
    string peerCluster = s.peerCluster();
    dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: Receiving remote job from %s.\n", kFn, peer);
    s.decode();
    // Peers from version 180 on send the distribution word before the job. An older peer starts
    // with the job itself, so reading the word there would consume the job's first bytes;
    // distribution stays 0 for it.
    int newPeer = remoteVersion() > 179;
    int distribution = 0;
    if (newPeer && !s.route(distribution)) {
        dprintfx(D_ALWAYS, 0, "SA: %s: Cannot receive distributing from outbound Schedd %s.\n", kFn, peer);
        status = 0;
        return;
    }
    Element* e = nullptr;
    int ok = Element::route_decode(s, e) && s.skiprecord();
    KvJob* kv = ok ? dynamic_cast<KvJob*>(e) : nullptr;
    if (kv == nullptr) {
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: Cannot receive job from outbound Schedd %s.\n", kFn, peer);
        if (e) e->deallocate();
        status = 0;
        return;
    }
    // This reference keeps the job until the trees hold it; the exits before that give it back
    // through drop.
    kv->get_ref(kFn);
    job = kv;
    jobId = kv->id();
    dprintfx(0, D_MUSTER_HI, "@@@ RemoteJobCmd stepid %s\n", jobId.chars());
    dprintfx(0, D_MUSTER_HI, "RemoteJobCmd: job %s is received.\n", jobId.chars());
    // Lives to the end of the function, so the identifier stays listed through the last ack and a
    // repeated delivery of the same job waits until this one is done.
    InboundRemoteJobList guard(jobId);
    dprintfx(0, D_MUSTER_HI, "RemoteJobCmd: remote job submitting operation will be synchronized.\n");
    UiLink<JobStep>* cur = nullptr;
    Step* first = kv->getFirstJobStep(cur);
    StepVars* fv = first ? first->stepVars() : nullptr;
    if (distribution && fv) fv->flags |= StepVars::SCALE_ACROSS_COPY;
    auto drop = [&]() {
        // Cleared first, because the job may be gone once the reference is released.
        job = nullptr;
        kv->rel_ref(kFn);
    };
    clusterInfo = kv->clusterInfo();
    if (clusterInfo == nullptr) {
        ack(2);
        dprintfToBuf(message, kMsg, 56, 15, "%s2539-840 A remote job, %s, received by inbound Schedd %s is not valid.\n",
                     "", jobId.chars(), localScheddName.chars());
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s %s", kFn, message.chars());
        tell(0, 1, -1, -1, message, distribution);
        return drop();
    }
    clusterInfo->jobid_schedd = peer;
    int moved = clusterInfo->transfer_request == 1;
    commandCode = moved ? 143 : 34;
    std::string prefix = moved ? "kwmovejob: " : "kwsubmit: ";
    // The cluster a job comes from is the one its sender is a daemon of;
    // a record that names another is refused as a job of a cluster this
    // daemon takes nothing from.
    int otherCluster = !(clusterInfo->sending_cluster == peerCluster) ||
                       (!moved && !(clusterInfo->submitting_cluster == peerCluster));
    // For a move only the sending cluster has to match: a job submitted in A that B moves here
    // passes when the peer is of B. As a plain submission the same record is refused, because
    // there submitting_cluster must be the peer's too.
    if (otherCluster) {
        ack(5);
        dprintfToBuf(message, kMsg, 56, 20, "%s2539-845 The selected inbound Schedd %s is not configured to receive remote jobs from cluster %s.\n",
                     prefix.c_str(), localScheddName.chars(), clusterInfo->sending_cluster.chars());
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", kFn, message.chars());
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: job %s names cluster %s (submitted in %s), but comes from cluster %s.\n", kFn,
                 jobId.chars(), clusterInfo->sending_cluster.chars(), clusterInfo->submitting_cluster.chars(),
                 peerCluster.chars());
        tell(0, 1, commandCode, -1, message, distribution);
        return drop();
    }
    KwCluster* cluster = KwConfig::this_cluster;
    // A plain submission marked scale-across is accepted only where isScaleAcrossMain holds; a
    // moved job or a distributed copy skips this check.
    if (commandCode == 34 && !distribution && fv && (fv->flags & StepVars::SCALE_ACROSS) &&
        !(cluster && cluster->isScaleAcrossMain())) {
        ack(2);
        dprintfToBuf(message, kMsg, 56, 70, "%1$s2539-895 Cluster %2$s and cluster %3$s do not have the same main scale-across cluster configured.\n",
                     "", clusterInfo->sending_cluster.chars(), clusterInfo->requested_cluster.chars());
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s %s", kFn, message.chars());
        tell(0, 1, -1, -1, message, distribution);
        return drop();
    }
    int mapRc = 0;
    string mapped, mapMessage;
    // The mapper runs before the job is inserted or locked, and its outcome is only kept for
    // mapUserCredential after the first ack. Without a configured mapper mapRc stays 0 and mapped
    // empty. The lookup uses submitting_cluster, which for a moved job can differ from the
    // sender's cluster.
    if (!ConfigStore::instance().get_string("CLUSTER_USER_MAPPER").empty()) {
        Credential* c = kv->submittingCredential() ? kv->submittingCredential() : kv->credential();
        string user = c ? c->uname : string();
        string from = clusterInfo->submitting_cluster;
        mapRc = d.userMapperProcess(user, from, mapped, mapMessage);
    }
    if (d.insertJob(kv, 0) != 0) {
        ack(3);
        dprintfToBuf(message, kMsg, 56, 16, "%s2539-841 The Schedd cannot insert job %s into the Schedd BTrees.\n",
                     prefix.c_str(), jobId.chars());
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s %s", kFn, message.chars());
        tell(0, 1, commandCode, -1, message, distribution);
        return drop();
    }
    scheddJob = d.findJob(jobId);
    if (scheddJob == nullptr) {
        ack(4);
        dprintfToBuf(message, kMsg, 56, 18, "%s2539-843 The Schedd cannot find the recently arrived job %s in the job tree. No further processing of the job will occur.\n",
                     prefix.c_str(), jobId.chars());
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", kFn, message.chars());
        tell(0, 1, commandCode, -1, message, distribution);
        d.terminateJob(kv, 0);
        return drop();
    }
    // The trees hold the job from here on.
    kv->rel_ref(kFn);
    // Held through the checks and the first files, given up while the proxy starts, and taken
    // again before the second ack. An exit in between must not call unlock.
    scheddJob->Lock(kFn);
    auto unlock = [&]() { scheddJob->UnLock(kFn); };
    // For refusals before the first ack, when no file has arrived and the spool needs no clearing.
    // releaseJob comes last because it clears the scheddJob that unlock uses.
    auto refuseEarly = [&](int value) {
        ack(value);
        d.terminateJob(kv, 0);
        unlock();
        releaseJob(kFn);
    };
    dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: Checking if this Schedd is in the drained state.\n", kFn);
    int drain = d.scheddState.load();
    if (drain == 1 || drain == 2) {
        dprintfToBuf(message, kMsg, 56, 19, "%s2539-844 The selected inbound Schedd %s is in the drained state.\n",
                     prefix.c_str(), localScheddName.chars());
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", kFn, message.chars());
        tell(0, 1, commandCode, -1, message, distribution);
        return refuseEarly(6);
    }
    dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: Checking if this Schedd is an inbound Schedd for the sending cluster, %s, of job %s.\n",
             kFn, peerCluster.chars(), jobId.chars());
    int refused = 0;
    if (localMachine == nullptr || !localMachine->amIInboundMachine(peerCluster)) {
        dprintfToBuf(message, kMsg, 56, 20, "%s2539-845 The selected inbound Schedd %s is not configured to receive remote jobs from cluster %s.\n",
                     prefix.c_str(), localScheddName.chars(), peerCluster.chars());
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", kFn, message.chars());
        tell(0, 1, commandCode, -1, message, distribution);
        refused = 1;
    }
    if (!refused && distribution) {
        dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: Checking if this Schedd allows scale-across jobs. Job %s.\n", kFn,
                 jobId.chars());
        if (!(cluster && cluster->isScaleAcrossLocal())) {
            KwMCluster* local = cluster ? cluster->getMCluster() : nullptr;
            dprintfx(D_ALWAYS, 0, "%s This cluster %s is not configured to allow scale-across jobs.\n", kFn,
                     local ? local->name.chars() : "unknown");
            if (local) local->rel_ref(kFn);
            refused = 1;
        }
    }
    if (refused) return refuseEarly(5);
    dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: Sending first ack.\n", kFn);
    if (!ack(ackValue)) {
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: Error sending ack to outbound Schedd for remote job %s.\n", kFn,
                 jobId.chars());
        d.terminateJob(kv, 0);
        unlock();
        return releaseJob(kFn);
    }
    // Drawn after the first ack, so a refused job uses up no key.
    kv->jobqueue_key = d.createCluster();
    dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: Setting the jobqueue_key for job, %s, to %d.\n", kFn, jobId.chars(),
             kv->jobqueue_key);
    // Once the first ack is out, 0 stands for a failure whatever its reason; the text goes to the
    // log and the command. Files may have arrived, so cleanupJob replaces the bare terminateJob.
    auto failAfterFirst = [&](const string& text) {
        ack(0);
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", kFn, text.chars());
        tell(0, 1, commandCode, -1, text, distribution);
        cleanupJob();
        unlock();
        releaseJob(kFn);
    };
    const KvDaemon::SpoolLimits spool = d.spoolLimits();
    if (!distribution) {
        dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: Receiving executables.\n", kFn);
        if (!d.receiveSubmitExecutables(s, kv, spool)) {
            dprintfToBuf(message, kMsg, 56, 13, "%s2539-838 The remote Schedd %s cannot receive the executables from the outbound Schedd for job %s.\n",
                         prefix.c_str(), localScheddName.chars(), jobId.chars());
            return failAfterFirst(message);
        }
    }
    dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: Receiving users JCF.\n", kFn);
    if (!d.receiveSubmitUsersJCF(s, kv, spool)) {
        dprintfToBuf(message, kMsg, 56, 14, "%s2539-839 The remote Schedd %s cannot receive the user's JCF from the outbound Schedd for job %s.\n",
                     prefix.c_str(), localScheddName.chars(), jobId.chars());
        return failAfterFirst(message);
    }
    dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: Calling mapUserCredential.\n", kFn);
    // Null means success. Otherwise the text is on the heap and owned here, so it is copied and
    // deleted before the exit.
    if (string* why = d.mapUserCredential(scheddJob, mapRc, mapped, mapMessage)) {
        string text = *why;
        delete why;
        return failAfterFirst(text);
    }
    if (checkClusterUserExcludeInclude(kv, message) != 0) return failAfterFirst(message);
    clusterInfo->schedd_history.insert(localScheddName);
    if (!distribution) {
        dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: Calling resolvePathNames.\n", kFn);
        scheddJob->resolvePathNames();
    }
    unlock();
    dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: Executing kwuserproxy to reparse user's JCF.\n", kFn);
    UserProxyProcess* proxy = nullptr;
    message = "";
    auto releaseProxy = [&]() {
        if (proxy) {
            int n = proxy->rel_ref(kFn);
            dprintfx(0, D_REFCOUNT_HI, "%s: User proxy process reference count decremented to %d\n", kFn, n);
        }
        proxy = nullptr;
    };
    // The job is not locked here, so this exit cleans up without unlock. releaseProxy copes with a
    // proxy that was set and with one that was not.
    if (kv->startUserProxy(&s, message, &proxy, string("-w")) != 0) {
        ackValue = 0;
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: Sending ack %d to sender.\n", kFn, ackValue);
        ack(0);
        if (!distribution) tell(0, 1, commandCode, -1, message, distribution);
        else dprintfx(D_ALWAYS, 0, "%s: %s Job %s is not accepted on this cluster.\n", kFn, message.chars(), kv->name().chars());
        cleanupJob();
        releaseJob(kFn);
        return releaseProxy();
    }
    // What the proxy said beside its success is information on the road.
    if (!message.empty()) {
        tell(1, 0, commandCode, 0, message, distribution);
        message = "";
    }
    scheddJob->Lock(kFn);
    if (!distribution) {
        dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: Setting job's scheddHost to %s.\n", kFn, localScheddName.chars());
        kv->scheddHost(localScheddName);
    }
    dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: Sending second ack.\n", kFn);
    if (!ack(ackValue)) {
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: Error sending ack to outbound Schedd for remote job %s.\n", kFn,
                 jobId.chars());
        cleanupJob();
        unlock();
        releaseJob(kFn);
        return releaseProxy();
    }
    if (!distribution) {
        dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: Receiving cluster input files.\n", kFn);
        int rc = kv->receiveClusterInputFiles(proxy, s, message);
        // A result of -1 ends with the log line and the cleanup. Any other failure also answers
        // the command and closes the socket, so the sender gets no further ack. On 0 a message may
        // still be present and is passed on as information.
        if (rc == -1) {
            dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", kFn, message.chars());
            cleanupJob();
            unlock();
            releaseJob(kFn);
            return releaseProxy();
        }
        if (rc != 0) {
            dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", kFn, message.chars());
            tell(0, 1, commandCode, -1, message, distribution);
            cleanupJob();
            unlock();
            releaseJob(kFn);
            s.closeSocket();
            status = 0;
            return releaseProxy();
        }
        if (!message.empty()) tell(1, 0, commandCode, 0, message, distribution);
    }
    // For a distributed copy tell is silent, so the third ack is what reports a failure here. A
    // peer up to version 179 gets no third ack.
    if (d.processRemoteJob(scheddJob, message) != 0) {
        tell(0, 1, commandCode, -1, message, distribution);
        unlock();
        cleanupJob();
        releaseJob(kFn);
        releaseProxy();
        if (newPeer) {
            dprintfx(0, D_MUSTER_HI, "SA %s: Sending third ack.\n", kFn);
            ack(1);
        }
        return;
    }
    if (distribution) {
        // A distributed copy does not stay queued: it is removed once processRemoteJob has
        // succeeded.
        d.deleteJob(kv);
        dprintfx(0, D_MUSTER_HI, "SA: delete the distributing SA job %s\n", kv->name().chars());
    }
    unlock();
    releaseJob(kFn);
    releaseProxy();
    if (newPeer) {
        dprintfx(0, D_MUSTER_HI, "SA %s: Sending third ack.\n", kFn);
        ack(0);
    }
}

// ---------------------------------------------------------------- 138

void ForwardRemoteJobInboundTransaction::do_command()
{
    dprintfx(0, D_MUSTER_HI, "@@@ ForwardRemoteJobCmd\n");
    // No guard is taken and no ack sent here; the whole exchange on the stream is left to
    // jobArrivedFromSubmit.
    KvDaemon::theKvDaemon->jobArrivedFromSubmit(*stream, machine, 1);
}
