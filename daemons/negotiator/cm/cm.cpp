#include "cm/cm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "cm/class_rec.h"
#include "cm/cycle_pacing.h"
#include "cm/group_rec.h"
#include "cm/job_start_preempt_collection.h"
#include "cm/meta_objects.h"
#include "cm/negotiator_cmd.h"
#include "cm/scheduler.h"
#include "cm/cm_fair_share.h"
#include "cm/cm_machine.h"
#include "cm/cm_step.h"
#include "cm/user_rec.h"
#include "kwapi/config/config_store.h"
#include "kwapi/expr/kw_expr.h"
#include "records/machine/kw_cluster.h"
#include "foundation/log/kw_debug.h"
#include "foundation/concurrency/thread.h"
#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_printer.h"
#include "records/machine/machine.h"
#include "records/job/step_vars.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/machine_queue.h"
#include "kwapi/trans/trans_action.h"
#include "records/machine/trans_action_counter.h"

cm* cm::thecm = nullptr;

namespace {

const char* const NegotiatorService = "NegotiatorService";
const char* const NegotiatorCollectorService = "NegotiatorCollectorService";
const char* const NegotiatorUnixStreamFileName = "negotiator_unix_stream";
const char* const cmName = "Vorax_negotiator";
const char* const cmName_DCE = "Vorax_negotiator";

const int DEFAULT_STREAM_PORT = 9614;
const int DEFAULT_COLLECTOR_PORT = 9612;
const int DEFAULT_MASTER_PORT = 9616;

ConfigStore& store() { return ConfigStore::instance(); }

// CM_Notify: the negotiator tells the master of its machine that it is up.
class CMnotifyTxOut : public OutboundTransAction {
public:
    CMnotifyTxOut() : OutboundTransAction(CMD_CM_Notify, KW_SOCK_STREAM)
    {
        sourceDaemon = KW_ROUTE_NEGOTIATOR;
        targetDaemon = KW_ROUTE_NOT_SET;
    }
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override
    {
        if (status)
            status = stream->endofrecord(TRUE) ? 1 : 0;
    }
};

// Command 116: asks a job queue daemon to send its jobs again.
class RefetchJobsOutboundTx : public OutboundTransAction {
public:
    RefetchJobsOutboundTx() : OutboundTransAction(CMD_RefetchJobsTx, KW_SOCK_STREAM), clusters(0, 5)
    {
        sourceDaemon = KW_ROUTE_NEGOTIATOR;
        targetDaemon = KW_ROUTE_SCHEDD;
    }
    void do_command() override
    {
        if (!status)
            return;
        int flag = clusters.size() > 0 ? 1 : 0;
        status = stream->route(flag);
        if (status && flag)
            status = clusters.route(*stream);
        if (status)
            status = stream->endofrecord(TRUE) ? 1 : 0;
        if (!status)
            return;
        int reply = 0;
        stream->decode();
        status = stream->route(reply) && stream->skiprecord();
    }
    _reinit_rc reInit(int) override
    {
        static const char* const fn = "virtual OutboundTransAction::_reinit_rc RefetchJobsOutboundTx::reInit(int)";
        const char* host = queue ? queue->hostName() : "";
        cmMachine* m = queue ? dynamic_cast<cmMachine*>(queue->machine()) : nullptr;
        dprintfx(D_ALWAYS, 0, "%s: Failed to send tranaaction to schedd on %s.\n", fn, host);
        if (m != nullptr && m->state != 0) {
            dprintfx(D_ALWAYS, 0, "%s: Schedd on %s is down. transaction will not be retried.\n", fn, host);
            return REINIT_GIVE_UP;
        }
        return REINIT_RESEND;
    }
    Vector<string> clusters;
};

// The negotiation loop's view of the daemon object.
class CmPacing : public PacingHooks {
public:
    explicit CmPacing(cm& d) : daemon(d) {}
    int now() override { return static_cast<int>(time(nullptr)); }
    int minDelay() override { return daemon.minCycleDelay.load(); }
    int maxDelay() override { return daemon.maxCycleDelay.load(); }
    bool performPendingReconfig() override { return daemon.performPendingReconfig(); }
    void processPendingWork() override { daemon.processPendingWork(); }
    void dispatch() override
    {
        struct timeval a, b;
        gettimeofday(&a, nullptr);
        if (daemon.scheduler)
            daemon.scheduler->do_dispatching();
        gettimeofday(&b, nullptr);
        daemon.dispatchingTime += (b.tv_sec - a.tv_sec) + (b.tv_usec - a.tv_usec) / 1e6;
    }
    void checkOrphan() override { daemon.check_orphan(); }
    bool immediateStepsWaiting() override { return daemon.immediateSteps.size() > 0; }
    bool takeFastpathInterrupt() override { return daemon.fastpathInterrupt.exchange(false); }
    int armTimer(int seconds) override
    {
        if (seconds <= 0)
            return 0;
        return timer.enable(seconds * 1000, &daemon.negotiationEvent);
    }
    int waitEvent() override
    {
        int code = daemon.negotiationEvent.wait();
        timer.cancel();
        daemon.clearEvent();
        return code;
    }
    void holdConfiguration() override { daemon.configReadLock("void cm::startNegotiations()"); }
    void releaseConfiguration() override { daemon.configUnlock("void cm::startNegotiations()"); }
    bool keepRunning() override { return !daemon.shuttingDown(); }

private:
    cm& daemon;
    Timer timer;
};

}  // namespace

// ---------------------------------------------------------------- timers

ShowThreadCount::~ShowThreadCount()
{
    update_interval(0);
    wait_till_inactive();
}

void ShowThreadCount::IntervalAction()
{
    static const char* const fn = "virtual void ShowThreadCount::IntervalAction()";
    dprintfx(0, D_PERF_HI, "ShowThreadCount::IntervalAction: Entered\n");
    TransActionCounter* total = new TransActionCounter();
    traced_read_lock(Machine::MachineSync, fn, "MachineSync");
    string cursor;
    for (Machine* m = Machine::machineNamePath->locate_first(cursor); m != nullptr;
         m = Machine::machineNamePath->locate_next(cursor))
        m->transactionCounter().accumData(total);
    traced_release(Machine::MachineSync, fn, "MachineSync");
    dprintfx(D_ACCOUNT, 0, "Total Connections = %d.\n", total->getCount(TransActionCounter::TOTAL_CONNECTIONS));
    dprintfx(D_ACCOUNT, 0, "Failed Connections = %d.\n", total->getCount(TransActionCounter::FAILED_CONNECTIONS));
    dprintfx(D_ACCOUNT, 0, "Total Out Transactions = %d.\n",
             total->getCount(TransActionCounter::TOTAL_OUT_TRANSACTIONS));
    dprintfx(D_ACCOUNT, 0, "Failed Out Transactions = %d.\n",
             total->getCount(TransActionCounter::FAILED_OUT_TRANSACTIONS));
    dprintfx(D_ACCOUNT, 0, "Total In Transactions = %d.\n", total->getCount(TransActionCounter::TOTAL_IN_TRANSACTIONS));
    dprintfx(D_ACCOUNT, 0, "Failed In Transactions = %d.\n",
             total->getCount(TransActionCounter::FAILED_IN_TRANSACTIONS));
    dprintfx(0, D_PERF_HI, "ShowThreadCount::IntervalAction: Exiting\n");
    delete total;
}

PendingIntervalTask::~PendingIntervalTask()
{
    update_interval(0);
    wait_till_inactive();
}

void PendingIntervalTask::IntervalAction()
{
    if (told)
        return;
    told = 1;
    dprintfx(D_ALWAYS | D_CATALOG, 0, 40, 8, "%1$s: The negotiator's %2$s is not available in this release.\n",
             dprintf_command(), what);
}

// ---------------------------------------------------------------- object

cm::cm()
    : startTimeSec(0), rescanQueueInterval(0), loadAvgIncrement(0.0), negotiationRequested(0),
      nextMachineNumber(0), scheduler(nullptr), minCycleDelay(0), maxCycleDelay(0), dispatchingTime(0.0),
      serverpath(machine_prio_compare), steppath(step_id_compare), jobpath(job_id_compare), immediateSteps(0, 5),
      newJobs(0, 5), newJobsLock(1, 0), machinesByNumber(0, 5), userpreemptedpath(step_id_compare),
      systempreemptedpath(step_preempted_prio_compare), unaccountedRecoverySteps(step_prio_compare),
      globalwaitpath(step_prio_compare), fastpath(step_prio_compare), fastpathInterrupt(false), maxTopDogs(1), dispatchCycles(0), pendingSteps(0, 5),
      pendingCommands(0, 5), fastpathSteps(0, 5), fastpathCommands(0, 5), pendingStatusLock(1, 0),
      orphanpath(step_compare), maxStepsRunningPerMachine(2147483647), queuesLockSem(1, 0), machineNumberLock(1, 0),
      backfill(0), queueDirtyFlags(0), queueDirtyFlagsLock(1, 0), reconfigPending(false), reconfigLock(1, 0),
      dispatcherFlags{true, false}, scaleAcrossSyncActive(false), scaleAcrossSyncDone(false),
      previousSchedulingAidTime(0), availabilitySpaceTime(0), serverpathLock(1, 0), apiScheduler(0),
      configObject(nullptr), masterQueue(nullptr), fairShareTable(nullptr), configLoaded(0), logOpened(0)
{
    thecm = this;
    QueueHost::active = this;
    JobKeyPool::active = &jobKeys;
    startTimeSec = static_cast<int>(time(nullptr));
    negotiationRequested = 0;
    register_meta_allocators();
    // The CPU, MCM and processor-core manager hooks are not in the shared
    // library yet; only the step, job and machine factories are installed.
    Step::_allocFcn = &cm::allocStep;
    Job::_allocFcn = &cm::allocJob;
    Machine::_allocFcn = &cm::alloccmMachine;
    scheduler = nullptr;
    nextMachineNumber = 0;
    dispatchingTime = 0.0;
    fairShareTable = new cmFairShareHashtable("globalCMFairShareHashtable");
    maxTopDogs = 1;
}

cm::~cm()
{
    delete scheduler;
    scheduler = nullptr;
    if (QueueHost::active == this)
        QueueHost::active = nullptr;
    delete masterQueue;
    delete fairShareTable;
    if (configObject)
        configObject->rel_ref("cm::~cm()");
}

Step* cm::allocStep() { return new cmStep(); }
Job* cm::allocJob() { return new cmJob(); }
Machine* cm::alloccmMachine() { return new cmMachine(); }

void cm::incMachineIndex(cmMachine* m)
{
    if (scheduler != nullptr && m != nullptr)
        scheduler->addMachine(m->machineNumber, *m);
}

// ---------------------------------------------------------------- hooks

int cm::initialize(int argc, char** argv)
{
    KwNetProcess::initialize(argc, argv);
    register_negotiator_commands(*this);
    return 0;
}

const char* cm::netprocessService() { return NegotiatorService; }

int cm::netprocessStreamPort()
{
    if (!configLoaded)
        return DEFAULT_STREAM_PORT;
    return store().get_int("NEGOTIATOR_STREAM_PORT", DEFAULT_STREAM_PORT);
}

const char* cm::netprocessUnixPath()
{
    if (unixPath.empty()) {
        string dir = *commDirectory();
        if (dir.empty())
            return nullptr;
        unixPath = dir;
        unixPath += "/";
        unixPath += NegotiatorUnixStreamFileName;
    }
    return unixPath.chars();
}

const char* cm::myName() { return cmName; }
const char* cm::myDebugName() { return "cm_debug"; }
const char* cm::myDCEName() { return cmName_DCE; }

void cm::form_logfilename(string& name)
{
    std::string n = store().get_string("NEGOTIATOR_LOG");
    if (n.empty()) {
        std::string dir = store().get_string("LOG");
        if (!dir.empty())
            n = dir + "/NegotiatorLog";
    }
    name = n.c_str();
}

const char* cm::get_debugflags()
{
    debugFlagsText = store().get_string("CM_DEBUG").c_str();
    return debugFlagsText.chars();
}

long cm::get_max_log_size() { return static_cast<long>(store().get_int64("MAX_NEGOTIATOR_LOG", 67108864)); }
long cm::get_max_logbuffer_size() { return store().get_int("NEGOTIATOR_LOG_BUFFER_SIZE", 0); }
int cm::get_trunc_on_open() { return store().get_bool("TRUNC_NEGOTIATOR_LOG_ON_OPEN", 0); }

void cm::openLog()
{
    if (logOpened)
        return;
    logOpened = 1;
    form_logfilename(logFileName);
    if (logFileName.empty())
        return;   // the default printer (standard error) stays
    PrinterToFile* out = new PrinterToFile(logFileName.chars(), get_trunc_on_open() ? "w" : "a", get_max_log_size());
    Printer* p = new Printer(out, D_ALWAYS, 0);
    Printer::setDefPrinter(p);
    p->catalog("vorax.cat", cmName, 0);
    const char* flags = get_debugflags();
    if (flags != nullptr && flags[0] != '\0')
        p->setDebugFlags(flags);
}

int cm::init_log()
{
    openLog();
    return KwNetProcess::init_log();
}

int cm::init_cm() { return 0; }
int cm::init_cm_recovery() { return 0; }

int cm::allocateConfig()
{
    if (configObject == nullptr) {
        configObject = new KwConfigCM();
        configObject->get_ref("int cm::allocateConfig()");
    }
    return 1;
}

void cm::startClusterDownThread(KwMCluster*)
{
    dprintfx(D_ALWAYS | D_CATALOG, 0, 40, 8, "%1$s: The negotiator's %2$s is not available in this release.\n",
             dprintf_command(), "cluster down handling");
}

void cm::startClusterUpThread(KwMCluster*)
{
    dprintfx(D_ALWAYS | D_CATALOG, 0, 40, 8, "%1$s: The negotiator's %2$s is not available in this release.\n",
             dprintf_command(), "cluster up handling");
}

int cm::readConfiguration(int atStart)
{
    if (atStart) {
        if (!kw_config_startup(nullptr))
            return 0;
    } else {
        store().reread();
    }
    configLoaded = 1;
    // Network settings of the process base.
    setStreamPort(netprocessStreamPort());
    setCommSetting(store().get_string("COMM").c_str());
    return 1;
}

int cm::config()
{
    static const char* const fn = "virtual void cm::config()";
    if (!configLoaded) {
        if (!readConfiguration(1))
            return -1;
        allocateConfig();
        openLog();
    }
    configWriteLock(fn);
    dprintfx(D_LOCKING, 0, " LOCK: Requested lock for serverpath in cm::config\n");
    serverpathLock.p();
    dprintfx(D_LOCKING, 0, " LOCK: Acquired lock for serverpath in cm::config\n");
    dprintfx(D_LOCKING, 0, " LOCK: Update Queues lock requested for %s\n", "cm::config");
    queuesLockSem.p();
    dprintfx(D_LOCKING, 0, " LOCK: Update Queues lock was acquired for %s\n", "cm::config");
    init_params();
    FairShare::readConfiguration();
    if (FairShare::isOn)
        refreshFairShareFigures("cm::config");
    queuesLockSem.v();
    dprintfx(D_LOCKING, 0, " LOCK: Queues lock was released for %s\n", "cm::config");
    serverpathLock.v();
    dprintfx(D_LOCKING, 0, " LOCK: Released lock for serverpath in cm::config\n\n");
    refreshMachines(REFRESH_CONFIG_COPIES, fn, "cm::config");
    configUnlock(fn);
    dprintfx(D_ALWAYS, 0, "*************************************************\n");
    dprintfx(D_ALWAYS, 0, "***       VORAX_NEGOTIATOR STARTING UP        ***\n");
    dprintfx(D_ALWAYS, 0, "*************************************************\n");
    dprintfx(D_ALWAYS, 0, "\n");
    return 0;
}

void cm::refreshFairShareFigures(const char* label)
{
    cmFairShare::calculateCpuPerShare(label);
    cmFairShare::calculateCnodeSecondsPerShare(label);
    FairShare::printData(label);
    dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: %s: number_of_processors=%d, cpu_per_share=%.9g seconds\n", label,
             cmFairShare::number_of_processors, cmFairShare::cpu_per_share);
    dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: %s: number_of_QX_cnodes=%d, cnode_seconds_per_share=%.9g seconds\n", label,
             cmFairShare::number_of_QX_cnodes, cmFairShare::cnode_seconds_per_share);
}

// Walks the machines of the current configuration in name order, each
// under its cm_machine lock: config copies two settings of each, the
// parameter set-up runs the machine's set-up.
void cm::refreshMachines(int what, const char* fn, const char* who)
{
    traced_read_lock(Machine::MachineSync, fn, "MachineSync");
    string cursor;
    for (Machine* m = Machine::machineNamePath->locate_first(cursor); m != nullptr;
         m = Machine::machineNamePath->locate_next(cursor)) {
        cmMachine* cmm = dynamic_cast<cmMachine*>(m);
        if (cmm == nullptr || !cmm->isCurrent())
            continue;
        const char* mname = cmm->name.chars();
        dprintfx(D_LOCKING, 0, " LOCK: Requested lock for cm_machine for machine %s in %s\n", mname, who);
        cmm->cmLock.p();
        dprintfx(D_LOCKING, 0, " LOCK: Acquired lock for cm_machine for machine %s in %s\n", mname, who);
        if (what == REFRESH_CONFIG_COPIES) {
            cmm->workingMaxJobsScheduled = cmm->max_jobs_scheduled;
            if (cmm->master_node_exclusive)
                cmm->stateFlags |= cmMachine::MASTER_NODE_EXCLUSIVE;
            else
                cmm->stateFlags &= ~cmMachine::MASTER_NODE_EXCLUSIVE;
        } else {
            cmm->cmInit(string(cmm->name));
        }
        cmm->cmLock.v();
        dprintfx(D_LOCKING, 0, " LOCK: Released lock for cm_machine for machine %s in %s\n", mname, who);
    }
    traced_release(Machine::MachineSync, fn, "MachineSync");
}

// Writes one index into a file of the daemon's log directory. The file is
// made afresh (never through a link) and readable by the owner only.
void cm::dumpIndex(const char* what)
{
    std::string dir = store().get_string("LOG");
    if (dir.empty() && !logFileName.empty()) {
        std::string f = logFileName.chars();
        size_t slash = f.rfind('/');
        if (slash != std::string::npos)
            dir = f.substr(0, slash);
    }
    if (dir.empty())
        return;
    std::string path = dir + "/" + what;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0)
        unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 40, 4, "%1$s: Cannot open the debug dump file %2$s: %3$s\n",
                 dprintf_command(), path.c_str(), strerror(errno));
        return;
    }
    FILE* f = fdopen(fd, "w");
    if (f == nullptr) {
        close(fd);
        return;
    }
    if (strcmp(what, "CM.KwStep") == 0) {
        fprintf(f, "Steps known to the negotiator: %d\n", steppath.count());
        struct Printer_ {
            static void one(cmStep* s, void* out, void*)
            {
                fprintf(static_cast<FILE*>(out), "%s %s\n", s->id().chars(), Step::stateName(s->state()));
            }
        };
        steppath.scan(&Printer_::one, f, nullptr);
    } else {
        fprintf(f, "Reservations known to the negotiator: 0\n");
    }
    fclose(f);
}

int cm::init_params()
{
    KwNetProcess::init_params();
    KwConfig::print_CM_btree_info();
    if (store().param_has_value_ic("print_btree_info", "true") ||
        store().param_has_value_ic("print_btree_info_cm", "true")) {
        dumpIndex("CM.KwReservation");
        dumpIndex("CM.KwStep");
    }
    int minDelay = store().get_int("NEGOTIATOR_CYCLE_DELAY", 0);
    dprintfx(D_FULLDEBUG, 0, "Min_CM_cycle_delay = %d\n", minDelay);
    int maxDelay = store().get_int("NEGOTIATOR_INTERVAL", 60);
    dprintfx(D_FULLDEBUG, 0, "Max_CM_cycle_delay = %d\n", maxDelay);
    minCycleDelay = minDelay;
    maxCycleDelay = maxDelay;
    maxTopDogs = store().get_int("MAX_TOP_DOGS", 1);

    if (scheduler == nullptr) {
        int type = store().scheduler_type();
        if (type == Scheduler::API) {
            apiScheduler = 1;
            scheduler = new API_scheduler();
            dprintfx(D_ALWAYS, 0, "The API scheduler will be used, the bitmap is currently %d bit long .n\n", 32);
        } else {
            apiScheduler = 0;
            if (type == Scheduler::BACKFILL) {
                scheduler = new Hard();
                backfill = 1;
                JobStartPreemptCollection::theInstance()->registerScheduler(scheduler);
                dprintfx(D_ALWAYS, 0, "The BACKFILL scheduler will be used, the bitmap is currently %d bit long .\n",
                         32);
            } else {
                scheduler = new HoldandDefer();
                dprintfx(D_ALWAYS, 0, "The Hold_and_Defer scheduler will be used.\n");
            }
            scheduler->scheduler_init();
        }
    }

    int rescan = store().get_int("NEGOTIATOR_RESCAN_QUEUE", 90);
    if (rescan < minDelay) {
        dprintfx(D_ALWAYS, 0, "Invalid Negotiator Rescan Queue Interval = %d specified, default will be used.\n",
                 rescan);
        rescan = 3 * minDelay;
    }
    rescanQueueInterval = rescan;
    dprintfx(D_FULLDEBUG, 0, "CM Rescan Queue Interval = %d\n", rescan);

    int hold = store().get_int("NEGOTIATOR_PARALLEL_HOLD", 300);
    if (hold < minDelay) {
        hold = 5 * minDelay;
        dprintfx(D_ALWAYS, 0, "Negotiator Parallel Hold Interval not specified, default of %d will be used.\n", hold);
    }
    dprintfx(D_FULLDEBUG, 0, "Negotiator Parallel Hold Interval = %d\n", hold);
    traced_write_lock(assignedQueue.lock, "virtual void cm::init_params()", "interval timer");
    assignedQueue.delay = hold;
    traced_release(assignedQueue.lock, "virtual void cm::init_params()", "interval timer");

    int removeCompleted = store().get_int("NEGOTIATOR_REMOVE_COMPLETED", 0);
    dprintfx(D_FULLDEBUG, 0, "CM Remove Completed Interval = %d\n", removeCompleted);
    traced_write_lock(inactiveQueue.lock, "virtual void cm::init_params()", "interval timer");
    inactiveQueue.delay = removeCompleted;
    traced_release(inactiveQueue.lock, "virtual void cm::init_params()", "interval timer");

    int rejectDefer = store().get_int("NEGOTIATOR_REJECT_DEFER", 120);
    dprintfx(D_FULLDEBUG, 0, "CM Reject Defer Interval = %d\n", rejectDefer);
    traced_write_lock(rejectQueue.lock, "virtual void cm::init_params()", "interval timer");
    rejectQueue.delay = rejectDefer;
    traced_release(rejectQueue.lock, "virtual void cm::init_params()", "interval timer");

    loadAvgIncrement = store().get_double("NEGOTIATOR_LOADAVG_INCREMENT", 0.5);
    dprintfx(D_FULLDEBUG, 0, "CM Loadavg Increment = %f\n", loadAvgIncrement);

    int machineUpdate = store().get_int("MACHINE_UPDATE_INTERVAL", 300);
    dprintfx(D_FULLDEBUG, 0, "Machine Update Interval = %d\n", machineUpdate);
    machineMonitor.update_interval(machineUpdate * 1000);

    int recalc = store().get_int("NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL", 0);
    dprintfx(D_FULLDEBUG, 0, "CM Recalculate sysprio Interval = %d\n", recalc);
    rebalanceTimer.update_interval(recalc * 1000);
    if (recalc > 0)
        rebalanceTimer.wakeup();

    // The priority expressions: the configured ones, or the default
    // statements when they are missing, installed in the cluster record.
    if (!store().has("MACHPRIO"))
        dprintfx(D_ALWAYS, 0, "\"MACHPRIO\" expression not specified in config file\n");
    if (!store().has("SYSPRIO"))
        dprintfx(D_ALWAYS, 0, "\"SYSPRIO\" expression not specified in config file\n");
    if (KwCluster* cluster = KwConfig::this_cluster) {
        if (cluster->machprioExpr) free_expr(cluster->machprioExpr);
        cluster->machprioExpr = store().get_expr("MACHPRIO");
        if (cluster->sysprioExpr) free_expr(cluster->sysprioExpr);
        cluster->sysprioExpr = store().get_expr("SYSPRIO");
    }

    // Only a scale-across main cluster polls the local central managers.
    if (scaleAcrossRole() == SCALE_ACROSS_MAIN) {
        int polling = store().get_int("CENTRAL_MANAGER_HEARTBEAT_INTERVAL", 0);
        dprintfx(D_FULLDEBUG, 0, "Local CM polling Interval = %d\n", polling);
        localCMPolling.update_interval(polling * 1000);
    }

    refreshMachines(REFRESH_MACHINE_SETUP, "virtual void cm::init_params()", "cm::init_params");
    KwConfig::categories[0] = 2;

    if (store().get_bool("RESOURCES_ENFORCED", 0)) {
        maxStepsRunningPerMachine = 64;
        dprintfx(D_FULLDEBUG, 0, "WLM(init_params): max_steps_running_per_machine is being set to %d.\n", 64);
    }
    return 0;
}

void cm::set_sigs()
{
    registerSignal(SIGINT);
    registerSignal(SIGTERM);
    registerSignal(SIGHUP);
    // SIGQUIT reaches no negotiator handler: it is taken by the process
    // base's empty hook, so that it neither stops nor dumps the daemon.
    registerSignal(SIGQUIT);
    // SIGPIPE: the process base ignores it for every thread, so a write to
    // a closed connection reports EPIPE to the writer.
}

int cm::startCollectorConnectionThread()
{
    collectorListener.port = configLoaded ? store().get_int("COLLECTOR_DGRAM_PORT", DEFAULT_COLLECTOR_PORT)
                                          : DEFAULT_COLLECTOR_PORT;
    if (collectorListener.serviceName != nullptr)
        free(collectorListener.serviceName);
    collectorListener.serviceName = strdupx(NegotiatorCollectorService);
    collectorListener.address = listenAddress();
    return startStreamConnectionThread(&collectorListener);
}

void cm::startThreads()
{
    startStreamConnectionThread();
    startCollectorConnectionThread();
    startUnixConnectionThread();

    // The notice to the master of this machine.
    if (masterQueue == nullptr) {
        string host = hostName();
        int port = store().get_int("MASTER_STREAM_PORT", DEFAULT_MASTER_PORT);
        Machine* m = Machine::get_machine(host.chars());
        masterQueue = new MachineQueue(MachineQueue::STREAM_QUEUE, host.chars(), "127.0.0.1", port);
        CMnotifyTxOut* notice = new CMnotifyTxOut();
        masterQueue->enQueue(notice, m);
        if (m)
            m->rel_ref("virtual void cm::startThreads()");
    }

    if (dprintf_flag_is_set(D_ACCOUNT, 0))
        threadCountTimer.update_interval(300000);

    // A scale-across cluster makes contact with the other central managers
    // of its set: the main cluster with the local ones, a local cluster
    // with the main one.
    switch (scaleAcrossRole()) {
    case SCALE_ACROSS_MAIN:
        dprintfx(D_ALWAYS | D_CATALOG, 0, 40, 8, "%1$s: The negotiator's %2$s is not available in this release.\n",
                 dprintf_command(), "contact with the local central managers of the scale-across set");
        break;
    case SCALE_ACROSS_LOCAL:
        requestMainCMContact();
        break;
    default:
        break;
    }

    int rc = Thread::start(Thread::default_attrs, &cm::negotiateThread, this, 1, "negotiateThread");
    if (rc < 0) {
        dprintfx(D_ALWAYS, 0, "Cannot start new negotiation thread. rc = %d.\n", rc);
        shutdown();
    }
}

// ---------------------------------------------------------------- signals

void cm::handleSigint()
{
    dprintfx(D_ALWAYS, 0, "Killed by SIGINT\n");
    shutdown();
}

void cm::handleSigterm()
{
    dprintfx(D_ALWAYS, 0, "Killed by SIGTERM\n");
    shutdown();
}

void cm::handleSighup()
{
    if (maxCycleDelay.load() >= 1)
        setReconfigFlag(true);
    else
        reconfig();
    if (maxCycleDelay.load() >= 1) {
        dprintfx(D_NEGOTIATE, 0, "cm::handleSighup() requests NEGOTIATOR CYCLE\n");
        postEvent(1);
    }
}

int cm::scaleAcrossRole()
{
    KwCluster* c = KwConfig::this_cluster;
    if (c == nullptr || !c->scale_across_enabled)
        return SCALE_ACROSS_NONE;
    KwMCluster* mc = c->getMCluster();
    if (mc == nullptr)
        return SCALE_ACROSS_NONE;
    int flags = mc->flags;
    mc->rel_ref("int cm::scaleAcrossRole()");
    if (flags & KwMCluster::SCALE_ACROSS_MAIN)
        return SCALE_ACROSS_MAIN;
    if (flags & KwMCluster::SCALE_ACROSS_LOCAL)
        return SCALE_ACROSS_LOCAL;
    return SCALE_ACROSS_NONE;
}

void cm::requestMainCMContact()
{
    dprintfx(D_ALWAYS | D_CATALOG, 0, 40, 8, "%1$s: The negotiator's %2$s is not available in this release.\n",
             dprintf_command(), "first contact with the main cluster's central manager");
}

void cm::shutdown()
{
    // A local cluster of a scale-across set tells the main cluster's
    // central manager that it stops.
    if (scaleAcrossRole() == SCALE_ACROSS_LOCAL)
        dprintfx(D_ALWAYS | D_CATALOG, 0, 40, 8, "%1$s: The negotiator's %2$s is not available in this release.\n",
                 dprintf_command(), "shutdown notice to the main cluster's central manager");
    // The base stops the main thread's wait; the listeners (the collector
    // listener among them) are closed there, and the program ends with
    // status 0 (see main).
    KwNetProcess::shutdown();
    postEvent(-1);
}

// ---------------------------------------------------------------- loop

void cm::negotiateThread(void* arg)
{
    static_cast<cm*>(arg)->startNegotiations();
}

void cm::startNegotiations()
{
    CmPacing hooks(*this);
    CyclePacing loop(hooks);
    loop.run();
}

void cm::postEvent(int code)
{
    negotiationEvent.lock.p();
    if (negotiationEvent.posted.load() == 0)
        negotiationEvent.do_post(code);
    negotiationEvent.lock.v();
}

void cm::clearEvent()
{
    negotiationEvent.lock.p();
    // do_post, not post_ready: post_ready takes the event's lock itself.
    if (negotiationEvent.posted.load() == 0)
        negotiationEvent.do_post(0);
    negotiationEvent.posted = 0;
    negotiationEvent.lock.v();
}

void cm::postNegotiationEvent()
{
    if (maxCycleDelay.load() > 0)
        postEvent(1);
}

void cm::setReconfigFlag(bool v)
{
    traced_write_lock(reconfigLock, "void cm::setReconfigFlag(bool)", "void cm::setReconfigFlag(bool)");
    reconfigPending = v;
    traced_release(reconfigLock, "void cm::setReconfigFlag(bool)", "void cm::setReconfigFlag(bool)");
}

bool cm::needsReconfig()
{
    traced_read_lock(reconfigLock, "bool cm::needsReconfig()", "bool cm::needsReconfig()");
    bool v = reconfigPending;
    traced_release(reconfigLock, "bool cm::needsReconfig()", "bool cm::needsReconfig()");
    return v;
}

bool cm::performPendingReconfig()
{
    if (!needsReconfig())
        return false;
    dprintfx(D_NEGOTIATE, 0, "Reconfig is pending, perform the reconfig in the dispatch thread.\n");
    // The loop holds no configuration lock between cycles.
    reconfig();
    setReconfigFlag(false);
    return true;
}

void cm::reconfig()
{
    static const char* const fn = "virtual void cm::reconfig()";
    readConfiguration(0);
    configWriteLock(fn);
    serverpathLock.p();
    queues_lock("cm::reconfig");
    init_params();
    for (auto& g : groups)
        g.second->check_maxqueued_group();
    queues_unlock("cm::reconfig");
    serverpathLock.v();
    configUnlock(fn);
    dprintfx(D_ALWAYS, 0, "%s: reconfiguration done: Min_CM_cycle_delay = %d, Max_CM_cycle_delay = %d.\n",
             dprintf_command(), minCycleDelay.load(), maxCycleDelay.load());
}

// ---------------------------------------------------------------- pending work

namespace {

// Moves queued updates (steps with their commands) to the end of the taken
// ones and empties the queue.
void takeUpdates(SimpleVector<cmStep*>& fromSteps, SimpleVector<AllCommands>& fromCmds,
                 SimpleVector<cmStep*>& steps, SimpleVector<AllCommands>& cmds)
{
    for (int i = 0; i < fromSteps.size(); i++) {
        steps.insert(fromSteps[i]);
        cmds.insert(fromCmds[i]);
    }
    fromSteps.clear();
    fromCmds.clear();
}

// Takes pending updates with `take` and processes them in their order.
int processTaken(cm& d, int (cm::*take)(SimpleVector<cmStep*>&, SimpleVector<AllCommands>&))
{
    SimpleVector<cmStep*> steps(0, 5);
    SimpleVector<AllCommands> cmds(0, 5);
    int n = (d.*take)(steps, cmds);
    for (int i = 0; i < n; i++)
        d.processPendingStatusUpdate(steps[i], cmds[i]);
    return n;
}

}  // namespace

void cm::pendingStatusUpdate(cmStep* s, AllCommands cmd)
{
    static const char* const fn = "void cm::pendingStatusUpdate(cmStep*, AllCommands)";
    traced_write_lock(pendingStatusLock, fn, "pending_status_update_lock");
    if (s->fastPath) {
        fastpathSteps.insert(s);
        fastpathCommands.insert(cmd);
    } else {
        pendingSteps.insert(s);
        pendingCommands.insert(cmd);
    }
    traced_release(pendingStatusLock, fn, "pending_status_update_lock");
    negotiationRequested = 1;
}

int cm::pendingStatusUpdates(SimpleVector<cmStep*>& steps, SimpleVector<AllCommands>& cmds)
{
    static const char* const fn = "int cm::pendingStatusUpdates(SimpleVector<cmStep*>&, SimpleVector<AllCommands>&)";
    steps.clear();
    cmds.clear();
    traced_write_lock(pendingStatusLock, fn, "pending_status_update_lock");
    takeUpdates(fastpathSteps, fastpathCommands, steps, cmds);
    takeUpdates(pendingSteps, pendingCommands, steps, cmds);
    int n = steps.size();
    traced_release(pendingStatusLock, fn, "pending_status_update_lock");
    return n;
}

int cm::pendingStatusUpdates()
{
    static const char* const fn = "int cm::pendingStatusUpdates()";
    traced_read_lock(pendingStatusLock, fn, "pending_status_update_lock");
    int n = fastpathSteps.size() + pendingSteps.size();
    traced_release(pendingStatusLock, fn, "pending_status_update_lock");
    return n;
}

int cm::pendingStatusUpdatesFastpath(SimpleVector<cmStep*>& steps, SimpleVector<AllCommands>& cmds)
{
    static const char* const fn =
        "int cm::pendingStatusUpdatesFastpath(SimpleVector<cmStep*>&, SimpleVector<AllCommands>&)";
    steps.clear();
    cmds.clear();
    traced_write_lock(pendingStatusLock, fn, "pending_status_update_lock");
    takeUpdates(fastpathSteps, fastpathCommands, steps, cmds);
    int n = steps.size();
    traced_release(pendingStatusLock, fn, "pending_status_update_lock");
    return n;
}

void cm::processPendingWork()
{
    static const char* const fn = "void cm::processPendingWork()";
    traced_read_lock(newJobsLock, fn, "new_jobs_list");
    int jobs = newJobs.size();
    traced_release(newJobsLock, fn, "new_jobs_list");
    int pending = pendingStatusUpdates();
    if (jobs == 0 && pending == 0)
        return;
    dprintfx(D_LOCKING, 0, " LOCK: Update Queues lock requested for %s\n", fn);
    queuesLockSem.p();
    dprintfx(D_LOCKING, 0, " LOCK: Update Queues lock was acquired for %s\n", fn);
    if (pending > 0) {
        if (scheduler != nullptr && scheduler->kind == Scheduler::BACKFILL) {
            JobStartPreemptCollection* c = JobStartPreemptCollection::theInstance();
            traced_write_lock(c->lock, fn, "JobStartPreemptCollection");
            processPendingStatusUpdates();
            traced_release(c->lock, fn, "JobStartPreemptCollection");
        } else {
            processPendingStatusUpdates();
        }
    }
    if (jobs > 0 && scheduler != nullptr)
        scheduler->processNewJobs(nullptr);
    queuesLockSem.v();
    dprintfx(D_LOCKING, 0, " LOCK: Queues lock was released for %s\n", fn);
}

int cm::processPendingStatusUpdates() { return processTaken(*this, &cm::pendingStatusUpdates); }

int cm::processPendingStatusUpdatesFastpath() { return processTaken(*this, &cm::pendingStatusUpdatesFastpath); }

void cm::processPendingStatusUpdate(cmStep* s, AllCommands cmd)
{
    switch (cmd) {
    case CMD_JobRemoved: JobRemovedCommand::do_work(s); break;
    case CMD_JobStarted: JobStartedCommand::do_work(s); break;
    case CMD_JobCompleted: JobCompletedCommand::do_work(s); break;
    case CMD_JobRejected: JobRejectedCommand::do_work(s); break;
    case CMD_JobVacated: JobVacatedCommand::do_work(s); break;
    case CMD_PreemptedJob: JobPreemptedInboundTransaction::do_work(s); break;
    case CMD_ResumedJob: JobResumedInboundTransaction::do_work(s); break;
    case CMD_StartingJob: JobStartingInboundTransaction::do_work(s); break;
    default:
        dprintfx(D_ALWAYS, 0, "ERROR: This function does not process command %d for step %s\n",
                 static_cast<int>(cmd), s->id().chars());
        break;
    }
    s->rel_ref("void cm::processPendingStatusUpdate(cmStep*, AllCommands)");
}

void cm::tapNegotiatorThread()
{
    if (negotiationRequested.exchange(0) == 0)
        return;
    dprintfx(D_NEGOTIATE, 0, "cm::tapNegotiatorThread requests NEGOTIATOR CYCLE\n");
    if (maxCycleDelay.load() > 0)
        postEvent(1);
    else
        processPendingWork();
}

int cm::sendRefetchTx(cmMachine* m, void* cluster)
{
    if (m == nullptr || m->state != 0)
        return 1;
    RefetchJobsOutboundTx* t = new RefetchJobsOutboundTx();
    KwMCluster* c = static_cast<KwMCluster*>(cluster);
    if (c != nullptr)
        t->clusters.insert(c->name);
    if (m->scheddQueue != nullptr)
        m->scheddQueue->enQueue(t, m);
    else {
        t->get_ref(nullptr);
        t->rel_ref(nullptr);
    }
    return 1;
}

void cm::addNewJob(cmJob* job)
{
    static const char* const fn = "void cm::addNewJob(cmJob*)";
    job->get_ref(fn);
    traced_write_lock(newJobsLock, fn, "new_jobs_list");
    newJobs.insert(job);
    traced_release(newJobsLock, fn, "new_jobs_list");
    negotiationRequested = 1;
}

void cm::process_received_steps(Vector<cmJob*>* jobs)
{
    if (jobs == nullptr)
        return;
    for (int i = 0; i < jobs->size(); i++) {
        cmJob* job = (*jobs)[i];
        UiLink<JobStep>* cur = nullptr;
        for (Step* s = job->getFirstJobStep(cur); s != nullptr; s = job->getNextJobStep(cur)) {
            cmStep* step = dynamic_cast<cmStep*>(s);
            if (step == nullptr)
                continue;
            if (steppath.enqueue(step, const_cast<char*>(step->id().chars())))
                step->recordJobKey();
        }
        jobpath.enqueue(job, const_cast<char*>(job->id().chars()));
    }
}

cmStep* cm::findStep(const char* id)
{
    return steppath.find(const_cast<char*>(id));
}

GroupRec* cm::do_get_group(const char* name)
{
    auto it = groups.find(name);
    if (it != groups.end())
        return it->second;
    GroupRec* g = new (std::nothrow) GroupRec(const_cast<char*>(name));
    if (g == nullptr)
        KWEXCEPT("No storage for a group record.");
    groups[name] = g;
    return g;
}

// ---------------------------------------------------------------- filing

namespace {

// The step queues by state, class, user and group are filled by the step
// admission code; until it is there a filed step lives in the step index
// and the timed queues only. Said once.
void state_queues_pending()
{
    static std::atomic<int> told(0);
    if (told.exchange(1) == 0)
        dprintfx(D_ALWAYS | D_CATALOG, 0, 40, 8, "%1$s: The negotiator's %2$s is not available in this release.\n",
                 dprintf_command(), "filing of steps on the queues of their state");
}

int user_at_limit(UserRec* u, int dependent)
{
    int v = dependent ? u->steps_queued : u->steps_queued - u->dependent_steps_queued;
    int idle = v - u->steps_running - u->sys_preempted_steps_queued - u->user_preempted_steps_queued;
    return (u->maxqueued >= 0 && v >= u->maxqueued) || (u->maxidle >= 0 && idle >= u->maxidle);
}

}  // namespace

void cm::add_to_user(cmStep* s)
{
    int d = (s->stepFlags & STEP_DEPENDENCY) ? 1 : 0;
    unsigned int reasons = 0;
    const char* sid = s->id().chars();
    if (s->user != nullptr && user_at_limit(s->user, d)) {
        reasons |= STEP_MAXQUEUED_USER;
        s->user->flags |= UserRec::USER_FULL;
        dprintfx(D_FULLDEBUG, 0, "Step %s not queued; user %s at max queued.\n", sid, s->user->name);
    }
    if (s->group != nullptr && s->group->isFullFor(d)) {
        reasons |= STEP_MAXQUEUED_GROUP;
        s->group->flags |= GroupRec::GROUP_FULL;
        dprintfx(D_FULLDEBUG, 0, "Step %s not queued; group %s at max queued.\n", sid, s->group->name);
    }
    if (s->uclass != nullptr && s->uclass->test_maxqueued(d) == 0) {
        reasons |= STEP_MAXQUEUED_CLASS;
        dprintfx(D_FULLDEBUG, 0, "Step %s not queued; user %s at max queued for class %s.\n", sid,
                 s->user ? s->user->name : "", s->uclass->className);
    }
    if (reasons != 0) {
        s->stepFlags |= reasons;
        if (s->uclass)
            s->uclass->addNotQueued(s);
        if (s->gclass)
            s->gclass->addNotQueued(s);
        return;
    }
    // Queued; a dependency that cannot be decided yet also counts as dependent.
    int dependent = d && !s->dependencyCanBeEvaluated();
    if (s->user) {
        s->user->steps_queued++;
        s->user->dependent_steps_queued += dependent;
    }
    if (s->group) {
        s->group->steps_queued++;
        s->group->dependent_steps_queued += dependent;
    }
    for (AuxClassRec* a : {s->uclass, s->gclass}) {
        if (a == nullptr)
            continue;
        a->incrementStepsQueued();
        if (dependent)
            a->incrementDependentStepsQueued();
    }
}

void cm::enqueue_step(cmStep* s)
{
    if (s->state() == Step::IDLE)
        enqueue_step_idle(s);
    else
        state_queues_pending();
}

void cm::enqueue_step_idle(cmStep* s)
{
    StepVars* v = s->stepVars();
    int start = v ? v->startdate : 0;
    if (start > Timer::now()) {
        s->deferralDate = start;
        dprintfx(D_FULLDEBUG, 0, "Step %s enqueued DEFERRED,start time %d\n", s->id().chars(), start);
        s->changeState(Step::DEFERRED);
        if (!deferredQueue.enqueue(s))
            KWEXCEPT("Step %s already in deferred queue.", s->id().chars());
        return;
    }
    s->deferralDate = 0;
    state_queues_pending();
}

void cm::dequeue_step(cmStep* s)
{
    // Each queue answers 0 for a step it does not hold.
    deferredQueue.dequeue(s);
    assignedQueue.dequeue(s);
    wallClockHardQueue.dequeue(s);
    wallClockSoftQueue.dequeue(s);
}

// ---------------------------------------------------------------- scheduler

void Scheduler::processNewJobs(std::vector<cmJob*>* out)
{
    static const char* const fn = "void Scheduler::processNewJobs(std::vector<cmJob*>*)";
    dprintfx(0, D_PERF_HI, "processNewJobs: Entered\n");
    cm* d = cm::thecm;
    int n = 0;
    if (d != nullptr) {
        traced_write_lock(d->newJobsLock, fn, "new_jobs_list");
        d->process_received_steps(&d->newJobs);
        n = d->newJobs.size();
        for (int i = 0; i < n; i++) {
            if (out)
                out->push_back(d->newJobs[i]);
            else
                d->newJobs[i]->rel_ref(fn);
        }
        d->newJobs.clear();
        traced_release(d->newJobsLock, fn, "new_jobs_list");
    }
    dprintfx(0, D_PERF_HI, "processNewJobs: Exiting(%d)\n", n);
}

const char* Scheduler::kindName() const
{
    switch (kind) {
    case BACKFILL: return "BACKFILL";
    case API: return "API";
    default: return "Hold_and_Defer";
    }
}

void Hard::do_dispatching()
{
    if (told)
        return;
    told = 1;
    dprintfx(D_ALWAYS | D_CATALOG, 0, 40, 7, "%1$s: The %2$s scheduler cannot dispatch in this release: no step is dispatched.\n",
             dprintf_command(), kindName());
}

void HoldandDefer::do_dispatching()
{
    if (told)
        return;
    told = 1;
    dprintfx(D_ALWAYS | D_CATALOG, 0, 40, 7, "%1$s: The %2$s scheduler cannot dispatch in this release: no step is dispatched.\n",
             dprintf_command(), kindName());
}
