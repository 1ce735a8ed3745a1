// Jobs that run on another cluster, across two namespaced clusters on one
// host linked by TLS (multicluster_case.h): the main road from east to
// west and back, the metric's choice, a job accepted on its own cluster,
// the waits of kwsubmit -s, and the refusals the submitter reads. Each test
// makes one set and runs several checks on it; every wait is bounded.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "multicluster_case.h"

namespace {

using multicluster_case::Options;
using multicluster_case::Set;
const int kStep = multicluster_case::kStep;
const int kJobMs = 90000;

std::string owner(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return "missing";
    return std::to_string(st.st_uid);
}

// alice on east2 submits for west with one input and one output file (their
// names on east relative to her submit directory) and waits (-s) for its
// step; west maps her to bob. Then: the job submitted
// on east2 that the metric sends to west (through east1), a job for east
// accepted by east1 itself, and a two-step job of bob's on west alone
// whose kwsubmit -s ends after both steps.
TEST(MulticlusterJobs, TheMainRoadTheMetricAndALocalAcceptance)
{
    Set set(Options{});
    std::string why = set.up();
    if (why.rfind("no namespaced cluster", 0) == 0 || why.find("is not built") != std::string::npos) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    const std::string a = set.home("alice"), b = set.home("bob");
    ASSERT_TRUE(write_whole(a + "/in.txt", "the input\n", 0644));
    ASSERT_EQ(chown((a + "/in.txt").c_str(), 4301, 4301), 0);

    // ---- the main road ----
    NamespaceCluster::Result r =
        set.submit("east2", "alice", "road", "-s -X west",
                   "# @ notification = always\n# @ cluster_input_file = in.txt, " + b + "/in.txt\n"
                   "# @ cluster_output_file = out.txt, " + b + "/out.txt\n",
                   "stat -c %u " + b + "/in.txt > " + b + "/seen; cat " + b + "/in.txt > " + b + "/out.txt; "
                   "echo ran on $(hostname) as $(id -un)");
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string job = Set::jobOf(r.out);
    ASSERT_EQ(job.compare(0, 6, "east1."), 0) << r.out;
    EXPECT_NE(r.out.find("Job " + job + " assigned to local outbound Schedd east1."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Job " + job + " assigned to remote inbound Schedd west1."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Job " + job + " has been submitted to cluster \"west\""), std::string::npos) << r.out;
    // kwsubmit -s ended after west's step: the job ran on west2 as bob,
    // with the input file at its remote name, owned by bob.
    EXPECT_NE(read_file(b + "/road.out").find("ran on west2 as bob"), std::string::npos) << read_file(b + "/road.out");
    EXPECT_EQ(read_file(b + "/seen"), "4302\n");
    std::string west1 = set.log("west1", "ScheddLog");
    EXPECT_NE(west1.find("Setting the jobqueue_key for job, " + job + ", to"), std::string::npos);
    EXPECT_NE(west1.find("Setting job's scheddHost to west1."), std::string::npos);
    // The output comes back to its local name on east, alice's; east's
    // mail program sends message 11 (through 149 on west and 139 on east).
    ASSERT_TRUE(wait_for([&] { return owner(a + "/out.txt") == "4301"; }, kJobMs, kStep)) << owner(a + "/out.txt");
    EXPECT_EQ(read_file(a + "/out.txt"), "the input\n");
    ASSERT_TRUE(wait_for([&] {
        return set.mail("east1").find("The output files for job " + job + " have been successfully copied from cluster "
                                      "west to cluster east Schedd east1.") != std::string::npos;
    }, kJobMs, kStep)) << set.mail("east1");
    EXPECT_NE(set.log("west1", "ScheddLog").find("Receiving ForwardMailCmd"), std::string::npos);
    EXPECT_NE(set.log("east1", "ScheddLog").find("RemoteMailInboundTransaction: Receiving RemoteMailCmd"),
              std::string::npos);
    EXPECT_EQ(set.mail("west1"), "");
    EXPECT_EQ(set.mail("west2"), "");
    // The starter's start-up mail and the completion mail reach alice on
    // east the same way.
    EXPECT_TRUE(wait_for([&] {
        std::string m = set.mail("east1");
        return m.find("Your job step, \"" + job + ".0\" has started.") != std::string::npos &&
               m.find("To: alice@east2") != std::string::npos &&
               m.find("This job step was dispatched to run 1 time(s).") != std::string::npos;
    }, kJobMs, kStep)) << set.mail("east1");
    // east keeps no trace; west keeps the history record.
    EXPECT_TRUE(wait_for([&] { return set.queueOf("east1", "alice").find(job) == std::string::npos; }, 30000, kStep));
    EXPECT_TRUE(wait_for([&] {
        return set.run("west1", "kwhistdump -l " + set.cluster->machineDir(set.k("west1")) + "/spool/history")
                   .out.find(job) != std::string::npos;
    }, 30000, kStep));
    std::string spool = set.run("east1", "ls " + set.cluster->runDir() + "/local/spool").out;
    EXPECT_EQ(spool.find(".ickpt."), std::string::npos) << spool;
    EXPECT_EQ(spool.find(".jcf"), std::string::npos) << spool;
    // bob's copies on west go once the output has come back.
    EXPECT_TRUE(wait_for([&] { return owner(b + "/in.txt") == "missing" && owner(b + "/out.txt") == "missing"; },
                         30000, kStep));

    // ---- the metric chooses west for a job submitted on east2 ----
    set.setExit("metric.out", "west\n");
    r = set.submit("east2", "alice", "metric", "-X east west", "");
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string chosen = Set::jobOf(r.out);
    EXPECT_EQ(chosen.compare(0, 6, "east2."), 0) << r.out;
    EXPECT_NE(r.out.find("has been submitted to cluster \"west\""), std::string::npos) << r.out;
    EXPECT_NE(set.log("east1", "ScheddLog").find("@@@ ForwardRemoteJobCmd"), std::string::npos);
    EXPECT_TRUE(wait_for([&] { return read_file(b + "/metric.out").find("ran on west2 as bob") != std::string::npos; },
                         kJobMs, kStep));

    // ---- a job for east on east1, its outbound daemon: accepted there ----
    r = set.submit("east1", "alice", "home", "-X east", "# @ hold = user\n");
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string local = Set::jobOf(r.out);
    EXPECT_NE(r.out.find("Job " + local + " assigned to remote inbound Schedd east1."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("has been submitted to cluster \"east\""), std::string::npos) << r.out;
    EXPECT_TRUE(wait_for([&] { return set.queueOf("east1", "alice").find(local) != std::string::npos; }, 30000, kStep));
    set.run("east1", "kwcancel " + local, "alice");

    // ---- kwsubmit -s on one cluster: two steps, two notices ----
    r = set.run("west1",
                "cd " + b + " && printf '#!/bin/sh\\n# @ job_name = two\\n# @ output = " + b + "/two.$(jobid).$(stepid)\\n"
                "# @ wall_clock_limit = 00:10:00\\n# @ step_name = a\\n# @ queue\\n# @ step_name = b\\n# @ queue\\n"
                "echo step\\n' > two.cmd && kwsubmit -s two.cmd",
                "bob");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("with 2 job steps has been submitted"), std::string::npos) << r.out;
    // Both steps had ended when the command did.
    EXPECT_EQ(occurrences(set.run("west1", "ls " + b).out, "two."), 3) << set.run("west1", "ls " + b).out;
    EXPECT_EQ(occurrences(set.log("west1", "ScheddLog"), "STEP_NOTICE: The end of step"), 3);

    // ---- kwmovejob: an idle job of east2's that only west can run ----
    const char* adm = getenv("VCLUSTER_ADMIN");
    const std::string admin = adm && *adm ? adm : "voraxadm";
    // Its input file's remote name is in a folder both clusters' users may
    // write: east2 copies it there on acceptance, west again on arrival.
    // The clusters share the host's files, so east2's removal of the moved
    // job also removes west's copy: west1's log shows what it received.
    const std::string shared = set.exits + "/shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
    ASSERT_TRUE(write_whole(a + "/moved.txt", "moved input\n", 0644));
    ASSERT_EQ(chown((a + "/moved.txt").c_str(), 4301, 4301), 0);
    r = set.submit("east2", "alice", "moved", "",
                   "# @ requirements = (Machine == \"west2\")\n# @ cluster_input_file = moved.txt, " + shared + "/moved.in\n");
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string idle = Set::jobOf(r.out);
    ASSERT_EQ(idle.compare(0, 6, "east2."), 0) << r.out;
    ASSERT_TRUE(wait_for([&] { return set.queueOf("east2", "alice").find(idle) != std::string::npos; }, 30000, kStep));
    // A plain user, and a job that does not exist, are refused.
    r = set.run("east1", "kwmovejob -C west -j " + idle, "alice");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("2512-025"), std::string::npos) << r.out;
    r = set.run("east1", "kwmovejob -C west -j east2.99999", admin);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("Job east2.99999 does not exist."), std::string::npos) << r.out;
    // The administrator's move: east2 hands the job to east1, its outbound
    // daemon for west, west takes it and answers; east2 mails alice and
    // removes it, west runs it as bob.
    r = set.run("east1", "kwmovejob -C west -j " + idle, admin);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Job " + idle + " assigned to local outbound Schedd east1."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Job " + idle + " has been submitted to cluster \"west\""), std::string::npos) << r.out;
    EXPECT_TRUE(wait_for([&] {
        return set.mail("east2").find("Your job has been moved to cluster west.") != std::string::npos;
    }, kJobMs, kStep)) << set.mail("east2");
    EXPECT_TRUE(wait_for([&] { return set.queueOf("east2", "alice").find(idle) == std::string::npos; }, 30000, kStep));
    EXPECT_TRUE(wait_for([&] { return read_file(b + "/moved.out").find("ran on west2 as bob") != std::string::npos; },
                         kJobMs, kStep)) << set.log("west1", "ScheddLog").substr(0, 0);
    EXPECT_NE(set.log("west1", "ScheddLog").find("PipedNetFile: forwarded " + shared + "/moved.in, 12 bytes."),
              std::string::npos);

    // ---- a move while east2, the job's queue, cannot be reached (and east's
    // central manager has marked it down): the job is marked, so a second
    // move is refused (2512-388) while the first one's connection waits;
    // then the first hears 2512-021, and the job, unmarked, moves once east2
    // is back ----
    r = set.submit("east2", "alice", "stuck", "", "# @ requirements = (Machine == \"west2\")\n");
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string stuck = Set::jobOf(r.out);
    ASSERT_TRUE(wait_for([&] { return set.queueOf("east2", "alice").find(stuck) != std::string::npos; }, 30000, kStep));
    NamespaceCluster& c = *set.cluster;
    auto cmLogged = [&](const std::string& text) { return occurrences(set.log("east1", "NegotiatorLog"), text); };
    const int downs = cmLogged("Schedd on machine east2 is down\n"), ups = cmLogged("Schedd on machine east2 is up\n");
    const int queued = cmLogged("queued MoveJob (143) for east2");
    const std::string fetched = "SendAllJobsCommand:Deleting cm job " + stuck + " ";
    const int fetches = cmLogged(fetched);
    ASSERT_TRUE(c.setLink(set.k("east2"), false)) << c.error();
    ASSERT_TRUE(wait_for([&] { return cmLogged("Schedd on machine east2 is down\n") > downs; }, 60000, kStep));
    ASSERT_GT(c.start(set.k("east1"), "firstmove",
                      "sh -c " + NamespaceCluster::quote("kwmovejob -C west -j " + stuck + "; echo status $?"), admin),
              0)
        << c.error();
    // The steps are marked before the order is queued; its connection
    // takes its whole timeout to fail.
    ASSERT_TRUE(wait_for([&] { return cmLogged("queued MoveJob (143) for east2") > queued; }, 30000, kStep));
    r = set.run("east1", "kwmovejob -C west -j " + stuck, admin);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("2512-388 Cannot move job " + stuck + " because the job is already in the process of being moved."),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(wait_for([&] { return set.log("east1", "firstmove.out").find("status ") != std::string::npos; }, 60000,
                         kStep));
    const std::string first = set.log("east1", "firstmove.out");
    EXPECT_NE(first.find("2512-021 Cannot connect to Vorax_schedd on host east2."), std::string::npos) << first;
    EXPECT_NE(first.find("status 1\n"), std::string::npos) << first;
    EXPECT_EQ(cmLogged("Job " + stuck + " cannot be moved, cannot connect to the schedd on east2."), 1);
    // east2 back: the central manager has its jobs again, then the move
    // goes through.
    ASSERT_TRUE(c.setLink(set.k("east2"), true)) << c.error();
    ASSERT_TRUE(wait_for([&] {
        return cmLogged("Schedd on machine east2 is up\n") > ups &&
               cmLogged(fetched) > fetches;
    }, 60000, kStep));
    // west refuses the user alice maps to: east2 is told to keep the job
    // (144 with -1), and releases it from its move hold at the central
    // manager, which sends the step's flag word back cleared.
    const std::string cleared = "Sending _flags value 0 for " + stuck + ".0 to Schedd";
    const int clears = cmLogged(cleared);
    set.setExit("map.name", "nosuchuser\n");
    r = set.run("east1", "kwmovejob -C west -j " + stuck, admin);
    set.setExit("map.name", "bob\n");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("2539-829 The mapped user name nosuchuser"), std::string::npos) << r.out;
    EXPECT_TRUE(wait_for([&] { return cmLogged(cleared) > clears; }, 30000, kStep));
    EXPECT_NE(set.log("east2", "ScheddLog").find("Remove job failed for job stuck. The job will be released from hold."),
              std::string::npos);
    // The return road's own 144 follows the refused hand-over's: east2
    // ignores it, the job being no longer marked; only then is it moved
    // again.
    EXPECT_TRUE(wait_for([&] {
        return set.log("east2", "ScheddLog").find("Job " + stuck + " is not being moved; RemoveMovedJob from east1 is ignored.") !=
               std::string::npos;
    }, 30000, kStep));
    EXPECT_NE(set.queueOf("east2", "alice").find(stuck), std::string::npos);
    r = set.run("east1", "kwmovejob -C west -j " + stuck, admin);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Job " + stuck + " has been submitted to cluster \"west\""), std::string::npos) << r.out;

    // ---- kwcancel -X west: alice (bob on west) cancels bob's held job;
    // vxuser may not ----
    r = set.submit("west1", "bob", "held", "", "# @ hold = user\n");
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string held = Set::jobOf(r.out);
    ASSERT_TRUE(wait_for([&] { return set.queueOf("west1", "bob").find(held) != std::string::npos; }, 30000, kStep));
    r = set.run("east2", "kwcancel -X west " + held, "vxuser");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("You are not authorized to issue this command."), std::string::npos) << r.out;
    EXPECT_NE(set.queueOf("west1", "bob").find(held), std::string::npos);
    // kwmodify -X west: bob's (alice's) change reaches west's central
    // manager; vxuser's is refused there for the step.
    r = set.run("east2", "kwmodify -X west -C No_Class " + held + ".0", "alice");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("The remote command has been sent to the central manager in cluster west."), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("request has been sent to Vorlane."), std::string::npos) << r.out;
    r = set.run("east2", "kwmodify -X west -C No_Class " + held + ".0", "vxuser");
    EXPECT_NE(r.out.find("kwmodify: Only the owner of step " + held + ".0 or a Vorlane administrator may change it."),
              std::string::npos)
        << r.out;
    r = set.run("east2", "kwcancel -X west " + held, "alice");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("The remote command has been sent to the central manager in cluster west."), std::string::npos)
        << r.out;
    EXPECT_TRUE(wait_for([&] { return set.queueOf("west1", "bob").find(held) == std::string::npos; }, 30000, kStep))
        << set.queueOf("west1", "bob");
    // west keeps the cancelled job's history record.
    const std::string history = "kwhistdump -l -j " + held + " " + set.cluster->machineDir(set.k("west1")) + "/spool/history";
    EXPECT_TRUE(wait_for([&] { return set.run("west1", history).out.find("offset=") != std::string::npos; }, 30000, kStep))
        << set.run("west1", history).out;
}

// Refusals: each leaves its text at the submitter (status 255, "not
// submitted") and no job on either cluster.
TEST(MulticlusterJobs, RefusalsReachTheSubmitterAndLeaveNothing)
{
    Options o;
    o.westStanza = "exclude_users = vxuser";
    Set set(o);
    std::string why = set.up();
    if (why.rfind("no namespaced cluster", 0) == 0 || why.find("is not built") != std::string::npos) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    auto refused = [&](const std::string& host, const std::string& user, const std::string& name,
                       const std::string& options, const std::string& keywords, const std::string& text) {
        SCOPED_TRACE(name);
        NamespaceCluster::Result r = set.submit(host, user, name, options, keywords);
        EXPECT_EQ(r.status, 255) << r.out;
        EXPECT_NE(r.out.find(text), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("2512-051 This job has not been submitted"), std::string::npos) << r.out;
        EXPECT_EQ(set.queueOf("west1", "bob").find(name), std::string::npos);
    };
    // The exits' answers (the exit file set before, put back after) and a
    // user west excludes (vxuser maps to himself).
    struct Row {
        const char* exitFile;
        const char* answer;
        const char* restore;
        const char* host;
        const char* user;
        const char* name;
        const char* options;
        const char* text;
    } rows[] = {
        {"map.rc", "255\n", "0\n", "east2", "alice", "mapfails", "-X west", "2539-832 The user mapper program"},
        {"map.name", "nosuchuser\n", "bob\n", "east2", "alice", "mapunknown", "-X west",
         "2539-829 The mapped user name nosuchuser"},
        {"", "", "", "east2", "vxuser", "excluded", "-X west", "The user vxuser of job"},
        {"metric.out", "\nwest\n", "west\n", "east2", "alice", "metricnl", "-X east west", "returned NULL cluster name"},
        {"metric.rc", "1\n", "0\n", "east2", "alice", "metricrc", "-X east west", "2539-827"},
        {"", "", "", "west1", "bob", "nometric", "-X east west", "2539-828"},
    };
    for (const Row& row : rows) {
        if (*row.exitFile) set.setExit(row.exitFile, row.answer);
        refused(row.host, row.user, row.name, row.options, "", row.text);
        if (*row.exitFile) set.setExit(row.exitFile, row.restore);
    }
    // A checkpointable step whose program west cannot find (it is in
    // east2's own folder).
    const std::string exe = set.cluster->runDir() + "/local/ckpt.sh";
    ASSERT_EQ(set.run("east2", "printf '#!/bin/sh\\necho c\\n' > " + exe + " && chmod 0755 " + exe).status, 0);
    refused("east2", "alice", "ckpt", "-X west", "# @ executable = " + exe + "\n# @ checkpoint = yes\n",
            "2512-034 File " + exe + " not found.");
    // A drained inbound daemon.
    const char* adm = getenv("VCLUSTER_ADMIN");
    const std::string admin = adm && *adm ? adm : "voraxadm";
    NamespaceCluster::Result c = set.run("west1", "kwctl drain schedd", admin);
    ASSERT_EQ(c.status, 0) << c.out;
    ASSERT_TRUE(wait_for([&] { return set.log("west1", "ScheddLog").find("drained") != std::string::npos; }, 30000, kStep));
    refused("east2", "alice", "drained", "-X west", "", "2539-844 The selected inbound Schedd west1 is in the drained state.");
    c = set.run("west1", "kwctl resume schedd", admin);
    ASSERT_EQ(c.status, 0) << c.out;
    // east keeps none of them.
    EXPECT_EQ(set.queueOf("east1", "alice").find("east1."), std::string::npos) << set.queueOf("east1", "alice");

    // ---- who may send what ----
    const std::string sender = std::string(VORAX_BIN_DIR) + "/../tests/helper_daemon_sender";
    const std::string jobFile = set.home("alice") + "/forged.cmd";
    ASSERT_TRUE(write_whole(jobFile, "# @ executable = /bin/true\n# @ cluster_output_file = /etc/forged, /etc/hostname\n# @ queue\n", 0644));
    struct Forged {
        const char* what;
        const char* host;
        const char* user;
        std::string args;
        const char* refusal;
    } forged[] = {
        {"58 from a user", "east2", "alice", "--code 58 --body clusterjob:" + jobFile + ":7:east:root", "is sent by daemons only"},
        {"58 from a machine of no remote cluster", "east2", "", "--code 58 --body clusterjob:" + jobFile + ":7:east:root",
         "is sent only by a daemon of a configured remote cluster"},
        {"139 from a user", "east2", "alice", "--code 139 --body mail:east:root:east1:s:m", "is sent by daemons only"},
        {"149 from a user", "east2", "alice", "--code 149 --body mail:west:root:west1:s:m", "is sent by daemons only"},
        {"136 from a user", "east2", "alice", "--code 136 --body return:east2:9605:t", "is sent by daemons only"},
        {"144 from a user", "east2", "alice", "--code 144 --body step:east1.1", "is sent by daemons only"},
        {"148 from a user", "east2", "alice", "--code 148 --body step:east1.1", "is sent by daemons only"},
    };
    for (const Forged& f : forged) {
        SCOPED_TRACE(f.what);
        NamespaceCluster::Result r = set.run(f.host, sender + " --host east1 --port 9605 " + f.args, f.user);
        // No answer: the connection is closed unread.
        EXPECT_NE(r.out.find("answer -100\n"), std::string::npos) << r.out;
        EXPECT_TRUE(wait_for([&] { return set.log("east1", "ScheddLog").find(f.refusal) != std::string::npos; }, 10000,
                             kStep));
    }
    EXPECT_NE(access("/etc/forged", F_OK), 0);
    // A certificate east does not pin: the handshake is refused.
    const std::string d = set.exits + "/rogue";
    ASSERT_EQ(set.run("west2", "mkdir -p " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=west "
                               "-keyout " + d + "/key.pem -out " + d + "/cert.pem >/dev/null 2>&1")
                  .status,
              0);
    NamespaceCluster::Result r = set.run("west2", "openssl s_client -connect east1:9607 -cert " + d + "/cert.pem -key " + d +
                                                      "/key.pem </dev/null >/dev/null 2>&1; echo done");
    EXPECT_TRUE(wait_for([&] {
        return set.log("east1", "ScheddLog").find("the peer's certificate is not an authorized one") != std::string::npos;
    }, 10000, kStep)) << set.log("east1", "ScheddLog").substr(0, 0);
}

}  // namespace

// Commands across the clusters, whose TLS material is only what
// kwclusterauth made: alice on east2 lists west's jobs, machines, classes
// and multicluster view through east's outbound job queue daemon and
// west's inbound one; bob's held job on west is hers to see as bob's (west
// maps her to him). She holds, releases and reprioritizes his idle job
// there; a running step of west cannot be moved. Then west1 refuses
// commands of east, and cannot be reached.
TEST(MulticlusterJobs, CommandsForAnotherCluster)
{
    Options o;
    o.authTool = true;
    // The road to an unreachable west1 takes four connection timeouts of
    // 10 s: the commands wait well beyond it.
    o.timeoutSeconds = 120;
    Set set(o);
    std::string why = set.up();
    if (why.rfind("no namespaced cluster", 0) == 0 || why.find("is not built") != std::string::npos) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    NamespaceCluster::Result r = set.run("west1",
                                         "cd " + set.home("bob") + " && printf '#!/bin/sh\\n# @ job_name = held\\n"
                                         "# @ hold = user\\n# @ wall_clock_limit = 00:10:00\\n# @ queue\\necho held\\n' > held.cmd && kwsubmit held.cmd",
                                         "bob");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string held = Set::jobOf(r.out);
    ASSERT_EQ(held.compare(0, 6, "west1."), 0) << r.out;

    // ---- kwq -X ----
    r = set.run("east2", "kwq -X west", "alice");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("===== Cluster west ====="), 0u) << r.out;
    EXPECT_NE(r.out.find(held + ".0"), std::string::npos) << r.out;
    r = set.run("east2", "kwq -X west east", "alice");
    EXPECT_EQ(r.status, 0) << r.out;
    size_t westAt = r.out.find("===== Cluster west =====");
    size_t eastAt = r.out.find("===== Cluster east =====");
    EXPECT_TRUE(westAt != std::string::npos && eastAt != std::string::npos && westAt < eastAt) << r.out;
    EXPECT_LT(r.out.find(held + ".0"), eastAt) << r.out;
    r = set.run("east2", "kwq -X west -x", "alice");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("2512-038 The -X option and the -x or -w option are not compatible."), std::string::npos) << r.out;
    // Why the step waits, as kwq -s tells it on west.
    r = set.run("east2", "kwq -s " + held + ".0 -X west", "alice");
    EXPECT_NE(r.out.find("===== Cluster west ====="), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(held + ".0"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("no job status"), std::string::npos) << r.out;

    // ---- kwstatus -X, with -C ----
    r = set.run("east2", "kwstatus -X west", "alice");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Cluster west"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("west2 "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("east2 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("The Central Manager is defined on west1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Cluster name is west"), std::string::npos) << r.out;
    r = set.run("east2", "kwstatus -X west -C", "alice");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Sending request to Schedd \"west1\" in cluster \"west\""), std::string::npos) << r.out;
    // west's own record first, then the other cluster it knows.
    EXPECT_EQ(occurrences(r.out, "west: type = cluster"), 1) << r.out;
    EXPECT_LT(r.out.find("west: type = cluster\n\tLocal = True"), r.out.find("east: type = cluster\n\tLocal = False"))
        << r.out;
    EXPECT_NE(r.out.find("west schedd gateway Version:"), std::string::npos) << r.out;

    // A failing mapper: the road's text, then 2512-304; the next cluster
    // is still listed.
    set.setExit("map.rc", "255\n");
    r = set.run("east2", "kwq -X west east", "alice");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("2539-832 The user mapper program"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("2512-304 An error occurred while receiving data from the Vorax_negotiator daemon in cluster west."),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("===== Cluster east ====="), std::string::npos) << r.out;
    set.setExit("map.rc", "0\n");

    // ---- kwclass -X ----
    r = set.run("east2", "kwclass -X west", "alice");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Cluster west"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("No_Class"), std::string::npos) << r.out;

    // ---- kwhold -X, -r and kwprio -X on bob's job that no machine of
    // west can run ----
    r = set.submit("west1", "bob", "idle", "", "# @ requirements = (Machine == \"nosuch\")\n");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string idle = Set::jobOf(r.out);
    const std::string sent = "The remote command has been sent to the central manager in cluster west.";
    auto listed = [&](const std::string& text) {
        return wait_for([&] { return set.run("west1", "kwq -l " + idle + ".0", "bob").out.find(text) != std::string::npos; },
                        30000, kStep);
    };
    ASSERT_TRUE(listed("Status: Idle"));
    r = set.run("east2", "kwhold -X west " + idle, "alice");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(sent), std::string::npos) << r.out;
    EXPECT_TRUE(listed("Status: User Hold")) << set.run("west1", "kwq -l " + idle + ".0", "bob").out;
    r = set.run("east2", "kwhold -X west -r " + idle, "alice");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(listed("Status: Idle")) << set.run("west1", "kwq -l " + idle + ".0", "bob").out;
    r = set.run("east2", "kwprio -X west -p 70 " + idle, "alice");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(sent), std::string::npos) << r.out;
    EXPECT_TRUE(listed("User Priority: 70")) << set.run("west1", "kwq -l " + idle + ".0", "bob").out;
    // A user list for another cluster needs a host list.
    r = set.run("east2", "kwcancel -X west -u bob", "alice");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("kwcancel: The hostlist must be specified when the cluster name and the userlist are specified."),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(listed("Status: Idle"));

    // ---- a running step of west cannot be moved; it keeps running ----
    const char* adm = getenv("VCLUSTER_ADMIN");
    const std::string admin = adm && *adm ? adm : "voraxadm";
    r = set.submit("west1", "bob", "runs", "", "", "sleep 300");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string runs = Set::jobOf(r.out);
    auto state = [&] { return set.run("west1", "kwq -l " + runs + ".0", "bob").out; };
    ASSERT_TRUE(wait_for([&] { return state().find("Status: Running") != std::string::npos; }, 60000, kStep)) << state();
    r = set.run("west1", "kwmovejob -C east -j " + runs, admin);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("2512-383 Cannot move job " + runs + " because step " + runs + ".0 is not in an idle state"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Running"), std::string::npos) << r.out;
    EXPECT_NE(state().find("Status: Running"), std::string::npos) << state();
    EXPECT_EQ(set.run("west1", "kwcancel " + runs + " " + idle, "bob").status, 0);

    // ---- west1 is no inbound host of west for east: 2512-258 ----
    NamespaceCluster& c = *set.cluster;
    const std::string adminFile = c.clusterDir("west") + "/etc/Vorax_admin";
    const std::string own = read_file(adminFile);
    const std::string stanza = "west: type = cluster\n\tlocal = true\n\tinbound_hosts = west1\n";
    const size_t at = own.find(stanza);
    ASSERT_NE(at, std::string::npos) << own;
    std::string changed = own;
    changed.replace(at, stanza.size(), "west: type = cluster\n\tlocal = true\n\tinbound_hosts = west1(north)\n");
    ASSERT_TRUE(write_whole(adminFile, changed, 0644));
    ASSERT_EQ(set.run("west1", "kwctl -h west1 reconfig", admin).status, 0);
    const std::string refused = "2512-258 Remote Schedd west1 is not configured as an inbound_hosts for this cluster.";
    EXPECT_TRUE(wait_for([&] {
        r = set.run("east2", "kwq -X west east", "alice");
        return r.out.find(refused) != std::string::npos;
    }, 30000, kStep)) << r.out;
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("===== Cluster east ====="), std::string::npos) << r.out;
    EXPECT_NE(set.log("west1", "ScheddLog").find("This machine west1 is not configured to receive remote command from "
                                                 "cluster east"),
              std::string::npos);
    ASSERT_TRUE(write_whole(adminFile, own, 0644));
    ASSERT_EQ(set.run("west1", "kwctl -h west1 reconfig", admin).status, 0);
    EXPECT_TRUE(wait_for([&] { return set.run("east2", "kwq -X west", "alice").status == 0; }, 30000, kStep));

    // ---- west1 cannot be reached: four attempts, 2539-852, 2512-304;
    // east is still listed ----
    ASSERT_TRUE(c.setLink(set.k("west1"), false)) << c.error();
    r = set.run("east2", "kwq -X west east", "alice");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("2539-852 The local Schedd failed to connect to the remote inbound schedd in cluster west."),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("2512-304 An error occurred while receiving data from the Vorax_negotiator daemon in cluster west."),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("===== Cluster east ====="), std::string::npos) << r.out;
    EXPECT_NE(set.log("east1", "ScheddLog").find("Tried to send remote command to the remote inbound Schedd 4 times. Giving up."),
              std::string::npos);
    EXPECT_TRUE(c.setLink(set.k("west1"), true)) << c.error();
}
