// What the negotiator's unit tests make in the one daemon object and give
// back at their end: the steps and jobs, out of every queue and index,
// and the registered machines, left behind as machines of an old
// configuration with the machine-down lists emptied.
#ifndef VORAX_TESTS_DAEMONS_NEGOTIATOR_NEGOTIATOR_OBJECTS_H
#define VORAX_TESTS_DAEMONS_NEGOTIATOR_NEGOTIATOR_OBJECTS_H

#include <string>
#include <vector>

#include "cm/cm.h"
#include "cm/monitor_machines.h"
#include "cm/timed_queues.h"
#include "model/cm_job.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "foundation/objects/kw_config.h"
#include "records/machine/machine.h"
#include "trans/machine_down_command.h"
#include "trans/negotiator_cmd.h"

namespace negotiator_objects {

// Under Update Queues, as the daemon's inactive-queue interval takes
// ended jobs (and their steps) out under it too; the jobs leave the
// inactive queue first, so it takes none of them. The steps leave their
// queues twice over: a step given back may admit another one held back.
inline void release_steps_and_jobs(cm& d, const std::vector<cmJob*>& jobs, const std::vector<cmStep*>& steps)
{
    queues_lock("test");
    for (cmJob* j : jobs)
        d.inactiveQueue.dequeue(j);
    for (int pass = 0; pass < 2; pass++)
        for (cmStep* s : steps) {
            if (s->state() == Step::TERMINATED || (pass == 1 && !s->onIdlePath))
                continue;
            d.dequeue_step(s);
            count_running(s, 0);
            d.release_queued(s);
        }
    for (cmStep* s : steps) {
        d.global_steppath.dequeue(const_cast<char*>(s->id().chars()));
        s->rel_ref("test");
    }
    for (cmJob* j : jobs) {
        d.jobpath.dequeue(const_cast<char*>(j->id().chars()));
        j->rel_ref("test");
    }
    queues_unlock("test");
}

// A registered machine of the current configuration, referenced for the
// list of the test's machines.
inline cmMachine* current_machine(const char* name, std::vector<cmMachine*>& made)
{
    cmMachine* m = dynamic_cast<cmMachine*>(Machine::get_machine(name));
    m->set_config_count(KwConfig::global_config_count);
    made.push_back(m);
    return m;
}

// The machines stay registered; as machines of an old configuration they
// take no part in later passes (with their state cleared when asked).
// The machine-down list and the kept notices are emptied.
inline void release_machines(cm& d, const std::vector<cmMachine*>& machines, bool clearState)
{
    for (cmMachine* m : machines) {
        if (clearState)
            m->stateFlags = 0;
        m->set_config_count(KwConfig::global_config_count - 1);
        m->rel_ref("test");
    }
    while (d.machine_down_list.delete_first() != nullptr) {
    }
    for (MachineDownNotices::Notice& n : d.machineDownNotices.takeAll())
        n.step->rel_ref("MachineDownNotices");
}

// For a machine-down notice among the orders a test captures: the step it
// speaks of and the machines it names, joined by commas. Other orders
// leave both as they are.
inline void read_machine_down_notice(OutboundTransAction* t, std::string& step, std::string& names)
{
    if (MachineDownCommand* c = dynamic_cast<MachineDownCommand*>(t)) {
        step = c->stepId.chars();
        for (int i = 0; i < c->machines.size(); i++)
            names += (i ? "," : "") + std::string(c->machines[i].chars());
    }
}

}  // namespace negotiator_objects

#endif
