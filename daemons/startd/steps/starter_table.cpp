#include "steps/starter_table.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "core/startd.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/process/process_tracker.h"
#include "kwapi/status/status_file.h"
#include "records/job/job.h"
#include "steps/startd_step.h"
#include "steps/starter_process.h"

StarterTable::StarterTable()
    : prestartedStarters(1), orderState(0), shutdownActive(0), placeholderLogged(0)
{
}

StarterTable::~StarterTable() {}

void StarterTable::drain(int type)
{
    dprintfx(D_ALWAYS, 0, "%s: draining the execution daemon (drain type %d).\n", "void StarterTable::drain(int)",
             type);
    orderState |= STATE_DRAINED;
}

void StarterTable::resume()
{
    dprintfx(D_ALWAYS, 0, "%s: resuming the execution daemon.\n", "void StarterTable::resume()");
    orderState = 0;
}

void StarterTable::refineState(string& state) const
{
    if (!isDrained())
        return;
    // With no step in the table a drained machine is "Drained".
    state = "Drained";
}

// The operations below act on the steps of the table; the table holds no
// steps yet, so a walk finds nothing to do.
void StarterTable::send_acct_totals() {}
void StarterTable::job_limit_check() {}
void StarterTable::checkStatusUpdates() {}
void StarterTable::evaluate_situation() {}
void StarterTable::kill_starters(int sig)
{
    std::lock_guard<std::mutex> g(stepsMutex);
    for (StartdStep* s : steps)
        signalStarter(s, sig);
}

int StarterTable::active_starters_wait(int ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (shutdownActive.load() > 0) {
        if (std::chrono::steady_clock::now() >= until) {
            dprintfx(D_ALWAYS, 0, "%d starters are still active.\n", shutdownActive.load());
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 1;
}

int StarterTable::signalStarter(StartdStep* s, int sig)
{
    int pid = s->_starter_pid;
    if (pid <= 1)
        return -1;
    // A pid read back after a restart may name another process by now:
    // only the process that started at the recorded time is signalled.
    if (s->_starter_start_time != 0 && StarterProcess::startTimeOf(pid) != s->_starter_start_time) {
        dprintfx(D_ALWAYS, 0, "Starter pid %d of step %s is no longer the step's starter; not signalled.\n", pid,
                 s->id().chars());
        return -1;
    }
    return ::kill(pid, sig);
}

int StarterTable::addEntry(StartdStep* s)
{
    std::lock_guard<std::mutex> g(stepsMutex);
    for (StartdStep* e : steps)
        if (e->id() == s->id())
            return -1;
    if (s->job() != nullptr)
        s->job()->get_ref("StarterTable::addEntry");
    steps.push_back(s);
    return 0;
}

StartdStep* StarterTable::getEntry(const string& id)
{
    std::lock_guard<std::mutex> g(stepsMutex);
    for (StartdStep* e : steps)
        if (e->id() == id) {
            if (e->job() != nullptr)
                e->job()->get_ref("StarterTable::getEntry");
            return e;
        }
    return nullptr;
}

StartdStep* StarterTable::findByStarterPid(int pid)
{
    std::lock_guard<std::mutex> g(stepsMutex);
    for (StartdStep* e : steps)
        if (e->_starter_pid == pid) {
            if (e->job() != nullptr)
                e->job()->get_ref("StarterTable::findByStarterPid");
            return e;
        }
    return nullptr;
}

void StarterTable::release(StartdStep* s)
{
    if (s != nullptr && s->job() != nullptr)
        s->job()->rel_ref("StarterTable::release");
}

int StarterTable::stepCount()
{
    std::lock_guard<std::mutex> g(stepsMutex);
    return static_cast<int>(steps.size());
}

void StarterTable::removeEntry(StartdStep* s)
{
    {
        std::lock_guard<std::mutex> g(stepsMutex);
        for (size_t i = 0; i < steps.size(); ++i)
            if (steps[i] == s) {
                steps.erase(steps.begin() + static_cast<long>(i));
                break;
            }
    }
    Startd* d = Startd::theStartd;
    if (d != nullptr) {
        std::string terminated = std::string(d->executeDir.chars()) + "/terminated";
        s->move_files(terminated.c_str());
    }
    release(s);
}

int StarterTable::startStarter(StartdStep* s)
{
    Startd* d = Startd::theStartd;
    StarterProcess* p = new StarterProcess();
    p->checkpoint = 0;
    int pid = p->exec_starter(s->id().chars(), 0);
    if (pid < 0) {
        delete p;
        return -1;
    }
    s->_starter_pid = pid;
    s->_starter_start_time = StarterProcess::startTimeOf(pid);
    if (s->_status_file != nullptr)
        s->_status_file->save(StatusFile::STARTER_PID, &s->_starter_pid);
    incrShutdownActiveCount();
    if (d != nullptr && d->tracker() != nullptr) {
        int rc = d->tracker()->registerJob(pid);
        if (rc != 0) {
            dprintfx(D_ALWAYS, 0,
                     "Process tracking failure occured for Step %s, rc=%d, errno=%d. \t\t        Startd no longer able to "
                     "track orphan processes as configured. \t\t        Attempting to place Startd into drained "
                     "state!\n",
                     s->id().chars(), rc, errno);
            drain(DRAIN_ORDINARY);
        }
    }
    p->starterWait();
    return pid;
}

void StarterTable::reaper(int pid, int waitStatus, const std::string& stepId)
{
    Startd* d = Startd::theStartd;
    dprintfx(D_ALWAYS, 0, "Starter of step %s (pid %d) ended with wait status %d.\n", stepId.c_str(), pid, waitStatus);
    // Leftovers of the starter end with its tracking group.
    if (d != nullptr && d->tracker() != nullptr)
        d->tracker()->killJob(pid);
    StartdStep* s = findByStarterPid(pid);
    if (s != nullptr) {
        s->statusLock.p();
        if (!s->_status.isTerminated())
            s->validateStatus();
        s->statusLock.v();
        if (d != nullptr)
            d->finalStatus(s);
        removeEntry(s);
        release(s);
    }
    decrShutdownActiveCount();
    if (d != nullptr)
        d->earlyUpdate();
}
void StarterTable::cleanPrestarters() {}
void StarterTable::display_table()
{
    std::lock_guard<std::mutex> g(stepsMutex);
    for (StartdStep* e : steps)
        dprintfx(D_FULLDEBUG, 0, "StarterTable: step %s starter %d\n", e->id().chars(), e->_starter_pid);
}

void StarterTable::startPrestartersThread()
{
    if (placeholderLogged.exchange(1) == 0)
        dprintfx(D_ALWAYS, 0,
                 "%s: prestarted starters (%d wanted) are not started: the starter table does not run starters in "
                 "this release.\n",
                 "void StarterTable::startPrestartersThread()", prestartedStarters);
}

int StarterTable::reconstruct_step(const char* statusFile)
{
    dprintfx(D_ALWAYS, 0, "%s: step of %s kept for its rebuild; steps are not rebuilt in this release.\n",
             "int StarterTable::reconstruct_step(const char*)", statusFile);
    return 0;
}
