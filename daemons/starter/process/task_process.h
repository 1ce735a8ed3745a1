// The process of a task of the step (the master task or a parallel task).
#ifndef VORAX_DAEMONS_STARTER_PROCESS_TASK_PROCESS_H
#define VORAX_DAEMONS_STARTER_PROCESS_TASK_PROCESS_H

#include "process/starter_process.h"

class TaskInstance;

class TaskProcess : public StarterProcess {
public:
    TaskProcess(JobMgr* mgr, int kind, TaskInstance* ti);
    ~TaskProcess() override;
    void readPipe() override;

    TaskInstance* taskInstance;
    string text;
    int crid;
};

#endif
