#include "scheduler/scheduler.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>

#include <sys/time.h>

#include "scheduler/accumulator.h"
#include "model/class_rec.h"
#include "cm/cm.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "records/job/step_schedule_result.h"
#include "preempt/job_start_preempt_collection.h"
#include "preempt/preempt_resources_tracker.h"
#include "foundation/concurrency/thread.h"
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

#include "model/group_rec.h"
#include "records/job/consumable_resolver.h"
#include "scheduler/machine_allocation.h"
#include "model/user_rec.h"
#include "foundation/wire/bit_array.h"
#include "kwapi/config/config_reader.h"
#include "records/job/credential.h"
#include "records/job/rset_req.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_resource.h"
#include "records/machine/kw_adapter.h"

const char* const Hard::NOT_ENOUGH_RESOURCES = "Not enough resources to start now.";

namespace {

void take_step(cmStep* s, void* a, void*)
{
    s->get_ref("take_step");
    static_cast<std::vector<cmStep*>*>(a)->push_back(s);
}

void list_machine_into(cmMachine* m, void* a, void*)
{
    static_cast<std::vector<cmMachine*>*>(a)->push_back(m);
}

void take_machine_into(cmMachine* m, void* a, void*)
{
    m->get_ref("take_machine");
    static_cast<std::vector<cmMachine*>*>(a)->push_back(m);
}


}  // namespace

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

namespace {

// A wall-clock limit narrowed to 32 bits (-1 stays -1).
int limit32(long long v) { return static_cast<int>(v); }

}  // namespace

void Scheduler::manage_wallclockqueue(cmStep* s)
{
    cm* d = cm::thecm;
    if (d == nullptr || s == nullptr)
        return;
    StepVars* v = s->stepVars();
    const int state = s->state();
    const bool queued = state == Step::PENDING || state == Step::RUNNING;
    const bool leaves = state == Step::IDLE || state == Step::COMPLETED || state == Step::REMOVED;
    const char* id = s->id().chars();
    // A queued step is filed again, so that a moved end time moves it in
    // the queue. An end time of 0 (not set by a start yet) would expire at
    // once: such a step waits for the start to set it.
    if (v != nullptr && limit32(v->wallClockLimit.hard) != -1) {
        if (queued && s->hardEndTime > 0) {
            d->wallClockHardQueue.dequeue(s);
            d->wallClockHardQueue.enqueue(s);
            dprintfx(D_NEGOTIATE, 0, "Scheduler::manage_wallclockqueue::added Step %s with end_time of %d to wallclockhardqueue\n",
                     id, s->hardEndTime);
        } else if (leaves) {
            d->wallClockHardQueue.dequeue(s);
            dprintfx(D_NEGOTIATE, 0, "Scheduler::manage_wallclockqueue:: removed Step %s removed from wallclockhardqueue\n", id);
        }
    }
    if (v != nullptr && limit32(v->wallClockLimit.soft) != -1) {
        if (queued && s->softEndTime > 0) {
            d->wallClockSoftQueue.dequeue(s);
            d->wallClockSoftQueue.enqueue(s);
            dprintfx(D_NEGOTIATE, 0, "Scheduler::manage_wallclockqueue::Step %s with end_time of %d to wallclocksoftqueue\n", id,
                     s->softEndTime);
        } else if (leaves) {
            d->wallClockSoftQueue.dequeue(s);
            dprintfx(D_NEGOTIATE, 0, "Scheduler::manage_wallclockqueue:: removed Step %s from wallclocksoftqueue\n", id);
        }
    }
}

void Scheduler::scheduler_init()
{
    static const char* const fn = "Scheduler::scheduler_init";
    cm* d = cm::thecm;
    if (d == nullptr)
        return;
    // Class domains 1, 2, 3, ... in class order.
    int next = 1;
    for (auto& c : d->classes)
        c.second->domain = next++;
    // Each machine of the server path joins the first known domain among
    // its classes, or makes the smallest of them (99999999 without any
    // class) a new one; all its classes take the machine's domain.
    std::vector<int> known;
    std::vector<cmMachine*> machines;
    d->serverpath.scan(&take_machine_into, &machines, nullptr);
    for (cmMachine* m : machines) {
        const char* name = m->name.chars();
        dprintfx(D_LOCKING, 0, " LOCK: Requested lock for cm_machine for machine %s in Scheduler::scheduler_init\n", name);
        m->cmLock.p();
        dprintfx(D_LOCKING, 0, " LOCK: Acquired lock for cm_machine for machine %s in Scheduler::scheduler_init\n", name);
        int domain = 99999999;
        int existing = 0;
        std::vector<ClassRec*> classes;
        for (auto& r : m->runclasses) {
            ClassRec* c = d->do_get_class(r.first.c_str());
            if (c != nullptr)
                classes.push_back(c);
        }
        if (!classes.empty()) {
            int smallest = INT_MAX;
            for (ClassRec* c : classes) {
                if (std::find(known.begin(), known.end(), c->domain) != known.end()) {
                    domain = c->domain;
                    existing = 1;
                    break;
                }
                smallest = std::min(smallest, c->domain);
            }
            if (!existing)
                domain = smallest;
        }
        for (ClassRec* c : classes)
            c->domain = domain;
        if (!existing)
            known.push_back(domain);
        dprintfx(D_NEGOTIATE, 0, "For machine %s, existing domain is %d, its domain is %d\n", name, existing, domain);
        m->cmLock.v();
        dprintfx(D_LOCKING, 0, " LOCK: Released lock for cm_machine for machine %s in ::scheduler_init\n", name);
        m->rel_ref(fn);
    }
    number_of_domains = static_cast<int>(known.size());
    dprintfx(D_NEGOTIATE, 0, "Number of domains is %d\n", number_of_domains);
}

const char* Scheduler::kindName() const
{
    switch (kind) {
    case BACKFILL: return "BACKFILL";
    case API: return "API";
    default: return "Hold_and_Defer";
    }
}


// The cluster whose resolutions the checks ask (the configuration's own;
// a process that has read none resolves through an empty record).
static KwCluster& resolution_cluster()
{
    static KwCluster none;
    return KwConfig::this_cluster != nullptr ? *KwConfig::this_cluster : none;
}

namespace {

// Whether the machine's consumable resources fall short of one instance
// of the node.
bool consumables_short(Node* n, cmMachine* m)
{
    KwCluster& cluster = resolution_cluster();
    cluster.initializeResourceReqState(n, 0);
    return cluster.resolveResourcesAllMpls(n, KwCluster::RESOLVE_NOW, m) < 0;
}

}  // namespace

// The trace lines of the per-machine loops: the flags are tested once per
// map or placement, not once per line.
#define TRACE(...)                       \
    do {                                 \
        if (tracing())                   \
            dprintfx(__VA_ARGS__);       \
    } while (0)

bool Scheduler::tracing() const
{
    if (traceOn >= 0)
        return traceOn != 0;
    return dprintf_flag_is_set(D_NEGOTIATE | D_FULLDEBUG | D_LOCKING,
                               D_RESERVATION_HI | D_RESOURCE_HI | D_PERF_HI | D_PERF_DETAIL_HI) != 0;
}

Scheduler::TraceScope::TraceScope(Scheduler& s) : sched(s), saved(s.traceOn)
{
    s.traceOn = -1;
    s.traceOn = s.tracing() ? 1 : 0;
}

Scheduler::TraceScope::~TraceScope() { sched.traceOn = saved; }

void Scheduler::add_reason(string& reasons, const string& text)
{
    // The scheduler's own list keeps an index of its texts, since a step
    // may collect one text per machine it was refused by. Only this
    // function appends to that list; emptying it starts a new index.
    if (&reasons == &this->reasons) {
        if (reasons.chars()[0] == '\0' && reasonsPending.empty())
            reasonIndex.clear();   // emptied: a new list
        if (reasonIndex.insert(text.chars()).second)
            reasonsPending += text.chars();
        return;
    }
    if (strstr(reasons.chars(), text.chars()) == nullptr)
        reasons += text;
}

const string& Scheduler::reason_text()
{
    if (!reasonsPending.empty()) {
        reasons += reasonsPending.c_str();
        reasonsPending.clear();
    }
    return reasons;
}

void Scheduler::clear_reasons()
{
    reasons = "";
    reasonsPending.clear();
    reasonIndex.clear();
}

std::string Scheduler::vmImageAlgorithm()
{
    return ConfigStore::instance().get_string("VM_IMAGE_ALGORITHM");
}

int Scheduler::check_machine(cmStep* s, cmMachine* m, bool reusable, string& reasons)
{
    int r = 0;
    string why;
    if (!reusable) {
        // Phase A: availability.
        int maxSteps = cm::thecm ? cm::thecm->maxStepsRunningPerMachine : INT_MAX;
        if (m->stateFlags & cmMachine::SERVERPATH_CHANGE) {
            why.sprintf("Machine %s is no longer available.\n", m->name.chars());
            r = -1;
        } else if ((s->nodeUsage == Step::NOT_SHARED || s->nodeUsage == Step::SLICE_NOT_SHARED) && m->steps_running > 0) {
            why.sprintf("Machine %s is running steps. This step asks for not shared nodes.\n", m->name.chars());
            r = -1;
        } else if (m->exclusive_use != 0) {
            why.sprintf("Machine %s is being used exclusively by another step.\n", m->name.chars());
            r = -1;
        } else if (maxSteps < INT_MAX && m->steps_running >= maxSteps) {
            // No advance reservation holds a machine in this release, so
            // none overlaps the step here.
            why.sprintf("Machine %s has %d steps running. Scheduling a new step would exceed the number of allowed steps %d.\n",
                        m->name.chars(), m->steps_running.getReal(), maxSteps);
            r = -1;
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
            TRACE(D_NEGOTIATE, 0, "Step %s: %s", s->id().chars(), why.chars());
            add_reason(reasons, why);
        }
        // Phase B: memory. The extended test counts free real memory (and
        // free large pages) with the swap space; a machine that failed
        // phase A gets the default test.
        StepVars* v = s->stepVars();
        long long image = v ? v->imageSize : 0;
        string mem;
        if (r == 0 && vmImageAlgorithm() == "free_paging_space_plus_free_real_memory") {
            auto pos = [](long long x) { return x < 0 ? 0LL : x; };
            long long swap = pos(m->swap_space);
            long long freeReal = pos(m->free_real_memory) * 1024;
            long long largePages = pos(m->large_page_size) * pos(m->large_page_free) / 1024;
            if (v && v->largePage == 2) {
                if (largePages < image)
                    mem.sprintf("Step %s has specified large_page = M. The free Large Page memory (%lld KB) of machine %s is less than the image_size requirement (%lld KB) of step.\n",
                                s->id().chars(), largePages, m->name.chars(), image);
            } else if (v && v->largePage == 1) {
                if (swap + freeReal + largePages < image)
                    mem.sprintf("Sum of swap space (%lld KB), free real memory (%lld KB), and free Large Page memory (%lld KB) of machine %s is less than  image_size requirement (%lld KB) of Step %s.\n",
                                swap, freeReal, largePages, m->name.chars(), image, s->id().chars());
            } else if (swap + freeReal < image) {
                mem.sprintf("Sum of swap space (%lld KB), and free real memory (%lld KB) of machine %s is less than image_size requirement (%lld KB) of Step %s.\n",
                            swap, freeReal, m->name.chars(), image, s->id().chars());
            }
        } else if (v && v->largePage == 2)
            mem.sprintf("Step %s has specified large_page = M. Machine %s can not be used for this step unless vm_image_algorithm = free_paging_space_plus_free_real_memory.\n",
                        s->id().chars(), m->name.chars());
        else if (m->swap_space < image)
            mem.sprintf("Swap space (%lld KB) of %s does not meet image_size requirement (%lld KB) of Step %s.\n",
                        m->swap_space, m->name.chars(), image, s->id().chars());
        if (!mem.empty()) {
            TRACE(D_NEGOTIATE, 0, "%s", mem.chars());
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
            TRACE(D_NEGOTIATE, 0, "%s", d.chars());
            add_reason(reasons, d);
            return -1;
        }
        UiList<RejectedStepMach>::cursor_t cur = nullptr;
        while (RejectedStepMach* rj = s->rejectList.next(cur))
            if (rj->machine == m) {
                string d;
                d.sprintf("\tStep %s was recently rejected by machine %s\n", s->id().chars(), m->name.chars());
                add_reason(reasons, d);
                TRACE(D_NEGOTIATE, 0, "Machine %s has been rejected before and will not be used.\n", m->name.chars());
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
    TRACE(D_FULLDEBUG, 0, "check_machine result is %d.\n", r);
    return r;
}

namespace {

// The START_CLASS rule of a class in the configuration in force (null for
// none), looked up once per class and generation: every machine check
// asks for it.
const StartClassRule* cachedStartClass(const char* cls)
{
    static std::mutex guard;
    static std::map<std::string, std::unique_ptr<StartClassRule>> rules;
    static int generation = -1;
    ConfigStore& cs = ConfigStore::instance();
    std::lock_guard<std::mutex> g(guard);
    if (generation != cs.generation()) {
        rules.clear();
        generation = cs.generation();
    }
    auto it = rules.find(cls);
    if (it == rules.end())
        it = rules.emplace(cls, std::unique_ptr<StartClassRule>(cs.getCMStartclass(cls))).first;
    return it->second.get();
}

}  // namespace

int Hard::checkStartClass(cmStep* s, bool)
{
    int r = 0;
    string reason;
    UiList<Node>::cursor_t nc = nullptr;
    while (Node* n = s->nodes.next(nc)) {
        UiList<AttributedList<KwMachine, NodeMachineUsage>::AttributedAssociation>::cursor_t mc = nullptr;
        while (auto* a = n->machineList().associations.next(mc)) {
            cmMachine* m = dynamic_cast<cmMachine*>(a->object);
            if (m == nullptr)
                break;
            r = checkStartClass(s, m, reason);
            if (r < 0)
                return r;
        }
    }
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
    const StartClassRule* own = cachedStartClass(cls);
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
    const StartClassRule* all = cachedStartClass("avaduzozes");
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

// ---------------------------------------------------------------- map of usable machines

std::string Scheduler::machineMode(cmMachine* m)
{
    // The modes of the configuration in force, looked up once per machine
    // and generation: the map evaluates every machine for every step.
    static std::mutex guard;
    static std::map<std::string, std::string> modes;
    static int generation = -1;
    ConfigStore& cs = ConfigStore::instance();
    std::lock_guard<std::mutex> g(guard);
    if (generation != cs.generation()) {
        modes.clear();
        generation = cs.generation();
    }
    auto it = modes.find(m->name.chars());
    if (it != modes.end())
        return it->second;
    std::string mode;
    if (ConfigStanza* st = cs.find_stanza(m->name.chars(), STANZA_MACHINE)) {
        if (const char* v = st->value("machine_mode"))
            mode = v;
        st->rel_ref("Scheduler::machineMode");
    }
    modes[m->name.chars()] = mode;
    return mode;
}

int Scheduler::checkStepRequirements(cmStep* s, cmMachine* m)
{
    int r = 0;
    UiList<Node>::cursor_t nc = nullptr;
    while (Node* n = s->nodes.next(nc)) {
        const char* text = n->requirements.chars();
        while (*text == ' ' || *text == '\t')
            text++;
        if (*text == '\0')
            continue;
        // The user's text is an expression of its own: it is never pasted
        // into a statement, so nothing in it can reach beyond it.
        ExprError err = {0, 0, nullptr};
        EXPR* e = scan_expr_text("REQUIREMENTS", text, &err);
        int ok = 0;
        if (e == nullptr || evaluate_bool(e, &ok, s, m, nullptr) < 0)
            r = MAP_REQ_UNDETERMINED;
        else if (ok == 0 && r == 0)
            r = MAP_REQ_NOT_MET;
        if (e)
            free_expr(e);
        if (r == MAP_REQ_UNDETERMINED)
            break;
    }
    return r;
}

int Scheduler::map_is_stale(cmStep* s) const
{
    cm* d = cm::thecm;
    int machines = d ? d->nextMachineNumber : 0;
    return s->map_length < machines || s->recreate_step_vector > 0 || s->map_time <= domain_changed_time.load();
}

void Scheduler::inform_changes(cmMachine* m)
{
    const int now = static_cast<int>(Timer::now());
    domain_changed_time = now;
    if (m != nullptr)
        m->change_time = now;
    dprintfx(D_FULLDEBUG, 0, "inform_changes: machine %s has changes which cause bit map to be refreshed, time is %d\n",
             m ? m->name.chars() : "", now);
}

void Scheduler::create_vector_map(cmStep* s)
{
    StepVars* v = s->stepVars();
    Job* j = s->job();
    if (v == nullptr || !(v->flags & StepVars::COSCHEDULE) || j == nullptr) {
        do_create_vector_map(s);
        return;
    }
    UiList<JobStep>::cursor_t cur = nullptr;
    for (JobStep* o = j->stepList.steps.next(cur); o != nullptr; o = j->stepList.steps.next(cur)) {
        cmStep* c = dynamic_cast<cmStep*>(o);
        StepVars* ov = c ? c->stepVars() : nullptr;
        if (c == nullptr || ov == nullptr || !(ov->flags & StepVars::COSCHEDULE))
            continue;
        do_create_vector_map(c);
    }
}

namespace {

// The node at position i of the step's node list.
Node* node_at(cmStep* s, int i)
{
    UiList<Node>::cursor_t nc = nullptr;
    Node* n = nullptr;
    for (int k = 0; k <= i; k++)
        n = s->nodes.next(nc);
    return n;
}

Node* last_node(cmStep* s)
{
    UiList<Node>::cursor_t nc = nullptr;
    Node* last = nullptr;
    while (Node* n = s->nodes.next(nc))
        last = n;
    return last;
}

int clamp_int(long long v) { return v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : static_cast<int>(v)); }

// The nodes in task-geometry order: largest nodes (most tasks) first.
std::vector<Node*> geometry_order(cmStep* s)
{
    std::vector<Node*> out;
    UiList<Node>::cursor_t nc = nullptr;
    while (Node* n = s->nodes.next(nc))
        out.push_back(n);
    std::stable_sort(out.begin(), out.end(),
                     [](Node* a, Node* b) { return a->initiatorCount(0) > b->initiatorCount(0); });
    return out;
}

int node_index(cmStep* s, Node* wanted)
{
    UiList<Node>::cursor_t nc = nullptr;
    int i = 0;
    while (Node* n = s->nodes.next(nc)) {
        if (n == wanted)
            return i;
        i++;
    }
    return -1;
}

}  // namespace

void Scheduler::evaluate_map_machine(cmStep* s, cmMachine* m, int perMachineMin)
{
    const int mn = m->machineNumber;
    const char* cls = s->className();
    StepScheduleResult::setupMachineScheduleResult(m->name.chars());
    int& result = s->max_machine_tasks[mn];
    result = 0;
    if (mapClass != cls)
        mapClass = cls;
    auto rc = m->runclasses.find(mapClass);
    if (rc == m->runclasses.end()) {
        result = MAP_NO_CLASS;
        return;
    }
    std::string mode = machineMode(m);
    TRACE(D_NEGOTIATE, 0, "create_vector_map: pass runclass check\n");
    TRACE(D_NEGOTIATE, 0, "create_vector_map: machine %s mode is %s\n", m->name.chars(), mode.c_str());
    Job* j = s->job();
    int interactive = j != nullptr && j->isInteractive();
    if ((!interactive && mode == "interactive") || (interactive && mode == "batch")) {
        result = MAP_MODE;
        return;
    }
    TRACE(D_NEGOTIATE, 0, "create_vector_map: pass machine mode check\n");
    KwCluster& cluster = resolution_cluster();
    cluster.initializeResourceReqState(s->firstNode(), 0);
    int resources = cluster.resolveHowManyResources(s->firstNode(), KwCluster::RESOLVE_CONFIGURED, m, 0, 0);
    if (resources < perMachineMin) {
        result = MAP_CONSUMABLES;
        return;
    }
    int dstg = strcasecmp(cls, "data_stage") == 0;
    int maxStarters = dstg ? m->dstg_max_starters : m->max_starters;
    if (maxStarters < 0)
        maxStarters = INT_MAX;
    int initiators = rc->second.max;
    if (initiators < perMachineMin) {
        result = MAP_INITIATORS;
        return;
    }
    TRACE(D_NEGOTIATE, D_RESERVATION_HI, "AR: %s: machine_max_starters = %d, initiators for job class %s = %d\n",
             m->name.chars(), maxStarters, cls, initiators);
    int limit = std::min(resources, std::min(initiators, maxStarters));

    const bool geo = s->taskGeometryCount > 0;
    const int count = s->nodeCount();
    std::vector<Node*> order = geo ? geometry_order(s) : std::vector<Node*>();
    const int rsetType = s->rsetReq().requestType;
    const int noRset = m->rset_support_type == RSET_NONE && rsetType == RSET_NONE && !s->rsetReq().taskAffinity;
    int affinityTasks = 0, adapterTasks = 0;
    for (int seq = 0; seq < count; seq++) {
        Node* n = geo ? order[seq] : node_at(s, seq);
        if (n == nullptr)
            break;
        const int index = node_index(s, n);
        const bool isLast = index == count - 1;
        if (s->hostList.size() > 0) {
            int h = n->hostIndex;
            if (h < 0 || h >= s->hostList.size() || m->nameCompare(s->hostList[h].chars()) != 0)
                continue;
        }
        int per = n->initiatorCount(0);
        if (per > limit)
            continue;
        TRACE(D_NEGOTIATE, 0, "passed checking max count,consumable resource and MAX_STARTERS\n");
        affinityTasks = INT_MAX;
        if (!noRset) {
            Machine_Allocation* a = new Machine_Allocation();
            a->machine = m;
            a->get_ref("evaluate_map_machine");
            int code = check_rset_usage(s, n, a, 1, affinityTasks);
            a->rel_ref("evaluate_map_machine");
            if (code != 0 && isLast)
                result = MAP_AFFINITY;
            if (code == -1)
                continue;
            if (code == -2)
                break;
        }
        if (s->rsetReq().needsSniAffinity()) {
            adapterTasks = affinityTasks;
        } else if (s->adapterReqs.count == 0) {
            // Nothing for the adapters to serve.
            adapterTasks = INT_MAX;
        } else {
            Machine_Allocation* a = new Machine_Allocation();
            a->machine = m;
            a->get_ref("evaluate_map_machine");
            int t = check_adapter_usage(s, n, a, 1, 2);
            a->rel_ref("evaluate_map_machine");
            if (t == 0) {
                if (isLast)
                    result = MAP_ADAPTER;
                continue;
            }
            TRACE(D_NEGOTIATE, 0, "%s AFNT: Pass MCM check, max_adapter_tasks=%d\n", m->name.chars(), t);
            adapterTasks = t;
        }
        affinityTasks = clamp_int(static_cast<long long>(affinityTasks) * per);
        adapterTasks = clamp_int(static_cast<long long>(adapterTasks) * per);
        TRACE(D_NEGOTIATE, D_RESERVATION_HI, "AR: Pass adapter check, max_adapter_tasks=%d\n", adapterTasks);
        if (!geo) {
            s->step_vector[index]->set(mn);
            continue;
        }
        s->step_vector[0]->set(mn);
        if (static_cast<int>(s->node_qualified.size()) <= mn)
            s->node_qualified.resize(mn + 1, -1);
        s->node_qualified[mn] = seq;
        TRACE(D_NEGOTIATE, 0, "Step %s seq = %d, n = %d, machine index = %d\n", s->id().chars(), seq, index, mn);
        break;
    }
    if (result < 0)
        return;
    if (rsetType == RSET_NONE && !s->rsetReq().taskAffinity)
        result = std::min(adapterTasks, limit);
    else
        result = std::min(limit, std::min(affinityTasks, adapterTasks));
}

std::string Scheduler::map_shape(cmStep* s)
{
    const int count = s->nodeCount();
    if (s->taskGeometryCount > 0 || s->hostList.size() > 0 || s->rsetReq().requestType != RSET_NONE ||
        s->rsetReq().taskAffinity || s->adapterReqs.count > 0 || count <= 0 || count > 64)
        return std::string();
    Job* j = s->job();
    std::string key = s->className();
    key += (j != nullptr && j->isInteractive()) ? "\ni" : "\nb";
    UiList<Node>::cursor_t nc = nullptr;
    while (Node* n = s->nodes.next(nc)) {
        key += ' ';
        key += std::to_string(n->initiatorCount(0));
    }
    for (const auto& req : ConsumableResolver::perTaskRequirements(s->firstNode())) {
        key += '\n';
        key += req.first;
        key += '=';
        key += std::to_string(req.second);
    }
    return key;
}

void Scheduler::do_create_vector_map(cmStep* s)
{
    TraceScope scope(*this);
    static const char* const fn = "void Scheduler::do_create_vector_map(cmStep*)";
    cm* d = cm::thecm;
    const bool geo = s->taskGeometryCount > 0;
    Node* last = last_node(s);
    const int perMachineMin = last ? last->initiatorCount(0) : 0;
    s->machine_usable = 0;
    if (KwConfig::this_cluster != nullptr && KwConfig::this_cluster->isScaleAcrossMain())
        return;
    TRACE(0, D_PERF_HI, "do_create_vector_map: Entered\n");
    TRACE(D_NEGOTIATE, D_RESERVATION_HI, "AR: Create_vector_map is called for step %s\n", s->id().chars());

    // Bit vectors. Every vector covers every machine number in use: a
    // vector shorter than that (made before another step raised the
    // length) is made afresh with the others.
    const int machineNumber = d ? d->nextMachineNumber : 0;
    const int entries = geo ? 1 : s->nodeCount();
    bool create = false;
    bool shortVector = false;
    for (BitVector* v : s->step_vector)
        if (v == nullptr || v->size() < machineNumber)
            shortVector = true;
    if (s->step_vector.empty() || s->step_vector[0] == nullptr) {
        create = true;
    } else if (entries > static_cast<int>(s->step_vector.size())) {
        TRACE(D_FULLDEBUG, 0, "Step previously had %d Node objects, reallocating step_vector with %d entries\n",
                 static_cast<int>(s->step_vector.size()), entries);
        create = true;
    } else if (s->recreate_step_vector > 0 || NumberOfBits < machineNumber || shortVector) {
        TRACE(D_FULLDEBUG, 0, "create_vector_map: recreate_step_vector = %d\n", s->recreate_step_vector);
        create = true;
    }
    if (create) {
        int pathCount = d ? d->serverpath.count() : 0;
        TRACE(D_FULLDEBUG, 0, "create_vector_map: server path count:%d; MachineNumber:%d; NumberOfBits %d\n",
                 pathCount, machineNumber, NumberOfBits);
        while (machineNumber >= NumberOfBits)
            NumberOfBits += 32;
        for (BitVector* v : s->step_vector)
            delete v;
        s->step_vector.assign(std::max(entries, 1), nullptr);
        for (BitVector*& v : s->step_vector)
            v = new BitVector(NumberOfBits);
    }
    s->map_length = machineNumber;

    // Step totals.
    if (s->adapterReqs.count > 0)
        TRACE(D_NEGOTIATE, 0, "Step %s has adapter req't; count is %d\n", s->id().chars(), s->adapterReqs.count);
    long long minTotal = 0;
    UiList<Node>::cursor_t nc = nullptr;
    while (Node* n = s->nodes.next(nc))
        minTotal += static_cast<long long>(n->minInstances) * n->initiatorCount(0);
    string line;
    s->static_reasons = "";
    dprintfToBuf(line, D_NOHEADER, "Minimum initiators needed: %d per machine, %d total.\n", perMachineMin,
                 clamp_int(minTotal));
    s->static_reasons += line;
    s->max_cluster_tasks = s->bounded_cluster_tasks = getMaxTasksPossibleOnCluster(s);
    TRACE(D_NEGOTIATE, D_RESERVATION_HI, "AR: Create_vector_map: step %s: min_tasks=%d cm_step->max_cluster_tasks=%d\n",
             s->id().chars(), clamp_int(minTotal), s->max_cluster_tasks);
    const int now = static_cast<int>(Timer::now());

    std::vector<cmMachine*> machines;
    const bool referenced = !serverpathHeld;
    if (d != nullptr)
        d->serverpath.scan(referenced ? &take_machine_into : &list_machine_into, &machines, nullptr);

    bool tooSmall = s->max_cluster_tasks < minTotal;
    if (tooSmall && s->max_cluster_tasks > 0 && (s->stepVarsFlags() & STEPVARS_SCALE_ACROSS)) {
        TRACE(D_NEGOTIATE, 0, "AR: Create_vector_map: step %s: 0 < max_tasks_possible_on_cluster < min_tasks of step, we are still trying to create the vector_map since it's a scale across step.\n",
                 s->id().chars());
        tooSmall = false;
    }
    if (tooSmall) {
        TRACE(D_NEGOTIATE, D_RESERVATION_HI, "AR: Create_vector_map: step %s: max_tasks_possible_on_cluster < min_tasks, vector_map will not be created.\n",
                 s->id().chars());
        s->static_reasons += "The total resources in the cluster is not enough to run this step.\n";
        s->setMessages(s->static_reasons);
        for (BitVector* v : s->step_vector)
            v->reset();
        if (geo)
            for (cmMachine* m : machines) {
                if (static_cast<int>(s->node_qualified.size()) <= m->machineNumber)
                    s->node_qualified.resize(m->machineNumber + 1, -1);
                s->node_qualified[m->machineNumber] = -1;
            }
        s->map_time = now;
    } else {
        // Machine loop.
        BitVector covered(NumberOfBits);
        int counts[10] = {0};
        int undetermined = 0;
        long long total = 0;
        static const int order[] = {-1, -2, -3, -5, -6, -7, -8, -9};
        const char* cls = s->className();
        Job* j = s->job();
        const char* kindText = (j != nullptr && j->isInteractive()) ? "interactive" : "batch";
        ShapeResults* shaped = nullptr;
        const std::string shape = map_shape(s);
        if (!shape.empty()) {
            if (shapeResults.size() >= MAX_SHAPES && shapeResults.find(shape) == shapeResults.end())
                shapeResults.clear();
            shaped = &shapeResults[shape];
            const int generation = ConfigStore::instance().generation();
            if (shaped->generation != generation) {
                shaped->byMachine.clear();
                shaped->generation = generation;
            }
        }
        for (cmMachine* m : machines) {
            const int mn = m->machineNumber;
            if (covered.test(mn))
                continue;
            m->cmLock.pr();
            TRACE(D_NEGOTIATE | D_FULLDEBUG, 0, "create_vector_map is looking at machine %s.\n", m->name.chars());
            bool evaluate = false;
            if (m->timeStamp >= s->map_time || m->change_time >= s->map_time) {
                if (geo && static_cast<int>(s->node_qualified.size()) > mn)
                    s->node_qualified[mn] = -1;
                for (BitVector* v : s->step_vector)
                    v->clear(mn);
                evaluate = true;
            } else {
                auto it = s->max_machine_tasks.find(mn);
                if (it == s->max_machine_tasks.end())
                    it = s->max_machine_tasks.emplace(mn, 0).first;
                evaluate = create || s->recreate_step_vector != 0 || it->second == 0;
            }
            if (evaluate) {
                ShapeEntry* kept = nullptr;
                if (shaped != nullptr) {
                    if (static_cast<int>(shaped->byMachine.size()) <= mn)
                        shaped->byMachine.resize(mn + 1);
                    kept = &shaped->byMachine[mn];
                    if (kept->at == 0 || kept->at <= m->timeStamp || kept->at <= m->change_time ||
                        kept->at <= domain_changed_time.load())
                        kept->at = 0;
                }
                for (BitVector* v : s->step_vector)
                    v->clear(mn);
                if (kept != nullptr && kept->at != 0) {
                    StepScheduleResult::setupMachineScheduleResult(m->name.chars());
                    s->max_machine_tasks[mn] = kept->result;
                    for (int i = 0; i < static_cast<int>(s->step_vector.size()); i++)
                        if (kept->nodes & (1ULL << i))
                            s->step_vector[i]->set(mn);
                } else {
                    evaluate_map_machine(s, m, perMachineMin);
                    if (kept != nullptr) {
                        kept->at = now;
                        kept->result = s->max_machine_tasks[mn];
                        kept->nodes = 0;
                        for (int i = 0; i < static_cast<int>(s->step_vector.size()); i++)
                            if (s->step_vector[i]->test(mn))
                                kept->nodes |= 1ULL << i;
                    }
                }
            }
            // Machine groups are not kept in this release: every machine
            // is its own only target.
            int result = s->max_machine_tasks[mn];
            covered.set(mn);
            if (evaluate && result > 0) {
                int req = checkStepRequirements(s, m);
                if (req != 0) {
                    result = req;
                    if (geo && static_cast<int>(s->node_qualified.size()) > mn)
                        s->node_qualified[mn] = -1;
                }
            }
            if (result < 0) {
                if (result >= -9 && result != -4) {
                    if (counts[-result]++ == 0) {
                        switch (result) {
                        case MAP_NO_CLASS:
                            dprintfToBuf(line, D_NOHEADER, "Machine %s does not support job class %s.\n", m->name.chars(), cls);
                            break;
                        case MAP_MODE:
                            dprintfToBuf(line, D_NOHEADER, "Machine %s cannot run a %s job.\n", m->name.chars(), kindText);
                            break;
                        case MAP_CONSUMABLES:
                            dprintfToBuf(line, D_NOHEADER, "Machine %s does not have enough consumable resources.\n", m->name.chars());
                            break;
                        case MAP_INITIATORS:
                            dprintfToBuf(line, D_NOHEADER, "Machine %s cannot be used: not enough class initiators in job class %s.\n",
                                         m->name.chars(), cls);
                            break;
                        case MAP_AFFINITY:
                            dprintfToBuf(line, D_NOHEADER, "Machine %s cannot be used: cannot meet the affinity requirement.\n", m->name.chars());
                            break;
                        case MAP_ADAPTER:
                            dprintfToBuf(line, D_NOHEADER, "Machine %s cannot be used: cannot meet the adapter requirement.\n", m->name.chars());
                            break;
                        case MAP_REQ_UNDETERMINED:
                            dprintfToBuf(line, D_NOHEADER, "Machine %s cannot be used: REQUIREMENTS cannot be determined.\n", m->name.chars());
                            break;
                        default:
                            dprintfToBuf(line, D_NOHEADER, "Machine %s cannot be used: REQUIREMENTS not met.\n", m->name.chars());
                            break;
                        }
                        s->static_reasons += line;
                    }
                    if (result == MAP_REQ_NOT_MET)
                        TRACE(D_NEGOTIATE, 0, "\tRequirements fails for step %s\n on machine %s\n", s->id().chars(), m->name.chars());
                    if (result == MAP_REQ_UNDETERMINED) {
                        TRACE(D_NEGOTIATE, 0, "\tRequirements cannot yet be determined for step %s on machine %s\n",
                                 s->id().chars(), m->name.chars());
                        undetermined++;
                    }
                } else {
                    dprintfx(D_ALWAYS, 0, "%s: Warning: machine %s max_total_tasks = %d\n", fn, m->name.chars(), result);
                }
            }
            if (evaluate) {
                s->max_machine_tasks[mn] = result;
                if (result <= 0)
                    for (BitVector* v : s->step_vector)
                        v->clear(mn);
            }
            if (result > 0) {
                total += result;
                s->machine_usable++;
                if (evaluate) {
                    TRACE(D_NEGOTIATE, D_RESERVATION_HI, "AR: cm_step->max_machine_tasks[%d] = %d\n", mn, result);
                    StepScheduleResult::storeMachineTasksMet(result);
                }
            }
            m->cmLock.v();
        }
        // Summary.
        for (int code : order) {
            int n = counts[-code];
            if (n <= 0)
                continue;
            const char* few = n == 1 ? " does" : "s do";
            const char* plural = n == 1 ? "" : "s";
            switch (code) {
            case MAP_NO_CLASS: dprintfToBuf(line, D_NOHEADER, "%d machine%s not support job class %s.\n", n, few, cls); break;
            case MAP_MODE: dprintfToBuf(line, D_NOHEADER, "%d machine%s cannot run a %s job.\n", n, plural, kindText); break;
            case MAP_CONSUMABLES: dprintfToBuf(line, D_NOHEADER, "%d machine%s not have enough consumable resources.\n", n, few); break;
            case MAP_INITIATORS: dprintfToBuf(line, D_NOHEADER, "%d machine%s not have enough initiators for class %s.\n", n, few, cls); break;
            case MAP_AFFINITY: dprintfToBuf(line, D_NOHEADER, "%d machine%s cannot meet the affinity requirement.\n", n, plural); break;
            case MAP_ADAPTER: dprintfToBuf(line, D_NOHEADER, "%d machine%s cannot meet the adapter requirement.\n", n, plural); break;
            case MAP_REQ_UNDETERMINED: dprintfToBuf(line, D_NOHEADER, "%d machine%s cannot be used: REQUIREMENTS cannot be evaluated.\n", n, plural); break;
            default: dprintfToBuf(line, D_NOHEADER, "%d machine%s cannot be used: REQUIREMENTS not met.\n", n, plural); break;
            }
            s->static_reasons += line;
        }
        if (s->machine_usable > 0) {
            dprintfToBuf(line, D_NOHEADER, "%d machine%s can run at least %d tasks per machine, %d tasks total.\n",
                         s->machine_usable, s->machine_usable == 1 ? "" : "s", perMachineMin,
                         clamp_int(std::min<long long>(total, s->max_cluster_tasks)));
        } else {
            line = "No machine can be used to run this job step.\n";
        }
        s->static_reasons += line;
        s->map_time = undetermined > 0 ? 0 : now;
    }
    // Tail.
    for (size_t i = 0; tracing() && i < s->step_vector.size(); i++) {
        string bits;
        s->step_vector[i]->toString(bits);
        TRACE(D_NEGOTIATE, D_RESERVATION_HI, "AR: Step %s vector[%d]: %s\n", s->id().chars(), static_cast<int>(i), bits.chars());
    }
    TRACE(D_NEGOTIATE, 0, "step machine_usable = %d\n", s->machine_usable);
    TRACE(D_NEGOTIATE, 0, "step %s static_reasons:\n%s\n", s->id().chars(), s->static_reasons.chars());
    if (s->recreate_step_vector > 0) {
        s->recreate_step_vector = 0;
        TRACE(D_NEGOTIATE, 0, "Resetting recreate_step_vector to 0\n");
    }
    if (referenced)
        for (cmMachine* m : machines)
            m->rel_ref(fn);
    TRACE(0, D_PERF_HI, "do_create_vector_map: Exiting(%d)\n", __LINE__);
}

// ---------------------------------------------------------------- cluster-wide checks

namespace {

const char* user_name(cmStep* s)
{
    if (s->user && s->user->name)
        return s->user->name;
    Job* j = s->job();
    return (j && j->credential()) ? j->credential()->uname.chars() : "";
}

const char* group_name(cmStep* s)
{
    if (s->group && s->group->name)
        return s->group->name;
    StepVars* v = s->stepVars();
    return (v && !v->group.empty()) ? v->group.chars() : "No_Group";
}

// A limit of the user's or class's stanza, else of the "default" one; -1
// when neither sets it.
int stanza_limit(const char* name, int kind, const char* key)
{
    ConfigStanza* st = KwConfig::get_stanza(name && *name ? name : "default", kind);
    if (st == nullptr)
        return -1;
    int v = st->int_value(key, -1);
    st->rel_ref("stanza_limit");
    return v;
}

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
    Limits l;
    const char* cls = s->className();
    const char* user = user_name(s);
    l.userMaxjobs = stanza_limit(user, STANZA_USER, "max_steps_running");
    l.userMaxTasks = stanza_limit(user, STANZA_USER, "max_total_tasks");
    l.groupMaxjobs = s->group ? s->group->maxjobs : -1;
    l.groupMaxTasks = s->group ? s->group->max_total_tasks : -1;
    l.classMaxjobs = s->stepClass ? s->stepClass->maxJobs : stanza_limit(cls, STANZA_CLASS, "max_steps_running");
    l.classMaxTasks = stanza_limit(cls, STANZA_CLASS, "max_total_tasks");
    // The class-user limits: the user's substanza of the class stanza, else
    // its "default" substanza.
    if (ConfigStanza* c = KwConfig::get_stanza(cls, STANZA_CLASS)) {
        if (ConfigStanza* u = c->get_substanza(user, STANZA_CLASS_USER)) {
            l.uclassMaxjobs = u->int_value("max_steps_running", -1);
            l.uclassMaxTasks = u->int_value("max_total_tasks", -1);
            u->rel_ref("Scheduler::limitsOf");
        }
        c->rel_ref("Scheduler::limitsOf");
    }
    return l;
}

void Scheduler::countUsage()
{
    usage.clear();
    cm* d = cm::thecm;
    if (d == nullptr)
        return;
    std::vector<cmStep*> steps;
    d->steppath.scan([](cmStep* s, void* a, void*) {
        s->get_ref("Scheduler::countUsage");
        static_cast<std::vector<cmStep*>*>(a)->push_back(s);
    }, &steps, nullptr);
    for (cmStep* s : steps) {
        if (s->realResourcesCharged)
            addUsage(s);
        s->rel_ref("Scheduler::countUsage");
    }
}

void Scheduler::addUsage(cmStep* s)
{
    Vector<cmMachine*> machines(0, 5);
    Vector<int> tasks(0, 5);
    s->machineTasks(machines, tasks);
    int t = 0;
    for (int i = 0; i < tasks.size(); i++)
        t += tasks[i];
    const char* cls = s->className();
    std::string user = user_name(s);
    Usage* all[] = {&usage.user[user], &usage.group[group_name(s)], &usage.cls[cls],
                    &usage.uclass[std::string(cls) + "\n" + user]};
    for (Usage* u : all) {
        u->steps++;
        u->tasks += t;
    }
    Job* j = s->job();
    if (j != nullptr)
        usage.schedd[j->scheddHost().chars()].steps++;
}

int Scheduler::check_global_quotas(cmStep* s, string& reasons)
{
    dprintfx(0, D_PERF_DETAIL_HI, "check_global_quotas: Entered\n");
    string why;
    // A step of a daemon marked down does not reach this point in normal
    // running; should one, it waits with the reason instead of stopping
    // the negotiator.
    if (s->stepFlags & Step::SCHEDD_DOWN) {
        why.sprintf("Schedd for step %s is not available.\n", s->id().chars());
        add_reason(reasons, why);
        dprintfx(D_NEGOTIATE, 0, "Step %s: check_global_quotas: %s", s->id().chars(), why.chars());
        dprintfx(0, D_PERF_DETAIL_HI, "check_global_quotas: Exiting(%d)\n", __LINE__);
        return -1;
    }
    long long wcl = s->hardWallClockLimit();
    int limit = wcl > INT_MAX ? INT_MAX : static_cast<int>(wcl < -1 ? -1 : wcl);
    dprintfx(D_NEGOTIATE, 0, "Job step %s limit is %d\n", s->id().chars(), limit);
    if (limit == -1) {
        why = "Step is not scheduled because wall_clock_limit is not specified.\n";
        add_reason(reasons, why);
        dprintfx(D_NEGOTIATE, 0, "Step %s: check_global_quotas: %s", s->id().chars(), why.chars());
        dprintfx(0, D_PERF_DETAIL_HI, "check_global_quotas: Exiting(%d)\n", __LINE__);
        return -1;
    }
    Limits l = limitsOf(s);
    const char* cls = s->className();
    std::string user = user_name(s);
    int bit = 0;
    if (cm::thecm != nullptr) {
        cmMachine* schedd = cm::thecm->scheddMachine(s);
        if (schedd != nullptr) {
            Job* j = s->job();
            int n = j ? usage.schedd[j->scheddHost().chars()].steps : 0;
            if (schedd->max_jobs_scheduled >= 0 && n >= schedd->max_jobs_scheduled) {
                why.sprintf("max_jobs_scheduled=%d is exceeded on Schedd machine %s: %d is running, %d is reserved.\n",
                            schedd->max_jobs_scheduled, schedd->name.chars(), n, n);
                bit = SCHEDD_MAXJOBS;
            }
            schedd->rel_ref("check_global_quotas");
        }
    }
    struct Test {
        int limit;
        const Usage& used;
        int bit;
        bool backfillOnly;
        const char* format;
    };
    const Usage& uu = usage.user[user];
    const Usage& gu = usage.group[group_name(s)];
    const Usage& cu = usage.cls[cls];
    const Usage& ucu = usage.uclass[std::string(cls) + "\n" + user];
    const Test tests[] = {
        {l.userMaxjobs, uu, USER_MAXJOBS, false, "maxjobs=%d is exceeded for user %s: %d is running, %d is reserved.\n"},
        {l.groupMaxjobs, gu, GROUP_MAXJOBS, false, "maxjobs=%d is exceeded for group %s: %d is running, %d is reserved.\n"},
        {l.uclassMaxjobs, ucu, UCLASS_MAXJOBS, true, nullptr},
        {l.classMaxjobs, cu, CLASS_MAXJOBS, false, "maxjobs=%d is exceeded for class %s: %d is running, %d is reserved.\n"},
    };
    const char* names[] = {user.c_str(), group_name(s), nullptr, cls};
    for (int i = 0; i < 4 && bit == 0; i++) {
        const Test& t = tests[i];
        if (t.backfillOnly && kind != BACKFILL)
            continue;
        if (t.limit < 0 || t.used.steps < t.limit)
            continue;
        if (t.format)
            why.sprintf(t.format, t.limit, names[i], t.used.steps, t.used.steps);
        else
            why.sprintf("maxjobs=%d is exceeded for class-user %s-%s: %d is running, %d is reserved.\n", t.limit, cls,
                        user.c_str(), t.used.steps, t.used.steps);
        bit = t.bit;
    }
    if (bit != 0) {
        s->stepFlags = (s->stepFlags & ~static_cast<unsigned int>(QUOTA_BITS)) | static_cast<unsigned int>(bit);
        add_reason(reasons, why);
        dprintfx(D_NEGOTIATE, 0, "check_global_quotas: Step %s: %s", s->id().chars(), why.chars());
        dprintfx(0, D_PERF_DETAIL_HI, "check_global_quotas: Exiting(%d)\n", __LINE__);
        return -1;
    }
    if (kind != BACKFILL)
        s->stepFlags &= ~static_cast<unsigned int>(QUOTA_BITS);
    dprintfx(0, D_PERF_DETAIL_HI, "check_global_quotas: Exiting(%d)\n", __LINE__);
    return 0;
}

bool Scheduler::globalResource_check(cmStep* s, int& maxNodes, int& maxTasks, string& reasons)
{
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
    maxNodes = clamp_int(maxN);
    maxTasks = clamp_int(maxT);
    StepVars* v = s->stepVars();
    const int blocking = v ? v->blocking : 0;
    KwCluster* cl = KwConfig::this_cluster;
    if (cl != nullptr && cl->isScaleAcrossMain())
        minNodes = 0;
    const char* cls = s->className();
    dprintfx(D_NOHEADER | D_FULLDEBUG | D_NEGOTIATE, 0, "\n");
    dprintfx(0, D_RESOURCE_HI, "globalResource_check:: Step %s's nodes required[min/max] = %d/%d, tasks required[min/max] = %d/%d.\n",
             s->id().chars(), minNodes, maxNodes, minTasks, maxTasks);
    bool failed = false;
    string text;
    ClassRec* c = s->stepClass;
    if (c == nullptr && cm::thecm != nullptr)
        c = cm::thecm->do_get_class(cls);
    if (c != nullptr) {
        int a = c->availMachines.getVirtual();
        dprintfx(0, D_RESOURCE_HI, "globalResource_check:: Class \"%s\"'s avail machine = %d.\n", cls, a);
        if (blocking == 0 && minNodes > a) {
            StepScheduleResult::storeGlobalScheduleResult(
                StepScheduleResult::NOT_ENOUGH_RESOURCES,
                "Not enough %s to start step %s, machines with available class initiators = %d, needed = %d\n",
                "machines", s->id().chars(), a, minNodes);
            text.sprintf("Not enough %s to start step %s, available = %d, needed = %d\n", "machines", s->id().chars(), a,
                         minNodes);
            add_reason(reasons, text);
            dprintfx(D_NEGOTIATE, 0, "do_schedule_step: %s", text.chars());
            failed = true;
        }
        maxNodes = std::min(maxNodes, a);
        int i = c->availInitiators.getVirtual();
        dprintfx(0, D_RESOURCE_HI, "globalResource_check:: Class \"%s\"'s avail initiator = %d.\n", cls, i);
        if (!failed && minTasks > i) {
            StepScheduleResult::storeGlobalScheduleResult(
                StepScheduleResult::NOT_ENOUGH_RESOURCES,
                "Not enough %s to start step %s, initiators available = %d, initiators needed = %d\n",
                "class initiators", s->id().chars(), i, minTasks);
            text.sprintf("Not enough %s to start step %s, initiators available = %d, initiators needed = %d\n",
                         "class initiators", s->id().chars(), i, minTasks);
            add_reason(reasons, text);
            dprintfx(D_NEGOTIATE, 0, "do_schedule_step: %s", text.chars());
            failed = true;
        }
        maxTasks = std::min(maxTasks, i);
    }
    if (!failed && check_global_quotas(s, reasons) < 0) {
        maxNodes = maxTasks = 0;
        failed = true;
    }
    Limits l = limitsOf(s);
    std::string user = user_name(s);
    struct TaskTest {
        int limit;
        int used;
        int bit;
        bool backfillOnly;
    } tests[] = {
        {l.userMaxTasks, usage.user[user].tasks, USER_TASKS_EXCEEDED, false},
        {l.groupMaxTasks, usage.group[group_name(s)].tasks, GROUP_TASKS_EXCEEDED, false},
        {l.classMaxTasks, usage.cls[cls].tasks, CLASS_TASKS_EXCEEDED, false},
        {l.uclassMaxTasks, usage.uclass[std::string(cls) + "\n" + user].tasks, UCLASS_TASKS_EXCEEDED, true},
    };
    for (int i = 0; i < 4; i++) {
        const TaskTest& t = tests[i];
        if (t.backfillOnly && kind != BACKFILL)
            continue;
        if (t.limit < 0)
            continue;
        if (!failed && static_cast<long long>(t.used) + minTasks > t.limit) {
            s->stepFlags |= static_cast<unsigned int>(t.bit);
            switch (i) {
            case 0: text.sprintf("max_total_tasks(%d) exceeded for user %s. %d in use, %d needed for this step.\n", t.limit, user.c_str(), t.used, minTasks); break;
            case 1: text.sprintf("max_total_tasks(%d) exceeded for group %s. %d in use, %d needed for this step.\n", t.limit, group_name(s), t.used, minTasks); break;
            case 2: text.sprintf("max_total_tasks(%d) exceeded for class %s. %d in use, %d needed for this step.\n", t.limit, cls, t.used, minTasks); break;
            default: text.sprintf("max_total_tasks(%d) exceeded for class-user %s-%s. %d in use, %d needed for this step.\n", t.limit, cls, user.c_str(), t.used, minTasks); break;
            }
            add_reason(reasons, text);
            dprintfx(D_NEGOTIATE, 0, "globalResource_check: %s", text.chars());
            failed = true;
        }
        maxTasks = std::min(maxTasks, t.limit - t.used);
    }
    if (kind != BACKFILL)
        s->stepFlags &= ~static_cast<unsigned int>(TASK_LIMIT_BITS);
    KwCluster& cluster = resolution_cluster();
    cluster.initializeResourceReqState(s->firstNode(), 0);
    int f = cluster.resolveHowManyResources(s->firstNode(), KwCluster::RESOLVE_NOW, nullptr, 0, 0);
    dprintfx(0, D_RESOURCE_HI, "globalResource_check:: Floating resource supports for step %s (STATE: %s), max_total_tasks = %d, required = %d.\n",
             s->id().chars(), s->stateName(), f, minTasks);
    if (!failed && minTasks > f) {
        text.sprintf("Floating resources allow %d tasks now, %d needed for this step.\n", f, minTasks);
        add_reason(reasons, text);
        dprintfx(D_NEGOTIATE, 0, "globalResource_check: %s", text.chars());
        failed = true;
    }
    if (f >= 0)
        maxTasks = std::min(maxTasks, f);
    dprintfx(D_NEGOTIATE, D_RESOURCE_HI, "globalResource_check:: With the global resource constrains, Step %s's maximum possible nodes = %d, max possible tasks = %d\n\n",
             s->id().chars(), maxNodes, maxTasks);
    if (failed) {
        text.sprintf("Global resources could not meet the minimum nodes and/or tasks requirements: maximum possible nodes = %d, max possible tasks = %d\n",
                     maxNodes, maxTasks);
        add_reason(reasons, text);
        dprintfx(D_FULLDEBUG | D_NEGOTIATE, 0, "globalResource_check:: The step %s will be bypassed: %s\n", s->id().chars(), text.chars());
    }
    return failed;
}

int Scheduler::getMaxTasksPossibleOnCluster(cmStep* s)
{
    int minTasks = sum_tasks(s, false);
    KwCluster& cluster = resolution_cluster();
    cluster.initializeResourceReqState(s->firstNode(), 0);
    int n = cluster.resolveHowManyResources(s->firstNode(), KwCluster::RESOLVE_CONFIGURED, nullptr, 0, 0);
    string line;
    if (n < minTasks) {
        dprintfToBuf(line, D_NOHEADER, "Floating consumable resources can only support %d tasks\n", n);
        s->static_reasons += line;
    }
    Limits l = limitsOf(s);
    const char* cls = s->className();
    std::string user = user_name(s);
    const bool uclass = kind == BACKFILL;
    struct Row {
        int tasks, jobs;
        bool on;
    } rows[] = {{l.userMaxTasks, l.userMaxjobs, true},
                {l.groupMaxTasks, l.groupMaxjobs, true},
                {l.classMaxTasks, l.classMaxjobs, true},
                {l.uclassMaxTasks, l.uclassMaxjobs, uclass}};
    for (int pass = 0; pass < 2; pass++)
        for (int i = 0; i < 4; i++) {
            const Row& r = rows[i];
            if (!r.on)
                continue;
            const char* what[] = {"user", "group", "class", "class"};
            const char* name = i == 0 ? user.c_str() : (i == 1 ? group_name(s) : cls);
            if (pass == 0 && r.tasks >= 0) {
                n = std::min(n, r.tasks);
                if (r.tasks < minTasks) {
                    if (i == 3)
                        dprintfToBuf(line, D_NOHEADER, "max_total_tasks = %d for class %s and user %s\n", r.tasks, cls, user.c_str());
                    else
                        dprintfToBuf(line, D_NOHEADER, "max_total_tasks = %d for %s %s\n", r.tasks, what[i], name);
                    s->static_reasons += line;
                }
            }
            if (pass == 1 && r.jobs == 0) {
                if (i == 3)
                    dprintfToBuf(line, D_NOHEADER, "maxjob = %d for class %s and user %s\n", r.jobs, cls, user.c_str());
                else
                    dprintfToBuf(line, D_NOHEADER, "maxjob = %d for %s %s\n", r.jobs, what[i], name);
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

bool Scheduler::getStartClassConstraints(StartClassRule* rule, const char* className, int& allLimit, int& classLimit)
{
    allLimit = classLimit = INT_MAX;
    if (rule == nullptr)
        return false;
    bool matched = false;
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

int Scheduler::check_rset_usage(cmStep* s, Node* n, Machine_Allocation*, int, int& tasks)
{
    if (s->rsetReq().requestType == RSET_NONE && !s->rsetReq().taskAffinity) {
        tasks = INT_MAX;
        return 0;
    }
    tasks = 0;
    string name;
    dprintfx(D_NEGOTIATE, 0, "Step %s node %s: resource-set placement is not in this release; the node is not placed.\n",
             s->id().chars(), n ? n->name.chars() : "");
    return -1;
}

int Scheduler::check_adapter_usage(cmStep* s, Node* n, Machine_Allocation* a, int when, int)
{
    if (s->adapterReqs.count == 0 || s->realResourcesCharged)
        return INT_MAX;
    // The smallest answer of the machine's adapters; a machine without
    // adapters serves no requirement.
    cmMachine* m = a != nullptr ? a->machine : nullptr;
    long long tasks = 0;
    if (m != nullptr && m->adapterCount() > 0) {
        tasks = INT_MAX;
        string why;
        UiList<KwAdapter>::cursor_t cur = nullptr;
        while (KwAdapter* ad = m->adapters().next(cur)) {
            KwAdapter_Allocation* aa = a->getAdapterAllocation(*ad);
            int t = ad->canService(n, aa, 1, when, &why);
            if (t <= 0)
                dprintfx(D_NEGOTIATE, 0, "%s\n", why.chars());
            tasks = std::min<long long>(tasks, t);
        }
    }
    if (tasks <= 0)
        dprintfx(D_NEGOTIATE, 0, "Step %s: the adapters of machine %s cannot serve its adapter requirements.\n",
                 s->id().chars(), m ? m->name.chars() : "");
    return tasks <= 0 ? 0 : static_cast<int>(tasks);
}

int Scheduler::get_free_machine_slots(cmStep* s, Node* n, Machine_Allocation* a, int& slots, bool reusable, string& reasons)
{
    cmMachine* m = a->machine;
    string why;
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
    m->initResolveResources();
    int f = cluster.resolveHowManyResources(n, KwCluster::RESOLVE_NOW, nullptr, 0, 0);
    int g = cluster.resolveHowManyResourcesAllMpls(n, KwCluster::RESOLVE_NOW, m);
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
    if (!(m->rset_support_type == RSET_NONE && s->rsetReq().requestType == RSET_NONE && !s->rsetReq().taskAffinity)) {
        int c = check_rset_usage(s, n, a, 0, t);
        if (t <= 0) {
            TRACE(D_NEGOTIATE, 0, "AFNT : RSET check fails on machine %s for step %s\n", m->name.chars(), s->id().chars());
            why.sprintf("Machine %s cannot be used: cannot meet the affinity requirement.\n", m->name.chars());
            add_reason(reasons, why);
        }
        slots = std::min(slots, t);
        if (c != 0)
            return c;
    }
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

int Scheduler::check_resources(cmStep* s, Node* n, Machine_Allocation* a, bool reusable, string& reasons)
{
    cmMachine* m = a->machine;
    TRACE(0, D_PERF_DETAIL_HI, "check_resources: Entered\n");
    if (check_machine(s, m, reusable, reasons) == -1)
        return -2;
    TRACE(D_NEGOTIATE, 0, "Checking resources on machine %s for step %s\n", m->name.chars(), s->id().chars());
    const char* cls = s->className();
    const int inits = n->initiatorCount(0);
    const int dstg = strcasecmp(cls, "data_stage") == 0;
    string why;
    if (!reusable) {
        int over = dstg ? inits + m->dstg_tasks_running > m->dstg_max_starters : inits + m->tasks_running > m->max_starters;
        if (over) {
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
        // No top dog is planned on any machine in this release, so the
        // START_CLASS rules of top dogs refuse nothing here.
        auto rc = m->runclasses.find(cls);
        if (rc == m->runclasses.end()) {
            TRACE(D_NEGOTIATE, 0, "Machine %s no longer has the runclass to run the job step %s\n", m->name.chars(),
                     s->id().chars());
            why.sprintf("Machine %s does not support job class %s.\n", m->name.chars(), cls);
            add_reason(reasons, why);
            return -1;
        }
        const RunClassRec& r = rc->second;
        TRACE(D_NEGOTIATE, 0, "Checking class %s max=%d count(r, v)=(%d, %d) steps waiting=%d\n", cls,
                 dstg ? m->dstg_max_starters : m->max_starters, r.count.getReal(), r.count.getVirtual(), 0);
        if (r.max < inits + r.count) {
            TRACE(D_NEGOTIATE, 0, "RunClass %s is busy: tasks_running(r, v)=(%d, %d) max=%d\n", cls, r.count.getReal(), r.count.getVirtual(), r.max);
            why.sprintf("Machine %s cannot be used: class initiators = %d for class %s, %d is in use, %d is reserved, %d is needed\n",
                        m->name.chars(), r.max, cls, r.count.getReal(), r.count.getVirtual(), inits);
            add_reason(reasons, why);
            return -1;
        }
    }
    if (!(m->rset_support_type == RSET_NONE && s->rsetReq().requestType == RSET_NONE && !s->rsetReq().taskAffinity)) {
        int t = INT_MAX;
        int c = check_rset_usage(s, n, a, 0, t);
        if (t == 0) {
            TRACE(D_NEGOTIATE, 0, "AFNT : RSET check fails on machine %s for step %s\n", m->name.chars(), s->id().chars());
            why.sprintf("Machine %s cannot be used: cannot meet the affinity requirement.\n", m->name.chars());
            add_reason(reasons, why);
            TRACE(0, D_PERF_DETAIL_HI, "check_resources: Exiting(%d)\n", __LINE__);
            return c;
        }
    }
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

// ---------------------------------------------------------------- placement by nodes

namespace {

int node_count(cmStep* s) { return s->nodeCount(); }

// Whether the class of the step needs a master machine (its stanza's
// master_node_requirement).
int class_needs_master(cmStep* s)
{
    ConfigStanza* st = KwConfig::get_stanza(s->className(), STANZA_CLASS);
    if (st == nullptr)
        return 0;
    const char* v = st->value("master_node_requirement");
    int need = v != nullptr && (strcasecmp(v, "true") == 0 || atoi(v) > 0);
    st->rel_ref("class_needs_master");
    return need;
}

// Removes the machine's allocation from a list; 1 when it was there.
int drop_machine(UiList<Machine_Allocation>& list, cmMachine* m, const char* fn)
{
    UiList<Machine_Allocation>::cursor_t cur = nullptr;
    for (Machine_Allocation* a = list.next(cur); a != nullptr; a = list.next(cur))
        if (a->machine == m) {
            list.delete_next(cur);
            a->rel_ref(fn);
            return 1;
        }
    return 0;
}

}  // namespace

int Hard::reuse_check(cmStep*, Accumulator* acc, int n, cmMachine* m)
{
    const int mn = m->machineNumber;
    if (acc->unusable != nullptr && acc->unusable->test(mn))
        return -2;
    BitVector* history = acc->checkHistory[n];
    if (history == nullptr || !history->test(mn)) {
        if (history != nullptr)
            history->set(mn);
        return 0;
    }
    return acc->reusable[n] != nullptr && acc->reusable[n]->test(mn) ? 1 : -1;
}

int Hard::minimum_nodes(cmStep* s, Accumulator* acc)
{
    UiList<Node>::cursor_t nc = nullptr;
    int n = 0;
    while (Node* node = s->nodes.next(nc)) {
        if (acc->run_list[n].count < node->minInstances)
            return -1;
        n++;
    }
    return 0;
}

int Hard::preference_nodes(cmStep* s, Accumulator* acc, int whatfor)
{
    static const char* const fn = "int Hard::preference_nodes(cmStep*, Accumulator*, int)";
    // First every node up to its minimum, then up to its maximum.
    for (int pass = 0; pass < 2; pass++) {
        UiList<Node>::cursor_t nc = nullptr;
        int n = 0;
        while (Node* node = s->nodes.next(nc)) {
            const int want = pass == 0 ? node->minInstances : node->maxInstances;
            const int per = node->initiatorCount(0);
            while (acc->run_list[n].count < want && acc->non_pref_list[n].count > 0) {
                if (whatfor == 1 && acc->taskCount() + per > s->max_cluster_tasks_virtual)
                    break;
                if (pass == 1 && acc->taskCount() + per > s->max_cluster_tasks_virtual)
                    break;
                Machine_Allocation* a = acc->non_pref_list[n].delete_first();
                acc->run_list[n].insert_last(a);
                acc->incrementTaskCount(per);
                acc->worker--;
                // A machine parked for several nodes serves one of them.
                for (int k = 0; k < acc->max_nodes; k++)
                    if (k != n)
                        drop_machine(acc->non_pref_list[k], a->machine, fn);
            }
            n++;
        }
    }
    return minimum_nodes(s, acc);
}

int Hard::schedule_by_nodes(cmStep* s, Accumulator* acc, unsigned long long, int whatfor)
{
    static const char* const fn = "int Hard::schedule_by_nodes(cmStep*, Accumulator*, long long unsigned int, int)";
    TRACE(0, D_PERF_HI, "schedule_by_nodes: Entered\n");
    cm* d = cm::thecm;
    const int nodes = node_count(s);
    std::vector<Node*> list;
    UiList<Node>::cursor_t nc = nullptr;
    int workers = 0, needed = 0;
    while (Node* n = s->nodes.next(nc)) {
        list.push_back(n);
        workers += n->maxInstances;
        needed += n->minInstances;
    }
    acc->master = class_needs_master(s) ? 1 : 0;
    acc->worker = workers - acc->master;
    int nodesToGo = nodes;
    string line;

    // Early capacity test over the union of the nodes' maps (one node's
    // map is its own union).
    int available = 0;
    if (nodes == 1 && !s->step_vector.empty()) {
        available = s->step_vector[0]->ones();
    } else {
        BitVector all(NumberOfBits);
        for (int n = 0; n < nodes && n < static_cast<int>(s->step_vector.size()); n++) {
            SimpleVector<int> set;
            s->step_vector[n]->output_vector(set);
            for (int i = 0; i < set.size(); i++)
                all.set(set[i]);
        }
        available = all.ones();
    }
    if (available < needed) {
        StepScheduleResult::storeGlobalScheduleResult(StepScheduleResult::NOT_ENOUGH_RESOURCES,
                                                      "Not enough %s to start step %s completely, available = %d, needed = %d\n",
                                                      "machines", s->id().chars(), available, needed);
        line.sprintf("Not enough %s to start step %s, available = %d, needed = %d\n", "machines", s->id().chars(),
                     available, needed);
        add_reason(reasons, line);
        TRACE(D_NEGOTIATE, 0, "schedule_by_nodes: %s", line.chars());
        if (!(s->stepVarsFlags() & STEPVARS_SCALE_ACROSS)) {
            TRACE(0, D_PERF_HI, "schedule_by_nodes: Exiting(%d)\n", __LINE__);
            return -1;
        }
    }
    const char* prefs = list.empty() ? "" : list[0]->preferences.chars();
    while (*prefs == ' ' || *prefs == '\t')
        prefs++;

    // The cycle holds "serverpath" for write, so no machine leaves the
    // path (which holds a reference on each) while it is walked.
    std::vector<cmMachine*> machines;
    if (d != nullptr)
        d->serverpath.scan(&list_machine_into, &machines, nullptr);
    bool placed = false, limitReached = false;
    for (cmMachine* m : machines) {
        if (placed || limitReached)
            break;
        TRACE(D_LOCKING, 0, "%s: Requesting shared lock for machine %s.\n", fn, m->name.chars());
        m->cmLock.pr();
        TRACE(D_LOCKING, 0, "%s: Acquired shared lock for machine %s.\n", fn, m->name.chars());
        StepScheduleResult::setupMachineScheduleResult(m->name.chars());
        const int exclusive = (m->stateFlags & cmMachine::MASTER_NODE_EXCLUSIVE) != 0;
        TRACE(D_NEGOTIATE, 0, "schedule_by_nodes:Step %s is looking at Machine %s, master %d, workers %d, virt preempt cnt=%d\n",
                 s->id().chars(), m->name.chars(), acc->master, acc->worker, 0);
        // No advance reservation holds a machine in this release.
        bool role = exclusive ? acc->master > 0 : acc->worker > 0;
        bool done = !role || !m->startdUp();
        for (int n = 0; n < nodes && !done; n++) {
            Node* node = list[n];
            if (acc->run_list[n].count == node->maxInstances) {
                TRACE(D_NEGOTIATE, 0, "schedule_by_nodes: runlist %d = max instance %d, skip\n", acc->run_list[n].count,
                         acc->run_list[n].count);
                continue;
            }
            if (exclusive && n > 0)
                break;
            if (n < static_cast<int>(s->step_vector.size()) && !s->step_vector[n]->test(m->machineNumber))
                continue;
            int r = reuse_check(s, acc, n, m);
            if (r == -2)
                break;
            if (r == -1)
                continue;
            TRACE(D_NEGOTIATE, 0, "Machine %d is in [%d] bit map for step %s\n", m->machineNumber, n, s->id().chars());
            const int per = node->initiatorCount(0);
            const long long t = static_cast<long long>(acc->taskCount()) + per;
            if (t > s->max_cluster_tasks_virtual) {
                if (node->minInstances != node->maxInstances) {
                    limitReached = true;
                    break;
                }
                TRACE(D_NEGOTIATE, D_RESERVATION_HI, "Hard::schedule_by_nodes: assigned_tasks(%d) exceeded max_cluster_tasks_virtual(%d).",
                         static_cast<int>(t), s->max_cluster_tasks_virtual);
                if (s->stepVarsFlags() & STEPVARS_SCALE_ACROSS) {
                    TRACE(D_NEGOTIATE, D_RESERVATION_HI, " Try next type of node for scale-across step.\n");
                    continue;
                }
                // A node of a fixed machine count over the step's task
                // limit gives the machine up; the step's limits are the
                // user's to set, never a reason to stop the daemon.
                TRACE(D_NEGOTIATE, D_RESERVATION_HI, " Break.\n");
                line.sprintf("Step %s cannot use machine %s: its tasks would exceed the %d tasks the step may have now.\n",
                             s->id().chars(), m->name.chars(), s->max_cluster_tasks_virtual);
                add_reason(reasons, line);
                break;
            }
            Machine_Allocation* a = new Machine_Allocation();
            a->machine = m;
            a->get_ref(fn);
            int rc = whatfor == 1 ? 0 : check_resources(s, node, a, r == 1, reasons);
            if (rc == 0 || rc == 1) {
                TRACE(D_NEGOTIATE, 0, "Machine %s is marked reusable for step %s.\n", m->name.chars(), s->id().chars());
                if (acc->reusable[n] != nullptr)
                    acc->reusable[n]->set(m->machineNumber);
            } else if (rc == -2 && acc->unusable != nullptr) {
                acc->unusable->set(m->machineNumber);
            }
            if (rc != 0) {
                a->rel_ref(fn);
                StepScheduleResult::storeMachineTasksMet(0);
                if (rc == -2)
                    break;
                continue;
            }
            TRACE(D_NEGOTIATE, 0, "Machine %d is reserved for step %s node %d, master %d, worker %d\n", m->machineNumber,
                     s->id().chars(), n, acc->master, acc->worker);
            if (*prefs != '\0') {
                // The user's text is parsed alone, as one expression.
                ExprError err = {0, 0, nullptr};
                EXPR* e = scan_expr_text("PREFERENCES", prefs, &err);
                int preferred = 0;
                if (e == nullptr || evaluate_bool(e, &preferred, m, s, s->job()) < 0) {
                    TRACE(D_NEGOTIATE, 0, "Step %s has preferences which cannot yet be determined \n", s->id().chars());
                    preferred = 0;
                }
                TRACE(D_NEGOTIATE, 0, "Step %s has preferences %s, i = %d \n", s->id().chars(), prefs, preferred);
                if (e)
                    free_expr(e);
                if (!preferred && !exclusive) {
                    acc->non_pref_list[n].insert_last(a);
                    continue;
                }
            }
            StepScheduleResult::storeMachineTasksMet(per);
            if (exclusive) {
                acc->run_list[n].insert_first(a);
                acc->master--;
            } else {
                acc->run_list[n].insert_last(a);
                acc->incrementTaskCount(per);
                acc->worker--;
            }
            for (int k = 0; k < n; k++)
                drop_machine(acc->non_pref_list[k], m, fn);
            if (acc->run_list[n].count >= node->maxInstances)
                nodesToGo--;
            if (acc->master == 0 && nodesToGo == 0)
                placed = true;
            done = true;
        }
        m->cmLock.v();
        TRACE(D_LOCKING, 0, "%s: Released lock for machine %s.\n", fn, m->name.chars());
    }
    // Top up from the machines that qualify but are not preferred.
    if (!placed && acc->master == 0 && preference_nodes(s, acc, whatfor) == 0)
        placed = true;
    if (!placed && acc->master == 0 && minimum_nodes(s, acc) == 0)
        placed = true;
    if (placed) {
        TRACE(0, D_PERF_HI, "schedule_by_nodes: Exiting(%d)\n", __LINE__);
        return 0;
    }
    // Another fabric may help only when every node still has enough
    // machines whose fabric-independent checks passed.
    int retry = 1;
    for (int n = 0; n < nodes; n++)
        if (acc->reusable[n] == nullptr || acc->reusable[n]->ones() < list[n]->minInstances)
            retry = -1;
    int got = 0;
    for (int n = 0; n < nodes; n++)
        got += acc->run_list[n].count;
    StepScheduleResult::storeGlobalScheduleResult(StepScheduleResult::NOT_ENOUGH_RESOURCES,
                                                  "Not enough %s to start step %s, available = %d, needed = %d\n",
                                                  "machines", s->id().chars(), got, needed);
    TRACE(0, D_PERF_HI, "schedule_by_nodes: Exiting(%d)\n", __LINE__);
    return retry;
}

Accumulator* Hard::do_schedule_step(cmStep* s, int whatfor)
{
    TraceScope scope(*this);
    // The reasons gathered are written into the list as the placement ends.
    struct WriteReasons {
        Scheduler& sched;
        ~WriteReasons() { sched.reason_text(); }
    } writeReasons{*this};
    static const char* const fn = "Accumulator* Hard::do_schedule_step(cmStep*, int)";
    dprintfx(0, D_PERF_HI, "do_schedule_step: Entered\n");
    planningStateHeld(fn);
    StepVars* v = s->stepVars();
    const int blocking = v ? v->blocking : 0;
    if (whatfor == 1) {
        s->max_cluster_tasks_virtual = s->max_cluster_tasks;
    } else {
        if (blocking == 0 && (s->nodeUsage == Step::NOT_SHARED || s->nodeUsage == Step::SLICE_NOT_SHARED)) {
            int needed = 0;
            UiList<Node>::cursor_t nc = nullptr;
            while (Node* n = s->nodes.next(nc))
                needed += n->minInstances;
            int available = idleMachines.getVirtual();
            if (needed > available && !(s->stepVarsFlags() & STEPVARS_SCALE_ACROSS)) {
                StepScheduleResult::storeGlobalScheduleResult(StepScheduleResult::NOT_ENOUGH_RESOURCES,
                                                              "Not enough %s to start step %s, available = %d, needed = %d\n",
                                                              "idle machines", s->id().chars(), available, needed);
                string line;
                line.sprintf("Not enough %s to start step %s which specified \"node_usage = not_shared\", available = %d, needed = %d\n",
                             "idle machines", s->id().chars(), available, needed);
                add_reason(reasons, line);
                dprintfx(D_NEGOTIATE, 0, "do_schedule_step: %s", line.chars());
                return nullptr;
            }
        }
        int maxNodes = INT_MAX, maxTasks = INT_MAX;
        if (globalResource_check(s, maxNodes, maxTasks, reasons))
            return nullptr;
        s->max_cluster_tasks_virtual = std::min(s->max_cluster_tasks, maxTasks);
    }
    Vector<unsigned long long> ids(0, 5);
    if (KwConfig::this_cluster != nullptr)
        KwConfig::this_cluster->get_networkid_list_copy(ids);
    const int fabrics = ids.size();
    dprintfx(D_NEGOTIATE, 0, "schedule_step:: num_fabrics = %d.\n", fabrics);
    // A step with adapter requirements needs a fabric: one attempt per
    // network id, or one when a requirement names "sn_all" first.
    int attempts = 1;
    if (s->adapterReqs.count > 0) {
        attempts = fabrics;
        UiList<AdapterReq>::cursor_t ac = nullptr;
        while (AdapterReq* a = s->adapterReqs.next(ac)) {
            if (strcmpx(a->name.chars(), "sn_all") != 0)
                break;
            attempts = 1;
        }
    }
    const unsigned long long counter = fabricCounter++;
    if (attempts < 1)
        return nullptr;
    int total = 0;
    UiList<Node>::cursor_t nc = nullptr;
    while (Node* n = s->nodes.next(nc))
        total += n->maxInstances * std::max(1, n->initiatorCount(0));
    total = std::max(total, s->nodeCount());
    Accumulator* previous = nullptr;
    for (int k = 0; k < attempts; k++) {
        Accumulator* acc = new Accumulator(total);
        for (int n = 0; n < s->nodeCount(); n++) {
            if (previous != nullptr) {
                acc->checkHistory[n] = previous->checkHistory[n];
                acc->reusable[n] = previous->reusable[n];
                previous->checkHistory[n] = previous->reusable[n] = nullptr;
            } else {
                acc->checkHistory[n] = new BitVector(NumberOfBits);
                acc->reusable[n] = new BitVector(NumberOfBits);
            }
        }
        if (previous != nullptr) {
            acc->unusable = previous->unusable;
            previous->unusable = nullptr;
            delete previous;
            previous = nullptr;
        } else {
            acc->unusable = new BitVector(NumberOfBits);
        }
        unsigned long long fabric = fabrics > 0 ? ids[static_cast<int>((counter + k) % static_cast<unsigned long long>(attempts))] : 0;
        acc->fabric = fabric;
        KwSwitchAdapter::_use_fabric_global = fabric;
        dprintfx(D_NEGOTIATE, 0, "Attempting fabric number %llu [%d] for step %s.\n", fabric, k, s->id().chars());
        int r;
        const char* strategy = nullptr;
        if (blocking != 0)
            strategy = blocking == 1 ? "packing" : "blocking";
        else if (s->hostList.size() > 0)
            strategy = "host list";
        else if (s->taskGeometryCount > 0)
            strategy = "task geometry";
        if (strategy != nullptr) {
            string line;
            line.sprintf("Placement by %s is not available in this release.\n", strategy);
            add_reason(reasons, line);
            r = -1;
        } else {
            r = schedule_by_nodes(s, acc, fabric, whatfor);
        }
        dprintfx(D_FULLDEBUG, 0, "%s: schedule_by_nodes returns %d.\n", fn, r);
        if (r == 0)
            return acc;
        dprintfx(D_NEGOTIATE, 0, "%s: Get partial accumulator for step %s when cVS=%d, maximum tasks = %d.\n", fn,
                 s->id().chars(), virtual_spaces().first(), acc->taskCount());
        if (r == 1) {
            previous = acc;
            continue;
        }
        delete acc;
        return nullptr;
    }
    delete previous;
    return nullptr;
}

void Hard::virtual_assign_step(cmStep* s, Accumulator* acc)
{
    static const char* const fn = "void Hard::virtual_assign_step(cmStep*, Accumulator*)";
    planningStateHeld(fn);
    dprintfx(D_FULLDEBUG, 0, "BF PR: virtual_assign_single_step(%s)\n", s->id().chars());
    VirtualSpaces& vs = virtual_spaces();
    const int savedLast = vs.last();
    vs.setCurrentRange(vs.first(), computeLastInterferingVirtualSpace(s));
    KwSwitchAdapter::_use_fabric_global = acc->fabric;
    // The solution's distinct machines, each locked once (a machine in two
    // nodes' run lists too), in machine-number order, after the step lock.
    std::map<int, cmMachine*> distinct;
    for (UiList<Machine_Allocation>& list : acc->run_list) {
        UiList<Machine_Allocation>::cursor_t cur = nullptr;
        for (Machine_Allocation* a = list.next(cur); a != nullptr; a = list.next(cur))
            if (a->machine != nullptr)
                distinct[a->machine->machineNumber] = a->machine;
    }
    for (auto& e : distinct) {
        dprintfx(D_LOCKING, 0, "%s: Requesting lock for machine %s.\n", fn, e.second->name.chars());
        e.second->lockMachine(fn);
        dprintfx(D_LOCKING, 0, "%s: Acquired lock for machine %s.\n", fn, e.second->name.chars());
    }
    // Each node's machines with their instances (a machine that two nodes
    // use carries both shares).
    UiList<Node>::cursor_t nc = nullptr;
    size_t n = 0;
    while (Node* node = s->nodes.next(nc)) {
        if (n >= acc->run_list.size())
            break;
        UiList<Machine_Allocation>::cursor_t cur = nullptr;
        for (Machine_Allocation* a = acc->run_list[n].next(cur); a != nullptr; a = acc->run_list[n].next(cur)) {
            if (a->machine == nullptr)
                continue;
            NodeMachineUsage* u = node->machineUsage(*a->machine);
            if (u == nullptr) {
                u = node->addMachine(*a->machine);
                if (u)
                    u->count = 1;
            } else {
                u->count++;
            }
            virtual_assign_cpus_adps(u, a, 0, -1);
        }
        n++;
    }
    s->refreshMachineList();
    for (auto& e : distinct) {
        e.second->unlockMachine(fn);
        dprintfx(D_LOCKING, 0, "%s: Released lock for machine %s.\n", fn, e.second->name.chars());
    }
    dprintfx(D_FULLDEBUG, 0, "%s: step %s takes %d machines.\n", fn, s->id().chars(), static_cast<int>(distinct.size()));
    vs.setCurrentRange(vs.first(), savedLast);
}

void Hard::virtual_unassign_step(cmStep* s)
{
    dprintfx(D_FULLDEBUG, 0, "BF PR: virtual_unassign_step(%s)\n", s->id().chars());
    if (s->realResourcesCharged)
        return;
    // Whatever is recorded under the step on its machines goes with the plan.
    for (cmMachine* m : PreemptResourcesTracker::machinesOf(s)) {
        UiList<KwResource>::cursor_t rc = nullptr;
        for (KwResource* r = m->getFirstResource(rc); r != nullptr; r = m->getNextResource(rc))
            r->deleteUsage(s->id());
    }
    virtual_free_res_adapters(s);
    s->removeMachines();
    s->refreshMachineList();
}

void Hard::virtual_assign_cpus_adps(NodeMachineUsage* nmu, Machine_Allocation* ma, int first, int count)
{
    if (nmu == nullptr || ma == nullptr)
        return;
    const int have = static_cast<int>(ma->cpu_usages.size());
    const int from = std::max(0, first);
    const int to = count < 0 ? have : std::min(have, from + count);
    for (int i = from; i < to; i++)
        nmu->addCpuUsage(ma->cpu_usages[i]);
    cmMachine* m = ma->machine;
    for (KwAdapterUsage* u : ma->adapter_usages) {
        KwAdapter* ad = nullptr;
        if (m != nullptr) {
            UiList<KwAdapter>::cursor_t cur = nullptr;
            while ((ad = m->adapters().next(cur)) != nullptr && ad->adapterName() != u->adapterName) {
            }
        }
        if (ad == nullptr) {
            dprintfx(D_ALWAYS, 0, "virtual_assign_cpus_adps: machine %s has no adapter %s for the usage; it is left out.\n",
                     m ? m->name.chars() : "", u->adapterName.chars());
            continue;
        }
        nmu->addAdapter(*ad, u);
    }
}

void Hard::virtual_free_res_adapters(cmStep* s)
{
    dprintfx(0, D_PERF_HI, "virtual_free_res_adapters: Entered\n");
    // The (adapter, usage count) pairs of the unmarked machine usages.
    std::vector<KwAdapter*> adapters;
    UiList<Node>::cursor_t nc = nullptr;
    while (Node* n = s->nodes.next(nc)) {
        auto& ml = n->machineList();
        UiList<AttributedList<KwMachine, NodeMachineUsage>::AttributedAssociation>::cursor_t mc = nullptr;
        while (auto* ma = ml.associations.next(mc)) {
            if (ma->object == nullptr)
                break;
            NodeMachineUsage* u = ma->attribute;
            if (u == nullptr || u->marker != 0)
                continue;
            UiList<AttributedList<KwAdapter, KwAdapterUsage>::AttributedAssociation>::cursor_t ac = nullptr;
            while (auto* aa = u->adapterUsages.associations.next(ac))
                if (aa->object != nullptr)
                    adapters.push_back(aa->object);
        }
    }
    for (KwAdapter* a : adapters)
        a->use_count.resetRequirement();
    for (KwAdapter* a : adapters)
        a->use_count.increaseRequirement(1);
    for (KwAdapter* a : adapters) {
        if (a->use_count.getAmountRequirement() == 0)
            continue;   // given back already (an adapter used twice)
        a->use_count.increaseVirtualResourcesByRequirements();
        a->use_count.resetRequirement();
    }
    dprintfx(0, D_PERF_HI, "virtual_free_res_adapters: Exiting(%d)\n", __LINE__);
}

int Hard::computeLastInterferingVirtualSpace(cmStep* s)
{
    VirtualSpaces& vs = virtual_spaces();
    long long end = static_cast<long long>(vs.startTime(vs.first())) + s->expectedWallClockRemaining();
    int k = 0;
    while (k < vs.count() && end > vs.startTime(k))
        k++;
    int last = k >= vs.count() ? vs.count() - 1 : (k == 0 ? 0 : k - 1);
    if (last < 0)
        last = 0;
    dprintfx(D_FULLDEBUG, 0, "BF PR: last interfering virtual space for %s end=%lld is V%d..%d\n", s->id().chars(), end,
             vs.first(), last);
    return last;
}

int Hard::verify_assigned_resources(cmStep* s)
{
    static const char* const fn = "int Hard::verify_assigned_resources(cmStep*)";
    Vector<cmMachine*> machines(0, 5);
    Vector<int> tasks(0, 5);
    s->machineTasks(machines, tasks);
    if (machines.size() == 0)
        return 0;
    // The tasks each distinct machine takes, every node's share together,
    // checked in machine-number order under each machine's lock.
    std::map<int, std::pair<cmMachine*, int>> need;
    for (int i = 0; i < machines.size(); i++) {
        auto& e = need[machines[i]->machineNumber];
        e.first = machines[i];
        e.second += tasks[i];
    }
    const char* cls = s->className();
    for (auto& e : need) {
        cmMachine* m = e.second.first;
        m->lockMachine(fn);
        int ok = m->startdUp() && (m->stateFlags & cmMachine::ON_SERVERPATH) && m->freeInitiators(cls) >= e.second.second;
        m->unlockMachine(fn);
        if (!ok) {
            dprintfx(D_NEGOTIATE, 0, "Machine %s no longer has %d free initiators of class %s for step %s.\n", m->name.chars(),
                     e.second.second, cls, s->id().chars());
            return 0;
        }
    }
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

namespace {

// The PREEMPT_CLASS rule of a class without its "data_stage" entries;
// null when nothing is left.
std::unique_ptr<PreemptClassRule> preempt_rule_of(const char* cls)
{
    KwCluster* c = KwConfig::this_cluster;
    std::unique_ptr<PreemptClassRule> r(c != nullptr && cls != nullptr ? c->getPreemptclass(cls) : nullptr);
    if (r == nullptr)
        return r;
    std::unique_ptr<PreemptClassRule> kept(new PreemptClassRule());
    for (size_t i = 0; i < r->names.size(); i++) {
        if (strcasecmp(r->names[i].c_str(), "data_stage") == 0)
            continue;
        kept->names.push_back(r->names[i]);
        kept->kinds.push_back(i < r->kinds.size() ? r->kinds[i] : 0);
        kept->methods.push_back(i < r->methods.size() ? r->methods[i] : 0);
    }
    if (kept->names.empty())
        kept.reset();
    return kept;
}

bool class_has_preempt_rule(const char* cls) { return preempt_rule_of(cls) != nullptr; }

// MAX_TOP_DOGS of the class's stanza (the global value when the stanza
// does not set it); 2147483647 without a class stanza.
int class_max_top_dogs(const char* cls)
{
    int v = stanza_limit(cls, STANZA_CLASS, "max_top_dogs");
    return v < 0 ? INT_MAX : v;
}

}  // namespace

void Hard::do_dispatching()
{
    static const char* const fn = "virtual void Hard::do_dispatching()";
    cm* d = cm::thecm;
    if (d == nullptr)
        return;
    JobStartPreemptCollection* coll = JobStartPreemptCollection::theInstance();
    dprintfx(0, D_PERF_HI, "do_dispatching: Entered\n");
    // The planning state is used under serverpath and Update Queues, both
    // held exclusively, in that order, for the whole cycle.
    dprintfx(D_LOCKING, 0, " LOCK: Requested lock for serverpath in Hard::do_dispatching\n");
    traced_write_lock(d->serverpathLock, fn, "serverpath");
    dprintfx(D_LOCKING, 0, " LOCK: Acquired lock for serverpath in Hard::do_dispatching\n");
    serverpathHeld = true;
    dprintfx(D_LOCKING, 0, " LOCK: Update Queues lock requested for %s\n", "do_dispatching");
    queues_lock(fn);
    dprintfx(D_LOCKING, 0, " LOCK: Update Queues lock was acquired for %s\n", "do_dispatching");
    long now = Timer::now();
    struct timeval start;
    gettimeofday(&start, nullptr);
    dprintfx(D_ALWAYS, 0, "KW: Enter Hard::do_dispatching(). NOW = %d. Cycle %d Start.\n", static_cast<int>(now), cycles);
    KwCluster* cluster = KwConfig::this_cluster;
    cycleTimeLimit = cluster != nullptr ? cluster->negotiator_cycle_time_limit : 0;
    long deadline = 0;
    if (cycleTimeLimit > 0) {
        dprintfx(D_ALWAYS, 0, "NEGOTIATOR_CYCLE_TIME_LIMIT is set to %d seconds\n", cycleTimeLimit);
        deadline = now + cycleTimeLimit;
    }
    int domains = 1;
    d->fastpathInterruptible = false;
    initializeResources(now, machinesWithFreeInitiators, machinesWithFreeDstgInitiators, domains, false, nullptr);
    d->fastpathInterruptible = true;
    started = 0;
    immediateRefused.clear();
    decided.clear();

    // Fastpath steps are never cut short by further fastpath arrivals.
    dprintfx(D_NEGOTIATE, 0, "BF PR: total fastpath job steps = %d\n", d->fastpath.count());
    if (!do_dispatching_time_is_up(deadline, "fastpath steps")) {
        d->fastpathInterruptible = false;
        do_dispatching(d->fastpath, deadline);
        d->fastpathInterruptible = true;
    }
    dprintfx(D_NEGOTIATE, 0, "BF PR: total preempted job steps = %d\n", d->systempreemptedpath.count());
    if (!do_dispatching_time_is_up(deadline, "preempted steps"))
        do_dispatching(d->systempreemptedpath, deadline);
    // No advance reservation is active in this release: the reservation
    // pass frees nothing, so the preempted steps are not looked at again.
    // The model keeps the idle steps that wait for resources on its idle
    // path: that is the global-wait queue of this pass.
    if (!do_dispatching_time_is_up(deadline, "global wait")) {
        dprintfx(D_NEGOTIATE, 0, "Calling do_dispatching for globalwaitpath.\n");
        do_dispatching(d->idlepath, deadline);
    }

    // Post-dispatch under serverpath: starts that no longer wait go out,
    // stuck ones are swept out.
    coll->startStartableCMSteps();
    coll->removeStuckStartingCMSteps();
    decided.clear();
    serverpathHeld = false;
    dprintfx(0, D_PERF_HI, "Losing control, then releasing serverpath lock.\n");
    const int hadControl = Thread::loseControl();
    traced_release(d->serverpathLock, fn, "serverpath");
    dprintfx(D_LOCKING, 0, " LOCK: Released lock for serverpath in Hard::do_dispatching\n");
    dprintfx(0, D_PERF_HI, "Gaining control.\n");
    if (hadControl)
        Thread::gainControl();
    dprintfx(0, D_PERF_HI, "Gained control.\n");

    // Under Update Queues alone: immediate steps that could not start are
    // refused.
    traced_write_lock(coll->lock, fn, "JobStartPreemptCollection");
    for (cmStep* s : immediateRefused) {
        d->dequeue_step(s);
        s->writeLock(fn);
        s->changeState(Step::NOT_RUN);
        s->unlock(fn);
        d->send_not_run(s);
        d->enqueue_step(s);
        s->rel_ref(fn);
    }
    immediateRefused.clear();
    // An immediate step that arrived during this cycle gets the next one.
    std::vector<cmStep*> carried;
    for (int i = 0; i < d->immediateSteps.size(); i++) {
        cmStep* s = d->immediateSteps[i];
        if (s != nullptr && (s->queue_flags & cmStep::JUST_ARRIVED)) {
            dprintfx(D_FULLDEBUG, 0,
                     "Immediate step %s arrived during this cycle and will be considered for scheduling in the next "
                     "dispatching cycle.\n",
                     s->id().chars());
            carried.push_back(s);
        }
    }
    d->immediateSteps.clear();
    for (cmStep* s : carried)
        d->immediateSteps.insert(s);
    traced_release(coll->lock, fn, "JobStartPreemptCollection");
    queues_unlock(fn);
    dprintfx(D_LOCKING, 0, " LOCK: Queues lock was released for %s\n", "do_dispatching");
    struct timeval end;
    gettimeofday(&end, nullptr);
    double took = (end.tv_sec - start.tv_sec) + (end.tv_usec - start.tv_usec) / 1e6;
    cumulativeTime += took;
    dprintfx(D_ALWAYS, 0, "KW: Do_hard_dispatching_time = %f seconds, cumulative = %f Cycle %d End.\n", took,
             cumulativeTime, cycles);
    dprintfx(D_ALWAYS, 0, "%s: dispatching cycle %d ends: %d steps started.\n", fn, cycles, started);
    cycles++;
    if (cycles < 0)
        cycles = 0;
    dprintfx(0, D_PERF_HI, "do_dispatching: Exiting(%d)\n", __LINE__);
}

void Hard::do_dispatching(BTreeManager<cmStep, cmStep>& queue, long& deadline)
{
    static const char* const fn = "void Hard::do_dispatching(BTreeManager<cmStep, cmStep>&, long&, cmReservation*)";
    JobStartPreemptCollection* coll = JobStartPreemptCollection::theInstance();
    dprintfx(0, D_PERF_HI, "do_dispatching(BTreeManager): Entered\n");
    dprintfx(0, D_RESERVATION_HI, "RES: scheduling outside reservation.\n");
    // The steps in queue order, each referenced: a step that leaves the
    // queue while an earlier one is decided is no longer waiting and is
    // passed over.
    std::vector<cmStep*> steps;
    queue.scan(&take_step, &steps, nullptr);
    for (cmStep* s : steps)
        s->coscheduleNonPrimary = 0;
    const std::set<cmStep*> queued(steps.begin(), steps.end());
    int position = 0;
    for (cmStep* s : steps) {
        if (deadline != 0 && do_dispatching_time_is_up(deadline, "")) {
            position = -1;
            break;
        }
        if ((s->stepVarsFlags() & StepVars::COSCHEDULE) && !isStepPrimaryCoSchedule(s, queued)) {
            position++;
            continue;
        }
        if (decided.insert(s).second) {
            traced_read_lock(coll->lock, fn, "JobStartPreemptCollection");
            do_dispatching_schedule_step(s, position);
            do_dispatching_post_schedule_step(s);
            do_dispatching_process_interrupt(s, position);
            traced_release(coll->lock, fn, "JobStartPreemptCollection");
        }
        position++;
    }
    for (cmStep* s : steps)
        s->rel_ref(fn);
    dprintfx(0, D_PERF_HI, "do_dispatching(BTreeManager): Exiting(%d)\n", __LINE__);
}

bool Hard::isStepPrimaryCoSchedule(cmStep* s, const std::set<cmStep*>& queued)
{
    dprintfx(0, D_PERF_HI, "isStepPrimaryCoSchedule: Entered\n");
    if (!(s->stepVarsFlags() & StepVars::COSCHEDULE))
        return true;
    if (s->coscheduleNonPrimary)
        return false;
    bool failed = false;
    string why;
    Job* j = s->job();
    UiLink<JobStep>* cur = nullptr;
    for (JobStep* js = j ? j->getFirstCoscheduleStep(cur) : nullptr; js != nullptr; js = j->getNextCoscheduleStep(cur)) {
        cmStep* member = dynamic_cast<cmStep*>(js);
        if (member == nullptr)
            continue;
        const int state = member->state();
        if (queued.count(member) == 0) {
            why.sprintf("Step %s cannot be scheduled because coschedule step %s(state %s) is not in the same queue.\n",
                        s->id().chars(), member->id().chars(), member->stateName());
            failed = true;
        } else if ((state != Step::IDLE && state != Step::PREEMPTED) || member->waitingToStart) {
            const char* what = (state == Step::IDLE || state == Step::PREEMPTED) ? "is waiting to be started"
                                                                                  : "is not in Idle or Preempted state";
            why.sprintf("Step %s cannot be scheduled because coschedule step %s(state %s) %s.\n", s->id().chars(),
                        member->id().chars(), member->stateName(), what);
            failed = true;
        }
        if (failed && why.length() > 0) {
            dprintfx(D_NEGOTIATE, 0, "%s", why.chars());
            s->setMessages(why);
            why = "";
        }
        if (member != s)
            member->coscheduleNonPrimary = 1;
    }
    dprintfx(0, D_PERF_HI, "isStepPrimaryCoSchedule: Exiting(%d)\n", __LINE__);
    return !failed;
}

void Hard::do_dispatching_process_interrupt(cmStep* s, int position)
{
    static const char* const fn = "void Hard::do_dispatching_process_interrupt(cmStep*, int&, cmReservation*)";
    cm* d = cm::thecm;
    dprintfx(0, D_PERF_HI, "do_dispatching_process_interrupt: Entered\n");
    int handled = 0;
    do {
        processNewJobs(nullptr);
        if (d == nullptr || !d->fastpathInterruptible)
            break;
        if (d->fastpathInterrupt) {
            d->fastpathInterrupt = false;
            handled++;
            dprintfx(D_NEGOTIATE, 0, "FASTPATH: do_dispatching processing fastpath interrupt\n");
            d->fastpathInterruptible = false;
            // The fastpath steps that arrived during the cycle, decided now.
            std::vector<cmStep*> arrived;
            d->fastpath.scan(&take_step, &arrived, nullptr);
            for (cmStep* f : arrived) {
                if (f->queue_flags & cmStep::JUST_ARRIVED) {
                    f->queue_flags &= ~cmStep::JUST_ARRIVED;
                    decided.insert(f);
                    do_dispatching_schedule_step(f, position);
                    do_dispatching_post_schedule_step(f);
                }
                f->rel_ref(fn);
            }
            d->fastpathInterruptible = true;
            if (d->dispatchInterrupted) {
                // The decision the arrival cut short is made again; after a
                // second arrival it runs to its end.
                d->dispatchInterrupted = false;
                if (handled >= 2)
                    d->fastpathInterruptible = false;
                do_dispatching_schedule_step(s, position);
                do_dispatching_post_schedule_step(s);
                d->fastpathInterruptible = true;
            }
        }
    } while (d->fastpathInterrupt && handled < 2);
    dprintfx(0, D_PERF_HI, "do_dispatching_process_interrupt: Exiting(%d)\n", __LINE__);
}

bool Hard::fastpath_interrupt_pending(const char* where)
{
    cm* d = cm::thecm;
    if (d == nullptr || !d->fastpathInterruptible || !d->fastpathInterrupt)
        return false;
    d->dispatchInterrupted = true;
    dprintfx(D_NEGOTIATE, 0, "FASTPATH: do_dispatching() interrupted in location %s\n", where);
    return true;
}

bool Hard::planningStateHeld(const char* fn)
{
    cm* d = cm::thecm;
    if (d == nullptr)
        return true;
    if (JobStartPreemptCollection::heldForWrite(d->serverpathLock) &&
        JobStartPreemptCollection::heldForWrite(d->queuesLock()))
        return true;
    dprintfx(D_ALWAYS, 0, "%s: Internal Error -- the planning state is used without serverpath and Update Queues held.\n",
             fn);
    return false;
}

void Hard::do_dispatching_post_schedule_step(cmStep* s)
{
    static const char* const fn = "void Hard::do_dispatching_post_schedule_step(cmStep*)";
    // Only a decision that opened the step's record hands it over.
    StepScheduleResult* r = StepScheduleResult::_current_schedule_result;
    if (r == nullptr || r->stepId != s->id().chars())
        return;
    s->writeLock(fn);
    StepScheduleResult::transferScheduleResult(s);
    s->unlock(fn);
}

void Hard::do_dispatching_schedule_step(cmStep* s, int position)
{
    static const char* const fn = "void Hard::do_dispatching_schedule_step(cmStep*, int&, cmReservation*)";
    cm* d = cm::thecm;
    dprintfx(0, D_PERF_HI, "do_dispatching_schedule_step: Entered\n");
    dprintfx(D_NEGOTIATE, 0, "BF PR: do_dispatching considering %s\n", s->id().chars());
    if (fastpath_interrupt_pending("1 (before schedule_step)"))
        return;
    if ((s->queue_flags & cmStep::JUST_ARRIVED)) {
        dprintfx(D_NEGOTIATE, 0, "BF PR: do_dispatching skipping newly arrived step %s.\n", s->id().chars());
        return;
    }
    const int state = s->state();
    if (state == Step::PREEMPT_PENDING) {
        dprintfx(D_NEGOTIATE, 0, "BF PR: do_dispatching_schedule_step(%s) skipping this PREEMPT_PENDING step.\n", s->id().chars());
        return;
    }
    if (state != Step::IDLE && state != Step::PREEMPTED) {
        // Decided earlier in this cycle, or left the queues.
        dprintfx(D_FULLDEBUG, 0, "BF PR: do_dispatching expected step in PREEMPTED or IDLE state, but got step in state %s; ignoring this step\n",
                 s->stateName());
        return;
    }
    if (s->stepFlags & Step::SCHEDD_DOWN)
        return;
    if (s->waitingToStart) {
        dprintfx(D_NEGOTIATE, 0, "BF PR: step %s is on the JobStartPreemptCollection, skipping it.\n", s->id().chars());
        return;
    }
    StepScheduleResult::setupScheduleResult(s);
    StepScheduleResult::_current_schedule_phase = 0;
    virtual_spaces().setCurrentRange(0, 0);
    string why;
    // The step keeps waiting with the text its messages already show.
    auto waits = [&](const string& text) {
        dprintfx(D_FULLDEBUG, 0, "Step %s waits: %s\n", s->id().chars(), text.chars());
        if ((s->stepFlags & Step::IMMEDIATE) && state == Step::IDLE) {
            s->get_ref(fn);
            immediateRefused.push_back(s);
        }
    };
    // The step's messages: the map's reasons when the decision got past
    // the map, then why it waits (which the log line shows).
    auto wait = [&](const string& text, bool withStatic = false) {
        string messages = withStatic ? s->static_reasons : string();
        messages += text;
        s->setMessages(messages);
        waits(text);
    };
    // No top dog is planned in this release: the active count is 0.
    const int activeTopDogs = 0;
    string topDogLimit;
    topDogLimit.sprintf("This step can not become a top-dog. Global MAX_TOP_DOGS limit of %d reached.\n",
                        d->maxTopDogs);
    cmMachine* schedd = d->scheddMachine(s);
    int scheddUp = schedd != nullptr && schedd->scheddUp();
    if (schedd)
        schedd->rel_ref(fn);
    if (!scheddUp) {
        why.sprintf("Schedd for step %s is not available.", s->id().chars());
        wait(why);
        return;
    }
    if (machinesWithFreeInitiators == 0 && machinesWithFreeDstgInitiators == 0 && activeTopDogs >= d->maxTopDogs &&
        !class_has_preempt_rule(s->className())) {
        dprintfx(D_ALWAYS, 0, "There are no machines with available initiators, skipping step %s.\n", s->id().chars());
        why = NOT_ENOUGH_RESOURCES;
        why += "\n";
        why += topDogLimit;
        wait(why, true);
        return;
    }
    if (state == Step::PREEMPTED) {
        // Resuming a preempted step comes with preemption.
        dprintfx(D_NEGOTIATE, 0, "step %s is PREEMPTED.\n", s->id().chars());
        wait(string("This step was preempted; resuming preempted steps is not available in this release.\n"));
        return;
    }
    int threshold = ConfigStore::instance().get_int("SYSPRIO_THRESHOLD_TO_IGNORE_STEP", INT_MIN);
    if (s->q_sysprio < threshold) {
        why.sprintf("Step %s can not be run because its q_sysprio (%d) is below the threshold (%d) specified by the SYSPRIO_THRESHOLD_TO_IGNORE_STEP keyword.\n",
                    s->id().chars(), s->q_sysprio, threshold);
        dprintfx(D_NEGOTIATE, 0, "%s", why.chars());
        wait(why);
        return;
    }
    if (activeTopDogs == 0)
        dprintfx(D_NEGOTIATE, 0, "BF PR: There are no top_dogs yet.\n");
    dprintfx(D_NEGOTIATE, 0, "Looking at step %s\n", s->id().chars());
    resolution_cluster().initResolveResources();
    clearQueryData(s);
    long plannedFrom = virtual_spaces().startTime(virtual_spaces().first());
    setConsideredAt(s, plannedFrom);
    dprintfx(D_NEGOTIATE, 0, "step %s's machine # %d, cmMachine's # %d, map time %d, domain_changed time %d\n",
             s->id().chars(), s->map_length, d->nextMachineNumber, s->map_time, domain_changed_time.load());
    if (map_is_stale(s))
        create_vector_map(s);
    if (s->machine_usable == 0) {
        addStaticReasons(s);
        waits(s->static_reasons);
        return;
    }
    if (s->stepVarsFlags() & StepVars::COSCHEDULE) {
        // Placing and starting a coscheduled set together is not built yet.
        why.sprintf("Step %s is coscheduled; starting a set of coscheduled steps is not available in this release.\n",
                    s->id().chars());
        dprintfx(D_NEGOTIATE, 0, "%s", why.chars());
        wait(why, true);
        return;
    }
    dprintfx(D_NEGOTIATE, 0, "Scheduling step %s, index %d, NumberOfBits %d\n", s->id().chars(), position, NumberOfBits);
    StepScheduleResult::_current_schedule_phase = 1;
    clear_reasons();
    Accumulator* acc = do_schedule_step(s, 0);
    if (fastpath_interrupt_pending("2 (after schedule_step, before virtual_assign)")) {
        delete acc;
        clear_reasons();
        return;
    }
    if (acc != nullptr) {
        virtual_assign_step(s, acc);
        delete acc;
        s->clearMessages();
        JobStartPreemptCollection::theInstance()->addStartingCMStep(s);
        if (s->realResourcesCharged) {
            addUsage(s);
            started++;
        } else {
            s->setMessages(string("The machines planned for this step are no longer available.\n"));
        }
        clear_reasons();
        dprintfx(0, D_PERF_HI, "do_dispatching_schedule_step: Exiting(%d)\n", __LINE__);
        return;
    }
    string notNow = NOT_ENOUGH_RESOURCES;
    notNow += "\n";
    notNow += reason_text();
    clear_reasons();
    if (notNow.chars()[notNow.length() - 1] != '\n')
        notNow += "\n";
    dprintfx(D_NEGOTIATE, 0, "BF PR: NO SOLUTION IN V0 :-(. %s\n", "Preemption not enabled. Trying top-dog");
    why = notNow;
    ClassRec* cls = s->stepClass;
    if (activeTopDogs < d->maxTopDogs && (cls == nullptr || cls->topDogCount < class_max_top_dogs(s->className()))) {
        // Planning the step as a top dog finds no start time in this release.
        why += "Not enough resources for this step as top-dog.\n";
    } else {
        string limit;
        if (activeTopDogs >= d->maxTopDogs)
            limit = topDogLimit;
        else
            limit.sprintf("This step can not become a top-dog. MAX_TOP_DOGS limit of %d reached for class \"%s\".\n",
                          class_max_top_dogs(s->className()), s->className());
        dprintfx(D_NEGOTIATE, 0, "BF PR: %s", limit.chars());
        dprintfx(D_NEGOTIATE, 0, "BF PR: Not enough resources for %s\n", s->id().chars());
        why += "Not enough resources for this step to be backfilled.\n";
        why += limit;
    }
    wait(why, true);
    dprintfx(0, D_PERF_HI, "do_dispatching_schedule_step: Exiting(%d)\n", __LINE__);
}

void Hard::initializeStepPreemptDependencies()
{
    static const char* const fn = "void Hard::initializeStepPreemptDependencies()";
    cm* d = cm::thecm;
    if (d == nullptr)
        return;
    dprintfx(0, D_PERF_DETAIL_HI, "initializeStepPreemptDependencies: Entered\n");
    planningStateHeld(fn);
    // The order of this cycle's preempted and global-wait passes.
    std::vector<cmStep*> order;
    d->systempreemptedpath.scan(&take_step, &order, nullptr);
    d->idlepath.scan(&take_step, &order, nullptr);
    std::map<std::string, std::unique_ptr<PreemptClassRule>> rules;
    auto rule_of = [&](const char* cls) -> PreemptClassRule* {
        auto it = rules.find(cls);
        if (it == rules.end())
            it = rules.emplace(cls, preempt_rule_of(cls)).first;
        return it->second.get();
    };
    int allClasses = 0;
    int p = 0;
    for (cmStep* s : order) {
        p++;
        PreemptClassRule* r = rule_of(s->className());
        if (r == nullptr)
            continue;
        for (const std::string& name : r->names) {
            if (name == "avaduzozes") {
                allClasses = p;
            } else if (ConfigStanza* st = KwConfig::find_stanza(name.c_str(), STANZA_CLASS)) {
                st->rel_ref(fn);
                d->do_get_class(name.c_str())->preemptDepPosition = p;
            } else {
                dprintfx(D_ALWAYS, 0, "BF PR: computeStepPreemptDependencies() ERROR %s *pclass==NULL for %s!\n",
                         s->id().chars(), name.c_str());
            }
        }
    }
    p = 0;
    for (cmStep* s : order) {
        p++;
        const int flags = s->stepVarsFlags();
        if (flags & (StepVars::DSTG_INBOUND | StepVars::DSTG_OUTBOUND | StepVars::SCALE_ACROSS))
            s->preemptable_by_later_step = p < allClasses;
        else
            s->preemptable_by_later_step = d->do_get_class(s->className())->preemptDepPosition > p || p < allClasses;
        s->rel_ref(fn);
    }
    dprintfx(0, D_PERF_DETAIL_HI, "initializeStepPreemptDependencies: Exiting(%d)\n", __LINE__);
}

void HoldandDefer::do_dispatching()
{
    if (told)
        return;
    told = 1;
    dprintfx(D_ALWAYS | D_CATALOG, 0, 40, 7, "%1$s: The %2$s scheduler cannot dispatch in this release: no step is dispatched.\n",
             dprintf_command(), kindName());
}

void Hard::initializeResources(long& now, int& freeInitiatorMachines, int& freeDstgInitiatorMachines, int& numDomains,
                               bool, string*)
{
    static const char* const fn = "void Hard::initializeResources(long&, int&, int&, int&, bool, string*)";
    cm* d = cm::thecm;
    JobStartPreemptCollection::theInstance();
    dprintfx(D_FULLDEBUG, 0, "initializeResources: Entered\n");
    planningStateHeld(fn);
    virtual_spaces().startCycle(now);
    initializeStepJustArrived();
    if (KwConfig::this_cluster != nullptr && KwConfig::this_cluster->scale_across_enabled &&
        !KwConfig::this_cluster->isScaleAcrossMain())
        initializeStepQueuePositions();
    computeLongestWallClockLimit();
    countUsage();
    JobStartPreemptCollection::theInstance()->removePreemptSuccessCMSteps();

    if (d != nullptr) {
        for (auto& c : d->classes) {
            ClassRec* cls = c.second;
            cls->availMachines.setReal(0);
            cls->availInitiators.setReal(0);
            cls->cycleFlag = 1;
            cls->preemptDepPosition = 0;
            cls->topDogCount = 0;
        }
    }
    freeInitiatorMachines = 0;
    freeDstgInitiatorMachines = 0;
    idleMachines.setReal(0);

    std::vector<cmMachine*> machines;
    if (d != nullptr)
        d->serverpath.scan(&take_machine_into, &machines, nullptr);
    for (cmMachine* m : machines) {
        const char* name = m->name.chars();
        dprintfx(D_LOCKING, 0, "%s: Requesting shared lock for machine %s.\n", fn, name);
        m->cmLock.pr();
        dprintfx(D_LOCKING, 0, "%s: Acquired shared lock for machine %s.\n", fn, name);
        dprintfx(D_FULLDEBUG, 0, "Machine %s with index number %d\n", name, m->machineNumber);
        // No planning space holds anything yet: the real figures are V0's.
        int freeR = m->max_starters - m->tasks_running;
        int freeDstgR = m->dstg_max_starters - m->dstg_tasks_running;
        // Idle: every ordinary starter free.
        if (m->max_starters > 0 && m->tasks_running == 0)
            idleMachines.increaseReal(1);
        if (freeR > 0)
            freeInitiatorMachines++;
        if (freeDstgR > 0)
            freeDstgInitiatorMachines++;
        for (auto& r : m->runclasses) {
            int mR = r.first == "data_stage" ? freeDstgR : freeR;
            if (mR <= 0)
                continue;
            int cR = r.second.max - r.second.count;
            // A class first met here starts its cycle as the others did.
            ClassRec* cls = d->do_get_class(r.first.c_str());
            cls->cycleFlag = 1;
            if (cR > 0)
                cls->availMachines.increaseReal(1);
            int a = std::max(0, std::min(cR, mR));
            cls->availInitiators.increaseReal(a);
        }
        m->cmLock.v();
        dprintfx(D_LOCKING, 0, "%s: Released lock for machine %s.\n", fn, name);
        m->rel_ref(fn);
    }
    machinesWithFreeInitiators = freeInitiatorMachines;
    machinesWithFreeDstgInitiators = freeDstgInitiatorMachines;
    if (d != nullptr) {
        for (auto& c : d->classes)
            dprintfx(D_FULLDEBUG, 0, "\t\tClass %s: machines (R, V0): (%d, %d), initiators (R, V0): (%d, %d)\n",
                     c.first.c_str(), c.second->availMachines.getReal(), c.second->availMachines.getVirtual(0),
                     c.second->availInitiators.getReal(), c.second->availInitiators.getVirtual(0));
    }
    dprintfx(D_FULLDEBUG, 0, "\t\t# of idle machines available (R, V0): (%d, %d) \n", idleMachines.getReal(),
             idleMachines.getVirtual(0));
    dprintfx(D_FULLDEBUG, 0, "\t\t# of machines which have free initiators: %d \n", freeInitiatorMachines);
    dprintfx(D_FULLDEBUG, 0, "\t\t# of machines which have free dstg initiators: %d \n", freeDstgInitiatorMachines);
    dprintfx(D_ALWAYS, 0, "KW: Resource inventory completed\n");
    dprintfx(D_FULLDEBUG, 0, "num_domains is %d, NumberOfBits %d\n", numDomains, 32);
    initializeStepPreemptDependencies();
    dprintfx(D_FULLDEBUG, 0, "initializeResources: Exiting(%d)\n", __LINE__);
}

// ---------------------------------------------------------------- the waiting steps at a cycle's start

namespace {

std::vector<cmStep*> steps_of(BTreeManager<cmStep, cmStep>& queue)
{
    std::vector<cmStep*> steps;
    queue.scan(&take_step, &steps, nullptr);
    return steps;
}

void release_steps(std::vector<cmStep*>& steps, const char* fn)
{
    for (cmStep* s : steps)
        s->rel_ref(fn);
    steps.clear();
}

}  // namespace

void Hard::initializeStepJustArrived()
{
    static const char* const fn = "void Hard::initializeStepJustArrived()";
    dprintfx(0, D_PERF_HI, "initializeStepJustArrived: Entered\n");
    cm* d = cm::thecm;
    if (d != nullptr) {
        for (BTreeManager<cmStep, cmStep>* q : {&d->fastpath, &d->systempreemptedpath, &d->idlepath}) {
            std::vector<cmStep*> steps = steps_of(*q);
            for (cmStep* s : steps) {
                s->writeLock(fn);
                s->queue_flags &= ~cmStep::JUST_ARRIVED;
                s->unlock(fn);
            }
            release_steps(steps, fn);
        }
        // No advance reservation is active in this release, so no step is
        // bound to one.
    }
    dprintfx(0, D_PERF_HI, "initializeStepJustArrived: Exiting(%d)\n", __LINE__);
}

int Hard::initializeStepQueuePositions(BTreeManager<cmStep, cmStep>& queue, int start)
{
    static const char* const fn = "int Hard::initializeStepQueuePositions(BTreeManager<cmStep, cmStep>&, int)";
    std::vector<cmStep*> steps = steps_of(queue);
    for (cmStep* s : steps)
        s->queue_position = start++;
    release_steps(steps, fn);
    return start;
}

void Hard::initializeStepQueuePositions()
{
    dprintfx(0, D_PERF_HI, "initializeStepQueuePositions: Entered\n");
    cm* d = cm::thecm;
    if (d != nullptr) {
        int next = initializeStepQueuePositions(d->systempreemptedpath, 0);
        // Reservation-bound steps would be numbered here: none in this release.
        initializeStepQueuePositions(d->idlepath, next);
    }
    dprintfx(0, D_PERF_HI, "initializeStepQueuePositions: Exiting(%d)\n", __LINE__);
}

int Hard::computeLongestWallClockLimit(BTreeManager<cmStep, cmStep>& queue)
{
    static const char* const fn = "int Hard::computeLongestWallClockLimit(BTreeManager<cmStep, cmStep>&)";
    dprintfx(0, D_PERF_HI, "computeLongestWallClockLimit(BTreeManager): Entered\n");
    std::vector<cmStep*> steps = steps_of(queue);
    int longest = 0;
    for (cmStep* s : steps)
        longest = std::max(longest, s->expectedWallClockRemaining());
    release_steps(steps, fn);
    dprintfx(0, D_PERF_HI, "computeLongestWallClockLimit(BTreeManager): Exiting(%d)\n", __LINE__);
    return longest;
}

void Hard::computeLongestWallClockLimit()
{
    dprintfx(0, D_PERF_HI, "computeLongestWallClockLimit(void): Entered\n");
    cm* d = cm::thecm;
    if (d != nullptr) {
        d->longest_wall_clock_limit = 0;
        // The candidates: the preempted queue, the global wait queue (and
        // the reservations' bound steps, of which there are none).
        int candidates[] = {computeLongestWallClockLimit(d->systempreemptedpath), computeLongestWallClockLimit(d->idlepath)};
        d->longest_wall_clock_limit = std::max(candidates[0], candidates[1]);
    }
    dprintfx(0, D_PERF_HI, "computeLongestWallClockLimit(void): Exiting(%d)\n", __LINE__);
}

// ---------------------------------------------------------------- query data

namespace {

// Applies the action to the step, or to every coscheduled step of its job
// (each under its own write lock) when the step is coscheduled.
template <class Action>
void for_query_group(cmStep* s, const char* fn, Action action)
{
    Job* j = s->job();
    if (!(s->stepVarsFlags() & StepVars::COSCHEDULE) || j == nullptr) {
        action(s);
        return;
    }
    UiLink<JobStep>* cur = nullptr;
    for (JobStep* o = j->getFirstCoscheduleStep(cur); o != nullptr; o = j->getNextCoscheduleStep(cur)) {
        cmStep* c = dynamic_cast<cmStep*>(o);
        if (c == nullptr)
            continue;
        c->writeLock(fn);
        action(c);
        c->unlock(fn);
    }
}

}  // namespace

void Hard::clearQueryData(cmStep* s)
{
    for_query_group(s, "void Hard::clearQueryData(cmStep*)",
                    [](cmStep* c) { c->stepFlags &= static_cast<unsigned int>(QUERY_DATA_KEPT); });
}

void Hard::addStaticReasons(cmStep* s)
{
    for_query_group(s, "void Hard::addStaticReasons(cmStep*)", [](cmStep* c) { c->setMessages(c->static_reasons); });
}

void Hard::setConsideredAt(cmStep* s, long& when)
{
    const int t = static_cast<int>(when);
    for_query_group(s, "void Hard::setConsideredAt(cmStep*, long&)", [t](cmStep* c) { c->considered_at = t; });
}
