// Reservations in the backfill plan: which waiting reservations and
// occurrences a planned window files (once each), where their spaces go
// (an overdue set-up at V0's time, a set-up before V0 held from V0), the
// machines they hold in the planning spaces, and the ways records leave
// the plan again (cancel, clearing after a request, the start-of-cycle
// sweep that keeps only alternate-resource records).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cm/cm.h"
#include "file_text.h"
#include "foundation/log/kw_debug.h"
#include "model/cm_machine.h"
#include "negotiator_objects.h"
#include "records/machine/virtual_spaces.h"
#include "reservations/cm_reservation.h"
#include "scheduler/cluster_availability_v_space.h"
#include "scheduler/hard.h"
#include "scheduler/reservation_allocation.h"

namespace {

cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

const long NOW = 1800001200;  // twenty minutes past an hour

class ReservationSpaces : public ::testing::Test {
protected:
    void SetUp() override
    {
        d = &daemon_object();
        log.reset(new TempLogFile("vorax-res-spaces", D_ALWAYS, D_RESERVATION_HI));
        d->deleteClusterAvailabilityVSpace();
        virtual_spaces().startCycle(NOW);
        m1 = negotiator_objects::current_machine("vs1", machines);
        m2 = negotiator_objects::current_machine("vs2", machines);
        for (cmMachine* m : machines)
            m->reservation_occupancy.setReal(0, 31);
    }
    void TearDown() override
    {
        d->deleteClusterAvailabilityVSpace();
        for (int i = 0; i < d->resource_allocation_list.size(); i++)
            delete d->resource_allocation_list[i];
        d->resource_allocation_list.clear();
        for (int i = 0; i < d->change_resource_list.size(); i++)
            delete d->change_resource_list[i];
        d->change_resource_list.clear();
        for (cmReservation* r : made) {
            string id(r->id);
            d->global_reservation_path.dequeue(&id);
            r->removeAllMachines();
            r->rel_ref("test");
        }
        negotiator_objects::release_machines(*d, machines, true);
        log.reset();
    }
    // A registered one-time reservation on m1 (and m2 when asked), its
    // set-up `lead` seconds before its start.
    cmReservation* oneTime(const char* id, int state, long start, int duration, int lead = 300, bool both = false)
    {
        cmReservation* r = registered(id, start, duration, lead);
        r->reservationType = Reservation::ONE_TIME;
        r->reservationStatus = state;
        r->addMachine(m1);
        if (both)
            r->addMachine(m2);
        return r;
    }
    // An hourly reservation on m2, ten minutes long, from the first full
    // hour after NOW.
    cmReservation* hourly(const char* id)
    {
        cmReservation* r = registered(id, 0, 600, 300);
        r->reservationType = Reservation::RECURRING;
        r->reservationStatus = RESERVATION_WAITING;
        r->recurringSchedule.set(string("0 * * * *"), NOW);
        r->start = static_cast<int>(r->recurringSchedule.timeAtIndex(0));
        r->setupTime = r->start - 300;
        r->addMachine(m2);
        return r;
    }
    cmReservation* registered(const char* id, long start, int duration, int lead)
    {
        cmReservation* r = new cmReservation();
        r->get_ref("test");
        r->id = id;
        r->start = static_cast<int>(start);
        r->duration = duration;
        r->setupLead = lead;
        r->setupTime = static_cast<int>(start - lead);
        string key(r->id);
        d->global_reservation_path.enqueue(r, &key);
        made.push_back(r);
        return r;
    }
    // The start times of the filed records of r, in list order.
    std::vector<long> starts(cmReservation* r)
    {
        std::vector<long> out;
        for (int i = 0; i < d->resource_allocation_list.size(); i++)
            if (auto* a = dynamic_cast<ReservationAllocation*>(d->resource_allocation_list[i]))
                if (a->reservation == r)
                    out.push_back(a->startTime);
        return out;
    }
    // m's held count in each planning space, in time order.
    static std::vector<int> held(cmMachine* m)
    {
        std::vector<int> out;
        for (int i = 0; i < virtual_spaces().count(); i++)
            out.push_back(m->reservation_occupancy.getVirtual(i));
        return out;
    }
    int containers() { return d->availabilityVSpace ? d->availabilityVSpace->containerCount : 0; }

    cm* d = nullptr;
    Hard hard;
    cmMachine* m1 = nullptr;
    cmMachine* m2 = nullptr;
    std::vector<cmMachine*> machines;
    std::vector<cmReservation*> made;
    std::unique_ptr<TempLogFile> log;
};

TEST_F(ReservationSpaces, AWindowFilesTheWaitingOneTimeReservationsItMeetsOnce)
{
    struct Case {
        const char* id;
        int state;
        long start;  // set-up 300 s earlier, 600 s long
        bool filed;
    } cases[] = {
        {"w.inside", RESERVATION_WAITING, NOW + 1000, true},
        {"w.setup", RESERVATION_SETUP, NOW + 1000, false},
        {"w.active", RESERVATION_ACTIVE, NOW + 1000, false},
        {"w.shared", RESERVATION_ACTIVE_SHARED, NOW + 1000, false},
        {"w.setupAtEnd", RESERVATION_WAITING, NOW + 2300, false},  // set-up at the window's end
        {"w.endsAtStart", RESERVATION_WAITING, NOW - 600, false},   // ends at the window's start
    };
    for (const Case& c : cases)
        oneTime(c.id, c.state, c.start, 600);
    hard.insert_reservation_virtual_space(NOW, NOW + 2000, nullptr, -1, 0);
    hard.insert_reservation_virtual_space(NOW, NOW + 2000, nullptr, -1, 0);
    for (size_t i = 0; i < made.size(); i++)
        EXPECT_EQ(cases[i].filed ? 1u : 0u, starts(made[i]).size()) << cases[i].id;

    // V1 at its set-up holds m1 until its end; a space of its own.
    ASSERT_EQ(2, virtual_spaces().count());
    EXPECT_EQ(NOW + 700, virtual_spaces().startTime(1));
    EXPECT_EQ((std::vector<int>{0, 1}), held(m1));
    EXPECT_EQ((std::vector<int>{0, 0}), held(m2));
    // The availability space: the filed record, and the set-up and the
    // active reservations, which hold their machines now (not the shared
    // one, which lends them).
    EXPECT_EQ(3, containers());
}

TEST_F(ReservationSpaces, AnOverdueSetUpIsPlacedAtNowAndASetUpBeforeNowIsHeldFromNow)
{
    // Set-up 100 s ago while still waiting: the whole batch is placed by
    // the fake-start rule, so the record gets a space at V0's time.
    cmReservation* overdue = oneTime("f.overdue", RESERVATION_WAITING, NOW + 200, 600);
    hard.insert_reservation_virtual_space(NOW, NOW + 1000, nullptr, -1, 0);
    ReservationAllocation* a = hard.reservation_in_resource_list(overdue, NOW + 200);
    ASSERT_NE(nullptr, a);
    EXPECT_GE(a->virtualSpace, 1);
    EXPECT_EQ(NOW, virtual_spaces().startTime(a->virtualSpace));
    EXPECT_EQ(1, m1->reservation_occupancy.getVirtual(a->virtualSpace));

    // Without the rule a record whose set-up is before V0 has no space;
    // it is held from V0 rather than over a range from -1.
    cmReservation* late = oneTime("f.late", RESERVATION_WAITING, NOW + 100, 600, 300);
    late->removeAllMachines();
    late->addMachine(m2);
    SimpleVector<ResourceAllocation*> batch;
    std::vector<cmMachine*> on{m2};
    batch.insert(new ReservationAllocation(late, on, NOW + 100));
    hard.addReservationVirtualSpace(batch, false);
    ReservationAllocation* b = hard.reservation_in_resource_list(late);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(0, b->virtualSpace);
    EXPECT_EQ(1, m2->reservation_occupancy.getVirtual(0));
    const int spaces = virtual_spaces().count();
    hard.removeReservationAllocation(b);
    delete b;
    EXPECT_EQ(0, m2->reservation_occupancy.getVirtual(0)) << "given back";
    EXPECT_EQ(spaces, virtual_spaces().count()) << "V0 stays";
    EXPECT_EQ(nullptr, hard.reservation_in_resource_list(late));
}

TEST_F(ReservationSpaces, ARecurringReservationFilesItsOccurrencesButTheCancelledAndTheExcluded)
{
    cmReservation* r = hourly("r.hourly");
    const long t0 = r->recurringSchedule.timeAtIndex(0);
    const long end = t0 + 3 * 3600 + 1;  // set-ups of occurrences 0..3 begin before it
    auto at = [&](int n) { return r->recurringSchedule.timeAtIndex(n); };

    hard.insert_reservation_virtual_space(NOW, end, nullptr, -1, 0);
    EXPECT_EQ((std::vector<long>{at(0), at(1), at(2), at(3)}), starts(r));
    hard.clearReservationVirtualSpace();
    EXPECT_TRUE(starts(r).empty());
    EXPECT_EQ(1, virtual_spaces().count()) << "every space it made left with it";
    EXPECT_EQ(nullptr, d->availabilityVSpace);

    r->canceledOccurrences.insert(1);
    string id(r->id);
    hard.insert_reservation_virtual_space(NOW, end, &id, 3, 1);
    EXPECT_EQ((std::vector<long>{at(0), at(2)}), starts(r)) << "below 3, without the cancelled 1";
    hard.clearReservationVirtualSpace();

    string occ(r->id);
    occ += ".2";
    hard.insert_reservation_virtual_space(NOW, end, &occ, -1, 0);
    EXPECT_TRUE(starts(r).empty()) << "an occurrence id names the reservation";
}

TEST_F(ReservationSpaces, CancellingEndedOccurrencesRemovesOnlyTheirRecords)
{
    cmReservation* r = hourly("c.hourly");
    cmReservation* other = oneTime("c.other", RESERVATION_WAITING, NOW + 1000, 600);
    const long t0 = r->recurringSchedule.timeAtIndex(0);
    hard.insert_reservation_virtual_space(NOW, t0 + 2 * 3600 + 1, nullptr, -1, 0);
    ASSERT_EQ(3u, starts(r).size());
    const int spaces = virtual_spaces().count();

    r->historyPendingOccurrences = {1};
    hard.removeReservationAllocationfromResourcesAllocationList(r);
    EXPECT_EQ((std::vector<long>{t0, t0 + 7200}), starts(r));
    EXPECT_EQ(spaces - 1, virtual_spaces().count());
    EXPECT_EQ(1u, starts(other).size());

    r->historyPendingOccurrences.clear();
    hard.removeReservationAllocationfromResourcesAllocationList(r);
    EXPECT_TRUE(starts(r).empty());
    for (int v : held(m2))
        EXPECT_EQ(0, v) << "m2 free in every space";
    EXPECT_EQ(1u, starts(other).size());
    EXPECT_EQ(1, containers()) << "the other record's container alone";
}

TEST_F(ReservationSpaces, TheCycleSweepKeepsOnlyAlternateResourceRecords)
{
    cmReservation* plain = oneTime("s.plain", RESERVATION_WAITING, NOW + 1000, 600);
    cmReservation* alt = oneTime("s.alt", RESERVATION_WAITING, NOW + 5000, 600);
    cmReservation* changing = oneTime("s.changing", RESERVATION_WAITING, NOW + 9000, 600);
    hard.insert_reservation_virtual_space(NOW, NOW + 10000, nullptr, -1, 0);
    hard.reservation_in_resource_list(alt)->alternateResources = true;
    hard.reservation_in_resource_list(changing)->alternateResources = true;

    // A new cycle: the old plan and its space go first.
    d->deleteClusterAvailabilityVSpace();
    virtual_spaces().startCycle(NOW + 10);
    for (cmMachine* m : machines)
        m->reservation_occupancy.setReal(0, 31);
    string id(changing->id);
    hard.recover_alt_resource_reservation_occurrence(&id);

    EXPECT_TRUE(starts(plain).empty());
    EXPECT_EQ((std::vector<long>{NOW + 5000}), starts(alt));
    EXPECT_TRUE(starts(changing).empty());
    EXPECT_NE(nullptr, hard.reservation_in_change_resource_list(changing, NOW + 9000));
    EXPECT_EQ(nullptr, hard.reservation_in_change_resource_list(alt, NOW + 5000));
    ASSERT_EQ(2, virtual_spaces().count());
    EXPECT_EQ(NOW + 4700, virtual_spaces().startTime(1));
    EXPECT_EQ((std::vector<int>{0, 1}), held(m1));

    // After a request the plan is cleared, alternate records kept.
    oneTime("s.more", RESERVATION_WAITING, NOW + 2000, 600);
    hard.insert_reservation_virtual_space(NOW + 10, NOW + 3000, nullptr, -1, 1);
    hard.clearReservationVirtualSpace();
    EXPECT_EQ(1, d->resource_allocation_list.size());
    EXPECT_EQ((std::vector<long>{NOW + 5000}), starts(alt));
    EXPECT_EQ(nullptr, d->availabilityVSpace);
}

}  // namespace
