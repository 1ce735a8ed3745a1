/*
 * Keeps the state of the step and of its task instances on this machine in step with what the
 * starter's child processes do, and reports the changes to the execution daemon. Events arrive as
 * method calls; most fetch the record through statusRec, change states through changeStepState and
 * changeTaskState, and send through report, or through sendStatusStartd where a preempted step
 * must be reported too. While the step is PREEMPTED, its real state is held in preemptSavedState
 * and written back when preemption or the step ends. Flags a restarted starter needs go to the
 * status file as they change, and restore reads them back.
 */
#include "status/status_mgr.h"

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>

#include "env/environment.h"
#include "foundation/log/kw_debug.h"
#include "jobmgr/job_mgr.h"
#include "jobmgr/step_instances.h"
#include "kwapi/status/status_file.h"
#include "process/starter_process.h"
#include "process/task_process.h"
#include "records/job/node.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/job/task_instance.h"
#include "records/machine/kw_machine.h"
#include "starter/starter.h"
#include "trans/starter_outbound_transaction.h"

namespace {

// Follows the ReportFn convention, where true means the report failed; without a starter there is
// no queue to put it on, so that counts as a failure.
bool defaultReporter(StarterStatusOutboundTransaction* t)
{
    if (!Starter::theStarter) {
        dprintfx(D_ALWAYS, 0, "%s No starter to report the step status to.\n", Starter::step_id.chars());
        return true;
    }
    return Starter::theStarter->enqueueToStartd(t);
}

const char* programName()
{
    return Starter::programName();
}

// Builds message 7 of set 19 for a process that overran a soft limit; what is the word put into
// the text, "cpu" or "file" in the calls below.
void limitMessage(string& msg, const char* what, long long soft, long long hard)
{
    dprintfToBuf(msg, 0x82, 19, 7, "%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n", programName(),
                 what, soft, hard);
}

// The exit code sits in bits 8 to 15 of a wait status: 0x0300 gives 3. A process ended by a signal
// also gives 0 here, so callers look at the low seven bits first.
int exitCode(int ws)
{
    return (ws >> 8) & 0xff;
}

}  // namespace

StatusMgr::ReportFn StatusMgr::reporter = defaultReporter;

// The status record is not looked up here: status stays null until the first statusRec call, so
// the manager can be built before the step has a status for this machine.
StatusMgr::StatusMgr(Step* s, StatusFile* file, JobMgr* mgr)
    : prologState(0), uePrologState(0), prologExitStatus(0), uePrologExitStatus(0), epilogPending(0),
      ueEpilogPending(0), startedTasks(0), softLimitFlag(0), errorNoted(0), step(s), status(nullptr),
      preemptSavedState(0), statusFile(file), jobMgr(mgr), ckptInProgress(0), ckptParallelOrder(0),
      softCkptLimitReached(0), hardCkptLimitReached(0), vacateAfterCkpt(0), switchTableFlag(0), windowList(0, 5),
      windowScratch(0, 5), rsetFlag(0), vipFlag(0), vipNames(0, 5), ownStatus(nullptr), finalSaved(0)
{
}

// Only the fallback record belongs to the manager; a record that came from the step is left alone.
StatusMgr::~StatusMgr()
{
    delete ownStatus;
}

// Calls fn for the step's instances that run on this machine and skips those of other nodes, so
// counts and state changes made through it are local ones.
template <class F>
void StatusMgr::forEachInstance(F fn)
{
    eachTaskInstance(step, [&fn](TaskInstance* ti) {
        if (JobMgr::onThisMachine(ti))
            fn(ti);
    });
}

// The lookup is done once and its result cached in status. If the fallback was taken, later calls
// keep using it even when the step could by then supply a record, so all events go on working on
// the same one.
Status* StatusMgr::statusRec()
{
    if (status)
        return status;
    KwMachine* local = Step::localMachine ? Step::localMachine() : nullptr;
    if (step && local)
        status = step->machineStatus(*local);
    if (!status) {
        // The step carries no status for this machine: keep one of our own
        // so that every event still has a record to work on.
        if (!ownStatus) {
            ownStatus = new Status();
            ownStatus->stateValue = Status::PENDING;
        }
        status = ownStatus;
    }
    return status;
}

int StatusMgr::stepState()
{
    return statusRec()->state();
}

int StatusMgr::isTerminated()
{
    return statusRec()->isTerminated();
}

int StatusMgr::preempted()
{
    return statusRec()->state() == Status::PREEMPTED;
}

// A preempted step keeps showing PREEMPTED: the new state goes to preemptSavedState instead. With
// PREEMPTED and a call for RUNNING, state() still answers PREEMPTED and the saved state becomes
// RUNNING. Code that has to leave PREEMPTED must therefore call st->state directly, as
// stepUnpreempt and stepTerminated do.
void StatusMgr::changeStepState(int s)
{
    Status* st = statusRec();
    if (st->state() == Status::PREEMPTED) {
        dprintfx(D_STARTD, 0, "%s Step is in preempted state. Previous status changed from %s to %s.\n",
                 Starter::step_id.chars(), Status::stateName(preemptSavedState), Status::stateName(s));
        preemptSavedState = s;
        return;
    }
    dprintfx(D_STARTD, 0, "%s Step status changed from %s to %s.\n", Starter::step_id.chars(),
             Status::stateName(st->state()), Status::stateName(s));
    st->state(s);
}

// Instances marked startedTogether by allTasksStarted move as a group: a change for one of them is
// applied to every marked instance on this machine. A null instance is ignored.
void StatusMgr::changeTaskState(TaskInstance* ti, int s)
{
    if (!ti)
        return;
    if (!ti->startedTogether) {
        dprintfx(D_STARTD, 0, "%s Task status changed from %s to %s (task id = %d).\n", Starter::step_id.chars(),
                 TaskInstance::stateName(ti->state), TaskInstance::stateName(s), ti->taskId);
        ti->state = s;
        return;
    }
    forEachInstance([&](TaskInstance* t) {
        if (!t->startedTogether)
            return;
        dprintfx(D_STARTD, 0, "%s Task status changed from %s to %s (task id = %d).\n", Starter::step_id.chars(),
                 TaskInstance::stateName(t->state), TaskInstance::stateName(s), t->taskId);
        t->state = s;
        // The group lasts as long as its members run. Once they take another state the mark is
        // dropped, and later changes touch a single instance.
        if (s != TaskInstance::RUNNING)
            t->startedTogether = 0;
    });
}

// When the first member of a startedTogether group is changed, the whole group follows, so its
// other members are then found in state s already and are just logged.
void StatusMgr::setTasksStatus(int s)
{
    forEachInstance([&](TaskInstance* t) {
        if (t->state == s)
            dprintfx(D_STARTD, 0, "%s Task status set to %s (task id = %d).\n", Starter::step_id.chars(),
                     TaskInstance::stateName(s), t->taskId);
        else
            changeTaskState(t, s);
    });
}

// Sends nothing while the step is preempted; the change is kept in preemptSavedState, and
// stepUnpreempt sends a report when that state comes back.
void StatusMgr::report()
{
    if (!preempted())
        sendStatusStartd();
}

// Returns true when the report failed, which includes having no reporter set.
bool StatusMgr::sendStatusStartd()
{
    // Changes the status file holds back are written before the report.
    if (statusFile)
        statusFile->flush();
    StarterStatusOutboundTransaction* t = new StarterStatusOutboundTransaction(jobMgr, step);
    // Holds a reference across the reporter call, so the transaction outlives it even if the queue
    // lets go of it at once; rel_ref then gives up this method's share.
    t->get_ref("StatusMgr::sendStatusStartd");
    bool failed = reporter ? reporter(t) : true;
    t->rel_ref("StatusMgr::sendStatusStartd");
    return failed;
}

// Attaches the status file to the record. saveFinalStatus and stepComplete write through
// st->statusFile, so without this step they have no file to write to.
void StatusMgr::stepInitialization()
{
    Status* st = statusRec();
    st->statusFile = statusFile;
    setTasksStatus(TaskInstance::NOT_STARTED);
}

// False covers two cases: the report was handed on, or the step is preempted and none was due.
bool StatusMgr::setupComplete()
{
    changeStepState(Status::STARTING);
    setTasksStatus(TaskInstance::READY);
    if (preempted())
        return false;
    return sendStatusStartd();
}

// Returns the state the step should take but does not set it, leaving the caller to decide on the
// change and the report. With three instances here, two RUNNING and one READY, the answer is
// SOME_RUNNING; an ended instance has the same effect.
int StatusMgr::markTaskRunning(TaskInstance* ti)
{
    ++startedTasks;
    dprintfx(D_FULLDEBUG, 0, "%s taskStarted: number of started tasks = %d.\n", Starter::step_id.chars(),
             startedTasks);
    changeTaskState(ti, TaskInstance::RUNNING);
    int next = Status::RUNNING;
    forEachInstance([&](TaskInstance* t) {
        if (t->state != TaskInstance::RUNNING) {
            dprintfx(D_FULLDEBUG, 0, "%s Update status: found task with status of %s (task id = %d).\n",
                     Starter::step_id.chars(), TaskInstance::stateName(t->state), t->taskId);
            next = Status::SOME_RUNNING;
        }
    });
    return next;
}

void StatusMgr::taskStarted(TaskInstance* ti)
{
    // Read before the instance changes, to detect a real change of step state. For a preempted
    // step this is PREEMPTED, which differs from either result, so changeStepState is called and
    // refreshes the saved state while report stays silent.
    int before = stepState();
    int next = markTaskRunning(ti);
    if (next != before) {
        changeStepState(next);
        report();
    }
}

// Starts all READY instances in one go and marks them as a group for changeTaskState. Example: of
// three instances two are READY and one has ended; startedTasks grows by 2, outside becomes 1 and
// the step goes to SOME_RUNNING.
void StatusMgr::allTasksStarted()
{
    int before = stepState();
    int outside = 0;
    forEachInstance([&](TaskInstance* t) {
        if (t->state == TaskInstance::READY) {
            t->state = TaskInstance::RUNNING;
            t->startedTogether = 1;
            ++startedTasks;
        }
        // Instances that were READY have just become RUNNING, so what is counted here are those
        // that could not take part, such as ended ones.
        if (t->state != TaskInstance::READY && t->state != TaskInstance::RUNNING)
            ++outside;
    });
    dprintfx(D_FULLDEBUG, 0, "%s taskStarted: number of started tasks = %d.\n", Starter::step_id.chars(),
             startedTasks);
    // With no task started the step is not running any of them.
    if (startedTasks == 0)
        return;
    int next = outside == 0 ? Status::RUNNING : Status::SOME_RUNNING;
    if (next != before) {
        changeStepState(next);
        report();
    }
}

// Adds to the counters without resetting them, so callers pass zeros. An instance in one of the
// other ended states, such as ENDED_REMOVED, stays as it is and counts in all alone.
void StatusMgr::readyEndedTasks(int& all, int& running, int& ready)
{
    forEachInstance([&](TaskInstance* t) {
        ++all;
        if (t->state == TaskInstance::RUNNING) {
            ++running;
        } else if (t->state == TaskInstance::READY) {
            ++ready;
        } else if (t->state == TaskInstance::ENDED) {
            dprintfx(D_STARTD, 0, "%s Task status changed from %s to %s (task id = %d).\n", Starter::step_id.chars(),
                     TaskInstance::stateName(t->state), TaskInstance::stateName(TaskInstance::READY), t->taskId);
            t->state = TaskInstance::READY;
            ++ready;
        }
    });
}

// Of four instances, four running give RUNNING, four ready give STARTING, and one running with
// three ready gives SOME_RUNNING.
void StatusMgr::readyTasks()
{
    int before = stepState();
    int all = 0, running = 0, ready = 0;
    readyEndedTasks(all, running, ready);
    // Tested after the instances have been set back to READY: a terminated step still gets them
    // reset, but its own state stays final.
    if (isTerminated())
        return;
    int next = running == all ? Status::RUNNING : (ready == all ? Status::STARTING : Status::SOME_RUNNING);
    if (next != before) {
        changeStepState(next);
        report();
    }
}

// Unlike readyTasks, a mix of running and ready instances leaves the step state unchanged, and all
// > 0 keeps a machine without instances from matching either case.
void StatusMgr::readyMpichTasks()
{
    int before = stepState();
    int all = 0, running = 0, ready = 0;
    readyEndedTasks(all, running, ready);
    if (isTerminated())
        return;
    int next = before;
    if (all > 0 && running == all)
        next = Status::RUNNING;
    else if (all > 0 && ready == all)
        next = Status::STARTING;
    if (next != before) {
        changeStepState(next);
        if (!preempted())
            sendStatusStartd();
    }
}

// Keeps the number of reports down while many tasks start. With three ordinary tasks, the first
// moves the step from STARTING to SOME_RUNNING without a report, the second changes nothing, and
// the third brings RUNNING, which is reported.
void StatusMgr::mpichTaskStarted(TaskInstance* ti)
{
    int before = stepState();
    int next = markTaskRunning(ti);
    if (next != before) {
        changeStepState(next);
        if (ti->taskId == -1 || next == Status::RUNNING)
            report();
    }
}

// The start is recorded before any mail is considered. A step with a non-empty tracker gets no
// start-up mail; otherwise NOTIFY_ERROR asks for one just when errorNoted is set.
void StatusMgr::masterRunning(TaskInstance* ti)
{
    taskStarted(ti);
    StepVars* sv = step ? step->stepVars() : nullptr;
    if (!sv || !step->tracker.empty())
        return;
    int n = sv->notification;
    if (n == StepVars::NOTIFY_ALWAYS || n == StepVars::NOTIFY_START || (n == StepVars::NOTIFY_ERROR && errorNoted)) {
        if (jobMgr)
            jobMgr->sendStartupMail();
    }
}

// Handles the end of a task that does not decide the step's fate: the instance and the message
// change, the step state does not. Count and usage are updated before the check for an ended
// instance, so they are right even if the instance was already closed by a termination.
void StatusMgr::taskCompleted(StarterProcess* p)
{
    Status* st = statusRec();
    --startedTasks;
    int ws = p->waitStatus();
    st->accumRusage(p);
    dprintfx(D_ALWAYS, 0, "%s Task exited, termsig = %d, coredump = %d, retcode = %d\n", Starter::step_id.chars(),
             ws & 0x7f, (ws & 0x80) ? 1 : 0, exitCode(ws));
    TaskProcess* tp = dynamic_cast<TaskProcess*>(p);
    TaskInstance* ti = tp ? tp->taskInstance : nullptr;
    if (!ti || ti->isEnded())
        return;
    StepVars* sv = step->stepVars();
    // The low seven bits hold the signal and 0x80 the core dump mark: 0x0200 is a normal exit with
    // code 2, 0x89 is signal 9 with a core dump.
    int sig = ws & 0x7f;
    string msg;
    string program = jobMgr ? jobMgr->taskProgram() : string();
    if (sig == 0) {
        if (exitCode(ws) != 0)
            dprintfToBuf(msg, 0x82, 19, 12, "%s: The program, %s, exited normally and returned an exit code of %d.\n",
                         programName(), program.chars(), exitCode(ws));
        st->setMessage(msg, 1);
        changeTaskState(ti, TaskInstance::ENDED);
    } else if (sig == SIGXCPU && softLimitFlag) {
        changeTaskState(ti, TaskInstance::ENDED_REMOVED);
    } else if (sig == SIGXCPU || sig == SIGXFSZ) {
        changeTaskState(ti, TaskInstance::ENDED);
        const ProcessLimit& l = sig == SIGXCPU ? sv->cpuLimit.get() : sv->fileLimit.get();
        limitMessage(msg, sig == SIGXCPU ? "cpu" : "file", l.soft, l.hard);
        st->setMessage(msg, 2);
        dprintfx(D_ALWAYS, 0,
                 sig == SIGXCPU ? "%s Soft cpu limit exceeded. Soft limit %lld, Hard limit %lld\n"
                                : "%s Soft file limit exceeded. Soft limit %lld, Hard limit %lld\n",
                 Starter::step_id.chars(), l.soft, l.hard);
    } else if (sig == SIGKILL || sig == SIGUSR1) {
        changeTaskState(ti, TaskInstance::ENDED);
    } else {
        dprintfToBuf(msg, 0x82, 19, 13, "%s: The program, %s, terminated with a signal %d.\n", programName(),
                     program.chars(), sig);
        st->setMessage(msg, 2);
        changeTaskState(ti, TaskInstance::ENDED);
    }
}

// The master task's end decides the step: its wait status becomes the step's exit status and the
// step goes to COMPLETED, or to REMOVED after a soft limit. Unlike taskCompleted, it carries on
// without a task instance, and it records a message for exit code 0 too. No report is sent here;
// stepComplete sends the final one.
void StatusMgr::masterTaskCompleted(StarterProcess* p)
{
    Status* st = statusRec();
    int before = st->state();
    --startedTasks;
    int ws = p->waitStatus();
    st->exitStatus(ws);
    st->accumRusage(p);
    dprintfx(D_ALWAYS, 0, "%s Task exited, termsig = %d, coredump = %d, retcode = %d\n", Starter::step_id.chars(),
             ws & 0x7f, (ws & 0x80) ? 1 : 0, exitCode(ws));
    TaskProcess* tp = dynamic_cast<TaskProcess*>(p);
    TaskInstance* ti = tp ? tp->taskInstance : nullptr;
    if (ti && ti->isEnded())
        return;
    StepVars* sv = step->stepVars();
    string program = jobMgr ? jobMgr->taskProgram() : string();
    int sig = ws & 0x7f;
    int taskState = TaskInstance::ENDED;
    int next = Status::COMPLETED;
    string msg;
    if (sig == 0) {
        dprintfToBuf(msg, 0x82, 19, 12, "%s: The program, %s, exited normally and returned an exit code of %d.\n",
                     programName(), program.chars(), exitCode(ws));
        st->setMessage(msg, 1);
    } else if (sig == SIGKILL || sig == SIGUSR1) {
        // no message
    } else if (sig == SIGXCPU && softLimitFlag) {
        taskState = TaskInstance::ENDED_REMOVED;
        next = Status::REMOVED;
    } else if (sig == SIGXCPU || sig == SIGXFSZ) {
        const ProcessLimit& l = sig == SIGXCPU ? sv->cpuLimit.get() : sv->fileLimit.get();
        limitMessage(msg, sig == SIGXCPU ? "cpu" : "file", l.soft, l.hard);
        st->setMessage(msg, 2);
    } else {
        dprintfToBuf(msg, 0x82, 19, 13, "%s: The program, %s, terminated with a signal %d.\n", programName(),
                     program.chars(), sig);
        st->setMessage(msg, 2);
    }
    // Set directly rather than through changeTaskState, so the other instances of a
    // startedTogether group keep their states.
    if (ti)
        ti->state = taskState;
    // A state that already ended the step, such as VACATED, is not overwritten by COMPLETED.
    if (!st->isTerminated() && next != before)
        changeStepState(next);
}

// The form for a master task that has no process to ask: no exit status, usage or message is
// recorded, and all instances here end with the step.
void StatusMgr::masterTaskCompleted()
{
    --startedTasks;
    if (isTerminated())
        return;
    changeStepState(Status::COMPLETED);
    setTasksStatus(TaskInstance::ENDED);
}

// Ends the step in state s and gives the instances on this machine the matching ended state; a
// state not listed in the switch gives plain ENDED.
void StatusMgr::stepTerminated(int s)
{
    changeStepState(s);
    Status* st = statusRec();
    // Termination also ends a preemption. changeStepState has just put s into preemptSavedState,
    // so this makes it the visible state: a PREEMPTED step ended with REMOVED now reads REMOVED.
    if (st->state() == Status::PREEMPTED)
        st->state(preemptSavedState);
    int ts = TaskInstance::ENDED;
    switch (s) {
    case Status::REJECTED: ts = TaskInstance::ENDED_REJECTED; break;
    case Status::REMOVED: ts = TaskInstance::ENDED_REMOVED; break;
    case Status::VACATED: ts = TaskInstance::ENDED_VACATED; break;
    case Status::TERMINATED_REMOVE: ts = TaskInstance::ENDED_OTHER; break;
    default: break;
    }
    setTasksStatus(ts);
}

void StatusMgr::stepTerminated(const string& msg, int s)
{
    setMessage(msg, 2);
    stepTerminated(s);
}

// The flag is raised if processes were there to be hit; a later SIGXCPU is then taken as a removal
// by the completion methods. The message is recorded in either case.
void StatusMgr::softLimitExceeded(const string& msg, int processCount)
{
    if (processCount > 0)
        softLimitFlag = 1;
    setMessage(msg, 2);
}

void StatusMgr::setMessage(const string& msg, int level)
{
    statusRec()->setMessage(msg, level);
    dprintfx(D_ALWAYS, 0, "%s %s\n", Starter::step_id.chars(), msg.chars());
}

// A repeated suspend returns early, as it would otherwise store SUSPENDED as the state to go back
// to.
void StatusMgr::stepSuspended()
{
    Status* st = statusRec();
    if (st->state() == Status::SUSPENDED)
        return;
    // Taken before the change, because afterwards the record no longer shows the state that
    // stepResumed needs.
    int cur = st->state();
    changeStepState(Status::SUSPENDED);
    st->old_state = cur;
}

// Returns to the state kept by stepSuspended and drops the messages along with their level, so a
// later message is not measured against one from before the resume. The state is written straight
// to stateValue, hence the separate log line.
void StatusMgr::stepResumed()
{
    Status* st = statusRec();
    if (st->state() != Status::SUSPENDED)
        return;
    int back = st->old_state;
    st->stateValue = back;
    st->messages.clear();
    st->messageLevel = 0;
    dprintfx(D_STARTD, 0, "%s Step status changed from %s to %s.\n", Starter::step_id.chars(),
             Status::stateName(Status::SUSPENDED), Status::stateName(back));
}

// The current state is saved first, since changeStepState overwrites it. The report goes through
// sendStatusStartd because report would hold it back now that the step is PREEMPTED.
void StatusMgr::stepPreempt()
{
    Status* st = statusRec();
    if (st->state() == Status::PREEMPTED)
        return;
    preemptSavedState = st->state();
    changeStepState(Status::PREEMPTED);
    sendStatusStartd();
}

// Uses st->state, as changeStepState would merely rewrite the saved state. If the step ended while
// preempted, no report goes out from here; that is left to stepComplete.
void StatusMgr::stepUnpreempt()
{
    Status* st = statusRec();
    if (st->state() != Status::PREEMPTED)
        return;
    st->state(preemptSavedState);
    if (!st->isTerminated())
        sendStatusStartd();
}

// Clears finalSaved first, so that an early return or a failed save leaves stepComplete to write
// the status itself. A preempted step is skipped, because its record shows PREEMPTED and not the
// state it will end in.
void StatusMgr::saveFinalStatus()
{
    Status* st = statusRec();
    finalSaved = 0;
    if (st->state() == Status::PREEMPTED || !st->statusFile)
        return;
    // Must precede the save and the copy into finalRecords, so that the usage is part of both.
    st->setStarterRusage();
    if (st->statusFile->saveStatus(*st) != StatusFile::OK)
        return;
    finalRecords.clear();
    StatusFile::statusRecords(*st, finalRecords);
    finalSaved = 1;
}

// Sends the final report and returns true when that failed. The current records are compared with
// those saveFinalStatus kept: if a message or state was added in between, they differ, the usage
// is taken afresh and the file is written again.
bool StatusMgr::stepComplete()
{
    Status* st = statusRec();
    // Written ahead with the master task's end and unchanged since: the
    // file holds what the report carries, the starter's usage of then.
    int ahead = 0;
    if (finalSaved && st->state() != Status::PREEMPTED) {
        RecordFile::Records now;
        StatusFile::statusRecords(*st, now);
        ahead = now == finalRecords;
    }
    if (!ahead)
        st->setStarterRusage();
    // The status file holds the final status, the starter's usage with it,
    // before the report leaves: the execution daemon's save of what it
    // hears then finds it written already.
    if (st->state() == Status::PREEMPTED)
        st->state(preemptSavedState);
    else if (st->statusFile && !ahead)
        st->statusFile->saveStatus(*st);
    return sendStatusStartd();
}

// ---------------------------------------------------------------------

void StatusMgr::saveFlag(int code, int* v)
{
    if (statusFile && statusFile->save(code, v) != StatusFile::OK)
        dprintfx(D_ALWAYS, 0, "%s Cannot save status record %d: %s\n", Starter::step_id.chars(), code,
                 statusFile->failure().chars());
}

// From the moment the prolog starts an epilog is owed, so the pending flag is set and saved now
// and not at the prolog's end. A starter restarted in between finds it through restore.
void StatusMgr::prologProcessingStarted()
{
    runEpilog(1);
}

void StatusMgr::uePrologProcessingStarted()
{
    runUeEpilog(1);
}

// 1 means the epilog is still owed, 0 that it is done with. This records the flag and does not
// start the epilog.
void StatusMgr::runEpilog(int v)
{
    epilogPending = v;
    saveFlag(StatusFile::EPILOG_PENDING, &epilogPending);
}

void StatusMgr::runUeEpilog(int v)
{
    ueEpilogPending = v;
    saveFlag(StatusFile::UE_EPILOG_PENDING, &ueEpilogPending);
}

// The end of a prolog (the administrator's, or the user environment's):
// its usage and exit status recorded, and a failure or a signal ends the
// step as removed with the prolog's message. 1 when the prolog succeeded.
int StatusMgr::prologEnded(StarterProcess* p, const char* exitedLine, const char* signalText, int& state,
                           int& exitStatus, const char* path, void (Environment::*record)(int, StatusFile*),
                           Environment* env)
{
    Status* st = statusRec();
    int ws = p->waitStatus();
    st->accumRusage(p);
    dprintfx(D_ALWAYS, 0, exitedLine, Starter::step_id.chars(), ws & 0x7f, (ws & 0x80) ? 1 : 0, exitCode(ws));
    // processStartupFailed set state to 1 because the prolog could not be started. The step is
    // removed, and neither the exit status nor the environment's record is touched.
    if (state == 1) {
        changeStepState(Status::REMOVED);
        return 0;
    }
    state = 2;
    exitStatus = ws;
    if (env)
        (env->*record)(ws, statusFile);
    // The step was ended some other way while the prolog ran; that outcome and its message stand.
    if (st->isTerminated())
        return 0;
    string msg;
    // The signal is tested first because a signalled status carries exit code 0: a wait status of
    // 9 would otherwise pass as success.
    if (WIFSIGNALED(ws))
        dprintfToBuf(msg, 0x82, 19, 9, signalText, programName(), path, ws & 0x7f);
    else if (exitCode(ws) != 0)
        dprintfToBuf(msg, 0x82, 19, 8, "%s: The prolog program, %s, exited with an exit status of %d.\n",
                     programName(), path, exitCode(ws));
    else
        return 1;
    setMessage(msg, 2);
    changeStepState(Status::REMOVED);
    return 0;
}

// Shares prologEnded with the user environment's prolog; what differs are the texts, the state and
// exit status fields, the path and the Environment setter.
int StatusMgr::prologComplete(StarterProcess* p, Environment* env)
{
    return prologEnded(p, "%s Prolog exited, termsig = %d, coredump = %d, retcode = %d\n",
                       "%s: The prolog program, %s, terminated with a signal %d.\n", prologState, prologExitStatus,
                       jobMgr ? jobMgr->prologPath().chars() : "", &Environment::setPrologExitStatus, env);
}

int StatusMgr::uePrologComplete(StarterProcess* p, Environment* env)
{
    return prologEnded(p, "%s User environment prolog exited, termsig = %d, coredump = %d, retcode = %d\n",
                       "%s: The prolog program, %s, was terminated by a signal %d.\n", uePrologState,
                       uePrologExitStatus, jobMgr ? jobMgr->uePrologPath().chars() : "",
                       &Environment::setUePrologExitStatus, env);
}

namespace {

// The outcome message of an epilog: empty when it ended well.
string epilogOutcome(int ws, const char* path)
{
    string msg;
    if (WIFSIGNALED(ws))
        dprintfToBuf(msg, 0x82, 19, 11, "%s: The epilog program, %s, terminated with a signal %d.\n", programName(),
                     path, ws & 0x7f);
    else if (exitCode(ws) != 0)
        dprintfToBuf(msg, 0x82, 19, 10, "%s: The epilog program, %s, exited with an exit status of %d.\n",
                     programName(), path, exitCode(ws));
    return msg;
}

}  // namespace

// Clears the pending flag even when p is null, so an epilog without a process is settled too. A
// bad outcome adds a message but leaves the step state alone, unlike a failed prolog.
void StatusMgr::epilogComplete(StarterProcess* p)
{
    runEpilog(0);
    if (!p)
        return;
    int ws = p->waitStatus();
    dprintfx(D_ALWAYS, 0, "%s Epilog exited, termsig = %d, coredump = %d, retcode = %d\n", Starter::step_id.chars(),
             ws & 0x7f, (ws & 0x80) ? 1 : 0, exitCode(ws));
    statusRec()->accumRusage(p);
    string msg = epilogOutcome(ws, jobMgr ? jobMgr->epilogPath().chars() : "");
    if (!msg.empty())
        setMessage(msg, 2);
}

void StatusMgr::ueEpilogComplete(StarterProcess* p)
{
    runUeEpilog(0);
    if (!p)
        return;
    int ws = p->waitStatus();
    dprintfx(D_ALWAYS, 0, "%s User environment epilog exited, termsig = %d, coredump = %d, retcode = %d\n",
             Starter::step_id.chars(), ws & 0x7f, (ws & 0x80) ? 1 : 0, exitCode(ws));
    statusRec()->accumRusage(p);
    string msg = epilogOutcome(ws, jobMgr ? jobMgr->ueEpilogPath().chars() : "");
    if (!msg.empty())
        setMessage(msg, 2);
}

// For an epilog that ends with a ready-made text and no process: no longer pending, message
// recorded.
void StatusMgr::epilogComplete(const string& msg)
{
    runEpilog(0);
    setMessage(msg, 2);
}

void StatusMgr::ueEpilogComplete(const string& msg)
{
    runUeEpilog(0);
    setMessage(msg, 2);
}

// Returns the state that suits the failure but does not set the step to it. The message is
// recorded here for epilogs alone, where the step counts as COMPLETED despite the failure.
int StatusMgr::processStartupFailed(StarterProcess* p, const string& msg)
{
    switch (p->kind) {
    case StarterProcess::PROLOG:
        // prologEnded reads this 1 and then removes the step without evaluating an exit status.
        prologState = 1;
        return Status::REJECTED;
    case StarterProcess::UE_PROLOG:
        uePrologState = 1;
        return Status::REJECTED;
    case StarterProcess::MASTER_TASK:
    case StarterProcess::TASK: {
        TaskProcess* tp = dynamic_cast<TaskProcess*>(p);
        TaskInstance* ti = tp ? tp->taskInstance : nullptr;
        // With more than one task counted as started, work is already under way and the step is
        // removed; with 0 or 1 it is rejected.
        if (startedTasks > 1) {
            changeTaskState(ti, TaskInstance::ENDED_REMOVED);
            return Status::REMOVED;
        }
        changeTaskState(ti, TaskInstance::ENDED_REJECTED);
        return Status::REJECTED;
    }
    case StarterProcess::EPILOG:
    case StarterProcess::UE_EPILOG:
        setMessage(msg, 2);
        return Status::COMPLETED;
    default:
        return Status::REJECTED;
    }
}

// Returns 0 on success and 1 at the first record that cannot be read; fields read up to then keep
// their new values. The two epilog records are required, so here a missing one is a failure.
int StatusMgr::restore()
{
    if (!statusFile)
        return 1;
    if (statusFile->restore(StatusFile::EPILOG_PENDING, &epilogPending) != StatusFile::OK)
        return 1;
    if (statusFile->restore(StatusFile::UE_EPILOG_PENDING, &ueEpilogPending) != StatusFile::OK)
        return 1;
    // The flags of the network side and of the resource sets are written
    // only once something was set up: a missing one is 0.
    if (restoreFlag(StatusFile::SWITCH_TABLE_FLAG, &switchTableFlag))
        return 1;
    // A list is read when its flag is set and must then be present. A cleared flag makes the list
    // irrelevant, even if the file still holds one.
    if (switchTableFlag && statusFile->restore(StatusFile::WINDOW_LIST, &windowList) != StatusFile::OK)
        return 1;
    if (restoreFlag(StatusFile::RSET_FLAG, &rsetFlag))
        return 1;
    if (rsetFlag && statusFile->restore(StatusFile::RSET_NAMES, &rsetNames) != StatusFile::OK)
        return 1;
    if (restoreFlag(StatusFile::VIRTUAL_INTERFACE_FLAG, &vipFlag))
        return 1;
    if (vipFlag && statusFile->restore(StatusFile::VIRTUAL_INTERFACE_NAMES, &vipNames) != StatusFile::OK)
        return 1;
    return 0;
}

// Separates a record that was not written, which is a plain 0, from one that could not be read.
int StatusMgr::restoreFlag(int code, int* v)
{
    int rc = statusFile->restore(code, v);
    if (rc == StatusFile::NOT_PRESENT) {
        *v = 0;
        return 0;
    }
    return rc != StatusFile::OK;
}

// Returns 1 without a status file, otherwise the file's own result code.
int StatusMgr::saveScheddHost(string* host)
{
    if (!statusFile)
        return 1;
    return statusFile->save(StatusFile::SCHEDD_HOST, host);
}

// Flag and names belong together: restore looks for the names when the flag is set and fails if
// they cannot be read. Failed saves are logged, and the values in memory stay in use.
void StatusMgr::rsetAllocated(const string& names)
{
    rsetFlag = 1;
    saveFlag(StatusFile::RSET_FLAG, &rsetFlag);
    rsetNames = names;
    if (statusFile && statusFile->save(StatusFile::RSET_NAMES, &rsetNames) != StatusFile::OK)
        dprintfx(D_ALWAYS, 0, "%s Cannot save status record %d: %s\n", Starter::step_id.chars(),
                 static_cast<int>(StatusFile::RSET_NAMES), statusFile->failure().chars());
}

// Clears the flag alone. The names stay in memory and rsetList still returns them, but a later
// restore skips them because the flag is 0.
void StatusMgr::rsetFreed()
{
    rsetFlag = 0;
    saveFlag(StatusFile::RSET_FLAG, &rsetFlag);
}
