// The scheduling model's topology: the base partitions ordered along the
// cabling (the X fold of the split cables), the wires of each line in
// order, the shapes of each size and their orientations, the wiring search
// and the tables of wirings.
#include <algorithm>

#include "hexaspan/qx_reasons.h"
#include "qx_model_fixture.h"

namespace {

// Loads simulated cabling into a cmQxMachine and compares what the model derives from it with
// results worked out by hand. Some tests first alter the cabling in a QxDescriptionBuilder, pass
// it to the fixture's load and then read the base partitions, wire lines and wiring tables of the
// loaded machine. Others fill in a bare machine or single records and call one step of the
// computation directly. The static helpers turn bit masks into position lists and text into masks,
// so that expectations read as sets such as {0, 3}.
class QxTopology : public QxModelTest {
protected:
    // The set positions of a mask.
    static std::vector<int> positions(const QxBitVector& m) {
        // Positions come out ascending, 1001 as {0, 3}, so a set to compare with must be written
        // in ascending order too.
        std::vector<int> out;
        for (size_t i = 0; i < m.size(); i++)
            if (m[i]) out.push_back(static_cast<int>(i));
        return out;
    }
    // The table's own order is kept, so a comparison with a literal list checks the order of the
    // records as well as their sets.
    static std::vector<std::vector<int>> sets(const cmQxMachine::WiringList& l) {
        std::vector<std::vector<int>> out;
        for (const cmQxWiring& w : l) out.push_back(positions(w.bp_mask));
        return out;
    }
    static QxBitVector mask(const char* bits) {
        // The first character is position 0 and the text's length is the mask's length, so zeros
        // at either end count.
        QxBitVector v;
        for (const char* c = bits; *c; c++) v.push_back(*c == '1');
        return v;
    }
};

TEST_F(QxTopology, TheXFoldTurnsTheRingIntoTheIntendedOrder) {
    for (int n : {1, 2, 5, 8}) {
        // A new capture for each size keeps the counts below to this one load.
        LogCapture log(D_ALWAYS);
        QxDescriptionBuilder d(n, 2, 1);
        cmQxMachine m;
        ASSERT_EQ(load(d, m), 0) << n;
        for (int y = 0; y < 2; y++)
            for (int p = 0; p < n; p++) {
                // X runs fastest and the Z extent is 1, so with n = 5 position 2 of row 1 is entry
                // 7.
                cmQxBP* b = m.BPs[p + n * y];
                EXPECT_EQ(b->id.chars(), QxDescriptionBuilder::bpName(d.locationOf(p), y, 0)) << n << " " << p;
                EXPECT_TRUE(b->kw_loc == Size3D(p, y, 0)) << n << " " << p;
                // The way back: rmToKWloc is indexed by rm_loc, again with x fastest, and yields
                // an index into BPs, which must lead to the same object.
                EXPECT_EQ(m.BPs[m.rmToKWloc[b->rm_loc.x + n * b->rm_loc.y]], b) << n << " " << p;
            }
        // One line is expected although there are two rows in Y: the order is reported once for
        // the dimension, not once for each row.
        EXPECT_EQ(log.count("KW: QX: orderBPsRelativeToTopology dim=0 dim_size=" + std::to_string(n)), 1) << n;
        EXPECT_EQ(log.count("split wires incorrectly configured"), 0) << n;
    }
    // Five: the ring visits 0 1 3 4 2, the fold gives c0 c1 c4 c2 c3.
    QxDescriptionBuilder five(5, 1, 1);
    // The list runs by column, not by position: column 4 sits at position 2, which moves columns 2
    // and 3 to positions 3 and 4.
    EXPECT_EQ((std::vector<int>{five.positionOf(0), five.positionOf(1), five.positionOf(2), five.positionOf(3),
                                five.positionOf(4)}),
              (std::vector<int>{0, 1, 3, 4, 2}));
}

TEST_F(QxTopology, SplitCablesThatFailTheChecksLeaveThePlainRingOrder) {
    LogCapture log(D_ALWAYS);
    QxDescriptionBuilder d(4, 1, 1);
    auto& w = d.machine.wires;
    // The split cables are recognised by an id ending in ".s". The length test comes first because
    // substr with a start beyond the end would throw on a very short id.
    w.erase(std::remove_if(w.begin(), w.end(),
                           [](const qxsim::Wire& x) { return x.id.size() > 2 && x.id.substr(x.id.size() - 2) == ".s"; }),
            w.end());
    cmQxMachine m;
    // Failing the split cable checks is reported in the log but does not fail the load.
    ASSERT_EQ(load(d, m), 0);
    EXPECT_EQ(log.count("QX: ERROR - computeBPOrderXOrder() QX split wires incorrectly configured."), 1);
    for (int x = 0; x < 4; x++) EXPECT_EQ(m.BPs[x]->id.chars(), QxDescriptionBuilder::bpName(x, 0, 0)) << x;
}

TEST_F(QxTopology, CablingThatCannotBeWiredFailsWithItsCode) {
    LogCapture log(D_ALWAYS);
    // A switch whose base partition the model does not know.
    cmQxMachine lone;
    // Built by hand on a machine that was not loaded, so the lookup of R999 has no base partition
    // to find.
    cmQxSwitch* stray = new cmQxSwitch;
    stray->id = "X_R999";
    stray->bpId = "R999";
    ContextList<QxSwitch>::cursor_t sc = nullptr;
    lone.switchList.insert_last(stray, sc);
    EXPECT_EQ(lone.wireBPsAndSwitches(), 1);
    EXPECT_EQ(log.count("QX: ERROR - bp R999 assigned to switch X_R999 is not found in bp hash."), 1);
    struct Row {
        const char* from;
        const char* to;
        const char* line;
    } rows[] = {
        {"R000", "R100", "QX: ERROR - Inconsistent data. Wire bad connects BP R000 to BP R100. Illegal to connect two BPs."},
        {"X_R000", "Y_R000", "QX: ERROR - Inconsistent data. Wire bad connects switch=X_R000 dim=0 to switch=Y_R000 dim=1 of different dimensions."},
    };
    for (const Row& r : rows) {
        // Each row starts from new cabling and a new machine, so the one wire added is what makes
        // the load return 1.
        QxDescriptionBuilder bad(2, 1, 2);
        qxsim::Wire w;
        w.id = "bad";
        w.from = r.from;
        w.to = r.to;
        bad.machine.wires.push_back(w);
        cmQxMachine fresh;
        log.clear();
        EXPECT_EQ(load(bad, fresh), 1) << r.line;
        EXPECT_EQ(log.count(r.line), 1) << r.line;
    }
}

TEST_F(QxTopology, TheWiresOfALineRunAlongItAndByPortWithinABasePartition) {
    QxDescriptionBuilder d(8, 1, 1);
    cmQxMachine m;
    ASSERT_EQ(load(d, m), 0);
    const cmQxMachine::WireLine& line = m.wireIndexToWire_X[0][0];
    ASSERT_FALSE(line.empty());
    // Starting at -1 lets the first wire pass at position 0. The port is compared only once a
    // position repeats, by which time lastPort has been set.
    int lastPosition = -1, lastPort = -1;
    for (size_t i = 0; i < line.size(); i++) {
        cmQxWire* w = line[i];
        // A wire's index is its place in the line, and the wire masks of the wirings use that
        // index, so the two must agree.
        EXPECT_EQ(w->lineIndex, static_cast<int>(i));
        EXPECT_EQ(w->qxDimension(), QX_DIM_X);
        const int pos = w->fromBP()->kw_loc.x;
        EXPECT_GE(pos, lastPosition) << w->id.chars();
        // Ports are compared within one base partition only, as they may start low again at the
        // next. The comparison is strict, so a port listed twice would fail.
        if (pos == lastPosition) {
            EXPECT_GT(w->fromPort, lastPort) << w->id.chars();
        }
        lastPosition = pos;
        lastPort = w->fromPort;
    }
    // Every wire of the line once: three per base partition (into and out
    // of its switch, a ring cable) and the six split cables.
    EXPECT_EQ(static_cast<int>(line.size()), 8 * 3 + 6);
}

TEST_F(QxTopology, ShapesOfEachSizeAndTheirOrientations) {
    cmQxMachine m;
    // The shape table needs the extents and its storage but no cabling, so the size is set by hand
    // and the storage allocated before the shapes are computed.
    m.machineSize = Size3D(2, 2, 4);
    ASSERT_EQ(m.allocDataStructures(1), 0);
    m.computeSizeToShapes();
    auto shapes = [&](int s) {
        std::vector<std::string> out;
        for (const Size3D& x : m.sizeToShapes[s])
            out.push_back(std::to_string(x.x) + "x" + std::to_string(x.y) + "x" + std::to_string(x.z));
        return out;
    };
    // A size that no box fills exactly takes the shapes of the next volume that fits: 5 would need
    // 1x1x5, too long for 2x2x4, so it gets 1x2x3 of volume 6. In the same way 7 gets the shapes
    // of 8, 9 those of 12 and 13 those of 16. Size 0 is treated as 1.
    struct Row {
        int size;
        std::vector<std::string> shapes;
    } rows[] = {{0, {"1x1x1"}},          {1, {"1x1x1"}},          {3, {"1x1x3"}},          {4, {"1x1x4", "1x2x2"}},
                {5, {"1x2x3"}},          {6, {"1x2x3"}},          {7, {"1x2x4", "2x2x2"}}, {8, {"1x2x4", "2x2x2"}},
                {9, {"2x2x3"}},          {12, {"2x2x3"}},         {13, {"2x2x4"}},         {16, {"2x2x4"}}};
    for (const Row& r : rows) EXPECT_EQ(shapes(r.size), r.shapes) << r.size;
    std::vector<string> reasons;
    QxReasons::list = &reasons;
    // A cube has one orientation, so it must be listed once although its sides can be permuted six
    // ways. The box 1x2x2 has three, and the order expected is the one after sorting.
    struct Rot {
        Size3D shape;
        std::vector<std::string> sorted;
    } rots[] = {{Size3D(2, 2, 2), {"2x2x2"}}, {Size3D(1, 2, 2), {"2x2x1", "1x2x2", "2x1x2"}}};
    for (const Rot& r : rots) {
        std::vector<Size3D> v;
        // Finding the orientations and ordering them are separate steps, the first appending to v
        // and the second rearranging it.
        m.addValidRotationsOf(r.shape, v);
        m.sortShapesByRotationPreference(v);
        std::vector<std::string> got;
        for (const Size3D& x : v) got.push_back(std::to_string(x.x) + "x" + std::to_string(x.y) + "x" + std::to_string(x.z));
        EXPECT_EQ(got, r.sorted);
    }
    // On 1x2x4 only (1,1,3) fits; each misfit's reason once, however often
    // the shape is tried.
    cmQxMachine thin;
    thin.machineSize = Size3D(1, 2, 4);
    reasons.clear();
    std::vector<Size3D> v;
    // The same vector goes in twice, so the single entry afterwards shows that an orientation
    // already in it is not added again.
    for (int i = 0; i < 2; i++) thin.addValidRotationsOf(Size3D(1, 1, 3), v);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_TRUE(v[0] == Size3D(1, 1, 3));
    EXPECT_EQ(reasons, (std::vector<string>{string("shape 1x3x1 does not fit machine 1x2x4.\n"),
                                            string("shape 3x1x1 does not fit machine 1x2x4.\n")}));
    // On 4x4x8 the box 1x4x4 is tried as 4x4x1, 1x4x4, 4x1x4.
    cmQxMachine big;
    big.machineSize = Size3D(4, 4, 8);
    std::vector<Size3D> b;
    big.addValidRotationsOf(Size3D(1, 4, 4), b);
    big.sortShapesByRotationPreference(b);
    ASSERT_EQ(b.size(), 3u);
    EXPECT_TRUE(b[0] == Size3D(4, 4, 1));
    EXPECT_TRUE(b[1] == Size3D(1, 4, 4));
    EXPECT_TRUE(b[2] == Size3D(4, 1, 4));
    // The list is a local of this test, so the shared pointer must let go of it before it is
    // destroyed.
    QxReasons::list = nullptr;
}

TEST_F(QxTopology, MaskHelpersAndTheWiringRecordsText) {
    // In 1001 the run goes over the end, from 3 to 0, so a mesh starts at 3 while a torus starts
    // at the lowest set position, 0. The empty mask counts as contiguous both ways and starts at
    // 0.
    struct Row {
        const char* mask;
        bool contiguous, wrap;
        int meshStart, torusStart;
    } rows[] = {{"1001", false, true, 3, 0}, {"0110", true, false, 1, 1}, {"1111", true, false, 0, 0},
                {"0000", true, true, 0, 0}};
    for (const Row& r : rows) {
        QxBitVector m = mask(r.mask);
        EXPECT_EQ(is_contiguous(m), r.contiguous) << r.mask;
        EXPECT_EQ(is_contiguous_wrap(m), r.wrap) << r.mask;
        EXPECT_EQ(getFirstBPinMask(QX_MESH, m), r.meshStart) << r.mask;
        EXPECT_EQ(getFirstBPinMask(QX_TORUS, m), r.torusStart) << r.mask;
    }
    EXPECT_EQ(int_to_bit_vector(6, 4), mask("0110"));
    cmQxBP r1, r2;
    r1.id = "R1";
    r2.id = "R2";
    cmQxWire w1, w2;
    w1.id = "W1";
    w1.lineIndex = 1;
    w2.id = "W2";
    w2.lineIndex = 2;
    cmQxWiring w;
    w.bp_mask = mask("011");
    w.wire_mask = mask("000");
    // setWires sets the bit at each wire's lineIndex: indices 1 and 2 turn 000 into 011. The mask
    // has its full length before the call.
    w.setWires({&w1, &w2}, {&r1, &r2});
    // The long text adds the counts and ids of base partitions and wires and ends in a blank. The
    // short one stops after the indices.
    EXPECT_STREQ(w.toString(true).chars(), "bp_mask: 011 wire_mask: 011 1 2 : 2 BPs R1 R2 : 2 wires W1 W2 ");
    EXPECT_STREQ(w.toString(false).chars(), "bp_mask: 011 wire_mask: 011 1 2");
}

TEST_F(QxTopology, TheWiringSearchOfARing) {
    QxDescriptionBuilder d(1, 4, 1);
    cmQxMachine m;
    ASSERT_EQ(load(d, m), 0);
    // A mesh run of n needs n - 1 cables and 2n - 2 wires at the base partitions, as each end uses
    // one: 3 for two, 6 for three. A torus uses both wires of each, so one base partition alone
    // takes 2 and closes its loop in its own switch.
    struct Row {
        const char* mask;
        int connection;
        int wires;
        std::vector<std::string> bps;
    } rows[] = {
        {"1000", QX_MESH, 0, {"R000"}},
        {"1000", QX_TORUS, 2, {"R000"}},
        // Through the switches of R010 and R030: four cables and the two
        // base partitions' wires.
        {"1010", QX_TORUS, 8, {"R000", "R020"}},
        {"1001", QX_MESH, 3, {"R030", "R000"}},
        {"1110", QX_MESH, 6, {"R000", "R010", "R020"}},
    };
    for (const Row& r : rows) {
        std::vector<cmQxWire*> wires;
        std::vector<cmQxBP*> bps;
        // The search returns 0 when it has found a wiring. Both vectors are new for each row, so
        // the counts belong to that row alone.
        EXPECT_EQ(m.findWiring(QX_DIM_Y, r.connection, mask(r.mask), wires, bps), 0) << r.mask;
        EXPECT_EQ(static_cast<int>(wires.size()), r.wires) << r.mask;
        std::vector<std::string> ids;
        for (cmQxBP* b : bps) ids.push_back(b->id.chars());
        // The base partitions are listed in path order rather than by position, so the wrapped
        // mesh 1001 begins with R030.
        EXPECT_EQ(ids, r.bps) << r.mask;
    }
}

TEST_F(QxTopology, TheWiringTablesOfEachConnectionDimensionAndSize) {
    QxDescriptionBuilder d(8, 4, 1);
    cmQxMachine m;
    ASSERT_EQ(load(d, m), 0);
    // Y of four: the mesh runs and every torus pair.
    EXPECT_EQ(sets(m.wirings(QX_MESH, QX_DIM_Y, 1)),
              (std::vector<std::vector<int>>{{0, 1}, {1, 2}, {0, 3}, {2, 3}}));
    // The last index is the size less one, so 1 selects pairs. The lists run as the masks would
    // count with position 0 as the lowest bit: 3, 6, 9, 12 for the mesh, with 5 and 10 added for
    // the torus.
    EXPECT_EQ(sets(m.wirings(QX_TORUS, QX_DIM_Y, 1)),
              (std::vector<std::vector<int>>{{0, 1}, {0, 2}, {1, 2}, {0, 3}, {1, 3}, {2, 3}}));
    for (int dim : {QX_DIM_X, QX_DIM_Y}) {
        // With one base partition a mesh needs no wire at all, while a torus needs the two that
        // join it to its switch.
        const cmQxMachine::WiringList& mesh1 = m.wirings(QX_MESH, dim, 0);
        const cmQxMachine::WiringList& torus1 = m.wirings(QX_TORUS, dim, 0);
        EXPECT_EQ(static_cast<int>(mesh1.size()), m.extent(dim)) << dim;
        for (const cmQxWiring& w : mesh1) EXPECT_TRUE(w.wireIndices.empty()) << dim;
        for (const cmQxWiring& w : torus1) EXPECT_EQ(w.wireIndices.size(), 2u) << dim;
    }
    // X of eight: the contiguous sets, and those the fully connected loop
    // gives with one or two base partitions left out.
    auto find = [&](int conn, int k, std::vector<int> set) -> const cmQxWiring* {
        // The result points into the table's own list, so it is used before the filing at the end
        // of this test changes that list.
        for (const cmQxWiring& w : m.wirings(conn, QX_DIM_X, k - 1))
            if (positions(w.bp_mask) == set) return &w;
        return nullptr;
    };
    EXPECT_NE(find(QX_MESH, 3, {2, 3, 4}), nullptr);
    EXPECT_EQ(find(QX_MESH, 2, {0, 2}), nullptr) << "a set that is not contiguous and no loop's leaves none";
    // Seven in a mesh take 12 wires at the base partitions and 6 cables, 18 in all. Six would take
    // 10 and 5, but passing through the switch of one left out costs another cable, which makes
    // 16.
    struct Row {
        std::vector<int> set;
        size_t meshWires;
    } derived[] = {
        {{0, 1, 2, 3, 4, 6, 7}, 18},   // the loop less position 5
        {{0, 1, 2, 3, 6, 7}, 16},      // less 4 and 5, through the switch of 4
        {{0, 1, 4, 5, 6, 7}, 16},      // less 2 and 3, through the switch of 2
    };
    for (const Row& r : derived) {
        const cmQxWiring* mesh = find(QX_MESH, static_cast<int>(r.set.size()), r.set);
        const cmQxWiring* torus = find(QX_TORUS, static_cast<int>(r.set.size()), r.set);
        // Asserted rather than expected, because both pointers are dereferenced next.
        ASSERT_NE(mesh, nullptr) << r.set.size();
        ASSERT_NE(torus, nullptr) << r.set.size();
        EXPECT_EQ(mesh->wireIndices.size(), r.meshWires) << r.set.size();
        // Closing the loop adds the second wire of each end base partition and two cables.
        EXPECT_EQ(torus->wireIndices.size(), r.meshWires + 4) << r.set.size();
    }
    // Positions 0 and 1 are joined both ways: both cables, whichever the
    // wiring uses.
    const cmQxWiring* pair = find(QX_MESH, 2, {0, 1});
    ASSERT_NE(pair, nullptr);
    std::vector<int> out;
    // The result is the wiring's own indices followed by one more, that of the parallel cable the
    // wiring does not use.
    m.wireOrderWithExtraSplitWires(*pair, {0, 1}, out);
    EXPECT_EQ(out.size(), pair->wireIndices.size() + 1);
    EXPECT_TRUE(std::equal(pair->wireIndices.begin(), pair->wireIndices.end(), out.begin()));
    // Filing: the record with fewer wires stays, or takes the place.
    cmQxMachine::WiringList& l = m.wirings(QX_MESH, QX_DIM_X, 1);
    const size_t before = l.size();
    // The copy has the same bp_mask as the first record, so filing it meets that record. Setting
    // the whole wire_mask gives it as many wires as the mask can show.
    cmQxWiring more = l[0];
    more.wire_mask.assign(more.wire_mask.size(), true);
    // The dimension comes first here, whereas wirings takes the connection first.
    m.addNewWiring(QX_DIM_X, QX_MESH, more);
    EXPECT_EQ(l.size(), before);
    EXPECT_NE(l[0].wire_mask, more.wire_mask);
    // An empty wire_mask has the fewest wires possible, so this copy replaces the first record in
    // place and the list does not grow.
    cmQxWiring fewer = l[0];
    fewer.wire_mask.assign(fewer.wire_mask.size(), false);
    m.addNewWiring(QX_DIM_X, QX_MESH, fewer);
    EXPECT_EQ(l.size(), before);
    EXPECT_EQ(l[0].wire_mask, fewer.wire_mask);
}

TEST_F(QxTopology, ASetWithoutAWiringIsNotFiled) {
    LogCapture log(D_ALWAYS);
    QxDescriptionBuilder d(1, 4, 1);
    auto& w = d.machine.wires;
    // Only the cable that closes the ring is taken out. The load still succeeds, as a set without
    // a wiring is an ordinary outcome.
    w.erase(std::remove_if(w.begin(), w.end(), [](const qxsim::Wire& x) { return x.id == "Y_R030.Y_R000"; }), w.end());
    cmQxMachine m;
    ASSERT_EQ(load(d, m), 0);
    // Without the cable from 3 to 0 no loop closes and no mesh wraps.
    EXPECT_EQ(sets(m.wirings(QX_MESH, QX_DIM_Y, 1)), (std::vector<std::vector<int>>{{0, 1}, {1, 2}, {2, 3}}));
    EXPECT_TRUE(m.wirings(QX_TORUS, QX_DIM_Y, 1).empty());
    // The one mask is reported twice, in keeping with its absence from both the mesh and the torus
    // table.
    EXPECT_EQ(log.count("QX: findWiring() - no solution for \"1001\""), 2);
    // Over the sizes and both connections, an empty wire list is right just for a mesh of one.
    // Elsewhere it would mean that a failed search had been filed.
    for (int k1 = 0; k1 < 4; k1++)
        for (int conn : {QX_MESH, QX_TORUS})
            for (const cmQxWiring& x : m.wirings(conn, QX_DIM_Y, k1))
                EXPECT_TRUE(k1 == 0 && conn == QX_MESH ? x.wireIndices.empty() : !x.wireIndices.empty());
}

}  // namespace
