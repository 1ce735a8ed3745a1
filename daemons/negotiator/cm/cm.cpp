#include "cm/cm.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <vector>

#include "model/class_rec.h"
#include "cm/cycle_pacing.h"
#include "model/group_rec.h"
#include "records/job/credential.h"
#include "preempt/job_start_preempt_collection.h"
#include "model/meta_objects.h"
#include "trans/negotiator_cmd.h"
#include "scheduler/scheduler.h"
#include "fairshare/cm_fair_share.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "model/user_rec.h"
#include "kwapi/config/config_store.h"
#include "kwapi/expr/kw_expr.h"
#include "kwapi/expr/kw_expr_context.h"
#include "trans/outbound_step_trans_action.h"
#include "records/job/node.h"
#include "records/job/task.h"
#include "records/machine/adapter_req.h"
#include "records/machine/node_machine_usage.h"
#include "foundation/objects/attributed_list.h"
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
      globalwaitpath(step_prio_compare), fastpath(step_prio_compare), idlepath(globalwaitpath), fastpathInterrupt(false), maxTopDogs(1), dispatchCycles(0), pendingSteps(0, 5),
      pendingCommands(0, 5), fastpathSteps(0, 5), fastpathCommands(0, 5), pendingStatusLock(1, 0),
      orphanpath(step_compare), maxStepsRunningPerMachine(2147483647), queuesLockSem(1, 0), machineNumberLock(1, 0),
      backfill(0), queueDirtyFlags(0), queueDirtyFlagsLock(1, 0), reconfigPending(false), reconfigLock(1, 0),
      dispatcherFlags{true, false}, scaleAcrossSyncActive(false), scaleAcrossSyncDone(false),
      previousSchedulingAidTime(0), availabilitySpaceTime(0), serverpathLock(1, 0), apiScheduler(0),
      configObject(nullptr), masterQueue(nullptr), fairShareTable(nullptr), holdpath(step_compare), minimumpath(step_compare),
      completedpath(step_compare), configLoaded(0), logOpened(0)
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
    markConfiguredMachines();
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
    reread_classes();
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
    static const char* const fn = "void cm::process_received_steps(Vector<cmJob*>*)";
    if (jobs == nullptr)
        return;
    for (int i = 0; i < jobs->size(); i++) {
        cmJob* job = (*jobs)[i];
        if (job == nullptr)
            continue;
        cmMachine* schedd = dynamic_cast<cmMachine*>(Machine::get_machine(job->scheddHost().chars()));
        cmJob* held = jobpath.find(const_cast<char*>(job->id().chars()));
        if (held != nullptr) {
            // A job held already: each step the daemon still reports is
            // reconciled with the one held; the arriving copy is dropped.
            UiLink<JobStep>* cur = nullptr;
            for (Step* r = job->getFirstJobStep(cur); r != nullptr; r = job->getNextJobStep(cur)) {
                cmStep* h = steppath.find(const_cast<char*>(r->id().chars()));
                cmStep* received = dynamic_cast<cmStep*>(r);
                if (h == nullptr || received == nullptr) {
                    if (h != nullptr)
                        h->rel_ref(fn);
                    continue;
                }
                update_step_queue(h, received);
                h->rel_ref(fn);
            }
            dprintfx(D_FULLDEBUG, 0, "Job %s already in jobpath Btree\n", job->id().chars());
            held->rel_ref(fn);
            if (schedd)
                schedd->rel_ref(fn);
            continue;
        }
        jobpath.enqueue(job, const_cast<char*>(job->id().chars()));
        std::vector<cmStep*> added;
        UiLink<JobStep>* cur = nullptr;
        for (Step* st = job->getFirstJobStep(cur); st != nullptr; st = job->getNextJobStep(cur)) {
            cmStep* step = dynamic_cast<cmStep*>(st);
            if (step == nullptr)
                continue;
            cmStep* other = steppath.find(const_cast<char*>(step->id().chars()));
            if (other != nullptr) {
                // The same step under another job: refuse the arrival, never
                // stop the negotiator.
                dprintfx(D_ALWAYS, 0, "Step %s of job %s is already held under job %s; the step is refused.\n",
                         step->id().chars(), job->id().chars(), other->job() ? other->job()->id().chars() : "");
                other->rel_ref(fn);
                send_not_run(step);
                step->changeState(Step::NOT_RUN);
                continue;
            }
            if (!setup_step(step, schedd)) {
                send_not_run(step);
                step->changeState(Step::NOT_RUN);
                continue;
            }
            steppath.enqueue(step, const_cast<char*>(step->id().chars()));
            added.push_back(step);
        }
        for (cmStep* step : added)
            if (!file_dependent(step))
                enqueue_step(step);
        check_new_steps(added);
        if (schedd)
            schedd->rel_ref(fn);
        // A job none of whose steps could be filed is retired at once.
        if (added.empty()) {
            job->retired = 1;
            jobpath.dequeue(const_cast<char*>(job->id().chars()));
        }
    }
}

namespace {

// A stanza's yes-or-no keyword: "true" or "yes" in any case, or a number
// other than 0.
int stanza_flag(ConfigStanza* st, const char* key)
{
    const char* v = st->value(key);
    if (v == nullptr || *v == '\0')
        return 0;
    if (strcasecmp(v, "true") == 0 || strcasecmp(v, "yes") == 0)
        return 1;
    return atoi(v) != 0;
}

}  // namespace

void cm::mark_fastpath_steps(cmJob* job)
{
    static const char* const fn = "void cm::mark_fastpath_steps(cmJob*)";
    // A job with a data-staging step takes no step onto the fast path.
    int staging = 0;
    UiLink<JobStep>* cur = nullptr;
    for (Step* st = job->getFirstJobStep(cur); st != nullptr; st = job->getNextJobStep(cur))
        if (cmStep* other = dynamic_cast<cmStep*>(st))
            staging |= (other->stepVarsFlags() & 0x1c00) != 0;
    cur = nullptr;
    for (Step* st = job->getFirstJobStep(cur); st != nullptr; st = job->getNextJobStep(cur)) {
        cmStep* step = dynamic_cast<cmStep*>(st);
        if (step == nullptr)
            continue;
        // A step whose class has no stanza is not fatal here: it gets no
        // fastpath mark and admission refuses it.
        ConfigStanza* c = KwConfig::get_stanza(step->className(), 2);
        if (c == nullptr) {
            dprintfx(D_ALWAYS, 0, "Step %s class not found.\n", step->id().chars());
            continue;
        }
        if (stanza_flag(c, "fastpath") && !(step->stepVarsFlags() & STEPVARS_SCALE_ACROSS) && !staging) {
            dprintfx(D_ALWAYS, 0, "Step %s belongs to fastpath class %s.\n", step->id().chars(), step->className());
            step->fastPath = 1;
            fastpathInterrupt = true;
        }
        c->rel_ref(fn);
    }
}

int cm::receive_steps(KwStream& s, Vector<cmJob*>* jobs, int code)
{
    static const char* const fn = "int cm::receive_steps(KwStream&, Vector<cmJob*>*, int)";
    s.decode();
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || e == nullptr) {
            dprintfx(D_ALWAYS, 0, "Cannot receive Job from schedd\n");
            return 0;
        }
        if (e->type() != KWT_CONTEXT || e->sub_type() != KWT_JOB) {
            if (e->type() == KWT_INTEGER) {
                e->deallocate();
                return 1;
            }
            dprintfx(D_ALWAYS, 0, "Encountered unrecognized element type attempting to receive Job from schedd\n");
            e->deallocate();
            return 0;
        }
        cmJob* job = dynamic_cast<cmJob*>(e);
        if (job == nullptr) {
            e->deallocate();
            return 0;
        }
        job->get_ref(fn);
        negotiationRequested = 1;
        Machine* m = Machine::get_machine(job->scheddHost().chars());
        if (m == nullptr) {
            dprintfx(D_ALWAYS, 0, "Job %s discarded because get_machine returned NULL for the job's schedd host, %s.\n",
                     job->id().chars(), job->scheddHost().chars());
            job->rel_ref(fn);
            return 0;
        }
        jobs->insert(job);
        dprintfx(D_FULLDEBUG, 0, "Received Job %s from schedd, step count is %d \n", job->id().chars(),
                 job->stepCount());
        traced_write_lock(jobpath.lock, fn, "jobpath");
        cmJob* held = jobpath.do_find(const_cast<char*>(job->id().chars()));
        if (held == nullptr) {
            dprintfx(D_FULLDEBUG, 0, "Job %s is to be put in jobpath Btree\n", job->id().chars());
            job->jobFlags &= ~cmJob::DUPLICATE;
            if (scheduler != nullptr && scheduler->kind == Scheduler::BACKFILL)
                mark_fastpath_steps(job);
        } else {
            if (code != CMD_RecurringJobArrived) {
                dprintfx(D_FULLDEBUG, 0, "Job %s already in jobpath Btree\n", job->id().chars());
                job->jobFlags |= cmJob::DUPLICATE;
            }
            held->rel_ref(fn);
        }
        traced_release(jobpath.lock, fn, "jobpath");
        m->rel_ref(fn);
    }
}

cmMachine* cm::scheddMachine(cmStep* s)
{
    Job* j = s->job();
    if (j == nullptr)
        return nullptr;
    return dynamic_cast<cmMachine*>(Machine::get_machine(j->scheddHost().chars()));
}

void cm::send_not_run(cmStep* s)
{
    static const char* const fn = "void cm::send_not_run(cmStep*)";
    cmMachine* m = scheddMachine(s);
    if (m == nullptr)
        return;
    m->enqueueToSchedd(new JobNotRunCommand(s));
    dprintfx(D_ALWAYS, 0, "Sent JobNotRunCommand to schedd on %s for step %s that cannot be scheduled.\n",
             m->name.chars(), s->id().chars());
    m->rel_ref(fn);
}

namespace {

// The stanza priority of a name of the kind (9 user, 5 group, 2 class),
// the "default" stanza's when it has none of its own.
int stanza_priority(const char* name, int kind)
{
    ConfigStanza* st = KwConfig::get_stanza(name ? name : "default", kind);
    if (st == nullptr)
        return 0;
    int p = st->priority();
    st->rel_ref("stanza_priority");
    return p;
}

// Copies the user, group and class priorities of the configuration into
// the step; done once, when the step is set up.
void build_step_context(cmStep* s)
{
    Job* j = s->job();
    const char* user = (j && j->credential()) ? j->credential()->uname.chars() : nullptr;
    StepVars* v = s->stepVars();
    s->userSysprio = stanza_priority(user, 9);
    s->groupSysprio = stanza_priority(v && !v->group.empty() ? v->group.chars() : nullptr, 5);
    s->classSysprio = stanza_priority(s->className(), 2);
}

// SYSPRIO of a step. Its inputs are written into a context of their own,
// which the evaluation consults before the step, so the step itself is
// not written while others read it. A step whose priority the
// administrator fixed keeps its q_sysprio and nothing is evaluated. An
// expression that cannot be evaluated gives 0 and a log line.
int step_sysprio(cmStep* s)
{
    if (s->stepFlags & Step::SYSPRIO_FIXED)
        return s->q_sysprio;
    std::string text = ConfigStore::instance().get_string("SYSPRIO");
    if (text.empty())
        text = "0";
    ExprError err = {0, 0, nullptr};
    EXPR* e = scan_expr_text("SYSPRIO", text.c_str(), &err);
    if (e == nullptr) {
        dprintfx(D_ALWAYS, 0, "Cannot evaluate \"SYSPRIO\" for step %s\n", s->id().chars());
        return 0;
    }
    // The shares: 0 unless fair share is on with a machine time per share;
    // the used shares are the fair-share table's (none are kept yet).
    int shares = FairShare::isOn && (cmFairShare::cpu_per_share > 0.0 || cmFairShare::cnode_seconds_per_share > 0.0);
    int groupTotalShares = shares && s->group ? s->group->fair_shares : 0;
    int userTotalShares = shares && s->user ? s->user->fair_shares : 0;
    if (shares) {
        Job* j = s->job();
        StepVars* v = s->stepVars();
        dprintfx(D_FULLDEBUG, D_FAIRSHARE_HI,
                 "FAIRSHARE: %s: Step %s: USER_%s: total_shares = %d, used_shares = %d, used_qx_shares = %d; GROUP_%s: "
                 "total_shares = %d, used_shares = %d, used_qx_shares = %d\n",
                 "void cmStep::get_fair_share_values()", s->id().chars(),
                 (j && j->credential()) ? j->credential()->uname.chars() : "", userTotalShares, 0, 0,
                 v ? v->group.chars() : "", groupTotalShares, 0, 0);
    }
    Context local;
    struct { const char* name; int value; } values[] = {
        {"GroupQueuedJobs", s->group ? s->group->steps_queued : 0},
        {"GroupRunningJobs", s->group ? s->group->steps_running : 0},
        {"GroupTotalJobs", s->group ? s->group->total_steps : 0},
        {"GroupTotalShares", groupTotalShares},
        {"GroupUsedShares", 0},
        {"GroupUsedQxShares", 0},
        {"UserQueuedJobs", s->user ? s->user->steps_queued : 0},
        {"UserRunningJobs", s->user ? s->user->steps_running : 0},
        {"UserTotalJobs", s->user ? s->user->total_steps : 0},
        {"UserTotalShares", userTotalShares},
        {"UserUsedShares", 0},
        {"UserUsedQxShares", 0},
        {"JobIsHexaspanOne", s->mode == Step::HEXASPAN ? 1 : 0},
        {"QDate", s->queueDate - (cm::thecm ? cm::thecm->startTimeSec : 0)},
        {"UserHoldTime", s->userHoldTime},
        // Names the step record itself answers.
        {"UserPrio", s->prio},
        {"UserSysprio", s->userSysprio},
        {"GroupSysprio", s->groupSysprio},
        {"ClassSysprio", s->classSysprio},
    };
    for (auto& v : values)
        local.addAttribute(v.name, Element::allocate_int(v.value));
    int r = 0;
    if (evaluate_int(e, &r, &local, s, nullptr) < 0) {
        dprintfx(D_ALWAYS, 0, "Cannot evaluate \"SYSPRIO\" for step %s\n", s->id().chars());
        free_expr(e);
        return 0;
    }
    free_expr(e);
    if (FairShare::isOn)
        dprintfx(D_FULLDEBUG, D_FAIRSHARE_HI, "FAIRSHARE: SYSPRIO for step %s is %d \n", s->id().chars(), r);
    else
        dprintfx(D_FULLDEBUG, 0, "SYSPRIO for step %s is %d \n", s->id().chars(), r);
    return r;
}

long long clamp_end(long long start, long long a, long long b)
{
    long long v = start + a + b;
    return v > 2147483647LL ? 2147483647LL : v;
}

// A wall-clock limit of the step variables as 32 bits: -1 (or any negative
// value) is no limit; a larger one than 32 bits hold is capped.
int wall_clock_limit32(long long v)
{
    if (v < 0)
        return -1;
    return v > 2147483647LL ? 2147483647 : static_cast<int>(v);
}

}  // namespace

int cm::setup_step(cmStep* s, cmMachine* schedd)
{
    static const char* const fn = "int cm::setup_step(cmStep*, cmMachine*)";
    int st = s->state();
    if (st < 0 || st > Step::RESUME_PENDING || st == Step::REJECTED || st == Step::VACATED ||
        st == Step::SUBMISSION_ERR) {
        dprintfx(D_ALWAYS, 0, "Step %s arrived in state %d, which cannot be filed; the step is refused.\n",
                 s->id().chars(), st);
        return 0;
    }
    if (s->queueDate == 0 && s->job() != nullptr)
        s->queueDate = s->job()->queueTime;
    attach_records(s);
    build_step_context(s);
    s->sysprio = step_sysprio(s);
    // A new priority keeps the one it replaces as the previous one.
    if (!(s->stepFlags & Step::SYSPRIO_FIXED) && s->q_sysprio != s->sysprio) {
        s->prev_q_sysprio = s->q_sysprio;
        s->q_sysprio = s->sysprio;
    }
    // The backfill scheduler prepares each newly arrived step once.
    if (scheduler != nullptr && scheduler->kind == Scheduler::BACKFILL)
        s->queue_flags |= cmStep::JUST_ARRIVED;
    // The priority date starts at the job's queued time; the arrival
    // sequence is the last key of the priority order.
    if (s->queueDate == 0 && s->job() != nullptr)
        s->queueDate = s->job()->queueTime;
    // The latest dispatch time the daemon reported, when it reported one.
    if (s->dispatchTime != 0)
        s->lastDispatchTime = s->dispatchTime;
    s->sizeMachineArray();
    // The step counts as live and active in its job until it completes
    // and terminates.
    if (cmJob* job = dynamic_cast<cmJob*>(s->job())) {
        s->cmFlags |= cmStep::COUNTED_IN_JOB;
        job->job_new();
    }
    s->stepCnt = ++cmStep::GlobalStepCnt;
    // The transitional states a daemon may report settle here.
    switch (st) {
    case Step::UNEXPANDED: s->changeState(Step::IDLE); break;
    case Step::PENDING: s->changeState(Step::STARTING); break;
    case Step::REMOVE_PENDING: s->changeState(Step::REMOVED); break;
    case Step::COMPLETE_PENDING:
    case Step::REJECT_PENDING: s->changeState(Step::RUNNING); break;
    default: break;
    }
    st = s->state();
    if (!s->taskGeometry.empty()) {
        dprintfx(D_NEGOTIATE, 0, "Step %s has task geometry %s\n", s->id().chars(), s->taskGeometry.chars());
        s->order_task_geometry_nodes();
    }
    if (s->jobKey != -1)
        s->recordJobKey();
    if (s->isRunningLike()) {
        // Recount: the machines of the step's nodes carry its tasks again,
        // and a running step counts as running for its user, group and
        // class, as the daemon's JobStarted would have made it.
        s->increment_count();
        if (st == Step::RUNNING || st == Step::VACATE_PENDING)
            count_running(s, 1);
        long long hard = s->hardWallClockLimit();
        if (hard >= 0 && s->dispatchTime > 0)
            s->hardEndTime = static_cast<int>(clamp_end(s->dispatchTime, s->endExtension, hard));
        // The soft limit likewise; one already past is reached.
        StepVars* v = s->stepVars();
        long long soft = v != nullptr ? wall_clock_limit32(v->wallClockLimit.soft) : -1;
        if (soft >= 0 && s->dispatchTime > 0) {
            s->softEndTime = static_cast<int>(clamp_end(s->dispatchTime, s->endExtension, soft));
            dprintfx(D_NEGOTIATE, 0, "step %s reconstructed soft limit is %d\n", s->id().chars(), s->softEndTime);
            if (s->softEndTime <= Timer::now())
                s->softLimitExpired = 1;
        }
        dprintfx(D_FULLDEBUG, 0, "%s: running step %s recounted, hard limit end %d.\n", fn, s->id().chars(),
                 s->hardEndTime);
    }
    (void)schedd;
    return 1;
}

void cm::check_new_steps(std::vector<cmStep*>& steps)
{
    if (scheduler == nullptr || scheduler->kind == Scheduler::API)
        return;
    for (cmStep* s : steps) {
        if (s->state() != Step::IDLE && s->state() != Step::HOLD)
            continue;
        dprintfx(D_FULLDEBUG, 0, "Checking Step %s for scheduler-specific limitations in cm::check_new_steps\n",
                 s->id().chars());
        string reasons, one, catalogued;
        s->clearMessages();
        int errors = 0;
        auto reason = [&](int number, const char* plain, const char* text) {
            reasons += plain;
            one = "";
            dprintfToBuf(one, 0x82, 30, number, text, dprintf_command());
            catalogued += one;
            errors++;
        };
        if (s->machineArrayMissing)
            reason(1, "Cannot allocate storage for array of machines.\n",
                   "%s: 2544-850 Cannot allocate storage for array of machines.\n");
        if (scheduler->kind == Scheduler::BACKFILL) {
            if (s->hardWallClockLimit() < 0)
                reason(2, "Wall_clock_limit not specified, but is required when using Backfill scheduler.\n",
                       "%s: 2544-851 Wall_clock_limit not specified, but is required when using this scheduler.\n");
        } else {
            if (s->nodeCount() > 1)
                reason(3, "The default scheduler does not support multiple tasks per node.\n",
                       "%s: 2544-852 The default scheduler does not support multiple tasks per node.\n");
            if (Node* n = s->firstNode()) {
                UiList<Task>::cursor_t tc = nullptr;
                while (Task* t = n->tasks.next(tc))
                    if (!t->isMaster() && t->numTasks > 1) {
                        reason(3, "The default scheduler does not support multiple tasks per node.\n",
                               "%s: 2544-852 The default scheduler does not support multiple tasks per node.\n");
                        break;
                    }
            }
            if (s->adapterReqs.count > 1)
                reason(4, "The default scheduler does not support multiple adapter requirements.\n",
                       "%s: 2544-853 The default scheduler does not support multiple adapter requirements.\n");
            if (s->taskGeometryCount > 0)
                reason(21, "The default scheduler does not support task geometry function.\n",
                       "%s: 2544-871 The default scheduler does not support task geometry function.\n");
            if (s->job() && s->job()->isInteractive())
                reason(5, "The default scheduler does not support interactive jobsteps.\n",
                       "%s: 2544-854 The default scheduler does not support interactive jobsteps.\n");
            if (s->stepVars() && s->stepVars()->blocking != 0)
                reason(22, "The default scheduler does not support the blocking function.\n",
                       "%s: 2544-872 The default scheduler does not support the blocking function.\n");
            if (s->adapterReqs.count == 1) {
                UiList<AdapterReq>::cursor_t ac = nullptr;
                AdapterReq* a = s->adapterReqs.next(ac);
                if (a && a->subsystem == 1 && a->instances > 1)
                    reason(28, "The default scheduler does not support adapter requests for more than one instance.\n",
                           "%s: 2544-878 The default scheduler does not support adapter requests for more than one instance.\n");
            }
            if (s->stepVars() && (s->stepVars()->flags & 0x4))
                reason(26, "The default scheduler does not support the restart on same node option.\n",
                       "%s: 2544-876 The default scheduler does not support the restart on same node option.\n");
        }
        if (errors > 0) {
            dprintfx(D_ALWAYS, 0, "Step %s cannot be scheduled because of the following reasons: %s\n",
                     s->id().chars(), reasons.chars());
            s->messages(catalogued);
            send_not_run(s);
            dequeue_step(s);
            s->writeLock("void cm::check_new_steps(std::vector<cmStep*>&)");
            if (s->state() != Step::NOT_RUN)
                s->changeState(Step::NOT_RUN);
            s->unlock("void cm::check_new_steps(std::vector<cmStep*>&)");
            enqueue_step(s);
            continue;
        }
        if (s->stepFlags & Step::IMMEDIATE) {
            int found = 0;
            for (int i = 0; i < immediateSteps.size(); i++)
                if (immediateSteps[i] == s)
                    found = 1;
            if (!found) {
                immediateSteps.insert(s);
                dprintfx(D_FULLDEBUG, 0, "Added Step %s to immediate_steps_list\n", s->id().chars());
            }
        }
    }
}

void cm::verify_steps(cmMachine* m)
{
    static const char* const fn = "void cm::verify_steps(cmMachine*)";
    std::vector<cmStep*> steps = steps_of_schedd(m->name.chars());
    for (cmStep* s : steps) {
        if (s->cmFlags & cmStep::VERIFY_STEP) {
            s->cmFlags &= ~cmStep::VERIFY_STEP;
            if (!s->isTerminal()) {
                dprintfx(D_ALWAYS, 0, "Step %s is no longer reported by the schedd on %s; it is removed.\n",
                         s->id().chars(), m->name.chars());
                dequeue_step(s);
                s->writeLock(fn);
                s->decrement_count();
                s->removeMachines();
                s->changeState(Step::REMOVED);
                s->unlock(fn);
                enqueue_step(s);
            }
        }
        s->rel_ref(fn);
    }
}

void cm::start_step(cmStep* s)
{
    static const char* const fn = "void cm::start_step(cmStep*)";
    cmMachine* m = scheddMachine(s);
    if (m == nullptr) {
        dprintfx(D_ALWAYS, 0, "%s: no schedd machine for step %s.\n", fn, s->id().chars());
        return;
    }
    dequeue_step(s);
    s->writeLock(fn);
    s->changeState(Step::PENDING);
    long now = Timer::now();
    s->dispatched(now);
    dprintfx(D_NEGOTIATE, 0, "step %s dispatch time is %d\n", s->id().chars(), static_cast<int>(now));
    s->softLimitExpired = 0;
    // The limits narrowed to 32 bits; -1 (no limit) leaves the end time as
    // it was. The sums are taken in 64 bits and capped.
    int hard = wall_clock_limit32(s->hardWallClockLimit());
    dprintfx(D_NEGOTIATE, 0, "Step %s hard limit is %d\n", s->id().chars(), hard);
    if (hard != -1) {
        // The expected end time: the moment the hard limit runs out.
        s->hardEndTime = static_cast<int>(clamp_end(now, 0, hard));
        dprintfx(D_NEGOTIATE, 0, "step %s end time is %d\n", s->id().chars(), s->hardEndTime);
    }
    long now2 = Timer::now();
    StepVars* vars = s->stepVars();
    int soft = wall_clock_limit32(vars != nullptr ? vars->wallClockLimit.soft : -1);
    dprintfx(D_NEGOTIATE, 0, "Step %s soft limit is %d\n", s->id().chars(), soft);
    if (soft != -1) {
        s->softEndTime = static_cast<int>(clamp_end(now2, 0, soft));
        dprintfx(D_NEGOTIATE, 0, "step %s soft limit end time is %d\n", s->id().chars(), s->softEndTime);
    }
    s->dispatchCount++;
    s->unlock(fn);
    if (scheduler != nullptr)
        scheduler->manage_wallclockqueue(s);
    enqueue_step(s);
    s->refreshMachineList();
    JobStartCommand* t = new JobStartCommand(CMD_JobStart, s);
    m->enqueueToSchedd(t);
    m->rel_ref(fn);
}

void cm::count_completed_in_job(cmStep* s)
{
    if (!(s->cmFlags & cmStep::COUNTED_IN_JOB))
        return;
    s->cmFlags &= ~cmStep::COUNTED_IN_JOB;
    if (cmJob* job = dynamic_cast<cmJob*>(s->job()))
        job->job_completed();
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

UserRec* cm::do_get_user(const char* name)
{
    auto it = users.find(name);
    if (it != users.end())
        return it->second;
    int mq = -1, mi = -1, mr = -1, fs = 0;
    if (ConfigStanza* st = KwConfig::get_stanza(name, 9)) {
        mq = st->int_value("max_steps_queued", -1);
        mi = st->int_value("max_steps_idle", -1);
        mr = st->int_value("max_steps_running", -1);
        fs = st->int_value("fair_shares", 0);
        st->rel_ref("cm::do_get_user");
    }
    UserRec* u = new UserRec(name, mq, mi);
    u->max_steps_running = mr;
    u->fair_shares = fs;
    users[name] = u;
    return u;
}

namespace {

void read_class_stanza(ClassRec* c)
{
    if (ConfigStanza* st = KwConfig::get_stanza(c->name, 2)) {
        c->maxJobs = st->int_value("max_steps_running", -1);
        st->rel_ref("cm::do_get_class");
    }
}

ClassRec* class_lookup(const char* name, int create)
{
    cm* d = cm::thecm;
    if (d == nullptr)
        return nullptr;
    if (create)
        return d->do_get_class(name);
    auto it = d->classes.find(name);
    return it == d->classes.end() ? nullptr : it->second;
}

}  // namespace

ClassRec* cm::do_get_class(const char* name)
{
    auto it = classes.find(name);
    if (it != classes.end())
        return it->second;
    ClassRec* c = new (std::nothrow) ClassRec(name);
    if (c == nullptr)
        KWEXCEPT("No storage for creation of ClassRec %s", name);
    read_class_stanza(c);
    // In the records before its rules are read: a rule naming this class,
    // directly or through other classes' rules, finds it.
    classes[name] = c;
    c->readPreemptClass(&class_lookup);
    c->readStartClass(&class_lookup);
    return c;
}

void cm::reread_classes()
{
    // The classes known when the reading starts; those their rules make
    // now are read as they are made.
    std::vector<ClassRec*> known;
    for (auto& e : classes)
        known.push_back(e.second);
    for (ClassRec* c : known) {
        read_class_stanza(c);
        c->readPreemptClass(&class_lookup);
        c->readStartClass(&class_lookup);
    }
}

AuxClassRec* cm::do_get_uclass(UserRec* u, ClassRec* c)
{
    std::string key = std::string(u->name) + '\x01' + c->name;
    auto it = userClasses.find(key);
    if (it != userClasses.end())
        return it->second;
    AuxClassRec* a = new AuxClassRec(c, step_uprio_compare);
    a->ownerName = u->name;
    userClasses[key] = a;
    return a;
}

void cm::attach_records(cmStep* s)
{
    if (s->user != nullptr)
        return;
    // Without a configuration read there are no stanzas to take limits
    // from; the step then counts in no record.
    ConfigStanza* probe = KwConfig::get_stanza("default", 5);
    if (probe == nullptr)
        return;
    probe->rel_ref("cm::attach_records");
    Job* j = s->job();
    const char* uname = (j && j->credential() && !j->credential()->uname.empty()) ? j->credential()->uname.chars()
                                                                                 : "unknown";
    StepVars* v = s->stepVars();
    const char* gname = (v && !v->group.empty()) ? v->group.chars() : "No_Group";
    s->user = do_get_user(uname);
    s->group = do_get_group(gname);
    s->stepClass = do_get_class(s->className());
    s->uclass = do_get_uclass(s->user, s->stepClass);
    s->gclass = s->group->get_gclass(s->stepClass);
    s->user->total_steps++;
    s->group->total_steps++;
}

void cm::release_queued(cmStep* s)
{
    // A step still held back leaves the not-queued lists.
    if (s->uclass)
        s->uclass->removeNotQueued(s);
    if (s->gclass)
        s->gclass->removeNotQueued(s);
    s->stepFlags &= ~STEP_NOT_QUEUED_REASONS;
    if (s->uclass)
        s->uclass->removeQueued(s);
    if (!(s->cmFlags & cmStep::QUEUED_STEP))
        return;
    s->cmFlags &= ~cmStep::QUEUED_STEP;
    for (int* c : {s->user ? &s->user->steps_queued : nullptr, s->group ? &s->group->steps_queued : nullptr,
                   s->uclass ? &s->uclass->steps_queued : nullptr, s->gclass ? &s->gclass->steps_queued : nullptr})
        if (c != nullptr && *c > 0)
            (*c)--;
    // The records at their limit admit the steps they held back, as far
    // as their room goes again.
    if (s->user && (s->user->flags & UserRec::USER_FULL))
        check_maxqueued_user(s->user);
    if (s->group && (s->group->flags & GroupRec::GROUP_FULL))
        s->group->check_maxqueued_group();
    if (s->uclass && (s->uclass->flags & 0x1))
        s->uclass->check_maxqueued();
}

void cm::check_maxqueued_user(UserRec* u)
{
    if (u->isFullFor(0)) {
        u->flags |= UserRec::USER_FULL;
        return;
    }
    dprintfx(D_FULLDEBUG, 0, "User %s queued %d & running %d steps, maximum %d queued & %d idle.\n", u->name,
             u->steps_queued, u->steps_running, u->maxqueued, u->maxidle);
    dprintfx(D_FULLDEBUG, 0, "%d sys_preempted_steps_queued, %d user_preempted_steps_queued \n",
             u->sys_preempted_steps_queued, u->user_preempted_steps_queued);
    // The user's class records, in class-name order.
    std::vector<AuxClassRec*> records;
    std::string prefix = std::string(u->name) + '\x01';
    for (auto it = userClasses.lower_bound(prefix); it != userClasses.end() && it->first.compare(0, prefix.size(), prefix) == 0;
         ++it)
        records.push_back(it->second);
    for (;;) {
        if (u->isFullFor(0)) {
            u->flags |= UserRec::USER_FULL;
            return;
        }
        cmStep* best = nullptr;
        for (AuxClassRec* a : records) {
            for (cmStep* h : std::vector<cmStep*>(a->notQueued())) {
                if ((h->stepFlags & STEP_NOT_QUEUED_REASONS) == 0)
                    continue;
                int f = (h->stepFlags & STEP_DEPENDENCY) ? 1 : 0;
                if (u->isFullFor(f)) {
                    u->flags |= UserRec::USER_FULL;
                    continue;
                }
                if (h->group && h->group->isFullFor(f)) {
                    h->group->flags |= GroupRec::GROUP_FULL;
                    continue;
                }
                if (h->uclass && h->uclass->test_maxqueued(f) == 0)
                    continue;
                dprintfx(D_FULLDEBUG, 0, "\tFound max queued step %s\n", h->id().chars());
                if (best == nullptr || step_prio_compare(best, h) > 0)
                    best = h;
                break;
            }
        }
        if (best == nullptr) {
            if (u->isFullFor(1))
                u->flags |= UserRec::USER_FULL;
            else
                u->flags &= ~UserRec::USER_FULL;
            return;
        }
        if (!admit_held(best))
            return;
    }
}

void cm::addmax_step(cmStep* s)
{
    static const char* const fn = "virtual void cm::addmax_step(cmStep*)";
    const char* id = s->id().chars();
    dprintfx(D_QUEUE, 0, "Adding maxqueued step %s to system queues\n", id);
    s->get_ref(fn);
    dequeue_step(s);
    s->writeLock(fn);
    if (s->state() != Step::IDLE)
        KWEXCEPT("Step %s at max queued and not idle.", id);
    if (s->uclass == nullptr || !s->uclass->removeNotQueued(s))
        KWEXCEPT("Step %s not in user class not queued queue.", id);
    if (s->gclass == nullptr || !s->gclass->removeNotQueued(s))
        KWEXCEPT("Step %s not in group class not queued queue.", id);
    s->stepFlags &= ~STEP_NOT_QUEUED_REASONS;
    // Treated as queued at its admission.
    s->queueDate = static_cast<int>(Timer::now());
    s->sysprio = step_sysprio(s);
    if (s->sysprio != s->q_sysprio && !(s->stepFlags & Step::SYSPRIO_FIXED)) {
        s->prev_q_sysprio = s->q_sysprio;
        s->q_sysprio = s->sysprio;
    }
    s->unlock(fn);
    enqueue_step(s);
    s->rel_ref(fn);
}

// ---------------------------------------------------------------- filing

void cm::add_to_user(cmStep* s)
{
    int d = (s->stepFlags & STEP_DEPENDENCY) ? 1 : 0;
    unsigned int reasons = 0;
    const char* sid = s->id().chars();
    if (s->user != nullptr && s->user->total_steps == 0)
        KWEXCEPT("User %s step count zero and step %s is queued.", s->user->name, sid);
    if (s->group != nullptr && s->group->total_steps == 0)
        KWEXCEPT("Group %s step count zero and step %s is queued.", s->group->name, sid);
    if (s->user != nullptr && s->user->isFullFor(d)) {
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
    s->cmFlags |= cmStep::QUEUED_STEP;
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
    if (s->uclass != nullptr && !dependent) {
        s->uclass->addQueued(s);
        reposition(s);
    }
}

void cm::swap_key(cmStep* a, cmStep* b)
{
    if ((a->stepFlags | b->stepFlags) & Step::SYSPRIO_FIXED)
        return;
    if (a->q_sysprio != b->q_sysprio) {
        a->prev_q_sysprio = a->q_sysprio;
        b->prev_q_sysprio = b->q_sysprio;
        std::swap(a->q_sysprio, b->q_sysprio);
    }
    std::swap(a->queueDate, b->queueDate);
    std::swap(a->stepCnt, b->stepCnt);
}

namespace {

int idle_like(cmStep* s)
{
    return s->state() == Step::IDLE || s->state() == Step::PREEMPTED || s->state() == Step::PREEMPT_PENDING;
}

}  // namespace

void cm::reposition(cmStep* s)
{
    static const char* const fn = "void cm::reposition(cmStep*)";
    AuxClassRec* a = s->uclass;
    dprintfx(D_FULLDEBUG, 0, "New step id - %s, New StepCnt %d\n", s->id().chars(), s->stepCnt);
    // Puts a step whose keys were exchanged back on the queues of its state.
    auto put_back = [&](cmStep* k) {
        if (k == s)
            return;
        k->unlock(fn);
        if (idle_like(k))
            enqueue_step(k);
    };
    // Backward: a step the user ranks before s but the priority order puts
    // after it takes s's keys, in any state.
    cmStep* p = a->queuedBefore(s);
    if (p != nullptr) {
        dprintfx(D_FULLDEBUG, 0, "Previous step id - %s, Previous StepCnt %d\n", p->id().chars(), p->stepCnt);
        if (step_prio_compare(p, s) > 0) {
            dprintfx(D_FULLDEBUG, 0, "Reposition previous steps on system queues\n");
            cmStep* k = s;
            while (p != nullptr && step_prio_compare(p, k) > 0) {
                if (idle_like(p))
                    dequeue_step(p);
                p->writeLock(fn);
                swap_key(k, p);
                put_back(k);
                k = p;
                p = a->queuedBefore(k);
            }
            put_back(k);
        }
    }
    // Forward: an Idle step the user ranks after s but the priority order
    // puts before it gives s its keys.
    cmStep* n = a->queuedAfter(s);
    if (n != nullptr) {
        dprintfx(D_FULLDEBUG, 0, "Next step id - %s, Next StepCnt %d\n", n->id().chars(), n->stepCnt);
        if (step_prio_compare(n, s) < 0) {
            dprintfx(D_FULLDEBUG, 0, "Reposition following steps on system queues\n");
            cmStep* k = s;
            while (n != nullptr && step_prio_compare(n, k) < 0) {
                if (n->state() != Step::IDLE) {
                    n = a->queuedAfter(n);
                    continue;
                }
                dequeue_step(n);
                n->writeLock(fn);
                swap_key(k, n);
                put_back(k);
                k = n;
                n = a->queuedAfter(k);
            }
            put_back(k);
        }
    }
}

namespace {

// The filings in which a step holds machines and counts as scheduled.
int running_filing(int st)
{
    return st == Step::PENDING || st == Step::STARTING || st == Step::RUNNING || st == Step::VACATE_PENDING;
}

}  // namespace

namespace {

// A step left a waiting queue: its position there is gone.
void clear_queue_info(cmStep* s)
{
    static const char* const fn = "void cm::clear_queue_info(cmStep*)";
    traced_write_lock(s->waitingQueueLock, fn, "waitingqueue");
    s->queueNumber = 0;
    s->queuePosition = 0;
    traced_release(s->waitingQueueLock, fn, "waitingqueue");
}

}  // namespace

void cm::enqueue_step_reservation(cmStep* s)
{
    if (s->bindingMethod == 8 || (s->requestedReservationId.empty() && s->reservationId.empty()) ||
        s->state() == Step::TERMINATED)
        return;
    const char* id = s->id().chars();
    int kind = scheduler != nullptr ? scheduler->kind : Scheduler::HOLD_AND_DEFER;
    if (kind != Scheduler::BACKFILL) {
        s->requestedReservationId = "";
        dprintfx(0, D_RESERVATION_HI,
                 "RES: enqueue_step_reservation: step %s: Advance Reservation does not support the %s scheduler.\n", id,
                 kind == Scheduler::API ? "API" : "KW_DEFAULT");
        return;
    }
    // No reservation is kept by this negotiator: none can be bound.
    dprintfx(0, D_RESERVATION_HI, "RES: enqueue_step_reservation: step %s: reservation %s cannot be found.\n", id,
             s->requestedReservationId.empty() ? s->reservationId.chars() : s->requestedReservationId.chars());
    orphanpath.enqueue(s, s);
    if (s->state() == Step::IDLE && (s->cmFlags & cmStep::QUEUED_STEP))
        s->changeState(Step::NOT_QUEUED);
}

void cm::dequeue_step_reservation(cmStep* s)
{
    if (!s->requestedReservationId.empty() || s->reservationId.empty())
        return;
    const char* id = s->id().chars();
    dprintfx(0, D_RESERVATION_HI, "RES: dequeue_step_reservation: step %s: reservation_id = %s\n", id,
             s->reservationId.chars());
    if (orphanpath.dequeue(s))
        dprintfx(0, D_RESERVATION_HI, "RES: dequeue_step_reservation: step %s removed from the orphanpath.\n", id);
    s->clearMessages();
}

void cm::enqueue_step(cmStep* s)
{
    int before = s->enqueuedState;
    dprintfx(D_FULLDEBUG, 0, "enqueue_step %s.\n", s->id().chars());
    enqueue_step_reservation(s);
    switch (s->state()) {
    case Step::IDLE:
        // A step newly Idle gets a fresh step stamp when it is admitted.
        if (before != Step::IDLE)
            s->cmFlags |= cmStep::RESTAMP_STEP;
        enqueue_step_idle(s);
        if (running_filing(before))
            check_maxrunning(s);
        break;
    case Step::TERMINATED:
        enqueue_step_terminated(s);
        return;
    case Step::PENDING:
    case Step::STARTING:
        if (s->uclass)
            s->uclass->incrementStepsIdle();
        if (enqueue_step_running(s))
            return;
        break;
    case Step::RUNNING:
    case Step::VACATE_PENDING:
    case Step::RESUME_PENDING:
        if (enqueue_step_running(s))
            return;
        if (s->state() == Step::RUNNING && scheduler)
            scheduler->manage_wallclockqueue(s);
        break;
    case Step::HOLD:
        KWEXCEPT("Step %s cannot be enqueued hold.", s->id().chars());
    case Step::DEFERRED:
        KWEXCEPT("Step %s cannot be enqueued deferred.", s->id().chars());
    case Step::NOT_QUEUED:
        dprintfx(D_FULLDEBUG, 0, "Step %s enqueued NOTQUEUED\n", s->id().chars());
        break;
    case Step::PREEMPTED:
    case Step::PREEMPT_PENDING:
        enqueue_step_preempted(s);
        break;
    case Step::REMOVE_PENDING:
    case Step::COMPLETED:
    case Step::REMOVED:
    case Step::CANCELED:
    case Step::NOT_RUN:
        enqueue_step_completed(s, 0);
        if (s->isTerminal())
            count_completed_in_job(s);
        break;
    default:
        KWEXCEPT("Step %s has been enqueued in unrecognizable state %d.", s->id().chars(), s->state());
    }
    s->enqueuedState = s->state();
}

namespace {

// The step's first assigned machine: the first machine of the first of
// its nodes that has one.
cmMachine* first_assigned_machine(cmStep* s)
{
    UiList<Node>::cursor_t nc = nullptr;
    while (Node* n = s->nodes.next(nc)) {
        AttributedList<KwMachine, NodeMachineUsage>::cursor_t mc = nullptr;
        while (auto* a = n->machineList().associations.next(mc))
            if (cmMachine* m = dynamic_cast<cmMachine*>(a->object))
                return m;
    }
    return nullptr;
}

// A step that should hold machines but has none leaves the negotiator.
void discard_machineless(cm& d, cmStep* s)
{
    const char* id = s->id().chars();
    dprintfx(D_ALWAYS, 0, ">>>>\n");
    dprintfx(D_ALWAYS, 0, ">>>>\n");
    dprintfx(D_ALWAYS, 0, ">>>> No machines assigned to pending or running step %s; step discarded\n", id);
    dprintfx(D_ALWAYS, 0, ">>>>\n");
    dprintfx(D_ALWAYS, 0, ">>>>\n");
    s->changeState(Step::TERMINATED);
    d.enqueue_step_terminated(s);
}

}  // namespace

int cm::enqueue_step_running(cmStep* s)
{
    const char* id = s->id().chars();
    int running = s->state() == Step::RUNNING || s->state() == Step::VACATE_PENDING;
    dprintfx(D_FULLDEBUG, 0, running ? "Step %s enqueued RUNNING\n" : "Step %s enqueued PENDING\n", id);
    cmMachine* m = first_assigned_machine(s);
    if (m == nullptr) {
        if (s->uclass && (s->state() == Step::PENDING || s->state() == Step::STARTING))
            s->uclass->decrementStepsIdle();
        discard_machineless(*this, s);
        return 1;
    }
    if (running) {
        if (!m->enqueue_running(s))
            KWEXCEPT("Step %s already in running queue.", id);
        count_running(s, 1);
        if (cmJob* job = dynamic_cast<cmJob*>(s->job())) {
            string attr;
            attr.sprintf("machine.%s", s->name.chars());
            dprintfx(D_FULLDEBUG, 0, "Adding to job attributes %s and %s\n", attr.chars(), m->name.chars());
            job->addAttribute(attr.chars(), Element::allocate_string(m->name));
        }
    } else if (!m->enqueue_pending(s)) {
        KWEXCEPT("Step %s already in pending queue.", id);
    }
    s->filedMachine = m;
    return 0;
}

void cm::enqueue_step_preempted(cmStep* s)
{
    static const char* const fn = "void cm::enqueue_step_preempted(cmStep*)";
    const char* id = s->id().chars();
    if (first_assigned_machine(s) == nullptr) {
        discard_machineless(*this, s);
        return;
    }
    int dstg = (s->stepVarsFlags() & 0x1800) != 0;
    Vector<cmMachine*> machines;
    Vector<int> tasks;
    s->machineTasks(machines, tasks);
    for (int i = 0; i < machines.size(); i++) {
        cmMachine* m = machines[i];
        m->lockMachine(fn);
        if (dstg) {
            m->dstg_preempt_count += tasks[i];
            dprintfx(D_FULLDEBUG, 0, "enqueue_step_preempted: dstg_preempted_initiators incremented to %d on machine %s\n",
                     m->dstg_preempt_count, m->name.chars());
        } else {
            m->preempt_count += tasks[i];
            dprintfx(D_FULLDEBUG, 0, "enqueue_step_preempted: preempted_initiators incremented to %d on machine %s\n",
                     m->preempt_count, m->name.chars());
        }
        m->unlockMachine(fn);
    }
    if (s->preemptingStepId.empty()) {
        dprintfx(D_FULLDEBUG, 0, "Step %s enqueued user preempted\n", id);
        dprintfx(D_FULLDEBUG, 0, "enqueue_userpreempted:  userpreemptedpath count is %d.\n", userpreemptedpath.count());
        if (!userpreemptedpath.enqueue(s, const_cast<char*>(id)))
            KWEXCEPT("Step %s already in user preempted queue.", id);
        dprintfx(D_FULLDEBUG, 0, "enqueue_userpreempted:  after enqueue, userpreemptedpath.count is %d\n",
                 userpreemptedpath.count());
        if (s->user)
            s->user->user_preempted_steps_queued++;
        if (s->group)
            s->group->user_preempted_steps_queued++;
    } else {
        dprintfx(D_FULLDEBUG, 0, "Step %s enqueued system preempted\n", id);
        dprintfx(D_FULLDEBUG, 0, "enqueue_systempreempted:  systempreemptedpath count is %d.\n",
                 systempreemptedpath.count());
        if (!systempreemptedpath.enqueue(s, s))
            KWEXCEPT("Step %s already in system preempted queue.", id);
        mark_queue_dirty(0x1);
        dprintfx(D_FULLDEBUG, 0, "enqueue_systempreempted:  after enqueue, systempreemptedpath.count is %d\n",
                 systempreemptedpath.count());
        if (s->user)
            s->user->sys_preempted_steps_queued++;
        if (s->group)
            s->group->sys_preempted_steps_queued++;
    }
}

void cm::dequeue_preempted(cmStep* s)
{
    static const char* const fn = "void cm::dequeue_preempted(cmStep*)";
    const char* id = s->id().chars();
    int dstg = (s->stepVarsFlags() & 0x1800) != 0;
    Vector<cmMachine*> machines;
    Vector<int> tasks;
    s->machineTasks(machines, tasks);
    for (int i = 0; i < machines.size(); i++) {
        cmMachine* m = machines[i];
        m->lockMachine(fn);
        int& count = dstg ? m->dstg_preempt_count : m->preempt_count;
        count -= tasks[i];
        dprintfx(D_FULLDEBUG, 0,
                 dstg ? "dequeue_preempted: dstg_preempted_initiators decremented to %d on machine %s\n"
                      : "dequeue_preempted: preempted_initiators decremented to %d on machine %s\n",
                 count, m->name.chars());
        m->unlockMachine(fn);
    }
    int removed = systempreemptedpath.dequeue(s);
    dprintfx(D_FULLDEBUG, 0, "dequeue_systempreempted:  systempreemptedpath.dequeue returned %d.\n", removed);
    if (removed) {
        if (s->user)
            s->user->sys_preempted_steps_queued--;
        if (s->group)
            s->group->sys_preempted_steps_queued--;
        clear_queue_info(s);
        return;
    }
    dprintfx(D_FULLDEBUG, 0, "dequeue_systempreempted returned 0, step not found\n");
    removed = userpreemptedpath.dequeue(const_cast<char*>(id));
    dprintfx(D_FULLDEBUG, 0, "dequeue_userpreempted:  userpreemptedpath.dequeue returned %d.\n", removed);
    if (!removed) {
        dprintfx(D_FULLDEBUG, 0, "dequeue_userpreempted returned 0, step not found\n");
        KWEXCEPT("Step %s not found in systempreempted or userpreempted queues.", id);
    }
    if (s->user)
        s->user->user_preempted_steps_queued--;
    if (s->group)
        s->group->user_preempted_steps_queued--;
}

int cm::evaluate_dependency(cmStep* s)
{
    ExprError err = {0, 0, nullptr};
    EXPR* e = scan_expr_text("DEPENDENCY", s->dependency.chars(), &err);
    if (e == nullptr) {
        dprintfx(D_ALWAYS, 0, "DEPENDENCY of step %s is not one expression (column %d): %s\n", s->id().chars(),
                 err.position, err.text ? err.text : "");
        return -2;
    }
    int r = 0;
    int rc = evaluate_bool(e, &r, s->job(), nullptr, nullptr);
    free_expr(e);
    if (rc < 0)
        return -1;
    return r ? 1 : 0;
}

int cm::file_dependent(cmStep* s)
{
    static const char* const fn = "int cm::file_dependent(cmStep*)";
    if (s->dependency.empty() || (s->state() != Step::IDLE && s->state() != Step::NOT_QUEUED))
        return 0;
    int v = evaluate_dependency(s);
    if (v == 1) {
        s->stepFlags &= ~Step::DEPENDENCY_UNRESOLVED;
        if (s->state() != Step::IDLE)
            s->changeState(Step::IDLE);
        return 0;
    }
    if (v == -1) {
        s->stepFlags |= Step::DEPENDENCY_UNRESOLVED;
        if (s->state() != Step::NOT_QUEUED)
            s->changeState(Step::NOT_QUEUED);
        enqueue_step(s);
        return 1;
    }
    // False, or not one expression: the step cannot run.
    s->stepFlags &= ~Step::DEPENDENCY_UNRESOLVED;
    if (cmJob* j = dynamic_cast<cmJob*>(s->job())) {
        string attr;
        attr.sprintf("machine.%s", s->name.chars());
        j->addAttribute(attr.chars(), Element::allocate_string(string("")));
    }
    time_t now = time(nullptr);
    char when[32];
    ctime_r(&now, when);
    string text;
    dprintfToBuf(text, 0x82, 30, 19, "%s: 2544-869 Step %s was marked \"not runnable\" at %s due to dependency.\n",
                 dprintf_command(), s->id().chars(), when);
    string all;
    s->getMessages(all);
    all += text;
    s->setMessages(all);
    dprintfx(D_FULLDEBUG, 0, "Step %s not run; dependency FALSE\n", s->id().chars());
    send_not_run(s);
    s->changeState(Step::NOT_RUN);
    enqueue_step(s);
    (void)fn;
    return 1;
}

void cm::enqueue_step_completed(cmStep* s, int nested)
{
    static const char* const fn = "void cm::enqueue_step_completed(cmStep*, int)";
    if (s->state() == Step::COMPLETED && s->enqueuedState == Step::COMPLETED) {
        dprintfx(D_ALWAYS, 0, "Step %s already COMPLETED\n", s->id().chars());
        enqueue_completed(s);
        return;
    }
    if (!enqueue_completed(s))
        KWEXCEPT("Step %s already in completed queue.", s->id().chars());
    if (s->state() != Step::REMOVE_PENDING) {
        count_running(s, 0);
        release_queued(s);
    }
    switch (s->state()) {
    case Step::REMOVE_PENDING:
        // A partial completion: the step leaves the queued counts (the
        // steps its limits held back may come in), but keeps its machines
        // and its running counts until the daemon confirms the removal.
        dprintfx(D_FULLDEBUG, 0, "Step %s enqueued REMOVE_PENDING\n", s->id().chars());
        s->completionCode = 1001;
        s->setExitCodeForDstgSteps();
        release_queued(s);
        return;
    case Step::COMPLETED:
        dprintfx(D_FULLDEBUG, 0, "Step %s enqueued COMPLETED; completion code %d\n", s->id().chars(),
                 s->completionCode);
        break;
    case Step::REMOVED:
        dprintfx(D_FULLDEBUG, 0, "Step %s enqueued REMOVED\n", s->id().chars());
        s->completionCode = 1001;
        s->setExitCodeForDstgSteps();
        break;
    case Step::CANCELED:
        dprintfx(D_FULLDEBUG, 0, "Step %s enqueued CANCELED\n", s->id().chars());
        s->completionCode = 1001;
        s->setExitCodeForDstgSteps();
        break;
    default:
        dprintfx(D_FULLDEBUG, 0, "Step %s enqueued NOTRUN\n", s->id().chars());
        s->completionCode = 1002;
        s->setExitCodeForDstgSteps();
        break;
    }
    if (s->completionDate == 0)
        s->completionDate = static_cast<int>(time(nullptr));
    // The state it came from: a running one may have freed a running limit.
    if (running_filing(s->previousState()))
        check_maxrunning(s);
    count_completed_in_job(s);
    cmJob* job = dynamic_cast<cmJob*>(s->job());
    const unsigned char first = static_cast<unsigned char>(s->name.chars()[0]);
    if (job == nullptr || first <= 0x40)
        return;
    int code = s->completionCode;
    int rc = code;
    if (code != 1001 && code != 1002 && (code & 0x7f) == 0)
        rc = (code >> 8) & 0xff;
    job->addAttribute(s->name.chars(), Element::allocate_int(rc));
    dprintfx(D_NEGOTIATE, 0, "step %s is COMPLETED, step name is %s, wait status is %x (hex), rc is %d\n",
             s->id().chars(), s->name.chars(), code, rc);
    if (nested)
        return;
    // The steps after this one that waited for a decision.
    std::vector<cmStep*> waiting;
    int after = 0;
    UiLink<JobStep>* cur = nullptr;
    for (Step* st = job->getFirstJobStep(cur); st != nullptr; st = job->getNextJobStep(cur)) {
        if (st == s) {
            after = 1;
            continue;
        }
        cmStep* d = dynamic_cast<cmStep*>(st);
        if (!after || d == nullptr || !(d->stepFlags & Step::DEPENDENCY_UNRESOLVED) || d->state() != Step::NOT_QUEUED)
            continue;
        d->get_ref(fn);
        waiting.push_back(d);
    }
    for (cmStep* d : waiting) {
        d->writeLock(fn);
        int filed = file_dependent(d);
        d->unlock(fn);
        if (!filed)
            enqueue_step(d);
        d->rel_ref(fn);
    }
}

void cm::enqueue_step_idle(cmStep* s)
{
    const char* id = s->id().chars();
    StepVars* v = s->stepVars();
    int start = v ? v->startdate : 0;
    if (s->isUserHold() || s->isSystemHold()) {
        dprintfx(D_FULLDEBUG, 0, "Step %s enqueued HOLD\n", id);
        if (s->state() != Step::HOLD)
            s->changeState(Step::HOLD);
        if (!enqueue_hold(s))
            KWEXCEPT("Step %s already in hold queue.", id);
    } else if (start > Timer::now()) {
        s->deferralDate = start;
        dprintfx(D_FULLDEBUG, 0, "Step %s enqueued DEFERRED,start time %d\n", id, start);
        s->changeState(Step::DEFERRED);
        if (!deferredQueue.enqueue(s))
            KWEXCEPT("Step %s already in deferred queue.", id);
    } else {
        s->deferralDate = 0;
        if (s->stepFlags & Step::SCHEDD_DOWN) {
            dprintfx(D_FULLDEBUG, 0, "Step %s not enqueued IDLE: its schedd is down.\n", id);
            return;
        }
        if (!(s->cmFlags & cmStep::QUEUED_STEP) && s->user != nullptr) {
            // The queued and idle limits of the user, the group and the
            // class-user record decide whether the step is considered.
            if (s->uclass)
                s->uclass->removeNotQueued(s);
            if (s->gclass)
                s->gclass->removeNotQueued(s);
            add_to_user(s);
            if (s->stepFlags & STEP_NOT_QUEUED_REASONS) {
                // Held back by a limit: Not Queued until a record has room.
                dprintfx(D_FULLDEBUG, 0, "Step %s enqueued NOTQUEUED\n", id);
                s->changeState(Step::NOT_QUEUED);
                return;
            }
            s->cmFlags |= cmStep::QUEUED_STEP;
        }
        if (s->onIdlePath)
            return;
        if (s->cmFlags & cmStep::RESTAMP_STEP) {
            s->cmFlags &= ~cmStep::RESTAMP_STEP;
            s->rescanTime = stepStamp();
            if (s->stepClass != nullptr)
                s->stepClass->flags |= ClassRec::CLASS_RESCAN;
        }
        if (s->uclass)
            s->uclass->incrementStepsIdle();
        if (s->fastPath) {
            dprintfx(D_FULLDEBUG, 0, "Step %s enqueued to fastpath\n", id);
            enqueue_fastpath(s);
        } else {
            dprintfx(D_FULLDEBUG, 0, "Step %s enqueued globalwait IDLE\n", id);
            enqueue_globalwait(s);
        }
        s->onIdlePath = 1;
        return;
    }
    // Held or deferred: a counted step leaves the queued counts, so that
    // the steps its limits held back may come in; the step waits on the
    // not-queued lists of its records.
    if (s->cmFlags & cmStep::QUEUED_STEP)
        release_queued(s);
    s->stepFlags &= ~STEP_NOT_QUEUED_REASONS;
    if (s->uclass)
        s->uclass->addNotQueued(s);
    if (s->gclass)
        s->gclass->addNotQueued(s);
}

int cm::enqueue_hold(cmStep* s) { return holdpath.enqueue(s, s); }
int cm::dequeue_hold(cmStep* s) { return holdpath.dequeue(s); }
int cm::enqueue_minimum(cmStep* s) { return minimumpath.enqueue(s, s); }
int cm::dequeue_minimum(cmStep* s) { return minimumpath.dequeue(s); }
int cm::enqueue_completed(cmStep* s) { return completedpath.enqueue(s, s); }
int cm::dequeue_completed(cmStep* s) { return completedpath.dequeue(s); }

namespace {

// One waiting queue of admitted Idle steps with the texts of its count
// lines and of its two fatal errors.
struct WaitQueue {
    const char* name;
    const char* already;
    const char* absent;
    int bit;
};

const WaitQueue FASTPATH = {"fastpath", "Step %s already in fastpath queue.", "Step %s not in fastpath queue.", 0x4};
const WaitQueue GLOBALWAIT = {"globalwaitpath", "Step %s already in global wait queue.",
                              "Step %s not in global wait queue.", 0x2};

}  // namespace

namespace {

void wait_enqueue(cm& d, BTreeManager<cmStep, cmStep>& q, const WaitQueue& w, const char* fn, cmStep* s)
{
    dprintfx(D_QUEUE, 0, "%s: before enqueue, %s count is %d\n", fn, w.name, q.count());
    if (!q.enqueue(s, s))
        KWEXCEPT(w.already, s->id().chars());
    d.mark_queue_dirty(w.bit);
    dprintfx(D_QUEUE, 0, "%s: after enqueue, %s count is %d\n", fn, w.name, q.count());
}

void wait_dequeue(BTreeManager<cmStep, cmStep>& q, const WaitQueue& w, const char* fn, cmStep* s)
{
    dprintfx(D_QUEUE, 0, "%s: before dequeue, %s count is %d\n", fn, w.name, q.count());
    if (!q.dequeue(s))
        KWEXCEPT(w.absent, s->id().chars());
    clear_queue_info(s);
    dprintfx(D_QUEUE, 0, "%s: after dequeue, %s count is %d\n", fn, w.name, q.count());
}

}  // namespace

void cm::enqueue_fastpath(cmStep* s)
{
    wait_enqueue(*this, fastpath, FASTPATH, "void cm::enqueue_fastpath(cmStep*)", s);
}

void cm::dequeue_fastpath(cmStep* s) { wait_dequeue(fastpath, FASTPATH, "void cm::dequeue_fastpath(cmStep*)", s); }

void cm::enqueue_globalwait(cmStep* s)
{
    wait_enqueue(*this, globalwaitpath, GLOBALWAIT, "void cm::enqueue_globalwait(cmStep*)", s);
}

void cm::dequeue_globalwait(cmStep* s)
{
    wait_dequeue(globalwaitpath, GLOBALWAIT, "void cm::dequeue_globalwait(cmStep*)", s);
}

void cm::dequeue_step(cmStep* s)
{
    const char* id = s->id().chars();
    dprintfx(D_FULLDEBUG, 0, "dequeue_step %s.\n", id);
    dequeue_step_reservation(s);
    switch (s->state()) {
    case Step::IDLE:
        if (assignedQueue.dequeue(s)) {
            s->decrement_count();
            s->removeMachines();
        }
        if (s->onIdlePath) {
            if (s->fastPath) {
                dprintfx(D_FULLDEBUG, 0, "Dequeue %s from fastpath\n", id);
                dequeue_fastpath(s);
            } else {
                dprintfx(D_FULLDEBUG, 0, "Dequeue %s from globalwait queue\n", id);
                dequeue_globalwait(s);
            }
            s->onIdlePath = 0;
            if (s->uclass)
                s->uclass->decrementStepsIdle();
        }
        break;
    case Step::PENDING:
    case Step::STARTING:
    case Step::RESUME_PENDING:
        if (s->uclass && s->state() != Step::RESUME_PENDING)
            s->uclass->decrementStepsIdle();
        if (s->filedMachine == nullptr)
            KWEXCEPT("No processors assigned to pending step %s", id);
        if (!s->filedMachine->dequeue_pending(s))
            KWEXCEPT("Step %s not in pending queue.", id);
        s->filedMachine = nullptr;
        break;
    case Step::RUNNING:
    case Step::VACATE_PENDING:
        if (s->filedMachine == nullptr)
            KWEXCEPT("No processors assigned to running step %s", id);
        // The running count stays until the step's next filing decides:
        // a step being removed keeps it until the removal is confirmed.
        if (!s->filedMachine->dequeue_running(s))
            KWEXCEPT("Step %s not in running queue.", id);
        s->filedMachine = nullptr;
        break;
    case Step::REMOVE_PENDING:
    case Step::COMPLETED:
    case Step::REMOVED:
    case Step::CANCELED:
    case Step::NOT_RUN:
        if (!dequeue_completed(s))
            KWEXCEPT("Step %s not in completed queue.", id);
        break;
    case Step::TERMINATED:
        KWEXCEPT("Step %s already terminated.", id);
    case Step::HOLD:
        if (!dequeue_hold(s))
            KWEXCEPT("Step %s not in hold queue.", id);
        s->changeState(Step::IDLE);
        break;
    case Step::DEFERRED:
        if (!deferredQueue.dequeue(s))
            KWEXCEPT("Step %s not in deferred queue.", id);
        s->changeState(Step::IDLE);
        break;
    case Step::NOT_QUEUED:
        // Leaving Not Queued, the step is renewed at its next admitted filing.
        s->cmFlags |= cmStep::RESTAMP_STEP;
        s->changeState(Step::IDLE);
        break;
    case Step::PREEMPT_PENDING:
    case Step::PREEMPTED:
        dequeue_preempted(s);
        break;
    default:
        break;
    }
    // The wall-clock queues answer 0 for a step they do not hold.
    wallClockHardQueue.dequeue(s);
    wallClockSoftQueue.dequeue(s);
}


// ---------------------------------------------------------------- user request walks

void cm::scan_steps(Vector<cmStep*>* out, string* jobId, ScanSteps* scanner)
{
    static const char* const fn = "void cm::scan_steps(Vector<cmStep*>*, String*, UserCommand*)";
    if (out == nullptr || jobId == nullptr || scanner == nullptr)
        KWEXCEPT("Invalid entry to scan_steps (%p %p %p).", (void*)out, (void*)jobId, (void*)scanner);
    cmJob* job = jobpath.find(const_cast<char*>(jobId->chars()));
    if (job == nullptr)
        return;
    UiList<JobStep>::cursor_t cur = nullptr;
    for (JobStep* js = job->stepList.steps.next(cur); js != nullptr; js = job->stepList.steps.next(cur)) {
        dprintfx(D_LOCKING, 0, "%s: Attempting to acquire read lock for global_steppath\n", fn);
        cmStep* s = steppath.find_r(const_cast<char*>(js->stepId().chars()));
        dprintfx(D_LOCKING, 0, "%s: Acquired, and released read lock for global_steppath\n", fn);
        if (s == nullptr)
            continue;
        if (scanner->check_step(s))
            out->insert(s);
        else
            s->rel_ref(fn);
    }
    job->rel_ref(fn);
}

namespace {

struct QueueNumbering {
    int code;
    int position;
};

void set_queue_info(cmStep* s, void* a, void*)
{
    if (s == nullptr || a == nullptr)
        KWEXCEPT("Invalid entry to set_queue_info(%p %p %p).", (void*)s, a, (void*)nullptr);
    QueueNumbering* n = static_cast<QueueNumbering*>(a);
    traced_write_lock(s->waitingQueueLock, "static void cm::set_queue_info(cmStep*, void*, void*)", "waitingqueue");
    s->queueNumber = n->code;
    s->queuePosition = ++n->position;
    traced_release(s->waitingQueueLock, "static void cm::set_queue_info(cmStep*, void*, void*)", "waitingqueue");
}

}  // namespace

void cm::mark_queue_dirty(int bit)
{
    traced_write_lock(queueDirtyFlagsLock, "void cm::mark_queue_dirty(int)", "queue_dirty_flags");
    queueDirtyFlags |= bit;
    traced_release(queueDirtyFlagsLock, "void cm::mark_queue_dirty(int)", "queue_dirty_flags");
}

void cm::update_queue_info()
{
    static const char* const fn = "void cm::update_queue_info()";
    traced_read_lock(queueDirtyFlagsLock, fn, "queue_dirty_flags");
    int dirty = queueDirtyFlags;
    traced_release(queueDirtyFlagsLock, fn, "queue_dirty_flags");
    if (dirty == 0)
        return;
    traced_write_lock(queueDirtyFlagsLock, fn, "queue_dirty_flags");
    BTreeManager<cmStep, cmStep>* queues[3] = {&systempreemptedpath, &globalwaitpath, &fastpath};
    for (int i = 0; i < 3; i++) {
        int bit = 1 << i;
        if (!(queueDirtyFlags & bit))
            continue;
        QueueNumbering n = {bit, 0};
        BTreeManager<cmStep, cmStep>::Path p(0, 5);
        queues[i]->scan(p, &set_queue_info, &n, nullptr);
        queueDirtyFlags &= ~bit;
    }
    traced_release(queueDirtyFlagsLock, fn, "queue_dirty_flags");
}

int cm::send_status(int (*fn)(cmMachine*, void*), void* arg)
{
    static const char* const sig = "int cm::send_status(int (*)(cmMachine*, void*), void*)";
    std::vector<cmMachine*> machines;
    traced_read_lock(Machine::MachineSync, sig, "MachineSync");
    string cursor;
    for (Machine* m = Machine::machineNamePath->locate_first(cursor); m != nullptr;
         m = Machine::machineNamePath->locate_next(cursor)) {
        cmMachine* cmm = dynamic_cast<cmMachine*>(m);
        if (cmm == nullptr || !cmm->isCurrent())
            continue;
        cmm->get_ref(sig);
        machines.push_back(cmm);
    }
    traced_release(Machine::MachineSync, sig, "MachineSync");
    int rc = 1;
    size_t i = 0;
    for (; i < machines.size(); i++) {
        cmMachine* m = machines[i];
        const char* name = m->name.chars();
        dprintfx(D_LOCKING, 0, " LOCK: Requested shared lock for cm_machine for machine %s in cm::send_status\n", name);
        m->cmLock.pr();
        dprintfx(D_LOCKING, 0, " LOCK: Acquired shared lock for cm_machine for machine %s in cm::send_status\n", name);
        if (m->stateFlags & cmMachine::HEARD_FROM)
            rc = fn(m, arg);
        m->cmLock.v();
        dprintfx(D_LOCKING, 0, " LOCK: Released shared lock for cm_machine for machine %s in cm::send_status\n", name);
        m->rel_ref(sig);
        if (rc == 0) {
            i++;
            break;
        }
    }
    for (; i < machines.size(); i++)
        machines[i]->rel_ref(sig);
    return rc;
}

int cm::send_cluster_status(int (*fn)(cmMachine*, void*), void* arg) { return fn(nullptr, arg); }

int cm::belongsToConfiguration(const char* name)
{
    std::vector<std::string> listed = store().get_list("MACHINE_LIST");
    if (listed.empty())
        return 1;
    for (const std::string& m : listed)
        if (Machine::nameCompare(m.c_str(), name) == 0)
            return 1;
    return 0;
}

void cm::markConfiguredMachines()
{
    static const char* const fn = "void cm::markConfiguredMachines()";
    traced_read_lock(Machine::MachineSync, fn, "MachineSync");
    string cursor;
    for (Machine* m = Machine::machineNamePath->locate_first(cursor); m != nullptr;
         m = Machine::machineNamePath->locate_next(cursor)) {
        if (dynamic_cast<cmMachine*>(m) != nullptr && belongsToConfiguration(m->name.chars()))
            m->set_config_count(KwConfig::global_config_count);
    }
    traced_release(Machine::MachineSync, fn, "MachineSync");
}

// ---------------------------------------------------------------- load after a start

void cm::adjust_loadavg(cmStep* s)
{
    Vector<cmMachine*> machines(0, 5);
    Vector<int> counts(0, 5);
    s->machineTasks(machines, counts);
    adjust_loadavg_machs(&machines, &counts);
}

void cm::adjust_loadavg_machs(Vector<cmMachine*>* machines, Vector<int>* counts)
{
    static const char* const fn = "void cm::adjust_loadavg_machs(Vector<cmMachine*>*, Vector<int>*)";
    int listing = dprintf_flag_is_set(D_MACHINE, 0);
    if (listing) {
        dprintfx(D_MACHINE, 0, "\n");
        dprintfx(D_MACHINE, 0, "Server list order before update\n");
        serverpath.scan(&list_machine, nullptr, nullptr);
    }
    // Machines this call left off the path for a pending change; a later
    // entry of the same machine (a second node there) only adds its load.
    std::vector<cmMachine*> leftOff;
    for (int i = 0; i < machines->size(); i++) {
        cmMachine* m = (*machines)[i];
        dprintfx(D_LOCKING, 0, "%s: Requesting lock for machine %s.\n", fn, m->name.chars());
        m->cmLock.p();
        dprintfx(D_LOCKING, 0, "%s: Acquired lock for machine %s.\n", fn, m->name.chars());
        int off = std::find(leftOff.begin(), leftOff.end(), m) != leftOff.end();
        // The machine leaves the path under its present priority and comes
        // back under the new one.
        if (!off && (!(m->stateFlags & cmMachine::ON_SERVERPATH) || !serverpath.dequeue(m)))
            KWEXCEPT("Machine %s not found in server list.", m->name.chars());
        m->stateFlags &= ~cmMachine::ON_SERVERPATH;
        m->adjust_loadavg(counts ? (*counts)[i] : 1);
        if (!off && (m->stateFlags & cmMachine::SERVERPATH_CHANGE)) {
            m->stateFlags &= ~cmMachine::SERVERPATH_CHANGE;
            leftOff.push_back(m);
        } else if (!off) {
            if (!serverpath.enqueue(m, m))
                KWEXCEPT("Machine %s already on server list.", m->name.chars());
            m->stateFlags |= cmMachine::ON_SERVERPATH;
        }
        m->cmLock.v();
        dprintfx(D_LOCKING, 0, "%s: Released lock for machine %s.\n", fn, m->name.chars());
    }
    if (listing) {
        dprintfx(D_MACHINE, 0, "Server list order after update\n");
        serverpath.scan(&list_machine, nullptr, nullptr);
        dprintfx(D_MACHINE, 0, "\n");
    }
}

// ---------------------------------------------------------------- termination, reconciliation, rescans

double cm::stepStamp()
{
    struct timeval tv;
    Timer::time_of_day(&tv);
    return static_cast<double>(tv.tv_sec - startTimeSec) * 1000000.0 + static_cast<double>(tv.tv_usec);
}

void cm::enqueue_step_terminated(cmStep* s)
{
    static const char* const fn = "void cm::enqueue_step_terminated(cmStep*)";
    // The index may hold the last reference on the step.
    s->get_ref(fn);
    string id = s->id();
    dprintfx(D_FULLDEBUG, 0, "Step %s enqueued TERMINATED\n", id.chars());
    dprintfx(D_FULLDEBUG, 0, "enqueue_step_terminated(%s): removing step from global_steppath.\n", id.chars());
    dprintfx(D_LOCKING, 0, "%s: Attempting to acquire lock for global_steppath\n", fn);
    int removed = steppath.dequeue(const_cast<char*>(id.chars()));
    dprintfx(D_LOCKING, 0, "%s: Acquired, and released lock for global_steppath\n", fn);
    if (!removed)
        KWEXCEPT("Terminated step %s is not in global_steppath.", id.chars());
    // Whatever the step still holds is given back (each release is
    // guarded: a step that gave everything back at its end gives nothing).
    count_running(s, 0);
    s->decrement_count();
    s->removeMachines();
    // Orders still queued for the step are dropped unsent.
    s->purgeTransActions();
    release_queued(s);
    if (s->user != nullptr && s->user->total_steps > 0)
        s->user->total_steps--;
    if (s->group != nullptr && s->group->total_steps > 0)
        s->group->total_steps--;
    if (orphanpath.dequeue(s) && !s->requestedReservationId.empty())
        dprintfx(0, D_RESERVATION_HI,
                 "RES: enqueue_step_terminated: Step %s(requested_reservation_id=%s) has been removed from the orphanpath.\n",
                 id.chars(), s->requestedReservationId.chars());
    count_completed_in_job(s);
    if (cmJob* job = dynamic_cast<cmJob*>(s->job()))
        job->job_terminated();
    s->rel_ref(fn);
}

void cm::update_step_queue(cmStep* c, cmStep* r)
{
    static const char* const fn = "void cm::update_step_queue(cmStep*, cmStep*)";
    c->writeLock(fn);
    const char* id = c->id().chars();
    if (c->stepFlags & Step::SCHEDD_DOWN) {
        c->stepFlags &= ~Step::SCHEDD_DOWN;
        // A step its daemon's absence kept Idle off the idle steps is
        // admitted again; one a limit holds back stays where it is.
        if (c->state() == Step::IDLE && !c->onIdlePath && !(c->stepFlags & STEP_NOT_QUEUED_REASONS)) {
            dequeue_step(c);
            dprintfx(D_FULLDEBUG, 0, "Moving step %s to queued queue.\n", id);
            enqueue_step(c);
            negotiationRequested = 1;
        }
    }
    c->cmFlags &= ~cmStep::VERIFY_STEP;
    if (c->state() == Step::REMOVE_PENDING) {
        c->unlock(fn);
        return;
    }
    // The daemon's transitional states in the negotiator's terms.
    switch (r->state()) {
    case Step::UNEXPANDED: r->changeState(Step::IDLE); break;
    case Step::REMOVE_PENDING: r->changeState(Step::REMOVED); break;
    case Step::REJECT_PENDING:
    case Step::COMPLETE_PENDING: r->changeState(Step::RUNNING); break;
    case Step::PENDING: r->changeState(Step::STARTING); break;
    default: break;
    }
    int s = r->state();
    int cs = c->state();
    if (cs == s || cs == Step::PREEMPTED || cs == Step::PREEMPT_PENDING || cs == Step::RESUME_PENDING) {
        c->unlock(fn);
        return;
    }
    enum { NO_CHANGE, CHANGE, DISAGREE } outcome = NO_CHANGE;
    switch (cs) {
    case Step::IDLE: outcome = DISAGREE; break;
    case Step::PENDING: outcome = s == Step::IDLE ? NO_CHANGE : CHANGE; break;
    case Step::STARTING: outcome = s == Step::IDLE ? DISAGREE : CHANGE; break;
    case Step::RUNNING: outcome = (s == Step::IDLE || s == Step::STARTING) ? DISAGREE : CHANGE; break;
    case Step::COMPLETED:
    case Step::REMOVED:
    case Step::CANCELED:
    case Step::NOT_RUN: outcome = DISAGREE; break;
    case Step::HOLD:
    case Step::DEFERRED:
    case Step::NOT_QUEUED: outcome = s == Step::IDLE ? NO_CHANGE : DISAGREE; break;
    default: outcome = NO_CHANGE; break;
    }
    if (outcome == DISAGREE)
        dprintfx(D_ALWAYS, 0, "Central Manager status (%d) for step %s differs from Schedd status (%d)\n", cs, id, s);
    if (outcome != CHANGE) {
        c->unlock(fn);
        return;
    }
    if (s == Step::COMPLETED) {
        c->completionCode = r->completionCode;
        c->setExitCodeForDstgSteps();
    }
    dprintfx(D_FULLDEBUG, 0, "Changing status of step %s from %d to %d.\n", id, cs, s);
    dequeue_step(c);
    int runs = s == Step::PENDING || s == Step::STARTING || s == Step::RUNNING || s == Step::VACATE_PENDING;
    if (!runs) {
        // Off its machines, as the daemon's own notices would have it.
        count_running(c, 0);
        c->decrement_count();
        c->removeMachines();
        c->dispatched(0);
    }
    c->changeState(s);
    if (s == Step::RUNNING || s == Step::VACATE_PENDING)
        count_running(c, 1);
    enqueue_step(c);
    negotiationRequested = 1;
    c->unlock(fn);
}

void cm::set_rescan_on(cmStep* s, void* skip, void* third)
{
    static const char* const fn = "static void cm::set_rescan_on(cmStep*, void*, void*)";
    if (s == nullptr || third != nullptr)
        KWEXCEPT("Invalid entry to set_rescan_on (%p %p %p).", static_cast<void*>(s), skip, third);
    if (s == skip)
        return;
    s->writeLock(fn);
    if (s->state() == Step::IDLE) {
        dprintfx(D_NEGOTIATE, 0, "Rescan needed for step %s\n", s->id().chars());
        s->rescanTime = thecm != nullptr ? thecm->stepStamp() : 0.0;
        if (s->stepClass != nullptr)
            s->stepClass->flags |= ClassRec::CLASS_RESCAN;
    }
    s->unlock(fn);
}

namespace {

// The idle steps of a user or of a group (whichever is given), referenced.
struct IdleOf {
    UserRec* user;
    GroupRec* group;
    std::vector<cmStep*> steps;
};

void collect_idle_of(cmStep* s, void* a, void*)
{
    IdleOf* c = static_cast<IdleOf*>(a);
    if ((c->user != nullptr && s->user == c->user) || (c->group != nullptr && s->group == c->group)) {
        s->get_ref("collect_idle_of");
        c->steps.push_back(s);
    }
}

}  // namespace

void cm::check_maxrunning(cmStep* s)
{
    static const char* const fn = "void cm::check_maxrunning(cmStep*)";
    // The job queue daemon: when it was exactly at its limit of scheduled
    // steps, all its steps are looked at again.
    if (cmMachine* m = scheddMachine(s)) {
        int max = m->workingMaxJobsScheduled;
        if (max > 0) {
            std::vector<cmStep*> steps = steps_of_schedd(m->name.chars());
            int scheduled = 0;
            for (cmStep* t : steps)
                if (t != s && running_filing(t->state()))
                    scheduled++;
            if (scheduled + 1 == max) {
                dprintfx(D_NEGOTIATE, 0, "Rescanning all steps for schedd %s\n", m->name.chars());
                for (cmStep* t : steps)
                    set_rescan_on(t, s, nullptr);
            }
            for (cmStep* t : steps)
                t->rel_ref(fn);
        }
        m->rel_ref(fn);
    }
    // The user and the group: their idle steps, when the step left a
    // running limit they had filled exactly.
    IdleOf c = {nullptr, nullptr, {}};
    if (s->user != nullptr && s->user->max_steps_running >= 0 &&
        s->user->steps_running + 1 == s->user->max_steps_running)
        c.user = s->user;
    if (s->group != nullptr && s->group->maxjobs >= 0 && s->group->steps_running + 1 == s->group->maxjobs)
        c.group = s->group;
    if (c.user == nullptr && c.group == nullptr)
        return;
    idlepath.scan(&collect_idle_of, &c, nullptr);
    for (cmStep* t : c.steps) {
        set_rescan_on(t, s, nullptr);
        t->rel_ref(fn);
    }
}
