/*
 * Indexes partitions by name in a table of counted pointers and keeps beside it an ordered list of
 * bare names. Because that list holds no pointers, an entry can outlive its partition, so
 * reinitTerminatingAndAvailablePartitions looks each name up again and drops the stale ones.
 * setupPartitionData walks the same index to sum the busy partitions on the machine, while
 * partitionsOverlap reads two records and touches no manager state.
 */
#include "hexaspan/cm_qx_partition_manager.h"

#include "records/machine/qx_partition.h"

#include <algorithm>

#include "foundation/log/kw_debug.h"
#include "hexaspan/cm_qx_machine.h"
#include "hexaspan/cm_qx_manager.h"
#include "hexaspan/cm_qx_partition.h"
#include "model/cm_step.h"

cmQxPartitionManager::cmQxPartitionManager(cmQxMachine* m) : lock(1, 0), machine(m) {
    if (machine != nullptr) machine->partitionManager = this;
}

cmQxPartitionManager::~cmQxPartitionManager() {
    // Another manager may have been bound to the machine since, so only a link that still points
    // here is cleared.
    if (machine != nullptr && machine->partitionManager == this) machine->partitionManager = nullptr;
    // The table stores plain pointers, so clear() alone would leave the references taken in
    // getPartition unreleased.
    for (auto it = partitions.begin(); it != partitions.end(); ++it) it.value()->rel_ref(nullptr);
    partitions.clear();
}

cmQxPartition* cmQxPartitionManager::findPartition(const string& name) {
    auto it = partitions.find(name);
    return it == partitions.end() ? nullptr : it.value();
}

cmQxPartition* cmQxPartitionManager::getPartition(const string& name) {
    if (cmQxPartition* p = findPartition(name)) return p;
    cmQxPartition* p = new cmQxPartition(machine);
    p->id = name;
    // This reference belongs to the index; the caller gets the bare pointer and no reference of
    // its own.
    p->get_ref(nullptr);
    partitions.insert(name, p);
    return p;
}

int cmQxPartitionManager::removePartition(const string& name) {
    cmQxPartition* p = findPartition(name);
    if (p == nullptr) return 0;
    // The entry goes before the reference, so the table never points at a partition already
    // released. The name may even be the partition's own id, as it is not read afterwards.
    partitions.remove(name);
    p->rel_ref(nullptr);
    return 1;
}

bool cmQxPartitionManager::isOnTerminatingAndAvailablePartitions(const string& name) const {
    return std::find(terminatingAndAvailablePartitions.begin(), terminatingAndAvailablePartitions.end(), name) !=
           terminatingAndAvailablePartitions.end();
}

void cmQxPartitionManager::addTerminatingAndAvailablePartition(const string& name) {
    if (name.empty()) {
        dprintfx(D_FULLDEBUG, 0, "QX: partition w/empty id \"\" not added to terminatingAndAvailablePartitions list\n");
    } else if (isOnTerminatingAndAvailablePartitions(name)) {
        dprintfx(D_FULLDEBUG, 0, "QX: partition \"%s\" is already on terminatingAndAvailablePartitions list\n",
                 name.chars());
    } else {
        terminatingAndAvailablePartitions.push_back(name);
        dprintfx(D_FULLDEBUG, 0, "QX: partition \"%s\" added to terminatingAndAvailablePartitions list\n", name.chars());
    }
}

void cmQxPartitionManager::reinitTerminatingAndAvailablePartitions() {
    std::vector<string> kept;
    for (const string& name : terminatingAndAvailablePartitions) {
        cmQxPartition* p = findPartition(name);
        if (p != nullptr && !p->isReusable() && p->state != QX_PARTITION_FREE)
            kept.push_back(name);
        else
            dprintfx(D_FULLDEBUG, 0, "QX: partition \"%s\" removed from terminatingAndAvailablePartitions list\n",
                     name.chars());
    }
    terminatingAndAvailablePartitions.swap(kept);
}

void cmQxPartitionManager::insert_unique(const string& value, std::vector<string>& list) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

namespace {

bool sharesName(const Vector<string>& a, const Vector<string>& b) {
    for (int i = 0; i < a.size(); i++)
        for (int j = 0; j < b.size(); j++)
            if (a[i] == b[j]) return true;
    return false;
}

// A partition of one node card below 32 c-nodes holds half the card: the
// half its I/O nodes name.
bool halfCard(const QxPartition* p) { return p->nodeCardIds.size() == 1 && p->size < 32; }

}  // namespace

bool cmQxPartitionManager::partitionsOverlap(const QxPartition* a, const QxPartition* b) {
    if (a == nullptr || b == nullptr) return false;
    // Two records with empty ids are not taken for the same partition and go on to the component
    // tests.
    if (a == b || (!a->id.empty() && a->id == b->id)) return true;
    if (sharesName(a->wireIds, b->wireIds)) return true;
    if (!sharesName(a->bpIds, b->bpIds)) return false;
    // Node card names are those of the one base partition a small
    // partition lies on.
    if (a->nodeCardIds.size() == 0 || b->nodeCardIds.size() == 0) return true;
    if (!sharesName(a->nodeCardIds, b->nodeCardIds)) return false;
    // Two 16-c-node partitions on one shared card overlap only through a common I/O node; if
    // either has 32, it holds the whole card and the answer is true at once.
    if (!halfCard(a) || !halfCard(b)) return true;
    return sharesName(a->ionodeIds, b->ionodeIds);
}

QxManager::return_codes cmQxPartitionManager::setupPartitionData(cmQxManager* manager) {
    machine->initializeRequirementsOnResources(nullptr);
    for (auto it = partitions.begin(); it != partitions.end(); ++it) {
        cmQxPartition* p = it.value();
        // A partition with a step is judged by waitingToStart alone, whatever its state; the state
        // range, both ends included, counts only when no step is attached.
        const bool busy = p->step != nullptr ? p->step->waitingToStart == 0
                                             : p->state >= QX_PARTITION_CONFIGURING && p->state <= QX_PARTITION_NAV;
        if (busy) {
            machine->increaseRequirementsOnResourcesBy(p);
            dprintfx(D_ALWAYS, 0, "KW: QX: -R(qx_part=%s)\n", p->id.chars());
        }
        if (manager != nullptr)
            if (const string* job = manager->partitionToJob(p->id)) p->externalJobId = *job;
    }
    machine->decreaseRealResourcesByRequirements(nullptr, nullptr);
    return QxManager::QX_SUCCESS;
}
