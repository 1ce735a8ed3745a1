/*
 * Searches for a future start at which a scale-across step can run, testing release deltas on the
 * main cluster first and on the local clusters second. topDogRegions cuts the ascending deltas
 * into regions, topDogSearchRegion asks lowestCandidate about the region ends, and lowestCandidate
 * orders unknown shares, collects the answers and tries to split the step. What is learned stays
 * in the step's ScaleAcrossStepData, so a later question reuses the _projected slots an earlier
 * one filled. Its order table links orderCluster, which marks a cluster SENT, with collectAnswers,
 * which waits while a cluster is pending. The other helpers give back a planned top dog, write
 * query messages and check the top-dog limits.
 */
#include "scaleacross/scale_across_top_dog_search_space.h"

#include "cm/cm.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_type.h"
#include "model/class_rec.h"
#include "model/cm_step.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/virtual_spaces.h"
#include "scaleacross/meta_data.h"
#include "scaleacross/meta_resource_allocation.h"
#include "scaleacross/meta_scheduler.h"
#include "scaleacross/meta_transaction.h"
#include "scaleacross/scale_across_step_data.h"
#include "scheduler/hard.h"
#include "scheduler/top_dog.h"
#include "scheduler/scheduler_support.h"

namespace {

const unsigned kDetail = D_FULLDEBUG;
const unsigned kDecisions = D_NEGOTIATE;
const char* const kLock = "_scale_across_lock";

using ScaleAcross::entered;
using ScaleAcross::exiting;

using ScaleAcross::deleteList;
using ScaleAcross::emptyList;

}  // namespace

namespace ScaleAcross {

void entered(const char* name) { dprintfx(0, D_PERF_DETAIL_HI, "%s: Entered\n", name); }
// The point tells which return was taken: in lowestCandidate 1 means that the main cluster
// rejected every candidate, 2 that a split was found and 3 that none was.
void exiting(const char* name, int point) { dprintfx(0, D_PERF_DETAIL_HI, "%s: Exiting(%d)\n", name, point); }

void emptyList(ContextList<MetaResourceAllocation>& l)
{
    while (MetaResourceAllocation* a = l.list.delete_first())
        a->rel_ref("ScaleAcross::emptyList");
}

void deleteList(ContextList<MetaResourceAllocation>* l)
{
    if (l == nullptr)
        return;
    emptyList(*l);
    delete l;
}

long long tNow()
{
    cm* d = cm::thecm;
    return d != nullptr ? d->_t_now : 0;
}

ClusterMetaResourceAllocations* answeredEntryFor(cmStep* s, KwMCluster* c)
{
    ClusterMetaResourceAllocations* e = s->getScaleAcross()._cluster_resources.entryFor(c);
    // The empty answer lets computeProposedStartTimeDeltas walk the cluster's release deltas
    // without a null check. The reference taken here is the entry's own.
    if (e->_scheduling_aid == nullptr) {
        e->_scheduling_aid = new MetaResponseSchedulingAid();
        e->_scheduling_aid->get_ref("ClusterMetaResourceAllocations::_scheduling_aid");
    }
    return e;
}

void orderCluster(cmStep* s, KwMCluster* c, MetaData* order)
{
    static const char* const fn = "void ScaleAcross::orderCluster(cmStep*, KwMCluster*, MetaData*)";
    traced_write_lock(s->_scale_across_lock, fn, kLock);
    // SENT is set before the order is queued. Set afterwards, it could overwrite the mark of a
    // quick answer, and collectAnswers would go on waiting for a cluster that has already replied.
    s->getScaleAcross()._order_states.state(c, ScaleAcross::SENT);
    traced_release(s->_scale_across_lock, fn, kLock);
    MetaOutboundTransaction* t = new MetaOutboundTransaction();
    t->add(order);
    c->queueCM(t);
}

void collectAnswers(cmStep* s, const std::function<void(MetaData*)>& take)
{
    static const char* const fn = "void ScaleAcross::collectAnswers(cmStep*)";
    ScaleAcrossStepData& sa = s->getScaleAcross();
    ScaleAcrossClusterStates& states = sa._order_states;
    for (;;) {
        MetaData* m = sa.popMetaData(states);
        // An empty queue alone does not end the loop; as long as a cluster of the order table is
        // pending, the thread sleeps and then looks again.
        if (m == nullptr && states.isPending()) {
            states.wait();
            // A timer still armed after the wait means that the deadline has not passed, so the
            // queue is read again. Otherwise the time is up: the clusters still unanswered are
            // timed out and the caller goes on with what it has.
            if (!states._timer->armed()) {
                dprintfx(kDetail, 0, "SA: timeout waiting on %s\n", s->id().chars());
                states.timeout();
                return;
            }
            continue;
        }
        if (m == nullptr) {
            // The last answer may have been queued between the empty pop above and the isPending
            // test, so the queue is tried once more before everything counts as arrived.
            m = sa.popMetaData(states);
            if (m == nullptr) {
                dprintfx(kDetail, 0, "SA: everything arrived for %s\n", s->id().chars());
                return;
            }
        }
        take(m);
        // popMetaData passed its reference to this loop, which ends it here; anything take wants
        // to keep needs a reference of its own.
        m->rel_ref(fn);
    }
}

void giveBackTopDog(Hard& h, cmStep* s, const char* fn)
{
    cm* d = cm::thecm;
    TopDog* found = nullptr;
    if (d != nullptr) {
        SimpleVector<ResourceAllocation*>& list = d->resource_allocation_list;
        for (int i = 0; i < list.size() && found == nullptr; i++) {
            // The cast skips entries of the list that are not top dogs. A hit also proves that d
            // is not null, which the lines after the error return rely on.
            TopDog* td = dynamic_cast<TopDog*>(list[i]);
            if (td != nullptr && td->step == s)
                found = td;
        }
    }
    if (found == nullptr) {
        dprintfx(D_ALWAYS, 0, "SA: ERROR in %s: expected to find TopDog object for step %s, but it was not found\n", fn,
                 s->id().chars());
        return;
    }
    s->writeLock(fn);
    h.removeTopDogConsumer(found);
    s->unlock(fn);
    // Out of the plan, the top dog is still an earlier cycle's when that
    // cycle's list keeps it (it goes at the next post-processing, as it no
    // longer persists); any other goes with this cycle's retired
    // allocations, once the plan is done with.
    bool kept = false;
    for (int i = 0; i < d->previous_top_dogs.size() && !kept; i++)
        kept = d->previous_top_dogs[i] == found;
    if (!kept)
        d->retired_allocations.push_back(found);
}

void setQueryMessage(Hard& h, cmStep* s, string& text, const char* fn)
{
    if (s->stepVarsFlags() & StepVars::COSCHEDULE) {
        // Every member of the set is written under its own write lock,
        // which Hard::setQueryMessage takes itself.
        h.setQueryMessage(s, text, false);
        return;
    }
    // The attempt holds no share of the step's lock of its own: the share
    // the text is written under is taken here, promoted, and given back.
    s->promotableReadLock(fn);
    s->promoteLock(fn);
    h.setQueryMessage(s, text, false);
    s->demoteLock(fn);
    s->unlock(fn);
}

string topDogLimit(Hard& h, cmStep* s)
{
    string text;
    cm* d = cm::thecm;
    // Without a cm the limit is 0, which a count of 0 already reaches, so the step is refused with
    // the global text.
    const int global = d != nullptr ? d->maxTopDogs : 0;
    if (h.activeTopDogCount() >= global) {
        text.sprintf("Global MAX_TOP_DOGS limit of %d reached.\n", global);
        return text;
    }
    const int limit = scheduler_support::class_max_top_dogs(s->className());
    // A step without a class record is held to the global limit only. With a class limit of 2 and
    // two top dogs counted, a third is refused.
    if (s->class_rec != nullptr && s->class_rec->top_dogs >= limit)
        text.sprintf("MAX_TOP_DOGS limit of %d reached for class \"%s\".\n", limit, s->className());
    return text;
}

void topDogRegions(const std::vector<int>& R, const std::vector<int>& C, long W, std::vector<int>& starts,
                   std::vector<int>& bounds)
{
    starts.assign(1, 0);
    bounds.clear();
    // Example: R = {0, 100, 300}, C = {250} and W = 100. For i = 0 the range is 100 to 200 and
    // misses 250; for i = 1 it is 200 to 400 and contains it, so starts becomes {0, 2} and bounds
    // {0}. Writing the test as i + 1 < size keeps an empty R from wrapping the unsigned count.
    for (size_t i = 0; i + 1 < R.size(); i++) {
        const long long lo = static_cast<long long>(R[i]) + W;
        const long long hi = static_cast<long long>(R[i + 1]) + W;
        for (size_t j = 0; j < C.size(); j++)
            if (lo <= C[j] && C[j] < hi) {
                starts.push_back(static_cast<int>(i + 1));
                bounds.push_back(static_cast<int>(j));
                // One consume delta is enough to cut between i and i + 1; going on would push the
                // same start again and make empty regions.
                break;
            }
    }
}

// Example: starts = {0, 3, 5, 9, 12} gives the region ends 2, 4 and 8 as the first question and 11
// as the second. Answer 1 to the first means region 1, answer 0 to the second means region 3, and
// -1 to both leaves region 4. With a single region the loop does not run and the result is 0.
int topDogSearchRegion(const std::vector<int>& starts, nSearchSpace& space)
{
    const int n = static_cast<int>(starts.size());
    std::vector<int> batch;
    int first = 0;   // the region of the batch's first end
    for (int k = 0; k <= n - 2; k++) {
        if (batch.empty())
            first = k;
        batch.push_back(starts[k + 1] - 1);
        // A question goes out when three ends are gathered or the last end has been added, so a
        // shorter final batch is still asked.
        if (batch.size() < 3 && k != n - 2)
            continue;
        const int p = space.lowestCandidate(batch);
        // The answer is a position in the batch, not an index of R. As the batch holds the ends of
        // consecutive regions, adding it to first gives the region.
        if (p >= 0)
            return first + p;
        batch.clear();
    }
    return n - 1;
}

}  // namespace ScaleAcross

ScaleAcrossTopDogSearchSpace::ScaleAcrossTopDogSearchSpace(cmStep* step, const std::vector<KwMCluster*>& clusters,
                                                           int virtualSpace, Hard* scheduler)
    : _step(step), _active_clusters(clusters), _best_start_time_delta(NO_DELTA), _solution(nullptr),
      _virtual_space(virtualSpace), _scheduler(scheduler)
{
}

ScaleAcrossTopDogSearchSpace::~ScaleAcrossTopDogSearchSpace() { deleteList(_solution); }

int ScaleAcrossTopDogSearchSpace::lowestCandidate(const std::vector<int>& c)
{
    static const char* const fn = "virtual int ScaleAcrossTopDogSearchSpace::lowestCandidate(const std::vector<int>&)";
    entered("lowestCandidate");
    ScaleAcrossStepData& sa = _step->getScaleAcross();
    ScaleAcrossClusterResources& res = sa._cluster_resources;
    std::vector<int>& R = res._release_time_deltas;
    const long long T = ScaleAcross::tNow();
    VirtualSpaceTable& vs = virtual_spaces();

    // The main cluster's own limits at each candidate's start.
    entered("checkMainResources");
    // filtered keeps one entry per candidate, -1 for a rejected one, so that position k means the
    // same candidate here and in c.
    std::vector<int> filtered;
    for (size_t k = 0; k < c.size(); k++) {
        const int d = R[c[k]];
        const long t = static_cast<long>(T + d);
        const int savedFirst = vs.currentFirst, savedLast = vs.currentLast;
        const int moved = _scheduler->moveVirtualSpace(_virtual_space, t);
        bool passed = false;
        if (moved < 0) {
            dprintfx(D_ALWAYS, 0,
                     "SA: ScaleAcrossTopDogSearchSpace::checkMainResources() ERROR - can not move virtual space %d to time %d\n",
                     _virtual_space, static_cast<int>(t));
        } else {
            // The moved space is kept for the next candidate, whose move starts from it. A failed
            // move leaves it as it was and only rejects this candidate.
            _virtual_space = moved;
            // The window is first narrowed to the start space, then widened to the last space the
            // step's run would interfere with, so the global check covers the whole run and not
            // just its start.
            vs.setCurrentRange(_virtual_space, _virtual_space);
            const int L = _scheduler->computeLastInterferingVirtualSpace(_step);
            vs.setCurrentRange(_virtual_space, L);
            int maxNodes = 2147483647, maxTasks = 2147483647;
            const bool short_ = _scheduler->globalResource_check(_step, maxNodes, maxTasks, _scheduler->reasons);
            dprintfx(kDetail, 0,
                     short_ ? "SA: not enough global resources on main for step %s in V%d..%d time %d. maxNodes = %d, maxTasks = %d\n"
                            : "SA: enough global resources on main for step %s in V%d..%d time %d. maxNodes = %d, maxTasks = %d\n",
                     _step->id().chars(), _virtual_space, L, static_cast<int>(t), maxNodes, maxTasks);
            passed = !short_;
        }
        // The window is put back after each candidate, also after a failed move, because the table
        // is shared with the caller.
        vs.setCurrentRange(savedFirst, savedLast);
        if (passed) {
            filtered.push_back(c[k]);
            dprintfx(kDecisions, 0, "SA: proposedStartTimeDelta[%d] = %d will be checked on LOCAL\n",
                     static_cast<int>(k), d);
        } else {
            filtered.push_back(-1);
            dprintfx(kDecisions, 0,
                     "SA: proposedStartTimeDelta[%d] = %d will not be checked: MAIN does not pass resource check for it\n",
                     static_cast<int>(k), d);
        }
    }
    exiting("checkMainResources", 1);
    bool any = false;
    for (int f : filtered)
        any = any || f >= 0;
    if (!any) {
        dprintfx(kDecisions, 0,
                 "SA: TD solution not found at any time proposed so far due to MAIN resource constraints\n");
        exiting("lowestCandidate", 1);
        return -1;
    }

    // Is some cluster's share unknown at some candidate?
    entered("needToCheckCandidates");
    // A null or absent slot means that nothing is known at that candidate. Placeholders count as
    // known, so a delta already asked for does not cause another exchange by itself.
    bool exchange = false;
    UiList<ClusterMetaResourceAllocations>::cursor_t ec = nullptr;
    while (ClusterMetaResourceAllocations* e = res._cluster_allocations.next(ec))
        for (int i : c)
            if (i >= static_cast<int>(e->_projected.size()) || e->_projected[i] == nullptr)
                exchange = true;
    exiting("needToCheckCandidates", exchange ? 1 : 2);
    if (!exchange) {
        dprintfx(kDecisions, 0, "SA: TD no need to compute resources on LOCALs, saved one trip!\n");
    } else {
        for (size_t p = 0; p < _active_clusters.size(); p++)
            dprintfx(kDecisions, 0, "SA: active_cluster[%d] = %s\n", static_cast<int>(p),
                     _active_clusters[p]->name.chars());
        for (size_t p = 0; p < _active_clusters.size(); p++) {
            KwMCluster* cl = _active_clusters[p];
            MetaOrderScheduleMaxSubStep* order = new MetaOrderScheduleMaxSubStep();
            MetaOrderForScheduling* w = new MetaOrderForScheduling();
            w->get_ref(fn);
            w->_step_id = _step->id();
            w->setMetaData(order);
            computeProposedStartTimeDeltas(filtered, order, cl);
            // A cluster with nothing to ask is not marked SENT by this call, so the collecting
            // below does not wait for it on this order's account.
            if (order->_proposed_start_time_deltas.size() == 0) {
                dprintfx(kDetail, 0,
                         "SA: active_cluster[%d] = %s will not be checked this iteration - no start times to check\n",
                         static_cast<int>(p), cl->name.chars());
            } else {
                ScaleAcross::orderCluster(_step, cl, w);
            }
            w->rel_ref(fn);
        }
    }

    // What has come in is projected onto the candidates.
    const long W = _step->expectedWallClockRemaining();
    // This runs even when no order went out: messages already queued are still taken, and with no
    // cluster pending it returns without sleeping.
    ScaleAcross::collectAnswers(_step, [&](MetaData* m) {
        dprintfx(kDetail, 0, "SA: save %s for later processing\n", type_to_string(m->sub_type()));
        MetaResponseMaxSubStep* r = dynamic_cast<MetaResponseMaxSubStep*>(m);
        if (r == nullptr)
            return;
        ContextList<MetaResourceAllocation>::cursor_t ac = nullptr;
        while (MetaResourceAllocation* a = r->_max_sub_steps.list.next(ac)) {
            a->_cluster_name = m->_source_cluster != nullptr ? m->_source_cluster->name : string();
            res.projectMetaResourceAllocation(m->_source_cluster, a, res._release_time_deltas, W);
        }
    });

    // The first candidate whose shares split the whole step.
    for (size_t k = 0; k < c.size(); k++) {
        // Candidates are tried in the order given, so with ascending indices the first split found
        // is the earliest of this batch.
        if (filtered[k] < 0)
            continue;
        ContextList<MetaResourceAllocation> offers;
        ContextList<MetaResourceAllocation>::cursor_t oc = nullptr;
        ec = nullptr;
        while (ClusterMetaResourceAllocations* e = res._cluster_allocations.next(ec))
            if (c[k] < static_cast<int>(e->_projected.size()) && e->_projected[c[k]] != nullptr)
                offers.insert_last(e->_projected[c[k]], oc);
        ContextList<MetaResourceAllocation>* result = new ContextList<MetaResourceAllocation>();
        dprintfx(kDecisions, 0, "SA: START_TIME_DELTA[%d] = %d\n", static_cast<int>(k), R[c[k]]);
        const bool split = MetaScheduler::schedule_step(_step, offers, *result, *_scheduler);
        emptyList(offers);
        if (!split) {
            deleteList(result);
            continue;
        }
        dprintfx(kDetail, 0, "SA: TD solution found for step %s at %d\n", _step->id().chars(), R[c[k]]);
        // _best_start_time_delta starts at NO_DELTA, so the first solution is normally kept. A
        // later one replaces it only at a strictly lower start; otherwise its split is deleted,
        // but the candidate is still reported as feasible.
        if (R[c[k]] < _best_start_time_delta) {
            _best_start_time_delta = R[c[k]];
            deleteList(_solution);
            _solution = result;
        } else {
            deleteList(result);
        }
        exiting("lowestCandidate", 2);
        return static_cast<int>(k);
    }
    dprintfx(kDetail, 0, "SA: TD solution not found for step %s\n", _step->id().chars());
    exiting("lowestCandidate", 3);
    return -1;
}

void ScaleAcrossTopDogSearchSpace::computeProposedStartTimeDeltas(const std::vector<int>& f,
                                                                  MetaOrderScheduleMaxSubStep* order,
                                                                  KwMCluster* cluster)
{
    entered("computeProposedStartTimeDeltas");
    ScaleAcrossStepData& sa = _step->getScaleAcross();
    ScaleAcrossClusterResources& res = sa._cluster_resources;
    std::vector<int>& R = res._release_time_deltas;
    ClusterMetaResourceAllocations* e = res.entryFor(cluster);
    // The slots are indexed like R, so the vector must reach its size before any lookup below; new
    // slots are null, meaning not yet known.
    if (e->_projected.size() < R.size())
        e->_projected.resize(R.size(), nullptr);
    const long W = _step->expectedWallClockRemaining();
    // Projecting a placeholder fills the delta's slot and those of other deltas with the same
    // resources, so one order does not ask twice for the same share. The local reference only
    // keeps it alive during the projection.
    auto placeholder = [&](int j) {
        MetaResourceAllocation* p = new MetaResourceAllocation();
        p->_start_time_delta = R[j];
        p->_index_start_time_delta = 0;
        p->get_ref("placeholder");
        res.projectMetaResourceAllocation(cluster, p, R, W);
        p->rel_ref("placeholder");
    };
    for (int i : f) {
        if (i >= 0 && e->_projected[i] == nullptr) {
            dprintfx(kDetail, 0, "SA: proposedStartTimeDelta = %5d, will check\n", R[i]);
            order->_proposed_start_time_deltas.insert(R[i]);
            placeholder(i);
            continue;
        }
        // A rejected candidate has no delta of its own: its line shows -1.
        dprintfx(kDetail, 0, "SA: proposedStartTimeDelta = %5d, will not check. Looking for something else.\n",
                 i >= 0 ? R[i] : -1);
        // The place of a rejected or already known candidate is used to learn something else: the
        // first of the cluster's own release deltas that occurs in R and has an empty slot. With R
        // = {0, 30, 60}, own deltas {0, 60} and slot 0 filled, 60 is asked for and slot 2 gets the
        // placeholder. At most one delta is added per candidate.
        e = ScaleAcross::answeredEntryFor(_step, cluster);
        Vector<int>& own = e->_scheduling_aid->_resource_release_time_deltas;
        for (int r = 0; r < own.size(); r++) {
            int j = -1;
            for (size_t x = 0; x < R.size(); x++)
                if (R[x] == own[r]) {
                    j = static_cast<int>(x);
                    break;
                }
            if (j < 0 || e->_projected[j] != nullptr)
                continue;
            dprintfx(kDetail, 0, "SA: proposedStartTimeDelta = %5d, will check instead.\n", own[r]);
            order->_proposed_start_time_deltas.insert(own[r]);
            placeholder(j);
            break;
        }
    }
    exiting("computeProposedStartTimeDeltas", 1);
}
