// The wiring search over the line through model index 0, and the tables of
// the wirings a partition may use per connection type, dimension and size.
#include <algorithm>
#include <deque>

#include "foundation/log/kw_debug.h"
#include "hexaspan/cm_qx_bp.h"
#include "hexaspan/cm_qx_machine.h"
#include "hexaspan/cm_qx_switch.h"
#include "hexaspan/cm_qx_wire.h"

namespace {

const char* dimText(int d) { return enum_to_string(static_cast<qx_switch_dimension_t>(d)); }
const char* connText(int c) { return enum_to_string(static_cast<qx_connection_t>(c)); }

// One step of the breadth-first search: the wire taken and the step it
// extends (-1 for the empty path).
struct PathNode {
    // An index instead of a pointer stays right when the node list grows and moves in memory.
    int parent;
    cmQxWire* wire;
};

// Walks from the given step back to the root, whose wire is null, then turns the result round into
// the order of travel. For the root itself the path is empty.
QxWirePath pathOf(const std::vector<PathNode>& nodes, int at) {
    QxWirePath p;
    for (int i = at; i >= 0 && nodes[i].wire != nullptr; i = nodes[i].parent) p.push_back(nodes[i].wire);
    std::reverse(p.begin(), p.end());
    return p;
}

// The first switch-to-switch wire from a to b, or null.
cmQxWire* wireBetween(const cmQxSwitch* a, const cmQxSwitch* b) {
    for (cmQxWire* w : a->outWires)
        if (w->toComponent == b) return w;
    return nullptr;
}

// The wires numbered from..to (inclusive) of a loop's wire list.
void appendRange(const std::vector<cmQxWire*>& loop, int from, int to, std::vector<cmQxWire*>& out) {
    // Numbers outside the list are passed over and a range such as 0 to -1 is empty, so callers
    // need no special case at the ends of a loop.
    for (int i = from; i <= to; i++)
        if (i >= 0 && i < static_cast<int>(loop.size())) out.push_back(loop[i]);
}

}  // namespace

// Looks for the shortest run of switch-to-switch wires that passes the solution check for the
// positions in mask, starting from the first partition. Returns 0 when there is one, or 1 before
// wires has been touched.
int cmQxMachine::findWiring(int dimension, int connection, const QxBitVector& mask, std::vector<cmQxWire*>& wires,
                            std::vector<cmQxBP*>& bps) {
    bps.clear();
    const int p = getFirstBPinMask(connection, mask);
    cmQxBP* firstBP = lineBP(dimension, p);
    const string text = mask_string(mask);
    dprintfx(0, D_HEXASPANONE_HI, "QX: findWiring(dim=%s, conn=%s, bp_mask=\"%s\", first_bp=%s index=%d)\n",
             dimText(dimension), connText(connection), text.chars(), firstBP->id.chars(), p);
    QxWirePath found;
    // A single position needs no search: found stays empty, and the post-processing still runs for
    // it.
    if (bit_count(mask) < 2) {
        bps.push_back(firstBP);
    } else {
        cmQxSwitch* start = firstBP->getSwitch(dimension);
        if (start == nullptr) {
            dprintfx(D_ALWAYS | D_CATALOG, 0, 40, 69, "QX: ERROR - BP %1$s has no switch of dimension %2$s.\n",
                     firstBP->id.chars(), dimText(dimension));
            return 1;
        }
        // Node 0 is the root, the empty path. Paths leave the queue in order of length, so the
        // first to pass the check has the fewest switch-to-switch wires.
        std::vector<PathNode> nodes{PathNode{-1, nullptr}};
        std::deque<int> queue;
        int at = 0;
        cmQxSwitch* cur = start;
        for (;;) {
            QxWirePath path = pathOf(nodes, at);
            if (findWiring_CheckSolution(path, mask, firstBP, connection, bps)) {
                found = path;
                break;
            }
            for (cmQxWire* w : cur->outWires) {
                // No switch is marked as visited; only a wire may not repeat within a path, so a
                // path can pass the same switch again. The same rule limits the length of a path
                // and thereby ends the search when there is no solution.
                if (dynamic_cast<cmQxSwitch*>(w->toComponent) == nullptr || findWiring_ContainsWire(path, w)) continue;
                nodes.push_back(PathNode{at, w});
                queue.push_back(static_cast<int>(nodes.size()) - 1);
            }
            if (queue.empty()) {
                dprintfx(D_ALWAYS, 0, "QX: findWiring() - no solution for \"%s\"\n", text.chars());
                return 1;
            }
            at = queue.front();
            queue.pop_front();
            // The cast holds because only wires that end at a switch were queued.
            cur = static_cast<cmQxSwitch*>(nodes[at].wire->toComponent);
        }
    }
    const size_t before = wires.size();
    findWiring_PostProcess(found, wires, dimension, connection, mask, firstBP);
    if (dprintf_flag_is_set(0, D_SANDBOX_HI))
        for (size_t i = before; i < wires.size(); i++) {
            cmQxWire* w = wires[i];
            dprintfx(0, D_SANDBOX_HI, "QX:     wire[%d]: %s from=%s:%s to=%s:%s\n", static_cast<int>(i - before),
                     w->id.chars(), w->fromComponentId.chars(), enum_to_string(static_cast<qx_port_t>(w->fromPort)),
                     w->toComponentId.chars(), enum_to_string(static_cast<qx_port_t>(w->toPort)));
        }
    return 0;
}

// Works in two passes, first the candidate sets, then a wiring for each. A list is chosen by the
// number of positions less one. The wire lines must be complete beforehand, as their size sets the
// length of wire_mask.
void cmQxMachine::computeSizeToWirings() {
    // The candidate sets of positions.
    for (int d = QX_DIM_X; d <= QX_DIM_Z; d++) {
        const int nd = extent(d);
        // An extent of 4 gives the sets 1 to 15. From 11 on the limit stays at 2048, so a longer
        // line takes its candidates from the numbers 1 to 2047 only.
        const int masks = nd < 11 ? 1 << nd : 2048;
        const size_t lineWires = wireLine(d, 0, 0).size();
        // Starts at 1, since the empty set would give the list index -1.
        for (int m = 1; m < masks; m++) {
            cmQxWiring w;
            w.bp_mask = int_to_bit_vector(m, nd);
            w.wire_mask.assign(lineWires, false);
            const int k1 = bit_count(w.bp_mask) - 1;
            if (d == QX_DIM_X) {
                // Sets with gaps are no candidates in X. They can still come in through the two
                // loop methods, which leave partitions out of a closed loop.
                if (!is_contiguous(w.bp_mask)) continue;
                wirings(QX_MESH, d, k1).push_back(w);
                wirings(QX_TORUS, d, k1).push_back(w);
            } else {
                // In Y and Z a mesh also takes sets that are contiguous only by wrapping round,
                // and a torus takes any set; the search then decides which can be wired.
                if (is_contiguous(w.bp_mask) || is_contiguous_wrap(w.bp_mask)) wirings(QX_MESH, d, k1).push_back(w);
                wirings(QX_TORUS, d, k1).push_back(w);
            }
        }
    }
    // Their wirings. A set whose search finds none leaves its list: its
    // users would take an empty wire list as wired (a one-position mesh
    // keeps its empty list, found as such).
    for (int conn : {QX_MESH, QX_TORUS})
        for (int d = QX_DIM_X; d <= QX_DIM_Z; d++)
            for (int k1 = 0; k1 < extent(d); k1++) {
                WiringList candidates;
                // The list is emptied and refilled with the sets that get a wiring. Mesh must go
                // before torus and small sizes before large: the loop methods below file into
                // lists of smaller sizes, and a list still to be processed would have those
                // records searched anew.
                candidates.swap(wirings(conn, d, k1));
                WiringList& kept = wirings(conn, d, k1);
                for (cmQxWiring& rec : candidates) {
                    std::vector<cmQxWire*> wires;
                    std::vector<cmQxBP*> bps;
                    if (findWiring(d, conn, rec.bp_mask, wires, bps) != 0) continue;
                    rec.setWires(wires, bps);
                    kept.push_back(rec);
                    // X is printed after all sizes are done, because the loops of larger sizes can
                    // still add to its lists or replace records in them.
                    if (d != QX_DIM_X)
                        dprintfx(D_NEGOTIATE, 0, "QX: sizeToWirings[%s][%s][%d][%d] = %s\n", connText(conn), dimText(d),
                                 k1, static_cast<int>(kept.size()) - 1, rec.toString(true).chars());
                    const int n = bit_count(rec.bp_mask);
                    // Three wires for each partition mark a fully connected loop, 12 wires for
                    // four partitions.
                    if (conn == QX_TORUS && d == QX_DIM_X && static_cast<int>(wires.size()) == 3 * n) {
                        dprintfx(0, D_SANDBOX_HI, "QX: Fully connected TORUS loop in X: %d BPs\n", n);
                        // These file records of n - 1 and n - 2 partitions, whose lists are
                        // finished by now, so kept does not change during its own loop. The limits
                        // leave at least two partitions in a record of the first kind and three in
                        // one of the second.
                        if (n > 2) computeSizeToWiringsFromFullyConnectedTorusLoop(wires, bps);
                        if (n > 4) computeSizeToWiringsFromFullyConnectedTorusLoop2(wires, bps);
                    }
                }
            }
    printWiring(QX_DIM_X, QX_MESH);
    printWiring(QX_DIM_X, QX_TORUS);
}

namespace {

// A new X record over the base partitions, its wires set.
cmQxWiring loopRecord(cmQxMachine& m, const std::vector<cmQxBP*>& bps, const std::vector<cmQxWire*>& wires) {
    cmQxWiring w;
    w.bp_mask.assign(static_cast<size_t>(m.extent(QX_DIM_X)), false);
    w.wire_mask.assign(m.wireLine(QX_DIM_X, 0, 0).size(), false);
    // The bit is the partition's place along X, so the ordering of the partitions must be final by
    // now.
    for (cmQxBP* b : bps) w.bp_mask[b->kw_loc.x] = true;
    w.setWires(wires, bps);
    return w;
}

void fileLoopRecord(cmQxMachine& m, cmQxWiring& w, int conn) {
    dprintfx(0, D_SANDBOX_HI, conn == QX_MESH ? "QX: sizeToWirings MESH X bps=%d %s\n" : "QX: sizeToWirings TORUS X bps=%d %s\n",
             bit_count(w.bp_mask), w.toString(true).chars());
    // The list stores a copy, so the caller can go on to turn the same record from mesh into
    // torus.
    m.addNewWiring(QX_DIM_X, conn, w);
}

}  // namespace

void cmQxMachine::computeSizeToWiringsFromFullyConnectedTorusLoop(std::vector<cmQxWire*> wires,
                                                                  std::vector<cmQxBP*> bps) {
    const int m = static_cast<int>(bps.size());
    // Leaves out partition k and starts the chain behind it. With m = 4 and k = 1 the partitions
    // are 2, 3, 0 and the mesh takes wires 6 to 11, the second range being empty. As k starts at
    // 1, bps[0] is in each record.
    for (int k = 1; k <= m - 1; k++) {
        std::vector<cmQxBP*> kept;
        for (int i = k + 1; i <= m - 1; i++) kept.push_back(bps[i]);
        for (int i = 0; i <= k - 1; i++) kept.push_back(bps[i]);
        std::vector<cmQxWire*> chain;
        appendRange(wires, 3 * (k + 1), 3 * m - 1, chain);
        appendRange(wires, 0, 3 * (k - 1) - 1, chain);
        cmQxWiring mesh = loopRecord(*this, kept, chain);
        fileLoopRecord(*this, mesh, QX_MESH);
        // Four more wires make the torus of the same partitions. For k = 1 they are 0, 1, 4 and 5,
        // so only wires 2 and 3 of the loop, 3k - 1 and 3k, stay out.
        for (int i : {3 * k - 3, 3 * k - 2, 3 * k + 1, 3 * k + 2}) appendRange(wires, i, i, chain);
        mesh.setWires(chain, kept);
        fileLoopRecord(*this, mesh, QX_TORUS);
    }
}

void cmQxMachine::computeSizeToWiringsFromFullyConnectedTorusLoop2(std::vector<cmQxWire*> wires,
                                                                   std::vector<cmQxBP*> bps) {
    const int m = static_cast<int>(bps.size());
    // Leaves out two partitions at once, j and m + 1 - j. With m = 5 only j = 2 runs: partitions 2
    // and 4 go, 3, 0 and 1 stay, and the mesh gets wires 9, 10, 13, 14 and 0 to 2.
    for (int j = 2; 2 * j < m; j++) {
        std::vector<cmQxBP*> kept;
        for (int i = j + 1; i <= m - j; i++) kept.push_back(bps[i]);
        for (int i = m + 2 - j; i <= m - 1; i++) kept.push_back(bps[i]);
        for (int i = 0; i <= j - 1; i++) kept.push_back(bps[i]);
        std::vector<cmQxWire*> chain;
        appendRange(wires, 3 * j + 3, 3 * m + 1 - 3 * j, chain);
        appendRange(wires, 3 * m + 4 - 3 * j, 3 * m - 1, chain);
        appendRange(wires, 0, 3 * j - 4, chain);
        cmQxWiring mesh = loopRecord(*this, kept, chain);
        fileLoopRecord(*this, mesh, QX_MESH);
        // For m = 5 and j = 2 this adds wires 3, 4, 7 and 8. Wires 5, 6, 11 and 12 stay out, two
        // for each partition left out.
        for (int i : {3 * j - 3, 3 * j - 2, 3 * j + 1, 3 * j + 2}) appendRange(wires, i, i, chain);
        mesh.setWires(chain, kept);
        fileLoopRecord(*this, mesh, QX_TORUS);
    }
}

// For a set of positions already listed, the record with fewer wires wins and a tie keeps the old
// one. The set must not be empty, as its size less one selects the list.
void cmQxMachine::addNewWiring(int dimension, int connection, const cmQxWiring& wiring) {
    WiringList& list = wirings(connection, dimension, bit_count(wiring.bp_mask) - 1);
    for (cmQxWiring& old : list) {
        if (old.bp_mask != wiring.bp_mask) continue;
        if (bit_count(old.wire_mask) > bit_count(wiring.wire_mask)) old = wiring;
        return;
    }
    list.push_back(wiring);
}

void cmQxMachine::printWiring(int dimension, int connection) {
    dprintfx(D_NEGOTIATE, 0, "QX: printWiring: dim=%s conn=%s\n", dimText(dimension), connText(connection));
    for (int k1 = 0; k1 < extent(dimension); k1++) printWiring(dimension, connection, k1);
}

void cmQxMachine::printWiring(int dimension, int connection, int k1) {
    // Leaves before any record is turned into text, work that would be lost with the flag off.
    if (!dprintf_flag_is_set(D_NEGOTIATE, 0)) return;
    const WiringList& list = wirings(connection, dimension, k1);
    for (size_t p = 0; p < list.size(); p++)
        dprintfx(D_NEGOTIATE, 0, "QX: sizeToWirings[%s][%s][%d][%d] = %s\n", connText(connection), dimText(dimension), k1,
                 static_cast<int>(p), list[p].toString(true).chars());
}

void cmQxMachine::wireOrderWithExtraSplitWires(const cmQxWiring& wiringX, const std::vector<int>& xs,
                                               std::vector<int>& out) {
    // The wiring's own indices go in front of whatever out already holds; the extra ones are added
    // at the end.
    out.insert(out.begin(), wiringX.wireIndices.begin(), wiringX.wireIndices.end());
    // Takes each pair of places once: for three entries the pairs 0-1, 0-2 and 1-2.
    for (size_t i = 0; i < xs.size(); i++)
        for (size_t j = i + 1; j < xs.size(); j++) {
            cmQxSwitch* a = lineBP(QX_DIM_X, xs[i])->getSwitch(QX_DIM_X);
            cmQxSwitch* b = lineBP(QX_DIM_X, xs[j])->getSwitch(QX_DIM_X);
            // The way back is asked for only if the way there exists, so a pair counts only with a
            // wire in each direction.
            cmQxWire* ab = a != nullptr && b != nullptr ? wireBetween(a, b) : nullptr;
            cmQxWire* ba = ab != nullptr ? wireBetween(b, a) : nullptr;
            if (ba == nullptr) continue;
            for (cmQxWire* w : {ab, ba}) {
                const int li = w->lineIndex;
                // A wire that the wiring already uses is passed over, so it is not listed twice.
                // An index outside wire_mask counts as unused.
                if (li >= 0 && li < static_cast<int>(wiringX.wire_mask.size()) && wiringX.wire_mask[li]) continue;
                dprintfx(0, D_RESERVATION_HI, "RES: Add extra split wires (lineIndex=%d).\n", li);
                out.push_back(li);
            }
        }
}
