// Credentials, status and reservations: round trips, the reservation's
// setters and its partition references under the reservation lock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/command/cmd_parms.h"
#include "records/job/reservation.h"
#include "records/job/status.h"
#include "records/machine/qx_partition.h"
#include "job_records_fixture.h"

namespace {

// Credentials, status, checkpoint updates and reservations travel whole.
TEST(StatusReservationRecords, RoundTripsThroughMemoryStreams) {
    std::vector<RoundTripRow> table = {
        {"Credential", [] { auto* c = new Credential(); c->uname = "u"; c->flags = Credential::MAPPED_USER; return (Context*)c; }, nullptr},
        {"Reservation", [] {
             auto* r = new Reservation();
             r->id = "h.3.r";
             r->users.insert(string("ann"));
             r->alternateTimes.push_back(1700000000);
             return (Context*)r; },
         [](Context* c) {
             Reservation* r = dynamic_cast<Reservation*>(c);
             ASSERT_NE(nullptr, r);
             ASSERT_EQ(1u, r->alternateTimes.size());
             EXPECT_EQ((time_t)1700000000, r->alternateTimes[0]);
         }},
        {"Status", [] {
             auto* s = new Status();
             s->state(Status::RUNNING);
             s->setMessage(string("started"), 0);
             auto* d = new DispatchUsage();
             d->update_event(1, "start", 5);
             s->dispatchUsage(d);
             s->stepUsage.counters[3] = 77;
             return (Context*)s; }, nullptr},
        {"CkptUpdateData", [] {
             auto* c = new CkptUpdateData();
             c->event = 3;
             c->stepId = "h.1.0";
             c->returnCode = -1;
             c->primaryError = 7;
             c->secondaryError1 = 0x754;
             c->secondaryError2 = 2;
             c->accepted = 1;
             c->waitFlag = 1;
             RemoteCmdParms* r = new RemoteCmdParms();
             r->origCluster = "east";
             r->socketPort = 4711;
             c->remote(r);
             return (Context*)c; }, nullptr},
    };
    checkRoundTrips(table, 0x24000003u);
}

TEST(StatusReservationRecords, ReservationSetters) {
    Reservation r;
    r.id = "h.2.r";
    r.mode = 3;
    r.setModeShared(0);
    EXPECT_EQ(2, r.mode);
    r.mode = 0;
    r.setModeRemoveOnIdle(1);
    EXPECT_EQ(2, r.mode);
    r.addAlternate(10, (QxPartition*)nullptr);
    EXPECT_EQ(1u, r.alternateTimes.size());
    EXPECT_EQ(0u, r.alternatePartitions.size());
    std::vector<string> machines{string("n1")};
    r.addAlternate(20, machines);
    machines[0] = "changed";
    EXPECT_STREQ("n1", r.alternateMachines[0][0].chars());
    r.incrementReservationUpdateCount();
    EXPECT_EQ(1, r.reservationUpdateCount);
}

// The partition setter gives back the old reference and takes the new one
// under the reservation's write lock; setting the partition already held
// leaves its count as it was, and null leaves no partition.
TEST(StatusReservationRecords, ReservationPartitionReferencesAndLockTraces) {
    Capture cap(D_LOCKING, 0);
    QxPartition* p = new QxPartition();
    QxPartition* q = new QxPartition();
    p->id = "P1";
    q->id = "P2";
    p->get_ref("test");
    q->get_ref("test");
    {
        Reservation r;
        r.id = "h.3.r";
        struct Step { QxPartition* set; int p; int q; } steps[] = {
            {p, 2, 1},         // first partition: one reference taken
            {p, 2, 1},         // the same again: count unchanged
            {q, 1, 2},         // another: the old one given back
            {nullptr, 1, 1},   // none: the old one given back
        };
        for (const auto& st : steps) {
            r.setReservationQxPartition(st.set);
            EXPECT_EQ(st.set, r.reservationQxPartition);
            EXPECT_EQ(st.p, p->display_ref());
            EXPECT_EQ(st.q, q->display_ref());
        }
        r.addAlternate(30, q);
        EXPECT_EQ(2, q->display_ref());
        EXPECT_EQ(1u, r.alternateTimes.size());
        EXPECT_EQ(1u, r.alternatePartitions.size());
        const char* sig = "void Reservation::setReservationQxPartition(QxPartition*)";
        EXPECT_EQ(4, cap.count(std::string("RES: ") + sig + ": Attempting to lock Reservation h.3.r for write, value = 1\n"));
        EXPECT_EQ(4, cap.count(std::string("RES: ") + sig + ": Got Reservation write lock, value = 0\n"));
        EXPECT_EQ(4, cap.count(std::string("RES: ") + sig + ": Releasing lock on Reservation h.3.r , value = 0\n"));
    }
    // The reservation's end gave back the alternate's reference.
    EXPECT_EQ(1, p->display_ref());
    EXPECT_EQ(1, q->display_ref());
    p->rel_ref("test");
    q->rel_ref("test");
}

}  // namespace
