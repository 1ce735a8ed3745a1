// The negotiator's fair-share table: the merge of the job queue daemons'
// reports, the used shares, the decay of usage and the table's stream form.
#include "fairshare/cm_fair_share.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "fair_share_tables.h"
#include "log_capture.h"
#include "foundation/objects/fair_share_data.h"
#include "foundation/objects/fairshare_hashtable.h"
#include "foundation/wire/kw_stream.h"
#include "foundation/wire/vector.h"
#include "cm/cm.h"
#include "model/cm_machine.h"

namespace {

class FairShareMerge : public ::testing::Test {
protected:
    void SetUp() override {
        FairShare::isOn = 1;
        FairShare::fair_share_total_shares = 100;
        FairShare::setInterval(0);   // no decay: the sums are exact
        cmFairShare::number_of_processors = 1;
        cmFairShare::calculateCpuPerShare("test");   // 0 x 1 x 1200 / 100
        cmFairShare::cpu_per_share = 10.0;           // 10 CPU seconds a share
    }
    void TearDown() override {
        FairShare::isOn = 0;
        FairShare::fair_share_total_shares = 0;
        FairShare::setInterval(0);
        cmFairShare::number_of_processors = 0;
        cmFairShare::cpu_per_share = DBL_MAX;
    }

    // A report of one daemon: alice's and staff's records.
    void receive(const char* schedd, double userCpu, double groupCpu, long stamp) {
        FairShareHashtable* r = user_and_group_table("report", "alice", userCpu, "staff", groupCpu, stamp);
        table.receiveNewData(string(schedd), r, "test");
        delete r;   // the merged records live on in the table
    }

    double cpu(const char* key) { return fair_share_cpu(table, key); }

    cmFairShareHashtable table{"globalCMFairShareHashtable"};
    long now = static_cast<long>(time(nullptr));
};

TEST_F(FairShareMerge, ReportsReplacePerDaemonAndAddUpAcrossDaemons)
{
    struct Case {
        const char* schedd;
        double user, group;
        long age;   // seconds before now
        double wantUser, wantGroup;
    } cases[] = {
        {"sa", 40, 80, 20, 40, 80},     // first report
        {"sa", 50, 90, 10, 50, 90},     // the same daemon again: replaces
        {"sb", 30, 10, 10, 80, 100},    // a second daemon: adds up
        {"sa", 999, 999, 30, 80, 100},  // older than sa's last: nothing changes
        {"sa", 20, 30, 10, 50, 40},     // an equal stamp replaces
    };
    for (const Case& c : cases) {
        receive(c.schedd, c.user, c.group, now - c.age);
        EXPECT_DOUBLE_EQ(cpu("USER_alice"), c.wantUser) << c.schedd << " " << c.user;
        EXPECT_DOUBLE_EQ(cpu("GROUP_staff"), c.wantGroup) << c.schedd << " " << c.group;
    }
    EXPECT_EQ(table.size(), 2);
    EXPECT_EQ(table.contributing_schedds.size(), 2u);
    int qx = -1;
    EXPECT_EQ(table.get_used_shares(string("USER_alice"), qx), 5);   // 50 / 10
    EXPECT_EQ(qx, 0);
    EXPECT_EQ(table.get_used_shares(string("GROUP_staff"), qx), 4);
}

TEST_F(FairShareMerge, UsedSharesTruncateAndUnknownKeysAreZero)
{
    receive("sa", 39.9, 0.5, now);
    int qx = -1;
    EXPECT_EQ(table.get_used_shares(string("USER_alice"), qx), 3);
    EXPECT_EQ(table.get_used_shares(string("GROUP_staff"), qx), 0);
    qx = 7;
    EXPECT_EQ(table.get_used_shares(string("USER_nobody"), qx), 0);
    EXPECT_EQ(qx, 0);
    // Before the figures are known a share is worth the largest double.
    cmFairShare::cpu_per_share = DBL_MAX;
    receive("sb", 1e6, 1e6, now);
    EXPECT_EQ(table.get_used_shares(string("USER_alice"), qx), 0);
}

TEST_F(FairShareMerge, FiguresFollowProcessorsAndShares)
{
    cmFairShare::cpu_per_share = DBL_MAX;
    FairShare::isOn = 0;
    cmFairShare::number_of_processors = 0;
    cmFairShare::addProcessors(4, "m1", "test");   // counted while off, nothing computed
    EXPECT_EQ(cmFairShare::number_of_processors, 4);
    EXPECT_EQ(cmFairShare::cpu_per_share, DBL_MAX);
    FairShare::isOn = 1;
    FairShare::setInterval(2);
    cmFairShare::calculateCpuPerShare("test");
    EXPECT_DOUBLE_EQ(cmFairShare::cpu_per_share, 2 * 4 * 1200.0 / 100);
    FairShare::fair_share_total_shares = 0;
    cmFairShare::calculateCpuPerShare("test");
    EXPECT_EQ(cmFairShare::cpu_per_share, DBL_MAX);
    cmFairShare::number_of_QX_cnodes = 0;
    cmFairShare::setNumberOfQxCnodes(0, "test");
    EXPECT_EQ(cmFairShare::number_of_QX_cnodes, 0);
}

TEST(FairShareDecay, UsageHalvesOverEachInterval)
{
    FairShare::setInterval(1);
    struct Case {
        long age;
        double want;
    } cases[] = {{0, 64}, {1800, 64 / std::sqrt(2.0)}, {3600, 32}, {3 * 3600, 8}, {-60, 64}};
    for (const Case& c : cases) {
        FairShareData r(string("u"), 64, 100000, FairShareData::FS_USER, 6.4);
        r.update(100000 + c.age);
        EXPECT_NEAR(r.fs_cpu, c.want, 1e-9) << c.age;
        EXPECT_NEAR(r.fs_qxu, c.want / 10, 1e-9) << c.age;
        EXPECT_EQ(r.time_stamp, c.age > 0 ? 100000 + c.age : 100000) << c.age;
    }
    // A contribution subtracted at a later time leaves nothing behind.
    FairShareData sum(string("u"), 10, 100000, FairShareData::FS_USER, 0);
    FairShareData part(string("u"), 10, 100000, FairShareData::FS_USER, 0);
    sum.update(100000 + 3600);
    sum.minus(part);
    EXPECT_NEAR(sum.fs_cpu, 0.0, 1e-9);
    FairShare::setInterval(0);
}

TEST(FairShareStream, TableRoundTripAndBounds)
{
    FairShareHashtable out("out");
    FairShareData* u = new FairShareData(string("alice"), 12.5, 1000, FairShareData::FS_USER, 1.5);
    FairShareData* g = new FairShareData(string("staff"), 3.25, 1001, FairShareData::FS_GROUP, 0);
    out.insert(u->table_key, u, "test");
    out.insert(g->table_key, g, "test");
    datum d{nullptr, 0};
    {
        KwStream s(&d, XDR_ENCODE);
        ASSERT_TRUE(out.routeFastPath(s, "test"));
        xdrbuf_flush(s.xdr());
    }
    {
        FairShareHashtable in("in");
        KwStream s(&d, XDR_DECODE);
        ASSERT_TRUE(in.routeFastPath(s, "test"));
        ASSERT_EQ(in.size(), 2);
        FairShareData* r = in.do_find(string("GROUP_staff"));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->entry_name, string("staff"));
        EXPECT_DOUBLE_EQ(r->fs_cpu, 3.25);
        EXPECT_EQ(r->time_stamp, 1001);
        EXPECT_DOUBLE_EQ(in.do_find(string("USER_alice"))->fs_qxu, 1.5);
    }
    free(d.dptr);

    // A count above the bound, and a record with a bad type, are refused.
    for (int variant = 0; variant < 2; variant++) {
        datum b{nullptr, 0};
        {
            KwStream s(&b, XDR_ENCODE);
            int count = variant == 0 ? FairShareHashtable::MAX_RECORDS + 1 : 1;
            xdr_int(s.xdr(), &count);
            if (variant == 1) {
                string name("x");
                int type = 7;
                double cpu = 1, qxu = 0;
                int stamp = 1;
                s.route(name);
                xdr_int(s.xdr(), &type);
                xdr_double(s.xdr(), &cpu);
                xdr_double(s.xdr(), &qxu);
                xdr_int(s.xdr(), &stamp);
            }
            xdrbuf_flush(s.xdr());
        }
        FairShareHashtable in("in");
        KwStream s(&b, XDR_DECODE);
        EXPECT_FALSE(in.routeFastPath(s, "test")) << variant;
        EXPECT_EQ(in.size(), 0) << variant;
        free(b.dptr);
    }
}

// Only a changed figure is logged, and processors counted while fair share
// is off log nothing.
TEST_F(FairShareMerge, OnlyAChangedFigureIsLogged)
{
    LogCapture log(0, D_FAIRSHARE_HI);
    cmFairShare::cpu_per_share = DBL_MAX;
    FairShare::setInterval(2);
    cmFairShare::calculateCpuPerShare("first");
    EXPECT_EQ(log.count("cpu_per_share has changed"), 1);
    cmFairShare::calculateCpuPerShare("again");   // the same figure
    EXPECT_EQ(log.count("cpu_per_share has changed"), 1);
    EXPECT_EQ(log.count("again"), 0);

    log.clear();
    FairShare::isOn = 0;
    cmFairShare::addProcessors(3, "m1", "off");
    EXPECT_EQ(cmFairShare::number_of_processors, 4);
    EXPECT_EQ(log.count("number_of_processors"), 0);
    EXPECT_EQ(log.count("cpu_per_share"), 0);
    FairShare::isOn = 1;
    cmFairShare::addProcessors(1, "m2", "on");
    EXPECT_EQ(log.count("number_of_processors has been changed from 4 to 5"), 1);
    EXPECT_EQ(log.count("cpu_per_share has changed"), 1);
}

// The query: every record, or the named users and groups (a name without a
// record answers 0 used shares); without user and group records no shares
// are allotted. A contributing daemon whose machine is unknown is counted
// neither up nor down.
TEST_F(FairShareMerge, QueryDataAndContributingSchedds)
{
    receive("sa", 50, 90, now);
    struct Case {
        const char* what;
        std::vector<const char*> users, groups;   // both empty: every record
        std::vector<std::pair<std::string, int>> want;   // name and used shares, in order
    } cases[] = {
        {"all records", {}, {}, {{"alice", 5}, {"staff", 9}}},
        {"named user and group", {"alice"}, {"staff"}, {{"alice", 5}, {"staff", 9}}},
        {"a user without a record", {"bob", "alice"}, {}, {{"bob", 0}, {"alice", 5}}},
        {"a group only", {}, {"staff"}, {{"staff", 9}}},
    };
    for (const Case& c : cases) {
        Vector<string> users, groups, names;
        Vector<int> types, allocated, used, usedQx;
        for (const char* u : c.users) users.insert(string(u));
        for (const char* g : c.groups) groups.insert(string(g));
        int n = c.users.empty() && c.groups.empty()
                    ? table.getQueryData(names, types, allocated, used, usedQx)
                    : table.getQueryData(users, groups, names, types, allocated, used, usedQx);
        ASSERT_EQ(n, static_cast<int>(c.want.size())) << c.what;
        std::vector<std::pair<std::string, int>> got;
        for (int i = 0; i < n; i++) {
            got.emplace_back(names[i].chars(), used[i]);
            EXPECT_EQ(types[i], names[i] == string("staff") ? FairShareData::FS_GROUP : FairShareData::FS_USER)
                << c.what;
            EXPECT_EQ(allocated[i], 0) << c.what;
            EXPECT_EQ(usedQx[i], 0) << c.what;
        }
        if (c.users.empty() && c.groups.empty())
            std::sort(got.begin(), got.end());   // the table's order is its own
        EXPECT_EQ(got, c.want) << c.what;
    }

    Vector<cmMachine*> up;
    Vector<string> down;
    EXPECT_EQ(table.checkSchedds(up, down), 0);
    EXPECT_EQ(up.size(), 0);
    EXPECT_EQ(down.size(), 0);
}

// The contributing daemons: a machine whose job queue daemon is up, one
// whose daemon is down, and one the negotiator does not know.
TEST_F(FairShareMerge, CheckScheddsSplitsUpAndDown)
{
    Machine::_allocFcn = &cm::alloccmMachine;
    struct Case {
        const char* machine;
        int state;   // -1: no machine registered
    } cases[] = {{"fs-up.m", 0}, {"fs-down.m", 7}, {"fs-gone.m", -1}};
    for (const Case& c : cases) {
        receive(c.machine, 10, 10, now);
        if (c.state < 0)
            continue;
        cmMachine* m = dynamic_cast<cmMachine*>(Machine::get_machine(c.machine));
        ASSERT_NE(m, nullptr) << c.machine;
        m->schedd_state = c.state;
        m->rel_ref("test");
    }
    Vector<cmMachine*> up;
    Vector<string> down;
    EXPECT_EQ(table.checkSchedds(up, down), 1);
    ASSERT_EQ(up.size(), 1);
    EXPECT_EQ(string(up[0]->name), string("fs-up.m"));
    up[0]->rel_ref("test");
    ASSERT_EQ(down.size(), 1);
    EXPECT_EQ(down[0], string("fs-down.m"));
}

}  // namespace
