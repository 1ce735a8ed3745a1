// The main cluster's plan for a scale-across step that cannot start now:
// the local clusters' release and consume times (the scheduling aid), the
// regions of release times within which a later start is never worse, and
// the n-ary search for the lowest common start, after which the shares
// are ordered at that start and the step becomes a top dog here.
#include <algorithm>
#include <ctime>

#include "cm/cm.h"
#include "foundation/log/kw_debug.h"
#include "model/cm_step.h"
#include "preempt/preempt_resources_tracker.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/virtual_spaces.h"
#include "scaleacross/meta_data.h"
#include "scaleacross/meta_scheduler.h"
#include "scaleacross/meta_transaction.h"
#include "scaleacross/scale_across_step_data.h"
#include "scaleacross/scale_across_top_dog_search_space.h"
#include "scheduler/hard.h"
#include "scheduler/top_dog.h"

namespace {

const unsigned kDetail = D_FULLDEBUG;
const unsigned kDecisions = D_NEGOTIATE;
const char* const kLock = "_scale_across_lock";

using ScaleAcross::entered;
using ScaleAcross::exiting;

// Clusters may report the same delta; R and C keep one copy each, so that an index stands for one
// distinct time.
void addUnique(std::vector<int>& v, int x)
{
    if (std::find(v.begin(), v.end(), x) == v.end())
        v.push_back(x);
}

// The text keeps the newline that ctime_r puts at its end, and a failed conversion still gives a
// bare newline. The top dog message relies on this, as its format has no line break of its own
// between the two times.
std::string ctimeText(long t)
{
    time_t tt = static_cast<time_t>(t);
    char buf[64];
    if (ctime_r(&tt, buf) == nullptr)
        return "\n";
    return buf;
}

}  // namespace

// Sends one order, wrapped in a scheduling message, to each of the clusters, files each answer in
// that cluster's entry, then merges the answers into one sorted list of release deltas and one of
// consume deltas. The caller reads both lists and the single answers from the step's cluster
// resources.
void Hard::get_scale_across_scheduling_aid_main(cmStep* s, std::vector<KwMCluster*>& clusters)
{
    static const char* const fn = "void Hard::get_scale_across_scheduling_aid_main(cmStep*, std::vector<KwMCluster*>&)";
    static const char* const name = "get_scale_across_scheduling_aid_main";
    entered(name);
    ScaleAcrossStepData& sa = s->getScaleAcross();
    const long now = time(nullptr);
    const long long T = ScaleAcross::tNow();
    // A stored 0 means there is no earlier T_NOW, and the order then carries -1. With an earlier
    // value of 1000 and T at 1060 it carries 60.
    const int delta = sa._previous_t_now == 0 ? -1 : static_cast<int>(T - sa._previous_t_now);
    dprintfx(kDecisions, 0, "SA: T_NOW = %d, previous T_NOW = %d, delta = %d, NOW = %d\n", static_cast<int>(T),
             sa._previous_t_now, delta, static_cast<int>(now));
    MetaOrderSchedulingAid* order = new MetaOrderSchedulingAid();
    order->_time_delta_to_prior_T_NOW = delta;
    MetaOrderForScheduling* w = new MetaOrderForScheduling();
    w->_step_id = s->id();
    w->setMetaData(order);
    dprintfx(kDecisions, 0, "SA: Request ScaleAcrossSchedulingAid for %s from the following local clusters:\n",
             s->id().chars());
    for (KwMCluster* c : clusters)
        dprintfx(kDecisions, 0, "SA:     %s\n", c->name.chars());
    // A reference of our own keeps the message alive over the whole loop, even if one cluster's
    // use of it ends before the next cluster is ordered. The nested order needs none here, since
    // the wrapper holds it.
    w->get_ref(fn);
    for (KwMCluster* c : clusters)
        ScaleAcross::orderCluster(s, c, w);
    w->rel_ref(fn);

    ScaleAcrossClusterResources& res = sa._cluster_resources;
    ScaleAcross::collectAnswers(s, [&](MetaData* m) {
        MetaResponseSchedulingAid* a = dynamic_cast<MetaResponseSchedulingAid*>(m);
        if (a == nullptr)
            return;
        ClusterMetaResourceAllocations* e = res.entryFor(m->_source_cluster);
        // The new reference is taken before the old one is released, so that an answer already
        // filed in this entry is not destroyed in between.
        a->get_ref(fn);
        if (e->_scheduling_aid != nullptr)
            e->_scheduling_aid->rel_ref(fn);
        e->_scheduling_aid = a;
    });

    std::vector<int> R, C;
    for (KwMCluster* c : clusters) {
        MetaResponseSchedulingAid* a = ScaleAcross::answeredEntryFor(s, c)->_scheduling_aid;
        dprintfx(kDecisions, 0, "SA: Local cluster %s: %d releases, %d consumes, max_top_dogs reached = %s\n",
                 c->name.chars(), a->_resource_release_time_deltas.size(), a->_resource_consume_time_deltas.size(),
                 (a->_flags & MetaResponseSchedulingAid::TOP_DOG_LIMIT_REACHED) ? "true" : "false");
        for (int i = 0; i < a->_resource_release_time_deltas.size(); i++) {
            dprintfx(kDetail, 0, "SA:     resource release time = %d\n", a->_resource_release_time_deltas[i]);
            addUnique(R, a->_resource_release_time_deltas[i]);
        }
        for (int i = 0; i < a->_resource_consume_time_deltas.size(); i++) {
            dprintfx(kDetail, 0, "SA:     resource consume time = %d\n", a->_resource_consume_time_deltas[i]);
            addUnique(C, a->_resource_consume_time_deltas[i]);
        }
    }
    // Index order must be time order, because the regions and the search below are ranges of
    // indices into R. Releases of 60 and 300 from one cluster and 300 and 120 from another become
    // 60, 120, 300.
    std::sort(R.begin(), R.end());
    std::sort(C.begin(), C.end());
    dprintfx(kDecisions, 0, "SA: Aggregate: %d releases, %d consumes\n", static_cast<int>(R.size()),
             static_cast<int>(C.size()));
    for (int r : R)
        dprintfx(kDetail, 0, "SA:     release time delta = %d\n", r);
    for (int c : C)
        dprintfx(kDetail, 0, "SA:     consume time delta = %d\n", c);
    // A projected slot belongs to the release time with the same index. The old slots refer to the
    // previous list, so their references are given back and the vector is sized anew, with one
    // empty slot for each entry of R.
    for (KwMCluster* c : clusters) {
        ClusterMetaResourceAllocations* e = res.entryFor(c);
        for (MetaResourceAllocation*& p : e->_projected)
            if (p != nullptr) {
                p->rel_ref(fn);
                p = nullptr;
            }
        e->_projected.assign(R.size(), nullptr);
    }
    res._release_time_deltas = R;
    res._consume_time_deltas = C;
    exiting(name, 1);
}

// Returns true only when the step has become a top dog. It gathers the aid, picks a region of
// release times, searches it for a start, moves the trial virtual space to that start, orders the
// shares and records the top dog. A failed attempt leaves a reason where no start was found or
// held.
bool Hard::schedule_scale_across_top_dog_main(cmStep* s, std::vector<KwMCluster*>& clusters)
{
    static const char* const fn = "bool Hard::schedule_scale_across_top_dog_main(cmStep*, std::vector<KwMCluster*>&)";
    static const char* const name = "schedule_scale_across_top_dog_main";
    static const char* const notEnough = "Not enough resources for this step as top-dog.\n";
    entered(name);
    cm* d = cm::thecm;
    VirtualSpaceTable& vs = virtual_spaces();
    if (d != nullptr)
        d->getClusterAvailabilityVSpace();
    ScaleAcrossStepData& sa = s->getScaleAcross();
    // What an earlier attempt left (answers, order states, cluster resources) has to go before the
    // new orders are sent, or it would mix with the new answers.
    ScaleAcross::dropStaleAnswers(s);
    traced_write_lock(s->_scale_across_lock, fn, kLock);
    sa._order_states.clear();
    traced_release(s->_scale_across_lock, fn, kLock);
    sa._cluster_resources.clear();

    get_scale_across_scheduling_aid_main(s, clusters);
    ScaleAcrossClusterResources& res = sa._cluster_resources;
    const std::vector<int>& R = res._release_time_deltas;
    const std::vector<int>& C = res._consume_time_deltas;

    // A cluster at its limit adds a reason but does not end the attempt: with two of three
    // clusters at the limit, the release times of any of them still lead to a search.
    int atLimit = 0;
    for (KwMCluster* c : clusters) {
        MetaResponseSchedulingAid* a = ScaleAcross::answeredEntryFor(s, c)->_scheduling_aid;
        if (a->_flags & MetaResponseSchedulingAid::TOP_DOG_LIMIT_REACHED) {
            string text;
            text.sprintf("This step can not become a top-dog on cluster %s. MAX_TOP_DOGS limit reached on this cluster.\n",
                         c->name.chars());
            add_reason(reasons, text);
            atLimit++;
        }
    }
    if (R.empty()) {
        string text;
        // The test for nonzero matters with an empty cluster list, where 0 == 0 would otherwise
        // claim that all clusters are at the limit.
        if (atLimit != 0 && atLimit == static_cast<int>(clusters.size()))
            text = "MAX_TOP_DOGS limit reached on all local clusters.\n";
        text += notEnough;
        dprintfx(kDecisions, 0, "SA: schedule_scale_across_top_dog_main(%s): %s.\n", s->id().chars(), text.chars());
        add_reason(reasons, text);
        exiting(name, 1);
        return false;
    }

    // The code below narrows the table's current range for this step; the exits after the search
    // put these values back.
    const int savedFirst = vs.currentFirst, savedLast = vs.currentLast;
    // The trial space starts one second after space 0 and gets its real start time only once the
    // search has found one.
    const int space = addVirtualSpace(vs.startTime(0) + 1);
    if (space < 0) {
        dprintfx(D_ALWAYS, 0, "SA: schedule_scale_across_top_dog_main(%s) ERROR - can not allocate a new virtual space.\n",
                 s->id().chars());
        exiting(name, 2);
        return false;
    }
    ScaleAcrossTopDogSearchSpace search(s, clusters, space, this);
    const long W = s->expectedWallClockRemaining();
    std::vector<int> starts, bounds;
    // starts receives indices into R, one for the first release of each region, and bounds
    // receives indices into C. With ten releases and starts 0, 4, 7 the regions are 0 to 3, 4 to 6
    // and 7 to 9. The last region runs to the end of R, and a region without an entry in bounds is
    // logged with NO_DELTA.
    ScaleAcross::topDogRegions(R, C, W, starts, bounds);
    const int n = static_cast<int>(starts.size());
    for (int k = 0; k < n; k++) {
        const int last = k + 1 < n ? starts[k + 1] - 1 : static_cast<int>(R.size()) - 1;
        dprintfx(kDecisions, 0,
                 "SA: Region %2d: first_release_time_delta = %4d, last_release_time_delta = %4d [consume_time_delta = %4d]\n",
                 k, R[starts[k]], R[last], k < static_cast<int>(bounds.size()) ? C[bounds[k]]
                                                                                  : static_cast<int>(ScaleAcrossTopDogSearchSpace::NO_DELTA));
    }
    const int region = ScaleAcross::topDogSearchRegion(starts, search);
    const int first = starts[region];
    const int last = region + 1 < n ? starts[region + 1] - 1 : static_cast<int>(R.size()) - 1;
    dprintfx(kDecisions, 0,
             "SA: Binary search region with first_release_time_delta = %4d, last_release_time_time_delta = %4d\n",
             R[first], R[last]);
    // The search stays inside one region because only there a later start is never worse. Across a
    // boundary a start that fits could be followed by one that does not, and narrowing the range
    // would then miss solutions.
    const int found = n_search(first, last, 4, &search);
    dprintfx(kDecisions, 0, "SA: TD n_search(begin=%d, end=%d, n=%d) returns %d\n", first, last, 4, found);
    if (found < 0 || search._solution == nullptr) {
        dprintfx(kDecisions, 0, "SA: schedule_scale_across_top_dog_main(%s): %s.\n", s->id().chars(), notEnough);
        add_reason(reasons, string(notEnough));
        removeVirtualSpace(search._virtual_space);
        vs.setCurrentRange(savedFirst, savedLast);
        exiting(name, 3);
        return false;
    }
    dprintfx(kDecisions, 0, "SA: schedule_scale_across_top_dog_main(%s): Solution found for top-dog.\n", s->id().chars());
    const long long T = ScaleAcross::tNow();
    // The solution is relative to T_NOW: with T at 1000000 and a delta of 300 the space moves to
    // 1000300.
    const long startAt = static_cast<long>(T + search._best_start_time_delta);
    const int moved = moveVirtualSpace(search._virtual_space, startAt);
    if (moved < 1) {
        // The plan cannot be held at the start found: no top dog is made,
        // and the search's space goes with the attempt.
        dprintfx(D_ALWAYS, 0, "SA: schedule_scale_across_top_dog_main(%s) ERROR - can not move virtual space V%d to time %d.\n",
                 s->id().chars(), search._virtual_space, static_cast<int>(startAt));
        // Only a negative result leaves the space for us to remove; 0 is a failure too, but
        // nothing is removed for it.
        if (moved < 0)
            removeVirtualSpace(search._virtual_space);
        add_reason(reasons, string(notEnough));
        vs.setCurrentRange(savedFirst, savedLast);
        exiting(name, 4);
        return false;
    }
    // The range is first set to the moved space alone, so that this is the range in force while
    // the last interfering space is computed. That result then becomes the upper end.
    vs.setCurrentRange(moved, moved);
    vs.setCurrentRange(moved, computeLastInterferingVirtualSpace(s));
    MetaScheduler::assign_and_start_step_main(s, *search._solution, search._best_start_time_delta);
    TopDog* td = new TopDog(s);
    td->virtualSpace = moved;
    td->zeroAmount();
    td->setStartTime(vs.startTime(moved));
    td->consideredAt = vs.startTime(0);
    td->recordUsage();
    // The returned list is kept because exactly these machines must be unlocked after the step's
    // virtual resources have been decreased.
    const std::vector<cmMachine*> locked = PreemptResourcesTracker::lockMachinesOfStep(s);
    PreemptResourcesTracker::decreaseVirtualResourcesBy(s, PreemptResourcesTracker::TERMINATE, false);
    PreemptResourcesTracker::unlockMachinesOfStep(locked);
    // Set only on success in this function, so the delta in a later order counts from the last top
    // dog made here, not from the last attempt.
    sa._previous_t_now = static_cast<int>(T);
    string text;
    dprintfToBuf(text, D_NOHEADER, "This step is top-dog.\nConsidered at: %sWill start by: %s",
                 ctimeText(td->consideredAt).c_str(), ctimeText(td->getStartTime()).c_str());
    // Clusters at their limit may have added reasons above even though a start was found; they no
    // longer apply.
    clear_reasons();
    ScaleAcross::setQueryMessage(*this, s, text, fn);
    vs.setCurrentRange(savedFirst, savedLast);
    exiting(name, 5);
    return true;
}
