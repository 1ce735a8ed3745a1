// The machines a reservation holds: names with and without machine
// objects, the index and bitmap by machine number, the reservations each
// machine lists, occurrence objects that never register on machines, and
// the reservation that blocks a machine now.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cm/cm.h"
#include "file_text.h"
#include "foundation/log/kw_debug.h"
#include "model/cm_machine.h"
#include "negotiator_objects.h"
#include "reservations/cm_reservation.h"
#include "scheduler/reservation_allocation.h"
#include "startd_report.h"

namespace {

// The daemon object is built on the first call and then shared by the tests of this program, so
// whatever a test puts in its paths or lists must be taken out again before the next one runs.
cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

std::vector<std::string> names_of(const cmReservation* r)
{
    std::vector<std::string> out;
    for (int i = 0; i < r->reserved_nodes.size(); i++)
        out.push_back(r->reserved_nodes[i].chars());
    return out;
}

// Asks the machine for its list rather than reading the reservation, so a link that was made or
// dropped on one side only shows up.
std::vector<std::string> held_by(cmMachine* m)
{
    Vector<string> ids;
    m->build_reservation_list(ids);
    std::vector<std::string> out;
    for (int i = 0; i < ids.size(); i++)
        out.push_back(ids[i].chars());
    return out;
}

class ReservedMachines : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Called for its effect alone: the daemon object exists before the machines are made.
        daemon_object();
        log.reset(new TempLogFile("vorax-reserved-machines", D_ALWAYS | D_QUEUE, D_RESERVATION_HI));
        m1 = negotiator_objects::current_machine("rm1", machines);
        m2 = negotiator_objects::current_machine("rm2", machines);
    }
    void TearDown() override
    {
        // Reservations let go of their machines before the machines themselves are released below.
        // The rel_ref gives back the reference taken in reservation().
        for (cmReservation* r : made) {
            r->removeAllMachines();
            r->rel_ref("test");
        }
        negotiator_objects::release_machines(daemon_object(), machines, true);
        log.reset();
    }
    // The result is on none of the daemon's paths. A test that needs it there enqueues it and
    // dequeues it again itself, because TearDown only removes machines and drops the reference.
    cmReservation* reservation(const char* id, int start = 0)
    {
        cmReservation* r = new cmReservation();
        r->get_ref("test");
        r->id = id;
        r->start = start;
        made.push_back(r);
        return r;
    }
    // Checked next to resnodespath.count(), since the index and the bitmap must agree on how many
    // machines are held.
    static int bits(cmReservation* r) { return r->reservation_bitmap.ones(); }

    cmMachine* m1 = nullptr;
    cmMachine* m2 = nullptr;
    std::vector<cmMachine*> machines;
    std::vector<cmReservation*> made;
    std::unique_ptr<TempLogFile> log;
};

TEST_F(ReservedMachines, NamesWithoutMachinesAreKeptAndMachinesJoinOnceByName)
{
    cmReservation* r = reservation("h.1.r");
    Vector<string> list;
    // Four names, one of them twice, and a machine object for rm1 only: the names are kept as
    // given, while the index and the bitmap get one entry.
    for (const char* n : {"ghost1", "ghost2", "ghost1", "rm1"})
        list.insert(n);
    r->addMachines(list);
    EXPECT_EQ((std::vector<std::string>{"ghost1", "ghost2", "ghost1", "rm1"}), names_of(r));
    EXPECT_EQ(1, r->resnodespath.count());
    EXPECT_TRUE(r->reservation_bitmap.test(m1->machine_number));
    EXPECT_EQ(1, bits(r));
    EXPECT_EQ((std::vector<std::string>{"h.1.r"}), held_by(m1));

    // All machines go, every name stays; the machine comes back under its
    // name without a second one.
    r->removeAllMachines();
    EXPECT_EQ(4u, names_of(r).size());
    EXPECT_EQ(0, r->resnodespath.count());
    EXPECT_EQ(0, bits(r));
    EXPECT_TRUE(held_by(m1).empty());
    r->addMachine(m1);
    // The second call must change nothing: rm1 is already named, indexed and listed on the
    // machine, so the counts stay at 4 and 1.
    r->addMachine(m1);
    EXPECT_EQ(4u, names_of(r).size());
    EXPECT_EQ(1, r->resnodespath.count());
    EXPECT_EQ((std::vector<std::string>{"h.1.r"}), held_by(m1));

    // A machine whose name went by other means stays where it is.
    SimpleVector<string> gone;
    gone.insert("rm1");
    // Takes the name away but not the index entry. removeMachine then finds no name to remove,
    // logs that, and leaves the machine in the index, hence the count of 1.
    r->removeReservedNodes(gone);
    r->removeMachine(m1, 0);
    EXPECT_EQ(1, r->resnodespath.count());
    EXPECT_NE(log->text().find("rm1 is not found in reserved_nodes of reservation h.1.r"), std::string::npos);

    // Replacing with an empty list leaves nothing.
    SimpleVector<cmMachine*> none;
    r->addMachine(m1);   // its name again, so the replacement can release it
    // The ghost names go too, though no machine object stands behind them.
    r->replaceMachines(&none);
    EXPECT_TRUE(names_of(r).empty());
    EXPECT_EQ(0, r->resnodespath.count());
    EXPECT_EQ(0, bits(r));
    EXPECT_TRUE(held_by(m1).empty());
}

TEST_F(ReservedMachines, AnOccurrenceHoldsMachinesWithoutRegisteringOnThem)
{
    cmReservation* parent = reservation("h.2.r");
    cmReservation* o = reservation("h.2.r.0");
    // Set before any machine is added: an occurrence fills its own names, index and bitmap but
    // stays off the machines' lists, which name the parent alone.
    o->isOccurrence = 1;
    SimpleVector<cmMachine*> both;
    both.insert(m1);
    both.insert(m2);
    parent->addMachines(&both);
    o->addMachines(&both);
    EXPECT_EQ(2, o->resnodespath.count());
    EXPECT_EQ(2, bits(o));
    EXPECT_EQ((std::vector<std::string>{"h.2.r"}), held_by(m1));
    EXPECT_EQ((std::vector<std::string>{"h.2.r"}), held_by(m2));
    SimpleVector<cmMachine*> one;
    one.insert(m2);
    o->removeMachines(&one);
    EXPECT_EQ((std::vector<std::string>{"rm1"}), names_of(o));
    EXPECT_EQ((std::vector<std::string>{"h.2.r"}), held_by(m2)) << "the parent still holds it";
    // The parent was the only reservation m2 listed, so its list is now empty.
    parent->removeMachines(&one);
    EXPECT_TRUE(held_by(m2).empty());
}

TEST_F(ReservedMachines, TheBlockingReservationNowIsTheFirstActiveOneNamingTheMachine)
{
    cm& d = daemon_object();
    cmReservation* late = reservation("h.3.r", 2000);
    cmReservation* early = reservation("h.4.r", 1000);
    cmReservation* other = reservation("h.5.r", 500);
    // Only the names are filled in, with no index entry or bit, so the lookup below has to work
    // from reserved_nodes.
    late->reserved_nodes.insert("rm1");
    early->reserved_nodes.insert("rm1");
    other->reserved_nodes.insert("rm2");
    // The later start is enqueued first, yet rm1 is expected to report h.4.r: start 1000 comes
    // before 2000 whatever the order of filing. h.5.r starts earlier still, at 500, but names only
    // rm2 and is passed over for rm1.
    for (cmReservation* r : {late, early, other})
        d.active_reservation_path.enqueue(r, r);
    EXPECT_STREQ("h.4.r", m1->getOverlapReservationID(0).chars());
    EXPECT_STREQ("h.5.r", m2->getOverlapReservationID(0).chars());
    EXPECT_STREQ("", m1->getOverlapReservationID(1 << 20).chars()) << "a point past the plan";
    // No planning point at all names none, whatever the plan lists.
    std::unique_ptr<ReservationAllocation> unplaced(new ReservationAllocation(late, {}, 1000));
    // The record's space now equals the point asked for below, so a lookup that merely compared
    // the two numbers would take it for a match.
    unplaced->virtualSpace = -1;
    // The list belongs to the shared daemon object and is emptied as a whole below, so it must
    // hold nothing else at this point.
    ASSERT_EQ(0, d.resource_allocation_list.size());
    d.resource_allocation_list.insert(unplaced.get());
    EXPECT_STREQ("", m1->getOverlapReservationID(-1).chars());
    // Emptied before unplaced goes out of scope and deletes the record, or the list would keep a
    // dangling pointer.
    d.resource_allocation_list.clear();
    for (cmReservation* r : {late, early, other})
        d.active_reservation_path.dequeue(r);
}

TEST_F(ReservedMachines, AMachineJoinsTheReservationsNamingItAtItsFirstReport)
{
    cm& d = daemon_object();
    cmReservation* naming = reservation("h.6.r");
    cmReservation* other = reservation("h.7.r");
    naming->reserved_nodes.insert("rm3");
    other->reserved_nodes.insert("rm9");
    // The machine's first report looks among the registered reservations, so both are filed under
    // their ids; h.7.r is the control that names another machine.
    for (cmReservation* r : {naming, other}) {
        string id(r->id);
        d.global_reservation_path.enqueue(r, &id);
    }
    cmMachine* m3 = negotiator_objects::current_machine("rm3", machines);
    // Making the machine object links nothing yet, even though h.6.r already names rm3; the report
    // below does that.
    EXPECT_EQ(0, naming->resnodespath.count());
    KwMachine rec;
    rec.name = "rm3";
    rec.startd_state = "Idle";
    ASSERT_EQ(1, feed_startd_report(m3, rec));
    EXPECT_EQ(1, naming->resnodespath.count());
    EXPECT_TRUE(naming->reservation_bitmap.test(m3->machine_number));
    EXPECT_EQ((std::vector<std::string>{"rm3"}), names_of(naming)) << "no second name";
    EXPECT_EQ(0, other->resnodespath.count());
    EXPECT_EQ((std::vector<std::string>{"h.6.r"}), held_by(m3));
    for (cmReservation* r : {naming, other}) {
        string id(r->id);
        d.global_reservation_path.dequeue(&id);
    }
}

}  // namespace
