// The namespaced cluster itself: machines with their own names, addresses,
// folders and munged, reaching each other by name, and nothing left once
// the cluster is down.
#include <gtest/gtest.h>

#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "file_text.h"
#include "namespace_cluster.h"
#include "wait_for.h"

namespace {

std::string helper()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    std::string self = n > 0 ? std::string(buf, n) : std::string();
    return self.substr(0, self.rfind('/')) + "/helper_tcp_echo";
}

std::string trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

class SeveralMachines : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!NamespaceCluster::unavailable().empty())
            GTEST_SKIP() << "no namespaced cluster here: " << NamespaceCluster::unavailable();
        hostsBefore = read_file("/etc/hosts");
        ASSERT_TRUE(cluster.up()) << cluster.error();
    }

    NamespaceCluster cluster{3};
    std::string hostsBefore;
};

TEST_F(SeveralMachines, EachMachineHasItsOwnNameAddressAndFolders)
{
    for (int k = 1; k <= 3; k++) {
        SCOPED_TRACE("machine m" + std::to_string(k));
        EXPECT_EQ(trimmed(cluster.run(k, "hostname").out), cluster.hostName(k));
        NamespaceCluster::Result addr = cluster.run(k, "ip -4 -o addr show dev eth0");
        EXPECT_NE(addr.out.find(" " + cluster.address(k) + "/24 "), std::string::npos) << addr.out;
        // Every machine resolves every machine by name, from its own hosts file.
        for (int j = 1; j <= 3; j++) {
            NamespaceCluster::Result r = cluster.run(k, "getent hosts " + cluster.hostName(j));
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(r.out.find(cluster.address(j) + " "), 0u) << r.out;
        }
        // Its only routes are the private subnet and loopback.
        NamespaceCluster::Result routes = cluster.run(k, "ip -4 route show table all type unicast");
        EXPECT_EQ(routes.out.find("default"), std::string::npos) << routes.out;
        EXPECT_NE(cluster.run(k, "ip route get 192.0.2.1").status, 0);
        // The configuration's folder is the machine's own.
        EXPECT_EQ(cluster.run(k, "echo m" + std::to_string(k) + " > " + cluster.runDir() + "/local/spool/mine").status, 0);
        EXPECT_EQ(read_file(cluster.machineDir(k) + "/spool/mine"), "m" + std::to_string(k) + "\n");
    }
    // The test user is known on every machine and runs commands there.
    NamespaceCluster::Result me = cluster.run(2, "id -un", NamespaceCluster::testUser());
    EXPECT_EQ(trimmed(me.out), NamespaceCluster::testUser()) << me.out;
    // The host's own hosts file did not change, and the host does not see
    // the machines' folder in the shared place.
    EXPECT_EQ(read_file("/etc/hosts"), hostsBefore);
    EXPECT_EQ(access((cluster.runDir() + "/local/spool").c_str(), F_OK), -1);
    // The one configuration names m1 as central manager and every machine.
    std::string config = read_file(cluster.configFile());
    EXPECT_NE(config.find("CENTRAL_MANAGER_LIST = m1\n"), std::string::npos);
    EXPECT_NE(config.find("MACHINE_LIST = m1 m2 m3\n"), std::string::npos);
    std::string admin = read_file(cluster.runDir() + "/etc/Vorax_admin");
    for (const char* m : {"m1", "m2", "m3"})
        EXPECT_NE(admin.find(std::string(m) + ": type = machine\n"), std::string::npos) << m;
}

TEST_F(SeveralMachines, MachinesTalkToEachOtherByNameOverTcp)
{
    struct Case {
        int server, client;
        const char* user;
    } cases[] = {{2, 1, ""}, {3, 2, "vxuser"}, {1, 3, ""}};
    int port = 7100;
    for (const Case& c : cases) {
        SCOPED_TRACE("m" + std::to_string(c.client) + " to m" + std::to_string(c.server));
        port++;
        pid_t server = cluster.start(c.server, "echo" + std::to_string(port),
                                     NamespaceCluster::quote(helper()) + " serve " + std::to_string(port));
        ASSERT_GT(server, 0) << cluster.error();
        std::string text = "hello-from-m" + std::to_string(c.client);
        NamespaceCluster::Result r =
            cluster.run(c.client, NamespaceCluster::quote(helper()) + " send " + cluster.hostName(c.server) + " " +
                                      std::to_string(port) + " " + text, c.user);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(trimmed(r.out), cluster.address(c.server) + " " + cluster.hostName(c.server) + ": " + text);
    }
    // A port nobody serves on another machine is refused, not reached elsewhere.
    NamespaceCluster::Result none = cluster.run(1, "timeout 10 " + NamespaceCluster::quote(helper()) + " send m2 7099 x");
    EXPECT_NE(none.status, 0) << none.out;
}

TEST_F(SeveralMachines, MungeCredentialsCrossMachinesAndAnotherKeyIsRefused)
{
    const std::string sock = "\"$VORAX_MUNGE_SOCKET\"";
    struct Case {
        int from, to;
        const char* user;
        const char* uid;
    } cases[] = {{1, 2, "", "UID:             root (0)"}, {3, 1, "vxuser", "UID:             vxuser (4242)"}};
    for (const Case& c : cases) {
        SCOPED_TRACE("m" + std::to_string(c.from) + " to m" + std::to_string(c.to));
        NamespaceCluster::Result cred = cluster.run(c.from, "munge -n -S " + sock, c.user);
        ASSERT_EQ(cred.status, 0) << cred.out;
        NamespaceCluster::Result dec =
            cluster.run(c.to, "printf %s " + NamespaceCluster::quote(trimmed(cred.out)) + " | unmunge -S " + sock);
        EXPECT_EQ(dec.status, 0) << dec.out;
        EXPECT_NE(dec.out.find("ENCODE_HOST:     " + cluster.hostName(c.from) + " (" + cluster.address(c.from) + ")"),
                  std::string::npos) << dec.out;
        EXPECT_NE(dec.out.find(c.uid), std::string::npos) << dec.out;
    }

    // A munged on m2 with a key of its own: m1 refuses what it makes.
    std::string other = cluster.startMungedWithOtherKey(2);
    ASSERT_FALSE(other.empty()) << cluster.error();
    NamespaceCluster::Result made = cluster.run(2, "munge -n -S " + other);
    ASSERT_EQ(made.status, 0) << made.out;
    NamespaceCluster::Result refused =
        cluster.run(1, "printf %s " + NamespaceCluster::quote(trimmed(made.out)) + " | unmunge -S " + sock);
    EXPECT_NE(refused.status, 0) << refused.out;
    EXPECT_NE(refused.out.find("Invalid credential"), std::string::npos) << refused.out;
}

TEST_F(SeveralMachines, ADaemonOnTheCentralManagerReadsTheSharedConfigurationAndIsReachedByName)
{
    std::string negotiator = std::string(VORAX_BIN_DIR) + "/Vorax_negotiator";
    if (access(negotiator.c_str(), X_OK) != 0) GTEST_SKIP() << negotiator << " is not built";
    const char* catalog = getenv("VORAX_CATALOG_PATH");
    std::string env = catalog ? "VORAX_CATALOG_PATH=" + NamespaceCluster::quote(catalog) + " " : "";
    ASSERT_GT(cluster.start(1, "negotiator", "env " + env + NamespaceCluster::quote(negotiator)), 0) << cluster.error();
    // Its log is where the shared configuration puts it: m1's own folder.
    ASSERT_TRUE(wait_for([&] {
        return read_file(cluster.machineDir(1) + "/log/NegotiatorLog")
                   .find("listening for stream connections on port 9614") != std::string::npos;
    }, 20000)) << read_file(cluster.machineDir(1) + "/log/negotiator.out");
    for (int k : {2, 3}) {
        NamespaceCluster::Result r = cluster.run(k, "timeout 5 bash -c 'exec 3<>/dev/tcp/m1/9614'");
        EXPECT_EQ(r.status, 0) << "m" << k << ": " << r.out;
    }
    EXPECT_EQ(access((cluster.machineDir(2) + "/log/NegotiatorLog").c_str(), F_OK), -1);
}

TEST_F(SeveralMachines, DownLeavesNothingBehind)
{
    // A process the cluster knows and one it was never told about.
    std::string childFile = cluster.runDir() + "/home/" + NamespaceCluster::testUser() + "/child.pid";
    ASSERT_GT(cluster.start(3, "sleeper", "sh -c 'sleep 300 & echo $! > " + childFile + "; wait'",
                            NamespaceCluster::testUser()), 0) << cluster.error();
    std::string childPid;
    ASSERT_TRUE(wait_for([&] {
        childPid = trimmed(read_file(childFile));
        return !childPid.empty();
    }, 5000));
    EXPECT_EQ(cluster.leftovers().find("network namespace"), 0u) << "the cluster should be there while up";

    cluster.down();
    EXPECT_EQ(cluster.leftovers(), "");
    EXPECT_FALSE(NamespaceCluster::running(std::stoi(childPid))) << "a process left running on m3";
    // A second down changes nothing and succeeds.
    EXPECT_EQ(system(("'" + NamespaceCluster::script() + "' down '" + cluster.runDir() + "' >/dev/null").c_str()), 0);
    EXPECT_EQ(cluster.leftovers(), "");
    EXPECT_EQ(read_file("/etc/hosts"), hostsBefore);
}

TEST_F(SeveralMachines, AMachineCanBeKilledAndCutOff)
{
    pid_t sleeper = cluster.start(3, "sleeper", "sleep 300");
    ASSERT_GT(sleeper, 0) << cluster.error();
    ASSERT_TRUE(cluster.killMachine(3)) << cluster.error();
    EXPECT_TRUE(wait_for([&] { return !NamespaceCluster::running(sleeper); }, 5000));
    // Its munged lives on, for the machine's restart.
    EXPECT_TRUE(NamespaceCluster::running(cluster.pidOf(3, "munged")));
    EXPECT_EQ(cluster.run(3, "munge -n -S \"$VORAX_MUNGE_SOCKET\" >/dev/null").status, 0);

    // With its link down m3 is out of reach; with the link back it answers.
    std::string echo = NamespaceCluster::quote(helper());
    ASSERT_TRUE(cluster.setLink(3, false)) << cluster.error();
    ASSERT_GT(cluster.start(3, "echo1", echo + " serve 7201"), 0) << cluster.error();
    EXPECT_NE(cluster.run(1, "timeout 2 " + echo + " send m3 7201 lost").status, 0);
    ASSERT_TRUE(cluster.setLink(3, true)) << cluster.error();
    NamespaceCluster::Result back = cluster.run(1, echo + " send m3 7201 back");
    EXPECT_EQ(back.status, 0) << back.out;
    EXPECT_EQ(trimmed(back.out), cluster.address(3) + " m3: back");
}

TEST(SeveralMachinesHalfMade, DownOfAHalfMadeClusterCleansUp)
{
    if (!NamespaceCluster::unavailable().empty())
        GTEST_SKIP() << "no namespaced cluster here: " << NamespaceCluster::unavailable();
    // A machine lost its namespaces behind the cluster's back (as after a
    // crash halfway): down still removes the rest.
    NamespaceCluster cluster(2);
    ASSERT_TRUE(cluster.up()) << cluster.error();
    ASSERT_EQ(system(("umount '" + cluster.runDir() + "/ns/m2.mnt'").c_str()), 0);
    pid_t munged = cluster.pidOf(2, "munged");
    ASSERT_GT(munged, 0);
    kill(munged, SIGKILL);
    cluster.down();
    EXPECT_EQ(cluster.leftovers(), "");

    // An up that fails halfway (a subnet that is not one) removes what it made.
    std::string run = make_temp_dir("vorax-vc");
    ASSERT_FALSE(run.empty());
    std::string cmd = "VCLUSTER_SUBNET=999.0.0 '" + NamespaceCluster::script() + "' up 2 '" + run + "' >/dev/null 2>&1";
    EXPECT_NE(system(cmd.c_str()), 0);
    std::string tag = run.substr(run.rfind('/') + 1);
    EXPECT_NE(system(("ls /run/netns 2>/dev/null | grep -q -- 'vx-" + tag + "-'").c_str()), 0)
        << "a namespace of the failed cluster is left";
    EXPECT_EQ(read_file("/proc/self/mountinfo").find(run), std::string::npos) << "a mount of the failed cluster is left";
    EXPECT_EQ(system(("rm -rf '" + run + "'").c_str()), 0);
}

TEST(SeveralMachinesHalfMade, AClusterWhoseTestDiedIsTakenDownByTheNext)
{
    if (!NamespaceCluster::unavailable().empty())
        GTEST_SKIP() << "no namespaced cluster here: " << NamespaceCluster::unavailable();
    // The owner lives while its cluster is made (the up of a case running
    // beside this one reaps the clusters of dead owners, a half-made one
    // too), and then ends: a child killed and reaped.
    pid_t gone = fork();
    if (gone == 0) {
        pause();
        _exit(0);
    }
    ASSERT_GT(gone, 0);
    std::string run = make_temp_dir("vorax-vc");
    ASSERT_FALSE(run.empty());
    std::string script = NamespaceCluster::quote(NamespaceCluster::script());
    int made = system(("VCLUSTER_NO_MUNGE=1 VCLUSTER_OWNER=" + std::to_string(gone) + " " + script + " up 1 " +
                       NamespaceCluster::quote(run) + " >/dev/null 2>&1").c_str());
    std::string tag = run.substr(run.rfind('/') + 1);
    std::string listed = "ls /run/netns 2>/dev/null | grep -q -- 'vx-" + tag + "-'";
    bool isListed = system(listed.c_str()) == 0;
    kill(gone, SIGKILL);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    ASSERT_EQ(made, 0);
    ASSERT_TRUE(isListed);

    // A live test's cluster stays.
    NamespaceCluster live(1);
    ASSERT_TRUE(live.up()) << live.error();   // its up reaps the dead one
    EXPECT_NE(system(listed.c_str()), 0) << "the dead test's cluster is still there";
    EXPECT_NE(access(run.c_str(), F_OK), 0);
    EXPECT_EQ(system((script + " reap >/dev/null").c_str()), 0);
    EXPECT_EQ(trimmed(live.run(1, "hostname").out), "m1");
}

} // namespace
