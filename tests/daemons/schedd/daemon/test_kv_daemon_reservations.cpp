// The negotiator's reservation notices as the job queue daemon carries them
// out on its own records: a step bound to a reservation (126), a held
// reservation replaced or an occurrence of one not held (124), and a
// removal (125) of a whole reservation or of some of its occurrences.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/wire/kw_stream.h"
#include "kwapi/history/history_record.h"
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
    int remove(const std::string& id, int type, const std::vector<int>& occurrences, int end = 1700000000)
    {
        return int_answer_of(
            [&](KwStream& s) {
                string rid(id.c_str());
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

// Of a recurring reservation, the removal of its live occurrence records
// that occurrence's own text, whose state follows the removal as the
// reservation's does: ended at its end, COMPLETE; earlier, CANCEL. Another
// occurrence's entry is the reservation's text.
TEST_F(ReservationNotices, ARemovedLiveOccurrenceIsRecordedAsItEnded)
{
    const std::string path = dir + "/reservation_history";
    const std::string cfg = dir + "/Vorax_config";
    ASSERT_TRUE(write_whole(cfg, "RESERVATION_HISTORY = " + path + "\n", 0644));
    ASSERT_EQ(ConfigStore::instance().load(cfg.c_str(), 1), 1);
    d->accountingFlags = 8;
    d->makeHistoryFiles();
    const long start = 1704099600;  // occurrence 3's start, 10:00 on 4 January 2024
    struct {
        const char* what;
        std::string removed;
        std::vector<int> occurrences;
        int end;
        std::string text;  // "<Reservation> <Occurrence> <Status>"
    } rows[] = {
        {"live one cancelled", ".3", {3}, static_cast<int>(start + 10), ".3 3 CANCEL"},
        {"live one ended", ".3", {3}, static_cast<int>(start + 60), ".3 3 COMPLETE"},
        {"a later one", ".4", {4}, static_cast<int>(start + 10), " 4 CANCEL"},
    };
    auto field = [](const std::string& text, const std::string& name) {
        size_t at = text.compare(0, name.size() + 2, name + ": ") == 0 ? 0 : text.find("\n" + name + ": ");
        if (at == std::string::npos) return std::string("?");
        if (at) at++;
        at += name.size() + 2;
        return text.substr(at, text.find('\n', at) - at);
    };
    int n = 40;
    for (auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string id = "h." + std::to_string(++n) + ".r";
        Reservation* r = new Reservation();
        r->get_ref("test");
        r->id = id.c_str();
        r->occurrenceID = -1;
        r->duration = 60;
        r->recurringSchedule.set(string("0 10 * * 1-5"), 1704067200);
        r->setReservationStatus(RESERVATION_WAITING);
        EXPECT_EQ(change(r), 0);
        Reservation* o = new Reservation();
        o->get_ref("test");
        o->setData(r);
        o->isOccurrence = 1;
        o->occurrenceID = 3;
        o->id = (id + ".3").c_str();
        o->start = start;
        o->setReservationStatus(RESERVATION_ACTIVE);
        EXPECT_EQ(change(o), 0);
        r->rel_ref("test");
        o->rel_ref("test");
        unlink(path.c_str());
        EXPECT_EQ(remove(id + row.removed, Reservation::RECURRING, row.occurrences, row.end), 0);
        HistoryRecordReader rd;
        ASSERT_EQ(rd.open(path.c_str()), 0);
        HistoryRecord rec;
        std::vector<std::string> seen;
        while (rd.next(rec) == 1) {
            std::string text(rec.body, rec.length);
            seen.push_back(field(text, "Reservation") + " " + field(text, "Occurrence") + " " + field(text, "Status"));
        }
        EXPECT_EQ(seen, std::vector<std::string>{id + row.text});
    }
}

}  // namespace
