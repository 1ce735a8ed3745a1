// The long listing's formatters and the lines of its block that depend on
// the step: completion values by state, the checkpoint file, the usage
// detail of "-x" and the node section of a parallel step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "captured_output.h"
#include "listing/long_listing.h"
#include "listing/queried_step.h"
#include "records/job/status.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_machine.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "records/machine/adapter_req.h"
#include "records/machine/qx_partition.h"
#include "records/machine/kw_adapter.h"
#include "records/machine/node_machine_usage.h"

namespace {

// Captures what DisplayStepLong prints for one step. Form 1 leaves the environment value empty and
// prints no usage detail, while form 2 fills in both. The result also depends on the globals
// query_main and schedd_query, so a test that sets them has to put them back.
std::string block(_kwq_step& s, int form)
{
    return captured_output([&] { DisplayStepLong(4, &s, form, nullptr); });
}

// The value of the first line with this label ("" when absent).
std::string value(const std::string& out, const std::string& label)
{
    std::string key = label + ": ";
    std::string::size_type p = out.find(key);
    if (p == std::string::npos) return "<none>";
    p += key.size();
    // If no newline follows, the count becomes huge and substr simply stops at the end of the
    // text.
    return out.substr(p, out.find('\n', p) - p);
}

// One adapter and its usage with known values, shared by the tests below. The fixture holds one
// reference on each object and drops it in the destructor, so it has to outlive the records made
// from its pointers.
struct Adapters {
    KwAdapter* adapter = new KwAdapter;
    KwAdapterUsage* usage = new KwAdapterUsage;
    Adapters()
    {
        adapter->get_ref(nullptr);
        usage->get_ref(nullptr);
        adapter->name = "eth0";
        usage->adapterName = "eth0";
        usage->interfaceAddress = "10.0.0.1";
        usage->commMode = KwAdapterUsage::MODE_US;
        usage->window = 3;
        usage->exclusive = 0;
        // 64 shifted left by 20 is 67108864 bytes, which the formatter shows as 64M.
        usage->memory64 = 64ull << 20;
    }
    ~Adapters()
    {
        adapter->rel_ref(nullptr);
        usage->rel_ref(nullptr);
    }
};

TEST(LongListing, AdapterRecord)
{
    Adapters a;
    // The record is made once, and the later changes to a.usage still show up in its text: the
    // formatter reads the usage through the record instead of a copy of its values.
    _kwq_adapter r = Create_KWQ_ADAPTER(a.adapter, a.usage);
    EXPECT_STREQ(FormatAdapterRecord(&r), "eth0(10.0.0.1,US,3,Shared,64M)");
    a.usage->commMode = KwAdapterUsage::MODE_IP;
    a.usage->exclusive = 1;
    // In IP mode the window prints as -1, although the usage object still holds window 3.
    EXPECT_STREQ(FormatAdapterRecord(&r), "eth0(10.0.0.1,IP,-1,Not Shared,64M)");
    a.usage->interfaceAddressVirtual = "10.0.9.9";
    // The virtual address is appended only when it is not empty, which is why it is cleared again
    // before the next checks.
    EXPECT_STREQ(FormatAdapterRecord(&r), "eth0(10.0.0.1,IP,-1,Not Shared,64M,VIP=10.0.9.9)");
    a.usage->interfaceAddressVirtual = "";
    // Without its usage object: the adapter's name and empty usage values.
    _kwq_adapter bare = Create_KWQ_ADAPTER(a.adapter, nullptr);
    EXPECT_EQ(bare.window, -1);
    EXPECT_STREQ(FormatAdapterRecord(&bare), "eth0(,,-1,,)");
    EXPECT_STREQ(FormatAdapterRecord(nullptr), "");
    // A text over 128 characters ends "...)" at 127.
    a.usage->adapterName = std::string(130, 'n').c_str();
    std::string longText = FormatAdapterRecord(&r);
    // 123 characters of the text are kept and the four of "...)" follow, which makes 127.
    EXPECT_EQ(longText.size(), 127u);
    EXPECT_EQ(longText.substr(123), "...)");
}

TEST(LongListing, TaskInstanceTexts)
{
    Adapters a;
    struct Case {
        const char* machine;   // null: no machine
        int adapters, cpus;
        std::string expect;
    };
    // 60 characters without a dot, to pass the limit on the host name: the text keeps 47 of them
    // and adds "-", 48 in all.
    const std::string sixty(60, 'h');
    // The form is host, task id, then adapters and CPUs in one comma-separated list, whose colon
    // is left out when both are missing. The host is cut at its first dot, so ".hidden" becomes
    // empty, while a missing machine or an empty name becomes "null".
    const Case cases[] = {
        {"alpha.example.org", 1, 2, "alpha:3:eth0(10.0.0.1,US,3,Shared,64M),0,1"},
        {nullptr, 0, 0, "null:3"},
        {"", 0, 0, "null:3"},
        {".hidden", 0, 0, ":3"},
        {sixty.c_str(), 0, 0, std::string(47, 'h') + "-:3"},
        {"beta", 2, 0, "beta:3:eth0(10.0.0.1,US,3,Shared,64M),eth0(10.0.0.1,US,3,Shared,64M)"},
    };
    for (const Case& c : cases) {
        _kwq_task_inst ti;
        ti.task_id = 3;
        // The machine pointer stays null for the rows without a name, which is a different input
        // from a machine whose name is empty, though both print the same.
        if (c.machine) {
            ti.machine.reset(new _kwq_mach());
            ti.machine->name = c.machine;
        }
        for (int i = 0; i < c.adapters; i++) ti.adapters.push_back(Create_KWQ_ADAPTER(a.adapter, a.usage));
        for (int i = 0; i < c.cpus; i++) ti.cpus.push_back({std::to_string(i)});
        EXPECT_EQ(FormatTaskInstance(&ti), c.expect) << (c.machine ? c.machine : "null");
    }
}

TEST(LongListing, AdapterRequirementListIsCutAt1019)
{
    // The entries of reqs point at these objects, so one reference is held on each until the last
    // formatting is done.
    std::vector<AdapterReq*> owned;
    std::vector<_kwq_adapter_req> reqs;
    EXPECT_STREQ(FormatAdapterReqList(reqs), "");
    for (int i = 0; i < 2; i++) {
        owned.push_back(new AdapterReq(string("sn_all"), string("MPI"), AdapterReq::US, AdapterReq::SHARED, 1, 1));
        owned.back()->get_ref(nullptr);
        reqs.push_back({owned.back()});
    }
    // One requirement takes 40 characters, so two with the comma between them take 81 and are far
    // from the limit.
    EXPECT_STREQ(FormatAdapterReqList(reqs),
                 "sn_all,MPI,US,SHARED,AVERAGE,instances=1,sn_all,MPI,US,SHARED,AVERAGE,instances=1");
    // 42 requirements would need 42 * 40 + 41 = 1721 characters, well past the point of the cut.
    for (int i = 0; i < 40; i++) {
        owned.push_back(new AdapterReq(string("sn_all"), string("MPI"), AdapterReq::US, AdapterReq::SHARED, 1, 1));
        owned.back()->get_ref(nullptr);
        reqs.push_back({owned.back()});
    }
    std::string cut = FormatAdapterReqList(reqs);
    // 1019 characters of the list and the four of "...)" make 1023. The cut goes by length and may
    // fall inside a requirement.
    EXPECT_EQ(cut.size(), 1023u);
    EXPECT_EQ(cut.substr(1019), "...)");
    for (AdapterReq* r : owned) r->rel_ref(nullptr);
}

TEST(LongListing, CompletionValuesByState)
{
    struct Case {
        int state;
        bool date, code;
    };
    // Completed and Removed show both; Rejected the date only; a running
    // step neither (its completion date is empty, not "UNKNOWN").
    for (Case c : {Case{8, true, true}, Case{10, true, true}, Case{9, true, false}, Case{3, false, false}}) {
        _kwq_job j;
        _kwq_step s;
        s.job = &j;
        s.state = c.state;
        // Both values are set for every state, so an empty one in the output comes from the state
        // and not from missing data.
        s.completion_date = 1700000000;
        s.completion_code = 256;
        std::string out = block(s, 1);
        EXPECT_EQ(value(out, "    Completion Date").empty(), !c.date) << c.state;
        // The code is shown as the stored number: 256 stays 256 and is not split into an exit
        // status.
        EXPECT_EQ(value(out, "    Completion Code"), c.code ? "256" : "") << c.state;
        // A date never set is the layer's "UNKNOWN", not an empty value.
        EXPECT_EQ(value(out, "      Dispatch Time"), "UNKNOWN") << c.state;
        EXPECT_EQ(value(out, "     Hold Job Until"), "UNKNOWN") << c.state;
    }
}

TEST(LongListing, CheckpointFileForms)
{
    struct Case {
        const char* dir;
        const char* file;
        const char* expect;
    };
    // The flat record already dropped a trailing slash of a longer
    // directory; a slash is never doubled either way.
    for (Case c : {Case{"/ckpt", "f", "/ckpt/f"}, Case{"/ckpt/", "f", "/ckpt/f"}, Case{"/ckpt", "/f", "/f"},
                   Case{"", "f", "f"}}) {
        _kwq_job j;
        _kwq_step s;
        s.job = &j;
        s.ckpt_dir = c.dir;
        s.ckpt_file = c.file;
        EXPECT_EQ(value(block(s, 1), "    Checkpoint File"), c.expect) << c.dir << " " << c.file;
    }
}

TEST(LongListing, DetailBlockAndEnvironmentOnlyWithTheJobQueueDaemonForm)
{
    _kwq_job j;
    _kwq_step s;
    s.job = &j;
    // Host, job number and the step number, left at its default of 0, form the "node1.4.0" of the
    // detail heading.
    s.id_host = "node1";
    s.job_number = 4;
    s.environment = "HOME=/home/alice PATH=/bin";
    // The detail block takes its values from this record. The starter's times are left unset,
    // which gives the zero total checked below.
    s.usage.reset(new _kwq_usage());
    s.usage->running_host = "node2";
    s.usage->step_rusage.utime_sec = 1;
    s.usage->step_rusage.utime_usec = 600000;
    s.usage->step_rusage.stime_sec = 2;
    s.usage->step_rusage.stime_usec = 500000;
    // Every counter its own value, so that each line shows its own.
    for (int i = 0; i < 14; i++) {
        s.usage->step_rusage.counters[i] = 100 + i;
        s.usage->starter_rusage.counters[i] = 200 + i;
    }
    // The last step counter replaces the 113 set by the loop, so the loop over the names below
    // stops at 13 and nivcsw is checked separately for step and starter.
    s.usage->step_rusage.counters[13] = 42;
    std::string plain = block(s, 1);
    // The label is there in the plain form too, just without a value, so the environment is held
    // back rather than the line.
    EXPECT_EQ(value(plain, "                Env"), "");
    EXPECT_EQ(plain.find("Detail for"), std::string::npos);
    std::string x = block(s, 2);
    EXPECT_EQ(value(x, "                Env"), "HOME=/home/alice PATH=/bin");
    EXPECT_NE(x.find("--------------- Detail for node1.4.0 ---------------\n"), std::string::npos);
    EXPECT_EQ(value(x, "       Running Host"), "node2");
    EXPECT_EQ(value(x, "     Step User Time"), "00:00:01.600000");
    EXPECT_EQ(value(x, "   Step System Time"), "00:00:02.500000");
    // 1.6 s and 2.5 s: one second carried.
    EXPECT_EQ(value(x, "    Step Total Time"), "00:00:04.100000");
    EXPECT_EQ(value(x, "        Step nivcsw"), "42");
    EXPECT_EQ(value(x, " Starter Total Time"), "00:00:00.000000");
    const char* const counters[14] = {"maxrss", "ixrss", "idrss",   "isrss",  "minflt",   "majflt", "nswap",
                                      "inblock", "oublock", "msgsnd", "msgrcv", "nsignals", "nvcsw", "nivcsw"};
    // The names stand in the order of the counters array, so a swapped pair fails on both of its
    // lines. The single blank before "Step" spares the test the padding of each label, and the
    // newline at the end pins the whole number.
    for (int i = 0; i < 13; i++) {
        EXPECT_NE(x.find(std::string(" Step ") + counters[i] + ": " + std::to_string(100 + i) + "\n"), std::string::npos)
            << counters[i];
        EXPECT_NE(x.find(std::string(" Starter ") + counters[i] + ": " + std::to_string(200 + i) + "\n"),
                  std::string::npos)
            << counters[i];
    }
    EXPECT_NE(x.find(" Starter nivcsw: 213\n"), std::string::npos);
}

// A parallel step of two nodes: the first with two machines (one adapter
// without its usage object) and a master and a parallel task, the second
// without machines.
TEST(LongListing, NodeSectionOfAParallelStep)
{
    // Declared before the step, so it is destroyed after it, and the adapter records in the step
    // never outlast the objects they refer to.
    Adapters a;
    _kwq_job j;
    _kwq_step s;
    s.job = &j;
    s.step_type = 1;
    s.blocking = "UNSPECIFIED";
    s.nodes.resize(2);
    // The reference stays valid because nodes already has its final size; resizing it after this
    // line could move the elements.
    _kwq_node& n = s.nodes[0];
    n.name = "n1";
    n.min = 2;
    n.max = 2;
    n.machines.resize(2);
    n.machines[0].name = "m0.example.org";
    n.machines[0].adapters.push_back(Create_KWQ_ADAPTER(a.adapter, a.usage));
    n.machines[0].cpus.push_back({"0-1"});
    n.machines[1].name = "m1.example.org";
    // No usage object here, so this host's adapter must print as "eth0(,,-1,,)" in the node
    // section.
    n.machines[1].adapters.push_back(Create_KWQ_ADAPTER(a.adapter, nullptr));
    n.tasks.resize(2);
    // Type 1 is printed under "Master Task" and type 2 under "Task". The second task has no
    // executable set, and its block has no executable or argument lines.
    n.tasks[0].type = 1;
    n.tasks[0].executable = "/bin/master";
    n.tasks[1].type = 2;
    n.tasks[1].instances.resize(2);
    for (int i = 0; i < 2; i++) {
        n.tasks[1].instances[i].task_id = i;
        n.tasks[1].instances[i].machine.reset(new _kwq_mach());
        n.tasks[1].instances[i].machine->name = i ? "m1.example.org" : "m0.example.org";
    }
    s.nodes[1].name = "n2";
    std::string out = block(s, 1);
    // The section runs from the first rule to the end of the output, so anything printed after the
    // closing rule fails the comparison too. Without a rule, find gives npos and substr throws.
    std::string section = out.substr(out.find("--------------------------------------------------------------------------------\n"));
    // Hosts keep their domain in the allocated list but lose it in the task instances. "Node
    // actual" is the number of machines, 2 and then 0. A task without instances still gets one
    // empty instance line, while a node without tasks gets no task heading.
    EXPECT_EQ(section,
              "--------------------------------------------------------------------------------\n"
              "Node\n----\n\n"
              "   Name            : n1\n"
              "   Requirements    : \n"
              "   Preferences     : \n"
              "   Node minimum    : 2\n"
              "   Node maximum    : 2\n"
              "   Node actual     : 2\n"
              "   Allocated Hosts : m0.example.org::eth0(10.0.0.1,US,3,Shared,64M),0-1\n"
              "                   + m1.example.org::eth0(,,-1,,)\n"
              "\n"
              "   Master Task\n   -----------\n\n"
              "      Executable   : /bin/master\n"
              "      Exec Args    : \n"
              "      Num Task Inst: 0\n"
              "      Task Instance: \n"
              "\n"
              "   Task\n   ----\n\n"
              "      Num Task Inst: 2\n"
              "      Task Instance: m0:0\n"
              "      Task Instance: m1:1\n"
              "Node\n----\n\n"
              "   Name            : n2\n"
              "   Requirements    : \n"
              "   Preferences     : \n"
              "   Node minimum    : 0\n"
              "   Node maximum    : 0\n"
              "   Node actual     : 0\n"
              "   Allocated Hosts :\n"
              "--------------------------------------------------------------------------------\n");
    // A parallel step has no serial lines.
    EXPECT_EQ(value(out, "                Cmd"), "<none>");
    EXPECT_EQ(value(out, "     Allocated Host"), "<none>");
    EXPECT_EQ(value(out, "          Step Type"), "General Parallel");
}

// A Hexaspan step lists what it asked of the machine line and, once it was
// started on a partition, what it got; before that the allocated values
// are empty. Other steps have none of these lines.
TEST(LongListing, MachineLineLinesOfAHexaspanStep)
{
    _kwq_job j;
    _kwq_step s;
    s.job = &j;
    s.step_type = 4;
    Step* st = Step::createNew();
    st->get_ref(nullptr);
    // The step goes on using this object after stepVars, since the changes made through v near the
    // end of the test show in the next listing.
    StepVars* v = StepVars::make();
    v->qxSize = 32;
    v->qxShape.make() = Size3D(2, 2, 8);
    // Connection 3 reads "PREFER TORUS". The partition's connection of 1 further down reads
    // "TORUS", and a value without a text, such as 7, reads "Unknown".
    v->qxConnection = 3;
    v->flags |= StepVars::ROTATE;
    v->qxPartitionName = "P1";
    v->qxPartitionType = 1;
    v->qxRequirements = "(Memory > 1024)";
    st->stepVars(v);
    s.step_obj = st;
    std::string out = block(s, 1);
    const std::pair<const char*, const char*> rows[] = {
        {"     Size Requested", "32"},           {"     Size Allocated", ""},
        {"    Shape Requested", "2x2x8"},        {"    Shape Allocated", ""},
        {"   Wiring Requested", "PREFER TORUS"}, {"   Wiring Allocated", ""},
        {"             Rotate", "True"},         {"Partition Requested", "P1"},
        {"Partition Allocated", ""},             {"  QX Partition Type", "HTC_SMP"},
        {"    QX Requirements", "(Memory > 1024)"},
    };
    for (const auto& r : rows) EXPECT_EQ(value(out, r.first), r.second) << r.first;
    // Fixes the order of the block: what was requested comes before the error text.
    EXPECT_LT(out.find("     Size Requested"), out.find("         Error Text"));
    for (const char* l : {"    Hexaspan Status", "    Hexaspan Job Id", " QX Partition State", "Base Partition List",
                          "     IONodes Per BP", "         Error Text"})
        EXPECT_EQ(value(out, l), "") << l;
    // Started on a partition: its size, shape, wiring, states, job and lists.
    st->partitionId = "KW27010305120001";
    st->partitionSize = 1024;
    st->partitionShape[0] = 1;
    st->partitionShape[1] = 2;
    st->partitionShape[2] = 1;
    st->partitionConnection = 1;
    st->partitionState = QX_PARTITION_READY;
    st->partitionJobState = QX_JOB_RUNNING;
    st->partitionDbJobId = 17;
    // The base partitions and the I/O nodes are each joined with a comma and no blank, in the
    // order they are inserted here.
    st->partitionBPs.insert("R000");
    st->partitionBPs.insert("R010");
    st->partitionIONodes.insert("J00");
    st->partitionIONodes.insert("J01");
    st->partitionErrorText = "boot retried";
    out = block(s, 1);
    const std::pair<const char*, const char*> allocated[] = {
        {"     Size Allocated", "1024"},     {"    Shape Allocated", "1x2x1"},
        {"   Wiring Allocated", "TORUS"},    {"    Hexaspan Status", "RUNNING"},
        {"    Hexaspan Job Id", "17"},       {"Partition Allocated", "KW27010305120001"},
        {" QX Partition State", "READY"},    {"Base Partition List", "R000,R010"},
        {"     IONodes Per BP", "J00,J01"},  {"         Error Text", "boot retried"},
    };
    for (const auto& r : allocated) EXPECT_EQ(value(out, r.first), r.second) << r.first;
    // Clears what the start on the partition had set, so the next listing sees a step that has
    // only its request.
    st->resetQxStepData();
    // Nothing asked: the numbers and the shape are empty, the wiring unknown.
    v->qxSize = 0;
    // A default Size3D stands for no shape and prints as an empty value, as a size of 0 does.
    v->qxShape.make() = Size3D();
    v->qxConnection = 7;
    v->flags &= ~StepVars::ROTATE;
    out = block(s, 1);
    EXPECT_EQ(value(out, "     Size Requested"), "");
    EXPECT_EQ(value(out, "    Shape Requested"), "");
    EXPECT_EQ(value(out, "   Wiring Requested"), "Unknown");
    EXPECT_EQ(value(out, "             Rotate"), "False");
    // The library step is still attached, so it is the step type alone that makes these lines
    // disappear.
    s.step_type = 0;
    EXPECT_EQ(value(block(s, 1), "     Size Requested"), "<none>");
    // The flat step lets go of the pointer before the reference is dropped, so it is not left
    // pointing at an object that may be gone.
    s.step_obj = nullptr;
    st->rel_ref(nullptr);
}

TEST(LongListing, NothingWithoutTheJob)
{
    // The step has no job set, and the listing must then print nothing at all, not even a heading.
    _kwq_step s;
    EXPECT_EQ(block(s, 1), "");
}

}  // namespace

namespace {

// A scale-across parallel step of the main cluster sent to east (two
// machines, one of them running in part), west (no machine sent) and north (no
// attribute at all).
struct ScaleAcrossStep {
    QueriedStep* step = static_cast<QueriedStep*>(QueriedStep::createQueriedStep());
    // The fixture's own references, one per entry, which the destructor gives back.
    std::vector<Context*> held;
    _kwq_job j;
    _kwq_step s;
    ScaleAcrossStep()
    {
        step->get_ref(nullptr);
        StepVars* v = StepVars::make();
        v->flags |= StepVars::SCALE_ACROSS;
        step->stepVars(v);
        KwClusterAttribute* east = attribute();
        for (const char* name : {"e1.east", "e2.east"}) {
            KwMachine* m = new KwMachine();
            m->name = name;
            hold(m);
            Status* st = new Status();
            // The character after the "e" picks the state: e1 is pending and e2 running in part,
            // which the listing shows as RUNNING.
            st->state(name[1] == '2' ? Status::SOME_RUNNING : Status::PENDING);
            // The list fills in this cursor; the test has no further use for it.
            AttributedList<KwMachine, Status>::cursor_t cur = nullptr;
            east->machines().add(*m, st, cur);
        }
        // The order of these calls is the order in the cluster list and in the line of clusters
        // without hosts. west has an attribute with no machines and north a null one, so both ways
        // of sending nothing are covered.
        step->addCluster(cluster("east"), east);
        step->addCluster(cluster("west"), attribute());
        step->addCluster(cluster("north"), nullptr);
        s.job = &j;
        s.step_type = 1;
        s.blocking = "UNSPECIFIED";
        s.step_obj = step;
    }
    ~ScaleAcrossStep()
    {
        s.step_obj = nullptr;
        // The step goes first, while the references in held still keep its clusters, attributes
        // and machines alive; those are dropped after it.
        step->rel_ref(nullptr);
        for (Context* c : held) c->rel_ref(nullptr);
    }
    void hold(Context* c)
    {
        c->get_ref(nullptr);
        held.push_back(c);
    }
    KwMCluster* cluster(const char* name)
    {
        KwMCluster* c = new KwMCluster();
        c->name = name;
        hold(c);
        return c;
    }
    KwClusterAttribute* attribute()
    {
        KwClusterAttribute* a = new KwClusterAttribute();
        hold(a);
        return a;
    }
};

}  // namespace

// On the main cluster a scale-across step lists its clusters, and with the
// job queue daemon's answer each cluster's hosts with their states, then
// the clusters that sent none; it has no serial host line. Elsewhere none
// of that shows.
TEST(LongListing, AScaleAcrossStepOnTheMainShowsEachClustersHosts)
{
    ScaleAcrossStep f;
    const std::string rule = "--------------------------------------------------------------------------------\n";
    // Both globals are needed for the hosts to show: the main cluster gives the cluster list, and
    // the job queue daemon's answer adds the hosts.
    query_main = 1;
    schedd_query = 1;
    std::string out = block(f.s, 2);
    // Each name is followed by a blank, the last one too, so the value ends in one.
    EXPECT_EQ(value(out, "       Cluster List"), "east west north ");
    // Cutting at the last rule leaves the end of the block, so the expected text also shows that
    // nothing follows the line of missing clusters. That line joins its names with a comma and a
    // blank.
    EXPECT_EQ(out.substr(out.rfind(rule)),
              rule +
                  "\nJob Step Status on Allocated Hosts, from cluster east\n"
                  "    e1.east:PENDING\n"
                  "    e2.east:RUNNING\n"
                  "\nNo hosts received from the following clusters: west, north\n");

    // Without the job queue daemons' answer: the list, but no node section.
    schedd_query = 0;
    out = block(f.s, 1);
    EXPECT_EQ(value(out, "       Cluster List"), "east west north ");
    EXPECT_EQ(out.find("Job Step Status"), std::string::npos);
    EXPECT_EQ(out.find("No hosts received"), std::string::npos);

    // Not the main cluster: neither.
    query_main = 0;
    schedd_query = 1;
    out = block(f.s, 2);
    EXPECT_EQ(value(out, "       Cluster List"), "<none>");
    EXPECT_EQ(out.find("from cluster"), std::string::npos);
    EXPECT_EQ(out.find("No hosts received"), std::string::npos);
    // Both globals end at 0, so that tests run later in the same process do not list clusters.
    schedd_query = 0;
}
