// The checks of a step against one machine and the whole cluster: the
// machine check, the cluster-wide limits and quotas, the resources a
// cluster can give, the free slots of a machine and its resources.
#include "scheduler/scheduler.h"

#include <strings.h>
#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "cm/cm.h"
#include "kwapi/config/config_store.h"
#include "kwapi/expr/kw_expr_context.h"
#include "model/class_rec.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "model/group_rec.h"
#include "model/user_rec.h"
#include "records/job/credential.h"
#include "records/job/node.h"
#include "records/job/step_schedule_result.h"
#include "records/job/step_vars.h"
#include "records/machine/adapter_req.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_runclass.h"
#include "records/machine/node_machine_usage.h"
#include "records/machine/rset_usage.h"
#include "records/job/rset_req.h"
#include "scheduler/hard.h"
#include "scheduler/machine_allocation.h"
#include "scheduler/scheduler_support.h"
#include "scheduler/stanza_limit_cache.h"
#include "scheduler/top_dog.h"
#include "records/machine/virtual_spaces.h"

using namespace scheduler_support;

namespace {

// Whether the machine's consumable resources fall short of one instance
// of the node.
bool consumables_short(Node* n, cmMachine* m)
{
    // The requirement state of the node has to be set up before each resolution, since the
    // resolver works on it; a negative answer from the resolver means that some resource falls
    // short.
    KwCluster& cluster = resolution_cluster();
    cluster.initializeResourceReqState(n, 0);
    return cluster.resolveResourcesAllMpls(n, KwCluster::RESOLVE_NOW, m) < 0;
}

// Whether a step of class cls with inits more tasks on m would break the
// START_CLASS rule of a top dog planned there from the top dog's start on:
// for the "avaduzozes" term (allClasses) the machine's tasks (data-staging
// tasks for a data-staging step), otherwise the term for cls against the
// class's initiators of run class rc. Top dogs starting outside the
// current range, or not holding the machine in it, are passed over. The refusal is
// logged and its reason given in why.
bool delays_top_dog(cmStep* s, cmMachine* m, int inits, bool dstg, bool allClasses, const RunClassRec* rc,
                    string& why)
{
    const VirtualSpaceTable& vs = virtual_spaces();
    const int first = vs.currentFirst, last = vs.currentLast;
    const char* cls = s->className();
    for (TopDog* td : m->topDogs) {
        if (td->virtualSpace < first || td->virtualSpace > last || td->amount.getVirtual() == 0)
            continue;
        cmStep* ts = td->step;
        dprintfx(D_NEGOTIATE, 0, allClasses ? "Step %s will check START_CLASS avaduzoz of top_dog %s\n"
                                            : "Step %s will check START_CLASS of top_dog %s\n",
                 s->id().chars(), ts->id().chars());
        int allLimit = 0, classLimit = 0;
        // A top dog whose class has no rule, or whose rule names neither term, puts no bound on
        // this step, and the next one is looked at.
        if (!Scheduler::getStartClassConstraints(start_class_rule(ts->className()), cls, allLimit, classLimit))
            continue;
        const int limit = allClasses ? allLimit : classLimit;
        // The class term reads the run class record, so rc may be null only when allClasses is
        // true, which is how check_resources calls it for the first of its two tests.
        const ResourceAmount<int>& held = !allClasses ? rc->count : dstg ? m->dstg_tasks_running : m->tasks_running;
        // Use is measured from the top dog's planned start to the end of the current range, so
        // tasks that are gone before that start do not count against the rule.
        const int used = held.getVirtual(td->virtualSpace, last);
        // The limit itself is already too many. With a limit of 5 and 3 tasks in use, one more
        // task gives 4 and passes, while two more give 5 and are refused. A term the rule does not
        // name is 2147483647 and is passed over.
        if (limit == INT_MAX || used + inits <= limit - 1)
            continue;
        if (allClasses) {
            dprintfx(D_NEGOTIATE, 0,
                     "Step %s class %s delays top_dog %s class %s START_CLASS avaduzozes: %d (current_tasks) + %d (step inits) >= %d (constraint)\n",
                     s->id().chars(), cls, ts->id().chars(), ts->className(), used, inits, limit);
            why.sprintf("Machine %s cannot be used due to START_CLASS avaduzozes constraints.\n", m->name.chars());
        } else {
            dprintfx(D_NEGOTIATE, 0,
                     "Step %s class %s delays top_dog %s class %s START_CLASS: %d (current_tasks) + %d (step inits) >= %d (constraint)\n",
                     s->id().chars(), cls, ts->id().chars(), ts->className(), used, inits, limit);
            why.sprintf("Machine %s cannot be used due to START_CLASS constraints.\n", m->name.chars());
        }
        return true;
    }
    return false;
}

}  // namespace

// False only when the machine has no resource-set support and the step asks for neither a resource
// set nor task affinity; any one of the three is enough to have the placement check run.
bool scheduler_support::asks_for_rset(const cmMachine* m, const cmStep* s)
{
    const RSetReq& r = s->rsetReq();
    return !(m->rset_support_type == RSET_NONE && r.requestType == RSET_NONE && !r.taskAffinity);
}

// Letter case is ignored, and the class name must not be null.
bool scheduler_support::is_data_stage(const char* cls) { return strcasecmp(cls, "data_stage") == 0; }

// Compares with the planning value, so starters held for planned steps count as taken. Reaching
// the maximum is allowed: with 8 starters and 6 taken, 2 more tasks fit and 3 are short.
// Data-staging steps have a count and a maximum of their own.
bool scheduler_support::starters_short(bool dataStage, int inits, cmMachine* m)
{
    if (dataStage)
        return inits + m->dstg_tasks_running.getVirtual() > m->dstg_max_starters;
    return inits + m->tasks_running.getVirtual() > m->max_starters;
}

// Gives 0 for an available machine, 1 for one that is leaving the server path and 2 for the other
// refusals. check_machine uses the difference to choose how the text is logged: 1 stands alone, 2
// follows the step's name.
int scheduler_support::machine_unavailable(cmStep* s, cmMachine* m, string& why)
{
    const int maxSteps = cm::thecm ? cm::thecm->max_steps_running_per_machine : INT_MAX;
    string held;
    if (m->stateFlags & cmMachine::SERVERPATH_CHANGE) {
        why.sprintf("Machine %s is no longer available.\n", m->name.chars());
        return 1;
    }
    // The tests form one chain, so a machine refused for several causes reports the first only. An
    // idle machine never fails the first test, because it needs at least one running step.
    if ((s->nodeUsage == Step::NOT_SHARED || s->nodeUsage == Step::SLICE_NOT_SHARED) && m->steps_running > 0)
        why.sprintf("Machine %s is running steps. This step asks for not shared nodes.\n", m->name.chars());
    else if (m->exclusive_use != 0)
        why.sprintf("Machine %s is being used exclusively by another step.\n", m->name.chars());
    else if (m->overlappingReservation(held))
        why.sprintf("This step cannot run on machine %s because it would overlap with reservation %s\n",
                    m->name.chars(), held.chars());
    else if (maxSteps < INT_MAX && m->steps_running >= maxSteps)
        why.sprintf("Machine %s has %d steps running. Scheduling a new step would exceed the number of allowed steps %d.\n",
                    m->name.chars(), m->steps_running.getReal(), maxSteps);
    else
        return 0;
    return 2;
}

// Refuses by leaving a text in why, which therefore has to be empty on entry. A step without step
// variables has an image size of 0. Amounts are compared in KB, as the messages print them.
int scheduler_support::image_size_short(cmStep* s, cmMachine* m, bool summed, string& why)
{
    StepVars* v = s->stepVars();
    const long long image = v ? v->imageSize : 0;
    if (summed) {
        // A negative amount counts as 0, so one unreported or odd figure cannot eat into the other
        // parts of the sum.
        auto pos = [](long long x) { return x < 0 ? 0LL : x; };
        const long long swap = pos(m->swap_space);
        // The factor brings free real memory to the KB of the other figures: a value of 2 becomes
        // 2048. With 1000 KB of swap space a step of 3000 KB then passes with 3048, though the
        // swap space alone would refuse it.
        const long long freeReal = pos(m->free_real_memory) * 1024;
        // Page size times free pages, divided by 1024, gives KB: 10 free pages of 16777216 make
        // 163840.
        const long long largePages = pos(m->large_page_size) * pos(m->large_page_free) / 1024;
        // Value 2 insists on large pages, so they alone must hold the image and swap space does
        // not help. Value 1 may use them along with the rest, and any other value leaves them out
        // of the sum.
        if (v && v->largePage == 2) {
            if (largePages < image)
                why.sprintf("Step %s has specified large_page = M. The free Large Page memory (%lld KB) of machine %s is less than the image_size requirement (%lld KB) of step.\n",
                            s->id().chars(), largePages, m->name.chars(), image);
        } else if (v && v->largePage == 1) {
            if (swap + freeReal + largePages < image)
                why.sprintf("Sum of swap space (%lld KB), free real memory (%lld KB), and free Large Page memory (%lld KB) of machine %s is less than  image_size requirement (%lld KB) of Step %s.\n",
                            swap, freeReal, largePages, m->name.chars(), image, s->id().chars());
        } else if (swap + freeReal < image) {
            why.sprintf("Sum of swap space (%lld KB), and free real memory (%lld KB) of machine %s is less than image_size requirement (%lld KB) of Step %s.\n",
                        swap, freeReal, m->name.chars(), image, s->id().chars());
        }
    } else if (v && v->largePage == 2)
        why.sprintf("Step %s has specified large_page = M. Machine %s can not be used for this step unless vm_image_algorithm = free_paging_space_plus_free_real_memory.\n",
                    s->id().chars(), m->name.chars());
    else if (m->swap_space < image)
        why.sprintf("Swap space (%lld KB) of %s does not meet image_size requirement (%lld KB) of Step %s.\n",
                    m->swap_space, m->name.chars(), image, s->id().chars());
    return why.empty() ? 0 : 1;
}

// Runs from availability through memory and disk to adapters. With reusable set, the first three
// phases are skipped and only the adapters are tested. The slot and resource checks stop on -1
// only, so a result of 1 goes on and leaves the decision to their own adapter check.
int Scheduler::check_machine(cmStep* s, cmMachine* m, bool reusable, string& reasons)
{
    // The exit trace names the exit point, not the result.
    const auto leave = [this](int line, int result) {
        TRACE(0, D_PERF_DETAIL_HI, "check_machine: Exiting(%d)\n", line);
        return result;
    };
    TRACE(0, D_PERF_DETAIL_HI, "check_machine: Entered\n");
    int r = 0;
    string why;
    if (!reusable) {
        // Phase A: availability. The server-path and START texts are
        // logged alone, the others after the step's name.
        int unavailable = scheduler_support::machine_unavailable(s, m, why);
        if (unavailable)
            r = -1;
        // START is evaluated only for a machine that passed the availability tests, so a refusal
        // keeps its first text.
        if (r == 0) {
            std::string text;
            if (KwRunpolicy* p = m->currentRunpolicy)
                for (int i = 0; i < p->expressions.size() && text.empty(); i++) {
                    // The expression is found by its name after leading spaces, in either letter
                    // case, and its value is what follows the first equals sign. The search ends
                    // at the first one with a value; without one, START does not restrict the
                    // machine.
                    const char* t = p->expressions[i].chars();
                    while (*t == ' ') t++;
                    if (strncasecmp(t, "START", 5) == 0 && strchr(t, '=') != nullptr)
                        text = strchr(t, '=') + 1;
                }
            if (!text.empty()) {
                ExprError err = {0, 0, nullptr};
                EXPR* e = scan_expr_text("START", text.c_str(), &err);
                int ok = 0;
                // Text that cannot be parsed, a failed evaluation and a plain false all refuse the
                // machine. Doubt is thus settled against starting the step.
                if (e == nullptr || evaluate_bool(e, &ok, s, m, nullptr) < 0 || ok == 0) {
                    why.sprintf("The START expression of machine %s could not be evaluated or evaluated to FALSE.\n",
                                m->name.chars());
                    // Marks the refusal as one whose text is logged alone, the same way as a
                    // machine leaving the server path.
                    unavailable = 1;
                    r = -1;
                }
                // A text that did not parse left no expression to release.
                if (e)
                    free_expr(e);
            }
        }
        // Comes last in the phase and only when nothing refused so far. The flag is still 0 here,
        // so its text is logged after the step's name.
        if (r == 0 && scheduler_type == BACKFILL) {
            string sc;
            if (Hard::checkStartClass(s, m, sc) != 0) {
                why = sc;
                r = -1;
            }
        }
        // A refusal is noted but does not return yet: the memory test below still runs, so the
        // user sees both shortages at once and not one per cycle.
        if (!why.empty()) {
            if (unavailable == 1)
                TRACE(D_NEGOTIATE, 0, "%s", why.chars());
            else
                TRACE(D_NEGOTIATE, 0, "Step %s: %s", s->id().chars(), why.chars());
            add_reason(reasons, why);
        }
        // Phase B: memory. The extended test counts free real memory (and
        // free large pages) with the swap space; a machine that failed
        // phase A gets the default test.
        StepVars* v = s->stepVars();
        string mem;
        // The text goes into a string of its own, since the test reads an empty one as success and
        // why may already hold the phase A refusal.
        scheduler_support::image_size_short(s, m, r == 0 && vmImageAlgorithm() == "free_paging_space_plus_free_real_memory",
                                            mem);
        if (!mem.empty()) {
            TRACE(D_NEGOTIATE, 0, "%s", mem.chars());
            add_reason(reasons, mem);
            return leave(__LINE__, -1);
        }
        if (r < 0)
            return leave(__LINE__, -1);
        // Phase C: disk, then an earlier rejection.
        long long need = v ? v->disk : 0;
        // Having exactly the needed amount is enough. A step without step variables needs 0.
        if (m->disk < need) {
            string d;
            d.sprintf("\tdisk space %lld does not meet required value %lld\n", m->disk, need);
            TRACE(D_NEGOTIATE, 0, "%s", d.chars());
            add_reason(reasons, d);
            return leave(__LINE__, -1);
        }
        UiList<RejectedStepMach>::cursor_t cur = nullptr;
        // One rejection entry for this machine is enough to keep the step off it, even when the
        // machine now passes the tests above.
        while (RejectedStepMach* rj = s->nextRejection(cur))
            if (rj->machine == m) {
                string d;
                d.sprintf("\tStep %s was recently rejected by machine %s\n", s->id().chars(), m->name.chars());
                add_reason(reasons, d);
                TRACE(D_NEGOTIATE, 0, "Machine %s has been rejected before and will not be used.\n", m->name.chars());
                return leave(__LINE__, -1);
            }
    }
    // Phase D: adapters. A hard failure stays -1 whatever a later
    // "sn_single" requirement gives.
    int hard = 0;
    // The only phase a reusable machine goes through. Reaching it means that r is still 0, so the
    // final result comes from this loop alone.
    UiList<AdapterReq>::cursor_t ac = nullptr;
    while (AdapterReq* a = s->adapterReqs.next(ac)) {
        KwAdapter* adapter = m->get_adapter(*a);
        string d;
        if (adapter == nullptr) {
            dprintfx(D_ALWAYS, 0, "%s: Internal Error -- machine %s does not satisfy adapter requirement for %s, machine will not be used\n",
                     "int Scheduler::check_machine(cmStep*, cmMachine*, bool)", m->name.chars(), a->protocol.chars());
            // Word for word the text of add_adapter_reason, so a later adapter refusal of the same
            // machine adds no second line.
            d.sprintf("Machine %s cannot be used: cannot meet the adapter requirement.\n", m->name.chars());
        } else if (adapter->isType(67) && dynamic_cast<KwSwitchAdapter*>(adapter) != nullptr &&
                   !dynamic_cast<KwSwitchAdapter*>(adapter)->ready) {
            d.sprintf("Machine %s cannot be used: adapter %s is not ready\n", m->name.chars(),
                      adapter->adapterName().chars());
        } else
            continue;
        TRACE(D_NEGOTIATE, 0, "%s", d.chars());
        add_reason(reasons, d);
        // The soft result holds only while no other requirement has failed. An "sn_single" failure
        // followed by another kind goes from 1 to -1; in the opposite order the hard flag sends
        // the "sn_single" failure to the else branch, and the result remains -1.
        if (strcmpx(a->name.chars(), "sn_single") == 0 && !hard)
            r = 1;
        else {
            r = -1;
            hard = 1;
        }
    }
    TRACE(D_FULLDEBUG, 0, "check_machine result is %d.\n", r);
    return leave(__LINE__, r);
}

// ---------------------------------------------------------------- cluster-wide checks

namespace {

// Takes the name from the user record, then from the job's credential, and falls back to an empty
// string, never null. The pointer is borrowed from those objects, so callers that need it longer
// copy it.
const char* user_name(cmStep* s)
{
    if (s->user_rec && s->user_rec->name)
        return s->user_rec->name;
    Job* j = s->job();
    return (j && j->credential()) ? j->credential()->uname.chars() : "";
}

// Same search for the group, except that a step without one is counted under the name "No_Group",
// so its limits and usage still have a key to be looked up by.
const char* group_name(cmStep* s)
{
    if (s->group_rec && s->group_rec->name)
        return s->group_rec->name;
    StepVars* v = s->stepVars();
    return (v && !v->group.empty()) ? v->group.chars() : "No_Group";
}

// Adds instances times tasks per instance over the nodes. Node one with 4 instances of 8 tasks and
// node two with 1 instance of 2 give 34. The sum is kept in 64 bits and brought into int range
// only at the end.
int sum_tasks(cmStep* s, bool maximum)
{
    long long t = 0;
    UiList<Node>::cursor_t nc = nullptr;
    while (Node* n = s->nodes.next(nc))
        t += static_cast<long long>(maximum ? n->maxInstances : n->minInstances) * n->initiatorCount(0);
    return clamp_int(t);
}

}  // namespace

Scheduler::Limits Scheduler::limitsOf(cmStep* s)
{
    // The stanzas' limits come from the cache, which reads them again
    // after every reading of the configuration; the records' are live.
    const StanzaLimitCache::Limits st = StanzaLimitCache::instance().lookup(s->className(), user_name(s));
    Limits l;
    l.userMaxjobs = st.userMaxjobs;
    l.userMaxTasks = st.userMaxTasks;
    // Without a group record the group has no limit, as the stanza cache is not asked for one.
    l.groupMaxjobs = s->group_rec ? s->group_rec->max_steps_running : -1;
    l.groupMaxTasks = s->group_rec ? s->group_rec->max_total_tasks : -1;
    // The class record's job limit is preferred to the cached stanza value, while the task limit
    // of the class comes from the stanza either way.
    l.classMaxjobs = s->class_rec ? s->class_rec->max_steps_running : st.classMaxjobs;
    l.classMaxTasks = st.classMaxTasks;
    l.uclassMaxjobs = st.uclassMaxjobs;
    l.uclassMaxTasks = st.uclassMaxTasks;
    return l;
}

// Prefers the records the step points to and looks the rest up by name. No reference is taken, so
// the pointers are borrowed and must not be kept beyond the lifetime of the daemon's own lists. A
// record found nowhere stays null, and the callers count it as no usage.
Scheduler::StepRecords Scheduler::recordsOf(cmStep* s)
{
    StepRecords r;
    cm* d = cm::thecm;
    r.user = s->user_rec;
    if (r.user == nullptr && d != nullptr) {
        auto it = d->UserList.find(user_name(s));
        if (it != d->UserList.end())
            r.user = it->second;
    }
    r.group = s->group_rec;
    if (r.group == nullptr && d != nullptr) {
        auto it = d->GroupList.find(group_name(s));
        if (it != d->GroupList.end())
            r.group = it->second;
    }
    r.cls = s->class_rec;
    if (r.cls == nullptr && d != nullptr) {
        auto it = d->classpath.find(s->className());
        if (it != d->classpath.end())
            r.cls = it->second;
    }
    r.uclass = s->uclass_rec;
    // Depends on the user search above, because class-user records live inside the user's record:
    // no user means no pairing either.
    if (r.uclass == nullptr && r.user != nullptr) {
        auto it = r.user->uclasses.find(s->className());
        if (it != r.user->uclasses.end())
            r.uclass = it->second;
    }
    return r;
}

namespace {

// The amounts of the records that count a step's steps and tasks.
template <class F>
void each_count(const Scheduler::StepRecords& r, F f)
{
    // The same pairs of amounts are handed to the callback for whichever records exist, so a
    // caller that changes usage cannot forget one of the four.
    if (r.user != nullptr)
        f(r.user->steps_running, r.user->cur_total_tasks);
    if (r.group != nullptr)
        f(r.group->steps_running, r.group->cur_total_tasks);
    if (r.uclass != nullptr)
        f(r.uclass->steps_running, r.uclass->cur_total_tasks);
    if (r.cls != nullptr)
        f(r.cls->steps_running, r.cls->cur_total_tasks);
}

Scheduler::Usage usage_of(ResourceAmount<int>* steps, ResourceAmount<int>* tasks)
{
    Scheduler::Usage u;
    // The planning value is the largest over the current range, so a step planned later in the
    // range counts as in use already.
    if (steps != nullptr)
        u.steps = steps->getVirtual();
    if (tasks != nullptr)
        u.tasks = tasks->getVirtual();
    return u;
}

}  // namespace

// Counts from scratch: every real amount goes to zero first, then the charged steps are added. The
// order matters because addUsage only increases, and amounts left standing would be counted twice.
void Scheduler::countUsage()
{
    cm* d = cm::thecm;
    if (d == nullptr)
        return;
    for (int i = 0; i < d->machinesByNumber.size(); i++)
        if (cmMachine* m = d->machinesByNumber[i])
            m->steps_scheduled.setReal(0);
    for (auto& e : d->UserList) {
        e.second->steps_running.setReal(0);
        e.second->cur_total_tasks.setReal(0);
        // Class-user records hang below their user and are reached only from here, so they are
        // reset together with it.
        for (auto& c : e.second->uclasses) {
            c.second->steps_running.setReal(0);
            c.second->cur_total_tasks.setReal(0);
        }
    }
    for (auto& e : d->GroupList) {
        e.second->steps_running.setReal(0);
        e.second->cur_total_tasks.setReal(0);
    }
    for (auto& e : d->classpath) {
        e.second->steps_running.setReal(0);
        e.second->cur_total_tasks.setReal(0);
    }
    // The steps are gathered first and counted after the scan has ended. The reference taken on
    // each one keeps it alive in between and is given back in the loop below, whether the step was
    // counted or not.
    std::vector<cmStep*> steps;
    d->global_steppath.scan([](cmStep* s, void* a, void*) {
        s->get_ref("Scheduler::countUsage");
        static_cast<std::vector<cmStep*>*>(a)->push_back(s);
    }, &steps, nullptr);
    for (cmStep* s : steps) {
        // Only steps whose resources are charged hold machines; Idle steps and merely planned ones
        // add nothing to the real amounts.
        if (s->realResourcesCharged)
            addUsage(s);
        s->rel_ref("Scheduler::countUsage");
    }
}

// Adds one step and all its tasks to each record that bounds it. A step with 4 tasks on one
// machine and 2 on another adds 1 and 6. Nothing here remembers that a step was added, so a caller
// must do it once per start.
void Scheduler::addUsage(cmStep* s, int last)
{
    Vector<cmMachine*> machines(0, 5);
    Vector<int> tasks(0, 5);
    s->machineTasks(machines, tasks);
    int t = 0;
    for (int i = 0; i < tasks.size(); i++)
        t += tasks[i];
    // A start counts from now to the last space its run meets.
    const VirtualSpaceTable& vs = virtual_spaces();
    // The given space is held within the table: with 10 spaces, 12 becomes 9. A negative value
    // stands for the end of the current range.
    const int upTo = last < 0 ? vs.currentLast : std::min(last, vs.count() - 1);
    each_count(recordsOf(s), [&](ResourceAmount<int>& steps, ResourceAmount<int>& taskCount) {
        steps.increaseReal(1, upTo);
        taskCount.increaseReal(t, upTo);
    });
    if (cm* d = cm::thecm)
        if (cmMachine* schedd = d->scheddMachine(s)) {
            // The job queue daemon's host counts steps and not tasks. The machine comes with a
            // reference, which is given back as soon as the amount is raised.
            schedd->steps_scheduled.increaseReal(1, upTo);
            schedd->rel_ref("Scheduler::addUsage");
        }
}

// Reads the same records that addUsage raises, so limits are compared with amounts counted in the
// same way. Missing records leave their pair at 0.
Scheduler::StepUsage Scheduler::usageOf(cmStep* s)
{
    const StepRecords r = recordsOf(s);
    StepUsage u;
    if (r.user != nullptr)
        u.user = usage_of(&r.user->steps_running, &r.user->cur_total_tasks);
    if (r.group != nullptr)
        u.group = usage_of(&r.group->steps_running, &r.group->cur_total_tasks);
    if (r.cls != nullptr)
        u.cls = usage_of(&r.cls->steps_running, &r.cls->cur_total_tasks);
    if (r.uclass != nullptr)
        u.uclass = usage_of(&r.uclass->steps_running, &r.uclass->cur_total_tasks);
    if (cm* d = cm::thecm)
        if (cmMachine* schedd = d->scheddMachine(s)) {
            // Passing no task amount is what leaves the host's task count at 0.
            u.schedd = usage_of(&schedd->steps_scheduled, nullptr);
            schedd->rel_ref("Scheduler::usageOf");
        }
    return u;
}

// Stops at the first quota reached and reports that one alone. The order is daemon availability,
// wall-clock limit, the daemon's own job limit, then user, group, class-user and class.
int Scheduler::check_global_quotas(cmStep* s, string& reasons)
{
    dprintfx(0, D_PERF_DETAIL_HI, "check_global_quotas: Entered\n");
    string why;
    // A step of a daemon marked down does not reach this point in normal
    // running; should one, it waits with the reason instead of stopping
    // the negotiator.
    if (s->stepFlags & Step::SCHEDD_DOWN_MARK) {
        why.sprintf("Schedd for step %s is not available.\n", s->id().chars());
        add_reason(reasons, why);
        dprintfx(D_NEGOTIATE, 0, "Step %s: check_global_quotas: %s", s->id().chars(), why.chars());
        dprintfx(0, D_PERF_DETAIL_HI, "check_global_quotas: Exiting(%d)\n", __LINE__);
        return -1;
    }
    long long wcl = s->hardWallClockLimit();
    // Brings the 64-bit limit into int range: 3000000000 becomes 2147483647 and anything below -1
    // becomes -1, the value tested below as no limit given. 86400 stays as it is.
    int limit = wcl > INT_MAX ? INT_MAX : static_cast<int>(wcl < -1 ? -1 : wcl);
    dprintfx(D_NEGOTIATE, 0, "Job step %s limit is %d\n", s->id().chars(), limit);
    // Only the backfill scheduler plans by the limit: it needs one.
    if (limit == -1 && scheduler_type == BACKFILL) {
        why = "Step is not scheduled because wall_clock_limit is not specified.\n";
        add_reason(reasons, why);
        dprintfx(D_NEGOTIATE, 0, "Step %s: check_global_quotas: %s", s->id().chars(), why.chars());
        dprintfx(0, D_PERF_DETAIL_HI, "check_global_quotas: Exiting(%d)\n", __LINE__);
        return -1;
    }
    Limits l = limitsOf(s);
    const char* cls = s->className();
    // Copied, as the name is used in several texts further down and the source is only borrowed.
    std::string user = user_name(s);
    int bit = 0;
    if (cm::thecm != nullptr) {
        cmMachine* schedd = cm::thecm->scheddMachine(s);
        if (schedd != nullptr) {
            // Running now (real) and reserved (the largest over the current
            // range, the planned top dogs counted from their planned start).
            const int running = schedd->steps_scheduled.getReal();
            const int reserved = schedd->steps_scheduled.getVirtual();
            // A negative maximum means no limit. Equality refuses already, since the step being
            // checked would be one more: with a maximum of 3 and 3 reserved it would be the
            // fourth.
            if (schedd->max_jobs_scheduled >= 0 && reserved >= schedd->max_jobs_scheduled) {
                why.sprintf("max_jobs_scheduled=%d is exceeded on Schedd machine %s: %d is running, %d is reserved.\n",
                            schedd->max_jobs_scheduled, schedd->name.chars(), running, reserved);
                bit = SCHEDD_MAXJOBS;
            }
            // Released only after the text is made, because the text uses the machine's name.
            schedd->rel_ref("check_global_quotas");
        }
    }
    // Each limit against the record's steps: running now (real) and
    // reserved (the largest over the current range of planning spaces,
    // where the planned top dogs count from their planned start).
    const StepRecords recs = recordsOf(s);
    struct Test {
        int limit;
        ResourceAmount<int>* used;
        int bit;
        bool backfillOnly;
        const char* format;
    };
    // The order decides which text the user sees when several limits are reached. A null format
    // marks the class-user row, whose text needs two names and is built separately.
    const Test tests[] = {
        {l.userMaxjobs, recs.user ? &recs.user->steps_running : nullptr, USER_MAXJOBS, false,
         "maxjobs=%d is exceeded for user %s: %d is running, %d is reserved.\n"},
        {l.groupMaxjobs, recs.group ? &recs.group->steps_running : nullptr, GROUP_MAXJOBS, false,
         "maxjobs=%d is exceeded for group %s: %d is running, %d is reserved.\n"},
        {l.uclassMaxjobs, recs.uclass ? &recs.uclass->steps_running : nullptr, UCLASS_MAXJOBS, true, nullptr},
        {l.classMaxjobs, recs.cls ? &recs.cls->steps_running : nullptr, CLASS_MAXJOBS, false,
         "maxjobs=%d is exceeded for class %s: %d is running, %d is reserved.\n"},
    };
    // Runs parallel to the rows above, so both lists must be changed together; the class-user
    // place is not read.
    const char* names[] = {user.c_str(), group_name(s), nullptr, cls};
    // The test on bit also skips the whole loop when the daemon's job limit has already refused
    // the step.
    for (int i = 0; i < 4 && bit == 0; i++) {
        const Test& t = tests[i];
        if (t.backfillOnly && scheduler_type != BACKFILL)
            continue;
        // A limit without a record to count in is still tested, with 0 in use. A limit of 0
        // therefore refuses even the first step, because 0 is not below 0.
        const int running = t.used ? t.used->getReal() : 0;
        const int reserved = t.used ? t.used->getVirtual() : 0;
        if (t.limit < 0 || reserved < t.limit)
            continue;
        if (t.format)
            why.sprintf(t.format, t.limit, names[i], running, reserved);
        else
            why.sprintf("maxjobs=%d is exceeded for class-user %s-%s: %d is running, %d is reserved.\n", t.limit, cls,
                        user.c_str(), running, reserved);
        bit = t.bit;
    }
    if (bit != 0) {
        // The earlier quota bits are cleared as the new one is set, so the step shows one cause at
        // a time. The two early returns above leave these bits untouched.
        s->stepFlags = (s->stepFlags & ~static_cast<unsigned int>(QUOTA_BITS)) | static_cast<unsigned int>(bit);
        add_reason(reasons, why);
        dprintfx(D_NEGOTIATE, 0, "check_global_quotas: Step %s: %s", s->id().chars(), why.chars());
        dprintfx(0, D_PERF_DETAIL_HI, "check_global_quotas: Exiting(%d)\n", __LINE__);
        return -1;
    }
    // On success the bits are cleared for the other policies only; under backfill a bit set
    // earlier stays on the step after this check.
    if (scheduler_type != BACKFILL)
        s->stepFlags &= ~static_cast<unsigned int>(QUOTA_BITS);
    dprintfx(0, D_PERF_DETAIL_HI, "check_global_quotas: Exiting(%d)\n", __LINE__);
    return 0;
}

// Tests class initiators, quotas, task limits and floating resources in turn. Only the first
// refusal gets its own text, but the later tests still run where they can, because they narrow
// maxNodes and maxTasks for the caller.
bool Scheduler::globalResource_check(cmStep* s, int& maxNodes, int& maxTasks, string& reasons)
{
    // Products and sums are kept in 64 bits, since instances times tasks over several nodes can
    // pass the int range before being clamped.
    long long minN = 0, maxN = 0, minT = 0, maxT = 0;
    UiList<Node>::cursor_t nc = nullptr;
    while (Node* n = s->nodes.next(nc)) {
        long long per = n->initiatorCount(0);
        minN += n->minInstances;
        maxN += n->maxInstances;
        minT += n->minInstances * per;
        maxT += n->maxInstances * per;
    }
    int minNodes = clamp_int(minN), minTasks = clamp_int(minT);
    // Both bounds start at the most the step itself could use and can only go down from here.
    maxNodes = clamp_int(maxN);
    maxTasks = clamp_int(maxT);
    StepVars* v = s->stepVars();
    const int blocking = v ? v->blocking : 0;
    KwCluster* cl = KwConfig::this_cluster;
    if (cl != nullptr && cl->isScaleAcrossMain()) {
        // With no minimum left, the test for available machines below cannot refuse the step.
        minNodes = 0;
    } else if (cl != nullptr && cl->isScaleAcrossLocal() && (s->stepVarsFlags() & StepVars::SCALE_ACROSS) &&
               s->hostList.size() == 0 && s->taskGeometryCount <= 0 && s->nodeCount() > 0) {
        // A local cluster takes any part of a scale-across step: one node,
        // one node's (or block's) tasks.
        minNodes = 1;
        if (blocking == StepVars::BLOCKING_UNSPECIFIED) {
            Node* last = nullptr;
            UiList<Node>::cursor_t lc = nullptr;
            while (Node* n = s->nodes.next(lc))
                last = n;
            // There is a last node to read, because the condition above requires the step to have
            // at least one.
            minTasks = last->initiatorCount(0);
        } else if (blocking == StepVars::BLOCKING_UNLIMITED) {
            minTasks = 1;
        } else if (blocking > 0) {
            // The smallest piece is the incomplete block, if there is one: 10 instances in blocks
            // of 4 leave 2, so 2 tasks are enough; 8 instances leave nothing over, so a full block
            // of 4 is needed.
            const int r = s->firstNode()->minInstances % blocking;
            minTasks = r != 0 ? r : blocking;
        }
    }
    const char* cls = s->className();
    dprintfx(D_NOHEADER | D_FULLDEBUG | D_NEGOTIATE, 0, "\n");
    dprintfx(0, D_RESOURCE_HI, "globalResource_check:: Step %s's nodes required[min/max] = %d/%d, tasks required[min/max] = %d/%d.\n",
             s->id().chars(), minNodes, maxNodes, minTasks, maxTasks);
    bool failed = false;
    string text;
    // A refusal's text has readers, the reasons and the result, unless a
    // second walk makes them again; then only a log line written reads it.
    const bool texts = !refusalsMadeAgain || dprintf_flag_is_set(D_NEGOTIATE, 0);
    ClassRec* c = s->class_rec;
    // The daemon's record is looked up by name when the step has none. If that fails too, the
    // class tests are skipped and do not refuse.
    if (c == nullptr && cm::thecm != nullptr)
        c = cm::thecm->do_get_class(cls);
    if (c != nullptr) {
        // The planning value is used, so machines promised to planned steps are judged along with
        // those busy now.
        int a = c->num_node_avail.getVirtual();
        dprintfx(0, D_RESOURCE_HI, "globalResource_check:: Class \"%s\"'s avail machine = %d.\n", cls, a);
        // Machines are counted against the minimum only for a blocking value of 0, as a blocked
        // step's tasks may share machines in other numbers than its node count says.
        if (blocking == 0 && minNodes > a) {
            if (texts) {
                StepScheduleResult::storeGlobalScheduleResult(
                    StepScheduleResult::NOT_ENOUGH_RESOURCES,
                    "Not enough %s to start step %s, machines with available class initiators = %d, needed = %d\n",
                    "machines", s->id().chars(), a, minNodes);
                text.sprintf("Not enough %s to start step %s, available = %d, needed = %d\n", "machines", s->id().chars(), a,
                             minNodes);
                add_reason(reasons, text);
                dprintfx(D_NEGOTIATE, 0, "do_schedule_step: %s", text.chars());
            }
            // Set outside the text block, so leaving out the words never changes the decision.
            failed = true;
        }
        // The bound is lowered even when the test passes: a step that takes up to 16 nodes with 10
        // machines available goes on with 10.
        maxNodes = std::min(maxNodes, a);
        int i = c->num_init_avail.getVirtual();
        dprintfx(0, D_RESOURCE_HI, "globalResource_check:: Class \"%s\"'s avail initiator = %d.\n", cls, i);
        if (!failed && minTasks > i) {
            if (texts) {
                StepScheduleResult::storeGlobalScheduleResult(
                    StepScheduleResult::NOT_ENOUGH_RESOURCES,
                    "Not enough %s to start step %s, initiators available = %d, initiators needed = %d\n",
                    "class initiators", s->id().chars(), i, minTasks);
                text.sprintf("Not enough %s to start step %s, initiators available = %d, initiators needed = %d\n",
                             "class initiators", s->id().chars(), i, minTasks);
                add_reason(reasons, text);
                dprintfx(D_NEGOTIATE, 0, "do_schedule_step: %s", text.chars());
            }
            failed = true;
        }
        maxTasks = std::min(maxTasks, i);
    }
    // Asked only while nothing has failed, since it adds a reason and changes the step's quota
    // bits. A reached quota allows no start at all, so both bounds drop to 0 and not merely to a
    // smaller number.
    if (!failed && check_global_quotas(s, reasons) < 0) {
        maxNodes = maxTasks = 0;
        failed = true;
    }
    Limits l = limitsOf(s);
    std::string user = user_name(s);
    // The tasks in use over the current range of planning spaces.
    const StepUsage inUse = usageOf(s);
    struct TaskTest {
        int limit;
        int used;
        int bit;
        bool backfillOnly;
    } tests[] = {
        {l.userMaxTasks, inUse.user.tasks, USER_TASKS_EXCEEDED, false},
        {l.groupMaxTasks, inUse.group.tasks, GROUP_TASKS_EXCEEDED, false},
        {l.classMaxTasks, inUse.cls.tasks, CLASS_TASKS_EXCEEDED, false},
        {l.uclassMaxTasks, inUse.uclass.tasks, UCLASS_TASKS_EXCEEDED, true},
    };
    for (int i = 0; i < 4; i++) {
        const TaskTest& t = tests[i];
        if (t.backfillOnly && scheduler_type != BACKFILL)
            continue;
        switch (i) {
        case 0: dprintfx(0, D_RESOURCE_HI, "globalResource_check:: UserRec %s, max_total_tasks = %d, cur_total_tasks = %d.\n", user.c_str(), t.limit, t.used); break;
        case 1: dprintfx(0, D_RESOURCE_HI, "globalResource_check:: GroupRec %s, max_total_tasks = %d, cur_total_tasks = %d.\n", group_name(s), t.limit, t.used); break;
        case 2: dprintfx(0, D_RESOURCE_HI, "globalResource_check:: ClassRec %s, max_total_tasks = %d, cur_total_tasks = %d.\n", cls, t.limit, t.used); break;
        default: dprintfx(D_FULLDEBUG, 0, "globalResource_check:: UClassRec %s-%s, max_total_tasks = %d, cur_total_tasks = %d.\n", cls, user.c_str(), t.limit, t.used); break;
        }
        if (t.limit < 0)
            continue;
        // Reaching the limit exactly is allowed: with a limit of 100 and 90 in use, 10 more pass
        // and 11 are refused. The sum is made in 64 bits so that it cannot wrap. The bit is set
        // for the first refusal only.
        if (!failed && static_cast<long long>(t.used) + minTasks > t.limit) {
            s->stepFlags |= static_cast<unsigned int>(t.bit);
            if (texts) {
                switch (i) {
                case 0: text.sprintf("max_total_tasks(%d) exceeded for user %s. %d in use, %d needed for this step.\n", t.limit, user.c_str(), t.used, minTasks); break;
                case 1: text.sprintf("max_total_tasks(%d) exceeded for group %s. %d in use, %d needed for this step.\n", t.limit, group_name(s), t.used, minTasks); break;
                case 2: text.sprintf("max_total_tasks(%d) exceeded for class %s. %d in use, %d needed for this step.\n", t.limit, cls, t.used, minTasks); break;
                default: text.sprintf("max_total_tasks(%d) exceeded for class-user %s-%s. %d in use, %d needed for this step.\n", t.limit, cls, user.c_str(), t.used, minTasks); break;
                }
                add_reason(reasons, text);
                dprintfx(D_NEGOTIATE, 0, "globalResource_check: %s", text.chars());
            }
            failed = true;
        }
        // What is left under the limit bounds the step: a limit of 100 with 90 in use leaves 10.
        // It can fall below zero only when more is in use than the limit allows, and then the step
        // is refused already.
        maxTasks = std::min(maxTasks, t.limit - t.used);
    }
    // For the other policies the task-limit bits do not outlive this call, including one set in
    // the loop above; only backfill leaves them on the step.
    if (scheduler_type != BACKFILL)
        s->stepFlags &= ~static_cast<unsigned int>(TASK_LIMIT_BITS);
    KwCluster& cluster = resolution_cluster();
    // The request state must be set up before the question. A null machine in the next call asks
    // for the floating resources of the cluster and not for those of one machine.
    cluster.initializeResourceReqState(s->firstNode(), 0);
    int f = cluster.resolveHowManyResources(s->firstNode(), KwCluster::RESOLVE_NOW, nullptr, 0, 0);
    dprintfx(0, D_RESOURCE_HI, "globalResource_check:: Floating resource supports for step %s (STATE: %s), max_total_tasks = %d, required = %d.\n",
             s->id().chars(), s->stateName(), f, minTasks);
    // Compared with the minimum, so a step that accepts fewer tasks passes on less: with 12 tasks
    // possible, a range of 8 to 20 goes on with a bound of 12.
    if (!failed && minTasks > f) {
        if (texts) {
            text.sprintf("Floating resources allow %d tasks now, %d needed for this step.\n", f, minTasks);
            add_reason(reasons, text);
            dprintfx(D_NEGOTIATE, 0, "globalResource_check: %s", text.chars());
        }
        failed = true;
    }
    // A negative answer is not a task count and is kept out of the bound.
    if (f >= 0)
        maxTasks = std::min(maxTasks, f);
    dprintfx(D_NEGOTIATE, D_RESOURCE_HI, "globalResource_check:: With the global resource constrains, Step %s's maximum possible nodes = %d, max possible tasks = %d\n\n",
             s->id().chars(), maxNodes, maxTasks);
    // The closing summary follows the specific reason in the list. It is left out when a second
    // walk will make the refusals again and no log line would show it.
    if (failed && (!refusalsMadeAgain || dprintf_flag_is_set(D_FULLDEBUG | D_NEGOTIATE, 0))) {
        text.sprintf("Global resources could not meet the minimum nodes and/or tasks requirements: maximum possible nodes = %d, max possible tasks = %d\n",
                     maxNodes, maxTasks);
        add_reason(reasons, text);
        dprintfx(D_FULLDEBUG | D_NEGOTIATE, 0, "globalResource_check:: The step %s will be bypassed: %s\n", s->id().chars(), text.chars());
    }
    return failed;
}

// Answers from configured amounts and limits and ignores what is in use, so a result below the
// step's minimum cannot be cured by waiting. The causes go to the step's static_reasons, to which
// this method only adds.
int Scheduler::getMaxTasksPossibleOnCluster(cmStep* s)
{
    int minTasks = sum_tasks(s, false);
    KwCluster& cluster = resolution_cluster();
    cluster.initializeResourceReqState(s->firstNode(), 0);
    // Asks for the configured floating amounts, where globalResource_check asks for what is free
    // now.
    int n = cluster.resolveHowManyResources(s->firstNode(), KwCluster::RESOLVE_CONFIGURED, nullptr, 0, 0);
    string line;
    if (n < minTasks) {
        dprintfToBuf(line, D_NOHEADER, "Floating consumable resources can only support %d tasks\n", n);
        s->static_reasons += line;
    }
    Limits l = limitsOf(s);
    const char* cls = s->className();
    std::string user = user_name(s);
    // Class-user limits are applied under backfill only, as in the quota and task checks, so the
    // answer agrees with what those would refuse.
    const bool uclass = scheduler_type == BACKFILL;
    struct Row {
        int tasks, jobs;
        bool on;
    } rows[] = {{l.userMaxTasks, l.userMaxjobs, true},
                {l.groupMaxTasks, l.groupMaxjobs, true},
                {l.classMaxTasks, l.classMaxjobs, true},
                {l.uclassMaxTasks, l.uclassMaxjobs, uclass}};
    // Two passes put the task limits before the job limits in the text. They also let a job limit
    // of 0 have the last word, because the second pass sets the result to 0 after all minimums are
    // taken.
    for (int pass = 0; pass < 2; pass++)
        for (int i = 0; i < 4; i++) {
            const Row& r = rows[i];
            if (!r.on)
                continue;
            const char* name = i == 0 ? user.c_str() : (i == 1 ? group_name(s) : cls);
            if (pass == 0 && r.tasks >= 0) {
                // With floating resources for 64 tasks, a user limit of 32, no group limit and a
                // class limit of 48, the result goes 64, 32, 32, 32. A line is written only for a
                // limit below the step's minimum.
                n = std::min(n, r.tasks);
                if (r.tasks < minTasks) {
                    switch (i) {
                    case 0: dprintfToBuf(line, D_NOHEADER, "max_total_tasks = %d for user %s\n", r.tasks, name); break;
                    case 1: dprintfToBuf(line, D_NOHEADER, "max_total_tasks = %d for group %s\n", r.tasks, name); break;
                    case 2: dprintfToBuf(line, D_NOHEADER, "max_total_tasks = %d for class %s\n", r.tasks, name); break;
                    default:
                        dprintfToBuf(line, D_NOHEADER, "max_total_tasks = %d for class %s and user %s\n", r.tasks, cls, user.c_str());
                    }
                    s->static_reasons += line;
                }
            }
            // Only 0 matters here: a positive job limit lets the step start once others have
            // ended, and -1 is no limit.
            if (pass == 1 && r.jobs == 0) {
                switch (i) {
                case 0: dprintfToBuf(line, D_NOHEADER, "maxjob = %d for user %s\n", r.jobs, name); break;
                case 1: dprintfToBuf(line, D_NOHEADER, "maxjob = %d for group %s\n", r.jobs, name); break;
                case 2: dprintfToBuf(line, D_NOHEADER, "maxjob = %d for class %s\n", r.jobs, name); break;
                default: dprintfToBuf(line, D_NOHEADER, "maxjob = %d for class %s and user %s\n", r.jobs, cls, user.c_str());
                }
                s->static_reasons += line;
                n = 0;
            }
        }
    dprintfx(D_NEGOTIATE, D_RESERVATION_HI,
             "AR: %s: step %s: max_total_tasks=%d/%d/%d/%d(user/group/class/uclass), maxjobs=%d/%d/%d/%d(user/group/class/uclass)\n",
             "int Scheduler::getMaxTasksPossibleOnCluster(cmStep*)", s->id().chars(), l.userMaxTasks, l.groupMaxTasks,
             l.classMaxTasks, l.uclassMaxTasks, l.userMaxjobs, l.groupMaxjobs, l.classMaxjobs, l.uclassMaxjobs);
    return n;
}

bool Scheduler::getStartClassConstraints(const StartClassRule* rule, const char* className, int& allLimit, int& classLimit)
{
    // Both results are set before anything can return, so a caller may read them even after false.
    allLimit = classLimit = INT_MAX;
    if (rule == nullptr)
        return false;
    bool matched = false;
    // The walk ends with the shorter of the two lists, so a name without a limit is ignored. If a
    // name occurs twice, the later limit replaces the earlier one.
    for (size_t i = 0; i < rule->names.size() && i < rule->limits.size(); i++) {
        if (rule->names[i] == "avaduzozes") {
            allLimit = rule->limits[i];
            matched = true;
        } else if (className && rule->names[i] == className) {
            classLimit = rule->limits[i];
            matched = true;
        }
    }
    return matched;
}

// ---------------------------------------------------------------- slots

int Scheduler::check_rset_usage(cmStep* s, Node* n, Machine_Allocation* a, int when, int& tasks)
{
    dprintfx(0, D_PERF_DETAIL_HI, "check_rset_usage: Entered\n");
    cmMachine* m = a != nullptr ? a->machine : nullptr;
    StepVars* v = s->stepVars();
    // A step that asks for a particular SMT setting is not placed here at all: the answer is no
    // limit, and no usage is added to the allocation.
    if (v != nullptr && v->smtRequired != StepVars::SMT_AS_IS) {
        tasks = INT_MAX;
        return 0;
    }
    // Without a machine or node nothing can be placed. The code is the one the slot and resource
    // checks also give for a refused machine.
    if (m == nullptr || n == nullptr) {
        tasks = 0;
        return -2;
    }
    // A node's tasks per machine, all needed; a blocked step's tasks one by
    // one, as many wanted as its blocks can hold (its node's instances,
    // unless the step variables name a count).
    int needed = n->initiatorCount(0);
    int second = needed;
    if (v != nullptr && v->blocking != StepVars::BLOCKING_UNSPECIFIED) {
        needed = 1;
        // A positive count from the step variables wins. Otherwise a node of up to 12 instances
        // wants 12 single tasks, and a node with none still wants 1.
        second = v->rsetValue > 0 ? v->rsetValue : std::max(1, n->maxInstances);
    }
    const RSetReq& req = s->rsetReq();
    std::vector<RSetUsage*> found;
    int pref = 0;
    // The last machine result is shared state. Clearing it first makes sure that the text read
    // further down comes from this check and not from an earlier machine.
    StepScheduleResult::clearLastMachineResult();
    const int rc = m->checkRSetUsage(req, needed, second, found, when, tasks, pref);
    // Placements for any other time are only a question: the usages found belong to this method
    // and are deleted, leaving the allocation as it was.
    if (when != 0 || found.empty()) {
        for (RSetUsage* u : found)
            delete u;
    } else {
        std::vector<CpuUsage*> cpus;
        std::vector<KwAdapterUsage*> adapters;
        const bool adaptersKept =
            req.mcm.adapterAffinity != MCM_ADAPTER_NONE && req.mcm.adapterAffinity != MCM_NOT_GIVEN;
        // The CPU and adapter usages are referenced before their holder is deleted, so that they
        // survive it. A missing CPU usage is kept as null, which keeps the number of entries equal
        // to the number of usages found.
        for (RSetUsage* u : found) {
            CpuUsage* c = u->cpuUsage();
            if (c != nullptr)
                c->get_ref("Scheduler::check_rset_usage");
            cpus.push_back(c);
            if (KwAdapterUsage* au = u->adapterUsage())
                if (adaptersKept) {
                    au->get_ref("Scheduler::check_rset_usage");
                    adapters.push_back(au);
                }
            delete u;
        }
        // Adapters for only some tasks: the CPUs go without them.
        if (static_cast<int>(adapters.size()) < needed || adapters.size() != cpus.size()) {
            for (KwAdapterUsage* au : adapters)
                au->rel_ref("Scheduler::check_rset_usage");
            adapters.clear();
        }
        a->addUsages(cpus.begin(), cpus.end(), adapters.begin(), adapters.end(), tasks, pref);
        // These are the references taken in the loop above; they are given back only after the
        // allocation has been handed the usages.
        for (CpuUsage* c : cpus)
            if (c != nullptr)
                c->rel_ref("Scheduler::check_rset_usage");
        for (KwAdapterUsage* au : adapters)
            au->rel_ref("Scheduler::check_rset_usage");
        if (affinity_preferred(s) && pref < -1)
            dprintfx(D_NEGOTIATE, 0, "AFNT:#Scheduler# check_rset_usages pref_level %d \n", pref);
    }
    // What the machine's check stored as its reason is what the user is
    // told of the machine when a placement finds it short.
    const StepScheduleResult::MachineResult& why = StepScheduleResult::lastMachineResult();
    // A line is added only when the machine is short for a start now and the code is a refusal. A
    // preference that cannot be met comes back as 0 and leaves no reason.
    if (when == 0 && tasks < needed && rc != 0 && !why.text.empty()) {
        string line;
        line.sprintf("Machine %s: %s", m->name.chars(), why.text.c_str());
        // The stored text is known not to be empty here, so there is a last character to look at.
        // The newline keeps the next reason on its own line.
        if (line.chars()[line.length() - 1] != '\n')
            line += "\n";
        add_reason(reasons, line);
    }
    dprintfx(D_NEGOTIATE, 0, "AFNT:#Scheduler# check_rset_usages %s rc_rset_ins %d rc_reason = %d\n",
             tasks < needed ? "FAILS" : "PASSES", tasks, rc);
    dprintfx(0, D_PERF_DETAIL_HI, "check_rset_usage: Exiting(%d)\n", rc);
    return rc;
}

// Starts from the machine's starters and lowers the count with each test. With 16 starters, 5
// initiators free in the class, 4 starters free and consumables for 6 tasks, the result is 4. The
// count means something only when 0 is returned; after -2 it has not been set.
int Scheduler::get_free_machine_slots(cmStep* s, Node* n, Machine_Allocation* a, int& slots, bool reusable, string& reasons)
{
    cmMachine* m = a->machine;
    string why;
    // Only -1 stops here. An "sn_single" failure, given as 1, goes on to the adapter check at the
    // end.
    if (check_machine(s, m, reusable, reasons) == -1)
        return -2;
    slots = m->max_starters;
    const char* cls = s->className();
    auto rc = m->runclasses.find(cls);
    if (rc == m->runclasses.end()) {
        TRACE(D_NEGOTIATE, 0, "Machine %s no longer has the runclass to run the job step %s, no machine slots available\n",
                 m->name.chars(), s->id().chars());
        why.sprintf("Machine %s does not support job class %s.\n", m->name.chars(), cls);
        add_reason(reasons, why);
        return -1;
    }
    const RunClassRec& r = rc->second;
    if (r.count >= r.max) {
        TRACE(D_NEGOTIATE, 0, "RunClass %s is busy: tasks_running(real, virt)=(%d, %d) max=%d, no machine slots available\n",
                 cls, r.count.getReal(), r.count.getVirtual(), r.max);
        why.sprintf("Machine %s cannot be used: class initiators = %d for class %s, %d is in use, %d is reserved.\n",
                    m->name.chars(), r.max, cls, r.count.getReal(), r.count.getVirtual());
        add_reason(reasons, why);
        return -1;
    }
    // At least 1 is left, because a class with no free initiator has returned above; the same
    // holds for the starters below.
    slots = std::min(slots, r.max - r.count);
    if (m->tasks_running >= m->max_starters) {
        TRACE(D_NEGOTIATE, 0, "Machine %s is busy: tasks_running(real, virt)=(%d, %d) max_starters=%d, no machine slots available\n",
                 m->name.chars(), m->tasks_running.getReal(), m->tasks_running.getVirtual(), m->max_starters);
        why.sprintf("Machine %s cannot be used: MAX_STARTERS = %d, %d is in use, %d is reserved\n", m->name.chars(),
                    m->max_starters, m->tasks_running.getReal(), m->tasks_running.getVirtual());
        add_reason(reasons, why);
        return -1;
    }
    slots = std::min(slots, m->max_starters - m->tasks_running);
    KwCluster& cluster = resolution_cluster();
    cluster.initializeResourceReqState(n, 0);
    // The machine's resources are made ready before the machine-bound question; the first of the
    // two questions concerns the floating resources and names no machine.
    m->initResolveResources();
    int f = cluster.resolveHowManyResources(n, KwCluster::RESOLVE_NOW, nullptr, 0, 0);
    int g = cluster.resolveHowManyResourcesAllMpls(n, KwCluster::RESOLVE_NOW, m);
    // A task needs both floating and machine resources, so the scarcer one decides: 10 and 6 give
    // 6, and 0 in either refuses the machine.
    int k = std::min(f, g);
    if (k <= 0) {
        TRACE(D_NEGOTIATE, 0, "CONS: Consumable resource check failed in machine %s for step %s : Scheduler::get_free_machine_slots().\n",
                 m->name.chars(), s->id().chars());
        why.sprintf("Machine %s does not have enough consumable resources.\n", m->name.chars());
        add_reason(reasons, why);
        return -1;
    }
    slots = std::min(slots, k);
    int t = INT_MAX;
    if (asks_for_rset(m, s)) {
        int c = check_rset_usage(s, n, a, 0, t);
        // A code of 0 with no task placed leaves the slots as they are, so an unmet wish costs the
        // machine nothing.
        if (c == 0 && t <= 0) {
            // A preference the machine cannot meet: the step may run here
            // all the same, and the later checks decide.
            TRACE(D_NEGOTIATE, 0,
                  "AFNT : RSET check fails on %s for %s. still returining success since affinity is requested as "
                  "preference\n",
                  m->name.chars(), s->id().chars());
        } else {
            if (t <= 0) {
                TRACE(D_NEGOTIATE, 0, "AFNT : RSET check fails on machine %s for step %s\n", m->name.chars(), s->id().chars());
                why.sprintf("Machine %s cannot be used: cannot meet the affinity requirement.\n", m->name.chars());
                add_reason(reasons, why);
            }
            // The placement count takes part in the minimum even when the code is a refusal, but
            // that code is returned just below.
            slots = std::min(slots, t);
        }
        if (c != 0)
            return c;
    }
    // Asked last, after the cheaper counts have had their chance to refuse, and only for a step
    // that has adapter requirements.
    if (s->adapterReqs.count > 0) {
        int ad = check_adapter_usage(s, n, a, 0, 2);
        if (ad <= 0) {
            TRACE(D_NEGOTIATE, 0, "Adapter check fails in machine %s for step %s\n", m->name.chars(), s->id().chars());
            why.sprintf("Machine %s cannot be used: adapter requirement cannot be met.\n", m->name.chars());
            add_reason(reasons, why);
            return 1;
        }
        slots = std::min(slots, ad);
    }
    return 0;
}

// Tests whether one whole instance of the node fits, where get_free_machine_slots counts single
// tasks. With reusable set, starters, class and consumables are not tested, leaving the adapter,
// affinity and machine checks.
int Scheduler::check_resources(cmStep* s, Node* n, Machine_Allocation* a, bool reusable, string& reasons)
{
    cmMachine* m = a->machine;
    TRACE(0, D_PERF_DETAIL_HI, "check_resources: Entered\n");
    if (check_machine(s, m, reusable, reasons) == -1)
        return -2;
    TRACE(D_NEGOTIATE, 0, "Checking resources on machine %s for step %s\n", m->name.chars(), s->id().chars());
    const char* cls = s->className();
    const int inits = n->initiatorCount(0);
    const int dstg = is_data_stage(cls);
    string why;
    if (!reusable) {
        // Against the planning space: a booked start holds its starters
        // there, and a victim the preemption search counts as gone has
        // given its own back.
        string delayed;
        // The top dogs are asked only if the starters suffice, so a filled text means that a
        // START_CLASS rule was the cause. In both cases the MAX_STARTERS reason follows.
        if (starters_short(dstg, inits, m) || delays_top_dog(s, m, inits, dstg, true, nullptr, delayed)) {
            if (!delayed.empty())
                add_reason(reasons, delayed);
            TRACE(D_NEGOTIATE, 0, "Machine %s is busy: steps_running(r,v)=(%d, %d) tasks_running(r,v)=(%d, %d) max_starters=%d dstg_tasks_running(r,v)=(%d, %d) dstg_max_starters=%d\n",
                     m->name.chars(), m->steps_running.getReal(), m->steps_running.getVirtual(), m->tasks_running.getReal(), m->tasks_running.getVirtual(), m->max_starters,
                     m->dstg_tasks_running.getReal(), m->dstg_tasks_running.getVirtual(), m->dstg_max_starters);
            if (dstg)
                why.sprintf("Machine %s cannot be used: MAX_STARTERS = %d, %d is in use, %d is reserved, %d is needed\n",
                            m->name.chars(), m->dstg_max_starters, m->dstg_tasks_running.getReal(), m->dstg_tasks_running.getVirtual(), inits);
            else
                why.sprintf("Machine %s cannot be used: MAX_STARTERS = %d, %d is in use, %d is reserved, %d is needed\n",
                            m->name.chars(), m->max_starters, m->tasks_running.getReal(), m->tasks_running.getVirtual(), inits);
            add_reason(reasons, why);
            return -1;
        }
        auto rc = m->runclasses.find(cls);
        if (rc == m->runclasses.end()) {
            TRACE(D_NEGOTIATE, 0, "Machine %s no longer has the runclass to run the job step %s\n", m->name.chars(),
                     s->id().chars());
            why.sprintf("Machine %s does not support job class %s.\n", m->name.chars(), cls);
            add_reason(reasons, why);
            return -1;
        }
        // A reference into the machine's own table, so the top dog test below reads the live count
        // of this class.
        const RunClassRec& r = rc->second;
        // The steps waiting are the class's admitted Idle steps.
        ClassRec* c = s->class_rec;
        if (c == nullptr && cm::thecm != nullptr)
            c = cm::thecm->do_get_class(cls);
        // The class record is fetched for this line alone; the decision does not use it, and a
        // missing one prints 0 steps waiting.
        TRACE(D_NEGOTIATE, 0, "Checking class %s max=%d count(r, v)=(%d, %d) steps waiting=%d\n", cls,
                 dstg ? m->dstg_max_starters : m->max_starters, r.count.getReal(), r.count.getVirtual(),
                 c != nullptr ? c->step_queue.count() : 0);
        // All tasks of the instance must fit: with a maximum of 4 and 3 reserved, 1 task passes
        // and 2 are refused. The text for delays is still empty here, as the earlier test returns
        // whenever it fills it.
        if (r.max < inits + r.count.getVirtual() || delays_top_dog(s, m, inits, dstg, false, &r, delayed)) {
            if (!delayed.empty())
                add_reason(reasons, delayed);
            TRACE(D_NEGOTIATE, 0, "RunClass %s is busy: tasks_running(r, v)=(%d, %d) max=%d\n", cls, r.count.getReal(), r.count.getVirtual(), r.max);
            if (dstg)
                why.sprintf("Machine %s cannot be used: class initiators = %d for class %s, %d is in use, %d is reserved, %d is needed\n",
                            m->name.chars(), m->dstg_max_starters, cls, r.count.getReal(), m->dstg_tasks_running.getVirtual(), inits);
            else
                why.sprintf("Machine %s cannot be used: class initiators = %d for class %s, %d is in use, %d is reserved, %d is needed\n",
                            m->name.chars(), r.max, cls, r.count.getReal(), r.count.getVirtual(), inits);
            add_reason(reasons, why);
            return -1;
        }
    }
    if (asks_for_rset(m, s)) {
        // Starts at no limit, so only a check that really placed nothing can bring it to 0.
        int t = INT_MAX;
        int c = check_rset_usage(s, n, a, 0, t);
        if (t == 0 && c == 0) {
            // A preference the machine cannot meet: the later checks decide.
            TRACE(D_NEGOTIATE, 0,
                  "AFNT : RSET check fails on %s for %s, still returining success since affinity is requested as "
                  "preference\n",
                  m->name.chars(), s->id().chars());
        } else if (t == 0) {
            TRACE(D_NEGOTIATE, 0, "AFNT : RSET check fails on machine %s for step %s\n", m->name.chars(), s->id().chars());
            why.sprintf("Machine %s cannot be used: cannot meet the affinity requirement.\n", m->name.chars());
            add_reason(reasons, why);
            TRACE(0, D_PERF_DETAIL_HI, "check_resources: Exiting(%d)\n", __LINE__);
            return c;
        }
    }
    // An adapter failure is remembered and not returned at once, so a shortage of consumables is
    // reported as well. If both fail, -1 is returned in place of 1.
    int adapterFailed = 0;
    if (s->adapterReqs.count > 0 && check_adapter_usage(s, n, a, 0, 2) == 0) {
        TRACE(D_NEGOTIATE, 0, "Machine %s does not have free adapter to run the job step %s\n", m->name.chars(), s->id().chars());
        why.sprintf("Machine %s cannot be used: cannot meet the adapter requirement.\n", m->name.chars());
        add_reason(reasons, why);
        adapterFailed = 1;
    }
    if (!reusable && consumables_short(n, m)) {
        why.sprintf("Machine %s does not have enough consumable resources.\n", m->name.chars());
        add_reason(reasons, why);
        return -1;
    }
    TRACE(0, D_PERF_DETAIL_HI, "check_resources: Exiting(%d)\n", __LINE__);
    return adapterFailed;
}
