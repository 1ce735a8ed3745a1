// The backfill scheduler's placement of a step of the parallel machine line
// on a partition: its refusals while the line is not configured or not
// active; then, under the scheduling model's and the partition manager's
// locks, a booted partition reused, or the partition named, or one of the
// size or shape asked for (the strategies are in daemons/negotiator/hexaspan).
#include "scheduler/hard.h"

#include "foundation/concurrency/semaphore.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_config.h"
#include "hexaspan/cm_qx_machine.h"
#include "hexaspan/cm_qx_partition.h"
#include "hexaspan/cm_qx_partition_manager.h"
#include "hexaspan/qx_reasons.h"
#include "model/cm_step.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/virtual_spaces.h"
#include "scheduler/accumulator.h"

namespace {

// One text names this function in the lock calls, the reference calls and the error messages, so a
// lock or reference is taken and given back under the same name.
const char* const kFn = "int Hard::schedule_hexaspanone(cmStep*, Accumulator*, int)";

}  // namespace

// Returns 0 when a partition was found, which is then left in acc->partition; a strategy's own
// result is passed on unchanged. The caller schedule_by_nodes takes exactly -1 as failure, and
// afterwards names a partition whose id is still empty.
int Hard::schedule_hexaspanone(cmStep* s, Accumulator* acc, int mode)
{
    KwCluster* c = KwConfig::this_cluster;
    const char* id = s->id().chars();
    // A null cluster counts as not configured. This refusal and the next two return before a lock
    // is taken, so they have nothing to release.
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
    dprintfx(0, D_PERF_DETAIL_HI, "schedule_hexaspanone: Entered\n");
    cmQxPartitionManager* pm = qxPartitions();
    StepVars* v = s->stepVars();
    if (pm == nullptr || pm->machine == nullptr || v == nullptr) {
        dprintfx(D_ALWAYS, 0, "QX: ERROR - HexaspanOne is enabled but not configured properly.\n");
        dprintfx(0, D_PERF_DETAIL_HI, "schedule_hexaspanone: Exiting(%d)\n", __LINE__);
        return -1;
    }
    const Size3D& shape = v->qxShape.get();
    const bool rotate = (v->flags & StepVars::ROTATE) != 0;
    // The flag is tested once here so that the whole listing is skipped when full debugging is
    // off.
    if (dprintf_flag_is_set(D_FULLDEBUG, 0)) {
        dprintfx(D_FULLDEBUG, 0, "QX: schedule_hexaspanone(%s) step requests the following:\n", id);
        dprintfx(D_FULLDEBUG, 0, "QX:    - Partition : \"%s\"\n", v->qxPartitionName.chars());
        dprintfx(D_FULLDEBUG, 0, "QX:    - Size      : %d compute nodes\n", v->qxSize);
        dprintfx(D_FULLDEBUG, 0, "QX:    - Shape     : %dx%dx%d BPs\n", shape.x, shape.y, shape.z);
        dprintfx(D_FULLDEBUG, 0, "QX:    - Connection: %s\n",
                 enum_to_string(static_cast<qx_connection_t>(v->qxConnection)));
        dprintfx(D_FULLDEBUG, 0, "QX:    - Rotate    : %s\n", rotate ? "TRUE" : "FALSE");
        dprintfx(D_FULLDEBUG, 0, "QX:    - Req       : %s\n", v->qxRequirements.chars());
    }
    cmQxMachine* m = pm->machine;
    // The machine's lock comes first, then the partition manager's. From here no path returns
    // early: every outcome goes through rc down to the two releases at the end.
    traced_write_lock(m->contextSemaphore(), kFn, "qx_machine.lock");
    traced_write_lock(pm->lock, kFn, "qx_part_manager.lock");
    // Stays -1 unless a strategy sets it, so an unknown partition name or a step without any
    // request ends as a failure.
    int rc = -1;
    cmQxPartition* meshReusable = nullptr;
    bool placed = false;
    // Reuse is left out for mode 1, the placement for a reservation. The list of interfering
    // partitions is emptied even when the search below is then skipped, so entries of an earlier
    // attempt do not linger.
    if (c->qxPartitionReuse() && mode != 1 && v->qxPartitionType == 0) {
        s->qxInterferingPartitions.clear();
        // Reuse is only for a start in the present, planning space 0, and for a step that names no
        // partition. The search runs last, once both tests hold.
        if (virtual_spaces().currentFirst == 0 && v->qxPartitionName.empty() &&
            schedule_hexaspanone_by_reusable_partition(s, acc) == 0) {
            cmQxPartition* found = acc->partition;
            // A step that prefers a torus does not settle for a larger mesh yet: a mesh of size
            // 512 is set aside while a torus is sought, but one of size 128 is taken at once.
            if (v->qxConnection == QX_PREFER_TORUS && found->size > 128 && found->connection == QX_MESH) {
                meshReusable = found;
                // Taken before the accumulator lets go of the partition, so the set-aside mesh is
                // held through the search below.
                meshReusable->get_ref(kFn);
                acc->setPartition(nullptr);
            } else {
                placed = true;
                rc = 0;
            }
        }
    }
    if (!placed) {
        // The first request present decides: name, then size, then shape. A step with both a size
        // of 512 and a shape is placed by size, and its shape is not looked at here.
        if (!v->qxPartitionName.empty()) {
            const string& name = v->qxPartitionName;
            dprintfx(D_FULLDEBUG, 0, "QX: Scheduling hexaspanone step %s by Partition = \"%s\"\n", id, name.chars());
            cmQxPartition* p = pm->getPartition(name);
            bool known = true;
            // Resources are loaded only for a partition that does not have them yet; a failed load
            // means the name is unknown, and no strategy is tried.
            if (p->resourcesInitialized) {
                dprintfx(D_FULLDEBUG, 0, "QX: Partition \"%s\" is found in cmQxPartitionManager.\n", name.chars());
            } else if (p->loadResources() == 0) {
                dprintfx(D_FULLDEBUG, 0, "QX: Partition \"%s\" successfully loaded from database.\n", name.chars());
            } else {
                dprintfx(D_ALWAYS, 0, "QX: ERROR in %s: step %s requests partition %s but it is not found.\n", kFn, id,
                         name.chars());
                qx_add_reason("Requested partition %s not in Tessaly\n", name.chars());
                known = false;
            }
            if (known) rc = schedule_hexaspanone_by_partition(s, acc, p, mode);
        } else if (v->qxSize > 0) {
            dprintfx(D_FULLDEBUG, 0, "QX: Scheduling hexaspanone step %s by size = %d c-nodes\n", id, v->qxSize);
            rc = schedule_hexaspanone_by_size(s, acc, mode);
        } else if (shape.x > 0) {
            dprintfx(D_FULLDEBUG, 0, "QX: Scheduling hexaspanone step %s by shape = %dx%dx%d BPs, rotate = %s\n", id,
                     shape.x, shape.y, shape.z, rotate ? "YES" : "NO");
            std::vector<Size3D> shapes;
            // Either way the strategy gets a list: a fixed 1x2x4 is a list of one, while a step
            // that allows rotation passes its valid rotations in order of preference.
            if (rotate) {
                m->addValidRotationsOf(shape, shapes);
                m->sortShapesByRotationPreference(shapes);
            } else {
                shapes.push_back(shape);
            }
            rc = schedule_hexaspanone_by_shapes(s, shapes, acc, mode);
        } else {
            dprintfx(D_ALWAYS, 0, "QX: ERROR in %s: step %s does not request to be scheduled by partition/size/shape\n",
                     kFn, id);
            qx_add_reason("Job did not request partition/size/shape\n");
        }
    }
    if (meshReusable != nullptr) {
        // The set-aside mesh wins when the search failed, left no partition or found just another
        // mesh, and a -1 then becomes 0. Only a partition of another connection, found with rc 0,
        // displaces it.
        if (rc != 0 || acc->partition == nullptr || acc->partition->connection == QX_MESH) {
            dprintfx(D_FULLDEBUG, 0, "QX: TORUS not found for PREFER_TORUS step %s. Reusable MESH partition %s can be used.\n",
                     id, meshReusable->id.chars());
            acc->setPartition(meshReusable);
            rc = 0;
        }
        // Given back on both outcomes, and only after the accumulator may have been handed the
        // mesh again.
        meshReusable->rel_ref(kFn);
    }
    // Released in the reverse of the order taken.
    traced_release(pm->lock, kFn, "qx_part_manager.lock");
    traced_release(m->contextSemaphore(), kFn, "qx_machine.lock");
    dprintfx(0, D_PERF_DETAIL_HI, "schedule_hexaspanone: Exiting(%d)\n", __LINE__);
    return rc;
}
