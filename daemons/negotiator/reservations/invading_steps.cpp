// The steps that would run into a reservation when it sets up (or arrives
// already active) leave its machines: the preemptable ones are preempted
// through the job-start collection with the cluster's default preempt
// method, their preemption record naming the reservation; the
// nonpreemptable ones keep running and are listed for the set-up notice.
#include <climits>
#include <memory>
#include <vector>

#include "cm/cm.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/config/config_checks.h"
#include "kwapi/config/config_store.h"
#include "model/cm_step.h"
#include "preempt/job_start_preempt_collection.h"
#include "reservations/cm_reservation.h"
#include "scheduler/hard.h"
#include "scheduler/resource_updating_cm_step_container.h"
#include "scheduler/resource_updating_starting_cm_step_container.h"

namespace {

const char* const kSig = "String cmReservation::preemptInvadingSteps()";

// PREEMPTION_SUPPORT 2 and 3 let the negotiator preempt, as for the
// scheduler's own preemption.
bool preemption_on() { return ConfigStore::instance().get_int("PREEMPTION_SUPPORT") >= 2; }

// DEFAULT_PREEMPT_METHOD as a method number (0 SUSPEND ... 4 USER_HOLD);
// a word that names none suspends.
int default_preempt_method()
{
    int m = config_preempt_method(ConfigStore::instance().get_string("DEFAULT_PREEMPT_METHOD"));
    return m < 0 ? 0 : m;
}

// PENDING and RUNNING steps qualify in every case. STARTING and RESUME_PENDING ones qualify just
// while the collection does not already hold them as steps to be preempted, so none is preempted
// twice. The caller holds the collection's lock, because the lookup walks its list.
bool candidate(cmStep* s, JobStartPreemptCollection* c)
{
    switch (s->state()) {
    case Step::PENDING:
    case Step::RUNNING:
        return true;
    case Step::STARTING:
    case Step::RESUME_PENDING:
        return c->findToBePreemptedStep(s) == c->toBePreempted.end();
    default:
        return false;
    }
}

}  // namespace

string cmReservation::preemptInvadingSteps()
{
    // Stays empty when there is no cm or preemption is off; in that case the nonpreemptable steps
    // are not listed either.
    string text;
    cm* d = cm::thecm;
    if (d == nullptr || !preemption_on())
        return text;
    JobStartPreemptCollection* coll = JobStartPreemptCollection::theInstance();
    const int method = default_preempt_method();
    // Both scans only gather work here, and the last loop acts on it. Preempting a starting step
    // frees its entry, which would break the walk over startingList if it were done inside that
    // loop.
    std::vector<std::unique_ptr<ResourceUpdatingContainer>> work;

    BTreeManager<cmStep, char>& steps = d->global_steppath;
    BTreeManager<cmStep, char>::Path p(0, 5);
    // The step path is locked before the collection, and the two are released in reverse order.
    traced_read_lock(steps.lock, kSig, "global_steppath");
    traced_read_lock(coll->lock, kSig, "JobStartPreemptCollection");
    for (cmStep* s = static_cast<cmStep*>(steps.path.locate_first(p)); s;
         s = static_cast<cmStep*>(steps.path.locate_next(p))) {
        s->readLock(kSig);
        if (candidate(s, coll)) {
            if (s->preemptable == 0) {
                if (s->overlapWith(this, 0)) {
                    // One id per line, each ended by a newline: two such steps give
                    // "first\nsecond\n".
                    text += s->id();
                    text += "\n";
                    dprintfx(0, D_RESERVATION_HI, "RES: Nonpreemptable step %s overlaps with reservation %s.\n",
                             s->id().chars(), id.chars());
                }
            } else if ((method != 0 || s->suspendable) && s->overlapWith(this, 0)) {
                // This reference keeps the step alive once its lock and the path lock are gone;
                // the last loop drops it. With method 0 (suspend) only suspendable steps get this
                // far, while any other method takes every preemptable step that overlaps.
                s->get_ref(kSig);
                dprintfx(D_NEGOTIATE, D_RESERVATION_HI, "RES: Step %s in state %s will be preempted.\n", s->id().chars(),
                         s->stateName());
                work.emplace_back(new ResourceUpdatingCMStepContainer(
                    s, 0, 0, method != 0 ? StartingCMStepContainer::TERMINATE : StartingCMStepContainer::SUSPEND));
            }
        }
        s->unlock(kSig);
    }
    traced_release(coll->lock, kSig, "JobStartPreemptCollection");
    traced_release(steps.lock, kSig, "global_steppath");

    // Held from this scan to the end of the last loop, so the entries gathered in work stay valid
    // until they are preempted.
    traced_write_lock(coll->lock, kSig, "JobStartPreemptCollection");
    for (StartingCMStepContainer* entry : coll->startingList) {
        cmStep* s = entry->step;
        if (s == nullptr) {
            dprintfx(D_LOCKING, 0, "%s: Attempt to lock null Step shared at line %d\n", kSig, __LINE__);
            continue;
        }
        s->readLock(kSig);
        // Starting steps need only be preemptable and overlap; unlike in the first scan, the
        // preempt method and suspendable play no part.
        if (s->preemptable != 0 && s->overlapWith(this, 0)) {
            s->get_ref(kSig);
            dprintfx(D_NEGOTIATE, D_RESERVATION_HI, "RES: Step %s on JobStartPreemptCollection will be preempted.\n",
                     s->id().chars());
            work.emplace_back(new ResourceUpdatingStartingCMStepContainer(entry, 0, 0));
        }
        s->unlock(kSig);
    }

    const int now = static_cast<int>(Timer::now());
    // Added in 64 bits and then capped, because the event takes an int. A start of 2147480000 with
    // a duration of 7200 gives 2147487200, which is above INT_MAX and is recorded as 2147483647.
    const long long until = static_cast<long long>(start) + duration;
    const int preemptionEnd = until > INT_MAX ? INT_MAX : static_cast<int>(until);
    // Null when the scheduler is not a Hard; the virtual unassignment below is then skipped.
    Hard* hard = dynamic_cast<Hard*>(d->scheduler);
    for (std::unique_ptr<ResourceUpdatingContainer>& c : work) {
        // The type decides which static_cast is valid: this one for steps of the first scan, the
        // one below for entries of startingList.
        if (c->type() == ResourceUpdatingContainer::CM_STEP) {
            cmStep* t = static_cast<ResourceUpdatingCMStepContainer*>(c.get())->step;
            t->writeLock(kSig);
            t->recordPreemptionEvent(id.chars(), now, preemptionEnd, 0, 0);
            t->unlock(kSig);
            PreemptPendingCMStepContainer* pending = *coll->getPreemptPendingCMStepContainer(t);
            // The method is set before preempt() is called, so that the preemption finds the
            // cluster's default in place.
            pending->preemptMethod = method;
            pending->preempt(id.chars());
            t->rel_ref(kSig);
            continue;
        }
        auto* starting = static_cast<ResourceUpdatingStartingCMStepContainer*>(c.get());
        // The step pointer is copied out because the entry is gone after preemptStartingCMStep,
        // while the step is still needed for its state and its reference.
        cmStep* s = starting->startingContainer->step;
        s->writeLock(kSig);
        s->recordPreemptionEvent(id.chars(), now, preemptionEnd, 0, 2);
        s->unlock(kSig);
        // Has to run while the entry still exists, hence before the preemption.
        starting->increaseVirtualResources();
        // The collection frees the entry; the container keeps only its
        // address from here on.
        coll->preemptStartingCMStep(starting->startingContainer);
        // Cleared so that the container, destroyed when work goes out of scope, holds no pointer
        // to the freed entry.
        starting->startingContainer = nullptr;
        // Only a step that the preemption put back to IDLE loses its virtual assignment; in any
        // other state it is left as it is.
        if (s->state() == Step::IDLE && hard != nullptr) {
            s->writeLock(kSig);
            hard->virtual_unassign_step(s);
            s->unlock(kSig);
        }
        s->rel_ref(kSig);
    }
    traced_release(coll->lock, kSig, "JobStartPreemptCollection");
    return text;
}
