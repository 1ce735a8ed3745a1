/*
 * Collects, widens and works off lists of steps for a ScanSteps object, whose check_step selects
 * and whose process_step acts. update_step_list fills a list, the two check_for functions widen it
 * through the shared routine widen, and process_step_list handles the entries and gives their
 * references back. A widened list again carries one reference per entry, so it can be processed
 * like one that was not widened.
 */
#include "usercmd/cm_scan_steps.h"

#include <set>

#include "foundation/log/kw_debug.h"
#include "model/cm_job.h"
#include "model/cm_step.h"
#include "records/job/step_vars.h"

void cmScanSteps::process_step_list(ScanSteps& scanner, Vector<cmStep*>* steps)
{
    static const char* const fn = "void ScanSteps::process_step_list(Vector<cmStep*>*)";
    if (steps == nullptr)
        return;
    for (int i = 0; i < steps->size(); i++) {
        cmStep* s = (*steps)[i];
        // The scanner is asked before the state is tested, so it also sees Terminated steps,
        // although they are not processed.
        if (scanner.check_step(s) && s->state() != Step::TERMINATED)
            scanner.process_step(s);
        s->rel_ref(fn);
    }
}

int cmScanSteps::update_step_list(cmStep* s, Vector<cmStep*>* out, ScanSteps* scanner)
{
    if (s == nullptr || out == nullptr || scanner == nullptr)
        KWEXCEPT("Invalid entry to update_step_list (%p %p %p).", (void*)s, (void*)out, (void*)scanner);
    if (!scanner->check_step(s))
        return 0;
    // The reference is taken only after acceptance, so a refused step leaves nothing to give back.
    s->get_ref("static int ScanSteps::update_step_list(cmStep*, Vector<cmStep*>*, ScanSteps*)");
    out->insert(s);
    return 1;
}

namespace {

// One kind of widening: which steps carry the mark, and which steps of
// their job make up the group.
struct Widening {
    const char* fn;
    int (*marked)(cmStep*);
    // The first (cur null) and next step of the group in the job's order.
    JobStep* (*next)(Job*, UiLink<JobStep>*&, int first);
    int setRecurring;
};

int is_recurring(cmStep* s) { return s->recurring != 0; }
int is_coscheduled(cmStep* s) { return (s->stepVarsFlags() & StepVars::COSCHEDULE) != 0; }

JobStep* all_steps(Job* j, UiLink<JobStep>*& cur, int first)
{
    if (first)
        cur = nullptr;
    return j->stepList.steps.next(cur);
}

JobStep* coscheduled_steps(Job* j, UiLink<JobStep>*& cur, int first)
{
    return first ? j->getFirstCoscheduleStep(cur) : j->getNextCoscheduleStep(cur);
}

// The result is built in a second list. Its entries get references of their own before those of
// the old entries are dropped, so a step that is in both lists cannot lose its last reference in
// between.
void widen(const Widening& w, ScanSteps& scanner, Vector<cmStep*>* steps)
{
    if (steps == nullptr)
        return;
    int any = 0;
    for (int i = 0; i < steps->size() && !any; i++)
        any = w.marked((*steps)[i]);
    // Without a marked step the list stays as it is, references included.
    if (!any)
        return;
    // The jobs already widened in this run (the working marks of the run,
    // kept here rather than in the steps).
    std::set<Job*> handled;
    Vector<cmStep*> widened(0, 5);
    for (int i = 0; i < steps->size(); i++) {
        cmStep* s = (*steps)[i];
        if (!w.marked(s)) {
            s->get_ref(w.fn);
            widened.insert(s);
            continue;
        }
        Job* j = s->job();
        // Later selected steps of a job already handled add nothing, whether its group was
        // accepted or refused. A marked step without a job drops out.
        if (j == nullptr || handled.count(j))
            continue;
        handled.insert(j);
        std::vector<cmStep*> group;
        // The group is gathered whole before a reference is taken or a mark is set, so a refusal
        // needs no undoing: if steps 0 and 1 are accepted and step 2 is refused, none of the three
        // enters the list.
        int accepted = 1;
        UiLink<JobStep>* cur = nullptr;
        for (JobStep* js = w.next(j, cur, 1); js != nullptr; js = w.next(j, cur, 0)) {
            cmStep* m = dynamic_cast<cmStep*>(js);
            if (m == nullptr)
                continue;
            if (scanner.check_step(m) != 1) {
                accepted = 0;
                break;
            }
            group.push_back(m);
        }
        if (!accepted)
            continue;
        for (cmStep* m : group) {
            m->get_ref(w.fn);
            if (w.setRecurring)
                m->recurring = 1;
            widened.insert(m);
        }
    }
    for (int i = 0; i < steps->size(); i++)
        (*steps)[i]->rel_ref(w.fn);
    steps->clear();
    // The references move along with the pointers, so widened goes out of scope without releasing
    // them.
    for (int i = 0; i < widened.size(); i++)
        steps->insert(widened[i]);
}

}  // namespace

void cmScanSteps::check_for_recurring_steps(ScanSteps& scanner, Vector<cmStep*>* steps)
{
    static const Widening w = {"void ScanSteps::check_for_recurring_steps(Vector<cmStep*>*)", &is_recurring,
                               &all_steps, 1};
    widen(w, scanner, steps);
}

void cmScanSteps::check_for_coschedule_steps(ScanSteps& scanner, Vector<cmStep*>* steps)
{
    static const Widening w = {"void ScanSteps::check_for_coschedule_steps(Vector<cmStep*>*)", &is_coscheduled,
                               &coscheduled_steps, 0};
    widen(w, scanner, steps);
}
