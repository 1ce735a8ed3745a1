// The topology of the scheduling model: switches and wires attached to
// their components, the base partitions ordered along each dimension by the
// cabling (X along its split cables), and the wires of every line in order.
#include <algorithm>
#include <vector>

#include "foundation/log/kw_debug.h"
#include "hexaspan/cm_qx_bp.h"
#include "hexaspan/cm_qx_machine.h"
#include "hexaspan/cm_qx_switch.h"
#include "hexaspan/cm_qx_wire.h"

namespace {

const char* kindOf(const Context* c) { return qx_is_bp(c) ? "BP" : "switch"; }

// A switch-to-switch wire leads from a to b.
bool leadsTo(const cmQxSwitch* a, const cmQxSwitch* b) {
    // Compares component addresses, so it finds something only once wireBPsAndSwitches() has
    // attached the wires. A wire that ends at a base partition does not match, as b is a switch.
    for (cmQxWire* w : a->outWires)
        if (w->toComponent == b) return true;
    return false;
}

// Two wires, one each way. computeBPOrderXOrder() takes such a pair as the mark of a split cable.
bool joinedBothWays(const cmQxSwitch* a, const cmQxSwitch* b) { return leadsTo(a, b) && leadsTo(b, a); }

void splitWireError() {
    dprintfx(D_ALWAYS, 0, "QX: ERROR - computeBPOrderXOrder() QX split wires incorrectly configured.\n");
}

// The table is indexed by the two coordinates that a line keeps fixed: [y][z] for X, [x][z] for Y
// and [x][y] for Z. first and second must be the extents in that same order.
void printWireIndex(cmQxMachine::WireLine** table, int first, int second, const char* label) {
    if (!dprintf_flag_is_set(0, D_HEXASPANONE_HI)) return;
    for (int a = 0; a < first; a++)
        for (int b = 0; b < second; b++)
            for (size_t i = 0; i < table[a][b].size(); i++)
                dprintfx(0, D_HEXASPANONE_HI, "QX: wireIndexToWire_%s[%d][%d][%d]=%s\n", label, a, b,
                         static_cast<int>(i), table[a][b][i]->id.chars());
}

}  // namespace

// Turns component names into pointers, switches first, then wires. Returns 0 when everything is
// attached, 1 for a name that is not found and 4 for a wire between components that may not be
// joined. It stops at the first error, and what was attached up to there stays attached.
int cmQxMachine::wireBPsAndSwitches() {
    UiList<QxSwitch>::cursor_t sc = nullptr;
    while (QxSwitch* s = switchList.list.next(sc)) {
        cmQxSwitch* sw = static_cast<cmQxSwitch*>(s);
        auto b = bpsByName.find(sw->bpId);
        if (b == bpsByName.end()) {
            dprintfx(D_ALWAYS, 0, "QX: ERROR - bp %s assigned to switch %s is not found in bp hash.\n",
                     sw->bpId.chars(), sw->id.chars());
            return 1;
        }
        // The link is made in both directions: applyBPOrder() goes from switch to partition,
        // computeWireIndices() from partition to switch.
        sw->bp = b.value();
        sw->bp->switches.push_back(sw);
        dprintfx(0, D_HEXASPANONE_HI, "QX: wireBPsAndSwitches() switch %s assigned to BP %s\n", sw->id.chars(),
                 sw->bp->id.chars());
    }
    // Switches are looked up first, so a name found in both hashes means the switch.
    auto component = [&](const string& name) -> Context* {
        auto s = switchesByName.find(name);
        if (s != switchesByName.end()) return s.value();
        auto b = bpsByName.find(name);
        return b != bpsByName.end() ? static_cast<Context*>(b.value()) : nullptr;
    };
    UiList<QxWire>::cursor_t wc = nullptr;
    while (QxWire* x = wireList.list.next(wc)) {
        cmQxWire* w = static_cast<cmQxWire*>(x);
        Context* from = component(w->fromComponentId);
        if (from == nullptr) {
            dprintfx(D_ALWAYS, 0, "QX: ERROR - wire's %s fromComponentId %s is not found in bp/switch hash.\n",
                     w->id.chars(), w->fromComponentId.chars());
            return 1;
        }
        Context* to = component(w->toComponentId);
        if (to == nullptr) {
            dprintfx(D_ALWAYS, 0, "QX: ERROR - wire's %s toComponentId %s is not found in bp/switch hash.\n",
                     w->id.chars(), w->toComponentId.chars());
            return 1;
        }
        // A null from the cast means a base partition, since component() hands out nothing else;
        // the static casts below rest on this.
        cmQxSwitch* fs = dynamic_cast<cmQxSwitch*>(from);
        cmQxSwitch* ts = dynamic_cast<cmQxSwitch*>(to);
        // This check and the next come before the wire enters a list, so a refused wire hangs on
        // neither end. The searches along a dimension follow outWires without testing the
        // dimension again and rely on it being tested here.
        if (fs != nullptr && ts != nullptr && fs->dimension != ts->dimension) {
            dprintfx(D_ALWAYS, 0,
                     "QX: ERROR - Inconsistent data. Wire %s connects switch=%s dim=%d to switch=%s dim=%d of "
                     "different dimensions.\n",
                     w->id.chars(), fs->id.chars(), fs->dimension, ts->id.chars(), ts->dimension);
            return 4;
        }
        if (fs == nullptr && ts == nullptr) {
            dprintfx(D_ALWAYS, 0,
                     "QX: ERROR - Inconsistent data. Wire %s connects BP %s to BP %s. Illegal to connect two BPs.\n",
                     w->id.chars(), w->fromComponentId.chars(), w->toComponentId.chars());
            return 4;
        }
        // A wire lands in one outgoing list, either a switch's outWires or a partition's
        // wiresFromBP, and in one incoming list. computeWireIndices() walks the outgoing lists and
        // so meets it once.
        w->fromComponent = from;
        if (fs != nullptr)
            fs->outWires.push_back(w);
        else
            static_cast<cmQxBP*>(from)->wiresFromBP.push_back(w);
        w->toComponent = to;
        if (ts != nullptr)
            ts->inWires.push_back(w);
        else
            static_cast<cmQxBP*>(to)->wiresToBP.push_back(w);
        dprintfx(0, D_HEXASPANONE_HI, "QX: wireBPsAndSwitches() wire %s goes from %s %s to %s %s\n", w->id.chars(),
                 kindOf(from), w->fromComponentId.chars(), kindOf(to), w->toComponentId.chars());
    }
    return 0;
}

bool cmQxMachine::SWinSWs(const cmQxSwitch* sw, cmQxSwitch* const* first, cmQxSwitch* const* last) {
    return std::find(first, last, sw) != last;
}

// Depth-first search for a closed ring through n different switches. position is the last place
// filled; -1 starts at the switch of BPs[0]. Returns 0 with order filled, or 1 when no ring can be
// completed from here, and order then holds leftovers of the tries.
int cmQxMachine::computeBPOrderCycle(int dimension, int n, cmQxSwitch** order, int position) {
    if (position == -1) {
        order[0] = BPs[0]->getSwitch(dimension);
        if (order[0] == nullptr) return 1;
        position = 0;
    }
    cmQxSwitch* cur = order[position];
    // Binds as (n == 1 || leadsTo(...)) ? 0 : 1. A full row counts only if its last switch leads
    // back to the first; a lone switch needs no wire.
    if (position == n - 1) return n == 1 || leadsTo(cur, order[0]) ? 0 : 1;
    for (cmQxWire* w : cur->outWires) {
        cmQxSwitch* s = dynamic_cast<cmQxSwitch*>(w->toComponent);
        // Skips wires into a base partition and switches already placed, the current one included:
        // with position 2, places 0 to 2 are searched.
        if (s == nullptr || SWinSWs(s, order, order + position + 1)) continue;
        // A failed try needs no undoing, because places beyond position are not looked at and the
        // next candidate overwrites this one.
        order[position + 1] = s;
        if (computeBPOrderCycle(dimension, n, order, position + 1) == 0) return 0;
    }
    return 1;
}

// Finds the ring, turns it so that a two-way pair comes first, checks that the other places pair
// up across the ring, and folds it into the order along X. On failure order may already be
// rotated; the caller then searches anew from BPs[0].
int cmQxMachine::computeBPOrderXOrder(int dimension, int n, cmQxSwitch** order) {
    int rc = computeBPOrderCycle(dimension, n, order, -1);
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "QX: ERROR - computeBPOrderXOrder() cycle not detected at dim=%d, err=%d\n", dimension, rc);
        return rc;
    }
    if (n >= 2) {
        int found = 0;
        // The modulo lets the last switch pair with the first. If n is 4 and the pair is at places
        // 3 and 0, found becomes 4 and the rotation by 3 moves the pair to places 0 and 1.
        for (int i = 1; i <= n && found == 0; i++)
            if (joinedBothWays(order[i - 1], order[i % n])) found = i;
        if (found == 0) {
            splitWireError();
            return 1;
        }
        std::rotate(order, order + (found - 1), order + n);
    }
    // Places 0 and 1 are a pair by now, so the check starts at 2: for n = 8 it takes 2 with 7, 3
    // with 6 and 4 with 5. An odd n leaves one switch without a partner, place 3 for n = 5.
    for (int j = 2; j <= n / 2; j++)
        if (!joinedBothWays(order[j], order[n + 1 - j])) {
            splitWireError();
            return 1;
        }
    if (n >= 3) {
        std::vector<cmQxSwitch*> old(order, order + n);
        // Partners end up side by side: for n = 8 the ring 0 1 2 3 4 5 6 7 becomes 0 1 7 2 6 3 5
        // 4. The modulo matters for k = 0, where n - k would be one past the end.
        for (int k = 0; k < n / 2; k++) {
            order[2 * k] = old[(n - k) % n];
            order[2 * k + 1] = old[k + 1];
        }
        // For n = 5 the loop gives 0 1 4 2, and the switch without a partner, old[3], goes last.
        if (n % 2 == 1) order[n - 1] = old[(n + 1) / 2];
    }
    return 0;
}

int cmQxMachine::orderBPsRelativeToTopology(int dimension) {
    const int n = extent(dimension);
    std::vector<cmQxSwitch*> order(static_cast<size_t>(n), nullptr);
    // The 1 for Y and Z is no error; it sends them to the plain ring search. X falls back to that
    // search too when its split cables do not check out, and then takes the order of the ring
    // itself.
    int rc = dimension == QX_DIM_X ? computeBPOrderXOrder(dimension, n, order.data()) : 1;
    if (rc != 0) rc = computeBPOrderCycle(dimension, n, order.data(), -1);
    if (rc != 0) return rc;
    dprintfx(D_ALWAYS, 0, "KW: QX: orderBPsRelativeToTopology dim=%d dim_size=%d\n", dimension, n);
    for (cmQxSwitch* s : order) dprintfx(D_ALWAYS, 0, "KW: QX: switch=%s bp=%s\n", s->id.chars(), s->bp->id.chars());
    applyBPOrder(order.data(), dimension);
    return 0;
}

int cmQxMachine::orderBPsRelativeToTopology() {
    // Every base partition needs its switch of each dimension: the searches
    // start at them.
    const int count = machineSize.x * machineSize.y * machineSize.z;
    for (int i = 0; i < count; i++)
        for (int d = QX_DIM_X; d <= QX_DIM_Z; d++)
            if (BPs[i]->getSwitch(d) == nullptr) {
                dprintfx(D_ALWAYS | D_CATALOG, 0, 40, 69, "QX: ERROR - BP %1$s has no switch of dimension %2$s.\n",
                         BPs[i]->id.chars(), enum_to_string(static_cast<qx_switch_dimension_t>(d)));
                return 1;
            }
    // Each pass rearranges BPs, so the next one starts its search at whatever partition then
    // stands at index 0. A dimension without a ring keeps the order it had.
    for (int d = QX_DIM_X; d <= QX_DIM_Z; d++) orderBPsRelativeToTopology(d);
    printBPOrders();
    return 0;
}

// Applies the order found on one line to all parallel lines: place i of the dimension takes the
// partitions that stood at the coordinate of order[i].
int cmQxMachine::applyBPOrder(cmQxSwitch** order, int dimension) {
    const int NX = machineSize.x, NY = machineSize.y, NZ = machineSize.z;
    const int n = NX * NY * NZ;
    std::vector<int> xmap(NX), ymap(NY), zmap(NZ);
    // Each map gives the old coordinate for a new one. The other two dimensions map to themselves
    // as long as kw_loc agrees with the index in BPs, which the last loop upholds. If order names
    // old places 0, 1, 3, 2, then xmap[2] is 3.
    for (int i = 0; i < NX; i++) xmap[i] = dimension == QX_DIM_X ? order[i]->bp->kw_loc.x : BPs[i]->kw_loc.x;
    for (int j = 0; j < NY; j++) ymap[j] = dimension == QX_DIM_Y ? order[j]->bp->kw_loc.y : BPs[j * NX]->kw_loc.y;
    for (int k = 0; k < NZ; k++) zmap[k] = dimension == QX_DIM_Z ? order[k]->bp->kw_loc.z : BPs[k * NX * NY]->kw_loc.z;
    // The new arrangement is built aside and BPs is changed only once it is complete, so a bad
    // order leaves the model as it was.
    std::vector<cmQxBP*> arranged(static_cast<size_t>(n), nullptr);
    std::vector<bool> taken(static_cast<size_t>(n), false);
    bool complete = true;
    for (int z = 0; z < NZ && complete; z++)
        for (int y = 0; y < NY && complete; y++)
            for (int x = 0; x < NX && complete; x++) {
                // x runs fastest: in a 4 x 2 x 2 machine the place (3, 1, 1) is 3 + 4 + 8 = 15.
                const int from = xmap[x] + NX * ymap[y] + NX * NY * zmap[z];
                // Each base partition takes one place: an order that names
                // one twice would lose another.
                complete = from >= 0 && from < n && BPs[from] != nullptr && !taken[from];
                if (complete) {
                    taken[from] = true;
                    arranged[x + NX * y + NX * NY * z] = BPs[from];
                }
            }
    if (!complete) {
        dprintfx(D_ALWAYS, 0, "QX: ERROR - applyBPOrder() BP structure missing BP. Perhaps order[] is corrupt\n");
        return 1;
    }
    for (int z = 0; z < NZ; z++)
        for (int y = 0; y < NY; y++)
            for (int x = 0; x < NX; x++) {
                const int index = x + NX * y + NX * NY * z;
                cmQxBP* bp = arranged[index];
                BPs[index] = bp;
                bp->kw_loc = Size3D(x, y, z);
                // rmToKWloc leads from rm_loc, which does not change here, to the place in BPs, so
                // it must be rewritten with each move.
                rmToKWloc[bp->rm_loc.x + NX * bp->rm_loc.y + NX * NY * bp->rm_loc.z] = index;
            }
    return 0;
}

void cmQxMachine::printBPOrders() {
    const int NX = machineSize.x, NY = machineSize.y, NZ = machineSize.z;
    auto line = [&](int x, int y, int z) {
        const int i = x + NX * y + NX * NY * z;
        dprintfx(D_ALWAYS, 0, "KW: QX: BPs[%d]=%s\n", i, BPs[i]->id.chars());
    };
    dprintfx(D_ALWAYS, 0, "KW: QX: %d BPs ordered along X-lines:\n", NX * NY * NZ);
    for (int z = 0; z < NZ; z++)
        for (int y = 0; y < NY; y++)
            for (int x = 0; x < NX; x++) line(x, y, z);
    dprintfx(D_ALWAYS, 0, "KW: QX: %d BPs ordered along Y-lines:\n", NX * NY * NZ);
    for (int z = 0; z < NZ; z++)
        for (int x = 0; x < NX; x++)
            for (int y = 0; y < NY; y++) line(x, y, z);
    dprintfx(D_ALWAYS, 0, "KW: QX: %d BPs ordered along Z-lines:\n", NX * NY * NZ);
    for (int y = 0; y < NY; y++)
        for (int x = 0; x < NX; x++)
            for (int z = 0; z < NZ; z++) line(x, y, z);
}

// Keeps the line sorted by the wires' operator<. A wire that compares equal goes in front of its
// equals; none is dropped.
void cmQxMachine::insertWireToWireIndex(cmQxWire* wire, WireLine& line) {
    auto at = std::lower_bound(line.begin(), line.end(), wire, [](cmQxWire* a, cmQxWire* b) { return *a < *b; });
    line.insert(at, wire);
}

// Has to run after the ordering, as a wire is filed under the place its partition now has in BPs.
// The lines are only added to, so they must be empty at the start.
void cmQxMachine::computeWireIndices() {
    const int NX = machineSize.x, NY = machineSize.y, NZ = machineSize.z;
    for (int x = 0; x < NX; x++)
        for (int y = 0; y < NY; y++)
            for (int z = 0; z < NZ; z++) {
                cmQxBP* bp = BPs[x + NX * y + NX * NY * z];
                auto lineOf = [&](int d) -> WireLine& {
                    return d == QX_DIM_X ? wireIndexToWire_X[y][z]
                                         : d == QX_DIM_Y ? wireIndexToWire_Y[x][z] : wireIndexToWire_Z[x][y];
                };
                for (cmQxSwitch* s : bp->switches)
                    for (cmQxWire* w : s->outWires) insertWireToWireIndex(w, lineOf(s->dimension));
                // These wires start at no switch that could give the dimension, so the wire itself
                // is asked.
                for (cmQxWire* w : bp->wiresFromBP) insertWireToWireIndex(w, lineOf(w->qxDimension()));
            }
    // Numbering waits until all wires are in, because an insertion shifts those behind it.
    // lineIndex is then the wire's place in its line and its index into a wire mask.
    auto number = [](WireLine** table, int first, int second) {
        for (int a = 0; a < first; a++)
            for (int b = 0; b < second; b++)
                for (size_t i = 0; i < table[a][b].size(); i++) table[a][b][i]->lineIndex = static_cast<int>(i);
    };
    number(wireIndexToWire_X, NY, NZ);
    number(wireIndexToWire_Y, NX, NZ);
    number(wireIndexToWire_Z, NX, NY);
    if (dprintf_flag_is_set(D_FULLDEBUG, 0)) {
        printWireIndex(wireIndexToWire_X, NY, NZ, "X");
        printWireIndex(wireIndexToWire_Y, NX, NZ, "Y");
        printWireIndex(wireIndexToWire_Z, NX, NY, "Z");
    }
}
