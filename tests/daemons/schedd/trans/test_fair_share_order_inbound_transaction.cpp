// The central manager's fair-share orders at the job queue daemon: RESET
// empties the table, RESTORE of three records leaves exactly those, order
// 2 changes nothing, and a RESTORE whose table cannot be read keeps the
// table and is answered -1; a whole order is answered 0 and logged.
#include "trans/fair_share_order_inbound_transaction.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "fair_share_tables.h"
#include "foundation/objects/fair_share_data.h"
#include "foundation/objects/fairshare_hashtable.h"
#include "foundation/wire/kw_stream.h"
#include "log_capture.h"

namespace {

void put(FairShareHashtable& t, const char* name, int type, double cpu)
{
    FairShareData* r = new FairShareData(string(name), cpu, 100, type, 0);
    t.insert(r->table_key, r, "test");
}

// The order's record as the central manager writes it (the order number
// already read); a RESTORE table of the names given, or a cut-off one.
datum request(int order, const std::vector<const char*>& names, bool cut)
{
    datum d{nullptr, 0};
    KwStream s(&d, XDR_ENCODE);
    if (order == 1) {
        FairShareHashtable t("FairShareHashtableWithDataRestoredFrom/saved");
        for (const char* n : names) put(t, n, 0, 7);
        string name(t.getName());
        s.route(name);
        if (cut) {
            int count = 5;   // announces more records than follow
            xdr_int(s.xdr(), &count);
        } else {
            t.routeFastPath(s, "test");
        }
    }
    xdrbuf_flush(s.xdr());
    return d;
}

TEST(FairShareOrder, ResetRestoreAndUnreadableRestore)
{
    struct Case {
        const char* what;
        int order;
        std::vector<const char*> names;
        bool cut;
        int answer;
        std::vector<const char*> after;
    } cases[] = {
        {"RESET", 0, {}, false, 0, {}},
        {"RESTORE of three records", 1, {"ann", "bea", "cy"}, false, 0, {"USER_ann", "USER_bea", "USER_cy"}},
        {"order 2", 2, {}, false, 0, {"USER_alice", "GROUP_staff"}},
        {"RESTORE cut off", 1, {"ann"}, true, -1, {"USER_alice", "GROUP_staff"}},
    };
    for (const Case& c : cases) {
        std::unique_ptr<FairShareHashtable> table(
            user_and_group_table("globalScheddFairShareHashtable", "alice", 3, "staff", 3, 100));
        datum d = request(c.order, c.names, c.cut);
        {
            KwStream s(&d, XDR_DECODE);
            FairShareOrderInboundTransaction t(s, nullptr);
            t.order = c.order;
            EXPECT_EQ(t.apply(table.get()), c.answer) << c.what;
        }
        EXPECT_EQ(table->size(), static_cast<int>(c.after.size())) << c.what;
        for (const char* k : c.after) EXPECT_NE(table->do_find(string(k)), nullptr) << c.what << " " << k;
        free(d.dptr);
    }
}

// The whole order as it arrives: read, answered 0, and its first line is
// the performance category's, as every "@@@" line is.
TEST(FairShareOrder, TheOrderIsReadAnsweredAndLoggedUnderThePerformanceCategory)
{
    datum d{nullptr, 0};
    {
        KwStream enc(&d, XDR_ENCODE);
        int order = 0;
        EXPECT_TRUE(enc.route(order));
        EXPECT_TRUE(enc.endofrecord(TRUE));
    }
    const int sent = d.dsize;
    LogCapture perf(D_ALWAYS, D_PERF_HI);
    {
        KwStream s(&d, XDR_DECODE);
        FairShareOrderInboundTransaction t(s, nullptr);
        t.do_command();
    }
    EXPECT_EQ(perf.count("@@@ FairShareOrderCmd fairshare RESET"), 1);
    ASSERT_GT(d.dsize, sent);
    datum reply{d.dptr + sent, d.dsize - sent};
    KwStream back(&reply, XDR_DECODE);
    int ack = -1;
    EXPECT_TRUE(back.route(ack));
    EXPECT_EQ(ack, 0);
    free(d.dptr);
}

}  // namespace
