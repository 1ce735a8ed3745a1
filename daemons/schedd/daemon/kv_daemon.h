// KvDaemon: the job queue daemon (Vorax_schedd). One object per process,
// reached through KvDaemon::theKvDaemon. It keeps the job and step trees,
// the three spool stores, the link to the negotiator and the daemon's
// step counters, and runs the job arrival, the start-up recovery and the
// service of executables to starters.
#ifndef VORAX_DAEMONS_SCHEDD_DAEMON_KV_DAEMON_H
#define VORAX_DAEMONS_SCHEDD_DAEMON_KV_DAEMON_H

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "daemon/ckpt_cleanup_timer.h"
#include "foundation/concurrency/interval_timer.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/containers/kw_string.h"
#include "foundation/containers/simple_vector.h"
#include "foundation/containers/ui_list.h"
#include "foundation/wire/vector.h"
#include "kwapi/config/daemon_names.h"
#include "kwapi/net/net_process.h"
#include "queue/spool_file_transfer.h"
#include "records/job/status.h"

class HierarchicalCommunique;
class Job;
class KvJob;
class KvStep;
class ScheddJob;
class ScheddStep;
class Step;
class JobQueue;
class KwMCluster;
class ReservationQueue;
class FairShareQueue;
class FairShareHashtable;
class Reservation;
class KwError;
class KwHoldParms;
class KwMachine;
class KwMCluster;
class CMStreamQueue;
class MachineQueue;
class OutboundTransAction;
class KvDaemon;
class Mailer;
class Identity;
class ScheddPerfData;
class JobHistoryFile;
class ReservationHistoryFile;
class Reservation;
class QueryInboundTransaction;
class LocalResourcesInboundTransaction;
class ClusterInfo;

// The periodic machine report (SCHEDD_INTERVAL).
class ContextTimer : public IntervalTimer {
public:
    explicit ContextTimer(KvDaemon* d) : daemon(d) {}
    void IntervalAction() override;
    KvDaemon* daemon;
};

// The check of steps whose start orders went unanswered: a step still
// Pending SCHEDD_START_TIMEOUT seconds after its start order is verified
// with its execution daemons, and a machine that does not hold it rejects
// it, so it is started again.
class StartCheckTimer : public IntervalTimer {
public:
    explicit StartCheckTimer(KvDaemon* d) : daemon(d) {}
    void IntervalAction() override;
    KvDaemon* daemon;
};

// The compression of the spool stores. The threshold is the per cent of
// dead space above which a store is compressed, kept within 10 to 90.
class JobQueueTimer : public IntervalTimer {
public:
    explicit JobQueueTimer(int threshold);
    ~JobQueueTimer() override;
    void IntervalAction() override;
    void setThreshold(int t);
    int threshold() const { return thresholdPercent; }
    void addQueue(JobQueue* q) { queues.push_back(q); }

    // One store's figures as the pass sees them.
    struct StoreFigures {
        const char* path;
        int efficiency;
        long long fileSize;
        long long dataSize;
    };
    // The decision of one pass over the given figures, starting from
    // interval I: which stores to compress, and the next interval.
    static int nextInterval(int interval, int threshold, const std::vector<StoreFigures>& stores,
                            std::vector<int>* compress);

    std::vector<JobQueue*> queues;

private:
    int thresholdPercent;
};

// Take and release globalScheddReservationTreeLock with its "RES: " trace
// lines; who is the caller's text.
void res_tree_write(Semaphore& l, const char* who);
void res_tree_release(Semaphore& l, const char* who);

class KvDaemon : public KwNetProcess {
public:
    explicit KvDaemon(int arg);
    ~KvDaemon() override;

    static KvDaemon* theKvDaemon;
    static Machine* allocateMachine();

    // ---- hooks ----
    void startThreads() override;
    // Opens the status port (SCHEDD_STATUS_PORT) beside the stream port;
    // the result of the listener's start.
    int startStatusConnectionThread();
    // Sets the machine report, compression and checkpoint cleanup timers
    // from the configuration (at start-up and after a reconfiguration).
    void init_wakeup_timers();
    void exit(int code) override;
    int initialize(int argc, char** argv) override;
    int config() override;
    void set_sigs() override;
    const char* netprocessService() override;
    int netprocessStreamPort() override;
    int netprocessDgramPort() override { return 0; }
    const char* netprocessUnixPath() override { return nullptr; }
    const char* myName() override;
    // The sending machine of a daemon-only command: without a MACHINE_LIST
    // every machine belongs to the cluster, so a privileged sender on any
    // machine fits the cluster rule (the step's commands then check that it
    // is a machine of the step). A step's reports are also taken from a
    // machine of another cluster that a scale-across step held here was
    // started on (scaleAcrossStepMachine); the other rules are the layer's.
    int commandPeerFits(CommandPrivilege::Peer rule, KwStream& s, Machine* m) override;
    // 1 when the sender of s is one of the machines a scale-across step of
    // this daemon was given on one of its clusters.
    int scaleAcrossStepMachine(KwStream& s);
    const char* myDebugName() override { return "schedd_debug"; }
    void form_logfilename(string& name) override;
    const char* get_debugflags() override;
    long get_max_log_size() override;
    long get_max_logbuffer_size() override;
    int get_trunc_on_open() override;
    int init_log() override;
    int init_params() override;
    int init_queues() override;
    int drainNegotiator() override;
    // The central manager has not answered for that many seconds: above
    // the layer's cmTimeoutSeconds, this machine's master is told
    // (CMtimeout, 66).
    void cmRecovery(string cmName, int seconds) override;
    void queueNegotiator(OutboundTransAction* t) override;
    void queueCollector(OutboundTransAction* t) override;
    const char* myDCEName() override { return scheddName_DCE; }
    int switchTableIndex() override;
    void handleSigquit() override;
    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;
    // The stop: the negotiator is told, the step work under way is let
    // finish (bounded) while new step work is refused, and only then is
    // the job history closed; see beginStepWork.
    void shutdown() override;
    // SIGTERM, SIGQUIT, SIGINT: the stop, on a thread of its own; during
    // it, the end of the process at once.
    void stopOnSignal();
    // The reread of the configuration after SIGHUP, under the configuration
    // lock; nothing once the stop has begun.
    void rereadConfiguration();

    // ---- step work and the stop ----
    // Work that changes a step's state (a machine's status, a start order,
    // a forced or replayed status) runs between beginStepWork and
    // endStepWork. Once the daemon has begun to stop, beginStepWork
    // answers 0 and the work is not done: a status is then not answered,
    // so the execution daemon sends it again to the next run of this
    // daemon. The stop waits for the work under way (at most timeoutMs)
    // before it closes the history, so a step that ends during the stop
    // gets its record; one still running then is recovered at the next
    // start (its record is written from the job store).
    int beginStepWork();
    void endStepWork();
    // 1 when every step work (but the calling thread's own) ended in time.
    int finishStepWork(int timeoutMs);
    enum { STEP_WORK_WAIT_MS = 20000 };
    // Set by the stop once the step work is over: nothing opens or writes
    // the job history after it.
    std::atomic<int> historyClosed{0};

    // ---- spool stores and numbers ----
    KwError* createJobQueue();
    KwError* createReservationQueue();
    KwError* createFairShareQueue();
    // Queues the fair-share table t to the central manager (153); the
    // transaction deletes t when owned is set.
    void sendFairShareData(FairShareHashtable* t, bool owned);
    // A finished step's usage joins the daemon's table; the daemon's
    // records of the step's user and group then go to the central
    // manager, as this daemon's whole contribution for them.
    void addStepFairShare(KvStep* st, FairShareHashtable* data, const char* label);
    // The usage of a machine-line step vacated after it started joins the
    // table (fair share on); the central manager has it with the daemon's
    // next report of that user or group, or of the whole table.
    void addVacatedFairShare(KvStep* st);
    int createCluster();
    int createRid();
    // 0 done; -1 refused (the key is in use or the store cannot).
    int clearJobQueueKey(int key);
    // Job numbers are granted (GetJobid) to the authenticated user that
    // asked, on the host it asked from. A grant lasts KEY_GRANT_SECONDS in
    // this run of the daemon; a user holds at most KEY_GRANT_PER_USER (its
    // oldest go first), so that no user's drawing takes another's grants.
    // keyDrawnBy: whether that user on that host may give the number back;
    // keyGrantedTo: whether a job numbered so may arrive from that user;
    // dropKeyGrant: the job arrived, the grant is used up.
    enum { KEY_GRANT_SECONDS = 3600, KEY_GRANT_PER_USER = 1024 };
    void noteKeyDrawn(int key, const char* host, uid_t uid);
    int keyDrawnBy(int key, const char* host, uid_t uid);
    int keyGrantedTo(int key, uid_t uid);
    void dropKeyGrant(int key);
    // The spool directory and the largest file a submitter may put into
    // it, as one reading: a reconfiguration sets both on a thread of its
    // own, beside the receipts that run without the thread control, so
    // they are read and set only under spoolMutex. A receipt takes one
    // copy for all of its files.
    struct SpoolLimits {
        string dir;
        long long maxFileBytes;
    };
    SpoolLimits spoolLimits() const;
    string spoolDirectory() const;
    void setSpoolDirectory(const char* d);
    // The directory of the log and of the dumps asked for on SIGHUP.
    void setLogDirectory(const char* d) { logDir = d; }

    // ---- trees ----
    // The lookups beneath the tree operations; the caller holds
    // globalScheddTreeLock. doFindStep and doFindJob take a reference for
    // the caller; doGetStep and doGetJob return the record there is
    // without a new reference, or make one, insert it and give it the
    // tree's reference (a new step record is linked to its job record,
    // which it holds a reference on).
    ScheddStep* doFindStep(const string& id, const char* caller);
    ScheddStep* doFindStep(KvStep* step, const char* caller);
    ScheddStep* doGetStep(KvStep* step, const char* caller);
    ScheddJob* doFindJob(const string& id);
    ScheddJob* doGetJob(KvJob* job);
    // Takes the job's record and the records of its steps out of the
    // trees; the caller holds the tree lock exclusively. They keep the
    // trees' references: the caller unfiles the steps under their own
    // locks once the tree lock is released, and drops them. The job's
    // record, or null when it has none (no step is touched then).
    ScheddJob* doDeleteJob(Job* job, std::vector<ScheddStep*>& steps);
    // The lookups under the tree lock: shared for the finds, exclusive for
    // the gets.
    ScheddStep* findStep(const string& id, const char* caller);
    ScheddStep* findStep(KvStep* step, const char* caller);
    ScheddStep* getStep(KvStep* step, const char* caller);
    ScheddJob* findJob(const string& id);
    // 0 when the job of that id is here with exactly that queue time, else
    // -1 (JobCheck).
    int jobCheckCommand(string& id, time_t when);
    ScheddJob* getJob(KvJob* job);
    int insertJob(KvJob* job, int fromSpool);
    ScheddStep* insertStep(KvStep* step, int fromSpool);
    // The job of the record with that id, with a job reference the caller
    // releases; null when there is none.
    Job* fetchJob(const string& id);
    void deleteJob(Job* job);
    int jobCount();
    int stepCount();
    // Every job record, referenced, in job id order.
    std::vector<ScheddJob*> allJobs();

    // ---- step counts ----
    void setStepCounts(ScheddStep* s);
    // A step entering the tree while it is being rejected, removed or
    // vacated has its machine entries of status 6 or 7 filed again with
    // status 4 (running).
    void syncNewStep(ScheddStep* ss);
    // Files a step record just made (insertStep): on its machines, in the
    // state counters, its machine entries synchronised.
    void fileNewStep(ScheddStep* ss);
    // Files the step under its state; a step filed Idle has what is still
    // queued for it purged.
    void enqueueStep(ScheddStep* s);
    void dequeueStep(ScheddStep* s);
    void requeueAllSteps();
    // Every step of the tree, each with a reference the caller gives back
    // (rel_stepRef), taken under the tree lock read.
    std::vector<ScheddStep*> referencedSteps(const char* fn);
    // A copy of the step counters taken under count_lock.
    struct StepCounts {
        int running = 0, starting = 0, pending = 0, idle = 0, unexpanded = 0, held = 0, removed = 0,
            removePending = 0, completed = 0, notRun = 0, preemptPending = 0, preempted = 0, resumePending = 0;
    };
    // label: the caller text of the count_lock trace lines.
    StepCounts stepCounts(const char* label = "KvDaemon::stepCounts");
    int stepsArrived();
    // DaemonInfo (82): the step and report counters, the step records and
    // the transaction counts of every machine. performanceDataRequest
    // routes them as one ScheddPerfData and ends the record; the result
    // of ending it, 0 when routing failed.
    void fillPerformanceData(ScheddPerfData& r);
    int performanceDataRequest(KwStream& s);
    // The integer element 9 that ends the lists this daemon routes, then
    // the end of the record; 0 when either failed (logged).
    static int sendEndingInteger(KwStream& s);
    // The job query (31): every job; the jobs of the job ids with all
    // their steps, then those of the step ids with the named steps only;
    // the jobs of the listed owners, with only the steps of the listed
    // classes and reservations when those are asked. Each writes its jobs
    // and the ending integer on s.
    void queryAllCmd(KwStream& s, QueryInboundTransaction* t);
    void queryIdCmd(KwStream& s, QueryInboundTransaction* t);
    void queryCmd(KwStream& s, QueryInboundTransaction* t);

    // ---- job arrival ----
    // A job from the submit command (34) or, forwarded (1), a job for
    // another cluster that a job queue daemon of this cluster hands to
    // this outbound one (138).
    void jobArrivedFromSubmit(KwStream& s, Machine* peer, int forwarded = 0);
    // A job for another cluster, stored here and marked as handed over:
    // the metric exit's choice, or the hand-off to its requested cluster.
    // 0 on its way; else the job is for the caller to remove, the
    // submitter told.
    int handOverJob(ScheddJob* job);
    // A scale-across job submitted on the main scale-across cluster stays
    // here: the negotiator distributes it to the clusters it names. 1 when
    // the job is one (its multicluster record, made when it had none, then
    // names this cluster as the submitting and sending one and this daemon
    // as the one holding it, and asks for no metric choice); 0 otherwise,
    // the job untouched.
    int keepScaleAcrossJob(KvJob* job);
    // Of every step of an arriving job: the checkpoint product's job id
    // and the product's mark (StepVars::REPLIKON), which this daemon alone
    // gives: a checkpointable parallel step under REPLIKON_ENABLEMENT
    // (enabled) has it, no other step.
    static void setReplikonIds(KvJob& job, int enabled);
    // The arriving job's files into the spool `at` names, bounded by its
    // largest file size. With later, their syncs are left to later (the
    // caller syncs them before it stores the job complete); without, each
    // file is synced as it is installed.
    int receiveSubmitExecutables(KwStream& s, Job* job, const SpoolLimits& at,
                                 SpoolFileTransfer::PendingSyncs* later = nullptr);
    int receiveSubmitUsersJCF(KwStream& s, Job* job, const SpoolLimits& at,
                              SpoolFileTransfer::PendingSyncs* later = nullptr);
    // Removes the job's spool files (without removeAll only its checkpoint
    // files); waits for senders of its executables.
    void clearSpoolDirectory(Job* job, int removeAll);
    // A job whose exported credentials could not be received: an
    // interactive one is not run (every step Not Run, completion code
    // 1002, the reason appended to its messages; its end is not reported
    // to the negotiator), a batch one is put on user hold (stored so) and
    // its owner mailed, the administrators too for the first such job
    // since the start. No credentials are exported in this release
    // (receiveExportedCreds answers 0), so only tests reach them.
    void dontRun(Job* job, const string& reason);
    void putJobOnUserHold(Job* job);
    std::atomic<int> delegated_dce_cred_failure{0};

    // ---- recovery ----
    void readReservationQueue();
    void readJobQueue();
    void doScanQueueJob(Job* job);
    int removeJobFilesFromSpool();

    // ---- the negotiator ----
    void resetCM();
    int updateCentralManager();
    void updateKwMachine();
    int queueJobUpdateToNegotiator(OutboundTransAction* t);
    // Queues JobNew for an arrived job (to the negotiator's stream queue
    // for a job that makes a reservation); 1 when queued. A notice that
    // could not be queued is logged and let go of.
    int announceJob(ScheddJob* rec, int makeReservation);
    // Points the negotiator queues at host and port, as the configuration
    // does (the host through cmChange); a port below 0 keeps the one in
    // force.
    void useNegotiator(const char* host, int port = -1);
    // A new central manager: the queues to the negotiator are turned to it
    // with what waits on them.
    void reset_cm_queues(KwMachine* m) override;
    int sendAllJobs(KwStream& s);
    // RemoteSendAllJobs (181): every job whose first step is a
    // scale-across step that lists the cluster, each followed by the two
    // maps that cluster left for the step (kind 41503 or 41504 and the
    // buffer, or 0; read under the step's read lock). Runs on the thread of
    // the 181 transaction: its machine filter gets the machines of the step
    // in that cluster before each job, and only those machine records
    // travel. Stops at the first failure; the number of jobs routed
    // (kv_daemon_remote_jobs.cpp).
    int remoteSendAllJobs(KwStream& s, const string& clusterName);

    // ---- reservations ----
    // MakeReservation (123) from a requester: the request gets its number,
    // this host and the requester (the connection's identity) and goes to
    // the negotiator; the handler waits for the negotiator's code and
    // answers it, then the number and the host. -9 without a number, -8
    // when the negotiator never answered.
    void makeReservationCommand(KwStream& s);
    // Every step of the step's job is given the reservation as its id
    // when the job's first step asks for its steps to be bound together.
    void bindJobTogether(const string& stepId, const string& host, int number);
    // ChangeReservation (124): a whole reservation replaces the held one
    // (or is added) in the tree and the store; an occurrence becomes the
    // held reservation's current occurrence, in memory only.
    void changeReservationCommand(KwStream& s);
    // RemoveReservation (125): the reservation, or the listed occurrences
    // of a recurring one, leave the tree (or go to its cancelled list) and
    // the store, with a history record each when reservation accounting
    // is on. The transaction's status.
    int removeReservationCommand(KwStream& s);
    // JobBind (126): a step's reservation id and binding method, rewritten
    // in the job store.
    void jobBindCommand(KwStream& s);
    // The held reservation that an id or an occurrence id names; the
    // caller holds globalScheddReservationTreeLock.
    Reservation* heldReservation(const string& id);
    // The occurrence of a recurring reservation that runs at now, else
    // the next one (0 when none came before).
    static int currentOccurrence(Reservation* r, time_t now);
    // The history texts of the reservation's pending occurrences.
    void appendReservationHistory(Reservation* r);
    // SendAllReservations (131), after the negotiator's empty first
    // record: every held reservation, the end marker and the end of the
    // record go out; then each reservation the negotiator sends back
    // replaces the held copy of its id (or joins the tree and the store).
    // Nothing held is deleted. 0 when sending failed or the negotiator's
    // list broke off (what came before the break is still merged).
    int syncReservations(KwStream& s);

    // 0 when the machine is the configured negotiator.
    int negotiatorFilter(Machine* peer);
    // Notices to the negotiator are held from a request for all jobs
    // until the negotiator enables the queues again (118).
    void holdNegotiatorNotices();
    void releaseNegotiatorNotices();
    // queueNegotiator, with the hold above applied (holdable) or not.
    void queueToNegotiator(OutboundTransAction* t, bool holdable);
    string negotiatorHost();

    // ---- the step life cycle ----
    void jobStartCommand(KwStream& s);
    // With the step's write lock held.
    int initiateStepStart(ScheddStep* ss);
    // The virtual addresses of a parallel step of the checkpoint product,
    // as it starts: read back on a restart, else obtained and copied into
    // its checkpoint subdirectory (the lock is given up for the copy). 0,
    // or -1 with the step rejected and its addresses given back.
    int prepareVirtualAddresses(ScheddStep* ss);
    int markStepPending(ScheddStep* ss);
    // One start order for the step's machines; for a scale-across step
    // one per cluster that has an attribute, with that cluster's machines,
    // the first cluster's order marked first.
    void sendStartOrders(ScheddStep* ss);
    // One hierarchical start order of the step to the given machines (the
    // first gets it and passes it on); first marks the step's first order,
    // cluster (null for a step that is not scale-across) the cluster whose
    // maps the order carries.
    virtual void hierarchicalJobStart(ScheddStep* ss, KvStep* st, const SimpleVector<string>& dest, int first,
                                      KwMCluster* cluster);
    // The negotiator's copy of a step decoded, under route word route,
    // into the daemon's own step: the step keeps this daemon's state
    // (Idle), its count of runs and its mark of a checkpoint to restart
    // from, and takes the copy's machines. 1 decoded.
    int decodeStepCopy(KwStream& s, ScheddStep* ss, unsigned int route);

    // ---- a step spread over several clusters (kv_daemon_scale_across.cpp) ----
    // ScaleAcrossDispatch of a decoded scale-across step, its write lock
    // held: the clusters not named leave the step (their negotiators told
    // it is removed); while a cluster has not sent its machines the step
    // waits (Step::WAIT_CLUSTER_MACHINES, the timer armed, the step
    // stored) and 1 is the answer; else the step starts.
    int dispatchScaleAcross(KwStream& s, ScheddStep* ss, KvStep* st, const Vector<string>& clusters);
    // Every cluster's machines are in: -1 with the step vacated when a
    // cluster's dispatch time differs from the step's; else the step runs
    // on the union of the clusters' machines, its master machine first,
    // and the start's answer is returned (1: the negotiator hears the step
    // is starting).
    int startScaleAcrossStep(ScheddStep* ss, KvStep* st);
    // LocalResourcesTx (109) on transaction t from the machine from: one
    // cluster's machines for a scale-across step, read, decided, recorded
    // and answered (trans/local_resources_inbound_transaction.h); the
    // step starts when they were the last and its dispatch came. Nonzero
    // when the answer went.
    int receiveLocalResources(KwStream& s, Machine* from, LocalResourcesInboundTransaction* t);
    // A report of the step's state to one cluster's negotiator
    // (tellClusterCM); without a cluster the report to this daemon's
    // negotiator.
    void tellCM(ScheddStep* ss, int state, KwMCluster* cluster);
    // A machine refused or never took a start order: on a thread of its
    // own ("forceRejectThread", which takes the step lock) its status
    // becomes rejected (with why as an error message) and the state
    // machine takes the step back to Idle (JobRejected).
    void forceReject(ScheddStep* ss, KwMachine* m, const string& why);
    void statusUpdate(KwStream& s, Machine* peer);
    // HierarchicalStatusCmd (158): the statuses of several machines.
    void hierarchicalStatusUpdate(KwStream& s, Machine* peer);
    // With the step's write lock held: the state machine. The stored
    // status of the machine at index i (the step's machine order) has just
    // become received. Answers 1.
    int updateJobStatus(ScheddStep* ss, int received, int i);
    // Feeds the stored status of m within the step to the state machine
    // (the status's pending-update mark is cleared). Step lock held.
    void jobStatusCommand(KwMachine* m, ScheddStep* ss);
    // The one transition the state machine refuses: a late running report
    // from a machine of a Preempt Pending step that already said preempted.
    static int fsmCheck(int stepState, int stored, int received);
    void setStepMessages(ScheddStep* ss, int i);
    // The handlers of the state machine, one per step state (the status
    // s just stored for the machine at index i), and what they share.
    void handleIdle(ScheddStep* ss, int s);
    void handlePending(ScheddStep* ss, int s, int i);
    void handleStarting(ScheddStep* ss, int s, int i);
    void handleRunning(ScheddStep* ss, int s, int i);
    void handleCompletePending(ScheddStep* ss, int s, int i);
    void handleRejectPending(ScheddStep* ss, int s, int i);
    void handleRemovePending(ScheddStep* ss, int s, int i);
    void handleVacatePending(ScheddStep* ss, int s, int i);
    void handlePreempted(ScheddStep* ss, int s, int i);
    void handlePreemptPending(ScheddStep* ss, int s, int i);
    void handleResumePending(ScheddStep* ss, int s, int i);
    // Every machine still pending becomes starting, then as Starting.
    void switchToStarting(ScheddStep* ss, int s, int i);
    void markStepRunning(ScheddStep* ss);
    // Once every machine of the step is starting: the step becomes Starting
    // and, for a parallel or PVM step, the order to start its tasks
    // (InitiateExec, 64) is queued to its master machine.
    void tryToEnqueue(ScheddStep* ss);
    // Once every machine of a parallel step is starting and the port of its
    // master task manager is known (MpichReady, 164): the port, with the
    // name of the master machine, goes down the tree of the step's
    // execution daemons (a master-port communique), once per port. The
    // step lock is held; the communique goes on a thread of its own.
    void tryToSendMasterPort(ScheddStep* ss);
    // The restart of one machine of a step: when that machine is still
    // pending there, the step's start order to it alone (JobStart, 3) is
    // queued on its queue. The step record and the machine, each with a
    // reference the thread lets go of.
    static void nodeReStartThread(void* step, void* machine);
    void resumeStep(ScheddStep* ss);
    void switchToPreempted(ScheddStep* ss);
    // The cancellation paths of the outbound orders: the machine at index
    // i reports vacated, rejected, completed or removed, as if it had said
    // so (the caller holds the step's write lock). updateJobStatus's result.
    int purgeIdle(ScheddStep* ss, int i) { return updateJobStatus(ss, Status::VACATED, i); }
    int purgeReject(ScheddStep* ss, int i) { return updateJobStatus(ss, Status::REJECTED, i); }
    int purgeComplete(ScheddStep* ss, int i) { return updateJobStatus(ss, Status::COMPLETED, i); }
    int purgeRemove(ScheddStep* ss, int i) { return updateJobStatus(ss, Status::REMOVED, i); }
    void verifyJobStatus(ScheddStep* ss);
    // Every step still Pending startTimeout seconds after its start order
    // (or after its last such verification) is verified with its
    // execution daemons (VerifyJob, 55, down their tree): one that holds
    // the step reports its status again, one that does not hold it
    // rejects it there. The number of steps verified.
    int verifyUnansweredStarts(time_t now);
    // Seconds a start order may go without a starting report
    // (SCHEDD_START_TIMEOUT).
    int startTimeoutSeconds = 120;
    // A step under way when the daemon stopped that is Idle again: its job
    // is sent to the negotiator again (JobNew), which files it anew when
    // it no longer holds it and drops the copy when it does.
    void resendRecoveredStep(ScheddStep* ss);
    // The terminal statuses (11 to 16) as the states under way take them.
    void handleTerminal(ScheddStep* ss, int s, int i);
    void removeInteractive(ScheddStep* ss, int i, int keepStatus);
    void removeOnMachine(ScheddStep* ss, int i);
    void handleCompletion(ScheddStep* ss);
    void completeStep(ScheddStep* ss, int finalState);
    // Appends the ended step's checkpoint file path to the checkpoint file
    // list for the cleanup program (CkptCleanupTimer), as the
    // administrator, unless the step is not checkpointable or
    // CKPT_CLEANUP_INTERVAL is below 1. Only an absolute path without
    // control characters is recorded; any other is logged and left out.
    void recordCkptFileName(Step* s);
    // Files the step under a new state and rewrites it in the job store.
    void requeueStep(ScheddStep* ss, int newState);
    // Files the step again with the flags word and the three hold times
    // (user hold time, last hold time, last system hold time) replaced; its
    // state does not change.
    void requeueStepFlags(ScheddStep* ss, unsigned int flags, int userHoldTime, int lastHoldTime,
                          int lastSystemHoldTime);
    // Rewrites the step in the job store; a failure is logged at error
    // level (unless caller is null: the caller logs it, errno kept) and
    // reaches the spool-error callback. 0 or -1.
    int storeStep(ScheddStep* ss, const char* caller);
    // storeStep, and with the job queue trace (0x1000000) on, "<fn>: Step
    // <id> updated in Job Queue -- ..." with the changes of the store's
    // data and file sizes and the sizes after it; `narrow`: the form that
    // prints them as signed ints ("%+d(%d)") rather than "+%lld(%lld)".
    int storeStepTraced(ScheddStep* ss, const char* fn, int narrow = 0);
    // A report of the step's state to the negotiator (a rejection names no
    // machine). dispatch -1: the step's own dispatch time.
    virtual void tellCM(ScheddStep* ss, int state, int dispatch = -1);
    // The report of a rejection by the named machine.
    virtual void tellCM(ScheddStep* ss, const string& machine, int dispatch);
    // The same reports to another cluster's negotiator, for a scale-across
    // step: tellClusterCM to the one cluster (a state's report only while
    // the cluster is up and its contact known; a completion or rejection
    // is queued whatever the cluster's marks say, and the queue keeps only
    // what goes to a cluster that is up), tellClusterCMs to every cluster
    // of the step's list in order. A rejection names the machine (empty:
    // none named). States without a code for another cluster send
    // nothing. Nothing is counted.
    void tellClusterCM(ScheddStep* ss, int state, KwMCluster* cluster, const string* machine = nullptr,
                       int dispatch = -1);
    void tellClusterCMs(ScheddStep* ss, int state, const string* machine = nullptr, int dispatch = -1);
    // A waiting scale-across step leaves its clusters: each is told it is
    // removed, and the step keeps none of them. The step is locked.
    void withdrawFromClusters(ScheddStep* ss);
    // The step's current state to its interactive job's API process
    // (VimbreEvent, 29, on the submitting machine's queue to the job's API
    // port); a NO_ALLOCATE step's notice, whose end removes the step on
    // the API process's machine when it is one of the step's (tellISS).
    // Nothing is sent when the submitting host has no machine (logged).
    virtual void tellAPI(ScheddStep* ss);
    virtual void tellISS(ScheddStep* ss);
    // The other coscheduled steps of the step's job are removed (status
    // REMOVED) or vacated (VACATED), each on a thread of its own that
    // takes its step lock.
    void terminateCoscheduleSteps(ScheddStep* ss, int status);
    static void terminateCoscheduleStepThread(void* step, void* status);
    // Counts a report of the step in that state, logs it and queues it to
    // the negotiator; the report goes to the queue (or is let go of).
    void doTellCM(OutboundTransAction* t, ScheddStep* ss, int state);

    // ---- the negotiator's orders on steps ----
    void jobTerminateCommand(KwStream& s);
    void jobRemoveCommand(KwStream& s);
    void jobNotrunCommand(KwStream& s);
    void jobFlagsCommand(KwStream& s);
    void jobPrioCommand(KwStream& s);
    // JobModify (35) from the central manager: the changes of the request
    // applied to every step it names, each step rewritten in the job
    // store; a wall-clock extension under the API scheduler goes on to the
    // execution daemon of the step's primary machine. Nothing is answered.
    void jobModifyCommand(KwStream& s);
    // PreemptJob (95: the step id, the preempting step's id) and JobResume
    // (96: the step id). Acknowledged with 1 once read, before the step is
    // looked up; an unknown step is reported removed to the negotiator.
    void jobPreemptCommand(KwStream& s);
    void jobResumeCommand(KwStream& s);
    // Carries a preempt (CMD_PreemptJob, with the preempting step's id) or
    // a resume (CMD_JobResume) out on the step, whose write lock the caller
    // holds: the step goes to Preempt Pending or Resume Pending, the order
    // goes to every machine of the step, the preempting id and time are
    // set (a resume empties the id) and the step is rewritten in the job
    // store. 0, with nothing changed, when the step's state refuses it.
    int preemptOrResumeStep(ScheddStep* ss, int command, const string& preempting);
    // Whether a step in that state takes a preempt or a resume order: all
    // but Idle, Complete Pending, Remove Pending, Vacate Pending, Completed
    // and Removed.
    static int takesPreemptOrResume(int state);
    // The orders on a step go to each machine directly (one transaction
    // per machine) when its machines' oldest protocol is below 140, else
    // in one hierarchical communique.
    static int directStepOrders(int oldestVersion) { return oldestVersion < 140; }
    // MachineFailure (2); the sender passed the central manager filter.
    void machineFailureCommand(KwStream& s, Machine* peer);
    // 1 changed and saved, 0 store failed (undone), -1 a machine that is
    // not the step's, -2 nothing to change. Step lock held.
    int updateStatusObjects(ScheddStep* ss, const SimpleVector<string>& names, std::vector<Status*>& changed,
                            KwMachine** last);
    // AcctUpdate (60): a machine's usage of a step; HierarchicalAcctCmd
    // (160): the usage of several machines, from the root of their tree.
    void acctUpdateCommand(KwStream& s, Machine* peer);
    void hierarchicalAcctUpdate(KwStream& s, Machine* peer);
    // The stored status of the step's machine of that name (null: none),
    // and the storing of a machine's usage into its status and into the
    // machine's record of the same dispatch, the totals recomputed once as
    // many updates as the step has machines came. Step lock held.
    static Status* usageStatus(ScheddStep* ss, const char* machineName, KwMachine** which);
    static void storeUsage(ScheddStep* ss, KwMachine* machine, Status* stored, Status* received);

    // ---- removal, vacate and reject (step lock held) ----
    void doJobRemoveCommand(ScheddStep* ss);
    void removeStep(ScheddStep* ss);
    void vacateStep(ScheddStep* ss);
    // The requester waiting for the step's checkpoint hears that its
    // outcome could not be determined (the step ends, is vacated or is
    // rejected); nobody waits afterwards.
    void tellCkptAPI(ScheddStep* ss);
    void rejectStep(ScheddStep* ss, int i);
    void scheddRejectStep(ScheddStep* ss);
    void completeNonRestartableJob(ScheddStep* ss, int mailId);
    // CompleteJob (89): every step of the job still under way is told to
    // end on its machines; steps without machines end as Removed. 0 when
    // every step was handled, -1 otherwise (no such job, one already being
    // completed, another submission time, a step record missing).
    // submitTime 0: any. Takes the locks it needs.
    int completeJobCommand(const string& jobId, time_t submitTime);
    // Whether the authenticated sender may complete the job: its owner
    // (the API process of an interactive job runs as the owner) or an
    // administrator. An unknown job answers 1 and is refused later.
    int mayCompleteJob(const Identity& who, const string& jobId);
    // A time as local date text ("Sun Dec 27 04:17:27 2026").
    static string localDate(time_t t);
    // The rejection limit: 1 when the step was cancelled for it (a held
    // step goes on back to Idle).
    int rejectLimitReached(ScheddStep* ss);
    // Idle again after a rejection, the negotiator told; the dispatch time
    // the step had.
    int backToIdleRejected(ScheddStep* ss, const string& machine, const char* caller);
    // Puts the step on user (0) or system (1) hold, its counts refiled;
    // askCentralManager: the hold was this daemon's own decision.
    void holdStep(ScheddStep* ss, int holdType, int askCentralManager);
    // The hold request (Hold, 40) to the negotiator, for one step (its
    // step list, from holdStep) or a whole job (its job list; holdJob, type
    // 3 from the job-move paths): command type 2, number 58, this daemon's
    // administrative user, sent at most six times.
    void holdJob(const string& jobId, int holdType);
    void sendHoldCmd(KwHoldParms* p, int holdType);
    // Sends the job command to the machines of the step that must still
    // get it; 1 when no machine is left to answer. The two-argument form
    // is for the record's own step.
    int sendCommands(ScheddStep* ss, KvStep* st, int command);
    int sendCommands(ScheddStep* ss, int command);
    // Adds m to dest when the command must reach it, or to other when the
    // command leaves it out because its part of the step has ended (the
    // execution daemons above it then wait for no answer from it).
    int getDestinationNodes(int command, ScheddStep* ss, KwMachine* m, Status* s, SimpleVector<string>& dest,
                            SimpleVector<string>& other);
    // The made-up statuses of an execution daemon that cannot be reached,
    // fed on threads of their own (each takes the step lock): the machine
    // at index i vacated, the machine (or the one at index i) removed.
    void forceIdle(ScheddStep* ss, int i);
    void forceRemoveByMachine(ScheddStep* ss, KwMachine* m);
    void forceRemove(ScheddStep* ss, int i);
    // The bodies of those threads: the step record and the machine, each
    // holding a reference for the thread; a rejection's block holds the
    // step record, the machine and the reason (a string it frees, or
    // null), in that order.
    // After a cluster failure: each step of the ids (a Vector<string>,
    // which the thread owns and deletes) that is held here is vacated
    // under its write lock, one step at a time.
    static void forceVacatesThread(void* stepIds);
    static void forceIdleThread(void* step, void* machine);
    static void forceRemoveThread(void* step, void* machine);
    static void forceRejectThread(int argc, char** block);
    void forceStatus(ScheddStep* ss, KwMachine* m, int status, const string& message);
    // The machine at index i does not hold the step: the transition that
    // fits the step's state is forced (reject, vacate or removal there).
    void noVerification(ScheddStep* ss, int i);
    // The rejection limit (MAX_JOB_REJECT; negative: none), its action
    // (0 cancel, 1 hold) and the hold type (0 user, 1 system), from
    // ACTION_ON_MAX_REJECT.
    int maxRejects = -1, rejectAction = 1, rejectHoldType = 0;
    // A job command (17 remove the step's files, 55 verify the step, ...)
    // to the step's execution daemons, down their tree. The command
    // carries others (when given and not empty): the step's machines it
    // leaves out, which the execution daemons above them wait for no more.
    virtual void sendHierJobCmd(const string& stepId, int command, const SimpleVector<string>& machines,
                                const SimpleVector<string>* others, int dispatchTime);
    void sendHierJobCmd(const string& stepId, int command, const SimpleVector<string>& machines, int dispatchTime)
    {
        sendHierJobCmd(stepId, command, machines, nullptr, dispatchTime);
    }
    // The same command on a communique whose destinations the caller set;
    // the communique is sent (and let go of) on a thread of its own.
    void sendHierJobCmd(HierarchicalCommunique* hc, const string& stepId, int command,
                        const SimpleVector<string>* others, int dispatchTime);
    // The command to every group of the step's machines (getStartdNodes).
    void sendHierJobCmd(KvStep* st, int command);
    // The job's steps have all ended: it leaves the trees, the store and
    // the spool, on a thread of its own (the caller may hold a step lock).
    // 1 when the thread was handed the job.
    int startStepsTerminatedThread(ScheddJob* j);
    // The body of that thread: the job record, with the reference its
    // starter took for it.
    static void stepsTerminatedThread(void* job);
    // The replay of a machine status stored before the state machine saw
    // it, on a thread of its own at start-up: the step record and the
    // machine, each with the reference the starter took for the thread.
    static void startJobStatusCommand(void* step, void* machine);
    // A step read back Vacate, Reject or Remove Pending whose machines had
    // all ended (the daemon stopped between storing the pending state and
    // the step's move on): no machine reports it again, so the vacate,
    // reject or removal is finished at start-up, on a thread of its own.
    static void finishPendingStep(void* step);
    // Counts the step's end for its job once; the last one ends the job.
    // told: the submitter waiting for the steps hears of it (not for a
    // step read back ended at start-up). 1 when the job's end was started.
    int countStepCompletion(ScheddStep* ss, int told = 1);
    // A job whose first step is not recurring, or whose recurring
    // reservation has no further occurrence, is cleared from the spool
    // and leaves the job queue; else its steps go back to Idle and it is
    // announced again (RecurringJobArrived) for its next occurrence.
    void stepsHaveTerminated(ScheddJob* j);
    // Whether a job bound to the reservation (or occurrence) id runs
    // again after now: the held reservation it names is recurring and its
    // next occurrence after now comes before its expiration (-1: none).
    int runsAgain(const string& reservationId, time_t now);
    // The ended job's steps back to Idle, written to the job store, the
    // record restored to idle and RecurringJobArrived queued; the job lock
    // is held.
    void requeueRecurringJob(ScheddJob* j);
    // The job leaves the trees and the job store (a removal the store
    // refused is done again once it works); its spool files stay.
    void terminateJob(Job* job, int);

    // ---- spool moves ----
    // A moved job's steps that hold machines are told to their execution
    // daemons; the job lock is held.
    void sendMoveSpoolStartdUpdates(KvJob* job, int lastJob);
    // With the job lock held: once no step of the job waits for an
    // execution daemon, the negotiator is reset when the last job of a move
    // left it behind, and the move's listener hears the job's success.
    void checkMoveSpoolStartdCompletion(KvJob* job, int lastJob);
    // Steps in these states hold machines whose execution daemons report
    // them.
    static int moveSpoolHoldsMachines(int state);
    // A machine of a moved step that was not updated (it does not hold the
    // step, or cannot be reached): the step is forced there by its state
    // (Pending, Starting rejected; Remove Pending removed; the other states
    // holding machines idled) and the machine counts as answered. 1 when
    // that brought the job's count of steps to answer to 0: the caller then
    // completes the job's move.
    int moveSpoolStartdRecovery(const string& stepId, KwMachine* m);
    // The forced transition alone; a machine that is not the step's gets
    // none (logged).
    void moveSpoolForceByState(ScheddStep* ss, KwMachine* m);
    // The negotiator missed a moved job: it is reset after the last job.
    void pleaseSendResetCM();
    int doISendResetCM();
    void resetSendResetCM();
    // Work the daemon hands to threads of its own (orders down the tree of
    // execution daemons, checkpoint orders passed on, job ends, forced and
    // replayed statuses) calls back into it: each is counted while it runs,
    // and the destructor waits for the last before it takes anything down.
    void runInBackground(std::function<void()> work);
    // The same on a numbered thread of the thread machinery: the thread's
    // number, or the negative result of Thread::start (nothing run).
    int startInBackground(std::function<void()> work, const char* name);
    // Sends a communique on a thread of its own, counted as above; 0 (the
    // communique deleted) when no thread could be started.
    virtual int sendInBackground(HierarchicalCommunique* hc);
    void backgroundBegin();
    void backgroundEnd();
    void waitForBackground();
    // The same, at most timeoutMs; 1 when none is left.
    int waitForBackground(int timeoutMs);
    // Writes the step's record to the job history file when job
    // accounting is on and the file was made; a failure switches it off.
    void writeHistory(KvStep* step);
    // At start-up: a step read back in an ended state whose record is not
    // marked written in the job store gets it now (unless the history file
    // holds it already: the daemon stopped between the record and the
    // mark), and the mark is stored. Step lock held.
    void recoverHistory(ScheddStep* ss);
    std::atomic<int> jobsEnded{0};

    // ---- jobs of other clusters (multicluster/) ----
    // The hand-off of a job with a multicluster record to the first of its
    // requested clusters: to that cluster's first inbound job queue daemon
    // (RemoteJobCmd, 137), or accepted here when that daemon is this one.
    // 0 queued; 1 no record; else the lookup's non-zero result (the
    // submitter told).
    int sendRemoteJob(ClusterInfo* ci, ScheddJob* job, string& requester);
    // The acceptance of a job received from another cluster: the admission
    // of its classes and groups, the executables of checkpointable steps,
    // the job store, the submitter told and the negotiator announced. 0
    // accepted; -1 refused with the reason in message. The job's write lock
    // is held.
    int processRemoteJob(ScheddJob* job, string& message);
    // The cluster user mapper of the configuration (CLUSTER_USER_MAPPER)
    // for a user of another cluster: 0 with the mapped name, -1 with the
    // message.
    int userMapperProcess(string& user, string& cluster, string& mapped, string& message);
    // The job's credential from the mapping (rc and the outputs of
    // userMapperProcess; 0 and empty without a mapper): always rebuilt by
    // the name (the mapped one, or the submitting credential's) from this
    // machine's user database, never the ids a peer sent, never root.
    // Null when set; else a new text with the failure, the caller's.
    string* mapUserCredential(ScheddJob* job, int rc, string mapped, string message);
    // kwq -s for the listed steps of this cluster (job and step
    // identifiers only) for a user of another cluster: 0 with the output,
    // else non-zero with the error text (or nothing) in output.
    int kwqsProcess(string& steps, string& cluster, string& output);
    // The answer of QueryMClusterCmd (141) on s: the cluster count in a
    // record, then this cluster's multicluster record, each listed cluster
    // without KwMCluster::NOT_IN_QUERY_ANSWER and, for a peer above
    // version 131, the version line. The count is 0 while multicluster is
    // off. The records are walked under the configuration lock held shared.
    void queryMClusterCommand(KwStream& s, int peerVersion);
    // The cluster metric exit (CLUSTER_METRIC) for a job that asked for
    // one: 0 the decision runs on a thread of its own; 3 refused (the
    // message for the submitter).
    int processClusterMetric(ScheddJob* job, string& message);
    int invokeClusterMetric(ScheddJob* job);
    static void metricThread(void* job);
    void metricProcess(ScheddJob* job);
    // Milliseconds an installation exit or kwq -s may run
    // (MULTICLUSTER_TIMEOUT); past it the child is killed.
    int exitTimeoutMs();
    // A job of another cluster's road: where its answers go and whether it
    // came from another cluster (its submitting cluster is not this one).
    static int isRemoteJob(Job* job);
    // The remote part of the daemon: the TLS security made for a gateway
    // machine of a cluster whose stanza asks for SSL (init_params).
    void setUpMulticlusterSecurity();
    // At start: the TLS listener on the stanza's secure_schedd_port when
    // the security was set up, and a plain one on its inbound_schedd_port
    // when that is not the stream port.
    void startClusterListeners();
    // Mail for user on submitHost: through the cluster mailer when cluster
    // names another cluster, else sent here; the message is appended as
    // it stands.
    void sendRemoteMail(string& user, string& submitHost, string& subject, string& message,
                        string* cluster) override;
    // A mail no daemon of cluster took (text, the undelivered message) to
    // the administrators.
    void sendLocalMailAdmin(string& cluster, string& user, string& submitHost, string& text,
                            string& message) override;
    // The shared library found the cluster's central manager down or up
    // again: its up mark is cleared or set; no thread is started.
    void startClusterDownThread(KwMCluster* c) override;
    void startClusterUpThread(KwMCluster* c) override;
    // The administrators hear that the TLS security of this gateway could
    // not be set up.
    void sendSslFailureMail();
    // The end of a step to the submit command that waits for it (the job's
    // notice address), on a thread of its own; nothing without an address.
    void sendStepNotice(ScheddStep* ss);
    // The administrators (VORAX_ADMIN), each followed by one blank.
    static string adminRecipients();
    // The cluster output files of an ended job (its write lock held): for
    // a job of another cluster a CopyOutputFilesCmd to a job queue daemon
    // there, which ends the job (1: nothing else of the job's end runs);
    // else copied here and the owner told (0).
    int returnClusterOutputFiles(ScheddJob* job);

    // ---- mail to the owner ----
    enum MailId { MAIL_COMPLETE_NONRESTARTABLE = 0, MAIL_JOB_COMPLETION = 1, MAIL_JOB_NOT_RUNNABLE = 2,
                  MAIL_JOB_MAX_REJECTS = 3, MAIL_STEP_RUNNING = 4 };
    virtual void notifyUser(ScheddStep* ss, int mailId, int state);
    void sendMail(ScheddStep* ss, int mailId, int state);
    // The composers append to an initialised mailer; they do not send.
    // extra: a text shown for a step that never had a machine (or null).
    void mailJobCompletion(ScheddStep* ss, Mailer& m, string* extra);
    void mailCompleteNonrestartable(ScheddStep* ss, Mailer& m);
    void mailJobNotRunnable(ScheddStep* ss, Mailer& m);
    void mailJobMaxRejects(ScheddStep* ss, Mailer& m, int state);
    // One duration line: the label in 25 columns, days, hours, minutes,
    // seconds.
    static string mailFormatTime(const char* label, int seconds);
    // Whether the notification setting asks for this mail.
    static int mailWanted(int notification, int mailId, int state, int completionCode, int errorShown);
    // 1 for a single address the mail program cannot take for an option.
    static int acceptableAddress(const string& address);

    // ---- the tracker program and the Globus log ----
    // One tracker run: what the thread needs, taken from the step when the
    // event happens (the caller holds the step's lock), and the step
    // record with a reference of the run's own.
    struct TrackerRun {
        KvDaemon* daemon;
        ScheddStep* step;
        int state;
        string program;        // Step::tracker
        string arguments;      // Step::trackerArgs, one argument
        string stepId;
        string owner;          // the job owner's user name
        int completionCode;
    };
    // Starts the step's tracker program on a thread of its own
    // ("KvDaemon::trackerThread") and returns at once.
    void invokeTracker(ScheddStep* ss, int state);
    // The thread's body: runs the program, then lets go of the step record
    // and of the run.
    static void trackerThread(void* run);
    // Runs the program as the job's owner (its user, group and
    // supplementary groups; no descriptor of the daemon's beyond the three
    // pipes), logs what it writes on its error output (at most
    // TRACKER_OUTPUT_LOGGED bytes per run, the rest read and dropped) and
    // waits for its end.
    void trackerProcess(TrackerRun& run);
    enum { TRACKER_CHUNK = 132, TRACKER_OUTPUT_LOGGED = 8192 };
    // For a step whose environment begins with "GLOBUS_NOTIFY_USER=YES",
    // appends "001;<time>;<step id>;<state class>;<exit code>" to the file
    // the second entry names (the text after its first "="). The line is
    // written by a child running as the job's owner, to an absolute path
    // only, with no link followed, into a regular file, and the wait for
    // the child is bounded (GLOBUS_LOG_WAIT_MS); otherwise the open is
    // logged as failed.
    void writeGlobusLogFile(ScheddStep* ss, int state);
    enum { GLOBUS_LOG_WAIT_MS = 5000 };
    // The state class the Globus log records for a step state.
    static int globusStateClass(int state);

    // ---- starters ----
    // 1 when the peer is one of the machines the step was sent to.
    int peerRunsStep(ScheddStep* s, Machine* peer);
    // 1 when the peer is the step's master machine (the first it was sent
    // to). Step lock held.
    int peerIsMasterMachine(ScheddStep* s, Machine* peer);

    // ---- spool failures ----
    static void setJobQueueSpoolError(void* d, const char* fn);
    static void setReservatiohQueueSpoolError(void* d, const char* fn);
    static void setFairshareQueueSpoolError(void* d, const char* fn);
    // A store failed: the first failure of an episode mails the
    // administrators and drains the daemon (its own drain, which it takes
    // back on recovery); a daemon drained already, or an episode under
    // way, only logs.
    void setSpoolError(const char* accessFunction, const char* path);
    static void sendSpoolFailureMail(const char* path, const char* accessFunction);
    static void sendSpoolRecoveryMail(const char* path);
    // Every machine report: when all three stores take writes again (each
    // store's own synced probe), what failed to be written during the
    // episode is written now, then the recovery is mailed and the daemon
    // resumes itself unless an administrator drained it.
    void checkSpool();
    // A job whose rewrite, or whose removal from the job store, failed: it
    // is done again once the stores work. The removed job's record is kept
    // (referenced) for that.
    void markSpoolRedo(Job* job, int removal);
    // The same for a reservation whose write, or whose removal from the
    // reservation store, failed. Done again, the store is made to hold
    // what the tree holds then: the reservation as it is, or nothing once
    // it has left the tree. A later write of the id cancels a removal.
    void markSpoolRedo(Reservation* r, int removal);
    // Rewrites and removals done again; 1 when all worked.
    int redoSpoolWrites();
    // Jobs and reservations marked for the redo.
    int spoolRedoCount();
    // Writes r to the reservation store, or with removal takes it out; a
    // failure marks it for the redo. The reservation tree's lock is held.
    // The store's result (-1 without a store).
    int storeReservation(Reservation* r, int removal);

    // ---- dumps ----
    void print_Step(const char* fileName);
    void print_Reservation(const char* fileName);
    // Log the step or job tree (flag 0x8000) under the caller's text.
    void displayScheddStepTree(const char* caller);
    void displayScheddJobTree(const char* caller);

    // ---- settings ----
    int maxExecutables() const { return maxExecutablesSetting; }
    long long maxSpoolFileSize() const { return spoolLimits().maxFileBytes; }
    int acceptRootJobs() const { return acceptRootJobsSetting; }
    int scheddIntervalSeconds() const { return scheddInterval; }

    // GetHistory (49): the whole job (or reservation) history file to an
    // administrator, emptied once the requester says it stored the
    // records; the request int has been read. Answers -3 (not an
    // administrator), -2 (no such file), -1 (empty) or 1 and the file.
    // The transaction's status.
    int historyRetrieval(KwStream& s, Machine* peer, int reservation, int authorized);
    // Drops the history files and makes them anew as the accounting bits
    // say (HISTORY for job accounting, RESERVATION_HISTORY for
    // reservation accounting).
    void makeHistoryFiles();
    // The accounting bits changed on order. The history files stay as the
    // last configuration made them: a kind switched on whose file was not
    // made writes nothing until the next reconfiguration (logged).
    void accountingChanged();

    // ---- drain, flush, resume and purge ----
    // 0 available, 1 drained, 2 draining, 3 flushed, 4 flushing. A drain
    // or flush is drained (flushed) at once when no step is busy; a
    // draining daemon becomes drained when its last busy step leaves the
    // busy states, a flushing one stays flushing. Every change wakes the
    // machine report, so the central manager sees it at once.
    std::atomic<int> scheddState;
    // The last drain was an administrator's (false: the daemon's own,
    // after a spool failure, or a resume since).
    std::atomic<bool> scheddDrainedBeforeSpoolError{false};
    void drainCommand(bool fromSpoolError);
    void flushCommand();
    void resumeCommand();
    // No step pending, starting, running or remove pending.
    int scheddIsIdle();
    // The named machine's queued orders are dropped and every step filed on
    // the machine (ScheddMachine::scanQueuedSteps) is vacated on all its
    // machines.
    void purgeCommand(const char* host);
    // Purge (71) from kwctl: the machines of the request's host list are
    // purged in the order given. The acknowledgement 1 goes out before any
    // check; the sender must then be an administrator (VORAX_ADMIN) by the
    // connection's authenticated identity: the uid and name the request
    // carries are the client's own say and only reported. The result of
    // the exchange (0: the request could not be read or answered).
    int controlCommand(KwStream& s);
    // One vacate order (56) to each machine of the step, on its execution
    // daemon's queue, under the step's lock held shared.
    static void queueVacateOrder(ScheddStep* ss);
    // The queue of the execution daemon of that machine (made on first use).
    MachineQueue* startdQueueFor(const string& machine) { return startdQueue(machine); }
    // The execution daemons are reached at that numeric address and port
    // (empty: each machine's name is resolved, at STARTD_STREAM_PORT); for
    // queues made afterwards.
    void useStartdAt(const char* address, int port)
    {
        std::lock_guard<std::mutex> g(startdMutex);
        startdAddress = address ? address : "";
        startdPort = port;
    }
    // The drain and resume the daemon gives itself (after a spool failure
    // and its recovery) run in process on the thread of a local queue.
    void queueLocalCommand(OutboundTransAction* t);

    std::atomic<int> accountingFlags;
    // The accounting bits the configuration asked for (ACCT).
    std::atomic<int> configuredAccounting{0};

    // ---- members ----
    Semaphore globalScheddTreeLock;
    Semaphore globalScheddReservationTreeLock;
    Semaphore count_lock;
    Semaphore ckpt_cleanup_lock;
    std::map<std::string, Reservation*> scheddReservationTree;
    std::map<std::string, ScheddStep*> scheddStepTree;
    std::map<std::string, ScheddJob*> scheddJobTree;
    InetListenInfo statusListener;
    InetListenInfo inboundListener;
    ContextTimer contextTimer;
    StartCheckTimer startCheckTimer;
    JobQueueTimer jobQueueTimer;
    CkptCleanupTimer ckptCleanupTimer;
    int exitCodeValue;
    UiList<Job> scannedJobs;
    string jobQueuePath;
    string reservationQueuePath;
    string fairShareQueuePath;
    JobQueue* jobQueue;
    ReservationQueue* reservationQueue;
    FairShareQueue* fairShareQueue;
    // The daemon's fair-share usage ("globalScheddFairShareHashtable"),
    // bound to fairShareQueue at start.
    FairShareHashtable* fairShareTable;
    int spoolError;
    string spoolErrorPath;
    Semaphore spoolErrorLock;
    // The step counters, one per state counted (held: steps on user or
    // system hold, whatever their state); guarded by count_lock.
    int runningCount = 0, startingCount = 0, pendingCount = 0, idleCount = 0, unexpandedCount = 0, heldCount = 0,
        removedCount = 0, removePendingCount = 0, completedCount = 0, notRunCount = 0, preemptPendingCount = 0,
        preemptedCount = 0, resumePendingCount = 0;
    int stepsArrivedCount;
    int completedReportsCount, removedReportsCount, vacatedReportsCount, rejectedReportsCount;
    std::atomic<int> shuttingDownFlag;
    int switchTableIndexCount;
    Semaphore switchTableIndexLock;
    CMStreamQueue* cmQueue;

private:
    int readConfiguration(int atStart);
    void openLog();
    // Makes the queues to the negotiator the first time, and turns them to
    // the configured central manager; with queueMutex held, retargetQueues
    // does the turning.
    void makeQueues();
    void retargetQueues();
    static void jobFromSpool(Job* j);
    static void reservationFromSpool(Reservation* r);

    int configLoaded;
    int logOpened;
    string logFileName;
    string debugFlagsText;
    string spoolDir;
    string logDir;
    string cmHost;
    int cmPort;
    int collectorPort;
    int scheddInterval;
    int maxExecutablesSetting;
    long long maxSpoolFileBytes;
    // Guards spoolDir and maxSpoolFileBytes; a leaf.
    mutable std::mutex spoolMutex;
    int acceptRootJobsSetting;
    int retryInitialMs, retryMaxMs;
    // The negotiator's record (one reference), and the destination the
    // queues were last given; guarded by queueMutex, as are cmHost, cmPort,
    // collectorPort and the queue pointers.
    Machine* cmMachine;
    string queueHost;
    int queuePort = 0;
    int queueCollectorPort = 0;

    std::mutex keysMutex;
    struct KeyGrant {
        std::string host;
        uid_t uid;
        time_t at;
    };
    // Numbers rise, so the first grant is the oldest.
    std::map<int, KeyGrant> drawnKeys;
    std::map<uid_t, int> grantsHeld;
    void eraseGrant(std::map<int, KeyGrant>::iterator it);
    // A reset is due to the negotiator after a spool move; read and
    // changed only under sendResetCMLock.
    Semaphore sendResetCMLock{1, 0};
    bool sendResetCM = false;
    std::mutex heldMutex;
    int noticesHeld;
    struct HeldNotice {
        MachineQueue* queue;
        OutboundTransAction* trans;
    };
    std::vector<HeldNotice> heldNotices;
    std::mutex queueMutex;
    MachineQueue* startdQueue(const string& machine);
    std::mutex startdMutex;
    std::string startdAddress;
    // What the redo after a spool failure writes again or removes: a kind
    // ('J' a job, 'R' a reservation, as the store's keys) beside the id.
    // A removed job is kept referenced for its removal; a reservation's
    // removal needs its id only (null).
    typedef std::pair<char, std::string> SpoolMark;
    enum { SPOOL_JOB = 'J', SPOOL_RESERVATION = 'R' };
    void markSpoolRedo(const SpoolMark& mark, Job* job, int removal);
    // The reservation store made to hold what the tree holds for id; 1
    // when that worked (else it is marked again).
    int redoReservationWrite(const std::string& id);
    std::mutex spoolRedoMutex;
    std::set<SpoolMark> spoolRewrites;
    std::map<SpoolMark, Job*> spoolRemovals;
    std::mutex localQueueMutex;
    MachineQueue* localQueue = nullptr;
    std::map<std::string, MachineQueue*> startdQueues;
    int startdPort;
    // The history files; null while their kind of accounting is off at
    // the last configuration. historyMutex guards the pointers; it is
    // taken through ControlFreeLock (an append syncs without the control).
    std::mutex historyMutex;
    JobHistoryFile* jobHistoryFile;
    ReservationHistoryFile* reservationHistoryFile;
    void dropHistoryFiles();
    void dropHistoryFilesLocked();
    std::mutex stepWorkMutex;
    std::condition_variable stepWorkIdle;
    int stepWorkRunning = 0;
    std::mutex backgroundMutex;
    std::condition_variable backgroundIdle;
    int backgroundRunning = 0;
};

#endif
