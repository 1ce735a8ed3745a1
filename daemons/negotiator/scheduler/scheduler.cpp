// The scheduler object: its creation for the configured kind, the new
// jobs and wall-clock queue hooks, the trace lines and the reasons a step
// does not start.
#include "scheduler/scheduler.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cm/cm.h"
#include "kwapi/config/config_store.h"
#include "kwapi/expr/kw_expr_context.h"
#include "model/class_rec.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "records/job/rset_req.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_cluster.h"
#include "scheduler/machine_allocation.h"
#include "scheduler/resource_allocation.h"

namespace scheduler_support {

// A step counts as a holder before it runs (PENDING, STARTING) and while a removal, vacate or
// resume is pending. States not listed, IDLE and COMPLETED among them, do not count.
bool holds_resources_state(int state)
{
    switch (state) {
    case Step::PENDING:
    case Step::STARTING:
    case Step::RUNNING:
    case Step::REMOVE_PENDING:
    case Step::VACATE_PENDING:
    case Step::RESUME_PENDING:
        return true;
    default:
        return false;
    }
}

// A callback in which a is the vector to fill. The reference keeps the step alive afterwards, and
// whoever uses up the vector must release it.
void take_step(cmStep* s, void* a, void*)
{
    s->get_ref("take_step");
    static_cast<std::vector<cmStep*>*>(a)->push_back(s);
}

// Unlike take_machine_into this takes no reference, so the pointers are good only while the
// machines are known to stay.
void list_machine_into(cmMachine* m, void* a, void*)
{
    static_cast<std::vector<cmMachine*>*>(a)->push_back(m);
}

// Appends to out without clearing it. A whatfor of 1 reads RESserverpath, and any other value
// reads serverpath.
void placement_machines(int whatfor, std::vector<cmMachine*>& out)
{
    cm* d = cm::thecm;
    if (d == nullptr)
        return;
    BTreeManager<cmMachine, cmMachine>& index = whatfor == 1 ? d->RESserverpath : d->serverpath;
    out.reserve(out.size() + index.count());
    index.scan(&list_machine_into, &out, nullptr);
}

void preempted_first(std::vector<cmMachine*>& machines)
{
    // A stable partition, without the buffer std::stable_partition would
    // take for every walk: most walks find no machine with a planned
    // preemption and move nothing.
    auto first = std::find_if(machines.begin(), machines.end(),
                              [](const cmMachine* m) { return m->virtuallyPreemptedStepCount != 0; });
    if (first == machines.end())
        return;
    static thread_local std::vector<cmMachine*> rest;
    rest.clear();
    auto out = machines.begin();
    // Writing in place works because out never runs ahead of the machine being read. With counts
    // A0 B2 C0 D1, B and D go to the first two places while A and C wait in rest, and the copy
    // then gives B D A C.
    for (cmMachine* m : machines) {
        if (m->virtuallyPreemptedStepCount != 0)
            *out++ = m;
        else
            rest.push_back(m);
    }
    std::copy(rest.begin(), rest.end(), out);
}

namespace {
std::atomic<int> plannedPreemptionMachines{0};
}

// Counts machines, not preemptions, so only a crossing of zero matters: 0 to 2 adds one, 2 to 1
// changes nothing, 1 to 0 takes one off. A crossing that goes unreported leaves the total wrong
// from then on.
void planned_preemptions_changed(int before, int after)
{
    if ((before != 0) != (after != 0))
        plannedPreemptionMachines += after != 0 ? 1 : -1;
}

int machines_with_planned_preemptions() { return plannedPreemptionMachines.load(); }

void take_machine_into(cmMachine* m, void* a, void*)
{
    m->get_ref("take_machine");
    static_cast<std::vector<cmMachine*>*>(a)->push_back(m);
}

// The static empty cluster is used when none is configured, so callers get a valid reference
// without a test.
KwCluster& resolution_cluster()
{
    static KwCluster none;
    return KwConfig::this_cluster != nullptr ? *KwConfig::this_cluster : none;
}

int clamp_int(long long v) { return v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : static_cast<int>(v)); }

// A null or empty name asks for the default stanza. A missing stanza and a missing key both give
// -1, so a caller cannot tell them apart.
int stanza_limit(const char* name, int kind, const char* key)
{
    ConfigStanza* st = KwConfig::get_stanza(name && *name ? name : "default", kind);
    if (st == nullptr)
        return -1;
    int v = st->int_value(key, -1);
    st->rel_ref("stanza_limit");
    return v;
}

// A negative limit, which includes an unset one, means no limit; 0 stays 0.
int class_max_top_dogs(const char* cls)
{
    int v = stanza_limit(cls, STANZA_CLASS, "max_top_dogs");
    return v < 0 ? INT_MAX : v;
}

int class_needs_master(cmStep* s)
{
    ConfigStanza* st = KwConfig::get_stanza(s->className(), STANZA_CLASS);
    if (st == nullptr)
        return 0;
    // The word true in any case or a number above 0 counts as a need; a word such as yes gives 0,
    // as atoi finds no number in it.
    const char* v = st->value("master_node_requirement");
    int need = v != nullptr && (strcasecmp(v, "true") == 0 || atoi(v) > 0);
    st->rel_ref("class_needs_master");
    return need;
}

// Takes out the first entry for m and returns at once, so the cursor is not used after the
// removal. The entry's reference is released once it is off the list.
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

// Adds d to the space numbers from first to last inclusive, so that allocations can follow spaces
// that move. With 3, 5 and 1, a 4 becomes 5 and a 6 stays.
void renumber_allocations(int first, int last, int d)
{
    if (cm::thecm == nullptr)
        return;
    SimpleVector<ResourceAllocation*>& list = cm::thecm->resource_allocation_list;
    for (int i = 0; i < list.size(); i++) {
        ResourceAllocation* a = list[i];
        if (a != nullptr && a->virtualSpace >= first && a->virtualSpace <= last)
            a->virtualSpace += d;
    }
}

// A negative result means the expression could not be decided; it is logged and treated as not
// preferred.
int preferred_machine(cmStep* s, cmMachine* m, const char* prefs)
{
    const int preferred = evaluate_text_bool("PREFERENCES", prefs, m, s, s->job());
    if (preferred >= 0)
        return preferred;
    dprintfx(D_NEGOTIATE, 0, "Step %s has preferences which cannot yet be determined \n", s->id().chars());
    return 0;
}

bool affinity_preferred(const cmStep* s)
{
    const McmReq& q = s->rsetReq().mcm;
    return q.memoryAffinity == MCM_MEM_PREFERRED || q.adapterAffinity == MCM_ADAPTER_PREFERRED;
}

}  // namespace scheduler_support

using namespace scheduler_support;

// Empties new_jobs_list under its lock. With out given, each job's reference passes to the caller
// along with the pointer; without it, the reference is released here.
void Scheduler::processNewJobs(std::vector<cmJob*>* out)
{
    static const char* const fn = "void Scheduler::processNewJobs(std::vector<cmJob*>*)";
    dprintfx(0, D_PERF_DETAIL_HI, "processNewJobs: Entered\n");
    cm* d = cm::thecm;
    int n = 0;
    if (d != nullptr) {
        traced_write_lock(d->newJobsLock, fn, "new_jobs_list");
        d->process_received_steps(&d->new_jobs_list);
        n = d->new_jobs_list.size();
        for (int i = 0; i < n; i++) {
            if (out)
                out->push_back(d->new_jobs_list[i]);
            else
                d->new_jobs_list[i]->rel_ref(fn);
        }
        d->new_jobs_list.clear();
        traced_release(d->newJobsLock, fn, "new_jobs_list");
    }
    dprintfx(0, D_PERF_DETAIL_HI, "processNewJobs: Exiting(%d)\n", __LINE__);
}

namespace {

// A wall-clock limit narrowed to 32 bits (-1 stays -1).
int limit32(long long v) { return static_cast<int>(v); }

}  // namespace

// Brings the hard and soft queues in line with the step's state and end times. The two limits are
// handled apart, so a step may sit in one queue, both or neither. In other states, such as
// STARTING, the queues are left as they are.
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
    if (v != nullptr && limit32(v->wallClockLimit->hard) != -1) {
        if (queued && s->expected_end_time > 0) {
            d->wallClockHardQueue.dequeue(s);
            d->wallClockHardQueue.enqueue(s);
            dprintfx(D_NEGOTIATE, 0, "Scheduler::manage_wallclockqueue::added Step %s with end_time of %d to wallclockhardqueue\n",
                     id, s->expected_end_time);
        } else if (leaves) {
            d->wallClockHardQueue.dequeue(s);
            dprintfx(D_NEGOTIATE, 0, "Scheduler::manage_wallclockqueue:: removed Step %s removed from wallclockhardqueue\n", id);
        }
    }
    if (v != nullptr && limit32(v->wallClockLimit->soft) != -1) {
        if (queued && s->soft_limit_end_time > 0) {
            d->wallClockSoftQueue.dequeue(s);
            d->wallClockSoftQueue.enqueue(s);
            dprintfx(D_NEGOTIATE, 0, "Scheduler::manage_wallclockqueue::Step %s with end_time of %d to wallclocksoftqueue\n", id,
                     s->soft_limit_end_time);
        } else if (leaves) {
            d->wallClockSoftQueue.dequeue(s);
            dprintfx(D_NEGOTIATE, 0, "Scheduler::manage_wallclockqueue:: removed Step %s from wallclocksoftqueue\n", id);
        }
    }
}

// Machines tie their classes together into domains. With classes a=1, b=2, c=3, a first machine
// running b and c finds no known domain and makes 2, which both take. A second running a and c
// finds 2 through c, so a becomes 2 as well, and number_of_domains is 1.
void Scheduler::scheduler_init()
{
    static const char* const fn = "Scheduler::scheduler_init";
    cm* d = cm::thecm;
    if (d == nullptr)
        return;
    // Class domains 1, 2, 3, ... in class order, under the class records'
    // lock, released before any machine's lock is taken.
    traced_write_lock(d->classpathLock, fn, "classpath");
    int next = 1;
    for (auto& c : d->classpath)
        c.second->domain = next++;
    traced_release(d->classpathLock, fn, "classpath");
    // Each machine of the server path joins the first known domain among
    // its classes, or makes the smallest of them (99999999 without any
    // class) a new one; all its classes take the machine's domain.
    std::vector<int> known;
    std::vector<cmMachine*> machines;
    // The machines are collected with references first, so their locks are taken outside the scan.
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
                // A known domain wins over a smaller new one, even when it is found after other
                // classes have been looked at.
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
    switch (scheduler_type) {
    case BACKFILL: return "BACKFILL";
    case API: return "API";
    default: return "Hold_and_Defer";
    }
}

// Inside a TraceScope traceOn holds the answer as 1 or 0. At -1 nothing is cached and the log
// flags are asked each time.
bool Scheduler::tracing() const
{
    if (traceOn >= 0)
        return traceOn != 0;
    return dprintf_flag_is_set(D_NEGOTIATE | D_FULLDEBUG | D_LOCKING,
                               D_RESERVATION_HI | D_RESOURCE_HI | D_PERF_HI | D_PERF_DETAIL_HI) != 0;
}

Scheduler::TraceScope::TraceScope(Scheduler& s) : sched(s), saved(s.traceOn)
{
    // Reset first, or tracing() would hand back an outer scope's cached answer instead of reading
    // the flags.
    s.traceOn = -1;
    s.traceOn = s.tracing() ? 1 : 0;
}

Scheduler::TraceScope::~TraceScope() { sched.traceOn = saved; }

// The scheduler's own list drops only an exact repeat, while another list drops a text already
// contained anywhere in it: with "ab" present, "a" is added to the first but not to the second.
void Scheduler::add_reason(string& reasons, const string& text)
{
    // The scheduler's own list keeps an index of its texts, since a step
    // may collect one text per machine it was refused by. Only this
    // function appends to that list; emptying it starts a new index.
    if (&reasons == &this->reasons) {
        if (reasons.chars()[0] == '\0' && reasonsPending.empty())
            reasonIndex.clear();   // emptied: a new list
        // New text waits in reasonsPending until reason_text moves it over, so reasons read
        // directly may lag behind.
        if (reasonIndex.insert(text.chars()).second)
            reasonsPending += text.chars();
        return;
    }
    if (strstr(reasons.chars(), text.chars()) == nullptr)
        reasons += text;
}

// Empties reasonsPending but leaves reasonIndex alone, so texts already moved over are still
// recognised as repeats.
const string& Scheduler::reason_text()
{
    if (!reasonsPending.empty()) {
        reasons += reasonsPending.c_str();
        reasonsPending.clear();
    }
    return reasons;
}

// Pending text must go as well, or the next reason_text would bring old reasons back.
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
