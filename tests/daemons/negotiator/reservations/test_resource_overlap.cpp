// overlap_resource: which resources two reservations hold at given start
// times (their own, an alternate machine list or an alternate partition)
// and whether those meet.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "records/job/recurring_schedule.h"
#include "records/job/reservation.h"
#include "records/machine/qx_partition.h"
#include "reservations/reservation_queues.h"

namespace {

const long kFrom = 1800000000;  // the schedules are anchored from here

// Fills the id and base partitions only. The caller gets the object without a reference of its own
// and has to take one, as made() and make do.
QxPartition* partition(const char* id, const std::vector<const char*>& bps)
{
    QxPartition* p = new QxPartition();
    p->id = id;
    for (const char* b : bps)
        p->bpIds.insert(b);
    return p;
}

// One row's two reservations, built afresh so that nothing carries over between rows. The pair
// holds a reference to each partition it was given; the destructor body drops them before a and b
// are destroyed.
struct Pair {
    Reservation a, b;
    std::vector<QxPartition*> partitions;
    long t0 = 0;  // a's occurrence 0

    Pair()
    {
        a.id = "s.1.r";
        b.id = "s.2.r";
    }
    ~Pair()
    {
        for (QxPartition* p : partitions)
            p->rel_ref("test");
    }
    // Takes the reference that the destructor gives back, and returns its argument so that a row
    // can create and assign a partition in one expression.
    QxPartition* made(QxPartition* p)
    {
        p->get_ref("test");
        partitions.push_back(p);
        return p;
    }
    static void nodes(Reservation& r, const std::vector<const char*>& names)
    {
        for (const char* n : names)
            r.reserved_nodes.insert(n);
    }
    // Gives a a daily schedule and sets t0, so it has to run before a row uses t0. In rows without
    // it t0 stays 0 and ta is the whole time passed.
    void recurringA()
    {
        a.recurringSchedule.set("0 10 * * *", kFrom);
        t0 = a.recurringSchedule.timeAtIndex(0);
    }
};

TEST(ResourceOverlap, OwnAndAlternateResourcesAreComparedAtTheGivenTimes)
{
    struct Row {
        const char* what;
        std::function<void(Pair&)> build;
        long ta;  // seconds after a's occurrence 0
        // 1 when the resources meet, 0 when they are apart, -1 when an alternate partition that
        // applies is null.
        int expected;
    };
    // a recurring on own, b on theirs, a's alternate machines a day on.
    const auto recurring = [](const char* own, const char* theirs, std::vector<string> machines) {
        // Captures by value because the closure outlives this call's parameters; mutable lets the
        // copied list be passed on as non-const.
        return [=](Pair& p) mutable {
            p.recurringA();
            Pair::nodes(p.a, {own});
            Pair::nodes(p.b, {theirs});
            // With own m1, b on m1 and alternate m4, time 86400 hits the alternate's start and
            // compares m4 with m1, giving 0. Time 86401 misses it by a second, so m1 meets m1 and
            // the result is 1.
            p.a.addAlternate(p.t0 + 86400, machines);
        };
    };
    const std::vector<Row> rows = {
        {"one-time reservations on a common machine", [](Pair& p) {
             Pair::nodes(p.a, {"m1", "m2"});
             Pair::nodes(p.b, {"m3", "m2"});
         }, 0, 1},
        {"one-time reservations on disjoint machines", [](Pair& p) {
             Pair::nodes(p.a, {"m1"});
             Pair::nodes(p.b, {"m2"});
         }, 0, 0},
        {"names differ in letter case only", [](Pair& p) {
             Pair::nodes(p.a, {"m1"});
             Pair::nodes(p.b, {"M1"});
         }, 0, 0},
        {"two machine reservations without reserved node names", [](Pair&) {}, 0, 0},
        {"alternate machines at the time replace the own ones", recurring("m1", "m1", {"m4"}), 86400, 0},
        {"alternate machines at the time meet b", recurring("m1", "m4", {"m4"}), 86400, 1},
        {"a time that is not exactly an alternate start uses the own machines", recurring("m1", "m1", {"m4"}),
         86401, 1},
        {"an empty alternate machine list counts as the own names", recurring("m1", "m1", {}), 86400, 1},
        {"a one-time reservation never uses its alternates", [](Pair& p) {
             Pair::nodes(p.a, {"m1"});
             Pair::nodes(p.b, {"m1"});
             std::vector<string> other{"m4"};
             // Filed for time 0, exactly the time this row asks about. If the alternate applied,
             // m4 against m1 would give 0; the expected 1 shows that the own machines count.
             p.a.addAlternate(0, other);
         }, 0, 1},
        {"partitions sharing a base partition", [&](Pair& p) {
             p.a.setReservationQxPartition(p.made(partition("P1", {"R000", "R001"})));
             p.b.setReservationQxPartition(p.made(partition("P2", {"R001"})));
         }, 0, 1},
        {"partitions apart, machines in common: partitions decide", [&](Pair& p) {
             p.a.setReservationQxPartition(p.made(partition("P1", {"R000"})));
             p.b.setReservationQxPartition(p.made(partition("P2", {"R001"})));
             // A common machine name that would give 1 if names were compared; R000 against R001
             // gives the expected 0.
             Pair::nodes(p.a, {"m1"});
             Pair::nodes(p.b, {"m1"});
         }, 0, 0},
        {"a partition against b without one", [&](Pair& p) {
             // Here a names no machines and b has no partition, so there is nothing to meet; the
             // row expects a plain 0, not the -1 of a null alternate.
             p.a.setReservationQxPartition(p.made(partition("P1", {"R000"})));
             Pair::nodes(p.b, {"m1"});
         }, 0, 0},
        {"own partition with a null alternate partition at the time", [&](Pair& p) {
             p.recurringA();
             p.a.setReservationQxPartition(p.made(partition("P1", {"R000"})));
             // Times and partitions are parallel lists, so both get an entry and the null
             // partition belongs to this start.
             p.a.alternateTimes.push_back(p.t0 + 86400);
             p.a.alternatePartitions.push_back(nullptr);
         }, 86400, -1},
        {"own partition with an alternate partition apart from b's", [&](Pair& p) {
             p.recurringA();
             // The own partitions would meet on R000; the alternate on R009 takes a's place at
             // that time and turns the result to 0.
             p.a.setReservationQxPartition(p.made(partition("P1", {"R000"})));
             p.b.setReservationQxPartition(p.made(partition("P1", {"R000"})));
             p.a.addAlternate(p.t0 + 86400, p.made(partition("P9", {"R009"})));
         }, 86400, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Pair p;
        // Runs before the call below because it may set p.t0, which goes into a's time.
        r.build(p);
        EXPECT_EQ(overlap_resource(&p.a, p.t0 + r.ta, &p.b, 0), r.expected);
    }
}

// Only a's own partition chooses the comparison: a machine reservation a
// against a partition reservation b compares names.
TEST(ResourceOverlap, OnlyTheFirstReservationsOwnPartitionChoosesPartitionsOverNames)
{
    Pair p;
    Pair::nodes(p.a, {"m1"});
    Pair::nodes(p.b, {"m1"});
    p.b.setReservationQxPartition(p.made(partition("P1", {"R000"})));
    // The result depends on the argument order. With a first, which has no partition, m1 meets m1.
    // With b first, its partition is compared with a, which has none, and the common name no
    // longer counts.
    EXPECT_EQ(overlap_resource(&p.a, 0, &p.b, 0), 1);
    EXPECT_EQ(overlap_resource(&p.b, 0, &p.a, 0), 0);
}

// Partitions compared component by component: small partitions on one
// base partition meet only on a common node card (half cards only on a
// common I/O node), and a wire in common is an overlap without a common
// base partition.
TEST(ResourceOverlap, PartitionsMeetOnlyOnACommonComponent)
{
    // An empty cards list stands for whole base partitions, and ionodes are given only for half a
    // node card. Sizes in the rows follow from that: 512 for each base partition, 128 for four
    // node cards, 16 for a half.
    struct Side {
        const char* id;
        std::vector<const char*> bps, cards, ionodes, wires;
        int size;
    };
    struct Row {
        const char* what;
        Side a, b;
        bool expected;
    };
    // Two rows mark the limits. The same id is an overlap even when one side lists no components.
    // N03 with J111 on both R000 and R001 is none, since card and I/O node names count only within
    // a common base partition.
    const std::vector<Row> rows = {
        {"whole base partitions in common", {"P1", {"R000", "R001"}, {}, {}, {}, 1024},
         {"P2", {"R001"}, {}, {}, {}, 512}, true},
        {"whole base partitions apart", {"P1", {"R000"}, {}, {}, {}, 512}, {"P2", {"R001"}, {}, {}, {}, 512}, false},
        {"the same id", {"P1", {"R000"}, {}, {}, {}, 512}, {"P1", {}, {}, {}, {}, 0}, true},
        {"a pass-through wire in common", {"P1", {"R000", "R002"}, {}, {}, {"W1"}, 1024},
         {"P2", {"R001", "R003"}, {}, {}, {"W1"}, 1024}, true},
        {"a small partition on a whole one's base partition", {"P1", {"R000"}, {"N00", "N01", "N02", "N03"}, {}, {}, 128},
         {"P2", {"R000"}, {}, {}, {}, 512}, true},
        {"quarters apart on one base partition", {"P1", {"R000"}, {"N00", "N01", "N02", "N03"}, {}, {}, 128},
         {"P2", {"R000"}, {"N04", "N05", "N06", "N07"}, {}, {}, 128}, false},
        {"one node card in common", {"P1", {"R000"}, {"N00", "N01", "N02", "N03"}, {}, {}, 128},
         {"P2", {"R000"}, {"N03"}, {"J112"}, {}, 16}, true},
        {"the two halves of a node card", {"P1", {"R000"}, {"N03"}, {"J111"}, {}, 16},
         {"P2", {"R000"}, {"N03"}, {"J112"}, {}, 16}, false},
        {"one half of a node card twice", {"P1", {"R000"}, {"N03"}, {"J111"}, {}, 16},
         {"P2", {"R000"}, {"N03"}, {"J111"}, {}, 16}, true},
        {"the same node card name on other base partitions", {"P1", {"R000"}, {"N03"}, {"J111"}, {}, 16},
         {"P2", {"R001"}, {"N03"}, {"J111"}, {}, 16}, false},
    };
    const auto make = [](const Side& s) {
        QxPartition* p = partition(s.id, s.bps);
        for (const char* c : s.cards) p->nodeCardIds.insert(c);
        for (const char* c : s.ionodes) p->ionodeIds.insert(c);
        for (const char* c : s.wires) p->wireIds.insert(c);
        p->size = s.size;
        // partition() takes no reference, so this one keeps the object until the rel_ref at the
        // end of the row.
        p->get_ref("test");
        return p;
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        QxPartition* a = make(r.a);
        QxPartition* b = make(r.b);
        EXPECT_EQ(partitions_overlap(a, b), r.expected);
        // Unlike overlap_resource, this comparison must give the same answer in both orders.
        EXPECT_EQ(partitions_overlap(b, a), r.expected);
        a->rel_ref("test");
        b->rel_ref("test");
    }
    // Two null pointers are not treated as the same partition.
    EXPECT_FALSE(partitions_overlap(nullptr, nullptr));
}

}  // namespace
