// A job for the checkpoint helpers' tests: one step with the checkpoint
// job id, networks and checkpoint settings the helpers read, and nodes of
// machines with their usage records.
#ifndef VORAX_TESTS_TOOLS_KW_TAVR_TAVR_JOB_H
#define VORAX_TESTS_TOOLS_KW_TAVR_TAVR_JOB_H

#include <string>
#include <vector>

#include "records/job/job.h"
#include "records/job/node.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/job/task_instance.h"
#include "records/machine/kw_machine.h"
#include "records/machine/node_machine_usage.h"

// nodes: the machine names of each node's task instances; a name written
// "*name" is an instance of the node's master task (added before its
// parallel task, with no machine usage of its own).
inline Job* makeTavrJob(const std::vector<std::vector<std::string>>& nodes, const std::string& ckptDir = "/ckpt",
                        const std::string& ckptFile = "run")
{
    Job* job = Job::createNew();
    job->get_ref(nullptr);
    job->id(string("node1.example.com.21"));
    Step* s = Step::createNew();
    s->setId(string("node1.example.com.21.0"));
    s->replikonId = "21";
    s->physicalNetwork = "net0";
    s->virtualNetmask = "255.255.255.0";
    s->pmdHostName = "pmd.example.com";
    s->masterVirtualIp = "10.1.0.1";
    StepVars* sv = StepVars::make();
    sv->ckptDir = ckptDir.c_str();
    sv->ckptFile = ckptFile.c_str();
    s->stepVars(sv);
    int v = 2;
    for (const auto& machines : nodes) {
        Node* n = new Node();
        Task* master = nullptr;
        Task* t = new Task();
        t->parallelType = Task::PARALLEL;
        for (const std::string& m : machines) {
            if (!m.empty() && m[0] == '*') {
                if (master == nullptr) {
                    master = new Task();
                    master->parallelType = Task::MASTER;
                }
                TaskInstance* ti = new TaskInstance();
                ti->machineName = m.c_str() + 1;
                master->addTaskInstance(ti);
                continue;
            }
            KwMachine* km = dynamic_cast<KwMachine*>(Machine::get_machine(m.c_str()));
            NodeMachineUsage* u = n->addMachine(*km);
            u->count = 1;
            u->virtualNodeName = ("10.1.0." + std::to_string(v++)).c_str();
            km->rel_ref(nullptr);
            TaskInstance* ti = new TaskInstance();
            ti->machineName = m.c_str();
            t->addTaskInstance(ti);
        }
        if (master != nullptr) n->addTask(master);
        n->addTask(t);
        s->addNode(n);
    }
    job->addStep(s);
    return job;
}

#endif
