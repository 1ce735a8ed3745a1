// The real negotiator's fair-share table on loopback: the job queue
// daemon's reports (153) are acknowledged with FAIR_SHARE_INTERVAL and
// merged per daemon, the machine report (19) is answered with the
// interval, and the fair-share query (154) shows the usage; with fair
// share off the reports are answered 0 and not merged. The reports of
// several daemons add up, and the reset and restore orders reach every
// daemon that reported; the other job queue daemons are fake ones at
// loopback addresses of this test process alone (they listen on the port
// of the first one).
#include "query_fixture.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "foundation/objects/fair_share_data.h"
#include "records/command/cmd_parms.h"
#include "foundation/objects/fairshare_hashtable.h"

namespace {

using namespace negfix;

struct ShareReply {
    int entries = -100, now = 0, total = 0, interval = 0;
    Vector<string> names;
    Vector<int> types, allocated, used, usedQx;
    int read(KwStream& s)
    {
        if (!s.route(entries)) return 0;
        if (entries >= 0) {
            if (!s.route(now) || !s.route(total) || !s.route(interval)) return 0;
            GenericVector* lists[] = {&names, &types, &allocated, &used, &usedQx};
            for (GenericVector* v : lists)
                if (!v->route(s)) return 0;
        }
        Element* e = nullptr;
        if (!s.route(e) || e == nullptr) return 0;
        e->deallocate();
        return 1;
    }
    int usedOf(const char* name, int type) const
    {
        for (int i = 0; i < names.size(); i++)
            if (names[i] == string(name) && types[i] == type) return used[i];
        return -1;
    }
};

class NegotiatorFairShare : public QueryPeers {
protected:
    void TearDown() override
    {
        for (pid_t p : others) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        QueryPeers::TearDown();
    }
    void start(Negotiator& n, const std::string& shares, const std::string& scheduler = "BACKFILL",
               const std::string& admins = Identity::ofProcess().userName())
    {
        n.schedulerType = scheduler;
        n.debugFlags = "D_FULLDEBUG D_FAIRSHARE";
        ASSERT_NO_FATAL_FAILURE(startCluster(n, admins, false, shares + "FAIR_SHARE_INTERVAL = 5\n"));
        // One processor joins the fair-share total at its first report.
        send(n, CMD_StartdInfo, KW_ROUTE_STARTD, [](KwStream& s) {
            return write_startd_report(s, 0.0, nullptr, [](KwMachine& m) { m.cpus = 1; });
        }, false);
        ASSERT_TRUE(wait_for([&] { return n.count("Machine 127.0.0.2 has 1 processors") > 0 || shares.empty(); },
                             5000))
            << n.logText();
    }
    // 153 from the daemon at the source address: alice and staff with
    // the CPU seconds given, stamped at stamp (0: now); the
    // acknowledgement.
    int report(Negotiator& n, double alice, double staff, const char* from = kHost, long stamp = 0)
    {
        return send(n, CMD_sendFairShareData, KW_ROUTE_SCHEDD,
                    [&](KwStream& s) { return write_fair_share_data(s, alice, staff, stamp); }, true, from);
    }
    // The fair-share order 155; its answer (-100: none).
    int order(Negotiator& n, int op, const std::string& dir, const std::string& file)
    {
        int answer = -100;
        ask(n, CMD_FairShareOrder,
            [&](KwStream& s) {
                KwFairShareParms p;
                p.get_ref(nullptr);
                p.operation = op;
                p.savedir = dir.c_str();
                p.savefile = file.c_str();
                Element* const e = &p;
                return s.route(e);
            },
            [&](KwStream& s) { return s.route(answer); });
        return answer;
    }
    // Another fake job queue daemon at address, on the port of the first,
    // announced to the negotiator (its reset, then the negotiator's
    // requests for its jobs).
    void startOtherSchedd(Negotiator& n, const char* address)
    {
        const std::string events = otherEvents(n, address), ready = n.dir + "/" + address + ".ready";
        others.push_back(spawn({self_dir() + "/helper_fake_schedd", "--address", address, "--port",
                                std::to_string(scheddPort), "--ready", ready, "--events", events, "--log",
                                n.dir + "/log/ScheddLog." + address}));
        ASSERT_TRUE(wait_for([&] { return access(ready.c_str(), F_OK) == 0; }, 10000)) << address;
        send(n, CMD_ScheddReset, KW_ROUTE_SCHEDD, [](KwStream&) { return 1; }, false, address);
        ASSERT_TRUE(wait_for([&] { return lines_with(read_file(events), "enable 118").size() == 1; }, 10000))
            << address << n.logText();
    }
    static std::string otherEvents(Negotiator& n, const char* address)
    {
        return n.dir + "/schedd.events." + address;
    }
    // The machine report (19) of the job queue daemon at address with
    // its state (0 up, 1 down); the answer.
    int scheddReport(Negotiator& n, int state, const char* address)
    {
        return send(n, CMD_ScheddInfo, KW_ROUTE_SCHEDD,
                    [state](KwStream& s) {
                        KwMachine rec;
                        rec.schedd_state = state;
                        return write_machine_buffer(s, rec);
                    },
                    true, address);
    }
    std::vector<pid_t> others;   // the other fake job queue daemons
    ShareReply shares(Negotiator& n)
    {
        ShareReply r;
        QueryParms p(0);
        p.queryFlags = QueryParms::QUERY_ALL;
        ask(n, CMD_QueryFairShare, [&](KwStream& s) {
            Element* const e = &p;
            return s.route(e);
        }, [&](KwStream& s) { return r.read(s); });
        return r;
    }
};

TEST_F(NegotiatorFairShare, ReportsAreMergedAndShownByTheQuery)
{
    Negotiator n(2, 0);
    // One processor, 5 hours, 6000 shares: one share is one CPU second.
    ASSERT_NO_FATAL_FAILURE(start(n, "FAIR_SHARE_TOTAL_SHARES = 6000\n"));
    EXPECT_EQ(report(n, 40, 80), 5) << n.logText();
    EXPECT_EQ(report(n, 50, 90), 5) << n.logText();   // replaces the first
    ShareReply r = shares(n);
    ASSERT_EQ(r.entries, 2) << n.logText();
    EXPECT_EQ(r.total, 6000);
    EXPECT_EQ(r.interval, 5);
    EXPECT_NEAR(r.usedOf("alice", 0), 50, 1) << n.logText();
    EXPECT_NEAR(r.usedOf("staff", 1), 90, 1);

    // The machine report is answered with the interval, and the answer
    // is traced under D_FAIRSHARE.
    EXPECT_EQ(scheddReport(n, 0, kHost), 5);
    EXPECT_TRUE(wait_for([&] {
        return n.count("FAIRSHARE: virtual void ScheddInfoInboundTransaction::do_command(): Send "
                       "FAIR_SHARE_INTERVAL=5 to ") == 1;
    }, 3000)) << n.logText();
}

// Each daemon's latest report is its contribution, and the contributions
// of two daemons add up. A report stamped before the daemon's last one
// changes nothing, one stamped at the same time replaces it. A report
// from a machine that runs no job queue daemon, or from a user's
// program, is refused and changes nothing.
TEST_F(NegotiatorFairShare, ReportsOfTwoDaemonsAddUpAndAnOlderStampChangesNothing)
{
    Negotiator n(2, 0);
    // One share is one CPU second.
    ASSERT_NO_FATAL_FAILURE(start(n, "FAIR_SHARE_TOTAL_SHARES = 6000\n"));
    const std::string other = own_loopback_address(0);
    ASSERT_NO_FATAL_FAILURE(startOtherSchedd(n, other.c_str()));
    const long now = static_cast<long>(time(nullptr));
    struct Row {
        const char* what;
        const char* from;
        double alice, staff;
        long stamp;
        int ack, aliceUsed, staffUsed;
    } rows[] = {
        {"the first daemon", kHost, 40, 80, now - 60, 5, 40, 80},
        {"a second daemon adds", other.c_str(), 10, 20, now - 60, 5, 50, 100},
        {"the first daemon again replaces its own", kHost, 30, 60, now - 30, 5, 40, 80},
        {"an older stamp changes nothing", kHost, 500, 500, now - 90, 5, 40, 80},
        {"an equal stamp replaces", kHost, 20, 40, now - 30, 5, 30, 60},
        {"a machine without a job queue daemon", "127.0.0.9", 500, 500, now, -1, 30, 60},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(report(n, r.alice, r.staff, r.from, r.stamp), r.ack) << n.logText();
        ShareReply q = shares(n);
        EXPECT_NEAR(q.usedOf("alice", 0), r.aliceUsed, 1) << n.logText();
        EXPECT_NEAR(q.usedOf("staff", 1), r.staffUsed, 1);
    }
    EXPECT_GE(n.count("is not a job queue daemon machine"), 1) << n.logText();
    // A user's program that sends a daemon's report is not heard.
    EXPECT_NE(peer_as(kNobody, n.streamPort, kHost, CMD_sendFairShareData, "fairshare"), "answer 5") << n.logText();
    EXPECT_NEAR(shares(n).usedOf("alice", 0), 30, 1) << n.logText();
}

// The query is refused with the reason: a user who is not an
// administrator (-41), another scheduler than BACKFILL (-39), fair share
// off (-40).
TEST_F(NegotiatorFairShare, QueriesAreRefusedWithTheirReason)
{
    const struct {
        const char* what;
        std::string shares, scheduler, admins;
        int entries;
    } rows[] = {
        {"not an administrator", "FAIR_SHARE_TOTAL_SHARES = 6000\n", "BACKFILL", "vxnotme", -41},
        {"the API scheduler", "FAIR_SHARE_TOTAL_SHARES = 6000\n", "API", Identity::ofProcess().userName(), -39},
        {"fair share off", "", "BACKFILL", Identity::ofProcess().userName(), -40},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        Negotiator n(2, 0);
        ASSERT_NO_FATAL_FAILURE(start(n, r.shares, r.scheduler, r.admins));
        EXPECT_EQ(shares(n).entries, r.entries) << n.logText();
        stop(n);
        stopSchedd();
    }
}

// A reset or restore goes to every job queue daemon that ever reported:
// with none it has nothing to do (0); with three up, one gets the
// restored records (RESTORE) and the others a RESET, and once the RESTORE
// is acknowledged the table holds exactly the saved records. With one of
// them down the order is refused (-38) and nothing changes.
TEST_F(NegotiatorFairShare, OrdersReachEveryDaemonThatReported)
{
    Negotiator n(2, 0);
    ASSERT_NO_FATAL_FAILURE(start(n, "FAIR_SHARE_TOTAL_SHARES = 6000\n"));
    EXPECT_EQ(order(n, 0, "", ""), 0) << n.logText();
    EXPECT_EQ(n.count("No Schedd machine is known to the CM right now"), 1) << n.logText();

    const std::string second = own_loopback_address(0), third = own_loopback_address(1);
    const char* const daemons[] = {kHost, second.c_str(), third.c_str()};
    for (const char* d : {daemons[1], daemons[2]}) ASSERT_NO_FATAL_FAILURE(startOtherSchedd(n, d));
    for (const char* d : daemons) ASSERT_EQ(report(n, 10, 20, d), 5) << d << n.logText();
    const std::string dir = n.dir + "/saves";
    mkdir(dir.c_str(), 0755);
    const std::string saved = dir + "/fair_share_data.1";
    ASSERT_EQ(order(n, 1, dir, saved), 0) << n.logText();
    // Usage that comes after the save is not in the file.
    for (const char* d : daemons) ASSERT_EQ(report(n, 50, 50, d), 5) << d;
    sleep(1);   // the save time lies in the past

    EXPECT_EQ(order(n, 0, "", saved), 0) << n.logText();
    const std::string files[] = {scheddEvents, otherEvents(n, daemons[1]), otherEvents(n, daemons[2])};
    auto orders = [&](const std::string& kind) {
        int c = 0;
        for (const std::string& f : files) c += static_cast<int>(lines_with(read_file(f), kind).size());
        return c;
    };
    ASSERT_TRUE(wait_for([&] { return orders("fairshareorder ") == 3; }, 10000)) << n.logText();
    EXPECT_EQ(orders("fairshareorder 1 records=2"), 1);
    EXPECT_EQ(orders("fairshareorder 0 "), 2);
    EXPECT_EQ(n.count("RESTORE order has been sent to Schedd"), 1);
    EXPECT_EQ(n.count("RESET order has been sent to Schedd"), 2);
    ASSERT_TRUE(wait_for([&] { return n.count("RESTORE order received by Schedd") == 1; }, 10000)) << n.logText();
    ShareReply r = shares(n);
    EXPECT_EQ(r.entries, 2) << n.logText();
    EXPECT_NEAR(r.usedOf("alice", 0), 30, 1) << n.logText();
    EXPECT_NEAR(r.usedOf("staff", 1), 60, 1);

    // One daemon down: refused, the table as it was, no order sent.
    ASSERT_EQ(scheddReport(n, 1, daemons[2]), 5);
    ASSERT_TRUE(wait_for([&] { return n.count("Schedd on " + third + " reports itself down.") == 1; }, 5000))
        << n.logText();
    EXPECT_EQ(order(n, 0, "", ""), -38) << n.logText();
    EXPECT_NEAR(shares(n).usedOf("alice", 0), 30, 1) << n.logText();
    EXPECT_EQ(orders("fairshareorder "), 3);
}

TEST_F(NegotiatorFairShare, SaveResetAndRestoreOrders)
{
    Negotiator n(2, 0);
    ASSERT_NO_FATAL_FAILURE(start(n, "FAIR_SHARE_TOTAL_SHARES = 6000\n"));
    ASSERT_EQ(report(n, 40, 80), 5) << n.logText();
    const std::string dir = n.dir + "/saves";
    mkdir(dir.c_str(), 0755);
    const std::string saved = dir + "/fair_share_data.1";
    symlink((n.dir + "/log/NegotiatorLog").c_str(), (dir + "/link").c_str());
    struct Case {
        const char* what;
        int op;
        std::string dir, file;
        int answer;
    } cases[] = {
        {"a save", 1, dir, saved, 0},
        {"a save over an existing file", 1, dir, saved, -43},
        {"a save through a link", 1, dir, dir + "/link", -43},
        {"a save outside its directory", 1, dir, n.dir + "/elsewhere", -43},
        {"a relative directory", 1, "saves", "saves/x", -43},
        {"no directory", 1, "", saved + ".2", -43},
        {"operation 5", 5, "", "", 0},
        {"a restore of a file that is not one", 0, "", dir, -42},
        {"a restore through a link", 0, "", dir + "/link", -42},
    };
    for (const Case& c : cases) EXPECT_EQ(order(n, c.op, c.dir, c.file), c.answer) << c.what << n.logText();
    struct stat st;
    ASSERT_EQ(stat(saved.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(access((n.dir + "/elsewhere").c_str(), F_OK), -1);
    EXPECT_EQ(shares(n).entries, 2) << "refused orders change nothing";

    // A reset empties the table (the job queue daemon is up).
    EXPECT_EQ(order(n, 0, "", ""), 0) << n.logText();
    EXPECT_EQ(shares(n).entries, 0) << n.logText();
    EXPECT_TRUE(wait_for([&] { return n.count("RESET order has been sent to Schedd 127.0.0.2") == 1; }, 3000));
    // A restore of the saved file goes to the daemon as RESTORE.
    EXPECT_EQ(report(n, 40, 80), 5);
    sleep(1);   // the save time lies in the past
    EXPECT_EQ(order(n, 0, "", saved), 0) << n.logText();
    EXPECT_TRUE(wait_for([&] { return n.count("RESTORE order has been sent to Schedd 127.0.0.2") == 1; }, 3000))
        << n.logText();
}

TEST_F(NegotiatorFairShare, FairShareOffAnswersZeroAndKeepsNothing)
{
    Negotiator n(2, 0);
    ASSERT_NO_FATAL_FAILURE(start(n, ""));
    EXPECT_EQ(report(n, 40, 80), 0) << n.logText();
    EXPECT_TRUE(wait_for([&] { return n.count("is rejected as Fair Share Scheduling is not on") > 0; }, 3000))
        << n.logText();
    EXPECT_EQ(shares(n).entries, -40) << n.logText();
}

// FAIR_SHARE_INTERVAL and FAIR_SHARE_TOTAL_SHARES follow a SIGHUP: the
// reports are answered with the new interval, and with 0 total shares
// fair share is off and a report is no longer merged.
TEST_F(NegotiatorFairShare, ReconfigurationRereadsTheFairShareSettings)
{
    Negotiator n(2, 0);
    ASSERT_NO_FATAL_FAILURE(start(n, "FAIR_SHARE_TOTAL_SHARES = 6000\n"));
    EXPECT_EQ(report(n, 40, 80), 5) << n.logText();

    auto reconfigure = [&](const std::string& from, const std::string& to, int done) {
        n.extraConfig.replace(n.extraConfig.find(from), from.size(), to);
        n.writeConfig(2, 0);
        kill(n.pid, SIGHUP);
        return wait_for([&] { return n.count("reconfiguration done") >= done; }, 10000);
    };
    ASSERT_TRUE(reconfigure("FAIR_SHARE_INTERVAL = 5", "FAIR_SHARE_INTERVAL = 7", 1)) << n.logText();
    EXPECT_EQ(report(n, 50, 90), 7) << n.logText();
    EXPECT_EQ(shares(n).interval, 7) << n.logText();

    ASSERT_TRUE(reconfigure("FAIR_SHARE_TOTAL_SHARES = 6000", "FAIR_SHARE_TOTAL_SHARES = 0", 2)) << n.logText();
    EXPECT_EQ(report(n, 60, 100), 0) << n.logText();
    EXPECT_EQ(shares(n).entries, -40) << n.logText();
}

}  // namespace
