// The object model's view of the configuration: KwConfig's stanza calls,
// the machine records' stanza hook, the local cluster record and the
// per-class rules it hands out, read from the process's configuration.
//
// The tests share the process's store (ConfigStore::instance()). The
// process before any reading is looked at by a program of its own
// (test_config_before_reading.cpp).
#include "kwapi/config/config_store.h"
#include "foundation/objects/context.h"
#include "foundation/objects/element.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_machine.h"
#include "records/machine/kw_resource.h"
#include "foundation/wire/vector.h"

#include <gtest/gtest.h>

#include "config_dir.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

class GlueDir : public ConfigDir {
protected:
    GlueDir() { hostName = "node1.example.com"; }
    // Reads a global file and an administration file into the process's store.
    int load(const std::string& global, const std::string& admin)
    {
        return ConfigDir::load(ConfigStore::instance(), global, admin);
    }
};

const char* const kGlobal =
    "SCHEDULER_TYPE = BACKFILL\n"
    "PREEMPTION_SUPPORT = 2\n"
    "SCALE_ACROSS_ENABLED = true\n"
    "SCALE_ACROSS_TIMEOUT = 45\n"
    "NETWORK_IDS = 100 18446744073709551615 not-a-number -3\n"
    "START_CLASS[small] = (small < 2) && (avaduzozes < 10) EXCEPT big\n"
    "PREEMPT_CLASS[big] = ALL { small } ENOUGH:VACATE { medium }\n"
    "PREEMPT_CLASS[medium] = ALL { big }\n";

const char* const kAdmin =
    "default: type = machine\n"
    "    speed = 2.0\n"
    "node2: type = machine\n"
    "    max_jobs_scheduled = 4\n"
    "node1: type = machine\n"
    "alpha: type = cluster\n"
    "    local = true\n"
    "    main_scale_across_cluster = true\n"
    "    inbound_hosts = a1 a2\n"
    "beta: type = cluster\n"
    "    allow_scale_across_jobs = true\n"
    "    inbound_hosts = b1\n"
    "    outbound_hosts = b2, b3\n"
    "    multicluster_security = SSL\n"
    "    ssl_cipher_list = HIGH\n"
    "gamma: type = cluster\n";

std::string names_of(const SimpleVector<ConfigStanza*>& v)
{
    std::string s;
    for (int i = 0; i < v.size(); ++i) s += std::string(i ? " " : "") + v[i]->name();
    return s;
}

void release_all(SimpleVector<ConfigStanza*>& v)
{
    for (int i = 0; i < v.size(); ++i) v[i]->rel_ref("test");
}

TEST_F(GlueDir, StanzasThroughKwConfig)
{
    ASSERT_EQ(load(kGlobal, kAdmin), 1);

    ConfigStanza* n2 = KwConfig::find_stanza("node2", STANZA_MACHINE);
    ASSERT_NE(n2, nullptr);
    EXPECT_EQ(n2->int_value("max_jobs_scheduled", 0), 4);
    EXPECT_STREQ(n2->value("speed"), "2.0");                 // from the "default" stanza
    EXPECT_STREQ(static_cast<KwConfig*>(n2)->name.chars(), "node2");   // the record's name
    EXPECT_TRUE(static_cast<KwConfig*>(n2)->isCurrent());
    EXPECT_EQ(n2->display_ref(), 2);                          // the tree's and ours
    EXPECT_EQ(n2->rel_ref("test"), 1);

    EXPECT_EQ(KwConfig::find_stanza(string("no-such-node"), STANZA_MACHINE), nullptr);
    ConfigStanza* d = KwConfig::get_stanza(string("no-such-node"), STANZA_MACHINE);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->name(), "default");
    d->rel_ref("test");
    EXPECT_EQ(KwConfig::find_stanza(nullptr, STANZA_MACHINE), nullptr);

    // The tree in name order, every entry referenced once for the caller.
    SimpleVector<ConfigStanza*> tree = KwConfig::select_tree(STANZA_MACHINE);
    EXPECT_EQ(names_of(tree), "default node1 node2");
    for (int i = 0; i < tree.size(); ++i) EXPECT_EQ(tree[i]->display_ref(), 2) << tree[i]->name();
    release_all(tree);
    SimpleVector<ConfigStanza*> clusters = KwConfig::select_tree(STANZA_CLUSTER);
    EXPECT_EQ(names_of(clusters), "alpha beta default gamma");
    release_all(clusters);

    // add_stanza finds an existing stanza and creates a missing one once.
    ConfigStanza* a = KwConfig::add_stanza("node1", STANZA_MACHINE);
    ConfigStanza* b = KwConfig::find_stanza("node1", STANZA_MACHINE);
    EXPECT_EQ(a, b);
    a->rel_ref("test");
    b->rel_ref("test");
    ConfigStanza* f1 = KwConfig::add_stanza(string("fpga"), STANZA_FEATURE);
    ConfigStanza* f2 = KwConfig::add_stanza("fpga", STANZA_FEATURE);
    ASSERT_NE(f1, nullptr);
    EXPECT_EQ(f1, f2);
    EXPECT_EQ(f1->kind(), STANZA_FEATURE);
    EXPECT_EQ(f1->display_ref(), 3);
    f1->rel_ref("test");
    EXPECT_EQ(f2->rel_ref("test"), 1);

    EXPECT_EQ(KwConfig::isHybrid(KWT_MACHINE), 0);
}

// Features and pools a machine reports get their stanzas through the hook
// the configuration installed; list registration and insertion as the
// machine records use them.
TEST_F(GlueDir, MachineStanzasThroughTheHook)
{
    ASSERT_EQ(load(kGlobal, kAdmin), 1);
    KwMachine* m = new KwMachine;
    m->get_ref("test");

    EXPECT_EQ(KwConfig::find_stanza("gpu", STANZA_FEATURE), nullptr);
    // The stanza's own reference is what is left after the machine gave
    // back the one the hook handed it.
    EXPECT_EQ(m->append_feature(string("gpu")), 1);
    EXPECT_EQ(m->append_feature(string("gpu")), 1);   // already there: the count of equal entries
    m->append_pool(7);
    m->append_pool(7);
    EXPECT_EQ(m->poolList.size(), 1);

    Vector<string> feats;
    feats.insert(string("ib"));
    feats.insert(string("ssd"));
    Element* fl = Element::allocate_array(KWT_STRING, &feats);
    m->set_feature_list(fl);
    fl->deallocate();
    Vector<int> pools;
    pools.insert(3);
    pools.insert(12);
    Element* pl = Element::allocate_array(KWT_INTEGER, &pools);
    m->append_pool_list(pl);

    for (const char* f : {"gpu", "ib", "ssd"}) {
        ConfigStanza* st = KwConfig::find_stanza(f, STANZA_FEATURE);
        ASSERT_NE(st, nullptr) << f;
        EXPECT_EQ(st->display_ref(), 2) << f << ": no reference left behind";
        EXPECT_TRUE(st->isCurrent());
        st->rel_ref("test");
    }
    SimpleVector<ConfigStanza*> poolTree = KwConfig::select_tree(STANZA_POOL);
    EXPECT_EQ(names_of(poolTree), "12 3 7");
    release_all(poolTree);

    // The list calls themselves.
    EXPECT_EQ(KwConfig::add_intlist(pl, STANZA_POOL), 2);
    SimpleVector<int> ints;
    EXPECT_EQ(KwConfig::insert_intlist(pl, ints), 2);
    EXPECT_EQ(ints.size(), 2);
    EXPECT_EQ(ints[1], 12);
    pl->deallocate();
    Element* one = Element::allocate_string("nvme");
    EXPECT_EQ(KwConfig::add_stringlist(one, STANZA_FEATURE), 1);
    SimpleVector<string> texts;
    EXPECT_EQ(KwConfig::insert_stringlist(one, texts), 1);
    EXPECT_EQ(KwConfig::insert_stringlist(nullptr, texts), 0);
    EXPECT_STREQ(texts[0].chars(), "nvme");
    one->deallocate();
    ConfigStanza* nv = KwConfig::find_stanza("nvme", STANZA_FEATURE);
    ASSERT_NE(nv, nullptr);
    EXPECT_EQ(nv->display_ref(), 2);
    nv->rel_ref("test");

    // Not a hybrid kind, and the reading built the default machine record:
    // reInit can read the machine's configuration.
    EXPECT_TRUE(m->default_is_initialized());
    EXPECT_EQ(m->reInit(), 1);
    m->rel_ref("test");
}

// The default machine record comes from the "default" machine stanza (the
// file's over the built-in one) and stays the same record across rereads.
TEST_F(GlueDir, DefaultMachineRecordFromTheDefaultStanza)
{
    ASSERT_EQ(load("", "node1: type = machine\n"), 1);
    KwMachine* d = KwMachine::default_values;
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->name.chars(), "default");
    EXPECT_DOUBLE_EQ(d->machine_speed, 1.0);        // built-in values
    EXPECT_EQ(d->max_jobs_scheduled, -1);
    EXPECT_EQ(d->featureList.size(), 0);

    ASSERT_EQ(load("",
                   "default: type = machine\n"
                   "    arch = x86_64\n"
                   "    opsys = Linux\n"
                   "    speed = 2.5\n"
                   "    max_jobs_scheduled = 6\n"
                   "    master_node_exclusive = 1\n"
                   "    reservation_permitted = 1\n"
                   "    feature = fast, big\n"
                   "    pool_list = 4 9\n"),
              1);
    EXPECT_EQ(KwMachine::default_values, d) << "refilled in place";
    EXPECT_STREQ(d->architecture.chars(), "x86_64");
    EXPECT_STREQ(d->opsys.chars(), "Linux");
    EXPECT_DOUBLE_EQ(d->machine_speed, 2.5);
    EXPECT_EQ(d->max_jobs_scheduled, 6);
    EXPECT_EQ(d->master_node_exclusive, 1);
    EXPECT_EQ(d->reservation_permitted, 1);
    ASSERT_EQ(d->featureList.size(), 2);
    EXPECT_STREQ(d->featureList[1].chars(), "big");
    ASSERT_EQ(d->poolList.size(), 2);
    EXPECT_EQ(d->poolList[1], 9);
    // Its features and pools have their stanzas, as a machine's do.
    ConfigStanza* f = KwConfig::find_stanza("fast", STANZA_FEATURE);
    ASSERT_NE(f, nullptr);
    f->rel_ref("test");
    ConfigStanza* p = KwConfig::find_stanza("9", STANZA_POOL);
    ASSERT_NE(p, nullptr);
    p->rel_ref("test");

    // A bad speed is a warning of the reading and keeps 1.0; a reread
    // without the stanza's other values goes back to the built-ins.
    ASSERT_EQ(load("", "default: type = machine\n    speed = quick\n"), 1);
    EXPECT_DOUBLE_EQ(d->machine_speed, 1.0);
    EXPECT_EQ(d->max_jobs_scheduled, -1);
    EXPECT_STREQ(d->architecture.chars(), "");
    EXPECT_EQ(d->featureList.size(), 0);
}

TEST_F(GlueDir, LocalClusterRecordFollowsTheConfiguration)
{
    ASSERT_EQ(load(kGlobal, kAdmin), 1);
    KwCluster* c = KwConfig::this_cluster;
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->name.chars(), "alpha");
    EXPECT_EQ(c->multiclusterIndicator, 1);
    EXPECT_EQ(c->schedulerType, 1);
    EXPECT_EQ(c->preemptionSupport, 2);
    EXPECT_EQ(c->scale_across_enabled, 1);
    EXPECT_EQ(c->scale_across_timeout, 45);
    EXPECT_TRUE(c->isCurrent());
    Vector<unsigned long long> ids;
    c->get_networkid_list_copy(ids);
    ASSERT_EQ(ids.size(), 2) << "entries that are not unsigned numbers are left out";
    EXPECT_EQ(ids[0], 100ULL);
    EXPECT_EQ(ids[1], 18446744073709551615ULL);

    KwMCluster* local = c->getMCluster();
    ASSERT_NE(local, nullptr);
    EXPECT_STREQ(local->name.chars(), "alpha");
    EXPECT_EQ(local->readFlags(), KwMCluster::SCALE_ACROSS_MAIN);
    ASSERT_EQ(local->inbound_hosts.size(), 2);
    EXPECT_STREQ(local->inbound_hosts[1].chars(), "a2");
    EXPECT_TRUE(c->isScaleAcrossMain());
    EXPECT_FALSE(c->isScaleAcrossLocal());
    // Its member list: every configured cluster with its inbound hosts.
    std::string members;
    AttributedList<KwMCluster, KwMClusterUsage>::cursor_t cur = nullptr;
    while (auto* a = local->memberClusters.associations.next(cur))
        members += std::string(a->object->name.chars()) + "(" + std::to_string(a->attribute->inbound_hosts.size()) + ") ";
    EXPECT_EQ(members, "alpha(2) beta(1) gamma(0) ");
    local->set_cluster_up(1);   // a run-time flag the next reading must keep
    local->rel_ref("test");

    KwMCluster* beta = c->getRemoteCluster(string("beta"));
    ASSERT_NE(beta, nullptr);
    EXPECT_EQ(beta->readFlags(), KwMCluster::SCALE_ACROSS_LOCAL);
    EXPECT_EQ(beta->ssl, 1);
    EXPECT_STREQ(beta->sslCipherList.chars(), "HIGH");
    ASSERT_EQ(beta->outbound_hosts.size(), 2);
    EXPECT_STREQ(beta->outbound_hosts[1].chars(), "b3");
    KwMCluster* gamma = KwMCluster::find("gamma");
    ASSERT_NE(gamma, nullptr);
    EXPECT_EQ(gamma->readFlags(), 0);
    gamma->rel_ref("test");
    EXPECT_EQ(KwMCluster::find("default"), nullptr) << "the default stanza names no cluster";

    // A reread: alpha becomes a local cluster of beta's set, gamma goes.
    ConfigStanza* old = KwConfig::find_stanza("alpha", STANZA_CLUSTER);
    ASSERT_NE(old, nullptr);
    ASSERT_EQ(load("SCHEDULER_TYPE = API\nSCALE_ACROSS_ENABLED = true\n",
                   "alpha: type = cluster\n"
                   "    local = true\n"
                   "    allow_scale_across_jobs = true\n"
                   "beta: type = cluster\n"
                   "    main_scale_across_cluster = true\n"),
              1);
    EXPECT_FALSE(old->isCurrent()) << "a stanza of the previous reading";
    old->rel_ref("test");
    EXPECT_EQ(KwConfig::this_cluster, c) << "the record stays in place";
    EXPECT_TRUE(c->isCurrent());
    EXPECT_EQ(c->schedulerType, 2);
    EXPECT_EQ(c->preemptionSupport, 0);
    EXPECT_EQ(c->scale_across_timeout, 300);
    Vector<unsigned long long> none;
    c->get_networkid_list_copy(none);
    EXPECT_EQ(none.size(), 0);
    local = c->getMCluster();
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->readFlags(), KwMCluster::SCALE_ACROSS_LOCAL | KwMCluster::CLUSTER_UP);
    EXPECT_EQ(local->inbound_hosts.size(), 0);
    EXPECT_EQ(local->memberClusters.associations.count, 2) << "gamma left the member list";
    local->rel_ref("test");
    EXPECT_TRUE(c->isScaleAcrossLocal());
    EXPECT_EQ(beta->readFlags(), KwMCluster::SCALE_ACROSS_MAIN) << "the same record, updated";
    EXPECT_EQ(beta->ssl, 0);
    KwMCluster* main = KwMCluster::getMainCluster();
    EXPECT_EQ(main, beta);
    if (main) main->rel_ref("test");
    beta->rel_ref("test");
    EXPECT_EQ(KwMCluster::find("gamma"), nullptr);

    // With scale-across scheduling off the roles are not in force.
    ASSERT_EQ(load("",
                   "alpha: type = cluster\n"
                   "    local = true\n"
                   "    main_scale_across_cluster = true\n"),
              1);
    EXPECT_EQ(c->multiclusterIndicator, 1);
    EXPECT_FALSE(c->isScaleAcrossMain());
    EXPECT_EQ(KwMCluster::getMainCluster(), nullptr);

    // Without a local cluster stanza the cluster is not a multicluster one.
    ASSERT_EQ(load("", "beta: type = cluster\n"), 1);
    EXPECT_EQ(c->multiclusterIndicator, 0);
    EXPECT_STREQ(c->name.chars(), "");
    EXPECT_EQ(c->getMCluster(), nullptr);
    EXPECT_FALSE(c->isScaleAcrossMain());
}

// FLOATING_RESOURCES makes the cluster's floating resources; a reread
// keeps what steps hold and sets the new totals, and one no longer
// configured offers nothing.
TEST_F(GlueDir, FloatingResourcesFollowTheConfiguration)
{
    ASSERT_EQ(load("FLOATING_RESOURCES = lic(1) spare(4)\n", ""), 1);
    KwCluster* c = KwConfig::this_cluster;
    ASSERT_NE(c, nullptr);
    KwResource* lic = c->findResource("lic");
    ASSERT_NE(lic, nullptr);
    EXPECT_EQ(lic->_resource_type, KwResource::RESOURCE_FLOATING);
    EXPECT_EQ(lic->total, 1u);
    ASSERT_NE(c->findResource("spare"), nullptr);
    lic->consume(1, string("s.1.0"));

    ASSERT_EQ(load("FLOATING_RESOURCES = lic(3)\n", ""), 1);
    EXPECT_EQ(c->findResource("lic"), lic) << "the same resource, with what it lent";
    EXPECT_EQ(lic->total, 3u);
    EXPECT_EQ(lic->amountUsedByStep(string("s.1.0")), 1u);
    EXPECT_EQ(lic->available(), 2u);
    ASSERT_NE(c->findResource("spare"), nullptr);
    EXPECT_EQ(c->findResource("spare")->total, 0u);
    c->releaseResources(string("s.1.0"), KwResource::RESOURCE_FLOATING);
}

TEST_F(GlueDir, ClassRulesFromTheClusterRecord)
{
    ASSERT_EQ(load(kGlobal, kAdmin), 1);
    KwCluster* c = KwConfig::this_cluster;
    ASSERT_NE(c, nullptr);

    StartClassRule* s = c->getCMStartclass("small");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->names.size(), 2u);
    EXPECT_EQ(s->names[1], "avaduzozes");
    EXPECT_EQ(s->limits[0], 2);
    EXPECT_EQ(s->limits[1], 10);
    ASSERT_EQ(s->excluded.size(), 1u);
    EXPECT_EQ(s->excluded[0], "big");
    delete s;
    EXPECT_EQ(c->getCMStartclass(string("big")), nullptr);

    PreemptClassRule* p = c->getPreemptclass(string("big"));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->names.size(), 2u);
    EXPECT_EQ(p->names[1], "medium");
    EXPECT_EQ(p->kinds[1], 1);     // ENOUGH
    EXPECT_EQ(p->methods[1], 1);   // VACATE
    EXPECT_EQ(p->methods[0], 0);   // the default method, SUSPEND
    delete p;
    EXPECT_EQ(c->getPreemptclass("small"), nullptr);
    EXPECT_EQ(c->getPreemptclass(nullptr), nullptr);

    // Rules naming each other are listed once each.
    Vector<string> closure;
    EXPECT_EQ(c->preemptClassClosure("big", closure), 3);
    ASSERT_EQ(closure.size(), 3);
    EXPECT_STREQ(closure[0].chars(), "big");
    EXPECT_STREQ(closure[1].chars(), "small");
    EXPECT_STREQ(closure[2].chars(), "medium");
}

// The object model holds no configuration of its own: its calls go to the
// services installed at load, and a program may put its own in their place.
class OneStanzaServices : public KwConfigServices {
public:
    ConfigStanza* find_stanza(const char* name, int kind) override
    {
        asked = std::string(name ? name : "") + "/" + std::to_string(kind);
        return nullptr;
    }
    ConfigStanza* get_stanza(const char*, int) override { return nullptr; }
    ConfigStanza* add_stanza(const char*, int) override { return nullptr; }
    SimpleVector<ConfigStanza*> select_tree(int) override { return SimpleVector<ConfigStanza*>(); }
    int add_stringlist(Element*, int) override { return 7; }
    int add_intlist(Element*, int) override { return 0; }
    int insert_stringlist(Element*, SimpleVector<string>&) override { return 0; }
    int insert_intlist(Element*, SimpleVector<int>&) override { return 0; }
    int isHybrid(int kind) override { return kind == KWT_MACHINE; }
    void print_btree_info(const char* who) override { dumped = who; }
    std::string asked, dumped;
};

TEST_F(GlueDir, CallsGoToTheInstalledServices)
{
    KwConfigServices* store = KwConfig::services();
    ASSERT_NE(store, nullptr) << "the library installs the store's services when it is loaded";
    OneStanzaServices own;
    EXPECT_EQ(KwConfig::install_services(&own), store);
    EXPECT_EQ(KwConfig::find_stanza(string("node9"), STANZA_MACHINE), nullptr);
    EXPECT_EQ(own.asked, "node9/" + std::to_string(STANZA_MACHINE));
    EXPECT_EQ(KwConfig::add_stringlist(nullptr, STANZA_FEATURE), 7);
    EXPECT_EQ(KwConfig::isHybrid(KWT_MACHINE), 1);
    KwConfig::print_SCHEDD_btree_info();
    EXPECT_EQ(own.dumped, "SCHEDD");
    // Without services every call answers nothing.
    EXPECT_EQ(KwConfig::install_services(nullptr), &own);
    EXPECT_EQ(KwConfig::find_stanza("node1", STANZA_MACHINE), nullptr);
    EXPECT_EQ(KwConfig::get_stanza("node1", STANZA_MACHINE), nullptr);
    EXPECT_EQ(KwConfig::select_tree(STANZA_MACHINE).size(), 0);
    EXPECT_EQ(KwConfig::add_stringlist(nullptr, STANZA_FEATURE), 0);
    KwConfig::print_CM_btree_info();
    KwConfig::install_services(store);
    EXPECT_EQ(KwConfig::services(), store);
}

}  // namespace
