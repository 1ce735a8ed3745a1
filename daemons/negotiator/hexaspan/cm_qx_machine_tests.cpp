// Whether a step can use a partition, component by component, now or in
// every planning space of the range; and whether a candidate of three
// wirings (a shape's solution) can be made a partition.
#include "foundation/log/kw_debug.h"
#include "hexaspan/cm_qx_bp.h"
#include "hexaspan/cm_qx_io_node.h"
#include "hexaspan/cm_qx_machine.h"
#include "hexaspan/cm_qx_node_card.h"
#include "hexaspan/cm_qx_partition.h"
#include "hexaspan/cm_qx_partition_manager.h"
#include "hexaspan/cm_qx_wire.h"
#include "hexaspan/qx_reasons.h"
#include "model/class_rec.h"
#include "model/cm_step.h"
#include "records/job/step_vars.h"

namespace {

const char* partitionStateText(int s) { return enum_to_string(static_cast<qx_partition_state_t>(s)); }

// A missing step or missing step variables count as type 0, the value that
// test_schedule_with_requirements accepts for partitions that are not free.
int requestedType(cmStep* step) {
    StepVars* v = step != nullptr ? step->stepVars() : nullptr;
    return v != nullptr ? v->qxPartitionType : 0;
}

// Turns a mask into ascending indices: with bits 0 and 3 set the result is {0, 3}. An empty mask
// gives an empty list, and the loops over it then do nothing.
std::vector<int> setBits(const QxBitVector& mask) {
    std::vector<int> out;
    for (size_t i = 0; i < mask.size(); i++)
        if (mask[i]) out.push_back(static_cast<int>(i));
    return out;
}

}  // namespace

// Tests the partition's own state first, then its components, and stops at the first refusal.
// Nothing is booked here. Most refusals leave a reason with qx_add_reason for whoever explains why
// the step waits.
QxManager::return_codes cmQxMachine::test_schedule_with_requirements(cmStep* step, cmQxPartition* p, bool reuse,
                                                                    int reservationMode, bool forReservation) {
    const int type = requestedType(step);
    if (p->state != QX_PARTITION_FREE && type != 0) {
        qx_add_reason("partition \"%s\" is NOT in FREE state, so can not be used for HTC mode.\n", p->id.chars());
        return QxManager::QX_FAILURE;
    }
    // Passed on to each component test. It becomes true only for a READY partition that is unowned
    // or already belongs to the step, and reuse clears it again.
    bool have = false;
    auto unrecognized = [&]() {
        string reason = qx_add_reason("partition \"%s\" has unrecognizable state %d and can not be used.\n",
                                      p->id.chars(), p->state);
        dprintfx(D_ALWAYS, 0, "QX: ERROR in %s: %s", __PRETTY_FUNCTION__, reason.chars());
        return QxManager::QX_FAILURE;
    };
    switch (p->state) {
    case QX_PARTITION_ERROR:
    case QX_PARTITION_NAV:
        // For a reservation states are not tested; such a partition is
        // still not taken unchecked.
        if (forReservation) return unrecognized();
        {
            string reason = qx_add_reason("partition \"%s\" is in \"%s\" state so it can not be used.\n",
                                          p->id.chars(), partitionStateText(p->state));
            dprintfx(D_NEGOTIATE, 0, "QX: test_schedule_with_requirements() - %s. (cmQxMachine)\n", reason.chars());
        }
        return QxManager::QX_FAILURE;
    case QX_PARTITION_CONFIGURING:
    case QX_PARTITION_BUSY:
    case QX_PARTITION_DEALLOCATING:
        // Either condition is enough to go on: a step that holds the partition, or an entry in the
        // manager's list of terminating and available partitions. Then have stays false and the
        // components decide.
        if (p->step == nullptr &&
            (partitionManager == nullptr || !partitionManager->isOnTerminatingAndAvailablePartitions(p->id))) {
            string reason = qx_add_reason(
                "partition \"%s\" is in \"%s\" state and step is being scheduled in FUTURE but Vorlane does not own "
                "this partition so it cannot be used.\n",
                p->id.chars(), partitionStateText(p->state));
            dprintfx(D_NEGOTIATE, 0, "QX: test_schedule_with_requirements() - %s", reason.chars());
            return QxManager::QX_FAILURE;
        }
        break;
    case QX_PARTITION_READY:
        // The test at the top has already turned away any type other than 0 unless the partition
        // is FREE, so at this point the comparison lets only a partition of type 0 through.
        if (type != p->partitionType) {
            dprintfx(D_NEGOTIATE, 0,
                     "QX: test_schedule_with_requirements() - partition \"%s\" has partition type \"%s\" different "
                     "from requested partition type \"%s\" (cmQxMachine)\n",
                     p->id.chars(), enum_to_string(static_cast<qx_partition_type_t>(p->partitionType)),
                     enum_to_string(static_cast<qx_partition_type_t>(type)));
            return QxManager::QX_FAILURE;
        }
        // A partition without a step can be taken by anyone, and one with a step only by a step
        // whose qxPartition is this very object. Otherwise the components are still tested, but
        // with have false.
        have = p->step == nullptr || (step != nullptr && step->qxPartition() == p);
        break;
    case QX_PARTITION_FREE:
        break;
    default:
        return unrecognized();
    }
    if (reuse) have = false;
    auto notAvailable = [&](const string& reason) {
        dprintfx(D_NEGOTIATE, 0, "QX: test_schedule_with_requirements() - %s", reason.chars());
        return QxManager::QX_FAILURE;
    };
    for (cmQxBP* bp : p->bps) {
        // A small partition is tested from the bottom up, so the reason names the smallest
        // component that refuses. I/O nodes matter only up to size 31, where the partition takes
        // less than a full node card; from 32 on the cards are the lowest level tested.
        if (p->small) {
            if (p->size <= 31)
                for (cmQxIONode* io : p->ionodes)
                    if (io->test_schedule_with_requirements(have, step, reservationMode, forReservation) != 0)
                        return notAvailable(qx_add_reason("IONode \"%s\" of Partition \"%s\" is not available.\n",
                                                          io->fullName.chars(), p->id.chars()));
            for (cmQxNodeCard* nc : p->nodeCards)
                if (nc->test_schedule_with_requirements(p, have, step, reservationMode, forReservation) != 0)
                    return notAvailable(qx_add_reason("NodeCard \"%s\" of BP \"%s\" of Partition \"%s\" is not available.\n",
                                                      nc->id.chars(), bp->id.chars(), p->id.chars()));
        }
        if (bp->test_schedule_with_requirements(p, have, step, reservationMode, forReservation) != 0)
            return notAvailable(
                qx_add_reason("BP \"%s\" of Partition \"%s\" is not available.\n", bp->id.chars(), p->id.chars()));
    }
    for (cmQxWire* w : p->wires)
        if (w->test_schedule_with_requirements(have, step, reservationMode, forReservation) != 0)
            return notAvailable(
                qx_add_reason("Wire \"%s\" of Partition \"%s\" is not available.\n", w->id.chars(), p->id.chars()));
    return QxManager::QX_SUCCESS;
}

// Returns 0 when the candidate can be used and 1 at the first obstacle. The candidate is the box
// formed by the three masks: x in {0, 1}, y in {2} and z in {0, 1} gives four base partitions. All
// of them are tested before the wires.
int cmQxMachine::check_solution(cmQxWiring& wiringX, cmQxWiring& wiringY, cmQxWiring& wiringZ, cmStep* step,
                                int reservationMode, bool useSplitWires) {
    const std::vector<int> xs = setBits(wiringX.bp_mask), ys = setBits(wiringY.bp_mask), zs = setBits(wiringZ.bp_mask);
    // The flag is tested first so that the three wirings are turned into text only when the lines
    // will be logged.
    if (dprintf_flag_is_set(D_FULLDEBUG, 0)) {
        dprintfx(D_FULLDEBUG, 0, "QX: check_solution wiringX = %s\n", wiringX.toString(false).chars());
        dprintfx(D_FULLDEBUG, 0, "QX: check_solution wiringY = %s\n", wiringY.toString(false).chars());
        dprintfx(D_FULLDEBUG, 0, "QX: check_solution wiringZ = %s\n", wiringZ.toString(false).chars());
    }
    std::vector<int> xWires;
    // Extra split wires are considered for the X dimension only; Y and Z use the indices of their
    // wirings unchanged.
    if (useSplitWires)
        wireOrderWithExtraSplitWires(wiringX, xs, xWires);
    else
        xWires = wiringX.wireIndices;
    const int X = machineSize.x, Y = machineSize.y;
    const int first = virtual_spaces().currentFirst;
    for (int x : xs)
        for (int y : ys)
            for (int z : zs) {
                // X runs fastest, then Y, then Z. In a machine of 4 x 3 x 2 the position (1, 2, 1)
                // is slot 1 + 4 * 2 + 12 * 1 = 21.
                cmQxBP* bp = BPs[x + X * y + X * Y * z];
                const char* id = bp->id.chars();
                // One set of arguments serves all texts. A format without a place for arg ignores
                // it, which is why null can be passed there; a text that prints a second string
                // needs a real arg.
                auto refuse = [&](const char* line, const char* reason, const char* arg) {
                    if (line != nullptr) dprintfx(D_FULLDEBUG, 0, line, x, y, z, id, arg);
                    qx_add_reason(reason, id, arg);
                    return 1;
                };
                const char* stateText = enum_to_string(static_cast<qx_bp_state_t>(bp->state));
                if (bp->onDrain)
                    return refuse("QX: check_solution BP(%d, %d, %d)=\"%s\" is drained so can not use it.\n",
                                  "BP \"%s\" is on drain list.\n", nullptr);
                // Without a step the class test is skipped, but a step that has no class record is
                // refused.
                if (step != nullptr && (step->class_rec == nullptr || !step->class_rec->canUseQxClass(id))) {
                    string reason = qx_add_reason("BP \"%s\" cannot be used by job class.\n", id);
                    dprintfx(D_FULLDEBUG, 0, "QX: test_schedule_with_requirements() - %s", reason.chars());
                    return 1;
                }
                if (bp->state != 0)
                    return refuse("QX: check_solution BP(%d, %d, %d)=\"%s\" is not UP (state=\"%s\")\n",
                                  "BP \"%s\" is not UP (state=\"%s\").\n", stateText);
                // Any reservation of the base partition, whole or in part, rules it out, because
                // the candidate needs all of it.
                if (!bp->reservedWhole.testVirtual(1, 1) || !bp->reservedPart.testVirtual(1, 1))
                    return refuse("QX: check_solution BP(%d, %d, %d)=\"%s\" is set aside for advance reservation\n",
                                  "BP \"%s\" is set aside for advance reservation.\n", nullptr);
                if (qx_step_bound(step) && !bp->reservationIncluded && reservationMode != 1)
                    return refuse("QX: check_solution BP(%d, %d, %d)=\"%s\" is not included in advance reservation\n",
                                  "BP \"%s\" is not included in advance reservation.\n", nullptr);
                if (step != nullptr && !step->qxRequirementsSatisfied(bp))
                    return refuse("QX: check_solution BP(%d, %d, %d)=\"%s\" fails qx_requirements check.\n",
                                  "BP \"%s\" fails qx_requirements check.\n", nullptr);
                struct {
                    ResourceAmount<int>* amount;
                    const char* line;
                } uses[] = {
                    {&bp->exclusive, "QX: check_solution BP(%d, %d, %d)=\"%s\" has exclusiveVirt=%d so can not use it\n"},
                    {&bp->stepsRunning,
                     "QX: check_solution BP(%d, %d, %d)=\"%s\" has stepsRunningVirt=%d so can not use it\n"},
                };
                for (const auto& u : uses) {
                    const int v = u.amount->getVirtual();
                    if (v < 1) continue;
                    dprintfx(D_FULLDEBUG, 0, u.line, x, y, z, id, v);
                    // The amount is in use somewhere in the planning range. If the first space is
                    // still free, the use begins later and the reason names the top-dog; if the
                    // first space is taken as well, the base partition is reported as busy.
                    qx_add_reason(u.amount->getVirtual(first) < 1 ? "BP \"%s\" is set aside for top-dog.\n"
                                                                   : "BP \"%s\" is busy.\n",
                                  id);
                    return 1;
                }
                dprintfx(D_FULLDEBUG, 0, "QX: check_solution BP(%d, %d, %d)=\"%s\" can be used\n", x, y, z, id);
            }
    // The wires of every line the three wirings use.
    auto lineRefuses = [&](int dimension, int a, int b, const std::vector<int>& indices) {
        // A line is fixed by the two coordinates outside its own dimension, so a Z line is found
        // by x and y. The order of a and b must match the dimension given.
        WireLine& line = wireLine(dimension, a, b);
        for (int i : indices) {
            // An index outside the line refuses the candidate before the line is read, so a wiring
            // that does not fit this line ends in a refusal and not in a bad access.
            if (i < 0 || i >= static_cast<int>(line.size())) return true;
            if (line[i]->check_solution(step, reservationMode) != 0) return true;
        }
        return false;
    };
    for (int x : xs)
        for (int y : ys)
            if (lineRefuses(QX_DIM_Z, x, y, wiringZ.wireIndices)) return 1;
    for (int x : xs)
        for (int z : zs)
            if (lineRefuses(QX_DIM_Y, x, z, wiringY.wireIndices)) return 1;
    // Uses xWires and not the wiring's own indices, so that split wires added above are tested
    // too. With two y and two z values, four X lines are checked against the same indices.
    for (int y : ys)
        for (int z : zs)
            if (lineRefuses(QX_DIM_X, y, z, xWires)) return 1;
    return 0;
}
