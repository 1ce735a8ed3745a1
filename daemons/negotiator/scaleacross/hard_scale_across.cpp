// The backfill scheduler's entry into scale-across scheduling: which
// steps the cycle places at all on a cluster of a scale-across set, and
// the road a scale-across step takes by this cluster's role.
#include "scheduler/hard.h"

#include <set>
#include <string>

#include "model/cm_job.h"
#include "model/cm_step.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_cluster.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_config.h"

namespace {

bool isMain()
{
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
    // The main cluster's attempt (synchronising the local clusters, their
    // offers, the split and its orders) is not made yet: the step waits
    // with what its distribution reported. Said once per step and cycle.
    static int toldCycle = -1;
    static std::set<std::string> told;
    if (toldCycle != cycles) {
        told.clear();
        toldCycle = cycles;
    }
    if (told.insert(s->id().chars()).second)
        dprintfx(D_ALWAYS | D_CATALOG, 0, 40, 8, "%1$s: The negotiator's %2$s is not available in this release.\n",
                 dprintf_command(), "main-cluster scale-across scheduling");
}
