// The negotiator's daemon object: construction, its process hooks (names,
// log, configuration object, listeners and threads) and its signals.
#include "cm/cm.h"
#include "scheduler/top_dog.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "cm/cm_machine_group.h"
#include "fairshare/cm_fair_share.h"
#include "foundation/concurrency/thread.h"
#include "foundation/log/kw_printer.h"
#include "kwapi/config/cluster_lists.h"
#include "kwapi/config/config_store.h"
#include "kwapi/config/daemon_names.h"
#include "kwapi/trans/machine_queue.h"
#include "model/cm_cpu_manager.h"
#include "model/cm_machine.h"
#include "model/cm_mcm.h"
#include "model/cm_mcm_manager.h"
#include "model/cm_pcore.h"
#include "model/cm_pcore_manager.h"
#include "scaleacross/first_remote_cm_contact_outbound_transaction.h"
#include "scaleacross/local_cm_notice_transaction.h"
#include "scaleacross/meta_data.h"
#include "scaleacross/scale_across_cluster_states.h"
#include "records/machine/kw_cluster.h"
#include "scheduler/cluster_availability_v_space.h"
#include "scheduler/resource_allocation.h"
#include "scheduler/scheduler.h"
#include "trans/negotiator_cmd.h"

// Set by the constructor and cleared by the destructor, so code that can run outside the object's
// life has to test it for null, as queueMainCMContact does.
cm* cm::thecm = nullptr;

namespace {

const char* const NegotiatorCollectorService = "NegotiatorCollectorService";

// These ports apply while the configuration is not yet loaded and also where it names no port.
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
    // Gives up the thread control for the exchange, so that a slow master does not hold up the
    // threads that need it.
    void set_thread_control() override { Thread::loseControl(); }
    // The command itself is the whole message: no field is sent, only the end of the record. When
    // status is already 0 nothing is written and it stays 0.
    void do_command() override
    {
        if (status)
            status = stream->endofrecord(TRUE) ? 1 : 0;
    }
};

}  // namespace

// ---------------------------------------------------------------- timers

ShowThreadCount::~ShowThreadCount()
{
    // The interval goes to 0 first so that no new run starts; then a run in progress is waited
    // for, as it still uses this object.
    update_interval(0);
    wait_till_inactive();
}

// Adds up the connection and transaction counters of every known machine and logs the six totals.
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
    // The lock is held for the summing only; the log is written from the private total, so slow
    // output does not keep others from the machine table.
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

// ---------------------------------------------------------------- object

cm::cm()
    : startTimeSec(0), rescanQueueInterval(0), loadAvgIncrement(0.0), negotiationRequested(0),
      nextMachineNumber(0), scheduler(nullptr), Min_CM_cycle_delay(0), Max_CM_cycle_delay(0), dispatchingTime(0.0),
      serverpath(machine_prio_compare), RESserverpath(RESmachine_prio_compare), global_steppath(step_id_compare), jobpath(job_id_compare), immediate_steps_list(0, 5),
      new_jobs_list(0, 5), newJobsLock(1, 0), machinesByNumber(0, 5), userpreemptedpath(step_id_compare),
      systempreemptedpath(step_preempted_prio_compare), unaccounted_recovery_steps_list(step_prio_compare),
      globalwaitpath(step_prio_compare), fastpath(step_prio_compare), idlepath(globalwaitpath), fastpathArrived(false), maxTopDogs(1), dispatchCycles(0), pendingSteps(0, 5),
      pendingCommands(0, 5), fastpathSteps(0, 5), fastpathCommands(0, 5), pending_status_update_lock(1, 0),
      orphanpath(step_compare), global_reservation_path(reservation_id_compare),
      active_reservation_path(reservation_start_time_compare), max_steps_running_per_machine(2147483647), queuesLockSem(1, 0), machineNumberLock(1, 0),
      backfill(0), queue_dirty_flags(0), queueDirtyFlagsLock(1, 0), reconfigPending(false), reconfigLock(1, 0),
      dispatcherFlags{true, false}, _scale_across_lock(1, 0),
      _sync_states(nullptr), _scale_across_synchronized(false), _scale_across_respond_to_main(false), _t_now(0),
      availabilitySpaceTime(0), serverpathLock(1, 0), apiScheduler(0),
      configObject(nullptr), masterQueue(nullptr), fairShareTable(nullptr), holdpath(step_compare), minimumpath(step_compare),
      completedpath(step_compare), configLoaded(0), logOpened(0)
{
    // From here on the static hooks lead to this object. The destructor withdraws those that would
    // otherwise point to a destroyed negotiator.
    thecm = this;
    KwMCluster::contactExchange = &cm::contactCentralManager;
    QueueHost::active = this;
    // Reset because the flag is static and stopMachineQueues of an earlier negotiator object
    // leaves it at 1.
    cmMachine::queuesClosed = 0;
    JobKeyPool::active = &jobKeys;
    startTimeSec = static_cast<int>(time(nullptr));
    negotiationRequested = 0;
    register_meta_allocators();
    // Works on the lock, event and timer of this object by address, so it has to be deleted while
    // those members still exist; the destructor's body does that.
    _sync_states = new ScaleAcrossClusterStates(&_scale_across_lock, &_scale_across_event, &_scale_across_timer, string(""));
    context_factory().add_context_allocator(KWT_RESERVATION, &cmReservation::createNew);
    // Every step, job, machine and affinity manager decoded here is of the
    // negotiator's kind.
    CpuManager::registerAlloc(&cmCpuManager::allocCpuMgr);
    McmManager::registerAlloc(&cmMcmManager::allocMcmMgr);
    KwMcm::registerAlloc(&cmMcm::allocMcm);
    PCoreManager::registerAlloc(&cmPCoreManager::allocPCoreMgr);
    KwPCore::registerAlloc(&cmPCore::allocPCore);
    // These have to be in place before any record is decoded, since a step, job or machine made
    // earlier would be of the base kind and lack the negotiator's part.
    Step::_allocFcn = &cm::allocStep;
    Job::_allocFcn = &cm::allocJob;
    Machine::_allocFcn = &cm::alloccmMachine;
    scheduler = nullptr;
    nextMachineNumber = 0;
    dispatchingTime = 0.0;
    fairShareTable = new cmFairShareHashtable("globalCMFairShareHashtable");
    maxTopDogs = 1;
}

// The tear-down first stops everything that could still use the daemon:
// the listeners and their connections, the signal hooks, the negotiation
// thread, the timers and the timed queues, then every machine record's
// outbound queues (a sender still in an exchange takes the Update Queues
// lock and uses the daemon object). Only then do the scheduler and the
// members go, the members in the reverse order of their declaration. The
// indexes and queues release nothing they refer to.
ClusterAvailabilityVSpace* cm::getClusterAvailabilityVSpace()
{
    // Built on first use and then shared by later callers. It stays the property of this object,
    // so callers must not delete it.
    if (availabilityVSpace == nullptr) {
        availabilityVSpace = new ClusterAvailabilityVSpace();
        availabilityVSpace->initialize();
    }
    return availabilityVSpace;
}

void cm::deleteClusterAvailabilityVSpace()
{
    delete availabilityVSpace;
    // Cleared so that the next getClusterAvailabilityVSpace builds a fresh space instead of
    // returning the deleted one.
    availabilityVSpace = nullptr;
    for (ResourceAllocation* a : retired_allocations)
        delete a;
    // Emptied so that a further call, such as the destructor's, does not delete the same
    // allocations twice.
    retired_allocations.clear();
}

// The order of the steps matters: whatever can still run is stopped before anything it may use is
// deleted.
cm::~cm()
{
    stopListeners();
    stopSignalThread();
    stopNegotiationThread();
    stopTimers();
    stopMachineQueues();
    delete masterQueue;
    masterQueue = nullptr;
    deleteClusterAvailabilityVSpace();
    for (int i = 0; i < previous_top_dogs.size(); i++)
        delete previous_top_dogs[i];
    previous_top_dogs.clear();
    delete scheduler;
    scheduler = nullptr;
    releaseMachineLine();
    releaseMachineGroups();
    // The hook is withdrawn only when it is still this object's; one that another object has set
    // meanwhile stays. The same holds for the two tests below.
    if (QueueHost::active == this)
        QueueHost::active = nullptr;
    if (JobKeyPool::active == &jobKeys)
        JobKeyPool::active = nullptr;
    delete fairShareTable;
    // Drops the one reference that allocateConfig took. The object is null when that was never
    // called.
    if (configObject)
        configObject->rel_ref("cm::~cm()");
    delete _sync_states;
    if (thecm == this) {
        thecm = nullptr;
        KwMCluster::contactExchange = nullptr;
    }
}

void cm::stopTimers()
{
    // A timer left out of this list is not stopped here and could still fire while the destructor
    // takes the daemon apart.
    IntervalTimer* timers[] = {&localCMPolling,         &partitionCleanup,     &rebalanceTimer,
                               &machineMonitor,         &threadCountTimer,     &inactiveQueue,
                               &rejectQueue,            &wallClockHardQueue,   &wallClockSoftQueue,
                               &assignedQueue,          &deferredQueue,        &reservationSetupQueue,
                               &reservationStartQueue,  &reservationEndQueue,  &reservationRemoveQueue};
    // Every interval first, so that none of them fires while an earlier one
    // is waited for.
    for (IntervalTimer* t : timers)
        t->update_interval(0);
    for (IntervalTimer* t : timers)
        t->wait_till_inactive();
}

// Ends the outbound queues of every machine record in two passes, the first cutting off and the
// second waiting, so the waits do not add up over machines whose exchanges are still open.
void cm::stopMachineQueues()
{
    static const char* const fn = "void cm::stopMachineQueues()";
    cmMachine::queuesClosed = 1;
    std::vector<cmMachine*> machines = machine_snapshot(0, fn);
    // A sender ending its exchange may want the thread control back.
    int had = Thread::loseControl();
    // Every exchange is cut off before any sender is waited for.
    for (cmMachine* m : machines)
        m->shutdownQueues(0);
    for (cmMachine* m : machines)
        m->shutdownQueues(1);
    // Taken back only if this thread had it on entry, so the caller finds the state it left.
    if (had)
        Thread::gainControl();
    release_machines(machines, fn);
}

// Empties the group table under its lock and works on the groups afterwards without it, so that a
// group's lock is never taken here while the table lock is held.
void cm::releaseMachineGroups()
{
    static const char* const fn = "void cm::releaseMachineGroups()";
    typedef Hashtable<int, cmMachineGroup*, hashfunction<int>, std::equal_to<int> > GroupTable;
    std::vector<cmMachineGroup*> listed;
    traced_write_lock(machineGroupLock, fn, "globalMachineGroup_lock");
    for (GroupTable::iterator it = machineGroups.begin(); it != machineGroups.end(); ++it)
        listed.push_back(it.value());
    // From here on no lookup in the table finds a group; the pointers in listed carry on the
    // references the table held.
    machineGroups.clear();
    traced_release(machineGroupLock, fn, "globalMachineGroup_lock");
    for (cmMachineGroup* g : listed) {
        g->lock(fn);
        // Members first collected: each removal changes the member table.
        std::vector<cmMachine*> members;
        cmMachineGroup::Iterator mi;
        for (cmMachine* m = g->getFirstMachine(mi); m != nullptr; m = g->getNextMachine(mi))
            members.push_back(m);
        for (cmMachine* m : members)
            g->delMachine(m);
        // The lock is released before the reference, because rel_ref may drop the last one and the
        // lock would go with the group.
        g->unlock(fn);
        g->rel_ref(fn);
    }
}

// These three are installed by the constructor as the allocators of the base classes, which is why
// they return base pointers to negotiator objects.
Step* cm::allocStep() { return new cmStep(); }
Job* cm::allocJob() { return new cmJob(); }
Machine* cm::alloccmMachine() { return new cmMachine(); }

// Does nothing until the scheduler exists, so machines that become known before that are not
// entered by this call.
void cm::incMachineIndex(cmMachine* m)
{
    if (scheduler != nullptr && m != nullptr)
        scheduler->addMachine(m->machine_number, *m);
}

// ---------------------------------------------------------------- hooks

int cm::initialize(int argc, char** argv)
{
    KwNetProcess::initialize(argc, argv);
    register_negotiator_commands(*this);
    return 0;
}

int cm::commandPeerFits(CommandPrivilege::Peer rule, KwStream& s, Machine* m)
{
    if ((rule == CommandPrivilege::PEER_CLUSTER || rule == CommandPrivilege::PEER_SCHEDD) &&
        store().get_list("MACHINE_LIST").empty())
        return 1;
    return KwNetProcess::commandPeerFits(rule, s, m);
}

const char* cm::netprocessService() { return NegotiatorService; }

int cm::netprocessStreamPort()
{
    // The port can be asked for before the configuration is read; the store is consulted only once
    // configLoaded is set.
    if (!configLoaded)
        return DEFAULT_STREAM_PORT;
    return store().get_int("NEGOTIATOR_STREAM_PORT", DEFAULT_STREAM_PORT);
}

const char* cm::netprocessUnixPath()
{
    // Built once and kept. With an empty communication directory the result is null and nothing is
    // stored, so the next call tries again.
    if (unixPath.empty()) {
        string dir = *commDirectory();
        if (dir.empty())
            return nullptr;
        unixPath = dir;
        unixPath += "/";
        unixPath += NegotiatorUnixStreamFileName;
    }
    // Points into the member, so it stays valid only as long as unixPath is not changed.
    return unixPath.chars();
}

const char* cm::myName() { return cmName; }
const char* cm::myDebugName() { return "cm_debug"; }
const char* cm::myDCEName() { return cmName_DCE; }

// NEGOTIATOR_LOG wins; otherwise LOG gives the directory, so "/var/log" becomes
// "/var/log/NegotiatorLog". With neither set the name is empty, and openLog then opens no file.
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
    // Held in a member because the returned pointer has to outlive this call; the next call
    // replaces the text.
    debugFlagsText = store().get_string("CM_DEBUG").c_str();
    return debugFlagsText.chars();
}

// The default is 64 * 1024 * 1024 bytes, that is 64 MiB.
long cm::get_max_log_size() { return static_cast<long>(store().get_int64("MAX_NEGOTIATOR_LOG", 67108864)); }
long cm::get_max_logbuffer_size() { return store().get_int("NEGOTIATOR_LOG_BUFFER_SIZE", 0); }
int cm::get_trunc_on_open() { return store().get_bool("TRUNC_NEGOTIATOR_LOG_ON_OPEN", 0); }

void cm::openLog()
{
    if (logOpened)
        return;
    // Set before the name is known, so a start without a log file name is not tried again by a
    // later call.
    logOpened = 1;
    form_logfilename(logFileName);
    if (logFileName.empty())
        return;   // the default printer (standard error) stays
    PrinterToFile* out = new PrinterToFile(logFileName.chars(), get_trunc_on_open() ? "w" : "a", get_max_log_size());
    Printer* p = new Printer(out, D_ALWAYS, 0);
    Printer::setDefPrinter(p);
    p->catalog("vorax.cat", cmName, 0);
    // Without flags the printer keeps the D_ALWAYS it was created with.
    const char* flags = get_debugflags();
    if (flags != nullptr && flags[0] != '\0')
        p->setDebugFlags(flags);
}

int cm::init_log()
{
    // Opened before the base's part, so that anything the base logs there already goes to the
    // negotiator's own file.
    openLog();
    return KwNetProcess::init_log();
}

int cm::init_cm() { return 0; }
int cm::init_cm_recovery() { return 0; }

// Creates the configuration object once and holds one reference to it until the destructor;
// further calls change nothing and also return 1.
int cm::allocateConfig()
{
    if (configObject == nullptr) {
        configObject = new KwConfigCM();
        configObject->get_ref("int cm::allocateConfig()");
    }
    return 1;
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
    // The name is a heap copy owned by the listener, so a repeated call has to free the former one
    // before storing another.
    if (collectorListener.serviceName != nullptr)
        free(collectorListener.serviceName);
    collectorListener.serviceName = strdupx(NegotiatorCollectorService);
    collectorListener.address = listenAddress();
    return startStreamConnectionThread(&collectorListener);
}

// Opens the listeners, announces the negotiator to the local master, makes the scale-across
// contact and starts the negotiation thread last. A failure to start that thread shuts the daemon
// down.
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
        // The master is on this same machine, hence the loopback address. The queue is kept in a
        // member until the destructor, and the test above keeps a second call from sending the
        // notice again.
        masterQueue = new MachineQueue(MachineQueue::STREAM_QUEUE, host.chars(), "127.0.0.1", port);
        CMnotifyTxOut* notice = new CMnotifyTxOut();
        masterQueue->enQueue(notice, m);
        if (m)
            m->rel_ref("virtual void cm::startThreads()");
    }

    // The totals are logged under D_ACCOUNT, so without that flag the timer is not started at all.
    if (dprintf_flag_is_set(D_ACCOUNT, 0))
        threadCountTimer.update_interval(300000);

    // A scale-across cluster makes contact with the other central managers
    // of its set: the main cluster with the local ones, a local cluster
    // with the main one.
    switch (scaleAcrossRole()) {
    case SCALE_ACROSS_MAIN:
        KwMCluster::requestRemoteCMContacts();
        break;
    case SCALE_ACROSS_LOCAL:
        requestMainCMContact();
        break;
    default:
        break;
    }

    {
        std::lock_guard<std::mutex> g(negotiationThreadMtx);
        // Set before the start, so that the new thread never runs while the state still says there
        // is none.
        negotiationThreadState = 1;
    }
    int rc = Thread::start(Thread::default_attrs, &cm::negotiateThread, this, 1, "negotiateThread");
    if (rc < 0) {
        {
            std::lock_guard<std::mutex> g(negotiationThreadMtx);
            // Taken back because no thread came into being. The lock is released before shutdown
            // is called below.
            negotiationThreadState = 0;
        }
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

// With a positive maximum cycle delay the reconfiguration is only flagged and a negotiation cycle
// is requested; otherwise it is done at once on this thread.
void cm::handleSighup()
{
    if (Max_CM_cycle_delay.load() >= 1)
        setReconfigFlag(true);
    else
        reconfig();
    if (Max_CM_cycle_delay.load() >= 1) {
        dprintfx(D_NEGOTIATE, 0, "cm::handleSighup() requests NEGOTIATOR CYCLE\n");
        // Posted after the flag was set, so that whoever it wakes finds the request for a
        // reconfiguration.
        postEvent(1);
    }
}

// Gives the cluster's part in a scale-across set. It is SCALE_ACROSS_NONE when there is no cluster
// yet, when the feature is off or when the multicluster record is missing.
int cm::scaleAcrossRole()
{
    KwCluster* c = KwConfig::this_cluster;
    if (c == nullptr || !c->scale_across_enabled)
        return SCALE_ACROSS_NONE;
    KwMCluster* mc = c->getMCluster();
    if (mc == nullptr)
        return SCALE_ACROSS_NONE;
    // Copied before the reference is dropped, because the record may be gone after that.
    int flags = mc->readFlags();
    mc->rel_ref("int cm::scaleAcrossRole()");
    // Main is tested first, so a record with both flags set counts as the main cluster.
    if (flags & KwMCluster::SCALE_ACROSS_MAIN)
        return SCALE_ACROSS_MAIN;
    if (flags & KwMCluster::SCALE_ACROSS_LOCAL)
        return SCALE_ACROSS_LOCAL;
    return SCALE_ACROSS_NONE;
}

// Asks the main cluster for a first contact, and does nothing when either record is missing. Both
// records come with a reference that has to be dropped on every way out.
void cm::requestMainCMContact()
{
    static const char* const fn = "void cm::requestMainCMContact()";
    KwMCluster* self = KwConfig::this_cluster != nullptr ? KwConfig::this_cluster->getMCluster() : nullptr;
    if (self == nullptr)
        return;
    KwMCluster* main = KwMCluster::getMainCluster();
    if (main == nullptr) {
        self->rel_ref(fn);
        return;
    }
    // The callee drops neither reference; they are released here after it returns.
    queueMainCMContact(self, main, 0);
    main->rel_ref(fn);
    self->rel_ref(fn);
}

// Prepares TLS for the contact of a local cluster with its main cluster, if the main cluster's
// record asks for it. A failure is logged and the daemon carries on.
void cm::setUpContactSecurity()
{
    static const char* const fn = "void cm::setUpContactSecurity()";
    if (scaleAcrossRole() != SCALE_ACROSS_LOCAL || KwConfig::this_cluster == nullptr)
        return;
    KwMCluster* main = KwMCluster::getMainCluster();
    if (main == nullptr)
        return;
    // The name and the setting are copied, since both are still needed after the reference to main
    // is dropped.
    string name = main->name;
    const int tls = main->ssl;
    main->rel_ref(fn);
    KwMCluster* self = KwConfig::this_cluster->getMCluster();
    string why;
    if (tls && makeClusterLinkSecurity(self, why) != 0)
        dprintfx(D_ALWAYS, 0,
                 "%s: Unable to initialize the SSL security environment (%s): the contact with the main cluster %s "
                 "cannot be made.\n",
                 fn, why.chars(), name.chars());
    if (self != nullptr)
        self->rel_ref(fn);
}

void cm::queueMainCMContact(KwMCluster* self, KwMCluster* main, int asked)
{
    static const char* const fn = "void cm::queueMainCMContact(KwMCluster*, KwMCluster*, int)";
    FirstRemoteCMContactOutboundTransaction* t = new FirstRemoteCMContactOutboundTransaction(main, self->name);
    t->_asked = asked;
    // The reference is taken inside this log call, so the line cannot be removed alone. It keeps t
    // alive through the queueing below, and its release at the end matches it.
    dprintfx(D_LOCKING, 0, "%s: Transaction reference count incremented to %d\n", fn, t->get_ref(fn));
    SimpleVector<KwMachine*> inbound(0, 5);
    string why;
    // 0 means the list could be made. The first inbound machine is the one that gets the
    // transaction; the others are not tried.
    if (getRemoteInboundScheddList(main->name, inbound, why) == 0 && thecm != nullptr) {
        thecm->queueRemoteCluster(inbound[0], t);
    } else {
        dprintfx(D_ALWAYS, 0,
                 "%s: No inbound job queue daemon is configured for the main cluster %s; the contact transaction "
                 "cannot be queued.\n",
                 fn, main->name.chars());
    }
    const int refs = t->rel_ref(fn);   // t may be gone from here on
    dprintfx(D_LOCKING, 0, "%s: Transaction reference count decremented to %d\n", fn, refs);
}

// Both the signal handlers and a failed start of the negotiation thread end up here.
void cm::shutdown()
{
    // A local cluster of a scale-across set tells the main cluster's
    // central manager that it stops, and waits for the notice to go, at
    // most SCALE_ACROSS_TIMEOUT: an unreachable main cluster does not hold
    // the shutdown up.
    if (scaleAcrossRole() == SCALE_ACROSS_LOCAL) {
        if (KwMCluster* main = KwMCluster::getMainCluster()) {
            // Shared with the transaction, so that one finishing after the wait has timed out
            // still signals an object that exists.
            auto done = std::make_shared<LocalCMShutdownOutboundTransaction::Completion>();
            const int secs = KwConfig::this_cluster != nullptr ? KwConfig::this_cluster->scale_across_timeout : 0;
            // The wait takes place only when the notice was queued; if queueCM refuses it, the
            // shutdown goes on at once and without this message.
            if (main->queueCM(new LocalCMShutdownOutboundTransaction(done, string())) && !done->wait(secs))
                dprintfx(D_ALWAYS, 0,
                         "%s: The shutdown notice to the central manager of cluster %s was not sent within %d "
                         "seconds; the negotiator stops without it.\n",
                         dprintf_command(), main->name.chars(), secs);
            main->rel_ref("void cm::shutdown()");
        }
    }
    // The base stops the main thread's wait; the listeners (the collector
    // listener among them) are closed there, and the program ends with
    // status 0 (see main).
    KwNetProcess::shutdown();
    // handleSighup posts 1 to ask for a cycle; the -1 here follows the base's shutdown, so whoever
    // it wakes finds the daemon already stopping.
    postEvent(-1);
}
