/*
 * Runs the master process: it reads options and configuration, checks that start-up is possible,
 * opens two listening ports and keeps the table of supervised daemons in step with the
 * configuration. moveDaemons() starts, reconfigures and stops daemons; start-up, SIGHUP and SIGINT
 * all lead to it. Shutdown turns on one flag, shuttingDown: the first caller to set it starts the
 * end of the process, and later ones return or exit at once. Where both are held, the shutdown
 * lock is taken before the daemon list lock, and neither is held while waiting for a child to end.
 */
#include "master/master.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <algorithm>
#include <chrono>
#include <thread>

#include "foundation/concurrency/thread.h"
#include "foundation/log/kw_catalog.h"
#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_printer.h"
#include "foundation/wire/identity.h"
#include "kwapi/ckpt/quillon.h"
#include "kwapi/config/config_reader.h"
#include "kwapi/config/config_services.h"
#include "kwapi/config/config_stanza.h"
#include "kwapi/config/config_store.h"
#include "kwapi/mail/log_tail.h"
#include "kwapi/net/kw_version.h"
#include "kwapi/mail/mailer.h"
#include "kwapi/process/darvo_error_log.h"
#include "kwapi/process/kw_access.h"
#include "kwapi/trans/machine_queue.h"
#include "kwapi/trans/protocol_reset_command.h"
#include "records/command/cmd_parms.h"
#include "records/machine/machine.h"
#include "master/control_command.h"
#include "master/master_ckpt.h"
#include "master/file_system_interval_timer.h"
#include "master/file_system_monitor.h"

extern char** environ;

// Set by the constructor and cleared by the destructor. The timer actions have no master pointer
// of their own, so they go through this one and test it for null.
Master* Master::theMaster = nullptr;
int Master::background = 1;
int Master::quietmode = 0;
const char* Master::DefaultPath = "PATH=/bin:/usr/bin:/usr/ucb:/etc:/usr/etc";

namespace {
Mailer* newLocalMailer() { return new LocalMailer(); }
const char* const kMasterSource = "master/Master";

const ConfigStore& cfg() { return ConfigStore::instance(); }
}  // namespace

int sameMachine(const std::string& a, const std::string& b)
{
    // An unknown name matches nothing, not even another empty one.
    if (a.empty() || b.empty()) return 0;
    if (strcasecmp(a.c_str(), b.c_str()) == 0) return 1;
    // Without a dot, find gives npos and substr keeps the whole name. "node1" therefore matches
    // "node1.site.org", while "node1.a.org" and "node1.b.org" do not match, since neither is
    // short.
    std::string sa = a.substr(0, a.find('.')), sb = b.substr(0, b.find('.'));
    bool aShort = a.find('.') == std::string::npos, bShort = b.find('.') == std::string::npos;
    return (aShort || bShort) && strcasecmp(sa.c_str(), sb.c_str()) == 0;
}

// Each mail is made through this pointer, so another kind of mailer can be put in its place. The
// caller of the factory deletes the object it returns.
Mailer* (*Master::mailerFactory)() = newLocalMailer;

const char* masterMailText(int number, const char* dflt)
{
    // The built-in text serves when there is no printer and so no catalogue handle. A catalogue
    // text has to take the same arguments as the default, as callers use the result as a format.
    Printer* p = Printer::defPrinter();
    return p != nullptr ? vorax_catgets(p->catalogHandle(), 20, number, dflt) : dflt;
}

namespace {

// A catalogued line on standard output (the version listing and the
// start-up lines).
void printOut(int set, int number, const char* dflt, ...)
{
    Printer* p = Printer::defPrinter();
    const char* fmt = p != nullptr ? vorax_catgets(p->catalogHandle(), set, number, dflt) : dflt;
    va_list ap;
    va_start(ap, dflt);
    vfprintf(stdout, fmt, ap);
    va_end(ap);
    // Flushed at once because the -v path ends in _exit right after the version line, and _exit
    // drops text still in the buffer.
    fflush(stdout);
}

// The version line of the build's constants, shared by every program.
void printVersionLine(const char* program)
{
    const KwCommandVersion& v = kw_command_version();
    printOut(1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", program, v.release, v.serviceLevel, v.buildDate, v.system,
             v.buildNumber);
}

// The head line, the last lines of the log (or the line saying it cannot
// be opened) and the end line of a log tail in a mail.
void appendTail(Mailer* m, const char* path, int lines, const char* label, const char* endFormat)
{
    std::vector<std::string> tail;
    int rc = kw_log_tail(path, lines, tail);
    // The number printed is the limit asked for, not the count found: a log of 3 lines with a
    // limit of 25 is still announced as the last 25.
    m->append_line(masterMailText(35, "***** The last %d lines of the \"%s\" logfile follow: *****\n\n"), lines, label);
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "Can't open %s\n", path);
        m->append_line("Can't open %s\n", path);
    }
    // Log text goes in as an argument, never as the format, so a percent sign in a log line is
    // harmless. After a failed open the loop adds whatever the tail holds, and the end line still
    // follows.
    for (const std::string& l : tail) m->append_line("%s", l.c_str());
    m->append_line(endFormat, lines, label);
}
}  // namespace

// ---------------------------------------------------------------- timers

RestartTimer::~RestartTimer()
{
    // Disarming comes first so that no new action begins, then a running one is waited for. Both
    // must happen in this destructor: by the time the base destructor runs, the IntervalAction
    // override is gone.
    update_interval(0);
    wait_till_inactive();
}

void RestartTimer::IntervalAction()
{
    dprintfx(D_FULLDEBUG, 0, "Entering RestartTimer::IntervalAction \n");
    // Each tick takes back part of every daemon's restart count, which turns the restart limit
    // into a rate. The null test covers a tick without a master.
    if (Master::theMaster != nullptr) Master::theMaster->decrementRestartCounts();
}

ScheddHostTimer::~ScheddHostTimer()
{
    // The same order as in the restart timer: disarm, then wait, while the override still exists.
    update_interval(0);
    wait_till_inactive();
}

int ScheddHostTimer::nextInterval(int ms)
{
    // Doubles the wait up to ten minutes: 5000, 10000, 20000, 40000, 80000, 160000, 320000, then
    // 600000 in place of 640000. A period that is already 600000 or more is returned unchanged, so
    // a longer one is not cut down.
    if (ms > 599999) return ms;
    return ms * 2 > 600000 ? 600000 : ms * 2;
}

void ScheddHostTimer::IntervalAction()
{
    if (Master::theMaster != nullptr) Master::theMaster->queueNegotiator(new GetActiveScheddsOutboundTransaction());
    // Asks the negotiator for the list of active schedds; the request is queued, so the timer does
    // not wait for the answer here.
    int ms = interval.load();
    // An interval of 0 means the timer was disarmed. Doubling is skipped then, so the tick leaves
    // a stopped timer stopped.
    if (ms > 0) interval = nextInterval(ms);
}

// ---------------------------------------------------------------- object

Master::Master(int)
    : cmState(0), cmTimeout(0), cmHeartbeatInterval(0), reconfigCount(0), cmStateTime(0), cmrInterval(0),
      cmrCount(0), cmrOwnIndex(0), cmrActiveIndex(0),
      restartInterval(0), cmrFlags(0), machineAuthenticate(0), versionListing(0), logToTerminal(0), noDaemons(0),
      isPrimaryCM(0), publishObituaries(0), restartsPerHour(0), startdDrained(0), obituaryLines(0),
      startupErrors(0), recycled(0), reportSavelogError(1), saveLogs(0), accountingFlags(0),
      fsIntervalTimer(nullptr), listeningCount(0), shuttingDown(0), exitCode(0),
      publicScheddIndex(-1), foregroundCount(0), versionOnly(0), clearEnvironment(0), configErrors(0), startDaemons(1),
      negotiatorQ(nullptr), scheddQ(nullptr), startdQ(nullptr)
{
    // Null marks a slot as not running. startStopReconfig() decides between starting and
    // reconfiguring by it, so the table must be cleared before anything looks at it.
    for (DaemonProcess*& d : daemons) d = nullptr;
    for (int& r : runsHere) r = 0;
    setLogKeywords("MASTER");
    // Published last, when the members above have their first values.
    theMaster = this;
}

Master::~Master()
{
    // The timers stop first, as their actions use the daemon table and the queues released below.
    stopTimers();
    // destroy() waits for a pass in progress. The timer holds plain pointers to the monitors, so
    // deleting them before this would leave a running pass with dead objects.
    if (fsIntervalTimer != nullptr) fsIntervalTimer->destroy();
    for (FileSystemMonitor* m : fsMonitors) delete m;
    {
        TracedHold g(daemonListLock, 0, __PRETTY_FUNCTION__, "daemon_list_lock");
        for (DaemonProcess*& d : daemons)
            if (d != nullptr) {
                // Gives up the table's reference; a supervising thread that holds its own keeps
                // the object alive.
                d->rel_ref("Master::~Master");
                d = nullptr;
            }
    }
    // A queue that was not needed is still null, and deleting null does nothing.
    for (MachineQueue* q : {negotiatorQ, scheddQ, startdQ}) delete q;
    for (auto& kv : peerQueues) delete kv.second;
    // Cleared only when it names this object, so the end of one master does not hide another.
    if (theMaster == this) theMaster = nullptr;
}

// ---------------------------------------------------------------- entry

int Master::main(int argc, char** argv)
{
    // Either id will do: a start by root has both, while a set-user-id start by another account
    // has only the effective one. Everyone else gets the message and status 1.
    if (getuid() == 0 || geteuid() == 0) {
        // Only the effective user is root (a set-user-id binary run by
        // someone else): the invoker's environment is not handed on.
        clearEnvironment = getuid() != 0;
        return NetProcess::main(argc, argv);
    }
    dprintfx(D_ALWAYS | D_NOHEADER, 0, "The %s binary must be owned by root and have its set-user-id bit set.\n",
             myName());
    char text[4200];
    snprintf(text, sizeof text, "%s owner must be root, and set-user-id bit set. Exiting.", argv[0]);
    DarvoErrorLog(0x7E329831u, kMasterSource, __LINE__, "1.0", text);
    ::_exit(1);
}

int Master::parseOptions(int argc, char** argv)
{
    // The path is kept as given, and the name is what follows its last slash: "/opt/bin/prog"
    // gives "prog". The name is used in messages and as argv[0] when the master executes itself
    // again.
    masterProgramPath = argc > 0 ? argv[0] : "Vorax_master";
    const char* slash = strrchr(masterProgramPath.chars(), '/');
    masterProgramName = slash != nullptr ? slash + 1 : masterProgramPath.chars();
    // At most five arguments after the program name are accepted.
    if (argc > 6) return -1;
    startdDrained = 0;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (a[0] != '-') return -1;
        // Only the letter after the dash is looked at. A lone dash has the terminating zero there
        // and falls to the default, which refuses it.
        switch (a[1]) {
            case 'C':
                // -C as the last argument has no directory: refused.
                if (i + 1 >= argc) return -1;
                // The directory is the next argument, and the increment keeps the loop from
                // reading it as an option.
                coreDirOption = argv[++i];
                break;
            case 'V': versionListing++; break;
            case 'd': startdDrained = 1; break;
            case 'f': foregroundCount++; break;
            case 'n': noDaemons++; break;
            case 'q': quietmode = 1; break;
            case 'r': recycled++; break;
            case 't': logToTerminal++; break;
            case 'v': versionOnly = 1; break;
            default: return -1;
        }
    }
    return 0;
}

void Master::usage()
{
    dprintfx(D_ALWAYS | D_CATALOG, 0, 21, 4, "Usage: %s [-f] [-n] [-t] [-d] [-q] [-v] [-V]\n",
             masterProgramName.chars());
    // This is the member exit, which ends the process through shutdown(), so usage() does not
    // return to initialize().
    exit(1);
}

int Master::initialize(int argc, char** argv)
{
    // The catalogue is opened before the options are read, so that the usage text can come from
    // it.
    if (Printer* p = Printer::defPrinter()) p->catalog("vorax.cat", "Vorlane", 0);
    dprintfx(D_FULLDEBUG, 0, "Entering Master::initialize\n");
    if (parseOptions(argc, argv) != 0) usage();
    // Answered before the commands are registered and the reaper is started, as a version query
    // needs neither.
    if (versionOnly) {
        printVersionLine(masterProgramName.chars());
        ::_exit(0);
    }
    master_register_commands(*this);
    ProcessMgr::instance()->startReaper();
    dprintfx(D_FULLDEBUG, 0, "Leaving Master::initialize\n");
    return 0;
}

int Master::config()
{
    dprintfx(D_FULLDEBUG, 0, "Entering Master::config\n");
    if (!kw_config_startup(nullptr)) {
        fflush(nullptr);
        ::_exit(1);
    }
    // The environment has to be ready before init_params(), which runs the administrator's rc file
    // with it.
    init_environ();
    init_params();
    dprintfx(D_FULLDEBUG, 0, "Leaving Master::config\n");
    return 0;
}

// ---------------------------------------------------------------- environment

std::vector<std::string> Master::buildEnvironment(char** env, int clear)
{
    // With clear set, only entries starting with PATH or LANG= are passed on. If no PATH entry was
    // seen, DefaultPath is added, so env with HOME=/x and LANG=C becomes LANG=C plus the default
    // path. A null env yields the default path alone.
    std::vector<std::string> out;
    int havePath = 0;
    for (char** e = env; e != nullptr && *e != nullptr; e++) {
        std::string entry = *e;
        int isPath = entry.compare(0, 4, "PATH") == 0;
        if (clear && !isPath && entry.compare(0, 5, "LANG=") != 0) continue;
        if (isPath) havePath = 1;
        out.push_back(entry);
    }
    if (!havePath) out.push_back(DefaultPath);
    return out;
}

void Master::init_environ()
{
    dprintfx(D_FULLDEBUG, 0, "Entering Master::init_environ\n");
    // Daemons, the rc file and a re-executed master are all given this copy, so what is dropped
    // here reaches none of them.
    DaemonProcess::environment = buildEnvironment(environ, clearEnvironment);
    dprintfx(D_FULLDEBUG, 0, "New environment\n");
    for (const std::string& e : DaemonProcess::environment) dprintfx(D_FULLDEBUG, 0, "%s\n", e.c_str());
    dprintfx(D_FULLDEBUG, 0, "Leaving Master::init_environ\n");
}

// ---------------------------------------------------------------- parameters

void Master::supervisionParams(const ConfigStore& c)
{
    publishObituaries = c.get_bool("PUBLISH_OBITUARIES", 1);
    dprintfx(D_FULLDEBUG, 0, "CONFIG - Master::init_params - PublishObituaries = %d\n", publishObituaries);
    obituaryLines = c.get_int("OBITUARY_LOG_LENGTH", 25);
    dprintfx(D_FULLDEBUG, 0, "CONFIG - Master::init_params - Lines = %d\n", obituaryLines);
    restartsPerHour = c.get_int("RESTARTS_PER_HOUR", 12);
    dprintfx(D_FULLDEBUG, 0, "CONFIG - Master::init_params - RestartsPerHour = %d\n", restartsPerHour);
    // Capped here as well as in restartIntervalFor(), because this member is also the number
    // quoted in the mail about exceeded restarts.
    if (restartsPerHour > 120) {
        restartsPerHour = 120;
        dprintfx(D_FULLDEBUG, 0, "Reduced RESTARTS_PER_HOUR to %d\n", restartsPerHour);
    }
}

int Master::restartIntervalFor(int rph)
{
    // Milliseconds between two ticks that lower the restart counts: 12 an hour gives 300000, and
    // 200 is cut to 120 and gives 30000. Zero or less would divide by zero or go negative, so it
    // takes the fixed 32767.
    if (rph > 120) rph = 120;
    return rph <= 0 ? 32767 : 3600000 / rph;
}

// A configuration error: logged, counted, and the orderly shutdown begun
// with exit status 1; the remaining parameter steps still run.
void Master::terminate(const char* line1, const char* line2)
{
    dprintfx(D_ALWAYS, 0, "%s", line1);
    if (line2 != nullptr) dprintfx(D_ALWAYS, 0, "%s", line2);
    // Counted before the early return below, so a second error in the same pass is still recorded
    // although the shutdown is already on its way.
    configErrors++;
    {
        TracedHold g(shuttingDownLock, 1, __PRETTY_FUNCTION__, "shutting_down_lock");
        // Whoever set the flag first has settled the exit status and started the shutdown thread;
        // a second thread must not be started.
        if (shuttingDown) return;
        shuttingDown = 1;
        exitCode = 1;
    }
    // Detached, because stopping the daemons waits for their ends, and the caller still has steps
    // to run and may hold the configuration lock.
    std::thread(&Master::startShutdown, this).detach();
}

int Master::init_params()
{
    static char buf[4096];
    dprintfx(D_FULLDEBUG, 0, "Entering Master::init_params\n");
    // Reset on each pass, so errors of an earlier read do not count against this one.
    configErrors = 0;
    const ConfigStore& c = cfg();
    localName = hostName();

    const char* mt = getenv("MALLOCTYPE");
    // An allocator setting is accepted only when KW_MALLOCTYPE repeats the same value, which shows
    // it was chosen for these programs. A version listing starts no daemons and skips the test.
    if (mt != nullptr && *mt && versionListing == 0) {
        const char* kmt = getenv("KW_MALLOCTYPE");
        if (kmt == nullptr || strcmp(kmt, mt) != 0) {
            snprintf(buf, sizeof buf, "MALLOCTYPE = %s\n", mt);
            terminate(buf, "Vorlane daemons cannot be run with environment variable MALLOCTYPE set. Vorlane has NOT "
                           "been started.\n");
        }
    }
    const char* ldr = getenv("LDR_CNTRL");
    // Only the two values that turn on large data pages are refused, in any letter case; other
    // settings of the variable pass.
    if (ldr != nullptr && *ldr && versionListing == 0 &&
        (strcasecmp(ldr, "large_page_data=y") == 0 || strcasecmp(ldr, "large_page_data=m") == 0)) {
        snprintf(buf, sizeof buf, "LDR_CNTRL = %s\n", ldr);
        terminate(buf, "Vorlane daemons cannot be run with large pages enabled.\n You must disable large pages in "
                       "your environment before starting Vorlane.  Vorlane has NOT been started.\n");
    }
    kw_config_print_btree_info("MASTER");
    std::string mech = c.get_string("SECURITY_MECHANISM");
    // DCE can be asked for in two ways, by the mechanism name or by DCE_ENABLEMENT set to 1, and
    // either is enough to refuse it. BRAVIS is recognised by name alone.
    for (const char* bad : {"DCE", "BRAVIS"})
        if (strcasecmp(mech.c_str(), bad) == 0 || (strcmp(bad, "DCE") == 0 && c.get_int("DCE_ENABLEMENT", 0) == 1)) {
            dprintfx(D_ALWAYS | D_CATALOG, 0, 1, 77,
                     "%1$s: 2512-047 Version %2$s of Vorlane for Linux does not support %3$s security.\n", myName(),
                     "1.0", bad);
            terminate("Vorlane will be terminated.\n");
        }

    // The administrators (VORAX_ADMIN) and the administrative account
    // (VORAX_USER; without it the first administrator).
    administrators = c.get_list("VORAX_ADMIN");
    adminAccount = c.get_string("VORAX_USER");
    if (adminAccount.empty() && !administrators.empty()) adminAccount = administrators[0];
    {
        std::vector<const char*> names;
        for (const std::string& a : administrators) names.push_back(a.c_str());
        kw_set_administrators(names.data(), static_cast<int>(names.size()));
    }
    // Tested here because the rc file and the check of the communication directory's owner both
    // look this account up later. An empty name is passed over and reported further down as a
    // missing VORAX_ADMIN.
    if (!adminAccount.empty() && getpwnam(adminAccount.c_str()) == nullptr) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 1, 151,
                 "%1$s: 2512-712 Vorlane daemons cannot be run while VoraxUserid \"%2$s\" is not in /etc/passwd "
                 "file.\n",
                 myName(), adminAccount.c_str());
        terminate("Vorlane will be terminated.\n");
    }

    // Asking for the checkpoint product without its program installed is a
    // configuration error.
    if (c.get_bool("REPLIKON_ENABLEMENT", 0) && Quillon().checkReplikon() < 0) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 26, 173,
                 "%1$s: 2512-621 The value of the REPLIKON_ENABLEMENT configuration keyword is TRUE. However, "
                 "Replikon software is not installed on this system.\n",
                 myName());
        terminate("Vorlane will be terminated.\n");
    }
    if (!c.get_string("PVM_ROOT").empty()) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 1, 79, "%1$s: 2512-049 Version %2$s of Vorlane for Linux does not support %3$s.\n",
                 myName(), "1.0", "PVM");
        dprintfx(D_ALWAYS, 0, "The %s keyword can not be used in this version of Vorlane.\n", "pvm_root");
        terminate("Vorlane will be terminated.\n");
    }

    // The program restart_master() executes, so whether it can run is checked now, while the error
    // can still be reported at configuration time.
    masterExecutable = c.get_string("MASTER").c_str();
    if (masterExecutable.empty()) {
        DarvoErrorLog(0x7E329831u, kMasterSource, __LINE__, "1.0", "MASTER not specified in config file. Exiting");
        terminate("MASTER not specified in config file.\n", "Vorlane will be terminated\n");
    } else {
        dprintfx(D_FULLDEBUG, 0, "CONFIG - Master::init_params - Master_executable = %s\n", masterExecutable.chars());
        int rc = kw_accessx(masterExecutable.chars(), 1, KW_ACC_SELF);
        if (rc != 0) {
            // errno is saved at once, since the formatting and logging that follow may change it
            // before it is printed.
            int err = errno;
            snprintf(buf, sizeof buf, "MASTER=%s: cannot execute. Exiting", masterExecutable.chars());
            DarvoErrorLog(0x7E329831u, kMasterSource, __LINE__, "1.0", buf);
            snprintf(buf, sizeof buf, "MASTER=%s: cannot execute, accessx rc = %d, errno = %d\n",
                     masterExecutable.chars(), rc, err);
            terminate(buf, "Vorlane will be terminated\n");
        }
    }
    masterLog = c.get_string("MASTER_LOG").c_str();
    if (masterLog.empty()) {
        DarvoErrorLog(0x7E329831u, kMasterSource, __LINE__, "1.0", "MASTER_LOG not specified in config file. Exiting.");
        terminate("MASTER_LOG not specified in config file.\n", "Vorlane will be terminated\n");
    } else {
        dprintfx(D_FULLDEBUG, 0, "CONFIG - Master::init_params - Master_log = %s\n", masterLog.chars());
    }

    machineAuthenticate = c.get_bool("MACHINE_AUTHENTICATE");
    dprintfx(D_FULLDEBUG, 0, "CONFIG - Master::init_params - Machine_Authenticate = %d\n", machineAuthenticate);
    int onList = 0;
    for (const std::string& m : c.get_list("MACHINE_LIST"))
        if (sameMachine(m, localName)) {
            dprintfx(D_FULLDEBUG, 0, "%s is on the cluster machine list\n", m.c_str());
            onList = 1;
            break;
        }
    // Missing from the list is fatal only when MACHINE_AUTHENTICATE is on; otherwise the machine
    // runs unlisted.
    if (!onList && machineAuthenticate) {
        DarvoErrorLog(0x7E329831u, kMasterSource, __LINE__, "1.0", "This machine is not in machine list. Exiting");
        terminate("Vorlane cannot continue; this host not in machine list\n");
    }

    if (administrators.empty() || administrators[0].empty()) {
        DarvoErrorLog(0x7E329831u, kMasterSource, __LINE__, "1.0", "VORAX_ADMIN not specified in config file. Exiting");
        terminate("VORAX_ADMIN not specified in config file\n", "Vorlane will be terminated\n");
    } else {
        for (const std::string& a : administrators) {
            // The list counts up to its first empty name.
            if (a.empty()) break;
            dprintfx(D_FULLDEBUG, 0, "%s is a Vorlane administrator \n", a.c_str());
        }
    }

    // A missing BIN is only reported: the daemons can run without it, but the -V listing cannot
    // finish.
    binDir = c.get_string("BIN").c_str();
    if (binDir.empty())
        dprintfx(D_ALWAYS, 0, "BIN not specified in config file; function may be lost.\n");
    else
        dprintfx(D_FULLDEBUG, 0, "CONFIG - Master::init_params - VoraxBin = %s\n", binDir.chars());

    cmr_init();

    supervisionParams(c);
    // A test configuration may shorten the period (milliseconds).
    restartInterval = c.get_int("RESTART_INTERVAL_MS", restartIntervalFor(restartsPerHour));
    // A zero or negative override would disarm the timer and leave the restart counts growing, so
    // the computed period replaces it.
    if (restartInterval <= 0) restartInterval = restartIntervalFor(restartsPerHour);
    restartTimer.update_interval(restartInterval);

    int limitPolicy = c.get_int("JOB_LIMIT_POLICY", 0);
    if (limitPolicy <= 0) {
        dprintfx(D_ALWAYS, 0, "WARNING: Value specified for JOB_LIMIT_POLICY (%d) is invalid\n", limitPolicy);
        dprintfx(D_ALWAYS, 0, "%8s Default value (POLLING_FREQUENCY*POLLS_PER_UPDATE)\n", " ");
        dprintfx(D_ALWAYS, 0, "%8s will be used\n\n", " ");
    }
    // This value is read only to warn about it here; it is not kept in the master.
    int acctPolicy = c.get_int("JOB_ACCT_Q_POLICY", 300);
    if (acctPolicy <= 0) {
        dprintfx(D_ALWAYS, 0, "WARNING: Value specified for JOB_ACCT_Q_POLICY (%d) is invalid\n", acctPolicy);
        dprintfx(D_ALWAYS, 0, "%8s Default value (%d) will be used\n\n", " ", 300);
    }

    int heartbeat = c.get_int("CENTRAL_MANAGER_HEARTBEAT_INTERVAL", 300);
    int timeout = c.get_int("CENTRAL_MANAGER_TIMEOUT", 6);
    std::pair<int, int> t = cmTimesFor(heartbeat, timeout);
    dprintfx(D_FULLDEBUG, 0, "CONFIG - Master::init_params - CM_heartbeat = %d\n", heartbeat);
    if (heartbeat <= 0) {
        dprintfx(D_ALWAYS, 0, "WARNING: Value specified for CENTRAL_MANAGER_HEARTBEAT_INTERVAL\n");
        dprintfx(D_ALWAYS, 0, "%8s (%d) is invalid. Default value (%d) will be used.\n\n", " ", heartbeat, t.first);
    }
    cmHeartbeatInterval = t.first;
    dprintfx(D_FULLDEBUG, 0, "CONFIG - Master::init_params - CM_timeout = %d\n", timeout);
    if (timeout <= 0) {
        dprintfx(D_ALWAYS, 0, "WARNING: Value specified for CENTRAL_MANAGER_TIMEOUT (%d) \n", timeout);
        dprintfx(D_ALWAYS, 0, "%8s is invalid. Default value (%d) will be used.\n\n", " ", t.second);
    }
    cmTimeout = t.second;
    // The primary ticks at its heartbeat and an alternate at the timeout. The interval is in
    // seconds and the timer takes milliseconds, so 300 becomes 300000.
    if (isPrimaryCM) cmrInterval = cmHeartbeatInterval;
    else if (cmrFlags & 0x80) cmrInterval = cmTimeout;
    // Neither primary nor alternate: the tick keeps the period it had.
    if (isPrimaryCM || (cmrFlags & 0x80)) cmrTimer.update_interval(cmrInterval * 1000);

    startDaemons = c.get_bool("START_DAEMONS", 1);
    runsHere[Master::SCHEDD] = c.get_bool("SCHEDD_RUNS_HERE", 1);
    runsHere[Master::STARTD] = c.get_bool("STARTD_RUNS_HERE", 1);
    runsHere[Master::KBDD] = c.get_bool("X_RUNS_HERE", 0);

    std::string errLog = c.get_string("ERROR_LOG");
    // Set before the file system monitors and the rc file below, so that their errors already go
    // to the configured file.
    kw_error_log_set_file(errLog.c_str());
    LocalMailer::configureIfChanged();

    saveLogs = c.get_bool("SAVELOGS_ENABLED", 0);
    accountingFlags = c.acct_flags();
    start_fs_monitor();
    run_voraxrc();
    // With neither daemon here, nothing on this machine would report to the central manager, so
    // the master sends the two zero settings itself.
    if (!runsHere[Master::STARTD] && !runsHere[Master::SCHEDD]) {
        dprintfx(D_FULLDEBUG, 0, "Startd and Schedd are both configured to FALSE, updating Central Manager. \n");
        queueCentralManager(new SendCMDaemonsRunsHereOutboundTransaction(0, 0));
    }
    dprintfx(D_FULLDEBUG, 0, "Leaving Master::init_params\n");
    // Errors do not cut the pass short: every check has run, and -1 tells that at least one failed
    // and the shutdown has begun.
    return configErrors ? -1 : 0;
}

// The rc file of the administrative account, run as that account from an
// argument vector, and only when nobody but its owner can change it.
int Master::run_voraxrc()
{
    // The rc file is optional, so no account, no home directory, an overlong path or no file all
    // count as success with nothing run.
    if (adminAccount.empty()) return 0;
    struct passwd* pw = getpwnam(adminAccount.c_str());
    if (pw == nullptr || pw->pw_dir == nullptr) return 0;
    char path[4096];
    // snprintf returns the length it wanted, so a value of 4096 or more means the path was cut. A
    // cut path could name another file and is not used.
    int n = snprintf(path, sizeof path, "%s/%s", pw->pw_dir, ".kwrc");
    if (n < 0 || n >= static_cast<int>(sizeof path)) return 0;
    if (access(path, F_OK) != 0) return 0;
    return runRcFile(path, adminAccount.c_str(), pw->pw_dir);
}

int Master::runRcFile(const char* path, const char* user, const char* home)
{
    struct passwd* pw = getpwnam(user);
    struct stat st;
    // lstat looks at the name itself and does not follow a link, so a symbolic link fails the
    // regular-file test below.
    if (pw == nullptr || lstat(path, &st) != 0) return -1;
    // The owner must be the account or root, and only the owner may write: mode 0644 passes, 0664
    // is refused. Otherwise another user could decide what runs under the administrative account.
    if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
        (st.st_uid != pw->pw_uid && st.st_uid != 0)) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 21, 20,
                 "%1$s: %2$s is not run: it must be a file of its owner that group and others cannot write.\n",
                 dprintf_command(), path);
        return -1;
    }
    Process p;
    // The account is set before the spawn, and a failure ends the matter; going on would run the
    // file with the master's own rights.
    if (p.setUser(user) != 0) return -1;
    p.setDirectory(home);
    char* argv[] = {const_cast<char*>(path), nullptr};
    int fds[3] = {-1, -1, -1};
    // A local copy, because envp needs pointers to writable characters. It has to live until the
    // spawn is done, as envp points into it.
    std::vector<std::string> env = DaemonProcess::environment;
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    if (p.spawnve(nullptr, fds, path, argv, env.empty() ? nullptr : envp.data()) != 0) return -1;
    // Zero means the script has not ended in the time allowed. It is killed, and the second wait
    // collects it so that configuration cannot hang on it.
    if (p.wait_for_child(300000) == 0) {
        p.kill(SIGKILL);
        p.wait_for_child(5000);
    }
    // The raw wait status: a script that ends with exit 3 gives 768, not 3.
    return p.waitStatus();
}

// ---------------------------------------------------------------- library hooks

int Master::netprocessStreamPort() { return cfg().get_int("MASTER_STREAM_PORT", 9616); }
int Master::netprocessDgramPort() { return cfg().get_int("MASTER_DGRAM_PORT", 9617); }

const char* Master::commDirectoryProblem(const std::string& dir, uid_t adminUid, int* err)
{
    struct stat st;
    int e = 0;
    const char* why = nullptr;
    // The tests form a chain that stops at the first problem, and the order matters: st may be
    // read only after stat has succeeded.
    if (dir.empty()) why = "the keyword is not set";
    else if (stat(dir.c_str(), &st) != 0) why = strerror(e = errno);
    else if (!S_ISDIR(st.st_mode)) why = "it is not a directory";
    else if (st.st_uid != 0 && st.st_uid != adminUid) why = "it is owned neither by root nor by the administrator";
    else if ((st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX)) why = "others may write into it";
    else if (kw_accessx(dir.c_str(), 7, KW_ACC_SELF) != 0) why = strerror(e = errno);
    // Set only when a system call failed; it stays 0 for an owner or mode refusal. commDirectory()
    // chooses its message by this. Mode 1777 passes the write test, 0777 does not.
    if (err != nullptr) *err = e;
    return why;
}

// The communication directory: owned by root or the administrative
// account, and not writable by others unless its sticky bit is set.
string* Master::commDirectory()
{
    // A directory that was accepted once is returned without another look.
    if (!commDir.empty()) return &commDir;
    std::string dir = cfg().get_string("COMM");
    // The largest uid value belongs to no account, so when the administrator cannot be found only
    // a directory owned by root is accepted.
    uid_t adminUid = static_cast<uid_t>(-1);
    if (!adminAccount.empty())
        if (struct passwd* pw = getpwnam(adminAccount.c_str())) adminUid = pw->pw_uid;
    int err = 0;
    const char* why = commDirectoryProblem(dir, adminUid, &err);
    if (why != nullptr) {
        char line1[8192], line2[1024], line3[1024], body[10240];
        // A directory that cannot be reached or used has the access line; one
        // that is refused for its owner or its mode says why.
        if (err != 0)
            snprintf(line1, sizeof line1,
                     "Access is not permitted for all users to the communication directory %s specified by the COMM "
                     "configuration keyword. errno=%d [%s]\n",
                     dir.c_str(), err, why);
        else
            snprintf(line1, sizeof line1,
                     "The communication directory %s specified by the COMM configuration keyword cannot be used: %s.\n",
                     dir.c_str(), why);
        snprintf(line2, sizeof line2,
                 "Vorlane daemons cannot run on %s with this communication directory access problem.\n",
                 localName.c_str());
        snprintf(line3, sizeof line3, "The \"COMM\" keyword in the configuration file must be changed on %s\n",
                 localName.c_str());
        dprintfx(D_ALWAYS, 0, "%s", line1);
        dprintfx(D_ALWAYS, 0, "%s", line2);
        dprintfx(D_ALWAYS, 0, "%s", line3);
        snprintf(body, sizeof body, "%s\n%s\n%s", line1, line2, line3);
        dprintfx(D_ALWAYS, 0, "Reporting communication directory access problem to administrators.\n");
        // Mailed before the exit, since nothing after it runs. The 0 leaves out the tail of the
        // master's log.
        mail_to_admin("Vorlane Problem\n", body, 0);
        // Takes the shutdown lock for change, so a caller must not hold that lock: it would wait
        // for itself.
        exit(1);
    }
    commDir = dir.c_str();
    return &commDir;
}

// ---------------------------------------------------------------- shutdown

void Master::sigShutdown()
{
    {
        TracedHold g(shuttingDownLock, 1, __PRETTY_FUNCTION__, "shutting_down_lock");
        // Signals and commands may arrive together; the first one starts the shutdown and the
        // others return.
        if (shuttingDown) return;
        shuttingDown = 1;
        exitCode = 0;
    }
    try {
        // Done on a thread of its own, because the caller may be a signal or command thread and
        // terminateDaemons() blocks until the children have ended.
        std::thread(&Master::startShutdown, this).detach();
    } catch (const std::system_error& e) {
        // With the flag set and no thread to act on it, every later request would return early and
        // the master would hang, so the process ends here with status 1.
        dprintfx(D_ALWAYS, 0, "Cannot start new shutdown thread. rc = %d\n", -e.code().value());
        fflush(nullptr);
        ::_exit(1);
    }
}

void Master::startShutdown(void* master)
{
    Master* m = static_cast<Master*>(master);
    // The timers go first, so that no tick acts on the daemon table while it is emptied. User
    // processes are signalled after the daemons, and the primary's record is removed last, once
    // its daemons are down.
    m->stopTimers();
    m->terminateDaemons();
    m->terminateUserProcesses();
    if (!m->cmRecordDir.empty() && m->isPrimaryCM) remove_cm_rec(m->cmRecordDir.chars());
    // Does not return, so the thread ends with the process.
    m->shutdown();
}

void Master::shutdown()
{
    int code;
    {
        TracedHold g(shuttingDownLock, 0, __PRETTY_FUNCTION__, "shutting_down_lock");
        // Copied under the lock; the lock is released before the logging and the final exit.
        code = exitCode;
    }
    dprintfx(D_ALWAYS, 0, "%s: shutting down with status %d.\n", myName(), code);
    if (Printer* p = Printer::defPrinter()) {
        // The buffered log lines are written out only for a failure, and before printing is
        // disabled.
        if (code != 0) p->dumpLogsToFile();
        p->disablePrint();
    }
    // _exit runs no destructors and flushes no streams. Other threads may still be using the
    // master, so its objects are left alone and the streams are flushed by hand.
    fflush(nullptr);
    ::_exit(code);
}

void Master::exit(int code)
{
    int was;
    {
        // Inside the class this hides the library's exit. The flag is tested and set under one
        // hold, so of two threads calling at once exactly one goes on to shutdown() with its own
        // code.
        TracedHold g(shuttingDownLock, 1, __PRETTY_FUNCTION__, "shutting_down_lock");
        was = shuttingDown;
        if (!was) {
            shuttingDown = 1;
            exitCode = code;
        }
    }
    // A shutdown is already running and may be what failed, so waiting for it could take forever;
    // the process ends now with status 1.
    if (was) {
        dprintfx(D_ALWAYS, 0, "Master::exit() called during shutdown, exiting immediately.\n");
        fflush(nullptr);
        ::_exit(1);
    }
    // Goes straight to the end of the process, without the pass through the daemons that
    // startShutdown() makes.
    shutdown();
}

int Master::isShuttingDown()
{
    TracedHold g(shuttingDownLock, 0, __PRETTY_FUNCTION__, "shutting_down_lock");
    return shuttingDown == 1;
}

void Master::stopTimers()
{
    // An interval of 0 disarms a timer. A tick already running is not waited for here; the timers'
    // destructors do that.
    restartTimer.update_interval(0);
    cmrTimer.update_interval(0);
    scheddHostTimer.update_interval(0);
    if (fsIntervalTimer != nullptr) fsIntervalTimer->update_interval(0);
}

// ---------------------------------------------------------------- daemons

void Master::runnableDaemons(std::vector<int>& run)
{
    // One entry per slot of the daemon table, 1 for a daemon that belongs on this machine now. The
    // GSMONITOR entry is not set below and stays 0.
    run.assign(5, 0);
    // The primary, or an alternate that has taken over.
    if (sameMachine(primaryCM, localName) || cmState == 2) {
        run[Master::CM] = 1;
        dprintfx(D_FULLDEBUG, 0, "%s - CM_runs_here = true\n", localName.c_str());
    }
    run[Master::STARTD] = runsHere[Master::STARTD];
    dprintfx(D_FULLDEBUG, 0, "%s - Startd_runs_here = %s\n", localName.c_str(), run[2] ? "true" : "false");
    run[Master::SCHEDD] = runsHere[Master::SCHEDD];
    dprintfx(D_FULLDEBUG, 0, "%s - Schedd_runs_here = %s\n", localName.c_str(), run[1] ? "true" : "false");
    run[Master::KBDD] = runsHere[Master::KBDD];
    dprintfx(D_FULLDEBUG, 0, "%s - Kbdd_runs_here = %s\n", localName.c_str(), run[3] ? "true" : "false");
}

int Master::validateRunnableDaemons(std::vector<int>& run)
{
    runnableDaemons(run);
    // Starts good and gets worse: results 1, 0, 1 combine to 0, and a following -1 makes it -1,
    // which no later result changes.
    int result = 1;
    for (int i = 0; i < 5; i++) {
        if (!run[i]) continue;
        // A throwaway object, made only to run validate(). It starts with a reference count of 0,
        // so the get_ref and rel_ref pair gives it an owner for the test and then lets it go; the
        // table is not touched.
        DaemonProcess* d = DaemonProcess::allocateDaemonProcess(i);
        d->get_ref("Master::validateRunnableDaemons");
        result = combine_validation(result, d->validate());
        d->rel_ref("Master::validateRunnableDaemons");
    }
    return result;
}

int Master::startStopReconfig(std::vector<int>& run, std::vector<DaemonProcess*>& stopped)
{
    int result = 1;
    TracedHold g(daemonListLock, 0, __PRETTY_FUNCTION__, "daemon_list_lock");
    for (int i = 0; i < 5; i++) {
        DaemonProcess*& slot = daemons[i];
        // Empty slot, wanted daemon: start it. The reference taken here becomes the table's own
        // when the object is stored, and terminateDaemons() or moveDaemons() gives it back.
        if (slot == nullptr && run[i]) {
            DaemonProcess* d = DaemonProcess::allocateDaemonProcess(i);
            d->get_ref("Master::startStopReconfig");
            int rc = d->validate();
            result = combine_validation(result, rc);
            // Both 0 and negative results keep the daemon out of the table; the difference matters
            // only in the combined result.
            if (rc < 1) {
                d->rel_ref("Master::startStopReconfig");
                continue;
            }
            // Stored before its thread starts, so the table already knows the daemon when
            // supervision begins.
            slot = d;
            d->startDaemonThread();
            if (i == Master::CM && isPrimaryCM) changeLastKnownCM(localName.c_str());
        } else if (slot != nullptr && run[i]) {
            int rc = slot->validate();
            result = combine_validation(result, rc);
            // A running daemon whose new settings are bad is left running as it was; the bad
            // result still reaches the caller.
            if (rc > 0) slot->reconfigDaemon();
        } else if (slot != nullptr) {
            // In the table but no longer wanted. The slot is emptied now and the table's reference
            // moves to stopped, whose reader waits for the end and releases it after the locks are
            // gone.
            slot->terminateDaemon();
            stopped.push_back(slot);
            slot = nullptr;
        }
    }
    return result;
}

void Master::moveDaemons()
{
    std::vector<DaemonProcess*> stopped;
    int result = 1;
    if (isShuttingDown()) return;
    std::vector<int> run;
    runnableDaemons(run);
    // The validations below end the master when the communication
    // directory cannot be used, and that exit takes the shutdown lock: the
    // directory is settled before the lock is held.
    if (std::find(run.begin(), run.end(), 1) != run.end()) commDirectory();
    {
        // Held for the whole pass. A shutdown has to set the flag under this lock, so it begins
        // either before, and nothing is started, or after, and terminateDaemons() finds every new
        // daemon in the table.
        TracedHold g(shuttingDownLock, 0, __PRETTY_FUNCTION__, "shutting_down_lock");
        if (shuttingDown) return;
        result = startStopReconfig(run, stopped);
    }
    // Waited for without the locks, as a daemon may take long to end and a shutdown request has to
    // get through meanwhile.
    for (DaemonProcess* d : stopped) {
        d->waitTerminated();
        d->rel_ref("Master::moveDaemons");
    }
    // Has to come after the locked block, because sigShutdown() takes the same lock. A negative
    // result ends the master; 0 only leaves the refused daemons out.
    if (result < 0) {
        dprintfx(D_ALWAYS, 0, "Vorlane will be terminated.\n");
        sigShutdown();
    } else if (result == 0) {
        dprintfx(D_ALWAYS, 0, "Vorlane will be not be terminated.\n");
    }
}

void Master::terminateDaemons()
{
    std::vector<DaemonProcess*> stopped;
    {
        TracedHold g(daemonListLock, 0, __PRETTY_FUNCTION__, "daemon_list_lock");
        // All daemons are told to stop before any is waited for, so they end side by side and the
        // wait is about that of the slowest. Emptied slots also keep a second caller from
        // releasing the same reference twice.
        for (DaemonProcess*& d : daemons)
            if (d != nullptr) {
                d->terminateDaemon();
                stopped.push_back(d);
                d = nullptr;
            }
    }
    // Outside the lock, so that other users of the table are not blocked until the last child is
    // gone.
    for (DaemonProcess* d : stopped) {
        d->waitTerminated();
        d->rel_ref("Master::terminateDaemons");
    }
}

void Master::terminateUserProcesses()
{
    TracedHold g(userProcessListLock, 0, __PRETTY_FUNCTION__, "user_process_list_lock");
    // These processes are only signalled: the method neither waits for their end nor takes them
    // off the list.
    for (MasterUserProcess* p : userProcesses) {
        dprintfx(D_ALWAYS, 0, "%s: Sending SIGTERM to pid %lld.\n", "void Master::terminateUserProcesses()",
                 static_cast<long long>(p->getpid()));
        p->kill(SIGTERM);
    }
}

void Master::decrementRestartCounts()
{
    // Called from the restart timer. The lock keeps a daemon from being taken out of the table and
    // released during the loop.
    TracedHold g(daemonListLock, 0, __PRETTY_FUNCTION__, "daemon_list_lock");
    for (DaemonProcess* d : daemons)
        if (d != nullptr) d->decrementRestartCount();
}

DaemonProcess* Master::daemonAt(int index)
{
    // The reference is taken under the same hold as the lookup, so the daemon cannot disappear in
    // between. The caller owes a rel_ref for a result that is not null; an index outside 0 to 4
    // gives null.
    TracedHold g(daemonListLock, 0, __PRETTY_FUNCTION__, "daemon_list_lock");
    DaemonProcess* d = index >= 0 && index < 5 ? daemons[index] : nullptr;
    if (d != nullptr) d->get_ref("Master::daemonAt");
    return d;
}

void Master::restart_master()
{
    {
        // Takes the shutdown flag so that no daemon is started and no other shutdown begins while
        // the table is emptied for the new program.
        TracedHold g(shuttingDownLock, 1, __PRETTY_FUNCTION__, "shutting_down_lock");
        if (shuttingDown) return;
        shuttingDown = 1;
    }
    stopTimers();
    terminateDaemons();
    terminateUserProcesses();
    std::vector<std::string> env = DaemonProcess::environment;
    // The array has to end in null, and its pointers go into env, which must stay unchanged until
    // execve.
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    // In the background the arguments are the name and -r; in the foreground they are the name, -f
    // and -r. The second -r is cut off below because one is enough.
    const char* args[] = {masterProgramName.chars(), background ? "-r" : "-f", "-r", nullptr};
    if (background) args[2] = nullptr;
    // A recycled master stays in the foreground of the process that ran it:
    // the parent that waits for it (when there is one) is already gone.
    fflush(nullptr);
    execve(masterExecutable.chars(), const_cast<char* const*>(args), envp.data());
    // Reached only if execve failed, as a successful call does not return.
    dprintfx(D_ALWAYS, 0, "Error: Exec of \"%s\" on \"%s\" failed - errno = %d. Vorlane will be terminated.\n",
             myName(), localName.c_str(), errno);
    {
        TracedHold g(shuttingDownLock, 1, __PRETTY_FUNCTION__, "shutting_down_lock");
        // Cleared so that sigShutdown() does not take this restart for a running shutdown and
        // return without doing anything. The daemons are stopped already, so the shutdown has
        // little left to do.
        shuttingDown = 0;
    }
    sigShutdown();
}

void Master::shutdownCmd()
{
    dprintfx(D_ALWAYS, 0, "Master shutting down now.\n");
    sigShutdown();
}

void Master::reconfigCmd()
{
    // A count above 0 tells init_printer() and write_to_stderr() that start-up is over, so their
    // checks and redirections are not repeated.
    reconfigCount++;
    static const char* const fn = "void Master::reconfigCmd()";
    // Held while the configuration is reread and applied, so readers under the lock do not meet a
    // mix of old and new values.
    configWriteLock(fn);
    // An active alternate hands the role back to the primary first.
    if ((cmrFlags & 0x80) && cmState == 2) exit_CM_state(0);
    reportSavelogError = 1;
    // Comes after the role is handed back, which still works with the old settings, and before
    // init_params(), which reads the new ones.
    ConfigStore::instance().reread();
    {
        std::lock_guard<std::mutex> g(queuesMtx);
        // Ports may have changed, so the queues are dropped and queueFor() makes new ones from the
        // new settings at the next use. The loop runs over references so that the members
        // themselves become null.
        for (MachineQueue*& q : {std::ref(negotiatorQ), std::ref(scheddQ), std::ref(startdQ)}) {
            delete q;
            q = nullptr;
        }
    }
    init_params();
    // Released before moveDaemons(), which may wait for daemons to end.
    configUnlock(fn);
    // terminate() has begun the shutdown already, so no daemon should be moved.
    if (configErrors) return;
    moveDaemons();
    // An active alternate starts the doubling again from 5000 ms; in other states 0 disarms the
    // timer.
    scheddHostTimer.update_interval(cmState == 2 ? 5000 : 0);
}

int Master::daemon_running(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // No socket means no answer either way, so this is thrown and not reported as a free port.
    if (fd < 0) throw -1;
    int one = 1;
    // Without this option, connections of an earlier run that linger in TIME_WAIT would make the
    // port look taken. A socket still listening there makes bind fail all the same.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // Only EADDRINUSE counts as taken; bind failing for another reason gives 0. The test socket is
    // closed at once, so the port is free for the daemon.
    int inUse = bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
    close(fd);
    return inUse ? 1 : 0;
}

// ---------------------------------------------------------------- start-up checks

void Master::write_to_stderr()
{
    if (recycled && background && getppid() != 0 && getppid() != 1) ::kill(getppid(), SIGKILL);
    // A configuration error has begun the shutdown: the waiting parent is
    // not released; it passes on the status the shutdown ends with.
    while (isShuttingDown() && reconfigCount == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The checks below are for a first start. After a restart or reconfiguration, and with -n,
    // there is no waiting parent to inform or no daemon to check for.
    if (reconfigCount || recycled || noDaemons) return;
    if (primaryCM.empty()) {
        dprintfx(D_ALWAYS, 0, "Cannot get name of Primary Central Manager. Cannot continue.\n");
        terminate("Vorlane will be terminated.\n");
        // terminate() only starts the shutdown thread, so this thread waits here until the process
        // ends; the steps below need the name.
        for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (versionListing) {
        printOut(21, 2, "***********************************************\n");
        printOut(21, 3, "%s\n", localName.c_str());
        printVersionLine(masterProgramName.chars());
        // Each installed program prints its own version line. They run one after another, each
        // with a limited wait, so the lines stay in order and a hanging program cannot block the
        // list for good.
        for (const char* k : {"KBDD", "NEGOTIATOR", "SCHEDD", "STARTD", "STARTER"}) {
            std::string prog = cfg().get_string(k);
            if (prog.empty() || access(prog.c_str(), X_OK) != 0) continue;
            char* argv[] = {const_cast<char*>(prog.c_str()), const_cast<char*>("-v"), nullptr};
            Process p;
            int fds[3] = {-1, -1, -1};
            if (p.spawnv(nullptr, fds, prog.c_str(), argv) == 0) p.wait_for_child(30000);
        }
        if (binDir.empty()) {
            dprintfx(D_ALWAYS | D_NOHEADER, 0, "BIN not specified in config file; version option cannot complete.\n");
            fflush(nullptr);
            ::_exit(1);
        }
        for (const char* cmd : {"kwacctmrg", "kwacctval", "kwcancel", "kwcheckpriv", "kwclass", "kwctl", "kwfavorjob",
                                "kwfavoruser", "kwhold", "kwmodify", "kwpreempt", "kwprio", "kwq", "kwstatus",
                                "kwsubmit", "kwsummary", "xvorax"}) {
            std::string prog = std::string(binDir.chars()) + "/" + cmd;
            // Commands that are not installed are passed over without a message.
            if (access(prog.c_str(), X_OK) != 0) continue;
            char* argv[] = {const_cast<char*>(prog.c_str()), const_cast<char*>("-v"), nullptr};
            Process p;
            int fds[3] = {-1, -1, -1};
            if (p.spawnv(nullptr, fds, prog.c_str(), argv) == 0) p.wait_for_child(30000);
        }
        fflush(nullptr);
        ::_exit(0);
    }
    std::vector<int> run;
    // A trial validation before anything is started, so that a bad set-up is reported while
    // standard error is still the terminal.
    int v = validateRunnableDaemons(run);
    if (v < 0) {
        terminate("Vorlane will be terminated.\n");
        return;
    }
    if (v == 0) dprintfx(D_ALWAYS, 0, "Vorlane will be not be terminated.\n");
    startupErrors = 0;
    const ConfigStore& c = cfg();
    // The master's own port is among them, so this has to run before startThreads() binds it;
    // later the master would find itself.
    struct { const char* name; int port; } probes[] = {
        {"Vorax_startd", c.get_int("STARTD_STREAM_PORT", 9611)},
        {"Vorax_negotiator", c.get_int("NEGOTIATOR_STREAM_PORT", 9614)},
        {"Vorax_schedd", c.get_int("SCHEDD_STREAM_PORT", 9605)},
        {"Vorax_master", netprocessStreamPort()},
    };
    // All ports are tried before giving up, so that one start lists every conflict.
    for (auto& p : probes)
        if (daemon_running(p.port)) {
            startupErrors = 1;
            give_startup_errors(p.name, p.port);
        }
    if (startupErrors) give_startup_errors("final", 0);
    if (!quietmode) {
        printVersionLine(masterProgramName.chars());
        printOut(21, 1, "CentralManager = %s\n", primaryCM.c_str());
    }
    fflush(stdout);
    // open returns the lowest free descriptor. With 0 and 1 closed and in this order, the two
    // opens below become standard input and standard output; another open in between would take
    // one of the places.
    close(0);
    close(1);
    // Releases the parent that waits for the start-up to succeed. Parent 1 is init and means the
    // real one is gone, and a kill to pid 0 would hit the caller's own process group, so both are
    // left out.
    if (background && getppid() != 0 && getppid() != 1) ::kill(getppid(), SIGKILL);
    if (open("/dev/null", O_RDONLY) < 0)
        fprintf(stderr, "Unable to open /dev/null (errno = %d) to re-direct stdin. Continuing.\n", errno);
    if (open("/dev/null", O_RDWR) < 0)
        fprintf(stderr, "Unable to open /dev/null (errno = %d) to re-direct stdout. Continuing.\n", errno);
    if (!startDaemons) {
        DarvoErrorLog(0xAF2764D6u, kMasterSource, __LINE__, "1.0", "START_DAEMONS flag was set to False. Exiting.");
        dprintfx(D_ALWAYS, 0, "START_DAEMONS flag was set to False.  Exiting.\n");
        exit(1);
    }
}

void Master::give_startup_errors(const char* name, int port)
{
    // The two heading lines come before the first conflict only. With one port taken, the output
    // is the headings, that port's line and, from the "final" call, the closing line.
    static int first = 1;
    if (first) {
        dprintfx(D_ALWAYS | D_CATALOG | D_NOHEADER, 0, 21, 5,
                 "Vorlane daemons are already running on this machine or the ports they require are already in "
                 "use.\n");
        dprintfx(D_ALWAYS | D_CATALOG | D_NOHEADER, 0, 21, 6,
                 "The following daemons must be killed, or the corresponding ports made available, before startup "
                 "can continue:\n");
        first = 0;
    }
    // "final" is not a daemon but the caller's sign that the list is complete; the process ends
    // here with status 1.
    if (strcmp(name, "final") == 0) {
        dprintfx(D_ALWAYS | D_CATALOG | D_NOHEADER, 0, 21, 7, "Vorlane not started.\n");
        fflush(nullptr);
        ::_exit(1);
    }
    dprintfx(D_ALWAYS | D_NOHEADER, 0, "\t%s, port %d\n", name, port);
}

int Master::init_printer(int mode)
{
    // Has to come first: the start-up messages are meant for the terminal, and standard error is
    // replaced below.
    write_to_stderr();
    // With -t the log stays on the terminal, so neither the log file nor the redirection is set
    // up.
    if (logToTerminal) return 0;
    int rc = KwNetProcess::init_printer(mode);
    if (reconfigCount == 0) {
        // Standard error is not needed any more once the log file is set up.
        int fd = open("/dev/null", O_RDWR);
        // If descriptor 2 was closed, open itself returns 2. It is then in its right place, and
        // closing it would undo the work.
        if (fd >= 0 && fd != 2) {
            dup2(fd, 2);
            close(fd);
        }
    }
    return rc;
}

// ---------------------------------------------------------------- listeners and signals

void Master::handleOpenReturn(int rc)
{
    {
        std::lock_guard<std::mutex> g(listeningMtx);
        // The test keeps the count from going below 0 if this is called more than twice.
        if (listeningCount > 0) {
            dprintfx(D_LOCKING, 0, "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n",
                     "virtual void Master::handleOpenReturn(int)", "listening_count", "Shared Lock", listeningCount);
            listeningCount--;
        }
        listeningCv.notify_all();
    }
    // Outside the listening lock. A port that did not open ends the master, yet the count has gone
    // down as for a success, so startThreads() does not wait forever.
    if (rc != 0) sigShutdown();
}

void Master::startThreads()
{
    {
        // The rendezvous with the two listener threads: held for read by
        // each until it has tried to open its socket.
        std::lock_guard<std::mutex> g(listeningMtx);
        // Set before either listener is started; otherwise an early report would be lost and the
        // wait below would not end.
        listeningCount = 2;
        dprintfx(D_LOCKING, 0,
                 "LOCK: (%s) Initialized lock listening_count as held for read by %d readers.  Current state is %s, "
                 "%d shared locks\n",
                 "virtual void Master::startThreads()", listeningCount, "Shared Lock", listeningCount);
    }
    // Every address unless MASTER_LISTEN_ADDRESS names one (a host whose
    // other addresses belong to other machines' masters).
    std::string listenAt = cfg().get_string("MASTER_LISTEN_ADDRESS");
    if (!listenAt.empty()) setListenAddress(listenAt.c_str());
    setStreamPort(netprocessStreamPort());
    setDgramPort(netprocessDgramPort());
    handleOpenReturn(startStreamConnectionThread());
    handleOpenReturn(startDgramConnectionThread());
    {
        // Goes on when both ports have been tried, so daemons are started only after the master
        // could open its own ports. If one failed, shuttingDown is set and moveDaemons() starts
        // nothing.
        std::unique_lock<std::mutex> g(listeningMtx);
        listeningCv.wait(g, [&] { return listeningCount == 0; });
    }
    // An alternate that has already taken over needs the schedd list, so its timer is armed with
    // the short first period that nextInterval() later doubles.
    if (cmState == 2) scheddHostTimer.update_interval(cfg().get_int("SCHEDD_LIST_INTERVAL_MS", 5000));
    moveDaemons();
    // The daemons' supervising threads are under way before the first
    // request for the active schedd list.
    Thread::synchronize();
    if (cmState == 2) scheddHostTimer.wakeup();
}

void Master::set_sigs()
{
    registerSignal(SIGHUP);
    registerSignal(SIGINT);
    registerSignal(SIGQUIT);
    registerSignal(SIGTERM);
    // SIGPIPE is set up on the origin thread and not registered for a handler like the four above.
    if (Thread::origin_thread != nullptr) Thread::origin_thread->signal_setup(SIGPIPE);
}

void Master::handleSighup()
{
    dprintfx(D_ALWAYS, 0, "Received SIGHUP. Rereading configuration files...\n");
    // Runs on the calling thread, unlike SIGINT and SIGTERM, which pass their work to a new
    // thread.
    reconfigCmd();
}

void Master::handleSigint()
{
    dprintfx(D_ALWAYS, 0, "Received SIGINT. Killing and restarting all daemons...\n");
    try {
        // On its own thread because it waits for every daemon to end. If no thread can be had, the
        // process ends with status 1.
        std::thread(&Master::sigintShutdownRestart, static_cast<void*>(this)).detach();
    } catch (const std::system_error& e) {
        dprintfx(D_ALWAYS, 0, "Cannot start new shutdown-restart thread. rc = %d\n", -e.code().value());
        fflush(nullptr);
        ::_exit(1);
    }
}

void Master::sigintShutdownRestart(void* master)
{
    Master* m = static_cast<Master*>(master);
    // shuttingDown is not set, and that is what lets moveDaemons() fill the table again:
    // terminateDaemons() leaves every slot empty, so each daemon that belongs here is started
    // anew.
    m->terminateDaemons();
    m->terminateUserProcesses();
    m->moveDaemons();
}

void Master::handleSigterm()
{
    dprintfx(D_ALWAYS, 0, "Received SIGTERM, shutting down master...\n");
    sigShutdown();
}

void Master::handleSigquit()
{
    dprintfx(D_ALWAYS, 0, "Received SIGQUIT, shutting down master...\n");
    sigShutdown();
}

// ---------------------------------------------------------------- mail

std::string Master::recipients()
{
    std::string r;
    // An empty result tells the mail methods that there is nobody to write to, and they return
    // without sending.
    if (administrators.empty() || administrators[0].empty()) return r;
    // Names are separated by blanks, with one after the last: "ann" and "bob" give "ann bob ".
    for (const std::string& a : administrators) r += a + " ";
    return r;
}

void Master::obituary(int status, const string& name, const string& program, const string& log)
{
    dprintfx(D_FULLDEBUG, 0, "Entering Master::obituary\n");
    std::string to = recipients();
    // PUBLISH_OBITUARIES turns off only this mail; the one about exceeded restarts is sent
    // regardless.
    if (publishObituaries == 0 || to.empty()) return;
    dprintfx(D_FULLDEBUG, 0, "Sending obituary to %s\n", to.c_str());
    Mailer* m = mailerFactory();
    m->initialize(to.c_str(), "", masterMailText(32, "Vorlane Problem\n"));
    // The low 7 bits of a wait status hold the signal, and bit 7 only marks a core dump: 139 gives
    // signal 11. Without a signal the exit status is in the next 8 bits, so 768 is reported as
    // status 3.
    int sig = status & 0x7f;
    if (sig != 0)
        m->append_line(masterMailText(33, "\"%s\" on \"%s\" died due to signal %d\n\n"), name.chars(), localName.c_str(),
                       sig);
    else
        m->append_line(masterMailText(34, "\"%s (configured as %s)\" on \"%s\" exited with status %d.\n\n"), name.chars(),
                       program.chars(), localName.c_str(), (status >> 8) & 0xff);
    // The log's end goes into the mail because the daemon is started again and goes on writing to
    // the same log.
    appendTail(m, log.chars(), obituaryLines, name.chars(),
               masterMailText(36, "\n ***** End of the last %d lines of the \"%s\" logfile *****\n\n"));
    m->send();
    delete m;
    dprintfx(D_FULLDEBUG, 0, "Leaving Master::obituary\n");
}

void Master::mail_exceeded_restarts_per_hour(const char* name)
{
    dprintfx(D_FULLDEBUG, 0, "Entering Master::mail_exceeded_restarts_per_hour\n");
    std::string to = recipients();
    if (to.empty()) return;
    dprintfx(D_FULLDEBUG, 0, "Sending mail to %s\n", to.c_str());
    Mailer* m = mailerFactory();
    m->initialize(to.c_str(), "", masterMailText(32, "Vorlane Problem\n"));
    m->append_line("%s", masterMailText(37, "HELP!\n\n"));
    m->append_line(masterMailText(38, "The Vorax_master Daemon on [%s] has exceeded %d restarts/hour for [%s]\n"),
                   localName.c_str(), restartsPerHour, name);
    // The monitor program may fail for good without ending the master, so for it the lines about
    // termination are left out. This method only reports; it does not start a shutdown.
    int monitor = strcmp(name, daemon_name(Master::GSMONITOR)) == 0;
    if (!monitor) m->append_line("%s", masterMailText(39, "Vorlane will be terminated.\n"));
    m->send();
    delete m;
    dprintfx(D_ALWAYS, 0, "%s daemon exceeded Restarts_Per_Hour\n", name);
    if (!monitor) {
        dprintfx(D_ALWAYS, 0, "Vorlane will be terminated.\n");
        dprintfx(D_FULLDEBUG, 0, "Leaving Master::mail_exceeded_restarts_per_hour\n");
    }
}

void Master::mail_to_admin(const char* subject, const char* text, int lines)
{
    dprintfx(D_FULLDEBUG, 0, "Entering Master::mail_to_admin\n");
    std::string to = recipients();
    if (to.empty()) return;
    // Only one of these mails is put together and sent at a time; a second caller waits until the
    // first is out.
    std::lock_guard<std::mutex> g(mailMtx);
    dprintfx(D_FULLDEBUG, 0, "Sending mail to %s\n", to.c_str());
    Mailer* m = mailerFactory();
    m->initialize(to.c_str(), "", subject);
    // The text is passed as an argument, so percent signs in it are not read as a format.
    m->append_line("%s\n\n", text);
    if (lines > 0)
        appendTail(m, masterLog.chars(), lines, masterLog.chars(),
                   "\n ***** End of the last %d lines of the \"%s\"  *****\n\n");
    m->send();
    delete m;
    dprintfx(D_FULLDEBUG, 0, "Leaving Master::mail_to_admin\n");
}

// ---------------------------------------------------------------- control

MachineQueue* Master::queueFor(int index)
{
    // The lock covers both the search and the creation, so two callers cannot each make a queue
    // for the same daemon.
    std::lock_guard<std::mutex> g(queuesMtx);
    // Any index other than CM and SCHEDD falls to the startd queue, so callers must pass one of
    // the three.
    MachineQueue** q = index == Master::CM       ? &negotiatorQ
                       : index == Master::SCHEDD ? &scheddQ
                                                 : &startdQ;
    // Made at first use, with the port configured at that moment. The address is the loopback one,
    // as these queues serve daemons on this machine. reconfigCmd() deletes them so that a changed
    // port takes effect.
    if (*q == nullptr) {
        const char* key = index == Master::CM       ? "NEGOTIATOR_STREAM_PORT"
                          : index == Master::SCHEDD ? "SCHEDD_STREAM_PORT"
                                                    : "STARTD_STREAM_PORT";
        int dflt = index == Master::CM ? 9614 : index == Master::SCHEDD ? 9605 : 9611;
        *q = new MachineQueue(MachineQueue::STREAM_QUEUE, localName.c_str(), "127.0.0.1", cfg().get_int(key, dflt));
    }
    return *q;
}

void (*Master::queueObserver)(int, OutboundTransAction*) = nullptr;

void Master::queueToDaemon(int index, OutboundTransAction* t)
{
    // An observer, when set, receives the transaction in place of the queue, and nothing is sent.
    if (queueObserver != nullptr) {
        queueObserver(index, t);
        return;
    }
    // The lookup gives a counted reference, which is released after queueing; a null result is
    // passed on and not released.
    Machine* m = Machine::get_machine(localName.c_str());
    queueFor(index)->enQueue(t, m);
    if (m != nullptr) m->rel_ref("Master::queueToDaemon");
}

void Master::queueNegotiator(OutboundTransAction* t) { queueToDaemon(Master::CM, t); }

// Drain (45) or resume (46) to the execution daemon (destination 2 or 3),
// then to the job queue daemon (1 or 3), each only when it runs here.
template <class Command>
static void sendToDestination(Master& m, int d)
{
    if (m.noDaemons) return;
    // Held from the test of a slot to the queueing, so the daemon is not taken out of the table in
    // between. queueToDaemon() does not look at the table itself.
    TracedHold g(m.daemonListLock, 0, __PRETTY_FUNCTION__, "daemon_list_lock");
    // Destination 3 meets both tests, 2 only this one and 1 only the next; another number sends
    // nothing.
    if ((d == 2 || d == 3) && m.daemons[Master::STARTD] != nullptr)
        m.queueToDaemon(Master::STARTD, new Command(KW_ROUTE_STARTD));
    if ((d == 1 || d == 3) && m.daemons[Master::SCHEDD] != nullptr)
        m.queueToDaemon(Master::SCHEDD, new Command(KW_ROUTE_SCHEDD));
}

void Master::sendDrainCommand(int d) { sendToDestination<DrainCommand>(*this, d); }
void Master::sendResumeCommand(int d) { sendToDestination<ResumeCommand>(*this, d); }

void Master::sendFlushCommand()
{
    TracedHold g(daemonListLock, 0, __PRETTY_FUNCTION__, "daemon_list_lock");
    if (daemons[Master::STARTD] != nullptr)
        queueToDaemon(Master::STARTD, new FlushCommand());
}

void Master::sendSuspendCommand()
{
    TracedHold g(daemonListLock, 0, __PRETTY_FUNCTION__, "daemon_list_lock");
    if (daemons[Master::STARTD] != nullptr)
        queueToDaemon(Master::STARTD, new SuspendCommand());
}

// A list whose first name is empty counts as empty, even if names follow.
static int firstClassEmpty(CtlParms* r) { return r->classList.size() == 0 || r->classList[0].empty(); }

void Master::sendDrainClassCommand(int d, CtlParms* r)
{
    // Checked before the lock, as an empty class list needs no look at the table.
    if (firstClassEmpty(r)) {
        dprintfx(D_ALWAYS, 0, "Class list for DrainClassCommand is empty, not sending DrainClassCommand to StartD\n");
        return;
    }
    TracedHold g(daemonListLock, 0, __PRETTY_FUNCTION__, "daemon_list_lock");
    // Only destination 2, the execution daemon, knows classes; another one is noted in the log and
    // nothing is sent.
    if (d != 2) dprintfx(D_FULLDEBUG, 0, "Unknown destination for the DRAINCLASS command \n");
    else if (daemons[Master::STARTD] != nullptr)
        queueToDaemon(Master::STARTD, new DrainClassCommand(r));
}

void Master::sendResumeClassCommand(int d, CtlParms* r)
{
    if (firstClassEmpty(r)) {
        dprintfx(D_ALWAYS, 0, "Class list for ResumeClassCommand is empty, not sending ResumeClassCommand to StartD\n");
        return;
    }
    TracedHold g(daemonListLock, 0, __PRETTY_FUNCTION__, "daemon_list_lock");
    // The same rule as for draining classes: destination 2 or nothing.
    if (d != 2) dprintfx(D_FULLDEBUG, 0, "Unknown destination for the RESUMECLASS command \n");
    else if (daemons[Master::STARTD] != nullptr)
        queueToDaemon(Master::STARTD, new ResumeClassCommand(r));
}

void Master::sendAcctEventCommand(CtlParms* r)
{
    TracedHold g(daemonListLock, 0, __PRETTY_FUNCTION__, "daemon_list_lock");
    if (daemons[Master::STARTD] != nullptr)
        queueToDaemon(Master::STARTD, new AcctEventCommand(r));
}

void Master::sendDumplogsCommand()
{
    if (noDaemons) return;
    static const char* const fn = "void Master::sendDumplogsCommand()";
    if (Printer* p = Printer::defPrinter()) {
        // The master writes out its own buffer first. A failure is only logged, and the daemons
        // are still asked for theirs.
        int rc = p->dumpLogsToFile();
        if (rc == -3) dprintfx(D_ALWAYS, 0, "%s: The logging buffer is disabled.\n", fn);
        else if (rc == -4) dprintfx(D_ALWAYS, 0, "%s: The logging buffer is empty.\n", fn);
        else if (rc != 0) dprintfx(D_ALWAYS, 0, "%s: Failed to dump logs in buffer to file.\n", fn);
    }
    TracedHold g(daemonListLock, 0, __PRETTY_FUNCTION__, "daemon_list_lock");
    for (int i : {Master::CM, Master::SCHEDD, Master::STARTD})
        if (daemons[i] != nullptr) queueToDaemon(i, new DumplogsCommand());
}

void Master::reset_protocol(const string& name, int number)
{
    TracedHold g(daemonListLock, 0, __PRETTY_FUNCTION__, "daemon_list_lock");
    // Pairs each table slot with its route, so that the transaction built for a daemon carries the
    // route of the queue it is put on.
    const struct { int slot, route; } targets[] = {
        {Master::CM, KW_ROUTE_NEGOTIATOR}, {Master::STARTD, KW_ROUTE_STARTD}, {Master::SCHEDD, KW_ROUTE_SCHEDD}};
    for (auto& t : targets)
        if (daemons[t.slot] != nullptr) queueToDaemon(t.slot, new OutProtocolResetCommand(3, 0, number, name, t.route));
}

// ---------------------------------------------------------------- central manager

int Master::isLocalMachine(const char* name)
{
    // Besides this host's own name, the usual loopback names count as local, so a command
    // addressed to them is taken as meant for this machine.
    if (name == nullptr) return 0;
    return sameMachine(name, localName) || strcmp(name, "localhost") == 0 || strcmp(name, "127.0.0.1") == 0 ||
           strcasecmp(name, "localhost.localdomain") == 0;
}

// ---------------------------------------------------------------- active job queue daemons

namespace {
// A hold of the active schedd list's lock for a scope, with the lines its
// holders trace (the lock's value: 1 free, 0 held).
class ScheddListHold {
public:
    ScheddListHold(Semaphore& s, int write, const char* caller) : sem(s), fn(caller)
    {
        if (write) {
            dprintfx(D_LOCKING, 0, "%s: Attempting to lock active schedd list for write, value = %d\n", fn, value());
            // p() takes the list for one writer alone, while pr() below admits several readers
            // together. That is why the public index needs a mutex of its own.
            sem.p();
            dprintfx(D_LOCKING, 0, "%s: Got active schedd list write lock, value = %d\n", fn, value());
        } else {
            dprintfx(D_LOCKING, 0, "%s: Attempting to lock active schedd list for read, value = %d\n", fn, value());
            sem.pr();
            dprintfx(D_LOCKING, 0, "%s: Got Step read lock, value = %d\n", fn, value());
        }
    }
    ~ScheddListHold()
    {
        dprintfx(D_LOCKING, 0, "%s: Releasing lock on active schedd list, value = %d\n", fn, value());
        // One release serves both kinds of hold; it runs at the end of the scope, also when the
        // scope is left early.
        sem.v();
    }
    ScheddListHold(const ScheddListHold&) = delete;
    ScheddListHold& operator=(const ScheddListHold&) = delete;

private:
    // Read for the trace lines only. Other threads may change it at once, so nothing may be
    // decided by it.
    int value() const { return sem.internal()->value.load(); }
    Semaphore& sem;
    const char* fn;
};
}  // namespace

void Master::setActiveSchedds(const std::vector<std::string>& names)
{
    // Built completely before the lock is taken, so readers are not held up by the configuration
    // lookups.
    std::vector<ScheddEntry> list;
    ConfigStore& c = ConfigStore::instance();
    for (const std::string& n : names) {
        // A machine without a stanza, or without schedd_host set to true in any letter case, is
        // kept on the list but not offered as public.
        int pub = 0;
        if (ConfigStanza* s = c.find_stanza(n.c_str(), STANZA_MACHINE)) {
            const char* v = s->value("schedd_host");
            pub = v != nullptr && strcasecmp(v, "true") == 0;
            // The lookup returned a counted reference; it is given back once the value has been
            // compared.
            s->rel_ref("Master::setActiveSchedds");
        }
        list.push_back({n, pub});
    }
    ScheddListHold g(activeScheddLock, 1, __PRETTY_FUNCTION__);
    activeSchedds = list;
}

std::vector<std::string> Master::getActiveSchedds()
{
    ScheddListHold g(activeScheddLock, 0, __PRETTY_FUNCTION__);
    std::vector<std::string> out;
    // The names are copied out under the lock, so the caller can use them while the list is
    // replaced.
    for (const ScheddEntry& e : activeSchedds) out.push_back(e.name);
    return out;
}

std::vector<std::string> Master::rotate(const std::vector<ScheddEntry>& list, int& index)
{
    std::vector<std::string> out;
    int n = static_cast<int>(list.size());
    // index is where the last call began, and this call begins behind it. Past the end, as after
    // the list has shrunk, or below 0, it wraps to the first entry.
    int start = index + 1;
    if (start >= n || start < 0) start = 0;
    if (n == 0) {
        // -1 makes the next call start at position 0.
        index = -1;
        return out;
    }
    // Finds the first public entry from start on, once around the list. Take A public, B not, C
    // public and index 0: start is 1, B is passed over, and j becomes 2.
    int j = -1;
    for (int k = 0; k < n; k++) {
        int p = (start + k) % n;
        if (list[p].isPublic) {
            j = p;
            break;
        }
    }
    // Remembered for the next call; with no public entry it becomes -1 and the result is empty.
    index = j;
    if (j < 0) return out;
    // Goes once around from j and keeps the public names. The example gives C, A and leaves index
    // at 2; the next call wraps to 0 and gives A, C, so the public schedds take turns at being
    // first.
    for (int k = 0; k < n; k++) {
        const ScheddEntry& e = list[(j + k) % n];
        if (e.isPublic) out.push_back(e.name);
    }
    return out;
}

std::vector<std::string> Master::getActivePublicSchedds()
{
    ScheddListHold g(activeScheddLock, 0, __PRETTY_FUNCTION__);
    // rotate() changes publicScheddIndex, and the read hold above lets several callers in at once,
    // so the index has its own mutex, taken after the list lock.
    std::lock_guard<std::mutex> r(publicScheddMtx);
    return rotate(activeSchedds, publicScheddIndex);
}
