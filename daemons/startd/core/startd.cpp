/*
 * Runs the machine's job-starting daemon. config() does the one-time set-up and reads the
 * configuration, and init_params() turns it into the machine record and run policy; a SIGHUP
 * repeats the reading through do_reconfig() under the configuration write lock. Timers then drive
 * updateContext(), which evaluates the load and reports to the central manager, while step results
 * go through queueStatus() to one queue per job queue daemon. The machine record is shared between
 * threads under its own lock. Shutdown runs on a separate thread, and once its flag is set no
 * timer is started again.
 */
#include "core/startd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <optional>
#include <thread>
#include <vector>

#include "foundation/concurrency/thread.h"
#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_printer.h"
#include "core/kw_config_startd.h"
#include "core/owner_removal.h"
#include "core/startd_linux_cpu_manager.h"
#include "core/startd_linux_mcm.h"
#include "core/startd_linux_mcm_manager.h"
#include "core/startd_linux_pcore.h"
#include "core/startd_linux_pcore_manager.h"
#include "kwapi/net/kw_version.h"
#include "kwapi/config/config_stanza.h"
#include "foundation/objects/kw_config.h"
#include "records/machine/kw_cluster.h"
#include "kwapi/config/config_store.h"
#include "kwapi/config/config_checks.h"
#include "kwapi/process/kw_user.h"
#include "kwapi/expr/kw_expr.h"
#include "kwapi/mail/log_tail.h"
#include "kwapi/mail/mailer.h"
#include "kwapi/process/kernel_root.h"
#include "kwapi/trans/cm_timeout_outbound_transaction.h"
#include "kwapi/trans/machine_queue.h"
#include "kwapi/trans/starter_protocol.h"
#include "protocol/inbound_startd.h"
#include "protocol/startd_job_start_order.h"
#include "protocol/startd_job_cmd.h"
#include "protocol/startd_master_port.h"
#include "kwapi/trans/hierarchical_communique.h"
#include "protocol/send_status_outbound_transaction.h"
#include "records/job/job.h"
#include "records/job/rset_req.h"
#include "core/startd_linux_cpu_affinity.h"
#include "kwapi/status/status_file.h"
#include "kwapi/status/usage_file.h"
#include "steps/startd_step.h"
#include "protocol/send_context_outbound_transaction.h"
#include "records/job/status.h"
#include "records/machine/kw_runclass.h"
#include "records/machine/kw_adapter.h"

// Set by the constructor and cleared by the destructor of the same object. Static entry points
// such as drainStartd() and the timers' actions reach the daemon through it, so they test it for
// null first.
Startd* Startd::theStartd = nullptr;

const char* const StartdUnixStreamFileName = StarterProtocol::STARTD_STREAM_FILE;
const char* const StartdUnixDgramFileName = StarterProtocol::STARTD_DGRAM_FILE;
const char* const DefaultPath = "PATH=/bin:/usr/bin:/usr/ucb:/etc:/usr/etc";

namespace {

const int DEFAULT_STREAM_PORT = 9611;
const int DEFAULT_DGRAM_PORT = 9615;
const int DEFAULT_NEGOTIATOR_PORT = 9614;
const int DEFAULT_COLLECTOR_PORT = 9612;

ConfigStore& store() { return ConfigStore::instance(); }

// The result points into p and lives no longer than p does. "/usr/sbin/startd" gives "startd", a
// name without a slash comes back whole, and a path that ends in a slash gives an empty string.
const char* base_name(const char* p)
{
    const char* s = strrchr(p, '/');
    return s ? s + 1 : p;
}

std::string program_name = "Vorax_startd";

}  // namespace

// Both locks start with the value 1, so the first p() on each passes. configReadings at 0 and
// first_configuration at 1 mark the one-time work still to be done by config(). The parent's pid
// is taken here because check_orphan() later compares the current parent with it.
Startd::Startd(int)
    : count_lock(1, 0), polls_per_update(24), poll_count(0), machine_speed_factor(1.0f), shutdown_lock(1, 0),
      shutting_down(0), pending_count(0), completed_count(0), removed_count(0), vacated_count(0),
      rejected_count(0), suspended_count(0), io_error_drained(0), _io_error_mailed(0), switch_table_drained(0),
      reconfig_adapters(0), dynamic_adapters(0), adapter_reconfig(0), first_configuration(1),
      accountingFlags(0), configReadings(0), cmPort(DEFAULT_NEGOTIATOR_PORT),
      collectorPort(DEFAULT_COLLECTOR_PORT), localMachine(nullptr), cpu_affinity(nullptr), startdConfig(nullptr), startExpr(nullptr), policyExprs{}, msPerSec(1000),
      logOpened(0), startParentPid(getppid()), cmCollectorQueue(nullptr), cmNegotiatorQueue(nullptr), processTracker(nullptr), localStartQueues{}, scheddPort(9605)
{
    theStartd = this;
}

Startd::~Startd()
{
    if (theStartd == this)
        theStartd = nullptr;
    // Each local start queue is told to shut down before it is deleted. The slots are filled on
    // demand by enQueueLocalStart(), so a null slot is normal.
    for (MachineQueue*& q : localStartQueues) {
        if (q != nullptr) {
            q->shutdown();
            delete q;
            q = nullptr;
        }
    }
    // Trackers replaced by a reread were kept until now, because another thread could still have
    // been using the pointer it fetched before the exchange.
    for (ProcessTracker* t : retiredTrackers)
        delete t;
    delete processTracker.exchange(nullptr);
    // delete_first() takes the adapter off the list and the loop then gives up the list's
    // reference, so an adapter that somebody else still holds outlives the daemon object.
    while (KwSwitchAdapter* a = bad_adapters.delete_first())
        a->rel_ref(nullptr);
    if (startExpr != nullptr)
        free_expr(startExpr);
    for (EXPR* e : policyExprs)
        if (e != nullptr)
            free_expr(e);
    if (startdConfig != nullptr)
        startdConfig->rel_ref("Startd::~Startd()");
    delete cpu_affinity;
}

// The mode is held as a number that can be read in one step without the machine lock.
// init_params() stores 1 for PHYSICAL, 2 for LOGICAL and 0 for unbound, which comes out here as an
// empty text.
std::string Startd::cpuAffinityMode()
{
    switch (cpu_affinity_word.load()) {
    case 1: return "PHYSICAL";
    case 2: return "LOGICAL";
    default: return std::string();
    }
}

// Null means that steps run unbound, even when the table object itself exists. The mode is looked
// at on each call, so a reread can switch binding on or off without rebuilding the table.
StartdLinuxCpuAffinity* Startd::affinityTable()
{
    if (cpu_affinity == nullptr)
        return nullptr;
    const std::string mode = cpuAffinityMode();
    return mode == "PHYSICAL" || mode == "LOGICAL" ? cpu_affinity : nullptr;
}

// Can be called repeatedly: only the first call makes the object. The reference taken here is the
// one the destructor gives back.
int Startd::allocateConfig()
{
    if (startdConfig == nullptr) {
        startdConfig = new KwConfigStartd();
        startdConfig->startdWord = 0;
        startdConfig->get_ref("int Startd::allocateConfig()");
    }
    return 1;
}

// ---------------------------------------------------------------- command line

void Startd::usage()
{
    dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 41, "%1$s: Usage: %2$s [-f] [-v] [-d] [-c <directory>]\n",
             dprintf_command(), base_name(program_name.c_str()));
    // _exit() does not flush the stdio streams, so they are flushed first or the last messages
    // would be lost. The same pair ends the daemon at its other fatal points.
    fflush(nullptr);
    ::_exit(1);
}

int Startd::initialize(int argc, char** argv)
{
    if (argc > 0 && argv[0] != nullptr) {
        program_name = argv[0];
        progPath = argv[0];
        progBase = base_name(argv[0]);
    }
    for (int i = 1; i < argc; ++i) {
        const char* w = argv[i];
        // A word that does not begin with a dash is passed over, not rejected.
        if (w[0] != '-')
            continue;
        // An option is exactly a dash and one letter: "-f" goes on to the switch, while "-fv" and
        // a lone "-" end in usage(), which does not return.
        if (strlen(w) > 2 || w[1] == '\0')
            usage();
        switch (w[1]) {
        case 'C':
            // The value is the next word, and advancing i keeps the loop from reading it as an
            // option. When the option is the last word there is no value and the option has no
            // effect.
            if (i + 1 < argc)
                coreDir = argv[++i];
            break;
        case 'c':
            if (i + 1 < argc)
                commOptionDir = argv[++i];
            break;
        case 'd':
            drainFlag = 1;
            drainStartd();
            break;
        case 'f':
            foregroundFlag = 1;
            break;
        case 'i':
            // The value of this option is stepped over and not kept, so that a command line that
            // carries it is still accepted.
            if (i + 1 < argc)
                ++i;
            break;
        case 'v': {
            kw_print_version(base_name(program_name.c_str()));
            Printer::setDefPrinter(nullptr);
            fflush(nullptr);
            ::_exit(0);
        }
        default:
            usage();
        }
    }
    // The commands are registered after the options are parsed, so a run with -v or with a wrong
    // option ends before this point.
    register_startd_commands(*this);
    return 0;
}

// ---------------------------------------------------------------- configuration

int Startd::readConfiguration(int atStart)
{
    // Only the first reading can fail here: 0 makes config() set exit status 1 and give up. A
    // reread goes on with what the store holds afterwards and returns 1.
    if (atStart) {
        if (!kw_config_startup(nullptr))
            return 0;
    } else {
        store().reread();
    }
    setStreamPort(netprocessStreamPort());
    setDgramPort(-1);
    setCommSetting(store().get_string("COMM").c_str());
    KernelRoot::set(store().get_string("KERNEL_ROOT"));
    // The number of milliseconds that count as one configured second; the timers and the wait for
    // the shutdown notice are multiplied by it. With 100, a poll of 5 seconds comes every 500 ms.
    // A value below 1 would give zero or negative intervals, so 1000 takes its place.
    int scale = store().get_int("STARTD_MS_PER_SECOND", 1000);
    msPerSec = scale < 1 ? 1000 : scale;
    // The first name in the list is the central manager used here. An empty list leaves cmHost
    // empty, which makeQueues() and commandPeerFits() take as having no central manager.
    std::vector<std::string> cms = store().get_list("CENTRAL_MANAGER_LIST");
    cmHost = cms.empty() ? "" : cms[0];
    cmPort = store().get_int("NEGOTIATOR_STREAM_PORT", DEFAULT_NEGOTIATOR_PORT);
    collectorPort = store().get_int("COLLECTOR_DGRAM_PORT", DEFAULT_COLLECTOR_PORT);
    scheddPort = store().get_int("SCHEDD_STREAM_PORT", 9605);
    startdPort = netprocessStreamPort();
    // The words are applied from left to right, and A_OFF clears what came before it. "A_ON" gives
    // 3, "A_DETAIL" alone gives 2, "A_ON A_OFF" gives 0 and "A_OFF A_ON" gives 3. Other words
    // change nothing. The sum is built in a local, so the member goes from the old value to the
    // new one without the steps between.
    int acct = 0;
    for (const std::string& w : store().get_list("ACCT")) {
        if (strcasecmp(w.c_str(), "A_ON") == 0)
            acct |= 1 | 2;   // accounting, with the job accounting of the steps
        else if (strcasecmp(w.c_str(), "A_DETAIL") == 0)
            acct |= 2;
        else if (strcasecmp(w.c_str(), "A_OFF") == 0)
            acct = 0;
    }
    accountingFlags = acct;
    // The count selects behaviour elsewhere: at 0 config() does its one-time set-up, and below 2
    // checkProgram() ends the daemon over an unusable program, where later it would drain it.
    configReadings++;
    return 1;
}

// The log is opened at most once. The flag is set before the path is known, so later calls, such
// as the one from init_log(), do nothing, and a reread with another STARTD_LOG does not move the
// log.
void Startd::openLog()
{
    if (logOpened)
        return;
    logOpened = 1;
    form_logfilename(logFileName);
    // With no path configured the default printer stays in place.
    if (logFileName.empty())
        return;
    PrinterToFile* out = new PrinterToFile(logFileName.chars(), get_trunc_on_open() ? "w" : "a", get_max_log_size());
    Printer* p = new Printer(out, D_ALWAYS, 0);
    Printer::setDefPrinter(p);
    p->catalog("vorax.cat", "Vorax_startd", 0);
    const char* flags = get_debugflags();
    if (flags != nullptr && flags[0] != '\0')
        p->setDebugFlags(flags);
}

int Startd::init_log()
{
    openLog();
    return KwNetProcess::init_log();
}

// STARTD_LOG wins when it is set. Otherwise a LOG of "/var/vorax" gives "/var/vorax/StartLog".
// With neither set the name is empty, and openLog() then opens no file.
void Startd::form_logfilename(string& name)
{
    std::string n = store().get_string("STARTD_LOG");
    if (n.empty()) {
        std::string dir = store().get_string("LOG");
        if (!dir.empty())
            n = dir + "/StartLog";
    }
    name = n.c_str();
}

// The text is kept in a member because the caller gets a pointer to its characters; a local would
// be gone on return. The next call replaces it.
const char* Startd::get_debugflags()
{
    debugFlagsText = store().get_string("STARTD_DEBUG").c_str();
    return debugFlagsText.chars();
}

long Startd::get_max_log_size() { return static_cast<long>(store().get_int64("MAX_STARTD_LOG", 67108864)); }
int Startd::get_trunc_on_open() { return store().get_bool("TRUNC_STARTD_LOG_ON_OPEN", 0); }

int Startd::netprocessStreamPort() { return store().get_int("STARTD_STREAM_PORT", DEFAULT_STREAM_PORT); }
int Startd::netprocessDgramPort() { return store().get_int("STARTD_DGRAM_PORT", DEFAULT_DGRAM_PORT); }

// The path is built once and then kept, and the pointer returned refers to the member. While the
// communication directory is unknown nothing is stored and null comes back, so a later call tries
// again.
const char* Startd::netprocessUnixPath()
{
    if (unix_stream_path.empty()) {
        string dir = *commDirectory();
        if (dir.empty())
            return nullptr;
        unix_stream_path = dir;
        unix_stream_path += "/";
        unix_stream_path += StartdUnixStreamFileName;
    }
    return unix_stream_path.chars();
}

const char* Startd::netprocessUnixDgramPath()
{
    if (unix_dgram_path.empty()) {
        string dir = *commDirectory();
        if (dir.empty())
            return nullptr;
        unix_dgram_path = dir;
        unix_dgram_path += "/";
        unix_dgram_path += StartdUnixDgramFileName;
    }
    return unix_dgram_path.chars();
}

// Three cases: the cluster and job queue daemon rules accept what the base class accepts and also
// a peer from the main cluster of a scale-across setup; the central manager rule is decided here
// against cmHost; other rules go to the base class unchanged.
int Startd::commandPeerFits(CommandPrivilege::Peer rule, KwStream& s, Machine* m)
{
    if (rule == CommandPrivilege::PEER_CLUSTER || rule == CommandPrivilege::PEER_SCHEDD)
        return KwNetProcess::commandPeerFits(rule, s, m) || fromScaleAcrossMain(s);
    if (rule != CommandPrivilege::PEER_CENTRAL_MANAGER)
        return KwNetProcess::commandPeerFits(rule, s, m);
    static const char* const fn = "virtual int Startd::commandPeerFits(CommandPrivilege::Peer, KwStream&, Machine*)";
    // A reread can replace cmHost at the same time, so it is copied under the read lock. The lock
    // is given back before the peer is looked up, so a slow look-up does not hold up a reread.
    configReadLock(fn);
    std::string cm = cmHost;
    configUnlock(fn);
    // Without a configured central manager no peer can pass as one.
    if (cm.empty())
        return 0;
    // Either match is enough. The comparison by numeric address comes first, and peerIsHost() is
    // asked only when it fails.
    return StartdJobStartOrder::isAddressOf(StartdJobStartOrder::numericPeer(s.get_fd()), cm) ||
           peerIsHost(s, cm.c_str());
}

int Startd::fromScaleAcrossMain(KwStream& s)
{
    static const char* const fn = "int Startd::fromScaleAcrossMain(KwStream&)";
    // The cheap conditions come first. The cluster must be known, have scale-across enabled and be
    // a local cluster in it, and the peer must come from a remote cluster; otherwise the main
    // cluster is not fetched at all.
    KwCluster* k = KwConfig::this_cluster;
    if (k == nullptr || !k->scale_across_enabled || !k->isScaleAcrossLocal() || !remoteClusterOfPeer(s))
        return 0;
    KwMCluster* main = KwMCluster::getMainCluster();
    // The answer is worked out before the reference is given back, since main may be gone after
    // rel_ref().
    int fits = main != nullptr && main->name == s.peerCluster();
    if (main != nullptr)
        main->rel_ref(fn);
    return fits;
}

int Startd::config()
{
    // True on the first call only, because readConfiguration() raises the count. A reread goes
    // through do_reconfig() and does not come back here.
    if (configReadings == 0) {
        // The factories must be in place before any record is made. Machine::get_machine() further
        // down has to produce a StartdMachine, and the cast after it fails for a record of the
        // plain kind. The steps, start orders and CPU managers made later depend on the same
        // registrations.
        Machine::_allocFcn = &StartdMachine::createStartdMachine;
        CpuManager::registerAlloc(&StartdLinuxCpuManager::allocCpuMgr);
        McmManager::registerAlloc(&StartdLinuxMcmManager::allocMcmMgr);
        PCoreManager::registerAlloc(&StartdLinuxPCoreManager::allocPCoreMgr);
        KwMcm::registerAlloc(&StartdLinuxMcm::allocMcm);
        KwPCore::registerAlloc(&StartdLinuxPCore::allocPCore);
        Step::_allocFcn = &StartdStep::createStartdStep;
        Step::localMachine = [] { return static_cast<KwMachine*>(theStartd != nullptr ? theStartd->machine() : nullptr); };
        JobStartOrder::_allocFcn = &StartdJobStartOrder::allocStartdJobStartOrder;
        HierJobCmd::_allocFcn = &StartdJobCmd::allocStartdJobCmd;
        HierMasterPort::_allocFcn = &StartdMasterPort::allocStartdMasterPort;
        if (!readConfiguration(1)) {
            exitStatus = 1;
            return -1;
        }
        allocateConfig();
        // The log can be opened only now, because its path, size limit and debug flags come from
        // the configuration just read.
        openLog();
        Machine* m = Machine::get_machine(hostName());
        localMachine = dynamic_cast<StartdMachine*>(m);
        // The cast gives null both when no record was made and when the record is not a
        // StartdMachine. The rest of the daemon uses localMachine without testing it in many
        // places, so the start ends here.
        if (localMachine == nullptr) {
            dprintfx(D_ALWAYS, 0, "%s: Cannot make the record of this machine, %s.\n", myName(), hostName());
            exitStatus = 1;
            return -1;
        }
        // The table receives a function that asks for the mode instead of a copy of it, so it
        // follows a CPU_AFFINITY changed by a reread.
        if (cpu_affinity == nullptr)
            cpu_affinity = new StartdLinuxCpuAffinity([this] { return cpuAffinityMode(); });
    }
    if (init_params() != 0) {
        fflush(nullptr);
        exitStatus = 1;
        ::_exit(1);
    }
    dprintfx(D_ALWAYS, 0, "************************************************\n");
    dprintfx(D_ALWAYS, 0, "**          VORAX_STARTD STARTING UP          **\n");
    dprintfx(D_ALWAYS, 0, "************************************************\n");
    dprintfx(D_ALWAYS, 0, "\n");
    // With process tracking on, a second daemon of this machine would
    // track the same starters.
    if (first_configuration && store().get_bool("PROCESS_TRACKING", 0) && check_for_multiple_startd() != 0) {
        dprintfx(D_ALWAYS, 0, "%s: Another %s is running on this machine. Exiting.\n", myName(), myName());
        fflush(nullptr);
        ::_exit(1);
    }
    // Cleared only after init_params(), which uses the flag to record the SMT state found at the
    // start. Clearing it earlier would lose that state, and leaving it set would let a later
    // reading overwrite it.
    first_configuration = 0;
    process_tracking_start();
    return 0;
}

// One program of the configuration that must be executable. On the first
// reading a program that is not ends the daemon; on a rereading it drains
// the daemon and mails the administrators.
void Startd::checkProgram(const string& path, const char* aborting, const char* draining, const char* label)
{
    // An empty path means that no such program is configured, which is allowed.
    if (path.empty())
        return;
    if (access(path.chars(), X_OK) == 0)
        return;
    // errno is saved before anything else, because the calls that follow may change it.
    int err = errno;
    char text[128];
    snprintf(text, sizeof text, "%s", strerror(err));
    // The count is 1 while the first configuration is applied and 2 or more on a reread.
    if (configReadings < 2) {
        dprintfx(D_ALWAYS, 0, aborting, path.chars(), err, text);
        // The throw is caught at the end of the try block in init_params(), which then returns 1,
        // and its caller ends the daemon. A call from outside such a block would need its own
        // handler.
        throw 1;
    }
    dprintfx(D_ALWAYS, 0, draining, path.chars(), err, text);
    // On a reread steps may be running, so the daemon is drained and stays up, and the
    // administrators are told by mail.
    startDrainThread();
    PrologErrorMail(label, path.chars());
}

void Startd::readSwitchTableErrorAction()
{
    std::lock_guard<std::mutex> g(switchTableErrorActionLock);
    switch_table_error_action = store().get_string("ACTION_ON_SWITCH_TABLE_ERROR").c_str();
    dprintfx(0x100000, 0, "ACTION_ON_SWITCH_TABLE_ERROR = %s\n", switch_table_error_action.chars());
}

// Draining runs on its own thread so that the caller is not held up; a reread calls this while it
// holds the configuration lock for writing.
void Startd::startDrainThread()
{
    int rc = Thread::start(Thread::default_attrs, [](void*) { Startd::drainStartd(); }, nullptr, 0,
                           "Startd::drainStartd");
    // A daemon that must drain but cannot start the thread would go on taking steps, so it exits
    // instead.
    if (rc < 0) {
        dprintfx(D_ALWAYS, 0, "Can't start new thread to drain startd. rc = %d\n", rc);
        fflush(nullptr);
        ::_exit(1);
    }
}

// Each name is followed by a blank: the entries "root" and "ops" give "root ops ". An empty list
// gives an empty text.
string Startd::adminRecipients()
{
    string to;
    for (const std::string& a : store().get_list("VORAX_ADMIN")) {
        to += a.c_str();
        to += " ";
    }
    return to;
}

void Startd::PrologErrorMail(const char* kind, const char* path)
{
    dprintfx(0x100000, 0, "Reporting %s access error to administrators.\n", kind);
    LocalMailer m;
    m.initialize(adminRecipients(), string(""), string("Vorlane Reconfig Problem\n"));
    m.append_line("Error accessing %s file: \"%s\" on \"%s\"\n", kind, path, hostName());
    m.append_line("The %s daemon on \"%s\" is being drained.\n\n", myName(), hostName());
    static const char* const text[] = {
        "Please verify that the prolog/epilog file indicated exists on this machine,\n",
        "that the file is in the correct directory, and that the directory and the \n",
        "file have the correct access permissions.  If the file is not going to be \n",
        "available on the machine, remove the specification in the the Vorax_config file.\n\n\n",
        "Once the prolog/epilog problem has been corrected, use the following  \n",
        "procedure to resume the startd: \n\n",
        "\texec:  kwctl -h <host> reconfig.\n",
        "\tverify in all of the logs that there are no more errors - if any errors \n",
        "\t\tare found, the errors need to be fixed and the machine need to be reconfig-ed\n\n",
        "\tWhen reconfig has been executed with out any errors,\n\n",
        "\texec:  kwctl -h <host> resume.\n",
    };
    // The fixed lines are passed as an argument to "%s" and not as the format itself, so a percent
    // sign in one of them would be printed as it stands.
    for (const char* line : text)
        m.append_line("%s", line);
    m.send();
}

void Startd::clean_starter_log(int pid)
{
    std::string base = store().get_string("STARTER_LOG");
    // Without STARTER_LOG there is nothing to merge into, and a pid of 1 or less cannot be a
    // starter's.
    if (base.empty() || pid <= 1)
        return;
    // For a starter with pid 4711 the files are "<STARTER_LOG>.4711" and the same with ".old". The
    // ".old" file is merged first, so its text lands ahead of the other. It gets one try because
    // it may well not exist. The current file gets ten tries with 100 ms between them, up to 900
    // ms of pauses in all.
    std::string log = base + "." + std::to_string(pid);
    clean_starter_pid(log + ".old", 1);
    clean_starter_pid(log, 10);
}

namespace {
void sleep_ms(int ms)
{
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
}  // namespace

// clean_starter_pid() pauses through this pointer, so another function can be put in place of the
// real sleep without a change to the loop.
void (*Startd::starterLogPause)(int ms) = &sleep_ms;

void Startd::clean_starter_pid(const std::string& log, int tries)
{
    std::string target = store().get_string("STARTER_LOG");
    for (int i = 0; i < tries; ++i) {
        starterLogPause(i == 0 ? 0 : 100);
        struct stat st;
        // lstat() does not follow a link, so a symbolic link fails the test for a regular file
        // just as a missing file does. Both count as one used try.
        if (lstat(log.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            dprintfx(0x100000, 0, "Log file %s does not exist, cannot merge with %s. Retry count = %d\n", log.c_str(),
                     target.c_str(), i);
            continue;
        }
        dprintfx(0x100000, 0, "Initiating merge of starter log %s with %s.\n", log.c_str(), target.c_str());
        // Starters can end at the same time. The lock keeps their merges apart, so that the blocks
        // of one log do not land between those of another.
        ControlFreeLock g(starterLogMutex);
        // O_NOFOLLOW on both files refuses a symbolic link put in place after the check above. The
        // target is opened for appending and made when missing.
        int in = open(log.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        int out = open(target.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        int ok = in >= 0 && out >= 0;
        char buf[8192];
        ssize_t n = 0;
        // The loop ends at the end of the file (n is 0), on a read error (n is below 0) or on a
        // short write, which counts as a failure. Only the first of these leaves ok set after the
        // next statement.
        while (ok && (n = read(in, buf, sizeof buf)) > 0)
            ok = write(out, buf, static_cast<size_t>(n)) == n;
        ok = ok && n == 0;
        if (in >= 0)
            close(in);
        if (out >= 0)
            close(out);
        // The starter's own file goes only once all of it is in the log.
        if (ok)
            unlink(log.c_str());
        else
            dprintfx(D_ALWAYS, 0, "Cannot merge starter log %s with %s, errno = %d.\n", log.c_str(), target.c_str(),
                     errno);
        // The tries only cover a file that is not there yet. Once it was found, one merge is
        // attempted and the method returns, whether the merge worked or not.
        return;
    }
}

void Startd::handleIOerror()
{
    // Several threads can meet the error together. exchange() lets only the one that turns the
    // flag from 0 to 1 send the mail, while every call marks the daemon as drained by an error and
    // starts draining.
    if (_io_error_mailed.exchange(1) == 0)
        ioErrorMail();
    io_error_drained = 1;   // cleared when the starter table resumes
    startDrainThread();
}

namespace {

// The daemon's log as the administrators' mails quote it: its path, its
// file name and how many of its last lines (OBITUARY_LOG_LENGTH).
struct QuotedLog {
    std::string path, base;
    int lines;
};

// "/var/log/StartLog" gives the base "StartLog". The callers supply 25 for a missing
// OBITUARY_LOG_LENGTH, so the 20 here applies only when a value of zero or less was configured.
QuotedLog quoted_log(const char* path, int configured)
{
    QuotedLog q;
    q.path = path;
    size_t slash = q.path.rfind('/');
    q.base = slash == std::string::npos ? q.path : q.path.substr(slash + 1);
    q.lines = configured <= 0 ? 20 : configured;
    return q;
}

// Appends the log's last lines under their heading; false when the log
// could not be read (nothing appended). The tail is read here, in the
// daemon: no shell, and no temporary file beside the log.
bool append_log_tail(LocalMailer& m, const QuotedLog& q)
{
    std::vector<std::string> tail;
    // The tail is read before the heading is written, so a failure leaves the mail unchanged and
    // the caller can put another text there.
    if (q.path.empty() || kw_log_tail(q.path.c_str(), q.lines, tail) != 0)
        return false;
    m.append_line("*** The last %d lines of the \"%s\" logfile follow: ***\n\n", q.lines, q.base.c_str());
    for (const std::string& l : tail)
        m.append_line("%s", l.c_str());
    return true;
}

}  // namespace

void Startd::ioErrorMail()
{
    const QuotedLog q = quoted_log(logFileName.chars(), store().get_int("OBITUARY_LOG_LENGTH", 25));
    dprintfx(0x100000, 0, "Reporting file I/O error to administrators.\n");
    LocalMailer m;
    m.initialize(adminRecipients(), string(""), string("Vorlane Problem\n"));
    m.append_line("%s Error attempting to write a status file on \"%s\"\n", q.base.c_str(), hostName());
    m.append_line("The %s daemon on \"%s\" is being drained.\n\n", myName(), hostName());
    // A log that cannot be read does not stop the mail: the failure is noted both in the log and
    // in the mail, and the mail is sent all the same.
    if (!append_log_tail(m, q)) {
        dprintfx(D_ALWAYS, 0, "Can't open %s, unable to append lines from %s\n", q.path.c_str(), q.path.c_str());
        m.append_line("Can't open %s, unable to append lines from %s\n", q.path.c_str(), q.path.c_str());
    }
    m.append_line("\n *** End of the last %d lines of the \"%s\" logfile ***\n\n", q.lines, q.base.c_str());
    m.send();
}

// The event is logged before the mail is made, so the quoted log tail can include it. detail may
// be null. When the log cannot be read the mail goes out without the quotation and without its
// closing line.
void Startd::stepErrorMail(const string& text, const char* logLine, const char* detail)
{
    dprintfx(0x100000, 0, "%s", text.chars());
    dprintfx(0x100000, 0, "%s", logLine);
    LocalMailer m;
    m.initialize(adminRecipients(), string(""), string("Vorlane Problem\n"));
    m.append_line("%s", text.chars());
    if (detail != nullptr)
        m.append_line("%s", detail);
    const QuotedLog q = quoted_log(logFileName.chars(), store().get_int("OBITUARY_LOG_LENGTH", 25));
    if (append_log_tail(m, q))
        m.append_line("\n *** End of the last %d lines of the \"%s\" logfile ***\n\n", q.lines, q.base.c_str());
    m.send();
}

// CPU_AFFINITY gives each starter and its tasks a CPU of their own: PHYSICAL
// counts processor packages, LOGICAL the CPUs the daemon may run on. Any
// other word leaves steps unbound.
static std::string readCpuAffinity(const std::string& word)
{
    // The case of the configured word is ignored, but the result is the upper-case word, since
    // init_params() compares it exactly. "logical" therefore works as LOGICAL.
    if (strcasecmp(word.c_str(), "PHYSICAL") == 0) return "PHYSICAL";
    if (strcasecmp(word.c_str(), "LOGICAL") == 0) return "LOGICAL";
    // An empty value and NONE turn binding off without a message. Any other unknown word does the
    // same but is logged.
    if (!word.empty() && strcasecmp(word.c_str(), "NONE") != 0)
        dprintfx(D_ALWAYS, 0, "CPU_AFFINITY = %s is not valid; steps run unbound.\n", word.c_str());
    return "";
}

// Runs at the start and again on each reread, and anything but 0 makes the caller end the daemon.
// Values are published to the machine record under its write lock, and the run policy is built
// completely on the side and swapped in at the end, so other threads do not meet a half-built
// policy.
int Startd::init_params()
{
    static const char* const fn = "virtual void Startd::init_params()";
    KwNetProcess::init_params();
    // checkProgram() reports a fatal failure by throwing an int. Inside the try no machine lock is
    // held at the calls that can do so.
    try {
        if (startdConfig != nullptr) {
            KwDynamicMachine* dm = dynamic_cast<KwDynamicMachine*>(startdConfig->getDynamicMachine());
            // The cast gives null for a missing object as well as for one of another type.
            // Libraries that are not ready are only logged, and the dynamic adapters are then not
            // set up.
            if (dm == nullptr || dm->ready() == 0)
                dprintfx(0x2020000, 0, "%s: MAVRID libs were NOT loaded successfully!\n", fn);
            else
                set_dynamic_adapters();
        }
        localMachine->writeLock(__PRETTY_FUNCTION__);
        localMachine->reset();
        localMachine->releaseLock(__PRETTY_FUNCTION__);
        readSwitchTableErrorAction();
        machine_speed_factor = getMachineFactor();
        starter_path = store().get_string("STARTER").c_str();
        // Without a starter program no step could run, so this ends the daemon on a reread as well
        // as at the start.
        if (starter_path.empty()) {
            dprintfx(D_ALWAYS, 0, "No Starter executable specified in config file, aborting\n");
            return 1;
        }
        // Both settings are parsed before the machine lock is taken, which keeps the hold short
        // for the threads that wait for the record.
        const int rsetSupport = rset_support_of(store().get_string("RSET_SUPPORT"));
        const std::string affinityMode = readCpuAffinity(store().get_string("CPU_AFFINITY"));
        localMachine->writeLock(__PRETTY_FUNCTION__);
        // The SMT state found at the first reading is the one steps' ends
        // give the node back.
        if (first_configuration) {
            // The local starts as not supported, and buildSmtOrigState() gets its address to fill
            // in. The result goes into both the original and the current state, so the two agree
            // at the start.
            SmtStateType boot = SMT_NOT_SUPPORTED;
            localMachine->smt_state = SMT_NOT_SUPPORTED;
            localMachine->buildSmtOrigState(&boot);
            localMachine->smt_orig_state = boot;
            localMachine->smt_state = boot;
            dprintfx(0x20000, 0, "%s: Got the SMT original boot state = %s.\n", fn, enum_to_string(boot));
        }
        localMachine->rset_support_type = rsetSupport;
        localMachine->cpu_affinity_mode = affinityMode.c_str();
        cpu_affinity_word = affinityMode == "PHYSICAL" ? 1 : affinityMode == "LOGICAL" ? 2 : 0;
        // This counts the CPUs online now, so a reread picks up CPUs that were switched on or off
        // since.
        localMachine->set_cpus(static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
        localMachine->set_startd_running(0);
        localMachine->set_startd_runs_here(1);
        localMachine->set_startd_ckptversion(2);
        localMachine->set_startd_kwversion(string(StartdMachine::DAEMON_VERSION));
        localMachine->set_architecture(string(getMachineArch().c_str()));
        localMachine->set_opsys(string(getMachineOpsys().c_str()));
        // The time stamp of this reading of the configuration.
        CalculateTime();
        localMachine->set_startd_configtime(ConfigTimeStamp);
        localMachine->set_startd_microsec_time(StartdMicroSecTime);
        localMachine->releaseLock(__PRETTY_FUNCTION__);
        localMachine->initState();
        buildAdapterList();
        releaseDir = store().get_string("RELEASEDIR").c_str();
        if (releaseDir.empty()) {
            dprintfx(D_ALWAYS, 0, "RELEASEDIR not specified in config file, aborting\n");
            return 1;
        }
        jobProlog = store().get_string("JOB_PROLOG").c_str();
        jobEpilog = store().get_string("JOB_EPILOG").c_str();
        checkProgram(jobProlog, "Access error for prolog program, %s. errno = %d: %s, aborting.\n",
                     "Access error for prolog program, %s. errno = %d: %s, draining node.\n", "job_prolog");
        checkProgram(jobEpilog, "Access error for epilog program, %s. errno = %d: %s, aborting\n",
                     "Access error for epilog program, %s. errno = %d: %s, draining node.\n", "job_epilog");
    } catch (int) {
        return 1;
    }
    {
        // The poll and the cleaning read this path from other threads while a reread replaces it,
        // so the text is changed under its own lock.
        std::lock_guard<std::mutex> g(executeDirLock);
        executeDir = store().get_string("EXECUTE").c_str();
    }

    // The run policy: the machine's starters and its START expression.
    KwRunpolicy* policy = new KwRunpolicy();
    // The policy is a new object on each reading. It is not visible to other threads until
    // setCurrentRunpolicy() below, so it is filled without a lock.
    policy->max_starters = store().get_int("MAX_STARTERS", 1);
    policy->dstg_max_starters = store().get_int("DSTG_MAX_STARTERS", 0);
    int pre = store().get_int("PRESTARTED_STARTERS", 1);
    // Prestarted starters are bounded in two steps, the negative check first. With MAX_STARTERS 4
    // and DSTG_MAX_STARTERS 1, a value of 8 becomes 5 and a value of -2 becomes 1. With both
    // maxima at 0 that 1 is then reduced to 0 by the second check.
    if (pre < 0) {
        dprintfx(D_ALWAYS, 0, "Prestarted_starters value can't be negative( %d). The default(1) is used.\n", pre);
        pre = 1;
    }
    int sum = policy->max_starters + policy->dstg_max_starters;
    if (pre > sum) {
        dprintfx(D_ALWAYS, 0,
                 "Prestarted_Starters value( %d) can't be more the Max_Starters( %d) and Dstg_Max_Starters(%d). "
                 "Prestarted_Starters are set to Max_Starters + Dstg_Max_Starters(%d).\n",
                 pre, policy->max_starters, policy->dstg_max_starters, sum);
        pre = sum;
    }
    policy->prestarted = pre;
    // The job classes this machine runs and their initiators.
    std::vector<std::pair<std::string, int>> classes;
    std::string why;
    if (!config_parse_run_classes(store().get_string("CLASS"), policy->max_starters, classes, why)) {
        dprintfx(D_ALWAYS, 0, "CLASS is not valid: %s. The machine offers no job classes.\n", why.c_str());
        // The parser may have filled in some classes before it met the error. They are dropped, so
        // a faulty CLASS offers nothing instead of a part of the list. The daemon itself goes on.
        classes.clear();
    }
    for (const auto& c : classes) {
        KwRunclass* rc = new KwRunclass();
        rc->name = c.first.c_str();
        rc->maxStarters = c.second;
        // Each class points back to the policy it belongs to and is then appended to the policy's
        // list.
        rc->policy = policy;
        policy->append_runclass(rc);
        dprintfx(D_FULLDEBUG, 0, "class %s offers %d initiators\n", c.first.c_str(), c.second);
    }
    // This reference stands for the policy being the current one. mergeRunpolicy() gives it back
    // under the same name when the next policy has taken over the counts.
    policy->get_ref("int Startd::init_params()");
    starter_table.prestartedStarters = pre;
    // All the expressions are fetched before the machine lock is taken, and the record then
    // receives the whole set within one hold.
    EXPR* start = store().get_expr("START");
    EXPR* policy_exprs[StartdMachine::POLICY_COUNT];
    for (int i = 0; i < StartdMachine::POLICY_COUNT; ++i)
        policy_exprs[i] = store().get_expr(StartdMachine::policyName(i));
    localMachine->writeLock(__PRETTY_FUNCTION__);
    // The new policy replaces the current one; the merge that carries the
    // steps' counts over runs under this same hold of the machine lock, so
    // that no step that starts or ends in between is lost to the counts.
    policy->previous = localMachine->currentRunpolicy;
    // The order within this hold matters: previous is set first, then the new policy becomes
    // current, and merge_runpolicy() finds the old one through it. On the first reading there is
    // no previous policy and the merge does nothing.
    localMachine->setCurrentRunpolicy(policy);
    localMachine->setStartExpr(start);
    for (int i = 0; i < StartdMachine::POLICY_COUNT; ++i)
        localMachine->setPolicyExpr(i, policy_exprs[i]);
    merge_runpolicy();
    localMachine->releaseLock(__PRETTY_FUNCTION__);
    // The old expressions are freed only after the machine has received the new ones under its
    // write lock, so that no evaluation made under that lock can still be using them. The daemon
    // keeps the new pointers to free them next time.
    if (startExpr != nullptr)
        free_expr(startExpr);
    startExpr = start;
    for (int i = 0; i < StartdMachine::POLICY_COUNT; ++i) {
        if (policyExprs[i] != nullptr)
            free_expr(policyExprs[i]);
        policyExprs[i] = policy_exprs[i];
    }
    return 0;
}

int Startd::init_execute()
{
    // The process environment changes before the rebuild of the steps
    // starts the threads that read it (their status queues).
    init_environ();
    cleanup_execute_dir();
    // The steps found in the execute directory are in the table now: the
    // starters the tracking still follows are looked up among them.
    process_tracking_get_starter_list();
    return 0;
}

std::vector<std::string> Startd::environWithPath(const std::vector<std::string>& env)
{
    std::vector<std::string> out;
    out.reserve(env.size() + 1);
    int path = 0;
    for (const std::string& e : env) {
        if (e.compare(0, 4, "PATH") == 0) {
            // The 16 extra bytes hold ":/etc:/usr/etc", which is 14 characters, and the closing
            // null. "PATH=/bin" becomes "PATH=/bin:/etc:/usr/etc".
            std::vector<char> text(e.size() + 16);
            snprintf(text.data(), text.size(), "%s:/etc:/usr/etc", e.c_str());
            out.push_back(text.data());
            path = 1;
        } else {
            out.push_back(e);
        }
    }
    // An environment without a path gets DefaultPath as a whole entry, so the programs started
    // later have one in any case.
    if (!path)
        out.push_back(DefaultPath);
    return out;
}

void Startd::init_environ()
{
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        env.push_back(*e);
    std::vector<std::string> next = environWithPath(env);
    // The new array and its texts live as long as the process; the old
    // ones stay in place for whoever still reads them.
    char** arr = new char*[next.size() + 25];
    size_t i = 0;
    for (; i < next.size(); ++i)
        arr[i] = strdup(next[i].c_str());
    // Readers of environ stop at the null entry, so it must follow the last text. The array is
    // complete before environ is pointed at it.
    arr[i] = nullptr;
    environ = arr;
    // Kept reachable for the whole run, whatever later replaces environ
    // (never destroyed, not even at exit).
    static std::vector<char**>* made = new std::vector<char**>();
    made->push_back(arr);
    dprintfx(0x20000, 0, "New environment\n");
    for (char** e = environ; *e != nullptr; ++e)
        dprintfx(0x20000, 0, "%s\n", *e);
}

int Startd::IsAnActiveProcess(int) { return 1; }

int Startd::check_for_multiple_startd() { return 0; }

StartdStep* Startd::getStepFromPID(int) { return nullptr; }

double Startd::getMachineSpeed()
{
    double speed = 1.0;
    if (ConfigStanza* st = store().get_stanza(hostName(), STANZA_MACHINE)) {
        const char* v = st->value("speed");
        if (v != nullptr && *v != '\0') {
            char* end = nullptr;
            // Only a text that is a positive number from beginning to end counts. "1.5" gives 1.5,
            // while "1.5x", "0", "-2" and an empty value leave the speed at 1.0.
            double d = strtod(v, &end);
            if (end != nullptr && *end == '\0' && d > 0.0)
                speed = d;
        }
        // The value's text belongs to the stanza, so the reference is given back only after the
        // text has been parsed.
        st->rel_ref("double Startd::getMachineSpeed()");
    }
    return speed;
}

int Startd::getReservationPermitted()
{
    int permitted = 0;
    if (ConfigStanza* st = store().get_stanza(hostName(), STANZA_MACHINE)) {
        // Any number other than 0 is reduced to 1, and a machine without a stanza or without the
        // key gives 0.
        permitted = st->int_value("reservation_permitted", 0) != 0 ? 1 : 0;
        st->rel_ref("int Startd::getReservationPermitted()");
    }
    return permitted;
}

namespace {

// The text of key in this machine's stanza, else the kernel's name.
std::string stanza_or_kernel(ConfigStore& cfg, const char* host, const char* key, std::string (*kernel)())
{
    // The value is copied before the stanza is released, since its text may go with the stanza. An
    // empty value counts as missing, so the kernel is asked then too. When uname() fails the
    // result is empty.
    std::string v;
    if (ConfigStanza* st = cfg.get_stanza(host, STANZA_MACHINE)) {
        if (const char* t = st->value(key)) v = t;
        st->rel_ref("stanza_or_kernel");
    }
    return v.empty() ? kernel() : v;
}

std::string kernel_machine()
{
    struct utsname u;
    return uname(&u) == 0 ? u.machine : "";
}

std::string kernel_system()
{
    struct utsname u;
    return uname(&u) == 0 ? u.sysname : "";
}

}  // namespace

std::string Startd::getMachineArch() { return stanza_or_kernel(store(), hostName(), "arch", kernel_machine); }

std::string Startd::getMachineOpsys() { return stanza_or_kernel(store(), hostName(), "opsys", kernel_system); }

float Startd::getMachineFactor()
{
    // limitsUnFactor() multiplies CPU times by this factor, so zero or a negative number would
    // wipe them out or turn their sign; such a value is replaced by 1.
    float f = static_cast<float>(store().get_double("MACHINE_SPEED", 1.0));
    return f > 0.0f ? f : 1.0f;
}

namespace {

// The owner of an entry of the execute directory, for a removal asked
// without one; -1 (logged) when it cannot be found.
uid_t entry_owner(const std::string& path)
{
    // lstat() gives the owner of a symbolic link itself and not that of its target, which is the
    // right one for removing the entry.
    struct stat st;
    if (lstat(path.c_str(), &st) == 0)
        return st.st_uid;
    dprintfx(D_ALWAYS, 0, "CLEANUP_DIR: Cannot stat %s. errno = %d.  Directory may not be removable\n", path.c_str(),
             errno);
    return static_cast<uid_t>(-1);
}

}  // namespace

void Startd::cleanup_file(const char* name, uid_t uid)
{
    // An entry named exactly "core" is left alone.
    if (strcmp(name, "core") == 0)
        return;
    const std::string path = std::string(executeDirectory().chars()) + "/" + name;
    dprintfx(D_ALWAYS, 0, "Cleanup: erasing %s\n", path.c_str());
    // The value -1 means that the caller does not know the owner, so it is looked up from the
    // entry itself. Callers that have just examined the entry pass the owner they found.
    if (uid == static_cast<uid_t>(-1) && (uid = entry_owner(path)) == static_cast<uid_t>(-1))
        return;   // no owner known: nothing is removed
    // The entry is unlinked where it is, without following a link; the
    // owner must be a known user.
    char* buf = nullptr;
    size_t size = 0;
    struct passwd pw;
    int known = getpwuid_kw(uid, &pw, &buf, &size) == 0;
    // getpwuid_kw() puts the record's texts in a buffer that belongs to the caller. Only the
    // result is used here, so the buffer can go at once; nothing in pw may be read after this.
    free(buf);
    if (!known) {
        dprintfx(D_ALWAYS, 0, "Cleanup: the owner (uid %d) of %s/%s is unknown; it is not removed.\n",
                 static_cast<int>(uid), executeDirectory().chars(), name);
        return;
    }
    int dfd = open(executeDirectory().chars(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return;
    // The name is taken relative to the opened directory. With flags 0 only entries that are not
    // directories are removed; a directory has to go through cleanup_dir().
    unlinkat(dfd, name, 0);
    close(dfd);
}

void Startd::cleanup_dir(const char* name, uid_t uid)
{
    std::string path = std::string(executeDirectory().chars()) + "/" + name;
    dprintfx(D_ALWAYS, 0, "Cleanup_dir: Job %s Removing directory.\n", path.c_str());
    if (uid == static_cast<uid_t>(-1) && (uid = entry_owner(path)) == static_cast<uid_t>(-1))
        return;
    // The tree is emptied by a child that runs as the entry's owner, with 60 seconds to do it.
    // When anything stays behind or the time runs out the directory is kept, and the step below is
    // not tried.
    if (OwnerRemoval::emptyAs(path, uid, 60000) != 0) {
        dprintfx(D_ALWAYS, 0, "Job %s Cannot remove directory\n", path.c_str());
        return;
    }
    int dfd = open(executeDirectory().chars(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return;
    // Only the empty top-level directory is left for the daemon itself. AT_REMOVEDIR refuses a
    // directory that is not empty, so something created in it meanwhile makes this fail and the
    // directory stays.
    if (unlinkat(dfd, name, AT_REMOVEDIR) != 0) {
        dprintfx(D_ALWAYS, 0, "Failed to remove %s, errno(%d)\n", path.c_str(), errno);
        dprintfx(D_ALWAYS, 0, "Job %s Cannot remove directory\n", path.c_str());
    }
    close(dfd);
}

// Sorts what an earlier run left behind. Status files are rebuilt into steps, directories and
// usage files stay as long as their step's status file is there, and the rest is erased. An
// execute directory that cannot be opened ends the daemon, because steps could not run without it.
void Startd::cleanup_execute_dir()
{
    if (executeDirectory().empty())
        return;
    DIR* d = opendir(executeDirectory().chars());
    if (d == nullptr) {
        dprintfx(D_ALWAYS, 0, "Cannot open execute dir, %s, errno = %d. Exiting.\n", executeDirectory().chars(), errno);
        fflush(nullptr);
        ::_exit(1);
    }
    // The directory of ended steps' status files belongs to root alone,
    // so that no other user can plant status files in it.
    std::string terminated = std::string(executeDirectory().chars()) + "/terminated";
    // A directory that exists already is the usual case and not an error. Whether what exists is
    // acceptable is decided by the next check.
    if (mkdir(terminated.c_str(), 0700) != 0 && errno != EEXIST) {
        dprintfx(D_ALWAYS, 0, "Cannot create terminated dir, %s, errno = %d. Exiting.\n", terminated.c_str(), errno);
        closedir(d);
        fflush(nullptr);
        ::_exit(1);
    }
    struct stat tst;
    // lstat() refuses a symbolic link, and the owner must be the user this daemon runs as. mkdir()
    // alone would report EEXIST for a file, a link or someone else's directory too. The message
    // names EEXIST because errno may not be set when one of the other tests fails.
    if (lstat(terminated.c_str(), &tst) != 0 || !S_ISDIR(tst.st_mode) || tst.st_uid != geteuid()) {
        dprintfx(D_ALWAYS, 0, "Cannot create terminated dir, %s, errno = %d. Exiting.\n", terminated.c_str(),
                 EEXIST);
        closedir(d);
        fflush(nullptr);
        ::_exit(1);
    }
    // mkdir() set the mode only if it made the directory just now; one from an earlier run may
    // have other permissions.
    chmod(terminated.c_str(), 0700);
    // The names are collected first and the directory is closed, because the loop below removes
    // entries and readdir() need not give a steady list while that happens.
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    closedir(d);
    std::string exec = executeDirectory().chars();
    for (const std::string& name : names) {
        std::string path = exec + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            // An entry that cannot be examined is left where it is, and the rest are still
            // handled.
            dprintfx(D_ALWAYS, 0, "Could not stat file %s errno = %d\n", path.c_str(), errno);
            continue;
        }
        if (name.compare(0, 10, "job_status") == 0) {
            // Only a root-owned regular file is taken as a status file.
            if (S_ISREG(st.st_mode) && st.st_uid == geteuid())
                starter_table.reconstruct_step(name.c_str());
            else
                cleanup_file(name.c_str(), st.st_uid);
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (name == "terminated")
                continue;
            // The directory carries the step's name: "h1.5.0" is kept while "job_status.h1.5.0"
            // exists and is removed otherwise.
            struct stat sst;
            if (stat((exec + "/job_status." + name).c_str(), &sst) != 0)
                cleanup_dir(name.c_str(), st.st_uid);
            continue;
        }
        // "job_usage." is 10 characters long, so a longer name has a step after the dot.
        // "job_usage.h1.5.0" is kept while "job_status.h1.5.0" exists. Without it the file falls
        // through to the erasing below.
        if (name.compare(0, 9, "job_usage") == 0 && name.size() > 10) {
            struct stat sst;
            if (stat((exec + "/job_status." + name.substr(10)).c_str(), &sst) == 0)
                continue;
        }
        cleanup_file(name.c_str(), st.st_uid);
    }
    // An age of 0 minutes takes up the ended steps without waiting, since nothing from before the
    // start is still working on them.
    check_terminated_dir(0);
}

void Startd::makeQueues()
{
    if (cmCollectorQueue != nullptr) {
        // The queue is shut down before it is deleted, and both pointers to it are cleared so that
        // no later report is given to the deleted queue.
        cmCollectorQueue->shutdown();
        delete cmCollectorQueue;
        cmCollectorQueue = nullptr;
        collectorQueue = nullptr;
    }
    // Without a central manager there is no queue for now. centralManagerChange() calls this again
    // once a host is known.
    if (cmHost.empty())
        return;
    cmCollectorQueue = new MachineQueue(MachineQueue::STREAM_QUEUE, cmHost.c_str(), "", collectorPort);
    setCollectorQueue(cmCollectorQueue);
    // The negotiator's stream port takes the reports of the steps' limits
    // (StepLimitCmd); the queue is made once and follows the central
    // manager from then on.
    if (cmNegotiatorQueue == nullptr) {
        cmNegotiatorQueue = new MachineQueue(MachineQueue::STREAM_QUEUE, cmHost.c_str(), "", cmPort);
        setNegotiatorQueue(cmNegotiatorQueue);
    }
}

int Startd::enQueueLocalStart(OutboundTransAction* t)
{
    // The queue with the fewest starts waiting or running: a start waits
    // behind another only when every start thread is busy.
    ControlFreeLock g(localQueueMutex);
    // With 2, 0 and 1 starts in the queues the second is taken and the third is not looked at.
    // With 2, 1 and 1 the earlier of the equal ones wins. A missing queue is made only when the
    // search reaches it, so new ones appear only while those before them are busy.
    MachineQueue* best = nullptr;
    int fewest = 0;
    for (MachineQueue*& q : localStartQueues) {
        if (q == nullptr)
            q = new MachineQueue(localMachine != nullptr ? localMachine->name.chars() : "local");
        int n = q->queuedCount();
        if (best == nullptr || n < fewest) {
            best = q;
            fewest = n;
        }
        if (n == 0)
            break;
    }
    // Queued under the lock, so that two starts arriving together do not
    // both take the same idle queue.
    return best->enQueue(t, localMachine);
}

int Startd::init_queues()
{
    KwNetProcess::init_queues();
    makeQueues();
    return 0;
}

// ---------------------------------------------------------------- threads

void Startd::startThreads()
{
    static const char* const fn = "virtual void Startd::startThreads()";
    // A reread (SIGHUP) may run as soon as the signal thread does: what is
    // taken from the configuration here is taken under its lock.
    configReadLock(fn);
    // The adapters are queued before the timers start, so they go ahead of the first context
    // report that a poll produces.
    queueCollector(new SendAllAdaptersOutboundTransaction(localMachine));
    init_wakeup_timers();
    startStreamConnectionThread();
    startUnixConnectionThread();
    startUnixDgramConnectThread();
    HierarchicalCommunique::setPort(KW_ROUTE_STARTD, netprocessStreamPort());
    HierarchicalCommunique::setPort(KW_ROUTE_SCHEDD, scheddPort);
    configUnlock(fn);
    // The prestarters' thread is started after the configuration lock has been given back, so the
    // lock is not held across its start.
    starter_table.startPrestartersThread();
    Thread::synchronize();
}

Startd::TimerPlan Startd::planTimers(int freq, int ppu, int acct, int limit, int accountingOn, int msPerSec,
                                     int currentPpu)
{
    // Only works out the intervals and touches no timer. With a poll of 5, 24 polls per update,
    // accounting 300, limit 0, accounting on and 1000 ms per second, poll is 5000, the limit
    // becomes 24 * 5000 = 120000 and the accounting period is 300000. The two differ, so each gets
    // a timer of its own.
    TimerPlan t;
    t.poll = freq * msPerSec;
    if (freq == 0) {
        dprintfx(D_ALWAYS, 0, "Invalid \"%s\": %d. Using default.\n", "POLLING_FEQUENCY", 0);
        t.poll = 5 * msPerSec;
    }
    dprintfx(D_ALWAYS, 0, "Set %s to %d\n", "POLLING_FREQENCY", t.poll / msPerSec);
    // A value of 0 keeps the number of polls in use, so a reread with a bad value does not change
    // the rhythm.
    t.pollsPerUpdate = currentPpu;
    if (ppu == 0)
        dprintfx(D_ALWAYS, 0, "Invalid \"POLLS_PER_UPDATE\". Using default.\n");
    else
        t.pollsPerUpdate = ppu;
    dprintfx(D_ALWAYS, 0, "Set %s to %d\n", "POLLS_PER_UPDATE", t.pollsPerUpdate);
    int A = acct * msPerSec;
    if (acct == 0) {
        dprintfx(D_ALWAYS, 0, "Invalid \"%s\": %d. Using default.\n", "JOB_ACCT_Q_POLICY", 0);
        A = 300 * msPerSec;
    }
    dprintfx(D_ALWAYS, 0, "Set %s to %d\n", "JOB_ACCT_Q_POLICY", A / msPerSec);
    // The accounting timer needs an interval only when job accounting is on. A itself stays as it
    // is, because it also bounds the limit check below when accounting is off.
    int Aused = accountingOn ? A : 0;
    int L = limit * msPerSec;
    if (limit == 0) {
        L = t.pollsPerUpdate * t.poll;
        dprintfx(D_ALWAYS, 0, "Invalid \"%s\": %d. Using default.\n", "JOB_LIMIT_POLICY", 0);
    }
    dprintfx(D_ALWAYS, 0, "Set %s to %d\n", "JOB_LIMIT_POLICY", L / msPerSec);
    // The limit check never runs less often than the accounting period.
    if (L > A)
        L = A;
    // Equal periods share one timer, so both jobs are done in one tick. With accounting on and
    // both settings at 300, combined is 300000. With accounting off Aused is 0, so a limit of 300
    // gives acct 0 and limit 300000.
    if (Aused == L) {
        t.combined = L;
    } else {
        t.acct = Aused;
        t.limit = L;
    }
    // These two are fixed and not configurable: an hour for the look at the ended steps and two
    // seconds for the status timer, both scaled by msPerSec.
    t.terminated = 3600 * msPerSec;
    t.status = 2 * msPerSec;
    return t;
}

void Startd::init_wakeup_timers()
{
    // A quick way out without the lock. The test that counts is the one repeated under
    // shutdown_lock below.
    if (shutting_down.load())
        return;
    TimerPlan t = planTimers(store().get_int("POLLING_FREQUENCY", 5), store().get_int("POLLS_PER_UPDATE", 24),
                             store().get_int("JOB_ACCT_Q_POLICY", 300), store().get_int("JOB_LIMIT_POLICY", 0),
                             (accountingFlags & 2) != 0, msPerSec, polls_per_update.load());
    polls_per_update = t.pollsPerUpdate;
    shutdown_lock.p();
    // shutdown() sets the flag while it holds this lock. The intervals are therefore either set
    // before the flag, and cancelAllTimers() stops them, or not set at all. Without this second
    // test a reread could start the timers again on a daemon that is ending.
    if (shutting_down.load()) {
        shutdown_lock.v();
        return;
    }
    context_timer.update_interval(t.poll);
    job_acct_limit_timer.update_interval(t.combined);
    acct_timer.update_interval(t.acct);
    limit_timer.update_interval(t.limit);
    terminated_job_timer.update_interval(t.terminated);
    status_timer.update_interval(t.status);
    shutdown_lock.v();
}

void Startd::cancelAllTimers()
{
    // All six stop: a combined accounting and limit timer left running
    // would go on working on a daemon that is ending.
    IntervalTimer* timers[] = {&context_timer, &acct_timer, &limit_timer, &terminated_job_timer, &status_timer,
                               &job_acct_limit_timer};
    // All intervals go to 0 before the first wait, so no timer starts another round while a
    // different one is being waited for. On return none of the six is at work.
    for (IntervalTimer* t : timers)
        t->update_interval(0);
    for (IntervalTimer* t : timers)
        t->wait_till_inactive();
}

// A count of 0 makes the next poll send the machine's context, and the wake-up makes that poll
// come now and not at its usual time.
void Startd::earlyUpdate()
{
    poll_count = 0;
    if (!shutting_down.load())
        context_timer.wakeup();
}

// Called for a change in a step. A machine whose updates are suppressed waits for its regular
// poll.
void Startd::stepEventUpdate()
{
    StartdMachine* m = machine();
    if (m == nullptr || !m->update_suppressed)
        earlyUpdate();
}

void Startd::xEvent()
{
    StartdMachine* m = machine();
    if (m == nullptr)
        return;
    // One aligned word, read by the next idle computation without the
    // machine lock.
    __atomic_store_n(&m->lastXEventTime, static_cast<int>(time(nullptr)), __ATOMIC_RELAXED);
    // Unlike earlyUpdate() this leaves the poll count alone: the load is evaluated at once, but
    // the context goes out only when it is due or when the evaluation asks for it.
    if (!m->update_suppressed && !shutting_down.load())
        context_timer.wakeup();
}

void Startd::updateContext()
{
    if (shutting_down.load())
        return;
    // The evaluation comes before the test of the count because it may set the count to 0, and the
    // context then goes out in this same poll.
    evaluate_situation();
    if (poll_count.load() == 0)
        update_central_manager();
    // With 24 polls per update the count runs from 0 to 23 and the context is sent at 0. The
    // comparison is >= and not == because a reread can lower the limit below the count: at 20 with
    // a new limit of 12, the next value 21 goes back to 0.
    int next = poll_count.load() + 1;
    if (next >= polls_per_update.load())
        next = 0;
    poll_count = next;
}

void Startd::evaluate_situation()
{
    setup_zentik_subscription();
    checkReconfigAdapters();
    // A reread sets the execute directory again while the poll runs.
    string execute = executeDirectory();
    // The load and the state text are set within one hold, so a reader of the record does not see
    // a new load with an old state. The starter table adds its part to the text before it is
    // stored.
    localMachine->writeLock(__PRETTY_FUNCTION__);
    int early = localMachine->evaluateLoad(execute.chars());
    string state;
    localMachine->getStateInfo(state);
    starter_table.getGlobalStateInfo(state);
    localMachine->set_startd_state(state);
    localMachine->releaseLock(__PRETTY_FUNCTION__);
    // The steps' policy expressions read the load just evaluated.
    starter_table.evaluate_situation();
    restoreWindows();
    dprintfx(0x20000, 0, "Exiting evaluate_situation\n");
    // A change worth reporting: updateContext() tests the count right after this method and sends
    // the context.
    if (early)
        poll_count = 0;
}

void Startd::update_central_manager()
{
    localMachine->writeLock(__PRETTY_FUNCTION__);
    // The memory figures are refreshed just before the report that carries them, so they are not
    // older than the rest of it.
    localMachine->memoryRealVirtual();
    localMachine->releaseLock(__PRETTY_FUNCTION__);
    localMachine->evaluateConfig();
    queueCollector(new SendContextOutboundTransaction(localMachine));
}

// ---------------------------------------------------------------- signals

void Startd::set_sigs()
{
    registerSignal(SIGINT);
    registerSignal(SIGHUP);
    registerSignal(SIGTERM);
    registerSignal(SIGQUIT);
    Thread::origin_thread->signal_setup(SIGPIPE);
}

// An immediate end: the starters are not told and no notice goes to the central manager.
// handleSigint() does the same; the orderly way is SIGTERM.
void Startd::handleSigquit()
{
    dprintfx(0x100000, 0, "SIGQUIT occurred, shutting down startd.\n");
    fflush(nullptr);
    ::_exit(1);
}

void Startd::handleSigint()
{
    dprintfx(0x100000, 0, "Received SIGINT.\n");
    fflush(nullptr);
    ::_exit(1);
}

void Startd::handleSigterm()
{
    dprintfx(0x100000, 0, "Received SIGTERM, killing child processes.\n");
    // Only starts the shutdown thread, so the thread that handles signals returns at once and is
    // not tied up while the starters end.
    sigShutdown();
}

void Startd::handleSighup()
{
    static const char* const fn = "virtual void Startd::handleSighup()";
    dprintfx(0x100000, 0, "SIGHUP occurred.\n");
    // Held for writing across the whole reread, so commandPeerFits() and other holders of the read
    // lock see the settings from before or after it and no mixture.
    configWriteLock(fn);
    reconfig();
    // The poll right after a rereading sends the machine's context.
    if (!shutting_down.load())
        earlyUpdate();
    configUnlock(fn);
}

void Startd::merge_runpolicy()
{
    // The caller holds the machine's write lock, as init_params() does, because the counts of two
    // policies are moved here.
    if (localMachine != nullptr)
        mergeRunpolicy(localMachine->currentRunpolicy);
}

void Startd::mergeRunpolicy(KwRunpolicy* current)
{
    // No previous policy means that this is the first one or that it was merged already, so a
    // second call does no harm.
    if (current == nullptr || current->previous == nullptr)
        return;
    KwRunpolicy* prev = current->previous;
    // Steps keep running across a reread, so the number of starters in use moves on to the new
    // policy as it is, even when it is above the new maximum.
    current->startersUsed = prev->startersUsed;
    current->dstgStartersUsed = prev->dstgStartersUsed;
    for (int i = 0; i < current->classCount(); ++i) {
        KwRunclass* rc = current->runclass(i);
        KwRunclass* old = prev->get_runclass(rc->name.chars());
        if (old == nullptr)
            continue;
        // A class that was being drained goes on draining after a reread, whatever its new maximum
        // says.
        if (old->flags & KwRunclass::DRAINING) {
            rc->flags |= KwRunclass::DRAINING;
        } else if (old->startersUsed > rc->maxStarters) {
            // More starters run than the new maximum allows. With 5 in use and a maximum lowered
            // to 3 the class is marked as partially draining; the steps that run are not touched.
            rc->flags |= KwRunclass::DRAINING_PARTIALLY;
            if (strcasecmp(rc->name.chars(), "data_stage") == 0)
                dprintfx(0x100000, 0,
                         "class \"%s\" is draining partially(class used starters %d, class max starters %d, machine "
                         "dstg max starters %d).\n",
                         rc->name.chars(), old->startersUsed, rc->maxStarters, current->dstg_max_starters);
            else
                dprintfx(0x100000, 0,
                         "class \"%s\" is draining partially(class used starters %d, class max starters %d, machine "
                         "max starters %d).\n",
                         rc->name.chars(), old->startersUsed, rc->maxStarters, current->max_starters);
        }
        rc->startersUsed = old->startersUsed;
        for (int k = 0; k < old->stepIds.size(); ++k)
            rc->stepIds.insert(old->stepIds[k]);
        // Each class carried over is taken out of the old policy, so what is left there after the
        // loop is exactly what the new configuration no longer names.
        prev->remove_runclass(old->name.chars());
    }
    // What is left was removed from the configuration: a class with steps
    // stays, offering nothing, until its last step ends.
    SimpleVector<KwRunclass*> kept(0, 5);
    // Taking the first class and removing it shortens the list on each turn, so the loop ends
    // without an index that would shift under the removals.
    while (prev->classCount() > 0) {
        KwRunclass* old = prev->runclass(0);
        if (old->startersUsed > 0) {
            old->flags |= KwRunclass::UNCONFIGURED;
            old->maxStarters = 0;
            kept.insert(old);
            // The extra reference keeps the class alive when it is removed from the old policy
            // just below. It is given back once the new policy has the class in its list.
            old->get_ref("Startd::mergeRunpolicy");
        }
        prev->remove_runclass(old->name.chars());
    }
    current->append_runclass_list(kept);
    for (int i = 0; i < kept.size(); ++i)
        kept[i]->rel_ref("Startd::mergeRunpolicy");
    // The link is cleared before the old policy loses the reference that init_params() took for
    // it, so the current policy does not keep a pointer to an object that may be gone.
    current->previous = nullptr;
    prev->rel_ref("int Startd::init_params()");
}

void Startd::reconfig() { do_reconfig(); }

void Startd::markConfigCategories()
{
    if (localMachine == nullptr)
        return;
    localMachine->readLock(__PRETTY_FUNCTION__);
    const int current = localMachine->currentRunpolicy != nullptr;
    localMachine->releaseLock(__PRETTY_FUNCTION__);
    if (current)
        KwConfig::categories[0] = 3;
}

// The caller holds the configuration write lock. The order is fixed: the settings are read first,
// then the central manager's queues follow, then the machine record and policy are rebuilt, and
// the timers are planned last from the new values.
void Startd::do_reconfig()
{
    if (shutting_down.load())
        return;
    dprintfx(D_STARTD, 0, "Rereading configuration files.\n");
    markConfigCategories();
    // readConfiguration() overwrites both values, so they are saved for the comparison after it.
    std::string cmBefore = cmHost;
    int portBefore = collectorPort;
    readConfiguration(0);
    // Another central manager in the list: the reports go there from now on.
    if (!cmHost.empty() && (cmHost != cmBefore || collectorPort != portBefore)) {
        dprintfx(D_ALWAYS, 0, "The central manager is now %s.\n", cmHost.c_str());
        centralManagerChange(cmHost);
    }
    // A reread that leaves the machine without a usable set-up ends the daemon at once, just as at
    // the start.
    if (init_params() != 0) {
        fflush(nullptr);
        ::_exit(1);
    }
    reviewWindows();
    // A rereading for adapter changes leaves process tracking and the
    // prestarted starters as they are.
    if (!adapter_reconfig.load())
        process_tracking_start();
    init_wakeup_timers();
    localMachine->writeLock(__PRETTY_FUNCTION__);
    localMachine->setChangebits();
    localMachine->releaseLock(__PRETTY_FUNCTION__);
    if (!adapter_reconfig.load())
        starter_table.postPrestarters(StarterTable::POST_RECONFIG);
    queueCollector(new SendAllAdaptersOutboundTransaction(localMachine));
}

void Startd::sigShutdown()
{
    // shutdown() waits for the starters and the timers and takes the configuration lock for
    // writing. On the calling thread, which may be a signal handler's or a poll's, it could end up
    // waiting for its own caller, so it gets a thread of its own.
    int rc = Thread::start(Thread::default_attrs, &Startd::startShutdown, this, 0, "Startd::startShutdown");
    if (rc < 0) {
        dprintfx(D_ALWAYS, 0, "Cannot start new shutdown thread. rc = %d\n", rc);
        fflush(nullptr);
        ::_exit(1);
    }
}

void Startd::startShutdown(void* self) { static_cast<Startd*>(self)->shutdown(); }

void Startd::shutdown()
{
    static const char* const fn = "void Startd::shutdown()";
    shutdown_lock.p();
    // Two signals can start two of these threads. exchange() lets the first go on, and the second
    // gives the lock back and leaves.
    if (shutting_down.exchange(1) != 0) {
        shutdown_lock.v();
        return;
    }
    dprintfx(D_ALWAYS, 0, "%s shutting down now.\n", myName());
    // The starters are told first, so that they can end while the notice is being queued.
    starter_table.kill_starters(StarterProtocol::SIG_SHUTDOWN);
    // Reports still waiting for the central manager are dropped: the
    // shutdown notice is the last word and must not wait behind them.
    int queued = cmCollectorQueue != nullptr;
    if (queued) {
        cmCollectorQueue->purgeAll();
        // The transaction gets shutdownSync, which is waited on further down; the object is a
        // member, so it stays valid even when that wait gives up.
        queueCollector(new StartdShutdownOutboundTransaction(&shutdownSync));
    }
    // The lock is still held here, so a reread that reaches init_wakeup_timers() waits and then
    // finds the flag set.
    starter_table.active_starters_wait();
    shutdown_lock.v();
    starter_table.cleanPrestarters();
    cancelAllTimers();
    // The wait is bounded, 30 seconds at 1000 ms per second, so an unreachable central manager
    // delays the end but does not prevent it. Without a queue there was no notice to wait for.
    if (queued && !shutdownSync.wait(30 * msPerSec))
        dprintfx(D_ALWAYS, 0, "%s: the shutdown notice did not reach the central manager in time.\n", myName());
    // This thread holds no configuration lock while it waits; it takes it
    // for write around the base shutdown, so that a rereading already under
    // way ends first.
    configWriteLock(fn);
    dprintfx(D_ALWAYS, 0, "Shutdown completed. Exiting now.\n");
    fflush(nullptr);
    exitStatus = 0;
    NetProcess::shutdown();
    configUnlock(fn);
}

void Startd::drainStartd()
{
    // Static, so that it can be the body of a thread. It finds the daemon through theStartd and
    // does nothing when there is none.
    if (theStartd != nullptr)
        theStartd->starter_table.drain(StarterTable::DRAIN_ORDINARY);
}

void Startd::check_orphan()
{
    // A daemon under a child subreaper is re-parented to it, not to init:
    // it is orphaned whenever its parent is not the one it started under.
    if (commOptionDir.empty() || startParentPid <= 1 || shuttingDown())
        return;
    // The parent is still the one recorded by the constructor. The check applies only to a daemon
    // that was given a communication directory with -c and whose first parent was not pid 1.
    if (getppid() == startParentPid)
        return;
    // Noticed once: the shutdown it starts runs on a thread of its own,
    // and the polls before it begins see the same parent.
    static std::atomic<int> noticed{0};
    if (noticed.exchange(1))
        return;
    dprintfx(D_ALWAYS, 0, "%s has been orphaned! startd will shutdown.\n", myName());
    // The steps are told to vacate before the shutdown thread starts, so that order goes out ahead
    // of the shutdown's own signal to the starters.
    starter_table.vacateAll();
    sigShutdown();
}

// Goes through the files of ended steps. A status file at least the given number of minutes old is
// taken up again, a usage file stays while its status file exists, and other entries are erased.
// At the start it is called with 0.
void Startd::check_terminated_dir(int minutes)
{
    std::string dir = std::string(executeDirectory().chars()) + "/terminated";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        dprintfx(D_ALWAYS, 0, "Cannot open terminated dir, %s, errno = %d. Exiting.\n", dir.c_str(), errno);
        fflush(nullptr);
        ::_exit(1);
    }
    time_t now = ::time(nullptr);
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    closedir(d);
    // The entries are examined and removed relative to this descriptor, so all of it happens in
    // the same directory even if the path were to change meanwhile.
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return;
    for (const std::string& name : names) {
        std::string full = dir + "/" + name;
        struct stat st;
        if (fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry listed above can be gone by now, for instance because rebuilding a step
            // removed its files. It is skipped.
            dprintfx(D_ALWAYS, 0, "Could not stat file %s errno = %d\n", full.c_str(), errno);
            continue;
        }
        if (name.compare(0, 10, "job_status") == 0 && S_ISREG(st.st_mode)) {
            // With 60 minutes a file last written 61 minutes ago is rebuilt and one written 30
            // minutes ago is left for a later round. With 0 every file qualifies whose time does
            // not lie in the future.
            if (st.st_mtime <= now - static_cast<time_t>(minutes) * 60)
                reconstruct_terminated_step(full.c_str());
            continue;
        }
        if (name.compare(0, 9, "job_usage") == 0 && name.size() > 10 && S_ISREG(st.st_mode)) {
            struct stat sst;
            if (fstatat(dfd, ("job_status." + name.substr(10)).c_str(), &sst, AT_SYMLINK_NOFOLLOW) == 0)
                continue;
        }
        dprintfx(D_ALWAYS, 0, "Cleanup: erasing %s\n", full.c_str());
        // A directory needs AT_REMOVEDIR and goes only when it is empty; otherwise the failure is
        // logged and it stays.
        if (unlinkat(dfd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0)
            dprintfx(D_ALWAYS, 0, "Cleanup: cannot remove %s, errno = %d\n", full.c_str(), errno);
    }
    close(dfd);
}

// Rebuilds an ended step from its files and brings its final status on its way again. It returns 1
// when the step was taken up and 0 when there was nothing to report or the files were of no use.
// newHost, when given, replaces the host of the job queue daemon.
int Startd::reconstruct_terminated_step(const char* statusFile, int fromHierarchy, const char* newHost)
{
    static const char* const fn = "int Startd::reconstruct_terminated_step(char*, int, char*)";
    std::string name = statusFile;
    size_t slash = name.rfind('/');
    std::string dir = slash == std::string::npos ? "." : name.substr(0, slash);
    // From before its files are read until the step is settled an order
    // about the step the file is named for waits, so that it finds what
    // the rebuild enters; a file whose contents name another step holds
    // that step's gate once they are read.
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    const std::string prefix = std::string(StatusFile::PREFIX) + ".";
    // The name without the prefix and its dot is the step's id. A file named in another way gives
    // an empty id, and the real one is then found in its contents.
    const std::string named = base.compare(0, prefix.size(), prefix) == 0 ? base.substr(prefix.size()) : "";
    std::optional<StepGate::Held> gate;
    gate.emplace(HIC, named, StepGate::Held::WORK);
    StartdStep* s = new StartdStep(StartdStep::REBUILT_TERMINATED);
    int rebuilt = s->reconstruct(statusFile, dir.c_str());
    if (named != s->id().chars()) {
        // The first gate is given up before the second is taken, so this thread does not hold two
        // steps' gates at once.
        gate.reset();
        gate.emplace(HIC, s->id().chars(), StepGate::Held::WORK);
    }
    Job* j = s->job();
    // Settling the step may drop the other references to it, so the job is held until the last
    // statement that uses either of them.
    j->get_ref(fn);
    if (rebuilt && newHost != nullptr) {
        // The new host goes into both the job and the step, because schedd_host_of() looks at the
        // step first and at the job only when the step names none.
        j->scheddHost(string(newHost));
        s->_schedd_host = newHost;
        s->_flags |= StartdStep::SCHEDD_HOST_CHANGED;
        dprintfx(0x100000, 0, "%s: Schedd host of job %s is changed to %s.\n", fn, j->name().chars(), newHost);
    }
    int rc = 0;
    if (s->id().empty()) {
        dprintfx(D_ALWAYS, 0, "%s: %s does not name a step; it is removed.\n", fn, statusFile);
        // A file that names no step could not be reported to anyone and would be met again on each
        // round, so it is removed.
        unlink(statusFile);
    } else if (!rebuilt && s->_status_file->fileExists() != 1) {
        // Removed since it was named (the job queue daemon has the final
        // status): nothing is owed.
    } else if (!rebuilt || !s->isTerminated()) {
        // The files are there but cannot be used, or the step in them had not ended. The step lets
        // go of its files before they are deleted.
        s->failedRecovery();
        s->detachFiles();
        delete_status_files(s->id());
    } else {
        // The step has ended, so it must not be found under the pid of a starter, which may belong
        // to another process by now.
        s->_starter_pid = 0;
        int collecting = 0;
        // Held while the collection is started or ruled out, so that an answer from a child cannot
        // change the step's state halfway through the decision.
        s->childrenStatusLock.p();
        if (!fromHierarchy) {
            dprintfx(0x100000, 0, "%s: Recontruct request is not from HIC .\n", fn);
            collecting = s->reCollectHierStatus();
        } else {
            s->_hier_state = Status::NO_COLLECTION;
            // Found by id meanwhile; it leaves the table once its final
            // status is queued.
            starter_table.addHicEntry(s);
        }
        s->childrenStatusLock.v();
        // The status is processed now only when there is nothing to collect from other machines.
        // Otherwise it waits for that collection.
        if (fromHierarchy || !collecting) {
            dprintfx(0x100000, 0, "%s: Recontruct request is from HIC or recollection is not required .\n", fn);
            s->processStatus();
        }
        rc = 1;
    }
    // Given up before the job's reference, so an order waiting for this step can go on as soon as
    // the step is settled.
    gate.reset();
    // Its files stay in "terminated" until the job queue daemon has the
    // final status (the step's end only lets go of them).
    j->rel_ref(fn);
    return rc;
}

// ---------------------------------------------------------------- status road

MachineQueue* Startd::scheddQueue(const std::string& host)
{
    // One queue per host, made at its first use. The search and the entry happen under one lock,
    // so two threads with a status for the same new host do not make two queues.
    ControlFreeLock g(scheddQueuesMutex);
    auto it = scheddQueues.find(host);
    if (it != scheddQueues.end())
        return it->second;
    MachineQueue* q = new MachineQueue(MachineQueue::STREAM_QUEUE, host.c_str(), "", scheddPort);
    scheddQueues[host] = q;
    return q;
}

MachineQueue* Startd::startdQueue(const std::string& host)
{
    ControlFreeLock g(scheddQueuesMutex);
    auto it = startdQueues.find(host);
    if (it != startdQueues.end())
        return it->second;
    // The port is loaded once, so the test and the use see the same value even when a reread
    // changes it between them. Zero or less falls back to the default port.
    int port = startdPort.load();
    MachineQueue* q = new MachineQueue(MachineQueue::STREAM_QUEUE, host.c_str(), "", port > 0 ? port : DEFAULT_STREAM_PORT);
    startdQueues[host] = q;
    return q;
}

void Startd::sendStatus(StartdStep* s)
{
    // The lock is held until everything is queued, so the accounting record and the status
    // describe the same state of the step.
    s->statusLock.pr();
    queueStatus(s, 1);
    s->statusLock.v();
}

namespace {

// The host of the step's job queue daemon: the one the start order named,
// else the job's.
std::string schedd_host_of(StartdStep* s)
{
    std::string host = s->_schedd_host.chars();
    if (host.empty() && s->job() != nullptr)
        host = s->job()->scheddHost().chars();
    return host;
}

}  // namespace

void Startd::queueStatus(StartdStep* s, int withAccounting)
{
    std::string host = schedd_host_of(s);
    if (host.empty()) {
        dprintfx(D_ALWAYS, 0, "QUEUED_STATUS: Job %s unable locate schedd on %s.\n", s->id().chars(), "");
        // Without a host there is nobody to send to. The event is logged and nothing is queued,
        // and the step is not marked as reported.
        return;
    }
    MachineQueue* q = scheddQueue(host);
    // (A step given back by its starter is reported first with no state.)
    if (s->isTerminated() && s->_status.state() != Status::NONE &&
        (s->_flags.fetch_or(StartdStep::FINAL_REPORTED) & StartdStep::FINAL_REPORTED)) {
        // fetch_or() sets the mark and tells whether it was there already, in one step. The first
        // final report finds it clear and goes on, and a second one from another thread ends here,
        // so the final status is not queued twice.
        dprintfx(D_FULLDEBUG, 0, "JOB_STATUS: Step %s final status %s was queued already.\n", s->id().chars(),
                 s->_status.stateName());
        return;
    }
    Machine* m = Machine::get_machine(host.c_str());
    dprintfx(D_ALWAYS, 0, "JOB_STATUS: Job %s Status = %s\n", s->id().chars(), s->_status.stateName());
    // Only the end of a step carries its usage from here; interim states go out as a status alone.
    const int final = withAccounting && s->isTerminated();
    UsageFile* usage = final && s->_dispatch_usage != nullptr ? s->_dispatch_usage->usageFile : nullptr;
    // The record goes from its own copy of the usage; the file keeps the
    // same usage for a resend after a restart of this daemon. A step that
    // ends here has it written and synced while the two go out, still
    // under the step's statusLock, so the move of its files to
    // "terminated" (which takes that lock) finds it complete; a crash
    // before the sync leaves the usage of the last write, as a crash just
    // before the status would. A step rebuilt from "terminated" has it
    // written first: an answer that deletes its files there could come
    // before a later write, which would leave the file behind.
    const int writeFirst = usage != nullptr && (s->_flags & StartdStep::REBUILT_TERMINATED) != 0;
    if (writeFirst)
        usage->fileWrite();
    // The usage goes into the same queue ahead of the status, so the job queue daemon is offered
    // it before it learns that the step has ended.
    if (final)
        q->enQueue(new AcctUpdateCommand(s->id(), s->_status, s->_dispatch_usage), m);
    dprintfx(D_ALWAYS, 0, "QUEUED_STATUS: Step %s queueing status to schedd at %s\n", s->id().chars(), host.c_str());
    q->enQueue(new SendStatusOutboundTransaction(s->id(), s->dispatchTime, s->_status), m);
    if (usage != nullptr && !writeFirst)
        usage->fileWrite();
    // get_machine() gave a reference, which is returned once both records are queued.
    if (m != nullptr)
        m->rel_ref("void Startd::queueStatus(StartdStep*, int)");
}

// Whatever ended the step, its final usage is the best one it had.
void Startd::finalStatus(StartdStep* s) { s->step_dies(); }

// Sends the usage so far without a status, so it can be called while the step still runs. A step
// without a known host is logged and left out.
void Startd::queueAccounting(StartdStep* s)
{
    std::string host = schedd_host_of(s);
    if (host.empty()) {
        dprintfx(D_ALWAYS, 0, "ACCT_UPDATE: Job %s unable to queue status file to %s.\n", s->id().chars(), "");
        return;
    }
    MachineQueue* q = scheddQueue(host);
    Machine* m = Machine::get_machine(host.c_str());
    q->enQueue(new AcctUpdateCommand(s->id(), s->_status, s->_dispatch_usage), m);
    if (m != nullptr)
        m->rel_ref("void Startd::queueAccounting(StartdStep*)");
}

void Startd::delete_status_files(const string& stepId)
{
    std::string t = std::string(executeDirectory().chars()) + "/terminated/";
    std::string status = t + "job_status." + stepId.chars();
    std::string usage = t + "job_usage." + stepId.chars();
    dprintfx(0x100000, 0, "Removing status files:\n%s\n%s\n", status.c_str(), usage.c_str());
    // A file that is already gone is no error, so this can be called again for the same step. The
    // status file goes first: if the daemon stops between the two, the usage file is left without
    // its status file, and check_terminated_dir() erases such a file.
    if (unlink(status.c_str()) != 0 && errno != ENOENT)
        dprintfx(D_ALWAYS | D_CATALOG, 0, 32, 21, "%1$s: 2539-605 Cannot remove status file, %2$s, errno = %3$d [%4$s].\n",
                 dprintf_command(), status.c_str(), errno, strerror(errno));
    if (unlink(usage.c_str()) != 0 && errno != ENOENT)
        dprintfx(D_ALWAYS | D_CATALOG, 0, 32, 24, "%1$s: 2539-608 Cannot remove usage file, %2$s, errno = %3$d [%4$s].\n",
                 dprintf_command(), usage.c_str(), errno, strerror(errno));
}

// ---------------------------------------------------------------- process tracking

void Startd::set_process_tracking_path()
{
    process_tracking_path = (store().get_string("PROCESS_TRACKING_EXTENSION") + "/proctrk.ko").c_str();
}

int Startd::send_process_tracking_cmd(const char* cmd, int retries)
{
    ProcessTracker* t = tracker();
    if (t == nullptr)
        return -1;
    int rc = t->sendCommand(cmd, retries);
    // The error number is put in this thread's own slot, where cfgErrno() finds it. Zero counts as
    // a failure here, like a negative result.
    if (rc <= 0)
        cfgErrno(errno);
    return rc;
}

// Tracking is off without a tracker or with the back end off: every
// operation then answers 0 and touches nothing.
namespace {
ProcessTracker* tracking_on(ProcessTracker* t) { return t != nullptr && t->backend() != ProcessTracker::OFF ? t : nullptr; }
}  // namespace

int Startd::process_tracking_register_job(int pid, const std::string& token)
{
    static const char* const fn = "int Startd::process_tracking_register_job(int)";
    ProcessTracker* t = tracking_on(tracker());
    if (t == nullptr)
        return 0;
    dprintfx(0x100000, 0, "%s: Registering job with starter pid = %d with process tracking.\n", fn, pid);
    int rc = t->registerJob(pid, token);
    if (rc != 0) {
        // errno is saved before the message is logged, since logging may change it. The tracker's
        // own result goes back to the caller.
        cfgErrno(errno);
        dprintfx(D_ALWAYS, 0, "%s: Failed to register starter pid %d with process tracking module.\n", fn, pid);
        return rc;
    }
    dprintfx(D_ALWAYS, 0, "%s: Starter pid %d has been registered with process tracking module.\n", fn, pid);
    return 0;
}

// A suspend or resume of a starter's job: the failure (flag 1) or the
// success (0x100000) is logged with the pid and ignore_state.
int Startd::process_tracking_order(int (ProcessTracker::*order)(pid_t, int), const char* fn, int pid, int ignore_state,
                                   const char* failed, const char* done)
{
    ProcessTracker* t = tracking_on(tracker());
    if (t == nullptr)
        return 0;
    // Calls the member that the pointer names on the tracker in use. The tracker was fetched once
    // above, so a reread cannot exchange it between the test and this call.
    int rc = (t->*order)(pid, ignore_state);
    if (rc != 0) {
        cfgErrno(errno);
        dprintfx(D_ALWAYS, 0, failed, fn, pid, ignore_state);
        return rc;
    }
    dprintfx(0x100000, 0, done, fn, pid, ignore_state);
    return 0;
}

int Startd::process_tracking_suspend_job(int pid, int ignore_state)
{
    return process_tracking_order(&ProcessTracker::suspendJob, "int Startd::process_tracking_suspend_job(int, int)", pid,
                                  ignore_state, "%s: Failed to suspend job with starter pid %d ignore_state %d.\n",
                                  "%s: Suspended job with starter pid %d and ignore_state %d.\n");
}

int Startd::process_tracking_resume_job(int pid, int ignore_state)
{
    return process_tracking_order(&ProcessTracker::resumeJob, "int Startd::process_tracking_resume_job(int, int)", pid,
                                  ignore_state, "%s: Failed to resume job with starter pid %d ignore_state %d.\n",
                                  "%s: Resumed job with starter pid %d and ignore_state %d.\n");
}

int Startd::process_tracking_set_state(int pid, int state)
{
    static const char* const fn = "int Startd::process_tracking_set_state(int, int)";
    ProcessTracker* t = tracking_on(tracker());
    if (t == nullptr)
        return 0;
    int rc = t->setState(pid, state);
    if (rc != 0) {
        cfgErrno(errno);
        dprintfx(D_ALWAYS, 0, "%s: Failed to change state to %08x for job with starter pid %d.\n", fn, state, pid);
        return rc;
    }
    dprintfx(0x100000, 0, "%s: State for job with starter pid %d was set to %08x.\n", fn, pid, state);
    return 0;
}

int Startd::process_tracking_query_load()
{
    module_loaded = false;
    // Works on the tracker that process_tracking_start() is preparing and not on the one in use.
    // The answer is left in module_loaded, while the return value only says whether the question
    // could be asked.
    ProcessTracker* t = tracking_on(pendingTracker);
    if (t == nullptr || t->backend() != ProcessTracker::FILE_CONTRACT) {
        cfgErrno(0);
        return 0;
    }
    int loaded = 0;
    if (t->queryLoad(loaded) != 0) {
        cfgErrno(errno);
        return -1;
    }
    module_loaded = loaded != 0;
    cfgErrno(0);
    return 0;
}

int Startd::process_tracking_load()
{
    ProcessTracker* t = tracking_on(pendingTracker);
    if (t == nullptr || t->backend() != ProcessTracker::FILE_CONTRACT)
        return 0;
    set_process_tracking_path();
    int status = 0;
    // There are two kinds of failure: below 0 the attempt itself did not work and errno tells why;
    // above 0 the load was refused and status holds the reason. Both end the daemon, so a return
    // from this method means success or nothing to load.
    int rc = t->loadModule(process_tracking_path.chars(), status);
    if (rc < 0) {
        cfgErrno(errno);
        fflush(nullptr);
        ::_exit(1);
    }
    if (rc > 0) {
        dprintfx(D_ALWAYS, 0, "Failed to load process tracking kernel module %s, rc=%i. Startd exiting!\n",
                 process_tracking_path.chars(), status);
        fflush(nullptr);
        ::_exit(1);
    }
    return 0;
}

int Startd::process_tracking_version_check()
{
    ProcessTracker* t = tracking_on(pendingTracker);
    if (t == nullptr || t->backend() != ProcessTracker::FILE_CONTRACT)
        return 0;
    if (t->versionCheck() != 0) {
        cfgErrno(errno);
        return -1;
    }
    return 0;
}

int Startd::process_tracking_register_startd()
{
    static const char* const fn = "int Startd::process_tracking_register_startd()";
    ProcessTracker* t = tracking_on(pendingTracker);
    if (t == nullptr || t->backend() != ProcessTracker::FILE_CONTRACT)
        return 0;
    // Tracking was asked for, so a daemon that cannot register does not go on without it. The
    // method returns only when the registration worked or is not needed.
    if (t->registerDaemon(getpid()) != 0) {
        cfgErrno(errno);
        dprintfx(D_ALWAYS, 0, "%s: Failed to register startd pid %d with process tracking module. Startd exiting!\n",
                 fn, static_cast<int>(getpid()));
        fflush(nullptr);
        ::_exit(1);
    }
    dprintfx(D_ALWAYS, 0, "%s: Startd pid %d has been registered with process tracking module.\n", fn,
             static_cast<int>(getpid()));
    return 0;
}

// Makes and starts a complete new tracker on each call and puts it in use only at the end. Any
// failure ends the daemon, so a return means that tracking works or is not wanted.
int Startd::process_tracking_start()
{
    static const char* const fn = "int Startd::process_tracking_start()";
    ProcessTracker::Settings s;
    if (store().get_bool("PROCESS_TRACKING", 0)) {
        std::string kind = store().get_string("PROCESS_TRACKING_BACKEND");
        // "file" in any case selects the module, and any other word, or none, selects cgroups.
        // With PROCESS_TRACKING off the back end keeps the value that Settings starts with.
        s.backend = strcasecmp(kind.c_str(), "file") == 0 ? ProcessTracker::FILE_CONTRACT : ProcessTracker::CGROUP2;
    }
    s.extensionDir = store().get_string("PROCESS_TRACKING_EXTENSION");
    set_process_tracking_path();
    std::string insmod = store().get_string("PROCESS_TRACKING_INSMOD");
    if (!insmod.empty())
        s.insmod = insmod;
    std::string spool = store().get_string("SPOOL");
    // The file lies in the spool directory when one is configured and in the execute directory
    // otherwise.
    s.stateFile = (spool.empty() ? std::string(executeDirectory().chars()) : spool) + "/startd_tracking_states";
    ProcessTracker* t = new ProcessTracker(s);
    // The helper steps below use this member. Other threads keep asking tracker(), so they do not
    // meet the new tracker before it is ready.
    pendingTracker = t;
    if (s.backend == ProcessTracker::FILE_CONTRACT) {
        // The module's own sequence: loaded (or loaded now), the interface
        // version, then this daemon registered.
        int rc = process_tracking_query_load();
        if (rc != 0) {
            dprintfx(D_ALWAYS, 0,
                     "Unable to start processing tracking. process_tracking_query_load failed with rc=%i errno=%i. "
                     "Startd exiting!\n",
                     rc, cfgErrno());
            fflush(nullptr);
            ::_exit(1);
        }
        // The module is loaded only when the query did not find it, so a restart of the daemon
        // leaves a loaded module in place.
        if (!module_loaded && (rc = process_tracking_load()) != 0) {
            dprintfx(D_ALWAYS, 0,
                     "Unable to start process tracking. process_tracking_load return rc=%i errno=%i. Startd exiting!\n",
                     rc, cfgErrno());
            fflush(nullptr);
            ::_exit(1);
        }
        if ((rc = process_tracking_version_check()) != 0) {
            dprintfx(D_ALWAYS, 0,
                     "%s Unable to start process tracking. Process tracking version check failed, rc=%i errno=%i. "
                     "Startd exiting!\n",
                     fn, rc, cfgErrno());
            KE_ErrorMail();
            fflush(nullptr);
            ::_exit(1);
        }
        process_tracking_register_startd();
    } else if (t->start(getpid()) != 0) {
        dprintfx(D_ALWAYS, 0, "Unable to start process tracking: %s. Startd exiting!\n", t->why().c_str());
        fflush(nullptr);
        ::_exit(1);
    }
    // The new tracker becomes visible in one exchange. The old one is set aside and not deleted,
    // because another thread may have fetched it just before; the destructor frees the whole list.
    pendingTracker = nullptr;
    ProcessTracker* old = processTracker.exchange(t);
    if (old != nullptr)
        retiredTrackers.push_back(old);
    return 0;
}

int Startd::process_tracking_get_starter_list()
{
    static const char* const fn = "int Startd::process_tracking_get_starter_list()";
    // Runs after the steps are rebuilt. Before that every starter would be reported as not found.
    if (processTracker == nullptr)
        return 0;
    std::vector<std::pair<int, int>> jobs;
    processTracker.load()->jobList(jobs);
    for (auto& j : jobs) {
        dprintfx(0x100000, 0, "%s: process tracking reports starter with pid=%d,st=%08x\n", fn, j.first, j.second);
        StartdStep* s = starter_table.getEntry(j.first);
        if (s == nullptr) {
            dprintfx(D_ALWAYS, 0, "%s: step with starter pid %d not found in StarterTable\n", fn, j.first);
            continue;
        }
        // The daemon had begun to stop the step's processes.
        if ((j.second & ~0xFF) == 0x200) {
            // The low byte of the state is masked out of the test, so 0x200 up to 0x2ff lead here
            // and 0x301 does not.
            dprintfx(0x100000, 0, "%s: step %s with starter pid %d was being stopped.\n", fn, s->id().chars(),
                     j.first);
            // It stays stopped: a later resume order continues it.
            s->update_stop();
        }
        // getEntry() returned the step with a hold on it, which has to be given back for each step
        // found.
        StarterTable::release(s);
    }
    return 0;
}

void Startd::KE_ErrorMail()
{
    dprintfx(0x100000, 0, "Reporting Kernel Extension failure to administrators.\n");
    dprintfx(0x100000, 0, "A different version of the Kernel Extension was detected.  Reboot node. \n");
    LocalMailer m;
    m.initialize(adminRecipients(), string(""), string("Vorlane KE Problem\n"));
    m.append_line("A different version of the Kernel Extension was detected.  You will need to reboot the node,\"%s\", "
                  "to get the correct Kernel Extension into effect.\n\n",
                  localMachine != nullptr ? localMachine->name.chars() : hostName());
    m.send();
}

// ---------------------------------------------------------------- per-thread error number

StartdSpecific* Startd::threadSpecific(const char* fn)
{
    if (Thread::origin_thread == nullptr || Thread::origin_thread->current_thread() == nullptr) {
        // The slot belongs to a thread known to the thread library. A call from another thread is
        // taken as an error in the program, and abort() leaves a core to look at.
        dprintfx(D_ALWAYS, 0, " %s,could not find the running thread\n", fn);
        abort();
    }
    // The daemon's slot of the running thread, made at its first use.
    thread_local StartdSpecific slot;
    // The address is good only on the thread that asked, and only while that thread lives; it must
    // not be stored or handed on.
    return &slot;
}

int Startd::cfgErrno() { return threadSpecific("int Startd::cfgErrno()")->value; }

void Startd::cfgErrno(int e)
{
    StartdSpecific* s = threadSpecific("void Startd::cfgErrno(int)");
    dprintfx(0x20000, 0, "setting cfgErrno() to %d\n", e);
    s->value = e;
}

// ---------------------------------------------------------------- scaling

int Startd::limitsUnFactor(int v) const
{
    // The largest int and negative values are passed through unscaled.
    if (v == 2147483647 || v < 0)
        return v;
    // With a factor of 1.5, 100 becomes 150 and 3 becomes 4, since the fraction is cut off. A
    // product above the largest int is held at that value: 2000000000 with a factor of 2 gives
    // 2147483647. long double keeps the product exact enough for the comparison.
    long double r = static_cast<long double>(v) * static_cast<long double>(machine_speed_factor);
    if (r > 2147483647.0L)
        return 2147483647;
    return static_cast<int>(r);
}

void Startd::cpuscaleTimeval(struct timeval* t) const
{
    if (t == nullptr)
        return;
    t->tv_sec = limitsUnFactor(static_cast<int>(t->tv_sec));
    t->tv_usec = limitsUnFactor(static_cast<int>(t->tv_usec));
    if (t->tv_usec > 1000000) {
        t->tv_usec -= 1000000;
        t->tv_sec += 1;
    }
}

void Startd::cpuscaleRusage(Rusage* r) const
{
    if (r == nullptr)
        return;
    // The record holds plain ints and the scaling works on a timeval, so user and system time go
    // through locals and are written back.
    struct timeval u = {r->utime_sec, r->utime_usec};
    struct timeval s = {r->stime_sec, r->stime_usec};
    cpuscaleTimeval(&u);
    cpuscaleTimeval(&s);
    r->utime_sec = static_cast<int>(u.tv_sec);
    r->utime_usec = static_cast<int>(u.tv_usec);
    r->stime_sec = static_cast<int>(s.tv_sec);
    r->stime_usec = static_cast<int>(s.tv_usec);
}

void Startd::incrJobCount(int state)
{
    dprintfx(D_LOCKING, 0, "%s: Attempting to get count_lock, value = %d\n", "Startd::incrJobCount",
             count_lock.internal()->value.load());
    // The counters are plain numbers shared by all the steps' threads, so they change only under
    // this lock. The value in the message before it is read without the lock and is good for
    // tracing only.
    count_lock.p();
    dprintfx(D_LOCKING, 0, "%s: Got count_lock, value = %d\n", "Startd::incrJobCount",
             count_lock.internal()->value.load());
    switch (state) {
    case 1: pending_count++; break;
    case 5: suspended_count++; break;
    case 11: completed_count++; break;
    case 12: rejected_count++; break;
    case 13: removed_count++; break;
    case 15: vacated_count++; break;
    // A state that is not listed counts nowhere, and jobCount() answers 0 for the same states.
    default: break;
    }
    dprintfx(D_LOCKING, 0, "%s: Releasing count_lock, value = %d\n", "Startd::incrJobCounts",
             count_lock.internal()->value.load());
    count_lock.v();
}

int Startd::jobCount(int state)
{
    // Takes the same lock as incrJobCount(), so the number read is one that a finished update
    // left.
    count_lock.p();
    int v = 0;
    switch (state) {
    case 1: v = pending_count; break;
    case 5: v = suspended_count; break;
    case 11: v = completed_count; break;
    case 12: v = rejected_count; break;
    case 13: v = removed_count; break;
    case 15: v = vacated_count; break;
    default: break;
    }
    count_lock.v();
    return v;
}

// A mismatch is not settled here: the daemon shuts down in the orderly way, on a separate thread.
void Startd::centralManagerMismatch() { sigShutdown(); }

void Startd::centralManagerChange(const std::string& host)
{
    // The host is stored first because makeQueues() reads it. Queues are made here only when none
    // existed, for instance when the daemon began without a central manager; otherwise cmChange()
    // turns the existing ones to the new host.
    cmHost = host;
    // The queues keep what waits in them and send it to the new host.
    if (cmCollectorQueue == nullptr)
        makeQueues();
    cmChange(string(host.c_str()));
}

void Startd::cmRecovery(string cm, int seconds)
{
    CMtimeoutOutboundTransaction::notifyMaster(localMachine, cm, seconds, cmTimeoutSeconds, hostName());
}
