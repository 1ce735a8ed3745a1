// The job manager of parallel steps: one starter per machine of the step.
// The machine of the master task fetches the whole job from the job queue
// daemon, writes the machine file and starts the master task on the
// execution daemon's order; every machine starts the tasks the parallel
// environment asks for on its spawn connections.
#ifndef VORAX_DAEMONS_STARTER_JOBMGR_PARALLEL_MGR_H
#define VORAX_DAEMONS_STARTER_JOBMGR_PARALLEL_MGR_H

#include "jobmgr/job_mgr.h"

class FileDesc;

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
    void updateTaskPids(int* pids, int count) override;
    int getFullJob() override;
    int prologsComplete() override;
    int setupComplete() override;
    void taskCompletes() override;
    void terminateTasks(int sig) override;
    void cleanupJob() override;
    virtual void readyTasks();

    // The job queue daemon's answer to 88 (tests replace it): the job,
    // with a reference for the caller, or null when it did not come.
    typedef Job* (*FullJobFetch)(ParallelMgr* mgr);
    static FullJobFetch fetchFullJob;
    static Job* fetchFromSchedd(ParallelMgr* mgr);

    // "<execute directory>/<step id>.machinefile".
    string machineFileName();
    // The startup mail's lines with the step type given.
    void startupMail(const char* stepType);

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
