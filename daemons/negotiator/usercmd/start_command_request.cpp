// The Start request: the checks of the requester, the step and each named
// machine, and the answer.
#include <string>

#include "cm/cm.h"
#include "cm/timed_queues.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "records/command/cmd_parms.h"
#include "records/job/node.h"
#include "records/job/step_vars.h"
#include "usercmd/start_command.h"

namespace {

// Answers a request to start a step on machines its sender picked. do_command decodes the request,
// turns away requesters and steps that do not qualify, and passes the named machines to
// check_mach, which appends the good ones to a list. That list goes to start_step, or to
// start_step_ext when the request names devices, and the return value becomes the answer. The
// first failure sets a negative result and skips the remaining work. Locks nest in one order: the
// queues, the step, then one machine at a time.
const char* const kDoCommand = "virtual void StartCommand::do_command()";
const char* const kQueues = "StartCommand::do_command";

int is_data_stage_class(const std::string& cls) { return strcasecmp(cls.c_str(), "data_stage") == 0; }

int is_data_stage_step(cmStep* s)
{
    return (s->stepVarsFlags() & (StepVars::DSTG_INBOUND | StepVars::DSTG_OUTBOUND)) != 0;
}

// Whether every node's requirements hold on the machine, when the first
// node states any.
int requirements_met(cmStep* s, cmMachine* m)
{
    UiList<Node>::cursor_t nc = nullptr;
    Node* first = s->nodes.next(nc);
    if (first == nullptr || first->requirements.length() == 0)
        return 1;
    // checkStepRequirements answers 0 for a match, so the result is turned round into this
    // helper's 1 for yes.
    return m->checkStepRequirements(s) == 0;
}

void copy_list(Vector<string>& to, const SimpleVector<string>& from)
{
    for (int i = 0; i < from.size(); i++)
        to.insert(from[i]);
}

}  // namespace

// The first test that fails gives the code: -10 for a machine that is unavailable or busy, -11 for
// a class that is missing or full, -12 for unmet requirements. Cases share codes, so the log line
// tells them apart. The caller holds the write locks of step and machine, and the list grows only
// on a return of 0.
int StartCommand::check_mach(cmStep* s, cmMachine* m, Vector<cmMachine*>* list)
{
    if ((m->stateFlags & cmMachine::ON_SERVERPATH) == 0) {
        dprintfx(D_ALWAYS, 0, "Machine %s not available.\n", m->name.chars());
        return -10;
    }
    const char* cls = s->className();
    auto rc = m->runclasses.find(cls);
    if (rc == m->runclasses.end()) {
        dprintfx(D_ALWAYS, 0, "Run class %s not found on machine %s.\n", cls, m->name.chars());
        return -11;
    }
    const int inUse = rc->second.count.getReal();
    if (inUse >= rc->second.max) {
        dprintfx(D_ALWAYS, 0, "count %d max_count %d.\n", inUse, rc->second.max);
        dprintfx(D_ALWAYS, 0, "Initiator for class %s not available on machine %s.\n", cls, m->name.chars());
        return -11;
    }
    dprintfx(D_FULLDEBUG, 0, "machine:%s class: %s starter_inuse=%d\n", m->name.chars(), cls, inUse);
    if (s->hostList.size() == 0 && !requirements_met(s, m)) {
        dprintfx(D_ALWAYS, 0, "Requirements not met on machine %s.\n", m->name.chars());
        return -12;
    }
    // Data-stage starters are counted apart from the rest, over all classes on the machine and not
    // just this step's. With batch at 3, night at 2 and data_stage at 1, ordinary is 5 and dstg is
    // 1.
    int ordinary = 0, dstg = 0;
    for (const auto& r : m->runclasses)
        (is_data_stage_class(r.first) ? dstg : ordinary) += r.second.count.getReal();
    // Each kind of step meets only its own limit, so full ordinary starters do not keep a
    // data-stage step off the machine.
    if (is_data_stage_step(s)) {
        if (dstg >= m->dstg_max_starters) {
            dprintfx(D_ALWAYS, 0, "Machine %s busy: total_dstg_starters_inuse=%d dstg_max_starters=%d\n",
                     m->name.chars(), dstg, m->dstg_max_starters);
            return -10;
        }
    } else if (ordinary >= m->max_starters) {
        dprintfx(D_ALWAYS, 0, "Machine %s busy: total_starters_inuse=%d max_starters=%d\n", m->name.chars(), ordinary,
                 m->max_starters);
        return -10;
    }
    list->insert(m);
    return 0;
}

void StartCommand::do_command()
{
    dprintfx(D_FULLDEBUG, 0, "Got Start command\n");
    dprintfx(0, D_PERF_HI, "@@@ Start\n");
    cm* d = cm::thecm;
    StartParms* p = new StartParms();
    // Keeps the parameters alive through decoding and the start; each exit below gives this
    // reference up once.
    p->get_ref(kDoCommand);
    int result = 0;
    // The requester is the connection's authenticated user.
    const int decoded = d != nullptr && decode_request(p);
    dprintfx(D_FULLDEBUG, 0, "After route of StartParms\n");
    // This test comes first because it also covers a null d, which the next one dereferences.
    if (!decoded) {
        dprintfx(D_ALWAYS, 0, "Error found processing Start command\n");
        result = -6;
    } else if (!d->apiScheduler) {
        dprintfx(D_ALWAYS, 0, "Internal scheduler on, can't start job.\n");
        result = -14;
    } else if (!requesterIsAdministrator()) {
        dprintfx(D_ALWAYS, 0, "%s not an adminstrator, job start command rejected.\n", requesterName.chars());
        result = -7;
    }
    if (result != 0) {
        p->rel_ref(kDoCommand);
        if (!send_answer(result))
            dprintfx(D_ALWAYS, 0, "Error sending ack for Start command.\n");
        return;
    }
    const string stepId = p->stepId;
    dprintfx(D_FULLDEBUG, 0, "Received Start Command for step %s\n", stepId.chars());
    dprintfx(D_LOCKING, 0, "%s: Attempting to acquire read lock for global_steppath\n", kDoCommand);
    // The step comes back with a reference held for this method; the rel_ref near the end gives it
    // up.
    cmStep* s = d->global_steppath.find_r(const_cast<char*>(stepId.chars()));
    dprintfx(D_LOCKING, 0, "%s: Acquired, and released read lock for global_steppath\n", kDoCommand);
    if (s == nullptr) {
        dprintfx(D_ALWAYS, 0, "Step %s not found by Start command.\n", stepId.chars());
        p->rel_ref(kDoCommand);
        if (!send_answer(-5))
            dprintfx(D_ALWAYS, 0, "Error sending ack for Start command.\n");
        return;
    }
    // Held from the state test until the start has returned, so both happen under one hold of the
    // queues. It is taken before the step's lock; keep that order.
    queues_lock(kQueues);
    s->writeLock(kDoCommand);
    // Read once under the step's lock; the choice of machines below uses this same value.
    const int state = s->state();
    if ((s->cmFlags & cmStep::QUEUED_STEP) == 0 || (state != Step::IDLE && state != Step::PREEMPTED)) {
        dprintfx(D_ALWAYS, 0, "Step %s is not in a valid state to be started.\n", s->id().chars());
        result = -9;
    }
    Vector<cmMachine*> machines(0, 5);
    // A preempted step resumes on the machines it held; the request's
    // hosts are not used.
    if (result == 0 && state != Step::PREEMPTED) {
        for (int i = 0; i < p->hostList.size() && result == 0; i++) {
            cmMachine* m = dynamic_cast<cmMachine*>(Machine::find_machine(p->hostList[i].chars()));
            if (m == nullptr) {
                dprintfx(D_ALWAYS, 0, "Cannot find machine %s.\n", p->hostList[i].chars());
                result = -10;
                break;
            }
            m->writeLock(kDoCommand);
            result = check_mach(s, m, &machines);
            m->writeUnlock(kDoCommand);
            m->rel_ref(kDoCommand);
        }
    }
    // The start runs without the step's lock: the dispatch takes it itself.
    s->unlock(kDoCommand);
    if (result == 0) {
        Vector<string> devices(0, 5), protocols(0, 5), subsystems(0, 5);
        Vector<int> windows(0, 5);
        Vector<unsigned long long> memory(0, 5);
        copy_list(devices, p->devices);
        copy_list(protocols, p->protocols);
        copy_list(subsystems, p->subsystems);
        // The devices set the length: shorter lists are filled up so that index i is valid in each
        // of them. One insert a pass is enough, since i grows by one. With 3 devices and windows
        // {7}, windows becomes 7, 0, 0.
        for (int i = 0; i < devices.size(); i++) {
            if (protocols.size() <= i)
                protocols.insert(string(""));
            if (subsystems.size() <= i)
                subsystems.insert(string(""));
            windows.insert(i < p->windows.size() ? p->windows[i] : 0);
            memory.insert(i < p->memory.size() ? p->memory[i] : 0ULL);
            dprintfx(D_FULLDEBUG, 0, "Device = %s, Protocol = %s, Subsystem = %s, window = %d, Memory = %llu\n",
                     devices[i].chars(), protocols[i].chars(), subsystems[i].chars(), windows[i], memory[i]);
        }
        result = devices.size() == 0 ? start_step(s, &machines)
                                     : start_step_ext(s, &machines, devices, protocols, subsystems, windows, memory);
    }
    queues_unlock(kQueues);
    s->rel_ref(kDoCommand);
    p->rel_ref(kDoCommand);
    if (!send_answer(result))
        dprintfx(D_ALWAYS, 0, "Error sending ack for Start command.\n");
}
