// Changing reservations through the real negotiator under the backfill
// scheduler, on loopback: execution daemons of m1 (127.0.0.2), m2
// (127.0.0.3) and m3 (127.0.0.4), all with reservation_permitted, report
// class c1; the fake job queue daemon of 127.0.0.2 records the whole
// reservations it is sent (ChangeReservation, 124). The job queue
// daemon's make requests come from this test, and so do the change
// requests, as kw_change_reservation sends them (the record, then one int
// back); the reservation query shows what the negotiator holds. The
// reservations are root's, and so is the test: the owner asks.
#include <chrono>
#include <iterator>
#include <thread>

#include "peer_fixture.h"
#include "query_fixture.h"
#include "records/command/cmd_parms.h"
#include "reservation_lists.h"

namespace {

using namespace negfix;

// The three machines, m1 to m3, and the set-up lead RESERVATION_SETUP_TIME.
const char* const kM1 = "127.0.0.2", * const kM2 = "127.0.0.3", * const kM3 = "127.0.0.4";
const int kSetup = 3;

// The fourth word of a recorded event (a whole record's update count)
// and the third (its state).
std::string word(const std::string& e, int i)
{
    std::istringstream in(e);
    std::vector<std::string> w{std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
    return i < static_cast<int>(w.size()) ? w[i] : "";
}

class ReservationChangeRoad : public QueryPeers {
protected:
    static void permit(KwMachine& m) { m.reservation_permitted = 1; }
    void startRoad(Negotiator& n)
    {
        const std::string admin = n.dir + "/admin";
        std::ofstream(admin) << "default: type = user\n\tmax_reservations = 4\n"
                                "default: type = group\n\tmax_reservations = 4\n";
        n.debugFlags = "D_FULLDEBUG D_QUEUE D_RESERVATION";
        ASSERT_NO_FATAL_FAILURE(startBackfill(n, 1,
                                              "ADMIN_FILE = " + admin + "\nRESERVATION_SETUP_TIME = " +
                                                  std::to_string(kSetup) + "\n",
                                              "", {{kM1, 1, permit}, {kM2, 1, permit}, {kM3, 1, permit}}));
    }
    int make(Negotiator& n, int number, const std::vector<std::string>& hosts, int start, int duration,
             const std::function<void(KwMakeReservationParms&)>& adjust = nullptr)
    {
        return send(n, CMD_MakeReservation, KW_ROUTE_SCHEDD,
                    [&](KwStream& s) { return write_make_reservation(s, number, kHost, hosts, start, duration, adjust); },
                    true);
    }
    // The change request for the reservation, formed by f; the answer
    // (-100 when none came).
    int change(Negotiator& n, const std::string& id, const std::function<void(KwChangeReservationParms&)>& f)
    {
        int answer = -100;
        ask(n, CMD_ChangeReservation,
            [&](KwStream& s) {
                KwChangeReservationParms* p = new KwChangeReservationParms();
                p->get_ref("test");
                p->reservation_id = id.c_str();
                f(*p);
                Element* const e = p;
                int ok = s.route(e);
                p->rel_ref("test");
                return ok;
            },
            [&](KwStream& s) { return xdr_int(s.xdr(), &answer); });
        return answer;
    }
    // The update count of the last whole record the daemon was sent.
    int lastCount(const std::string& id)
    {
        std::vector<std::string> e = events(("changeres " + id + " ").c_str());
        return e.empty() ? -1 : std::stoi(word(e.back(), 3));
    }
    static std::function<void(KwChangeReservationParms&)> hosts(int kind, std::vector<const char*> names)
    {
        return [kind, names](KwChangeReservationParms& p) {
            p.node_change = kind;
            for (const char* h : names) p.node_list_input.insert(string(h));
        };
    }
    // The step, once its start order is recorded, reported running by its
    // job queue daemon; the machine it runs on ("" when it never started).
    std::string runStep(Negotiator& n, const std::string& step)
    {
        const std::string order = "jobstart " + step + " ";
        if (!wait_for([&] { return events(order.c_str()).size() == 1; }, 15000)) return "";
        const std::string started = events(order.c_str())[0];
        std::string on = started.substr(started.rfind(' ') + 1);
        on = on.substr(0, on.rfind('x'));
        send(n, CMD_JobStarted, KW_ROUTE_SCHEDD,
             [&](KwStream& s) {
                 string id(step.c_str());
                 int when = std::stoi(word(started, 2));
                 return s.route(id) && s.route(when);
             },
             true);
        if (!wait_for([&] { return n.count("Step " + step + " enqueued RUNNING") > 0; }, 5000)) return "";
        return on;
    }
    // A job of root's of one-task steps of class c1, its first step asking
    // for the reservation given unless that is empty.
    static Job* rootJob(int number, int steps, long long limit, const std::string& reservation = "")
    {
        Job* j = make_job(number, steps, "c1", limit);
        owner(j, "root");
        UiLink<JobStep>* cur = nullptr;
        if (!reservation.empty()) j->getFirstJobStep(cur)->requested_reservation_id = reservation.c_str();
        return j;
    }
    // The reservation as the negotiator's reservation query (127, all of
    // them) shows it; found is false when it is not shown.
    struct Shown {
        bool found = false;
        std::string state, hosts, occurrence;   // occurrence: "<id>:<host>,..."
        long start = 0, expiration = 0, occurrenceStart = 0, next = 0;   // next: its schedule's second start
        int duration = 0, count = 0;
    };
    Shown shown(Negotiator& n, const std::string& id)
    {
        Shown out;
        auto names = [](const SimpleVector<string>& v) {
            std::string t;
            for (int i = 0; i < v.size(); i++) t += (i == 0 ? "" : ",") + std::string(v[i].chars());
            return t;
        };
        ask(n, CMD_QueryReservations, reslists::write_query_all, [&](KwStream& s) {
            return reslists::read_query_answer(s, [&](Reservation* r) {
                if (id != r->id.chars()) return;
                out.found = true;
                out.state = reservation_state(r->reservationStatus);
                out.hosts = names(r->reserved_nodes);
                out.start = r->start;
                out.duration = r->duration;
                out.expiration = r->expiration;
                out.count = r->reservationUpdateCount;
                if (r->recurringSchedule.isSet()) out.next = r->recurringSchedule.timeAtIndex(1);
                if (Reservation* o = r->firstOccurrence) {
                    out.occurrence = std::string(o->id.chars()) + ":" + names(o->reserved_nodes);
                    out.occurrenceStart = o->start;
                }
            });
        });
        return out;
    }
    // The road started with series 1, root's on m1 every minute for 20 s
    // from the first minute at least 15 s ahead, made and its record sent;
    // that first start (0 when it was not made).
    long startWithSeries(Negotiator& n)
    {
        startRoad(n);
        if (HasFatalFailure()) return 0;
        const long first = ((time(nullptr) + 15) / 60 + 1) * 60;
        if (make(n, 1, {kM1}, static_cast<int>(first), 20,
                 [](KwMakeReservationParms& p) { p.schedule = "* * * * *"; }) != 0 ||
            !wait_for([&] { return events("changeres ").size() == 1; }, 5000))
            return 0;
        return first;
    }
    // The field of a recorded event that begins with key ("" when none).
    static std::string field(const std::string& e, const std::string& key)
    {
        const size_t at = e.find(" " + key);
        if (at == std::string::npos) return std::string();
        const size_t from = at + 1 + key.size();
        return e.substr(from, e.find(' ', from) - from);
    }
};

// A WAITING reservation on m1 and m2: hosts added, deleted, one node
// less, a new host list; then a later start whose period finds its host
// taken by another reservation (-13) and deleting every host (-18) change
// nothing. Each accepted change reaches the daemon once with the update
// count raised by one.
TEST_F(ReservationChangeRoad, AWaitingReservationChangesItsHostsAndRefusesWhatCannotBe)
{
    Negotiator n(1, 0);
    ASSERT_NO_FATAL_FAILURE(startRoad(n));
    const int now = static_cast<int>(time(nullptr));
    const std::string id = "127.0.0.2.1.r";
    ASSERT_EQ(make(n, 1, {kM1, kM2}, now + 600, 60), 0) << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("changeres ").size() == 1; }, 5000)) << n.logText();

    struct Step {
        const char* what;
        std::function<void(KwChangeReservationParms&)> f;
        std::string nodes;   // the reserved node names after it
    };
    const std::vector<Step> steps = {
        {"m3 added", hosts(7, {kM3}), std::string(kM1) + " " + kM2 + " " + kM3},
        {"m2 deleted", hosts(8, {kM2}), std::string(kM1) + " " + kM3},
        {"one node less takes the last host",
         [](KwChangeReservationParms& p) {
             p.node_change = 5;
             p.node_number_input = -1;
         },
         kM1},
        {"a new host list", hosts(6, {kM2}), kM2},
    };
    size_t sent = 1;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        const int count = lastCount(id);
        ASSERT_EQ(change(n, id, s.f), 0) << n.logText();
        ASSERT_TRUE(wait_for([&] { return events("changeres ").size() == sent + 1; }, 5000)) << n.logText();
        sent++;
        EXPECT_EQ(lastCount(id), count + 1);
        const std::vector<std::string> dumps = lines_with(n.logText(), "reserved_nodes = ");
        ASSERT_FALSE(dumps.empty());
        EXPECT_NE(dumps.back().find("reserved_nodes = " + s.nodes), std::string::npos) << dumps.back();
    }

    // Another reservation holds m2 an hour later: moving there is -13.
    ASSERT_EQ(make(n, 2, {kM2}, now + 4000, 60), 0) << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("changeres 127.0.0.2.2.r ").size() == 1; }, 5000)) << n.logText();
    sent++;
    EXPECT_EQ(change(n, id,
                     [&](KwChangeReservationParms& p) {
                         p.start_time_change = 0;
                         p.start_time_input = now + 4000;
                     }),
              -13)
        << n.logText();
    EXPECT_EQ(n.count("RES: ChangeReservationCmd: Failed to change reservation " + id + ": reason code = -13"), 1)
        << n.logText();
    // Deleting its only host is -18.
    EXPECT_EQ(change(n, id, hosts(8, {kM2})), -18) << n.logText();
    // Neither reached the daemon; the host is still reserved.
    usleep(500000);
    EXPECT_EQ(events("changeres ").size(), sent) << read_file(scheddEvents);
    EXPECT_NE(lines_with(n.logText(), "reserved_nodes = ").back().find(std::string("reserved_nodes = ") + kM2), std::string::npos);
    stop(n);
}

// An ACTIVE reservation: a longer duration is accepted and sent; a new
// host list is refused with -21 and leaves its machine reserved.
TEST_F(ReservationChangeRoad, AnActiveReservationIsLengthenedAndRefusesANewHostList)
{
    Negotiator n(1, 0);
    ASSERT_NO_FATAL_FAILURE(startRoad(n));
    const int start = static_cast<int>(time(nullptr)) + 6;
    const std::string id = "127.0.0.2.1.r";
    ASSERT_EQ(make(n, 1, {kM1}, start, 12), 0) << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("changeres 127.0.0.2.1.r ACTIVE").size() == 1; }, 15000))
        << n.logText();
    const int count = lastCount(id);
    EXPECT_EQ(change(n, id,
                     [](KwChangeReservationParms& p) {
                         p.duration_change = 3;
                         p.duration_input = 60;
                     }),
              0)
        << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("changeres ").size() == 3; }, 5000)) << n.logText();
    EXPECT_EQ(lastCount(id), count + 1);
    EXPECT_EQ(word(events("changeres ").back(), 2), "ACTIVE");
    const std::vector<std::string> dumps = lines_with(n.logText(), "\tduration = ");
    ASSERT_FALSE(dumps.empty());
    EXPECT_NE(dumps.back().find("duration = 72"), std::string::npos) << dumps.back();

    EXPECT_EQ(change(n, id, hosts(6, {kM2})), -21) << n.logText();
    EXPECT_EQ(n.count("Can't change reserved nodes except to add/delete specified nodes or to add a number of nodes."),
              1)
        << n.logText();
    // Past the old end it is still active: no remove order, nothing more
    // sent.
    while (time(nullptr) < start + 14) usleep(200000);
    EXPECT_EQ(events("changeres ").size(), 3u) << read_file(scheddEvents);
    EXPECT_TRUE(events("removeres ").empty()) << read_file(scheddEvents);
    stop(n);
}

// An ACTIVE reservation on m1 and m2 runs a bound step on one of them:
// deleting that host is -19 and changes nothing; deleting the other one
// is accepted and the reservation keeps the host the step runs on, where
// it goes on running.
TEST_F(ReservationChangeRoad, HostsRunningBoundStepsStayWithTheirReservation)
{
    Negotiator n(1, 0);
    ASSERT_NO_FATAL_FAILURE(startRoad(n));
    const int start = static_cast<int>(time(nullptr)) + 6;
    const std::string id = "127.0.0.2.1.r";
    ASSERT_EQ(make(n, 1, {kM1, kM2}, start, 120), 0) << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("changeres 127.0.0.2.1.r ACTIVE").size() == 1; }, 15000))
        << n.logText();
    EXPECT_EQ(sendJob(n, rootJob(2, 1, 60, id)), 1) << n.logText();
    const std::string on = runStep(n, "127.0.0.2.2.0");
    ASSERT_TRUE(on == kM1 || on == kM2) << n.logText();
    const std::string other = on == kM1 ? kM2 : kM1;

    const size_t sent = events("changeres ").size();
    const int count = lastCount(id);
    EXPECT_EQ(change(n, id, hosts(8, {on.c_str()})), -19) << n.logText();
    EXPECT_EQ(n.count(on + " is running bound steps: return code = -19"), 1) << n.logText();
    EXPECT_EQ(change(n, id, hosts(8, {other.c_str()})), 0) << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("changeres ").size() == sent + 1; }, 5000)) << read_file(scheddEvents);
    const std::string changed = events("changeres ").back();
    EXPECT_EQ(word(changed, 1), id) << changed;
    EXPECT_EQ(lastCount(id), count + 1) << changed;
    EXPECT_NE(changed.find(" hosts=" + on), std::string::npos) << changed;
    EXPECT_EQ(changed.find(other), std::string::npos) << changed;
    EXPECT_TRUE(events("preempt 127.0.0.2.2.0 ").empty()) << read_file(scheddEvents);
    stop(n);
}

// A series of one node every minute for 20 s, on m1; a one-time
// reservation holds m1 from 25 s after the second occurrence's start.
// Ten seconds longer, the second occurrence meets it: the series keeps
// m1, the second occurrence gets m2 as its alternate (in the 124 sent),
// and when it comes it is set up and active on m2.
TEST_F(ReservationChangeRoad, ALongerSeriesGetsAnAlternateWhereItsMachineIsTaken)
{
    Negotiator n(1, 0);
    ASSERT_NO_FATAL_FAILURE(startRoad(n));
    const long first = ((time(nullptr) + 15) / 60 + 1) * 60;
    const std::string id = "127.0.0.2.1.r";
    ASSERT_EQ(send(n, CMD_MakeReservation, KW_ROUTE_SCHEDD,
                   [&](KwStream& s) {
                       return write_make_reservation(s, 1, kHost, {}, static_cast<int>(first), 20,
                                                     [](KwMakeReservationParms& p) {
                                                         p.schedule = "* * * * *";
                                                         p.node_list.clear();
                                                         p.data_type = KwMakeReservationParms::RESERVATION_BY_NODE;
                                                         p.number_of_nodes = 1;
                                                     });
                   },
                   true),
              0)
        << n.logText();
    ASSERT_EQ(make(n, 2, {kM1}, static_cast<int>(first + 85), 20), 0) << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("changeres 127.0.0.2.2.r ").size() == 1; }, 5000)) << n.logText();
    const std::string made = events("changeres 127.0.0.2.1.r ")[0];
    ASSERT_EQ(field(made, "hosts="), kM1) << made;
    EXPECT_EQ(field(made, "alternates="), "") << made;
    const int count = lastCount(id);

    EXPECT_EQ(change(n, id,
                     [](KwChangeReservationParms& p) {
                         p.duration_change = 3;
                         p.duration_input = 10;
                     }),
              0)
        << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("changeres 127.0.0.2.1.r ").size() == 2; }, 5000)) << n.logText();
    const std::string changed = events("changeres 127.0.0.2.1.r ")[1];
    EXPECT_EQ(field(changed, "hosts="), kM1) << changed;
    EXPECT_EQ(field(changed, "alternates="), std::to_string(first + 60) + ":" + kM2) << changed;
    EXPECT_GT(lastCount(id), count) << changed;

    ASSERT_TRUE(wait_for([&] { return events("changeres 127.0.0.2.1.r.1 ACTIVE ").size() == 1; },
                         static_cast<int>((first + 60 - time(nullptr)) * 1000 + 5000)))
        << read_file(scheddEvents);
    EXPECT_EQ(field(events("changeres 127.0.0.2.1.r.1 ACTIVE ")[0], "hosts="), kM2) << read_file(scheddEvents);
    stop(n);
}

// By job step, on a WAITING reservation of m1 and m2: a step that already
// runs is not idle-like (-16) and changes nothing; a step waiting through
// the reservation decides its one node, is bound to it alone and its job
// queue daemon is told. The daemon hears the one accepted change only.
TEST_F(ReservationChangeRoad, AJobStepDecidesTheNodesUnlessItIsNoLongerIdle)
{
    Negotiator n(1, 0);
    ASSERT_NO_FATAL_FAILURE(startRoad(n));
    const std::string id = "127.0.0.2.1.r";
    ASSERT_EQ(make(n, 1, {kM1, kM2}, static_cast<int>(time(nullptr)) + 600, 60), 0) << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("changeres ").size() == 1; }, 5000)) << n.logText();
    EXPECT_EQ(sendJob(n, rootJob(2, 1, 60)), 1) << n.logText();
    ASSERT_NE(runStep(n, "127.0.0.2.2.0"), "") << n.logText();
    // Bound firm, it must end within the reservation's 60 s.
    EXPECT_EQ(sendJob(n, rootJob(3, 1, 30, id)), 1) << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("jobbind 127.0.0.2.3.0 ").size() == 1; }, 5000)) << n.logText();
    const int count = lastCount(id);
    auto byStep = [](const char* step) {
        return [step](KwChangeReservationParms& p) {
            p.node_change = KwMakeReservationParms::RESERVATION_BY_JOBSTEP;
            p.job_step = step;
        };
    };

    EXPECT_EQ(change(n, id, byStep("127.0.0.2.2.0")), -16) << n.logText();
    EXPECT_EQ(n.count("Use step 127.0.0.2.2.0 to select new reserved nodes for reservation " + id +
                      ": return code = -16(RESERVATION_JOBSTEP_NOT_IDLE)"),
              1)
        << n.logText();
    EXPECT_EQ(n.count("RES: ChangeReservationCmd: Failed to change reservation " + id + ": reason code = -16"), 1)
        << n.logText();

    EXPECT_EQ(change(n, id, byStep("127.0.0.2.3.0")), 0) << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("jobbind 127.0.0.2.3.0 ").size() == 2; }, 5000)) << read_file(scheddEvents);
    // Sent in order: the refused request would stand before this one.
    ASSERT_EQ(events("changeres ").size(), 2u) << read_file(scheddEvents);
    const std::string changed = events("changeres ").back();
    EXPECT_EQ(lastCount(id), count + 1) << changed;
    const std::string node = field(changed, "hosts=");
    EXPECT_TRUE(node == kM1 || node == kM2 || node == kM3) << changed;
    EXPECT_EQ(word(events("jobbind 127.0.0.2.3.0 ")[1], 2), id) << read_file(scheddEvents);
    EXPECT_EQ(shown(n, id).hosts, node);
    // The running step is left alone.
    EXPECT_TRUE(events("preempt ").empty()) << read_file(scheddEvents);

    // A job submitted for a request reaches the daemon after the request:
    // the wait for its step lets the job in, and the step decides the
    // nodes and is bound.
    int late = -100;
    std::thread asking([&] { late = change(n, id, byStep("127.0.0.2.4.0")); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(sendJob(n, rootJob(4, 1, 30, "MAKERES")), 1) << n.logText();
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(5)) << "the job waited for the request";
    asking.join();
    EXPECT_EQ(late, 0) << n.logText();
    EXPECT_TRUE(wait_for([&] { return events("jobbind 127.0.0.2.4.0 ").size() == 1; }, 5000))
        << read_file(scheddEvents);
    stop(n);
}

// An ACTIVE reservation of m1 and m2 runs a bound step on one of them,
// and another reservation holds m1 from a little after its end. Refused:
// one node less (once active, nodes are only added, or named hosts
// deleted: -21), a later start (-21), and a longer stay that meets the
// other reservation (-13, found after its machines were set aside for the
// selection). Each leaves it as it was: machines, times and update count,
// nothing sent; its machines are held for it again, so that the bound
// step goes on and of two unbound steps one runs on m3 while the other
// keeps off the reserved machine left free.
TEST_F(ReservationChangeRoad, RefusedChangesOfAnActiveReservationLeaveItAsItWas)
{
    Negotiator n(1, 0);
    ASSERT_NO_FATAL_FAILURE(startRoad(n));
    const int start = static_cast<int>(time(nullptr)) + 6, duration = 120;
    const std::string id = "127.0.0.2.1.r";
    ASSERT_EQ(make(n, 1, {kM1, kM2}, start, duration), 0) << n.logText();
    ASSERT_EQ(make(n, 2, {kM1}, start + duration + 30, 60), 0) << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("changeres 127.0.0.2.1.r ACTIVE").size() == 1; }, 15000))
        << n.logText();
    EXPECT_EQ(sendJob(n, rootJob(3, 1, 60, id)), 1) << n.logText();
    const std::string on = runStep(n, "127.0.0.2.3.0");
    ASSERT_TRUE(on == kM1 || on == kM2) << n.logText();
    const std::string other = on == kM1 ? kM2 : kM1;
    const Shown before = shown(n, id);
    ASSERT_TRUE(before.found);
    ASSERT_EQ(before.hosts, std::string(kM1) + "," + kM2);
    const size_t sent = events("changeres ").size();

    struct Refusal {
        const char* what;
        std::function<void(KwChangeReservationParms&)> f;
        int rc;
        std::string line;
    };
    const std::vector<Refusal> refusals = {
        {"one node less",
         [](KwChangeReservationParms& p) {
             p.node_change = KwMakeReservationParms::RESERVATION_BY_NODE + 1;
             p.node_number_input = -1;
         },
         -21, "Can't change reserved nodes except to add/delete specified nodes or to add a number of nodes."},
        {"a later start",
         [](KwChangeReservationParms& p) {
             p.start_time_change = 1;
             p.start_time_input = 60;
         },
         -21, "Reservation " + id + " is in the ACTIVE state. Can't change start_time."},
        {"a stay into the other reservation",
         [](KwChangeReservationParms& p) {
             p.duration_change = 3;
             p.duration_input = 60;
         },
         -13, "Unable to change time period of reservation " + id + ": return code = -13"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(change(n, id, r.f), r.rc) << n.logText();
        EXPECT_EQ(n.count(r.line), 1) << n.logText();
        const Shown now = shown(n, id);
        EXPECT_EQ(now.state, "ACTIVE");
        EXPECT_EQ(now.hosts, before.hosts);
        EXPECT_EQ(now.start, before.start);
        EXPECT_EQ(now.duration, duration);
        EXPECT_EQ(now.count, before.count);
    }

    // Two unbound steps: one runs on m3; the other is weighed against the
    // free reserved machine and kept off it.
    const std::string keptOff = "cannot run on machine " + other + " because it would overlap with reservation " + id;
    EXPECT_EQ(sendJob(n, rootJob(4, 2, 30)), 1) << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("jobstart 127.0.0.2.4.").size() == 1 && n.count(keptOff) > 0; }, 10000))
        << n.logText();
    EXPECT_EQ(word(events("jobstart 127.0.0.2.4.")[0], 3), std::string(kM3) + "x1") << read_file(scheddEvents);
    // The bound step goes on.
    EXPECT_TRUE(events("preempt ").empty()) << read_file(scheddEvents);
    EXPECT_TRUE(queriedStep(n, "127.0.0.2.3.0", [](Step& s) { EXPECT_EQ(s.state(), Step::RUNNING); }));

    // A change it can take is the next thing its daemon hears, one update
    // on from before the refusals.
    EXPECT_EQ(change(n, id,
                     [](KwChangeReservationParms& p) {
                         p.duration_change = 3;
                         p.duration_input = 10;
                     }),
              0)
        << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("changeres ").size() == sent + 1; }, 5000)) << read_file(scheddEvents);
    const std::string changed = events("changeres ").back();
    EXPECT_EQ(word(changed, 1), id) << changed;
    EXPECT_EQ(std::stoi(word(changed, 3)), before.count + 1) << changed;
    EXPECT_EQ(field(changed, "duration="), std::to_string(duration + 10)) << changed;
    EXPECT_EQ(field(changed, "hosts="), before.hosts) << changed;
    stop(n);
}

// A series on m1 every minute for 20 s. One occurrence: its start moved
// 10 s later and then its hosts replaced by m2 change that occurrence
// only (the series keeps its start, m1 and its next start); a duration
// that would run into the next occurrence is -39 and changes nothing.
// Each accepted change reaches the daemon as the series' record, one
// update on.
TEST_F(ReservationChangeRoad, OneOccurrenceOfASeriesChangesAlone)
{
    Negotiator n(1, 0);
    const long first = startWithSeries(n);
    ASSERT_GT(first, 0) << n.logText();
    const std::string id = "127.0.0.2.1.r", occurrence = id + ".0";
    ASSERT_EQ(field(events("changeres ")[0], "occurrence="), occurrence + ":" + kM1) << read_file(scheddEvents);
    int count = lastCount(id);
    auto once = [](std::function<void(KwChangeReservationParms&)> f) {
        return [f](KwChangeReservationParms& p) {
            p.single_occurrence = 1;
            f(p);
        };
    };

    EXPECT_EQ(change(n, id, once([](KwChangeReservationParms& p) {
                  p.start_time_change = 1;
                  p.start_time_input = 10;
              })),
              0)
        << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("changeres ").size() == 2; }, 5000)) << n.logText();
    std::string changed = events("changeres ").back();
    EXPECT_EQ(word(changed, 1), id) << changed;
    EXPECT_EQ(lastCount(id), count + 1) << changed;
    EXPECT_EQ(field(changed, "occurrence_start="), std::to_string(first + 10)) << changed;
    EXPECT_EQ(field(changed, "start="), std::to_string(first)) << changed;
    Shown now = shown(n, id);
    EXPECT_EQ(now.occurrenceStart, first + 10);
    EXPECT_EQ(now.start, first);
    EXPECT_EQ(now.next, first + 60);
    EXPECT_EQ(now.count, count + 1);
    count++;

    // 10 s later and 55 s long it would end 5 s into the next one.
    EXPECT_EQ(change(n, id, once([](KwChangeReservationParms& p) {
                  p.duration_change = 2;
                  p.duration_input = 55;
              })),
              -39)
        << n.logText();
    EXPECT_EQ(n.count("RESERVATION_OCCURRENCE_OVERLAP: The request duration let recurring reservation occurrence overlap "
                      "with itself."),
              1)
        << n.logText();

    EXPECT_EQ(change(n, id, once(hosts(6, {kM2}))), 0) << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("changeres ").size() == 3; }, 5000)) << n.logText();
    changed = events("changeres ").back();
    EXPECT_EQ(lastCount(id), count + 1) << changed;
    EXPECT_EQ(field(changed, "occurrence="), occurrence + ":" + kM2) << changed;
    EXPECT_EQ(field(changed, "hosts="), kM1) << changed;
    EXPECT_EQ(field(changed, "duration="), "20") << changed;
    now = shown(n, id);
    EXPECT_EQ(now.occurrence, occurrence + ":" + kM2);
    EXPECT_EQ(now.hosts, kM1);
    EXPECT_EQ(now.occurrenceStart, first + 10);
    EXPECT_EQ(now.next, first + 60);
    stop(n);
}

// A series on m1 every minute for 20 s: an expiration before its first
// start is refused (-18) and sends nothing; a later one is the series'
// in the record sent and in the query, its waiting first occurrence made
// again where it was.
TEST_F(ReservationChangeRoad, TheExpirationOfASeriesChangesUnlessItWouldEndItAtOnce)
{
    Negotiator n(1, 0);
    const long first = startWithSeries(n);
    ASSERT_GT(first, 0) << n.logText();
    const std::string id = "127.0.0.2.1.r";
    const int count = lastCount(id);
    auto expiring = [](long t) {
        return [t](KwChangeReservationParms& p) { p.expiration = static_cast<int>(t); };
    };

    EXPECT_EQ(change(n, id, expiring(first - 5)), -18) << n.logText();
    EXPECT_EQ(n.count("Can not modified in a way that would cause the reservation to immediately expire."), 1)
        << n.logText();
    EXPECT_EQ(shown(n, id).expiration, -1);

    EXPECT_EQ(change(n, id, expiring(first + 150)), 0) << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("changeres ").size() == 2; }, 5000)) << n.logText();
    const std::string changed = events("changeres ")[1];
    EXPECT_EQ(word(changed, 1), id) << changed;
    // The stamp and the first occurrence made again count one each.
    EXPECT_EQ(std::stoi(word(changed, 3)), count + 2) << changed;
    EXPECT_EQ(field(changed, "expiration="), std::to_string(first + 150)) << changed;
    EXPECT_EQ(field(changed, "hosts="), kM1) << changed;
    EXPECT_EQ(field(changed, "occurrence="), id + ".0:" + kM1) << read_file(scheddEvents);
    EXPECT_EQ(field(changed, "occurrence_start="), std::to_string(first)) << changed;
    const Shown now = shown(n, id);
    EXPECT_EQ(now.expiration, first + 150);
    EXPECT_EQ(now.occurrenceStart, first);
    EXPECT_EQ(now.next, first + 60);
    stop(n);
}

}  // namespace
