// The real negotiator's fair-share table on loopback: the job queue
// daemon's reports (153) are acknowledged with FAIR_SHARE_INTERVAL and
// merged per daemon, the machine report (19) is answered with the
// interval, and the fair-share query (154) shows the usage; with fair
// share off the reports are answered 0 and not merged.
#include "query_fixture.h"

#include "foundation/objects/fair_share_data.h"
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
                        FairShareHashtable t("globalScheddFairShareHashtable");
                        long now = static_cast<long>(time(nullptr));
                        FairShareData* u = new FairShareData(string("alice"), alice, now, FairShareData::FS_USER, 0);
                        FairShareData* g = new FairShareData(string("staff"), staff, now, FairShareData::FS_GROUP, 0);
                        t.insert(u->table_key, u, "test");
                        t.insert(g->table_key, g, "test");
                        string name(t.getName());
                        return s.route(name) && t.routeFastPath(s, "test");
                    },
                    true, from);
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
