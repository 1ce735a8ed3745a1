// What a step of the parallel machine line keeps of its partition, and its
// qx_requirements over a base partition.
#include <strings.h>

#include "cm/cm.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/log/kw_debug.h"
#include "hexaspan/cm_qx_bp.h"
#include "hexaspan/cm_qx_partition.h"
#include "hexaspan/cm_qx_partition_manager.h"
#include "kwapi/expr/kw_expr.h"
#include "model/cm_step.h"
#include "records/job/step_vars.h"

namespace {

// A base partition as the source of the values of qx_requirements.
class BPRequirementValues : public ExprResolver {
public:
    explicit BPRequirementValues(cmQxBP* b) : bp(b) {}
    // Knows one name, Memory, compared without regard to case; for another name it returns null,
    // meaning it has no value to offer.
    ELEM* resolve(const char* name) override {
        if (strcasecmp(name, "Memory") == 0) return elem_int(bp->get_real_memory());
        return nullptr;
    }

private:
    // Borrowed without a reference, so the resolver must not outlive the call that built it.
    cmQxBP* bp;
};

}  // namespace

// The step holds one reference on the partition it keeps. Passing null drops that reference and
// leaves the step with no partition.
void cmStep::qxPartition(cmQxPartition* p)
{
    if (qx_partition != nullptr)
        qx_partition->rel_ref(nullptr);
    qx_partition = p;
    if (p != nullptr)
        p->get_ref(nullptr);
}

// A step without requirements accepts any base partition. Text that cannot be scanned or evaluated
// counts as not satisfied, so the step is held off that partition instead of being placed on a
// guess.
bool cmStep::qxRequirementsSatisfied(cmQxBP* bp)
{
    StepVars* v = stepVars();
    if (v == nullptr || v->qxRequirements.empty())
        return true;
    ExprError err = {0, 0, nullptr};
    EXPR* e = scan_expr_text("qx_requirements", v->qxRequirements.chars(), &err);
    dprintfx(D_NEGOTIATE, 0, "qx_requirements = %s \n", v->qxRequirements.chars());
    dprintfx(D_NEGOTIATE, 0, "%s C-node memory = %lld mb\n", bp->id.chars(), bp->get_real_memory());
    int result = 1;
    BPRequirementValues values(bp);
    if (e == nullptr || evaluate_bool(e, &result, &values, nullptr, nullptr) < 0) {
        dprintfx(D_NEGOTIATE, 0, "\tqx_requirements cannot yet be determined for step %s\n", id().chars());
        result = 0;
    }
    free_expr(e);
    return result == 1;
}

// Looks up each interfering partition by name. A name the manager does not know blocks nothing,
// and neither does a missing manager; one known partition in a state other than QX_PARTITION_FREE
// is enough for false.
bool cmStep::interferingPartitionsAreFree()
{
    if (qxInterferingPartitions.empty()) return true;
    cmQxPartitionManager* pm = cm::thecm != nullptr ? cm::thecm->qxPartitionManager : nullptr;
    if (pm == nullptr) return true;
    bool free = true;
    // Held over both the lookup and the reading of the state. The loop leaves by break, not
    // return, so that the release below is reached.
    KW_READ_LOCK(pm->lock, "qx_part_manager.lock");
    for (const string& name : qxInterferingPartitions) {
        cmQxPartition* p = pm->findPartition(name);
        if (p != nullptr && p->state != QX_PARTITION_FREE) {
            free = false;
            break;
        }
    }
    KW_RELEASE_LOCK(pm->lock, "qx_part_manager.lock");
    return free;
}
