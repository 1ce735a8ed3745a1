// The job queue daemon object: start-up, configuration, the trees, the
// step counts, the spool stores and the link to the negotiator.
#include "daemon/kv_daemon.h"

#include <cerrno>
#include <climits>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <set>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/count_lock.h"
#include "daemon/schedd_commands.h"
#include "foundation/concurrency/thread.h"
#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_error.h"
#include "foundation/log/kw_printer.h"
#include "foundation/objects/element.h"
#include "foundation/wire/identity.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/config/config_store.h"
#include "kwapi/config/fair_share.h"
#include "foundation/objects/fair_share_data.h"
#include "foundation/objects/fairshare_hashtable.h"
#include "trans/send_fair_share_data_outbound_transaction.h"
#include "kwapi/spool/job_queue.h"
#include "kwapi/spool/spool_file.h"
#include "kwapi/trans/cm_timeout_outbound_transaction.h"
#include "kwapi/trans/hierarchical_communique.h"
#include "kwapi/trans/machine_queue.h"
#include "kwapi/trans/trans_glue.h"
#include "queue/kv_job.h"
#include "queue/schedd_job.h"
#include "queue/heartbeat_timer.h"
#include "queue/spool_sweep.h"
#include "records/job/perf_data.h"
#include "records/job/reservation.h"
#include "records/machine/kw_machine.h"
#include "records/machine/trans_action_counter.h"
#include "step/kv_cluster_attribute.h"
#include "step/kv_step.h"
#include "step/schedd_job_start_order.h"
#include "step/schedd_machine.h"
#include "step/schedd_step.h"
#include "trans/job_arrived_outbound_transaction.h"
#include "trans/local_schedd_commands.h"
#include "kwapi/mail/mailer.h"

KvDaemon* KvDaemon::theKvDaemon = nullptr;

namespace {

ConfigStore& store() { return ConfigStore::instance(); }

const int DEFAULT_STREAM_PORT = 9605;
const int DEFAULT_STATUS_PORT = 9606;
const int DEFAULT_NEGOTIATOR_PORT = 9614;
const int DEFAULT_COLLECTOR_PORT = 9612;
const int DEFAULT_SCHEDD_INTERVAL = 120;

// Traced exclusive and shared holds of the tree lock.
void tree_write(Semaphore& l, const char* who)
{
    dprintfx(D_LOCKING, 0, "%s: Attempting to get globalScheddTreeLock, value = %d\n", who, l.internal()->value.load());
    l.p();
    dprintfx(D_LOCKING, 0, "%s: Got globalScheddTreeLock lock, value = %d\n", who, l.internal()->value.load());
}
void tree_read(Semaphore& l, const char* who)
{
    dprintfx(D_LOCKING, 0, "%s: Attempting to get share of globalScheddTreeLock, value = %d\n", who,
             l.internal()->value.load());
    l.pr();
    dprintfx(D_LOCKING, 0, "%s: Got share of globalScheddTreeLock lock, value = %d\n", who, l.internal()->value.load());
}
void tree_release(Semaphore& l, const char* who)
{
    dprintfx(D_LOCKING, 0, "%s: Releasing globalScheddTreeLock, value = %d\n", who, l.internal()->value.load());
    l.v();
}

// The counter of a step state; null for states that are not counted.
int* state_counter(KvDaemon& d, int state)
{
    switch (state) {
    case Step::RUNNING: return &d.runningCount;
    case Step::STARTING: return &d.startingCount;
    case Step::PENDING: return &d.pendingCount;
    case Step::IDLE: return &d.idleCount;
    case Step::UNEXPANDED: return &d.unexpandedCount;
    case Step::REMOVED: return &d.removedCount;
    case Step::REMOVE_PENDING: return &d.removePendingCount;
    case Step::COMPLETED: return &d.completedCount;
    case Step::NOT_RUN: return &d.notRunCount;
    case Step::PREEMPT_PENDING: return &d.preemptPendingCount;
    case Step::PREEMPTED: return &d.preemptedCount;
    case Step::RESUME_PENDING: return &d.resumePendingCount;
    default: return nullptr;
    }
}

// A step on hold counts as held only in the states that wait for a
// start or a removal; a step that ended stays out of the held count.
int held(Step* s)
{
    switch (s->state()) {
    case Step::IDLE: case Step::PENDING: case Step::STARTING: case Step::RUNNING: case Step::REMOVE_PENDING:
    case Step::UNEXPANDED:
        return (s->flags() & (Step::USER_HOLD | Step::SYSTEM_HOLD)) != 0;
    default: return 0;
    }
}

}  // namespace

// ================================================================ timers

namespace {

// The timer whose action the calling thread runs (a stop asked for from a
// timer's action does not wait for that action).
thread_local IntervalTimer* tl_timer_action = nullptr;

struct InTimerAction {
    explicit InTimerAction(IntervalTimer* t) : was(tl_timer_action) { tl_timer_action = t; }
    ~InTimerAction() { tl_timer_action = was; }
    IntervalTimer* was;
};

void stop_timer(IntervalTimer& t)
{
    t.update_interval(0);
    if (tl_timer_action != &t) t.wait_till_inactive();
}

}  // namespace


void ContextTimer::IntervalAction()
{
    InTimerAction in(this);
    daemon->check_orphan();
    daemon->updateCentralManager();
    daemon->checkSpool();
}

void StartCheckTimer::IntervalAction() { daemon->verifyUnansweredStarts(time(nullptr)); }

JobQueueTimer::JobQueueTimer(int threshold) : thresholdPercent(10) { setThreshold(threshold); }

JobQueueTimer::~JobQueueTimer()
{
    update_interval(0);
    wait_till_inactive();
}

void JobQueueTimer::setThreshold(int t) { thresholdPercent = t < 10 ? 10 : t > 90 ? 90 : t; }

int JobQueueTimer::nextInterval(int interval, int t, const std::vector<StoreFigures>& stores, std::vector<int>* compress)
{
    int next = interval;
    int quiet = 0;
    for (size_t i = 0; i < stores.size(); i++) {
        const StoreFigures& f = stores[i];
        int empty = 100 - f.efficiency;
        if (empty > t && f.fileSize > 20000) {
            if (compress) compress->push_back(static_cast<int>(i));
            if (f.efficiency < (100 - t) / 2) {
                next = static_cast<int>(static_cast<double>(interval) * 2 / 3);
                if (next <= 3599999) next = 3600000;
            }
        } else if (empty < t / 2) {
            quiet++;
        }
    }
    if (quiet == static_cast<int>(stores.size()))
        next = interval <= 1431655763 ? static_cast<int>(1.5 * interval) : 2147483647;
    return next;
}

void JobQueueTimer::IntervalAction()
{
    static const char* const fn = "virtual void JobQueueTimer::IntervalAction()";
    int t = thresholdPercent;
    int interval0 = interval.load();
    std::vector<StoreFigures> figures;
    // Each store is considered and, when due, compressed before the next.
    for (JobQueue* q : queues) {
        StoreFigures f{q->path(), q->efficiency(), q->fileSize(), q->dataSize()};
        dprintfx(D_QUEUE, 0,
                 "%s: Considering %s for compression. Data size %lld, File size %lld, Efficiency %d, Empty %d, "
                 "Threshhold %d.\n",
                 fn, f.path, f.dataSize, f.fileSize, f.efficiency, 100 - f.efficiency, t);
        figures.push_back(f);
        std::vector<int> due;
        nextInterval(interval0, t, std::vector<StoreFigures>{f}, &due);
        if (due.empty()) continue;
        dprintfx(D_QUEUE, 0, "%s: JobQueue efficiency, %d, is less than %d -- compression being performed\n", fn,
                 f.efficiency, 100 - t);
        q->compress();
        dprintfx(D_QUEUE, 0, "%s: JobQueue changed from %lld bytes to %lld\n", fn, f.fileSize, q->fileSize());
    }
    int next = nextInterval(interval0, t, figures, nullptr);
    if (next != interval0) {
        dprintfx(D_QUEUE, 0, "%s: JobQueue compression interval being changed from %d to %d\n", fn, interval0, next);
        update_interval(next);
    }
    dprintfx(D_QUEUE, 0, "%s: Queues will be re-examined in %d seconds.\n", fn, interval.load() / 1000);
}

// ================================================================ object

KvDaemon::KvDaemon(int)
    : scheddState(0), accountingFlags(0), globalScheddTreeLock(1, 0), globalScheddReservationTreeLock(1, 0),
      count_lock(1, 0), ckpt_cleanup_lock(1, 0), contextTimer(this), startCheckTimer(this), jobQueueTimer(75),
      ckptCleanupTimer(this), exitCodeValue(0),
      jobQueue(nullptr), reservationQueue(nullptr), fairShareQueue(nullptr), fairShareTable(nullptr), spoolError(0), spoolErrorLock(1, 0),
      stepsArrivedCount(0), completedReportsCount(0), removedReportsCount(0), vacatedReportsCount(0),
      rejectedReportsCount(0), shuttingDownFlag(0), switchTableIndexCount(0), switchTableIndexLock(1, 0),
      cmQueue(nullptr), configLoaded(0), logOpened(0), cmPort(DEFAULT_NEGOTIATOR_PORT),
      collectorPort(DEFAULT_COLLECTOR_PORT), scheddInterval(DEFAULT_SCHEDD_INTERVAL), maxExecutablesSetting(64),
      maxSpoolFileBytes(1LL << 30), acceptRootJobsSetting(0), retryInitialMs(500), retryMaxMs(30000),
      cmMachine(nullptr), noticesHeld(0), startdPort(9611), jobHistoryFile(nullptr),
      reservationHistoryFile(nullptr)
{
    theKvDaemon = this;
    fairShareTable = new FairShareHashtable("globalScheddFairShareHashtable");
    SendFairShareDataOutboundTransaction::daemonTable = fairShareTable;
    Machine::_allocFcn = &KvDaemon::allocateMachine;
    Job::_allocFcn = &KvJob::createKvJob;
    Step::_allocFcn = &KvStep::createKvStep;
    JobStartOrder::_allocFcn = &ScheddJobStartOrder::allocScheddJobStartOrder;
    HierJobCmd::_allocFcn = &ScheddJobCmd::allocScheddJobCmd;
    KvClusterAttribute::registerAllocator();
    HierMasterPort::_allocFcn = &ScheddMasterPort::allocScheddMasterPort;
}

KvDaemon::~KvDaemon()
{
    // The steps' waits for their clusters' machines end at once: their
    // threads are counted among the daemon's own.
    for (auto& e : scheddStepTree) {
        e.second->Lock("virtual KvDaemon::~KvDaemon()");
        e.second->step()->cancelSATimer();
        e.second->UnLock("virtual KvDaemon::~KvDaemon()");
    }
    // Nothing goes while a thread of the daemon's own may still call back.
    waitForBackground();
    contextTimer.update_interval(0);
    contextTimer.wait_till_inactive();
    startCheckTimer.update_interval(0);
    startCheckTimer.wait_till_inactive();
    jobQueueTimer.update_interval(0);
    jobQueueTimer.wait_till_inactive();
    ckptCleanupTimer.stopProgram();
    ckptCleanupTimer.update_interval(0);
    ckptCleanupTimer.wait_till_inactive();
    for (MachineQueue* q : {negotiatorQueue, collectorQueue, static_cast<MachineQueue*>(cmQueue)})
        if (q) q->shutdown();
    releaseNegotiatorNotices();
    for (auto& e : startdQueues) {
        e.second->shutdown();
        delete e.second;
    }
    startdQueues.clear();
    {
        std::lock_guard<std::mutex> g(localQueueMutex);
        if (localQueue) {
            localQueue->shutdown();
            delete localQueue;
            localQueue = nullptr;
        }
    }
    dropHistoryFiles();
    delete cmQueue;
    delete negotiatorQueue;
    delete collectorQueue;
    negotiatorQueue = collectorQueue = cmQueue = nullptr;
    // The machine records outlive the daemon: its steps leave them first.
    for (auto& e : scheddStepTree) {
        e.second->leaveMachines();
        e.second->rel_stepRef("virtual KvDaemon::~KvDaemon()");
    }
    scheddStepTree.clear();
    for (auto& e : scheddJobTree) schedd_job_release(e.second, "virtual KvDaemon::~KvDaemon()");
    scheddJobTree.clear();
    for (auto& e : scheddReservationTree) e.second->rel_ref("virtual KvDaemon::~KvDaemon()");
    scheddReservationTree.clear();
    for (auto& e : spoolRemovals)
        if (e.second) e.second->rel_ref("virtual KvDaemon::~KvDaemon()");
    spoolRemovals.clear();
    delete jobQueue;
    delete reservationQueue;
    delete fairShareQueue;
    if (cmMachine) cmMachine->rel_ref("virtual KvDaemon::~KvDaemon()");
    // The table stays for transactions that may still hold it; they no
    // longer touch it as the daemon's, and the last of them frees it.
    SendFairShareDataOutboundTransaction::retire(fairShareTable);
    fairShareTable = nullptr;
    if (theKvDaemon == this) theKvDaemon = nullptr;
}

Machine* KvDaemon::allocateMachine() { return new ScheddMachine(); }

// ================================================================ hooks

int KvDaemon::initialize(int argc, char** argv)
{
    KwNetProcess::initialize(argc, argv);
    ScheddCommands::registerAll(*this);
    return 0;
}

const char* KvDaemon::netprocessService() { return ScheddService; }

int KvDaemon::netprocessStreamPort()
{
    if (!configLoaded) return DEFAULT_STREAM_PORT;
    return store().get_int("SCHEDD_STREAM_PORT", DEFAULT_STREAM_PORT);
}

const char* KvDaemon::myName() { return scheddName; }

void KvDaemon::form_logfilename(string& name)
{
    std::string n = store().get_string("SCHEDD_LOG");
    if (n.empty()) {
        std::string dir = store().get_string("LOG");
        if (!dir.empty()) n = dir + "/ScheddLog";
    }
    name = n.c_str();
}

const char* KvDaemon::get_debugflags()
{
    debugFlagsText = store().get_string("SCHEDD_DEBUG").c_str();
    return debugFlagsText.chars();
}

long KvDaemon::get_max_log_size() { return static_cast<long>(store().get_int64("MAX_SCHEDD_LOG", 67108864)); }
long KvDaemon::get_max_logbuffer_size() { return store().get_int("SCHEDD_LOG_BUFFER_SIZE", 0); }
int KvDaemon::get_trunc_on_open() { return store().get_bool("TRUNC_SCHEDD_LOG_ON_OPEN", 0); }

void KvDaemon::openLog()
{
    if (logOpened) return;
    logOpened = 1;
    form_logfilename(logFileName);
    if (logFileName.empty()) return;
    PrinterToFile* out = new PrinterToFile(logFileName.chars(), get_trunc_on_open() ? "w" : "a", get_max_log_size());
    Printer* p = new Printer(out, D_ALWAYS, 0);
    Printer::setDefPrinter(p);
    p->catalog("vorax.cat", scheddName, 0);
    const char* flags = get_debugflags();
    if (flags != nullptr && flags[0] != '\0') p->setDebugFlags(flags);
}

int KvDaemon::init_log()
{
    openLog();
    return KwNetProcess::init_log();
}

KvDaemon::SpoolLimits KvDaemon::spoolLimits() const
{
    std::lock_guard<std::mutex> g(spoolMutex);
    return SpoolLimits{spoolDir, maxSpoolFileBytes};
}

string KvDaemon::spoolDirectory() const
{
    std::lock_guard<std::mutex> g(spoolMutex);
    return spoolDir;
}

void KvDaemon::setSpoolDirectory(const char* d)
{
    std::lock_guard<std::mutex> g(spoolMutex);
    spoolDir = d;
}

int KvDaemon::readConfiguration(int atStart)
{
    if (atStart) {
        if (!kw_config_startup(nullptr)) return 0;
    } else {
        store().reread();
    }
    configLoaded = 1;
    setStreamPort(netprocessStreamPort());
    setCommSetting(store().get_string("COMM").c_str());
    {
        // Read by the arrivals' receipts on other threads (spoolLimits);
        // the largest file is one of the limits on what a submitter may
        // put into the spool.
        string spool = store().get_string("SPOOL").c_str();
        long long maxFile = store().get_int64("SCHEDD_MAX_SPOOL_FILE_SIZE", 1LL << 30);
        std::lock_guard<std::mutex> g(spoolMutex);
        spoolDir = spool;
        maxSpoolFileBytes = maxFile;
    }
    logDir = store().get_string("LOG").c_str();
    std::vector<std::string> cms = store().get_list("CENTRAL_MANAGER_LIST");
    {
        // Read by the negotiator filter and the queues on other threads.
        std::lock_guard<std::mutex> g(queueMutex);
        cmHost = cms.empty() ? "" : cms[0].c_str();
        cmPort = store().get_int("NEGOTIATOR_STREAM_PORT", DEFAULT_NEGOTIATOR_PORT);
        collectorPort = store().get_int("COLLECTOR_DGRAM_PORT", DEFAULT_COLLECTOR_PORT);
    }
    startdPort = store().get_int("STARTD_STREAM_PORT", 9611);
    HierarchicalCommunique::setPort(KW_ROUTE_STARTD, startdPort);
    HierarchicalCommunique::setPort(KW_ROUTE_SCHEDD, store().get_int("SCHEDD_STREAM_PORT", DEFAULT_STREAM_PORT));
    // Limits on what a submitter may put into the spool.
    maxExecutablesSetting = store().get_int("SCHEDD_MAX_EXECUTABLES", 64);
    if (maxExecutablesSetting < 1) maxExecutablesSetting = 1;
    acceptRootJobsSetting = store().get_bool("SCHEDD_ACCEPT_ROOT_JOBS", 0);
    retryInitialMs = store().get_int("SCHEDD_RETRY_BACKOFF", 500);
    if (retryInitialMs < 1) retryInitialMs = 1;
    retryMaxMs = store().get_int("SCHEDD_RETRY_BACKOFF_MAX", 30000);
    if (retryMaxMs < retryInitialMs) retryMaxMs = retryInitialMs;
    std::vector<std::string> admins = store().get_list("VORAX_ADMIN");
    std::vector<const char*> names;
    for (const std::string& a : admins) names.push_back(a.c_str());
    kw_set_administrators(names.data(), static_cast<int>(names.size()));
    int acct = 0;
    for (const std::string& w : store().get_list("ACCT")) {
        if (strcasecmp(w.c_str(), "A_ON") == 0) acct |= 1;
        else if (strcasecmp(w.c_str(), "A_DETAIL") == 0) acct |= 2;
        else if (strcasecmp(w.c_str(), "A_RES") == 0) acct |= 8;
        else if (strcasecmp(w.c_str(), "A_OFF") == 0) acct = 0;
    }
    accountingFlags = acct;
    configuredAccounting = acct;
    // The heartbeat to interactive jobs' API processes: its minute, for
    // tests.
    int perMinute = store().get_int("SCHEDD_HEARTBEAT_MS_PER_MINUTE", 60000);
    HeartbeatTimer::msPerMinute = perMinute < 1 ? 60000 : perMinute;
    // How often a step may be rejected before it is cancelled or held.
    maxRejects = store().get_int("MAX_JOB_REJECT", -1);
    std::string action = store().get_string("ACTION_ON_MAX_REJECT");
    rejectAction = strcasecmp(action.c_str(), "CANCEL") == 0 ? 0 : 1;
    rejectHoldType = strcasecmp(action.c_str(), "SYSHOLD") == 0 || strcasecmp(action.c_str(), "SYSTEM_HOLD") == 0 ? 1 : 0;
    return 1;
}

int KvDaemon::config()
{
    if (!configLoaded) {
        if (!readConfiguration(1)) return -1;
        openLog();
        struct {
            KwError* (KvDaemon::*make)();
            const char* format;
        } stores[] = {{&KvDaemon::createReservationQueue, "RES: %s"},
                      {&KvDaemon::createJobQueue, "%s"},
                      {&KvDaemon::createFairShareQueue, "%s"}};
        for (auto& st : stores) {
            KwError* e = (this->*st.make)();
            if (e) {
                string text = e->text();
                dprintfx(D_ALWAYS, 0, st.format, text.chars());
                delete e;
                exitStatus = 1;
                return -1;
            }
        }
        dprintfx(D_ALWAYS, 0, "************************************************\n");
        dprintfx(D_ALWAYS, 0, "**          VORAX_SCHEDD STARTING UP          **\n");
        dprintfx(D_ALWAYS, 0, "************************************************\n");
        dprintfx(D_ALWAYS, 0, "\n");
        dprintfx(D_ALWAYS, 0, "%s STARTING UP with job queue %s.\n", "VORAX_SCHEDD", jobQueuePath.chars());
    }
    init_params();
    if (FairShare::isOn) FairShare::printData("Schedd::config");
    return 0;
}

int KvDaemon::init_params()
{
    KwNetProcess::init_params();
    // Fair share starts as the configuration says; the central manager's
    // answers to the machine reports then decide.
    FairShare::readConfiguration();
    if (store().param_has_value_ic("print_btree_info", "true") ||
        store().param_has_value_ic("print_btree_info_schedd", "true")) {
        print_Reservation("SCHEDD.KwReservation");
        print_Step("SCHEDD.KwStep");
    }
    // The history files are made anew as the accounting bits say.
    makeHistoryFiles();
    setUpMulticlusterSecurity();
    return 0;
}

void KvDaemon::makeQueues()
{
    std::lock_guard<std::mutex> g(queueMutex);
    if (negotiatorQueue == nullptr) {
        // Made once, with the first central manager the configuration
        // names; from then on they only change their destination, so what
        // waits on them (job arrivals, step reports) is never dropped.
        if (cmHost.empty()) return;
        if (cmMachine) cmMachine->rel_ref("KvDaemon::makeQueues");
        cmMachine = Machine::get_machine(cmHost.chars());
        setNegotiatorQueue(new MachineQueue(MachineQueue::STREAM_QUEUE, cmHost.chars(), "", cmPort));
        cmQueue = new CMStreamQueue(cmHost.chars(), "", cmPort);
        followCentralManager(cmQueue);
        setCollectorQueue(new MachineQueue(MachineQueue::STREAM_QUEUE, cmHost.chars(), "", collectorPort));
        // The layer learns the first central manager; nothing moves yet.
        cmChange(cmHost);
        queueHost = cmHost;
        queuePort = cmPort;
        queueCollectorPort = collectorPort;
        for (MachineQueue* q : {negotiatorQueue, collectorQueue, static_cast<MachineQueue*>(cmQueue)})
            // The transactions decide their own retries (reInit); the
            // queue's limit only bounds them.
            q->setRetryLimit(64);
    }
    for (MachineQueue* q : {negotiatorQueue, collectorQueue, static_cast<MachineQueue*>(cmQueue)})
        q->setBackoff(retryInitialMs, retryMaxMs);
    retargetQueues();
}

void KvDaemon::retargetQueues()
{
    // A central manager removed from the configuration leaves the queues
    // as they are: nothing new is queued (there is no central manager to
    // queue for), and what waits goes to the next one named.
    if (negotiatorQueue == nullptr || cmHost.empty()) {
        if (cmMachine) cmMachine->rel_ref("KvDaemon::retargetQueues");
        cmMachine = nullptr;
        return;
    }
    Machine* m = Machine::get_machine(cmHost.chars());
    if (cmMachine) cmMachine->rel_ref("KvDaemon::retargetQueues");
    cmMachine = m;
    if (Machine::nameCompare(queueHost.chars(), cmHost.chars()) == 0 && queuePort == cmPort &&
        queueCollectorPort == collectorPort)
        return;
    dprintfx(D_ALWAYS, 0, "The central manager is now %s (port %d, collector port %d); the queued notices go there.\n",
             cmHost.chars(), cmPort, collectorPort);
    // New ports come with the configuration; the host changes in the
    // layer, for every queue to the central manager at once.
    if (queuePort != cmPort || queueCollectorPort != collectorPort) {
        string old = queueHost;
        negotiatorQueue->retarget(old.chars(), "", cmPort);
        cmQueue->retarget(old.chars(), "", cmPort);
        collectorQueue->retarget(old.chars(), "", collectorPort);
    }
    cmChange(cmHost);
    queueHost = cmHost;
    queuePort = cmPort;
    queueCollectorPort = collectorPort;
}

void KvDaemon::reset_cm_queues(KwMachine* m)
{
    KwNetProcess::reset_cm_queues(m);
    if (m == nullptr || m->name.empty()) return;
    {
        std::lock_guard<std::mutex> g(queueMutex);
        cmHost = m->name;
    }
    makeQueues();
}

void KvDaemon::useNegotiator(const char* host, int port)
{
    {
        std::lock_guard<std::mutex> g(queueMutex);
        cmHost = host;
        if (port >= 0) cmPort = port;
    }
    makeQueues();
}

int KvDaemon::init_queues()
{
    KwNetProcess::init_queues();
    makeQueues();
    return 0;
}

void KvDaemon::set_sigs()
{
    registerSignal(SIGQUIT);
    registerSignal(SIGINT);
    registerSignal(SIGTERM);
    registerSignal(SIGHUP);
    // A peer that closed its connection does not end the daemon.
    if (Thread::origin_thread) Thread::origin_thread->signal_setup(SIGPIPE);
}

void KvDaemon::init_wakeup_timers()
{
    // The keyword's own text: the checked value would already be the
    // default, and the line that says so would never be written.
    char* raw = store().param("SCHEDD_INTERVAL");
    int v = raw ? atoi(raw) : 0;
    free(raw);
    if (v <= 0) {
        dprintfx(D_ALWAYS, 0, "init_wakeup_timers: Using default SCHEDD_INTERVAL %d.\n", DEFAULT_SCHEDD_INTERVAL);
        v = DEFAULT_SCHEDD_INTERVAL;
    } else {
        dprintfx(D_ALWAYS, 0, "init_wakeup_timers: Set SCHEDD_INTERVAL to %d.\n", v);
    }
    scheddInterval = v;
    contextTimer.update_interval(v * 1000);
    // Unanswered start orders are looked for twice a timeout, so one is
    // verified at most one and a half timeouts after it went out.
    int timeout = store().get_int("SCHEDD_START_TIMEOUT", 120);
    if (timeout < 1) timeout = 120;
    startTimeoutSeconds = timeout;
    dprintfx(D_ALWAYS, 0, "init_wakeup_timers: Set SCHEDD_START_TIMEOUT to %d.\n", timeout);
    startCheckTimer.update_interval(timeout >= 2 ? timeout * 500 : 1000);
    jobQueueTimer.setThreshold(50);
    jobQueueTimer.update_interval(43200000);
    // The checkpoint file cleanup runs every CKPT_CLEANUP_INTERVAL seconds
    // (a value past what the timer's milliseconds hold runs at the most
    // they hold), its first cycle at once; below 1 it does not run.
    int ckpt = store().get_int("CKPT_CLEANUP_INTERVAL", -1);
    if (ckpt > 0) {
        dprintfx(D_ALWAYS, 0, "init_wakeup_timers: Set CKPT_CLEANUP_INTERVAL to %d.\n", ckpt);
        ckptCleanupTimer.update_interval(ckpt > INT_MAX / 1000 ? INT_MAX / 1000 * 1000 : ckpt * 1000);
        ckptCleanupTimer.wakeup();
    } else {
        ckptCleanupTimer.update_interval(0);
    }
}

void KvDaemon::startThreads()
{
    readReservationQueue();
    readJobQueue();
    dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: fairShareQueue = %p, &fairShareQueue = %p\n", static_cast<void*>(fairShareQueue),
             static_cast<void*>(&fairShareQueue));
    if (fairShareQueue && !fairShareQueue->error())
        fairShareTable->readFairShareQueue(fairShareQueue);
    startStreamConnectionThread();
    startStatusConnectionThread();
    startClusterListeners();
    init_wakeup_timers();
    resetCM();
}

int KvDaemon::commandPeerFits(CommandPrivilege::Peer rule, KwStream& s, Machine* m)
{
    if ((rule == CommandPrivilege::PEER_CLUSTER || rule == CommandPrivilege::PEER_SCHEDD) && configLoaded &&
        store().get_list("MACHINE_LIST").empty())
        return 1;
    if (rule == CommandPrivilege::PEER_CLUSTER_OR_STEP_MACHINE)
        return commandPeerFits(CommandPrivilege::PEER_CLUSTER, s, m) || scaleAcrossStepMachine(s);
    return KwNetProcess::commandPeerFits(rule, s, m);
}

int KvDaemon::startStatusConnectionThread()
{
    statusListener.port = configLoaded ? store().get_int("SCHEDD_STATUS_PORT", DEFAULT_STATUS_PORT) : DEFAULT_STATUS_PORT;
    if (statusListener.serviceName) free(statusListener.serviceName);
    statusListener.serviceName = strdup(ScheddStatusService);
    statusListener.address = listenAddress();
    return startStreamConnectionThread(&statusListener);
}

void KvDaemon::handleSighup()
{
    if (shuttingDownFlag.load()) {
        dprintfx(D_ALWAYS, 0, "SIGHUP occurred while the daemon stops; the configuration is not reread.\n");
        return;
    }
    dprintfx(D_SCHEDD, 0, "SIGHUP occurred. Rereading configuration files.\n");
    // The reread holds the configuration lock, so that no drain, flush or
    // resume runs beside it; it runs beside the thread that takes the
    // signals, which a stop holding that lock must not block.
    std::thread([this] { rereadConfiguration(); }).detach();
}

void KvDaemon::rereadConfiguration()
{
    static const char* const fn = "void KvDaemon::rereadConfiguration()";
    configWriteLock(fn);
    if (shuttingDownFlag.load()) {
        // The stop took the lock first and keeps it until the end.
        configUnlock(fn);
        return;
    }
    // The usage gathered so far decays under the old interval.
    if (fairShareTable)
        fairShareTable->refresh(fn);
    readConfiguration(0);
    init_params();
    if (FairShare::isOn) FairShare::printData("Schedd::reconfig");
    // The queues to the negotiator are kept across the reread, and turned
    // to a central manager the configuration now names otherwise.
    makeQueues();
    init_wakeup_timers();
    configUnlock(fn);
}

void KvDaemon::handleSigquit()
{
    dprintfx(D_SCHEDD, 0, "SIGQUIT occurred, exiting.\n");
    stopOnSignal();
}
void KvDaemon::handleSigint()
{
    dprintfx(D_SCHEDD, 0, "SIGINT occurred, exiting.\n");
    stopOnSignal();
}
void KvDaemon::handleSigterm()
{
    dprintfx(D_SCHEDD, 0, "SIGTERM occurred, exiting.\n");
    stopOnSignal();
}

void KvDaemon::stopOnSignal()
{
    // The stop runs beside the thread that takes the signals, so that a
    // second signal during it is taken, and ends the process at once.
    if (shuttingDownFlag.load()) {
        shutdown();
        return;
    }
    std::thread([this] { shutdown(); }).detach();
}

void KvDaemon::exit(int code)
{
    exitCodeValue = code;
    exitStatus = code;
    shutdown();
}

void KvDaemon::shutdown()
{
    static const char* const fn = "void KvDaemon::shutdown()";
    if (shuttingDownFlag.exchange(1)) {
        // A second signal, or an exit while the stop runs: the process
        // ends now with the status it holds.
        int code = exitCodeValue;
        fflush(nullptr);
        _exit(code);
    }
    dprintfx(D_ALWAYS, 0, "%s shutting down now.\n", myName());
    Semaphore done(0, 0);
    ScheddShutdownOutboundTransaction* t = new ScheddShutdownOutboundTransaction(&done);
    MachineQueue* q = nullptr;
    int queued = 0;
    {
        std::lock_guard<std::mutex> qg(queueMutex);
        q = collectorQueue;
        if (q && cmMachine) queued = q->enQueue(t, cmMachine) ? 1 : -1;
    }
    if (queued == 1) {
        // Bounded: a negotiator that never answers does not hold the stop.
        q->drain(5000);
    } else if (queued == 0) {
        delete t;
    }
    // No drain, flush, resume or reconfiguration runs from here on.
    configWriteLock(fn);
    // No step changes its state from here on: what is under way ends (its
    // history record written) before the history is closed.
    if (!finishStepWork(STEP_WORK_WAIT_MS))
        dprintfx(D_ALWAYS, 0,
                 "%s: Step work still under way after %d seconds; its steps are recovered from the job queue at the "
                 "next start.\n",
                 fn, STEP_WORK_WAIT_MS / 1000);
    // Nothing the timers or the daemon's own threads do reaches the trees
    // or the stores once they are taken down.
    stop_timer(contextTimer);
    stop_timer(startCheckTimer);
    stop_timer(jobQueueTimer);
    // A cleanup program still running is killed; its cycle puts the list
    // back together first.
    ckptCleanupTimer.stopProgram();
    stop_timer(ckptCleanupTimer);
    if (!waitForBackground(STEP_WORK_WAIT_MS))
        dprintfx(D_ALWAYS, 0, "%s: Work of the daemon's own threads still under way after %d seconds.\n", fn,
                 STEP_WORK_WAIT_MS / 1000);
    {
        ControlFreeLock g(historyMutex);
        historyClosed.store(1);
    }

    // The job and step trees are emptied, the last job first.
    tree_write(globalScheddTreeLock, fn);
    dprintfx(D_ALWAYS, 0, "%s: schedd shutting down with %d jobs on the queue.\n", fn,
             static_cast<int>(scheddJobTree.size()));
    while (!scheddJobTree.empty()) {
        auto last = std::prev(scheddJobTree.end());
        ScheddJob* rec = last->second;
        KvJob* job = rec->job();
        if (job) {
            UiLink<JobStep>* cur = nullptr;
            for (Step* st = job->getFirstJobStep(cur); st; st = job->getNextJobStep(cur)) {
                auto it = scheddStepTree.find(st->id().chars());
                if (it == scheddStepTree.end()) continue;
                ScheddStep* ss = it->second;
                scheddStepTree.erase(it);
                ss->leaveMachines();
                ss->rel_stepRef(fn);
            }
        }
        std::string name = last->first;
        scheddJobTree.erase(last);
        int left = rec->rel_ref(fn);
        if (left == 0)
            dprintfx(D_ALWAYS, 0, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n", fn, name.c_str(), left);
        else
            dprintfx(D_LOCKING, 0, "%s: Job %s, jobRef count decremented to %d.\n", fn, name.c_str(), left);
    }
    tree_release(globalScheddTreeLock, fn);

    // The stores: each one's lock is taken for write and kept, so no
    // access of a late transaction overlaps the end. Every write of a store
    // is synced when it returns, so a store left so opens cleanly.
    if (jobQueue) {
        Semaphore& l = jobQueue->storeLock();
        dprintfx(D_LOCKING, 0, "%s: Attempting to lock Job Queue Database for write, value = %d\n", fn, l.internal()->value.load());
        l.p();
        dprintfx(D_LOCKING, 0, "%s: Got Job Queue Database write lock, value = %d\n", fn, l.internal()->value.load());
    }
    dprintfx(D_LOCKING, 0, "RES: %s: Attempting to get globalScheddReservationTreeLock, value = %d\n", fn,
             globalScheddReservationTreeLock.internal()->value.load());
    globalScheddReservationTreeLock.p();
    dprintfx(D_LOCKING, 0, "RES: %s: Got globalScheddReservationTreeLock lock, value = %d\n", fn,
             globalScheddReservationTreeLock.internal()->value.load());
    dprintfx(D_ALWAYS, 0, "RES: %s: schedd shutting down with %d reservations on the queue.\n", fn,
             static_cast<int>(scheddReservationTree.size()));
    while (!scheddReservationTree.empty()) {
        auto last = std::prev(scheddReservationTree.end());
        Reservation* r = last->second;
        scheddReservationTree.erase(last);
        r->rel_ref(fn);
    }
    dprintfx(D_LOCKING, 0, "RES: %s: Releasing globalScheddReservationTreeLock, value = %d\n", fn,
             globalScheddReservationTreeLock.internal()->value.load());
    globalScheddReservationTreeLock.v();
    // The fair-share store keeps the usage brought to the moment of the stop.
    if (fairShareQueue && fairShareTable) fairShareTable->refresh(fn);
    for (JobQueue* store : {static_cast<JobQueue*>(reservationQueue), static_cast<JobQueue*>(fairShareQueue)}) {
        if (store == nullptr) continue;
        Semaphore& l = store->storeLock();
        dprintfx(D_LOCKING, 0, "%s: Attempting to lock Job Queue Database for write, value = %d\n", fn, l.internal()->value.load());
        l.p();
        dprintfx(D_LOCKING, 0, "%s: Got Job Queue Database write lock, value = %d\n", fn, l.internal()->value.load());
    }
    dropHistoryFiles();
    dprintfx(D_ALWAYS, 0, "Shutdown completed. Exiting now.\n");
    if (Printer* p = Printer::defPrinter()) {
        if (exitCodeValue != 0) p->dumpLogsToFile();
    }
    exitStatus = exitCodeValue;
    NetProcess::shutdown();
}

namespace {

// The step work the calling thread is inside of (a stop called from step
// work does not wait for itself).
thread_local int tl_step_work = 0;

}  // namespace

int KvDaemon::beginStepWork()
{
    std::lock_guard<std::mutex> g(stepWorkMutex);
    if (shuttingDownFlag.load()) return 0;
    stepWorkRunning++;
    tl_step_work++;
    return 1;
}

void KvDaemon::endStepWork()
{
    std::lock_guard<std::mutex> g(stepWorkMutex);
    stepWorkRunning--;
    tl_step_work--;
    stepWorkIdle.notify_all();
}

int KvDaemon::finishStepWork(int timeoutMs)
{
    // The thread control is given up while waiting: the work waited for
    // may need it.
    int held = Thread::suspend_control();
    int own = tl_step_work;
    int done;
    {
        std::unique_lock<std::mutex> g(stepWorkMutex);
        done = stepWorkIdle.wait_for(g, std::chrono::milliseconds(timeoutMs),
                                     [this, own] { return stepWorkRunning <= own; });
    }
    Thread::resume_control(held);
    return done ? 1 : 0;
}

int KvDaemon::switchTableIndex()
{
    switchTableIndexLock.p();
    int n = switchTableIndexCount++;
    switchTableIndexLock.v();
    return n;
}

// ================================================================ stores

namespace {

KwError* make_store_error(const char* text, const char* sig)
{
    KwError* e = new KwError(1, 1, 0, 0, 0, text);
    e->arg(sig);
    dprintfx(D_ALWAYS, 0, "%s\n", JobQueue::errText().chars());
    return e;
}

}  // namespace

// Opens one store under a file-creation mask of 0 and lists it for the
// compression timer; null, or the error.
template <class Q>
static KwError* open_store(KvDaemon& d, string& path, const char* file, JobQueueErrorFcn fcn, Q*& member,
                           const char* text, const char* sig)
{
    mode_t old = umask(0);
    path = d.spoolDirectory();
    path += file;
    Q* q = new Q(path.chars(), O_RDWR | O_CREAT, 0660, fcn, &d);
    umask(old);
    if (q->error()) {
        delete q;
        return make_store_error(text, sig);
    }
    member = q;
    d.jobQueueTimer.addQueue(q);
    return nullptr;
}

KwError* KvDaemon::createJobQueue()
{
    return open_store(*this, jobQueuePath, "/job_queue", &KvDaemon::setJobQueueSpoolError, jobQueue,
                      "%1$s: Cannot create job queue.", "KwError* KvDaemon::createJobQueue()");
}

KwError* KvDaemon::createReservationQueue()
{
    return open_store(*this, reservationQueuePath, "/reservation_queue", &KvDaemon::setReservatiohQueueSpoolError,
                      reservationQueue, "%1$s: Cannot create reservation queue.",
                      "KwError* KvDaemon::createReservationQueue()");
}

KwError* KvDaemon::createFairShareQueue()
{
    return open_store(*this, fairShareQueuePath, "/fair_share_queue", &KvDaemon::setFairshareQueueSpoolError,
                      fairShareQueue, "%1$s: Cannot create Fair Share queue.", "KwError* KvDaemon::createFairShareQueue()");
}

int KvDaemon::createCluster()
{
    static const char* const fn = "int KvDaemon::createCluster()";
    const bool traced = jobQueue && dprintf_flag_is_set(0x1000000, 0);
    long long data0 = 0, file0 = 0;
    if (traced) {
        data0 = jobQueue->dataSize();
        file0 = jobQueue->fileSize();
        dprintfx(0x1000000, 0, "(%s)Writing to job Q\n", "Generate ClusterID");
    }
    tree_write(globalScheddTreeLock, fn);
    int n = jobQueue ? jobQueue->getCluster() : -1;
    tree_release(globalScheddTreeLock, fn);
    if (traced)
        dprintfx(0x1000000, 0, "%s: %s updated in Job Queue -- Data size changed by +%lld(%lld), File size changed by "
                               "+%lld(%lld)\n",
                 fn, "Generate ClusterID", jobQueue->dataSize() - data0, jobQueue->dataSize(),
                 jobQueue->fileSize() - file0, jobQueue->fileSize());
    return n;
}

int KvDaemon::createRid()
{
    static const char* const fn = "int KvDaemon::createRid()";
    res_tree_write(globalScheddReservationTreeLock, fn);
    int n = reservationQueue ? reservationQueue->getCluster() : -1;
    res_tree_release(globalScheddReservationTreeLock, fn);
    return n;
}

void KvDaemon::noteKeyDrawn(int key, const char* host, uid_t uid)
{
    if (key < 1 || host == nullptr) return;
    time_t now = time(nullptr);
    std::lock_guard<std::mutex> g(keysMutex);
    while (!drawnKeys.empty() && now - drawnKeys.begin()->second.at > KEY_GRANT_SECONDS)
        eraseGrant(drawnKeys.begin());
    if (grantsHeld[uid] >= KEY_GRANT_PER_USER)
        for (auto it = drawnKeys.begin(); it != drawnKeys.end(); ++it)
            if (it->second.uid == uid) {
                eraseGrant(it);
                break;
            }
    auto old = drawnKeys.find(key);
    if (old != drawnKeys.end()) eraseGrant(old);
    drawnKeys[key] = KeyGrant{host, uid, now};
    grantsHeld[uid]++;
}

void KvDaemon::eraseGrant(std::map<int, KeyGrant>::iterator it)
{
    auto held = grantsHeld.find(it->second.uid);
    if (held != grantsHeld.end() && --held->second <= 0) grantsHeld.erase(held);
    drawnKeys.erase(it);
}

int KvDaemon::keyDrawnBy(int key, const char* host, uid_t uid)
{
    std::lock_guard<std::mutex> g(keysMutex);
    auto it = drawnKeys.find(key);
    return it != drawnKeys.end() && host != nullptr && it->second.uid == uid &&
           time(nullptr) - it->second.at <= KEY_GRANT_SECONDS &&
           Machine::nameCompare(it->second.host.c_str(), host) == 0;
}

int KvDaemon::keyGrantedTo(int key, uid_t uid)
{
    std::lock_guard<std::mutex> g(keysMutex);
    auto it = drawnKeys.find(key);
    return it != drawnKeys.end() && it->second.uid == uid && time(nullptr) - it->second.at <= KEY_GRANT_SECONDS;
}

void KvDaemon::dropKeyGrant(int key)
{
    std::lock_guard<std::mutex> g(keysMutex);
    auto it = drawnKeys.find(key);
    if (it != drawnKeys.end()) eraseGrant(it);
}

int KvDaemon::clearJobQueueKey(int key)
{
    static const char* const fn = "int KvDaemon::clearJobQueueKey(int)";
    if (!jobQueue || key < 1) return -1;
    // A key that a job in the trees still holds is not given back.
    tree_read(globalScheddTreeLock, fn);
    int used = 0;
    for (auto& e : scheddJobTree)
        if (e.second->job()->jobqueue_key == key) used = 1;
    tree_release(globalScheddTreeLock, fn);
    if (used) return -1;
    const string spool = spoolDirectory();
    for (const char* kind : {".jcf", ".ickpt.0"}) {
        std::string p = std::string(spool.chars()) + "/";
        char name[64];
        snprintf(name, sizeof name, "job%06d%s", key, kind);
        struct stat sb;
        if (lstat((p + name).c_str(), &sb) == 0) return -1;
    }
    return jobQueue->clearJobQueueKey(key) == 0 ? 0 : -1;
}

// ================================================================ spool errors

void KvDaemon::setJobQueueSpoolError(void* d, const char* fn)
{
    KvDaemon* k = static_cast<KvDaemon*>(d);
    k->setSpoolError(fn, k->jobQueuePath.chars());
}
void KvDaemon::setReservatiohQueueSpoolError(void* d, const char* fn)
{
    KvDaemon* k = static_cast<KvDaemon*>(d);
    k->setSpoolError(fn, k->reservationQueuePath.chars());
}
void KvDaemon::setFairshareQueueSpoolError(void* d, const char* fn)
{
    KvDaemon* k = static_cast<KvDaemon*>(d);
    k->setSpoolError(fn, k->fairShareQueuePath.chars());
}

void KvDaemon::setSpoolError(const char* accessFunction, const char* path)
{
    static const char* const fn = "static void KvDaemon::setSpoolError(KvDaemon*, const char*, const char*)";
    const char* f = accessFunction ? accessFunction : "";
    const char* p = path ? path : "";
    dprintfx(D_ALWAYS, 0, "DrainSchedd: spool access function %s failed, the spool filesytem %s is not available now.\n",
             f, p);
    int state = scheddState.load();
    if (state == 1 || state == 2) {
        dprintfx(D_FULLDEBUG, 0, "DrainSchedd: This Vorax_schedd has been drained already.\n");
        return;
    }
    dprintfx(D_LOCKING, 0, "LOCK: (%s) Attempting to lock %s for write.  Current state is %s, %d shared locks\n", fn,
             "spoolErrorLock", spoolErrorLock.state(), spoolErrorLock.shared_locks());
    spoolErrorLock.p();
    dprintfx(D_LOCKING, 0, "%s : Got %s write lock.  state = %s, %d shared locks\n", fn, "spoolErrorLock",
             spoolErrorLock.state(), spoolErrorLock.shared_locks());
    int already = spoolError;
    if (!already) {
        spoolError = 1;
        spoolErrorPath = p;
    }
    dprintfx(D_LOCKING, 0, "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n", fn, "spoolErrorLock",
             spoolErrorLock.state(), spoolErrorLock.shared_locks());
    spoolErrorLock.v();
    if (already) {
        dprintfx(D_FULLDEBUG, 0, "DrainSchedd: This Vorax_schedd is being drained now.\n");
        return;
    }
    sendSpoolFailureMail(p, f);
    queueLocalCommand(new DrainLocalScheddCommand(this));
    dprintfx(D_ALWAYS, 0, "DrainSchedd: This Voraxl_schedd will be drained now.\n");
}

string KvDaemon::adminRecipients()
{
    string to;
    for (const std::string& a : ConfigStore::instance().get_list("VORAX_ADMIN")) {
        to += a.c_str();
        to += " ";
    }
    return to;
}

namespace {

string own_machine_name()
{
    KwNetProcess* p = KvDaemon::theKvDaemon;
    return string(p ? p->hostName() : "");
}

// Addresses a mail about the spool to the administrators, its subject
// "Vorlane <kind>" (catalogue text subjectNumber), and logs that function
// sends it.
void begin_admin_mail(LocalMailer& mailer, const char* function, const char* kind, int subjectNumber)
{
    string to = KvDaemon::adminRecipients();
    if (strcmp(kind, "Problem") == 0)
        dprintfx(D_ALWAYS, 0, "%s: Send Vorlane Problem email to Vorlane admin.\n", function);
    else
        dprintfx(D_ALWAYS, 0, "%s: Send Vorlane Recovery email to Vorlane admin.\n", function);
    string subject;
    const std::string text = std::string("Vorlane ") + kind + "\n";
    dprintfToBuf(subject, D_CATALOG, 20, subjectNumber, text.c_str());
    mailer.initialize(to, string(""), subject);
}

}  // namespace

void KvDaemon::sendSpoolFailureMail(const char* path, const char* accessFunction)
{
    LocalMailer mailer;
    begin_admin_mail(mailer, "static void KvDaemon::sendSpoolFailureMail(const char*, const char*)", "Problem", 32);
    string host = own_machine_name();
    std::string whole = path ? path : "";
    size_t slash = whole.rfind('/');
    if (slash != std::string::npos) {
        std::string dir = whole.substr(0, slash), file = whole.substr(slash + 1);
        string line;
        dprintfToBuf(line, D_CATALOG, 29, 54,
                     "%1$s: 2539-780 An error occurred in the function %2$s on %3$s while attempting to read or update "
                     "the file %4$s in the spool directory %5$s.\n",
                     dprintf_command(), accessFunction ? accessFunction : "", host.chars(), file.c_str(), dir.c_str());
        mailer.append_line("%s", line.chars());
        dprintfx(D_ALWAYS, 0, "%s\n", line.chars());
    } else {
        dprintfx(D_ALWAYS, 0, "DrainSchedd: JobQueue path %s is invalid, Ignored.\n", whole.c_str());
    }
    string second;
    dprintfToBuf(second, D_CATALOG, 20, 50,
                 "Cannot access the Vorlane spool file system, %1$s, on machine %2$s. The Vorax_schedd daemon will be "
                 "drained on the machine.\n\n",
                 whole.c_str(), host.chars());
    mailer.append_line("%s", second.chars());
    dprintfx(D_ALWAYS, 0, "%s\n", second.chars());
    mailer.send();
}

void KvDaemon::sendSpoolRecoveryMail(const char* path)
{
    LocalMailer mailer;
    begin_admin_mail(mailer, "static void KvDaemon::sendSpoolRecoveryMail(const char*)", "Recovery", 49);
    string host = own_machine_name();
    string body;
    dprintfToBuf(body, D_CATALOG, 20, 51,
                 "The Vorlane spool file system, %1$s, on machine %2$s can be accessed again. This Vorax_schedd daemon "
                 "will be resumed.\n\n",
                 path ? path : "", host.chars());
    mailer.append_line("%s", body.chars());
    dprintfx(D_ALWAYS, 0, "%s\n", body.chars());
    mailer.send();
}

void KvDaemon::markSpoolRedo(Job* job, int removal)
{
    if (job == nullptr) return;
    markSpoolRedo(SpoolMark(SPOOL_JOB, job->id().chars()), job, removal);
}

void KvDaemon::markSpoolRedo(Reservation* r, int removal)
{
    if (r == nullptr) return;
    markSpoolRedo(SpoolMark(SPOOL_RESERVATION, r->id.chars()), nullptr, removal);
}

void KvDaemon::markSpoolRedo(const SpoolMark& mark, Job* job, int removal)
{
    std::lock_guard<std::mutex> g(spoolRedoMutex);
    auto removed = spoolRemovals.find(mark);
    if (removal) {
        spoolRewrites.erase(mark);
        if (removed == spoolRemovals.end()) {
            if (job) job->get_ref("void KvDaemon::markSpoolRedo(Job*, int)");
            spoolRemovals[mark] = job;
        }
        return;
    }
    if (removed != spoolRemovals.end()) {
        // A removed job is never written again; a reservation id the
        // negotiator sends again after its removal is written instead.
        if (mark.first == SPOOL_JOB) return;
        spoolRemovals.erase(removed);
    }
    spoolRewrites.insert(mark);
}

int KvDaemon::spoolRedoCount()
{
    std::lock_guard<std::mutex> g(spoolRedoMutex);
    return static_cast<int>(spoolRewrites.size() + spoolRemovals.size());
}

int KvDaemon::storeReservation(Reservation* r, int removal)
{
    if (reservationQueue == nullptr) return -1;
    int rc = removal ? reservationQueue->eliminate(r) : reservationQueue->store(r);
    // Done again once the spool works, or a restart would bring back the
    // store's old reservation set.
    if (rc < 0) markSpoolRedo(r, removal);
    return rc;
}

int KvDaemon::redoReservationWrite(const std::string& id)
{
    static const char* const fn = "int KvDaemon::redoReservationWrite(const std::string&)";
    // Under the tree's lock, as every write of a notice: the store gets
    // the tree's state of the moment, and no notice writes in between.
    globalScheddReservationTreeLock.p();
    auto it = scheddReservationTree.find(id);
    int held = it != scheddReservationTree.end();
    int rc = held ? storeReservation(it->second, 0) : reservationQueue->eliminateReservation(id.c_str());
    if (rc < 0 && !held) markSpoolRedo(SpoolMark(SPOOL_RESERVATION, id), nullptr, 1);
    globalScheddReservationTreeLock.v();
    if (rc < 0) return 0;
    if (held)
        dprintfx(D_ALWAYS, 0, "%s: Reservation %s written to the reservation queue again after the spool failure.\n",
                 fn, id.c_str());
    else
        dprintfx(D_ALWAYS, 0, "%s: Reservation %s removed from the reservation queue after the spool failure.\n", fn,
                 id.c_str());
    return 1;
}

int KvDaemon::redoSpoolWrites()
{
    static const char* const fn = "int KvDaemon::redoSpoolWrites()";
    std::set<SpoolMark> rewrites;
    std::map<SpoolMark, Job*> removals;
    {
        std::lock_guard<std::mutex> g(spoolRedoMutex);
        rewrites.swap(spoolRewrites);
        removals.swap(spoolRemovals);
    }
    int ok = 1;
    // A reservation's rewrite and its removal both leave the store as the
    // tree is now.
    std::set<std::string> reservations;
    for (const SpoolMark& m : rewrites)
        if (m.first == SPOOL_RESERVATION) reservations.insert(m.second);
    for (auto& e : removals)
        if (e.first.first == SPOOL_RESERVATION) reservations.insert(e.first.second);
    // (Marks are made only by a store there is.)
    if (reservationQueue)
        for (const std::string& id : reservations)
            if (!redoReservationWrite(id)) ok = 0;
    if (jobQueue == nullptr) {
        for (auto& e : removals)
            if (e.second) e.second->rel_ref(fn);
        return ok;
    }
    for (const SpoolMark& m : rewrites) {
        if (m.first != SPOOL_JOB) continue;
        const std::string& id = m.second;
        ScheddJob* rec = findJob(string(id.c_str()));
        if (rec == nullptr) continue;   // ended and removed since
        // The steps are written as they are now, under their locks.
        std::vector<ScheddStep*> steps;
        for (ScheddStep* ss : referencedSteps(fn))
            if (ss->job() == rec) steps.push_back(ss);
            else ss->rel_stepRef(fn);
        int failed = 0;
        for (ScheddStep* ss : steps) {
            ss->Lock(fn);
            if (!failed && jobQueue->update(*ss->step()) < 0) failed = 1;
            ss->UnLock(fn);
            ss->rel_stepRef(fn);
        }
        if (failed) {
            ok = 0;
            markSpoolRedo(rec->job(), 0);
        } else {
            dprintfx(D_ALWAYS, 0, "%s: Job %s written to the job queue again after the spool failure.\n", fn, id.c_str());
        }
        schedd_job_release(rec, fn);
    }
    for (auto& e : removals) {
        if (e.first.first != SPOOL_JOB) continue;
        if (jobQueue->terminate(*e.second) < 0) {
            ok = 0;
            markSpoolRedo(e.second, 1);
        } else {
            dprintfx(D_ALWAYS, 0, "%s: Job %s removed from the job queue after the spool failure.\n", fn,
                     e.first.second.c_str());
        }
        e.second->rel_ref(fn);
    }
    return ok;
}

void KvDaemon::checkSpool()
{
    static const char* const fn = "static void KvDaemon::checkSpool(KvDaemon*)";
    dprintfx(D_FULLDEBUG, 0, "%s: check spool for KvDaemon %p.\n", fn, static_cast<void*>(this));
    spoolErrorLock.p();
    int failed = spoolError;
    spoolErrorLock.v();
    // Writes that failed while an administrator had the daemon drained
    // (no episode was recorded) are done again all the same.
    if (!failed && spoolRedoCount() == 0) {
        dprintfx(D_FULLDEBUG, 0, "CheckSpool: this schedd doesn't hit spool failure problem, Ignored.\n");
        return;
    }
    if (failed)
        dprintfx(D_FULLDEBUG, 0, "CheckSpool: The schedd hit spool failure issue, check if spool can be recovered.\n");
    if (jobQueue && jobQueue->error()) return;
    if (reservationQueue && reservationQueue->error()) return;
    if (fairShareQueue && fairShareQueue->error()) return;
    // Before the recovery is declared, what the episode could not write is
    // written; a store that fails again keeps the episode going.
    if (!redoSpoolWrites()) return;
    if (!failed) return;
    dprintfx(D_ALWAYS, 0, "ResumeSchedd: the spool file system has been recovered now.\n");
    spoolErrorLock.p();
    string path = spoolErrorPath;
    spoolErrorLock.v();
    sendSpoolRecoveryMail(path.chars());
    spoolErrorLock.p();
    spoolErrorPath = "";
    spoolError = 0;
    spoolErrorLock.v();
    int state = scheddState.load();
    if ((state == 1 || state == 2) && !scheddDrainedBeforeSpoolError.load())
        queueLocalCommand(new ResumeLocalScheddCommand(this));
}

// ================================================================ trees

namespace {

// The step reference a lookup takes is tagged with the lookup's own name.
ScheddStep* find_in_step_tree(std::map<std::string, ScheddStep*>& tree, const string& id, const char* tag)
{
    auto it = tree.find(id.chars());
    if (it == tree.end()) return nullptr;
    it->second->get_stepRef(tag);
    return it->second;
}

// A reference taken on a job record, traced for a job that names its
// job queue daemon.
void note_job_ref(ScheddJob* rec, int count, const char* fn)
{
    if (!rec->job()->scheddHost().empty())
        dprintfx(D_LOCKING, 0, "%s: Job %s, jobRef count incremented to %d.\n", fn, rec->id().chars(), count);
}

}  // namespace

ScheddStep* KvDaemon::doFindStep(const string& id, const char*)
{
    return find_in_step_tree(scheddStepTree, id, "virtual ScheddStep* KvDaemon::doFindStep(const string&, const char*)");
}

ScheddStep* KvDaemon::doFindStep(KvStep* step, const char*)
{
    return find_in_step_tree(scheddStepTree, step->id(), "virtual ScheddStep* KvDaemon::doFindStep(KvStep*, const char*)");
}

ScheddStep* KvDaemon::doGetStep(KvStep* step, const char*)
{
    auto it = scheddStepTree.find(step->id().chars());
    if (it != scheddStepTree.end()) return it->second;
    ScheddStep* ss = new ScheddStep(step);
    if (step->job()) ss->job(doFindJob(step->job()->id()));
    ss->get_stepRef("virtual ScheddStep* KvDaemon::doGetStep(KvStep*, const char*)");
    scheddStepTree[step->id().chars()] = ss;
    return ss;
}

ScheddJob* KvDaemon::doFindJob(const string& id)
{
    static const char* const fn = "virtual ScheddJob* KvDaemon::doFindJob(string&)";
    auto it = scheddJobTree.find(id.chars());
    if (it == scheddJobTree.end()) return nullptr;
    note_job_ref(it->second, it->second->get_ref(fn), fn);
    return it->second;
}

ScheddJob* KvDaemon::doGetJob(KvJob* job)
{
    static const char* const fn = "virtual ScheddJob* KvDaemon::doGetJob(KvJob*)";
    auto it = scheddJobTree.find(job->id().chars());
    if (it != scheddJobTree.end()) return it->second;
    ScheddJob* rec = new ScheddJob(job);
    note_job_ref(rec, rec->get_ref(fn), fn);
    scheddJobTree[job->id().chars()] = rec;
    return rec;
}

ScheddStep* KvDaemon::findStep(const string& id, const char* caller)
{
    tree_read(globalScheddTreeLock, caller);
    ScheddStep* s = doFindStep(id, caller);
    tree_release(globalScheddTreeLock, caller);
    return s;
}

ScheddStep* KvDaemon::findStep(KvStep* step, const char* caller)
{
    tree_read(globalScheddTreeLock, caller);
    ScheddStep* s = doFindStep(step, caller);
    tree_release(globalScheddTreeLock, caller);
    return s;
}

ScheddStep* KvDaemon::getStep(KvStep* step, const char* caller)
{
    tree_write(globalScheddTreeLock, caller);
    ScheddStep* s = doGetStep(step, caller);
    tree_release(globalScheddTreeLock, caller);
    return s;
}

ScheddJob* KvDaemon::findJob(const string& id)
{
    static const char* const fn = "KvDaemon::findJob";
    tree_write(globalScheddTreeLock, fn);
    ScheddJob* j = doFindJob(id);
    tree_release(globalScheddTreeLock, fn);
    return j;
}

ScheddJob* KvDaemon::getJob(KvJob* job)
{
    static const char* const fn = "KvDaemon::getJob";
    tree_write(globalScheddTreeLock, fn);
    ScheddJob* j = doGetJob(job);
    tree_release(globalScheddTreeLock, fn);
    return j;
}

int KvDaemon::insertJob(KvJob* job, int fromSpool)
{
    static const char* const fn = "int KvDaemon::insertJob(KvJob*, int)";
    if (job == nullptr) return 1;
    // The job and every step enter under one hold of the tree lock, so a
    // duplicate step refuses the whole job and nobody sees half of it.
    tree_write(globalScheddTreeLock, "KvDaemon::insertJob");
    if (scheddJobTree.count(job->id().chars())) {
        dprintfx(D_ALWAYS, 0, "insertJob: ATTENTION Job %s is a duplicate.\n", job->id().chars());
        tree_release(globalScheddTreeLock, "KvDaemon::insertJob");
        return 1;
    }
    UiLink<JobStep>* cur = nullptr;
    std::set<std::string> ids;
    for (Step* s = job->getFirstJobStep(cur); s; s = job->getNextJobStep(cur)) {
        if (dynamic_cast<KvStep*>(s) == nullptr || scheddStepTree.count(s->id().chars()) ||
            !ids.insert(s->id().chars()).second) {
            dprintfx(D_ALWAYS, 0, "insertJob: Cannot insert Step %s into ScheddStep tree.\n", s->id().chars());
            dprintfx(D_ALWAYS, 0, "insertStep: ATTENTION Step %s is a duplicate.\n", s->id().chars());
            tree_release(globalScheddTreeLock, "KvDaemon::insertJob");
            return 1;
        }
    }
    doGetJob(job);
    std::vector<ScheddStep*> made;
    cur = nullptr;
    for (Step* s = job->getFirstJobStep(cur); s; s = job->getNextJobStep(cur)) {
        ScheddStep* ss = doGetStep(static_cast<KvStep*>(s), fn);
        if (fromSpool) ss->setFlag(ScheddStep::READ_BACK);
        made.push_back(ss);
    }
    tree_release(globalScheddTreeLock, "KvDaemon::insertJob");
    for (ScheddStep* ss : made) fileNewStep(ss);
    return 0;
}

ScheddStep* KvDaemon::insertStep(KvStep* step, int fromSpool)
{
    static const char* const fn = "ScheddStep* KvDaemon::insertStep(KvStep*, int)";
    ScheddStep* found = findStep(step, fn);
    if (found) {
        dprintfx(D_ALWAYS, 0, "insertStep: ATTENTION Step %s is a duplicate.\n", step->id().chars());
        found->rel_stepRef(fn);
        return nullptr;
    }
    ScheddStep* ss = getStep(step, fn);
    if (fromSpool) ss->setFlag(ScheddStep::READ_BACK);
    fileNewStep(ss);
    return ss;
}

void KvDaemon::fileNewStep(ScheddStep* ss)
{
    static const char* const fn = "ScheddStep* KvDaemon::insertStep(KvStep*, int)";
    ss->Lock(fn);
    ss->fileOnMachines();
    enqueueStep(ss);
    syncNewStep(ss);
    ss->UnLock(fn);
    dprintfx(D_LOCKING, 0, "insertStep: Step %s reference count incremented to %d.\n", ss->id().chars(),
             ss->display_ref());
}

Job* KvDaemon::fetchJob(const string& id)
{
    ScheddJob* j = findJob(id);
    if (j == nullptr) {
        dprintfx(D_SCHEDD, 0, "fetchJob: job %s is not in the job tree.\n", id.chars());
        displayScheddJobTree("fetchJob");
        return nullptr;
    }
    Job* job = j->job();
    job->get_ref("Job* KvDaemon::fetchJob(string&)");
    schedd_job_release(j, "Job* KvDaemon::fetchJob(string&)");
    return job;
}

ScheddJob* KvDaemon::doDeleteJob(Job* job, std::vector<ScheddStep*>& steps)
{
    auto it = scheddJobTree.find(job->id().chars());
    if (it == scheddJobTree.end()) return nullptr;
    ScheddJob* rec = it->second;
    scheddJobTree.erase(it);
    UiLink<JobStep>* cur = nullptr;
    for (Step* s = job->getFirstJobStep(cur); s; s = job->getNextJobStep(cur)) {
        auto si = scheddStepTree.find(s->id().chars());
        if (si != scheddStepTree.end()) {
            steps.push_back(si->second);
            scheddStepTree.erase(si);
        }
    }
    return rec;
}

void KvDaemon::deleteJob(Job* job)
{
    static const char* const fn = "void KvDaemon::deleteJob(Job*)";
    if (job == nullptr) return;
    // An interactive job's heartbeat ends before the job leaves the trees.
    if (ScheddJob* found = findJob(job->id())) {
        if (HeartbeatTimer* t = found->heartbeat()) {
            t->update_interval(0);
            t->wait_till_inactive();
        }
        schedd_job_release(found, fn);
    }
    std::vector<ScheddStep*> steps;
    tree_write(globalScheddTreeLock, "KvDaemon::deleteJob");
    ScheddJob* rec = doDeleteJob(job, steps);
    tree_release(globalScheddTreeLock, "KvDaemon::deleteJob");
    for (ScheddStep* s : steps) {
        s->Lock(fn);
        dequeueStep(s);
        s->leaveMachines();
        s->UnLock(fn);
        s->rel_stepRef(fn);
    }
    if (rec) schedd_job_release(rec, fn);
}

int KvDaemon::jobCount()
{
    tree_read(globalScheddTreeLock, "KvDaemon::jobCount");
    int n = static_cast<int>(scheddJobTree.size());
    tree_release(globalScheddTreeLock, "KvDaemon::jobCount");
    return n;
}

int KvDaemon::stepCount()
{
    tree_read(globalScheddTreeLock, "KvDaemon::stepCount");
    int n = static_cast<int>(scheddStepTree.size());
    tree_release(globalScheddTreeLock, "KvDaemon::stepCount");
    return n;
}

std::vector<ScheddJob*> KvDaemon::allJobs()
{
    static const char* const fn = "int KvDaemon::sendAllJobs(KwStream&)";
    std::vector<ScheddJob*> v;
    tree_write(globalScheddTreeLock, fn);
    for (auto& e : scheddJobTree) {
        int n = e.second->get_ref(fn);
        dprintfx(D_LOCKING, 0, "%s: Job %s, jobRef count incremented to %d.\n", fn, e.second->id().chars(), n);
        v.push_back(e.second);
    }
    tree_release(globalScheddTreeLock, fn);
    return v;
}

// ================================================================ counts

void KvDaemon::setStepCounts(ScheddStep* ss)
{
    Step* s = ss->step();
    CountLock g(count_lock, "KvDaemon::setStepCounts");
    if (int* c = state_counter(*this, s->state())) (*c)++;
    if (held(s)) heldCount++;
}

void KvDaemon::syncNewStep(ScheddStep* ss)
{
    KvStep* st = ss->step();
    int state = st->state();
    if (state != Step::REJECT_PENDING && state != Step::REMOVE_PENDING && state != Step::VACATE_PENDING) return;
    for (int i = 0, n = st->machineCount(); i < n; i++) {
        Status* s = ss->machineStatus(i);
        if (s && (s->state() == Status::COMPLETE_PENDING || s->state() == Status::REJECT_PENDING))
            ss->requeueStep(i, Status::RUNNING);
    }
}

void KvDaemon::enqueueStep(ScheddStep* ss)
{
    setStepCounts(ss);
    int state = ss->step()->state();
    // The Globus log hears of every state the step is filed under, once
    // each time it changes; a step read back from the job queue is filed
    // in the state the log heard of before the restart.
    if (ss->globusFiledState != state) {
        ss->globusFiledState = state;
        if (!(ss->flags() & ScheddStep::READ_BACK)) writeGlobusLogFile(ss, state);
    }
    if (state != Step::IDLE && state != Step::UNEXPANDED) return;
    // Back to Idle: whatever is still queued for the step is no longer
    // wanted.
    int n = ss->activeTransactionCount();
    if (n == 0) return;
    dprintfx(D_SCHEDD, 0, "enqueueStep: Step %s being moved to IDLE state, purging %d transactions.\n",
             ss->id().chars(), n);
    ss->setFlag(ScheddStep::PURGING);
    ss->purgeTransActions();
    ss->clearFlag(ScheddStep::PURGING);
}

void KvDaemon::dequeueStep(ScheddStep* ss)
{
    Step* s = ss->step();
    CountLock g(count_lock, "KvDaemon::dequeueStep");
    if (int* c = state_counter(*this, s->state())) (*c)--;
    if (held(s)) heldCount--;
}

std::vector<ScheddStep*> KvDaemon::referencedSteps(const char* fn)
{
    std::vector<ScheddStep*> steps;
    tree_read(globalScheddTreeLock, fn);
    for (auto& e : scheddStepTree) {
        e.second->get_stepRef(fn);
        steps.push_back(e.second);
    }
    tree_release(globalScheddTreeLock, fn);
    return steps;
}

void KvDaemon::requeueAllSteps()
{
    static const char* const fn = "void KvDaemon::requeueAllSteps()";
    std::vector<ScheddStep*> steps = referencedSteps(fn);
    for (ScheddStep* s : steps) {
        s->Lock(fn);
        dequeueStep(s);
        s->clearFlag(ScheddStep::READ_BACK);
        enqueueStep(s);
        // A step that had ended before the daemon stopped counts towards
        // its job's end now that every step of every job is in the tree,
        // once its history record is written.
        int state = s->step()->state();
        if (state == Step::COMPLETED || state == Step::REMOVED || state == Step::NOT_RUN) {
            recoverHistory(s);
            countStepCompletion(s, 0);
        }
        s->UnLock(fn);
        s->rel_stepRef(fn);
    }
}

int KvDaemon::verifyUnansweredStarts(time_t now)
{
    static const char* const fn = "int KvDaemon::verifyUnansweredStarts(time_t)";
    std::vector<ScheddStep*> steps = referencedSteps(fn);
    int verified = 0;
    for (ScheddStep* s : steps) {
        s->Lock(fn);
        KvStep* st = s->step();
        if (st->state() == Step::PENDING && s->startOrderTime > 0 && now - s->startOrderTime >= startTimeoutSeconds) {
            dprintfx(D_ALWAYS, 0,
                     "START_CHECK: Step %s (dispatched at %d) has had no starting report for %d seconds; it is "
                     "verified with its execution daemons.\n",
                     st->id().chars(), st->dispatchTime, static_cast<int>(now - s->startOrderTime));
            // Asked again every timeout until the step starts or leaves.
            s->clearOrder(CMD_VerifyJob);
            sendCommands(s, st, CMD_VerifyJob);
            s->startOrderTime = now;
            verified++;
        }
        s->UnLock(fn);
        s->rel_stepRef(fn);
    }
    return verified;
}

KvDaemon::StepCounts KvDaemon::stepCounts(const char* label)
{
    CountLock g(count_lock, label, CountLock::READ);
    StepCounts c;
    c.running = runningCount;
    c.starting = startingCount;
    c.pending = pendingCount;
    c.idle = idleCount;
    c.unexpanded = unexpandedCount;
    c.held = heldCount;
    c.removed = removedCount;
    c.removePending = removePendingCount;
    c.completed = completedCount;
    c.notRun = notRunCount;
    c.preemptPending = preemptPendingCount;
    c.preempted = preemptedCount;
    c.resumePending = resumePendingCount;
    return c;
}

int KvDaemon::stepsArrived()
{
    CountLock g(count_lock, "KvDaemon::stepsArrived", CountLock::READ);
    return stepsArrivedCount;
}

// ================================================================ performance data

void KvDaemon::fillPerformanceData(ScheddPerfData& r)
{
    TransActionCounter tx;
    Machine::get_transaction_data(&tx);
    tx.recordOrder(&r.values[ScheddPerfData::TX_CONNECTIONS]);
    int records = stepCount();
    CountLock g(count_lock, "KvDaemon::performanceDataRequest", CountLock::READ);
    r.values[ScheddPerfData::IDLE] = idleCount + unexpandedCount;
    r.values[ScheddPerfData::PENDING] = pendingCount;
    r.values[ScheddPerfData::STARTING] = startingCount;
    r.values[ScheddPerfData::RUNNING] = runningCount;
    r.values[ScheddPerfData::STEP_RECORDS] = records;
    r.values[ScheddPerfData::STEPS_RECEIVED] = stepsArrivedCount;
    r.values[ScheddPerfData::COMPLETED_REPORTS] = completedReportsCount;
    r.values[ScheddPerfData::REMOVED_REPORTS] = removedReportsCount;
    r.values[ScheddPerfData::VACATED_REPORTS] = vacatedReportsCount;
    r.values[ScheddPerfData::REJECTED_REPORTS] = rejectedReportsCount;
}

int KvDaemon::performanceDataRequest(KwStream& s)
{
    return routePerformanceData<ScheddPerfData>(s, "KvDaemon::performanceDataRequest",
                                                [this](ScheddPerfData& r) { fillPerformanceData(r); });
}

int KvDaemon::sendEndingInteger(KwStream& s)
{
    Element* e = Element::allocate_int(9);
    int rc = e->route(s);
    if (!rc) {
        dprintfx(D_ALWAYS, 0, "sendEndingInteger: Error routing ending integer.\n");
    } else if (!(rc = s.endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, 0, "sendEndingInteger: Error routing end of record.\n");
    }
    e->deallocate();
    return rc;
}

// ================================================================ negotiator

void KvDaemon::queueNegotiator(OutboundTransAction* t) { queueToNegotiator(t, true); }

void KvDaemon::queueToNegotiator(OutboundTransAction* t, bool holdable)
{
    // The queue and its destination record are read under their lock: a
    // reconfiguration or a new central manager changes them.
    std::lock_guard<std::mutex> qg(queueMutex);
    MachineQueue* q = negotiatorQueue;
    if (q == nullptr || cmMachine == nullptr) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 62,
                 "%1$s: 2539-436 Cannot find central manager.\n\tUnable to queue command (%2$d) to central manager.\n",
                 dprintf_command(), t->getCommandCode());
        t->get_ref(nullptr);
        t->rel_ref(nullptr);
        return;
    }
    if (holdable) {
        std::lock_guard<std::mutex> g(heldMutex);
        if (noticesHeld) {
            t->get_ref(nullptr);
            heldNotices.push_back({q, t});
            return;
        }
    }
    q->enQueue(t, cmMachine);
}

void KvDaemon::queueCollector(OutboundTransAction* t)
{
    std::lock_guard<std::mutex> qg(queueMutex);
    if (collectorQueue == nullptr || cmMachine == nullptr) {
        t->get_ref(nullptr);
        t->rel_ref(nullptr);
        return;
    }
    collectorQueue->enQueue(t, cmMachine);
}

int KvDaemon::queueJobUpdateToNegotiator(OutboundTransAction* t)
{
    std::lock_guard<std::mutex> qg(queueMutex);
    MachineQueue* q = cmQueue;
    if (q == nullptr || cmMachine == nullptr) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 62,
                 "%1$s: 2539-436 Cannot find central manager.\n\tUnable to queue command (%2$d) to central manager.\n",
                 dprintf_command(), t->getCommandCode());
        dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 20, "%1$s: Verify configuration files and reconfigure this daemon.\n",
                 dprintf_command());
        return 0;
    }
    {
        std::lock_guard<std::mutex> g(heldMutex);
        if (noticesHeld) {
            t->get_ref(nullptr);
            heldNotices.push_back({q, t});
            return 1;
        }
    }
    return q->enQueue(t, cmMachine);
}

void KvDaemon::holdNegotiatorNotices()
{
    std::lock_guard<std::mutex> g(heldMutex);
    noticesHeld = 1;
}

void KvDaemon::releaseNegotiatorNotices()
{
    std::vector<HeldNotice> v;
    {
        std::lock_guard<std::mutex> g(heldMutex);
        noticesHeld = 0;
        v.swap(heldNotices);
    }
    std::lock_guard<std::mutex> qg(queueMutex);
    for (HeldNotice& n : v) {
        if (n.queue && cmMachine && (n.queue == negotiatorQueue || n.queue == cmQueue)) n.queue->enQueue(n.trans, cmMachine);
        n.trans->rel_ref(nullptr);
    }
}

int KvDaemon::drainNegotiator()
{
    // Notices queued from here on wait for the negotiator's 118; what is
    // queued already goes out first.
    holdNegotiatorNotices();
    // The wait gives the thread control up, so other transactions go on.
    MachineQueue* nq;
    MachineQueue* cq;
    {
        // The queues live as long as the daemon once made.
        std::lock_guard<std::mutex> qg(queueMutex);
        nq = negotiatorQueue;
        cq = cmQueue;
    }
    kw_thread_lose_control();
    if (nq) nq->drain(30000);
    if (cq) cq->drain(30000);
    kw_thread_gain_control();
    return 1;
}

void KvDaemon::cmRecovery(string cmName, int seconds)
{
    Machine* m = Machine::get_machine(hostName());
    CMtimeoutOutboundTransaction::notifyMaster(dynamic_cast<KwMachine*>(m), cmName, seconds, cmTimeoutSeconds,
                                               hostName());
    if (m) m->rel_ref("KvDaemon::cmRecovery");
}

void KvDaemon::resetCM() { queueNegotiator(new ResetCMOutboundTransaction()); }

void KvDaemon::updateKwMachine()
{
    int total = stepCount();
    StepCounts c = stepCounts("KvDaemon::updateKwMachine");
    Machine* m = Machine::get_machine(hostName());
    int state = scheddState.load();
    auto fill = [&](KwMachine& km) {
        km.completed_steps = c.completed;
        km.held_steps = c.held;
        km.idle_steps = c.idle;
        km.not_run_steps = c.notRun;
        km.pending_steps = c.pending;
        km.remove_pending_steps = c.removePending;
        km.removed_steps = c.removed;
        km.running_steps = c.running;
        km.starting_steps = c.starting;
        km.schedd_state = state;
        km.total_steps = total;
        km.unexpanded_steps = c.unexpanded;
    };
    // The record is written out by other threads meanwhile (this host may
    // run steps too): the counts change under its lock.
    if (ScheddMachine* sm = dynamic_cast<ScheddMachine*>(m)) sm->update(fill);
    else if (KwMachine* km = dynamic_cast<KwMachine*>(m)) fill(*km);
    if (total != 0) {
        dprintfx(D_SCHEDD, 0, "updateKwMachine: Total job steps in ScheddTree: %d\n", total);
        displayScheddStepTree("updateKwMachine");
    }
    if (m) m->rel_ref("KvDaemon::updateKwMachine");
}

int KvDaemon::updateCentralManager()
{
    updateKwMachine();
    Machine* m = Machine::get_machine(hostName());
    KwMachine* km = dynamic_cast<KwMachine*>(m);
    // The record of this daemon is never held for a request for all jobs:
    // a negotiator that asked and ended before its 118 would leave every
    // notice held for good, and this record, sent at each interval and on
    // each CM_Notify, is what makes the negotiator that follows it ask
    // again. A negotiator whose request is under way takes it as the
    // update it is.
    if (km) queueToNegotiator(new SendKwMachineOutboundTransaction(km), false);
    if (m) m->rel_ref("KvDaemon::updateCentralManager");
    return km != nullptr;
}

int KvDaemon::negotiatorFilter(Machine* peer)
{
    string host = negotiatorHost();
    if (peer == nullptr || host.empty()) return 1;
    // The configured name of the central manager may not be the name the
    // peer's address looks up to (a loopback peer is known as localhost).
    return Machine::namesHost(host.chars(), peer->name.chars()) ? 0 : 1;
}

string KvDaemon::negotiatorHost()
{
    std::lock_guard<std::mutex> g(queueMutex);
    return cmHost;
}

int KvDaemon::sendAllJobs(KwStream& s)
{
    s.encode();
    std::vector<ScheddJob*> jobs = allJobs();
    int n = 0;
    for (ScheddJob* j : jobs) {
        // A job this daemon only hands to another cluster is not its
        // negotiator's to schedule.
        if (j->job() && j->job()->isHandingOver()) {
            schedd_job_release(j, "int KvDaemon::sendAllJobs(KwStream&)");
            continue;
        }
        n++;
        j->ShareLock("int KvDaemon::sendAllJobs(KwStream&)");
        s.setRouteFlag(0x23000019);
        Element* e = j->job();
        s.route(static_cast<Element* const&>(e));
        j->UnLock("int KvDaemon::sendAllJobs(KwStream&)");
        schedd_job_release(j, "int KvDaemon::sendAllJobs(KwStream&)");
    }
    // A central manager that asks for every job has lost this daemon's
    // usage too: it follows the jobs, or waits for fair share to come on.
    if (FairShare::isOn) {
        sendFairShareData(fairShareTable, false);
    } else if (fairShareTable && !fairShareTable->wait_to_be_sent) {
        dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: wait_to_be_sent is set to %s in %s\n", "true",
                 fairShareTable->getName().chars());
        fairShareTable->wait_to_be_sent = true;
    }
    return n;
}

void KvDaemon::sendFairShareData(FairShareHashtable* t, bool owned)
{
    if (!t) return;
    queueNegotiator(new SendFairShareDataOutboundTransaction(t, owned));
}

void KvDaemon::addStepFairShare(KvStep* st, FairShareHashtable* data, const char* label)
{
    if (!data || !fairShareTable) {
        delete data;
        return;
    }
    // The usage joins the table, and the daemon's own records of the
    // step's user and group are copied in the same hold: the central
    // manager takes a daemon's report as its whole contribution for them.
    string tname("FairShareDataToSendOfStep");
    if (st) tname += st->id();
    FairShareHashtable* send = new FairShareHashtable(tname.chars());
    fairShareTable->lockedChange(label, [&] {
        fairShareTable->do_add(data, label);
        for (FairShareHashtable::table_type::iterator it = data->records().begin(); it != data->records().end();
             ++it) {
            FairShareData* mine = it.value() ? fairShareTable->do_find(it.value()->table_key) : nullptr;
            if (mine) {
                FairShareData* c = static_cast<FairShareData*>(mine->copy());
                send->do_insert(c->table_key, c, label);
            }
        }
    });
    delete data;
    dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: %s: usage of step %s added to %s.\n", label, st ? st->id().chars() : "",
             fairShareTable->getName().chars());
    sendFairShareData(send, true);
}

// ================================================================ starters

int KvDaemon::peerRunsStep(ScheddStep* ss, Machine* peer)
{
    if (ss == nullptr || peer == nullptr) return 0;
    Step* s = ss->step();
    Step::MachineCursor cur = nullptr;
    for (KwMachine* m = s->getFirstMachine(cur); m; m = s->getNextMachine(cur))
        if (Machine::namesHost(m->name.chars(), peer->name.chars())) return 1;
    return 0;
}

// ================================================================ dumps

namespace {

// Writes a dump into the log directory under its name, through a temporary
// file of mode 0600 that is renamed: a link planted under that name is
// replaced, not followed.
void write_dump(const string& logDir, const char* fileName, const std::string& text)
{
    std::string dir = logDir.empty() ? std::string(".") : std::string(logDir.chars());
    std::string path = dir + "/" + fileName;
    std::string tmpl = path + ".XXXXXX";
    string tmp;
    int fd = kw_make_temp_file(tmpl.c_str(), 0600, tmp);
    if (fd < 0) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 41, 8, "%1$s: Cannot write the dump file %2$s: %3$s\n", dprintf_command(),
                 path.c_str(), strerror(errno));
        return;
    }
    int ok = kw_write_all(fd, text.data(), text.size()) == 0;
    ::close(fd);
    if (!ok || kw_install_file(tmp.chars(), path.c_str()) != 0) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 41, 8, "%1$s: Cannot write the dump file %2$s: %3$s\n", dprintf_command(),
                 path.c_str(), strerror(errno));
        ::unlink(tmp.chars());
    }
}

}  // namespace

void KvDaemon::print_Step(const char* fileName)
{
    std::string text;
    tree_read(globalScheddTreeLock, "KvDaemon::print_Step");
    const int empty = scheddStepTree.empty();
    for (auto& e : scheddStepTree) {
        text += e.first;
        text += " ";
        text += e.second->step()->stateName();
        text += "\n";
    }
    tree_release(globalScheddTreeLock, "KvDaemon::print_Step");
    if (!empty) write_dump(logDir, fileName, text);
}

void KvDaemon::print_Reservation(const char* fileName)
{
    static const char* const fn = "void KvDaemon::print_Reservation(char*)";
    std::string text;
    dprintfx(D_LOCKING, 0, "RES: %s: Attempting to get share of globalScheddReservationTreeLock, value = %d\n", fn,
             globalScheddReservationTreeLock.internal()->value.load());
    globalScheddReservationTreeLock.pr();
    dprintfx(D_LOCKING, 0, "RES: %s: Got share of globalScheddReservationTreeLock lock, value = %d\n", fn,
             globalScheddReservationTreeLock.internal()->value.load());
    const int empty = scheddReservationTree.empty();
    for (auto& e : scheddReservationTree) {
        string one;
        text += e.second->to_string(one).chars();
        text += "\n\n";
    }
    dprintfx(D_LOCKING, 0, "RES: %s: Releasing globalScheddReservationTreeLock, value = %d\n", fn,
             globalScheddReservationTreeLock.internal()->value.load());
    globalScheddReservationTreeLock.v();
    if (!empty) write_dump(logDir, fileName, text);
}

void KvDaemon::displayScheddStepTree(const char* caller)
{
    tree_read(globalScheddTreeLock, caller);
    if (!scheddStepTree.empty()) {
        dprintfx(0x8000, 0, "%s: Display ScheddStepTree: \n", caller);
        for (auto& e : scheddStepTree)
            dprintfx(0x8000, 0, "Step id: %s, State: %s \n", e.first.c_str(), e.second->step()->stateName());
    }
    tree_release(globalScheddTreeLock, caller);
}

void KvDaemon::displayScheddJobTree(const char* caller)
{
    tree_read(globalScheddTreeLock, caller);
    if (!scheddJobTree.empty()) {
        dprintfx(0x8000, 0, "%s: Display ScheddJobTree: \n", caller);
        for (auto& e : scheddJobTree) dprintfx(0x8000, 0, "Job id: %s \n", e.first.c_str());
    }
    tree_release(globalScheddTreeLock, caller);
}
