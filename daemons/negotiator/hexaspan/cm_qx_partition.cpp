/*
 * Holds the partition's own side of planning: its holder count in the requirement, real and
 * virtual layers, and the checks that decide whether a step may use it. The count covers the
 * partition as a unit, apart from the amounts its node cards keep. The drain check goes through
 * its base partitions, and the reuse check combines its state with its ownership marks.
 */
#include "hexaspan/cm_qx_partition.h"

#include "foundation/log/kw_debug.h"
#include "hexaspan/cm_qx_bp.h"
#include "hexaspan/qx_reasons.h"
#include "model/class_rec.h"
#include "model/cm_step.h"

const char* const kw_qx_partition = "Vorlane Partition";

cmQxPartition::cmQxPartition(cmQxMachine* m) : machine(m) {}

cmQxPartition::~cmQxPartition() = default;

// Drops names and pointers only; the components belong to the model and stay. The holder count,
// the step and the users are kept.
int cmQxPartition::wipeResources() {
    dprintfx(D_FULLDEBUG, 0, "QX: PT: cmQxPartition::wipeResources() of partition %s\n", id.chars());
    wireIds.clear();
    bpIds.clear();
    nodeCardIds.clear();
    ionodeIds.clear();
    bps.clear();
    wires.clear();
    nodeCards.clear();
    ionodes.clear();
    switchList.clearList();
    resourcesInitialized = false;
    return 0;
}

void cmQxPartition::increaseRequirementsOnResources() { exclusive.increaseRequirement(1); }
void cmQxPartition::decreaseRequirementsOnResources() { exclusive.decreaseRequirement(1); }
void cmQxPartition::initializeRequirementsOnResources() { exclusive.resetRequirement(); }
void cmQxPartition::decreaseRealResourcesByRequirements() { exclusive.decreaseRealResourcesByRequirements(); }
void cmQxPartition::increaseRealResourcesByRequirements() { exclusive.increaseRealResourcesByRequirements(); }
void cmQxPartition::decreaseVirtualResourcesByRequirements() { exclusive.decreaseVirtualResourcesByRequirements(); }
void cmQxPartition::increaseVirtualResourcesByRequirements() { exclusive.increaseVirtualResourcesByRequirements(); }
void cmQxPartition::initializeVirtualResourcesFromVirtualSpace(const int& space) { exclusive.resetVirtual(space); }

int cmQxPartition::test_schedule_with_requirements(bool have) {
    const int req = exclusive.getAmountRequirement(), virt = exclusive.getVirtual();
    // With no requirement and a virtual count of 1, a step that has the partition passes and any
    // other is refused. A requirement of 1 refuses both.
    if (req == 0 && (have || virt == 0)) return 0;
    dprintfx(D_FULLDEBUG, 0,
             "QX: test_schedule_with_requirements() - cmQxPartition::exclusive overbooked (Partition=\"%s\" "
             "have_this_resource=%d exclusive_req=%d exclusive_virt=%d\n",
             id.chars(), have ? 1 : 0, req, virt);
    if (qx_top_dog_space(exclusive.getVirtual(0) == 0))
        qx_add_reason("Partition \"%s\" is set aside for top-dog.\n", id.chars());
    else
        qx_add_reason("Partition \"%s\" is busy.\n", id.chars());
    return 1;
}

bool cmQxPartition::isOnDrain(cmStep* s) {
    // A partition without base partitions is never reported as drained.
    if (machine == nullptr || bps.empty()) return false;
    for (cmQxBP* bp : bps) {
        if (bp->onDrain) {
            dprintfx(D_FULLDEBUG, 0, "QX: BP \"%s\" of partition \"%s\" is on drain list\n", bp->id.chars(), id.chars());
            return true;
        }
        // A step without a class record is treated as barred from every base partition. Without a
        // step only the drain marks count.
        if (s != nullptr && (s->class_rec == nullptr || !s->class_rec->canUseQxClass(bp->id.chars()))) {
            dprintfx(D_FULLDEBUG, 0, "QX: BP \"%s\" of partition \"%s\" cannot be used by job class.\n", bp->id.chars(),
                     id.chars());
            return true;
        }
    }
    return false;
}

// destroyPartition and removePartition clear reuseAllowed, so a partition on its way out fails
// here even while its state still reads ready.
bool cmQxPartition::isReusable() const {
    return state == QX_PARTITION_READY && externalJobId.empty() && ownPartition && step == nullptr && reuseAllowed &&
           partitionType == QX_HPC;
}
