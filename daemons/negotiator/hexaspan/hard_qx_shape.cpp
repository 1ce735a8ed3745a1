// The backfill scheduler's placement of a step on a new partition of whole
// base partitions: a c-node count turned into a partition size, a list of
// shapes tried in order (torus first for a step that prefers it), and one
// shape searched over the machine's wirings.
#include <vector>

#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_config.h"
#include "hexaspan/cm_qx_machine.h"
#include "hexaspan/cm_qx_partition.h"
#include "hexaspan/cm_qx_partition_manager.h"
#include "hexaspan/qx_reasons.h"
#include "hexaspan/qx_sizes.h"
#include "model/cm_step.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_cluster.h"
#include "scheduler/accumulator.h"
#include "scheduler/hard.h"

namespace {

// The longest side this placement supports, in base partitions.
const int kMaxSide = 11;

// Tells whether trials need a reuse weight vector. With reuse off and only terminating partitions
// present, the vectors are computed, yet evaluate_and_compare_hexaspanone_solutions still ends at
// the first trial.
bool weighTrials(cmQxPartitionManager* pm)
{
    return (KwConfig::this_cluster != nullptr && KwConfig::this_cluster->qxPartitionReuse()) ||
           (pm != nullptr && !pm->terminatingAndAvailablePartitions.empty());
}

}  // namespace

// Rounds the requested count to an allowed size, then passes it on as a small partition or as a
// list of whole base partition shapes. The return value is that of the placement it hands over to.
int Hard::schedule_hexaspanone_by_size(cmStep* s, Accumulator* acc, int mode)
{
    cmQxPartitionManager* pm = qxPartitions();
    cmQxMachine* m = pm != nullptr ? pm->machine : nullptr;
    StepVars* v = s->stepVars();
    if (m == nullptr || v == nullptr) return -1;
    int requested = 0, bpCount = 0;
    const int allowed = qx_allowed_size(m, v->qxSize, requested, bpCount);
    const int perBP = m->bpSize.volume();
    // Counts beyond the machine must be refused before sizeToShapes is indexed with them.
    if (bpCount > m->machineSize.volume()) {
        const string why = qx_add_reason("request more c-nodes than this machine physically contains (step req %d, qx has %d).\n",
                                         requested, m->machineSize.volume() * perBP);
        dprintfx(D_NEGOTIATE, 0, "QX: schedule_hexaspanone_by_size: step %s %s", s->id().chars(), why.chars());
        return -1;
    }
    // The rounded size is handed on, not the requested one: with 512 c-nodes per base partition
    // and low minimums, a request for 100 goes on as 128.
    if (bpCount == 0) {
        dprintfx(D_NEGOTIATE, 0,
                 "QX: schedule_hexaspanone_by_size: step = %s, size req = %d, actual = %d c-nodes (small partition)\n",
                 s->id().chars(), v->qxSize, allowed);
        return schedule_hexaspanone_by_small(s, allowed, acc, mode);
    }
    std::vector<Size3D> shapes;
    // A size names no orientation, so the rotations are added whether or not the step has the
    // rotate flag.
    for (const Size3D& shape : m->sizeToShapes[bpCount]) m->addValidRotationsOf(shape, shapes);
    // The order matters because, with reuse off, the first shape that can be placed is the one
    // used.
    m->sortShapesByRotationPreference(shapes);
    // Serves only the log line: the c-nodes of the first listed shape, which may exceed the
    // allowed size.
    const int rep = m->sizeToShapes[bpCount].empty() ? 0 : m->sizeToShapes[bpCount][0].volume() * perBP;
    dprintfx(D_NEGOTIATE, 0, "QX: schedule_hexaspanone_by_size: step %s, size req=%d, allowed=%d, rep=%d c-nodes\n",
             s->id().chars(), v->qxSize, allowed, rep);
    return schedule_hexaspanone_by_shapes(s, shapes, acc, mode);
}

// Runs the single-shape search for each shape and compares the winners with the same rule that the
// single-shape search applies to its wirings. acc carries each winner back and is emptied before
// the next shape.
int Hard::schedule_hexaspanone_by_shapes(cmStep* s, std::vector<Size3D>& shapes, Accumulator* acc, int mode)
{
    StepVars* v = s->stepVars();
    const int conn = v != nullptr ? v->qxConnection : QX_MESH;
    std::vector<qx_connection_t> passes;
    if (conn == QX_PREFER_TORUS)
        passes = {QX_TORUS, QX_MESH};
    else
        passes = {static_cast<qx_connection_t>(conn)};
    cmQxPartition* best = nullptr;
    bool stop = false;
    // The mesh pass runs only when no torus was found at all. Even a torus that interferes with
    // reusable partitions is kept in preference to trying a mesh.
    for (size_t pass = 0; pass < passes.size() && !stop && best == nullptr; pass++) {
        for (Size3D& shape : shapes) {
            if (schedule_hexaspanone_by_shape(s, shape, passes[pass], acc, mode) != 0) continue;
            cmQxPartition* cur = acc->partition;
            // This reference must be taken before acc is cleared, so that the trial still has a
            // holder. The comparison then takes the reference over.
            cur->get_ref(nullptr);
            acc->setPartition(nullptr);
            if (evaluate_and_compare_hexaspanone_solutions(cur, best, "schedule_hexaspanone_by_shapes")) {
                stop = true;
                break;
            }
        }
    }
    if (best == nullptr) {
        dprintfx(D_NEGOTIATE, 0, "QX: schedule_hexaspanone_by_shapes: no free resources available for step %s\n",
                 s->id().chars());
        return -1;
    }
    // acc receives the partition before the search lets go of its own reference; the reverse order
    // could leave it without a holder.
    acc->setPartition(best);
    best->rel_ref(nullptr);
    return 0;
}

// Tries the combinations of one wiring per dimension and leaves the chosen partition in acc.
// Returns -1 when the shape is refused or no combination passes the machine's check.
int Hard::schedule_hexaspanone_by_shape(cmStep* s, Size3D& shape, qx_connection_t conn, Accumulator* acc, int mode)
{
    cmQxPartitionManager* pm = qxPartitions();
    cmQxMachine* m = pm != nullptr ? pm->machine : nullptr;
    if (m == nullptr) return -1;
    dprintfx(D_NEGOTIATE, 0, "QX: schedule_hexaspanone_by_shape(%s, shape=%dx%dx%d, conn=%s)\n", s->id().chars(), shape.x,
             shape.y, shape.z, enum_to_string(conn));
    if (shape.x > kMaxSide || shape.y > kMaxSide || shape.z > kMaxSide) {
        dprintfx(D_NEGOTIATE, 0,
                 "QX: schedule_hexaspanone_by_shape: shape %dx%dx%d does not fit maximal KW lookup table size %d\n",
                 shape.x, shape.y, shape.z, kMaxSide);
        qx_add_reason("Shape %dx%dx%d does not fit maximal supported configuration (side<=%d).\n", shape.x, shape.y,
                      shape.z, kMaxSide);
        return -1;
    }
    // Only a definite mesh or torus has wirings to look up. A preference for torus must be split
    // into passes first, as schedule_hexaspanone_by_shapes does.
    if (conn != QX_MESH && conn != QX_TORUS) {
        dprintfx(D_NEGOTIATE, 0, "QX: schedule_hexaspanone_by_shape: don't know how to handle connection %s in this method\n",
                 enum_to_string(conn));
        qx_add_reason("Requested connection %s can not be handled (internal error).\n", enum_to_string(conn));
        return -1;
    }
    const Size3D& ms = m->machineSize;
    // The wiring lists start at side 1: a shape without a side is refused
    // as one that does not fit.
    if (shape.x < 1 || shape.y < 1 || shape.z < 1 || shape.x > ms.x || shape.y > ms.y || shape.z > ms.z) {
        const string why = qx_add_reason("shape %dx%dx%d does not fit machine %dx%dx%d.\n", shape.x, shape.y, shape.z,
                                         ms.x, ms.y, ms.z);
        dprintfx(D_NEGOTIATE, 0, "QX: schedule_hexaspanone_by_shape: %s", why.chars());
        return -1;
    }
    // Slot 0 holds the wirings for side 1, hence the minus one; the range check above keeps the
    // index from going negative. These are references to the machine's own lists, not copies.
    cmQxMachine::WiringList& solX = m->wirings(conn, QX_DIM_X, shape.x - 1);
    cmQxMachine::WiringList& solY = m->wirings(conn, QX_DIM_Y, shape.y - 1);
    cmQxMachine::WiringList& solZ = m->wirings(conn, QX_DIM_Z, shape.z - 1);
    // Spares the walk over the lists when the output would not be logged.
    if (dprintf_flag_is_set(D_FULLDEBUG, 0)) {
        for (size_t i = 0; i < solX.size(); i++)
            dprintfx(D_FULLDEBUG, 0, "QX: solX[%d]=%s\n", static_cast<int>(i), solX[i].toString(false).chars());
        for (size_t i = 0; i < solY.size(); i++)
            dprintfx(D_FULLDEBUG, 0, "QX: solY[%d]=%s\n", static_cast<int>(i), solY[i].toString(false).chars());
        for (size_t i = 0; i < solZ.size(); i++)
            dprintfx(D_FULLDEBUG, 0, "QX: solZ[%d]=%s\n", static_cast<int>(i), solZ[i].toString(false).chars());
    }
    // The same value goes to check_solution and setWiring, so the partition is built with the
    // setting under which it was checked.
    const bool split = mode == 1 && conn == QX_TORUS;
    const bool weigh = weighTrials(pm);
    const int type = s->stepVars() != nullptr ? s->stepVars()->qxPartitionType : 0;
    cmQxPartition* best = nullptr;
    bool stop = false;
    // The z wiring changes fastest. Lists of 4, 2 and 3 wirings mean at most 4 * 2 * 3 = 24
    // checks.
    for (cmQxWiring& wx : solX) {
        for (cmQxWiring& wy : solY) {
            for (cmQxWiring& wz : solZ) {
                // A refused combination costs no allocation, as the trial is created only after
                // the check.
                if (m->check_solution(wx, wy, wz, s, mode, split) != 0) continue;
                cmQxPartition* p = new cmQxPartition(m);
                p->get_ref(nullptr);
                p->setWiring(wx, wy, wz, split);
                p->id = "";
                p->connection = conn;
                p->partitionType = type;
                p->small = 0;
                p->setDefaultParameters();
                // Set again so that the step's type stands after the defaults have been applied.
                p->partitionType = type;
                p->shape = shape;
                p->size = shape.volume() * m->bpSize.volume();
                // Computed once wiring, shape and size are set, and before the comparison that
                // reads it.
                if (weigh) p->compute_reuse_weight_vector();
                // p may already be released after this call. stop carries the end of the search
                // out through the two outer loops.
                if ((stop = evaluate_and_compare_hexaspanone_solutions(p, best, "schedule_hexaspanone_by_shape"))) break;
            }
            if (stop) break;
        }
        if (stop) break;
    }
    if (best == nullptr) return -1;
    acc->setPartition(best);
    best->rel_ref(nullptr);
    return 0;
}
