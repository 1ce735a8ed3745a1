// The users' reservation requests on the negotiator, each run by its
// handler over a socket pair under the identity the connection carries:
// removal (owner, administrator, another user; single occurrences, and a
// refused request that leaves a recurring reservation's lists alone),
// binding and unbinding with their refusals, and the query's selections.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cm/cm.h"
#include "foundation/concurrency/timer.h"
#include "records/command/cmd_parms.h"
#include "records/command/query_parms.h"
#include "reservation_cleanup.h"
#include "reservation_notice_sink.h"
#include "reservations/cm_reservation.h"
#include "reservations/job_bind_inbound_transaction.h"
#include "reservations/query_reservations_inbound_transaction.h"
#include "reservations/remove_reservation_inbound_transaction.h"
#include "reservations/reservation_notices.h"
#include "reservations/reservation_registry.h"
#include "scheduler/hard.h"
#include "usercmd/usercmd_fixture.h"

using namespace usercmd_fixture;

namespace {

class ReservationRequests : public ReservationRequestCase {
protected:
    void SetUp() override
    {
        ReservationRequestCase::SetUp();
    }
    void TearDown() override
    {
        cm& d = daemon_object();
        queues_lock("test");
        // Cancelled ones and their ended occurrences wait on the remove
        // queue too.
        empty_remove_queue(d);
        for (cmReservation* r : made) {
            unregister_reservation(d, r);
        }
        queues_unlock("test");
        made.clear();
        ReservationRequestCase::TearDown();
    }

    // A registered one-time reservation of the owner, waiting for its
    // set-up a day ahead; recurring every quarter of an hour when asked.
    cmReservation* reservation(int number, const char* owner, bool recurring = false, int mode = 0)
    {
        const long now = Timer::now();
        cmReservation* r = new cmReservation();
        r->get_ref("test");
        r->id = ("jq.host." + std::to_string(number) + ".r").c_str();
        r->number = number;
        r->owner = owner;
        r->group = "g1";
        r->scheddHost = "jq.host";
        r->start = static_cast<int>(now + 86400);
        r->duration = 600;
        r->setupLead = 60;
        r->setupTime = r->start - 60;
        r->expiration = -1;
        r->mode = mode;
        r->reservationStatus = RESERVATION_WAITING;
        if (recurring) {
            r->reservationType = Reservation::RECURRING;
            r->recurringSchedule.set(string("*/15 * * * *"), now + 86400);
            r->start = static_cast<int>(r->recurringSchedule.firstTime());
            r->setupTime = r->start - 60;
        }
        r->initializeCM(nullptr, nullptr);
        queues_lock("test");
        enqueue_reservation(r, false);
        queues_unlock("test");
        r->rel_ref("test");
        made.push_back(r);
        return r;
    }
    cmReservation* occurrence(cmReservation* r) { return static_cast<cmReservation*>(r->firstOccurrence); }
    int remove(const Identity& who, std::vector<std::string> ids, int endTime = 0)
    {
        KwRemoveReservationParms p(0);
        p.endTime = endTime;
        for (const std::string& id : ids)
            p.reservationList.insert(string(id.c_str()));
        Answer a = run_request<RemoveReservationInboundTransaction>(&p, who);
        return a.value.value_or(-100);
    }
    int bind(const Identity& who, const char* id, std::vector<std::string> stepIds, int unbind = 0, int method = 0)
    {
        KwBindParms p(0);
        p.reservationId = id;
        p.unbind = unbind;
        p.bindingMethod = method;
        for (const std::string& s : stepIds)
            p.stepList.insert(string(s.c_str()));
        Answer a = run_request<JobBindInboundTransaction>(&p, who);
        return a.value.value_or(-100);
    }
    int removeOrders(const std::string& id)
    {
        int n = 0;
        for (auto& e : notices())
            n += e.first == CMD_RemoveReservation && e.second == id;
        return n;
    }
    // What each step's notice told: "<reservation id> <step id> <method>".
    std::vector<std::string> binds()
    {
        std::vector<std::string> v;
        for (auto& e : notices())
            if (e.first == CMD_JobBind)
                v.push_back(e.second);
        return v;
    }
    int bindNotices()
    {
        int n = 0;
        for (auto& e : notices())
            n += e.first == CMD_JobBind;
        return n;
    }

    std::vector<cmReservation*> made;
};

TEST_F(ReservationRequests, OnlyTheOwnerOrAnAdministratorRemovesAReservation)
{
    struct Row {
        const char* who;
        bool cancelled;
    } rows[] = {{"ann", true}, {"adm", true}, {"bob", false}};
    int number = 10;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.who);
        cmReservation* r = reservation(++number, "ann");
        std::string id = r->id.chars();
        EXPECT_EQ(0, remove(user(row.who), {id}));
        EXPECT_EQ(row.cancelled ? RESERVATION_CANCEL : RESERVATION_WAITING, r->reservationStatus);
        EXPECT_EQ(row.cancelled ? 1 : 0, removeOrders(id));
        EXPECT_EQ(row.cancelled ? 0 : 1, daemon_object().reservationSetupQueue.dequeue(r) ? 1 : 0)
            << "a refused removal leaves the reservation on its queue";
        if (!row.cancelled) {
            daemon_object().reservationSetupQueue.enqueue(r);
            EXPECT_EQ(1, logged("RES: RemoveReservationCmd: bob has no permission to remove reservation " + id + "."));
        }
    }
    // Named twice: cancelled once, the second entry found cancelled.
    cmReservation* twice = reservation(20, "ann");
    std::string id = twice->id.chars();
    EXPECT_EQ(0, remove(user("ann"), {id, id}));
    EXPECT_EQ(1, removeOrders(id));
    EXPECT_EQ(1, logged("Reservation " + id + " is in the CANCEL state. Remove request is ignored."));
    // "all" from a user cancels only that user's own.
    cmReservation* anns = reservation(21, "ann");
    cmReservation* bobs = reservation(22, "bob");
    EXPECT_EQ(0, remove(user("bob"), {"all"}));
    EXPECT_EQ(RESERVATION_WAITING, anns->reservationStatus);
    EXPECT_EQ(RESERVATION_CANCEL, bobs->reservationStatus);
    // Without the backfill scheduler nothing is read and -14 answered.
    daemon_object().scheduler = nullptr;
    EXPECT_EQ(-14, remove(user("ann"), {anns->id.chars()}));
    daemon_object().scheduler = &backfill;
    EXPECT_EQ(RESERVATION_WAITING, anns->reservationStatus);
}

TEST_F(ReservationRequests, SingleOccurrencesOfARecurringReservation)
{
    cmReservation* r = reservation(30, "ann", true);
    ASSERT_NE(nullptr, occurrence(r));
    ASSERT_EQ(0, occurrence(r)->occurrenceID);
    const std::string id = r->id.chars();

    // Another user's request changes none of the lists.
    EXPECT_EQ(0, remove(user("bob"), {id + ".2"}));
    EXPECT_EQ(0, r->canceledOccurrences.size());
    EXPECT_TRUE(r->historyPendingOccurrences.empty());
    EXPECT_EQ(0, removeOrders(id));

    // A later occurrence: pending and canceled, the reservation goes on.
    EXPECT_EQ(0, remove(user("ann"), {id + ".2"}));
    ASSERT_EQ(1, r->canceledOccurrences.size());
    EXPECT_EQ(2, r->canceledOccurrences[0]);
    EXPECT_EQ(std::vector<int>{2}, r->historyPendingOccurrences);
    EXPECT_EQ(RESERVATION_WAITING, r->reservationStatus);
    EXPECT_EQ(1, removeOrders(id));
    EXPECT_EQ(0, occurrence(r)->occurrenceID) << "the live occurrence stays";

    // The same occurrence again: logged, nothing sent.
    EXPECT_EQ(0, remove(user("ann"), {id + ".2"}));
    EXPECT_EQ(1, logged("RES: RemoveReservationCmd: Reservation " + id + ".2 has been removed."));
    EXPECT_EQ(1, removeOrders(id));

    // The live occurrence: it is cancelled and the next one not canceled
    // (1) takes its place.
    r->historyPendingOccurrences.clear();
    cmReservation* o0 = occurrence(r);
    o0->get_ref("test");
    EXPECT_EQ(0, remove(user("adm"), {id + ".0"}));
    EXPECT_EQ(RESERVATION_CANCEL, o0->reservationStatus);
    EXPECT_EQ(1, removeOrders(id + ".0"));
    ASSERT_NE(nullptr, occurrence(r));
    EXPECT_EQ(1, occurrence(r)->occurrenceID);
    EXPECT_EQ(RESERVATION_WAITING, r->reservationStatus);
    if (daemon_object().reservationRemoveQueue.dequeue(o0))
        o0->rel_ref("ReservationRemoveQueue");
    o0->rel_ref("test");

    // An occurrence already over is ignored; R and R.5 together cancel R.
    EXPECT_EQ(0, remove(user("ann"), {id + ".0"}));
    EXPECT_EQ(0, remove(user("ann"), {id + ".5", id}));
    EXPECT_EQ(RESERVATION_CANCEL, r->reservationStatus);
    EXPECT_EQ(RESERVATION_CANCEL, occurrence(r)->reservationStatus);
}

TEST_F(ReservationRequests, AnEndTimeCancelsTheOccurrencesUpToItAndNoIdentityChangesNothing)
{
    cmReservation* r = reservation(35, "ann", true);
    const std::string id = r->id.chars();
    // The connection established no identity: no answer, nothing cancelled.
    EXPECT_EQ(-100, remove(Identity(), {id}));
    EXPECT_EQ(RESERVATION_WAITING, r->reservationStatus);
    EXPECT_EQ(-5, bind(Identity(), id.c_str(), {}));

    // Up to occurrence 2 (its set-up begins before the end time): the live
    // occurrence 0 goes with 1 and 2, and 3 takes its place.
    const int end = static_cast<int>(r->recurringSchedule.timeAtIndex(2));
    EXPECT_EQ(0, remove(user("ann"), {id}, end));
    ASSERT_EQ(3, r->canceledOccurrences.size());
    EXPECT_EQ((std::vector<int>{0, 1, 2}),
              (std::vector<int>{r->canceledOccurrences[0], r->canceledOccurrences[1], r->canceledOccurrences[2]}));
    ASSERT_NE(nullptr, occurrence(r));
    EXPECT_EQ(3, occurrence(r)->occurrenceID);
    EXPECT_EQ(RESERVATION_WAITING, r->reservationStatus);
    EXPECT_EQ(1, removeOrders(id + ".0"));
    EXPECT_EQ(1, removeOrders(id)) << "the further occurrences travel in the reservation's order";
}

// A daily series whose next start would pass the last second a record
// holds (19 January 2038) ends with its occurrence instead of making one
// at a start it cannot hold.
TEST_F(ReservationRequests, ASeriesWithNoStartItCanHoldEndsAtItsLastOccurrence)
{
    cmReservation* r = reservation(45, "ann", true);
    ASSERT_EQ(0, r->recurringSchedule.set(string("0 0 * * *"), 2147483647L - 86400));
    const long last = r->recurringSchedule.timeAtIndex(0);
    ASSERT_GT(last, 0);
    ASSERT_EQ(-1, r->recurringSchedule.timeAtIndex(1)) << "no start past 2147483647";
    cmReservation* o = occurrence(r);
    ASSERT_NE(nullptr, o);
    o->get_ref("test");
    queues_lock("test");
    daemon_object().reservationSetupQueue.dequeue(o);
    processRecurringReservation(o->id, false);
    queues_unlock("test");
    EXPECT_EQ(RESERVATION_COMPLETE, r->reservationStatus);
    EXPECT_EQ(o, occurrence(r)) << "no occurrence was made after the last";
    EXPECT_EQ(1, logged("RES: processRecurringReservation: reservation " + std::string(r->id.chars()) +
                        " has no start after occurrence 0."));
    if (daemon_object().reservationRemoveQueue.dequeue(r))
        r->rel_ref("ReservationRemoveQueue");
    o->rel_ref("test");
}

TEST_F(ReservationRequests, BindRefusalsAndTheStepsBoundAndUnbound)
{
    make_job("jq.host.5", "ann", 2);
    make_job("jq.host.6", "bob", 1);
    cmReservation* one = reservation(40, "ann", false, Reservation::FIRM_BINDING);
    cmReservation* rec = reservation(41, "ann", true);
    cmReservation* gone = reservation(42, "ann");
    gone->reservationStatus = RESERVATION_CANCEL;
    const std::string oneId = one->id.chars();

    struct Row {
        const char* what;
        const char* who;
        std::string id;
        int answer;
    } rows[] = {
        {"no id", "ann", "", -17},
        {"an id not registered", "ann", "jq.host.99.r", -17},
        {"an occurrence of a one-time reservation", "ann", oneId + ".1", -17},
        {"a cancelled reservation", "ann", gone->id.chars(), -21},
        {"a user the reservation does not admit", "bob", oneId, -19},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.answer, bind(user(row.who), row.id.c_str(), {"jq.host.5.0"}));
    }
    EXPECT_EQ(0, bindNotices());

    // A passed occurrence: the live one is 1.
    queues_lock("test");
    daemon_object().reservationSetupQueue.dequeue(occurrence(rec));
    processRecurringReservation(occurrence(rec)->id, false);
    queues_unlock("test");
    ASSERT_EQ(1, occurrence(rec)->occurrenceID);
    EXPECT_EQ(-17, bind(user("ann"), (std::string(rec->id.chars()) + ".0").c_str(), {"jq.host.5.0"}));

    // Accepted: the owner's steps are bound firm (the reservation's
    // default), another's step is left alone.
    one->users.insert(string("bob"));
    EXPECT_EQ(0, bind(user("ann"), oneId.c_str(), {"jq.host.5.0", "jq.host.6.0"}));
    EXPECT_STREQ(oneId.c_str(), step("jq.host.5.0")->reservation_id.chars());
    EXPECT_EQ(Reservation::FIRM_BINDING, step("jq.host.5.0")->reservation_binding_method);
    EXPECT_STREQ("", step("jq.host.6.0")->reservation_id.chars());
    EXPECT_EQ(1, logged("RES: JobBindCmd: ann has no permission to bind or unbind step jq.host.6.0."));
    EXPECT_EQ(1, bindNotices());
    // Bound again the same way: skipped.
    EXPECT_EQ(0, bind(user("ann"), oneId.c_str(), {"jq.host.5.0"}));
    EXPECT_EQ(1, bindNotices());
    // An administrator binds anyone's step, soft when asked.
    EXPECT_EQ(0, bind(user("adm"), oneId.c_str(), {"jq.host.6.0"}, 0, Reservation::SOFT_BINDING));
    EXPECT_STREQ(oneId.c_str(), step("jq.host.6.0")->reservation_id.chars());
    EXPECT_EQ(Reservation::SOFT_BINDING, step("jq.host.6.0")->reservation_binding_method);
    EXPECT_EQ(2, bindNotices());
    // Without a method a reservation without the firm mode binds soft.
    make_job("jq.host.7", "ann", 1);
    cmReservation* soft = reservation(43, "ann");
    EXPECT_EQ(0, bind(user("ann"), soft->id.chars(), {"jq.host.7.0"}));
    EXPECT_EQ(Reservation::SOFT_BINDING, step("jq.host.7.0")->reservation_binding_method);
    // A recurring job's steps go together, never soft: naming one binds
    // both, a soft request binds neither.
    make_job("jq.host.8", "ann", 2);
    step("jq.host.8.0")->recurring = step("jq.host.8.1")->recurring = 1;
    EXPECT_EQ(0, bind(user("ann"), rec->id.chars(), {"jq.host.8.0"}, 0, Reservation::SOFT_BINDING));
    EXPECT_STREQ("", step("jq.host.8.0")->reservation_id.chars());
    EXPECT_STREQ("", step("jq.host.8.1")->reservation_id.chars());
    EXPECT_EQ(1, logged("RES: JobBindCmd: step jq.host.8.0 is recurring step, can NOT soft binding to reservation " +
                        std::string(rec->id.chars()) + ". Bind request is ignored."));
    // Bound to the live occurrence by name: the id keeps its number.
    const std::string live = std::string(rec->id.chars()) + ".1";
    EXPECT_EQ(0, bind(user("ann"), live.c_str(), {"jq.host.8.0"}, 0, Reservation::FIRM_BINDING));
    EXPECT_STREQ(live.c_str(), step("jq.host.8.1")->reservation_id.chars());
    // Each bound step's job queue daemon learns its new id and method.
    const std::vector<std::string> all = binds(), sent(all.end() - 4, all.end());
    const std::vector<std::string> told = {oneId + " jq.host.6.0 8", std::string(soft->id.chars()) + " jq.host.7.0 8",
                                           live + " jq.host.8.0 4", live + " jq.host.8.1 4"};
    EXPECT_EQ(told, sent);
    EXPECT_EQ(5, bindNotices());

    // Unbind: answered 0 whatever it names; only bound steps change.
    EXPECT_EQ(0, bind(user("ann"), "", {"jq.host.5.0", "jq.host.5.1"}, 1));
    EXPECT_STREQ("", step("jq.host.5.0")->reservation_id.chars());
    EXPECT_EQ(1, logged("RES: JobBindCmd: step jq.host.5.1 is not bound to any reservation. Unbind request is ignored."));
    EXPECT_EQ(6, bindNotices());
    EXPECT_EQ(" jq.host.5.0 4", binds().back());
    EXPECT_EQ(0, bind(user("bob"), "", {"jq.host.5.0"}, 1));
    EXPECT_EQ(6, bindNotices());
    // The last bindings go before the steps do.
    EXPECT_EQ(0, bind(user("adm"), "", {"jq.host.6.0", "jq.host.7.0", "jq.host.8.0"}, 1));
    EXPECT_STREQ("", step("jq.host.8.1")->reservation_id.chars());
}

// A bind record that does not decode is taken as it stands: the empty
// request names no reservation (-17) and binds nothing; without an
// identity it is still refused with -5.
TEST_F(ReservationRequests, AnUndecodableBindRecordNamesNoReservation)
{
    reservation(36, "ann", false);
    const std::string garbage("\x80\x00\x00\x08\x00\x00\x00\x11\xff\xff\xff\xff", 12);
    Answer a = run_request<JobBindInboundTransaction>(nullptr, user("ann"), &garbage);
    EXPECT_EQ(-17, a.value.value_or(-100));
    a = run_request<JobBindInboundTransaction>(nullptr, Identity(), &garbage);
    EXPECT_EQ(-5, a.value.value_or(-100));
    EXPECT_EQ(0, bindNotices());
}

TEST_F(ReservationRequests, TheQueryAnswersWhatIsRegisteredWithItsFilters)
{
    cmReservation* a1 = reservation(50, "ann");
    cmReservation* a2 = reservation(51, "ann");
    cmReservation* b1 = reservation(52, "bob");
    const std::string id1 = a1->id.chars(), id2 = a2->id.chars(), id3 = b1->id.chars();
    // Locks traced, the reservation trace off: what is left says it always.
    log->set_flags(D_ALWAYS | D_LOCKING, 0);
    struct Row {
        const char* what;
        int flags;
        std::vector<std::string> users, ids;
        std::vector<std::string> answer;
    } rows[] = {
        {"all", QueryParms::QUERY_ALL, {"bob"}, {}, {id1, id2, id3}},
        {"by id", QueryParms::QUERY_RESERVATION_ID, {}, {id2, "jq.host.99.r"}, {id2}},
        {"all and by id", QueryParms::QUERY_ALL | QueryParms::QUERY_RESERVATION_ID, {}, {id3}, {id3}},
        {"by user", QueryParms::QUERY_USER, {"bob"}, {}, {id3}},
        {"no flags, no lists", 0, {}, {}, {id1, id2, id3}},
        {"a user with none", QueryParms::QUERY_USER, {"cid"}, {}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        QueryParms q(0);
        q.queryFlags = row.flags;
        for (const std::string& u : row.users)
            q.list(QueryParms::USERS).insert(string(u.c_str()));
        for (const std::string& i : row.ids)
            q.list(QueryParms::RESERVATIONS).insert(string(i.c_str()));
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        {
            KwStream out(new FileDesc(dup(fds[0])), XDR_ENCODE);
            Element* const e = &q;
            ASSERT_TRUE(out.route(e));
            ASSERT_TRUE(out.endofrecord(TRUE));
        }
        {
            KwStream s(new FileDesc(fds[1]), XDR_DECODE);
            s.setIdentity(user("cid"));
            QueryReservationsInboundTransaction t(s, nullptr);
            t.do_command();
        }
        KwStream in(new FileDesc(fds[0]), XDR_DECODE);
        int count = -1;
        ASSERT_TRUE(xdr_int(in.xdr(), &count));
        ASSERT_TRUE(in.skiprecord());
        std::vector<std::string> got;
        for (int i = 0; i < count; i++) {
            Element* e = nullptr;
            ASSERT_TRUE(Element::route_decode(in, e));
            Reservation* r = dynamic_cast<Reservation*>(e);
            ASSERT_NE(nullptr, r);
            got.push_back(r->id.chars());
            r->get_ref(nullptr);
            r->rel_ref(nullptr);
        }
        EXPECT_EQ(row.answer, got);
    }
    // Every reservation left out says so, always.
    const std::vector<std::pair<std::string, int>> leftOut = {{id1, 4}, {id2, 3}, {id3, 2}};
    for (const auto& [id, times] : leftOut)
        EXPECT_EQ(times, log->count("RES: QueryReservationsCmd: Reservation " + id + " is not on the specified list."))
            << id;
    // Each reservation sent was read under its own lock, traced.
    const std::string fn = "RES: virtual void QueryReservationsInboundTransaction::do_command(): ";
    EXPECT_EQ(4, log->count(fn + "Attempting to lock Reservation " + id3 + " for read, value = "));
    EXPECT_EQ(9, log->count(fn + "Got Reservation read lock, value = "));
    EXPECT_EQ(4, log->count(fn + "Releasing lock on Reservation " + id3 + " , value = "));
}

}  // namespace
