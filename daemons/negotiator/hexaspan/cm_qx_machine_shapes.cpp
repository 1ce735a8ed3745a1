// The shapes of each size in base partitions, their orientations in the
// machine, and the order the placement tries them in.
#include <algorithm>

#include "foundation/log/kw_debug.h"
#include "hexaspan/cm_qx_machine.h"
#include "hexaspan/qx_reasons.h"

namespace {

// Orders shapes by the placement's preference: spanning the whole machine
// along Y and Z first, then one base partition thick along Y or Z, then
// the larger Y + Z.
struct shape_compare_rot_pref {
    const cmQxMachine* machine;
    long long score(const Size3D& s) const {
        long long v = 0;
        if (s.y == machine->machineSize.y) v += 10000000;
        if (s.z == machine->machineSize.z) v += 10000000;
        if (s.y == 1) v += 1000000;
        if (s.z == 1) v += 1000000;
        return v + 1000LL * (s.y + s.z) + 999 - static_cast<long long>(s.x) * s.y * s.z;
    }
    bool operator()(const Size3D& a, const Size3D& b) const { return score(a) > score(b); }
};

}  // namespace

void cmQxMachine::computeSizeToShapes() {
    int ext[3] = {machineSize.x, machineSize.y, machineSize.z};
    std::sort(ext, ext + 3);
    const int a = ext[0], b = ext[1], c = ext[2];
    const int n = machineSize.x * machineSize.y * machineSize.z;
    for (int i = 1; i <= a; i++)
        for (int j = i; j <= b; j++)
            for (int k = j; k <= c; k++) sizeToShapes[i * j * k].push_back(Size3D(i, j, k));
    for (int s = n - 1; s >= 0; s--)
        if (sizeToShapes[s].empty()) sizeToShapes[s] = sizeToShapes[s + 1];
}

void cmQxMachine::addValidRotationsOf(const Size3D& shape, std::vector<Size3D>& out) {
    const int p = shape.x, q = shape.y, r = shape.z;
    const Size3D orientations[6] = {Size3D(p, q, r), Size3D(p, r, q), Size3D(q, r, p),
                                    Size3D(q, p, r), Size3D(r, p, q), Size3D(r, q, p)};
    for (const Size3D& o : orientations) {
        if (std::find(out.begin(), out.end(), o) != out.end()) continue;
        if (o.x <= machineSize.x && o.y <= machineSize.y && o.z <= machineSize.z) {
            out.push_back(o);
            continue;
        }
        char text[256];
        snprintf(text, sizeof(text), "shape %dx%dx%d does not fit machine %dx%dx%d.\n", o.x, o.y, o.z, machineSize.x,
                 machineSize.y, machineSize.z);
        dprintfx(D_FULLDEBUG, 0, "QX: addValidRotationsOf: %s", text);
        QxReasons::add(string(text));
    }
}

void cmQxMachine::sortShapesByRotationPreference(std::vector<Size3D>& shapes) {
    std::sort(shapes.begin(), shapes.end(), shape_compare_rot_pref{this});
}
