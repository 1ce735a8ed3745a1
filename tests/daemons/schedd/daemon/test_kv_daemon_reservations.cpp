// The negotiator's reservation notices as the job queue daemon carries them
// out on its own records: a step bound to a reservation (126), a held
// reservation replaced or an occurrence of one not held (124), and a
// removal (125) of a whole reservation or of some of its occurrences.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/wire/kw_stream.h"
#include "log_capture.h"
#include "records/job/reservation.h"
#include "spooled_daemon_fixture.h"

using namespace schedd_test;

namespace {

class ReservationNotices : public SpooledDaemonTest<PlainDaemon> {
protected:
    ReservationNotices() : SpooledDaemonTest("schedd-res") {}
    void TearDown() override
    {
        steps.release();
        SpooledDaemonTest::TearDown();
    }
    int bind(const std::string& step, const char* rid, int method)
    {
        return int_answer_of(
            [&](KwStream& s) {
                string id(step.c_str()), r(rid);
                s.route(id);
                s.route(r);
                s.route(method);
            },
            [&](KwStream& s) { d->jobBindCommand(s); });
    }
    // A change notice carrying r; the int answered.
    int change(Reservation* r)
    {
        return int_answer_of(
            [&](KwStream& s) {
                Element* const e = r;
                s.route(e);
            },
            [&](KwStream& s) { d->changeReservationCommand(s); });
    }
    // The whole reservation h.<n>.r (occurrence -1) with those occurrences
    // cancelled already, held through a change notice.
    void hold(int n, const std::vector<int>& cancelled)
    {
        Reservation* r = new Reservation();
        r->get_ref("test");
        r->id = ("h." + std::to_string(n) + ".r").c_str();
        r->occurrenceID = -1;
        for (int c : cancelled) r->canceledOccurrences.insert(c);
        EXPECT_EQ(change(r), 0);
        r->rel_ref("test");
    }
    int remove(const std::string& id, int type, const std::vector<int>& occurrences)
    {
        return int_answer_of(
            [&](KwStream& s) {
                string rid(id.c_str());
                int end = 1700000000;
                Vector<int> list(0, 5);
                for (int o : occurrences) list.insert(o);
                s.route(rid);
                s.route(end);
                s.route(type);
                s.route(list);
            },
            [&](KwStream& s) { d->removeReservationCommand(s); });
    }
    FiledSteps steps;
};

// The method is soft only when the negotiator says soft (8); any other is
// firm (4). The step's requested id is emptied. A step not held is
// answered all the same.
TEST_F(ReservationNotices, ABindingGivesTheStepTheIdAndASoftOrFirmMethod)
{
    ScheddStep* ss = steps.make(d, 1, {}, Step::IDLE, Status::NONE);
    ASSERT_NE(ss, nullptr);
    KvStep* st = ss->step();
    const std::string id = st->id().chars();
    struct {
        const char* rid;
        int method, stored;
    } rows[] = {{"h.5.r", 5, Reservation::FIRM_BINDING}, {"h.6.r", 8, Reservation::SOFT_BINDING},
                {"h.7.r", 4, Reservation::FIRM_BINDING}};
    for (auto& r : rows) {
        SCOPED_TRACE(r.rid);
        st->requested_reservation_id = "h.1.r";
        EXPECT_EQ(bind(id, r.rid, r.method), 0);
        EXPECT_EQ(std::string(st->reservation_id.chars()), r.rid);
        EXPECT_EQ(st->reservation_binding_method, r.stored);
        EXPECT_TRUE(st->requested_reservation_id.empty());
    }
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(bind("h.99.0", "h.5.r", 8), 0);
    EXPECT_EQ(log.count("RES: JobBindCmd: Cannot find step h.99.0."), 1);
}

// A one-time removal takes the reservation out; listed occurrences join
// the cancelled ones, each once and none of those cancelled already, the
// reservation kept; a reservation not held is answered -1. An occurrence
// of a reservation not held is dropped.
TEST_F(ReservationNotices, RemovalsAndOccurrencesOfReservations)
{
    struct {
        const char* what;
        int type;
        std::vector<int> occurrences;
        bool held;
        std::vector<int> cancelled;
    } rows[] = {
        {"one-time", Reservation::ONE_TIME, {}, false, {}},
        {"occurrences already cancelled", Reservation::RECURRING, {2, -1, 2}, true, {2}},
        {"new occurrences", Reservation::RECURRING, {3, 4, 3}, true, {2, 3, 4}},
    };
    int n = 10;
    for (auto& r : rows) {
        SCOPED_TRACE(r.what);
        hold(++n, {2});
        const string id(("h." + std::to_string(n) + ".r").c_str());
        ASSERT_NE(d->heldReservation(id), nullptr);
        EXPECT_EQ(remove(id.chars(), r.type, r.occurrences), 0);
        Reservation* held = d->heldReservation(id);
        EXPECT_EQ(held != nullptr, r.held);
        if (held == nullptr) continue;
        std::vector<int> cancelled;
        for (int i = 0; i < held->canceledOccurrences.size(); i++) cancelled.push_back(held->canceledOccurrences[i]);
        EXPECT_EQ(cancelled, r.cancelled);
        EXPECT_TRUE(held->historyPendingOccurrences.empty());
    }
    EXPECT_EQ(remove("h.98.r", Reservation::ONE_TIME, {}), -1);

    Reservation* occurrence = new Reservation();
    occurrence->get_ref("test");
    occurrence->id = "h.97.r.3";
    occurrence->occurrenceID = 3;
    LogCapture log(D_ALWAYS, D_RESERVATION_HI);
    EXPECT_EQ(change(occurrence), 0);
    occurrence->rel_ref("test");
    EXPECT_EQ(log.count("RES: ChangeReservationCmd: failed to find reservation  h.97.r.3 in"), 1);
    EXPECT_EQ(d->heldReservation(string("h.97.r")), nullptr);
}

}  // namespace
