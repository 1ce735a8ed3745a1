// Booted partitions of the scheduler in scheduling: whether one matches a
// step's request, a step placed on one without a boot, and the weighing of
// the reusable partitions by the idle steps that could take them.
#include <algorithm>

#include "cm/cm.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/btree.h"
#include "foundation/objects/kw_config.h"
#include "hexaspan/cm_qx_machine.h"
#include "hexaspan/cm_qx_partition.h"
#include "hexaspan/cm_qx_partition_manager.h"
#include "hexaspan/qx_sizes.h"
#include "model/cm_step.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/virtual_spaces.h"
#include "scheduler/accumulator.h"
#include "scheduler/hard.h"

namespace {

// Tags the locks and references of the prescheduling pass; get_ref and rel_ref must be given the
// same tag to pair up in a trace.
const char* const kPreFn = "void Hard::preschedule_hexaspanone_reusable_partitions(BTreeManager<cmStep, cmStep>&)";

// Whether the partition is planned for a step in the spaces in use.
int plannedAmount(cmQxPartition* p)
{
    const VirtualSpaceTable& spaces = virtual_spaces();
    // Both ends of the range count. The result is the first nonzero amount, not a sum: amounts 0,
    // 0 and 1 in spaces 2 to 4 give 1.
    for (int v = spaces.currentFirst; v <= spaces.currentLast; v++)
        if (int amount = p->exclusive.getVirtual(v)) return amount;
    return 0;
}

}  // namespace

// Rounds a c-node count up to a size a partition can have; bpCount 0 tells the caller that it is
// smaller than one base partition. With 512 c-nodes per base partition and low minimums, 100 gives
// 128 and bpCount 0, while 600 fits no listed size and gives (600 + 511) / 512 * 512 = 1024 and
// bpCount 2.
int qx_allowed_size(cmQxMachine* m, int stepSize, int& requested, int& bpCount)
{
    const int configured = KwConfig::this_cluster != nullptr ? KwConfig::this_cluster->qxMinPartitionSize() : 0;
    requested = std::max(std::max(configured, m->min_qx_partition), stepSize);
    const int perBP = m->bpSize.volume();
    int allowed = 0;
    // The sizes must stay in ascending order, since the first one that is large enough is kept.
    for (int s : {16, 32, 64, 128, 256})
        if (allowed == 0 && s >= requested) allowed = s;
    if (allowed == 0) allowed = perBP > 0 ? (stepSize + perBP - 1) / perBP * perBP : stepSize;
    bpCount = perBP > 0 ? allowed / perBP : 0;
    return allowed;
}

// The scheduler's own manager comes before the central manager's. The result is null when neither
// exists, so callers test it before use.
cmQxPartitionManager* Hard::qxPartitions() const
{
    if (qxPartitionManager != nullptr) return qxPartitionManager;
    return cm::thecm != nullptr ? cm::thecm->qxPartitionManager : nullptr;
}

// Compares the request with the partition's fixed properties and returns 0 for a match. It does
// not ask whether the partition's resources are free; schedule_hexaspanone_by_reusable_partition
// tests that separately, while the prescheduling pass needs the match alone.
int Hard::check_hexaspanone_reusable_partition(cmStep* s, cmQxPartition* p)
{
    static const char* const label = "check_hexaspanone_reusable_partition";
    const char* pid = p->id.chars();
    if (!p->isReusable()) {
        dprintfx(D_NEGOTIATE, 0, "QX: %s: partition \"%s\" is not reusable\n", label, pid);
        return -1;
    }
    StepVars* v = s->stepVars();
    const int conn = v != nullptr ? v->qxConnection : QX_NAV_CONNECTION;
    // A step that prefers a torus accepts either kind of connection; any other request must equal
    // the partition's.
    if (conn != QX_PREFER_TORUS && conn != p->connection) {
        dprintfx(D_NEGOTIATE, 0, "QX: %s: partition \"%s\" conn %s different from req conn %s\n", label, pid,
                 enum_to_string(static_cast<qx_connection_t>(p->connection)),
                 enum_to_string(static_cast<qx_connection_t>(conn)));
        return -1;
    }
    if (p->isOnDrain(s)) return -1;
    cmQxMachine* m = p->machine;
    const Size3D& shape = v->qxShape.get();
    // A size takes precedence: the shape is looked at only when no size is given.
    if (v->qxSize > 0) {
        int requested = 0, bpCount = 0;
        int allowed = qx_allowed_size(m, v->qxSize, requested, bpCount);
        const int bps = m->machineSize.volume();
        // This has to come before bpCount is used as an index into sizeToShapes.
        if (bpCount > bps) {
            dprintfx(D_NEGOTIATE, 0,
                     "QX: %s: step %s requests more c-nodes than this machine physically contains (step req %d, qx "
                     "has %d)\n",
                     label, s->id().chars(), requested, bps * m->bpSize.volume());
            return -1;
        }
        // The size to match is that of the first shape listed for this count, which can be larger
        // than the count itself. With 512 c-nodes per base partition, a count of 5 whose first
        // shape is 1x2x3 needs a partition of 6 * 512 = 3072. Sizes below one base partition keep
        // the rounded value.
        if (bpCount >= 1 && m->sizeToShapes != nullptr && !m->sizeToShapes[bpCount].empty())
            allowed = m->sizeToShapes[bpCount][0].volume() * m->bpSize.volume();
        dprintfx(D_FULLDEBUG, 0, "QX: %s: req_size=%d; actual_size=%d c-nodes\n", label, v->qxSize, allowed);
        // The match is exact, so a larger partition is not used for a smaller request.
        if (p->size != allowed) {
            dprintfx(D_FULLDEBUG, 0, "QX: %s: need %d; \"%s\" has %d c-nodes; can't use it.\n", label, allowed, pid,
                     p->size);
            return -1;
        }
    } else if (shape.x > 0) {
        // Without the flag only the orientation as given counts: a 4x2x1 partition can match a
        // 1x2x4 request only when rotation is allowed.
        const bool rotate = (v->flags & StepVars::ROTATE) != 0;
        std::vector<Size3D> shapes;
        if (rotate)
            m->addValidRotationsOf(shape, shapes);
        else
            shapes.push_back(shape);
        dprintfx(D_FULLDEBUG, 0, "QX: %s: req_shape=%dx%dx%d BPs, rotate=%s; \"%s\" shape=%dx%dx%d\n", label, shape.x,
                 shape.y, shape.z, rotate ? "T" : "F", pid, p->shape.x, p->shape.y, p->shape.z);
        bool fits = false;
        for (const Size3D& c : shapes) {
            if (c == p->shape) {
                fits = true;
                break;
            }
            dprintfx(D_FULLDEBUG, 0, "QX: %s: req_shape %dx%dx%d doesn't fit partition shape %dx%dx%d\n", label, c.x,
                     c.y, c.z, p->shape.x, p->shape.y, p->shape.z);
        }
        if (!fits) {
            dprintfx(D_FULLDEBUG, 0, "QX: %s: no shape fits partition shape.\n", label);
            return -1;
        }
    } else {
        // A step that names a partition is expected here and is merely refused, as
        // schedule_hexaspanone_by_partition handles it. A step with no size, shape or name is
        // logged as an error.
        if (!v->qxPartitionName.empty())
            dprintfx(D_FULLDEBUG, 0, "QX: %s: can't use reusable: step requests partition \"%s\" explicitly\n", label,
                     v->qxPartitionName.chars());
        else
            dprintfx(D_ALWAYS, 0, "QX: ERROR in %s: step %s does not request to be scheduled by partition/size/shape\n",
                     "int Hard::check_hexaspanone_reusable_partition(cmStep*, cmQxPartition*)", s->id().chars());
        return -1;
    }
    dprintfx(D_NEGOTIATE, 0, "QX: %s: step %s can use partition %s.\n", label, s->id().chars(), pid);
    return 0;
}

// Takes the first partition, in the manager's order, that is unplanned, matches the request and
// passes the machine's test. acc is set only on success.
int Hard::schedule_hexaspanone_by_reusable_partition(cmStep* s, Accumulator* acc)
{
    cmQxPartitionManager* pm = qxPartitions();
    if (pm == nullptr) return -1;
    static const char* const label = "schedule_hexaspanone_by_reusable_partition";
    std::vector<cmQxPartition*> reusable;
    pm->getReusablePartitions(reusable);
    dprintfx(D_FULLDEBUG, 0, "QX: %s: found %d total reusable partitions\n", label, static_cast<int>(reusable.size()));
    // One preparation without a partition serves all candidates of the loop, unlike the placement
    // on a named partition, which prepares for that partition.
    if (!reusable.empty()) pm->machine->initializeRequirementsOnResources(nullptr);
    for (cmQxPartition* p : reusable) {
        if (int planned = plannedAmount(p)) {
            dprintfx(D_FULLDEBUG, 0, "QX: %s: step %s can not use reusable partition \"%s\" (exclusiveVirt=%d)\n", label,
                     s->id().chars(), p->id.chars(), planned);
            continue;
        }
        // The match comes first so that the machine's test runs only for partitions the step could
        // use.
        if (check_hexaspanone_reusable_partition(s, p) == 0 &&
            pm->machine->test_schedule_with_requirements(s, p, true, 0, false) == 0) {
            acc->setPartition(p);
            dprintfx(D_NEGOTIATE, 0, "QX: %s: step %s can use reusable partition \"%s\"\n", label, s->id().chars(),
                     p->id.chars());
            return 0;
        }
    }
    return -1;
}

// Lets the idle steps, in queue order, each claim at most one matching partition, then turns the
// claim order into weights so that the earliest claim weighs most. With partitions A, B and C, a
// first step claiming A and a second claiming B, the ranks are 3 and 4; the weights end as 4 for
// A, 3 for B and 2 for C.
void Hard::preschedule_hexaspanone_reusable_partitions(BTreeManager<cmStep, cmStep>& idle)
{
    cmQxPartitionManager* pm = qxPartitions();
    if (pm == nullptr) return;
    std::vector<cmQxPartition*> reusable;
    traced_read_lock(pm->lock, kPreFn, "qx_part_manager.lock");
    pm->getReusablePartitions(reusable);
    // The list's partitions outlive the manager's next reload.
    for (cmQxPartition* p : reusable) p->get_ref(kPreFn);
    traced_release(pm->lock, kPreFn, "qx_part_manager.lock");
    dprintfx(D_FULLDEBUG, 0, "QX: Reusable partition count = %d\n", static_cast<int>(reusable.size()));
    // Leaving here drops no reference, because an empty list took none.
    if (reusable.empty()) return;
    // 2 marks a partition as unclaimed and is also its final weight if no step claims it. Ranks
    // therefore start at 3.
    for (cmQxPartition* p : reusable) p->reuseWeight = 2;
    int rank = 2;
    traced_read_lock(idle.lock, kPreFn, "idle_queue.lock");
    BTreeManager<cmStep, cmStep>::Path path(0, 5);
    for (cmStep* s = static_cast<cmStep*>(idle.path.locate_first(path)); s != nullptr;
         s = static_cast<cmStep*>(idle.path.locate_next(path))) {
        // Skipped steps are passed over before their lock is taken, so continue has nothing to
        // release.
        if (s->mode != Step::HEXASPAN || s->waitingToStart != 0) continue;
        s->writeLock(kPreFn);
        dprintfx(D_NEGOTIATE, 0, "QX: preschedule_hexaspanone_reusable_partitions: step = %s\n", s->id().chars());
        for (cmQxPartition* p : reusable)
            if (p->reuseWeight == 2 && check_hexaspanone_reusable_partition(s, p) == 0) {
                p->reuseWeight = ++rank;
                // Leaves the partition loop only; the step's lock is still released below.
                break;
            }
        s->unlock(kPreFn);
    }
    // The queue is released before the machine is locked. Only the step locks nest inside the
    // queue's lock, an order to keep when changing this pass.
    traced_release(idle.lock, kPreFn, "idle_queue.lock");
    cmQxMachine* m = pm->machine;
    traced_write_lock(m->contextSemaphore(), kPreFn, "qx_machine.lock");
    for (size_t i = 0; i < reusable.size(); i++) {
        cmQxPartition* p = reusable[i];
        // Reverses the ranks within 3 to rank: with rank 5, the values 3, 4 and 5 become 5, 4 and
        // 3.
        if (p->reuseWeight > 2) p->reuseWeight = rank + 3 - p->reuseWeight;
        // Must follow the reversal, and runs for unclaimed partitions too, since their weight was
        // reset to 2 above.
        p->update_reuse_weights();
        dprintfx(D_FULLDEBUG, 0, "QX: [%d] reuseWeight of partition %s is %d\n", static_cast<int>(i), p->id.chars(),
                 p->reuseWeight);
    }
    traced_release(m->contextSemaphore(), kPreFn, "qx_machine.lock");
    for (cmQxPartition* p : reusable) p->rel_ref(kPreFn);
}
