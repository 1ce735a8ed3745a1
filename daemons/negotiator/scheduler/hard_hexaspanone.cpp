// The backfill scheduler's placement of a step of the parallel machine line
// on a partition: its refusals while the line is not configured or not
// active; the placement itself is not available in this release.
#include "scheduler/hard.h"

#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_config.h"
#include "model/cm_step.h"
#include "records/machine/kw_cluster.h"

int Hard::schedule_hexaspanone(cmStep* s, Accumulator*, int)
{
    KwCluster* c = KwConfig::this_cluster;
    const char* id = s->id().chars();
    if (c == nullptr || !c->qxSupported()) {
        dprintfx(D_NEGOTIATE, 0,
                 "QX: schedule_hexaspanone(%s) - No resource available. HexaspanOne is not configured.\n", id);
        add_reason(reasons, string("No resource available. HexaspanOne is not configured.\n"));
        return -1;
    }
    if (!c->qxActive()) {
        dprintfx(D_NEGOTIATE, 0,
                 "QX: schedule_hexaspanone(%s) - No resource available. HexaspanOne is configured but not active.\n",
                 id);
        add_reason(reasons, string("No resource available. HexaspanOne is configured but not active.\n"));
        return -1;
    }
    string reason;
    dprintfToBuf(reason, D_CATALOG | D_NOHEADER, 40, 8, "%1$s: The negotiator's %2$s is not available in this release.\n",
                 dprintf_command(), "machine-line partition placement");
    dprintfx(D_NEGOTIATE, 0, "QX: schedule_hexaspanone(%s) - %s", id, reason.chars());
    add_reason(reasons, reason);
    return -1;
}
