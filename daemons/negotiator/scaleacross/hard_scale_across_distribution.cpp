// The backfill scheduler's per-cycle set-up of scale-across steps: on the
// main cluster the distribution of the waiting steps' jobs and the wait
// for their arrival, elsewhere the cycle's index of waiting scale-across
// steps.
#include "scheduler/hard.h"

#include <vector>

#include "cm/cm.h"
#include "model/cm_step.h"
#include "scaleacross/scale_across_step_data.h"
#include "records/machine/kw_cluster.h"
#include "scheduler/scheduler_support.h"

namespace {

const char* const kLockName = "_scale_across_lock";

// The waiting scale-across steps in queue order, each referenced.
std::vector<cmStep*> waiting_scale_across_steps(cm* d)
{
    std::vector<cmStep*> all;
    d->idlepath.scan(&scheduler_support::take_step, &all, nullptr);
    std::vector<cmStep*> out;
    for (cmStep* s : all) {
        if ((s->stepVarsFlags() & STEPVARS_SCALE_ACROSS) && s->_scale_across_step_data != nullptr)
            out.push_back(s);
        else
            s->rel_ref("std::vector<cmStep*> waiting_scale_across_steps(cm*)");
    }
    return out;
}

}  // namespace

void Hard::initializeScaleAcrossStepsMain()
{
    static const char* const fn = "void Hard::initializeScaleAcrossStepsMain()";
    dprintfx(0, D_PERF_DETAIL_HI, "initializeScaleAcrossStepsMain: Entered\n");
    cm* d = cm::thecm;
    if (d != nullptr) {
        traced_write_lock(d->_scale_across_lock, fn, kLockName);
        d->_sync_states->clear();
        traced_release(d->_scale_across_lock, fn, kLockName);
        // The steps stay referenced through their waits: a step that
        // leaves the queue meanwhile is still there to be read.
        std::vector<cmStep*> steps = waiting_scale_across_steps(d);
        for (cmStep* s : steps)
            d->distribute_job(dynamic_cast<cmJob*>(s->job()));
        for (cmStep* s : steps)
            s->waitForDistribute();
        for (cmStep* s : steps) {
            prepare_scale_across_step_main(s);
            s->rel_ref(fn);
        }
    }
    dprintfx(0, D_PERF_DETAIL_HI, "initializeScaleAcrossStepsMain: Exiting(%d)\n", 468);
}

void Hard::prepare_scale_across_step_main(cmStep* s)
{
    static const char* const fn = "void Hard::prepare_scale_across_step_main(cmStep*)";
    dprintfx(0, D_PERF_DETAIL_HI, "prepare_scale_across_step_main: Entered\n");
    cm* d = cm::thecm;
    std::vector<KwMCluster*> arrived;
    traced_read_lock(s->_scale_across_lock, fn, kLockName);
    UiList<StepCluster>::cursor_t cur = nullptr;
    while (StepCluster* e = s->getScaleAcross()._distribution_states._clusters.next(cur))
        if (e->_state == ScaleAcross::RECEIVED) {
            e->_cluster->get_ref(fn);
            arrived.push_back(e->_cluster);
        }
    traced_release(s->_scale_across_lock, fn, kLockName);
    if (d != nullptr) {
        traced_write_lock(d->_scale_across_lock, fn, kLockName);
        for (KwMCluster* c : arrived)
            d->_sync_states->state(c, ScaleAcross::NOT_SENT);
        traced_release(d->_scale_across_lock, fn, kLockName);
    }
    for (KwMCluster* c : arrived)
        c->rel_ref(fn);
    dprintfx(0, D_PERF_DETAIL_HI, "prepare_scale_across_step_main: Exiting(%d)\n", __LINE__);
}

void Hard::initializeScaleAcrossIdleStepHash()
{
    static const char* const fn = "void Hard::initializeScaleAcrossIdleStepHash()";
    cm* d = cm::thecm;
    if (d == nullptr)
        return;
    d->_scale_across_idle_step_hash.clear();
    for (cmStep* s : waiting_scale_across_steps(d)) {
        d->_scale_across_idle_step_hash.insert(s->id(), s);
        s->rel_ref(fn);
    }
}
