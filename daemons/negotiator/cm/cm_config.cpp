// The negotiator's configuration: the read at start-up, the parameters,
// the refresh of fair-share figures and machines, the index dumps and
// reconfiguration.
#include "cm/cm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "fairshare/cm_fair_share.h"
#include "kwapi/config/config_store.h"
#include "kwapi/expr/kw_expr_context.h"
#include "model/cm_machine.h"
#include "model/group_rec.h"
#include "preempt/job_start_preempt_collection.h"
#include "records/machine/kw_cluster.h"
#include "scheduler/api_scheduler.h"
#include "scheduler/hard.h"
#include "scheduler/hold_and_defer.h"
#include "scheduler/scheduler.h"
#include "trans/negotiator_cmd.h"

namespace {

// Reached through the singleton at each use, so a value read after a reread is the new one and no
// reference is kept here.
ConfigStore& store() { return ConfigStore::instance(); }

}  // namespace

// A nonzero atStart does the first load, the one path that can return 0; a reread goes on to the
// steps below and returns 1.
int cm::readConfiguration(int atStart)
{
    if (atStart) {
        if (!kw_config_startup(nullptr))
            return 0;
    } else {
        store().reread();
    }
    // Once this is set, config no longer makes the start-up read, nor the allocateConfig and
    // openLog calls that go with it.
    configLoaded = 1;
    markConfiguredMachines();
    // Network settings of the process base.
    setStreamPort(netprocessStreamPort());
    setCommSetting(store().get_string("COMM").c_str());
    return 1;
}

// Locks nest in the order configuration write lock, serverpathLock, queuesLockSem, then the queue
// and machine locks taken inside init_params. A failed first read returns -1 before any of them is
// taken, so that exit has nothing to release.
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
    // Runs with the configuration lock and both semaphores held, and takes each machine lock
    // inside them. A thread that holds a machine lock and then waits for one of these semaphores
    // would deadlock with this call.
    init_params();
    FairShare::readConfiguration();
    // Tested after the fair-share configuration has been read, so the figures are worked out from
    // the settings just loaded, and still under the queues lock.
    if (FairShare::isOn)
        refreshFairShareFigures("cm::config");
    queuesLockSem.v();
    dprintfx(D_LOCKING, 0, " LOCK: Queues lock was released for %s\n", "cm::config");
    serverpathLock.v();
    dprintfx(D_LOCKING, 0, " LOCK: Released lock for serverpath in cm::config\n\n");
    // Second pass over the machines: init_params has already run their set-up. The two semaphores
    // are free again by now, but the configuration write lock still covers the copying.
    refreshMachines(REFRESH_CONFIG_COPIES, fn,
                    {" LOCK: Requested lock for cm_machine for machine %s in cm::config\n",
                     " LOCK: Acquired lock for cm_machine for machine %s in cm::config\n",
                     " LOCK: Released lock for cm_machine for machine %s in cm::config\n"});
    configUnlock(fn);
    dprintfx(D_ALWAYS, 0, "*************************************************\n");
    dprintfx(D_ALWAYS, 0, "***       VORAX_NEGOTIATOR STARTING UP        ***\n");
    dprintfx(D_ALWAYS, 0, "*************************************************\n");
    dprintfx(D_ALWAYS, 0, "\n");
    return 0;
}

// The two calculations come before the output because the log lines print the shared cmFairShare
// figures. The label only tells the log which caller asked for the refresh.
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
// under its cm_machine lock (none under MachineSync): config copies two settings of each
// and takes the fenced mark of its job queue daemon, the
// parameter set-up takes the machine's consumable resources,
// master_node_exclusive and max_jobs_scheduled from its stanza and runs the
// machine's set-up.
void cm::refreshMachines(int what, const char* fn, const MachineLockTexts& lockTexts)
{
    // The snapshot has to go back through release_machines under the same fn, so the loop must not
    // be left early; that would also leave the current machine locked.
    std::vector<cmMachine*> machines = machine_snapshot(1, fn);
    for (cmMachine* cmm : machines) {
        cmm->lockMachine(lockTexts);
        if (what == REFRESH_CONFIG_COPIES) {
            cmm->applyConfiguredFence();
            cmm->copyConfiguredSettings();
        } else {
            // The machine's consumable resources and its master-only and
            // job queue daemon settings as the configuration now gives them,
            // before its set-up reads them; config and the reconfiguration
            // take their copies afterwards.
            const int resourcesChanged = cmm->configureResources();
            // Both configure calls are made before their results are tested. Folded into the
            // condition below, the || would skip this one whenever the resources had changed.
            const int settingsChanged = cmm->configureSettings();
            // init_params creates the scheduler before it asks for this pass, so even the first
            // set-up reports changed machines. The scheduler is told before cmInit runs, under the
            // same machine lock.
            if ((resourcesChanged || settingsChanged) && scheduler != nullptr)
                scheduler->inform_changes(cmm);
            cmm->cmInit(string(cmm->name));
        }
        cmm->unlockMachine(lockTexts);
    }
    release_machines(machines, fn);
}

// Writes one index into a file of the daemon's log directory. The file is
// made afresh (never through a link) and readable by the owner only.
void cm::dumpIndex(const char* what)
{
    // The LOG setting wins; without it the directory part of the log file's name is used. For
    // example, /a/b/NegLog gives /a/b. A name without a slash gives no directory, and the dump is
    // silently left out.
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
    // lstat looks at the entry itself, so a symbolic link is removed and its target left alone. If
    // the unlink fails, O_EXCL makes the open below fail too, and the old file is not written
    // over.
    if (lstat(path.c_str(), &st) == 0)
        unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // A dump is only a debugging aid: the failure is logged and the caller goes on without being
    // told.
    if (fd < 0) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 40, 4, "%1$s: Cannot open the debug dump file %2$s: %3$s\n",
                 dprintf_command(), path.c_str(), strerror(errno));
        return;
    }
    // From here on the stream owns the descriptor and fclose closes both. Only when fdopen fails
    // does the descriptor have to be closed by itself.
    FILE* f = fdopen(fd, "w");
    if (f == nullptr) {
        close(fd);
        return;
    }
    // The file name also chooses the contents: exactly CM.KwStep gets the step index, and any
    // other name gets the reservations.
    if (strcmp(what, "CM.KwStep") == 0)
        writeStepIndex(f);
    else
        print_cmReservation(f);
    fclose(f);
}

// The steps whose reservation binding failed, two empty lines, then one
// line per step of the global index (its identifier and state). Each index
// is locked only while its own lines are written.
void cm::writeStepIndex(FILE* f)
{
    static const char* const fn = "void cm::print_cmStep(const char*)";
    struct Orphans_ {
        static void one(cmStep* s, void* out, void*)
        {
            fprintf(static_cast<FILE*>(out), "orphanpath: %s\n", s->id().chars());
        }
    };
    // The stream travels through the scan's untyped argument and is cast back in Orphans_::one, so
    // the two types have to stay in step.
    orphanpath.scan(&Orphans_::one, f, nullptr);
    fputs("\n\n", f);

    // The path is the cursor of the walk: locate_first places it and locate_next moves on from
    // there. The read lock is therefore held from the first step to the last, so that the tree
    // cannot change beneath it.
    BTreeManager<cmStep, char>::Path p(0, 5);
    traced_read_lock(global_steppath.lock, fn, "global_steppath");
    for (cmStep* s = static_cast<cmStep*>(global_steppath.path.locate_first(p)); s != nullptr;
         s = static_cast<cmStep*>(global_steppath.path.locate_next(p)))
        fprintf(f, "%s %s\n", s->id().chars(), Step::stateName(s->state()));
    // Pushes the buffered lines out while the index is still locked, so the fclose in dumpIndex
    // has none of them left to write.
    fflush(f);
    traced_release(global_steppath.lock, fn, "global_steppath");
}

// Either parameter alone is enough, and case does not matter in the value. The store is asked on
// each call, so a reread can switch the dumps on or off.
bool cm::indexDumpsWanted()
{
    return store().param_has_value_ic("print_btree_info", "true") ||
           store().param_has_value_ic("print_btree_info_cm", "true");
}

void cm::print_cmStep(const char* file)
{
    if (indexDumpsWanted())
        dumpIndex(file);
}

// Can be run again on a live daemon: an existing scheduler is kept, while delays, timers and
// priority expressions are replaced by the current values.
int cm::init_params()
{
    KwNetProcess::init_params();
    KwConfig::print_CM_btree_info();
    if (indexDumpsWanted())
        dumpIndex("CM.KwReservation");
    print_cmStep("CM.KwStep");
    int minDelay = store().get_int("NEGOTIATOR_CYCLE_DELAY", 0);
    dprintfx(D_FULLDEBUG, 0, "Min_CM_cycle_delay = %d\n", minDelay);
    int maxDelay = store().get_int("NEGOTIATOR_INTERVAL", 60);
    dprintfx(D_FULLDEBUG, 0, "Max_CM_cycle_delay = %d\n", maxDelay);
    Min_CM_cycle_delay = minDelay;
    Max_CM_cycle_delay = maxDelay;
    maxTopDogs = store().get_int("MAX_TOP_DOGS", 1);

    // The type is looked at only while there is no scheduler, so a reread with another type does
    // not swap the running one. Any type other than API or BACKFILL gets HoldandDefer, and
    // scheduler_init is called here for the two built-in kinds only.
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
    // A rescan interval shorter than the minimum cycle delay becomes three times that delay. This
    // can also hit the preset 90: with a delay of 100, an unset interval ends up as 300. An
    // interval equal to the delay is kept.
    if (rescan < minDelay) {
        dprintfx(D_ALWAYS, 0, "Invalid Negotiator Rescan Queue Interval = %d specified, default will be used.\n",
                 rescan);
        rescan = 3 * minDelay;
    }
    rescanQueueInterval = rescan;
    dprintfx(D_FULLDEBUG, 0, "CM Rescan Queue Interval = %d\n", rescan);

    int hold = store().get_int("NEGOTIATOR_PARALLEL_HOLD", 300);
    // Same rule with a factor of five: with a minimum delay of 400, the preset 300 is too short
    // and the hold becomes 2000.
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
    // Ended reservations stay known (and queryable) as long as ended steps.
    reservationRemoveQueue.delay = removeCompleted;

    int rejectDefer = store().get_int("NEGOTIATOR_REJECT_DEFER", 120);
    dprintfx(D_FULLDEBUG, 0, "CM Reject Defer Interval = %d\n", rejectDefer);
    traced_write_lock(rejectQueue.lock, "virtual void cm::init_params()", "interval timer");
    rejectQueue.delay = rejectDefer;
    traced_release(rejectQueue.lock, "virtual void cm::init_params()", "interval timer");

    loadAvgIncrement = store().get_double("NEGOTIATOR_LOADAVG_INCREMENT", 0.5);
    dprintfx(D_FULLDEBUG, 0, "CM Loadavg Increment = %f\n", loadAvgIncrement);

    int machineUpdate = store().get_int("MACHINE_UPDATE_INTERVAL", 300);
    dprintfx(D_FULLDEBUG, 0, "Machine Update Interval = %d\n", machineUpdate);
    // The setting is in seconds and the timer takes milliseconds, so the preset 300 becomes
    // 300000. The two other update_interval calls fed from settings convert in the same way.
    machineMonitor.update_interval(machineUpdate * 1000);

    int recalc = store().get_int("NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL", 0);
    dprintfx(D_FULLDEBUG, 0, "CM Recalculate sysprio Interval = %d\n", recalc);
    rebalanceTimer.update_interval(recalc * 1000);
    // With the preset 0 the timer is given a zero interval and is not woken.
    if (recalc > 0)
        rebalanceTimer.wakeup();

    // The priority expressions: the configured ones, or the default
    // statements when they are missing, installed in the cluster record.
    if (!store().has("MACHPRIO"))
        dprintfx(D_ALWAYS, 0, "\"MACHPRIO\" expression not specified in config file\n");
    if (!store().has("SYSPRIO"))
        dprintfx(D_ALWAYS, 0, "\"SYSPRIO\" expression not specified in config file\n");
    // Each old expression is freed before its successor is stored, so no reader may be using one
    // at this point; when config is the caller, its configuration write lock is held here.
    if (KwCluster* cluster = KwConfig::this_cluster) {
        if (cluster->machprioExpr) free_expr(cluster->machprioExpr);
        cluster->machprioExpr = store().get_expr("MACHPRIO");
        if (cluster->sysprioExpr) free_expr(cluster->sysprioExpr);
        cluster->sysprioExpr = store().get_expr("SYSPRIO");
    }

    setUpContactSecurity();
    // Only a scale-across main cluster polls the local central managers;
    // one that a reread made something else stops.
    if (scaleAcrossRole() == SCALE_ACROSS_MAIN) {
        // The preset 0 gives the same zero interval as the branch below, so a main cluster polls
        // only when a heartbeat interval is configured.
        int polling = store().get_int("CENTRAL_MANAGER_HEARTBEAT_INTERVAL", 0);
        dprintfx(D_FULLDEBUG, 0, "Local CM polling Interval = %d\n", polling);
        localCMPolling.update_interval(polling * 1000);
    } else {
        // Unlike the destructor of MonitorLocalCMs, this does not wait for a poll already under
        // way; it only ends the repetition.
        localCMPolling.update_interval(0);
    }

    // Has to follow the choice of scheduler above, since the pass reports changed machines to it,
    // and comes before config copies the settings.
    refreshMachines(REFRESH_MACHINE_SETUP, "virtual void cm::init_params()",
                    {" LOCK: Requested lock for cm_machine for machine %s in cm::init_params\n",
                     " LOCK: Acquired lock for cm_machine for machine %s in cm::init_params\n",
                     " LOCK: Released lock for cm_machine for machine %s in cm::init_params\n"});
    KwConfig::categories[0] = 2;

    if (store().get_bool("RESOURCES_ENFORCED", 0)) {
        max_steps_running_per_machine = 64;
        dprintfx(D_FULLDEBUG, 0, "WLM(init_params): max_steps_running_per_machine is being set to %d.\n", 64);
    }
    initMachineLine();
    return 0;
}

// Raising the flag only records the request; the work is done later by performPendingReconfig on
// the thread that calls it.
void cm::setReconfigFlag(bool v)
{
    traced_write_lock(reconfigLock, "void cm::setReconfigFlag(bool)", "void cm::setReconfigFlag(bool)");
    reconfigPending = v;
    traced_release(reconfigLock, "void cm::setReconfigFlag(bool)", "void cm::setReconfigFlag(bool)");
}

bool cm::needsReconfig()
{
    traced_read_lock(reconfigLock, "bool cm::needsReconfig()", "bool cm::needsReconfig()");
    // Copied while the lock is held, so the value returned does not depend on a read made after
    // the release.
    bool v = reconfigPending;
    traced_release(reconfigLock, "bool cm::needsReconfig()", "bool cm::needsReconfig()");
    return v;
}

// Returns true only when a reconfiguration was run in this call. With nothing pending it costs one
// read of the flag.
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
