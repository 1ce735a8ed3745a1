// Steps bound to reservations in the plan: the machine marks through the
// reservation states (a machine handed over between two reservations that
// overlap on it), a cancel that frees only what the cancelled reservation
// holds, the wait for a later occurrence, the firm end limit and its
// overrun switch, and the hand-over of a reservation's machines around a
// bound step's placement.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cm/cm.h"
#include "file_text.h"
#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_config.h"
#include "model/cm_machine.h"
#include "negotiator_objects.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/virtual_spaces.h"
#include "reservation_steps.h"
#include "reservations/cm_reservation.h"
#include "scheduler/cluster_availability_v_space.h"
#include "scheduler/hard.h"
#include "scheduler/reservation_allocation.h"
#include "scheduler/resource_updating_cm_reservation_container.h"

namespace {

// Calls the Hard scheduler directly against one daemon object and checks what it leaves behind:
// the marks on the machines, the reservation records in the plan and the containers in the
// availability space. The fixture starts each test with an empty plan at the current time and two
// unmarked machines. Tests of a placement fill the plan, take a reservation's share out and put it
// back with reservation_post_schedule_step. The daemon object outlives the tests, so TearDown has
// to undo what was filed in it.
cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

// What a machine says of its reservation, copied out so that one comparison checks all of it: the
// amount occupied, the holder's id, and whether a second reservation took the machine over while
// the first still held it. A free machine reads {0, "", false}.
struct Mark {
    int amount;
    std::string holder;
    bool handedOver;
    bool operator==(const Mark& o) const
    {
        return amount == o.amount && holder == o.holder && handedOver == o.handedOver;
    }
};

std::ostream& operator<<(std::ostream& os, const Mark& m)
{
    return os << "{" << m.amount << ", \"" << m.holder << "\", " << m.handedOver << "}";
}

Mark mark(cmMachine* m)
{
    return Mark{m->reservation_occupancy.getReal(), m->reserving_reservation_id.chars(), m->reservation_handed_over};
}

class BoundSteps : public ::testing::Test {
protected:
    void SetUp() override
    {
        d = &daemon_object();
        log.reset(new TempLogFile("vorax-bound-steps", D_ALWAYS | D_NEGOTIATE, D_RESERVATION_HI));
        now = Timer::now();
        d->deleteClusterAvailabilityVSpace();
        virtual_spaces().startCycle(now);
        m1 = negotiator_objects::current_machine("bs1", machines);
        m2 = negotiator_objects::current_machine("bs2", machines);
        for (cmMachine* m : machines) {
            m->reservation_occupancy.setReal(0, 31);
            m->reserving_reservation_id = string();
            m->reservation_handed_over = false;
        }
    }
    void TearDown() override
    {
        // The steps leave the queues first, then the availability space and the plan's records go,
        // because those point at reservations. Only then do the reservations drop their
        // references, and the machines go last, once removeAllMachines has detached them.
        steps.release();
        d->deleteClusterAvailabilityVSpace();
        for (int i = 0; i < d->resource_allocation_list.size(); i++)
            delete d->resource_allocation_list[i];
        d->resource_allocation_list.clear();
        for (cmReservation* r : made) {
            string id(r->id);
            d->global_reservation_path.dequeue(&id);
            // In made a series stands before its occurrence 0, so it lets go of the occurrence
            // before the test's own reference on that one is dropped.
            r->setFirstOccurrence(nullptr);
            r->removeAllMachines();
            r->rel_ref("test");
        }
        negotiator_objects::release_machines(*d, machines, true);
        log.reset();
    }
    // Puts a reservation straight into the given state. The set-up time is 300 s before the start,
    // so one that starts at now + 100 is already 200 s into its set-up period. The reference taken
    // here is dropped by TearDown, which finds the reservation through made.
    cmReservation* reservation(const char* id, int state, long start, int duration,
                               const std::vector<cmMachine*>& on, bool registered = true)
    {
        cmReservation* r = new cmReservation();
        r->get_ref("test");
        r->id = id;
        r->reservationStatus = state;
        r->start = static_cast<int>(start);
        r->duration = duration;
        r->setupLead = 300;
        r->setupTime = static_cast<int>(start - 300);
        for (cmMachine* m : on)
            r->addMachine(m);
        if (registered) {
            string key(r->id);
            d->global_reservation_path.enqueue(r, &key);
        }
        made.push_back(r);
        return r;
    }

    // A series of m1 every hour from the first hour at or after `from`, its
    // occurrence 0 (unregistered) in the same state.
    cmReservation* hourly(const char* id, int state, long from)
    {
        // The start of 0 is overwritten below, since the real one can be read only after the
        // schedule is set. With from at 10:20, index 0 is 11:00 and the set-up 10:55.
        cmReservation* r = reservation(id, state, 0, 600, {m1});
        r->reservationType = Reservation::RECURRING;
        r->recurringSchedule.set(string("0 * * * *"), from);
        r->start = static_cast<int>(r->recurringSchedule.timeAtIndex(0));
        r->setupTime = r->start - 300;
        const std::string occurrence = std::string(id) + ".0";
        cmReservation* o = reservation(occurrence.c_str(), state, r->start, 600, {m1}, false);
        o->isOccurrence = 1;
        o->occurrenceID = 0;
        r->setFirstOccurrence(o);
        return r;
    }

    cm* d = nullptr;
    Hard hard;
    long now = 0;
    cmMachine* m1 = nullptr;
    cmMachine* m2 = nullptr;
    std::vector<cmMachine*> machines;
    std::vector<cmReservation*> made;
    ReservationSteps steps{"bsuser", "bs.host."};
    std::unique_ptr<TempLogFile> log;
};

// Each row starts from the mark the row before it left, so the rows cannot be reordered. The
// holder becomes R2 as soon as R2 sets up, and the flag tells that R1 is still on the machine.
// R1's completion must then clear no more than the flag, or a machine R2 counts on would become
// free.
TEST_F(BoundSteps, AMachinePassesFromOneReservationToTheNextWithoutBecomingFree)
{
    cmReservation* r1 = reservation("h.1.r", RESERVATION_ACTIVE, now, 600, {m1});
    cmReservation* r2 = reservation("h.2.r", RESERVATION_SETUP, now + 600, 600, {m1});
    struct Step {
        cmReservation* res;
        int status;
        Mark after;
    } table[] = {
        {r1, 1, {1, "h.1.r", false}},  // R1 sets up
        {r1, 2, {1, "h.1.r", false}},  // not a status: ignored
        {r2, 1, {1, "h.2.r", true}},   // R2 sets up while R1 holds it
        {r1, 0, {1, "h.2.r", false}},  // R1 completes: the flag alone goes
        {r2, 0, {0, "", false}},       // R2 completes: free
    };
    for (const Step& s : table) {
        hard.change_reserved_machine_status(s.res, s.status);
        EXPECT_EQ(s.after, mark(m1)) << s.res->id.chars() << " status " << s.status;
    }

    // A recurring reservation marks its machines through its occurrences.
    cmReservation* rec = reservation("h.3.r", RESERVATION_SETUP, now, 600, {m2});
    // The schedule is what makes this reservation recurring here; its type is not set. Status 1
    // given to the series itself must therefore leave m2 unmarked.
    rec->recurringSchedule.set(string("0 10 * * *"), now);
    hard.change_reserved_machine_status(rec, 1);
    EXPECT_EQ((Mark{0, "", false}), mark(m2));
}

TEST_F(BoundSteps, ACancelFreesOnlyTheMachinesHeldForTheCancelledReservation)
{
    // R1 in its set-up period on m1 and m2; R2 took m1 over.
    cmReservation* r1 = reservation("c.1.r", RESERVATION_SETUP, now + 100, 600, {m1, m2});
    cmReservation* r2 = reservation("c.2.r", RESERVATION_SETUP, now + 200, 600, {m1});
    // The old log goes before the new one is built: reset(new ...) alone would construct the new
    // one first and destroy the old one after it. D_LOCKING is added for the lock lines searched
    // below.
    log.reset();
    log.reset(new TempLogFile("vorax-bound-steps", D_ALWAYS | D_NEGOTIATE | D_LOCKING, D_RESERVATION_HI));
    hard.change_reserved_machine_status(r1, 1);
    hard.change_reserved_machine_status(r2, 1);
    ASSERT_EQ((Mark{1, "c.2.r", true}), mark(m1));

    hard.cancel_reservation(r1);
    EXPECT_EQ((Mark{1, "c.2.r", false}), mark(m1)) << "still R2's: unbound steps stay off it";
    EXPECT_EQ((Mark{0, "", false}), mark(m2));
    // Each machine is changed under its write lock, with the machine lock's
    // own trace lines.
    const std::string text = log->text();
    // Twelve lines are looked for: two functions, three lock steps, two machines. One is "void
    // Hard::cancel_reservation(cmReservation*): Requesting lock for machine bs1." The signature is
    // part of the text, so changing it in the scheduler means changing it here.
    for (const char* fn : {"void Hard::change_reserved_machine_status(cmReservation*, int)",
                           "void Hard::cancel_reservation(cmReservation*)"})
        for (const char* line : {"Requesting lock for machine", "Acquired lock for machine", "Released lock for machine"})
            for (const char* machine : {"bs1", "bs2"})
                EXPECT_NE(std::string::npos, text.find(std::string(fn) + ": " + line + " " + machine + "."))
                    << fn << ": " << line << " " << machine;

    // Before its set-up only its records leave the plan.
    cmReservation* later = reservation("c.3.r", RESERVATION_WAITING, now + 5000, 600, {m2});
    hard.change_reserved_machine_status(r2, 0);
    // m2 is marked by hand for an id that no reservation of this test has, so a cancel that
    // wrongly freed the machine would show in the mark.
    m2->reservation_occupancy.setReal(1);
    m2->reserving_reservation_id = "c.9.r";
    hard.insert_reservation_virtual_space(now, now + 6000, nullptr, -1, 0);
    ASSERT_NE(nullptr, hard.reservation_in_resource_list(later));
    hard.cancel_reservation(later);
    EXPECT_EQ(nullptr, hard.reservation_in_resource_list(later));
    EXPECT_EQ((Mark{1, "c.9.r", false}), mark(m2));
}

TEST_F(BoundSteps, AStepBoundToALaterOccurrenceWaitsForIt)
{
    cmReservation* r = reservation("o.1.r", RESERVATION_ACTIVE, now, 600, {m1});
    r->recurringSchedule.set(string("0 10 * * *"), now);
    struct Case {
        const char* boundTo;
        int method;
        int recurring;
        int current;
        bool considered;
    } cases[] = {
        {"o.1.r.5", Reservation::FIRM_BINDING, 0, 4, false},
        {"o.1.r.5", Reservation::SOFT_BINDING, 0, 4, true},
        {"o.1.r.5", Reservation::SOFT_BINDING, 1, 4, false},
        {"o.1.r.5", Reservation::FIRM_BINDING, 0, 5, true},
        {"o.1.r.5", Reservation::SOFT_BINDING, 1, 6, true},
        {"o.1.r", Reservation::FIRM_BINDING, 1, 4, true},
    };
    cmStep* s = steps.step(*d, "");
    for (const Case& c : cases) {
        s->reservation_id = c.boundTo;
        s->reservation_binding_method = c.method;
        s->recurring = c.recurring;
        r->occurrenceID = c.current;
        EXPECT_EQ(c.considered, hard.arrivedOccurrenceDispatchingTime(s, r))
            << c.boundTo << " method " << c.method << " recurring " << c.recurring << " during " << c.current;
    }
    EXPECT_TRUE(hard.arrivedOccurrenceDispatchingTime(s, nullptr));
    r->recurringSchedule.clear();
    r->occurrenceID = 1;
    EXPECT_TRUE(hard.arrivedOccurrenceDispatchingTime(s, r)) << "a one-time reservation";
    s->reservation_id = string();
    s->recurring = 0;
}

TEST_F(BoundSteps, AFirmlyBoundStepMustEndWithinItsReservationUnlessOverrunIsAllowed)
{
    reservation("w.1.r", RESERVATION_ACTIVE, now, 600, {m1});
    cmStep* s = steps.step(*d, "");
    s->reservation_id = "w.1.r";  // no wall-clock limit: it would run for ever
    KwCluster cluster;
    KwCluster* saved = KwConfig::this_cluster;
    // The overrun switch is set on a local cluster put in the global's place. The global must be
    // restored before this function returns, because the local one dies there; the checks in
    // between are EXPECTs, which do not return early.
    KwConfig::this_cluster = &cluster;
    struct Case {
        int method;
        int overrun;
        int mode;
        bool fits;
    } cases[] = {
        {Reservation::FIRM_BINDING, 0, 0, false},
        {Reservation::FIRM_BINDING, 0, 0, false},  // tried again: one reason still
        {Reservation::FIRM_BINDING, 1, 0, true},
        {Reservation::SOFT_BINDING, 0, 0, true},
        {Reservation::FIRM_BINDING, 0, 1, true},
    };
    // The step is refused when it is bound firm, the switch is off and the mode is 0; changing any
    // one of the three lets it through.
    for (const Case& c : cases) {
        s->reservation_binding_method = c.method;
        cluster.reservation_overrun = c.overrun;
        EXPECT_EQ(c.fits, hard.stepWCLLessThanReservationDuration(s, c.mode))
            << "method " << c.method << " overrun " << c.overrun << " mode " << c.mode;
    }
    const std::string reasons = hard.reason_text().chars();
    const std::string text = "Step end time is beyond its reservation's end time.\n";
    EXPECT_NE(std::string::npos, reasons.find(text));
    // The first two rows both refuse the step, yet the first and last position of the reason
    // agree. The check before this one is needed, as both searches would also agree if the text
    // were absent.
    EXPECT_EQ(reasons.find(text), reasons.rfind(text)) << "listed once";
    KwConfig::this_cluster = saved;
    s->reservation_id = string();
}

// Follows one placement from start to end. The reservation runs from now - 100 to now + 3500, so
// m1 is reserved throughout except between the prepare and post calls, when the step must see it
// as free.
TEST_F(BoundSteps, AnActiveReservationHandsItsMachinesToABoundStepDuringItsPlacement)
{
    cmReservation* r = reservation("p.1.r", RESERVATION_ACTIVE, now - 100, 3600, {m1});
    hard.change_reserved_machine_status(r, 1);
    cmReservation* other = reservation("p.2.r", RESERVATION_WAITING, now + 5000, 600, {m2});
    hard.insert_reservation_virtual_space(now, now + 6000, nullptr, -1, 0);
    ASSERT_NE(nullptr, d->availabilityVSpace);
    cmStep* s = steps.step(*d, "");
    s->reservation_id = "p.1.r";
    s->reservation_binding_method = Reservation::SOFT_BINDING;

    // The availability space lists the active reservation from the start:
    // its machines come back at its end.
    const auto listed = [&] {
        int n = 0;
        for (int i = 0; i < d->availabilityVSpace->containerCount; i++) {
            auto* c = dynamic_cast<ResourceUpdatingCMReservationContainer*>(d->availabilityVSpace->at(i));
            n += c != nullptr && c->allocation->reservation == r;
        }
        return n;
    };
    EXPECT_EQ(1, listed());

    SimpleVector<ResourceAllocation*> removed;
    cmReservation* handed = nullptr;
    // Fills removed and handed, which must both go to reservation_post_schedule_step: it restores
    // the state from them and leaves them empty and null.
    hard.reservation_prepare_schedule_step(s, nullptr, removed, handed);
    EXPECT_EQ(r, handed);
    EXPECT_EQ(0, listed()) << "its machines are the step's during the placement";
    EXPECT_EQ(std::string::npos, log->text().find("did not find")) << log->text();
    EXPECT_EQ(0, m1->reservation_occupancy.getReal()) << "free for the step";
    EXPECT_FALSE(r->includeFirstOccurrence);
    EXPECT_EQ(0, removed.size()) << "an active reservation has no record in the plan";
    ASSERT_NE(nullptr, hard.reservation_in_resource_list(other)) << "another reservation's record stays";

    hard.reservation_post_schedule_step(removed, handed);
    EXPECT_EQ(nullptr, handed);
    EXPECT_EQ(1, m1->reservation_occupancy.getReal()) << "reserved again";
    EXPECT_TRUE(r->includeFirstOccurrence);
    EXPECT_GE(d->availabilityVSpace->findCMReservationContainer(r), 0) << "an owning container for it";
    EXPECT_EQ(1, listed());

    // A step bound firm is not treated outside the reservation pass.
    s->reservation_binding_method = Reservation::FIRM_BINDING;
    // Nothing is handed over for the firm step, so m1 stays reserved and no post call follows.
    hard.reservation_prepare_schedule_step(s, nullptr, removed, handed);
    EXPECT_EQ(nullptr, handed);
    EXPECT_EQ(1, m1->reservation_occupancy.getReal());
    s->reservation_id = string();
}

TEST_F(BoundSteps, AStepBoundToAFutureOccurrenceTakesOnlyTheLaterRecordsOut)
{
    cmReservation* r = hourly("f.1.r", RESERVATION_WAITING, now + 1);
    const long t2 = r->recurringSchedule.timeAtIndex(2);
    // Ending one second past occurrence 3 puts occurrences 0 to 3 in the plan. Taking out from
    // index 2 on then removes exactly two records.
    hard.insert_reservation_virtual_space(now, r->recurringSchedule.timeAtIndex(3) + 1, nullptr, -1, 0);
    ASSERT_NE(nullptr, hard.reservation_in_resource_list(r, t2));

    SimpleVector<ResourceAllocation*> removed;
    cmReservation* handed = nullptr;
    hard.removeReservationVirtualSpace(r, 2, removed, handed);
    EXPECT_EQ(nullptr, handed) << "occurrence 2 has not come";
    EXPECT_EQ(2, removed.size()) << "occurrences 2 and 3";
    EXPECT_NE(nullptr, hard.reservation_in_resource_list(r, r->start)) << "occurrence 0 stays planned";
    EXPECT_EQ(nullptr, hard.reservation_in_resource_list(r, t2));
    hard.reservation_post_schedule_step(removed, handed);
    EXPECT_NE(nullptr, hard.reservation_in_resource_list(r, t2)) << "filed again";
    EXPECT_EQ(0, removed.size());
}

// The reservation pass hands on the active occurrence itself: the series'
// records of the later occurrences, filed under the series, are taken out
// for the placement and filed again after it.
TEST_F(BoundSteps, AnActiveOccurrenceInThePassTakesItsSeriesLaterRecordsOut)
{
    // Occurrence 0 is active by the state given, not by the clock: at 10:30 its start is 11:00, at
    // 10:01 it is 10:00.
    cmReservation* r = hourly("g.1.r", RESERVATION_ACTIVE, now - 120);
    cmReservation* o = static_cast<cmReservation*>(r->firstOccurrence);
    const long t1 = r->recurringSchedule.timeAtIndex(1);
    hard.insert_reservation_virtual_space(now, r->recurringSchedule.timeAtIndex(2) + 1, nullptr, -1, 0);
    ASSERT_NE(nullptr, hard.reservation_in_resource_list(r, t1));

    SimpleVector<ResourceAllocation*> removed;
    cmReservation* handed = nullptr;
    // The call names the occurrence o, while the records are looked up under the series r. Index 0
    // is o's own and, being active, o has no record to take out; with the plan ending just past
    // occurrence 2, the two removed are those of 1 and 2.
    hard.removeReservationVirtualSpace(o, 0, removed, handed);
    EXPECT_EQ(o, handed);
    EXPECT_EQ(2, removed.size()) << "occurrences 1 and 2";
    EXPECT_EQ(nullptr, hard.reservation_in_resource_list(r, t1));
    hard.reservation_post_schedule_step(removed, handed);
    EXPECT_NE(nullptr, hard.reservation_in_resource_list(r, t1)) << "filed again";
}

}  // namespace
