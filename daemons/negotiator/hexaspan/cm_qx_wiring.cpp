/*
 * Describes the wires that join a set of positions on a line, and supplies the search with its
 * mask tests and path checks. A mask gives the starting position through getFirstBPinMask;
 * findWiring_CheckSolution then judges a path of switch-to-switch wires, and
 * findWiring_PostProcess adds the wires between base partitions and their switches. Masks and base
 * partition positions must refer to the same dimension.
 */
#include "hexaspan/cm_qx_wiring.h"

#include <algorithm>

#include "hexaspan/cm_qx_bp.h"
#include "hexaspan/cm_qx_switch.h"
#include "hexaspan/cm_qx_wire.h"
#include "records/machine/qx_partition.h"

namespace {

void appendInt(string& s, int v) {
    string n;
    n.sprintf("%d", v);
    s += n;
}

// The base partition of a switch end.
cmQxBP* switchBP(Context* c) {
    // Null comes back for a null end, for a base partition and for a switch without one, so
    // callers have to compare or test the result.
    cmQxSwitch* s = dynamic_cast<cmQxSwitch*>(c);
    return s != nullptr ? s->bp : nullptr;
}

}  // namespace

void cmQxWiring::setWires(const std::vector<cmQxWire*>& wires, std::vector<cmQxBP*> bps) {
    wireIndices.clear();
    bpNames = "";
    wireNames = "";
    for (cmQxBP* bp : bps) {
        bpNames += bp->id;
        bpNames += " ";
    }
    for (cmQxWire* w : wires) {
        // An index outside the mask sets no bit, yet the wire still enters the index list and the
        // names.
        if (w->lineIndex >= 0 && w->lineIndex < static_cast<int>(wire_mask.size())) wire_mask[w->lineIndex] = true;
        wireIndices.push_back(w->lineIndex);
        wireNames += w->id;
        wireNames += " ";
    }
}

string cmQxWiring::toString(bool verbose) const {
    string s("bp_mask: ");
    s += mask_string(bp_mask);
    s += " wire_mask: ";
    s += mask_string(wire_mask);
    for (int i : wireIndices) {
        s += " ";
        appendInt(s, i);
    }
    if (verbose) {
        s += " : ";
        appendInt(s, bit_count(bp_mask));
        s += " BPs ";
        s += bpNames;
        s += ": ";
        appendInt(s, bit_count(wire_mask));
        s += " wires ";
        s += wireNames;
    }
    return s;
}

int getFirstBPinMask(int connection, const QxBitVector& mask) {
    const int n = static_cast<int>(mask.size());
    // A torus closes on itself, so its start may be any set position and the lowest will do.
    if (connection == QX_TORUS || !is_contiguous_wrap(mask)) {
        for (int i = 0; i < n; i++)
            if (mask[i]) return i;
        return 0;
    }
    // Looks down from the top for the gap below the high part of the run. Mask 11001 has its run
    // at 4, 0, 1: position 3 is clear, so the start is 4. An empty mask also gets here and yields
    // 0.
    for (int i = n - 1; i >= 0; i--)
        if (!mask[i]) return i + 1 < n ? i + 1 : 0;
    return 0;
}

bool is_contiguous(const QxBitVector& mask) {
    const int n = static_cast<int>(mask.size());
    int runs = 0;
    // Counts where runs begin: 01101 has starts at 1 and 4, so it is not contiguous.
    for (int i = 0; i < n; i++)
        if (mask[i] && (i == 0 || !mask[i - 1])) runs++;
    return runs <= 1;
}

bool is_contiguous_wrap(const QxBitVector& mask) {
    const int n = static_cast<int>(mask.size());
    if (bit_count(mask) == 0) return true;
    if (n == 0 || !mask[0] || !mask[n - 1] || bit_count(mask) == n) return false;
    // Set at both ends: one run across the boundary when the inner bits
    // form a single gap.
    int gaps = 0;
    // Counts steps from set to clear: 11001 has one gap and wraps, 10101 has two and does not.
    for (int i = 1; i < n; i++)
        if (!mask[i] && mask[i - 1]) gaps++;
    return gaps == 1;
}

QxBitVector int_to_bit_vector(int value, int n) {
    QxBitVector v(static_cast<size_t>(n < 0 ? 0 : n), false);
    // Stops before the sign bit of value; positions from 31 up stay false. Value 6 with n = 4
    // gives 0110.
    for (int i = 0; i < n && i < 31; i++) v[i] = ((value >> i) & 1) != 0;
    return v;
}

int bit_count(const QxBitVector& mask) { return static_cast<int>(std::count(mask.begin(), mask.end(), true)); }

string mask_string(const QxBitVector& mask) {
    string s;
    for (bool b : mask) s += b ? "1" : "0";
    return s;
}

bool findWiring_ContainsWire(const QxWirePath& path, const cmQxWire* wire) {
    return std::find(path.begin(), path.end(), wire) != path.end();
}

bool findWiring_CheckSolution(const QxWirePath& path, const QxBitVector& mask, cmQxBP* firstBP, int connection,
                              std::vector<cmQxBP*>& bps) {
    bps.clear();
    if (path.empty() || switchBP(path.front()->fromComponent) != firstBP) return false;
    if (connection == QX_TORUS && switchBP(path.back()->toComponent) != firstBP) return false;
    // firstBP must not be null: matching it above is what proves that this end is a switch.
    const cmQxSwitch* first = dynamic_cast<cmQxSwitch*>(path.front()->fromComponent);
    const int dim = first->dimension;
    const int n = static_cast<int>(mask.size());
    std::vector<bool> met(static_cast<size_t>(n), false);
    auto visit = [&](cmQxBP* bp) {
        if (bp == nullptr) return;
        int p = bp->position(dim);
        // The path may cross positions outside the mask, and may return to one already met;
        // neither is collected again. With mask 101 and a path 0 to 1 to 2, bps becomes 0, 2.
        if (p < 0 || p >= n || !mask[p] || met[p]) return;
        met[p] = true;
        bps.push_back(bp);
    };
    visit(firstBP);
    for (cmQxWire* w : path) visit(switchBP(w->toComponent));
    for (int i = 0; i < n; i++)
        if (mask[i] && !met[i]) return false;
    return true;
}

void findWiring_PostProcess(const QxWirePath& path, std::vector<cmQxWire*>& wires, int dimension, int connection,
                            const QxBitVector& mask, cmQxBP* firstBP) {
    const int n = static_cast<int>(mask.size());
    auto inMask = [&](cmQxBP* bp) {
        int p = bp != nullptr ? bp->position(dimension) : -1;
        return p >= 0 && p < n && mask[p];
    };
    // A single base partition needs no path. As a torus it is looped through its own switch by its
    // two wires; as a mesh it gets none.
    if (path.empty()) {
        if (connection == QX_TORUS && firstBP != nullptr) {
            if (cmQxWire* w = firstBP->toSwitchWire(dimension)) wires.push_back(w);
            if (cmQxWire* w = firstBP->fromSwitchWire(dimension)) wires.push_back(w);
        }
        return;
    }
    std::vector<cmQxBP*> hadTo, hadFrom;
    for (cmQxWire* w : path) {
        cmQxBP* a = switchBP(w->fromComponent);
        cmQxBP* b = switchBP(w->toComponent);
        // A base partition's wires are added once, though the path may pass its switch again. For
        // mask 110 and one wire from 0 to 1 the result is 0's wire to its switch, the path wire,
        // then the wire from 1's switch. Switches crossed outside the mask add just the path
        // wires.
        if (inMask(a) && std::find(hadTo.begin(), hadTo.end(), a) == hadTo.end()) {
            hadTo.push_back(a);
            if (cmQxWire* t = a->toSwitchWire(dimension)) wires.push_back(t);
        }
        wires.push_back(w);
        if (inMask(b) && std::find(hadFrom.begin(), hadFrom.end(), b) == hadFrom.end()) {
            hadFrom.push_back(b);
            if (cmQxWire* f = b->fromSwitchWire(dimension)) wires.push_back(f);
        }
    }
}
