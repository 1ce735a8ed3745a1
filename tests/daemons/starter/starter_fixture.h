// Shared fixture of the starter's unit tests: a job of one serial step
// with a master task of a few instances, and a record of the status
// reports the status manager makes.
#ifndef VORAX_TESTS_DAEMONS_STARTER_STARTER_FIXTURE_H
#define VORAX_TESTS_DAEMONS_STARTER_STARTER_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "file_text.h"
#include "kwapi/status/status_file.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "records/job/node.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/job/task_instance.h"
#include "jobmgr/serial_mgr.h"
#include "status/status_mgr.h"
#include "trans/starter_outbound_transaction.h"

inline std::vector<int>& reportedStates()
{
    static std::vector<int> states;
    return states;
}

inline bool recordReport(StarterStatusOutboundTransaction* t)
{
    reportedStates().push_back(t->reportedState);
    return false;
}

// The status-file writes seen since the last call on an inotify
// descriptor (non-blocking, IN_CREATE) of the status files' directory:
// each write makes a temporary file of its own name, which the kernel
// merges with no other event.
inline int temporaryFilesMade(int fd)
{
    int n = 0;
    alignas(struct inotify_event) char buf[4096];
    for (;;) {
        ssize_t got = read(fd, buf, sizeof buf);
        if (got <= 0)
            return n;
        for (char* p = buf; p < buf + got;) {
            const struct inotify_event* e = reinterpret_cast<const struct inotify_event*>(p);
            if ((e->mask & IN_CREATE) && e->len > 0 && std::string(e->name).rfind(".tmp.job_status.", 0) == 0)
                n++;
            p += sizeof(struct inotify_event) + e->len;
        }
    }
}

class StarterFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = make_temp_dir("starter-unit");
        StatusFile::setDirectory(dir.c_str());
        reportedStates().clear();
        StatusMgr::reporter = recordReport;
    }
    void TearDown() override
    {
        if (job)
            job->rel_ref(nullptr);
        std::system(("rm -rf " + dir).c_str());
    }

    // A job "node1.example.com.7" with step 0, owned by uid 1000, whose
    // master task has the given number of instances (task ids 0..n-1).
    Job* makeJob(int instances, unsigned int uid = 1000)
    {
        job = Job::createNew();
        job->get_ref(nullptr);
        job->id(string("node1.example.com.7"));
        job->name(string("job7"));
        Credential* cred = new Credential();
        cred->uname = "tester";
        cred->uid = uid;
        cred->gid = 100;
        job->credential(*cred);
        Step* s = Step::createNew();
        s->setId(string("node1.example.com.7.0"));
        s->name = "step0";
        StepVars* sv = StepVars::make();
        sv->checkpoint = StepVars::CHECKPOINT_NO;
        sv->notification = StepVars::NOTIFY_NEVER;
        sv->initialDir = dir.c_str();
        sv->inputFile = "/dev/null";
        sv->outputFile = "out";
        sv->errorFile = "err";
        s->stepVars(sv);
        Node* n = new Node();
        Task* t = new Task();
        t->parallelType = Task::MASTER;
        TaskVars* tv = TaskVars::make();
        tv->exec = "/bin/true";
        t->taskVars(tv);
        for (int i = 0; i < instances; ++i) {
            TaskInstance* ti = new TaskInstance();
            ti->taskId = instances == 1 ? -1 : i;
            t->addTaskInstance(ti);
        }
        n->addTask(t);
        s->addNode(n);
        job->addStep(s);
        step = s;
        return job;
    }

    // Runs fn with a serial job manager of a fresh one-instance job whose
    // step is in state start; the job goes with the manager.
    template <class F>
    void withManager(int start, F fn)
    {
        makeJob(1);
        {
            SerialMgr m(job);
            m.statusMgr()->statusRec()->stateValue = start;
            fn(m);
        }
        job->rel_ref(nullptr);
        job = nullptr;
    }

    std::vector<TaskInstance*> instances()
    {
        std::vector<TaskInstance*> out;
        Task* t = step->masterTask();
        UiList<TaskInstance>::cursor_t cur = nullptr;
        for (TaskInstance* ti = t->instances.next(cur); ti; ti = t->instances.next(cur))
            out.push_back(ti);
        return out;
    }

    std::string dir;
    Job* job = nullptr;
    Step* step = nullptr;
};

#endif
