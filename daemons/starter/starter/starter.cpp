/*
 * Carries a starter process from its command line to the end of one job step. initialize() reads
 * the options and config() checks them against the configuration; startThreads() then either
 * fetches the step named by -s or announces the starter as available and waits for assignJob().
 * Both ways lead to processJob(), which creates the job manager. From then on signals, passed
 * sockets and limit events go to jobMgr. config() has to run before the sockets are opened or the
 * daemon is contacted, since it sets commDir, from which their paths are built.
 */
#include "starter/starter.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <unistd.h>

#include <vector>

#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_printer.h"
#include "foundation/wire/identity.h"
#include "foundation/wire/unix_fd_passing.h"
#include "jobmgr/job_mgr.h"
#include "jobmgr/mpich_mgr.h"
#include "jobmgr/parallel_mgr.h"
#include "jobmgr/serial_mgr.h"
#include "kwapi/config/config_store.h"
#include "kwapi/mail/mailer.h"
#include "kwapi/net/kw_version.h"
#include "kwapi/process/kernel_root.h"
#include "kwapi/process/kw_rlimit.h"
#include "kwapi/status/status_file.h"
#include "kwapi/trans/machine_queue.h"
#include "kwapi/trans/trans_glue.h"
#include "kwapi/trans/starter_protocol.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "records/job/step_vars.h"
#include "status/status_mgr.h"
#include "trans/starter_inbound_transaction.h"
#include "trans/starter_outbound_transaction.h"

// Set by the constructor and cleared by the destructor. The core dump handler, which gets no
// object passed, reaches the starter through it and copes with null.
Starter* Starter::theStarter = nullptr;
// The prefix of the log lines. It holds the -s value while the step is fetched and takes its final
// form in processJob().
string Starter::step_id("<Uninitialized Job>");

namespace {

const char* g_programName = "Vorax_starter";

// The log file of the default printer, -1 when it writes to none.
int logFileDescriptor()
{
    Printer* p = Printer::defPrinter();
    PrinterObj* o = p ? p->printerObj() : nullptr;
    FILE* fp = o ? o->get_fp() : nullptr;
    if (!fp || fp == stdout || fp == stderr)
        return -1;
    return fileno(fp);
}

void writeToLog(int fd, const char* text, size_t len)
{
    if (fd >= 0) {
        ssize_t w = write(fd, text, len);
        (void)w;
    }
}

void coredump_handler(int sig)
{
    static const char head[] = "SIGNAL ";
    static const char tail[] = " .. performing coredump to /tmp.\n";
    int fd = logFileDescriptor();
    char num[8];
    // The signal number is turned into digits by hand, lowest first into rev, then reversed into
    // num. 11 leaves "11", and the bound of four digits keeps both arrays from overflowing.
    int n = 0, v = sig;
    char rev[8];
    do {
        rev[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v && n < 4);
    for (int i = 0; i < n; ++i)
        num[i] = rev[n - 1 - i];
    writeToLog(fd, head, sizeof head - 1);
    writeToLog(fd, num, static_cast<size_t>(n));
    writeToLog(fd, tail, sizeof tail - 1);
    // The core is written as the administrative account, without a size
    // limit. The group goes first: once the uid is not root it cannot be
    // changed.
    int r = setreuid(0, 0);
    if (Starter::theStarter) {
        r = setegid(Starter::theStarter->adminGid());
        r = seteuid(Starter::theStarter->adminUid());
    }
    (void)r;
    struct rlimit64 unlimited;
    unlimited.rlim_cur = unlimited.rlim_max = 0x7FFFFFFFFFFFFFFFULL;
    kw_linux_setrlimit64(RLIMIT_CORE, &unlimited);
    // /tmp comes first so that it stays the working directory, and so the place of the core, when
    // the configured core directory cannot be entered.
    if (chdir("/tmp") != 0) {
        static const char m[] = "Unable to chdir to /tmp.\n";
        writeToLog(fd, m, sizeof m - 1);
    }
    // The default action must be back before raise(), or the signal would enter this handler again
    // instead of dumping core. The signal is blocked while the handler runs, so the raised one
    // takes effect on return.
    signal(sig, SIG_DFL);
    if (Starter::theStarter && !Starter::theStarter->coreDirectory().empty() &&
        chdir(Starter::theStarter->coreDirectory().chars()) != 0) {
        static const char m[] = "Unable to chdir to coredir, defaulting to /tmp.\n";
        writeToLog(fd, m, sizeof m - 1);
    }
    raise(sig);
}

void setCoreDumpHandlers()
{
    for (int sig : {SIGSEGV, SIGABRT, SIGILL}) {
        struct sigaction old;
        sigaction(sig, nullptr, &old);
        sigaction(sig, &old, nullptr);
        signal(sig, coredump_handler);
    }
}

}  // namespace

// ---------------------------------------------------------------------

Step* StarterStep::createStarterStep()
{
    return new StarterStep();
}

int StarterStep::verify_content()
{
    // The step fetched with SendJobStep (88) is checked like every other:
    // a step without a valid identifier or state is not run.
    return Step::verify_content();
}

// ---------------------------------------------------------------------

Starter::Starter(int kind)
    : peerOnChild(0), orphanTimer(0), orphanTimerEvent(this), jobMgr(nullptr), job(nullptr),
      recovery(0), outboundResult(0), reconfigAdapters(0), dynamicAdapters(0), haveProtocol(0), haveComm(0),
      adminUidValue(0), adminGidValue(0), unixListenFd(-1), childListenFd(-1), baseListenFd(-1)
{
    (void)kind;
    theStarter = this;
}

Starter::~Starter()
{
    closeListener(baseListenFd, baseListenPath);
    closeListener(childListenFd, childListenPath);
    closeListener(unixListenFd, unixListenPath);
    if (job)
        job->rel_ref(nullptr);
    // The timer holds a pointer to orphanTimerEvent, a member of this object, and must not fire
    // after the object is gone.
    if (orphanTimer)
        SingleThread::instance().cancel_timer(orphanTimer);
    theStarter = nullptr;
}

const char* Starter::programName()
{
    return g_programName;
}

// Returns 0, or 5 after a usage message. An option and its value are separate arguments: "-p 12"
// is accepted, "-p12" is longer than two characters and ends in usage. Arguments without a dash
// are skipped. -v prints the version and ends the process with 1.
int Starter::initialize(int argc, char** argv)
{
    argv0 = argv[0] ? argv[0] : "Vorax_starter";
    const char* slash = strrchr(argv0.chars(), '/');
    baseName = slash ? slash + 1 : argv0.chars();
    g_programName = strdupx(baseName.chars());
    dprintf_set_command(g_programName);
    // The starter gets a session and process group of its own, so signals sent to the group or
    // terminal of its parent do not reach it.
    setsid();
    // Signals are the daemon's orders: none may stay blocked from a parent,
    // but the orders wait, blocked, until their handlers are set (set_sigs):
    // before then a vacate's SIGTSTP would stop the starter for good.
    sigset_t orders;
    StarterProtocol::orderSignalSet(&orders);
    sigprocmask(SIG_SETMASK, &orders, nullptr);
    // The starter runs as root: nothing it creates may be open to others.
    // Files meant for the user get explicit modes.
    umask(077);
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (a[0] != '-')
            continue;
        if (strlen(a) > 2) {
            usage();
            return 5;
        }
        // An option at the very end of the line has no value and is passed over. For -p this
        // leaves haveProtocol 0, which config() then answers with 2.
        int hasValue = i + 1 < argc;
        switch (a[1]) {
        case 'C':
            if (hasValue)
                coreDir = argv[++i];
            break;
        case 'c':
            if (hasValue) {
                commOption = argv[++i];
                haveComm = 1;
            }
            break;
        case 'p':
            if (hasValue) {
                protocolVersion = argv[++i];
                haveProtocol = 1;
            }
            break;
        case 'r':
            recovery = 1;
            break;
        case 's':
            if (hasValue)
                stepIdOption = argv[++i];
            break;
        case 'v':
            kw_print_version(g_programName);
            ::exit(1);
        default:
            usage();
            return 5;
        }
    }
    initCommandTable();
    registerStarterCommands(this);
    return 0;
}

void Starter::usage()
{
    dprintfx(D_ALWAYS, 0, "Usage: %s [-p int] [-v] [-c <directory>]\n", g_programName);
}

// Called by config() at the start and again by check_orphan() and handleSighup() after the
// configuration was reread, so everything here must bear being set twice. The load happens only
// while the store has no generation yet.
int Starter::init_params()
{
    ConfigStore& cfg = ConfigStore::instance();
    if (cfg.generation() == 0)
        cfg.load(nullptr, 1);
    // Sockets already open are not affected by a new value: each listener keeps the path it was
    // opened with, and closeListener() unlinks that one.
    commDir = cfg.get_string("COMM").c_str();
    debugFlags = cfg.get_string("STARTER_DEBUG").c_str();
    // The array starts zeroed and gethostname() gets one byte less than its size, so the name is
    // terminated even when it is cut short.
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    localHost = host;
    // The switch adapters' state is below the kernel root.
    KernelRoot::set(cfg.get_string("KERNEL_ROOT"));
    std::string exec = cfg.get_string("EXECUTE");
    if (!exec.empty())
        StatusFile::setDirectory(exec.c_str());
    // The administrators may act on the step like its owner (mayActOnStep).
    std::vector<std::string> admins = cfg.get_list("VORAX_ADMIN");
    // The pointers refer to the strings in admins, which must therefore stay alive and unchanged
    // until kw_set_administrators() has returned.
    std::vector<const char*> names;
    for (const std::string& a : admins)
        names.push_back(a.c_str());
    kw_set_administrators(names.data(), static_cast<int>(names.size()));
    return 0;
}

// Returns 0 to go on, 2 when no protocol version was passed, 3 when it is not a usable number, 4
// when it differs from the starter's own and 9 when the communication directories differ.
int Starter::config()
{
    // The hook is set before any job is received, so that steps made through it are StarterSteps
    // and go through their verify_content().
    Step::_allocFcn = StarterStep::createStarterStep;
    init_params();
    setCoreDumpHandlers();
    if (!haveProtocol) {
        dprintfx(D_ALWAYS, 0, "Startd protocol version was not passed. Exiting\n");
        return 2;
    }
    dprintfx(D_STARTD, 0, "Startd protocol version \"%s\" passed.\n", protocolVersion.chars());
    int failed = 0;
    const char* p = protocolVersion.chars();
    int numeric = p[0] != '\0';
    for (const char* q = p; *q; ++q)
        if (*q < '0' || *q > '9')
            numeric = 0;
    // At most nine digits are let through, so the largest value, 999999999, fits an int and the
    // conversion cannot overflow. Ten digits are refused even with leading zeros. An empty string
    // counts as not numeric.
    if (!numeric || strlen(p) > 9) {
        dprintfx(D_ALWAYS, 0, "Non-numeric startd protocol version\"%s\" was passed. Exiting\n", p);
        return 3;
    }
    int version = atoi32x(p, &failed);
    if (version != StarterProtocol::VERSION) {
        dprintfx(D_ALWAYS, 0,
                 "Startd protocol version \"%s\" does not match starter protocol version \"%d\". Exiting\n", p,
                 static_cast<int>(StarterProtocol::VERSION));
        return 4;
    }
    // The check is made only when -c was given. commDir was filled by init_params() above, so the
    // comparison sets the daemon's directory against the one in the configuration.
    if (haveComm) {
        dprintfx(D_STARTD, 0, "Startd communication directory \"%s\" passed.\n", commOption.chars());
        if (commOption != commDir) {
            reportCommDirError();
            dprintfx(D_ALWAYS, 0, "Starter exiting\n");
            return 9;
        }
    }
    return 0;
}

void Starter::reportCommDirError()
{
    dprintfx(D_STARTD, 0, "Reporting communication directory inconsistency to administrators.\n");
    ConfigStore& cfg = ConfigStore::instance();
    string recipients;
    for (const std::string& a : cfg.get_list("VORAX_ADMIN")) {
        recipients += a.c_str();
        recipients += " ";
    }
    LocalMailer mail;
    mail.initialize(recipients, string(""), string("Vorlane Problem\n"));
    string l1, l2, l3;
    l1.sprintf("The communication directory, \"%s\",  in use by startd on \"%s\", is inconsistent with the "
               "communication directory, \"%s\", specified by the \"COMM\" keyword in the configuration file.\n",
               commOption.chars(), localHost.chars(), commDir.chars());
    l2.sprintf("Starter processes cannot run on %s with this inconsistency.\n", localHost.chars());
    l3.sprintf("Either the \"COMM\" keyword in the configuration file must be changed, or Vorlane must be "
               "recycled on %s\n",
               localHost.chars());
    for (const string* l : {&l1, &l2, &l3}) {
        // The text goes through "%s" because it holds directory and host names; a percent sign in
        // one of them would otherwise be taken as a conversion. Each line goes to the mail and to
        // the log.
        mail.append_line("%s", l->chars());
        dprintfx(D_ALWAYS, 0, "%s", l->chars());
    }
    mail.send();
}

// The account is VORAX_USER, else the first entry of VORAX_ADMIN, else the one the process runs
// as. A name that is not known falls back to uid 0. If that has no entry either, the ids keep the
// 0 from the constructor. The result is 0 in every case.
int Starter::init_userid()
{
    ConfigStore& cfg = ConfigStore::instance();
    std::string admins = cfg.get_string("VORAX_USER");
    if (admins.empty()) {
        std::vector<std::string> list = cfg.get_list("VORAX_ADMIN");
        if (!list.empty())
            admins = list.front();
    }
    struct passwd* pw = admins.empty() ? getpwuid(getuid()) : getpwnam(admins.c_str());
    if (!pw)
        pw = getpwuid(0);
    if (!pw)
        return 0;
    adminName = pw->pw_name;
    adminUidValue = pw->pw_uid;
    adminGidValue = pw->pw_gid;
    adminHomeDir = pw->pw_dir;
    struct group* gr = getgrgid(adminGidValue);
    adminGroup = gr ? gr->gr_name : "";
    // The starter keeps root as its real id; it works as the administrative
    // user, taking root back only where it must.
    if (getuid() == 0 && adminUidValue != 0) {
        // The group changes first: once the effective uid is no longer root, setegid() to another
        // group would be refused. A failure is logged and the starter goes on with the id it has.
        if (setegid(adminGidValue) != 0)
            dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 68,
                     "%1$s: 2539-442 Attention: Cannot set groupid to %2$d(%3$s). Attempting to continue...\n",
                     g_programName, static_cast<int>(adminGidValue), adminGroup.chars());
        if (seteuid(adminUidValue) != 0)
            dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 67,
                     "%1$s: 2539-441 Attention: Cannot set userid to %2$d(%3$s). Attempting to continue...\n",
                     g_programName, static_cast<int>(adminUidValue), adminName.chars());
    }
    return 0;
}

// Gives up root for good when the account is not root, unlike init_userid(), which changes the
// effective ids only. Setting the real uid also replaces the saved one, so no way back is left.
// The effective uid must be root for these calls, hence the step before them. Returns 0 or a
// negative value.
int Starter::setVoraxlUid()
{
    if (geteuid() != 0) {
        int rc = seteuid(0);
        if (rc < 0)
            return rc;
    }
    if (setregid(adminGidValue, adminGidValue) != 0 || setreuid(adminUidValue, adminUidValue) != 0) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 118, "%1$s: 2539-493 Unable to set_user_ruid(%2$d)\n", g_programName,
                 static_cast<int>(adminUidValue));
        return -1;
    }
    return 0;
}

// The name is built once from STARTER_LOG and the process id, then kept. A later change of the
// configuration does not alter it, so the unlink calls elsewhere remove the file this starter
// opened. It stays empty when no log is configured.
void Starter::form_logfilename(string& name)
{
    if (logFileName.empty()) {
        std::string configured = ConfigStore::instance().get_string("STARTER_LOG");
        if (!configured.empty()) {
            logFileName = configured.c_str();
            logFileName += ".";
            logFileName += string(static_cast<int>(getpid()));
        }
    }
    name = logFileName;
}

const char* Starter::get_debugflags()
{
    return debugFlags.chars();
}

int Starter::init_printer()
{
    // Standard error is not the log: it goes to /dev/null.
    int fd = open("/dev/null", O_RDWR);
    // If descriptor 2 was closed, open() may return 2 itself. /dev/null is then already in place
    // and closing it would undo that.
    if (fd >= 0 && fd != 2) {
        dup2(fd, 2);
        close(fd);
    }
    string name;
    form_logfilename(name);
    if (!name.empty()) {
        int wasRoot = geteuid() == 0;
        KwPrinter* p = new KwPrinter();
        DaemonLog log;
        log.file = name.chars();
        log.debugFlags = debugFlags.chars();
        log.maxSize = static_cast<long>(ConfigStore::instance().get_int64("MAX_STARTER_LOG", 0));
        log.truncateOnOpen = ConfigStore::instance().get_bool("TRUNC_STARTER_LOG_ON_OPEN", 0);
        // The log is opened with root as the effective user, and unsetEuid() below ends that
        // whether or not the printer could be initialized. A printer that failed is deleted and
        // the former default stays.
        NetProcess::setEuid(0);
        if (p->initialize(1, log))
            Printer::setDefPrinter(p);
        else
            delete p;
        NetProcess::unsetEuid();
        (void)wasRoot;
    }
    // The start line goes to the log, which exists only from here on; so
    // does the orphan timer's set-up, whose complaint must reach the log.
    dprintfx(D_ALWAYS, 0, "%s ********** STARTER starting up ***********\n", step_id.chars());
    // Only a starter without a step to fetch waits for work and so needs to notice that its parent
    // has gone.
    if (stepIdOption.empty())
        enableOrphanTimer();
    return 0;
}

void Starter::set_sigs()
{
    SingleThread& loop = SingleThread::instance();
    for (int sig : StarterProtocol::ORDER_SIGNALS)
        loop.register_signal_handler(sig, KwSingleNetProcess::sigHandler);
    // A write to a peer that has closed its end then fails with EPIPE instead of ending the
    // starter.
    signal(SIGPIPE, SIG_IGN);
    // The daemon started this process with the orders blocked: one that
    // came before now reaches its handler.
    sigset_t orders;
    StarterProtocol::orderSignalSet(&orders);
    sigprocmask(SIG_UNBLOCK, &orders, nullptr);
}

// Arms the timer for one check; check_orphan() arms it again as long as no job has come. A timer
// still pending is cancelled first, so there is never more than one.
void Starter::enableOrphanTimer()
{
    SingleThread& loop = SingleThread::instance();
    if (orphanTimer)
        loop.cancel_timer(orphanTimer);
    std::string raw = ConfigStore::instance().get_string("POLLING_FREQUENCY");
    // "10" gives 10000 ms and an unset value 5000 ms. Text that is not a number reads as 0 and,
    // like a negative value, is logged and replaced by 5000 ms.
    int seconds = raw.empty() ? 5 : atoi(raw.c_str());
    int ms = seconds * 1000;
    if (seconds <= 0) {
        dprintfx(D_ALWAYS, 0, "The \"%s\" value (%d) is not valid. Using default %d milliseconds.\n",
                 "POLLING_FEQUENCY", seconds, 5000);
        ms = 5000;
    }
    orphanTimer = loop.add_timer(ms, orphanTimerFired, &orphanTimerEvent);
}

void Starter::orphanTimerFired(void* event)
{
    static_cast<SynchronizationEvent*>(event)->post_ready();
}

void OrphanTimerEvent::post_ready()
{
    // The timer has fired, so its id is forgotten before the check. enableOrphanTimer() would
    // otherwise cancel an id that is no longer its own.
    starter->orphanTimer = 0;
    starter->check_orphan();
}

// With a job the polling ends here. Without one the starter either exits as orphaned or picks up
// changed configuration files and waits for another interval.
void Starter::check_orphan()
{
    if (job) {
        if (orphanTimer)
            SingleThread::instance().cancel_timer(orphanTimer);
        orphanTimer = 0;
        return;
    }
    // Under a child subreaper the starter is re-parented to it, not to
    // init: it is orphaned whenever its parent is not the one it started
    // under.
    pid_t parent = getppid();
    if (parent == 1 || parent != startParentPid) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 78, "%1$s: 2539-452 %2$s is orphaned! Exiting...\n", g_programName,
                 g_programName);
        // A starter that goes without having had a job leaves no log file behind.
        if (!logFileName.empty())
            unlink(logFileName.chars());
        // This is Starter::exit(), which ends the process itself and does not come back.
        exit(0);
        return;
    }
    ConfigStore& cfg = ConfigStore::instance();
    if (cfg.filesChanged()) {
        cfg.reread();
        init_params();
        dprintfx(D_ALWAYS, 0, "%s ***STARTER reconfig due to config files modification****\n", step_id.chars());
    }
    enableOrphanTimer();
}

// ---------------------------------------------------------------------

int Starter::privilegedUid(unsigned int uid)
{
    return isPrivileged(uid);
}

// Root, the administrative account and the starter's real uid. Until init_userid() has found an
// account, adminUidValue is 0 and adds nothing to root.
int Starter::isPrivileged(unsigned int uid) const
{
    return uid == 0 || uid == static_cast<unsigned int>(adminUidValue) || uid == static_cast<unsigned int>(getuid());
}

int Starter::commandPeerFits(CommandPrivilege::Peer rule, KwStream& s, Machine* m)
{
    // The child socket belongs to the step's processes; the execution
    // daemon's orders come on the starter's own socket. A job of the
    // administrative account must not order its own starter about.
    if (peerOnChild && s.identity().uid() != 0)
        return 0;
    return KwSingleNetProcess::commandPeerFits(rule, s, m);
}

// An identity that is not valid is refused before its uid is looked at. After that the privileged
// accounts, the owner in the job's credential and the configured administrators may act. Without a
// job or credential the owner rule grants nothing.
int Starter::mayActOnStep(const Identity& who) const
{
    if (!who.valid())
        return 0;
    unsigned int uid = static_cast<unsigned int>(who.uid());
    if (isPrivileged(uid))
        return 1;
    if (job && job->credential() && static_cast<unsigned int>(job->credential()->uid) == uid)
        return 1;
    return who.isAdministrator();
}

void Starter::acceptOn(int listenFd, int childSocket)
{
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    // The kernel supplies these ids for the connected peer, so they do not depend on anything the
    // peer sends.
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        close(fd);
        return;
    }
    // Each socket admits its own peers only; what each of them may send is
    // the command's class.
    int allowed = cred.uid == 0 || (childSocket ? (job && job->credential() && cred.uid == job->credential()->uid)
                                                : privilegedUid(cred.uid));
    // With a job of uid 1001, the child socket admits uid 0 and 1001 and refuses 1002. Without a
    // credential it admits root only. The command socket goes by privilegedUid() and does not
    // admit the job's user as such.
    if (!allowed) {
        dprintfx(D_ALWAYS, 0, "%s Connection from pid %d uid %d on %s refused.\n", step_id.chars(),
                 static_cast<int>(cred.pid), static_cast<int>(cred.uid), childSocket ? "_child_sun" : "_startd_sun");
        close(fd);
        return;
    }
    struct sockaddr_storage peer;
    memset(&peer, 0, sizeof peer);
    peer.ss_family = AF_UNIX;
    // Holds for this one call: commandPeerFits() reads it while the connection is served. It goes
    // back to 0 so that connections from the other sockets are not judged by the child socket's
    // rule.
    peerOnChild = childSocket;
    serveConnection(fd, peer, 1);
    peerOnChild = 0;
}

// The listener is registered again after each connection, also after one that was refused. If
// serving the connection closed the listener, its descriptor is -1 and it stays out of the loop.
void Starter::unixListenReady(void* self)
{
    Starter* s = static_cast<Starter*>(self);
    s->acceptOn(s->unixListenFd, 0);
    if (s->unixListenFd >= 0)
        SingleThread::instance().register_fd(s->unixListenFd, unixListenReady, s);
}

void Starter::childListenReady(void* self)
{
    Starter* s = static_cast<Starter*>(self);
    s->acceptOn(s->childListenFd, 1);
    if (s->childListenFd >= 0)
        SingleThread::instance().register_fd(s->childListenFd, childListenReady, s);
}

// Needs commDir and a step; the owner comes from the job's credential, or is root without one.
// With commDir "/var/comm" and step "h1.7.0" the path is "/var/comm/.h1.7.0_child_sun". Returns 0,
// or 1 with msg filled.
int Starter::childListenSocket(Step* step, string& msg)
{
    childListenPath = commDir;
    childListenPath += "/.";
    childListenPath += step->id();
    childListenPath += "_child_sun";
    uid_t uid = job && job->credential() ? job->credential()->uid : 0;
    gid_t gid = job && job->credential() ? job->credential()->gid : 0;
    if (NetProcess::openUnixSocket(childListenPath, uid, gid, childListenFd) != 0) {
        int e = errno;
        dprintfToBuf(msg, 0x82, 1, 21, "%s: Cannot establish unix domain listen socket for path, %s. errno=%d [%s]\n",
                     g_programName, childListenPath.chars(), e, strerror(e));
        return 1;
    }
    SingleThread::instance().register_fd(childListenFd, childListenReady, this);
    return 0;
}

int Starter::enableCommandSocket(string& msg)
{
    unixListenPath = StarterProtocol::starterCommandPath(commDir.chars(), static_cast<int>(getpid())).c_str();
    if (NetProcess::openUnixSocket(unixListenPath, 0, 0, unixListenFd) != 0) {
        int e = errno;
        dprintfToBuf(msg, 0x82, 1, 21, "%s: Cannot establish unix domain listen socket for path, %s. errno=%d [%s]\n",
                     g_programName, unixListenPath.chars(), e, strerror(e));
        return 1;
    }
    SingleThread::instance().register_fd(unixListenFd, unixListenReady, this);
    return 0;
}

// Opens the socket on which connected descriptors are passed in. It is given to the administrative
// user, while the command socket is given to root, so init_userid() has to have set the ids
// before. Returns 0, or 1 with msg filled.
int Starter::enableBaseUnixSocket(string& msg)
{
    baseListenPath = StarterProtocol::starterPassSocketPath(commDir.chars(), static_cast<int>(getpid())).c_str();
    if (NetProcess::openUnixSocket(baseListenPath, adminUidValue, adminGidValue, baseListenFd) != 0) {
        int e = errno;
        dprintfToBuf(msg, 0x82, 1, 21, "%s: Cannot establish unix domain listen socket for path, %s. errno=%d [%s]\n",
                     g_programName, baseListenPath.chars(), e, strerror(e));
        return 1;
    }
    SingleThread::instance().register_fd(baseListenFd, baseUnixSocketReady, this);
    return 0;
}

void Starter::baseUnixSocketReady(void* self)
{
    static_cast<Starter*>(self)->startBaseUnixConnection();
}

void Starter::startBaseUnixConnection()
{
    int fd = accept4(baseListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        dprintfx(D_ALWAYS, 0, "%s Accept on unix domain socket for path, %s, failed. errno=%d [%s]\n", step_id.chars(),
                 baseListenPath.chars(), e, strerror(e));
        // An interrupted, empty or aborted accept leaves the listener as it is. After any other
        // error it is closed, and the -1 left in baseListenFd makes the end of this method open a
        // new one.
        if (e != EINTR && e != EAGAIN && e != ECONNABORTED)
            closeListener(baseListenFd, baseListenPath);
    } else {
        // Only the execution daemon (root or the administrative user)
        // passes connections.
        struct ucred cred;
        socklen_t len = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || !privilegedUid(cred.uid)) {
            dprintfx(D_ALWAYS, 0, "%s Connection from pid %d uid %d on %s refused.\n", step_id.chars(),
                     len == sizeof cred ? static_cast<int>(cred.pid) : -1,
                     len == sizeof cred ? static_cast<int>(cred.uid) : -1, "_pos_sun");
        } else {
            int code = 0;
            string err;
            // A silent sender cannot hold the loop.
            if (!UnixFdPassing::readCommand(fd, &code, 5000, err))
                dprintfx(D_ALWAYS, 0, "%s Unable to read command from unix domain socket for path, %s.\n",
                         step_id.chars(), baseListenPath.chars());
            else if (code == CMD_PassOpenSocketStartd || code == CMD_SpawnParallelTaskManager ||
                     code == CMD_SpawnMpichParallelTaskCmd)
                receiveOpenSocket(fd, code);
            else
                dprintfx(D_ALWAYS, 0, "%s Invalid command (%d) read from unix domain socket for path, %s.\n",
                         step_id.chars(), code, baseListenPath.chars());
        }
        // Only the carrying connection ends here. A descriptor received over it is a separate one
        // and stays open.
        close(fd);
    }
    SingleThread& loop = SingleThread::instance();
    if (baseListenFd >= 0) {
        loop.register_fd(baseListenFd, baseUnixSocketReady, this);
        return;
    }
    string msg;
    if (enableBaseUnixSocket(msg) != 0)
        dprintfx(D_ALWAYS, 0, "%s Unable to reestablished a unix domain socket for path, %s.\n", step_id.chars(),
                 baseListenPath.chars());
}

// Receives one descriptor from connFd, waiting 5000 ms at most. -2 means that the data sent along
// did not check out, any other negative value that nothing was received; both are logged and the
// order is dropped. connFd stays the caller's to close.
void Starter::receiveOpenSocket(int connFd, int code)
{
    if (code == CMD_SpawnParallelTaskManager)
        dprintfx(D_ALWAYS, 0, "%s Received SpawnParallelTaskManagerCmd command.\n", step_id.chars());
    else
        dprintfx(D_ALWAYS, 0, "%s Received PassOpenSocket command.\n", step_id.chars());
    string err;
    int fd = UnixFdPassing::receiveDescriptor(connFd, 5000, err);
    if (fd == -2) {
        dprintfx(D_ALWAYS, 0, "%s receiveOpenSocket: error receiveing fd. Check data is invalid.\n", step_id.chars());
        return;
    }
    if (fd < 0) {
        int e = errno;
        dprintfx(D_ALWAYS, 0, "%s receiveOpenSocket: Can't receive open fd. errno = %d [%s]\n", step_id.chars(), e,
                 err.chars());
        return;
    }
    dprintfx(D_STARTD, 0, "%s receiveOpenSocket: Received fd %d\n", step_id.chars(), fd);
    // The job manager takes over the descriptor together with the command code. Before there is a
    // manager nobody would own it, so it is closed.
    if (jobMgr)
        jobMgr->runSlaveTask(fd, code);
    else
        close(fd);
}

// Returns the port, or -1. With li->port 0 the kernel picks a free port, and getsockname() reads
// it back into the same address, so li->port and the result hold the real number. li->descriptor
// and masterListenFd name the same socket.
int Starter::enableMasterListenSocket(InetListenInfo* li)
{
    if (!li)
        return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(li->port));
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &len) != 0) {
        int e = errno;
        dprintfx(D_ALWAYS, 0, "%s Cannot open the master listen socket. errno=%d [%s]\n", step_id.chars(), e,
                 strerror(e));
        close(fd);
        return -1;
    }
    li->port = ntohs(a.sin_port);
    li->descriptor = fd;
    masterListenFd = fd;
    SingleThread::instance().register_fd(fd, masterListenReady, this);
    return li->port;
}

// A failed accept is passed over and the listener registered again, so one lost connection does
// not end the listening.
void Starter::masterListenReady(void* self)
{
    Starter* s = static_cast<Starter*>(self);
    struct sockaddr_storage peer;
    socklen_t len = sizeof peer;
    memset(&peer, 0, sizeof peer);
    int fd = accept4(s->masterListenFd, reinterpret_cast<struct sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    // What a connection may send is its command's class (168: daemons of
    // the cluster only).
    if (fd >= 0)
        s->serveConnection(fd, peer, 0);
    if (s->masterListenFd >= 0)
        SingleThread::instance().register_fd(s->masterListenFd, masterListenReady, s);
}

// The descriptor leaves the loop before it is closed, since its number may be reused at once.
// Setting the caller's variable to -1 makes a second call do nothing, which the destructor and
// exit() rely on, and tells the ready callbacks not to register it again.
void Starter::closeListener(int& fd, const string& path)
{
    if (fd < 0)
        return;
    SingleThread::instance().unregister_fd(fd);
    close(fd);
    fd = -1;
    unlink(path.chars());
}

// Returns true on failure, not on success. outboundResult is 0 for delivered, 1 for failed and 2
// while a queue has given up. The reference taken here keeps t alive while the queue works on it.
bool Starter::enqueueToStartd(OutboundTransAction* t)
{
    outboundResult = 0;
    t->get_ref("Starter::return_code Starter::enqueueToStartd(OutboundTransAction*)");
    string path = StarterProtocol::startdStreamPath(commDir.chars()).c_str();
    StarterOutboundTransaction* so = dynamic_cast<StarterOutboundTransaction*>(t);
    // The limit counts attempts, the transaction's value counts retries: a retryLimit of 3 gives 4
    // attempts, the same as for a transaction of another type.
    int limit = so ? so->retryLimit + 1 : 4;
    for (int series = 0; series < 2; ++series) {
        outboundResult = 0;
        if (localStartdQueue == nullptr) {
            // The pauses between attempts outlast a restart of the daemon
            // (the master starts it again at once, and it listens once it
            // has rebuilt its steps): 1, 2 and 4 seconds, then 4 seconds
            // apart; the number of attempts stays the transaction's.
            localStartdQueue = new MachineQueue("startd", path.chars());
            localStartdQueue->setRetryLimit(limit);
            localStartdQueue->setBackoff(STARTD_BACKOFF_INITIAL_MS, STARTD_BACKOFF_MAX_MS);
            // The reports share a connection while they come close
            // together: the daemon reads them one after the other. One
            // that goes on a new connection goes only once the daemon has
            // ended the one before, and so has handled all it carried (a
            // checkpoint's end before the step's end).
            localStartdQueue->setAwaitPeerEnd(1);
            localStartdQueue->setHoldConnection(STARTD_HOLD_MS);
        }
        queueLocalStartd(t, path.chars(), limit);
        // Leaving the queue without an error is not enough: a transaction that did not succeed
        // counts as failed.
        if (so && !so->succeeded && outboundResult == 0)
            outboundResult = 1;
        // Only a 2 leads to another round. On a 2 in the first series the queue is dropped and the
        // loop builds a new one; a 2 in the second becomes 1, so the caller sees a failure after
        // two series at most.
        if (outboundResult != 2)
            break;
        // This queue is given up: a fresh one gets one more series; a
        // second give-up is a failure, never a success.
        disableLocalStartdQueue();
        if (series == 1)
            outboundResult = 1;
    }
    if (outboundResult == 2)
        outboundResult = 1;
    t->rel_ref("Starter::return_code Starter::enqueueToStartd(OutboundTransAction*)");
    return outboundResult == 1;
}

// Uses a queue of its own that lives for this call only. drain() has to come before succeeded is
// read and before the shutdown, as the transaction is handled by the queue. A failure sets
// outboundResult to 1; success leaves it as it was.
void Starter::enqueueToSchedd(OutboundTransAction* t, const char* host)
{
    ConfigStore& cfg = ConfigStore::instance();
    int port = cfg.get_int("SCHEDD_STREAM_PORT", 9605);
    MachineQueue q(MachineQueue::STREAM_QUEUE, host, "", port);
    int limit = 4;
    if (StarterOutboundTransaction* so = dynamic_cast<StarterOutboundTransaction*>(t))
        limit = so->retryLimit + 1;
    q.setRetryLimit(limit);
    q.setBackoff(50, 500);
    t->get_ref("Starter::enqueueToSchedd");
    q.enQueue(t, nullptr);
    kw_thread_lose_control();
    q.drain(-1);
    StarterOutboundTransaction* so = dynamic_cast<StarterOutboundTransaction*>(t);
    if (so && !so->succeeded)
        outboundResult = 1;
    q.shutdown();
    t->rel_ref("Starter::enqueueToSchedd");
}

// Ends in the event loop, or in exit() with 7 when the step cannot be fetched and 8 when the
// daemon cannot be told that the starter is available. The command socket is opened before the
// daemon is contacted; if that fails it is only logged.
void Starter::startThreads()
{
    string msg;
    if (enableCommandSocket(msg) != 0)
        dprintfx(D_ALWAYS, 0, "%s", msg.chars());
    if (!stepIdOption.empty()) {
        step_id = stepIdOption;
        Job* j = Job::createNew();
        j->get_ref(nullptr);
        job = j;
        SendJobStepOutboundTransaction* t = new SendJobStepOutboundTransaction(j, stepIdOption);
        // A reference of its own is needed here, because t->succeeded is read after
        // enqueueToStartd() has released the one it took.
        t->get_ref("Starter::startThreads");
        bool failed = enqueueToStartd(t) || !t->succeeded;
        t->rel_ref("Starter::startThreads");
        if (failed) {
            dprintfx(D_ALWAYS, 0, "Cannot receive job data from Startd. Exiting\n");
            exit(7);
            return;
        }
        processJob();
    } else {
        AvailableStarterOutboundTransaction* t = new AvailableStarterOutboundTransaction();
        t->get_ref("Starter::startThreads");
        bool failed = enqueueToStartd(t);
        t->rel_ref("Starter::startThreads");
        if (failed) {
            dprintfx(D_ALWAYS, 0, "Cannot send starter available to Startd. Exiting\n");
            exit(8);
            return;
        }
    }
    // An order handled during the exchange above may already have stopped the loop, and it must
    // not be entered then.
    if (!SingleThread::instance().stopped())
        loopStatus = SingleThread::instance().dispatcher();
}

// Takes the job sent to a starter that announced itself as available. No reference is added here
// although the destructor releases one, so the caller must hand over a reference. A job held
// before is released. A job that cannot be run ends the process with 6 or 7.
void Starter::assignJob(Job* j)
{
    if (!j) {
        dprintfx(D_ALWAYS, 0, "The job is not valid. Exiting\n");
        exit(7);
        return;
    }
    if (job && job != j)
        job->rel_ref(nullptr);
    job = j;
    // The job names the step to run by carrying it alone: of a job of
    // several steps this starter could only guess.
    if (j->stepCount() > 1) {
        dprintfx(D_ALWAYS, 0, "The job %s received holds %d steps, not the one step to run. Exiting\n",
                 j->id().chars(), j->stepCount());
        exit(6);
        return;
    }
    UiLink<JobStep>* cur = nullptr;
    Step* s = j->getFirstJobStep(cur);
    // putenv() keeps the pointer it is given, so the text must live as long as the process, which
    // a string literal does.
    if (s && s->stepVars() && s->stepVars()->checkpoint == StepVars::CHECKPOINT_NO)
        putenv(const_cast<char*>("CHECKPOINT="));
    if (!s || s->id().empty()) {
        dprintfx(D_ALWAYS, 0, "Step id of received Job is not valid. Exiting\n");
        exit(6);
        return;
    }
    // processJob() looks the step up by this id, and handleSighup() takes a filled id as the sign
    // that the starter is assigned.
    stepIdOption = s->id();
    if (orphanTimer)
        SingleThread::instance().cancel_timer(orphanTimer);
    orphanTimer = 0;
    processJob();
}

// Returns the step with the given id after taking the others out of the job, or null, with the job
// unchanged, when the id is empty or not found. Of "h.5.0" and "h.5.1" with id "h.5.1", only the
// second remains.
Step* Starter::keepOnlyStep(Job& j, const string& id)
{
    Step* s = id.length() > 0 ? j.findStep(id) : nullptr;
    if (s == nullptr)
        return nullptr;
    // The steps to drop are gathered first and removed afterwards, so that the list does not
    // change under the cursor that walks it.
    std::vector<Step*> others;
    UiLink<JobStep>* cur = nullptr;
    for (Step* o = j.getFirstJobStep(cur); o != nullptr; o = j.getNextJobStep(cur))
        if (o != s)
            others.push_back(o);
    for (Step* o : others) {
        dprintfx(D_ALWAYS, 0, "Step %s came with step %s to run; it does not run here.\n", o->id().chars(),
                 id.chars());
        j.stepList.removeStep(o);
    }
    return s;
}

// Reached with job and stepIdOption set, from startThreads() or assignJob(). It reduces the job to
// the one step, sets the log prefix, then creates the job manager and starts it.
void Starter::processJob()
{
    // The step given by id; a job that does not hold it is incomplete.
    Step* s = job ? keepOnlyStep(*job, stepIdOption) : nullptr;
    if (job) {
        string id = job->id();
        // The id is cut at its first dot. Job id "node1.site.42" with number 42 and step 0 gives
        // the prefix "node1.42.0".
        int dot = id.find('.');
        if (dot >= 0)
            id = id.substr(0, dot);
        step_id.sprintf("%s.%d.%d", id.chars(), job->number(), s ? s->number : 0);
    }
    if (job && s == nullptr) {
        dprintfx(D_ALWAYS, 0, "The job %s received holds no step %s.\n", job->id().chars(), stepIdOption.chars());
        dprintfx(D_ALWAYS, 0, "Incomplete job data received from Startd. Exiting\n");
        exit(7);
        return;
    }
    // Recovery is decided before the mode and the node count are looked at, so neither affects it.
    // The manager gets jobRecovery() here and not runJob().
    if (recovery) {
        dprintfx(D_STARTD | D_FULLDEBUG, 0, "Launching MPICH job manager during recovery.\n");
        jobMgr = new MpichMgr(job);
        jobMgr->jobRecovery();
        return;
    }
    if (!s || s->nodeCount() < 1) {
        dprintfx(D_ALWAYS, 0, "Incomplete job data received from Startd. Exiting\n");
        exit(7);
        return;
    }
    switch (s->mode) {
    case Step::SERIAL:
    case Step::HEXASPAN:
        jobMgr = new SerialMgr(job);
        break;
    case Step::PARALLEL:
        if (s->stepVars() && (s->stepVars()->flags & StepVars::MPICH)) {
            dprintfx(D_STARTD | D_FULLDEBUG, 0, "Launching MPICH job manager\n");
            jobMgr = new MpichMgr(job);
        } else {
            dprintfx(D_STARTD | D_FULLDEBUG, 0, "Launching PARALLEL job manager\n");
            jobMgr = new ParallelMgr(job);
        }
        break;
    default:
        return;
    }
    jobMgr->runJob();
}

// Types 0 to 5 come in pairs, even for a hard limit and odd for a soft one: 4 goes to
// hardLimitExceeded(), 3 to softLimitExceeded(). Other values, and limits reported before there is
// a job manager, are ignored.
void Starter::jobLimitExceeded(int type)
{
    if (!jobMgr || type > 5 || type < 0)
        return;
    if (type % 2 == 0)
        jobMgr->hardLimitExceeded(type);
    else
        jobMgr->softLimitExceeded(type);
}

// Does not return. Destructors and atexit handlers do not run, so whatever must be undone, such as
// removing the socket files, has to be done here. The listeners go first, then the connection to
// the daemon is ended.
void Starter::exit(int code)
{
    SingleThread& loop = SingleThread::instance();
    closeListener(unixListenFd, unixListenPath);
    closeListener(childListenFd, childListenPath);
    closeListener(baseListenFd, baseListenPath);
    // The daemon has handled every report (also one it does not answer)
    // once it has ended their connection.
    if (localStartdQueue)
        localStartdQueue->endHeldConnection();
    disableLocalStartdQueue();
    dprintfx(D_ALWAYS, 0, "%s ********** STARTER exiting ***************\n", step_id.chars());
    loopStatus = code;
    loop.stop(code);
    // _exit() does not write out stdio buffers; without this the last log lines could be lost.
    fflush(nullptr);
    _exit(code);
}

// ---------------------------------------------------------------------

void Starter::handleSigquit()
{
    // Once there is a job manager the order is its to carry out and the starter keeps running.
    // Before that there is nothing to kill, and the starter exits with 0.
    if (jobMgr) {
        jobMgr->killOrder();
        return;
    }
    dprintfx(D_ALWAYS, 0, "STARTER received SIGQUIT before Job Manager is created.Exiting\n");
    exit(0);
}

void Starter::handleSigint()
{
    if (jobMgr) {
        jobMgr->removeOrder();
        return;
    }
    dprintfx(D_ALWAYS, 0, "STARTER received SIGINT before Job Manager is created.Exiting\n");
    exit(0);
}

// With a job manager this is a vacate order, like SIGTSTP. Without one the starter removes its log
// file and exits, whereas SIGQUIT and SIGINT leave the log in place.
void Starter::handleSigterm()
{
    if (jobMgr) {
        jobMgr->vacateOrder();
        return;
    }
    if (!logFileName.empty())
        unlink(logFileName.chars());
    exit(0);
}

// Unlike SIGTERM, this has no effect before there is a job manager: the starter neither stops nor
// exits.
void Starter::handleSigtstp()
{
    if (jobMgr)
        jobMgr->vacateOrder();
}

// Suspend, flush and resume are passed on in the same way by this and the next two handlers.
// Before there is a job manager they are dropped, not kept for later.
void Starter::handleSigusr1()
{
    if (jobMgr)
        jobMgr->suspendOrder();
}

void Starter::handleSigusr2()
{
    if (jobMgr)
        jobMgr->flushOrder();
}

void Starter::handleSigcont()
{
    if (jobMgr)
        jobMgr->resumeOrder();
}

// The configuration is reread only while no step is assigned; with a job manager the order is
// rejected with a reason instead. Both branches must reach the unlock at the end. Rearming the
// orphan timer puts a changed polling interval into effect at once.
void Starter::handleSighup()
{
    configWriteLock("Starter::handleSighup");
    if (!stepIdOption.empty() || job) {
        if (jobMgr) {
            string reason("Starter::handleSighup: Job is assigned to starter.");
            jobMgr->rejectOrder(reason);
        }
    } else {
        ConfigStore::instance().reread();
        init_params();
        enableOrphanTimer();
        dprintfx(D_ALWAYS, 0, "%s ********** STARTER reconfig ***********\n", step_id.chars());
    }
    configUnlock("Starter::handleSighup");
}
