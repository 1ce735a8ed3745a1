// The query calls over a fake central manager: the cluster object and its
// fields, the machine query's request, the error codes.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fstream>

#include "fake_daemon.h"
#include "foundation/objects/machine_specs.h"
#include "foundation/wire/vector.h"
#include "kwapi/client/kw_class_info.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/client/api_process.h"
#include "kwapi/config/config_store.h"
#include "kwapi/client/kw_command.h"
#include "kwapi/client/kw_query.h"
#include "kwapi/client/kw_query_api.h"
#include "munge_fixture.h"
#include "records/command/query_parms.h"
#include "records/machine/kw_cluster.h"

namespace {

class QueryApi : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!MungeDaemon::shared()) GTEST_SKIP() << "no munged available";
        cm = std::make_unique<FakeDaemon>([this](int code, KwStream& s, int* keep) {
            if (code == 119) return classAnswer(s);
            std::vector<Element*> objs;
            if (code == 18 && sendCluster) objs.push_back(&cluster);
            *keep = 0;
            return cm->replyObjects(s, 0x38000012, objs, endCode);
        });
        ASSERT_TRUE(cm->start());
        char tmpl[] = "/tmp/vorax-qapi-XXXXXX";
        dir = mkdtemp(tmpl);
        std::ofstream c(dir + "/config");
        c << "LOG = " << dir << "\nCENTRAL_MANAGER_LIST = localhost\nNEGOTIATOR_STREAM_PORT = " << cm->port() << "\n";
        c.close();
        // Each test's own fake: the configuration is read again.
        ConfigStore::instance().load((dir + "/config").c_str(), 0);
        ApiProcess::create(1)->refreshCentralManager();
        cluster.get_ref(nullptr);
        cluster.name = "east";
        cluster.schedulerType = 1;
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir + "'";
        (void)!std::system(cmd.c_str());
    }
    // The class query's four lists; the figure lists may be cut short.
    Element* classAnswer(KwStream& s)
    {
        Element* e = nullptr;
        int ok = s.route(e);
        s.skiprecord();
        if (Context* c = ok ? dynamic_cast<Context*>(e) : nullptr) c->get_ref(nullptr);
        cm->record(ok ? e : nullptr);
        s.encode();
        s.setRouteFlag(0x38000077);
        Vector<string> names(0, 5);
        Vector<int> figures(0, 5);
        for (const char* n : {"a", "b"}) names.insert(string(n));
        for (int i = 0; i < figureCount; i++) figures.insert(7 + i);
        names.route(s);
        for (int k = 0; k < 3; k++) figures.route(s);
        Element* end = Element::allocate_int(0);
        s.route(static_cast<Element* const&>(end));
        delete end;
        s.endofrecord(TRUE);
        return ok ? e : nullptr;
    }
    std::unique_ptr<FakeDaemon> cm;
    int figureCount = 2;
    KwCluster cluster;
    std::string dir;
    int sendCluster = 1;
    int endCode = 0;
};

TEST_F(QueryApi, ClusterObjectAndItsFields)
{
    KwQuery* q = kw_query(KW_QUERY_CLUSTER);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(kw_set_request(q, QueryParms::QUERY_ALL, nullptr, 0), 0);
    int count = -1, err = 1;
    Element* obj = kw_get_objs(q, KW_CM, nullptr, &count, &err);
    ASSERT_NE(obj, nullptr) << err;
    EXPECT_EQ(count, 1);
    EXPECT_EQ(err, 0);
    char* name = nullptr;
    ASSERT_EQ(kw_get_data(obj, MS_CLUSTER_NAME, &name), 0);
    EXPECT_STREQ(name, "east");
    free(name);
    // The scheduler in use as its name, from the number the cluster carries.
    ASSERT_EQ(kw_get_data(obj, KW_CLUSTER_SCHEDULER_TYPE_NAME, &name), 0);
    EXPECT_STREQ(name, "BACKFILL");
    free(name);
    EXPECT_EQ(kw_next_obj(q), nullptr);
    std::vector<FakeDaemon::Request> seen = cm->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].code, 18);
    QueryParms* p = dynamic_cast<QueryParms*>(seen[0].record);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->queryFlags, QueryParms::QUERY_ALL);
    kw_free_objs(q);
    kw_deallocate(q);
    EXPECT_EQ(kw_query(99), nullptr);
}

TEST_F(QueryApi, ErrorCodes)
{
    sendCluster = 0;
    struct Case {
        int end, err;
    };
    for (Case c : {Case{-17, KWQ_NOT_AUTHORISED}, Case{0, KWQ_NOTHING_MATCHED}, Case{-6, KWQ_NOTHING_MATCHED}}) {
        endCode = c.end;
        KwQuery* q = kw_query(KW_QUERY_CLUSTER);
        int count = -1, err = 0;
        EXPECT_EQ(kw_get_objs(q, KW_CM, nullptr, &count, &err), nullptr);
        EXPECT_EQ(err, c.err) << c.end;
        EXPECT_EQ(count, 0);
        kw_deallocate(q);
    }
    // Nobody listening: not reached.
    KwQuery* q = kw_query(KW_QUERY_MACHINES);
    int count = 0, err = 0;
    EXPECT_EQ(kw_get_objs(q, KW_CM, "localhost.invalid", &count, &err), nullptr);
    EXPECT_EQ(err, KWQ_NOT_REACHABLE);
    kw_deallocate(q);
}

// Two classes with their figures become two class objects; lists of
// unequal length are a broken answer, never classes without figures.
TEST_F(QueryApi, ClassQueryObjects)
{
    for (int figures : {2, 1}) {
        figureCount = figures;
        KwQuery* q = kw_query(KW_QUERY_CLASSES);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(kw_set_request(q, QueryParms::QUERY_ALL, nullptr, 0), 0);
        int count = -1, err = 1;
        Element* obj = kw_get_objs(q, KW_CM, nullptr, &count, &err);
        if (figures == 1) {
            EXPECT_EQ(obj, nullptr);
            EXPECT_EQ(err, KWQ_NOT_REACHABLE);
            kw_deallocate(q);
            continue;
        }
        ASSERT_NE(obj, nullptr) << err;
        EXPECT_EQ(count, 2);
        char* name = nullptr;
        ASSERT_EQ(kw_get_data(obj, KWC_CLASS_NAME, &name), 0);
        EXPECT_STREQ(name, "a");
        free(name);
        int maxSlots = 0, freeSlots = 0;
        EXPECT_EQ(kw_get_data(obj, KWC_CLASS_MAX_SLOTS, &maxSlots), 0);
        EXPECT_EQ(kw_get_data(obj, KWC_CLASS_FREE_SLOTS, &freeSlots), 0);
        EXPECT_EQ(maxSlots, 7);
        EXPECT_EQ(freeSlots, 7);
        // No administration file: the stanza fields keep their defaults.
        long long limit = 0;
        EXPECT_EQ(kw_get_data(obj, KWC_CLASS_CPU_HARD, &limit), 0);
        EXPECT_EQ(limit, LLONG_MAX);
        char** users = nullptr;
        EXPECT_EQ(kw_get_data(obj, KWC_CLASS_INCLUDE_USERS, &users), 0);
        ASSERT_NE(users, nullptr);
        EXPECT_EQ(users[0], nullptr);
        free(users);
        Element* second = kw_next_obj(q);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(kw_get_data(second, KWC_CLASS_MAX_SLOTS, &maxSlots), 0);
        EXPECT_EQ(maxSlots, 8);
        EXPECT_EQ(kw_next_obj(q), nullptr);
        kw_deallocate(q);
    }
    EXPECT_EQ(cm->requests().back().code, 119);
}

}  // namespace
