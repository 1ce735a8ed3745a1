#include "steps/starter_table.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "core/startd.h"
#include "core/startd_machine.h"
#include "foundation/concurrency/thread.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/process/process_tracker.h"
#include "kwapi/status/status_file.h"
#include "records/job/status.h"
#include "kwapi/trans/machine_queue.h"
#include "kwapi/trans/starter_protocol.h"
#include "kwapi/trans/trans_action.h"
#include "records/machine/machine.h"
#include "records/job/job.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_runclass.h"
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
namespace {

void copy_usage(Rusage& to, const Rusage& from)
{
    to.utime_sec = from.utime_sec;
    to.utime_usec = from.utime_usec;
    to.stime_sec = from.stime_sec;
    to.stime_usec = from.stime_usec;
    for (int i = 0; i < 14; ++i)
        to.counters[i] = from.counters[i];
}

}  // namespace

void StarterTable::send_acct_totals()
{
    Startd* d = Startd::theStartd;
    if (d == nullptr || d->isShuttingDown())
        return;
    // One walk of the process table; each running step's usage is the sum
    // over its starter's tree, copied under the step's lock, sent after.
    std::vector<StartdStep*> live;
    {
        std::lock_guard<std::mutex> g(stepsMutex);
        for (StartdStep* s : steps)
            if (!s->_status.isTerminated()) {
                if (s->job() != nullptr)
                    s->job()->get_ref("StarterTable::send_acct_totals");
                live.push_back(s);
            }
    }
    processTable.lock.p();
    processTable.walk_tree();
    for (StartdStep* s : live) {
        Rusage starter, job;
        const ProcessTableEntry* e = processTable.find(s->_starter_pid);
        if (e != nullptr)
            processTable.collect_job_usage(e, &starter, &job);
        d->cpuscaleRusage(&starter);
        d->cpuscaleRusage(&job);
        s->statusLock.p();
        if (s->_dispatch_usage != nullptr) {
            copy_usage(s->_dispatch_usage->starterUsage, starter);
            copy_usage(s->_dispatch_usage->stepUsage, job);
        }
        s->statusLock.v();
    }
    processTable.freeNodes();
    processTable.lock.v();
    for (StartdStep* s : live) {
        d->sendAccounting(s);
        release(s);
    }
}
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

// The run policy's starters in use and the step's class follow the table:
// admission (sign 1) adds the step's initiators, removal (-1) takes them
// back. A class the configuration no longer names is kept while it has
// steps. The next machine update carries the policy.
static void countStarters(StartdStep* s, int sign, const char* fn)
{
    Startd* d = Startd::theStartd;
    StartdMachine* m = d != nullptr ? d->machine() : nullptr;
    if (m == nullptr)
        return;
    m->machineLock.p();
    KwRunpolicy* p = m->currentRunpolicy;
    int counted = sign < 0 || s->_status.state() != Status::PREEMPTED;
    if (p != nullptr && counted) {
        StepVars* sv = s->stepVars();
        int dstg = sv != nullptr && (sv->flags & (StepVars::DSTG_INBOUND | StepVars::DSTG_OUTBOUND)) != 0;
        int& used = dstg ? p->dstgStartersUsed : p->startersUsed;
        used += sign * s->_initiators;
        if (dstg)
            dprintfx(0, 0x100000, "%s: The dstg_max_starters are (%d) and the dstg_starters in use are (%d).\n", fn,
                     p->dstg_max_starters, used);
        else
            dprintfx(0, 0x100000, "%s: The max_starters  are (%d) and the starters in use are (%d).\n", fn,
                     p->max_starters, used);
        m->setChangebit(KWS_MACHINE_RUNPOLICY);
        KwRunclass* rc = s->_job_class.empty() ? nullptr : p->get_runclass(s->_job_class.chars());
        if (rc == nullptr && sign > 0 && !s->_job_class.empty()) {
            rc = new KwRunclass();
            rc->name = s->_job_class;
            rc->flags |= KwRunclass::UNCONFIGURED;
            p->append_runclass(rc);
        }
        if (rc != nullptr) {
            rc->startersUsed += sign * s->_initiators;
            if (sign > 0) {
                rc->stepIds.insert(s->id());
            } else {
                for (int i = 0; i < rc->stepIds.size(); ++i)
                    if (rc->stepIds[i] == s->id()) {
                        for (int j = i + 1; j < rc->stepIds.size(); ++j)
                            rc->stepIds[j - 1] = rc->stepIds[j];
                        rc->stepIds.resize(rc->stepIds.size() - 1);
                        break;
                    }
                if ((rc->flags & KwRunclass::UNCONFIGURED) && rc->startersUsed <= 0)
                    p->remove_runclass(rc->name.chars());
                else if ((rc->flags & KwRunclass::DRAINING_PARTIALLY) && rc->startersUsed <= rc->maxStarters)
                    rc->flags &= ~KwRunclass::DRAINING_PARTIALLY;
            }
        }
    }
    m->machineLock.v();
}

int StarterTable::addEntry(StartdStep* s)
{
    {
        std::lock_guard<std::mutex> g(stepsMutex);
        for (StartdStep* e : steps)
            if (e->id() == s->id())
                return -1;
        if (s->job() != nullptr)
            s->job()->get_ref("StarterTable::addEntry");
        steps.push_back(s);
    }
    countStarters(s, 1, "int StarterTable::addEntry(StartdStep*)");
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
    int found = 0;
    {
        std::lock_guard<std::mutex> g(stepsMutex);
        for (size_t i = 0; i < steps.size(); ++i)
            if (steps[i] == s) {
                steps.erase(steps.begin() + static_cast<long>(i));
                found = 1;
                break;
            }
    }
    if (found)
        countStarters(s, -1, "void StarterTable::removeEntry(StartdStep*)");
    Startd* d = Startd::theStartd;
    if (d != nullptr) {
        std::string terminated = std::string(d->executeDir.chars()) + "/terminated";
        s->cleanup_dir(static_cast<unsigned int>(-1));
        s->move_files(terminated.c_str());
    }
    release(s);
}

// The step's starter, kept in the step and in its status file: the pid and,
// beside it, the start time that tells the same process again later.
static void recordStarter(StartdStep* s, int pid)
{
    s->_starter_pid = pid;
    s->_starter_start_time = StarterProcess::startTimeOf(pid);
    if (s->_status_file != nullptr) {
        long long started = static_cast<long long>(s->_starter_start_time);
        s->_status_file->save(StatusFile::STARTER_PID, &s->_starter_pid);
        s->_status_file->save(StatusFile::STARTER_START_TIME, &started);
    }
}

int StarterTable::startStarter(StartdStep* s)
{
    Startd* d = Startd::theStartd;
    StarterProcess* p = new StarterProcess();
    p->checkpoint = 0;
    // The starter's tracking group is made before the fork and the child
    // enters it before its program runs, so nothing it starts escapes.
    std::string token = std::string(s->id().chars());
    if (d != nullptr && d->tracker() != nullptr)
        p->enterGroup(d->tracker()->prepareGroup(token));
    int pid = p->exec_starter(s->id().chars(), 0);
    if (pid < 0) {
        if (d != nullptr && d->tracker() != nullptr)
            d->tracker()->dropPrepared(token);
        delete p;
        return -1;
    }
    recordStarter(s, pid);
    incrShutdownActiveCount();
    if (d != nullptr && d->tracker() != nullptr) {
        int rc = d->tracker()->registerJob(pid, token);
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
    static const char* const fn = "int StarterTable::reconstruct_step(const char*)";
    Startd* d = Startd::theStartd;
    std::string name = statusFile;
    std::string id = name.substr(name.find('.') + 1);
    if (d == nullptr || !StartdStep::validStepId(string(id.c_str()))) {
        dprintfx(D_ALWAYS, 0, "%s: %s does not name a step; it is not rebuilt.\n", fn, statusFile);
        return -1;
    }
    StartdStep* s = new StartdStep();
    s->initialize(string(id.c_str()), d->executeDir.chars());
    if (s->restoreFromFile() != 0) {
        dprintfx(D_ALWAYS, 0, "%s: the status file of step %s cannot be read; the step is not rebuilt.\n", fn,
                 id.c_str());
        s->_status.setMessage(string("Startd could not read Job Status File or reach the Starter."), 2);
        delete s;
        return -1;
    }
    long long started = 0;
    if (s->_status_file->restore(StatusFile::STARTER_START_TIME, &started) == 0)
        s->_starter_start_time = static_cast<unsigned long long>(started);
    dprintfx(D_ALWAYS, 0, "%s: step %s rebuilt from its status file (state %s, starter pid %d).\n", fn, id.c_str(),
             s->_status.stateName(), s->_starter_pid);
    if (s->_status.isTerminated()) {
        // Ended while the daemon was away: its final status goes out again.
        d->finalStatus(s);
        std::string terminated = std::string(d->executeDir.chars()) + "/terminated";
        s->move_files(terminated.c_str());
        return 0;
    }
    if (addEntry(s) != 0) {
        delete s;
        return -1;
    }
    int alive = s->_starter_pid > 1 && s->_starter_start_time != 0 &&
                StarterProcess::startTimeOf(s->_starter_pid) == s->_starter_start_time;
    if (alive && pingStarter(s)) {
        // The starter is not this daemon's child: its end is its final
        // status, which gives the shutdown count back.
        s->_flags |= StartdStep::ADOPTED_STARTER;
        incrShutdownActiveCount();
        d->sendStatus(s);
        return 0;
    }
    return recover_starter(s) > 0 ? 0 : -1;
}

int StarterTable::pingStarter(StartdStep* s)
{
    class Ping : public OutboundTransAction {
    public:
        Ping() : OutboundTransAction(CMD_Ping, KW_SOCK_STREAM)
        {
            sourceDaemon = KW_ROUTE_STARTD;
            targetDaemon = KW_ROUTE_STARTER;
        }
        void do_command() override
        {
            status = status && stream->endofrecord(TRUE);
            if (!status)
                return;
            stream->decode();
            int a = -1;
            status = stream->route(a) && stream->skiprecord();
            answered = status;
        }
        _reinit_rc reInit(int) override { return REINIT_GIVE_UP; }
        // The caller waits for the ping holding the thread control (the
        // start-up thread): the queue's thread works without it.
        void set_thread_control() override { Thread::loseControl(); }
        int answered = 0;
    };
    Startd* d = Startd::theStartd;
    std::string path = StarterProtocol::starterCommandPath(d->commDirectory()->chars(), s->_starter_pid);
    MachineQueue q(d->hostName(), path.c_str());
    q.setConnectTimeout(5000);
    q.setIoTimeout(5000);
    q.setRetryLimit(1);
    Ping* p = new Ping();
    p->get_ref("StarterTable::pingStarter");
    Machine* m = Machine::get_machine(d->hostName());
    // The queue's thread needs the thread control this thread may hold.
    Thread::loseControl();
    q.enQueue(p, m);
    q.drain(6000);
    q.shutdown();
    Thread::gainControl();
    int ok = p->answered;
    p->rel_ref("StarterTable::pingStarter");
    if (m != nullptr)
        m->rel_ref("StarterTable::pingStarter");
    dprintfx(D_ALWAYS, 0, "Starter %d of step %s %s the ping.\n", s->_starter_pid, s->id().chars(),
             ok ? "answered" : "did not answer");
    return ok;
}

int StarterTable::recover_starter(StartdStep* s)
{
    s->_flags |= StartdStep::RECOVERING;
    StarterProcess* p = new StarterProcess();
    int pid = p->exec_starter(s->id().chars(), 1);
    if (pid < 0) {
        delete p;
        s->statusLock.p();
        s->validateStatus();
        s->statusLock.v();
        Startd::theStartd->finalStatus(s);
        removeEntry(s);
        return -1;
    }
    recordStarter(s, pid);
    incrShutdownActiveCount();
    p->starterWait();
    dprintfx(D_ALWAYS, 0, "Recovery starter %d started for step %s.\n", pid, s->id().chars());
    return pid;
}
