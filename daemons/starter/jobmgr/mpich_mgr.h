// The job manager of MPICH steps (parallel steps with the MPICH flag) and
// of every starter started in recovery mode. The master starter listens on
// a port of its own, which the job queue daemon hands to every machine of
// the step; the other machines report their tasks' ends there, and the
// master counts them and stops the process manager once all have ended.
//
// The process manager opens one spawn connection per other machine and
// none for its own, whose proxy runs inside the master task: the master
// counts the endings the other machines report, instances without a
// connection stay ready, and the step ends with its master task.
#ifndef VORAX_DAEMONS_STARTER_JOBMGR_MPICH_MGR_H
#define VORAX_DAEMONS_STARTER_JOBMGR_MPICH_MGR_H

#include <vector>

#include "jobmgr/parallel_mgr.h"

class InetListenInfo;
class MachineQueue;
class OutboundTransAction;

class MpichMgr : public ParallelMgr {
public:
    explicit MpichMgr(Job* job);
    ~MpichMgr();

    const char* jobType() override { return "MPICH PARALLEL"; }
    void sendStartupMail() override;
    void runSlaveTask(int fd, int code) override;
    void buildHostList() override;
    void initTask() override;
    void taskExit(StarterProcess* p) override;
    void masterTaskExit(StarterProcess* p) override;
    void processTaskStatus(unsigned int taskId, unsigned int waitStatus, string host, int limitFlag) override;
    void removeStep(string message) override;
    void setMasterHostPort(string host, int port) override;
    void setupIO(StepVars& sv) override;
    int setupComplete() override;
    int masterSetup(KwMachine* schedd) override;
    void cleanupJob() override;
    void readyTasks() override;

    int setupListenSocket();
    // The step's old output and error files, removed as the job's user.
    void removeOldStdFiles();
    void setupUserEnvironment();
    void completeMpichStep();
    // Whether this starter holds the master task.
    int isMaster() const { return masterTask != nullptr; }

    // Where the step's outbound transactions to the job queue daemon and
    // to the master starter go (tests replace them): the job queue
    // daemon's queue of the job's host, and the "Master_Starter" queue.
    typedef void (*Sender)(MpichMgr* mgr, OutboundTransAction* t);
    static Sender toSchedd;
    static Sender toMaster;
    static void sendToSchedd(MpichMgr* mgr, OutboundTransAction* t);
    static void sendToMaster(MpichMgr* mgr, OutboundTransAction* t);

    int masterPort;
    std::vector<unsigned int> taskExitStatus;
    InetListenInfo* listenInfo;
    int endedTaskCount;
    int managerStopped;
    int managerPid;
    string masterHost;
    MachineQueue* masterQueue;
    int managerSocket;
    int noSocketIo;
    int terminateSent;
    string mpichMachineFile;
};

#endif
