// The scale-across members of the negotiator's step.
#include "model/cm_step.h"

#include <cassert>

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
