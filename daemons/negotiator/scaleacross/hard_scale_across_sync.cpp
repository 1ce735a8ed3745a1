// The dispatch cycles of a scale-across set kept in step. The main cluster
// synchronises its local clusters on its dispatch cycle, then on each
// scale-across step it schedules, and releases them at the cycle's end;
// a local cluster answers each synchronisation once, stops in front of the
// step synchronised on (or goes back to it) and, synchronised on the
// dispatch cycle, waits at the end of its own cycle for the next order.
// The orders and answers travel in command 172; its receiver
// (scaleacross/meta_transaction.cpp) changes a local cluster's
// synchronisation fields and posts the synchronisation table.
//
// The negotiator's _scale_across_lock guards the three synchronisation
// fields and the table; it is held only for short reads and changes, never
// across a wait, a send or a decision, and never with a step's own
// _scale_across_lock.
#include <algorithm>
#include <ctime>

#include "cm/cm.h"
#include "foundation/concurrency/event.h"
#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"
#include "model/cm_step.h"
#include "preempt/job_start_preempt_collection.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_cluster.h"
#include "scaleacross/meta_data.h"
#include "scaleacross/meta_transaction.h"
#include "scaleacross/scale_across_cluster_states.h"
#include "scaleacross/scale_across_step_data.h"
#include "scaleacross/scale_across_top_dog_search_space.h"
#include "scheduler/hard.h"
#include "scheduler/top_dog.h"

namespace {

const unsigned kSteps = D_NEGOTIATE;
const unsigned kDetail = D_FULLDEBUG;
const char* const kLock = "_scale_across_lock";
const char* const kDispatchCycle = "[dispatch cycle]";
// The slack a synchronised step that holds no top dog gets in its
// expected run.
const int kSynchronizedFudge = 120;

void entered(const char* name) { dprintfx(0, D_PERF_DETAIL_HI, "%s: Entered\n", name); }
void exiting(const char* name, int point) { dprintfx(0, D_PERF_DETAIL_HI, "%s: Exiting(%d)\n", name, point); }

const char* onWhat(const string& id) { return id.empty() ? kDispatchCycle : id.chars(); }

// One message in a transaction of its own to the cluster's central manager.
void queueTo(KwMCluster* c, MetaData* m)
{
    MetaOutboundTransaction* t = new MetaOutboundTransaction();
    t->add(m);
    c->queueCM(t);
}

// Ends a local cluster's synchronisation.
void unsynchronize(cm* d, const char* fn)
{
    traced_write_lock(d->_scale_across_lock, fn, kLock);
    d->_scale_across_synchronized = false;
    d->_scale_across_synchronize_step = "";
    traced_release(d->_scale_across_lock, fn, kLock);
}

}  // namespace

bool Hard::scaleAcrossSynchronized()
{
    static const char* const fn = "bool Hard::scaleAcrossSynchronized()";
    cm* d = cm::thecm;
    if (d == nullptr)
        return false;
    traced_read_lock(d->_scale_across_lock, fn, kLock);
    const bool on = d->_scale_across_synchronized;
    traced_release(d->_scale_across_lock, fn, kLock);
    return on;
}

void Hard::synchronizeWithLocalClusters(cmStep* s)
{
    static const char* const fn = "void Hard::synchronizeWithLocalClusters(cmStep*)";
    static const char* const name = "synchronizeWithLocalClusters";
    entered(name);
    cm* d = cm::thecm;
    if (d == nullptr) {
        exiting(name, 1);
        return;
    }
    ScaleAcrossClusterStates& table = *d->_sync_states;
    // The targets in table order, and those of them that hold the step.
    std::vector<KwMCluster*> targets;
    std::vector<KwMCluster*> holding;
    if (s == nullptr) {
        traced_read_lock(d->_scale_across_lock, fn, kLock);
        UiList<StepCluster>::cursor_t cur = nullptr;
        while (StepCluster* e = table._clusters.next(cur))
            if (e->_cluster != nullptr && e->_cluster->flagIsSet(KwMCluster::CLUSTER_UP))
                targets.push_back(e->_cluster);
        traced_release(d->_scale_across_lock, fn, kLock);
    } else {
        traced_read_lock(s->_scale_across_lock, fn, kLock);
        if (s->_scale_across_step_data != nullptr)
            holding = s->_scale_across_step_data->_distribution_states.clustersIn(ScaleAcross::RECEIVED);
        traced_release(s->_scale_across_lock, fn, kLock);
        traced_read_lock(d->_scale_across_lock, fn, kLock);
        targets = table.clustersIn(ScaleAcross::RECEIVED);
        traced_release(d->_scale_across_lock, fn, kLock);
    }
    if (targets.empty()) {
        dprintfx(kSteps, 0, "SA: No synchronization required in this dispatch cycle\n");
        exiting(name, 2);
        return;
    }
    const string stepId = s != nullptr ? s->id() : string("");
    MetaOrderSynchronize* general = new MetaOrderSynchronize();
    MetaOrderSynchronize* onStep = new MetaOrderSynchronize();
    general->get_ref(fn);
    onStep->get_ref(fn);
    onStep->_step_id = stepId;
    traced_write_lock(d->_scale_across_lock, fn, kLock);
    d->_scale_across_synchronize_step = stepId;
    traced_release(d->_scale_across_lock, fn, kLock);
    dprintfx(kSteps, 0, "SA: Synchronize with locals on %s\n", onWhat(stepId));
    std::vector<MetaOrderSynchronize*> paired;
    for (KwMCluster* c : targets) {
        const bool holds = std::find(holding.begin(), holding.end(), c) != holding.end();
        paired.push_back(holds ? onStep : general);
        dprintfx(kSteps, 0, "SA:     synchronizing with cluster %s on %s\n", c->name.chars(),
                 holds ? stepId.chars() : kDispatchCycle);
    }
    for (size_t i = 0; i < targets.size(); i++) {
        traced_write_lock(d->_scale_across_lock, fn, kLock);
        table.state(targets[i], ScaleAcross::SENT);
        traced_release(d->_scale_across_lock, fn, kLock);
        queueTo(targets[i], paired[i]);
    }
    general->rel_ref(fn);
    onStep->rel_ref(fn);

    KwCluster* k = KwConfig::this_cluster;
    const int half = (k != nullptr ? k->scale_across_timeout : 0) / 2;
    table._timer->enable(half * 1000, table._event);
    dprintfx(kDetail, 0, "SA: Timer started for %s. Will timeout in %d seconds\n", table._name.chars(), half);
    for (;;) {
        if (!table.isPending()) {
            dprintfx(kDetail, 0, "SA: Synchronize: all synchronize responses arrived\n");
            break;
        }
        dprintfx(kDetail, 0, "SA: Synchronize: not all synchronize responses arrived\n");
        table.wait();
        if (table._timer->armed())
            continue;
        dprintfx(kDetail, 0, "SA: Synchronize: timeout waiting for synchronize responses\n");
        table.timeout();
        break;
    }
    if (s == nullptr)
        d->_t_now = time(nullptr);
    traced_write_lock(d->_scale_across_lock, fn, kLock);
    d->_scale_across_synchronized = true;
    table._timer->cancel();
    dprintfx(kDetail, 0, "SA: Timer canceled for %s.\n", table._name.chars());
    table.rearm();
    traced_release(d->_scale_across_lock, fn, kLock);
    exiting(name, 3);
}

void Hard::unsynchronizeWithLocalClusters()
{
    static const char* const fn = "void Hard::unsynchronizeWithLocalClusters()";
    static const char* const name = "unsynchronizeWithLocalClusters";
    entered(name);
    cm* d = cm::thecm;
    if (d == nullptr) {
        exiting(name, 1);
        return;
    }
    MetaOrderUnSynchronize* release = new MetaOrderUnSynchronize();
    release->get_ref(fn);
    traced_read_lock(d->_scale_across_lock, fn, kLock);
    const std::vector<KwMCluster*> answered = d->_sync_states->clustersIn(ScaleAcross::RECEIVED);
    traced_release(d->_scale_across_lock, fn, kLock);
    for (size_t i = 0; i < answered.size(); i++) {
        dprintfx(kSteps, 0, "SA: unsynchronize_cluster[%d] = %s\n", static_cast<int>(i), answered[i]->name.chars());
        queueTo(answered[i], release);
    }
    release->rel_ref(fn);
    unsynchronize(d, fn);
    exiting(name, 2);
}

void Hard::respondToMainWithSynchronization()
{
    static const char* const fn = "void Hard::respondToMainWithSynchronization()";
    static const char* const name = "respondToMainWithSynchronization";
    entered(name);
    cm* d = cm::thecm;
    if (d == nullptr) {
        exiting(name, 1);
        return;
    }
    traced_write_lock(d->_scale_across_lock, fn, kLock);
    const string on = d->_scale_across_synchronize_step;
    const bool owed = d->_scale_across_respond_to_main;
    d->_scale_across_respond_to_main = false;
    traced_release(d->_scale_across_lock, fn, kLock);
    dprintfx(kDetail, 0, "SA: LOCAL is synchronized on %s\n", onWhat(on));
    if (!owed) {
        exiting(name, 2);
        return;
    }
    MetaOutboundTransaction* t = new MetaOutboundTransaction();
    t->add(new MetaResponseSynchronize());
    t->queueMainCM();
    dprintfx(kDetail, 0, "SA: LOCAL queued MetaResponseSynchronize() to main.\n");
    exiting(name, 3);
}

cmStep* Hard::getScaleAcrossSynchronizeStep()
{
    static const char* const fn = "cmStep* Hard::getScaleAcrossSynchronizeStep()";
    static const char* const name = "getScaleAcrossSynchronizeStep";
    entered(name);
    cm* d = cm::thecm;
    if (d == nullptr) {
        exiting(name, 1);
        return nullptr;
    }
    traced_read_lock(d->_scale_across_lock, fn, kLock);
    const bool on = d->_scale_across_synchronized;
    const string id = d->_scale_across_synchronize_step;
    traced_release(d->_scale_across_lock, fn, kLock);
    if (!on) {
        exiting(name, 2);
        return nullptr;
    }
    if (id.empty()) {
        exiting(name, 3);
        return nullptr;
    }
    auto it = d->_scale_across_idle_step_hash.find(id);
    if (it != d->_scale_across_idle_step_hash.end()) {
        exiting(name, 4);
        return it.value();
    }
    dprintfx(kDetail, 0,
             "SA: ERROR: can not proceed under synchronization: step %s not found. Releasing synchronization.\n",
             id.chars());
    unsynchronize(d, fn);
    exiting(name, 5);
    return nullptr;
}

void Hard::waitNextScaleAcrossSynchronizeStep()
{
    static const char* const fn = "void Hard::waitNextScaleAcrossSynchronizeStep()";
    static const char* const name = "waitNextScaleAcrossSynchronizeStep";
    entered(name);
    cm* d = cm::thecm;
    if (d == nullptr) {
        exiting(name, 1);
        return;
    }
    traced_read_lock(d->_scale_across_lock, fn, kLock);
    const bool on = d->_scale_across_synchronized;
    const bool onStep = !d->_scale_across_synchronize_step.empty();
    traced_release(d->_scale_across_lock, fn, kLock);
    if (!on) {
        dprintfx(kSteps, 0, "SA: unsynchronize [dispatch cycle]\n");
        exiting(name, 2);
        return;
    }
    if (onStep) {
        exiting(name, 3);
        return;
    }
    dprintfx(kSteps, 0, "SA: synchronize requested on [dispatch cycle]\n");
    ScaleAcrossClusterStates& table = *d->_sync_states;
    table.wait();
    if (table._timer->armed()) {
        exiting(name, 4);
        return;
    }
    // The timer is disarmed by its firing, and by a release order, which
    // has ended the synchronisation already: only a wait that still finds
    // this cluster synchronised on the dispatch cycle timed out.
    traced_write_lock(d->_scale_across_lock, fn, kLock);
    const bool timedOut = d->_scale_across_synchronized && d->_scale_across_synchronize_step.empty();
    if (timedOut) {
        d->_scale_across_synchronized = false;
        d->_scale_across_synchronize_step = "";
    }
    traced_release(d->_scale_across_lock, fn, kLock);
    if (timedOut)
        dprintfx(kDetail, 0, "SA: timed out waiting for synchronize order\n");
    exiting(name, 5);
}

cmStep* Hard::getNextScaleAcrossSynchronizeStep(cmStep* current)
{
    static const char* const name = "getNextScaleAcrossSynchronizeStep";
    entered(name);
    dprintfx(kDetail, 0, "SA: cm_step = %s queuePosition = %d\n", current->id().chars(), current->queue_position);
    cm* d = cm::thecm;
    for (;;) {
        respondToMainWithSynchronization();
        if (d == nullptr || !scaleAcrossSynchronized()) {
            exiting(name, 1);
            return nullptr;
        }
        cmStep* y = getScaleAcrossSynchronizeStep();
        if (y == nullptr) {
            waitNextScaleAcrossSynchronizeStep();
            continue;
        }
        const int yp = y->queue_position, cp = current->queue_position;
        dprintfx(kDetail, 0, "SA: sync_cm_step = %s, queuePosition = %d, cm_step = %s queuePosition = %d\n",
                 y->id().chars(), yp, current->id().chars(), cp);
        if (yp < cp) {
            dprintfx(kDetail, 0,
                     "SA: synchronizing on step %s queue_position %d which is above current step %s queue_position %d\n",
                     y->id().chars(), yp, current->id().chars(), cp);
            exiting(name, 2);
            return y;
        }
        if (yp > cp) {
            dprintfx(kDetail, 0,
                     "SA: synchronizing on step %s queue_position %d which is below current step %s queue_position %d\n",
                     y->id().chars(), yp, current->id().chars(), cp);
            exiting(name, 3);
            return nullptr;
        }
        dprintfx(kDetail, 0, "SA: synchronizing on step %s queue_position %d which is the current step\n",
                 y->id().chars(), yp);
        exiting(name, 4);
        return current;
    }
}

void Hard::processScaleAcrossSynchronization(cmStep* current, int& count, time_t& time, cmReservation* res)
{
    static const char* const fn = "void Hard::processScaleAcrossSynchronization(cmStep*, int&, time_t&, cmReservation*)";
    static const char* const name = "processScaleAcrossSynchronization";
    (void)time;
    entered(name);
    cm* d = cm::thecm;
    if (d == nullptr || !scaleAcrossSynchronized()) {
        dprintfx(kDetail, 0, "SA: LOCAL is not synchronized\n");
        exiting(name, 1);
        return;
    }
    respondToMainWithSynchronization();
    if ((current->stepVarsFlags() & StepVars::SCALE_ACROSS) == 0) {
        dprintfx(kDetail, 0, "SA: LOCAL is synchronized, step %s is not scale-across\n", current->id().chars());
        exiting(name, 2);
        return;
    }
    dprintfx(kDetail, 0, "SA: LOCAL is synchronized, step %s is scale-across. Will wait for orders from main.\n",
             current->id().chars());
    cmReservation* const outer = dispatchReservation;
    for (;;) {
        cmStep* y = getNextScaleAcrossSynchronizeStep(current);
        if (y == nullptr)
            break;
        if (y->topDog != nullptr) {
            dprintfx(kSteps, 0,
                     "SA: step %s is a scale-across top-dog. releasing resources, due to synchronization on step.\n",
                     y->id().chars());
            ScaleAcross::giveBackTopDog(*this, y, fn);
        } else {
            y->topDogFudge = kSynchronizedFudge;
            traced_write_lock(y->_scale_across_lock, fn, kLock);
            y->getScaleAcross()._previous_t_now = 0;
            traced_release(y->_scale_across_lock, fn, kLock);
        }
        if (y == current)
            break;
        dispatchReservation = res;
        decide_step(y, count, false);
        dispatchReservation = outer;
    }
    exiting(name, 3);
}

void Hard::scale_across_end_of_cycle()
{
    static const char* const fn = "void Hard::scale_across_end_of_cycle()";
    cm* d = cm::thecm;
    while (scaleAcrossSynchronized()) {
        respondToMainWithSynchronization();
        cmStep* s = getScaleAcrossSynchronizeStep();
        if (s == nullptr) {
            waitNextScaleAcrossSynchronizeStep();
            continue;
        }
        // The step stays in its own queue; this one holds it for the pass.
        // The main cluster waits for this cluster's answers on the step,
        // so the pass is made also when the cycle's time limit has passed:
        // the step's order loop is bounded by its own time-out.
        BTreeManager<cmStep, cmStep> one(&step_prio_compare);
        one.enqueue(s, nullptr);
        long unlimited = 0;
        do_dispatching(one, unlimited);
        one.dequeue(s);
        // The order loop ends only once the synchronisation has left the
        // step. A pass that could not take the step up leaves it named:
        // the synchronisation ends here, else the loop would meet the step
        // again and again.
        traced_write_lock(d->_scale_across_lock, fn, kLock);
        const bool stuck = d->_scale_across_synchronized && d->_scale_across_synchronize_step == s->id();
        if (stuck) {
            d->_scale_across_synchronized = false;
            d->_scale_across_synchronize_step = "";
        }
        traced_release(d->_scale_across_lock, fn, kLock);
        if (stuck)
            dprintfx(D_ALWAYS, 0,
                     "SA: ERROR: step %s did not take its orders under synchronization. Releasing synchronization.\n",
                     s->id().chars());
    }
}
