// Who may send what to the real negotiator, on loopback, on its stream
// and collector ports. The notices and reports of the daemons are served
// only to a privileged sender (root, the administrative account, the
// negotiator's own user) on a machine of the cluster: an ordinary user of
// the machine, with a MUNGE credential of its own uid, is refused and
// logged and nothing changes, while the same transaction from the
// daemon's identity is served. With a MACHINE_LIST, a privileged sender
// on a machine off the list is refused too. The job query stays open to
// that user.
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/wire/identity.h"
#include "query_fixture.h"

namespace {

using namespace negfix;

class Senders : public QueryPeers {
protected:
    void TearDown() override
    {
        stopSchedd();
        QueryPeers::TearDown();
    }
    void stopSchedd()
    {
        if (schedd > 0) {
            kill(schedd, SIGKILL);
            waitpid(schedd, nullptr, 0);
        }
        schedd = -1;
    }

public:
    // What the rows observe. The execution daemon's state of machine
    // 127.0.0.2 as the machine query shows it ("absent" when the query
    // leaves the machine out).
    std::string startdState(Negotiator& n)
    {
        QueryParms p(0);
        p.queryFlags = QueryParms::QUERY_ALL;
        Reply r;
        query(n, CMD_QueryMachines, p, r);
        for (Element* e : r.objects) {
            KwMachine* m = dynamic_cast<KwMachine*>(e);
            if (m != nullptr && std::string(m->name.chars()) == kHost) return m->startd_state.chars();
        }
        return "absent";
    }
    // The machines whose job queue daemon is up.
    std::string activeSchedds(Negotiator& n)
    {
        Reply r;
        ask(n, CMD_GetActiveScheddsCmd, [](KwStream&) { return 1; }, [&](KwStream& s) { return r.read(s); });
        std::string names;
        for (Element* e : r.objects) {
            string name;
            e->to_string(name);
            names += std::string(names.empty() ? "" : " ") + name.chars();
        }
        return names;
    }
    // The jobs of the whole queue.
    std::string jobIds(Negotiator& n)
    {
        QueryParms p(0);
        p.queryFlags = QueryParms::QUERY_ALL;
        Reply r;
        query(n, CMD_QueryJobs, p, r);
        std::string ids;
        for (const auto& j : r.jobs()) ids += (ids.empty() ? "" : " ") + j.first;
        return ids;
    }
    // The make requests read.
    std::string makeRequestsRead(Negotiator& n) { return std::to_string(n.count("RES: Got MakeReservationCmd from Schedd")); }
    // The job queue daemon resets taken.
    std::string resetsTaken(Negotiator& n) { return std::to_string(n.count("Got ScheddReset command from")); }
    // The refusal lines naming the sender's uid, the command and the reason.
    static int refusals(Negotiator& n, uid_t uid, const std::string& what)
    {
        int found = 0;
        for (const std::string& l : lines_with(n.logText(), "refused: " + what))
            if (l.find("(uid " + std::to_string(uid) + ")") != std::string::npos) found++;
        return found;
    }
};

TEST_F(Senders, DaemonNoticesAndReportsAreServedOnlyToTheDaemonsOfTheCluster)
{
    if (geteuid() != 0) GTEST_SKIP() << "sending as another user needs root";
    struct Row {
        const char* what;
        int code;
        std::string body;
        uid_t refusedUid;         // the sender refused, from refusedFrom
        const char* refusedFrom;
        std::string refusal;      // the refusal's reason as logged
        std::string config;       // more configuration lines
        bool startd;              // 127.0.0.2's execution daemon has reported
        bool collector;           // sent to the collector port, else the stream port
        std::string (Senders::*observe)(Negotiator&);
        std::string served;       // what observe shows once root's is served
    };
    const std::vector<Row> rows = {
        {"an ordinary user cannot mark the execution daemon down", CMD_StartdShutdown, "none", kNobody, kHost,
         "StartdShutdown (27) is sent by daemons only", "", true, true, &Senders::startdState, "Down"},
        {"an ordinary user cannot mark the job queue daemon down", CMD_ScheddShutdown, "none", kNobody, kHost,
         "ScheddShutdown (24) is sent by daemons only", "", true, false, &Senders::activeSchedds, ""},
        {"an ordinary user's machine report is not taken", CMD_StartdInfo, "startd", kNobody, kHost,
         "StartdInfo (20) is sent by daemons only", "", false, true, &Senders::startdState, "Idle"},
        {"an ordinary user cannot announce a job", CMD_JobNew, "job:7", kNobody, kHost,
         "JobNew (7) is sent by daemons only", "", true, false, &Senders::jobIds, "127.0.0.2.7"},
        {"an ordinary user cannot reset the job queue daemon between clusters", CMD_RemoteScheddReset, "none",
         kNobody, kHost, "RemoteScheddReset (180) is sent by daemons only", "", true, false, &Senders::resetsTaken,
         "2"},
        {"an ordinary user cannot make a reservation in a daemon's name", CMD_MakeReservation, "makeres:1:127.0.0.2",
         kNobody, kHost, "MakeReservation (123) is sent by daemons only", "", true, false,
         &Senders::makeRequestsRead, "1"},
        {"root on a machine off MACHINE_LIST cannot mark a daemon down", CMD_StartdShutdown, "none", 0,
         "127.0.0.3", "StartdShutdown (27) is sent only by a daemon of the cluster",
         "MACHINE_LIST = 127.0.0.2\n", true, false, &Senders::startdState, "Down"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Negotiator n(2, 0);
        startCluster(n, Identity::ofProcess().userName(), r.startd, r.config);
        const std::string before = (this->*r.observe)(n);
        const int port = r.collector ? n.collectorPort : n.streamPort;

        // Refused only once the name of a sender new to the daemon is
        // looked up: the default bound.
        std::string refusedLine = peer_as(r.refusedUid, port, r.refusedFrom, r.code, r.body);
        EXPECT_TRUE(wait_for([&] { return refusals(n, r.refusedUid, r.refusal) == 1; }))
            << refusedLine << "\n" << n.logText();
        // Nothing was answered and nothing changed.
        if (r.code == CMD_JobNew) {
            EXPECT_EQ(refusedLine, "answer -100");
        }
        EXPECT_EQ((this->*r.observe)(n), before) << n.logText();

        // The same transaction from the daemon's identity on the machine
        // is served.
        std::string servedLine = peer_as(0, port, kHost, r.code, r.body);
        if (r.code == CMD_JobNew) {
            EXPECT_EQ(servedLine, "answer 1") << n.logText();
        }
        EXPECT_TRUE(wait_for([&] { return (this->*r.observe)(n) == r.served; }, 5000))
            << (this->*r.observe)(n) << "\n" << n.logText();
        if (r.code == CMD_JobNew) {
            // The query stays open to the ordinary user, who sees the job.
            EXPECT_EQ(peer_as(kNobody, n.streamPort, "127.0.0.1", CMD_QueryJobs, "query"), "jobs 1 ending 0")
                << n.logText();
        }
        stop(n);
        stopSchedd();
    }
}

TEST_F(Senders, AMakeRequestIsTakenOnlyInTheSendingDaemonsOwnName)
{
    if (geteuid() != 0) GTEST_SKIP() << "sending as another user needs root";
    Negotiator n(2, 0);
    startCluster(n, Identity::ofProcess().userName(), true, "SCHEDULER_TYPE = BACKFILL\n");
    // The job queue daemon of 127.0.0.2 asks in the name of 127.0.0.3's:
    // refused before any check, so the other daemon's ids stay its own.
    EXPECT_EQ(peer_as(0, n.streamPort, kHost, CMD_MakeReservation, "makeres:7:127.0.0.3"), "answer -19") << n.logText();
    EXPECT_EQ(n.count("names schedd 127.0.0.3 but came from"), 1) << n.logText();
    EXPECT_EQ(n.count("RESERVATION_NO_PERMISSION"), 0) << "no limit was looked at";
    // In its own name the request goes through the checks (and is refused
    // here by the limits: no stanza lets root own reservations).
    EXPECT_EQ(peer_as(0, n.streamPort, kHost, CMD_MakeReservation, "makeres:8:127.0.0.2"), "answer -19") << n.logText();
    EXPECT_EQ(n.count("names schedd 127.0.0.2 but came from"), 0) << n.logText();
    EXPECT_EQ(n.count("RESERVATION_NO_PERMISSION: UserRec root"), 1) << n.logText();
    stop(n);
}

}  // namespace
