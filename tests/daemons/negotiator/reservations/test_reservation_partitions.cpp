// Reservations on the machine line: the kind of a step and the line's
// active indicator, the partition a make or change request chooses through
// the line's placement, the reserved partition moved in the line's model
// (real layer and planning spaces) and the view of the line at a future
// time that frees the partitions of steps ending before it.
#include <gtest/gtest.h>

#include <memory>
#include <sys/socket.h>
#include <unistd.h>

#include "cm/cm.h"
#include "foundation/concurrency/timer.h"
#include "foundation/wire/file_desc.h"
#include "foundation/wire/kw_stream.h"
#include "hexaspan/qx_planner_fixture.h"
#include "hexaspan/qx_reservation_select.h"
#include "model/cm_step.h"
#include "offset_clock.h"
#include "preempt/preempt_resources_tracker.h"
#include "records/command/cmd_parms.h"
#include "records/job/step_vars.h"
#include "records/job/recurring_schedule.h"
#include "reservations/alt_resources.h"
#include "reservations/cm_reservation.h"
#include "reservations/machine_line.h"
#include "reservations/make_reservation_inbound_transaction.h"
#include "scheduler/hard.h"
#include "scheduler/reservation_allocation.h"
#include "server_path_fixture.h"

namespace {

class ReservationPartitions : public QxPlannerTest {
protected:
    void SetUp() override {
        QxPlannerTest::SetUp();
        // The socket pair gives the transactions' stream a real descriptor to stand on; the tests
        // hand the requests over as objects and send nothing through it. If this fails the test
        // body is skipped but TearDown still runs, which the initial values of fds and stream
        // allow for.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        stream = new KwStream(new FileDesc(fds[0]), XDR_DECODE);
        now = Timer::now();
        // The clock stands at this moment, so times written as now plus an offset stay exact
        // however long the test takes.
        OffsetClock::standing = now;
    }
    void TearDown() override {
        cm& d = daemon_object();
        // The step leaves the index while its id can still be read for the key, then lets go of
        // its partition, and gives up the test's reference last. The base fixture is taken down
        // after that.
        for (cmStep* s : filed) {
            d.global_steppath.dequeue(const_cast<char*>(s->id().chars()));
            s->qxPartition(nullptr);
            s->rel_ref("test");
        }
        delete stream;
        // Only this end is closed by hand; the other was handed to the FileDesc under the stream.
        close(fds[1]);
        QxPlannerTest::TearDown();
    }
    cmReservation* reservation(const char* id, QxPartition* p) {
        cmReservation* r = new cmReservation();
        // The fixture keeps no record of these reservations, so each test gives back this
        // reference itself. The period is one hour from now, for 600 seconds.
        r->get_ref("test");
        r->id = id;
        r->start = now + 3600;
        r->duration = 600;
        r->setReservationQxPartition(p);
        return r;
    }
    // A step of the line in the step index holding partition p in state.
    cmStep* holding(const char* id, cmQxPartition* p, int state, long end, int preemptable = 0) {
        cmStep* s = new cmStep(id);
        s->get_ref("test");
        s->mode = Step::HEXASPAN;
        s->changeState(state);
        s->queued_state = -1;
        s->expected_end_time = static_cast<int>(end);
        s->preemptable = preemptable;
        s->qxPartition(p);
        daemon_object().global_steppath.enqueue(s, const_cast<char*>(s->id().chars()));
        // Remembered so that TearDown can take the step out of the shared index again; a test does
        // not release it itself.
        filed.push_back(s);
        return s;
    }
    int reservedWhole(const char* b, int space = -1) {
        cmQxBP* x = bp(m, b);
        // A negative space reads the real layer, any other the planning space of that number.
        return space < 0 ? x->reservedWhole.getReal() : x->reservedWhole.getVirtual(space);
    }

    int fds[2] = {-1, -1};
    KwStream* stream = nullptr;
    long now = 0;
    OffsetClock clock;
    std::vector<cmStep*> filed;
};

TEST_F(ReservationPartitions, AStepOfJobTypeHexaspanoneIsOfTheLineWhichIsActiveWhileLoaded) {
    cmStep serial("qr.1.0");
    cmStep line("qr.2.0");
    // The mode alone makes the difference between the two steps, and a null step is answered with
    // false.
    line.mode = Step::HEXASPAN;
    EXPECT_FALSE(qx_step(&serial));
    EXPECT_TRUE(qx_step(&line));
    EXPECT_FALSE(qx_step(nullptr));
    EXPECT_TRUE(qx_system_active()) << "the load found the bridge";
    // The indicator is kept on the cluster's configuration, so the answer changes at once without
    // a new load.
    KwConfig::this_cluster->qxActive(0);
    EXPECT_FALSE(qx_system_active());
}

TEST_F(ReservationPartitions, AMakeRequestChoosesItsPartitionAndOnlyAnActiveLineServesIt) {
    LogCapture log(D_ALWAYS, D_RESERVATION_HI);
    // The chosen size is the request rounded up to what the line can form: 100 c-nodes need four
    // node cards of 32, which is 128, and 600 need two base partitions of 512, which is 1024.
    struct Row {
        const char* what;
        int cnodes;
        bool active;
        // An inactive line is refused already by checkRequest, so the last row gets no further.
        // Too many c-nodes pass that check and fail in the selection, with the same code -13.
        int check;     // checkRequest
        int select;    // selectHexaspanOneResources, when the check passed
        int size;      // of the chosen partition
    } rows[] = {
        {"100 c-nodes: four node cards", 100, true, 0, 0, 128},
        {"600 c-nodes: two base partitions", 600, true, 0, 0, 1024},
        {"more c-nodes than the machine has", 5000, true, 0, -13, 0},
        {"the line not active", 32, false, -13, 0, 0},
    };
    int number = 700;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        KwConfig::this_cluster->qxActive(r.active ? 1 : 0);
        KwMakeReservationParms p;
        p.start_time = now + 3600;
        p.duration = 600;
        p.data_type = KwMakeReservationParms::RESERVATION_BY_QX_CNODE;
        p.number_of_qx_cnodes = r.cnodes;
        p.owner = "qru";
        p.kw_group = "qrg";
        p.schedd_host = "qrsched";
        p.submit_host = "qrsched";
        p.reservation_number = number++;
        // Declared outside the inner block because it is looked at after the transaction has
        // ended. The reference taken in the block keeps the partition alive past that point, and
        // the count of 1 then shows that the transaction gave up its own.
        QxPartition* chosen = nullptr;
        {
            MakeReservationInboundTransaction t(*stream, nullptr);
            t.takeRequest(p);
            ASSERT_EQ(t.checkRequest(), r.check) << text(log);
            if (r.check != 0) {
                EXPECT_EQ(log.count("Hexaspan is absent for a Hexaspan reservation request."), 1);
                // Both failing rows leave the loop body here or below without clearing the log.
                // The counts still hold, as the two rows look for different lines.
                continue;
            }
            EXPECT_EQ(t.selectHexaspanOneResources(), r.select) << text(log);
            if (r.select != 0) {
                EXPECT_EQ(t.selected_partition, nullptr);
                EXPECT_EQ(log.count("selectHexaspanOneResources: return code = -13"), 1);
                continue;
            }
            chosen = t.selected_partition;
            ASSERT_NE(chosen, nullptr);
            EXPECT_EQ(chosen->size, r.size);
            chosen->get_ref("test");
        }
        EXPECT_EQ(chosen->display_ref(), 1) << "the request gave back the selection's reference";
        chosen->rel_ref("test");
        log.clear();
    }
}

TEST_F(ReservationPartitions, AChangeOfTimeChoosesThePartitionAgainOfItsSize) {
    LogCapture log(D_ALWAYS, D_RESERVATION_HI);
    QxPartition* first = selectHexaspanOneResourcesForReservation(100, now, now + 600, nullptr, RES_PRIO_FREE);
    ASSERT_NE(first, nullptr);
    cmReservation* r = reservation("qrsched.9.r", first);
    // The reservation has its own hold on the partition by now, so the reference that came with
    // the selection is given back.
    first->rel_ref(nullptr);
    {
        ChangeReservationInboundTransaction t(*stream, nullptr);
        t.is_qx_request = true;
        t.reservation = r;
        t.begin_time = now + 7200;
        t.end_time = now + 7800;
        t.change_time_period = 1;
        // Starts as -1 and is set by the selection. The change names a new time and no size, so
        // the 128 c-nodes checked below come from the partition the reservation already has.
        t.node_change = -1;
        ASSERT_EQ(t.selectHexaspanOneResources(), 0) << text(log);
        ASSERT_NE(t.selected_partition, nullptr);
        EXPECT_EQ(t.selected_partition->size, 128);
        EXPECT_EQ(t.selected_partition->nodeCardIds.size(), 4);
        EXPECT_EQ(t.node_change, KwMakeReservationParms::RESERVATION_BY_QX_CNODE);
        // Detached before the transaction ends: the one reference to r is the test's, and it is
        // given back at the foot of the test.
        t.reservation = nullptr;
    }
    {
        // Nothing to change: answered 0 at once.
        ChangeReservationInboundTransaction t(*stream, nullptr);
        // This transaction gets the reservation's id and no object, which is enough because the
        // answer is given before a selection is made.
        t.is_qx_request = true;
        t.change_machine_resources = 0;
        t.reservation_id = "qrsched.9.r";
        EXPECT_EQ(t.selectHexaspanOneResources(), 0);
        EXPECT_EQ(t.selected_partition, nullptr);
        EXPECT_EQ(log.count("QX resources are not requested to be changed for reservation qrsched.9.r"), 1);
    }
    r->rel_ref("test");
}

TEST_F(ReservationPartitions, AReservedPartitionMovesInTheLinesModel) {
    cmQxPartition* p = wholePartition(m, "P1", {"R000"});
    cmReservation* r = reservation("qrsched.10.r", p);
    // Two planning spaces, the first from now and the second from 600 seconds later, so that a
    // change to one can be told from a change to both.
    VirtualSpaceTable& vs = virtual_spaces();
    vs.setCount(2);
    vs.setStartTime(0, now);
    vs.setStartTime(1, now + 600);

    // The active reservation's real hold, and its hand-over to a bound step.
    hard->change_reserved_machine_status(r, 1);
    EXPECT_EQ(reservedWhole("R000"), 1);
    EXPECT_EQ(reservedWhole("R100"), 0);
    vs.setCurrentRange(0, 1);
    // The names speak of the resources, not of the hold: increasing what is available takes the
    // reservation's hold off R000 (1 to 0), and decreasing puts it back (0 to 1).
    PreemptResourcesTracker::increaseRealResourcesWithLockingBy(r);
    EXPECT_EQ(reservedWhole("R000"), 0);
    PreemptResourcesTracker::decreaseRealResourcesWithLockingBy(r);
    EXPECT_EQ(reservedWhole("R000"), 1);
    hard->change_reserved_machine_status(r, 0);
    EXPECT_EQ(reservedWhole("R000"), 0);

    // A planned occurrence holds the partition in the spaces of its range.
    ReservationAllocation* a = reservation_record(r, r->start);
    EXPECT_EQ(a->partition, p);
    EXPECT_TRUE(a->machines.empty());
    // The virtual calls work on the current range. With the range narrowed to space 1 the hold
    // shows there and space 0 stays at 0.
    vs.setCurrentRange(1, 1);
    PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(a);
    EXPECT_EQ(reservedWhole("R000", 1), 1);
    EXPECT_EQ(reservedWhole("R000", 0), 0);
    PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(a);
    EXPECT_EQ(reservedWhole("R000", 1), 0);
    delete a;
    // The two that remain are the test's own, from wholePartition, and the reservation's.
    EXPECT_EQ(p->display_ref(), 2) << "the record gave back its reference";

    // Without the line's model nothing moves.
    daemon_object().qxMachineModel = nullptr;
    hard->change_reserved_machine_status(r, 1);
    PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(r);
    EXPECT_EQ(reservedWhole("R000"), 0);
    EXPECT_EQ(reservedWhole("R000", 1), 0);
    r->rel_ref("test");
    p->rel_ref(nullptr);
}

TEST_F(ReservationPartitions, AStepOfTheLineRunsIntoAReservationOfAPartitionItShares) {
    LogCapture log(D_ALWAYS, D_RESERVATION_HI);
    cmQxPartition* mine = wholePartition(m, "PS", {"R000"});
    // The step runs until now + 7200 and both reservations start at now + 3600, so in time they
    // collide in both rows; what decides is whether the base partitions are the same.
    cmStep* s = holding("qr.30.0", mine, Step::RUNNING, now + 7200);
    struct Row {
        const char* what;
        const char* bp;
        bool overlaps;
    } rows[] = {
        {"a reservation of the step's base partition", "R000", true},
        {"a reservation of the other base partition", "R100", false},
    };
    int n = 40;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        log.clear();
        // The running number keeps the partition names and reservation ids apart. It is used here
        // and raised in the next line, so PQ40 goes with qrsched.40.r.
        cmQxPartition* p = wholePartition(m, ("PQ" + std::to_string(n)).c_str(), {r.bp});
        cmReservation* res = reservation(("qrsched." + std::to_string(n++) + ".r").c_str(), p);
        res->setupTime = static_cast<int>(now + 3540);
        EXPECT_EQ(s->overlapWith(res, 0), r.overlaps) << text(log);
        EXPECT_EQ(log.count("over QX resources"), r.overlaps ? 1 : 0);
        res->rel_ref("test");
        p->rel_ref(nullptr);
    }
    mine->rel_ref(nullptr);
}

// A recurring partition request whose first selection found nothing: every
// occurrence examined up to the horizon (one that meets a planning space of
// its own) records the partition chosen for it; one without a partition
// drops every selection with its reference.
TEST_F(ReservationPartitions, EachExaminedOccurrenceOfAPartitionRequestGetsAnAlternate) {
    LogCapture log(D_ALWAYS, D_RESERVATION_HI);
    RecurringSchedule hourly;
    ASSERT_EQ(hourly.set("0 * * * *", now + 3600), 0);
    // The first occurrence of the schedule. Its set-up begins 60 seconds earlier, and that is
    // where the search below starts.
    const long first = hourly.timeAtIndex(0);
    struct Row {
        const char* what;
        int failAt;   // the selection that finds nothing (0: none fails)
        int answer;
        int alternates;
    } rows[] = {
        {"every occurrence up to the horizon and the one after the last before it", 0, 0, 3},
        {"the third occurrence without a partition", 3, -13, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // The table is shared and the search works on it, so each row builds its spaces afresh:
        // one from now, one at the set-up of the first occurrence and one inside each of the next
        // two.
        VirtualSpaceTable& vs = virtual_spaces();
        vs.reset();
        vs.setCount(1);
        vs.setStartTime(0, now);
        int space = hard->addVirtualSpace(first - 60);
        // Later holders' spaces inside the next two occurrences: those
        // occurrences meet a space of their own and are examined.
        hard->addVirtualSpace(first + 3600 + 300);
        hard->addVirtualSpace(first + 2 * 3600 + 300);
        std::vector<QxPartition*> made;
        int calls = 0;
        QxPartition* selected = nullptr;
        SimpleVector<cmMachine*>* machines = nullptr;
        std::vector<long> times;
        std::vector<std::vector<string>> hosts;
        std::vector<QxPartition*> partitions;
        AltResourceSearch q;
        q.schedule = &hourly;
        q.begin = first - 60;
        q.end = first + 600;
        q.setup = 60;
        q.duration = 600;
        // The end of the third occurrence: two hours after the first plus its 600 seconds. The
        // first goes to the selected partition and the alternates are those at index 1, 2 and 3,
        // which is why three are expected.
        q.collision_horizon = first + 2 * 3600 + 600;
        q.qx = true;
        q.noResource = "No enough resource for %d occurrence.\n";
        q.partition = [&](int, int) -> QxPartition* {
            // The selections are counted from 1 and the occurrences from 0, so a failure at the
            // third call is reported in the log for occurrence 2. The two selections made before
            // it have to be given back.
            if (++calls == r.failAt)
                return nullptr;
            QxPartition* p = new QxPartition;
            p->get_ref(nullptr);   // the selection's reference
            p->get_ref("test");    // the test's, to see what is given back
            made.push_back(p);
            return p;
        };
        // The results are written straight into the test's variables, so these have to outlive the
        // call.
        q.fields.virtual_space = &space;
        q.fields.selected_machines = &machines;
        q.fields.selected_partition = &selected;
        q.fields.alternate_times = &times;
        q.fields.alternate_hosts = &hosts;
        q.fields.alternate_partitions = &partitions;
        EXPECT_EQ(select_alternate_resources(q), r.answer) << text(log);
        EXPECT_EQ(static_cast<int>(partitions.size()), r.alternates);
        EXPECT_EQ(static_cast<int>(times.size()), r.alternates);
        // A partition request fills the list of partitions and leaves the list of hosts empty,
        // although both are offered to it.
        EXPECT_TRUE(hosts.empty());
        if (r.answer == 0) {
            ASSERT_NE(selected, nullptr);
            for (int i = 0; i < r.alternates; i++) EXPECT_EQ(times[i], hourly.timeAtIndex(i + 1));
        } else {
            EXPECT_EQ(selected, nullptr);
            EXPECT_EQ(log.count("No enough resource for 2 occurrence."), 1);
            for (QxPartition* p : made) EXPECT_EQ(p->display_ref(), 1) << "the selection's reference is given back";
        }
        // After success this gives back the reference of each selection still held; after a
        // failure the search has already done so, and there is nothing left to release. The test's
        // own references go separately.
        release_selected_partitions(selected, partitions);
        for (QxPartition* p : made) p->rel_ref("test");
        log.clear();
    }
}

TEST_F(ReservationPartitions, TheFutureViewFreesThePartitionsOfStepsEndingBeforeIt) {
    cmQxPartition* early = wholePartition(m, "PE", {"R000"});
    cmQxPartition* late = wholePartition(m, "PL", {"R100"});
    const long at = now + 3600;
    // One step ends a second before the time looked at and the other a second after it. The later
    // one is preemptable, so only an administrator with high priority can see its partition as
    // free.
    holding("qr.5.0", early, Step::RUNNING, at - 1);
    holding("qr.6.0", late, Step::RUNNING, at + 1, 1);
    // Puts both partitions into use in the real layer, as the running steps have them. The
    // requirements are set up and filled from the partition before they are taken off the real
    // resources.
    for (cmQxPartition* p : {early, late}) {
        m.initializeRequirementsOnResources(p);
        m.increaseRequirementsOnResourcesBy(p);
        m.decreaseRealResourcesByRequirements(nullptr, p);
    }
    ASSERT_EQ(bp(m, "R000")->exclusive.getReal(), 1);
    struct Row {
        const char* what;
        int prio;
        const char* priority;
        // The expected use of each base partition in the second space: 0 is free, 1 is taken.
        int r000, r100;   // in V1
    } rows[] = {
        {"a user's request", RES_PRIO_FREE, "", 0, 1},
        {"an administrator's, priority not high", RES_PRIO_ADMIN_ONLY, "", 0, 1},
        {"an administrator's with priority high: the preemptable step too", RES_PRIO_ADMIN_ONLY,
         "RESERVATION_PRIORITY = HIGH\n", 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        configure(r.priority);
        prepareResourceSpaceForHexaspanOneReservation(static_cast<int>(at), r.prio);
        // Each call lays out the table anew with two spaces, the present and the requested time,
        // so the rows do not add up.
        ASSERT_EQ(virtual_spaces().count(), 2);
        EXPECT_EQ(virtual_spaces().startTime(1), at);
        EXPECT_EQ(bp(m, "R000")->exclusive.getVirtual(1), r.r000);
        EXPECT_EQ(bp(m, "R100")->exclusive.getVirtual(1), r.r100);
        EXPECT_EQ(bp(m, "R000")->exclusive.getReal(), 1) << "the real layer stays";
    }
    early->rel_ref(nullptr);
    late->rel_ref(nullptr);
}

}  // namespace
