// The job manager of serial steps (and of Hexaspan steps): one master task
// on this machine.
#ifndef VORAX_DAEMONS_STARTER_JOBMGR_SERIAL_MGR_H
#define VORAX_DAEMONS_STARTER_JOBMGR_SERIAL_MGR_H

#include "jobmgr/job_mgr.h"

class SerialMgr : public JobMgr {
public:
    explicit SerialMgr(Job* job) : JobMgr(job) {}
    const char* jobType() override { return "SERIAL"; }
    void sendStartupMail() override;
    void initMasterTask() override;
    void ckptOrder(CkptParms* parms) override;
    void softCkptLimitExceeded() override;
    void setCkptVars() override;
    char* setRestartData() override;
    void updateTaskPids(int* pids, int count) override;
    void taskCompletes() override;
    int endsWithMasterTask() override;
    void terminateTasks(int sig) override;
};

#endif
