// Changing reservations through the real negotiator under the backfill
// scheduler, on loopback: execution daemons of m1 (127.0.0.2), m2
// (127.0.0.3) and m3 (127.0.0.4), all with reservation_permitted, report
// class c1; the fake job queue daemon of 127.0.0.2 records the whole
// reservations it is sent (ChangeReservation, 124). The job queue
// daemon's make requests come from this test, and so do the change
// requests, as kw_change_reservation sends them (the record, then one int
// back). The reservations are root's, and so is the test: the owner asks.
#include <iterator>

#include "peer_fixture.h"
#include "query_fixture.h"
#include "records/command/cmd_parms.h"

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
    int make(Negotiator& n, int number, const std::vector<std::string>& hosts, int start, int duration)
    {
        return send(n, CMD_MakeReservation, KW_ROUTE_SCHEDD,
                    [&](KwStream& s) { return write_make_reservation(s, number, kHost, hosts, start, duration); }, true);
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
    Job* bound = make_job(2, 1, "c1", 60);
    owner(bound, "root");
    UiLink<JobStep>* cur = nullptr;
    bound->getFirstJobStep(cur)->requested_reservation_id = id.c_str();
    EXPECT_EQ(sendJob(n, bound), 1) << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("jobstart 127.0.0.2.2.0 ").size() == 1; }, 15000)) << n.logText();
    const std::string started = events("jobstart 127.0.0.2.2.0 ")[0];
    std::string on = started.substr(started.rfind(' ') + 1);
    on = on.substr(0, on.rfind('x'));
    ASSERT_TRUE(on == kM1 || on == kM2) << started;
    const std::string other = on == kM1 ? kM2 : kM1;
    EXPECT_EQ(send(n, CMD_JobStarted, KW_ROUTE_SCHEDD,
                   [&](KwStream& s) {
                       string step("127.0.0.2.2.0");
                       int when = std::stoi(word(started, 2));
                       return s.route(step) && s.route(when);
                   },
                   true),
              1);
    ASSERT_TRUE(wait_for([&] { return n.count("Step 127.0.0.2.2.0 enqueued RUNNING") > 0; }, 5000)) << n.logText();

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
    auto field = [](const std::string& e, const std::string& key) {
        const size_t at = e.find(" " + key);
        if (at == std::string::npos) return std::string();
        const size_t from = at + 1 + key.size();
        return e.substr(from, e.find(' ', from) - from);
    };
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

}  // namespace
