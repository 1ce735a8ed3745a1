// The multicluster roles as the daemons ask them from the process's
// configuration: the stanzas' ports and admission lists, the machine's
// inbound and outbound roles, the three job queue daemon lists, the
// cluster of a host and the admission checks of a job.
#include "kwapi/config/cluster_lists.h"

#include <gtest/gtest.h>

#include <string>

#include "config_dir.h"
#include "foundation/objects/kw_config.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/config/config_store.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_machine.h"
#include "records/machine/machine.h"

namespace {

// Loads four clusters into the process's ConfigStore before each test and asks the multicluster
// functions about them from the side of cluster east. The tests go from the values of the
// KwMCluster records and their encoded copy, through the roles of single machines and the ordered
// host lists, to the admission of a job that the fixture builds. A name in parentheses ties a host
// to that cluster, as east3(north) does. Cluster records found by name come with a reference,
// which the test gives back.
const char* const kAdmin =
    "east: type = cluster\n"
    "    local = true\n"
    "    inbound_hosts = east1\n"
    "    outbound_hosts = east1 east3(north)\n"
    "    inbound_schedd_port = 9705\n"
    "    secure_schedd_port = 9707\n"
    "    multicluster_security = SSL\n"
    "    include_users = alice carol\n"
    "    exclude_groups = games\n"
    "    exclude_classes = secret\n"
    "west: type = cluster\n"
    "    inbound_hosts = west1 west3(north) west4\n"
    "    outbound_hosts = west1\n"
    "north: type = cluster\n"
    "    inbound_hosts = north1(east)\n"
    "empty: type = cluster\n"
    "    inbound_hosts = e1(west)\n"
    "    secure_schedd_port = zero\n";

class ClusterLists : public ConfigDir {
protected:
    void SetUp() override
    {
        ConfigDir::SetUp();
        // The name is set ahead of the load, so that it is in place when the reading runs.
        hostName = "east1";
        // 9805 differs from the 9705 in east's stanza, so a test can tell which of the two a
        // cluster's inbound port came from.
        ASSERT_EQ(ConfigDir::load(ConfigStore::instance(), "SCHEDD_STREAM_PORT = 9805\n", kAdmin), 1);
    }
    static std::string names(const SimpleVector<KwMachine*>& v)
    {
        std::string out;
        for (int i = 0; i < v.size(); i++) out += std::string(i ? " " : "") + v[i]->name.chars();
        return out;
    }
    static KwMachine* machine(const char* n)
    {
        Machine* m = Machine::get_machine(n);
        // The reference is given back at once: callers get a borrowed pointer and must not release
        // it.
        m->rel_ref(nullptr);
        return dynamic_cast<KwMachine*>(m);
    }
    // A job of user with one step per (group, class) pair.
    static Job* job(const char* user, std::initializer_list<std::pair<const char*, const char*>> steps)
    {
        Job* j = Job::createNew();
        // This reference passes to the caller, who gives it back with rel_ref("test").
        j->get_ref("test");
        j->scheddHostName = "east1";
        j->jobNumber = 4;
        // createId() takes no arguments, so the host and the number are put into the job before
        // it.
        j->createId();
        Credential* c = new Credential();
        c->uname = user;
        j->credential(*c);
        int n = 0;
        for (auto& p : steps) {
            Step* s = Step::createNew();
            // Steps count from 0, so the second pair becomes the step whose name ends in ".1".
            s->number = n++;
            s->stepVars(new StepVars());
            s->stepVars()->group = p.first;
            s->stepVars()->jobClass = p.second;
            j->addStep(s);
        }
        return j;
    }
};

TEST_F(ClusterLists, StanzasCarryPortsAndAdmissionLists)
{
    KwMCluster* east = KwMCluster::find("east");
    ASSERT_NE(east, nullptr);
    EXPECT_EQ(east->inbound_schedd_port, 9705);
    EXPECT_EQ(east->secure_schedd_port, 9707);
    EXPECT_EQ(east->ssl, 1);
    ASSERT_EQ(east->include_users.size(), 2);
    EXPECT_STREQ(east->include_users[1].chars(), "carol");
    EXPECT_EQ(east->exclude_groups.size(), 1);
    EXPECT_EQ(east->include_classes.size(), 0);
    KwMCluster* west = KwMCluster::find("west");
    ASSERT_NE(west, nullptr);
    EXPECT_EQ(west->inbound_schedd_port, 9805) << "the job queue daemon's stream port unless the stanza sets one";
    EXPECT_EQ(west->secure_schedd_port, KwMCluster::DEFAULT_SECURE_SCHEDD_PORT);
    KwMCluster* empty = KwMCluster::find("empty");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->secure_schedd_port, KwMCluster::DEFAULT_SECURE_SCHEDD_PORT) << "a value that is no port";

    // Both sides of the fast path carry every field.
    datum d = {nullptr, 0};
    {
        // The inner block ends the encoding stream before its bytes are read back. The buffer in d
        // belongs to the test, which frees it after the decoding.
        KwStream out(&d, XDR_ENCODE);
        ASSERT_TRUE(east->routeFastPath(out));
    }
    KwMCluster copy;
    {
        KwStream in(&d, XDR_DECODE);
        ASSERT_TRUE(copy.routeFastPath(in));
    }
    free(d.dptr);
    EXPECT_STREQ(copy.name.chars(), "east");
    EXPECT_EQ(copy.inbound_schedd_port, 9705);
    EXPECT_EQ(copy.secure_schedd_port, 9707);
    EXPECT_EQ(copy.include_users.size(), 2);
    EXPECT_EQ(copy.exclude_groups.size(), 1);
    EXPECT_EQ(copy.exclude_classes.size(), 1);
    EXPECT_EQ(copy.outbound_hosts.size(), 2);
    east->rel_ref(nullptr);
    west->rel_ref(nullptr);
    empty->rel_ref(nullptr);
}

TEST_F(ClusterLists, RolesOfTheMachines)
{
    // east1 stands in both of east's host lists without parentheses, so it serves any cluster.
    EXPECT_TRUE(machine("east1")->amIInboundMachine("west"));
    EXPECT_TRUE(machine("east1")->amIOutboundMachine("west"));
    EXPECT_TRUE(machine("east1")->amIGatewayMachine());
    // east3 sends only to north.
    EXPECT_TRUE(machine("east3")->amIOutboundMachine("north"));
    EXPECT_FALSE(machine("east3")->amIOutboundMachine("west"));
    EXPECT_TRUE(machine("east3")->amIGatewayMachine());
    EXPECT_FALSE(machine("east2")->amIGatewayMachine());
    // Another cluster's hosts play no role here.
    EXPECT_FALSE(machine("west1")->amIInboundMachine("west"));
}

TEST_F(ClusterLists, SchedulerListsInOrder)
{
    SimpleVector<KwMachine*> v;
    string err;
    // The same vector goes into each call: a call replaces what the last one left, and a failed
    // one leaves no hosts of an earlier cluster behind.
    ASSERT_EQ(getRemoteInboundScheddList("west", v, err), 0);
    EXPECT_EQ(names(v), "west1 west4") << "west3 takes only north's";
    ASSERT_EQ(getRemoteInboundScheddList("north", v, err), 0);
    EXPECT_EQ(names(v), "north1");
    // The only inbound host of this cluster, e1, is tied to west, so nothing is left for east. The
    // result 3 tells this from 2, a name with no stanza.
    EXPECT_EQ(getRemoteInboundScheddList("empty", v, err), 3);
    EXPECT_NE(std::string(err.chars()).find("2512-259"), std::string::npos) << err.chars();
    EXPECT_EQ(v.size(), 0);
    EXPECT_EQ(getRemoteInboundScheddList("nowhere", v, err), 2);
    ASSERT_EQ(getRemoteInboundScheddList("east", v, err), 0) << "the local cluster answers for itself";
    EXPECT_EQ(names(v), "east1");
    // A null third argument is accepted, and the list is the same as above.
    ASSERT_EQ(getRemoteScheddList("west", v, nullptr), 0);
    EXPECT_EQ(names(v), "west1 west4");
    // east3(north) counts for north and drops out for west, hence two hosts here and one below.
    ASSERT_EQ(getLocalOutboundScheddList("north", v), 0);
    EXPECT_EQ(names(v), "east1 east3");
    ASSERT_EQ(getLocalOutboundScheddList("west", v), 0);
    EXPECT_EQ(names(v), "east1");

    EXPECT_TRUE(isThisMyLocalCluster("east"));
    EXPECT_FALSE(isThisMyLocalCluster("west"));
    KwMCluster* c = remoteClusterOfHost("west4");
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->name.chars(), "west");
    c->rel_ref("std::vector<KwMCluster*> KwMCluster::allRegistered()");
    EXPECT_EQ(remoteClusterOfHost("east1"), nullptr) << "a host of this cluster";
    EXPECT_EQ(remoteClusterOfHost("elsewhere"), nullptr);
}

TEST_F(ClusterLists, AdmissionOfUsersGroupsAndClasses)
{
    // 0 admits and 1 refuses. The lists are those of east, the local cluster, and each check looks
    // at its own: bob fails as a user while his group and class pass.
    struct Case {
        const char* user;
        const char* group;
        const char* cls;
        int user_rc, group_rc, class_rc;
    } cases[] = {
        {"alice", "staff", "small", 0, 0, 0},
        {"bob", "staff", "small", 1, 0, 0},      // not on the include list
        {"carol", "games", "small", 0, 1, 0},    // excluded group
        {"carol", "staff", "secret", 0, 0, 1},   // excluded class
    };
    for (const Case& k : cases) {
        // The first step passes the group and class checks, and the case's own pair is in the
        // second, so a check that stopped at the first step would miss the refusal.
        Job* j = job(k.user, {{"staff", "small"}, {k.group, k.cls}});
        string m;
        EXPECT_EQ(checkClusterUserExcludeInclude(j, m), k.user_rc) << k.user;
        EXPECT_EQ(checkClusterGroupExcludeInclude(j, m), k.group_rc) << k.group;
        EXPECT_EQ(checkClusterClassExcludeInclude(j, m), k.class_rc) << k.cls;
        // A user belongs to the whole job, so no step is looked for in bob's case. A row fails at
        // most one check, and a later check that passes leaves the message standing.
        if (k.group_rc || k.class_rc) {
            EXPECT_NE(std::string(m.chars()).find(".1 is not admitted"), std::string::npos)
                << "the second step is named: " << m.chars();
        }
        j->rel_ref("test");
    }
}

}  // namespace
