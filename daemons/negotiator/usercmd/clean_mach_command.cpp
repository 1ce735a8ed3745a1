/*
 * Marks a list of machines down on request and informs the schedds of the steps that run there.
 * do_command reads the request, checks the requester and passes the names to clean_machines. That
 * works in phases under the queue lock: find the machines, ask which schedds are up, mark the
 * machines down, then queue or keep one notice per step. Server path updates come last, after the
 * queue lock is released.
 */
#include "usercmd/clean_mach_command.h"

#include <map>
#include <vector>

#include "cm/cm.h"
#include "cm/monitor_machines.h"
#include "cm/timed_queues.h"
#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "records/command/cmd_parms.h"
#include "records/machine/machine.h"
#include "trans/machine_down_command.h"

namespace {

const char* const kRun = "static void CleanMachCommand::clean_machines(const Vector<string>&)";

// Gives 0 both for a schedd that is down and for a step without a schedd machine. It takes the
// schedd's cmLock, so clean_machines calls it only while it holds no machine's write lock.
int schedd_up_of(cmStep* s)
{
    cm* d = cm::thecm;
    cmMachine* schedd = d ? d->scheddMachine(s) : nullptr;
    if (schedd == nullptr)
        return 0;
    schedd->cmLock.pr();
    int up = schedd->scheddUp();
    schedd->cmLock.v();
    schedd->rel_ref(kRun);
    return up;
}

}  // namespace

void CleanMachCommand::do_command()
{
    static const char* const fn = "virtual void CleanMachCommand::do_command()";
    dprintfx(D_ALWAYS, 0, "Got CleanMach command\n");
    dprintfx(0, D_PERF_HI, "@@@ CleanMachCmd\n");
    KwCancelParms* p = new KwCancelParms();
    // This reference is given back on each way out, and on the successful path only after the host
    // list has been copied.
    p->get_ref(fn);
    stream->decode();
    Element* const e = p;
    if (!stream->route(e)) {
        dprintfx(D_ALWAYS, 0, "CleanMachCommand: routing error\n");
        p->rel_ref(fn);
        status = 0;
        return;
    }
    stream->skiprecord();
    if (!initialize_for_usercommand(p)) {
        p->rel_ref(fn);
        status = 0;
        return;
    }
    if (!requesterIsRootOrAdministrator()) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 40, 52,
                 "%1$s: CleanMachCmd from %2$s refused: only an administrator may have machines marked down.\n",
                 dprintf_command(), requesterName.chars());
        p->rel_ref(fn);
        // A refused requester still gets an answer, unlike a request that could not be read or
        // initialized, which only sets status to 0.
        send_answer(-1);
        return;
    }
    Vector<string> names(0, 5);
    take_list(names, p->hostList);
    p->rel_ref(fn);
    dprintfx(D_FULLDEBUG, 0, "CleanMachCommand: number of machines to check = %d\n", names.size());
    clean_machines(names);
    send_answer(0);
}

void CleanMachCommand::clean_machines(const Vector<string>& names)
{
    cm* d = cm::thecm;
    if (d == nullptr)
        return;
    // The maps and lists of steps below hold plain pointers without references, so they are used
    // only while this lock is held.
    queues_lock("CleanMachCommand");
    // The running steps and whether their job queue daemons are up, taken
    // before any machine lock is held.
    RunningStepIndex running;
    running.build();
    std::vector<cmMachine*> machines;
    for (int i = 0; i < names.size(); i++) {
        Machine* found = Machine::find_machine(names[i].chars());
        cmMachine* m = found ? dynamic_cast<cmMachine*>(found) : nullptr;
        if (m == nullptr) {
            dprintfx(D_ALWAYS, 0, "Machine %s not found\n", names[i].chars());
            if (found)
                found->rel_ref(kRun);
            continue;
        }
        // The reference from find_machine stays with the entry and is given back at the end of the
        // marking loop.
        machines.push_back(m);
    }
    std::map<cmStep*, int> scheddUp;
    for (cmMachine* m : machines)
        for (cmStep* s : running.of(m))
            if (scheddUp.find(s) == scheddUp.end())
                scheddUp[s] = schedd_up_of(s);

    // This run's down machines per step, and the steps in the order their
    // first down machine was found.
    std::map<cmStep*, Vector<string>> downNames;
    std::vector<cmStep*> notify;
    std::vector<cmMachine*> serverpathChanges;
    for (cmMachine* m : machines) {
        m->writeLock(kRun);
        const std::vector<cmStep*>& on = running.of(m);
        dprintfx(D_FULLDEBUG, 0, "CleanMachCommand: checking machine =%s with %d steps running\n", m->name.chars(),
                 static_cast<int>(on.size()));
        // A machine whose startd already counts as down adds no name to any notice, yet
        // machine_down is still called for it.
        if (m->startdUp()) {
            for (cmStep* s : on) {
                Vector<string>& list = downNames[s];
                list.insert(m->name);
                if (scheddUp[s])
                    m->stateFlags |= cmMachine::VERIFY_ON_RETURN;
                // A length of 1 means this is the step's first down machine, so the step enters
                // notify once. For a step on machines A and B, A queues it and B only makes the
                // list two names long.
                if (list.size() == 1) {
                    notify.push_back(s);
                    dprintfx(D_ALWAYS, 0, "cm_step %s added to to_be_added_steps, mode %d\n", s->id().chars(),
                             s->mode);
                }
            }
        }
        // The extra reference keeps the machine for the update after the queue lock is released,
        // since the one from find_machine goes back at the end of this pass.
        if (m->machine_down(static_cast<int>(Timer::now()))) {
            m->get_ref(kRun);
            serverpathChanges.push_back(m);
        }
        m->writeUnlock(kRun);
        m->rel_ref(kRun);
    }
    for (cmStep* s : notify) {
        Vector<string>& list = downNames[s];
        cmMachine* schedd = d->scheddMachine(s);
        // The state is read again instead of being taken from the map, because machines have been
        // marked down since the map was filled.
        if (schedd != nullptr && schedd_up_of(s)) {
            schedd->enqueueToSchedd(new MachineDownCommand(s, list));
            dprintfx(D_ALWAYS, 0, "Queued MachineDownCommand for step %s to %s\n", s->id().chars(),
                     schedd->name.chars());
        } else {
            // Kept, and sent once the daemon is up again.
            keep_notice_while_down(d->machineDownNotices, s, schedd ? schedd->name.chars() : "", list);
        }
        if (schedd != nullptr)
            schedd->rel_ref(kRun);
        list.clear();
    }
    queues_unlock("CleanMachCommand");
    for (cmMachine* m : serverpathChanges) {
        m->do_update_serverpath();
        m->rel_ref(kRun);
    }
}
