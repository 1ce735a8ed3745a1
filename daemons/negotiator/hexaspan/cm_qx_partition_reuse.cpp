// Reuse of booted partitions: the reusable list, the weights on the
// components, a candidate's weight vector and its comparison, the
// partitions a candidate interferes with, and the reusable partitions'
// share of the virtual layer.
#include <algorithm>

#include "foundation/log/kw_debug.h"
#include "hexaspan/cm_qx_bp.h"
#include "hexaspan/cm_qx_machine.h"
#include "hexaspan/cm_qx_node_card.h"
#include "hexaspan/cm_qx_partition.h"
#include "hexaspan/cm_qx_partition_manager.h"
#include "hexaspan/cm_qx_wire.h"
#include "model/cm_step.h"
#include "records/machine/virtual_spaces.h"

namespace {

// Every node card of a base partition's list.
template <class F>
void eachNodeCardOf(cmQxBP* bp, F f) {
    UiList<QxNodeCard>::cursor_t c = nullptr;
    while (QxNodeCard* nc = bp->nodeCardList.list.next(c)) f(static_cast<cmQxNodeCard*>(nc));
}

}  // namespace

// Appends to the list without clearing it, and the exchange below also reorders the entries it
// already had.
void cmQxPartitionManager::getReusablePartitions(std::vector<cmQxPartition*>& list) {
    for (auto it = partitions.begin(); it != partitions.end(); ++it)
        if (it.value()->isReusable()) list.push_back(it.value());
    // With an empty list, size() - 1 would wrap round to the largest size_t.
    if (list.empty()) return;
    // The two-ended exchange: every torus before every other.
    size_t front = 0, back = list.size() - 1;
    while (true) {
        while (front < back && list[front]->connection == QX_TORUS) front++;
        while (back > front && list[back]->connection != QX_TORUS) back--;
        if (front >= back) break;
        // For non-torus A, torus B, non-torus C, torus D: A and D swap, front stops at C, back
        // comes down to meet it, and the order is D, B, C, A.
        std::swap(list[front], list[back]);
    }
}

void cmQxPartitionManager::setReusablePartitionTopDogInterference(cmStep* step) {
    // A null step thus leaves no partition marked.
    for (auto it = partitions.begin(); it != partitions.end(); ++it) it.value()->topDogInterference = false;
    if (step == nullptr) return;
    for (const string& name : step->qxInterferingPartitions)
        if (cmQxPartition* p = findPartition(name)) p->topDogInterference = true;
}

// Sums the reusable partitions into one requirement and applies it to the spaces in the current
// range. In split mode there are two passes: with a range of 0 to 3, partitions clear of the top
// dog change spaces 0 to 3, and the interfering ones space 0 only. Increase and decrease undo each
// other only if the reusable set, the marks and the range are the same for both calls.
void cmQxPartitionManager::changeVirtualByReusablePartitions(bool increase) {
    VirtualSpaceTable& spaces = virtual_spaces();
    const bool split = spaces.currentFirst == 0 && spaces.currentLast > 0;
    std::vector<cmQxPartition*> reusable;
    getReusablePartitions(reusable);
    if (reusable.empty()) return;
    const char* sign = increase ? "+" : "-";
    auto apply = [&]() {
        if (increase)
            machine->increaseVirtualResourcesByRequirements(nullptr);
        else
            machine->decreaseVirtualResourcesByRequirements(nullptr);
    };
    machine->initializeRequirementsOnResources(nullptr);
    std::vector<cmQxPartition*> skipped;
    for (cmQxPartition* p : reusable) {
        if (split && p->topDogInterference) {
            skipped.push_back(p);
            continue;
        }
        machine->increaseRequirementsOnResourcesBy(p);
        dprintfx(D_FULLDEBUG, 0, "QX: %sV(%s) (reusable)\n", sign, p->id.chars());
    }
    apply();
    if (!split || skipped.empty()) return;
    // The first sum must be cleared, or the partitions already applied would count a second time
    // in the first space.
    machine->initializeRequirementsOnResources(nullptr);
    for (cmQxPartition* p : skipped) {
        machine->increaseRequirementsOnResourcesBy(p);
        dprintfx(D_FULLDEBUG, 0, "QX: %sV(%s) (reusable, interferes with top-dog)\n", sign, p->id.chars());
    }
    const int last = spaces.currentLast;
    spaces.currentLast = spaces.currentFirst;
    apply();
    // The range is shared state, reached by reference, so later users would see the narrowed one
    // without this.
    spaces.currentLast = last;
}

void cmQxPartitionManager::increaseVirtualByReusablePartitions() { changeVirtualByReusablePartitions(true); }

void cmQxPartitionManager::decreaseVirtualByReusablePartitions() { changeVirtualByReusablePartitions(false); }

void cmQxPartition::update_reuse_weights() {
    if (small) {
        // Only the node cards are marked: weighting the base partition would make small partitions
        // on its other cards appear to conflict.
        for (cmQxNodeCard* nc : nodeCards) nc->reuseWeight = reuseWeight;
        return;
    }
    for (cmQxBP* bp : bps) bp->reuseWeight = reuseWeight;
    for (cmQxWire* w : wires) w->reuseWeight = reuseWeight;
}

// Keeps the vector ascending and free of repeats, while the name sets still grow on a repeated
// weight. Starting from {1, 3}, weight 2 from A gives {1, 2, 3}; weight 2 from B then leaves the
// vector alone but makes weight2Partitions two names long.
void cmQxPartition::reuse_weight_vector_insert(int weight, const string& name) {
    if (weight == 0) return;
    if (weight == 1) cmQxPartitionManager::insert_unique(name, weight1Partitions);
    if (weight == 2) cmQxPartitionManager::insert_unique(name, weight2Partitions);
    auto at = std::lower_bound(reuse_weight_vector.begin(), reuse_weight_vector.end(), weight);
    if (at == reuse_weight_vector.end() || *at != weight) reuse_weight_vector.insert(at, weight);
}

void cmQxPartition::compute_reuse_weight_vector() {
    reuse_weight_vector.clear();
    weight1Partitions.clear();
    weight2Partitions.clear();
    for (cmQxBP* bp : bps) {
        reuse_weight_vector_insert(bp->reuseWeight, bp->partitionId);
        // A small partition leaves its weight on node cards alone, so a larger candidate has to
        // look at every card of its base partitions to find it.
        if (!small) eachNodeCardOf(bp, [this](cmQxNodeCard* nc) { reuse_weight_vector_insert(nc->reuseWeight, nc->partitionId); });
    }
    for (cmQxWire* w : wires) reuse_weight_vector_insert(w->reuseWeight, w->partitionId);
    for (cmQxNodeCard* nc : nodeCards) reuse_weight_vector_insert(nc->reuseWeight, nc->partitionId);
}

string cmQxPartition::reuse_weight_vector_string() const {
    string s("{");
    for (size_t i = 0; i < reuse_weight_vector.size(); i++) {
        if (i > 0) s += ", ";
        s += string(reuse_weight_vector[i]);
    }
    s += "},|W2|=";
    s += string(static_cast<int>(weight2Partitions.size()));
    s += ",|W1|=";
    s += string(static_cast<int>(weight1Partitions.size()));
    return s;
}

// Compares the heaviest weights first, reading both vectors from the back: {1, 3} beats {2} since
// 3 > 2, and {1, 2} beats {2} by length once the 2s tie. True means this one is the heavier;
// equals give false both ways.
bool cmQxPartition::compare_reuse_weight_vector(const cmQxPartition* other) const {
    const std::vector<int>& A = reuse_weight_vector;
    const std::vector<int>& B = other->reuse_weight_vector;
    const size_t a = A.size(), b = B.size(), m = std::min(a, b);
    if (m == 0) return a > b;
    for (size_t k = 1; k <= m; k++)
        if (A[a - k] != B[b - k]) return A[a - k] > B[b - k];
    if (a != b) return a > b;
    auto score = [](const cmQxPartition* p) {
        const std::vector<int>& v = p->reuse_weight_vector;
        unsigned s = 0;
        if (std::find(v.begin(), v.end(), 1) != v.end()) s += static_cast<unsigned>(p->weight1Partitions.size());
        // The vectors are equal by now, so the name counts decide, weight 2 first: one weight-2
        // and three weight-1 names score 10003, below the 20001 of two and one.
        if (std::find(v.begin(), v.end(), 2) != v.end()) s += 10000u * static_cast<unsigned>(p->weight2Partitions.size());
        return s;
    };
    return score(this) > score(other);
}

// Walks the same components as compute_reuse_weight_vector, but collects the holders' names for
// every positive weight. Names already in the list stay and are not added twice.
void cmQxPartition::get_interfering_partitions(std::vector<string>& list) {
    const size_t before = list.size();
    for (cmQxBP* bp : bps) {
        if (bp->reuseWeight > 0) {
            dprintfx(D_FULLDEBUG, 0, "QX: add interfering part %s for BP %s\n", bp->partitionId.chars(), bp->id.chars());
            cmQxPartitionManager::insert_unique(bp->partitionId, list);
        }
        if (small) continue;
        eachNodeCardOf(bp, [&](cmQxNodeCard* nc) {
            if (nc->reuseWeight <= 0) return;
            dprintfx(D_FULLDEBUG, 0, "QX: add interfering part %s for NC %s of BP %s\n", nc->partitionId.chars(),
                     nc->id.chars(), bp->id.chars());
            cmQxPartitionManager::insert_unique(nc->partitionId, list);
        });
    }
    for (cmQxWire* w : wires) {
        if (w->reuseWeight <= 0) continue;
        dprintfx(D_FULLDEBUG, 0, "QX: add interfering part %s for Wire %s\n", w->partitionId.chars(), w->id.chars());
        cmQxPartitionManager::insert_unique(w->partitionId, list);
    }
    for (cmQxNodeCard* nc : nodeCards) {
        if (nc->reuseWeight <= 0) continue;
        dprintfx(D_FULLDEBUG, 0, "QX: add interfering part %s for NC %s\n", nc->partitionId.chars(), nc->id.chars());
        cmQxPartitionManager::insert_unique(nc->partitionId, list);
    }
    if (list.size() == before) return;
    for (size_t i = 0; i < list.size(); i++)
        dprintfx(D_FULLDEBUG, 0, "QX: interfering_partition[%d]=%s\n", static_cast<int>(i), list[i].chars());
}
