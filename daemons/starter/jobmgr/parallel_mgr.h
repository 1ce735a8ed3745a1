// The job manager of parallel steps: one starter per machine of the step.
// The machine of the master task fetches the whole job from the job queue
// daemon, writes the machine file and starts the master task on the
// execution daemon's order; every machine starts the tasks the parallel
// environment asks for on its spawn connections.
#ifndef VORAX_DAEMONS_STARTER_JOBMGR_PARALLEL_MGR_H
#define VORAX_DAEMONS_STARTER_JOBMGR_PARALLEL_MGR_H

#include "foundation/containers/simple_vector.h"
#include "jobmgr/job_mgr.h"

class FileDesc;
class KwSwitchAdapter;
class SwitchTableFailureOutboundTransaction;

class ParallelMgr : public JobMgr {
public:
    explicit ParallelMgr(Job* job) : JobMgr(job), totalTaskCount(0) {}

    const char* jobType() override { return "PARALLEL"; }
    void initiateExecOrder() override;
    void sendStartupMail() override;
    void runSlaveTask(int fd, int code) override;
    int hardLimitSignal() override { return 15; }
    void buildHostList() override;
    void suspendOrder() override {}
    void ckptOrder(CkptParms* parms) override;
    void softCkptLimitExceeded() override;
    void updateTaskPids(int* pids, int count) override;
    int getFullJob() override;
    int prologsComplete() override;
    int setupComplete() override;
    void taskCompletes() override;
    void setCkptVars() override;
    void cleanupJob() override;
    char* setRestartData() override;
    virtual void readyTasks();

    // The job queue daemon's answer to 88 (tests replace it): the job,
    // with a reference for the caller, or null when it did not come.
    typedef Job* (*FullJobFetch)(ParallelMgr* mgr);
    static FullJobFetch fetchFullJob;
    static Job* fetchFromSchedd(ParallelMgr* mgr);

    // The checkpoint control file of a step that starts afresh and may be
    // checkpointed (written as the user on the master task's machine):
    // 0, or 1 when the step was rejected (it could not be created or
    // written whole).
    int writeCkptCntlFile(Step* first);
    // Sends a parallel environment's checkpoint signal to p when it is a
    // running task of this machine; 1 when it did.
    int sendCkptSignal(StarterProcess* p);
    // "<execute directory>/<step id>.machinefile".
    string machineFileName();
    // The startup mail's lines with the step type given.
    void startupMail(const char* stepType);

    // ---- switch tables and virtual interfaces (jobmgr/parallel_mgr_network.cpp) ----
    // Before the tasks start (prologsComplete, first): networkSetup loads
    // the step's switch tables and, for a step of the checkpoint product,
    // mounts its virtual interfaces; 1 when the step was rejected (state
    // 12, through stepError), else 0. At the end of the step (cleanupJob,
    // first): networkCleanup unloads the windows and takes down the
    // interfaces the status manager recorded, restored ones too.
    int networkSetup();
    void networkCleanup();
    // Their two halves.
    int loadSwitchTables();
    int mountVirtualInterfaces();
    void unloadSwitchTables();
    void unmountVirtualInterfaces();

    // Runs the interface tool (TAVR_IFCFG, "/usr/libexec/tavr-ifcfg") as
    // root with the physical network, the address, the netmask and the
    // lock file as its arguments (no shell) and answers the interface name
    // it prints. Throws a KwError* (2512-905: it could not be started;
    // 2512-946: a bad address or netmask, an unreadable output, no name or
    // no valid interface name printed).
    string createVirtualInterface(const string& physnet, const string& address, const string& netmask);
    // "/sbin/ifconfig <name> down" as root (no shell); a name that is no
    // interface name is refused. 0 when the interface went down.
    int removeVirtualInterface(const string& name);
    // Reports the adapter's bad windows to the execution daemon (92); an
    // adapter without any is not reported.
    void reportAdapterFailure(KwSwitchAdapter* adapter);

    // The checks made before an interface name, an address or a netmask
    // is handed to a program: a name of 1 to 15 characters of
    // [A-Za-z0-9_.:-] not beginning with "-"; a dotted IPv4 address.
    static int validInterfaceName(const string& name);
    static int validIPv4(const string& text);

    // The local machine's switch adapters, in the machine's order, each
    // with one reference for the caller (the default builds them from the
    // machine's adapter stanzas, as the execution daemon does). Tests
    // replace it.
    typedef void (*AdapterListFn)(SimpleVector<KwSwitchAdapter*>& out);
    static AdapterListFn switchAdapters;
    // Carries a switch-table failure report (92); true when it failed.
    // Tests replace it.
    typedef bool (*FailureReportFn)(SwitchTableFailureOutboundTransaction* t);
    static FailureReportFn failureReporter;

    int totalTaskCount;
    string machineFile;

protected:
    // The stream's own copy of a spawn connection, with the stream
    // timeout; null (fd closed) when there is none to be had.
    FileDesc* spawnStreamConn(int fd);
    // Writes the host list, a host a line, to the machine file, readable
    // by all; 1 (the step in error) when it cannot be opened.
    int writeMachineFile(const string& path);
    // Forks "/bin/sh -c <command>" as the user for the task instance, its
    // standard files on io when there is one (io is deleted); null (the
    // step in error) when the fork fails.
    TaskProcess* forkSlaveTask(TaskInstance* ti, const string& command, FileDesc* io);
};

#endif
