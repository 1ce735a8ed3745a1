// Test helper: the job the starter's stand-in daemons hand it on 88, and
// the starter's acknowledgement of it.
#ifndef VORAX_TESTS_INTEGRATION_STARTER_STARTER_FAKE_JOB_H
#define VORAX_TESTS_INTEGRATION_STARTER_STARTER_FAKE_JOB_H

#include <string>

#include "foundation/wire/kw_stream.h"
#include "../../support/stand_in_daemon.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "records/job/node.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/job/task_instance.h"

// A job "job7" of the id, with a reference for the caller, run by the
// user; its credential carries the flags.
inline Job* newFakeJob(const std::string& id, const std::string& user, unsigned int uid, unsigned int gid,
                       unsigned int flags)
{
    Job* job = Job::createNew();
    job->get_ref(nullptr);
    job->id(string(id.c_str()));
    job->name(string("job7"));
    Credential* cred = new Credential();
    cred->uname = user.c_str();
    cred->uid = uid;
    cred->gid = gid;
    cred->flags = flags;
    job->credential(*cred);
    return job;
}

// A step of one node whose master task has one instance, task id -1.
inline Step* newOneTaskStep(const string& id, int number, int mode, StepVars* sv, TaskVars* tv)
{
    Step* s = Step::createNew();
    s->setId(id);
    s->number = number;
    s->mode = mode;
    s->stepVars(sv);
    Node* n = new Node();
    Task* t = new Task();
    t->parallelType = Task::MASTER;
    t->taskVars(tv);
    TaskInstance* ti = new TaskInstance();
    ti->taskId = -1;
    t->addTaskInstance(ti);
    n->addTask(t);
    s->addNode(n);
    return s;
}

// The starter's acknowledgement of the job, noted as "88 ack=N"; false
// when it did not come.
inline bool readJobAck(KwStream& s)
{
    s.decode();
    int ack = 0;
    bool ok = xdr_int(s.xdr(), &ack) && s.skiprecord();
    StandInDaemon::event("88 ack=%d", ack);
    return ok;
}

#endif
