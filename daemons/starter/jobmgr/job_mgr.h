// The job manager: runs one job step inside the starter. Its set-up is a
// chain of operations, each of which starts one child process and returns;
// the chain goes on in that child's exit handler:
//   runJob -> runProlog -> continueSetup -> runUeProlog -> prologsComplete
//   (the privilege check) -> setupComplete -> runMaster
// and the end of a step:
//   cleanupJob -> runUeEpilog -> runEpilog -> stepComplete.
#ifndef VORAX_DAEMONS_STARTER_JOBMGR_JOB_MGR_H
#define VORAX_DAEMONS_STARTER_JOBMGR_JOB_MGR_H

#include <functional>
#include "env/environment.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/containers/kw_string.h"
#include "foundation/containers/simple_vector.h"
#include "foundation/containers/ui_list.h"
#include "foundation/wire/vector.h"
#include "kwapi/status/status_file.h"
#include "records/job/task_instance.h"

class BTree;
class JobMgr;
class CkptParms;
class Credential;
class Job;
class KwMachine;
class Mailer;
class ProcessLimit;
class Quillon;
class StarterProcess;
class StatusMgr;
class Step;
class StepVars;
class Task;
class TaskProcess;

// One-shot timer of the job manager in the starter's event loop, with its
// event: when the timer runs out the event is posted ready, which runs
// fire with the job manager.
class JobMgrTimer : public SynchronizationEvent {
public:
    typedef void (*Fire)(JobMgr* mgr);
    JobMgrTimer(JobMgr* mgr, Fire fire) : manager(mgr), fire(fire), id(0) {}
    ~JobMgrTimer() override { cancel(); }
    void enable(int ms);
    void cancel();
    int armed() const;
    void post_ready() override;

protected:
    JobMgr* manager;

private:
    static void fired(void* self);
    Fire fire;
    int id;
};

// The exit timer's event: its expiry kills the step (killStep).
class ExitTimerEvent : public JobMgrTimer {
public:
    explicit ExitTimerEvent(JobMgr* mgr) : JobMgrTimer(mgr, nullptr) {}
    void post_ready() override;
};

// The checkpoint timer's event: its expiry does nothing (the checkpoint
// time limits are timed by the execution daemon).
class CkptTimerEvent : public JobMgrTimer {
public:
    explicit CkptTimerEvent(JobMgr* mgr) : JobMgrTimer(mgr, nullptr) {}
    void post_ready() override {}
};

// The order of the task index: 0 when the indexed task instance has the
// task id that key points to, -1 when its id is smaller, 1 when larger.
int task_id_compare(void* instance, void* key);

class JobMgr {
public:
    enum trunc_flag { TRUNCATE = 1, APPEND = 2 };

    explicit JobMgr(Job* job);
    // No virtual destructor: the starter holds exactly one job manager.
    ~JobMgr();

    // ---- virtual operations, in slot order ----
    virtual const char* jobType() = 0;
    virtual void initiateExecOrder();
    virtual void sendStartupMail();
    virtual void runSlaveTask(int fd, int code);
    virtual void cleanupStdErr();
    virtual void readPipeFromTask(TaskProcess* p);
    virtual int hardLimitSignal();
    virtual void startupFailure(string& msg, const char* socketPath);
    virtual void buildHostList();
    virtual void initMasterTask();
    virtual void initTask();
    virtual void taskExit(StarterProcess* p);
    virtual void masterTaskExit(StarterProcess* p);
    virtual void vacateOrder();
    virtual void removeOrder();
    virtual void rejectOrder(string& reason);
    virtual void flushOrder();
    virtual void killOrder();
    virtual void suspendOrder();
    virtual void resumeOrder();
    virtual void completeOrder();
    virtual void ckptOrder(CkptParms* parms);
    virtual void softCkptLimitExceeded();
    virtual void updateTaskPids(int* pids, int count);
    virtual void processTaskStatus(unsigned int a, unsigned int b, string text, int value);
    virtual void removeStep(string id);
    virtual void setMasterHostPort(string host, int port);
    virtual void setupIO(StepVars& sv);
    virtual int getFullJob();
    virtual int prologsComplete();
    virtual int setupComplete();
    virtual int masterSetup(KwMachine* schedd);
    virtual void taskCompletes();
    // 1 when the master task's end goes on to the step's end at once
    // (taskCompletes, cleanupJob and both epilogs without a program to
    // run, nothing of the resource sets to free): its status file change
    // then carries the epilogs' marks and the final status too. 0 in the
    // base.
    virtual int endsWithMasterTask();
    virtual int runMaster();
    virtual void terminateStep(int sig);
    virtual void terminateTasks(int sig);
    virtual void setCkptVars();
    virtual void setupTaskProcessAttrs();
    virtual void cleanupTaskProcessAttrs();
    virtual void cleanupJob();
    // The restart record of the step as a new array the caller frees with
    // delete[]; none (null) in the base.
    virtual char* setRestartData();

    // ---- set-up (the chain) ----
    int runJob();
    int continueSetup();
    int jobRecovery();
    // The set-up's status-file changes (the environment's records, the
    // owed epilog's mark) are held in setupBatch: runProlog closes it
    // before a prolog program runs; without one it stays open through the
    // privilege check, so that those records go in the one write of the
    // STARTING state, made before that report leaves.
    int runProlog();
    // Closes the set-up's batch (writing what it holds) when it is open:
    // before any program of the step runs, at the end of the set-up and
    // when the step is ended. OK, or FAILED when the write failed.
    int endSetupBatch();
    int runUeProlog();
    int runCheckPriv();
    void runUeEpilog();
    int runEpilog();
    // The epilogs without a program, as runUeEpilog and runEpilog end
    // them, and the final status, ahead of the end-of-tasks notice.
    void endWithoutEpilogs();
    // An epilog without a program to run ends at once: its line, then its
    // mark cleared.
    void ueEpilogNotRun();
    void epilogNotRun();
    int prologExit();
    int uePrologExit();
    int checkPrivExit();
    int epilogExit();
    void ueEpilogExit();
    // The credentials exchange (81) with the job queue daemon.
    void getCredentials(KwMachine* schedd);
    // Checks the user's credentials and sets them: 1 when they are not
    // authorized (msg holds 19/52), else 0 with msg empty or holding why
    // they could not be set (the error noted and the message stored in
    // the step's status) or the credential's own remarks.
    int takeUserCredentials(string& msg);
    // The fetch of the executable (59) into target, a name in the run
    // directory the starter is in: answers the starter's outbound result
    // (1 failed, with msg filled when the failure has its own text). Tests
    // replace it.
    typedef int (*ExecutableFetch)(JobMgr* mgr, const string& target, string& msg);
    static ExecutableFetch fetchExecutable;
    static int fetchFromSchedd(JobMgr* mgr, const string& target, string& msg);
    // Whether the checkpoint product must process the step.
    int replikonProcessingNeeded();
    // The job information file of a parallel step of the checkpoint
    // product ("<core directory>/kwjob.<step id>", written as the user).
    int writeJobInfoFile(string& msg);
    // The checkpoint subdirectory of the step, made as the user.
    int makeCkptSubdir(string& msg);

    // What follows a checkpoint (jobmgr/ckpt_file_names.cpp): vacate when
    // a flush waits for it, else by the pending order type (2 terminate,
    // 3 and 4 vacate on success, 5 vacate whatever the outcome), at once
    // or, with delay, after the exit timer; the pending type is then 0.
    void enforceActionAfterCkpt(int returnCode, int delay);
    // Sends sig to every checkpoint program of the step that runs.
    void signalCkptStarter(int sig);
    // A checkpoint order carried out through the starter's own checkpoint
    // program (a serial step's, a parallel batch step's): the type becomes
    // the pending one unless a checkpoint is under way (whose refusal
    // leaves that checkpoint's type to it), the checks, the execution
    // daemon's permission, the program and the status file's start; a
    // refusal is reported as a start failure. 1 when the program was
    // asked to start.
    int ckptForOrder(int orderType);
    // Starts the checkpoint program for an accepted order of the type; its
    // failures are reported through StatusMgr::ckptFailed.
    void runCkptProcess(int orderType);
    // The parts both checkpoint programs (kind 7, kind 11) start with:
    // their standard input (null, the process freed and the failure
    // reported when it cannot be opened); a start that failed (the
    // process and the input freed, the catalogued text reported through
    // StatusMgr::ckptFailed); the spawn of the program at path with its
    // output and error on the process's pipe, the checkpoint then in
    // progress.
    FileDesc* openCkptInput(StarterProcess* p);
    void ckptStartFailed(StarterProcess* p, FileDesc* devnull, int set, int number, const char* text,
                         const char* program, int e);
    void spawnCkptProgram(StarterProcess* p, FileDesc* devnull, const char* program, const string& path,
                          char** argv);
    // The end of the checkpoint program (kind 7), once both its output and
    // its exit have been seen: the completion is reported and the program
    // removed from the child process list.
    void ckptStarterExit(StarterProcess* p);
    // A parallel step checkpointed through the checkpoint library (its
    // checkpoints are kw_tavr-checkpoint's, kind 11): a product job, or one
    // the product must process.
    int tavrCkptNeeded();
    // The end of kw_tavr-checkpoint: removed from the child process list,
    // its completion reported (StatusMgr::tavrCkptCompleted), the step
    // cleaned up when nothing is left and ended when a terminate order
    // waited for the checkpoint.
    void tavrCheckpointExit(StarterProcess* p);
    // The common end of a checkpoint program: off the child process list
    // and logged by what it was, the checkpoint no longer in progress, its
    // end reported (before the process goes), and the step cleaned up when
    // nothing is left, which is answered true.
    bool endCkptProgram(StarterProcess* p, const char* exitedLine, const std::function<void()>& report);
    // The restart record (serial or parallel form) as a new array the
    // caller frees with delete[].
    char* newRestartRecord(int parallel);
    // A step that restarts from a checkpoint through the operating
    // system's restart entry (the plain mechanism): neither the checkpoint
    // library's nor one the product processes.
    int osRestartNeeded();
    // The starter's side of that restart, for the master task p just
    // started: the restart entry as root with the newest checkpoint, the
    // restart record and the error file, which the job's user gets. 0
    // done; 1 when it failed, the step ended removed (6/20 with what the
    // error file says).
    int restartFromCkpt(TaskProcess* p);
    // The operating system's restart entry (kwapi/ckpt/ckpt_restart.h).
    // Tests replace it.
    typedef int (*RestartEntry)(const char* ckptFile, int crid, unsigned int flags, const char* record, int length,
                                const char* errorFile);
    static RestartEntry restartEntry;
    // The end of kw_tavr-execute and kw_tavr-restart, once both their
    // output and their exit have been seen: removed from the child
    // process list, a failing one's standard error put on the step's
    // status, and the step's task bookkeeping (taskCompletes).
    void tavrExecuteExit(StarterProcess* p);
    void tavrRestartExit(StarterProcess* p);
    // Child side of those helpers: as a checkpoint program's.
    void initTavrHelper() { initCkptProcess(); }
    // The end of a halt command (kw_vek-halt, kw_tavr-halt).
    void haltExit(StarterProcess* p);
    // Starts the product's halt command name from the program directory
    // for the step's product job: 0, or -1 when it could not be started.
    int runHalt(const char* name);
    // Child side of a checkpoint program: its own process group, then the
    // job user's groups (exit 3 on failure) and identity (exit 1).
    void initCkptProcess();
    // A program in the directory of the configured starter.
    static string helperPath(const char* name);

    // ---- checkpoint file names (jobmgr/ckpt_file_names.cpp) ----
    // The base name of a step's checkpoint files: the checkpoint file when
    // it is absolute, else the checkpoint directory, "/" and the file.
    static string ckptBaseName(const StepVars& sv);
    // The step's files are of the subdirectory form: it is a checkpoint
    // product job, or the product must process it.
    int ckptSubdirForm();
    // The base name and the generation of its newest checkpoint (negative:
    // none).
    void setCkptFileTag(string& base, int& index);
    // The names a new checkpoint writes: the new generation, the error
    // file and the generation it replaces.
    void setCkptFileNames(string& newFile, string& errorFile, string& oldFile);
    // The names a restart reads: the newest generation (0 when there is
    // none) and the error file.
    void setRestartFileNames(string& restartFile, string& errorFile);
    // Back from the user's effective ids to the administrative ones.
    void restoreAdminIds(Credential* cred);

    // ---- child-side set-up (run in the forked child) ----
    void initProlog();
    static void initEpilog();
    void initUeProlog();
    void initUeEpilog();
    void initCheckPriv();
    void setProcessLimits(StepVars& sv);
    void setLimit(const ProcessLimit& limit);
    int setUmask();
    void setStdio(StepVars& sv, trunc_flag mode);
    void openStd(int fd, string& dir, string& name, int flags);

    // ---- orders ----
    void hardLimitExceeded(int type);
    void softLimitExceeded(int type);
    void terminateProcesses(int sig);
    bool tasksAlreadyEnded();
    bool tasksEndedOnTheirOwn();
    void signalStep(int sig);
    void signalMaster(int sig);
    void killStep();
    void stepError(const string& msg, int state);
    int stepComplete();
    void childStartupFailure(int pid, string& msg);
    Mailer* startupMailHeader();
    // One "%18s %s" line of a start-up mail: the label of catalogue set 20
    // at number, then the value.
    static void startupMailLine(Mailer* m, int number, const char* label, const char* value);

    // ---- task index and host list ----
    void buildTaskList();
    TaskInstance* findTaskInstance(int taskId);
    TaskInstance* findTaskInstance(TaskInstance::state_code state);
    // Whether the host is one of the host list's machines (the names equal,
    // or equal up to their first dot). The host list is built on the
    // master task's machine only: elsewhere no host is one.
    int isStepMachine(const string& host);
    // The same machine: the names are equal, or equal up to their first
    // dot; an empty name is no machine.
    static int sameHost(const string& a, const string& b);
    // Whether the instance is this machine's: it names no machine (a
    // serial step's), or this one. A parallel step's starter holds the
    // instances of every machine of the step; it starts and counts only
    // its own. With no starter (no host known) every instance is.
    static int onThisMachine(const TaskInstance* ti);
    int restricted_login(string& msg);
    // Makes root the effective user for the accounting of the machine's
    // switch (NetProcess::setEuid(0)) and answers its result; the caller
    // gives root up again (NetProcess::unsetEuid). No starter operation
    // asks for it.
    int initSPAcct();

    // ---- helpers ----
    StatusMgr* statusMgr() const { return status; }
    Step* jobStep() const { return step; }
    Job* getJob() const { return job; }
    int processCount() const { return processes.count; }
    UiList<StarterProcess>& processList() { return processes; }
    void insertProcess(StarterProcess* p);
    StarterProcess* takeFirstProcess();
    const string& prologPath() const { return prologProgram; }
    const string& epilogPath() const { return epilogProgram; }
    const string& uePrologPath() const { return uePrologProgram; }
    const string& ueEpilogPath() const { return ueEpilogProgram; }
    string taskProgram();
    Environment& environment() { return env; }
    const string& runDirectory() const { return runDir; }
    const string& executablePath() const { return execPath; }
    // The limit of a prolog or epilog run in milliseconds (0: none).
    int programTimeLimitMs(int epilog) const;
    // A prolog or epilog outlived its time limit: its process group is
    // killed; its exit then ends the step as for a killed prolog.
    void programTimedOut();

    // How long the processes of a terminated step may take to end before
    // the termination is repeated with SIGKILL (120 s).
    static int exitTimerMs;
    // How long a vacate holds the running tasks for them to stop or end.
    static int holdMs;

    // ---- fields, in declared order ----
    Job* job;
    Job* fullJob;
    Step* step;
    StatusMgr* status;
    StatusFile* statusFile;
    Task* masterTask;
    UiList<StarterProcess> processes;
    BTree* taskTree;
    void* taskTreePath;
    Vector<string> hostList;
    Environment env;
    string runDir;
    string execPath;
    ExitTimerEvent exitTimer;
    CkptTimerEvent ckptTimer;
    const char* starterName;
    StarterProcess* uePrologProcess;
    string checkPrivOutput;
    Quillon* quillon;

    // The configured programs (read at construction).
    string prologProgram;
    string epilogProgram;
    string uePrologProgram;
    string ueEpilogProgram;
    // The timer that limits the prolog or epilog running now.
    JobMgrTimer programTimer;
    // Task instances ordered by task id (the index).
    SimpleVector<TaskInstance*> taskIndex;

private:
    // Starts kw_tavr-checkpoint for an accepted order: the step's product
    // job id, the generation directory, and "-k" for an order that does not
    // let the step go on.
    void runTavrCheckpoint(int terminate, const string& directory);
    static void programTimerFired(JobMgr* m);
    void startProgramTimer(int epilog);
    // Fills msg with a catalogued message of the starter (flag word 0x82).
    void childFail(string& msg);

    // The status file's batch of the set-up (runJob to setupComplete), or
    // null.
    StatusFile::Batch* setupBatch = nullptr;
};

#endif
