// The scale-across members of the negotiator's step.
#include "model/cm_step.h"

#include <cassert>
#include <cstring>
#include <ctime>

#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_config.h"
#include "records/machine/kw_cluster.h"

#include "scaleacross/scale_across_step_data.h"
#include "records/job/step_vars.h"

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
}

long cmStep::scaleAcrossDispatchTime(long now)
{
    static const char* const fn = "long cmStep::scaleAcrossDispatchTime(long)";
    KwCluster* k = KwConfig::this_cluster;
    if (_scale_across_step_data == nullptr || !(stepVarsFlags() & StepVars::SCALE_ACROSS) || k == nullptr ||
        !k->isScaleAcrossLocal() || k->isScaleAcrossMain())
        return now;
    traced_read_lock(_scale_across_lock, fn, "_scale_across_lock");
    const time_t ordered = _scale_across_step_data->_dispatch_time;
    traced_release(_scale_across_lock, fn, "_scale_across_lock");
    char text[64] = "UNKNOWN";
    if (ordered != 0 && ctime_r(&ordered, text) != nullptr)
        text[strcspn(text, "\n")] = '\0';
    dprintfx(D_FULLDEBUG, 0, "SA: requested time is \"%s\".\n", text);
    // Without an ordered time the start keeps its own: a dispatch time of
    // 0 would record no start of dispatch.
    return ordered != 0 ? static_cast<long>(ordered) : now;
}
