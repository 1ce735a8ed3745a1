// The central managers of a scale-across set as the library knows them:
// the stanza's host and port, contact with every configured one, the
// active clusters of the set, the cluster whose central manager runs on a
// machine, and a queue to a central manager that is not marked up.
#include <gtest/gtest.h>

#include <string>

#include "config_dir.h"
#include "foundation/objects/context_list.h"
#include "kwapi/config/config_store.h"
#include "log_capture.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_machine.h"
#include "records/machine/machine.h"

namespace {

const char* const kGlobal = "SCALE_ACROSS_ENABLED = true\nNEGOTIATOR_STREAM_PORT = 9714\n";
const char* const kAdmin =
    "main: type = cluster\n"
    "    local = true\n"
    "    main_scale_across_cluster = true\n"
    "    central_manager_host = m-cm\n"
    "a: type = cluster\n"
    "    allow_scale_across_jobs = true\n"
    "    central_manager_host = a-cm\n"
    "    central_manager_port = 9814\n"
    "b: type = cluster\n"
    "    allow_scale_across_jobs = true\n"
    "    central_manager_host = b-cm\n"
    "plain: type = cluster\n"
    "    central_manager_host = p-cm\n"
    "nocm: type = cluster\n"
    "    allow_scale_across_jobs = true\n";

class ClusterCmContacts : public ConfigDir {
protected:
    void SetUp() override
    {
        ConfigDir::SetUp();
        ASSERT_EQ(load(ConfigStore::instance(), kGlobal, kAdmin), 1);
        c = KwConfig::this_cluster;
        ASSERT_NE(c, nullptr);
    }
    // The process keeps its cluster records across readings (a reading
    // updates the same record): the up and contact marks a test set go.
    void TearDown() override
    {
        for (const char* n : {"main", "a", "b", "plain", "nocm"}) {
            KwMCluster* m = c != nullptr ? named(n) : nullptr;
            if (m == nullptr)
                continue;
            m->setFlagBits(KwMCluster::CLUSTER_UP | KwMCluster::CM_CONTACT_KNOWN, 0);
            m->rel_ref("test");
        }
        ConfigDir::TearDown();
    }
    KwMCluster* named(const char* n) { return c->getRemoteCluster(string(n)); }
    std::string active(Vector<string>* names)
    {
        ContextList<KwMCluster> out;
        c->getActiveScaleAcrossClusters(out, names);
        std::string s;
        UiList<KwMCluster>::cursor_t cur = nullptr;
        while (KwMCluster* m = out.list.next(cur))
            s += std::string(s.empty() ? "" : " ") + m->name.chars();
        return s;
    }
    KwCluster* c = nullptr;
};

TEST_F(ClusterCmContacts, TheStanzaNamesTheCentralManagerAndItsPort)
{
    KwMCluster* a = named("a");
    KwMCluster* b = named("b");
    KwMCluster* n = named("nocm");
    ASSERT_TRUE(a && b && n);
    EXPECT_STREQ(a->cmName.chars(), "a-cm");
    EXPECT_EQ(a->cmPort, 9814);
    EXPECT_EQ(b->cmPort, 9714) << "NEGOTIATOR_STREAM_PORT by default";
    EXPECT_TRUE(n->cmName.empty());
    for (KwMCluster* x : {a, b, n}) x->rel_ref("test");
}

// A process that makes no contact exchange of its own takes the contact
// of every configured central manager as known; none is marked up here.
TEST_F(ClusterCmContacts, ContactMarksConfiguredCentralManagersAndTheActiveSetFollows)
{
    ASSERT_EQ(KwMCluster::contactExchange, nullptr);
    KwMCluster::requestRemoteCMContacts();
    const int both = KwMCluster::CLUSTER_UP | KwMCluster::CM_CONTACT_KNOWN;
    struct Row { const char* name; int bits; } rows[] = {
        {"main", 0}, {"a", KwMCluster::CM_CONTACT_KNOWN}, {"b", KwMCluster::CM_CONTACT_KNOWN},
        {"plain", KwMCluster::CM_CONTACT_KNOWN}, {"nocm", 0},
    };
    for (const Row& r : rows) {
        KwMCluster* m = named(r.name);
        ASSERT_NE(m, nullptr) << r.name;
        EXPECT_EQ(m->readFlags() & both, r.bits) << r.name;
        EXPECT_EQ(m->contactUnderWay(), 0) << r.name;
        m->rel_ref("test");
    }
    EXPECT_EQ(active(nullptr), "") << "known, but nothing is up";
    for (const char* n : {"a", "b", "plain", "nocm"}) {
        KwMCluster* m = named(n);
        m->set_cluster_up(1);
        m->rel_ref("test");
    }
    // Active: a scale-across role, up and known; the names filter.
    EXPECT_EQ(active(nullptr), "a b");
    Vector<string> only;
    only.insert(string("b"));
    only.insert(string("plain"));
    EXPECT_EQ(active(&only), "b");
    KwMCluster* a = named("a");
    a->set_cluster_up(0);
    EXPECT_EQ(active(nullptr), "b");
    a->rel_ref("test");
}

// The request is made under this cluster's read lock, so that a reread
// does not change the cluster's record meanwhile.
TEST_F(ClusterCmContacts, AContactIsAskedForUnderThisClustersReadLock)
{
    static const char* const sig = "void KwCluster::requestRemoteCMContact(KwMCluster*)";
    KwMCluster* a = named("a");
    ASSERT_NE(a, nullptr);
    LogCapture log(D_LOCKING);
    KwMCluster::contactExchange = [](KwMCluster*, KwMCluster* target) {
        dprintfx(D_ALWAYS, 0, "test: the exchange with %s\n", target->name.chars());
    };
    c->requestRemoteCMContact(a);
    KwMCluster::contactExchange = nullptr;
    const std::vector<std::string> lines = log.lines();
    const std::string steps[] = {std::string(sig) + " : Got " + sig + " read lock", "test: the exchange with a",
                                 std::string("LOCK: (") + sig + ") Releasing lock on " + sig};
    size_t at = 0;
    for (const std::string& step : steps) {
        while (at < lines.size() && lines[at].find(step) == std::string::npos)
            at++;
        EXPECT_LT(at, lines.size()) << step;
    }
    a->endContact();
    a->rel_ref("test");
}

TEST_F(ClusterCmContacts, NoContactIsMadeWhileScaleAcrossIsOff)
{
    ASSERT_EQ(load(ConfigStore::instance(), "SCALE_ACROSS_ENABLED = false\n", kAdmin), 1);
    KwMCluster::requestRemoteCMContacts();
    KwMCluster* a = named("a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->readFlags() & (KwMCluster::CLUSTER_UP | KwMCluster::CM_CONTACT_KNOWN), 0);
    a->rel_ref("test");
}

TEST_F(ClusterCmContacts, TheClusterOfACentralManagerMachine)
{
    KwMachine* m = dynamic_cast<KwMachine*>(Machine::get_machine("b-cm"));
    ASSERT_NE(m, nullptr);
    KwMCluster* b = c->getRemoteCluster(m);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b->name.chars(), "b");
    int held = b->display_ref();
    b->rel_ref("test");
    EXPECT_EQ(b->display_ref(), held - 1) << "the caller's reference only";
    m->rel_ref("test");
    KwMachine* other = dynamic_cast<KwMachine*>(Machine::get_machine("elsewhere"));
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(c->getRemoteCluster(other), nullptr);
    other->rel_ref("test");
    EXPECT_EQ(c->getRemoteCluster(static_cast<KwMachine*>(nullptr)), nullptr);
}

}  // namespace
