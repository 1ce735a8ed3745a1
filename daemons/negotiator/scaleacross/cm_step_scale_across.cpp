// The scale-across members of the negotiator's step.
#include "model/cm_step.h"

#include <algorithm>
#include <cassert>
#include <vector>

#include "cm/cm.h"

#include "scaleacross/scale_across_cluster_states.h"
#include "scaleacross/scale_across_step_data.h"
#include "records/job/step_vars.h"
#include "foundation/objects/context_list.h"
#include "records/machine/kw_cluster.h"

ScaleAcrossStepData& cmStep::getScaleAcross()
{
    assert(_scale_across_step_data != nullptr);
    return *_scale_across_step_data;
}

void cmStep::initializeScaleAcrossStepData()
{
    StepVars* v = stepVars();
    if (v == nullptr || !(v->flags & StepVars::SCALE_ACROSS) || _scale_across_step_data != nullptr)
        return;
    _scale_across_step_data = new ScaleAcrossStepData(this);
}

void cmStep::deleteScaleAcrossStepData()
{
    delete _scale_across_step_data;
    _scale_across_step_data = nullptr;
    if (_step_clusters != nullptr)
        _step_clusters->rel_ref("cmStep::_step_clusters");
    _step_clusters = nullptr;
}

void cmStep::getScaleAcrossActiveSynchronizedClusters(ContextList<KwMCluster>& out)
{
    static const char* const fn = "void cmStep::getScaleAcrossActiveSynchronizedClusters(ContextList<KwMCluster>&)";
    cm* d = cm::thecm;
    if (d == nullptr)
        return;
    std::vector<KwMCluster*> holding;
    traced_read_lock(_scale_across_lock, fn, "_scale_across_lock");
    if (_scale_across_step_data != nullptr)
        holding = _scale_across_step_data->_distribution_states.clustersIn(ScaleAcross::RECEIVED);
    traced_release(_scale_across_lock, fn, "_scale_across_lock");
    traced_read_lock(d->_scale_across_lock, fn, "_scale_across_lock");
    const std::vector<KwMCluster*> answered = d->_sync_states->clustersIn(ScaleAcross::RECEIVED);
    traced_release(d->_scale_across_lock, fn, "_scale_across_lock");
    ContextList<KwMCluster>::cursor_t cur = nullptr;
    for (KwMCluster* c : answered)
        if (std::find(holding.begin(), holding.end(), c) != holding.end())
            out.insert_last(c, cur);
}
