#include "master/daemon_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>

#include "foundation/log/kw_debug.h"
#include "kwapi/config/config_store.h"
#include "kwapi/process/darvo_error_log.h"
#include "kwapi/process/kw_access.h"
#include "master/master.h"

std::vector<std::string> DaemonProcess::environment;

namespace {
const char* const* const kNames[] = {&cmName, &scheddName, &startdName, &kbddName, &gsmonitorName, &starterName};
const char* const kKeywords[] = {"NEGOTIATOR", "SCHEDD", "STARTD", "KBDD", "MONITOR", "STARTER"};
const char* const kSource = "master/DaemonProcess";
// The starter program's entry of the name and keyword tables.
const int kStarterKind = 5;
}  // namespace

const char* daemon_name(int index) { return index >= 0 && index <= 5 ? *kNames[index] : ""; }

// ---------------------------------------------------------------- event

void DaemonEvent::post(int c)
{
    std::lock_guard<std::mutex> g(mtx);
    if (posted) return;
    posted = 1;
    code = c;
    cv.notify_all();
}

void DaemonEvent::reset()
{
    std::lock_guard<std::mutex> g(mtx);
    if (!posted) {
        code = 0;
        cv.notify_all();
    }
    posted = 0;
}

int DaemonEvent::wait()
{
    std::unique_lock<std::mutex> g(mtx);
    cv.wait(g, [&] { return posted != 0; });
    return code;
}

int DaemonEvent::wait_for(int ms)
{
    std::unique_lock<std::mutex> g(mtx);
    return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return posted != 0; }) ? 1 : 0;
}

int DaemonEvent::isPosted()
{
    std::lock_guard<std::mutex> g(mtx);
    return posted;
}

// ---------------------------------------------------------------- object

DaemonProcess::DaemonProcess(int index)
    : coreDir("/tmp"), refCount(0), restartLimit(0), keepRunning(1), restartCount(0), kind(index)
{
}

DaemonProcess::~DaemonProcess()
{
    terminatedEvent.post(-1);
}

CMProcess::CMProcess() : DaemonProcess(Master::CM) {}
ScheddProcess::ScheddProcess() : DaemonProcess(Master::SCHEDD) {}
StartdProcess::StartdProcess() : DaemonProcess(Master::STARTD), drainedStart(0) {}
KbddProcess::KbddProcess() : DaemonProcess(Master::KBDD) {}
GSmonitorProcess::GSmonitorProcess() : DaemonProcess(Master::GSMONITOR) {}
StarterProcess::StarterProcess() : DaemonProcess(kStarterKind) {}

DaemonProcess* DaemonProcess::allocateDaemonProcess(int index)
{
    switch (index) {
        case Master::CM: return new CMProcess();
        case Master::SCHEDD: return new ScheddProcess();
        case Master::STARTD: return new StartdProcess();
        case Master::KBDD: return new KbddProcess();
        case Master::GSMONITOR: return new GSmonitorProcess();
        default: return nullptr;
    }
}

const char* DaemonProcess::keyword() const { return kKeywords[kind]; }

int DaemonProcess::get_ref(const char*)
{
    std::lock_guard<std::mutex> g(refLock);
    int n = ++refCount;
    dprintfx(D_LOCKING, 0, "%s : %s reference count incremented to %d\n", "DaemonProcess::get_ref", name.chars(), n);
    return n;
}

int DaemonProcess::rel_ref(const char*)
{
    int n;
    {
        std::lock_guard<std::mutex> g(refLock);
        n = --refCount;
    }
    dprintfx(D_LOCKING, 0, "%s : %s reference count decremented to %d\n", "DaemonProcess::rel_ref", name.chars(), n);
    if (n < 0) abort();
    if (n == 0) delete this;
    return n;
}

int DaemonProcess::display_ref()
{
    std::lock_guard<std::mutex> g(refLock);
    return refCount;
}

int DaemonProcess::restarts()
{
    std::lock_guard<std::mutex> g(daemonLock);
    return restartCount;
}

void DaemonProcess::configParms()
{
    Master* m = Master::theMaster;
    if (m != nullptr) {
        string* c = m->commDirectory();
        if (c != nullptr) commDir = *c;
        restartLimit = m->restartsPerHour;
    }
    const ConfigStore& cfg = ConfigStore::instance();
    std::string k = keyword();
    name = daemon_name(kind);
    program = cfg.get_string(k.c_str()).c_str();
    logFile = cfg.get_string((k + "_LOG").c_str()).c_str();
    coreDir = cfg.get_string((k + "_COREDIR").c_str()).c_str();
}

void StartdProcess::configParms()
{
    DaemonProcess::configParms();
    drainedStart = Master::theMaster != nullptr ? Master::theMaster->startdDrained : 0;
}

int DaemonProcess::validate()
{
    configParms();
    char text[8192];
    if (program.empty()) {
        snprintf(text, sizeof text, "%s not specified in config file.", name.chars());
    } else if (int rc = kw_accessx(program.chars(), 1, KW_ACC_SELF)) {
        int err = errno;
        snprintf(text, sizeof text, "%s=%s: cannot execute.", name.chars(), program.chars());
        dprintfx(D_ALWAYS, 0, "%s accessx rc = %d, errno = %d\n", text, rc, err);
        DarvoErrorLog(0x7E329831u, kSource, __LINE__, "1.0", text);
        return -1;
    } else if (logFile.empty()) {
        snprintf(text, sizeof text, "%s log not specified in config file.", name.chars());
    } else {
        return 1;
    }
    dprintfx(D_ALWAYS, 0, "%s\n", text);
    DarvoErrorLog(0x7E329831u, kSource, __LINE__, "1.0", text);
    return -1;
}

int StartdProcess::validate()
{
    int rc = DaemonProcess::validate();
    if (rc != 1) return rc;
    DaemonProcess* starter = new StarterProcess();
    rc = starter->validate();
    delete starter;
    return rc;
}

int GSmonitorProcess::validate()
{
    int rc = DaemonProcess::validate();
    return rc < 0 ? 0 : rc;
}

std::vector<std::string> DaemonProcess::commandLine() const
{
    std::vector<std::string> a = {name.chars(), "-f", "-c", commDir.chars()};
    if (!coreDir.empty()) {
        a.push_back("-C");
        a.push_back(coreDir.chars());
    }
    return a;
}

std::vector<std::string> StartdProcess::commandLine() const
{
    std::vector<std::string> a = {name.chars(), "-f"};
    if (drainedStart) a.push_back("-d");
    if (!coreDir.empty()) {
        a.push_back("-C");
        a.push_back(coreDir.chars());
    }
    a.push_back("-c");
    a.push_back(commDir.chars());
    return a;
}

int DaemonProcess::spawn()
{
    std::vector<std::string> words = commandLine();
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int fds[3] = {-1, -1, -1};
    return spawnve(&terminatedEvent, fds, program.chars(), argv.data(), environment.empty() ? nullptr : envp.data());
}

void DaemonProcess::exec_failure(int err, const char*)
{
    fprintf(stderr, "Error: exec of %s process failed, errno = %d.\n", name.chars(), err);
}

// ---------------------------------------------------------------- supervision

void DaemonProcess::startDaemonThread()
{
    Master* m = Master::theMaster;
    if (m != nullptr && m->noDaemons) {
        dprintfx(D_ALWAYS, 0, "NOT Starting \"%s\" because the -n option was specified.\n", program.chars());
        return;
    }
    get_ref("DaemonProcess::startDaemonThread");
    try {
        std::thread(&DaemonProcess::startDaemon, this).detach();
    } catch (const std::system_error& e) {
        dprintfx(D_ALWAYS, 0, "Cannot start new %s thread. rc = %d\n", name.chars(), -e.code().value());
        rel_ref("DaemonProcess::startDaemonThread");
        if (m != nullptr) m->exit(1);
        ::exit(1);
    }
}

void DaemonProcess::startDaemon(DaemonProcess* self)
{
    int rc = self->runDaemon();
    if (rc == TERM_RESTART_LIMIT && Master::theMaster != nullptr)
        Master::theMaster->mail_exceeded_restarts_per_hour(self->name.chars());
    self->endDaemon(rc);
    self->rel_ref("DaemonProcess::startDaemon");
}

int DaemonProcess::runDaemon()
{
    static const char* const fn = "DaemonTermRC DaemonProcess::runDaemon()";
    dprintfx(D_FULLDEBUG, 0, "Entering %s\n", fn);
    Master* m = Master::theMaster;
    const char* machine = m != nullptr ? m->localName.c_str() : "";
    int rc = TERM_STOPPED;
    std::unique_lock<std::mutex> lk(daemonLock);
    for (;;) {
        if (!keepRunning) {
            terminatedEvent.post(0);
            rc = TERM_STOPPED;
            break;
        }
        terminatedEvent.reset();
        if (spawn() < 0) {
            dprintfx(D_ALWAYS, 0, "Cannot spawn new %s Process\n", name.chars());
            terminatedEvent.post(0);
            rc = TERM_SPAWN_FAILED;
            break;
        }
        int pid = getpid();
        dprintfx(D_ALWAYS, 0, "%s started, pid = %d\n", name.chars(), pid);
        char text[512];
        snprintf(text, sizeof text, "Started %s, pid and pgroup = %d", name.chars(), pid);
        DarvoErrorLog(0xAF2764D6u, kSource, __LINE__, "1.0", text);
        lk.unlock();
        terminatedEvent.wait();
        int status = waitStatus();
        int sig = status & 0x7f;
        if (keepRunning && sig != SIGKILL && restartCount == 0 && m != nullptr) {
            m->configReadLock(fn);
            m->obituary(status, name, program, logFile);
            m->configUnlock(fn);
        }
        lk.lock();
        if (!keepRunning) {
            rc = TERM_STOPPED;
            break;
        }
        if (sig != 0)
            dprintfx(D_ALWAYS, 0, "\"%s\" on \"%s\" died due to signal %d, attempting to restart\n", name.chars(),
                     machine, sig);
        else
            dprintfx(D_ALWAYS, 0, "\"%s (configured as %s)\" on \"%s\" exited with status %d, attempting to restart.\n",
                     name.chars(), program.chars(), machine, (status >> 8) & 0xff);
        snprintf(text, sizeof text, "The %s (process %d) died.\n", name.chars(), pid);
        DarvoErrorLog(0xFDD5FA3Au, kSource, __LINE__, "1.0", text);
        restartCount++;
        if (restartCount > restartLimit) {
            rc = TERM_RESTART_LIMIT;
            break;
        }
    }
    lk.unlock();
    dprintfx(D_FULLDEBUG, 0, "Leaving %s\n", fn);
    return rc;
}

void DaemonProcess::endDaemon(int rc)
{
    if (rc != TERM_STOPPED && Master::theMaster != nullptr) Master::theMaster->sigShutdown();
}

void GSmonitorProcess::endDaemon(int rc)
{
    if (rc == TERM_SPAWN_FAILED && Master::theMaster != nullptr) Master::theMaster->sigShutdown();
}

void DaemonProcess::terminateDaemon()
{
    std::lock_guard<std::mutex> g(daemonLock);
    keepRunning = 0;
    if (getpid() >= 0 && !terminatedEvent.isPosted()) kill(SIGTERM);
}

void DaemonProcess::reconfigDaemon()
{
    std::lock_guard<std::mutex> g(daemonLock);
    if (getpid() >= 0 && !terminatedEvent.isPosted()) kill(SIGHUP);
}

void DaemonProcess::decrementRestartCount()
{
    std::lock_guard<std::mutex> g(daemonLock);
    if (restartCount > 0) restartCount--;
}
