// The job manager of a step of the parallel machine line: the serial
// manager's one master task, whose process reports its id through the
// library and learns the communication directory and step id, and a
// start-up mail that names this machine as the step's front-end node.
// The starter gives such steps a SerialMgr; this manager serves where a
// step is given it.
#ifndef VORAX_DAEMONS_STARTER_JOBMGR_HEXASPAN_ONE_MGR_H
#define VORAX_DAEMONS_STARTER_JOBMGR_HEXASPAN_ONE_MGR_H

#include "jobmgr/job_mgr.h"

class HexaspanOneMgr : public JobMgr {
public:
    explicit HexaspanOneMgr(Job* job) : JobMgr(job) {}
    const char* jobType() override { return "HEXASPAN"; }
    void sendStartupMail() override;
    int hardLimitSignal() override;
    void initMasterTask() override;
};

#endif
