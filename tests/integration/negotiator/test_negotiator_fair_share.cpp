// The real negotiator's fair-share table on loopback: the job queue
// daemon's reports (153) are acknowledged with FAIR_SHARE_INTERVAL and
// merged per daemon, the machine report (19) is answered with the
// interval, and the fair-share query (154) shows the usage; with fair
// share off the reports are answered 0 and not merged.
#include "query_fixture.h"

#include <sys/stat.h>

#include <memory>

#include "fair_share_tables.h"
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
    void start(Negotiator& n, const std::string& shares)
    {
        n.schedulerType = "BACKFILL";
        n.debugFlags = "D_FULLDEBUG D_FAIRSHARE";
        ASSERT_NO_FATAL_FAILURE(startCluster(n, Identity::ofProcess().userName(), false,
                                             shares + "FAIR_SHARE_INTERVAL = 5\n"));
        // One processor joins the fair-share total at its first report.
        send(n, CMD_StartdInfo, KW_ROUTE_STARTD, [](KwStream& s) {
            return write_startd_report(s, 0.0, nullptr, [](KwMachine& m) { m.cpus = 1; });
        }, false);
        ASSERT_TRUE(wait_for([&] { return n.count("Machine 127.0.0.2 has 1 processors") > 0 || shares.empty(); },
                             5000))
            << n.logText();
    }
    // 153 from the daemon at the source address: alice and staff with
    // the CPU seconds given, stamped now; the acknowledgement.
    int report(Negotiator& n, double alice, double staff, const char* from = kHost)
    {
        return send(n, CMD_sendFairShareData, KW_ROUTE_SCHEDD,
                    [&](KwStream& s) {
                        std::unique_ptr<FairShareHashtable> t(user_and_group_table(
                            "globalScheddFairShareHashtable", "alice", alice, "staff", staff,
                            static_cast<long>(time(nullptr))));
                        string name(t->getName());
                        return s.route(name) && t->routeFastPath(s, "test");
                    },
                    true, from);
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

    // The machine report is answered with the interval.
    EXPECT_EQ(send(n, CMD_ScheddInfo, KW_ROUTE_SCHEDD,
                   [](KwStream& s) {
                       KwMachine rec;
                       rec.schedd_state = 0;
                       return write_machine_buffer(s, rec);
                   },
                   true),
              5);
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

}  // namespace
