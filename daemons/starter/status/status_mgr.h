// The step's state on this machine and of each of its task instances, the
// messages and usage recorded in the step's status, and the reports of the
// step to the execution daemon (63).
#ifndef VORAX_DAEMONS_STARTER_STATUS_STATUS_MGR_H
#define VORAX_DAEMONS_STARTER_STATUS_STATUS_MGR_H

#include "foundation/containers/kw_string.h"
#include "foundation/containers/simple_vector.h"
#include "kwapi/status/status_file.h"

class CkptStarterProcess;
class KwError;
class KwLimit;
class KwSwitchTable;
class CkptUpdateOutboundTransaction;
class Environment;
class CkptUpdateData;
class JobMgr;
class StarterProcess;
class StarterStatusOutboundTransaction;
class Status;
class Step;
class TaskInstance;

class StatusMgr {
public:
    StatusMgr(Step* step, StatusFile* file, JobMgr* mgr);
    ~StatusMgr();

    // The report hook: queues a built status report (the default hands it
    // to the starter's path to the execution daemon). Answers true when
    // the report failed. Tests replace it.
    typedef bool (*ReportFn)(StarterStatusOutboundTransaction* t);
    static ReportFn reporter;

    // ---- status record and states ----
    Status* statusRec();
    void changeStepState(int s);
    void changeTaskState(TaskInstance* ti, int s);
    void setTasksStatus(int s);
    int stepState();
    int isTerminated();

    // ---- events ----
    void stepInitialization();
    bool setupComplete();
    void taskStarted(TaskInstance* ti);
    void allTasksStarted();
    void readyTasks();
    // The MPICH forms: ended instances become ready again; a changed
    // state is reported unless the step is preempted. A started task's
    // change is reported only for the task id -1 or when every task runs.
    void readyMpichTasks();
    void mpichTaskStarted(TaskInstance* ti);
    void masterRunning(TaskInstance* ti);
    void taskCompleted(StarterProcess* p);
    void masterTaskCompleted(StarterProcess* p);
    void masterTaskCompleted();
    void stepTerminated(int s);
    void stepTerminated(const string& msg, int s);
    void softLimitExceeded(const string& msg, int processCount);
    void stepSuspended();
    void stepResumed();
    void stepPreempt();
    void stepUnpreempt();
    // The final status (the starter's usage with it) written ahead of the
    // step's end, at the master task's end: stepComplete writes it again
    // only when the status has changed since. finalStatusNotWritten
    // forgets it (the batch that held it could not be written).
    void saveFinalStatus();
    void finalStatusNotWritten() { finalSaved = 0; }
    bool stepComplete();
    bool sendStatusStartd();

    // ---- prologs and epilogs ----
    void prologProcessingStarted();
    void uePrologProcessingStarted();
    void runEpilog(int v);
    void runUeEpilog(int v);
    int prologComplete(StarterProcess* p, Environment* env);
    int uePrologComplete(StarterProcess* p, Environment* env);
    // exitedLine logs the end (step id and the wait status's parts);
    // signalText is the default text of message 19/9.
    int prologEnded(StarterProcess* p, const char* exitedLine, const char* signalText, int& state, int& exitStatus,
                    const char* path,
                    void (Environment::*record)(int, StatusFile*), Environment* env);
    void epilogComplete(StarterProcess* p);
    void ueEpilogComplete(StarterProcess* p);
    void epilogComplete(const string& msg);
    void ueEpilogComplete(const string& msg);
    // Start-up failure of a child: 11, 12 or 13.
    int processStartupFailed(StarterProcess* p, const string& msg);

    // ---- recovery and the job queue daemon host ----
    int restore();
    int saveScheddHost(string* host);

    // ---- resource sets: the names of the task instances' CPU sets ----
    void rsetAllocated(const string& names);
    void rsetFreed();
    const string& rsetList() const { return rsetNames; }

    // ---- switch tables and virtual interfaces (status/status_mgr_network.cpp) ----
    // The records of the step's network side. Each change is written to
    // the status file at once, so that a starter restarted for recovery
    // finds what is still to be undone.
    //
    // Sets the switch-table flag (record 10) and records every window of
    // the table that the adapter of the lid holds (one record 104 each).
    void switchTableLoaded(KwSwitchTable* table, int lid);
    // Clears the switch-table flag (record 10); the window list stays.
    void switchTableUnloaded();
    // The recorded windows of the adapter of that lid, in list order (a
    // scratch list refilled on every call).
    SimpleVector<int>& adapterWindowList(int lid);
    // Sets the virtual-interface flag (record 29) at the first interface
    // and records the name (one record 110 each).
    void vipInterfaceMounted(const string& name);
    // Clears the virtual-interface flag (record 29); the names stay.
    void vipInterfacesUnmounted();

    // The parallel job manager loads and unloads the tables and mounts
    // and unmounts the interfaces (jobmgr/parallel_mgr_network.cpp).

    // ---- checkpoints (status/status_mgr_ckpt.cpp) ----
    // The checkpoint report hook: carries a report (93) to the execution
    // daemon and answers true when it was not delivered (a request: not
    // answered). Tests replace it.
    typedef bool (*CkptReportFn)(CkptUpdateOutboundTransaction* t);
    static CkptReportFn ckptReporter;
    // 1 when a checkpoint may start now; else 0, the refusal reported.
    int okayToCkpt();
    // Asks the execution daemon for permission: 1 granted (the step is
    // marked checkpointing since time); 0 with the reason in message.
    int requestCkpt(int time, string& message);
    // Items 19 to 22 of the status file at the start and at the end.
    void saveCkptStartData();
    // Tells the execution daemon that the checkpoint program of an order
    // has started (event 1, the step's checkpoint start time).
    void reportCkptStart();
    void saveCkptEndData(int endTime, int returnCode);
    // A checkpoint that did not start (event 4) or whose program could not
    // be started (event 2): reported, the step's marks cleared, and the
    // after-checkpoint action for a failure.
    void reportCkptStartFailure(const string& message);
    void ckptFailed(const string& message);
    // The checkpoint program (kind 7) ended, given its wait status and the
    // result it wrote: the end (event 3) is reported with the times, the
    // return code and the texts of an abnormal end or a reached limit; the
    // step's marks are cleared, a good checkpoint's start becomes the
    // step's last good checkpoint time, the status file gets the end, and
    // the after-checkpoint action runs (with the delay when the pending
    // order ends the step).
    void ckptStarterCompleted(CkptStarterProcess* p);
    // The checkpoint library's program (kind 11) ended, given its wait
    // status and the standard error it wrote: the end (event 3) reported
    // with the return code and the text of an abnormal end or a reached
    // limit, the terminate-waits mark and the step's marks cleared, the
    // status file's end written and the after-checkpoint action run.
    void tavrCkptCompleted(StarterProcess* p);
    // The text of a reached limit (hard: set 19 number 49, soft: 50).
    static void limitText(string& msg, const char* program, const KwLimit& rec, int hard);
    // Sends one checkpoint report; true when it was not delivered.
    bool sendCkptUpdate(CkptUpdateData* d);
    // A checkpoint report of the step (an event, its start and end times),
    // with a reference held under the label.
    CkptUpdateData* newCkptReport(int event, int start, int end, const char* label);
    // The common close of both programs' ends: d sent and let go, the
    // step's checkpoint marks cleared, a good checkpoint's start kept, the
    // status file's end written with savedRc, the after-checkpoint action.
    void finishCkptEnd(CkptUpdateData* d, const char* label, int start, int end, int savedRc);

    // Records a message in the step's status at a level, and logs it.
    void setMessage(const string& msg, int level);

    // The fields the prolog and epilog handling use, in declared order.
    int prologState;            // 0 not ended, 1 start-up failed, 2 ended
    int uePrologState;
    int prologExitStatus;       // wait status
    int uePrologExitStatus;
    int epilogPending;          // record 8
    int ueEpilogPending;        // record 9
    // The state fields.
    int startedTasks;
    int softLimitFlag;
    int errorNoted;
    Step* step;
    Status* status;
    int preemptSavedState;
    StatusFile* statusFile;
    JobMgr* jobMgr;
    int ckptInProgress;
    int ckptParallelOrder;
    int softCkptLimitReached;
    int hardCkptLimitReached;
    int vacateAfterCkpt;
    // Switch tables, resource sets and virtual interfaces.
    int switchTableFlag;
    SimpleVector<StatusFile::_adapter_window> windowList;
    SimpleVector<int> windowScratch;
    int rsetFlag;
    string rsetNames;
    int vipFlag;
    SimpleVector<string> vipNames;

private:
    Status* ownStatus;          // when the step carries none for this machine
    int finalSaved;             // saveFinalStatus wrote finalRecords
    RecordFile::Records finalRecords;
    void report();
    // Reports a checkpoint that ended without one (event 2 or 4), clears
    // the step's marks and runs the after-checkpoint action for a failure.
    void endFailedCkpt(int event, const string& message);
    // Sends a failed (2) or start-failure (4) report and nothing more.
    void sendFailure(int event, const string& message);
    void sendStartFailure(const string& message);
    int preempted();
    void saveFlag(int code, int* v);
    // Reads a flag record back: a missing record is 0; 1 when it could
    // not be read.
    int restoreFlag(int code, int* v);
    template <class F>
    void forEachInstance(F fn);
    // Counts the step's instances, those running and those ready; an
    // ended one is set back to ready and counted so.
    void readyEndedTasks(int& all, int& running, int& ready);
    // Counts a task started and sets its instance running: the step is
    // RUNNING when every instance runs, SOME_RUNNING otherwise.
    int markTaskRunning(TaskInstance* ti);
};

#endif
