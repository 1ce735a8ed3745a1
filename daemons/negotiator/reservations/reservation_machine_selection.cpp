// Machines for a reservation period: the judgement of one machine, the
// ranked list of the machines that qualify and the four selections. The
// readiness test of a reserved machine at set-up and the test for running
// bound steps live here too.
#include "reservations/reservation_machine_selection.h"

#include <algorithm>
#include <vector>

#include "cm/cm.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/config/config_store.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "records/job/recurring_schedule.h"
#include "records/machine/machine.h"
#include "reservations/cm_reservation.h"
#include "scheduler/accumulator.h"
#include "scheduler/hard.h"
#include "scheduler/machine_allocation.h"

namespace {

// On success the caller owns the reference that came with the lookup and must give it back with
// rel_ref. A machine that is not a cmMachine is released here and reported as null, like an
// unknown name.
cmMachine* machine_named(const string& name, const char* label)
{
    Machine* m = Machine::find_machine(name.chars());
    cmMachine* c = dynamic_cast<cmMachine*>(m);
    if (m && !c)
        m->rel_ref(label);
    return c;
}

// Unless this holds, availableForReservation never answers RES_PRIO_ADMIN_ONLY, and running
// preemptable steps block an administrator's request as well.
bool admin_priority_high()
{
    return ConfigStore::instance().param_has_value_ic("RESERVATION_PRIORITY", "high") != 0;
}

int listed(const SimpleVector<string>& names, const string& name)
{
    for (int i = 0; i < names.size(); i++)
        if (names[i] == name)
            return 1;
    return 0;
}

// Compares pointers, not names; it keeps a machine from entering a selection twice.
int in_list(const SimpleVector<cmMachine*>& list, const cmMachine* m)
{
    for (int i = 0; i < list.size(); i++)
        if (list[i] == m)
            return 1;
    return 0;
}

// Walks RESserverpath in its order; stops when f answers false.
template <class F>
void walk_res_serverpath(F f)
{
    // cm::thecm is used untested, so callers must have ruled out null first, as enough_gathered
    // and the count returned by gatherMachinesAvailableForReservation do.
    BTreeManager<cmMachine, cmMachine>& index = cm::thecm->RESserverpath;
    BTreeManager<cmMachine, cmMachine>::Path p(0, 5);
    for (cmMachine* m = static_cast<cmMachine*>(index.path.locate_first(p)); m;
         m = static_cast<cmMachine*>(index.path.locate_next(p)))
        if (!f(m))
            return;
}

// The index is emptied by position: a machine evaluated since it was
// entered may no longer sit where its keys say.
void empty_res_serverpath()
{
    BTreeManager<cmMachine, cmMachine>& index = cm::thecm->RESserverpath;
    BTreeManager<cmMachine, cmMachine>::Path p(0, 5);
    // Held over the whole emptying, so that finding the first entry and deleting it at that
    // position belong together.
    traced_write_lock(index.lock, "int gatherMachinesAvailableForReservation(int, int, cmReservation*, RESPrio)",
                      "RESserverpath");
    while (cmMachine* m = static_cast<cmMachine*>(index.path.locate_first(p))) {
        // A failed delete would leave the same machine first for ever, so the loop gives up
        // instead.
        if (!index.path.delete_element(p))
            break;
        btree_detail::give(m);
    }
    traced_release(index.lock, "int gatherMachinesAvailableForReservation(int, int, cmReservation*, RESPrio)",
                   "RESserverpath");
}

void selected_one_of(const cmMachine* m, int count)
{
    dprintfx(0, D_RESERVATION_HI,
             "RES: selectMachinesForReservation: %s has been selected as one of the %d machines to reserve.\n",
             m->name.chars(), count);
}

// The first test of both count forms: enough machines qualified.
bool enough_gathered(int count)
{
    // The count forms draw on what the last gatherMachinesAvailableForReservation left in
    // RESserverpath, so that call has to come first. The second test of cm::thecm matters for a
    // count of 0, which would otherwise pass without a negotiator object.
    int have = cm::thecm ? cm::thecm->RESserverpath.count() : 0;
    if (have >= count && cm::thecm)
        return true;
    dprintfx(0, D_RESERVATION_HI,
             "RES: selectMachinesForReservation: %d machines are available for reservation but %d have been "
             "requested.\n",
             have, count);
    return false;
}

}  // namespace

// Latest expected end among the steps that count, or 0 if none does. The result is also kept in
// latest_end_time, by which RESmachine_prio_compare ranks, so the last call made decides the rank.
// It takes no lock; availableForReservation calls it under the write lock.
int cmMachine::runningStepsEndtime(StepSubset subset, cmReservation* existing_res)
{
    latest_end_time = 0;
    // Comparing ids without their occurrence part skips steps bound to any occurrence of the same
    // recurring reservation, not only to the one passed in.
    string base = existing_res ? cut_occurrence_id(existing_res->id) : string();
    if (runningSteps.empty()) {
        dprintfx(0, D_RESERVATION_HI,
                 "RES: cmMachine::runningStepsEndtime: machine %s: There are no running steps on this machine.\n",
                 name.chars());
        return 0;
    }
    if (existing_res)
        dprintfx(0, D_RESERVATION_HI,
                 "RES: cmMachine::runningStepsEndtime: skip checking steps already bound to reservation %s\n",
                 existing_res->id.chars());
    for (auto& e : runningSteps) {
        cmStep* s = e.second;
        if (existing_res && cut_occurrence_id(s->reservation_id) == base) {
            dprintfx(0, D_RESERVATION_HI,
                     "RES: cmMachine::runningStepsEndtime: skip checking step %s which is bound to this reservation "
                     "%s.\n",
                     s->id().chars(), existing_res->id.chars());
            continue;
        }
        // With a preemptable step ending at 900 and a nonpreemptable one at 500, ALL_RUNNING_STEPS
        // gives 900 and NONPREEMPTABLE_RUNNING_STEPS gives 500.
        if (subset == NONPREEMPTABLE_RUNNING_STEPS && s->isStepPreemptable()) {
            dprintfx(0, D_RESERVATION_HI,
                     "RES: cmMachine::runningStepsEndtime: skip checking step %s which is preemptable.\n",
                     s->id().chars());
            continue;
        }
        latest_end_time = std::max(latest_end_time, s->expected_end_time);
    }
    dprintfx(0, D_RESERVATION_HI, "RES: cmMachine::runningStepsEndtime: machine %s: subset = %d latest_end_time = %d\n",
             name.chars(), static_cast<int>(subset), latest_end_time);
    return latest_end_time;
}

// Judges one machine and leaves the verdict in RESprio, the rank data in already_reserved and
// latest_end_time. Verdicts are ordered: callers reject a machine whose verdict is below
// who_can_reserve. Of the two times only begin_time enters a test, against the running steps;
// end_time is just logged.
int cmMachine::availableForReservation(int begin_time, int end_time, cmReservation* existing_res,
                                       RESPrio who_can_reserve)
{
    static const char* const fn = "RESPrio cmMachine::availableForReservation(int, int, cmReservation*, RESPrio)";
    if (existing_res)
        dprintfx(0, D_RESERVATION_HI, "RES: cmMachine::availableForReservation: existing_res=%s\n",
                 existing_res->id.chars());
    // A write lock, because even a plain question rewrites RESprio, already_reserved and
    // latest_end_time.
    writeLock(fn);
    // Both marks describe this evaluation only: a machine the request's
    // existing reservation held in an earlier request does not lead the
    // order of a later one.
    RESprio = RES_PRIO_NOT_PERMITTED;
    already_reserved = 0;
    if (!reservation_permitted) {
        dprintfx(0, D_RESERVATION_HI, "RES: cmMachine::availableForReservation: machine %s: reservation_permitted=False\n",
                 name.chars());
        writeUnlock(fn);
        return RESprio;
    }
    // The mark does not settle the verdict. It only moves the machine to the front of the ranking,
    // so a changed reservation tends to keep the machines it has.
    if (existing_res && existing_res->reservation_bitmap.test(machine_number)) {
        dprintfx(0, D_RESERVATION_HI, "RES: %s: machine %s is already reserved by reservation %s.\n", fn, name.chars(),
                 existing_res->id.chars());
        already_reserved = 1;
    }
    // The test is given no times, so the occupancy must already reflect the period in question
    // when this method is called.
    if (!reservation_occupancy.testVirtual(1, 1)) {
        string amount = static_cast<string>(reservation_occupancy);
        dprintfx(0, D_RESERVATION_HI, "RES: cmMachine::availableForReservation: machine %s: Resource status: %s\n",
                 name.chars(), amount.chars());
        dprintfx(0, D_RESERVATION_HI,
                 "RES: cmMachine::availableForReservation: machine %s has overlap reservation in begin_time=%d "
                 "end_time=%d\n",
                 name.chars(), begin_time, end_time);
        RESprio = RES_PRIO_RESERVED;
        writeUnlock(fn);
        return RESprio;
    }
    // A step ending exactly at the start does not block: with begin_time = 1000 an end at 1000 is
    // free, one at 1001 is not. A machine without counted steps yields 0 and passes for any start
    // from 0 on.
    if (runningStepsEndtime(ALL_RUNNING_STEPS, existing_res) <= begin_time) {
        RESprio = RES_PRIO_FREE;
    } else if (who_can_reserve == RES_PRIO_ADMIN_ONLY && admin_priority_high() &&
               runningStepsEndtime(NONPREEMPTABLE_RUNNING_STEPS, existing_res) <= begin_time) {
        // Reached only when the request itself allows the administrator's level. The second call
        // has by now replaced latest_end_time with the end of the nonpreemptable steps, and the
        // machine is ranked by that value.
        RESprio = RES_PRIO_ADMIN_ONLY;
        dprintfx(0, D_RESERVATION_HI,
                 "RES: cmMachine::availableForReservation: machine %s: machine can be reserved by KW admin only.\n",
                 name.chars());
    } else {
        RESprio = RES_PRIO_BUSY;
        dprintfx(0, D_RESERVATION_HI,
                 "RES: cmMachine::availableForReservation: machine %s: the time period overlaps with running steps.\n",
                 name.chars());
    }
    // Copied while the lock is held, since another evaluation may overwrite RESprio once it is
    // released.
    int v = RESprio;
    writeUnlock(fn);
    return v;
}

// Answers with the first obstacle found: no startd configured, then its state, then the running
// steps. Both an unconfigured and a down startd give RES_STARTD_NOT_RUNNING.
RESAvailability cmMachine::prepareForReservationUse()
{
    static const char* const fn = "RESAvailability cmMachine::prepareForReservationUse()";
    if (!startd_runs_here) {
        dprintfx(0, D_RESERVATION_HI, "RES: %s: Startd is not configured to run on machine %s.\n", fn, name.chars());
        return RESAvailability::RES_STARTD_NOT_RUNNING;
    }
    // Each text is used as a format string with the function name and the machine name, so a new
    // row needs exactly two %s in that order.
    struct StateTest {
        const char* state;
        const char* text;
        int value;
    };
    static const StateTest tests[] = {
        {"Down", "RES: %s: Startd is down on machine %s.\n", RESAvailability::RES_STARTD_NOT_RUNNING},
        {"Suspend", "RES: %s: Startd is in suspend state on machine %s.\n", RESAvailability::RES_STARTD_SUSPEND},
        {"Flush", "RES: %s: Startd is flushed on machine %s.\n", RESAvailability::RES_STARTD_FLUSH},
        {"Drain", "RES: %s: Startd is draining or drained on machine %s.\n", RESAvailability::RES_STARTD_DRAIN},
    };
    for (const StateTest& t : tests) {
        if (strcmpx(startd_state.chars(), t.state) == 0) {
            dprintfx(0, D_RESERVATION_HI, t.text, fn, name.chars());
            return t.value;
        }
    }
    // Only noted, not returned at once, so that every nonpreemptable step on the machine gets its
    // log line.
    bool nonpreemptable = false;
    for (auto& e : runningSteps) {
        cmStep* s = e.second;
        // Only the existence of a reservation matters, so the reference is given back straight
        // away. A step bound to any reservation is passed over here, not just one bound to the
        // reservation being set up.
        if (cmReservation* r = s->getReservation()) {
            r->rel_ref(fn);
            continue;
        }
        if (!s->isStepPreemptable()) {
            dprintfx(0, D_RESERVATION_HI, "RES: %s: Machine %s is running nonpreemptable step %s.\n", fn, name.chars(),
                     s->id().chars());
            nonpreemptable = true;
        }
    }
    if (nonpreemptable)
        return RESAvailability::RES_NONPREEMPTABLE_STEPS;
    dprintfx(0, D_RESERVATION_HI, "RES: %s: Machine %s is available for use by a reservation.\n", fn, name.chars());
    return RESAvailability::RES_AVAILABLE;
}

// Answers 1 if at least one running step is bound to the reservation, under any of its
// occurrences, since both ids are cut before they are compared. The search stops at the first hit,
// and the lock is released at the single exit.
int cmMachine::runningBoundSteps(string reservation_id)
{
    static const char* const fn = "Boolean cmMachine::runningBoundSteps(String)";
    writeLock(fn);
    int found = 0;
    if (runningSteps.empty()) {
        dprintfx(0, D_RESERVATION_HI,
                 "RES: cmMachine::runningBoundSteps: machine %s: There are no running steps on this machine.\n",
                 name.chars());
    } else {
        string base = cut_occurrence_id(reservation_id);
        for (auto& e : runningSteps) {
            cmStep* s = e.second;
            if (cut_occurrence_id(s->reservation_id) == base) {
                dprintfx(0, D_RESERVATION_HI,
                         "RES: cmMachine::runningBoundSteps: Step %s bound to %s is running on machine %s.\n",
                         s->id().chars(), reservation_id.chars(), name.chars());
                found = 1;
                break;
            }
        }
        if (!found)
            dprintfx(0, D_RESERVATION_HI,
                     "RES: cmMachine::runningBoundSteps: No steps bound to %s is running on machine %s.\n",
                     reservation_id.chars(), name.chars());
    }
    writeUnlock(fn);
    return found;
}

// A negative answer puts a first. For example, a busy machine already held by the reservation
// precedes a free one that is not, because already_reserved is compared before RESprio.
int RESmachine_prio_compare(void* a, void* b)
{
    const cmMachine* x = static_cast<const cmMachine*>(a);
    const cmMachine* y = static_cast<const cmMachine*>(b);
    if (x->already_reserved != y->already_reserved)
        return x->already_reserved > y->already_reserved ? -1 : 1;
    if (x->RESprio != y->RESprio)
        return x->RESprio > y->RESprio ? -1 : 1;
    // The machine that falls idle earlier goes first: one without counted steps has 0 and precedes
    // one busy until 900.
    if (x->latest_end_time != y->latest_end_time)
        return x->latest_end_time < y->latest_end_time ? -1 : 1;
    if (x->machprio != y->machprio)
        return x->machprio > y->machprio ? -1 : 1;
    // The name breaks the remaining ties, so two machines with different names never count as
    // equal and the order does not depend on how they were entered.
    int c = strcmpx(x->name.chars(), y->name.chars());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Rebuilds RESserverpath for one request and returns how many machines it holds. The count forms
// of selectMachinesForReservation then pick from it in rank order, so another gathering in between
// would change what they choose.
int gatherMachinesAvailableForReservation(int begin_time, int end_time, cmReservation* existing_res,
                                          RESPrio who_can_reserve)
{
    cm* d = cm::thecm;
    if (!d)
        return 0;
    dprintfx(0, D_RESERVATION_HI,
             "RES: gatherMachinesAvailableForReservation: who_can_reserve = %d, begin_time = %d, end_time = %d\n",
             static_cast<int>(who_can_reserve), begin_time, end_time);
    // Done before any machine is judged, so nothing from an earlier request remains among the
    // candidates.
    empty_res_serverpath();
    BTreeManager<cmMachine, cmMachine>::Path p(0, 5);
    for (cmMachine* m = static_cast<cmMachine*>(d->serverpath.path.locate_first(p)); m;
         m = static_cast<cmMachine*>(d->serverpath.path.locate_next(p))) {
        // The evaluation must precede do_enqueue, because it sets the fields that
        // RESmachine_prio_compare ranks by.
        if (m->availableForReservation(begin_time, end_time, existing_res, who_can_reserve) < who_can_reserve)
            continue;
        int rc = d->RESserverpath.do_enqueue(m, m);
        dprintfx(0, D_RESERVATION_HI,
                 "RES: gatherMachinesAvailableForReservation: Machine %s(index=%d) has been enqueued to "
                 "RESserverpath(count=%d). rc = %d.\n",
                 m->name.chars(), m->machine_number, d->RESserverpath.count(), rc);
    }
    walk_res_serverpath([](cmMachine* m) {
        dprintfx(0, D_RESERVATION_HI,
                 "RES: RESserverpath: Machine %s: index=%d, already_reserved=%d, RESprio=%d, latest_end_time=%d, "
                 "machprio=%d\n",
                 m->name.chars(), m->machine_number, m->already_reserved, m->RESprio, m->latest_end_time,
                 static_cast<int>(m->machprio));
        return true;
    });
    int n = d->RESserverpath.count();
    dprintfx(0, D_RESERVATION_HI, "RES: gatherMachinesAvailableForReservation: RESserverpath.count() = %d\n", n);
    return n;
}

// The caller owns the returned list and must delete it; the machines in it carry no reference. rc
// is -11 for an unknown host, -12 for one that does not permit reservations and -13 for one
// otherwise unavailable. Judge success by the pointer: an unknown host within the allowance leaves
// rc at -11 beside a valid list.
SimpleVector<cmMachine*>* selectMachinesForReservation(SimpleVector<string>& host_list, int& rc, int begin_time,
                                                       int end_time, cmReservation* existing_res,
                                                       RESPrio who_can_reserve, int allowed_unavailable)
{
    static const char* const fn = "selectMachinesForReservation(SimpleVector<String>&, int&, ...)";
    cm* d = cm::thecm;
    auto* list = new SimpleVector<cmMachine*>(0, 5);
    rc = 0;
    dprintfx(0, D_RESERVATION_HI,
             "RES: selectMachinesForReservation: who_can_reserve = %d, begin_time = %d, end_time = %d\n",
             static_cast<int>(who_can_reserve), begin_time, end_time);
    if (existing_res)
        dprintfx(0, D_RESERVATION_HI, "RES: selectMachinesForReservation: existing_res->reservation_id = %s\n",
                 existing_res->id.chars());
    // The two words have this meaning only as the sole entry; in a longer list they are looked up
    // as host names.
    if (host_list.size() == 1 && (host_list[0] == string("all") || host_list[0] == string("free"))) {
        dprintfx(0, D_RESERVATION_HI,
                 "RES: selectMachinesForReservation: All free machines are requested: %d machines are on the "
                 "serverpath.\n",
                 d ? d->serverpath.count() : 0);
        int n = gatherMachinesAvailableForReservation(begin_time, end_time, existing_res, who_can_reserve);
        dprintfx(0, D_RESERVATION_HI, "RES: selectMachinesForReservation: %d machines are currently available.\n", n);
        // Null with rc still 0: no host was at fault, there is simply no machine to be had.
        if (n <= 0) {
            delete list;
            return nullptr;
        }
        walk_res_serverpath([&](cmMachine* m) {
            list->insert(m);
            return true;
        });
        return list;
    }
    dprintfx(0, D_RESERVATION_HI, "RES: selectMachinesForReservation: %d machine name(s) are in the specified hostlist.\n",
             host_list.size());
    for (int i = 0; i < host_list.size(); i++) {
        const string& name = host_list[i];
        cmMachine* m = machine_named(name, fn);
        if (!m) {
            rc = -11;
            dprintfx(0, D_RESERVATION_HI,
                     "RES: selectMachinesForReservation: %s in the specified hostlist is not found in the Vorlane "
                     "cluster.\n",
                     name.chars());
            // With no allowance a single unknown host already decides the outcome, so the rest are
            // not looked up.
            if (allowed_unavailable == 0)
                break;
            continue;
        }
        int v = m->availableForReservation(begin_time, end_time, existing_res, who_can_reserve);
        if (v < who_can_reserve) {
            rc = v == RES_PRIO_NOT_PERMITTED ? -12 : -13;
            dprintfx(0, D_RESERVATION_HI,
                     "RES: selectMachinesForReservation: %s in the specified hostlist is not available for "
                     "reservation.\n",
                     name.chars());
            m->rel_ref(fn);
            break;
        }
        list->insert(m);
        dprintfx(0, D_RESERVATION_HI, "RES: selectMachinesForReservation: %s has been selected.\n", name.chars());
        m->rel_ref(fn);
    }
    // With 4 hosts, one of them unknown, and 1 allowed, 3 are listed and missing = 1, so the list
    // is returned. With 0 allowed the same request fails.
    int missing = host_list.size() - list->size();
    if (missing <= allowed_unavailable) {
        dprintfx(0, D_RESERVATION_HI,
                 "RES: selectMachinesForReservation: Enough machines are available: %d machine(s) from the specified "
                 "hostlist have been selected. %d not available (%d allowed).\n",
                 list->size(), missing, allowed_unavailable);
        return list;
    }
    dprintfx(D_ALWAYS, 0,
             "RES: selectMachinesForReservation: Not enough machines are available: %d machines in the specified "
             "hostlist are not available (%d allowed).\n",
             missing, allowed_unavailable);
    delete list;
    return nullptr;
}

// Takes the best ranked machines of the last gathering, exactly count of them, since
// enough_gathered has ruled out a shortage. The caller owns the list.
SimpleVector<cmMachine*>* selectMachinesForReservation(int count)
{
    if (!enough_gathered(count))
        return nullptr;
    auto* list = new SimpleVector<cmMachine*>(0, 5);
    walk_res_serverpath([&](cmMachine* m) {
        if (list->size() >= count)
            return false;
        list->insert(m);
        selected_one_of(m, count);
        return true;
    });
    return list;
}

// names has two opposite uses. With names_required of 1 or more each named machine must be in and
// the rest are filled up by rank; otherwise the named machines are kept out. The result is exactly
// count machines or null.
SimpleVector<cmMachine*>* selectMachinesForReservation(int count, SimpleVector<string>& names, int names_required)
{
    if (!enough_gathered(count))
        return nullptr;
    auto* list = new SimpleVector<cmMachine*>(0, 5);
    auto take = [&](cmMachine* m) {
        list->insert(m);
        selected_one_of(m, count);
    };
    if (names_required >= 1) {
        for (int i = 0; i < names.size(); i++) {
            cmMachine* found = nullptr;
            walk_res_serverpath([&](cmMachine* m) {
                if (m->name == names[i])
                    found = m;
                return found == nullptr;
            });
            // A named machine that did not qualify in the last gathering fails the whole request,
            // even if enough others are there.
            if (!found) {
                delete list;
                return nullptr;
            }
            // A name given twice takes its machine only once, so the repeat does not use up a
            // place.
            if (!in_list(*list, found))
                take(found);
        }
    }
    walk_res_serverpath([&](cmMachine* m) {
        if (list->size() >= count)
            return false;
        if (names_required >= 1 ? !in_list(*list, m) : !listed(names, m->name))
            take(m);
        return true;
    });
    // Passing enough_gathered does not guarantee this. With 5 gathered, 4 wanted and 2 of the 5
    // excluded by name only 3 remain; and three different required names with a count of 2 give 3.
    // Both end in null.
    if (list->size() == count)
        return list;
    delete list;
    return nullptr;
}

// Lets the scheduler place the step and takes the machines of that placement; RESserverpath plays
// no part. The caller owns the list, and null means there is no step, no Hard scheduler or no
// placement.
SimpleVector<cmMachine*>* selectMachinesForReservation(cmStep* step)
{
    cm* d = cm::thecm;
    Hard* hard = d ? dynamic_cast<Hard*>(d->scheduler) : nullptr;
    if (!step || !hard)
        return nullptr;
    // Steps of the parallel machine line get their partition from the
    // machine-line selection (selectHexaspanOneResources); their requests
    // never come here.
    dprintfx(0, D_RESERVATION_HI, "RES: selectMachinesForReservation: call create_vector_map for step %s\n",
             step->id().chars());
    // Has to come before schedule_step, which places the step that has just been mapped.
    hard->create_vector_map(step);
    Accumulator* solution = hard->schedule_step(step, 1);
    if (!solution) {
        dprintfx(0, D_RESERVATION_HI, "RES: selectMachinesForReservation: step %s can not be scheduled.\n",
                 step->id().chars());
        return nullptr;
    }
    std::vector<cmMachine*> chosen;
    for (Accumulator* a = solution; a; a = a->next_accumulator) {
        // The smaller of the two numbers keeps the index into run_list within max_nodes while not
        // going beyond the nodes the step asks for.
        int nodes = std::min(step->nodeCount(), a->max_nodes);
        // A node's machines are its run list: what the placement kept in
        // reserve as not preferred and did not need is not the step's.
        for (int n = 0; n < nodes; n++) {
            UiList<Machine_Allocation>& l = a->run_list[n];
            UiList<Machine_Allocation>::cursor_t cur = nullptr;
            for (Machine_Allocation* ma = l.next(cur); ma; ma = l.next(cur)) {
                if (!ma->machine)
                    continue;
                chosen.push_back(ma->machine);
                dprintfx(0, D_RESERVATION_HI, "RES: selectMachinesForReservation: %s has been selected for Node %d.\n",
                         ma->machine->name.chars(), n);
            }
        }
    }
    // unique removes only neighbours, hence the sort. Two nodes placed on the same machine leave
    // it in the list once. The order is by address, so it says nothing about rank.
    std::sort(chosen.begin(), chosen.end());
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    auto* list = new SimpleVector<cmMachine*>(0, 5);
    for (cmMachine* m : chosen)
        list->insert(m);
    // The number logged is that of distinct machines, which is lower than the node count when
    // nodes share a machine.
    dprintfx(0, D_RESERVATION_HI, "RES: selectMachinesForReservation: %d nodes have been selected to run step %s.\n",
             list->size(), step->id().chars());
    // Deleted only now, after the walk through its run lists; chosen and list hold pointers to the
    // machines, not to the allocations.
    delete solution;
    return list;
}
