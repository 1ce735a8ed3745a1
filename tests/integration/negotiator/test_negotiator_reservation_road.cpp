// Advance reservations through the real negotiator under the backfill
// scheduler, on loopback: execution daemons of m1 (127.0.0.2) and m2
// (127.0.0.3), both with reservation_permitted, and m3 (127.0.0.4) without
// it report class c1 with one starter each (m1 two where a case says); the
// fake job queue daemon of 127.0.0.2 sends nothing itself but records the
// reservation notices it is sent (ChangeReservation, RemoveReservation,
// JobBind) and the start and preempt orders; this test sends the job queue
// daemon's make requests, and the masters' word that execution daemons
// run where the set-up checks them. The default user and group stanzas
// allow four reservations; the set-up lead is a few seconds.
#include <sys/stat.h>

#include <algorithm>

#include <fstream>

#include "peer_fixture.h"
#include "query_fixture.h"
#include "reservation_lists.h"
#include "foundation/objects/element.h"
#include "records/job/credential.h"
#include "records/command/cmd_parms.h"
#include "records/command/query_parms.h"
#include "records/job/reservation.h"
#include "records/machine/node_machine_usage.h"

namespace {

using namespace negfix;

const char* const kM1 = "127.0.0.2";
const char* const kM2 = "127.0.0.3";
const char* const kM3 = "127.0.0.4";
const int kSetup = 3;           // RESERVATION_SETUP_TIME
const int kRemoveDelay = 2;     // NEGOTIATOR_REMOVE_COMPLETED

void permitted(KwMachine& m) { m.reservation_permitted = 1; }

// The words of a recorded event.
std::vector<std::string> words(const std::string& e)
{
    std::istringstream in(e);
    std::vector<std::string> w;
    std::string x;
    while (in >> x) w.push_back(x);
    return w;
}

// The position of the first line of text holding part (npos: none).
size_t line_of(const std::string& text, const std::string& part)
{
    std::vector<std::string> all = lines_with(text, "");
    for (size_t i = 0; i < all.size(); i++)
        if (all[i].find(part) != std::string::npos) return i;
    return std::string::npos;
}

class ReservationRoad : public PeerTest {
protected:
    void startRoad(Negotiator& n, const std::string& more = "", const std::string& scheddOptions = "",
                   int m1Starters = 1, int removeDelay = kRemoveDelay)
    {
        const std::string admin = n.dir + "/admin";
        std::ofstream(admin) << "default: type = user\n\tmax_reservations = 4\n"
                                "default: type = group\n\tmax_reservations = 4\n\tmax_reservation_duration = 3600\n"
                                "alice: type = user\n\tmax_reservations = 0\n";
        n.debugFlags = "D_FULLDEBUG D_NEGOTIATE D_QUEUE D_RESERVATION";
        ASSERT_NO_FATAL_FAILURE(startBackfill(n, 1,
                                              "ADMIN_FILE = " + admin + "\nRESERVATION_SETUP_TIME = " +
                                                  std::to_string(kSetup) + "\nNEGOTIATOR_REMOVE_COMPLETED = " +
                                                  std::to_string(removeDelay) + "\n" + more,
                                              scheddOptions, {{kM1, m1Starters, permitted}, {kM2, 1, permitted}, {kM3, 1, nullptr}}));
    }
    void stop(Negotiator& n)
    {
        kill(n.pid, SIGTERM);
        EXPECT_EQ(wait_exit(n.pid, 20000), 0) << n.logText();
        n.pid = -1;
    }
    // The make request number number for the hosts, from the machine
    // from naming schedd as its daemon, changed by adjust; the answer.
    int make(Negotiator& n, int number, const std::vector<std::string>& hosts, int start, int duration,
             const char* from = kHost, const char* schedd = kHost,
             const std::function<void(KwMakeReservationParms&)>& adjust = nullptr)
    {
        return send(n, CMD_MakeReservation, KW_ROUTE_SCHEDD,
                    [&](KwStream& s) { return write_make_reservation(s, number, schedd, hosts, start, duration, adjust); },
                    true, from);
    }
    // The job queue daemon's word that the step started at `when` runs,
    // then that it completed.
    void reportRunAndEnd(Negotiator& n, const char* step, int when)
    {
        for (int code : {CMD_JobStarted, CMD_JobCompleted}) {
            EXPECT_EQ(send(n, code, KW_ROUTE_SCHEDD,
                           [&](KwStream& s) {
                               string id(step);
                               int w = when, rc = 0;
                               return s.route(id) && s.route(w) && (code != CMD_JobCompleted || s.route(rc));
                           },
                           true),
                      1);
        }
    }
    // Milliseconds from now until the time t and a margin of 5 s.
    static int until(long t) { return static_cast<int>((t - time(nullptr)) * 1000 + 5000); }
    std::string eventsText() const { return read_file(scheddEvents); }
    // ReservationSync (132) from the machine from, its queue announcing
    // version: the reservations, the end marker; the negotiator's answer
    // as "<id> <count>" lines, acknowledged. Empty when it never came.
    std::vector<std::string> reservationSync(Negotiator& n, const std::vector<Reservation*>& list, const char* from,
                                             int version)
    {
        std::vector<std::string> back;
        MachineQueue::setDefaultSourceAddress(from);
        MachineQueue q(MachineQueue::STREAM_QUEUE, "negotiator", "127.0.0.1", n.streamPort);
        q.setProtocolVersion(version);
        Send* t = new Send(CMD_ReservationSync, KW_ROUTE_SCHEDD,
                           [&](KwStream& s) {
                               if (!reslists::write_reservations(s, list) || !s.endofrecord(TRUE)) return 0;
                               s.decode();
                               if (!reslists::read_reservations(s, [&](Reservation* r) {
                                       back.push_back(std::string(r->id.chars()) + " " +
                                                      std::to_string(r->reservationUpdateCount));
                                   }))
                                   return 0;
                               s.encode();
                               int ack = 0;
                               return s.route(ack);
                           },
                           false);
        t->get_ref("test");
        Machine* m = Machine::get_machine("negotiator");
        q.enQueue(t, m);
        q.drain(kAnswerWaitMs);
        t->rel_ref("test");
        if (m) m->rel_ref("test");
        MachineQueue::setDefaultSourceAddress(kHost);
        return back;
    }
    // A remove request as the library sends it, from this process's user
    // (root): the ids (or "all") and owners named; the answer.
    int removeReservations(Negotiator& n, const std::vector<std::string>& ids,
                           const std::vector<std::string>& users = {})
    {
        return send(n, CMD_RemoveReservation, KW_ROUTE_COMMAND,
                    [&](KwStream& s) { return write_remove_reservation(s, ids, users); }, true);
    }
    // Every reservation the negotiator's reservation query (127, all of
    // them) answers, as "<id> <state>"; {"no answer"} when none came.
    std::vector<std::string> queried(Negotiator& n)
    {
        std::vector<std::string> out;
        MachineQueue q(MachineQueue::STREAM_QUEUE, "negotiator", "127.0.0.1", n.streamPort);
        Ask* t = new Ask(CMD_QueryReservations, reslists::write_query_all, [&](KwStream& s) {
            return reslists::read_query_answer(s, [&](Reservation* r) {
                out.push_back(std::string(r->id.chars()) + " " + reservation_state(r->reservationStatus));
            });
        });
        t->get_ref("test");
        Machine* m = Machine::get_machine("negotiator");
        q.enQueue(t, m);
        q.drain(kAnswerWaitMs);
        if (!t->status) out = {"no answer"};
        t->rel_ref("test");
        if (m) m->rel_ref("test");
        std::sort(out.begin(), out.end());
        return out;
    }
    // The ids the job queue daemon has had remove orders for, sorted.
    std::vector<std::string> removeOrders() const
    {
        std::vector<std::string> ids;
        for (const std::string& e : events("removeres ")) ids.push_back(words(e)[1]);
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    // The line of the MAIL program that records each mail it is given in
    // dir: its arguments in args<n>, one a line, its body in mail<n>.
    static std::string recordingMailer(const std::string& dir)
    {
        mkdir(dir.c_str(), 0700);
        const std::string script = dir + "/recmail";
        std::ofstream(script) << "#!/bin/sh\n"
                                 "n=$(ls \"" << dir << "\" | grep -c '^mail')\n"
                                 "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" << dir << "/args$n\"\n"
                                 "cat > \"" << dir << "/mail$n\"\n";
        chmod(script.c_str(), 0755);
        return "MAIL = " + script + "\n";
    }
    // Ids of the steps of the events given that went to the machine.
    std::vector<std::string> startedOn(const char* prefix, const char* machine) const
    {
        std::vector<std::string> ids;
        for (const std::string& e : events(prefix))
            if (words(e).back() == std::string(machine) + "x1") ids.push_back(words(e)[1]);
        return ids;
    }
};

// A reservation as a job queue daemon holds it: root's, of one node.
Reservation* held(const char* id, const char* host, long start, int duration, const char* node, int created,
                  int count)
{
    return reslists::held_reservation(id, host, start, duration, node, created, count, kSetup);
}

// A job of root (the reservations' owner) of n one-task steps of class
// c1 with the hard limit given.
Job* root_job(int number, int n, long long limit)
{
    Job* j = make_job(number, n, "c1", limit);
    Credential* c = new Credential();
    c->uname = "root";
    j->credential(*c);
    return j;
}

TEST_F(ReservationRoad, OneTimeReservationOfOneHostIsSetUpActiveEndedAndRemoved)
{
    Negotiator n(1, 0);
    ASSERT_NO_FATAL_FAILURE(startRoad(n));
    const int start = static_cast<int>(time(nullptr)) + 8, duration = 20;
    ASSERT_EQ(make(n, 1, {kM1}, start, duration), 0) << n.logText();

    // Made: the job queue daemon hears of it once, WAITING.
    ASSERT_TRUE(wait_for([&] { return events("changeres 127.0.0.2.1.r ").size() == 1; }, 5000)) << n.logText();
    std::vector<std::string> first = words(events("changeres ")[0]);
    EXPECT_EQ(first[2], "WAITING") << events("changeres ")[0];

    // Set up the lead before its start, without a notice.
    const std::string setup = "the state of Reservation 127.0.0.2.1.r has been changed to SETUP";
    ASSERT_TRUE(wait_for([&] { return n.count(setup) == 1; }, until(start - kSetup))) << n.logText();
    const double setupAt = stamp_of(lines_with(n.logText(), setup)[0]);
    EXPECT_NEAR(setupAt, start - kSetup, 1.5) << n.logText();
    EXPECT_EQ(events("changeres ").size(), 1u);

    // Active at its start: one notice with the update count raised.
    ASSERT_TRUE(wait_for([&] { return events("changeres ").size() == 2; }, until(start))) << n.logText();
    std::vector<std::string> active = words(events("changeres ")[1]);
    EXPECT_EQ(active[1], "127.0.0.2.1.r");
    EXPECT_EQ(active[2], "ACTIVE") << events("changeres ")[1];
    EXPECT_GT(std::stoi(active[3]), std::stoi(first[3]));
    EXPECT_GE(std::stol(active[4]), start);

    // Ended at its end: one remove notice, one-time, with its actual end.
    ASSERT_TRUE(wait_for([&] { return events("removeres ").size() == 1; }, until(start + duration))) << n.logText();
    std::vector<std::string> ended = words(events("removeres ")[0]);
    ASSERT_EQ(ended.size(), 6u) << events("removeres ")[0];
    EXPECT_EQ(ended[1], "127.0.0.2.1.r");
    EXPECT_NEAR(std::stol(ended[2]), start + duration, 2) << events("removeres ")[0];
    EXPECT_EQ(ended[3], "0");
    EXPECT_EQ(ended[4], "-");
    EXPECT_GE(std::stol(ended[5]), start + duration);

    // Out of the registry once NEGOTIATOR_REMOVE_COMPLETED has passed.
    const std::string removed = "Reservation 127.0.0.2.1.r has been removed from global_reservation_path";
    ASSERT_TRUE(wait_for([&] { return n.count(removed) == 1; }, until(start + duration + kRemoveDelay))) << n.logText();
    EXPECT_GE(stamp_of(lines_with(n.logText(), removed)[0]), start + duration + kRemoveDelay - 1.0);
    EXPECT_EQ(events("changeres ").size(), 2u);
    EXPECT_EQ(events("removeres ").size(), 1u);
    stop(n);
}

// The bound step waits for the reservation's start and runs inside it;
// the unbound steps keep off its machine until its end.
TEST_F(ReservationRoad, BoundStepRunsOnlyInsideAndUnboundStepsOnlyAroundIt)
{
    Negotiator n(1, 0);
    ASSERT_NO_FATAL_FAILURE(startRoad(n));
    const int start = static_cast<int>(time(nullptr)) + 6, duration = 12;
    ASSERT_EQ(make(n, 1, {kM1}, start, duration), 0) << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("changeres ").size() == 1; }, 5000)) << n.logText();

    // A step asking for the reservation, its hard limit within the window.
    Job* bound = root_job(2, 1, 5);
    UiLink<JobStep>* cur = nullptr;
    bound->getFirstJobStep(cur)->requested_reservation_id = "127.0.0.2.1.r";
    EXPECT_EQ(sendJob(n, bound), 1) << n.logText();
    // Three unbound steps of an hour: two start on m2 and m3, the third
    // would overlap the reservation on m1.
    EXPECT_EQ(sendJob(n, root_job(3, 3, 3600)), 1) << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("jobstart 127.0.0.2.3.").size() == 2; }, 10000)) << n.logText();
    for (const std::string& e : events("jobstart 127.0.0.2.3."))
        EXPECT_EQ(e.find(std::string(" ") + kM1 + "x"), std::string::npos) << e;

    // The bound step starts once the reservation is active, on m1 alone.
    ASSERT_TRUE(wait_for([&] { return events("jobstart 127.0.0.2.2.0 ").size() == 1; }, until(start))) << n.logText();
    std::string text = eventsText();
    EXPECT_LT(line_of(text, "changeres 127.0.0.2.1.r ACTIVE"), line_of(text, "jobstart 127.0.0.2.2.0 ")) << text;
    EXPECT_EQ(words(events("jobstart 127.0.0.2.2.0 ")[0]).back(), std::string(kM1) + "x1");
    EXPECT_TRUE(events("jobstart 127.0.0.2.3.2 ").empty()) << text;

    // The bound step is reported running and done within the window; the
    // third unbound step still waits until the end.
    reportRunAndEnd(n, "127.0.0.2.2.0", std::stoi(words(events("jobstart 127.0.0.2.2.0 ")[0])[2]));
    ASSERT_TRUE(wait_for([&] { return n.count("Step 127.0.0.2.2.0 gives back 1 initiators of class c1 on 127.0.0.2") > 0; },
                         5000))
        << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("removeres ").size() == 1; }, until(start + duration))) << n.logText();
    // The end's cycle may start it at once: only never before the end (the
    // daemon hears both in the order they were sent).
    text = eventsText();
    EXPECT_LT(line_of(text, "removeres 127.0.0.2.1.r"), line_of(text, "jobstart 127.0.0.2.3.2 ")) << text;
    EXPECT_GT(n.count("would overlap with reservation"), 0) << n.logText();

    // After the end it starts on m1.
    ASSERT_TRUE(wait_for([&] { return events("jobstart 127.0.0.2.3.2 ").size() == 1; }, 10000)) << n.logText();
    EXPECT_EQ(words(events("jobstart 127.0.0.2.3.2 ")[0]).back(), std::string(kM1) + "x1");
    stop(n);
}

TEST_F(ReservationRoad, RefusedRequestsAreAnsweredOnceAndMakeNothing)
{
    Negotiator n(1, 0);
    ASSERT_NO_FATAL_FAILURE(startRoad(n, "MAX_RESERVATIONS = 2\n"));
    const int now = static_cast<int>(time(nullptr));
    ASSERT_EQ(make(n, 1, {kM1}, now + 600, 60), 0) << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("changeres ").size() == 1; }, 5000)) << n.logText();

    const auto byNodes = [](KwMakeReservationParms& p) {
        p.node_list.clear();
        p.data_type = KwMakeReservationParms::RESERVATION_BY_NODE;
        p.number_of_nodes = 3;
    };
    struct Row {
        const char* what;
        int number;
        std::vector<std::string> hosts;
        int start, duration;
        const char* schedd;
        std::function<void(KwMakeReservationParms&)> adjust;
        int answer;
        const char* logged;
    };
    const std::vector<Row> rows = {
        {"more nodes than may be reserved", 2, {}, now + 4000, 60, kHost, byNodes, -13,
         "failed to create reservation 127.0.0.2.2.r: reason code = -13"},
        {"unknown host", 3, {"127.0.0.9"}, now + 4000, 60, kHost, nullptr, -11,
         "failed to create reservation 127.0.0.2.3.r: reason code = -11"},
        {"host not permitted", 4, {kM3}, now + 4000, 60, kHost, nullptr, -12,
         "failed to create reservation 127.0.0.2.4.r: reason code = -12"},
        {"duplicate id", 1, {kM2}, now + 4000, 60, kHost, nullptr, 0, "reservation 127.0.0.2.1.r is already created."},
        {"another daemon's schedd_host", 5, {kM2}, now + 4000, 60, kM2, nullptr, -19,
         "names schedd 127.0.0.3 but came from"},
        {"inside the set-up lead", 6, {kM2}, now + 1, 60, kHost, nullptr, -2, "checkRequest: RESERVATION_TOO_CLOSE"},
        {"longer than the group's max_reservation_duration", 7, {kM2}, now + 4000, 7200, kHost, nullptr, -20,
         "RESERVATION_TOO_LONG: The requested duration (7200 seconds) exceeds the max_reservation_duration (3600 "
         "seconds) allowed for group staff"},
        {"owner with max_reservations 0", 8, {kM2}, now + 4000, 60, kHost,
         [](KwMakeReservationParms& p) { p.owner = "alice"; }, -7, "RESERVATION_USER_LIMIT_EXCEEDED: UserRec alice"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const int before = n.count(r.logged);
        EXPECT_EQ(make(n, r.number, r.hosts, r.start, r.duration, kHost, r.schedd, r.adjust), r.answer) << n.logText();
        EXPECT_EQ(n.count(r.logged), before + 1) << n.logText();
    }
    // A request that is no record at all.
    EXPECT_EQ(send(n, CMD_MakeReservation, KW_ROUTE_SCHEDD,
                   [](KwStream& s) {
                       int junk[3] = {17, 999999, -1};
                       for (int& v : junk)
                           if (!xdr_int(s.xdr(), &v)) return 0;
                       return 1;
                   },
                   true),
              -5);
    EXPECT_EQ(n.count("RES: MakeReservationCmd: receiveRequestfromSchedd failed."), 1) << n.logText();

    // Nothing was made: the next request's notice is the only other one,
    // and with it MAX_RESERVATIONS is reached.
    ASSERT_EQ(make(n, 9, {kM2}, now + 600, 60), 0) << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("changeres ").size() == 2; }, 5000)) << n.logText();
    EXPECT_EQ(events("changeres 127.0.0.2.9.r WAITING ").size(), 1u) << eventsText();
    EXPECT_EQ(make(n, 10, {kM2}, now + 4000, 60), -1) << n.logText();
    EXPECT_EQ(n.count("RESERVATION_LIMIT_EXCEEDED: MAX_RESERVATIONS = 2, cur_total_reservations = 2"), 1) << n.logText();
    stop(n);
}

// At a reset the daemon's list is merged: its older copy is replaced by
// the negotiator's, a new current one is registered and sent back with
// its count raised, an ended one and one that loses a conflict are
// refused with a remove order, an existing one that loses to a received
// one is cancelled (its daemon told), one naming another daemon is
// skipped without an order, and the negotiator's own that the daemon did
// not send go back too.
TEST_F(ReservationRoad, AResetMergesTheDaemonsReservationsWithTheNegotiators)
{
    Negotiator n(1, 0);
    const std::string list = n.dir + "/reservations";
    const std::string mailDir = n.dir + "/mails";
    ASSERT_NO_FATAL_FAILURE(startRoad(n, recordingMailer(mailDir), "--reservations " + list));
    ASSERT_TRUE(wait_for([&] { return events("syncend 0").size() == 1; }, 5000)) << n.logText() << eventsText();
    const long now = time(nullptr), at = now + 600;
    ASSERT_EQ(make(n, 1, {kM1}, at, 60), 0) << n.logText();
    ASSERT_EQ(make(n, 2, {kM2}, at, 60), 0) << n.logText();
    ASSERT_EQ(make(n, 3, {kM1}, at + 1000, 60), 0) << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("changeres ").size() == 3; }, 5000)) << n.logText();

    std::ofstream(list) << "127.0.0.2.1.r 127.0.0.2 " << at << " 60 127.0.0.2 " << now << " -1 WAITING\n"
                        << "127.0.0.2.5.r 127.0.0.2 " << now + 4000 << " 60 127.0.0.2 " << now << " 3 WAITING\n"
                        << "127.0.0.2.6.r 127.0.0.2 " << now - 100 << " 50 127.0.0.2 1 2 WAITING\n"
                        << "127.0.0.2.7.r 127.0.0.2 " << at << " 60 127.0.0.3 1 2 WAITING\n"
                        << "127.0.0.3.9.r 127.0.0.3 " << now + 8000 << " 60 127.0.0.3 1 2 WAITING\n"
                        << "127.0.0.2.8.r 127.0.0.2 " << at + 1000 << " 60 127.0.0.2 " << now + 100000
                        << " 2 WAITING\n";
    send(n, CMD_ScheddReset, KW_ROUTE_SCHEDD, [](KwStream&) { return 1; }, false);
    ASSERT_TRUE(wait_for([&] { return events("syncend ").size() == 2; }, 10000)) << n.logText() << eventsText();
    const std::string text = eventsText();
    EXPECT_EQ(events("syncend 5").size(), 1u) << text;
    // The negotiator's copy of 1 replaces the daemon's older one.
    EXPECT_EQ(events("syncres 127.0.0.2.1.r WAITING ").size(), 1u) << text;
    EXPECT_EQ(events("syncres 127.0.0.2.3.r WAITING ").size(), 1u) << "not received: sent\n" << text;
    EXPECT_EQ(events("syncres 127.0.0.2.5.r WAITING 4").size(), 1u) << text;
    EXPECT_EQ(events("syncres 127.0.0.2.7.r WAITING 3").size(), 1u) << text;
    EXPECT_EQ(events("syncres 127.0.0.2.2.r CANCEL ").size(), 1u) << "not received: sent, then cancelled\n" << text;
    for (const char* refused : {"127.0.0.2.6.r", "127.0.0.2.8.r", "127.0.0.3.9.r"})
        EXPECT_TRUE(events((std::string("syncres ") + refused + " ").c_str()).empty()) << refused << "\n" << text;
    // Remove orders: the ended one, the conflict's loser among the
    // received, the existing one it displaced; none for another daemon's.
    ASSERT_TRUE(wait_for([&] { return events("removeres ").size() == 3; }, 5000)) << text << n.logText();
    for (const char* gone : {"127.0.0.2.6.r", "127.0.0.2.8.r", "127.0.0.2.2.r"})
        EXPECT_EQ(events((std::string("removeres ") + gone + " ").c_str()).size(), 1u) << gone << "\n" << eventsText();
    EXPECT_TRUE(events("removeres 127.0.0.3.9.r").empty());
    EXPECT_EQ(n.count("Reservation 127.0.0.3.9.r names schedd 127.0.0.3 but came from "), 1)
        << n.logText();
    EXPECT_EQ(n.count("RES_SYNC: Removing existing reservation 127.0.0.2.2.r due to a conflict with reservation "
                      "127.0.0.2.7.r received from Schedd."),
              1)
        << n.logText();
    EXPECT_EQ(n.count("RES_SYNC: Existing reservation 127.0.0.2.3.r created earlier than newly received reservation; "
                      "discarding newly received reservation."),
              1)
        << n.logText();
    EXPECT_EQ(n.count("RES_SYNC: Received 6 reservations from schedd on "), 1) << n.logText();
    EXPECT_EQ(n.count(", sent 5."), 1) << n.logText();
    // The owners of the two that lost a conflict are mailed, the received
    // one's and the displaced existing one's; the ended one is not.
    auto subjects = [&] {
        std::string all;
        for (int i = 0; i < 10; i++) all += read_file(mailDir + "/args" + std::to_string(i));
        return all;
    };
    EXPECT_TRUE(wait_for([&] { return access((mailDir + "/mail1").c_str(), F_OK) == 0; }, 5000)) << subjects();
    for (const char* lost : {"127.0.0.2.8.r", "127.0.0.2.2.r"})
        EXPECT_NE(subjects().find(std::string("2544-810 Reservation ") + lost + " Removed"), std::string::npos)
            << lost << "\n" << subjects();
    EXPECT_EQ(subjects().find("127.0.0.2.6.r"), std::string::npos) << subjects();

    // ReservationSync from a daemon of version 132: its new reservation is
    // registered and answered with its count raised; one the negotiator
    // holds with no newer copy is not answered for itself.
    Reservation* fresh = held("127.0.0.2.10.r", kM1, now + 9000, 60, kM1, static_cast<int>(now), 5);
    Reservation* same = held("127.0.0.2.5.r", kM1, now + 4000, 60, kM1, static_cast<int>(now), 50);
    std::vector<std::string> back = reservationSync(n, {fresh, same}, kHost, 132);
    EXPECT_NE(std::find(back.begin(), back.end(), "127.0.0.2.10.r 6"), back.end()) << n.logText();
    EXPECT_EQ(std::count_if(back.begin(), back.end(), [](const std::string& l) { return l.rfind("127.0.0.2.5.r ", 0) == 0; }),
              0);
    EXPECT_NE(std::find(back.begin(), back.end(), "127.0.0.2.7.r 3"), back.end()) << "the daemon's others";
    EXPECT_TRUE(wait_for([&] { return n.count("RES_SYNC: Receiving acknowldegement from schedd.") == 1; }, 5000))
        << n.logText();
    // A user's program is not served: the command is sent by daemons only.
    peer_as(kNobody, n.streamPort, kHost, CMD_ReservationSync, "garbage");
    EXPECT_TRUE(wait_for([&] { return n.count("ReservationSync (132)") > 0 && n.count("is sent by daemons only") > 0; },
                         5000))
        << n.logText();
    EXPECT_EQ(n.count("RES_SYNC: Receiving reservations from schedd on "), 3) << n.logText();
    for (Reservation* r : {fresh, same}) r->rel_ref(nullptr);
}

// ReservationSync from m3, a machine of the cluster whose execution daemon
// reported but whose job queue daemon the negotiator does not know (it
// never reset, its master never said one runs there): refused, nothing
// merged or answered, and the machine not taken for a job queue daemon
// coming up.
TEST_F(ReservationRoad, ReservationSyncFromAMachineWithoutAKnownJobQueueDaemonChangesNothing)
{
    Negotiator n(1, 0);
    ASSERT_NO_FATAL_FAILURE(startRoad(n));
    const long now = time(nullptr);
    ASSERT_EQ(make(n, 1, {kM1}, now + 600, 60), 0) << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("changeres ").size() == 1; }, 5000)) << n.logText();

    Reservation* planted = held("127.0.0.4.1.r", kM3, now + 900, 60, kM3, static_cast<int>(now), 1);
    EXPECT_TRUE(reservationSync(n, {planted}, kM3, 132).empty()) << n.logText();
    planted->rel_ref(nullptr);
    const std::string refusal = "RES_SYNC: ReservationSync (132) from 127.0.0.4 is refused: no job queue daemon is "
                                "known on that machine.";
    ASSERT_TRUE(wait_for([&] { return n.count(refusal) > 0; }, 5000)) << n.logText();
    EXPECT_EQ(queried(n), (std::vector<std::string>{"127.0.0.2.1.r WAITING"})) << n.logText();
    EXPECT_EQ(n.count("RES_SYNC: Receiving reservations from schedd on 127.0.0.4"), 0) << n.logText();
    EXPECT_EQ(n.count("Schedd on machine 127.0.0.4 is up"), 0) << n.logText();
    EXPECT_TRUE(events("removeres ").empty()) << eventsText();
    stop(n);
}

// kwrmres by owner and by "all". An administrator's owner list cancels
// exactly that owner's reservations; "all" from an ordinary user cancels
// that user's own only (another's is logged without permission, the
// cancelled ones as already in CANCEL); "all" from an administrator the
// rest. Each cancelled reservation gets one remove order.
TEST_F(ReservationRoad, RemovalByOwnerAndByAllCancelsExactlyWhatTheRequesterMay)
{
    Negotiator n(1, 0);
    ASSERT_NO_FATAL_FAILURE(startRoad(n, "VORAX_ADMIN = root\n", "", 1, 600));
    const int at = static_cast<int>(time(nullptr)) + 600;
    struct Made {
        int number;
        const char* host;
        int start;
        const char* owner;
    };
    for (const Made& m : {Made{1, kM1, at, "root"}, Made{2, kM2, at, "nobody"}, Made{3, kM1, at + 1000, "bin"},
                          Made{4, kM2, at + 1000, "bin"}}) {
        const std::string owner = m.owner;
        ASSERT_EQ(make(n, m.number, {m.host}, m.start, 60, kHost, kHost,
                       [&](KwMakeReservationParms& p) { p.owner = owner.c_str(); }),
                  0)
            << n.logText();
    }
    ASSERT_TRUE(wait_for([&] { return events("changeres ").size() == 4; }, 5000)) << n.logText();
    const std::string r1 = "127.0.0.2.1.r", r2 = "127.0.0.2.2.r", r3 = "127.0.0.2.3.r", r4 = "127.0.0.2.4.r";
    const auto ignored = [&](const std::string& id) {
        return n.count("RES: RemoveReservationCmd: Reservation " + id + " is in the CANCEL state. Remove request is "
                       "ignored.");
    };

    EXPECT_EQ(removeReservations(n, {}, {"bin"}), 0) << n.logText();
    ASSERT_TRUE(wait_for([&] { return removeOrders().size() == 2; }, 5000)) << eventsText();
    EXPECT_EQ(removeOrders(), (std::vector<std::string>{r3, r4}));

    EXPECT_EQ(peer_as(kNobody, n.streamPort, kHost, CMD_RemoveReservation, "rmres:all:"), "answer 0") << n.logText();
    ASSERT_TRUE(wait_for([&] { return ignored(r3) == 1 && ignored(r4) == 1; }, 5000)) << n.logText();
    ASSERT_TRUE(wait_for([&] { return removeOrders().size() == 3; }, 5000)) << eventsText();
    EXPECT_EQ(removeOrders(), (std::vector<std::string>{r2, r3, r4}));
    EXPECT_EQ(n.count("RES: RemoveReservationCmd: nobody has no permission to remove reservation " + r1 + "."), 1)
        << n.logText();

    EXPECT_EQ(removeReservations(n, {"all"}), 0) << n.logText();
    ASSERT_TRUE(wait_for([&] { return ignored(r2) == 1 && ignored(r3) == 2 && ignored(r4) == 2; }, 5000))
        << n.logText();
    ASSERT_TRUE(wait_for([&] { return removeOrders().size() == 4; }, 5000)) << eventsText();
    EXPECT_EQ(removeOrders(), (std::vector<std::string>{r1, r2, r3, r4}));
    EXPECT_EQ(queried(n), (std::vector<std::string>{r1 + " CANCEL", r2 + " CANCEL", r3 + " CANCEL", r4 + " CANCEL"}));
    EXPECT_EQ(n.count("has no permission to remove reservation"), 1) << n.logText();
    stop(n);
}

// A cancelled reservation is still held, in CANCEL, until
// NEGOTIATOR_REMOVE_COMPLETED has passed since the cancel; then it is
// gone, with no further order to its job queue daemon.
TEST_F(ReservationRoad, ACancelledReservationStaysInCancelUntilTheRemoveIntervalHasPassed)
{
    const int removeDelay = 8;
    Negotiator n(1, 0);
    ASSERT_NO_FATAL_FAILURE(startRoad(n, "", "", 1, removeDelay));
    ASSERT_EQ(make(n, 1, {kM1}, static_cast<int>(time(nullptr)) + 600, 60), 0) << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("changeres ").size() == 1; }, 5000)) << n.logText();
    EXPECT_EQ(queried(n), (std::vector<std::string>{"127.0.0.2.1.r WAITING"}));

    EXPECT_EQ(removeReservations(n, {"127.0.0.2.1.r"}), 0) << n.logText();
    const std::string cancelled = "RES: RemoveReservationCmd: the state of Reservation 127.0.0.2.1.r has been "
                                  "changed to CANCEL.";
    ASSERT_TRUE(wait_for([&] { return n.count(cancelled) == 1; }, 5000)) << n.logText();
    const double cancelledAt = stamp_of(lines_with(n.logText(), cancelled)[0]);
    // A query answered after its removal may no longer list it: the time
    // of the removal below is what says it was not early.
    const std::vector<std::string> during = queried(n);
    if (!during.empty()) {
        EXPECT_EQ(during, (std::vector<std::string>{"127.0.0.2.1.r CANCEL"}));
    }

    const std::string removed = "Reservation 127.0.0.2.1.r has been removed from global_reservation_path";
    ASSERT_TRUE(wait_for([&] { return n.count(removed) == 1; }, removeDelay * 1000 + 20000)) << n.logText();
    EXPECT_GE(stamp_of(lines_with(n.logText(), removed)[0]), cancelledAt + removeDelay - 1.0) << n.logText();
    EXPECT_TRUE(queried(n).empty()) << n.logText();
    EXPECT_EQ(removeOrders(), (std::vector<std::string>{"127.0.0.2.1.r"}));
    stop(n);
}

// Without the backfill scheduler the make, remove and bind requests are
// answered -14 at once and logged, whatever they carry; nothing is made,
// and what follows each request on its connection is not taken for
// another transaction.
TEST_F(ReservationRoad, WithoutTheBackfillSchedulerReservationRequestsAreAnsweredMinus14)
{
    Negotiator n(1, 0);
    n.debugFlags = "D_FULLDEBUG D_NEGOTIATE D_RESERVATION";
    n.writeConfig(1, 0);   // the API scheduler of the fixture
    ASSERT_TRUE(n.start()) << n.logText();
    const int start = static_cast<int>(time(nullptr)) + 600;
    struct Row {
        const char* request;
        int code, route;
        std::function<int(KwStream&)> write;
    };
    const std::vector<Row> rows = {
        {"MakeReservationCmd", CMD_MakeReservation, KW_ROUTE_SCHEDD,
         [&](KwStream& s) { return write_make_reservation(s, 1, kHost, {kHost}, start, 60); }},
        {"RemoveReservationCmd", CMD_RemoveReservation, KW_ROUTE_COMMAND,
         [](KwStream& s) { return write_remove_reservation(s, {"all"}, {}); }},
        {"JobBindCmd", CMD_JobBind, KW_ROUTE_COMMAND,
         [](KwStream& s) {
             KwBindParms* p = new KwBindParms();
             p->get_ref("test");
             p->jobList.insert(string("127.0.0.2.1"));
             p->reservationId = "127.0.0.2.1.r";
             Element* const e = p;
             const int ok = s.route(e);
             p->rel_ref("test");
             return ok;
         }},
        {"ChangeReservationCmd", CMD_ChangeReservation, KW_ROUTE_COMMAND,
         [](KwStream& s) {
             KwChangeReservationParms* p = new KwChangeReservationParms();
             p->get_ref("test");
             p->reservation_id = "127.0.0.2.1.r";
             p->duration_change = 2;   // absolute
             p->duration_input = 60;
             Element* const e = p;
             const int ok = s.route(e);
             p->rel_ref("test");
             return ok;
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.request);
        EXPECT_EQ(send(n, r.code, r.route, r.write, true), -14) << n.logText();
        const std::string line = std::string("RES: ") + r.request + ": " + reservation_rc(-14) +
                                 ": Advance Reservation does not support the API scheduler.";
        EXPECT_TRUE(wait_for([&] { return n.count(line) == 1; }, 5000)) << n.logText();
    }
    EXPECT_TRUE(queried(n).empty()) << n.logText();
    EXPECT_EQ(n.count("Received unknown command code"), 0) << n.logText();
    stop(n);
}
// A step of all three machines for a minute would run into the waiting
// reservation on m1: with MAX_TOP_DOGS 1 it is planned from the
// reservation's end and starts then on the three.
TEST_F(ReservationRoad, ATopDogIsPlannedAroundAWaitingReservation)
{
    Negotiator n(1, 0);
    ASSERT_NO_FATAL_FAILURE(startRoad(n, "MAX_TOP_DOGS = 1\n"));
    const int start = static_cast<int>(time(nullptr)) + 8, duration = 12;
    ASSERT_EQ(make(n, 1, {kM1}, start, duration), 0) << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("changeres ").size() == 1; }, 5000)) << n.logText();

    Job* wide = root_job(2, 1, 60);
    UiLink<JobStep>* cur = nullptr;
    Node* node = wide->getFirstJobStep(cur)->firstNode();
    node->minInstances = node->maxInstances = 3;
    EXPECT_EQ(sendJob(n, wide), 1) << n.logText();
    const std::string planned = "BF PR: TopDog = 127.0.0.2.2.0, now = ";
    ASSERT_TRUE(wait_for([&] { return n.count(planned) > 0; }, 10000)) << n.logText();
    const std::string line = lines_with(n.logText(), planned)[0];
    const size_t at = line.find(", future = ");
    ASSERT_NE(at, std::string::npos) << line;
    const long future = std::stol(line.substr(at + 11));
    EXPECT_GE(future, start + duration) << line;
    EXPECT_LE(future, start + duration + 6) << line;
    EXPECT_EQ(n.count("This step can not become a top-dog."), 0) << n.logText();

    ASSERT_TRUE(wait_for([&] { return events("jobstart 127.0.0.2.2.0 ").size() == 1; }, until(start + duration)))
        << n.logText();
    const std::string text = eventsText();
    EXPECT_LT(line_of(text, "removeres 127.0.0.2.1.r"), line_of(text, "jobstart 127.0.0.2.2.0 ")) << text;
    const std::string started = events("jobstart 127.0.0.2.2.0 ")[0];
    for (const char* m : {kM1, kM2, kM3})
        EXPECT_NE(started.find(std::string(m) + "x1"), std::string::npos) << started;
    stop(n);
}

// At set-up the steps on the reserved machines leave them: a preemptable
// one is preempted with the default method, its order naming the
// reservation; a nonpreemptable one keeps running and is listed, with a
// reserved machine whose execution daemon is down, in one mail to the
// administrators and the owner.
TEST_F(ReservationRoad, SetUpPreemptsInvadingStepsAndMailsWhatIsNotReady)
{
    Negotiator n(1, 0);
    const std::string mailDir = n.dir + "/mails";
    ASSERT_NO_FATAL_FAILURE(startRoad(n, "PREEMPTION_SUPPORT = 2\nVORAX_ADMIN = resadmin\n" + recordingMailer(mailDir), "", 2));
    const int start = static_cast<int>(time(nullptr)) + 8, duration = 20;
    ASSERT_EQ(make(n, 1, {kM1, kM2}, start, duration), 0) << n.logText();

    // Two steps of an hour that the job queue daemon reports running on
    // m1, the second not preemptable.
    Job* j = root_job(2, 2, 3600);
    UiLink<JobStep>* cur = nullptr;
    Machine* m1 = Machine::get_machine(kM1);
    int k = 0;
    for (Step* s = j->getFirstJobStep(cur); s != nullptr; s = j->getNextJobStep(cur), k++) {
        s->changeState(Step::RUNNING);
        s->dispatchTime = static_cast<int>(time(nullptr));
        s->preemptable = k == 0 ? 1 : 0;
        s->firstNode()->addMachine(*dynamic_cast<KwMachine*>(m1))->count = 1;
    }
    m1->rel_ref("test");
    EXPECT_EQ(sendJob(n, j), 1) << n.logText();
    // The masters of m1 and m2 tell that an execution daemon runs there;
    // m2's then goes down.
    for (const char* m : {kM1, kM2})
        send(n, CMD_SendDaemonsRunsHere, KW_ROUTE_MASTER,
             [](KwStream& s) {
                 int startd = 1, schedd = 0;
                 return s.route(startd) && s.route(schedd);
             },
             false, m);
    send(n, CMD_StartdInfo, KW_ROUTE_STARTD,
         [](KwStream& s) {
             return write_startd_report(s, 0.0, nullptr, [](KwMachine& m) {
                 permitted(m);
                 m.startd_state = "Down";
             }, 1);
         },
         false, kM2);

    const std::string setup = "the state of Reservation 127.0.0.2.1.r has been changed to SETUP";
    ASSERT_TRUE(wait_for([&] { return n.count(setup) == 1; }, until(start - kSetup))) << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("preempt 127.0.0.2.2.0 ").size() == 1; }, 5000)) << n.logText();
    EXPECT_EQ(words(events("preempt 127.0.0.2.2.0 ")[0])[2], "127.0.0.2.1.r");
    const std::string mailFile = mailDir + "/mail0";
    ASSERT_TRUE(wait_for([&] { return access(mailFile.c_str(), F_OK) == 0; }, 5000)) << n.logText();

    // Active: nothing further is mailed, the nonpreemptable step never
    // ordered.
    ASSERT_TRUE(wait_for([&] { return events("changeres 127.0.0.2.1.r ACTIVE").size() == 1; }, until(start)))
        << n.logText();
    EXPECT_EQ(access((mailDir + "/mail1").c_str(), F_OK), -1);
    EXPECT_TRUE(events("preempt 127.0.0.2.2.1 ").empty()) << eventsText();
    EXPECT_TRUE(events("terminate 127.0.0.2.2.1 ").empty()) << eventsText();

    const std::string args = read_file(mailDir + "/args0");
    EXPECT_NE(args.find("2544-800 Action Required for Reservation 127.0.0.2.1.r"), std::string::npos) << args;
    EXPECT_NE(args.find("resadmin"), std::string::npos) << args;
    EXPECT_NE(args.find("root"), std::string::npos) << args;
    const std::string body = read_file(mailFile);
    EXPECT_NE(body.find(std::string(kM1) + ":\t2544-804"), std::string::npos) << body;
    EXPECT_NE(body.find(std::string(kM2) + ":\t2544-803 Startd is not running."), std::string::npos) << body;
    const size_t listed = body.find("2544-813 The following nonpreemptable steps are running:");
    ASSERT_NE(listed, std::string::npos) << body;
    EXPECT_NE(body.find("127.0.0.2.2.1", listed), std::string::npos) << body;
    EXPECT_EQ(body.find("127.0.0.2.2.0"), std::string::npos) << body;
    stop(n);
}

// SHARED: once active with no bound step waiting the reservation is
// shared and an unbound step starts on its machine before its end.
// REMOVE_ON_IDLE: active without bound steps it is cancelled at the next
// cycle, long before its end, and its machine serves unbound steps.
TEST_F(ReservationRoad, ASharedReservationIsSharedAndAnIdleRemoveOnIdleOneCancelled)
{
    Negotiator n(1, 0);
    ASSERT_NO_FATAL_FAILURE(startRoad(n));
    const int start = static_cast<int>(time(nullptr)) + 8, duration = 40;
    ASSERT_EQ(make(n, 1, {kM1}, start, duration, kHost, kHost,
                   [](KwMakeReservationParms& p) { p.mode = Reservation::SHARED; }),
              0)
        << n.logText();
    ASSERT_EQ(make(n, 2, {kM2}, start, duration, kHost, kHost,
                   [](KwMakeReservationParms& p) { p.mode = Reservation::REMOVE_ON_IDLE; }),
              0)
        << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("changeres ").size() == 2; }, 5000)) << n.logText();
    // Three steps of an hour: one starts on m3, the others wait.
    EXPECT_EQ(sendJob(n, root_job(3, 3, 3600)), 1) << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("jobstart 127.0.0.2.3.").size() == 1; }, 10000)) << n.logText();
    EXPECT_EQ(startedOn("jobstart 127.0.0.2.3.", kM3).size(), 1u) << eventsText();

    ASSERT_TRUE(wait_for([&] { return !events("changeres 127.0.0.2.1.r ACTIVE_SHARED").empty(); }, until(start)))
        << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("removeres 127.0.0.2.2.r ").size() == 1; }, until(start))) << n.logText();
    EXPECT_EQ(n.count("RES: REMOVE_ON_IDLE: the state of Reservation 127.0.0.2.2.r has been changed to CANCEL."), 1)
        << n.logText();
    // The notices carry the record as it is when they go: the one of the
    // start may already show it shared. The last one does, its update
    // count raised past the start's.
    std::vector<std::string> shared = events("changeres 127.0.0.2.1.r ");
    ASSERT_EQ(shared.size(), 3u) << eventsText();
    EXPECT_EQ(words(shared[2])[2], "ACTIVE_SHARED");
    EXPECT_GE(std::stoi(words(shared[2])[3]), std::stoi(words(shared[0])[3]) + 2) << eventsText();
    EXPECT_LT(std::stol(words(events("removeres 127.0.0.2.2.r ")[0])[5]), start + duration - 10);

    // Both machines serve the waiting steps within the windows.
    ASSERT_TRUE(wait_for([&] { return events("jobstart 127.0.0.2.3.").size() == 3; }, 10000)) << n.logText();
    EXPECT_EQ(startedOn("jobstart 127.0.0.2.3.", kM1).size(), 1u) << eventsText();
    EXPECT_EQ(startedOn("jobstart 127.0.0.2.3.", kM2).size(), 1u) << eventsText();
    const std::string text = eventsText();
    EXPECT_TRUE(events("removeres 127.0.0.2.1.r ").empty()) << text;
    EXPECT_EQ(events("removeres 127.0.0.2.2.r ").size(), 1u) << text;
    for (const std::string& e : events("jobstart 127.0.0.2.3."))
        EXPECT_LT(std::stol(words(e)[2]), start + duration) << e;
    stop(n);
}

// A job comes back for the next occurrence of a recurring reservation
// (RecurringJobArrived): while the current occurrence waits its steps are
// bound to it, once it is set up or active to the one after it, and the
// daemon hears that number before the acknowledgement. A job that ran in
// the occurrence and waits out the remove-completed interval is filed
// anew for the next one, not taken for its ended copy.
TEST_F(ReservationRoad, ARecurringJobIsBoundToTheWaitingOccurrenceOrTheNextAndFiledAgainAfterItsRun)
{
    Negotiator n(1, 0);
    ASSERT_NO_FATAL_FAILURE(startRoad(n, "", "", 2, 600));
    // Every minute for 20 s, the first occurrence at least 15 s ahead.
    long first = (time(nullptr) / 60 + 1) * 60;
    if (first - time(nullptr) < 15) first += 60;
    ASSERT_EQ(make(n, 1, {kM1}, static_cast<int>(first), 20, kHost, kHost,
                   [](KwMakeReservationParms& p) { p.schedule = "* * * * *"; }),
              0)
        << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("changeres 127.0.0.2.1.r ").size() == 1; }, 5000)) << n.logText();
    auto recurring = [&](int number, const char* bound) {
        Job* j = root_job(number, 1, 10);
        UiLink<JobStep>* cur = nullptr;
        Step* st = j->getFirstJobStep(cur);
        st->reservation_id = bound;
        st->recurring = 1;
        j->get_ref("test");
        int a = send(n, CMD_RecurringJobArrived, KW_ROUTE_SCHEDD, [&](KwStream& s) { return write_jobs(s, j); },
                     true);
        j->rel_ref("test");
        return a;
    };

    // Occurrence 0 waits: bound to it.
    EXPECT_EQ(recurring(3, "127.0.0.2.1.r"), 0) << n.logText();
    ASSERT_TRUE(wait_for([&] { return n.count("Step 127.0.0.2.3.0 waits through reservation 127.0.0.2.1.r.0") == 1; },
                         5000))
        << n.logText();

    // A job bound to the reservation runs in occurrence 0 and ends.
    Job* bound = root_job(2, 1, 10);
    UiLink<JobStep>* cur = nullptr;
    bound->getFirstJobStep(cur)->requested_reservation_id = "127.0.0.2.1.r";
    EXPECT_EQ(sendJob(n, bound), 1) << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("jobstart 127.0.0.2.2.0 ").size() == 1; }, until(first))) << n.logText();
    reportRunAndEnd(n, "127.0.0.2.2.0", std::stoi(words(events("jobstart 127.0.0.2.2.0 ")[0])[2]));
    ASSERT_TRUE(wait_for([&] { return n.count("Job 127.0.0.2.2 enqueued inactive") == 1; }, 5000)) << n.logText();

    // It comes back while occurrence 0 is active: bound to occurrence 1,
    // its ended copy terminated and the new run filed.
    EXPECT_EQ(recurring(2, "127.0.0.2.1.r.0"), 1) << n.logText();
    ASSERT_TRUE(wait_for([&] { return n.count("Step 127.0.0.2.2.0 waits through reservation 127.0.0.2.1.r.1") == 1; },
                         5000))
        << n.logText();
    EXPECT_EQ(n.count("Job 127.0.0.2.2 ended its last run; its copy is terminated for the next run."), 1)
        << n.logText();
    EXPECT_EQ(n.count("Job 127.0.0.2.2 already in jobpath Btree"), 0) << n.logText();
    EXPECT_EQ(n.count("Deleting duplicate job 127.0.0.2.2 "), 0) << n.logText();
    // It waits for its occurrence: no second start in this one.
    EXPECT_EQ(events("jobstart 127.0.0.2.2.0 ").size(), 1u) << eventsText();
    stop(n);
}

// A recurring request by node count whose one machine is taken at some
// occurrence: every minute for 20 s, at least 15 s ahead.
long next_minute()
{
    long first = (time(nullptr) / 60 + 1) * 60;
    if (first - time(nullptr) < 15) first += 60;
    return first;
}

const auto everyMinuteOneNode = [](KwMakeReservationParms& p) {
    p.schedule = "* * * * *";
    p.node_list.clear();
    p.data_type = KwMakeReservationParms::RESERVATION_BY_NODE;
    p.number_of_nodes = 1;
};

// The field of a recorded event that begins with key ("" when none).
std::string field_of(const std::string& e, const std::string& key)
{
    for (const std::string& w : words(e))
        if (w.compare(0, key.size(), key) == 0) return w.substr(key.size());
    return "";
}

// m1 is held at the second occurrence and m2 at the third: the first set
// is m1, the second occurrence gets m2 as its alternate and the third,
// on m1 again, none; when the second occurrence comes, it holds m2.
TEST_F(ReservationRoad, ARecurringReservationGetsAnAlternateWhereItsMachineIsTaken)
{
    Negotiator n(1, 0);
    ASSERT_NO_FATAL_FAILURE(startRoad(n, "", "", 1, 600));
    const long first = next_minute();
    ASSERT_EQ(make(n, 1, {kM1}, static_cast<int>(first + 60), 20), 0) << n.logText();
    ASSERT_EQ(make(n, 2, {kM2}, static_cast<int>(first + 120), 20), 0) << n.logText();
    ASSERT_EQ(make(n, 3, {}, static_cast<int>(first), 20, kHost, kHost, everyMinuteOneNode), 0) << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("changeres 127.0.0.2.3.r ").size() == 1; }, 5000)) << n.logText();
    const std::string made = events("changeres 127.0.0.2.3.r ")[0];
    EXPECT_EQ(field_of(made, "alternates="), std::to_string(first + 60) + ":" + kM2) << made;
    EXPECT_EQ(field_of(made, "hosts="), kM1) << made;
    EXPECT_EQ(field_of(made, "occurrence="), std::string("127.0.0.2.3.r.0:") + kM1) << made;

    // The second occurrence is set up and active on the alternate's
    // machine alone.
    ASSERT_TRUE(wait_for([&] { return events("changeres 127.0.0.2.3.r.1 ACTIVE ").size() == 1; }, until(first + 60)))
        << eventsText();
    EXPECT_EQ(field_of(events("changeres 127.0.0.2.3.r.1 ACTIVE ")[0], "hosts="), kM2) << eventsText();
    // A step bound to the reservation now runs in that occurrence, on m2.
    Job* bound = root_job(4, 1, 10);
    UiLink<JobStep>* cur = nullptr;
    bound->getFirstJobStep(cur)->requested_reservation_id = "127.0.0.2.3.r";
    EXPECT_EQ(sendJob(n, bound), 1) << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("jobstart 127.0.0.2.4.0 ").size() == 1; }, until(first + 60)))
        << n.logText();
    EXPECT_EQ(words(events("jobstart 127.0.0.2.4.0 ")[0]).back(), std::string(kM2) + "x1") << eventsText();
    EXPECT_GE(std::stol(words(events("jobstart 127.0.0.2.4.0 ")[0])[2]), first + 60 - kSetup) << eventsText();
    stop(n);
}

// Both machines are held at the second occurrence: nothing can serve it,
// the request fails naming that occurrence and nothing is made.
TEST_F(ReservationRoad, ARecurringReservationWithAnOccurrenceNothingServesIsRefused)
{
    Negotiator n(1, 0);
    ASSERT_NO_FATAL_FAILURE(startRoad(n));
    const long first = next_minute();
    ASSERT_EQ(make(n, 1, {kM1}, static_cast<int>(first + 60), 20), 0) << n.logText();
    ASSERT_EQ(make(n, 2, {kM2}, static_cast<int>(first + 60), 20), 0) << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("changeres ").size() == 2; }, 5000)) << n.logText();
    EXPECT_EQ(make(n, 3, {}, static_cast<int>(first), 20, kHost, kHost, everyMinuteOneNode), -13) << n.logText();
    EXPECT_EQ(n.count("RES: MakeReservationCmd: selectAltResourceForRecurringReservation: No enough resource for 1 "
                      "occurrence."),
              1)
        << n.logText();
    EXPECT_EQ(n.count("failed to create reservation 127.0.0.2.3.r: reason code = -13"), 1) << n.logText();
    EXPECT_EQ(events("changeres 127.0.0.2.3.r ").size(), 0u) << eventsText();
    stop(n);
}

}  // namespace
