// The dependencies between the steps of a data-staging job: filing a step
// that waits for its staging steps, the release of a waiting step once the
// steps it names have ended, and the fate of the waiting steps when an
// inbound staging step fails.
#include "scheduler/dstg_sched_helper.h"

#include "cm/cm.h"
#include "foundation/log/kw_debug.h"
#include "model/class_rec.h"
#include "model/cm_job.h"
#include "model/cm_step.h"
#include "records/job/credential.h"

namespace {

bool ended(int state)
{
    switch (state) {
    case Step::COMPLETED:
    case Step::CANCELED:
    case Step::PREEMPTED:
    case Step::TERMINATED:
    case Step::NOT_RUN:
    case Step::REMOVED:
        return true;
    default:
        return false;
    }
}

// Ended in a way that leaves nothing to requeue.
bool gone(int state)
{
    return state == Step::CANCELED || state == Step::PREEMPTED || state == Step::TERMINATED || state == Step::NOT_RUN ||
           state == Step::REMOVED;
}

// The first occurrence of the identifier is taken out of the text: true
// when it was there.
bool drop_identifier(std::string& text, const char* id)
{
    const std::string::size_type at = text.find(id);
    if (id == nullptr || *id == '\0' || at == std::string::npos)
        return false;
    text.erase(at, std::string(id).size());
    return true;
}

void file_not_queued(cmStep* s)
{
    if (s->uclass_rec != nullptr)
        s->uclass_rec->addNotQueued(s);
    if (s->gclass_rec != nullptr)
        s->gclass_rec->addNotQueued(s);
}

}  // namespace

int DstgSchedHelper::evaluateDstgDependency(cmStep* s)
{
    const bool inbound = isInbound(s), outbound = isOutbound(s);
    if (!inbound && !outbound && (!hasDstgDependency(s) || dependencyText(s).empty()))
        return 1;
    verifyDstgDependencies(s);
    if (hasDstgDependency(s) && !dependencyEmpty(s) && !outbound) {
        if (justInTime()) {
            // The application step (number 0 or 1) is queued and planned
            // through its schedule window.
            if (s->number > 1) {
                file_not_queued(s);
                return 0;
            }
            return 1;
        }
        if (s->cmFlags & cmStep::QUEUED_STEP)
            KWEXCEPT("Unresolved dependent step %s was queued.", s->id().chars());
        file_not_queued(s);
        return 0;
    }
    if (outbound && !dependencyEmpty(s)) {
        file_not_queued(s);
        return 0;
    }
    return 1;
}

void DstgSchedHelper::verifyDstgDependencies(cmStep* s)
{
    if (isInbound(s))
        return;
    for (cmStep* other : jobSteps(s)) {
        if (other == s || !ended(other->state()))
            continue;
        dprintfx(D_FULLDEBUG, 0, "DSTG: removing %s from dstg dependencies of %s\n", other->id().chars(),
                 s->id().chars());
        std::string text = dependencyText(s);
        if (drop_identifier(text, other->id().chars()))
            setDependencyText(s, text);
    }
}

int DstgSchedHelper::removeDstgDependency(cmStep* waiting, cmStep* done)
{
    std::string text = dependencyText(waiting);
    if (!drop_identifier(text, done->id().chars()))
        return 0;
    setDependencyText(waiting, text);
    if (!dependencyEmpty(waiting) || gone(waiting->state()))
        return 0;
    cm* d = cm::thecm;
    const char* id = waiting->id().chars();
    dprintfx(D_FULLDEBUG, 0, "DSTG: %s waits for no data staging step any more; it is queued.\n", id);
    d->dequeue_step(waiting);
    if (waiting->cmFlags & cmStep::QUEUED_STEP) {
        if (waiting->uclass_rec == nullptr || !waiting->uclass_rec->removeQueued(waiting))
            KWEXCEPT("Step %s not in user class queue.", id);
        // The class-group records keep no queued queue: the step's queued
        // counts are given back with its flag.
        d->unqueue_step(waiting);
    } else {
        if (waiting->uclass_rec == nullptr || !waiting->uclass_rec->removeNotQueued(waiting))
            KWEXCEPT("Step %s not in user class not queued queue.", id);
        if (waiting->gclass_rec == nullptr || !waiting->gclass_rec->removeNotQueued(waiting))
            KWEXCEPT("Step %s not in group class not queued queue.", id);
        waiting->stepFlags &= ~STEP_NOT_QUEUED_REASONS;
    }
    // A step held back Not Queued is Idle again; filing it Idle runs
    // add_to_user, which now queues it in the ordinary way.
    if (waiting->state() == Step::NOT_QUEUED)
        waiting->changeState(Step::IDLE);
    d->enqueue_step(waiting);
    return 0;
}

int DstgSchedHelper::checkDstgDependentSteps(cmStep* s)
{
    if (isOutbound(s))
        return 1;
    const int state = s->state();
    if (isInbound(s)) {
        if (state == Step::COMPLETED) {
            for (cmStep* other : jobSteps(s))
                removeDstgDependency(other, s);
        } else if (gone(state) || state == Step::REJECTED) {
            Job* j = s->job();
            Credential* c = j != nullptr ? j->credential() : nullptr;
            string owner(c != nullptr ? c->uname.chars() : "");
            for (cmStep* other : jobSteps(s)) {
                if (other == s || dependencyText(other).find(s->id().chars()) == std::string::npos)
                    continue;
                if (other->isTerminal() || other->state() == Step::REMOVE_PENDING)
                    continue;
                dprintfx(D_ALWAYS, 0, "DSTG: %s is terminated: its inbound data staging step %s is %s.\n",
                         other->id().chars(), s->id().chars(), s->stateName());
                other->terminate(owner, 0);
            }
        }
        if (s->schedWindow != nullptr)
            removeSchedWindowForStep(s);
        return 1;
    }
    switch (state) {
    case Step::REJECTED:
    case Step::VACATED:
    case Step::VACATE_PENDING:
    case Step::REJECT_PENDING:
    case Step::IDLE:
    case Step::HOLD:
        return 1;
    default:
        break;
    }
    dprintfx(D_FULLDEBUG, 0, "DSTG: %s state is %s. Removing dependency of outbound step\n", s->id().chars(),
             s->stateName());
    if (cmStep* out = getDstgOutStep(s))
        removeDstgDependency(out, s);
    if (s->schedWindow != nullptr)
        removeSchedWindowForStep(s);
    return 1;
}
