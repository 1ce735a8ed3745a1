// The Hexaspan machine line through the real negotiator on loopback: the
// simulated control system behind the bridge over a 2x2x4 machine, the
// machine-line query (150) for the whole machine and for named base
// partitions, the drain file, the model kept current and rebuilt, the
// bridge's own lines in the log, a bridge that does not load, and the
// machine line's steps counted and waiting for their partition.
#include <ctime>
#include <fstream>

#include "command_env.h"
#include "munge_fixture.h"
#include "query_fixture.h"
#include "qx_description_builder.h"
#include "records/machine/qx_machine.h"

namespace {

using namespace negfix;

// The machine-line query's answer: 1 and the model, or 0.
struct LineAnswer {
    int answer = -100;
    QxMachine* model = nullptr;
    ~LineAnswer() {
        if (model != nullptr) model->rel_ref("test");
    }
    std::vector<std::string> bps() const {
        std::vector<std::string> ids;
        UiList<QxBP>::cursor_t c = nullptr;
        while (QxBP* b = model->bpList.list.next(c)) ids.push_back(b->id.chars());
        return ids;
    }
    std::vector<std::string> drained() const {
        std::vector<std::string> ids;
        UiList<QxBP>::cursor_t c = nullptr;
        while (QxBP* b = model->bpList.list.next(c))
            if (b->drained) ids.push_back(b->id.chars());
        return ids;
    }
    QxBP* bp(const char* id) const {
        UiList<QxBP>::cursor_t c = nullptr;
        while (QxBP* b = model->bpList.list.next(c))
            if (b->id == id) return b;
        return nullptr;
    }
};

class MachineLine : public QueryPeers {
protected:
    // The negotiator with the machine line and our bridge over the builder's
    // description.
    void startLine(Negotiator& n, const QxDescriptionBuilder& d, const std::string& more = "") {
        d.write(files.state);
        startCluster(n, Identity::ofProcess().userName(), true, files.configLines() + more);
    }
    void ask150(Negotiator& n, int flags, const std::vector<std::string>& names, LineAnswer& a) {
        ask(n, CMD_QueryHexaspanOne,
            [&](KwStream& s) {
                QueryParms p(0);
                p.queryFlags = flags;
                for (const std::string& name : names) p.list(QueryParms::BASE_PARTITIONS).insert(string(name.c_str()));
                p.get_ref(nullptr);
                Element* const e = &p;
                return s.route(e);
            },
            [&](KwStream& s) -> int {
                if (!s.route(a.answer) || !s.skiprecord()) return 0;
                if (a.answer != 1) return 1;
                a.model = new QxMachine;
                a.model->get_ref("test");
                return a.model->routeFastPath(s) && s.skiprecord();
            });
    }
    // The names of the base partitions of a 2x2x4 machine in location order.
    static std::vector<std::string> locationOrder() {
        std::vector<std::string> ids;
        for (int z = 0; z < 4; z++)
            for (int y = 0; y < 2; y++)
                for (int x = 0; x < 2; x++) ids.push_back(QxDescriptionBuilder::bpName(x, y, z));
        return ids;
    }
    QxBridgeFiles files;
};

TEST_F(MachineLine, TheQueryAnswersTheModelKeptCurrentFromTheControlSystem) {
    Negotiator n(2, 0);
    const std::string drain = files.dir + "/drain";
    QxDescriptionBuilder::writeDrainFile(drain, {});
    n.extraEnv = {"KW_BP_DRAIN_FILE=" + drain};
    QxDescriptionBuilder d(2, 2, 4);
    const time_t before = time(nullptr);
    startLine(n, d);

    // The whole machine: 16 base partitions in location order with their
    // node cards and I/O nodes, switches, wires, the smallest partition,
    // the job counts and the time of the refresh.
    {
        LineAnswer a;
        ask150(n, QueryParms::QUERY_ALL, {}, a);
        ASSERT_EQ(a.answer, 1) << n.logText();
        EXPECT_EQ(a.bps(), locationOrder());
        QxBP* b = a.bp("R101");
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->nodeCardList.list.count, 16);
        EXPECT_EQ(b->ionode_count, 32);
        EXPECT_EQ(b->get_real_memory(), 512);
        UiList<QxNodeCard>::cursor_t c = nullptr;
        QxNodeCard* nc = b->nodeCardList.list.next(c);
        EXPECT_STREQ(nc->fullName.chars(), "R101-N00");
        UiList<QxIONode>::cursor_t ic = nullptr;
        EXPECT_STREQ(nc->ionodeList.list.next(ic)->fullName.chars(), "R101-N00-J00");
        EXPECT_EQ(a.model->switchList.list.count, 48);
        EXPECT_EQ(a.model->wireList.list.count, static_cast<int>(d.machine.wires.size()));
        EXPECT_STREQ(a.model->machineId.chars(), "qx-test");
        EXPECT_EQ(a.model->min_qx_partition, 16);
        EXPECT_EQ(a.model->qxJobCount, 0);
        EXPECT_EQ(a.model->qxRunningJobCount, 0);
        EXPECT_GE(a.model->lastUpdate, before);
        EXPECT_LE(a.model->lastUpdate, time(nullptr));
        EXPECT_TRUE(a.drained().empty());
    }
    // The bridge's own lines, in the log without its header.
    EXPECT_TRUE(wait_for([&] { return n.logText().find("\nqx_bridge: rm_get_QX rc=0\n") != std::string::npos; }, 5000))
        << n.logText();
    // Named base partitions: those only; "ALL" every one; value 7 none.
    struct Row {
        int flags;
        std::vector<std::string> names, answered;
        int answer;
    } rows[] = {
        {QueryParms::QUERY_QX_BASE_PARTITION, {"R000", "R113"}, {"R000", "R113"}, 1},
        {QueryParms::QUERY_QX_BASE_PARTITION, {"ALL"}, locationOrder(), 1},
        {7, {}, {}, 0},
    };
    for (const Row& r : rows) {
        LineAnswer a;
        ask150(n, r.flags, r.names, a);
        EXPECT_EQ(a.answer, r.answer) << r.flags;
        if (a.answer == 1) {
            EXPECT_EQ(a.bps(), r.answered) << r.flags;
        }
    }

    // The drain file: a pattern drains every matching base partition, a
    // line holding "#" drains nothing.
    QxDescriptionBuilder::writeDrainFile(drain, {"R.0[01]"});
    {
        LineAnswer a;
        ask150(n, QueryParms::QUERY_ALL, {}, a);
        ASSERT_EQ(a.answer, 1);
        EXPECT_EQ(a.drained(), (std::vector<std::string>{"R000", "R100", "R001", "R101"}));
        EXPECT_GT(n.count("QX: readBPDrainFile: BPs drained: R000 R100 R001 R101 "), 0) << n.logText();
    }
    QxDescriptionBuilder::writeDrainFile(drain, {"R0 # the first half"});
    {
        LineAnswer a;
        ask150(n, QueryParms::QUERY_ALL, {}, a);
        EXPECT_TRUE(a.drained().empty());
    }

    // Between two queries the control system changes: a wire more, a base
    // partition down, a description the model cannot place, a good one.
    d.machine.wires.push_back(d.machine.wires[0]);
    d.machine.wires.back().id = "spare";
    d.bp("R012")->state = 1;
    d.write(files.state);
    {
        LineAnswer a;
        ask150(n, QueryParms::QUERY_ALL, {}, a);
        ASSERT_EQ(a.answer, 1);
        EXPECT_EQ(n.count("resources have changed. Must wipe old info and re-init!"), 1) << n.logText();
        EXPECT_EQ(a.model->wireList.list.count, static_cast<int>(d.machine.wires.size()));
        EXPECT_EQ(a.bp("R012")->state, QX_BP_DOWN);
    }
    d.bp("R012")->state = 0;
    d.bp("R013")->state = 1;
    d.write(files.state);
    {
        LineAnswer a;
        ask150(n, QueryParms::QUERY_ALL, {}, a);
        ASSERT_EQ(a.answer, 1);
        EXPECT_EQ(a.bp("R013")->state, QX_BP_DOWN);
        EXPECT_EQ(a.bp("R012")->state, 0);
        EXPECT_EQ(n.count("resources have changed. Must wipe old info and re-init!"), 1) << "a plain update";
    }
    QxDescriptionBuilder outside(2, 2, 4);
    outside.bp("R113")->loc[2] = 4;
    outside.write(files.state);
    {
        LineAnswer a;
        ask150(n, QueryParms::QUERY_ALL, {}, a);
        EXPECT_EQ(a.answer, 0);
        EXPECT_EQ(n.count("QX: ERROR - BP R113 at 1x1x4 lies outside the machine of 2x2x4 BPs."), 1) << n.logText();
        EXPECT_GT(n.count("ERROR loading QxMachine for Hexaspan Query"), 0);
    }
    QxDescriptionBuilder(2, 2, 4).write(files.state);
    {
        LineAnswer a;
        ask150(n, QueryParms::QUERY_ALL, {}, a);
        ASSERT_EQ(a.answer, 1) << n.logText();
        EXPECT_EQ(a.bps(), locationOrder());
    }

    // Partitions (0x8000): every one of the database for "all" in any case,
    // else those named that it holds, in a model of their own.
    QxDescriptionBuilder::writePartitions(files.state, {QxDescriptionBuilder::partition("P1", 2, {"R000", "R100"}),
                                                        QxDescriptionBuilder::partition("P2", 0, {"R010"})});
    struct PartitionRow {
        std::vector<std::string> names, answered;
    } partitionRows[] = {{{"All"}, {"P1", "P2"}}, {{"P2", "nope"}, {"P2"}}};
    for (const PartitionRow& r : partitionRows) {
        LineAnswer a;
        ask150(n, QueryParms::QUERY_QX_PARTITION, r.names, a);
        ASSERT_EQ(a.answer, 1) << n.logText();
        std::vector<std::string> ids;
        UiList<QxPartition>::cursor_t c = nullptr;
        while (QxPartition* p = a.model->partitionList.list.next(c)) ids.push_back(p->id.chars());
        EXPECT_EQ(ids, r.answered) << r.names[0] << n.logText();
        EXPECT_STREQ(a.model->machineId.chars(), "qx-test");
        EXPECT_EQ(a.model->bpList.list.count, 0);
        if (!ids.empty() && ids[0] == "P1") {
            UiList<QxPartition>::cursor_t f = nullptr;
            QxPartition* p1 = a.model->partitionList.list.next(f);
            EXPECT_EQ(p1->state, QX_PARTITION_READY);
            EXPECT_EQ(p1->bpIds.size(), 2);
        }
    }
    stop(n);
}

// kwstatus -b, -B and -P against the negotiator: the table, the map, the
// named base partition and the partitions of the control system.
TEST_F(MachineLine, KwstatusShowsTheMachineItsBasePartitionsAndPartitions) {
    if (!MungeDaemon::shared()) GTEST_SKIP() << "no munged available";
    Negotiator n(2, 0);
    QxDescriptionBuilder d(2, 2, 2);
    startLine(n, d);
    QxDescriptionBuilder::writePartitions(files.state, {QxDescriptionBuilder::partition("P1", 2, {"R000", "R010"})});
    CommandEnv env;
    env.set("NEGOTIATOR_STREAM_PORT", std::to_string(n.streamPort));
    CommandResult r = env.run("kwstatus", {"-b"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "Name         Base Partitions c-nodes    InQ Run\n"
                     "qx-test      2x2x2           16x16x16     0   0\n")
        << n.logText();
    r = env.run("kwstatus", {"-b", "-l"});
    EXPECT_NE(r.out.find("Z = 1\n=====\n   +-------------------------+\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\t-- list of wires --\nWire Id: "), std::string::npos) << r.out;
    r = env.run("kwstatus", {"-B", "R101"});
    EXPECT_EQ(r.out.rfind("Base Partition Id: R101\n  Base Partition State: UP\n  Location: (1,0,1)\n"
                          "  C-node Memory: 512 mb\n  Number of IONodes: 32\n",
                          0),
              0u)
        << r.out;
    EXPECT_EQ(r.out.find("R000"), std::string::npos) << r.out;
    r = env.run("kwstatus", {"-P", "all"});
    EXPECT_EQ(r.out.rfind("Partition Id: P1\n", 0), 0u) << r.out << n.logText();
    EXPECT_NE(r.out.find("  Partition State: READY\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  Base Partition List: R000 R010 \n"), std::string::npos) << r.out;
    r = env.run("kwstatus", {"-P", "nope"});
    EXPECT_EQ(r.out, "kwstatus: There is currently no partition status to report.\n");
    stop(n);
}

TEST_F(MachineLine, ABridgeThatDoesNotLoadLeavesTheLineInactive) {
    Negotiator n(2, 0);
    startLine(n, QxDescriptionBuilder(2, 2, 4), "MACHINE_LINE_BRIDGE_LIBRARY = " + files.dir + "/none.so\n");
    for (int flags : {QueryParms::QUERY_ALL, QueryParms::QUERY_QX_BASE_PARTITION}) {
        LineAnswer a;
        ask150(n, flags, {"ALL"}, a);
        EXPECT_EQ(a.answer, 0) << flags;
    }
    EXPECT_EQ(n.count("Hexaspan is not enabled or is not active"), 2) << n.logText();
    EXPECT_GT(n.count("none.so is not usable"), 0) << n.logText();
    stop(n);
}

TEST_F(MachineLine, StepsOfTheLineAreCountedAndWaitForTheirPartition) {
    Negotiator n(2, 0);
    n.schedulerType = "BACKFILL";
    startLine(n, QxDescriptionBuilder(2, 2, 4), "MAX_TOP_DOGS = 0\n");
    auto counts = [&](int& jobs, int& running) {
        LineAnswer a;
        ask150(n, QueryParms::QUERY_ALL, {}, a);
        ASSERT_EQ(a.answer, 1) << n.logText();
        jobs = a.model->qxJobCount;
        running = a.model->qxRunningJobCount;
        // No drain file is named: nothing is drained.
        EXPECT_TRUE(a.drained().empty());
    };
    Job* job = make_job(4, 2, "c1", 3600);
    for (int i = 0; i < 2; i++) one_step(job, i)->mode = Step::HEXASPAN;
    job->get_ref("test");
    EXPECT_EQ(send(n, CMD_JobNew, KW_ROUTE_SCHEDD, [&](KwStream& s) { return write_jobs(s, job); }, true), 1);
    job->rel_ref("test");
    for (const char* id : {"127.0.0.2.4.0", "127.0.0.2.4.1"})
        ASSERT_TRUE(wait_for([&] { return n.count(std::string("QX: not enough hexaspanone resources for step ") + id) > 0; },
                             15000))
            << n.logText();
    // The steps wait Idle with the reason the placement gave.
    for (const char* id : {"127.0.0.2.4.0", "127.0.0.2.4.1"})
        EXPECT_TRUE(queriedStep(n, id, [&](Step& s) {
            EXPECT_EQ(s.state(), Step::IDLE) << id;
            string msg;
            s.getMessages(msg);
            EXPECT_NE(std::string(msg.chars()).find("Job did not request partition/size/shape"),
                      std::string::npos)
                << msg.chars();
        }));
    int jobs = -1, running = -1;
    counts(jobs, running);
    EXPECT_EQ(jobs, 2);
    EXPECT_EQ(running, 0);
    // Removed by the job queue daemon: the counts return to 0 and stay
    // there, the steps' ends included.
    for (const char* id : {"127.0.0.2.4.0", "127.0.0.2.4.1"})
        EXPECT_EQ(send(n, CMD_JobRemoved, KW_ROUTE_SCHEDD,
                       [&](KwStream& s) {
                           string sid(id);
                           int when = 0;
                           return s.route(sid) && s.route(when);
                       },
                       true),
                  1);
    ASSERT_TRUE(wait_for([&] {
        int j = -1, r = -1;
        counts(j, r);
        return j == 0 && r == 0;
    }, 15000)) << n.logText();
    ASSERT_TRUE(wait_for([&] { return !queriedStep(n, "127.0.0.2.4.1", [](Step&) {}); }, 15000)) << n.logText();
    counts(jobs, running);
    EXPECT_EQ(jobs, 0);
    EXPECT_EQ(running, 0);
    stop(n);
}

}  // namespace
