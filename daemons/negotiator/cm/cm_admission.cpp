// Admission of steps under the queued and idle limits of users, groups,
// classes and class users: the release of held-back steps, the
// re-admission at a limit, the reordering by a user's own priorities and
// the rescans when a running limit frees up.
#include "cm/cm.h"

#include <algorithm>
#include <string>
#include <vector>

#include "model/class_rec.h"
#include "model/cm_machine.h"
#include "model/group_rec.h"
#include "model/user_rec.h"
#include "scheduler/dstg_sched_helper.h"
#include "trans/negotiator_cmd.h"
#include "usercmd/cm_user_command.h"

namespace {

// The step ranks from the date on: it becomes its queue date (the QDate of
// SYSPRIO) and SYSPRIO is evaluated again; a fixed priority keeps the key
// it orders by.
void rank_from(cmStep* s, int date)
{
    s->queue_date = date;
    s->sysprio = s->calculate_sysprio();
    if (s->sysprio != s->q_sysprio && !(s->stepFlags & Step::SYSPRIO_FIXED)) {
        s->prev_q_sysprio = s->q_sysprio;
        s->q_sysprio = s->sysprio;
    }
}

}  // namespace

// A step counted as a dependent queued step gives its counts back: a queued
// one its dependent count (its queued count goes with unqueue_step), one
// left on the not-queued lists both.
void cm::release_dependent(cmStep* s)
{
    if (!(s->cmFlags & cmStep::DEPENDENT_COUNTED))
        return;
    s->cmFlags &= ~cmStep::DEPENDENT_COUNTED;
    const int queued = (s->cmFlags & cmStep::QUEUED_STEP) ? 1 : 0;
    if (UserRec* u = s->user_rec) {
        if (!queued) {
            u->steps_queued--;
            dprintfx(D_QUEUE, 0, "user %s steps_queued decremented to %d.\n", u->name, u->steps_queued);
        }
        u->dependent_steps_queued--;
        dprintfx(D_QUEUE, 0, "user %s dependent_steps_queued decremented to %d.\n", u->name, u->dependent_steps_queued);
    }
    if (GroupRec* g = s->group_rec) {
        if (!queued) {
            g->steps_queued--;
            dprintfx(D_QUEUE, 0, "group %s steps_queued decremented to %d.\n", g->name, g->steps_queued);
        }
        g->dependent_steps_queued--;
        dprintfx(D_QUEUE, 0, "group %s dependent_steps_queued decremented to %d.\n", g->name,
                 g->dependent_steps_queued);
    }
    if (s->uclass_rec) {
        if (!queued)
            s->uclass_rec->decrementStepsQueued();
        s->uclass_rec->decrementDependentStepsQueued();
    }
    // Queued, the group class record counted it too.
    if (queued && s->gclass_rec)
        s->gclass_rec->decrementDependentStepsQueued();
}

void cm::release_queued(cmStep* s)
{
    release_dependent(s);
    // A step still held back leaves the not-queued lists.
    if (s->uclass_rec)
        s->uclass_rec->removeNotQueued(s);
    if (s->gclass_rec)
        s->gclass_rec->removeNotQueued(s);
    s->stepFlags &= ~STEP_NOT_QUEUED_REASONS;
    if (s->uclass_rec)
        s->uclass_rec->removeQueued(s);
    if (!(s->cmFlags & cmStep::QUEUED_STEP))
        return;
    unqueue_step(s);
}

// A queued step stands in its user class queue only (group class records
// list the steps held back); a step missing where its flag places it is
// fatal.
void cm::leave_class_lists(cmStep* s)
{
    const char* id = s->id().chars();
    if (s->cmFlags & cmStep::QUEUED_STEP) {
        if (s->uclass_rec == nullptr || !s->uclass_rec->removeQueued(s))
            KWEXCEPT("Step %s not in user class queue.", id);
    } else {
        if (s->uclass_rec == nullptr || !s->uclass_rec->removeNotQueued(s))
            KWEXCEPT("Step %s not in user class not queued queue.", id);
        if (s->gclass_rec == nullptr || !s->gclass_rec->removeNotQueued(s))
            KWEXCEPT("Step %s not in group class not queued queue.", id);
    }
    release_queued(s);
}

void cm::unqueue_step(cmStep* s)
{
    s->cmFlags &= ~cmStep::QUEUED_STEP;
    if (UserRec* u = s->user_rec)
        if (u->steps_queued > 0) {
            u->steps_queued--;
            dprintfx(D_QUEUE, 0, "user %s steps_queued decremented to %d.\n", u->name, u->steps_queued);
        }
    if (GroupRec* g = s->group_rec)
        if (g->steps_queued > 0) {
            g->steps_queued--;
            dprintfx(D_QUEUE, 0, "group %s steps_queued decremented to %d.\n", g->name, g->steps_queued);
        }
    for (AuxClassRec* a : {s->uclass_rec, s->gclass_rec})
        if (a != nullptr && a->steps_queued > 0) {
            a->steps_queued--;
            dprintfx(D_QUEUE, 0, "class-user %s-%s steps_queued decremented to %d.\n", a->className(), a->ownerName,
                     a->steps_queued);
        }
    // The records at their limit admit the steps they held back, as far
    // as their room goes again.
    if (s->user_rec && (s->user_rec->flags & UserRec::USER_FULL))
        s->user_rec->check_maxqueued_user();
    if (s->group_rec && (s->group_rec->flags & GroupRec::GROUP_FULL))
        s->group_rec->check_maxqueued_group();
    if (s->uclass_rec && s->uclass_rec->at_max_queued)
        s->uclass_rec->check_maxqueued();
}

void cm::addmax_step(cmStep* s)
{
    static const char* const fn = "virtual void cm::addmax_step(cmStep*)";
    const char* id = s->id().chars();
    dprintfx(D_QUEUE, 0, "Adding maxqueued step %s to system queues\n", id);
    trace_step_queues("", "Queues before adding maxqueued step\n", s);
    s->get_ref(fn);
    dequeue_step(s);
    s->writeLock(fn);
    if (s->state() != Step::IDLE)
        KWEXCEPT("Step %s at max queued and not idle.", id);
    if (s->uclass_rec == nullptr || !s->uclass_rec->removeNotQueued(s))
        KWEXCEPT("Step %s not in user class not queued queue.", id);
    if (s->gclass_rec == nullptr || !s->gclass_rec->removeNotQueued(s))
        KWEXCEPT("Step %s not in group class not queued queue.", id);
    s->stepFlags &= ~STEP_NOT_QUEUED_REASONS;
    // Treated as queued at its admission.
    rank_from(s, static_cast<int>(Timer::now()));
    s->unlock(fn);
    enqueue_step(s);
    trace_step_queues("\n", "Queues after adding maxqueued step\n", s, "\n");
    s->rel_ref(fn);
}

void cm::add_to_user(cmStep* s)
{
    // A step that waits for its data-staging steps has been filed into its
    // not-queued queues by the data-staging scheduler.
    dprintfx(D_QUEUE, 0, "add_to_user: %s (%s) queued: %d.\n", s->id().chars(), Step::stateName(s->state()),
             (s->cmFlags & cmStep::QUEUED_STEP) ? 1 : 0);
    if (!DstgSchedHelper::instance()->evaluateDstgDependency(s))
        return;
    int d = (s->stepFlags & STEP_DEPENDENCY) ? 1 : 0;
    unsigned int reasons = 0;
    const char* sid = s->id().chars();
    if (s->user_rec != nullptr && s->user_rec->total_steps == 0)
        KWEXCEPT("User %s step count zero and step %s is queued.", s->user_rec->name, sid);
    if (s->group_rec != nullptr && s->group_rec->total_steps == 0)
        KWEXCEPT("Group %s step count zero and step %s is queued.", s->group_rec->name, sid);
    if (s->user_rec != nullptr && s->user_rec->isFullFor(d)) {
        reasons |= STEP_MAXQUEUED_USER;
        s->user_rec->flags |= UserRec::USER_FULL;
        dprintfx(D_QUEUE, 0, "Step %s not queued; user %s at max queued.\n", sid, s->user_rec->name);
        s->user_rec->logQueued();
    }
    if (s->group_rec != nullptr && s->group_rec->isFullFor(d)) {
        reasons |= STEP_MAXQUEUED_GROUP;
        s->group_rec->flags |= GroupRec::GROUP_FULL;
        dprintfx(D_QUEUE, 0, "Step %s not queued; group %s at max queued.\n", sid, s->group_rec->name);
        s->group_rec->logQueued();
    }
    if (s->uclass_rec != nullptr && s->uclass_rec->test_maxqueued(d) == 0) {
        reasons |= STEP_MAXQUEUED_CLASS;
        dprintfx(D_QUEUE, 0, "Step %s not queued; user %s at max queued for class %s.\n", sid,
                 s->user_rec ? s->user_rec->name : "", s->uclass_rec->className());
    }
    if (reasons != 0) {
        s->stepFlags |= reasons;
        if (s->uclass_rec)
            s->uclass_rec->addNotQueued(s);
        if (s->gclass_rec)
            s->gclass_rec->addNotQueued(s);
        return;
    }
    // Queued; a dependency that cannot be decided yet also counts as dependent.
    s->cmFlags |= cmStep::QUEUED_STEP;
    int dependent = d && !s->dependencyCanBeEvaluated();
    if (dependent)
        s->cmFlags |= cmStep::DEPENDENT_COUNTED;
    if (s->user_rec) {
        s->user_rec->steps_queued++;
        s->user_rec->dependent_steps_queued += dependent;
    }
    if (s->group_rec) {
        s->group_rec->steps_queued++;
        s->group_rec->dependent_steps_queued += dependent;
    }
    for (AuxClassRec* a : {s->uclass_rec, s->gclass_rec}) {
        if (a == nullptr)
            continue;
        a->incrementStepsQueued();
        if (dependent)
            a->incrementDependentStepsQueued();
    }
    // Counted as a dependent step first (its dependency could not be
    // decided then), it ranks from that admission, not from its job's
    // queue date.
    if (!dependent && s->admit_date > s->queue_date) {
        rank_from(s, static_cast<int>(s->admit_date));
        trace_step_queues("\n", "Queues when setting sysprio in add_to_user:\n", s, "\n");
    }
    if (s->uclass_rec != nullptr && !dependent) {
        s->uclass_rec->addQueued(s);
        reposition(s);
    }
}

void cm::swap_key(cmStep* a, cmStep* b)
{
    if ((a->stepFlags | b->stepFlags) & Step::SYSPRIO_FIXED)
        return;
    if (a->q_sysprio != b->q_sysprio) {
        a->prev_q_sysprio = a->q_sysprio;
        b->prev_q_sysprio = b->q_sysprio;
        std::swap(a->q_sysprio, b->q_sysprio);
    }
    std::swap(a->queue_date, b->queue_date);
    std::swap(a->step_sequence, b->step_sequence);
}

namespace {

int idle_like(cmStep* s)
{
    return s->state() == Step::IDLE || s->state() == Step::PREEMPTED || s->state() == Step::PREEMPT_PENDING;
}

}  // namespace

void cm::reposition(cmStep* s)
{
    static const char* const fn = "void cm::reposition(cmStep*)";
    AuxClassRec* a = s->uclass_rec;
    dprintfx(D_FULLDEBUG, 0, "New step id - %s, New StepCnt %d\n", s->id().chars(), s->step_sequence);
    // Puts a step whose keys were exchanged back on the queues of its state.
    auto put_back = [&](cmStep* k) {
        if (k == s)
            return;
        k->unlock(fn);
        if (idle_like(k))
            enqueue_step(k);
    };
    // Backward: a step the user ranks before s but the priority order puts
    // after it takes s's keys, in any state.
    cmStep* p = a->queuedBefore(s);
    if (p != nullptr) {
        dprintfx(D_FULLDEBUG, 0, "Previous step id - %s, Previous StepCnt %d\n", p->id().chars(), p->step_sequence);
        if (step_prio_compare(p, s) > 0) {
            dprintfx(D_FULLDEBUG, 0, "Reposition previous steps on system queues\n");
            cmStep* k = s;
            while (p != nullptr && step_prio_compare(p, k) > 0) {
                if (idle_like(p))
                    dequeue_step(p);
                p->writeLock(fn);
                swap_key(k, p);
                put_back(k);
                k = p;
                p = a->queuedBefore(k);
            }
            put_back(k);
        }
    }
    // Forward: an Idle step the user ranks after s but the priority order
    // puts before it gives s its keys.
    cmStep* n = a->queuedAfter(s);
    if (n != nullptr) {
        dprintfx(D_FULLDEBUG, 0, "Next step id - %s, Next StepCnt %d\n", n->id().chars(), n->step_sequence);
        if (step_prio_compare(n, s) < 0) {
            dprintfx(D_FULLDEBUG, 0, "Reposition following steps on system queues\n");
            cmStep* k = s;
            while (n != nullptr && step_prio_compare(n, k) < 0) {
                if (n->state() != Step::IDLE) {
                    n = a->queuedAfter(n);
                    continue;
                }
                dequeue_step(n);
                n->writeLock(fn);
                swap_key(k, n);
                put_back(k);
                k = n;
                n = a->queuedAfter(k);
            }
            put_back(k);
        }
    }
}

void cm::set_rescan_on(cmStep* s, void* skip, void* third)
{
    static const char* const fn = "static void cm::set_rescan_on(cmStep*, void*, void*)";
    if (s == nullptr || third != nullptr)
        KWEXCEPT("Invalid entry to set_rescan_on (%p %p %p).", static_cast<void*>(s), skip, third);
    if (s == skip)
        return;
    s->writeLock(fn);
    if (s->state() == Step::IDLE) {
        dprintfx(D_NEGOTIATE, 0, "Rescan needed for step %s\n", s->id().chars());
        s->step_stamp = thecm != nullptr ? thecm->stepStamp() : 0.0;
        if (s->class_rec != nullptr)
            s->class_rec->flags |= ClassRec::CLASS_RESCAN;
    }
    s->unlock(fn);
}

namespace {

// The idle steps of a user or of a group (whichever is given), referenced.
struct IdleOf {
    UserRec* user;
    GroupRec* group;
    std::vector<cmStep*> steps;
};

void collect_idle_of(cmStep* s, void* a, void*)
{
    IdleOf* c = static_cast<IdleOf*>(a);
    if ((c->user != nullptr && s->user_rec == c->user) || (c->group != nullptr && s->group_rec == c->group)) {
        s->get_ref("collect_idle_of");
        c->steps.push_back(s);
    }
}

}  // namespace

void cm::check_maxrunning(cmStep* s)
{
    static const char* const fn = "void cm::check_maxrunning(cmStep*)";
    // The job queue daemon: when it was exactly at its limit of scheduled
    // steps, all its steps are looked at again.
    if (cmMachine* m = scheddMachine(s)) {
        int max = m->workingMaxJobsScheduled;
        if (max > 0) {
            std::vector<cmStep*> steps = steps_of_schedd(m->name.chars());
            int scheduled = 0;
            for (cmStep* t : steps)
                if (t != s && running_filing(t->state()))
                    scheduled++;
            if (scheduled + 1 == max) {
                dprintfx(D_NEGOTIATE, 0, "Rescanning all steps for schedd %s\n", m->name.chars());
                for (cmStep* t : steps)
                    set_rescan_on(t, s, nullptr);
            }
            for (cmStep* t : steps)
                t->rel_ref(fn);
        }
        m->rel_ref(fn);
    }
    // The user and the group: their idle steps, when the step left a
    // running limit they had filled exactly.
    IdleOf c = {nullptr, nullptr, {}};
    if (s->user_rec != nullptr && s->user_rec->max_steps_running >= 0 &&
        s->user_rec->running_steps + 1 == s->user_rec->max_steps_running)
        c.user = s->user_rec;
    if (s->group_rec != nullptr && s->group_rec->max_steps_running >= 0 && s->group_rec->running_steps + 1 == s->group_rec->max_steps_running)
        c.group = s->group_rec;
    if (c.user == nullptr && c.group == nullptr)
        return;
    idlepath.scan(&collect_idle_of, &c, nullptr);
    for (cmStep* t : c.steps) {
        set_rescan_on(t, s, nullptr);
        t->rel_ref(fn);
    }
}
