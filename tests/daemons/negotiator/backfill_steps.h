// Steps for whole scheduling cycles in process: a one-task step of a
// class, added to a job, a machine offering one class, and the messages a
// waiting step shows.
#ifndef VORAX_TESTS_DAEMONS_NEGOTIATOR_BACKFILL_STEPS_H
#define VORAX_TESTS_DAEMONS_NEGOTIATOR_BACKFILL_STEPS_H

#include <string>

#include "model/cm_job.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "records/job/node.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/machine/kw_runclass.h"

namespace backfill_steps {

// A node of one instance and one task.
inline Node* one_task_node()
{
    Task* task = new Task();
    task->numTasks = 1;
    Node* node = new Node();
    node->addTask(task);
    node->minInstances = node->maxInstances = 1;
    return node;
}

// One node of one instance and one task, a one-hour hard limit.
inline cmStep* one_task_step(cmJob* job, const char* cls, int number)
{
    cmStep* s = new cmStep();
    s->addNode(one_task_node());
    s->stepVars(new StepVars());
    s->stepVars()->jobClass = cls;
    s->stepVars()->wallClockLimit.make().hard = 3600;
    s->number = number;
    s->step_sequence = ++cmStep::GlobalStepCnt;
    job->addStep(s);
    return s;
}

// A machine (referenced for the caller) whose run policy offers one class
// with that many starters, its initiators set.
inline cmMachine* class_machine(const char* name, const char* cls, int starters)
{
    cmMachine* m = new cmMachine(name);
    m->get_ref("test");
    KwRunclass* c = new KwRunclass();
    c->name = cls;
    c->maxStarters = starters;
    KwRunpolicy* p = new KwRunpolicy();
    p->append_runclass(c);
    p->get_ref(nullptr);
    m->receivedRunpolicy = p;
    m->setCurrentRunpolicy(p);
    m->set_initiators();
    return m;
}

inline std::string messages(cmStep* s)
{
    string m;
    s->getMessages(m);
    return m.chars();
}

}  // namespace backfill_steps

#endif
