#include "cm/scheduler.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "cm/cm.h"
#include "cm/cm_machine.h"
#include "cm/cm_step.h"
#include "cm/job_start_preempt_collection.h"
#include "foundation/concurrency/timer.h"
#include "kwapi/config/config_store.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/attributed_list.h"
#include "records/job/node.h"
#include "records/job/task.h"
#include "records/machine/node_machine_usage.h"
#include "records/machine/kw_runclass.h"
#include "records/machine/adapter_req.h"
#include "records/job/step_vars.h"
#include "kwapi/expr/kw_expr_context.h"
#include <strings.h>

const char* const Hard::NOT_ENOUGH_RESOURCES = "Not enough resources to start now.";
const char* const Hard::TOP_DOG_LIMIT = "This step can not become a top-dog. Global MAX_TOP_DOGS limit of 0 reached.";

void Scheduler::processNewJobs(std::vector<cmJob*>* out)
{
    static const char* const fn = "void Scheduler::processNewJobs(std::vector<cmJob*>*)";
    dprintfx(0, D_PERF_HI, "processNewJobs: Entered\n");
    cm* d = cm::thecm;
    int n = 0;
    if (d != nullptr) {
        traced_write_lock(d->newJobsLock, fn, "new_jobs_list");
        d->process_received_steps(&d->newJobs);
        n = d->newJobs.size();
        for (int i = 0; i < n; i++) {
            if (out)
                out->push_back(d->newJobs[i]);
            else
                d->newJobs[i]->rel_ref(fn);
        }
        d->newJobs.clear();
        traced_release(d->newJobsLock, fn, "new_jobs_list");
    }
    dprintfx(0, D_PERF_HI, "processNewJobs: Exiting(%d)\n", n);
}

void Scheduler::manage_wallclockqueue(cmStep* s)
{
    cm* d = cm::thecm;
    if (d == nullptr)
        return;
    d->wallClockHardQueue.dequeue(s);
    if (s->state() == Step::RUNNING && s->hardWallClockLimit() >= 0 && s->hardEndTime > 0)
        d->wallClockHardQueue.enqueue(s);
}

const char* Scheduler::kindName() const
{
    switch (kind) {
    case BACKFILL: return "BACKFILL";
    case API: return "API";
    default: return "Hold_and_Defer";
    }
}

// ---------------------------------------------------------------- backfill

namespace {

struct Collect {
    std::vector<cmStep*> steps;
    std::vector<cmMachine*> machines;
};

void take_step(cmStep* s, void* a, void*)
{
    s->get_ref("take_step");
    static_cast<Collect*>(a)->steps.push_back(s);
}

void take_machine(cmMachine* m, void* a, void*)
{
    m->get_ref("take_machine");
    static_cast<Collect*>(a)->machines.push_back(m);
}

// Initiators one instance of the node takes (its tasks, master excluded).
int tasks_per_instance(Node* n) { return n->initiatorCount(0); }

}  // namespace

namespace {

// Appends a reason unless the same text is there already.
void add_reason(string& reasons, const string& text)
{
    if (strstr(reasons.chars(), text.chars()) == nullptr)
        reasons += text;
}

}  // namespace

int Scheduler::check_machine(cmStep* s, cmMachine* m, bool reusable, string& reasons)
{
    int r = 0;
    string why;
    if (!reusable) {
        // Phase A: availability.
        if (s->nodeUsage == Step::NOT_SHARED || s->nodeUsage == Step::SLICE_NOT_SHARED) {
            if (m->steps_running > 0) {
                why.sprintf("Machine %s is running steps. This step asks for not shared nodes.\n", m->name.chars());
                r = -1;
            }
        }
        if (r == 0) {
            std::string text;
            if (KwRunpolicy* p = m->currentRunpolicy)
                for (int i = 0; i < p->expressions.size() && text.empty(); i++) {
                    const char* t = p->expressions[i].chars();
                    while (*t == ' ') t++;
                    if (strncasecmp(t, "START", 5) == 0 && strchr(t, '=') != nullptr)
                        text = strchr(t, '=') + 1;
                }
            if (!text.empty()) {
                ExprError err = {0, 0, nullptr};
                EXPR* e = scan_expr_text("START", text.c_str(), &err);
                int ok = 0;
                if (e == nullptr || evaluate_bool(e, &ok, s, m, nullptr) < 0 || ok == 0) {
                    why.sprintf("The START expression of machine %s could not be evaluated or evaluated to FALSE.\n",
                                m->name.chars());
                    r = -1;
                }
                if (e)
                    free_expr(e);
            }
        }
        if (r == 0 && kind == BACKFILL) {
            string sc;
            if (Hard::checkStartClass(s, m, sc) != 0) {
                why = sc;
                r = -1;
            }
        }
        if (!why.empty()) {
            dprintfx(D_NEGOTIATE, 0, "Step %s: %s", s->id().chars(), why.chars());
            add_reason(reasons, why);
        }
        // Phase B: memory (the default test).
        StepVars* v = s->stepVars();
        long long image = v ? v->imageSize : 0;
        string mem;
        if (v && v->largePage == 2)
            mem.sprintf("Step %s has specified large_page = M. Machine %s can not be used for this step unless vm_image_algorithm = free_paging_space_plus_free_real_memory.\n",
                        s->id().chars(), m->name.chars());
        else if (m->swap_space < image)
            mem.sprintf("Swap space (%lld KB) of %s does not meet image_size requirement (%lld KB) of Step %s.\n",
                        m->swap_space, m->name.chars(), image, s->id().chars());
        if (!mem.empty()) {
            dprintfx(D_NEGOTIATE, 0, "%s", mem.chars());
            add_reason(reasons, mem);
            return -1;
        }
        if (r < 0)
            return -1;
        // Phase C: disk, then an earlier rejection.
        long long need = v ? v->disk : 0;
        if (m->disk < need) {
            string d;
            d.sprintf("\tdisk space %lld does not meet required value %lld\n", m->disk, need);
            dprintfx(D_NEGOTIATE, 0, "%s", d.chars());
            add_reason(reasons, d);
            return -1;
        }
        UiList<RejectedStepMach>::cursor_t cur = nullptr;
        while (RejectedStepMach* rj = s->rejectList.next(cur))
            if (rj->machine == m) {
                string d;
                d.sprintf("\tStep %s was recently rejected by machine %s\n", s->id().chars(), m->name.chars());
                add_reason(reasons, d);
                dprintfx(D_NEGOTIATE, 0, "Machine %s has been rejected before and will not be used.\n", m->name.chars());
                return -1;
            }
    }
    // Phase D: adapters. A hard failure stays -1 whatever a later
    // "sn_single" requirement gives.
    int hard = 0;
    UiList<AdapterReq>::cursor_t ac = nullptr;
    while (AdapterReq* a = s->adapterReqs.next(ac)) {
        if (m->get_adapter(*a) != nullptr)
            continue;
        dprintfx(D_ALWAYS, 0, "%s: Internal Error -- machine %s does not satisfy adapter requirement for %s, machine will not be used\n",
                 "int Scheduler::check_machine(cmStep*, cmMachine*, bool)", m->name.chars(), a->protocol.chars());
        string d;
        d.sprintf("Machine %s cannot be used: cannot meet the adapter requirement.\n", m->name.chars());
        add_reason(reasons, d);
        if (strcmpx(a->name.chars(), "sn_single") == 0 && !hard)
            r = 1;
        else {
            r = -1;
            hard = 1;
        }
    }
    dprintfx(D_FULLDEBUG, 0, "check_machine result is %d.\n", r);
    return r;
}

int Hard::checkStartClass(cmStep* s, cmMachine* m, string& reason)
{
    const char* cls = s->className();
    auto running = [&](const std::string& x, int& found) {
        auto it = m->runclasses.find(x);
        found = it != m->runclasses.end();
        return found ? it->second.count : 0;
    };
    std::unique_ptr<StartClassRule> own(ConfigStore::instance().getCMStartclass(cls));
    if (own) {
        for (size_t i = 0; i < own->names.size(); i++) {
            const std::string& name = own->names[i];
            int limit = own->limits[i];
            int found = 0;
            if (name == "avaduzozes") {
                int excluded = 0;
                for (const std::string& x : own->excluded)
                    excluded += running(x, found);
                int total = m->tasks_running;
                if (limit <= total - excluded) {
                    reason.sprintf("Step %s cannot run on machine %s because of the START_CLASS[%s] constraint of %d for \"avaduzozes\". Total tasks running = %d, req = %d.\n",
                                   s->id().chars(), m->name.chars(), cls, limit, total - excluded, 0);
                    return -1;
                }
                continue;
            }
            int n = running(name, found);
            if (found && limit <= n) {
                reason.sprintf("Step %s cannot run on machine %s because of the START_CLASS[%s] constraint of %d for class %s. Class %s tasks running = %d, req = %d.\n",
                               s->id().chars(), m->name.chars(), cls, limit, name.c_str(), name.c_str(), n, 0);
                return -1;
            }
        }
    }
    std::unique_ptr<StartClassRule> all(ConfigStore::instance().getCMStartclass("avaduzozes"));
    if (all) {
        for (size_t i = 0; i < all->names.size(); i++) {
            const std::string& name = all->names[i];
            int found = 0;
            int n = running(name, found);
            if (name != cls && found && all->limits[i] <= n) {
                reason.sprintf("Step %s cannot run on machine %s because of the START_CLASS[\"avaduzozes\"] constraint of %d for class %s. Class %s tasks running = %d, req = %d.\n",
                               s->id().chars(), m->name.chars(), all->limits[i], name.c_str(), name.c_str(), n, 0);
                return -1;
            }
        }
    }
    return 0;
}

int Hard::map_machines(cmStep* s, const std::vector<cmMachine*>& machines, string& reasons)
{
    const char* cls = s->className();
    int noClass = 0, fewInitiators = 0, usable = 0, minTasks = INT_MAX;
    long long total = 0;
    string line;
    for (cmMachine* m : machines) {
        m->cmLock.pr();
        auto it = m->runclasses.find(cls);
        int code = 0;
        int tasks = 0;
        if (it == m->runclasses.end()) {
            code = -1;
        } else {
            // Tasks the machine can take at most: its class initiators,
            // no fewer than one instance of every node needs.
            tasks = it->second.max;
            UiList<Node>::cursor_t nc = nullptr;
            while (Node* n = s->nodes.next(nc))
                if (n->initiatorCount(0) > tasks)
                    code = -5;
        }
        if (code == -1) {
            if (noClass++ == 0) {
                dprintfToBuf(line, D_NOHEADER, "Machine %s does not support job class %s.\n", m->name.chars(), cls);
                reasons += line;
            }
        } else if (code == -5) {
            if (fewInitiators++ == 0) {
                dprintfToBuf(line, D_NOHEADER, "Machine %s cannot be used: not enough class initiators in job class %s.\n",
                             m->name.chars(), cls);
                reasons += line;
            }
        } else {
            usable++;
            total += tasks;
            if (tasks < minTasks)
                minTasks = tasks;
        }
        m->cmLock.v();
    }
    if (noClass > 0) {
        dprintfToBuf(line, D_NOHEADER, "%d machine%s not support job class %s.\n", noClass,
                     noClass == 1 ? " does" : "s do", cls);
        reasons += line;
    }
    if (fewInitiators > 0) {
        dprintfToBuf(line, D_NOHEADER, "%d machine%s not have enough initiators for class %s.\n", fewInitiators,
                     fewInitiators == 1 ? " does" : "s do", cls);
        reasons += line;
    }
    if (usable > 0) {
        dprintfToBuf(line, D_NOHEADER, "%d machine%s can run at least %d tasks per machine, %d tasks total.\n", usable,
                     usable == 1 ? "" : "s", minTasks, static_cast<int>(total > INT_MAX ? INT_MAX : total));
        reasons += line;
    } else {
        reasons += "No machine can be used to run this job step.\n";
    }
    return usable;
}

int Hard::place_step(cmStep* s, const std::vector<cmMachine*>& machines, string& why)
{
    Hard fallback;
    Scheduler* checker = cm::thecm && cm::thecm->scheduler ? cm::thecm->scheduler : &fallback;
    const char* cls = s->className();
    // What this placement takes of each machine, until it is committed.
    std::vector<int> planned(machines.size(), 0);
    struct Pick {
        Node* node;
        size_t machine;
        int instances;
    };
    std::vector<Pick> picks;
    UiList<Node>::cursor_t nc = nullptr;
    int nodes = 0;
    while (Node* n = s->nodes.next(nc)) {
        nodes++;
        int per = tasks_per_instance(n);
        int want = n->maxInstances > 0 ? n->maxInstances : 1;
        int need = n->minInstances > 0 ? n->minInstances : 1;
        if (want < need)
            want = need;
        int placed = 0;
        for (size_t i = 0; i < machines.size() && placed < want; i++) {
            cmMachine* m = machines[i];
            m->lockMachine("int Hard::place_step(cmStep*, ...)");
            int up = m->startdUp();
            int free = m->freeInitiators(cls) - planned[i];
            int usable = up && checker->check_machine(s, m, false, why) >= 0;
            m->unlockMachine("int Hard::place_step(cmStep*, ...)");
            if (!usable)
                continue;
            int k = 0;
            while (free >= per && placed + k < want) {
                free -= per;
                k++;
            }
            if (k > 0 && per == 0)
                k = want - placed;
            if (k > 0) {
                planned[i] += k * per;
                picks.push_back(Pick{n, i, k});
                placed += k;
            }
        }
        if (placed < need) {
            // The start-class reasons, when there are any, say why.
            if (why.empty())
                why = NOT_ENOUGH_RESOURCES;
            return 0;
        }
    }
    if (nodes == 0) {
        why = NOT_ENOUGH_RESOURCES;
        return 0;
    }
    for (const Pick& p : picks) {
        cmMachine* m = machines[p.machine];
        NodeMachineUsage* u = p.node->addMachine(*m);
        if (u)
            u->count = p.instances;
    }
    s->increment_count();
    s->refreshMachineList();
    return 1;
}

int Hard::do_dispatching_time_is_up(long deadline, const char* queue)
{
    if (deadline == 0 || Timer::now() <= deadline)
        return 0;
    dprintfx(D_ALWAYS, 0,
             "Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT of %d, ending this dispatching cycle without examining steps in the %s queue.\n",
             cycleTimeLimit, queue);
    return 1;
}

void Hard::do_dispatching()
{
    static const char* const fn = "virtual void Hard::do_dispatching()";
    cm* d = cm::thecm;
    if (d == nullptr)
        return;
    cycles++;
    dprintfx(D_FULLDEBUG, 0, "%s: dispatching cycle %d starts.\n", fn, cycles);
    // The planning state is used under serverpath and Update Queues, both
    // held exclusively, in that order; then the collection of job starts.
    traced_write_lock(d->serverpathLock, fn, "serverpath");
    queues_lock(fn);
    JobStartPreemptCollection* coll = JobStartPreemptCollection::theInstance();
    traced_write_lock(coll->lock, fn, "JobStartPreemptCollection");
    Collect c;
    d->idlepath.scan(&take_step, &c, nullptr);
    d->serverpath.scan(&take_machine, &c, nullptr);
    int started = 0;
    std::vector<cmStep*> immediateRefused;
    cycleTimeLimit = ConfigStore::instance().get_int("NEGOTIATOR_CYCLE_TIME_LIMIT", 0);
    long deadline = 0;
    if (cycleTimeLimit > 0) {
        dprintfx(D_ALWAYS, 0, "NEGOTIATOR_CYCLE_TIME_LIMIT is set to %d seconds\n", cycleTimeLimit);
        deadline = Timer::now() + cycleTimeLimit;
    }
    int timeUp = do_dispatching_time_is_up(deadline, "global wait");
    for (cmStep* s : c.steps) {
        if (timeUp || (timeUp = do_dispatching_time_is_up(deadline, "")) != 0)
            break;
        if (s->state() != Step::IDLE || (s->stepFlags & Step::SCHEDD_DOWN))
            continue;
        cmMachine* schedd = d->scheddMachine(s);
        int scheddUp = schedd != nullptr && schedd->scheddUp();
        if (schedd)
            schedd->rel_ref(fn);
        string why;
        if (!scheddUp) {
            why.sprintf("Schedd for step %s is not available.", s->id().chars());
            dprintfx(D_FULLDEBUG, 0, "%s\n", why.chars());
        } else {
            string mapped;
            // No usable machine: the map's reasons are the step's.
            if (map_machines(s, c.machines, mapped) == 0) {
                why = mapped;
            } else if (place_step(s, c.machines, why)) {
                s->clearMessages();
                d->start_step(s);
                started++;
                continue;
            }
        }
        string text = why;
        if (d->maxTopDogs == 0 && strcmpx(why.chars(), NOT_ENOUGH_RESOURCES) == 0) {
            text += "\n";
            text += TOP_DOG_LIMIT;
        }
        s->setMessages(text);
        dprintfx(D_FULLDEBUG, 0, "Step %s waits: %s\n", s->id().chars(), why.chars());
        if (s->stepFlags & Step::IMMEDIATE)
            immediateRefused.push_back(s);
    }
    // Immediate steps that could not start are refused at the end of the
    // cycle.
    for (cmStep* s : immediateRefused) {
        d->dequeue_step(s);
        s->writeLock(fn);
        s->changeState(Step::NOT_RUN);
        s->unlock(fn);
        d->send_not_run(s);
        d->enqueue_step(s);
    }
    d->immediateSteps.clear();
    traced_release(coll->lock, fn, "JobStartPreemptCollection");
    queues_unlock(fn);
    traced_release(d->serverpathLock, fn, "serverpath");
    for (cmStep* s : c.steps)
        s->rel_ref(fn);
    for (cmMachine* m : c.machines)
        m->rel_ref(fn);
    dprintfx(D_ALWAYS, 0, "%s: dispatching cycle %d ends: %d steps started.\n", fn, cycles, started);
}

void HoldandDefer::do_dispatching()
{
    if (told)
        return;
    told = 1;
    dprintfx(D_ALWAYS | D_CATALOG, 0, 40, 7, "%1$s: The %2$s scheduler cannot dispatch in this release: no step is dispatched.\n",
             dprintf_command(), kindName());
}
