// What the commands show of the parallel machine line on the one-machine
// cluster (the simulated control system over 2x2x2 base partitions of 512
// c-nodes): while a step of shape 1x2x1 runs, kwq -b lists its partition
// and size, kwq -l what it was given, kwstatus -b the machine with the step
// in queue and running, -b -l its partition on two cells of the map, -P
// the partition and -B one of its base partitions. Once it has ended kwfs
// gives its user Qx used shares; kwmkres -c 100 reserves a partition of
// four node cards, and a step of that size not bound to it runs on four
// others meanwhile. Every wait is bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cluster_case.h"
#include "cluster_run.h"
#include "file_text.h"
#include "qx_description_builder.h"
#include "wait_for.h"

namespace {

class MachineLineCommandsCase : public ClusterCase {
protected:
    void SetUp() override
    {
        ClusterCase::SetUp();
        if (IsSkipped()) return;
        QxDescriptionBuilder(2, 2, 2).write(files.state);
    }
    // A job of the line that waits for its go file.
    CaseJob lineJob(TestUser& u, const std::string& name, const std::string& keywords)
    {
        CaseJob j;
        j.name = name;
        j.dir = c->jobDir(u);
        j.job = submit(u, jobFile(u, name,
                                  "echo $$ > " + name + ".pid\nn=0; while [ ! -e " + name +
                                      ".go ] && [ $n -lt 1200 ]; do sleep 0.1; n=$((n+1)); done",
                                  "# @ job_type = hexaspanone\n" + keywords));
        j.step = j.job + ".0";
        return j;
    }
    // The node cards of the last reservation selected, as base partition
    // "/" node card, from the negotiator's log: after "BPCount = 1" its base
    // partition, after "nodeCardCount = n" its n node cards. Lines of other
    // threads between them are passed over.
    std::vector<std::string> reservedNodeCards() const
    {
        const std::string log = read_file(c->dir() + "/log/NegotiatorLog");
        const size_t at = log.rfind("RES: BPCount = 1\n");
        if (at == std::string::npos) return {};
        std::istringstream in(log.substr(at));
        std::string bp;
        size_t count = 0;
        bool cards = false;
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l) && (!cards || out.size() < count);) {
            const size_t res = l.find("RES: ");
            if (res == std::string::npos) continue;
            const std::string t = l.substr(res + 5);
            const bool name = !t.empty() && t.find(' ') == std::string::npos;
            if (bp.empty() && name && t[0] == 'R')
                bp = t;
            else if (!cards && t.rfind("nodeCardCount = ", 0) == 0) {
                count = std::stoul(t.substr(16));
                cards = true;
            } else if (cards && name && t.size() == 3 && t[0] == 'N')
                out.push_back(bp + "/" + t);
        }
        return out;
    }
    QxBridgeFiles files;
};

TEST_F(MachineLineCommandsCase, TheRunningStepAndItsPartitionInKwqAndKwstatus)
{
    ClusterRun::Lines lines;
    std::istringstream in(files.configLines());
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) lines.config.push_back(l);
    lines.config.push_back("SCHEDULER_TYPE = BACKFILL");
    // Fair share on, one share a few c-node seconds; reservations open to
    // the test user.
    lines.config.push_back("FAIR_SHARE_INTERVAL = 1");
    lines.config.push_back("FAIR_SHARE_TOTAL_SHARES = 1000000");
    lines.config.push_back("RESERVATION_MIN_ADVANCE_TIME = 0");
    // The negotiator logs the components a reservation is given.
    lines.config.push_back("CM_DEBUG = D_FULLDEBUG D_RESERVATION");
    const std::string name = "vxqc1a";
    lines.admin = {c->host() + ": type = machine", "    reservation_permitted = true", name + ": type = user",
                   "    fair_shares = 50", "    max_reservations = 2"};
    ASSERT_NO_FATAL_FAILURE(startCluster({"--max-starters", "2"}, {}, lines));
    TestUser& u = user(name);
    CaseJob j = lineJob(u, "shown", "# @ qx_shape = 1x2x1\n# @ qx_connection = mesh\n# @ qx_rotate = false\n");
    ASSERT_TRUE(wait_for([&] { return taskOf(j) > 0; }, kJobMs, 100)) << queue();
    std::vector<qxsim::Partition> db;
    {
        qxsim::DirectoryLock held(files.state);
        ASSERT_EQ(qxsim::read_partitions(files.state, db), "");
    }
    ASSERT_EQ(db.size(), 1u);
    const qxsim::Partition p = db[0];
    ASSERT_EQ(p.bps.size(), 2u);

    std::string b = c->run("root", {"kwq", "-b"}, "/").output;
    EXPECT_NE(b.find(" " + p.id + " "), std::string::npos) << b;
    EXPECT_NE(b.find(" 1024"), std::string::npos) << b;
    std::string l = c->run("root", {"kwq", "-l", j.step}, "/").output;
    EXPECT_NE(l.find("     Size Allocated: 1024\n"), std::string::npos) << l;
    EXPECT_NE(l.find("    Shape Allocated: 1x2x1\n"), std::string::npos) << l;
    EXPECT_NE(l.find("   Wiring Allocated: MESH\n"), std::string::npos) << l;
    EXPECT_NE(l.find("Partition Allocated: " + p.id + "\n"), std::string::npos) << l;
    EXPECT_NE(l.find("Base Partition List: " + p.bps[0] + "," + p.bps[1] + "\n"), std::string::npos) << l;

    std::string s = c->run("root", {"kwstatus", "-b"}).output;
    EXPECT_NE(s.find("2x2x2           16x16x16     1   1\n"), std::string::npos) << s;
    std::string map = c->run("root", {"kwstatus", "-b", "-l"}).output;
    size_t cells = 0;
    for (size_t at = map.find(p.id + "|"); at != std::string::npos; at = map.find(p.id + "|", at + 1)) cells++;
    EXPECT_EQ(cells, 2u) << map;
    // The administration file's own machine stanza, given again, is
    // warned about by every command.
    auto shown = [&](const std::vector<std::string>& args) {
        std::istringstream in(c->run("root", args).output);
        std::string out;
        for (std::string l; std::getline(in, l);)
            if (l.find(" 2512-965 ") == std::string::npos) out += l + "\n";
        return out;
    };
    std::string part = shown({"kwstatus", "-P", p.id});
    EXPECT_EQ(part.rfind("Partition Id: " + p.id + "\n", 0), 0u) << part;
    EXPECT_NE(part.find("  Owner: "), std::string::npos) << part;
    EXPECT_NE(part.find("  Users: " + u.name() + " \n"), std::string::npos) << part;
    EXPECT_NE(part.find("  Base Partition List: " + p.bps[0] + " " + p.bps[1] + " \n"), std::string::npos) << part;
    std::string bp = c->run("root", {"kwstatus", "-B", p.bps[0]}).output;
    EXPECT_NE(bp.find("  PartitionState=READY Partition=" + p.id + "\n"), std::string::npos) << bp;

    // The usage counts whole seconds from the start to the end: the step
    // runs a few.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    let_go(j);
    EXPECT_FALSE(finalRecord(j).empty());

    // The finished step's c-node seconds are the user's Qx used shares.
    const std::string header = "Name                 Type  Allocated Shares Used Shares QX Used Shares\n";
    auto qxUsed = [&](const std::string& out) {
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            std::istringstream w(line);
            std::string n, type;
            int allocated = -1, used = -1, qx = -1;
            if (w >> n >> type >> allocated >> used >> qx && n == u.name()) return qx;
        }
        return -1;
    };
    std::string fs;
    EXPECT_TRUE(wait_for([&] { return qxUsed(fs = c->run(admin->name(), {"kwfs"}).output) > 0; }, kShowMs, 500)) << fs;
    EXPECT_NE(fs.find(header), std::string::npos) << fs;

    // A reservation of 100 c-nodes holds a partition of a quarter's four
    // node cards (named once it is set up); a step of that size not bound
    // to it, whose ten minutes reach into the reservation's window, runs on
    // four other node cards meanwhile.
    const time_t start = (time(nullptr) / 60 + 3) * 60;
    char when[32];
    strftime(when, sizeof when, "%m/%d/%Y %H:%M", localtime(&start));
    CommandResult r = c->run(u.name(), {"kwmkres", "-t", when, "-d", "30", "-c", "100"}, c->jobDir(u));
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string id = c->host() + ".1.r";
    EXPECT_NE(r.output.find("The reservation " + id + " has been successfully made."), std::string::npos) << r.output;
    std::string res = c->run("root", {"kwqres", "-l", "-R", id}, "/").output;
    EXPECT_NE(res.find("       QX C-nodes: 128\n"), std::string::npos) << res;
    EXPECT_NE(res.find("           QX BPs: 1\n"), std::string::npos) << res;
    EXPECT_NE(res.find("     QX Partition: "), std::string::npos) << res;
    // The negotiator logs what it selected: the base partition, then the
    // node cards, one line each after their count.
    const std::vector<std::string> reserved = reservedNodeCards();
    ASSERT_EQ(reserved.size(), 4u) << reserved.size();
    CaseJob other = lineJob(u, "other", "# @ qx_size = 100\n");
    ASSERT_TRUE(wait_for([&] { return taskOf(other) > 0; }, kJobMs, 100))
        << queue() << c->run("root", {"kwq", "-s", other.step}, "/").output;
    std::string ol = c->run("root", {"kwq", "-l", other.step}, "/").output;
    const size_t from = ol.find("Partition Allocated: ");
    ASSERT_NE(from, std::string::npos) << ol;
    const std::string given = ol.substr(from + 21, ol.find('\n', from) - from - 21);
    {
        qxsim::DirectoryLock held(files.state);
        ASSERT_EQ(qxsim::read_partitions(files.state, db), "");
    }
    std::vector<std::string> cards;
    for (const qxsim::Partition& q : db)
        if (q.id == given && q.bps.size() == 1)
            for (const qxsim::PartitionNodeCard& nc : q.nodeCards) cards.push_back(q.bps[0] + "/" + nc.id);
    EXPECT_EQ(cards.size(), 4u) << ol;
    for (const std::string& nc : cards)
        EXPECT_EQ(std::find(reserved.begin(), reserved.end(), nc), reserved.end())
            << nc << " is the reservation's\n" << ol;
    EXPECT_NE(ol.find("     Size Allocated: 128\n"), std::string::npos) << ol;
    let_go(other);
    EXPECT_FALSE(finalRecord(other).empty());
}

}  // namespace
