// The backfill scheduler's entry into scale-across scheduling: which
// steps the cycle places at all on a cluster of a scale-across set, and
// the road a scale-across step takes by this cluster's role, and the main
// cluster's attempt: the global limits, the step's synchronisation of the
// local clusters, a start now over them or else a top dog across them.
#include "scheduler/hard.h"

#include "foundation/concurrency/timer.h"
#include "model/cm_job.h"
#include "model/cm_step.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_cluster.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_config.h"
#include "scaleacross/meta_transaction.h"
#include "scaleacross/scale_across_cluster_states.h"
#include "scaleacross/scale_across_step_data.h"
#include "scaleacross/scale_across_top_dog_search_space.h"

namespace {

bool isMain()
{
    // With no cluster record both role tests are false, and the cluster then counts as not
    // configured for scale-across: plain steps are admitted and scale-across steps are refused.
    KwCluster* k = KwConfig::this_cluster;
    return k != nullptr && k->isScaleAcrossMain();
}

bool isLocal()
{
    KwCluster* k = KwConfig::this_cluster;
    return k != nullptr && k->isScaleAcrossLocal();
}

// The job's first step carries the mark once the main cluster's maps of
// the job were applied here.
bool mapsApplied(cmStep* s)
{
    Job* j = s->job();
    if (j == nullptr)
        return false;
    UiLink<JobStep>* cur = nullptr;
    Step* first = j->getFirstJobStep(cur);
    return first != nullptr && first->stepVars() != nullptr &&
           (first->stepVars()->flags & STEPVARS_SCALE_ACROSS_MAPPED) != 0;
}

}  // namespace

// An empty string admits the step; other text is the reason for refusing it. The main role is
// tested first, so a main cluster never reaches the test for applied maps.
string Hard::scale_across_admission(cmStep* s)
{
    const bool scaleAcross = (s->stepVarsFlags() & StepVars::SCALE_ACROSS) != 0;
    if (isMain()) {
        if (!scaleAcross)
            return string("This is not a scale-across step. The main cluster does not schedule non scale-across steps.\n");
        return string();
    }
    if (!scaleAcross)
        return string();
    if (!isLocal())
        return string("This is a scale-across step but the current configuration does not support scale-across scheduling.\n");
    // A local cluster places a scale-across step only after the main cluster's maps were applied
    // to the job, because the decision to run it is taken there.
    if (!mapsApplied(s))
        return string("This is a scale-across step but the scheduling cluster is not the main cluster.\n");
    return string();
}

void Hard::schedule_scale_across_step(cmStep* s)
{
    if (isMain()) {
        dprintfx(D_NEGOTIATE, 0, "SA: This cluster is the MAIN cluster.\n");
        schedule_scale_across_step_main(s);
    } else if (isLocal()) {
        dprintfx(D_NEGOTIATE, 0, "SA: This cluster is a LOCAL cluster.\n");
        schedule_scale_across_step_local(s);
    } else {
        dprintfx(D_ALWAYS, 0, "SA: Skip scale-across step %s. Scale-Across environment is not configured.\n",
                 s->id().chars());
    }
}

void Hard::schedule_scale_across_step_main(cmStep* s)
{
    static const char* const fn = "void Hard::schedule_scale_across_step_main(cmStep*)";
    static const char* const kLock = "_scale_across_lock";
    ScaleAcross::entered("schedule_scale_across_step_main");
    ScaleAcrossStepData& sa = s->getScaleAcross();
    // What an earlier attempt's exchanges left queued is no offer to this
    // one: it answered another reference time and placement.
    ScaleAcross::dropStaleAnswers(s);

    // A step that already holds a top dog gives it back before the new attempt, otherwise its own
    // reservation would compete with it for the same resources. Without one, a fudge left from
    // earlier is reset.
    if (s->topDog != nullptr) {
        dprintfx(D_NEGOTIATE, 0,
                 "SA: schedule_scale_across_step_main(%s) step is TOP_DOG. Since will reschedule it, releasing resources.\n",
                 s->id().chars());
        ScaleAcross::giveBackTopDog(*this, s, fn);
    } else {
        s->topDogFudge = 0;
    }

    bool mayStartNow = false;
    bool limitReached = false;
    // The largest int stands for no limit until the check lowers it.
    int maxNodes = 2147483647, maxTasks = 2147483647;
    // A true result means that a global limit stands in the way. Then the step cannot start now,
    // and the attempt goes on only if it may still become a top dog.
    if (!globalResource_check(s, maxNodes, maxTasks, reasons)) {
        mayStartNow = true;
    } else {
        dprintfx(D_NEGOTIATE | D_FULLDEBUG, 0,
                 "SA: global resources check did not pass for step %s. The maximum possible nodes = %d, max possible tasks = %d\n",
                 s->id().chars(), maxNodes, maxTasks);
        limitReached = !ScaleAcross::topDogLimit(*this, s).empty();
    }

    ContextList<KwMCluster> active;
    std::vector<KwMCluster*> clusters;
    bool started = false;
    // With both ways closed the local clusters are not bothered. For example, a failed global
    // check with the top dog limit used up leaves the cluster list empty, and the code below just
    // records the reasons. A step that may start now is synchronised even at the top dog limit,
    // since a start needs no top dog.
    if (!limitReached) {
        ScaleAcross::startTimer(sa._order_states);
        synchronizeWithLocalClusters(s);
        s->getScaleAcrossActiveSynchronizedClusters(active);
        ContextList<KwMCluster>::cursor_t cur = nullptr;
        // The vector holds plain pointers taken from the list, so the list is cleared at the very
        // end, after their last use.
        while (KwMCluster* c = active.list.next(cur))
            clusters.push_back(c);
        dprintfx(D_NEGOTIATE, 0, "SA: Scheduling %s on following local clusters:\n", s->id().chars());
        for (KwMCluster* c : clusters)
            dprintfx(D_NEGOTIATE, 0, "SA:     %s\n", c->name.chars());
        if (clusters.empty()) {
            string text;
            text.sprintf("No active clusters available for scale-across step %s\n", s->id().chars());
            dprintfx(D_ALWAYS, 0, "SA: WARNING - %s", text.chars());
            add_reason(reasons, text);
        } else if (mayStartNow) {
            started = schedule_scale_across_now_main(s, clusters);
        }
    }

    if (!started) {
        add_reason(reasons, string("Not enough resources to start now.\n"));
        // The reasons are turned into text before they are cleared. The query message then
        // explains the failed start, and what is added afterwards concerns the top dog attempt.
        string message(reason_text());
        clear_reasons();
        ScaleAcross::setQueryMessage(*this, s, message, fn);
        bool planned = false;
        // Asked again here because the earlier test ran only when the global check had failed.
        const string why = ScaleAcross::topDogLimit(*this, s);
        if (!why.empty()) {
            string text("This step can not become a top-dog. ");
            text += why;
            dprintfx(D_NEGOTIATE, 0, "SA: TD %s", text.chars());
            add_reason(reasons, text);
        } else if (!clusters.empty()) {
            planned = schedule_scale_across_top_dog_main(s, clusters);
        }
        if (!planned) {
            dprintfx(D_NEGOTIATE, 0, "SA: NO SOLUTION after NOW and TOP-DOG for step %s\n", s->id().chars());
            traced_write_lock(s->_scale_across_lock, fn, kLock);
            // Zero means that there is no earlier reference time to build on, so the next attempt
            // starts afresh.
            sa._previous_t_now = 0;
            traced_release(s->_scale_across_lock, fn, kLock);
        }
    }

    ScaleAcrossClusterStates& states = sa._order_states;
    // Reached on each path, started or not. The timer is stopped before the states are rearmed and
    // emptied, so that a late time-out does not fall into the next attempt.
    states._timer->cancel();
    dprintfx(D_FULLDEBUG, 0, "SA: Timer canceled for %s.\n", s->id().chars());
    states.rearm();
    traced_write_lock(s->_scale_across_lock, fn, kLock);
    states.clear();
    traced_release(s->_scale_across_lock, fn, kLock);
    sa._cluster_resources.clear();
    active.clearList();
    dprintfx(D_FULLDEBUG, 0, "SA: Hard::schedule_scale_across_step_main() DONE.\n");
    ScaleAcross::exiting("schedule_scale_across_top_step_main", started ? 1 : 2);
}
